#pragma once
// Watches the translation service's answers for two signals: a newer client
// configuration ("x-ov-config-rev") and a required update (426 with
// "app_upgrade_required"). It reports them and passes every answer on.

#include "app/core/base/http_client.h"

#include <optional>

namespace orvelle {

class UpgradeWatchClient : public HttpClient {
public:
    using UpgradeRequired = std::function<void(std::optional<QString> minVersion)>;
    using Revision = std::function<void(const QString& revision)>;

    UpgradeWatchClient(std::unique_ptr<HttpClient> inner, UpgradeRequired onUpgradeRequired, Revision onRevision);

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    void close() override;

private:
    std::unique_ptr<HttpClient> _inner;
    UpgradeRequired _onUpgradeRequired;
    Revision _onRevision;
};

}  // namespace orvelle
