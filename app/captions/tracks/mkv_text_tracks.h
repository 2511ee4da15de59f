#pragma once
// The text tracks (plain UTF-8, ASS/SSA and WebVTT) of a Matroska or WebM
// file, read from any byte source in two passes: the segment's headers,
// Info and Tracks with every cluster noted, then only the cluster bodies.
// Failures are FormatErrors whose message is one of:
//   "mkv_metadata_invalid"        no EBML header, or no Segment where one belongs
//   "mkv_bounds"                  an element or a jump that leaves its parent or the file
//   "mkv_vint"                    a variable-length integer without a length marker,
//                                 or an id over 4 bytes
//   "mkv_short_read"              the source gave fewer bytes than asked
//   "mkv_unknown_size"            a cluster of undetermined size
//   "mkv_text_lacing_unsupported" a laced block of a text track
//   "mkv_index_invalid"           a block whose header runs past its end
//   "mkv_budget"                  over `maxClusters` or 500,000 clusters, 8 text tracks,
//                                 5,000,000 cluster children, 1 MiB in a block, 8 MiB
//                                 of text, 200,000 events in a track, or a string
//                                 element over 1,024 bytes
//   "invalid_utf8"                text that is not UTF-8
// Errors of the source pass through unchanged.

#include "app/captions/tracks/embedded_text_track.h"
#include "ov_protocol/byte_range_source.h"

#include <qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvelle {

// The text tracks that have cues, in the order of their track entries.
// Reads one range at a time; the source stays open.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMkvTextTracks(ByteRangeSource& source,
                                                              std::optional<std::int64_t> maxClusters = {});

}  // namespace orvelle
