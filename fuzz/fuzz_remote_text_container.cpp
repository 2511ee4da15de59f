// A remote file's text tracks as the ranged reader sees them: the container
// sniff of the first 12 bytes, then the Matroska or MP4 reader with the
// remote limits, all through the read budget. A read either refuses (a
// format error or the spent budget) or gives tracks whose cues have text
// and a positive length; the sniff names only what the bytes show.

#include "app/captions/tracks/remote_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "fuzz/fuzz_support.h"
#include "tests/text_tracks/embedded_fixtures.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

namespace {

QCoro::Task<std::optional<std::vector<EmbeddedTextTrack>>> readGuarded(ByteRangeSource& source) {
    try {
        const qint64 deadline = Clock::system().nowMs() + 600'000;
        co_return co_await readTextTracksFrom(source, deadline, Clock::system());
    } catch (const FormatError&) {
    } catch (const RemoteTextBudget&) {
    }
    co_return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const std::optional<QString> container = textTrackContainer(bytes.left(12));
    if (container == QLatin1String("mkv") && !bytes.startsWith("\x1A\x45\xDF\xA3"))
        __builtin_trap();
    if (container == QLatin1String("mp4") && bytes.mid(4, 4) != "ftyp")
        __builtin_trap();
    if (bytes.isEmpty())
        return 0;
    fixture::MemorySource source(bytes);
    const auto tracks = QCoro::waitFor(readGuarded(source));
    if (source.reads > BudgetedByteSource::kMaxReads)
        __builtin_trap();
    if (!tracks)
        return 0;
    if (!container && !tracks->empty())
        __builtin_trap();
    for (const EmbeddedTextTrack& track : *tracks)
        for (const TimedText& cue : track.cues)
            if (cue.endMs <= cue.startMs)
                __builtin_trap();
    return 0;
}
