/*
 * Turns a span of media served over loopback HTTP into local files for decoding, or answers null
 * when the URL itself is to be opened. A plan call looks in a small cache, sniffs the resource on
 * a miss, then branches on the verdict: null for direct media, one file per HLS piece, or one MP4
 * copy with gaps. The network reads of a plan go through one read function that adds timeout and
 * cancellation to the plain HTTP request. The cache ties the calls together: openPath and formOf
 * only read what was left there, so before a sniff they have nothing to add.
 */
#include "app/extraction/remote_audio_planner.h"

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/with_timeout.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrlQuery>

#include <chrono>
#include <cmath>
#include <deque>

namespace orvelle {

using namespace remote_detail;

namespace {

// Size of the first read of a resource; a playlist known to fit in it whole is not read a second
// time.
constexpr qint64 kSniffBytes = 8192;
// 2 MiB, for master and media playlists alike; a longer one fails the sniff instead of being cut
// short.
constexpr qint64 kPlaylistLimit = 2'097'152;
// 64 MiB for one segment, counted per read and not per piece or plan.
constexpr qint64 kSegmentLimit = 67'108'864;
// Segment reads of one plan in flight at once.
constexpr std::size_t kSegmentReadsAhead = 4;
// Enforced when plan adds a freshly sniffed entry, not in _store.
constexpr int kCacheEntries = 3;
// In seconds. The byte hint is used only for spans starting here or later; the millisecond hint
// has its own test.
constexpr double kHeadBytesFrom = 60.0;

// Cuts the query off, so URLs that differ only after the question mark share one cached verdict.
QString keyOf(const QString& url) {
    const auto at = url.indexOf(QLatin1Char('?'));
    return at < 0 ? url : url.left(at);
}

HttpClient& sharedClient() {
    // Made on first use, so it honours whatever client factory the app installed by then.
    static std::unique_ptr<QtHttpClient> client = createHttpClient();
    return *client;
}

// Races a read against the caller's cancellation: the read runs on, its late
// result is dropped.
QCoro::Task<RemoteRead> untilCancelled(QCoro::Task<RemoteRead> read, std::function<bool()> isCancelled,
                                       std::chrono::milliseconds period, Clock& clock) {
    // Shared between the feeding coroutine and the poll, as the read can finish after this
    // function has thrown.
    auto state = std::make_shared<detail::RaceState<RemoteRead>>();
    auto anchor = std::make_unique<QObject>();
    std::function<void(RemoteRead)> onLate;
    [[maybe_unused]] auto feeding = detail::feedRace<RemoteRead>(std::move(read), state, onLate);
    // A read that is already finished needs neither timer nor suspension.
    if (!state->done) {
        auto poll = std::make_shared<std::function<void()>>();
        // The poll function refers to itself weakly and each pending timer holds it strongly, so
        // it lives as long as a tick is due without forming a reference cycle.
        std::weak_ptr<std::function<void()>> weakPoll = poll;
        QObject* context = anchor.get();
        *poll = [state, isCancelled, period, &clock, context, weakPoll] {
            if (state->done)
                return;
            if (isCancelled && isCancelled()) {
                // The timeout flag of the race state means cancelled here; the time limit is
                // already part of the read that plan passes in.
                state->timedOut = true;
                state->finish();
                return;
            }
            if (auto next = weakPoll.lock())
                clock.singleShot(period, context, [next] { (*next)(); });
        };
        clock.singleShot(period, context, [poll] { (*poll)(); });
        co_await detail::RaceAwaiter<RemoteRead>{state.get()};
    }
    // Tested before the error and the value, because once cancellation has won there may be no
    // value to take.
    if (state->timedOut)
        throw _Cancelled();
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

// Needs a non-null pointer. Callers use it to let cancellation through unchanged while other
// failures are reported or converted.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const _Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

namespace remote_detail {

// Cuts to the first line before masking. A match runs from the scheme to the next whitespace, so a
// query goes with its URL, and so does punctuation that touches it.
QString scrubbedErrorLine(const QString& text) {
    static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://\S+)"));
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    line.replace(url, QStringLiteral("<url>"));
    return line;
}

// Gives the text as it stands, URLs included, so callers here pass it through scrubbedErrorLine
// before it goes into an event.
QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Reduces two kinds of success to one result: a 206 body is taken as the asked range, while a 200
// to a ranged request carries the resource from its first byte and is sliced here. Any other
// status throws.
RemoteRead _rangedAnswer(int status, const QByteArray& contentRange, std::optional<qint64> contentLength,
                         const QByteArray& body, std::optional<qint64> start, std::optional<qint64> end,
                         qint64 limit) {
    if (status != 200 && status != 206)
        throw RemoteHttpError(QStringLiteral("gateway %1").arg(status));
    std::optional<qint64> rangeTotal;
    static const QRegularExpression totalPattern(QStringLiteral(R"(/(\d+)$)"));
    const auto match = totalPattern.match(QString::fromLatin1(contentRange.trimmed()));
    if (match.hasMatch()) {
        bool ok = false;
        const qint64 value = match.captured(1).toLongLong(&ok);
        if (ok)
            rangeTotal = value;
    }
    const bool ignored = status == 200 && start.has_value();
    RemoteRead out;
    if (ignored) {
        // With start 100, end 300 and a body of 250 bytes, held is 250 and the slice is bytes 100
        // to 249. With start 300 and end 400 both ends clamp to 250 and the result is empty.
        // Without an end, limit bounds the slice.
        const qint64 stop = end ? *end : *start + limit;
        const qint64 held = std::min<qint64>(body.size(), stop);
        const qint64 from = std::clamp<qint64>(*start, 0, held);
        const qint64 to = std::clamp<qint64>(end ? *end : held, from, held);
        out.body = body.mid(from, to - from);
    } else {
        // _httpRead can let one byte more than limit through, which makes an over-long body
        // visible here; it is refused rather than truncated.
        if (body.size() > limit)
            throw RemoteHttpError(QStringLiteral("gateway body over limit"));
        out.body = body;
    }
    // The order matters: on a 206, Content-Length describes only the part, so without a range
    // total the size stays unknown. On a sliced 200 the body may have been cut by the read cap, so
    // its length is not used as the total either.
    if (rangeTotal)
        out.total = rangeTotal;
    else if (status != 200)
        out.total = std::nullopt;
    else if (contentLength)
        out.total = contentLength;
    else if (!ignored)
        out.total = body.size();
    return out;
}

// Sixteen bytes leave room for the seven-character tag after at most nine bytes of blanks or byte
// order mark.
bool _looksLikePlaylist(const QByteArray& head) {
    QString text = QString::fromUtf8(head.left(16));
    qsizetype at = 0;
    while (at < text.size() && (text[at].isSpace() || text[at] == QChar(0xFEFF)))
        ++at;
    return text.mid(at).startsWith(QStringLiteral("#EXTM3U"));
}

// Recognizes MP4 by the box type at bytes 4 to 7. The cursor is built from the total size, so
// without one the file is direct; the sniffed bytes are handed on to it. An empty optional asks
// the caller to read and parse a playlist; anything else, an empty body included, is direct.
std::optional<_Source> _sniffHead(const QByteArray& head, std::optional<qint64> total) {
    if (head.size() >= 8 && head.mid(4, 4) == "ftyp") {
        if (!total)
            return _Source(_Direct{});
        return _Source(_Fragments{std::make_shared<Fmp4Cursor>(*total, head)});
    }
    if (_looksLikePlaylist(head))
        return std::nullopt;
    return _Source(_Direct{});
}

// Media whose sequences are not readable becomes direct, with a format and the summed length of at
// most the first four segments as a hint: four of 2.5 s give 10000 ms. An empty segment list gives
// 0.
_Source _mediaVerdict(const HlsMedia& media) {
    if (hlsSequencesReadable(media))
        return _Sequences{media};
    double seconds = 0;
    for (qsizetype i = 0; i < media.segments.size() && i < 4; ++i)
        seconds += media.segments[i].duration;
    return _Direct{hlsMediaFormat(media), static_cast<qint64>(std::floor(seconds * 1000)), std::nullopt};
}

}  // namespace remote_detail

// A null clock selects the system clock. The pointer is not owned, so a clock passed in must
// outlive the planner and its reads.
RemoteAudioPlanner::RemoteAudioPlanner(QString scratchDir, EventFunction event, YieldSwitch yieldSwitch, Clock* clock)
    : _scratchDir(std::move(scratchDir)), _eventFunction(std::move(event)), _yieldSwitch(std::move(yieldSwitch)),
      _clock(clock ? clock : &Clock::system()), _context(std::make_unique<QObject>()) {}

RemoteAudioPlanner::~RemoteAudioPlanner() = default;

// Requires strict parsing, plain http and one of two literal host names; https and the IPv6
// loopback address are refused. plan returns null at once for a refused URL.
bool RemoteAudioPlanner::handles(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QStringLiteral("http"))
        return false;
    const QString host = parsed.host();
    return host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost");
}

// The pointer goes into the cache list, so it must not be kept across a change to the cache or a
// co_await. A lookup here does not refresh the entry's age.
_Source* RemoteAudioPlanner::_find(const QString& key) {
    for (auto& [k, source] : _sniffCache)
        if (k == key)
            return &source;
    return nullptr;
}

const _Source* RemoteAudioPlanner::_find(const QString& key) const {
    for (const auto& [k, source] : _sniffCache)
        if (k == key)
            return &source;
    return nullptr;
}

// Replaces an entry in place, without moving it to the young end. A new key is appended without
// trimming; plan trims when it next adds a sniffed entry.
void RemoteAudioPlanner::_store(const QString& key, _Source source) {
    for (auto& entry : _sniffCache)
        if (entry.first == key) {
            entry.second = std::move(source);
            return;
        }
    _sniffCache.append({key, std::move(source)});
}

// Reporting is optional and must not fail a plan: a missing function is skipped and whatever it
// throws is swallowed.
void RemoteAudioPlanner::_event(const QVariantMap& properties) const {
    if (!_eventFunction)
        return;
    try {
        _eventFunction(QStringLiteral("extract_route"), properties);
    } catch (...) {
    }
}

// The counter keeps the names of one planner apart even when two calls see the same microsecond or
// the system clock steps back. Only a name is made; the file is created later by whoever opens it.
QString RemoteAudioPlanner::_nextFile(const QString& prefix, const QString& suffix) {
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return QStringLiteral("%1/%2%3-%4%5").arg(_scratchDir, prefix).arg(micros).arg(_fileCounter++).arg(suffix);
}

// Overwrites the verdict with a direct one without hints. From then on plan returns null for this
// key and openPath hands the URL back unchanged, until the entry is replaced or falls out of the
// cache.
_Source RemoteAudioPlanner::demote(const QString& url) {
    _store(keyOf(url), _Direct{});
    return _Direct{};
}

// Only a direct verdict can carry a hint, and a time hint takes precedence over a byte hint. With
// headMs 10000, a start of 10 s leaves the URL alone and 12 s adds head=10000.
QString RemoteAudioPlanner::openPath(const QString& url, double start) const {
    const _Source* source = _find(keyOf(url));
    std::optional<qint64> hint;
    if (source) {
        if (const auto* direct = std::get_if<_Direct>(source)) {
            if (direct->headMs) {
                if (start * 1000 > double(*direct->headMs))
                    hint = direct->headMs;
            } else if (start >= kHeadBytesFrom) {
                hint = direct->headBytes;
            }
        }
    }
    if (!hint)
        return url;
    QUrl parsed(url);
    QUrlQuery query(parsed);
    // An existing head parameter is dropped first, so the hint does not compete with an old value.
    query.removeAllQueryItems(QStringLiteral("head"));
    query.addQueryItem(QStringLiteral("head"), QString::number(*hint));
    parsed.setQuery(query);
    return parsed.toString(QUrl::FullyEncoded);
}

// Empty both when no verdict is cached and when the verdict has no format, so callers cannot tell
// those cases apart.
std::optional<QString> RemoteAudioPlanner::formOf(const QString& url) const {
    const _Source* source = _find(keyOf(url));
    if (!source)
        return std::nullopt;
    if (const auto* direct = std::get_if<_Direct>(source))
        return direct->format;
    return std::nullopt;
}

// Makes one plain request; timeout and cancellation are added by the read function in plan.
// Arguments are taken by value because the coroutine frame has to keep them across the wait.
QCoro::Task<RemoteRead> RemoteAudioPlanner::_httpRead(QString url, std::optional<qint64> start,
                                                      std::optional<qint64> end, qint64 limit) {
    HttpRequest request;
    request.url = QUrl(url);
    // No decompression: ranges count the bytes as stored.
    setHeader(request.headers, "accept-encoding", "identity");
    if (start) {
        // HTTP ranges include their last byte while end here does not: 0 to 8192 becomes
        // bytes=0-8191. Without an end the range stays open and the body cap bounds what is read.
        const QByteArray last = end ? QByteArray::number(*end - 1) : QByteArray();
        setHeader(request.headers, "range", "bytes=" + QByteArray::number(*start) + "-" + last);
    }
    // One more byte than the limit tells an over-long body from an exact one;
    // a peer that ignores the range is read only up to the asked end.
    const qint64 stop = start ? (end ? *end : *start + limit) : 0;
    // For 1000 to 3000 with limit 2000 this is max(2001, 3000) = 3000, enough to cut the range out
    // of a full 200 body.
    request.maxBodyBytes = std::max(limit + 1, stop);
    HttpClient& client = sharedClient();
    HttpResponse response;
    try {
        response = co_await client.send(std::move(request));
    } catch (const HttpClientException& e) {
        // The client's text may hold the URL; only the kind of failure leaves.
        throw RemoteHttpError(e.timedOut() ? QStringLiteral("gateway read timed out")
                                           : QStringLiteral("gateway read failed"));
    }
    std::optional<qint64> length;
    const QByteArray lengthHeader = response.header("content-length");
    bool ok = false;
    // A missing, malformed or negative length ends up as unknown, not as zero.
    const qint64 declared = lengthHeader.trimmed().toLongLong(&ok);
    if (ok && declared >= 0)
        length = declared;
    co_return _rangedAnswer(response.status, response.header("content-range"), length, response.body, start, end,
                            limit);
}

// Spends one read on media that the head identifies, and up to three on a playlist: head, whole
// text, then the media playlist a master points to. Playlists that do not parse become a direct
// verdict, which plan caches; failed reads throw and are not cached.
QCoro::Task<_Source> RemoteAudioPlanner::_sniff(QString url, ReadFunction read) {
    std::optional<qint64> zero = 0;
    std::optional<qint64> sniffEnd = kSniffBytes;
    const RemoteRead head = co_await read(url, zero, sniffEnd, kSniffBytes);
    if (auto verdict = _sniffHead(head.body, head.total))
        co_return *verdict;
    QByteArray bytes;
    // The head is the whole playlist when the known total fits in it; an unknown total forces the
    // second read.
    if (head.total && head.body.size() >= *head.total) {
        bytes = head.body;
    } else {
        std::optional<qint64> none;
        const RemoteRead whole = co_await read(url, none, none, kPlaylistLimit);
        bytes = whole.body;
    }
    auto playlist = parseHlsPlaylist(QString::fromUtf8(bytes), QUrl(url));
    if (!playlist)
        co_return _Direct{};
    // Only one level is followed: a master that leads to another master is direct.
    if (const auto* master = std::get_if<HlsMaster>(&*playlist)) {
        const auto mediaUrl = chooseHlsMediaUrl(*master);
        if (!mediaUrl)
            co_return _Direct{};
        std::optional<qint64> none;
        QString target = *mediaUrl;
        const RemoteRead media = co_await read(target, none, none, kPlaylistLimit);
        // Parsed with the media playlist's own URL, since relative segment addresses count from
        // the playlist that lists them.
        playlist = parseHlsPlaylist(QString::fromUtf8(media.body), QUrl(target));
        if (!playlist || !std::holds_alternative<HlsMedia>(*playlist))
            co_return _Direct{};
    }
    co_return _mediaVerdict(std::get<HlsMedia>(*playlist));
}

// Null stands for opening the URL itself; it covers refused URLs, direct media, failed sniffs and
// failed sequence reads. Cancellation leaves as _Cancelled. Trouble in the fragment path leaves as
// RemoteAudioException, except for media the cursor declares unusable, which also gives null.
QCoro::Task<std::shared_ptr<RemoteAudioPlan>> RemoteAudioPlanner::plan(QString url, AudioSpan span,
                                                                       RuntimePolicy policy,
                                                                       CancelCheck isCancelled) {
    if (!handles(url))
        co_return std::shared_ptr<RemoteAudioPlan>();
    const QString key = keyOf(url);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "networkMs"));
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "cancelPollMs"));
    // Without a switch, waits are polled for cancellation. When the switch says false,
    // cancellation is noticed only as the next read starts.
    const bool yield = _yieldSwitch ? _yieldSwitch() : true;
    Clock* clock = _clock;
    // Reads left in flight once the plan has ended stop at their next poll
    // without asking the caller, whose check may be gone by then.
    auto planning = std::make_shared<bool>(true);
    const auto ended = qScopeGuard([planning] { *planning = false; });
    isCancelled = [planning, asked = std::move(isCancelled)] { return !*planning || (asked && asked()); };
    ReadFunction read = [timeout, period, yield, clock, isCancelled](QString target, std::optional<qint64> start,
                                                                     std::optional<qint64> end,
                                                                     qint64 limit) -> QCoro::Task<RemoteRead> {
        if (isCancelled && isCancelled())
            throw _Cancelled();
        QString operation = QStringLiteral("gateway read");
        // The timeout covers one read, so a plan of many reads may take longer in total.
        auto bounded = withTimeout<RemoteRead>(_httpRead(target, start, end, limit), timeout, *clock, operation);
        if (!yield)
            co_return co_await std::move(bounded);
        co_return co_await untilCancelled(std::move(bounded), isCancelled, period, *clock);
    };

    std::optional<_Source> entry;
    // A hit moves to the young end: with A, B, C cached, using A gives B, C, A, and a new D then
    // pushes out B. The entry is copied, so cache changes during a wait do not affect this plan,
    // though a fragment cursor stays shared with the cache.
    for (qsizetype i = 0; i < _sniffCache.size(); ++i)
        if (_sniffCache[i].first == key) {
            auto hit = _sniffCache.takeAt(i);
            entry = hit.second;
            _sniffCache.append(std::move(hit));
            break;
        }
    if (!entry) {
        std::exception_ptr failure;
        try {
            entry = co_await _sniff(url, read);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation is passed on without an event. Other sniff failures are reported and give
        // null, and neither leaves a cache entry, so the next plan sniffs again.
        if (failure) {
            if (isCancellation(failure))
                std::rethrow_exception(failure);
            _event({{QStringLiteral("route"), QStringLiteral("direct")},
                    {QStringLiteral("check"), QStringLiteral("sniff_failed")},
                    {QStringLiteral("error"), scrubbedErrorLine(errorText(failure))}});
            co_return std::shared_ptr<RemoteAudioPlan>();
        }
        _sniffCache.append({key, *entry});
        while (_sniffCache.size() > kCacheEntries)
            _sniffCache.removeFirst();
        // Reported once per sniff; a direct verdict found in the cache returns null below without
        // an event.
        if (std::holds_alternative<_Direct>(*entry))
            _event({{QStringLiteral("route"), QStringLiteral("direct")},
                    {QStringLiteral("check"), QStringLiteral("format")}});
    }
    if (const auto* sequences = std::get_if<_Sequences>(&*entry)) {
        HlsMedia media = sequences->media;
        co_return co_await _planSequences(std::move(media), span, read);
    }
    if (const auto* fragments = std::get_if<_Fragments>(&*entry)) {
        auto cursor = fragments->cursor;
        co_return co_await _planFragments(key, url, std::move(cursor), span, policy, read);
    }
    co_return std::shared_ptr<RemoteAudioPlan>();
}

// Delivers all pieces or none: a failure deletes the files written so far and, unless it was a
// cancellation, gives null. On success the files stay on disk, and the plan object does not delete
// them.
QCoro::Task<std::shared_ptr<RemoteAudioPlan>> RemoteAudioPlanner::_planSequences(HlsMedia media, AudioSpan span,
                                                                                  ReadFunction read) {
    const auto pieces = planHlsPieces(media, span.start, span.end);
    if (!pieces)
        co_return std::shared_ptr<RemoteAudioPlan>();
    QElapsedTimer watch;
    watch.start();
    auto plan = std::make_shared<RemotePiecesPlan>();
    plan->origin = span.start;
    int segments = 0;
    // Each gateway read waits mostly on a round trip, so the next few
    // segments are already on their way while one is written; the bodies
    // still go into the piece files in playlist order. Reads left in flight
    // by a failure finish in the background and are dropped.
    std::vector<HlsSegment> order;
    // Bodies are matched to pieces by position alone, so this flat list must follow the same
    // nesting as the write loops below.
    for (const auto& piece : *pieces)
        for (const auto& segment : piece.segments)
            order.push_back(segment);
    std::deque<QCoro::Task<RemoteRead>> ahead;
    std::size_t next = 0;
    // QCoro tasks start when called, so filling the queue is what sends the requests. With six
    // segments, 0 to 3 start together and 4 starts after 0 is written. The read being waited for
    // counts among the four.
    const auto readAhead = [&] {
        while (ahead.size() < kSegmentReadsAhead && next < order.size()) {
            const HlsSegment& segment = order[next++];
            ahead.push_back(read(segment.uri, segment.rangeStart, segment.rangeEnd, kSegmentLimit));
        }
    };
    std::exception_ptr failure;
    try {
        for (const auto& piece : *pieces) {
            // The span is shifted to the file's own timeline: a piece with base 12 covering 14 to
            // 20 gives 2 to 8.
            RemoteAudioFile file{_nextFile(QStringLiteral("ov-seq-"), QStringLiteral(".ts")),
                                 AudioSpan{piece.start - piece.base, piece.end - piece.base}, piece};
            // Listed before the file is opened, so the clean-up below also reaches a half-written
            // one.
            plan->files.append(file);
            QFile out(file.path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw RemoteHttpError(QStringLiteral("piece file not writable"));
            for (qsizetype i = 0; i < piece.segments.size(); ++i) {
                readAhead();
                // The queue cannot be empty here, because readAhead has just added the current
                // segment if it was not already in flight.
                const RemoteRead body = co_await std::move(ahead.front());
                ahead.pop_front();
                if (out.write(body.body) != body.body.size())
                    throw RemoteHttpError(QStringLiteral("piece file not writable"));
                ++segments;
            }
            out.close();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        for (const auto& file : plan->files)
            QFile::remove(file.path);
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        _event({{QStringLiteral("route"), QStringLiteral("direct")},
                {QStringLiteral("check"), QStringLiteral("sequence_read_failed")},
                {QStringLiteral("error"), scrubbedErrorLine(errorText(failure))}});
        co_return std::shared_ptr<RemoteAudioPlan>();
    }
    _event({{QStringLiteral("route"), QStringLiteral("sequences")},
            {QStringLiteral("pieces"), plan->files.size()},
            {QStringLiteral("segments"), segments},
            {QStringLiteral("ms"), watch.elapsed()}});
    co_return std::shared_ptr<RemoteAudioPlan>(plan);
}

// Lays the parts out one after another behind the header and writes only those marked copy.
// Skipped parts still take up their length, which keeps the offsets of later data. With a header
// of 100, a skipped 500 and a copied 200, the write happens at 600 and the file ends at 800. A
// failure can leave a partial file, which the caller has to delete.
QCoro::Task<> RemoteAudioPlanner::writeFragmentsFile(QString path, Fmp4WindowPlan plan,
                                                     std::function<QCoro::Task<QByteArray>(qint64, qint64)> copy) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RemoteAudioException(QStringLiteral("fragment copy"));
    if (file.write(plan.header) != plan.header.size())
        throw RemoteAudioException(QStringLiteral("fragment copy"));
    qint64 position = plan.header.size();
    for (const auto& part : plan.parts) {
        if (part.copy) {
            if (!file.seek(position))
                throw RemoteAudioException(QStringLiteral("fragment copy"));
            const QByteArray bytes = co_await copy(part.start, part.end);
            if (file.write(bytes) != bytes.size())
                throw RemoteAudioException(QStringLiteral("fragment copy"));
        }
        position += part.length();
    }
    // Gives a skipped part at the end its length too, as no write has extended the file over it.
    if (!file.resize(position))
        throw RemoteAudioException(QStringLiteral("fragment copy"));
    file.close();
}

// Media found unusable gives null and is remembered as direct. A spent budget or a failed read
// throws instead and leaves the cached cursor in place for the next plan.
QCoro::Task<std::shared_ptr<RemoteAudioPlan>> RemoteAudioPlanner::_planFragments(QString key, QString url,
                                                                                  std::shared_ptr<Fmp4Cursor> cursor,
                                                                                  AudioSpan span, RuntimePolicy policy,
                                                                                  ReadFunction read) {
    // Zero turns this path off for one plan; the cached verdict stays, so a later policy can turn
    // it on again.
    if (policy.number("source", "fragmentCursor") == 0) {
        _event({{QStringLiteral("route"), QStringLiteral("direct")},
                {QStringLiteral("check"), QStringLiteral("disabled")}});
        co_return std::shared_ptr<RemoteAudioPlan>();
    }
    QElapsedTimer watch;
    watch.start();
    // Shared because the range function is copied into the copy function; both add to one total,
    // which feeds the events.
    auto count = std::make_shared<qint64>(0);
    Fmp4RangeFunction range = [read, url, count](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
        QString target = url;
        std::optional<qint64> from = start;
        std::optional<qint64> to = end;
        const RemoteRead answer = co_await read(target, from, to, end - start);
        // The cursor gets exactly the asked bytes or an exception; a range reaching past the end
        // of the resource fails here.
        if (answer.body.size() != end - start)
            throw RemoteAudioException(QStringLiteral("short range"));
        *count += answer.body.size();
        co_return answer.body;
    };
    const double jump = policy.number("source", "fragmentJumpMs") / 1000.0;
    Fmp4WindowPlan window;
    std::exception_ptr failure;
    try {
        window = co_await cursor->plan(range, span.start, span.end, jump);
    } catch (const Fmp4Unusable& unusable) {
        // The offset becomes the byte hint that openPath adds for late starts. Storing by key also
        // works when the entry was pushed out during the wait.
        _store(key, _Direct{std::nullopt, std::nullopt, unusable.offset()});
        _event({{QStringLiteral("route"), QStringLiteral("direct")}, {QStringLiteral("check"), unusable.reason()}});
        co_return std::shared_ptr<RemoteAudioPlan>();
    } catch (const Fmp4BudgetExceeded&) {
        _event({{QStringLiteral("route"), QStringLiteral("cursor")},
                {QStringLiteral("check"), QStringLiteral("budget")},
                {QStringLiteral("bytes"), *count},
                {QStringLiteral("ms"), watch.elapsed()}});
        throw RemoteAudioException(QStringLiteral("fragment budget"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        _event({{QStringLiteral("route"), QStringLiteral("cursor")},
                {QStringLiteral("check"), QStringLiteral("read_failed")},
                {QStringLiteral("error"), scrubbedErrorLine(errorText(failure))}});
        throw RemoteAudioException(QStringLiteral("fragment read"));
    }
    const QString path = _nextFile(QStringLiteral("ov-frag-"), QStringLiteral(".mp4"));
    // Holding the cursor keeps it alive even if the cache drops its entry while the file is
    // written.
    std::function<QCoro::Task<QByteArray>(qint64, qint64)> copy = [cursor, range](qint64 start, qint64 end) {
        return cursor->copy(range, start, end);
    };
    try {
        co_await writeFragmentsFile(path, window, copy);
    } catch (...) {
        failure = std::current_exception();
    }
    // The partial copy is deleted before either exception leaves.
    if (failure) {
        QFile::remove(path);
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        throw RemoteAudioException(QStringLiteral("fragment copy"));
    }
    // readBytes counts the bytes fetched for planning as well as those for copying.
    QVariantMap done{{QStringLiteral("route"), window.route},
                     {QStringLiteral("fragments"), window.fragments},
                     {QStringLiteral("fileBytes"), window.bytes()},
                     {QStringLiteral("copyBytes"), window.copyBytes()},
                     {QStringLiteral("readBytes"), *count},
                     {QStringLiteral("ms"), watch.elapsed()}};
    if (window.outcome)
        done.insert(QStringLiteral("readJump"), *window.outcome);
    _event(done);
    auto plan = std::make_shared<RemoteFragmentsPlan>();
    // The span is passed on unshifted, unlike that of the sequence pieces.
    plan->file = RemoteAudioFile{path, span, std::nullopt};
    co_return std::shared_ptr<RemoteAudioPlan>(plan);
}

}  // namespace orvelle
