#pragma once
// What the screens read of the application's services. The container
// implements it; screens depend on this interface, never on the container.

#include "app/core/base/http_client.h"
#include "app/core/store/caption_preset.h"
#include "app/web/speed_policy.h"
#include "ov_protocol/ov_api_client.h"
#include "ov_protocol/window_scheduler.h"

#include <nlohmann/json.hpp>

#include <QMetaObject>
#include <QString>

#include <functional>
#include <optional>

namespace orvelle {

class Analytics;
class AppLifecycle;
class AppSettings;
class AudioExtractor;
class AuthService;
class DemoSample;
class ErrorReporter;
class FailureFixes;
class FailureSceneReporter;
class Library;
class MediaGateway;
class Metrics;
class OfflineCaptions;
class PreferencesStore;
class ReleaseService;
class WholeVideoRuns;

class ScreenServices {
public:
    virtual ~ScreenServices() = default;

    virtual Metrics& metrics() const = 0;
    virtual PreferencesStore& preferences() const = 0;
    virtual AuthService& auth() const = 0;
    virtual Analytics& analytics() const = 0;
    virtual AppSettings& settings() const = 0;
    virtual Library& library() const = 0;
    virtual AudioExtractor& extractor() const = 0;
    // The offline store of finished windows' cues.
    virtual OfflineCaptions& offlineCaptions() const = 0;
    // Made on first use.
    virtual DemoSample& demoSample() = 0;
    // The application's whole-video runs; none where there is no registry.
    virtual WholeVideoRuns* wholeVideoRuns() const { return nullptr; }
    // How many windows a whole-video run works on at once: 1 until the
    // client configuration was fetched with a whole-video section, else its
    // concurrency (1 to 4).
    virtual int wholeVideoConcurrency() const { return 1; }
    // Where failure scenes are recorded; none records nothing.
    virtual FailureSceneReporter* failureScenes() const { return nullptr; }
    // The client configuration service, the failures a newer version fixes
    // and the application's lifecycle; none where there are none.
    virtual ReleaseService* releaseService() const { return nullptr; }
    virtual FailureFixes* failureFixes() const { return nullptr; }
    virtual AppLifecycle* appLifecycle() const { return nullptr; }
    // The local media gateway that serves remote sources; none where there is none.
    virtual MediaGateway* mediaGateway() const { return nullptr; }

    // The app's version and build number from the package facts; empty while unknown.
    virtual QString appVersion() const { return {}; }
    virtual QString appBuildNumber() const { return {}; }

    // The client configuration every runtime policy is built from.
    virtual nlohmann::ordered_json webConfig() const = 0;
    // The speed policy held: the built-in one until the speed document is read.
    virtual WebSpeedPolicy speed() const = 0;
    // The service's watch-prefetch limits, a fresh copy on every read; none
    // when it publishes none.
    virtual std::optional<AdaptivePrefetch> watchPrefetch() const { return std::nullopt; }
    // The user's target language.
    virtual QString targetLanguage() const = 0;
    // True when a non-empty token is present.
    virtual bool canTranslate() const = 0;
    // True while neither a translation was started nor a target language chosen.
    virtual bool needsTargetLanguageChoice() const = 0;
    // The translation client; starts a configuration refresh first.
    virtual OvApiClient api() = 0;

    // The client headers of every service request.
    virtual HttpHeaders clientHeaders() const { return {}; }
    // The caption presets of the client configuration (the built-in ones
    // until it has any).
    virtual CaptionPresetMap captionPresets() const { return builtInCaptionPresets(); }
    // Calls `callback` each time the client configuration notifies, until
    // `context` goes; an empty connection where nothing notifies.
    virtual QMetaObject::Connection onConfigChanged(QObject* context, std::function<void()> callback) const {
        (void)context;
        (void)callback;
        return {};
    }
    // Starts fetching the service's situation texts, so that a notice finds
    // them at hand; nothing where there are none.
    virtual void readSituationCopy() {}
    // The reporter of errors nobody caught; none reports nothing.
    virtual ErrorReporter* uncaughtErrors() const { return nullptr; }
};

}  // namespace orvelle
