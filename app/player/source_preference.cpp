/*
 * Derives the key a caption source choice is remembered under, and weighs that remembered choice
 * against what the opened media offers.
 */
#include "app/player/source_preference.h"

#include <QUrl>

namespace orvelle {

std::optional<QString> siteSourcePreferenceKey(const std::optional<QString>& address) {
    if (!address)
        return std::nullopt;
    // Strict parsing rejects a malformed address instead of repairing it, so it yields no key.
    const QUrl url(*address, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    QString host = url.host().toLower();
    if (host.startsWith(QLatin1String("www.")))
        host = host.mid(4);
    if (host.isEmpty())
        return std::nullopt;
    return QStringLiteral("host:") + host;
}

std::optional<QString> playerSourcePreferenceKey(const std::optional<QString>& pageAddress, bool remote) {
    if (!remote)
        return QStringLiteral("file");
    return siteSourcePreferenceKey(pageAddress);
}

DefaultSource defaultSource(bool hasAudio, bool hasTrack, std::optional<RememberedSource> remembered) {
    if (!remembered)
        return {false, hasTrack};
    if (*remembered == RememberedSource::asr) {
        // Remembered audio gives way only when a track can replace it; with neither audio nor
        // track both fields stay false. In the same way, a missing remembered track raises the
        // notice only when there is audio to fall back on.
        const bool notice = !hasAudio && hasTrack;
        return {notice, notice};
    }
    return {!hasTrack && hasAudio, hasTrack};
}

}  // namespace orvelle
