// The session token in a real Secret Service (gnome-keyring on a private
// session bus, started by run-with-keyring): it is written, survives a
// restart of the service, is kept apart per origin and is gone after sign-out.

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "tests/auth/fake_browser.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// The scripted service hands this value out at sign-in and the keychain reads are compared with
// it, so a match shows that the token went the whole way through the store.
const QString kToken = QStringLiteral("tok-keyring-2c7e");
const QString kService = QStringLiteral("Orvelle tests");

// Reads with a default-constructed store, unlike the round trip, which names kService. AuthService
// is built here without a store option, so this read finds its token only if both use the same
// keychain service name.
std::optional<QString> readKey(const QString& key) {
    KeychainSecureStore store;
    QCoro::Task<std::optional<QString>> reading = store.read(key);
    auto settled = settle(reading);
    // The QtTest check macros leave a function with a plain return, which does not compile where a
    // value is due, so a failed read aborts the run instead. An absent key is not a failure: it
    // comes back as an empty optional.
    if (settled.error)
        qFatal("keychain read failed: %s", qPrintable(describe(settled.error)));
    return *settled.value;
}

}  // namespace

class TestAuthKeychain : public QObject {
    Q_OBJECT

private:
    // Lives for the whole class, so its request counts add up over the test functions. The final
    // logout count of 1 holds only while a single test signs out.
    std::unique_ptr<FakeService> _service;
    FakeBrowser _browser;
    SignInService _signIn;

    std::unique_ptr<AuthService> makeAuth(const QString& origin);

private slots:
    void initTestCase();
    void storeRoundTrip();
    void signedInSessionSurvivesARestart();
};

void TestAuthKeychain::initTestCase() {
    // Without a session bus address there is no Secret Service to talk to. Failing in initTestCase
    // makes QtTest skip the test functions.
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run this test through run-with-keyring");
    _service = std::make_unique<FakeService>();
    _signIn.token = kToken;
    _signIn.email = QStringLiteral("keyring@example.com");
    // The token and the e-mail are filled in before the service is scripted, so no reply can be
    // built from unset fields.
    _signIn.script(*_service);
}

// Builds a fresh service on the shared browser. Leaving the store option unset is what brings the
// real keychain into play; setting one here would empty the test of its point.
std::unique_ptr<AuthService> TestAuthKeychain::makeAuth(const QString& origin) {
    AuthService::Options options;
    options.openUrl = _browser.opener();
    options.focusWindow = [] {};
    return std::make_unique<AuthService>(origin, HttpHeaders{}, std::move(options));
}

void TestAuthKeychain::storeRoundTrip() {
    KeychainSecureStore store(kService);
    const QString key = QStringLiteral("ov.test.roundtrip");

    // The first read expects nothing under the key. The test removes the key again at its end, so
    // it can run twice against the same keyring.
    QCoro::Task<std::optional<QString>> missing = store.read(key);
    OV_AWAIT_VALUE(absent, missing);
    QVERIFY(!absent);

    QCoro::Task<> writing = store.write(key, QStringLiteral("first"));
    QVERIFY(!settleVoid(writing));
    // Writing to the same key must replace the value, and the non-ASCII text shows that the
    // encoding survives the way there and back.
    QCoro::Task<> overwriting = store.write(key, QStringLiteral("second ünïcode"));
    QVERIFY(!settleVoid(overwriting));
    QCoro::Task<std::optional<QString>> reading = store.read(key);
    OV_AWAIT_VALUE(value, reading);
    QCOMPARE(value, QStringLiteral("second ünïcode"));

    QCoro::Task<> removing = store.remove(key);
    QVERIFY(!settleVoid(removing));
    QCoro::Task<std::optional<QString>> after = store.read(key);
    OV_AWAIT_VALUE(gone, after);
    QVERIFY(!gone);
    // Deleting what is not there is not an error.
    QCoro::Task<> again = store.remove(key);
    QVERIFY(!settleVoid(again));
}

void TestAuthKeychain::signedInSessionSurvivesARestart() {
    const QString origin = _service->baseUrl();
    const QString key = AuthService::storageKeyFor(origin, QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
    {
        // The inner scope destroys this AuthService before anything is read back, so the token
        // seen later cannot come from its memory.
        auto auth = makeAuth(origin);
        QCoro::Task<LoginOutcome> task = auth->login();
        OV_AWAIT_VALUE(outcome, task);
        QCOMPARE(outcome, LoginOutcome::success);
    }
    QCOMPARE(readKey(key), kToken);
    // The sign-in can have its outcome before the fake browser is through with its run, so the
    // test waits for the runs to finish before it goes on.
    QTRY_COMPARE(_browser.finishedRuns, _browser.runs);

    // A later start reads it back.
    auto restarted = makeAuth(origin);
    QCoro::Task<> loading = restarted->load();
    QVERIFY(!settleVoid(loading));
    QCOMPARE(restarted->token(), kToken);
    // Polled rather than compared once, because the end of load() is not taken as a promise that
    // the e-mail is already there.
    QTRY_COMPARE(restarted->email(), QStringLiteral("keyring@example.com"));

    // Another origin never sees it.
    auto elsewhere = makeAuth(QStringLiteral("https://elsewhere.example.test"));
    QCoro::Task<> loadingElsewhere = elsewhere->load();
    QVERIFY(!settleVoid(loadingElsewhere));
    QVERIFY(!elsewhere->token());

    QCoro::Task<SignOutResult> out = restarted->logout();
    OV_AWAIT_VALUE(result, out);
    QVERIFY(!result.storedTokenKept);
    // Looks past AuthService into the keychain itself: the result's flag alone would not prove
    // that the entry is gone.
    QVERIFY(!readKey(key));
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
}

OV_TEST_MAIN(TestAuthKeychain)
#include "test_auth_keychain.moc"
