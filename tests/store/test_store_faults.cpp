// The stores under faults: a disk that refuses to grow the file, and a FIFO
// where a store file should be. The writer killed at random moments is
// test_store_kills.

#include "app/core/store/history.h"
#include "app/core/store/json_file.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/translation/offline_captions.h"
#include "tests/store/store_versions.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using namespace orvelle;

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files may grow to `bytes` while it lives: a full disk as far as the
// writer can tell, without a mount.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &_old);
        _oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _oldHandler);
    }

private:
    rlimit _old{};
    void (*_oldHandler)(int) = nullptr;
};

// A load that blocks on a FIFO would hang the test; this ends it instead.
class Deadline {
public:
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

}  // namespace

class TestStoreFaults : public QObject {
    Q_OBJECT
private slots:
    void fullDiskKeepsTheOldFile_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"library", "preferences", "offline", "tabs"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    // The disk refuses to let the file grow: the save fails and says so, the
    // old file stays whole, and the store still holds the change for the
    // next save.
    void fullDiskKeepsTheOldFile() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const StoreVersions versions(dir.path());
        const QString big(8192, QLatin1Char('x'));
        const QRegularExpression failed("^save [0-9a-z.-]+\\.json failed: 27 write$");

        if (kind == QLatin1String("library")) {
            Library library(versions.libraryPath());
            library.touch("item", LibraryKind::local, std::nullopt, StoreVersions::text(1));
            QVERIFY(library.flush());
            const QByteArray before = readFile(versions.libraryPath());
            {
                FileSizeLimit limit(4096);
                QTest::ignoreMessage(QtDebugMsg, failed);
                library.touch("other", LibraryKind::local, std::nullopt, big);
                // The writer thread's write fails.
                QTRY_VERIFY(!library.writing());
            }
            QCOMPARE(readFile(versions.libraryPath()), before);
            QCOMPARE(versions.read(kind), std::optional<qint64>(1));
            library.touch("item", LibraryKind::local, std::nullopt, StoreVersions::text(2));
            QVERIFY(library.flush());
            QVERIFY(QCoro::waitFor(Library::load(versions.libraryPath()))->find("other"));
        } else if (kind == QLatin1String("preferences") || kind == QLatin1String("tabs")) {
            const QString path =
                kind == QLatin1String("tabs") ? versions.tabsPath() : versions.preferencesPath();
            PreferencesStore prefs(path);
            prefs.setInt("counter", 1);
            auto tabs = QCoro::waitFor(TabsModel::load(prefs));
            tabs->navigate(tabs->current(), StoreVersions::address(1), std::nullopt);
            QVERIFY(prefs.flush());
            const QByteArray before = readFile(path);
            {
                FileSizeLimit limit(4096);
                QTest::ignoreMessage(QtDebugMsg, failed);
                prefs.setString("big", big);
                tabs->navigate(tabs->current(), StoreVersions::address(2) + "?" + big, std::nullopt);
                QVERIFY(!prefs.flush());
            }
            QCOMPARE(readFile(path), before);
            QVERIFY(prefs.flush());
            QCOMPARE(PreferencesStore(path).getString("big"), std::optional<QString>(big));
        } else {
            OfflineCaptions store(versions.offlineDirectory());
            const QString file = store.fileFor(StoreVersions::offlineKey());
            store.save(StoreVersions::offlineKey(), 0, {Cue{0, 1, StoreVersions::text(1), std::nullopt}});
            store.flush();
            const QByteArray before = readFile(file);
            QVERIFY(!before.isEmpty());
            {
                FileSizeLimit limit(4096);
                QTest::ignoreMessage(QtDebugMsg, failed);
                store.save(StoreVersions::offlineKey(), 1, {Cue{0, 1, big, std::nullopt}});
                store.flush();
            }
            QCOMPARE(readFile(file), before);
            // The key stayed dirty: the next flush writes it.
            store.flush();
            QVERIFY(readFile(file).contains(big.toUtf8()));
        }
        QCOMPARE(QDir(dir.path()).entryList({"*.tmp"}, QDir::Files), QStringList());
    }

    void fifoInPlaceOfAStoreIsNeverRead_data() {
        QTest::addColumn<QString>("store");
        for (const char* store : {"library", "history", "favorites", "preferences", "tabs", "offline"})
            QTest::newRow(store) << QString::fromLatin1(store);
    }
    // Opening a FIFO for reading waits for a writer: the store would hold the
    // UI thread forever. It is refused as unusable without being opened for a
    // blocking read, and a save replaces the name with a real file.
    void fifoInPlaceOfAStoreIsNeverRead() {
        QFETCH(QString, store);
        QTemporaryDir dir;
        const StoreVersions versions(dir.path());
        OfflineCaptions offline(versions.offlineDirectory());
        const QString path = store == QLatin1String("library")       ? versions.libraryPath()
                             : store == QLatin1String("history")     ? dir.filePath("history.json")
                             : store == QLatin1String("favorites")   ? dir.filePath("favorites.json")
                             : store == QLatin1String("preferences") ? versions.preferencesPath()
                             : store == QLatin1String("tabs")        ? versions.tabsPath()
                                                              : offline.fileFor(StoreVersions::offlineKey());
        QDir().mkpath(QFileInfo(path).absolutePath());
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        const Deadline deadline(20);
        QCOMPARE(readStoreFile(path).state, StoreFileRead::State::unusable);
        if (store == QLatin1String("history")) {
            QVERIFY(QCoro::waitFor(History::load(path))->entries().isEmpty());
            return;
        }
        if (store == QLatin1String("favorites")) {
            QVERIFY(QCoro::waitFor(Favorites::load(path))->entries().isEmpty());
            return;
        }
        // A FIFO under the temporary name must not hold a save either: the
        // save fails and says so.
        QCOMPARE(::mkfifo(QFile::encodeName(path + ".tmp").constData(), 0600), 0);
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^save [0-9a-z.-]+\\.json failed: \\d+ open$"));
        if (store == QLatin1String("library")) {
            auto library = QCoro::waitFor(Library::load(path));
            QVERIFY(library->items().isEmpty());
            QVERIFY(QFileInfo(path + ".corrupt").exists());
            library->touch("item", LibraryKind::local, std::nullopt, "a");
            QTRY_VERIFY(!library->writing());
        } else if (store == QLatin1String("preferences") || store == QLatin1String("tabs")) {
            PreferencesStore prefs(path);
            auto tabs = QCoro::waitFor(TabsModel::load(prefs));
            QCOMPARE(tabs->tabs().size(), 1);
            QVERIFY(QFileInfo(path + ".corrupt").exists());
            prefs.setInt("counter", 1);
            QVERIFY(!prefs.flush());
        } else {
            QCOMPARE(offline.window(StoreVersions::offlineKey(), 0), std::nullopt);
            offline.save(StoreVersions::offlineKey(), 0, {});
            offline.flush();
        }
    }
};

OV_TEST_MAIN(TestStoreFaults)
#include "test_store_faults.moc"
