// The translation client's innermost HTTP layer against real loopback peers
// (refused connections, a body cut off mid-way), its handling of foreign I/O
// errors, the retry reasons and the cleaning of abandon reports.

#include "app/core/base/http_server.h"
#include "app/telemetry/event_rules.h"
#include "app/translation/network_error_client.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QTcpServer>

#include <system_error>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// An inner client that fails every send with the given error.
class FailingClient : public HttpClient {
public:
    // The parameter hides the member of the same name, so std::move(closes) moves the argument.
    // The counter is shared so that a test can still read it once the client has been destroyed.
    explicit FailingClient(std::function<void()> fail, std::shared_ptr<int> closes = std::make_shared<int>(0))
        : closes(std::move(closes)), _fail(std::move(fail)) {}
    // A throw from _fail happens inside the coroutine and is therefore delivered when the task is
    // awaited. If _fail returns normally, the send succeeds with a default response.
    QCoro::Task<HttpResponse> send(HttpRequest) override {
        _fail();
        co_return HttpResponse{};
    }
    void close() override { ++*closes; }
    std::shared_ptr<int> closes;

private:
    std::function<void()> _fail;
};

// A loopback port that refuses connections: bound once, then released.
quint16 refusedPort() {
    // Port 0 lets the system pick a free port. After the close nobody listens there, so a
    // connection is refused for as long as no other process takes the port.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

class TestNetworkErrors : public QObject {
    Q_OBJECT

private slots:
    void refusedConnectionIsAClientException() {
        NetworkErrorClient client(createHttpClient());
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/jobs/k?waitMs=1").arg(refusedPort()));
        try {
            waitForOrThrow(client.send(request));
            // QFAIL records the failure and returns; it does not throw, so the handler below
            // cannot swallow it.
            QFAIL("no error");
        } catch (const HttpClientException& e) {
            QCOMPARE(e.url(), request.url);
            QVERIFY(!e.message().isEmpty());
        }
    }

    // The body is read inside `send`: a connection reset after part of the
    // announced body must fail the request, never hand back a cut body.
    void bodyCutOffIsAClientException() {
        FakeService service;
        service.on("GET", QStringLiteral("/v1/jobs/k"),
                   FakeAnswer::from(HttpServerResponse::streamed(
                       200, {{"Content-Type", "application/json"}, {"Content-Length", "1000"}},
                       [](HttpBodyStream& body) -> QCoro::Task<> {
                           // Only 100 of the 1000 announced bytes are sent. The flush gets them on
                           // their way before the stream ends, so the client has headers and part
                           // of a body when the connection is cut.
                           co_await body.write(QByteArray(100, 'x'));
                           co_await body.flush();
                           body.close();
                       })));
        NetworkErrorClient client(createHttpClient());
        HttpRequest request;
        request.url = service.url(QStringLiteral("/v1/jobs/k"));
        try {
            const HttpResponse response = waitForOrThrow(client.send(request));
            // Should a cut body come through, the message tells how much of it was handed over.
            QFAIL(qPrintable(QStringLiteral("answered %1 with %2 bytes").arg(response.status).arg(response.body.size())));
        } catch (const HttpClientException& e) {
            QCOMPARE(e.url(), request.url);
        }
    }

    void answersPassThrough() {
        FakeService service;
        // An error status is still an answer: this layer returns it as a response and throws only
        // when no complete answer arrived. The body is parsed and dumped again before comparing,
        // so spacing does not matter.
        service.on("GET", QStringLiteral("/v1/x"), FakeAnswer::json(503, {{"error", "busy"}}));
        NetworkErrorClient client(createHttpClient());
        HttpRequest request;
        request.url = service.url(QStringLiteral("/v1/x"));
        const HttpResponse response = waitForOrThrow(client.send(request));
        QCOMPARE(response.status, 503);
        QCOMPARE(QByteArray::fromStdString(Json::parse(response.body.toStdString()).dump()),
                 QByteArray(R"({"error":"busy"})"));
    }

    void foreignErrors_data() {
        QTest::addColumn<int>("kind");  // 0 system_error, 1 ios failure, 2 client exception, 3 logic error
        QTest::addColumn<QString>("messagePrefix");
        QTest::newRow("socket error is wrapped") << 0 << QStringLiteral("std::system_error: ");
        // std::ios_base::failure derives from std::system_error, so a handler for the base class
        // placed first would catch it too and give it the wrong prefix. The narrower type has to
        // be handled before the wider one.
        QTest::newRow("stream failure is wrapped") << 1 << QStringLiteral("std::ios_base::failure: ");
        QTest::newRow("client exception unchanged") << 2 << QStringLiteral("inner says no");
        QTest::newRow("other errors unchanged") << 3 << QString();
    }
    void foreignErrors() {
        QFETCH(int, kind);
        QFETCH(QString, messagePrefix);
        const QUrl url(QStringLiteral("http://127.0.0.1:9/v1/audio-window-jobs"));
        auto inner = std::make_unique<FailingClient>([kind] {
            switch (kind) {
            case 0: throw std::system_error(std::make_error_code(std::errc::connection_reset), "read");
            case 1: throw std::ios_base::failure("stream broke");
            // The inner exception names another address than the request, which makes it visible
            // below whether it passed unchanged or was wrapped anew with the request's url.
            case 2: throw HttpClientException(QStringLiteral("inner says no"), QUrl(QStringLiteral("http://x/")));
            // A logic error is a bug and not a network problem; wrapping it would make it look
            // like a failed connection.
            default: throw std::logic_error("a bug");
            }
        });
        NetworkErrorClient client(std::move(inner));
        HttpRequest request;
        request.url = url;
        try {
            waitForOrThrow(client.send(request));
            QFAIL("no error");
        } catch (const HttpClientException& e) {
            // Kind 3 must arrive in the second handler; reaching this one would mean the logic
            // error had been wrapped.
            QVERIFY(kind != 3);
            QVERIFY2(e.message().startsWith(messagePrefix), qPrintable(e.message()));
            // A wrapped error gets the url of the request, while the client exception of kind 2
            // keeps its own.
            QCOMPARE(e.url(), kind == 2 ? QUrl(QStringLiteral("http://x/")) : url);
            // The text of the original error has to survive behind the prefix.
            if (kind == 0) QVERIFY(e.message().contains(QStringLiteral("read")));
        } catch (const std::logic_error& e) {
            QCOMPARE(kind, 3);
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("a bug"));
        }
    }

    void closeOnce() {
        auto closes = std::make_shared<int>(0);
        // The inner client does nothing on a send, so the exception expected after the close can
        // only come from the closed wrapper itself. The test keeps its own share of the counter,
        // because the wrapper drops the inner client when it closes.
        NetworkErrorClient client(std::make_unique<FailingClient>([] {}, closes));
        client.close();
        QCOMPARE(*closes, 1);
        client.close();  // the inner client is gone; nothing more happens
        QCOMPARE(*closes, 1);
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:9/v1/x"));
        QVERIFY_THROWS_EXCEPTION(HttpClientException, waitForOrThrow(client.send(request)));
    }

    // With an HTTP status the status decides, and the code decides when it is 0. So 502 with
    // "network_error" is http_5xx, while 0 with the same code is network_error. 408 is grouped
    // with the 5xx answers, other 4xx such as 404 and 499 are "other", and so is a code without a
    // reason of its own.
    void retryReason_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("503") << 503 << "http_503" << "http_5xx";
        QTest::newRow("500 maintenance") << 500 << "maintenance" << "http_5xx";
        QTest::newRow("408") << 408 << "http_408" << "http_5xx";
        QTest::newRow("429") << 429 << "rate_limited" << "rate_limited";
        QTest::newRow("404") << 404 << "job_not_found" << "other";
        QTest::newRow("499") << 499 << "http_499" << "other";
        QTest::newRow("timeout") << 0 << "request_timeout" << "request_timeout";
        QTest::newRow("network") << 0 << "network_error" << "network_error";
        QTest::newRow("job wait") << 0 << "job_wait_timeout" << "other";
        QTest::newRow("status wins over code") << 502 << "network_error" << "http_5xx";
    }
    void retryReason() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, reason);
        QCOMPARE(netRetryReason(status, code), reason);
        // The overload for exceptions must agree with the one for a status and code pair.
        QCOMPARE(netRetryReason(OvApiException(status, code)), reason);
    }

    void cleanAbandon_data() {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QByteArray>("cleaned");
        // A report with all five fields that the cleaning may remove: the three beginning with
        // net, windowLookupMs and windowSubmitMs. The phase is filled in per row; replace()
        // changes an array in place, hence the copies.
        const QByteArray full =
            R"({"windowPhase":"%1","windowMs":6000,"netTries":2,"netLastReason":"http_5xx","netLastStage":"lookup","windowLookupMs":5000,"windowSubmitMs":0})";
        // In the phases "lookup" and "submitting" the fields are kept, provided they hold sensible
        // values: 5000 fits into a window of 6000, and 0 is a valid timing.
        QTest::newRow("lookup keeps all") << QByteArray(full).replace("%1", "lookup")
                                          << QByteArray(full).replace("%1", "lookup");
        QTest::newRow("submitting keeps all") << QByteArray(full).replace("%1", "submitting")
                                              << QByteArray(full).replace("%1", "submitting");
        // In another phase the five go even though their values are fine; windowPhase and windowMs
        // stay.
        QTest::newRow("waiting loses all five") << QByteArray(full).replace("%1", "waiting")
                                                << QByteArray(R"({"windowPhase":"waiting","windowMs":6000})");
        // A missing phase is treated like a phase that does not allow the fields.
        QTest::newRow("no phase loses all five")
            << QByteArray(R"({"windowMs":6000,"netTries":2,"netLastReason":"other","windowLookupMs":1})")
            << QByteArray(R"({"windowMs":6000})");
        // With no tries there can be no last reason or stage, so both go, while the count of 0 is
        // itself a valid value and stays.
        QTest::newRow("zero tries keep the count only")
            << QByteArray(
                   R"({"windowPhase":"lookup","windowMs":10,"netTries":0,"netLastReason":"other","netLastStage":"wait"})")
            << QByteArray(R"({"windowPhase":"lookup","windowMs":10,"netTries":0})");
        // An unusable count takes the reason and stage with it, since they describe tries that can
        // no longer be counted on. The same holds for a fraction and for a number given as text in
        // the next rows.
        QTest::newRow("tries out of range")
            << QByteArray(R"({"windowPhase":"lookup","netTries":101,"netLastReason":"other","netLastStage":"wait"})")
            << QByteArray(R"({"windowPhase":"lookup"})");
        QTest::newRow("tries with a fraction")
            << QByteArray(R"({"windowPhase":"lookup","netTries":1.5,"netLastStage":"wait"})")
            << QByteArray(R"({"windowPhase":"lookup"})");
        QTest::newRow("tries as text") << QByteArray(R"({"windowPhase":"lookup","netTries":"2","netLastStage":"wait"})")
                                       << QByteArray(R"({"windowPhase":"lookup"})");
        // Reason and stage are checked against known values one by one; an unknown one is dropped
        // without harming the count.
        QTest::newRow("unknown reason and stage")
            << QByteArray(R"({"windowPhase":"lookup","netTries":1,"netLastReason":"http_4xx","netLastStage":"extract"})")
            << QByteArray(R"({"windowPhase":"lookup","netTries":1})");
        // A timing may be as long as the window but no longer: 5000 against 4000 is dropped, 4000
        // against 4000 stays.
        QTest::newRow("lookup longer than the window")
            << QByteArray(R"({"windowPhase":"lookup","windowMs":4000,"windowLookupMs":5000,"windowSubmitMs":4000})")
            << QByteArray(R"({"windowPhase":"lookup","windowMs":4000,"windowSubmitMs":4000})");
        // Without windowMs there is nothing to measure the timings against, so both go, even the
        // 0.
        QTest::newRow("timings without windowMs")
            << QByteArray(R"({"windowPhase":"submitting","windowLookupMs":0,"windowSubmitMs":3})")
            << QByteArray(R"({"windowPhase":"submitting"})");
        QTest::newRow("negative timing") << QByteArray(R"({"windowPhase":"lookup","windowMs":5,"windowSubmitMs":-1})")
                                         << QByteArray(R"({"windowPhase":"lookup","windowMs":5})");
        // Keys outside the five pass through, whatever the phase, and keep their order.
        QTest::newRow("other keys untouched")
            << QByteArray(R"({"windowPhase":"waiting","extractStep":"drain","netTries":1,"windowCode":"x"})")
            << QByteArray(R"({"windowPhase":"waiting","extractStep":"drain","windowCode":"x"})");
        // A phase that is not a string must not raise an error. It allows no fields, as if it were
        // missing, but the value itself stays in the report.
        QTest::newRow("phase of the wrong type") << QByteArray(R"({"windowPhase":1,"netTries":1})")
                                                 << QByteArray(R"({"windowPhase":1})");
        // Input that is no object is left as it is, without an exception.
        QTest::newRow("not an object") << QByteArray("[1,2]") << QByteArray("[1,2]");
    }
    void cleanAbandon() {
        QFETCH(QByteArray, report);
        QFETCH(QByteArray, cleaned);
        // The cleaning works in place. Json is the ordered variant, so the dumped text shows both
        // which keys are left and that their order is unchanged.
        Json json = Json::parse(report.toStdString());
        cleanNetAbandonFields(json);
        QCOMPARE(QByteArray::fromStdString(json.dump()), cleaned);
    }
};

OV_TEST_MAIN(TestNetworkErrors)
#include "test_network_errors.moc"
