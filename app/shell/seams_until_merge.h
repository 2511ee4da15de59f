#pragma once
// Stand-ins for actions other parts of the shell bring (opening addresses,
// the update check, the language picker); replaced by theirs once they land.

#include <qcorotask.h>

#include <QString>

#include <optional>

class QQuickItem;

namespace orvelle {

class ScreenServices;

// Opens `url` with the desktop's opener: none when it opened, else "rejected" or "exception".
QCoro::Task<std::optional<QString>> tryOpenExternal(QString url);
// The same without waiting for the outcome.
void openExternal(const QString& url);
QCoro::Task<> checkForUpdate(QQuickItem* context, ScreenServices& services);
QCoro::Task<std::optional<QString>> pickLanguage(QQuickItem* context, QString selected, QString title);

}  // namespace orvelle
