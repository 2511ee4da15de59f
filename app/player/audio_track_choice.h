#pragma once
// Which audio track of a local file the audio route translates, and the
// media id that names it. A file's default audio track keeps the plain
// content id; any other numbered track gets the ".a<n>" form.

#include <QString>

#include <optional>

namespace orvelle {

// The number of a libmpv audio track id ("1" to "9999"); none for anything else.
std::optional<int> audioTrackNumber(const std::optional<QString>& trackId);

// The audio track the audio route must name: only for a local file whose
// base id is a content fingerprint, and only when the chosen track is
// numbered and is not the default one.
std::optional<int> asrAudioTrack(const std::optional<QString>& chosen, const std::optional<QString>& defaultTrack,
                                 const std::optional<QString>& baseMediaId, bool local);

// The base id, or the id of `track` of it.
std::optional<QString> asrMediaId(const std::optional<QString>& baseMediaId, std::optional<int> track);

// The audio track a content id names (".a<n>" at its end), as text.
std::optional<QString> audioTrackIdOf(const std::optional<QString>& mediaId);

}  // namespace orvelle
