#include "app/root/app_translation_api.h"

#include "app/core/client_identity.h"
#include "app/core/upgrade_watch_client.h"
#include "app/translation/network_error_client.h"
#include "ov_protocol/maintenance_watch.h"

#include <utility>

namespace orvelle {

AppTranslationApi::AppTranslationApi(QUrl origin, HttpHeaders headers, Callbacks callbacks)
    : _origin(std::move(origin)), _headers(std::move(headers)), _callbacks(std::move(callbacks)) {}

AppTranslationApi::~AppTranslationApi() { invalidate(); }

OvApiClient AppTranslationApi::api() {
    const QString token = _callbacks.tokenOf ? _callbacks.tokenOf() : QString();
    const int session = _callbacks.sessionOf ? _callbacks.sessionOf() : 0;
    if (!_client || token != _token || session != _session) {
        invalidate();
        // From the inside out: the platform client, socket failures made
        // readable, upgrade and revision signals, maintenance replies, then
        // the identity header.
        auto http = createHttpClient();
        _http = http.get();
        auto network = std::make_unique<NetworkErrorClient>(std::move(http));
        auto upgrade = std::make_unique<UpgradeWatchClient>(std::move(network), _callbacks.onUpgradeRequired,
                                                            _callbacks.onRevision);
        auto maintenance = std::make_unique<MaintenanceWatchClient>(std::move(upgrade));
        auto admission = std::make_shared<AdmissionIdentityClient>(
            std::move(maintenance), _origin.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment),
            _callbacks.identityHeaderOf);
        const RuntimePolicy policy = _callbacks.policyOf ? _callbacks.policyOf() : RuntimePolicy();
        _client.emplace(_origin, _headers, std::move(admission), policy, token);
        _token = token;
        _session = session;
    }
    const RuntimePolicy policy = _callbacks.policyOf ? _callbacks.policyOf() : RuntimePolicy();
    _http->setIdleTimeout(std::chrono::ceil<std::chrono::milliseconds>(policy.duration("app", "apiIdleMs")));
    return _client->withPolicy(policy);
}

void AppTranslationApi::invalidate() {
    if (!_client)
        return;
    // Out of reach before it closes: the sends it ends resume inside the
    // close, and one that asks for the client again gets a fresh stack.
    std::optional<OvApiClient> closing = std::exchange(_client, std::nullopt);
    _http = nullptr;
    closing->close();
}

}  // namespace orvelle
