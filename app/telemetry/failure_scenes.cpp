/*
 * Turns failures of app operations into small JSON events, keeps them queued in the preferences
 * and delivers them by HTTP. A caller takes a context from begin when an operation starts and
 * passes it to record when it fails; record filters repeats, picks a cause, appends a row and
 * starts flush. The sender takes due rows one at a time through _send, and readAnswer decides
 * whether a row goes or waits for another try. Rows lost to limits, age or rejection are counted,
 * and new events carry the outstanding count until one is accepted. A row is sent only once the
 * queue has been saved.
 */
#include "app/telemetry/failure_scenes.h"

#include "app/core/base/async.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/timed_send.h"
#include "app/core/base/value_errors.h"
#include "app/core/base/with_timeout.h"
#include "app/core/store/preferences.h"
#include "app/extraction/local_media.h"
#include "ov_protocol/request_errors.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Stands in for the operation when an error belongs to none. Scenes under it have their own cap,
// are limited to one per error type and get no cause lookup.
const QString kGlobal = QStringLiteral("global_unknown");

// The stages each operation may report. begin refuses an operation that is not a key here, while
// record silently drops a stage missing from its list, so a new stage must be added here before it
// can be reported.
const std::map<QString, QStringList>& stageTable() {
    static const std::map<QString, QStringList> table{
        {"native_sign_in", {"invoke"}},
        {"local_file_pick", {"invoke"}},
        {"subtitle_file_pick", {"invoke"}},
        {"brightness", {"read", "write"}},
        {"player_boot", {"construct", "native_property"}},
        {"player_open", {"open", "metadata"}},
        {"audio_extract", {"create", "setup", "open", "drain", "cleanup", "read_pcm"}},
        {"translation_window", {"terminal_extract", "terminal_request", "terminal_job", "terminal_unexpected"}},
        {"whole_video", {"terminal_extract", "terminal_request", "terminal_job", "terminal_unexpected"}},
        {kGlobal, {"unattributed", "framework_error", "async_error"}},
    };
    return table;
}

// Repeats the audio_extract stages of the table. record uses it to check the finer stage that a
// whole_video extraction failure may carry.
const QStringList kExtractStages{"create", "setup", "open", "drain", "cleanup", "read_pcm"};
// The reasons _restore accepts from a saved state. A new reason passed to _loss must be listed
// here as well, or it is not read back after a restart.
const QStringList kLossReasons{"limit", "evicted", "expired", "schema_rejected"};
// Waits between tries, indexed by the tries already made: 5 s after the first, then 30 s, 60 s,
// and 300 s from the fourth on.
constexpr std::array<std::int64_t, 4> kDelaysMs{5'000, 30'000, 60'000, 300'000};

std::string s(const QString& text) { return text.toStdString(); }

// Measures the compact dump, which leaves non-ASCII text unescaped, so an accented letter of two
// UTF-8 bytes counts as two.
std::size_t utf8Size(const Json& value) { return value.dump().size(); }

// An integer field of a row; `fallback` when it is absent or no integer.
std::int64_t intField(const Json& row, const char* key, std::int64_t fallback = 0) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// The identity a row was recorded under; none for null.
std::optional<QString> rowIdentity(const Json& row) {
    const auto it = row.find("identity");
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An unlisted code gives an empty string, which causeOf later turns into "unknown".
QString lookup(const std::map<QString, QString>& table, const QString& code) {
    const auto it = table.find(code);
    return it == table.end() ? QString() : it->second;
}

// A platform call's code as it was raised, before any clean-up.
std::optional<QString> rawPlatformCode(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    // The type behind an exception_ptr can only be found by rethrowing it. Other exception types
    // end in the catch-all and give no code.
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<QString> localMediaReason(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const LocalMediaUnavailable& e) {
        return e.reason();
    } catch (...) {
    }
    return std::nullopt;
}

// The listed cause of an ordinary scene; empty when no mapping gives one.
QString mappedCause(const QString& operation, const QString& stage, const QString& platform,
                    const std::exception_ptr& error) {
    // A platform code settles the result in this block: when no table lists it, the function
    // returns empty and does not go on to the local media check.
    if (const auto code = rawPlatformCode(error)) {
        if (operation == QLatin1String("native_sign_in")) {
            static const std::map<QString, QString> native{{"busy", "native_busy"},
                                                           {"unavailable", "native_unavailable"},
                                                           {"invalid", "native_invalid"},
                                                           {"no_account", "native_no_account"},
                                                           {"failed", "native_failed"}};
            return lookup(native, *code);
        }
        // The picker and brightness tables apply on Android only. On another platform the code
        // "no_activity" from local_file_pick finds no mapping here, and causeOf then tries to pass
        // the code itself on as an unlisted cause.
        const bool android = platform == QLatin1String("android");
        if (android && (operation == QLatin1String("local_file_pick") || operation == QLatin1String("subtitle_file_pick"))) {
            static const std::map<QString, QString> picker{{"unknown_path", "picker_copy_failed"},
                                                           {"file_picker_error", "picker_error"},
                                                           {"no_activity", "picker_no_activity"},
                                                           {"no_picker", "picker_no_explorer"},
                                                           {"explorer_not_found", "picker_no_explorer"},
                                                           {"out_of_memory", "picker_out_of_memory"}};
            return lookup(picker, *code);
        }
        // The same number can mean different things when reading and writing, so the stage picks
        // the table: "-1" while writing is brightness_write_denied, while reading it has no entry.
        // stageOf admits only these two stages for brightness.
        if (android && operation == QLatin1String("brightness")) {
            static const std::map<QString, QString> reading{{"-10", "brightness_activity_missing"},
                                                            {"-11", "brightness_value_missing"}};
            static const std::map<QString, QString> writing{{"-10", "brightness_activity_missing"},
                                                            {"-2", "brightness_null_value"},
                                                            {"-1", "brightness_write_denied"}};
            return lookup(stage == QLatin1String("read") ? reading : writing, *code);
        }
        return {};
    }
    // Only the open stage maps local file reasons. The same exception in the metadata stage falls
    // through to the unlisted causes.
    if (operation == QLatin1String("player_open") && stage == QLatin1String("open")) {
        if (const auto reason = localMediaReason(error)) {
            static const std::map<QString, QString> local{{"missing", "local_source_missing"},
                                                          {"denied", "local_source_denied"},
                                                          {"timeout", "local_source_timeout"}};
            return lookup(local, *reason);
        }
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- errors

FailureSceneError FailureSceneError::of(std::exception_ptr error) {
    FailureSceneError out{error, ErrorInfo::of(error)};
    // The detail of an unavailable local file may be its path: the
    // fingerprint is taken over the reason alone.
    if (const auto reason = localMediaReason(error))
        out.info.text = QStringLiteral("LocalMediaUnavailable(%1)").arg(*reason);
    return out;
}

// With no exception object the scene cannot be recognised later as a repeat, and no cause can be
// looked up from it.
FailureSceneError FailureSceneError::described(ErrorInfo info) { return {nullptr, std::move(info)}; }

// Wraps a failure that nobody threw, so that it can be recorded like a thrown one. Each call makes
// a new object, so two errors with the same code do not count as the same error in _remembered.
std::exception_ptr sceneStateError(const QString& code) {
    return std::make_exception_ptr(SceneStateError(code.toStdString()));
}

// ---------------------------------------------------------------- reporter

FailureSceneReporter::FailureSceneReporter(FailureSceneConfig config, QObject* parent)
    : QObject(parent)
    , _config(std::move(config))
    , _clock(_config.clock ? _config.clock : &Clock::system())
    , _http(_config.http ? std::move(_config.http) : createHttpClient()) {
    // Runs last because it needs the configuration and the clock. It can count losses, so the loss
    // callback may be called before the constructor returns.
    _restore();
}

FailureSceneReporter::~FailureSceneReporter() { _http->close(); }

// False for an unknown operation as well as for a stage that the operation does not list.
bool FailureSceneReporter::stageOf(const QString& operation, const QString& stage) {
    const auto it = stageTable().find(operation);
    return it != stageTable().end() && it->second.contains(stage);
}

// The SHA-256 of the token in hex, so that rows can be matched to a session without storing the
// token. It follows the token and not the account: after a token change, older rows no longer
// match. A missing or empty token means no identity.
std::optional<QString> FailureSceneReporter::identityOf(const std::optional<QString>& token) {
    if (!token || token->isEmpty())
        return std::nullopt;
    return QString::fromLatin1(QCryptographicHash::hash(token->toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> FailureSceneReporter::_currentIdentity() const {
    return identityOf(_config.token ? _config.token() : std::nullopt);
}

// Fixes the identity and app facts at the start of the operation, so a failure recorded after a
// sign-out still belongs to the session it began in. Throws ArgumentError for an unknown
// operation, unlike record, which never throws. The fresh operationId allows one scene per
// context.
FailureSceneContext FailureSceneReporter::begin(const QString& operation, std::optional<QString> attempt,
                                                std::optional<std::int64_t> windowStart) {
    if (stageTable().find(operation) == stageTable().end())
        throw ArgumentError(QStringLiteral("operation"), QStringLiteral("unknown operation"), operation);
    FailureSceneContext context;
    context.operation = operation;
    context.operationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    context.identity = _currentIdentity();
    context.appVersion = _config.version;
    context.appBuild = _config.buildNumber;
    context.platform = _config.platform;
    context.attempt = std::move(attempt);
    context.windowStart = windowStart;
    return context;
}

// Keeps the caller's code only if it passes safeTelemetryCode. Otherwise the three window
// operations report window_failed and the others unknown.
QString FailureSceneReporter::_failureCodeFor(const QString& operation, const std::optional<QString>& code) {
    if (safeTelemetryCode(code))
        return *code;
    static const QStringList windowOperations{"audio_extract", "translation_window", "whole_video"};
    return windowOperations.contains(operation) ? QStringLiteral("window_failed") : QStringLiteral("unknown");
}

// A fallback for errors no table covers: it offers the exception's own code, provided it passes
// the code check. Of the API errors only job_wait_timeout gives one, taken from its reason.
std::optional<QString> FailureSceneReporter::_unlistedCause(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    std::optional<QString> value;
    try {
        std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        if (e.code() == QLatin1String("job_wait_timeout"))
            value = e.reason();
    } catch (const PlatformException& e) {
        value = e.code();
    } catch (const LocalMediaUnavailable& e) {
        value = QStringLiteral("local_source_") + e.reason();
    } catch (...) {
    }
    if (!value)
        return std::nullopt;
    // Brings the code into one form before the check, for example "No-Activity" becomes
    // "no_activity".
    QString cleaned = value->toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
    if (!safeTelemetryCode(cleaned))
        return std::nullopt;
    return cleaned;
}

// Returns the cause and a word on how it was found. A missing local file in player_open gives
// local_source_missing with "none" in the open stage, where the table maps it, but the same cause
// with "unlisted" in the metadata stage, where it comes from _unlistedCause.
std::pair<QString, QString> FailureSceneReporter::causeOf(const QString& operation, const QString& stage,
                                                          const QString& platform, const FailureSceneError& error,
                                                          const FailureSceneDetails& details) {
    const bool given = details.safeCauseCode.has_value();
    QString cause;
    if (given)
        cause = *details.safeCauseCode;
    else
        cause = mappedCause(operation, stage, platform, error.error);
    if (cause.isEmpty() && !given)
        cause = QStringLiteral("unknown");

    std::optional<QString> unlisted;
    // A cause supplied by the caller is left alone here, even when it is "unknown".
    if (!given && cause == QLatin1String("unknown")) {
        unlisted = _unlistedCause(error.error);
        if (unlisted)
            cause = *unlisted;
    }

    QString missing;
    if (details.safeCauseMissing) {
        missing = *details.safeCauseMissing;
    } else if (unlisted) {
        missing = QStringLiteral("unlisted");
    } else if (cause == QLatin1String("unknown")) {
        // Separates an error that had a code or reason nobody could use (unmapped) from one that
        // brought none at all (platform_missing).
        const bool known = rawPlatformCode(error.error) || localMediaReason(error.error);
        missing = known ? QStringLiteral("unmapped") : QStringLiteral("platform_missing");
    } else {
        missing = QStringLiteral("none");
    }
    return {cause, missing};
}

// Compares exception_ptr values, so it finds the same exception object, not an equal message. A
// null pointer is never remembered.
bool FailureSceneReporter::_remembered(const std::exception_ptr& error) const {
    return error && std::find(_recordedErrors.begin(), _recordedErrors.end(), error) != _recordedErrors.end();
}

// Lets an outer operation that receives the same exception again stay silent. Holding the pointer
// keeps the exception alive, so its address cannot be reused by a new one while it is on the list;
// the oldest entries go once the list is over its limit.
void FailureSceneReporter::_remember(const std::exception_ptr& error) {
    if (!error || _remembered(error))
        return;
    _recordedErrors.push_back(error);
    while (_recordedErrors.size() > std::size_t(kRememberedErrors))
        _recordedErrors.pop_front();
}

void FailureSceneReporter::record(const FailureSceneContext& context, std::exception_ptr error, const QString& stage,
                                  const FailureSceneDetails& details) {
    record(context, FailureSceneError::of(std::move(error)), stage, details);
}

void FailureSceneReporter::record(const FailureSceneContext& context, const FailureSceneError& error,
                                  const QString& stage, const FailureSceneDetails& details) {
    try {
        if (!stageOf(context.operation, stage))
            return;
        if (_remembered(error.error))
            return;
        // An operation yields one scene. The later error is still remembered, so that it is not
        // recorded under another operation either.
        if (_recordedOperations.count(context.operationId)) {
            _remember(error.error);
            return;
        }
        const bool global = context.operation == kGlobal;
        if (global && _recordedGlobalTypes.count(error.info.typeName))
            return;
        // Ordinary and global scenes count against separate caps, so a burst of one kind does not
        // use up the other. Only the first scene over each cap counts as a loss; further ones are
        // dropped without adding to it.
        if (global ? _globalScenes >= kGlobalCap : _ordinaryScenes >= kOrdinaryCap) {
            if (!global)
                _remember(error.error);
            bool& taken = global ? _globalLimitTaken : _ordinaryLimitTaken;
            if (!taken) {
                taken = true;
                _loss(QStringLiteral("limit"));
                _persist();
            }
            return;
        }

        // Marked before the event is built, so a scene that later proves too large, or whose
        // building throws, still uses up its operation and its place under the cap.
        _recordedOperations.insert(context.operationId);
        _remember(error.error);
        if (global) {
            _recordedGlobalTypes.insert(error.info.typeName);
            ++_globalScenes;
        } else {
            ++_ordinaryScenes;
        }

        QString cause = QStringLiteral("unknown");
        QString missing = QStringLiteral("unattributed");
        QString failure = QStringLiteral("unknown");
        if (!global) {
            std::tie(cause, missing) = causeOf(context.operation, stage, context.platform, error, details);
            failure = _failureCodeFor(context.operation, details.failureCode);
        }

        // The hook gets the full error and stack, which are not copied into the event. Its own
        // exceptions are swallowed so that the scene is still recorded.
        if (stage == QLatin1String("terminal_unexpected") && _errorHook) {
            try {
                _errorHook(error.info, details.stack);
            } catch (...) {
            }
        }

        const std::int64_t now = _clock->nowMs();
        Json p = Json::object();
        p["schema"] = 1;
        p["operation"] = s(context.operation);
        p["stage"] = s(stage);
        p["operationId"] = s(context.operationId);
        p["attemptState"] = global ? "unavailable" : (context.attempt ? "present" : "not_started");
        if (!global && context.attempt)
            p["attempt"] = s(*context.attempt);
        p["causeCode"] = s(cause);
        p["causeMissing"] = s(missing);
        p["failureCode"] = s(failure);
        p["appVersion"] = s(context.appVersion);
        p["appBuild"] = s(context.appBuild);
        p["platform"] = s(context.platform);
        p["occurredAt"] = now;
        if (!global && context.windowStart)
            p["windowStart"] = *context.windowStart;
        // Written after the fixed keys, so a fact with the same name would replace the value set
        // above.
        const Json facts = errorFacts(error.info);
        for (const auto& item : facts.items())
            p[item.key()] = item.value();
        if (context.operation == QLatin1String("whole_video") && stage == QLatin1String("terminal_extract") &&
            details.extractStage && kExtractStages.contains(*details.extractStage))
            p["extractStage"] = s(*details.extractStage);
        // With 5 losses in total and 2 acknowledged, the event reports 3 and its row notes 5 as
        // covered. Only acceptance of that row settles them, so several waiting rows may report
        // the same losses.
        const bool unacknowledged = _lossTotal > _lossAcknowledged;
        if (unacknowledged) {
            p["lossCount"] = std::min<std::int64_t>(_lossTotal - _lossAcknowledged, 999);
            p["lossReason"] = s(_lossReason);
        }

        Json event = Json::object();
        event["id"] = s(QUuid::createUuid().toString(QUuid::WithoutBraces));
        event["n"] = "app_failure_scene";
        event["t"] = now;
        event["p"] = std::move(p);
        // The size limit applies to the event alone, not to the row around it. The loss is saved
        // at once because the normal path through _trim is not reached.
        if (utf8Size(event) > kEventBytes) {
            _loss(QStringLiteral("limit"));
            _persist();
            return;
        }

        // Delivery state stays outside the event and is not sent, apart from the guard, which
        // _send uses as proof id when signed in. nextAt equals now, so the first flush may send
        // the row straight away.
        Json row = Json::object();
        row["event"] = std::move(event);
        row["identity"] = context.identity ? Json(s(*context.identity)) : Json(nullptr);
        row["guard"] = s(context.operationId);
        row["createdAt"] = now;
        row["tries"] = 0;
        row["nextAt"] = now;
        row["coveredLossTotal"] = unacknowledged ? Json(_lossTotal) : Json(nullptr);
        _rows.push_back(std::move(row));
        // The trim saves the state; a failed save leaves the row for the next pass.
        if (_trim())
            _tasks.start(flush(), "failure scene delivery");
    } catch (...) {
        // Recording never fails its caller.
    }
}

void FailureSceneReporter::reportGlobal(const ErrorInfo& error, const QString& stage) {
    // Each call opens a new operation, so repeats are caught by the error's type name and not by
    // the operation id.
    try {
        const FailureSceneContext context = begin(kGlobal);
        record(context, FailureSceneError::described(error), stage);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- queue

void FailureSceneReporter::_loss(const QString& reason) {
    // Only changes the counters in memory; callers must save afterwards, as _trim does. The
    // callback receives the outstanding count, capped at 999, and cannot break the caller by
    // throwing.
    ++_lossTotal;
    _lossReason = reason;
    if (_config.loss) {
        try {
            _config.loss(reason, int(std::min<std::int64_t>(_lossTotal - _lossAcknowledged, 999)));
        } catch (...) {
        }
    }
}

FailureSceneReporter::Json FailureSceneReporter::_stateJson() const {
    Json state = Json::object();
    state["rows"] = Json::array();
    for (const Json& row : _rows)
        state["rows"].push_back(row);
    state["lossTotal"] = _lossTotal;
    state["lossAcknowledged"] = _lossAcknowledged;
    state["lossReason"] = s(_lossReason);
    return state;
}

// True only when the store confirms the write. Without preferences it is always false, and since
// flush sends nothing unless _trim succeeds, scenes then stay in memory.
bool FailureSceneReporter::_persist() {
    // The store writes synchronously, so writes land in call order.
    if (!_config.preferences)
        return false;
    try {
        _config.preferences->setString(kPreference, QString::fromStdString(_stateJson().dump()));
        if (_config.preferences->flush())
            return true;
        qWarning().noquote() << "failure scenes: scene_storage_failed";
    } catch (...) {
        qWarning().noquote() << "failure scenes: scene_storage_failed";
    }
    return false;
}

// Drops expired rows, then the oldest ones until the queue fits, and returns whether the result
// was saved. It may erase or move rows, so a pointer from _findRow must be looked up again after
// this call.
bool FailureSceneReporter::_trim() {
    const std::int64_t oldest = _clock->nowMs() - kRowLifeMs;
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (intField(*it, "createdAt") < oldest) {
            it = _rows.erase(it);
            _loss(QStringLiteral("expired"));
        } else {
            ++it;
        }
    }
    // Counts the rows as one JSON array with its brackets and commas, but not the loss counters.
    // New rows go to the back, so erasing the front removes the oldest.
    std::size_t bytes = utf8Size(_stateJson()["rows"]);
    while (!_rows.empty() && (_rows.size() > kQueueRows || bytes > kQueueBytes)) {
        _rows.erase(_rows.begin());
        _loss(QStringLiteral("evicted"));
        bytes = utf8Size(_stateJson()["rows"]);
    }
    return _persist();
}

void FailureSceneReporter::_restore() {
    if (!_config.preferences || !_config.preferences->contains(kPreference))
        return;
    const std::optional<QString> stored = _config.preferences->getString(kPreference);
    // A stored value that cannot be read as text or parsed counts as one loss, as the number of
    // rows in it is unknown.
    bool rejected = !stored;
    if (stored) {
        const Json decoded = parseOutsideJson(stored->toStdString());
        if (decoded.is_discarded()) {
            rejected = true;
        } else {
            const Json* rows = nullptr;
            if (decoded.is_object()) {
                const auto total = decoded.find("lossTotal");
                const auto acknowledged = decoded.find("lossAcknowledged");
                if (total != decoded.end() && acknowledged != decoded.end() && total->is_number_integer() &&
                    acknowledged->is_number_integer()) {
                    const auto t = total->get<std::int64_t>();
                    const auto a = acknowledged->get<std::int64_t>();
                    // Taken over only as a consistent pair, which keeps the outstanding count from
                    // being negative.
                    if (a >= 0 && t >= a) {
                        _lossTotal = t;
                        _lossAcknowledged = a;
                    }
                }
                const auto reason = decoded.find("lossReason");
                if (reason != decoded.end() && reason->is_string() &&
                    kLossReasons.contains(QString::fromStdString(reason->get<std::string>())))
                    _lossReason = QString::fromStdString(reason->get<std::string>());
                const auto found = decoded.find("rows");
                if (found != decoded.end())
                    rows = &*found;
            } else {
                // A state that is not an object is tried as the bare list of rows, without
                // counters.
                rows = &decoded;
            }
            if (!rows || !rows->is_array())
                return;
            // Skips rows without the parts that delivery relies on and keeps the rest. The
            // delivery id and the event's properties are not checked here, so flush and _send test
            // for them.
            for (const Json& row : *rows) {
                if (!row.is_object())
                    continue;
                const auto event = row.find("event");
                const auto identity = row.find("identity");
                const auto guard = row.find("guard");
                const auto created = row.find("createdAt");
                if (event == row.end() || !event->is_object() || identity == row.end() ||
                    !(identity->is_null() || identity->is_string()) || guard == row.end() || !guard->is_string() ||
                    created == row.end() || !created->is_number_integer())
                    continue;
                _rows.push_back(row);
            }
        }
    }
    if (rejected) {
        _rows.clear();
        _loss(QStringLiteral("schema_rejected"));
    }
    // Applies age and size limits to the restored rows and writes the state back. Sending is left
    // to the timer or to the next recorded scene.
    _trim();
    if (!_rows.empty())
        _schedule();
}

void FailureSceneReporter::_schedule() {
    // At most one timer is pending, however often this is called. The flag is cleared before flush
    // starts, so that flush can arm the next one.
    if (_timerArmed)
        return;
    _timerArmed = true;
    _clock->singleShot(kPoll, this, [this] {
        _timerArmed = false;
        _tasks.start(flush(), "failure scene delivery");
    });
}

namespace {
bool hasDeliveryId(const Json& row, const std::string& id) {
    const auto event = row.find("event");
    if (event == row.end() || !event->is_object())
        return false;
    const auto found = event->find("id");
    return found != event->end() && found->is_string() && found->get<std::string>() == id;
}
}  // namespace

// The pointer goes into _rows and is valid only until rows are added or erased, so it must not be
// kept across a _trim or a co_await.
FailureSceneReporter::Json* FailureSceneReporter::_findRow(const std::string& id) {
    for (Json& row : _rows) {
        if (hasDeliveryId(row, id))
            return &row;
    }
    return nullptr;
}

// Removes all rows with this id, should the stored list hold it twice.
void FailureSceneReporter::_removeRow(const std::string& id) {
    std::erase_if(_rows, [&id](const Json& row) { return hasDeliveryId(row, id); });
}

// ---------------------------------------------------------------- delivery

QCoro::Task<> FailureSceneReporter::flush() {
    // Only one pass runs at a time. A call during a pass returns at once; the scene it was made
    // for is picked up later, because the running pass arms the timer while rows remain.
    if (_flushing)
        co_return;
    _flushing = true;
    QPointer<FailureSceneReporter> self(this);
    try {
        if (_trim()) {
            // _rows can change during each wait for an answer, so the loop walks a copy and looks
            // the live row up by its id.
            const std::vector<Json> copy = _rows;
            for (const Json& snapshot : copy) {
                // Rows without a delivery id cannot be told apart; they wait to expire.
                const auto event = snapshot.find("event");
                if (event == snapshot.end() || !event->is_object() || !event->contains("id") || !(*event)["id"].is_string())
                    continue;
                const std::string id = (*event)["id"].get<std::string>();

                _trim();
                Json* row = _findRow(id);
                if (!row)
                    continue;
                if (_clock->nowMs() < intField(*row, "nextAt"))
                    continue;
                // A row recorded under another session is neither sent nor dropped. It waits until
                // that token is back or its lifetime ends.
                if (rowIdentity(*row) != _currentIdentity())
                    continue;

                // The raised count and the next time are saved before sending, so a crash during
                // the request cannot lead to rapid repeats after a restart. If saving fails, the
                // row is not sent and waits out its delay.
                const std::int64_t tries = intField(*row, "tries");
                const std::int64_t delay = kDelaysMs[std::size_t(std::clamp<std::int64_t>(tries, 0, 3))];
                (*row)["tries"] = tries + 1;
                (*row)["nextAt"] = _clock->nowMs() + delay;
                if (!_persist())
                    continue;

                _trim();
                row = _findRow(id);
                if (!row)
                    continue;
                // The token is read once more and checked against the row, and this same value
                // goes to _send, so a row never leaves with a token other than its own.
                std::optional<QString> token = _config.token ? _config.token() : std::nullopt;
                if (rowIdentity(*row) != identityOf(token))
                    continue;

                const Json sending = *row;
                QCoro::Task<SendOutcome> send = _send(sending, token);
                const SendOutcome outcome = co_await std::move(send);
                // The reporter may have been destroyed during the wait; no member may be touched
                // before this check.
                if (!self)
                    co_return;

                if (outcome == SendOutcome::accepted) {
                    // Uses the total noted when the event was built, so losses counted since then
                    // stay outstanding. The maximum keeps the count from going back: if a row
                    // covering 7 is accepted before one covering 5, it stays at 7.
                    const std::int64_t covered = intField(sending, "coveredLossTotal", -1);
                    // Never above the total, whatever a stored row says.
                    if (covered >= 0)
                        _lossAcknowledged = std::max(_lossAcknowledged, std::min(covered, _lossTotal));
                    _removeRow(id);
                } else if (outcome == SendOutcome::rejected) {
                    // A refused event would be refused again, so it is removed and counted as a
                    // loss.
                    _removeRow(id);
                    _loss(QStringLiteral("schema_rejected"));
                }
                // Reached with a row only when the answer settled nothing. The delay starts again
                // from now, so time spent on the request does not shorten it.
                if (Json* still = _findRow(id))
                    (*still)["nextAt"] = _clock->nowMs() + delay;
                _persist();
            }
        }
    } catch (...) {
    }
    if (!self)
        co_return;
    // Also reached after an exception, or later passes would return at the guard above.
    _flushing = false;
    if (!_rows.empty())
        _schedule();
}

// Takes its arguments by value because a coroutine may outlive the caller's variables. After the
// wait it reads no member of the reporter, which may be gone by then.
QCoro::Task<FailureSceneReporter::SendOutcome> FailureSceneReporter::_send(Json row, std::optional<QString> token) {
    try {
        // An empty token counts as signed out, as in identityOf, so a row without identity goes
        // out as anonymous and without an authorization header.
        const bool signedIn = token && !token->isEmpty();
        // A restored row may lack these properties, hence the checks before each read. A missing
        // platform gives an empty "os" and the form "mobile".
        const Json& p = row["event"]["p"];
        const std::string platform = p.contains("platform") && p["platform"].is_string() ? p["platform"].get<std::string>() : "";
        Json body = Json::object();
        if (!_config.deviceId.isEmpty())
            body["device"] = s(_config.deviceId);
        body["env"] = Json{{"clientKind", "app"},
                           {"clientVer", p.contains("appVersion") ? p["appVersion"] : Json(nullptr)},
                           {"os", platform},
                           {"form", platform == "windows" || platform == "macos" ? "desktop" : "mobile"}};
        body["proofOwner"] = signedIn ? Json{{"kind", "connection"}, {"id", row["guard"]}}
                                      : Json{{"kind", "anonymous"}, {"id", nullptr}};
        body["events"] = Json::array({row["event"]});

        QUrl url(_config.origin);
        // Replaces any path in the configured origin instead of extending it.
        url.setPath(QStringLiteral("/v1/events"));
        if (!url.isValid() || url.isRelative())
            co_return SendOutcome::other;
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        // A redirect is not followed, so the token and the event go to the configured origin only;
        // the redirect status then counts as no usable answer.
        request.followRedirects = false;
        request.maxBodyBytes = kAnswerBytes;
        request.failOverLimit = true;
        // Configured headers must not bring their own credentials or content type: the session is
        // decided by the token checked in flush, and the content type is set once below.
        for (const auto& header : _config.headers) {
            const QByteArray name = header.first.toLower();
            if (name == "authorization" || name == "x-ov-session" || name == "content-type")
                continue;
            request.headers.append(header);
        }
        request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
        if (signedIn)
            request.headers.append(qMakePair(QByteArray("authorization"), "Bearer " + token->toUtf8()));
        request.body = QByteArray::fromStdString(body.dump());

        const QString operation = QStringLiteral("failure scene");
        QCoro::Task<HttpResponse> sending =
            sendWithin(*_http, std::move(request), kSendTimeout, *_clock, operation);
        const HttpResponse response = co_await std::move(sending);
        const std::string id = row["event"]["id"].get<std::string>();
        co_return readAnswer(response.status, response.header("content-type"), response.body, id);
    } catch (...) {
        // A timeout, a network error or a malformed row all end here, and the row stays queued for
        // another try.
        co_return SendOutcome::other;
    }
}

// The status alone proves nothing: the answer must also name this delivery id in the list that
// belongs to the status. Whatever falls short of that is "other", which keeps the row.
FailureSceneReporter::SendOutcome FailureSceneReporter::readAnswer(int status, const QByteArray& contentType,
                                                                   const QByteArray& body, const std::string& id) {
    if (body.size() > kAnswerBytes)
        return SendOutcome::other;
    if (status != 202 && status != 422)
        return SendOutcome::other;
    // The declared character set, UTF-8 when none is declared.
    QByteArray charset = "utf-8";
    // For example, a parameter charset="UTF-8" has its first 8 characters cut and its quotes
    // removed, leaving UTF-8. If several are given, the last one counts.
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray trimmed = part.trimmed();
        if (trimmed.toLower().startsWith("charset="))
            charset = trimmed.mid(8).trimmed().replace('"', "");
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        return SendOutcome::other;
    // Decoding happens in the conversion to QString, so hasError has a meaning only after this
    // line.
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return SendOutcome::other;
    const Json answer = parseOutsideJson(text.toStdString());
    if (!answer.is_object())
        return SendOutcome::other;
    // A 202 that lists the id only as rejected, or a 422 that lists it only as accepted, does not
    // settle the row.
    const char* key = status == 202 ? "acceptedDeliveryIds" : "rejectedDeliveryIds";
    const auto ids = answer.find(key);
    if (ids == answer.end() || !ids->is_array())
        return SendOutcome::other;
    for (const Json& listed : *ids) {
        if (listed.is_string() && listed.get<std::string>() == id)
            return status == 202 ? SendOutcome::accepted : SendOutcome::rejected;
    }
    return SendOutcome::other;
}

}  // namespace orvelle
