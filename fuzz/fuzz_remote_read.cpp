// The planner's readers of outside bytes: the sniff of a resource's first
// bytes and the parse of a ranged answer (status, content-range, length).
// Either gives a verdict or one of the read's own errors; a body never comes
// back longer than asked or allowed, nor beyond what was received.

#include "app/extraction/remote_audio_planner.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;
using namespace orvelle::remote_detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray input = fuzz::bytesOf(data, size);
    // Sniff: the input as the first bytes, with and without a total.
    const QByteArray head = input.left(8192);
    (void)_sniffHead(head, std::nullopt);
    (void)_sniffHead(head, qint64(head.size()) + 1000);
    (void)_looksLikePlaylist(head);

    // Ranged answer: the first line is "status content-range", the next
    // holds start, end and length; the rest is the body.
    const QList<QByteArray> lines = input.split('\n');
    if (lines.size() < 3)
        return 0;
    const qsizetype space = lines[0].indexOf(' ');
    const int status = lines[0].left(space < 0 ? lines[0].size() : space).toInt();
    const QByteArray contentRange = space < 0 ? QByteArray() : lines[0].mid(space + 1);
    const QList<QByteArray> numbers = lines[1].split(' ');
    const auto number = [&](int i) -> std::optional<qint64> {
        bool ok = false;
        const qint64 v = i < numbers.size() ? numbers[i].toLongLong(&ok) : 0;
        return ok && v >= 0 && v < (qint64(1) << 40) ? std::optional<qint64>(v) : std::nullopt;
    };
    std::optional<qint64> start = number(0);
    std::optional<qint64> end = number(1);
    if (start && end && *end < *start)
        std::swap(*start, *end);
    const std::optional<qint64> length = number(2);
    const qint64 limit = number(3).value_or(4096);
    const QByteArray body = input.mid(lines[0].size() + lines[1].size() + 2);
    try {
        const RemoteRead read = _rangedAnswer(status, contentRange, length, body, start, end, limit);
        if (read.body.size() > body.size())
            __builtin_trap();
        // A range the peer ignored is cut to the asked bytes; an honoured one
        // stays within the read's limit.
        if (status == 200 && start && end && read.body.size() > *end - *start)
            __builtin_trap();
        if (!(status == 200 && start) && read.body.size() > limit)
            __builtin_trap();
        if (read.total && *read.total < 0)
            __builtin_trap();
    } catch (const RemoteHttpError&) {
    }
    return 0;
}
