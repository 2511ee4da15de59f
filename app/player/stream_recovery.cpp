/*
 * Runs one recovery of a lost stream as a chain of coroutines. run() wraps _run(), which waits
 * until the screen may act, and _attempt() then checks the gateway, waits for the player to
 * reconnect and at last re-opens the media and watches it. The owner feeds player errors in
 * through noteError(), which are kept only while the reopening flag is set. Waiting is done by
 * polling, and a cancelled poll ends the recovery as "left". The small helpers keep the attempt
 * budget and work out background times for the owner.
 */
#include "app/player/stream_recovery.h"

#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

QString streamRecoveryWire(StreamRecovery recovery) {
    switch (recovery) {
    case StreamRecovery::self:
        return QStringLiteral("self");
    case StreamRecovery::reopened:
        return QStringLiteral("reopened");
    case StreamRecovery::left:
        return QStringLiteral("left");
    case StreamRecovery::failed:
        return QStringLiteral("failed");
    case StreamRecovery::exhausted:
        return QStringLiteral("recovery_exhausted");
    }
    return {};
}

nlohmann::ordered_json StreamRecoveryOutcome::props(qint64 backgroundMs, bool gatewayRebound) const {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["backgroundMs"] = backgroundMs;
    p["gatewayRebound"] = gatewayRebound;
    p["recovery"] = streamRecoveryWire(recovery).toStdString();
    if (stage)
        p["recoveryStage"] = stage->toStdString();
    if (status)
        p["recoveryStatus"] = *status;
    return p;
}

// Positions 10.0, 10.3 and 10.6 answer false, false and true: the first sets the anchor and the
// third lies 0.6 beyond it. A step of more than 3 seconds, or a position behind the anchor, moves
// the anchor there and starts the count again, so a seek does not pass for playback.
bool StreamProgress::advanced(double position) {
    const std::optional<double> previous = last;
    last = position;
    if (anchor && previous && std::abs(position - *previous) <= 3.0 && position >= *anchor)
        return position - *anchor >= 0.5;
    anchor = position;
    return false;
}

void StreamProgress::reset() {
    anchor.reset();
    last.reset();
}

int StreamRecoveryBudget::take() {
    consecutive += 1;
    total += 1;
    return total;
}

void StreamRecoveryBudget::onHide(bool recoveryRunning) {
    // A hide during a recovery leaves the counters alone, so the running attempt still counts
    // against the consecutive ones.
    if (recoveryRunning)
        return;
    consecutive = 0;
    hides += 1;
}

bool streamLossRecoverable(const QString& category) {
    return category == QLatin1String("network_error") || category == QLatin1String("stream_error");
}

bool streamReopenTolerates(const QString& category) {
    return streamLossRecoverable(category) || category == QLatin1String("video_codec_unsupported") ||
           category == QLatin1String("hwdec_failed") || category == QLatin1String("audio_output");
}

bool openInterruptedByBackground(qint64 backgroundMs, std::optional<qint64> hiddenAtMs,
                                 std::optional<qint64> openStartMs) {
    // The application must have been hidden at or after the start of the open; an earlier hide
    // cannot have interrupted it.
    return hiddenAtMs && openStartMs && *hiddenAtMs >= *openStartMs && backgroundMs > 0;
}

qint64 backgroundMsBefore(std::optional<qint64> hiddenAtMs, qint64 nowMs, std::optional<qint64> shownAtMs) {
    if (!hiddenAtMs)
        return 0;
    qint64 end = nowMs;
    // A show time older than the hide belongs to an earlier visit, so the span then runs up to
    // now. Hidden at 1000, shown at 5000 and asked at 20000, the answer is 4000; asked at 70000 it
    // is 0, as 65 seconds have passed since the return.
    if (shownAtMs && *hiddenAtMs <= *shownAtMs) {
        if (nowMs - *shownAtMs > 60000)
            return 0;
        end = *shownAtMs;
    }
    return std::clamp<qint64>(end - *hiddenAtMs, 0, 86400000);
}

QCoro::Task<bool> StreamLossRecovery::_poll() {
    if (!scope) {
        auto waiting = _clock().sleep(pollInterval);
        co_await std::move(waiting);
        co_return true;
    }
    bool cancelled = false;
    try {
        auto waiting = scope->sleep(pollInterval, _clock());
        co_await std::move(waiting);
    } catch (const TaskCancelled&) {
        // Cancellation becomes a plain false, which the callers turn into "left" instead of
        // letting an exception escape.
        cancelled = true;
    }
    co_return !cancelled;
}

Clock& StreamLossRecovery::_clock() const {
    return clock ? *clock : Clock::system();
}

void StreamLossRecovery::noteError(const QString& category) {
    // Only the first intolerable error is kept; it ends the watch loop in _attempt() at its next
    // check.
    if (!reopening || error || streamReopenTolerates(category))
        return;
    error = category;
}

QCoro::Task<StreamRecoveryOutcome> StreamLossRecovery::run(std::function<double()> resumePosition, qint64 lossAtMs) {
    std::exception_ptr failure;
    std::optional<StreamRecoveryOutcome> outcome;
    try {
        auto running = _run(std::move(resumePosition), lossAtMs);
        outcome = co_await std::move(running);
    } catch (...) {
        // The exception is held back so that the reopening flag is cleared on failure too;
        // otherwise noteError() would go on recording errors after the recovery ended.
        failure = std::current_exception();
    }
    reopening = false;
    if (failure)
        std::rethrow_exception(failure);
    co_return *outcome;
}

QCoro::Task<StreamRecoveryOutcome> StreamLossRecovery::_run(std::function<double()> resumePosition, qint64 lossAtMs) {
    Clock& time = _clock();
    qint64 deadline = time.nowMs() + maxWait.count();
    qint64 previousPass = time.nowMs();
    for (;;) {
        if (canAct()) {
            // Moving the callback out inside the loop is sound because this branch always leaves
            // the function.
            auto attempt = _attempt(std::move(resumePosition), lossAtMs);
            StreamRecoveryOutcome outcome = co_await std::move(attempt);
            co_return outcome;
        }
        if (!isMounted())
            co_return StreamRecoveryOutcome::of(StreamRecovery::left);
        const qint64 now = time.nowMs();
        // Waiting in the background has no limit, and neither does a pass
        // that comes late because the machine slept.
        if (!isForeground() || now - previousPass > 5000)
            deadline = now + maxWait.count();
        else if (now > deadline)
            co_return StreamRecoveryOutcome::of(StreamRecovery::left);
        // Taken before the sleep, so the next pass measures the whole gap, including time the
        // machine was suspended.
        previousPass = now;
        auto waiting = _poll();
        if (!co_await std::move(waiting))
            co_return StreamRecoveryOutcome::of(StreamRecovery::left);
    }
}

QCoro::Task<StreamRecoveryOutcome> StreamLossRecovery::_attempt(std::function<double()> resumePosition,
                                                                qint64 lossAtMs) {
    Clock& time = _clock();
    bool down = false;
    bool reboundNow = false;
    try {
        auto checking = ensureListening(kGatewayProbe);
        reboundNow = co_await std::move(checking);
    } catch (...) {
        // A gateway that cannot listen does not end the attempt: the wait for the player is
        // skipped, the re-open is still tried, and the flag names the stage if that fails too.
        down = true;
    }
    if (!isMounted())
        co_return StreamRecoveryOutcome::of(StreamRecovery::left);

    // No wait is given (zero) when the player has already given the stream up.
    if (!down && !reboundNow && !gatewayRebound && selfWait.count() > 0) {
        const qint64 until = time.nowMs() + selfWait.count();
        for (;;) {
            const std::optional<OpenCounts> counts = openCounts();
            // With a loss at 100000, a player request at 98500 counts as a reconnect and one at
            // 97900 does not. The counts are read before the time is checked, so there is one last
            // look when the wait runs out.
            if (counts && counts->lastPlayerRequestAt && *counts->lastPlayerRequestAt >= lossAtMs - kSelfSlackMs)
                co_return StreamRecoveryOutcome::of(StreamRecovery::self);
            if (time.nowMs() >= until)
                break;
            auto waiting = _poll();
            if (!co_await std::move(waiting) || !isMounted())
                co_return StreamRecoveryOutcome::of(StreamRecovery::left);
        }
    }

    // Read before the re-open, so that the later comparisons see only what the re-open itself
    // caused.
    const std::optional<OpenCounts> before = openCounts();
    // Set before the call, because noteError() ignores errors while it is false and the player may
    // fail during the open.
    reopening = true;
    try {
        auto opening = reopen(resumePosition(), shouldPlay());
        co_await std::move(opening);
    } catch (...) {
        // An error the player has already reported is more exact than this general one, so it is
        // kept. Either one skips the watch loop below.
        if (!error)
            error = QStringLiteral("reopen_failed");
    }
    const qint64 until = time.nowMs() + reopenWait.count();
    while (!error) {
        if (!isMounted())
            co_return StreamRecoveryOutcome::of(StreamRecovery::left);
        if (durationKnown()) {
            if (progress.advanced(position()))
                co_return StreamRecoveryOutcome::of(StreamRecovery::reopened);
            // A paused player does not advance, so bytes served since the re-open are the sign of
            // success instead.
            if (!shouldPlay()) {
                const std::optional<OpenCounts> now = openCounts();
                if (now && now->servedBytes > (before ? before->servedBytes : 0))
                    co_return StreamRecoveryOutcome::of(StreamRecovery::reopened);
            }
        }
        if (time.nowMs() >= until)
            break;
        auto waiting = _poll();
        if (!co_await std::move(waiting))
            co_return StreamRecoveryOutcome::of(StreamRecovery::left);
    }

    StreamRecoveryOutcome failed = StreamRecoveryOutcome::of(StreamRecovery::failed);
    const std::optional<OpenCounts> current = openCounts();
    if (down)
        failed.stage = QStringLiteral("gateway_down");
    else if (current)
        failed.stage = QString::fromLatin1(openStageWire(current->stageSince(before)));
    else
        failed.stage = QStringLiteral("no_request");
    // The status is given only when the count of bad upstream answers grew during the re-open, so
    // an old refusal is not blamed for this failure. With no earlier counts to compare, the last
    // status is taken as it is.
    if (current && (!before || current->upstreamBad > before->upstreamBad))
        failed.status = current->lastStatus;
    co_return failed;
}

}  // namespace orvelle
