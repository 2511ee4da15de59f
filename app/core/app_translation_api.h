#pragma once
// The translation service's client, built on demand: an HTTP stack that
// follows the system proxy, reports socket failures readably and watches for
// upgrade signals. It is rebuilt whenever the token or the sign-in session
// changes; the replaced stack is closed.

#include "app/core/net/http_client.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

class AppTranslationApi {
public:
    struct Callbacks {
        std::function<QString()> tokenOf;  // empty when signed out
        std::function<int()> sessionOf;
        std::function<void(std::optional<QString>)> onUpgradeRequired;
        std::function<void(const QString&)> onRevision;
        // The idle time-out of the HTTP client under the current runtime policy.
        std::function<std::chrono::milliseconds()> idleTimeoutOf;
    };

    AppTranslationApi(QUrl origin, HttpHeaders headers, Callbacks callbacks);
    ~AppTranslationApi();

    // The current stack, rebuilt first when the token or session changed.
    HttpClient& api();
    // Closes the cached stack; the next `api` builds a new one.
    void invalidate();

    const QUrl& origin() const { return _origin; }
    const HttpHeaders& headers() const { return _headers; }
    // The platform client at the bottom of the cached stack (none when invalidated).
    QtHttpClient* http() const { return _http; }

private:
    QUrl _origin;
    HttpHeaders _headers;
    Callbacks _callbacks;
    std::unique_ptr<HttpClient> _client;
    QtHttpClient* _http = nullptr;
    QString _token;
    int _session = 0;
};

}  // namespace orvelle
