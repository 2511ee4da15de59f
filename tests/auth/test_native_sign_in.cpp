// Native sign-in against a scripted service, a fake peer on the native
// sign-in channel and a fake clock: the start and exchange retries, the
// platform's errors and cancellations, the cancel request on every ending,
// and the checks of what the platform and the service send back.

#include "app/auth/auth_service.h"
#include "app/auth/login_event_props.h"
#include "app/auth/native_sign_in.h"
#include "app/auth/one_shot.h"
#include "app/core/channels.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/failure_scenes.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_http_client.h"
#include "tests/support/test_main.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The state and the nonce come from the scripted start reply and are looked for in the later
// requests, so a match shows that the flow passed them on unchanged.
const QString kState = QStringLiteral("st-9c1e");
const QString kNonce = QStringLiteral("nonce-44a0");
const QString kToken = QStringLiteral("tok-native-51f2");

// ---- the scripted service

struct Reply {
    enum class Kind { answer, hang, fail } kind = Kind::answer;
    int status = 200;
    QByteArray body;

    static Reply json(int status, const Json& body) { return {Kind::answer, status, QByteArray::fromStdString(body.dump())}; }
    static Reply bare(int status) { return {Kind::answer, status, {}}; }
    // Never answers (until the test ends).
    static Reply hang() { return {Kind::hang, 0, {}}; }
    // The connection fails.
    static Reply fail() { return {Kind::fail, 0, {}}; }
};

// One request as it left the client, stamped with the fake clock so that the pauses between
// retries can be measured exactly.
struct Sent {
    QString path;
    HttpRequest request;
    qint64 atMs = 0;
    // Parses without exceptions: a body that is not JSON gives a discarded value rather than a
    // throw.
    Json json() const { return Json::parse(request.body.toStdString(), nullptr, false); }
};

// Shared between the test and the HTTP client, which is moved into AuthService and is out of the
// test's reach after that. Through this object the test still scripts replies and reads the log.
struct Script {
    // Must be set before the first request, since send() reads the time from it without a check.
    // init() does so for each test.
    FakeClock* clock = nullptr;
    std::map<QString, QList<Reply>> replies;
    QList<Sent> sent;
    // The one signal that lets go of hanging requests. cleanup() settles it, so no suspended
    // request outlasts its test.
    std::shared_ptr<OneShot<bool>> release = std::make_shared<OneShot<bool>>();

    // Picks by exact path and keeps the order of sending, so index 0 is the first attempt and the
    // size is the number of attempts.
    QList<Sent> to(const QString& path) const {
        QList<Sent> out;
        for (const Sent& s : sent) {
            if (s.path == path)
                out << s;
        }
        return out;
    }
    // One reply per request in order; the last one repeats.
    Reply next(const QString& path) {
        auto it = replies.find(path);
        if (it == replies.end() || it->second.isEmpty()) {
            // The account has a ready answer because a signed-in service asks for it to learn the
            // e-mail; the flows need not script it each time.
            if (path == QLatin1String("/v1/account"))
                return Reply::json(200, {{"account", {{"email", "viewer@example.com"}}}});
            // Without a script, cancel and logout succeed with 204 and any other path gives 404,
            // so a request that a test did not expect fails visibly instead of passing.
            return Reply::bare(path.endsWith(QLatin1String("/cancel")) || path.endsWith(QLatin1String("/logout")) ? 204 : 404);
        }
        // Removes a reply only while another follows it. With 503 and 200 scripted the answers are
        // 503, 200, 200 and so on; a single 503 answers each retry.
        return it->second.size() > 1 ? it->second.takeFirst() : it->second.first();
    }
};

class ScriptedHttp : public HttpClient {
public:
    explicit ScriptedHttp(std::shared_ptr<Script> script) : _script(std::move(script)) {}

    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        // The coroutine keeps its own reference to the script. A hanging request can outlive this
        // client, and reading _script after the suspension would then touch a destroyed object.
        std::shared_ptr<Script> script = _script;
        const QString path = request.url.path();
        // Logged before the reply is chosen, so requests that hang or fail count as attempts too.
        script->sent.append({path, request, script->clock->monotonicMs()});
        const Reply reply = script->next(path);
        if (reply.kind == Reply::Kind::hang) {
            std::shared_ptr<OneShot<bool>> release = script->release;
            // Stays suspended until cleanup() settles the signal. Time-outs seen by the tests
            // therefore come from the caller's side, not from this client.
            co_await OneShot<bool>::settled(release);
            // A released request ends as a closed connection, so the coroutine finishes and its
            // frame is freed.
            throw HttpClientException(QStringLiteral("closed"), request.url, false, HttpFailure::Socket);
        }
        if (reply.kind == Reply::Kind::fail)
            throw HttpClientException(QStringLiteral("connection refused"), request.url, false, HttpFailure::Socket);
        HttpResponse response;
        response.status = reply.status;
        response.body = reply.body;
        response.request = request;
        co_return response;
    }
    void close() override {}

private:
    std::shared_ptr<Script> _script;
};

// ---- the fake peer on the channel

struct Call {
    QString channel;
    QString method;
    QVariant argument;
};

// Stands in for the platform side of the channel. It answers synchronously inside invoke() unless
// told to hold, and keeps a log of the calls it got.
class FakePeer : public ChannelEndpoint {
public:
    // What "authenticate" answers; not implemented when none.
    std::optional<ChannelReply> answer;
    // Set: "authenticate" is answered only when the test calls `respond`.
    bool hold = false;
    // The responder of the held request. It converts to false until a request has arrived, which
    // the tests use to see that the flow has reached the platform.
    ChannelResponder held;
    QList<Call> calls;

    void setHandler(const QString&, ChannelHandler) override {}
    void invoke(const QString& channel, const QString& method, const QVariant& argument,
                ChannelResponder onReply) override {
        // Recorded before any decision, so even calls that end as not implemented can be counted.
        calls.append({channel, method, argument});
        // With no answer set the peer behaves like a host without the handler, for the cancel
        // method as well.
        if (channel != QLatin1String(kNativeSignInChannel) || !answer) {
            onReply(ChannelReply::notImplemented());
            return;
        }
        // Cancelling is answered before `hold` is looked at, so a test can hold the sheet open and
        // still let a sign-out close it.
        if (method == QLatin1String("cancel")) {
            onReply(ChannelReply::null());
            return;
        }
        if (hold) {
            held = std::move(onReply);
            return;
        }
        onReply(*answer);
    }
    QList<Call> methods(const QString& name) const {
        QList<Call> out;
        for (const Call& c : calls) {
            if (c.method == name)
                out << c;
        }
        return out;
    }
};

// Credentials cross the channel as JSON text and not as a map, so the fake encodes them in the
// same way.
ChannelReply credentials(const Json& object) { return ChannelReply::of(QString::fromStdString(object.dump())); }
// The failure text is itself a JSON object with a code and details. The default details are an
// empty object, which is what an error without further facts looks like.
ChannelReply platformError(const QString& code, const Json& details = Json::object()) {
    return ChannelReply::failure(QString::fromStdString(Json{{"code", code.toStdString()}, {"details", details}}.dump()));
}

// Held by shared pointer on both sides, so a flow that ends late still has a place to write to.
struct Collected {
    bool done = false;
    std::optional<LoginOutcome> outcome;
};

QCoro::Task<> collect(QCoro::Task<LoginOutcome> task, std::shared_ptr<Collected> out) {
    // The outcome goes in before the flag, so a loop that stops on `done` can read it at once.
    out->outcome = co_await std::move(task);
    out->done = true;
}

// Stands in for the dialog that asks for a method. The coroutine reads `method` from the lambda
// object and never suspends, so with the eager start it is read before the call returns.
AuthService::MethodChooser choose(LoginMethod method) {
    return [method]() -> QCoro::Task<std::optional<LoginMethod>> { co_return method; };
}

// One flow's script and what must come of it.
struct Case {
    // The defaults describe a Google sign-in that succeeds at the first attempt. A row states only
    // where it differs, so changing a default changes the meaning of many rows.
    QString provider = QStringLiteral("google");
    LoginMethod method = LoginMethod::google;
    QList<Reply> start = {Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}})};
    std::optional<ChannelReply> platform = credentials({{"idToken", "id-1"}});
    QList<Reply> exchange = {Reply::json(200, {{"token", kToken.toStdString()}})};

    LoginOutcome outcome = LoginOutcome::success;
    std::optional<LoginFailure> failure;
    std::optional<QString> failStep;
    // Compared only when it is set. Unlike the fields around it, an empty value here means that
    // the test does not look.
    std::optional<QString> serverError;
    // The fake-clock times of the start requests, when they matter.
    QList<qint64> startsAt;
    // Zero for flows that end before the service is asked to trade the credentials for a token.
    int exchanges = 1;
    // Expected when a flow got past the start and then failed. A failed start has no sign-in to
    // cancel, and a success leaves none open.
    bool cancelSent = false;
    std::optional<NativeCancel> cancel;
    std::optional<QString> nativeError;
    // None when no retry took place; it is never expected as 0.
    std::optional<int> exchangeRetries;
    int appleStreak = 0;
    bool unavailableAfter = false;
    // The failure code of the scene recorded at "invoke"; none when no scene.
    QString scene;
};

}  // namespace

// Lets a whole case travel through one test column, which spares the table a column for each
// field.
Q_DECLARE_METATYPE(Case)

class TestNativeSignIn : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<Script> _script;
    // The state behind the in-memory secure store lives here, so each service built in one test
    // shares it, while init() gives the next test a new one.
    std::shared_ptr<MemoryStoreState> _store;
    // Services, peer and reporter are handed out as raw pointers. The services are locals of the
    // test functions and so are gone before init() replaces these members.
    std::unique_ptr<FakeClock> _clock;
    std::unique_ptr<FakePeer> _peer;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<PreferencesStore> _prefs;
    std::unique_ptr<FailureSceneReporter> _scenes;
    // Each login step as reported by the service, kept so that a test can search the texts for
    // secrets.
    QList<QPair<QString, Json>> _steps;

    // Wires a service wholly to fakes. Each call also puts a new reporter into _scenes, so its
    // rows are those of the service built last.
    std::unique_ptr<AuthService> makeAuth(std::optional<QString> provider,
                                          std::shared_ptr<NativeSignIn> native = nullptr) {
        AuthService::Options options;
        options.store = std::make_unique<MemorySecureStore>(_store);
        options.http = std::make_unique<ScriptedHttp>(_script);
        options.clock = _clock.get();
        options.nativeProvider = std::move(provider);
        // A test may pass its own native sign-in to count or steer calls; otherwise the real class
        // runs against the fake peer.
        options.nativeSignIn = native ? std::move(native) : std::make_shared<NativeSignIn>(_peer.get());
        // No browser can be opened in these tests, so a flow that falls back to the web ends at
        // once instead of waiting for a page.
        options.openUrl = [](const QUrl&) { return false; };
        options.focusWindow = [] {};
        auto auth = std::make_unique<AuthService>(QStringLiteral("https://svc.example"),
                                                  HttpHeaders{{"X-OV-Client-Kind", "app"}}, std::move(options));
        auth->setOnLoginStep([this](const QString& step, const Json& props) { _steps.append({step, props}); });
        FailureSceneConfig config;
        config.origin = QStringLiteral("https://svc.example");
        config.platform = QStringLiteral("macos");
        config.preferences = _prefs.get();
        config.clock = _clock.get();
        // The reporter gets a client of its own, which keeps its traffic out of the script's log
        // and so out of the request counts.
        config.http = std::make_unique<RecordingHttpClient>();
        _scenes = std::make_unique<FailureSceneReporter>(std::move(config));
        auth->setFailureScenes(_scenes.get());
        return auth;
    }

    // Runs `task` to its end, moving the fake clock in small steps.
    std::optional<LoginOutcome> drive(QCoro::Task<LoginOutcome> task) {
        // Gives the flow up to 2,000 steps of 100 ms, or 200 seconds of fake time, which is room
        // for the retries and time-outs. A flow that never ends returns none and fails the
        // comparison instead of blocking the run.
        auto out = std::make_shared<Collected>();
        QCoro::Task<> running = collect(std::move(task), out);
        for (int i = 0; i < 2000 && !out->done; ++i)
            _clock->advance(100ms);
        return out->outcome;
    }

    std::optional<LoginOutcome> signIn(AuthService& auth, LoginMethod method) {
        AuthService::LoginArgs args;
        args.selectMethod = choose(method);
        return drive(auth.login(std::move(args)));
    }

private slots:
    // QtTest calls this before each data row as well as each plain test, so no request, token or
    // login step leaks from one row to the next.
    void init() {
        _clock = std::make_unique<FakeClock>();
        _script = std::make_shared<Script>();
        // The script takes a pointer to the clock, so the clock has to exist first.
        _script->clock = _clock.get();
        _store = std::make_shared<MemoryStoreState>();
        _peer = std::make_unique<FakePeer>();
        _dir = std::make_unique<QTemporaryDir>();
        _prefs = std::make_unique<PreferencesStore>(_dir->filePath(QStringLiteral("prefs.json")));
        _steps.clear();
    }
    void cleanup() {
        // Hanging requests are released first; the event loop then has to turn for their
        // coroutines to run to the end. Only after that does the reporter go.
        _script->release->settle(true);
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        _scenes.reset();
    }

    // ---- the checks of the platform's details

    void nativeSignInErrorOf_data();
    void nativeSignInErrorOf() {
        QFETCH(QByteArray, details);
        QFETCH(QString, wire);
        QFETCH(QString, cause);
        QFETCH(qint64, sheetMs);
        QFETCH(int, background);
        const auto error = NativeSignInError::of(Json::parse(details.toStdString()));
        // The table uses values that cannot occur as marks for none: an empty text for `wire` and
        // `cause`, and -1 for the numbers.
        QCOMPARE(error.has_value(), !wire.isEmpty());
        if (!error)
            return;
        QCOMPARE(error->wire(), wire);
        QCOMPARE(error->causeWire().value_or(QString()), cause);
        // A cause is complete or absent: a domain without its code must not be left standing on
        // its own.
        QCOMPARE(error->causeDomain.has_value(), error->causeCode.has_value());
        QCOMPARE(error->sheetMs.value_or(-1), sheetMs);
        // Maps three states to one column: 1 and 0 for true and false, -1 when the fact was not
        // given or was unusable.
        QCOMPARE(error->background ? int(*error->background) : -1, background);
    }

    void nativeCancelOf_data();
    void nativeCancelOf() {
        QFETCH(QByteArray, details);
        QFETCH(int, code);
        QFETCH(QString, kind);
        // Needs the namespace in front, because inside the class the plain name finds the test
        // function that has the same name.
        const auto cancel = orvelle::nativeCancelOf(Json::parse(details.toStdString()));
        QCOMPARE(cancel.has_value(), !kind.isEmpty());
        if (!cancel)
            return;
        QCOMPARE(cancel->code.value_or(-1), code);
        QCOMPARE(cancel->kind, kind);
    }

    void answersOfTheServiceAndThePlatform();

    // ---- the flow

    void flows_data() {
        QTest::addColumn<Case>("c");
        const Json startOk = {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}};
        {
            // Rows in a block share one case and each newRow stores a copy, so a change carries
            // over to the rows below it. Moving a row, or leaving out a reset, silently alters the
            // ones after it.
            Case c;
            c.platform = platformError(QStringLiteral("cancelled"),
                                       {{"cancelMessage", "[1001] The operation couldn't be completed: canceled by the user."}});
            // Cancelling is an outcome of its own and sets no failure. The start had succeeded, so
            // the service is still told to drop the sign-in.
            c.outcome = LoginOutcome::cancelled;
            c.exchanges = 0;
            c.cancelSent = true;
            c.cancel = NativeCancel{1001, QStringLiteral("user")};
            QTest::newRow("cancelled by the user") << c;
            // The cancellation kind is read from the message text, and without a bracketed number
            // in front the code stays empty.
            c.platform = platformError(QStringLiteral("cancelled"), {{"cancelMessage", "needs reauth"}});
            c.cancel = NativeCancel{std::nullopt, QStringLiteral("reauth")};
            QTest::newRow("cancelled for reauth") << c;
            c.platform = platformError(QStringLiteral("cancelled"), {{"cancelMessage", "sheet closed"}});
            c.cancel = NativeCancel{std::nullopt, QStringLiteral("other")};
            QTest::newRow("cancelled, no code") << c;
        }
        {
            Case c;
            c.start = {Reply::bare(503), Reply::bare(503), Reply::bare(503), Reply::json(200, startOk)};
            // The pauses double: 1, 2 and 4 seconds after the attempt before, which puts the four
            // requests at 0, 1,000, 3,000 and 7,000 ms.
            c.startsAt = {0, 1000, 3000, 7000};
            QTest::newRow("start 503 three times, then 200") << c;
            // One scripted 503 serves all four attempts, since the last reply repeats. The
            // expected times are still those of the row above, so a fifth attempt would fail the
            // row.
            c.start = {Reply::bare(503)};
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::http5xx;
            c.failStep = QStringLiteral("start");
            c.exchanges = 0;
            QTest::newRow("start 503 four times") << c;
        }
        {
            Case c;
            c.start = {Reply::fail(), Reply::json(200, startOk)};
            // A failed connection is retried once, after one second.
            c.startsAt = {0, 1000};
            QTest::newRow("start network failure, then 200") << c;
            // A network failure uses up the retrying: the 503 at 1,000 ms is final, although a 200
            // is scripted behind it and a plain 503 would have been tried again.
            c.start = {Reply::fail(), Reply::bare(503), Reply::json(200, startOk)};
            c.startsAt = {0, 1000};
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::http5xx;
            c.failStep = QStringLiteral("start");
            c.exchanges = 0;
            QTest::newRow("start after a network retry is taken as it is") << c;
        }
        {
            Case c;
            // An error code in the body makes even a 503 final. The single time in startsAt proves
            // that the scripted 200 is never fetched.
            c.start = {Reply::json(503, {{"error", "rate_limited"}}), Reply::json(200, startOk)};
            c.startsAt = {0};
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::http5xx;
            c.failStep = QStringLiteral("start");
            c.serverError = QStringLiteral("rate_limited");
            c.exchanges = 0;
            QTest::newRow("start 503 with an error code") << c;
            c.method = LoginMethod::googleQuick;
            QTest::newRow("start 503 with an error code, quick") << c;
            // The error code can outweigh the status: the same 503 that is a failure for
            // `rate_limited` becomes invalid for a banned account, with no failure set.
            c.start = {Reply::json(503, {{"error", "account_banned"}})};
            c.method = LoginMethod::google;
            c.outcome = LoginOutcome::invalid;
            c.failure.reset();
            c.serverError = QStringLiteral("account_banned");
            QTest::newRow("start 503, account banned") << c;
            // A 429 counts as invalid in the ordinary flow, while the quick flow below reports it
            // as a failed attempt with http4xx.
            c.start = {Reply::json(429, {{"error", "rate_limited"}})};
            c.serverError = QStringLiteral("rate_limited");
            QTest::newRow("start 429") << c;
            c.method = LoginMethod::googleQuick;
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::http4xx;
            QTest::newRow("start 429, quick") << c;
        }
        {
            Case c;
            // A start is usable only with both state and nonce. Here no cancel is expected even
            // though a state arrived, because the reply is refused as a whole.
            c.start = {Reply::json(200, {{"state", kState.toStdString()}})};
            c.outcome = LoginOutcome::invalid;
            c.failStep = QStringLiteral("start_body");
            c.exchanges = 0;
            QTest::newRow("start without a nonce") << c;
            c.method = LoginMethod::googleQuick;
            // The quick flow again turns invalid into failed, this time with the reason
            // badResponse; the step stays `start_body`.
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::badResponse;
            QTest::newRow("start without a nonce, quick") << c;
        }
        {
            Case c;
            // After a time-out the exchange is tried once more, but the 401 that follows does not
            // replace the reason: the first failure, the time-out, is what is reported.
            c.exchange = {Reply::hang(), Reply::bare(401)};
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::timeout;
            c.failStep = QStringLiteral("exchange");
            c.exchanges = 2;
            c.cancelSent = true;
            c.exchangeRetries = 1;
            QTest::newRow("google exchange time-out, then 401") << c;
            // The second attempt saves the sign-in. The retry is still counted, the failure fields
            // are empty, and there is nothing left to cancel.
            c.exchange = {Reply::hang(), Reply::json(200, {{"token", kToken.toStdString()}})};
            c.outcome = LoginOutcome::success;
            c.failure.reset();
            c.failStep.reset();
            c.cancelSent = false;
            QTest::newRow("google exchange time-out, then a token") << c;
            // For Apple a timed-out exchange is not repeated. The token scripted second would turn
            // the row into a success if a second request went out.
            c.provider = QStringLiteral("apple");
            c.method = LoginMethod::native;
            c.platform = credentials({{"code", "ac-1"}, {"state", kState.toStdString()}});
            c.exchange = {Reply::hang(), Reply::json(200, {{"token", kToken.toStdString()}})};
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::timeout;
            c.failStep = QStringLiteral("exchange");
            c.exchanges = 1;
            c.cancelSent = true;
            c.exchangeRetries.reset();
            QTest::newRow("apple exchange time-out is not retried") << c;
        }
        {
            Case c;
            // Plain 5xx answers are retried: 503 and 502 make two retries and three requests
            // before the token arrives.
            c.exchange = {Reply::bare(503), Reply::bare(502), Reply::json(200, {{"token", kToken.toStdString()}})};
            c.exchanges = 3;
            c.exchangeRetries = 2;
            QTest::newRow("exchange 503, 502, then a token") << c;
            // As at the start, a body with an error code ends the retrying, so one request is all
            // there is and the retry count stays empty.
            c.exchange = {Reply::json(503, {{"error", "native_login_not_configured"}})};
            c.exchanges = 1;
            c.exchangeRetries.reset();
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::http5xx;
            c.failStep = QStringLiteral("exchange");
            c.serverError = QStringLiteral("native_login_not_configured");
            c.cancelSent = true;
            QTest::newRow("exchange not configured") << c;
            // A 400 means that the service rejected the credentials: the outcome is invalid
            // instead of failed, but the sign-in is still cancelled.
            c.exchange = {Reply::json(400, {{"error", "native_login_invalid"}})};
            c.outcome = LoginOutcome::invalid;
            c.failure.reset();
            c.serverError = QStringLiteral("native_login_invalid");
            QTest::newRow("exchange 400") << c;
            // A 200 is no success by itself. A token that is a number is refused, and the step is
            // `token` because the exchange as such went through.
            c.exchange = {Reply::json(200, {{"token", 5}})};
            c.failStep = QStringLiteral("token");
            c.serverError.reset();
            QTest::newRow("exchange without a token text") << c;
        }
        {
            Case c;
            c.provider = QStringLiteral("apple");
            c.method = LoginMethod::native;
            // A platform failure with a usable domain and code is kept as `apple_auth:1000`,
            // raises the Apple streak to 1 and is recorded as a scene.
            c.platform = platformError(QStringLiteral("failed"), {{"domain", "apple_auth"}, {"code", 1000}});
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::platform;
            c.exchanges = 0;
            c.cancelSent = true;
            c.nativeError = QStringLiteral("apple_auth:1000");
            c.appleStreak = 1;
            c.scene = QStringLiteral("login_failed");
            QTest::newRow("apple_auth 1000") << c;
            // An unknown domain leaves the outcome as it is but drops the error's identity, and
            // without that the streak does not grow.
            c.platform = platformError(QStringLiteral("failed"), {{"domain", "keychain"}, {"code", 1000}});
            c.nativeError.reset();
            c.appleStreak = 0;
            QTest::newRow("domain outside the eight") << c;
            // One beyond the largest accepted code, 9,999,999, so the whole error detail is
            // dropped as in the row before.
            c.platform = platformError(QStringLiteral("failed"), {{"domain", "apple_auth"}, {"code", 10000000}});
            QTest::newRow("code 10,000,000") << c;
            // Credentials that name another state belong to another sign-in. They are refused
            // before any exchange, and since the platform itself did not fail, no scene is
            // recorded.
            c.platform = credentials({{"code", "ac-1"}, {"state", "someone-else"}});
            c.outcome = LoginOutcome::invalid;
            c.failure.reset();
            c.failStep = QStringLiteral("state");
            c.scene.clear();
            QTest::newRow("apple credentials of another state") << c;
        }
        {
            Case c;
            // Unavailability is remembered by the service beyond this flow, which is what later
            // puts the e-mail code first.
            c.platform = platformError(QStringLiteral("unavailable"), {{"domain", "credential_manager"}, {"code", 3}});
            c.outcome = LoginOutcome::unavailable;
            c.exchanges = 0;
            c.cancelSent = true;
            c.nativeError = QStringLiteral("credential_manager:3");
            c.unavailableAfter = true;
            c.scene = QStringLiteral("login_unavailable");
            QTest::newRow("unavailable") << c;
            // Having no account also marks native sign-in as unavailable: the flag is carried over
            // from the row above and still expected.
            c.platform = platformError(QStringLiteral("no_account"));
            c.outcome = LoginOutcome::noAccount;
            c.nativeError.reset();
            c.scene = QStringLiteral("login_no_account");
            QTest::newRow("no account") << c;
            // In the quick flow the same answer has no lasting effect: the mark stays off and
            // nothing is recorded.
            c.method = LoginMethod::googleQuick;
            c.unavailableAfter = false;
            c.scene.clear();
            QTest::newRow("no account, quick") << c;
            c.method = LoginMethod::google;
            c.platform = platformError(QStringLiteral("busy"));
            c.outcome = LoginOutcome::failed;
            c.failure = LoginFailure::platformBusy;
            c.scene = QStringLiteral("login_failed");
            QTest::newRow("busy") << c;
            // A reply that succeeds but carries no text is no set of credentials and counts as a
            // platform failure.
            c.platform = ChannelReply::of(QString());
            c.failure = LoginFailure::platform;
            QTest::newRow("empty answer") << c;
            // With no answer the peer replies as not implemented. The reason is then unknown
            // rather than platform, and the cancel still goes to the service.
            c.platform.reset();
            c.failure = LoginFailure::unknown;
            QTest::newRow("no handler on the channel") << c;
        }
    }

    // Runs one row from its script to the end and then checks the outcome, the requests, the
    // platform call and the recorded scenes.
    void flows() {
        QFETCH(Case, c);
        _script->replies[QStringLiteral("/v1/auth/%1/app/start").arg(c.provider)] = c.start;
        _script->replies[QStringLiteral("/v1/auth/%1/app/exchange").arg(c.provider)] = c.exchange;
        _peer->answer = c.platform;
        auto auth = makeAuth(c.provider);

        AuthService::LoginArgs args;
        args.selectMethod = choose(c.method);
        auto out = std::make_shared<Collected>();
        QCoro::Task<> running = collect(auth->login(std::move(args)), out);
        // The fake clock drives the retries and time-outs, so a row that covers many seconds of
        // waiting takes next to no real time.
        for (int i = 0; i < 2000 && !out->done; ++i)
            _clock->advance(100ms);
        QVERIFY(out->done);

        const QString base = QStringLiteral("/v1/auth/%1/app").arg(c.provider);
        QCOMPARE(*out->outcome, c.outcome);
        QCOMPARE(auth->lastFailure(), c.failure);
        QCOMPARE(auth->lastFailStep(), c.failStep);
        if (c.serverError)
            QCOMPARE(auth->lastServerError(), c.serverError);
        QCOMPARE(auth->lastNativeCancel(), c.cancel);
        QCOMPARE(auth->lastNativeError() ? std::optional<QString>(auth->lastNativeError()->wire()) : std::nullopt,
                 c.nativeError);
        QCOMPARE(auth->lastExchangeRetries(), c.exchangeRetries);
        QCOMPARE(auth->appleFailStreak(), c.appleStreak);
        QCOMPARE(auth->nativeUnavailable(), c.unavailableAfter);
        QCOMPARE(auth->token().has_value(), c.outcome == LoginOutcome::success);
        // These two hold for every ending: no state of a finished flow is left behind, and another
        // sign-in can begin.
        QVERIFY(!auth->nativeState());
        QVERIFY(!auth->signingIn());

        const QList<Sent> starts = _script->to(base + QStringLiteral("/start"));
        QVERIFY(!starts.isEmpty());
        for (const Sent& s : starts) {
            QCOMPARE(s.request.method, QByteArray("POST"));
            QCOMPARE(s.request.timeout, AuthService::kNativeRequestTimeout);
            // Redirects are refused so that the challenge, and later the verifier, are not passed
            // on to another address.
            QVERIFY(!s.request.followRedirects);
            QVERIFY(s.request.headers.size() >= 2);
            QCOMPARE(headerValue(s.request.headers, "Content-Type"), QByteArray("application/json"));
            // Nobody is signed in yet, so the start must carry no authorization. The header
            // appears only for a later sign-in from a running session.
            QVERIFY(headerValue(s.request.headers, "Authorization").isNull());
            QVERIFY(s.json()["challenge"].is_string());
        }
        if (!c.startsAt.isEmpty()) {
            QList<qint64> times;
            // Offsets from the first start are used, so fake time spent before it does not matter.
            for (const Sent& s : starts)
                times << s.atMs - starts.first().atMs;
            QCOMPARE(times, c.startsAt);
        }

        const QList<Sent> exchanges = _script->to(base + QStringLiteral("/exchange"));
        QCOMPARE(exchanges.size(), c.exchanges);
        // Each attempt is checked, so a retry has to repeat state and verifier just as the first
        // request sent them.
        for (const Sent& s : exchanges) {
            QCOMPARE(s.request.timeout, AuthService::kExchangeTimeout);
            QVERIFY(!s.request.followRedirects);
            QVERIFY(s.json()["state"] == kState.toStdString());
            QVERIFY(s.json()["verifier"].is_string());
        }

        const QList<Sent> cancels = _script->to(base + QStringLiteral("/cancel"));
        // One at most, whatever went wrong: the endings must neither forget the cancel nor send it
        // twice.
        QCOMPARE(cancels.size(), c.cancelSent ? 1 : 0);
        if (c.cancelSent) {
            QCOMPARE(cancels[0].request.timeout, AuthService::kNativeRequestTimeout);
            QVERIFY(cancels[0].json()["state"] == kState.toStdString());
            // The verifier whose challenge opened this sign-in.
            const QByteArray verifier = QByteArray::fromStdString(cancels[0].json()["verifier"].get<std::string>());
            // Deriving the challenge anew from the verifier ties the cancel to the start: a
            // verifier made up later would give a different challenge.
            QCOMPARE(pkceChallenge(QString::fromLatin1(verifier)).toStdString(),
                     starts.first().json()["challenge"].get<std::string>());
        }

        // Flows that fail at the start never reach the platform, and those rows have no request to
        // look at.
        if (_peer->answer && !_peer->methods(QStringLiteral("authenticate")).isEmpty()) {
            const Json request = Json::parse(_peer->methods(QStringLiteral("authenticate"))[0].argument.toString().toStdString());
            QVERIFY(request["provider"] == c.provider.toStdString());
            // The flow is named to the platform only for the quick method; an ordinary request
            // must leave the member out altogether.
            QCOMPARE(request.contains("flow"), c.method == LoginMethod::googleQuick);
            QVERIFY(request["state"] == kState.toStdString());
            QVERIFY(request["nonce"] == kNonce.toStdString());
        }

        const std::vector<Json>& scenes = _scenes->rows();
        QCOMPARE(scenes.empty(), c.scene.isEmpty());
        if (!c.scene.isEmpty()) {
            // The newest row is the one of interest; its facts sit two levels down, under the
            // event.
            const Json p = scenes.back()["event"]["p"];
            QVERIFY(p["operation"] == "native_sign_in");
            QVERIFY(p["stage"] == "invoke");
            QVERIFY(p["failureCode"] == c.scene.toStdString());
            // The platform's own wording must not get into a recorded scene, only the codes
            // derived from it.
            QVERIFY(p.dump().find("canceled") == std::string::npos);
        }
    }

    void platformStateAndVerifierAreTheFlows() {
        _script->replies[QStringLiteral("/v1/auth/google/app/start")] = {
            Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}, {"serverClientId", "sc-1"}})};
        _script->replies[QStringLiteral("/v1/auth/google/app/exchange")] = {Reply::json(200, {{"token", kToken.toStdString()}})};
        // The platform returns a state and a verifier of its own beside the identity token. The
        // exchange must send those of the flow, or the platform could swap the sign-in for
        // another.
        _peer->answer = credentials({{"idToken", "id-1"}, {"state", "platform-state"}, {"verifier", "platform-verifier"}});
        auto auth = makeAuth(QStringLiteral("google"));
        QCOMPARE(signIn(*auth, LoginMethod::google), LoginOutcome::success);

        const Json request = Json::parse(_peer->methods(QStringLiteral("authenticate"))[0].argument.toString().toStdString());
        QVERIFY(request["serverClientId"] == "sc-1");
        const QList<Sent> exchanges = _script->to(QStringLiteral("/v1/auth/google/app/exchange"));
        QCOMPARE(exchanges.size(), 1);
        const QByteArray body = exchanges[0].request.body;
        // Counted in the raw body, because parsing merges repeated keys and would hide a member
        // that was written twice.
        QCOMPARE(body.count("\"state\""), 1);
        QCOMPARE(body.count("\"verifier\""), 1);
        const Json sent = exchanges[0].json();
        QVERIFY(sent["idToken"] == "id-1");
        QVERIFY(sent["state"] == kState.toStdString());
        QVERIFY(sent["verifier"] != "platform-verifier");
        QVERIFY(pkceChallenge(QString::fromStdString(sent["verifier"].get<std::string>())).toStdString() == _script->to(QStringLiteral("/v1/auth/google/app/start"))[0].json()["challenge"].get<std::string>());
        QCOMPARE(auth->token(), kToken);
        QCOMPARE(auth->email(), QStringLiteral("viewer@example.com"));

        // Signed in: the next start carries the session's bearer.
        _peer->answer = platformError(QStringLiteral("cancelled"), {{"cancelMessage", "x"}});
        QCOMPARE(signIn(*auth, LoginMethod::google), LoginOutcome::cancelled);
        // Index 1 is the second start: the log keeps the requests of both sign-ins in this test.
        QCOMPARE(headerValue(_script->to(QStringLiteral("/v1/auth/google/app/start"))[1].request.headers, "Authorization"),
                 "Bearer " + kToken.toUtf8());
        // Neither the credentials nor the token reach a login step.
        for (const auto& step : _steps) {
            // The whole of the step's data is searched as text, so a secret would be found under
            // any name and at any depth.
            const std::string text = step.second.dump();
            QVERIFY(text.find("id-1") == std::string::npos);
            QVERIFY(text.find(kToken.toStdString()) == std::string::npos);
        }
    }

    void signOutDuringTheFlow() {
        _script->replies[QStringLiteral("/v1/auth/google/app/start")] = {
            Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}})};
        _peer->answer = credentials({{"idToken", "id-1"}});
        // Keeps the sheet open, so the sign-out falls into the middle of the flow at a known
        // point.
        _peer->hold = true;
        auto auth = makeAuth(QStringLiteral("google"));

        AuthService::LoginArgs args;
        args.selectMethod = choose(LoginMethod::google);
        auto out = std::make_shared<Collected>();
        QCoro::Task<> running = collect(auth->login(std::move(args)), out);
        // Moves time only until the request has reached the peer. At that moment the start is done
        // and the state is set.
        for (int i = 0; i < 20 && !_peer->held; ++i)
            _clock->advance(100ms);
        QVERIFY(_peer->held);
        QCOMPARE(auth->nativeState(), kState);

        auto signedOut = std::make_shared<bool>(false);
        // Service and flag are passed as arguments and not captured: the lambda object is gone
        // after this statement, while arguments live on in the coroutine frame across the
        // suspension.
        auto signOut = [](AuthService* a, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await a->logout();
            *done = true;
        }(auth.get(), signedOut);
        for (int i = 0; i < 20 && !*signedOut; ++i)
            _clock->advance(100ms);
        QVERIFY(*signedOut);
        // The sign-out cancels at the service and closes the sheet.
        QCOMPARE(_script->to(QStringLiteral("/v1/auth/google/app/cancel")).size(), 1);
        // The platform side has to be told separately, since cancelling at the service alone would
        // leave the sheet on the screen.
        QCOMPARE(_peer->methods(QStringLiteral("cancel")).size(), 1);
        QVERIFY(!auth->nativeState());

        // The sheet answers anyway: the flow ends cancelled without an exchange, and still cancels.
        _peer->held(*_peer->answer);
        // The late answer holds good credentials, so only the flow's own check after the wait can
        // stop an exchange from signing the user in again.
        for (int i = 0; i < 20 && !out->done; ++i)
            _clock->advance(100ms);
        QVERIFY(out->done);
        QCOMPARE(*out->outcome, LoginOutcome::cancelled);
        QVERIFY(_script->to(QStringLiteral("/v1/auth/google/app/exchange")).isEmpty());
        // One cancel came from the sign-out and one from the flow's own ending, which does not
        // rely on the other having been sent.
        QCOMPARE(_script->to(QStringLiteral("/v1/auth/google/app/cancel")).size(), 2);
        // The decisive check: credentials that arrive after a sign-out must not bring a session
        // back.
        QVERIFY(!auth->token());
    }

    void quickFlowDoesNotWaitForTheCancel() {
        _script->replies[QStringLiteral("/v1/auth/google/app/start")] = {
            Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}})};
        // This cancel never gets an answer, so a flow that waited for it could not finish in the
        // loop below.
        _script->replies[QStringLiteral("/v1/auth/google/app/cancel")] = {Reply::hang()};
        _peer->answer = platformError(QStringLiteral("cancelled"), {{"cancelMessage", "[1001] canceled by the user"}});
        auto auth = makeAuth(QStringLiteral("google"));
        // Quick: the flow ends at once while the cancel request hangs.
        auto out = std::make_shared<Collected>();
        AuthService::LoginArgs args;
        args.selectMethod = choose(LoginMethod::googleQuick);
        QCoro::Task<> running = collect(auth->login(std::move(args)), out);
        // Only events are processed and the clock stands still. No time-out can therefore end the
        // hanging request, and finishing here proves that the flow did not wait for it.
        for (int i = 0; i < 10 && !out->done; ++i)
            QCoreApplication::processEvents();
        QVERIFY(out->done);
        QCOMPARE(*out->outcome, LoginOutcome::cancelled);
        QCOMPARE(auth->lastFlow(), QStringLiteral("google_quick"));
        // Not waiting does not mean not sending: the request went out before the flow ended.
        QCOMPARE(_script->to(QStringLiteral("/v1/auth/google/app/cancel")).size(), 1);

        const Json props = loginEventProps(*out->outcome, *auth);
        // The number and the kind come from the message `[1001] canceled by the user`; the message
        // text itself is not among the facts checked here.
        QVERIFY(props["cancelKind"] == "user");
        QVERIFY(props["cancelCode"] == 1001);
    }

    void eventPropsCarryTheNativeFacts() {
        _script->replies[QStringLiteral("/v1/auth/google/app/start")] = {
            Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}})};
        _peer->answer = platformError(QStringLiteral("failed"), {{"domain", "google_sign_in"},
                                                                 {"code", 12500},
                                                                 {"causeDomain", "credential_manager"},
                                                                 {"causeCode", 7},
                                                                 {"sheetMs", 840},
                                                                 {"background", false},
                                                                 {"message", "private words"}});
        auto auth = makeAuth(QStringLiteral("google"));
        // Besides its answer this call records whether native sign-in is available. The `gms`
        // member expected below comes from that record, so the call has to stand before the
        // sign-in.
        QCOMPARE(QCoro::waitFor(auth->emailFirst()), false);
        QCOMPARE(signIn(*auth, LoginMethod::google), LoginOutcome::failed);
        QVERIFY(auth->nativeFailed());
        const Json props = loginEventProps(LoginOutcome::failed, *auth);
        QVERIFY(props.contains("ms"));
        // The duration is copied from the actual data because the test does not fix it. Everything
        // else must match exactly, in the same order, so an additional member such as the
        // platform's message would fail the comparison.
        const Json expected = {{"flow", "google"},
                               {"result", "failed"},
                               {"reason", "platform"},
                               {"ms", props.at("ms")},
                               {"nativeError", "google_sign_in:12500"},
                               {"nativeCause", "credential_manager:7"},
                               {"nativeMs", 840},
                               {"nativeBg", false},
                               {"gms", "available"}};
        QCOMPARE(QString::fromStdString(props.dump()), QString::fromStdString(expected.dump()));

        // Exchange retries and a Google cancel.
        _script->replies[QStringLiteral("/v1/auth/google/app/exchange")] = {Reply::bare(504), Reply::bare(504),
                                                                            Reply::bare(504), Reply::bare(504)};
        // The platform succeeds this time and the failure lies with the service, which separates
        // the two sources of a failed sign-in.
        _peer->answer = credentials({{"idToken", "id-1"}});
        QCOMPARE(signIn(*auth, LoginMethod::google), LoginOutcome::failed);
        // Four 504 answers are the first request and three retries, after which the exchange gives
        // up.
        QCOMPARE(auth->lastExchangeRetries(), 3);
        // The facts of the earlier platform failure must be cleared by the new attempt, or this
        // one would be reported with a native error it never had.
        QVERIFY(!auth->nativeFailed());
        const Json retried = loginEventProps(LoginOutcome::failed, *auth);
        QVERIFY(retried["exchangeRetries"] == 3);
        QVERIFY(retried["failStep"] == "exchange");
        QVERIFY(!retried.contains("nativeError"));
    }

    void emailFirstAsksTheAvailabilityOnce() {
        struct Counting : NativeSignIn {
            using NativeSignIn::NativeSignIn;
            // Counts the questions asked to the platform, while `answer` below decides what they
            // yield.
            int asked = 0;
            bool answer = false;
            QCoro::Task<bool> available() override {
                ++asked;
                co_return answer;
            }
        };
        auto counting = std::make_shared<Counting>(_peer.get());
        auto auth = makeAuth(QStringLiteral("google"), counting);
        QCOMPARE(QCoro::waitFor(auth->emailFirst()), true);
        // The second call must be served from what the first one learned, which the count of 1
        // confirms.
        QCOMPARE(QCoro::waitFor(auth->emailFirst()), true);
        QCOMPARE(counting->asked, 1);
        QCOMPARE(auth->lastNativeAvailable(), false);
        QVERIFY(loginEventProps(LoginOutcome::cancelled, *auth)["gms"] == "missing");

        // Apple does not depend on this availability: the answer is false without a question,
        // although the counting object would say that it is unavailable.
        auto apple = makeAuth(QStringLiteral("apple"), counting);
        QCOMPARE(QCoro::waitFor(apple->emailFirst()), false);
        QCOMPARE(counting->asked, 1);

        // Once native sign-in proved unavailable, the e-mail code comes first without asking.
        counting->answer = true;
        _script->replies[QStringLiteral("/v1/auth/google/app/start")] = {
            Reply::json(200, {{"state", kState.toStdString()}, {"nonce", kNonce.toStdString()}})};
        auto fresh = makeAuth(QStringLiteral("google"), counting);
        // A wrong provider configuration is treated as unavailable, like a platform that says so
        // outright.
        _peer->answer = platformError(QStringLiteral("provider_config"));
        QCOMPARE(signIn(*fresh, LoginMethod::google), LoginOutcome::unavailable);
        // The counting object would now answer true, and that would make this false. Only the
        // remembered failure can put the e-mail first, and the unchanged count shows that nothing
        // was asked.
        QCOMPARE(QCoro::waitFor(fresh->emailFirst()), true);
        QCOMPARE(counting->asked, 1);
    }

    void withoutProviderEverySignInTakesTheBrowser() {
        QTcpServer probe;
        // The web flow listens on a fixed port. Trying it first tells a port used by another
        // program apart from a failure of the flow, and the probe is closed again to leave the
        // port free.
        if (!probe.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort))
            QSKIP("the loopback port is taken");
        probe.close();
        // The peer is ready to answer with good credentials, so the empty call list further down
        // means that it was never asked, not that it failed.
        _peer->answer = credentials({{"idToken", "id-1"}});
        auto auth = makeAuth(std::nullopt);
        QVERIFY(!auth->nativeProvider());
        QCOMPARE(QCoro::waitFor(auth->emailFirst()), false);
        // Each method ends the same way, even the ones that name a native flow: without a provider
        // the choice only leads to the browser.
        for (const LoginMethod method : {LoginMethod::google, LoginMethod::googleQuick, LoginMethod::native}) {
            // The browser cannot be opened here: the attempt ends at once.
            QCOMPARE(signIn(*auth, method), LoginOutcome::cancelled);
            QCOMPARE(auth->lastFlow(), QStringLiteral("web"));
            QCOMPARE(auth->lastCancelReason(), QStringLiteral("browser"));
        }
        QVERIFY(_peer->calls.isEmpty());
        QVERIFY(!auth->nativeFailed());
        // Keeps the service side honest as well: no native start may have been sent before the
        // fallback.
        for (const Sent& s : _script->sent)
            QVERIFY(!s.path.startsWith(QLatin1String("/v1/auth/google")));
    }

    void theHostChannelsHaveNoNativeHandler() {
        // No endpoint at all (App without a host) and a host without the handler both fail as not implemented.
        NativeSignIn hostless;
        // Removes the application-wide channels, so the default-constructed object finds no
        // endpoint. This is global state and stays cleared after the test.
        setAppChannels(nullptr);
        // Turns the one expected exception into true. Another kind of exception is not caught here
        // and would come out of waitFor.
        auto attempt = [](NativeSignIn& native) -> QCoro::Task<bool> {
            try {
                const Json request = {{"provider", "google"}};
                // The task is kept in a local beside the request, so the request is still alive in
                // this coroutine's frame while the call is suspended.
                QCoro::Task<Json> authenticating = native.authenticate(request);
                co_await std::move(authenticating);
            } catch (const NativeSignInMissing&) {
                co_return true;
            }
            co_return false;
        };
        QVERIFY(QCoro::waitFor(attempt(hostless)));
        // Cancelling without an endpoint has to finish quietly, since a flow also cancels on
        // endings where the platform never answered.
        QCoro::Task<> cancelling = hostless.cancel();
        QCoro::waitFor(std::move(cancelling));
        FakePeer empty;
        NativeSignIn withPeer(&empty);
        QVERIFY(QCoro::waitFor(attempt(withPeer)));
        // A host that cannot answer the question counts as available; only a definite no puts the
        // e-mail code first.
        QVERIFY(QCoro::waitFor(withPeer.available()));
    }
};

// Outside the class: moc misreads raw strings with quotes and braces.

void TestNativeSignIn::nativeSignInErrorOf_data() {
    QTest::addColumn<QByteArray>("details");
    QTest::addColumn<QString>("wire");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<qint64>("sheetMs");
    QTest::addColumn<int>("background");
    // wire "" = no error; cause "" = none; sheetMs -1 = none; background -1 = none.
    QTest::newRow("apple_auth 1000") << QByteArray(R"({"domain":"apple_auth","code":1000})") << "apple_auth:1000"
                                     << "" << qint64(-1) << -1;
    // Each number sits at its accepted limit: 9,999,999 in either direction for the codes and one
    // hour for the sheet time.
    QTest::newRow("every member") << QByteArray(R"({"domain":"google_sign_in","code":-9999999,"causeDomain":"url",
        "causeCode":9999999,"sheetMs":3600000,"background":true})")
                                  << "google_sign_in:-9999999" << "url:9999999" << qint64(3600000) << 1;
    QTest::newRow("domain outside the eight") << QByteArray(R"({"domain":"keychain","code":1})") << "" << ""
                                              << qint64(-1) << -1;
    QTest::newRow("code 10,000,000") << QByteArray(R"({"domain":"app","code":10000000})") << "" << ""
                                     << qint64(-1) << -1;
    QTest::newRow("code -10,000,000") << QByteArray(R"({"domain":"app","code":-10000000})") << "" << ""
                                      << qint64(-1) << -1;
    // A number written as text is not converted. The same holds for the fraction below: the code
    // must be an integer, and neither value is rounded or parsed.
    QTest::newRow("code as text") << QByteArray(R"({"domain":"app","code":"7"})") << "" << "" << qint64(-1) << -1;
    QTest::newRow("code with a fraction") << QByteArray(R"({"domain":"app","code":7.5})") << "" << ""
                                          << qint64(-1) << -1;
    // The largest unsigned 64-bit value. Squeezed into a signed type it would become -1, which
    // lies within the limits, so the check has to come before the conversion.
    QTest::newRow("huge unsigned code") << QByteArray(R"({"domain":"app","code":18446744073709551615})") << ""
                                        << "" << qint64(-1) << -1;
    QTest::newRow("not a map") << QByteArray(R"(["apple_auth",1000])") << "" << "" << qint64(-1) << -1;
    // An incomplete cause is dropped without harming the main error, which still reads `url:1`.
    // The two rows below do the same for an unknown domain and a code that is too large.
    QTest::newRow("cause domain alone") << QByteArray(R"({"domain":"url","code":1,"causeDomain":"url"})")
                                        << "url:1" << "" << qint64(-1) << -1;
    QTest::newRow("cause of an unknown domain") << QByteArray(R"({"domain":"url","code":1,"causeDomain":"x",
        "causeCode":2})") << "url:1" << "" << qint64(-1) << -1;
    QTest::newRow("cause code too large") << QByteArray(R"({"domain":"url","code":1,"causeDomain":"app",
        "causeCode":10000000})") << "url:1" << "" << qint64(-1) << -1;
    // Unusable extras are treated as not given: one millisecond over the hour and a text for a
    // boolean both vanish, while the error and its code 0 remain.
    QTest::newRow("sheet time out of range, background as text")
        << QByteArray(R"({"domain":"other","code":0,"sheetMs":3600001,"background":"yes"})") << "other:0" << ""
        << qint64(-1) << -1;
    QTest::newRow("negative sheet time") << QByteArray(R"({"domain":"other","code":0,"sheetMs":-1})")
                                         << "other:0" << "" << qint64(-1) << -1;
}

void TestNativeSignIn::nativeCancelOf_data() {
    QTest::addColumn<QByteArray>("details");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("kind");
    // code -1 = none; kind "" = no cancel.
    QTest::newRow("bracketed code, canceled by the user")
        << QByteArray(R"({"cancelMessage":"  [1001] The operation couldn't be completed: canceled by the user."})")
        << 1001 << "user";
    // Both words occur in this text, and reauth takes precedence over the user. The match also
    // ignores upper and lower case.
    QTest::newRow("reauth wins") << QByteArray(R"({"cancelMessage":"[12] ReAuth needed, user cancelled"})") << 12
                                 << "reauth";
    QTest::newRow("user cancelled, no code") << QByteArray(R"({"cancelMessage":"User Cancelled the sheet"})") << -1
                                             << "user";
    // The wording varies between platforms, so the order of the words must not matter: `User
    // Cancelled` and `cancelled by user` give the same kind.
    QTest::newRow("cancelled by user") << QByteArray(R"({"cancelMessage":"sign-in cancelled by user"})") << -1
                                       << "user";
    QTest::newRow("other") << QByteArray(R"({"cancelMessage":"[7] sheet dismissed"})") << 7 << "other";
    // A number that is too long is ignored, not cut to its first digits, and the cancel itself
    // still counts.
    QTest::newRow("six digits are no code") << QByteArray(R"({"cancelMessage":"[123456] x"})") << -1 << "other";
    // Only a number at the start is a code, apart from leading blanks; brackets later in the text
    // belong to the message.
    QTest::newRow("code not at the start") << QByteArray(R"({"cancelMessage":"x [5]"})") << -1 << "other";
    // The text is taken from `cancelMessage` alone. The same words under another name do not make
    // this a cancel.
    QTest::newRow("no message") << QByteArray(R"({"message":"canceled by the user"})") << -1 << "";
    QTest::newRow("message not a text") << QByteArray(R"({"cancelMessage":5})") << -1 << "";
    QTest::newRow("not a map") << QByteArray(R"("canceled by the user")") << -1 << "";
}

// Checks the small parsers directly, as each of them must answer bad input with an empty result
// and not with an exception.
void TestNativeSignIn::answersOfTheServiceAndThePlatform() {
    QVERIFY(nativeStartOf(R"({"state":"s","nonce":"n","serverClientId":"c"})")->serverClientId == QStringLiteral("c"));
    // The client id is optional, so a wrong type costs only that member; state and nonce are
    // required, and a fault there rejects the whole reply.
    QVERIFY(!nativeStartOf(R"({"state":"s","nonce":"n","serverClientId":5})")->serverClientId);
    QVERIFY(!nativeStartOf(R"({"state":"s"})"));
    QVERIFY(!nativeStartOf(R"({"state":1,"nonce":"n"})"));
    QVERIFY(!nativeStartOf("[]"));
    QVERIFY(!nativeStartOf("not json"));
    QCOMPARE(nativeTokenOf(R"({"token":"t"})"), QStringLiteral("t"));
    QVERIFY(!nativeTokenOf(R"({"token":5})"));
    // An empty token is refused like one of the wrong type, so it can never pass for a session.
    QVERIFY(!nativeTokenOf(R"({"token":""})"));
    QVERIFY(nativeCredentialsOf(QStringLiteral(R"({"a":"1","b":"2"})")));
    // A single member that is not text rejects all the credentials, and an empty object is as
    // useless as no text at all.
    QVERIFY(!nativeCredentialsOf(QStringLiteral(R"({"a":1})")));
    QVERIFY(!nativeCredentialsOf(QStringLiteral("{}")));
    QVERIFY(!nativeCredentialsOf(QString()));
    const auto error = nativePlatformErrorOf(QStringLiteral(R"({"code":"busy","details":{"domain":"app"}})"));
    QCOMPARE(error.code(), QStringLiteral("busy"));
    QVERIFY(error.details()["domain"] == "app");
    // Text that is not the expected JSON becomes the general code `failed`, so the caller always
    // has a code to act on; an empty code ends up the same way.
    QCOMPARE(nativePlatformErrorOf(QStringLiteral("a readable message")).code(), QStringLiteral("failed"));
    QCOMPARE(nativePlatformErrorOf(QStringLiteral(R"({"code":"","details":{}})")).code(), QStringLiteral("failed"));
    // The platform's message never becomes the error's text.
    QCOMPARE(QString::fromUtf8(NativeSignInPlatformError(QStringLiteral("cancelled"),
                                                         {{"cancelMessage", "private words"}}).what())
                 .contains(QStringLiteral("private")),
             false);
}

OV_TEST_MAIN(TestNativeSignIn)
#include "test_native_sign_in.moc"
