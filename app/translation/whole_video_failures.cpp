// How a failed pass over a window ends: a retry after a back-off or a rate
// cool-down, a gap, or the end of the run, and the failure scene it records.
#include "app/translation/whole_video_preparer.h"

#include "app/core/base/async.h"
#include "app/core/base/error_type_name.h"
#include "app/core/base/stack_text.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_window_step.h"
#include "app/translation/window_job_chain.h"

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Stored as the stop reason and as the failure code of a scene when an error outside the request
// and extraction types ends the run.
const QString kClientError = QStringLiteral("client_error");
const QString kAudioExtractionFailed = QStringLiteral("audio_extraction_failed");

std::string s(const QString& text) { return text.toStdString(); }

// Rounds up, so a cool-down is not recorded as ending before its delay has passed: 1500.2 ms
// becomes 1501.
qint64 ceilMs(RetryDuration duration) { return std::chrono::ceil<std::chrono::milliseconds>(duration).count(); }

// Rethrows the stored exception to look at its type. The message is compared too, so a gate error
// with another message takes the ordinary retry path in _onError.
bool isSuperseded(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RouteGateStateError& e) {
        return e.message() == kRouteSuperseded;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Stores the end of the cool-down as an absolute clock time, which _waitForRateCooldown later
// turns back into a remaining wait. A later end already stored is kept, so a short new delay
// cannot cut a longer one.
void WholeVideoPreparer::_rememberRateCooldown(std::int64_t window, const OvApiException& error, RetryDuration delay) {
    const qint64 end = _clock->nowMs() + ceilMs(admissionRetryDelay(error, delay));
    const auto it = _cooldowns.find(window);
    if (it == _cooldowns.end() || it->second < end)
        _cooldowns[window] = end;
}

void WholeVideoPreparer::_scene(Iteration& iteration, const QString& stage, const QString& code, bool withDiagnostic,
                                const std::exception_ptr& error) {
    // The flag is shared by the passes of one _prepare call, since each pass copies the pointer
    // and not the value. However often a window is retried in that call, it records at most one
    // scene.
    if (!_inputs.scenes || *iteration.sceneRecorded)
        return;
    *iteration.sceneRecorded = true;
    WholeVideoScene scene;
    scene.window = iteration.window;
    scene.windowStart = double(iteration.window) * kWindowSeconds;
    scene.stage = stage;
    scene.failureCode = code;
    if (withDiagnostic)
        scene.diagnostic = iteration.diagnostic;
    // A job that failed on the service comes without an exception, so its code stands in for the
    // error text.
    scene.error = error ? describeError(error) : code;
    scene.cause = error;
    if (stage == QLatin1String("terminal_unexpected"))
        scene.stack = currentStackFrames().join(QLatin1Char('\n'));
    _inputs.scenes(scene);
}
// Rethrows the error of one pass and turns it into the step that _prepare takes next. It never
// waits itself: it updates counters and outcomes, then returns the delay or the kind of wait.
// captureFailures belongs to the _prepare call, while _attempts is kept per window and outlives
// it.
WholeVideoPreparer::ErrorStep WholeVideoPreparer::_onError(Iteration& iteration, std::exception_ptr error,
                                                           RateLimitBudget& budget, int& captureFailures) {
    const std::int64_t window = iteration.window;
    try {
        std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        if (_disposed || _stopped)
            return {ErrorStep::endLane};
        const QString& code = e.code();
        const bool rateLimited = e.status() == 429 && code == QLatin1String("rate_limited");
        // The lane ends under a pause, but a rate limit is still counted and its cool-down stored,
        // so pausing and resuming does not get round it. Once the limit is used up, the code is
        // left in _terminalErrors, and _prepare stops the run with it when it next takes the
        // window.
        if (_pauseRequested) {
            if (rateLimited) {
                const int attempts = ++_attempts[window];
                const RetryDuration delay = _retryDelay(attempts);
                _rememberRateCooldown(window, e, delay);
                if (!budget.take(e, delay) || attempts >= _transientLimit)
                    _terminalErrors[window] = code;
            }
            return {ErrorStep::endLane};
        }
        const RequestErrorAction action = e.action();
        if (action == RequestErrorAction::retry || action == RequestErrorAction::jobNotFound) {
            const int attempts = ++_attempts[window];
            const RetryDuration delay = _retryDelay(attempts);
            if (rateLimited) {
                _rememberRateCooldown(window, e, delay);
                // The comparison is strict here but not for other retries below. With a limit of
                // 4, the fourth rate-limited attempt ends the run, while other request errors
                // still retry on the fourth and end on the fifth.
                if (attempts < _transientLimit && budget.take(e, delay))
                    return {ErrorStep::cooldownThenNext};
            } else if (attempts <= _transientLimit) {
                return {ErrorStep::sleepThenNext, delay};
            }
            _scene(iteration, QStringLiteral("terminal_request"), code, false, error);
            _stop(code, WholeVideoStop::network);
            return {ErrorStep::endLane};
        }
        if (action == RequestErrorAction::gapRetryLimited) {
            _scene(iteration, QStringLiteral("terminal_request"), code, false, error);
            _markOutcome(window, PreparedWindow::gap);
            return {ErrorStep::settled};
        }
        if (action != RequestErrorAction::reauthenticate)
            _scene(iteration, QStringLiteral("terminal_request"), code, false, error);
        _stop(code, action == RequestErrorAction::reauthenticate ? WholeVideoStop::signIn : WholeVideoStop::other);
        return {ErrorStep::endLane};
    } catch (const AudioExtractionCancelled&) {
        // No outcome is marked, so the window stays unprepared and a later run can take it again.
        return {ErrorStep::endLane};
    } catch (const AudioExtractionEnded& e) {
        // Only the first window found past the end of the audio records a scene. The test must
        // come before _audioEnded, which sets _audioEndsAt.
        if (!_audioEndsAt)
            _scene(iteration, QStringLiteral("terminal_extract"), kAudioExtractionFailed, true, error);
        _audioEnded(window, e.end());
        return {ErrorStep::settled};
    } catch (const AudioExtractionException&) {
        _mark(QStringLiteral("whole_video_extract_error"), Json{{"window", window}, {"reason", "extraction_failed"}});
        // The diagnostic is filled in by the failure callback that _capture hands to the
        // extraction; without one the reason counts as a plain exception.
        const bool known = iteration.diagnostic.has_value();
        const ExtractReason reason = known ? iteration.diagnostic->reason : ExtractReason::Exception;
        const bool permanent = known && (reason == ExtractReason::FileMissing || reason == ExtractReason::NoAudio);
        int most = int(_policy.count("app", "extractAttempts"));
        if (!_inputs.web && known && reason == ExtractReason::Timeout)
            most = std::min(most, 2);
        // With a limit of 3, failures one and two are retried and the third falls through to the
        // gap. A time-out outside the web has a limit of at most 2, hence one retry.
        if (!permanent && captureFailures + 1 < most) {
            captureFailures += 1;
            _mark(QStringLiteral("whole_video_extract_retry"), Json{{"window", window}, {"attempt", captureFailures}});
            return {ErrorStep::sleepThenNext, _retryDelay(captureFailures)};
        }
        // _reported outlives the _prepare call, so a window that fails again in the gap sweep does
        // not record a second scene.
        if (_reported.insert(window).second)
            _scene(iteration, QStringLiteral("terminal_extract"), kAudioExtractionFailed, true, error);
        if (!_inputs.web)
            _retryableGaps.insert(window);
        _markOutcome(window, PreparedWindow::gap);
        // The third such gap in a row stops the run; a successful capture or a window with a
        // result sets the count back to zero. Gaps found during the sweep are not counted, as
        // those windows have failed before.
        if ((!_inputs.web || permanent) && !_sweeping) {
            _consecutiveAudioGaps += 1;
            if (_consecutiveAudioGaps > 2) {
                _stop(kAudioExtractionFailed, WholeVideoStop::audio);
                return {ErrorStep::endLane};
            }
        }
        return {ErrorStep::settled};
    } catch (...) {
        if (_disposed || _stopped)
            return {ErrorStep::endLane};
        _mark(QStringLiteral("whole_video_error"), Json{{"window", window}, {"error", s(errorTypeName(error))}});
        // The count is kept: an error that lasts must end the run within the
        // limit, not retry the window for ever. A route that another claim
        // superseded never comes back, so it ends the run at once.
        const int attempts = ++_attempts[window];
        // A diagnostic shows that the extraction had reported a failure in this pass, so the scene
        // is then filed under extraction and not as unexpected.
        if (attempts > _transientLimit || isSuperseded(error)) {
            if (iteration.diagnostic)
                _scene(iteration, QStringLiteral("terminal_extract"), kAudioExtractionFailed, true, error);
            else
                _scene(iteration, QStringLiteral("terminal_unexpected"), kClientError, false, error);
            _stop(kClientError, WholeVideoStop::network);
            return {ErrorStep::endLane};
        }
        return {ErrorStep::sleepThenNext, _retryDelay(attempts)};
    }
}

// Doubles the base with each attempt, caps it, then spreads it by the jitter on both sides. With
// base 500, cap 8000 and jitter 0.2, attempt 3 has a nominal 2000 ms and lands between 1600 and
// 2400. A given unit replaces the random number and makes the result repeatable.
RetryDuration wholeVideoRetryDelay(int attempt, const RuntimePolicy& policy, std::optional<double> unit) {
    const double base = policy.number("request", "batchRetryBaseMs");
    const double most = policy.number("request", "batchRetryMaxMs");
    const double jitter = policy.number("request", "batchRetryJitter");
    const int e = std::max(0, attempt - 1);
    const double nominal = std::min(base * std::pow(2.0, std::min(e, 60)), most);
    const double u = unit.value_or(QRandomGenerator::system()->generateDouble());
    // The jitter comes after the cap, so a delay can exceed the configured maximum by the jitter
    // share. The factor 1000 turns milliseconds into microseconds.
    const double micros = std::ceil(nominal * (1 - jitter + 2 * jitter * u) * 1000);
    // At least one millisecond, so that a zero base cannot make retries spin without a wait.
    return RetryDuration(std::max<std::int64_t>(1000, std::int64_t(micros)));
}

}  // namespace orvelle
