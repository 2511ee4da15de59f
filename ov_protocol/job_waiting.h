#pragma once
// Waiting for a submitted job to end by long polling: each poll asks the
// service to hold its answer until the job changes or up to 20 s pass, so a
// finished job is noticed at once without a storm of requests. The wait keeps
// within an overall deadline, rides out transient failures with back-off,
// waits out rate limits within a budget (which the caller may share with its
// own retries of the same window), can be cancelled at any moment, and
// notices that the computer slept while it waited, in which case the job gets
// one more look before the wait reports a time-out.

#include "app/core/base/clock.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"

#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

struct JobWaitOptions {
    // Wall-clock time (ms since the epoch on `clock`) after which the wait
    // ends. When absent: now + `limit`, or now + "request"/"jobWaitMs".
    std::optional<qint64> deadlineMs = std::nullopt;
    std::optional<std::chrono::milliseconds> limit = std::nullopt;
    // True ends the wait with none; asked before each poll and during sleeps.
    std::function<bool()> isCancelled = {};
    // Asked only while a rate limit is waited out; true ends the wait with none.
    std::function<bool()> isRetryCancelled = {};
    // Told on every rate-limited poll until when (ms since the epoch) the
    // service asked to be left alone, so the caller can hold back its other
    // requests.
    std::function<void(qint64 untilMs)> onRateLimitCooldown = {};
    // Charged for every rate-limit wait. When absent, a fresh budget of
    // "session"/"windowAttempts" waits within "recoveryMs" x "windowAttempts".
    std::shared_ptr<RateLimitBudget> rateLimitBudget = nullptr;
    // Time for deadlines and sleeps; the system clock when none.
    Clock* clock = nullptr;
};

// A timed step that overran what it was given by more than this means the
// computer slept or the process was paused.
inline constexpr std::chrono::milliseconds kSuspendedOverrun{15'000};
// How many looks at the job the grace after a suspended wait allows.
inline constexpr int kGracePolls = 12;
// The service is never asked to hold a poll longer than this.
inline constexpr qint64 kMaxPollWaitMs = 20'000;

// The job in a terminal state (done, no_speech, failed or expired), or none
// when the wait was cancelled. Throws OvApiException "job_wait_timeout" with
// the reason "job_pending", "job_running", "poll_failed" or "app_suspended"
// when the deadline passed, or the failure of a poll that may not be retried
// (maintenance, 401, 404 "job_not_found", other 4xx, 429
// "gap_retry_limited", a spent rate-limit budget, a malformed answer).
QCoro::Task<std::optional<Job>> waitForJob(OvApiClient client, QString jobKey, JobWaitOptions options = {});

}  // namespace orvelle
