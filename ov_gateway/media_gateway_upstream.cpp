// The road of one upstream request: a per-source limit of concurrent
// requests, admission that pauses or stops a source the upstream begins to
// refuse, an overall deadline, retries with a doubling delay and a hedged
// second request when the first one is slow.

#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/core/base/with_timeout.h"
#include "ov_gateway/media_gateway.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// Upstream requests of one source in flight at once, outside the hedge.
constexpr std::int64_t kUpstreamSlots = 3;
// Only answers at least this large say anything about the transfer rate.
constexpr std::int64_t kRateSampleBytes = 131072;
// The steady-stream floor while no rate is known, in bytes per millisecond.
constexpr double kSteadyFloor = 32.0;

using std::chrono::milliseconds;

// Sorts a copy, so the sample order stays as it was. An even count takes the upper of the two
// middle values: 10, 20, 30, 40 gives index 2, thus 30. The deque must not be empty; both callers
// test that first.
template <typename T>
T medianOf(const std::deque<T>& values) {
    std::vector<T> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

TimeoutError gatewayDeadline() {
    return TimeoutError(QStringLiteral("gateway deadline"), milliseconds(0));
}

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must hold an
// exception. _fetchWithRetries uses the answer to give up at once instead of trying again.
bool isUpstreamException(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamException&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamException& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Slots, admission and samples of one source

QCoro::Task<> MediaGateway::Source::_takeSlot(GatewayStats& stats, bool urgent) {
    // A request beyond the limit queues a signal and sleeps until _freeSlot resolves it. The count
    // rises after the wait, so a sleeping request is not counted as active.
    if (active >= kUpstreamSlots) {
        PendingSignal turn;
        (urgent ? urgentWaiting : waiting).push_back(turn);
        co_await turn.wait();
    }
    ++active;
    stats.maxConcurrentUpstream = std::max(stats.maxConcurrentUpstream, active);
}

// Gives the slot back and wakes at most one waiter, urgent ones first; a plain waiter gets its
// turn once no urgent one is left. With 3 active and one waiting, the count drops to 2 and is back
// at 3 when resolve returns.
void MediaGateway::Source::_freeSlot() {
    --active;
    // The waiter resumes at once and takes the slot before anyone else can.
    std::deque<PendingSignal>& queue = urgentWaiting.empty() ? waiting : urgentWaiting;
    if (queue.empty())
        return;
    // The signal is copied out and removed before it is resolved, because the resumed request runs
    // inside resolve and may itself change the queues.
    PendingSignal next = queue.front();
    queue.pop_front();
    next.resolve(true);
}

// Returns true when the caller becomes the probe, the single request that tests a source after its
// pause, and false for an ordinary request. A stopped source throws. Every wake-up goes through
// the loop again, since the state may have changed during the wait.
QCoro::Task<bool> MediaGateway::Source::admit() {
    for (;;) {
        if (stopStatus)
            throw UpstreamException(QStringLiteral("upstream refused (source stopped)"), stopStatus);
        if (!pausedUntil)
            co_return false;
        const qint64 now = _clock->monotonicMs();
        // The pause still runs, so the request sleeps for what is left of it: paused until 15000
        // at time 12000 means 3000 ms.
        if (*pausedUntil > now) {
            const milliseconds rest(*pausedUntil - now);
            co_await _clock->sleep(rest);
            continue;
        }
        // The pause is over but pausedUntil stays set, which holds the other requests back. The
        // first one to get here becomes the probe, and the rest wait for its outcome.
        if (!probe) {
            probe = PendingSignal();
            co_return true;
        }
        // A copy is needed because _settleProbe empties the probe field before it resolves the
        // signal.
        PendingSignal settled = *probe;
        co_await settled.wait();
    }
}

// Wakes the requests waiting for the probe. The field is cleared first: a resumed request runs
// through admit again and may become the next probe, which a later reset would wipe out. Without a
// probe the call does nothing.
void MediaGateway::Source::_settleProbe() {
    if (!probe)
        return;
    PendingSignal settled = *probe;
    probe.reset();
    settled.resolve(true);
}

// Feeds one answer's status into the pause and stop state. True means that this very answer
// stopped the source, so the caller can report it once.
bool MediaGateway::Source::noteStatus(int status, bool isProbe) {
    if (status == 200 || status == 206) {
        hadSuccess = true;
        refusals = 0;
        pausedUntil.reset();
        if (isProbe)
            _settleProbe();
        return false;
    }
    // A refusal counts against the source only after an earlier success and while it is not
    // stopped yet. Refusals before the first 200 or 206 neither pause nor stop it.
    const bool refusal = status == 403 || status == 410 || status == 429;
    if (refusal && hadSuccess && !stopStatus) {
        // The stop comes before the probe settles: the requests waiting for
        // the probe must find the source stopped when they resume.
        if (stopBeforeConfirmed && !confirmed && refusalPause.count() > 0) {
            // The refused mark outlives a later success here; _upstreamAdmitted reads it and sends
            // no hedged request to such a source.
            refused = true;
            _expire(status);
            _settleProbe();
            return true;
        }
        // With a pause configured, the first refusal pauses the source and a refused probe stops
        // it. As above, the stop has to come before the probe settles.
        if (refusalPause.count() != 0) {
            refused = true;
            if (isProbe) {
                _expire(status);
                _settleProbe();
                return true;
            }
            // Requests already in flight may be refused too; they leave a running pause as it is
            // instead of extending it. At time 10000 with a pause of 5000 ms the source rests
            // until 15000.
            if (!pausedUntil)
                pausedUntil = _clock->monotonicMs() + refusalPause.count();
            return false;
        }
        // Without a pause, 403 and 410 are counted and the third one stops the source: the counter
        // reads 0, 1, then 2 before it is raised. A success sets it back to zero; a 429 does not
        // count.
        if (status == 403 || status == 410) {
            const bool third = refusals >= 2;
            ++refusals;
            if (third) {
                _expire(status);
                return true;
            }
        }
        return false;
    }
    // The probe got some other status, such as 404. That is no refusal, so the pause ends and the
    // waiting requests go on.
    if (isProbe) {
        pausedUntil.reset();
        _settleProbe();
    }
    return false;
}

// Stops the source: from here on admit throws for new and waiting requests. The callback comes
// last, so it finds the stopped state complete.
void MediaGateway::Source::_expire(int status) {
    stopStatus = status;
    stoppedAt = _clock->monotonicMs();
    pausedUntil.reset();
    if (onStopped)
        onStopped(playhead, status);
}

// Keeps a sliding window of the newest durations for hedgeDelay. With hedgeSamples at 0 or below
// nothing is kept, and the delay stays at its initial value.
void MediaGateway::Source::recordMs(std::int64_t ms) {
    recentMs.push_back(ms);
    const auto samples = std::max<std::int64_t>(0, policy.count("app", "hedgeSamples"));
    while (std::int64_t(recentMs.size()) > samples)
        recentMs.pop_front();
}

// Short answers are left out because their time says little about the transfer. 262144 bytes in
// 1024 ms are kept as 256 bytes per millisecond. The test on ms also prevents a division by zero.
void MediaGateway::Source::recordRate(std::int64_t bytes, std::int64_t ms) {
    if (bytes < kRateSampleBytes || ms <= 0)
        return;
    recentRates.push_back(double(bytes) / double(ms));
    const auto samples = std::max<std::int64_t>(0, policy.count("app", "hedgeSamples"));
    while (std::int64_t(recentRates.size()) > samples)
        recentRates.pop_front();
}

// Tells whether bytes still arrive fast enough to spare the hedge. With a median rate of 120 and a
// hedgeRatio of 3, at least 40 bytes per millisecond are needed; without samples the fixed floor
// of 32 applies.
bool MediaGateway::Source::steady(std::int64_t bytes, std::int64_t ms) const {
    const double rate = double(bytes) / double(std::max<std::int64_t>(ms, 1));
    if (recentRates.empty())
        return rate >= kSteadyFloor;
    return rate >= medianOf(recentRates) / policy.number("app", "hedgeRatio");
}

// The delay grows with the usual duration but does not fall below base once samples exist. A
// median of 400 ms and a ratio of 2 give 800000 microseconds, which wins over a base of 500000.
// Before the first sample, base is scaled by its own initial ratio.
std::chrono::microseconds MediaGateway::Source::hedgeDelay(std::chrono::microseconds base) const {
    if (recentMs.empty()) {
        const double us = std::ceil(double(base.count()) * policy.number("app", "hedgeInitialRatio"));
        return std::chrono::microseconds(std::int64_t(us));
    }
    const double median = double(medianOf(recentMs));
    const auto scaled = std::chrono::microseconds(
        std::int64_t(std::ceil(median * policy.number("app", "hedgeRatio") * 1000.0)));
    return std::max(base, scaled);
}

// ---------------------------------------------------------------------------
// The request road

QCoro::Task<UpstreamResponse> MediaGateway::_upstream(Source& source, QUrl target,
                                                      std::optional<qint64> start, std::optional<qint64> end,
                                                      qint64 maxBody) {
    source.diagnostics.upstreamStarted();
    // The local copy of the shared flag can still be read after the gateway is gone, when members
    // can no longer be touched. The other coroutines here do the same.
    auto alive = _alive;
    std::optional<UpstreamResponse> answer;
    std::exception_ptr failure;
    try {
        // Tokens and playlists can name any address: nothing but the web is
        // fetched, and the refusal comes before admission or any I/O.
        requireWebUrl(target);
        UpstreamResponse got = co_await _upstreamOnce(source, target, start, end, maxBody);
        answer = std::move(got);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the gateway gone the source may be gone as well, so the outcome is passed on without
    // touching the diagnostics.
    if (!*alive) {
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*answer);
    }
    if (answer) {
        source.diagnostics.upstreamAnswered(answer->status);
        co_return std::move(*answer);
    }
    try {
        std::rethrow_exception(failure);
    } catch (const UpstreamException& e) {
        source.diagnostics.upstreamErrored(e.status());
        throw;
    } catch (...) {
        source.diagnostics.upstreamErrored(std::nullopt);
        throw;
    }
}

QCoro::Task<UpstreamResponse> MediaGateway::_upstreamOnce(Source& source, QUrl target,
                                                          std::optional<qint64> start,
                                                          std::optional<qint64> end, qint64 maxBody) {
    // Admission stays outside the try block: when it throws, this request holds no probe that
    // would have to be settled.
    const bool isProbe = co_await source.admit();
    auto alive = _alive;
    std::exception_ptr failure;
    try {
        UpstreamResponse answer = co_await _upstreamAdmitted(source, target, start, end, isProbe, maxBody);
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    // A probe that failed without an answer has not reached noteStatus. Unless it is settled here,
    // the requests waiting in admit would hang; once woken, one of them becomes the next probe, as
    // the expired pause is still set.
    if (isProbe && *alive)
        source._settleProbe();
    std::rethrow_exception(failure);
}

QCoro::Task<UpstreamResponse> MediaGateway::_upstreamAdmitted(Source& source, QUrl target,
                                                              std::optional<qint64> start,
                                                              std::optional<qint64> end, bool isProbe,
                                                              qint64 maxBody) {
    auto alive = _alive;
    const qint64 startedAt = _clock.monotonicMs();
    // One absolute deadline covers both legs, their retries and the pauses between them.
    const qint64 deadline =
        startedAt + std::chrono::ceil<milliseconds>(source.policy.duration("app", "gatewayTotalMs")).count();
    ++stats.upstreamRequests;
    // The counter is shared because the first leg, and with it the progress callback, may run on
    // after this coroutine has ended.
    auto counted = std::make_shared<std::int64_t>(0);

    const bool steadySwitch = hedgeSteady ? hedgeSteady() : false;
    UpstreamProgress progress;
    if (steadySwitch)
        progress = [counted](qint64 bytes) { *counted += bytes; };
    auto firstFetch = _fetchWithRetries(source, target, start, end, deadline, progress, maxBody);
    Pending<UpstreamResponse> first = Pending<UpstreamResponse>::start(std::move(firstFetch));

    bool hedged = false;
    std::optional<UpstreamResponse> answer;
    // A refused source and a probe get a single leg, so no second request burdens an upstream that
    // has begun to refuse. The wait may use all the time left.
    if (source.refused || isProbe) {
        const qint64 left = deadline - _clock.monotonicMs();
        if (left <= 0)
            throw gatewayDeadline();
        const milliseconds wait(left);
        const bool done = co_await first.waitFor(_clock, wait);
        if (!done)
            throw gatewayDeadline();
        answer = first.result();
    } else {
        const std::chrono::microseconds base = source.policy.duration("app", "hedgeMs");
        const milliseconds hedgeAfter = std::chrono::ceil<milliseconds>(source.hedgeDelay(base));
        // Bytes seen up to the last steady round. Each round judges only its own interval: 40000
        // noted, 70000 counted and a delay of 500 ms make 30000 bytes, or 60 per millisecond.
        std::int64_t noted = 0;
        for (;;) {
            qint64 left = deadline - _clock.monotonicMs();
            if (left <= 0)
                throw gatewayDeadline();
            const milliseconds wait = std::min(hedgeAfter, milliseconds(left));
            const bool done = co_await first.waitFor(_clock, wait);
            if (!*alive)
                throw UpstreamException(QStringLiteral("gateway gone"));
            if (done) {
                answer = first.result();
                break;
            }
            // The answer is slow but flowing, so the hedge is put off by another round. Without
            // the switch the first expired delay sends the hedge.
            if (steadySwitch && source.steady(*counted - noted, hedgeAfter.count())) {
                noted = *counted;
                continue;
            }
            left = deadline - _clock.monotonicMs();
            if (left <= 0)
                throw gatewayDeadline();
            ++stats.hedgedRequests;
            ++stats.upstreamRequests;
            // The second leg reports no progress; its bytes would blur the count of the first.
            UpstreamProgress none;
            auto secondFetch = _fetchWithRetries(source, target, start, end, deadline, none, maxBody);
            Pending<UpstreamResponse> second = Pending<UpstreamResponse>::start(std::move(secondFetch));
            // The first leg is not dropped: it keeps running and may still win the race.
            std::vector<Pending<UpstreamResponse>> both{first, second};
            auto racing = _firstOk(both);
            Pending<UpstreamResponse> winner = Pending<UpstreamResponse>::start(std::move(racing));
            const milliseconds rest(left);
            const bool settled = co_await winner.waitFor(_clock, rest);
            if (!settled)
                throw gatewayDeadline();
            answer = winner.result();
            hedged = true;
            break;
        }
    }
    if (!*alive)
        co_return std::move(*answer);

    const std::int64_t elapsed = _clock.monotonicMs() - startedAt;
    source.recordMs(elapsed);
    // A hedged duration mixes two legs and the delay before the second, so it gives no usable
    // transfer rate.
    if (steadySwitch && !hedged)
        source.recordRate(answer->body.size(), elapsed);

    const QString host = target.host();
    // Read before noteStatus changes it, so that refusals arriving during a pause do not report
    // the same pause again.
    const bool pausedBefore = source.pausedUntil.has_value();
    if (source.noteStatus(answer->status, isProbe)) {
        _emit(
            QStringLiteral("gateway_source_expired"),
            {{"source", source.id.toStdString()}, {"host", host.toStdString()}, {"status", answer->status}});
    } else if (source.pausedUntil && (!pausedBefore || isProbe)) {
        _emit(
            QStringLiteral("gateway_source_paused"),
            {{"source", source.id.toStdString()}, {"host", host.toStdString()}, {"status", answer->status}});
    }

    stats.upstreamBytes += answer->body.size();
    Json event = {
        {"source", source.id.toStdString()},
        {"transport", FallbackTransport::name().toStdString()},
        {"fallback", source.transport && source.transport->usingFallback()},
        {"host", host.toStdString()},
        {"status", answer->status},
        {"bytes", std::int64_t(answer->body.size())},
        {"ms", elapsed},
        {"range", nullptr},
    };
    // The range is written as it was passed in, with an exclusive end: start 100 and end 200 give
    // "100-200", and a missing end gives "100-".
    if (start) {
        const QString range =
            QString::number(*start) + QLatin1Char('-') + (end ? QString::number(*end) : QString());
        event["range"] = range.toStdString();
    }
    if (hedged)
        event["hedged"] = true;
    _emit(QStringLiteral("gateway_upstream"), event);
    co_return std::move(*answer);
}

QCoro::Task<UpstreamResponse> MediaGateway::_fetchWithRetries(Source& source, QUrl target,
                                                              std::optional<qint64> start,
                                                              std::optional<qint64> end, qint64 deadline,
                                                              UpstreamProgress progress, qint64 maxBody) {
    auto alive = _alive;
    if (_tasks.cancelled())
        throw UpstreamException(QStringLiteral("gateway gone"));
    // A peer may hold a read open up to its deadline; the gateway's end does
    // not wait for that.
    const std::shared_ptr<FallbackTransport> reading = source.transport;
    // The hook lasts as long as this coroutine, and its own shared pointer keeps the transport
    // alive for the abort.
    const TaskScope::CancelHook abort = _tasks.onCancel([reading] { reading->abortReads(); });
    const std::int64_t attempts = std::max<std::int64_t>(1, source.policy.count("app", "gatewayAttempts"));
    const double retryMs = source.policy.number("app", "gatewayRetryMs");
    for (std::int64_t attempt = 0;; ++attempt) {
        const qint64 left = deadline - _clock.monotonicMs();
        if (left <= 0)
            throw gatewayDeadline();
        // The transport is taken from the source again for each attempt, and the local pointer
        // holds it during the fetch.
        std::shared_ptr<FallbackTransport> transport = source.transport;
        // Mind the argument order: the end comes before the start.
        auto fetching = transport->_fetch(target, deadline, end, start, progress, maxBody);
        std::exception_ptr failure;
        try {
            const QString operation = QStringLiteral("gateway deadline");
            const milliseconds wait(left);
            std::function<void(UpstreamResponse)> onLate;
            UpstreamResponse answer =
                co_await withTimeout(std::move(fetching), wait, _clock, operation, onLate);
            co_return answer;
        } catch (...) {
            failure = std::current_exception();
        }
        // Only transport failures are worth another try. An UpstreamException, a program fault or
        // the last attempt ends the loop; attempt counts from zero, so with 3 attempts the value 2
        // is the last.
        if (!*alive || isUpstreamException(failure) || isProgramFault(failure) || attempt + 1 >= attempts)
            std::rethrow_exception(failure);
        _emit(
            QStringLiteral("gateway_upstream_retry"),
            {{"host", target.host().toStdString()}, {"error", _safeText(errorText(failure)).toStdString()}});
        // With gatewayRetryMs at 200 the pauses are 200, 400, then 800 ms, each cut to the time
        // left before the deadline.
        const double delay = std::ceil(retryMs * std::pow(2.0, double(attempt)));
        const qint64 remaining = deadline - _clock.monotonicMs();
        if (remaining <= 0)
            throw gatewayDeadline();
        const milliseconds pause(std::min<qint64>(qint64(delay), remaining));
        try {
            auto pausing = _tasks.sleep(pause, _clock);
            co_await std::move(pausing);
        } catch (const TaskCancelled&) {
            // The gateway stops: no further attempt.
            throw UpstreamException(QStringLiteral("gateway gone"));
        }
        if (!*alive)
            throw UpstreamException(QStringLiteral("gateway gone"));
    }
}

// The first 200 or 206 wins. If no leg gets one, the result waits for the last leg, and an answer
// goes before an error: a 404 and a broken connection give the 404. The vector must hold at least
// one leg, or nothing would end the wait.
QCoro::Task<UpstreamResponse> MediaGateway::_firstOk(std::vector<Pending<UpstreamResponse>> pending) {
    struct Race {
        Pending<UpstreamResponse> outcome;
        std::size_t remaining = 0;
        std::optional<UpstreamResponse> lastAnswer;
        std::exception_ptr lastError;
    };
    // Shared by the watchers, because the loser's watcher runs on after this coroutine has
    // returned. The number of legs is set before the first watcher starts, since a leg may be done
    // already.
    auto race = std::make_shared<Race>();
    race->remaining = pending.size();
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame and so outlive the lambda object.
    auto watch = [](Pending<UpstreamResponse> one, std::shared_ptr<Race> race) -> QCoro::Task<> {
        co_await one.wait();
        if (race->outcome.isDone())
            co_return;
        if (!one.failed()) {
            UpstreamResponse answer = one.result();
            if (answer.status == 200 || answer.status == 206) {
                race->outcome.resolve(std::move(answer));
                co_return;
            }
            race->lastAnswer = std::move(answer);
        } else {
            race->lastError = one.error();
        }
        // Reached only by a leg without success; the last one to get here settles the race.
        if (--race->remaining > 0)
            co_return;
        if (race->lastAnswer)
            race->outcome.resolve(*race->lastAnswer);
        else
            race->outcome.fail(race->lastError);
    };
    // Each watcher ends with its leg, and every leg is bounded by the read's
    // deadline, so the losers left behind end by themselves.
    for (const auto& one : pending)
        spawn(watch(one, race), "upstream race");
    Pending<UpstreamResponse> outcome = race->outcome;
    co_await outcome.wait();
    co_return outcome.result();
}

}  // namespace orvelle
