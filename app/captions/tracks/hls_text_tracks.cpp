/*
 * Finds one subtitle track for an HLS stream by reading its playlists and WebVTT segments through
 * a gateway on the local host. The master playlist gives a list of renditions ranked by language,
 * which are tried in that order. For each one the media playlist is fetched, a few workers
 * download its segments, and a pool thread parses and merges them. The first rendition whose cues
 * pass the check is returned alone. Failures travel as exceptions: one met in a rendition moves
 * the search on to the next, but a spent deadline, shared by the fetches of one reading, ends it.
 */
#include "app/captions/tracks/hls_text_tracks.h"

#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"
#include "app/core/base/error_type_name.h"
#include "app/core/base/value_errors.h"
#include "app/core/base/with_timeout.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <limits>
#include <variant>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The code comes out again through renditionError as the "error" of a mark, so rewording one
// changes what is reported.
[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

QStringList playlistLines(const QString& text) {
    // The two-character line end stands first so that it counts as one break; tried after a lone
    // \r it would yield an extra empty line.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(lineEnd);
    for (QString& line : lines) line = line.trimmed();
    return lines;
}

// The attributes of an #EXT-X-MEDIA line; a later name replaces an earlier one.
QHash<QString, QString> mediaAttributes(const QString& line) {
    // The quoted form is tried first, so a comma inside quotes stays in the value: NAME="English,
    // SDH",DEFAULT=YES gives two attributes, not three pieces.
    static const QRegularExpression attribute(QStringLiteral("([A-Z0-9-]+)=(\"[^\"]*\"|[^,]*)"));
    QHash<QString, QString> out;
    const QString rest = line.mid(line.indexOf(QLatin1Char(':')) + 1);
    for (auto it = attribute.globalMatch(rest); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString value = m.captured(2);
        // The size test keeps a lone quote mark from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        out.insert(m.captured(1), value);
    }
    return out;
}

// QUrl stores the scheme in lower case, so these exact comparisons also accept HTTP or Https.
bool isWebScheme(const QUrl& url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// "pt-BR" gives "pt"; a tag without a hyphen comes back whole.
QString primarySubtag(const QString& language) { return language.section(QLatin1Char('-'), 0, 0); }

// Playlist and segment addresses taken from fetched text pass through here too, by way of
// fetchBeforeDeadline, so a playlist naming another host is refused before a client is made for
// it.
void checkGatewayUrl(const QUrl& url) {
    const QString host = url.host();
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost"))
        throw ArgumentError(QStringLiteral("url"), QStringLiteral("not a gateway url"), host);
}

// The GET behind gatewayText on a client the caller made; closes it on every path.
QCoro::Task<QString> fetchGatewayText(std::shared_ptr<HttpClient> client, QUrl url, qint64 maxBytes,
                                      std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    // Qt's transfer time-out: connecting, the head and every pause in the body.
    request.timeout = timeout;
    request.connectTimeout = timeout;
    // The host was checked; a redirect would carry the fetch past that check.
    request.followRedirects = false;
    // The limit holds while reading: one byte more tells an over-long body.
    request.maxBodyBytes = maxBytes + 1;
    HttpResponse response;
    // The failure is kept until the client has been closed, so a single close serves both the
    // normal and the failing path.
    std::exception_ptr failure;
    try {
        response = co_await client->send(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    client->close();
    if (failure)
        std::rethrow_exception(failure);
    // Redirects are not followed, so a 3xx answer also ends here as a GatewayHttpError.
    if (response.status < 200 || response.status > 299)
        throw GatewayHttpError(response.status, url);
    // A body of exactly maxBytes passes; one byte more is refused instead of being handed on cut
    // short.
    if (response.body.size() > maxBytes)
        refuse("track_budget");
    co_return QString::fromUtf8(response.body);
}

// withTimeout gets this name, and the handler compares it with the error's message to tell this
// deadline from other time-outs, so both uses must share one string.
const QString& deadlineOperation() {
    static const QString name = QStringLiteral("hls text deadline");
    return name;
}

// gatewayText with the usual limits, given up when the deadline comes first.
// The fetch given up keeps its own frame and client; closing the client ends it.
QCoro::Task<QString> fetchBeforeDeadline(QUrl url, HlsTextReading reading) {
    Clock& clock = *reading.clock;
    // The time left is worked out anew for each fetch: with a deadline at 30000 and the clock at
    // 12000, this fetch gets 18000 ms and later ones get less.
    const qint64 left = reading.deadlineMs - clock.nowMs();
    if (left <= 0)
        throw HlsTextDeadline();
    checkGatewayUrl(url);
    // The client is closed here or in fetchGatewayText after a single fetch, so the factory must
    // return one that nothing else still needs.
    std::shared_ptr<HttpClient> client = reading.makeClient ? reading.makeClient() : createHttpClient();
    const qint64 maxBytes = kHlsTextMaxBytes;
    const std::chrono::milliseconds timeout = kHlsFetchTimeout;
    QCoro::Task<QString> fetch = fetchGatewayText(client, url, maxBytes, timeout);
    const std::chrono::milliseconds limit(left);
    const QString operation = deadlineOperation();
    try {
        co_return co_await withTimeout(std::move(fetch), limit, clock, operation);
    } catch (const TimeoutError& e) {
        // A TimeoutError raised by something else keeps its type and counts as an ordinary
        // failure; only the shared deadline becomes HlsTextDeadline, which stops the whole search.
        if (e.message() != operation)
            throw;
    }
    client->close();
    throw HlsTextDeadline();
}

// What the four segment workers share. Held by each worker, so a worker
// still fetching after the rendition was given up touches nothing freed.
struct SegmentFetch {
    // Runs parallel to texts: the text from addresses[i] goes to texts[i], so playlist order
    // survives whatever order the downloads finish in.
    std::vector<QUrl> addresses;
    std::vector<QString> texts;
    // The first index no worker has claimed yet.
    std::size_t next = 0;
    // Counted in UTF-16 units of the decoded text, summed over the segments, not in bytes.
    qint64 total = 0;
    // The first failure met. It is also the stop signal: once it is set, no worker claims another
    // segment.
    std::exception_ptr failure;
};

QCoro::Task<> segmentWorker(std::shared_ptr<SegmentFetch> state, HlsTextReading reading) {
    while (!state->failure && state->next < state->addresses.size()) {
        // No co_await lies between the loop test and this increment, so workers resumed on one
        // thread cannot claim the same index. Running them on several threads would need a lock.
        const std::size_t index = state->next++;
        const QUrl address = withQueryValue(state->addresses[index], QStringLiteral("client"), QStringLiteral("extract"));
        try {
            QString text = co_await fetchBeforeDeadline(address, reading);
            // The sum is checked as each text arrives, so a rendition made of many moderate
            // segments is given up early instead of after the last download.
            state->total += text.size();
            if (state->total > kHlsRenditionMaxChars)
                refuse("track_budget");
            state->texts[index] = std::move(text);
        } catch (...) {
            // Later failures are dropped, so the caller sees the one that stopped the work.
            if (!state->failure)
                state->failure = std::current_exception();
            co_return;
        }
    }
}

// A segment's cue times reach the 64-bit limit: a shifted time stops at the
// limit, where the track check refuses it, instead of wrapping round.
std::int64_t shiftedMs(std::int64_t ms, std::int64_t shift) {
    std::int64_t out = 0;
    // Only a positive shift can overflow upwards and only a negative one downwards, so the sign of
    // the shift tells which limit was passed.
    if (__builtin_add_overflow(ms, shift, &out))
        return shift > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The segments parsed and merged away from the UI thread: a segment of up to
// 2 MiB of hostile text must not hold the window.
QCoro::Task<std::vector<TimedText>> parsedSegments(std::vector<QString> texts) {
    using Outcome = std::variant<std::vector<TimedText>, std::exception_ptr>;
    // The lambda owns the texts, so the pool thread does not depend on the coroutine's frame.
    // Exceptions come back as a value because QtConcurrent would replace one not derived from
    // QException with QUnhandledException, and the format code would be lost.
    QFuture<Outcome> future = QtConcurrent::run([texts = std::move(texts)]() -> Outcome {
        try {
            std::vector<VttSegment> segments;
            segments.reserve(texts.size());
            for (const QString& text : texts)
                segments.push_back(parseVttSegment(text));
            return mergeVttSegments(segments);
        } catch (...) {
            return std::current_exception();
        }
    });
    // The coroutine waits here without blocking its thread, then throws the stored exception again
    // on its own side.
    Outcome outcome = co_await future;
    if (auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    co_return std::get<std::vector<TimedText>>(std::move(outcome));
}

// An exception_ptr shows its type only when thrown again. The pointer must not be null.
bool isDeadline(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HlsTextDeadline&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The mark's "error": a format failure's code, else the kind of failure.
QString renditionError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError& e) {
        return e.message();
    } catch (...) {
        return textTrackFailureType(failure);
    }
}

}  // namespace

// The message holds only the status, as in "gateway 404"; the address is kept in its own field.
GatewayHttpError::GatewayHttpError(int status, QUrl url)
    : std::runtime_error(QStringLiteral("gateway %1").arg(status).toStdString()), _status(status), _url(std::move(url)) {}

// An existing value is replaced, not joined by a second one: "client=web&x=1" with client set to
// extract becomes "x=1&client=extract".
QUrl withQueryValue(QUrl url, const QString& name, const QString& value) {
    QUrlQuery query(url);
    query.removeAllQueryItems(name);
    query.addQueryItem(name, value);
    url.setQuery(query);
    return url;
}

std::vector<HlsSubtitleRendition> hlsSubtitleRenditions(const QString& text, const QUrl& master,
                                                        const std::optional<QString>& preferred) {
    std::vector<HlsSubtitleRendition> found;
    QSet<QString> taken;
    for (const QString& line : playlistLines(text)) {
        if (!line.startsWith(QLatin1String("#EXT-X-MEDIA:")))
            continue;
        const QHash<QString, QString> attributes = mediaAttributes(line);
        // A missing attribute reads as an empty string, so a line without TYPE is skipped and one
        // without FORCED is kept.
        if (attributes.value(QStringLiteral("TYPE")) != QLatin1String("SUBTITLES") ||
            attributes.value(QStringLiteral("FORCED")) == QLatin1String("YES"))
            continue;
        const QString uri = attributes.value(QStringLiteral("URI"));
        if (uri.isEmpty())
            continue;
        const QUrl resolved = master.resolved(QUrl(uri));
        if (!resolved.isValid() || !isWebScheme(resolved))
            continue;
        // A fragment is never sent to a server, so addresses that differ only there are the same
        // playlist. The first entry wins, with its own name and language.
        const QString key = resolved.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
        if (taken.contains(key))
            continue;
        taken.insert(key);
        HlsSubtitleRendition rendition;
        rendition.uri = resolved;
        // Testing for presence keeps a missing language apart from one given as an empty string.
        if (attributes.contains(QStringLiteral("LANGUAGE")))
            rendition.language = attributes.value(QStringLiteral("LANGUAGE"));
        // An over-long name is left out, but the rendition itself stays usable.
        if (attributes.contains(QStringLiteral("NAME")) &&
            attributes.value(QStringLiteral("NAME")).size() <= kHlsRenditionNameMax)
            rendition.name = attributes.value(QStringLiteral("NAME"));
        rendition.isDefault = attributes.value(QStringLiteral("DEFAULT")) == QLatin1String("YES");
        found.push_back(std::move(rendition));
    }

    const std::optional<QString> wanted = normalizeTrackLanguage(preferred);
    // Lower is better: exact language, same primary subtag, default, then the rest. If normalising
    // leaves the tags as they are, a wish for pt-BR ranks pt-BR 0, pt-PT 1, a default English
    // rendition 2 and other languages 3. Without a wish only 2 and 3 occur.
    const auto rank = [&wanted](const HlsSubtitleRendition& r) {
        const std::optional<QString> language = normalizeTrackLanguage(r.language);
        if (wanted && language == wanted)
            return 0;
        if (wanted && language && primarySubtag(*language) == primarySubtag(*wanted))
            return 1;
        return r.isDefault ? 2 : 3;
    };
    std::vector<std::pair<int, HlsSubtitleRendition>> ranked;
    ranked.reserve(found.size());
    // std::move is only a cast here; the element is moved inside emplace_back, after rank has read
    // it.
    for (HlsSubtitleRendition& r : found) ranked.emplace_back(rank(r), std::move(r));
    // The stable sort keeps playlist order among renditions of equal rank.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HlsSubtitleRendition> out;
    for (auto& [_, r] : ranked) {
        // The cut comes after sorting, so it drops the worst ranked renditions, not simply those
        // listed last.
        if (out.size() == std::size_t(kHlsMaxRenditions))
            break;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<QUrl> hlsVttSegmentAddresses(const QString& text, const QUrl& base) {
    QString body = text;
    // U+FEFF does not count as white space, so it has to go before the leading spaces are skipped.
    const qsizetype bom = body.indexOf(QChar(0xFEFF));
    if (bom >= 0)
        body.remove(bom, 1);
    qsizetype from = 0;
    while (from < body.size() && body.at(from).isSpace()) ++from;
    if (!QStringView(body).mid(from).startsWith(QLatin1String("#EXTM3U")))
        refuse("rendition_not_hls");
    // Without the end tag the playlist may still grow, and the segments listed now would not be
    // the whole track.
    if (!body.contains(QLatin1String("#EXT-X-ENDLIST")))
        refuse("rendition_live");
    // These tags announce a separate initialisation section or encrypted segments, neither of
    // which can be read as plain WebVTT text.
    if (body.contains(QLatin1String("#EXT-X-MAP")) || body.contains(QLatin1String("#EXT-X-KEY:METHOD=AES")))
        refuse("rendition_unsupported");
    std::vector<QUrl> addresses;
    // An address counts only after an #EXTINF line, and each #EXTINF yields at most one. Other
    // tags and blank lines in between leave the flag set.
    bool announced = false;
    for (const QString& line : playlistLines(body)) {
        if (line.startsWith(QLatin1String("#EXTINF:"))) {
            announced = true;
            continue;
        }
        if (!announced || line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        addresses.push_back(base.resolved(QUrl(line)));
        announced = false;
    }
    return addresses;
}

VttSegment parseVttSegment(const QString& input) {
    QString text = input.startsWith(QChar(0xFEFF)) ? input.mid(1) : input;
    const QLatin1StringView header("WEBVTT");
    // The size test comes before at(6), which would be out of range for a text of just "WEBVTT". A
    // longer word such as "WEBVTTX" is refused.
    const bool headed = text.startsWith(header) &&
                        (text.size() == header.size() || text.at(6) == u' ' || text.at(6) == u'\t' ||
                         text.at(6) == u'\n' || QStringView(text).mid(6).startsWith(QLatin1String("\r\n")));
    if (!headed)
        refuse("segment_not_vtt");

    const QLatin1StringView mapTag("X-TIMESTAMP-MAP=");
    // Splitting on \n alone leaves any \r at the end of its line, so joining later restores the
    // original line ends.
    QStringList lines = text.split(QLatin1Char('\n'));
    VttSegment segment;
    bool mapped = false;
    for (QString& line : lines) {
        if (!line.startsWith(mapTag))
            continue;
        // Only the first map sets the offset; later ones are blanked below without being read.
        if (!mapped) {
            mapped = true;
            QString value = line.mid(mapTag.size());
            if (value.endsWith(QLatin1Char('\r')))
                value.chop(1);
            QHash<QString, QString> keys;
            for (const QString& piece : value.split(QLatin1Char(','))) {
                // Only the first colon separates key from value, so LOCAL:00:00:01.000 keeps the
                // colons of its time.
                const qsizetype colon = piece.indexOf(QLatin1Char(':'));
                if (colon >= 0)
                    keys.insert(piece.left(colon).trimmed(), piece.mid(colon + 1).trimmed());
            }
            static const QRegularExpression localForm(
                QStringLiteral("^(?:(\\d+):)?(\\d{2}):(\\d{2})\\.(\\d{3})$"));
            bool ok = false;
            const qint64 mpegts = keys.value(QStringLiteral("MPEGTS")).toLongLong(&ok);
            const QRegularExpressionMatch local = localForm.match(keys.value(QStringLiteral("LOCAL")));
            // A missing MPEGTS or LOCAL reads as an empty string and fails here like a malformed
            // one.
            if (!ok || mpegts < 0 || !local.hasMatch())
                refuse("segment_timestamp_map");
            qint64 hours = 0;
            if (local.hasCaptured(1)) {
                hours = local.captured(1).toLongLong(&ok);
                // Beyond this the offsets would leave 64-bit arithmetic.
                if (!ok || hours > 10'000'000'000LL)
                    refuse("segment_timestamp_map");
            }
            const qint64 localMs = ((hours * 60 + local.captured(2).toLongLong()) * 60 + local.captured(3).toLongLong()) *
                                       1000 +
                                   local.captured(4).toLongLong();
            // MPEGTS ticks at 90 kHz, so 90 ticks make one millisecond. MPEGTS:900000 with
            // LOCAL:00:00:01.000 gives 10000 - 1000 = 9000 ms.
            segment.offsetMs = mpegts / 90 - localMs;
        }
        // The map line is emptied, not removed, so the number of lines and their line ends stay
        // the same for the cue parser.
        line = line.endsWith(QLatin1Char('\r')) ? QStringLiteral("\r") : QString();
    }
    if (mapped)
        text = lines.join(QLatin1Char('\n'));
    // A segment in which nobody speaks may hold just the header. It gives no cues but keeps its
    // offset, which can still serve as the base when merging.
    if (text.contains(QLatin1String("-->")))
        segment.cues = parseSubtitleFile(text);
    return segment;
}

std::vector<TimedText> mergeVttSegments(const std::vector<VttSegment>& segments) {
    // The first offset found is the zero point. Only differences between offsets move cues: with
    // 9000 first, a later segment at 12000 is shifted by 3000 ms.
    std::optional<std::int64_t> base;
    for (const VttSegment& s : segments)
        if (s.offsetMs) {
            base = s.offsetMs;
            break;
        }
    std::vector<TimedText> out;
    QSet<QString> keys;
    for (const VttSegment& s : segments) {
        // A segment without a map keeps its own times. Offsets from parseVttSegment stay near 1e17
        // at most, so the subtraction cannot overflow.
        std::int64_t shift = base && s.offsetMs ? *s.offsetMs - *base : 0;
        // A jump beyond the limit is treated as no shift at all, so the cues keep the times
        // written in their segment.
        if (shift > kHlsMaxShiftMs || shift < -kHlsMaxShiftMs)
            shift = 0;
        for (const TimedText& cue : s.cues) {
            TimedText moved{shiftedMs(cue.startMs, shift), shiftedMs(cue.endMs, shift), cue.text};
            // A cue that spans a segment boundary is often repeated in both segments. The key uses
            // the shifted times, so such copies match on the common timeline, while the same words
            // at another time remain.
            const QString key = QStringLiteral("%1|%2|").arg(moved.startMs).arg(moved.endMs) + moved.text;
            if (keys.contains(key))
                continue;
            keys.insert(key);
            out.push_back(std::move(moved));
        }
    }
    // Cues that start together are ordered by their end; full ties keep the order of the segments.
    std::stable_sort(out.begin(), out.end(), [](const TimedText& a, const TimedText& b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
    });
    return out;
}

// No overall deadline applies here: the time-out limits single waits, so a slow but steady body
// may take longer in total.
QCoro::Task<QString> gatewayText(QUrl url, qint64 maxBytes, std::chrono::milliseconds timeout,
                                 HlsClientFactory makeClient) {
    checkGatewayUrl(url);
    std::shared_ptr<HttpClient> client = makeClient ? makeClient() : createHttpClient();
    co_return co_await fetchGatewayText(client, url, maxBytes, timeout);
}

QCoro::Task<std::vector<TimedText>> readHlsVttRendition(QUrl address, HlsTextReading reading, int maxSegments) {
    const QUrl playlistUrl = withQueryValue(address, QStringLiteral("client"), QStringLiteral("extract"));
    const QString playlist = co_await fetchBeforeDeadline(playlistUrl, reading);
    // Relative segment addresses are resolved against the address without the added query value;
    // each worker adds it again to its own request.
    std::vector<QUrl> addresses = hlsVttSegmentAddresses(playlist, address);
    if (addresses.empty())
        refuse("rendition_empty");
    // The clamp keeps a negative limit from turning into a huge unsigned number; it then allows no
    // segments. The test runs before the first segment is requested.
    if (addresses.size() > std::size_t(std::max(maxSegments, 0)))
        refuse("track_budget");

    auto state = std::make_shared<SegmentFetch>();
    // The size must be read before the addresses are moved away on the next line.
    state->texts.resize(addresses.size());
    state->addresses = std::move(addresses);
    std::vector<QCoro::Task<>> workers;
    // A QCoro task starts running when it is called, so the downloads overlap even though the
    // tasks are awaited one after another.
    for (int i = 0; i < kHlsSegmentWorkers; ++i) workers.push_back(segmentWorker(state, reading));
    // Workers store fetch failures instead of throwing them, so this loop waits for each of them
    // before the failure is looked at.
    for (QCoro::Task<>& worker : workers) co_await std::move(worker);
    if (state->failure)
        std::rethrow_exception(state->failure);

    auto parsing = parsedSegments(std::move(state->texts));
    co_return co_await std::move(parsing);
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readHlsTextTracks(QUrl master, HlsTextReading reading, TextTrackMark mark,
                                                              std::optional<QString> preferred, double duration,
                                                              int maxSegments) {
    const QUrl fetched = withQueryValue(withQueryValue(master, QStringLiteral("client"), QStringLiteral("extract")),
                                        QStringLiteral("subtitles"), QStringLiteral("1"));
    // A failure here, the deadline included, goes straight to the caller without a mark, since no
    // rendition has been tried yet.
    const QString text = co_await fetchBeforeDeadline(fetched, reading);
    const std::vector<HlsSubtitleRendition> renditions = hlsSubtitleRenditions(text, master, preferred);
    const auto report = [&mark](const Json& props) {
        if (mark)
            mark(QStringLiteral("hls_text_track"), props);
    };
    for (std::size_t place = 0; place < renditions.size(); ++place) {
        const HlsSubtitleRendition& rendition = renditions[place];
        std::vector<TimedText> cues;
        std::exception_ptr failure;
        try {
            const QUrl address = rendition.uri;
            cues = co_await readHlsVttRendition(address, reading, maxSegments);
            // Cues that fail the check are handled like a failed download, and the next rendition
            // gets its turn.
            checkedTrackCues(cues, duration);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            Json props = Json::object();
            props["ok"] = true;
            // The count has to be taken before the cues are moved into the track.
            props["cues"] = cues.size();
            props["lang"] = rendition.language ? Json(rendition.language->toStdString()) : Json(nullptr);
            props["renditions"] = renditions.size();
            report(props);
            EmbeddedTextTrack track;
            // The place counts renditions that failed before this one: if the first fails and the
            // second succeeds, the id is the base plus 1.
            track.id = kHlsTextTrackBaseId + std::int64_t(place);
            track.language = rendition.language;
            track.name = rendition.name;
            track.isDefault = rendition.isDefault;
            track.cues = std::move(cues);
            co_return std::vector<EmbeddedTextTrack>{std::move(track)};
        }
        Json props = Json::object();
        props["ok"] = false;
        // The deadline is shared, so further renditions would fail at once; the search ends with
        // an empty result instead of marking each of them.
        if (isDeadline(failure)) {
            props["error"] = "deadline";
            report(props);
            co_return std::vector<EmbeddedTextTrack>();
        }
        props["error"] = renditionError(failure).toStdString();
        report(props);
    }
    // Reached when there was no rendition to try or each one failed; the marks, if wanted, tell
    // these cases apart.
    co_return std::vector<EmbeddedTextTrack>();
}

QString textTrackFailureType(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpClientException& e) {
        // The time-out is tested before the kind, so a failure that is both is reported as
        // HttpTimeout. Other client failures leave the handler and get their type name below.
        if (e.timedOut())
            return QStringLiteral("HttpTimeout");
        if (e.kind() == HttpFailure::Socket)
            return QStringLiteral("SocketError");
    } catch (...) {
    }
    // Only the part after the last "::" is kept, so a name such as orvelle::FormatError becomes
    // FormatError.
    return errorTypeName(failure).section(QStringLiteral("::"), -1);
}

}  // namespace orvelle
