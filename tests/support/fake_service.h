#pragma once
// A scriptable stand-in for the Orvelle service on a loopback port. Tests
// script routes (by method and exact path or path prefix) with answers,
// sequences of answers, delays or callbacks, and then check the requests
// that arrived.
//
//   FakeService fake;
//   fake.on("GET", "/v1/me", FakeAnswer::json(200, {{"id", "u1"}}));
//   fake.route("POST", "/v1/jobs").answers({FakeAnswer::status(503), FakeAnswer::json(200, job)});
//   ... fake.url("/v1/me") ...
//   QCOMPARE(fake.requests("/v1/jobs").size(), 2);

#include "app/core/base/http_server.h"

#include <QTimer>

#include <coroutine>
#include <map>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace orvelle::test {

struct RecordedRequest {
    QByteArray method;
    QString path;
    QByteArray query;
    HttpHeaders headers;
    QByteArray body;
    quint16 peerPort = 0;
    // False when no route answered it (it got 404).
    bool matched = false;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
    bool hasHeader(const QByteArray& name) const { return !headerValue(headers, name).isNull(); }
    QString queryValue(const QString& name) const;
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::ordered_json json() const;
};

struct FakeAnswer {
    HttpServerResponse response;
    std::chrono::milliseconds delay{0};

    static FakeAnswer status(int status);
    static FakeAnswer text(int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
    static FakeAnswer json(int status, const nlohmann::ordered_json& body);
    static FakeAnswer redirect(int status, QByteArray location);
    // The connection ends without any answer.
    static FakeAnswer drop();
    static FakeAnswer from(HttpServerResponse response);

    FakeAnswer withHeader(QByteArray name, QByteArray value) const;
    // Answers only after `delay`.
    FakeAnswer after(std::chrono::milliseconds delay) const;
};

class FakeRoute {
public:
    using Callback = std::function<FakeAnswer(const HttpServerRequest&)>;
    using AsyncCallback = std::function<QCoro::Task<HttpServerResponse>(HttpServerRequest)>;

    // Every request gets this answer.
    FakeRoute& answer(FakeAnswer answer);
    // One answer per request in order; the last one repeats.
    FakeRoute& answers(QList<FakeAnswer> answers);
    FakeRoute& call(Callback callback);
    FakeRoute& callAsync(AsyncCallback callback);
    // Requests this route has answered.
    int hits() const { return _hits; }

private:
    friend class FakeService;
    QByteArray _method;
    QString _path;
    bool _prefix = false;
    QList<FakeAnswer> _answers;
    Callback _callback;
    AsyncCallback _asyncCallback;
    int _hits = 0;
};

class FakeService : public QObject {
    Q_OBJECT
public:
    // Listens on 127.0.0.1 at once, on any free port.
    explicit FakeService(QObject* parent = nullptr);
    ~FakeService() override;

    // "http://127.0.0.1:<port>"
    QString baseUrl() const;
    // The base URL followed by `pathAndQuery` ("/v1/jobs?x=1").
    QUrl url(const QString& pathAndQuery) const;
    quint16 port() const;
    HttpServer& server() { return *_server; }

    // The route for `method` ("*": any method) and the exact `path`; made
    // when missing, emptied and reused when present.
    FakeRoute& route(const QByteArray& method, const QString& path);
    // The same for every path that starts with `prefix`. Exact routes win;
    // among prefixes the longest wins.
    FakeRoute& routePrefix(const QByteArray& method, const QString& prefix);
    void on(const QByteArray& method, const QString& path, FakeAnswer answer) { route(method, path).answer(std::move(answer)); }
    void clearRoutes();
    // Every answer waits this long before its route is asked: a slow service.
    void setAnswerDelay(std::chrono::milliseconds delay) { _answerDelay = delay; }

    QList<RecordedRequest> requests() const { return _requests; }
    QList<RecordedRequest> requests(const QString& path) const;
    int count(const QString& path) const { return int(requests(path).size()); }
    RecordedRequest last() const { return _requests.isEmpty() ? RecordedRequest{} : _requests.last(); }
    void clearRequests() { _requests.clear(); }
    // Runs the event loop until `count` requests in all have arrived.
    bool waitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

signals:
    void requestReceived();

private:
    // Answers wait on this rather than on a free-standing timer: a service
    // that goes away wakes every waiting answer, so no handler frame is left
    // asleep (and leaked) once the test is over.
    struct Delay {
        FakeService* service;
        std::chrono::milliseconds wait;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting);
        void await_resume() const noexcept {}
    };

    QCoro::Task<HttpServerResponse> handle(HttpServerRequest request);
    FakeRoute* match(const HttpServerRequest& request);
    FakeRoute& findOrAdd(const QByteArray& method, const QString& path, bool prefix);

    std::unique_ptr<HttpServer> _server;
    std::map<QTimer*, std::coroutine_handle<>> _delayed;
    std::vector<std::unique_ptr<FakeRoute>> _routes;
    std::chrono::milliseconds _answerDelay{0};
    QList<RecordedRequest> _requests;
};

}  // namespace orvelle::test
