/*
 * Takes addresses, paths and secrets out of a text by running seven patterns over it in a fixed
 * sequence, each pass working on what the previous one left. The specific shapes go first and the
 * catch-all for long runs last. The patterns are static locals, compiled on first use and then
 * reused.
 */
#include "app/core/base/log_scrub.h"

#include <QRegularExpression>

namespace orvelle {

namespace {

const QRegularExpression& urlPattern() {
    static const QRegularExpression re(QStringLiteral(R"(\b([A-Za-z][A-Za-z0-9+.\-]{1,15})://[^\s'"<>]*)"));
    return re;
}

// The lazy prefix lets "api_key: abc" match while "keyboard: abc" does not, since the name must
// end in one of these words. The separator is captured so that it survives.
const QRegularExpression& secretPairPattern() {
    static const QRegularExpression re(
        QStringLiteral(R"(\b([\w\-]*?(?:token|key|secret|sig|signature|passw(?:or)?d|auth|authorization|session|sessionid|credentials?))\b)"
                       R"((\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s&,;'"]+))"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& bearerPattern() {
    static const QRegularExpression re(QStringLiteral(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& ipv4Pattern() {
    static const QRegularExpression re(QStringLiteral(R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b)"));
    return re;
}

const QRegularExpression& ipv6Pattern() {
    // Bracketed, full (eight groups) or compressed ("::"); clock times such as
    // "00:01:02" are none of these.
    static const QRegularExpression re(QStringLiteral(
        R"(\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\](?::\d{1,5})?)"
        R"(|\b(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}\b)"
        R"(|(?<![\w:])(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,5})?::)"
        R"((?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,5})?(?![\w:]))"));
    return re;
}

// "/home/u" and "~/x" match, "/tmp" alone does not, and "and/or" is kept by the lookbehind.
const QRegularExpression& pathPattern() {
    // An absolute path of at least two parts, or a home-relative one.
    static const QRegularExpression re(QStringLiteral(R"((?<![\w.:/\]])(?:~|/[^\s/'"]+)(?:/[^\s/'"]*)+)"));
    return re;
}

const QRegularExpression& opaquePattern() {
    // Hex or base64url runs this long are keys and digests, not words.
    static const QRegularExpression re(QStringLiteral(R"(\b[A-Za-z0-9_\-]{32,}\b)"));
    return re;
}

}  // namespace

QString scrubLogText(const QString& text) {
    QString out = text;
    out.replace(urlPattern(), QStringLiteral("\\1://[address]"));
    // Has to precede the pair pass: that one would turn "Authorization: Bearer abc" into
    // "Authorization: [redacted] abc" and leave the credential standing.
    out.replace(bearerPattern(), QStringLiteral("\\1 [redacted]"));
    out.replace(secretPairPattern(), QStringLiteral("\\1\\2[redacted]"));
    out.replace(ipv6Pattern(), QStringLiteral("[ip]"));
    out.replace(ipv4Pattern(), QStringLiteral("[ip]"));
    out.replace(pathPattern(), QStringLiteral("[path]"));
    out.replace(opaquePattern(), QStringLiteral("[redacted]"));
    return out;
}

}  // namespace orvelle
