// An upstream answer as a media server or a trace endpoint sends it: the
// Content-Range total, the byte counts in it, the sniff for an HTML page where
// media was asked for, and the exit address of a trace body. Layout of the
// input: two bytes of status, a content type up to the first newline, the
// rest is the body.

#include "fuzz/fuzz_support.h"
#include "ov_gateway/fallback_transport.h"
#include "ov_gateway/upstream.h"

#include <QList>

using namespace orvelle;

namespace {

void readRange(const QByteArray& value) {
    try {
        const std::optional<qint64> total = contentRangeTotal(value);
        if (total && *total < 0)
            __builtin_trap();
    } catch (const UpstreamFormatError&) {
    }
    const std::optional<qint64> count = parseByteCount(value);
    if (count && *count < 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);

    readRange(bytes);
    const QList<QByteArray> lines = bytes.split('\n');
    for (const QByteArray& line : lines)
        readRange(line);

    UpstreamResponse answer;
    const QByteArray rest = bytes.mid(2);
    if (bytes.size() >= 2)
        answer.status = (static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1])) % 600;
    const qsizetype newline = rest.indexOf('\n');
    if (newline >= 0) {
        answer.contentType = QString::fromLatin1(rest.left(newline));
        answer.body = rest.mid(newline + 1);
    } else {
        answer.body = rest;
    }
    try {
        answer.total = contentRangeTotal(rest.left(newline));
    } catch (const UpstreamFormatError&) {
    }
    (void)isErrorPageResponse(answer, std::nullopt);
    (void)isErrorPageResponse(answer, 0);
    (void)isErrorPageResponse(answer, qint64(bytes.size()));

    // The trace endpoint's body: the whole input, and the body after the head.
    for (const QByteArray& body : {bytes, answer.body}) {
        UpstreamResponse trace;
        trace.status = 200;
        trace.body = body;
        const QString address = traceExitAddress(trace);
        if (address.size() > 45)
            __builtin_trap();
    }
    return 0;
}
