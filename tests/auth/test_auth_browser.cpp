// Browser sign-in through the fake browser and the loopback listener.

#include "tests/auth/test_auth.h"

// Holds the whole successful path to its visible results: the session's own state, what the
// browser and the service saw, the exact step order, the event properties, and the absence of
// secrets in all of them. The task is kept in a variable rather than awaited at once, so that the
// state between start and finish can be checked too.
void TestAuth::signInStoresTheTokenAndFetchesTheAccount() {
    auto auth = makeAuth();
    QSignalSpy sessions(auth.get(), &AuthService::sessionChangesChanged);
    std::optional<LoginOutcome> reported;
    auth->setOnLoginOutcome([&reported](LoginOutcome outcome) { reported = outcome; });

    QCoro::Task<LoginOutcome> task = auth->login();
    // No event loop has run since login() was called, so the flag must already be up when the call
    // returns its task. A caller can rely on it straight away.
    QVERIFY(auth->signingIn());
    OV_AWAIT_VALUE(outcome, task);

    QCOMPARE(outcome, LoginOutcome::success);
    QCOMPARE(reported, LoginOutcome::success);
    QCOMPARE(auth->token(), kToken);
    QCOMPARE(_store->entries[tokenKey()], kToken);
    QCOMPARE(auth->email(), kEmail);
    QVERIFY(auth->accountFetchedAt());
    QVERIFY(!auth->signingIn());
    // Storing the token and then fetching the account count as one session change, not two, and
    // the signal fires as often as the counter moves.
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
    const RecordedRequest exchange =
        _service->requests(QStringLiteral("/v1/auth/app-login/exchange")).value(0);
    QCOMPARE(exchange.header("content-type"), QByteArray("application/json"));
    QCOMPARE(exchange.header("x-ov-client-kind"), QByteArray("app"));
    // The exchange goes out without a bearer token because the token is its result. The account
    // request checked below carries it.
    QVERIFY(!exchange.hasHeader("authorization"));
    const Json body = exchange.json();
    QCOMPARE(QString::fromStdString(body["code"]), kCode);
    QCOMPARE(pkceChallenge(QString::fromStdString(body["verifier"])), _signIn.challenge);
    QCOMPARE(_service->requests(QStringLiteral("/v1/account")).value(0).header("authorization"),
             "Bearer " + kToken.toUtf8());

    // The list is compared whole, so a step that is added, dropped or moved fails here. It also
    // pins that the listener is closed before the callback is judged and the code exchanged:
    // loopback_closed stands ahead of callback and exchange_start.
    QCOMPARE(stepNames(), QStringList({"authenticate", "loopback_listening", "loopback_browser",
                                       "loopback_request", "loopback_closed", "callback", "exchange_start",
                                       "exchange", "saving", "token_saved", "account"}));
    QCOMPARE(text(stepProps("loopback_request")["path"]), QStringLiteral("/auth"));
    QCOMPARE(text(stepProps("exchange")["status"]), QStringLiteral("200"));

    const Json props = loginEventProps(outcome, *auth);
    QCOMPARE(text(props["flow"]), QStringLiteral("web"));
    QCOMPARE(text(props["result"]), QStringLiteral("success"));
    QVERIFY(!props.contains("reason"));
    // The event carries a short reference to the attempt: the first twelve characters after
    // "appRef=" in the opened page's query. For a query "x=1&appRef=abcdefghijklmnop" the section
    // is "abcdefghijklmnop" and the expected value "abcdefghijkl".
    QCOMPARE(QString::fromStdString(props["webRef"]),
             _browser->opened[0].query().section("appRef=", 1).left(12));
    QCOMPARE(text(props["emailOnly"]), QStringLiteral("false"));

    // Neither the token nor the code reaches a step, a mark, an event or the log.
    QString everything = capturedLog().join('\n');
    // Everything recorded is joined into one text and searched for substrings, so a token or code
    // buried inside a longer message or a nested JSON value is found as well.
    for (const auto& step : std::as_const(_steps))
        everything += QString::fromStdString(step.second.dump());
    for (const auto& mark : std::as_const(_marks))
        everything += mark.first + QString::fromStdString(mark.second.dump());
    everything += QString::fromStdString(props.dump());
    QVERIFY(!everything.contains(kToken));
    QVERIFY(!everything.contains(kCode));
}

// A request to the callback path with a wrong or missing state is answered with 400, a request to
// another path with 404. The page text is checked for the 400 rows alone.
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
    // The hook gets the genuine callback address and returns the addresses to visit, in order. The
    // bad one comes twice to show that refusing a request does not use up the listener, and the
    // genuine one comes last to show that it still completes the sign-in.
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
    // Refused requests are logged and counted like the accepted one: two bad visits and one good
    // visit make 3, and that holds for the icon request as well.
    QCOMPARE(stepNames().count(QStringLiteral("loopback_request")), 3);
    QCOMPARE(text(stepProps("loopback_closed")["hits"]), QStringLiteral("3"));
}

// Neither visit carries the attempt's state, so neither may end the attempt, not even the one that
// reports an error. Otherwise any page able to reach the port could break off a sign-in. Only the
// time limit ends this wait.
void TestAuth::unacceptedCallbacksAloneNeverComplete() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    _browser->visits = [](const QString& location) {
        // The first address has a wrong state. For the second, the inner call passes a null value,
        // which removes the state, and the outer call adds error=access_denied.
        return QStringList{withParam(location, QStringLiteral("state"), QStringLiteral("forged")),
                           withParam(withParam(location, QStringLiteral("state"), QString()),
                                     QStringLiteral("error"), QStringLiteral("access_denied"))};
    };
    QCoro::Task<LoginOutcome> task = auth->login();
    // Waits until the browser has finished its visits. Without this, signingIn() could be true
    // merely because the bad requests had not arrived yet.
    QTRY_COMPARE(_browser->finishedRuns, 1);
    QVERIFY(auth->signingIn());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 0);

    _clock->advance(LoopbackLogin::kTimeLimit);
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QCOMPARE(auth->lastCancelReason(), QStringLiteral("timeout"));
    // The cancellation keeps the number of requests the listener had seen, here the two refused
    // ones.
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
    // Each kind leaves the state untouched and changes just the code or the error. That separates
    // these callbacks from the ones with a bad state, which leave the listener waiting.
    _browser->visits = [kind](const QString& location) {
        if (kind == "denied")
            return QStringList{withParam(withParam(location, QStringLiteral("code"), QString()),
                                         QStringLiteral("error"), QStringLiteral("access_denied"))};
        if (kind == "empty code")
            return QStringList{withParam(location, QStringLiteral("code"), QStringLiteral(""))};
        return QStringList{withParam(location, QStringLiteral("code"), QString())};
    };
    QElapsedTimer elapsed;
    elapsed.start();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    // The fake clock is never advanced in this test, so the time limit cannot be what ended the
    // wait. The bound on real time shows that the callback itself did.
    QVERIFY(elapsed.elapsed() < 1000);

    QCOMPARE(outcome, LoginOutcome::invalid);
    QVERIFY(!auth->signingIn());
    // The browser reads its answer page as the attempt ends.
    QTRY_COMPARE(_browser->pages.size(), 1);
    // The page is served with 200 although the sign-in fails: the state matched, so the listener
    // took the request, and the refusal comes afterwards at the callback step. A bad state gets
    // 400 instead.
    QCOMPARE(_browser->pages[0].status, 200);
    QVERIFY(stepNames().contains(QStringLiteral("callback_rejected")));
    QCOMPARE(auth->lastFailStep(), std::optional<QString>(QStringLiteral("callback")));
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 0);
    QVERIFY(portFree());
    QVERIFY(!auth->token());
}

// Checks both sides of the limit: one millisecond short of it the sign-in is still running, and
// the last millisecond ends it.
void TestAuth::timeLimitCancelsTheWait() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    _browser->idle = true;
    QCoro::Task<LoginOutcome> task = auth->login();
    // The listener opens its port before the browser is sent off, so once the page has been opened
    // the port must be taken. Moving the clock before this point could come ahead of the wait it
    // is meant to end.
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
    // The idle browser never came back, so the event shows the waiting stage with no hits. A
    // nonzero count would mean that requests arrived but were not accepted.
    QCOMPARE(text(props["loopHits"]), QStringLiteral("0"));
}

// Another listener takes the port first. The sign-in must then stop before opening the browser,
// since the page would send the user back to whoever holds the port, and it must leave that
// listener running.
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
    // This outcome has no result name of its own in the event: it is reported as "failed", and the
    // reason tells it apart.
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
    // Made before the limit is lowered, so that building the service does not itself run short of
    // descriptors.
    auto auth = makeAuth();
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    rlimit tight = saved;
    // Only the soft limit is lowered, which lets the process raise it again without privileges.
    // The small value also keeps the loop below short: with 20 of the descriptors under 64 in use,
    // it ends after 44 duplicates.
    tight.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (;;) {
        const int fd = ::dup(0);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    QCoro::Task<LoginOutcome> task = auth->login();
    // The result is held here and checked only after the descriptors are closed and the limit is
    // restored. A failing check returns from the function at once and would leave the tests that
    // follow without descriptors.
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

// An opener that reports failure and one that throws end the same way, as a cancellation at the
// browser stage with the port released. The difference shows only in the step, which has an error
// entry when the opener threw.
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
    // The service calls this reason "browser", while the event sends it as "browser_unavailable".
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
                                  << LoginOutcome::invalid << "exchange"
                                  << "app_login_invalid"
                                  << "invalid";
    // An error code that is not recognised is recorded as "other", so text chosen by the service
    // does not pass into the record.
    QTest::newRow("unknown code") << 403 << QByteArray(R"({"error":"something_new"})")
                                  << LoginOutcome::invalid << "exchange"
                                  << "other"
                                  << "invalid";
    QTest::newRow("server error") << 502 << QByteArray("bad gateway") << LoginOutcome::failed << "exchange"
                                  << QString() << "http_5xx";
    // The answer is valid JSON with status 200, but the token is a number. The failure is
    // therefore put down to the token step, not the exchange.
    QTest::newRow("token not a text")
        << 200 << QByteArray(R"({"token":5})") << LoginOutcome::invalid << "token" << QString() << "invalid";
    // A body that cannot be parsed counts as failed rather than invalid, and no failing step is
    // named.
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
    // The empty texts in the table stand for "not set": value_or turns a missing step or error
    // into an empty string before comparing.
    QCOMPARE(auth->lastFailStep().value_or(QString()), failStep);
    QCOMPARE(auth->lastServerError().value_or(QString()), serverError);
    QCOMPARE(QString::fromStdString(loginEventProps(result, *auth)["reason"]), reason);
    QVERIFY(!auth->token());
    QVERIFY(_store->entries.empty());
    QCOMPARE(auth->sessionChanges(), 0);
}

// A connection dropped without an answer is classed as a network failure, apart from the cases
// above where the service did answer.
void TestAuth::exchangeTransportFailureIsNetwork() {
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"), FakeAnswer::drop());
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::failed);
    QCOMPARE(auth->lastFailure(), LoginFailure::network);
    QCOMPARE(text(stepProps("failed")["error"]), QStringLiteral("HttpClientException"));
}

// By the time the store refuses the write, the service has already issued the token. It cannot be
// kept, so it is revoked by a logout request that bears that same token, and the session stays
// signed out.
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
    // value(0) gives an empty pair when no mark was made, so a missing mark fails the comparison
    // instead of reading past the end of the list.
    QCOMPARE(_marks.value(0).first, QStringLiteral("auth_store_write_failed"));
}

// The second call starts nothing of its own: its arguments are ignored, so the page opens without
// the email method. Both tasks get the shared outcome, yet the outcome callback runs once, as
// there was one attempt.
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
    // The flag drops within cancelLogin() itself, before the login task has been awaited.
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
    // The delay leaves half a second between the request reaching the service and its answer,
    // which is where the cancellation has to fall.
    _service->route("POST", QStringLiteral("/v1/auth/app-login/exchange"))
        .answer(FakeAnswer::json(200, {{"token", _signIn.token.toStdString()}})
                    .after(std::chrono::milliseconds(500)));
    auto auth = makeAuth();
    QCoro::Task<LoginOutcome> task = auth->login();
    // Cancelling before the request has arrived would only end the wait for the callback, and no
    // token would have been issued to revoke.
    QTRY_COMPARE_WITH_TIMEOUT(_service->count(QStringLiteral("/v1/auth/app-login/exchange")), 1, 10000);
    auth->cancelLogin();
    QVERIFY(!auth->signingIn());
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::cancelled);
    QVERIFY(!auth->token());
    QVERIFY(!auth->signingIn());
    QVERIFY(_store->entries.empty());
    // The token is known only once the delayed answer is in, which can be after the cancelled
    // outcome is reported, so the revocation has to be waited for.
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
}

// Starts from a signed-in session, loaded from the store, with a further sign-in waiting on the
// browser. Signing out has to end both: the stored token is deleted and revoked, and the waiting
// attempt settles as cancelled with its port released.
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
    // One revocation, for the loaded token. The waiting attempt never reached the exchange, so it
    // has none to revoke.
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    QVERIFY(portFree());
}
