// HLS playlists as a page or a server sends them: the reader either gives a
// playlist or nothing, and every address it keeps is one safe to fetch.

#include "app/web/hls_playlist.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

namespace {

// Kept addresses are absolute https (or http to the loopback gateway) and
// carry no fragment.
void checkKept(const QString& address) {
    const QUrl url(address);
    if (!url.isValid() || url.isRelative() || url.hasFragment())
        __builtin_trap();
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    (void)hlsAttributes(text);
    const auto playlist = parseHlsPlaylist(text, QUrl(QStringLiteral("https://fuzz.example/p/index.m3u8")));
    if (!playlist)
        return 0;
    if (const auto* master = std::get_if<HlsMaster>(&*playlist)) {
        if (master->variants.isEmpty())
            __builtin_trap();
        for (const HlsVariant& v : master->variants)
            checkKept(v.uri);
        for (const HlsAudio& a : master->audios)
            if (a.uri)
                checkKept(*a.uri);
        const auto chosen = chooseHlsMediaUrl(*master);
        if (!chosen)
            __builtin_trap();
        checkKept(*chosen);
    } else {
        const auto& media = std::get<HlsMedia>(*playlist);
        if (media.segments.size() > kHlsMaxSegments)
            __builtin_trap();
        for (const HlsSegment& s : media.segments) {
            checkKept(s.uri);
            if (!(s.duration > 0 && s.duration <= kHlsMaxSegmentSeconds))
                __builtin_trap();
            if (s.rangeStart.has_value() != s.rangeEnd.has_value())
                __builtin_trap();
        }
        (void)hlsMediaFormat(media);
    }
    return 0;
}
