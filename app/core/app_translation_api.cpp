/*
 * Caches one client stack and hands it out through `api`, which asks the callbacks for token and
 * session and rebuilds when either differs from the values the stack was built under. A rebuild
 * destroys the old stack, so a reference from an earlier `api` call must not be kept.
 */
#include "app/core/app_translation_api.h"

#include "app/core/upgrade_watch_client.h"
#include "app/translation/network_error_client.h"

namespace orvelle {

AppTranslationApi::AppTranslationApi(QUrl origin, HttpHeaders headers, Callbacks callbacks)
    : _origin(std::move(origin)), _headers(std::move(headers)), _callbacks(std::move(callbacks)) {}

AppTranslationApi::~AppTranslationApi() { invalidate(); }

HttpClient& AppTranslationApi::api() {
    const QString token = _callbacks.tokenOf ? _callbacks.tokenOf() : QString();
    const int session = _callbacks.sessionOf ? _callbacks.sessionOf() : 0;
    if (!_client || token != _token || session != _session) {
        invalidate();
        auto http = createHttpClient();
        // Taken before ownership moves into the wrappers; `invalidate` clears it along with the
        // stack.
        _http = http.get();
        auto network = std::make_unique<NetworkErrorClient>(std::move(http));
        _client = std::make_unique<UpgradeWatchClient>(std::move(network), _callbacks.onUpgradeRequired,
                                                       _callbacks.onRevision);
        _token = token;
        _session = session;
    }
    // Set on every call, not just after a rebuild, so a changed policy reaches a cached stack too.
    if (_callbacks.idleTimeoutOf)
        _http->setIdleTimeout(_callbacks.idleTimeoutOf());
    return *_client;
}

void AppTranslationApi::invalidate() {
    if (!_client)
        return;
    _client->close();
    _client.reset();
    _http = nullptr;
}

}  // namespace orvelle
