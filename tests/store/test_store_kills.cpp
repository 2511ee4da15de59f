// A store's writer killed at random moments: each store's rounds are their
// own CTest entry (see CMakeLists.txt), so that the stores' rounds need not
// wait for each other.

#include "tests/store/store_versions.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

using namespace orvelle;

class TestStoreKills : public QObject {
    Q_OBJECT
private slots:
    void killedWriterLosesNothingButTheWriteInFlight_data() {
        QTest::addColumn<QString>("kind");
        for (const QString& kind : QStringLiteral(ORVELLE_STORE_KINDS).split(QLatin1Char(',')))
            QTest::newRow(qPrintable(kind)) << kind;
    }
    // 200 times: the writer rewrites the store in a loop and is killed with
    // SIGKILL at a random moment. The store then loads, and holds either the
    // last number whose save returned or the one after it (the write in
    // flight); never an older one, never a broken file.
    void killedWriterLosesNothingButTheWriteInFlight() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const StoreVersions versions(dir.path());
        // One process holds the loaded program and forks the writer of each
        // round, which is what gets killed.
        QProcess writers;
        writers.start(QStringLiteral(ORVELLE_STORE_WRITER), {kind, dir.path()});
        QVERIFY(writers.waitForStarted());
        auto send = [&writers](const char* command) {
            writers.write(command);
            return writers.waitForBytesWritten(10000);
        };
        qint64 held = 0;
        int rounds = 0;
        for (; rounds < 200; ++rounds) {
            QVERIFY(send("start\n"));
            // It says where it starts before it writes anything.
            while (!writers.canReadLine())
                QVERIFY(writers.waitForReadyRead(10000));
            QThread::usleep(QRandomGenerator::global()->bounded(1, 20000));
            QVERIFY(send("kill\n"));
            // The writer's lines, then the line its reaping prints.
            QByteArray out;
            qsizetype end = -1;
            for (;;) {
                out += writers.readAllStandardOutput();
                end = out.lastIndexOf("ended ");
                if (end >= 0 && out.endsWith('\n'))
                    break;
                QVERIFY(writers.waitForReadyRead(10000));
            }
            QCOMPARE(out.mid(end), QByteArray("ended killed\n"));
            const QList<QByteArray> lines = out.left(end).split('\n');
            // Every complete line is a save that returned; a cut one is not.
            qint64 confirmed = -1;
            for (qsizetype i = 0; i + 1 < lines.size(); ++i)
                confirmed = lines[i].toLongLong();
            QCOMPARE(confirmed >= held, true);
            const qint64 found = versions.read(kind).value_or(0);
            if (found != confirmed && found != confirmed + 1)
                QFAIL(qPrintable(QStringLiteral("round %1: the store holds %2, the writer had saved %3")
                                     .arg(rounds)
                                     .arg(found)
                                     .arg(confirmed)));
            held = found;
        }
        writers.closeWriteChannel();
        QVERIFY(writers.waitForFinished(10000));
        QCOMPARE(writers.exitCode(), 0);
        QCOMPARE(rounds, 200);
        // Nothing was ever set aside as unusable.
        QCOMPARE(QDir(dir.path()).entryList({"*.corrupt*"}), QStringList());
        QVERIFY(held > 0);
    }
};

OV_TEST_MAIN(TestStoreKills)
#include "test_store_kills.moc"
