// Segments of one rendition laid on one timeline. The bytes are up to 16
// segments separated by NUL bytes; each is parsed (refused ones are left
// out) and all are merged. The result is sorted by start, then end, holds
// each (start, end, text) once and no more cues than went in, and every cue
// moved by at most a day; a time moved past the 64-bit limits stops there, so
// only a cue with both times at a limit can end where it starts.

#include "app/captions/tracks/hls_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "fuzz/fuzz_support.h"

#include <QSet>

using namespace orvelle;

namespace {

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QList<QByteArray> pieces = fuzz::bytesOf(data, size).split('\0');
    std::vector<VttSegment> segments;
    std::size_t total = 0;
    std::int64_t earliest = INT64_MAX;
    std::int64_t latest = INT64_MIN;
    for (qsizetype i = 0; i < pieces.size() && i < 16; ++i) {
        try {
            segments.push_back(parseVttSegment(QString::fromUtf8(pieces[i])));
        } catch (const FormatError&) {
            continue;
        }
        total += segments.back().cues.size();
        for (const TimedText& cue : segments.back().cues) {
            earliest = std::min(earliest, cue.startMs);
            latest = std::max(latest, cue.endMs);
        }
    }
    const std::vector<TimedText> merged = mergeVttSegments(segments);
    if (merged.size() > total)
        __builtin_trap();
    QSet<QString> keys;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const TimedText& cue = merged[i];
        const bool atLimit =
            cue.startMs == cue.endMs && (cue.startMs == INT64_MAX || cue.startMs == INT64_MIN);
        if ((cue.endMs <= cue.startMs && !atLimit) || cue.startMs < saturatedSum(earliest, -kHlsMaxShiftMs) ||
            cue.endMs > saturatedSum(latest, kHlsMaxShiftMs))
            __builtin_trap();
        if (i > 0) {
            const TimedText& before = merged[i - 1];
            if (before.startMs > cue.startMs || (before.startMs == cue.startMs && before.endMs > cue.endMs))
                __builtin_trap();
        }
        const QString key = QStringLiteral("%1|%2|").arg(cue.startMs).arg(cue.endMs) + cue.text;
        if (keys.contains(key))
            __builtin_trap();
        keys.insert(key);
    }
    return 0;
}
