/*
 * Builds the table of menu texts, enabled states and keys, and turns a chosen id into an action.
 * `_rebuild` refills the table and the recent lists as a whole and announces them once at the end.
 * `pick` tests an id against that same table and then runs a player command, a window action, a
 * web page or something that opens over the home. Most of what opens over the home goes through
 * `_fromMenu`, which needs a view and first closes whatever is open there. Work that has to be
 * awaited is started in `_tasks`.
 */
#include "app/shell/mac_menu_bar.h"

#include "app/auth/auth_service.h"
#include "app/core/base/async.h"
#include "app/core/desktop_window.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/open_external.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/local_names.h"
#include "app/core/route_stack.h"
#include "app/player/screen_services.h"
#include "app/shell/contact_support.h"
#include "app/shell/desktop_about.h"
#include "app/shell/desktop_library.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/settings_page.h"
#include "app/shell/shell_pages.h"
#include "app/shell/update_actions.h"

namespace orvelle {

namespace {

const QString kText = QStringLiteral("text");
const QString kEnabled = QStringLiteral("enabled");
const QString kKeys = QStringLiteral("keys");


// Calling an empty std::function throws, so a command the player left unset, or the null passed
// when there is no player, becomes a no-op here.
void call(const std::function<void()>& action) {
    if (action)
        action();
}

}  // namespace

MacMenuBar::MacMenuBar(ScreenServices& services, MacWindow& window, Pick onPick, Open onOpen, QObject* parent)
    : QObject(parent), _services(services), _window(window), _onPick(std::move(onPick)), _onOpen(std::move(onOpen)) {
    DesktopWindowState& state = DesktopWindowState::instance();
    connect(&desktopPlayerCommands(), &DesktopPlayerCommandsNotifier::changed, this, &MacMenuBar::_rebuild);
    connect(&state, &DesktopWindowState::recentDocumentsChanged, this, &MacMenuBar::_rebuild);
    connect(&state, &DesktopWindowState::nativeFullscreenChanged, this, &MacMenuBar::_rebuild);
    connect(&_services.auth(), &AuthService::changed, this, &MacMenuBar::_rebuild);
    // The first build comes before the request for recent documents, so the items exist without
    // waiting for the host; a later change of that list rebuilds them through the connection
    // above.
    _rebuild();
    _tasks.start(_window.refreshRecent(), "menu recent documents");
}

void MacMenuBar::setView(QQuickItem* view) {
    if (_view == view)
        return;
    // Without this, the old view's destruction would later report the menu bar as hidden while its
    // successor is on show.
    if (_view)
        disconnect(_view, &QObject::destroyed, this, nullptr);
    _view = view;
    DesktopWindowState::instance().setMenuBarShown(view != nullptr);
    // `_view` clears itself when the view is destroyed, but the shared shown flag does not, so it
    // is reset by hand.
    if (view)
        connect(view, &QObject::destroyed, this, [] { DesktopWindowState::instance().setMenuBarShown(false); });
    emit viewChanged();
}

// "R&B.mkv" becomes "R&&B.mkv". Only the label changes; the path used for opening stays as it was.
QString MacMenuBar::recentLabel(const QString& path) {
    QString name = localFileName(path);
    return name.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// An unknown id gives an empty map and so an empty text; `enabled` answers false for it in the
// same way.
QString MacMenuBar::text(const QString& id) const { return _items.value(id).toMap().value(kText).toString(); }

bool MacMenuBar::enabled(const QString& id) const { return _items.value(id).toMap().value(kEnabled).toBool(); }

void MacMenuBar::_add(const QString& id, const QString& text, bool enabled, const QString& keys) {
    _items.insert(id, QVariantMap{{kText, text}, {kEnabled, enabled}, {kKeys, keys}});
}

void MacMenuBar::_rebuild() {
    _window.retitleServices(UiText::menuServices());
    const std::optional<DesktopPlayerCommands>& commands = desktopPlayerCommands().value();
    const bool player = commands.has_value();
    // An open player's own flag wins over the window's native state. `pick` makes the same split
    // for "fullscreen", so the label and the action speak of the same full screen.
    const bool fullscreen = player ? commands->fullscreen : DesktopWindowState::instance().nativeFullscreen();

    _items.clear();
    // App
    _add(QStringLiteral("about"), UiText::menuAbout(), true);
    _add(QStringLiteral("checkForUpdates"), UiText::menuCheckForUpdates(), true);
    _add(QStringLiteral("settings"), UiText::menuSettings(), true, QStringLiteral("Ctrl+,"));
    // Only the label follows the sign-in state; the id opens the account page either way.
    _add(QStringLiteral("account"), _services.auth().token() ? UiText::menuAccount() : UiText::menuSignIn(), true);
    _add(QStringLiteral("hide"), UiText::menuHide(), true, QStringLiteral("Ctrl+H"));
    _add(QStringLiteral("quit"), UiText::menuQuit(), true, QStringLiteral("Ctrl+Q"));
    // File
    _add(QStringLiteral("open"), UiText::menuOpen(), true, QStringLiteral("Ctrl+O"));
    _add(QStringLiteral("openRecent"), UiText::menuOpenRecent(), true);
    // `player` comes first in each such condition because it guards the access to `commands`. The
    // item is enabled only when a player is open and has also supplied this command.
    _add(QStringLiteral("exportSubtitles"), UiText::menuExportSubtitles(), player && commands->exportSubtitles,
         QStringLiteral("Ctrl+Shift+E"));
    _add(QStringLiteral("closeWindow"), UiText::menuCloseWindow(), true, QStringLiteral("Ctrl+W"));
    // Playback
    _add(QStringLiteral("togglePlay"), player && commands->playing ? UiText::menuPause() : UiText::menuPlay(), player);
    _add(QStringLiteral("back10"), UiText::menuBack10(), player);
    _add(QStringLiteral("forward10"), UiText::menuForward10(), player);
    _add(QStringLiteral("fullscreen"), fullscreen ? UiText::menuExitFullScreen() : UiText::menuEnterFullScreen(), true,
         QStringLiteral("F11"));
    // Subtitles
    _add(QStringLiteral("translation"), player && commands->translating ? UiText::menuAiOff() : UiText::menuAiOn(),
         player && commands->toggleTranslation, QStringLiteral("Ctrl+T"));
    // With no player the text falls to the hide wording, and the item is disabled.
    _add(QStringLiteral("panel"), !player || commands->panelOpen ? UiText::menuHidePanel() : UiText::menuShowPanel(),
         player && commands->togglePanel, QStringLiteral("Ctrl+Shift+T"));
    _add(QStringLiteral("subtitleSettings"), UiText::menuSubtitleSettings(), player);
    // Window
    _add(QStringLiteral("minimize"), UiText::menuMinimize(), true, QStringLiteral("Ctrl+M"));
    _add(QStringLiteral("zoom"), UiText::menuZoom(), true);
    _add(QStringLiteral("bringAllToFront"), UiText::menuBringAllToFront(), true);
    // Help
    _add(QStringLiteral("shortcuts"), UiText::menuKeyboardShortcuts(), true, QStringLiteral("Ctrl+/"));
    _add(QStringLiteral("faq"), UiText::faq(), true);
    _add(QStringLiteral("contactSupport"), UiText::menuContactSupport(), true);
    // Menu titles: the App menu carries the product's name as it is.
    _add(QStringLiteral("menuApp"), QStringLiteral("Orvelle"), true);
    _add(QStringLiteral("menuFile"), UiText::menuFile(), true);
    _add(QStringLiteral("menuPlayback"), UiText::menuPlayback(), true);
    _add(QStringLiteral("menuSubtitles"), UiText::menuSubtitles(), true);
    _add(QStringLiteral("menuWindow"), UiText::menuWindow(), true);
    _add(QStringLiteral("menuHelp"), UiText::menuHelp(), true);

    _recentPaths = DesktopWindowState::instance().recentDocuments();
    // Labels are rebuilt in the order of the paths, because `openRecent` uses the position of a
    // label as the index of its path.
    _recentLabels.clear();
    for (const QString& path : std::as_const(_recentPaths))
        _recentLabels << recentLabel(path);
    // Has to follow the refresh of `_recentPaths`, whose emptiness decides the enabled state.
    _add(QStringLiteral("clearRecent"), UiText::menuClearRecent(), !_recentPaths.isEmpty());

    ++_builds;
    // Emitted last: the table was cleared at the start, so an earlier signal would let the view
    // read half-filled menus.
    emit menusChanged();
}

OpenOverHome MacMenuBar::_openOverHome() const {
    // `canPop` alone tells whether a replacement was given through `setOpenOverHome`; its other
    // two functions are then used as they are.
    if (_open.canPop)
        return _open;
    RouteStack* stack = _view ? RouteStack::of(_view.data()) : nullptr;
    // With no view or no stack the three functions are still callable and do nothing, so callers
    // need not test them.
    if (!stack)
        return {[] { return false; }, [] {}, [] {}};
    // The functions can outlive the stack, so each one checks the guard when it is called.
    QPointer<RouteStack> guard(stack);
    return {[guard] { return guard && guard->canPop(); },
            [guard] {
                if (guard)
                    guard->popTop();
            },
            [guard] {
                if (guard)
                    guard->popToFirst();
            }};
}

void MacMenuBar::_fromMenu(const std::function<void()>& action) {
    if (!_view)
        return;
    // Closing comes before the action; the other way round, whatever the action opens would be
    // closed with the rest. An empty action still closes what is open.
    _openOverHome().popToFirst();
    if (action)
        action();
}

void MacMenuBar::_page(const char* name) {
    QPointer<QQuickItem> context = _view;
    const QString page = QString::fromLatin1(name);
    _fromMenu([this, context, page] {
        // Checked again because the closing in `_fromMenu` has run since the pointer was taken.
        if (!context)
            return;
        // A navigator that was set takes over completely. Otherwise the page table is asked, and a
        // name for which it returns no opener opens nothing.
        if (_navigate) {
            _navigate(context, page);
        } else if (const PageOpener open = shellPage(_services, page, _tasks)) {
            open(context);
        }
    });
}

void MacMenuBar::_perform(const QString& action) {
    _tasks.start(_window.perform(action), "menu window action");
}

void MacMenuBar::pick(const QString& id) {
    // The view sends keys as well as choices, so the id of a disabled item can arrive; the stored
    // state decides.
    if (!_items.contains(id) || !enabled(id))
        return;
    // The value the menus were built from: its commands are the ones shown.
    const std::optional<DesktopPlayerCommands> commands = desktopPlayerCommands().value();
    QPointer<QQuickItem> context = _view;
    ScreenServices& services = _services;

    if (id == QLatin1String("about")) {
        _page(kAboutPage);
    } else if (id == QLatin1String("checkForUpdates")) {
        _fromMenu([this, context, &services] {
            _tasks.start(checkForUpdate(context, services), "menu update check");
        });
    } else if (id == QLatin1String("settings")) {
        _page(kSettingsPage);
    } else if (id == QLatin1String("account")) {
        _page(kAccountPage);
    } else if (id == QLatin1String("hide")) {
        _perform(QStringLiteral("hide"));
    } else if (id == QLatin1String("quit")) {
        _perform(QStringLiteral("terminate"));
    } else if (id == QLatin1String("open")) {
        _fromMenu([this, context] {
            if (_onPick)
                _onPick(context);
        });
    } else if (id == QLatin1String("exportSubtitles")) {
        // `commands` is a copy, so the function stays callable even if closing what is open
        // withdraws the published value.
        _fromMenu(commands ? commands->exportSubtitles : nullptr);
    } else if (id == QLatin1String("closeWindow")) {
        // Closes one layer at a time: with two pages over the home, the first two picks pop them
        // and the third closes the window.
        const OpenOverHome open = _openOverHome();
        if (open.canPop())
            open.popTop();
        else
            _perform(QStringLiteral("close"));
    } else if (id == QLatin1String("togglePlay")) {
        // Playback commands act in place and skip `_fromMenu`, so what is open over the home stays
        // open.
        call(commands ? commands->togglePlay : nullptr);
    } else if (id == QLatin1String("back10")) {
        // Takes an argument, so it cannot go through `call` and tests for an empty function
        // itself.
        if (commands && commands->seekBy)
            commands->seekBy(-10);
    } else if (id == QLatin1String("forward10")) {
        if (commands && commands->seekBy)
            commands->seekBy(10);
    } else if (id == QLatin1String("fullscreen")) {
        if (commands)
            call(commands->toggleFullscreen);
        else
            _perform(QStringLiteral("toggleFullScreen"));
    } else if (id == QLatin1String("translation")) {
        call(commands ? commands->toggleTranslation : nullptr);
    } else if (id == QLatin1String("panel")) {
        call(commands ? commands->togglePanel : nullptr);
    } else if (id == QLatin1String("subtitleSettings")) {
        _fromMenu(commands ? commands->openSubtitleSettings : nullptr);
    } else if (id == QLatin1String("minimize")) {
        _perform(QStringLiteral("minimize"));
    } else if (id == QLatin1String("zoom")) {
        _perform(QStringLiteral("zoom"));
    } else if (id == QLatin1String("bringAllToFront")) {
        _perform(QStringLiteral("arrangeInFront"));
    } else if (id == QLatin1String("shortcuts")) {
        _page(kShortcutsPage);
    } else if (id == QLatin1String("faq")) {
        openExternal(faqUrl());
    } else if (id == QLatin1String("contactSupport")) {
        _fromMenu([this, context, &services] {
            _tasks.start(contactSupport(context, services, QStringLiteral("menu")), "menu contact support");
        });
    } else if (id == QLatin1String("clearRecent")) {
        // The labels are not touched here; they follow when the recent documents notify and the
        // menus are rebuilt.
        _tasks.start(_window.clearRecent(), "menu clear recent");
    }
}

void MacMenuBar::openRecent(int index) {
    // The index comes from the view, which may still show a longer list than the present one.
    if (index < 0 || index >= _recentPaths.size())
        return;
    // Copied before anything closes: closing a player can trigger a rebuild, which replaces
    // `_recentPaths`.
    const QString path = _recentPaths[index];
    _fromMenu([this, path] {
        if (_onOpen)
            _onOpen(path, QStringLiteral("library"));
    });
}

}  // namespace orvelle
