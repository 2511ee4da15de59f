// The JSON stores: the atomic save and its failure path, the ordered clock,
// the library, history and favourites, and what happens to unusable files.

#include "app/core/store/history.h"
#include "app/core/store/json_file.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/web/page_url.h"
#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

// JSON texts below write "/" as "\/" (the same string in JSON): moc misreads
// "//" inside a raw string literal as a comment and loses the test class.

using namespace orvelle;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// Missing parent directories are created first, so a test can name a file several levels below its
// empty temporary directory. A failing QVERIFY here records the failure but returns from this
// helper only; the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A missing or unreadable file gives the same empty array as an empty one. Comparing the result
// with expected text that is not empty therefore also proves that the file exists.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The last argument turns off the parser's exceptions, so broken text gives a discarded value, for
// which is_array() is false. ordered_json keeps the keys as they stand in the file, which
// libraryFileForm relies on.
ordered_json readJson(const QString& path) {
    const QByteArray bytes = readFile(path);
    return ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
}

// Permissions do not stop root; such tests are skipped then.
bool permissionsApply() {
    return ::geteuid() != 0;
}

}  // namespace

// Qt Test runs each private slot as a test of its own, once for each row of the slot with the same
// name plus "_data". Tests that need files make their own QTemporaryDir, so none finds a file left
// by another.
class TestStores : public QObject {
    Q_OBJECT
private slots:
    // --- the atomic save ---------------------------------------------------

    void saveCreatesTheDirectoryAndReplacesLeftovers() {
        QTemporaryDir dir;
        const QString target = dir.filePath("a/b/store.json");
        // The leftover is 42 bytes long and the first save below writes 6. Reusing the temporary
        // file without emptying it would leave 36 bytes of garbage behind the new text.
        writeFile(target + ".tmp", "half-written garbage from an earlier crash");
        QVERIFY(saveJsonFile(target, QStringLiteral("[\"ü\"]")));
        // The text goes to disk as UTF-8: the one character ü becomes the two bytes c3 bc.
        QCOMPARE(readFile(target), QByteArray("[\"\xc3\xbc\"]"));
        QVERIFY(!QFile::exists(target + ".tmp"));
        // This save meets an existing, longer target and has to replace it whole, 6 bytes by 2.
        QVERIFY(saveJsonFile(target, "[]"));
        QCOMPARE(readFile(target), QByteArray("[]"));
    }

    // A rename that cannot happen (the target is a directory) leaves it as it
    // was and removes the temporary file.
    void failedRenameKeepsTheOldTarget() {
        QTemporaryDir dir;
        const QString target = dir.filePath("store.json");
        // The target is a directory with something in it, so it can be neither replaced by a file
        // nor dropped as an empty directory.
        QVERIFY(QDir().mkpath(target + "/inside"));
        // The expectation has to be set before the call that logs. It also works as a check, since
        // Qt Test fails a test whose expected message does not arrive. The anchors show that the
        // message names the file without its directory.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save store\\.json failed: \\d+ rename$"));
        QVERIFY(!saveJsonFile(target, "[1]"));
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY(!QFile::exists(target + ".tmp"));
    }

    // A directory that refuses the write: false, the old content stays.
    void refusedWriteKeepsTheOldFile() {
        if (!permissionsApply())
            QSKIP("running as root: the directory cannot refuse the write");
        QTemporaryDir dir;
        const QString target = dir.filePath("store.json");
        QVERIFY(saveJsonFile(target, "[\"old\"]"));
        // Mode 0555 allows listing and entering the directory but not adding, renaming or deleting
        // names in it. store.json itself stays writable, so a save that wrote straight into it
        // would succeed; the refusal hits the temporary file.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0555) == 0);
        // 13 is EACCES, and "open" names the step that failed: nothing had been written or renamed
        // yet.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save store\\.json failed: 13 open$"));
        // The result is kept instead of being checked at once, because a failing QVERIFY returns
        // immediately. The mode has to be restored first, or the temporary directory could not
        // delete its contents.
        const bool saved = saveJsonFile(target, "[\"new\"]");
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QVERIFY(!saved);
        QCOMPARE(readFile(target), QByteArray("[\"old\"]"));
        QVERIFY(!QFile::exists(target + ".tmp"));
    }

    // The temporary file cannot be written (a directory holds its name):
    // false, and the old target stays as it was.
    void refusedTemporaryFileKeepsTheOldFile() {
        QTemporaryDir dir;
        const QString target = dir.filePath("store.json");
        QVERIFY(saveJsonFile(target, "[\"old\"]"));
        // A directory cannot be opened for writing, which gives error 21, EISDIR. Unlike the chmod
        // above, this obstacle also stops root, so the test needs no skip.
        QVERIFY(QDir().mkpath(target + ".tmp"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save store\\.json failed: 21 open$"));
        QVERIFY(!saveJsonFile(target, "[\"new\"]"));
        QCOMPARE(readFile(target), QByteArray("[\"old\"]"));
    }

    // A failed library save keeps the items; the next save writes them all.
    void failedLibrarySaveIsRetriedWithTheNextChange() {
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        Library library(path);
        library.touch("a", LibraryKind::local, std::nullopt, "a");
        // The first save has to be on the disk before the next line blocks the temporary name;
        // otherwise it could fail as well and the count of 1 below would be wrong.
        QVERIFY(library.flush());
        QVERIFY(QDir().mkpath(path + ".tmp"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save library\\.json failed: "));
        library.touch("b", LibraryKind::local, std::nullopt, "b");
        // The write runs on another thread, so the test turns the event loop until it has ended.
        // Only then do the file and the expected message tell anything about the failed save.
        QTRY_VERIFY(!library.writing());
        // Disk and memory now differ: the file still has "a" alone, while the library holds "a"
        // and "b".
        QCOMPARE(int(readJson(path).size()), 1);
        QCOMPARE(library.items().size(), 2);
        QVERIFY(QDir(path + ".tmp").removeRecursively());
        // A save writes the whole list, not just the changed item. This touch of "c" therefore
        // also carries "b", and the file goes from 1 item to 3.
        library.touch("c", LibraryKind::local, std::nullopt, "c");
        QVERIFY(library.flush());
        QCOMPARE(int(readJson(path).size()), 3);
    }

    // The failed write's content is what a flush, or the library's end,
    // writes when nothing newer came.
    void failedLibrarySaveIsWrittenByTheFlush_data() {
        QTest::addColumn<bool>("atTheEnd");
        QTest::newRow("flush") << false;
        QTest::newRow("end") << true;
    }
    // The library sits in a unique_ptr so that the "end" row can destroy it in the middle of the
    // test and then look at what its destructor left on the disk.
    void failedLibrarySaveIsWrittenByTheFlush() {
        QFETCH(bool, atTheEnd);
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        auto library = std::make_unique<Library>(path);
        QVERIFY(QDir().mkpath(path + ".tmp"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save library\\.json failed: "));
        library->touch("a", LibraryKind::local, std::nullopt, "a");
        QTRY_VERIFY(!library->writing());
        // No save has succeeded yet, so there is no file at all. Whatever is read at the end must
        // come from the flush or the destructor.
        QVERIFY(!QFile::exists(path));
        // The obstacle goes only after the failed write has ended, and nothing is touched
        // afterwards. The one content left to write is that of the failed save.
        QVERIFY(QDir(path + ".tmp").removeRecursively());
        if (atTheEnd)
            library.reset();
        else
            QVERIFY(library->flush());
        QCOMPARE(int(readJson(path).size()), 1);
    }

    // Saves go to the store's writer thread, one after another: a flush or
    // the store's end right after a burst of them waits for the write under
    // way and leaves the newest content on the disk.
    void newestSaveReachesTheDisk_data() {
        // Four rows: each of the two stores, finished once by an explicit flush and once by its
        // destructor.
        QTest::addColumn<QString>("store");
        QTest::addColumn<bool>("atTheEnd");
        for (const char* store : {"library", "preferences"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, flush").arg(store))) << store << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, end").arg(store))) << store << true;
        }
    }
    // How far the writer thread has got when the burst ends differs from run to run. Ten rounds,
    // each in a fresh directory, give several chances to meet a write under way.
    void newestSaveReachesTheDisk() {
        QFETCH(QString, store);
        QFETCH(bool, atTheEnd);
        constexpr int kLast = 200;
        for (int round = 0; round < 10; ++round) {
            QTemporaryDir dir;
            const QString path = dir.filePath("store.json");
            if (store == QLatin1String("library")) {
                auto library = std::make_unique<Library>(path);
                // The 200 touches hit one key, so the library holds a single item whose title
                // counts up. Nothing waits between them; a file with any title but "200" means
                // that an older save came last.
                for (int n = 1; n <= kLast; ++n)
                    library->touch("item", LibraryKind::local, std::nullopt, QString::number(n));
                if (atTheEnd)
                    library.reset();
                else
                    QVERIFY(library->flush());
                const ordered_json file = readJson(path);
                QVERIFY(file.is_array() && file.size() == 1);
                QCOMPARE(file[0]["title"].get<std::string>(), std::to_string(kLast));
            } else {
                auto prefs = std::make_unique<PreferencesStore>(path);
                for (int n = 1; n <= kLast; ++n) {
                    // Each set gets its own turn of the event loop, so saves can start during the
                    // burst and the final flush or destructor can meet one still running.
                    prefs->setInt("counter", n);
                    // The set is handed to the writer thread.
                    QCoreApplication::processEvents();
                }
                if (atTheEnd)
                    prefs.reset();
                else
                    QVERIFY(prefs->flush());
                // A second store built on the same path knows only what is in the file, so this
                // reads the disk and not the memory of the first store, which still lives in the
                // "flush" row.
                QCOMPARE(PreferencesStore(path).getInt("counter"), std::optional<qint64>(kLast));
            }
            QVERIFY(!QFile::exists(path + ".tmp"));
        }
    }

    // The last value handed out is kept between calls without any object to hold it, so the order
    // of these calls matters. The start, 5e15 microseconds after the epoch, lies in the year 2128,
    // beyond what earlier tests can have read from a correctly set clock, and so comes back
    // unchanged.
    void orderedClockNeverRepeats() {
        const qint64 a = orderedAfter(5'000'000'000'000'000);
        QCOMPARE(a, 5'000'000'000'000'000);
        // The same reading, and a clock set back: one microsecond later each time.
        QCOMPARE(orderedAfter(5'000'000'000'000'000), a + 1);
        // The reading is 1e15 microseconds behind the last value, yet the result moves on by one,
        // from a + 1 to a + 2.
        QCOMPARE(orderedAfter(4'000'000'000'000'000), a + 2);
        // A reading ahead of the last value, a + 100 against a + 2, is taken as it is.
        QCOMPARE(orderedAfter(a + 100), a + 100);
        qint64 last = orderedNow();
        // Calls in a tight loop can fall within the same microsecond; the results still have to
        // rise strictly.
        for (int i = 0; i < 1000; ++i) {
            const qint64 next = orderedNow();
            QVERIFY(next > last);
            last = next;
        }
    }

    // --- the library -------------------------------------------------------

    void libraryLoadsKeepingTheNewestOfEachKey() {
        // The entries for "a" have the times 5 and 9, so the later one wins; those for "b" both
        // have 7, so the first stays. The winner replaces the loser whole: fields it lacks, such
        // as the page address, are not filled in from the older entry.
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        writeFile(path, R"([
            {"key":"a","kind":"web","title":"A old","pageUrl":"https:\/\/p","positionMs":1.9,"updatedAt":5},
            {"key":"b","updatedAt":7},
            {"key":"a","title":"A new","updatedAt":9},
            {"key":"b","title":"B same time","updatedAt":7}
        ])");
        // The load is a coroutine. waitFor runs an event loop until it has finished and then gives
        // its result, so the lines below see a complete library.
        auto library = QCoro::waitFor(Library::load(path));
        QCOMPARE(library->items().size(), 2);
        const LibraryItem a = library->items().at(0);
        QCOMPARE(a.key, QStringLiteral("a"));
        QCOMPARE(a.title, QStringLiteral("A new"));
        QCOMPARE(a.updatedAt, 9);
        QCOMPARE(a.kind, LibraryKind::local);  // the newer entry names no kind
        QVERIFY(!a.pageUrl);
        QCOMPARE(library->items().at(1).title, QString());  // equal times keep the first
        // Loading writes nothing.
        QVERIFY(readFile(path).contains("A old"));
    }

    void libraryFileForm() {
        QTemporaryDir dir;
        // The directory "support" does not exist yet; the first save has to create it.
        const QString path = dir.filePath("support/library.json");
        Library library(path);
        library.touch("/m/film.mkv", LibraryKind::local, std::nullopt, "film");
        library.touch("https://v/1", LibraryKind::web, QStringLiteral("https://page"), "clip");
        library.setAudioTrack("https://v/1", QStringLiteral("2"));
        QVERIFY(library.flush());
        const ordered_json file = readJson(path);
        QVERIFY(file.is_array());
        QCOMPARE(file.size(), 2u);
        // The keys are collected in file order, so this comparison fixes their sequence as well as
        // their names. The second item is used because it has an audio track, which the first one
        // leaves out; a missing page address, in contrast, is written as null.
        std::vector<std::string> keys;
        for (auto it = file[1].begin(); it != file[1].end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"key", "kind", "title", "pageUrl", "positionMs",
                                                 "durationMs", "audioTrackId", "updatedAt"}));
        QVERIFY(file[0]["pageUrl"].is_null());
        QVERIFY(!file[0].contains("audioTrackId"));
        QCOMPARE(file[0]["kind"].get<std::string>(), "local");
        QCOMPARE(file[1]["audioTrackId"].get<std::string>(), "2");
        // Microseconds: close to now, far beyond milliseconds.
        QVERIFY(file[0]["updatedAt"].get<qint64>() > QDateTime::currentMSecsSinceEpoch() * 900);
        QVERIFY(!readFile(path).contains('\n'));  // compact

        // Round trip through a restart.
        auto reloaded = QCoro::waitFor(Library::load(path));
        QCOMPARE(reloaded->items().size(), 2);
        QCOMPARE(reloaded->find("https://v/1")->audioTrackId, QStringLiteral("2"));
        QCOMPARE(reloaded->find("https://v/1")->pageUrl, QStringLiteral("https://page"));
        QCOMPARE(reloaded->find("https://v/1")->kind, LibraryKind::web);
    }

    void libraryTouchAndCapacity() {
        QTemporaryDir dir;
        Library library(dir.filePath("library.json"));
        QSignalSpy spy(&library, &Library::changed);
        // The list is filled exactly to its capacity, k0 being the oldest. Touching k0 again
        // afterwards makes k1 the oldest, and so the one to go when a new key arrives.
        for (int i = 0; i < Library::kCapacity; ++i)
            library.touch(QStringLiteral("k%1").arg(i), LibraryKind::local, std::nullopt, "t");
        library.touch("k0", LibraryKind::web, QStringLiteral("https://ignored"), "");  // k0 is now the newest
        QCOMPARE(library.find("k0")->title, QStringLiteral("t"));                      // empty title keeps it
        QCOMPARE(library.find("k0")->kind, LibraryKind::local);                        // kind is fixed
        QVERIFY(!library.find("k0")->pageUrl);
        // The key must not be among those filled in above, which holds as long as kCapacity is at
        // most 51. It is then one item too many and pushes out k1.
        library.touch("k51", LibraryKind::local, std::nullopt, "new");
        QCOMPARE(library.items().size(), Library::kCapacity);
        QVERIFY(!library.find("k1"));  // the oldest `updatedAt`
        QVERIFY(library.find("k0"));
        QCOMPARE(library.recent().first().key, QStringLiteral("k51"));
        QCOMPARE(library.recent().at(1).key, QStringLiteral("k0"));
        // One signal for each touch: kCapacity from the loop, one for k0 and one for k51. Dropping
        // k1 does not add a signal of its own.
        QCOMPARE(spy.count(), Library::kCapacity + 2);
        QVERIFY(library.flush());
        QCOMPARE(int(readJson(library.filePath()).size()), Library::kCapacity);
    }

    void libraryProgressTrackAndRemove() {
        QTemporaryDir dir;
        Library library(dir.filePath("library.json"));
        library.touch("m", LibraryKind::local, std::nullopt, "m");
        const qint64 touched = library.find("m")->updatedAt;
        // The spy starts after the first touch, so its counts below cover only the calls that
        // follow.
        QSignalSpy spy(&library, &Library::changed);

        // Microseconds are cut to whole milliseconds, not rounded: 12,345,999 gives 12345, where
        // rounding would give 12346.
        library.updateProgress("m", 12'345'999us, 60'000'500us);
        QCOMPARE(library.find("m")->positionMs, 12345);
        QCOMPARE(library.find("m")->durationMs, 60000);
        QVERIFY(library.find("m")->updatedAt > touched);
        // Progress for a key the library does not hold changes nothing and sends no signal, so the
        // count stays at the one from "m".
        library.updateProgress("unknown", 1s, 2s);
        QCOMPARE(spy.count(), 1);

        library.setAudioTrack("m", QStringLiteral("3"));
        library.setAudioTrack("m", QStringLiteral("3"));  // same id: nothing written
        library.setAudioTrack("unknown", QStringLiteral("3"));
        QCOMPARE(spy.count(), 2);
        // Clearing the track is a change like setting it, so the count goes from 2 to 3.
        library.setAudioTrack("m", std::nullopt);
        QVERIFY(!library.find("m")->audioTrackId);
        QCOMPARE(spy.count(), 3);

        QVERIFY(library.flush());
        // With the file deleted, its return after the next flush proves that removing an absent
        // key really caused a save.
        QFile::remove(library.filePath());
        library.remove("absent");  // still notifies and rewrites
        QCOMPARE(spy.count(), 4);
        QVERIFY(library.flush());
        QVERIFY(QFile::exists(library.filePath()));
        library.remove("m");
        QVERIFY(library.items().isEmpty());
        QVERIFY(library.flush());
        // A library that has become empty is saved as an empty list; the file is not deleted.
        QCOMPARE(readFile(library.filePath()), QByteArray("[]"));
    }

    // A resume position has to lie more than ten seconds after the start and more than ten seconds
    // before the end. Both limits are exclusive, so the rows sit on them and one millisecond
    // beside them.
    void resumeAndProgress_data() {
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("resume");  // -1 for nothing
        QTest::addColumn<double>("progress");
        QTest::newRow("first ten seconds") << qint64(10000) << qint64(60000) << qint64(-1) << 10000 / 60000.0;
        // A duration of 0 means that it is not known: the check against the end is left out, 10001
        // is just past the first ten seconds, and progress is 0 instead of a division by zero.
        QTest::newRow("unknown duration") << qint64(10001) << qint64(0) << qint64(10001) << 0.0;
        // 59000 - 49000 is exactly ten seconds, which still counts as the end. The next row is one
        // millisecond earlier and resumes.
        QTest::newRow("last ten seconds") << qint64(49000) << qint64(59000) << qint64(-1) << 49000 / 59000.0;
        QTest::newRow("just before the end")
            << qint64(48999) << qint64(59000) << qint64(48999) << 48999 / 59000.0;
        // Progress is capped at 1, although 70000 / 60000 is more.
        QTest::newRow("beyond the duration") << qint64(70000) << qint64(60000) << qint64(-1) << 1.0;
        QTest::newRow("negative duration") << qint64(20000) << qint64(-5) << qint64(-1) << 0.0;
        // Taking ten seconds from the lowest qint64 would overflow. The result has to be the same
        // as for any other negative duration.
        QTest::newRow("lowest duration")
            << qint64(20000) << std::numeric_limits<qint64>::min() << qint64(-1) << 0.0;
    }
    void resumeAndProgress() {
        QFETCH(qint64, position);
        QFETCH(qint64, duration);
        QFETCH(qint64, resume);
        QFETCH(double, progress);
        LibraryItem item;
        item.positionMs = position;
        item.durationMs = duration;
        // -1 stands for "no resume position" in the table, which works because no row expects a
        // negative position.
        QCOMPARE(item.resumeAt().value_or(-1ms).count(), resume);
        // For doubles QCOMPARE allows a tiny relative difference, so the quotients need not match
        // to the last bit.
        QCOMPARE(item.progress(), progress);
    }

    // --- unusable files ------------------------------------------------------

    // A file that is not JSON, or not a list, is kept aside before anything
    // can replace it; the store starts empty and start-up goes on.
    void unusableLibraryFileIsKeptAside_data() {
        QTest::addColumn<QByteArray>("content");
        // The first row is a list cut off in the middle; the second is valid JSON but not a list;
        // the third starts with bytes that cannot occur in UTF-8.
        QTest::newRow("not json") << QByteArray("[{\"key\":\"a\"");
        QTest::newRow("an object") << QByteArray(R"({"key":"a"})");
        QTest::newRow("not utf-8 json") << QByteArray("\xff\xfe[]");
        // Deep nesting overflowed the parser's stack and the program died at
        // every start.
        QTest::newRow("nested 50,000 deep")
            << "[{\"key\":\"a\",\"x\":" + QByteArray(50000, '[') + QByteArray(50000, ']') + ",\"y\":1}]";
        // Both nested rows have matching brackets and are correct JSON lists. Their depth alone
        // makes them unusable.
        QTest::newRow("nested 500,000 deep") << QByteArray(500000, '[') + QByteArray(500000, ']');
    }
    void unusableLibraryFileIsKeptAside() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        // The plain ".corrupt" name is already taken, so the file has to go to the next one, "-2",
        // without replacing the older copy.
        writeFile(path + ".corrupt", "an older copy");
        writeFile(path, content);
        auto library = QCoro::waitFor(Library::load(path));
        QVERIFY(library->items().isEmpty());
        // The unusable file is moved, not copied, so the store's own name is free for the next
        // save.
        QVERIFY(!QFile::exists(path));
        QCOMPARE(readFile(path + ".corrupt"), QByteArray("an older copy"));
        QCOMPARE(readFile(path + ".corrupt-2"), content);
        library->touch("x", LibraryKind::local, std::nullopt, "x");
        QVERIFY(library->flush());
        QCOMPARE(int(readJson(path).size()), 1);
        QCOMPARE(readFile(path + ".corrupt-2"), content);
    }

    // A "file" that cannot be read (here a directory in its place) is moved
    // aside like any other unusable file.
    void unreadableLibraryFileIsKeptAside() {
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        // writeFile creates the parents of "precious", which turns library.json itself into a
        // directory.
        writeFile(path + "/precious", "kept");
        auto library = QCoro::waitFor(Library::load(path));
        QVERIFY(library->items().isEmpty());
        // The directory was renamed as a whole, so its contents went along.
        QCOMPARE(readFile(path + ".corrupt/precious"), QByteArray("kept"));
        library->touch("x", LibraryKind::local, std::nullopt, "x");
        QVERIFY(library->flush());
        QCOMPARE(int(readJson(path).size()), 1);
    }

    // When the unusable file cannot be moved, saves leave it alone and the
    // items live in memory only.
    void unusableFileThatCannotMoveIsNeverOverwritten() {
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        writeFile(path, "{broken");
        // Every name it could be kept under is taken.
        writeFile(path + ".corrupt", "older");
        // Together with the plain ".corrupt" these are 999 names, up to "-999", where the search
        // for a free one ends.
        for (int i = 2; i < 1000; ++i)
            writeFile(path + ".corrupt-" + QString::number(i), "older");
        auto library = QCoro::waitFor(Library::load(path));
        library->touch("x", LibraryKind::local, std::nullopt, "x");
        // The flush reports success although nothing is written; a store that must leave its file
        // alone has no save outstanding.
        QVERIFY(library->flush());
        QCOMPARE(library->items().size(), 1);
        QCOMPARE(readFile(path), QByteArray("{broken"));
        QCOMPARE(readFile(path + ".corrupt-999"), QByteArray("older"));
    }

    // Bad elements are skipped; the file as it was is copied aside first.
    void badLibraryElementsAreSkipped() {
        QTemporaryDir dir;
        const QString path = dir.filePath("library.json");
        // Of the eight elements only the first and the last survive. The others lack a key, are no
        // object, hold text where a number belongs, or hold a number out of range. A wrong type
        // for "kind" is tolerated and gives the default, local.
        const QByteArray content = R"([
            {"key":"good","positionMs":20000},
            {"title":"no key"},
            "text",
            {"key":"wrong type","positionMs":"12"},
            {"key":"huge","durationMs":1e300},
            {"key":"lowest duration","positionMs":20000,"durationMs":-9223372036854775808},
            {"key":"past any date","positionMs":9000000000000000000},
            {"key":"kind is free","kind":7}
        ])";
        writeFile(path, content);
        auto library = QCoro::waitFor(Library::load(path));
        QCOMPARE(library->items().size(), 2);
        QCOMPARE(library->items().at(0).key, QStringLiteral("good"));
        QCOMPARE(library->items().at(1).kind, LibraryKind::local);
        // Unlike a wholly unusable file, this one is copied, so the same content is found under
        // both names after the load.
        QCOMPARE(readFile(path + ".corrupt"), content);
        QCOMPARE(readFile(path), content);  // nothing written at load
    }

    // --- history and favourites ------------------------------------------

    void historyCleansAtLoad() {
        QTemporaryDir dir;
        const QString path = dir.filePath("history.json");
        // The first three addresses have the same history key, example.com/watch?v=1, so only the
        // first stays. The next three go because of their titles, where case and leading spaces do
        // not count. The two file addresses are compared by their text. Null for title or time is
        // accepted, but a missing address, a numeric title or a time out of range drops the entry.
        writeFile(path, R"([
            {"url":"https:\/\/www.example.com\/watch\/?v=1&utm_source=x","title":"First","at":1700000000123.9},
            {"url":"http:\/\/example.com\/watch?v=1","title":"Same page"},
            {"url":"https:\/\/example.com\/watch?v=1&__cf_chl_tk=abc","title":"Challenge token"},
            {"url":"https:\/\/example.com\/a","title":"  Just a moment...","at":5},
            {"url":"https:\/\/example.com\/b","title":"PLEASE WAIT while we check"},
            {"url":"https:\/\/example.com\/c","title":"请稍候"},
            {"url":"file:\/\/\/x\/y"},
            {"url":"file:\/\/\/x\/y","title":"same text"},
            {"url":"https:\/\/m.example.com\/other","title":null,"at":null},
            {"title":"no url"},
            {"url":"https:\/\/example.com\/d","title":5},
            {"url":"https:\/\/example.com\/e","at":1e300}
        ])");
        auto history = QCoro::waitFor(History::load(path));
        QStringList urls;
        for (const HistoryEntry& e : history->entries())
            urls << e.url;
        // The surviving entries keep the order of the file and the address as it was written; the
        // history key serves for comparison only.
        QCOMPARE(urls, (QStringList{"https://www.example.com/watch/?v=1&utm_source=x", "file:///x/y",
                                    "https://m.example.com/other"}));
        // The fraction of 1700000000123.9 is cut off, not rounded up.
        QCOMPARE(history->entries().at(0).atMs, 1700000000123);
        QCOMPARE(history->entries().at(1).atMs, 0);  // the epoch
        QCOMPARE(history->entries().at(1).title, QString());
        const std::string firstJson =
            R"({"url":"https:\/\/www.example.com\/watch\/?v=1&utm_source=x","title":"First","at":1700000000123})";
        QVERIFY(history->entries().at(0).toJson() == ordered_json::parse(firstJson));
    }

    void historyKeys_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");  // "-" for nothing
        QTest::newRow("canonical") << "https://WWW.Example.com/a/b/?utm_source=x&v=abc&t=42&b=2&b=1#frag"
                                   << "example.com/a/b?b=1&b=2&v=abc";
        QTest::newRow("www then m") << "http://www.m.example.com/"
                                    << "example.com";
        QTest::newRow("m then www") << "http://m.www.example.com/"
                                    << "www.example.com";
        // The parameter is recognised whatever its case. Once it is gone the query is empty, and
        // no "?" remains.
        QTest::newRow("challenge only") << "https://example.com/p?__CF_CHL_rt=1"
                                        << "example.com/p";
        // An escaped space becomes "+", but an escaped slash stays escaped. The next row writes
        // the space as "+" from the start and keeps it, so both spellings of a space give one key.
        QTest::newRow("space and slash") << "https://example.com/s?q=a%20b%2Fc"
                                         << "example.com/s?q=a+b%2Fc";
        QTest::newRow("plus is a space") << "https://example.com/s?q=a+b"
                                         << "example.com/s?q=a+b";
        // "/a/./b/../c" shrinks to "/a/c". The escape %7e becomes a plain "~", while %2f stays an
        // escape, in upper case, because a real slash would divide the path differently.
        QTest::newRow("dot segments") << "https://example.com/a/./b/../c%7e/%2f"
                                      << "example.com/a/c~/%2F";
        QTest::newRow("other scheme") << "ftp://example.com/x"
                                      << "-";
        // The host contains a space and the port is above 65535, so no address can be read from
        // this.
        QTest::newRow("not an address") << "http://exa mple.com:99999/"
                                        << "-";
    }
    void historyKeys() {
        QFETCH(QString, url);
        QFETCH(QString, key);
        QCOMPARE(historyKey(url).value_or("-"), key);
    }

    // Nothing is merged here: both entries for the same address stay, and only the one whose
    // address is a number is dropped, which leaves 3 of 4. A missing title and a null one both
    // become empty text.
    void favoritesLoadAsTheyAre() {
        QTemporaryDir dir;
        const QString path = dir.filePath("favorites.json");
        writeFile(
            path,
            R"([{"url":"https:\/\/a","title":"A"},{"url":"https:\/\/a"},{"url":3},{"url":"https:\/\/b","title":null}])");
        auto favorites = QCoro::waitFor(Favorites::load(path));
        QCOMPARE(favorites->entries().size(), 3);
        QCOMPARE(favorites->entries().at(1).title, QString());
        const std::string thirdJson = R"({"url":"https:\/\/b","title":""})";
        // The null title is written back as an empty string.
        QVERIFY(favorites->entries().at(2).toJson() == ordered_json::parse(thirdJson));
    }

    // These stores are never written, so an unusable file is left untouched.
    void readOnlyStoresLeaveUnusableFilesAlone() {
        QTemporaryDir dir;
        writeFile(dir.filePath("history.json"), "not json");
        // This text is valid JSON but an object instead of a list, so the two files are unusable
        // for different reasons.
        writeFile(dir.filePath("favorites.json"), R"({"url":"x"})");
        auto history = QCoro::waitFor(History::load(dir.filePath("history.json")));
        auto favorites = QCoro::waitFor(Favorites::load(dir.filePath("favorites.json")));
        QVERIFY(history->entries().isEmpty());
        QVERIFY(favorites->entries().isEmpty());
        QCOMPARE(readFile(dir.filePath("history.json")), QByteArray("not json"));
        QCOMPARE(readFile(dir.filePath("favorites.json")), QByteArray(R"({"url":"x"})"));
        // A missing file is no error either; the history is empty, just as for an unusable one.
        auto missing = QCoro::waitFor(History::load(dir.filePath("none.json")));
        QVERIFY(missing->entries().isEmpty());
    }
};

// The class with Q_OBJECT is declared in a source file, so the code moc generates for it has to be
// included here, after the class, for the test to link.
OV_TEST_MAIN(TestStores)
#include "test_stores.moc"
