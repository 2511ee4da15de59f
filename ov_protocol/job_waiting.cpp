/*
 * Polls a job until it ends, the deadline passes or the caller cancels. Each round works out from
 * the time left how long the service may hold its answer, runs pollOnce, which turns exceptions
 * into a PollOutcome, and then returns a finished job, polls again at once, or sleeps after a
 * retryable failure. A Wait carries the phase and the suspended flag from round to round; they
 * decide whether grace polls follow the deadline and which reason the time-out error gives.
 */
#include "ov_protocol/job_waiting.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace orvelle {

using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

// Both parts must match: a 429 with another code is not charged to the budget and starts no
// cooldown.
bool isRateLimited(const OvApiException& error) {
    return error.status() == 429 && error.code() == QLatin1String("rate_limited");
}

// Rounds up so that a fraction of a millisecond never shortens a wait: 1.2 ms counts as 2.
qint64 ceilMs(RetryDuration duration) { return std::chrono::ceil<Ms>(duration).count(); }

// The state of one wait; discarded when it finishes.
struct Wait {
    OvApiClient client;
    QString jobKey;
    JobWaitOptions options;
    Clock& clock;
    RuntimePolicy policy;
    std::shared_ptr<RateLimitBudget> budget;
    qint64 deadline = 0;
    QString phase = QStringLiteral("job_pending");
    // Never reset: one overrun anywhere in the wait is enough to earn the grace polls.
    bool suspended = false;

    // The callback is tested first because calling an empty std::function throws; an absent one
    // means not cancelled.
    bool cancelled() const { return options.isCancelled && options.isCancelled(); }
    bool retryCancelled() const { return options.isRetryCancelled && options.isRetryCancelled(); }

    // A timed step that took far longer than it was given: the computer slept.
    void timed(qint64 startedMs, qint64 givenMs) {
        // A poll given 25,000 ms counts as a suspension only once more than 40,000 ms have gone
        // by.
        if (clock.nowMs() - startedMs > givenMs + kSuspendedOverrun.count())
            suspended = true;
    }

    void notePolled(const Job& job) {
        phase = job.status == JobStatus::running ? QStringLiteral("job_running") : QStringLiteral("job_pending");
    }

    // The wait before the next attempt after a retryable failure, charging a
    // rate limit to the budget; none when the budget is spent.
    std::optional<RetryDuration> retryDelay(const OvApiException& error, int attempt) {
        RetryDuration delay = backoffDelay(attempt, policy);
        if (!isRateLimited(error))
            return delay;
        if (options.onRateLimitCooldown) {
            // The caller hears the later of the two times: a back-off of 2 s and a retry-after of
            // 10 s give now + 10,000 ms. This happens before the budget is asked, so the caller is
            // told even when the wait then gives up.
            const RetryDuration hold = std::max(delay, error.retryAfter().value_or(RetryDuration(0)));
            options.onRateLimitCooldown(clock.nowMs() + ceilMs(hold));
        }
        return budget->take(error, delay);
    }
};

// Carries a failure out of the handler as a value, since C++ forbids co_await inside a catch block
// and the retry loop has to sleep. Either job or failure is set, not both.
struct PollOutcome {
    std::optional<Job> job;
    std::exception_ptr failure;
    std::optional<OvApiException> error;  // set when the failure is a service error
};

QCoro::Task<PollOutcome> pollOnce(OvApiClient client, QString jobKey, Ms timeout, qint64 waitMs) {
    PollOutcome outcome;
    try {
        outcome.job = co_await client.getJob(jobKey, timeout, waitMs);
    } catch (const OvApiException& error) {
        // Keeps the original exception, so a later rethrow has its full type and content.
        outcome.failure = std::current_exception();
        outcome.error = error;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// The error of a failed poll when it may be retried; any other failure
// leaves as it came.
const OvApiException& retryableError(const PollOutcome& outcome, Wait& wait) {
    if (!outcome.error)
        std::rethrow_exception(outcome.failure);
    // Stays the reported reason until a later poll succeeds and notePolled replaces it.
    wait.phase = QStringLiteral("poll_failed");
    if (outcome.error->action() != RequestErrorAction::retry)
        std::rethrow_exception(outcome.failure);
    // The reference points into `outcome`, which must outlive its use.
    return *outcome.error;
}

}  // namespace

// The client, key and options are taken by value so that they live in the coroutine's frame while
// it is suspended. The clock is only pointed to and stays the caller's.
QCoro::Task<std::optional<Job>> waitForJob(OvApiClient client, QString jobKey, JobWaitOptions options) {
    Clock& clock = options.clock ? *options.clock : Clock::system();
    const RuntimePolicy policy = client.policy();
    Wait wait{client, jobKey, options, clock, policy, options.rateLimitBudget};
    if (!wait.budget)
        wait.budget = std::make_shared<RateLimitBudget>(RateLimitBudget::forJobWait(policy));
    if (options.deadlineMs)
        wait.deadline = *options.deadlineMs;
    else if (options.limit)
        wait.deadline = clock.nowMs() + options.limit->count();
    else
        wait.deadline = clock.nowMs() + ceilMs(policy.duration("request", "jobWaitMs"));

    const double pollWaitMs = policy.number("request", "pollWaitMs");
    const double pollSlackMs = policy.number("request", "pollSlackMs");
    const qint64 pollTimeoutMs = ceilMs(policy.duration("request", "pollTimeoutMs"));
    // The returned tests refer to `wait`, which lives in this coroutine's frame and so outlasts
    // the sleeps that use them.
    const auto cancelTest = [&wait](bool rateLimited) {
        return [&wait, rateLimited] { return wait.cancelled() || (rateLimited && wait.retryCancelled()); };
    };

    int failures = 0;
    for (;;) {
        if (wait.cancelled())
            co_return std::nullopt;
        const qint64 remaining = wait.deadline - clock.nowMs();
        if (remaining <= 0)
            break;
        // Leaves pollSlackMs between the end of the hold and the deadline. With 10,000 ms left, a
        // slack of 2,000 and a pollWaitMs of 25,000, the hold is 8,000 ms; with 1,500 left it is
        // 0.
        const qint64 waitMs = qint64(std::floor(
            std::clamp(std::min(double(remaining) - pollSlackMs, pollWaitMs), 0.0, double(kMaxPollWaitMs))));
        const qint64 pollTimeout = remaining >= pollTimeoutMs ? pollTimeoutMs : remaining;

        const qint64 polledAt = clock.nowMs();
        PollOutcome outcome = co_await pollOnce(client, jobKey, Ms(pollTimeout), waitMs);
        // The owner may have been cancelled and gone, with its clock, while
        // the poll was out: such a wait reads nothing of the owner's again.
        if (wait.cancelled()) {
            // A finished job is still handed over after a cancellation, as it needs nothing from
            // the owner.
            if (outcome.job && isTerminal(outcome.job->status))
                co_return outcome.job;
            co_return std::nullopt;
        }
        wait.timed(polledAt, pollTimeout);

        if (outcome.job) {
            if (isTerminal(outcome.job->status))
                co_return outcome.job;
            wait.notePolled(*outcome.job);
            // Without a hold the service no longer paces the loop, so going on would send requests
            // back to back until the deadline.
            if (waitMs == 0)
                break;
            // The next failure starts again from the first back-off step.
            failures = 0;
            continue;
        }

        const OvApiException& error = retryableError(outcome, wait);
        if (wait.cancelled())
            co_return std::nullopt;
        const std::optional<RetryDuration> delay = wait.retryDelay(error, failures);
        // A spent budget surfaces as the poll's own error here, while in the grace loop below it
        // ends in the time-out.
        if (!delay)
            std::rethrow_exception(outcome.failure);

        const qint64 left = wait.deadline - clock.nowMs();
        if (left > 0) {
            const RetryDuration sleep = std::min<RetryDuration>(*delay, Ms(left));
            const qint64 sleptAt = clock.nowMs();
            const bool slept = co_await cancellableRetrySleep(sleep, cancelTest(isRateLimited(error)), &clock);
            wait.timed(sleptAt, ceilMs(sleep));
            if (!slept)
                co_return std::nullopt;
        }
        ++failures;
    }

    // The deadline passed. A wait that slept gets a last look at the job: it
    // may have finished while the computer was asleep.
    if (wait.suspended) {
        // The main deadline is already over, so the grace runs on its own limit, counted from now.
        const qint64 graceDeadline = clock.nowMs() + ceilMs(policy.duration("session", "recoveryMs"));
        for (int i = 0; i < kGracePolls; ++i) {
            if (wait.cancelled())
                co_return std::nullopt;
            PollOutcome outcome = co_await pollOnce(client, jobKey, Ms(pollTimeoutMs), 0);
            if (outcome.job) {
                if (isTerminal(outcome.job->status))
                    co_return outcome.job;
                wait.notePolled(*outcome.job);
                // One successful look is enough; only failed looks are repeated.
                break;
            }
            const OvApiException& error = retryableError(outcome, wait);
            if (wait.cancelled())
                co_return std::nullopt;
            const std::optional<RetryDuration> delay = wait.retryDelay(error, i);
            if (!delay)
                break;
            const qint64 left = graceDeadline - clock.nowMs();
            // An ordinary back-off is cut to the time left, but a rate limit is not: with 20 s
            // left, a required 30 s wait ends the grace.
            if (left <= 0 || (isRateLimited(error) && *delay > Ms(left)))
                break;
            const bool slept = co_await cancellableRetrySleep(std::min<RetryDuration>(*delay, Ms(left)),
                                                              cancelTest(isRateLimited(error)), &clock);
            if (!slept)
                co_return std::nullopt;
        }
    }

    throw OvApiException(0, QStringLiteral("job_wait_timeout"),
                         {.reason = wait.suspended ? QStringLiteral("app_suspended") : wait.phase});
}

// Passing *this by value gives the wait its own client copy. The qualified name is needed because
// the member hides the free function.
QCoro::Task<std::optional<Job>> OvApiClient::waitForJob(QString jobKey) const {
    return orvelle::waitForJob(*this, std::move(jobKey), {});
}

QCoro::Task<std::optional<Job>> OvApiClient::waitForJob(QString jobKey, JobWaitOptions options) const {
    return orvelle::waitForJob(*this, std::move(jobKey), std::move(options));
}

}  // namespace orvelle
