// The session service's fixture, the attempt's values, start-up with the
// account, and sign-out.

#include "tests/auth/test_auth.h"

// Builds the service on the fixture's parts. It is given a raw pointer to _clock and an opener
// that refers to _browser, so it has to be gone before cleanup() resets them; the tests keep it in
// a local variable. Without withFakeClock no clock is set and _clock stays null, so
// _clock->advance is for tests that pass true.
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

// Seeding needs the very key the service computes for the fake service's address; an entry under
// another key would look like no token.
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

// Runs the whole flow: the opener starts the fake browser, the sign-in page redirects it to the
// loopback listener, and the code is exchanged for a token. By default a failed check in Qt Test
// returns from this helper, not from the test that called it.
void TestAuth::signIn(AuthService& auth) {
    QCoro::Task<LoginOutcome> task = auth.login();
    OV_AWAIT_VALUE(outcome, task);
    QCOMPARE(outcome, LoginOutcome::success);
}

// Binds the port to find out. The probe closes when it goes out of scope, so a successful probe
// leaves the port free again.
bool TestAuth::portFree() {
    QTcpServer probe;
    return probe.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort);
}

void TestAuth::initTestCase() {
    previousHandler = qInstallMessageHandler(captureMessages);
}

// Runs before each test function and each data row, so counters, recorded steps and routes start
// fresh. script() hands the service callbacks that point at _signIn, so the service is created and
// _signIn reset first.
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

// The loopback port is fixed, so the next test could not listen on it while this one's listener is
// still open; hence the wait for portFree(). An idle browser starts no run and adds nothing to
// wait for.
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
        "7418dfb49799e0254ffa607dd8adbbba16d4254d69d6bff05b5805585384"
        "8d79");
    // The second argument is the one that matters here; the rest is filler. Its 32 bytes give the
    // verifier as unpadded base64url, 43 characters, and the challenge is the SHA-256 of that
    // text, not of the bytes, encoded the same way.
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
    // The service address contributes its origin alone: path and query of the input are replaced.
    // The comparison is of plain text, so parameter order and the escaping of ":" and "/" in
    // redirect are part of what is checked.
    QCOMPARE(attempt.startUrl(QStringLiteral("https://api.example.test/some/path?x=1"), emailOnly),
             QStringLiteral("https://api.example.test/v1/auth/app-login/start?state=") + attempt.state +
                 QStringLiteral("&challenge=") + attempt.challenge() +
                 QStringLiteral("&redirect=http%3A%2F%2Flocalhost%3A47823%2Fauth&appRef=a1b2c3d4e5f6") +
                 tail);
}

void TestAuth::acceptCallback_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("code");
    // Has to use the same first argument as acceptCallback(), since the state comes from these 16
    // bytes; with another value the good rows would fail.
    const QString state =
        LoginAttempt::fromBytes(QByteArray(16, '\1'), QByteArray(32, '\2'), QByteArray(6, '\3'), QString())
            .state;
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
    const LoginAttempt attempt =
        LoginAttempt::fromBytes(QByteArray(16, '\1'), QByteArray(32, '\2'), QByteArray(6, '\3'),
                                QStringLiteral("http://localhost:47823/auth"));
    QCOMPARE(attempt.acceptCallback(url).value_or(QString()), code);
}

void TestAuth::storageKey_data() {
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("key");
    const QString def = QStringLiteral("https://api.orvelle.test");
    // The default origin keeps the bare key; other origins get their own suffix, so tokens of two
    // services do not overwrite one another. An explicit :443 is still the default origin for
    // https.
    QTest::newRow("default") << def << QStringLiteral("ov.app.token");
    QTest::newRow("default with its port")
        << QStringLiteral("https://api.orvelle.test:443") << QStringLiteral("ov.app.token");
    QTest::newRow("other host") << QStringLiteral("https://staging.orvelle.test")
                                << QStringLiteral("ov.app.token.") +
                                       QString::fromLatin1(QByteArray("https://staging.orvelle.test")
                                                               .toBase64(QByteArray::Base64UrlEncoding));
    // 21 bytes divide by three, so the base64url text has 28 characters and no "=". The 10 bytes
    // of the next row leave one over and end in "==".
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
    _service->on(
        "GET", QStringLiteral("/v1/account"),
        FakeAnswer::json(200, {{"account", {{"email", "late@example.com"}}}}).after(std::chrono::seconds(1)));
    QCoro::Task<> refreshing = auth->refreshAccount();
    // The first request came from load(), the second is this refresh. The clock moves once the
    // request has reached the service, so it is the wait for the answer that runs out, not
    // something before it.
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

// Four ways an answer can fail: an error status, a body that is not JSON, JSON of the wrong shape
// and a field of the wrong type. The last three come with status 200, so the status alone does not
// decide.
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

    // A null account is a valid answer, unlike the rows above: it clears the stale mark and
    // account() has a value, but the old email is gone.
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
    // Rows without a valid eta must leave the notice alone, while the session turns stale in
    // either case.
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
    // load() has already returned; the 401 arrives in the background. It must also delete the
    // stored entry, or the next start would try the same token again.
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

    // Answers are handed out in order of arrival: the first refresh gets the old address after 400
    // ms, the second the new one at once.
    _service->route("GET", QStringLiteral("/v1/account"))
        .answers({FakeAnswer::json(200, {{"account", {{"email", "old@example.com"}}}})
                      .after(std::chrono::milliseconds(400)),
                  FakeAnswer::json(200, {{"account", {{"email", "new@example.com"}}}})});
    QCoro::Task<> first = auth->refreshAccount();
    // The two requests are the one from load() and the first refresh. Sending the second refresh
    // earlier could swap the two answers.
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/account")), 2);
    QCoro::Task<> second = auth->refreshAccount();
    QVERIFY(!settleVoid(second));
    QCOMPARE(auth->email(), QStringLiteral("new@example.com"));
    // Created after the second refresh has settled, so a signal counted here would come from the
    // late answer. The first task must still finish, just without effect.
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
    // QCoro tasks start running when called, so the held read is already pending when the clock
    // jumps to its limit.
    _clock->advance(AuthService::kStoreReadTimeout);
    QVERIFY(!settleVoid(loading));
    QVERIFY(!auth->token());
    QCOMPARE(text(_marks.value(0).second["reason"]), QStringLiteral("timeout"));

    // The keyring answers after all: the user is signed in then.
    _store->heldRead->settle(kToken);
    QTRY_COMPARE(auth->token(), kToken);
    // Start-up was already over as signed out, so the late token counts as a session change,
    // unlike one found in time by load().
    QCOMPARE(auth->sessionChanges(), 1);
    QTRY_COMPARE(auth->email(), kEmail);
}

void TestAuth::realStoreWithoutSecretServiceStartsSignedOut_data() {
    QTest::addColumn<QByteArray>("busAddress");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no session bus") << QByteArray() << QStringLiteral("no_backend");
    QTest::newRow("bus not answering")
        << QByteArray("unix:path=/nonexistent/ov-bus") << QStringLiteral("other");
}
void TestAuth::realStoreWithoutSecretServiceStartsSignedOut() {
    // The desktop's secret store cannot be reached; nothing is written anywhere else.
    QFETCH(QByteArray, busAddress);
    QFETCH(QString, reason);
    // D-Bus can look for a session bus through the X11 display when no address is set, so DISPLAY
    // has to go as well for the bus to be out of reach.
    qunsetenv("DISPLAY");
    if (busAddress.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress);
    // No store is set here, unlike in makeAuth(), so the service uses the real one.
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
    // The environment belongs to the whole process; later tests should not inherit the dead
    // address.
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
    // The revocation is authorised by the very token being revoked, so that has to be captured
    // before the session forgets it.
    QCOMPARE(revocations[0].header("authorization"), "Bearer " + kToken.toUtf8());
}

void TestAuth::logoutRevokesEvenWhenTheLocalDeleteFails() {
    auto auth = makeAuth();
    signIn(*auth);
    // Set after the sign-in, and it affects deletes alone. The entry then stays in the store,
    // which is why the result reports it and the service must still be told to revoke it.
    _store->failRemove = true;
    QCoro::Task<SignOutResult> out = auth->logout();
    OV_AWAIT_VALUE(result, out);
    QVERIFY(result.storedTokenKept);
    QVERIFY(!auth->token());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    QCOMPARE(_marks.value(0).first, QStringLiteral("auth_store_delete_failed"));
    // The whole mark is searched, since the token must not leak through the error's text either.
    // value(0) on an empty list gives a default entry, so a missing mark fails the check above
    // instead of crashing.
    QVERIFY(!QString::fromStdString(_marks.value(0).second.dump()).contains(kToken));
}

void TestAuth::logoutRevocationHasALimit() {
    auto auth = makeAuth(/*withFakeClock*/ true);
    signIn(*auth);
    // The limit runs on the fake clock; the answer comes a real second later.
    _service->on("POST", QStringLiteral("/v1/auth/logout"),
                 FakeAnswer::status(204).after(std::chrono::seconds(1)));
    QCoro::Task<SignOutResult> out = auth->logout();
    // Waits until the request is at the service, so that the limit cuts off a revocation that is
    // really under way.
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
