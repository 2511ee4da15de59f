#include "app/core/base/http_client.h"

#include "app/core/base/log_scrub.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace orvelle {

struct QtHttpClient::PendingSend {
    std::coroutine_handle<> handle;

    // Once: the reply's end and the client's close may both come.
    void resume() {
        if (auto h = std::exchange(handle, {}))
            h.resume();
    }
};

namespace {

constexpr int kMaxRedirects = 5;

struct CappedBody {
    QByteArray bytes;
    bool truncated = false;
};

std::shared_ptr<HttpOverrides>& installedOverrides() {
    static std::shared_ptr<HttpOverrides> overrides;
    return overrides;
}

class RuleProxyFactory : public QNetworkProxyFactory {
public:
    explicit RuleProxyFactory(ProxyRule rule) : _rule(std::move(rule)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        if (_rule) {
            QList<QNetworkProxy> proxies = _rule(query.url());
            if (!proxies.isEmpty())
                return proxies;
        }
        return systemProxyForQuery(query);
    }

private:
    ProxyRule _rule;
};

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

bool isWebScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Waits for the reply's end. The send resumes from the event loop, never
// inside the reply's own signal, where its caller may not delete the client.
// Trivially destructible: g++ 12 may destroy an awaiter twice.
struct ReplyEnd {
    QNetworkReply* reply;
    const std::shared_ptr<QtHttpClient::PendingSend>* pending;

    bool await_ready() const noexcept { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        (*pending)->handle = handle;
        // Weak: after `close` the send may be over before this comes.
        std::weak_ptr<QtHttpClient::PendingSend> weak = *pending;
        QObject::connect(
            reply, &QNetworkReply::finished, reply,
            [weak] {
                if (const auto p = weak.lock())
                    p->resume();
            },
            Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Whether a plain body holds fewer bytes than its Content-Length states. A
// decoded body's length is not the stated one, and some answers have none.
bool bodyCutShort(const QByteArray& method, const HttpResponse& response) {
    if (method == "HEAD" || response.status < 200 || response.status == 204 || response.status == 304)
        return false;
    const QByteArray encoding = response.header("content-encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    bool ok = false;
    const qint64 stated = response.header("content-length").trimmed().toLongLong(&ok);
    return ok && stated > response.body.size();
}

HttpFailure failureKind(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::TimeoutError:
        return HttpFailure::Timeout;
    case QNetworkReply::SslHandshakeFailedError:
        return HttpFailure::Tls;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
        return HttpFailure::Socket;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return HttpFailure::Protocol;
    default:
        return HttpFailure::Other;
    }
}

}  // namespace

QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name) {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

void removeHeader(HttpHeaders& headers, const QByteArray& name) {
    headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value) {
    removeHeader(headers, name);
    headers.append({name, value});
}

QtHttpClient::QtHttpClient(ProxyRule proxyRule) : _nam(std::make_unique<QNetworkAccessManager>()) {
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _nam->setProxyFactory(new RuleProxyFactory(std::move(proxyRule)));
}

QtHttpClient::~QtHttpClient() { close(); }

void QtHttpClient::close() {
    if (_closed)
        return;
    _closed = true;
    // Replies are children of the manager: abort them so awaiting sends fail now.
    for (QNetworkReply* reply : _nam->findChildren<QNetworkReply*>())
        reply->abort();
    // And resume them here, while the client and whoever closes it still
    // exist: a reply's end resumes its send only from the event loop, and the
    // manager takes the replies with it when the client goes, so a send left
    // waiting would never end and its callers' frames would never be freed.
    for (const std::shared_ptr<PendingSend>& pending : std::exchange(_pending, {}))
        pending->resume();
}

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request) {
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        if (_closed)
            throw HttpClientException(QStringLiteral("HTTP client closed"), current.url);
        if (current.cancel && current.cancel->cancelled())
            throw HttpClientException(QStringLiteral("request cancelled"), current.url);

        QNetworkRequest qreq(current.url);
        for (const auto& [name, value] : current.headers)
            qreq.setRawHeader(name, value);
        if (current.timeout.count() > 0)
            qreq.setTransferTimeout(int(current.timeout.count()));
        // Qt knows that a HEAD answer has no body only when asked through head();
        // as a custom verb it waits for the stated length.
        // A GET goes without an upload device: with one, even an empty one,
        // Qt never tells that the request went out, which the connect
        // time-out waits for.
        const bool bodiless =
            current.body.isEmpty() && (current.method == "GET" || current.method == "DELETE");
        QPointer<QNetworkReply> reply =
            current.method == "HEAD" ? _nam->head(qreq)
            : bodiless               ? _nam->sendCustomRequest(qreq, current.method)
                                     : _nam->sendCustomRequest(qreq, current.method,
                                                 current.body.isEmpty() ? QByteArray() : current.body);
        // A capped or watched body is taken as it arrives; a capped reply ends
        // once it is full.
        auto capped = std::make_shared<CappedBody>();
        const bool incremental = current.maxBodyBytes > 0 || bool(current.onChunk);
        if (incremental) {
            QNetworkReply* r = reply.data();
            const qint64 max = current.maxBodyBytes;
            auto onChunk = current.onChunk;
            QObject::connect(r, &QNetworkReply::readyRead, r, [r, max, capped, onChunk] {
                if (capped->truncated)
                    return;
                // Never more than is buffered: read(n) allocates n bytes up
                // front, and a cap can be far larger than one piece.
                const QByteArray piece =
                    max > 0 ? r->read(std::min(r->bytesAvailable(), max + 1 - capped->bytes.size())) : r->readAll();
                if (piece.isEmpty())
                    return;
                capped->bytes += piece;
                if (onChunk)
                    onChunk(piece.size());
                if (max > 0 && capped->bytes.size() > max) {
                    capped->bytes.truncate(max);
                    capped->truncated = true;
                    QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
                }
            });
        }
        // The whole exchange is limited here; Qt's own limit only watches for
        // silence between pieces.
        auto totalExpired = std::make_shared<bool>(false);
        if (current.totalTimeout.count() > 0) {
            QNetworkReply* r = reply.data();
            QTimer::singleShot(current.totalTimeout, r, [r, totalExpired] {
                if (r->isFinished())
                    return;
                *totalExpired = true;
                r->abort();
            });
        }
        // Until the request is out, only the connection is being made: a peer
        // that never completes it must not hold the request for longer.
        auto connectExpired = std::make_shared<bool>(false);
        if (current.connectTimeout.count() > 0) {
            QNetworkReply* r = reply.data();
            auto* timer = new QTimer(r);
            timer->setSingleShot(true);
            QObject::connect(timer, &QTimer::timeout, r, [r, connectExpired] {
                if (r->isFinished())
                    return;
                *connectExpired = true;
                r->abort();
            });
            const auto connected = [timer] { timer->stop(); };
            QObject::connect(r, &QNetworkReply::requestSent, timer, connected);
            QObject::connect(r, &QNetworkReply::metaDataChanged, timer, connected);
            QObject::connect(r, &QNetworkReply::readyRead, timer, connected);
            QObject::connect(r, &QNetworkReply::uploadProgress, timer, [timer](qint64 sent, qint64) {
                if (sent > 0)
                    timer->stop();
            });
            timer->start(current.connectTimeout);
        }
        auto cancelled = std::make_shared<bool>(false);
        if (current.cancel) {
            QPointer<QNetworkReply> r = reply;
            current.cancel->setAbort([r, cancelled] {
                if (!r || r->isFinished())
                    return;
                *cancelled = true;
                r->abort();
            });
        }
        {
            const auto pending = std::make_shared<PendingSend>();
            _pending.push_back(pending);
            ReplyEnd end{reply.data(), &pending};
            co_await end;
            std::erase(_pending, pending);
        }
        if (current.cancel)
            current.cancel->setAbort({});
        if (!reply)
            throw HttpClientException(QStringLiteral("request dropped"), current.url);
        reply->deleteLater();

        if (capped->truncated && current.failOverLimit)
            throw HttpClientException(QStringLiteral("response body over %1 bytes").arg(current.maxBodyBytes),
                                      current.url, false, HttpFailure::BodyTooLarge);
        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A connection or proxy failure after the head (a reset or a time-out
        // while the body is read) leaves a cut body: never an answer. A
        // proxy's demand for credentials stays an answer.
        const QNetworkReply::NetworkError failure = reply->error();
        const bool transportFailed = failure != QNetworkReply::NoError &&
                                     failure < QNetworkReply::ContentAccessDenied &&
                                     failure != QNetworkReply::ProxyAuthenticationRequiredError;
        if (*cancelled)
            throw HttpClientException(QStringLiteral("request cancelled"), current.url);
        if ((!statusAttr.isValid() || transportFailed || *totalExpired || *connectExpired) &&
            !capped->truncated) {
            const bool timedOut =
                *totalExpired || *connectExpired ||
                (failure == QNetworkReply::OperationCanceledError && !_closed && current.timeout.count() > 0);
            // Qt's texts quote the request's address, query and all.
            throw HttpClientException(scrubLogText(reply->errorString()), current.url, timedOut,
                                      failureKind(failure));
        }

        HttpResponse response;
        response.status = statusAttr.toInt();
        response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        for (const auto& pair : reply->rawHeaderPairs())
            response.headers.append(pair);
        if (incremental) {
            if (!capped->truncated) {
                const QByteArray rest = current.maxBodyBytes > 0
                                            ? reply->read(current.maxBodyBytes + 1 - capped->bytes.size())
                                            : reply->readAll();
                if (!rest.isEmpty() && current.onChunk)
                    current.onChunk(rest.size());
                capped->bytes += rest;
                if (current.maxBodyBytes > 0 && capped->bytes.size() > current.maxBodyBytes) {
                    if (current.failOverLimit)
                        throw HttpClientException(
                            QStringLiteral("response body over %1 bytes").arg(current.maxBodyBytes), current.url,
                            false, HttpFailure::BodyTooLarge);
                    capped->bytes.truncate(current.maxBodyBytes);
                }
            }
            response.body = std::move(capped->bytes);
        } else {
            response.body = reply->readAll();
        }
        // Qt at times ends a reply whose peer closed mid-body without an
        // error; a body short of its stated length is never an answer.
        if (!capped->truncated && bodyCutShort(current.method, response))
            throw HttpClientException(QStringLiteral("response body cut short"), current.url, false,
                                      HttpFailure::Socket);
        response.request = current;

        const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                              response.status == 307 || response.status == 308;
        const QByteArray location = response.header("location");
        if (!redirect || !current.followRedirects || location.isEmpty() || hop >= kMaxRedirects) {
            response.request = request;
            co_return response;
        }
        const QUrl next = current.url.resolved(QUrl::fromEncoded(location));
        if (!isWebScheme(next))
            throw HttpClientException(QStringLiteral("redirect to a non-web address refused"), current.url, false,
                                      HttpFailure::Protocol);
        if (!sameOrigin(next, current.url))
            removeHeader(current.headers, "authorization");
        if (response.status == 303 || ((response.status == 301 || response.status == 302) &&
                                       current.method == "POST")) {
            current.method = "GET";
            current.body.clear();
        }
        current.url = next;
    }
}

void HttpOverrides::install(std::shared_ptr<HttpOverrides> overrides) {
    installedOverrides() = std::move(overrides);
}

std::shared_ptr<HttpOverrides> HttpOverrides::current() { return installedOverrides(); }

std::unique_ptr<QtHttpClient> createHttpClient() {
    if (auto overrides = installedOverrides())
        return overrides->createHttpClient();
    return std::make_unique<QtHttpClient>();
}

}  // namespace orvelle
