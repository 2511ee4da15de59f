/*
 * Finds translated windows ahead of the playhead by awaiting one lookup after another, and derives
 * the player's wait hints from window phases and cue times. The walk is a static coroutine that
 * reaches its probe through a QPointer, because the object may be destroyed while a lookup is
 * awaited. A busy flag admits one walk at a time, so every exit after it is set must clear it if
 * the probe still exists. Windows recorded as ready are passed over by later walks, while a recent
 * miss ends a walk without a lookup. The hint functions keep no state and work on the values
 * handed in.
 */
#include "app/translation/ahead_probe.h"

#include "app/core/base/with_timeout.h"
#include "app/translation/translation_session.h"

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace orvelle {

AheadProbe::AheadProbe(ReadyOnServer readyOnServer, std::int64_t aheadWindows, std::chrono::milliseconds aheadRetry,
                       std::int64_t windowCount, Clock& clock, QObject* parent)
    : QObject(parent),
      _readyOnServer(std::move(readyOnServer)),
      _aheadWindows(aheadWindows),
      _aheadRetry(aheadRetry),
      _windowCount(windowCount),
      _clock(&clock) {}

void AheadProbe::dispose() {
    _disposed = true;
    // No notification may follow, also from a walk still waiting on a lookup.
    disconnect(this, &AheadProbe::changed, nullptr, nullptr);
}

QCoro::Task<> AheadProbe::probe(std::int64_t window, ReadyHere isReadyHere) {
    return _walk(QPointer<AheadProbe>(this), window, std::move(isReadyHere));
}

QCoro::Task<> AheadProbe::_walk(QPointer<AheadProbe> self, std::int64_t window, ReadyHere isReadyHere) {
    // A call made during a walk is dropped, not queued, so the caller has to probe again later.
    if (!self || self->_busy || self->_disposed)
        co_return;
    self->_busy = true;
    // With window 5, three windows ahead and a count of 7, the end is min(7, 8) = 7 and the walk
    // covers 5 and 6. A window of -1 gives the end 2 and covers 0 and 1.
    const std::int64_t end = std::min(self->_windowCount, window + self->_aheadWindows);
    for (std::int64_t index = std::max<std::int64_t>(window, 0); index < end; ++index) {
        // A slot connected to changed() may have destroyed the probe in the previous round.
        if (!self)
            co_return;
        if (self->_disposed) {
            self->_busy = false;
            co_return;
        }
        // Tested before the misses, so a window that became ready in the player does not block the
        // walk, even with a fresh miss on record.
        if (self->_readyWindows.contains(index) || (isReadyHere && isReadyHere(index)))
            continue;
        // With a retry of 30000 ms, a miss at 100000 blocks until 129999; at 130000 the window is
        // asked again.
        if (const auto miss = self->_misses.find(index); miss != self->_misses.end() &&
                                                          self->_clock->nowMs() - miss->second < self->_aheadRetry.count()) {
            self->_busy = false;
            co_return;
        }
        bool ready = false;
        std::exception_ptr failure;
        try {
            auto asking = self->_readyOnServer(index);
            ready = co_await std::move(asking);
        } catch (const OvApiException&) {
            ready = false;  // the service or the network failed: a miss
        } catch (const TimeoutError&) {
            ready = false;
        } catch (...) {
            // Kept until the busy flag is cleared; otherwise later probes would be refused. If the
            // probe is gone by then, the error is dropped.
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            self->_busy = false;
            std::rethrow_exception(failure);
        }
        // An answer that arrives after dispose is recorded neither as ready nor as a miss.
        if (self->_disposed) {
            self->_busy = false;
            co_return;
        }
        if (!ready) {
            // Stamped after the answer, so a slow lookup does not use up part of the retry time.
            self->_misses[index] = self->_clock->nowMs();
            self->_busy = false;
            co_return;
        }
        // Both records are updated before the signal, so a slot sees the window as ready. The walk
        // is still busy then, and a probe started from the slot is ignored.
        self->_misses.erase(index);
        self->_readyWindows.insert(index);
        emit self->changed();
    }
    if (self)
        self->_busy = false;
}

// The client and query are taken by value so that they live in the coroutine's frame while the
// lookup is awaited.
QCoro::Task<bool> lookupReadyWindow(OvApiClient client, WindowQuery query, bool isTrack) {
    LookupResult result;
    if (isTrack) {
        auto task = client.lookupTrackWindow(query);
        result = co_await std::move(task);
    } else {
        auto task = client.lookupAudioWindow(query);
        result = co_await std::move(task);
    }
    co_return result.job && (result.job->status == JobStatus::done || result.job->status == JobStatus::noSpeech);
}

bool playerPausedReadyHint(std::optional<int> cueGap, bool cueShown, qint64 nowMs, std::optional<qint64> pausedSinceMs,
                           std::optional<WindowPhase> phase) {
    // A gap of 0 means the position is inside a cue, so there is nothing to wait for. An empty
    // phase never equals ready. Paused since 10000, the hint can appear from 13000.
    return !cueShown && phase == WindowPhase::ready && cueGap && *cueGap >= 1 && pausedSinceMs &&
           nowMs - *pausedSinceMs >= 3000;
}

std::optional<double> playerSilentNextCue(bool cueShown, std::int64_t currentWindow, std::optional<double> shownHint,
                                          std::optional<WindowPhase> phase,
                                          const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows,
                                          double position) {
    const bool silent = phase == WindowPhase::noSpeech || phase == WindowPhase::gap;
    // In a ready window a hint can only be carried on, not begun: without one already shown, the
    // answer is none.
    if (cueShown || !(silent || (phase == WindowPhase::ready && shownHint)))
        return std::nullopt;
    std::optional<double> next;
    for (const std::int64_t index : {currentWindow, currentWindow + 1}) {
        const auto it = windows.find(index);
        if (it == windows.end() || !it->second)
            continue;
        // The earliest start is searched across both windows, so the cues need not be sorted.
        for (const Cue& cue : it->second->cues)
            if (cue.start > position && (!next || cue.start < *next))
                next = cue.start;
    }
    if (!next)
        return std::nullopt;
    // Exact comparison works when the hint is a start returned earlier. In a silent stretch at 16
    // s, a cue at 20 s is announced; at 18 s it stays because it was shown, though a new hint
    // would need 3 s.
    if (shownHint && *next == *shownHint)
        return next;
    if (silent && *next - position >= 3)
        return next;
    return std::nullopt;
}

std::optional<int> cueGapSeconds(const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows,
                                 std::int64_t window, double position) {
    std::optional<double> gap;
    for (const std::int64_t index : {window, window + 1}) {
        const auto it = windows.find(index);
        if (it == windows.end() || !it->second)
            continue;
        for (const Cue& cue : it->second->cues) {
            if (!(cue.end > position))
                continue;
            // The floor of 1 keeps 0 for being inside a cue: 0.3 s ahead gives 1, 4.2 s is rounded
            // up to 5, and 90 s is capped at 60.
            const double g = cue.start <= position ? 0.0 : std::max(1.0, cue.start - position);
            if (!gap || g < *gap)
                gap = g;
        }
    }
    if (!gap)
        return std::nullopt;
    return int(std::min(60.0, std::ceil(*gap)));
}

}  // namespace orvelle
