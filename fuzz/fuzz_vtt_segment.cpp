// One WebVTT segment of an HLS rendition, with its timestamp map. The bytes
// are the segment as UTF-8. A segment either refuses with a format error or
// gives clean cues and, only when it carries a map, an offset.

#include "app/captions/tracks/hls_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    VttSegment segment;
    try {
        segment = parseVttSegment(text);
    } catch (const FormatError&) {
        return 0;
    }
    if (segment.offsetMs && !text.contains(QLatin1String("X-TIMESTAMP-MAP=")))
        __builtin_trap();
    if (!segment.cues.empty() && !text.contains(QLatin1String("-->")))
        __builtin_trap();
    for (const TimedText& cue : segment.cues)
        if (cue.startMs < 0 || cue.endMs <= cue.startMs || cue.text.isEmpty())
            __builtin_trap();
    return 0;
}
