#pragma once
// The client's side of the service's messages. It fetches the message feed
// and the signed-in user's account messages, marks the announcements that are
// due as seen, and, listening to the telemetry events, remembers per media and
// site group which translations reached captions and which failed. Its state
// lives in "ov-messages.json"; every change of it is written there and
// announced through `changed`. It has no timer of its own: it refreshes at
// start, on returns to the foreground once its interval has passed, on every
// sign-in or sign-out and after a change of the UI locale.
//
// Nothing shows the feed, the known issues or the account messages yet; they
// are held as data only.

#include "app/core/app_lifecycle.h"
#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"
#include "app/telemetry/messages/message_feed.h"
#include "app/telemetry/messages/message_state.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvelle {

class OnceSignal;

struct MessageCenterConfig {
    // The service origin; both addresses are made from it.
    QString origin;
    HttpHeaders headers;
    // "ov-messages.json" in the application-support directory.
    QString stateFile;
    // For the feed's `fixedIn`.
    QString platform;
    // Stored in each failure record.
    QString appVersion;
    // The session token, or none.
    std::function<std::optional<QString>()> token;
    // True while the application's lifecycle is unknown or resumed; always
    // true when not given.
    std::function<bool()> foreground;
    // The ids of the announcements due now.
    std::function<QStringList()> dueAnnouncements;
    // The current UI locale; currentUiLocale() when not given.
    std::function<QString()> uiLocale;
    // The system clock when none.
    Clock* clock = nullptr;
    // Its own client, honouring the system proxy, when none.
    std::unique_ptr<HttpClient> http;
};

class MessageCenter : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::size_t kMaxAttempts = 50;
    static constexpr std::chrono::milliseconds kRequestTimeout{15'000};
    static constexpr qint64 kLocaleRefreshGapMs = 5'000;
    // Answers of the service are read up to this size; a longer one fails.
    static constexpr qint64 kAnswerBytes = 1'048'576;
    // The state file's own limit: its kept-as-is maps are otherwise unbounded.
    static constexpr qint64 kStateFileBytes = 4 * 1'048'576;

    explicit MessageCenter(MessageCenterConfig config, QObject* parent = nullptr);
    ~MessageCenter() override;

    // Reads the state file; a missing or unusable one gives the empty state.
    // Writes nothing. Notifies.
    QCoro::Task<> load();
    // Completes when the refresh it starts or joins is over; never fails.
    // Unless forced, does nothing within refreshSeconds of the last one.
    QCoro::Task<> refresh(bool force = false);
    // After a change of the UI locale: a forced refresh when the feed was
    // fetched for another locale and the last refresh is 5 s old or more.
    void localeChanged();
    void didChangeAppLifecycleState(AppLifecycleState state);
    void attemptStarted(const QString& attempt, const QString& source, const std::optional<QString>& siteHost);
    // Every event the telemetry hub records.
    void observe(const QString& name, const Json& properties);

    const std::optional<MessageFeed>& feed() const { return _feed; }
    const QString& feedLocale() const { return _feedLocale; }
    const std::vector<AccountMessage>& accountMessages() const { return _accountMessages; }
    const MessageState& state() const { return _state; }
    // The feed's pacing, or the defaults without a feed.
    MessageFrequency frequency() const { return _feed ? _feed->frequency : MessageFrequency{}; }
    qint64 lastRefreshMs() const { return _lastRefreshMs; }
    bool refreshing() const { return bool(_inFlight); }
    // The refreshes running in the background.
    TaskScope& tasks() { return _tasks; }
    // Attempt id to (site group, media reference), oldest first.
    const std::deque<std::pair<QString, std::pair<QString, std::optional<QString>>>>& attempts() const {
        return _attempts;
    }

    static QString _hostOf(const QString& source, const std::optional<QString>& siteHost);

signals:
    // Listeners: also the release service's changes come through here.
    void changed();

private:
    using AttemptEntry = std::pair<QString, std::optional<QString>>;

    QCoro::Task<> _refresh();
    QCoro::Task<> _fetchFeed();
    QCoro::Task<> _fetchAccountMessages();
    void _seeNotices();
    void _update(MessageState state);
    void _save();
    QString _locale() const;
    QUrl _address(const QString& path) const;
    AttemptEntry* _entry(const QString& attempt);
    void _setEntry(const QString& attempt, AttemptEntry entry);

    // False once the centre is being destroyed; its coroutines hold a copy.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    MessageCenterConfig _config;
    Clock* _clock;
    std::unique_ptr<HttpClient> _http;

    std::optional<MessageFeed> _feed;
    QString _feedLocale;
    std::vector<AccountMessage> _accountMessages;
    MessageState _state;
    qint64 _lastRefreshMs = 0;
    std::shared_ptr<OnceSignal> _inFlight;
    std::deque<std::pair<QString, AttemptEntry>> _attempts;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("messages")};
};

}  // namespace orvelle
