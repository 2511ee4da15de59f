/*
 * Builds the objects the application runs on, hands them out and ends their work at quit. create()
 * makes them one by one in a coroutine, each from what came before, and ties them together with
 * callbacks that mostly hold raw pointers to their neighbours, so those pointers are good only as
 * long as the container lives. Where two services need each other, the older one gets a hook once
 * the newer exists. dispose() ends background work newest first, and the getters at the end pass
 * calls on to the current sign-in, settings and release state.
 */
#include "app/root/app_services.h"

#include "app/auth/auth_service.h"
#include "app/auth/login_event_props.h"
#include "app/core/app_lifecycle.h"
#include "app/core/base/async.h"
#include "app/core/client_identity.h"
#include "app/core/desktop_background_host.h"
#include "app/core/desktop_window.h"
#include "app/core/failure_fixes.h"
#include "app/core/install_facts.h"
#include "app/core/service_origin.h"
#include "app/core/situation_copy.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/history.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/theme.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/demo_sample.h"
#include "app/extraction/extract_scratch.h"
#include "app/extraction/remote_audio_planner.h"
#include "app/root/app_translation_api.h"
#include "app/shell/keep_awake.h"
#include "app/shell/release_service.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/failure_scenes.h"
#include "app/telemetry/messages/message_center.h"
#include "app/telemetry/metrics.h"
#include "app/translation/gateway_resume_check.h"
#include "app/translation/gateway_revive.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_runs.h"
#include "ov_gateway/media_gateway.h"
#include "ov_protocol/runtime_policy.h"

#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <stdexcept>

namespace orvelle {

// The same list goes to sign-in, analytics, release, failure reports and messages, and the root
// reads the distribution back from it for its "app_open" event.
HttpHeaders clientHeaders(const QString& version) {
    return {
        {"X-OV-Client-Kind", "app"},
        {"X-OV-Client-Version", version.toUtf8()},
        // The service knows this client only as "mac".
        {"X-OV-Client-Distribution", "mac"},
    };
}

// Also runs when create() throws half way. The container then holds only the members made so far,
// which is why each is tested.
AppServices::~AppServices() {
    // The last open is summed up while the gateway still holds its figures.
    if (_metrics)
        _metrics->summarize();
    // Cues kept since the last batched write are not lost at quit.
    if (_offlineCaptions)
        _offlineCaptions->flush();
}

// Scopes are only gathered here; disposeInReverse() does the ending within `bound`. A new service
// with a task scope needs its entry at the place where create() builds it, or its work is not
// waited for.
QCoro::Task<> AppServices::dispose(std::chrono::milliseconds bound, std::vector<TaskScope*> users) {
    // In creation order; the newest is disposed first, so nothing stops
    // while a service made after it may still be using it.
    std::vector<TaskScope*> scopes;
    // The application's route gate outlives every claimer: it goes last.
    scopes.push_back(&appRouteGate().tasks());
    if (_auth)
        scopes.push_back(&_auth->tasks());
    if (_gateway)
        scopes.push_back(&_gateway->tasks());
    if (_gatewayResumeCheck)
        scopes.push_back(&_gatewayResumeCheck->tasks());
    if (_analytics)
        scopes.push_back(&_analytics->tasks());
    if (_release)
        scopes.push_back(&_release->tasks());
    if (_failureScenes)
        scopes.push_back(&_failureScenes->tasks());
    if (_extractor)
        scopes.push_back(&_extractor->tasks());
    if (_wholeVideoRuns)
        scopes.push_back(&_wholeVideoRuns->tasks());
    if (_errorReporter)
        scopes.push_back(&_errorReporter->tasks());
    if (_messages)
        scopes.push_back(&_messages->tasks());
    // Later entries end earlier. With users {A, B} the order is B, A, the container's own tasks,
    // the messages, and so on back to sign-in and at last the route gate.
    scopes.push_back(&_tasks);
    scopes.insert(scopes.end(), users.begin(), users.end());
    auto disposing = disposeInReverse(std::move(scopes), bound);
    // These are the names of scopes that did not finish in time. They are only logged, and the
    // quit goes on.
    const QStringList left = co_await std::move(disposing);
    if (!left.isEmpty())
        qWarning().noquote() << "still running at quit:" << left.join(QStringLiteral(", "));
}

// An exception from any step leaves through the coroutine and destroys the partly built container;
// the root's _boot() catches it and reports it.
QCoro::Task<std::unique_ptr<AppServices>> AppServices::create() {
    std::unique_ptr<AppServices> s(new AppServices());
    // A name is added after its step is done, so the list shows what was completed, in order. The
    // reference to `s` holds across the awaits because both live in the coroutine's frame.
    auto step = [&s](const char* name) { s->_startupSteps << QString::fromLatin1(name); };

    // Comes first because sign-in, the gateway, analytics and the extractor all get callbacks that
    // mark into it.
    s->_metrics = std::make_unique<Metrics>();
    step("metrics");

    s->_devConfig = co_await DevConfig::load();
    step("dev_config");

    s->_metrics->setLogFile(QDir(co_await DevConfig::configDir()).filePath(QStringLiteral("ov-diagnostics.log")));
    step("diagnostics_log");

    s->_package = {QStringLiteral(ORVELLE_VERSION), QStringLiteral("1")};
    step("package_info");

    s->_preferences = std::make_unique<PreferencesStore>();
    step("preferences");

    // The identity is kept in the preferences, so the store has to exist before this.
    DeviceIdentityLoader identityLoader(DeviceIdentityLoader::preferencesActions(*s->_preferences));
    s->_identity = co_await identityLoader.load();
    step("identity");

    s->_origin = serviceOrigin();
    s->_headers = orvelle::clientHeaders(s->_package.version);
    step("client_headers");

    // Raw pointers such as this one stay good when the container is handed on: moving its
    // unique_ptr does not move the container or the services inside it.
    Metrics* metrics = s->_metrics.get();
    AuthService::Options authOptions;
    authOptions.mark = [metrics](const QString& name, const nlohmann::ordered_json& props) {
        metrics->mark(name, props);
    };
    s->_auth = std::make_unique<AuthService>(s->_origin, s->_headers, std::move(authOptions));
    // The stored sign-in is loaded before services that ask for a token are built.
    co_await s->_auth->load();
    step("auth");

    s->_gateway = std::make_unique<MediaGateway>(
        [metrics](const QString& name, const nlohmann::ordered_json& props) { metrics->mark(name, props); });
    co_await s->_gateway->start();
    step("gateway");
    MediaGateway* gateway = s->_gateway.get();
    // The figures are read from the gateway at the moment they are asked for, not copied here, so
    // the gateway must still exist when metrics are summed up.
    s->_metrics->setGatewayStats([gateway] { return gateway->stats.toJson(); });
    // The one lifecycle source every observer below follows.
    s->_lifecycle = std::make_unique<AppLifecycle>();
    // The window has to be registered by now. The entry calls initDesktopWindow() before it
    // creates the root, and so before this runs.
    s->_lifecycle->watch(DesktopWindowState::instance().window());
    // Every return to the foreground makes sure the gateway still listens.
    s->_gatewayResumeCheck = std::make_unique<GatewayResumeCheck>(
        [gateway]() { return gateway->ensureListening(); }, std::chrono::milliseconds(0));
    s->_gatewayResumeCheck->watchApplication(*s->_lifecycle);
    step("gateway_resume_check");
    // Sessions check the gateway through this after a failed capture of its media.
    setGatewayRevive(makeGatewayRevive(GatewayReviveOps::forGateway(*gateway)));

    AuthService* auth = s->_auth.get();
    AnalyticsConfig analyticsConfig;
    analyticsConfig.origin = s->_origin;
    analyticsConfig.deviceId = s->_identity.installationId.value_or(QString());
    analyticsConfig.form = QString::fromLatin1(telemetryForm);
    analyticsConfig.headers = s->_headers;
    analyticsConfig.metric = [metrics](const QString& name, const nlohmann::ordered_json& props) {
        metrics->mark(name, props);
    };
    analyticsConfig.os = QString::fromLatin1(appOs);
    // A function rather than a value, because the token changes as the user signs in and out. The
    // failure scenes, the error reporter and the messages get the same kind of callback.
    analyticsConfig.token = [auth] { return auth->token(); };
    analyticsConfig.version = s->_package.version;
    s->_analytics = std::make_unique<Analytics>(std::move(analyticsConfig));
    step("analytics");
    resumeStoredBatches(*s->_preferences);
    s->_analytics->track(QStringLiteral("identity_init"), s->_identity.observation());

    Analytics* analytics = s->_analytics.get();
    // Analytics marks into metrics, and metrics forwards to analytics, so the two form a ring. A
    // change that makes fromMetric() mark on each call would send events round without end.
    s->_metrics->setForward([analytics](const QString& name, const nlohmann::ordered_json& props) {
        analytics->fromMetric(name, props);
    });

    s->_settings = co_await AppSettings::load(*s->_preferences);
    step("settings");

    AppSettings* settings = s->_settings.get();
    s->_installTelemetry = std::make_unique<InstallTelemetry>(
        *s->_preferences, analytics->trackCallback(), [settings] { settings->markTranslationStarted(); });
    InstallTelemetry* install = s->_installTelemetry.get();
    // The root's _acquisitionPrompt() later wraps this observer and goes on calling it. A second
    // plain setEventObserver() elsewhere would silence the install telemetry.
    s->_analytics->setEventObserver(
        [install](const QString& name, const nlohmann::ordered_json& props) { install->observe(name, props); });

    ReleaseService::Options releaseOptions;
    releaseOptions.configUri = QUrl(s->_origin + QStringLiteral("/downloads/client-config.json"));
    releaseOptions.headers = s->_headers;
    releaseOptions.onAppWeb = [analytics](const nlohmann::ordered_json& record) {
        analytics->track(QStringLiteral("app_web_config"), record);
    };
    releaseOptions.platform = QString::fromLatin1(appOs);
    releaseOptions.preferences = s->_preferences.get();
    releaseOptions.appVersion = s->_package.version;
    releaseOptions.windowsZip = releaseOptions.platform == QLatin1String("windows");
    s->_release = std::make_unique<ReleaseService>(std::move(releaseOptions));
    step("release");
    ReleaseService* release = s->_release.get();
    // Revisions reach the release service from two sides: here from analytics, and from the
    // translation client through onRevision.
    s->_analytics->setRevisionHook([release](const QString& rev) { release->noteRevision(rev); });
    // A reported failure that a newer version fixes waits for the player's notice.
    s->_failureFixes = std::make_unique<FailureFixes>();
    s->_failureFixes->setLookup([release](const QString& code, const std::optional<QString>& source,
                                          const std::optional<QString>& reason) {
        return release->fixFor(code, source, reason);
    });
    FailureFixes* fixes = s->_failureFixes.get();
    // Analytics passes on failures, and the lookup set above lets the fixes ask the release
    // service about the same code, source and reason.
    s->_analytics->setFailureObserver([fixes](bool window, const QString& code, const std::optional<QString>& source,
                                              const std::optional<QString>& reason) {
        fixes->failed(window, code, source, reason);
    });
    // The gateway's switches follow the speed policy held at each use.
    gateway->extractHead = [release] { return release->speed().extractHead; };
    gateway->hedgeSteady = [release] { return release->speed().hedgeSteady; };

    // Every sign-in step is a diagnostics mark; every outcome an "app_login" event.
    s->_auth->setOnLoginStep([metrics](const QString& name, const nlohmann::ordered_json& props) {
        // The step's name goes in first and the properties are copied after it: a step "opened"
        // with {"ms": 120} gives {"step": "opened", "ms": 120}. A property that is itself called
        // "step" would replace the name.
        nlohmann::ordered_json mark = {{"step", name.toStdString()}};
        for (const auto& [key, value] : props.items())
            mark[key] = value;
        metrics->mark(QStringLiteral("app_login_step"), mark);
    });
    s->_auth->setOnLoginOutcome(
        [analytics, auth](LoginOutcome outcome) { analytics->track(QStringLiteral("app_login"), loginEventProps(outcome, *auth)); });

    FailureSceneConfig scenesConfig;
    scenesConfig.origin = s->_origin;
    scenesConfig.buildNumber = s->_package.buildNumber;
    scenesConfig.deviceId = s->_identity.installationId.value_or(QString());
    scenesConfig.headers = s->_headers;
    scenesConfig.loss = [metrics](const QString& reason, int count) {
        metrics->mark(QStringLiteral("failure_scene_loss"),
                      nlohmann::ordered_json{{"reason", reason.toStdString()}, {"count", count}});
    };
    scenesConfig.platform = QString::fromLatin1(appOs);
    scenesConfig.preferences = s->_preferences.get();
    scenesConfig.token = [auth] { return auth->token(); };
    scenesConfig.version = s->_package.version;
    s->_failureScenes = std::make_unique<FailureSceneReporter>(std::move(scenesConfig));
    // Sign-in reports failures here, while the reporter needs sign-in for its token. Building
    // sign-in first and handing it the reporter afterwards resolves the circle.
    s->_auth->setFailureScenes(s->_failureScenes.get());
    step("failure_scenes");

    // Directories left by runs that ended without cleaning up go first.
    ExtractScratch::sweepStale();
    // The planner and the extractor both work in this one directory.
    s->_extractScratch = std::make_unique<ExtractScratch>();
    step("extract_scratch");

    s->_library = co_await Library::load();
    step("library");
    s->_favorites = co_await Favorites::load();
    step("favorites");
    s->_history = co_await History::load();
    step("history");
    // Before the planner and the extractor: the stores are all there before
    // anything that works for the player.
    s->_offlineCaptions = co_await OfflineCaptions::load();
    s->_offlineCaptions->observe(*s->_lifecycle);
    step("offline_captions");

    s->_remotePlanner = std::make_unique<RemoteAudioPlanner>(
        s->_extractScratch->path(),
        [metrics](const QString& name, const QVariantMap& props) {
            // The planner speaks Qt's variants and metrics takes nlohmann JSON, so compact text
            // serves as the bridge. The keys arrive sorted, because QVariantMap keeps them so.
            const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(props)).toJson(QJsonDocument::Compact);
            metrics->mark(name, nlohmann::ordered_json::parse(json.toStdString()));
        },
        // Read afresh each time: the switch follows the current web configuration.
        [release] { return release->speed().earlyYield; });
    step("remote_planner");

    s->_extractor = std::make_unique<AudioExtractor>(
        s->_extractScratch->path(),
        [metrics](const QString& name, const nlohmann::ordered_json& props) { metrics->mark(name, props); },
        // Ends the gateway reads still held for a finished capture.
        [gateway](const QString& address) {
            // Captures also come from places the gateway does not serve. A local path or an https
            // address fails this test and leaves the gateway alone.
            const QUrl url(address);
            if (url.isValid() && url.scheme() == QLatin1String("http"))
                gateway->release(url);
        },
        s->_remotePlanner.get());
    step("extractor");

    // The runs keep the computer awake while they prepare subtitles.
    s->_backgroundHost = std::make_unique<DesktopKeepAwakeHost>(KeepAwake::platform());
    // Made after the host, which it is given by reference.
    s->_wholeVideoRuns = std::make_unique<WholeVideoRuns>(*s->_backgroundHost);
    s->_wholeVideoRuns->observe(*s->_lifecycle);
    step("whole_video_runs");

    ErrorReporterConfig reporterConfig;
    reporterConfig.origin = s->_origin;
    reporterConfig.deviceId = s->_identity.installationId.value_or(QString());
    reporterConfig.form = QString::fromLatin1(telemetryForm);
    reporterConfig.headers = s->_headers;
    reporterConfig.os = QString::fromLatin1(appOs);
    reporterConfig.token = [auth] { return auth->token(); };
    reporterConfig.version = s->_package.version;
    s->_errorReporter = std::make_unique<ErrorReporter>(std::move(reporterConfig));
    FailureSceneReporter* scenes = s->_failureScenes.get();
    // Errors cross both ways: the reporter passes global failures on to the scenes, and the scenes
    // pass their own errors back through the hook below. The reporter's second argument is not
    // used here.
    s->_errorReporter->setGlobalFailure([scenes](const ErrorInfo& error, const QString&, const QString& stage) {
        scenes->reportGlobal(error, stage);
    });
    ErrorReporter* errors = s->_errorReporter.get();
    // A hook that is already set is kept.
    if (!scenes->hasErrorHook()) {
        scenes->setErrorHook([errors](const ErrorInfo& error, const QString& stack) {
            errors->reportLater(error, QStringLiteral("error"), stack);
        });
    }
    step("error_reporter");

    step("container");
    // Done before the container is handed out, so nobody receives it with a sign-in still pending.
    s->clearPendingLogin();
    ErrorReporter* reporter = s->_errorReporter.get();
    // Metrics and analytics are older than the reporter, so their error hooks can be set only now.
    // Metrics hands over text and analytics an exception pointer, hence described() here and of()
    // below.
    s->_metrics->setErrorHook([reporter](const QString& error, const QString& stack) {
        reporter->reportLater(ErrorInfo::described(error), QStringLiteral("error"), stack);
    });
    s->_analytics->setErrorHook([reporter](std::exception_ptr error, const QString& stack) {
        reporter->reportLater(ErrorInfo::of(error), QStringLiteral("error"), stack);
    });

    MessageCenterConfig messagesConfig;
    messagesConfig.origin = s->_origin;
    messagesConfig.headers = s->_headers;
    messagesConfig.stateFile = QDir(applicationSupportDir()).filePath(QStringLiteral("ov-messages.json"));
    messagesConfig.platform = QString::fromLatin1(appOs);
    messagesConfig.appVersion = s->_package.version;
    messagesConfig.token = [auth] { return auth->token(); };
    AppLifecycle* lifecycle = s->_lifecycle.get();
    messagesConfig.foreground = [lifecycle] { return lifecycle->state() == AppLifecycleState::resumed; };
    // Asked anew on each call with the current UTC time, so an announcement can become due, or
    // stop being due, without a new configuration.
    messagesConfig.dueAnnouncements = [release] {
        QStringList ids;
        for (const Announcement& announcement : release->due(QDateTime::currentDateTimeUtc()))
            ids << announcement.id;
        return ids;
    };
    s->_messages = std::make_unique<MessageCenter>(std::move(messagesConfig));
    auto loadingMessages = s->_messages->load();
    // The saved state is read before the observers are connected and before the first refresh
    // starts, so neither works on an unloaded message center.
    co_await loadingMessages;
    // Held weakly, unlike the pointers above: once the message center is gone, the analytics
    // observers below do nothing.
    QPointer<MessageCenter> messages(s->_messages.get());
    s->_analytics->setMessageObserver([messages](const QString& name, const nlohmann::ordered_json& props) {
        if (messages)
            messages->observe(name, props);
    });
    s->_analytics->setAttemptObserver(
        [messages](const QString& attempt, const QString& source, const std::optional<QString>& siteHost) {
            if (messages)
                messages->attemptStarted(attempt, source, siteHost);
        });
    // Due announcements come from the release service, so its change is passed on as a change of
    // the messages.
    QObject::connect(release, &ReleaseService::changed, messages.data(), &MessageCenter::changed);
    QObject::connect(lifecycle, &AppLifecycle::changed, messages.data(), &MessageCenter::didChangeAppLifecycleState);
    // Started but not awaited, so startup does not wait for the result.
    s->_messages->tasks().start(s->_messages->refresh(true), "messages refresh");
    step("messages");

    AppServices* self = s.get();
    // Set last because _onSessionChanged() uses the messages, the runs and the release service.
    // Set before the sign-in was loaded, it could have run on a half-built container.
    s->_auth->setOnSessionChanged([self] { self->_onSessionChanged(); });
    co_return s;
}

QString AppServices::extractScratch() const { return _extractScratch->path(); }

// Missing and empty tokens both count as a no. Whether the service would still accept the token is
// not checked.
bool AppServices::canTranslate() const {
    const auto t = token();
    return t && !t->isEmpty();
}

// This and the getters that follow use their service without a null test, so they may be called
// only on a container that create() has returned.
std::optional<QString> AppServices::token() const { return _auth->token(); }

nlohmann::ordered_json AppServices::webConfig() const { return _release->webConfig(); }

WebSpeedPolicy AppServices::speed() const { return _release->speed(); }

std::optional<AdaptivePrefetch> AppServices::watchPrefetch() const { return _release->watchPrefetch(); }

int AppServices::wholeVideoConcurrency() const { return _release->wholeVideoConcurrency(); }

CaptionPresetMap AppServices::captionPresets() const { return _release->captionPresets(); }

// The connection ends by itself when `context` or the release service is destroyed; the returned
// handle lets a caller end it sooner.
QMetaObject::Connection AppServices::onConfigChanged(QObject* context, std::function<void()> callback) const {
    return QObject::connect(_release.get(), &ReleaseService::changed, context, std::move(callback));
}

QString AppServices::targetLanguage() const { return _settings->targetLanguage(); }

// Either fact is enough to stop asking: a user who has started a translation is not asked, even if
// the target language was never chosen by hand.
bool AppServices::needsTargetLanguageChoice() const {
    return !_settings->hasStartedTranslation() && !_settings->targetLanguageChosen();
}

// Built on first use and then kept, so the returned reference stays good for the container's life.
// Token and policy are looked up through the callbacks, which lets one object serve successive
// accounts.
AppTranslationApi& AppServices::translationApi() {
    if (!_translationApi) {
        AuthService* auth = _auth.get();
        ReleaseService* release = _release.get();
        _translationApi = std::make_unique<AppTranslationApi>(
            QUrl(_origin), _headers,
            AppTranslationApi::Callbacks{
                .tokenOf = [auth] { return auth->token().value_or(QString()); },
                .sessionOf = [auth] { return auth->sessionChanges(); },
                .policyOf = [release] { return RuntimePolicy(release->webConfig()); },
                .onUpgradeRequired = [release](std::optional<QString> min) { release->upgradeRequired(std::move(min)); },
                .onRevision = [release](const QString& rev) { release->noteRevision(rev); },
                .identityHeaderOf = [this] { return _identity.header(); },
            });
    }
    return *_translationApi;
}

OvApiClient AppServices::api() {
    // Each request for a client also prompts the release service to refresh. Nothing is awaited
    // here.
    _release->refresh();
    return translationApi().api();
}

SituationCopyReader& AppServices::situationCopy() {
    if (!_situationCopy)
        _situationCopy = std::make_unique<SituationCopyReader>(_auth->baseUrl(), _headers);
    return *_situationCopy;
}

void AppServices::readSituationCopy() {
    // The reader is passed as a parameter, because a coroutine lambda's captures would be gone
    // after the first suspension. Running in _tasks lets dispose() end the read before the older
    // services.
    _tasks.start(
        [](SituationCopyReader* reader) -> QCoro::Task<> {
            auto reading = reader->read();
            co_await std::move(reading);
        }(&situationCopy()),
        "situation copy read");
}

DemoSample& AppServices::demoSample() {
    // The directory is given as a function, so it is not looked up here.
    if (!_demoSample)
        _demoSample = std::make_unique<DemoSample>(QStringLiteral(ORVELLE_DEMO_MEDIA_SHA256), [] { return applicationSupportDir(); });
    return *_demoSample;
}

void AppServices::_onSessionChanged() {
    if (_messages)
        _messages->tasks().start(_messages->refresh(true), "messages refresh");
    // No run goes on submitting under the account that left: each removal
    // disposes its preparer, which ends its lanes and gives its route back.
    // Before the client closes, so the sends it ends find their runs over
    // instead of retrying on the next account's client.
    if (_wholeVideoRuns)
        _wholeVideoRuns->removeAll();
    // Comes last, after the runs are gone. If no translation was asked for yet, this call builds
    // the client and then invalidates it.
    translationApi().invalidate();
}

}  // namespace orvelle
