#pragma once
// The keyboard shortcuts help: a small app dialog listing the player's keys
// (text only; the bindings themselves belong to the player screen).

#include <qcorotask.h>

#include <QList>
#include <QString>

class QQuickItem;

namespace orvelle {

struct ShortcutRow {
    QString keys;         // the same in every UI language
    QString description;  // in the UI language

    friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
};

// The ten rows, in order.
QList<ShortcutRow> desktopShortcutRows();

// Shows the dialog over `context`: the rows (description left, the keys in a
// key cap right) in a list 360 wide that scrolls when the window is short,
// and one close button. Ends when it closes.
QCoro::Task<> showDesktopShortcuts(QQuickItem* context);

}  // namespace orvelle
