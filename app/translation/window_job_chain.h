#pragma once
// The state of one window's job chain and the chain's own marker errors,
// shared by the chain (window_job_chain.cpp) and the recovery of its failed
// captures (window_audio.cpp). Not for use outside the session.

#include "app/telemetry/failure_scenes.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "ov_protocol/request_errors.h"

#include <memory>
#include <optional>
#include <stdexcept>

namespace orvelle {

// The chain's window stopped being wanted between two steps of a submission.
class StaleVodOperation : public std::runtime_error {
public:
    StaleVodOperation() : std::runtime_error("stale_vod_operation") {}
};

// A send refused only because playback is paused before the window's first
// submission: the pass repeats once playback runs.
class InitialAdmissionPaused : public std::runtime_error {
public:
    InitialAdmissionPaused() : std::runtime_error("initial_admission_paused") {}
};

// A send that the session's own admission checks refused; the message is the
// code ("translation_window_superseded", "translation_source_changed").
class SessionStateError : public std::logic_error {
public:
    explicit SessionStateError(const QString& code) : std::logic_error(code.toStdString()) {}
};

struct TranslationSession::Chain {
    std::int64_t index = 0;
    std::shared_ptr<WindowView> view;
    std::shared_ptr<RateLimitBudget> budget;
    std::optional<qint64> retryAtMs;  // on the session clock's nowMs
    std::optional<qint64> waitDeadlineMs;
    std::optional<QString> lastWaitedJob;
    int pass = 0;
    int rearms = 0;
    int clientErrors = 0;
    int captureFailures = 0;
    bool inLookup = false;
    // The lookup answered a failed job that is tried again: the next pass
    // submits without asking, or it would find the same failed job for ever.
    // Good for that one pass only.
    bool skipLookup = false;
    // What a failed capture of the current pass reported.
    std::optional<ExtractDiagnostic> diagnostic;
    // The failed capture of this pass was already marked ("extract_error").
    bool extractErrorMarked = false;
    // The failure scenes of the window ("translation_window") and of its
    // captures ("audio_extract"); none without a reporter.
    std::optional<FailureSceneContext> windowScene;
    std::optional<FailureSceneContext> extractScene;
};

// The route gate's view of the service client.
std::shared_ptr<RouteClient> routeClientOf(OvApiClient client);

}  // namespace orvelle
