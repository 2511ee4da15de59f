#pragma once
// A text track found inside a media file (MP4, Matroska or an HLS
// rendition), with its cues already cleaned to one line of text each.

#include "app/captions/tracks/timed_text.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvelle {

struct EmbeddedTextTrack {
    // MP4: the ordinal among the file's text tracks, from 1; Matroska: the
    // TrackNumber; HLS: 0x48000 plus the rendition's rank.
    std::int64_t id = 0;
    // As the container stores it, not normalised.
    std::optional<QString> language;
    std::optional<QString> name;
    bool isDefault = false;
    std::vector<TimedText> cues;

    friend bool operator==(const EmbeddedTextTrack&, const EmbeddedTextTrack&) = default;
};

}  // namespace orvelle
