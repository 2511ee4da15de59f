/*
 * Holds the state of the single desktop window and applies requests to it. initDesktopWindow
 * registers the window; before that, setDesktopTitle and setDesktopFullscreen only record their
 * values in DesktopWindowState. Changes of the real window come back through an event filter and a
 * signal connection, which both end in setNativeFullscreen, so requested and actual full screen
 * stay separate. MacWindow talks to the host over a channel and stores the recent documents it
 * reads in the same state object.
 */
#include "app/core/desktop_window.h"

#include "app/core/channels.h"
#include "app/core/i18n/ui_locale.h"

#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace orvelle {

QSizeF desktopWindowSize(QSizeF available) {
    // The minimum is applied last and wins over the screen size. 1920 x 1080 gives 1728 x 972
    // before the caps and 1280 x 800 after them; 1024 x 600 gives 921.6 x 540.
    return {std::max(480.0, std::min(0.9 * available.width(), 1280.0)),
            std::max(360.0, std::min(0.9 * available.height(), 800.0))};
}

DesktopWindowState::DesktopWindowState(QObject* parent) : QObject(parent) {}

DesktopWindowState& DesktopWindowState::instance() {
    // The application object is the parent and deletes the state, so it must exist before the
    // first call, and the reference must not be used after it is gone.
    static auto* state = new DesktopWindowState(QCoreApplication::instance());
    return *state;
}

DesktopWindowState* DesktopWindowState::create(QQmlEngine*, QJSEngine*) {
    DesktopWindowState* state = &instance();
    // Without this the QML engine would own the singleton and delete it with itself, while C++
    // code still holds the pointer.
    QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
    return state;
}

bool DesktopWindowState::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && watched == _window)
        setNativeFullscreen(_window->windowStates().testFlag(Qt::WindowFullScreen));
    return QObject::eventFilter(watched, event);
}

// The event filter and the signal connection can both report one change; the comparison keeps the
// second report from emitting again.
void DesktopWindowState::setNativeFullscreen(bool value) {
    if (_nativeFullscreen == value)
        return;
    _nativeFullscreen = value;
    emit nativeFullscreenChanged();
    emit titlebarInsetChanged();
}

void DesktopWindowState::setMenuBarShown(bool shown) {
    if (_menuBarShown == shown)
        return;
    _menuBarShown = shown;
    // In full screen the inset is 0 either way, so this signal can arrive without a new value.
    emit titlebarInsetChanged();
}

void DesktopWindowState::setRecentDocuments(QStringList documents) {
    if (_recentDocuments == documents)
        return;
    _recentDocuments = std::move(documents);
    emit recentDocumentsChanged();
}

void initDesktopWindow(QWindow* window) {
    if (!window)
        return;
    DesktopWindowState& state = DesktopWindowState::instance();
    window->setMinimumSize(QSize(480, 360));
    window->setTitle(QStringLiteral("Orvelle"));
    // A repeated set-up with the same window skips this block, which avoids a second connection. A
    // different window first detaches the old one, so that its changes no longer reach the state.
    if (state._window != window) {
        if (state._window) {
            state._window->removeEventFilter(&state);
            QObject::disconnect(state._window, &QWindow::windowStateChanged, &state, nullptr);
        }
        state._window = window;
        window->installEventFilter(&state);
        // The window's own state changes at once; a window system without a
        // window manager never confirms it with an event.
        QObject::connect(window, &QWindow::windowStateChanged, &state, [&state](Qt::WindowState s) {
            state.setNativeFullscreen(s == Qt::WindowFullScreen);
        });
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect area = screen->availableGeometry();
    if (area.isEmpty())
        area = screen->geometry();
    if (area.isEmpty())
        return;
    const QSize size = desktopWindowSize(area.size()).toSize();
    window->resize(size);
    // QRect::center rounds down: an area of 1920 x 1080 at the origin has its centre at (959,
    // 539), which puts a 1280 x 800 window at (319, 139).
    window->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

void setDesktopTitle(const std::optional<QString>& title) {
    DesktopWindowState& state = DesktopWindowState::instance();
    const QString text =
        title && !title->isEmpty() ? *title + QStringLiteral(" - Orvelle") : QStringLiteral("Orvelle");
    if (state._title != text) {
        state._title = text;
        emit state.titleChanged();
    }
    // Runs even when the text is unchanged, since initDesktopWindow sets the window's title
    // without touching _title.
    if (state._window)
        state._window->setTitle(text);
}

void setDesktopFullscreen(bool fullscreen) {
    DesktopWindowState& state = DesktopWindowState::instance();
    if (state._fullscreen != fullscreen) {
        state._fullscreen = fullscreen;
        emit state.fullscreenChanged();
    }
    if (QWindow* window = state._window) {
        // Starts from the current states, so a maximized flag survives entering and leaving full
        // screen. This also runs when _fullscreen already matches, because the user may have
        // toggled the window meanwhile.
        Qt::WindowStates states = window->windowStates();
        states.setFlag(Qt::WindowFullScreen, fullscreen);
        window->setWindowStates(states);
    }
}

void focusDesktopWindow() {
    QWindow* window = DesktopWindowState::instance().window();
    if (!window)
        return;
    if (!window->isVisible())
        window->show();
    // Only the minimized flag is cleared, so a maximized window comes back maximized.
    if (window->windowStates().testFlag(Qt::WindowMinimized))
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->raise();
    window->requestActivate();
}

std::optional<QString> macAppleLanguage(const QString& setting) {
    if (setting.isEmpty() || setting == QLatin1String("auto"))
        return std::nullopt;
    const QString code = normalizeUiLocale(setting, QStringLiteral("en"));
    if (code == QLatin1String("zh-CN"))
        return QStringLiteral("zh-Hans");
    if (code == QLatin1String("zh-TW"))
        return QStringLiteral("zh-Hant");
    return code;
}

QCoro::Task<ChannelReply> MacWindow::_call(QString method, QVariant argument) {
    const QString channel = QString::fromLatin1(kWindowChannel);
    co_return co_await callHost(_endpoint, channel, method, argument, &_calls);
}

QCoro::Task<> MacWindow::noteRecent(QString path) {
    const QString method = QStringLiteral("noteRecent");
    const QVariant argument(path);
    co_await _call(method, argument);
    // Asked only after the host has answered the first call, so the list can include the new file.
    // That answer is not checked.
    co_await refreshRecent();
}

QCoro::Task<> MacWindow::refreshRecent() {
    const QString method = QStringLiteral("recentDocuments");
    const ChannelReply reply = co_await _call(method);
    if (!reply.ok())
        co_return;
    // No answer counts as the empty list.
    DesktopWindowState::instance().setRecentDocuments(reply.value.toStringList());
}

QCoro::Task<> MacWindow::clearRecent() {
    const QString method = QStringLiteral("clearRecent");
    co_await _call(method);
    co_await refreshRecent();
}

void MacWindow::syncAppearance(const QString& mode) {
    if (_lastAppearance == mode)
        return;
    // Recorded before the call and without waiting for a reply, so a failed call is not repeated
    // for the same mode.
    _lastAppearance = mode;
    if (_endpoint)
        _endpoint->invoke(QString::fromLatin1(kWindowChannel), QStringLiteral("setAppearance"), mode, {});
}

void MacWindow::retitleServices(const QString& title) {
    if (_lastServicesTitle == title)
        return;
    _lastServicesTitle = title;
    if (_endpoint)
        _endpoint->invoke(QString::fromLatin1(kWindowChannel), QStringLiteral("servicesTitle"), title, {});
}

QCoro::Task<std::optional<QString>> MacWindow::syncLanguage(QString uiLanguage) {
    const std::optional<QString> language = macAppleLanguage(uiLanguage);
    // An empty language is a real value here, the one for "auto". Without _languageSent a first
    // "auto" would equal the initial _lastLanguage and never be sent.
    if (_languageSent && _lastLanguage == language)
        co_return std::nullopt;
    // Both fields are set before the wait, so a second call with the same language returns at once
    // while the first is pending.
    _languageSent = true;
    _lastLanguage = language;
    // Arguments live in named locals: temporaries inside a co_await expression
    // are destroyed twice by this compiler.
    const QString method = QStringLiteral("syncLanguage");
    QVariant argument;
    if (language)
        argument = *language;
    const ChannelReply reply = co_await _call(method, argument);
    // A reply that holds no string, such as an empty one, counts as no reported language.
    if (!reply.ok() || reply.value.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return reply.value.toString();
}

QCoro::Task<> MacWindow::perform(QString action) {
    const QString method = QStringLiteral("perform");
    const QVariant argument(action);
    co_await _call(method, argument);
}

}  // namespace orvelle
