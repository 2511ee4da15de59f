/*
 * Tests the source pointer before reading its page, so a null source is valid input.
 */
#include "app/player/subtitle_export_source.h"

namespace orvelle {

QString subtitleExportSourceFor(const PlaybackSource* source) {
    if (!source)
        return QStringLiteral("web_page");
    return source->pageUri ? QStringLiteral("app_player") : QStringLiteral("local");
}

}  // namespace orvelle
