/*
 * Builds media ids by hashing a short text with SHA-256. A page id depends only on the canonical
 * address and the rounded duration, so it repeats across viewings, while a viewing id depends only
 * on the key it is given. Each hashed text opens with its own version line, so the two kinds never
 * hash the same input.
 */
#include "app/web/page_identity.h"

#include "app/web/page_url.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cmath>

namespace orvelle {

namespace {

QString sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

std::optional<QString> pageMediaId(const QUrl& pageUrl, double durationSeconds) {
    const std::optional<QString> canonical = normalizePageUrl(pageUrl);
    if (!canonical || !std::isfinite(durationSeconds) || durationSeconds <= 0)
        return std::nullopt;
    // 212.4 enters as "212" and 212.5 as "213"; a duration below 0.5 passes the check above and
    // enters as "0".
    const QString seconds = QString::number(std::round(durationSeconds), 'f', 0);
    return QStringLiteral("private-page:page-identity-v1:sha256:") +
           sha256Hex(QStringLiteral("page-identity-v1\n") + *canonical + QLatin1Char('\n') + seconds);
}

QString viewingPageMediaId(const QString& viewingKey) {
    return QStringLiteral("private-page:page-view-v1:sha256:") + sha256Hex(QStringLiteral("page-view-v1\n") + viewingKey);
}

QString newViewingKey() {
    QByteArray bytes(8, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

bool pageDurationConfirmed(const QList<double>& declaredSeconds, double videoSeconds, double toleranceSeconds) {
    if (!std::isfinite(videoSeconds) || videoSeconds <= 0)
        return false;
    // One match is enough; an empty list gives false, and a NaN entry fails its comparison.
    for (const double declared : declaredSeconds)
        if (std::abs(declared - videoSeconds) <= toleranceSeconds)
            return true;
    return false;
}

}  // namespace orvelle
