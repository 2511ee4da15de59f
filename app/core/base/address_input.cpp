/*
 * Classifies typed text by a ladder of pattern tests on its trimmed form, where the first decisive
 * one ends the search. Nothing is looked up on the network.
 */
#include "app/core/base/address_input.h"

#include <QRegularExpression>

namespace orvelle {

bool addressInputIsUrl(const QString& input,
                       const std::function<bool(const QString&)>& isKnownTopLevelDomain) {
    static const QRegularExpression scheme(QStringLiteral("^[a-zA-Z][a-zA-Z0-9+.-]*://"));
    // Group 1 is the host, group 2 the port with its colon.
    static const QRegularExpression dotted(QStringLiteral("^([\\w-]+(?:\\.[\\w-]+)+)(:\\d+)?(?:/.*)?$"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression digits(QStringLiteral("^\\d+$"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    const QString text = input.trimmed();
    if (scheme.match(text).hasMatch())
        return true;
    if (text.contains(QLatin1Char(' ')))
        return false;
    const QRegularExpressionMatch m = dotted.match(text);
    if (m.hasMatch()) {
        const QString lastLabel = m.captured(1).section(QLatin1Char('.'), -1);
        // "intranet.box:8080" passes by its port, while "notes.txt" passes only if the callback
        // accepts "txt".
        if (m.capturedLength(2) > 0 || digits.match(lastLabel).hasMatch() ||
            (isKnownTopLevelDomain && isKnownTopLevelDomain(lastLabel)))
            return true;
    }
    if (text.startsWith(QLatin1String("localhost")))
        return true;
    return ipv4.match(text).hasMatch();
}

}  // namespace orvelle
