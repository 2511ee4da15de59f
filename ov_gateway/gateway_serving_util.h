#pragma once
// Small pieces shared by the gateway's serving routes: cache keys, request
// readings and the checks of upstream range answers.

#include "ov_gateway/media_gateway.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvelle::gateway_detail {

// Reads more than this many seconds of media ahead of the playhead wait.
inline constexpr double kWindowSeconds = 75.0;
// Reads of the last bytes of a target never wait: players look there for indexes.
inline constexpr qint64 kOpenTailBytes = 4194304;
inline constexpr qint64 kLargestRunBytes = 2097152;
inline constexpr qint64 kHeadPauseMs = 400;
inline constexpr qint64 kHeadPauseStepMs = 25;

inline QString blockKey(const QString& id, qint64 index, const QString& target) {
    return id + QStringLiteral("|b") + QString::number(index) + QLatin1Char('|') + target;
}

inline QString wholeKey(const QString& id, const QString& target) { return id + QStringLiteral("|w|") + target; }

inline bool isExtract(const HttpServerRequest& request) {
    return request.queryValue(QStringLiteral("client")) == QLatin1String("extract");
}

inline bool hasSlices(const MediaGateway::Source& source, const QString& target) {
    const auto it = source.slices.constFind(target);
    return it != source.slices.constEnd() && !it->empty();
}

inline std::optional<QByteArray> rangeHeaderOf(const HttpServerRequest& request) {
    const QByteArray value = request.header("range");
    if (value.isNull())
        return std::nullopt;
    return value;
}

inline QByteArray contentRange(qint64 start, qint64 end, qint64 size) {
    return "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end - 1) + '/' + QByteArray::number(size);
}

// Decimal digits as a count; a number beyond 63 bits is refused, never wrapped.
qint64 requireCount(const QString& digits, const char* what);

// The query "head" as an integer, none when it is absent or not an integer.
// Throws GatewayFormatError beyond 63 bits.
std::optional<qint64> headQuery(const HttpServerRequest& request);

// "bytes=a-b" with both numbers: [a, b + 1). None for any other text.
std::optional<std::pair<qint64, qint64>> closedRange(const QByteArray& header);

UpstreamException statusError(int status);
UpstreamException ignoresRanges();

// The body of a 206 answer to [start, end): cut when longer; a body that starts
// elsewhere or ends short of `end` fails (it would shift every later byte).
QByteArray checkedPartial(const UpstreamResponse& answer, qint64 start, qint64 end);

}  // namespace orvelle::gateway_detail
