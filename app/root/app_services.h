#pragma once
// The one container of the application's long-lived services. `create` builds
// and wires them in a fixed order once at start-up; screens read them through
// the getters. Services that have not joined the app yet have no field here.

#include "app/auth/login_handoff.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"
#include "app/core/client_identity.h"
#include "app/core/dev_config.h"
#include "app/player/screen_services.h"
#include "ov_protocol/ov_api_client.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

class Analytics;
class AudioExtractor;
class ExtractScratch;
class RemoteAudioPlanner;
class GatewayResumeCheck;
class MediaGateway;
class AppSettings;
class AppTranslationApi;
class AppLifecycle;
class DesktopBackgroundHost;
class WholeVideoRuns;
class AuthService;
class DemoSample;
class ErrorReporter;
class FailureFixes;
class FailureSceneReporter;
class Favorites;
class History;
class InstallTelemetry;
class Library;
class MessageCenter;
class Metrics;
class OfflineCaptions;
class PreferencesStore;
class ReleaseService;
class SituationCopyReader;

struct PackageInfo {
    QString version;
    QString buildNumber;
};

// The client headers sent with every service request.
HttpHeaders clientHeaders(const QString& version);

class AppServices : public QObject, public ScreenServices {
    Q_OBJECT
public:
    ~AppServices() override;

    // Builds every service in order; the first failure fails the whole creation.
    static QCoro::Task<std::unique_ptr<AppServices>> create();

    const DevConfig& devConfig() const { return _devConfig; }
    Metrics& metrics() const override { return *_metrics; }
    PreferencesStore& preferences() const override { return *_preferences; }
    AuthService& auth() const override { return *_auth; }
    Analytics& analytics() const override { return *_analytics; }
    AppSettings& settings() const override { return *_settings; }
    Library& library() const override { return *_library; }
    Favorites& favorites() const { return *_favorites; }
    History& history() const { return *_history; }
    ReleaseService& release() const { return *_release; }
    ReleaseService* releaseService() const override { return _release.get(); }
    int wholeVideoConcurrency() const override;
    FailureFixes* failureFixes() const override { return _failureFixes.get(); }
    nlohmann::ordered_json webConfig() const override;
    WebSpeedPolicy speed() const override;
    std::optional<AdaptivePrefetch> watchPrefetch() const override;
    ErrorReporter& errorReporter() const { return *_errorReporter; }
    FailureSceneReporter* failureScenes() const override { return _failureScenes.get(); }
    InstallTelemetry& installTelemetry() const { return *_installTelemetry; }
    const HttpHeaders& headers() const { return _headers; }
    const ClientDeviceIdentity& identity() const { return _identity; }
    const QString& version() const { return _package.version; }
    const QString& buildNumber() const { return _package.buildNumber; }
    QString appVersion() const override { return _package.version; }
    QString appBuildNumber() const override { return _package.buildNumber; }
    QString origin() const { return _origin; }
    // The per-run directory for extracted audio ("ov-audio…" in the temporary directory).
    QString extractScratch() const;
    AudioExtractor& extractor() const override { return *_extractor; }
    // The local media gateway, listening on 127.0.0.1.
    MediaGateway& gateway() const { return *_gateway; }

    // The subtitle panel's share: headers, caption presets and their change, the error reporter.
    HttpHeaders clientHeaders() const override { return _headers; }
    CaptionPresetMap captionPresets() const override;
    QMetaObject::Connection onConfigChanged(QObject* context, std::function<void()> callback) const override;
    ErrorReporter* uncaughtErrors() const override { return _errorReporter.get(); }

    // The user's target language.
    QString targetLanguage() const override;
    // True when a non-empty token is present.
    bool canTranslate() const override;
    std::optional<QString> token() const;
    // True while neither a translation was started nor a target language chosen.
    bool needsTargetLanguageChoice() const override;

    // The translation client; starts a configuration refresh first.
    OvApiClient api() override;
    AppTranslationApi& translationApi();
    // Made on first use: the situation texts and the built-in demo clip.
    SituationCopyReader& situationCopy();
    void readSituationCopy() override;
    DemoSample& demoSample() override;
    // The offline store of finished windows' cues.
    OfflineCaptions& offlineCaptions() const override { return *_offlineCaptions; }
    // The application's whole-video runs, for the life of the container.
    WholeVideoRuns* wholeVideoRuns() const override { return _wholeVideoRuns.get(); }
    // Resumed, inactive, hidden, detached: one source for every observer.
    AppLifecycle& lifecycle() const { return *_lifecycle; }
    AppLifecycle* appLifecycle() const override { return _lifecycle.get(); }
    MediaGateway* mediaGateway() const override { return _gateway.get(); }
    // The service's messages and the memory of translation outcomes; built last.
    MessageCenter& messages() const { return *_messages; }

    // The container's sign-in hand-off, and the one in progress (none once
    // the container is made and again once the root is ready).
    LoginHandoff& loginHandoff() { return _loginHandoff; }
    const std::optional<LoginHandoff>& pendingLogin() const { return _pendingLogin; }
    void setPendingLogin(LoginHandoff handoff) { _pendingLogin = std::move(handoff); }
    void clearPendingLogin() { _pendingLogin.reset(); }

    // The steps of `create` in the order they ran, for diagnostics.
    const QStringList& startupSteps() const { return _startupSteps; }

    // The quit path: cancels every service's background work, the newest
    // service first, awaits it within `bound` and logs what was still running.
    // The work of `users` (the root and its screens, in their creation order)
    // goes before any service's, within the same bound.
    QCoro::Task<> dispose(std::chrono::milliseconds bound, std::vector<TaskScope*> users = {});

    // Called by the auth service after every session change.
    void _onSessionChanged();

private:
    AppServices() = default;

    DevConfig _devConfig;
    PackageInfo _package;
    QString _origin;
    HttpHeaders _headers;
    std::unique_ptr<Metrics> _metrics;
    std::unique_ptr<PreferencesStore> _preferences;
    std::unique_ptr<AuthService> _auth;
    std::unique_ptr<MediaGateway> _gateway;
    std::unique_ptr<GatewayResumeCheck> _gatewayResumeCheck;
    std::unique_ptr<Analytics> _analytics;
    std::unique_ptr<AppSettings> _settings;
    std::unique_ptr<InstallTelemetry> _installTelemetry;
    std::unique_ptr<ReleaseService> _release;
    std::unique_ptr<FailureFixes> _failureFixes;
    std::unique_ptr<FailureSceneReporter> _failureScenes;
    ClientDeviceIdentity _identity;
    std::unique_ptr<ExtractScratch> _extractScratch;
    std::unique_ptr<RemoteAudioPlanner> _remotePlanner;
    std::unique_ptr<AudioExtractor> _extractor;
    std::unique_ptr<Library> _library;
    std::unique_ptr<Favorites> _favorites;
    std::unique_ptr<History> _history;
    std::unique_ptr<ErrorReporter> _errorReporter;
    std::unique_ptr<AppTranslationApi> _translationApi;
    std::unique_ptr<SituationCopyReader> _situationCopy;
    std::unique_ptr<DemoSample> _demoSample;
    std::unique_ptr<OfflineCaptions> _offlineCaptions;
    std::unique_ptr<AppLifecycle> _lifecycle;
    std::unique_ptr<DesktopBackgroundHost> _backgroundHost;
    // Last: its runs are disposed before anything they use goes.
    std::unique_ptr<WholeVideoRuns> _wholeVideoRuns;
    std::unique_ptr<MessageCenter> _messages;
    LoginHandoff _loginHandoff;
    std::optional<LoginHandoff> _pendingLogin;
    QStringList _startupSteps;
    // The container's own background work; gone before the services it uses.
    TaskScope _tasks{QStringLiteral("app services")};
};

}  // namespace orvelle
