#pragma once
// The user's session with the Orvelle service: the token every translation
// needs (kept in the secure store), the account record, whether that record
// is stale, whether a sign-in is under way, and the session counter that moves
// on every sign-in and sign-out so that clients built on the old token are
// rebuilt. Sign-in runs in the browser with PKCE over the loopback listener,
// or, where a native provider is set, through the platform's own sheet.
//
// Every asynchronous step that writes state first checks `_generation`: an
// attempt, a load or a refresh that began before a sign-in, a sign-out or a
// clear drops its result. The token never reaches a log, a mark or an event.

#include "app/auth/login_attempt.h"
#include "app/auth/login_types.h"
#include "app/auth/loopback_login.h"
#include "app/auth/native_sign_in.h"
#include "app/auth/secure_store.h"
#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

class FailureSceneReporter;
struct FailureSceneContext;
template <typename T>
class OneShot;

// How a sign-out went: the session always ends here; `storedTokenKept` says
// the stored token could not be deleted from the secure store (it was still
// revoked at the service).
struct SignOutResult {
    bool storedTokenKept = false;
};

class AuthService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY changed)
    Q_PROPERTY(bool stale READ stale NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(int sessionChanges READ sessionChanges NOTIFY sessionChangesChanged)

public:
    using Json = nlohmann::ordered_json;
    using StepObserver = std::function<void(const QString& step, const Json& props)>;
    using OutcomeObserver = std::function<void(LoginOutcome outcome)>;
    using Mark = std::function<void(const QString& name, const Json& props)>;
    // Asks the user for a sign-in method; none when the question was closed.
    using MethodChooser = std::function<QCoro::Task<std::optional<LoginMethod>>()>;

    static constexpr auto kRedirectUri = "http://localhost:47823/auth";
    static constexpr std::chrono::milliseconds kExchangeTimeout{30'000};
    // The native start and cancel requests.
    static constexpr std::chrono::milliseconds kNativeRequestTimeout{15'000};
    // The account and revocation requests get a limit of their own, so that a
    // stalled service never leaves a refresh or a sign-out hanging.
    static constexpr std::chrono::milliseconds kAccountTimeout{15'000};
    static constexpr std::chrono::milliseconds kRevokeTimeout{10'000};
    // Reading the stored token at start-up; a store that answers later still
    // signs the user in then.
    static constexpr std::chrono::milliseconds kStoreReadTimeout{5'000};
    // Writing or deleting may wait for the user to unlock the keyring.
    static constexpr std::chrono::milliseconds kStoreWriteTimeout{60'000};

    struct Options {
        // The system's secret store when none.
        std::unique_ptr<SecureStore> store;
        // The platform client (it follows the system proxy) when none. The
        // service's maintenance replies are watched for around it.
        std::unique_ptr<HttpClient> http;
        // The system clock when null.
        Clock* clock = nullptr;
        // The system browser when empty.
        LoopbackLogin::UrlOpener openUrl;
        // Brings the main window to the front when the browser hands back;
        // `focusDesktopWindow` when empty.
        std::function<void()> focusWindow;
        // Diagnostics marks (a store that cannot be read, a token that could
        // not be deleted); nothing when empty.
        Mark mark;
        // "apple" or "google" where the platform signs in natively; none
        // here: every sign-in takes the browser.
        std::optional<QString> nativeProvider;
        // The native sign-in channel client over the host's channels when none.
        std::shared_ptr<NativeSignIn> nativeSignIn;
    };

    struct LoginArgs {
        // None: the browser sign-in at once.
        MethodChooser selectMethod;
        // How the method chooser was closed ("back", "button", ...).
        std::function<QString()> closedBy;
        // Ask the sign-in page for the e-mail code method alone.
        bool emailOnly = false;
        // Kept as `lastPageVideo` for telemetry.
        Json pageVideo;
        bool toTranslate = false;
    };

    AuthService(QString origin, HttpHeaders headers, QObject* parent = nullptr);
    AuthService(QString origin, HttpHeaders headers, Options options, QObject* parent = nullptr);
    ~AuthService() override;

    // Reads the stored token; with one, starts fetching the account without
    // waiting for it. A store that cannot be read leaves the user signed out
    // (with the mark "auth_store_unreadable"); it never fails.
    QCoro::Task<> load();
    // Fetches the account record for the current token; safe at any time.
    // 401 ends the session; another status or a failure sets `stale`.
    QCoro::Task<> refreshAccount();
    // Runs a sign-in, or joins the one under way (whose arguments then win).
    QCoro::Task<LoginOutcome> login(LoginArgs args);
    QCoro::Task<LoginOutcome> login();
    // Ends the session here and revokes the token at the service.
    QCoro::Task<SignOutResult> logout();
    // Abandons the sign-in under way; nothing when none runs.
    void cancelLogin();
    // Whether the sign-in dialogs offer the e-mail code first: only for the
    // provider "google", when native sign-in is unavailable on this device.
    QCoro::Task<bool> emailFirst();
    // Whether the last native attempt failed on the platform side.
    bool nativeFailed() const;

    // State.
    std::optional<QString> token() const { return _token; }
    bool signedIn() const { return _token.has_value(); }
    const std::optional<AccountInfo>& account() const { return _account; }
    QString email() const { return _account && _account->email ? *_account->email : QString(); }
    std::optional<qint64> accountFetchedAt() const { return _accountFetchedAt; }
    bool stale() const { return _stale; }
    bool signingIn() const { return _signingIn; }
    int sessionChanges() const { return _sessionChanges; }
    QString baseUrl() const { return _origin; }
    const HttpHeaders& headers() const { return _headers; }
    std::optional<QString> nativeProvider() const { return _nativeProvider; }
    // The secure-store key of the token for this origin.
    QString storageKey() const { return _storageKey; }
    static QString storageKeyFor(const QString& origin, const QString& defaultOrigin);

    // Facts of the last attempt (reset by `login`, but `lastPageVideo`).
    std::optional<QString> lastFlow() const { return _lastFlow; }
    std::optional<LoginFailure> lastFailure() const { return _lastFailure; }
    std::optional<QString> lastFailStep() const { return _lastFailStep; }
    std::optional<QString> lastServerError() const { return _lastServerError; }
    std::optional<std::int64_t> lastLoginMs() const { return _lastLoginMs; }
    std::optional<QString> lastCancelReason() const { return _lastCancelReason; }
    const std::optional<LoopbackLoginCancelled>& lastLoopbackCancel() const { return _lastLoopbackCancel; }
    std::optional<QString> lastClosedBy() const { return _lastClosedBy; }
    const Json& lastPageVideo() const { return _lastPageVideo; }
    std::optional<bool> lastPicked() const { return _lastPicked; }
    std::optional<QString> lastWebRef() const { return _lastWebRef; }
    std::optional<bool> lastEmailOnly() const { return _lastEmailOnly; }
    int appleFailStreak() const { return _appleFailStreak; }
    const std::optional<NativeCancel>& lastNativeCancel() const { return _lastNativeCancel; }
    const std::optional<NativeSignInError>& lastNativeError() const { return _lastNativeError; }
    std::optional<int> lastExchangeRetries() const { return _lastExchangeRetries; }
    // Not reset by `login`.
    std::optional<bool> lastNativeAvailable() const { return _lastNativeAvailable; }
    // The state of the native sign-in under way, from its accepted start to its end.
    std::optional<QString> nativeState() const { return _nativeState; }
    bool nativeUnavailable() const { return _nativeUnavailable; }

    // Observers.
    void setOnLoginStep(StepObserver observer);
    void setOnLoginOutcome(OutcomeObserver observer) { _onLoginOutcome = std::move(observer); }
    void setOnSessionChanged(std::function<void()> hook) { _onSessionChanged = std::move(hook); }
    // Where native sign-in records its failure scenes; none until the container sets it.
    void setFailureScenes(FailureSceneReporter* scenes) { _failureScenes = scenes; }
    FailureSceneReporter* failureScenes() const { return _failureScenes; }

    // The sign-in steps, refreshes and revocations running in the background.
    TaskScope& tasks() { return _tasks; }

signals:
    // Any change of the session, the account, `stale` or `signingIn`.
    void changed();
    void sessionChangesChanged();

private:
    QCoro::Task<> _runLogin(std::shared_ptr<OneShot<LoginOutcome>> outcome, LoginArgs args);
    QCoro::Task<LoginOutcome> _login(LoginArgs args);
    QCoro::Task<QString> _systemAuthenticate(QString startUrl, LoginAttempt attempt);
    QCoro::Task<LoginOutcome> _exchangeWeb(std::shared_ptr<LoginAttempt> attempt, quint64 g, QString callbackUrl);
    QCoro::Task<LoginOutcome> _loginNative(std::shared_ptr<LoginAttempt> attempt, quint64 g, QString provider,
                                           bool quick);
    struct NativeRun;
    QCoro::Task<LoginOutcome> _nativeSteps(std::shared_ptr<LoginAttempt> attempt, quint64 g, QString provider,
                                           bool quick, std::shared_ptr<NativeRun> run);
    void _nativeInvokeFailed(const std::exception_ptr& error, quint64 g, bool quick,
                             const std::optional<FailureSceneContext>& scene);
    LoginOutcome _nativeOutcome(const std::exception_ptr& error, quint64 g, bool quick, const QString& step);
    QCoro::Task<HttpResponse> _retryOnNetwork(HttpRequest request, quint64 g);
    QCoro::Task<HttpResponse> _exchangeThroughGateway(HttpRequest request, quint64 g, QString provider);
    QCoro::Task<> _nativeCancel(QString base, QString state, QString verifier);
    QCoro::Task<> _askNativeAvailability(std::shared_ptr<OneShot<bool>> answer);
    // One request within its own time limit; an exchange answer that comes
    // after the limit has its token revoked.
    QCoro::Task<HttpResponse> _sendWithin(HttpRequest request, QString operation, bool revokeLate);
    std::function<void(HttpResponse)> _lateTokenRevoker();
    QCoro::Task<bool> _saveToken(QString token, quint64 g);
    QCoro::Task<> _revoke(QString token);
    QCoro::Task<> _persist(std::optional<QString> token, quint64 g);
    // Ends the session; false when the stored token could not be deleted.
    QCoro::Task<bool> _clear();
    void _sessionChanged();
    void _endAttempt(const std::shared_ptr<LoginAttempt>& attempt);
    LoginOutcome _failed(std::exception_ptr error, quint64 g, const std::optional<QString>& step = std::nullopt);
    void _rejected(quint64 g, const QString& step, const std::optional<QByteArray>& answer);
    LoginOutcome _invalid(quint64 g, const QString& step, const std::optional<QByteArray>& answer = std::nullopt);
    void _step(const QString& name, const Json& props = Json::object());
    void _mark(const QString& name, const Json& props);
    void _applyLateToken(quint64 g, std::optional<QString> value);
    HttpRequest _request(QByteArray method, const QString& path) const;
    LoopbackLogin& _desktopLogin();

    QString _origin;
    HttpHeaders _headers;
    QString _storageKey;
    std::shared_ptr<SecureStore> _store;
    std::shared_ptr<HttpClient> _http;
    Clock* _clock;
    LoopbackLogin::UrlOpener _openUrl;
    std::function<void()> _focusWindow;
    Mark _markHook;
    std::unique_ptr<LoopbackLogin> _loopback;

    FailureSceneReporter* _failureScenes = nullptr;
    std::optional<QString> _nativeProvider;
    std::shared_ptr<NativeSignIn> _nativeSignIn;

    std::optional<QString> _token;
    std::optional<AccountInfo> _account;
    std::optional<qint64> _accountFetchedAt;
    bool _stale = false;
    bool _signingIn = false;
    int _sessionChanges = 0;
    int _appleFailStreak = 0;

    std::optional<QString> _lastFlow;
    std::optional<LoginFailure> _lastFailure;
    std::optional<QString> _lastFailStep;
    std::optional<QString> _lastServerError;
    std::optional<std::int64_t> _lastLoginMs;
    std::optional<QString> _lastCancelReason;
    std::optional<LoopbackLoginCancelled> _lastLoopbackCancel;
    std::optional<QString> _lastClosedBy;
    Json _lastPageVideo;
    std::optional<bool> _lastPicked;
    std::optional<QString> _lastWebRef;
    std::optional<bool> _lastEmailOnly;
    std::optional<NativeCancel> _lastNativeCancel;
    std::optional<NativeSignInError> _lastNativeError;
    std::optional<int> _lastExchangeRetries;
    std::optional<bool> _lastNativeAvailable;

    quint64 _generation = 0;
    std::shared_ptr<LoginAttempt> _currentAttempt;
    std::shared_ptr<OneShot<LoginOutcome>> _inFlight;
    std::optional<QString> _nativeState;
    std::optional<QString> _nativeBase;
    bool _nativeUnavailable = false;
    // Asked once per service.
    std::shared_ptr<OneShot<bool>> _nativeAvailability;
    std::uint64_t _accountRequestSeq = 0;
    std::uint64_t _accountAppliedSeq = 0;
    // The tail of the secure-store write queue.
    std::shared_ptr<OneShot<bool>> _pendingWrite;

    StepObserver _onLoginStep;
    OutcomeObserver _onLoginOutcome;
    std::function<void()> _onSessionChanged;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("auth")};
};

}  // namespace orvelle
