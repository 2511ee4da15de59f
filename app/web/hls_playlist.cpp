/*
 * Reads playlist text in one pass over its trimmed lines and sorts the result into a master or a
 * media playlist. Tags leave pending state behind, and the next address line consumes it to make a
 * variant or a segment. Media entries that cannot be used set flags instead of stopping the parse;
 * hlsMediaFormat later turns those flags into one label, and chooseHlsMediaUrl picks the address
 * to follow from a master. Addresses from the playlist pass through _absolute before they are
 * stored.
 */
#include "app/web/hls_playlist.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace orvelle {

using namespace hls_detail;

namespace {

// Decimal digits to a non-negative 64-bit integer; nothing past 64 bits.
std::optional<qint64> digitsValue(QStringView digits) {
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        const int d = c.unicode() - '0';
        if (d < 0 || d > 9)
            return std::nullopt;
        // Tests value * 10 + d against the limit without computing it. After 922337203685477580 a
        // final 7 still fits, since it gives exactly the 64-bit maximum, and an 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Reads the number at the start and ignores what follows, so "9.009,Title" gives 9.009. NaN stands
// for text without a usable number, and the parser's duration check then refuses it. A negative
// number is returned as it is and refused there too.
double extinfDuration(const QString& rest) {
    static const QRegularExpression number(
        QStringLiteral(R"(^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?))"));
    const auto m = number.match(rest);
    if (!m.hasMatch())
        return std::numeric_limits<double>::quiet_NaN();
    bool ok = false;
    const double value = QLocale::c().toDouble(m.capturedView(1), &ok);
    // An exponent past the range of a double is not a usable duration.
    return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

// Unreadable text counts as 0, which makes that variant the lowest in chooseHlsMediaUrl. NaN must
// not get through, because every comparison with it is false and the choice would then depend on
// the order of the variants.
double bandwidthOf(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 0;
    bool ok = false;
    const double value = QLocale::c().toDouble(trimmed, &ok);
    if (!ok || std::isnan(value))
        return 0;
    return value;
}

// An initialization map reduced to what is compared: two map lines are the same when the resolved
// address and the range both match.
struct MapLine {
    QString address;
    std::optional<qint64> start;
    std::optional<qint64> end;
    bool operator==(const MapLine&) const = default;
};

const QString kStreamInf = QStringLiteral("#EXT-X-STREAM-INF:");
const QString kIFrameStreamInf = QStringLiteral("#EXT-X-I-FRAME-STREAM-INF:");
const QString kIFramesOnly = QStringLiteral("#EXT-X-I-FRAMES-ONLY");
// The colon matters in this prefix: without it, "#EXT-X-MEDIA-SEQUENCE:" would be taken for a
// rendition.
const QString kMedia = QStringLiteral("#EXT-X-MEDIA:");
const QString kExtinf = QStringLiteral("#EXTINF:");
const QString kKey = QStringLiteral("#EXT-X-KEY:");
const QString kMap = QStringLiteral("#EXT-X-MAP:");
const QString kByteRange = QStringLiteral("#EXT-X-BYTERANGE:");
// Compared with the whole line, so "#EXT-X-DISCONTINUITY-SEQUENCE:3" does not count as a break.
const QString kDiscontinuity = QStringLiteral("#EXT-X-DISCONTINUITY");
const QString kEndList = QStringLiteral("#EXT-X-ENDLIST");

}  // namespace

namespace hls_detail {

// "1000@500" gives 500 to 1500. "1000" alone continues at the default offset, so 1500 gives 1500
// to 2500, and without a default it is unreadable.
std::optional<std::pair<qint64, qint64>> _byteRange(const QString& text, std::optional<qint64> defaultOffset) {
    static const QRegularExpression form(QStringLiteral(R"(^(\d+)(?:@(\d+))?$)"));
    const auto m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const auto length = digitsValue(m.capturedView(1));
    if (!length)
        return std::nullopt;
    std::optional<qint64> offset = defaultOffset;
    if (m.hasCaptured(2)) {
        offset = digitsValue(m.capturedView(2));
        if (!offset)
            return std::nullopt;
    }
    if (*length <= 0 || !offset || *offset < 0)
        return std::nullopt;
    // Subtracting from the maximum avoids the overflow that adding offset and length could cause.
    if (*offset > std::numeric_limits<qint64>::max() - *length)
        return std::nullopt;
    return std::make_pair(*offset, *offset + *length);
}

std::optional<QString> _absolute(const QString& reference, const QUrl& playlistUrl) {
    const QUrl relative(reference, QUrl::TolerantMode);
    if (!relative.isValid())
        return std::nullopt;
    const QUrl resolved = playlistUrl.resolved(relative);
    // Checked after resolving, since a relative reference takes its scheme, host and user info
    // from the playlist's address.
    if (!resolved.isValid() || !resolved.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = resolved.scheme().toLower();
    const QString host = resolved.host().toLower();
    const bool safe = scheme == QLatin1String("https") ||
                      (scheme == QLatin1String("http") &&
                       (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")));
    if (!safe)
        return std::nullopt;
    // Without the fragment, two references to the same resource compare equal, which the range
    // continuation and the map comparison in parseHlsPlaylist rely on.
    return resolved.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

}  // namespace hls_detail

QMap<QString, QString> hlsAttributes(const QString& attributeList) {
    // The quoted form is tried first, so a comma inside quotes does not end the value:
    // CODECS="a,b",BANDWIDTH=5 gives two attributes. An opening quote that is never closed falls
    // back to the text up to the next comma.
    static const QRegularExpression attribute(QStringLiteral(R"(([A-Z0-9-]+)=("[^"]*"|[^,]*))"));
    QMap<QString, QString> out;
    auto it = attribute.globalMatch(attributeList);
    while (it.hasNext()) {
        const auto m = it.next();
        QString value = m.captured(2);
        if (value.startsWith(QLatin1Char('"')))
            value.remove(0, 1);
        if (value.endsWith(QLatin1Char('"')))
            value.chop(1);
        out.insert(m.captured(1), value);
    }
    return out;
}

// One pass serves both kinds of playlist, because the kind is known only once a variant has been
// found. The lines are views into `input`, so nothing is copied until a tag or an address needs
// it.
std::optional<HlsPlaylist> parseHlsPlaylist(const QString& input, const QUrl& playlistUrl) {
    if (input.size() > kHlsMaxTextLength)
        return std::nullopt;
    QStringView text(input);
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);

    QList<QStringView> lines;
    for (QStringView line : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of CRLF line ends. The header check below
        // therefore looks at the first line that is not blank.
        line = line.trimmed();
        if (!line.isEmpty())
            lines.append(line);
    }
    if (lines.isEmpty() || lines.first() != QLatin1String("#EXTM3U"))
        return std::nullopt;

    HlsMedia media;
    QList<HlsVariant> variants;
    QList<HlsAudio> audios;

    std::optional<QMap<QString, QString>> pendingVariant;
    // NaN is a pending duration too: one that cannot be used.
    bool durationPending = false;
    double pendingDuration = 0;
    // Kept as text until the address line, because a range without an offset can be resolved only
    // when its resource is known.
    std::optional<QString> pendingRange;
    // These two describe the last accepted segment; one that is refused leaves them as they were.
    std::optional<QString> previousAddress;
    std::optional<qint64> previousRangeEnd;
    std::optional<MapLine> previousMap;
    int maps = 0;

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        if (line.startsWith(kStreamInf)) {
            pendingVariant = hlsAttributes(line.mid(kStreamInf.size()).toString());
        } else if (line.startsWith(kIFrameStreamInf)) {
            // I-frame renditions are not media the system plays.
        } else if (line == kIFramesOnly) {
            media.iframesOnly = true;
        } else if (line.startsWith(kMedia)) {
            const auto attrs = hlsAttributes(line.mid(kMedia.size()).toString());
            if (attrs.value(QStringLiteral("TYPE")) == QLatin1String("AUDIO")) {
                HlsAudio audio;
                audio.groupId = attrs.value(QStringLiteral("GROUP-ID"));
                const QString uri = attrs.value(QStringLiteral("URI"));
                // A rendition without a URI, or with a refused one, is still listed but has no
                // address, and chooseHlsMediaUrl passes over it.
                if (!uri.isEmpty())
                    audio.uri = _absolute(uri, playlistUrl);
                audio.isDefault = attrs.value(QStringLiteral("DEFAULT")) == QLatin1String("YES");
                audios.append(audio);
            }
        } else if (line.startsWith(kExtinf)) {
            pendingDuration = extinfDuration(line.mid(kExtinf.size()).toString());
            durationPending = true;
        } else if (line.startsWith(kKey)) {
            const auto attrs = hlsAttributes(line.mid(kKey.size()).toString());
            const QString method = attrs.value(QStringLiteral("METHOD"), QStringLiteral("NONE"));
            // A later METHOD=NONE does not clear this, so a playlist that is encrypted in any part
            // keeps an encrypted label. Among several other methods the last one counts.
            if (method != QLatin1String("NONE"))
                media.keyMethod = method;
        } else if (line.startsWith(kMap)) {
            const auto attrs = hlsAttributes(line.mid(kMap.size()).toString());
            std::optional<QString> address;
            const QString uri = attrs.value(QStringLiteral("URI"));
            if (!uri.isEmpty())
                address = _absolute(uri, playlistUrl);
            std::optional<std::pair<qint64, qint64>> range;
            bool rangeUnreadable = false;
            const QString rangeText = attrs.value(QStringLiteral("BYTERANGE"));
            if (!rangeText.isEmpty()) {
                // There is no earlier range for a map to continue, so one without "@" is
                // unreadable and marks the playlist invalid.
                range = _byteRange(rangeText, std::nullopt);
                rangeUnreadable = !range;
            }
            if (!address || rangeUnreadable)
                media.invalid = true;
            // A map that cannot be used is no map, so it differs from any other.
            std::optional<MapLine> map;
            if (address && !rangeUnreadable)
                map = MapLine{*address, range ? std::optional<qint64>(range->first) : std::nullopt,
                              range ? std::optional<qint64>(range->second) : std::nullopt};
            // Repeating the same map is no change, and the first map never is. The flag stays set
            // once two neighbouring maps differ.
            if (maps > 0 && (!map || !previousMap || !(*map == *previousMap)))
                media.mapChanged = true;
            previousMap = map;
            ++maps;
        } else if (line.startsWith(kByteRange)) {
            pendingRange = line.mid(kByteRange.size()).toString();
        } else if (line == kDiscontinuity) {
            // A break before the first accepted segment separates nothing and is not counted.
            if (!media.segments.isEmpty())
                ++media.discontinuities;
        } else if (line == kEndList) {
            media.ended = true;
        } else if (line.startsWith(QLatin1Char('#'))) {
            // A tag the system does not use.
        } else if (pendingVariant) {
            // A variant with a refused address is dropped, and its attributes are cleared all the
            // same so that they cannot attach to the next address.
            if (const auto address = _absolute(line.toString(), playlistUrl)) {
                HlsVariant variant;
                variant.uri = *address;
                variant.bandwidth = bandwidthOf(pendingVariant->value(QStringLiteral("BANDWIDTH")));
                if (pendingVariant->contains(QStringLiteral("AUDIO")))
                    variant.audioGroup = pendingVariant->value(QStringLiteral("AUDIO"));
                variants.append(variant);
            }
            pendingVariant.reset();
            continue;  // a pending duration stays pending
        } else {
            // An address without an #EXTINF before it is passed over.
            if (durationPending) {
                const auto address = _absolute(line.toString(), playlistUrl);
                std::optional<std::pair<qint64, qint64>> range;
                bool rangeUnreadable = false;
                if (pendingRange) {
                    std::optional<qint64> defaultOffset;
                    // A range without an offset continues the previous one only within the same
                    // resource: after "1000@0", a plain "500" covers 1000 to 1500.
                    if (address && previousAddress && *previousAddress == *address)
                        defaultOffset = previousRangeEnd;
                    range = _byteRange(*pendingRange, defaultOffset);
                    rangeUnreadable = !range;
                }
                const double duration = pendingDuration;
                const bool durationUsable =
                    std::isfinite(duration) && duration > 0 && duration <= kHlsMaxSegmentSeconds;
                // Leaving out a bad segment silently would shift the later indexes and shorten the
                // total, so the whole playlist is marked instead.
                if (!address || rangeUnreadable || !durationUsable) {
                    media.invalid = true;
                } else {
                    HlsSegment segment;
                    segment.uri = *address;
                    segment.duration = duration;
                    segment.discontinuity = media.discontinuities;
                    if (range) {
                        segment.rangeStart = range->first;
                        segment.rangeEnd = range->second;
                    }
                    media.segments.append(segment);
                    previousAddress = segment.uri;
                    previousRangeEnd = segment.rangeEnd;
                    if (media.segments.size() > kHlsMaxSegments)
                        return std::nullopt;
                }
                pendingRange.reset();
            }
            durationPending = false;
        }
    }

    // Variants win even when segments were read as well.
    if (!variants.isEmpty())
        return HlsMaster{variants, audios};
    // An invalid playlist without segments is still returned, so that the caller can give it a
    // label.
    if (media.segments.isEmpty() && !media.invalid)
        return std::nullopt;
    media.hasMap = maps > 0;
    return media;
}

// The order decides the label when several conditions hold: encryption comes before the missing
// end tag, so an encrypted live playlist is "hls_aes128" or "hls_drm", not "hls_live".
QString hlsMediaFormat(const HlsMedia& media) {
    if (media.keyMethod == QLatin1String("AES-128"))
        return QStringLiteral("hls_aes128");
    if (media.keyMethod != QLatin1String("NONE"))
        return QStringLiteral("hls_drm");
    if (!media.ended)
        return QStringLiteral("hls_live");
    if (media.invalid)
        return QStringLiteral("hls_invalid");
    if (media.iframesOnly)
        return QStringLiteral("hls_iframes");
    // Without a map up to 8 discontinuities are accepted and the ninth changes the label; with a
    // map a single one does.
    if (!media.hasMap)
        return media.discontinuities <= 8 ? QStringLiteral("hls_ts") : QStringLiteral("hls_discontinuity");
    if (media.mapChanged || media.discontinuities > 0)
        return QStringLiteral("hls_discontinuity");
    return QStringLiteral("hls_fmp4");
}

std::optional<QString> chooseHlsMediaUrl(const HlsMaster& master) {
    if (master.variants.isEmpty())
        return std::nullopt;
    const HlsVariant* lowest = &master.variants.first();
    // The strict comparison keeps the earliest among equals: 800000, 400000, 400000 selects the
    // second.
    for (const HlsVariant& v : master.variants)
        if (v.bandwidth < lowest->bandwidth)
            lowest = &v;
    if (lowest->audioGroup) {
        const HlsAudio* chosen = nullptr;
        for (const HlsAudio& audio : master.audios) {
            if (audio.groupId != *lowest->audioGroup || !audio.uri)
                continue;
            // A default rendition ends the search. Otherwise the first one in the group with an
            // address stays chosen, and if there is none the variant's own address is used.
            if (audio.isDefault) {
                chosen = &audio;
                break;
            }
            if (!chosen)
                chosen = &audio;
        }
        if (chosen)
            return *chosen->uri;
    }
    return lowest->uri;
}

}  // namespace orvelle
