/*
 * Answers HTTP requests from a table of routes and records each one, so that tests can script a
 * service and inspect what reached it. The server passes a request to handle, which records it,
 * finds the route through match and takes the answer from that route's callback or list. Delayed
 * answers are coroutines parked in _delayed, resumed by a timer or by the destructor. The table
 * may change during the service-wide delay, so handle matches again afterwards.
 */
#include "tests/support/fake_service.h"

#include <QPointer>
#include <QTest>
#include <QUrlQuery>

namespace orvelle::test {

// Percent escapes are decoded, so "a%2Fb" comes back as "a/b". A missing parameter gives a null
// string.
QString RecordedRequest::queryValue(const QString& name) const {
    const QUrlQuery items(QString::fromUtf8(query));
    return items.hasQueryItem(name) ? items.queryItemValue(name, QUrl::FullyDecoded) : QString();
}

// Parsing does not throw here: a body that isn't JSON, an empty one included, gives a discarded
// value, which is_discarded() reports.
nlohmann::ordered_json RecordedRequest::json() const {
    return nlohmann::ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

FakeAnswer FakeAnswer::status(int status) { return from(HttpServerResponse::empty(status)); }

FakeAnswer FakeAnswer::text(int status, QByteArray body, QByteArray contentType) {
    return from(HttpServerResponse::text(status, std::move(body), std::move(contentType)));
}

FakeAnswer FakeAnswer::json(int status, const nlohmann::ordered_json& body) {
    return from(HttpServerResponse::json(status, QByteArray::fromStdString(body.dump())));
}

FakeAnswer FakeAnswer::redirect(int status, QByteArray location) {
    FakeAnswer a = FakeAnswer::status(status);
    a.response.headers.append({"location", std::move(location)});
    return a;
}

FakeAnswer FakeAnswer::drop() { return from(HttpServerResponse::dropped()); }

FakeAnswer FakeAnswer::from(HttpServerResponse response) {
    FakeAnswer a;
    a.response = std::move(response);
    return a;
}

// Works on a copy, so one base answer can serve several variants. The header is appended and
// doesn't replace one of the same name.
FakeAnswer FakeAnswer::withHeader(QByteArray name, QByteArray value) const {
    FakeAnswer a = *this;
    a.response.headers.append({std::move(name), std::move(value)});
    return a;
}

FakeAnswer FakeAnswer::after(std::chrono::milliseconds delay) const {
    FakeAnswer a = *this;
    a.delay = delay;
    return a;
}

FakeRoute& FakeRoute::answer(FakeAnswer answer) { return answers({std::move(answer)}); }

// Each setter clears the other two sources, so a route has at most one. The hit count that indexes
// the list is left alone; findOrAdd sets it back to zero.
FakeRoute& FakeRoute::answers(QList<FakeAnswer> answers) {
    _answers = std::move(answers);
    _callback = {};
    _asyncCallback = {};
    return *this;
}

FakeRoute& FakeRoute::call(Callback callback) {
    _answers.clear();
    _callback = std::move(callback);
    _asyncCallback = {};
    return *this;
}

FakeRoute& FakeRoute::callAsync(AsyncCallback callback) {
    _answers.clear();
    _callback = {};
    _asyncCallback = std::move(callback);
    return *this;
}

FakeService::FakeService(QObject* parent)
    : QObject(parent)
    , _server(std::make_unique<HttpServer>([this](HttpServerRequest request) { return handle(std::move(request)); })) {
    _server->listen();
}

FakeService::~FakeService() {
    // The server goes first, so the woken answers find their connections gone
    // and end without writing.
    _server.reset();
    // The map is emptied before anything resumes, so a woken coroutine cannot alter the one being
    // walked.
    const auto delayed = std::exchange(_delayed, {});
    for (const auto& [timer, waiting] : delayed) {
        delete timer;
        waiting.resume();
    }
}

void FakeService::Delay::await_suspend(std::coroutine_handle<> waiting) {
    auto* timer = new QTimer(service);
    timer->setSingleShot(true);
    FakeService* owner = service;
    QObject::connect(timer, &QTimer::timeout, owner, [owner, timer] {
        const auto found = owner->_delayed.find(timer);
        if (found == owner->_delayed.end())
            return;
        // The handle is copied and its entry erased before resuming, because the coroutine may
        // start another delay and change the map. The timer is deleted later, as this runs inside
        // its own signal.
        const std::coroutine_handle<> resumed = found->second;
        owner->_delayed.erase(found);
        timer->deleteLater();
        resumed.resume();
    });
    owner->_delayed.emplace(timer, waiting);
    timer->start(wait);
}

QString FakeService::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

QUrl FakeService::url(const QString& pathAndQuery) const { return QUrl(baseUrl() + pathAndQuery); }

quint16 FakeService::port() const { return _server->port(); }

// Asking again for the same method, path and kind returns the same object, emptied, in its old
// place in the table. Routes are held by pointer, so a returned reference survives later
// additions, but not clearRoutes.
FakeRoute& FakeService::findOrAdd(const QByteArray& method, const QString& path, bool prefix) {
    for (auto& route : _routes) {
        if (route->_method == method && route->_path == path && route->_prefix == prefix) {
            route->answers({});
            route->_hits = 0;
            return *route;
        }
    }
    auto route = std::make_unique<FakeRoute>();
    route->_method = method;
    route->_path = path;
    route->_prefix = prefix;
    _routes.push_back(std::move(route));
    return *_routes.back();
}

FakeRoute& FakeService::route(const QByteArray& method, const QString& path) { return findOrAdd(method, path, false); }

FakeRoute& FakeService::routePrefix(const QByteArray& method, const QString& prefix) {
    return findOrAdd(method, prefix, true);
}

void FakeService::clearRoutes() { _routes.clear(); }

QList<RecordedRequest> FakeService::requests(const QString& path) const {
    QList<RecordedRequest> found;
    for (const RecordedRequest& r : _requests) {
        if (r.path == path)
            found << r;
    }
    return found;
}

// Counts requests to every path, unrouted ones included, and keeps the event loop running while it
// waits.
bool FakeService::waitForRequests(int count, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor([&] { return _requests.size() >= count; }, int(timeout.count()));
}

// An exact path beats any prefix, and among prefixes the longest wins: "/v1/jobs/7" goes to
// "/v1/jobs/" rather than "/v1/". Walking backwards lets the later addition win a tie.
FakeRoute* FakeService::match(const HttpServerRequest& request) {
    auto methodMatches = [&](const FakeRoute& r) { return r._method == "*" || r._method == request.method; };
    for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
        if (!(*it)->_prefix && (*it)->_path == request.path && methodMatches(**it))
            return it->get();
    }
    FakeRoute* best = nullptr;
    for (auto it = _routes.rbegin(); it != _routes.rend(); ++it) {
        FakeRoute& r = **it;
        if (r._prefix && request.path.startsWith(r._path) && methodMatches(r) &&
            (!best || r._path.size() > best->_path.size()))
            best = &r;
    }
    return best;
}

QCoro::Task<HttpServerResponse> FakeService::handle(HttpServerRequest request) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    record.query = request.query;
    record.headers = request.headers;
    record.body = request.body;
    record.peerPort = request.peerPort;

    FakeRoute* route = match(request);
    record.matched = route != nullptr;
    _requests << record;
    emit requestReceived();

    if (_answerDelay.count() > 0) {
        co_await Delay{this, _answerDelay};
        // The routes may have changed meanwhile; a service that is going away
        // has no connection left to answer on.
        if (!_server)
            co_return HttpServerResponse::json(503, R"({"error":"gone"})");
        route = match(request);
    }
    if (!route)
        co_return HttpServerResponse::json(404, R"({"error":"not_found"})");

    // Everything the answer needs is taken now: the route may change while
    // the answer waits.
    const int index = route->_hits++;
    if (route->_asyncCallback) {
        // The copy keeps the callable and its captures alive until its coroutine ends, even if the
        // route is given another answer meanwhile.
        const FakeRoute::AsyncCallback callback = route->_asyncCallback;
        co_return co_await callback(std::move(request));
    }
    // Hits count from zero and the last answer repeats: with two answers, requests one to four get
    // the first, second, second and second.
    FakeAnswer answer;
    if (route->_callback)
        answer = route->_callback(request);
    else if (!route->_answers.isEmpty())
        answer = route->_answers.at(std::min<qsizetype>(index, route->_answers.size() - 1));
    else
        answer = FakeAnswer::status(204);

    if (answer.delay.count() > 0)
        co_await Delay{this, answer.delay};
    co_return answer.response;
}

}  // namespace orvelle::test
