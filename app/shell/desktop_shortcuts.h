#pragma once
// The keyboard shortcuts help: a small app dialog listing the player's keys
// (text only; the bindings themselves belong to the player screen).

#include <qcorotask.h>

#include <QList>
#include <QString>

class QQuickItem;

namespace orvelle {

class AppDialog;
class AppDialogAction;

struct ShortcutRow {
    QString keys;         // the same in every UI language
    QString description;  // in the UI language

    friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
};

// The ten rows, in order.
QList<ShortcutRow> desktopShortcutRows();

// The one action of the shell's small information dialogs: "关闭", closing it.
QList<AppDialogAction*> closeOnlyAction(AppDialog& dialog);

// Shows the dialog over `context`: the rows (description left, the keys in a
// key cap right) in a list 360 wide that scrolls when the window is short,
// and one close button. Ends when it closes.
QCoro::Task<> showDesktopShortcuts(QQuickItem* context);

}  // namespace orvelle
