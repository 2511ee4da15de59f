// The window scheduler run as tick tables on a fake clock: start-up, steady
// playback, the dwell fallback, pauses, seeks both ways, settling, the paused
// start prefetch, the adaptive lead and early extraction.

#include "app/core/base/clock.h"
#include "app/core/base/value_errors.h"
#include "ov_protocol/window_scheduler.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QList>

#include <cmath>
#include <limits>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

// Row data for positions and durations that are not real numbers. NaN compares unequal to itself,
// so a tick with it is checked through the window it leaves in place, not through the position.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One line of a tick table: either a tick with what it must answer, or a
// window that the session reports finished before the next tick.
struct Step {
    // The kind decides which fields count: a tick uses the fields from playing to prefetch, finish
    // uses finished alone, and early uses atMs and early.
    enum class Kind { tick, finish, early };
    Kind kind = Kind::tick;
    // Kept relative, because the fake clock need not begin at zero; tickTable adds its own origin.
    // Times may repeat within a table but must not go down.
    qint64 atMs = 0;  // time since the table's start
    bool playing = true;
    double position = 0;
    // The windows that this tick must newly start, in order. An empty list is an expectation too:
    // the tick must start nothing.
    QList<qint64> start;
    qint64 window = 0;
    bool seeked = false;
    std::optional<qint64> prefetch;
    std::optional<qint64> early;  // for Kind::early: the candidate
    qint64 finished = 0;          // for Kind::finish
};

// Leaves prefetch empty, so a playing tick also expects that no paused prefetch is announced, even
// when it starts the next window.
Step play(qint64 atMs, double position, QList<qint64> start, qint64 window, bool seeked = false) {
    Step s;
    s.atMs = atMs;
    s.position = position;
    s.start = std::move(start);
    s.window = window;
    s.seeked = seeked;
    return s;
}

// Builds on play() and turns playing off. The prefetch comes before seeked in the parameters, so a
// paused seek has to pass {} for it first.
Step pause(qint64 atMs, double position, QList<qint64> start, qint64 window,
           std::optional<qint64> prefetch = std::nullopt, bool seeked = false) {
    Step s = play(atMs, position, std::move(start), window, seeked);
    s.playing = false;
    s.prefetch = prefetch;
    return s;
}

// Carries no time: atMs stays 0 and the table does not move the clock for it. The report shows its
// effect at the next tick.
Step finish(qint64 index) {
    Step s;
    s.kind = Step::Kind::finish;
    s.finished = index;
    return s;
}

// earlyExtractCandidate at a time, between ticks.
Step early(qint64 atMs, std::optional<qint64> candidate) {
    // Asks without an update in between, so the answer rests on the state that the last tick left
    // plus the time given here.
    Step s;
    s.kind = Step::Kind::early;
    s.atMs = atMs;
    s.early = candidate;
    return s;
}

// Ticks every `everyMs` while playing from `from` seconds in step with the
// clock, expecting nothing new to start, in window `window`.
QList<Step> playQuietly(qint64 fromMs, qint64 toMs, qint64 everyMs, double fromPosition, qint64 window) {
    QList<Step> steps;
    // Both ends are included: from 1000 to 9000 in steps of 1000 this gives nine ticks, with
    // positions 1 to 9 when fromPosition is 1.
    for (qint64 t = fromMs; t <= toMs; t += everyMs)
        steps << play(t, fromPosition + double(t - fromMs) / 1000.0, {}, window);
    return steps;
}

// The short media row fills this by position, so a change in the order of the fields changes what
// that row means.
struct Setup {
    double duration = 100;
    Json policy = Json::object();  // the client configuration's policy object
    bool allowPausedPrefetch = false;
    // Handed to the scheduler together with its history, so a row can report finished windows
    // beforehand and start with a widened lead.
    std::optional<AdaptivePrefetch> prefetch;
};

// Used for the failure text, where both the answer and the expectation go through it; a dash
// stands for no prefetch.
QString describe(const ScheduleUpdate& u) {
    QStringList start;
    for (auto i : u.windowsToStart)
        start << QString::number(i);
    return QStringLiteral("start [%1] window %2 seeked %3 prefetch %4")
        .arg(start.join(u','))
        .arg(u.window)
        .arg(u.seeked)
        .arg(u.prefetch ? QString::number(*u.prefetch) : QStringLiteral("-"));
}

}  // namespace

// QFETCH and addColumn carry these types through Qt's meta-type system, and the macro has to stand
// at global scope, hence outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(Setup)

class TestWindowScheduler : public QObject {
    Q_OBJECT

private slots:
    // With the default 100 s the windows are 0 to 3, changing at 30, 60 and 90 s. Unless a row's
    // setup says otherwise, the expectations rest on a lead of 20 s, a fallback after 6 s in the
    // lead and a settle time of 800 ms.
    void tickTable_data() {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QList<Step>>("steps");

        const Setup plain;
        Setup paused;
        paused.allowPausedPrefetch = true;

        // The second tick is still in window 0, which counts as started, so it must not be handed
        // out again.
        QTest::newRow("start-up: the playhead's window at once, nothing more")
            << plain << QList<Step>{play(0, 0, {0}, 0), play(250, 0.25, {}, 0)};

        // At 10 s window 0 is finished and has exactly 20 s left, so the edge of the lead counts
        // as inside. At 31 s window 1 is finished but has 29 s left, and at 42 s it has 18. Window
        // 2 is never reported finished, so window 3 starts when the playhead reaches it at 90 s.
        QTest::newRow("steady playback: next window once the current is finished and in the lead")
            << plain
            << (QList<Step>{play(0, 0, {0}, 0)} + playQuietly(1000, 9000, 1000, 1, 0) +
                QList<Step>{finish(0), play(10000, 10, {1}, 0)} + playQuietly(11000, 29000, 1000, 11, 0) +
                QList<Step>{play(30000, 30, {}, 1), finish(1), play(31000, 31, {}, 1), play(42000, 42, {2}, 1),
                            play(60000, 60, {}, 2), play(90000, 90, {3}, 3), finish(3), play(91000, 91, {}, 3)});

        // At 9 s there are 21 s left and at 12 s there are 18. The 3 s between those ticks match
        // the 3 s of media, so the step is no seek.
        QTest::newRow("finished but outside the lead: 21 s before the end nothing is prefetched")
            << plain << QList<Step>{play(0, 9, {0}, 0), finish(0), play(250, 9, {}, 0), play(3250, 12, {1}, 0)};

        // Window 0 is never finished here. The lead zone is entered at t=1000 with position 10, so
        // t=6000 has 5 s of dwell and t=7000 has the full 6 s. Window 1 then counts as started and
        // the next tick stays quiet.
        QTest::newRow("dwell fallback: after 6 s of playing in the lead zone")
            << plain
            << (QList<Step>{play(0, 9, {0}, 0)} + playQuietly(1000, 6000, 1000, 10, 0) +
                QList<Step>{play(7000, 16, {1}, 0), play(8000, 17, {}, 0)});

        // The dwell is 3000 ms at the pause. The interval that ends in a paused tick adds nothing,
        // while the one ending in the playing tick at 21000 adds its 1000. That makes 5900 ms at
        // 22900, still too little, and 6000 at 23000.
        QTest::newRow("pause: paused ticks add no dwell, playing resumes it")
            << plain
            << QList<Step>{play(0, 10, {0}, 0),         play(3000, 13, {}, 0),      pause(4000, 13.5, {}, 0),
                           pause(20000, 13.5, {}, 0),  play(21000, 13.5, {}, 0),   play(22000, 14.5, {}, 0),
                           play(22900, 15.4, {}, 0),   play(23000, 15.5, {1}, 0)};

        // At 12 s the playhead is already in the lead, so the finished report is what the prefetch
        // waits for. Window 1 is both in the start list and named as the prefetch; later ticks,
        // paused or playing, do not repeat it.
        QTest::newRow("paused start: one prefetch once the current window is finished")
            << paused
            << QList<Step>{pause(0, 12, {0}, 0), pause(1000, 12, {}, 0), finish(0), pause(2000, 12, {1}, 0, 1),
                           pause(3000, 12, {}, 0), play(4000, 12, {}, 0)};

        // Being armed does not lift the lead rule: 25 s are left at position 5 and 20 s at
        // position 10.
        QTest::newRow("paused start: far from the end waits for the lead")
            << paused
            << QList<Step>{pause(0, 0, {0}, 0), finish(0), pause(1000, 5, {}, 0), pause(2000, 10, {1}, 0, 1)};

        // Window 0 is finished and 17.9 s are left, but the first tick was playing. The paused
        // tick after it must therefore start nothing.
        QTest::newRow("paused start: playing once disarms it")
            << paused
            << QList<Step>{play(0, 12, {0}, 0), finish(0), pause(250, 12.1, {}, 0)};

        QTest::newRow("paused start without the caller's allowance")
            << plain << QList<Step>{pause(0, 12, {0}, 0), finish(0), pause(1000, 12, {}, 0)};

        // The caller still allows the prefetch here; the policy's 0 has to win over that.
        Setup policyOff = paused;
        policyOff.policy = {{"runtime", {{"session", {{"pausedStartPrefetch", 0}}}}}};
        QTest::newRow("paused start switched off by the policy")
            << policyOff << QList<Step>{pause(0, 12, {0}, 0), finish(0), pause(1000, 12, {}, 0)};

        // The jump of 64.75 s in 250 ms is a seek at t=500. Window 2 has to wait until 500 + 800 =
        // 1300, so the tick at 1299 pins the edge. Without the wait, dragging along the timeline
        // would start a window at each stop.
        QTest::newRow("seek forward: new window after the settle time, old ones released")
            << plain
            << QList<Step>{play(0, 10, {0}, 0),        finish(0),
                           play(250, 10.25, {1}, 0),   play(500, 75, {}, 2, true),
                           play(750, 75.25, {}, 2),    play(1299, 75.8, {}, 2),
                           play(1300, 75.8, {2}, 2),   play(1550, 76.05, {}, 2)};

        // Window 2 was started before the jump into it and must survive the seek, so the tick
        // after the settle time starts nothing. Window 3 stays out as well: 85.8 s is in the lead,
        // but window 2 is not finished.
        QTest::newRow("seek forward keeps the new window and the next when started")
            << plain
            << QList<Step>{play(0, 58, {1}, 1), finish(1), play(250, 58.25, {2}, 1), play(500, 85, {}, 2, true),
                           play(1300, 85.8, {}, 2)};

        // Going to window 0 keeps at most windows 0 and 1, so the started window 2 is dropped. The
        // later jump to 65 s shows it: after settling at 1800 + 800 = 2600, window 2 is started a
        // second time.
        QTest::newRow("seek back: windows behind the old playhead start again")
            << plain
            << QList<Step>{play(0, 45, {1}, 1),      finish(1),
                           play(250, 45.25, {2}, 1), play(500, 5, {}, 0, true),
                           play(1300, 5.8, {0}, 0),  play(1550, 6.05, {}, 0),
                           play(1800, 65, {}, 2, true), play(2600, 65.8, {2}, 2)};

        // The first seek would have settled at 1050 and the second settles at 750 + 800 = 1550.
        // The tick at 1300 lies between the two and must stay quiet, and window 1 is never
        // started.
        QTest::newRow("seek during the settle time restarts it")
            << plain
            << QList<Step>{play(0, 10, {0}, 0), play(250, 40, {}, 1, true), play(750, 70, {}, 2, true),
                           play(1300, 70.55, {}, 2), play(1550, 70.8, {2}, 2)};

        // Each tick is compared with the one before it: 10 to 9.96 is 0.04 s back, 9.96 to 9.90 is
        // 0.06 s.
        QTest::newRow("back by 0.04 s is jitter, by 0.06 s a seek")
            << plain
            << QList<Step>{play(0, 10, {0}, 0), play(250, 9.96, {}, 0), play(500, 9.90, {}, 0, true)};

        // Both steps have a gap of 5 s, which is why 55 s passes as play although a far smaller
        // jump within 250 ms is a seek in other rows. Position 117 lies past the 100 s of media
        // and is held to the last window, 3.
        QTest::newRow("forward limit grows with the tick gap: 55 s in 5 s is play, 61 s a seek")
            << plain
            << QList<Step>{play(0, 1, {0}, 0), play(5000, 56, {1}, 1), play(10000, 117, {}, 3, true)};

        // The settle time runs while paused too: the seek at 250 lets window 1 start at 1050
        // without any playing tick.
        QTest::newRow("a paused seek is a seek too")
            << plain << QList<Step>{pause(0, 10, {0}, 0), pause(250, 50, {}, 1, {}, true), pause(1050, 50, {1}, 1)};

        // The ignored ticks keep window 1 and report no seek. The tick at 750 is measured against
        // the last finite position, 40, and so counts as ordinary play.
        QTest::newRow("non-finite positions are ignored for a tick")
            << plain
            << QList<Step>{play(0, 40, {1}, 1), play(250, kNaN, {}, 1), play(500, kInf, {}, 1),
                           play(750, 40.75, {}, 1), play(1000, -kInf, {}, 1)};

        // There is no earlier position to compare with, so 45 s is a first position, not a seek,
        // and window 1 starts without a settle time.
        QTest::newRow("before any finite position the window is 0")
            << plain << QList<Step>{play(0, kNaN, {}, 0), play(250, 45, {1}, 1)};

        // The playhead is in the lead, window 3 is finished and at t=8000 the fallback time has
        // passed as well. None of this may produce a window 4, which does not exist.
        QTest::newRow("last window: no prefetch, no early extraction")
            << plain
            << QList<Step>{play(0, 91, {3}, 3), finish(3), play(1000, 92, {}, 3), early(1000, std::nullopt),
                           play(8000, 99, {}, 3)};

        // A 20 s medium lies wholly in the lead from position 0 and the paused prefetch is armed,
        // yet there is no window 1 to fetch.
        QTest::newRow("short media: one window only")
            << Setup{20, Json::object(), true, std::nullopt}
            << QList<Step>{pause(0, 0, {0}, 0), finish(0), pause(250, 0, {}, 0)};

        // Window 0 is never finished, so the candidate does not depend on that. There is none
        // before the first tick, none at 21 s from the end, window 1 at 20 s, and none once window
        // 1 has been started.
        QTest::newRow("early extraction: in the lead, before the next window starts")
            << plain
            << QList<Step>{early(0, std::nullopt), play(0, 9, {0}, 0), early(0, std::nullopt),
                           play(1000, 10, {}, 0), early(1000, 1), play(7000, 16, {1}, 0), early(7000, std::nullopt)};

        // The settle time ends at 250 + 800 = 1050, but passing time is not enough: at 1050 the
        // answer is still none until a tick has started window 1. Only then is window 2 offered.
        QTest::newRow("early extraction waits for the settle time")
            << plain
            << QList<Step>{play(0, 5, {0}, 0), play(250, 50, {}, 1, true), early(500, std::nullopt),
                           early(1049, std::nullopt), early(1050, std::nullopt), play(1050, 50, {1}, 1),
                           early(1050, 2)};

        // 28 s of turnaround plus a margin of 5 s makes 33, capped at 30. At 0.25 s there are
        // 29.75 s left, so window 1 starts far earlier than with the 20 s lead.
        Setup adaptive;
        adaptive.prefetch = AdaptivePrefetch(30, 5);
        adaptive.prefetch->windowDone(28000);
        QTest::newRow("adaptive lead: a slow turnaround widens the lead to 30 s")
            << adaptive << QList<Step>{play(0, 0, {0}, 0), finish(0), play(250, 0.25, {1}, 0)};

        // 8 + 5 = 13 s is below the base and is raised to 20. With 20.75 s left nothing starts,
        // with 19.75 s left window 1 does.
        Setup fast;
        fast.prefetch = AdaptivePrefetch(30, 5);
        fast.prefetch->windowDone(8000);
        QTest::newRow("adaptive lead never drops below the base")
            << fast
            << QList<Step>{play(0, 9, {0}, 0), finish(0), play(250, 9.25, {}, 0), play(1250, 10.25, {1}, 0)};

        // The lead of 5 s is entered at 25 s, t=1000. After 750 ms nothing starts, after 1000 ms
        // the fallback starts window 1 although window 0 is not finished.
        Setup shortLead;
        shortLead.policy = {{"runtime", {{"session", {{"prefetchLeadMs", 5000}, {"prefetchFallbackMs", 1000}}}}}};
        QTest::newRow("lead and fallback from the policy")
            << shortLead
            << QList<Step>{play(0, 24, {0}, 0), play(1000, 25, {}, 0), play(1750, 25.75, {}, 0),
                           play(2000, 26, {1}, 0)};
    }

    void tickTable() {
        QFETCH(Setup, setup);
        QFETCH(QList<Step>, steps);

        test::FakeClock clock;
        const qint64 origin = clock.monotonicMs();
        WindowScheduler scheduler(RuntimePolicy(setup.policy), setup.duration, setup.prefetch,
                                  setup.allowPausedPrefetch);
        const auto now = [&] { return std::chrono::milliseconds(clock.monotonicMs()); };
        // Moves by the difference to the current fake time, so several steps may share a time and
        // finish steps need none.
        const auto moveTo = [&](qint64 atMs) {
            const qint64 by = origin + atMs - clock.monotonicMs();
            QVERIFY2(by >= 0, "tick table goes back in time");
            clock.advance(std::chrono::milliseconds(by));
        };

        // Counts finish and early steps too, so the number in a failure message is the step's
        // place in the table, starting at 1.
        int line = 0;
        for (const Step& step : steps) {
            ++line;
            switch (step.kind) {
            case Step::Kind::finish:
                // Must not call update: the table checks that the next tick is the one that acts
                // on the report.
                scheduler.markFinished(step.finished);
                continue;
            case Step::Kind::early: {
                moveTo(step.atMs);
                const auto got = scheduler.earlyExtractCandidate(now());
                QVERIFY2(got == step.early, qPrintable(QStringLiteral("line %1: early candidate %2")
                                                           .arg(line)
                                                           .arg(got ? QString::number(*got) : QStringLiteral("-"))));
                continue;
            }
            case Step::Kind::tick:
                break;
            }
            moveTo(step.atMs);
            const ScheduleUpdate got = scheduler.update(now(), step.playing, step.position);
            ScheduleUpdate want;
            want.windowsToStart.assign(step.start.begin(), step.start.end());
            want.window = step.window;
            want.seeked = step.seeked;
            want.prefetch = step.prefetch;
            // Compares the whole update, so an unexpected seek or prefetch fails a row even when
            // its start list is right.
            QVERIFY2(got == want, qPrintable(QStringLiteral("line %1 (t=%2 ms, pos %3): got %4, want %5")
                                                 .arg(line)
                                                 .arg(step.atMs)
                                                 .arg(step.position)
                                                 .arg(describe(got), describe(want))));
        }
    }

    // What a seek leaves in the started and finished sets, and what a
    // non-finite tick leaves alone.
    void seekReleasesWindows() {
        WindowScheduler scheduler(RuntimePolicy(), 300);
        using ms = std::chrono::milliseconds;
        // Window 3 covers 90 to 120 s, so 100 has exactly 20 s left, the edge of the lead.
        scheduler.update(ms(0), true, 100);  // window 3, in the lead zone
        scheduler.markFinished(3);
        scheduler.update(ms(250), true, 100.25);  // releases 4
        scheduler.markFinished(4);
        QCOMPARE(scheduler.started(), (std::set<std::int64_t>{3, 4}));

        scheduler.update(ms(500), true, 125);  // a jump into window 4: 3 goes, 4 and 5 may stay
        QCOMPARE(scheduler.started(), (std::set<std::int64_t>{4}));
        // The seek clears both sets by the same rule; a finished mark left for window 3 would
        // outlive its start.
        QCOMPARE(scheduler.finished(), (std::set<std::int64_t>{4}));

        const auto before = scheduler.lastPosition();
        // The answer still names window 4 and the stored position stays 125, so one bad reading
        // cannot look like a jump at the next tick.
        const auto update = scheduler.update(ms(600), true, kNaN);
        QCOMPARE(update.window, std::int64_t(4));
        QCOMPARE(scheduler.lastPosition(), before);

        scheduler.update(ms(700), true, 10);  // back to window 0: everything but 0 and 1 goes
        QVERIFY(scheduler.started().empty());
        QVERIFY(scheduler.finished().empty());
        QCOMPARE(scheduler.lastPosition(), std::optional<double>(10));
    }

    // Arming takes both the caller's permission and the policy; either one alone is refused.
    void pausedPrefetchAllowance_data() {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("policyValue");
        QTest::addColumn<bool>("armed");
        QTest::newRow("allowed and on") << true << 1 << true;
        QTest::newRow("caller forbids") << false << 1 << false;
        QTest::newRow("policy off") << true << 0 << false;
    }
    void pausedPrefetchAllowance() {
        QFETCH(bool, allowed);
        QFETCH(int, policyValue);
        QFETCH(bool, armed);
        const Json policy = {{"runtime", {{"session", {{"pausedStartPrefetch", policyValue}}}}}};
        WindowScheduler scheduler(RuntimePolicy(policy), 100, std::nullopt, allowed);
        QCOMPARE(scheduler.pausedPrefetchArmed(), armed);
        // A single playing tick disarms for good, whether or not a prefetch has happened.
        scheduler.update(std::chrono::milliseconds(0), true, 0);
        QVERIFY(!scheduler.pausedPrefetchArmed());
    }

    void badDuration_data() {
        QTest::addColumn<double>("duration");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -1.0;
        QTest::newRow("nan") << kNaN;
        QTest::newRow("infinity") << kInf;
        // This value is finite and positive, yet too large for the scheduler, and it is refused
        // with the same message as the others.
        QTest::newRow("too long") << 2e15;
    }
    void badDuration() {
        QFETCH(double, duration);
        try {
            WindowScheduler scheduler(RuntimePolicy(), duration);
            // Reached when the constructor accepts the value; without it such a row would pass
            // unnoticed.
            QFAIL("no error");
        } catch (const ArgumentError& e) {
            QCOMPARE(e.name(), QStringLiteral("duration"));
            QCOMPARE(e.message(), QStringLiteral("must be finite and > 0"));
        }
    }

    void prefetchLead() {
        WindowScheduler scheduler(RuntimePolicy(), 100);
        QCOMPARE(scheduler.prefetchLeadSeconds(), 20.0);
        QVERIFY(!scheduler.prefetch());
        scheduler.setPrefetch(AdaptivePrefetch(25, 3));
        // Without history the lead is the base of 20 s, so setting the adaptive prefetch alone
        // changes nothing.
        QCOMPARE(scheduler.prefetchLeadSeconds(), 20.0);
        // Goes through the scheduler's own object, so the lead follows at once: 21 + 3 = 24 s. The
        // next report gives 40 + 3 = 43, capped at 25.
        scheduler.prefetch()->windowDone(21000);
        QCOMPARE(scheduler.prefetchLeadSeconds(), 24.0);
        scheduler.prefetch()->windowDone(40000);
        QCOMPARE(scheduler.prefetchLeadSeconds(), 25.0);
    }

    // The rows mark the accepted ranges, both ends included: 20 to 30 for the lead and 0 to 20 for
    // the margin. For refused rows the margin column is not looked at.
    void parse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("maxLead");  // -1: refused
        QTest::addColumn<int>("margin");
        QTest::newRow("lowest") << QByteArray(R"({"maxLeadSec": 20, "marginSec": 0})") << 20 << 0;
        QTest::newRow("highest") << QByteArray(R"({"maxLeadSec": 30, "marginSec": 20})") << 30 << 20;
        QTest::newRow("other order") << QByteArray(R"({"marginSec": 0, "maxLeadSec": 30})") << 30 << 0;
        QTest::newRow("lead too small") << QByteArray(R"({"maxLeadSec": 19, "marginSec": 5})") << -1 << 0;
        QTest::newRow("lead too large") << QByteArray(R"({"maxLeadSec": 31, "marginSec": 5})") << -1 << 0;
        QTest::newRow("margin negative") << QByteArray(R"({"maxLeadSec": 25, "marginSec": -1})") << -1 << 0;
        QTest::newRow("margin too large") << QByteArray(R"({"maxLeadSec": 25, "marginSec": 21})") << -1 << 0;
        // 25.0 has a whole value but is a floating-point number in JSON, and the parser wants
        // integers.
        QTest::newRow("fraction") << QByteArray(R"({"maxLeadSec": 25.0, "marginSec": 5})") << -1 << 0;
        QTest::newRow("text") << QByteArray(R"({"maxLeadSec": "25", "marginSec": 5})") << -1 << 0;
        QTest::newRow("bool") << QByteArray(R"({"maxLeadSec": 25, "marginSec": true})") << -1 << 0;
        QTest::newRow("third key") << QByteArray(R"({"maxLeadSec": 25, "marginSec": 5, "x": 1})") << -1 << 0;
        QTest::newRow("one key") << QByteArray(R"({"maxLeadSec": 25})") << -1 << 0;
        QTest::newRow("other key") << QByteArray(R"({"maxLeadSec": 25, "margin": 5})") << -1 << 0;
        // This is the largest unsigned 64-bit value. Narrowed to a signed type it would turn into
        // -1, so the range has to be checked without losing bits.
        QTest::newRow("huge") << QByteArray(R"({"maxLeadSec": 18446744073709551615, "marginSec": 5})") << -1 << 0;
        QTest::newRow("array") << QByteArray(R"([25, 5])") << -1 << 0;
        QTest::newRow("null") << QByteArray("null") << -1 << 0;
    }
    void parse() {
        QFETCH(QByteArray, text);
        QFETCH(int, maxLead);
        QFETCH(int, margin);
        const auto parsed = AdaptivePrefetch::parse(Json::parse(text.toStdString()));
        if (maxLead < 0) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(parsed->maxLeadSec(), maxLead);
        QCOMPARE(parsed->marginSec(), margin);
        QVERIFY(parsed->recent().empty());
        // Compares the text, so the order of the keys is fixed too: maxLeadSec comes first even
        // for the row that was read in the other order.
        QCOMPARE(QByteArray::fromStdString(parsed->toJson().dump()),
                 QStringLiteral(R"({"maxLeadSec":%1,"marginSec":%2})").arg(maxLead).arg(margin).toUtf8());
        QCOMPARE(AdaptivePrefetch::parse(parsed->toJson()), parsed);
    }

    void leadSeconds_data() {
        QTest::addColumn<QList<qint64>>("history");
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("lead");
        QTest::newRow("empty history") << QList<qint64>{} << 20.0 << 20.0;
        // The slowest of the three counts, not the latest: 28 + 5 = 33 s, cut to 30.
        QTest::newRow("slowest wins, capped") << QList<qint64>{12000, 28000, 15000} << 20.0 << 30.0;
        QTest::newRow("raised to the base") << QList<qint64>{8000} << 20.0 << 20.0;
        QTest::newRow("between") << QList<qint64>{19500} << 20.0 << 24.5;
        // The cap holds back the widening, not the base: a base of 40 s stays 40 although the
        // maximum is 30.
        QTest::newRow("base above the cap") << QList<qint64>{28000} << 40.0 << 40.0;
        // The 90 s entry has been pushed out by three newer ones, so 3 + 5 = 8 s is left, raised
        // to the base.
        QTest::newRow("only the last three count") << QList<qint64>{90000, 1000, 2000, 3000} << 20.0 << 20.0;
        QTest::newRow("negative ignored") << QList<qint64>{-1, 21000} << 20.0 << 26.0;
    }
    void leadSeconds() {
        QFETCH(QList<qint64>, history);
        QFETCH(double, base);
        QFETCH(double, lead);
        AdaptivePrefetch prefetch(30, 5);
        for (qint64 ms : history)
            prefetch.windowDone(ms);
        QCOMPARE(prefetch.leadSeconds(base), lead);
    }

    void history() {
        AdaptivePrefetch prefetch(25, 5);
        for (qint64 ms : {1000, 2000, 3000, 4000})
            prefetch.windowDone(ms);
        QCOMPARE(prefetch.recent(), (std::vector<std::int64_t>{2000, 3000, 4000}));
        // A negative duration must not enter the history; it would push out the oldest real one,
        // 2000.
        prefetch.windowDone(-1);
        QCOMPARE(prefetch.recent(), (std::vector<std::int64_t>{2000, 3000, 4000}));
        // Takes over the settings without the history and leaves the original's three entries as
        // they were.
        const AdaptivePrefetch copy = prefetch.fresh();
        QVERIFY(copy.recent().empty());
        QCOMPARE(copy.maxLeadSec(), 25);
        QCOMPARE(copy.marginSec(), 5);
        QCOMPARE(prefetch.recent().size(), std::size_t(3));
    }
};

OV_TEST_MAIN(TestWindowScheduler)
#include "test_window_scheduler.moc"
