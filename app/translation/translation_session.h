#pragma once
// The live translation of one playback of one media into one language.
//
// How the player uses it:
//
//   TranslationSession::Config config;            // media id, source, duration, languages...
//   auto session = std::make_unique<TranslationSession>(services.api(), &services.extractor(),
//                                                        services.metrics(), std::move(config));
//   connect(session.get(), &TranslationSession::changed, ...);   // redraw status / seek marks
//   every tick:   session->tick(playing, positionSeconds);
//   to draw:      std::optional<Cue> cue = session->displayCueAt(position - captionOffset);
//   when done:    session->dispose();  (the destructor disposes too)
//
// On every tick the session asks its WindowScheduler which 30-second windows
// to start and runs one job chain per released window, on its own
// (window_job_chain.cpp): look the window up with the service, capture its
// audio (lead-in, window, tail; window_audio.cpp), encode it as Ogg Opus on a
// worker, submit it through the route gate, wait for the job and keep its cues. Failures are retried within the runtime policy's
// budgets and end the window as `gap` or `failed` otherwise. Windows behind the
// playhead are retired (their chains end at their next check); finished cues
// stay displayable for two windows either side of the playhead.
//
// Everything runs on the UI thread. A bad duration makes the constructor throw
// ArgumentError ("duration").

#include "app/captions/tracks/track_material.h"
#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"
#include "app/core/base/window_phase_name.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/extract_diagnostic.h"
#include "app/extraction/extract_progress.h"
#include "app/telemetry/failure_scenes.h"
#include "app/telemetry/translate_attempt_sink.h"
#include "app/translation/gateway_revive.h"
#include "app/translation/window_audio.h"
#include "ov_gateway/pending.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/window_grid.h"
#include "ov_protocol/window_pcm.h"
#include "ov_protocol/window_scheduler.h"
#include "ov_protocol/window_source.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace orvelle {

class FailureSceneReporter;
class Metrics;
class OfflineCaptions;
class OpusUploadStream;
class PlaybackAudioGate;
class RouteGate;
class WindowSpan;
struct RouteTicket;
class RouteClient;

// One live window of a session.
struct WindowView {
    WindowView(std::int64_t index, bool admitted, Clock& clock);

    std::int64_t index;
    std::shared_ptr<WindowSpan> span;
    bool admitted;
    bool initialAdmissionOpen = true;
    WindowPhase phase = WindowPhase::lookup;
    std::vector<Cue> cues;
    std::optional<QString> errorCode;
    std::shared_ptr<ExtractProgress> extractProgress;
    int extractTries = 0;
    std::optional<QString> extractLastReason;
    bool captureClaimed = false;
    int netTries = 0;
    std::optional<QString> netLastReason;
    std::optional<QString> netLastStage;
    bool audioCaptured = false;

    // Whole milliseconds since the phase last changed.
    std::int64_t phaseMs() const;
    // Sets the phase; a different phase restarts the phase clock.
    void setPhase(WindowPhase next);
    void finishInitialAdmission() { initialAdmissionOpen = admitted = false; }

private:
    Clock* _clock;
    std::int64_t _phaseSinceMs;
};

class TranslationSession : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using PrefetchSupplier = std::function<std::optional<AdaptivePrefetch>()>;

    struct Config {
        QString mediaId;
        // The local path or address whose audio is captured.
        QString mediaSource;
        double duration = 0;
        bool allowPausedPrefetch = false;
        std::optional<AdaptivePrefetch> prefetch;
        PrefetchSupplier prefetchSupplier;
        bool gatewayServed = false;
        // The route gate's name for this media (routeGroupFor).
        QString routeGroup;
        std::optional<QString> sourceLanguage;  // none: detected by the service
        QString targetLanguage;
        // When present, the windows are translated from this subtitle track
        // instead of the audio: nothing is captured, and the route is "track".
        std::optional<TrackMaterial> material;
        WindowSource windowSource = WindowSource::local();
        std::optional<QString> audioTrackId;
        // Optional collaborators; none are owned.
        TranslateAttemptSink* attempt = nullptr;
        // Where failed windows and captures are recorded as failure scenes.
        FailureSceneReporter* failureScenes = nullptr;
        OfflineCaptions* offline = nullptr;
        RouteGate* routeGate = nullptr;             // the application's gate when none
        PlaybackAudioGate* playbackAudio = nullptr;  // the application's gate when none
        Clock* clock = nullptr;                      // the system clock when none
        // Encodes a window's audio for upload; the Opus encoder on a worker when none.
        std::function<QCoro::Task<WindowUpload>(WindowPcm)> encode;
        // Checks the gateway after a failed capture of gateway-served media;
        // the process-wide revive when none.
        GatewayRevive reviveGateway;
    };

    // Throws ArgumentError ("duration", "must be finite and > 0").
    TranslationSession(OvApiClient client, AudioExtractor* extractor, Metrics& metrics, Config config,
                       QObject* parent = nullptr);
    ~TranslationSession() override;

    // Every player tick: the play state and the playhead in seconds.
    void tick(bool playing, double position);
    // The cue of the current or next window at `position`, or none.
    std::optional<Cue> cueAt(double position) const;
    // The cue to draw at `position` (the playhead minus the caption offset):
    // cueAt, else the retained cues of the position's window and the next,
    // else of the window before.
    std::optional<Cue> displayCueAt(double position) const;
    // The current or next window whose cues hold this cue (same times and
    // texts), as cueAt and displayCueAt hand out copies.
    std::shared_ptr<WindowView> windowOf(const Cue& cue) const;
    // The majority spoken language of the finished windows, or none.
    std::optional<QString> detectedLanguage() const;
    bool hasTranslatedCues() const;
    // The abandon report's window facts, or none.
    std::optional<Json> abandonWindowState() const;
    // Ends every chain at its next check, freezes the abandon report and
    // gives the route back. Later ticks do nothing.
    void dispose();

    const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows() const { return _windows; }
    std::int64_t currentWindow() const { return _currentWindow; }
    const std::optional<QString>& stopReason() const { return _stopReason; }
    bool stopped() const { return _stopped; }
    bool disposed() const { return _disposed; }
    // The window chains; cancelled by the disposal.
    const TaskScope& tasks() const { return _tasks; }
    const QString& mediaId() const { return _config.mediaId; }
    const QString& targetLanguage() const { return _config.targetLanguage; }
    const std::optional<QString>& sourceLanguage() const { return _config.sourceLanguage; }
    const std::optional<QString>& learnedSourceLanguage() const { return _learnedSourceLanguage; }
    const WindowSource& windowSource() const { return _config.windowSource; }
    double duration() const { return _config.duration; }
    // The subtitle track translated instead of the audio, or none.
    const std::optional<TrackMaterial>& material() const { return _config.material; }
    // Where the media's audio ends, once a capture ran past it.
    std::optional<double> audioEndSeconds() const { return _audioEndSeconds; }
    const WindowScheduler& scheduler() const { return _scheduler; }
    // The offline store's key of this session; none without a store or for
    // a source that the media gateway serves.
    const std::optional<QString>& offlineKey() const { return _offlineKey; }
    // How many passes of the window submitted its material.
    int windowSubmissions(std::int64_t index) const;
    int failureCount() const { return _failureCount; }

signals:
    // After every tick, phase change and finished window.
    void changed();

private:
    struct Chain;
    enum class PassEnd { next, backoff, end };

    bool _alive(const std::shared_ptr<WindowView>& view, std::int64_t index) const;
    void _setPhase(WindowView& view, WindowPhase phase);
    void _stop(const QString& reason);
    void _reportWindow(std::int64_t index, const QString& code);
    void _retireWindows(const std::function<bool(std::int64_t)>& test);
    void _finish(std::int64_t index, const std::shared_ptr<WindowView>& view, WindowPhase phase,
                 std::optional<QString> errorCode = std::nullopt);
    void _notify();
    bool _canSubmit(const std::shared_ptr<WindowView>& view, std::int64_t index) const;
    std::exception_ptr _sendRejection(const std::shared_ptr<WindowView>& view, std::int64_t index,
                                      const QString& code) const;
    WindowScheduler::Time _now() const;

    // Waits like cancellableRetrySleep, but the disposal ends it at once;
    // false when it was cancelled either way.
    static QCoro::Task<bool> _sleep(QPointer<TranslationSession> self, RetryDuration duration,
                                    std::function<bool()> isCancelled);
    static QCoro::Task<bool> _waitForPlayback(QPointer<TranslationSession> self, std::shared_ptr<WindowView> view,
                                              std::int64_t index, std::optional<qint64> retryAtMs);
    static QCoro::Task<> _run(QPointer<TranslationSession> self, std::int64_t index, bool admitted);
    static QCoro::Task<PassEnd> _pass(QPointer<TranslationSession> self, std::shared_ptr<Chain> chain);
    static QCoro::Task<std::optional<Job>> _awaitJob(QPointer<TranslationSession> self, std::shared_ptr<Chain> chain,
                                                     QString jobKey);
    QCoro::Task<LookupResult> _lookupWindow(WindowQuery query) const;
    // Where a track window says it came from.
    WindowSource _trackSource(const TrackMaterial& material) const;
    static QCoro::Task<SubmitResult> _submitWindowMaterial(QPointer<TranslationSession> self,
                                                           std::shared_ptr<Chain> chain, WindowQuery query,
                                                           bool asrReady);
    // `stream`, when given, is handed the samples as the capture writes them.
    static QCoro::Task<WindowPcm> _extract(QPointer<TranslationSession> self, std::shared_ptr<Chain> chain,
                                           std::shared_ptr<OpusUploadStream> stream = nullptr);
    PassEnd _handleError(Chain& chain, std::exception_ptr error);
    PassEnd _recoverExtraction(Chain& chain, const std::exception& error, std::exception_ptr thrown);
    // Records a failed window or capture on `scene` when there is one.
    void _scene(const std::optional<FailureSceneContext>& scene, std::exception_ptr error, const QString& stage,
                const FailureSceneDetails& details) const;
    // The capture's own scene at its diagnostic's stage when there is one,
    // else the window's scene at `fallbackStage`.
    void _captureScene(const Chain& chain, std::exception_ptr error, const QString& failureCode,
                       const QString& fallbackStage) const;
    bool _useOffline(Chain& chain, const OvApiException& error);
    PassEnd _endWithJob(Chain& chain, const Job& job);

    OvApiClient _client;
    RuntimePolicy _policy;
    AudioExtractor* _extractor;
    Metrics* _metrics;
    Config _config;
    Clock* _clock;
    WindowScheduler _scheduler;
    RouteGate* _routeGate;
    PlaybackAudioGate* _playbackAudio;
    std::shared_ptr<RouteClient> _routeClient;
    std::shared_ptr<RouteTicket> _routeTicket;
    std::optional<QString> _offlineKey;

    std::map<std::int64_t, std::shared_ptr<WindowView>> _windows;
    std::map<std::int64_t, int> _windowSubmissions;
    std::set<QString> _countedFailures;
    int _failureCount = 0;
    std::int64_t _currentWindow = 0;
    std::map<std::int64_t, std::shared_ptr<const std::vector<Cue>>> _retainedCues;
    bool _hasCues = false;
    std::map<std::int64_t, QString> _detectedLanguages;
    std::optional<QString> _learnedSourceLanguage;
    bool _playing = false;
    bool _stopped = false;
    std::optional<QString> _stopReason;
    bool _disposed = false;
    bool _serviceHasMaterial = false;
    bool _audioCaptured = false;
    int _reuseInFlight = 0;
    std::optional<double> _audioEndSeconds;
    int _sourceGeneration = 0;
    // The gateway check of the current source generation.
    std::optional<Pending<GatewayReviveResult>> _gatewayCheckFuture;
    bool _gatewayChecked = false;
    std::optional<QString> _gatewayCause;
    // After a failed capture of gateway-served media: checks the gateway once
    // per source generation. Answers the pass's end when the check decides it
    // (a re-bound gateway retries at once, a disposed session stops), else none.
    static QCoro::Task<std::optional<PassEnd>> _checkGateway(QPointer<TranslationSession> self,
                                                             std::shared_ptr<Chain> chain, std::exception_ptr error);
    void _markExtractError(Chain& chain);
    void _applyGatewayCause(Chain& chain) const;

    // Last, so that it goes first: the chains' waits end before the rest.
    TaskScope _tasks{QStringLiteral("translation session")};
};

}  // namespace orvelle
