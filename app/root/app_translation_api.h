#pragma once
// The translation service's client, built on demand: an HTTP stack that
// follows the system proxy, reports socket failures readably, watches for
// upgrade signals and maintenance replies and adds the client identity to
// window-job submissions, with the service client on top. It is rebuilt
// whenever the token or the sign-in session changes; the replaced stack is
// closed.

#include "app/core/base/http_client.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/runtime_policy.h"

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
        // A fresh runtime policy over the current client configuration.
        std::function<RuntimePolicy()> policyOf;
        std::function<void(std::optional<QString>)> onUpgradeRequired;
        std::function<void(const QString&)> onRevision;
        // The identity header of window-job submissions; none without identity.
        std::function<std::optional<QString>()> identityHeaderOf;
    };

    AppTranslationApi(QUrl origin, HttpHeaders headers, Callbacks callbacks);
    ~AppTranslationApi();

    // The cached client bound to a fresh policy, the stack rebuilt first when
    // the token or session changed. Copies never close the stack.
    OvApiClient api();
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
    std::optional<OvApiClient> _client;
    QtHttpClient* _http = nullptr;
    QString _token;
    int _session = 0;
};

}  // namespace orvelle
