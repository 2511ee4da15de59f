/*
 * Turns raw body bytes into text, choosing the decoder by a charset pattern matched in the content
 * type or, when none matches, by the media type alone.
 */
#include "app/core/base/body_text.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace orvelle {

QString bodyTextByContentType(const QByteArray& body, const QByteArray& contentType) {
    static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QString type = QString::fromLatin1(contentType);
    const auto match = charsetRe.match(type);
    if (match.hasMatch()) {
        QStringDecoder decoder(match.captured(1).toLatin1().constData());
        // An unknown charset falls through to Latin-1 even for JSON: "application/json;
        // charset=foo" never reaches the UTF-8 branch.
        if (decoder.isValid())
            return decoder.decode(body);
    } else if (type.section(QLatin1Char(';'), 0, 0).trimmed().compare(QLatin1String("application/json"),
                                                                         Qt::CaseInsensitive) == 0) {
        return QString::fromUtf8(body);
    }
    return QString::fromLatin1(body);
}

}  // namespace orvelle
