// The translation attempt report on a fake clock with a real hub that sends to
// the fake service: the start, the first and the contentful cue, window and
// client failures, held failures, the abandon, tab and background time, and
// the timing properties of the viewing report.

#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/viewing_telemetry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>

#include <limits>
#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The name of this type is what the reports show as errorName, without its namespace. The message
// text is in none of the expected properties.
struct CaptureFailed : std::runtime_error {
    CaptureFailed() : std::runtime_error("secret /home/user/movie.mkv") {}
};

// The order of the members matters: they are destroyed from the last to the first, so the attempt
// goes before the hub, and the hub before the clock and the service it was set up with.
struct Rig {
    Rig() {
        // The route has to exist before the hub is built and sends its first batch.
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        AnalyticsConfig c;
        fillTelemetryConfig(c, fake.baseUrl(), clock, [] { return std::optional<QString>(QStringLiteral("tok")); },
                            {});
        hub = std::make_unique<Analytics>(std::move(c));
    }
    // A second call replaces the attempt. The new one is created before the old one is released,
    // so both exist for a moment.
    void start(bool automatic = false, std::optional<QString> mediaId = QStringLiteral("m1")) {
        attempt = hub->startAttempt(QStringLiteral("local"), automatic, std::nullopt, AttemptStart{mediaId, std::nullopt, std::nullopt});
    }
    void wait(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
    // Each cue lasts one second, so the cues of a window, which start two seconds apart, do not
    // overlap.
    static Cue cue(double at, const QString& text) { return Cue{at, at + 1, text, std::nullopt}; }
    // Draws into window 0. Rows that need another window call cueDrawn themselves.
    void draw(const Cue& shown, const std::vector<Cue>& window, bool translation = true) {
        attempt->cueDrawn(shown, translation, 0, window);
    }
    // The diagnostic lives on this stack frame, yet a held failure is reported long after the call
    // with its stage and times. The attempt therefore has to take what it needs before this
    // returns.
    void clientFailed(std::int64_t window, std::optional<QString> code = std::nullopt) {
        ExtractDiagnostic diagnostic;
        diagnostic.stage = ExtractStage::Drain;
        diagnostic.reason = ExtractReason::Timeout;
        diagnostic.extractMs = 700;
        attempt->clientFailed(window, code, &diagnostic, std::make_exception_ptr(CaptureFailed()));
    }
    // The attempt's events as recorded, "app_translate_start" left out.
    Json events() const {
        // Each entry is a pair of name and properties. The start is left out because every script
        // has one, and the hub's record of its own sending because it says nothing about the
        // attempt.
        Json out = Json::array();
        for (const Analytics::Event& e : hub->recorded()) {
            if (e.name.startsWith(QLatin1String("app_")) && e.name != QLatin1String("app_translate_start") &&
                e.name != QLatin1String("app_telemetry_send"))
                out.push_back(Json::array({e.name.toStdString(), e.props}));
        }
        return out;
    }

    FakeService fake;
    FakeClock clock;
    std::unique_ptr<Analytics> hub;
    std::shared_ptr<TranslateAttempt> attempt;
};

using Script = std::function<void(Rig&)>;

// Every name matches in order; each expected property matches, a null one is absent.
void compareEvents(const Json& actual, const Json& expected) {
    // The names are compared as whole lists first. An event too many or in the wrong order fails
    // there, and the loop below can index both arrays without a check of its own.
    QStringList names, wanted;
    for (const Json& e : actual)
        names << QString::fromStdString(e[0].get<std::string>());
    for (const Json& e : expected)
        wanted << QString::fromStdString(e[0].get<std::string>());
    QCOMPARE(names, wanted);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& props = actual[i][1];
        // Just the properties a row lists are looked at; others may be present unnoticed. A row
        // that cares about one being absent has to name it with null, and an empty {} checks the
        // name alone.
        for (auto it = expected[i][1].begin(); it != expected[i][1].end(); ++it) {
            const QString where = QString::fromStdString(expected[i][0].get<std::string>() + "." + it.key());
            if (it.value().is_null()) {
                QVERIFY2(!props.contains(it.key()), qPrintable(where + " present"));
                continue;
            }
            QVERIFY2(props.contains(it.key()), qPrintable(where + " missing in " + QString::fromStdString(props.dump())));
            // Values are compared as JSON text, so 1 and "1" or 1 and 1.0 differ. The property's
            // name is added to both sides so that a failure shows where it happened.
            QCOMPARE(QString::fromStdString(props[it.key()].dump()) + " " + where,
                     QString::fromStdString(it.value().dump()) + " " + where);
        }
    }
}

// Two sentences and one interjection. A window like this can still give a contentful cue, which a
// window made up of interjections cannot.
const std::vector<Cue> kContentWindow{Rig::cue(0, QStringLiteral("Where are we going?")),
                                      Rig::cue(2, QStringLiteral("ok!")), Rig::cue(4, QStringLiteral("To the sea."))};

}  // namespace

// Lets a table column hold a script. The macro has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Script)

class TestTranslateAttempt : public QObject {
    Q_OBJECT
private slots:
    void startSendsItsEventAndListsTheAttempt() {
        Rig r;
        QStringList observed;
        // Set before the start because it is called during it. It throws after noting its
        // arguments, and the checks below show that the attempt and its event come through all the
        // same.
        r.hub->setAttemptObserver([&](const QString& id, const QString& source, const std::optional<QString>& host) {
            observed << id << source << host.value_or(QStringLiteral("none"));
            throw std::runtime_error("an observer's fault stays with the observer");
        });
        r.start(true, QStringLiteral("abc.t3"));
        // The reference is used just up to the next draw, which records another event and may move
        // the stored ones.
        const Analytics::Event& start = r.hub->recorded().front();
        QCOMPARE(start.name, QStringLiteral("app_translate_start"));
        const QString id = QString::fromStdString(start.props["attempt"].get<std::string>());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch());
        QCOMPARE(id, r.attempt->attempt());
        // The text is compared whole, so the order of the keys counts and a host that was not
        // given must not show up. The media reference is that of "abc", with the track suffix
        // taken off.
        QCOMPARE(QString::fromStdString(start.props.dump()),
                 QString::fromStdString(Json{{"source", "local"}, {"auto", true}, {"attempt", id.toStdString()},
                                             {"mediaRef", mediaRefOf(QStringLiteral("abc")).toStdString()}}
                                            .dump()));
        QCOMPARE(observed, (QStringList{id, QStringLiteral("local"), QStringLiteral("none")}));
        QVERIFY(r.hub->isListed(TelemetryRegistry::Attempts, r.attempt.get()));

        // The first cue ends the listing, and so does the attempt's end of life.
        r.draw(kContentWindow[0], kContentWindow);
        QVERIFY(!r.hub->isListed(TelemetryRegistry::Attempts, r.attempt.get()));
        r.start();
        // The address stays for the lookup after the reset; it is not dereferenced.
        TranslateAttempt* second = r.attempt.get();
        QVERIFY(r.hub->isListed(TelemetryRegistry::Attempts, second));
        r.attempt.reset();
        QVERIFY(!r.hub->isListed(TelemetryRegistry::Attempts, second));

        // What was recorded also reached the service.
        QCoro::waitFor(r.hub->flush());
        // The flush has to be waited for, otherwise the last request might not have arrived yet.
        const Json sent = r.fake.last().json()["events"];
        // Equal counts mean that this one request carried everything recorded so far. The start is
        // at index 0, so the first cue is at 1.
        QCOMPARE(sent.size(), r.hub->recorded().size());
        QCOMPARE(QString::fromStdString(sent[1]["n"].get<std::string>()), QStringLiteral("app_first_cue"));
    }

    // A dot, t or a, and a number name a track inside the same media, so all tracks of one file
    // share a reference.
    void mediaRef_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("same");
        QTest::newRow("track suffix") << "abc.t3" << "abc";
        QTest::newRow("audio track suffix") << "abc.a12" << "abc";
        QTest::newRow("no suffix") << "abc" << "abc";
    }
    void mediaRef() {
        QFETCH(QString, id);
        QFETCH(QString, same);
        QCOMPARE(mediaRefOf(id), mediaRefOf(same));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(mediaRefOf(id)).hasMatch());
        // x is not a track letter, so the id is hashed whole and gives another reference.
        QVERIFY(mediaRefOf(QStringLiteral("abc.x3")) != mediaRefOf(QStringLiteral("abc")));
        // Only one suffix goes.
        QVERIFY(mediaRefOf(QStringLiteral("abc.t1.t2")) != mediaRefOf(QStringLiteral("abc")));
        // SHA-256("abc") begins ba7816bf8f01cfea.
        QCOMPARE(mediaRefOf(QStringLiteral("abc")), QStringLiteral("ba7816bf8f01cfea"));
    }

    void reports_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Json>("expected");
        // A plain function pointer. The scripts run after this method has returned, so they have
        // to capture it by value.
        const auto cue = Rig::cue;

        // Before the first cue a client failure is held, since it is not yet known whether the
        // attempt will recover. The abandon settles that: the failure goes out with its own time
        // of 500 ms, not the 1500 of the abandon, and replaces the abandon event. The second
        // abandon does nothing.
        QTest::newRow("held failure, then abandon: prep failed with its own ms, no abandon")
            << Script([](Rig& r) {
                   r.start();
                   r.wait(500);
                   r.clientFailed(0);
                   r.wait(1000);
                   r.attempt->abandon(QStringLiteral("stop"));
                   r.attempt->abandon(QStringLiteral("leave"));
               })
            << Json::array({Json::array({"app_prep_failed",
                                         {{"code", "preparation_failed"},
                                          {"ms", 500},
                                          {"windowStart", 0},
                                          {"extractStage", "drain"},
                                          {"extractReason", "timeout"},
                                          {"extractMs", 700},
                                          {"errorName", "CaptureFailed"}}})});
        // The cue shows that the attempt survived, so the held failure becomes a window failure
        // and follows the cue. Windows are 30 s long, so window 2 starts at 60. The abandon after
        // the cue sends nothing.
        QTest::newRow("held failure, then first cue: window failed after it, not before the cue")
            << Script([](Rig& r) {
                   r.start();
                   r.clientFailed(2, QStringLiteral("no_audio_track"));
                   r.wait(300);
                   r.draw(kContentWindow[0], kContentWindow);
                   r.attempt->abandon(QStringLiteral("stop"));
               })
            << Json::array({Json::array({"app_first_cue", {{"ms", 300}}}),
                            Json::array({"app_window_failed",
                                         {{"code", "no_audio_track"},
                                          {"beforeCue", false},
                                          {"windowStart", 60},
                                          {"extractStage", "drain"},
                                          {"errorName", "CaptureFailed"}}})});
        // With the abandon already sent nothing is left to wait for, so the failure is not held.
        // Its time is 100 + 100 = 200 ms from the start.
        QTest::newRow("failure after an abandon: prep failed at once")
            << Script([](Rig& r) {
                   r.start();
                   r.wait(100);
                   r.attempt->abandon(QStringLiteral("leave"));
                   r.wait(100);
                   r.clientFailed(1);
               })
            << Json::array({Json::array({"app_translate_abandon", {{"phase", "prep"}, {"reason", "leave"}, {"ms", 100}}}),
                            Json::array({"app_prep_failed", {{"ms", 200}, {"windowStart", 30}}})});
        // One failure can be held at a time. The second is sent as a window failure before the
        // cue, while the first stays held until the abandon and so comes last, although it
        // happened first.
        QTest::newRow("a second client failure while one is held goes straight out")
            << Script([](Rig& r) {
                   r.start();
                   r.clientFailed(0);
                   r.clientFailed(1);
                   r.attempt->abandon(QStringLiteral("stop"));
               })
            << Json::array({Json::array({"app_window_failed", {{"beforeCue", true}, {"windowStart", 30}}}),
                            Json::array({"app_prep_failed", {{"windowStart", 0}}})});
        // Window 1 is reported once; the later code and the client failure for it are dropped, and
        // the latter is not held either, or the abandon would turn into a failed preparation. A
        // code that is not known becomes window_failed. After submitted() the phase is wait, not
        // prep.
        QTest::newRow("the same window twice")
            << Script([](Rig& r) {
                   r.start();
                   r.attempt->submitted();
                   r.attempt->windowFailed(1, QStringLiteral("job_failed"));
                   r.attempt->windowFailed(1, QStringLiteral("rate_limited"));
                   r.clientFailed(1);
                   r.attempt->windowFailed(2, QStringLiteral("not a code"));
                   r.attempt->abandon(QStringLiteral("switch"));
               })
            << Json::array({Json::array({"app_window_failed",
                                         {{"code", "job_failed"}, {"beforeCue", true}, {"windowStart", 30},
                                          {"extractStage", nullptr}, {"errorName", nullptr}}}),
                            Json::array({"app_window_failed", {{"code", "window_failed"}, {"windowStart", 60}}}),
                            Json::array({"app_translate_abandon", {{"phase", "wait"}, {"reason", "switch"}}})});
        // Drawing again is not a new cue, so the count stays at one and no contentful cue follows.
        QTest::newRow("one cue object drawn repeatedly")
            << Script([](Rig& r) {
                   r.start();
                   for (int i = 0; i < 5; ++i)
                       r.draw(kContentWindow[0], kContentWindow);
               })
            << Json::array({Json::array({"app_first_cue", {}})});
        // The third distinct cue brings the event. The second pass over the same window adds
        // nothing, as it is sent once.
        QTest::newRow("three distinct cues")
            << Script([](Rig& r) {
                   r.start();
                   r.wait(40);
                   for (const Cue& c : kContentWindow)
                       r.draw(c, kContentWindow);
                   for (const Cue& c : kContentWindow)
                       r.draw(c, kContentWindow);
               })
            << Json::array({Json::array({"app_first_cue", {}}),
                            Json::array({"app_contentful_cue", {{"ms", 40}, {"backgroundMs", 0}}})});
        QTest::newRow("distinct cues over two windows start the count again")
            << Script([cue](Rig& r) {
                   r.start();
                   r.attempt->cueDrawn(kContentWindow[0], true, 0, kContentWindow);
                   r.attempt->cueDrawn(kContentWindow[1], true, 0, kContentWindow);
                   // Two cues from window 0 and two from window 1 make four, but the count starts
                   // again with the window and does not get to three.
                   const std::vector<Cue> next{cue(30, QStringLiteral("Fine.")), cue(32, QStringLiteral("Yes.")),
                                               cue(34, QStringLiteral("We left."))};
                   r.attempt->cueDrawn(next[0], true, 1, next);
                   r.attempt->cueDrawn(next[1], true, 1, next);
               })
            << Json::array({Json::array({"app_first_cue", {}})});
        const struct {
            const char* name;
            const char* text;
        } interjections[] = {{"ok! window", "ok!"}, {"はい。 window", "はい。"}, {"嗯 window", "嗯"},
                             {"Got it. window", "Got it."}};
        for (const auto& row : interjections) {
            // Converted here and captured by value, because the loop variable is gone when the
            // script runs.
            const QString text = QString::fromUtf8(row.text);
            QTest::newRow(row.name) << Script([text, cue](Rig& r) {
                r.start();
                // Three different cues would be enough by number, so it is their text that holds
                // the event back. The blank fourth cue does not help the window either.
                const std::vector<Cue> window{cue(0, text), cue(2, text), cue(4, text), cue(6, QStringLiteral(" "))};
                for (const Cue& c : window)
                    r.draw(c, window);
            }) << Json::array({Json::array({"app_first_cue", {}})});
        }
        // Without a translation on screen a cue still ends the wait for the first one, but it does
        // not count as contentful.
        QTest::newRow("source-only caption mode")
            << Script([](Rig& r) {
                   r.start();
                   for (const Cue& c : kContentWindow)
                       r.draw(c, kContentWindow, false);
               })
            << Json::array({Json::array({"app_first_cue", {}})});
        // The first window is ready at 1000 ms, the first result comes at 1500 and the cue at
        // 1750, so the result took 250 ms to show. Submit is cut to one hour, 3600000 ms, and the
        // negative lead to 0. Second calls of either method are ignored, and the jump after the
        // cue is not counted. No wait time was given, so waitMs is absent and not 0.
        QTest::newRow("first cue facts")
            << Script([](Rig& r) {
                   r.start();
                   r.attempt->playheadJumped(1);
                   r.attempt->playheadJumped(2);
                   r.wait(1000);
                   r.attempt->firstWindowTiming({{QStringLiteral("extract"), 200}, {QStringLiteral("submit"), 9'000'000}},
                                                5000);
                   r.attempt->firstWindowTiming({{QStringLiteral("extract"), 1}}, 1);
                   r.wait(500);
                   r.attempt->firstResult(-300);
                   r.attempt->firstResult(900);
                   r.wait(250);
                   r.draw(kContentWindow[0], kContentWindow);
                   r.attempt->playheadJumped(3);
               })
            << Json::array({Json::array({"app_first_cue",
                                         {{"ms", 1750},
                                          {"backgroundMs", 0},
                                          {"firstWindowMs", 1000},
                                          {"extractMs", 200},
                                          {"submitMs", 3600000},
                                          {"windowMs", 5000},
                                          {"jumpsBeforeCue", 2},
                                          {"resultToCueMs", 250},
                                          {"cueAheadMs", 0},
                                          {"waitMs", nullptr}}})});
        // The network facts of the window the abandon report freezes: only a
        // window that waited on the network keeps them, and only when they agree.
        const auto netAbandon = [](const char* phase, Json facts) {
            // The phase is kept as a pointer, which works because the callers pass string
            // literals; the facts are copied.
            return Script([phase, facts](Rig& r) {
                r.start();
                Json state{{"windowPhase", phase}, {"windowMs", 4000}};
                state.update(facts);
                // The state is asked for at the time of the abandon and not at this call, so the
                // function has to own its copy.
                r.attempt->setAbandonFacts(nullptr, [state] { return std::optional<Json>(state); });
                // The attempt is older than the 4000 ms its window claims, so the two figures
                // agree.
                r.wait(6000);
                r.attempt->abandon(QStringLiteral("stop"));
            });
        };
        // A set that agrees with itself: there were tries, so there is a last reason, and both
        // times fit into the 4000 ms of the window.
        const Json allNet{{"netTries", 2},
                          {"netLastReason", "http_5xx"},
                          {"netLastStage", "lookup"},
                          {"windowLookupMs", 900},
                          {"windowSubmitMs", 0}};
        // The phase and the age of the window stay; what is dropped are the five facts about the
        // network.
        QTest::newRow("abandon while waiting drops every network fact")
            << netAbandon("waiting", allNet)
            << Json::array({Json::array({"app_translate_abandon",
                                         {{"windowPhase", "waiting"},
                                          {"windowMs", 4000},
                                          {"netTries", nullptr},
                                          {"netLastReason", nullptr},
                                          {"netLastStage", nullptr},
                                          {"windowLookupMs", nullptr},
                                          {"windowSubmitMs", nullptr}}})});
        // A submit time of 0 is a measured value and is kept, unlike one that is missing.
        QTest::newRow("abandon in lookup keeps agreeing network facts")
            << netAbandon("lookup", allNet)
            << Json::array({Json::array({"app_translate_abandon",
                                         {{"windowPhase", "lookup"},
                                          {"netTries", 2},
                                          {"netLastReason", "http_5xx"},
                                          {"netLastStage", "lookup"},
                                          {"windowLookupMs", 900},
                                          {"windowSubmitMs", 0}}})});
        // With no try there can be no last failure, so reason and stage contradict the count and
        // are left out.
        QTest::newRow("abandon with no tries keeps the count only")
            << netAbandon("lookup",
                          Json{{"netTries", 0}, {"netLastReason", "other"}, {"netLastStage", "wait"}})
            << Json::array(
                   {Json::array({"app_translate_abandon",
                                 {{"netTries", 0}, {"netLastReason", nullptr}, {"netLastStage", nullptr}}})});
        // 5000 ms of lookup cannot fit into a window of 4000 ms. The submit time equals the
        // window's age, which is still allowed, so one bad figure does not remove the others.
        QTest::newRow("abandon drops a lookup longer than its window")
            << netAbandon("submitting",
                          Json{{"netTries", 1}, {"windowLookupMs", 5000}, {"windowSubmitMs", 4000}})
            << Json::array(
                   {Json::array({"app_translate_abandon",
                                 {{"netTries", 1}, {"windowLookupMs", nullptr}, {"windowSubmitMs", 4000}}})});
        // The playback state and the gap to the next cue pass, the position does not. The cue
        // drawn afterwards is still reported, so an abandon does not close the attempt to a late
        // first cue.
        QTest::newRow("abandon takes the window state and two clock facts")
            << Script([](Rig& r) {
                   r.start();
                   r.attempt->setAbandonFacts(nullptr, [] {
                       return std::optional<Json>(Json{{"windowPhase", "extracting"}, {"windowMs", 30}, {"windowPhaseMs", 12}});
                   });
                   r.attempt->setClockFacts([] {
                       return std::optional<Json>(
                           Json{{"clockPlayback", "paused"}, {"cueGapSec", 4}, {"clockPosSec", 10}});
                   });
                   r.wait(60);
                   r.attempt->abandon(QStringLiteral("stop"));
                   r.draw(kContentWindow[0], kContentWindow);
               })
            << Json::array({Json::array({"app_translate_abandon",
                                         {{"phase", "prep"},
                                          {"ms", 60},
                                          {"windowPhase", "extracting"},
                                          {"windowMs", 30},
                                          {"windowPhaseMs", 12},
                                          {"clockPlayback", "paused"},
                                          {"cueGapSec", 4},
                                          {"clockPosSec", nullptr}}}),
                            Json::array({"app_first_cue", {{"ms", 60}}})});
        // The tab is hidden from 1000 to 4000 ms and the app is in the background from 1500 to
        // 3500. The two overlap, so the time away is 3000 ms and not 5000. A repeated tabHidden
        // does not restart the span, and a repeated tabShown does not end it twice.
        QTest::newRow("tab hidden during background time counts it once")
            << Script([](Rig& r) {
                   r.start();
                   r.wait(1000);
                   r.attempt->tabHidden();
                   r.wait(500);
                   QCoro::waitFor(r.hub->backgrounded());
                   r.wait(2000);
                   r.attempt->tabHidden();
                   r.hub->foregrounded();
                   r.wait(500);
                   r.attempt->tabShown();
                   r.attempt->tabShown();
                   r.wait(1000);
                   r.draw(kContentWindow[0], kContentWindow);
               })
            << Json::array({Json::array({"app_translate_abandon", {{"reason", "background"}, {"ms", 1500}}}),
                            Json::array({"app_first_cue", {{"ms", 5000}, {"backgroundMs", 3000}}})});
        // The app has been in the background for 6 s at the cue, but the attempt is 1 s old. Time
        // from before its start is not charged to it.
        QTest::newRow("background before the start never exceeds the attempt's age")
            << Script([](Rig& r) {
                   QCoro::waitFor(r.hub->backgrounded());
                   r.wait(5000);
                   r.start();
                   r.attempt->tabHidden();
                   r.wait(1000);
                   r.draw(kContentWindow[0], kContentWindow);
               })
            << Json::array({Json::array({"app_first_cue", {{"ms", 1000}, {"backgroundMs", 1000}}})});
    }
    void reports() {
        QFETCH(Script, script);
        QFETCH(Json, expected);
        // A fresh Rig without an attempt: each script calls start itself, which lets one of them
        // go to the background first.
        Rig r;
        script(r);
        compareEvents(r.events(), expected);
    }

    // Both expected objects are compared whole, so a property that is not listed makes the row
    // fail.
    void timingProps_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Json>("windowTiming");
        QTest::addColumn<Json>("lookups");
        QTest::newRow("nothing finished") << Script([](Rig&) {}) << Json::object() << Json::object();
        // The lead of 4.6 s is rounded to 5, and 1025 bytes are rounded up to 2 KiB. The extract
        // step keeps its name in the properties, while wait is reported as job.
        QTest::newRow("one value: P50 is Max")
            << Script([](Rig& r) {
                   r.attempt->audioWindowTiming({{QStringLiteral("extract"), 120}, {QStringLiteral("wait"), 900}}, 1025,
                                                4.6);
                   r.attempt->lookupTiming(80);
               })
            << Json{{"windows", 1}, {"prefetchLeadSec", 5}, {"extractMsP50", 120}, {"extractMsMax", 120},
                    {"jobMsP50", 900}, {"jobMsMax", 900}, {"uploadKiBP50", 2}, {"uploadKiBMax", 2}}
            << Json{{"lookups", 1}, {"lookupMsP50", 80}, {"lookupMsMax", 80}};
        // Sorted, the submit times are 10, 20, 30 and 40; with an even number the lower middle
        // one, 20, is taken. A negative time becomes 0, and uploads are capped at 10240 KiB, which
        // 10 MiB just reaches. A lead that is not a number is left out, and 99 is cut to 30.
        QTest::newRow("lower median, clamps, retries")
            << Script([](Rig& r) {
                   for (std::int64_t v : {40, 10, 30, 20})
                       r.attempt->audioWindowTiming({{QStringLiteral("submit"), v}, {QStringLiteral("encode"), -5}},
                                                    v * 1024 * 1024, std::numeric_limits<double>::quiet_NaN());
                   // A window without any times still raises the number of windows to five.
                   r.attempt->audioWindowTiming({}, 0, 99);
                   // Cut to one hour. Of the two values the lower is the median, so P50 is 3.
                   // Retries are counted apart from lookups, and the last code wins.
                   r.attempt->lookupTiming(5'000'000);
                   r.attempt->lookupTiming(3);
                   r.attempt->lookupRetried(QStringLiteral("http_5xx"));
                   r.attempt->lookupRetried(QStringLiteral("rate_limited"));
               })
            << Json{{"windows", 5},
                    {"prefetchLeadSec", 30},
                    {"encodeMsP50", 0},
                    {"encodeMsMax", 0},
                    {"uploadMsP50", 20},
                    {"uploadMsMax", 40},
                    {"uploadKiBP50", 10240},
                    {"uploadKiBMax", 10240}}
            << Json{{"lookups", 2}, {"lookupMsP50", 3}, {"lookupMsMax", 3600000}, {"lookupRetries", 2},
                    {"lookupLastCode", "rate_limited"}};
        // The first 50 values are pushed out, which leaves 50 to 249. The lower median of these
        // 200 is the hundredth, 50 + 99 = 149. The number of lookups still covers all 250.
        QTest::newRow("only the last 200 values are kept")
            << Script([](Rig& r) {
                   for (int i = 0; i < 250; ++i)
                       r.attempt->lookupTiming(i < 50 ? 1'000'000 : i);
               })
            << Json::object() << Json{{"lookups", 250}, {"lookupMsP50", 149}, {"lookupMsMax", 249}};
    }
    void timingProps() {
        QFETCH(Script, script);
        QFETCH(Json, windowTiming);
        QFETCH(Json, lookups);
        Rig r;
        // Started here and not in the scripts, so even the empty one has an attempt to ask.
        r.start();
        script(r);
        QCOMPARE(QString::fromStdString(r.attempt->windowTimingProps().dump()),
                 QString::fromStdString(windowTiming.dump()));
        QCOMPARE(QString::fromStdString(r.attempt->lookupProps().dump()), QString::fromStdString(lookups.dump()));
    }

    void interjections_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("only");
        QTest::newRow("ok!") << "ok!" << true;
        QTest::newRow("はい。") << "はい。" << true;
        QTest::newRow("Got it.") << "Got it." << true;
        // Case, outer and doubled spaces and closing marks are ignored, so this compares as "i
        // see".
        QTest::newRow("I see") << "  I  SEE!? " << true;
        QTest::newRow("mhmm with a symbol") << "mhmm ♪" << true;
        // The text as a whole has to be an interjection: one at its beginning is not enough, and
        // neither are two in a row.
        QTest::newRow("sentence") << "Got it, thanks." << false;
        QTest::newRow("two interjections") << "ok ok" << false;
    }
    void interjections() {
        QFETCH(QString, text);
        QFETCH(bool, only);
        QCOMPARE(isInterjectionOnly(text), only);
    }
};

// The test class is local to this .cpp file, so its moc output is included below it here.
OV_TEST_MAIN(TestTranslateAttempt)
#include "test_translate_attempt.moc"
