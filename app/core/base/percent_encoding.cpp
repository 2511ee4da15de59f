/*
 * Decodes escapes to raw bytes first and checks the UTF-8 only once the whole text is collected,
 * because one character may span several escapes; a plus sign stays a plus.
 */
#include "app/core/base/percent_encoding.h"

#include <QByteArray>
#include <QStringDecoder>

namespace orvelle {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<QString> strictPercentDecode(const QString& text) {
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.append(in[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2 and is refused, "%41" has size 3 and passes.
        if (i + 2 >= in.size())
            return std::nullopt;
        const int hi = hexDigitValue(in[i + 1]);
        const int lo = hexDigitValue(in[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.append(char(hi * 16 + lo));
        i += 2;
    }
    // Stateless makes a sequence cut off at the end an error instead of input awaiting more.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(out);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

}  // namespace orvelle
