#include "app/core/base/http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoronetworkreply.h>

namespace orvelle {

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
}

QCoro::Task<HttpResponse> QtHttpClient::send(HttpRequest request) {
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        if (_closed)
            throw HttpClientException(QStringLiteral("HTTP client closed"), current.url);

        QNetworkRequest qreq(current.url);
        for (const auto& [name, value] : current.headers)
            qreq.setRawHeader(name, value);
        if (current.timeout.count() > 0)
            qreq.setTransferTimeout(int(current.timeout.count()));
        QPointer<QNetworkReply> reply =
            _nam->sendCustomRequest(qreq, current.method, current.body.isEmpty() ? QByteArray() : current.body);
        // A capped body is taken as it arrives; the reply ends once it is full.
        auto capped = std::make_shared<CappedBody>();
        if (current.maxBodyBytes > 0) {
            QNetworkReply* r = reply.data();
            const qint64 max = current.maxBodyBytes;
            QObject::connect(r, &QNetworkReply::readyRead, r, [r, max, capped] {
                if (capped->truncated)
                    return;
                capped->bytes += r->read(max + 1 - capped->bytes.size());
                if (capped->bytes.size() > max) {
                    capped->bytes.truncate(max);
                    capped->truncated = true;
                    QMetaObject::invokeMethod(r, &QNetworkReply::abort, Qt::QueuedConnection);
                }
            });
        }
        co_await qCoro(reply.data()).waitForFinished();
        if (!reply)
            throw HttpClientException(QStringLiteral("request dropped"), current.url);
        reply->deleteLater();

        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A connection or proxy failure after the head (a reset or a time-out
        // while the body is read) leaves a cut body: never an answer. A
        // proxy's demand for credentials stays an answer.
        const QNetworkReply::NetworkError failure = reply->error();
        const bool transportFailed = failure != QNetworkReply::NoError &&
                                     failure < QNetworkReply::ContentAccessDenied &&
                                     failure != QNetworkReply::ProxyAuthenticationRequiredError;
        if ((!statusAttr.isValid() || transportFailed) && !capped->truncated) {
            const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError && !_closed &&
                                  current.timeout.count() > 0;
            throw HttpClientException(reply->errorString(), current.url, timedOut);
        }

        HttpResponse response;
        response.status = statusAttr.toInt();
        response.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        for (const auto& pair : reply->rawHeaderPairs())
            response.headers.append(pair);
        if (current.maxBodyBytes > 0) {
            if (!capped->truncated)
                capped->bytes += reply->read(current.maxBodyBytes - capped->bytes.size());
            response.body = std::move(capped->bytes);
        } else {
            response.body = reply->readAll();
        }
        response.request = current;

        const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                              response.status == 307 || response.status == 308;
        const QByteArray location = response.header("location");
        if (!redirect || !current.followRedirects || location.isEmpty() || hop >= kMaxRedirects) {
            response.request = request;
            co_return response;
        }
        const QUrl next = current.url.resolved(QUrl::fromEncoded(location));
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
