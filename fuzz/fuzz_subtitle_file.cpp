// SRT and WebVTT text as a file or an HLS segment carries it, then the
// track checks and the material made of what was read. The first byte picks
// how the rest becomes text: 0 as UTF-8 (as files are decoded), 1 as raw
// UTF-16 (lone surrogates included). A read either refuses with a format
// error or gives clean cues; a check either refuses or gives material whose
// windows hold only cues of the track.

#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

using namespace orvelle;

namespace {

void checkCue(const TimedText& cue, bool validInput) {
    if (cue.startMs < 0 || cue.endMs <= cue.startMs || cue.text.isEmpty())
        __builtin_trap();
    if (validInput && !cue.text.isValidUtf16())
        __builtin_trap();
    if (isSubtitleSpace(cue.text.front().unicode()) || isSubtitleSpace(cue.text.back().unicode()))
        __builtin_trap();
    for (qsizetype i = 0; i < cue.text.size(); ++i) {
        const char16_t c = cue.text.at(i).unicode();
        if (c < 0x20 || c == 0x7F)
            __builtin_trap();
        if (c != u' ' && isSubtitleSpace(c))
            __builtin_trap();
        if (c == u' ' && i > 0 && cue.text.at(i - 1) == u' ')
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool utf16 = data[0] & 1;
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    const QString text = utf16 ? QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2)
                               : QString::fromUtf8(bytes);
    std::vector<TimedText> cues;
    try {
        cues = parseSubtitleFile(text);
    } catch (const FormatError&) {
        return 0;
    }
    if (cues.empty() || cues.size() > kSubtitleMaxCues)
        __builtin_trap();
    std::int64_t lastEnd = 0;
    for (const TimedText& cue : cues) {
        checkCue(cue, !utf16);
        lastEnd = std::max(lastEnd, cue.endMs);
    }
    const double duration = double(lastEnd) / 1000.0 - double(data[0] >> 1);
    try {
        const TrackMaterial local = sidecarMaterial(QStringLiteral("private-content:fuzz"), cues, QStringLiteral("en"),
                                                    QStringLiteral("f.srt"), duration);
        const TrackMaterial web = webTrackMaterial(cues, std::nullopt, QStringLiteral("f"), duration);
        if (web.cues().size() != cues.size() || local.cues().size() > cues.size())
            __builtin_trap();
        if (!std::is_sorted(web.cues().begin(), web.cues().end(), [](const TimedText& a, const TimedText& b) {
                return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
            }))
            __builtin_trap();
        // The windows of the first and last cue: every cut cue lies in its window.
        const std::int64_t windows = windowCountForDuration(duration);
        for (const TimedText& cue : {web.cues().front(), web.cues().back()}) {
            const std::int64_t index = std::min(cue.startMs / 30000, windows - 1);
            if (index < 0)
                continue;
            const WindowRange range = windowRange(index, duration);
            const auto cut = web.window(range);
            if (cut.size() > 200)
                __builtin_trap();
            for (const Cue& c : cut)
                if (c.start < double(range.rangeStart) || c.end > range.rangeEnd + 0.0005 || c.start >= c.end)
                    __builtin_trap();
        }
    } catch (const FormatError&) {
    }
    return 0;
}
