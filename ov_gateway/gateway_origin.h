#pragma once
// The upstream address that a local gateway address stands for.

#include <QStringList>
#include <QUrl>

#include <optional>

namespace orvelle {

// The segments of an address's path, still percent-encoded, without the
// empty one before the leading "/".
QStringList urlPathSegments(const QUrl& url);

// The origin carried by a gateway address of exactly four path segments
// (secret, source id, target token, name), decoded from the third; none for
// any other address or a token that does not decode.
std::optional<QUrl> gatewayOriginOf(const QUrl& url);

}  // namespace orvelle
