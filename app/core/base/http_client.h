#pragma once
// The request-level HTTP client every service client is built on, and the
// process-wide hook through which the system proxy reaches all of them.

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace orvelle {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Header lookup ignoring case; the first match wins.
QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name);
void setHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value);
void removeHeader(HttpHeaders& headers, const QByteArray& name);

// Ends one request from outside, for a caller that has stopped waiting for it
// (its own time limit passed): the reply is aborted, which closes its
// connection, and the send fails. Cancelling before the send or after its end
// does no harm.
class HttpCancel {
public:
    void cancel() {
        _cancelled = true;
        if (auto abort = std::exchange(_abort, {}))
            abort();
    }
    bool cancelled() const { return _cancelled; }
    // The client's hook for the request under way; none between hops.
    void setAbort(std::function<void()> abort) { _abort = std::move(abort); }

private:
    bool _cancelled = false;
    std::function<void()> _abort;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Zero: no limit of the client's own; the caller owns time-outs.
    std::chrono::milliseconds timeout{0};
    // Off: a redirect answer is returned as it is, so nothing of this request
    // (its identity, its body) reaches the redirect's target.
    bool followRedirects = true;
    // Above zero: at most this many bytes of the answer's body are read; the
    // rest is dropped and the connection ended, the status kept.
    qint64 maxBodyBytes = 0;
    // With `maxBodyBytes`: a longer body fails the request (HttpFailure::BodyTooLarge)
    // instead of being cut.
    bool failOverLimit = false;
    // Zero: none. Otherwise the whole exchange, body included, must finish
    // within this long or it is ended as timed out.
    std::chrono::milliseconds totalTimeout{0};
    // Told the byte count of every piece of the body as it arrives.
    std::function<void(qint64)> onChunk;
    // Zero: none. Otherwise the connection (a TLS handshake and a proxy's
    // included) must be made and the request sent within this long, or the
    // request ends as timed out.
    std::chrono::milliseconds connectTimeout{0};
    // Lets the caller end the request; see HttpCancel.
    std::shared_ptr<HttpCancel> cancel;
};

struct HttpResponse {
    int status = 0;
    QString reasonPhrase;
    HttpHeaders headers;
    QByteArray body;
    HttpRequest request;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
};

// What kind of failure ended a request without an answer.
enum class HttpFailure {
    Other,
    Timeout,
    // Refused, reset, unreachable host or name, closed early.
    Socket,
    Tls,
    // The peer spoke something that is not valid HTTP, or a redirect led
    // somewhere the client does not go.
    Protocol,
    // The body passed a limit that fails the request.
    BodyTooLarge,
};

// A request that got no HTTP answer: refused, reset, timed out, or a closed client.
class HttpClientException : public std::runtime_error {
public:
    HttpClientException(const QString& message, QUrl url, bool timedOut = false, HttpFailure kind = HttpFailure::Other)
        : std::runtime_error(message.toStdString()), _url(std::move(url)), _timedOut(timedOut),
          _kind(timedOut ? HttpFailure::Timeout : kind) {}
    const QUrl& url() const { return _url; }
    bool timedOut() const { return _timedOut; }
    HttpFailure kind() const { return _kind; }
    QString message() const { return QString::fromStdString(what()); }

private:
    QUrl _url;
    bool _timedOut;
    HttpFailure _kind;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Completes with the answer, whatever its status, or throws HttpClientException.
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
    // Ends every request in flight; later sends fail.
    virtual void close() = 0;
};

// Chooses the proxy for each request address.
using ProxyRule = std::function<QList<QNetworkProxy>(const QUrl&)>;

// The platform client over QNetworkAccessManager. Redirects are followed here
// (at most 5) so that credentials never follow one to another origin, and
// only to http and https addresses: Qt would read file:, qrc: and data:
// addresses as readily as web ones.
class QtHttpClient : public HttpClient {
public:
    explicit QtHttpClient(ProxyRule proxyRule = {});
    ~QtHttpClient() override;

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

    // How long an unused connection may stay open. Qt keeps its own pool and
    // offers no such knob, so this is kept only as the caller's wish.
    void setIdleTimeout(std::chrono::milliseconds timeout) { _idleTimeout = timeout; }
    std::chrono::milliseconds idleTimeout() const { return _idleTimeout; }
    bool isClosed() const { return _closed; }

    // A send waiting for its reply's end.
    struct PendingSend;

private:
    std::unique_ptr<QNetworkAccessManager> _nam;
    // Every send still waiting: `close` resumes them, so none outlives the client.
    std::vector<std::shared_ptr<PendingSend>> _pending;
    bool _closed = false;
    std::chrono::milliseconds _idleTimeout{0};
};

// The process-wide source of HTTP clients. With no overrides installed, a
// plain client that follows the environment's proxy variables is made.
class HttpOverrides {
public:
    virtual ~HttpOverrides() = default;
    virtual std::unique_ptr<QtHttpClient> createHttpClient() = 0;

    static void install(std::shared_ptr<HttpOverrides> overrides);
    static std::shared_ptr<HttpOverrides> current();
};

std::unique_ptr<QtHttpClient> createHttpClient();

}  // namespace orvelle
