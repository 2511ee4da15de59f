// The whole program's menu bar: the host's window and channels with App
// started in process as the host starts it, keys sent as real key events to
// the window. Signed in by a token kept in a real Secret Service, against the
// fake Orvelle service; the host's recent list is seeded with real files.
// Grabs of the window are written next to this directory's build files.

#include "app/core/app_dialog.h"
#include "app/core/desktop_player_commands.h"
#include "app/core/desktop_window.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/core/tabs/tabs_model.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/mac_menu_bar.h"
#include "app/shell/open_dialog.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QFile>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kToken = QStringLiteral("tok-e2e-menu-7d21");

void grab(QQuickWindow& window, const char* name) {
    window.grabWindow().save(QStringLiteral(OV_E2E_ARTIFACT_DIR "/") + QString::fromLatin1(name));
}

// Presses on the middle of `item` with the real mouse.
void click(QQuickWindow& window, QQuickItem* item) {
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
}

// The bar's entry of the menu titled `title`.
QQuickItem* menuTitle(QQuickWindow& window, const QString& title) {
    QQuickItem* bar = findItem(window.contentItem(), QStringLiteral("menuBarItems"));
    if (!bar)
        return nullptr;
    for (QQuickItem* item : bar->findChildren<QQuickItem*>()) {
        if (item->inherits("QQuickMenuBarItem") && item->property("text").toString() == title)
            return item;
    }
    return nullptr;
}

// A menu item by its object name, shown (its menu open).
QQuickItem* shownItem(QQuickWindow& window, const QString& name) {
    for (QQuickItem* item : findItems(window.contentItem(), name)) {
        if (item->isVisible() && item->window() && item->width() > 0)
            return item;
    }
    return nullptr;
}

// The entry of a submenu titled `title` in an open menu.
void allItems(QQuickItem* root, QList<QQuickItem*>& out) {
    out << root;
    for (QQuickItem* child : root->childItems())
        allItems(child, out);
}

QQuickItem* shownSubmenu(QQuickWindow& window, const QString& title) {
    QList<QQuickItem*> items;
    allItems(window.contentItem(), items);
    for (QQuickItem* item : items) {
        if (item->inherits("QQuickMenuItem") && item->isVisible() && item->property("subMenu").value<QObject*>() &&
            item->property("text").toString() == title)
            return item;
    }
    return nullptr;
}

}  // namespace

class TestE2eMenuBar : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run this test through run-with-keyring");
    }

    void menuBarOverTheWholeProgram() {
        FakeService fake;
        const QString stored = keepTokenInKeyring(fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        QTemporaryDir files;
        const QString salt = files.filePath(QStringLiteral("Salt & Pepper.mkv"));
        const QString other = files.filePath(QStringLiteral("other.mp4"));
        for (const QString& path : {other, salt}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        HostedApp app;
        // Noted as App notes what it opens, newest last.
        for (const QString& path : {other, salt})
            app.hub.appSide().invoke(QString::fromLatin1(kWindowChannel), QStringLiteral("noteRecent"), path, {});
        QVERIFY(app.start());
        QQuickWindow& window = app.window;
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTRY_VERIFY_WITH_TIMEOUT(findItem(window.contentItem(), "macMenuBar") != nullptr, 20'000);
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state && state->menuBar() && state->shell());
        MacMenuBar& bar = *state->menuBar();
        QQuickItem* popup = findItem(window.contentItem(), QStringLiteral("menuBarItems"));
        QVERIFY(popup);
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(DesktopWindowState::instance().titlebarInset(), 0);

        // ---- no video: the player's items are disabled, the panel item reads "hide"
        click(window, menuTitle(window, UiText::menuSubtitles()));
        QTRY_VERIFY(shownItem(window, QStringLiteral("panel")));
        QQuickItem* panel = shownItem(window, QStringLiteral("panel"));
        QCOMPARE(panel->property("text").toString(), UiText::menuHidePanel());
        QVERIFY(!panel->isEnabled());
        QVERIFY(!shownItem(window, QStringLiteral("translation"))->isEnabled());
        QVERIFY(!shownItem(window, QStringLiteral("subtitleSettings"))->isEnabled());
        grab(window, "menu-subtitles.png");
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_VERIFY(!shownItem(window, QStringLiteral("panel")));
        // Closed by Escape with the pointer still over its title, the menu
        // opens again at the next click there, and a click on the title of
        // the open menu closes it.
        click(window, menuTitle(window, UiText::menuSubtitles()));
        QTRY_VERIFY(shownItem(window, QStringLiteral("panel")));
        click(window, menuTitle(window, UiText::menuSubtitles()));
        QTRY_VERIFY(!shownItem(window, QStringLiteral("panel")));
        QTest::qWait(300);
        QVERIFY(!shownItem(window, QStringLiteral("panel")));
        for (const char* id : {"togglePlay", "back10", "forward10", "exportSubtitles"})
            QVERIFY2(!bar.enabled(QString::fromLatin1(id)), id);

        // ---- Open Recent lists the host's files by name and opens one from the library
        QTRY_COMPARE(bar.recent(), (QStringList{"Salt && Pepper.mkv", "other.mp4"}));
        click(window, menuTitle(window, UiText::menuFile()));
        QTRY_VERIFY(shownSubmenu(window, UiText::menuOpenRecent()));
        click(window, shownSubmenu(window, UiText::menuOpenRecent()));
        QTRY_VERIFY(shownItem(window, QStringLiteral("recent0")));
        grab(window, "menu-open-recent.png");
        // The label reads as the file is named: the "&" is no mnemonic mark.
        QQuickItem* first = shownItem(window, QStringLiteral("recent0"));
        QList<QQuickItem*> drawn;
        allItems(first, drawn);
        // The item draws the name as plain text, one "&" where the name has one.
        QStringList labels;
        for (QQuickItem* child : drawn) {
            if (child->objectName() == QLatin1String("recentName"))
                labels << child->property("text").toString();
        }
        QCOMPARE(labels, QStringList{"Salt & Pepper.mkv"});
        click(window, first);
        QTRY_COMPARE(state->tabs()->current().localPath.value_or(QString()), salt);
        QCOMPARE(state->tabs()->current().via.value_or(QString()), QStringLiteral("library"));

        // ---- "清除菜单" empties it
        bar.pick(QStringLiteral("clearRecent"));
        QTRY_VERIFY(bar.recent().isEmpty());
        QVERIFY(!bar.enabled(QStringLiteral("clearRecent")));

        // ---- Ctrl+O asks for the Open dialog
        QSignalSpy openAsked(state->shell(), &DesktopShell::openDialogRequested);
        QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
        QTRY_COMPARE(openAsked.size(), 1);
        auto* request = openAsked.first().first().value<FilePickRequest*>();
        QVERIFY(request);
        request->cancel();

        // ---- Ctrl+W with a dialog open closes only the dialog
        QQuickItem* home = findItem(window.contentItem(), QStringLiteral("macMenuBar"));
        auto noActions = [](AppDialog&) { return QList<AppDialogAction*>{}; };
        QPointer<AppDialog> dialog = openAppDialog(home, appAlertDialog(QStringLiteral("A"), QStringLiteral("a"), noActions));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isOpen());
        QCOMPARE(RouteStack::of(&window)->depth(), 1);
        QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY(!dialog || !dialog->isOpen());
        QTest::qWait(200);
        QVERIFY(window.isVisible());

        // ---- with a dialog open, the bar stays usable, and "设置…" closes the dialog first
        dialog = openAppDialog(home, appAlertDialog(QStringLiteral("B"), QStringLiteral("b"), noActions));
        QTRY_VERIFY(dialog && dialog->isOpen());
        click(window, menuTitle(window, QStringLiteral("Orvelle")));
        QTRY_VERIFY(shownItem(window, QStringLiteral("settings")));
        grab(window, "menu-over-dialog.png");
        QVERIFY(dialog && dialog->isOpen());
        click(window, shownItem(window, QStringLiteral("settings")));
        QTRY_VERIFY(!dialog || !dialog->isOpen());
        // ... and the settings page opens over the home instead.
        QTRY_VERIFY(shownItem(window, QStringLiteral("settingsPage")));
        QCOMPARE(RouteStack::of(&window)->depth(), 1);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_COMPARE(RouteStack::of(&window)->depth(), 0);

        // ---- Ctrl+, opens the settings page; Ctrl+/ the keyboard shortcuts
        QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(shownItem(window, QStringLiteral("settingsPage")));
        QCOMPARE(RouteStack::of(&window)->depth(), 1);
        grab(window, "menu-settings-key.png");
        QTest::keyClick(&window, Qt::Key_Slash, Qt::ControlModifier);
        QTRY_VERIFY(shownItem(window, QStringLiteral("shortcutsList")));
        // The shortcuts come from the menu: what was open over the home closed first.
        QTRY_VERIFY(!shownItem(window, QStringLiteral("settingsPage")));
        QCOMPARE(RouteStack::of(&window)->depth(), 1);
        grab(window, "menu-shortcuts-key.png");
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_COMPARE(RouteStack::of(&window)->depth(), 0);

        // ---- F11: full screen, the item's label, the bar hides and comes back
        const QString enter = bar.text(QStringLiteral("fullscreen"));
        QCOMPARE(enter, UiText::menuEnterFullScreen());
        QTest::keyClick(&window, Qt::Key_F11);
        QTRY_VERIFY(DesktopWindowState::instance().nativeFullscreen());
        QCOMPARE(bar.text(QStringLiteral("fullscreen")), UiText::menuExitFullScreen());
        QTRY_VERIFY(!popup->isVisible());
        grab(window, "menu-fullscreen.png");
        QTest::keyClick(&window, Qt::Key_F11);
        QTRY_VERIFY(!DesktopWindowState::instance().nativeFullscreen());
        QCOMPARE(bar.text(QStringLiteral("fullscreen")), enter);
        QTRY_VERIFY(popup->isVisible());

        // ---- published commands: the Playback items call them
        QStringList calls;
        QObject owner;
        DesktopPlayerCommands commands;
        commands.togglePlay = [&calls] { calls << QStringLiteral("togglePlay"); };
        commands.seekBy = [&calls](int s) { calls << QStringLiteral("seekBy %1").arg(s); };
        commands.toggleFullscreen = [] {};
        commands.openSubtitleSettings = [] {};
        commands.playing = true;
        DesktopPlayerCommands::publish(&owner, commands);
        for (const char* id : {"togglePlay", "back10", "forward10"}) {
            click(window, menuTitle(window, UiText::menuPlayback()));
            QTRY_VERIFY(shownItem(window, QString::fromLatin1(id)));
            QQuickItem* item = shownItem(window, QString::fromLatin1(id));
            QVERIFY(item->isEnabled());
            if (QByteArray(id) == "togglePlay")
                QCOMPARE(item->property("text").toString(), UiText::menuPause());
            click(window, item);
            QTRY_VERIFY(!shownItem(window, QString::fromLatin1(id)));
        }
        QCOMPARE(calls, (QStringList{"togglePlay", "seekBy -10", "seekBy 10"}));
        DesktopPlayerCommands::publish(&owner, std::nullopt);

        // ---- the fourth App item follows the sign-in
        AuthService& auth = state->services()->auth();
        QTRY_VERIFY(auth.signedIn());
        QCOMPARE(bar.text(QStringLiteral("account")), UiText::menuAccount());
        QCoro::Task<SignOutResult> leaving = auth.logout();
        settle(leaving);
        QVERIFY(!auth.signedIn());
        QCOMPARE(bar.text(QStringLiteral("account")), UiText::menuSignIn());
        grab(window, "menu-bar.png");
    }
};

OV_TEST_GUI_MAIN(TestE2eMenuBar)
#include "test_e2e_menu_bar.moc"
