/*
 * Parses the numbers clients send and checks what the upstream returns for a range. Both request
 * readers go through requireCount, so oversized numbers end in a GatewayFormatError instead of
 * wrapping.
 */
#include "ov_gateway/gateway_serving_util.h"

#include <QRegularExpression>

#include <limits>

namespace orvelle::gateway_detail {

qint64 requireCount(const QString& digits, const char* what) {
    qint64 value = 0;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            throw GatewayFormatError(QStringLiteral("malformed %1").arg(QLatin1String(what)));
        const int digit = c.unicode() - '0';
        // Tested before multiplying. At 922337203685477580 the digit 7 still fits and gives the
        // largest qint64; the digit 8 throws. Empty text gives 0.
        if (value > (max - digit) / 10)
            throw GatewayFormatError(QStringLiteral("%1 number too large").arg(QLatin1String(what)));
        value = value * 10 + digit;
    }
    return value;
}

std::optional<qint64> headQuery(const HttpServerRequest& request) {
    static const QRegularExpression integer(QStringLiteral("^\\s*([+-]?)([0-9]+)\\s*$"));
    const QString value = request.queryValue(QStringLiteral("head"));
    if (value.isNull())
        return std::nullopt;
    const QRegularExpressionMatch match = integer.match(value);
    // A parameter that is present but empty or not a number counts as absent.
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 magnitude = requireCount(match.captured(2), "head");
    return match.captured(1) == QLatin1String("-") ? -magnitude : magnitude;
}

std::optional<std::pair<qint64, qint64>> closedRange(const QByteArray& header) {
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]+)-([0-9]+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 a = requireCount(match.captured(1), "Range");
    const qint64 last = requireCount(match.captured(2), "Range");
    // The end is exclusive, so "bytes=0-99" becomes 0 and 100; the largest qint64 has no
    // successor. A reversed range is not refused here.
    if (last == std::numeric_limits<qint64>::max())
        throw GatewayFormatError(QStringLiteral("Range number too large"));
    return std::make_pair(a, last + 1);
}

UpstreamException statusError(int status) {
    return UpstreamException(QStringLiteral("upstream %1").arg(status), status);
}

UpstreamException ignoresRanges() { return UpstreamException(QStringLiteral("upstream ignores ranges"), 502); }

QByteArray checkedPartial(const UpstreamResponse& answer, qint64 start, qint64 end) {
    if (answer.first && *answer.first != start)
        throw UpstreamException(QStringLiteral("upstream answered another range"), 502);
    // A reversed range wants 0 bytes, so its body is cut to nothing.
    const qint64 want = std::max<qint64>(0, end - start);
    if (answer.body.size() > want)
        return answer.body.left(want);
    if (answer.body.size() < want)
        throw UpstreamException(QStringLiteral("upstream answer short"), 502);
    return answer.body;
}

}  // namespace orvelle::gateway_detail
