#include "app/translation/translation_session.h"

#include "app/core/base/async.h"
#include "app/core/i18n/languages.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/core/base/telemetry_codes.h"
#include "app/translation/network_error_client.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "ov_protocol/job_waiting.h"
#include "ov_protocol/request_errors.h"
#include "app/core/base/value_errors.h"

#include <QRegularExpression>

#include <algorithm>
#include <span>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

const QString kMaintenance = QStringLiteral("maintenance");

std::string s(const QString& text) { return text.toStdString(); }

// The chain's window stopped being wanted between two steps of a submission.
class StaleVodOperation : public std::runtime_error {
public:
    StaleVodOperation() : std::runtime_error("stale_vod_operation") {}
};

// A send refused only because playback is paused before the window's first
// submission: the pass repeats once playback runs.
class InitialAdmissionPaused : public std::runtime_error {
public:
    InitialAdmissionPaused() : std::runtime_error("initial_admission_paused") {}
};

// A send that the session's own admission checks refused.
class SessionStateError : public std::logic_error {
public:
    explicit SessionStateError(const QString& code) : std::logic_error(code.toStdString()) {}
};

// The route gate's view of the service client: copies of one client share
// their HTTP client, which is what identifies them.
class ApiRouteClient : public RouteClient {
public:
    explicit ApiRouteClient(OvApiClient client)
        : _client(std::move(client)), _identity(std::shared_ptr<const void>(), &_client.httpClient()) {}
    std::shared_ptr<const void> admissionIdentity() const override { return _identity; }
    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, std::chrono::microseconds limit) override {
        JobWaitOptions options;
        options.limit = std::chrono::ceil<std::chrono::milliseconds>(limit);
        return _client.waitForJob(std::move(jobKey), std::move(options));
    }

private:
    OvApiClient _client;
    std::shared_ptr<const void> _identity;
};

QCoro::Task<std::optional<QString>> lookupJobKey(OvApiClient client, WindowQuery query, bool track,
                                                 std::chrono::microseconds limit) {
    std::optional<OvApiClient::Timeout> timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);
    LookupResult result;
    if (track) {
        auto task = client.lookupTrackWindow(query, timeout);
        result = co_await std::move(task);
    } else {
        auto task = client.lookupAudioWindow(query, timeout);
        result = co_await std::move(task);
    }
    if (!result.job) co_return std::nullopt;
    QString key = result.job->jobKey;
    co_return key;
}

std::int64_t samplesOf(double seconds) { return std::int64_t(std::llround(seconds * kPcmSampleRate)); }

}  // namespace

QString windowPhaseName(WindowPhase phase) {
    return phase == WindowPhase::noSpeech ? QStringLiteral("no_speech") : windowPhaseEnumName(phase);
}

QString windowPhaseEnumName(WindowPhase phase) {
    switch (phase) {
    case WindowPhase::lookup: return QStringLiteral("lookup");
    case WindowPhase::extracting: return QStringLiteral("extracting");
    case WindowPhase::submitting: return QStringLiteral("submitting");
    case WindowPhase::waiting: return QStringLiteral("waiting");
    case WindowPhase::ready: return QStringLiteral("ready");
    case WindowPhase::noSpeech: return QStringLiteral("noSpeech");
    case WindowPhase::gap: return QStringLiteral("gap");
    case WindowPhase::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("lookup");
}

static bool isTerminalPhase(WindowPhase phase) {
    return phase == WindowPhase::ready || phase == WindowPhase::noSpeech || phase == WindowPhase::gap;
}

// ---------------------------------------------------------------------------
// WindowView

WindowView::WindowView(std::int64_t index_, bool admitted_, Clock& clock)
    : index(index_), admitted(admitted_), _clock(&clock), _phaseSinceMs(clock.monotonicMs()) {}

std::int64_t WindowView::phaseMs() const { return std::max<std::int64_t>(0, _clock->monotonicMs() - _phaseSinceMs); }

void WindowView::setPhase(WindowPhase next) {
    if (next != phase) _phaseSinceMs = _clock->monotonicMs();
    phase = next;
}

// ---------------------------------------------------------------------------
// Window audio

std::variant<AudioSpan, WindowExtractSpan> extractSpanFor(std::int64_t index, const RuntimePolicy& policy,
                                                          double duration) {
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const double start = plan.leadIn ? plan.leadIn->start : plan.main.start;
    const double plannedEnd = plan.tail ? plan.tail->end : plan.main.end;
    const double slack = policy.seconds("nativeExtractTailSlackMs");
    const double margin = policy.seconds("nativeExtractEndMarginMs");
    double end = plannedEnd + slack;
    const double limit = duration - margin;
    if (end > limit) end = limit > start ? limit : plannedEnd;
    if (plan.tail && end > plan.main.end) {
        WindowExtractSpan span;
        span.start = start;
        span.end = end;
        return span;
    }
    return AudioSpan{start, end};
}

QString extractionFailureCode(const std::exception& error, bool sourceUnavailable) {
    QString message = QString::fromUtf8(error.what());
    if (auto* audio = dynamic_cast<const AudioExtractionException*>(&error)) message = audio->message();
    if (message.contains(QStringLiteral("timeout"))) return QStringLiteral("audio_timeout");
    return sourceUnavailable ? QStringLiteral("audio_source_unavailable") : QStringLiteral("audio_decode_failed");
}

QCoro::Task<WindowPcm> extractWindowAudio(AudioExtractor* extractor, std::int64_t index,
                                          AudioExtractor::CancelCheck isCancelled, QString source, Metrics* metrics,
                                          RuntimePolicy policy, double duration, bool gatewayServed,
                                          std::optional<QString> audioTrackId,
                                          AudioExtractor::FailureCallback onFailure,
                                          std::shared_ptr<ExtractProgress> progress) {
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const auto chosen = extractSpanFor(index, policy, duration);
    const AudioSpan span = std::visit([](const auto& v) { return AudioSpan{v.start, v.end}; }, chosen);
    QString address = source;
    if (gatewayServed) address += QStringLiteral("?client=extract");
    auto task = extractor->extract(address, span, audioTrackId, std::move(isCancelled), std::move(onFailure), policy,
                                   progress);
    const AudioExtractor::Samples samples = co_await std::move(task);

    const std::int64_t count = std::int64_t(samples.size());
    const auto clamp = [count](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, count); };
    const std::int64_t lead = plan.leadIn ? kLeadInSlotSamples : 0;
    const std::int64_t mainCount = plan.main.samples();
    const std::span<const std::int16_t> all(samples.data(), samples.size());
    std::span<const std::int16_t> leadPart, tailPart;
    if (plan.leadIn) leadPart = all.subspan(0, clamp(lead));
    const std::span<const std::int16_t> mainPart = all.subspan(clamp(lead), clamp(lead + mainCount) - clamp(lead));
    if (plan.tail) tailPart = all.subspan(clamp(lead + mainCount));
    WindowPcm pcm = assembleWindowPcm(plan, leadPart, mainPart, tailPart);

    if (metrics) {
        const double start = span.start;
        const double plannedEnd = plan.tail ? plan.tail->end : plan.main.end;
        Json props = Json::object();
        props["window"] = index;
        props["neededSamples"] = samplesOf(plannedEnd - start);
        props["requestedSamples"] = samplesOf(span.end - span.start);
        props["gotSamples"] = count;
        props["audioStart"] = pcm.start();
        props["audioEnd"] = pcm.end();
        metrics->mark(QStringLiteral("extracted"), props);
    }
    co_return pcm;
}

// ---------------------------------------------------------------------------
// Session

struct TranslationSession::Chain {
    std::int64_t index = 0;
    std::shared_ptr<WindowView> view;
    std::shared_ptr<RateLimitBudget> budget;
    std::optional<qint64> retryAtMs;  // on the session clock's nowMs
    std::optional<qint64> waitDeadlineMs;
    std::optional<QString> lastWaitedJob;
    int pass = 0;
    int rearms = 0;
    int clientErrors = 0;
    int captureFailures = 0;
    bool inLookup = false;
    // The lookup answered a failed job that is tried again: the next pass
    // submits without asking, or it would find the same failed job for ever.
    bool skipLookup = false;
    std::optional<ExtractDiagnostic> diagnostic;
};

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
    _routeClient = std::make_shared<ApiRouteClient>(_client);
    const QString materialKey =
        routeMaterialKey(QStringLiteral("asr"), _config.mediaId, _config.sourceLanguage, _config.targetLanguage);
    _routeTicket = _routeGate->claim(_config.routeGroup, materialKey, _routeClient);
    if (_config.offline)
        _offlineKey = offlineCaptionKey(_config.mediaId, _config.sourceLanguage, _config.targetLanguage);
    if (_config.attempt) {
        QPointer<TranslationSession> self(this);
        _config.attempt->setAbandonFacts(this, [self]() -> std::optional<Json> {
            return self ? self->abandonWindowState() : std::nullopt;
        });
    }
}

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
    for (const auto& [index, view] : _windows)
        if (!view->cues.empty() && !_retainedCues.contains(index))
            _retainedCues[index] = std::make_shared<const std::vector<Cue>>(view->cues);
    _hasCues = hasTranslatedCues();

    const ScheduleUpdate update = _scheduler.update(_now(), playing, position);
    const std::int64_t w = update.window;
    if (update.seeked) {
        if (_config.attempt) _config.attempt->playheadJumped(w);
        _retireWindows([w](std::int64_t i) { return i != w && i != w + 1; });
        Json props = Json::object();
        props["to"] = s(QString::number(position, 'f', 2));
        props["window"] = w;
        _metrics->mark(QStringLiteral("seek_detected"), props);
    }
    if (w != _currentWindow) {
        _currentWindow = w;
        std::erase_if(_retainedCues, [w](const auto& entry) { return entry.first < w - 2 || entry.first > w + 2; });
        _retireWindows([w](std::int64_t i) { return i < w; });
        if (!update.seeked) {
            auto it = _windows.find(w);
            _metrics->windowReached(w, it != _windows.end() && isTerminalPhase(it->second->phase));
        }
    }
    if (auto it = _windows.find(_currentWindow); it != _windows.end() && it->second->initialAdmissionOpen)
        it->second->admitted = true;
    if (!_stopped) {
        for (std::int64_t index : update.windowsToStart) {
            const bool admitted = index == w || (update.prefetch && *update.prefetch == index);
            spawn(_run(QPointer<TranslationSession>(this), index, admitted), "translation window");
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
    if (it == _windows.end() || it->second != view) return false;
    return index == _currentWindow || index == _currentWindow + 1;
}

void TranslationSession::_setPhase(WindowView& view, WindowPhase phase) {
    view.setPhase(phase);
    if (phase == WindowPhase::waiting && !_disposed && _config.attempt) _config.attempt->submitted();
    _notify();
}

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

bool TranslationSession::_canSubmit(const std::shared_ptr<WindowView>& view, std::int64_t index) const {
    return _alive(view, index) && !_stopped && (_playing || view->admitted);
}

std::exception_ptr TranslationSession::_sendRejection(const std::shared_ptr<WindowView>& view, std::int64_t index,
                                                      const QString& code) const {
    if (_alive(view, index) && !_stopped && !_playing && !view->admitted && view->initialAdmissionOpen)
        return std::make_exception_ptr(InitialAdmissionPaused());
    return std::make_exception_ptr(SessionStateError(code));
}

void TranslationSession::_finish(std::int64_t index, const std::shared_ptr<WindowView>& view, WindowPhase phase,
                                 std::optional<QString> errorCode) {
    if (!_alive(view, index)) return;
    view->setPhase(phase);
    view->errorCode = std::move(errorCode);
    _scheduler.markFinished(index);
    auto* attempt = _config.attempt;
    if (view->span && attempt) attempt->firstWindowTiming(view->span->stages(), view->span->totalMs());
    if (phase == WindowPhase::ready && !view->cues.empty() && attempt) {
        const double position = _scheduler.lastPosition().value_or(0);
        auto it = std::find_if(view->cues.begin(), view->cues.end(), [position](const Cue& c) { return c.end > position; });
        if (it != view->cues.end()) attempt->firstResult(std::llround((it->start - position) * 1000));
    }
    if (view->span && view->span->uploadBytes && (phase == WindowPhase::ready || phase == WindowPhase::noSpeech)) {
        if (!_scheduler.prefetch() && _config.prefetchSupplier) _scheduler.setPrefetch(_config.prefetchSupplier());
        if (auto* prefetch = _scheduler.prefetch()) {
            std::int64_t total = 0;
            for (const auto& [stage, ms] : view->span->stages()) total += ms;
            prefetch->windowDone(total);
        }
        if (attempt)
            attempt->audioWindowTiming(view->span->stages(), *view->span->uploadBytes,
                                       _scheduler.prefetchLeadSeconds());
    }
    _metrics->windowFinished(index, windowPhaseEnumName(phase), std::int64_t(view->cues.size()));
    _notify();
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
    const std::int64_t i = windowIndexAt(position, _config.duration);
    if (auto cue = orvelle::cueAt(retained(i), retained(i + 1), position)) return cue;
    return orvelle::cueAt(retained(i - 1), none, position);
}

std::shared_ptr<WindowView> TranslationSession::windowOf(const Cue& cue) const {
    for (std::int64_t i : {_currentWindow, _currentWindow + 1}) {
        auto it = _windows.find(i);
        if (it == _windows.end()) continue;
        for (const Cue& c : it->second->cues)
            if (&c == &cue) return it->second;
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
    if (_config.attempt && _config.attempt->abandonOwner() == this) {
        const std::optional<Json> frozen = abandonWindowState();
        _config.attempt->setAbandonFacts(this, [frozen] { return frozen; });
    }
    _disposed = true;
    _retainedCues.clear();
    if (_routeTicket) _routeGate->release(*_routeTicket);
}

// ---------------------------------------------------------------------------
// Window job chain

QCoro::Task<bool> TranslationSession::_waitForPlayback(QPointer<TranslationSession> self,
                                                       std::shared_ptr<WindowView> view, std::int64_t index,
                                                       std::optional<qint64> retryAtMs) {
    while (true) {
        if (!self || !self->_alive(view, index) || self->_stopped) co_return false;
        Clock* clock = self->_clock;
        if (!self->_playing && !view->admitted) {
            auto never = [] { return false; };
            auto task = cancellableRetrySleep(std::chrono::milliseconds(50), never, clock);
            co_await std::move(task);
            continue;
        }
        const qint64 remainingMs = retryAtMs ? *retryAtMs - clock->nowMs() : 0;
        if (remainingMs <= 0) co_return true;
        auto cancelled = [self, view, index] {
            return !self || !self->_alive(view, index) || (!self->_playing && !view->admitted);
        };
        const RetryDuration remaining = std::chrono::milliseconds(remainingMs);
        auto task = cancellableRetrySleep(remaining, cancelled, clock);
        co_await std::move(task);
    }
}

QCoro::Task<> TranslationSession::_run(QPointer<TranslationSession> self, std::int64_t index, bool admitted) {
    if (!self || self->_disposed) co_return;
    auto chain = std::make_shared<Chain>();
    chain->index = index;
    chain->view = std::make_shared<WindowView>(index, admitted, *self->_clock);
    self->_windows[index] = chain->view;
    chain->view->span = self->_metrics->windowStarted(index);
    const int attempts = int(self->_policy.count("session", "windowAttempts"));
    chain->budget = std::make_shared<RateLimitBudget>(attempts, self->_policy.duration("session", "recoveryMs") * attempts);

    while (self && self->_alive(chain->view, index)) {
        std::exception_ptr error;
        PassEnd end = PassEnd::end;
        try {
            auto task = _pass(self, chain);
            end = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) co_return;
        if (error) end = self->_handleError(*chain, error);
        if (end == PassEnd::end) co_return;
        if (end == PassEnd::backoff) {
            chain->view->finishInitialAdmission();
            if (!chain->retryAtMs) {
                const RetryDuration delay = backoffDelay(chain->pass, self->_policy);
                auto view = chain->view;
                auto cancelled = [self, view, index] {
                    return !self || !self->_alive(view, index) || !self->_playing;
                };
                auto task = cancellableRetrySleep(delay, cancelled, self->_clock);
                const bool slept = co_await std::move(task);
                if (!slept && (!self || !self->_alive(view, index))) co_return;
            }
            chain->pass += 1;
        }
    }
}

QCoro::Task<TranslationSession::PassEnd> TranslationSession::_pass(QPointer<TranslationSession> self,
                                                                   std::shared_ptr<Chain> chain) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    {
        const std::optional<qint64> retryAt = chain->retryAtMs;
        auto task = _waitForPlayback(self, view, index, retryAt);
        const bool go = co_await std::move(task);
        if (!go || !self || self->_stopReason == kMaintenance || !self->_alive(view, index)) co_return PassEnd::end;
    }
    chain->retryAtMs.reset();
    chain->diagnostic.reset();
    if (view->span) view->span->uploadBytes.reset();
    view->audioCaptured = false;

    WindowQuery query;
    query.mediaId = self->_config.mediaId;
    query.range = windowRange(index, self->_config.duration);
    query.duration = self->_config.duration;
    query.tgtLang = self->_config.targetLanguage;
    query.srcLang = self->_config.sourceLanguage;
    self->_setPhase(*view, WindowPhase::lookup);

    LookupResult lookup;
    if (!chain->skipLookup) {
        chain->inLookup = true;
        const std::int64_t started = self->_clock->monotonicMs();
        OvApiClient client = self->_client;
        Clock* clock = self->_clock;
        TranslateAttemptSink* attempt = self->_config.attempt;
        std::exception_ptr failure;
        try {
            auto task = view->span->time(QStringLiteral("lookup"), [client, query] { return client.lookupAudioWindow(query); });
            lookup = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && attempt) attempt->lookupTiming(clock->monotonicMs() - started);
        if (failure) std::rethrow_exception(failure);
        chain->inLookup = false;
        if (!self) co_return PassEnd::end;
        if (lookup.job) self->_serviceHasMaterial = true;
        if (!self->_alive(view, index)) co_return PassEnd::end;
    }

    QString jobKey;
    if (lookup.job && isTerminal(lookup.job->status)) co_return self->_endWithJob(*chain, *lookup.job);
    if (lookup.job) {
        jobKey = lookup.job->jobKey;
    } else {
        const bool asrReady = lookup.asrReady;
        auto task = _submitWindowMaterial(self, chain, query, asrReady);
        SubmitResult result = co_await std::move(task);
        if (!self) co_return PassEnd::end;
        chain->skipLookup = false;
        view->finishInitialAdmission();
        if (result.accepted) {
            self->_windowSubmissions[index] += 1;
            if (self->_config.attempt) self->_config.attempt->windowCreated(index);
        }
        if (!self->_alive(view, index)) co_return PassEnd::end;
        jobKey = result.jobKey;
    }

    auto wait = _awaitJob(self, chain, jobKey);
    std::optional<Job> job = co_await std::move(wait);
    if (!job || !self || !self->_alive(view, index)) co_return PassEnd::end;
    co_return self->_endWithJob(*chain, *job);
}

QCoro::Task<std::optional<Job>> TranslationSession::_awaitJob(QPointer<TranslationSession> self,
                                                              std::shared_ptr<Chain> chain, QString jobKey) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    if (self->_stopReason == kMaintenance) co_return std::nullopt;
    self->_setPhase(*view, WindowPhase::waiting);
    if (chain->lastWaitedJob != jobKey) {
        chain->lastWaitedJob = jobKey;
        chain->waitDeadlineMs = self->_clock->nowMs() + self->_policy.count("request", "jobWaitMs");
    }
    while (true) {
        JobWaitOptions options;
        options.deadlineMs = chain->waitDeadlineMs;
        options.isCancelled = [self, view, index] {
            return !self || !self->_alive(view, index) || self->_stopReason == kMaintenance;
        };
        options.isRetryCancelled = [self] { return !self || !self->_playing || self->_stopped; };
        options.onRateLimitCooldown = [chain](qint64 untilMs) {
            chain->view->finishInitialAdmission();
            chain->retryAtMs = untilMs;
        };
        options.rateLimitBudget = chain->budget;
        options.clock = self->_clock;
        OvApiClient client = self->_client;
        auto task = view->span->time(QStringLiteral("wait"), [client, jobKey, options] {
            return client.waitForJob(jobKey, options);
        });
        std::optional<Job> job = co_await std::move(task);
        if (!self || !self->_alive(view, index)) co_return std::nullopt;
        if (job) co_return job;
        if (self->_stopped) co_return std::nullopt;
        const std::optional<qint64> retryAt = chain->retryAtMs;
        auto pause = _waitForPlayback(self, view, index, retryAt);
        const bool go = co_await std::move(pause);
        if (!go || !self) co_return std::nullopt;
        chain->retryAtMs.reset();
    }
}

namespace {

QCoro::Task<bool> validateBeforeSend(QPointer<TranslationSession> self, std::function<bool()> canSubmit,
                                     std::function<std::exception_ptr(QString)> rejection) {
    if (self && canSubmit()) co_return true;
    std::rethrow_exception(rejection(QStringLiteral("translation_source_changed")));
}

QCoro::Task<SubmitResult> sendAudioIfAlive(std::function<bool()> canSubmit,
                                           std::function<std::exception_ptr(QString)> rejection, OvApiClient client,
                                           WindowQuery query, WindowUpload upload, WindowSource source,
                                           std::shared_ptr<WindowSpan> span) {
    if (!canSubmit()) std::rethrow_exception(rejection(QStringLiteral("translation_window_superseded")));
    const std::int64_t bytes = upload.bytes.size();
    auto task = client.submitAudioWindow(query, upload, source);
    SubmitResult result = co_await std::move(task);
    if (span) span->uploadBytes = bytes;
    co_return result;
}

QCoro::Task<SubmitResult> sendReusedIfAlive(std::function<bool()> canSubmit,
                                            std::function<std::exception_ptr(QString)> rejection, OvApiClient client,
                                            WindowQuery query, WindowSource source) {
    if (!canSubmit()) std::rethrow_exception(rejection(QStringLiteral("translation_window_superseded")));
    auto task = client.submitReusedAudioWindow(query, source);
    std::optional<SubmitResult> result = co_await std::move(task);
    if (!result) throw OvApiException(409, QStringLiteral("audio_required"));
    SubmitResult copy = *result;
    co_return copy;
}

}  // namespace

QCoro::Task<SubmitResult> TranslationSession::_submitWindowMaterial(QPointer<TranslationSession> self,
                                                                    std::shared_ptr<Chain> chain, WindowQuery query,
                                                                    bool asrReady) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    const OvApiClient client = self->_client;
    const WindowSource source = self->_config.windowSource;
    std::function<bool()> canSubmit = [self, view, index] { return self && self->_canSubmit(view, index); };
    std::function<std::exception_ptr(QString)> rejection = [self, view, index](QString code) {
        if (!self) return std::make_exception_ptr(StaleVodOperation());
        return self->_sendRejection(view, index, code);
    };
    RouteLookup routeLookup = [client, query](std::chrono::microseconds limit) {
        return lookupJobKey(client, query, false, limit);
    };
    RouteValidate validate = [self, canSubmit, rejection] { return validateBeforeSend(self, canSubmit, rejection); };
    RouteGate* gate = self->_routeGate;
    std::shared_ptr<RouteTicket> ticket = self->_routeTicket;
    std::shared_ptr<RouteClient> routeClient = self->_routeClient;

    if (asrReady) {
        self->_reuseInFlight += 1;
        self->_setPhase(*view, WindowPhase::submitting);
        std::function<QCoro::Task<SubmitResult>()> send = [canSubmit, rejection, client, query, source] {
            return sendReusedIfAlive(canSubmit, rejection, client, query, source);
        };
        std::optional<SubmitResult> reused;
        std::exception_ptr failure;
        try {
            auto task = view->span->time(QStringLiteral("submit"), [gate, ticket, routeClient, routeLookup, send, validate] {
                return gate->submit<SubmitResult>(ticket, routeClient, routeLookup, send, validate);
            });
            reused = co_await std::move(task);
        } catch (const OvApiException& e) {
            if (!(e.status() == 409 && e.code() == QLatin1String("audio_required"))) failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (self) {
            self->_reuseInFlight -= 1;
            if (reused || failure) self->_serviceHasMaterial = true;
        }
        if (failure) std::rethrow_exception(failure);
        if (!self) throw StaleVodOperation();
        Json props = Json::object();
        props["window"] = index;
        props["accepted"] = reused.has_value();
        self->_metrics->mark(QStringLiteral("asr_reuse"), props);
        if (reused) {
            SubmitResult copy = *reused;
            co_return copy;
        }
        if (!self->_alive(view, index)) throw StaleVodOperation();
    }

    self->_setPhase(*view, WindowPhase::extracting);
    PlaybackAudioHold hold = self->_playbackAudio->hold();
    auto progress = std::make_shared<ExtractProgress>(ExtractOwner::Playback, *self->_clock);
    view->extractProgress = progress;
    AudioExtractor::CancelCheck cancel = [self, view, index] { return !self || !self->_alive(view, index); };
    AudioExtractor::FailureCallback onFailure = [chain, progress](const ExtractDiagnostic& diagnostic) {
        chain->diagnostic = diagnostic;
        WindowView& v = *chain->view;
        v.extractTries += 1;
        v.extractLastReason = reasonValue(diagnostic.reason);
        if (progress->claimed()) v.captureClaimed = true;
        v.extractProgress.reset();
    };
    AudioExtractor* extractor = self->_extractor;
    Metrics* metrics = self->_metrics;
    const QString mediaSource = self->_config.mediaSource;
    const RuntimePolicy policy = self->_policy;
    const double duration = self->_config.duration;
    const bool gateway = self->_config.gatewayServed;
    const std::optional<QString> track = self->_config.audioTrackId;
    auto capture = view->span->time(QStringLiteral("extract"), [=] {
        return extractWindowAudio(extractor, index, cancel, mediaSource, metrics, policy, duration, gateway, track,
                                  onFailure, progress);
    });
    WindowPcm pcm = co_await std::move(capture);
    if (!self || !self->_alive(view, index)) throw StaleVodOperation();
    self->_audioCaptured = true;
    view->audioCaptured = true;
    self->_sourceGeneration += 1;

    auto encoding = view->span->time(QStringLiteral("encode"), [pcm] { return encodeOpusUpload(pcm); });
    WindowUpload upload = co_await std::move(encoding);
    if (!self) throw StaleVodOperation();
    {
        Json props = Json::object();
        props["window"] = index;
        props["codec"] = s(upload.contentType);
        props["bytes"] = upload.bytes.size();
        self->_metrics->mark(QStringLiteral("encoded"), props);
    }
    if (!self->_alive(view, index)) throw StaleVodOperation();
    self->_serviceHasMaterial = true;
    self->_setPhase(*view, WindowPhase::submitting);
    std::shared_ptr<WindowSpan> span = view->span;
    std::function<QCoro::Task<SubmitResult>()> send = [canSubmit, rejection, client, query, upload, source, span] {
        return sendAudioIfAlive(canSubmit, rejection, client, query, upload, source, span);
    };
    auto submission = view->span->time(QStringLiteral("submit"), [gate, ticket, routeClient, routeLookup, send, validate] {
        return gate->submit<SubmitResult>(ticket, routeClient, routeLookup, send, validate);
    });
    SubmitResult result = co_await std::move(submission);
    hold.release();
    co_return result;
}

TranslationSession::PassEnd TranslationSession::_endWithJob(Chain& chain, const Job& job) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    _routeGate->markTerminal(*_routeTicket, job.jobKey);
    if (job.status == JobStatus::done || job.status == JobStatus::noSpeech) {
        _failureCount = 0;
        if (!_config.sourceLanguage && !_learnedSourceLanguage && job.detectedLanguage) {
            static const QRegularExpression valid(QStringLiteral("^[a-z]{2,3}$"));
            const QString& language = *job.detectedLanguage;
            if (language != QLatin1String("und") && valid.match(language).hasMatch()) _learnedSourceLanguage = language;
        }
        view->cues = job.cues;
        if ((!_config.sourceLanguage || _config.sourceLanguage->isEmpty()) && job.detectedLanguage)
            _detectedLanguages[index] = *job.detectedLanguage;
        if (_offlineKey && _config.offline) _config.offline->save(*_offlineKey, index, view->cues);
        if (!view->cues.empty()) {
            _retainedCues[index] = std::make_shared<const std::vector<Cue>>(view->cues);
            _hasCues = true;
        }
        _finish(index, view, job.status == JobStatus::done ? WindowPhase::ready : WindowPhase::noSpeech);
        return PassEnd::end;
    }
    // failed or expired
    const std::optional<QString>& code = job.errorCode;
    const JobFailureKind kind = classifyJobFailure(code);
    const QString codeText = code.value_or(QString());
    if (codeText != QLatin1String("superseded") && codeText != QLatin1String("queue_expired") &&
        codeText != QLatin1String("asr_exact_zero_input")) {
        const QString counted =
            job.jobKey + QLatin1Char(':') + (job.updatedAt ? QString::number(*job.updatedAt) : QString());
        if (_countedFailures.insert(counted).second) _failureCount += 1;
    }
    const bool retry = (kind == JobFailureKind::transient || kind == JobFailureKind::provider) &&
                       windowSubmissions(index) < _policy.count("session", "windowAttempts") &&
                       _failureCount < _policy.count("session", "sessionFailures");
    if (retry) {
        chain.skipLookup = true;
        return PassEnd::backoff;
    }
    const QString finalCode = code.value_or(QStringLiteral("job_failed"));
    _reportWindow(index, finalCode);
    _finish(index, view, WindowPhase::gap, code);
    return PassEnd::end;
}

bool TranslationSession::_useOffline(Chain& chain, const OvApiException& error) {
    if (!chain.inLookup || !_config.offline) return false;
    const std::optional<OfflineCues> stored = _config.offline->offlineAnswer(_offlineKey, chain.index, error);
    if (!stored || !*stored) return false;
    auto view = chain.view;
    view->cues = **stored;
    if (!view->cues.empty()) {
        _retainedCues[chain.index] = std::make_shared<const std::vector<Cue>>(view->cues);
        _hasCues = true;
    }
    _finish(chain.index, view, view->cues.empty() ? WindowPhase::noSpeech : WindowPhase::ready);
    return true;
}

TranslationSession::PassEnd TranslationSession::_handleError(Chain& chain, std::exception_ptr error) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    const bool wasInLookup = chain.inLookup;
    chain.inLookup = false;
    try {
        std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        if (!_alive(view, index)) return PassEnd::end;
        chain.inLookup = wasInLookup;
        const bool offline = _useOffline(chain, e);
        chain.inLookup = false;
        if (offline || _stopped) return PassEnd::end;
        const QString& code = e.code();
        const int attempts = int(_policy.count("session", "windowAttempts"));
        if (code == QLatin1String("job_wait_timeout") && e.reason() == QStringLiteral("app_suspended") &&
            chain.rearms < attempts) {
            view->finishInitialAdmission();
            chain.rearms += 1;
            chain.waitDeadlineMs.reset();
            chain.lastWaitedJob.reset();
            Json props = Json::object();
            props["window"] = index;
            props["count"] = chain.rearms;
            _metrics->mark(QStringLiteral("window_resume_rearm"), props);
            chain.retryAtMs = _clock->nowMs() +
                              std::chrono::ceil<std::chrono::milliseconds>(backoffDelay(chain.pass, _policy)).count();
            chain.pass += 1;
            return PassEnd::next;
        }
        if (code == QLatin1String("job_wait_timeout")) {
            _reportWindow(index, code);
            _finish(index, view, WindowPhase::failed, code);
            return PassEnd::end;
        }
        const RequestErrorAction action = e.action();
        if (action == RequestErrorAction::maintenance) {
            _stop(code);
            _reportWindow(index, code);
            _finish(index, view, WindowPhase::failed, code);
            return PassEnd::end;
        }
        if (action == RequestErrorAction::retry && e.status() == 429 && code == QLatin1String("rate_limited")) {
            const std::optional<RetryDuration> grant = chain.budget->take(e, backoffDelay(chain.pass, _policy));
            if (!grant) {
                _reportWindow(index, code);
                _finish(index, view, WindowPhase::failed, code);
                return PassEnd::end;
            }
            chain.retryAtMs = _clock->nowMs() + std::chrono::ceil<std::chrono::milliseconds>(*grant).count();
        }
        if (action == RequestErrorAction::retry || action == RequestErrorAction::jobNotFound) {
            if (wasInLookup && _config.attempt)
                _config.attempt->lookupRetried(telemetryCode(code, QStringLiteral("window_failed")));
            if (!e.maintenance() && action == RequestErrorAction::retry) {
                view->netTries += 1;
                view->netLastReason = netRetryReason(e);
                view->netLastStage = view->phase == WindowPhase::lookup    ? QStringLiteral("lookup")
                                     : view->phase == WindowPhase::waiting ? QStringLiteral("wait")
                                                                           : QStringLiteral("submit");
            }
            Json props = Json::object();
            props["window"] = index;
            props["code"] = s(code);
            props["detail"] = e.message() ? Json(s(*e.message())) : Json(nullptr);
            _metrics->mark(QStringLiteral("window_retry"), props);
            return PassEnd::backoff;
        }
        Json props = Json::object();
        props["window"] = index;
        props["code"] = s(code);
        props["status"] = e.status();
        _metrics->mark(QStringLiteral("window_error"), props);
        _reportWindow(index, code);
        _finish(index, view, WindowPhase::failed, code);
        return PassEnd::end;
    } catch (const StaleVodOperation&) {
        return PassEnd::end;
    } catch (const InitialAdmissionPaused&) {
        return PassEnd::next;
    } catch (const AudioExtractionCancelled&) {
        Json props = Json::object();
        props["window"] = index;
        _metrics->mark(QStringLiteral("extract_cancelled"), props);
        return PassEnd::end;
    } catch (const AudioExtractionException& e) {
        return _recoverExtraction(chain, e);
    } catch (...) {
        if (!_alive(view, index) || _stopped) return PassEnd::end;
        view->finishInitialAdmission();
        if (!_playing) return PassEnd::next;
        QString typeName = QStringLiteral("Error");
        std::exception_ptr current = std::current_exception();
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& other) {
            typeName = QString::fromLatin1(typeid(other).name());
        } catch (...) {
        }
        Json props = Json::object();
        props["window"] = index;
        props["code"] = "client_error";
        props["error"] = s(typeName);
        _metrics->mark(QStringLiteral("window_error"), props);
        chain.clientErrors += 1;
        if (chain.clientErrors <= _policy.count("session", "sessionFailures")) return PassEnd::backoff;
        bool drainBlocked = false;
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& other) {
            drainBlocked = isRouteDrainFailure(other);
        } catch (...) {
        }
        if (!_disposed && _config.attempt)
            _config.attempt->clientFailed(index,
                                          drainBlocked ? std::optional<QString>(QStringLiteral("route_drain_blocked"))
                                                       : std::nullopt,
                                          chain.diagnostic);
        _finish(index, view, WindowPhase::failed, QStringLiteral("client_error"));
        return PassEnd::end;
    }
}

TranslationSession::PassEnd TranslationSession::_recoverExtraction(Chain& chain, const std::exception& error) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    if (!_alive(view, index)) return PassEnd::end;
    Json props = Json::object();
    props["window"] = index;
    props["attempt"] = chain.captureFailures;
    if (!chain.diagnostic) props["reason"] = "unknown";
    if (chain.diagnostic) {
        // A named copy: items() only refers to the document it walks.
        const Json diagnostic = chain.diagnostic->props();
        for (const auto& item : diagnostic.items()) props[item.key()] = item.value();
    }
    _metrics->mark(QStringLiteral("extract_error"), props);
    if (_config.gatewayServed && chain.captureFailures + 1 < _policy.count("app", "extractAttempts")) {
        chain.captureFailures += 1;
        return PassEnd::backoff;
    }
    const QString failureCode = extractionFailureCode(error, _config.gatewayServed);
    if (!_disposed && _config.attempt) _config.attempt->clientFailed(index, failureCode, chain.diagnostic);
    const auto* ended = dynamic_cast<const AudioExtractionEnded*>(&error);
    if (!_config.gatewayServed && ended) {
        _audioEndSeconds = ended->end();
        _finish(index, view, WindowPhase::failed, QStringLiteral("audio_ended"));
    } else {
        _finish(index, view, WindowPhase::failed, QStringLiteral("audio_extraction_failed"));
    }
    return PassEnd::end;
}

}  // namespace orvelle
