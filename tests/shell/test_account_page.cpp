// The account page in a window against the fake service: what the account
// answer shows, the stale banner and the load failure, sign-out closing every
// account page, the two layouts either side of 840, and the deletion
// confirmation handing a recording xdg-open (first on PATH) the deletion
// page. The grab of the two-column page is written next to this directory's
// build files.

#include "app/auth/auth_service.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/route_stack.h"
#include "app/shell/account_page.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/shell/plain_view.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// Drives real account pages in one window that lives for the whole run, while the fake service,
// the token store and the AuthService are rebuilt around each test. A test first sets the answer
// for the account route, then signIn builds the AuthService against it, and open pushes a page and
// waits for its refresh; the route has to come first because signing in already fetches. Checks
// look items up by name in the window and count requests at the service. The script below appends
// its first argument as one line to a log, which is how a launched URL is seen.
const QByteArray kOpener =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >> \"$OV_OPENER_LOG\"\n";

const QString kAccount = QStringLiteral("/v1/account");

// Gives scene coordinates, which QTest::mouseClick can take as window coordinates because the
// scene fills the view.
QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

}  // namespace

// QtTest calls initTestCase once, then init, the test and cleanup in that order for each test, and
// again for each data row, so no row inherits the service or sign-in of another.
class TestAccountPage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void record_data();
    void record();
    void staleBannerAfterAFailedRefresh();
    void signOutClosesEveryAccountPage();
    void columns_data();
    void columns();
    void deletion();
    void grab();

private:
    // Signs in with a stored token and waits for the first account answer.
    void signIn();
    void open();
    QQuickItem* find(const QString& name) const { return findItem(_view->contentItem(), name); }
    bool shows(const QString& name) const {
        QQuickItem* item = find(name);
        return item && item->isVisible();
    }
    // A missing item and an item with no text both give an empty string, so compare against a
    // non-empty text or check shows as well.
    QString text(const QString& name) const {
        QQuickItem* item = find(name);
        return item ? item->property("text").toString() : QString();
    }
    void tap(const QString& name);
    // Counts what is pushed above the root: 0 with no page, 1 with one account page, 2 with a
    // second page or the deletion dialog over it.
    int depth() const { return RouteStack::of(_view->rootObject())->depth(); }
    QStringList opened() const;

    QTemporaryDir _bin;
    PlainView _window;
    // Borrowed from _window, which owns the view; set once in initTestCase.
    QQuickView* _view = nullptr;
    std::unique_ptr<FakeService> _service;
    // Shared with the MemorySecureStore that AuthService owns, so a test can put a token in before
    // the service reads it.
    std::shared_ptr<MemoryStoreState> _store;
    std::unique_ptr<AuthService> _auth;
    QList<QString> _events;
};

void TestAccountPage::initTestCase() {
    // The texts are checked in their source form.
    setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN"));
    QVERIFY(_bin.isValid());
    QFile opener(_bin.filePath(QStringLiteral("xdg-open")));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write(kOpener);
    opener.close();
    // Without the execute bit the search through PATH would pass over the script.
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Both variables are set before anything is launched, since a child process inherits the
    // environment as it stands at its start. The script's directory goes in front of the old PATH
    // so that it wins over an installed xdg-open.
    qputenv("OV_OPENER_LOG", _bin.filePath(QStringLiteral("opened.log")).toUtf8());
    qputenv("PATH", (_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

    QVERIFY(_window.show(QSize(1000, 700)));
    _view = _window.view.get();
}

void TestAccountPage::init() {
    _service = std::make_unique<FakeService>();
    _service->on("POST", QStringLiteral("/v1/auth/logout"), FakeAnswer::json(200, {{"ok", true}}));
    _store = std::make_shared<MemoryStoreState>();
    _events.clear();
    // Drops launches logged by an earlier test, as deletion expects an empty log at first. The
    // resize after it undoes the widths that columns and grab leave behind.
    QFile::remove(qEnvironmentVariable("OV_OPENER_LOG"));
    _view->resize(1000, 700);
}

void TestAccountPage::cleanup() {
    // The pages were opened on *_auth, so they are popped and waited out before it is destroyed.
    // It goes in turn before the fake service it sends requests to.
    RouteStack::of(_view->rootObject())->popToFirst();
    QTRY_VERIFY(!find(QStringLiteral("accountBody")));
    _auth.reset();
    _service.reset();
}

void TestAccountPage::signIn() {
    // The key is derived from this service's own base URL, and the token must be in place before
    // load() runs, or there would be nothing to sign in with.
    _store->entries[AuthService::storageKeyFor(_service->baseUrl(), QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN))] =
        QStringLiteral("tok");
    AuthService::Options options;
    options.store = std::make_unique<MemorySecureStore>(_store);
    _auth = std::make_unique<AuthService>(_service->baseUrl(), HttpHeaders{{"X-OV-Client-Kind", "app"}},
                                          std::move(options));
    waitForOrThrow(_auth->load());
    QVERIFY(_auth->signedIn());
    // Being signed in does not mean that the account answer has arrived, so the request and then
    // its outcome are waited for. Either outcome ends the wait, because a 503 never yields an
    // account.
    QTRY_VERIFY(_service->count(kAccount) >= 1);
    QTRY_VERIFY(_auth->account() || _auth->stale());
}

void TestAccountPage::open() {
    // Counted before opening, so each call waits for its own refresh: with one request from
    // signIn, the first page brings the count to 2 and a second page to 3.
    const int before = _service->count(kAccount);
    openAccountPage(_view->rootObject(), *_auth, [this](const QString& name, const Json&) { _events << name; });
    QTRY_VERIFY(shows(QStringLiteral("accountBody")));
    // The page refreshes the account as it opens.
    QTRY_COMPARE(_service->count(kAccount), before + 1);
    QTRY_VERIFY(!_auth->signedIn() || _auth->account() || _auth->stale());
    // An account kept from signIn already satisfies the wait above, even with the refresh still
    // under way. This pause gives the new answer time to reach the page before a test checks it.
    QTest::qWait(50);
}

void TestAccountPage::tap(const QString& name) {
    QList<QQuickItem*> items = findItems(_view->contentItem(), name);
    QQuickItem* item = nullptr;
    for (QQuickItem* candidate : items) {
        if (candidate->isVisible())
            item = candidate;  // the topmost page's comes last
    }
    QVERIFY2(item, qPrintable(name));
    // The click goes to a position in the window and not to the item itself, so anything lying
    // over the item's centre would receive it instead.
    QTest::mouseClick(_view, Qt::LeftButton, {}, centreOf(item));
}

QStringList TestAccountPage::opened() const {
    QFile log(qEnvironmentVariable("OV_OPENER_LOG"));
    // The log exists only once the script has run, so failing to open it means that nothing was
    // launched. Skipping empty parts drops the piece after the last newline: "url\n" gives one
    // entry, not two.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void TestAccountPage::record_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("acquisition");  // the row's subtitle, or "" for no row
    QTest::addColumn<bool>("loadFailure");
    QTest::newRow("e-mail") << 200 << R"({"account":{"email":"ann@example.com"}})" << "ann@example.com" << ""
                            << false;
    QTest::newRow("no e-mail") << 200 << R"({"account":{}})" << "已登录" << "" << false;
    // A source the page does not know still shows the row, with the text for an unfilled one; the
    // row is absent only when the answer has no acquisition object, as in the two rows above.
    QTest::newRow("unknown source") << 200 << R"({"account":{"email":"b@x.io"},"acquisition":{"source":"fax"}})"
                                    << "b@x.io" << "未填写" << false;
    QTest::newRow("known source") << 200 << R"({"acquisition":{"source":"friend"}})" << "已登录" << "朋友推荐"
                                  << false;
    QTest::newRow("load failure") << 503 << "{}" << "已登录" << "" << true;
}

void TestAccountPage::record() {
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, identity);
    QFETCH(QString, acquisition);
    QFETCH(bool, loadFailure);
    // The same answer serves both the fetch made by signIn and the refresh made by open.
    _service->on("GET", kAccount, FakeAnswer::text(status, answer.toUtf8(), "application/json"));
    signIn();
    open();
    QCOMPARE(text(QStringLiteral("accountIdentityText")), identity);
    // Two names that differ slightly: accountAcquisition is tested for being visible, while
    // account-acquisition carries the subtitle.
    QCOMPARE(shows(QStringLiteral("accountAcquisition")), !acquisition.isEmpty());
    if (!acquisition.isEmpty()) {
        QQuickItem* row = find(QStringLiteral("account-acquisition"));
        QCOMPARE(row->property("subtitle").toString(), acquisition);
    }
    QCOMPARE(shows(QStringLiteral("accountLoadFailure")), loadFailure);
    QVERIFY(!shows(QStringLiteral("accountPlaceholder")));
    // Holds for the 503 row too: with no earlier account to fall back on, the page shows the load
    // failure and not the stale banner.
    QVERIFY(!shows(QStringLiteral("accountStale")));
    QVERIFY(shows(QStringLiteral("account-signout")));
    QVERIFY(shows(QStringLiteral("account-delete")));
}

void TestAccountPage::staleBannerAfterAFailedRefresh() {
    // Answers are used in order: the 200 goes to signIn and the 503 to the refresh made by open,
    // which leaves the first account on show but stale.
    _service->route("GET", kAccount)
        .answers({FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}}}), FakeAnswer::status(503)});
    signIn();
    open();
    QVERIFY(_auth->stale());
    QVERIFY(shows(QStringLiteral("accountStale")));
    // The time expected is that of the last good fetch, in local time and the default locale's
    // short format. Only containment is checked, since the banner has other words around it.
    const QString time = QLocale().toString(QDateTime::fromMSecsSinceEpoch(*_auth->accountFetchedAt()).time(),
                                            QLocale::ShortFormat);
    QVERIFY2(text(QStringLiteral("accountStaleText")).contains(time), qPrintable(text(QStringLiteral("accountStaleText"))));
    QCOMPARE(text(QStringLiteral("accountIdentityText")), QStringLiteral("ann@example.com"));
    QVERIFY(!shows(QStringLiteral("accountLoadFailure")));
    // Retry asks again and the banner goes with a good answer.
    _service->on("GET", kAccount, FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}}}));
    tap(QStringLiteral("accountStaleRetry"));
    QTRY_VERIFY(!shows(QStringLiteral("accountStale")));
}

void TestAccountPage::signOutClosesEveryAccountPage() {
    _service->on("GET", kAccount, FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}}}));
    signIn();
    open();
    open();
    // Shows that the second open really pushed another page, as a lookup by name could be met by
    // the first one.
    QCOMPARE(depth(), 2);
    tap(QStringLiteral("account-signout"));
    QTRY_COMPARE(depth(), 0);
    QVERIFY(!_auth->signedIn());
    // One sign-out must send one logout request, however many account pages are open.
    QTRY_COMPARE(_service->count(QStringLiteral("/v1/auth/logout")), 1);
    QTRY_VERIFY(!find(QStringLiteral("accountBody")));
}

void TestAccountPage::columns_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("two");
    // The two widths sit on either side of the switch: 840 itself already gives two columns.
    QTest::newRow("839") << 839 << false;
    QTest::newRow("840") << 840 << true;
}

void TestAccountPage::columns() {
    QFETCH(int, width);
    QFETCH(bool, two);
    _view->resize(width, 700);
    // The acquisition object is empty but present, which is enough for the section to appear and
    // be measured.
    _service->on("GET", kAccount,
                 FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}}, {"acquisition", Json::object()}}));
    signIn();
    open();
    QQuickItem* body = find(QStringLiteral("accountBody"));
    QVERIFY(body);
    QCOMPARE(body->width(), double(width));
    QCOMPARE(body->property("twoColumns").toBool(), two);
    QTRY_VERIFY(shows(QStringLiteral("accountAcquisition")));
    QQuickItem* acquisition = find(QStringLiteral("accountAcquisition"));
    QQuickItem* actions = find(QStringLiteral("accountActions"));
    // The row that just appeared is placed at the next layout pass.
    const auto a = [&] { return acquisition->mapToScene(QPointF(0, 0)); };
    // Mapped to the scene because the two items may have different parents. As lambdas, both
    // positions are read afresh on every retry of the waits below.
    const auto b = [&] { return actions->mapToScene(QPointF(0, 0)); };
    if (two) {
        // Side by side: the survey's section right of the 400-wide left column.
        QCOMPARE(find(QStringLiteral("accountLeftColumn"))->width(), 400.0);
        // Column width plus a gap of 20, less 1 for rounding: with the actions at x = 20, the
        // survey's section must start at 439 or further right.
        QTRY_VERIFY(a().x() >= b().x() + 400 + 20 - 1);
    } else {
        // One column: the survey's section above the account actions.
        QTRY_VERIFY(a().x() == b().x() && a().y() < b().y());
        QCOMPARE(acquisition->width(), actions->width());
    }
}

void TestAccountPage::deletion() {
    _service->on("GET", kAccount, FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}}}));
    signIn();
    open();
    QCOMPARE(accountDeletionUrl(), QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN "/accounts#delete"));
    QVERIFY(accountDeletionUrl().startsWith(QLatin1String("https://")));
    // Cancelled: nothing opens.
    tap(QStringLiteral("account-delete"));
    // The confirmation dialog is an entry on the route stack as well, so it raises the depth from
    // 1 to 2.
    QTRY_COMPARE(depth(), 2);
    QList<QQuickItem*> buttons = findItems(_view->contentItem(), QStringLiteral("appDialogAction"));
    QCOMPARE(buttons.size(), 2);
    // The first button cancels and the last one confirms.
    QTest::mouseClick(_view, Qt::LeftButton, {}, centreOf(buttons[0]));
    QTRY_COMPARE(depth(), 1);
    // The dialog is gone from the window before the next one.
    QTRY_VERIFY(findItems(_view->contentItem(), QStringLiteral("appDialogAction")).isEmpty());
    // A launch that should not happen cannot be waited for, so this leaves time for a stray script
    // run to write its log.
    QTest::qWait(200);
    QCOMPARE(opened(), QStringList());
    // Confirmed: exactly the deletion page, and the page stays.
    tap(QStringLiteral("account-delete"));
    QTRY_COMPARE(depth(), 2);
    buttons = findItems(_view->contentItem(), QStringLiteral("appDialogAction"));
    QTRY_VERIFY(buttons.size() >= 2);
    QTest::mouseClick(_view, Qt::LeftButton, {}, centreOf(buttons.last()));
    // Retried because the script runs as a separate process. Comparing the whole list also catches
    // a second launch or a different address.
    QTRY_COMPARE(opened(), QStringList{accountDeletionUrl()});
    QCOMPARE(depth(), 1);
    // Confirming only hands over the page's address; the session in the app stays as it was.
    QVERIFY(_auth->signedIn());
}

void TestAccountPage::grab() {
    _view->resize(1100, 700);
    _service->on("GET", kAccount,
                 FakeAnswer::json(200, {{"account", {{"email", "ann@example.com"}}},
                                        {"acquisition", {{"source", "youtube"}}}}));
    signIn();
    open();
    QVERIFY(find(QStringLiteral("accountBody"))->property("twoColumns").toBool());
    // Lets the page finish drawing and settling before the picture is taken.
    QTest::qWait(300);
    const QImage image = _view->grabWindow();
    QVERIFY(!image.isNull());
    // QImage::save does not create directories, so the artifact directory must already exist.
    QVERIFY(image.save(QDir(QStringLiteral(OV_ACQUISITION_ARTIFACT_DIR)).filePath(QStringLiteral("account-page.png"))));
}

// QQuickView needs a GUI application object, hence QGuiApplication.
OV_TEST_MAIN_IMPL(QGuiApplication, TestAccountPage)
#include "test_account_page.moc"
