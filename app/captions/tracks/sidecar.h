#pragma once
// The subtitle file beside a local video: the one SRT or WebVTT file in the
// video's folder whose name is the video's name with ".srt" or ".vtt" in
// place of its extension, ignoring case.
//
// The folder is listed one level deep without following links and only
// plain files count. A folder of more than 10,000 entries is refused whole
// (FormatError "sidecar_directory_budget") rather than searched in part; a
// folder that cannot be listed simply has no sidecar.

#include "app/captions/tracks/track_material.h"

#include <QString>

#include <qcorotask.h>

#include <optional>

namespace orvelle {

// The most entries a folder may hold for its sidecar to be looked for.
inline constexpr int kSidecarFolderMaxEntries = 10'000;

// The name of the sidecar of the video named `videoName` in `folder`, as
// cased in the folder; none without a "." in the video's name, without a
// match, with more than one (".srt" and ".vtt", or names that differ only in
// case) and when the folder cannot be listed. Reads the file system on the
// calling thread.
std::optional<QString> findSidecarName(const QString& folder, const QString& videoName);

// The sidecar's track material for the video at `videoPath`, or none (also
// for a content address). The file is read on a worker thread without
// following a link that replaced it since the listing. Fails with
// "sidecar_directory_budget" and with the errors of readSubtitleFile and
// sidecarMaterial.
QCoro::Task<std::optional<TrackMaterial>> discoverSidecar(QString videoPath, QString videoMediaId,
                                                          std::optional<QString> language, double duration);

}  // namespace orvelle
