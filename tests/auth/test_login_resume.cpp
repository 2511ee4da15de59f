// The records that carry a playback across a sign-in: the gate's clock
// reading and how long the sign-in took, the shared wait for the application
// to come back to the front, and the replay decision.

#include "app/auth/login_resume.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <memory>

using namespace orvelle;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Counts completions instead of holding a flag, so a waiter that was settled twice would show up
// as 2.
struct Collected {
    int done = 0;
    std::optional<bool> value;
};

// Both parameters are taken by value and so live in the coroutine frame. The wait can then outlast
// waitOn(), and the result stays valid for whoever still holds the pointer.
QCoro::Task<> collect(QCoro::Task<bool> task, std::shared_ptr<Collected> out) {
    const bool value = co_await std::move(task);
    // The value is stored before the count goes up, so a test that polls `done` finds the answer
    // in place.
    out->value = value;
    ++out->done;
}

// Starts a wait and returns at once with the record that its end will fill in. Several calls on
// one foreground give several independent waiters.
std::shared_ptr<Collected> waitOn(LoginForeground& foreground, bool inFront) {
    auto out = std::make_shared<Collected>();
    auto task = foreground.wait(inFront);
    auto collecting = collect(std::move(task), out);
    // Eager: it runs to its first suspension and owns itself from there.
    Q_UNUSED(collecting);
    return out;
}

}  // namespace

// QtTest keeps column values in QVariant, so a type of our own or a template instance needs this
// declaration before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<LoginReplay>)

class TestLoginResume : public QObject {
    Q_OBJECT

private slots:
    // Each row: the clock at the gate, the clock at each of two takes, and
    // what each take answers. A row without a gate takes nothing.
    void take_data() {
        QTest::addColumn<bool>("gate");
        // A distance added to the gate's reading, not a time of its own. It may be negative, for a
        // clock that was set back.
        QTest::addColumn<qint64>("then");
        QTest::addColumn<std::optional<qint64>>("first");
        QTest::addColumn<std::optional<qint64>>("second");
        const std::optional<qint64> none;
        QTest::newRow("no gate") << false << qint64(5'000) << none << none;
        QTest::newRow("five seconds, then none") << true << qint64(5'000) << std::optional<qint64>(5'000) << none;
        QTest::newRow("at once") << true << qint64(0) << std::optional<qint64>(0) << none;
        // The answer is capped at one hour: 3,600,001 ms is one over and comes back as 3,600,000,
        // just as a whole day does.
        QTest::newRow("over an hour") << true << qint64(3'600'001) << std::optional<qint64>(3'600'000) << none;
        QTest::newRow("a day") << true << qint64(86'400'000) << std::optional<qint64>(3'600'000) << none;
        // A negative span is raised to 0 instead of being dropped, so the gate still counts as
        // taken: -2,000 ms answers 0, not none.
        QTest::newRow("clock went back") << true << qint64(-2'000) << std::optional<qint64>(0) << none;
    }
    void take() {
        QFETCH(bool, gate);
        QFETCH(qint64, then);
        QFETCH(std::optional<qint64>, first);
        QFETCH(std::optional<qint64>, second);
        qint64 now = 1'700'000'000'000;
        // The clock captures `now` by reference, so adding to the variable moves the time that the
        // object sees.
        LoginResume resume([&now] { return now; });
        QVERIFY(!resume.pending());
        if (gate) {
            QCOMPARE(resume.gated(), now);
            QVERIFY(resume.pending());
        }
        now += then;
        // Taking consumes the gate. That is why the second take answers none in each row, with no
        // further move of the clock.
        QCOMPARE(resume.take(), first);
        QVERIFY(!resume.pending());
        QCOMPARE(resume.take(), second);
    }

    void clearDropsTheGateUnread() {
        qint64 now = 10;
        LoginResume resume([&now] { return now; });
        resume.gated();
        resume.clear();
        QVERIFY(!resume.pending());
        now += 1'000;
        // A second has passed since the gate, so a gate that outlived clear() would answer 1,000
        // here instead of none.
        QCOMPARE(resume.take(), std::optional<qint64>());
        // A new gate measures from itself.
        resume.gated();
        // The new gate was read at 1,010 and the clock now stands at 1,260, which gives 250.
        // Measured from the first gate at 10 it would be 1,250.
        now += 250;
        QCOMPARE(resume.take(), std::optional<qint64>(250));
    }

    void defaultClockIsTheWallClock() {
        LoginResume resume;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const qint64 at = resume.gated();
        // The real clock cannot be pinned to a value, so the reading is held between one taken
        // before and one taken after it.
        QVERIFY(at >= before && at <= QDateTime::currentMSecsSinceEpoch());
        const std::optional<qint64> took = resume.take();
        // The wide upper bound leaves room for a slow machine; only the order of magnitude is
        // checked.
        QVERIFY(took && *took >= 0 && *took < 60'000);
    }

    void foregroundInFrontMakesNoWait() {
        LoginForeground foreground;
        const auto out = waitOn(foreground, true);
        QVERIFY(!foreground.waiting());
        // An application already in front answers true without registering a wait, yet the answer
        // is polled so that the test does not depend on it arriving within the call.
        QTRY_COMPARE(out->done, 1);
        QCOMPARE(out->value, std::optional<bool>(true));
    }

    // Row: how the pending wait ends; every waiter gets the same answer, once.
    void foregroundSettles_data() {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("resumed") << true;
        QTest::newRow("cancelled") << false;
    }
    void foregroundSettles() {
        QFETCH(bool, resumed);
        LoginForeground foreground;
        const auto first = waitOn(foreground, false);
        const auto second = waitOn(foreground, false);
        QVERIFY(foreground.waiting());
        // Gives the waiters a chance to go on wrongly before anything has settled them; the zero
        // after it would catch that.
        QCoreApplication::processEvents();
        QCOMPARE(first->done + second->done, 0);
        resumed ? foreground.resumed() : foreground.cancel();
        // The pending state ends inside the call, while the waiters are resumed later. Code that
        // runs in between can therefore already start a new wait.
        QVERIFY(!foreground.waiting());
        // The waiters go on from the event loop, not inside the call.
        QCOMPARE(first->done + second->done, 0);
        QTRY_COMPARE(first->done + second->done, 2);
        QCOMPARE(first->value, std::optional<bool>(resumed));
        QCOMPARE(second->value, std::optional<bool>(resumed));
        // Settling again touches nothing; a later wait is a new one.
        foreground.resumed();
        foreground.cancel();
        const auto third = waitOn(foreground, false);
        QVERIFY(foreground.waiting());
        foreground.resumed();
        QTRY_COMPARE(third->done, 1);
        QCOMPARE(third->value, std::optional<bool>(true));
        // The first two waiters still stand at one completion each, so settling the third wait did
        // not reach back to them.
        QCOMPARE(first->done + second->done, 2);
    }

    // Both calls must be harmless with no wait pending, and must not leave an answer behind that
    // looks like a wait.
    void foregroundCancelWhileIdle() {
        LoginForeground foreground;
        foreground.cancel();
        foreground.resumed();
        QVERIFY(!foreground.waiting());
    }

    // Destroying the object answers its waiters with false instead of leaving them suspended. The
    // record is shared, so it can be read after the foreground is gone.
    void foregroundGoneCancelsItsWait() {
        std::shared_ptr<Collected> out;
        {
            LoginForeground foreground;
            out = waitOn(foreground, false);
        }
        QTRY_COMPARE(out->done, 1);
        QCOMPARE(out->value, std::optional<bool>(false));
    }

    // The first three columns are the playback as it stood at the gate; the next four describe the
    // moment after the sign-in. They are filled by position, so a new column must be added to
    // every row at the same place.
    void replay_data() {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<int>("positionSec");
        QTest::addColumn<bool>("completedNow");
        QTest::addColumn<bool>("hiddenSinceGate");
        QTest::addColumn<bool>("playingNow");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<double>("duration");
        QTest::addColumn<std::optional<LoginReplay>>("expected");
        const std::optional<LoginReplay> none;
        auto restarted = [](int seconds) {
            return std::optional<LoginReplay>(LoginReplay{QStringLiteral("restarted"), milliseconds(seconds * 1000)});
        };
        // Resuming carries no position: the playback goes on from where it is, while a restart
        // names the place to start from.
        const std::optional<LoginReplay> resumed(LoginReplay{QStringLiteral("resumed"), std::nullopt});
        // playing completed at | completedNow hidden playingNow blocked | duration
        QTest::newRow("95 s of 100, ended") << true << false << 95 << true << false << false << false << 100.0
                                            << restarted(0);
        // Within the last ten seconds a restart goes to the beginning: 100 - 90 = 10 still counts,
        // while 89 leaves 11 seconds and restarts at 89.
        QTest::newRow("90 s of 100 is in the last 10 s")
            << true << false << 90 << true << false << false << false << 100.0 << restarted(0);
        QTest::newRow("89 s of 100") << true << false << 89 << true << false << false << false << 100.0
                                     << restarted(89);
        QTest::newRow("50 s, ended") << true << false << 50 << true << false << false << false << 100.0
                                     << restarted(50);
        // A duration of 0 has no last ten seconds to compare with, so the position is kept as it
        // is, at 95.
        QTest::newRow("duration 0") << true << false << 95 << true << false << false << false << 0.0 << restarted(95);
        // Completion at the gate is enough for a restart from 0, although nothing was playing and
        // 40 is far from the end.
        QTest::newRow("completed at the gate") << false << true << 40 << true << false << false << false << 100.0
                                               << restarted(0);
        // What was paused at the gate stays paused: the three rows from here vary only the state
        // afterwards, and none of them leads to a replay.
        QTest::newRow("paused at the gate, ended") << false << false << 50 << true << true << false << false
                                                   << 100.0 << none;
        QTest::newRow("paused at the gate, hidden, paused") << false << false << 50 << false << true << false
                                                            << false << 100.0 << none;
        QTest::newRow("paused at the gate, playing") << false << false << 50 << false << false << true << false
                                                     << 100.0 << none;
        // Resuming needs all of it: playing at the gate, hidden since, and not playing now. The
        // two rows after this one each take one of the later conditions away and expect nothing.
        QTest::newRow("playing, hidden, paused now") << true << false << 50 << false << true << false << false
                                                     << 100.0 << resumed;
        QTest::newRow("playing, hidden, playing now") << true << false << 50 << false << true << true << false
                                                      << 100.0 << none;
        QTest::newRow("playing, paused in front") << true << false << 50 << false << false << false << false
                                                  << 100.0 << none;
        // A block overrides both kinds of replay: the same inputs without it restart at 50 in the
        // ended case and resume in the hidden one.
        QTest::newRow("blocked, ended") << true << false << 50 << true << false << false << true << 100.0 << none;
        QTest::newRow("blocked, hidden") << true << false << 50 << false << true << false << true << 100.0 << none;
    }
    void replay() {
        QFETCH(bool, playing);
        QFETCH(bool, completed);
        QFETCH(int, positionSec);
        QFETCH(bool, completedNow);
        QFETCH(bool, hiddenSinceGate);
        QFETCH(bool, playingNow);
        QFETCH(bool, blocked);
        QFETCH(double, duration);
        QFETCH(std::optional<LoginReplay>, expected);
        const LoginPlayback gate{playing, completed, milliseconds(positionSec * 1000)};
        QCOMPARE(loginReplay(gate, completedNow, hiddenSinceGate, playingNow, blocked, duration), expected);
    }
};

OV_TEST_MAIN(TestLoginResume)
#include "test_login_resume.moc"
