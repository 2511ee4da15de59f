#pragma once
// The content fingerprint of an HLS stream: the durations of every segment of
// one media playlist and a few bytes of up to four segments, digested
// together. No address enters it, so the same stream reached through other
// addresses or gateway tokens gets the same id, and it costs at most two
// playlist reads and four 64 KiB samples whatever the stream's length.

#include "ov_protocol/runtime_policy.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace orvelle {

inline constexpr const char* kHlsFingerprintVersion = "web-hls-content-fingerprint-v1";
// The largest playlist read; one byte more is asked for to see a longer one.
inline constexpr qint64 kHlsPlaylistBytes = 2'097'152;
inline constexpr qint64 kHlsSampleBytes = 65'536;

struct HlsIdentity {
    // "web-hls:web-hls-content-fingerprint-v1:sha256:" and 64 hex digits.
    QString id;
    // The media playlist that was fingerprinted: the given address, or the
    // one a master playlist led to.
    QUrl mediaPlaylist;
};

// The playlist's length and the video's length disagree by more than the
// runtime policy allows.
class HlsDurationMismatch : public std::runtime_error {
public:
    HlsDurationMismatch(double playlistSeconds, double videoSeconds);
    double playlistSeconds() const { return _playlistSeconds; }
    double videoSeconds() const { return _videoSeconds; }

private:
    double _playlistSeconds;
    double _videoSeconds;
};

// The bytes read from one segment and the segment's index in the playlist.
struct HlsSample {
    QByteArray bytes;
    qsizetype segment = 0;
};

// Reads `url`: at most `limit` bytes; with `start` and `end` the half-open
// range [start, end). May throw; its errors pass through unchanged.
using HlsFetch = std::function<QCoro::Task<QByteArray>(QUrl url, qint64 limit, std::optional<qint64> start,
                                                       std::optional<qint64> end)>;

// (n - 1) * i / 3 for i = 0..3, sorted and distinct; none for n < 1.
QList<qsizetype> hlsSampleIndexes(qsizetype segmentCount);

// The media id of the durations (milliseconds, playlist order) and samples
// (in sample order).
QString hlsFingerprint(const QList<qint64>& durationsMs, const QList<HlsSample>& samples);

// Fetches the playlist (following a master playlist to the media playlist it
// chooses), checks its total against `videoSeconds` within the policy's
// "sourceDurationMatchMs", tells `onMediaPlaylist` which media playlist is
// used and samples it with two concurrent reads. Nothing for playlists that
// cannot be fingerprinted (oversized, live, encrypted, discontinuous, ...)
// and for an empty sample; throws HlsDurationMismatch, or the fetch's error
// once both sample readers have finished.
QCoro::Task<std::optional<HlsIdentity>> hlsIdentity(QUrl playlistUrl, HlsFetch fetch,
                                                    std::function<void(const QUrl&)> onMediaPlaylist,
                                                    RuntimePolicy policy, double videoSeconds);

}  // namespace orvelle
