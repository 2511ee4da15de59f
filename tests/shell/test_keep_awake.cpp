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
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <poll.h>
#include <unistd.h>

#include <atomic>

using namespace orvelle;

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kSaver = QStringLiteral("org.freedesktop.ScreenSaver");

// Hands out the write end of a pipe as the inhibitor, so the test sees the
// inhibitor end when every copy of that end is closed. It can refuse, or hold
// its answer until the test lets it go.
class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    std::atomic<int> inhibits{0};
    std::atomic<int> readEnd{-1};
    std::atomic<bool> refuse{false};
    std::atomic<bool> holdAnswer{false};
    QString lastArgs;

    // Sends the held answer; runs on the fake's thread.
    Q_INVOKABLE void answerNow() {
        if (_held.type() == QDBusMessage::InvalidMessage)
            return;
        QDBusConnection(_heldOn).send(_held.createReply(QVariant::fromValue(makeInhibitor())));
        _held = QDBusMessage();
    }

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                                 const QString& mode) {
        ++inhibits;
        lastArgs = QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        if (refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
            return {};
        }
        if (holdAnswer) {
            setDelayedReply(true);
            _held = message();
            _heldOn = connection().name();
            return {};
        }
        return makeInhibitor();
    }

private:
    QDBusUnixFileDescriptor makeInhibitor() {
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

    QDBusMessage _held;
    QString _heldOn;
};

class FakeSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::atomic<int> inhibits{0};
    std::atomic<int> uninhibits{0};
    std::atomic<uint> lastCookie{0};
    std::atomic<bool> failRelease{false};
    std::atomic<bool> refuse{false};

public slots:
    Q_SCRIPTABLE uint Inhibit(const QString&, const QString&) {
        ++inhibits;
        if (refuse)
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("refused"));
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
    // The bus daemon drops its own copy right after passing the reply on. Our
    // side may not have read the reply yet when it is told to let go (the fake
    // shows the inhibitor as soon as it hands it out), so events run meanwhile.
    for (int i = 0; i < 100; ++i) {
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP))
            return true;
        QTest::qWait(50);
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
        // The fakes answer on a thread of their own, as services of another
        // process would.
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
        QTRY_COMPARE(_logind->inhibits.load(), 1);
        QTRY_VERIFY(_logind->readEnd >= 0 && inhibitorHeld(_logind->readEnd));
        QCOMPARE(_saver->inhibits.load(), 0);
        QCOMPARE(_logind->lastArgs, QStringLiteral("idle|Orvelle|Orvelle: preparing subtitles|block"));

        host.stop();
        QVERIFY(inhibitorEnded(_logind->readEnd));
        host.stop();
        QTest::qWait(50);
        QCOMPARE(_logind->inhibits.load(), 1);
        QCOMPARE(_saver->uninhibits.load(), 0);
    }

    void stopWithNothingHeldCallsNothing() {
        offer(true, true);
        DesktopKeepAwakeHost host(KeepAwake::platform());
        host.stop();
        QTest::qWait(50);
        QCOMPARE(_logind->inhibits.load(), 0);
        QCOMPARE(_saver->inhibits.load() + _saver->uninhibits.load(), 0);
    }

    void withoutLogindTheScreenSaverHoldsIt() {
        offer(false, true);
        DbusKeepAwake awake(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        awake.set(true);
        awake.set(true);
        QTRY_VERIFY(awake.held());
        QCOMPARE(_saver->inhibits.load(), 1);
        awake.set(false);
        QTRY_COMPARE(_saver->uninhibits.load(), 1);
        QTRY_VERIFY(!awake.held());
        QCOMPARE(_saver->lastCookie.load(), 42u);
    }

    // A refused release keeps the cookie; the next stop releases the same one.
    void failedReleaseIsRetriedAtTheNextStop() {
        offer(false, true);
        _saver->failRelease = true;
        auto owned =
            std::make_unique<DbusKeepAwake>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        DbusKeepAwake& awake = *owned;
        DesktopKeepAwakeHost host(std::move(owned));
        auto report = host.progress({}, std::nullopt, 0, {}, {});
        QCOMPARE(settle(report).value, std::optional<bool>(true));
        QTRY_VERIFY(awake.held());
        host.stop();
        QTRY_VERIFY(!awake.busy());
        QCOMPARE(_saver->uninhibits.load(), 1);
        QVERIFY(awake.held());
        _saver->failRelease = false;
        host.stop();
        QTRY_VERIFY(!awake.held());
        QCOMPARE(_saver->uninhibits.load(), 2);
        QCOMPARE(_saver->lastCookie.load(), 42u);
        host.stop();
        QTest::qWait(50);
        QCOMPARE(_saver->uninhibits.load(), 2);
    }

    // A bus that answers late holds nothing but the switch: every report
    // returns at once, no second call goes out while the first is under way,
    // and the late answer still takes effect.
    void aLateAnswerNeverHoldsTheReports() {
        offer(true, true);
        _logind->holdAnswer = true;
        auto owned =
            std::make_unique<DbusKeepAwake>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        DbusKeepAwake& awake = *owned;
        DesktopKeepAwakeHost host(std::move(owned));
        for (int i = 0; i < 5; ++i) {
            auto report = host.progress({}, std::nullopt, i, {}, {});
            QCOMPARE(settle(report).value, std::optional<bool>(true));
        }
        QTRY_COMPARE(_logind->inhibits.load(), 1);
        QVERIFY(awake.busy());
        QVERIFY(!awake.held());
        QMetaObject::invokeMethod(_logind, &FakeLogind::answerNow, Qt::QueuedConnection);
        QTRY_VERIFY(awake.held());
        QCOMPARE(_logind->inhibits.load(), 1);
        QCOMPARE(_saver->inhibits.load(), 0);
        // Let go while a late answer is awaited: the inhibitor it brings is released.
        host.stop();
        QVERIFY(inhibitorEnded(_logind->readEnd));
        auto again = host.progress({}, std::nullopt, 0, {}, {});
        QCOMPARE(settle(again).value, std::optional<bool>(true));
        QTRY_COMPARE(_logind->inhibits.load(), 2);
        host.stop();
        QMetaObject::invokeMethod(_logind, &FakeLogind::answerNow, Qt::QueuedConnection);
        QTRY_VERIFY(!awake.busy());
        QVERIFY(!awake.held());
        QVERIFY(inhibitorEnded(_logind->readEnd));
    }

    // Both services refuse: one attempt each per wish, and nothing in the log.
    void aRefusalIsTriedOncePerWish() {
        offer(true, true);
        _logind->refuse = true;
        _saver->refuse = true;
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        auto owned =
            std::make_unique<DbusKeepAwake>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        DbusKeepAwake& awake = *owned;
        DesktopKeepAwakeHost host(std::move(owned));
        for (int round = 1; round <= 2; ++round) {
            for (int i = 0; i < 5; ++i) {
                auto report = host.progress({}, std::nullopt, i, {}, {});
                QCOMPARE(settle(report).value, std::optional<bool>(true));
                QTRY_VERIFY(!awake.busy());
            }
            QCOMPARE(_logind->inhibits.load(), round);
            QCOMPARE(_saver->inhibits.load(), round);
            QVERIFY(!awake.held());
            host.stop();
        }
    }

    // Neither service answers: nothing holds, and the host still takes the report.
    void noServiceLeavesTheReportTaken() {
        DbusKeepAwake awake(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
        awake.set(true);
        QTRY_VERIFY(!awake.busy());
        QVERIFY(!awake.held());
        awake.set(false);
        QVERIFY(!awake.busy());
    }

    void withoutABusNothingHolds() {
        const QString nowhere = QStringLiteral("unix:path=/nonexistent/ov-no-bus");
        DbusKeepAwake awake(QDBusConnection::connectToBus(nowhere, QStringLiteral("none-system")),
                            QDBusConnection::connectToBus(nowhere, QStringLiteral("none-session")));
        awake.set(true);
        QVERIFY(!awake.busy());
        QVERIFY(!awake.held());
        awake.set(false);
    }
};

OV_TEST_MAIN(TestKeepAwake)
#include "test_keep_awake.moc"
