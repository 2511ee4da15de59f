#pragma once
// The text tracks inside a local video file, and the one of them to translate
// for the language the video is declared to be in.
//
// The container is chosen by the file's name alone: a name that is neither
// Matroska nor MP4 is never opened, so an unknown or huge file costs nothing.

#include "app/captions/tracks/embedded_text_track.h"
#include "ov_protocol/byte_range_source.h"

#include <QString>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

enum class LocalTrackContainer { none, matroska, mp4 };

// By the lower-cased name: ".mkv" and ".webm" are Matroska; ".mp4", ".mov"
// and ".m4v" are MP4; anything else has no tracks to read.
LocalTrackContainer localTrackContainer(const QString& fileName);

// Opens a local source for random-access reads.
using LocalBytesOpener = std::function<QCoro::Task<std::unique_ptr<ByteRangeSource>>(QString source)>;

// The text tracks of `source`, whose file name is `fileName`, read without
// limits; an empty list for a name of another container, without calling
// `open`. The source is closed on every path, also when the reader fails.
// Fails with the errors of `open` and of the container readers.
QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString source, QString fileName,
                                                                LocalBytesOpener open);

// The track to translate from, or none for an empty list. With a declared
// `language`, the first track of the same normalised language, else the
// first of the same base language (before the first "-"); then the first
// default track; then the first track.
const EmbeddedTextTrack* preferredEmbeddedTrack(const std::vector<EmbeddedTextTrack>& tracks,
                                                const std::optional<QString>& language);

}  // namespace orvelle
