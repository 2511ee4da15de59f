// The acquisition survey's data side against the fake service on the fake
// clock: the answer record, clipping, the bodies of the three requests and
// every error row, the first-launch hand-over and the prompt after viewing.

#include "app/core/store/preferences.h"
#include "app/telemetry/acquisition.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Compares the serialised text, so key order counts as well as content: ordered_json keeps
// insertion order, and a body with the same keys in another order fails. It is a macro because
// QCOMPARE leaves the calling function on failure. Callers wrap a braced Json in parentheses, or
// its commas would split the macro arguments.
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// The smallest body the client takes as a success. With status 500 it still counts as a failure,
// which the first-launch failure test relies on.
const Json kOk{{"ok", true}};

// One recorded tracking call, kept in call order in _events.
struct Event {
    QString name;
    Json props;
};

// What a request ended with: its result, or the code and status of its failure.
template <typename T>
struct Outcome {
    // Empty when the request threw. For skip and save T is itself an optional, so a set value
    // holding nullopt means a success without a record.
    std::optional<T> value;
    QString code;
    // Stays empty for failures that have no HTTP status, such as signed_out and network.
    std::optional<int> status;
};

// Drives the task to its end through waitForOrThrow and turns a request failure into data, so a
// test can compare its code and status. Another exception type is not caught here and ends the
// test.
template <typename T>
Outcome<T> run(QCoro::Task<T> task) {
    Outcome<T> out;
    try {
        out.value = waitForOrThrow(std::move(task));
    } catch (const AcquisitionRequestException& e) {
        out.code = e.code();
        out.status = e.status();
    }
    return out;
}

}  // namespace

// Qt Test finds the tests through the private slots. A slot ending in _data fills the rows for the
// slot it is named after, and init and cleanup run around each row, so rows share no service,
// clock or events.
class TestAcquisition : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parseRecord_data();
    void parseRecord();
    void clipText_data();
    void clipText();
    void labels();
    void exceptionText();
    void surveyEvent();

    void bodies_data();
    void bodies();
    void presentAnswer();
    void signedOutSendsNothing();
    void errorRows_data();
    void errorRows();
    void timeout();

    void firstLaunch_data();
    void firstLaunch();
    void firstLaunchFailureKeepsTheSource();

    void promptOncePerRun();
    void promptSwitchEndOffersNothing();
    void promptWaitsForTheClaim_data();
    void promptWaitsForTheClaim();

private:
    // Signed in by default; pass std::nullopt to get a client for a signed-out user.
    AcquisitionApi api(std::optional<QString> token = QStringLiteral("tok"));

    std::unique_ptr<FakeService> _service;
    std::unique_ptr<FakeClock> _clock;
    std::shared_ptr<HttpClient> _http;
    // Counts the calls of the session's refreshAccount callback.
    int _refreshes = 0;
    QList<Event> _events;
};

// Starts each test function and each data row from zero, so request, refresh and event counts can
// be compared as absolute numbers.
void TestAcquisition::init() {
    _service = std::make_unique<FakeService>();
    _clock = std::make_unique<FakeClock>();
    _http = createHttpClient();
    _refreshes = 0;
    _events.clear();
}

// Drops the fixture's share of the HTTP client before the service it talks to. The clock stays
// until the next init replaces it.
void TestAcquisition::cleanup() {
    _http.reset();
    _service.reset();
}

// Wires a client to the fixture's service, clock and refresh counter. The session holds a bare
// pointer to the clock and a callback that captures this, so the client must not outlive the test
// function that asked for it.
AcquisitionApi TestAcquisition::api(std::optional<QString> token) {
    AcquisitionSession session;
    session.origin = _service->baseUrl();
    session.headers = {{"X-OV-Client-Kind", "app"}};
    // Captured by value, because the parameter is gone once the client has been returned.
    session.token = [token] { return token; };
    session.http = _http;
    session.clock = _clock.get();
    session.refreshAccount = [this] { ++_refreshes; };
    return AcquisitionApi(std::move(session));
}

void TestAcquisition::parseRecord_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");  // source|detail|wanted|pending, or "none"
    QTest::newRow("full") << R"({"source":"reddit","detail":"r/x","wanted":"dramas","promptPending":true})"
                          << "reddit|r/x|dramas|1";
    // An unlisted source is dropped, but the rest of the record is still read.
    QTest::newRow("unknown source") << R"({"source":"fax","promptPending":false})" << "-|||0";
    // Each field of the wrong type falls back to its default by itself: the text "true" is not the
    // boolean, so promptPending stays false.
    QTest::newRow("wrong types") << R"({"source":3,"detail":null,"wanted":[1],"promptPending":"true"})"
                                 << "-|||0";
    QTest::newRow("skipped has no effect") << R"({"skipped":true})" << "-|||0";
    // A value that is not an object gives no state, unlike an object without useful fields, which
    // gives an empty one.
    QTest::newRow("not an object") << R"(["reddit"])" << "none";
    QTest::newRow("null") << "null" << "none";
}

// Flattens the parsed state into one text to compare it in a single step: the full row becomes
// reddit|r/x|dramas|1. A missing source is written as "-" to tell it from an empty text.
void TestAcquisition::parseRecord() {
    QFETCH(QString, json);
    QFETCH(QString, expected);
    const auto state = AcquisitionState::parse(Json::parse(json.toStdString()));
    if (expected == QLatin1String("none")) {
        QVERIFY(!state);
        return;
    }
    QVERIFY(state);
    const QString got = QStringList{state->source.value_or(QStringLiteral("-")), state->detail, state->wanted,
                                    state->promptPending ? QStringLiteral("1") : QStringLiteral("0")}
                            .join(u'|');
    QCOMPARE(got, expected);
}

void TestAcquisition::clipText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString a130 = QString(130, u'a');
    QTest::newRow("130 characters") << a130 << QString(120, u'a');
    // Shows that trimming follows the cut: the first 120 characters are 119 letters and one space,
    // and the trim then leaves 119. Trimming first would leave that space at the end.
    QTest::newRow("cut then trimmed") << QString(119, u'a') + QStringLiteral("  bbb") << QString(119, u'a');
    // Control characters turn into spaces, and the outer ones are then trimmed away. The DEL at
    // the end goes the same way as the line break and the tab.
    QTest::newRow("line break and tab") << QStringLiteral(" one\ntwo\tthree\x7f ") << QStringLiteral("one two three");
    // 121 code points of two UTF-16 units each: never cut inside a pair.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The input has 242 UTF-16 units and the result 240. A limit counted in units would keep 60
    // emoji instead of 120.
    QTest::newRow("code points") << emoji.repeated(121) << emoji.repeated(120);
    QTest::newRow("empty") << QString() << QString();
}

void TestAcquisition::clipText() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(clipAcquisitionText(text), expected);
}

// Every listed source needs a label, and all but "friend" and "other" also need a detail question
// and a hint. A new source changes the count here and must follow the same rule or be added to the
// exceptions.
void TestAcquisition::labels() {
    QCOMPARE(acquisitionSourceIds().size(), 10);
    for (const QString& id : acquisitionSourceIds()) {
        // Passing the id as the message names the source that failed, which the loop would
        // otherwise hide.
        QVERIFY2(acquisitionSourceLabel(id), qPrintable(id));
        const bool asks = id != QLatin1String("friend") && id != QLatin1String("other");
        QCOMPARE(acquisitionDetailQuestion(id).has_value(), asks);
        QCOMPARE(acquisitionDetailHint(id).has_value(), asks);
    }
    QVERIFY(!acquisitionSourceLabel(QStringLiteral("fax")));
    QVERIFY(!acquisitionSourceLabel(std::nullopt));
    QVERIFY(!currentStoreReviewEntryUrl());
}

// A missing status is written as the word null, so the text keeps the same two-part shape.
void TestAcquisition::exceptionText() {
    QCOMPARE(AcquisitionRequestException(QStringLiteral("http_5xx"), 503).text(),
             QStringLiteral("AcquisitionRequestException(http_5xx, 503)"));
    QCOMPARE(AcquisitionRequestException(QStringLiteral("timeout"), std::nullopt).text(),
             QStringLiteral("AcquisitionRequestException(timeout, null)"));
}

// Checks which keys an event carries: step and trigger in each one, action when it is passed, code
// when an error is passed, and status when that error has one.
void TestAcquisition::surveyEvent() {
    const AcquisitionEvents events = [this](const QString& name, const Json& props) { _events.append({name, props}); };
    trackAcquisition(events, QStringLiteral("shown"), QStringLiteral("account"));
    const AcquisitionRequestException error(QStringLiteral("invalid"), 400);
    trackAcquisition(events, QStringLiteral("failed"), QStringLiteral("after_cue"), QStringLiteral("save"), &error);
    const AcquisitionRequestException noStatus(QStringLiteral("network"), std::nullopt);
    trackAcquisition(events, QStringLiteral("failed"), QStringLiteral("first_launch"), QStringLiteral("skip"), &noStatus);
    // A recording that throws is swallowed; no callback records nothing.
    trackAcquisition([](const QString&, const Json&) { throw std::runtime_error("down"); }, QStringLiteral("shown"),
                     QStringLiteral("account"));
    trackAcquisition({}, QStringLiteral("shown"), QStringLiteral("account"));
    // Five calls leave three events, since the throwing callback and the empty one add nothing.
    QCOMPARE(_events.size(), 3);
    QCOMPARE(_events[0].name, QStringLiteral("app_acquisition_survey"));
    JSON_COMPARE(_events[0].props, (Json{{"step", "shown"}, {"trigger", "account"}}));
    JSON_COMPARE(_events[1].props,
                 (Json{{"step", "failed"}, {"trigger", "after_cue"}, {"action", "save"}, {"code", "invalid"},
                       {"status", 400}}));
    JSON_COMPARE(_events[2].props,
                 (Json{{"step", "failed"}, {"trigger", "first_launch"}, {"action", "skip"}, {"code", "network"}}));
}

void TestAcquisition::bodies_data() {
    QTest::addColumn<QString>("call");  // present, skip, or save:<source>
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("refreshes");
    // Asking whether to present leaves the account alone, while a successful skip or save
    // refreshes it once.
    QTest::newRow("present") << "present" << "" << "" << R"({"action":"present"})" << 0;
    QTest::newRow("skip") << "skip" << "" << "" << R"({"action":"skip"})" << 1;
    // The detail goes through the same clipping as in clipText, which removes its outer spaces.
    QTest::newRow("save with detail") << "save:reddit" << " r/CDrama " << "dramas"
                                      << R"({"action":"save","source":"reddit","detail":"r/CDrama","wanted":"dramas"})"
                                      << 1;
    // A detail given for a source without a detail question is replaced by an empty text. The key
    // stays in the body, so a save has the same four keys whatever its source.
    QTest::newRow("friend has no detail") << "save:friend" << "Ann" << ""
                                          << R"({"action":"save","source":"friend","detail":"","wanted":""})" << 1;
    QTest::newRow("other has no detail") << "save:other" << "Ann" << "x"
                                         << R"({"action":"save","source":"other","detail":"","wanted":"x"})" << 1;
    // The unlisted id itself is sent unchanged; only its detail is dropped.
    QTest::newRow("unknown id has no detail") << "save:fax" << "Ann" << ""
                                              << R"({"action":"save","source":"fax","detail":"","wanted":""})" << 1;
    // The client clips both texts itself before sending: 130 letters become 120, and the line
    // break becomes a space.
    QTest::newRow("long detail and line break")
        << "save:tiktok" << QString(130, u'd') << QStringLiteral("a\nb")
        << QStringLiteral(R"({"action":"save","source":"tiktok","detail":"%1","wanted":"a b"})").arg(QString(120, u'd'))
        << 1;
}

// Runs the call named by the row against one shared answer, then checks the parsed record, the
// headers, the exact body and the number of account refreshes.
void TestAcquisition::bodies() {
    QFETCH(QString, call);
    QFETCH(QString, detail);
    QFETCH(QString, wanted);
    QFETCH(QString, body);
    QFETCH(int, refreshes);
    _service->on("POST", QString::fromLatin1(AcquisitionApi::kPath),
                 FakeAnswer::json(200, {{"ok", true}, {"acquisition", {{"source", "reddit"}}}}));
    AcquisitionApi client = api();
    std::optional<AcquisitionState> state;
    if (call == QLatin1String("present")) {
        const auto out = run(client.present());
        QVERIFY(out.value);
        state = out.value->state;
    } else if (call == QLatin1String("skip")) {
        // run gives an optional inside an optional. value_or flattens it, so a failed request and
        // an answer without a record both end as nullopt and are caught by the check below.
        state = run(client.skip()).value.value_or(std::nullopt);
    } else {
        // section with start 1 takes what follows the first colon, so save:reddit gives reddit.
        state = run(client.save(call.section(u':', 1), detail, wanted)).value.value_or(std::nullopt);
    }
    QVERIFY(state);
    QCOMPARE(state->source, std::optional<QString>(QStringLiteral("reddit")));
    QCOMPARE(_service->count(QString::fromLatin1(AcquisitionApi::kPath)), 1);
    const RecordedRequest request = _service->last();
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("X-OV-Client-Kind"), QByteArray("app"));
    JSON_COMPARE(request.json(), Json::parse(body.toStdString()));
    QCOMPARE(_refreshes, refreshes);
}

// The first answer carries both parts. The second has the text "yes" instead of a boolean and no
// record, which must read as "do not show" and "no state" without failing the request.
void TestAcquisition::presentAnswer() {
    // The answers are used up in order, one for each request.
    _service->route("POST", QString::fromLatin1(AcquisitionApi::kPath))
        .answers({FakeAnswer::json(200, {{"ok", true}, {"showPrompt", true}, {"acquisition", {{"promptPending", true}}}}),
                  FakeAnswer::json(200, {{"ok", true}, {"showPrompt", "yes"}})});
    AcquisitionApi client = api();
    const auto first = run(client.present());
    QVERIFY(first.value && first.value->show);
    QVERIFY(first.value->state && first.value->state->promptPending);
    const auto second = run(client.present());
    QVERIFY(second.value && !second.value->show && !second.value->state);
}

// The service would answer 200 here, so the failure code together with zero requests shows that
// the client stops before it sends.
void TestAcquisition::signedOutSendsNothing() {
    _service->on("POST", QString::fromLatin1(AcquisitionApi::kPath), FakeAnswer::json(200, kOk));
    AcquisitionApi client = api(std::nullopt);
    const auto out = run(client.skip());
    QCOMPARE(out.code, QStringLiteral("signed_out"));
    QCOMPARE(out.status, std::nullopt);
    QCOMPARE(_service->requests().size(), 0);
}

void TestAcquisition::errorRows_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("codeStatus");  // -1: none
    QTest::addColumn<int>("refreshes");
    // An unauthorized answer is the one failure that refreshes the account.
    QTest::newRow("401") << 401 << QByteArray("{}") << false << "unauthorized" << 401 << 1;
    QTest::newRow("400") << 400 << QByteArray("{}") << false << "invalid" << 400 << 0;
    QTest::newRow("403") << 403 << QByteArray("{}") << false << "http_4xx" << 403 << 0;
    // A redirect is reported under the http_4xx code but keeps its own status, 302.
    QTest::newRow("redirect not followed") << 302 << QByteArray() << false << "http_4xx" << 302 << 0;
    QTest::newRow("503") << 503 << QByteArray("{}") << false << "http_5xx" << 503 << 0;
    QTest::newRow("ok false") << 200 << QByteArray(R"({"ok":false})") << false << "bad_response" << 200 << 0;
    QTest::newRow("not an object") << 200 << QByteArray("[true]") << false << "bad_response" << 200 << 0;
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << false << "bad_response" << 200 << 0;
    // The byte 0xff cannot occur in UTF-8. The object around it has ok set to true, so the
    // encoding is what makes the answer fail.
    QTest::newRow("not UTF-8") << 200 << QByteArray("{\"ok\":true,\"a\":\"\xff\"}") << false << "bad_response" << 200
                               << 0;
    // The padding alone is 71,680 bytes. The JSON is otherwise valid with ok set to true, so the
    // size is the reason for the failure.
    QTest::newRow("too large") << 200 << QByteArray(R"({"ok":true,"pad":")") + QByteArray(70 * 1024, 'x') + "\"}"
                               << false << "bad_response" << 200 << 0;
    // No response arrives, so the status column is unused and the failure carries no status.
    QTest::newRow("connection dropped") << 0 << QByteArray() << true << "network" << -1 << 0;
}

// Sends one save per row and checks that it fails with the expected code, status and number of
// refreshes.
void TestAcquisition::errorRows() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    QFETCH(QString, code);
    QFETCH(int, codeStatus);
    QFETCH(int, refreshes);
    FakeAnswer answer = drop ? FakeAnswer::drop()
                      : status == 302 ? FakeAnswer::redirect(302, _service->url(QStringLiteral("/elsewhere")).toEncoded())
                                      : FakeAnswer::text(status, body, "application/json");
    _service->on("POST", QString::fromLatin1(AcquisitionApi::kPath), answer);
    // The redirect target would answer with a success. A client that followed the redirect would
    // therefore pass a value back and raise the count checked at the end.
    _service->on("POST", QStringLiteral("/elsewhere"), FakeAnswer::json(200, kOk));
    AcquisitionApi client = api();
    const auto out = run(client.save(QStringLiteral("x"), QString(), QString()));
    QVERIFY(!out.value);
    QCOMPARE(out.code, code);
    QCOMPARE(out.status, codeStatus < 0 ? std::nullopt : std::optional<int>(codeStatus));
    QCOMPARE(_refreshes, refreshes);
    QCOMPARE(_service->count(QStringLiteral("/elsewhere")), 0);
}

// Pins the time limit of a request at exactly 15 seconds on the fake clock.
void TestAcquisition::timeout() {
    // Holds the answer back for 60 seconds, so the client's own limit comes first.
    _service->on("POST", QString::fromLatin1(AcquisitionApi::kPath), FakeAnswer::json(200, kOk).after(60s));
    AcquisitionApi client = api();
    std::optional<QString> code;
    bool done = false;
    // The state is passed as reference parameters and not captured. The lambda object is destroyed
    // at the end of this statement while the coroutine is still suspended, so captures would
    // dangle; the referenced locals live on.
    auto task = [](AcquisitionApi& c, std::optional<QString>& code, bool& done) -> QCoro::Task<> {
        try {
            auto presenting = c.present();
            co_await std::move(presenting);
        } catch (const AcquisitionRequestException& e) {
            code = e.code();
        }
        done = true;
    }(client, code, done);
    // The request must be under way before the fake time moves.
    QVERIFY(_service->waitForRequests(1));
    // At 14,999 ms the call is still waiting; the next millisecond makes 15,000 and ends it.
    _clock->advance(14'999ms);
    QVERIFY(!done);
    _clock->advance(1ms);
    // QTRY_VERIFY keeps the event loop running, which gives the coroutine a chance to resume and
    // set the flag.
    QTRY_VERIFY(done);
    QCOMPARE(code, std::optional<QString>(QStringLiteral("timeout")));
}

void TestAcquisition::firstLaunch_data() {
    QTest::addColumn<QString>("stored");  // "" : nothing stored
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("arrived");
    QTest::addColumn<QString>("state");   // "none", "pending", "answered"
    QTest::addColumn<QString>("step");    // "" : no event
    QTest::addColumn<int>("saves");
    QTest::addColumn<bool>("removed");
    QTest::newRow("nothing stored") << "" << true << true << "pending" << "" << 0 << false;
    // An unlisted id is neither sent nor removed.
    QTest::newRow("unknown id left in place") << "fax" << true << true << "pending" << "" << 0 << false;
    // Being signed out, or the record not having arrived, settles nothing yet: the source stays
    // stored for a later notification.
    QTest::newRow("signed out") << "reddit" << false << true << "pending" << "" << 0 << false;
    QTest::newRow("record not arrived") << "reddit" << true << false << "pending" << "" << 0 << false;
    // Once the record has arrived, a missing or already answered survey makes the stored source
    // useless, so it is removed without a request.
    QTest::newRow("no state: discarded") << "reddit" << true << true << "none" << "discarded" << 0 << true;
    QTest::newRow("answered: discarded") << "reddit" << true << true << "answered" << "discarded" << 0 << true;
    QTest::newRow("pending: submitted") << "reddit" << true << true << "pending" << "submitted" << 1 << true;
}

// Calls submit once per row with a save callback that succeeds, then checks the request, the event
// and whether the preference is still there.
void TestAcquisition::firstLaunch() {
    QFETCH(QString, stored);
    QFETCH(bool, signedIn);
    QFETCH(bool, arrived);
    QFETCH(QString, state);
    QFETCH(QString, step);
    QFETCH(int, saves);
    QFETCH(bool, removed);
    const QString key = QString::fromLatin1(FirstLaunchAcquisition::kPreference);
    PreferencesStore prefs(QDir::temp().filePath(QStringLiteral("acq-prefs.json")));
    // All rows run in one process and use the same file, so a value left by the row before must go
    // first.
    prefs.remove(key);
    if (!stored.isEmpty())
        prefs.setString(key, stored);
    QStringList saved;
    // The callback returns no record. submit still counts that as a success, because a failure is
    // told by an exception.
    FirstLaunchAcquisition handOver(
        prefs,
        [&saved](QString source, QString detail, QString wanted) -> QCoro::Task<std::optional<AcquisitionState>> {
            saved << QStringList{source, detail, wanted}.join(u'|');
            co_return std::nullopt;
        },
        [this](const QString& name, const Json& props) { _events.append({name, props}); });
    // A stored source counts as pending when it is a listed id, whatever the account state.
    QCOMPARE(handOver.hasPending(), acquisitionSourceIds().contains(stored));
    std::optional<AcquisitionState> given;
    if (state != QLatin1String("none")) {
        given = AcquisitionState{};
        given->promptPending = state == QLatin1String("pending");
        if (state == QLatin1String("answered"))
            given->source = QStringLiteral("x");
    }
    waitForOrThrow(handOver.submit(arrived, given, signedIn));
    QCOMPARE(saved.size(), saves);
    if (saves)
        QCOMPARE(saved.first(), QStringLiteral("reddit||"));
    QCOMPARE(_events.size(), step.isEmpty() ? 0 : 1);
    if (!step.isEmpty())
        JSON_COMPARE(_events.first().props, (Json{{"step", step.toStdString()}, {"trigger", "first_launch"}}));
    // The key is absent if it was removed or was not stored to begin with, as in the first row.
    QCOMPARE(!prefs.contains(key), removed || stored.isEmpty());
    // The busy flag must be cleared on each way out of submit, or later notifications would be
    // turned away.
    QVERIFY(!handOver.busy());
}

// Uses the real client instead of a scripted callback, so the failure travels from the HTTP status
// to the event. The source must survive it, because it is the only copy of the user's answer.
void TestAcquisition::firstLaunchFailureKeepsTheSource() {
    const QString key = QString::fromLatin1(FirstLaunchAcquisition::kPreference);
    PreferencesStore prefs(QDir::temp().filePath(QStringLiteral("acq-prefs-fail.json")));
    prefs.setString(key, QStringLiteral("ai"));
    // The 500 answers the first attempt and the 200 the retry.
    _service->route("POST", QString::fromLatin1(AcquisitionApi::kPath))
        .answers({FakeAnswer::json(500, kOk), FakeAnswer::json(200, kOk)});
    AcquisitionApi client = api();
    FirstLaunchAcquisition handOver(
        prefs,
        [&client](QString source, QString detail, QString wanted) { return client.save(source, detail, wanted); },
        [this](const QString& name, const Json& props) { _events.append({name, props}); });
    AcquisitionState pending;
    pending.promptPending = true;
    // Two notifications at once: the busy flag lets one request through.
    auto first = handOver.submit(true, pending, true);
    auto second = handOver.submit(true, pending, true);
    // The second call ends without a request or an event of its own, which the counts of one below
    // confirm.
    waitForOrThrow(std::move(second));
    waitForOrThrow(std::move(first));
    QCOMPARE(_service->count(QString::fromLatin1(AcquisitionApi::kPath)), 1);
    QVERIFY(prefs.contains(key));
    QCOMPARE(_events.size(), 1);
    JSON_COMPARE(_events[0].props, (Json{{"step", "failed"}, {"trigger", "first_launch"}, {"action", "save"},
                                         {"code", "http_5xx"}, {"status", 500}}));
    // The next notification tries again.
    waitForOrThrow(handOver.submit(true, pending, true));
    QVERIFY(!prefs.contains(key));
    JSON_COMPARE(_events.last().props, (Json{{"step", "submitted"}, {"trigger", "first_launch"}}));
    JSON_COMPARE(_service->last().json(), (Json{{"action", "save"}, {"source", "ai"}, {"detail", ""}, {"wanted", ""}}));
}

namespace {

// A prompt with scriptable callbacks that counts what it was asked.
struct PromptRig {
    // The callbacks read these switches when they are called, so a test can change them after the
    // prompt has been built.
    bool eligible = true;
    bool foreground = true;
    bool showOpens = true;
    // When set, present throws this code with status 503.
    std::optional<QString> presentFails;
    bool presentShows = true;
    int presents = 0;
    int shows = 0;
    QList<Json> events;

    // The callbacks capture this, so the rig must be declared before the prompt and outlive it.
    AcquisitionPrompt::Callbacks callbacks() {
        AcquisitionPrompt::Callbacks c;
        c.eligible = [this] { return eligible; };
        c.isForeground = [this] { return foreground; };
        c.present = [this]() -> QCoro::Task<AcquisitionApi::Presented> {
            // Counted before the throw, so a failed attempt shows in the count too.
            ++presents;
            if (presentFails)
                throw AcquisitionRequestException(*presentFails, 503);
            co_return AcquisitionApi::Presented{presentShows, std::nullopt};
        };
        c.show = [this]() -> QCoro::Task<bool> {
            ++shows;
            co_return showOpens;
        };
        c.track = [this](const QString&, const Json& props) { events.append(props); };
        return c;
    }
};

Json cue(const char* attempt) { return Json{{"attempt", attempt}}; }
// Leaves endReason out altogether when no reason is given, instead of sending an empty one.
Json viewing(const char* attempt, const char* trigger, const char* reason = nullptr) {
    Json props{{"attempt", attempt}, {"trigger", trigger}};
    if (reason)
        props["endReason"] = reason;
    return props;
}

}  // namespace

// Follows one offer from the first cue to the shown prompt, then checks that a second finished
// viewing in the same run asks nothing more.
void TestAcquisition::promptOncePerRun() {
    PromptRig rig;
    AcquisitionPrompt prompt(rig.callbacks(), *_clock);
    prompt.observe(QStringLiteral("app_first_cue"), cue("a1"));
    prompt.observe(QStringLiteral("app_first_cue"), cue("a2"));
    prompt.observe(QStringLiteral("app_first_cue"), Json{{"attempt", 7}});  // not a text: ignored
    // A finished viewing whose first cue was seen starts the 600 ms wait and takes its id out of
    // the held set.
    prompt.observe(QStringLiteral("app_viewing"), viewing("a1", "end", "completed"));
    QVERIFY(prompt.pending());
    QVERIFY(!prompt.holds(QStringLiteral("a1")));
    // At 599 ms nothing has been asked; one more millisecond completes the wait.
    _clock->advance(599ms);
    QCOMPARE(rig.presents, 0);
    _clock->advance(1ms);
    QTRY_COMPARE(rig.shows, 1);
    QTRY_VERIFY(!prompt.pending());
    QVERIFY(prompt.shown());
    // a2 had its first cue too, so it is the earlier showing that blocks this offer and not a
    // missing cue.
    prompt.observe(QStringLiteral("app_viewing"), viewing("a2", "end", "completed"));
    _clock->advance(1s);
    QCOMPARE(rig.presents, 1);
    QCOMPARE(rig.shows, 1);
}

// An end by switching and a periodic report leave the id held and start no wait, so the same
// attempt can still lead to an offer later.
void TestAcquisition::promptSwitchEndOffersNothing() {
    PromptRig rig;
    AcquisitionPrompt prompt(rig.callbacks(), *_clock);
    prompt.observe(QStringLiteral("app_first_cue"), cue("a1"));
    prompt.observe(QStringLiteral("app_viewing"), viewing("a1", "end", "switch"));
    prompt.observe(QStringLiteral("app_viewing"), viewing("a1", "periodic"));
    prompt.observe(QStringLiteral("app_viewing"), viewing("b9", "end", "completed"));  // no first cue
    QVERIFY(!prompt.pending());
    QVERIFY(prompt.holds(QStringLiteral("a1")));
    _clock->advance(1s);
    QCOMPARE(rig.presents, 0);
    // More than 64 ids (65 here) empty the set before the next one joins.
    for (int i = 0; i < 64; ++i)
        prompt.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "n" + std::to_string(i)}});
    // a1 and n0 to n63 make 65 ids, yet a1 is still held: the size is checked before an id joins,
    // and at the last one the set held 64, which is not over the limit.
    QVERIFY(prompt.holds(QStringLiteral("a1")));
    prompt.observe(QStringLiteral("app_first_cue"), cue("last"));
    QVERIFY(!prompt.holds(QStringLiteral("a1")));
    QVERIFY(prompt.holds(QStringLiteral("last")));
}

void TestAcquisition::promptWaitsForTheClaim_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("presents");
    QTest::addColumn<int>("shows");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("failedEvents");
    // Going to the background starts an offer as an end does, but the viewing may go on, so its id
    // stays held.
    QTest::newRow("background keeps the id") << "background" << 1 << 1 << true << 0;
    // Both conditions are checked before the service is asked, so these two rows send no present
    // call.
    QTest::newRow("not eligible at the claim") << "ineligible" << 0 << 0 << false << 0;
    QTest::newRow("hidden at the claim") << "hidden" << 0 << 0 << false << 0;
    QTest::newRow("service says no") << "declined" << 1 << 0 << false << 0;
    QTest::newRow("present fails") << "fails" << 1 << 0 << false << 1;
    // The service agreed and show was called, but it returned false, so the prompt does not count
    // as shown.
    QTest::newRow("nothing to show it over") << "noview" << 1 << 1 << false << 0;
}

// Starts the wait under good conditions, then changes one of them according to the row and lets
// the wait run out.
void TestAcquisition::promptWaitsForTheClaim() {
    QFETCH(QString, script);
    QFETCH(int, presents);
    QFETCH(int, shows);
    QFETCH(bool, shown);
    QFETCH(int, failedEvents);
    PromptRig rig;
    AcquisitionPrompt prompt(rig.callbacks(), *_clock);
    prompt.observe(QStringLiteral("app_first_cue"), cue("a1"));
    prompt.observe(QStringLiteral("app_viewing"), viewing("a1", script == QLatin1String("background") ? "background" : "end"));
    QVERIFY(prompt.pending());
    // Set after the offer is pending, so the rows test the check at the end of the wait and not
    // the one made when the event came in.
    rig.eligible = script != QLatin1String("ineligible");
    rig.foreground = script != QLatin1String("hidden");
    rig.presentShows = script != QLatin1String("declined");
    rig.showOpens = script != QLatin1String("noview");
    if (script == QLatin1String("fails"))
        rig.presentFails = QStringLiteral("http_5xx");
    _clock->advance(600ms);
    QTRY_VERIFY(!prompt.pending());
    QCOMPARE(rig.presents, presents);
    QCOMPARE(rig.shows, shows);
    QCOMPARE(prompt.shown(), shown);
    // An end gives up the id even when nothing was shown; the background row is the exception.
    QCOMPARE(prompt.holds(QStringLiteral("a1")), script == QLatin1String("background"));
    QCOMPARE(rig.events.size(), failedEvents);
    // A failing present call is the one outcome here that gets tracked; a refusal or a closed view
    // stays silent.
    if (failedEvents)
        JSON_COMPARE(rig.events[0], (Json{{"step", "failed"}, {"trigger", "after_cue"}, {"action", "present"},
                                          {"code", "http_5xx"}, {"status", 503}}));
}

// These tests need no display, so the QCoreApplication variant is enough. Its main also gives the
// process its own temporary directory, where the preference files above are written. The moc
// include that follows is needed because the Q_OBJECT class is defined in a source file.
OV_TEST_MAIN(TestAcquisition)
#include "test_acquisition.moc"
