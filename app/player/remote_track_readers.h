#pragma once
// The player screen's readers of text tracks inside remote media: a ranged
// remote file's MP4 or Matroska tracks and an HLS stream's WebVTT
// renditions, both read through the media gateway. Neither ever fails the
// open: a failure is marked in the diagnostics and answers no material.

#include "app/captions/tracks/embedded_text_track.h"
#include "app/captions/tracks/hls_text_tracks.h"
#include "app/captions/tracks/track_material.h"
#include "app/core/base/clock.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/runtime_policy.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace orvelle {

// What the readers take from the screen and give back to it.
struct RemoteTrackScreen {
    // The screen; once it is gone a reader touches none of the callbacks.
    QPointer<QObject> owner;
    // The screen's operation policy.
    RuntimePolicy policy;
    Clock* clock = &Clock::system();
    // Metrics.mark.
    std::function<void(const QString& name, const nlohmann::ordered_json& props)> mark;
    // The source language the user declared for the video, none or "" when none.
    std::optional<QString> declaredLanguage;
    double durationSeconds = 0;
    // Replaces the screen's embedded tracks.
    std::function<void(std::vector<EmbeddedTextTrack>)> setTracks;
    // The material of the screen's preferred embedded track, none without one.
    std::function<std::optional<TrackMaterial>()> preferredMaterial;
    // Clients for the reads; the process-wide ones by default.
    HttpByteRangeSource::ClientFactory makeClient;
};

// The deadline of one remote track read: now plus a third of the policy's
// "app" "prepStallMs", in wall-clock milliseconds of `clock`.
qint64 remoteTrackDeadline(const RuntimePolicy& policy, Clock& clock);

// The tracks of the ranged file at the gateway address `url` become the
// screen's; marks "remote_text_tracks" with their count. Any failure empties
// the screen's tracks and marks "remote_text_track_error" with the first line
// of its text, addresses taken out.
QCoro::Task<std::optional<TrackMaterial>> readRemoteFileTracks(QString url, RemoteTrackScreen screen);

// The HLS rendition track of the master playlist at the gateway address
// `url` becomes the screen's tracks. Any failure keeps the screen's tracks
// and marks "hls_track_read_error" with the failure's kind.
QCoro::Task<std::optional<TrackMaterial>> readHlsTracks(QString url, RemoteTrackScreen screen);

}  // namespace orvelle
