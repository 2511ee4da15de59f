/*
 * Wraps another HTTP client: each request goes to it unchanged, and its response is inspected on
 * the way back. Listeners run before the caller gets the answer, the revision one first, so a
 * single 426 can trigger both.
 */
#include "app/core/upgrade_watch_client.h"
#include "app/core/base/bounded_json.h"

#include <nlohmann/json.hpp>

namespace orvelle {

UpgradeWatchClient::UpgradeWatchClient(std::unique_ptr<HttpClient> inner, UpgradeRequired onUpgradeRequired,
                                       Revision onRevision)
    : _inner(std::move(inner))
    , _onUpgradeRequired(std::move(onUpgradeRequired))
    , _onRevision(std::move(onRevision)) {}

QCoro::Task<HttpResponse> UpgradeWatchClient::send(HttpRequest request) {
    // If the inner send throws, the exception goes straight to the caller and neither listener
    // runs.
    HttpResponse response = co_await _inner->send(std::move(request));

    const QByteArray revision = response.header("x-ov-config-rev");
    if (!revision.isNull() && _onRevision) {
        try {
            _onRevision(QString::fromUtf8(revision));
        } catch (...) {
            // A failing listener must not cost the caller its answer.
        }
    }

    // Past this point a 426 has its content-length rewritten whatever its error value; other
    // statuses keep theirs.
    if (response.status != 426)
        co_return response;

    const auto body = parseOutsideJson<nlohmann::json>(response.body);
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_string() && error->get<std::string>() == "app_upgrade_required" &&
            _onUpgradeRequired) {
            // A missing or non-string minVersion, such as the number 7, leaves this empty, and the
            // update is still reported.
            std::optional<QString> minVersion;
            const auto min = body.find("minVersion");
            if (min != body.end() && min->is_string())
                minVersion = QString::fromStdString(min->get<std::string>());
            try {
                _onUpgradeRequired(minVersion);
            } catch (...) {
            }
        }
    }
    // The body has been read whole; its length is now known exactly.
    setHeader(response.headers, "content-length", QByteArray::number(response.body.size()));
    co_return response;
}

void UpgradeWatchClient::close() { _inner->close(); }

}  // namespace orvelle
