#pragma once
// Where a subtitle export was started, as telemetry names it.

#include "app/player/playback_source.h"

#include <QString>

namespace orvelle {

// "web_page" without a playback source, "local" for a source without a web
// page, "app_player" for one with a page.
QString subtitleExportSourceFor(const PlaybackSource* source);

}  // namespace orvelle
