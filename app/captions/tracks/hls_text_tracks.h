#pragma once
// WebVTT subtitle renditions of an HLS stream that the media gateway serves:
// the master playlist's SUBTITLES entries ranked against the video's
// language, and the best one that reads read whole (every segment, four
// fetches at a time, laid on one timeline) into one checked text track.
//
// Every fetch goes to the gateway on loopback, bounded in bytes and time,
// and the whole reading ends at the caller's deadline. Format failures are
// FormatErrors whose message is one of:
//   "rendition_not_hls"      the media playlist does not start with #EXTM3U
//   "rendition_live"         no #EXT-X-ENDLIST
//   "rendition_unsupported"  #EXT-X-MAP or AES encryption
//   "rendition_empty"        no segment
//   "track_budget"           over `maxSegments` segments, a text over 2 MiB,
//                            or over 8,388,608 characters of segments
//   "segment_not_vtt"        a segment without the WEBVTT header
//   "segment_timestamp_map"  an X-TIMESTAMP-MAP that cannot be read
// and the codes of parseSubtitleFile and checkedTrackCues.

#include "app/captions/tracks/embedded_text_track.h"
#include "app/captions/tracks/timed_text.h"
#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvelle {

inline constexpr std::int64_t kHlsTextTrackBaseId = 0x48000;
inline constexpr int kHlsMaxRenditions = 4;
inline constexpr qsizetype kHlsRenditionNameMax = 80;
inline constexpr qint64 kHlsTextMaxBytes = 2'097'152;
inline constexpr std::chrono::milliseconds kHlsFetchTimeout{20'000};
inline constexpr int kHlsDefaultMaxSegments = 3000;
inline constexpr qint64 kHlsRenditionMaxChars = 8'388'608;
inline constexpr int kHlsSegmentWorkers = 4;
inline constexpr std::int64_t kHlsMaxShiftMs = 86'400'000;

// One usable SUBTITLES entry of a master playlist.
struct HlsSubtitleRendition {
    // Resolved against the master playlist; http or https.
    QUrl uri;
    // As written.
    std::optional<QString> language;
    // None when missing or over 80 characters.
    std::optional<QString> name;
    bool isDefault = false;

    friend bool operator==(const HlsSubtitleRendition&, const HlsSubtitleRendition&) = default;
};

// The caller's deadline passed. Text form "HlsTextDeadline".
class HlsTextDeadline : public std::runtime_error {
public:
    HlsTextDeadline() : std::runtime_error("HlsTextDeadline") {}
};

// A gateway answer outside 2xx: "gateway <status>". The address is kept
// apart from the message, which diagnostics may show: the gateway's paths
// hold its per-run secret.
class GatewayHttpError : public std::runtime_error {
public:
    GatewayHttpError(int status, QUrl url);
    int status() const { return _status; }
    const QUrl& url() const { return _url; }

private:
    int _status;
    QUrl _url;
};

// A segment as parsed: its cues on its own timeline and the offset its
// X-TIMESTAMP-MAP gives, none without one.
struct VttSegment {
    std::vector<TimedText> cues;
    std::optional<std::int64_t> offsetMs;

    friend bool operator==(const VttSegment&, const VttSegment&) = default;
};

using HlsClientFactory = std::function<std::unique_ptr<HttpClient>()>;
using TextTrackMark = std::function<void(const QString& name, const nlohmann::ordered_json& props)>;

// Up to four renditions of the master playlist `text` at `master`, best
// first: the preferred language, then its primary subtag, then the default,
// then the rest, each in playlist order.
std::vector<HlsSubtitleRendition> hlsSubtitleRenditions(const QString& text, const QUrl& master,
                                                        const std::optional<QString>& preferred);

// The segment addresses of a WebVTT media playlist, resolved against `base`,
// after the checks of its header, end tag and unsupported features.
std::vector<QUrl> hlsVttSegmentAddresses(const QString& text, const QUrl& base);

VttSegment parseVttSegment(const QString& text);

// All cues on the timeline of the first segment that has a mapping, each
// repeated cue once, sorted by start, then end.
std::vector<TimedText> mergeVttSegments(const std::vector<VttSegment>& segments);

// `url` with `name`=`value` in its query, replacing earlier values of `name`.
QUrl withQueryValue(QUrl url, const QString& name, const QString& value);

// The body of a GET of a gateway address (host exactly "127.0.0.1" or
// "localhost", else ArgumentError "not a gateway url" without a request) on
// a fresh client closed on every path. `timeout` bounds connecting, the
// answer's head and each pause in the body; redirects are not followed.
// Fails with GatewayHttpError outside 2xx and "track_budget" past `maxBytes`.
QCoro::Task<QString> gatewayText(QUrl url, qint64 maxBytes, std::chrono::milliseconds timeout = kHlsFetchTimeout,
                                 HlsClientFactory makeClient = {});

// How one reading is bounded and where it fetches from.
struct HlsTextReading {
    // Wall-clock milliseconds of `clock`.
    qint64 deadlineMs = 0;
    Clock* clock = &Clock::system();
    // A fresh client per fetch; the process-wide one by default.
    HlsClientFactory makeClient;
};

// The merged cues of the rendition at `address`.
QCoro::Task<std::vector<TimedText>> readHlsVttRendition(QUrl address, HlsTextReading reading,
                                                        int maxSegments = kHlsDefaultMaxSegments);

// At most one track: the first ranked rendition that reads and passes the
// track checks against `duration` seconds. Each attempt is reported through
// `mark` as "hls_text_track". The deadline ends the reading with no track;
// failures of the master playlist's fetch reach the caller.
QCoro::Task<std::vector<EmbeddedTextTrack>> readHlsTextTracks(QUrl master, HlsTextReading reading, TextTrackMark mark,
                                                              std::optional<QString> preferred, double duration,
                                                              int maxSegments = kHlsDefaultMaxSegments);

// A short stable name of a failure's kind for diagnostics ("FormatError",
// "GatewayHttpError", "HttpTimeout", "SocketError", ...): never its text,
// which may carry an address.
QString textTrackFailureType(const std::exception_ptr& failure);

}  // namespace orvelle
