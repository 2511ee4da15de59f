// The native sign-in: the platform's own sign-in through the native channel,
// its exchange with the service and, where the service is not reached, through
// the local gateway.

#include "app/auth/auth_service.h"

#include "app/auth/login_errors.h"
#include "app/auth/one_shot.h"
#include "app/core/base/async.h"
#include "app/core/base/timed_send.h"
#include "app/core/base/with_timeout.h"
#include "app/telemetry/failure_scenes.h"

#include <QDebug>
#include <QPointer>

#include <array>

namespace orvelle {

using namespace login_errors;

namespace {

// These statuses come from a gateway that got no usable answer from the service behind it. 500 is
// left out, so a failure of the service itself is not retried.
bool gatewayStatus(int status) {
    return status == 502 || status == 503 || status == 504;
}

// The waits before the retries of a gateway answer.
constexpr std::array<std::chrono::seconds, 3> kGatewayDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4)};

// The platform code of a native channel error; none for any other error.
std::optional<QString> platformCodeOf(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. A null pointer skips it and
    // gives none as well.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

// ---- native sign-in

struct AuthService::NativeRun {
    // The state of an accepted start, until a success forgets it.
    std::optional<QString> kept;
    // Where an error other than the platform's belongs.
    QString failStep = QStringLiteral("start");
};

// Used by both the browser and the native exchange. The returned function can be called long after
// the sign-in ended, hence the QPointer; an answer other than 200 is taken to carry no token.
std::function<void(HttpResponse)> AuthService::_lateTokenRevoker() {
    QPointer<AuthService> self(this);
    // An answer that comes after the limit may still carry a token: nobody
    // keeps it, so it is revoked.
    return [self](HttpResponse answer) {
        if (!self || answer.status != 200)
            return;
        if (const std::optional<QString> token = nativeTokenOf(answer.body))
            self->_tasks.start(self->_revoke(*token), "token revocation");
    };
}

// Sends with the request's own time-out, measured a second time on _clock. revokeLate is for
// requests whose answer can hold a token: the exchange passes true, the start passes false and
// lets a late answer go.
QCoro::Task<HttpResponse> AuthService::_sendWithin(HttpRequest request, QString operation, bool revokeLate) {
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    // Read here because the request is moved from below.
    const std::chrono::milliseconds limit = request.timeout;
    std::function<void(HttpResponse)> late;
    if (revokeLate)
        late = _lateTokenRevoker();
    QCoro::Task<HttpResponse> sending = http->send(std::move(request));
    HttpResponse response = co_await withTimeout(std::move(sending), limit, *clock, operation, late);
    co_return response;
}

// Sends the start under two separate retry rules. A send that reached nobody is repeated once
// after 1 s, and what that gives, answer or exception, is final. A gateway answer is repeated up
// to three times, after 1, 2 and 4 s. A changed generation or a destroyed service stops either.
QCoro::Task<HttpResponse> AuthService::_retryOnNetwork(HttpRequest request, quint64 g) {
    QPointer<AuthService> self(this);
    Clock* clock = _clock;
    const QString operation = QStringLiteral("native sign-in start");
    std::optional<HttpResponse> answer;
    std::exception_ptr first;
    try {
        QCoro::Task<HttpResponse> sending = _sendWithin(request, operation, false);
        answer = co_await std::move(sending);
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the failure is kept and the wait and
        // the second send follow outside.
        first = std::current_exception();
    }
    if (first) {
        // Other failures are passed on at once: the request may then have arrived, and sending it
        // again could start a second sign-in.
        if (!self || !reachedNobody(failureKindOf(first)) || _generation != g)
            std::rethrow_exception(first);
        _step(QStringLiteral("retry"), {{"error", errorKind(first).toStdString()}});
        QCoro::Task<> waiting = clock->sleep(std::chrono::seconds(1));
        co_await std::move(waiting);
        if (!self || _generation != g)
            std::rethrow_exception(first);
        // One more send, taken as it comes.
        QCoro::Task<HttpResponse> again = _sendWithin(request, operation, false);
        HttpResponse second = co_await std::move(again);
        co_return second;
    }
    // A gateway answer without the service's own error code is the gateway's,
    // not the service's refusal.
    for (const std::chrono::seconds delay : kGatewayDelays) {
        // With answers 502, 502, 200 the request goes out three times, with waits of 1 s and 2 s.
        // With 502 throughout it goes out four times, and the last 502 is returned for the caller
        // to judge.
        if (!self || !gatewayStatus(answer->status) || _generation != g || errorOf(answer->body))
            break;
        _step(QStringLiteral("retry"), {{"status", answer->status}});
        QCoro::Task<> waiting = clock->sleep(delay);
        co_await std::move(waiting);
        // Looked at again after the wait, since up to 4 s have passed. Breaking off returns the
        // last gateway answer.
        if (!self || _generation != g)
            break;
        // Not caught: a transport failure during a gateway retry ends the start with that error.
        QCoro::Task<HttpResponse> again = _sendWithin(request, operation, false);
        answer = co_await std::move(again);
    }
    co_return *answer;
}

// Sends the exchange with narrower rules than the start, because its credentials may be spent by
// the first send. A transport failure is repeated only for google, and only if nobody was reached;
// gateway answers are repeated for each provider. Both kinds together make three repeats at most,
// and _lastExchangeRetries counts them.
QCoro::Task<HttpResponse> AuthService::_exchangeThroughGateway(HttpRequest request, quint64 g,
                                                               QString provider) {
    QPointer<AuthService> self(this);
    Clock* clock = _clock;
    const QString operation = QStringLiteral("native sign-in exchange");
    const auto& delays = kGatewayDelays;
    std::size_t next = 0;
    std::optional<HttpResponse> answer;
    std::exception_ptr first;
    try {
        QCoro::Task<HttpResponse> sending = _sendWithin(request, operation, true);
        answer = co_await std::move(sending);
    } catch (...) {
        first = std::current_exception();
    }
    if (first) {
        if (!self || provider != QLatin1String("google") || !reachedNobody(failureKindOf(first)) ||
            _generation != g)
            std::rethrow_exception(first);
        _step(QStringLiteral("retry"), {{"error", errorKind(first).toStdString()}, {"step", "exchange"}});
        QCoro::Task<> waiting = clock->sleep(delays[0]);
        co_await std::move(waiting);
        if (!self || _generation != g)
            std::rethrow_exception(first);
        // Stays none when no repeat was needed. A network failure followed by 503 and then 200
        // leaves 2.
        _lastExchangeRetries = 1;
        std::exception_ptr second;
        try {
            QCoro::Task<HttpResponse> again = _sendWithin(request, operation, true);
            answer = co_await std::move(again);
        } catch (...) {
            second = std::current_exception();
        }
        // A second answer that says the credentials are spent tells less than
        // the first failure did.
        if (second || answer->status == 401)
            std::rethrow_exception(first);
        // The 1 s wait is used up, so the loop goes on with 2 s and 4 s.
        next = 1;
    }
    for (; next < delays.size(); ++next) {
        if (!self || !gatewayStatus(answer->status) || _generation != g)
            break;
        // Only this code ends the retries early. At the start any error code in the body does, but
        // here a gateway status with another code is still tried again.
        if (errorOf(answer->body) == QStringLiteral("native_login_not_configured"))
            break;
        _step(QStringLiteral("retry"), {{"status", answer->status}, {"step", "exchange"}});
        QCoro::Task<> waiting = clock->sleep(delays[next]);
        co_await std::move(waiting);
        if (!self || _generation != g)
            break;
        _lastExchangeRetries = _lastExchangeRetries.value_or(0) + 1;
        QCoro::Task<HttpResponse> again = _sendWithin(request, operation, true);
        answer = co_await std::move(again);
    }
    co_return *answer;
}

// Asks the service to drop a sign-in that it started. Failures and time-outs are swallowed, so a
// caller can await it or leave it to _tasks. State and verifier are passed as values because
// logout() calls this when the attempt is no longer current.
QCoro::Task<> AuthService::_nativeCancel(QString base, QString state, QString verifier) {
    HttpRequest request = _request("POST", base + QStringLiteral("/cancel"));
    setHeader(request.headers, "Content-Type", "application/json");
    const nlohmann::ordered_json body = {{"state", state.toStdString()},
                                         {"verifier", verifier.toStdString()}};
    request.body = QByteArray::fromStdString(body.dump());
    request.timeout = kNativeRequestTimeout;
    // The body carries the verifier, which must not be sent on to a redirect's address.
    request.followRedirects = false;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    try {
        co_await sendWithin(*http, request, kNativeRequestTimeout, *clock, QStringLiteral("native sign-in cancel"));
    } catch (...) {
        // The service drops an unfinished sign-in by itself in the end.
    }
}

// Runs _nativeSteps() and cleans up after whichever way it ended. NativeRun is shared between the
// two because a thrown error loses the return value, while the started state and the failing step
// are still needed here. For google the paths are /v1/auth/google/app with /start, /exchange and
// /cancel.
QCoro::Task<LoginOutcome> AuthService::_loginNative(std::shared_ptr<LoginAttempt> attempt, quint64 g,
                                                    QString provider, bool quick) {
    QPointer<AuthService> self(this);
    const QString base = QStringLiteral("/v1/auth/") + provider + QStringLiteral("/app");
    // Set before _nativeSteps() is called, which reads it in its first lines; logout() needs it as
    // well to cancel from outside.
    _nativeBase = base;
    auto run = std::make_shared<NativeRun>();
    std::optional<LoginOutcome> outcome;
    std::exception_ptr error;
    try {
        QCoro::Task<LoginOutcome> steps = _nativeSteps(attempt, g, provider, quick, run);
        outcome = co_await std::move(steps);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return LoginOutcome::cancelled;
    // Classified before the cancel below is awaited, so that a sign-out during that wait does not
    // change how this error is judged.
    if (error)
        outcome = _nativeOutcome(error, g, quick, run->failStep);

    // Every sign-in the service started and did not finish is dropped there.
    if (run->kept) {
        QCoro::Task<> cancelling = _nativeCancel(base, *run->kept, attempt->verifier);
        // The quick form does not keep its caller waiting for the drop; the request goes on in
        // _tasks. Otherwise the outcome is held back until the cancel has been answered or has
        // timed out.
        if (quick) {
            _tasks.start(std::move(cancelling), "native sign-in cancel");
        } else {
            co_await std::move(cancelling);
            if (!self)
                co_return LoginOutcome::cancelled;
        }
    }
    // A newer attempt may have put its own state here, and logout() would then have nothing to
    // cancel it with.
    if (_generation == g)
        _nativeState.reset();
    co_return *outcome;
}

// Goes through start, platform sign-in, exchange, saving and account. Each early return or
// exception after an accepted start leaves run->kept set, which makes _loginNative() cancel at the
// service; only a full success clears it.
QCoro::Task<LoginOutcome> AuthService::_nativeSteps(std::shared_ptr<LoginAttempt> attempt, quint64 g,
                                                    QString provider, bool quick,
                                                    std::shared_ptr<NativeRun> run) {
    QPointer<AuthService> self(this);
    const QString base = *_nativeBase;

    HttpRequest start = _request("POST", base + QStringLiteral("/start"));
    setHeader(start.headers, "Content-Type", "application/json");
    // A sign-in can start while a session is held, and its token then goes along.
    if (_token)
        setHeader(start.headers, "Authorization", "Bearer " + _token->toUtf8());
    start.body = QByteArray::fromStdString(
        nlohmann::ordered_json{{"challenge", attempt->challenge().toStdString()}}.dump());
    start.timeout = kNativeRequestTimeout;
    // The bearer goes to this address and to no other.
    start.followRedirects = false;
    QCoro::Task<HttpResponse> starting = _retryOnNetwork(start, g);
    const HttpResponse started = co_await std::move(starting);
    if (!self)
        co_return LoginOutcome::cancelled;

    if (started.status != 200) {
        _rejected(g, QStringLiteral("start"), started.body);
        // A ban is a refusal in both forms. For other answers the forms differ: a 403 throws in
        // the quick form and so ends as failed, but returns invalid in the full form, which throws
        // only from 500 upward.
        if (errorOf(started.body) == QStringLiteral("account_banned"))
            co_return LoginOutcome::invalid;
        if (quick || started.status >= 500)
            throw LoginHttpFailure(started.status);
        co_return LoginOutcome::invalid;
    }
    const std::optional<NativeStart> accepted = nativeStartOf(started.body);
    if (!accepted) {
        // No body is passed on, so the log line names only the step and _lastServerError ends up
        // none.
        _rejected(g, QStringLiteral("start_body"), std::nullopt);
        if (quick)
            throw LoginAnswerError(QStringLiteral("the native start answer has no state and nonce"));
        co_return LoginOutcome::invalid;
    }
    // Noted before the generation is compared: the service now holds an open sign-in, and it has
    // to be dropped there even if this attempt was superseded during the start.
    run->kept = accepted->state;
    if (_generation != g)
        co_return LoginOutcome::cancelled;

    // Lets logout() cancel this sign-in at the service at once, without waiting for the platform
    // to come back.
    _nativeState = accepted->state;
    std::optional<FailureSceneContext> scene;
    if (_failureScenes)
        scene = _failureScenes->begin(QStringLiteral("native_sign_in"));

    NativeSignIn::Texts request = NativeSignIn::Texts::object();
    request["provider"] = provider.toStdString();
    if (quick)
        request["flow"] = "quick";
    request["state"] = accepted->state.toStdString();
    request["nonce"] = accepted->nonce.toStdString();
    if (accepted->serverClientId)
        request["serverClientId"] = accepted->serverClientId->toStdString();
    // A local owner, since the AuthService may be destroyed while the platform's sign-in is open.
    std::shared_ptr<NativeSignIn> native = _nativeSignIn;
    NativeSignIn::Texts credentials;
    std::exception_ptr invokeError;
    try {
        QCoro::Task<NativeSignIn::Texts> authenticating = native->authenticate(request);
        credentials = co_await std::move(authenticating);
    } catch (...) {
        invokeError = std::current_exception();
    }
    if (!self)
        co_return LoginOutcome::cancelled;
    if (invokeError) {
        // Handled in two stages: the details are recorded here, where the scene is known, and the
        // rethrown error gets its outcome in _nativeOutcome().
        _nativeInvokeFailed(invokeError, g, quick, scene);
        std::rethrow_exception(invokeError);
    }
    if (_generation != g)
        co_return LoginOutcome::cancelled;

    // Apple's credentials must bring back the state of this very start. A missing, non-string or
    // different value ends the attempt before anything is sent to the exchange.
    if (provider == QLatin1String("apple")) {
        const auto state = credentials.find("state");
        if (state == credentials.end() || !state->is_string() ||
            state->get<std::string>() != run->kept->toStdString())
            co_return _invalid(g, QStringLiteral("state"));
    }

    // From here on an error without a platform code is put down to the exchange. _failed() keeps
    // that step only when the request reached nobody.
    run->failStep = QStringLiteral("exchange");
    // The flow's own state and verifier, never a second copy the platform
    // sent under the same names.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    for (const auto& [name, value] : credentials.items()) {
        if (name != "state" && name != "verifier")
            body[name] = value;
    }
    body["state"] = run->kept->toStdString();
    body["verifier"] = attempt->verifier.toStdString();
    HttpRequest exchange = _request("POST", base + QStringLiteral("/exchange"));
    setHeader(exchange.headers, "Content-Type", "application/json");
    exchange.body = QByteArray::fromStdString(body.dump());
    exchange.timeout = kExchangeTimeout;
    exchange.followRedirects = false;
    QCoro::Task<HttpResponse> exchanging = _exchangeThroughGateway(exchange, g, provider);
    const HttpResponse exchanged = co_await std::move(exchanging);
    if (!self)
        co_return LoginOutcome::cancelled;

    // Same split as in the browser flow: a 5xx is thrown and ends as failed, any other refusal
    // returns invalid.
    if (exchanged.status >= 500) {
        _rejected(g, QStringLiteral("exchange"), exchanged.body);
        throw LoginHttpFailure(exchanged.status);
    }
    if (exchanged.status != 200)
        co_return _invalid(g, QStringLiteral("exchange"), exchanged.body);
    const std::optional<QString> token = nativeTokenOf(exchanged.body);
    if (!token)
        co_return _invalid(g, QStringLiteral("token"));

    const bool saved = co_await _saveToken(*token, g);
    if (!self)
        co_return LoginOutcome::cancelled;
    if (!saved) {
        // Superseded while writing (a sign-out, a newer sign-in).
        co_await _revoke(*token);
        co_return LoginOutcome::cancelled;
    }
    co_await refreshAccount();
    // A 401 on the new token clears the session and raises _generation. run->kept is then still
    // set, so the sign-in is cancelled at the service too.
    if (!self || _generation != g)
        co_return LoginOutcome::cancelled;
    // The service has finished this sign-in, so _loginNative() must find nothing left to cancel.
    run->kept.reset();
    _nativeState.reset();
    co_return LoginOutcome::success;
}

// Records why the platform step failed, without deciding the outcome. A superseded attempt records
// nothing, a cancel only _lastNativeCancel, and a quick sign-in that found no account nothing at
// all. What remains is recorded as a failure scene under one of three failure codes.
void AuthService::_nativeInvokeFailed(const std::exception_ptr& error, quint64 g, bool quick,
                                      const std::optional<FailureSceneContext>& scene) {
    if (_generation != g)
        return;
    const std::optional<QString> code = platformCodeOf(error);
    // Stays null when the error is of another type than NativeSignInPlatformError.
    nlohmann::ordered_json details;
    try {
        std::rethrow_exception(error);
    } catch (const NativeSignInPlatformError& e) {
        details = e.details();
    } catch (...) {
    }
    // An empty optional equals no string, so an error without a platform code passes this test and
    // is recorded below as login_failed.
    if (code == QStringLiteral("cancelled")) {
        _lastNativeCancel = nativeCancelOf(details);
        return;
    }
    QString failure = QStringLiteral("login_failed");
    if (code) {
        // A quick sign-in without an account on the device is an ordinary answer.
        if (quick && code == QStringLiteral("no_account"))
            return;
        _lastNativeError = NativeSignInError::of(details);
        if (code == QStringLiteral("unavailable") || code == QStringLiteral("provider_config"))
            failure = QStringLiteral("login_unavailable");
        else if (code == QStringLiteral("no_account"))
            failure = QStringLiteral("login_no_account");
    }
    if (scene && _failureScenes) {
        FailureSceneDetails facts;
        facts.failureCode = failure;
        _failureScenes->record(*scene, error, QStringLiteral("invoke"), facts);
    }
}

// Maps a platform code to an outcome; an error without one, such as a 503 or a time-out, goes to
// _failed() with the step it happened in. The checks are ordered: a superseded attempt is a cancel
// even if the platform reported "unavailable".
LoginOutcome AuthService::_nativeOutcome(const std::exception_ptr& error, quint64 g, bool quick,
                                         const QString& step) {
    const std::optional<QString> code = platformCodeOf(error);
    if (!code)
        return _failed(error, g, step);
    // A sign-out or a newer sign-in ended this one: whatever the platform
    // said, it is a cancel.
    if (_generation != g || code == QStringLiteral("cancelled"))
        return LoginOutcome::cancelled;
    if (code == QStringLiteral("unavailable") || code == QStringLiteral("provider_config")) {
        // Remembered beyond this attempt: with google as native provider, emailFirst() now answers
        // true without asking the platform.
        _nativeUnavailable = true;
        return LoginOutcome::unavailable;
    }
    if (code == QStringLiteral("no_account")) {
        // A quick sign-in without an account says nothing about the full form, so it does not mark
        // the native way as unavailable.
        if (!quick)
            _nativeUnavailable = true;
        return LoginOutcome::noAccount;
    }
    // No step is passed: the error came from the platform, not from a request that may have
    // reached nobody.
    return _failed(error, g);
}

// True when google is the native provider but its sign-in is not to be had; with another provider
// or none the answer is false. The platform is asked once, and both callers that come during the
// wait and later ones share that result through _nativeAvailability.
QCoro::Task<bool> AuthService::emailFirst() {
    if (_nativeProvider != QStringLiteral("google"))
        co_return false;
    if (_nativeUnavailable)
        co_return true;
    QPointer<AuthService> self(this);
    if (!_nativeAvailability) {
        // Stored before the task starts, so that a second call finds it and does not ask the
        // platform again.
        _nativeAvailability = std::make_shared<OneShot<bool>>();
        _tasks.start(_askNativeAvailability(_nativeAvailability), "native sign-in availability");
    }
    std::shared_ptr<OneShot<bool>> availability = _nativeAvailability;
    const bool available = co_await OneShot<bool>::wait(availability);
    if (self)
        _lastNativeAvailable = available;
    co_return !available;
}

// Settles or fails the answer on each path. An exception that escaped into the task would leave
// the callers of emailFirst() waiting for good.
QCoro::Task<> AuthService::_askNativeAvailability(std::shared_ptr<OneShot<bool>> answer) {
    std::shared_ptr<NativeSignIn> native = _nativeSignIn;
    try {
        QCoro::Task<bool> asking = native->available();
        const bool available = co_await std::move(asking);
        answer->settle(available);
    } catch (...) {
        answer->fail(std::current_exception());
    }
}

// Counts failures of the platform or unknown kind in a flow other than the browser's. A cancel or
// an invalid answer leaves _lastFailure none, which equals neither kind.
bool AuthService::nativeFailed() const {
    return _lastFlow && *_lastFlow != QLatin1String("web") &&
           (_lastFailure == LoginFailure::platform || _lastFailure == LoginFailure::unknown);
}

}  // namespace orvelle
