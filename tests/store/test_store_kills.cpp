// A store's writer killed at random moments: each store's rounds are their
// own CTest entry (see CMakeLists.txt), because most of a round is the
// writer's start and the stores' rounds need not wait for each other.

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
        qint64 held = 0;
        int rounds = 0;
        for (; rounds < 200; ++rounds) {
            QProcess writer;
            writer.start(QStringLiteral(ORVELLE_STORE_WRITER), {kind, dir.path()});
            QVERIFY(writer.waitForStarted());
            // It says where it starts before it writes anything.
            while (!writer.canReadLine())
                QVERIFY(writer.waitForReadyRead(10000));
            QThread::usleep(QRandomGenerator::global()->bounded(1, 20000));
            writer.kill();
            QVERIFY(writer.waitForFinished());
            const QList<QByteArray> lines = writer.readAllStandardOutput().split('\n');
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
        QCOMPARE(rounds, 200);
        // Nothing was ever set aside as unusable.
        QCOMPARE(QDir(dir.path()).entryList({"*.corrupt*"}), QStringList());
        QVERIFY(held > 0);
    }
};

OV_TEST_MAIN(TestStoreKills)
#include "test_store_kills.moc"
