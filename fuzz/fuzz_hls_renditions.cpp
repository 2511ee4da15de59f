// The master playlist's subtitle entries and a rendition's media playlist.
// The first byte picks the playlist kind (bit 0) and the preferred language
// (the rest); the other bytes are the playlist as UTF-8. Renditions come
// back ranked, at most four, each a distinct web address with a bounded
// name; a media playlist either refuses with a format error or gives its
// segment addresses.

#include "app/captions/tracks/hls_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "fuzz/fuzz_support.h"

#include <QSet>

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const std::optional<QString> languages[] = {std::nullopt, QStringLiteral("pt-BR"), QStringLiteral("en"),
                                                       QStringLiteral("zh_Hant"), QStringLiteral("und")};
    const std::optional<QString>& preferred = languages[(data[0] >> 1) % 5];
    const QString text = QString::fromUtf8(fuzz::bytesOf(data + 1, size - 1));
    const QUrl base(QStringLiteral("http://127.0.0.1:9/secret/source/token/master.m3u8?client=extract"));
    if (data[0] & 1) {
        try {
            const std::vector<QUrl> segments = hlsVttSegmentAddresses(text, base);
            if (segments.size() > std::size_t(text.size()))
                __builtin_trap();
        } catch (const FormatError&) {
        }
        return 0;
    }
    const std::vector<HlsSubtitleRendition> renditions = hlsSubtitleRenditions(text, base, preferred);
    if (renditions.size() > std::size_t(kHlsMaxRenditions))
        __builtin_trap();
    QSet<QString> seen;
    for (const HlsSubtitleRendition& r : renditions) {
        if (r.uri.scheme() != QLatin1String("http") && r.uri.scheme() != QLatin1String("https"))
            __builtin_trap();
        if (r.name && r.name->size() > kHlsRenditionNameMax)
            __builtin_trap();
        const QString key = r.uri.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
        if (seen.contains(key))
            __builtin_trap();
        seen.insert(key);
    }
    return 0;
}
