#pragma once
// Failure scenes: one small record per failed operation, made only of codes
// and names (operation, stage, failure and cause codes, the error's type name
// and fingerprint), kept in a durable queue in the preferences store and
// delivered as the event "app_failure_scene". Scenes that had to be dropped
// are counted as losses, which the next delivered scene tells the service.
//
//   auto scene = reporter.begin("player_open");
//   ... on failure: reporter.record(scene, std::current_exception(), "open");

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"
#include "app/core/base/telemetry_codes.h"
#include "app/telemetry/error_reporter.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace orvelle {

class PreferencesStore;

// One started operation. Made by FailureSceneReporter::begin.
struct FailureSceneContext {
    QString operation;
    // A fresh UUID v4.
    QString operationId;
    // Lower-case hex SHA-256 of the session token at `begin`; none when signed out.
    std::optional<QString> identity;
    QString appVersion;
    QString appBuild;
    QString platform;
    std::optional<QString> attempt;
    // Seconds.
    std::optional<std::int64_t> windowStart;
};

// The optional parts of one record.
struct FailureSceneDetails {
    // Not a safe code: "window_failed" for the window operations, else "unknown".
    std::optional<QString> failureCode = std::nullopt;
    // Kept only for "whole_video" at "terminal_extract".
    std::optional<QString> extractStage = std::nullopt;
    std::optional<QString> safeCauseCode = std::nullopt;
    std::optional<QString> safeCauseMissing = std::nullopt;
    QString stack = {};
};

// An error as a scene sees it: the object (its identity, and its kind for the
// cause mappings) and what may be said of it. `of` also removes what an
// error's text may hold of the user's files.
struct FailureSceneError {
    std::exception_ptr error;
    ErrorInfo info;

    static FailureSceneError of(std::exception_ptr error);
    // An error known only by its facts (the entry's error hooks); it has no
    // identity, so it is never taken for one recorded before.
    static FailureSceneError described(ErrorInfo info);
};

// A state error of a flow, raised with its code as the message.
class SceneStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
std::exception_ptr sceneStateError(const QString& code);

struct FailureSceneConfig {
    QString origin;
    QString buildNumber;
    // Empty for none.
    QString deviceId;
    HttpHeaders headers;
    // (reason, unacknowledged count capped at 999)
    std::function<void(const QString& reason, int count)> loss;
    QString platform;
    PreferencesStore* preferences = nullptr;
    std::function<std::optional<QString>()> token;
    QString version;
    // The system clock when none.
    Clock* clock = nullptr;
    // Its own HTTP client when none.
    std::unique_ptr<HttpClient> http;
};

class FailureSceneReporter : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using ErrorHook = std::function<void(const ErrorInfo& error, const QString& stack)>;

    static inline const QString kPreference = QStringLiteral("ov.app.failure-scenes.v1");
    static constexpr int kOrdinaryCap = 20;
    static constexpr int kGlobalCap = 3;
    static constexpr int kRememberedErrors = 64;
    static constexpr std::size_t kEventBytes = 8192;
    static constexpr std::size_t kQueueRows = 64;
    static constexpr std::size_t kQueueBytes = 1'048'576;
    static constexpr std::int64_t kRowLifeMs = 86'400'000;
    static constexpr std::chrono::milliseconds kPoll{5'000};
    static constexpr std::chrono::milliseconds kSendTimeout{5'000};
    static constexpr qint64 kAnswerBytes = 4096;

    // Restores the stored queue at once.
    explicit FailureSceneReporter(FailureSceneConfig config, QObject* parent = nullptr);
    ~FailureSceneReporter() override;

    // Throws ArgumentError ("operation") for an operation outside the table.
    FailureSceneContext begin(const QString& operation, std::optional<QString> attempt = std::nullopt,
                              std::optional<std::int64_t> windowStart = std::nullopt);
    // Never throws; storing and delivery go on in the background.
    void record(const FailureSceneContext& context, const FailureSceneError& error, const QString& stage,
                const FailureSceneDetails& details = {});
    void record(const FailureSceneContext& context, std::exception_ptr error, const QString& stage,
                const FailureSceneDetails& details = {});
    // A scene of "global_unknown" at "framework_error" or "async_error".
    void reportGlobal(const ErrorInfo& error, const QString& stage);
    // One delivery pass; the reporter starts them itself.
    QCoro::Task<> flush();

    // Also sent as an error report: every error recorded at "terminal_unexpected".
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }
    bool hasErrorHook() const { return bool(_errorHook); }
    // The deliveries running in the background.
    TaskScope& tasks() { return _tasks; }

    const std::vector<Json>& rows() const { return _rows; }
    std::int64_t lossTotal() const { return _lossTotal; }
    std::int64_t lossAcknowledged() const { return _lossAcknowledged; }
    const QString& lossReason() const { return _lossReason; }
    bool retryArmed() const { return _timerArmed; }

    // Whether `stage` belongs to `operation`; false for an unknown operation.
    static bool stageOf(const QString& operation, const QString& stage);
    // The cause code and cause-missing value of an ordinary scene.
    static std::pair<QString, QString> causeOf(const QString& operation, const QString& stage,
                                               const QString& platform, const FailureSceneError& error,
                                               const FailureSceneDetails& details);
    static QString _failureCodeFor(const QString& operation, const std::optional<QString>& code);
    static std::optional<QString> _unlistedCause(const std::exception_ptr& error);
    // The identity of a token: hex SHA-256, none for an absent or empty one.
    static std::optional<QString> identityOf(const std::optional<QString>& token);

    enum class SendOutcome { accepted, rejected, other };
    // What an answer of the events endpoint says of delivery `id`.
    static SendOutcome readAnswer(int status, const QByteArray& contentType, const QByteArray& body,
                                  const std::string& id);

private:
    void _restore();
    bool _trim();
    void _loss(const QString& reason);
    bool _persist();
    void _schedule();
    Json _stateJson() const;
    std::optional<QString> _currentIdentity() const;
    QCoro::Task<SendOutcome> _send(Json row, std::optional<QString> token);
    Json* _findRow(const std::string& id);
    void _removeRow(const std::string& id);
    bool _remembered(const std::exception_ptr& error) const;
    void _remember(const std::exception_ptr& error);

    FailureSceneConfig _config;
    Clock* _clock;
    std::unique_ptr<HttpClient> _http;
    ErrorHook _errorHook;

    std::vector<Json> _rows;
    std::set<QString> _recordedOperations;
    std::deque<std::exception_ptr> _recordedErrors;
    std::set<QString> _recordedGlobalTypes;
    int _ordinaryScenes = 0;
    int _globalScenes = 0;
    bool _ordinaryLimitTaken = false;
    bool _globalLimitTaken = false;
    std::int64_t _lossTotal = 0;
    std::int64_t _lossAcknowledged = 0;
    QString _lossReason = QStringLiteral("limit");
    bool _flushing = false;
    bool _timerArmed = false;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("failure scenes")};
};

}  // namespace orvelle
