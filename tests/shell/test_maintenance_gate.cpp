// The maintenance gate in the real root view: the service's maintenance
// replies (served by the fake service, read by a watching client) raise
// dialogs, one per expected end and one at a time, in the UI locale's
// language; and the dialog's texts on their own. A grab of the English dialog
// is kept in the build tree.

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/maintenance_gate.h"
#include "host/channel_hub.h"
#include "ov_protocol/maintenance_watch.h"
#include "tests/support/fake_service.h"
#include "tests/support/maintenance_replies.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <memory>

// Drives the maintenance gate with real replies: the fake service answers 503, the watching client
// reads the answer, and the gate found in the started root view raises a dialog that the tests
// wait for, read and click. The text and key tests call plain functions and use no window. The
// other tests share one window, client and gate, and the gate remembers the keys it has shown, so
// each test that expects a dialog uses an eta no earlier one used. Their order matters: the first
// counts the keys, and the last deletes the root and the gate with it.
extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using namespace orvelle::test;

namespace {

// The expected wording is spelled out here, not taken from the app, so a changed text in the app
// fails the comparisons.
const QString kServiceRow = QStringLiteral("Translation and account services are temporarily unavailable.");
const QString kLaterRow = QStringLiteral("Please try again later.");

// The zone is given explicitly. Without it QDateTime means local time, and whether an eta is ahead
// or passed would depend on the machine's zone.
QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

// An item's own opacity says nothing about its ancestors', so a dialog still fading in can hold a
// button with opacity 1. The walk up to the scene's root catches that. A null item gives true, so
// callers must pass an item they have found.
bool shownInScene(const QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0)
            return false;
    }
    return true;
}

}  // namespace

class TestMaintenanceGate : public QObject {
    Q_OBJECT

    ChannelHub _hub;
    // Declared after the hub and so destroyed before it: the app started in this window was given
    // the hub's app side.
    std::unique_ptr<QQuickWindow> _window;
    FakeService _fake;
    // The client is not handed to the app or the gate anywhere in this class; a notice it reads
    // has to reach the gate without a connection made here.
    std::unique_ptr<MaintenanceWatchClient> _client;
    // The gate belongs to the root's item tree. The pointer turns null when the root is deleted,
    // which openDialogs() and the last test rely on.
    QPointer<MaintenanceGate> _gate;

    // One reply of the fake service, read through the watching client.
    void reply(const std::optional<QString>& eta) {
        _fake.on("GET", QStringLiteral("/v1/account"),
                 FakeAnswer::text(503, maintenanceBody(eta), "application/json; charset=utf-8"));
        HttpRequest request;
        request.url = _fake.url(QStringLiteral("/v1/account"));
        auto sending = _client->send(request);
        const auto answer = settle(sending);
        // A 503 comes back as an answer with a status, not as an error: watching for maintenance
        // does not take the reply away from the sender.
        QVERIFY2(answer.value, qPrintable(describe(answer.error)));
        QCOMPARE(answer.value->status, 503);
    }

    // The gate's dialogs that are open now.
    QList<AppDialog*> openDialogs() const {
        QList<AppDialog*> out;
        if (!_gate)
            return out;
        // The search covers the gate's whole object tree and can also find a dialog that has
        // closed but is not deleted yet, hence the isOpen() filter.
        for (AppDialog* dialog : _gate->findChildren<AppDialog*>()) {
            if (dialog->isOpen())
                out << dialog;
        }
        return out;
    }

    // Waits for exactly one open dialog and returns it.
    AppDialog* theDialog() {
        QList<AppDialog*> open;
        // Each poll reads the list again and leaves the last result in `open`. Null means that 5
        // seconds passed without a moment with exactly one open dialog, so two dialogs at once
        // fail as well as none.
        if (!QTest::qWaitFor([&] { return (open = openDialogs()).size() == 1; }, 5000))
            return nullptr;
        return open.first();
    }

    static QString titleOf(AppDialog* dialog) { return dialog->popup()->property("title").toString(); }
    static QString textOf(AppDialog* dialog) { return dialog->popup()->property("text").toString(); }

    // The dialog's one button, once it is on screen.
    QQuickItem* buttonOf(AppDialog* dialog) {
        QQuickItem* content = dialog->popup()->property("contentItem").value<QQuickItem*>();
        // Starting one level above the content item also reaches items beside it, such as buttons
        // in a footer.
        QQuickItem* frame = content ? content->parentItem() : nullptr;
        QList<QQuickItem*> buttons;
        (void)QTest::qWaitFor(
            [&] {
                // A button can exist before it is laid out or faded in. Without the width and
                // visibility conditions the click could be aimed at the wrong point.
                buttons = findItems(frame, QStringLiteral("appDialogAction"));
                return buttons.size() == 1 && shownInScene(buttons.first()) && buttons.first()->width() > 0;
            },
            5000);
        return buttons.size() == 1 ? buttons.first() : nullptr;
    }

    void clickClose(AppDialog* dialog) {
        // Closing may delete the dialog, so the wait below takes a null pointer as closed and does
        // not touch a dead object.
        QPointer<AppDialog> watched(dialog);
        QQuickItem* button = buttonOf(dialog);
        QVERIFY(button);
        QTest::qWait(300);  // the dialog's entry transition
        // The click is sent to the window, so the button's local centre is mapped to scene
        // coordinates first.
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(_window.get(), Qt::LeftButton, {}, centre.toPoint());
        QTRY_VERIFY(!watched || !watched->isOpen());
    }

    AppSettings& settings() { return _window->findChild<OrvelleAppState*>()->services()->settings(); }

private slots:
    void initTestCase() {
        _client = std::make_unique<MaintenanceWatchClient>(std::make_unique<QtHttpClient>());
        _window = std::make_unique<QQuickWindow>();
        _window->resize(900, 640);
        QCOMPARE(orvelle_app_start(_window.get(), &_hub.appSide()), 0);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // The shell appears some time after the start. The gate is looked up only once, so this
        // wait has to come first.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(_window->contentItem(), "desktopShell") != nullptr, 10'000);
        _gate = qobject_cast<MaintenanceGate*>(findItem(_window->contentItem(), "maintenanceGate"));
        QVERIFY(_gate);
        QVERIFY(openDialogs().isEmpty());
    }

    void texts_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("eta");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // 22:30 at +08:00 is 14:30 UTC on the same day, the time that the expected texts show.
        const QString mar5 = QStringLiteral("2026-03-05T22:30:00+08:00");
        const QString en = QStringLiteral("Maintenance in progress");
        const QString zh = QStringLiteral("维护中");
        // One minute before the eta still counts as ahead.
        QTest::newRow("en, ahead") << "en" << mar5 << utc(2026, 3, 5, 14, 29) << en
                                   << kServiceRow + "\n\nExpected back Mar 5, 2026 at 14:30 UTC.\n\n" +
                                          kLaterRow;
        QTest::newRow("zh-CN, ahead")
            << "zh-CN" << mar5 << utc(2026, 3, 1, 0, 0) << zh
            << QStringLiteral(
                   "翻译与账户服务暂时不可用。\n\n预计恢复：2026年3月5日 14:30 UTC\n\n请稍后重试。");
        // zh-TW expects the same Chinese wording as zh-CN, while the ja row below falls back to
        // English.
        QTest::newRow("zh-TW, passed") << "zh-TW" << mar5 << utc(2026, 3, 6, 0, 0) << zh
                                       << QStringLiteral(
                                              "维护仍在继续。\n\n翻译与账户服务暂时不可用。\n\n原预计恢复：20"
                                              "26年3月5日 14:30 UTC\n\n请稍后重试。");
        QTest::newRow("ja, passed") << "ja" << mar5 << utc(2026, 3, 6, 0, 0) << en
                                    << "Maintenance is continuing.\n\n" + kServiceRow +
                                           "\n\nPreviously expected back Mar 5, 2026 at 14:30 UTC.\n\n" +
                                           kLaterRow;
        // An eta that is not after now has passed.
        QTest::newRow("eta now") << "en"
                                 << "2027-11-09T03:07:00Z" << utc(2027, 11, 9, 3, 7) << en
                                 << "Maintenance is continuing.\n\n" + kServiceRow +
                                        "\n\nPreviously expected back Nov 9, 2027 at 03:07 UTC.\n\n" +
                                        kLaterRow;
        // Only the time is padded: 3:07 becomes 03:07.
        QTest::newRow("zh, leading zeros")
            << "zh-CN"
            << "2027-11-09T03:07:00Z" << utc(2027, 1, 1, 0, 0) << zh
            << QStringLiteral(
                   "翻译与账户服务暂时不可用。\n\n预计恢复：2027年11月9日 03:07 UTC\n\n请稍后重试。");
        // A null string stands for a notice without an eta; texts() tests isNull(), so an empty
        // but non-null string would be parsed instead.
        QTest::newRow("en, no eta") << "en" << QString() << utc(2027, 1, 1, 0, 0) << en
                                    << kServiceRow + "\n\n" + kLaterRow;
        QTest::newRow("zh, no eta") << "zh-TW" << QString() << utc(2027, 1, 1, 0, 0) << zh
                                    << QStringLiteral("翻译与账户服务暂时不可用。\n\n请稍后重试。");
    }
    void texts() {
        QFETCH(QString, locale);
        QFETCH(QString, eta);
        QFETCH(QDateTime, now);
        QFETCH(QString, title);
        QFETCH(QString, text);
        MaintenanceInfo notice;
        if (!eta.isNull()) {
            notice.eta = MaintenanceInfo::parseEta(eta.toStdString());
            QVERIFY(notice.eta);
        }
        QCOMPARE(maintenanceTitle(locale), title);
        QCOMPARE(maintenanceText(notice, locale, now), text);
    }

    void keys() {
        QCOMPARE(maintenanceNoticeKey(MaintenanceInfo{}), QStringLiteral("unknown"));
        // One instant, one key, whatever offset it was written with.
        const auto a = MaintenanceInfo::parseEta(std::string("2026-03-05T22:30:00+08:00"));
        const auto b = MaintenanceInfo::parseEta(std::string("2026-03-05T14:30:00Z"));
        QCOMPARE(maintenanceNoticeKey(MaintenanceInfo{a}), maintenanceNoticeKey(MaintenanceInfo{b}));
        // Had both etas failed to parse, their keys would be equal too; this rules out that empty
        // match.
        QVERIFY(maintenanceNoticeKey(MaintenanceInfo{a}) != QStringLiteral("unknown"));
    }

    // Two replies with one eta give one dialog; a later eta waits until it
    // is closed, then gets its own.
    void oneDialogPerEta() {
        // The gate takes the current time itself, so a far future eta keeps the wording at
        // "Expected back". The seconds are dropped: 03:04:05 shows as 03:04.
        reply(QStringLiteral("2099-01-02T03:04:05Z"));
        reply(QStringLiteral("2099-01-02T03:04:05Z"));
        AppDialog* first = theDialog();
        QVERIFY(first);
        QCOMPARE(titleOf(first), QStringLiteral("Maintenance in progress"));
        QCOMPARE(textOf(first), kServiceRow + "\n\nExpected back Jan 2, 2099 at 03:04 UTC.\n\n" + kLaterRow);
        QVERIFY(_gate->showing());
        QQuickItem* button = buttonOf(first);
        QVERIFY(button);
        QCOMPARE(button->property("text").toString(), QCoreApplication::translate("QPlatformTheme", "Close"));
        QVERIFY(!button->property("highlighted").toBool());

        QTest::qWait(400);  // the entry transition, and time for a second dialog that must not come
        QCOMPARE(openDialogs().size(), 1);
        const QImage grab = _window->grabWindow();
        QVERIFY(!grab.isNull());
        QVERIFY(QDir().mkpath(QStringLiteral(OV_MAINTENANCE_ARTIFACT_DIR)));
        const QString shot = QDir(QStringLiteral(OV_MAINTENANCE_ARTIFACT_DIR))
                                 .filePath(QStringLiteral("maintenance-dialog.png"));
        QVERIFY2(grab.save(shot), qPrintable(shot));

        // A new eta while the first dialog is open must neither open a second one nor change the
        // text already shown.
        reply(QStringLiteral("2099-01-02T05:00:00Z"));
        QTest::qWait(400);
        QCOMPARE(openDialogs(), QList<AppDialog*>{first});
        QCOMPARE(textOf(first), kServiceRow + "\n\nExpected back Jan 2, 2099 at 03:04 UTC.\n\n" + kLaterRow);

        clickClose(first);
        // No further reply is sent: closing the first dialog is what lets the waiting notice
        // through.
        AppDialog* second = theDialog();
        QVERIFY(second);
        QVERIFY(second != first);
        QCOMPARE(textOf(second), kServiceRow + "\n\nExpected back Jan 2, 2099 at 05:00 UTC.\n\n" + kLaterRow);
        clickClose(second);
        QTRY_VERIFY(!_gate->showing());
        QTest::qWait(300);
        QVERIFY(openDialogs().isEmpty());
        // Three replies leave two keys, because the repeated eta adds none.
        QCOMPARE(_gate->shownKeys().size(), 2);
    }

    void noticeWithoutEta() {
        reply(std::nullopt);
        AppDialog* dialog = theDialog();
        QVERIFY(dialog);
        QCOMPARE(textOf(dialog), kServiceRow + "\n\n" + kLaterRow);
        QVERIFY(_gate->shownKeys().contains(QStringLiteral("unknown")));
        clickClose(dialog);
        // Another reply without an eta is the same notice: nothing more.
        reply(std::nullopt);
        QTest::qWait(400);
        QVERIFY(openDialogs().isEmpty());
    }

    void localeChoosesTheTexts() {
        settings().setUiLanguage(QStringLiteral("zh-TW"));
        // The reply must wait for the locale to change, or the dialog could be built in the old
        // language.
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("zh-TW"));
        reply(QStringLiteral("2026-03-05T22:30:00+08:00"));
        AppDialog* chinese = theDialog();
        QVERIFY(chinese);
        QCOMPARE(titleOf(chinese), QStringLiteral("维护中"));
        // Whether this eta is ahead depends on the day the test runs. The check starts at the
        // colon, which both wordings share, and the next one accepts either first row.
        QVERIFY2(textOf(chinese).contains(QStringLiteral("：2026年3月5日 14:30 UTC")),
                 qPrintable(textOf(chinese)));
        QVERIFY(textOf(chinese).startsWith(QStringLiteral("维护仍在继续。")) ||
                textOf(chinese).startsWith(QStringLiteral("翻译与账户服务暂时不可用。")));
        clickClose(chinese);
        QTRY_VERIFY(!_gate->showing());

        settings().setUiLanguage(QStringLiteral("ja"));
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("ja"));
        // Long passed: the first row and "previously".
        reply(QStringLiteral("2001-02-03T04:05:06-01:00"));
        AppDialog* english = theDialog();
        QVERIFY(english);
        QCOMPARE(titleOf(english), QStringLiteral("Maintenance in progress"));
        QCOMPARE(textOf(english), "Maintenance is continuing.\n\n" + kServiceRow +
                                      "\n\nPreviously expected back Feb 3, 2001 at 05:05 UTC.\n\n" +
                                      kLaterRow);
        clickClose(english);
        QTRY_VERIFY(!_gate->showing());
        settings().setUiLanguage(QStringLiteral("en"));
    }

    // The root goes while a dialog is open: the gate's wait ends without it,
    // and later notices reach nothing that is gone.
    void rootGoneWithTheDialogOpen() {
        reply(QStringLiteral("2099-07-08T09:10:00Z"));
        QPointer<AppDialog> dialog = theDialog();
        QVERIFY(dialog);
        QPointer<QQuickItem> root = _gate->parentItem();
        QVERIFY(root);
        delete root.data();
        // The gate goes at once with the root, while the dialog may need the event loop to finish,
        // so only the dialog is waited for.
        QVERIFY(!_gate);
        QTRY_VERIFY(!dialog);
        QTest::qWait(200);
        // The client outlives the root and must still read its 503 with no gate left to show it.
        reply(QStringLiteral("2099-07-08T10:00:00Z"));
        QTest::qWait(200);
    }
};

OV_TEST_GUI_MAIN(TestMaintenanceGate)
#include "test_maintenance_gate.moc"
