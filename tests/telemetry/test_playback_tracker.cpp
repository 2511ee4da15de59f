// The playback report on the fake clock: one table of short scripts of
// samples and seeks with the seconds they count, then the periodic reports,
// the mid-playback stall record, the early-end test, and the reports the hub
// sends for a background and an end.

#include "app/telemetry/analytics.h"
#include "app/telemetry/playback_telemetry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <cmath>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// "p12.5" is a sample at 12.5 s in front, playing, at rate 1; flags after
// "/": b in the background, x paused, e ended, t translating, B buffering,
// rN at rate N.
PlaybackSample sampleOf(const QString& word) {
    PlaybackSample s;
    s.foreground = true;
    s.playing = true;
    const QString flags = word.section(QLatin1Char('/'), 1);
    // For "p12.5/bx" the part before the slash is "p12.5"; dropping its first letter leaves 12.5
    // as the position.
    s.position = word.section(QLatin1Char('/'), 0, 0).mid(1).toDouble();
    // Case matters here: b takes the sample out of the front, B marks it as buffering. A letter
    // outside the list is passed over without an error.
    for (int i = 0; i < flags.size(); ++i) {
        const QChar f = flags.at(i);
        if (f == QLatin1Char('b'))
            s.foreground = false;
        else if (f == QLatin1Char('x'))
            s.playing = false;
        else if (f == QLatin1Char('e'))
            s.ended = true;
        else if (f == QLatin1Char('t'))
            s.translating = true;
        else if (f == QLatin1Char('B'))
            s.buffering = true;
        else if (f == QLatin1Char('r')) {
            // The rate takes all that is left of the flags, so r has to come last: "Br4" is
            // buffering at rate 4, while "r4B" would not parse and would give rate 0. "rnan"
            // parses to a real NaN, which a row of the counting table needs.
            s.rate = flags.mid(i + 1).toDouble();
            break;
        }
    }
    return s;
}

// Words: "+N" moves the clock N ms on; "pX[/flags]" a sample; "seek:T:F" a
// user seek to T from F; "mark:X" anchors the position.
void run(PlaybackTracker& t, test::FakeClock& clock, const QString& script) {
    // Words act from left to right and the clock stands still between them unless a +N moves it,
    // so "p0 p0.1" gives two samples at one instant. An unknown word ends the program, so a
    // mistyped script cannot pass as one that does nothing.
    for (const QString& word : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.startsWith(QLatin1Char('+')))
            clock.advance(std::chrono::milliseconds(word.mid(1).toLongLong()));
        else if (word.startsWith(QLatin1Char('p')))
            t.sample(sampleOf(word));
        else if (word.startsWith(QLatin1String("seek:")))
            t.seekIssued(word.section(QLatin1Char(':'), 1, 1).toDouble(), word.section(QLatin1Char(':'), 2).toDouble());
        else if (word.startsWith(QLatin1String("mark:")))
            t.markPosition(word.mid(5).toDouble());
        else
            qFatal("unknown word %s", qPrintable(word));
    }
}

// Plays `seconds` at rate 1 in 250-ms steps from `from`; answers the end.
double play(PlaybackTracker& t, test::FakeClock& clock, double from, double seconds) {
    // The start position itself is not sampled, so the caller must have sampled it already or the
    // first step has nothing to be measured from. Steps of 0.25 are exact in binary and do not
    // drift; 59.75 s makes 239 steps, and a remainder below a quarter second is cut off.
    double at = from;
    for (int i = 0; i < int(seconds * 4); ++i) {
        clock.advance(250ms);
        at += 0.25;
        t.sample(sampleOf(QStringLiteral("p%1").arg(at)));
    }
    return at;
}

// Rounding to whole milliseconds lets the tables compare sums of doubles exactly.
qint64 ms(double seconds) { return qRound64(seconds * 1000); }

// The clock stands before the hub because the hub's configuration points to it: members are
// destroyed in reverse order, so the clock outlives the hub.
struct Rig {
    test::FakeClock clock;
    std::unique_ptr<Analytics> hub;
    std::vector<Json> reports;

    Rig() {
        AnalyticsConfig c;
        c.origin = QStringLiteral("http://127.0.0.1:9");
        c.clock = &clock;
        hub = std::make_unique<Analytics>(std::move(c));
        // Reports are picked up here as the hub passes them on, so no test in this file needs an
        // answer from the origin set above. The lambda holds this, so a Rig must stay where it was
        // built.
        hub->setMessageObserver([this](const QString& name, const Json& p) {
            if (name == QLatin1String("app_playback"))
                reports.push_back(p);
        });
    }
};

}  // namespace

class TestPlaybackTracker : public QObject {
    Q_OBJECT

private slots:
    // A step between two samples counts by how far the position moved, not by the clock. The clock
    // sets the limit: the move may be at most dt times the rate, with the rate held between 1 and
    // 4, plus 0.5 s.
    void counting_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<qint64>("playedMs");
        QTest::addColumn<qint64>("translatedMs");
        QTest::addColumn<bool>("pending");
        QTest::newRow("plain playing") << "p0 +250 p0.25 +250 p0.5" << 500LL << 0LL << false;
        QTest::newRow("seek to the current position never pends")
            << "p0 +250 p0.25 seek:0.25:0.25 +250 p0.5" << 500LL << 0LL << false;
        // The position is at the target after 250 ms, but the last sample comes 500 ms after the
        // seek. The seek still pends, and just the 250 ms from before it are counted.
        QTest::newRow("20-s seek: landed but not 750 ms yet")
            << "p0 +250 p0.25 seek:20.25:0.25 +250 p20.3 +250 p20.55" << 250LL << 0LL << true;
        // Two more samples than in the row above. Of the four steps after the seek one is counted,
        // so 250 ms before it and 250 ms after it make 500.
        QTest::newRow("20-s seek: landed and 750 ms, then counts")
            << "p0 +250 p0.25 seek:20.25:0.25 +250 p20.3 +250 p20.55 +250 p20.8 +250 p21.05" << 500LL << 0LL
            << false;
        // 750 ms have passed, but 2.2 lies 1.05 s from the target 3.25 and 0.95 s from the origin
        // 1.25. Being close to the target is not enough while the origin is closer.
        QTest::newRow("20-s seek: near but nearer the origin does not land")
            << "p1 +250 p1.25 seek:3.25:1.25 +750 p2.2" << 250LL << 0LL << true;
        // The position creeps on from the origin as if the seek had not happened. At exactly 3000
        // ms the wait is not over yet, so these steps add nothing.
        QTest::newRow("20-s seek never lands: 3000 ms still pend")
            << "p0 +250 p0.25 seek:20.25:0.25 +1000 p0.5 +1000 p0.75 +1000 p1" << 250LL << 0LL << true;
        // The sample at 3001 ms gives up the wait. The 1-ms step into it is not counted, otherwise
        // the sum would be 501; the next 250 ms are.
        QTest::newRow("20-s seek never lands: past 3000 ms counting resumes")
            << "p0 +250 p0.25 seek:20.25:0.25 +1000 p0.5 +1000 p0.75 +1000 p1 +1 p1.001 +250 p1.251" << 500LL
            << 0LL << false;
        // 10 s is far above the 0.25 + 0.5 s allowed for this step. The whole step is dropped, not
        // cut down to the limit, and no seek is assumed.
        QTest::newRow("10-s jump 250 ms apart") << "p0 +250 p10" << 0LL << 0LL << false;
        // The limit is 4 x 1 + 0.5 = 4.5 s and is itself allowed. At the full rate of 8 it would
        // be 8.5 s, and the next row would count as well.
        QTest::newRow("rate 8 is allowed as 4") << "p0/r8 +1000 p4.5/r8" << 4500LL << 0LL << false;
        QTest::newRow("rate 8 beyond 4 x dt + 0.5") << "p0/r8 +1000 p4.6/r8" << 0LL << 0LL << false;
        // With the rate raised to 1 the limit is 1.5 s, which this step just meets. At 0.25 it
        // would be 0.75 s and the step would be lost.
        QTest::newRow("slow rate is allowed as 1") << "p0/r0.25 +1000 p1.5/r0.25" << 1500LL << 0LL << false;
        QTest::newRow("rate not a number") << "p0/rnan +250 p0.25/rnan" << 0LL << 0LL << false;
        QTest::newRow("in the background") << "p0/b +250 p0.25/b" << 0LL << 0LL << false;
        // Both ends of a step must qualify. Here the second sample is behind, in the row below the
        // first one is paused, and either is enough to drop the step.
        QTest::newRow("into the background") << "p0 +250 p0.25/b" << 0LL << 0LL << false;
        QTest::newRow("paused before") << "p0/x +250 p0.25" << 0LL << 0LL << false;
        QTest::newRow("ended") << "p0 +250 p0.25/e" << 0LL << 0LL << false;
        QTest::newRow("gap above 2000 ms") << "p0 +2001 p2" << 0LL << 0LL << false;
        // The longest gap that still counts; one millisecond more, as in the row above, drops the
        // step whole.
        QTest::newRow("gap of 2000 ms") << "p0 +2000 p2" << 2000LL << 0LL << false;
        // The move of 0.1 s would fit the 0.5 s of slack, but a step without time between its
        // samples counts nothing.
        QTest::newRow("same instant") << "p0 p0.1" << 0LL << 0LL << false;
        QTest::newRow("backwards") << "p5 +250 p4" << 0LL << 0LL << false;
        // The first step has t at both ends and gives 250 ms translated. The other two have it at
        // one end each, so they add to the played time alone.
        QTest::newRow("translated only between two translating samples")
            << "p0/t +250 p0.25/t +250 p0.5 +250 p0.75/t" << 750LL << 250LL << false;
    }
    void counting() {
        QFETCH(QString, script);
        QFETCH(qint64, playedMs);
        QFETCH(qint64, translatedMs);
        QFETCH(bool, pending);
        // Each row gets its own hub and clock, and the Rig is declared before the tracker so that
        // it is destroyed after it.
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("local"), std::nullopt);
        run(*t, r.clock, script);
        QCOMPARE(ms(t->playedSeconds()), playedMs);
        QCOMPARE(ms(t->translatedSeconds()), translatedMs);
        QCOMPARE(t->seekPending(), pending);
        // Translated time is a part of played time, so this has to hold for every row whatever its
        // figures are.
        QVERIFY(t->translatedSeconds() <= t->playedSeconds());
        // The scripts stay well below the 60 s of playing that bring the first periodic report.
        QVERIFY(r.reports.empty());
    }

    void seekMovesTheAnchor() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("local"), std::nullopt);
        // The anchor goes to the target as soon as the seek is issued: no sample follows, and the
        // seek is still pending when it is read.
        run(*t, r.clock, "p0 +250 p0.25 seek:100:0.25");
        QCOMPARE(t->seeks(), 1);
        QCOMPARE(t->anchorPosition(), 100.0);
        // Negative and non-finite anchors are ignored.
        t->markPosition(-1);
        t->markPosition(std::nan(""));
        QCOMPARE(t->anchorPosition(), 100.0);
    }

    void periodicReports() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("local"), QStringLiteral("library"));
        // The base for the first step. Without it 0.25 s would be lost and the report would come
        // one step later than expected below.
        t->sample(sampleOf(QStringLiteral("p0")));
        // 239 steps make 59.75 s, the last value without a report; the next quarter second reaches
        // 60.
        double at = play(*t, r.clock, 0, 59.75);
        QCOMPARE(r.reports.size(), size_t(0));
        at = play(*t, r.clock, at, 0.25);
        QCOMPARE(r.reports.size(), size_t(1));
        const Json& first = r.reports[0];
        QCOMPARE(first.value("trigger", ""), "periodic");
        QCOMPARE(first.value("playedSeconds", -1), 60);
        QCOMPARE(first.value("via", ""), "library");
        QCOMPARE(QString::fromStdString(first.value("open", "")).size(), 16);

        // Ten minutes stalled "playing" at one position: the figures did not
        // change, so nothing is sent.
        const QString still = QStringLiteral("p%1").arg(at);
        // The samples say playing, but the position stands still and adds no played time. The
        // interval runs out on the last of them, 600 s after the first report.
        for (int i = 0; i < 600; ++i) {
            r.clock.advance(1000ms);
            t->sample(sampleOf(still));
        }
        QCOMPARE(r.reports.size(), size_t(1));
        // One more second played: changed, but the ten minutes start again.
        at = play(*t, r.clock, at, 1);
        // The check that found nothing new has restarted the interval. It ran out at 660 s on the
        // clock, so the next one is due at 1260 s and not now at 661 s.
        QCOMPARE(r.reports.size(), size_t(1));
        const QString later = QStringLiteral("p%1").arg(at);
        // 661 + 598 = 1259 s, one second before the interval ends; the sample after this loop
        // meets it exactly.
        for (int i = 0; i < 598; ++i) {
            r.clock.advance(1000ms);
            t->sample(sampleOf(later));
        }
        QCOMPARE(r.reports.size(), size_t(1));
        r.clock.advance(1000ms);
        t->sample(sampleOf(later));
        QCOMPARE(r.reports.size(), size_t(2));
        // Of the last ten minutes only the one second that moved the position is in the figure.
        QCOMPARE(r.reports[1].value("playedSeconds", -1), 61);
    }

    // serials counts the runs that were begun, runs those that lasted 10 s, and reportedMs is the
    // longest of the latter, or 0 without one.
    void stallRuns_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("serials");
        QTest::addColumn<int>("runs");
        QTest::addColumn<qint64>("reportedMs");
        QTest::newRow("9999 ms is no stall") << "p5/B +9999 p5/B" << 1 << 0 << 0LL;
        QTest::newRow("10000 ms is a stall") << "p5/B +10000 p5/B" << 1 << 1 << 10000LL;
        // 12 s of buffering in all, but the move to 5.1 splits it into two runs of at most 6 s,
        // and neither is long enough.
        QTest::newRow("a run that moves starts again") << "p5/B +6000 p5.1/B +6000 p5.1/B" << 2 << 0 << 0LL;
        // The position stays at 5, yet the sample from the background closes the first run and the
        // next one in front opens a second.
        QTest::newRow("background ends the run") << "p5/B +6000 p5/Bb +6000 p5/B" << 2 << 0 << 0LL;
        // The sample at 5.25 has moved and does not buffer, so it closes the run without opening
        // another. The 250 ms up to it are not part of the stall.
        QTest::newRow("a closed 12-s stall") << "p5/B +12000 p5/B +250 p5.25" << 1 << 1 << 12000LL;
        QTest::newRow("an open 30-s stall outweighs a closed 12-s one")
            << "p5/B +12000 p5/B +250 p5.25 +250 p50/B +30000 p50/B" << 2 << 2 << 30000LL;
        // The length decides, not which stall is the latest or still open. Both are counted in
        // runs.
        QTest::newRow("a closed 12-s stall outweighs an open 11-s one")
            << "p5/B +12000 p5/B +250 p5.25 +250 p50/B +11000 p50/B" << 2 << 2 << 12000LL;
    }
    void stallRuns() {
        QFETCH(QString, script);
        QFETCH(int, serials);
        QFETCH(int, runs);
        QFETCH(qint64, reportedMs);
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("app_player"), std::nullopt);
        int noted = 0;
        std::vector<int> probed;
        // The callbacks have to be in place before the script runs. This one fires when a run
        // begins, the probe below when a run reaches 10 s, which is why the counts are held
        // against different columns.
        t->midStalls.onStall = [&noted] { ++noted; };
        t->midStalls.onProbe = [&probed](int serial) { probed.push_back(serial); };
        run(*t, r.clock, script);
        QCOMPARE(t->midStalls.runSerial(), serials);
        QCOMPARE(noted, serials);
        QCOMPARE(t->midStalls.runs(), runs);
        QCOMPARE(int(probed.size()), runs);
        // An open run has no end yet, so its length is measured up to the time passed in here.
        const Json props = t->midStalls.props(r.clock.monotonicMs());
        QCOMPARE(props.value("midStallMs", qint64(0)), reportedMs);
        if (runs)
            QCOMPARE(props.value("midStallRuns", 0), runs);
        else
            QVERIFY(props.empty());
    }

    // A stall's facts fall into two groups: those fixed when the run begins, and those a probe
    // adds later under the run's serial.
    void stallFactsAndLateProbes() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("app_player"), std::nullopt);
        std::vector<int> probed;
        t->midStalls.onProbe = [&probed](int serial) { probed.push_back(serial); };
        r.clock.advance(1000ms);
        // A seek of +20 s, then 3 s later a paused run at the target.
        t->seekIssued(40, 20);
        r.clock.advance(3000ms);
        run(*t, r.clock, "p40/Bx +10000 p40/Bx");
        QCOMPARE(probed, std::vector<int>{1});
        // The 3 s before the run and the 10 s of the run. The report further down carries 3, the
        // value from the start of the run.
        QCOMPARE(t->midStalls.sinceSeek(), std::optional<qint64>(13000));
        // The probe answers while the stall is open: it lands on the run.
        t->midStalls.attach(1, Json{{"midStallGateway", "upstream"}});
        // The first sample stretches the stall to 12 s, the second closes it, and the third opens
        // run 2. The late answer therefore has to find run 1 by its serial and not take the newest
        // run.
        run(*t, r.clock, "+2000 p40/B +250 p40.25 +250 p41/B");
        // A late answer for the closed stall still lands on it; an unknown
        // serial lands nowhere.
        t->midStalls.attach(1, Json{{"midStallCacheSec", 0}});
        t->midStalls.attach(7, Json{{"midStallBufferPct", 5}});
        // The whole text is compared, so the order of keys counts and nothing from serial 7 may
        // appear. The seek of 20 s is 40 - 20, and paused stays true although the run's later
        // sample was playing.
        QCOMPARE(QString::fromStdString(t->midStalls.props(r.clock.monotonicMs()).dump()),
                 QStringLiteral(R"({"midStallMs":12000,"midStallRuns":1,"midStallSinceSeekSec":3,)"
                                R"("midStallSeekSec":20,"midStallPaused":true,"midStallGateway":"upstream",)"
                                R"("midStallCacheSec":0})"));
    }

    void sinceResume() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("app_player"), std::nullopt);
        // The return to the front is at 1000 ms and the run begins at 5000 ms, which gives 4 s.
        // The ten seconds of the stall itself are not added.
        run(*t, r.clock, "p5/b +1000 p5 +4000 p5/B +10000 p5/B");
        const Json props = t->midStalls.props(r.clock.monotonicMs());
        QCOMPARE(props.value("midStallSinceResumeSec", -1), 4);
        // Without a seek the keys are left out, so a reader can tell this from a seek 0 s ago.
        QVERIFY(!props.contains("midStallSinceSeekSec"));
        QVERIFY(!props.contains("midStallSeekSec"));
    }

    // The furthest point playing can have reached is the anchor plus the time since then at the
    // anchor's rate. The end is early when the duration lies clearly beyond that point.
    void endedEarly_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("early");
        QTest::newRow("anchor 100 s taken 20 s ago") << "mark:100 +20000" << 600.0 << true;
        QTest::newRow("anchor 595 s") << "mark:595 +20000" << 600.0 << false;
        // 100 + 497 = 597 s, 3 s short of the duration, and that still passes as the end.
        QTest::newRow("just played up to the end") << "mark:100 +497000" << 600.0 << false;
        // 104 + 20 x 4 = 184 s, close enough to 186. The next row has the same anchor at rate 1
        // and gets to 124 s, so its end is early.
        QTest::newRow("anchored by playing at rate 4")
            << "p100/r4 +1000 p104/r4 +20000" << 186.0 << false;
        QTest::newRow("the same at rate 1") << "p100 +1000 p101 mark:104 +20000" << 186.0 << true;
        // Without a usable duration there is nothing to compare with, and the answer is no.
        QTest::newRow("no duration") << "mark:100" << 0.0 << false;
        QTest::newRow("duration not a number") << "mark:100" << std::nan("") << false;
    }
    void endedEarly() {
        QFETCH(QString, script);
        QFETCH(double, duration);
        QFETCH(bool, early);
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("app_player"), std::nullopt);
        run(*t, r.clock, script);
        QCOMPARE(t->endedEarly(duration), early);
    }

    void reports() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("local"), QStringLiteral("library"));
        QVERIFY(r.hub->isListed(TelemetryRegistry::Playback, t.get()));
        int sampled = 0;
        // The hub asks for this sample when it goes to the background; the counter shows that it
        // does so once.
        t->sampler = [&sampled]() -> std::optional<PlaybackSample> {
            ++sampled;
            return sampleOf(QStringLiteral("p0/x"));
        };
        // The tracker hands over the seconds played, so one function covers both reports: 0 gives
        // never_played, 1.5 gives user.
        t->pauseFacts = [](double played) { return played < 1 ? QStringLiteral("never_played") : QStringLiteral("user"); };
        t->idleFacts = [] { return QStringLiteral("need_login"); };
        t->localStall = [] { return std::optional<Json>(Json{{"stallState", "closed"}, {"stallVideo", false}}); };
        // Set to show that a local source leaves it out: the exact text compared below has no
        // openStage.
        t->openFacts = [] { return std::optional<Json>(Json{{"openStage", "connect"}}); };
        r.clock.advance(1500ms);

        // The hub's background step: a last sample, then the report.
        for (BackgroundReport* report : r.hub->listed(TelemetryRegistry::Playback))
            report->backgrounded();
        QCOMPARE(sampled, 1);
        QCOMPARE(r.reports.size(), size_t(1));
        QCOMPARE(QString::fromStdString(r.reports[0].dump()),
                 QStringLiteral(R"({"source":"local","open":"%1","via":"library","trigger":"background",)"
                                R"("elapsedMs":1500,"playedSeconds":0,"translatedSeconds":0,"seeks":0,)"
                                R"("translated":false,"pauseBy":"never_played","idleBy":"need_login",)"
                                R"("stallState":"closed","stallVideo":false})")
                     .arg(t->open()));
        // A background is not an end: the tracker stays listed and can report again.
        QVERIFY(r.hub->isListed(TelemetryRegistry::Playback, t.get()));

        // Translated and played: no idle reason, no stall facts.
        t->translationStarted();
        // Played are 0.25 + 1 + 0.25 = 1.5 s. The last step ends without t, so 1.25 s are
        // translated. The report gives whole seconds, cut down, so both read 1.
        run(*t, r.clock, "p0/t +250 p0.25/t +1000 p1.25/t +250 p1.5");
        // A seek to the current position does not pend, but it is counted as a seek.
        t->seekIssued(1.5, 1.5);
        t->end(QStringLiteral("leave"), sampleOf(QStringLiteral("p1.5/x")));
        QCOMPARE(r.reports.size(), size_t(2));
        const Json& end = r.reports[1];
        QCOMPARE(end.value("trigger", ""), "end");
        QCOMPARE(end.value("endReason", ""), "leave");
        QCOMPARE(end.value("playedSeconds", -1), 1);
        QCOMPARE(end.value("translatedSeconds", -1), 1);
        QCOMPARE(end.value("seeks", -1), 1);
        QCOMPARE(end.value("translated", false), true);
        QCOMPARE(end.value("pauseBy", ""), "user");
        QVERIFY(!end.contains("idleBy"));
        QVERIFY(!end.contains("stallState"));
        // The end takes the tracker off the hub's list, so a later background does not reach it.
        QVERIFY(!r.hub->isListed(TelemetryRegistry::Playback, t.get()));
        QVERIFY(t->ended());

        // After the end everything is ignored.
        t->background();
        t->end(QStringLiteral("completed"), sampleOf(QStringLiteral("p2")));
        // Neither the sample nor the seek has an effect, and the seek counter stays where the end
        // left it.
        run(*t, r.clock, "+250 p2 seek:9:2");
        QCOMPARE(r.reports.size(), size_t(2));
        QCOMPARE(t->seeks(), 1);
    }

    // For this source the choice is the other way round from a local one: the open facts are
    // reported until something has played, and localStall is not used.
    void remoteReports() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("app_player"), std::nullopt);
        t->openFacts = [] { return std::optional<Json>(Json{{"openStage", "connect"}}); };
        t->localStall = [] { return std::optional<Json>(Json{{"stallState", "closed"}}); };
        t->background();
        QCOMPARE(r.reports.back().value("openStage", ""), "connect");
        QVERIFY(!r.reports.back().contains("stallState"));
        QVERIFY(!r.reports.back().contains("via"));
        // Played: the mid-playback stall instead of the open facts.
        run(*t, r.clock, "p0 +1000 p1 +250 p1.25/B +10000 p1.25/B");
        t->background();
        QVERIFY(!r.reports.back().contains("openStage"));
        QCOMPARE(r.reports.back().value("midStallMs", 0), 10000);
        QCOMPARE(r.reports.back().value("midStallRuns", 0), 1);
    }

    void droppedTrackerLeavesTheList() {
        Rig r;
        auto t = r.hub->startPlayback(QStringLiteral("local"), std::nullopt);
        // The address is kept just to look it up after the reset and is not dereferenced here.
        PlaybackTracker* raw = t.get();
        t.reset();
        QVERIFY(!r.hub->isListed(TelemetryRegistry::Playback, raw));
    }
};

// Q_OBJECT stands in a .cpp file, so the moc output has to be included in this same file, below
// the class.
OV_TEST_MAIN(TestPlaybackTracker)
#include "test_playback_tracker.moc"
