// The telemetry hub against the fake service: what an event may carry, the
// observers, batching and the flush timer on an injected clock, the token of a
// batch, parking and resending, drops and their report, the per-process cap,
// the configuration-revision header, the background and the hub's own events.

#include "app/telemetry/analytics.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// nlohmann values compare by their JSON text (QCOMPARE cannot take them).
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// A hub on a fake clock, with every hook recording what it hears.
struct Hub {
    // The hooks below capture this, so a Hub has to stay where it was built. The observers are set
    // only after the hub exists, while the metric hook goes in with the configuration; tests that
    // replace an observer therefore still get their marks. The client headers carry an
    // authorization of their own on purpose: twentiethEventFlushesAtOnce checks that it never gets
    // onto the wire.
    explicit Hub(const QString& origin) {
        AnalyticsConfig c;
        // The token is asked for through a closure, so a test changes who is signed in by
        // assigning h.token between two calls of track.
        fillTelemetryConfig(c, origin, clock, [this] { return token; },
                            {{"X-OV-Client-Kind", "app"},
                             {"X-OV-Client-Version", "1.2.3"},
                             {"X-OV-Client-Distribution", "mac"},
                             {"Authorization", "Bearer from-a-header"}});
        c.metric = [this](const QString& name, const Json& props) { marks.push_back({{"mark", name.toStdString()}, {"props", props}}); };
        hub = std::make_unique<Analytics>(std::move(c));
        hub->setMessageObserver([this](const QString& name, const Json& props) {
            messages.push_back({{"n", name.toStdString()}, {"p", props}});
        });
        hub->setEventObserver([this](const QString& name, const Json& props) {
            events.push_back({{"n", name.toStdString()}, {"p", props}});
        });
    }

    // The properties of the last event the message observer heard, or a
    // discarded value when it heard none of that name.
    Json lastProps(const std::string& name) const {
        // Searching from the newest entry back makes a repeated name give its latest properties,
        // which lets a test record the same event several times and check after each call.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if ((*it)["n"] == name)
                return (*it)["p"];
        }
        // A discarded value differs from an empty object: an event recorded without properties
        // gives {}, an event never recorded gives this. Tests of silence ask is_discarded().
        return Json(Json::value_t::discarded);
    }

    FakeClock clock;
    // Starts without a value, which is the signed-out state.
    std::optional<QString> token;
    std::vector<Json> marks;
    std::vector<Json> messages;
    std::vector<Json> events;
    // Declared last so that it is destroyed first: its hooks write into the members above and ask
    // for the token, and those must still exist while the hub goes away.
    std::unique_ptr<Analytics> hub;
};

// Records n events that differ in nothing but their time. The value of via tells groups apart
// where a test needs to know which event came out.
void trackN(Analytics& hub, int n, const char* via = "menu") {
    for (int i = 0; i < n; ++i)
        hub.track(QStringLiteral("app_fullscreen"), Json{{"via", via}});
}

// Lets queued network work run without moving the fake clock.
void spin(int ms = 50) { QTest::qWait(ms); }

Json eventsOf(const RecordedRequest& request) { return request.json()["events"]; }

// The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b.
const QRegularExpression kSendId(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

}  // namespace

class TestAnalytics : public QObject {
    Q_OBJECT
private slots:
    void propertiesAreFilteredBeforeAnyoneSeesThem() {
        // No service is set up here and none is needed: four events are fewer than a batch, and
        // the fake clock is not moved, so the flush timer cannot run out.
        Hub h(QStringLiteral("http://127.0.0.1:9"));
        Json props{{"via", "menu"},
                   {"x", 1},
                   {"token", "secret-token"},
                   {"Via", "case matters"}};
        // A copy to compare with afterwards: filtering must work on the hub's own map and leave
        // the caller's object as it was.
        const Json before = props;
        h.hub->track(QStringLiteral("app_fullscreen"), props);
        JSON_COMPARE(props, before);
        // Of four properties only via is left. Via is dropped although it differs only in case, so
        // property names are matched exactly.
        JSON_COMPARE(h.lastProps("app_fullscreen"), (Json{{"via", "menu"}}));
        JSON_COMPARE(h.events.back()["p"], (Json{{"via", "menu"}}));
        // The mark mirrors the event with its name first.
        JSON_COMPARE(h.marks.back(), (Json{{"mark", "analytics"}, {"props", {{"name", "app_fullscreen"}, {"via", "menu"}}}}));

        // Values that are not plain are left out; 0, "" and false stay.
        h.hub->track(QStringLiteral("app_activation"),
                     Json{{"step", ""}, {"hours", 0}, {"x", false}});
        // x is missing because this event does not carry that property, not because its value is
        // false; firstRun in the next event shows that false is kept.
        JSON_COMPARE(h.lastProps("app_activation"), (Json{{"step", ""}, {"hours", 0}}));
        // JSON has no way to write NaN or infinity, and null, lists and objects are not plain
        // values, so five of these seven properties go. The fraction 1.5 is an ordinary number and
        // stays.
        h.hub->track(QStringLiteral("app_open"), Json{{"firstRun", false},
                                                      {"updated", std::numeric_limits<double>::quiet_NaN()},
                                                      {"updateVia", std::numeric_limits<double>::infinity()},
                                                      {"osVersion", nullptr},
                                                      {"locale", Json::array({"en"})},
                                                      {"installType", Json{{"a", 1}}},
                                                      {"proxy", 1.5}});
        JSON_COMPARE(h.lastProps("app_open"), (Json{{"firstRun", false}, {"proxy", 1.5}}));

        // Every field left out still records the event, with an empty map.
        h.hub->track(QStringLiteral("app_history_open"), Json{{"x", 1}});
        // Compared with an empty object, so the properties may be neither null nor missing.
        JSON_COMPARE(h.lastProps("app_history_open"), Json::object());

        // An unknown name reaches no one.
        const auto heard = h.messages.size();
        // The counts are taken first because silence can only be seen as no growth; the last entry
        // would still be the valid event from above.
        const auto marked = h.marks.size();
        h.hub->track(QStringLiteral("client_error"), Json{{"kind", "error"}});
        // Event names are matched with their case, so the capital A makes this an unknown name.
        h.hub->track(QStringLiteral("App_fullscreen"), Json{{"via", "menu"}});
        QCOMPARE(h.messages.size(), heard);
        QCOMPARE(h.marks.size(), marked);
        // Four of the six calls were queued: app_fullscreen, app_activation, app_open and
        // app_history_open. The two unknown names took no place in the queue.
        QCOMPARE(h.hub->queuedCount(), 4);
    }

    void failureObserverHearsFailedWindows() {
        Hub h(QStringLiteral("http://127.0.0.1:9"));
        QList<Json> heard;
        // A missing source or reason is turned into null, so the comparison below shows the
        // difference between absent and empty text.
        h.hub->setFailureObserver([&heard](bool window, const QString& code, const std::optional<QString>& source,
                                           const std::optional<QString>& reason) {
            heard << Json{{"window", window},
                          {"code", code.toStdString()},
                          {"source", source ? Json(source->toStdString()) : Json()},
                          {"reason", reason ? Json(reason->toStdString()) : Json()}};
        });
        // The event name decides the flag: app_window_failed gives window true, app_prep_failed
        // gives false. The prepReason property arrives as the reason.
        h.hub->track(QStringLiteral("app_window_failed"), Json{{"source", "local"}, {"code", "job_failed"}});
        h.hub->track(QStringLiteral("app_prep_failed"),
                     Json{{"source", "local"}, {"code", "source_changed"}, {"prepReason", "drm"}});
        // The code is a number and not text, so the observer has nothing to be told and the list
        // stays at two entries.
        h.hub->track(QStringLiteral("app_window_failed"), Json{{"source", "local"}, {"code", 3}});
        QCOMPARE(heard.size(), 2);
        JSON_COMPARE(heard[0], (Json{{"window", true}, {"code", "job_failed"}, {"source", "local"}, {"reason", nullptr}}));
        JSON_COMPARE(heard[1], (Json{{"window", false}, {"code", "source_changed"}, {"source", "local"}, {"reason", "drm"}}));
    }

    void throwingObserverStopsNothing() {
        Hub h(QStringLiteral("http://127.0.0.1:9"));
        QStringList errors;
        // An exception_ptr shows nothing of what it holds; throwing it again and catching it is
        // the way to reach its message.
        h.hub->setErrorHook([&errors](std::exception_ptr error, const QString&) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errors << QString::fromUtf8(e.what());
            }
        });
        h.hub->setEventObserver([](const QString&, const Json&) { throw std::runtime_error("observer broke"); });
        h.hub->setMessageObserver([](const QString&, const Json&) { throw std::runtime_error("messages broke"); });
        trackN(*h.hub, 1);
        // The order is part of the check: the message observer runs before the event observer, and
        // the failure of the first does not keep the second from being called.
        QCOMPARE(errors, (QStringList{"messages broke", "observer broke"}));
        QCOMPARE(h.hub->pendingEvents(), 1);
        // The mark was made as well, so neither failure cut the recording short.
        QCOMPARE(h.marks.size(), size_t(1));

        // An error hook that throws itself is swallowed.
        h.hub->setErrorHook([](std::exception_ptr, const QString&) { throw std::runtime_error("hook broke"); });
        trackN(*h.hub, 1);
        // The second event was queued too, although both observers and the error hook threw on the
        // way.
        QCOMPARE(h.hub->pendingEvents(), 2);
    }

    void twentiethEventFlushesAtOnce() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::json(202, {{"duplicates", 0}}));
        Hub h(fake.baseUrl());
        // One short of a full batch. The wait is real time while the fake clock stands still, so a
        // request here could only come from a batch cut too early.
        trackN(*h.hub, 19);
        spin();
        QCOMPARE(fake.count("/v1/events"), 0);
        QVERIFY(h.hub->flushTimerRunning());

        // The twentieth event cuts the batch inside track: there is no call of flush and the clock
        // has not moved.
        trackN(*h.hub, 1);
        QVERIFY(fake.waitForRequests(1));
        QVERIFY(!h.hub->flushTimerRunning());
        const RecordedRequest sent = fake.last();
        const Json body = sent.json();
        QCOMPARE(body["events"].size(), size_t(20));
        JSON_COMPARE(body["device"], Json("dev-1"));
        QVERIFY(kSendId.match(QString::fromStdString(body["sendId"].get<std::string>())).hasMatch());
        // clientKind and clientVer repeat the values of the client headers set up in Hub, so the
        // body can be read without the headers.
        JSON_COMPARE(body["env"], (Json{{"os", "macos"}, {"form", "desktop"}, {"clientKind", "app"}, {"clientVer", "1.2.3"}}));
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it)
            keys.push_back(it.key());
        // The keys are compared in the order they were sent, which the ordered JSON type keeps. An
        // alphabetical map would have put env before sendId.
        QCOMPARE(keys, (std::vector<std::string>{"device", "sendId", "env", "events"}));
        // The clock has not moved since the event, so its time is still the present one.
        JSON_COMPARE(body["events"][0], (Json{{"n", "app_fullscreen"}, {"p", {{"via", "menu"}}}, {"t", h.clock.nowMs()}}));
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        QCOMPARE(sent.header("x-ov-client-version"), QByteArray("1.2.3"));
        // Signed out: no authorization at all, not even the one among the client headers.
        QVERIFY(!sent.hasHeader("authorization"));

        // The cut cancelled the timer: nothing more goes out.
        h.clock.advance(16s);
        // 16 seconds is past the 15 second flush delay. A timer that outlived the cut would have
        // fired by now and could have sent a second request.
        spin();
        QCOMPARE(fake.count("/v1/events"), 1);
    }

    void oneEventIsSentAfterFifteenSeconds() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(204));
        Hub h(fake.baseUrl());
        trackN(*h.hub, 1, "menu");
        // Kept because the clock is moved before the batch goes out; the event must carry the time
        // it was recorded and not the time of sending.
        const qint64 firstAt = h.clock.nowMs();
        h.clock.advance(10s);
        // The second event does not start the wait again. The timer counts from the first one: 10
        // s + 4999 ms is 1 ms short of 15 s, and the next step of 1 ms sends both events.
        trackN(*h.hub, 1, "keys");
        h.clock.advance(4999ms);
        spin();
        QCOMPARE(fake.count("/v1/events"), 0);
        h.clock.advance(1ms);
        QVERIFY(fake.waitForRequests(1));
        const Json events = eventsOf(fake.last());
        QCOMPARE(events.size(), size_t(2));
        JSON_COMPARE(events[0]["t"], Json(firstAt));
        // The later event is second, so the batch keeps the order of recording.
        JSON_COMPARE(events[1]["p"]["via"], Json("keys"));
        QCOMPARE(h.hub->pendingEvents(), 0);
    }

    void aBatchBelongsToOneToken() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        Hub h(fake.baseUrl());
        // These two wait under no token. The next event comes with tok-1, which cuts them off into
        // a batch of their own before it is queued, although neither the size nor the timer asks
        // for it.
        trackN(*h.hub, 2);
        h.token = QStringLiteral("tok-1");
        trackN(*h.hub, 1);
        QVERIFY(fake.waitForRequests(1));
        RecordedRequest signedOut = fake.last();
        QCOMPARE(eventsOf(signedOut).size(), size_t(2));
        QVERIFY(!signedOut.hasHeader("authorization"));

        h.token = QString();  // an empty token counts as none
        trackN(*h.hub, 1);
        QVERIFY(fake.waitForRequests(2));
        // The request carries tok-1 although the token is already empty when it goes out. A batch
        // keeps the token its events were recorded under, or they would be counted for the wrong
        // user.
        RecordedRequest signedIn = fake.last();
        QCOMPARE(eventsOf(signedIn).size(), size_t(1));
        QCOMPARE(signedIn.header("authorization"), QByteArray("Bearer tok-1"));

        // The last event has no follower with another token to push it out, so it is flushed by
        // hand.
        QCoro::waitFor(h.hub->flush());
        QCOMPARE(fake.count("/v1/events"), 3);
        QVERIFY(!fake.last().hasHeader("authorization"));
    }

    // Failures that may pass by themselves (5xx, 429, no answer) park the batch; an answer that
    // refuses the request drops it. The cause is the text that the later report of the hub
    // carries.
    void failedSendIsParkedOrDropped_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("parked");
        QTest::addColumn<QString>("cause");
        QTest::newRow("503") << 503 << true << "http_5xx";
        QTest::newRow("500") << 500 << true << "http_5xx";
        QTest::newRow("429") << 429 << true << "http_429";
        // 413 has a cause of its own, although it is dropped like the other refusals.
        QTest::newRow("413") << 413 << false << "http_413";
        QTest::newRow("400") << 400 << false << "http_4xx";
        QTest::newRow("401") << 401 << false << "http_4xx";
        // The redirect is reported under http_4xx: it counts as a refusal and not as a place to
        // try next.
        QTest::newRow("redirect, not followed") << 307 << false << "http_4xx";
        // The number 0 is only a mark in this table; the test turns it into a connection closed
        // without an answer.
        QTest::newRow("no answer") << 0 << true << "network";
    }
    void failedSendIsParkedOrDropped() {
        QFETCH(int, status);
        QFETCH(bool, parked);
        QFETCH(QString, cause);
        FakeService fake;
        FakeAnswer failure = status == 0 ? FakeAnswer::drop()
                             : status == 307
                                 ? FakeAnswer::redirect(307, fake.url(QStringLiteral("/elsewhere")).toEncoded())
                                 : FakeAnswer::status(status);
        // Qt tries a request again by itself when the connection closes
        // without an answer, so the failure lasts until the test ends it.
        bool failing = true;
        // The handler holds failing by reference, so setting it to false below changes the answers
        // without a new route.
        fake.route("POST", "/v1/events").call([&](const HttpServerRequest&) {
            return failing ? failure : FakeAnswer::json(202, {{"duplicates", 1}});
        });
        // A followed redirect would succeed here and hide the failure; the count of this route
        // proves that nothing arrived.
        fake.on("POST", "/elsewhere", FakeAnswer::status(202));
        Hub h(fake.baseUrl());
        // Signed in, so that the resend can be checked for the token of the original batch.
        h.token = QStringLiteral("tok-1");

        trackN(*h.hub, 3);
        QCoro::waitFor(h.hub->flush());
        QCOMPARE(fake.count("/elsewhere"), 0);
        QCOMPARE(h.hub->hasParkedBatch(), parked);
        // The count is of events and not of batches: one refused batch of three gives 3.
        QCOMPARE(h.hub->droppedCount(), parked ? 0 : 3);
        const RecordedRequest first = fake.requests(QStringLiteral("/v1/events")).first();

        // The next send that works brings the parked batch along, or reports the loss.
        failing = false;
        // With no answer, Qt may already have repeated the request, so the number of failed tries
        // is measured and not taken to be 1.
        const auto tries = fake.count(QStringLiteral("/v1/events"));
        trackN(*h.hub, 1, "keys");
        QCoro::waitFor(h.hub->flush());
        QVERIFY(!h.hub->hasParkedBatch());
        // A loss is counted until it has been reported. In the dropped rows the count goes from 3
        // back to 0 because the app_telemetry_send event now carries it.
        QCOMPARE(h.hub->droppedCount(), 0);
        const auto sent = fake.requests(QStringLiteral("/v1/events"));
        // A parked batch makes two more requests: the new batch goes first, and its success brings
        // the parked one after it. A dropped batch makes only one. The event app_telemetry_send is
        // recorded after that and waits for a later batch.
        QCOMPARE(sent.size(), tries + (parked ? 2 : 1));
        if (parked) {
            // The repeat has the same sendId, events and token as the first try, so a service that
            // did receive the first one can tell that it is the same batch.
            JSON_COMPARE(sent.last().json()["sendId"], first.json()["sendId"]);
            JSON_COMPARE(eventsOf(sent.last()), eventsOf(first));
            QCOMPARE(sent.last().header("authorization"), QByteArray("Bearer tok-1"));
            // duplicates is the number the service gave in its answer, here 1, and events is the
            // size of the parked batch.
            JSON_COMPARE(h.lastProps("app_telemetry_send"),
                     (Json{{"result", "resent"}, {"cause", cause.toStdString()}, {"events", 3}, {"duplicates", 1}}));
        } else {
            // The lost batch does not come back under its old identity; the one request seen here
            // is the new batch.
            QVERIFY(sent.last().json()["sendId"] != first.json()["sendId"]);
            JSON_COMPARE(h.lastProps("app_telemetry_send"),
                     (Json{{"result", "dropped"}, {"cause", cause.toStdString()}, {"events", 3}}));
        }
    }

    void aResendIsTheLastTry() {
        FakeService fake;
        // The four answers in order: the first batch is parked, the second is dropped, the resend
        // fails, and the last batch gets through.
        fake.route("POST", "/v1/events")
            .answers({FakeAnswer::status(503), FakeAnswer::status(502), FakeAnswer::status(503),
                      FakeAnswer::status(202)});
        Hub h(fake.baseUrl());
        trackN(*h.hub, 2);
        QCoro::waitFor(h.hub->flush());
        QCOMPARE(h.hub->parkedCause(), std::optional<QString>(QStringLiteral("http_5xx")));
        // A second failure while one batch is parked drops the newer batch.
        trackN(*h.hub, 1);
        QCoro::waitFor(h.hub->flush());
        // Only one batch can be parked. The older one, with two events, keeps its place and the
        // newer one counts as a loss of 1.
        QCOMPARE(h.hub->droppedCount(), 1);
        // A failed resend drops the parked batch for good.
        QCoro::waitFor(h.hub->resendFailed());
        QVERIFY(!h.hub->hasParkedBatch());
        // The two events of the parked batch join the one dropped before: 1 + 2 = 3.
        QCOMPARE(h.hub->droppedCount(), 3);
        // With nothing parked this sends nothing, so the count stays at three requests.
        QCoro::waitFor(h.hub->resendFailed());
        QCOMPARE(fake.count("/v1/events"), 3);

        trackN(*h.hub, 1);
        QCoro::waitFor(h.hub->flush());
        // Both losses are reported together in one event, under the cause they share.
        JSON_COMPARE(h.lastProps("app_telemetry_send"), (Json{{"result", "dropped"}, {"cause", "http_5xx"}, {"events", 3}}));
    }

    void aSilentServiceTimesOutOnTheClock() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> held;
        // Accepting the connections and never writing to them makes a service that is there but
        // silent, which is not the same failure as a refused connection.
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* s = silent.nextPendingConnection())
                held << s;
        });
        Hub h(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        trackN(*h.hub, 1);
        // The task is started and kept without being waited for, because it can end only after the
        // clock has been moved further down.
        QCoro::Task<> flushing = h.hub->flush();
        // The connection shows that the send is under way. Moving the clock earlier could pass the
        // time limit before the request exists.
        QTRY_COMPARE(held.size(), 1);
        // The limit is 5000 ms: at 4999 ms nothing is parked yet, and the last millisecond ends
        // the send with the cause timeout.
        h.clock.advance(4999ms);
        QVERIFY(!h.hub->hasParkedBatch());
        h.clock.advance(1ms);
        QCoro::waitFor(std::move(flushing));
        QCOMPARE(h.hub->parkedCause(), std::optional<QString>(QStringLiteral("timeout")));
    }

    // Each send given up on the clock ends its request, so the connections of
    // a silent service are closed and later batches still reach it; a batch
    // not delivered follows the resend rules.
    void sendsToASilentServiceLeaveNothingOpen() {
        FakeService fake;
        // The answer is due far later than any wait in this test, so each send ends by the time
        // limit.
        fake.on("POST", "/v1/events", FakeAnswer::status(202).after(1h));
        Hub h(fake.baseUrl());
        for (int i = 0; i < 8; ++i) {
            // A full batch leaves at once, so no flush is needed, and each round makes exactly one
            // new request.
            trackN(*h.hub, Analytics::kBatchSize);
            QVERIFY2(fake.waitForRequests(i + 1),
                     qPrintable(QStringLiteral("batch %1 never arrived").arg(i + 1)));
            h.clock.advance(Analytics::kSendTimeout);
            // Round 0 parks its batch and drops nothing. Each later round finds that place taken
            // and loses its 20 events, so the count is 20 * i and ends at 140 for i = 7.
            QVERIFY(QTest::qWaitFor(
                [&] { return h.hub->hasParkedBatch() && h.hub->droppedCount() == 20 * i; }, 5000));
        }
        // Closing takes real time on the sockets, which the fake clock does not govern, so this is
        // polled.
        QVERIFY(QTest::qWaitFor([&] { return fake.server().openConnections() == 0; }, 5000));
        std::set<std::string> sendIds;
        for (const RecordedRequest& request : fake.requests("/v1/events"))
            sendIds.insert(request.json()["sendId"].get<std::string>());
        // Eight different ids for eight requests: the parked batch was not tried again while the
        // service stayed silent.
        QCOMPARE(int(sendIds.size()), 8);
        QCOMPARE(h.hub->parkedCause(), std::optional<QString>(QStringLiteral("timeout")));

        // The service answers again: the parked batch goes once more and the
        // drops are reported.
        fake.on("POST", "/v1/events", FakeAnswer::json(202, Json{{"duplicates", 0}}));
        trackN(*h.hub, 1);
        QCoro::waitFor(h.hub->flush());
        QVERIFY(!h.hub->hasParkedBatch());
        // Eight that timed out, the new batch, and the parked batch once more.
        QCOMPARE(fake.count("/v1/events"), 10);
        // The batch that was parked is the one from round 0, so the last request repeats the id of
        // the first.
        JSON_COMPARE(fake.requests("/v1/events").last().json()["sendId"],
                     fake.requests("/v1/events").first().json()["sendId"]);
        QCOMPARE(h.hub->droppedCount(), 0);
    }

    // Only a count is read from the answer: one that never ends is cut, and
    // the batch still counts as delivered.
    void anEndlessAnswerIsCut() {
        FakeService fake;
        fake.on("POST", "/v1/events",
                FakeAnswer::from(HttpServerResponse::streamed(202, {{"content-type", "application/json"}},
                                                              [](HttpBodyStream& out) -> QCoro::Task<> {
                                                                  // Blanks are allowed before a JSON value, so the
                                                                  // body does not become wrong by itself, however much
                                                                  // of it has been read.
                                                                  const QByteArray piece(16 * 1024, ' ');
                                                                  for (;;) {
                                                                      // The loop has no other way out than a failed write,
                                                                      // so the stream ends only when the other side stops
                                                                      // taking it.
                                                                      auto writing = out.write(piece);
                                                                      if (!co_await std::move(writing))
                                                                          break;
                                                                  }
                                                              })));
        Hub h(fake.baseUrl());
        trackN(*h.hub, 2);
        bool done = false;
        // The hub and the flag are parameters and not captures. The closure is a temporary that is
        // gone after this statement, while the coroutine goes on using its arguments; captured
        // references would be read from a dead object.
        auto flushing = [](Analytics& hub, bool& flushed) -> QCoro::Task<> {
            co_await hub.flush();
            flushed = true;
        }(*h.hub, done);
        // Waiting with a limit lets the test fail if the answer is not cut; waiting on the flush
        // itself would then hang.
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000));
        QVERIFY(!h.hub->hasParkedBatch());
        // Status 202 is enough for delivery: a body that cannot be read to its end makes the batch
        // neither parked nor dropped.
        QCOMPARE(h.hub->droppedCount(), 0);
        QVERIFY(QTest::qWaitFor([&] { return fake.server().openConnections() == 0; }, 5000));
    }

    void revisionHeaderReachesTheHookOnEveryAnswer() {
        FakeService fake;
        // The header is written once in small and once in mixed letters, since header names are
        // compared without case. The second answer also serves the third request.
        fake.route("POST", "/v1/events")
            .answers({FakeAnswer::status(500).withHeader("x-ov-config-rev", "42"),
                      FakeAnswer::status(202).withHeader("X-OV-Config-Rev", "43")});
        Hub h(fake.baseUrl());
        QStringList revisions;
        // The hook throws on each call, so the same run shows that a failing hook does not disturb
        // sending.
        h.hub->setRevisionHook([&revisions](const QString& rev) {
            revisions << rev;
            throw std::runtime_error("hook failed");
        });
        trackN(*h.hub, 1);
        QCoro::waitFor(h.hub->flush());
        trackN(*h.hub, 1);
        QCoro::waitFor(h.hub->flush());
        // 42 comes from the failed send, the first 43 from the new batch and the second 43 from
        // the resend that follows it. Failure answers are heard too, and an unchanged revision is
        // passed on again.
        QCOMPARE(revisions, (QStringList{"42", "43", "43"}));
        // The throwing hook did not stop the resend.
        QCOMPARE(fake.count("/v1/events"), 3);
    }

    void duplicatesAreReadOnlyFromAGoodAnswer_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("expected");  // -1: none
        QTest::newRow("number") << R"({"duplicates": 3})" << qint64(3);
        // Zero is a proper count and must not be mistaken for a missing one.
        QTest::newRow("zero") << R"({"accepted": 1, "duplicates": 0})" << qint64(0);
        QTest::newRow("negative") << R"({"duplicates": -1})" << qint64(-1);
        // 2.0 is written as a real number and is not taken, although its value is whole.
        QTest::newRow("real") << R"({"duplicates": 2.0})" << qint64(-1);
        QTest::newRow("text") << R"({"duplicates": "2"})" << qint64(-1);
        QTest::newRow("not json") << "ok" << qint64(-1);
        QTest::newRow("list") << "[1]" << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
    }
    void duplicatesAreReadOnlyFromAGoodAnswer() {
        QFETCH(QString, text);
        QFETCH(qint64, expected);
        // The function gets the bare text of the answer and gives no value where it finds no
        // usable count, so no service is needed.
        const auto got = Analytics::_duplicatesOf(text);
        QCOMPARE(got.value_or(-1), expected);
    }

    void capHoldsForTheProcessWhileObserversHearEverything() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        Hub h(fake.baseUrl());
        // 199 events and one more of another kind make exactly the cap of 200. At 20 a batch that
        // is ten full batches and nothing left over, hence ten requests without a flush.
        trackN(*h.hub, 199);
        h.hub->track(QStringLiteral("app_first_cue"), Json{{"source", "local"}, {"ms", 900}});
        QCOMPARE(h.hub->queuedCount(), Analytics::kProcessCap);
        QVERIFY(fake.waitForRequests(10));
        spin();

        // The first event past the cap. It has its own ms value, 1200 against 900, so it can be
        // found among what the observers heard.
        h.hub->track(QStringLiteral("app_first_cue"), Json{{"source", "local"}, {"ms", 1200}});
        trackN(*h.hub, 5);
        QCOMPARE(h.hub->queuedCount(), Analytics::kProcessCap);
        QCOMPARE(h.hub->pendingEvents(), 0);
        // 200 up to the cap and 6 beyond it: the cap limits what is queued for sending, not what
        // the observers and the metric hook hear.
        QCOMPARE(h.messages.size(), size_t(206));
        QCOMPARE(h.marks.size(), size_t(206));
        QCOMPARE(h.events.size(), size_t(206));
        JSON_COMPARE(h.lastProps("app_first_cue")["ms"], Json(1200));
        // Entries 0 to 198 are the fullscreen events and 199 is the first cue at 900 ms, so index
        // 200 is the first event past the cap.
        JSON_COMPARE(h.events[200]["p"]["ms"], Json(1200));

        // 20 seconds is past the flush delay and a flush follows, so anything still queued would
        // have to show up in the counts below.
        h.clock.advance(20s);
        QCoro::waitFor(h.hub->flush());
        spin();
        int sentEvents = 0;
        for (const RecordedRequest& r : fake.requests(QStringLiteral("/v1/events")))
            sentEvents += int(eventsOf(r).size());
        QCOMPARE(sentEvents, 200);
        QCOMPARE(fake.count("/v1/events"), 10);
    }

    void backgroundSendsAndForegroundResends() {
        FakeService fake;
        fake.route("POST", "/v1/events").answers({FakeAnswer::status(503), FakeAnswer::status(202)});
        Hub h(fake.baseUrl());

        // Coming back without having left changes nothing.
        h.hub->foregrounded();
        QCOMPARE(h.hub->awayMs(), 0);

        // Counts before it runs its hook, so a report that throws is still counted as called. The
        // hook lets a test change the hub's lists while the hub is going through them.
        struct Report : BackgroundReport {
            std::function<void()> onBackground;
            int calls = 0;
            void backgrounded() override {
                ++calls;
                if (onBackground)
                    onBackground();
            }
        } attempt, viewing, playback, friction;
        // A report may end while the hub goes through the lists: it is skipped.
        viewing.onBackground = [&] { h.hub->delist(TelemetryRegistry::Playback, &playback); };
        h.hub->enlist(TelemetryRegistry::Attempts, &attempt);
        h.hub->enlist(TelemetryRegistry::Viewing, &viewing);
        // Enlisted twice on purpose: the count of 1 below shows that a report is held once in a
        // list.
        h.hub->enlist(TelemetryRegistry::Viewing, &viewing);
        h.hub->enlist(TelemetryRegistry::Playback, &playback);
        h.hub->enlist(TelemetryRegistry::Friction, &friction);
        // The last list throws, and the batch must still be sent after that.
        friction.onBackground = [] { throw std::runtime_error("friction broke"); };

        trackN(*h.hub, 2);
        // The reports get their turn and then the two queued events are sent. The 503 parks them,
        // ready for the return to the foreground.
        QCoro::waitFor(h.hub->backgrounded());
        QCOMPARE(fake.count("/v1/events"), 1);
        QVERIFY(h.hub->hasParkedBatch());
        QCOMPARE(attempt.calls, 1);
        QCOMPARE(viewing.calls, 1);
        // Viewing runs before Playback and has removed this report, so it must not be called any
        // more; its owner may already be gone.
        QCOMPARE(playback.calls, 0);
        QCOMPARE(friction.calls, 1);
        // Being called does not take a report off its list.
        QVERIFY(h.hub->isListed(TelemetryRegistry::Attempts, &attempt));

        h.clock.advance(3s);
        QCoro::waitFor(h.hub->backgrounded());  // the first start is kept
        h.clock.advance(2s);
        // 3 s + 2 s since the first call. A second call that set the start again would give 2000.
        QCOMPARE(h.hub->awayMs(), 5000);
        // Coming back sends the parked batch again with no new event to prompt it, and stops the
        // count of time away.
        h.hub->foregrounded();
        QVERIFY(fake.waitForRequests(2));
        QTRY_VERIFY(!h.hub->hasParkedBatch());
        QCOMPARE(eventsOf(fake.last()).size(), size_t(2));
        h.clock.advance(1s);
        // The clock has moved on by a second, but the value stays that of the finished stay in the
        // background.
        QCOMPARE(h.hub->awayMs(), 5000);
        // Not in the background any more, so this changes nothing and sends nothing.
        h.hub->foregrounded();
        spin();
        QCOMPARE(fake.count("/v1/events"), 2);
    }

    void controlEventsAreThrottled() {
        Hub h(QStringLiteral("http://127.0.0.1:9"));
        const auto controls = [&h] {
            int n = 0;
            for (const Json& m : h.messages)
                n += m["n"] == "app_control" ? 1 : 0;
            return n;
        };
        h.hub->control(QStringLiteral("settings_open"));
        h.clock.advance(1500ms);
        h.hub->control(QStringLiteral("settings_open"));
        QCOMPARE(controls(), 1);
        h.clock.advance(1000ms);
        // At 2.5 s the same action is recorded again, though the one ignored at 1.5 s is only a
        // second old. The wait counts from the last recorded event, so steady repeats cannot hold
        // it off for ever.
        h.hub->control(QStringLiteral("settings_open"));
        QCOMPARE(controls(), 2);
        JSON_COMPARE(h.lastProps("app_control"), (Json{{"action", "settings_open"}}));

        // No time has passed, yet this is recorded: the option is part of what makes two controls
        // the same. The level 2 is not among the properties kept for this action.
        h.hub->control(QStringLiteral("settings_open"), ControlArgs{"general", 2, nullptr, nullptr, nullptr, {}});
        JSON_COMPARE(h.lastProps("app_control"), (Json{{"action", "settings_open"}, {"option", "general"}}));
        // Here level and choice are kept. The source is not given directly and comes from the
        // attempt, along with its id.
        h.hub->control(QStringLiteral("caption_setting"), ControlArgs{"size", 3, "large", nullptr, nullptr,
                                                                      ControlAttempt{"0123456789abcdef", "local"}});
        JSON_COMPARE(h.lastProps("app_control"), (Json{{"action", "caption_setting"},
                                                   {"option", "size"},
                                                   {"level", 3},
                                                   {"choice", "large"},
                                                   {"source", "local"},
                                                   {"attempt", "0123456789abcdef"}}));
        h.hub->control(QStringLiteral("demo_sample"), ControlArgs{"unavailable", nullptr, nullptr, "captions_sha",
                                                                  "local", {}});
        JSON_COMPARE(h.lastProps("app_control"), (Json{{"action", "demo_sample"},
                                                   {"option", "unavailable"},
                                                   {"reason", "captions_sha"},
                                                   {"source", "local"}}));
        h.clock.advance(3s);
        // Three seconds make the same action and option free again. The reason other is not kept,
        // and the event is recorded without it.
        h.hub->control(QStringLiteral("demo_sample"), ControlArgs{"unavailable", nullptr, nullptr, "other", nullptr, {}});
        JSON_COMPARE(h.lastProps("app_control"), (Json{{"action", "demo_sample"}, {"option", "unavailable"}}));

        // 80 in a process, whatever the key.
        for (int i = 0; i < 100; ++i)
            h.hub->control(QStringLiteral("speed"), ControlArgs{QString::number(i).toStdString(), nullptr, nullptr,
                                                               nullptr, nullptr, {}});
        // Each number is a new option, so the wait between equal controls does not apply and only
        // the cap stops the loop. Six controls were recorded before it, so 74 of these 100 get
        // through.
        QCOMPARE(controls(), Analytics::kControlCap);
    }

    void smallReportsOfTheHub() {
        Hub h(QStringLiteral("http://127.0.0.1:9"));
        // This call and the next leave no event at all, rather than one with a field missing.
        h.hub->subtitleExportFinished("ass", "bilingual", "ok", false, "local");
        h.hub->subtitleExportFinished("srt", "bilingual", "ok", false, "elsewhere");
        QVERIFY(h.lastProps("app_subtitle_export").is_discarded());
        h.hub->subtitleExportFinished("vtt", "translation", "cancelled", true, "app_player");
        JSON_COMPARE(h.lastProps("app_subtitle_export"), (Json{{"format", "vtt"},
                                                           {"mode", "translation"},
                                                           {"result", "cancelled"},
                                                           {"offset", true},
                                                           {"source", "app_player"}}));

        // Leaving full screen is not an event; only on = true becomes app_fullscreen, and on
        // itself is not passed along.
        h.hub->fromMetric(QStringLiteral("player_fullscreen"), Json{{"on", false}, {"via", "keys"}});
        QVERIFY(h.lastProps("app_fullscreen").is_discarded());
        h.hub->fromMetric(QStringLiteral("player_fullscreen"), Json{{"on", true}, {"via", "keys"}});
        JSON_COMPARE(h.lastProps("app_fullscreen"), (Json{{"via", "keys"}}));
        // A stop reports how far it got: prepared becomes windows and total is left out. When the
        // whole video is done, the number is left out as well.
        h.hub->fromMetric(QStringLiteral("whole_video_stopped"), Json{{"prepared", 12}, {"total", 40}});
        JSON_COMPARE(h.lastProps("app_whole_video"), (Json{{"action", "stopped"}, {"windows", 12}}));
        h.hub->fromMetric(QStringLiteral("whole_video_done"), Json{{"prepared", 12}});
        JSON_COMPARE(h.lastProps("app_whole_video"), (Json{{"action", "done"}}));
        const auto heard = h.messages.size();
        // This metric has no event to go with it and is ignored.
        h.hub->fromMetric(QStringLiteral("open"), Json{{"on", true}});
        QCOMPARE(h.messages.size(), heard);

        h.hub->loginResume("local", "continued", 1500, std::nullopt, QStringLiteral("resumed"));
        JSON_COMPARE(h.lastProps("app_login_resume"),
                 (Json{{"source", "local"}, {"outcome", "continued"}, {"ms", 1500}, {"replay", "resumed"}}));
        // With the outcome left, the last two arguments do not reach the event, although replay
        // did with continued above. A missing time gives no ms entry.
        h.hub->loginResume("local", "left", std::nullopt, QStringLiteral("view"), QStringLiteral("resumed"));
        JSON_COMPARE(h.lastProps("app_login_resume"), (Json{{"source", "local"}, {"outcome", "left"}}));
        const auto before = h.messages.size();
        // An unknown outcome records nothing.
        h.hub->loginResume("local", "gone", 10);
        QCOMPARE(h.messages.size(), before);

        // The callback form records through the same hub.
        h.hub->trackCallback()(QStringLiteral("app_announcement"), Json{{"id", "a1"}, {"action", "shown"}});
        JSON_COMPARE(h.lastProps("app_announcement"), (Json{{"id", "a1"}, {"action", "shown"}}));
    }
};

OV_TEST_MAIN(TestAnalytics)
#include "test_analytics.moc"
