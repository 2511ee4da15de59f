/*
 * Works out which stretch of media to capture for a window, captures it, cuts it into lead-in,
 * main part and tail, and decides what follows a failed capture. The session's capture feeds the
 * samples to an upload encoder while they arrive and keeps the last diagnostic on the window's
 * chain. After a failure the gateway is checked first, one check being shared by the windows that
 * fail meanwhile; what it does not settle goes on to the recovery step, which retries or finishes
 * the window. A successful capture elsewhere resets the shared gateway state.
 */
#include "app/translation/window_audio.h"

#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/opus_upload.h"
#include "app/telemetry/metrics.h"
#include "app/translation/window_job_chain.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Rounds to the nearest sample instead of cutting off, so 1.5 s at 16 kHz gives 24000 even when
// the product lands just below it.
std::int64_t samplesOf(double seconds) { return std::int64_t(std::llround(seconds * kPcmSampleRate)); }

}  // namespace

std::variant<AudioSpan, WindowExtractSpan> extractSpanFor(std::int64_t index, const RuntimePolicy& policy,
                                                          double duration) {
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const double start = plan.leadIn ? plan.leadIn->start : plan.main.start;
    const double plannedEnd = plan.tail ? plan.tail->end : plan.main.end;
    const double slack = policy.seconds("nativeExtractTailSlackMs");
    const double margin = policy.seconds("nativeExtractEndMarginMs");
    // The slack is asked for on top of the planned end, then cut back to the end margin. With a
    // planned end of 32 s, 0.5 s of slack and a 0.2 s margin in a media of 32.4 s, 32.5 exceeds
    // the limit of 32.2, so the span ends at 32.2. If the limit does not lie after the start, the
    // planned end is kept, since the limit would give an empty or reversed span.
    double end = plannedEnd + slack;
    const double limit = duration - margin;
    if (end > limit) end = limit > start ? limit : plannedEnd;
    // Both alternatives carry the same start and end. The type tells the caller whether the span
    // reaches past the main part into a planned tail; a tail cut away by the margin gives a plain
    // AudioSpan.
    if (plan.tail && end > plan.main.end) {
        WindowExtractSpan span;
        span.start = start;
        span.end = end;
        return span;
    }
    return AudioSpan{start, end};
}

AudioSpan firstWindowSpanAhead(const RuntimePolicy& policy) {
    // Any length past the first window, its tail and the margins gives the same span.
    constexpr double kLongMedia = 3600;
    const auto chosen = extractSpanFor(0, policy, kLongMedia);
    return std::visit([](const auto& v) { return AudioSpan{v.start, v.end}; }, chosen);
}

QString extractionFailureCode(const std::exception& error, bool sourceUnavailable) {
    QString message = QString::fromUtf8(error.what());
    if (auto* audio = dynamic_cast<const AudioExtractionException*>(&error)) message = audio->message();
    // The timeout test comes first, so a timeout keeps its own code even when the source counts as
    // unavailable. The match is case-sensitive.
    if (message.contains(QStringLiteral("timeout"))) return QStringLiteral("audio_timeout");
    return sourceUnavailable ? QStringLiteral("audio_source_unavailable") : QStringLiteral("audio_decode_failed");
}

QCoro::Task<WindowPcm> extractWindowAudio(AudioExtractor* extractor, std::int64_t index,
                                          AudioExtractor::CancelCheck isCancelled, QString source, Metrics* metrics,
                                          RuntimePolicy policy, double duration, bool gatewayServed,
                                          std::optional<QString> audioTrackId,
                                          AudioExtractor::FailureCallback onFailure,
                                          std::shared_ptr<ExtractProgress> progress) {
    // The plan is made from the same index and duration as the span, so the cuts below line up
    // with what was requested. The metrics pointer is used after the await and has to outlive the
    // capture.
    const WindowAudioPlan plan = planWindowAudio(index, duration);
    const auto chosen = extractSpanFor(index, policy, duration);
    const AudioSpan span = std::visit([](const auto& v) { return AudioSpan{v.start, v.end}; }, chosen);
    QString address = source;
    if (gatewayServed) address += QStringLiteral("?client=extract");
    auto task = extractor->extract(address, span, audioTrackId, std::move(isCancelled), std::move(onFailure), policy,
                                   progress);
    const AudioExtractor::Samples samples = co_await std::move(task);

    const std::int64_t count = std::int64_t(samples.size());
    // A capture may return fewer samples than planned, so each cut is limited to what arrived.
    // With a lead of 100, a main part of 1000 and 600 samples received, the lead gets 100, the
    // main part 500 and the tail none.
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
        // Needed stops at the planned end, while requested includes the slack, or the cut made by
        // the end margin. A count between the two is therefore a complete capture.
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
// The session's captures

QCoro::Task<WindowPcm> TranslationSession::_extract(QPointer<TranslationSession> self, std::shared_ptr<Chain> chain,
                                                    std::shared_ptr<OpusUploadStream> stream) {
    const std::int64_t index = chain->index;
    std::shared_ptr<WindowView> view = chain->view;
    auto progress = std::make_shared<ExtractProgress>(ExtractOwner::Playback, *self->_clock);
    view->extractProgress = progress;
    // Present when the session has no encoder of its own. The tap holds the stream weakly, so
    // samples that arrive after the stream is gone are dropped, and it passes the restart flag on
    // with them.
    if (stream) {
        // The encoder starts on the audio while the rest is still captured.
        progress->setPcmTap([weak = std::weak_ptr<OpusUploadStream>(stream)](std::span<const std::int16_t> samples,
                                                                               bool restart) {
            if (const auto open = weak.lock()) open->append(samples, restart);
        });
        progress->setUploadStream(stream);
    }
    // The extractor asks this while it works; a destroyed session or a window no longer wanted
    // cancels the capture.
    AudioExtractor::CancelCheck cancel = [self, view, index] { return !self || !self->_alive(view, index); };
    // Runs on a reported capture failure. The diagnostic goes to the chain, where the error
    // handling reads it after the exception arrives, and a claim is carried over to the view
    // before the view lets go of its progress.
    AudioExtractor::FailureCallback onFailure = [chain, progress](const ExtractDiagnostic& diagnostic) {
        chain->diagnostic = diagnostic;
        WindowView& v = *chain->view;
        v.extractTries += 1;
        v.extractLastReason = reasonValue(diagnostic.reason);
        if (progress->claimed()) v.captureClaimed = true;
        v.extractProgress.reset();
    };
    // The lambda below copies these locals and does not touch the session, which may be destroyed
    // while the capture is suspended.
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
    co_return pcm;
}

// Marks a failed capture once per pass: the gateway check and the recovery step both call it, and
// the flag is cleared when the next pass starts. The attempt is the count before this failure is
// added.
void TranslationSession::_markExtractError(Chain& chain) {
    if (chain.extractErrorMarked) return;
    chain.extractErrorMarked = true;
    Json props = Json::object();
    props["window"] = chain.index;
    props["attempt"] = chain.captureFailures;
    if (!chain.diagnostic) props["reason"] = "unknown";
    if (chain.diagnostic) {
        // A named copy: items() only refers to the document it walks.
        const Json diagnostic = chain.diagnostic->props();
        for (const auto& item : diagnostic.items()) props[item.key()] = item.value();
    }
    _metrics->mark(QStringLiteral("extract_error"), props);
}

namespace {

// The two reasons for which the gateway may be the cause; a failure without a diagnostic does not
// qualify.
bool nativeOrMissing(const std::optional<ExtractDiagnostic>& diagnostic) {
    return diagnostic &&
           (diagnostic->reason == ExtractReason::NativeError || diagnostic->reason == ExtractReason::MissingPcm);
}

bool capturedFailure(std::exception_ptr error) {
    try {
        // Cancellation is caught before the general extraction error, so it answers false even
        // where it is a kind of the latter.
        std::rethrow_exception(error);
    } catch (const AudioExtractionCancelled&) {
        return false;
    } catch (const AudioExtractionException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Turns a throwing revive into a "down" result with the address unchanged, so the windows waiting
// on the shared check get a result and not an exception.
QCoro::Task<GatewayReviveResult> reviveQuietly(GatewayRevive revive, QString address) {
    try {
        auto reviving = revive(address);
        GatewayReviveResult result = co_await std::move(reviving);
        co_return result;
    } catch (...) {
        co_return GatewayReviveResult{QStringLiteral("gateway_not_listening"), GatewayCheck::down, address};
    }
}

}  // namespace

// Returns nothing when the error should go on to the normal handling, next when the gateway came
// back at a new address, and end when the session went away during the check. If windows 3 and 4
// fail together, 3 starts the check and 4 waits for the same result.
QCoro::Task<std::optional<TranslationSession::PassEnd>> TranslationSession::_checkGateway(
    QPointer<TranslationSession> self, std::shared_ptr<Chain> chain, std::exception_ptr error) {
    if (!self || !self->_config.gatewayServed || !self->_config.reviveGateway || !capturedFailure(error))
        co_return std::nullopt;
    // One finished check is enough until a capture succeeds again; later failures skip it and use
    // up their attempts instead.
    if (!self->_alive(chain->view, chain->index) || !nativeOrMissing(chain->diagnostic) || self->_gatewayChecked)
        co_return std::nullopt;
    self->_markExtractError(*chain);
    const int generation = self->_sourceGeneration;
    const bool started = !self->_gatewayCheckFuture;
    if (started)
        self->_gatewayCheckFuture = Pending<GatewayReviveResult>::start(
            reviveQuietly(self->_config.reviveGateway, self->_config.mediaSource));
    // A copy, because a capture that succeeds during the wait resets the session's member.
    const Pending<GatewayReviveResult> pending = *self->_gatewayCheckFuture;
    co_await pending.wait();
    if (!self || self->_disposed) co_return PassEnd::end;
    const GatewayReviveResult result = pending.result();
    // A changed generation means some window captured audio meanwhile. The check then describes an
    // older state and must not block the next one.
    if (self->_sourceGeneration == generation) self->_gatewayChecked = true;
    // The window that started the check records it and switches the media source; those that
    // joined only act on the result.
    if (started) {
        self->_metrics->mark(QStringLiteral("extract_gateway_check"),
                             Json{{"window", chain->index}, {"check", gatewayCheckName(result.check).toStdString()}});
        self->_gatewayCause = result.cause;
        if (result.check == GatewayCheck::rebound) self->_config.mediaSource = result.path;
    }
    if (result.check == GatewayCheck::rebound) co_return PassEnd::next;
    co_return std::nullopt;
}

void TranslationSession::_applyGatewayCause(Chain& chain) const {
    if (!_gatewayCause || !nativeOrMissing(chain.diagnostic)) return;
    ExtractDiagnostic& diagnostic = *chain.diagnostic;
    const QString code = diagnostic.causeCode;
    // A specific cause from the capture is kept; only "unknown" and "native_" codes give way to
    // the gateway's cause.
    if (code != QLatin1String("unknown") && !code.startsWith(QLatin1String("native_"))) return;
    QString cause = *_gatewayCause;
    if (cause.startsWith(QLatin1String("gateway_upstream_"))) {
        // The replaced code survives as an added fact without its prefix: "native_5" becomes the
        // fact "x5", and "unknown" becomes "xunknown".
        QString native = code;
        if (native.startsWith(QLatin1String("native_"))) native = native.mid(7);
        cause = appendCauseFacts(cause, {QStringLiteral("x") + native});
    }
    diagnostic.causeCode = cause;
    diagnostic.causeMissing = QStringLiteral("unlisted");
}

TranslationSession::PassEnd TranslationSession::_recoverExtraction(Chain& chain, const std::exception& error, std::exception_ptr thrown) {
    const std::int64_t index = chain.index;
    auto view = chain.view;
    if (!_alive(view, index)) return PassEnd::end;
    // Marked before the gateway's cause is applied, so the mark carries the capture's own
    // diagnostic.
    _markExtractError(chain);
    if (_config.gatewayServed) _applyGatewayCause(chain);
    // Only gateway sources are captured again. With extractAttempts at 3, the first and second
    // failures back off and the third falls through to the terminal report. A rebound gateway
    // returns before this step and uses no attempt.
    if (_config.gatewayServed && chain.captureFailures + 1 < _policy.count("app", "extractAttempts")) {
        chain.captureFailures += 1;
        return PassEnd::backoff;
    }
    const QString failureCode = extractionFailureCode(error, _config.gatewayServed);
    if (chain.diagnostic && chain.diagnostic->causeCode.startsWith(QLatin1String("gateway_source_stopped")))
        chain.diagnostic->causeCode += QStringLiteral("_rnone");
    _captureScene(chain, thrown, failureCode, QStringLiteral("terminal_extract"));
    if (!_disposed && _config.attempt) _config.attempt->clientFailed(index, failureCode, chain.diagnostic ? &*chain.diagnostic : nullptr, thrown);
    // A direct source that simply ran out leaves its end on the session and gets a display code of
    // its own, while the scene and the attempt were already given the extraction failure code.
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
