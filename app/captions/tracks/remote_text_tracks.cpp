/*
 * Recognises the container from the first bytes and hands the source to the matching reader, with
 * every read going through a wrapper that counts it and races it against the deadline. The readers
 * know nothing of that budget: its exception simply passes up through them. The outermost function
 * opens the HTTP source and closes it again before it returns tracks or rethrows a failure.
 */
#include "app/captions/tracks/remote_text_tracks.h"

#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/core/base/with_timeout.h"

#include <QUrl>

#include <algorithm>
#include <chrono>
#include <exception>

namespace orvelle {

namespace {

constexpr std::int64_t kMaxClusters = 40;
// Leaves 16 of the 160 reads for the sniff, the top-level box headers and the movie box.
constexpr std::int64_t kMaxSampleReads = 144;
constexpr qint64 kSniffBytes = 12;

// The name of the race against the deadline, told apart from the wrapped
// read's own time-out.
const QString& deadlineOperation() {
    static const QString name = QStringLiteral("remote text deadline");
    return name;
}

}  // namespace

RemoteTextBudget::RemoteTextBudget(const QString& reason)
    : std::runtime_error(QStringLiteral("RemoteTextBudget(%1)").arg(reason).toStdString()), _reason(reason) {}

// Source and clock are kept by reference and pointer, so both must outlive this object.
BudgetedByteSource::BudgetedByteSource(ByteRangeSource& source, qint64 deadlineMs, Clock& clock, int maxReads)
    : _source(source), _deadlineMs(deadlineMs), _clock(&clock), _maxReads(maxReads) {}

QCoro::Task<QByteArray> BudgetedByteSource::read(qint64 start, qint64 end) {
    // A refused read is counted too: after the 161st try with a limit of 160, reads() gives 161.
    if (++_reads > _maxReads)
        throw RemoteTextBudget(QStringLiteral("reads"));
    // Each read gets only what remains: with the deadline at 10,000 and the clock at 9,400, it has
    // 600 ms.
    const qint64 left = _deadlineMs - _clock->nowMs();
    if (left < 1)
        throw RemoteTextBudget(QStringLiteral("deadline"));
    QCoro::Task<QByteArray> wrapped = _source.read(start, end);
    const std::chrono::milliseconds limit(left);
    const QString operation = deadlineOperation();
    try {
        co_return co_await withTimeout(std::move(wrapped), limit, *_clock, operation);
    } catch (const TimeoutError& e) {
        // The wrapped source may time out for its own reasons; that error carries another message
        // and goes on unchanged. Only the deadline's own time-out becomes a RemoteTextBudget.
        if (e.message() != operation)
            throw;
    }
    throw RemoteTextBudget(QStringLiteral("deadline"));
}

QCoro::Task<> BudgetedByteSource::close() { co_return; }

std::optional<QString> textTrackContainer(const QByteArray& head) {
    if (head.size() >= 4 && head.startsWith(QByteArray::fromRawData("\x1A\x45\xDF\xA3", 4)))
        return QStringLiteral("mkv");
    // Bytes above 0x7F never spell "ftyp", whatever they are read as.
    if (head.size() >= 8 && head.mid(4, 4) == "ftyp")
        return QStringLiteral("mp4");
    return std::nullopt;
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readTextTracksFrom(ByteRangeSource& source, qint64 deadlineMs,
                                                               Clock& clock) {
    BudgetedByteSource budgeted(source, deadlineMs, clock);
    // A source under 12 bytes is asked only for what it has.
    const qint64 sniffEnd = std::min(kSniffBytes, budgeted.size());
    const QByteArray head = co_await budgeted.read(0, sniffEnd);
    const std::optional<QString> container = textTrackContainer(head);
    if (container == QLatin1String("mkv")) {
        const std::optional<std::int64_t> maxClusters = kMaxClusters;
        // Awaited here instead of passing the task on, because the reader uses the budgeted
        // source, which lives in this coroutine's frame.
        co_return co_await readMkvTextTracks(budgeted, maxClusters);
    }
    if (container == QLatin1String("mp4")) {
        const std::optional<std::int64_t> maxSampleReads = kMaxSampleReads;
        co_return co_await readMp4TextTracks(budgeted, maxSampleReads);
    }
    co_return std::vector<EmbeddedTextTrack>();
}

QCoro::Task<std::vector<EmbeddedTextTrack>> readRemoteTextTracks(QString address, qint64 deadlineMs,
                                                                 RuntimePolicy policy, Clock& clock,
                                                                 HttpByteRangeSource::ClientFactory makeClient) {
    const QUrl url(address + QStringLiteral("?client=extract"));
    RangeReadLimits limits;
    // Rounded up, so that a limit of a fraction of a millisecond does not become zero.
    limits.read = std::chrono::ceil<std::chrono::milliseconds>(policy.duration("app", "identityReadMs"));
    limits.connect = std::chrono::ceil<std::chrono::milliseconds>(policy.duration("app", "connectMs"));
    std::unique_ptr<HttpByteRangeSource> source = co_await HttpByteRangeSource::open(url, limits, clock, makeClient);
    if (!source)
        co_return std::vector<EmbeddedTextTrack>();
    std::vector<EmbeddedTextTrack> tracks;
    // C++ forbids co_await inside a catch block, so the failure is kept, the source closed, and
    // the failure thrown again afterwards.
    std::exception_ptr failure;
    try {
        tracks = co_await readTextTracksFrom(*source, deadlineMs, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await source->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return tracks;
}

}  // namespace orvelle
