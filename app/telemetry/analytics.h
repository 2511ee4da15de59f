#pragma once
// The telemetry hub. Every event of the application goes through `track`,
// which keeps only the fields that the event may carry with plain values and
// applies the event's value rules, tells the observers, and queues the event.
// The queue goes to the service's events endpoint in batches: at 20 events,
// 15 s after the first queued one, on a change of the session token, at the
// end of a playback and when the application goes to the background. A batch
// that failed in a way worth one more try is parked and sent once more.
// Nothing is stored: what is queued when the process ends is lost.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QObject>
#include <QString>

class QRandomGenerator;

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

class LiveViewing;
class PlaybackTracker;
class TranslateAttempt;
class UiFriction;
class VideoOpenReport;
class ViewingTracker;

// 8 random bytes as 16 lower-case hexadecimal digits: the id of translation
// attempts, playbacks and friction spans. Drawn from `generator`, or from the
// system's secure generator when none is given.
QString newAttemptId(QRandomGenerator* generator = nullptr);

// The reference of a media id that telemetry may carry: the first 16
// lower-case hex digits of the SHA-256 of the id without one trailing track
// suffix (".t3", ".a1"), so that the tracks of one video share it.
QString mediaRefOf(const QString& mediaId);

// The optional values of `Analytics::startAttempt`.
struct AttemptStart {
    std::optional<QString> mediaId;
    // Why this attempt retries an earlier one.
    std::optional<QString> retryOf;
    // Monotonic milliseconds; now when none or later than now.
    std::optional<std::int64_t> startedAt;
};

struct AnalyticsConfig {
    // The service origin; the events endpoint is "/v1/events" on it.
    QString origin;
    // The installation's device id; empty for none.
    QString deviceId;
    QString form;
    // Copied into every events request, never with an "authorization" entry.
    HttpHeaders headers;
    // Mirrors every recorded event as a diagnostics mark.
    std::function<void(const QString& name, const nlohmann::ordered_json& props)> metric;
    QString os;
    // The current session token, or none.
    std::function<std::optional<QString>()> token;
    QString version;
    // The system clock when none.
    Clock* clock = nullptr;
    // The process's HTTP client (it follows the system proxy) when none.
    std::unique_ptr<HttpClient> http;
};

// A live attempt, tracker or friction session listed with the hub. When the
// application goes to the background the hub tells each once; it stays listed.
class BackgroundReport {
public:
    virtual ~BackgroundReport() = default;
    // An attempt abandons itself with the reason "background"; a tracker that
    // has not ended takes a last sample and reports with the trigger
    // "background"; a friction session flushes its counts.
    virtual void backgrounded() = 0;
};

// The lists of live reports that the hub keeps, in insertion order.
enum class TelemetryRegistry { Attempts, Viewing, Playback, Friction };

// The attempt that a control event belongs to.
struct ControlAttempt {
    QString id;
    QString source;
};

// The named arguments of `Analytics::control`; a null value is "not given".
struct ControlArgs {
    nlohmann::ordered_json option;
    nlohmann::ordered_json level;
    nlohmann::ordered_json choice;
    nlohmann::ordered_json reason;
    nlohmann::ordered_json source;
    std::optional<ControlAttempt> attempt;
};

class Analytics : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Observer = std::function<void(const QString& name, const Json& props)>;
    using FailureObserver = std::function<void(bool window, const QString& code, const std::optional<QString>& source,
                                               const std::optional<QString>& reason)>;
    using ErrorHook = std::function<void(std::exception_ptr error, const QString& stack)>;
    using RevisionHook = std::function<void(const QString& revision)>;
    using AttemptObserver =
        std::function<void(const QString& attempt, const QString& source, const std::optional<QString>& siteHost)>;

    // One queued event as it was recorded.
    struct Event {
        QString name;
        Json props;
    };

    // Events a process queues in its life; later ones still reach the observers.
    static constexpr int kProcessCap = 200;
    static constexpr int kBatchSize = 20;
    static constexpr std::chrono::milliseconds kFlushDelay{15'000};
    static constexpr std::chrono::milliseconds kSendTimeout{5'000};
    // The most of an events answer that is read.
    static constexpr qint64 kAnswerBytes = 64 * 1024;
    static constexpr int kControlCap = 80;
    static constexpr std::int64_t kControlRepeatMs = 2'000;

    explicit Analytics(AnalyticsConfig config, QObject* parent = nullptr);
    ~Analytics() override;

    // Records one event: returns at once, never throws, never changes `props`;
    // an event that is not on the list or fails its rules is dropped silently.
    void track(const QString& name, const Json& props = Json::object());
    // `track` bound to this hub, for components that get no hub.
    Observer trackCallback();
    // Runs `action`; whatever it throws goes to the error hook.
    void isolated(const std::function<void()>& action);

    // Delivery. Each returned task completes when its send has finished (or at
    // once when there is nothing to send); none of them fails.
    QCoro::Task<> flush();
    QCoro::Task<> resendFailed();
    QCoro::Task<> backgrounded();
    void foregrounded();

    // Hub operations.
    void loginResume(const QString& source, const QString& outcome, std::optional<std::int64_t> ms,
                     std::optional<QString> pageChange = std::nullopt, std::optional<QString> replay = std::nullopt);
    void subtitleExportFinished(const QString& format, const QString& mode, const QString& result, bool offset,
                                const QString& source);
    void control(const QString& action, const ControlArgs& args = {});
    // A diagnostics mark that may also be a telemetry event.
    void fromMetric(const QString& name, const Json& props);

    // A UI-friction session of one player screen, listed with the hub until
    // `frictionEnded`; `attemptOf` answers the current attempt's id, or none.
    std::unique_ptr<UiFriction> startFriction(std::function<std::optional<QString>()> attemptOf,
                                              const QString& source);
    // Disposes the session (its last report) and takes it off the list.
    void frictionEnded(UiFriction* friction);

    // A translation attempt, listed with the hub until its end; sends
    // "app_translate_start". `automatic`: translation started by itself.
    std::shared_ptr<TranslateAttempt> startAttempt(const QString& source, bool automatic,
                                                   const std::optional<QString>& siteHost,
                                                   const AttemptStart& options = {});
    // The playback report of one open ("local" or "app_player", how it was
    // opened), listed with the hub until `playbackEnded` or its destruction.
    std::unique_ptr<PlaybackTracker> startPlayback(const QString& source, const std::optional<QString>& via);
    void playbackEnded(PlaybackTracker* tracker);
    // The open report of a video with the facts known at the open; nothing is sent yet.
    std::unique_ptr<VideoOpenReport> videoOpen(const Json& facts);
    // Whether the session token source answers a token that is not empty.
    bool _signedIn() const;
    // The first listed viewing tracker of `attempt`, or none.
    LiveViewing* _liveViewingOf(const TranslateAttempt* attempt) const;
    // A viewing tracker of `attempt`, listed with the hub until its end.
    std::shared_ptr<ViewingTracker> startViewing(std::shared_ptr<TranslateAttempt> attempt);
    // The live viewing tracker of that very attempt, or a new one.
    std::shared_ptr<ViewingTracker> viewingOf(std::shared_ptr<TranslateAttempt> attempt);
    // Takes an ended (or destroyed) tracker off the list.
    void viewingEnded(ViewingTracker* tracker);

    // Registries of live reports; the hub lists them but does not own them.
    void enlist(TelemetryRegistry registry, BackgroundReport* report);
    void delist(TelemetryRegistry registry, BackgroundReport* report);
    bool isListed(TelemetryRegistry registry, BackgroundReport* report) const;
    std::vector<BackgroundReport*> listed(TelemetryRegistry registry) const;

    // "local" or "app_player": the media the player opened last.
    QString currentSource() const { return _currentSource; }
    void setCurrentSource(const QString& source) { _currentSource = source; }
    // Milliseconds spent in the background so far, the current stay included.
    std::int64_t awayMs() const;
    Clock& clock() const { return *_clock; }

    // Hooks, set by the container; until one is set its step is skipped.
    Observer eventObserver() const { return _eventObserver; }
    void setEventObserver(Observer observer) { _eventObserver = std::move(observer); }
    void setMessageObserver(Observer observer) { _messageObserver = std::move(observer); }
    void setFailureObserver(FailureObserver observer) { _failureObserver = std::move(observer); }
    void setRevisionHook(RevisionHook hook) { _revisionHook = std::move(hook); }
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }
    AttemptObserver attemptObserver() const { return _attemptObserver; }
    void setAttemptObserver(AttemptObserver observer) { _attemptObserver = std::move(observer); }

    // State, for diagnostics and tests.
    // Every event queued in this process, oldest first (at most the cap).
    const std::vector<Event>& recorded() const { return _recorded; }
    int queuedCount() const { return _queuedCount; }
    int pendingEvents() const { return int(_queue.size()); }
    bool hasParkedBatch() const { return _parked.has_value(); }
    std::optional<QString> parkedCause() const;
    int droppedCount() const { return _droppedCount; }
    bool flushTimerRunning() const { return _flushTimerRunning; }
    const AnalyticsConfig& config() const { return _config; }
    // The sends and flushes running in the background.
    TaskScope& tasks() { return _tasks; }

    // A version-4 UUID from a secure random source, in lower case.
    static QString _randomSendId();
    // The "duplicates" number of a success answer's body, or none.
    static std::optional<std::int64_t> _duplicatesOf(const QString& text);

private:
    struct Batch {
        std::vector<Json> events;
        std::optional<QString> token;
        QString sendId;
    };
    struct PostResult {
        std::optional<QString> cause;
        std::optional<std::int64_t> duplicates;
    };
    struct Parked {
        Batch batch;
        QString cause;
    };

    void enqueue(const QString& name, const Json& props);
    std::optional<Batch> _detachBatch();
    QCoro::Task<> _send(Batch batch, std::optional<QString> firstCause);
    QCoro::Task<PostResult> _post(const Batch& batch);
    void _drop(const QString& cause, int count);
    void _sendOutcome(const QString& result, const QString& cause, std::int64_t events,
                      std::optional<std::int64_t> duplicates);
    void startFlushTimer();
    void cancelFlushTimer();
    void reportError(std::exception_ptr error);
    std::vector<BackgroundReport*>& registry(TelemetryRegistry which);
    const std::vector<BackgroundReport*>& registry(TelemetryRegistry which) const;

    AnalyticsConfig _config;
    Clock* _clock;
    std::unique_ptr<HttpClient> _http;
    // Cleared first on destruction, so that a send that is still under way
    // touches nothing of this hub when it resumes.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    Observer _eventObserver;
    Observer _messageObserver;
    FailureObserver _failureObserver;
    RevisionHook _revisionHook;
    ErrorHook _errorHook;
    AttemptObserver _attemptObserver;

    std::vector<Json> _queue;
    std::optional<QString> _queueToken;
    int _queuedCount = 0;
    std::vector<Event> _recorded;
    bool _flushTimerRunning = false;
    quint64 _flushTimerGeneration = 0;
    std::optional<Parked> _parked;
    int _droppedCount = 0;
    std::optional<QString> _firstDropCause;
    std::optional<std::int64_t> _backgroundStart;
    std::int64_t _awayTotal = 0;

    QString _currentSource = QStringLiteral("local");
    std::vector<BackgroundReport*> _attempts;
    std::vector<BackgroundReport*> _viewing;
    std::vector<BackgroundReport*> _playback;
    std::vector<BackgroundReport*> _friction;
    std::map<QString, std::int64_t> _controlSeen;
    int _controlCount = 0;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("analytics")};
};

}  // namespace orvelle
