/*
 * Carries one window from its first lookup to a final phase. The run loop repeats a pass, which
 * waits for playback, asks the service for a known job, submits cues, reused audio or a fresh
 * capture when there is none, and then waits for the job. A thrown error goes to the gateway check
 * and then to the error handler, and each outcome is reduced to end, next (another pass at once)
 * or backoff (another pass after a delay). The chain carries retry times, budget and diagnostic
 * between the steps. The session may vanish during an await, so its pointer is tested before use
 * afterwards.
 */
#include "app/translation/window_job_chain.h"

#include "app/core/base/with_timeout.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/core/base/telemetry_codes.h"
#include "app/translation/network_error_client.h"
#include "app/translation/offline_captions.h"
#include "ov_protocol/job_waiting.h"
#include "ov_protocol/request_errors.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Compared with the session's stop reason. A match ends a pass before its lookup and cancels a job
// wait that is already running.
const QString kMaintenance = QStringLiteral("maintenance");

std::string s(const QString& text) { return text.toStdString(); }

// How a window_error mark names an unexpected error: the fixed code of the
// route gate's and the session's own refusals, else the kind of error.
QString clientErrorName(const std::exception_ptr& error) {
    // The order matters: the named refusals and bad_alloc stand before the general standard types,
    // which would otherwise take those derived from them. A std::invalid_argument, for example, is
    // a logic_error and gives "state_error".
    try {
        std::rethrow_exception(error);
    } catch (const RouteGateTimeout& e) {
        return e.message();
    } catch (const RouteGateStateError& e) {
        return e.message();
    } catch (const SessionStateError& e) {
        return QString::fromUtf8(e.what());
    } catch (const TimeoutError&) {
        return QStringLiteral("timeout_error");
    } catch (const std::bad_alloc&) {
        return QStringLiteral("out_of_memory");
    } catch (const std::logic_error&) {
        return QStringLiteral("state_error");
    } catch (const std::exception&) {
        return QStringLiteral("error");
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// The route gate's view of the service client: copies of one client share
// their HTTP client, which is what identifies them.
class ApiRouteClient : public RouteClient {
public:
    // The identity is a shared_ptr that owns nothing and merely holds the HTTP client's address,
    // so two route clients made from copies of one service client compare equal by pointer.
    explicit ApiRouteClient(OvApiClient client)
        : _client(std::move(client)), _identity(std::shared_ptr<const void>(), &_client.httpClient()) {}
    std::shared_ptr<const void> admissionIdentity() const override { return _identity; }
    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, std::chrono::microseconds limit) override {
        JobWaitOptions options;
        // Rounded up, so a limit of 1500 microseconds becomes 2 ms and a positive limit under a
        // millisecond does not turn into zero.
        options.limit = std::chrono::ceil<std::chrono::milliseconds>(limit);
        return _client.waitForJob(std::move(jobKey), std::move(options));
    }
    QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool track,
                                                     std::chrono::microseconds limit) override {
        // A local copy keeps the client alive in the coroutine while the lookup is suspended,
        // whatever happens to this object.
        OvApiClient client = _client;
        std::optional<OvApiClient::Timeout> timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);
        LookupResult result;
        if (track) {
            auto task = client.lookupTrackWindow(query, timeout);
            result = co_await std::move(task);
        } else {
            auto task = client.lookupAudioWindow(query, timeout);
            result = co_await std::move(task);
        }
        if (!result.job)
            co_return std::nullopt;
        QString key = result.job->jobKey;
        co_return key;
    }

private:
    // Declared before the identity, whose initialiser reads it; members are initialised in the
    // order of declaration.
    OvApiClient _client;
    std::shared_ptr<const void> _identity;
};

}  // namespace

std::shared_ptr<RouteClient> routeClientOf(OvApiClient client) { return std::make_shared<ApiRouteClient>(std::move(client)); }

// A paused session may still submit a window that was admitted; a stopped one may submit nothing.
bool TranslationSession::_canSubmit(const std::shared_ptr<WindowView>& view, std::int64_t index) const {
    return _alive(view, index) && !_stopped && (_playing || view->admitted);
}

std::exception_ptr TranslationSession::_sendRejection(const std::shared_ptr<WindowView>& view, std::int64_t index,
                                                      const QString& code) const {
    // True when the pause alone stands in the way and the initial admission is still open. The
    // error handler answers this exception with a new pass, which waits for playback, instead of
    // counting a client error.
    if (_alive(view, index) && !_stopped && !_playing && !view->admitted && view->initialAdmissionOpen)
        return std::make_exception_ptr(InitialAdmissionPaused());
    return std::make_exception_ptr(SessionStateError(code));
}

void TranslationSession::_finish(std::int64_t index, const std::shared_ptr<WindowView>& view, WindowPhase phase,
                                 std::optional<QString> errorCode) {
    // A window that was replaced or dropped must not overwrite the state of its successor, so
    // nothing is recorded for it.
    if (!_alive(view, index)) return;
    view->setPhase(phase);
    view->errorCode = std::move(errorCode);
    _scheduler.markFinished(index);
    auto* attempt = _config.attempt;
    if (view->span && attempt) attempt->firstWindowTiming(view->span->stages(), view->span->totalMs());
    if (phase == WindowPhase::ready && !view->cues.empty() && attempt) {
        // Takes the first listed cue that has not ended at the last known position. With the
        // position at 10 s, a cue starting at 12.5 s reports 2500 ms, and one already running
        // since 9 s reports -1000.
        const double position = _scheduler.lastPosition().value_or(0);
        auto it = std::find_if(view->cues.begin(), view->cues.end(), [position](const Cue& c) { return c.end > position; });
        if (it != view->cues.end()) attempt->firstResult(std::llround((it->start - position) * 1000));
    }
    // The upload size is cleared at the start of a pass and set after an audio upload was
    // answered. Track windows, reused audio and offline cues therefore do not distort the prefetch
    // timing.
    if (view->span && view->span->uploadBytes && (phase == WindowPhase::ready || phase == WindowPhase::noSpeech)) {
        if (!_scheduler.prefetch() && _config.prefetchSupplier) _scheduler.setPrefetch(_config.prefetchSupplier());
        if (auto* prefetch = _scheduler.prefetch()) {
            // The sum of the stage times is the cost of the window: 4000 ms extracting, 300
            // encoding, 700 submitting and 5000 waiting count as 10000.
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

// Owns the window's chain for its whole life. It returns when a pass ends the window, when the
// window is no longer wanted or when the session is gone.
QCoro::Task<> TranslationSession::_run(QPointer<TranslationSession> self, std::int64_t index, bool admitted) {
    if (!self || self->_disposed) co_return;
    auto chain = std::make_shared<Chain>();
    chain->index = index;
    chain->view = std::make_shared<WindowView>(index, admitted, *self->_clock);
    self->_windows[index] = chain->view;
    chain->view->span = self->_metrics->windowStarted(index);
    if (FailureSceneReporter* scenes = self->_config.failureScenes) {
        const QString id = self->_config.attempt ? self->_config.attempt->id() : QString();
        // An empty id becomes none, so the scenes are not tied to an attempt without a name.
        const std::optional<QString> attempt = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
        const std::int64_t start = index * std::int64_t(kWindowSeconds);
        chain->windowScene = scenes->begin(QStringLiteral("translation_window"), attempt, start);
        chain->extractScene = scenes->begin(QStringLiteral("audio_extract"), attempt, start);
    }
    const int attempts = int(self->_policy.count("session", "windowAttempts"));
    // One rate-limit budget for the whole chain, drawn on by failed requests and by job waits
    // alike. With 3 attempts and a recovery time of 20 s it spans 60 s.
    chain->budget = std::make_shared<RateLimitBudget>(attempts, self->_policy.duration("session", "recoveryMs") * attempts);

    while (self && self->_alive(chain->view, index)) {
        std::exception_ptr error;
        PassEnd end = PassEnd::end;
        try {
            auto task = _pass(self, chain);
            end = co_await std::move(task);
        } catch (const TaskCancelled&) {
            // Cancellation of the coroutine itself is not a window failure and has to travel on to
            // whoever cancelled it.
            throw;
        } catch (...) {
            // The error is only stored here because a co_await is not allowed inside a catch
            // block, and the gateway check below has to be awaited.
            error = std::current_exception();
        }
        if (!self) co_return;
        if (error) {
            auto checking = _checkGateway(self, chain, error);
            const std::optional<PassEnd> decided = co_await std::move(checking);
            if (!self) co_return;
            // The gateway check may settle the error itself, for instance by asking for a new pass
            // at the new address. Otherwise the handler decides.
            end = decided ? *decided : self->_handleError(*chain, error);
        }
        if (end == PassEnd::end) co_return;
        if (end == PassEnd::backoff) {
            chain->view->finishInitialAdmission();
            // A retry time that is already set is waited for at the start of the next pass;
            // sleeping here as well would add a second delay.
            if (!chain->retryAtMs) {
                const RetryDuration delay = backoffDelay(chain->pass, self->_policy);
                auto view = chain->view;
                auto cancelled = [self, view, index] {
                    return !self || !self->_alive(view, index) || !self->_playing;
                };
                auto task = _sleep(self, delay, cancelled);
                const bool slept = co_await std::move(task);
                // A sleep cut short by a pause is no reason to stop: the next pass waits for
                // playback. The chain ends only if the session or the window is gone.
                if (!slept && (!self || !self->_alive(view, index))) co_return;
            }
            chain->pass += 1;
        }
    }
}

QCoro::Task<LookupResult> TranslationSession::_lookupWindow(WindowQuery query) const {
    if (_config.material) return _client.lookupTrackWindow(std::move(query));
    return _client.lookupAudioWindow(std::move(query));
}

WindowSource TranslationSession::_trackSource(const TrackMaterial& material) const {
    // Cues from a non-local track in a session whose source is local are declared under a page
    // source named after the track's kind; otherwise the configured source stands.
    if (_config.windowSource.sourceHost == TrackMaterial::kLocal && material.kind() != TrackMaterial::kLocal)
        return WindowSource::forPage(material.kind());
    return _config.windowSource;
}

// One attempt at the window. It returns the end decided by a finished job and leaves failures to
// be thrown, so that the run loop handles them in one place.
QCoro::Task<TranslationSession::PassEnd> TranslationSession::_pass(QPointer<TranslationSession> self,
                                                                   std::shared_ptr<Chain> chain) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    {
        // Waits for playback and for any retry time left by the previous pass, which is used up
        // once the wait is over.
        const std::optional<qint64> retryAt = chain->retryAtMs;
        auto task = _waitForPlayback(self, view, index, retryAt);
        const bool go = co_await std::move(task);
        if (!go || !self || self->_stopReason == kMaintenance || !self->_alive(view, index)) co_return PassEnd::end;
    }
    chain->retryAtMs.reset();
    // What belongs to the previous pass is cleared, so that a later failure is not reported with
    // an old diagnostic and a new capture failure can be marked again.
    chain->diagnostic.reset();
    chain->extractErrorMarked = false;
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
    // The skip is for the one pass after a failed job only: a later pass
    // (after an error whose outcome is unknown) asks again, and may reuse audio.
    if (!std::exchange(chain->skipLookup, false)) {
        // Stays set when the lookup throws, because the reset below is then skipped. The error
        // handler reads it to decide whether stored offline cues may stand in.
        chain->inLookup = true;
        const std::int64_t started = self->_clock->monotonicMs();
        Clock* clock = self->_clock;
        TranslateAttemptSink* attempt = self->_config.attempt;
        std::exception_ptr failure;
        try {
            auto task = view->span->time(QStringLiteral("lookup"), [self, query] { return self->_lookupWindow(query); });
            lookup = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reported for a failed lookup too, which is why the exception is held back until the
        // timing is out.
        if (self && attempt) attempt->lookupTiming(clock->monotonicMs() - started);
        if (failure) std::rethrow_exception(failure);
        chain->inLookup = false;
        if (!self) co_return PassEnd::end;
        if (lookup.job) self->_serviceHasMaterial = true;
        if (!self->_alive(view, index)) co_return PassEnd::end;
    }

    QString jobKey;
    // A finished or failed job found by the lookup needs no submission. A job still in progress is
    // joined by its key.
    if (lookup.job && isTerminal(lookup.job->status)) co_return self->_endWithJob(*chain, *lookup.job);
    if (lookup.job) {
        jobKey = lookup.job->jobKey;
    } else {
        const bool asrReady = lookup.asrReady;
        auto task = _submitWindowMaterial(self, chain, query, asrReady);
        SubmitResult result = co_await std::move(task);
        if (!self) co_return PassEnd::end;
        view->finishInitialAdmission();
        // Every pass that submitted counts against the window's attempts,
        // whatever the service answered: a resubmission answered with the
        // same failed job must not retry for ever.
        self->_windowSubmissions[index] += 1;
        if (result.accepted && self->_config.attempt) self->_config.attempt->windowCreated(index);
        // Checked after the submission was counted, so a window dropped meanwhile still leaves its
        // submission in the count.
        if (!self->_alive(view, index)) co_return PassEnd::end;
        jobKey = result.jobKey;
    }

    auto wait = _awaitJob(self, chain, jobKey);
    std::optional<Job> job = co_await std::move(wait);
    // No job means that the wait was given up because the window, the playback wait or the session
    // ended, so there is nothing to finish here.
    if (!job || !self || !self->_alive(view, index)) co_return PassEnd::end;
    co_return self->_endWithJob(*chain, *job);
}

// Waits for one job, across pauses and cooldowns, until the service gives a result. An empty
// answer tells the pass to end; a timeout or a request failure is thrown.
QCoro::Task<std::optional<Job>> TranslationSession::_awaitJob(QPointer<TranslationSession> self,
                                                              std::shared_ptr<Chain> chain, QString jobKey) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    if (self->_stopReason == kMaintenance) co_return std::nullopt;
    self->_setPhase(*view, WindowPhase::waiting);
    // The deadline is set once per job key and kept when the same job is waited for again. With a
    // job wait of 600 s, a wait resumed after 200 s has 400 s left. Another key starts a full
    // wait.
    if (chain->lastWaitedJob != jobKey) {
        chain->lastWaitedJob = jobKey;
        chain->waitDeadlineMs = self->_clock->nowMs() + self->_policy.count("request", "jobWaitMs");
    }
    while (true) {
        JobWaitOptions options;
        options.deadlineMs = chain->waitDeadlineMs;
        // This ends the wait for a lost window or for maintenance. The retry condition below is
        // wider and also holds during a pause or after another kind of stop.
        options.isCancelled = [self, view, index] {
            return !self || !self->_alive(view, index) || self->_stopReason == kMaintenance;
        };
        options.isRetryCancelled = [self] { return !self || !self->_playing || self->_stopped; };
        // The cooldown's end is kept on the chain, so that the playback wait below, or the next
        // pass, holds off until then.
        options.onRateLimitCooldown = [chain](qint64 untilMs) {
            chain->view->finishInitialAdmission();
            chain->retryAtMs = untilMs;
        };
        options.rateLimitBudget = chain->budget;
        options.clock = self->_clock;
        OvApiClient client = self->_client;
        // The wait ends by itself at its next poll once the session is gone;
        // the disposal only stops awaiting it.
        auto task = self->_tasks.guard(view->span->time(QStringLiteral("wait"), [client, jobKey, options] {
            return client.waitForJob(jobKey, options);
        }));
        std::optional<Job> job = co_await std::move(task);
        if (!self || !self->_alive(view, index)) co_return std::nullopt;
        if (job) co_return job;
        if (self->_stopped) co_return std::nullopt;
        // The wait gave no job, yet the window is wanted and the session not stopped, as happens
        // on a pause. Once playback allows it, the loop asks again under the same deadline.
        const std::optional<qint64> retryAt = chain->retryAtMs;
        auto pause = _waitForPlayback(self, view, index, retryAt);
        const bool go = co_await std::move(pause);
        if (!go || !self) co_return std::nullopt;
        chain->retryAtMs.reset();
    }
}

namespace {

// Answers true or throws; it does not return false. When the session is gone, the rejection passed
// in supplies a stale-operation error.
QCoro::Task<bool> validateBeforeSend(QPointer<TranslationSession> self, std::function<bool()> canSubmit,
                                     std::function<std::exception_ptr(QString)> rejection) {
    if (self && canSubmit()) co_return true;
    std::rethrow_exception(rejection(QStringLiteral("translation_source_changed")));
}

QCoro::Task<SubmitResult> sendAudioIfAlive(std::function<bool()> canSubmit,
                                           std::function<std::exception_ptr(QString)> rejection, OvApiClient client,
                                           WindowQuery query, WindowUpload upload, WindowSource source,
                                           std::shared_ptr<WindowSpan> span) {
    // Tested again when the request is about to go out, since playback or the window may have
    // changed after the submission was set up. The arguments are taken by value so that they live
    // as long as the coroutine.
    if (!canSubmit()) std::rethrow_exception(rejection(QStringLiteral("translation_window_superseded")));
    const std::int64_t bytes = upload.bytes.size();
    auto task = client.submitAudioWindow(query, upload, source);
    SubmitResult result = co_await std::move(task);
    // Set after the answer, so a failed upload leaves no size behind and does not enter the timing
    // statistics.
    if (span) span->uploadBytes = bytes;
    co_return result;
}

QCoro::Task<SubmitResult> sendTrackIfAlive(std::function<bool()> canSubmit,
                                           std::function<std::exception_ptr(QString)> rejection, OvApiClient client,
                                           WindowQuery query, std::vector<Cue> cues, WindowSource source) {
    // The same last test as for audio. No upload size is noted, as cues are not an audio upload.
    if (!canSubmit()) std::rethrow_exception(rejection(QStringLiteral("translation_window_superseded")));
    auto task = client.submitTrackWindow(query, cues, source.page, source.sourceHost, source.sourceKey, source.site);
    SubmitResult result = co_await std::move(task);
    co_return result;
}

QCoro::Task<SubmitResult> sendReusedIfAlive(std::function<bool()> canSubmit,
                                            std::function<std::exception_ptr(QString)> rejection, OvApiClient client,
                                            WindowQuery query, WindowSource source) {
    if (!canSubmit()) std::rethrow_exception(rejection(QStringLiteral("translation_window_superseded")));
    auto task = client.submitReusedAudioWindow(query, source);
    std::optional<SubmitResult> result = co_await std::move(task);
    // An empty answer is turned into the same error that a 409 "audio_required" response gives, so
    // the caller has one case to recognise when the audio has to be captured after all.
    if (!result) throw OvApiException(409, QStringLiteral("audio_required"));
    SubmitResult copy = *result;
    co_return copy;
}

}  // namespace

// Submits the window's material by the first route that applies: the cues of a subtitle track,
// audio the service already holds, or audio captured now. A refused reuse falls through to the
// capture within the same call.
QCoro::Task<SubmitResult> TranslationSession::_submitWindowMaterial(QPointer<TranslationSession> self,
                                                                    std::shared_ptr<Chain> chain, WindowQuery query,
                                                                    bool asrReady) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    const OvApiClient client = self->_client;
    const WindowSource source = self->_config.windowSource;
    // These closures hold the session through a QPointer and may therefore be called after it is
    // gone. Submitting is then refused, and the rejection becomes a stale operation, which ends
    // the chain quietly.
    std::function<bool()> canSubmit = [self, view, index] { return self && self->_canSubmit(view, index); };
    std::function<std::exception_ptr(QString)> rejection = [self, view, index](QString code) {
        if (!self) return std::make_exception_ptr(StaleVodOperation());
        return self->_sendRejection(view, index, code);
    };
    RouteValidate validate = [self, canSubmit, rejection] { return validateBeforeSend(self, canSubmit, rejection); };
    RouteGate* gate = self->_routeGate;
    // Shared copies keep the ticket and the route client alive while the submission is suspended,
    // even if the session lets go of its own.
    std::shared_ptr<RouteTicket> ticket = self->_routeTicket;
    std::shared_ptr<RouteClient> routeClient = self->_routeClient;

    if (self->_config.material) {
        // A subtitle track: its cues of this window are the material; no
        // audio is captured, encoded or held.
        self->_setPhase(*view, WindowPhase::submitting);
        const std::vector<Cue> cues = self->_config.material->window(query.range);
        const WindowSource trackSource = self->_trackSource(*self->_config.material);
        std::function<QCoro::Task<SubmitResult>()> send = [canSubmit, rejection, client, query, cues, trackSource] {
            return sendTrackIfAlive(canSubmit, rejection, client, query, cues, trackSource);
        };
        // The flag handed to the gate is true for a track and false on both audio routes below.
        auto submission = view->span->time(QStringLiteral("submit"), [gate, ticket, routeClient, query, send, validate] {
            return gate->submit<SubmitResult>(ticket, routeClient, query, true, send, validate);
        });
        SubmitResult result = co_await std::move(submission);
        co_return result;
    }

    if (asrReady) {
        // Raised here and lowered once after the await, on success and on failure alike; this is
        // why errors are stored first and rethrown after the count is restored.
        self->_reuseInFlight += 1;
        self->_setPhase(*view, WindowPhase::submitting);
        std::function<QCoro::Task<SubmitResult>()> send = [canSubmit, rejection, client, query, source] {
            return sendReusedIfAlive(canSubmit, rejection, client, query, source);
        };
        std::optional<SubmitResult> reused;
        std::exception_ptr failure;
        try {
            auto task = view->span->time(QStringLiteral("submit"), [gate, ticket, routeClient, query, send, validate] {
                return gate->submit<SubmitResult>(ticket, routeClient, query, false, send, validate);
            });
            reused = co_await std::move(task);
        } catch (const OvApiException& e) {
            // The one expected refusal: the service does not have the audio. It leaves both the
            // result and the failure empty, which leads on to the capture.
            if (!(e.status() == 409 && e.code() == QLatin1String("audio_required"))) failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (self) {
            self->_reuseInFlight -= 1;
            // After an outcome other than "audio_required", another error included, the service is
            // taken to hold material for this media.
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
        // The refused request took time; no capture is started for a window that is not wanted any
        // more.
        if (!self->_alive(view, index)) throw StaleVodOperation();
    }

    self->_setPhase(*view, WindowPhase::extracting);
    // Taken before the capture starts and released after the service has answered the upload, so
    // it spans capture, encoding and submission.
    PlaybackAudioHold hold = self->_playbackAudio->hold();
    std::function<QCoro::Task<WindowUpload>(WindowPcm)> encode = self->_config.encode;
    // Without an encoder of the caller's, the window is encoded as it is captured.
    std::shared_ptr<OpusUploadStream> stream = encode ? nullptr : std::make_shared<OpusUploadStream>();
    // The capture ends by itself soon after the session goes (it asks
    // whether its window is still wanted); the disposal only stops awaiting it.
    auto capture = self->_tasks.guard(_extract(self, chain, stream));
    WindowPcm pcm = co_await std::move(capture);
    if (!self || !self->_alive(view, index)) throw StaleVodOperation();
    // Noted for the session and for this window separately; the window's flag is cleared again
    // when a new pass begins.
    self->_audioCaptured = true;
    view->audioCaptured = true;
    // A successful capture shows that the source works. The gateway check and its cause are
    // forgotten, so a later failure may check again, and the raised number tells a check still
    // running that its result is out of date.
    self->_sourceGeneration += 1;
    self->_gatewayCheckFuture.reset();
    self->_gatewayChecked = false;
    self->_gatewayCause.reset();

    auto encoding = view->span->time(QStringLiteral("encode"), [encode, pcm, stream] {
        // The caller's encoder gets the complete window. The stream was fed during the capture and
        // is completed with the assembled samples.
        if (encode)
            return encode(pcm);
        return stream->finish(pcm);
    });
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
    // The send closure shares the span, so the upload size can still be written if the session and
    // its view are gone by then.
    std::shared_ptr<WindowSpan> span = view->span;
    std::function<QCoro::Task<SubmitResult>()> send = [canSubmit, rejection, client, query, upload, source, span] {
        return sendAudioIfAlive(canSubmit, rejection, client, query, upload, source, span);
    };
    auto submission = view->span->time(QStringLiteral("submit"), [gate, ticket, routeClient, query, send, validate] {
        return gate->submit<SubmitResult>(ticket, routeClient, query, false, send, validate);
    });
    SubmitResult result = co_await std::move(submission);
    hold.release();
    co_return result;
}

// Turns a terminal job into the window's final phase, or asks for one more pass when the failure
// is worth a retry. The gate learns that the job is over in either case, before anything else is
// decided.
TranslationSession::PassEnd TranslationSession::_endWithJob(Chain& chain, const Job& job) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    _routeGate->markTerminal(*_routeTicket, job.jobKey);
    if (job.status == JobStatus::done || job.status == JobStatus::noSpeech) {
        // A success clears the session's failure count, so the limit applies to failures without a
        // success between them.
        _failureCount = 0;
        if (!_config.sourceLanguage && !_learnedSourceLanguage && job.detectedLanguage) {
            // The first usable detection is kept for the session. "en" and "yue" match; "EN" and
            // "zh-Hans" do not, and "und" is refused although it fits the pattern.
            static const QRegularExpression valid(QStringLiteral("^[a-z]{2,3}$"));
            const QString& language = *job.detectedLanguage;
            if (language != QLatin1String("und") && valid.match(language).hasMatch()) _learnedSourceLanguage = language;
        }
        view->cues = job.cues;
        // Kept per window exactly as the service gave it, without the filter above. An empty
        // source language counts as absent here.
        if (!_config.material && (!_config.sourceLanguage || _config.sourceLanguage->isEmpty()) &&
            job.detectedLanguage)
            _detectedLanguages[index] = *job.detectedLanguage;
        // A window without speech is saved as well, with its empty list, so that it too can be
        // answered offline.
        if (_offlineKey && _config.offline) _config.offline->save(*_offlineKey, index, view->cues);
        if (!view->cues.empty()) {
            // A separate immutable copy, so the cues remain available when the view is replaced.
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
    // These three codes do not count against the session's failure limit.
    if (codeText != QLatin1String("superseded") && codeText != QLatin1String("queue_expired") &&
        codeText != QLatin1String("asr_exact_zero_input")) {
        // A failure counts once per job and update time. Job "a" updated at 100 and seen twice is
        // one failure; the same job failing again at 200 is a second.
        const QString counted =
            job.jobKey + QLatin1Char(':') + (job.updatedAt ? QString::number(*job.updatedAt) : QString());
        if (_countedFailures.insert(counted).second) _failureCount += 1;
    }
    // A retry needs a failure kind that may pass, a submission left for this window and room in
    // the session's failures, this one included. With windowAttempts at 3, a failure after the
    // third submission is final.
    const bool retry = (kind == JobFailureKind::transient || kind == JobFailureKind::provider) &&
                       windowSubmissions(index) < _policy.count("session", "windowAttempts") &&
                       _failureCount < _policy.count("session", "sessionFailures");
    if (retry) {
        // A lookup would find the same failed job again; the next pass goes straight to a new
        // submission.
        chain.skipLookup = true;
        return PassEnd::backoff;
    }
    const QString finalCode = code.value_or(QStringLiteral("job_failed"));
    _scene(chain.windowScene, sceneStateError(QStringLiteral("terminal_job")), QStringLiteral("terminal_job"),
           {.failureCode = finalCode});
    _reportWindow(index, finalCode);
    // The report above falls back to "job_failed", while the view keeps the service's own code,
    // which may be absent.
    _finish(index, view, WindowPhase::gap, code);
    return PassEnd::end;
}

bool TranslationSession::_useOffline(Chain& chain, const OvApiException& error) {
    // Stored cues replace a failed lookup only. An error while submitting or waiting is left to
    // the normal handling.
    if (!chain.inLookup || !_config.offline) return false;
    const std::optional<OfflineCues> stored = _config.offline->offlineAnswer(_offlineKey, chain.index, error);
    // Both levels can be empty, and either means there is no stored answer. An empty cue list is
    // an answer and ends the window as one without speech.
    if (!stored || !*stored) return false;
    auto view = chain.view;
    view->cues = **stored;
    if (!view->cues.empty()) {
        _retainedCues[chain.index] = std::make_shared<const std::vector<Cue>>(view->cues);
        _hasCues = true;
    }
    Json props = Json::object();
    props["window"] = chain.index;
    props["code"] = s(error.code());
    props["cues"] = view->cues.size();
    _metrics->mark(QStringLiteral("offline_window"), props);
    _finish(chain.index, view, view->cues.empty() ? WindowPhase::noSpeech : WindowPhase::ready);
    return true;
}

// Decides what follows an error the gateway check did not settle. Each kind either finishes the
// window or names the next step; the loop does the waiting, so retry times are only noted on the
// chain.
TranslationSession::PassEnd TranslationSession::_handleError(Chain& chain, std::exception_ptr error) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    const bool wasInLookup = chain.inLookup;
    chain.inLookup = false;
    try {
        std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        if (!_alive(view, index)) return PassEnd::end;
        // Restored just for the offline test, which reads it, and cleared again so that a failure
        // later in the chain is not mistaken for a lookup error.
        chain.inLookup = wasInLookup;
        const bool offline = _useOffline(chain, e);
        chain.inLookup = false;
        if (offline || _stopped) return PassEnd::end;
        const QString& code = e.code();
        const int attempts = int(_policy.count("session", "windowAttempts"));
        // The wait ran out while the application was suspended, which says nothing about the job.
        // It may be waited for again, at most as often as the window has attempts.
        if (code == QLatin1String("job_wait_timeout") && e.reason() == QStringLiteral("app_suspended") &&
            chain.rearms < attempts) {
            view->finishInitialAdmission();
            chain.rearms += 1;
            // With both cleared, the next wait sets a full new deadline even for the same job key.
            chain.waitDeadlineMs.reset();
            chain.lastWaitedJob.reset();
            Json props = Json::object();
            props["window"] = index;
            props["count"] = chain.rearms;
            _metrics->mark(QStringLiteral("window_resume_rearm"), props);
            chain.retryAtMs = _clock->nowMs() +
                              std::chrono::ceil<std::chrono::milliseconds>(backoffDelay(chain.pass, _policy)).count();
            // The pass count is raised here because the answer is next: the run loop raises it for
            // a backoff only. The retry time set above provides the delay.
            chain.pass += 1;
            return PassEnd::next;
        }
        if (code == QLatin1String("job_wait_timeout")) {
            _scene(chain.windowScene, error, QStringLiteral("terminal_request"), {.failureCode = code});
            _reportWindow(index, code);
            _finish(index, view, WindowPhase::failed, code);
            return PassEnd::end;
        }
        const RequestErrorAction action = e.action();
        if (action == RequestErrorAction::maintenance) {
            // Maintenance concerns the whole session and not just this window, so the session is
            // stopped before the window is finished.
            _stop(code);
            _reportWindow(index, code);
            _finish(index, view, WindowPhase::failed, code);
            return PassEnd::end;
        }
        if (action == RequestErrorAction::retry && e.status() == 429 && code == QLatin1String("rate_limited")) {
            // The budget grants a delay or nothing. Without a grant the window fails now; with one
            // the delay becomes a retry time, rounded up to whole milliseconds, and the backoff
            // below does not sleep a second time.
            const std::optional<RetryDuration> grant = chain.budget->take(e, backoffDelay(chain.pass, _policy));
            if (!grant) {
                _scene(chain.windowScene, error, QStringLiteral("terminal_request"), {.failureCode = code});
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
                // The phase at the time of the error names the stage. Phases other than lookup and
                // waiting are put down as submit.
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
        // A request for a new sign-in is marked and fails the window like the other errors here,
        // but records no failure scene.
        if (action != RequestErrorAction::reauthenticate)
            _scene(chain.windowScene, error, QStringLiteral("terminal_request"), {.failureCode = code});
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
        // The window was refused only because playback paused. A new pass waits for playback
        // again, with no error counted.
        return PassEnd::next;
    } catch (const AudioExtractionCancelled&) {
        Json props = Json::object();
        props["window"] = index;
        _metrics->mark(QStringLiteral("extract_cancelled"), props);
        return PassEnd::end;
    } catch (const AudioExtractionException& e) {
        return _recoverExtraction(chain, e, std::current_exception());
    } catch (...) {
        // Unexpected errors of a window that is not wanted, or in a stopped session, are dropped.
        // During a pause they lead to a new pass without being counted.
        if (!_alive(view, index) || _stopped) return PassEnd::end;
        view->finishInitialAdmission();
        if (!_playing) return PassEnd::next;
        std::exception_ptr current = std::current_exception();
        Json props = Json::object();
        props["window"] = index;
        props["code"] = "client_error";
        props["error"] = s(clientErrorName(current));
        _metrics->mark(QStringLiteral("window_error"), props);
        chain.clientErrors += 1;
        // With sessionFailures at 3, the first three unexpected errors of this window back off and
        // the fourth is final.
        if (chain.clientErrors <= _policy.count("session", "sessionFailures")) return PassEnd::backoff;
        bool drainBlocked = false;
        try {
            // Thrown once more to reach it as a std::exception; an error of another type leaves
            // the flag false.
            std::rethrow_exception(current);
        } catch (const std::exception& other) {
            drainBlocked = isRouteDrainFailure(other);
        } catch (...) {
        }
        // A diagnostic from this pass places the failure in the capture scene. Without one it goes
        // to the window's scene, together with the stack.
        if (chain.diagnostic && chain.extractScene)
            _captureScene(chain, current, QStringLiteral("audio_extraction_failed"), {});
        else
            _scene(chain.windowScene, current, QStringLiteral("terminal_unexpected"),
                   {.failureCode = QStringLiteral("client_error"), .stack = currentStackText()});
        if (!_disposed && _config.attempt)
            _config.attempt->clientFailed(index,
                                          drainBlocked ? std::optional<QString>(QStringLiteral("route_drain_blocked"))
                                                       : std::nullopt,
                                          chain.diagnostic ? &*chain.diagnostic : nullptr, current);
        _finish(index, view, WindowPhase::failed, QStringLiteral("client_error"));
        return PassEnd::end;
    }
}

void TranslationSession::_scene(const std::optional<FailureSceneContext>& scene, std::exception_ptr error,
                                const QString& stage, const FailureSceneDetails& details) const {
    // Does nothing without a reporter, or without the scene that was begun when the window
    // started.
    if (scene && _config.failureScenes)
        _config.failureScenes->record(*scene, std::move(error), stage, details);
}

void TranslationSession::_captureScene(const Chain& chain, std::exception_ptr error, const QString& failureCode,
                                       const QString& fallbackStage) const {
    // The capture scene takes its stage and cause from the diagnostic. The fallback stage is used
    // for the window's scene, when there is no diagnostic or no capture scene.
    if (chain.diagnostic && chain.extractScene) {
        _scene(chain.extractScene, std::move(error), stageValue(chain.diagnostic->stage),
               {.failureCode = failureCode,
                .safeCauseCode = chain.diagnostic->causeCode,
                .safeCauseMissing = chain.diagnostic->causeMissing});
        return;
    }
    _scene(chain.windowScene, std::move(error), fallbackStage, {.failureCode = failureCode});
}

}  // namespace orvelle
