// The one sign-in entry of every screen and its dialogs: the port dialog, the
// offline dialog with its retry, no dialog for other outcomes, for a joined
// sign-in or for a screen that has gone; and the sign-out notice when the
// stored token stays behind. The app's own alert dialogs are driven in a real
// window; the flow's branches use stand-in dialogs that count their calls.

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/core/i18n/ui_text.h"
#include "tests/auth/fake_browser.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QHostAddress>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>
#include <QUrlQuery>

using namespace orvelle;
using orvelle::test::findItems;
using namespace orvelle::test;

namespace {

// A window with an empty root item, the screen the dialogs open over.
struct Screen {
    QQuickView view;
    // The Xs are filled in to make a unique name, and the file is deleted with this object, so the
    // QML source exists as long as the screen does.
    QTemporaryFile file{QDir::tempPath() + QStringLiteral("/ov-sign-in-XXXXXX.qml")};

    Screen() {
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        if (file.open()) {
            file.write("import QtQuick\nItem { }\n");
            // Closing writes the buffered text to disk before the view reads it. The name stays
            // valid, since the file is removed on destruction and not on close.
            file.close();
        }
        view.resize(800, 600);
        view.setSource(QUrl::fromLocalFile(file.fileName()));
        view.show();
        // A timeout here only warns. Whether the test may run is decided by the root check in
        // init().
        if (!QTest::qWaitForWindowExposed(&view))
            qWarning("the test window was never exposed");
    }
    QQuickItem* root() const { return view.rootObject(); }
    // The search starts at the window's content item, the parent of the root, so it also finds
    // dialog items placed beside the root and not inside it.
    QList<QQuickItem*> find(const QString& name) const { return findItems(view.contentItem(), name); }
};

// Result slot shared by a test and the coroutine that fills it. Both hold the shared pointer, so
// it outlives whichever ends first.
struct Collected {
    bool done = false;
    std::optional<LoginOutcome> outcome;
};

// Takes both arguments by value so that the coroutine frame owns them across the suspension. The
// outcome is stored before done is set, so a test that has seen done can read it. If the task
// throws, done stays false and the waiting test times out.
QCoro::Task<> collect(QCoro::Task<LoginOutcome> task, std::shared_ptr<Collected> out) {
    out->outcome = co_await std::move(task);
    out->done = true;
}

// Stand-in dialogs that count their calls.
struct CountingDialogs {
    int portInUse = 0;
    int offline = 0;
    int tokenKept = 0;
    // Answers are used up from the front, true meaning retry. Once the list is empty the answer is
    // false, so a flow that keeps failing ends and does not loop: {true} gives one retry, then a
    // close.
    QList<bool> offlineAnswers;

    // The lambdas capture this, so the object must stay in place until the sign-in that uses them
    // has ended.
    SignInDialogs dialogs() {
        SignInDialogs d;
        d.portInUse = [this](QQuickItem*) -> QCoro::Task<> {
            ++portInUse;
            co_return;
        };
        d.offline = [this](QQuickItem*) -> QCoro::Task<bool> {
            ++offline;
            const bool answer = offlineAnswers.isEmpty() ? false : offlineAnswers.takeFirst();
            co_return answer;
        };
        d.tokenKept = [this](QQuickItem*) -> QCoro::Task<> {
            ++tokenKept;
            co_return;
        };
        return d;
    }
};

// Builds the address the sign-in page would send the browser back to, with the state of this very
// sign-in. The state is copied still encoded, so a %26 in it stays %26 and does not split the new
// query. The port is spelled out and has to match LoopbackLogin::kPort.
QString callbackFor(const QUrl& startUrl) {
    const QUrlQuery query(startUrl);
    return QStringLiteral("http://localhost:47823/auth?state=") +
           query.queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded) + QStringLiteral("&code=code-51b0e6");
}

// The probe closes when the function returns, so asking does not keep the port occupied.
bool portFree() {
    QTcpServer probe;
    return probe.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort);
}

}  // namespace

class TestSignIn : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeService> _service;
    std::unique_ptr<FakeBrowser> _browser;
    // Shared with the store that makeAuth() hands to the service, so a test can make the store
    // fail after the service has taken ownership of it.
    std::shared_ptr<MemoryStoreState> _store;
    SignInService _signIn;
    std::unique_ptr<Screen> _screen;

    std::unique_ptr<AuthService> makeAuth();

private slots:
    void init();
    void cleanup();
    void portInUseShowsThePortDialog();
    void offlineDialogClosedIsCancelled();
    void offlineRetryRunsAWholeNewSignIn();
    void otherOutcomesShowNoDialog();
    void joinedSignInLeavesTheDialogToTheFirst();
    void goneScreenGetsNoDialog();
    void signOutTellsWhenTheStoredTokenStays();
};

// Needs the objects made by init(). Tests keep the result as a local, so it is destroyed before
// cleanup() waits for the port and resets the browser and service.
std::unique_ptr<AuthService> TestSignIn::makeAuth() {
    AuthService::Options options;
    options.store = std::make_unique<MemorySecureStore>(_store);
    options.openUrl = _browser->opener();
    options.focusWindow = [] {};
    return std::make_unique<AuthService>(_service->baseUrl(), HttpHeaders{}, std::move(options));
}

void TestSignIn::init() {
    _service = std::make_unique<FakeService>();
    _browser = std::make_unique<FakeBrowser>();
    _store = std::make_shared<MemoryStoreState>();
    _signIn = SignInService();
    // Sets the default answers on the new service. Tests that need a different exchange answer set
    // it afterwards.
    _signIn.script(*_service);
    _screen = std::make_unique<Screen>();
    QVERIFY(_screen->root());
}

void TestSignIn::cleanup() {
    // The order matters: browser runs still under way must end before the browser and service go,
    // and the port must be free or the next test's sign-in would meet a port in use.
    QTRY_COMPARE_WITH_TIMEOUT(_browser->finishedRuns, _browser->runs, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(portFree(), 5000);
    _screen.reset();
    _browser.reset();
    _service.reset();
}

void TestSignIn::portInUseShowsThePortDialog() {
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress(QHostAddress::LocalHost), LoopbackLogin::kPort));
    auto auth = makeAuth();
    auto out = std::make_shared<Collected>();
    // The task is held but not waited for, because the test itself has to click the dialog's
    // button. The QTRY macros below keep the event loop turning meanwhile.
    auto running1 = collect(signIn(_screen->root(), *auth), out);

    QTRY_COMPARE(_screen->find(QStringLiteral("appDialogText")).size(), 1);
    const QString text = _screen->find(QStringLiteral("appDialogText"))[0]->property("text").toString();
    QCOMPARE(text, UiText::loginPortInUse());
    QVERIFY(text.contains(QStringLiteral("47823")));
    const QList<QQuickItem*> buttons = _screen->find(QStringLiteral("appDialogAction"));
    QCOMPARE(buttons.size(), 1);
    // The sign-in reports its outcome only once the dialog is closed.
    QVERIFY(!out->done);

    QMetaObject::invokeMethod(buttons[0], "clicked");
    QTRY_VERIFY(out->done);
    QCOMPARE(out->outcome, LoginOutcome::portInUse);
    // The taken port is noticed before any page is opened, so the user is not sent to a page that
    // could not return.
    QVERIFY(_browser->opened.isEmpty());
    holder.close();
}

void TestSignIn::offlineDialogClosedIsCancelled() {
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"), FakeAnswer::drop());
    auto auth = makeAuth();
    auto out = std::make_shared<Collected>();
    auto running2 = collect(signIn(_screen->root(), *auth), out);

    QTRY_COMPARE(_screen->find(QStringLiteral("appDialogText")).size(), 1);
    QCOMPARE(_screen->find(QStringLiteral("appDialogText"))[0]->property("text").toString(), UiText::signInOffline());
    const QList<QQuickItem*> buttons = _screen->find(QStringLiteral("appDialogAction"));
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(buttons[1]->property("text").toString(), UiText::retry());

    // The plain button closes: the user chose not to go on.
    QMetaObject::invokeMethod(buttons[0], "clicked");
    QTRY_VERIFY(out->done);
    QCOMPARE(out->outcome, LoginOutcome::cancelled);
    // The outcome follows the user's answer, while the service still keeps the network failure as
    // the reason.
    QCOMPARE(auth->lastFailure(), LoginFailure::network);
    QCOMPARE(_browser->opened.size(), 1);
}

void TestSignIn::offlineRetryRunsAWholeNewSignIn() {
    // The first sign-in's exchange finds no service; the second one reaches it.
    _service->route("POST", QStringLiteral("/v1/auth/app-login/exchange")).call([this](const HttpServerRequest&) {
        // The number of start requests tells the two sign-ins apart: 1 drops the exchange, 2
        // answers it. Repeating only the exchange would leave the count at 1, and the next offline
        // answer, false, would end the flow without success.
        if (_service->count(QStringLiteral("/v1/auth/app-login/start")) < 2)
            return FakeAnswer::drop();
        return FakeAnswer::json(200, {{"token", _signIn.token.toStdString()}});
    });
    auto auth = makeAuth();
    CountingDialogs counting;
    counting.offlineAnswers = {true};
    SignInOptions options;
    options.toTranslate = true;
    auto out = std::make_shared<Collected>();
    auto running3 = collect(signIn(_screen->root(), *auth, options, counting.dialogs()), out);
    QTRY_VERIFY(out->done);

    QCOMPARE(out->outcome, LoginOutcome::success);
    QCOMPARE(counting.offline, 1);
    QCOMPARE(_browser->opened.size(), 2);
    QCOMPARE(auth->token(), _signIn.token);
}

void TestSignIn::otherOutcomesShowNoDialog() {
    // An error answer means the service was reached, so this must end as invalid and not as
    // offline.
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"),
                 FakeAnswer::json(400, {{"error", "app_login_invalid"}}));
    auto auth = makeAuth();
    CountingDialogs counting;
    auto out = std::make_shared<Collected>();
    auto running4 = collect(signIn(_screen->root(), *auth, {}, counting.dialogs()), out);
    QTRY_VERIFY(out->done);
    QCOMPARE(out->outcome, LoginOutcome::invalid);

    _browser->opens = false;
    auto cancelled = std::make_shared<Collected>();
    auto running5 = collect(signIn(_screen->root(), *auth, {}, counting.dialogs()), cancelled);
    QTRY_VERIFY(cancelled->done);
    QCOMPARE(cancelled->outcome, LoginOutcome::cancelled);

    // The same counter served both sign-ins, so the sum covers the refused exchange and the
    // browser that did not open.
    QCOMPARE(counting.portInUse + counting.offline, 0);
}

void TestSignIn::joinedSignInLeavesTheDialogToTheFirst() {
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"), FakeAnswer::drop());
    // The browser does not answer by itself, which holds the first sign-in open until the test
    // visits the callback, leaving time for a second one to join.
    _browser->idle = true;
    auto auth = makeAuth();
    CountingDialogs first;
    CountingDialogs second;
    auto a = std::make_shared<Collected>();
    auto b = std::make_shared<Collected>();
    auto running6 = collect(signIn(_screen->root(), *auth, {}, first.dialogs()), a);
    // The first sign-in must be waiting for its callback before the second starts, or there would
    // be nothing to join.
    QTRY_COMPARE(_browser->opened.size(), 1);
    auto running7 = collect(signIn(_screen->root(), *auth, {}, second.dialogs()), b);

    QCoro::Task<FakeBrowser::Page> visiting = _browser->visit(callbackFor(_browser->opened[0]));
    QTRY_VERIFY(a->done && b->done);
    QCOMPARE(first.offline, 1);
    QCOMPARE(second.offline, 0);
    // The first caller's dialog answered false, which turns the failure into cancelled. The joined
    // caller was not asked and gets the plain failed.
    QCOMPARE(a->outcome, LoginOutcome::cancelled);
    QCOMPARE(b->outcome, LoginOutcome::failed);
    QCOMPARE(_browser->opened.size(), 1);
    // Lets the page visit finish before the objects it uses are torn down.
    QCoro::waitFor(std::move(visiting));
}

void TestSignIn::goneScreenGetsNoDialog() {
    _service->on("POST", QStringLiteral("/v1/auth/app-login/exchange"), FakeAnswer::drop());
    _browser->idle = true;
    auto auth = makeAuth();
    CountingDialogs counting;
    // A child of the root, so it can be deleted while the window stays open.
    auto* screen = new QQuickItem(_screen->root());
    auto out = std::make_shared<Collected>();
    auto running8 = collect(signIn(screen, *auth, {}, counting.dialogs()), out);
    QTRY_COMPARE(_browser->opened.size(), 1);
    // Deleted in the middle of the sign-in, so the flow has to notice on resuming that its screen
    // is gone. With nobody to ask, the outcome stays failed and does not become cancelled.
    delete screen;

    QCoro::Task<FakeBrowser::Page> visiting = _browser->visit(callbackFor(_browser->opened[0]));
    QTRY_VERIFY(out->done);
    QCOMPARE(out->outcome, LoginOutcome::failed);
    QCOMPARE(counting.offline, 0);
    QCoro::waitFor(std::move(visiting));
}

void TestSignIn::signOutTellsWhenTheStoredTokenStays() {
    auto auth = makeAuth();
    CountingDialogs counting;
    QCoro::Task<LoginOutcome> login = auth->login();
    QCOMPARE(QCoro::waitFor(std::move(login)), LoginOutcome::success);

    // Set after the login, so only the removal during sign-out fails.
    _store->failRemove = true;
    QCoro::Task<SignOutResult> out = signOut(_screen->root(), *auth, counting.dialogs());
    const SignOutResult result = QCoro::waitFor(std::move(out));
    QVERIFY(result.storedTokenKept);
    QCOMPARE(counting.tokenKept, 1);
    // Although the stored copy stays, the service drops the token it holds and still sends the
    // logout request.
    QVERIFY(!auth->token());
    QCOMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);

    // A clean sign-out says nothing.
    _store->failRemove = false;
    QCoro::Task<LoginOutcome> again = auth->login();
    QCOMPARE(QCoro::waitFor(std::move(again)), LoginOutcome::success);
    QCoro::Task<SignOutResult> clean = signOut(_screen->root(), *auth, counting.dialogs());
    QVERIFY(!QCoro::waitFor(std::move(clean)).storedTokenKept);
    // The counter is carried over from the first sign-out, so 1 means the second added no notice.
    QCOMPARE(counting.tokenKept, 1);
}

OV_TEST_GUI_MAIN(TestSignIn)
#include "test_sign_in.moc"
