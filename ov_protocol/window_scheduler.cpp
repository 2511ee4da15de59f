/*
 * Decides on each tick which windows to start, from the playhead's movement since the tick before.
 * An update first tells a seek from normal playback, then drops windows behind the playhead, waits
 * out any settle time, starts the current window and finally considers the next one. The started
 * set ensures that a window still held in it is not handed out twice; the finished set, fed by the
 * session between ticks, lets the next window go without waiting for the dwell time. Turnaround
 * times reported to the adaptive prefetch move the point at which the next window comes into
 * question.
 */
#include "ov_protocol/window_scheduler.h"

#include "app/core/base/value_errors.h"
#include "ov_protocol/window_grid.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

constexpr int kMinMaxLead = 20;
constexpr int kMaxMaxLead = 30;
constexpr int kMinMargin = 0;
constexpr int kMaxMargin = 20;

// An integer JSON number within [low, high]; a number written with a
// fraction ("25.0") does not count.
std::optional<int> boundedInteger(const nlohmann::ordered_json& value, int low, int high) {
    // The JSON library stores parsed non-negative integers as unsigned, but a value set from an
    // int, as `toJson` does, as signed; both forms are handled.
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // Compared before narrowing: 4294967321 would otherwise turn into 25 and pass.
        if (n > std::uint64_t(high)) return std::nullopt;
        return low <= int(n) ? std::optional<int>(int(n)) : std::nullopt;
    }
    const auto n = value.get<std::int64_t>();
    if (n < low || n > high) return std::nullopt;
    return int(n);
}

double seconds(WindowScheduler::Time t) { return double(t.count()) / 1e6; }

}  // namespace

AdaptivePrefetch::AdaptivePrefetch(int maxLeadSec, int marginSec)
    : _maxLeadSec(maxLeadSec), _marginSec(marginSec) {}

std::optional<AdaptivePrefetch> AdaptivePrefetch::parse(const Json& value) {
    // Exactly two entries, with both keys found below, leaves no room for an unknown key.
    if (!value.is_object() || value.size() != 2) return std::nullopt;
    const auto maxLead = value.find("maxLeadSec");
    const auto margin = value.find("marginSec");
    if (maxLead == value.end() || margin == value.end()) return std::nullopt;
    const auto maxLeadSec = boundedInteger(*maxLead, kMinMaxLead, kMaxMaxLead);
    const auto marginSec = boundedInteger(*margin, kMinMargin, kMaxMargin);
    if (!maxLeadSec || !marginSec) return std::nullopt;
    return AdaptivePrefetch(*maxLeadSec, *marginSec);
}

AdaptivePrefetch::Json AdaptivePrefetch::toJson() const {
    Json json = Json::object();
    json["maxLeadSec"] = _maxLeadSec;
    json["marginSec"] = _marginSec;
    return json;
}

AdaptivePrefetch AdaptivePrefetch::fresh() const { return AdaptivePrefetch(_maxLeadSec, _marginSec); }

double AdaptivePrefetch::leadSeconds(double base) const {
    if (_recent.empty()) return base;
    const std::int64_t worst = *std::max_element(_recent.begin(), _recent.end());
    const double wanted = double(worst) / 1000.0 + _marginSec;
    // With base 10, margin 5 and limit 25, a slowest turnaround of 12000 ms gives 17 s, and 30000
    // ms is capped at 25. The inner max keeps the upper bound from falling below `base`, which
    // `std::clamp` requires; a base above the limit is then returned as it is.
    return std::clamp(wanted, base, std::max(base, double(_maxLeadSec)));
}

void AdaptivePrefetch::windowDone(std::int64_t ms) {
    if (ms < 0) return;
    _recent.push_back(ms);
    if (_recent.size() > std::size_t(kHistory)) _recent.erase(_recent.begin());
}

WindowScheduler::WindowScheduler(RuntimePolicy policy, double duration, std::optional<AdaptivePrefetch> prefetch,
                                 bool allowPausedPrefetch)
    : _policy(std::move(policy)), _prefetch(std::move(prefetch)), _duration(duration) {
    if (!isUsableDuration(duration)) {
        throw ArgumentError(QStringLiteral("duration"), QStringLiteral("must be finite and > 0"), duration);
    }
    _windowCount = windowCountForDuration(duration);
    // Read from the member, since the parameter has been moved from. Leads and seek limits are
    // kept in seconds like the playhead, waiting times in microseconds like the clock.
    _baseLeadSeconds = _policy.number("session", "prefetchLeadMs") / 1000.0;
    _fallbackDwell = _policy.duration("session", "prefetchFallbackMs");
    _settle = _policy.duration("session", "seekSettleMs");
    _seekBackward = _policy.seconds("seekBackwardMs");
    _seekForwardMin = _policy.seconds("seekForwardMinMs");
    _seekForwardSlack = _policy.seconds("seekForwardSlackMs");
    // A factor, not milliseconds.
    _rateMargin = _policy.mediaTiming().at("playbackRateMargin").get<double>();
    // Good for one use: playing, a seek or the prefetch itself clears it, and nothing sets it
    // again.
    _pausedPrefetchArmed = allowPausedPrefetch && _policy.number("session", "pausedStartPrefetch") != 0;
}

double WindowScheduler::windowEnd(std::int64_t index) const { return windowRange(index, _duration).rangeEnd; }

// Worked out anew on each call, so a new turnaround or a newly installed prefetch counts from the
// next tick.
double WindowScheduler::prefetchLeadSeconds() const {
    return _prefetch ? _prefetch->leadSeconds(_baseLeadSeconds) : _baseLeadSeconds;
}

// Matters only while the window is current or ahead; the next update with a finite position drops
// indexes behind the playhead.
void WindowScheduler::markFinished(std::int64_t index) { _finished.insert(index); }

ScheduleUpdate WindowScheduler::update(Time now, bool playing, double position) {
    ScheduleUpdate result;
    if (!std::isfinite(position)) {
        result.window = _lastPosition ? windowIndexAt(*_lastPosition, _duration) : 0;
        return result;
    }

    const std::optional<double> prev = _lastPosition;
    // A wall clock stepped backwards is no playing time.
    const Time elapsed = _lastTick ? std::max(now - *_lastTick, Time{0}) : Time{0};
    _lastPosition = position;
    _lastTick = now;
    const std::int64_t current = windowIndexAt(position, _duration);
    result.window = current;

    if (playing) _pausedPrefetchArmed = false;

    if (prev) {
        const double delta = position - *prev;
        // The allowed step grows with the time between ticks, so a late tick is not taken for a
        // seek. With a factor of 2, a slack of 1 s and 2 s elapsed, up to 5 s forward is still
        // playback; the minimum covers very short ticks.
        const double forwardLimit = std::max(_seekForwardMin, seconds(elapsed) * _rateMargin + _seekForwardSlack);
        if (delta < -_seekBackward || delta > forwardLimit) {
            result.seeked = true;
            // Each further seek moves the end of the settle time out again.
            _settleUntil = now + _settle;
            // The window landed on and the one after it keep their marks, so work already started
            // for them is not started again. Others lose theirs and can start anew if the playhead
            // returns.
            const auto keep = [current](std::int64_t i) { return i == current || i == current + 1; };
            std::erase_if(_started, [&](std::int64_t i) { return !keep(i); });
            std::erase_if(_finished, [&](std::int64_t i) { return !keep(i); });
            _dwellWindow.reset();
            _dwell = Time{0};
            _pausedPrefetchArmed = false;
        }
    }

    std::erase_if(_started, [current](std::int64_t i) { return i < current; });
    std::erase_if(_finished, [current](std::int64_t i) { return i < current; });

    // Position and tick time are already stored, so the next tick measures its step from here even
    // though nothing starts.
    if (settling(now)) return result;
    _settleUntil.reset();

    if (_started.insert(current).second) result.windowsToStart.push_back(current);

    const std::int64_t next = current + 1;
    // While paused, the next window is considered only with the one-time permission, and it must
    // still pass the lead and readiness checks below.
    if (!playing && !_pausedPrefetchArmed) return result;
    if (next >= _windowCount || _started.contains(next)) return result;
    if (windowEnd(current) - position > prefetchLeadSeconds()) return result;

    // The first tick inside the lead zone only opens the count; playing time is added from the
    // following tick on. Pausing stops the count without clearing it.
    if (_dwellWindow != current) {
        _dwellWindow = current;
        _dwell = Time{0};
    } else if (!result.seeked && playing) {
        _dwell += elapsed;
    }

    // The dwell time is the way on when the current window is slow or never reported finished.
    const bool ready = _finished.contains(current) || _dwell >= _fallbackDwell;
    if (!ready) return result;
    // Marked now, so that the playhead's arrival there does not start it a second time.
    _started.insert(next);
    result.windowsToStart.push_back(next);
    if (!playing) {
        result.prefetch = next;
        _pausedPrefetchArmed = false;
    }
    return result;
}

// Relies on the playhead stored by the last update, so call it after that tick's update. It uses
// the same lead test but does not wait for the current window to finish or for the dwell time,
// which is what makes the capture early. Once update releases the next window, this returns none
// for it.
std::optional<std::int64_t> WindowScheduler::earlyExtractCandidate(Time now) const {
    if (!_lastPosition || settling(now)) return std::nullopt;
    const std::int64_t current = windowIndexAt(*_lastPosition, _duration);
    const std::int64_t next = current + 1;
    if (next >= _windowCount || _started.contains(next) || !_started.contains(current)) return std::nullopt;
    if (windowEnd(current) - *_lastPosition <= prefetchLeadSeconds()) return next;
    return std::nullopt;
}

}  // namespace orvelle
