/*
 * Takes the windows of a whole video through the service until each has captions, no speech or a
 * gap, or until the run is paused or stopped. A run lays the windows out in an order from the
 * chosen position round to the beginning, and its lanes draw from that order through one shared
 * cursor. For its window a lane looks up a job, submits one if none is found, and waits for the
 * result; the submitting step, with its audio capture, passes through a chain one lane at a time.
 * The coroutines hold a QPointer and test it after a suspension, because the preparer may be
 * destroyed meanwhile. Pause, stop and disposal are flags that the lanes read between steps.
 */
#include "app/translation/whole_video_preparer.h"

#include "app/core/base/async.h"
#include "app/extraction/capture_lane.h"
#include "app/extraction/completion.h"
#include "app/extraction/extract_progress.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_window_step.h"
#include "app/translation/window_audio.h"
#include "app/translation/window_job_chain.h"
#include "ov_protocol/job_waiting.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The one stop reason that also breaks off waits for jobs already submitted; see
// _clientWaitCancelled.
const QString kMaintenance = QStringLiteral("maintenance");

std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

QString preparedWindowName(PreparedWindow outcome) {
    switch (outcome) {
    case PreparedWindow::done: return QStringLiteral("done");
    case PreparedWindow::noSpeech: return QStringLiteral("noSpeech");
    case PreparedWindow::gap: return QStringLiteral("gap");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when an enumerator is added and not handled.
    return QStringLiteral("gap");
}

QString wholeVideoStateName(WholeVideoState state) {
    switch (state) {
    case WholeVideoState::running: return QStringLiteral("running");
    case WholeVideoState::paused: return QStringLiteral("paused");
    case WholeVideoState::done: return QStringLiteral("done");
    case WholeVideoState::stopped: return QStringLiteral("stopped");
    }
    return QStringLiteral("running");
}

QString wholeVideoStopName(WholeVideoStop kind) {
    switch (kind) {
    case WholeVideoStop::audio: return QStringLiteral("audio");
    case WholeVideoStop::network: return QStringLiteral("network");
    case WholeVideoStop::signIn: return QStringLiteral("signIn");
    case WholeVideoStop::other: return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

namespace {

constexpr bool kKeepCapturePlayer = false;

// The extract operation that wholeVideoExtract makes. The preparer finds it
// inside its inputs to hand the next capture a tap, through which the
// encoder starts on the audio while the rest is still captured.
struct WholeVideoCapture {
    // Held through a shared_ptr because the extract function is copied: a tap set through one copy
    // must be seen by the call made on another.
    struct Shared {
        std::shared_ptr<CaptureLane> lane;
        ExtractProgress::PcmTap nextTap;
    };

    // The extractor, the metrics and the clock are plain pointers that this object does not own,
    // so they must outlive each copy of the extract function.
    AudioExtractor* extractor;
    QString source;
    Metrics* metrics;
    RuntimePolicy policy;
    double duration;
    bool gatewayServed;
    std::optional<QString> audioTrackId;
    Clock* clock;
    std::shared_ptr<Shared> shared;

    // Loads the span of `window` into a paused player while the run does
    // other work, for that window's capture to start from. A gateway-served
    // media, or a run that keeps its player, has none prepared. A player
    // still unused after a few seconds is let go: its window waits for a job
    // of the service, and a paused player holds its buffers all that time.
    void prepare(std::int64_t window) const {
        if (gatewayServed || shared->lane)
            return;
        const auto chosen = extractSpanFor(window, policy, duration);
        // The chosen span can be one of several types; the visit keeps just the start and end they
        // have in common.
        const AudioSpan span = std::visit([](const auto& v) { return AudioSpan{v.start, v.end}; }, chosen);
        extractor->prepareCapture(source, span, audioTrackId, policy, std::chrono::seconds(3));
    }

    void dropPrepared() const { extractor->dropPrepared(); }

    QCoro::Task<WindowPcm> operator()(std::int64_t window, std::function<bool()> isCancelled,
                                      AudioExtractor::FailureCallback onFailure) const {
        auto progress = std::make_shared<ExtractProgress>(ExtractOwner::Whole, *clock);
        progress->setLane(shared->lane);
        // The exchange hands the tap to this capture and clears it, so a later capture cannot feed
        // its samples into the wrong stream.
        if (shared->nextTap)
            progress->setPcmTap(std::exchange(shared->nextTap, nullptr));
        return extractWindowAudio(extractor, window, std::move(isCancelled), source, metrics, policy,
                                  duration, gatewayServed, audioTrackId, std::move(onFailure),
                                  std::move(progress));
    }
};

}  // namespace

// Wraps the operation in the general extract function type. _capture, _prepareNext and
// _dropPrepared recognise it again by its concrete type; with any other extract function they go
// without the tap and the prepared player.
WholeVideoInputs::Extract wholeVideoExtract(AudioExtractor* extractor, QString source, Metrics* metrics,
                                            RuntimePolicy policy, double duration, bool gatewayServed,
                                            std::optional<QString> audioTrackId, Clock& clock) {
    auto shared = std::make_shared<WholeVideoCapture::Shared>();
    // The run's captures pass one at a time through its local chain, so one
    // kept player, loading the media anew for each window, could serve all
    // its lanes. It stays off: a kept core tells the end of a capture only as
    // a change of its end flag, and when the UI thread is late the flag goes
    // down with the new load and up again at the span's end before it is
    // read, so the capture waits out its time-out. Until the end is told per
    // load, every window gets a player of its own.
    if (kKeepCapturePlayer)
        shared->lane = std::make_shared<CaptureLane>(clock);
    return WholeVideoCapture{extractor,     std::move(source),       metrics, std::move(policy), duration,
                             gatewayServed, std::move(audioTrackId), &clock,  std::move(shared)};
}

// ---------------------------------------------------------------------------

struct WholeVideoPreparer::Produced {
    // A key means that a job was submitted. No key with yielded set means the step gave way to
    // playback and the pass starts over; no key and no yield means the lane must end.
    std::optional<QString> jobKey;
    bool yielded = false;
};

// Claims the route before the preparer exists, so the constructor receives a valid pairing of
// ticket and route client. Both are obtained while client and inputs are still intact, because the
// call below moves from them.
std::unique_ptr<WholeVideoPreparer> WholeVideoPreparer::connect(OvApiClient client, WholeVideoInputs inputs) {
    RouteGate* gate = inputs.routeGate ? inputs.routeGate : &appRouteGate();
    inputs.routeGate = gate;
    std::shared_ptr<RouteClient> routeClient = routeClientOf(client);
    // The route is part of the material key, so captions from a track and captions from audio of
    // the same media are claimed under different keys.
    const QString route = inputs.track ? QStringLiteral("track") : QStringLiteral("asr");
    std::shared_ptr<RouteTicket> ticket =
        gate->claim(inputs.routeGroup,
                    routeMaterialKey(route, inputs.mediaId, inputs.sourceLanguage, inputs.targetLanguage), routeClient);
    return std::unique_ptr<WholeVideoPreparer>(
        new WholeVideoPreparer(std::move(client), std::move(inputs), std::move(routeClient), std::move(ticket)));
}

// Later initialisers read _client, _policy and _inputs, so those members must be declared ahead of
// the ones that use them. A concurrency outside 1 to 4 falls back to 1 and is not clamped: 6 gives
// one lane, not four.
WholeVideoPreparer::WholeVideoPreparer(OvApiClient client, WholeVideoInputs inputs,
                                       std::shared_ptr<RouteClient> routeClient, std::shared_ptr<RouteTicket> ticket)
    : _client(std::move(client)),
      _policy(_client.policy()),
      _inputs(std::move(inputs)),
      _clock(_inputs.clock ? _inputs.clock : &Clock::system()),
      _routeGate(_inputs.routeGate),
      _audioGate(_inputs.audioGate ? _inputs.audioGate : &appPlaybackAudio()),
      _routeClient(std::move(routeClient)),
      _ticket(std::move(ticket)),
      _transientLimit(int(_policy.count("request", "batchTransientAttempts"))),
      _windowLimit(int(_policy.count("request", "batchWindowAttempts"))),
      _concurrency(_inputs.concurrency >= 1 && _inputs.concurrency <= 4 ? _inputs.concurrency : 1),
      _total(windowCountForDuration(_inputs.duration)),
      _localTail(Completion::create()) {
    // The chain starts with a finished tail, so the first lane to enter _local passes without
    // waiting.
    _localTail->complete();
}

WholeVideoPreparer::~WholeVideoPreparer() { dispose(); }

// ---------------------------------------------------------------------------
// Reading

bool WholeVideoPreparer::isReady(std::int64_t window) const {
    // A gap counts as prepared for the run's progress but not as ready, since it has nothing to
    // show.
    const auto it = _prepared.find(window);
    return it != _prepared.end() && (it->second == PreparedWindow::done || it->second == PreparedWindow::noSpeech);
}

// Gaps are included, so the fraction reaches 1 even when some windows failed. A video with no
// windows reports 0 and avoids the division.
double WholeVideoPreparer::fraction() const { return _total > 0 ? double(_prepared.size()) / double(_total) : 0; }

int WholeVideoPreparer::gaps() const {
    return int(std::count_if(_prepared.begin(), _prepared.end(),
                             [](const auto& entry) { return entry.second == PreparedWindow::gap; }));
}

WholeVideoProgress WholeVideoPreparer::progress() const {
    WholeVideoProgress p;
    p.state = _state;
    p.fraction = fraction();
    p.doneWindows = int(_prepared.size());
    p.durationSeconds = _inputs.duration;
    p.gaps = gaps();
    p.pauseRequested = _pauseRequested;
    p.windowInFlight = !_inFlight.empty();
    p.stopKind = _stopKind;
    p.stopReason = _stopReason;
    p.audioUnreadableAfter = _audioEndsAt;
    return p;
}

// Narrower than the test for a halt: a pause or another kind of stop does not break off a job that
// the service already has, so its result can still be recorded.
bool WholeVideoPreparer::_clientWaitCancelled() const {
    return _disposed || (_stopped && _stopReason == kMaintenance);
}

void WholeVideoPreparer::_notify() {
    if (!_disposed)
        emit changed();
}

void WholeVideoPreparer::_mark(const QString& name, Json props) {
    if (_inputs.metrics)
        _inputs.metrics->mark(name, props);
}

QString WholeVideoPreparer::_offlineKey() const {
    return offlineCaptionKey(_inputs.mediaId, _inputs.sourceLanguage, _inputs.targetLanguage,
                             _inputs.track ? std::optional<QString>(_inputs.track->id()) : std::nullopt);
}

RetryDuration WholeVideoPreparer::_retryDelay(int attempt) const { return wholeVideoRetryDelay(attempt, _policy); }

std::function<bool()> WholeVideoPreparer::_retryCancel() {
    QPointer<WholeVideoPreparer> self(this);
    return [self] { return !self || self->_halted(); };
}

// Returns true only when the whole duration has passed, and false when the run halts, the preparer
// goes or the sleep is cancelled. Callers end their lane on false.
QCoro::Task<bool> WholeVideoPreparer::_sleep(QPointer<WholeVideoPreparer> self, RetryDuration duration) {
    using namespace std::chrono_literals;
    RetryDuration remaining = duration;
    // In slices, so that a pause or stop ends the wait soon.
    for (;;) {
        if (!self || self->_halted())
            co_return false;
        // Less than a microsecond counts as finished, which also covers zero and negative
        // durations.
        if (remaining < 1us)
            co_return true;
        // A wait of 120 ms is slept as 50, 50 and 20. The halt test comes between slices, so a
        // pause is noticed after about 50 ms at the latest, plus any timer delay.
        const RetryDuration slice = std::min<RetryDuration>(remaining, 50ms);
        auto sleeping =
            self->_tasks.sleep(std::chrono::ceil<std::chrono::milliseconds>(slice), *self->_clock);
        try {
            co_await std::move(sleeping);
        } catch (const TaskCancelled&) {
            // Cancellation becomes an ordinary false here, so callers need no handler of their own
            // for it.
            co_return false;
        }
        remaining -= slice;
    }
}

// One budget per window is shared by the job wait and by _onError, so rate limits met in either
// draw on the same allowance. It lasts across pauses, until a start after a stop or a finished run
// clears it.
std::shared_ptr<RateLimitBudget> WholeVideoPreparer::_budgetFor(std::int64_t window) {
    auto& budget = _budgets[window];
    if (!budget)
        budget = std::make_shared<RateLimitBudget>(std::max(0, _transientLimit - 1), std::nullopt);
    return budget;
}

// ---------------------------------------------------------------------------
// Control

QCoro::Task<> WholeVideoPreparer::start(std::int64_t first) { return _start(QPointer<WholeVideoPreparer>(this), first); }

// Runs one whole pass over the video: resets what the previous end left behind, lays out the
// order, waits for the lanes, then makes at most one sweep over retryable gaps. The task ends when
// the run is done, paused or stopped.
QCoro::Task<> WholeVideoPreparer::_start(QPointer<WholeVideoPreparer> self, std::int64_t first) {
    if (!self || self->_disposed)
        co_return;
    if (self->_state == WholeVideoState::done && self->_retryableGaps.empty())
        co_return;
    // A second start during a run opens no second loop. It moves the starting point, resumes, and
    // returns at once without waiting for the run.
    if (self->_looping) {
        self->_from = first;
        self->resume();
        co_return;
    }
    // Only a start after a stop or a finished run gets fresh counters; after a pause the attempts
    // and budgets carry on. _cooldowns is left alone in both cases, so a rate limit still holds
    // after a restart.
    if (self->_state == WholeVideoState::stopped || self->_state == WholeVideoState::done) {
        // Windows with a result keep it. Only gaps listed as retryable or as lying past the end of
        // the audio are forgotten and tried again; other gaps remain.
        for (const std::int64_t w : self->_retryableGaps)
            self->_prepared.erase(w);
        for (const std::int64_t w : self->_audioEndedWindows)
            self->_prepared.erase(w);
        self->_retryableGaps.clear();
        self->_audioEndedWindows.clear();
        self->_consecutiveAudioGaps = 0;
        self->_reported.clear();
        self->_swept = false;
        self->_audioEndsAt.reset();
        self->_attempts.clear();
        self->_submissions.clear();
        self->_budgets.clear();
        self->_terminalErrors.clear();
        self->_deadlines.clear();
    }
    const std::int64_t total = self->_total;
    // With 5 windows and a first of 2, the order becomes 2, 3, 4, 0, 1. The clamp also brings a
    // first of 9 down to 4, and an empty video uses 0.
    first = total > 0 ? std::clamp<std::int64_t>(first, 0, total - 1) : 0;
    self->_from = first;
    self->_order.clear();
    for (std::int64_t w = first; w < total; ++w)
        self->_order.push_back(w);
    for (std::int64_t w = 0; w < first; ++w)
        self->_order.push_back(w);
    self->_cursor = 0;
    self->_pauseRequested = false;
    self->_stopped = false;
    self->_stopReason.reset();
    self->_stopKind.reset();
    self->_state = WholeVideoState::running;
    self->_notify();
    self->_mark(QStringLiteral("whole_video_start"), Json{{"from", first},
                                                          {"total", total},
                                                          {"prepared", self->_prepared.size()},
                                                          {"concurrency", self->_concurrency}});
    self->_looping = true;
    self->_sweeping = false;

    std::exception_ptr failure;
    try {
        // Stays true unless the run was stopped or disposed; in those cases the state is already
        // decided and must not be overwritten below.
        bool settle = true;
        for (;;) {
            auto idle = Completion::create();
            // Must be set before the lanes start, because a lane that finishes early completes
            // whatever _idle holds at that moment.
            self->_idle = idle;
            self->_fillLanes();
            // With no lane started there is nobody to complete it, and the wait below would never
            // end.
            if (self->_activeLanes == 0)
                idle->complete();
            co_await idle->wait();
            if (!self)
                co_return;
            if (self->_disposed || self->_stopped) {
                settle = false;
                break;
            }
            if (self->_swept || self->_pauseRequested)
                break;
            // The sweep waits until each window has an outcome. If some are still open, the lanes
            // ended early and the run must settle or restart instead.
            if (std::int64_t(self->_prepared.size()) < self->_total || self->_retryableGaps.empty())
                break;
            // One sweep over the windows whose capture failed, in the order's sequence.
            self->_sweeping = true;
            self->_swept = true;
            // Emptying the set lets windows that fail again in the sweep register anew; they are
            // then left for a later start.
            const std::set<std::int64_t> sweep = std::exchange(self->_retryableGaps, {});
            for (const std::int64_t w : sweep)
                self->_prepared.erase(w);
            self->_consecutiveAudioGaps = 0;
            std::vector<std::int64_t> order;
            for (const std::int64_t w : self->_order)
                if (sweep.contains(w))
                    order.push_back(w);
            self->_order = std::move(order);
            self->_cursor = 0;
            self->_mark(QStringLiteral("whole_video_gap_sweep"), Json{{"windows", sweep.size()}, {"total", self->_total}});
            self->_notify();
        }
        if (settle) {
            // Tested before the pause, so a pause that arrives as the last window ends still gives
            // done. A pause that resume has withdrawn meets neither branch: the state stays
            // running and the restart below carries on.
            if (std::int64_t(self->_prepared.size()) >= self->_total) {
                self->_mark(QStringLiteral("whole_video_done"), Json{{"total", self->_total}, {"gaps", self->gaps()}});
                self->_state = WholeVideoState::done;
            } else if (self->_pauseRequested) {
                self->_state = WholeVideoState::paused;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after an exception as well, so a failed loop does not leave _looping set and block
    // later starts.
    if (self) {
        self->_dropPrepared();
        self->_sweeping = false;
        self->_looping = false;
        self->_notify();
        // _looping must already be false here, or the new start would take its branch for a
        // running loop and just call resume. It begins at _from, which a refocus may have moved
        // since.
        if (std::exchange(self->_restartRequested, false) && !self->_disposed && !self->_pauseRequested &&
            self->_state != WholeVideoState::done)
            self->_tasks.start(self->start(self->_from), "whole video restart");
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Starts lanes up to the concurrency while there are windows to take. Listeners of changed may
// destroy the preparer while a lane starts, so the loop tests the pointer before it touches a
// member.
void WholeVideoPreparer::_fillLanes() {
    QPointer<WholeVideoPreparer> self(this);
    while (self && _activeLanes < _concurrency && !_halted() && _hasNext()) {
        // Counted before the lane starts, because a lane that ends without suspending takes itself
        // off the count straight away.
        _activeLanes += 1;
        _tasks.start(_lane(self), "whole video lane");
    }
}

// Moves the cursor past windows that are prepared or in another lane's hands and leaves it on the
// next free one. It does not claim that window; the caller advances the cursor itself.
bool WholeVideoPreparer::_hasNext() {
    while (_cursor < _order.size() && (_prepared.contains(_order[_cursor]) || _inFlight.contains(_order[_cursor])))
        _cursor += 1;
    return _cursor < _order.size();
}

// Takes windows one after another until none is left, the run halts or a window ends unsettled.
// The last lane to leave completes _idle, which wakes the loop in _start.
QCoro::Task<> WholeVideoPreparer::_lane(QPointer<WholeVideoPreparer> self) {
    std::exception_ptr failure;
    std::optional<std::int64_t> current;
    try {
        while (self && !self->_halted()) {
            if (!self->_hasNext())
                break;
            // Nothing suspends between _hasNext and the insertion into _inFlight, so two lanes on
            // the same thread cannot take the same window.
            const std::int64_t window = self->_order[self->_cursor];
            self->_cursor += 1;
            current = window;
            self->_inFlight.insert(window);
            self->_notify();
            auto preparing = _prepare(self, window);
            const bool settled = co_await std::move(preparing);
            if (!self)
                co_return;
            self->_inFlight.erase(window);
            current.reset();
            self->_notify();
            // False means that the run is ending or pausing, so the lane does not go on to another
            // window. The window has no outcome and stays open for a later start.
            if (!settled)
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        // Set only when an exception left the window in flight; without this, _hasNext would skip
        // the window from then on.
        if (current)
            self->_inFlight.erase(*current);
        self->_activeLanes -= 1;
        if (self->_activeLanes <= 0 && self->_idle && self->_idle->isOpen())
            self->_idle->complete();
        self->_notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Sets the flag and lets the lanes run out at their next check. While the loop runs, the state
// turns to paused only in _start, once the lanes are idle; until then progress reports the pause
// as requested.
void WholeVideoPreparer::pause() {
    _pauseRequested = true;
    // A lane waiting for playback to finish is not polling, so it has to be woken to see the
    // pause.
    _wakeYield();
    _restartRequested = false;
    if (!_looping)
        _state = WholeVideoState::paused;
    _notify();
}

void WholeVideoPreparer::resume() {
    if (_disposed || _state == WholeVideoState::done)
        return;
    if (!_looping) {
        _tasks.start(start(_from), "whole video resume");
        return;
    }
    const bool wasPaused = std::exchange(_pauseRequested, false);
    // After a pause the lanes may already be leaving, and with _idle completed the loop is about
    // to end. New lanes alone would not hold it open, so _start is asked to run again when it
    // finishes.
    if (wasPaused || _stopped || !_idle || !_idle->isOpen())
        _restartRequested = true;
    if (!_stopped)
        _fillLanes();
    _notify();
}

// Reorders the windows still to come so that those from the new position go first. Windows in
// flight carry on, and _hasNext skips them and the prepared ones, so starting the order from its
// beginning repeats no work.
void WholeVideoPreparer::refocus(std::int64_t window) {
    if (_disposed || !_looping || _pauseRequested || _stopped || _state != WholeVideoState::running || _total <= 0)
        return;
    window = std::clamp<std::int64_t>(window, 0, _total - 1);
    if (window == _from)
        return;
    _from = window;
    _order.clear();
    for (std::int64_t w = window; w < _total; ++w)
        _order.push_back(w);
    for (std::int64_t w = 0; w < window; ++w)
        _order.push_back(w);
    _cursor = 0;
    _mark(QStringLiteral("whole_video_refocus"), Json{{"from", window}, {"total", _total}, {"prepared", _prepared.size()}});
}

void WholeVideoPreparer::dispose() {
    if (_disposed)
        return;
    // Set before anything is woken or cancelled, so that a coroutine resumed by the calls below
    // already sees the disposal. The early return above makes the destructor's call harmless after
    // an explicit one.
    _disposed = true;
    _wakeYield();
    _dropPrepared();
    if (_ticket)
        _routeGate->release(*_ticket);
    _tasks.cancel();
}

void WholeVideoPreparer::_wakeYield() {
    // The member is cleared before the completion fires, since the woken coroutine may at once
    // store a new waker there.
    if (auto waker = std::exchange(_waker, nullptr))
        waker->complete();
}

// ---------------------------------------------------------------------------
// Outcomes

void WholeVideoPreparer::_markOutcome(std::int64_t window, PreparedWindow outcome) {
    // Any result breaks a row of failed captures, so only gaps that follow one another can stop
    // the run for its audio.
    if (outcome != PreparedWindow::gap)
        _consecutiveAudioGaps = 0;
    _prepared[window] = outcome;
    _mark(QStringLiteral("whole_video_window"),
          Json{{"window", window}, {"outcome", s(preparedWindowName(outcome))}, {"prepared", _prepared.size()}});
    _notify();
}

void WholeVideoPreparer::_audioEnded(std::int64_t window, double position) {
    // The earliest reported end wins: after 120.5 a report of 118 lowers it to 118, and a later
    // 119 changes nothing.
    _audioEndsAt = _audioEndsAt ? std::min(*_audioEndsAt, position) : position;
    _mark(QStringLiteral("whole_video_audio_end"), Json{{"window", window}, {"at", position}});
    // Remembered apart from ordinary gaps: the sweep leaves these windows alone, but a start after
    // a stop or a finished run tries them again.
    _audioEndedWindows.insert(window);
    _markOutcome(window, PreparedWindow::gap);
}

// The first reason wins, and later calls change nothing. It returns false so that _prepare can
// stop the run and end its lane in one statement.
bool WholeVideoPreparer::_stop(const QString& reason, WholeVideoStop kind) {
    if (_stopped)
        return false;
    _stopped = true;
    _wakeYield();
    _stopReason = reason;
    _stopKind = kind;
    _mark(QStringLiteral("whole_video_stopped"),
          Json{{"reason", s(reason)}, {"prepared", _prepared.size()}, {"total", _total}});
    _state = WholeVideoState::stopped;
    _notify();
    return false;
}

// ---------------------------------------------------------------------------
// One window

QCoro::Task<bool> WholeVideoPreparer::_prepare(QPointer<WholeVideoPreparer> self, std::int64_t window) {
    // Repeats passes over one window until it has an outcome, which returns true, or the lane must
    // end, which returns false. base holds what is the same for each pass; every pass works on its
    // own copy, so a late callback of an old pass cannot write its diagnostic into a new one.
    auto base = std::make_shared<Iteration>();
    base->window = window;
    base->sceneRecorded = std::make_shared<bool>(false);
    base->query.mediaId = self->_inputs.mediaId;
    base->query.range = windowRange(window, self->_inputs.duration);
    base->query.duration = self->_inputs.duration;
    base->query.tgtLang = self->_inputs.targetLanguage;
    base->query.srcLang = self->_inputs.sourceLanguage;
    std::shared_ptr<RateLimitBudget> budget = self->_budgetFor(window);
    // Set after a failed job so that the next pass submits a new one; a lookup could return the
    // same failed job again.
    bool skipLookup = false;
    int captureFailures = 0;

    while (self && !self->_disposed && !self->_pauseRequested) {
        if (self->_stopped)
            co_return false;
        // Left by _onError when the rate limit ran out during a pause. It is erased before the
        // stop, so a later start does not end on the old code.
        if (const auto stored = self->_terminalErrors.find(window); stored != self->_terminalErrors.end()) {
            const QString code = stored->second;
            self->_terminalErrors.erase(stored);
            self->_scene(*base, QStringLiteral("terminal_request"), code, false,
                         std::make_exception_ptr(std::logic_error(s(code))));
            co_return self->_stop(code, WholeVideoStop::network);
        }
        {
            auto cooling = _waitForRateCooldown(self, window);
            const bool go = co_await std::move(cooling);
            if (!go || !self)
                co_return false;
        }
        auto iteration = std::make_shared<Iteration>(*base);
        iteration->diagnostic.reset();
        // Read before the lookup. _produce compares it again and starts the pass over if the audio
        // gate has moved on in the meantime.
        iteration->epoch = self->_audioGate->epoch();
        iteration->didLookup = !skipLookup;

        std::optional<Job> job;
        bool yielded = false;
        std::exception_ptr error;
        try {
            std::optional<Job> found;
            if (!skipLookup) {
                auto looking = _lookup(self, iteration->query);
                LookupResult result = co_await std::move(looking);
                if (!self)
                    co_return false;
                found = result.job;
            }
            // A finished job needs neither a submission nor a wait. A failed one also passes here
            // and is handled by its error code below.
            if (found && isTerminal(found->status)) {
                job = found;
            } else {
                QString jobKey;
                if (!found) {
                    auto producing = _local(self, iteration);
                    Produced produced = co_await std::move(producing);
                    if (!self)
                        co_return false;
                    if (produced.yielded)
                        yielded = true;
                    else if (!produced.jobKey)
                        co_return false;
                    else
                        jobKey = *produced.jobKey;
                } else {
                    // The service is already working on this window, so the lane joins that job
                    // and does not capture the audio.
                    jobKey = found->jobKey;
                }
                if (!yielded) {
                    if (self->_disposed || (self->_stopped && self->_stopReason == kMaintenance))
                        co_return false;
                    // The deadline belongs to the job key and is set once. When a wait fails and
                    // is retried, it continues against the same deadline and gains no extra time.
                    auto deadline = self->_deadlines.find(jobKey);
                    if (deadline == self->_deadlines.end())
                        deadline = self->_deadlines
                                       .emplace(jobKey, self->_clock->nowMs() + self->_policy.count("request", "jobWaitMs"))
                                       .first;
                    const qint64 deadlineMs = deadline->second;
                    auto waiting = _jobWait(self, jobKey, budget, deadlineMs, window);
                    job = co_await std::move(waiting);
                    if (!self || !job)
                        co_return false;
                }
            }
        } catch (const TaskCancelled&) {
            // Passed on so that _onError does not count the cancellation as a failed attempt and
            // retry the window.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return false;
        // Giving way to playback is no failure: no attempt is counted, and the next pass looks up
        // again unless a failed job had switched the lookup off.
        if (yielded)
            continue;

        if (!error) {
            if (job->status == JobStatus::done || job->status == JobStatus::noSpeech) {
                // Saved before the outcome is marked, so listeners told of the window can already
                // rely on save having been called.
                if (!self->_inputs.web && self->_inputs.offline)
                    self->_inputs.offline->save(self->_offlineKey(), window, job->cues);
                self->_markOutcome(window,
                                   job->status == JobStatus::done ? PreparedWindow::done : PreparedWindow::noSpeech);
                co_return true;
            }
            const QString code = job->errorCode.value_or(QStringLiteral("job_failed"));
            const JobFailureKind kind = classifyJobFailure(code);
            if (kind == JobFailureKind::provider || kind == JobFailureKind::gap) {
                // _produce counts the submissions. With a limit of 2, a failed job that the lookup
                // found is followed by two submissions of our own, and when the second fails the
                // window becomes a gap.
                if (self->_submissions[window] < self->_windowLimit) {
                    skipLookup = true;
                    continue;
                }
                self->_scene(*iteration, QStringLiteral("terminal_job"), code, false, nullptr);
                self->_markOutcome(window, PreparedWindow::gap);
                co_return true;
            }
            // Failures of other kinds are not put down to this window: they are retried after a
            // growing delay and, past the limit, end the whole run and not just the window.
            const int attempts = ++self->_attempts[window];
            if (attempts > self->_transientLimit) {
                self->_scene(*iteration, QStringLiteral("terminal_job"), code, false, nullptr);
                co_return self->_stop(code, WholeVideoStop::network);
            }
            auto sleeping = _sleep(self, self->_retryDelay(attempts));
            const bool slept = co_await std::move(sleeping);
            if (!slept || !self)
                co_return false;
            skipLookup = true;
            continue;
        }

        // A request can reach the service although its answer was lost, so the next pass looks for
        // a job before it captures and submits again.
        skipLookup = false;
        const ErrorStep step = self->_onError(*iteration, error, *budget, captureFailures);
        switch (step.kind) {
        case ErrorStep::settled:
            co_return true;
        case ErrorStep::endLane:
            co_return false;
        case ErrorStep::next:
            continue;
        case ErrorStep::cooldownThenNext: {
            // _onError has already stored the end of the cool-down for this window, so no delay
            // needs to travel in the step.
            auto cooling = _waitForRateCooldown(self, window);
            const bool go = co_await std::move(cooling);
            if (!go || !self)
                co_return false;
            continue;
        }
        case ErrorStep::sleepThenNext: {
            auto sleeping = _sleep(self, step.delay);
            const bool slept = co_await std::move(sleeping);
            if (!slept || !self)
                co_return false;
            continue;
        }
        }
    }
    co_return false;
}

// ---------------------------------------------------------------------------
// The produce step and the local chain

QCoro::Task<WholeVideoPreparer::Produced> WholeVideoPreparer::_local(QPointer<WholeVideoPreparer> self,
                                                                     std::shared_ptr<Iteration> iteration) {
    // Each caller puts its own completion at the tail and waits for the one before it, so the
    // produce steps run one at a time in the order of arrival.
    std::shared_ptr<Completion> previous = self->_localTail;
    std::shared_ptr<Completion> mine = Completion::create();
    self->_localTail = mine;
    const std::int64_t window = iteration->window;
    // Lets _prepareNext see which window will capture next while its lane still waits.
    self->_localWaiting.push_back(window);
    co_await previous->wait();
    if (self)
        std::erase(self->_localWaiting, window);
    Produced produced;
    std::exception_ptr failure;
    try {
        if (self) {
            auto producing = _produce(self, iteration);
            produced = co_await std::move(producing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Must run after a failure and after the preparer is gone too; otherwise the lanes behind this
    // one would wait for ever. The error is held back until then.
    mine->complete();
    if (failure)
        std::rethrow_exception(failure);
    co_return produced;
}

// Submits one window, from the caption track if there is one and else from captured audio. It runs
// inside the local chain, so there is one capture at a time.
QCoro::Task<WholeVideoPreparer::Produced> WholeVideoPreparer::_produce(QPointer<WholeVideoPreparer> self,
                                                                       std::shared_ptr<Iteration> iteration) {
    if (!self || self->_halted())
        co_return Produced{};
    const std::int64_t window = iteration->window;
    const WindowQuery query = iteration->query;
    // Copied out of the preparer, as are the values below, so that the send functions do not reach
    // into it after it may have been destroyed.
    RouteGate* gate = self->_routeGate;
    std::shared_ptr<RouteTicket> ticket = self->_ticket;
    std::shared_ptr<RouteClient> routeClient = self->_routeClient;
    const OvApiClient client = self->_client;
    const WindowSource source = self->_inputs.windowSource;
    SubmitResult result;
    if (self->_inputs.track) {
        const std::vector<Cue> cues = self->_inputs.track->window(query.range);
        // A web track read for a local file is sent as coming from the web.
        const QString host = source.sourceHost == TrackMaterial::kLocal ? self->_inputs.track->kind()
                                                                        : source.sourceHost;
        std::function<QCoro::Task<SubmitResult>()> send = [client, query, cues, source, host] {
            return client.submitTrackWindow(query, cues, source.page, host, source.sourceKey, source.site);
        };
        auto submitting = gate->submit<SubmitResult>(ticket, routeClient, query, true, send);
        result = co_await std::move(submitting);
    } else {
        // Playback has the audio in use, so this step waits until it is idle and reports a yield.
        // _prepare then starts the pass over, since the lookup may be out of date by then.
        if (self->_audioGate->holds() > 0) {
            auto yielding = _yieldToPlayback(self, window);
            co_await std::move(yielding);
            co_return Produced{std::nullopt, true};
        }
        if (iteration->didLookup && self->_audioGate->epoch() != iteration->epoch)
            co_return Produced{std::nullopt, true};
        auto capturing = _capture(self, iteration);
        WindowUpload upload = co_await std::move(capturing);
        if (!self)
            co_return Produced{};
        // Reset on the capture itself, before the halt test and the submission, because it proves
        // that the audio can be read.
        self->_consecutiveAudioGaps = 0;
        if (self->_halted())
            co_return Produced{};
        std::function<QCoro::Task<SubmitResult>()> send = [client, query, upload, source] {
            return client.submitAudioWindow(query, upload, source);
        };
        auto submitting = gate->submit<SubmitResult>(ticket, routeClient, query, false, send);
        result = co_await std::move(submitting);
    }
    if (!self)
        co_return Produced{};
    // Reached only when the submission returned, so a request that threw does not use up the
    // window's submissions.
    self->_submissions[window] += 1;
    co_return Produced{result.jobKey, false};
}

QCoro::Task<WindowUpload> WholeVideoPreparer::_capture(QPointer<WholeVideoPreparer> self,
                                                       std::shared_ptr<Iteration> iteration) {
    // Only disposal breaks off a capture. After a pause or stop it runs to its end, and _produce
    // then discards the upload.
    std::function<bool()> cancelled = [self] { return !self || self->_disposed; };
    AudioExtractor::FailureCallback onFailure = [iteration](const ExtractDiagnostic& diagnostic) {
        iteration->diagnostic = diagnostic;
    };
    // Local copies keep both functions alive during the capture and the encoding, even if the
    // preparer and its inputs are destroyed.
    WholeVideoInputs::Extract extract = self->_inputs.extract;
    WholeVideoInputs::Encode encode = self->_inputs.encode;
    std::shared_ptr<OpusUploadStream> stream;
    // Encoding during the capture needs the operation made by wholeVideoExtract and the standard
    // encoder. With a custom encoder the audio is encoded after the capture.
    if (auto* ours = extract.target<WholeVideoCapture>(); ours && !encode) {
        stream = std::make_shared<OpusUploadStream>();
        // The call to extract below takes the tap before another capture can, as the local chain
        // admits one at a time. The weak pointer lets samples that arrive after this coroutine has
        // ended fall away.
        ours->shared->nextTap = [weak = std::weak_ptr<OpusUploadStream>(stream)](
                                    std::span<const std::int16_t> samples, bool restart) {
            if (const auto open = weak.lock())
                open->append(samples, restart);
        };
    }
    auto capturing = extract(iteration->window, cancelled, onFailure);
    WindowPcm pcm = co_await std::move(capturing);
    // The capture's player is gone: the next window's player may open while
    // this window is encoded and sent.
    if (stream && self)
        self->_prepareNext(iteration->window);
    if (stream) {
        // The finished audio is passed in as well, so the stream has the complete window at hand
        // besides what came through the tap.
        auto encoding = stream->finish(std::move(pcm));
        WindowUpload upload = co_await std::move(encoding);
        co_return upload;
    }
    if (encode) {
        auto encoding = encode(std::move(pcm));
        WindowUpload upload = co_await std::move(encoding);
        co_return upload;
    }
    auto encoding = encodeOpusUpload(std::move(pcm));
    WindowUpload upload = co_await std::move(encoding);
    co_return upload;
}

void WholeVideoPreparer::_prepareNext(std::int64_t current) {
    auto* ours = _inputs.extract.target<WholeVideoCapture>();
    if (!ours)
        return;
    // No player is loaded for a run that is ending or while playback holds the audio.
    if (_halted() || _audioGate->holds() > 0)
        return;
    // The lane that waits longest for the local chain captures next; with
    // none waiting, the lane that took this window goes on in the order.
    std::optional<std::int64_t> next;
    for (const std::int64_t w : _localWaiting)
        if (w != current) {
            next = w;
            break;
        }
    // _hasNext leaves the cursor on the free window without claiming it, so this is only a
    // forecast: a refocus may still change which window comes next.
    if (!next && _hasNext())
        next = _order[_cursor];
    if (next)
        ours->prepare(*next);
}

void WholeVideoPreparer::_dropPrepared() {
    if (auto* ours = _inputs.extract.target<WholeVideoCapture>())
        ours->dropPrepared();
}

QCoro::Task<> WholeVideoPreparer::_yieldToPlayback(QPointer<WholeVideoPreparer> self, std::int64_t window) {
    // Lets go of the waiting player before the pause begins, so it does not hold its media while
    // playback needs the audio.
    self->_dropPrepared();
    Clock* clock = self->_clock;
    PlaybackAudioGate* gate = self->_audioGate;
    const qint64 started = clock->monotonicMs();
    while (self && gate->holds() > 0 && !self->_halted()) {
        // A waker left open is used again, so that _wakeYield, which knows only the one stored in
        // the member, reaches this wait.
        if (!self->_waker || !self->_waker->isOpen())
            self->_waker = Completion::create();
        std::shared_ptr<Completion> waker = self->_waker;
        // Ends the signal connection when this turn of the loop is over, so earlier turns leave no
        // handlers behind on the gate.
        QObject anchor;
        QObject::connect(gate, &PlaybackAudioGate::becameIdle, &anchor, [waker] { waker->complete(); });
        co_await waker->wait();
        // _wakeYield may have cleared or replaced the member already; only the waker of this turn
        // is removed.
        if (self && self->_waker == waker)
            self->_waker.reset();
    }
    if (self)
        self->_mark(QStringLiteral("whole_video_yield"),
                    Json{{"window", window}, {"waitedMs", clock->monotonicMs() - started}});
}

// Returns true when the lane may go on and false when it must end. If the wait is broken off, the
// entry stays, so the rest of the cool-down still applies after a resume.
QCoro::Task<bool> WholeVideoPreparer::_waitForRateCooldown(QPointer<WholeVideoPreparer> self, std::int64_t window) {
    const auto it = self->_cooldowns.find(window);
    if (it == self->_cooldowns.end())
        co_return true;
    // With an end at 10000 and a clock at 9400, 600 ms remain. An end already passed gives no
    // sleep, and the entry is just removed.
    const qint64 remaining = it->second - self->_clock->nowMs();
    bool slept = true;
    if (remaining > 0) {
        auto sleeping = _sleep(self, std::chrono::milliseconds(remaining));
        slept = co_await std::move(sleeping);
    }
    if (!self || !slept)
        co_return false;
    self->_cooldowns.erase(window);
    co_return !self->_halted();
}

// ---------------------------------------------------------------------------
// Service operations

QCoro::Task<LookupResult> WholeVideoPreparer::_lookup(QPointer<WholeVideoPreparer> self, WindowQuery query) {
    const OvApiClient client = self->_client;
    LookupResult result;
    if (self->_inputs.track) {
        auto looking = client.lookupTrackWindow(query);
        result = co_await std::move(looking);
    } else {
        auto looking = client.lookupAudioWindow(query);
        result = co_await std::move(looking);
    }
    // Tells the route gate that the job is finished, as _jobWait does for jobs that end while
    // being waited for.
    if (self && result.job && isTerminal(result.job->status))
        self->_routeGate->markTerminal(*self->_ticket, result.job->jobKey);
    co_return result;
}

QCoro::Task<std::optional<Job>> WholeVideoPreparer::_jobWait(QPointer<WholeVideoPreparer> self, QString jobKey,
                                                             std::shared_ptr<RateLimitBudget> budget, qint64 deadlineMs,
                                                             std::int64_t window) {
    JobWaitOptions options;
    options.deadlineMs = deadlineMs;
    // Two tests with different reach: the wait itself ends on disposal or maintenance, while its
    // retries also end on any halt. A paused run can thus still receive a result but does not keep
    // on retrying.
    options.isCancelled = [self] { return !self || self->_clientWaitCancelled(); };
    options.isRetryCancelled = [self] { return !self || self->_halted(); };
    options.rateLimitBudget = std::move(budget);
    // Copies a cool-down met inside the wait into the shared table, so the next pass over this
    // window waits for it before it sends anything.
    options.onRateLimitCooldown = [self, window](qint64 untilMs) {
        if (self)
            self->_cooldowns[window] = untilMs;
    };
    options.clock = self->_clock;
    const OvApiClient client = self->_client;
    // The wait ends by itself at its next poll once the preparer is gone;
    // the disposal only stops awaiting it.
    auto waiting = self->_tasks.guard(client.waitForJob(jobKey, options));
    // An empty result means that the wait ended without a job, and _prepare then ends the lane.
    std::optional<Job> job = co_await std::move(waiting);
    if (self && job && isTerminal(job->status))
        self->_routeGate->markTerminal(*self->_ticket, job->jobKey);
    co_return job;
}

// Tells how many seconds from the position on are covered without a break. If position 70 lies in
// window 1, windows 1 and 2 are ready, 3 is not, and window 2 ends at 180, the lead is 110.
double leadSeconds(const std::function<bool(std::int64_t window)>& ready, double duration, double position) {
    if (!isUsableDuration(duration))
        return 0;
    std::int64_t i = windowIndexAt(position, duration);
    // Without the window under the position the lead is zero, however many later windows are
    // ready.
    if (!ready(i))
        return 0;
    const std::int64_t count = windowCountForDuration(duration);
    while (i + 1 < count && ready(i + 1))
        i += 1;
    const double lead = windowRange(i, duration).rangeEnd - position;
    // Never negative, even for a position beyond the end of the last ready window.
    return lead > 0 ? lead : 0;
}

}  // namespace orvelle
