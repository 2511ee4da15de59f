// The browser sign-in: one attempt at a time, the method it takes, the
// system browser with the loopback listener, and the exchange of its code.

#include "app/auth/auth_service.h"

#include "app/auth/login_errors.h"
#include "app/auth/one_shot.h"
#include "app/core/base/async.h"
#include "app/core/base/http_server.h"
#include "app/core/base/log_scrub.h"
#include "app/core/base/with_timeout.h"

#include <QDebug>
#include <QPointer>

namespace orvelle {

using namespace login_errors;

// ---- sign-in

QCoro::Task<LoginOutcome> AuthService::login() {
    return login(LoginArgs{});
}

// Starts an attempt, or joins the running one: while _inFlight is set, a further call drops its
// own args and gets the first call's outcome. The attempt runs as a task in _tasks rather than in
// this coroutine. logout() and cancelLogin() clear _inFlight, so a call after them starts anew
// even while the old attempt is still unwinding.
QCoro::Task<LoginOutcome> AuthService::login(LoginArgs args) {
    if (_inFlight) {
        // _inFlight may be reset during the wait; the local copy keeps the shared outcome alive.
        std::shared_ptr<OneShot<LoginOutcome>> running = _inFlight;
        const LoginOutcome joined = co_await OneShot<LoginOutcome>::wait(running);
        co_return joined;
    }
    auto outcome = std::make_shared<OneShot<LoginOutcome>>();
    // Must come before _tasks.start(): a QCoro task runs at once up to its first wait, and
    // _runLogin() clears _inFlight only if it finds this outcome there.
    _inFlight = outcome;

    // These fields describe one attempt. They are cleared so that a step the new attempt does not
    // reach reads as none, not as the previous attempt's value. A caller that joined has returned
    // above and leaves the running attempt's record alone.
    _lastFlow.reset();
    _lastFailure.reset();
    _lastFailStep.reset();
    _lastServerError.reset();
    _lastLoginMs.reset();
    _lastCancelReason.reset();
    _lastLoopbackCancel.reset();
    _lastClosedBy.reset();
    _lastPicked.reset();
    _lastWebRef.reset();
    _lastEmailOnly.reset();
    _lastNativeCancel.reset();
    _lastNativeError.reset();
    _lastExchangeRetries.reset();
    _lastPageVideo = args.pageVideo;

    _tasks.start(_runLogin(outcome, std::move(args)), "sign-in");
    const LoginOutcome result = co_await OneShot<LoginOutcome>::wait(outcome);
    co_return result;
}

// Runs _login() to its end and passes its result or its exception to everyone waiting on outcome.
// The clock is copied to a local because the service may be destroyed while _login() waits.
QCoro::Task<> AuthService::_runLogin(std::shared_ptr<OneShot<LoginOutcome>> outcome, LoginArgs args) {
    QPointer<AuthService> self(this);
    Clock* clock = _clock;
    const qint64 started = clock->monotonicMs();
    std::optional<LoginOutcome> result;
    std::exception_ptr error;
    try {
        result = co_await _login(std::move(args));
    } catch (...) {
        error = std::current_exception();
    }
    if (self) {
        // After a cancel or a sign-out a newer attempt may already stand in _inFlight; that one
        // must stay.
        if (_inFlight == outcome)
            _inFlight.reset();
        if (result) {
            // A success of any flow ends the streak, while cancels and other failures leave it as
            // it is: two matching failures, a cancel and a third matching failure give 3, and a
            // browser success after that gives 0.
            if (*result == LoginOutcome::success)
                _appleFailStreak = 0;
            if (*result == LoginOutcome::failed && _lastFlow == QStringLiteral("apple") && _lastNativeError &&
                _lastNativeError->domain == QLatin1String("apple_auth") && _lastNativeError->code == 1000)
                ++_appleFailStreak;
            _lastLoginMs = clock->monotonicMs() - started;
            if (_onLoginOutcome)
                _onLoginOutcome(*result);
        }
    }
    // Outside the self check, so that waiters are released even when the service was destroyed
    // meanwhile, and after the fields above, so that they find the record filled in.
    if (result)
        outcome->settle(*result);
    else
        outcome->fail(error);
}

// Only the current attempt can be ended. One that was superseded may return late, and must not
// clear the _currentAttempt and _signingIn of its successor. A second call for the same attempt
// does nothing.
void AuthService::_endAttempt(const std::shared_ptr<LoginAttempt>& attempt) {
    if (_currentAttempt != attempt)
        return;
    _currentAttempt.reset();
    _signingIn = false;
}

// Opens an attempt under a new generation, lets the chooser pick the method, and runs the native
// or the browser flow. After a wait, self is checked before any member is touched. A path that
// gives the attempt up calls _endAttempt() first and emits changed() after it, so that listeners
// see the ended state.
QCoro::Task<LoginOutcome> AuthService::_login(LoginArgs args) {
    QPointer<AuthService> self(this);
    auto attempt = std::make_shared<LoginAttempt>(LoginAttempt::create(QString::fromLatin1(kRedirectUri)));
    // With _generation at 7 this attempt gets g = 8. A cancelLogin() makes it 9, and from then on
    // _failed() and _rejected() record nothing for this attempt and _saveToken() returns false for
    // its token.
    const quint64 g = ++_generation;
    _currentAttempt = attempt;
    _signingIn = true;
    emit changed();

    std::exception_ptr failure;
    try {
        LoginMethod method = LoginMethod::web;
        if (args.selectMethod) {
            MethodChooser chooser = args.selectMethod;
            const std::optional<LoginMethod> picked = co_await chooser();
            if (!self)
                co_return LoginOutcome::cancelled;
            // The chooser can stay open through a sign-out or a cancel; whatever was picked then
            // counts for nothing.
            if (_currentAttempt != attempt) {
                emit changed();
                co_return LoginOutcome::cancelled;
            }
            // Closing the chooser gives false and picking google gives true, but a googleQuick
            // pick leaves the field none.
            if (!picked || *picked != LoginMethod::googleQuick)
                _lastPicked = picked.has_value();
            if (!picked) {
                if (args.closedBy)
                    _lastClosedBy = args.closedBy();
                _endAttempt(attempt);
                emit changed();
                co_return LoginOutcome::cancelled;
            }
            method = *picked;
        }
        if (method != LoginMethod::web && _nativeProvider) {
            const bool quick = method == LoginMethod::googleQuick;
            // One choice gives two names. With "apple" as the native provider, native yields
            // "apple" for both flow and provider, while googleQuick yields the flow "google_quick"
            // with the provider "google", because the quick form uses the same service paths.
            _lastFlow = quick                           ? QStringLiteral("google_quick")
                        : method == LoginMethod::google ? QStringLiteral("google")
                                                        : *_nativeProvider;
            const QString provider =
                method == LoginMethod::native ? *_nativeProvider : QStringLiteral("google");
            const LoginOutcome outcome = co_await _loginNative(attempt, g, provider, quick);
            if (!self)
                co_return LoginOutcome::cancelled;
            _endAttempt(attempt);
            emit changed();
            co_return outcome;
        }
        // Without a native provider every method signs in through the browser.
        _lastFlow = QStringLiteral("web");
        _lastWebRef = attempt->appRef;
        _lastEmailOnly = args.emailOnly;
        _step(QStringLiteral("authenticate"));

        QString callback;
        std::exception_ptr authError;
        try {
            const QString startUrl = attempt->startUrl(_origin, args.emailOnly);
            const LoginAttempt copy = *attempt;
            callback = co_await _systemAuthenticate(startUrl, copy);
        } catch (...) {
            authError = std::current_exception();
        }
        if (!self)
            co_return LoginOutcome::cancelled;
        if (authError) {
            // The exception is rethrown only to sort it by type. A held port has an outcome of its
            // own, a listener that could not bind is a failure, and everything else in the browser
            // step ends as a cancel.
            bool portInUse = false;
            bool bindFailed = false;
            try {
                std::rethrow_exception(authError);
            } catch (const LoginPortInUse&) {
                portInUse = true;
            } catch (const HttpServerBindError&) {
                bindFailed = true;
            } catch (const LoopbackLoginCancelled& cancelled) {
                _lastCancelReason = cancelled.reason();
                _lastLoopbackCancel = cancelled;
            } catch (...) {
            }
            if (portInUse) {
                _step(QStringLiteral("port_in_use"));
                // Read before _endAttempt(), which clears _currentAttempt: afterwards the
                // comparison would fail for a live attempt too, and a held port would be reported
                // as a cancel.
                const bool current = _currentAttempt == attempt;
                _endAttempt(attempt);
                emit changed();
                co_return current ? LoginOutcome::portInUse : LoginOutcome::cancelled;
            }
            _step(QStringLiteral("authenticate_ended"), {{"error", errorKind(authError).toStdString()}});
            qWarning().noquote() << "sign-in ended in the browser step:"
                                 << scrubLogText(describeError(authError));
            _endAttempt(attempt);
            emit changed();
            // _endAttempt() does not raise _generation, so g still tells whether the attempt was
            // superseded.
            if (bindFailed && _generation == g) {
                // The listener could not start for another reason than a held
                // port: a failure the user should hear of, not a cancel.
                _lastFailure = LoginFailure::unknown;
                co_return LoginOutcome::failed;
            }
            co_return LoginOutcome::cancelled;
        }

        const QString callbackUrl = callback;
        const LoginOutcome exchanged = co_await _exchangeWeb(attempt, g, callbackUrl);
        if (!self)
            co_return LoginOutcome::cancelled;
        _endAttempt(attempt);
        emit changed();
        co_return exchanged;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return LoginOutcome::cancelled;
    // Gets here with what the flow throws instead of returning, such as a 5xx answer, a time-out
    // of the exchange or a token that could not be stored. _failed() makes a recorded failure of
    // it, or a cancel if the attempt was superseded.
    _step(QStringLiteral("failed"), {{"error", errorKind(failure).toStdString()}});
    const LoginOutcome outcome = _failed(failure, g);
    _endAttempt(attempt);
    emit changed();
    co_return outcome;
}

// Waits for the callback URL that passes this attempt's check. The attempt is taken by value, so
// the check keeps its own copy and does not depend on the attempt still being current.
QCoro::Task<QString> AuthService::_systemAuthenticate(QString startUrl, LoginAttempt attempt) {
    QPointer<AuthService> self(this);
    LoopbackLogin::CallbackCheck check = [attempt](const QString& url) { return attempt.ownsCallback(url); };
    LoopbackLogin& listener = _desktopLogin();
    const QString callback = co_await listener.authenticate(startUrl, check);
    // The user is in the browser at this point, so the app's window is brought forward. When
    // authenticate() throws, this line is not reached.
    if (self && _focusWindow)
        _focusWindow();
    co_return callback;
}

// Trades the callback's code for a token, stores it and loads the account. A refusal or an
// unusable answer returns invalid, a superseded attempt cancelled; a 5xx answer, a transport
// failure and a failed store write are thrown for _login() to classify.
QCoro::Task<LoginOutcome> AuthService::_exchangeWeb(std::shared_ptr<LoginAttempt> attempt, quint64 g,
                                                    QString callbackUrl) {
    QPointer<AuthService> self(this);
    const bool current = _currentAttempt == attempt;
    _step(QStringLiteral("callback"), {{"current", current}});
    if (!current)
        co_return LoginOutcome::cancelled;
    const std::optional<QString> code = attempt->acceptCallback(callbackUrl);
    if (!code) {
        _step(QStringLiteral("callback_rejected"));
        co_return _invalid(g, QStringLiteral("callback"));
    }
    _step(QStringLiteral("exchange_start"));

    HttpRequest request = _request("POST", QStringLiteral("/v1/auth/app-login/exchange"));
    setHeader(request.headers, "Content-Type", "application/json");
    // Only the code comes from the callback; state and verifier are the attempt's own.
    const nlohmann::ordered_json body = {
        {"code", code->toStdString()},
        {"state", attempt->state.toStdString()},
        {"verifier", attempt->verifier.toStdString()},
    };
    request.body = QByteArray::fromStdString(body.dump());
    request.timeout = kExchangeTimeout;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    // Should the answer arrive after the time limit, this function gets it and revokes the token
    // it may carry, since nobody waits for it any more.
    std::function<void(HttpResponse)> late = _lateTokenRevoker();
    QCoro::Task<HttpResponse> sending = http->send(request);
    const QString operation = QStringLiteral("code exchange");
    const HttpResponse response =
        co_await withTimeout(std::move(sending), kExchangeTimeout, *clock, operation, late);
    if (!self)
        co_return LoginOutcome::cancelled;

    _step(QStringLiteral("exchange"), {{"status", response.status}});
    // Thrown rather than returned, so a 503 ends as failed where a 400 ends as invalid.
    // _rejected() goes first because the body does not travel with the exception; _failed() is
    // later called without a step and leaves "exchange" in _lastFailStep.
    if (response.status >= 500) {
        _rejected(g, QStringLiteral("exchange"), response.body);
        throw LoginHttpFailure(response.status);
    }
    if (response.status != 200)
        co_return _invalid(g, QStringLiteral("exchange"), response.body);

    const nlohmann::ordered_json answer = jsonObject(response.body);
    const auto tokenField = answer.find("token");
    // The type is tested before get(), which throws for a number or null and would turn an invalid
    // answer into a failed one. An empty string counts as no token.
    if (tokenField == answer.end() || !tokenField->is_string() || tokenField->get<std::string>().empty())
        co_return _invalid(g, QStringLiteral("token"), response.body);
    const QString token = QString::fromStdString(tokenField->get<std::string>());

    _step(QStringLiteral("saving"));
    const bool saved = co_await _saveToken(token, g);
    if (!self)
        co_return LoginOutcome::cancelled;
    _step(QStringLiteral("token_saved"), {{"saved", saved}});
    if (!saved) {
        // Superseded while writing (a sign-out, a newer sign-in).
        co_await _revoke(token);
        co_return LoginOutcome::cancelled;
    }
    co_await refreshAccount();
    if (!self)
        co_return LoginOutcome::cancelled;
    _step(QStringLiteral("account"), {{"loaded", _account.has_value()}});
    // refreshAccount() clears the session on a 401 and so raises _generation: a new token that the
    // service turns down at once ends as cancelled. An account that merely could not be loaded
    // still leaves the sign-in a success.
    co_return _generation == g ? LoginOutcome::success : LoginOutcome::cancelled;
}

}  // namespace orvelle
