// The toolkit's critical and fatal messages reach the error reporter and the
// failure-scene hook on the UI thread, whichever thread logged them.

#include "app/root/qt_messages.h"
#include "app/telemetry/error_reporter.h"
#include "tests/support/fake_service.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <thread>

using namespace orvelle;
using namespace orvelle::test;

class TestQtMessages : public QObject {
    Q_OBJECT

    struct Rig {
        FakeService fake;
        FakeClock clock;
        std::unique_ptr<ErrorReporter> reporter;
        std::atomic<int> scenes{0};
        std::atomic<QThread*> sceneThread{nullptr};
        QString sceneText;

        Rig() {
            fake.on("POST", "/v1/events", FakeAnswer::status(202));
            ErrorReporterConfig c;
            fillTelemetryConfig(c, fake.baseUrl(), clock, [] { return std::optional<QString>(); }, {});
            reporter = std::make_unique<ErrorReporter>(std::move(c));
            reporter->setGlobalFailure([this](const ErrorInfo& error, const QString&, const QString&) {
                sceneThread = QThread::currentThread();
                sceneText = error.text;
                ++scenes;
            });
            setProcessErrorReporter(reporter.get());
        }
        ~Rig() { setProcessErrorReporter(nullptr); }
    };

private slots:
    void onTheUiThreadAtOnce() {
        Rig rig;
        relayQtMessage(QtCriticalMsg, QMessageLogContext(), QStringLiteral("here"));
        QCOMPARE(rig.scenes.load(), 1);
        QCOMPARE(rig.sceneThread.load(), QThread::currentThread());
        QVERIFY(rig.fake.waitForRequests(1));
    }

    void criticalFromAnotherThreadIsHandedOver() {
        Rig rig;
        std::thread worker(
            [] { relayQtMessage(QtCriticalMsg, QMessageLogContext(), QStringLiteral("worker")); });
        worker.join();
        // Nothing of the reporters ran on the worker.
        QCOMPARE(rig.scenes.load(), 0);
        QTRY_COMPARE(rig.scenes.load(), 1);
        QCOMPARE(rig.sceneThread.load(), QThread::currentThread());
        QCOMPARE(rig.sceneText, QStringLiteral("worker"));
        QVERIFY(rig.fake.waitForRequests(1));
    }

    // A fatal message's thread waits until the UI thread has taken the report.
    void fatalFromAnotherThreadWaitsForTheReport() {
        Rig rig;
        std::atomic<bool> returned{false};
        std::atomic<int> scenesWhenReturned{-1};
        std::thread worker([&] {
            relayQtMessage(QtFatalMsg, QMessageLogContext(), QStringLiteral("dying"));
            scenesWhenReturned = rig.scenes.load();
            returned = true;
        });
        QTRY_VERIFY(returned.load());
        worker.join();
        QCOMPARE(scenesWhenReturned.load(), 1);
        QCOMPARE(rig.sceneThread.load(), QThread::currentThread());
    }

    // A UI thread that never comes back does not keep the dying thread.
    void fatalWaitIsBounded() {
        Rig rig;
        std::atomic<bool> returned{false};
        std::thread worker([&] {
            relayQtMessage(QtFatalMsg, QMessageLogContext(), QStringLiteral("dying alone"));
            returned = true;
        });
        worker.join();  // this thread never runs its event loop meanwhile
        QVERIFY(returned.load());
        QCOMPARE(rig.scenes.load(), 0);
        // The report still reaches the reporters once the UI thread runs again.
        QTRY_COMPARE(rig.scenes.load(), 1);
    }
};

OV_TEST_MAIN(TestQtMessages)
#include "test_qt_messages.moc"
