// The viewing tracker on a fake clock with a real hub: what counts as eligible
// viewing and waiting, seek settling and recovery, played seconds, distinct
// cues, the periodic report, the report's fields and the hub's registry.

#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/viewing_tracker.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// Members are destroyed in reverse order of declaration, so the tracker and the attempt go before
// the hub, and the hub goes before the clock and the service it was configured with. Keep that
// order when adding a member.
struct Rig {
    Rig() {
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        AnalyticsConfig c;
        fillTelemetryConfig(c, fake.baseUrl(), clock, [] { return std::optional<QString>(QStringLiteral("tok")); },
                            {});
        hub = std::make_unique<Analytics>(std::move(c));
        // The attempt and its tracker are created at the fake clock's starting time and nothing
        // here advances the clock, so times in a report are plain sums of the waits a test makes.
        attempt = hub->startAttempt(QStringLiteral("local"), true, std::nullopt);
        viewing = hub->viewingOf(attempt);
    }
    // A foreground sample playing with translation shown, in the window of
    // `position` on a 600-s video.
    static ViewingSample at(double position, std::optional<WindowPhase> phase, bool cues = false) {
        // Sets up a sample that is eligible for counting, so a test changes just the flag it is
        // about. The window follows from the position, which keeps the two from disagreeing.
        ViewingSample s;
        s.foreground = s.playing = s.translationShown = true;
        s.position = position;
        s.window = windowOf(position);
        s.phase = phase;
        s.hasCues = cues;
        return s;
    }
    // The division result is truncated, so windows are 30 s long and start at their lower bound:
    // 29 gives window 0, 30 gives 1 and 100 gives 3.
    static std::int64_t windowOf(double position) { return std::int64_t(position / 30); }
    void wait(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
    // The clock moves first and the sample comes second, so the sample closes a pair of length
    // `ms` with the one before it. Counted time comes from such pairs, and a first sample by
    // itself adds none.
    void after(std::int64_t ms, const ViewingSample& s) {
        wait(ms);
        viewing->sample(s);
    }
    void draw(const QString& text, double position) {
        // The cue lasts one second from `position`, and the window is derived from the same
        // position. The flag is true here; the "one cue drawn twice" row passes false and expects
        // that cue not to be counted.
        viewing->cueDrawn(Cue{position, position + 1, text, std::nullopt}, true, windowOf(position), position);
    }
    std::vector<Json> reports(const char* name = "app_viewing") const {
        // Filters the hub's recorded events by name and copies their properties in recorded order,
        // so back() on the result is the latest report of that name.
        std::vector<Json> out;
        for (const Analytics::Event& e : hub->recorded()) {
            if (e.name == QLatin1String(name))
                out.push_back(e.props);
        }
        return out;
    }

    FakeService fake;
    FakeClock clock;
    std::unique_ptr<Analytics> hub;
    std::shared_ptr<TranslateAttempt> attempt;
    std::shared_ptr<ViewingTracker> viewing;
};

using Script = std::function<void(Rig&)>;

constexpr auto waiting = WindowPhase::waiting;
constexpr auto ready = WindowPhase::ready;

// Waiting for captions after a first cue, with one pair spoilt by `spoil`:
// only the two good pairs count, and the spoilt one breaks the wait run.
Script spoiltPair(std::function<void(ViewingSample&)> spoil, std::int64_t gap = 1000) {
    // The captures are copies because the returned script runs later, from endReport(), when the
    // arguments of this call are gone.
    return [spoil, gap](Rig& r) {
        r.viewing->sample(Rig::at(0, waiting));
        // Drawing a cue before any time has passed ends the first wait at 0 ms, so the waiting
        // that follows is booked as waiting during play.
        r.draw(QStringLiteral("hello"), 0);
        r.after(1000, Rig::at(1, waiting));
        ViewingSample bad = Rig::at(2, waiting);
        spoil(bad);
        // A spoilt sample belongs to two pairs, the one it closes and the one it opens. With
        // samples at 0, 1, 2 (bad), 3 and 4 s, the pairs 0-1 and 3-4 remain, which gives 2000 ms.
        // A long `gap` spoils just the pair it lies in.
        r.after(gap, bad);
        r.after(1000, Rig::at(3, waiting));
        r.after(1000, Rig::at(4, waiting));
    };
}

}  // namespace

// This has to stand at global scope, although Script is declared in the anonymous namespace,
// because the macro specializes a Qt template.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(std::optional<ViewingSample>)

class TestViewingTracker : public QObject {
    Q_OBJECT
private slots:
    // Each script runs, then the tracker ends with "stop"; every expected
    // property of the end report matches, a null one is absent.
    void endReport_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Json>("expected");
        // Two separate waits of 1000 ms add up to a waitMs of 2000, but maxWaitMs stays at 1000
        // because the bad sample ends the run between them.
        const Json brokenRun{{"eligibleMs", 2000}, {"waitMs", 2000}, {"maxWaitMs", 1000}, {"firstWaitMs", 0},
                             {"playWaitPhase", "waiting"}, {"playedSeconds", 2}, {"cues", 1}};
        QTest::newRow("background") << spoiltPair([](ViewingSample& s) { s.foreground = false; }) << brokenRun;
        QTest::newRow("paused") << spoiltPair([](ViewingSample& s) { s.playing = false; }) << brokenRun;
        QTest::newRow("source only") << spoiltPair([](ViewingSample& s) { s.translationShown = false; }) << brokenRun;
        QTest::newRow("ended") << spoiltPair([](ViewingSample& s) { s.ended = true; }) << brokenRun;
        // 2001 ms is the first length over the limit. That pair is dropped, and the other three
        // give 3000 ms. The run restarts after the gap, so the longest one is the last two pairs,
        // 2000 ms.
        QTest::newRow("a gap over 2000 ms")
            << spoiltPair([](ViewingSample&) {}, 2001)
            << Json{{"eligibleMs", 3000}, {"waitMs", 3000}, {"maxWaitMs", 2000}, {"playedSeconds", 3}};
        // The control row: the same script with nothing spoilt counts all four pairs as a single
        // run of 4000 ms.
        QTest::newRow("an unbroken run")
            << spoiltPair([](ViewingSample&) {})
            << Json{{"eligibleMs", 4000}, {"waitMs", 4000}, {"maxWaitMs", 4000}, {"playedSeconds", 4}};

        // No cue is ever drawn, so the three pairs go to firstWaitMs and maxWaitMs stays 0. The
        // last sample has no phase at all, and the pair it closes still counts as waiting.
        QTest::newRow("first wait while extracting") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(0, WindowPhase::extracting));
            r.after(1000, Rig::at(1, WindowPhase::extracting));
            r.after(1000, Rig::at(2, WindowPhase::extracting));
            r.after(1000, Rig::at(3, std::nullopt));
        }) << Json{{"eligibleMs", 3000}, {"waitMs", 3000}, {"firstWaitMs", 3000}, {"firstWaitPhase", "extracting"},
                   {"maxWaitMs", 0}, {"seekWaitPhase", nullptr}, {"playWaitPhase", nullptr}, {"cues", 0},
                   {"caption", "waiting"}};
        // Two seconds are played and neither has cues at both of its ends, so captionSeconds is 0.
        // A window without speech is an answer in itself and adds no waiting.
        QTest::newRow("a covered window waits for nothing") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(0, ready, true));
            r.after(1000, Rig::at(1, WindowPhase::noSpeech));
            r.after(1000, Rig::at(2, ready, true));
        }) << Json{{"eligibleMs", 2000}, {"waitMs", 0}, {"firstWaitPhase", nullptr}, {"playedSeconds", 2},
                   {"captionSeconds", 0}};

        // The seek settles on its old place, lands, waits for captions in
        // the target's window and recovers with the cue drawn there.
        QTest::newRow("seek wait and recovery") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(10, ready, true));
            r.draw(QStringLiteral("before"), 10);
            // The arguments are the target's window, the target and the origin: 100 s lies in
            // window 3, and playback is at 10 s. Recovery is timed from this call, so the cue
            // drawn 500 + 500 + 1000 + 1000 ms later gives 3000.
            r.viewing->seekIssued(3, 100, 10);
            r.after(500, Rig::at(10, ready, true));
            // The first sample at the target ends the settling. The 1000 ms before it are not
            // eligible, which leaves 2000. The pair that closes on a ready sample is eligible but
            // not waiting, so seekWaitMs is 1000.
            r.after(500, Rig::at(100, waiting));
            r.after(1000, Rig::at(101, waiting));
            r.after(1000, Rig::at(102, ready, true));
            r.draw(QStringLiteral("after"), 102);
        }) << Json{{"seeks", 1}, {"seekRecovered", 1}, {"seekRecoveryMs", 3000}, {"eligibleMs", 2000},
                   {"waitMs", 1000}, {"seekWaitMs", 1000}, {"seekWaitPhase", "waiting"}, {"playWaitPhase", nullptr},
                   {"playedSeconds", 2}, {"cues", 2}};
        // Five seconds pass and one is expected to count, since the position never leaves the
        // origin while the seek settles. The cue at 11 s is in window 0 and not in the target's
        // window 3, so it does not recover the seek, and the wait is still booked to it.
        QTest::newRow("a seek that never lands settles for 3000 ms") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(10, ready, true));
            r.draw(QStringLiteral("before"), 10);
            r.viewing->seekIssued(3, 100, 10);
            for (int i = 0; i < 4; ++i)
                r.after(1000, Rig::at(10, waiting));
            r.after(1000, Rig::at(11, waiting));
            r.draw(QStringLiteral("elsewhere"), 11);
        }) << Json{{"eligibleMs", 1000}, {"seekWaitMs", 1000}, {"seekRecovered", 0}, {"seekRecoveryMs", 0}};
        // Target and origin are equal, so the position cannot show whether the seek has landed.
        // The expected 1000 eligible ms mean that no settling time is taken off here.
        QTest::newRow("a seek to its own origin") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(50, waiting));
            r.draw(QStringLiteral("before"), 50);
            r.viewing->seekIssued(1, 50, 50);
            r.after(1000, Rig::at(51, waiting));
            r.draw(QStringLiteral("after"), 51);
        }) << Json{{"eligibleMs", 1000}, {"seekWaitMs", 1000}, {"seekRecovered", 1}, {"seekRecoveryMs", 1000}};

        // The second from 29 to 30 crosses from window 0 into window 1. It is played but not
        // captioned, because cues are known at its start only. The next row makes the same
        // crossing with cues on both sides and gets one captioned second.
        QTest::newRow("ready window into one without cues") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(29, ready, true));
            r.after(1000, Rig::at(30, WindowPhase::lookup));
            r.after(1000, Rig::at(31, WindowPhase::lookup));
        }) << Json{{"playedSeconds", 1}, {"captionSeconds", 0}};
        QTest::newRow("ready window into a ready one") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(29, ready, true));
            r.after(1000, Rig::at(30, ready, true));
        }) << Json{{"playedSeconds", 1}, {"captionSeconds", 1}};
        // The position moves from 0 to 4 in two seconds of clock time. Counting the whole distance
        // would give 4 played seconds; the expected 2 shows that movement too large for the rate
        // is not taken as played, while both pairs stay eligible.
        QTest::newRow("a jump past the rate allowance") << Script([](Rig& r) {
            r.viewing->sample(Rig::at(0, ready, true));
            r.after(1000, Rig::at(1.6, ready, true));
            ViewingSample fast = Rig::at(4.0, ready, true);
            fast.rate = 2;
            r.after(1000, fast);
        }) << Json{{"eligibleMs", 2000}, {"playedSeconds", 2}};
        // Buffering counts as a stall only while the position stands still: the pair 5 to 5 gives
        // 1000 ms, and the pair 5 to 6 adds nothing. The playback state is still "buffering", as
        // it comes from the last sample's flag.
        QTest::newRow("buffering at one place") << Script([](Rig& r) {
            ViewingSample stuck = Rig::at(5, ready, true);
            stuck.buffering = true;
            r.viewing->sample(stuck);
            r.after(1000, stuck);
            stuck.position = 6;
            r.after(1000, stuck);
        }) << Json{{"stallMs", 1000}, {"playback", "buffering"}};

        // The repeated "a" counts once and "c" is drawn with the flag false, which leaves "a" and
        // "b". No sample is taken, so counting cues does not depend on samples.
        QTest::newRow("one cue drawn twice") << Script([](Rig& r) {
            r.draw(QStringLiteral("a"), 1);
            r.draw(QStringLiteral("a"), 1);
            r.draw(QStringLiteral("b"), 2);
            r.viewing->cueDrawn(Cue{3, 4, QStringLiteral("c"), std::nullopt}, false, 0, 3);
        }) << Json{{"cues", 2}};
    }

    void endReport() {
        QFETCH(Script, script);
        QFETCH(Json, expected);
        Rig r;
        script(r);
        // No last sample is passed, so the caption and playback states in the report come from the
        // script's own last sample.
        r.viewing->endWith(QStringLiteral("stop"), std::nullopt);
        const std::vector<Json> reports = r.reports();
        // This check has to come before back(), which is undefined on an empty vector; QCOMPARE
        // leaves the function when it fails.
        QCOMPARE(reports.size(), std::size_t(1));
        const Json& props = reports.back();
        QCOMPARE(QString::fromStdString(props["trigger"].get<std::string>()), QStringLiteral("end"));
        QCOMPARE(QString::fromStdString(props["endReason"].get<std::string>()), QStringLiteral("stop"));
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (it.value().is_null()) {
                QVERIFY2(!props.contains(it.key()), qPrintable(QString::fromStdString(it.key())));
                continue;
            }
            // Both sides are compared as text with the key in front, so a failure names the
            // property and shows both values. An absent key reads as null. The number form matters
            // too: 2.0 would not equal 2.
            QCOMPARE(QString::fromStdString(it.key() + "=" + props.value(it.key(), Json()).dump()),
                     QString::fromStdString(it.key() + "=" + it.value().dump()));
        }
    }

    // The order can be tested because ordered_json keeps insertion order. The timings are fed in
    // first so that the window, extract, upload and lookup fields have values. Nothing waited, so
    // the optional wait phase fields do not appear in the list.
    void reportFieldsInOrder() {
        Rig r;
        r.attempt->audioWindowTiming({{QStringLiteral("extract"), 400}}, 2048, 12.0);
        r.attempt->lookupTiming(80);
        // No sample is taken before the end, yet elapsedMs is expected to be 5000: it runs on the
        // clock from the start and not from the first sample.
        r.wait(5000);
        ViewingSample last = Rig::at(0, ready, true);
        last.showingCue = true;
        r.viewing->endWith(QStringLiteral("leave"), last);
        const Json props = r.reports().back();
        QStringList keys;
        for (auto it = props.begin(); it != props.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, QStringList({"source", "attempt", "trigger", "endReason", "elapsedMs", "eligibleMs", "waitMs",
                                    "stallMs", "maxWaitMs", "firstWaitMs", "seekWaitMs", "playedSeconds",
                                    "captionSeconds", "seeks", "seekRecovered", "seekRecoveryMs", "cues", "caption",
                                    "playback", "windows", "prefetchLeadSec", "extractMsP50", "extractMsMax",
                                    "uploadKiBP50", "uploadKiBMax", "lookups", "lookupMsP50", "lookupMsMax"}));
        QCOMPARE(QString::fromStdString(props["attempt"].get<std::string>()), r.attempt->attempt());
        QCOMPARE(props["elapsedMs"].get<std::int64_t>(), 5000);
        QCOMPARE(QString::fromStdString(props["caption"].get<std::string>()), QStringLiteral("showing"));
        QCOMPARE(QString::fromStdString(props["playback"].get<std::string>()), QStringLiteral("playing"));
    }

    void captionAndPlayback_data() {
        QTest::addColumn<std::optional<ViewingSample>>("last");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("playback");
        // Starts from a playing sample at 1 s and lets `change` alter it. The rows combine flags
        // on purpose, to fix which one wins when several are set.
        const auto with = [](std::optional<WindowPhase> phase, bool cues, auto change) {
            ViewingSample s = Rig::at(1, phase, cues);
            change(s);
            return std::optional<ViewingSample>(s);
        };
        const auto same = [](ViewingSample&) {};
        QTest::newRow("no sample") << std::optional<ViewingSample>() << "waiting" << "paused";
        // The source mode wins over a showing cue, and having ended wins over playing, which is
        // still true in this sample.
        QTest::newRow("source mode, ended") << with(ready, true, [](ViewingSample& s) {
            s.translationShown = false;
            s.showingCue = s.ended = true;
        }) << "source_mode" << "ended";
        QTest::newRow("showing, paused") << with(waiting, false, [](ViewingSample& s) {
            s.showingCue = true;
            s.playing = false;
        }) << "showing" << "paused";
        // The window is ready and has cues, but none is showing, so this is a gap between cues.
        // Without cues the same phase reads as "waiting", as the next row shows.
        QTest::newRow("gap, buffering") << with(ready, true, [](ViewingSample& s) { s.buffering = true; })
                                        << "gap" << "buffering";
        QTest::newRow("ready without cues") << with(ready, false, same) << "waiting" << "playing";
        QTest::newRow("no speech") << with(WindowPhase::noSpeech, false, same) << "no_speech" << "playing";
        QTest::newRow("failed") << with(WindowPhase::failed, false, same) << "failed" << "playing";
        QTest::newRow("gap window") << with(WindowPhase::gap, false, same) << "failed" << "playing";
        QTest::newRow("no window") << with(std::nullopt, false, same) << "waiting" << "playing";
    }

    void captionAndPlayback() {
        QFETCH(std::optional<ViewingSample>, last);
        QFETCH(QString, caption);
        QFETCH(QString, playback);
        QCOMPARE(ViewingTracker::captionState(last), caption);
        QCOMPARE(ViewingTracker::playbackState(last), playback);
    }

    void aLaterPhaseWinsOnlyWithMore() {
        using Bucket = ViewingTracker::Bucket;
        // The entries keep their order, and on a tie at 900 the earlier phase stays. One
        // millisecond more is enough for the later one to win. An empty bucket has no phase, so
        // the result is empty and not a default name.
        QCOMPARE(ViewingTracker::largestPhase(Bucket{{"extracting", 900}, {"waiting", 900}}),
                 std::optional<QString>("extracting"));
        QCOMPARE(ViewingTracker::largestPhase(Bucket{{"extracting", 900}, {"waiting", 901}}),
                 std::optional<QString>("waiting"));
        QCOMPARE(ViewingTracker::largestPhase(Bucket{}), std::optional<QString>());
    }

    // 60 s of counted playing sends the first periodic report; the next
    // check comes ten minutes later.
    void periodicReports() {
        // The position wraps at the 600-s length of the video, while the clock keeps running. The
        // first report is due at 60 s and the second at 60 + 600 = 660 s, where 660 % 600 puts the
        // position at 60 again.
        Rig r;
        r.viewing->sample(Rig::at(0, ready, true));
        const auto periodic = [&] {
            int n = 0;
            for (const Json& props : r.reports())
                n += props["trigger"] == "periodic";
            return n;
        };
        for (int s = 1; s <= 59; ++s)
            r.after(1000, Rig::at(s % 600, ready, true));
        QCOMPARE(periodic(), 0);
        r.after(1000, Rig::at(60, ready, true));
        QCOMPARE(periodic(), 1);
        QCOMPARE(r.reports().back()["playedSeconds"].get<int>(), 60);
        // Stops at 659 s, one step short of the second report, so both edges of the ten-minute
        // interval are tested.
        for (int s = 61; s < 660; ++s)
            r.after(1000, Rig::at(s % 600, ready, true));
        QCOMPARE(periodic(), 1);
        r.after(1000, Rig::at(60, ready, true));
        QCOMPARE(periodic(), 2);
    }

    void hubListsOneTrackerPerAttempt() {
        Rig r;
        const std::shared_ptr<ViewingTracker> again = r.hub->viewingOf(r.attempt);
        QCOMPARE(again.get(), r.viewing.get());
        QCOMPARE(r.hub->listed(TelemetryRegistry::Viewing).size(), std::size_t(1));
        QCOMPARE(r.hub->_liveViewingOf(r.attempt.get()), static_cast<LiveViewing*>(r.viewing.get()));

        // A background report takes a last sample and leaves it listed.
        int asked = 0;
        // The sampler stands in for the player: it supplies the sample at 1 s that closes the pair
        // opened at 0 s. That pair is where the 1000 eligible ms in the background report come
        // from.
        r.viewing->setSampler([&]() -> std::optional<ViewingSample> {
            asked += 1;
            return Rig::at(1, waiting);
        });
        r.viewing->sample(Rig::at(0, waiting));
        r.wait(1000);
        QCoro::waitFor(r.hub->backgrounded());
        r.hub->foregrounded();
        // Checked after foregrounded() as well, so coming back must not ask for another sample.
        QCOMPARE(asked, 1);
        QCOMPARE(QString::fromStdString(r.reports().back()["trigger"].get<std::string>()), QStringLiteral("background"));
        QCOMPARE(r.reports().back()["eligibleMs"].get<int>(), 1000);
        QVERIFY(r.hub->isListed(TelemetryRegistry::Viewing, r.viewing.get()));

        // After the end every call is ignored and the hub no longer lists it.
        r.viewing->end(QStringLiteral("completed"));
        r.viewing->end(QStringLiteral("stop"));
        r.viewing->endWith(QStringLiteral("stop"), Rig::at(2, waiting));
        r.viewing->background();
        r.viewing->seekIssued(0, 5, 1);
        r.draw(QStringLiteral("late"), 2);
        r.after(1000, Rig::at(2, waiting));
        // The two reports are the background one and the "completed" end. The first reason given
        // is kept, and the later calls change neither the reports nor the counters checked below.
        QCOMPARE(r.reports().size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(r.reports().back()["endReason"].get<std::string>()), QStringLiteral("completed"));
        QCOMPARE(r.viewing->seeks(), 0);
        QCOMPARE(r.viewing->cues(), 0);
        QVERIFY(r.hub->listed(TelemetryRegistry::Viewing).empty());
        QVERIFY(r.hub->_liveViewingOf(r.attempt.get()) == nullptr);
        // The attempt's next tracker is a new one.
        const std::shared_ptr<ViewingTracker> next = r.hub->viewingOf(r.attempt);
        // r.viewing still owns the ended tracker, so its address cannot have been reused and
        // comparing the pointers is meaningful.
        QVERIFY(next != r.viewing);
        QVERIFY(r.hub->isListed(TelemetryRegistry::Viewing, next.get()));
    }

    void aDroppedTrackerLeavesTheList() {
        Rig r;
        // The rig's pointer has to be the last owner. If the hub or the attempt also held the
        // tracker strongly, it would live on and the list would not be empty.
        r.viewing.reset();
        QVERIFY(r.hub->listed(TelemetryRegistry::Viewing).empty());
    }

    // The attempt's first cue carries the first wait, at most its own age.
    void firstCueCarriesTheFirstWait() {
        Rig r;
        r.viewing->sample(Rig::at(0, WindowPhase::extracting));
        r.after(1500, Rig::at(1.5, WindowPhase::extracting));
        const Cue cue{1, 2, QStringLiteral("hello"), std::nullopt};
        // The attempt is told of the cue before the tracker is, so the tracker's first wait is
        // still running at that moment. The whole 1500 ms since the start were waited, which makes
        // waitMs and ms equal here.
        r.attempt->cueDrawn(cue, true, 0, {cue});
        r.viewing->cueDrawn(cue, true, 0, 1.5);
        const std::vector<Json> first = r.reports("app_first_cue");
        QCOMPARE(first.size(), std::size_t(1));
        QCOMPARE(first.front()["waitMs"].get<int>(), 1500);
        QCOMPARE(first.front()["ms"].get<int>(), 1500);
    }
};

OV_TEST_MAIN(TestViewingTracker)
#include "test_viewing_tracker.moc"
