/*
 * Maps a page address to a window source: a group chosen from the host, with a site domain for
 * general pages or a content key for known video sites. windowSourceForPage() gets the group from
 * siteSwitchKey() and then calls the key reader for it; the YouTube and Bilibili readers share one
 * query lookup. With options.mediaAddress set, the address, title and key are left out.
 */
#include "app/web/page_window_source.h"

#include "app/core/base/percent_encoding.h"
#include "app/web/ad_block.h"
#include "app/web/site_switches.h"
#include "app/web/top_level_domains.h"

#include <QRegularExpression>

#include <cmath>

namespace orvelle {

namespace {

// Page scripts' integers stay below this in size.
constexpr std::int64_t kJsIntegerLimit = 1'000'000'000'000'000;
constexpr std::int64_t kMaxBilibiliPart = 99'999;

// Wider characters must be refused before the cast: cut to eight bits, U+0141 would pass as "A".
int hexValue(char16_t c) {
    return c < 0x80 ? hexDigitValue(char(c)) : -1;
}

// A query component as forms encode it: "+" is a blank, percent escapes are
// UTF-8 bytes; a malformed escape stays as it is and bad UTF-8 is replaced.
QString decodeQueryComponent(QStringView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == '+') {
            bytes.append(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text.at(i + 1).unicode()) >= 0 &&
                   hexValue(text.at(i + 2).unicode()) >= 0) {
            // The escape becomes one raw byte. Bytes are gathered first and read as UTF-8 at the
            // end, because one character may span several escapes.
            bytes.append(char(hexValue(text.at(i + 1).unicode()) * 16 + hexValue(text.at(i + 2).unicode())));
            i += 2;
        } else {
            bytes.append(QString(QChar(c)).toUtf8());
        }
    }
    return QString::fromUtf8(bytes);
}

QString hostOf(const std::optional<QString>& address) {
    const QUrl url(address.value_or(QString()), QUrl::TolerantMode);
    if (!url.isValid())
        return {};
    QString host = url.host().toLower();
    // A fully qualified name may end in a dot; without it "youtube.com." selects the same group as
    // "youtube.com".
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

}  // namespace

std::optional<QString> _domainOrNull(const QString& host) {
    // A colon marks an IPv6 address. IP addresses and single-label names such as "localhost" have
    // no registrable domain.
    if (host.contains(QLatin1Char(':')) || isDigitsAndDots(host) || !host.contains(QLatin1Char('.')))
        return std::nullopt;
    return registrableDomain(host);
}

std::optional<QString> _firstQuery(const QString& address, const QString& name) {
    const qsizetype mark = address.indexOf(QLatin1Char('?'));
    if (mark < 0)
        return std::nullopt;
    const qsizetype hash = address.indexOf(QLatin1Char('#'), mark);
    // The length -1 makes mid() run to the end when there is no fragment.
    const QStringView query = QStringView(address).mid(mark + 1, hash < 0 ? -1 : hash - mark - 1);
    for (QStringView piece : query.split(QLatin1Char('&'))) {
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        const QStringView rawName = equals < 0 ? piece : piece.left(equals);
        // Names are compared after decoding, so an escaped spelling matches too, and the first
        // match wins.
        if (decodeQueryComponent(rawName) != name)
            continue;
        // A name without "=" yields an empty text, which still counts as found. _bilibiliKey()
        // relies on this kind of result when it reads an empty "p" as part 1.
        return equals < 0 ? QString() : decodeQueryComponent(piece.mid(equals + 1));
    }
    return std::nullopt;
}

std::optional<std::int64_t> _jsInteger(const QString& text) {
    const QString trimmed = text.trimmed();
    // The prefixed forms take no sign. A bare "0x" does not match here and is then refused by the
    // decimal pattern.
    static const QRegularExpression prefixed(QStringLiteral("^0([xXoObB])([0-9A-Za-z]+)\\z"));
    if (const QRegularExpressionMatch match = prefixed.match(trimmed); match.hasMatch()) {
        const char16_t kind = match.capturedView(1).at(0).toLower().unicode();
        const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
        // The new value stays below the limit exactly when the old one is below (limit - digit) /
        // base rounded up. The loop tests that before it multiplies, so a digit string of any
        // length cannot overflow. "0x1F" goes from 1 to 1 * 16 + 15 = 31.
        std::int64_t value = 0;
        for (QChar c : match.capturedView(2)) {
            const int digit = hexValue(c.unicode());
            if (digit < 0 || digit >= base)
                return std::nullopt;
            // Bounded like the decimal form, checked before it can overflow.
            if (value >= (kJsIntegerLimit - digit + base - 1) / base)
                return std::nullopt;
            value = value * base + digit;
        }
        if (value >= kJsIntegerLimit)
            return std::nullopt;
        return value;
    }
    // Accepts forms such as "12", "1.", ".5" and "1e3", but not an empty text. The value itself
    // must then be whole: "2.5e1" gives 25 and "2.5" gives none.
    static const QRegularExpression decimal(
        QStringLiteral("^[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    if (!decimal.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    // An exponent past the double range is not "ok" but reads as infinity.
    if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) >= double(kJsIntegerLimit))
        return std::nullopt;
    // Below 10^15 a double holds every integer exactly, so the cast loses nothing.
    return static_cast<std::int64_t>(value);
}

// Looks only at the path and query, so the caller must already have matched the host to the site.
std::optional<QString> _youtubeVideoId(const QString& address) {
    const QString path = QUrl(address, QUrl::TolerantMode).path(QUrl::FullyEncoded);
    std::optional<QString> candidate;
    if (path == QLatin1String("/watch")) {
        candidate = _firstQuery(address, QStringLiteral("v"));
    } else {
        static const QRegularExpression shorts(QStringLiteral("^/shorts/([A-Za-z0-9_-]{11})/?\\z"));
        if (const QRegularExpressionMatch match = shorts.match(path); match.hasMatch())
            candidate = match.captured(1);
    }
    // The "v" value is free text, so its form is checked here. The pattern ends in \z because $
    // would also match before a final line break.
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{11}\\z"));
    if (!candidate || !id.match(*candidate).hasMatch())
        return std::nullopt;
    return candidate;
}

// Builds a key from the video id and part number: "/video/BV1Ab2Cd3Ef4/?p=2" gives
// "bilibili:BV1Ab2Cd3Ef4:2". A list page has no video id in its path and takes it from "bvid".
std::optional<QString> _bilibiliKey(const QString& address) {
    const QString path = QUrl(address, QUrl::TolerantMode).path(QUrl::FullyEncoded);
    static const QRegularExpression videoPath(QStringLiteral("^/video/(BV[0-9A-Za-z]{10})(?:/|\\z)"));
    static const QRegularExpression listPath(QStringLiteral("^/list/[^/]+/?\\z"));
    std::optional<QString> videoId;
    if (const QRegularExpressionMatch match = videoPath.match(path); match.hasMatch())
        videoId = match.captured(1);
    else if (listPath.match(path).hasMatch())
        videoId = _firstQuery(address, QStringLiteral("bvid"));
    static const QRegularExpression id(QStringLiteral("^BV[0-9A-Za-z]{10}\\z"));
    if (!videoId || !id.match(*videoId).hasMatch())
        return std::nullopt;
    const std::optional<QString> partText = _firstQuery(address, QStringLiteral("p"));
    // A missing or empty "p" means part 1, but one that is not a whole number refuses the key. The
    // key prints the parsed number, so "p=02" and "p=2" agree.
    const std::optional<std::int64_t> part =
        partText && !partText->isEmpty() ? _jsInteger(*partText) : std::optional<std::int64_t>(1);
    if (!part || *part < 1 || *part > kMaxBilibiliPart)
        return std::nullopt;
    return QStringLiteral("bilibili:") + *videoId + QLatin1Char(':') + QString::number(*part);
}

WindowSource windowSourceForPage(const std::optional<QString>& address, const PageWindowSourceOptions& options) {
    const QString host = hostOf(address);
    // An absent, invalid or hostless address gives a bare "web" source, without even the title.
    if (host.isEmpty())
        return WindowSource::forPage(QStringLiteral("web"));
    WindowSource::PageArgs args;
    if (!options.mediaAddress) {
        args.pageUrl = address;
        args.title = options.title;
    }
    const QString group = siteSwitchKey(host);
    if (group == QLatin1String("web")) {
        args.site = _domainOrNull(host);
        return WindowSource::forPage(group, args);
    }
    // Dereferencing `address` is valid here, since an absent one has an empty host and has already
    // returned. A group other than the two named ones takes the caller's xKey as it is.
    if (!options.mediaAddress) {
        if (group == QLatin1String("youtube"))
            args.key = _youtubeVideoId(*address);
        else if (group == QLatin1String("bilibili"))
            args.key = _bilibiliKey(*address);
        else
            args.key = options.xKey;
    }
    return WindowSource::forPage(group, args);
}

}  // namespace orvelle
