/*
 * Turns raw page addresses, titles and host names into the reduced values a window job carries.
 * WindowSource::forPage checks the host and passes address and title to webSourcePageOf, which
 * needs a canonical address before it looks at the title. webPageUrlOf does the main work in a
 * fixed order: percent-encode to ASCII, split by one pattern, then check or rebuild host, port,
 * path, query and fragment. It asks webSiteDomainOf whether the host lies on a registrable domain.
 * Unusable input gives nullopt instead of a repaired guess, while a bad source host throws. The
 * functions share no state but constant tables and patterns.
 */
#include "ov_protocol/window_source.h"

#include "app/core/base/value_errors.h"

#include <QHashFunctions>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace orvelle {

namespace {

constexpr qsizetype kMaxTitleUnits = 4096;
constexpr qsizetype kTitleCodePoints = 100;
constexpr qsizetype kMaxInputUrlUnits = 8192;
// Applies to the finished URL, which is pure ASCII by then, so units equal bytes. An input within
// kMaxInputUrlUnits can still exceed it, since one non-ASCII character can grow to 12 characters:
// U+1F600 becomes %F0%9F%98%80.
constexpr qsizetype kMaxPageUrl = 512;
constexpr qsizetype kMaxDomain = 64;


bool isTitleControl(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool isTitleSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Code points of `text`; none when a surrogate is unpaired.
std::optional<std::u32string> codePoints(const QString& text) {
    std::u32string out;
    out.reserve(std::size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            // A high surrogate needs its low half right behind it; at the end of the text there is
            // none. Together they make one entry, so "a" plus U+1F600 is three units but two code
            // points.
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return std::nullopt;
            out.push_back(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else if (c.isLowSurrogate()) {
            return std::nullopt;
        } else {
            out.push_back(c.unicode());
        }
    }
    return out;
}

QString trimSpaces(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == QLatin1Char(' ')) ++start;
    while (end > start && text.at(end - 1) == QLatin1Char(' ')) --end;
    return text.mid(start, end - start);
}

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Takes delimiters such as "/", "?" and "%" too, since it runs over a whole address. Square
// brackets are not in the set, so a bracketed IPv6 host is refused before the address is split.
bool isUnreservedUrlChar(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
    return QStringView(u"-._~:/?#@!$&'()*+,;=%|").contains(c);
}

char hexDigit(int value) { return "0123456789ABCDEF"[value & 0xF]; }

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte, anything else its own code;
// the bytes must be well-formed UTF-8.
std::optional<QString> formDecode(QStringView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('+')) {
            bytes.append(' ');
        } else if (c == QLatin1Char('%') && i + 2 < text.size() &&
                   hexValue(text.at(i + 1)) >= 0 && hexValue(text.at(i + 2)) >= 0) {
            // Reached with two hex digits after the "%"; another "%" falls through and is kept as
            // a literal character, so "100%" decodes to itself.
            bytes.append(char(hexValue(text.at(i + 1)) * 16 + hexValue(text.at(i + 2))));
            i += 2;
        } else if (c.unicode() < 0x80) {
            bytes.append(char(c.unicode()));
        } else {
            bytes.append(QString(c).toUtf8());
        }
    }
    // Stateless makes a sequence cut off at the end count as an error. decode() is lazy: the
    // conversion to QString runs it, so hasError() has to come afterwards.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

QString formEncode(const QString& text) {
    QString out;
    for (const char byte : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(byte);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '*' || b == '-' || b == '.' || b == '_') {
            out += QLatin1Char(char(b));
        } else if (b == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hexDigit(b >> 4));
            out += QLatin1Char(hexDigit(b));
        }
    }
    return out;
}

// A search, not a full match: "keyword" counts because it holds "key". sid and uid are anchored
// and must be the whole name, so "uid" counts and "fluid" does not.
bool sensitiveName(const QString& name) {
    static const QRegularExpression pattern(
        QStringLiteral("token|auth|sig|secret|sess|key|code|pass|pwd|ticket|jwt|nonce|"
                       "credential|otp|state|email|phone|^(?:sid|uid)\\z"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

// The query with credential-like parameters removed: "?" and the query as it
// was when nothing is removed, the re-encoded remainder otherwise, empty when
// nothing is left. None for malformed percent-encoded UTF-8.
std::optional<QString> cleanQuery(const QString& query) {
    struct Pair {
        QString name;
        QString value;
    };
    std::vector<Pair> pairs;
    bool removeAny = false;
    for (QStringView piece : QStringView(query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        const auto name = formDecode(eq < 0 ? piece : piece.left(eq));
        const auto value = formDecode(eq < 0 ? QStringView() : piece.mid(eq + 1));
        if (!name || !value) return std::nullopt;
        // Judged on the decoded name, so "to%6Ben" is recognised as "token".
        if (sensitiveName(*name)) {
            removeAny = true;
            continue;
        }
        pairs.push_back({*name, *value});
    }
    // The original text goes back untouched, with its own escapes and empty pieces such as
    // "a=1&&b=2". Re-encoding follows a removal, and there a name without "=" gains one:
    // "a&token=x" becomes "?a=".
    if (!removeAny) return QLatin1Char('?') + query;
    if (pairs.empty()) return QString();
    QStringList parts;
    for (const Pair& pair : pairs) parts << formEncode(pair.name) + QLatin1Char('=') + formEncode(pair.value);
    return QLatin1Char('?') + parts.join(QLatin1Char('&'));
}

bool dotSegment(QStringView segment) {
    static const QRegularExpression pattern(QStringLiteral("^(?:\\.|%2e){1,2}\\z"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(segment).hasMatch();
}

constexpr std::array<std::string_view, 14> kReservedTopLabels = {
    "localhost", "local", "localdomain", "internal", "intranet", "lan",   "home",
    "corp",      "private", "arpa",      "invalid",  "example",  "onion", "alt"};

// A two-label name found here is a suffix, so webSiteDomainOf puts one more label in front of it.
// Adding or removing an entry therefore changes the domain reported for hosts beneath it, and
// whether the suffix itself is accepted as a domain.
constexpr std::array<std::string_view, 133> kSecondLevelSuffixes = {
    "co.uk",  "org.uk", "ac.uk",  "gov.uk", "me.uk",  "net.uk", "ltd.uk", "plc.uk", "com.au",
    "net.au", "org.au", "edu.au", "gov.au", "co.nz",  "org.nz", "net.nz", "ac.nz",  "govt.nz",
    "co.jp",  "ne.jp",  "or.jp",  "ac.jp",  "go.jp",  "gr.jp",  "ad.jp",  "ed.jp",  "lg.jp",
    "co.kr",  "or.kr",  "ne.kr",  "go.kr",  "ac.kr",  "re.kr",  "com.cn", "net.cn", "org.cn",
    "gov.cn", "edu.cn", "ac.cn",  "com.hk", "org.hk", "net.hk", "edu.hk", "gov.hk", "com.tw",
    "org.tw", "net.tw", "edu.tw", "gov.tw", "idv.tw", "com.sg", "org.sg", "net.sg", "edu.sg",
    "gov.sg", "com.my", "com.ph", "com.vn", "co.th",  "in.th",  "ac.th",  "go.th",  "co.id",
    "or.id",  "ac.id",  "go.id",  "co.in",  "net.in", "org.in", "ac.in",  "gov.in", "com.br",
    "net.br", "org.br", "gov.br", "edu.br", "com.mx", "org.mx", "gob.mx", "edu.mx", "com.ar",
    "org.ar", "gob.ar", "com.co", "org.co", "gov.co", "edu.co", "com.pe", "gob.pe", "com.ve",
    "com.uy", "com.ec", "com.bo", "com.py", "com.tr", "org.tr", "net.tr", "gov.tr", "edu.tr",
    "gen.tr", "co.za",  "org.za", "gov.za", "ac.za",  "co.il",  "org.il", "ac.il",  "gov.il",
    "com.ua", "org.ua", "net.ua", "com.pl", "net.pl", "org.pl", "co.at",  "or.at",  "ac.at",
    "gv.at",  "com.es", "org.es", "gob.es", "com.gr", "com.cy", "com.mt", "com.ro", "com.eg",
    "com.sa", "com.pk", "com.bd", "com.ng", "co.ke",  "com.np", "com.lk"};

// Compares whole entries exactly. Callers pass text that has matched ASCII-only patterns, so
// toLatin1 loses nothing. The view points into latin, which must stay alive through the search.
bool listed(const auto& list, const QString& text) {
    const QByteArray latin = text.toLatin1();
    const std::string_view view(latin.constData(), std::size_t(latin.size()));
    return std::find(list.begin(), list.end(), view) != list.end();
}

}  // namespace

// ---- window sources ---------------------------------------------------------

WindowSource WindowSource::forPage(const QString& host, const PageArgs& args) {
    // \z, not $: in this syntax $ would also match before a final line feed and let "web\n"
    // through.
    static const QRegularExpression hostPattern(QStringLiteral("^[a-z]{1,16}\\z"));
    if (!hostPattern.match(host).hasMatch() || host == QLatin1String("lp")) {
        throw ArgumentError(QStringLiteral("host"),
                            QStringLiteral("must be 1 to 16 lower-case letters and not \"lp\""),
                            host);
    }
    static const QRegularExpression keyPattern(
        QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}\\z"));
    const bool web = host == QLatin1String("web");
    WindowSource source;
    source.sourceHost = host;
    if (web) source.site = args.site;
    // A key that does not fit is dropped without an error, unlike a bad host. Trimming touches the
    // ends alone: " ab " gives "ab", while "a b" gives no key.
    if (!web && args.key) {
        const QString trimmed = args.key->trimmed();
        if (keyPattern.match(trimmed).hasMatch()) source.sourceKey = trimmed;
    }
    source.page = webSourcePageOf(args.pageUrl, args.title);
    return source;
}

QList<std::pair<QString, QString>> WindowSource::toParams() const {
    QList<std::pair<QString, QString>> params{{QStringLiteral("sourceHost"), sourceHost}};
    if (site) params.emplace_back(QStringLiteral("sourceSite"), *site);
    if (sourceKey) params.emplace_back(QStringLiteral("sourceKey"), *sourceKey);
    return params;
}

QString WindowSource::toString() const {
    return site ? sourceHost + QLatin1Char(':') + *site : sourceHost;
}

// Covers the same fields as the defaulted ==, since hashed containers need equal sources to hash
// alike. A field left out here but compared there would merely cause more collisions; the reverse
// would break lookups.
std::size_t qHash(const WindowSource& source, std::size_t seed) noexcept {
    const auto optional = [](const std::optional<QString>& text) {
        return text ? qHash(*text) ^ 0x9e3779b9u : std::size_t(0);
    };
    std::size_t pageHash = 0;
    if (source.page) pageHash = qHashMulti(1, source.page->pageUrl, optional(source.page->title));
    return qHashMulti(seed, source.sourceHost, optional(source.site), optional(source.sourceKey),
                      pageHash);
}

// ---- pages ------------------------------------------------------------------

std::optional<WebSourcePage> webSourcePageOf(const std::optional<QString>& pageUrl,
                                             const std::optional<QString>& title) {
    auto url = webPageUrlOf(pageUrl);
    if (!url) return std::nullopt;
    return WebSourcePage{*url, webPageTitleOf(title)};
}

std::optional<QString> webPageTitleOf(const std::optional<QString>& title) {
    if (!title || title->size() > kMaxTitleUnits) return std::nullopt;
    const auto points = codePoints(*title);
    if (!points) return std::nullopt;
    std::u32string collapsed;
    bool inSpace = false;
    for (char32_t c : *points) {
        // Control characters turn into spaces instead of vanishing, so the words on both sides
        // stay apart: "a\r\nb" becomes "a b".
        if (isTitleControl(c) || isTitleSpace(c)) {
            if (!inSpace) collapsed.push_back(U' ');
            inSpace = true;
        } else {
            collapsed.push_back(c);
            inSpace = false;
        }
    }
    QString text = trimSpaces(QString::fromUcs4(collapsed.data(), qsizetype(collapsed.size())));
    if (text.isEmpty()) return std::nullopt;
    const auto kept = *codePoints(text);
    if (qsizetype(kept.size()) > kTitleCodePoints) {
        // Cutting by code points cannot split a surrogate pair. The cut may end on a space, so a
        // title whose 100th code point is a space comes out with 99.
        text = trimSpaces(QString::fromUcs4(kept.data(), kTitleCodePoints));
    }
    return text;
}

std::optional<QString> webSiteDomainOf(const QString& host) {
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.'))) name.chop(1);
    const QStringList labels = name.split(QLatin1Char('.'));
    if (labels.size() < 2) return std::nullopt;
    static const QRegularExpression labelPattern(
        QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\z"));
    for (const QString& label : labels) {
        if (!labelPattern.match(label).hasMatch()) return std::nullopt;
    }
    static const QRegularExpression topPattern(
        QStringLiteral("^(?:[a-z]{2,63}|xn--[a-z0-9-]{1,59})\\z"));
    const QString& top = labels.last();
    if (!topPattern.match(top).hasMatch() || listed(kReservedTopLabels, top)) return std::nullopt;
    const qsizetype n = labels.size();
    QString domain = labels[n - 2] + QLatin1Char('.') + top;
    if (listed(kSecondLevelSuffixes, domain)) {
        if (n < 3) return std::nullopt;
        domain = labels[n - 3] + QLatin1Char('.') + domain;
    }
    if (domain.size() > kMaxDomain) return std::nullopt;
    return domain;
}

std::optional<QString> webPageUrlOf(const std::optional<QString>& url) {
    if (!url || url->size() > kMaxInputUrlUnits) return std::nullopt;

    // Non-ASCII code points as percent-encoded UTF-8.
    const auto points = codePoints(*url);
    if (!points) return std::nullopt;
    QString text;
    text.reserve(url->size());
    for (char32_t c : *points) {
        if (c < 0x80) {
            text += QChar(char16_t(c));
            continue;
        }
        for (const char byte : QString::fromUcs4(&c, 1).toUtf8()) {
            const auto b = static_cast<unsigned char>(byte);
            text += QLatin1Char('%');
            text += QLatin1Char(hexDigit(b >> 4));
            text += QLatin1Char(hexDigit(b));
        }
    }
    if (!std::all_of(text.begin(), text.end(), isUnreservedUrlChar)) return std::nullopt;

    // Groups are scheme, authority, path, query and fragment. For the last two, capturedStart is
    // -1 when the "?" or "#" is absent, which tells that apart from an empty part.
    static const QRegularExpression shape(QStringLiteral(
        "^([A-Za-z][A-Za-z0-9+\\-.]*)://([^/?#]*)([^?#]*)(?:\\?([^#]*))?(?:#(.*))?\\z"));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QString scheme = m.captured(1).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;

    // User information is dropped; the host is kept whole, lower-cased.
    const QString authority = m.captured(2);
    const QString hostPort = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    const qsizetype colon = hostPort.indexOf(QLatin1Char(':'));
    const QString host = (colon < 0 ? hostPort : hostPort.left(colon)).toLower();
    if (host.contains(QLatin1Char('%'))) return std::nullopt;
    // webSiteDomainOf accepts xn-- labels, but a page address does not: internationalised hosts
    // are refused in either spelling, the raw one by the "%" check above.
    for (QStringView label : QStringView(host).split(QLatin1Char('.'))) {
        if (label.startsWith(QLatin1String("xn--"))) return std::nullopt;
    }
    if (!webSiteDomainOf(host)) return std::nullopt;

    QString port;
    if (colon >= 0) {
        QString digits = hostPort.mid(colon + 1);
        if (!std::all_of(digits.begin(), digits.end(), isAsciiDigit)) return std::nullopt;
        if (!digits.isEmpty()) {
            // Leading zeros go so that the comparison with the default port works: "0443" becomes
            // "443". The loop stops before the last digit, so "000" becomes "0".
            qsizetype zeros = 0;
            while (zeros < digits.size() - 1 && digits.at(zeros) == QLatin1Char('0')) ++zeros;
            digits = digits.mid(zeros);
            // The length test comes first because toInt returns 0 on overflow, and 0 would pass
            // the range check.
            if (digits.size() > 5 || digits.toInt() > 65535) return std::nullopt;
            const bool defaultPort = (scheme == QLatin1String("https") && digits == QLatin1String("443")) ||
                                     (scheme == QLatin1String("http") && digits == QLatin1String("80"));
            if (!defaultPort) port = QLatin1Char(':') + digits;
        }
    }

    QString path = m.captured(3);
    if (path.isEmpty()) path = QStringLiteral("/");
    for (QStringView segment : QStringView(path).split(QLatin1Char('/'))) {
        if (dotSegment(segment)) return std::nullopt;
    }

    QString query;
    if (m.capturedStart(4) >= 0) {
        QString raw = m.captured(4);
        // URL parsers write an apostrophe in an http query as %27; doing the same gives both
        // spellings one form.
        raw.replace(QLatin1Char('\''), QStringLiteral("%27"));
        const auto cleaned = cleanQuery(raw);
        if (!cleaned) return std::nullopt;
        query = *cleaned;
    }

    QString fragment;
    if (m.capturedStart(5) >= 0) {
        // Keeps fragments that look like in-page routes, "#/watch/12" or "#!/list". With "=" ruled
        // out, "#t=30" and "#/a?token=x" are dropped, so such pairs do not bypass cleanQuery.
        static const QRegularExpression route(QStringLiteral("^#!?/[^=]*\\z"));
        const QString hashed = QLatin1Char('#') + m.captured(5);
        if (route.match(hashed).hasMatch()) fragment = hashed;
    }

    const QString base = scheme + QStringLiteral("://") + host + port + path;
    const QString full = base + query + fragment;
    // Query and fragment are given up together, not cut: a 100-character base with a 450-character
    // query makes 550, so the base alone is returned. A base over the limit gives none.
    if (full.size() <= kMaxPageUrl) return full;
    if (base.size() <= kMaxPageUrl) return base;
    return std::nullopt;
}

}  // namespace orvelle
