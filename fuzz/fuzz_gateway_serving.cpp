// What the gateway's serving routes read from outside: Range headers against
// a target size, the "head" query, the checks of upstream range answers, and
// playlists (segment bookkeeping and rewriting). Layout of the input: the
// first line is a header or query value, the second a Content-Range value,
// the rest a playlist and an answer body.

#include "fuzz/fuzz_support.h"
#include "ov_gateway/gateway_serving_util.h"
#include "ov_gateway/media_gateway.h"

#include <QList>

using namespace orvelle;
using namespace orvelle::gateway_detail;

namespace {

// Cuts one input at its newlines and gives the pieces to three helpers, which trap when a parser
// returns a value outside its bounds. The range helper reads the first line, the answer helper
// takes the second line with the remaining bytes as its body, and the playlist helper reads those
// same remaining bytes as text. Format errors are caught where a refusal is a valid outcome; other
// exceptions escape and end the run.
void readRange(const QByteArray& header) {
    // The sizes run from an empty target to 2^40, which does not fit in 32 bits. The end may equal
    // the size, so for size 0 only the pair 0, 0 passes.
    for (const qint64 size : {qint64(0), qint64(1), qint64(1000), qint64(1) << 40}) {
        try {
            const auto range = MediaGateway::_parseRange(header, size);
            if (range && (range->first < 0 || range->first > range->second || range->second > size))
                __builtin_trap();
        } catch (const GatewayFormatError&) {
        }
    }
    // Has its own try, so a header refused above is still tried here.
    try {
        const auto closed = closedRange(header);
        // The end is exclusive: one past a number that fits.
        if (closed && (closed->first < 0 || closed->second < 1))
            __builtin_trap();
    } catch (const GatewayFormatError&) {
    }
}

void readAnswer(const QByteArray& contentRange, const QByteArray& body) {
    UpstreamResponse answer;
    answer.status = 206;
    answer.body = body;
    try {
        answer.total = contentRangeTotal(contentRange);
        answer.first = contentRangeFirst(contentRange);
    } catch (const UpstreamFormatError&) {
        return;
    }
    // Each request starts where the answer claims to start, or at 0 if it names no position.
    const qint64 start = answer.first.value_or(0);
    // For a 5-byte body the lengths are 0, 1, 5 and 6. The last can only end in an exception,
    // since 5 bytes returned for 6 would trap.
    for (const qint64 length : {qint64(0), qint64(1), qint64(body.size()), qint64(body.size()) + 1}) {
        try {
            const QByteArray kept = checkedPartial(answer, start, start + length);
            if (kept.size() != length)
                __builtin_trap();
        } catch (const UpstreamException&) {
        }
    }
}

void readPlaylist(const QString& text) {
    const QUrl base(QStringLiteral("https://cdn.example/v/index.m3u8"));
    for (const bool head : {true, false}) {
        QHash<QString, double> times;
        QHash<QString, QString> next;
        SliceTable slices;
        try {
            MediaGateway::_noteSegments(text, base, head, times, next, slices);
        } catch (const GatewayFormatError&) {
        }
        // Checked after a refusal too, since the tables may be partly filled by then.
        for (const auto& table : slices)
            for (const auto& [range, entry] : table)
                if (range.first > range.second)
                    __builtin_trap();
    }
    const MediaGateway::UriMapper map = [](const QUrl& resolved, const std::optional<QString>& role) {
        return role.value_or(QStringLiteral("-")) + QLatin1Char(' ') + resolved.toString();
    };
    // Stands outside any try: rewriting has to cope with every text.
    for (const bool subtitles : {true, false}) {
        for (const HlsVariantPick pick : {HlsVariantPick::highest, HlsVariantPick::lowest}) {
            const QString out = MediaGateway::rewritePlaylist(text, base, map, subtitles, pick);
            if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QList<QByteArray> parts = bytes.split('\n');
    const QByteArray first = parts.value(0);
    const QByteArray second = parts.value(1);
    readRange(first);

    HttpServerRequest request;
    // The line goes in unescaped, so an "&" in it starts another parameter.
    request.query = "client=extract&head=" + first;
    request.hasQuery = true;
    try {
        (void)headQuery(request);
    } catch (const GatewayFormatError&) {
    }

    // The 2 stands for both newlines: "a\nb\nrest" gives 1 + 1 + 2 = 4. With fewer lines the sum
    // can pass the end, so it is capped there and the body is empty.
    const qsizetype bodyAt = std::min<qsizetype>(bytes.size(), first.size() + second.size() + 2);
    readAnswer(second, bytes.mid(bodyAt));
    readPlaylist(QString::fromUtf8(bytes.mid(bodyAt)));
    return 0;
}
