/*
 * Turns an upstream URL into a token for one path segment and back again. A short URL travels
 * inside its token as unpadded base64url, so decoding it needs no stored state; a longer one is
 * kept in process-wide maps and its token is a "~N" handle, good only until it is evicted or the
 * process ends. The maps have no lock, so calls must not overlap across threads.
 */
#include "ov_gateway/target_token.h"

#include <QHash>
#include <QStringDecoder>

#include <deque>

namespace orvelle {

namespace {

// `targets` and `byText` are inverse maps and `order` lists the same handles oldest first, so an
// entry is added to or dropped from all three together.
struct Handles {
    QHash<QString, QUrl> targets;
    QHash<QString, QString> byText;
    std::deque<QString> order;
    quint64 next = 0;
};

Handles& handles() {
    static Handles h;
    return h;
}

}  // namespace

QString targetText(const QUrl& target) { return QString::fromUtf8(target.toEncoded()); }

QString encodeTargetToken(const QUrl& target, const std::function<void(qsizetype)>& onLong) {
    const QString text = targetText(target);
    const QString encoded = QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Base64 writes 4 characters for 3 bytes: 1536 bytes of URL text make 2048 characters and stay
    // inline, 1537 make 2050 and get a handle.
    if (encoded.size() <= kMaxInlineToken)
        return encoded;
    Handles& h = handles();
    QString handle = h.byText.value(text);
    if (handle.isEmpty()) {
        // "~" is outside the base64url alphabet, so a handle cannot be mistaken for an inline
        // token. The counter does not go back on eviction, so an old handle does not come to name
        // a newer target.
        handle = QStringLiteral("~") + QString::number(h.next++);
        h.targets.insert(handle, target);
        h.byText.insert(text, handle);
        h.order.push_back(handle);
        // Age counts from creation: asking again for a stored target does not move its handle back
        // in the queue.
        while (qsizetype(h.targets.size()) > kMaxTargetHandles && !h.order.empty()) {
            const QString oldest = h.order.front();
            h.order.pop_front();
            const QUrl gone = h.targets.take(oldest);
            h.byText.remove(targetText(gone));
        }
    }
    if (onLong)
        onLong(encoded.size());
    return handle;
}

std::optional<QUrl> decodeTargetToken(const QString& token) {
    if (token.isEmpty())
        return std::nullopt;
    if (token.startsWith(QLatin1Char('~'))) {
        const Handles& h = handles();
        const auto it = h.targets.constFind(token);
        if (it == h.targets.cend())
            return std::nullopt;
        return *it;
    }
    // Only the URL-safe alphabet; padding is restored before decoding.
    for (QChar c : token) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok)
            return std::nullopt;
    }
    // A lone character after full groups of four carries 6 bits, too few for a byte.
    if (token.size() % 4 == 1)
        return std::nullopt;
    QByteArray padded = token.toLatin1();
    while (padded.size() % 4 != 0)
        padded += '=';
    const auto decoded = QByteArray::fromBase64Encoding(
        padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    // `decode` converts lazily, so the text must be built before `hasError` is asked.
    const QString text = utf8.decode(*decoded);
    if (utf8.hasError() || text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

}  // namespace orvelle
