/*
 * Keeps service messages fresh and turns telemetry events into a stored history of outcomes.
 * refresh lets one pass run at a time; _refresh fetches the feed, then the account messages, then
 * marks due announcements, and announces the result. Separately, attemptStarted and observe keep a
 * short in-memory list of attempts, which gives later success and failure events their site group
 * and media reference. Once load has run, state changes go through _update. A coroutine that needs
 * members after a wait copies _alive beforehand and checks it first.
 */
#include "app/telemetry/messages/message_center.h"

#include "app/core/base/async.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/error_type_name.h"
#include "app/core/base/json_integer.h"
#include "app/core/base/once_signal.h"
#include "app/core/base/with_timeout.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/json_file.h"

#include <QCoroSignal>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

namespace orvelle {

namespace {

// None stands for a non-object, a missing key and a value of another type alike. An empty string
// is returned as a value, so a caller that minds must test for it.
std::optional<QString> stringOf(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

MessageCenter::MessageCenter(MessageCenterConfig config, QObject* parent)
    : QObject(parent), _config(std::move(config)), _clock(_config.clock ? _config.clock : &Clock::system()),
      _http(_config.http ? std::move(_config.http) : std::unique_ptr<HttpClient>(createHttpClient())) {}

MessageCenter::~MessageCenter() {
    // First: closing the client may resume a request's coroutine at once,
    // which must find the centre gone.
    *_alive = false;
    if (_http)
        _http->close();
}

// Sets _state directly instead of through _update, so reading the file never causes a write.
QCoro::Task<> MessageCenter::load() {
    const StoreFileRead file = readStoreFile(_config.stateFile, kStateFileBytes);
    switch (file.state) {
    case StoreFileRead::State::ok:
        _state = MessageState::fromJson(file.json, _clock->nowMs());
        break;
    case StoreFileRead::State::unusable:
        // Replaced by the next change of the state.
        qDebug().noquote() << QStringLiteral("messages state unusable: ") + file.problem;
        _state = MessageState{};
        break;
    case StoreFileRead::State::missing:
        _state = MessageState{};
        break;
    }
    emit changed();
    co_return;
}

// _refresh stamps the time when it starts, so an unforced call during a recent refresh returns at
// once, while a forced one joins it. With refreshSeconds at 30, a call 29,999 ms after the stamp
// does nothing and one at 30,000 ms goes on.
QCoro::Task<> MessageCenter::refresh(bool force) {
    if (!force && _clock->nowMs() - _lastRefreshMs < frequency().refreshSeconds * 1000)
        co_return;
    if (_inFlight) {
        // The local copy keeps the signal alive after _inFlight is reset. done() is tested first
        // because a signal that has already been emitted would not wake a later waiter.
        const std::shared_ptr<OnceSignal> flight = _inFlight;
        if (!flight->done())
            co_await qCoro(flight.get(), &OnceSignal::fired);
        co_return;
    }
    const auto flight = std::make_shared<OnceSignal>();
    _inFlight = flight;
    const std::shared_ptr<bool> alive = _alive;
    auto running = _refresh();
    co_await running;
    // Cleared before firing, so code that runs on the signal finds no refresh in flight. The fire
    // itself uses only the local pointer and happens even when the centre is gone, so that joined
    // callers are not left waiting.
    if (*alive && _inFlight == flight)
        _inFlight.reset();
    flight->fire();
}

// The stamp comes before the fetches, so a failed refresh also uses up the interval. changed is
// emitted whatever the fetches brought, and _seeNotices may have emitted it once already.
QCoro::Task<> MessageCenter::_refresh() {
    _lastRefreshMs = _clock->nowMs();
    const std::shared_ptr<bool> alive = _alive;
    auto feed = _fetchFeed();
    co_await feed;
    if (!*alive)
        co_return;
    auto account = _fetchAccountMessages();
    co_await account;
    if (!*alive)
        co_return;
    _seeNotices();
    emit changed();
}

QCoro::Task<> MessageCenter::_fetchFeed() {
    const std::shared_ptr<bool> alive = _alive;
    // Taken before the wait, since the locale may change meanwhile and _feedLocale must name the
    // one that was asked for.
    const QString locale = _locale();
    try {
        QUrl url = _address(QStringLiteral("/v1/messages"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("surface"), QStringLiteral("app"));
        query.addQueryItem(QStringLiteral("locale"), locale);
        query.addQueryItem(QStringLiteral("channel"), QStringLiteral("app"));
        url.setQuery(query);
        HttpRequest request;
        request.url = url;
        request.headers = _config.headers;
        // The feed request carries no bearer, even if the configured headers hold one.
        removeHeader(request.headers, "Authorization");
        request.maxBodyBytes = kAnswerBytes;
        request.failOverLimit = true;
        auto sending = _http->send(std::move(request));
        auto waiting = withTimeout(std::move(sending), kRequestTimeout, *_clock, QStringLiteral("messages feed"));
        const HttpResponse response = co_await std::move(waiting);
        if (!*alive || response.status != 200)
            co_return;
        const auto json = parseOutsideJson(response.body);
        if (json.is_discarded())
            co_return;
        auto feed = MessageFeed::parse(json, _config.platform);
        // An older revision never replaces a newer one, but an equal one does, so the same
        // revision can be fetched again in another locale. Holding 7, an answer of 6 is ignored
        // and 7 is taken. Without a feed the floor is 0, which refuses negative revisions.
        if (feed && feed->revision >= (_feed ? _feed->revision : 0)) {
            _feed = std::move(feed);
            _feedLocale = locale;
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("messages feed failed: ") + errorTypeName(std::current_exception());
    }
}

// Being signed out or a 401 empties the list, and a well-formed 200 replaces it. After any other
// answer or an exception the previous messages stay.
QCoro::Task<> MessageCenter::_fetchAccountMessages() {
    const std::shared_ptr<bool> alive = _alive;
    const std::optional<QString> token = _config.token ? _config.token() : std::nullopt;
    if (!token || token->isEmpty()) {
        _accountMessages.clear();
        co_return;
    }
    try {
        HttpRequest request;
        request.url = _address(QStringLiteral("/v1/account/messages"));
        request.headers = _config.headers;
        setHeader(request.headers, "Authorization", "Bearer " + token->toUtf8());
        // The bearer goes to this one address and nowhere a redirect points.
        request.followRedirects = false;
        request.maxBodyBytes = kAnswerBytes;
        request.failOverLimit = true;
        auto sending = _http->send(std::move(request));
        auto waiting = withTimeout(std::move(sending), kRequestTimeout, *_clock, QStringLiteral("account messages"));
        const HttpResponse response = co_await std::move(waiting);
        if (!*alive)
            co_return;
        if (response.status == 200) {
            const auto json = parseOutsideJson(response.body);
            const auto ok = json.is_object() ? json.find("ok") : json.end();
            const auto items = json.is_object() ? json.find("items") : json.end();
            if (json.is_object() && ok != json.end() && ok->is_boolean() && ok->get<bool>() && items != json.end() &&
                items->is_array()) {
                // Built aside and moved in whole, so an exception midway leaves the old list
                // intact. Items that do not parse are skipped one by one.
                std::vector<AccountMessage> messages;
                for (const Json& item : *items)
                    if (auto message = AccountMessage::parse(item))
                        messages.push_back(std::move(*message));
                _accountMessages = std::move(messages);
            }
        } else if (response.status == 401) {
            _accountMessages.clear();
        }
    } catch (...) {
        qDebug().noquote() << QStringLiteral("account messages failed: ") + errorTypeName(std::current_exception());
    }
}

// An id "a1" is stored as "announcement:a1" with the time it was first seen; a key already present
// keeps its time. Working on a copy gives one save and one notification for the whole batch.
void MessageCenter::_seeNotices() {
    if (!_config.dueAnnouncements)
        return;
    MessageTimeMap seen = _state.seen;
    bool added = false;
    const qint64 now = _clock->nowMs();
    for (const QString& id : _config.dueAnnouncements()) {
        const QString key = QStringLiteral("announcement:") + id;
        const bool present =
            std::any_of(seen.begin(), seen.end(), [&key](const auto& entry) { return entry.first == key; });
        if (!present) {
            seen.emplace_back(key, now);
            added = true;
        }
    }
    if (!added)
        return;
    MessageState next = _state;
    next.seen = std::move(seen);
    _update(std::move(next));
}

// An equal state is neither written nor announced. Listeners run last and so read the new state.
void MessageCenter::_update(MessageState state) {
    if (state == _state)
        return;
    _state = std::move(state);
    _save();
    emit changed();
}

void MessageCenter::_save() {
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw here.
    const std::string text = _state.toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    saveJsonFile(_config.stateFile, QString::fromStdString(text));
}

void MessageCenter::localeChanged() {
    if (!_feed || _feedLocale == _locale())
        return;
    if (_clock->nowMs() - _lastRefreshMs < kLocaleRefreshGapMs)
        return;
    // The refresh starts from the event loop, after the present call has returned, and reads the
    // locale only then. With this object as the timer's context, the call is dropped if the centre
    // is destroyed first.
    QPointer<MessageCenter> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->_tasks.start(self->refresh(true), "messages refresh");
    });
}

void MessageCenter::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state == AppLifecycleState::resumed)
        _tasks.start(refresh(), "messages refresh");
}

// The pointer refers into the deque and stays valid until its entry is evicted, so do not keep it
// across _setEntry for a new attempt.
MessageCenter::AttemptEntry* MessageCenter::_entry(const QString& attempt) {
    for (auto& [id, entry] : _attempts)
        if (id == attempt)
            return &entry;
    return nullptr;
}

// Replacing an entry keeps its place, so eviction goes by first appearance, not by last use. A
// 51st attempt pushes out the oldest.
void MessageCenter::_setEntry(const QString& attempt, AttemptEntry entry) {
    if (AttemptEntry* existing = _entry(attempt)) {
        *existing = std::move(entry);
        return;
    }
    _attempts.emplace_back(attempt, std::move(entry));
    while (_attempts.size() > kMaxAttempts)
        _attempts.pop_front();
}

void MessageCenter::attemptStarted(const QString& attempt, const QString& source,
                                   const std::optional<QString>& siteHost) {
    // The media reference may have been observed before the start is reported; it is carried over
    // while the host is set anew.
    const AttemptEntry* existing = _entry(attempt);
    std::optional<QString> mediaRef = existing ? existing->second : std::nullopt;
    _setEntry(attempt, AttemptEntry(_hostOf(source, siteHost), std::move(mediaRef)));
}

void MessageCenter::observe(const QString& name, const Json& properties) {
    const std::optional<QString> attempt = stringOf(properties, "attempt");
    if (name == QLatin1String("app_translate_start") || name == QLatin1String("app_media_identity")) {
        const std::optional<QString> mediaRef = stringOf(properties, "mediaRef");
        if (!attempt || !mediaRef || mediaRef->isEmpty())
            return;
        // A host already stored is kept, because it may have been derived from a site host that
        // this event's handling does not read.
        const AttemptEntry* existing = _entry(*attempt);
        const QString host =
            existing ? existing->first : _hostOf(stringOf(properties, "source").value_or(QString()), std::nullopt);
        _setEntry(*attempt, AttemptEntry(host, *mediaRef));
        return;
    }
    if (name == QLatin1String("app_first_cue") || name == QLatin1String("app_contentful_cue")) {
        // A success is recorded only for a known attempt with a media reference, since both its
        // host and its reference come from the entry.
        const AttemptEntry* entry = attempt ? _entry(*attempt) : nullptr;
        if (!entry || !entry->second)
            return;
        _update(recordSuccess(_state, frequency(), entry->first, *entry->second, _clock->nowMs()));
        return;
    }
    if (name != QLatin1String("app_prep_failed") && name != QLatin1String("app_window_failed"))
        return;

    const std::optional<QString> code = stringOf(properties, "code");
    const std::optional<QString> source = stringOf(properties, "source");
    const std::optional<QString> siteHost = stringOf(properties, "siteHost");
    const AttemptEntry* entry = attempt ? _entry(*attempt) : nullptr;
    // The event's own facts win over the remembered attempt: "local" first, even if a site host is
    // given, then the site host, then the stored host. The last branch has no domain to go by.
    QString host;
    if (source == QLatin1String("local"))
        host = QStringLiteral("local");
    else if (siteHost)
        host = issueHostForDomain(siteHost);
    else if (entry)
        host = entry->first;
    else
        host = _hostOf(source.value_or(QString()), std::nullopt);
    // Failures while the application is in the background are not remembered.
    if (!code || (_config.foreground && !_config.foreground()))
        return;

    FailureRecord record;
    record.code = *code;
    record.host = host;
    // Without a known media reference the attempt id takes its place, so attempt "x1" gives
    // "app-attempt:x1". With neither, the field keeps its default.
    if (entry && entry->second)
        record.mediaRef = *entry->second;
    else if (attempt)
        record.mediaRef = QStringLiteral("app-attempt:") + *attempt;
    record.at = _clock->nowMs();
    if (!_config.appVersion.isEmpty())
        record.clientVer = _config.appVersion;
    if (name == QLatin1String("app_window_failed")) {
        const auto start = properties.find("windowStart");
        if (start != properties.end())
            record.windowStart = jsonIntegerIn(*start, INT64_MIN, INT64_MAX);
    }
    record.detail = failureDetail(properties);
    _update(recordFailure(_state, record, frequency(), _clock->nowMs()));
}

// Any source other than "local" is ignored; the group then depends on the site host alone.
QString MessageCenter::_hostOf(const QString& source, const std::optional<QString>& siteHost) {
    if (source == QLatin1String("local"))
        return QStringLiteral("local");
    return issueHostForDomain(siteHost);
}

QString MessageCenter::_locale() const { return _config.uiLocale ? _config.uiLocale() : currentUiLocale(); }

// setPath replaces the path of the origin instead of extending it, and a query or fragment there
// is dropped too. A caller adds its own query afterwards, as _fetchFeed does.
QUrl MessageCenter::_address(const QString& path) const {
    QUrl url(_config.origin);
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

}  // namespace orvelle
