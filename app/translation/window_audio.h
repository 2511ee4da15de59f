#pragma once
// A window's audio: the span captured for it (the lead-in before the window,
// the window, a short tail after it) and its capture as one stretch of 16 kHz
// mono PCM cut into a WindowPcm. The session's side of it, the capture of its
// windows and the decision after a failed capture, lives in window_audio.cpp
// as well.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/extract_progress.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_grid.h"
#include "ov_protocol/window_pcm.h"

#include <qcorotask.h>

#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace orvelle {

class Metrics;

// The span captured for window `index`: lead-in (when the plan has one)
// through the tail (when it has one) plus the tail slack, kept before the end
// margin of the media.
std::variant<AudioSpan, WindowExtractSpan> extractSpanFor(std::int64_t index, const RuntimePolicy& policy,
                                                          double duration);
// The span of the first window of a media long enough that its length does
// not shape that span: what a capture started before the duration is known
// asks for. A shorter media's first window has a span of its own.
AudioSpan firstWindowSpanAhead(const RuntimePolicy& policy);
// "audio_timeout" when the message holds "timeout"; else "audio_source_unavailable"
// when `sourceUnavailable`, else "audio_decode_failed".
QString extractionFailureCode(const std::exception& error, bool sourceUnavailable);

// Captures window `index` of `source` and assembles its WindowPcm; marks
// "extracted" on `metrics`. Capture errors pass through unchanged.
QCoro::Task<WindowPcm> extractWindowAudio(AudioExtractor* extractor, std::int64_t index,
                                          AudioExtractor::CancelCheck isCancelled, QString source, Metrics* metrics,
                                          RuntimePolicy policy, double duration, bool gatewayServed,
                                          std::optional<QString> audioTrackId,
                                          AudioExtractor::FailureCallback onFailure,
                                          std::shared_ptr<ExtractProgress> progress = nullptr);

}  // namespace orvelle
