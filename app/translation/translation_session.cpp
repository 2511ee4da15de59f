/*
 * Runs the tick, the cue lookups, the waits and the teardown of a live translation session. A tick
 * saves finished cues, asks the scheduler for the current window, drops views that no longer
 * matter and then launches a coroutine for each window to start. Coroutines and ticks share
 * _windows and _currentWindow: a view missing from the map is how a running coroutine learns that
 * it lost its window. Disposal freezes the abandon report, sets the flag that the checks read and
 * then cancels the waits, in that order.
 */
#include "app/translation/translation_session.h"

#include "app/core/base/async.h"
#include "app/core/i18n/languages.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/core/base/telemetry_codes.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/window_job_chain.h"
#include "ov_protocol/request_errors.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

// A failed window does not count here, so tick reports it as not finished when the playhead gets
// there.
static bool isTerminalPhase(WindowPhase phase) {
    return phase == WindowPhase::ready || phase == WindowPhase::noSpeech || phase == WindowPhase::gap;
}

// ---------------------------------------------------------------------------
// WindowView

WindowView::WindowView(std::int64_t index_, bool admitted_, Clock& clock)
    : index(index_), admitted(admitted_), _clock(&clock), _phaseSinceMs(clock.monotonicMs()) {}

std::int64_t WindowView::phaseMs() const { return std::max<std::int64_t>(0, _clock->monotonicMs() - _phaseSinceMs); }

// The old phase must be compared before it is overwritten: setting the same phase again leaves
// phaseMs running from the first change.
void WindowView::setPhase(WindowPhase next) {
    if (next != phase) _phaseSinceMs = _clock->monotonicMs();
    phase = next;
}

// Members initialise in declaration order, so the later initialisers read _client and _config, not
// the parameters, which have been moved from by then.
TranslationSession::TranslationSession(OvApiClient client, AudioExtractor* extractor, Metrics& metrics, Config config,
                                       QObject* parent)
    : QObject(parent),
      _client(std::move(client)),
      _policy(_client.policy()),
      _extractor(extractor),
      _metrics(&metrics),
      _config(std::move(config)),
      _clock(_config.clock ? _config.clock : &Clock::system()),
      _scheduler(_policy, _config.duration, _config.prefetch, _config.allowPausedPrefetch),
      _routeGate(_config.routeGate ? _config.routeGate : &appRouteGate()),
      _playbackAudio(_config.playbackAudio ? _config.playbackAudio : &appPlaybackAudio()) {
    if (!_config.reviveGateway) _config.reviveGateway = gatewayRevive();
    _routeClient = routeClientOf(_client);
    const QString route = _config.material ? QStringLiteral("track") : QStringLiteral("asr");
    const QString materialKey =
        routeMaterialKey(route, _config.mediaId, _config.sourceLanguage, _config.targetLanguage);
    _routeTicket = _routeGate->claim(_config.routeGroup, materialKey, _routeClient);
    // Cues of a source that the media gateway serves are not kept offline.
    if (_config.offline && !_config.gatewayServed) {
        const std::optional<QString> trackId =
            _config.material ? std::optional<QString>(_config.material->id()) : std::nullopt;
        _offlineKey = offlineCaptionKey(_config.mediaId, _config.sourceLanguage, _config.targetLanguage, trackId);
    }
    if (_config.attempt) {
        QPointer<TranslationSession> self(this);
        _config.attempt->setAbandonFacts(this, [self]() -> std::optional<Json> {
            return self ? self->abandonWindowState() : std::nullopt;
        });
    }
}

// QPointers to this object clear only in the QObject destructor, so until then coroutines rely on
// the _disposed flag that this call sets.
TranslationSession::~TranslationSession() { dispose(); }

WindowScheduler::Time TranslationSession::_now() const {
    return std::chrono::duration_cast<WindowScheduler::Time>(std::chrono::milliseconds(_clock->monotonicMs()));
}

int TranslationSession::windowSubmissions(std::int64_t index) const {
    auto it = _windowSubmissions.find(index);
    return it == _windowSubmissions.end() ? 0 : it->second;
}

void TranslationSession::_notify() {
    if (!_disposed) emit changed();
}

void TranslationSession::tick(bool playing, double position) {
    if (_disposed) return;
    _playing = playing;
    // Copies cues before the retirement below can drop their window. An index already saved keeps
    // its first copy.
    for (const auto& [index, view] : _windows)
        if (!view->cues.empty() && !_retainedCues.contains(index))
            _retainedCues[index] = std::make_shared<const std::vector<Cue>>(view->cues);
    // Latched before windows are dropped; once true, it stays true after the windows with the cues
    // have gone.
    _hasCues = hasTranslatedCues();

    const ScheduleUpdate update = _scheduler.update(_now(), playing, position);
    const std::int64_t w = update.window;
    if (update.seeked) {
        if (_config.attempt) _config.attempt->playheadJumped(w);
        // After a jump from window 3 to 10, windows 3 and 4 go, while 10 and 11 stay if they are
        // there.
        _retireWindows([w](std::int64_t i) { return i != w && i != w + 1; });
        Json props = Json::object();
        props["to"] = s(QString::number(position, 'f', 2));
        props["window"] = w;
        _metrics->mark(QStringLiteral("seek_detected"), props);
    }
    if (w != _currentWindow) {
        _currentWindow = w;
        // With w at 10, the saved cues of windows 8 to 12 survive.
        std::erase_if(_retainedCues, [w](const auto& entry) { return entry.first < w - 2 || entry.first > w + 2; });
        _retireWindows([w](std::int64_t i) { return i < w; });
        // A seek also changes the window, but only arrival without one counts as reaching it. A
        // window without a view counts as not finished.
        if (!update.seeked) {
            auto it = _windows.find(w);
            _metrics->windowReached(w, it != _windows.end() && isTerminalPhase(it->second->phase));
        }
    }
    // Admission lets a window go on while paused. Once finishInitialAdmission has closed it, ticks
    // can't grant it again.
    if (auto it = _windows.find(_currentWindow); it != _windows.end() && it->second->initialAdmissionOpen)
        it->second->admitted = true;
    if (!_stopped) {
        for (std::int64_t index : update.windowsToStart) {
            // Other started windows are not admitted, so _waitForPlayback holds them until
            // playback runs.
            const bool admitted = index == w || (update.prefetch && *update.prefetch == index);
            _tasks.start(_run(QPointer<TranslationSession>(this), index, admitted), "translation window");
        }
    }
    _notify();
}

void TranslationSession::_retireWindows(const std::function<bool(std::int64_t)>& test) {
    std::erase_if(_windows, [&test](const auto& entry) { return test(entry.first); });
}

bool TranslationSession::_alive(const std::shared_ptr<WindowView>& view, std::int64_t index) const {
    if (_disposed) return false;
    auto it = _windows.find(index);
    // Compares the view itself, not just the index: after a seek away and back, the index may
    // belong to a new view that the old coroutine must not touch.
    if (it == _windows.end() || it->second != view) return false;
    // With the playhead in window 4, only 4 and 5 pass, even if 6 is still in the map.
    return index == _currentWindow || index == _currentWindow + 1;
}

void TranslationSession::_setPhase(WindowView& view, WindowPhase phase) {
    view.setPhase(phase);
    // Tests the phase being set, not a change of phase, so setting waiting twice tells the attempt
    // twice.
    if (phase == WindowPhase::waiting && !_disposed && _config.attempt) _config.attempt->submitted();
    _notify();
}

// Cancels nothing by itself: later ticks start no windows, and _waitForPlayback answers false at
// its next check.
void TranslationSession::_stop(const QString& reason) {
    _stopped = true;
    _stopReason = reason;
    Json props = Json::object();
    props["reason"] = s(reason);
    _metrics->mark(QStringLiteral("session_stopped"), props);
}

void TranslationSession::_reportWindow(std::int64_t index, const QString& code) {
    if (!_disposed && _config.attempt) _config.attempt->windowFailed(index, code);
}

// ---------------------------------------------------------------------------
// Cues

std::optional<Cue> TranslationSession::cueAt(double position) const {
    static const std::vector<Cue> none;
    auto cur = _windows.find(_currentWindow);
    auto next = _windows.find(_currentWindow + 1);
    return orvelle::cueAt(cur != _windows.end() ? cur->second->cues : none,
                          next != _windows.end() ? next->second->cues : none, position);
}

std::optional<Cue> TranslationSession::displayCueAt(double position) const {
    std::optional<Cue> live = cueAt(position);
    if (live || !std::isfinite(position)) return live;
    static const std::vector<Cue> none;
    const auto retained = [this](std::int64_t i) -> const std::vector<Cue>& {
        auto it = _retainedCues.find(i);
        return it != _retainedCues.end() ? *it->second : none;
    };
    // Uses the index of the position, not _currentWindow, since the caption offset can put the two
    // in different windows. For index 3 the search goes through 3 and 4, then 2.
    const std::int64_t i = windowIndexAt(position, _config.duration);
    if (auto cue = orvelle::cueAt(retained(i), retained(i + 1), position)) return cue;
    return orvelle::cueAt(retained(i - 1), none, position);
}

// Searches live windows alone, so a cue that displayCueAt took from the saved ones may give null.
// The current window wins over the next.
std::shared_ptr<WindowView> TranslationSession::windowOf(const Cue& cue) const {
    // The cue lookups answer copies: a cue is found by its times and texts.
    for (std::int64_t i : {_currentWindow, _currentWindow + 1}) {
        auto it = _windows.find(i);
        if (it == _windows.end()) continue;
        for (const Cue& c : it->second->cues)
            if (c == cue) return it->second;
    }
    return nullptr;
}

std::optional<QString> TranslationSession::detectedLanguage() const {
    QStringList values;
    for (const auto& [index, language] : _detectedLanguages) values << language;
    return majorityLanguage(values);
}

bool TranslationSession::hasTranslatedCues() const {
    if (_hasCues) return true;
    return std::any_of(_windows.begin(), _windows.end(), [](const auto& e) { return !e.second->cues.empty(); });
}

std::optional<Json> TranslationSession::abandonWindowState() const {
    auto it = _windows.find(_currentWindow);
    if (it == _windows.end() || !it->second->span) return std::nullopt;
    const WindowView& view = *it->second;
    // Caps the report at one hour, and the phase time below at the window time, so that no phase
    // seems longer than its window.
    const std::int64_t windowMs = std::min<std::int64_t>(view.span->totalMs(), 3'600'000);
    const std::int64_t phaseMs = std::min(view.phaseMs(), windowMs);
    Json report = Json::object();
    report["windowPhase"] = s(windowPhaseName(view.phase));
    report["windowMs"] = windowMs;
    report["windowPhaseMs"] = phaseMs;
    const bool claimed = view.extractProgress && view.extractProgress->claimed();
    if (view.phase == WindowPhase::extracting && claimed) {
        const ExtractProgress& progress = *view.extractProgress;
        report["extractStep"] = s(progress.step());
        report["extractStepMs"] = std::min(progress.stepMs(), phaseMs);
        if (progress.step() == QLatin1String("queued"))
            report["extractHolder"] = s(_extractor && _extractor->extractHolder() ? *_extractor->extractHolder()
                                                                                  : QStringLiteral("none"));
        // Whole seconds read so far: from 30.0 to 42.9 gives 12, and a position before the start
        // gives 0.
        if (progress.step() == QLatin1String("drain") && progress.readStart() && progress.readPosition())
            report["extractReadSec"] =
                std::max<std::int64_t>(0, std::int64_t(std::floor(*progress.readPosition() - *progress.readStart())));
        if (auto prev = progress.prevStep()) {
            report["extractPrevStep"] = s(*prev);
            report["extractPrevStepMs"] = std::min(progress.prevStepMs().value_or(0), phaseMs);
        }
    }
    if (view.phase == WindowPhase::extracting && (claimed || view.captureClaimed)) {
        report["extractTries"] = std::min(view.extractTries, 100);
        if (view.extractTries > 0 && view.extractLastReason) report["extractLastReason"] = s(*view.extractLastReason);
    }
    if (view.phase == WindowPhase::lookup || view.phase == WindowPhase::submitting) {
        report["netTries"] = std::min(view.netTries, 100);
        if (view.netTries > 0) {
            if (view.netLastReason) report["netLastReason"] = s(*view.netLastReason);
            if (view.netLastStage) report["netLastStage"] = s(*view.netLastStage);
        }
        report["windowLookupMs"] = std::min(view.span->stageMs(QStringLiteral("lookup")).value_or(0), windowMs);
        report["windowSubmitMs"] = std::min(view.span->stageMs(QStringLiteral("submit")).value_or(0), windowMs);
    }
    if (view.phase == WindowPhase::failed) {
        QString code = view.errorCode.value_or(QString());
        if (code == QLatin1String("audio_ended")) code = QStringLiteral("audio_extraction_failed");
        report["windowCode"] = s(telemetryCode(code, QStringLiteral("window_failed")));
    }
    return report;
}

void TranslationSession::dispose() {
    if (_disposed) return;
    // Facts set since by another owner must stay. The snapshot is captured by value, so a later
    // report tells the state at disposal without touching the session.
    if (_config.attempt && _config.attempt->abandonOwner() == this) {
        const std::optional<Json> frozen = abandonWindowState();
        _config.attempt->setAbandonFacts(this, [frozen] { return frozen; });
    }
    // Set before the cancel, so that a coroutine resumed by it fails _alive and _notify stays
    // silent.
    _disposed = true;
    _retainedCues.clear();
    if (_routeTicket) _routeGate->release(*_routeTicket);
    _tasks.cancel();
}

// ---------------------------------------------------------------------------
// Waiting for playback

QCoro::Task<bool> TranslationSession::_sleep(QPointer<TranslationSession> self, RetryDuration duration,
                                             std::function<bool()> isCancelled) {
    using namespace std::chrono_literals;
    RetryDuration remaining = duration;
    // In slices, so that a change the predicate sees ends the wait soon.
    for (;;) {
        // The session can vanish during each await, so self is tested again on every turn, and
        // before the predicate.
        if (!self || isCancelled())
            co_return false;
        if (remaining < 1us)
            co_return true;
        const RetryDuration slice = std::min<RetryDuration>(remaining, 50ms);
        // Rounds up, as truncating a part of a millisecond would give a wait of zero. A 120 ms
        // wait sleeps 50, 50 and 20.
        auto sleeping =
            self->_tasks.sleep(std::chrono::ceil<std::chrono::milliseconds>(slice), *self->_clock);
        try {
            co_await std::move(sleeping);
        } catch (const TaskCancelled&) {
            co_return false;
        }
        // Subtracts the planned slice, not the time that passed, so late wake-ups make the whole
        // wait longer.
        remaining -= slice;
    }
}

// Answers true once the window may run and its retry time has come, false when the window is lost
// or the session stopped. Each turn rechecks everything, as it can change during a wait.
QCoro::Task<bool> TranslationSession::_waitForPlayback(QPointer<TranslationSession> self,
                                                       std::shared_ptr<WindowView> view, std::int64_t index,
                                                       std::optional<qint64> retryAtMs) {
    while (true) {
        if (!self || !self->_alive(view, index) || self->_stopped) co_return false;
        Clock* clock = self->_clock;
        if (!self->_playing && !view->admitted) {
            auto never = [] { return false; };
            auto task = _sleep(self, std::chrono::milliseconds(50), never);
            co_await std::move(task);
            continue;
        }
        // retryAtMs is a point on the nowMs clock: 10000 at 9880 leaves 120 ms. Without one, the
        // remainder is 0 and an admitted or playing window goes on at once.
        const qint64 remainingMs = retryAtMs ? *retryAtMs - clock->nowMs() : 0;
        if (remainingMs <= 0) co_return true;
        // A pause also ends this wait. The remainder is then worked out anew from the clock, so
        // time spent paused counts towards the retry.
        auto cancelled = [self, view, index] {
            return !self || !self->_alive(view, index) || (!self->_playing && !view->admitted);
        };
        const RetryDuration remaining = std::chrono::milliseconds(remainingMs);
        auto task = _sleep(self, remaining, cancelled);
        co_await std::move(task);
    }
}

}  // namespace orvelle
