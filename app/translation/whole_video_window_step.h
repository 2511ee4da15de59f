#pragma once
// What the window loop of the whole-video preparer and its failure handling
// share about one pass over a window. Only the preparer's own sources include
// this.

#include "app/extraction/extract_diagnostic.h"
#include "app/translation/whole_video_preparer.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace orvelle {

// One pass of `_prepare` over a window: what the produce step and the error
// handling need to know of it.
struct WholeVideoPreparer::Iteration {
    std::int64_t window = 0;
    WindowQuery query;
    std::int64_t epoch = 0;
    bool didLookup = false;
    std::optional<ExtractDiagnostic> diagnostic;
    // The window's scene yields at most one row per call of `_prepare`.
    std::shared_ptr<bool> sceneRecorded;
};

// What the window loop does after a failed pass.
struct WholeVideoPreparer::ErrorStep {
    enum Kind { settled, endLane, sleepThenNext, cooldownThenNext, next } kind = endLane;
    RetryDuration delay{0};
};

}  // namespace orvelle
