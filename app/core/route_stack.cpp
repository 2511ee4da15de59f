/*
 * Tracks the open dialogs of a window in opening order and closes them from the top. push ties a
 * dialog's popped and destroyed signals to remove, so it leaves the list however it ends. popTop
 * and popToFirst call remove before dismiss, and the signals that follow then find nothing left to
 * take out, so changed is not emitted again for the same dialog.
 */
#include "app/core/route_stack.h"

#include "app/core/app_dialog.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace orvelle {

RouteStack::RouteStack(QObject* window) : QObject(window) {}

RouteStack* RouteStack::of(QQuickWindow* window) {
    if (!window)
        return nullptr;
    // The stack is a direct child of its window, so this search serves as the registry and the
    // window's destruction also ends the stack.
    if (auto* found = window->findChild<RouteStack*>(QString(), Qt::FindDirectChildrenOnly))
        return found;
    return new RouteStack(window);
}

RouteStack* RouteStack::of(const QQuickItem* item) {
    return item ? of(item->window()) : nullptr;
}

QList<AppDialog*> RouteStack::dialogs() const {
    QList<AppDialog*> open;
    for (const QPointer<AppDialog>& dialog : _dialogs) {
        if (dialog)
            open.append(dialog);
    }
    return open;
}

int RouteStack::depth() const {
    return int(dialogs().size());
}

AppDialog* RouteStack::top() const {
    const QList<AppDialog*> open = dialogs();
    return open.isEmpty() ? nullptr : open.last();
}

void RouteStack::push(AppDialog* dialog) {
    // A second push of the same dialog is ignored; it would otherwise be listed and connected
    // twice.
    if (!dialog || _dialogs.contains(dialog))
        return;
    _dialogs.append(dialog);
    connect(dialog, &AppDialog::popped, this, [this, dialog] { remove(dialog); });
    connect(dialog, &QObject::destroyed, this, [this, dialog] { remove(dialog); });
    emit changed();
}

void RouteStack::remove(const AppDialog* dialog) {
    const auto before = _dialogs.size();
    // Empty entries go too: a QPointer is already null when destroyed is emitted, so comparing
    // addresses alone would miss that dialog.
    _dialogs.removeIf([dialog](const QPointer<AppDialog>& at) { return !at || at.data() == dialog; });
    if (_dialogs.size() != before)
        emit changed();
}

bool RouteStack::popTop() {
    AppDialog* dialog = top();
    if (!dialog)
        return false;
    // Leaves the stack at once, even if its popup closes later.
    remove(dialog);
    dialog->dismiss();
    return true;
}

void RouteStack::popToFirst() {
    // What is open now, topmost first; a dismissal that closes others
    // itself leaves them gone from the list, never closed twice.
    QList<AppDialog*> open = dialogs();
    for (auto it = open.crbegin(); it != open.crend(); ++it) {
        QPointer<AppDialog> dialog(*it);
        if (!dialog || !_dialogs.contains(dialog))
            continue;
        remove(dialog);
        dialog->dismiss();
    }
}

}  // namespace orvelle
