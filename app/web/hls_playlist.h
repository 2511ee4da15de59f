#pragma once
// A strict, bounded reader of HLS playlists (M3U8). It reads only the tags the
// system works with, refuses oversized input, marks what it cannot use instead
// of guessing, and keeps only addresses that are safe to fetch: https, or
// plain http to the local gateway on the loopback interface.

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>
#include <variant>

namespace orvelle {

// One #EXT-X-STREAM-INF entry.
struct HlsVariant {
    QString uri;
    // "BANDWIDTH" as a number; 0 when missing, empty, unreadable or NaN.
    double bandwidth = 0;
    std::optional<QString> audioGroup;

    bool operator==(const HlsVariant&) const = default;
};

// One #EXT-X-MEDIA entry of TYPE=AUDIO.
struct HlsAudio {
    QString groupId;
    std::optional<QString> uri;
    bool isDefault = false;

    bool operator==(const HlsAudio&) const = default;
};

struct HlsMaster {
    QList<HlsVariant> variants;  // never empty
    QList<HlsAudio> audios;
};

struct HlsSegment {
    QString uri;
    double duration = 0;       // finite, in (0, 15]
    qint64 discontinuity = 0;  // the discontinuity count when the segment was read
    // Half-open byte range inside the resource; both absent without a range.
    std::optional<qint64> rangeStart;
    std::optional<qint64> rangeEnd;

    bool operator==(const HlsSegment&) const = default;
};

struct HlsMedia {
    QList<HlsSegment> segments;  // at most kHlsMaxSegments
    bool ended = false;
    QString keyMethod = QStringLiteral("NONE");
    bool hasMap = false;
    bool mapChanged = false;
    qint64 discontinuities = 0;
    bool invalid = false;
    bool iframesOnly = false;
};

// A parsed playlist: a master playlist or a media playlist.
using HlsPlaylist = std::variant<HlsMaster, HlsMedia>;

inline constexpr qsizetype kHlsMaxTextLength = 2'097'152;  // UTF-16 code units
inline constexpr qsizetype kHlsMaxSegments = 10'000;
inline constexpr double kHlsMaxSegmentSeconds = 15.0;

// Relative references resolve against `playlistUrl`. Nothing for text that is
// not a usable playlist; never throws.
std::optional<HlsPlaylist> parseHlsPlaylist(const QString& text, const QUrl& playlistUrl);

// The attribute list of a tag (the text after the colon) as name → value; a
// later attribute of the same name wins; quoted values lose their quotes.
QMap<QString, QString> hlsAttributes(const QString& attributeList);

// The format label of a media playlist: "hls_aes128", "hls_drm", "hls_live",
// "hls_invalid", "hls_iframes", "hls_ts", "hls_discontinuity" or "hls_fmp4".
QString hlsMediaFormat(const HlsMedia& media);

// The media playlist to work with: the lowest-bandwidth variant (the earliest
// among equals), or its audio group's rendition (the default one first) when
// the group has a rendition with an address. Nothing without variants.
std::optional<QString> chooseHlsMediaUrl(const HlsMaster& master);

namespace hls_detail {

// "<length>[@<offset>]" → [offset, offset + length); without "@" the offset is
// `defaultOffset`. Nothing when unreadable, empty, or past 64 bits.
std::optional<std::pair<qint64, qint64>> _byteRange(const QString& text, std::optional<qint64> defaultOffset);

// The reference resolved against the playlist's address, as text without its
// fragment, when it is safe to fetch; nothing otherwise.
std::optional<QString> _absolute(const QString& reference, const QUrl& playlistUrl);

}  // namespace hls_detail

}  // namespace orvelle
