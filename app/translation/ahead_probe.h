#pragma once
// Which windows ahead of the playhead the service has already translated.
//
// While a video plays with translation on, the player asks every few ticks:
// the probe walks from the playhead's window forward, one lookup at a time,
// and stops at the first window the service has not finished. Found windows
// are remembered for the whole translation; a window found unfinished is not
// asked again for `aheadRetry`, and it blocks the windows behind it for that
// long too, so a media the service has never seen costs one lookup per
// `aheadRetry`, not one per window.
//
// The same header holds the pure decisions behind the player's wait hints
// while no cue has been shown yet.
//
// Everything runs on the UI thread.

#include "app/core/base/clock.h"
#include "app/core/base/window_phase.h"
#include "ov_protocol/ov_api_client.h"

#include <QObject>

#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace orvelle {

struct WindowView;

class AheadProbe : public QObject {
    Q_OBJECT
public:
    // Asks the service whether a window is finished.
    using ReadyOnServer = std::function<QCoro::Task<bool>(std::int64_t window)>;
    // Whether a window is already ready in the player itself.
    using ReadyHere = std::function<bool(std::int64_t window)>;

    // `aheadWindows` counts the playhead's own window.
    AheadProbe(ReadyOnServer readyOnServer, std::int64_t aheadWindows, std::chrono::milliseconds aheadRetry,
               std::int64_t windowCount, Clock& clock = Clock::system(), QObject* parent = nullptr);

    // Walks from `window` forward; completes when the walk ends. Ignored
    // while a walk runs or after dispose. A failed lookup of the service
    // (OvApiException, a time-out) counts as "not finished"; any other error
    // ends the walk and reaches the caller.
    QCoro::Task<> probe(std::int64_t window, ReadyHere isReadyHere);

    // Stops a running walk at its next check; no notification follows.
    void dispose();

    // Windows the service answered as finished; never shrinks.
    const std::set<std::int64_t>& readyWindows() const { return _readyWindows; }
    bool foundReady(std::int64_t window) const { return _readyWindows.contains(window); }
    // When each window was last answered as not finished (clock ms).
    const std::map<std::int64_t, qint64>& misses() const { return _misses; }
    bool busy() const { return _busy; }
    bool disposed() const { return _disposed; }
    std::int64_t aheadWindows() const { return _aheadWindows; }
    std::chrono::milliseconds aheadRetry() const { return _aheadRetry; }
    std::int64_t windowCount() const { return _windowCount; }

signals:
    // After each window found ready.
    void changed();

private:
    static QCoro::Task<> _walk(QPointer<AheadProbe> self, std::int64_t window, ReadyHere isReadyHere);

    ReadyOnServer _readyOnServer;
    std::int64_t _aheadWindows;
    std::chrono::milliseconds _aheadRetry;
    std::int64_t _windowCount;
    Clock* _clock;
    std::set<std::int64_t> _readyWindows;
    std::map<std::int64_t, qint64> _misses;
    bool _busy = false;
    bool _disposed = false;
};

// Whether the service holds the window's cues: a lookup (of the subtitle
// track's window when `isTrack`) whose job is done or found no speech.
// Errors of the lookup reach the caller.
QCoro::Task<bool> lookupReadyWindow(OvApiClient client, WindowQuery query, bool isTrack);

// Whether to say that captions are ready but playback is paused: no cue shown
// yet, the current window ready, the next cue at least 1 s away and playback
// paused for at least 3 s. `cueGap` in whole seconds, times in clock ms.
bool playerPausedReadyHint(std::optional<int> cueGap, bool cueShown, qint64 nowMs, std::optional<qint64> pausedSinceMs,
                           std::optional<WindowPhase> phase);

// The start (seconds) of the upcoming cue to announce while the current
// stretch is silent, or none. `shownHint` is the start announced last;
// `phase` the current window's.
std::optional<double> playerSilentNextCue(bool cueShown, std::int64_t currentWindow, std::optional<double> shownHint,
                                          std::optional<WindowPhase> phase,
                                          const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows,
                                          double position);

// The wait, in whole seconds, until the next caption of `window` or the
// window after it: 0 inside a cue, at least 1 before one, at most 60; none
// when neither window holds a cue ending after `position`.
std::optional<int> cueGapSeconds(const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows,
                                 std::int64_t window, double position);

}  // namespace orvelle
