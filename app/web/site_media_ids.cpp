/*
 * Ties a stream or file to one video on X or bilibili and turns the site's own identifiers into a
 * hashed media id. For X, a gateway playlist is fetched, parsed and checked by xHlsProven, while
 * xFileProven compares a plain file with the list in the page's proof. For bilibili, the page
 * address gives the video and part, the proof gives that part's cid and length, and the file
 * address has to repeat the cid before an id is made. A master playlist is checked by two
 * coroutines that share one ProofRun, which has to be filled before they start and read only after
 * both have ended.
 */
#include "app/web/site_media_ids.h"

#include "app/web/hls_playlist.h"
#include "ov_gateway/gateway_origin.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <variant>

namespace orvelle {

using namespace site_detail;
using Json = nlohmann::ordered_json;

namespace {

// Trimming also removes the carriage return of CRLF text, so the tag and reference tests see bare
// lines.
QStringList playlistLines(const QString& text) {
    QStringList lines;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// Integer text the usual way: surrounding blanks, an optional sign, then
// decimal digits or a 0x hexadecimal literal. Nothing past 64 bits.
std::optional<qint64> integerText(const QString& text) {
    QStringView rest = QStringView(text).trimmed();
    bool negative = false;
    if (!rest.isEmpty() && (rest.front() == u'+' || rest.front() == u'-')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.size() > 2 && rest[0] == u'0' && (rest[1] == u'x' || rest[1] == u'X')) {
        base = 16;
        rest = rest.mid(2);
    }
    // Blank text and a lone sign end here. A bare "0x" is too short for the hexadecimal branch, so
    // it stays decimal and fails at the "x".
    if (rest.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // accepted.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (const QChar c : rest) {
        int digit = -1;
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        // Tested before multiplying, so the value cannot wrap. With the positive limit and base
        // 10, 922337203685477580 may still take the digit 7, but for 8 the quotient is
        // 922337203685477579 and the text is refused.
        if (value > (limit - quint64(digit)) / quint64(base))
            return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    // Negated while still unsigned, because the size of the lowest 64-bit number does not fit the
    // signed type.
    return negative ? qint64(0 - value) : qint64(value);
}

// A JSON number as a real; none for anything else (booleans included).
std::optional<double> numberOf(const Json& value) {
    if (!value.is_number())
        return std::nullopt;
    return value.get<double>();
}

// Null stands for both a missing name and a value that is no object, so outside input of the wrong
// shape raises no exception. The pointer leads into the document and must not outlive it.
const Json* field(const Json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Takes the result of field() directly, null included. The type is tested first because get_ref
// throws on a mismatch.
bool textIs(const Json* value, const char* expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// An address that belongs to X video `videoId` behind the gateway.
bool bound(const QUrl& url, const QString& videoId) {
    // An origin that is no X video address gives an empty optional, which equals no string, so it
    // is refused even when videoId is empty.
    const std::optional<QUrl> origin = gatewayOriginOf(url);
    return origin && xMediaIdOf(*origin) == videoId;
}

// One foreign address is enough to fail. Text without references passes, so callers need their own
// test for an empty playlist.
bool allBound(const QString& text, const QUrl& playlistUrl, const QString& videoId) {
    for (const QUrl& url : _referenced(text, playlistUrl))
        if (!bound(url, videoId))
            return false;
    return true;
}

// A playlist that has not ended would give only the length so far, so its sum proves nothing. For
// example, segments of 10, 10 and 4.5 seconds total 24.5, which agrees with a 25 second video at a
// tolerance of 1.
bool mediaCheck(const HlsMedia& media, const QString& text, const QUrl& url, const QString& videoId,
                double videoSeconds, double tolerance) {
    if (!media.ended || media.invalid || media.keyMethod != QLatin1String("NONE") || media.segments.isEmpty())
        return false;
    double total = 0;
    for (const HlsSegment& segment : media.segments)
        total += segment.duration;
    return _within(videoSeconds, total, tolerance) && allBound(text, url, videoId);
}

// What the two playlist checkers share.
struct ProofRun {
    PlaylistTextFetch fetch;
    QList<QUrl> addresses;
    QString videoId;
    double videoSeconds = 0;
    double tolerance = 0;
    // Index of the next address to take; both checkers advance it.
    qsizetype cursor = 0;
    // Set by either checker, and read by both before they take another address. A fetch already
    // under way is not cut short.
    bool failed = false;
    std::exception_ptr error;
};

// The shared pointer is held by value, so the run lives as long as either coroutine does. Nothing
// in the run is locked, so both checkers have to resume on the same thread.
QCoro::Task<> proofChecker(std::shared_ptr<ProofRun> run) {
    try {
        while (!run->failed && run->cursor < run->addresses.size()) {
            // Taken before the fetch is awaited, so no address is checked twice.
            const QUrl url = run->addresses[run->cursor++];
            // Never a request to an address that is not this video's.
            if (!bound(url, run->videoId)) {
                run->failed = true;
                co_return;
            }
            QCoro::Task<QString> fetching = run->fetch(url);
            const QString text = co_await std::move(fetching);
            const std::optional<HlsPlaylist> playlist = parseHlsPlaylist(text, url);
            // A master playlist found at this level gives null and fails the run, so nesting goes
            // no deeper than one master.
            const HlsMedia* media = playlist ? std::get_if<HlsMedia>(&*playlist) : nullptr;
            if (!media || !mediaCheck(*media, text, url, run->videoId, run->videoSeconds, run->tolerance)) {
                run->failed = true;
                co_return;
            }
        }
    } catch (...) {
        // The exception is kept rather than thrown, so that xHlsProven can wait for the other
        // checker before passing it on. The first error wins.
        run->failed = true;
        if (!run->error)
            run->error = std::current_exception();
    }
}

}  // namespace

namespace site_detail {

// The 24 digits keep 96 bits of the hash. Any change in how a key is spelled gives a different id
// for the same video.
QString _mediaId(const QString& key) {
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(24));
}

// An infinite b needs no test of its own, since its difference exceeds any finite tolerance, and
// NaN fails b > 0.
bool _within(double a, double b, double tolerance) {
    return std::isfinite(a) && a > 0 && b > 0 && std::abs(a - b) <= tolerance;
}

QList<QUrl> _referenced(const QString& text, const QUrl& playlistUrl) {
    static const QRegularExpression uriAttribute(QStringLiteral(R"re(URI="([^"]*)")re"));
    QList<QUrl> out;
    for (const QString& line : playlistLines(text)) {
        QString reference;
        if (!line.startsWith(u'#')) {
            reference = line;
        } else {
            // Tags can name further addresses, such as keys or audio playlists, and these have to
            // be checked like plain lines. A tag without the attribute adds nothing.
            const auto match = uriAttribute.match(line);
            if (!match.hasMatch())
                continue;
            reference = match.captured(1);
        }
        // "seg1.ts" in ".../a/list.m3u8" becomes ".../a/seg1.ts". An absolute reference keeps its
        // own host, which lets allBound notice a foreign one.
        out.append(playlistUrl.resolved(QUrl(reference)));
    }
    return out;
}

std::optional<BilibiliPage> _bilibiliPage(const QUrl& pageUrl) {
    static const QRegularExpression videoPath(QStringLiteral("^/video/(BV[0-9A-Za-z]{10})/?$"));
    if (pageUrl.scheme() != QLatin1String("https"))
        return std::nullopt;
    const QString host = pageUrl.host().toLower();
    const QString domain = QLatin1String(kBilibiliDomain);
    if (host != domain && !host.endsWith(QLatin1Char('.') + domain))
        return std::nullopt;
    const auto match = videoPath.match(pageUrl.path(QUrl::FullyEncoded));
    if (!match.hasMatch())
        return std::nullopt;
    // A missing "p" means part 1, but an empty "p=" counts as present, fails as a number and
    // refuses the page.
    const QUrlQuery query(pageUrl);
    const QString partText =
        query.hasQueryItem(QStringLiteral("p")) ? query.queryItemValue(QStringLiteral("p"), QUrl::FullyDecoded)
                                                : QStringLiteral("1");
    const std::optional<qint64> part = integerText(partText);
    if (!part || *part < 1 || *part > 99'999)
        return std::nullopt;
    return BilibiliPage{match.captured(1), *part};
}

std::optional<DeclaredPart> _declaredPart(const Json& proof, const BilibiliPage& page) {
    const Json* bvid = field(proof, "bvid");
    const Json* pages = field(proof, "pages");
    if (!textIs(bvid, page.videoId.toStdString().c_str()) || !pages || !pages->is_array())
        return std::nullopt;
    for (const Json& entry : *pages) {
        if (!entry.is_object())
            continue;
        const Json* number = field(entry, "page");
        const std::optional<double> partNumber = number ? numberOf(*number) : std::nullopt;
        // Compared as reals, so 2 and 2.0 name the same part. Up to 99,999 a double is exact.
        if (!partNumber || *partNumber != double(page.part))
            continue;
        const Json* cidValue = field(entry, "cid");
        const Json* secondsValue = field(entry, "seconds");
        // The first entry with the right number decides: a bad field in it ends the search, and a
        // later duplicate is not tried.
        if (!cidValue || !secondsValue || !cidValue->is_number() || !secondsValue->is_number())
            return std::nullopt;
        const double seconds = secondsValue->get<double>();
        if (!(seconds > 0))
            return std::nullopt;
        // Integers are read as integers: a cid past 2^53 keeps its digits.
        if (cidValue->is_number_unsigned()) {
            const std::uint64_t cid = cidValue->get<std::uint64_t>();
            // A larger value would not fit the signed cid.
            if (cid == 0 || cid > std::uint64_t(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return DeclaredPart{qint64(cid), seconds};
        }
        if (cidValue->is_number_integer()) {
            const qint64 cid = cidValue->get<qint64>();
            if (cid <= 0)
                return std::nullopt;
            return DeclaredPart{cid, seconds};
        }
        const double cid = cidValue->get<double>();
        // The bound lies below 2^63, about 9.22e18, so the cast stays in range. 12.0 is taken as
        // 12, while 12.5 is refused.
        if (!std::isfinite(cid) || std::trunc(cid) != cid || cid <= 0 || cid >= 9.2e18)
            return std::nullopt;
        return DeclaredPart{qint64(cid), seconds};
    }
    return std::nullopt;
}

}  // namespace site_detail

std::optional<QString> xMediaIdOf(const QUrl& url) {
    // The slash after the digits is required: "/amplify_video/123/vid/a.mp4" gives "123", but
    // "/amplify_video/123" gives none.
    static const QRegularExpression videoPath(QStringLiteral("^/(?:ext_tw_video|amplify_video)/([0-9]{1,24})/"));
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host() != QLatin1String(kXVideoMediaHost) ||
        !url.userInfo().isEmpty() || url.port() != -1)
        return std::nullopt;
    const auto match = videoPath.match(url.path(QUrl::FullyEncoded));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

QString xAudioMediaId(const QString& videoId) { return _mediaId(QStringLiteral("x:") + videoId + ":audio"); }

// The cid is part of the key, so two parts of one video get different ids.
QString bilibiliAudioMediaId(const QString& videoId, qint64 cid) {
    return _mediaId(QStringLiteral("bilibili:") + videoId + QLatin1Char(':') + QString::number(cid) +
                    QStringLiteral(":audio:vod-v1"));
}

bool xFileProven(const Json& proof, const QString& videoId, double videoSeconds, double toleranceSeconds) {
    const Json* videos = field(proof, "videos");
    if (!textIs(field(proof, "site"), "x") || !videos || !videos->is_array())
        return false;
    // The same video may be listed more than once. An entry that does not fit is passed over, and
    // one that agrees is enough.
    for (const Json& entry : *videos) {
        if (!entry.is_object())
            continue;
        const Json* src = field(entry, "src");
        if (!src)
            continue;
        // A src that is not text becomes its JSON text, which cannot match the media host, so the
        // entry drops out.
        const QString text = QString::fromStdString(src->is_string() ? src->get<std::string>() : src->dump());
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || xMediaIdOf(url) != videoId)
            continue;
        const Json* secondsValue = field(entry, "seconds");
        const std::optional<double> seconds = secondsValue ? numberOf(*secondsValue) : std::nullopt;
        if (!seconds || !(*seconds > 0) || !std::isfinite(videoSeconds) || !(videoSeconds > 0))
            continue;
        if (std::abs(videoSeconds - *seconds) <= toleranceSeconds)
            return true;
    }
    return false;
}

bool hlsDeclaresSeveralTracks(const QString& masterText) {
    QSet<QString> languages;
    QSet<QString> groups;
    for (const QString& line : playlistLines(masterText)) {
        if (!line.startsWith(QLatin1String("#EXT-X-MEDIA:")))
            continue;
        // 13 is the length of "#EXT-X-MEDIA:".
        const QMap<QString, QString> attributes = hlsAttributes(line.mid(13));
        if (attributes.value(QStringLiteral("TYPE")) != QLatin1String("AUDIO"))
            continue;
        // A missing language counts as a language of its own, so "en" beside an unlabelled
        // rendition makes two. Two "en" renditions in different groups still count as one track.
        languages.insert(attributes.value(QStringLiteral("LANGUAGE")).toLower());
        const QString group = attributes.value(QStringLiteral("GROUP-ID"));
        if (groups.contains(group))
            return true;
        groups.insert(group);
    }
    return languages.size() > 1;
}

// The parameters are taken by value because the coroutine may go on after the caller's arguments
// are gone.
QCoro::Task<bool> xHlsProven(QUrl gatewayUrl, std::function<void(const QUrl&)> onChosen,
                             std::function<void(const QUrl&)> onProven, PlaylistTextFetch fetch, QString videoId,
                             double videoSeconds, double toleranceSeconds) {
    if (!bound(gatewayUrl, videoId))
        co_return false;
    QCoro::Task<QString> fetching = fetch(gatewayUrl);
    const QString text = co_await std::move(fetching);
    const std::optional<HlsPlaylist> playlist = parseHlsPlaylist(text, gatewayUrl);
    if (!playlist)
        co_return false;
    // When the address is itself a media playlist there is nothing to choose, so onChosen is not
    // called.
    if (const HlsMedia* media = std::get_if<HlsMedia>(&*playlist)) {
        const bool proven = mediaCheck(*media, text, gatewayUrl, videoId, videoSeconds, toleranceSeconds);
        if (proven && onProven)
            onProven(gatewayUrl);
        co_return proven;
    }
    const HlsMaster& master = std::get<HlsMaster>(*playlist);
    // Works on the whole text, so references that are not among the parsed variants and audios are
    // held to the same video too.
    if (hlsDeclaresSeveralTracks(text) || !allBound(text, gatewayUrl, videoId))
        co_return false;
    // Variants often share a playlist. Each address is listed once, so it is fetched once and the
    // limit counts distinct addresses.
    auto run = std::make_shared<ProofRun>();
    for (const HlsVariant& variant : master.variants)
        if (!run->addresses.contains(QUrl(variant.uri)))
            run->addresses.append(QUrl(variant.uri));
    for (const HlsAudio& audio : master.audios)
        if (audio.uri && !run->addresses.contains(QUrl(*audio.uri)))
            run->addresses.append(QUrl(*audio.uri));
    // An empty list has to be refused here, because checkers with nothing to check would report no
    // failure.
    if (run->addresses.isEmpty() || run->addresses.size() > 12)
        co_return false;
    // Announced before the media playlists are checked, so a listener must not take it as proof;
    // if the check fails, no further call follows.
    const std::optional<QString> chosen = chooseHlsMediaUrl(master);
    if (chosen && onChosen)
        onChosen(QUrl(*chosen));

    // The tasks start running as soon as they are called, so the run is completed first.
    run->fetch = std::move(fetch);
    run->videoId = videoId;
    run->videoSeconds = videoSeconds;
    run->tolerance = toleranceSeconds;
    QCoro::Task<> first = proofChecker(run);
    QCoro::Task<> second = proofChecker(run);
    // Both are awaited even after a failure, so no checker is still at work when the result is
    // given.
    co_await std::move(first);
    co_await std::move(second);
    // Looked at before the failed flag, which an exception sets as well; otherwise a fetch error
    // would pass for a plain "not proven".
    if (run->error)
        std::rethrow_exception(run->error);
    if (run->failed)
        co_return false;
    if (chosen && onProven)
        onProven(QUrl(*chosen));
    co_return true;
}

std::optional<QString> bilibiliFileMediaId(const QUrl& fileUrl, const QUrl& pageUrl, const Json& proof,
                                           double videoSeconds, double toleranceSeconds) {
    const std::optional<BilibiliPage> page = _bilibiliPage(pageUrl);
    if (!page || !textIs(field(proof, "site"), "bilibili"))
        return std::nullopt;
    static const QRegularExpression digitsAndDots(QStringLiteral("^[0-9.]*$"));
    const QString host = fileUrl.host();
    if (fileUrl.scheme() != QLatin1String("https") || !fileUrl.userInfo().isEmpty() || fileUrl.port() != -1 ||
        host.isEmpty() || digitsAndDots.match(host).hasMatch() || host.contains(u':'))
        return std::nullopt;
    const std::optional<DeclaredPart> part = _declaredPart(proof, *page);
    if (!part || !_within(videoSeconds, part->seconds, toleranceSeconds))
        return std::nullopt;
    const QStringList segments = urlPathSegments(fileUrl);
    const QString cid = QString::number(part->cid);
    if (segments.size() < 2)
        return std::nullopt;
    const QString& last = segments.last();
    // For cid 456, ".../456/456-1.mp4" fits. "4567-1.mp4" does not, because a separator has to
    // follow the cid, and the folder above must be exactly "456".
    if (!last.endsWith(QLatin1String(".mp4")) ||
        !(last.startsWith(cid + QLatin1Char('-')) || last.startsWith(cid + QLatin1Char('_'))) ||
        segments[segments.size() - 2] != cid)
        return std::nullopt;
    return bilibiliAudioMediaId(page->videoId, part->cid);
}

}  // namespace orvelle
