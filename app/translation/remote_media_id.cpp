/*
 * Finds an id for media read through a local gateway, going from the most specific source to the
 * least. resolveRemote first tries a site's own id, then a fingerprint of the file or HLS stream,
 * and at last an id made from the page. A duration mismatch or a std::logic_error ends the chain,
 * while other standard exceptions lead to the next step. The steps of a resolver share one Remote,
 * which each running coroutine keeps alive. The gateway helpers below fetch limited byte ranges
 * and compare gateway addresses.
 */
#include "app/translation/remote_media_id.h"

#include "app/core/base/http_client.h"
#include "app/core/base/log_scrub.h"
#include "app/telemetry/metrics.h"
#include "app/web/hls_identity.h"
#include "app/web/page_identity.h"
#include "app/web/page_url.h"
#include "app/web/site_media_ids.h"
#include "ov_gateway/gateway_origin.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/media_identity.h"

#include <QUrlQuery>

#include <exception>
#include <memory>
#include <stdexcept>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// An existing "client" item is removed first so that the name appears once: "?client=a&x=1"
// becomes "?x=1&client=extract".
QUrl withExtractQuery(QUrl address) {
    QUrlQuery query(address);
    query.removeAllQueryItems(QStringLiteral("client"));
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("extract"));
    address.setQuery(query);
    return address;
}

// Matches these two host names over plain http; https and the IPv6 loopback address do not count.
bool isLoopbackHttp(const QUrl& url) {
    const QString host = url.host().toLower();
    return url.scheme() == QLatin1String("http") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"));
}

QUrl withoutQuery(QUrl url) {
    // A null string removes the query together with its "?", whereas an empty one would leave the
    // "?" in place and make equal addresses differ.
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// The first line of an error's text as a mark may keep it: the gateway's
// per-run secret (the first path segment of its addresses), addresses and
// anything else secret-looking taken out.
QString markText(const std::exception& error, const QUrl& location) {
    QString line = QString::fromUtf8(error.what());
    const qsizetype end = line.indexOf(u'\n');
    if (end >= 0)
        line.truncate(end);
    if (isLoopbackHttp(location)) {
        // Must run on the raw line, where the segment still stands as it does in the address. Each
        // occurrence in the line is replaced.
        const QStringList segments = urlPathSegments(location);
        if (!segments.isEmpty() && !segments.first().isEmpty())
            line.replace(segments.first(), QStringLiteral("[redacted]"));
    }
    return scrubLogText(line);
}

// The content fingerprint of a progressive source read through the gateway;
// none when the gateway does not serve it by ranges. The source is closed
// whatever happens.
QCoro::Task<std::optional<QString>> progressiveMediaId(QUrl location, RuntimePolicy policy) {
    RangeReadLimits limits;
    limits.read = std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "identityReadMs"));
    limits.connect =
        std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "connectMs"));
    const QUrl address = withExtractQuery(std::move(location));
    QCoro::Task<std::unique_ptr<HttpByteRangeSource>> opening = HttpByteRangeSource::open(address, limits);
    std::unique_ptr<HttpByteRangeSource> bytes = co_await std::move(opening);
    if (!bytes)
        co_return std::nullopt;
    std::optional<QString> id;
    std::exception_ptr failure;
    try {
        QCoro::Task<MediaIdentity> fingerprint = computeMediaIdentity(*bytes, true);
        const MediaIdentity identity = co_await std::move(fingerprint);
        id = identity.id;
    } catch (...) {
        // The exception is held because co_await is not allowed inside a catch handler, and
        // closing the source has to be awaited. It is rethrown once the source is closed.
        failure = std::current_exception();
    }
    QCoro::Task<> closing = bytes->close();
    co_await std::move(closing);
    if (failure)
        std::rethrow_exception(failure);
    co_return id;
}

// The state shared by the steps of one resolver. Metrics is held by reference and must outlive the
// resolver and its running tasks.
struct Remote {
    Metrics& metrics;
    RemoteMediaIdOptions options;

    qint64 now() const { return options.clock->monotonicMs(); }
    std::optional<QString> pageId();
};

// The id of a video of a site with ids of its own, once the stream or file
// is proven to be that video; none otherwise, also when a proof fails.
QCoro::Task<std::optional<QString>> dedicatedMediaId(std::shared_ptr<Remote> self, MediaIdSource source) {
    RemoteMediaIdOptions& options = self->options;
    const QUrl origin(source.origin.value_or(QString()));
    const QUrl location(source.location);
    const double tolerance = options.policy.seconds("pageSourceDurationMatchMs");
    try {
        if (const std::optional<QString> videoId = xMediaIdOf(origin)) {
            if (options.kind == RemoteMediaKind::hls) {
                const RuntimePolicy policy = options.policy;
                PlaylistTextFetch fetch = [policy](QUrl url) { return gatewayPlaylistText(std::move(url), policy); };
                // Wraps a callback so that it hears only of addresses under the same gateway
                // source, without their query. The callback is copied into the returned function,
                // so that function does not depend on the parameter's lifetime; an empty callback
                // is skipped.
                auto report = [location](const std::function<void(const QUrl&)>& to) {
                    return [location, to](const QUrl& url) {
                        const std::optional<QUrl> path = sameGatewaySource(url, location);
                        if (path && to)
                            to(*path);
                    };
                };
                QCoro::Task<bool> proving =
                    xHlsProven(location, report(options.onAudioPathCandidate), report(options.onAudioPath),
                               std::move(fetch), *videoId, options.durationSeconds, tolerance);
                const bool proven = co_await std::move(proving);
                co_return proven ? std::optional<QString>(xAudioMediaId(*videoId)) : std::nullopt;
            }
            if (options.kind == RemoteMediaKind::progressive && origin.path().endsWith(QLatin1String(".mp4"))) {
                if (options.dedicatedProof) {
                    QCoro::Task<std::optional<Json>> asking = options.dedicatedProof();
                    const std::optional<Json> proof = co_await std::move(asking);
                    // A missing proof and one that does not fit end in the same way: none is
                    // returned and the fingerprint step follows.
                    if (!proof || !xFileProven(*proof, *videoId, options.durationSeconds, tolerance))
                        co_return std::nullopt;
                }
                co_return xAudioMediaId(*videoId);
            }
            co_return std::nullopt;
        }
        // Without a page address the host is empty and cannot end with a non-empty domain. That is
        // what allows pageUrl to be dereferenced below.
        const QString pageHost = options.pageUrl ? options.pageUrl->host().toLower() : QString();
        if (options.kind == RemoteMediaKind::progressive && options.dedicatedProof &&
            pageHost.endsWith(QLatin1String(kBilibiliDomain))) {
            QCoro::Task<std::optional<Json>> asking = options.dedicatedProof();
            const std::optional<Json> proof = co_await std::move(asking);
            if (proof)
                co_return bilibiliFileMediaId(origin, *options.pageUrl, *proof, options.durationSeconds, tolerance);
        }
    } catch (const std::logic_error&) {
        // This handler has to come first, since std::logic_error is also a std::exception and
        // would otherwise be swallowed as a failed proof.
        throw;
    } catch (const std::exception&) {
        // An unproven video is named by the next steps.
    }
    co_return std::nullopt;
}

// Holds its own share of the steps' state: the resolver that started it may
// be gone before it finishes.
QCoro::Task<std::optional<QString>> resolveRemote(std::shared_ptr<Remote> self, MediaIdSource source) {
    // These references stay valid across suspensions because the coroutine's own parameter holds
    // the shared state.
    Metrics& metrics = self->metrics;
    RemoteMediaIdOptions& options = self->options;
    auto now = [&self] { return self->now(); };

    QCoro::Task<std::optional<QString>> dedicated = dedicatedMediaId(self, source);
    if (const std::optional<QString> id = co_await std::move(dedicated)) {
        // The time is given as 0 because the clock is first read after this step.
        metrics.mark(QStringLiteral("media_id"), {{"ms", 0}, {"remote", true}, {"kind", "dedicated"}});
        co_return id;
    }
    const QUrl location(source.location);
    const qint64 startedMs = now();
    std::optional<QString> id;
    // Filled when an HLS identity is found and merged into the final mark. It stays empty for a
    // progressive file, whose mark then has no kind.
    Json facts = Json::object();
    try {
        if (options.kind == RemoteMediaKind::progressive) {
            QCoro::Task<std::optional<QString>> fingerprint = progressiveMediaId(location, options.policy);
            id = co_await std::move(fingerprint);
        } else if (options.kind == RemoteMediaKind::hls) {
            const RuntimePolicy policy = options.policy;
            HlsFetch fetch = [policy](QUrl url, qint64 limit, std::optional<qint64> start,
                                      std::optional<qint64> end) {
                return gatewayFetch(std::move(url), limit, start, end, policy);
            };
            QCoro::Task<std::optional<HlsIdentity>> fingerprint =
                hlsIdentity(location, std::move(fetch), {}, options.policy, options.durationSeconds);
            const std::optional<HlsIdentity> identity = co_await std::move(fingerprint);
            if (identity) {
                const std::optional<QUrl> audioPath = sameGatewaySource(identity->mediaPlaylist, location);
                id = identity->id;
                facts["kind"] = "hls";
                facts["id"] = identity->id.toStdString();
                // Compared without query and fragment, so that an address differing only in those
                // is not reported as a separate audio playlist.
                facts["audioPlaylist"] = withoutQuery(identity->mediaPlaylist) != withoutQuery(location);
                if (audioPath && options.onAudioPath)
                    options.onAudioPath(*audioPath);
            }
        }
    } catch (const HlsDurationMismatch& mismatch) {
        // A mismatch ends the search with none. The page id is not tried, unlike after other
        // failures of the fingerprint.
        metrics.mark(QStringLiteral("media_id_mismatch"),
                     {{"playlistSeconds", mismatch.playlistSeconds()}, {"videoSeconds", mismatch.videoSeconds()}});
        if (options.onDurationMismatch)
            options.onDurationMismatch(mismatch.playlistSeconds(), mismatch.videoSeconds());
        metrics.mark(QStringLiteral("media_id"), {{"ms", now() - startedMs}, {"remote", true}});
        co_return std::nullopt;
    } catch (const std::logic_error&) {
        metrics.mark(QStringLiteral("media_id"), {{"ms", now() - startedMs}, {"remote", true}});
        throw;
    } catch (const std::exception& error) {
        // The error is recorded and the steps go on, so a failed fingerprint leaves two marks:
        // this one and the timed one below. An id found before the error, for instance when the
        // audio path callback throws, is still returned.
        metrics.mark(QStringLiteral("media_id_error"), {{"error", markText(error, location).toStdString()}});
    }
    Json mark = {{"ms", now() - startedMs}, {"remote", true}};
    mark.update(facts);
    metrics.mark(QStringLiteral("media_id"), mark);
    if (id)
        co_return id;
    co_return self->pageId();
}

// The last step. A page duration that agrees with the media gives an id from address and duration;
// otherwise a viewing key, if there is one, names this viewing. With neither, the result is none,
// but the mark is still written as "page_unconfirmed".
std::optional<QString> Remote::pageId() {
    if (!options.pageUrl || !normalizePageUrl(*options.pageUrl))
        return std::nullopt;
    const QList<double> declared = options.declaredDurations.value_or(QList<double>());
    const double tolerance = options.policy.seconds("pageSourceDurationMatchMs");
    std::optional<QString> id;
    const char* kind = "page_unconfirmed";
    if (pageDurationConfirmed(declared, options.durationSeconds, tolerance)) {
        id = pageMediaId(*options.pageUrl, options.durationSeconds);
        kind = "page";
    } else if (options.viewingKey) {
        id = viewingPageMediaId(*options.viewingKey);
        kind = "page_view";
    }
    metrics.mark(QStringLiteral("media_id"),
                 {{"ms", 0}, {"remote", true}, {"kind", kind}, {"declared", declared.size()}});
    return id;
}

}  // namespace

QCoro::Task<QByteArray> gatewayFetch(QUrl address, qint64 limit, std::optional<qint64> start,
                                     std::optional<qint64> end, RuntimePolicy policy) {
    // Inside a coroutine this reaches the caller when the task is awaited. As a std::logic_error
    // it passes through the handlers above that turn other errors into a fallback.
    if (limit <= 0)
        throw std::invalid_argument("gatewayFetch: the byte limit must be above 0");
    const auto readLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "identityReadMs"));
    HttpRequest request;
    request.url = withExtractQuery(std::move(address));
    // Asks for an uncompressed body, so that ranges and the limit count bytes of the media itself.
    setHeader(request.headers, "accept-encoding", "identity");
    // The end is exclusive here but inclusive in the header: 0 and 1024 become "bytes=0-1023".
    // With only one of them given, no range is requested.
    if (start && end)
        setHeader(request.headers, "range",
                  "bytes=" + QByteArray::number(*start) + '-' + QByteArray::number(*end - 1));
    request.connectTimeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "identityConnectMs"));
    request.timeout = readLimit;
    request.totalTimeout = readLimit;
    // Enforced while reading: a host that ignores the range may send a body of any size.
    request.maxBodyBytes = limit;

    std::unique_ptr<QtHttpClient> client = createHttpClient();
    QCoro::Task<HttpResponse> sending = client->send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    client->close();
    if (response.status != 200 && response.status != 206)
        throw GatewayFetchError(QStringLiteral("status %1").arg(response.status), response.status);
    // A 200 answer starts at byte 0, so for a later start its bytes would be taken for the wrong
    // part of the file. With start 0 the beginning is the same, and such an answer is accepted.
    if (start && *start >= 1 && response.status != 206)
        throw GatewayFetchError(QStringLiteral("range ignored"), response.status);
    // Cuts to the limit, not to the length of the range, so a caller with a smaller range can
    // still get more bytes than it asked for.
    if (response.body.size() > limit)
        response.body.truncate(limit);
    co_return std::move(response.body);
}

QCoro::Task<QString> gatewayPlaylistText(QUrl address, RuntimePolicy policy) {
    // Left empty and used for both ends, so the playlist is requested without a range header.
    const std::optional<qint64> whole;
    QCoro::Task<QByteArray> reading = gatewayFetch(std::move(address), kHlsPlaylistBytes, whole, whole, policy);
    const QByteArray bytes = co_await std::move(reading);
    co_return QString::fromUtf8(bytes);
}

std::optional<QUrl> sameGatewaySource(const QUrl& candidate, const QUrl& source) {
    if (!isLoopbackHttp(candidate) || !isLoopbackHttp(source))
        return std::nullopt;
    if (candidate.authority().toLower() != source.authority().toLower())
        return std::nullopt;
    const QStringList a = urlPathSegments(candidate);
    const QStringList b = urlPathSegments(source);
    // The size check comes first so that both indexes exist. Paths must have the same depth and
    // share their first two segments: "/s/1/a.m3u8" matches "/s/1/b.m3u8", but not "/s/1/v/b.m3u8"
    // or "/s/2/a.m3u8".
    if (a.size() < 2 || a.size() != b.size() || a[0] != b[0] || a[1] != b[1])
        return std::nullopt;
    return withoutQuery(candidate);
}

RemoteMediaIdResolver remoteMediaIdSteps(Metrics& metrics, RemoteMediaIdOptions options) {
    // Built once per resolver, so its calls and copies use the same options. Each call passes its
    // own share to the coroutine, which may outlast the resolver.
    auto remote = std::make_shared<Remote>(Remote{metrics, std::move(options)});
    return [remote](MediaIdSource source) { return resolveRemote(remote, std::move(source)); };
}

}  // namespace orvelle
