/*
 * Plans one piece per discontinuity sequence for a requested span, then lays the decoded samples
 * of those pieces on a single 16 kHz timeline. The planner sums segment durations into playlist
 * times, clips each touched sequence to the span and picks the segments to decode. The assembler
 * places samples by each piece's start and end alone, so its origin must be on the same playlist
 * clock as the planned span.
 */
#include "app/extraction/hls_pieces.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

constexpr double kMinPieceSeconds = 0.1;
constexpr double kLeadSeconds = 1.0;
constexpr double kRate = 16000.0;

// Rounds to the nearest sample: 1.5 s with origin 1.0 gives 8000. A time before the origin gives a
// negative index, which the callers clamp.
std::int64_t sampleIndex(double seconds, double origin) {
    return static_cast<std::int64_t>(std::round((seconds - origin) * kRate));
}

}  // namespace

bool hlsSequencesReadable(const HlsMedia& media) {
    return media.discontinuities > 0 && media.keyMethod == QStringLiteral("NONE") && media.ended && !media.hasMap &&
           !media.invalid && !media.iframesOnly && !media.segments.isEmpty();
}

std::optional<QList<HlsPiece>> planHlsPieces(const HlsMedia& media, double a, double b) {
    // The readability check also guarantees a non-empty segment list, which front() below relies
    // on.
    if (!hlsSequencesReadable(media) || b <= a)
        return std::nullopt;
    const auto& segments = media.segments;
    QList<double> starts;
    starts.reserve(segments.size());
    double at = 0;
    for (const auto& segment : segments) {
        starts.append(at);
        at += segment.duration;
    }
    QList<qint64> order;
    bool touched = false;
    bool onlyFirst = true;
    const qint64 first = segments.front().discontinuity;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        // Both comparisons are strict: with 10 s segments, the span 10 to 20 touches the second
        // segment only.
        if (!(starts[i] < b && starts[i] + segments[i].duration > a))
            continue;
        touched = true;
        const qint64 index = segments[i].discontinuity;
        if (index != first)
            onlyFirst = false;
        if (!order.contains(index))
            order.append(index);
    }
    if (!touched || onlyFirst)
        return std::nullopt;

    QList<HlsPiece> pieces;
    for (const qint64 index : order) {
        qsizetype firstOf = -1;
        qsizetype lastOf = -1;
        for (qsizetype i = 0; i < segments.size(); ++i) {
            // The bounds are the first and last segment with this number, so the sequence is taken
            // as one unbroken run.
            if (segments[i].discontinuity != index)
                continue;
            if (firstOf < 0)
                firstOf = i;
            lastOf = i;
        }
        HlsPiece piece;
        piece.start = std::max(a, starts[firstOf]);
        piece.end = std::min(b, starts[lastOf] + segments[lastOf].duration);
        if (piece.end - piece.start < kMinPieceSeconds)
            continue;
        bool haveBase = false;
        for (qsizetype i = 0; i < segments.size(); ++i) {
            if (segments[i].discontinuity != index)
                continue;
            // Segments reaching into the second before the piece are taken too, within the same
            // sequence. With 4 s segments from 20 s and a piece starting at 24.5, the segment
            // ending at 24 is kept and base becomes 20.
            if (starts[i] < piece.end && starts[i] + segments[i].duration > piece.start - kLeadSeconds) {
                if (!haveBase) {
                    piece.base = starts[i];
                    haveBase = true;
                }
                piece.segments.append(segments[i]);
            }
        }
        pieces.append(piece);
    }
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces;
}

std::vector<std::int16_t> assembleHlsPieces(const QList<std::pair<HlsPiece, std::vector<std::int16_t>>>& pieces,
                                            double origin) {
    std::int64_t length = 0;
    if (!pieces.isEmpty()) {
        double last = pieces.front().first.end;
        for (const auto& [piece, samples] : pieces)
            last = std::max(last, piece.end);
        length = std::max<std::int64_t>(0, sampleIndex(last, origin));
    }
    std::vector<std::int16_t> out(static_cast<std::size_t>(length), 0);
    for (const auto& [piece, samples] : pieces) {
        const std::int64_t begin = std::clamp<std::int64_t>(sampleIndex(piece.start, origin), 0, length);
        // Using begin as the lower bound keeps the copy count from going negative.
        const std::int64_t end = std::clamp<std::int64_t>(sampleIndex(piece.end, origin), begin, length);
        // Surplus samples are cut off, and a short decode leaves zeros at the end of its piece.
        const std::int64_t n = std::min<std::int64_t>(end - begin, static_cast<std::int64_t>(samples.size()));
        std::copy_n(samples.begin(), n, out.begin() + begin);
    }
    return out;
}

}  // namespace orvelle
