#include "app/auth/auth_service.h"
#include "app/core/base/bounded_json.h"

#include "app/auth/one_shot.h"
#include "app/auth/secure_store.h"
#include "app/core/base/async.h"
#include "app/core/base/log_scrub.h"
#include "app/core/base/with_timeout.h"
#include "app/core/desktop_window.h"
#include "app/core/base/http_server.h"
#include "app/telemetry/failure_scenes.h"
#include "ov_protocol/maintenance_watch.h"

#include <QDebug>
#include <QPointer>
#include <QUrl>

#include <array>

namespace orvelle {

namespace {

const QString kTokenKey = QStringLiteral("ov.app.token");

// scheme://host, with the port only when it is not the scheme's default.
QString originText(const QString& address) {
    const QUrl url(address);
    QString text = url.scheme().toLower() + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower();
    const int port = url.port();
    const int standard = url.scheme() == QStringLiteral("https") ? 443 : url.scheme() == QStringLiteral("http") ? 80 : -1;
    if (port != -1 && port != standard)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

// Task<> as a task with a value, so that it can be raced against a time limit.
QCoro::Task<bool> completion(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

// The answer's JSON object; LoginAnswerError otherwise.
nlohmann::ordered_json jsonObject(const QByteArray& body) {
    nlohmann::ordered_json json = parseOutsideJson(body);
    if (json.is_discarded())
        throw LoginAnswerError(QStringLiteral("answer is not JSON"));
    if (!json.is_object())
        throw LoginAnswerError(QStringLiteral("answer is not a JSON object"));
    return json;
}

// The answer's "error" text; none when there is none or the body is not a JSON object.
std::optional<QString> errorOf(const QByteArray& body) {
    try {
        const nlohmann::ordered_json json = jsonObject(body);
        const auto error = json.find("error");
        if (error != json.end() && error->is_string())
            return QString::fromStdString(error->get<std::string>());
    } catch (...) {
    }
    return std::nullopt;
}

// A stable name of an error's kind, for diagnostics.
QString errorKind(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LoginHttpFailure&) {
        return QStringLiteral("LoginHttpFailure");
    } catch (const TimeoutError&) {
        return QStringLiteral("TimeoutError");
    } catch (const HttpClientException&) {
        return QStringLiteral("HttpClientException");
    } catch (const LoginAnswerError&) {
        return QStringLiteral("LoginAnswerError");
    } catch (const nlohmann::json::exception&) {
        return QStringLiteral("FormatException");
    } catch (const LoginStorageFailure&) {
        return QStringLiteral("LoginStorageFailure");
    } catch (const LoopbackLoginCancelled&) {
        return QStringLiteral("LoopbackLoginCancelled");
    } catch (const HttpServerBindError&) {
        return QStringLiteral("HttpServerBindError");
    } catch (const SecureStoreError&) {
        return QStringLiteral("SecureStoreError");
    } catch (const PlatformException&) {
        return QStringLiteral("PlatformException");
    } catch (const NativeSignInMissing&) {
        return QStringLiteral("NativeSignInMissing");
    } catch (const std::exception&) {
        return QStringLiteral("Exception");
    } catch (...) {
    }
    return QStringLiteral("Unknown");
}

// The failure kind of an error of a sign-in flow, first match wins.
LoginFailure failureKindOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LoginHttpFailure& e) {
        return e.status() < 500 ? LoginFailure::http4xx : LoginFailure::http5xx;
    } catch (const TimeoutError&) {
        return LoginFailure::timeout;
    } catch (const HttpClientException& e) {
        return e.timedOut() ? LoginFailure::timeout : LoginFailure::network;
    } catch (const LoginAnswerError&) {
        return LoginFailure::badResponse;
    } catch (const nlohmann::json::exception&) {
        return LoginFailure::badResponse;
    } catch (const PlatformException& e) {
        return e.code() == QLatin1String("busy") ? LoginFailure::platformBusy : LoginFailure::platform;
    } catch (const LoginStorageFailure&) {
        return LoginFailure::storage;
    } catch (...) {
    }
    return LoginFailure::unknown;
}

bool reachedNobody(LoginFailure kind) { return kind == LoginFailure::network || kind == LoginFailure::timeout; }

bool gatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// The waits before the retries of a gateway answer.
constexpr std::array<std::chrono::seconds, 3> kGatewayDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4)};

// The platform code of a native channel error; none for any other error.
std::optional<QString> platformCodeOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        return e.code();
    } catch (...) {
    }
    return std::nullopt;
}

QString storeErrorCode(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const SecureStoreError& e) {
        return e.code();
    } catch (const TimeoutError&) {
        return QStringLiteral("timeout");
    } catch (...) {
    }
    return QStringLiteral("other");
}

const QStringList& knownServerErrors() {
    static const QStringList codes = {
        QStringLiteral("native_login_invalid"),    QStringLiteral("native_login_not_configured"),
        QStringLiteral("session_changed"),         QStringLiteral("account_banned"),
        QStringLiteral("apple_email_conflict"),    QStringLiteral("apple_refresh_missing"),
        QStringLiteral("apple_revocation_pending"), QStringLiteral("apple_email_not_verified"),
        QStringLiteral("app_login_invalid"),       QStringLiteral("origin_invalid"),
        QStringLiteral("rate_limited"),
    };
    return codes;
}

}  // namespace

// ---- construction

AuthService::AuthService(QString origin, HttpHeaders headers, QObject* parent)
    : AuthService(std::move(origin), std::move(headers), Options{}, parent) {}

AuthService::AuthService(QString origin, HttpHeaders headers, Options options, QObject* parent)
    : QObject(parent), _origin(std::move(origin)), _headers(std::move(headers)) {
    _storageKey = storageKeyFor(_origin, QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
    _store = options.store ? std::shared_ptr<SecureStore>(std::move(options.store))
                           : std::make_shared<KeychainSecureStore>();
    std::unique_ptr<HttpClient> http = std::move(options.http);
    if (!http)
        http = createHttpClient();
    // Any answer of the account service may be the service's maintenance reply.
    _http = std::make_shared<MaintenanceWatchClient>(std::move(http));
    _clock = options.clock ? options.clock : &Clock::system();
    _openUrl = std::move(options.openUrl);
    _focusWindow = options.focusWindow ? std::move(options.focusWindow) : std::function<void()>(&focusDesktopWindow);
    _markHook = std::move(options.mark);
    _nativeProvider = std::move(options.nativeProvider);
    _nativeSignIn = options.nativeSignIn ? std::move(options.nativeSignIn) : std::make_shared<NativeSignIn>();
}

AuthService::~AuthService() = default;

QString AuthService::storageKeyFor(const QString& origin, const QString& defaultOrigin) {
    const QString mine = originText(origin);
    if (mine == originText(defaultOrigin))
        return kTokenKey;
    return kTokenKey + QLatin1Char('.') +
           QString::fromLatin1(mine.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

void AuthService::setOnLoginStep(StepObserver observer) { _onLoginStep = std::move(observer); }

LoopbackLogin& AuthService::_desktopLogin() {
    if (!_loopback) {
        _loopback = std::make_unique<LoopbackLogin>(_openUrl, _clock);
        _loopback->setOnStep([this](const QString& step, const Json& props) {
            if (_onLoginStep)
                _onLoginStep(QStringLiteral("loopback_") + step, props);
        });
    }
    return *_loopback;
}

HttpRequest AuthService::_request(QByteArray method, const QString& path) const {
    QUrl url(_origin);
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    request.headers = _headers;
    return request;
}

void AuthService::_step(const QString& name, const Json& props) {
    if (_onLoginStep)
        _onLoginStep(name, props);
}

void AuthService::_mark(const QString& name, const Json& props) {
    if (_markHook)
        _markHook(name, props);
}

void AuthService::_sessionChanged() {
    ++_sessionChanges;
    emit sessionChangesChanged();
    if (_onSessionChanged)
        _onSessionChanged();
}

// ---- load and account

QCoro::Task<> AuthService::load() {
    QPointer<AuthService> self(this);
    const quint64 g = _generation;
    std::shared_ptr<SecureStore> store = _store;
    Clock* clock = _clock;
    const QString key = _storageKey;

    std::optional<QString> value;
    std::optional<QString> unreadable;
    try {
        QCoro::Task<std::optional<QString>> reading = store->read(key);
        const QString operation = QStringLiteral("secure store read");
        std::function<void(std::optional<QString>)> late = [self, g](std::optional<QString> lateValue) {
            if (self)
                self->_applyLateToken(g, std::move(lateValue));
        };
        value = co_await withTimeout(std::move(reading), kStoreReadTimeout, *clock, operation, late);
    } catch (...) {
        unreadable = storeErrorCode(std::current_exception());
    }
    if (!self)
        co_return;
    if (unreadable) {
        // Signed out for now; never a plain-file fallback, never a failed start.
        _mark(QStringLiteral("auth_store_unreadable"), {{"reason", unreadable->toStdString()}});
        qWarning().noquote() << "auth: the secure store cannot be read (" + *unreadable + "); starting signed out";
    }
    if (_generation != g)
        co_return;
    if (value && value->isEmpty())
        value.reset();
    _token = value;
    // The account arrives when it arrives: a stalled service never holds up start-up.
    if (_token)
        spawn(refreshAccount(), "account refresh");
    emit changed();
}

void AuthService::_applyLateToken(quint64 g, std::optional<QString> value) {
    if (_generation != g || _token || !value || value->isEmpty())
        return;
    _mark(QStringLiteral("auth_store_late"), Json::object());
    _token = value;
    _sessionChanged();
    spawn(refreshAccount(), "account refresh");
    emit changed();
}

QCoro::Task<> AuthService::refreshAccount() {
    if (!_token)
        co_return;
    QPointer<AuthService> self(this);
    const quint64 g = _generation;
    const QString token = *_token;
    const std::uint64_t seq = ++_accountRequestSeq;

    HttpRequest request = _request("GET", QStringLiteral("/v1/account"));
    setHeader(request.headers, "Authorization", "Bearer " + token.toUtf8());
    request.timeout = kAccountTimeout;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;

    std::optional<HttpResponse> response;
    bool failed = false;
    try {
        QCoro::Task<HttpResponse> sending = http->send(request);
        const QString operation = QStringLiteral("account");
        response = co_await withTimeout(std::move(sending), kAccountTimeout, *clock, operation);
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    const bool current = _token == token && _generation == g;
    if (failed) {
        if (current)
            _stale = true;
        emit changed();
        co_return;
    }
    if (!current || seq < _accountAppliedSeq)
        co_return;
    _accountAppliedSeq = seq;

    if (response->status == 401) {
        co_await _clear();
        co_return;
    }
    if (response->status != 200) {
        _stale = true;
        emit changed();
        co_return;
    }
    try {
        const AccountInfo info = AccountInfo::fromJson(jsonObject(response->body));
        _account = info;
        _accountFetchedAt = _clock->nowMs();
        _stale = false;
    } catch (...) {
        _stale = true;
    }
    emit changed();
}

// ---- the secure store

QCoro::Task<> AuthService::_persist(std::optional<QString> token, quint64 g) {
    QPointer<AuthService> self(this);
    std::shared_ptr<OneShot<bool>> previous = _pendingWrite;
    auto mine = std::make_shared<OneShot<bool>>();
    _pendingWrite = mine;
    std::shared_ptr<SecureStore> store = _store;
    Clock* clock = _clock;
    const QString key = _storageKey;

    // Writes and deletes reach the store in the order they were asked for;
    // an earlier step's failure is not this step's.
    if (previous)
        co_await OneShot<bool>::settled(previous);

    std::exception_ptr error;
    try {
        if (!token) {
            QCoro::Task<bool> removing = completion(store->remove(key));
            const QString operation = QStringLiteral("secure store delete");
            co_await withTimeout(std::move(removing), kStoreWriteTimeout, *clock, operation);
        } else if (self && self->_generation == g) {
            // A write for a superseded attempt is skipped at the moment it would run.
            QCoro::Task<bool> writing = completion(store->write(key, *token));
            const QString operation = QStringLiteral("secure store write");
            co_await withTimeout(std::move(writing), kStoreWriteTimeout, *clock, operation);
        }
    } catch (...) {
        error = std::current_exception();
    }
    mine->settle(true);
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<bool> AuthService::_clear() {
    QPointer<AuthService> self(this);
    ++_generation;
    const quint64 g = _generation;
    _token.reset();
    _sessionChanged();
    _account.reset();
    _accountFetchedAt.reset();
    _stale = false;

    std::exception_ptr error;
    try {
        const std::optional<QString> none;
        co_await _persist(none, g);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return !error;
    if (error) {
        _mark(QStringLiteral("auth_store_delete_failed"), {{"reason", storeErrorCode(error).toStdString()}});
        qWarning().noquote() << "auth: the stored token could not be deleted (" + storeErrorCode(error) + ")";
    }
    emit changed();
    co_return !error;
}

QCoro::Task<bool> AuthService::_saveToken(QString token, quint64 g) {
    QPointer<AuthService> self(this);
    std::exception_ptr error;
    try {
        const std::optional<QString> value = token;
        co_await _persist(value, g);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (self) {
            _mark(QStringLiteral("auth_store_write_failed"), {{"reason", storeErrorCode(error).toStdString()}});
            // The service issued a token that nobody will keep.
            co_await _revoke(token);
        }
        throw LoginStorageFailure();
    }
    if (!self || _generation != g)
        co_return false;
    _token = token;
    _sessionChanged();
    co_return true;
}

QCoro::Task<> AuthService::_revoke(QString token) {
    HttpRequest request = _request("POST", QStringLiteral("/v1/auth/logout"));
    setHeader(request.headers, "Authorization", "Bearer " + token.toUtf8());
    request.timeout = kRevokeTimeout;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    try {
        QCoro::Task<HttpResponse> sending = http->send(request);
        const QString operation = QStringLiteral("token revocation");
        co_await withTimeout(std::move(sending), kRevokeTimeout, *clock, operation);
    } catch (...) {
        // Transport failures and time-outs are ignored: the local session is gone either way.
    }
}

// ---- sign-out and cancel

QCoro::Task<SignOutResult> AuthService::logout() {
    QPointer<AuthService> self(this);
    const std::shared_ptr<LoginAttempt> attempt = _currentAttempt;
    const std::optional<QString> nativeState = std::exchange(_nativeState, std::nullopt);
    const std::optional<QString> nativeBase = _nativeBase;
    ++_generation;
    _currentAttempt.reset();
    _inFlight.reset();
    _signingIn = false;
    if (_loopback)
        spawn(_loopback->cancel(), "loopback cancel");
    const std::optional<QString> token = _token;
    // A native sign-in under way is dropped at the service and its sheet closed.
    if (nativeState && nativeBase && attempt) {
        spawn(_nativeCancel(*nativeBase, *nativeState, attempt->verifier), "native sign-in cancel");
        std::shared_ptr<NativeSignIn> native = _nativeSignIn;
        spawn(native->cancel(), "native sign-in sheet");
    }
    // Everything the revocation needs, taken before anything is awaited.
    HttpRequest revocation = _request("POST", QStringLiteral("/v1/auth/logout"));
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;

    const bool deleted = co_await _clear();

    // Revoked at the service even when the local delete failed: a token left
    // in the store is then worthless.
    if (token) {
        setHeader(revocation.headers, "Authorization", "Bearer " + token->toUtf8());
        revocation.timeout = kRevokeTimeout;
        try {
            QCoro::Task<HttpResponse> sending = http->send(revocation);
            const QString operation = QStringLiteral("sign-out");
            co_await withTimeout(std::move(sending), kRevokeTimeout, *clock, operation);
        } catch (...) {
        }
    }
    SignOutResult result;
    result.storedTokenKept = !deleted;
    co_return result;
}

void AuthService::cancelLogin() {
    if (!_currentAttempt)
        return;
    _currentAttempt.reset();
    _inFlight.reset();
    _signingIn = false;
    emit changed();
    if (_loopback)
        spawn(_loopback->cancel(), "loopback cancel");
}

// ---- sign-in

QCoro::Task<LoginOutcome> AuthService::login() { return login(LoginArgs{}); }

QCoro::Task<LoginOutcome> AuthService::login(LoginArgs args) {
    if (_inFlight) {
        std::shared_ptr<OneShot<LoginOutcome>> running = _inFlight;
        const LoginOutcome joined = co_await OneShot<LoginOutcome>::wait(running);
        co_return joined;
    }
    auto outcome = std::make_shared<OneShot<LoginOutcome>>();
    _inFlight = outcome;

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

    spawn(_runLogin(outcome, std::move(args)), "sign-in");
    const LoginOutcome result = co_await OneShot<LoginOutcome>::wait(outcome);
    co_return result;
}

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
        if (_inFlight == outcome)
            _inFlight.reset();
        if (result) {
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
    if (result)
        outcome->settle(*result);
    else
        outcome->fail(error);
}

void AuthService::_endAttempt(const std::shared_ptr<LoginAttempt>& attempt) {
    if (_currentAttempt != attempt)
        return;
    _currentAttempt.reset();
    _signingIn = false;
}

QCoro::Task<LoginOutcome> AuthService::_login(LoginArgs args) {
    QPointer<AuthService> self(this);
    auto attempt = std::make_shared<LoginAttempt>(LoginAttempt::create(QString::fromLatin1(kRedirectUri)));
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
            if (_currentAttempt != attempt) {
                emit changed();
                co_return LoginOutcome::cancelled;
            }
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
            _lastFlow = quick                              ? QStringLiteral("google_quick")
                        : method == LoginMethod::google    ? QStringLiteral("google")
                                                           : *_nativeProvider;
            const QString provider = method == LoginMethod::native ? *_nativeProvider : QStringLiteral("google");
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
                const bool current = _currentAttempt == attempt;
                _endAttempt(attempt);
                emit changed();
                co_return current ? LoginOutcome::portInUse : LoginOutcome::cancelled;
            }
            _step(QStringLiteral("authenticate_ended"), {{"error", errorKind(authError).toStdString()}});
            qWarning().noquote() << "sign-in ended in the browser step:" << scrubLogText(describeError(authError));
            _endAttempt(attempt);
            emit changed();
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
    _step(QStringLiteral("failed"), {{"error", errorKind(failure).toStdString()}});
    const LoginOutcome outcome = _failed(failure, g);
    _endAttempt(attempt);
    emit changed();
    co_return outcome;
}

QCoro::Task<QString> AuthService::_systemAuthenticate(QString startUrl, LoginAttempt attempt) {
    QPointer<AuthService> self(this);
    LoopbackLogin::CallbackCheck check = [attempt](const QString& url) { return attempt.ownsCallback(url); };
    LoopbackLogin& listener = _desktopLogin();
    const QString callback = co_await listener.authenticate(startUrl, check);
    if (self && _focusWindow)
        _focusWindow();
    co_return callback;
}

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
    const nlohmann::ordered_json body = {
        {"code", code->toStdString()},
        {"state", attempt->state.toStdString()},
        {"verifier", attempt->verifier.toStdString()},
    };
    request.body = QByteArray::fromStdString(body.dump());
    request.timeout = kExchangeTimeout;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    std::function<void(HttpResponse)> late = _lateTokenRevoker();
    QCoro::Task<HttpResponse> sending = http->send(request);
    const QString operation = QStringLiteral("code exchange");
    const HttpResponse response = co_await withTimeout(std::move(sending), kExchangeTimeout, *clock, operation, late);
    if (!self)
        co_return LoginOutcome::cancelled;

    _step(QStringLiteral("exchange"), {{"status", response.status}});
    if (response.status >= 500) {
        _rejected(g, QStringLiteral("exchange"), response.body);
        throw LoginHttpFailure(response.status);
    }
    if (response.status != 200)
        co_return _invalid(g, QStringLiteral("exchange"), response.body);

    const nlohmann::ordered_json answer = jsonObject(response.body);
    const auto tokenField = answer.find("token");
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
    co_return _generation == g ? LoginOutcome::success : LoginOutcome::cancelled;
}

// ---- native sign-in

struct AuthService::NativeRun {
    // The state of an accepted start, until a success forgets it.
    std::optional<QString> kept;
    // Where an error other than the platform's belongs.
    QString failStep = QStringLiteral("start");
};

std::function<void(HttpResponse)> AuthService::_lateTokenRevoker() {
    QPointer<AuthService> self(this);
    // An answer that comes after the limit may still carry a token: nobody
    // keeps it, so it is revoked.
    return [self](HttpResponse answer) {
        if (!self || answer.status != 200)
            return;
        if (const std::optional<QString> token = nativeTokenOf(answer.body))
            spawn(self->_revoke(*token), "token revocation");
    };
}

QCoro::Task<HttpResponse> AuthService::_sendWithin(HttpRequest request, QString operation, bool revokeLate) {
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    const std::chrono::milliseconds limit = request.timeout;
    std::function<void(HttpResponse)> late;
    if (revokeLate)
        late = _lateTokenRevoker();
    QCoro::Task<HttpResponse> sending = http->send(std::move(request));
    HttpResponse response = co_await withTimeout(std::move(sending), limit, *clock, operation, late);
    co_return response;
}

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
        first = std::current_exception();
    }
    if (first) {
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
        if (!self || !gatewayStatus(answer->status) || _generation != g || errorOf(answer->body))
            break;
        _step(QStringLiteral("retry"), {{"status", answer->status}});
        QCoro::Task<> waiting = clock->sleep(delay);
        co_await std::move(waiting);
        if (!self || _generation != g)
            break;
        QCoro::Task<HttpResponse> again = _sendWithin(request, operation, false);
        answer = co_await std::move(again);
    }
    co_return *answer;
}

QCoro::Task<HttpResponse> AuthService::_exchangeThroughGateway(HttpRequest request, quint64 g, QString provider) {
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
        if (!self || provider != QLatin1String("google") || !reachedNobody(failureKindOf(first)) || _generation != g)
            std::rethrow_exception(first);
        _step(QStringLiteral("retry"), {{"error", errorKind(first).toStdString()}, {"step", "exchange"}});
        QCoro::Task<> waiting = clock->sleep(delays[0]);
        co_await std::move(waiting);
        if (!self || _generation != g)
            std::rethrow_exception(first);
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
        next = 1;
    }
    for (; next < delays.size(); ++next) {
        if (!self || !gatewayStatus(answer->status) || _generation != g)
            break;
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

QCoro::Task<> AuthService::_nativeCancel(QString base, QString state, QString verifier) {
    HttpRequest request = _request("POST", base + QStringLiteral("/cancel"));
    setHeader(request.headers, "Content-Type", "application/json");
    const nlohmann::ordered_json body = {{"state", state.toStdString()}, {"verifier", verifier.toStdString()}};
    request.body = QByteArray::fromStdString(body.dump());
    request.timeout = kNativeRequestTimeout;
    request.followRedirects = false;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    try {
        QCoro::Task<HttpResponse> sending = http->send(request);
        const QString operation = QStringLiteral("native sign-in cancel");
        co_await withTimeout(std::move(sending), kNativeRequestTimeout, *clock, operation);
    } catch (...) {
        // The service drops an unfinished sign-in by itself in the end.
    }
}

QCoro::Task<LoginOutcome> AuthService::_loginNative(std::shared_ptr<LoginAttempt> attempt, quint64 g,
                                                    QString provider, bool quick) {
    QPointer<AuthService> self(this);
    const QString base = QStringLiteral("/v1/auth/") + provider + QStringLiteral("/app");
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
    if (error)
        outcome = _nativeOutcome(error, g, quick, run->failStep);

    // Every sign-in the service started and did not finish is dropped there.
    if (run->kept) {
        QCoro::Task<> cancelling = _nativeCancel(base, *run->kept, attempt->verifier);
        if (quick) {
            spawn(std::move(cancelling), "native sign-in cancel");
        } else {
            co_await std::move(cancelling);
            if (!self)
                co_return LoginOutcome::cancelled;
        }
    }
    if (_generation == g)
        _nativeState.reset();
    co_return *outcome;
}

QCoro::Task<LoginOutcome> AuthService::_nativeSteps(std::shared_ptr<LoginAttempt> attempt, quint64 g,
                                                    QString provider, bool quick, std::shared_ptr<NativeRun> run) {
    QPointer<AuthService> self(this);
    const QString base = *_nativeBase;

    HttpRequest start = _request("POST", base + QStringLiteral("/start"));
    setHeader(start.headers, "Content-Type", "application/json");
    if (_token)
        setHeader(start.headers, "Authorization", "Bearer " + _token->toUtf8());
    start.body = QByteArray::fromStdString(nlohmann::ordered_json{{"challenge", attempt->challenge().toStdString()}}.dump());
    start.timeout = kNativeRequestTimeout;
    // The bearer goes to this address and to no other.
    start.followRedirects = false;
    QCoro::Task<HttpResponse> starting = _retryOnNetwork(start, g);
    const HttpResponse started = co_await std::move(starting);
    if (!self)
        co_return LoginOutcome::cancelled;

    if (started.status != 200) {
        _rejected(g, QStringLiteral("start"), started.body);
        if (errorOf(started.body) == QStringLiteral("account_banned"))
            co_return LoginOutcome::invalid;
        if (quick || started.status >= 500)
            throw LoginHttpFailure(started.status);
        co_return LoginOutcome::invalid;
    }
    const std::optional<NativeStart> accepted = nativeStartOf(started.body);
    if (!accepted) {
        _rejected(g, QStringLiteral("start_body"), std::nullopt);
        if (quick)
            throw LoginAnswerError(QStringLiteral("the native start answer has no state and nonce"));
        co_return LoginOutcome::invalid;
    }
    run->kept = accepted->state;
    if (_generation != g)
        co_return LoginOutcome::cancelled;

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
        _nativeInvokeFailed(invokeError, g, quick, scene);
        std::rethrow_exception(invokeError);
    }
    if (_generation != g)
        co_return LoginOutcome::cancelled;

    if (provider == QLatin1String("apple")) {
        const auto state = credentials.find("state");
        if (state == credentials.end() || !state->is_string() || state->get<std::string>() != run->kept->toStdString())
            co_return _invalid(g, QStringLiteral("state"));
    }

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
    if (!self || _generation != g)
        co_return LoginOutcome::cancelled;
    run->kept.reset();
    _nativeState.reset();
    co_return LoginOutcome::success;
}

void AuthService::_nativeInvokeFailed(const std::exception_ptr& error, quint64 g, bool quick,
                                      const std::optional<FailureSceneContext>& scene) {
    if (_generation != g)
        return;
    const std::optional<QString> code = platformCodeOf(error);
    nlohmann::ordered_json details;
    try {
        std::rethrow_exception(error);
    } catch (const NativeSignInPlatformError& e) {
        details = e.details();
    } catch (...) {
    }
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

LoginOutcome AuthService::_nativeOutcome(const std::exception_ptr& error, quint64 g, bool quick, const QString& step) {
    const std::optional<QString> code = platformCodeOf(error);
    if (!code)
        return _failed(error, g, step);
    // A sign-out or a newer sign-in ended this one: whatever the platform
    // said, it is a cancel.
    if (_generation != g || code == QStringLiteral("cancelled"))
        return LoginOutcome::cancelled;
    if (code == QStringLiteral("unavailable") || code == QStringLiteral("provider_config")) {
        _nativeUnavailable = true;
        return LoginOutcome::unavailable;
    }
    if (code == QStringLiteral("no_account")) {
        if (!quick)
            _nativeUnavailable = true;
        return LoginOutcome::noAccount;
    }
    return _failed(error, g);
}

QCoro::Task<bool> AuthService::emailFirst() {
    if (_nativeProvider != QStringLiteral("google"))
        co_return false;
    if (_nativeUnavailable)
        co_return true;
    QPointer<AuthService> self(this);
    if (!_nativeAvailability) {
        _nativeAvailability = std::make_shared<OneShot<bool>>();
        spawn(_askNativeAvailability(_nativeAvailability), "native sign-in availability");
    }
    std::shared_ptr<OneShot<bool>> availability = _nativeAvailability;
    const bool available = co_await OneShot<bool>::wait(availability);
    if (self)
        _lastNativeAvailable = available;
    co_return !available;
}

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

bool AuthService::nativeFailed() const {
    return _lastFlow && *_lastFlow != QLatin1String("web") &&
           (_lastFailure == LoginFailure::platform || _lastFailure == LoginFailure::unknown);
}

// ---- classification

LoginOutcome AuthService::_failed(std::exception_ptr error, quint64 g, const std::optional<QString>& step) {
    if (_generation != g)
        return LoginOutcome::cancelled;
    const LoginFailure kind = failureKindOf(error);
    qWarning().noquote() << "sign-in failed:" << scrubLogText(describeError(error));
    _lastFailure = kind;
    if (step && reachedNobody(kind))
        _lastFailStep = *step;
    return LoginOutcome::failed;
}

void AuthService::_rejected(quint64 g, const QString& step, const std::optional<QByteArray>& answer) {
    if (_generation != g)
        return;
    _lastFailStep = step;
    _lastServerError.reset();
    qWarning().noquote() << "sign-in refused at" << step
                         << (answer ? scrubLogText(QString::fromUtf8(answer->left(200))) : QString());
    if (!answer)
        return;
    if (const std::optional<QString> code = errorOf(*answer))
        _lastServerError = knownServerErrors().contains(*code) ? *code : QStringLiteral("other");
}

LoginOutcome AuthService::_invalid(quint64 g, const QString& step, const std::optional<QByteArray>& answer) {
    _rejected(g, step, answer);
    return LoginOutcome::invalid;
}

}  // namespace orvelle
