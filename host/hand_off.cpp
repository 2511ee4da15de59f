/*
 * Packs a hand-off into one framed message and unpacks it again. The encoder writes tagged,
 * NUL-terminated records behind a fixed header; the frame check can run on a growing buffer to
 * tell when a message is whole, and the decoder uses that same check before it reads records.
 * Decoding is all or nothing: one bad record discards the entire message.
 */
#include "host/hand_off.h"

#include <QStringDecoder>
#include <QtEndian>

namespace orvelle {

namespace {

constexpr char kMagic[] = "OVH1";
constexpr qsizetype kMagicSize = 4;
constexpr qsizetype kHeaderSize = kMagicSize + 4;

char tagOf(const QString& reason) {
    if (reason == QLatin1String("missing"))
        return 'm';
    if (reason == QLatin1String("folder"))
        return 'd';
    return 'a';
}

void appendRecord(QByteArray& payload, char tag, const QString& text) {
    payload += tag;
    payload += text.toUtf8();
    payload += '\0';
}

}  // namespace

QByteArray encodeHandOff(const HandOff& handOff) {
    QByteArray payload;
    for (const QString& file : handOff.files)
        appendRecord(payload, 'f', file);
    for (const RefusedArgument& refused : handOff.refused)
        appendRecord(payload, tagOf(refused.reason), refused.name);
    QByteArray out(kMagic, kMagicSize);
    char length[4];
    // For the single file "/a" the payload is f, /, a, NUL: length 4, and 12 bytes in all.
    qToBigEndian(quint32(payload.size()), length);
    out.append(length, 4);
    out += payload;
    return out;
}

HandOffFrame handOffFrame(QByteArrayView received, qsizetype* size) {
    // Compares only what has arrived, so "OV" is incomplete while "OX" is invalid at once.
    const qsizetype seen = std::min(received.size(), kMagicSize);
    if (received.first(seen) != QByteArrayView(kMagic, seen))
        return HandOffFrame::Invalid;
    if (received.size() < kHeaderSize)
        return HandOffFrame::Incomplete;
    const quint32 length = qFromBigEndian<quint32>(received.data() + kMagicSize);
    // At most 1048576 - 8 = 1048568 payload bytes; a larger claim is refused from the header
    // alone, without waiting for the rest.
    if (length > quint32(kHandOffMaxBytes - kHeaderSize))
        return HandOffFrame::Invalid;
    const qsizetype whole = kHeaderSize + qsizetype(length);
    if (received.size() < whole)
        return HandOffFrame::Incomplete;
    if (size)
        *size = whole;
    return HandOffFrame::Complete;
}

std::optional<HandOff> decodeHandOff(QByteArrayView message) {
    qsizetype whole = 0;
    // Bytes after the message make it invalid here, though handOffFrame accepts them.
    if (handOffFrame(message, &whole) != HandOffFrame::Complete || whole != message.size())
        return std::nullopt;
    QByteArrayView payload = message.sliced(kHeaderSize);
    HandOff out;
    while (!payload.isEmpty()) {
        const qsizetype end = payload.indexOf('\0');
        // indexOf gives -1 without a NUL, 0 for an empty record and 1 for a lone tag; the record
        // "f/a" gives 3, and its text is the 2 bytes after the tag.
        if (end < 2)  // no terminator, or a tag without text
            return std::nullopt;
        const char tag = payload.front();
        // A leading U+FEFF stays part of the text rather than vanishing as a byte-order mark.
        QStringDecoder utf8(QStringDecoder::Utf8,
                            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const QString text = utf8(payload.sliced(1, end - 1));
        if (utf8.hasError())
            return std::nullopt;
        payload = payload.sliced(end + 1);
        if (tag != 'a' && !text.startsWith(u'/'))
            return std::nullopt;
        switch (tag) {
        case 'f': out.files << text; break;
        case 'm': out.refused << RefusedArgument{text, QStringLiteral("missing")}; break;
        case 'd': out.refused << RefusedArgument{text, QStringLiteral("folder")}; break;
        case 'a': out.refused << RefusedArgument{text, QStringLiteral("address")}; break;
        default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace orvelle
