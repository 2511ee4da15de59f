// Playlists: fetched whole, their segment timing and order noted for the
// whole-body route, and answered rewritten so that every URI in them leads
// back to the gateway; a master playlist keeps one variant.

#include "ov_gateway/gateway_serving_util.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/target_token.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>
#include <limits>

namespace orvelle {

using namespace gateway_detail;

namespace {

// An unset offset means the text gave only a length. _noteSegments then continues from the end of
// the slice before it, if that slice lies in the same target.
struct ByteRangeValue {
    qint64 length = 0;
    std::optional<qint64> offset;
};

// "<length>[@<offset>]"; none for other texts and lengths below 1.
std::optional<ByteRangeValue> parseByteRangeValue(const QString& text) {
    // The whole text has to match, apart from spaces at either end: "500@1000" gives length 500
    // and offset 1000, while "500@" gives none.
    static const QRegularExpression pattern(QStringLiteral("^\\s*([0-9]+)(?:@([0-9]+))?\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    ByteRangeValue value;
    value.length = requireCount(match.captured(1), "byte range");
    if (value.length < 1)
        return std::nullopt;
    // The offset stays unset when there is no "@" part, which differs from an explicit "@0".
    if (match.hasCaptured(2) && !match.captured(2).isEmpty())
        value.offset = requireCount(match.captured(2), "byte range");
    return value;
}

// Gives the exclusive end, so 500 bytes at offset 1000 end at 1500. The check subtracts instead of
// adding, so it cannot overflow itself; this relies on length being positive, as
// parseByteRangeValue ensures.
qint64 sliceEnd(qint64 offset, qint64 length) {
    if (offset > std::numeric_limits<qint64>::max() - length)
        throw GatewayFormatError(QStringLiteral("byte range number too large"));
    return offset + length;
}

// A relative URI is taken against the playlist's own URL; an absolute one replaces it entirely.
QUrl resolveUri(const QUrl& base, const QString& uri) { return base.resolved(QUrl(uri)); }

bool startsWith(const QString& t, const char* prefix) { return t.startsWith(QLatin1String(prefix)); }

}  // namespace

QString hlsVariantPickText(HlsVariantPick pick) {
    return pick == HlsVariantPick::highest ? QStringLiteral("HlsVariantPick.highest")
                                           : QStringLiteral("HlsVariantPick.lowest");
}

QStringList MediaGateway::_lines(const QString& text) {
    // The pair \r\n is tried first, so it counts as one line end and not as two with an empty line
    // between them.
    static const QRegularExpression lineEnd(QStringLiteral("\\r\\n|\\r|\\n"));
    QStringList lines = text.split(lineEnd);
    // Text that ends in a line break splits into one extra empty piece, which is dropped: "a\nb\n"
    // gives two lines. Only one is removed, so blank lines before it survive, and an empty text
    // gives an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The name has to stand at the start or right after a colon or comma, so asking for ID does not
// find the tail of GROUP-ID. An absent attribute gives none, which differs from an empty value.
std::optional<QString> MediaGateway::_mediaAttr(const QString& line, const QString& name) {
    const QRegularExpression pattern(QStringLiteral("(?:^|[:,])") + QRegularExpression::escape(name) +
                                     QStringLiteral("="));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    const qsizetype from = match.capturedEnd(0);
    // A quoted value runs to the next quote and may hold commas; without a closing quote it takes
    // the rest of the line. For URI="a.mp4" at the start of a line, from is 4 and close is 10, so
    // 5 characters are taken.
    if (from < line.size() && line[from] == QLatin1Char('"')) {
        const qsizetype close = line.indexOf(QLatin1Char('"'), from + 1);
        return close < 0 ? line.mid(from + 1) : line.mid(from + 1, close - from - 1);
    }
    const qsizetype comma = line.indexOf(QLatin1Char(','), from);
    return comma < 0 ? line.mid(from) : line.mid(from, comma - from);
}

// Lower-cased so that "EN" and "en" compare equal. A rendition without LANGUAGE gets the empty
// text, so two such renditions count as having the same language.
QString MediaGateway::_mediaLanguage(const QString& line) {
    return _mediaAttr(line, QStringLiteral("LANGUAGE")).value_or(QString()).toLower();
}

// Returns the position among the #EXT-X-STREAM-INF lines, counted from 0. None means no choice is
// made, and rewritePlaylist then keeps every variant. _variantGroups and rewritePlaylist have to
// count these lines the same way, or the position would point at another variant.
std::optional<int> MediaGateway::_pickVariant(const QStringList& lines, HlsVariantPick pick) {
    // The leading colon or comma keeps AVERAGE-BANDWIDTH from being read as BANDWIDTH.
    static const QRegularExpression bandwidth(QStringLiteral("(?:^|[:,])BANDWIDTH=([0-9]+)"));
    std::vector<qint64> values;
    for (const QString& raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-STREAM-INF"))
            continue;
        const QRegularExpressionMatch match = bandwidth.match(t);
        // A single variant without a readable bandwidth ends the choice for the whole playlist,
        // since it could not be ranked against the others.
        if (!match.hasMatch())
            return std::nullopt;
        bool ok = false;
        qint64 value = match.captured(1).toLongLong(&ok);
        // The pattern admits digits only, so a failed conversion means the number is too large; it
        // then ranks as the largest possible value.
        if (!ok)
            value = std::numeric_limits<qint64>::max();
        values.push_back(value);
    }
    // With no variant or just one there is nothing to choose between; a media playlist ends here
    // too.
    if (values.size() < 2)
        return std::nullopt;
    int chosen = 0;
    for (int i = 1; i < int(values.size()); ++i) {
        // The comparison is strict, so the earliest of equal variants wins: for 800, 2000, 2000
        // the highest pick is position 1.
        const bool better = pick == HlsVariantPick::highest ? values[i] > values[chosen] : values[i] < values[chosen];
        if (better)
            chosen = i;
    }
    return chosen;
}

// Maps AUDIO and VIDEO to the group names the variant at this position refers to. A type it does
// not name is left out, and _orphanRendition then leaves renditions of that type alone.
QHash<QString, QString> MediaGateway::_variantGroups(const QStringList& lines, int position) {
    QHash<QString, QString> groups;
    int index = -1;
    for (const QString& raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-STREAM-INF"))
            continue;
        if (++index != position)
            continue;
        for (const QString& name : {QStringLiteral("AUDIO"), QStringLiteral("VIDEO")}) {
            const QRegularExpression quoted(QStringLiteral("(?:^|[:,])") + name + QStringLiteral("=\"([^\"]*)\""));
            const QRegularExpressionMatch match = quoted.match(t);
            if (match.hasMatch())
                groups.insert(name, match.captured(1));
        }
        break;
    }
    return groups;
}

// Collects the languages each group offers under the key "TYPE|GROUP-ID", for example "AUDIO|hi".
// _orphanRendition builds its lookup key the same way, so the two have to change together.
QHash<QString, QSet<QString>> MediaGateway::_renditionLanguages(const QStringList& lines) {
    QHash<QString, QSet<QString>> languages;
    for (const QString& raw : lines) {
        const QString t = raw.trimmed();
        if (!startsWith(t, "#EXT-X-MEDIA:"))
            continue;
        const QString key = _mediaAttr(t, QStringLiteral("TYPE")).value_or(QString()) + QLatin1Char('|') +
                            _mediaAttr(t, QStringLiteral("GROUP-ID")).value_or(QString());
        languages[key].insert(_mediaLanguage(t));
    }
    return languages;
}

// A rendition is dropped only if it belongs to another group than the chosen variant's and that
// chosen group offers its language. If the variant uses group "hi" with en and fr, then en in
// group "lo" goes, but de in "lo" stays, so no language is lost.
bool MediaGateway::_orphanRendition(const QString& line, const QHash<QString, QString>& groups,
                                    const QHash<QString, QSet<QString>>& languages) {
    const QString t = line.trimmed();
    if (!startsWith(t, "#EXT-X-MEDIA:"))
        return false;
    const std::optional<QString> type = _mediaAttr(t, QStringLiteral("TYPE"));
    if (!type || !groups.contains(*type))
        return false;
    const QString chosen = groups.value(*type);
    if (_mediaAttr(t, QStringLiteral("GROUP-ID")) == chosen)
        return false;
    return languages.value(*type + QLatin1Char('|') + chosen).contains(_mediaLanguage(t));
}

// Goes through the lines once. A variant is a tag line followed later by its URI line, so the
// decision made at the tag is carried to the URI in skipNextUri and nextIsVariant. Every line
// written ends in "\n", whatever line end the upstream used.
QString MediaGateway::rewritePlaylist(const QString& text, const QUrl& playlistUrl, const UriMapper& map,
                                      bool keepSubtitles, HlsVariantPick pick) {
    static const QRegularExpression subtitleRendition(QStringLiteral("(^|[:,])TYPE=SUBTITLES(,|$)"));
    // Two patterns take out the SUBTITLES attribute with exactly one comma, so the list stays well
    // formed: this one takes the comma before it, the next one handles an attribute right after
    // the colon and takes the comma after it.
    static const QRegularExpression subtitleGroupAfter(QStringLiteral(",SUBTITLES=\"[^\"]*\""));
    static const QRegularExpression subtitleGroupFirst(QStringLiteral("([:])SUBTITLES=\"[^\"]*\",?"));
    static const QRegularExpression uriAttribute(QStringLiteral("(^|[:,])URI=\"([^\"]*)\""));

    const QStringList lines = _lines(text);
    const std::optional<int> chosen = _pickVariant(lines, pick);
    QHash<QString, QString> groups;
    QHash<QString, QSet<QString>> languages;
    if (chosen) {
        groups = _variantGroups(lines, *chosen);
        languages = _renditionLanguages(lines);
    }

    QString out;
    int variant = -1;
    bool skipNextUri = false;
    bool nextIsVariant = false;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.isEmpty()) {
            out += line + QLatin1Char('\n');
            continue;
        }
        if (!t.startsWith(QLatin1Char('#'))) {
            // The URI of a dropped variant goes with its tag; left in, it would stand as a URI
            // without a tag.
            if (!skipNextUri) {
                std::optional<QString> role;
                if (nextIsVariant)
                    role = QStringLiteral("index.m3u8");
                out += map(resolveUri(playlistUrl, t), role) + QLatin1Char('\n');
            }
            // The flags are cleared at a URI line and not at tags or blank lines, so a comment
            // between a variant's tag and its URI does not separate the two.
            skipNextUri = false;
            nextIsVariant = false;
            continue;
        }
        // The colon in the prefix matters: #EXT-X-MEDIA-SEQUENCE starts with the same letters but
        // is no rendition.
        if (!keepSubtitles && startsWith(t, "#EXT-X-MEDIA:") && subtitleRendition.match(t).hasMatch())
            continue;
        if (chosen && _orphanRendition(t, groups, languages))
            continue;
        const bool streamInf = startsWith(t, "#EXT-X-STREAM-INF");
        if (streamInf) {
            ++variant;
            if (chosen && variant != *chosen) {
                skipNextUri = true;
                continue;
            }
            nextIsVariant = true;
        }
        std::optional<QString> role;
        // The role is handed to the mapper with each URI found in the line. A line without a URI
        // attribute makes no use of it, so it does no harm that #EXT-X-MEDIA-SEQUENCE also matches
        // a prefix below.
        if (startsWith(t, "#EXT-X-MAP"))
            role = QStringLiteral("init.mp4");
        else if (startsWith(t, "#EXT-X-KEY") || startsWith(t, "#EXT-X-SESSION-KEY"))
            role = QStringLiteral("key.bin");
        else if (startsWith(t, "#EXT-X-MEDIA") || startsWith(t, "#EXT-X-I-FRAME-STREAM-INF"))
            role = QStringLiteral("index.m3u8");
        // Starts from the untrimmed line, so everything outside the replaced values is written as
        // it came.
        QString written = line;
        if (!keepSubtitles && streamInf) {
            written.replace(subtitleGroupAfter, QString());
            written.replace(subtitleGroupFirst, QStringLiteral("\\1"));
        }
        QString mapped;
        qsizetype from = 0;
        QRegularExpressionMatchIterator it = uriAttribute.globalMatch(written);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            const QString value = match.captured(2);
            // Copies the stretch between the last value and this one, then the new value goes in
            // its place. from stays an offset into written, not into mapped, whose length changes
            // with each replacement.
            mapped += written.mid(from, match.capturedStart(2) - from);
            // A data: URI carries its content itself, and skd: names a key for the player's key
            // system; neither can be fetched over HTTP, so both stay as they are.
            if (value.startsWith(QLatin1String("data:")) || value.startsWith(QLatin1String("skd:")))
                mapped += value;
            else
                mapped += map(resolveUri(playlistUrl, value), role);
            from = match.capturedEnd(2);
        }
        mapped += written.mid(from);
        out += mapped + QLatin1Char('\n');
    }
    return out;
}

// Walks the playlist with a running clock. A whole segment is entered in segmentTimes and linked
// in nextSegment; a byte-range segment becomes an entry in slices under its target and {start,
// end}. Without extractHead, byte-range segments are treated as whole ones.
void MediaGateway::_noteSegments(const QString& text, const QUrl& playlistUrl, bool extractHead,
                                 QHash<QString, double>& segmentTimes, QHash<QString, QString>& nextSegment,
                                 SliceTable& slices) {
    std::optional<ByteRangeValue> pendingRange;
    // A duration waits for its segment's URI line.
    bool durationPending = false;
    double pendingDuration = 0;
    double time = 0;
    std::optional<SliceRef> previousSlice;
    std::optional<QString> previousWhole;
    for (const QString& raw : _lines(text)) {
        const QString t = raw.trimmed();
        if (startsWith(t, "#EXT-X-BYTERANGE:")) {
            // A value that does not parse leaves no pending range, so the segment after it is
            // noted as a whole one.
            pendingRange = parseByteRangeValue(t.mid(17));
        } else if (startsWith(t, "#EXT-X-MAP")) {
            const std::optional<QString> uri = _mediaAttr(t, QStringLiteral("URI"));
            const std::optional<QString> byteRange = _mediaAttr(t, QStringLiteral("BYTERANGE"));
            // An init section is entered only when its offset is written out. It gets a default
            // entry and takes no part in the chain of following slices.
            if (extractHead && uri && byteRange) {
                const std::optional<ByteRangeValue> value = parseByteRangeValue(*byteRange);
                if (value && value->offset) {
                    const QString target = targetText(resolveUri(playlistUrl, *uri));
                    slices[target][{*value->offset, sliceEnd(*value->offset, value->length)}] = SliceEntry{};
                }
            }
        } else if (startsWith(t, "#EXTINF:")) {
            // The title after the comma is cut off: "9.009,Intro" leaves 9.009.
            const QString number = t.mid(8).section(QLatin1Char(','), 0, 0).trimmed();
            bool ok = false;
            const double duration = number.toDouble(&ok);
            if (!ok || !std::isfinite(duration))
                throw GatewayFormatError(QStringLiteral("segment duration is not a number"));
            pendingDuration = duration;
            durationPending = true;
        } else if (!t.isEmpty() && !t.startsWith(QLatin1Char('#')) && durationPending) {
            const QString target = targetText(resolveUri(playlistUrl, t));
            std::optional<qint64> offset;
            if (pendingRange) {
                offset = pendingRange->offset;
                // A range without an offset follows directly on the last slice of the same target:
                // after 500@0, a length of 300 means bytes 500 to 800. With no such slice the
                // offset stays unset and the segment is noted as whole.
                if (!offset && previousSlice && previousSlice->target == target)
                    offset = previousSlice->end;
            }
            if (!pendingRange || !offset || !extractHead) {
                if (previousWhole)
                    nextSegment.insert(*previousWhole, target);
                segmentTimes.insert(target, time);
                // Each branch clears the other's predecessor, so links join only direct neighbours
                // of the same kind.
                previousSlice.reset();
                previousWhole = target;
            } else {
                const SliceRef slice{target, *offset, sliceEnd(*offset, pendingRange->length)};
                slices[target][{slice.start, slice.end}] = SliceEntry{time, std::nullopt};
                if (previousSlice) {
                    // The entry was made on an earlier round without a successor, which becomes
                    // known only now. The last slice in the playlist keeps none.
                    SliceEntry& before = slices[previousSlice->target][{previousSlice->start, previousSlice->end}];
                    before.next = slice;
                }
                previousSlice = slice;
                previousWhole.reset();
            }
            pendingRange.reset();
            // Added after the segment is noted, so the time is its start: durations 6, 6 and 4
            // give 0, 6 and 12.
            time += pendingDuration;
            durationPending = false;
        }
    }
}

// target and request are taken by value so that they live in the coroutine across the fetch;
// source is a reference and has to outlive it.
QCoro::Task<HttpServerResponse> MediaGateway::_servePlaylist(Source& source, QUrl target, HttpServerRequest request) {
    const bool urgent = false;
    const QByteArray body = co_await _fetchWhole(source, target, urgent);
    const QString text = QString::fromUtf8(body);
    if (text.contains(QLatin1String("#EXT-X-I-FRAMES-ONLY")))
        source.diagnostics.iframesOnly = true;
    // Without a callback the head handling counts as switched on.
    const bool head = extractHead ? extractHead() : true;
    _noteSegments(text, target, head, source.segmentTimes, source.nextSegment, source.slices);

    qsizetype lead = 0;
    // White space and a byte order mark before #EXTM3U are tolerated; any other start is answered
    // as an upstream failure.
    while (lead < text.size() && (text[lead].isSpace() || text[lead] == QChar(0xFEFF)))
        ++lead;
    if (!QStringView(text).mid(lead).startsWith(QLatin1String("#EXTM3U")))
        throw UpstreamException(QStringLiteral("not a playlist"), 502);

    const bool extract = isExtract(request);
    const bool highest = request.queryValue(QStringLiteral("variant")) == QLatin1String("highest");
    // Options of this request that go into every rewritten URI, so that the requests the client
    // makes from this playlist ask for the same treatment.
    QUrlQuery carried;
    if (extract)
        carried.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    if (highest)
        carried.addQueryItem(QStringLiteral("variant"), QStringLiteral("highest"));
    const QString headValue = request.queryValue(QStringLiteral("head"));
    if (extract && !headValue.isNull())
        carried.addQueryItem(QStringLiteral("head"), QString::fromLatin1(QUrl::toPercentEncoding(headValue)));
    // A player always gets the highest variant; an extract request gets the lowest unless it asks
    // for variant=highest.
    const HlsVariantPick pick = !extract || highest ? HlsVariantPick::highest : HlsVariantPick::lowest;
    const bool keepSubtitles = request.queryValue(QStringLiteral("subtitles")) == QLatin1String("1");

    Source* s = &source;
    const QString query = carried.query(QUrl::FullyEncoded);
    // The raw pointers captured here are fine because rewritePlaylist calls the mapper before it
    // returns and does not keep it.
    const UriMapper map = [this, s, query](const QUrl& resolved, const std::optional<QString>& role) {
        const QString name = _kindOf(resolved, true, role);
        QUrl local = _localUrl(*s, resolved, name);
        if (!query.isEmpty())
            local.setQuery(query, QUrl::StrictMode);
        return QString::fromUtf8(local.toEncoded());
    };
    const QByteArray bytes = rewritePlaylist(text, target, map, keepSubtitles, pick).toUtf8();

    HttpServerResponse response;
    response.status = 200;
    setHeader(response.headers, "content-type", "application/vnd.apple.mpegurl");
    // Counts the encoded bytes, not characters, and is sent for a HEAD request too, which gets no
    // body.
    setHeader(response.headers, "content-length", QByteArray::number(bytes.size()));
    if (!request.isHead()) {
        response.body = bytes;
        source.diagnostics.servedBytes += bytes.size();
    }
    co_return response;
}

}  // namespace orvelle
