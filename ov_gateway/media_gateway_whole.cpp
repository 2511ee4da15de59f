// Whole bodies, slices and probes: HLS segments, initialisation sections,
// keys and subtitle files fetched whole (or as their byte-range slice) once,
// read ahead along the playlist, and held back for the player until the
// playhead comes near.

#include "app/core/base/async.h"
#include "ov_gateway/gateway_serving_util.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/target_token.h"

namespace orvelle {

using namespace gateway_detail;

namespace {

// The stored text is already percent-encoded, so it is parsed as such and its escapes keep their
// meaning.
QUrl targetOf(const QString& text) { return QUrl::fromEncoded(text.toUtf8()); }

// Only the distance ahead of the playhead counts; anything behind it is near. An unknown time or
// playhead also counts as near, so that nothing is held back for lack of information.
bool nearPlayhead(const std::optional<double>& at, const std::optional<double>& playhead) {
    return !at || !playhead || *at <= *playhead + kWindowSeconds;
}

// Builds a 206 for bytes that begin at start. The header names the last byte inclusively: 50 bytes
// from 100 give "bytes 100-149/" and the total, or an asterisk when the total is unknown.
HttpServerResponse partialAnswer(const HttpServerRequest& request, const QByteArray& bytes, qint64 start,
                                 std::optional<qint64> total) {
    HttpServerResponse response;
    response.status = 206;
    setHeader(response.headers, "accept-ranges", "bytes");
    setHeader(response.headers, "content-length", QByteArray::number(bytes.size()));
    // An empty body has no last byte to name, so the header is left out.
    if (!bytes.isEmpty()) {
        const QByteArray size = total ? QByteArray::number(*total) : QByteArray("*");
        setHeader(response.headers, "content-range",
                  "bytes " + QByteArray::number(start) + '-' + QByteArray::number(start + bytes.size() - 1) + '/' +
                      size);
    }
    // A HEAD request keeps the content length of the bytes but gets no body.
    if (!request.isHead())
        response.body = bytes;
    return response;
}

}  // namespace

// The range is part of the key, so two slices of one target are cached apart: 0 to 500 gives
// "|s0-500|" between the source id and the target.
QString MediaGateway::_sliceKey(const Source& source, const QUrl& target, qint64 start, qint64 end) {
    return source.id + QStringLiteral("|s") + QString::number(start) + QLatin1Char('-') + QString::number(end) +
           QLatin1Char('|') + targetText(target);
}

// Finds the small closed range of an extraction request. The end is exclusive, so 0 to 500 means
// 500 bytes; empty ranges and those longer than one block give nothing.
std::optional<std::pair<qint64, qint64>> MediaGateway::_boundedProbe(const HttpServerRequest& request,
                                                                     const Source& source) {
    if (!isExtract(request))
        return std::nullopt;
    const auto header = rangeHeaderOf(request);
    if (!header)
        return std::nullopt;
    const auto range = closedRange(*header);
    if (!range || range->first >= range->second || range->second - range->first > source.blockBytes)
        return std::nullopt;
    return range;
}

// The count includes the requested item itself, so callers read count - 1 items ahead. For an
// extraction with a head in milliseconds, a segment at 60 s lies before a head of 90000 and gives
// 1, thus no read-ahead, while one at time 0 gives 2. Other requests get 3. An unset extractHead
// counts as switched on.
int MediaGateway::_ahead(const HttpServerRequest& request, Source&, std::optional<double> time) {
    if (isExtract(request) && (!extractHead || extractHead()) && time) {
        const std::optional<qint64> head = headQuery(request);
        if (head && *time * 1000.0 < double(*head))
            return *time == 0 ? 2 : 1;
    }
    return 3;
}

// Runs a read nobody waits for. Its exception must end here, as no caller is there to take it.
QCoro::Task<> MediaGateway::_loadAhead(QCoro::Task<QByteArray> load) {
    try {
        co_await std::move(load);
    } catch (...) {
        // A failed read-ahead leaves no entry; the reader itself tries again.
    }
}

// Gets the whole body through the cache. The slot is taken inside the load function, so waiting
// for a slot is part of the load and not of the cache lookup.
QCoro::Task<QByteArray> MediaGateway::_fetchWhole(Source& source, QUrl target, bool urgent) {
    const QString key = wholeKey(source.id, targetText(target));
    Source* s = &source;
    const qint64 cap = wholeLimit;
    std::function<QCoro::Task<QByteArray>()> load = [this, s, target, urgent, cap]() -> QCoro::Task<QByteArray> {
        std::function<QCoro::Task<UpstreamResponse>()> work = [this, s, target, cap] {
            const std::optional<qint64> none;
            return _upstream(*s, target, none, none, cap);
        };
        // This coroutine takes everything as parameters. Captures would live in the temporary
        // lambda object, which is gone after the first suspension, while parameters are kept in
        // the coroutine frame.
        return [](MediaGateway* self, Source* src, std::function<QCoro::Task<UpstreamResponse>()> job,
                  bool hurry) -> QCoro::Task<QByteArray> {
            UpstreamResponse answer = co_await src->limited<UpstreamResponse>(self->stats, std::move(job), hurry);
            // Other statuses become an exception, so an error page is not handed to the cache as a
            // body.
            if (answer.status != 200 && answer.status != 206)
                throw statusError(answer.status);
            co_return answer.body;
        }(this, s, std::move(work), urgent);
    };
    QByteArray body = co_await _cached(key, std::move(load));
    co_return body;
}

// Returns the bytes from start up to but not including end. It runs within a slot taken by
// _fetchSlice, so it must not ask for another one.
QCoro::Task<QByteArray> MediaGateway::_readSlice(Source& source, QUrl target, qint64 start, qint64 end) {
    const QString text = targetText(target);
    if (const std::optional<QByteArray> whole = _cachePeek(wholeKey(source.id, text))) {
        // Both ends are clamped to the body: 900 to 1200 of 1000 bytes gives 100 bytes, and a
        // start beyond the end gives an empty slice.
        const qint64 from = std::min<qint64>(start, whole->size());
        const qint64 to = std::min<qint64>(end, whole->size());
        co_return whole->mid(from, to - from);
    }
    UpstreamResponse answer;
    try {
        answer = co_await _upstream(source, target, start, end, wholeLimit);
    } catch (const UpstreamBodyTooLarge&) {
        // A slice answer that exceeds the limit for whole bodies is treated as an upstream that
        // ignored the range and sent everything.
        throw ignoresRanges();
    }
    if (answer.status == 206) {
        // Remembered because _serveSlice reads ahead only in targets that have answered a range
        // with 206.
        source.rangedTargets.insert(text);
        if (answer.total)
            source.sizes.insert(text, *answer.total);
        // Bytes from another offset would be cached under the wrong range, so they are refused
        // before they are cut to length.
        if (answer.first && *answer.first != start)
            throw UpstreamException(QStringLiteral("upstream answered another range"), 502);
        co_return answer.body.left(end - start);
    }
    // The upstream sent the whole file instead of the range. It is kept, so that later slices come
    // from the cache, and the target is marked, which makes _serveSlice step aside for it.
    if (answer.status == 200) {
        const QByteArray& body = answer.body;
        source.sizes.insert(text, body.size());
        source.wholeTargets.insert(text);
        _put(wholeKey(source.id, text), body);
        const qint64 from = std::min<qint64>(start, body.size());
        const qint64 to = std::min<qint64>(end, body.size());
        co_return body.mid(from, to - from);
    }
    throw statusError(answer.status);
}

// Each slice has its own cache entry, and the slot is taken inside the load, as in _fetchWhole.
QCoro::Task<QByteArray> MediaGateway::_fetchSlice(Source& source, QUrl target, qint64 start, qint64 end,
                                                  bool urgent) {
    const QString key = _sliceKey(source, target, start, end);
    Source* s = &source;
    std::function<QCoro::Task<QByteArray>()> load = [this, s, target, start, end, urgent] {
        std::function<QCoro::Task<QByteArray>()> job = [this, s, target, start, end] {
            return _readSlice(*s, target, start, end);
        };
        return s->limited<QByteArray>(stats, std::move(job), urgent);
    };
    QByteArray bytes = co_await _cached(key, std::move(load));
    co_return bytes;
}

// An empty result means that this path does not apply and _serveWhole goes on. It applies to a
// closed range that matches a known slice exactly, in a target not known to ignore ranges.
QCoro::Task<std::optional<HttpServerResponse>> MediaGateway::_serveSlice(Source& source, QUrl target,
                                                                         HttpServerRequest request) {
    const QString text = targetText(target);
    if (!hasSlices(source, text) || !(extractHead ? extractHead() : true))
        co_return std::nullopt;
    const auto header = rangeHeaderOf(request);
    if (!header)
        co_return std::nullopt;
    const auto range = closedRange(*header);
    if (!range || range->first >= range->second)
        co_return std::nullopt;
    const auto& table = source.slices[text];
    const auto found = table.find(*range);
    if (found == table.end() || source.wholeTargets.contains(text))
        co_return std::nullopt;
    // Copied, because the table may change while this coroutine waits below.
    const SliceEntry entry = found->second;
    const qint64 a = range->first;
    const qint64 b = range->second;
    const bool extract = isExtract(request);

    Source* s = &source;
    const std::optional<double> at = entry.at;
    // The predicate reads the playhead through the source each time it is called, so a move during
    // the wait is seen.
    std::function<bool()> inWindow = [s, at] { return nearPlayhead(at, s->playhead); };
    std::function<bool()> gone = [request] { return request.peerGone(); };
    std::function<std::optional<double>()> ahead = [at] { return at; };
    co_await _waitForWindow(request, source, std::move(inWindow), std::move(gone), std::move(ahead));
    // Asked again after the wait, before any read is started for a peer that has left.
    if (request.peerGone())
        co_return HttpServerResponse::dropped();

    const int count = _ahead(request, source, at);
    std::optional<SliceRef> next = entry.next;
    // Follows the chain of slices, two steps for a count of 3. The reads are started before the
    // requested slice is awaited, so they can overlap with it.
    for (int taken = 0; next && taken < count - 1; ++taken) {
        // Until a target has answered with 206, each read ahead might bring down the whole file,
        // so the chain ends there.
        if (!source.rangedTargets.contains(next->target))
            break;
        const auto& nextTable = source.slices[next->target];
        const auto nextEntry = nextTable.find({next->start, next->end});
        if (nextEntry == nextTable.end())
            break;
        // The player's read-ahead stays within the playhead window; an extraction is bound by its
        // count alone.
        if (!extract && !nearPlayhead(nextEntry->second.at, source.playhead))
            break;
        const QUrl nextTarget = targetOf(next->target);
        _tasks.start(_loadAhead(_fetchSlice(source, nextTarget, next->start, next->end, !extract)),
                     "gateway slice ahead");
        next = nextEntry->second.next;
    }

    const bool urgent = !extract;
    const QByteArray bytes = co_await _fetchSlice(source, target, a, b, urgent);
    std::optional<qint64> total;
    // Looked up after the fetch, since _readSlice may have learned the size only now.
    if (source.sizes.contains(text))
        total = source.sizes.value(text);
    HttpServerResponse response = partialAnswer(request, bytes, a, total);
    if (!request.isHead())
        source.diagnostics.servedBytes += bytes.size();
    co_return response;
}

// Reads just the requested range upstream and does not cache a 206. An empty result means that the
// whole body is cached or on its way, or that no closed range was asked for, and the caller then
// takes the next path.
QCoro::Task<std::optional<HttpServerResponse>> MediaGateway::_serveProbe(Source& source, QUrl target,
                                                                         HttpServerRequest request) {
    const QString key = wholeKey(source.id, targetText(target));
    if (_cacheHas(key) || inFlight.contains(key))
        co_return std::nullopt;
    const auto header = rangeHeaderOf(request);
    const auto range = header ? closedRange(*header) : std::nullopt;
    if (!range || range->first >= range->second)
        co_return std::nullopt;
    const qint64 a = range->first;
    const qint64 b = range->second;
    const qint64 cap = wholeLimit;
    const bool urgent = true;
    UpstreamResponse answer = co_await _rangedRead(source, target, a, b, cap, urgent);
    // A 200 carries the whole body: it is kept for later requests, and _writeRange works out the
    // answer from it.
    if (answer.status == 200) {
        _put(key, answer.body);
        HttpServerResponse response;
        source.diagnostics.servedBytes += _writeRange(request, response, answer.body, answer.body.size());
        co_return response;
    }
    if (answer.status == 206) {
        if (answer.first && *answer.first != a)
            throw UpstreamException(QStringLiteral("upstream answered another range"), 502);
        // An upstream may send more than was asked; the surplus is cut off so that length and
        // range header agree.
        const QByteArray bytes = answer.body.left(b - a);
        HttpServerResponse response = partialAnswer(request, bytes, a, answer.total);
        if (!request.isHead())
            source.diagnostics.servedBytes += bytes.size();
        co_return response;
    }
    throw statusError(answer.status);
}

// Uses a ranged read to learn the size of a target as well. The cap is the cache budget and not
// the limit for whole bodies, because a full answer is stored in blocks. An empty result leaves
// the request to the caller.
QCoro::Task<std::optional<HttpServerResponse>> MediaGateway::_serveSizeProbe(Source& source, QUrl target,
                                                                             HttpServerRequest request, qint64 start,
                                                                             qint64 end) {
    const QString text = targetText(target);
    const qint64 cap = cacheBudget;
    const bool urgent = true;
    UpstreamResponse answer = co_await _rangedRead(source, target, start, end, cap, urgent);
    if (answer.status == 200) {
        _putBlocks(source, text, answer.body);
        co_return std::nullopt;
    }
    if (answer.status == 206) {
        // Without a total the answer does not tell the size, so it is not used.
        if (!answer.total)
            co_return std::nullopt;
        source.sizes.insert(text, *answer.total);
        if (answer.first && *answer.first != start)
            throw UpstreamException(QStringLiteral("upstream answered another range"), 502);
        const QByteArray bytes = answer.body.left(end - start);
        HttpServerResponse response = partialAnswer(request, bytes, start, answer.total);
        if (!request.isHead())
            source.diagnostics.servedBytes += bytes.size();
        co_return response;
    }
    throw statusError(answer.status);
}

// Tries the cheaper paths first: a known slice, a small probe, then block reads for sliced or
// oversize targets. What remains waits for the playhead window and is fetched whole, with the
// following segments read ahead.
QCoro::Task<HttpServerResponse> MediaGateway::_serveWhole(Source& source, QUrl target, HttpServerRequest request,
                                                          QString) {
    const QString text = targetText(target);
    {
        std::optional<HttpServerResponse> answered = co_await _serveSlice(source, target, request);
        if (answered)
            co_return std::move(*answered);
    }
    const bool head = extractHead ? extractHead() : true;
    const auto header = rangeHeaderOf(request);
    // A file made of slices may be large, so a ranged request does not fetch it whole unless the
    // upstream is known to ignore ranges.
    if (head && header && hasSlices(source, text) && !source.wholeTargets.contains(text)) {
        if (_boundedProbe(request, source)) {
            std::optional<HttpServerResponse> answered = co_await _serveProbe(source, target, request);
            if (answered)
                co_return std::move(*answered);
        }
        // Asked again because the state may have changed while the probe ran; a body cached by now
        // is served by the whole path below.
        if (!source.wholeTargets.contains(text) && !_cacheHas(wholeKey(source.id, text))) {
            HttpServerResponse response = co_await _serveRanged(source, target, request);
            co_return response;
        }
    }
    if (source.oversizeTargets.contains(text)) {
        HttpServerResponse response = co_await _serveRanged(source, target, request);
        co_return response;
    }

    const bool extract = isExtract(request);
    const std::optional<double> at =
        source.segmentTimes.contains(text) ? std::optional<double>(source.segmentTimes.value(text)) : std::nullopt;
    Source* s = &source;
    std::function<bool()> inWindow = [s, at] { return nearPlayhead(at, s->playhead); };
    std::function<bool()> gone = [request] { return request.peerGone(); };
    std::function<std::optional<double>()> ahead = [at] { return at; };
    co_await _waitForWindow(request, source, std::move(inWindow), std::move(gone), std::move(ahead));
    if (request.peerGone())
        co_return HttpServerResponse::dropped();

    // An extraction with a closed range of whatever length. It wants only a part, so it is tried
    // as a probe and starts no read-ahead.
    const bool bounded = extract && header && closedRange(*header);
    if (bounded) {
        std::optional<HttpServerResponse> answered = co_await _serveProbe(source, target, request);
        if (answered)
            co_return std::move(*answered);
    }

    const int count = _ahead(request, source, at);
    if (!bounded) {
        QString current = text;
        // Walks the playlist order from segment to segment: a count of 3 starts two reads. The
        // chain ends at the last known segment or, for the player, at the first one beyond the
        // window.
        for (int taken = 0; taken < count - 1; ++taken) {
            const auto next = source.nextSegment.constFind(current);
            if (next == source.nextSegment.constEnd())
                break;
            const QString following = *next;
            if (!extract) {
                const auto time = source.segmentTimes.constFind(following);
                const std::optional<double> when =
                    time == source.segmentTimes.constEnd() ? std::nullopt : std::optional<double>(*time);
                if (!nearPlayhead(when, source.playhead))
                    break;
            }
            // Read-ahead for the player takes urgent slots, while that of an extraction waits
            // behind it.
            _tasks.start(_loadAhead(_fetchWhole(source, targetOf(following), !extract)),
                         "gateway segment ahead");
            current = following;
        }
    }

    QByteArray body;
    try {
        // An extraction for a full segment yields to urgent requests; one with a closed range that
        // got this far does not.
        const bool urgent = !extract || bounded;
        QByteArray got = co_await _fetchWhole(source, target, urgent);
        body = std::move(got);
    } catch (const UpstreamBodyTooLarge&) {
        // Too large to hold whole: from now on it is read in blocks.
        source.oversizeTargets.insert(text);
    }
    // The block read starts here because a coroutine cannot await inside a catch handler, so the
    // handler just leaves its mark.
    if (source.oversizeTargets.contains(text)) {
        HttpServerResponse response = co_await _serveRanged(source, target, request);
        co_return response;
    }
    HttpServerResponse response;
    source.diagnostics.servedBytes += _writeRange(request, response, body, body.size());
    co_return response;
}

}  // namespace orvelle
