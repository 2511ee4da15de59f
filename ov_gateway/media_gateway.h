#pragma once
// The local media gateway: an HTTP server on 127.0.0.1 inside the app that
// serves registered remote sources to the player and the extractor. Every
// local URL carries a per-run secret, the source id, a token of the upstream
// target and a local name:
//   http://127.0.0.1:<port>/<secret>/<source id>/<target token>/<name>
// The secret lives only in memory; requests without it get 404 and nothing else.

#include "app/core/base/clock.h"
#include "app/core/base/http_server.h"
#include "app/core/base/task_scope.h"
#include "ov_gateway/fallback_transport.h"
#include "ov_gateway/open_diagnostics.h"
#include "ov_gateway/pending.h"
#include "ov_gateway/upstream.h"
#include "ov_protocol/runtime_policy.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

namespace orvelle {

// A request the router cannot read (an unknown target, a bad header).
class GatewayFormatError : public std::runtime_error {
public:
    explicit GatewayFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

struct GatewayStats {
    std::int64_t upstreamRequests = 0;
    std::int64_t upstreamBytes = 0;
    std::int64_t servedRequests = 0;
    std::int64_t cacheHits = 0;
    std::int64_t maxConcurrentUpstream = 0;
    std::int64_t abandonedResponses = 0;
    std::int64_t throttledRequests = 0;
    std::int64_t hedgedRequests = 0;

    nlohmann::ordered_json toJson() const;
};

// One byte-range slice of an HLS target: its start time in the playlist and
// the slice that follows it.
struct SliceRef {
    QString target;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
struct SliceEntry {
    std::optional<double> at;
    std::optional<SliceRef> next;
};
// Slices of each target text, by (start, end) with the end exclusive.
using SliceTable = QHash<QString, std::map<std::pair<std::int64_t, std::int64_t>, SliceEntry>>;

// Which variant of a master playlist is kept.
enum class HlsVariantPick { highest, lowest };
// "HlsVariantPick.highest", "HlsVariantPick.lowest".
QString hlsVariantPickText(HlsVariantPick pick);

// A snapshot of the reads of one source that wait for the playhead.
struct ParkedReads {
    struct Read {
        std::chrono::milliseconds age{0};
        // Seconds ahead of the playhead, when known.
        std::optional<double> ahead;
    };
    std::optional<double> playhead;
    std::vector<Read> reads;

    std::optional<double> minAhead() const;
    int parkedWithin(std::chrono::milliseconds duration) const;
};

// How a source is registered.
struct GatewaySourceOptions {
    // A refusal before the player confirmed playback stops the source at once.
    bool stopBeforeConfirmed = false;
    // Defaults: the policy's "app" "refusalPauseMs" and "fallbackMs".
    std::optional<std::chrono::milliseconds> refusalPause;
    std::optional<std::chrono::milliseconds> fallbackDelay;
    // Told the playhead (or none) and the status when the source stops.
    std::function<void(std::optional<double>, int)> onStopped;
    // The two legs of the source's transport; by default each is a native
    // transport over its own client (own connection pool and cookies).
    std::shared_ptr<UpstreamTransport> native;
    std::shared_ptr<UpstreamTransport> fallback;
};

class MediaGateway : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using EventSink = std::function<void(const QString& name, const Json& props)>;

    // One registered source.
    struct Source {
        Source(Clock& clock, RuntimePolicy policy);
        ~Source() { *_alive = false; }
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        RuntimePolicy policy;
        QString id;
        std::shared_ptr<FallbackTransport> transport;
        std::int64_t blockBytes = 0;
        std::chrono::milliseconds refusalPause{0};
        std::function<void(std::optional<double>, int)> onStopped;
        OpenDiagnostics diagnostics;
        bool hadSuccess = false;
        bool refused = false;
        bool stopBeforeConfirmed = false;
        bool confirmed = false;
        bool longTargetReported = false;
        std::optional<int> stopStatus;
        // Monotonic milliseconds of the gateway's clock.
        qint64 createdAt = 0;
        std::optional<qint64> stoppedAt;
        std::optional<qint64> pausedUntil;
        std::optional<PendingSignal> probe;
        std::int64_t refusals = 0;
        std::int64_t active = 0;
        std::deque<PendingSignal> waiting;
        std::deque<PendingSignal> urgentWaiting;
        QHash<QString, std::int64_t> sizes;
        std::optional<double> playhead;
        std::optional<double> duration;
        std::deque<std::int64_t> recentMs;
        QHash<QString, int> generations;
        QHash<QString, double> segmentTimes;
        QHash<QString, QString> nextSegment;
        SliceTable slices;
        QSet<QString> rangedTargets;
        QSet<QString> wholeTargets;
        std::deque<double> recentRates;
        // Reads waiting for the playhead, oldest first.
        struct Parked {
            qint64 since = 0;
            std::function<std::optional<double>()> ahead;
        };
        std::list<std::shared_ptr<Parked>> parked;
        // Targets whose whole body passed the whole-body cap: served by ranges.
        QSet<QString> oversizeTargets;

        // Blocks per upstream read: the median request time over `latency`,
        // between 1 and `largest`.
        std::int64_t runBlocks(std::chrono::milliseconds latency, std::int64_t largest) const;

        int generation(const QString& kind) const { return generations.value(kind, 0); }
        int bump(const QString& kind);

        // Runs `action` in one of the source's three upstream slots; urgent
        // waiters get a free slot first.
        template <typename T>
        QCoro::Task<T> limited(GatewayStats& stats, std::function<QCoro::Task<T>()> action, bool urgent = false);

        // Admission of one upstream request: true when it goes out as the probe after a pause.
        QCoro::Task<bool> admit();
        void _settleProbe();
        // True when the source has just been stopped.
        bool noteStatus(int status, bool probe);
        void _expire(int status);
        void recordMs(std::int64_t ms);
        void recordRate(std::int64_t bytes, std::int64_t ms);
        bool steady(std::int64_t bytes, std::int64_t ms) const;
        std::chrono::microseconds hedgeDelay(std::chrono::microseconds base) const;
        std::optional<qint64> stoppedAfter() const;

        // Slot bookkeeping behind `limited`.
        QCoro::Task<> _takeSlot(GatewayStats& stats, bool urgent);
        void _freeSlot();

    private:
        Clock* _clock;
        // Cleared when the source goes (released, or its gateway closed)
        // while upstream work it admitted still runs.
        std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
        friend class MediaGateway;
    };

    explicit MediaGateway(EventSink onEvent = {}, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~MediaGateway() override;

    // Switches read on every use; the container points them at the web speed policy.
    std::function<bool()> extractHead = [] { return true; };
    std::function<bool()> hedgeSteady = [] { return false; };
    EventSink onEvent;
    GatewayStats stats;
    std::map<QString, std::unique_ptr<Source>> sources;

    // The byte cache, least recently used first, shared by all sources.
    std::list<std::pair<QString, QByteArray>> cache;
    QHash<QString, Pending<QByteArray>> inFlight;
    std::int64_t cacheBytes = 0;
    std::int64_t cacheBudget = 268435456;
    // Whole bodies (segments, keys, playlists) are never held above this.
    std::int64_t wholeLimit = 67108864;

    // Binds 127.0.0.1 on a free port. Throws HttpServerBindError.
    QCoro::Task<> start();
    // Makes sure the listener answers; true when it had to bind a new one.
    // Concurrent callers share one check.
    QCoro::Task<bool> ensureListening(std::chrono::milliseconds probe = std::chrono::seconds(2));
    // Wall-clock milliseconds of the last re-bind by ensureListening, or none.
    std::optional<qint64> lastRebindAt() const { return _lastRebindAt; }

    // Registers `target` and returns the local URL of it (add the query
    // "client=extract" for the extractor).
    QUrl addSource(const QUrl& target, RuntimePolicy policy, GatewaySourceOptions options = {});

    // Per-source operations; each finds its source by the URL's second path
    // segment and does nothing (or answers none or false) without one.
    void release(const QUrl& url);
    QUrl relocate(const QUrl& url) const;
    void updatePlayhead(const QUrl& url, double playhead, std::optional<double> duration = std::nullopt);
    bool servedIframesOnly(const QUrl& url) const;
    std::optional<int> stoppedStatus(const QUrl& url) const;
    std::optional<qint64> stoppedAfter(const QUrl& url) const;
    std::optional<int> refusedBeforePlayback(const QUrl& url) const;
    void confirmPlayback(const QUrl& url);
    std::optional<QString> upstreamFailures(const QUrl& url) const;
    std::optional<OpenCounts> openCounts(const QUrl& url) const;
    std::optional<Json> openDiagnostics(const QUrl& url) const;
    std::optional<ParkedReads> parkedReads(const QUrl& url) const;

    std::optional<quint16> port() const { return _port; }
    HttpServer* server() const { return _server.get(); }
    bool listenerEnded() const { return _listenerEnded; }
    Source* sourceOf(const QUrl& url) const;

    // The road of one upstream request: admission, deadline, retries, hedging.
    // `maxBody` above zero: a longer body fails with UpstreamBodyTooLarge.
    QCoro::Task<UpstreamResponse> _upstream(Source& source, QUrl target, std::optional<qint64> start = std::nullopt,
                                            std::optional<qint64> end = std::nullopt, qint64 maxBody = 0);
    QCoro::Task<UpstreamResponse> _upstreamOnce(Source& source, QUrl target, std::optional<qint64> start,
                                                std::optional<qint64> end, qint64 maxBody = 0);
    QCoro::Task<UpstreamResponse> _upstreamAdmitted(Source& source, QUrl target, std::optional<qint64> start,
                                                    std::optional<qint64> end, bool probe, qint64 maxBody = 0);
    // The first answer 200 or 206; else the last answer; else the last error.
    static QCoro::Task<UpstreamResponse> _firstOk(std::vector<Pending<UpstreamResponse>> pending);

    QCoro::Task<HttpServerResponse> _handle(HttpServerRequest request);
    QCoro::Task<bool> _answers(quint16 port, std::chrono::milliseconds limit);
    void _attach(std::unique_ptr<HttpServer> server);
    QUrl _localUrl(Source& source, const QUrl& target, const QString& name);
    static QString _kindOf(const QUrl& target, bool segment, const std::optional<QString>& role = std::nullopt);
    static bool _isPlaylistPath(const QString& path);

    // The routes of the served names; each answers a request for `target` of `source`.
    QCoro::Task<HttpServerResponse> _servePlaylist(Source& source, QUrl target, HttpServerRequest request);
    QCoro::Task<HttpServerResponse> _serveRanged(Source& source, QUrl target, HttpServerRequest request);
    QCoro::Task<HttpServerResponse> _serveWhole(Source& source, QUrl target, HttpServerRequest request,
                                                QString name);

    // Ranges: the request's range of a target of `size` bytes, end exclusive.
    // Throws GatewayFormatError for "bytes=-" and numbers beyond 63 bits.
    static std::optional<std::pair<qint64, qint64>> _parseRange(const std::optional<QByteArray>& header, qint64 size);
    static qint64 _writeRange(const HttpServerRequest& request, HttpServerResponse& response, const QByteArray& bytes,
                              qint64 size);

    // The byte cache.
    QCoro::Task<QByteArray> _cached(QString key, std::function<QCoro::Task<QByteArray>()> load);
    void _put(const QString& key, QByteArray bytes);
    // A whole target's body, kept as its blocks; learns the target's size.
    void _putBlocks(Source& source, const QString& text, const QByteArray& body);
    bool _cacheHas(const QString& key) const;
    // The entry without touching its recency or counting a hit.
    std::optional<QByteArray> _cachePeek(const QString& key) const;

    // One ranged read through the source's request slots, its body capped at
    // `cap`: an upstream that ignores the range and sends more fails as such.
    QCoro::Task<UpstreamResponse> _rangedRead(Source& source, QUrl target, qint64 start, qint64 end, qint64 cap,
                                              bool urgent);
    QCoro::Task<QByteArray> _block(Source& source, QUrl target, qint64 index, bool urgent = false);
    qint64 _fetchRun(Source& source, const QUrl& target, qint64 first, qint64 count, bool urgent);
    QCoro::Task<> _waitForWindow(const HttpServerRequest& request, Source& source, std::function<bool()> inWindow,
                                 std::function<bool()> gone, std::function<std::optional<double>()> ahead);

    // Whole bodies, slices and probes.
    QCoro::Task<QByteArray> _fetchWhole(Source& source, QUrl target, bool urgent = false);
    QCoro::Task<std::optional<HttpServerResponse>> _serveSlice(Source& source, QUrl target, HttpServerRequest request);
    QCoro::Task<QByteArray> _fetchSlice(Source& source, QUrl target, qint64 start, qint64 end, bool urgent);
    QCoro::Task<QByteArray> _readSlice(Source& source, QUrl target, qint64 start, qint64 end);
    static QString _sliceKey(const Source& source, const QUrl& target, qint64 start, qint64 end);
    int _ahead(const HttpServerRequest& request, Source& source, std::optional<double> time);
    static std::optional<std::pair<qint64, qint64>> _boundedProbe(const HttpServerRequest& request,
                                                                  const Source& source);
    QCoro::Task<std::optional<HttpServerResponse>> _serveProbe(Source& source, QUrl target, HttpServerRequest request);
    QCoro::Task<std::optional<HttpServerResponse>> _serveSizeProbe(Source& source, QUrl target,
                                                                   HttpServerRequest request, qint64 start,
                                                                   qint64 end);

    // Playlists.
    using UriMapper = std::function<QString(const QUrl& resolved, const std::optional<QString>& role)>;
    static QString rewritePlaylist(const QString& text, const QUrl& playlistUrl, const UriMapper& map,
                                   bool keepSubtitles, HlsVariantPick pick);
    static std::optional<int> _pickVariant(const QStringList& lines, HlsVariantPick pick);
    static QHash<QString, QString> _variantGroups(const QStringList& lines, int position);
    static QHash<QString, QSet<QString>> _renditionLanguages(const QStringList& lines);
    static bool _orphanRendition(const QString& line, const QHash<QString, QString>& groups,
                                 const QHash<QString, QSet<QString>>& languages);
    static std::optional<QString> _mediaAttr(const QString& line, const QString& name);
    static QString _mediaLanguage(const QString& line);
    // Notes segment times, order and slices of a media playlist. Throws
    // GatewayFormatError for a segment duration that is not a number.
    static void _noteSegments(const QString& text, const QUrl& playlistUrl, bool extractHead,
                              QHash<QString, double>& segmentTimes, QHash<QString, QString>& nextSegment,
                              SliceTable& slices);
    // Lines as a line splitter gives them: no empty last line for a final line end.
    static QStringList _lines(const QString& text);

    // A failure's text as it may enter an event: first line, no address, no secret.
    QString _safeText(const QString& text) const;
    void _emit(const QString& name, const Json& props);

    // The loads and read-aheads running in the background.
    TaskScope& tasks() { return _tasks; }

private:
    struct ServerDeleter {
        void operator()(HttpServer* server) const;
    };
    QCoro::Task<bool> _check(std::chrono::milliseconds probe);
    QCoro::Task<UpstreamResponse> _fetchWithRetries(Source& source, QUrl target, std::optional<qint64> start,
                                                    std::optional<qint64> end, qint64 deadline,
                                                    UpstreamProgress progress, qint64 maxBody);
    const QString& _secret() const;
    bool _isSecret(const QString& segment) const;

    struct RangedRead;
    QCoro::Task<> _streamRange(HttpBodyStream& stream, std::shared_ptr<RangedRead> read);
    QCoro::Task<> _runLoad(QString key, std::function<QCoro::Task<QByteArray>()> load, Pending<QByteArray> pending);
    QCoro::Task<QByteArray> _loadBlock(Source& source, QUrl target, qint64 index, bool urgent);
    QCoro::Task<> _runFetch(Source& source, QUrl target, qint64 first, std::vector<Pending<QByteArray>> taken,
                            bool urgent);
    QCoro::Task<> _loadAhead(QCoro::Task<QByteArray> load);
    bool _playheadWindow(const Source& source, const QString& target, const HttpServerRequest& request,
                         qint64 block) const;
    std::optional<double> _blockTime(const Source& source, const QString& target, qint64 block) const;
    std::list<std::pair<QString, QByteArray>>::iterator _cacheFind(const QString& key);
    std::list<std::pair<QString, QByteArray>>::const_iterator _cacheFind(const QString& key) const;
    QHash<QString, std::list<std::pair<QString, QByteArray>>::iterator> _cacheIndex;

    Clock& _clock;
    std::unique_ptr<HttpServer, ServerDeleter> _server;
    std::optional<quint16> _port;
    bool _listenerEnded = false;
    std::optional<qint64> _lastRebindAt;
    std::optional<Pending<bool>> _listening;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    TaskScope _tasks{QStringLiteral("media gateway")};
};

template <typename T>
QCoro::Task<T> MediaGateway::Source::limited(GatewayStats& stats, std::function<QCoro::Task<T>()> action,
                                              bool urgent) {
    const std::shared_ptr<bool> alive = _alive;
    auto taking = _takeSlot(stats, urgent);
    co_await taking;
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        auto acting = action();
        result.emplace(co_await std::move(acting));
    } catch (...) {
        failure = std::current_exception();
    }
    // A source gone meanwhile has no slots left to give back.
    if (*alive)
        _freeSlot();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace orvelle
