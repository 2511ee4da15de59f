#pragma once
// The third path segment of a gateway URL: the upstream target's address in
// base64url, or for long addresses a short "~N" handle kept in process-wide
// maps.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace orvelle {

// Longest token that is the target's own encoding.
inline constexpr qsizetype kMaxInlineToken = 2048;
// Handles kept; the oldest go first.
inline constexpr qsizetype kMaxTargetHandles = 4000;

// The target written out in full: the key of handles and of the gateway's tables.
QString targetText(const QUrl& target);

// The token of `target`. A long target gets a handle, and `onLong` is told
// the length of its encoded form.
QString encodeTargetToken(const QUrl& target, const std::function<void(qsizetype)>& onLong);
// The target of a token; none when the token is unknown, evicted or not decodable.
std::optional<QUrl> decodeTargetToken(const QString& token);

}  // namespace orvelle
