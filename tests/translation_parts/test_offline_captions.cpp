// The offline caption store on real files: the exact file format and its
// byte-for-byte round trip, the 2-second batched flush on a fake clock, flush
// on leaving the foreground, unreadable files, failed writes, pruning under
// the size cap and the answer for a window whose lookup failed offline.

#include "app/translation/offline_captions.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// Leaving out the source makes a cue without source text. In the file such a cue has no sourceText
// member at all, as the second cue in fileFormat shows.
Cue cue(double start, double end, QString text, std::optional<QString> source = std::nullopt) {
    return Cue{start, end, std::move(text), std::move(source)};
}

// A file that can't be opened reads as an empty array, the same as an empty file. A test that
// compares two reads therefore has to rule out emptiness first, as roundTripByteForByte does.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Creates the parent directory first, because init() has removed it and the store under test may
// not have written anything yet. The file closes on return, so the bytes are on disk before a
// store looks for them.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A file of `size` bytes that takes no disk space, last modified at `when`.
void sparseFile(const QString& path, qint64 size, const QDateTime& when) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.resize(size));
    // Set after the resize, because changing the size would move the modification time to the
    // present again. The file must still be open for setFileTime to work.
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
}

void setModified(const QString& path, const QDateTime& when) {
    QFile f(path);
    // ReadWrite without Truncate keeps the content: only the time changes, so the store can still
    // load the file afterwards.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
}

qint64 totalJsonBytes(const QString& dir) {
    qint64 total = 0;
    // The pattern must match the end of the name, so leftover.json.tmp and notes.txt don't count
    // towards the total. A missing directory gives 0.
    for (const QFileInfo& info : QDir(dir).entryInfoList({QStringLiteral("*.json")}, QDir::Files))
        total += info.size();
    return total;
}

// The key holds '|' and ':', which not every file system accepts in a name. The store names the
// file by a hash instead and keeps the key itself inside the file.
const QString kKey =
    QStringLiteral("asr|private-content:private-media-content-fingerprint-v1:sha256:ab|auto|zh-CN");

}  // namespace

// The tests share one temporary home, but each builds its own stores on its own clock. A second
// store on the same directory knows only what reached the disk, which is how the tests tell saved
// from merely remembered.
class TestOfflineCaptions : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QString dir() const { return _home.filePath(QStringLiteral("offline-captions")); }

private slots:
    // Qt Test runs this before every test function and every data row, so no row sees files left
    // by the one before.
    void init() { QDir(dir()).removeRecursively(); }

    void key_data() {
        QTest::addColumn<QString>("source");  // "-" for none
        QTest::addColumn<QString>("track");   // "-" for none
        QTest::addColumn<QString>("key");
        QTest::newRow("audio, detected language") << "-"
                                                  << "-"
                                                  << "asr|m1|auto|en";
        // Here the source arrives as an optional that is set but empty. It must give "auto", just
        // like the row above where there is no source at all.
        QTest::newRow("audio, empty language is none") << ""
                                                       << "-"
                                                       << "asr|m1|auto|en";
        QTest::newRow("audio, stated language") << "ja"
                                                << "-"
                                                << "asr|m1|ja|en";
        // A track replaces the leading "asr" with its own id, so captions made from audio and from
        // a subtitle track of the same media never share an entry.
        QTest::newRow("subtitle track") << "-"
                                        << "3"
                                        << "track:3|m1|auto|en";
        QTest::newRow("subtitle track, stated language") << "fr"
                                                         << "sidecar-1"
                                                         << "track:sidecar-1|m1|fr|en";
    }
    void key() {
        QFETCH(QString, source);
        QFETCH(QString, track);
        QFETCH(QString, key);
        const auto opt = [](const QString& s) {
            return s == u'-' ? std::nullopt : std::optional<QString>(s);
        };
        QCOMPARE(offlineCaptionKey(QStringLiteral("m1"), opt(source), QStringLiteral("en"), opt(track)), key);
    }

    void fileFormat() {
        test::FakeClock clock;
        OfflineCaptions store(dir(), clock);
        store.save(kKey, 2,
                   {cue(60, 61.5, QStringLiteral("他说\"好\"\\\n"), QStringLiteral("He said \"ok\"")),
                    cue(62.25, 64, QStringLiteral("tab\there\x01"))});
        // Saved after window 2 and expected after it in the file: windows keep the order of their
        // first save, not numeric order. An empty list is a result in its own right, written as
        // [], unlike a window that was never saved.
        store.save(kKey, 0, {});
        store.flush();

        const QString file = store.fileFor(kKey);
        QCOMPARE(
            QFileInfo(file).fileName(),
            QString::fromLatin1(QCryptographicHash::hash(kKey.toUtf8(), QCryptographicHash::Sha256).toHex()) +
                QStringLiteral(".json"));
        // Written without raw strings: moc's scanner trips over a backslash in one.
        const QString expected =
            QStringLiteral("{\"v\":1,\"key\":\"") + kKey +
            QStringLiteral(
                "\",\"windows\":{\"2\":[{\"start\":60.0,\"end\":61.5,"
                "\"text\":\"他说\\\"好\\\"\\\\\\n\",\"sourceText\":\"He said \\\"ok\\\"\"},"
                "{\"start\":62.25,\"end\":64.0,\"text\":\"tab\\there\\u0001\"}],\"0\":[]}}");
        QCOMPARE(readAll(file), expected.toUtf8());
        // Nothing may be left under the temporary name once flush() has returned.
        QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
    }

    // A second store reads what the first wrote and writes it back unchanged.
    void roundTripByteForByte() {
        test::FakeClock clock;
        const std::vector<Cue> w5 = {
            cue(150, 151.125, QStringLiteral("Ünïcødé 🎬 <i>x</i>"), QStringLiteral("源")),
            cue(151.1, 152.0000001, QStringLiteral("\"quoted\" / \\ back"))};
        // 0.30000000000000004 differs from 0.3 only in its 17th significant digit. A writer that
        // rounds to fewer digits would bring back 0.3 and fail the equality check in the second
        // store.
        const std::vector<Cue> w7 = {cue(0.1, 0.30000000000000004, QStringLiteral("tiny"))};
        {
            OfflineCaptions first(dir(), clock);
            // Saved in the order 7, 5, 9 on purpose, so that sorting on writing or on reading
            // would show up in the final byte comparison.
            first.save(kKey, 7, w7);
            first.save(kKey, 5, w5);
            first.save(kKey, 9, {});
            first.flush();
        }
        const QByteArray written = readAll(OfflineCaptions(dir(), clock).fileFor(kKey));
        QVERIFY(!written.isEmpty());

        OfflineCaptions second(dir(), clock);
        // The outer dereference opens the optional, which says whether the window is stored at
        // all; the inner one reaches the cue list.
        QCOMPARE(**second.window(kKey, 5), w5);
        QCOMPARE(**second.window(kKey, 7), w7);
        QVERIFY((*second.window(kKey, 9))->empty());
        // Window 6 was never saved and gives no value, while window 9 just above gives a value
        // that is an empty list. Callers rely on the difference between "not known" and "no
        // speech".
        QVERIFY(!second.window(kKey, 6));
        // Storing a window again keeps its place in the file.
        second.save(kKey, 5, w5);
        second.flush();
        // This holds only if the order is still 7, 5, 9. Had the repeated save moved window 5 to
        // the end, the same cues would give different bytes.
        QCOMPARE(readAll(second.fileFor(kKey)), written);
    }

    void flushIsBatchedAfterTwoSeconds() {
        test::FakeClock clock;
        OfflineCaptions store(dir(), clock);
        const QString file = store.fileFor(kKey);
        store.save(kKey, 0, {cue(1, 2, QStringLiteral("a"))});
        QVERIFY(store.flushPending());
        clock.advance(1500ms);
        store.save(kKey, 1, {cue(31, 32, QStringLiteral("b"))});  // does not push the flush back
        // This makes 1500 + 499 = 1999 ms since the first save, one short of the delay. Had the
        // second save restarted the timer, the flush would be due at 3500 ms and the checks after
        // the next millisecond would fail.
        clock.advance(499ms);
        QVERIFY(!QFile::exists(file));
        clock.advance(1ms);
        // The batch is written on the store's writer thread.
        QTRY_VERIFY(!store.writing());
        QVERIFY(QFile::exists(file));
        QVERIFY(!store.flushPending());
        QVERIFY(!store.isDirty(kKey));

        OfflineCaptions reader(dir(), clock);
        // Both windows must be there: the save at 1500 ms joined the batch that the first save had
        // started.
        QVERIFY(reader.window(kKey, 0));
        QVERIFY(reader.window(kKey, 1));

        // A flush run early cancels the pending timer: it then writes nothing more.
        store.save(kKey, 2, {});
        store.flush();
        const QByteArray after = readAll(file);
        // Removing the file makes a late write visible: if the timer of the last save were still
        // alive, advancing 3 s would create the file again. The content was read beforehand to
        // show that the early flush did write window 2.
        QFile::remove(file);
        clock.advance(3s);
        QVERIFY(!QFile::exists(file));
        QVERIFY(after.contains("\"2\":[]"));
    }

    void lifecycle_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("flushes");
        QTest::newRow("inactive") << int(AppLifecycleState::inactive) << true;
        QTest::newRow("hidden") << int(AppLifecycleState::hidden) << true;
        QTest::newRow("paused") << int(AppLifecycleState::paused) << true;
        QTest::newRow("detached") << int(AppLifecycleState::detached) << true;
        QTest::newRow("back in the foreground") << int(AppLifecycleState::resumed) << false;
    }
    // Driven through the lifecycle source, from a state other than the one reported.
    void lifecycle() {
        QFETCH(int, state);
        QFETCH(bool, flushes);
        test::FakeClock clock;
        OfflineCaptions store(dir(), clock);
        AppLifecycle source;
        const auto reported = AppLifecycleState(state);
        // Starts from a different state so that the report further down is a real change. The
        // resumed row begins inactive, the other rows begin resumed.
        source.report(reported == AppLifecycleState::resumed ? AppLifecycleState::inactive
                                                             : AppLifecycleState::resumed);
        store.observe(source);
        store.save(kKey, 0, {cue(1, 2, QStringLiteral("a"))});
        source.report(reported);
        // The clock has not moved, so the batch timer can't have written this file. The check
        // comes straight after report(), which means the lifecycle flush has to finish its write
        // before report() returns.
        QCOMPARE(QFile::exists(store.fileFor(kKey)), flushes);
        QCOMPARE(store.isDirty(kKey), !flushes);
    }

    void unusableFilesReadEmpty_data() {
        QTest::addColumn<QByteArray>("content");
        // A well-formed file used as a template, with %K standing for the key. In the first row
        // only the key inside the file is wrong, so that mismatch alone must make it unusable.
        const QByteArray good = R"({"v":1,"key":"%K","windows":{"0":[{"start":1.0,"end":2.0,"text":"a"}]}})";
        QTest::newRow("another key") << QByteArray(good).replace("%K", "asr|other|auto|zh-CN");
        QTest::newRow("version 2") << QByteArray(R"({"v":2,"key":"%K","windows":{}})");
        QTest::newRow("not JSON") << QByteArray(R"({"v":1,"key":"%K","windows":{"0":[)");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("windows not an object") << QByteArray(R"({"v":1,"key":"%K","windows":[]})");
        QTest::newRow("bad window index") << QByteArray(R"({"v":1,"key":"%K","windows":{"0":[],"one":[]}})");
        QTest::newRow("cue list not a list") << QByteArray(R"({"v":1,"key":"%K","windows":{"0":{}}})");
        // Window 0 is fine here and only window 1 has a bad start. The test asks for window 0 and
        // expects nothing: one bad cue rejects the whole file, not just its own window.
        QTest::newRow("bad cue among good ones") << QByteArray(
            R"({"v":1,"key":"%K","windows":{"0":[{"start":1.0,"end":2.0,"text":"a"}],"1":[{"start":"x","end":2.0,"text":"b"}]}})");
        QTest::newRow("missing text")
            << QByteArray(R"({"v":1,"key":"%K","windows":{"0":[{"start":1.0,"end":2.0}]}})");
        // Written without a raw string because the \xff escape has to become a real byte. 0xFF
        // never occurs in valid UTF-8.
        QTest::newRow("not UTF-8") << QByteArray(
            "{\"v\":1,\"key\":\"%K\",\"windows\":{\"0\":[{\"start\":1,\"end\":2,\"text\":\"\xff\"}]}}");
    }
    // A file the store cannot use reads as empty, stays as it is until its
    // key is written again, and costs no other key anything.
    void unusableFilesReadEmpty() {
        QFETCH(QByteArray, content);
        test::FakeClock clock;
        const QString other = QStringLiteral("asr|m2|auto|en");
        QByteArray otherBytes;
        {
            OfflineCaptions writer(dir(), clock);
            writer.save(other, 3, {cue(90, 91, QStringLiteral("kept"))});
            writer.flush();
            otherBytes = readAll(writer.fileFor(other));
        }
        OfflineCaptions store(dir(), clock);
        const QString file = store.fileFor(kKey);
        writeFile(file, QByteArray(content).replace("%K", kKey.toUtf8()));
        const QByteArray before = readAll(file);

        QVERIFY(!store.window(kKey, 0));
        // The key counts as loaded although its file was unusable: the failed read is remembered
        // as an entry without windows.
        QVERIFY(store.isLoaded(kKey));
        QCOMPARE(readAll(file), before);
        QCOMPARE((*store.window(other, 3))->front().text, QStringLiteral("kept"));

        store.save(kKey, 4, {cue(120, 121, QStringLiteral("new"))});
        store.flush();
        const QByteArray rewritten = readAll(file);
        QVERIFY(rewritten.startsWith(QByteArray(R"({"v":1,"key":")") + kKey.toUtf8()));
        QVERIFY(rewritten.contains("\"4\":"));
        QCOMPARE(readAll(store.fileFor(other)), otherBytes);
    }

    // A flush while a timed batch is being written waits for it: what the
    // flush writes is never replaced by the older batch.
    void flushAfterATimedBatchKeepsTheNewest() {
        test::FakeClock clock;
        OfflineCaptions store(dir(), clock);
        for (int round = 0; round < 20; ++round) {
            store.save(kKey, 0, {cue(1, 2, QString::number(round))});
            // Makes the timer fire, which hands the batch to the writer thread. The test doesn't
            // wait for it here, so the save and flush that follow can overlap with that write; 20
            // rounds give the overlap many chances to occur.
            clock.advance(OfflineCaptions::kFlushDelay);
            store.save(kKey, 0, {cue(1, 2, QString::number(round) + u'b')});
            store.flush();
            OfflineCaptions reader(dir(), clock);
            QCOMPARE((*reader.window(kKey, 0))->front().text, QString::number(round) + u'b');
        }
        QTRY_VERIFY(!store.writing());
        QVERIFY(!store.isDirty(kKey));
    }

    void failedWriteStaysDirty() {
        test::FakeClock clock;
        // A plain file where the directory should be: every write fails.
        QDir().mkpath(_home.path());
        writeFile(dir(), "in the way");
        OfflineCaptions store(dir(), clock);
        store.save(kKey, 0, {cue(1, 2, QStringLiteral("a"))});
        // Has to be set before the flush that logs the message. Qt Test also fails the test if the
        // message never comes, so this checks that the failure is reported.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^save .* failed: ")));
        store.flush();
        QVERIFY(store.isDirty(kKey));
        // A failed write sets no new timer. The entry stays dirty and waits for the next save or
        // flush.
        QVERIFY(!store.flushPending());

        QVERIFY(QFile::remove(dir()));
        store.save(kKey, 1, {});
        clock.advance(OfflineCaptions::kFlushDelay);
        QTRY_VERIFY(!store.writing());
        QVERIFY(!store.isDirty(kKey));
        OfflineCaptions reader(dir(), clock);
        // Window 0 was in the write that failed and was not saved again. It is here because the
        // later save of window 1 wrote the whole entry.
        QVERIFY(reader.window(kKey, 0));
        QVERIFY(reader.window(kKey, 1));
    }

    // 120 MiB of older files: the first flush deletes the oldest until at
    // most 100 MiB remain, never the file it has just written, and forgets
    // clean entries whose file went.
    void pruneKeepsTheCap() {
        test::FakeClock clock;
        const QString oldKey = QStringLiteral("asr|old|auto|en");
        {
            OfflineCaptions writer(dir(), clock);
            writer.save(oldKey, 0, {cue(1, 2, QStringLiteral("old"))});
            writer.flush();
            // A year old, so that this file is the first candidate for deletion. It is also the
            // only one the store has loaded when the pruning starts.
            setModified(writer.fileFor(oldKey), QDateTime::currentDateTimeUtc().addYears(-1));
        }
        constexpr qint64 tenMiB = 10 * 1024 * 1024;
        const QDateTime base = QDateTime::currentDateTimeUtc();
        QStringList bulk;
        for (int i = 0; i < 12; ++i) {
            // Newer than anything the store writes now, so that the file just
            // written is among the oldest and must be spared.
            bulk << QDir(dir()).filePath(QStringLiteral("bulk-%1.json").arg(i, 2, 10, QLatin1Char('0')));
            sparseFile(bulk.last(), tenMiB, base.addSecs(3600 * (i + 1)));
        }
        writeFile(QDir(dir()).filePath(QStringLiteral("leftover.json.tmp")), QByteArray(1000, 'x'));
        sparseFile(QDir(dir()).filePath(QStringLiteral("notes.txt")), tenMiB, base.addYears(-2));

        OfflineCaptions store(dir(), clock);
        // Loads the old entry without changing it, which makes it loaded and clean: the kind of
        // entry that must be forgotten along with its file.
        QVERIFY(store.window(oldKey, 0));
        QVERIFY(store.isLoaded(oldKey));
        store.save(kKey, 0, {cue(1, 2, QStringLiteral("fresh"))});
        store.flush();

        // With the old file gone, twelve files of 10 MiB and the fresh one remain. Deleting two
        // leaves 100 MiB plus the few bytes of the fresh file, still over the cap, so a third has
        // to go and 90 MiB plus those bytes stay. That is why bulk files 0 to 2 are missing below.
        QVERIFY(totalJsonBytes(dir()) <= OfflineCaptions::kSizeLimit);
        QVERIFY(QFile::exists(store.fileFor(kKey)));
        QVERIFY(!QFile::exists(store.fileFor(oldKey)));
        QVERIFY(!store.isLoaded(oldKey));
        QVERIFY(store.isLoaded(kKey));
        // The oldest bulk files went first, the rest stayed.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(QFile::exists(bulk[i]), i >= 3);
        // The text file is two years old and 10 MiB, older than everything deleted, yet it stays:
        // pruning looks only at the store's .json files.
        QVERIFY(QFile::exists(QDir(dir()).filePath(QStringLiteral("leftover.json.tmp"))));
        QVERIFY(QFile::exists(QDir(dir()).filePath(QStringLiteral("notes.txt"))));
    }

    void offlineAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<qint64>("window");
        QTest::addColumn<int>("answer");  // -1 none, else the number of cues
        QTest::newRow("timeout, stored window") << 0 << "request_timeout" << true << qint64(1) << 2;
        QTest::newRow("network error, stored window") << 0 << "network_error" << true << qint64(1) << 2;
        // Window 2 was stored with no cues, so the answer is an empty list with 0 cues. The next
        // row has no stored window and gets no answer at all.
        QTest::newRow("no speech stored") << 0 << "network_error" << true << qint64(2) << 0;
        QTest::newRow("window not stored") << 0 << "network_error" << true << qint64(3) << -1;
        QTest::newRow("service answered 503") << 503 << "http_503" << true << qint64(1) << -1;
        QTest::newRow("job wait timeout is not offline")
            << 0 << "job_wait_timeout" << true << qint64(1) << -1;
        QTest::newRow("no key (gateway-served source)") << 0 << "network_error" << false << qint64(1) << -1;
    }
    void offlineAnswer() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(bool, withKey);
        QFETCH(qint64, window);
        QFETCH(int, answer);
        test::FakeClock clock;
        {
            OfflineCaptions first(dir(), clock);
            first.save(kKey, 1, {cue(30, 31, QStringLiteral("a")), cue(31, 32, QStringLiteral("b"))});
            first.save(kKey, 2, {});
            first.flush();
        }
        OfflineCaptions store(dir(), clock);
        const OvApiException error(status, code);
        // Status 0 means that no HTTP answer came. The job wait timeout also has status 0 but is
        // left out, so captions from the store never stand in for a job that is merely slow.
        QCOMPARE(isOfflineError(error), status == 0 && code != QLatin1String("job_wait_timeout"));
        const auto got =
            store.offlineAnswer(withKey ? std::optional<QString>(kKey) : std::nullopt, window, error);
        if (answer < 0) {
            QVERIFY(!got);
        } else {
            QVERIFY(got);
            QCOMPARE(int((*got)->size()), answer);
        }
    }

    void loadUsesApplicationSupport() {
        auto store = QCoro::waitFor(OfflineCaptions::load());
        QVERIFY(store->directory().endsWith(QStringLiteral("/offline-captions")));
        // Loading must not create the directory.
        QVERIFY(!QDir(store->directory()).exists());
    }
};

OV_TEST_MAIN(TestOfflineCaptions)
#include "test_offline_captions.moc"
