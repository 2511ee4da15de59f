/*
 * Reduces typed address text to the lower-case host of a web site, or to nothing. The text must
 * first pass addressInputIsUrl, which is handed isKnownTopLevelDomain as its test for a last
 * label; QUrl then parses it, and scheme, port and host are checked in turn.
 */
#include "app/web/top_level_domains.h"

#include "app/core/base/address_input.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <array>

namespace orvelle {

namespace {

constexpr std::array<const char*, 16> kSpecialUse = {
    "local", "localhost", "lan",     "internal", "home",        "corp", "intranet", "test",
    "example", "invalid", "onion",   "arpa",     "localdomain", "alt",  "private",  "intra",
};

const QSet<QString>& knownNames() {
    // Made once, on first use: most runs never ask.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const QString& name : QString::fromLatin1(kTopLevelDomainList).split(QLatin1Char(' ')))
            set.insert(name);
        for (const char* name : kSpecialUse)
            set.insert(QString::fromLatin1(name));
        return set;
    }();
    return names;
}

}  // namespace

bool isDigitsAndDots(const QString& host) {
    for (QChar c : host)
        if (c != QLatin1Char('.') && (c < QLatin1Char('0') || c > QLatin1Char('9')))
            return false;
    return true;
}

bool isKnownTopLevelDomain(const QString& label) {
    const QString lower = label.toLower();
    // Punycode labels pass on their prefix alone, without a lookup in the set.
    return lower.startsWith(QLatin1String("xn--")) || knownNames().contains(lower);
}

std::optional<QString> siteHostOfInput(const QString& input) {
    static const QRegularExpression scheme(QStringLiteral("^[a-zA-Z][a-zA-Z0-9+.-]*://"));
    QString text = input.trimmed();
    if (!addressInputIsUrl(text, isKnownTopLevelDomain))
        return std::nullopt;
    // Without a scheme QUrl would read "example.com" as a path and leave the host empty.
    if (!scheme.match(text).hasMatch())
        text.prepend(QLatin1String("https://"));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString protocol = url.scheme().toLower();
    if (protocol != QLatin1String("http") && protocol != QLatin1String("https"))
        return std::nullopt;
    // A port equal to the scheme's default is no port.
    const int port = url.port();
    if (port != -1 && port != (protocol == QLatin1String("https") ? 443 : 80))
        return std::nullopt;
    const QString host = url.host().toLower();
    // QUrl returns an IPv6 host without its brackets, so a colon marks one. isDigitsAndDots turns
    // away IPv4 and is also true for empty text, which the dot test has already refused.
    if (!host.contains(QLatin1Char('.')) || host.contains(QLatin1Char(':')) || isDigitsAndDots(host))
        return std::nullopt;
    return host;
}

}  // namespace orvelle
