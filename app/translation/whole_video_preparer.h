#pragma once
// Whole-video preparation: every 30-second window of one media translated
// ahead of playback, so that watching never waits for captions.
//
// A run walks the windows from a starting window to the end, then from 0 up
// to the starting window, in up to four lanes. Each lane looks a window up
// with the service; when the service has nothing, it captures and encodes
// the window's audio (or takes a subtitle track's cues), submits it through
// the route gate, waits for the job, stores the cues offline and records the
// window's outcome. Captures, encodings and uploads of all lanes pass one at
// a time through one local chain, and no capture starts while playback holds
// the playback audio gate. Errors are retried with back-off; a window that
// cannot be translated becomes a gap; after the first pass one sweep retries
// the windows whose capture failed. Terminal errors stop the run.
//
//   auto run = WholeVideoPreparer::connect(client, std::move(inputs));
//   QObject::connect(run.get(), &WholeVideoPreparer::changed, ...);
//   spawn(run->start(window), "whole video");
//   ... run->pause(); run->resume(); run->refocus(window);
//   run->dispose();   // gives the route back; lanes end at their next check
//
// Everything runs on the UI thread.

#include "app/captions/tracks/track_material.h"
#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"
#include "app/core/base/whole_video_progress.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/extract_diagnostic.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/request_errors.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_pcm.h"
#include "ov_protocol/window_source.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace orvelle {

class Completion;
class Metrics;
class OfflineCaptions;
class PlaybackAudioGate;
class RouteClient;
class RouteGate;
struct RouteTicket;

enum class PreparedWindow { done, noSpeech, gap };
// "done", "noSpeech", "gap"
QString preparedWindowName(PreparedWindow outcome);
// "running", "paused", "done", "stopped"
QString wholeVideoStateName(WholeVideoState state);
// "audio", "network", "signIn", "other"
QString wholeVideoStopName(WholeVideoStop kind);

// One failure scene of the operation "whole_video".
struct WholeVideoScene {
    std::int64_t window = 0;
    double windowStart = 0;  // window x 30 s
    // "terminal_request", "terminal_job", "terminal_extract" or "terminal_unexpected"
    QString stage;
    QString failureCode;
    std::optional<ExtractDiagnostic> diagnostic;
    QString error;
    // The error object itself; none where the flow ended on a code alone.
    std::exception_ptr cause;
    QString stack;
};
// Where the scenes go; none records nothing.
using WholeVideoSceneSink = std::function<void(const WholeVideoScene&)>;

// What a run is built from.
struct WholeVideoInputs {
    using Extract = std::function<QCoro::Task<WindowPcm>(std::int64_t window, std::function<bool()> isCancelled,
                                                         AudioExtractor::FailureCallback onFailure)>;
    using Encode = std::function<QCoro::Task<WindowUpload>(WindowPcm)>;

    // Lanes; a value outside 1..4 becomes 1.
    int concurrency = 1;
    // Encodes a captured window; the Opus encoder on a worker when none.
    Encode encode;
    // Captures one window's audio (see wholeVideoExtract).
    Extract extract;
    WholeVideoSceneSink scenes;
    double duration = 0;
    QString mediaId;
    Metrics* metrics = nullptr;
    // Where finished windows are kept; none keeps nothing.
    OfflineCaptions* offline = nullptr;
    // The source has a web page: cues are not kept offline and failed
    // captures are not retried by the gap sweep.
    bool web = false;
    QString routeGroup;
    std::optional<QString> sourceLanguage;  // none: detected by the service
    QString targetLanguage;
    std::optional<TrackMaterial> track;
    WindowSource windowSource = WindowSource::local();
    RouteGate* routeGate = nullptr;             // the application's gate when none
    PlaybackAudioGate* audioGate = nullptr;     // the application's gate when none
    Clock* clock = nullptr;                     // the system clock when none
};

// The extract operation over the application's extractor: the window's
// audio of `source` captured for whole-video preparation.
WholeVideoInputs::Extract wholeVideoExtract(AudioExtractor* extractor, QString source, Metrics* metrics,
                                            RuntimePolicy policy, double duration, bool gatewayServed,
                                            std::optional<QString> audioTrackId, Clock& clock = Clock::system());

class WholeVideoPreparer : public QObject {
    Q_OBJECT
public:
    // Claims the route (the subtitle track's route "track" when one is given,
    // else "asr") and builds the run on `client`, whose policy it takes.
    static std::unique_ptr<WholeVideoPreparer> connect(OvApiClient client, WholeVideoInputs inputs);
    ~WholeVideoPreparer() override;

    // Runs the loop from window `first` until the run pauses, stops,
    // finishes or is disposed. While the loop runs it only moves the start
    // and resumes.
    QCoro::Task<> start(std::int64_t first);
    // Lets the windows in flight finish their current step; `paused` once
    // the lanes have ended.
    void pause();
    void resume();
    // Takes the windows from `window` on next (after a seek).
    void refocus(std::int64_t window);
    // Ends every lane at its next check and gives the route back. No
    // notification follows.
    void dispose();

    // Prepared as done or without speech.
    bool isReady(std::int64_t window) const;
    // Settled windows (gaps included) over all windows; 0 without windows.
    double fraction() const;
    int gaps() const;
    int retryableGaps() const { return int(_retryableGaps.size()); }
    std::int64_t total() const { return _total; }
    bool pausing() const { return _pauseRequested && _looping; }
    WholeVideoState state() const { return _state; }
    double duration() const { return _inputs.duration; }
    const std::optional<QString>& stopReason() const { return _stopReason; }
    const std::optional<WholeVideoStop>& stopKind() const { return _stopKind; }
    const std::optional<double>& audioEndsAt() const { return _audioEndsAt; }
    int concurrency() const { return _concurrency; }
    bool looping() const { return _looping; }
    bool disposed() const { return _disposed; }
    // The lanes and restarts; cancelled by the disposal.
    const TaskScope& tasks() const { return _tasks; }
    const std::map<std::int64_t, PreparedWindow>& prepared() const { return _prepared; }
    const std::set<std::int64_t>& inFlight() const { return _inFlight; }
    int activeLanes() const { return _activeLanes; }
    const RouteTicket& routeTicket() const { return *_ticket; }
    // What the whole-video texts read.
    WholeVideoProgress progress() const;

signals:
    // After every state change, window outcome, lane start and end, gap
    // sweep, pause and resume; never after dispose.
    void changed();

private:
    struct Iteration;
    struct Produced;
    struct ErrorStep;

    WholeVideoPreparer(OvApiClient client, WholeVideoInputs inputs, std::shared_ptr<RouteClient> routeClient,
                       std::shared_ptr<RouteTicket> ticket);

    bool _halted() const { return _disposed || _stopped || _pauseRequested; }
    bool _clientWaitCancelled() const;
    void _notify();
    void _mark(const QString& name, nlohmann::ordered_json props);
    void _fillLanes();
    bool _hasNext();
    void _markOutcome(std::int64_t window, PreparedWindow outcome);
    void _audioEnded(std::int64_t window, double position);
    bool _stop(const QString& reason, WholeVideoStop kind);
    void _wakeYield();
    // Has the player of the window captured next opened ahead, or let go.
    void _prepareNext(std::int64_t current);
    void _dropPrepared();
    void _rememberRateCooldown(std::int64_t window, const OvApiException& error, RetryDuration delay);
    void _scene(Iteration& iteration, const QString& stage, const QString& code, bool withDiagnostic,
                const std::exception_ptr& error);
    ErrorStep _onError(Iteration& iteration, std::exception_ptr error, RateLimitBudget& budget, int& captureFailures);
    std::shared_ptr<RateLimitBudget> _budgetFor(std::int64_t window);
    RetryDuration _retryDelay(int attempt) const;
    std::function<bool()> _retryCancel();
    // Waits like cancellableRetrySleep on `_retryCancel`, but the disposal
    // ends it at once; false when it was cancelled either way.
    static QCoro::Task<bool> _sleep(QPointer<WholeVideoPreparer> self, RetryDuration duration);
    QString _offlineKey() const;

    static QCoro::Task<> _start(QPointer<WholeVideoPreparer> self, std::int64_t first);
    static QCoro::Task<> _lane(QPointer<WholeVideoPreparer> self);
    static QCoro::Task<bool> _prepare(QPointer<WholeVideoPreparer> self, std::int64_t window);
    static QCoro::Task<Produced> _local(QPointer<WholeVideoPreparer> self, std::shared_ptr<Iteration> iteration);
    static QCoro::Task<Produced> _produce(QPointer<WholeVideoPreparer> self, std::shared_ptr<Iteration> iteration);
    static QCoro::Task<> _yieldToPlayback(QPointer<WholeVideoPreparer> self, std::int64_t window);
    static QCoro::Task<bool> _waitForRateCooldown(QPointer<WholeVideoPreparer> self, std::int64_t window);
    static QCoro::Task<LookupResult> _lookup(QPointer<WholeVideoPreparer> self, WindowQuery query);
    static QCoro::Task<std::optional<Job>> _jobWait(QPointer<WholeVideoPreparer> self, QString jobKey,
                                                    std::shared_ptr<RateLimitBudget> budget, qint64 deadlineMs,
                                                    std::int64_t window);
    static QCoro::Task<WindowUpload> _capture(QPointer<WholeVideoPreparer> self, std::shared_ptr<Iteration> iteration);

    OvApiClient _client;
    RuntimePolicy _policy;
    WholeVideoInputs _inputs;
    Clock* _clock;
    RouteGate* _routeGate;
    PlaybackAudioGate* _audioGate;
    std::shared_ptr<RouteClient> _routeClient;
    std::shared_ptr<RouteTicket> _ticket;
    int _transientLimit;
    int _windowLimit;
    int _concurrency;
    std::int64_t _total;

    std::map<std::int64_t, PreparedWindow> _prepared;
    WholeVideoState _state = WholeVideoState::running;
    std::optional<QString> _stopReason;
    std::optional<WholeVideoStop> _stopKind;
    std::optional<double> _audioEndsAt;
    std::set<std::int64_t> _retryableGaps;
    std::set<std::int64_t> _audioEndedWindows;
    std::set<std::int64_t> _reported;
    bool _swept = false;
    bool _sweeping = false;
    int _consecutiveAudioGaps = 0;
    std::set<std::int64_t> _inFlight;
    std::map<std::int64_t, int> _attempts;
    std::map<std::int64_t, int> _submissions;
    std::map<std::int64_t, std::shared_ptr<RateLimitBudget>> _budgets;
    std::map<std::int64_t, qint64> _cooldowns;  // clock ms
    std::map<std::int64_t, QString> _terminalErrors;
    std::map<QString, qint64> _deadlines;       // clock ms
    std::vector<std::int64_t> _order;
    std::size_t _cursor = 0;
    int _activeLanes = 0;
    std::shared_ptr<Completion> _idle;
    bool _pauseRequested = false;
    bool _disposed = false;
    bool _looping = false;
    bool _stopped = false;
    bool _restartRequested = false;
    std::shared_ptr<Completion> _localTail;
    // The windows whose lanes wait for the local chain, longest first.
    std::vector<std::int64_t> _localWaiting;
    std::shared_ptr<Completion> _waker;
    std::int64_t _from = 0;
    // Last, so that it goes first: the lanes' waits end before the rest.
    TaskScope _tasks{QStringLiteral("whole video preparer")};
};

// The back-off before retry number `attempt` (from 1) of a whole-video run:
// "request" "batchRetryBaseMs" doubled per attempt up to "batchRetryMaxMs",
// spread by "batchRetryJitter"; at least 1 ms. `unit` is a uniform number in
// [0, 1); without it a fresh random one is drawn.
RetryDuration wholeVideoRetryDelay(int attempt, const RuntimePolicy& policy, std::optional<double> unit = std::nullopt);

// Seconds of ready material ahead of `position`: from the position's window
// through the last of the ready windows that follow it without a break.
double leadSeconds(const std::function<bool(std::int64_t window)>& ready, double duration, double position);

}  // namespace orvelle
