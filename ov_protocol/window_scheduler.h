#pragma once
// Which 30-second windows a translation session starts, and when.
//
// The session calls `update` on every tick with the time, the play state and
// the playhead. The scheduler starts the playhead's window at once and the
// next one early enough for its captions to be ready on arrival: as soon as
// the current window is finished and the playhead is within the prefetch lead
// of its end, or after some playing time inside that lead zone regardless. A
// jump of the playhead (a seek) releases the windows left behind and holds
// everything back for a short settle time, so that scrubbing through a video
// does not start a window at every stop. The prefetch lead itself can widen
// with the turnaround of recent windows (`AdaptivePrefetch`), within limits
// the service publishes.
//
// Pure bookkeeping over the values it is handed: no timers, no clock of its
// own, UI thread only.

#include "ov_protocol/runtime_policy.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace orvelle {

// The prefetch lead widened from the turnaround times of the last windows.
class AdaptivePrefetch {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int kHistory = 3;

    // Limits outside 20..30 and 0..20 are the caller's fault; `parse` checks them.
    AdaptivePrefetch(int maxLeadSec, int marginSec);

    // Accepts only {"maxLeadSec": 20..30, "marginSec": 0..20}, both integers
    // and nothing else; anything else is none. The history starts empty.
    static std::optional<AdaptivePrefetch> parse(const Json& value);
    // {"maxLeadSec": n, "marginSec": m}
    Json toJson() const;
    // The same limits with an empty history: every session gets its own.
    AdaptivePrefetch fresh() const;

    // `base` while nothing was measured; otherwise the slowest recent
    // turnaround plus the margin, kept within [base, max(base, maxLeadSec)].
    double leadSeconds(double base) const;
    // Records one window's turnaround; negative values are ignored and only
    // the last three are kept.
    void windowDone(std::int64_t ms);

    int maxLeadSec() const { return _maxLeadSec; }
    int marginSec() const { return _marginSec; }
    // Oldest first.
    const std::vector<std::int64_t>& recent() const { return _recent; }

    friend bool operator==(const AdaptivePrefetch&, const AdaptivePrefetch&) = default;

private:
    int _maxLeadSec;
    int _marginSec;
    std::vector<std::int64_t> _recent;
};

// What one tick decided.
struct ScheduleUpdate {
    // The current window when it was newly started, then the next window when
    // it was released in this tick.
    std::vector<std::int64_t> windowsToStart;
    bool seeked = false;
    // The window that holds the playhead.
    std::int64_t window = 0;
    // The next window, only when it was released as the paused-start prefetch.
    std::optional<std::int64_t> prefetch;

    friend bool operator==(const ScheduleUpdate&, const ScheduleUpdate&) = default;
};

class WindowScheduler {
public:
    // A point in time on the caller's clock; only differences matter.
    using Time = std::chrono::microseconds;

    // Throws ArgumentError ("duration", "must be finite and > 0") for a
    // duration the window grid cannot use. `allowPausedPrefetch` lets one next
    // window be prefetched while paused at the start (also needs the policy's
    // session "pausedStartPrefetch").
    WindowScheduler(RuntimePolicy policy, double duration, std::optional<AdaptivePrefetch> prefetch = std::nullopt,
                    bool allowPausedPrefetch = false);

    // One tick. A position that is not finite is ignored: nothing starts and
    // no state changes.
    ScheduleUpdate update(Time now, bool playing, double position);

    // The next window, when its audio may be captured ahead of its start:
    // the current window is started, the next is not, and the playhead is
    // within the prefetch lead of the current window's end. Changes nothing.
    std::optional<std::int64_t> earlyExtractCandidate(Time now) const;

    // The session reports every finished window.
    void markFinished(std::int64_t index);

    // Session "prefetchLeadMs" in seconds, widened by the adaptive prefetch.
    double prefetchLeadSeconds() const;

    // The session may install the adaptive prefetch later and reports
    // turnarounds to it.
    AdaptivePrefetch* prefetch() { return _prefetch ? &*_prefetch : nullptr; }
    const AdaptivePrefetch* prefetch() const { return _prefetch ? &*_prefetch : nullptr; }
    void setPrefetch(std::optional<AdaptivePrefetch> prefetch) { _prefetch = std::move(prefetch); }

    // The playhead of the last tick with a finite position.
    std::optional<double> lastPosition() const { return _lastPosition; }
    // One paused-start prefetch is still allowed.
    bool pausedPrefetchArmed() const { return _pausedPrefetchArmed; }

    double duration() const { return _duration; }
    std::int64_t windowCount() const { return _windowCount; }
    const std::set<std::int64_t>& started() const { return _started; }
    const std::set<std::int64_t>& finished() const { return _finished; }
    const RuntimePolicy& policy() const { return _policy; }

private:
    bool settling(Time now) const { return _settleUntil && now < *_settleUntil; }
    double windowEnd(std::int64_t index) const;

    RuntimePolicy _policy;
    std::optional<AdaptivePrefetch> _prefetch;
    double _duration;
    std::int64_t _windowCount;

    // Policy values, read once.
    double _baseLeadSeconds;
    Time _fallbackDwell;
    Time _settle;
    double _seekBackward;
    double _seekForwardMin;
    double _seekForwardSlack;
    double _rateMargin;

    std::set<std::int64_t> _started;
    std::set<std::int64_t> _finished;
    std::optional<double> _lastPosition;
    std::optional<Time> _lastTick;
    std::optional<Time> _settleUntil;
    Time _dwell{0};
    std::optional<std::int64_t> _dwellWindow;
    bool _pausedPrefetchArmed;
};

}  // namespace orvelle
