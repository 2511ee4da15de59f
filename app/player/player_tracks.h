#pragma once
// The subtitle tracks of the media a player screen plays, offered for
// translation instead of its audio: the file's own text tracks, the one
// preferred for the declared language, and the sidecar file beside it.
//
// Plain state and pure steps; the screen reads the tracks at open and asks
// again whenever the declared language of the video changes.

#include "app/captions/tracks/embedded_text_track.h"
#include "app/captions/tracks/track_material.h"

#include <QString>

#include <qcorotask.h>

#include <optional>
#include <vector>

namespace orvelle {

// Text track ids from here on name HLS renditions, whose material derives
// from the track's own content; below it they are container track ids.
inline constexpr std::int64_t kFirstWebTrackId = 0x48000;

// The text tracks of the local media at `location` (a path or a content
// address), by its file name; fails with the errors of opening it and of the
// container readers.
QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString location);

class PlayerTracks {
public:
    std::vector<EmbeddedTextTrack> embeddedTracks;
    // What is translated instead of the audio.
    std::optional<TrackMaterial> material;
    // The track kept aside while the user prefers the audio.
    std::optional<TrackMaterial> spareMaterial;
    std::optional<TrackMaterial> sidecarMaterial;
    // Reading the file's tracks or its sidecar failed at open.
    bool readFailed = false;
    // The declared source language the material was last built for.
    QString declaredLanguage;

    const EmbeddedTextTrack* preferredEmbedded(const QString& declared) const;
    // Throws the errors of the cue checks; `baseMediaId` must be known for a
    // container track.
    static TrackMaterial embeddedMaterial(const EmbeddedTextTrack& track,
                                          const std::optional<QString>& baseMediaId, double duration);
    static QString embeddedMediaId(const EmbeddedTextTrack& track, const std::optional<QString>& baseMediaId,
                                   double duration);

    // The material's language when a track is translated, else the declared
    // language, else none (the service detects it).
    std::optional<QString> actualSourceLanguage(const QString& declared) const;
    // The route gate's material key for `mediaId`: "track" or "asr".
    QString routeMaterial(const QString& mediaId, const QString& declared,
                          const QString& targetLanguage) const;

    enum class Refresh { kept, rebuilt, failed };
    // Re-applies a changed declared language to the translated track: the
    // sidecar is rebuilt under it, an embedded track is picked again.
    // `rebuilt` means `material` (and so the media id) changed.
    Refresh refreshEmbeddedLanguage(const QString& declared, const std::optional<QString>& baseMediaId,
                                    double duration);
};

}  // namespace orvelle
