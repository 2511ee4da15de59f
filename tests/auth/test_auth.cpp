// The session service and the browser sign-in against the fake service, a
// fake browser that follows the sign-in page to the loopback listener, and an
// in-memory secure store. Every test that binds the listener's fixed port
// lives in this one program, so they never run in parallel.

#include "app/auth/auth_service.h"
#include "app/auth/login_attempt.h"
#include "app/auth/login_event_props.h"
#include "app/auth/secure_store.h"
#include "tests/auth/fake_browser.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_clock.h"
#include "ov_protocol/maintenance_watch.h"
#include "tests/support/fake_service.h"
#include "tests/support/maintenance_replies.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QElapsedTimer>
#include <QUrlQuery>

#include <sys/resource.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = SignInService().token;
const QString kCode = SignInService().code;
const QString kEmail = SignInService().email;

QStringList& capturedLog() {
    static QStringList lines;
    return lines;
}
QtMessageHandler previousHandler = nullptr;

void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedLog() << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// The location with one query parameter replaced (or removed when `value` is null).
QString withParam(const QString& location, const QString& name, const QString& value) {
    QUrl url(location);
    QUrlQuery query(url);
    query.removeAllQueryItems(name);
    if (!value.isNull())
        query.addQueryItem(name, value);
    url.setQuery(query);
    return url.toString();
}

// A JSON value as text: a string's own text, anything else as JSON.
QString text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

}  // namespace

class TestAuth : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeService> _service;
    std::shared_ptr<MemoryStoreState> _store;
    std::unique_ptr<FakeBrowser> _browser;
    std::unique_ptr<FakeClock> _clock;
    SignInService _signIn;
    int _focused = 0;
    QList<QPair<QString, Json>> _steps;
    QList<QPair<QString, Json>> _marks;
    std::unique_ptr<AuthService> makeAuth(bool withFakeClock = false);
    QString tokenKey() const;
    QStringList stepNames() const;
    Json stepProps(const QString& name) const;
    // Signs in through the whole browser flow and checks it worked.
    void signIn(AuthService& auth);
    static bool portFree();
private slots:
    void initTestCase();
    void init();
    void cleanup();
    // ---- the attempt's values
    void pkceMatchesTheRfcExample();
    void attemptsAreFreshAndWellFormed();
    void startUrl_data();
    void startUrl();
    void acceptCallback_data();
    void acceptCallback();
    void storageKey_data();
    void storageKey();
    // ---- browser sign-in
    void signInStoresTheTokenAndFetchesTheAccount();
    void unacceptedCallbacksKeepTheListenerWaiting_data();
    void unacceptedCallbacksKeepTheListenerWaiting();
    void unacceptedCallbacksAloneNeverComplete();
    void refusedCallbackEndsTheAttempt_data();
    void refusedCallbackEndsTheAttempt();
    void timeLimitCancelsTheWait();
    void heldPortGivesPortInUse();
    void anyBindFailureIsPortInUse();
    void browserThatDoesNotOpen_data();
    void browserThatDoesNotOpen();
    void exchangeAnswers_data();
    void exchangeAnswers();
    void exchangeTransportFailureIsNetwork();
    void refusedTokenWriteRevokesTheToken();
    void secondLoginJoinsTheRunningOne();
    void cancelLoginEndsTheWait();
    void cancelLoginDuringTheExchangeKeepsNoToken();
    void logoutWhileWaitingClosesTheListener();
    // ---- start-up and the account
    void loadWithoutTokenSendsNothing();
    void loadDoesNotWaitForTheAccount();
    void stalledAccountEndsAtItsLimit();
    void accountFailureMarksStale_data();
    void accountFailureMarksStale();
    void accountMaintenanceReplies_data();
    void accountMaintenanceReplies();
    void accountAnswer401SignsOut();
    void olderAccountAnswerIsDropped();
    void unreadableStoreStartsSignedOut();
    void slowStoreDoesNotHoldUpStartup();
    void realStoreWithoutSecretServiceStartsSignedOut_data();
    void realStoreWithoutSecretServiceStartsSignedOut();
    // ---- sign-out
    void logoutRevokesAndDeletes();
    void logoutRevokesEvenWhenTheLocalDeleteFails();
    void logoutRevocationHasALimit();
};

std::unique_ptr<AuthService> TestAuth::makeAuth(bool withFakeClock) {
    AuthService::Options options;
    options.store = std::make_unique<MemorySecureStore>(_store);
    if (withFakeClock) {
        _clock = std::make_unique<FakeClock>();
        options.clock = _clock.get();
    }
    options.openUrl = _browser->opener();
    options.focusWindow = [this] { ++_focused; };
    options.mark = [this](const QString& name, const Json& props) { _marks.append({name, props}); };
    HttpHeaders headers = {{"X-OV-Client-Kind", "app"}};
    auto auth = std::make_unique<AuthService>(_service->baseUrl(), headers, std::move(options));
    auth->setOnLoginStep([this](const QString& step, const Json& props) { _steps.append({step, props}); });
    return auth;
}

QString TestAuth::tokenKey() const {
    return AuthService::storageKeyFor(_service->baseUrl(), QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
}

QStringList TestAuth::stepNames() const {
    QStringList names;
    for (const auto& step : _steps)
        names << step.first;
    return names;
}

Json TestAuth::stepProps(const QString& name) const {
    for (const auto& step : _steps) {
        if (step.first == name)
            return step.second;
    }
    return Json();
}

void TestAuth::signIn(AuthService& auth) {
    QCoro::Task<LoginOutcome> task = auth.login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::success);
}

bool TestAuth::portFree() {
    QTcpServer probe;
    return probe.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort);
}

void TestAuth::initTestCase() { previousHandler = qInstallMessageHandler(captureMessages); }

void TestAuth::init() {
    _service = std::make_unique<FakeService>();
    _store = std::make_shared<MemoryStoreState>();
    _browser = std::make_unique<FakeBrowser>();
    _signIn = SignInService();
    _focused = 0;
    _steps.clear();
    _marks.clear();
    capturedLog().clear();
    _signIn.script(*_service);
}

void TestAuth::cleanup() {
    // Browser visits still under way finish before their peers go.
    QTRY_COMPARE_WITH_TIMEOUT(_browser->finishedRuns, _browser->runs, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(portFree(), 5000);
    _browser.reset();
    _service.reset();
    _clock.reset();
}

void TestAuth::pkceMatchesTheRfcExample() {
    // RFC 7636, appendix B.
    const QByteArray octets = QByteArray::fromHex(
        "7418dfb49799e0254ffa607dd8adbbba16d4254d69d6bff05b5805585384" "8d79");
    const LoginAttempt attempt =
        LoginAttempt::fromBytes(QByteArray(16, 'x'), octets, QByteArray(6, '\0'), QStringLiteral("r"));
    QCOMPARE(attempt.verifier, QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    QCOMPARE(attempt.challenge(), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    QCOMPARE(pkceChallenge(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
             QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

void TestAuth::attemptsAreFreshAndWellFormed() {
    const LoginAttempt a = LoginAttempt::create(QString::fromLatin1(AuthService::kRedirectUri));
    const LoginAttempt b = LoginAttempt::create(QString::fromLatin1(AuthService::kRedirectUri));
    QCOMPARE(a.state.size(), 22);
    QCOMPARE(a.verifier.size(), 43);
    QCOMPARE(a.challenge().size(), 43);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$")).match(a.appRef).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]+$")).match(a.verifier).hasMatch());
    QVERIFY(a.state != b.state);
    QVERIFY(a.verifier != b.verifier);
    QCOMPARE(a.redirect, QStringLiteral("http://localhost:47823/auth"));
}

void TestAuth::startUrl_data() {
    QTest::addColumn<bool>("emailOnly");
    QTest::addColumn<QString>("tail");
    QTest::newRow("browser") << false << QString();
    QTest::newRow("email only") << true << QStringLiteral("&method=email");
}

void TestAuth::startUrl() {
    QFETCH(bool, emailOnly);
    QFETCH(QString, tail);
    const LoginAttempt attempt = LoginAttempt::fromBytes(QByteArray(16, '\1'), QByteArray(32, '\2'),
                                                         QByteArray::fromHex("a1b2c3d4e5f6"),
                                                         QStringLiteral("http://localhost:47823/auth"));
    QCOMPARE(attempt.startUrl(QStringLiteral("https://api.example.test/some/path?x=1"), emailOnly),
             QStringLiteral("https://api.example.test/v1/auth/app-login/start?state=") + attempt.state +
                 QStringLiteral("&challenge=") + attempt.challenge() +
                 QStringLiteral("&redirect=http%3A%2F%2Flocalhost%3A47823%2Fauth&appRef=a1b2c3d4e5f6") + tail);
}

void TestAuth::acceptCallback_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("code");
    const QString state = LoginAttempt::fromBytes(QByteArray(16, '\1'), QByteArray(32, '\2'), QByteArray(6, '\3'),
                                                  QString()).state;
    const QString base = QStringLiteral("http://localhost:47823/auth");
    QTest::newRow("good") << base + "?state=" + state + "&code=abc" << QStringLiteral("abc");
    QTest::newRow("code first") << base + "?code=a%20b&state=" + state << QStringLiteral("a b");
    QTest::newRow("other state") << base + "?state=x" + state + "&code=abc" << QString();
    QTest::newRow("no state") << base + "?code=abc" << QString();
    QTest::newRow("empty code") << base + "?state=" + state + "&code=" << QString();
    QTest::newRow("no code") << base + "?state=" + state << QString();
    QTest::newRow("no query") << base << QString();
    QTest::newRow("other host") << "http://127.0.0.1:47823/auth?state=" + state + "&code=abc" << QString();
    QTest::newRow("other port") << "http://localhost:47824/auth?state=" + state + "&code=abc" << QString();
    QTest::newRow("other path") << "http://localhost:47823/auth/x?state=" + state + "&code=abc" << QString();
    QTest::newRow("https") << "https://localhost:47823/auth?state=" + state + "&code=abc" << QString();
}

void TestAuth::acceptCallback() {
    QFETCH(QString, url);
    QFETCH(QString, code);
    const LoginAttempt attempt = LoginAttempt::fromBytes(QByteArray(16, '\1'), QByteArray(32, '\2'),
                                                         QByteArray(6, '\3'),
                                                         QStringLiteral("http://localhost:47823/auth"));
    QCOMPARE(attempt.acceptCallback(url).value_or(QString()), code);
}

void TestAuth::storageKey_data() {
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("key");
    const QString def = QStringLiteral("https://api.orvelle.test");
    QTest::newRow("default") << def << QStringLiteral("ov.app.token");
    QTest::newRow("default with its port") << QStringLiteral("https://api.orvelle.test:443")
                                           << QStringLiteral("ov.app.token");
    QTest::newRow("other host") << QStringLiteral("https://staging.orvelle.test")
                                << QStringLiteral("ov.app.token.") +
                                       QString::fromLatin1(QByteArray("https://staging.orvelle.test")
                                                               .toBase64(QByteArray::Base64UrlEncoding));
    QTest::newRow("other port") << QStringLiteral("http://127.0.0.1:8080")
                                << QStringLiteral("ov.app.token.aHR0cDovLzEyNy4wLjAuMTo4MDgw");
    // Padding is kept.
    QTest::newRow("padded") << QStringLiteral("http://a.b")
                            << QStringLiteral("ov.app.token.aHR0cDovL2EuYg==");
}

void TestAuth::storageKey() {
    QFETCH(QString, origin);
    QFETCH(QString, key);
    QCOMPARE(AuthService::storageKeyFor(origin, QStringLiteral("https://api.orvelle.test")), key);
}

void TestAuth::signInStoresTheTokenAndFetchesTheAccount() {
    auto auth = makeAuth();
    QSignalSpy sessions(auth.get(), &AuthService::sessionChangesChanged);
    std::optional<LoginOutcome> reported;
    auth->setOnLoginOutcome([&reported](LoginOutcome outcome) { reported = outcome; });

    QCoro::Task<LoginOutcome> task = auth->login();
    QVERIFY(auth->signingIn());
    OV_AWAIT_VALUE(outcome, task);

    QCOMPARE(outcome, LoginOutcome::success);
    QCOMPARE(reported, LoginOutcome::success);
    QCOMPARE(auth->token(), kToken);
    QCOMPARE(_store->entries[tokenKey()], kToken);
    QCOMPARE(auth->email(), kEmail);
    QVERIFY(auth->accountFetchedAt());
    QVERIFY(!auth->signingIn());
    QCOMPARE(auth->sessionChanges(), 1);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(_focused, 1);

    // The browser was sent to the sign-in page and came back to the listener.
    QCOMPARE(_browser->opened.size(), 1);
    QCOMPARE(_browser->opened[0].path(), QStringLiteral("/v1/auth/app-login/start"));
    QCOMPARE(_signIn.redirect, QStringLiteral("http://localhost:47823/auth"));
    QTRY_COMPARE(_browser->pages.size(), 1);
    QCOMPARE(_browser->pages[0].status, 200);
    QVERIFY(_browser->pages[0].body.contains("已连接 Orvelle"));

    // The exchange carried the code, the state and a verifier that matches the challenge.
    const RecordedRequest exchange = _service->requests(QStringLiteral("/v1/auth/app-login/exchange")).value(0);
    QCOMPARE(exchange.header("content-type"), QByteArray("application/json"));
    QCOMPARE(exchange.header("x-ov-client-kind"), QByteArray("app"));
    QVERIFY(!exchange.hasHeader("authorization"));
    const Json body = exchange.json();
    QCOMPARE(QString::fromStdString(body["code"]), kCode);
    QCOMPARE(pkceChallenge(QString::fromStdString(body["verifier"])), _signIn.challenge);
    QCOMPARE(_service->requests(QStringLiteral("/v1/account")).value(0).header("authorization"),
             "Bearer " + kToken.toUtf8());

    QCOMPARE(stepNames(),
             QStringList({"authenticate", "loopback_listening", "loopback_browser", "loopback_request",
                          "loopback_closed", "callback", "exchange_start", "exchange", "saving", "token_saved",
                          "account"}));
    QCOMPARE(text(stepProps("loopback_request")["path"]), QStringLiteral("/auth"));
    QCOMPARE(text(stepProps("exchange")["status"]), QStringLiteral("200"));

    const Json props = loginEventProps(outcome, *auth);
    QCOMPARE(text(props["flow"]), QStringLiteral("web"));
    QCOMPARE(text(props["result"]), QStringLiteral("success"));
    QVERIFY(!props.contains("reason"));
    QCOMPARE(QString::fromStdString(props["webRef"]), _browser->opened[0].query().section("appRef=", 1).left(12));
    QCOMPARE(text(props["emailOnly"]), QStringLiteral("false"));

    // Neither the token nor the code reaches a step, a mark, an event or the log.
    QString everything = capturedLog().join('\n');
    for (const auto& step : std::as_const(_steps))
        everything += QString::fromStdString(step.second.dump());
    for (const auto& mark : std::as_const(_marks))
        everything += mark.first + QString::fromStdString(mark.second.dump());
    everything += QString::fromStdString(props.dump());
    QVERIFY(!everything.contains(kToken));
    QVERIFY(!everything.contains(kCode));
}

void TestAuth::unacceptedCallbacksKeepTheListenerWaiting_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::newRow("other state") << "state" << 400;
    QTest::newRow("no state") << "no state" << 400;
    QTest::newRow("no query") << "no query" << 400;
    QTest::newRow("site icon") << "icon" << 404;
}

void TestAuth::unacceptedCallbacksKeepTheListenerWaiting() {
    QFETCH(QString, kind);
    QFETCH(int, status);
    auto auth = makeAuth();
    _browser->visits = [kind](const QString& location) {
        QString bad;
        if (kind == "state")
            bad = withParam(location, QStringLiteral("state"), QStringLiteral("forged"));
        else if (kind == "no state")
            bad = withParam(location, QStringLiteral("state"), QString());
        else if (kind == "no query")
            bad = QStringLiteral("http://localhost:47823/auth");
        else
            bad = QStringLiteral("http://localhost:47823/favicon.ico");
        return QStringList{bad, bad, location};
    };
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);

    QCOMPARE(outcome, LoginOutcome::success);
    // The sign-in ends as the listener takes the callback, which can be
    // before the browser has read the page that answers it.
    QTRY_COMPARE(_browser->pages.size(), 3);
    QCOMPARE(_browser->pages[0].status, status);
    QCOMPARE(_browser->pages[1].status, status);
    if (status == 400)
        QVERIFY(_browser->pages[0].body.contains("登录链接无效"));
    QCOMPARE(_browser->pages[2].status, 200);
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 1);
    QCOMPARE(stepNames().count(QStringLiteral("loopback_request")), 3);
    QCOMPARE(text(stepProps("loopback_closed")["hits"]), QStringLiteral("3"));
}

void TestAuth::unacceptedCallbacksAloneNeverComplete() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    _browser->visits = [](const QString& location) {
        return QStringList{withParam(location, QStringLiteral("state"), QStringLiteral("forged")),
                           withParam(withParam(location, QStringLiteral("state"), QString()), QStringLiteral("error"),
                                     QStringLiteral("access_denied"))};
    };
    QCoro::Task<LoginOutcome> task = auth->login();
    QTRY_COMPARE(_browser->finishedRuns, 1);
    QVERIFY(auth->signingIn());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 0);

    _clock->advance(LoopbackLogin::kTimeLimit);
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QCOMPARE(auth->lastCancelReason(), QStringLiteral("timeout"));
    QCOMPARE(auth->lastLoopbackCancel()->hits(), 2);
    QVERIFY(!auth->token());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 0);
}

// The service sends the browser back with the attempt's state but no code
// (the user denied access, or the service failed): the attempt ends at once,
// invalid at the callback step, and nothing is exchanged.
void TestAuth::refusedCallbackEndsTheAttempt_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("access denied") << "denied";
    QTest::newRow("empty code") << "empty code";
    QTest::newRow("no code") << "no code";
}

void TestAuth::refusedCallbackEndsTheAttempt() {
    QFETCH(QString, kind);
    auto auth = makeAuth(/*withFakeClock*/ true);
    _browser->visits = [kind](const QString& location) {
        if (kind == "denied")
            return QStringList{withParam(withParam(location, QStringLiteral("code"), QString()), QStringLiteral("error"),
                                         QStringLiteral("access_denied"))};
        if (kind == "empty code")
            return QStringList{withParam(location, QStringLiteral("code"), QStringLiteral(""))};
        return QStringList{withParam(location, QStringLiteral("code"), QString())};
    };
    QElapsedTimer elapsed;
    elapsed.start();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    QVERIFY(elapsed.elapsed() < 1000);

    QCOMPARE(outcome, LoginOutcome::invalid);
    QVERIFY(!auth->signingIn());
    // The browser reads its answer page as the attempt ends.
    QTRY_COMPARE(_browser->pages.size(), 1);
    QCOMPARE(_browser->pages[0].status, 200);
    QVERIFY(stepNames().contains(QStringLiteral("callback_rejected")));
    QCOMPARE(auth->lastFailStep(), std::optional<QString>(QStringLiteral("callback")));
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 0);
    QVERIFY(portFree());
    QVERIFY(!auth->token());
}

void TestAuth::timeLimitCancelsTheWait() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    _browser->idle = true;
    QCoro::Task<LoginOutcome> task = auth->login();
    QTRY_COMPARE(_browser->opened.size(), 1);
    QVERIFY(!portFree());

    _clock->advance(LoopbackLogin::kTimeLimit - std::chrono::milliseconds(1));
    QVERIFY(auth->signingIn());
    _clock->advance(std::chrono::milliseconds(1));
    OV_AWAIT_VALUE(outcome, task);

    QCOMPARE(outcome, LoginOutcome::cancelled);
    QVERIFY(!auth->signingIn());
    QCOMPARE(auth->lastCancelReason(), QStringLiteral("timeout"));
    QCOMPARE(auth->lastLoopbackCancel()->stage(), LoopbackStage::waiting);
    QVERIFY(portFree());
    QCOMPARE(text(stepProps("authenticate_ended")["error"]), QStringLiteral("LoopbackLoginCancelled"));

    const Json props = loginEventProps(outcome, *auth);
    QCOMPARE(text(props["result"]), QStringLiteral("cancelled"));
    QCOMPARE(text(props["reason"]), QStringLiteral("timeout"));
    QCOMPARE(text(props["loopStage"]), QStringLiteral("waiting"));
    QCOMPARE(text(props["loopHits"]), QStringLiteral("0"));
}

void TestAuth::heldPortGivesPortInUse() {
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort));
    auto auth = makeAuth();

    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);

    QCOMPARE(outcome, LoginOutcome::portInUse);
    QVERIFY(_browser->opened.isEmpty());
    QVERIFY(holder.isListening());
    QVERIFY(!auth->signingIn());
    QVERIFY(stepNames().contains(QStringLiteral("port_in_use")));
    const Json props = loginEventProps(outcome, *auth);
    QCOMPARE(text(props["result"]), QStringLiteral("failed"));
    QCOMPARE(text(props["reason"]), QStringLiteral("port_in_use"));
    holder.close();
}

void TestAuth::anyBindFailureIsPortInUse() {
    // With no descriptor left the listener cannot open its socket: the
    // sign-in cannot listen on its port and says so.
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizers open descriptors of their own to check memory, which this test takes away");
#endif
    auto auth = makeAuth();
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    rlimit tight = saved;
    tight.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (;;) {
        const int fd = ::dup(0);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    QCoro::Task<LoginOutcome> task = auth->login();
    auto settled = settle(task);
    for (int fd : held)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    QVERIFY2(settled.value, qPrintable(describe(settled.error)));
    QCOMPARE(*settled.value, LoginOutcome::portInUse);
    QVERIFY(stepNames().contains(QStringLiteral("port_in_use")));
    QCOMPARE(text(loginEventProps(*settled.value, *auth)["reason"]), QStringLiteral("port_in_use"));
    QVERIFY(_browser->opened.isEmpty());
}

void TestAuth::browserThatDoesNotOpen_data() {
    QTest::addColumn<bool>("throws");
    QTest::newRow("refused") << false;
    QTest::newRow("opener failed") << true;
}

void TestAuth::browserThatDoesNotOpen() {
    QFETCH(bool, throws);
    auto auth = makeAuth();
    _browser->opens = false;
    _browser->throws = throws;
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QCOMPARE(auth->lastCancelReason(), QStringLiteral("browser"));
    QCOMPARE(auth->lastLoopbackCancel()->stage(), LoopbackStage::browser);
    QCOMPARE(text(stepProps("loopback_browser")["opened"]), QStringLiteral("false"));
    QCOMPARE(stepProps("loopback_browser").contains("error"), throws);
    QCOMPARE(text(loginEventProps(outcome, *auth)["reason"]), QStringLiteral("browser_unavailable"));
    QVERIFY(portFree());
}

void TestAuth::exchangeAnswers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<LoginOutcome>("outcome");
    QTest::addColumn<QString>("failStep");
    QTest::addColumn<QString>("serverError");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused code") << 400 << QByteArray(R"({"error":"app_login_invalid"})")
                                  << LoginOutcome::invalid << "exchange" << "app_login_invalid" << "invalid";
    QTest::newRow("unknown code") << 403 << QByteArray(R"({"error":"something_new"})") << LoginOutcome::invalid
                                  << "exchange" << "other" << "invalid";
    QTest::newRow("server error") << 502 << QByteArray("bad gateway") << LoginOutcome::failed << "exchange"
                                  << QString() << "http_5xx";
    QTest::newRow("token not a text") << 200 << QByteArray(R"({"token":5})") << LoginOutcome::invalid << "token"
                                      << QString() << "invalid";
    QTest::newRow("not json") << 200 << QByteArray("<html>") << LoginOutcome::failed << QString() << QString()
                              << "bad_response";
}

void TestAuth::exchangeAnswers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(LoginOutcome, outcome);
    QFETCH(QString, failStep);
    QFETCH(QString, serverError);
    QFETCH(QString, reason);
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                 FakeAnswer::text(status, body, "application/json"));
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(result, task);
    QCOMPARE(result, outcome);
    QCOMPARE(auth->lastFailStep().value_or(QString()), failStep);
    QCOMPARE(auth->lastServerError().value_or(QString()), serverError);
    QCOMPARE(QString::fromStdString(loginEventProps(result, *auth)["reason"]), reason);
    QVERIFY(!auth->token());
    QVERIFY(_store->entries.empty());
    QCOMPARE(auth->sessionChanges(), 0);
}

void TestAuth::exchangeTransportFailureIsNetwork() {
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"), FakeAnswer::drop());
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::failed);
    QCOMPARE(auth->lastFailure(), LoginFailure::network);
    QCOMPARE(text(stepProps("failed")["error"]), QStringLiteral("HttpClientException"));
}

void TestAuth::refusedTokenWriteRevokesTheToken() {
    _store->failWrite = true;
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::failed);
    QCOMPARE(auth->lastFailure(), LoginFailure::storage);
    QVERIFY(!auth->token());
    const auto revocations = _service->requests(QStringLiteral("/v1/auth/logout"));
    QCOMPARE(revocations.size(), 1);
    QCOMPARE(revocations[0].header("authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE(_marks.value(0).first, QStringLiteral("auth_store_write_failed"));
}

void TestAuth::secondLoginJoinsTheRunningOne() {
    auto auth = makeAuth();
    int outcomes = 0;
    auth->setOnLoginOutcome([&outcomes](LoginOutcome) { ++outcomes; });
    QCoro::Task<LoginOutcome> first = auth->login();
    AuthService::LoginArgs other;
    other.emailOnly = true;
    QCoro::Task<LoginOutcome> second = auth->login(other);
    OV_AWAIT_VALUE(a, first);
    OV_AWAIT_VALUE(b, second);
    QCOMPARE(a, LoginOutcome::success);
    QCOMPARE(b, LoginOutcome::success);
    QCOMPARE(outcomes, 1);
    QCOMPARE(_browser->opened.size(), 1);
    QVERIFY(!_browser->opened[0].toString().contains("method=email"));
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 1);
}

void TestAuth::cancelLoginEndsTheWait() {
    auto auth = makeAuth();
    _browser->idle = true;
    QSignalSpy changes(auth.get(), &AuthService::changed);
    QCoro::Task<LoginOutcome> task = auth->login();
    QTRY_COMPARE(_browser->opened.size(), 1);
    auth->cancelLogin();
    QVERIFY(!auth->signingIn());
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QCOMPARE(auth->lastCancelReason(), QStringLiteral("cancelled"));
    QVERIFY(portFree());

    // Nothing under way: nothing happens.
    const int before = changes.count();
    auth->cancelLogin();
    QCOMPARE(changes.count(), before);
}

// A sign-in abandoned while its code is being exchanged never completes: the
// token the service issues meanwhile is not kept, and it is revoked.
void TestAuth::cancelLoginDuringTheExchangeKeepsNoToken() {
    _service->route("POST", QStringLiteral("/v1/auth/app-login/exchange"))
        .answer(FakeAnswer::json(200, {{"token", _signIn.token.toStdString()}})
                    .after(std::chrono::milliseconds(500)));
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    QTRY_COMPARE_WITH_TIMEOUT(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 1, 10000);
    auth->cancelLogin();
    QVERIFY(!auth->signingIn());
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QVERIFY(!auth->token());
    QVERIFY(!auth->signingIn());
    QVERIFY(_store->entries.empty());
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
}

void TestAuth::logoutWhileWaitingClosesTheListener() {
    _store->entries[tokenKey()] = kToken;
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    _browser->idle = true;
    QCoro::Task<LoginOutcome> task = auth->login();
    QTRY_COMPARE(_browser->opened.size(), 1);

    QCoro::Task<SignOutResult> out = auth->logout();
    OV_AWAIT_VALUE(result, out);
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QVERIFY(!result.storedTokenKept);
    QVERIFY(!auth->token());
    QVERIFY(_store->entries.empty());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    QVERIFY(portFree());
}

void TestAuth::loadWithoutTokenSendsNothing() {
    auto auth = makeAuth();
    QSignalSpy changes(auth.get(), &AuthService::changed);
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QVERIFY(!auth->token());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(_service->requests().size(), 0);
    QCOMPARE(auth->sessionChanges(), 0);
}

void TestAuth::loadDoesNotWaitForTheAccount() {
    _store->entries[tokenKey()] = kToken;
    _service->on("GET", QStringLiteral("/v1/account"),
                 FakeAnswer::json(200, {{"account", {{"email", "late@example.com"}}}})
                     .after(std::chrono::milliseconds(600)));
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    // Signed in at once; the account is still on its way.
    QCOMPARE(auth->token(), kToken);
    QVERIFY(!auth->account());
    QCOMPARE(auth->sessionChanges(), 0);
    QTRY_COMPARE(auth->email(), QStringLiteral("late@example.com"));
}

void TestAuth::stalledAccountEndsAtItsLimit() {
    _store->entries[tokenKey()] = kToken;
    auto auth = makeAuth(/*withFakeClock*/ true);
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QTRY_COMPARE(auth->email(), kEmail);

    // The limit runs on the fake clock; the answer comes a real second later.
    _service->on("GET", QStringLiteral("/v1/account"),
                 FakeAnswer::json(200, {{"account", {{"email", "late@example.com"}}}}).after(std::chrono::seconds(1)));
    QCoro::Task<> refreshing = auth->refreshAccount();
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/account")), 2);
    _clock->advance(AuthService::kAccountTimeout);
    QVERIFY(!settleVoid(refreshing));
    QVERIFY(auth->stale());
    QCOMPARE(auth->email(), kEmail);
    QCOMPARE(auth->token(), kToken);
    // The answer that comes after the limit changes nothing (and leaves no
    // request behind when the service goes).
    QTest::qWait(1500);
    QVERIFY(auth->stale());
    QCOMPARE(auth->email(), kEmail);
}

void TestAuth::accountFailureMarksStale_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unavailable") << 503 << QByteArray(R"({"error":"maintenance"})");
    QTest::newRow("not json") << 200 << QByteArray("not json");
    QTest::newRow("not an object") << 200 << QByteArray("[1]");
    QTest::newRow("email of the wrong type") << 200 << QByteArray(R"({"account":{"email":5}})");
}

void TestAuth::accountFailureMarksStale() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    _store->entries[tokenKey()] = kToken;
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QTRY_COMPARE(auth->email(), kEmail);

    _service->on("GET", QStringLiteral("/v1/account"), FakeAnswer::text(status, body, "application/json"));
    QCoro::Task<> refreshing = auth->refreshAccount();
    QVERIFY(!settleVoid(refreshing));
    QVERIFY(auth->stale());
    QCOMPARE(auth->email(), kEmail);
    QCOMPARE(auth->token(), kToken);

    _service->on("GET", QStringLiteral("/v1/account"), FakeAnswer::json(200, {{"account", nullptr}}));
    QCoro::Task<> again = auth->refreshAccount();
    QVERIFY(!settleVoid(again));
    QVERIFY(!auth->stale());
    QVERIFY(auth->account());
    QVERIFY(auth->email().isEmpty());
}

// The account service's answers are watched for the service's maintenance
// reply; the session handles them as it always does (stale, still signed in).
void TestAuth::accountMaintenanceReplies_data() {
    addMaintenanceReplyRows(QDateTime(QDate(2031, 5, 1), QTime(0, 0), QTimeZone::utc()));
}

void TestAuth::accountMaintenanceReplies() {
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QDateTime, eta);
    _store->entries[tokenKey()] = kToken;
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QTRY_COMPARE(auth->email(), kEmail);

    QSignalSpy changes(&maintenanceNotice(), &MaintenanceNotice::changed);
    _service->on("GET", QStringLiteral("/v1/account"), FakeAnswer::text(status, body, contentType));
    const int raised = eta.isValid() ? 1 : 0;
    for (int i = 0; i < 2; ++i) {
        QCoro::Task<> refreshing = auth->refreshAccount();
        QVERIFY(!settleVoid(refreshing));
        QVERIFY(auth->stale());
        QCOMPARE(auth->email(), kEmail);
        QCOMPARE(auth->token(), kToken);
        // A second reply with the same eta changes nothing.
        QCOMPARE(changes.count(), raised);
    }
    if (eta.isValid())
        QCOMPARE(maintenanceNotice().value()->eta, std::optional<QDateTime>(eta));
}

void TestAuth::accountAnswer401SignsOut() {
    _store->entries[tokenKey()] = QStringLiteral("revoked-token");
    auto auth = makeAuth();
    int hooks = 0;
    auth->setOnSessionChanged([&hooks] { ++hooks; });
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QTRY_VERIFY(!auth->token());
    QCOMPARE(auth->sessionChanges(), 1);
    QCOMPARE(hooks, 1);
    QVERIFY(!auth->account());
    QVERIFY(!auth->accountFetchedAt());
    QVERIFY(!auth->stale());
    QVERIFY(_store->entries.empty());
}

void TestAuth::olderAccountAnswerIsDropped() {
    _store->entries[tokenKey()] = kToken;
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QTRY_COMPARE(auth->email(), kEmail);

    _service->route("GET", QStringLiteral("/v1/account"))
        .answers({FakeAnswer::json(200, {{"account", {{"email", "old@example.com"}}}})
                      .after(std::chrono::milliseconds(400)),
                  FakeAnswer::json(200, {{"account", {{"email", "new@example.com"}}}})});
    QCoro::Task<> first = auth->refreshAccount();
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/account")), 2);
    QCoro::Task<> second = auth->refreshAccount();
    QVERIFY(!settleVoid(second));
    QCOMPARE(auth->email(), QStringLiteral("new@example.com"));
    QSignalSpy changes(auth.get(), &AuthService::changed);
    QVERIFY(!settleVoid(first));
    QCOMPARE(auth->email(), QStringLiteral("new@example.com"));
    QCOMPARE(changes.count(), 0);
}

void TestAuth::unreadableStoreStartsSignedOut() {
    _store->failRead = true;
    auto auth = makeAuth();
    QCoro::Task<> loading = auth->load();
    QVERIFY(!settleVoid(loading));
    QVERIFY(!auth->token());
    QCOMPARE(_marks.size(), 1);
    QCOMPARE(_marks[0].first, QStringLiteral("auth_store_unreadable"));
    QCOMPARE(text(_marks[0].second["reason"]), QStringLiteral("no_backend"));
    QCOMPARE(_service->requests().size(), 0);
}

void TestAuth::slowStoreDoesNotHoldUpStartup() {
    _store->heldRead = std::make_shared<OneShot<std::optional<QString>>>();
    auto auth = makeAuth(/*withFakeClock*/ true);
    QCoro::Task<> loading = auth->load();
    _clock->advance(AuthService::kStoreReadTimeout);
    QVERIFY(!settleVoid(loading));
    QVERIFY(!auth->token());
    QCOMPARE(text(_marks.value(0).second["reason"]), QStringLiteral("timeout"));

    // The keyring answers after all: the user is signed in then.
    _store->heldRead->settle(kToken);
    QTRY_COMPARE(auth->token(), kToken);
    QCOMPARE(auth->sessionChanges(), 1);
    QTRY_COMPARE(auth->email(), kEmail);
}

void TestAuth::realStoreWithoutSecretServiceStartsSignedOut_data() {
    QTest::addColumn<QByteArray>("busAddress");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no session bus") << QByteArray() << QStringLiteral("no_backend");
    QTest::newRow("bus not answering") << QByteArray("unix:path=/nonexistent/ov-bus") << QStringLiteral("other");
}
void TestAuth::realStoreWithoutSecretServiceStartsSignedOut() {
    // The desktop's secret store cannot be reached; nothing is written anywhere else.
    QFETCH(QByteArray, busAddress);
    QFETCH(QString, reason);
    qunsetenv("DISPLAY");
    if (busAddress.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress);
    AuthService::Options options;
    options.mark = [this](const QString& name, const Json& props) { _marks.append({name, props}); };
    options.openUrl = _browser->opener();
    AuthService auth(_service->baseUrl(), {}, std::move(options));
    QCoro::Task<> loading = auth.load();
    QVERIFY(!settleVoid(loading));
    QVERIFY(!auth.token());
    QCOMPARE(_marks.value(0).first, QStringLiteral("auth_store_unreadable"));
    QCOMPARE(text(_marks.value(0).second["reason"]), reason);
    QCOMPARE(_service->requests().size(), 0);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void TestAuth::logoutRevokesAndDeletes() {
    auto auth = makeAuth();
    signIn(*auth);
    QCoro::Task<SignOutResult> out = auth->logout();
    OV_AWAIT_VALUE(result, out);
    QVERIFY(!result.storedTokenKept);
    QVERIFY(!auth->token());
    QVERIFY(!auth->account());
    QVERIFY(_store->entries.empty());
    QCOMPARE(auth->sessionChanges(), 2);
    const auto revocations = _service->requests(QStringLiteral("/v1/auth/logout"));
    QCOMPARE(revocations.size(), 1);
    QCOMPARE(revocations[0].header("authorization"), "Bearer " + kToken.toUtf8());
}

void TestAuth::logoutRevokesEvenWhenTheLocalDeleteFails() {
    auto auth = makeAuth();
    signIn(*auth);
    _store->failRemove = true;
    QCoro::Task<SignOutResult> out = auth->logout();
    OV_AWAIT_VALUE(result, out);
    QVERIFY(result.storedTokenKept);
    QVERIFY(!auth->token());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    QCOMPARE(_marks.value(0).first, QStringLiteral("auth_store_delete_failed"));
    QVERIFY(!QString::fromStdString(_marks.value(0).second.dump()).contains(kToken));
}

void TestAuth::logoutRevocationHasALimit() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    signIn(*auth);
    // The limit runs on the fake clock; the answer comes a real second later.
    _service->on("POST", QStringLiteral("/v1/auth/logout"), FakeAnswer::status(204).after(std::chrono::seconds(1)));
    QCoro::Task<SignOutResult> out = auth->logout();
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    _clock->advance(AuthService::kRevokeTimeout);
    OV_AWAIT_VALUE(result, out);
    QVERIFY(!result.storedTokenKept);
    QVERIFY(!auth->token());
    // The late answer changes nothing, and leaves no request behind.
    QTest::qWait(1500);
    QVERIFY(!auth->token());
}

OV_TEST_MAIN(TestAuth)
#include "test_auth.moc"
