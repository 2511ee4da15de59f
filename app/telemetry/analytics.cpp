/*
 * Filters telemetry events, collects them into batches and posts them to the service, and keeps
 * lists of running reports to notify when the app goes to the background. `track` is the common
 * entrance: it reduces an event to its allowed fields, tells the observers and hands it to
 * `enqueue`. A batch leaves when it is full, when the timer fires, when the session token changes
 * or when the app is backgrounded. One batch that failed for a passing reason is parked for a
 * single resend; other losses are counted and reported after the next success. Faults in hooks and
 * observers are caught, so recording does not disturb the caller.
 */
#include "app/telemetry/analytics.h"
#include "app/core/base/bounded_json.h"

#include "app/core/base/async.h"
#include "app/core/base/timed_send.h"
#include "app/core/base/with_timeout.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/event_rules.h"
#include "app/telemetry/playback_telemetry.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/ui_friction.h"
#include "app/telemetry/video_open_report.h"
#include "app/telemetry/viewing_telemetry.h"
#include "app/telemetry/viewing_tracker.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Decides between parking and dropping in `_send`. A 413 or another 4xx counts as a refusal of
// this very batch, so it is dropped at once.
bool retryable(const QString& cause) {
    return cause == QLatin1String("timeout") || cause == QLatin1String("network") ||
           cause == QLatin1String("http_429") || cause == QLatin1String("http_5xx");
}

// Called only for statuses outside 200 to 299. Whatever is neither 413, 429 nor at least 500 falls
// to the last line, which includes a redirect, since redirects are not followed.
QString causeOfStatus(int status) {
    if (status == 413)
        return QStringLiteral("http_413");
    if (status == 429)
        return QStringLiteral("http_429");
    if (status >= 500)
        return QStringLiteral("http_5xx");
    return QStringLiteral("http_4xx");
}

// The body of an answer as text, by the charset its content type names
// (Latin-1 when it names none, or one that is not known).
QString answerText(const HttpResponse& response) {
    const QByteArray type = response.header("content-type");
    QByteArray charset;
    for (const QByteArray& part : type.split(';')) {
        const QByteArray p = part.trimmed();
        // Quotes are removed, so `application/json; charset="utf-8"` gives utf-8. The 8 is the
        // length of "charset=".
        if (p.toLower().startsWith("charset="))
            charset = p.mid(8).trimmed().replace('"', QByteArray());
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(response.body);
    }
    return QString::fromLatin1(response.body);
}

// How a control value reads in a control key: a text as it is, nothing as null.
QString keyPart(const Json& value) {
    if (value.is_null())
        return QStringLiteral("null");
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

bool given(const Json& value) { return !value.is_null(); }

}  // namespace

Analytics::Analytics(AnalyticsConfig config, QObject* parent)
    : QObject(parent)
    , _config(std::move(config))
    , _clock(_config.clock ? _config.clock : &Clock::system())
    , _http(_config.http ? std::move(_config.http) : createHttpClient()) {
    // The events request carries the session token only as its own header.
    removeHeader(_config.headers, "authorization");
}

Analytics::~Analytics() {
    *_alive = false;
    _http->close();
}

// Runs foreign code, such as an observer or a metric hook, so that its exception goes to the error
// hook and the steps after it in `track` still run.
void Analytics::isolated(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void Analytics::reportError(std::exception_ptr error) {
    if (!_errorHook)
        return;
    try {
        _errorHook(error, currentStackText());
    } catch (...) {
        // The error hook is the last resort; nothing is left to tell.
    }
}

// The returned callback may outlive this object; once the object is gone, calling it does nothing.
Analytics::Observer Analytics::trackCallback() {
    QPointer<Analytics> self(this);
    return [self](const QString& name, const Json& props) {
        if (self)
            self->track(name, props);
    };
}

// The order matters: fields are filtered first, then the event's rules run, then leaking values
// are removed, and only then do the observers and the queue see the event. An unknown event name
// is ignored silently.
void Analytics::track(const QString& name, const Json& props) {
    Json validated;
    const std::string eventName = name.toStdString();
    try {
        const EventFields& table = allowedEventFields();
        const auto allowed = table.find(eventName);
        if (allowed == table.end())
            return;
        validated = Json::object();
        if (props.is_object()) {
            for (auto it = props.begin(); it != props.end(); ++it) {
                if (allowed->second.count(it.key()) && plainTelemetryValue(it.value()))
                    validated[it.key()] = it.value();
            }
        }
        // The rules also receive the unfiltered properties, so they can judge by a field that is
        // itself not allowed to be sent.
        if (!applyEventRules(eventName, validated, props))
            return;
        std::optional<QString> token = _config.token ? _config.token() : std::nullopt;
        for (const std::string& field : dropLeakingValues(validated, token)) {
            // Only the names: the value is what must not leave the process.
            if (_config.metric) {
                const Json mark{{"event", eventName}, {"field", field}};
                isolated([&] { _config.metric(QStringLiteral("telemetry_value_dropped"), mark); });
            }
        }
    } catch (...) {
        // A rule that fails on a value it did not expect drops the event, like
        // a rule that rejects it.
        reportError(std::current_exception());
        // Nothing has been queued or shown to an observer yet, so a failure up to here loses the
        // whole event and leaves no half of it behind.
        return;
    }

    // The code is tested to be a text here because the lambda's result for it is dereferenced
    // below without a check. Source and reason may be missing and are passed on as none.
    if ((eventName == "app_prep_failed" || eventName == "app_window_failed") && validated.contains("code") &&
        validated["code"].is_string() && _failureObserver) {
        const auto text = [&validated](const char* key) -> std::optional<QString> {
            const auto it = validated.find(key);
            if (it == validated.end() || !it->is_string())
                return std::nullopt;
            return QString::fromStdString(it->get<std::string>());
        };
        const bool window = eventName == "app_window_failed";
        const QString code = *text("code");
        const auto source = text("source");
        const auto reason = text("prepReason");
        isolated([&] { _failureObserver(window, code, source, reason); });
    }
    if (_messageObserver) {
        const Json copy = validated;
        isolated([&] { _messageObserver(name, copy); });
    }
    // Queued in a block of its own, so that a failure there does not keep the metric and the event
    // observer from being told.
    try {
        enqueue(name, validated);
    } catch (...) {
        reportError(std::current_exception());
    }
    if (_config.metric) {
        Json mark = Json::object();
        mark["name"] = eventName;
        for (auto it = validated.begin(); it != validated.end(); ++it)
            mark[it.key()] = it.value();
        isolated([&] { _config.metric(QStringLiteral("analytics"), mark); });
    }
    if (_eventObserver) {
        // The observer may replace itself while it runs.
        const Observer observer = _eventObserver;
        isolated([&] { observer(name, validated); });
    }
}

void Analytics::enqueue(const QString& name, const Json& props) {
    // The count grows with each queued event and is not lowered when a batch leaves, so this
    // limits the whole run. Beyond it events are no longer sent, though `track` still tells the
    // observers.
    if (_queuedCount >= kProcessCap)
        return;
    std::optional<QString> token = _config.token ? _config.token() : std::nullopt;
    if (token && token->isEmpty())
        token.reset();

    // A batch carries one token, so events recorded under the previous one are taken out before
    // the new event goes in. After a sign-out the old events keep the old token and the new event
    // starts a batch without one.
    std::optional<Batch> aside;
    if (!_queue.empty() && token != _queueToken)
        aside = _detachBatch();

    // From here the queue holds only events of this token, because a queue with a different one
    // has just been detached.
    ++_queuedCount;
    _queueToken = token;
    Json event = Json::object();
    event["n"] = name.toStdString();
    event["p"] = props;
    event["t"] = _clock->nowMs();
    _queue.push_back(std::move(event));
    _recorded.push_back({name, props});

    // A full queue is sent at once. Otherwise one timer serves the whole batch: later events do
    // not restart it, so the first event waits no longer than the flush delay.
    if (int(_queue.size()) >= kBatchSize)
        _tasks.start(flush(), "telemetry flush");
    else if (!_flushTimerRunning)
        startFlushTimer();

    // Started last, when the queue, its token and its timer already describe the new batch, since
    // a task may run up to its first wait at once.
    if (aside)
        _tasks.start(_send(std::move(*aside), std::nullopt), "telemetry send");
}

// A single shot is not taken back once set, so each start and cancel raises the generation. If
// timer 1 is cancelled, making it 2, and a new one starts as 3, the old callback still holds 1 and
// returns without flushing.
void Analytics::startFlushTimer() {
    _flushTimerRunning = true;
    const quint64 generation = ++_flushTimerGeneration;
    _clock->singleShot(kFlushDelay, this, [this, generation] {
        if (!_flushTimerRunning || generation != _flushTimerGeneration)
            return;
        _flushTimerRunning = false;
        _tasks.start(flush(), "telemetry flush");
    });
}

void Analytics::cancelFlushTimer() {
    _flushTimerRunning = false;
    ++_flushTimerGeneration;
}

// Takes the queue out as one batch and stops the timer, so the next event starts afresh. The send
// id is drawn once here and travels with the batch, so a resend of a parked batch carries the same
// id.
std::optional<Analytics::Batch> Analytics::_detachBatch() {
    cancelFlushTimer();
    if (_queue.empty()) {
        _queueToken.reset();
        return std::nullopt;
    }
    Batch batch{std::move(_queue), _queueToken, _randomSendId()};
    // A moved-from container has no promised content, so it is cleared before new events are
    // added.
    _queue.clear();
    _queueToken.reset();
    return batch;
}

QCoro::Task<> Analytics::flush() {
    std::optional<Batch> batch = _detachBatch();
    if (!batch)
        co_return;
    co_await _send(std::move(*batch), std::nullopt);
}

// The parked batch is taken out before the wait, so a second call cannot send it twice. Passing
// its cause marks the send as a resend, and a resend that fails is dropped, not parked again.
QCoro::Task<> Analytics::resendFailed() {
    if (!_parked)
        co_return;
    Parked parked = std::move(*_parked);
    _parked.reset();
    co_await _send(std::move(parked.batch), parked.cause.isEmpty() ? QStringLiteral("network") : parked.cause);
}

// `firstCause` is empty for a fresh batch and holds the original failure for a resend. Suppose
// batch A times out and is parked, then B times out and is dropped because the place is taken.
// When C succeeds, B's loss is reported as "dropped", A is sent again, and success reports A as
// "resent".
QCoro::Task<> Analytics::_send(Batch batch, std::optional<QString> firstCause) {
    const std::shared_ptr<bool> alive = _alive;
    const PostResult result = co_await _post(batch);
    // The owner may have been destroyed during the wait; from here on members are used, so this
    // test has to come first.
    if (!*alive)
        co_return;
    // Counted now because the batch may be moved into the parked place below.
    const auto events = std::int64_t(batch.events.size());

    if (!result.cause) {
        if (firstCause)
            _sendOutcome(QStringLiteral("resent"), *firstCause, events, result.duplicates);
        if (_firstDropCause) {
            const QString cause = *_firstDropCause;
            const int dropped = _droppedCount;
            // Cleared before the report is tracked, so the same loss is not reported twice.
            _firstDropCause.reset();
            _droppedCount = 0;
            _sendOutcome(QStringLiteral("dropped"), cause, dropped, std::nullopt);
        }
        // Only a fresh batch that got through takes the parked one along; a resend does not start
        // another.
        if (!firstCause)
            co_await resendFailed();
        co_return;
    }

    // There is room for one parked batch. A second failure while it is taken, or a cause that a
    // retry will not help, goes to the drop count.
    if (!firstCause && !_parked && retryable(*result.cause)) {
        _parked = Parked{std::move(batch), *result.cause};
        co_return;
    }
    // A failed resend is counted under the cause of its first failure, not that of the second.
    _drop(firstCause ? *firstCause : *result.cause, int(events));
}

// An empty cause in the result means success. The batch comes by reference, which holds because
// `_send` keeps it in its own frame while it waits.
QCoro::Task<Analytics::PostResult> Analytics::_post(const Batch& batch) {
    const std::shared_ptr<bool> alive = _alive;
    HttpRequest request;
    request.method = "POST";
    // The answer to this request is its own; nothing of it follows a redirect.
    request.followRedirects = false;
    HttpResponse response;
    try {
        QUrl url(_config.origin);
        url.setPath(QStringLiteral("/v1/events"));
        // Thrown inside the try block, so a bad origin ends as the cause "network" like other
        // unexpected errors and never reaches the caller.
        if (!url.isValid() || url.isRelative())
            throw std::invalid_argument("telemetry: service origin is not an absolute address");
        request.url = url;
        for (const auto& header : _config.headers) {
            if (header.first.toLower() != "authorization")
                request.headers.append(header);
        }
        request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
        // The token comes from the batch, not from the current session, so events recorded before
        // an account change go out under the account they belong to.
        if (batch.token)
            request.headers.append(qMakePair(QByteArray("authorization"), "Bearer " + batch.token->toUtf8()));

        Json body = Json::object();
        if (!_config.deviceId.isEmpty())
            body["device"] = _config.deviceId.toStdString();
        body["sendId"] = batch.sendId.toStdString();
        body["env"] = Json{{"os", _config.os.toStdString()},
                           {"form", _config.form.toStdString()},
                           {"clientKind", "app"},
                           {"clientVer", _config.version.toStdString()}};
        body["events"] = batch.events;
        request.body = QByteArray::fromStdString(body.dump());
        // Only a count is read from the answer; a longer one is cut.
        request.maxBodyBytes = kAnswerBytes;

        const QString operation = QStringLiteral("telemetry send");
        QCoro::Task<HttpResponse> sending =
            sendWithin(*_http, std::move(request), kSendTimeout, *_clock, operation);
        response = co_await std::move(sending);
    } catch (const TimeoutError&) {
        co_return PostResult{QStringLiteral("timeout"), std::nullopt};
    } catch (const HttpClientException& e) {
        co_return PostResult{e.timedOut() ? QStringLiteral("timeout") : QStringLiteral("network"), std::nullopt};
    } catch (...) {
        co_return PostResult{QStringLiteral("network"), std::nullopt};
    }
    // Tested before the revision hook is touched. The cause returned here has no effect, because
    // `_send` makes the same test and stops.
    if (!*alive)
        co_return PostResult{QStringLiteral("network"), std::nullopt};

    // Read for each answer that arrives, whatever its status, so a refused batch can still
    // announce a new configuration.
    const QByteArray revision = response.header("x-ov-config-rev");
    if (!revision.isNull() && _revisionHook) {
        try {
            _revisionHook(QString::fromLatin1(revision));
        } catch (...) {
            // The configuration check is a hint; the send goes on without it.
        }
    }
    if (response.status >= 200 && response.status <= 299)
        co_return PostResult{std::nullopt, _duplicatesOf(answerText(response))};
    co_return PostResult{causeOfStatus(response.status), std::nullopt};
}

// Accepts only a whole number from 0 up to the largest signed 64-bit value. A 3 gives 3, while -1,
// 2.0, the text "3" or a body that is not JSON gives none, and the outcome event then leaves the
// field out.
std::optional<std::int64_t> Analytics::_duplicatesOf(const QString& text) {
    const Json json = parseOutsideJson<Json>(text);
    if (!json.is_object())
        return std::nullopt;
    const auto it = json.find("duplicates");
    if (it == json.end() || !it->is_number_integer())
        return std::nullopt;
    // The JSON library stores parsed non-negative integers as unsigned, so the upper bound is
    // tested before the conversion, which could otherwise turn negative.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > std::uint64_t(INT64_MAX) ? std::nullopt
                                                                    : std::optional(std::int64_t(it->get<std::uint64_t>()));
    const std::int64_t n = it->get<std::int64_t>();
    return n >= 0 ? std::optional(n) : std::nullopt;
}

// Losses are merged until the next success: 20 events lost to "timeout" and then 5 to "http_413"
// are reported as 25 with the cause "timeout".
void Analytics::_drop(const QString& cause, int count) {
    if (!_firstDropCause)
        _firstDropCause = cause;
    _droppedCount += count;
}

// Goes through `track` like other events, so the outcome waits in the queue, travels with a later
// batch and counts toward the process cap.
void Analytics::_sendOutcome(const QString& result, const QString& cause, std::int64_t events,
                             std::optional<std::int64_t> duplicates) {
    const std::int64_t reported = std::min<std::int64_t>(events, kProcessCap);
    Json props = Json::object();
    props["result"] = result.toStdString();
    props["cause"] = cause.toStdString();
    props["events"] = reported;
    // Held to the reported count, so an answer claiming more duplicates than events were sent
    // cannot produce a contradictory event.
    if (duplicates)
        props["duplicates"] = std::min(*duplicates, reported);
    track(QStringLiteral("app_telemetry_send"), props);
}

// Eight random bytes become 16 hex digits. Without a generator the system's source is used.
QString newAttemptId(QRandomGenerator* generator) {
    QRandomGenerator* source = generator ? generator : QRandomGenerator::system();
    QByteArray bytes(8, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(source->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

// Ids that differ only in the suffix share one reference: "abc.t3" and "abc.a12" both hash "abc".
// Only the last suffix is removed, and an id without one is hashed whole. The first 16 hex digits,
// 64 bits of the digest, are kept, so the id itself is not sent.
QString mediaRefOf(const QString& mediaId) {
    static const QRegularExpression trackSuffix(QStringLiteral("\\.[ta]\\d+$"));
    QString id = mediaId;
    const QRegularExpressionMatch match = trackSuffix.match(id);
    if (match.hasMatch())
        id.truncate(match.capturedStart());
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

std::shared_ptr<TranslateAttempt> Analytics::startAttempt(const QString& source, bool automatic,
                                                          const std::optional<QString>& siteHost,
                                                          const AttemptStart& options) {
    const QString id = newAttemptId();
    const std::int64_t now = _clock->monotonicMs();
    // A start given by the caller may lie in the past but not in the future; a later one is pulled
    // back to now, so durations measured from it do not start out negative.
    const std::int64_t startedAt = std::min(options.startedAt.value_or(now), now);
    auto attempt = std::make_shared<TranslateAttempt>(*this, source, siteHost, id, startedAt);
    enlist(TelemetryRegistry::Attempts, attempt.get());
    // The observer learns the id before the start event is tracked, so an event observer that sees
    // this attempt can already know it.
    if (_attemptObserver)
        isolated([&] { _attemptObserver(id, source, siteHost); });
    Json props = Json::object();
    props["source"] = source.toStdString();
    props["auto"] = automatic;
    props["attempt"] = id.toStdString();
    if (options.mediaId)
        props["mediaRef"] = mediaRefOf(*options.mediaId).toStdString();
    if (options.retryOf)
        props["retryOf"] = options.retryOf->toStdString();
    if (siteHost)
        props["siteHost"] = siteHost->toStdString();
    track(QStringLiteral("app_translate_start"), props);
    return attempt;
}

// The caller owns the tracker and the registry keeps only a bare pointer, so `playbackEnded` has
// to be called while the tracker still exists.
std::unique_ptr<PlaybackTracker> Analytics::startPlayback(const QString& source,
                                                         const std::optional<QString>& via) {
    auto tracker = std::make_unique<PlaybackTracker>(*this, source, via);
    enlist(TelemetryRegistry::Playback, tracker.get());
    return tracker;
}

void Analytics::playbackEnded(PlaybackTracker* tracker) {
    if (tracker)
        delist(TelemetryRegistry::Playback, tracker);
}

std::unique_ptr<VideoOpenReport> Analytics::videoOpen(const Json& facts) {
    return std::make_unique<VideoOpenReport>(*this, facts);
}

bool Analytics::_signedIn() const {
    if (!_config.token)
        return false;
    const std::optional<QString> token = _config.token();
    return token && !token->isEmpty();
}

LiveViewing* Analytics::_liveViewingOf(const TranslateAttempt* attempt) const {
    // The list holds more than one kind of report, so each entry is cast and those of another kind
    // are passed over. The pointer returned is borrowed.
    for (BackgroundReport* report : _viewing) {
        auto* viewing = dynamic_cast<LiveViewing*>(report);
        if (viewing && viewing->attempt() == attempt)
            return viewing;
    }
    return nullptr;
}

std::shared_ptr<ViewingTracker> Analytics::startViewing(std::shared_ptr<TranslateAttempt> attempt) {
    auto tracker = std::make_shared<ViewingTracker>(*this, std::move(attempt));
    enlist(TelemetryRegistry::Viewing, tracker.get());
    return tracker;
}

// Finds the attempt's running tracker or starts one, so repeated calls for an attempt share a
// tracker while it lives.
std::shared_ptr<ViewingTracker> Analytics::viewingOf(std::shared_ptr<TranslateAttempt> attempt) {
    for (BackgroundReport* report : _viewing) {
        auto* tracker = dynamic_cast<ViewingTracker*>(report);
        if (!tracker || tracker->attempt() != attempt.get())
            continue;
        // The list stores bare pointers, so shared ownership is regained through the tracker's own
        // weak reference. If that has expired, the search goes on and a new tracker is started.
        if (std::shared_ptr<ViewingTracker> live = tracker->weak_from_this().lock())
            return live;
    }
    return startViewing(std::move(attempt));
}

void Analytics::viewingEnded(ViewingTracker* tracker) { delist(TelemetryRegistry::Viewing, tracker); }

std::unique_ptr<UiFriction> Analytics::startFriction(std::function<std::optional<QString>()> attemptOf,
                                                     const QString& source) {
    QPointer<Analytics> self(this);
    auto report = [self](const Json& props) {
        if (self)
            self->track(QStringLiteral("app_ui_friction"), props);
    };
    auto friction = std::make_unique<UiFriction>(*_clock, source, std::move(attemptOf), std::move(report));
    // Converted while the object is whole. By the time `destroyed` is emitted the derived part is
    // gone, and the handler only compares this address and does not read through it.
    BackgroundReport* listedAs = friction.get();
    enlist(TelemetryRegistry::Friction, listedAs);
    // A session dropped without `frictionEnded` must not stay listed.
    connect(friction.get(), &QObject::destroyed, this,
            [this, listedAs] { delist(TelemetryRegistry::Friction, listedAs); });
    return friction;
}

void Analytics::frictionEnded(UiFriction* friction) {
    if (!friction)
        return;
    friction->dispose();
    // Delisting happens again when the object is destroyed, which is harmless: removing a pointer
    // that is not in the list changes nothing.
    delist(TelemetryRegistry::Friction, friction);
}

// Builds a random UUID of version 4 in its usual form of 36 characters.
QString Analytics::_randomSendId() {
    // Filled word by word and copied: a byte array is no array of words.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    quint8 bytes[16];
    std::memcpy(bytes, words, sizeof bytes);
    // Sets the version and variant bits and leaves the others random: a byte 6 of 0xa7 becomes
    // 0x47, and a byte 8 of 0xff becomes 0xbf.
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) +
                               '-' + hex.mid(20, 12));
}

std::optional<QString> Analytics::parkedCause() const {
    if (!_parked)
        return std::nullopt;
    return _parked->cause;
}

// The reports speak first and the batch is detached afterwards, so that what they record on the
// way out still leaves with this send. Awaiting the task therefore covers the final batch too.
QCoro::Task<> Analytics::backgrounded() {
    // A repeated call keeps the first start, so the time away is not shortened.
    if (!_backgroundStart)
        _backgroundStart = _clock->monotonicMs();
    for (TelemetryRegistry which : {TelemetryRegistry::Attempts, TelemetryRegistry::Viewing,
                                    TelemetryRegistry::Playback, TelemetryRegistry::Friction}) {
        // A report that ends while an earlier one reports is skipped, not reached.
        const std::vector<BackgroundReport*> copy = registry(which);
        // Walks a copy because a report may delist itself or others while it runs. Each entry is
        // looked up in the live list first, since a delisted one may already be destroyed.
        for (BackgroundReport* report : copy) {
            if (isListed(which, report))
                isolated([report] { report->backgrounded(); });
        }
    }
    std::optional<Batch> batch = _detachBatch();
    if (!batch)
        co_return;
    co_await _send(std::move(*batch), std::nullopt);
}

// Without a preceding `backgrounded` it does nothing, so a second call neither adds time twice nor
// starts another resend.
void Analytics::foregrounded() {
    if (!_backgroundStart)
        return;
    _awayTotal += std::max<std::int64_t>(0, _clock->monotonicMs() - *_backgroundStart);
    _backgroundStart.reset();
    _tasks.start(resendFailed(), "telemetry resend");
}

// Adds the absence still running to the finished ones. Away from 1000 to 4000 and again since
// 10000, at 10500 it gives 3000 + 500 = 3500.
std::int64_t Analytics::awayMs() const {
    return _awayTotal + (_backgroundStart ? std::max<std::int64_t>(0, _clock->monotonicMs() - *_backgroundStart) : 0);
}

std::vector<BackgroundReport*>& Analytics::registry(TelemetryRegistry which) {
    switch (which) {
    case TelemetryRegistry::Attempts:
        return _attempts;
    case TelemetryRegistry::Viewing:
        return _viewing;
    case TelemetryRegistry::Playback:
        return _playback;
    case TelemetryRegistry::Friction:
        break;
    }
    return _friction;
}

const std::vector<BackgroundReport*>& Analytics::registry(TelemetryRegistry which) const {
    return const_cast<Analytics*>(this)->registry(which);
}

// Lists hold each report once, so one `delist` is enough, and null is ignored. Nothing here owns
// the report.
void Analytics::enlist(TelemetryRegistry which, BackgroundReport* report) {
    if (report && !isListed(which, report))
        registry(which).push_back(report);
}

void Analytics::delist(TelemetryRegistry which, BackgroundReport* report) {
    auto& list = registry(which);
    list.erase(std::remove(list.begin(), list.end(), report), list.end());
}

bool Analytics::isListed(TelemetryRegistry which, BackgroundReport* report) const {
    const auto& list = registry(which);
    return std::find(list.begin(), list.end(), report) != list.end();
}

std::vector<BackgroundReport*> Analytics::listed(TelemetryRegistry which) const { return registry(which); }

// Absent values are left out of the event instead of being sent as null.
void Analytics::loginResume(const QString& source, const QString& outcome, std::optional<std::int64_t> ms,
                            std::optional<QString> pageChange, std::optional<QString> replay) {
    Json props = Json::object();
    props["source"] = source.toStdString();
    props["outcome"] = outcome.toStdString();
    if (ms)
        props["ms"] = *ms;
    if (replay)
        props["replay"] = replay->toStdString();
    if (pageChange)
        props["pageChange"] = pageChange->toStdString();
    track(QStringLiteral("app_login_resume"), props);
}

void Analytics::subtitleExportFinished(const QString& format, const QString& mode, const QString& result, bool offset,
                                       const QString& source) {
    // One unknown word drops the whole event rather than just that field. A new format, mode,
    // result or source must therefore be added here before it is counted.
    const bool known = QStringList{"srt", "vtt"}.contains(format) &&
                       QStringList{"bilingual", "translation", "source"}.contains(mode) &&
                       QStringList{"ok", "cancelled", "no_subtitles", "error"}.contains(result) &&
                       QStringList{"local", "app_player", "web_page"}.contains(source);
    if (!known)
        return;
    track(QStringLiteral("app_subtitle_export"), Json{{"format", format.toStdString()},
                                                      {"mode", mode.toStdString()},
                                                      {"result", result.toStdString()},
                                                      {"offset", offset},
                                                      {"source", source.toStdString()}});
}

// Drops quick repeats of the same action with the same option, level and choice, then applies a
// cap for the run. Source, attempt and reason are not part of the key, so a change in those alone
// still counts as a repeat.
void Analytics::control(const QString& action, const ControlArgs& args) {
    const QString key = QStringList{action, keyPart(args.option), keyPart(args.level), keyPart(args.choice)}.join(
        QLatin1Char('|'));
    const std::int64_t now = _clock->monotonicMs();
    const auto seen = _controlSeen.find(key);
    // The time is stored only for a recorded use, so a control repeated without pause is recorded
    // once per interval instead of being held back for good.
    if (seen != _controlSeen.end() && now - seen->second < kControlRepeatMs)
        return;
    if (_controlCount >= kControlCap)
        return;
    _controlSeen[key] = now;
    ++_controlCount;

    Json props = Json::object();
    props["action"] = action.toStdString();
    if (given(args.option))
        props["option"] = args.option;
    // For other actions level and choice still separate the keys above but are not sent.
    if (action == QLatin1String("caption_setting")) {
        if (given(args.level))
            props["level"] = args.level;
        if (given(args.choice))
            props["choice"] = args.choice;
    }
    static const QStringList demoReasons{"clip_read",         "clip_sha",        "clip_write",   "captions_read",
                                         "captions_manifest", "captions_lang",   "captions_sha", "captions_parse"};
    // The reason is free input, so it goes out only for this one action and option, and only when
    // it is a word from the list.
    if (action == QLatin1String("demo_sample") && args.option == "unavailable" && args.reason.is_string() &&
        demoReasons.contains(QString::fromStdString(args.reason.get<std::string>())))
        props["reason"] = args.reason;
    // An attempt's own source wins over the one given in the arguments, so that source and attempt
    // id in one event agree.
    if (args.attempt)
        props["source"] = args.attempt->source.toStdString();
    else if (given(args.source))
        props["source"] = args.source;
    if (args.attempt)
        props["attempt"] = args.attempt->id.toStdString();
    track(QStringLiteral("app_control"), props);
}

// Turns a few player metrics into telemetry events and ignores other names. The fields copied here
// still pass the filter in `track`.
void Analytics::fromMetric(const QString& name, const Json& props) {
    const auto copy = [&props](Json& into, const char* to, const char* from) {
        if (props.is_object() && props.contains(from))
            into[to] = props[from];
    };
    Json event = Json::object();
    if (name == QLatin1String("player_fullscreen")) {
        // Only entering fullscreen counts, and only with a real true: a 1, a text or a missing
        // value is ignored. The object test comes first because `value` throws on other JSON
        // types.
        if (!props.is_object() || props.value("on", Json()) != Json(true))
            return;
        copy(event, "via", "via");
        track(QStringLiteral("app_fullscreen"), event);
    } else if (name == QLatin1String("whole_video_start") || name == QLatin1String("whole_video_done") ||
               name == QLatin1String("whole_video_stopped")) {
        const bool stopped = name == QLatin1String("whole_video_stopped");
        event["action"] = stopped ? "stopped" : name == QLatin1String("whole_video_start") ? "start" : "done";
        // A stopped run reports how many windows it had prepared, while start and done report the
        // total; both go out under the same field.
        copy(event, "windows", stopped ? "prepared" : "total");
        track(QStringLiteral("app_whole_video"), event);
    }
}

}  // namespace orvelle
