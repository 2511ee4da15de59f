#pragma once
// The media-id steps of sources that come through the local media gateway:
// a dedicated site id, the content fingerprint of a progressive file, the
// HLS fingerprint and, for a page, the page or viewing id. They fill the
// remote seam of media-id resolution (`MediaIdContext::remote`).
//
// Every fetch goes to the gateway address the player plays, with
// "client=extract", so the gateway counts it as the extractor's. Error texts
// that reach a mark lose their addresses first: a gateway address carries the
// per-run secret in its path.

#include "app/core/base/clock.h"
#include "app/translation/media_id_resolution.h"
#include "ov_protocol/runtime_policy.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace orvelle {

class Metrics;

// A gateway fetch that got an answer it cannot use: "status <code>", or
// "range ignored" for a ranged read from past the start answered without 206.
class GatewayFetchError : public std::runtime_error {
public:
    GatewayFetchError(const QString& message, int status)
        : std::runtime_error(message.toStdString()), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

// One GET of `address` through the system proxy with "client=extract" added
// to its query; with `start` and `end` a range request of [start, end). At
// most `limit` bytes of the body are read, the rest is never taken in.
// Connecting and each wait for the answer or the body are limited by the
// policy's "app" "identityReadMs", the whole exchange too.
QCoro::Task<QByteArray> gatewayFetch(QUrl address, qint64 limit, std::optional<qint64> start,
                                     std::optional<qint64> end, RuntimePolicy policy);

// A playlist's text through `gatewayFetch`: at most 2,097,152 bytes, read as
// UTF-8 with malformed sequences replaced.
QCoro::Task<QString> gatewayPlaylistText(QUrl address, RuntimePolicy policy);

// For two addresses of the local gateway that name the same registered
// source (same loopback authority, same number of path segments, same
// first two), the candidate without query and fragment; else none.
std::optional<QUrl> sameGatewaySource(const QUrl& candidate, const QUrl& source);

enum class RemoteMediaKind { progressive, hls };

// The page's proof document, or none when the page has none to give.
using DedicatedProof = std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>()>;

// What the remote steps read beyond the source: the resolution's own
// arguments and its named ones.
struct RemoteMediaIdOptions {
    // Unset: neither a progressive file nor an HLS stream is read.
    std::optional<RemoteMediaKind> kind;
    // The web page the video plays on.
    std::optional<QUrl> pageUrl;
    RuntimePolicy policy;
    double durationSeconds = 0;
    std::optional<QList<double>> declaredDurations;
    DedicatedProof dedicatedProof;
    // Gateway addresses of the audio playlist that named the media.
    std::function<void(const QUrl&)> onAudioPath;
    std::function<void(const QUrl&)> onAudioPathCandidate;
    // Playlist seconds, video seconds.
    std::function<void(double, double)> onDurationMismatch;
    std::optional<QString> viewingKey;
    Clock* clock = &Clock::system();
};

// The remote steps for one resolution, marking on `metrics`.
RemoteMediaIdResolver remoteMediaIdSteps(Metrics& metrics, RemoteMediaIdOptions options);

}  // namespace orvelle
