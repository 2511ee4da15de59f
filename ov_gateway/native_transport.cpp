/*
 * Sends upstream GET requests through one HTTP client and turns each answer into an
 * UpstreamResponse. The public fetch variants differ only in the deadline, byte range, progress
 * callback and body cap they hand to _get, which checks the input, builds the request, waits for
 * it and translates failures. While a request is under way its cancel handle stays in _inFlight,
 * which is how abortReads reaches it. A deadline is a point on the clock's monotonic scale in
 * milliseconds, not a duration.
 */
#include "ov_gateway/native_transport.h"

#include "app/core/base/with_timeout.h"

namespace orvelle {

NativeTransport::NativeTransport(std::unique_ptr<HttpClient> client, Clock& clock, qint64 maxBodyBytes)
    : _client(std::move(client)), _clock(clock), _maxBodyBytes(maxBodyBytes) {}

NativeTransport::~NativeTransport() {
    if (_client)
        _client->close();
}

void NativeTransport::abortReads() {
    // A cancelled request fails inside its wait, which may end it and drop
    // its entry from the list while we go through it.
    const auto reads = _inFlight;
    for (const auto& read : reads)
        read->cancel();
}

namespace {
// Keeps one request's cancel in the transport's list while the request runs.
struct InFlight {
    // A reference to the transport's own vector, which the destructor below writes to, so the
    // transport must outlive each running _get.
    std::vector<std::shared_ptr<HttpCancel>>& list;
    std::shared_ptr<HttpCancel> cancel;
    InFlight(std::vector<std::shared_ptr<HttpCancel>>& l, std::shared_ptr<HttpCancel> c)
        : list(l), cancel(c) {
        // The member took its copy in the initializer list, so the parameter can be moved from
        // here.
        list.push_back(std::move(c));
    }
    // Matches by pointer. Each _get makes its own HttpCancel, so this removes that request's entry
    // and leaves the others alone.
    ~InFlight() { std::erase(list, cancel); }
};
}  // namespace

QCoro::Task<UpstreamResponse> NativeTransport::fetch(QUrl target, std::optional<qint64> start,
                                                     std::optional<qint64> end) {
    // With no deadline, _get sets no total timeout and awaits the client directly.
    std::optional<qint64> noDeadline;
    UpstreamProgress noProgress;
    co_return co_await _get(std::move(target), noDeadline, start, end, noProgress);
}

QCoro::Task<UpstreamResponse> NativeTransport::fetchBy(QUrl target, qint64 deadline,
                                                       std::optional<qint64> start,
                                                       std::optional<qint64> end) {
    std::optional<qint64> by = deadline;
    UpstreamProgress noProgress;
    co_return co_await _get(std::move(target), by, start, end, noProgress);
}

QCoro::Task<UpstreamResponse> NativeTransport::fetchWithProgress(QUrl target, qint64 deadline,
                                                                 std::optional<qint64> start,
                                                                 std::optional<qint64> end,
                                                                 UpstreamProgress progress) {
    std::optional<qint64> by = deadline;
    co_return co_await _get(std::move(target), by, start, end, std::move(progress));
}

// maxBody can only tighten the transport's own cap, never raise it.
QCoro::Task<UpstreamResponse> NativeTransport::fetchCapped(QUrl target, qint64 deadline,
                                                           std::optional<qint64> start,
                                                           std::optional<qint64> end,
                                                           UpstreamProgress progress, qint64 maxBody) {
    std::optional<qint64> by = deadline;
    co_return co_await _get(std::move(target), by, start, end, std::move(progress), maxBody);
}

QCoro::Task<UpstreamResponse> NativeTransport::_get(QUrl target, std::optional<qint64> deadline,
                                                    std::optional<qint64> start, std::optional<qint64> end,
                                                    UpstreamProgress progress, qint64 maxBody) {
    requireWebUrl(target);
    HttpRequest request;
    request.method = "GET";
    request.url = target;
    // Byte offsets must mean the bytes as stored, never a compressed form.
    setHeader(request.headers, "Accept-Encoding", "identity");
    // `end` is exclusive while the header's last position is inclusive: start 0 and end 500 give
    // "bytes=0-499". Without `end` the range stays open, as in "bytes=500-". Without `start` no
    // Range header is sent, even if `end` is given.
    if (start) {
        if (*start < 0 || (end && *end <= *start))
            throw UpstreamException(QStringLiteral("empty byte range asked for"));
        QByteArray range = "bytes=" + QByteArray::number(*start) + '-';
        if (end)
            range += QByteArray::number(*end - 1);
        setHeader(request.headers, "Range", range);
    }
    // The smaller positive limit wins, and zero or less means no limit. With a transport cap of
    // 1000, maxBody 200 gives 200 and maxBody 5000 gives 1000; with no transport cap, 200 gives
    // 200.
    qint64 cap = _maxBodyBytes;
    if (maxBody > 0 && (cap <= 0 || maxBody < cap))
        cap = maxBody;
    if (cap > 0) {
        request.maxBodyBytes = cap;
        request.failOverLimit = true;
    }
    request.onChunk = std::move(progress);
    std::chrono::milliseconds left{0};
    if (deadline) {
        // A deadline of 5000 at clock time 4200 leaves 800 ms. One already reached throws here,
        // before anything is sent or registered.
        left = std::chrono::milliseconds(*deadline - _clock.monotonicMs());
        if (left.count() <= 0)
            throw TimeoutError(QStringLiteral("upstream deadline"), std::chrono::milliseconds(0));
        request.totalTimeout = left;
    }

    HttpResponse answer;
    request.cancel = std::make_shared<HttpCancel>();
    // Declared outside the try block so that the timeout handler can use it, and so that the entry
    // leaves the list on return and on throw alike.
    const InFlight running(_inFlight, request.cancel);
    try {
        if (deadline) {
            auto sending = _client->send(request);
            const QString operation = QStringLiteral("upstream deadline");
            std::function<void(HttpResponse)> onLate;
            answer = co_await withTimeout(std::move(sending), left, _clock, operation, onLate);
        } else {
            answer = co_await _client->send(request);
        }
    } catch (const TimeoutError&) {
        // Nobody waits for the answer any more: the request ends with its wait.
        running.cancel->cancel();
        throw;
    } catch (const HttpClientException& e) {
        // Reports the effective cap worked out above, which may be the caller's and not the
        // transport's. Other client failures pass through unchanged.
        if (e.kind() == HttpFailure::BodyTooLarge)
            throw UpstreamBodyTooLarge(cap);
        throw;
    }

    UpstreamResponse response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    const QByteArray type = answer.header("content-type");
    if (!type.isNull())
        response.contentType = QString::fromLatin1(type);
    const QByteArray length = answer.header("content-length");
    // The length is only checked, not stored: a header that is present but does not parse fails
    // the request, while a missing one is accepted.
    if (!length.isNull() && !parseByteCount(length.trimmed()))
        throw UpstreamFormatError(QStringLiteral("unreadable Content-Length"));
    const QByteArray contentRange = answer.header("content-range");
    if (!contentRange.isNull() && (answer.status == 206 || answer.status == 416)) {
        response.total = contentRangeTotal(contentRange);
        if (answer.status == 206)
            response.first = contentRangeFirst(contentRange);
    }
    co_return response;
}

// Leaves the body cap at its default of zero, so bodies are unlimited until setMaxBodyBytes or
// fetchCapped sets a limit.
std::unique_ptr<NativeTransport> makeNativeTransport(Clock& clock) {
    return std::make_unique<NativeTransport>(createHttpClient(), clock);
}

}  // namespace orvelle
