#pragma once
// The first-run question of the language subtitles are translated into.

#include <QString>
#include <QStringList>
#include <qcorotask.h>

#include <optional>

class QQuickItem;

namespace orvelle {

// A dialog over `context` offering `options` (language codes, the first one
// emphasised): answers the chosen code, or none when it was dismissed or
// there is no view to show it over.
QCoro::Task<std::optional<QString>> confirmTargetLanguage(QQuickItem* context, QStringList options);

}  // namespace orvelle
