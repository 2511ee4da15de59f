// The UI-friction session on the fake clock: one table of short scripts of
// user actions and the counters they leave, then spans and their reports,
// the counter cap, the flush timer, disposal, and the session as the hub
// creates, flushes and ends it.

#include "app/telemetry/analytics.h"
#include "app/telemetry/ui_friction.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <stdexcept>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// nlohmann values compare by their JSON text (QCOMPARE cannot take them).
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// The order here fixes the order of keys in the text that counters() builds, because ordered_json
// keeps insertion order. Expected strings in the rows below must follow it, for example "tapAgain"
// before "rapidTaps". A counter missing from this list would go unseen by every test that compares
// the whole text.
const QStringList kCounters{"drags",   "dragBurst", "liftedDrags", "snapBacks", "blockedTaps", "tapAgain",
                            "rapidTaps", "openClose", "flipFlop",  "restarts",  "fsFlips",     "srcLang",
                            "tgtLang", "loginShut", "buttonDrags", "reloads",   "cancels"};

// The session's counters that are set, as compact JSON text.
QString counters(const UiFriction& f) {
    // Starting from an explicit object makes a session with nothing counted print as "{}". A
    // default-constructed value would print as "null", and the rows that expect no counters would
    // fail.
    Json out = Json::object();
    for (const QString& name : kCounters) {
        if (f.count(name))
            out[name.toStdString()] = f.count(name);
    }
    return QString::fromStdString(out.dump());
}

// Runs a script of words on the session: "+N" moves the clock N ms on;
// "tap:X" taps control X; "speed:V" uses the speed control with V; "seed:V"
// seeds the speed V; "open", "close", "touch" for a panel; "stop" and
// "start" for translation; "fs" a full-screen change; "src", "tgt" language
// changes; "shut" a sign-in cancelled without a pick and "shut?" one
// without a chooser; "drag" a caption drag.
void run(UiFriction& f, test::FakeClock& clock, const QString& script) {
    // Words run strictly in order and time moves only on a "+N" word, so neighbouring actions
    // happen at the same fake instant. An unknown word records a failure through QFAIL, which
    // returns from this helper but not from the test that called it.
    for (const QString& word : script.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Takes everything after the first colon, so "tap:lock" gives "lock" and a word without a
        // colon gives an empty string.
        const QString arg = word.section(QLatin1Char(':'), 1);
        if (word.startsWith(QLatin1Char('+')))
            clock.advance(std::chrono::milliseconds(word.mid(1).toLongLong()));
        else if (word.startsWith(QLatin1String("tap:")))
            f.tap(arg);
        else if (word.startsWith(QLatin1String("speed:")))
            f.control(QStringLiteral("speed"), Json(arg.toDouble()));
        else if (word.startsWith(QLatin1String("seed:")))
            f.seed(Json{{"speed", arg.toDouble()}});
        else if (word == QLatin1String("open"))
            f.panelOpened([] { return Json{{"speed", 1.0}}; });
        else if (word == QLatin1String("close"))
            f.panelClosed();
        else if (word == QLatin1String("touch"))
            f.touched();
        else if (word == QLatin1String("stop"))
            f.control(QStringLiteral("translate_stop"));
        else if (word == QLatin1String("start"))
            f.userStart();
        else if (word == QLatin1String("fs"))
            f.fullscreenFlip();
        else if (word == QLatin1String("src") || word == QLatin1String("tgt"))
            f.control(QStringLiteral("language_change"), word == QLatin1String("src") ? "source" : "target");
        else if (word == QLatin1String("shut"))
            f.login(true, false);
        else if (word == QLatin1String("shut?"))
            f.login(true, std::nullopt);
        else if (word == QLatin1String("drag"))
            f.drag(10, false, 30);
        else
            QFAIL(qPrintable(QStringLiteral("unknown script word ") + word));
    }
}

// A session on a fake clock whose attempt id and reports the test holds.
struct Session {
    // The clock, the attempt and the report list are declared ahead of the session that uses them,
    // so they are built before it and destroyed after it. The two lambdas hold this object's
    // address, so a Session must stay where it was built and not be copied or moved.
    test::FakeClock clock;
    // Empty means that there is no attempt yet. The session asks for the value through its lambda,
    // so assigning here is enough to make it see a new attempt at its next action.
    std::optional<QString> attempt;
    std::vector<Json> reports;
    UiFriction friction{clock, QStringLiteral("app_player"), [this] { return attempt; },
                        [this](const Json& props) { reports.push_back(props); }};
};

// Lower-case digits only, and exactly 16 of them. The tests use it for span ids and attempt ids
// alike, which share this form.
bool isSpanId(const QString& id) {
    static const QRegularExpression re(QStringLiteral("^[a-f0-9]{16}$"));
    return re.match(id).hasMatch();
}

}  // namespace

class TestUiFriction : public QObject {
    Q_OBJECT
private slots:
    // Each row starts from a fresh session at its own clock, so no counter or time carries over.
    // Many rows come in pairs on either side of a time limit; a changed limit in the session
    // should break one of the pair.
    void scripts_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("double tap 800 ms") << "tap:lock +800 tap:lock" << R"({"tapAgain":1})";
        // One millisecond past the limit for a repeated tap. The row with gaps of exactly 1000 ms
        // still counts its repeats, so the limit itself is included.
        QTest::newRow("taps 1001 ms apart") << "tap:lock +1001 tap:lock" << "{}";
        QTest::newRow("taps on two controls") << "tap:lock +100 tap:panel" << "{}";
        // Taps fall at 0, 900, 1800 and 1900 ms. Each of the last three repeats the one before,
        // giving tapAgain 3. The first three fit in 2 s and give rapidTaps 1; the fourth, though
        // 900, 1800 and 1900 also fit, adds no second burst.
        QTest::newRow("three taps in 2 s, a fourth 100 ms later")
            << "tap:lock +900 tap:lock +900 tap:lock +100 tap:lock" << R"({"tapAgain":3,"rapidTaps":1})";
        QTest::newRow("three taps in exactly 2 s") << "tap:lock +1000 tap:lock +1000 tap:lock"
                                                   << R"({"tapAgain":2,"rapidTaps":1})";
        // Both limits are missed at once: each gap is 1050 ms, over the 1 s for a repeat, and the
        // three taps span 2100 ms, over the 2 s for a burst.
        QTest::newRow("three taps in 2.1 s") << "tap:lock +1050 tap:lock +1050 tap:lock" << "{}";
        QTest::newRow("open-close at 1.5 s") << "open +1500 close" << R"({"openClose":1})";
        // Closes after the same 1.5 s as the row above, so the touch alone is what stops it from
        // counting.
        QTest::newRow("open, touch, close") << "open +500 touch +1000 close" << "{}";
        QTest::newRow("open-close at 2.5 s") << "open +2500 close" << "{}";
        QTest::newRow("close without open") << "close" << "{}";
        // The speed goes 1.0, 1.5 and back to 1.0 within 10 s, which is one flip-flop. The last
        // word is written "1" on purpose of no difference: both spellings become the same double
        // before they reach the session.
        QTest::newRow("speed flip-flop") << "speed:1.0 +5000 speed:1.5 +5000 speed:1" << R"({"flipFlop":1})";
        // The seed replaces what the session remembers of the speed. The last change is then from
        // 1.25 to 1.0, not a return to the value before 1.5, so nothing counts.
        QTest::newRow("speed flip-flop with a seed between")
            << "speed:1.0 +5000 speed:1.5 seed:1.25 +5000 speed:1.0" << "{}";
        QTest::newRow("speed back after 31 s") << "speed:1.0 speed:1.5 +31000 speed:1.0" << "{}";
        // Opening the panel supplies the speed 1.0, so two changes are enough here: 1.5, then back
        // to the seeded 1.0. No openClose appears although the panel closes after 1 s, because the
        // speed changes touched it.
        QTest::newRow("panel seed then speed back and forth")
            << "open speed:1.5 +1000 speed:1.0 close" << R"({"flipFlop":1})";
        QTest::newRow("restart at 8 s") << "stop +8000 start" << R"({"restarts":1})";
        QTest::newRow("restart at 12 s") << "stop +12000 start" << "{}";
        QTest::newRow("start without a stop") << "+8000 start" << "{}";
        // The first start uses up the stop. The second comes 9 s after that same stop, still
        // inside the time that the 8 s row shows, yet adds nothing.
        QTest::newRow("a stop counts one restart") << "stop +8000 start +1000 start" << R"({"restarts":1})";
        // The changes fall at 0, 10 and 30 s, so a window of exactly 30 s still counts. In the
        // next row they fall at 0, 20 and 40 s and do not fit.
        QTest::newRow("three full-screen changes in 30 s") << "fs +10000 fs +20000 fs" << R"({"fsFlips":1})";
        QTest::newRow("full-screen changes spread out") << "fs +20000 fs +20000 fs" << "{}";
        // All six share one instant. They count as two separate groups of three; a window that
        // slid on by one change at a time would give four.
        QTest::newRow("six full-screen changes") << "fs fs fs fs fs fs" << R"({"fsFlips":2})";
        QTest::newRow("language changes") << "src src tgt" << R"({"srcLang":2,"tgtLang":1})";
        // Only the first sign-in counts. The second passes no value for whether a pick was made,
        // and an unknown answer is not taken as a shut chooser.
        QTest::newRow("sign-in shut") << "shut shut?" << R"({"loginShut":1})";
        // The second drag comes exactly 30 s after the first and counts as a burst; the third
        // comes 30,001 ms after the second and does not.
        QTest::newRow("drags in a burst") << "drag +30000 drag +30001 drag"
                                          << R"({"drags":3,"dragBurst":1})";
    }
    void scripts() {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        Session s;
        run(s.friction, s.clock, script);
        QCOMPARE(counters(s.friction), expected);
    }

    void controlsThatTouchThePanel_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("touches");
        QTest::newRow("settings open") << "settings_open" << false;
        QTest::newRow("panel toggle") << "panel_toggle" << false;
        QTest::newRow("seek") << "seek" << true;
        QTest::newRow("translate stop") << "translate_stop" << true;
        QTest::newRow("caption setting") << "caption_setting" << true;
    }
    void controlsThatTouchThePanel() {
        QFETCH(QString, action);
        QFETCH(bool, touches);
        Session s;
        // The clock stands still between opening and closing, so the pair counts as a quick
        // open-close unless the control in between marks the panel as touched. That makes
        // openClose a direct sign of whether the action touched it.
        s.friction.panelOpened();
        s.friction.control(action, "size", "large");
        s.friction.panelClosed();
        QCOMPARE(s.friction.count(QStringLiteral("openClose")), touches ? 0 : 1);
    }

    void reportCarriesTheSpan() {
        Session s;
        s.attempt = QStringLiteral("00112233445566aa");
        // Both drags happen at the same instant, hence dragBurst 1. The report keeps the start of
        // the first drag and the end of the last: 140 is limited to 100 for fromPct, and toPct is
        // 25. Only the first drag sets the flag behind liftedDrags.
        s.friction.drag(140, true, 20);
        s.friction.drag(50, false, 25);
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(1));
        // A copy, because the span is overwritten below while the stored report must keep the real
        // one for the comparison at the end.
        Json r = s.reports.front();
        QVERIFY(isSpanId(QString::fromStdString(r["span"].get<std::string>())));
        // The span differs from run to run, so its form is checked first and a fixed text put in
        // its place. Assigning to an existing key keeps its position, so the whole report can then
        // be compared as one string, key order included.
        r["span"] = "x";
        QCOMPARE(QString::fromStdString(r.dump()),
                 QStringLiteral(R"({"source":"app_player","attempt":"00112233445566aa","span":"x","mv":1,)"
                                R"("drags":2,"liftedDrags":1,"dragBurst":1,"fromPct":100,"toPct":25})"));
        // Nothing new: nothing sent; totals are not cleared by a report.
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(1));
        // Any new count makes the session worth reporting again. The second report repeats the
        // drag total of 2 under the same span, so reports of one span are running totals and must
        // not be added together.
        s.friction.reload();
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(2));
        JSON_COMPARE(s.reports.back()["drags"], Json(2));
        JSON_COMPARE(s.reports.back()["span"], s.reports.front()["span"]);
    }

    void aNewAttemptSendsTheOldSpan() {
        Session s;
        s.friction.reload();  // before any attempt: belongs to the first one's span
        s.attempt = QStringLiteral("aaaaaaaaaaaaaaaa");
        s.friction.reload();
        // Going from no attempt to a first one is not a change of attempt: the span continues and
        // nothing is sent.
        QVERIFY(s.reports.empty());
        const QString first = s.friction.span();
        s.attempt = QStringLiteral("bbbbbbbbbbbbbbbb");
        // The session notices the new attempt when this action arrives, and sends the old span
        // before handling it. A single full-screen change is used because it sets no counter by
        // itself (fsFlips needs three), which leaves the new span empty for the last check.
        s.friction.fullscreenFlip();
        QCOMPARE(s.reports.size(), size_t(1));
        JSON_COMPARE(s.reports[0]["attempt"], Json("aaaaaaaaaaaaaaaa"));
        JSON_COMPARE(s.reports[0]["reloads"], Json(2));
        QCOMPARE(QString::fromStdString(s.reports[0]["span"].get<std::string>()), first);
        QVERIFY(isSpanId(s.friction.span()) && s.friction.span() != first);
        QCOMPARE(s.friction.count(QStringLiteral("reloads")), 0);
        QCOMPARE(s.friction.attempt(), std::optional<QString>(QStringLiteral("bbbbbbbbbbbbbbbb")));
        // The new span has nothing counted yet: the flush sends nothing.
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(1));
    }

    void aCounterStaysAt99() {
        Session s;
        for (int i = 0; i < 120; ++i)
            s.friction.reload();
        QCOMPARE(s.friction.count(QStringLiteral("reloads")), 99);
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(1));
        // At the cap the value cannot change, so this call neither marks the session as changed
        // nor starts a timer. Otherwise a capped counter would cause identical reports for as long
        // as the user went on.
        s.friction.reload();
        QVERIFY(!s.friction.isDirty());
        QVERIFY(!s.friction.flushTimerPending());
        s.clock.advance(400s);
        s.friction.flush();
        QCOMPARE(s.reports.size(), size_t(1));
    }

    void theFlushTimerRunsOncePerChange() {
        Session s;
        s.friction.reload();
        s.clock.advance(200s);
        s.friction.reload();  // the pending timer is kept, not restarted
        // The first reload started the timer at 0 s and the second came at 200 s. This stops at
        // 299,999 ms, one short of the 300 s delay; a timer restarted by the second reload would
        // not be due until 500 s.
        s.clock.advance(99'999ms);
        QVERIFY(s.reports.empty());
        s.clock.advance(1ms);
        QCOMPARE(s.reports.size(), size_t(1));
        JSON_COMPARE(s.reports[0]["reloads"], Json(2));
        QVERIFY(!s.friction.flushTimerPending());
        // An explicit report cancels the timer.
        s.friction.reload();
        s.friction.flush();
        s.clock.advance(400s);
        QCOMPARE(s.reports.size(), size_t(2));
    }

    void nothingAfterDispose() {
        Session s;
        s.friction.reload();
        // Disposal sends what is still unreported and cancels the timer. From then on every
        // action, flush and further dispose is ignored, though the counts can still be read.
        s.friction.dispose();
        QCOMPARE(s.reports.size(), size_t(1));
        QVERIFY(!s.friction.flushTimerPending());
        // On a live session this script would set many counters, so the unchanged {"reloads":1}
        // shows that the calls were really dropped.
        run(s.friction, s.clock, QStringLiteral("tap:a tap:a tap:a open close speed:1 speed:2 speed:1 stop start "
                                                "fs fs fs src shut drag"));
        s.friction.reload();
        s.friction.snapBack();
        s.friction.flush();
        s.friction.dispose();
        QCOMPARE(counters(s.friction), QStringLiteral(R"({"reloads":1})"));
        s.clock.advance(400s);
        QCOMPARE(s.reports.size(), size_t(1));
    }

    void errorsStayInside() {
        test::FakeClock clock;
        int asked = 0;
        // Throws on the first question only. The exception must not reach the code that reports an
        // action, and that action is lost: the count is 1 after two reloads because the attempt is
        // asked for before the counter moves.
        UiFriction f(clock, QStringLiteral("local"), [&asked]() -> std::optional<QString> {
            if (++asked == 1)
                throw std::runtime_error("no attempt");
            return std::nullopt;
        });
        f.reload();  // swallowed
        f.reload();
        QCOMPARE(f.count(QStringLiteral("reloads")), 1);
    }

    void theHubRunsTheSession() {
        test::FakeClock clock;
        AnalyticsConfig c;
        c.origin = QStringLiteral("http://127.0.0.1:9");
        c.clock = &clock;
        Analytics hub(std::move(c));
        std::vector<Json> heard;
        hub.setMessageObserver([&heard](const QString& name, const Json& p) {
            if (name == QLatin1String("app_ui_friction"))
                heard.push_back(p);
        });
        // The caller owns the session, while the hub lists it by plain pointer. Ending or
        // destroying the session must therefore take it off that list.
        std::unique_ptr<UiFriction> f = hub.startFriction([] { return QStringLiteral("0123456789abcdef"); },
                                                          QStringLiteral("local"));
        QVERIFY(hub.isListed(TelemetryRegistry::Friction, f.get()));
        f->drag(10, false, 40);
        // What the hub does for every listed report when the application leaves.
        for (BackgroundReport* report : hub.listed(TelemetryRegistry::Friction))
            report->backgrounded();
        // Going to the background sends the report but does not end the session, which stays
        // listed and goes on counting.
        QCOMPARE(heard.size(), size_t(1));
        JSON_COMPARE(heard[0]["source"], Json("local"));
        JSON_COMPARE(heard[0]["attempt"], Json("0123456789abcdef"));
        JSON_COMPARE(heard[0]["toPct"], Json(40));
        QVERIFY(hub.isListed(TelemetryRegistry::Friction, f.get()));
        f->reload();
        // Ending sends the remaining changes and delists the session while the object itself lives
        // on. The reload after it is ignored, so no third report arrives.
        hub.frictionEnded(f.get());
        QCOMPARE(heard.size(), size_t(2));
        JSON_COMPARE(heard[1]["reloads"], Json(1));
        QVERIFY(!hub.isListed(TelemetryRegistry::Friction, f.get()));
        f->reload();
        QCOMPARE(heard.size(), size_t(2));

        // A session dropped without an end leaves the list too.
        auto other = hub.startFriction({}, QStringLiteral("app_player"));
        // Only the new session is listed, even though f still exists, because f was already ended.
        QCOMPARE(hub.listed(TelemetryRegistry::Friction).size(), size_t(1));
        other.reset();
        QVERIFY(hub.listed(TelemetryRegistry::Friction).empty());
    }

    // The hub accepts the report only with a known source and a span of 16 lower-case hex digits.
    // Each bad row breaks one of these and leaves the other valid.
    void theHubDropsBadReports_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("span");
        QTest::addColumn<bool>("sent");
        QTest::newRow("good") << "app_player" << "0123456789abcdef" << true;
        QTest::newRow("upper-case span") << "app_player" << "0123456789ABCDEF" << false;
        QTest::newRow("short span") << "app_player" << "0123" << false;
        QTest::newRow("unknown source") << "somewhere" << "0123456789abcdef" << false;
    }
    void theHubDropsBadReports() {
        QFETCH(QString, source);
        QFETCH(QString, span);
        QFETCH(bool, sent);
        test::FakeClock clock;
        AnalyticsConfig c;
        c.origin = QStringLiteral("http://127.0.0.1:9");
        c.clock = &clock;
        Analytics hub(std::move(c));
        int heard = 0;
        hub.setMessageObserver([&heard](const QString&, const Json&) { ++heard; });
        // Built directly instead of through startFriction, so that the last argument can supply a
        // chosen span. The session passes a malformed span or source on as it is; the hub does the
        // checking inside track().
        UiFriction f(clock, source, {}, [&hub](const Json& p) { hub.track(QStringLiteral("app_ui_friction"), p); },
                     [span] { return span; });
        f.reload();
        f.flush();
        QCOMPARE(heard, sent ? 1 : 0);
    }

    void attemptIdsAreSixteenHexDigits() {
        QRandomGenerator fixed(42);
        // Equal seeds must give equal ids, which shows that a given generator is the only source
        // of the digits. Without one, two calls must differ; with 16 hex digits a chance match is
        // about 1 in 2^64.
        const QString a = newAttemptId(&fixed);
        QVERIFY(isSpanId(a));
        QRandomGenerator again(42);
        QCOMPARE(newAttemptId(&again), a);
        QVERIFY(isSpanId(newAttemptId()));
        QVERIFY(newAttemptId() != newAttemptId());
    }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class would lack its generated meta-object code.
OV_TEST_MAIN(TestUiFriction)
#include "test_ui_friction.moc"
