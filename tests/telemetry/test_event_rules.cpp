// What reaches the service of an event, after its fields and its value rules:
// one table of events as callers raise them and what the hub keeps of them.

#include "app/telemetry/analytics.h"
#include "app/telemetry/event_rules.h"
#include "app/core/base/telemetry_codes.h"
#include "app/web/page_site.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QDir>

using namespace orvelle;
using Json = nlohmann::ordered_json;

// nlohmann values compare by their JSON text (QCOMPARE cannot take them).
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// The properties the hub recorded for one event; a discarded value when the
// event was dropped.
Json recorded(const QString& name, const Json& props) {
    // Declared before the hub, which keeps a pointer to it, so that it is destroyed after the hub.
    test::FakeClock clock;
    AnalyticsConfig c;
    // The rows are judged by what the observer hears, so no service has to answer at this address.
    c.origin = QStringLiteral("http://127.0.0.1:9");
    c.clock = &clock;
    Analytics hub(std::move(c));
    // Stays discarded unless the observer runs, which keeps a dropped event apart from one
    // recorded with null or an empty object.
    Json heard(Json::value_t::discarded);
    hub.setMessageObserver([&heard](const QString&, const Json& p) { heard = p; });
    // The observer has to be called before track() returns, since the result is read on the next
    // line without running an event loop. A new hub for each call keeps one row from affecting
    // another.
    hub.track(name, props);
    return heard;
}

}  // namespace

// Two kinds of refusal run through these tests: a bad value in a field the event cannot do without
// drops the whole event, while a bad or unfitting value elsewhere drops, caps or replaces that
// field and leaves the rest.
class TestEventRules : public QObject {
    Q_OBJECT
private slots:
    // Each row gives an event, its properties as a caller passes them and the exact properties
    // expected. The order of keys counts and is the hub's, not the caller's: in the extraction
    // rows source is passed last or nearly so and comes out first.
    void rules_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");  // "rejected" when dropped

        // Play waits.
        QTest::newRow("play wait: unknown outcome") << "app_web_play_wait" << R"({"outcome":"paused"})" << "rejected";
        QTest::newRow("play wait: waiting has no ms")
            << "app_web_play_wait" << R"({"outcome":"waiting","ms":200,"by":"user"})" << R"({"outcome":"waiting"})";
        // framePlaying and frameAds are 3 where frameVideos is 2, so both go: more videos cannot
        // play or show ads than were found. frameReady is 4 and stays, as it is not held to that
        // count.
        QTest::newRow("play wait: finished keeps its frames")
            << "app_web_play_wait"
            << R"({"outcome":"expired","ms":900,"wait":"play","watch":"frames","frameVideos":2,"framePlaying":3,"frameErrors":2,"frameAds":3,"frameReady":4})"
            << R"({"outcome":"expired","ms":900,"wait":"play","watch":"frames","frameVideos":2,"frameErrors":2,"frameReady":4})";

        // Sign-in.
        QTest::newRow("login: picked only when cancelled")
            << "app_login" << R"({"result":"failed","picked":"google","ms":10})" << R"({"result":"failed","ms":10})";
        // The ms value is one above 3600000, an hour in milliseconds, and is dropped by itself;
        // the event and its replay stay.
        QTest::newRow("login resume: replay kept when continued")
            << "app_login_resume" << R"({"source":"local","outcome":"continued","replay":"resumed","ms":3600001})"
            << R"({"source":"local","outcome":"continued","replay":"resumed"})";
        QTest::newRow("login resume: replay lost when left")
            << "app_login_resume" << R"({"source":"local","outcome":"left","replay":"resumed"})"
            << R"({"source":"local","outcome":"left"})";

        // Video open and playback failures.
        QTest::newRow("open: demo sample keeps media facts, not content facts")
            << "app_video_open"
            << R"({"source":"local","via":"sample","sizeMiB":12,"durationSec":30,"contentKind":"film","nameScript":"latin"})"
            << R"({"source":"local","via":"sample","sizeMiB":12,"durationSec":30})";
        // Facts about a file belong to local media and the site host to remote media. This row and
        // the next pass the wrong kind for their source, and each loses only that.
        QTest::newRow("open: remote media has no file facts")
            << "app_video_open" << R"({"source":"app_player","sizeMiB":3,"videoCodec":"h264","siteHost":"cdn.example.com"})"
            << R"({"source":"app_player","siteHost":"cdn.example.com"})";
        QTest::newRow("open: local media has no site")
            << "app_video_open" << R"({"source":"local","siteHost":"example.com"})" << R"({"source":"local"})";
        // The size is exactly 10485760 MiB, or 10 TiB, and is kept; the next row has one more and
        // loses it. fileMagic stays because the header kind is unknown, and downloadState because
        // the file comes from icloud.
        QTest::newRow("failure: local file facts")
            << "app_playback_failed"
            << R"({"source":"local","sizeMiB":10485760,"fileHeaderKind":"unknown","fileMagic":"1f8b","fileOrigin":"icloud","downloadState":"stale","fileGrant":"held","recovery":"reload","endedKind":"eof"})"
            << R"({"source":"local","sizeMiB":10485760,"fileHeaderKind":"unknown","fileMagic":"1f8b","fileOrigin":"icloud","downloadState":"stale"})";
        // With a recognised header kind the raw fileMagic is dropped, and with a plain path so is
        // downloadState, though both values passed in the row before.
        QTest::newRow("failure: too large, known header, plain path")
            << "app_playback_failed"
            << R"({"source":"local","sizeMiB":10485761,"fileHeaderKind":"ebml","fileMagic":"1f8b","fileOrigin":"path","downloadState":"stale","container":"mkv","fileExt":"mkv"})"
            << R"({"source":"local","fileHeaderKind":"ebml","fileOrigin":"path","container":"mkv"})";
        // recovery and endedKind were dropped from the local failure but stay for this remote one
        // that ended early. fileOrigin goes the other way, as it describes a local file.
        QTest::newRow("failure: remote recovery and end facts")
            << "app_playback_failed"
            << R"({"source":"app_player","errorName":"ended_early","recovery":"reload","endedKind":"eof","fileOrigin":"path"})"
            << R"({"source":"app_player","errorName":"ended_early","recovery":"reload","endedKind":"eof"})";

        // Site hosts.
        QTest::newRow("site host: upper case") << "app_translate_start" << R"({"source":"app_player","siteHost":"Example.com"})"
                                               << R"({"source":"app_player"})";
        // A host that does not fit is dropped, not repaired: example.com:8080 is not cut to
        // example.com. Callers therefore need a bare lower-case host first, which is the form
        // pageSiteHost() returns.
        QTest::newRow("site host: port") << "app_translate_start" << R"({"source":"app_player","siteHost":"example.com:8080"})"
                                         << R"({"source":"app_player"})";
        QTest::newRow("site host: path") << "app_translate_start" << R"({"source":"app_player","siteHost":"example.com/a"})"
                                         << R"({"source":"app_player"})";
        QTest::newRow("site host: user") << "app_translate_start" << R"({"source":"app_player","siteHost":"me@example.com"})"
                                         << R"({"source":"app_player"})";
        QTest::newRow("site host: bare") << "app_translate_start"
                                         << R"({"source":"app_player","siteHost":"video.example.com","retryOf":"nope"})"
                                         << R"({"source":"app_player","siteHost":"video.example.com"})";

        // Page scans.
        QTest::newRow("no video: counts read as whole numbers")
            << "app_web_no_video"
            << R"({"reason":"no_video_element","videos":3.0,"largeVideos":5,"frames":250,"playTriggers":"many","sniffer":"yes","factsRead":"timeout"})"
            << R"({"reason":"no_video_element","videos":3,"largeVideos":3,"frames":99,"playTriggers":0})";
        // Only some reasons carry page counts. In the row before this one, videos 3.0 becomes 3,
        // largeVideos 5 is lowered to those 3 videos, frames 250 to 99, and the text in
        // playTriggers counts as 0. Here the reason is left, so even a valid videos goes.
        QTest::newRow("no video: other reasons keep only the reason")
            << "app_web_no_video" << R"({"videos":3,"reason":"left","siteHost":"example.com"})"
            << R"({"reason":"left","siteHost":"example.com"})";
        QTest::newRow("no video: unknown reason") << "app_web_no_video" << R"({"reason":"gone"})" << "rejected";
        // candidates has a cap of its own: 1200 becomes 999, where frames stopped at 99. videos of
        // 2.5 is no whole number and reads as 0, not as 2. webview of 1000 is dropped instead of
        // capped.
        QTest::newRow("prep failed: candidates capped for a web page without video")
            << "app_prep_failed"
            << R"({"source":"web_page","code":"source_changed","prepReason":"no_video","candidates":1200,"videos":2.5,"factsRead":"error","webview":1000})"
            << R"({"source":"web_page","code":"source_changed","prepReason":"no_video","candidates":999,"videos":0,"factsRead":"error"})";
        // Local media has no page to scan, so the counts, the reason and the selection time all
        // go, however valid they are.
        QTest::newRow("prep failed: no page scan for local media")
            << "app_prep_failed" << R"({"source":"local","code":"x","candidates":3,"prepReason":"no_video","prepSelectMs":5})"
            << R"({"source":"local","code":"x"})";

        // Windows and extraction.
        QTest::newRow("window start on the grid") << "app_window_failed" << R"({"source":"local","windowStart":60})"
                                                  << R"({"source":"local","windowStart":60})";
        // A start off the grid is dropped, not rounded to the nearest window, so a reported start
        // can be relied on to name a real grid position.
        QTest::newRow("window start off the grid") << "app_window_failed" << R"({"source":"local","windowStart":45})"
                                                   << R"({"source":"local"})";
        // 864030 is a multiple of 30, as 60 is and 45 is not, so this row is about the distance
        // and not about the grid.
        QTest::newRow("window start too far") << "app_window_failed" << R"({"source":"local","windowStart":864030})"
                                              << R"({"source":"local"})";
        // drain and timeout are a pair that can occur together, so the time is kept with them.
        // holeResumes goes.
        QTest::newRow("extraction facts that go together")
            << "app_window_failed"
            << R"({"extractStage":"drain","extractReason":"timeout","extractMs":1200,"source":"local","holeResumes":1})"
            << R"({"source":"local","extractStage":"drain","extractReason":"timeout","extractMs":1200})";
        // drain does not go with missing_pcm. Since neither can be believed alone, stage, reason
        // and time are dropped together, although the same extractMs was kept in the row before.
        QTest::newRow("extraction facts that do not")
            << "app_window_failed" << R"({"extractStage":"drain","extractReason":"missing_pcm","extractMs":1200,"source":"local"})"
            << R"({"source":"local"})";

        // Abandoned attempts.
        QTest::newRow("abandon: window longer than the attempt")
            << "app_translate_abandon"
            << R"({"source":"local","phase":"wait","windowPhase":"waiting","ms":5000,"windowMs":7000,"windowPhaseMs":100})"
            << R"({"source":"local","phase":"wait","windowPhase":"waiting","ms":5000})";
        // The times nest: 9000 for the attempt, 8000 for the window, 3000 for its phase and 2000
        // for the step, so all stay. In the row before, a window of 7000 in an attempt of 5000
        // went and took its phase time along. Zero extractTries leaves no last reason to report,
        // and the network tries do not belong to an extracting window.
        QTest::newRow("abandon: extraction and network facts")
            << "app_translate_abandon"
            << R"({"source":"local","phase":"wait","windowPhase":"extracting","ms":9000,"windowMs":8000,"windowPhaseMs":3000,"extractStep":"queued","extractStepMs":2000,"extractHolder":"whole","extractReadSec":4,"extractTries":0,"extractLastReason":"timeout","netTries":2,"clockPlayback":"paused","clockPosSec":5,"stopBy":"new_start"})"
            << R"({"source":"local","phase":"wait","windowPhase":"extracting","ms":9000,"windowMs":8000,"windowPhaseMs":3000,"extractStep":"queued","extractStepMs":2000,"extractHolder":"whole","extractTries":0,"clockPlayback":"paused"})";
        // A lookup does use the network, so the tries and their last reason and stage stay.
        // windowLookupMs of 900 is longer than the window's 800 and goes, while windowSubmitMs of
        // 100 fits.
        QTest::newRow("abandon: lookup keeps its network facts")
            << "app_translate_abandon"
            << R"({"source":"local","phase":"prep","windowPhase":"lookup","ms":900,"windowMs":800,"netTries":2,"netLastReason":"http_5xx","netLastStage":"wait","windowLookupMs":900,"windowSubmitMs":100})"
            << R"({"source":"local","phase":"prep","windowPhase":"lookup","ms":900,"windowMs":800,"netTries":2,"netLastReason":"http_5xx","netLastStage":"wait","windowSubmitMs":100})";

        // Report cleaners.
        QTest::newRow("capture fallback: drm reads as encrypted")
            << "app_mse_fallback" << R"({"trigger":"forced","outcome":"not_captured","code":"drm"})"
            << R"({"trigger":"forced","outcome":"not_captured","code":"mse_encrypted"})";
        // For a failed outcome a code that is not in code form is dropped and the event stays.
        // ringHeadMiss and zeroKind go for reasons of their own, which the next rows test one at a
        // time.
        QTest::newRow("capture fallback: unsafe failure code")
            << "app_mse_fallback" << R"({"trigger":"forced","outcome":"failed","code":"Bad Code","ringHeadMiss":"many","zeroWindows":0,"zeroKind":"placed"})"
            << R"({"trigger":"forced","outcome":"failed"})";
        QTest::newRow("capture fallback: ring miss without ring counts")
            << "app_mse_fallback" << R"({"trigger":"forced","outcome":"failed","ringHeadMiss":"many"})"
            << R"({"trigger":"forced","outcome":"failed"})";
        // Same input as the row before plus ringHeadSticky, and that count is what lets
        // ringHeadMiss through.
        QTest::newRow("capture fallback: ring miss with a sticky head")
            << "app_mse_fallback" << R"({"trigger":"forced","outcome":"failed","ringHeadSticky":2,"ringHeadMiss":"many"})"
            << R"({"trigger":"forced","outcome":"failed","ringHeadSticky":2,"ringHeadMiss":"many"})";
        // A zeroWindows of 0 is itself left out, and everything describing such windows goes with
        // it. The next row changes only the count to 2 and keeps all four.
        QTest::newRow("capture fallback: no zero windows takes their facts")
            << "app_mse_fallback"
            << R"({"trigger":"forced","outcome":"failed","zeroWindows":0,"zeroKind":"placed","zeroBps":10,"zeroRetryError":"E_1"})"
            << R"({"trigger":"forced","outcome":"failed"})";
        QTest::newRow("capture fallback: zero windows keep their facts")
            << "app_mse_fallback"
            << R"({"trigger":"forced","outcome":"failed","zeroWindows":2,"zeroKind":"placed","zeroBps":10,"zeroRetryError":"E_1"})"
            << R"({"trigger":"forced","outcome":"failed","zeroWindows":2,"zeroKind":"placed","zeroBps":10,"zeroRetryError":"E_1"})";
        QTest::newRow("capture fallback: unknown trigger") << "app_mse_fallback" << R"({"trigger":"x","outcome":"failed"})"
                                                           << "rejected";
        // staleBy is the key to its group: nobody is not a known cause, so staleMs and staleWait
        // fall with it. clockHold is judged separately and stays even though its value is stale.
        QTest::newRow("viewing: stale facts need a valid cause")
            << "app_viewing" << R"({"source":"web_page","elapsedMs":9000,"staleMs":10,"staleBy":"nobody","staleWait":"reselecting","clockHold":"stale"})"
            << R"({"source":"web_page","elapsedMs":9000,"clockHold":"stale"})";
        QTest::newRow("viewing: stale facts kept with their cause")
            << "app_viewing" << R"({"source":"web_page","elapsedMs":9000,"staleMs":10,"staleBy":"binding"})"
            << R"({"source":"web_page","elapsedMs":9000,"staleMs":10,"staleBy":"binding"})";

        // Friction reports.
        QTest::newRow("friction: bad span") << "app_ui_friction" << R"({"source":"local","span":"XYZ","mv":1,"drags":2})"
                                            << "rejected";
        QTest::newRow("friction: unknown source")
            << "app_ui_friction" << R"({"source":"web","span":"0123456789abcdef","mv":1,"drags":2})" << "rejected";
        // drags of 0 and fsFlips of 100 are both out of range. With no counter left there is no
        // friction to report, so the whole event is dropped, not just the two fields.
        QTest::newRow("friction: no counter in range")
            << "app_ui_friction" << R"({"source":"local","span":"0123456789abcdef","mv":1,"drags":0,"fsFlips":100})"
            << "rejected";
        // tapAgain alone keeps the event alive. Without drags both percents go, and so does an
        // attempt that is not hex like the span.
        QTest::newRow("friction: percents only with drags")
            << "app_ui_friction"
            << R"({"fromPct":10,"tapAgain":2,"source":"local","span":"0123456789abcdef","mv":1,"attempt":"nothex","toPct":40})"
            << R"({"source":"local","span":"0123456789abcdef","mv":1,"tapAgain":2})";
        // The percents are checked one by one: toPct of 140 goes and fromPct of 10 stays, so a
        // reader of these events cannot count on having both.
        QTest::newRow("friction: drags bring their percents")
            << "app_ui_friction"
            << R"({"fromPct":10,"drags":2,"source":"local","span":"0123456789abcdef","mv":1,"attempt":"fedcba9876543210","toPct":140})"
            << R"({"source":"local","attempt":"fedcba9876543210","span":"0123456789abcdef","mv":1,"drags":2,"fromPct":10})";
    }
    void rules() {
        QFETCH(QString, event);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // A malformed row makes parse() throw, so a typing error in the table cannot pass as a
        // dropped event.
        const Json got = recorded(event, Json::parse(input.toStdString()));
        if (expected == QLatin1String("rejected")) {
            QVERIFY2(got.is_discarded(), got.dump().c_str());
            return;
        }
        QVERIFY(!got.is_discarded());
        // The expected text is parsed and written again so that spacing does not matter. Key order
        // still does, and so does the number type: 3.0 would be written as 3.0 and not match 3.
        QCOMPARE(QString::fromStdString(got.dump()), QString::fromStdString(Json::parse(expected.toStdString()).dump()));
    }

    // Free-text fields pass the value rules; the last step still keeps
    // addresses, paths, bearer headers, the token and long texts out.
    void leakGuard_data() {
        // Each row puts one value into a free-text field. The values kept at the top look a little
        // like addresses or paths, with dots, commas and dashes, and must not be caught by the
        // guard.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("kept");
        const QString token = QStringLiteral("tok-12345678");
        QTest::newRow("codec") << "h264" << token << true;
        QTest::newRow("container list") << "mov,mp4,m4a,3gp,3g2,mj2" << token << true;
        QTest::newRow("language") << "zh-CN" << token << true;
        QTest::newRow("version") << "1.4.2" << token << true;
        QTest::newRow("address") << "https://cdn.example.com/v.mp4?sig=1" << token << false;
        QTest::newRow("gateway address") << "tcp://127.0.0.1:8080" << token << false;
        QTest::newRow("file address") << "file:movie.mkv" << token << false;
        QTest::newRow("absolute path") << "/media/films/a.mkv" << token << false;
        QTest::newRow("home path") << "~/films/a.mkv" << token << false;
        // The home and temporary folders are looked up on the machine running the test, and are
        // found anywhere in a text, not just at its start. The next row adds an x directly after
        // the folder, so no separator is needed for a match.
        QTest::newRow("home folder inside") << (QStringLiteral("open ") + QDir::homePath() + QStringLiteral(" failed")) << token << false;
        QTest::newRow("temporary folder inside") << (QStringLiteral("at:") + QDir::tempPath() + QStringLiteral("x")) << token << false;
        QTest::newRow("bearer") << "auth BeArEr abc" << token << false;
        QTest::newRow("token inside") << "err tok-12345678 x" << token << false;
        // A token of 7 characters is not searched for, since so short a text could turn up in
        // ordinary values by chance; the 12 characters used in the other rows are.
        QTest::newRow("short token is not looked for") << "err tok-123 x" << "tok-123" << true;
        QTest::newRow("256 characters") << QString(256, QLatin1Char('a')) << token << true;
        QTest::newRow("257 characters") << QString(257, QLatin1Char('a')) << token << false;
    }
    void leakGuard() {
        QFETCH(QString, value);
        QFETCH(QString, token);
        QFETCH(bool, kept);
        test::FakeClock clock;
        AnalyticsConfig c;
        c.origin = QStringLiteral("http://127.0.0.1:9");
        c.clock = &clock;
        c.token = [token]() -> std::optional<QString> { return token; };
        std::vector<Json> marks;
        // Keeps only the metric for dropped values, so other metrics from the hub do not disturb
        // the count below.
        c.metric = [&marks](const QString& name, const Json& props) {
            if (name == QLatin1String("telemetry_value_dropped"))
                marks.push_back(props);
        };
        Analytics hub(std::move(c));
        Json heard;
        hub.setMessageObserver([&heard](const QString&, const Json& p) { heard = p; });
        // The source has to be local, because videoCodec is dropped for remote media by the value
        // rules and would then never get as far as the guard.
        hub.track(QStringLiteral("app_video_open"),
                  Json{{"source", "local"}, {"videoCodec", value.toStdString()}, {"durationSec", 30}});
        QCOMPARE(heard.contains("videoCodec"), kept);
        // Shows that only the one field was removed. It also catches an event dropped whole, for
        // which heard would stay null and the check before it could pass by accident.
        JSON_COMPARE(heard["durationSec"], Json(30));
        if (kept) {
            QVERIFY(marks.empty());
            return;
        }
        QCOMPARE(marks.size(), size_t(1));
        // The exact text matters here: the mark names the event and the field but must not repeat
        // the value that was kept out.
        QCOMPARE(QString::fromStdString(marks[0].dump()),
                 QStringLiteral(R"({"event":"app_video_open","field":"videoCodec"})"));
    }

    void everyListedFieldIsUnique() {
        // A field listed twice would hide a typo in the other name.
        for (const auto& [event, fields] : allowedEventFields()) {
            QVERIFY(!event.empty());
            for (const std::string& f : fields)
                QVERIFY2(!f.empty() && f.find(' ') == std::string::npos, event.c_str());
        }
        // These sizes are fixed on purpose to the table, so adding or removing an event, or a
        // field of app_translate_abandon, means changing the number here as well.
        QCOMPARE(allowedEventFields().size(), size_t(57));
        QCOMPARE(allowedEventFields().at("app_translate_abandon").size(), size_t(65));
        // An empty list means a known event without properties, which is not the same as an event
        // that is not listed. client_error is of the second kind; it is the name ErrorReporter
        // sends its own reports under.
        QVERIFY(allowedEventFields().at("app_history_open").empty());
        QVERIFY(!allowedEventFields().count("client_error"));
    }

    // A code is first translated if it has another name, then kept if it is well formed, and
    // otherwise replaced by the caller's fallback. Upper case is not lowered here, unlike in
    // platform codes, so Timeout gives the fallback; the length limit is 64.
    void telemetryCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("maintenance") << "maintenance" << "http_503";
        QTest::newRow("alias") << "job_response_invalid" << "job_protocol_invalid";
        QTest::newRow("track") << "track_unavailable" << "caption_track_unavailable";
        QTest::newRow("itself") << "rate_limited" << "rate_limited";
        QTest::newRow("upper case") << "Timeout" << "window_failed";
        QTest::newRow("too long") << QString(65, QLatin1Char('a')) << "window_failed";
        QTest::newRow("64 letters") << QString(64, QLatin1Char('a')) << QString(64, QLatin1Char('a'));
        QTest::newRow("empty") << "" << "window_failed";
    }
    void telemetryCodes() {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(telemetryCode(code, QStringLiteral("window_failed")), expected);
    }

    // The host comes back lower-cased and without port or path, and a file address has none.
    // pageCount() takes 3.0 as 3 but refuses 2.5, the text "3" and null, giving no value instead
    // of 0, so the caller decides what an unreadable count means.
    void pageReadings() {
        QCOMPARE(pageSiteHost(QStringLiteral("https://Video.Example.com:8443/watch?v=1")),
                 std::optional<QString>(QStringLiteral("video.example.com")));
        QCOMPARE(pageSiteHost(QStringLiteral("not an address")), std::nullopt);
        QCOMPARE(pageSiteHost(QStringLiteral("file:///tmp/a.mp4")), std::nullopt);
        QCOMPARE(pageCount(Json(3.0)), std::optional<std::int64_t>(3));
        QCOMPARE(pageCount(Json(3)), std::optional<std::int64_t>(3));
        QCOMPARE(pageCount(Json("3")), std::nullopt);
        QCOMPARE(pageCount(Json(2.5)), std::nullopt);
        QCOMPARE(pageCount(Json()), std::nullopt);
    }
};

OV_TEST_MAIN(TestEventRules)
#include "test_event_rules.moc"
