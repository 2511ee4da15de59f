/*
 * Holds the acquisition survey's answer table, service requests and the two objects that decide
 * when the survey is used. A request goes through `_post`, which turns each transport failure into
 * a coded exception, and then `acquisitionAnswer`, which accepts only a confirmed 200.
 * `FirstLaunchAcquisition` sends a source stored before sign-in and clears it once it is saved or
 * no longer wanted. `AcquisitionPrompt` is fed telemetry events: a first cue marks an attempt, the
 * end or backgrounding of that attempt starts a delayed claim, and the claim asks the service
 * before it shows anything. The coroutines may outlive their objects, so they copy shared state or
 * test a guarded pointer around each wait.
 */
#include "app/telemetry/acquisition.h"

#include "app/core/base/async.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/with_timeout.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/preferences.h"

#include <QPointer>
#include <QUrl>

#include <utility>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// The texts of one source. The label is present for each known source; the question and its hint
// are either both set or both empty.
struct SourceTexts {
    QString label;
    std::optional<QString> question;
    std::optional<QString> hint;
};

// Each text is looked up through tr where it is shown, so the table is read
// afresh in the current UI locale.
std::optional<SourceTexts> sourceTexts(const QString& id) {
    if (id == QLatin1String("tiktok"))
        return SourceTexts{tr(QStringLiteral("TikTok")), tr(QStringLiteral("哪个账号或视频提到了我们？（选填）")),
                           tr(QStringLiteral("比如博主名字或视频里讲了什么"))};
    if (id == QLatin1String("reddit"))
        return SourceTexts{tr(QStringLiteral("Reddit")), tr(QStringLiteral("哪个版块或帖子提到了我们？（选填）")),
                           tr(QStringLiteral("比如 r/CDrama"))};
    if (id == QLatin1String("x"))
        return SourceTexts{tr(QStringLiteral("X")), tr(QStringLiteral("哪个账号或帖子提到了我们？（选填）")),
                           tr(QStringLiteral("比如 @用户名"))};
    if (id == QLatin1String("youtube"))
        return SourceTexts{tr(QStringLiteral("YouTube")), tr(QStringLiteral("哪个频道或视频提到了我们？（选填）")),
                           tr(QStringLiteral("比如频道名或视频标题"))};
    if (id == QLatin1String("xiaohongshu"))
        return SourceTexts{tr(QStringLiteral("小红书")), tr(QStringLiteral("哪篇笔记或哪位博主提到了我们？（选填）")),
                           tr(QStringLiteral("比如博主名字"))};
    if (id == QLatin1String("search"))
        return SourceTexts{tr(QStringLiteral("搜索引擎（Google / Bing 等）")),
                           tr(QStringLiteral("当时搜的是什么？（选填）")),
                           tr(QStringLiteral("比如“土耳其剧 中文字幕”"))};
    if (id == QLatin1String("store"))
        return SourceTexts{tr(QStringLiteral("应用商店（Chrome / App Store 等）")),
                           tr(QStringLiteral("在哪个商店搜的什么？（选填）")),
                           tr(QStringLiteral("比如 Chrome 应用商店：视频翻译"))};
    if (id == QLatin1String("ai"))
        return SourceTexts{tr(QStringLiteral("AI 推荐（ChatGPT 等）")),
                           tr(QStringLiteral("哪个 AI？问的是什么？（选填）")),
                           tr(QStringLiteral("比如 ChatGPT：怎么给视频加字幕"))};
    // A source without a question also changes what is sent: `save` reads the missing question as
    // a sign to leave the detail empty.
    if (id == QLatin1String("friend"))
        return SourceTexts{tr(QStringLiteral("朋友推荐")), std::nullopt, std::nullopt};
    if (id == QLatin1String("other"))
        return SourceTexts{tr(QStringLiteral("其他")), std::nullopt, std::nullopt};
    return std::nullopt;
}

// Guards ids that come from outside, both the stored preference and the service's record. The
// comparison is exact, so "TikTok" is unknown while "tiktok" is known.
bool knownSource(const QString& id) { return acquisitionSourceIds().contains(id); }

}  // namespace

// The ids here and the branches of `sourceTexts` must stay in step. An id listed here without a
// branch there would pass `knownSource` and leave `acquisitionSourceLabel` reading an empty
// optional.
const QStringList& acquisitionSourceIds() {
    static const QStringList ids = {QStringLiteral("tiktok"),      QStringLiteral("reddit"),
                                    QStringLiteral("x"),           QStringLiteral("youtube"),
                                    QStringLiteral("xiaohongshu"), QStringLiteral("search"),
                                    QStringLiteral("store"),       QStringLiteral("ai"),
                                    QStringLiteral("friend"),      QStringLiteral("other")};
    return ids;
}

std::optional<QString> acquisitionSourceLabel(const std::optional<QString>& id) {
    if (!id || !knownSource(*id))
        return std::nullopt;
    // Dereferenced without a test because `knownSource` has just passed and each listed id has a
    // branch in the table.
    return sourceTexts(*id)->label;
}

std::optional<QString> acquisitionDetailQuestion(const QString& id) {
    const auto texts = sourceTexts(id);
    return texts ? texts->question : std::nullopt;
}

std::optional<QString> acquisitionDetailHint(const QString& id) {
    const auto texts = sourceTexts(id);
    return texts ? texts->hint : std::nullopt;
}

// Reads field by field and tolerates damage: a missing field, or one of the wrong type, takes its
// default and the rest of the record is kept. Only a value that is no object at all gives none.
std::optional<AcquisitionState> AcquisitionState::parse(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    AcquisitionState state;
    const auto text = [&json](const char* key) -> std::optional<QString> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    if (const auto source = text("source"); source && knownSource(*source))
        state.source = source;
    state.detail = text("detail").value_or(QString());
    state.wanted = text("wanted").value_or(QString());
    const auto pending = json.find("promptPending");
    // Only a JSON true counts. A 1 or the text "true" reads as false, so a malformed record never
    // makes the survey look open.
    state.promptPending = pending != json.end() && pending->is_boolean() && pending->get<bool>();
    return state;
}

// Runs in a fixed order: controls become spaces, the ends are trimmed, the length is cut, and the
// end is trimmed again. Empty or all-blank text comes out empty.
QString clipAcquisitionText(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    }
    // Trimmed before counting, so that blanks at the front do not use up the limit.
    out = out.trimmed();
    // Code points, not UTF-16 units: a surrogate pair counts once and is
    // never cut in half.
    int points = 0;
    int at = 0;
    while (at < out.size() && points < kAcquisitionTextLimit) {
        // Steps over a whole pair or a single unit. With 119 letters followed by an emoji and more
        // text, the emoji moves `at` from 119 to 121 and `points` to 120, so the cut falls behind
        // it. A lone surrogate counts as one point.
        at += (out.at(at).isHighSurrogate() && at + 1 < out.size() && out.at(at + 1).isLowSurrogate()) ? 2 : 1;
        ++points;
    }
    // The cut can leave a space at the new end, hence the second trim; the result may then be
    // shorter than the limit.
    if (at < out.size())
        out = out.left(at).trimmed();
    return out;
}

// The base class is built first and reads `code` for the message before the member takes it by
// move. A timeout reads "AcquisitionRequestException(timeout, null)".
AcquisitionRequestException::AcquisitionRequestException(QString code, std::optional<int> status)
    : std::runtime_error(QStringLiteral("AcquisitionRequestException(%1, %2)")
                             .arg(code, status ? QString::number(*status) : QStringLiteral("null"))
                             .toStdString())
    , _code(std::move(code))
    , _status(status) {}

QString AcquisitionRequestException::text() const { return QString::fromStdString(what()); }

// The action, code and status are left out when absent rather than sent as null. Since nothing
// thrown here gets out, callers can use it inside their own catch blocks.
void trackAcquisition(const AcquisitionEvents& events, const QString& step, const QString& trigger,
                      const std::optional<QString>& action, const AcquisitionRequestException* error) {
    if (!events)
        return;
    try {
        Json props{{"step", step.toStdString()}, {"trigger", trigger.toStdString()}};
        if (action)
            props["action"] = action->toStdString();
        if (error) {
            props["code"] = error->code().toStdString();
            if (error->status())
                props["status"] = *error->status();
        }
        events(QStringLiteral("app_acquisition_survey"), props);
    } catch (...) {
    }
}

// Tests 401 and 400 first because they have codes of their own; what remains other than 200 is
// split at 500. A 403 gives "http_4xx" and a 503 gives "http_5xx", both with the real status kept
// in the exception.
Json acquisitionAnswer(int status, const QByteArray& body) {
    if (status == 401)
        throw AcquisitionRequestException(QStringLiteral("unauthorized"), 401);
    if (status == 400)
        throw AcquisitionRequestException(QStringLiteral("invalid"), 400);
    if (status != 200)
        throw AcquisitionRequestException(status < 500 ? QStringLiteral("http_4xx") : QStringLiteral("http_5xx"),
                                          status);
    Json answer = parseOutsideJson(body);
    if (answer.is_discarded())
        throw AcquisitionRequestException(QStringLiteral("bad_response"), 200);
    // Looks the key up only in an object; for other JSON the end iterator stands in, and the
    // object test on the next line stops before it is used. {"ok": 1} is refused because 1 is no
    // boolean.
    const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    if (!answer.is_object() || ok == answer.end() || !ok->is_boolean() || !ok->get<bool>())
        throw AcquisitionRequestException(QStringLiteral("bad_response"), status);
    return answer;
}

// ---- AcquisitionApi

AcquisitionApi::AcquisitionApi(AcquisitionSession session, std::chrono::milliseconds timeout)
    : _session(std::make_shared<const AcquisitionSession>(std::move(session))), _timeout(timeout) {}

// Sends one request and returns the confirmed answer or throws. The session, time limit and token
// are taken before the first wait, and no member is read after it. The body is passed by value so
// that it lives in the coroutine's own frame.
QCoro::Task<Json> AcquisitionApi::_post(Json body) {
    // The session is shared so that a request outlives a client dropped
    // while it runs.
    const std::shared_ptr<const AcquisitionSession> session = _session;
    const std::chrono::milliseconds limit = _timeout;
    // Asked for on each request, so a token renewed since the last one is used. Without a token or
    // a client the request ends as "signed_out" before anything is sent.
    const std::optional<QString> token = session->token ? session->token() : std::nullopt;
    if (!token || token->isEmpty() || !session->http)
        throw AcquisitionRequestException(QStringLiteral("signed_out"), std::nullopt);

    QUrl url(session->origin);
    // Replaces whatever path the origin carries; the query and fragment are cleared so that only
    // the fixed path remains.
    url.setPath(QString::fromLatin1(kPath));
    url.setQuery(QString());
    url.setFragment(QString());
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = session->headers;
    setHeader(request.headers, "Authorization", "Bearer " + token->toUtf8());
    setHeader(request.headers, "Content-Type", "application/json");
    request.body = QByteArray::fromStdString(body.dump());
    // The bearer goes to the service's own address only.
    request.followRedirects = false;
    request.maxBodyBytes = kMaxAnswerBytes;

    HttpResponse response;
    try {
        Clock& clock = session->clock ? *session->clock : Clock::system();
        QCoro::Task<HttpResponse> sending = session->http->send(std::move(request));
        response = co_await withTimeout(std::move(sending), limit, clock, QStringLiteral("acquisition survey"));
    } catch (const TimeoutError&) {
        throw AcquisitionRequestException(QStringLiteral("timeout"), std::nullopt);
    } catch (const HttpClientException& e) {
        throw AcquisitionRequestException(e.timedOut() ? QStringLiteral("timeout") : QStringLiteral("network"),
                                          std::nullopt);
    } catch (const std::logic_error&) {
        // A logic error means wrong code rather than a bad connection, so it passes through
        // unchanged instead of being recorded as "network".
        throw;
    } catch (...) {
        throw AcquisitionRequestException(QStringLiteral("network"), std::nullopt);
    }
    // Must come before `acquisitionAnswer`, which throws on a 401 and would leave the refresh
    // unreached.
    if (response.status == 401 && session->refreshAccount)
        session->refreshAccount();
    co_return acquisitionAnswer(response.status, response.body);
}

// A missing or non-boolean `showPrompt` means do not show. The record is optional beside it, so an
// answer can ask for the survey and still carry no state.
QCoro::Task<AcquisitionApi::Presented> AcquisitionApi::present() {
    QCoro::Task<Json> posting = _post(Json{{"action", "present"}});
    const Json answer = co_await std::move(posting);
    Presented out;
    const auto show = answer.find("showPrompt");
    out.show = show != answer.end() && show->is_boolean() && show->get<bool>();
    const auto state = answer.find("acquisition");
    if (state != answer.end())
        out.state = AcquisitionState::parse(*state);
    co_return out;
}

namespace {

std::optional<AcquisitionState> stateOf(const Json& answer) {
    const auto state = answer.find("acquisition");
    return state != answer.end() ? AcquisitionState::parse(*state) : std::nullopt;
}

}  // namespace

// Keeps its own hold on the session for the refresh after the wait. That refresh runs only after
// success, since a failed `_post` throws past it; the 401 case is handled inside `_post`.
QCoro::Task<std::optional<AcquisitionState>> AcquisitionApi::skip() {
    const std::shared_ptr<const AcquisitionSession> session = _session;
    QCoro::Task<Json> posting = _post(Json{{"action", "skip"}});
    const Json answer = co_await std::move(posting);
    if (session->refreshAccount)
        session->refreshAccount();
    co_return stateOf(answer);
}

QCoro::Task<std::optional<AcquisitionState>> AcquisitionApi::save(QString source, QString detail, QString wanted) {
    const std::shared_ptr<const AcquisitionSession> session = _session;
    // Decided here, not by the caller: for "friend" a detail of "abc" is sent as an empty text,
    // while for "reddit" the clipped text goes out.
    const bool asksDetail = acquisitionDetailQuestion(source).has_value();
    Json body{{"action", "save"},
              {"source", source.toStdString()},
              {"detail", asksDetail ? clipAcquisitionText(detail).toStdString() : std::string()},
              {"wanted", clipAcquisitionText(wanted).toStdString()}};
    QCoro::Task<Json> posting = _post(std::move(body));
    const Json answer = co_await std::move(posting);
    if (session->refreshAccount)
        session->refreshAccount();
    co_return stateOf(answer);
}

// ---- FirstLaunchAcquisition

FirstLaunchAcquisition::FirstLaunchAcquisition(PreferencesStore& preferences, Save save, AcquisitionEvents events,
                                               QObject* parent)
    : QObject(parent), _preferences(preferences), _save(std::move(save)), _events(std::move(events)) {}

// A stored id that is not known reads as nothing pending. It is left in the preferences, since
// only `submit` removes the entry, and only after finding a known source.
std::optional<QString> FirstLaunchAcquisition::pendingSource() const {
    const std::optional<QString> stored = _preferences.getString(QString::fromLatin1(kPreference));
    if (!stored || !knownSource(*stored))
        return std::nullopt;
    return stored;
}

// Does nothing until a source is pending, the user is signed in and the account record has
// arrived, so it may be called on each account change. `_busy` keeps a second call from sending
// the same source while the first one waits.
QCoro::Task<> FirstLaunchAcquisition::submit(bool accountArrived, std::optional<AcquisitionState> state,
                                             bool signedIn) {
    const std::optional<QString> source = pendingSource();
    if (!source || !signedIn || !accountArrived || _busy)
        co_return;
    const QString trigger = QStringLiteral("first_launch");
    // The account has no open question, so the picked source is dropped for good; otherwise it
    // would be considered again on each later call.
    if (!state || !state->promptPending) {
        _preferences.remove(QString::fromLatin1(kPreference));
        trackAcquisition(_events, QStringLiteral("discarded"), trigger);
        co_return;
    }
    QPointer<FirstLaunchAcquisition> self(this);
    // Copied because the object may be destroyed during the save, and the outcome is still
    // recorded then.
    const AcquisitionEvents events = _events;
    _busy = true;
    try {
        QCoro::Task<std::optional<AcquisitionState>> saving = _save(*source, QString(), QString());
        co_await std::move(saving);
        if (self)
            _preferences.remove(QString::fromLatin1(kPreference));
        trackAcquisition(events, QStringLiteral("submitted"), trigger);
    } catch (const AcquisitionRequestException& e) {
        // The preference stays after a failure, so a later call tries the same source again.
        trackAcquisition(events, QStringLiteral("failed"), trigger, QStringLiteral("save"), &e);
    } catch (...) {
        const AcquisitionRequestException unexpected(QStringLiteral("unexpected"), std::nullopt);
        trackAcquisition(events, QStringLiteral("failed"), trigger, QStringLiteral("save"), &unexpected);
    }
    if (self)
        _busy = false;
}

// ---- AcquisitionPrompt

AcquisitionPrompt::AcquisitionPrompt(Callbacks callbacks, Clock& clock, QObject* parent)
    : QObject(parent), _callbacks(std::move(callbacks)), _clock(clock) {}

void AcquisitionPrompt::observe(const QString& name, const Json& props) {
    try {
        _observe(name, props);
    } catch (...) {
    }
}

// A first cue only adds its attempt to the set. A viewing event then looks the attempt up there,
// so a viewing that never drew a cue offers nothing.
void AcquisitionPrompt::_observe(const QString& name, const Json& props) {
    if (name != QLatin1String("app_first_cue") && name != QLatin1String("app_viewing"))
        return;
    const auto attemptIt = props.is_object() ? props.find("attempt") : props.end();
    if (attemptIt == props.end() || !attemptIt->is_string())
        return;
    const QString attempt = QString::fromStdString(attemptIt->get<std::string>());
    if (name == QLatin1String("app_first_cue")) {
        // Attempts that never report an end would pile up, so the set is emptied once it exceeds
        // the limit. A forgotten attempt offers nothing unless it draws a first cue again.
        if (_attempts.size() > kMaxAttempts)
            _attempts.clear();
        _attempts.insert(attempt);
        return;
    }
    const auto textOf = [&props](const char* key) {
        const auto it = props.find(key);
        return it != props.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    const QString trigger = textOf("trigger");
    bool had = false;
    // A real end uses the attempt up, even if the checks below then refuse the offer. An end by
    // "switch" returns early and leaves the attempt in the set.
    if (trigger == QLatin1String("end") && textOf("endReason") != QLatin1String("switch")) {
        had = _attempts.remove(attempt);
    } else if (trigger == QLatin1String("background")) {
        // Only looked up, not removed: the viewing may go on after the app returns, and its later
        // end must still find the attempt.
        had = _attempts.contains(attempt);
    } else {
        return;
    }
    if (!had || _shown || _pending || !_callbacks.eligible || !_callbacks.eligible())
        return;
    // Set before the delay starts, so a second viewing event within those 600 ms cannot start
    // another claim.
    _pending = true;
    QPointer<AcquisitionPrompt> self(this);
    _clock.singleShot(kDelay, this, [self] {
        if (self)
            self->_tasks.start(self->_claim(), "acquisition prompt");
    });
}

// Each way out with the object still alive clears `_pending`; a path that forgot to would block
// offers for the rest of the run.
QCoro::Task<> AcquisitionPrompt::_claim() {
    QPointer<AcquisitionPrompt> self(this);
    // A callback that is not set counts as false, so a missing `isForeground` means the survey is
    // never shown.
    const auto wants = [this](const std::function<bool()>& test) { return test && test(); };
    try {
        // Asked again because eligibility and focus may have changed during the delay.
        if (_shown || !wants(_callbacks.eligible) || !wants(_callbacks.isForeground)) {
            _pending = false;
            co_return;
        }
        AcquisitionApi::Presented answer;
        try {
            QCoro::Task<AcquisitionApi::Presented> presenting = _callbacks.present();
            answer = co_await std::move(presenting);
        } catch (const AcquisitionRequestException& e) {
            if (!self)
                co_return;
            trackAcquisition(_callbacks.track, QStringLiteral("failed"), QStringLiteral("after_cue"),
                             QStringLiteral("present"), &e);
            _pending = false;
            co_return;
        }
        if (!self)
            co_return;
        // The request can take seconds, so the foreground test is repeated before anything opens.
        if (!answer.show || _shown || !wants(_callbacks.isForeground)) {
            _pending = false;
            co_return;
        }
        // Set before the survey opens, so that viewing events arriving while it is on screen are
        // refused. It is taken back below if nothing opened, which leaves the run's single offer
        // available.
        _shown = true;
        QCoro::Task<bool> showing = _callbacks.show();
        const bool opened = co_await std::move(showing);
        if (!self)
            co_return;
        if (!opened)
            _shown = false;
        _pending = false;
    } catch (...) {
        if (self)
            _pending = false;
    }
}

std::optional<QString> currentStoreReviewEntryUrl() { return std::nullopt; }

}  // namespace orvelle
