/*
 * Decides which audio track of a media file has to be named, and converts between track ids and
 * media ids. asrAudioTrack picks the track number, asrMediaId adds it to the base id, and
 * audioTrackIdOf reads it back as text. Both regular expressions accept 1 to 9999 without leading
 * zeros.
 */
#include "app/player/audio_track_choice.h"

#include "ov_protocol/media_identity.h"

#include <QRegularExpression>

namespace orvelle {

namespace {

bool isContentId(const QString& id) { return id.startsWith(QLatin1String(kFingerprintIdPrefix)); }

}  // namespace

std::optional<int> audioTrackNumber(const std::optional<QString>& trackId) {
    static const QRegularExpression number(QStringLiteral("^[1-9][0-9]{0,3}$"));
    if (!trackId || !number.match(*trackId).hasMatch())
        return std::nullopt;
    return trackId->toInt();
}

std::optional<int> asrAudioTrack(const std::optional<QString>& chosen, const std::optional<QString>& defaultTrack,
                                 const std::optional<QString>& baseMediaId, bool local) {
    if (!local || !baseMediaId || !isContentId(*baseMediaId))
        return std::nullopt;
    const std::optional<int> number = audioTrackNumber(chosen);
    // Ids are compared as text: with "2" chosen and "1" as the default the result is 2. With no
    // default known, a numbered choice is named.
    if (!number || chosen == defaultTrack)
        return std::nullopt;
    return number;
}

std::optional<QString> asrMediaId(const std::optional<QString>& baseMediaId, std::optional<int> track) {
    if (!baseMediaId || !track)
        return baseMediaId;
    return audioTrackMediaId(*baseMediaId, *track);
}

std::optional<QString> audioTrackIdOf(const std::optional<QString>& mediaId) {
    static const QRegularExpression suffix(QStringLiteral("\\.a([1-9][0-9]{0,3})$"));
    if (!mediaId || !isContentId(*mediaId))
        return std::nullopt;
    const QRegularExpressionMatch match = suffix.match(*mediaId);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

}  // namespace orvelle
