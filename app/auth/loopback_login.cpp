/*
 * Runs a browser sign-in: it listens on a fixed loopback port, opens the start URL and waits for
 * the browser to call back. authenticate creates an Attempt and waits on its one-shot result,
 * which _handle settles with the accepted callback, or which _fail ends on a time-out, an opener
 * failure, a cancel or destruction. Whichever comes first wins. At most one attempt is current,
 * and a new one cancels the one before. Closed servers move to a retired list so that their last
 * answers can still go out.
 */
#include "app/auth/loopback_login.h"

#include "app/auth/one_shot.h"
#include "app/core/base/http_server.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHostAddress>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <optional>

namespace orvelle {

// State of one sign-in, shared by authenticate, _current and the requests being handled, so it can
// outlive both its place in _current and the LoopbackLogin itself.
struct LoopbackLogin::Attempt {
    std::shared_ptr<OneShot<QString>> result = std::make_shared<OneShot<QString>>();
    std::vector<std::unique_ptr<HttpServer>> servers;
    CallbackCheck accept;
    LoopbackStage stage = LoopbackStage::bind;
    qint64 browserStartMs = 0;
    // Empty until the opener has returned, so a cancellation before that carries no opening time.
    std::optional<std::int64_t> openMs;
    int hits = 0;
    // The system browser's start, while it is under way on a worker thread.
    std::shared_ptr<OneShot<bool>> launch;
    // The time limit's timer lives as long as this anchor.
    std::unique_ptr<QObject> timerAnchor;
};

namespace {

// The parts go into the HTML unescaped, so callers must pass fixed markup-free text.
QByteArray page(const char* heading, const char* line1, const char* line2) {
    return QByteArray(
               "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Orvelle</title>"
               "<style>body{font-family:system-ui,sans-serif;background:#10161d;color:#f3efe6;margin:0;"
               "height:100vh;display:flex;align-items:center;justify-content:center;text-align:center}"
               "</style></head><body><main><h1>") +
           heading + "</h1><p>" + line1 + "</p><p>" + line2 + "</p></main></body></html>\n";
}

// Marks the connection to end with this answer, so that idle connections do not hold up the
// dropping of a retired server.
HttpServerResponse closed(HttpServerResponse response) {
    response.close = true;
    return response;
}

}  // namespace

// An empty opener selects the system browser, which authenticate starts on a worker thread; a
// given opener is called directly on the caller's thread.
LoopbackLogin::LoopbackLogin(UrlOpener openUrl, Clock* clock, QObject* parent)
    : QObject(parent)
    , _systemBrowser(!openUrl)
    , _openUrl(openUrl ? std::move(openUrl) : UrlOpener(&LoopbackLogin::openInSystemBrowser))
    , _clock(clock ? clock : &Clock::system()) {}

// Fails the attempt so that a waiting authenticate ends as cancelled instead of hanging. The
// servers are closed directly, since the retired list goes away with this object.
LoopbackLogin::~LoopbackLogin() {
    if (auto attempt = std::exchange(_current, nullptr)) {
        _fail(*attempt, QStringLiteral("cancelled"));
        for (auto& server : attempt->servers)
            server->close();
        attempt->servers.clear();
    }
}

bool LoopbackLogin::openInSystemBrowser(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

QByteArray LoopbackLogin::connectedPage() {
    return page("已连接 Orvelle", "可以关闭这个页面，回到 App。",
                "Connected to Orvelle. You can close this page and return to the app.");
}

QByteArray LoopbackLogin::rejectedPage() {
    return page("登录链接无效", "这个登录链接不属于正在进行的登录。请回到 App 重新登录。",
                "This sign-in link does not belong to the sign-in in progress. Return to the app and sign in "
                "again.");
}

QCoro::Task<QString> LoopbackLogin::authenticate(QString startUrl, CallbackCheck accept) {
    QPointer<LoopbackLogin> self(this);
    // Ends the earlier attempt first, because its listener holds the same fixed port. The owner
    // may be gone after any co_await, hence the guarded pointer tested after it.
    co_await cancel();
    if (!self)
        throw LoopbackLoginCancelled(QStringLiteral("cancelled"), LoopbackStage::bind, std::nullopt, 0);

    auto attempt = std::make_shared<Attempt>();
    attempt->accept = std::move(accept);
    _current = attempt;

    // The attempt owns the servers and they hold the handler, so a strong pointer in it would form
    // a cycle and keep the attempt alive.
    const std::weak_ptr<Attempt> weak = attempt;
    HttpHandler handler = [self, weak](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        std::shared_ptr<Attempt> live = weak.lock();
        if (!self || !live)
            co_return closed(HttpServerResponse::empty(404));
        HttpServerResponse response = co_await self->_handle(live, std::move(request));
        co_return response;
    };

    // Any socket error on the IPv4 loopback means the sign-in cannot listen
    // on its fixed port: the user is told which port is taken.
    bool inUse = false;
    try {
        auto server = std::make_unique<HttpServer>(handler);
        server->listen(QHostAddress(QHostAddress::LocalHost), kPort);
        attempt->servers.push_back(std::move(server));
    } catch (const HttpServerBindError&) {
        inUse = true;
    }
    if (inUse) {
        if (_current == attempt)
            _current.reset();
        _close(*attempt);
        _step(QStringLiteral("closed"), {{"hits", attempt->hits}});
        throw LoginPortInUse();
    }
    // A browser may resolve localhost to ::1, so the same port is also served on IPv6 where that
    // works.
    try {
        auto server6 = std::make_unique<HttpServer>(handler);
        server6->listen(QHostAddress(QHostAddress::LocalHostIPv6), kPort);
        attempt->servers.push_back(std::move(server6));
    } catch (const HttpServerBindError&) {
        // No IPv6 loopback here: served on IPv4 alone.
    }

    // An attempt that has already ended starts neither timer nor browser; the wait below then just
    // delivers its result.
    if (!attempt->result->done()) {
        _step(QStringLiteral("listening"), {{"ipv6", attempt->servers.size() == 2}});

        attempt->timerAnchor = std::make_unique<QObject>();
        _clock->singleShot(kTimeLimit, attempt->timerAnchor.get(), [self, weak] {
            std::shared_ptr<Attempt> live = weak.lock();
            if (self && live)
                self->_fail(*live, QStringLiteral("timeout"));
        });

        // Set before the opener runs, so that a cancel or time-out during the start is reported at
        // the browser stage.
        attempt->stage = LoopbackStage::browser;
        attempt->browserStartMs = _clock->monotonicMs();
        bool opened = false;
        bool openerFailed = false;
        // The start URL is taken as already percent-encoded.
        const QUrl url = QUrl::fromEncoded(startUrl.toUtf8());
        if (_systemBrowser) {
            // Starting the browser's program forks this large process, which
            // takes hundreds of milliseconds on a loaded machine: it runs on a
            // worker, and requests that reach the listener meanwhile wait for
            // its answer, so that the attempt reads as it did in one piece.
            auto launch = std::make_shared<OneShot<bool>>();
            attempt->launch = launch;
            QThreadPool::globalInstance()->start([launch, url] {
                bool ok = false;
                std::exception_ptr error;
                try {
                    ok = openInSystemBrowser(url);
                } catch (...) {
                    error = std::current_exception();
                }
                // Queued to the application object's thread, so the one-shot is settled there and
                // not on the worker, and the coroutine goes on in that thread.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [launch, ok, error] { error ? launch->fail(error) : launch->settle(ok); },
                    Qt::QueuedConnection);
            });
            try {
                opened = co_await OneShot<bool>::wait(launch);
            } catch (...) {
                openerFailed = true;
            }
        } else {
            try {
                opened = _openUrl(url);
            } catch (...) {
                openerFailed = true;
            }
        }
        // Gone while the browser started: its end failed the attempt.
        if (self) {
            // Monotonic readings, so a change of the wall clock does not matter: a start at 5000
            // and a return at 5320 give 320 ms.
            attempt->openMs = _clock->monotonicMs() - attempt->browserStartMs;
            if (openerFailed) {
                _step(QStringLiteral("browser"), {{"opened", false}, {"error", true}});
                _fail(*attempt, QStringLiteral("browser"));
            } else {
                _step(QStringLiteral("browser"), {{"opened", opened}, {"ms", *attempt->openMs}});
                // From here a time-out means that the browser opened but no accepted callback
                // came. If the attempt was cancelled meanwhile, the _fail below does nothing.
                if (opened)
                    attempt->stage = LoopbackStage::waiting;
                else
                    _fail(*attempt, QStringLiteral("browser"));
            }
        }
        // Later requests need not wait any more; those already waiting hold their own pointer to
        // the one-shot.
        attempt->launch.reset();
    }

    // The error is kept rather than thrown at once, so that success and failure go through the
    // same clean-up.
    std::exception_ptr error;
    QString callback;
    try {
        callback = co_await OneShot<QString>::wait(attempt->result);
    } catch (...) {
        error = std::current_exception();
    }

    attempt->timerAnchor.reset();
    if (self) {
        // A newer sign-in may have taken the place already, and its attempt must not be cleared.
        if (self->_current == attempt)
            self->_current.reset();
        self->_close(*attempt);
        self->_step(QStringLiteral("closed"), {{"hits", attempt->hits}});
    } else {
        // Without the owner there is no retired list, so any servers left are closed and dropped
        // here.
        for (auto& server : attempt->servers)
            server->close();
        attempt->servers.clear();
    }
    if (error)
        std::rethrow_exception(error);
    co_return callback;
}

// Detaches the attempt before failing it, so _current is already free when the waiting
// authenticate resumes. That coroutine calls _close again and finds the list empty. Without a
// current attempt nothing happens.
QCoro::Task<> LoopbackLogin::cancel() {
    std::shared_ptr<Attempt> attempt = std::exchange(_current, nullptr);
    if (!attempt)
        co_return;
    _fail(*attempt, QStringLiteral("cancelled"));
    _close(*attempt);
}

QCoro::Task<HttpServerResponse> LoopbackLogin::_handle(std::shared_ptr<Attempt> attempt,
                                                       HttpServerRequest request) {
    // Holds a request back until the opener has finished, so that the stage and opening time are
    // set before a callback can end the attempt. The pointer is copied because authenticate resets
    // the member.
    if (auto launch = attempt->launch) {
        QPointer<LoopbackLogin> self(this);
        co_await OneShot<bool>::settled(launch);
        if (!self)
            co_return closed(HttpServerResponse::empty(404));
    }
    // Counts requests for any path, so a browser asking for an icon adds to the hits as well.
    attempt->hits += 1;
    const bool ipv6 = request.peerAddress.protocol() == QAbstractSocket::IPv6Protocol;
    _step(QStringLiteral("request"), {{"path", request.path.toStdString()}, {"ipv6", ipv6}});

    // Once a result is in, a repeated /auth falls through to the 404 and cannot replace it.
    if (request.path == QStringLiteral("/auth") && !attempt->result->done()) {
        // Rebuilt with localhost whichever loopback address was used, and with the query left
        // undecoded: /auth?code=a&state=b keeps exactly that query. A bare "?" is kept too.
        QString callback = QStringLiteral("http://localhost:%1/auth").arg(kPort);
        if (request.hasQuery)
            callback += QLatin1Char('?') + QString::fromLatin1(request.query);
        // Only the attempt's own callback ends it, whatever it carries: a
        // denial or an error comes back with the state too, and the sign-in
        // flow tells a code from its absence.
        if (attempt->accept && attempt->accept(callback)) {
            // Settling lets authenticate go on and close the server while this answer is still to
            // be sent; the retired list keeps the server for it.
            attempt->result->settle(callback);
            co_return closed(HttpServerResponse::text(200, connectedPage(), "text/html; charset=utf-8"));
        }
        // Another state or none: whoever sent it learns nothing, and the
        // attempt's own callback can still arrive.
        co_return closed(HttpServerResponse::text(400, rejectedPage(), "text/html; charset=utf-8"));
    }
    co_return closed(HttpServerResponse::empty(404));
}

// The first end wins: a time-out after a callback, or a cancel after a time-out, changes nothing.
// The exception carries the stage, opening time and hits as they stand at this moment.
void LoopbackLogin::_fail(Attempt& attempt, const QString& reason) {
    if (attempt.result->done())
        return;
    attempt.result->fail(
        std::make_exception_ptr(LoopbackLoginCancelled(reason, attempt.stage, attempt.openMs, attempt.hits)));
}

// Takes the list out of the attempt first, so calling it twice for one attempt is harmless.
void LoopbackLogin::_close(Attempt& attempt) {
    auto servers = std::exchange(attempt.servers, {});
    for (auto& server : servers) {
        server->close();
        _retire(std::move(server));
    }
}

// A server with no open connection is dropped in this very call. Others get one more sweep a
// second later, and what is still open then stays until a later sweep or the end of this object.
void LoopbackLogin::_retire(std::unique_ptr<HttpServer> server) {
    _retired.push_back(std::move(server));
    // A closed server is dropped once its last answer is out.
    std::erase_if(_retired, [](const std::unique_ptr<HttpServer>& s) { return s->openConnections() == 0; });
    if (!_retired.empty()) {
        QPointer<LoopbackLogin> self(this);
        QTimer::singleShot(std::chrono::seconds(1), this, [self] {
            if (self)
                std::erase_if(self->_retired,
                              [](const std::unique_ptr<HttpServer>& s) { return s->openConnections() == 0; });
        });
    }
}

// Reports progress to an optional observer; without one the steps are dropped.
void LoopbackLogin::_step(const QString& name, const Json& props) {
    if (_onStep)
        _onStep(name, props);
}

}  // namespace orvelle
