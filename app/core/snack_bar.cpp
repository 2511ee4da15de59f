/*
 * Holds one short message with an optional action and a closing timer, and maps each window to the
 * bar drawn in it. placeIn follows its view from window to window and has _register move the map
 * entry, which the static of functions look up. show, hide and pressAction work on the same text
 * and action and announce changes through changed.
 */
#include "app/core/snack_bar.h"

#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>

namespace orvelle {

namespace {

// Each window's bar. A window's entry goes with the window or with the bar.
QHash<const QQuickWindow*, QPointer<SnackBar>>& bars() {
    static QHash<const QQuickWindow*, QPointer<SnackBar>> map;
    return map;
}

}  // namespace

SnackBar::SnackBar(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &SnackBar::hide);
}

SnackBar::~SnackBar() {
    // A bar placed later in the same window has taken over the entry, which must then stay.
    if (_window && bars().value(_window) == this)
        bars().remove(_window);
}

SnackBar* SnackBar::of(QQuickWindow* window) {
    return window ? bars().value(window).data() : nullptr;
}

SnackBar* SnackBar::of(const QQuickItem* item) {
    return item ? of(item->window()) : nullptr;
}

void SnackBar::show(const QString& text, std::chrono::milliseconds duration, std::optional<Action> action) {
    _text = text;
    _action = std::move(action);
    _duration = duration;
    // Starting a running timer restarts it, so a replacing message gets its full duration.
    _timer.start(duration);
    emit changed();
}

void SnackBar::hide() {
    _timer.stop();
    if (_text.isEmpty() && !_action)
        return;
    _text.clear();
    _action.reset();
    emit changed();
}

void SnackBar::pressAction() {
    if (!_action)
        return;
    // Moved out first because hide resets _action. The handler runs last, so a message it shows
    // itself is not closed by this hide.
    std::function<void()> pressed = std::move(_action->onPressed);
    hide();
    if (pressed)
        pressed();
}

void SnackBar::placeIn(QQuickItem* view) {
    if (_view == view)
        return;
    if (_view)
        disconnect(_view, nullptr, this, nullptr);
    _view = view;
    if (view)
        connect(view, &QQuickItem::windowChanged, this, &SnackBar::_register);
    _register(view ? view->window() : nullptr);
}

void SnackBar::_register(QQuickWindow* window) {
    if (_window == window)
        return;
    if (_window) {
        // As in the destructor, only an entry that still points to this bar is removed.
        if (bars().value(_window) == this)
            bars().remove(_window);
        disconnect(_window, &QObject::destroyed, this, nullptr);
    }
    _window = window;
    if (!window)
        return;
    bars().insert(window, this);
    // Used only as a map key, never dereferenced, since the window is being destroyed when the
    // handler runs.
    const QQuickWindow* key = window;
    connect(window, &QObject::destroyed, this, [key] { bars().remove(key); });
}

}  // namespace orvelle
