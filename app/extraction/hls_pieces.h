#pragma once
// Cutting a span of an HLS media playlist at its discontinuities. Each piece is
// decoded from its own file (the segments of one discontinuity sequence), and
// its place in the span comes from the playlist's durations, not from the
// timestamps inside the segments, which restart at every discontinuity.

#include "app/web/hls_playlist.h"

#include <QList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

struct HlsPiece {
    double start = 0;  // playlist time
    double end = 0;
    double base = 0;   // playlist time of the first segment's start: time 0 of the piece file
    QList<HlsSegment> segments;

    bool operator==(const HlsPiece&) const = default;
};

// Unencrypted, ended MPEG-TS playlist with at least one discontinuity.
bool hlsSequencesReadable(const HlsMedia& media);

// The pieces of [start, end); nothing when the span lies in the first
// discontinuity sequence or nothing can be planned.
std::optional<QList<HlsPiece>> planHlsPieces(const HlsMedia& media, double start, double end);

// Lays decoded pieces (16 kHz mono) on the span's timeline, sample 0 at
// `origin`; what no piece fills stays silent.
std::vector<std::int16_t> assembleHlsPieces(const QList<std::pair<HlsPiece, std::vector<std::int16_t>>>& pieces,
                                            double origin);

}  // namespace orvelle
