#pragma once
// What the desktop player page shows through the shell: the file
// information sheet, the more sheet, the settings page and the keyboard
// shortcuts help, and the caption settings the friction report records when
// the side panel opens.

#include "app/player/desktop_player_page.h"

class QQuickItem;

namespace orvelle {

class ScreenServices;
class TaskScope;

// The pages and sheets a hook shows are `owner`'s work; it must outlive the hooks.
DesktopPageHooks desktopPageHooks(ScreenServices& services, TaskScope& owner);

// The file information sheet: one row under the other, the label above its
// selectable value. Ends when the sheet closes.
QCoro::Task<> showFileInfoSheet(QQuickItem* context, QString title, QList<FileInfoRow> rows);

}  // namespace orvelle
