/*
 * Runs an HTTP server on the loopback interface that serves registered upstream targets under
 * local addresses. addSource stores a source with its own transport and returns an address made of
 * the secret, the source id, an encoded target and a name; _handle takes such an address apart
 * again and lets the name choose the serving routine. The other public queries find their source
 * through the same address. ensureListening replaces a listener that no longer answers, and
 * relocate then moves old addresses to the new port. start has to run before the addresses carry a
 * port.
 */
#include "ov_gateway/media_gateway.h"

#include "app/core/base/http_client.h"
#include "app/core/base/log_scrub.h"
#include "app/core/base/with_timeout.h"
#include "ov_gateway/native_transport.h"
#include "ov_gateway/target_token.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <cmath>

namespace orvelle {

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// The URL-safe Base64 alphabet has no slash, so a token is a single path segment: 12 bytes give 16
// characters, 9 bytes give 12.
QString randomToken(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString firstLine(const QString& text) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    QString line = end < 0 ? text : text.left(end);
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

// The per-run secret: made at its first use, kept only in this process's memory.
const QString& runSecret() {
    // A function-local static is created once per process, so all gateways in it accept the same
    // secret and addresses survive a change of listener.
    static const QString secret = randomToken(12);
    return secret;
}

// A segment compared with the secret in time that does not depend on where
// they differ.
bool sameSecret(const QString& candidate, const QString& secret) {
    const QByteArray a = candidate.toUtf8();
    const QByteArray b = secret.toUtf8();
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Runs over the whole secret whatever the candidate's length. Missing candidate bytes count as
    // 0, and a different length has already set diff.
    for (qsizetype i = 0; i < b.size(); ++i)
        diff |= static_cast<unsigned char>(b[i]) ^ static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    return diff == 0;
}

QCoro::Task<HttpServerResponse> notFound() { co_return HttpServerResponse::empty(404); }

// The QPointer turns null when the gateway is destroyed, so a request that arrives later gets a
// 404 instead of a dangling call.
std::unique_ptr<HttpServer> makeListener(QPointer<MediaGateway> gateway) {
    // The handler only starts the gateway's coroutine: a capturing coroutine
    // lambda would lose its captures when the listener goes first.
    return std::make_unique<HttpServer>([gateway](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        if (!gateway)
            return notFound();
        return gateway->_handle(std::move(request));
    });
}

// Keeps an object until the events already queued have run: a closed
// client's aborted requests resume through queued calls.
template <typename T>
void releaseLater(std::unique_ptr<T> object) {
    // A shared pointer because the queued function should be copyable, which a captured unique_ptr
    // would prevent. The object dies with the last copy, after the queued call has run.
    std::shared_ptr<T> holder(std::move(object));
    QMetaObject::invokeMethod(QCoreApplication::instance(), [holder] {}, Qt::QueuedConnection);
}

}  // namespace

nlohmann::ordered_json GatewayStats::toJson() const {
    return {
        {"upstreamRequests", upstreamRequests},   {"upstreamBytes", upstreamBytes},
        {"servedRequests", servedRequests},       {"cacheHits", cacheHits},
        {"maxConcurrentUpstream", maxConcurrentUpstream}, {"abandonedResponses", abandonedResponses},
        {"throttledRequests", throttledRequests}, {"hedgedRequests", hedgedRequests},
    };
}

MediaGateway::Source::Source(Clock& clock, RuntimePolicy p) : policy(std::move(p)), diagnostics(clock), _clock(&clock) {}

// Raises the count kept for one kind of client and returns the new value.
int MediaGateway::Source::bump(const QString& kind) {
    const int next = generation(kind) + 1;
    generations.insert(kind, next);
    return next;
}

// The time from the source's creation to its stop, or none while it has not stopped.
std::optional<qint64> MediaGateway::Source::stoppedAfter() const {
    if (!stoppedAt)
        return std::nullopt;
    return *stoppedAt - createdAt;
}

void MediaGateway::ServerDeleter::operator()(HttpServer* server) const {
    server->close();
    // Deleted from the event loop rather than here, so a call still running inside the server can
    // return first.
    server->deleteLater();
}

MediaGateway::MediaGateway(EventSink sink, Clock& clock, QObject* parent)
    : QObject(parent), onEvent(std::move(sink)), _clock(clock) {}

// Suspended coroutines hold a copy of this flag and test it before they use the gateway again.
MediaGateway::~MediaGateway() { *_alive = false; }

const QString& MediaGateway::_secret() const { return runSecret(); }

bool MediaGateway::_isSecret(const QString& segment) const { return sameSecret(segment, _secret()); }

// Error texts can quote a gateway address, so the secret is cut out before the text goes into an
// event.
QString MediaGateway::_safeText(const QString& text) const {
    QString line = firstLine(text);
    line.replace(_secret(), QStringLiteral("[redacted]"));
    return scrubLogText(line);
}

void MediaGateway::_emit(const QString& name, const Json& props) {
    if (!onEvent)
        return;
    try {
        onEvent(name, props);
    } catch (...) {
    }
}

QCoro::Task<> MediaGateway::start() {
    auto listener = makeListener(this);
    // Port 0 lets the system pick a free port, which _attach reads back.
    listener->listen(QHostAddress(QHostAddress::LocalHost), 0);
    _attach(std::move(listener));
    co_return;
}

void MediaGateway::_attach(std::unique_ptr<HttpServer> server) {
    // The previous server, if any, goes through ServerDeleter: closed now, deleted later.
    _server.reset(server.release());
    _port = _server->port();
    // The handlers compare against this pointer, so late signals of a replaced server do not mark
    // the new one as ended. Its destroyed signal, for one, arrives after the replacement.
    HttpServer* current = _server.get();
    connect(current, &HttpServer::listenerError, this, [this, current](const QString& message) {
        if (_server.get() != current)
            return;
        _listenerEnded = true;
        _emit(QStringLiteral("gateway_listener_error"), {{"error", _safeText(message).toStdString()}});
    });
    connect(current, &QObject::destroyed, this, [this, current] {
        if (_server.get() == current)
            _listenerEnded = true;
    });
}

// Asks through a real connection whether the listener on this port still responds. _handle answers
// the path with 204, and a program that had taken over the port would not know the secret.
QCoro::Task<bool> MediaGateway::_answers(quint16 port, std::chrono::milliseconds limit) {
    std::unique_ptr<HttpClient> client = createHttpClient();
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/%2/alive").arg(port).arg(_secret()));
    request.connectTimeout = limit;
    request.timeout = limit;
    request.totalTimeout = limit;
    request.followRedirects = false;
    bool answered = false;
    try {
        auto sending = client->send(request);
        const QString operation = QStringLiteral("gateway probe");
        std::function<void(HttpResponse)> onLate;
        const HttpResponse response = co_await withTimeout(std::move(sending), limit, _clock, operation, onLate);
        answered = response.status == 204;
    } catch (...) {
        // A timeout, a refused connection and any other error all count as no answer.
        answered = false;
    }
    client->close();
    releaseLater(std::move(client));
    co_return answered;
}

// True means the listener was replaced, so addresses may need relocate; false means it still
// answers or was never started. Calls made during a running check share its result, so two callers
// do not rebind at the same time.
QCoro::Task<bool> MediaGateway::ensureListening(std::chrono::milliseconds probe) {
    if (_listening) {
        Pending<bool> shared = *_listening;
        co_await shared.wait();
        co_return shared.result();
    }
    auto checking = _check(probe);
    Pending<bool> check = Pending<bool>::start(std::move(checking));
    // A check that finished at once is not stored, so the next call starts a new one.
    if (check.isDone())
        co_return check.result();
    _listening = check;
    auto alive = _alive;
    co_await check.wait();
    // Cleared so that a later call checks again. The member may only be touched while the gateway
    // lives.
    if (*alive)
        _listening.reset();
    co_return check.result();
}

QCoro::Task<bool> MediaGateway::_check(std::chrono::milliseconds probe) {
    if (!_server || !_port)
        co_return false;
    auto alive = _alive;
    const quint16 oldPort = *_port;
    // A listener already known to have ended is replaced without spending the probe's time limit.
    if (!_listenerEnded) {
        const bool answers = co_await _answers(oldPort, probe);
        if (!*alive)
            co_return false;
        if (answers)
            co_return false;
    }
    // Closing is immediate here; nothing to wait for.
    _server->close();
    auto fresh = makeListener(this);
    bool samePort = true;
    try {
        // Keeping the port keeps addresses already handed out valid. Only a bind failure leads to
        // another port; other exceptions leave the check.
        fresh->listen(QHostAddress(QHostAddress::LocalHost), oldPort);
    } catch (const HttpServerBindError&) {
        samePort = false;
    }
    if (!samePort)
        fresh->listen(QHostAddress(QHostAddress::LocalHost), 0);
    _attach(std::move(fresh));
    // Cleared after the exchange, so nothing noted about the old listener carries over to the new
    // one.
    _listenerEnded = false;
    _lastRebindAt = _clock.nowMs();
    _emit(QStringLiteral("gateway_rebind"), {{"samePort", samePort}});
    co_return true;
}

// Registers a source and returns the local address for its target. A target that is not a web
// address throws before anything is stored; options that are set take precedence over the policy's
// values.
QUrl MediaGateway::addSource(const QUrl& target, RuntimePolicy policy, GatewaySourceOptions options) {
    if (!isWebUrl(target))
        throw std::invalid_argument("a gateway source needs an http or https address");
    auto source = std::make_unique<Source>(_clock, std::move(policy));
    do {
        source->id = randomToken(9);
    } while (sources.count(source->id) != 0);
    const RuntimePolicy& p = source->policy;
    const auto fallbackDelay = options.fallbackDelay.value_or(
        std::chrono::ceil<std::chrono::milliseconds>(p.duration("app", "fallbackMs")));
    std::shared_ptr<UpstreamTransport> native =
        options.native ? options.native : std::shared_ptr<UpstreamTransport>(makeNativeTransport(_clock));
    // Without a given fallback the second leg is a separate native transport, not the same object
    // as the first.
    std::shared_ptr<UpstreamTransport> fallback =
        options.fallback ? options.fallback : std::shared_ptr<UpstreamTransport>(makeNativeTransport(_clock));
    source->transport = std::make_shared<FallbackTransport>(std::move(native), std::move(fallback), fallbackDelay, _clock);
    // At least one KiB, so the block size cannot be zero: a policy count of 0 gives 1024, and 256
    // gives 262144.
    source->blockBytes = std::max<std::int64_t>(1, p.count("app", "gatewayBlockKiB")) * 1024;
    source->refusalPause = options.refusalPause.value_or(
        std::chrono::ceil<std::chrono::milliseconds>(p.duration("app", "refusalPauseMs")));
    source->stopBeforeConfirmed = options.stopBeforeConfirmed;
    source->onStopped = std::move(options.onStopped);
    source->createdAt = _clock.monotonicMs();
    // Taken before the pointer moves into the map. The source itself stays where it is on the
    // heap, so the reference remains valid.
    Source& added = *source;
    sources.emplace(source->id, std::move(source));
    const QString name = _kindOf(target, false);
    return _localUrl(added, target, name);
}

QUrl MediaGateway::_localUrl(Source& source, const QUrl& target, const QString& name) {
    Source* s = &source;
    const QString token = encodeTargetToken(target, [this, s](qsizetype length) {
        if (s->longTargetReported)
            return;
        // Set before the event goes out, so a source reports a long target once however many
        // addresses are built for it.
        s->longTargetReported = true;
        _emit(QStringLiteral("gateway_long_target"), {{"length", std::int64_t(length)}});
    });
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(kLoopback);
    // Before start there is no port, and the address is built without one.
    if (_port)
        url.setPort(*_port);
    // _handle expects exactly these four segments in this order.
    url.setPath(QStringLiteral("/%1/%2/%3/%4").arg(_secret(), source.id, token, name));
    return url;
}

bool MediaGateway::_isPlaylistPath(const QString& path) { return path.toLower().endsWith(QLatin1String(".m3u8")); }

// The name returned here later picks the routine in _handle: a ".m3u8" ending serves a playlist,
// "media" serves ranges, anything else is served whole. A given role is used as it is.
QString MediaGateway::_kindOf(const QUrl& target, bool segment, const std::optional<QString>& role) {
    if (role)
        return *role;
    const QString path = target.path();
    if (_isPlaylistPath(path))
        return QStringLiteral("index.m3u8");
    if (!segment)
        return QStringLiteral("media");
    const QString last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    QString extension;
    // Only a dot in the last segment counts. "/v1.2/chunk" has none there and becomes "seg.ts",
    // while "/a/b.M4S" becomes "seg.m4s".
    if (last.contains(QLatin1Char('.')))
        extension = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    static const QStringList known = {QStringLiteral("ts"),  QStringLiteral("m4s"), QStringLiteral("aac"),
                                      QStringLiteral("m4a"), QStringLiteral("mp4"), QStringLiteral("mp3"),
                                      QStringLiteral("vtt"), QStringLiteral("webvtt")};
    if (!known.contains(extension))
        extension = QStringLiteral("ts");
    return QStringLiteral("seg.") + extension;
}

// Looks only at the second path segment. The port plays no part, so an address handed out before a
// rebind still finds its source.
MediaGateway::Source* MediaGateway::sourceOf(const QUrl& url) const {
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.size() < 4)
        return nullptr;
    const auto it = sources.find(segments[1]);
    return it == sources.end() ? nullptr : it->second.get();
}

void MediaGateway::release(const QUrl& url) {
    if (Source* source = sourceOf(url)) {
        const QUrlQuery query(url);
        // Raises the generation of the client kind named in the address; without a "client"
        // parameter the kind is empty.
        source->bump(query.queryItemValue(QStringLiteral("client"), QUrl::FullyDecoded));
    }
}

QUrl MediaGateway::relocate(const QUrl& url) const {
    // An address passes unchanged if it already has the current port, points to another host or
    // lacks the secret. Otherwise only the port changes, and path and query stay as they were.
    if (!_port || url.port() == int(*_port) || url.host() != kLoopback)
        return url;
    const QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty() || !_isSecret(segments.first()))
        return url;
    QUrl moved = url;
    moved.setPort(*_port);
    return moved;
}

void MediaGateway::updatePlayhead(const QUrl& url, double playhead, std::optional<double> duration) {
    Source* source = sourceOf(url);
    if (!source)
        return;
    source->playhead = playhead;
    // A missing, infinite, NaN, zero or negative duration leaves the last good one in place,
    // whereas the playhead is taken as given.
    if (duration && std::isfinite(*duration) && *duration > 0)
        source->duration = duration;
}

bool MediaGateway::servedIframesOnly(const QUrl& url) const {
    const Source* source = sourceOf(url);
    return source && source->diagnostics.iframesOnly;
}

std::optional<int> MediaGateway::stoppedStatus(const QUrl& url) const {
    const Source* source = sourceOf(url);
    return source ? source->stopStatus : std::nullopt;
}

std::optional<qint64> MediaGateway::stoppedAfter(const QUrl& url) const {
    const Source* source = sourceOf(url);
    return source ? source->stoppedAfter() : std::nullopt;
}

std::optional<int> MediaGateway::refusedBeforePlayback(const QUrl& url) const {
    const Source* source = sourceOf(url);
    // After confirmPlayback a stop no longer counts as a refusal before playback; stoppedStatus
    // still reports it.
    if (!source || source->confirmed)
        return std::nullopt;
    return source->stopStatus;
}

void MediaGateway::confirmPlayback(const QUrl& url) {
    if (Source* source = sourceOf(url))
        source->confirmed = true;
}

std::optional<QString> MediaGateway::upstreamFailures(const QUrl& url) const {
    const Source* source = sourceOf(url);
    if (!source || !source->transport)
        return std::nullopt;
    return source->transport->failures();
}

std::optional<OpenCounts> MediaGateway::openCounts(const QUrl& url) const {
    const Source* source = sourceOf(url);
    if (!source)
        return std::nullopt;
    return source->diagnostics.counts();
}

std::optional<MediaGateway::Json> MediaGateway::openDiagnostics(const QUrl& url) const {
    const Source* source = sourceOf(url);
    if (!source)
        return std::nullopt;
    // True as soon as a single host is routed to the fallback, even if others of this source
    // answer natively.
    const bool fallback = source->transport && source->transport->usingFallback();
    const std::optional<QString> transport = fallback ? QStringLiteral("webview") : QStringLiteral("native");
    return source->diagnostics.toProps(transport);
}

QCoro::Task<HttpServerResponse> MediaGateway::_handle(HttpServerRequest request) {
    const QStringList segments = request.pathSegments();
    // The liveness probe is not a served request.
    if (segments.size() == 2 && _isSecret(segments[0]) && segments[1] == QLatin1String("alive"))
        co_return HttpServerResponse::empty(204);
    ++stats.servedRequests;
    Source* source = nullptr;
    // A wrong secret, an unknown id and a wrong number of segments all end in the same 404.
    if (segments.size() == 4 && _isSecret(segments[0])) {
        const auto it = sources.find(segments[1]);
        if (it != sources.end())
            source = it->second.get();
    }
    if (!source)
        co_return HttpServerResponse::empty(404);
    if (request.method != "GET" && request.method != "HEAD")
        co_return HttpServerResponse::empty(404);

    OpenDiagnostics& diagnostics = source->diagnostics;
    ++diagnostics.requests;
    if (request.queryValue(QStringLiteral("client")) == QLatin1String("extract"))
        diagnostics.lastExtractRequestAt = _clock.nowMs();
    else
        diagnostics.lastPlayerRequestAt = _clock.nowMs();

    auto alive = _alive;
    // The exception is stored so that the alive flag can be tested before the handlers run: they
    // count in diagnostics, which belongs to a source owned by the gateway.
    std::exception_ptr failure;
    try {
        const std::optional<QUrl> target = decodeTargetToken(segments[2]);
        if (!target)
            throw GatewayFormatError(QStringLiteral("unknown target"));
        const QString name = segments[3];
        if (name.endsWith(QLatin1String(".m3u8"))) {
            HttpServerResponse response = co_await _servePlaylist(*source, *target, request);
            co_return response;
        }
        if (name == QLatin1String("media")) {
            HttpServerResponse response = co_await _serveRanged(*source, *target, request);
            co_return response;
        }
        HttpServerResponse response = co_await _serveWhole(*source, *target, request, name);
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return HttpServerResponse::empty(502);
    try {
        std::rethrow_exception(failure);
    } catch (const UpstreamException& e) {
        ++diagnostics.serveFailures;
        Json props = {{"error", _safeText(e.message()).toStdString()}, {"status", nullptr}};
        if (e.status())
            props["status"] = *e.status();
        _emit(QStringLiteral("gateway_upstream_error"), props);
        // The upstream's own status is passed on when it is a valid one, so 403 stays 403; no
        // status, or one such as 700, becomes 502.
        const int status = e.status().value_or(502);
        co_return HttpServerResponse::empty(status >= 100 && status <= 599 ? status : 502);
    } catch (const std::logic_error&) {
        // A fault in the program, not a failure of the request: left to the server.
        throw;
    } catch (const std::exception& e) {
        ++diagnostics.serveFailures;
        _emit(QStringLiteral("gateway_error"), {{"error", _safeText(QString::fromUtf8(e.what())).toStdString()}});
        co_return HttpServerResponse::empty(502);
    }
}

}  // namespace orvelle
