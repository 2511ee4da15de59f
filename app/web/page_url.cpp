/*
 * Reduces an http or https address to one text that can be compared or hashed. The host loses its
 * case and common prefixes, the path gets uniform escapes and then loses its dot segments, and the
 * query is decoded, filtered, sorted and encoded again. The scheme is checked but does not enter
 * the result.
 */
#include "app/web/page_url.h"

#include "app/core/base/percent_encoding.h"

#include <QList>
#include <QSet>

#include <algorithm>
#include <utility>

namespace orvelle {

namespace {

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Form-data decoding: "+" is a space, percent escapes are UTF-8 bytes.
QString formDecode(const QByteArray& encoded) {
    // Plus signs are replaced before the escapes are decoded; the other way round, a literal plus
    // written as "%2B" would become a space.
    QByteArray bytes = encoded;
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

QByteArray queryEncode(const QString& text) {
    static const char* hex = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (isUnreserved(c)) {
            out.append(c);
        } else if (c == ' ') {
            out.append('+');
        } else {
            // Where char is signed, bytes from 0x80 up are negative and would give a negative
            // index without this cast.
            const auto b = static_cast<unsigned char>(c);
            out.append('%').append(hex[b >> 4]).append(hex[b & 0xF]);
        }
    }
    return out;
}

// Escapes of unreserved characters decoded, all others with upper-case digits.
QByteArray normalizeEscapes(const QByteArray& path) {
    static const char* hex = "0123456789ABCDEF";
    QByteArray out;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // "%7e" becomes "~", while "%2f" becomes "%2F" and stays escaped, so it does not turn into
        // a path separator. A "%" without two hex digits after it is copied as it is.
        if (c == '%' && i + 2 < path.size() && hexDigitValue(path[i + 1]) >= 0 && hexDigitValue(path[i + 2]) >= 0) {
            const char decoded = char(hexDigitValue(path[i + 1]) * 16 + hexDigitValue(path[i + 2]));
            if (isUnreserved(decoded))
                out.append(decoded);
            else
                out.append('%').append(hex[hexDigitValue(path[i + 1])]).append(hex[hexDigitValue(path[i + 2])]);
            i += 2;
        } else {
            out.append(c);
        }
    }
    return out;
}

// RFC 3986 section 5.2.4: "." and ".." segments removed.
QByteArray removeDotSegments(QByteArray in) {
    QByteArray out;
    while (!in.isEmpty()) {
        if (in.startsWith("../"))
            in.remove(0, 3);
        else if (in.startsWith("./"))
            in.remove(0, 2);
        else if (in.startsWith("/./"))
            in.remove(0, 2);
        else if (in == "/.")
            in = "/";
        else if (in.startsWith("/../") || in == "/..") {
            in = in == "/.." ? QByteArray("/") : in.mid(3);
            // A ".." also takes back the last segment written: for "/a/b/../c", `out` shrinks from
            // "/a/b" to "/a" and ends as "/a/c". At the root there is nothing to take back, so
            // extra ".." segments vanish.
            const qsizetype cut = out.lastIndexOf('/');
            out.truncate(cut < 0 ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // Moves one segment together with its leading slash. The search starts after that
            // slash, so at least one character is taken and the loop ends.
            const qsizetype next = in.indexOf('/', in.startsWith('/') ? 1 : 0);
            const qsizetype take = next < 0 ? in.size() : next;
            out.append(in.left(take));
            in.remove(0, take);
        }
    }
    return out;
}

// Matches whole names in any letter case, and any name that starts with "utm_". Plain words such
// as "from", "source" and "t" are listed, so "?v=1&t=30" and "?v=1" have the same canonical text.
bool isTrackingParameter(const QString& name) {
    static const QSet<QString> names = {
        "fbclid", "gclid",   "dclid",    "msclkid",  "yclid", "igshid", "mc_cid",       "mc_eid",
        "ref",    "ref_src", "referrer", "spm",      "from",  "share",  "share_source", "share_medium",
        "si",     "feature", "source",   "campaign", "_ga",   "t",
    };
    const QString lower = name.toLower();
    return lower.startsWith(QLatin1String("utm_")) || names.contains(lower);
}

}  // namespace

std::optional<QString> normalizePageUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;

    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.startsWith(QLatin1String("www.")))
        host = host.mid(4);
    if (host.startsWith(QLatin1String("m.")))
        host = host.mid(2);

    QList<std::pair<QString, QString>> pairs;
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        const QString name = formDecode(eq < 0 ? piece : piece.left(eq));
        // A name without "=" gets an empty value, so "?a" and "?a=" both come out as "a=".
        const QString value = eq < 0 ? QString() : formDecode(piece.mid(eq + 1));
        if (!isTrackingParameter(name))
            pairs.append({name, value});
    }
    // Sorts by name, then by value. Repeated pairs are kept, but their original order is lost.
    std::sort(pairs.begin(), pairs.end());

    // Escapes go first so that dots written as "%2E" are seen as dot segments.
    QByteArray path = removeDotSegments(normalizeEscapes(url.path(QUrl::FullyEncoded).toUtf8()));
    while (path.endsWith('/'))
        path.chop(1);

    QByteArray queryText;
    for (const auto& [name, value] : pairs) {
        if (!queryText.isEmpty())
            queryText.append('&');
        queryText.append(queryEncode(name)).append('=').append(queryEncode(value));
    }
    QString out = host + QString::fromUtf8(path);
    if (!queryText.isEmpty())
        out += QLatin1Char('?') + QString::fromLatin1(queryText);
    return out;
}

}  // namespace orvelle
