// The account and token record: construction, loading the kept token and the
// account, the secure store, sign-out and deletion, cancelling a sign-in, and
// how an attempt's failure is recorded.

#include "app/auth/auth_service.h"

#include "app/auth/login_errors.h"
#include "app/auth/one_shot.h"
#include "app/auth/secure_store.h"
#include "app/core/base/async.h"
#include "app/core/base/log_scrub.h"
#include "app/core/base/timed_send.h"
#include "app/core/base/with_timeout.h"
#include "app/core/desktop_window.h"
#include "ov_protocol/maintenance_watch.h"

#include <QDebug>
#include <QPointer>
#include <QUrl>

namespace orvelle {

using namespace login_errors;

namespace {

// Kept tokens are found by this name; with another one, users already signed in would start signed
// out.
const QString kTokenKey = QStringLiteral("ov.app.token");

// scheme://host, with the port only when it is not the scheme's default.
QString originText(const QString& address) {
    const QUrl url(address);
    QString text = url.scheme().toLower() + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower();
    const int port = url.port();
    // Under https port 443 is left out and 8443 is kept. An unlisted scheme gets -1, the value
    // QUrl also gives for a missing port, so a port that is stated always stays.
    const int standard = url.scheme() == QStringLiteral("https")  ? 443
                         : url.scheme() == QStringLiteral("http") ? 80
                                                                  : -1;
    if (port != -1 && port != standard)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

// Task<> as a task with a value, so that it can be raced against a time limit.
QCoro::Task<bool> completion(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

// Reduces a store error to a short code for marks and logs: the store's own code, "timeout", or
// "other" for everything else, a null pointer included.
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

// The codes that _rejected() keeps word for word. A code missing here is recorded as "other".
const QStringList& knownServerErrors() {
    static const QStringList codes = {
        QStringLiteral("native_login_invalid"),
        QStringLiteral("native_login_not_configured"),
        QStringLiteral("session_changed"),
        QStringLiteral("account_banned"),
        QStringLiteral("apple_email_conflict"),
        QStringLiteral("apple_refresh_missing"),
        QStringLiteral("apple_revocation_pending"),
        QStringLiteral("apple_email_not_verified"),
        QStringLiteral("app_login_invalid"),
        QStringLiteral("origin_invalid"),
        QStringLiteral("rate_limited"),
    };
    return codes;
}

}  // namespace

// ---- construction

AuthService::AuthService(QString origin, HttpHeaders headers, QObject* parent)
    : AuthService(std::move(origin), std::move(headers), Options{}, parent) {}

// Takes each collaborator from the options or falls back to the real one. The clock is held as a
// plain pointer, so one that is passed in must outlive the service.
AuthService::AuthService(QString origin, HttpHeaders headers, Options options, QObject* parent)
    : QObject(parent), _origin(std::move(origin)), _headers(std::move(headers)) {
    // The key depends on the origin, so tokens of different services do not overwrite each other
    // in one store.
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
    _focusWindow =
        options.focusWindow ? std::move(options.focusWindow) : std::function<void()>(&focusDesktopWindow);
    _markHook = std::move(options.mark);
    _nativeProvider = std::move(options.nativeProvider);
    _nativeSignIn = options.nativeSignIn ? std::move(options.nativeSignIn) : std::make_shared<NativeSignIn>();
}

AuthService::~AuthService() = default;

// The default origin keeps the plain key; another origin adds a dot and its Base64url text, which
// holds no slash or plus sign. Both sides go through originText(), so an explicit default port or
// other letter case still leads to the same stored token.
QString AuthService::storageKeyFor(const QString& origin, const QString& defaultOrigin) {
    const QString mine = originText(origin);
    if (mine == originText(defaultOrigin))
        return kTokenKey;
    return kTokenKey + QLatin1Char('.') +
           QString::fromLatin1(mine.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

void AuthService::setOnLoginStep(StepObserver observer) {
    _onLoginStep = std::move(observer);
}

// Created on the first browser sign-in and reused afterwards. logout() and cancelLogin() test
// _loopback directly, so they do not create a listener just to cancel it.
LoopbackLogin& AuthService::_desktopLogin() {
    if (!_loopback) {
        _loopback = std::make_unique<LoopbackLogin>(_openUrl, _clock);
        // The listener's steps reach the same observer under a prefix: its step "x" arrives as
        // "loopback_x".
        _loopback->setOnStep([this](const QString& step, const Json& props) {
            if (_onLoginStep)
                _onLoginStep(QStringLiteral("loopback_") + step, props);
        });
    }
    return *_loopback;
}

// Builds a request on the origin's host with path as the whole path; a path, query or fragment in
// the origin itself is dropped. The common headers are copied, so a caller adds its bearer to this
// request alone.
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

// Called when _token is set by a sign-in or a late store answer, and when it is cleared. The
// counter and its signal go first, so the callback sees the new count.
void AuthService::_sessionChanged() {
    ++_sessionChanges;
    emit sessionChangesChanged();
    if (_onSessionChanged)
        _onSessionChanged();
}

// ---- load and account

QCoro::Task<> AuthService::load() {
    // Reads the kept token once at start-up. Store, clock and key are copied to locals because the
    // service may be destroyed during the read. A read that fails or takes too long leaves the
    // user signed out, and the late handler can still sign in afterwards.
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
        // The generation from before the read goes along, so that a token arriving late cannot
        // undo a sign-out or disturb a sign-in begun since.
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
        qWarning().noquote() << "auth: the secure store cannot be read (" + *unreadable +
                                    "); starting signed out";
    }
    // A sign-in or sign-out during the read has the last word; the value just read is then out of
    // date.
    if (_generation != g)
        co_return;
    // An empty stored value counts as no token, so that no request goes out with an empty bearer.
    if (value && value->isEmpty())
        value.reset();
    _token = value;
    // The account arrives when it arrives: a stalled service never holds up start-up.
    if (_token)
        _tasks.start(refreshAccount(), "account refresh");
    emit changed();
}

// Takes a token that the store delivered after load() had given up. It is used only if nothing has
// happened since: same generation, no token held, and a value that is not empty.
void AuthService::_applyLateToken(quint64 g, std::optional<QString> value) {
    if (_generation != g || _token || !value || value->isEmpty())
        return;
    _mark(QStringLiteral("auth_store_late"), Json::object());
    _token = value;
    _sessionChanged();
    _tasks.start(refreshAccount(), "account refresh");
    emit changed();
}

// Asks for the account with the current token and applies the answer only if it still fits. A 401
// ends the session; any other failure keeps the account already known and marks it stale. Without
// a token nothing is sent.
QCoro::Task<> AuthService::refreshAccount() {
    if (!_token)
        co_return;
    QPointer<AuthService> self(this);
    const quint64 g = _generation;
    const QString token = *_token;
    // Orders overlapping requests. If 1 and 2 are under way and 2 answers first, the applied
    // number becomes 2 and the later answer to 1 is dropped, so older data does not replace newer.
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
    // An answer to a former token or generation must not count, above all a 401, which would clear
    // a session begun meanwhile.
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
        // Parsed into a local first: if the body cannot be read, the former account stays whole
        // and is only marked stale.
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
    // Queues one store operation behind the one before it: a token is written, none deletes. If a
    // save is followed by a sign-out, the delete waits for the write and removes what it left. A
    // skipped write returns normally, so _saveToken() has to compare the generation again.
    QPointer<AuthService> self(this);
    std::shared_ptr<OneShot<bool>> previous = _pendingWrite;
    auto mine = std::make_shared<OneShot<bool>>();
    // Replaced before the first wait; otherwise two calls in a row would wait for the same
    // predecessor and then run side by side.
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
        // A delete depends on neither the generation nor the service still existing, and therefore
        // works on the locals alone.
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
    // Settled after a failure too, or each later write and delete would wait for ever.
    mine->settle(true);
    if (error)
        std::rethrow_exception(error);
}

// Ends the session in memory, then in the store, and returns whether the delete worked. The memory
// part comes before the first wait, so the app counts as signed out at once, however slow the
// store is.
QCoro::Task<bool> AuthService::_clear() {
    QPointer<AuthService> self(this);
    // Raised before the delete is queued, so that a write still waiting in _persist() is skipped
    // and an account answer under way is dropped.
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

// Writes the token to the store and only then makes it the session's. True means both are done.
// False means the attempt was superseded, and the caller must revoke the token.
// LoginStorageFailure means the write failed, in which case the token has been revoked here if the
// service still exists.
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
            _mark(QStringLiteral("auth_store_write_failed"),
                  {{"reason", storeErrorCode(error).toStdString()}});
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

// Ends a token at the service. Client and clock are copied before the wait and no member is used
// after it, so it can finish without the AuthService.
QCoro::Task<> AuthService::_revoke(QString token) {
    HttpRequest request = _request("POST", QStringLiteral("/v1/auth/logout"));
    setHeader(request.headers, "Authorization", "Bearer " + token.toUtf8());
    request.timeout = kRevokeTimeout;
    std::shared_ptr<HttpClient> http = _http;
    Clock* clock = _clock;
    try {
        co_await sendWithin(*http, request, kRevokeTimeout, *clock, QStringLiteral("token revocation"));
    } catch (...) {
        // Transport failures and time-outs are ignored: the local session is gone either way.
    }
}

// ---- sign-out and cancel

QCoro::Task<SignOutResult> AuthService::logout() {
    // Signs out in a fixed order: whatever identifies the running attempt is copied, the attempt
    // is detached and its generation outdated, then the session is cleared, and the token is
    // revoked last. The raised generation makes a running exchange give up its token instead of
    // signing in again.
    QPointer<AuthService> self(this);
    const std::shared_ptr<LoginAttempt> attempt = _currentAttempt;
    // Taken out rather than copied, so that a second logout() does not cancel the same native
    // sign-in again.
    const std::optional<QString> nativeState = std::exchange(_nativeState, std::nullopt);
    const std::optional<QString> nativeBase = _nativeBase;
    ++_generation;
    _currentAttempt.reset();
    _inFlight.reset();
    _signingIn = false;
    if (_loopback)
        _tasks.start(_loopback->cancel(), "loopback cancel");
    // Copied now, because _clear() empties _token before the revocation is sent.
    const std::optional<QString> token = _token;
    // A native sign-in under way is dropped at the service and its sheet closed.
    if (nativeState && nativeBase && attempt) {
        _tasks.start(_nativeCancel(*nativeBase, *nativeState, attempt->verifier), "native sign-in cancel");
        std::shared_ptr<NativeSignIn> native = _nativeSignIn;
        _tasks.start(native->cancel(), "native sign-in sheet");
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
            co_await sendWithin(*http, revocation, kRevokeTimeout, *clock, QStringLiteral("sign-out"));
        } catch (...) {
        }
    }
    SignOutResult result;
    // Says only that the delete from the store failed; the session in memory has ended in either
    // case.
    result.storedTokenKept = !deleted;
    co_return result;
}

void AuthService::cancelLogin() {
    // Without a running attempt _generation must stay as it is, or an account request under way
    // would lose its answer. A session already held is not touched by a cancel.
    if (!_currentAttempt)
        return;
    // An exchange (browser or native) already under way must not sign in
    // after the user gave the sign-in up: its token is then revoked, not kept.
    ++_generation;
    _currentAttempt.reset();
    _inFlight.reset();
    _signingIn = false;
    emit changed();
    if (_loopback)
        _tasks.start(_loopback->cancel(), "loopback cancel");
}
// ---- classification

LoginOutcome AuthService::_failed(std::exception_ptr error, quint64 g, const std::optional<QString>& step) {
    // Compared first, so that a superseded attempt does not write its error over the record of a
    // newer one.
    if (_generation != g)
        return LoginOutcome::cancelled;
    const LoginFailure kind = failureKindOf(error);
    qWarning().noquote() << "sign-in failed:" << scrubLogText(describeError(error));
    _lastFailure = kind;
    // The step is kept only when no answer came. In other cases _lastFailStep holds what
    // _rejected() may have noted from the answer.
    if (step && reachedNobody(kind))
        _lastFailStep = *step;
    return LoginOutcome::failed;
}

// Notes where the service refused the attempt and with which code; the outcome is left to the
// caller. Without an answer only the step is kept.
void AuthService::_rejected(quint64 g, const QString& step, const std::optional<QByteArray>& answer) {
    if (_generation != g)
        return;
    _lastFailStep = step;
    // Cleared first, so that an answer without a readable code does not leave an earlier refusal's
    // code beside the new step.
    _lastServerError.reset();
    qWarning().noquote() << "sign-in refused at" << step
                         << (answer ? scrubLogText(QString::fromUtf8(answer->left(200))) : QString());
    if (!answer)
        return;
    // The record holds only listed codes: "rate_limited" stays as it is, and one not listed
    // becomes "other".
    if (const std::optional<QString> code = errorOf(*answer))
        _lastServerError = knownServerErrors().contains(*code) ? *code : QStringLiteral("other");
}

// Returns invalid even for a superseded attempt, for which _rejected() records nothing.
LoginOutcome AuthService::_invalid(quint64 g, const QString& step, const std::optional<QByteArray>& answer) {
    _rejected(g, step, answer);
    return LoginOutcome::invalid;
}

}  // namespace orvelle
