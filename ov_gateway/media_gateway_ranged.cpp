// Ranged serving: targets read from the upstream in fixed-size blocks through
// the shared byte cache, runs of blocks read ahead of the reader, and player
// reads held back while they run far ahead of the playhead.

#include "app/core/base/async.h"
#include "ov_gateway/gateway_serving_util.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/target_token.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace orvelle {

using namespace gateway_detail;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Ranges

std::optional<std::pair<qint64, qint64>> MediaGateway::_parseRange(const std::optional<QByteArray>& header,
                                                                   qint64 size) {
    // Results are half-open. For size 1000, "bytes=0-499" gives 0 to 500, "bytes=900-" gives 900
    // to 1000 and "bytes=-200" gives 800 to 1000. No header, another unit or a list of several
    // ranges gives none, and the callers then answer with the whole target.
    if (!header)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^bytes=([0-9]*)-([0-9]*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(*header));
    if (!match.hasMatch())
        return std::nullopt;
    const QString first = match.captured(1);
    const QString second = match.captured(2);
    size = std::max<qint64>(0, size);
    if (!first.isEmpty()) {
        const qint64 a = requireCount(first, "Range");
        // A start past the end is pulled back to size, which leaves an empty range there.
        const qint64 start = std::min(a, size);
        qint64 end = size;
        if (!second.isEmpty()) {
            const qint64 b = requireCount(second, "Range");
            // The header's last byte is inclusive, so one is added. Comparing with size first
            // keeps the addition from overflowing on a huge number.
            end = b >= size ? size : b + 1;
        }
        // A last byte before the first, as in "bytes=500-100", yields an empty range instead of a
        // negative length.
        return std::make_pair(start, std::max(end, start));
    }
    if (second.isEmpty())
        throw GatewayFormatError(QStringLiteral("malformed Range header"));
    const qint64 n = requireCount(second, "Range");
    // A suffix longer than the target means all of it, so the start stops at 0.
    return std::make_pair(std::max<qint64>(0, size - n), size);
}

// bytes has to hold the target from its offset 0, since the range is cut out of it directly.
// Returns the number of body bytes placed in the response, which is 0 for HEAD although
// content-length still states the full length.
qint64 MediaGateway::_writeRange(const HttpServerRequest& request, HttpServerResponse& response,
                                 const QByteArray& bytes, qint64 size) {
    const auto range = _parseRange(rangeHeaderOf(request), size);
    setHeader(response.headers, "accept-ranges", "bytes");
    qint64 start = 0;
    qint64 end = size;
    if (range) {
        start = range->first;
        end = range->second;
        response.status = 206;
        setHeader(response.headers, "content-range", contentRange(start, end, size));
    } else {
        response.status = 200;
    }
    setHeader(response.headers, "content-length", QByteArray::number(end - start));
    if (request.isHead())
        return 0;
    response.body = bytes.mid(start, end - start);
    return end - start;
}

// ---------------------------------------------------------------------------
// The byte cache

std::list<std::pair<QString, QByteArray>>::iterator MediaGateway::_cacheFind(const QString& key) {
    // The index stores list iterators, which stay valid while other entries are added, moved or
    // removed. Whoever erases a list entry has to remove its key from the index as well.
    const auto it = _cacheIndex.constFind(key);
    return it == _cacheIndex.constEnd() ? cache.end() : *it;
}

std::list<std::pair<QString, QByteArray>>::const_iterator MediaGateway::_cacheFind(const QString& key) const {
    const auto it = _cacheIndex.constFind(key);
    return it == _cacheIndex.constEnd() ? cache.cend() : std::list<std::pair<QString, QByteArray>>::const_iterator(*it);
}

bool MediaGateway::_cacheHas(const QString& key) const { return _cacheIndex.contains(key); }

// Hands out a copy without counting a hit or renewing the entry's place, unlike _cached.
std::optional<QByteArray> MediaGateway::_cachePeek(const QString& key) const {
    const auto it = _cacheFind(key);
    if (it == cache.cend())
        return std::nullopt;
    return it->second;
}

// The list runs from least to most recently used: new entries go to the back and eviction takes
// from the front.
void MediaGateway::_put(const QString& key, QByteArray bytes) {
    const auto old = _cacheFind(key);
    if (old != cache.end()) {
        // A replaced entry is taken off the total first; otherwise its bytes would be counted
        // twice and the cache would evict too early.
        cacheBytes -= old->second.size();
        cache.erase(old);
        _cacheIndex.remove(key);
    }
    cacheBytes += bytes.size();
    cache.emplace_back(key, std::move(bytes));
    _cacheIndex.insert(key, std::prev(cache.end()));
    // With a budget of 100 and entries of 60 and 30, adding 40 makes 130, so the 60 goes and 70
    // remain. The newest entry is always kept, even if it alone exceeds the budget.
    while (cacheBytes > cacheBudget && cache.size() > 1) {
        cacheBytes -= cache.front().second.size();
        // The key is read from the front entry, so the index is cleared before that entry is
        // popped.
        _cacheIndex.remove(cache.front().first);
        cache.pop_front();
    }
}

// Answers from the cache, joins a load already running for the key, or starts one. Thus several
// readers of one block cause a single load.
QCoro::Task<QByteArray> MediaGateway::_cached(QString key, std::function<QCoro::Task<QByteArray>()> load) {
    const auto it = _cacheFind(key);
    if (it != cache.end()) {
        // Marks the entry as most recently used; splice moves the node in place, so the iterator
        // in the index stays valid.
        cache.splice(cache.end(), cache, it);
        ++stats.cacheHits;
        // A copy: co_return would move out of the cached entry itself.
        QByteArray hit = it->second;
        co_return hit;
    }
    Pending<QByteArray> pending;
    const auto running = inFlight.constFind(key);
    if (running != inFlight.constEnd()) {
        pending = *running;
    } else {
        // Registered before the load starts and without suspending since the lookup, so no second
        // caller can slip in and load the same key. The load is a task of its own and not tied to
        // this reader.
        inFlight.insert(key, pending);
        _tasks.start(_runLoad(key, std::move(load), pending), "gateway cache load");
    }
    co_await pending.wait();
    co_return pending.result();
}

QCoro::Task<> MediaGateway::_runLoad(QString key, std::function<QCoro::Task<QByteArray>()> load,
                                     Pending<QByteArray> pending) {
    // A copy of the shared flag, which can still be read after the gateway itself is gone; members
    // may be touched only while it is true.
    auto alive = _alive;
    std::optional<QByteArray> bytes;
    std::exception_ptr failure;
    try {
        QByteArray got = co_await load();
        bytes = std::move(got);
    } catch (...) {
        // The failure is kept and passed on through the pending entry, so each waiting reader
        // receives it.
        failure = std::current_exception();
    }
    if (*alive) {
        // The block enters the cache before its in-flight entry goes, and the waiters are released
        // last, when both tables are up to date.
        if (bytes)
            _put(key, *bytes);
        const auto it = inFlight.find(key);
        // Only this load's own entry is removed; the key could by then belong to another one.
        if (it != inFlight.end() && it->sameAs(pending))
            inFlight.erase(it);
    }
    // Done even when the gateway is gone, because readers may still be waiting on this entry.
    if (bytes)
        pending.resolve(std::move(*bytes));
    else
        pending.fail(failure);
}

// ---------------------------------------------------------------------------
// Blocks and runs

std::int64_t MediaGateway::Source::runBlocks(milliseconds latency, std::int64_t largest) const {
    // Slower reads give longer runs: samples 40, 90 and 300 have the median 90, and with a latency
    // of 30 that makes runs of 3 blocks. Without samples a run is one block.
    if (recentMs.empty())
        return 1;
    std::vector<std::int64_t> sorted(recentMs.begin(), recentMs.end());
    std::sort(sorted.begin(), sorted.end());
    const double median = double(sorted[sorted.size() / 2]);
    // A latency of zero would divide by zero, so it asks for the largest run instead.
    const double ratio = latency.count() > 0 ? median / double(latency.count()) : double(largest);
    const auto run = std::int64_t(std::round(ratio));
    // The upper bound is raised to at least 1, as std::clamp requires bounds in order.
    return std::clamp<std::int64_t>(run, 1, std::max<std::int64_t>(1, largest));
}


QCoro::Task<UpstreamResponse> MediaGateway::_rangedRead(Source& source, QUrl target, qint64 start, qint64 end,
                                                        qint64 cap, bool urgent) {
    Source* s = &source;
    // The range asked for always fits, however small the cap: only a body
    // past both means the upstream ignored the range.
    const qint64 limit = std::max(cap, end - start);
    std::function<QCoro::Task<UpstreamResponse>()> work = [this, s, target, start, end, limit] {
        return _upstream(*s, target, start, end, limit);
    };
    try {
        UpstreamResponse answer = co_await source.limited<UpstreamResponse>(stats, std::move(work), urgent);
        co_return answer;
    } catch (const UpstreamBodyTooLarge&) {
        // A body beyond the limit is reported as an upstream that ignores ranges, which tells the
        // caller more than the size alone.
        throw ignoresRanges();
    }
}

// Splits a complete body into blocks: with blocks of 4 bytes, a body of 10 becomes 4, 4 and 2. An
// empty body records size 0 and stores no block. Later puts can evict earlier blocks when the body
// exceeds the cache budget.
void MediaGateway::_putBlocks(Source& source, const QString& text, const QByteArray& body) {
    source.sizes.insert(text, body.size());
    const qint64 bb = source.blockBytes;
    for (qint64 i = 0; i * bb < body.size(); ++i)
        _put(blockKey(source.id, i, text), body.mid(i * bb, bb));
}

// Uses the same key as _fetchRun, so a block already being read ahead is awaited and not fetched
// again. urgent matters only if this call starts the load.
QCoro::Task<QByteArray> MediaGateway::_block(Source& source, QUrl target, qint64 index, bool urgent) {
    const QString key = blockKey(source.id, index, targetText(target));
    Source* s = &source;
    std::function<QCoro::Task<QByteArray>()> load = [this, s, target, index, urgent] {
        return _loadBlock(*s, target, index, urgent);
    };
    QByteArray bytes = co_await _cached(key, std::move(load));
    co_return bytes;
}

QCoro::Task<QByteArray> MediaGateway::_loadBlock(Source& source, QUrl target, qint64 index, bool urgent) {
    const QString text = targetText(target);
    const qint64 bb = source.blockBytes;
    const qint64 start = index * bb;
    qint64 end = start + bb;
    // Once the size is known, the last block's request stops at the target's end.
    if (source.sizes.contains(text))
        end = std::min<qint64>(end, source.sizes.value(text));
    const qint64 cap = cacheBudget;
    UpstreamResponse answer = co_await _rangedRead(source, target, start, end, cap, urgent);
    if (answer.status == 200) {
        // The whole target came: every block is kept, and block `index` is
        // taken from the body itself, which the puts may already have evicted.
        const QByteArray& body = answer.body;
        _putBlocks(source, text, body);
        // Blocks past the end of the body are empty.
        co_return start < body.size() ? body.mid(start, bb) : QByteArray();
    }
    if (answer.status == 206) {
        if (answer.total)
            source.sizes.insert(text, *answer.total);
        else if (!source.sizes.contains(text))
            throw UpstreamException(QStringLiteral("upstream size unknown"), 502);
        const qint64 size = source.sizes.value(text);
        // The expected end uses the size just learned: for a target of 300 bytes and blocks of
        // 1000, the first block has to cover 0 to 300.
        QByteArray body = checkedPartial(answer, start, std::min(start + bb, size));
        co_return body;
    }
    throw statusError(answer.status);
}

// Claims consecutive blocks from first and starts one read for them all. It stops at the first
// block already cached or in flight, because a run has to be one unbroken range. Returns how many
// were claimed, possibly 0.
qint64 MediaGateway::_fetchRun(Source& source, const QUrl& target, qint64 first, qint64 count, bool urgent) {
    const QString text = targetText(target);
    std::vector<Pending<QByteArray>> taken;
    for (qint64 g = first; qint64(taken.size()) < count; ++g) {
        const QString key = blockKey(source.id, g, text);
        if (_cacheHas(key) || inFlight.contains(key))
            break;
        Pending<QByteArray> entry;
        // The claim is in place before this method returns, so a following _block call for the
        // same block waits for this run.
        inFlight.insert(key, entry);
        taken.push_back(entry);
    }
    const qint64 n = qint64(taken.size());
    if (n == 0)
        return 0;
    _tasks.start(_runFetch(source, target, first, std::move(taken), urgent), "gateway read-ahead");
    return n;
}

// One upstream read fills all claimed blocks. Every entry in taken has to be resolved or failed on
// each way out, or its readers would wait forever.
QCoro::Task<> MediaGateway::_runFetch(Source& source, QUrl target, qint64 first,
                                      std::vector<Pending<QByteArray>> taken, bool urgent) {
    auto alive = _alive;
    const QString text = targetText(target);
    const qint64 bb = source.blockBytes;
    const qint64 n = qint64(taken.size());
    const qint64 start = first * bb;
    // Three blocks of 1000 bytes from block 5 ask for 5000 to 8000, less if the target is known to
    // end earlier.
    qint64 end = start + n * bb;
    if (source.sizes.contains(text))
        end = std::min<qint64>(end, source.sizes.value(text));
    Source* s = &source;
    const qint64 cap = cacheBudget;
    std::exception_ptr failure;
    QByteArray got;
    try {
        UpstreamResponse answer = co_await _rangedRead(*s, target, start, end, cap, urgent);
        // Checked before source is touched again. The exception lands in the catch below, so
        // failure is set when the entries are ended.
        if (!*alive)
            throw UpstreamException(QStringLiteral("gateway closed"));
        if (answer.status == 200) {
            s->sizes.insert(text, answer.body.size());
            // A 200 body starts at offset 0, so the part before the run is cut off; min covers a
            // target that ends before the run begins.
            got = answer.body.mid(std::min<qint64>(start, answer.body.size()));
        } else if (answer.status == 206) {
            if (answer.total)
                s->sizes.insert(text, *answer.total);
            // If the size is still unknown, the full requested length is expected.
            const qint64 expectedEnd = s->sizes.contains(text) ? std::min<qint64>(end, s->sizes.value(text)) : end;
            got = checkedPartial(answer, start, expectedEnd);
        } else {
            throw statusError(answer.status);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive) {
        // Readers still waiting for these blocks end with the failure; left
        // waiting, they would never be freed.
        for (Pending<QByteArray>& entry : taken)
            entry.fail(failure);
        co_return;
    }
    for (qint64 j = 0; j < n; ++j) {
        const QString key = blockKey(s->id, first + j, text);
        if (failure) {
            taken[j].fail(failure);
        } else {
            // The answer may end inside the run: 2500 bytes over blocks of 1000 give 1000, 1000
            // and 500, and a block after that is empty.
            const qint64 from = std::min<qint64>(j * bb, got.size());
            const QByteArray bytes = got.mid(from, std::min<qint64>(bb, got.size() - from));
            _put(key, bytes);
            taken[j].resolve(bytes);
        }
        const auto it = inFlight.find(key);
        if (it != inFlight.end() && it->sameAs(taken[j]))
            inFlight.erase(it);
    }
}

// ---------------------------------------------------------------------------
// The playhead window and parking

bool MediaGateway::_playheadWindow(const Source& source, const QString& target, const HttpServerRequest& request,
                                   qint64 block) const {
    // True means the block may be served now. Extract requests are never held back.
    if (isExtract(request))
        return true;
    // For a sliced target, and where size, duration or playhead is unknown, a byte position cannot
    // be set against the playhead, so nothing is held back.
    if (hasSlices(source, target))
        return true;
    if (!source.sizes.contains(target) || !source.duration || !source.playhead)
        return true;
    const double size = double(source.sizes.value(target));
    const double at = double(block) * double(source.blockBytes);
    // The tail of the target stays open wherever the playhead is.
    if (at >= size - double(kOpenTailBytes))
        return true;
    // Assumes bytes are spread evenly over the duration. With the playhead at 20 s of 100 s, a
    // window of 30 s would open the first half of the target.
    return at <= (*source.playhead + kWindowSeconds) / *source.duration * size;
}

// Estimates a block's time from its share of the bytes: block 5 of 1000 bytes in a target of 10000
// bytes lasting 60 s lies at 30 s. An empty target gives none, which avoids dividing by zero.
std::optional<double> MediaGateway::_blockTime(const Source& source, const QString& target, qint64 block) const {
    if (!source.sizes.contains(target) || source.sizes.value(target) <= 0 || !source.duration ||
        hasSlices(source, target))
        return std::nullopt;
    return double(block) * double(source.blockBytes) / double(source.sizes.value(target)) * *source.duration;
}

// Polls until the block comes into the window or the reader is gone. It returns normally in both
// cases, so the caller has to test for a gone reader again. request and source are references the
// caller keeps alive during the wait.
QCoro::Task<> MediaGateway::_waitForWindow(const HttpServerRequest& request, Source& source,
                                           std::function<bool()> inWindow, std::function<bool()> gone,
                                           std::function<std::optional<double>()> ahead) {
    if (isExtract(request))
        co_return;
    auto alive = _alive;
    const milliseconds poll = std::chrono::ceil<milliseconds>(source.policy.duration("app", "gatewayPollMs"));
    std::shared_ptr<Source::Parked> parked;
    for (;;) {
        // Tested before parking, so a read that is already inside the window is never counted as
        // throttled.
        if (inWindow() || gone())
            break;
        // Parks once per wait, so throttledRequests counts waits and not polls.
        if (!parked) {
            parked = std::make_shared<Source::Parked>();
            parked->since = _clock.monotonicMs();
            parked->ahead = ahead;
            source.parked.push_back(parked);
            ++stats.throttledRequests;
            ++source.diagnostics.parkedNow;
        }
        // At least 1 ms, so a poll setting of zero does not turn this into a busy loop.
        co_await _clock.sleep(std::max(poll, milliseconds(1)));
        if (!*alive)
            throw UpstreamException(QStringLiteral("gateway gone"));
    }
    if (parked) {
        // Undoes the parking, which keeps parkedNow equal to the entries in source.parked.
        source.parked.remove(parked);
        --source.diagnostics.parkedNow;
    }
}

std::optional<ParkedReads> MediaGateway::parkedReads(const QUrl& url) const {
    const Source* source = sourceOf(url);
    if (!source)
        return std::nullopt;
    ParkedReads snapshot;
    snapshot.playhead = source->playhead;
    const qint64 now = _clock.monotonicMs();
    for (const auto& read : source->parked) {
        ParkedReads::Read entry;
        entry.age = milliseconds(now - read->since);
        // The position is worked out at the time of the call. ahead stays unset if the position or
        // the playhead is unknown, and is negative once the playhead has passed the block.
        const std::optional<double> at = read->ahead ? read->ahead() : std::nullopt;
        if (at && source->playhead)
            entry.ahead = *at - *source->playhead;
        snapshot.reads.push_back(entry);
    }
    return snapshot;
}

std::optional<double> ParkedReads::minAhead() const {
    // Reads without a known distance are passed over; if none has one, the result is none and not
    // zero.
    std::optional<double> least;
    for (const Read& read : reads) {
        if (read.ahead && (!least || *read.ahead < *least))
            least = read.ahead;
    }
    return least;
}

int ParkedReads::parkedWithin(milliseconds duration) const {
    // Counts reads parked for less than the duration; one exactly that old is left out.
    return int(std::count_if(reads.begin(), reads.end(), [&](const Read& r) { return r.age < duration; }));
}

// ---------------------------------------------------------------------------
// Serving a ranged request

struct MediaGateway::RangedRead {
    // A plain pointer, so the source has to outlive the stream.
    Source* source = nullptr;
    QUrl target;
    QString text;
    HttpServerRequest request;
    // start and end are half-open and already limited to size.
    qint64 start = 0;
    qint64 end = 0;
    qint64 size = 0;
    bool hasRange = false;
    bool probe = false;
    // Set only for an extract read that runs to the end; a later one of that kind makes this
    // number stale and ends the stream.
    std::optional<int> generation;
    QString kind;
    bool urgent = true;
    // Index of the last block that holds head bytes; unset when no pause after the head is wanted.
    std::optional<qint64> headLast;
};

// Finds out the target's size first, as the headers depend on it, then answers with a stream whose
// body _streamRange writes later.
QCoro::Task<HttpServerResponse> MediaGateway::_serveRanged(Source& source, QUrl target, HttpServerRequest request) {
    const QString text = targetText(target);
    const std::optional<std::pair<qint64, qint64>> probe = _boundedProbe(request, source);
    if (!source.sizes.contains(text)) {
        if (probe) {
            const qint64 probeStart = probe->first;
            const qint64 probeEnd = probe->second;
            // The probe can be the whole answer. If it returns none it may still have recorded the
            // size, hence the second look below.
            std::optional<HttpServerResponse> answered =
                co_await _serveSizeProbe(source, target, request, probeStart, probeEnd);
            if (answered)
                co_return std::move(*answered);
        }
        if (!source.sizes.contains(text)) {
            auto alive = _alive;
            const qint64 first = 0;
            // Loaded for its side effect: _loadBlock records the size from the upstream's answer.
            co_await _block(source, target, first, false);
            if (!*alive)
                throw UpstreamException(QStringLiteral("gateway gone"));
        }
        if (!source.sizes.contains(text))
            throw UpstreamException(QStringLiteral("upstream size unknown"), 502);
    }
    const qint64 size = source.sizes.value(text);
    const auto range = _parseRange(rangeHeaderOf(request), size);

    HttpHeaders headers;
    setHeader(headers, "accept-ranges", "bytes");
    int status = 200;
    if (range) {
        status = 206;
        setHeader(headers, "content-length", QByteArray::number(range->second - range->first));
        setHeader(headers, "content-range", contentRange(range->first, range->second, size));
    } else {
        setHeader(headers, "content-length", QByteArray::number(size));
    }
    if (request.isHead()) {
        HttpServerResponse response;
        response.status = status;
        response.headers = headers;
        co_return response;
    }

    // Shared, because the writer uses it after this coroutine has ended.
    auto read = std::make_shared<RangedRead>();
    read->source = &source;
    read->target = target;
    read->text = text;
    read->request = request;
    read->size = size;
    read->hasRange = bool(range);
    read->probe = bool(probe);
    read->start = range ? range->first : 0;
    read->end = range ? range->second : size;
    read->kind = request.queryValue(QStringLiteral("client"));
    if (read->kind.isNull())
        read->kind = QString();
    const bool extract = isExtract(request);
    const bool toTheEnd = read->end == size;
    // Taking a new generation supersedes the extract read before it, which notices in superseded()
    // and stops. Probes and reads that end early leave it running.
    if (extract && !read->probe && toTheEnd)
        read->generation = source.bump(QStringLiteral("extract"));
    // Extract reads to the end yield to other reads; everything else is urgent.
    read->urgent = !(extract && toTheEnd);
    if (extract && !hasSlices(source, text) && (!extractHead || extractHead())) {
        const std::optional<qint64> head = headQuery(request);
        if (head && read->start < *head)
            read->headLast = (*head - 1) / source.blockBytes;
    }

    // The writer runs later, when the gateway may be gone; the guarded pointer is then null and
    // the stream is just closed.
    QPointer<MediaGateway> self(this);
    HttpServerResponse::Writer writer = [self, read](HttpBodyStream& stream) -> QCoro::Task<> {
        // The coroutine here is an inner lambda without captures, which takes the stream as a
        // parameter. A coroutine lambda's captures live in the lambda object and could vanish
        // while it is suspended.
        if (!self)
            return [](HttpBodyStream& s) -> QCoro::Task<> {
                s.close();
                co_return;
            }(stream);
        return self->_streamRange(stream, read);
    };
    co_return HttpServerResponse::streamed(status, headers, std::move(writer));
}

// Sends one small read as it is, or walks the range block by block with read-ahead. After every
// suspension *alive is tested before a member or the source is used. Status and headers are fixed
// by then, so a failure can only end the stream.
QCoro::Task<> MediaGateway::_streamRange(HttpBodyStream& stream, std::shared_ptr<RangedRead> read) {
    auto alive = _alive;
    Source& source = *read->source;
    const qint64 bb = source.blockBytes;
    const qint64 start = read->start;
    const qint64 end = read->end;
    const QString clientQuery = read->request.queryValue(QStringLiteral("client"));
    const Json client = clientQuery.isNull() ? Json(nullptr) : Json(clientQuery.toStdString());
    const Json port = stream.peerPort() ? Json(int(stream.peerPort())) : Json(nullptr);
    const std::string rangeText = (QString::number(start) + QLatin1Char('-') + QString::number(end)).toStdString();
    const qint64 startedAt = _clock.monotonicMs();
    _emit(QStringLiteral("gateway_serve_start"),
          {{"source", source.id.toStdString()}, {"client", client}, {"range", rangeText}, {"port", port}});

    qint64 blocks = 0;
    // Reports the end of a completed or abandoned response. Failures do not come here; the catch
    // blocks send events of their own.
    const auto finish = [&](bool abandoned) {
        if (abandoned)
            ++stats.abandonedResponses;
        _emit(QStringLiteral("gateway_serve"), {{"source", source.id.toStdString()},
                                                {"client", client},
                                                {"port", port},
                                                {"range", rangeText},
                                                {"blocks", blocks},
                                                {"abandoned", abandoned},
                                                {"ms", _clock.monotonicMs() - startedAt}});
    };
    const auto superseded = [&] {
        return read->generation && *read->generation != source.generation(read->kind);
    };
    const auto gone = [&] { return stream.isGone(); };

    try {
        const QString firstKey = blockKey(source.id, start / bb, read->text);
        // For blocks of 1000, the range 2100 to 2400 lies in block 2 at both ends and qualifies. A
        // read up to the target's end does so only as a probe. A block already cached or on its
        // way is served by the loop instead. start < end rules out empty ranges.
        if (read->hasRange && start < end && (end < read->size || read->probe) && start / bb == (end - 1) / bb &&
            !_cacheHas(firstKey) && !inFlight.contains(firstKey)) {
            // One small read inside one block goes upstream as exactly that range.
            Source* s = &source;
            const QUrl target = read->target;
            const qint64 cap = cacheBudget;
            const bool urgent = true;
            UpstreamResponse answer = co_await _rangedRead(*s, target, start, end, cap, urgent);
            if (!*alive)
                co_return;
            QByteArray bytes;
            if (answer.status == 206)
                bytes = checkedPartial(answer, start, end);
            else if (answer.status == 200 && answer.body.size() >= end)
                bytes = answer.body.mid(start, end - start);
            else
                throw statusError(answer.status);
            const bool written = co_await stream.write(bytes);
            if (!*alive)
                co_return;
            if (written)
                source.diagnostics.servedBytes += bytes.size();
            co_await stream.flush();
            if (!*alive)
                co_return;
            blocks = 1;
            finish(false);
            co_return;
        }

        // end is exclusive, so the last byte is end - 1. For an empty target this gives 0, and the
        // loop ends at its first test.
        const qint64 lastBlock = (end - 1) / bb;
        const std::int64_t run =
            source.runBlocks(std::chrono::ceil<milliseconds>(source.policy.duration("app", "runLatencyMs")),
                             std::max<qint64>(1, kLargestRunBytes / bb));
        const HttpServerRequest& request = read->request;
        for (qint64 i = start / bb;; ++i) {
            if (i * bb >= end) {
                finish(false);
                break;
            }
            if (gone() || superseded()) {
                finish(true);
                stream.close();
                break;
            }
            // Reached once the whole head has been sent. The pause is slept in short steps so that
            // a departed client or a newer read is noticed early.
            if (read->headLast && i == *read->headLast + 1) {
                // Let the extractor's demuxer settle on the head before the rest streams.
                const qint64 pauseStart = _clock.monotonicMs();
                bool skip = false;
                while (_clock.monotonicMs() - pauseStart < kHeadPauseMs) {
                    co_await _clock.sleep(milliseconds(kHeadPauseStepMs));
                    if (!*alive)
                        co_return;
                    if (gone() || superseded()) {
                        skip = true;
                        break;
                    }
                }
                if (skip)
                    continue;
            }
            // Read ahead, three runs from this block.
            qint64 bound = lastBlock;
            // Nothing past the head is read ahead before the pause. With headLast 2 and lastBlock
            // 50, the bound is 2 for blocks 0 to 2, 3 for block 3 and 50 from block 4 on.
            if (read->headLast && i <= *read->headLast + 1)
                bound = std::min(lastBlock, std::max(i, *read->headLast));
            // With runs of 4 at block 10, runs may start at blocks 10 to 21. One that starts near
            // that limit can end beyond it, but not beyond bound.
            for (qint64 g = i; g <= std::min(bound, i + 3 * run - 1);) {
                if (!_playheadWindow(source, read->text, request, g))
                    break;
                const qint64 took = _fetchRun(source, read->target, g, std::min<qint64>(run, bound - g + 1), read->urgent);
                // A block already cached or in flight gives 0; stepping by one gets past it, and
                // without that the loop would not end.
                g += std::max<qint64>(1, took);
            }
            ++blocks;
            const QString text = read->text;
            Source* s = &source;
            std::function<bool()> inWindow = [this, s, text, request, i] {
                return _playheadWindow(*s, text, request, i);
            };
            std::function<bool()> goneTest = [gone, superseded] { return gone() || superseded(); };
            // Stored with the parked read and called from parkedReads, so it keeps its own copies
            // of the target text and block index.
            std::function<std::optional<double>()> ahead = [this, s, text, i] { return _blockTime(*s, text, i); };
            co_await _waitForWindow(request, source, std::move(inWindow), std::move(goneTest), std::move(ahead));
            if (!*alive)
                co_return;
            // The wait also ends when the client has left or a newer read took over, and then no
            // block should be loaded.
            if (gone() || superseded())
                continue;
            const QUrl target = read->target;
            const bool urgent = read->urgent;
            // Often joins a run claimed by the read-ahead above, as both use the same block key.
            QByteArray bytes = co_await _block(source, target, i, urgent);
            if (!*alive)
                co_return;
            // Cuts the block to the range. For 2500 to 4200 with blocks of 1000, block 2 gives 500
            // to 1000, block 3 all of it and block 4 the bytes 0 to 200.
            const qint64 from = std::max<qint64>(0, start - i * bb);
            const qint64 to = std::min<qint64>(end - i * bb, bytes.size());
            if (to > from) {
                const QByteArray piece = from == 0 && to == bytes.size() ? bytes : bytes.mid(from, to - from);
                const bool written = co_await stream.write(piece);
                // The gateway may be gone once the writer resumes.
                if (!*alive)
                    co_return;
                if (written)
                    source.diagnostics.servedBytes += piece.size();
            }
            co_await stream.flush();
            if (!*alive)
                co_return;
        }
    } catch (const UpstreamException& e) {
        // The gateway may have gone during the failed await; then neither the counters nor the
        // event can be used.
        if (!*alive)
            co_return;
        ++source.diagnostics.serveFailures;
        Json props = {{"error", _safeText(e.message()).toStdString()}, {"status", nullptr}};
        if (e.status())
            props["status"] = *e.status();
        _emit(QStringLiteral("gateway_upstream_error"), props);
        stream.close();
    } catch (const std::logic_error&) {
        // Programming errors are passed on and not counted as serve failures. This handler has to
        // stand before the one for std::exception, from which logic_error derives.
        throw;
    } catch (const std::exception& e) {
        if (!*alive)
            co_return;
        ++source.diagnostics.serveFailures;
        _emit(QStringLiteral("gateway_error"), {{"error", _safeText(QString::fromUtf8(e.what())).toStdString()}});
        stream.close();
    }
}

}  // namespace orvelle
