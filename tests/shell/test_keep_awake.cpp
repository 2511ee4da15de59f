// Keep-awake over D-Bus against fake logind and screen-saver services that
// this program registers on the session bus it is given; the system bus
// address is pointed at the same bus, so both paths meet the fakes.

#include "app/shell/keep_awake.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QThread>
#include <QTest>

#include <poll.h>
#include <unistd.h>

#include <atomic>

using namespace orvelle;

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSaver = QStringLiteral("org.freedesktop.ScreenSaver");

// Hands out the write end of a pipe as the inhibitor, so the test sees the
// inhibitor end when every copy of that end is closed.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    std::atomic<int> inhibits{0};
    std::atomic<int> readEnd{-1};
    QString lastArgs;

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                                 const QString& mode) {
        ++inhibits;
        lastArgs = QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = fds[0];
        QDBusUnixFileDescriptor handed(fds[1]);  // takes a copy
        ::close(fds[1]);
        return handed;
    }
};

class FakeSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::atomic<int> inhibits{0};
    std::atomic<int> uninhibits{0};
    std::atomic<uint> lastCookie{0};
    std::atomic<bool> failRelease{false};

public slots:
    Q_SCRIPTABLE uint Inhibit(const QString&, const QString&) {
        ++inhibits;
        return 41 + inhibits;
    }
    Q_SCRIPTABLE void UnInhibit(uint cookie) {
        ++uninhibits;
        lastCookie = cookie;
        if (failRelease)
            sendErrorReply(QDBusError::Failed, QStringLiteral("refused"));
    }
};

// True once every holder of the inhibitor's descriptor has closed it.
bool inhibitorEnded(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    // The bus daemon drops its own copy right after passing the reply on.
    for (int i = 0; i < 50; ++i) {
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP))
            return true;
    }
    return false;
}

bool inhibitorHeld(int readEnd) {
    pollfd p{readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

class TestKeepAwake : public QObject {
    Q_OBJECT

    QThread _servicesThread;
    FakeLogind* _logind = nullptr;
    FakeSaver* _saver = nullptr;
    std::optional<QDBusConnection> _fakes;

    void offer(bool logind, bool saver) {
        if (logind) {
            QVERIFY(_fakes->registerObject(QStringLiteral("/org/freedesktop/login1"), _logind,
                                           QDBusConnection::ExportScriptableSlots));
            QVERIFY(_fakes->registerService(kLogind));
        }
        if (saver) {
            QVERIFY(_fakes->registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), _saver,
                                           QDBusConnection::ExportScriptableSlots));
            QVERIFY(_fakes->registerService(kSaver));
        }
    }

private slots:
    void initTestCase() {
        const QByteArray session = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        if (session.isEmpty())
            QSKIP("needs a private session bus (run under dbus-run-session)");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", session);
        // The fakes answer on a thread of their own, so the switch's blocking
        // calls from this thread do not wait on themselves.
        _fakes = QDBusConnection::connectToBus(QString::fromUtf8(session), QStringLiteral("fakes"));
        QVERIFY(_fakes->isConnected());
        QVERIFY(_fakes->connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
        _servicesThread.start();
    }

    void init() {
        _logind = new FakeLogind;
        _saver = new FakeSaver;
        _logind->moveToThread(&_servicesThread);
        _saver->moveToThread(&_servicesThread);
    }

    void cleanup() {
        _fakes->unregisterService(kLogind);
        _fakes->unregisterService(kSaver);
        _fakes->unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        _fakes->unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        if (_logind->readEnd >= 0)
            ::close(_logind->readEnd);
        _logind->deleteLater();
        _saver->deleteLater();
    }

    void cleanupTestCase() {
        _servicesThread.quit();
        _servicesThread.wait();
    }

    void progressTakesOneIdleInhibitorUntilStop() {
        offer(true, true);
        DesktopKeepAwakeHost host(KeepAwake::platform());
        for (int i = 0; i < 2; ++i) {
            auto report = host.progress(QStringLiteral("整片提前翻译"), QStringLiteral("暂停"), 10 * i, {}, {});
            QCOMPARE(settle(report).value, std::optional<bool>(true));
        }
        QCOMPARE(_logind->inhibits.load(), 1);
        QCOMPARE(_saver->inhibits.load(), 0);
        QCOMPARE(_logind->lastArgs, QStringLiteral("idle|Orvelle|Orvelle: preparing subtitles|block"));
        QVERIFY(inhibitorHeld(_logind->readEnd));

        host.stop();
        QVERIFY(inhibitorEnded(_logind->readEnd));
        host.stop();
        QCOMPARE(_logind->inhibits.load(), 1);
        QCOMPARE(_saver->uninhibits.load(), 0);
    }

    void stopWithNothingHeldCallsNothing() {
        offer(true, true);
        DesktopKeepAwakeHost host(KeepAwake::platform());
        host.stop();
        QCOMPARE(_logind->inhibits.load(), 0);
        QCOMPARE(_saver->inhibits.load() + _saver->uninhibits.load(), 0);
    }

    void withoutLogindTheScreenSaverHoldsIt() {
        offer(false, true);
        DbusKeepAwake awake(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        QVERIFY(awake.set(true));
        QVERIFY(awake.set(true));
        QCOMPARE(_saver->inhibits.load(), 1);
        QVERIFY(awake.set(false));
        QCOMPARE(_saver->uninhibits.load(), 1);
        QCOMPARE(_saver->lastCookie.load(), 42u);
        QVERIFY(!awake.held());
    }

    // A refused release keeps the cookie; the next stop releases the same one.
    void failedReleaseIsRetriedAtTheNextStop() {
        offer(false, true);
        _saver->failRelease = true;
        DesktopKeepAwakeHost host(std::make_unique<DbusKeepAwake>(QDBusConnection::systemBus(),
                                                                  QDBusConnection::sessionBus()));
        auto report = host.progress({}, std::nullopt, 0, {}, {});
        QCOMPARE(settle(report).value, std::optional<bool>(true));
        host.stop();
        QCOMPARE(_saver->uninhibits.load(), 1);
        _saver->failRelease = false;
        host.stop();
        QCOMPARE(_saver->uninhibits.load(), 2);
        QCOMPARE(_saver->lastCookie.load(), 42u);
        host.stop();
        QCOMPARE(_saver->uninhibits.load(), 2);
    }

    // Neither service answers: the switch fails, and the host still takes the report.
    void noServiceLeavesTheReportTaken() {
        DbusKeepAwake awake(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        QVERIFY(!awake.set(true));
        QVERIFY(!awake.held());
        QVERIFY(awake.set(false));
    }

    void withoutABusNothingHolds() {
        const QString nowhere = QStringLiteral("unix:path=/nonexistent/ov-no-bus");
        DbusKeepAwake awake(QDBusConnection::connectToBus(nowhere, QStringLiteral("none-system")),
                            QDBusConnection::connectToBus(nowhere, QStringLiteral("none-session")));
        QVERIFY(!awake.set(true));
        QVERIFY(!awake.held());
        QVERIFY(awake.set(false));
    }
};

OV_TEST_MAIN(TestKeepAwake)
#include "test_keep_awake.moc"
