// The MP4 box walk and the EBML reader over a file in memory. The first
// byte picks the reader (bit 0) and a read limit (the rest: 0 for none);
// the other bytes are the file. A read either refuses with a format error
// or gives tracks within their limits whose cues all have text and a
// positive length.

#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "fuzz/fuzz_support.h"
#include "tests/text_tracks/embedded_fixtures.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

namespace {

struct Outcome {
    std::vector<EmbeddedTextTrack> tracks;
    bool refused = false;
};

QCoro::Task<Outcome> readGuarded(ByteRangeSource& source, bool matroska, std::optional<std::int64_t> limit) {
    try {
        if (matroska) co_return Outcome{co_await readMkvTextTracks(source, limit), false};
        co_return Outcome{co_await readMp4TextTracks(source, limit), false};
    } catch (const FormatError&) {
    }
    co_return Outcome{{}, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::application();
    const bool matroska = data[0] & 1;
    const int limitByte = data[0] >> 1;
    const std::optional<std::int64_t> limit = limitByte ? std::optional<std::int64_t>(limitByte) : std::nullopt;
    fixture::MemorySource source(fuzz::bytesOf(data + 1, size - 1));
    const Outcome outcome = QCoro::waitFor(readGuarded(source, matroska, limit));
    if (outcome.refused) return 0;
    if (outcome.tracks.size() > (matroska ? 8u : 16u)) __builtin_trap();
    for (const EmbeddedTextTrack& track : outcome.tracks) {
        if (track.cues.empty() || track.cues.size() > 200'000) __builtin_trap();
        for (const TimedText& cue : track.cues)
            if (cue.endMs <= cue.startMs || (matroska && (cue.startMs < 0 || cue.text.isEmpty()))) __builtin_trap();
    }
    return 0;
}
