// Stream loss recovery on a fake clock against a fake gateway: the pure
// rules (background time, interrupted opens, progress, the budget, playback
// advance) and the recovery's run through waiting, the gateway check, the
// self-reconnect wait, the re-open and its watch.

#include "app/player/playback_advance.h"
#include "app/core/base/task_scope.h"
#include "app/player/stream_recovery.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kTen = 1'700'000'000'000;  // "10:00:00"

// QCoro starts a task when it is called, so this one is finished by the time the recovery awaits
// it and costs no time on the fake clock.
QCoro::Task<bool> answer(bool rebound) {
    co_return rebound;
}
// The co_return after the throw can't be reached, but it makes the function a coroutine. The
// exception is then kept in the task and rises where the recovery awaits it; without that line it
// would fly out of the ensureListening call itself.
QCoro::Task<bool> cannotListen() {
    throw std::runtime_error("bind failed");
    co_return false;
}
QCoro::Task<> opened() {
    co_return;
}
QCoro::Task<> openFails() {
    throw std::runtime_error("loadfile failed");
    co_return;
}

// The screen and the gateway as the recovery sees them.
struct Stage {
    // Time moves when a test moves it. Being declared before the recovery, the clock is also
    // destroyed after it, so the pointer the recovery holds stays valid throughout the recovery's
    // life.
    test::FakeClock clock{kTen};
    // This flag and the next two together decide canAct, but they block it differently: in the
    // background the wait has no limit, in front of an inactive view it ends after an hour, and an
    // unmounted screen ends the run.
    bool foreground = true;
    bool active = true;
    bool mounted = true;
    bool gatewayDown = false;
    bool rebindsNow = false;
    bool reopenThrows = false;
    bool play = true;
    bool durationKnown = true;
    // Differs on purpose from the 42.0 that start() gives as the resume point, so a test can tell
    // which of the two a re-open used.
    double position = 100.0;
    // The position gains this much every 250 ms once re-opened.
    double speed = 0.0;
    int ensureCalls = 0;
    QList<QPair<double, bool>> reopens;
    // An empty optional stands for a source whose counts can't be had, which is not the same as
    // counts that are zero. Tests write to it in the middle of a run to play the gateway's part.
    std::optional<OpenCounts> counts = OpenCounts{};
    std::optional<StreamRecoveryOutcome> outcome;
    StreamLossRecovery recovery;
    QObject anchor;

    // The callbacks capture this Stage and read its fields when called, so a test can change a
    // field during a run and the recovery sees it the next time it asks. For the same reason a
    // Stage has to stay where it was built.
    Stage() {
        recovery.clock = &clock;
        recovery.ensureListening = [this](std::chrono::milliseconds probe) {
            ++ensureCalls;
            Q_ASSERT(probe == 2s);
            // gatewayDown wins over rebindsNow: a gateway that can't listen throws and gives no
            // answer about a new binding.
            return gatewayDown ? cannotListen() : answer(rebindsNow);
        };
        recovery.openCounts = [this] { return counts; };
        recovery.reopen = [this](double at, bool playing) {
            // Noted before the outcome is chosen, so a re-open that throws is counted as an
            // attempt too.
            reopens << qMakePair(at, playing);
            return reopenThrows ? openFails() : opened();
        };
        recovery.position = [this] { return position; };
        recovery.shouldPlay = [this] { return play; };
        recovery.durationKnown = [this] { return durationKnown; };
        recovery.canAct = [this] { return mounted && active && foreground; };
        recovery.isMounted = [this] { return mounted; };
        recovery.isForeground = [this] { return foreground; };
    }

    // The run starts at once and goes on as the clock is advanced. Its result arrives in outcome,
    // which stays empty until the run has ended; the tests read an empty outcome as "still
    // running". lossAt may lie in the past.
    QCoro::Task<> start(qint64 lossAt) {
        auto running = recovery.run([] { return 42.0; }, lossAt);
        outcome = co_await std::move(running);
    }

    // Stops at the step in which the re-open came, so the caller can change the gateway's counts
    // straight after it. Gives up after 40 steps, which is 10 s. The position doesn't move here,
    // whatever the speed.
    void runUntilReopened() {
        for (int i = 0; i < 40 && reopens.isEmpty(); ++i)
            clock.advance(250ms);
    }

    // Moves the clock in poll steps until the run ends or `limit` passed.
    void runFor(std::chrono::milliseconds limit) {
        for (auto spent = 0ms; !outcome && spent < limit; spent += 250ms) {
            // The position grows before the clock moves, so a poll woken by this step reads the
            // new value. A speed of 0.3 makes 1.2 s of playback per second of clock.
            if (!reopens.isEmpty())
                position += speed;
            clock.advance(250ms);
        }
    }
};

}  // namespace

// Makes the type known to Qt's meta-type system, through which the data tables below carry their
// columns.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestStreamRecovery : public QObject {
    Q_OBJECT

private slots:
    void backgroundMs_data() {
        QTest::addColumn<std::optional<qint64>>("hidden");
        QTest::addColumn<std::optional<qint64>>("shown");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("ms");
        const std::optional<qint64> never;
        // Hidden at 0 s, shown at 30 s, lost at 40 s: the 30 s away count, since the return was 10
        // s before the loss. In the next row the return lies 90 s back and the same 30 s count as
        // nothing.
        QTest::newRow("shown 10 s before the loss") << std::optional<qint64>(kTen) << std::optional<qint64>(kTen + 30000)
                                                    << kTen + 40000 << qint64(30000);
        QTest::newRow("shown 90 s before the loss") << std::optional<qint64>(kTen) << std::optional<qint64>(kTen + 30000)
                                                    << kTen + 120000 << qint64(0);
        // A shown time older than the hidden time belongs to an earlier return, so the application
        // is still hidden and the span runs up to now: 7000 ms.
        QTest::newRow("still hidden") << std::optional<qint64>(kTen) << std::optional<qint64>(kTen - 5000)
                                      << kTen + 7000 << qint64(7000);
        QTest::newRow("never hidden") << never << std::optional<qint64>(kTen) << kTen + 7000 << qint64(0);
        // Seven days are capped at 86400000 ms, which is one day.
        QTest::newRow("a week away") << std::optional<qint64>(kTen) << never << kTen + 7 * 86400000LL
                                     << qint64(86400000);
    }
    void backgroundMs() {
        QFETCH(std::optional<qint64>, hidden);
        QFETCH(std::optional<qint64>, shown);
        QFETCH(qint64, now);
        QFETCH(qint64, ms);
        QCOMPARE(backgroundMsBefore(hidden, now, shown), ms);
    }

    void interruptedOpen_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<std::optional<qint64>>("hidden");
        QTest::addColumn<std::optional<qint64>>("openStart");
        QTest::addColumn<bool>("interrupted");
        const std::optional<qint64> never;
        QTest::newRow("hidden during the open") << qint64(500) << std::optional<qint64>(kTen + 10)
                                                << std::optional<qint64>(kTen) << true;
        // Equal times count as interrupted; the next row, hidden 1 ms before the open, shows the
        // other side of the bound.
        QTest::newRow("hidden as it began") << qint64(1) << std::optional<qint64>(kTen) << std::optional<qint64>(kTen)
                                            << true;
        QTest::newRow("hidden before the open") << qint64(500) << std::optional<qint64>(kTen - 1)
                                                << std::optional<qint64>(kTen) << false;
        // Without background time the answer is no, although the hidden time lies within the open.
        QTest::newRow("no background time") << qint64(0) << std::optional<qint64>(kTen + 10)
                                            << std::optional<qint64>(kTen) << false;
        QTest::newRow("never hidden") << qint64(500) << never << std::optional<qint64>(kTen) << false;
    }
    void interruptedOpen() {
        QFETCH(qint64, ms);
        QFETCH(std::optional<qint64>, hidden);
        QFETCH(std::optional<qint64>, openStart);
        QFETCH(bool, interrupted);
        QCOMPARE(openInterruptedByBackground(ms, hidden, openStart), interrupted);
    }

    // Two separate questions: whether an error starts a recovery, and whether one that arrives
    // during a re-open may be passed over. The second set is wider: codec, hardware decoding and
    // audio output errors are passed over but don't start a recovery.
    void categories_data() {
        QTest::addColumn<QString>("category");
        QTest::addColumn<bool>("recoverable");
        QTest::addColumn<bool>("tolerated");
        QTest::newRow("network") << "network_error" << true << true;
        QTest::newRow("stream") << "stream_error" << true << true;
        QTest::newRow("codec") << "video_codec_unsupported" << false << true;
        QTest::newRow("hwdec") << "hwdec_failed" << false << true;
        QTest::newRow("audio output") << "audio_output" << false << true;
        QTest::newRow("format") << "unrecognized_format" << false << false;
        QTest::newRow("open") << "open_failed" << false << false;
    }
    void categories() {
        QFETCH(QString, category);
        QFETCH(bool, recoverable);
        QFETCH(bool, tolerated);
        QCOMPARE(streamLossRecoverable(category), recoverable);
        QCOMPARE(streamReopenTolerates(category), tolerated);
    }

    // Positions fed one by one; the last answer.
    void progress_data() {
        QTest::addColumn<QList<double>>("positions");
        QTest::addColumn<bool>("advanced");
        QTest::newRow("100.0 to 100.6") << QList<double>{100.0, 100.6} << true;
        QTest::newRow("100.0 to 100.4") << QList<double>{100.0, 100.4} << false;
        // The jump moves the starting point to 104.0, so 104.4 is a gain of 0.4 and not enough.
        // Measured from 100.0 it would have passed. The next row reaches 104.5, and a gain of 0.5
        // is enough.
        QTest::newRow("a 4-s jump restarts") << QList<double>{100.0, 104.0, 104.4} << false;
        QTest::newRow("after the jump it counts from there") << QList<double>{100.0, 104.0, 104.5} << true;
        QTest::newRow("backwards restarts") << QList<double>{100.0, 99.0, 99.4} << false;
        QTest::newRow("first sample") << QList<double>{100.0} << false;
    }
    void progress() {
        QFETCH(QList<double>, positions);
        QFETCH(bool, advanced);
        StreamProgress p;
        bool last = false;
        for (double position : positions)
            last = p.advanced(position);
        QCOMPARE(last, advanced);
        p.reset();
        // Both must go: a leftover anchor would let the next stream's first position be measured
        // against the old one.
        QVERIFY(!p.anchor && !p.last);
    }

    void playbackAdvance_data() {
        QTest::addColumn<QList<double>>("positions");
        QTest::addColumn<int>("bufferingAt");
        QTest::addColumn<int>("confirmsAt");
        // Confirmed at index 2, where the gain from 10.0 reaches a full second. The sample at 12.0
        // then checks that no second confirmation follows.
        QTest::newRow("10.0, 10.4, 11.0") << QList<double>{10.0, 10.4, 11.0, 12.0} << -1 << 2;
        QTest::newRow("10 to 16 restarts at 16") << QList<double>{10.0, 16.0, 16.5, 17.0} << -1 << 3;
        // The buffering sample at 10.8 drops the start and doesn't become the new one: counting
        // begins at 11.2, 11.9 is 0.7 on, and 12.2 confirms at index 5. Counted from 10.8 it would
        // have confirmed at index 4.
        QTest::newRow("buffering restarts") << QList<double>{10.0, 10.5, 10.8, 11.2, 11.9, 12.2} << 2 << 5;
        QTest::newRow("backwards restarts") << QList<double>{10.0, 9.0, 9.5, 10.0} << -1 << 3;
    }
    void playbackAdvance() {
        QFETCH(QList<double>, positions);
        QFETCH(int, bufferingAt);
        QFETCH(int, confirmsAt);
        PlaybackAdvance advance;
        int confirmed = -1;
        for (int i = 0; i < positions.size(); ++i) {
            if (advance.sample(i == bufferingAt, true, positions.at(i))) {
                // Fails if sample() answers true a second time, as the caller may act on that
                // answer just once per open.
                QCOMPARE(confirmed, -1);
                confirmed = i;
            }
        }
        QCOMPARE(confirmed, confirmsAt);
        QVERIFY(advance.done);
        QVERIFY(!advance.sample(false, true, 100.0));
    }

    // Positions that move while paused don't even set a starting point, so they can't shorten the
    // count once playback begins.
    void pausedSamplesNeverConfirm() {
        PlaybackAdvance advance;
        for (double p : {10.0, 11.0, 12.0, 13.0})
            QVERIFY(!advance.sample(false, false, p));
        QVERIFY(!advance.anchor);
    }

    // Three attempts, then the budget is used up until the application is hidden.
    void budget() {
        StreamRecoveryBudget b;
        QCOMPARE(b.take(), 1);
        QCOMPARE(b.take(), 2);
        QCOMPARE(b.take(), 3);
        QCOMPARE(b.consecutive, 3);
        // With true the call changes nothing; with false it clears the consecutive count and adds
        // a hide. The number take() returns runs on across the hide, so the next attempt is the
        // fourth overall but the first of the new budget.
        b.onHide(true);
        QCOMPARE(b.consecutive, 3);
        QCOMPARE(b.hides, 0);
        b.onHide(false);
        QCOMPARE(b.consecutive, 0);
        QCOMPARE(b.hides, 1);
        QCOMPARE(b.take(), 4);
        QCOMPARE(b.consecutive, 1);
    }

    void outcomeProps() {
        // Stage and status appear when the outcome has them and are left out otherwise, as the
        // second case shows. The wire name need not match the enumerator: exhausted is written
        // "recovery_exhausted".
        const auto failed = StreamRecoveryOutcome{StreamRecovery::failed, QStringLiteral("upstream_refused"), 403};
        QCOMPARE(QString::fromStdString(failed.props(30000, true).dump()),
                 QStringLiteral("{\"backgroundMs\":30000,\"gatewayRebound\":true,\"recovery\":\"failed\","
                                "\"recoveryStage\":\"upstream_refused\",\"recoveryStatus\":403}"));
        QCOMPARE(QString::fromStdString(StreamRecoveryOutcome::of(StreamRecovery::exhausted).props(0, false).dump()),
                 QStringLiteral("{\"backgroundMs\":0,\"gatewayRebound\":false,\"recovery\":\"recovery_exhausted\"}"));
        QCOMPARE(streamRecoveryWire(StreamRecovery::self), QStringLiteral("self"));
        QCOMPARE(streamRecoveryWire(StreamRecovery::reopened), QStringLiteral("reopened"));
        QCOMPARE(streamRecoveryWire(StreamRecovery::left), QStringLiteral("left"));
    }

    // A loss in the background waits without limit and acts once in front.
    void waitsInTheBackground() {
        Stage s;
        s.foreground = false;
        auto run = s.start(kTen);
        s.runFor(2h);
        QVERIFY(!s.outcome);
        QCOMPARE(s.ensureCalls, 0);
        s.foreground = true;
        // A request later than the loss reads as the player's own reconnect, so the run ends as
        // self. The gateway is still asked first, which the one ensure call shows.
        s.counts->lastPlayerRequestAt = s.clock.nowMs();
        s.runFor(1s);
        QCOMPARE(s.outcome->recovery, StreamRecovery::self);
        QCOMPARE(s.ensureCalls, 1);
    }

    // In front of an inactive view the wait ends after an hour.
    void leftAfterAnHourInFront() {
        Stage s;
        s.active = false;
        auto run = s.start(kTen);
        s.runFor(1800s);
        QVERIFY(!s.outcome);
        // 1800 s and 1799 s make 3599 s, one second short of the hour; the next 2 s cross it.
        // Nothing was asked of the gateway and nothing re-opened in that time.
        s.runFor(1799s);
        QVERIFY(!s.outcome);
        s.runFor(2s);
        QCOMPARE(s.outcome->recovery, StreamRecovery::left);
        QCOMPARE(s.ensureCalls, 0);
        QVERIFY(s.reopens.isEmpty());
    }

    // A pass that comes more than 5 s late (the machine slept) starts the hour
    // again; one that comes on time does not.
    void machineSleepRestartsTheHour_data() {
        QTest::addColumn<qint64>("passGapMs");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("slept 1000 s") << qint64(1000000) << true;
        QTest::newRow("5001 ms between passes") << qint64(5001) << true;
        QTest::newRow("5000 ms between passes") << qint64(5000) << false;
    }
    void machineSleepRestartsTheHour() {
        QFETCH(qint64, passGapMs);
        QFETCH(bool, restarts);
        Stage s;
        s.active = false;
        auto run = s.start(kTen);
        s.runFor(3590s);
        QVERIFY(!s.outcome);
        // The next pass, due in 250 ms, comes this long after the last one.
        s.clock.sleepThrough(std::chrono::milliseconds(passGapMs));
        // Without a restart the hour is over here: 3590 s, a 5 s gap and 20 s make 3615 s. With
        // one, only about 20 s of the new hour are gone.
        s.runFor(20s);
        QCOMPARE(!s.outcome, restarts);
        if (!restarts)
            return;
        // Brings the new hour to about 3590 s, still too short; the 20 s after it pass the end. So
        // the restart grants a full hour, not an endless wait.
        s.runFor(3570s);
        QVERIFY(!s.outcome);
        s.runFor(20s);
        QCOMPARE(s.outcome->recovery, StreamRecovery::left);
        QVERIFY(s.reopens.isEmpty());
    }

    // The player's own request after the loss (or up to 2 s before) is a reconnect.
    void selfReconnect_data() {
        QTest::addColumn<qint64>("requestAfterLossMs");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("playerGaveUp");
        // The 2 s before the loss are inclusive: -2000 ms is a reconnect and -2001 ms is not.
        QTest::newRow("2 s before the loss") << qint64(-2000) << int(StreamRecovery::self) << false;
        QTest::newRow("4.5 s after") << qint64(4500) << int(StreamRecovery::self) << false;
        QTest::newRow("2.001 s before: re-opened") << qint64(-2001) << int(StreamRecovery::reopened) << false;
        // Its own last tries to reconnect are no reconnect: it is re-opened.
        QTest::newRow("the player gave up, asked at the loss") << qint64(0) << int(StreamRecovery::reopened) << true;
    }
    void selfReconnect() {
        QFETCH(qint64, requestAfterLossMs);
        QFETCH(int, outcome);
        QFETCH(bool, playerGaveUp);
        Stage s;
        // With no self wait, a request at the moment of the loss, which would otherwise pass as a
        // reconnect, leads to a re-open.
        if (playerGaveUp)
            s.recovery.selfWait = 0ms;
        s.speed = 0.3;
        const qint64 loss = s.clock.nowMs();
        // Starts a minute before the loss, well outside the 2 s allowed, so that the timer below
        // alone decides the row.
        s.counts->lastPlayerRequestAt = loss - 60000;
        // A negative offset can't be a delay, so it is raised to 0: the timer fires at once on the
        // fake clock and writes a time in the past. The 4500 ms row writes its request while the
        // self wait is running.
        s.clock.singleShot(std::chrono::milliseconds(std::max<qint64>(requestAfterLossMs, 0)), &s.anchor,
                           [&s, loss, requestAfterLossMs] { s.counts->lastPlayerRequestAt = loss + requestAfterLossMs; });
        auto run = s.start(loss);
        s.runFor(30s);
        QCOMPARE(int(s.outcome->recovery), outcome);
        QCOMPARE(s.reopens.isEmpty(), outcome == int(StreamRecovery::self));
    }

    // A gateway bound again, now or while in the background, skips the self
    // wait: the player's connection is gone for sure.
    void reboundSkipsTheSelfWait_data() {
        QTest::addColumn<bool>("now");
        QTest::newRow("re-bound by the check") << true;
        QTest::newRow("re-bound in the background") << false;
    }
    void reboundSkipsTheSelfWait() {
        QFETCH(bool, now);
        Stage s;
        s.rebindsNow = now;
        s.recovery.gatewayRebound = !now;
        // A request at the loss itself would count as a self reconnect. The re-open expected below
        // therefore comes from the new binding alone.
        s.counts->lastPlayerRequestAt = s.clock.nowMs();
        s.speed = 0.3;
        auto run = s.start(s.clock.nowMs());
        // Too short for the self wait, which still accepts a request after 4.5 s, so a re-open
        // within these 2 s means that the wait was skipped.
        s.runFor(2s);
        QCOMPARE(s.reopens.size(), 1);
        // Resumes at the position the run was given, not at the player's current 100.0.
        QCOMPARE(s.reopens.first(), qMakePair(42.0, true));
        QCOMPARE(s.outcome->recovery, StreamRecovery::reopened);
        QVERIFY(!s.recovery.reopening);
    }

    // After the re-open: moving on, or, paused, bytes served by the gateway.
    void reopened_data() {
        QTest::addColumn<bool>("play");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("servedBytes");
        QTest::addColumn<int>("outcome");
        QTest::newRow("plays on") << true << 0.3 << qint64(0) << int(StreamRecovery::reopened);
        QTest::newRow("paused, bytes served") << false << 0.0 << qint64(4096) << int(StreamRecovery::reopened);
        QTest::newRow("paused, nothing served") << false << 0.0 << qint64(0) << int(StreamRecovery::failed);
        // While playing, served bytes prove nothing: the position has to move. Bytes count for a
        // paused player, whose position can't.
        QTest::newRow("playing, stuck") << true << 0.0 << qint64(4096) << int(StreamRecovery::failed);
    }
    void reopened() {
        QFETCH(bool, play);
        QFETCH(double, speed);
        QFETCH(qint64, servedBytes);
        QFETCH(int, outcome);
        Stage s;
        s.play = play;
        s.speed = speed;
        // Bytes from before the re-open must not count: in the paused row with nothing served the
        // total stays at 1000 and the run still fails.
        s.counts->servedBytes = 1000;
        auto run = s.start(s.clock.nowMs() - 10000);
        s.runFor(5s);
        QCOMPARE(s.reopens.size(), 1);
        QCOMPARE(s.reopens.first().second, play);
        s.counts->servedBytes += servedBytes;
        s.runFor(20s);
        QCOMPARE(int(s.outcome->recovery), outcome);
    }

    // A failed re-open says how far the gateway got, and the upstream's
    // status when it refused after the re-open.
    void failed_data() {
        QTest::addColumn<bool>("down");
        QTest::addColumn<bool>("noCounts");
        QTest::addColumn<int>("refusals");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("status");
        QTest::newRow("refused again") << false << false << 1 << "upstream_refused" << 403;
        QTest::newRow("no request") << false << false << 0 << "no_request" << -1;
        // A failed gateway check doesn't stop the run: the re-open is still tried once, and the
        // outcome then names the gateway.
        QTest::newRow("gateway down") << true << false << 0 << "gateway_down" << -1;
        QTest::newRow("source unknown") << false << true << 0 << "no_request" << -1;
    }
    void failed() {
        QFETCH(bool, down);
        QFETCH(bool, noCounts);
        QFETCH(int, refusals);
        QFETCH(QString, stage);
        QFETCH(int, status);
        Stage s;
        s.gatewayDown = down;
        // Old refusals are in place before the re-open. With no new one the stage is "no_request"
        // and no status is given, so the 403 is reported just when the count has risen since.
        s.counts->lastStatus = 403;
        s.counts->upstreamBad = 2;
        if (noCounts)
            s.counts.reset();
        auto run = s.start(s.clock.nowMs() - 10000);
        // The counts have to change after the re-open, because a refusal added earlier would look
        // like one of the old ones.
        s.runUntilReopened();
        QCOMPARE(s.reopens.size(), 1);
        if (s.counts) {
            s.counts->upstreamBad += refusals;
            s.counts->requests += refusals;
        }
        // Places the end of the watch between 14.5 s and 15.5 s after the re-open.
        s.runFor(14500ms);
        QVERIFY(!s.outcome);
        s.runFor(1s);
        QCOMPARE(s.outcome->recovery, StreamRecovery::failed);
        QCOMPARE(s.outcome->stage, std::optional<QString>(stage));
        QCOMPARE(s.outcome->status.value_or(-1), status);
    }

    // Errors during the watch: tolerated ones go on, others end it; a re-open
    // that throws ends it as "reopen_failed".
    void errorsWhileReopening() {
        Stage s;
        auto run = s.start(s.clock.nowMs() - 10000);
        // Long enough for the self wait to end and the re-open to happen. The speed is 0, so no
        // progress can end the watch early.
        s.runFor(5s);
        QVERIFY(s.recovery.reopening);
        s.recovery.noteError(QStringLiteral("network_error"));
        s.recovery.noteError(QStringLiteral("hwdec_failed"));
        s.runFor(1s);
        QVERIFY(!s.outcome);
        s.recovery.noteError(QStringLiteral("unrecognized_format"));
        // The first error that isn't tolerated is kept; this later one doesn't replace it.
        s.recovery.noteError(QStringLiteral("open_failed"));
        s.runFor(500ms);
        QCOMPARE(s.outcome->recovery, StreamRecovery::failed);
        QCOMPARE(s.recovery.error, std::optional<QString>(QStringLiteral("unrecognized_format")));
        QVERIFY(!s.recovery.reopening);
        // Once the run is over, reopening is false and a late error leaves the recorded one alone.
        s.recovery.noteError(QStringLiteral("open_failed"));
        QCOMPARE(s.recovery.error, std::optional<QString>(QStringLiteral("unrecognized_format")));

        Stage t;
        t.reopenThrows = true;
        // Skips the self wait, so the throwing re-open is reached within the single second that
        // follows.
        t.rebindsNow = true;
        auto second = t.start(t.clock.nowMs());
        t.runFor(1s);
        QCOMPARE(t.outcome->recovery, StreamRecovery::failed);
        QCOMPARE(t.recovery.error, std::optional<QString>(QStringLiteral("reopen_failed")));
    }

    // The screen going away ends every phase with "left".
    void leftWhenTheScreenGoes_data() {
        QTest::addColumn<int>("goneAfterMs");
        QTest::newRow("while waiting to act") << 0;
        QTest::newRow("during the self wait") << 1000;
        QTest::newRow("during the watch") << 7000;
    }
    void leftWhenTheScreenGoes() {
        QFETCH(int, goneAfterMs);
        Stage s;
        // Staying inactive holds the first row in the wait to act; the other rows act straight
        // away and go on to the later phases.
        s.active = goneAfterMs > 0;
        // The extra 100 ms puts the departure between two 250 ms steps, so it is noticed at a poll
        // rather than coinciding with one.
        s.clock.singleShot(std::chrono::milliseconds(goneAfterMs + 100), &s.anchor, [&s] { s.mounted = false; });
        auto run = s.start(s.clock.nowMs() - 10000);
        s.runFor(30s);
        QCOMPARE(s.outcome->recovery, StreamRecovery::left);
        // By 5 s the re-open has happened, so the row at 7000 ms has one and the earlier phases
        // have none.
        QCOMPARE(s.reopens.size(), goneAfterMs > 5000 ? 1 : 0);
    }

    // The owner's cancellation ends the wait between two polls at once, as
    // leaving, in every phase: no time passes on the clock, and the screen
    // still looks mounted.
    void cancelledOwnerLeavesAtOnce_data() { leftWhenTheScreenGoes_data(); }
    void cancelledOwnerLeavesAtOnce() {
        QFETCH(int, goneAfterMs);
        Stage s;
        TaskScope scope(QStringLiteral("screen"));
        s.recovery.scope = &scope;
        s.active = goneAfterMs > 0;
        auto run = s.start(s.clock.nowMs() - 10000);
        // The clock moves in whole steps, so 100 ms becomes 250 ms and 7100 ms becomes 7250 ms.
        // Each row still ends in the phase it is named for.
        s.runFor(std::chrono::milliseconds(goneAfterMs + 100));
        QVERIFY(!s.outcome);
        const qint64 cancelledAt = s.clock.nowMs();
        scope.cancel();
        // Turns Qt's event loop and leaves the fake clock alone, so the run can end here only
        // through the cancellation, not through its next poll. The unchanged time below confirms
        // it.
        QTRY_VERIFY(s.outcome);
        QCOMPARE(s.outcome->recovery, StreamRecovery::left);
        QCOMPARE(s.clock.nowMs(), cancelledAt);
        QCOMPARE(s.reopens.size(), goneAfterMs > 5000 ? 1 : 0);
    }
};

OV_TEST_MAIN(TestStreamRecovery)
#include "test_stream_recovery.moc"
