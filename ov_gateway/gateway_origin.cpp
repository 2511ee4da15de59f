/*
 * Recovers the upstream address from a gateway address; the path is split while still
 * percent-encoded, so an escaped slash cannot shift the token out of third place.
 */
#include "ov_gateway/gateway_origin.h"

#include "ov_gateway/target_token.h"

namespace orvelle {

QStringList urlPathSegments(const QUrl& url) {
    QStringList segments = url.path(QUrl::FullyEncoded).split(u'/');
    if (!segments.isEmpty() && segments.first().isEmpty())
        segments.removeFirst();
    return segments;
}

std::optional<QUrl> gatewayOriginOf(const QUrl& url) {
    const QStringList segments = urlPathSegments(url);
    if (segments.size() != 4)
        return std::nullopt;
    return decodeTargetToken(segments[2]);
}

}  // namespace orvelle
