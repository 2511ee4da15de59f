#pragma once
// The one holder of what the service publishes as its client configuration:
// the release document, the values every runtime policy is built from, the
// speed policy, the caption presets and the web-media sections. Every
// document comes from one address and differs only in its "schema" query
// value. Each section is handed to its consumer and cached in the
// preferences stamped with that address; the caches are restored at
// construction, so a start without network works with the last delivered
// values.
//
// Freshness, back-off and the revision-hint cool-down are measured on the
// monotonic clock: a wall clock set back would otherwise hold every refresh
// (and the user's own update check) for as long as it was set back.

#include "app/auth/one_shot.h"
#include "app/core/app_release.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"
#include "app/core/release_prompts.h"
#include "app/core/store/caption_preset.h"
#include "app/web/app_web_policy.h"
#include "app/web/mse_buffer.h"
#include "app/web/site_switches.h"
#include "app/web/site_user_agent.h"
#include "app/web/speed_policy.h"
#include "app/web/web_config.h"
#include "ov_protocol/window_scheduler.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

class Clock;
class PreferencesStore;

class ReleaseService : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using AppWebCallback = std::function<void(const Json& record)>;
    using HintDelay = std::function<std::chrono::milliseconds()>;

    // Configuration bodies are read to this many bytes; a longer one is a
    // failed fetch. Well above every section's own limit.
    static constexpr qint64 kMaxBodyBytes = 1 << 20;
    // The cool-down after an accepted hinted read, and the least after any.
    static constexpr qint64 kHintCooldownMs = 10000;

    // The cache entries, each the JSON text of an object stamped "src".
    static constexpr const char* kWebConfigCache = "ov.web.config";
    static constexpr const char* kReleaseCache = "ov.release.config";
    static constexpr const char* kSitesCache = "ov.sites.config";
    static constexpr const char* kAdRulesCache = "ov.adRules.config";
    static constexpr const char* kAppWebCache = "ov.appWeb.config";
    static constexpr const char* kSwitchesCache = "ov.switches.config";
    static constexpr const char* kCaptionCaptureCache = "ov.caption.capture";
    static constexpr const char* kMetadataTracksCache = "ov.web.metadata-tracks";
    static constexpr const char* kMseCache = "ov.mse.config";
    static constexpr const char* kObsoleteProtectedCache = "ov.protected.config";

    struct Options {
        // The service origin followed by "/downloads/client-config.json";
        // its text is the "src" stamp of every cache entry.
        QUrl configUri;
        // The client identity headers; never a bearer token.
        HttpHeaders headers;
        // Told each distinct app-web outcome once per process.
        AppWebCallback onAppWeb;
        QString platform;
        PreferencesStore* preferences = nullptr;
        QString appVersion;
        bool windowsZip = false;
        // Wall and monotonic time and the hint timer; the system clock when none.
        Clock* clock = nullptr;
        // A uniformly random 0..4999 ms when none.
        HintDelay hintDelay;
    };

    explicit ReleaseService(Options options, QObject* parent = nullptr);
    ~ReleaseService() override;

    // True when the configuration is fresh (fetched now, or less than
    // `minInterval` ago; by default the runtime policy's refresh interval),
    // false when the main document was not obtained. Every caller during a
    // running refresh gets that refresh's result. Never fails.
    QCoro::Task<bool> refresh(std::optional<std::chrono::milliseconds> minInterval = std::nullopt);
    // The configuration refreshes running in the background.
    TaskScope& tasks() { return _tasks; }

    UpdateNeed need() const;
    bool hasOptionalUpdate() const { return need() == UpdateNeed::optional; }
    // A fresh copy with an empty history on every read; none when the last
    // speed document left it out or none is held.
    std::optional<AdaptivePrefetch> watchPrefetch() const;
    int wholeVideoConcurrency() const;
    const AppRelease& appRelease() const { return _appRelease; }
    std::optional<QString> minVersion() const { return _minVersion; }
    Json webConfig() const { return _webConfig; }
    const WebSpeedPolicy& speed() const { return _speed; }
    const CaptionPresetMap& captionPresets() const { return _captionPresets; }
    std::optional<UpdateFix> fixFor(const QString& code, const std::optional<QString>& source = std::nullopt,
                                    const std::optional<QString>& reason = std::nullopt) const;
    bool loaded() const { return _loaded; }
    // The running version, as the service was built with.
    const QString& appVersion() const { return _options.appVersion; }

    // A user-started update check is running.
    bool checking() const { return _checking; }
    void setChecking(bool checking) { _checking = checking; }

    // The optional-prompt and announcement state.
    QSet<QString> seenAnnouncements() const { return _prompts.seenAnnouncements(); }
    void markAnnouncementSeen(const QString& id) { _prompts.markAnnouncementSeen(id); }
    std::vector<Announcement> due(const QDateTime& now) const { return _prompts.due(now, _appRelease); }
    void markOptionalPrompted(const QDateTime& now) { _prompts.markOptionalPrompted(now, _appRelease.platformRelease); }
    OptionalPromptState promptState() { return _prompts.promptState(); }
    bool optionalPromptDueAt(const QDateTime& now) {
        return _prompts.optionalPromptDueAt(now, need(), _checking, _appRelease.platformRelease);
    }

    // The service demanded an upgrade: `need` is required for the rest of
    // the process.
    void upgradeRequired(std::optional<QString> minVersion);
    // A response carried "x-ov-config-rev"; a new revision re-reads the
    // speed document after a short random delay. Never fails.
    void noteRevision(const QString& value);

    // The web-media sections as held.
    const SiteSwitches& siteSwitches() const { return _siteSwitches; }
    const Json& switchValues() const { return _switchValues; }
    const SiteAdaptPolicy& siteAdapt() const { return _siteAdapt; }
    // Null stands for nothing.
    const Json& mseCapture() const { return _mseCapture; }
    // The built-in policy unless a delivered or cached one passed its check.
    const MseBufferPolicy& mseBuffer() const { return _mseBuffer; }
    const Json& captionCapture() const { return _captionCapture; }
    std::optional<qint64> demoSlowMs() const { return _demoSlowMs; }
    std::optional<int> notedRevision() const { return _notedRevision; }
    // A hinted re-read is scheduled or running.
    bool hintPending() const { return _hintPending; }

    // The readers of delivered documents, without the fetch. The refresh
    // calls them; so can anything that holds a document. `applyMainDocument`
    // throws JsonTypeError when the release document is refused, having
    // changed nothing.
    void applyMainDocument(const Json& document);
    bool applySpeedDocument(const Json& document, const QByteArray& revisionHeader, std::optional<int> noted);
    // "89", "51", "78", "28", "52", "59" or "80"; for "25" the schema "83"
    // worker lists (none: the fetch failed).
    void applySectionDocument(const QString& schema, const Json& document);
    void applyPresetsDocument(const Json& document, const std::optional<Json>& workers);

    // The whole value of 1 to 6 decimal digits; none for anything else.
    static std::optional<int> _revision(const QByteArray& value);

signals:
    void changed();

private:
    struct Fetched {
        int status = 0;
        Json document;  // discarded unless a UTF-8 JSON value
        QByteArray revision;
    };

    QCoro::Task<> _run(std::optional<std::chrono::milliseconds> minInterval, std::shared_ptr<OneShot<bool>> shot);
    QCoro::Task<bool> _refresh(std::optional<std::chrono::milliseconds> minInterval);
    QCoro::Task<Fetched> _fetch(QString schema, std::chrono::milliseconds timeout);
    QCoro::Task<bool> _readSpeed(std::chrono::milliseconds timeout, std::optional<int> noted);
    QCoro::Task<> _readSection(QString schema, std::chrono::milliseconds timeout);
    QCoro::Task<std::optional<Json>> _mseWorkerSites(std::chrono::milliseconds timeout);
    QCoro::Task<> _hinted(int revision);
    void _failed();

    void _readSiteAdapt(const Json& document);
    void _readSwitches(const Json& document, const QString& schema);
    void _readAppWeb(const Json& document);
    void _readAdRules(const Json& document);
    Json _withLateFields(const Json& envelope) const;
    void _cacheWebConfig();
    void _store(const char* key, Json entry);
    void _remove(const char* key);
    // The entry under `key` when it is an object stamped with this address.
    std::optional<Json> _cached(const char* key) const;
    void _restore();

    std::chrono::milliseconds _policyMs(const char* key) const;

    Options _options;
    QString _src;
    Clock* _clock;
    std::unique_ptr<HttpClient> _client;
    ReleasePrompts _prompts;

    AppRelease _appRelease;
    Json _webConfig = Json::object();
    WebSpeedPolicy _speed;
    std::optional<AdaptivePrefetch> _watchPrefetch;
    CaptionPresetMap _captionPresets;

    SiteSwitches _siteSwitches;
    Json _switchValues = Json::object();
    SiteAdaptPolicy _siteAdapt;
    Json _mseCapture;
    MseBufferPolicy _mseBuffer;
    Json _captionCapture;
    LateRuntimeValues _late;
    std::optional<qint64> _demoSlowMs;
    AppWebConfigReports _appWebSeen;

    // Monotonic milliseconds.
    std::optional<qint64> _lastSuccess;
    std::optional<qint64> _lastFailure;
    std::shared_ptr<OneShot<bool>> _inFlight;
    bool _loaded = false;
    bool _upgradeForced = false;
    std::optional<QString> _minVersion;
    bool _checking = false;
    bool _speedOmitsWatchPrefetch = false;
    bool _speedOmitsWholeVideo = false;
    std::optional<int> _notedRevision;
    std::optional<qint64> _nextHintAt;
    bool _hintPending = false;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("release service")};
};

}  // namespace orvelle
