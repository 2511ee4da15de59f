/*
 * Folds Qt's application state, the watched window's visibility and the quit signal into one
 * current state. Each watched signal leads to `_recompute`, which reads the live values afresh
 * rather than using signal arguments, and passes its result to `report`, where the state is stored
 * and `changed` is emitted.
 */
#include "app/core/app_lifecycle.h"

#include <QGuiApplication>
#include <QWindow>

namespace orvelle {

QString appLifecycleStateName(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::resumed: return QStringLiteral("resumed");
    case AppLifecycleState::inactive: return QStringLiteral("inactive");
    case AppLifecycleState::hidden: return QStringLiteral("hidden");
    case AppLifecycleState::paused: return QStringLiteral("paused");
    case AppLifecycleState::detached: return QStringLiteral("detached");
    }
    return {};
}

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent) {}

void AppLifecycle::watch(QWindow* window) {
    _window = window;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this] { _recompute(); });
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            _quitting = true;
            _recompute();
        });
    }
    if (window) {
        connect(window, &QWindow::visibilityChanged, this, [this] { _recompute(); });
        connect(window, &QWindow::windowStateChanged, this, [this] { _recompute(); });
    }
    // Taken at once, because a window that is already hidden would send no signal to start from.
    _recompute();
}

void AppLifecycle::_recompute() {
    // Tested first, and the flag is never cleared, so window signals that arrive during shutdown
    // cannot move the state back from detached.
    if (_quitting) {
        report(AppLifecycleState::detached);
        return;
    }
    // A null `_window`, whether never given or since destroyed, skips this test and leaves the
    // decision to the application state.
    if (_window && (!_window->isVisible() || (_window->windowStates() & Qt::WindowMinimized))) {
        report(AppLifecycleState::hidden);
        return;
    }
    // Losing focus alone keeps the application in front: inactive, not hidden.
    const auto appState = QGuiApplication::applicationState();
    report(appState == Qt::ApplicationActive ? AppLifecycleState::resumed : AppLifecycleState::inactive);
}

void AppLifecycle::report(AppLifecycleState state) {
    if (state == _state)
        return;
    // Stored before the signal, so a slot that reads `state()` already sees the new value.
    _state = state;
    emit changed(state);
}

}  // namespace orvelle
