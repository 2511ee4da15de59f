#pragma once
// The tx3g and wvtt text tracks of an MP4 file, read from any byte source:
// box headers up to the movie box, the movie box whole, then only the
// samples that hold text. Every count, size and offset is bounded; what the
// reader does not understand fails the whole read with a FormatError whose
// message is one of:
//   "mp4_metadata_invalid"  no movie box in the first 100,000 boxes, or one over 64 MiB
//   "mp4_index_invalid"     a box or table that does not fit or does not add up
//   "mp4_budget"            over 16 text tracks, 200,000 table entries, 8 MiB of
//                           text, 1,000,000 boxes in a list or `maxSampleReads`
//   "mp4_short_read"        the source gave fewer bytes than asked
//   "mp4_edit_unsupported"  an edit list other than a plain offset or delay
//   "invalid_utf8"          a sample that is not UTF-8
// Errors of the source pass through unchanged.

#include "app/captions/tracks/embedded_text_track.h"
#include "ov_protocol/byte_range_source.h"

#include <qcorotask.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvelle {

// The text tracks that have cues, in movie box order. Reads one range at a
// time; the source stays open. With `maxSampleReads`, a file whose text
// tracks need more sample reads is refused before any sample is read.
QCoro::Task<std::vector<EmbeddedTextTrack>> readMp4TextTracks(ByteRangeSource& source,
                                                              std::optional<std::int64_t> maxSampleReads = {});

}  // namespace orvelle
