// The screen's part of the viewing report: the sample of every tick, user
// seeks and the end of the report. The tracker itself lives with the running
// translation attempt.

#include "app/player/player_screen.h"

#include "app/player/player_translation.h"
#include "app/telemetry/ui_friction.h"
#include "app/telemetry/viewing_tracker.h"
#include "app/translation/translation_session.h"
#include "ov_protocol/window_grid.h"

#include <cmath>

namespace orvelle {

void PlayerScreen::_sampleViewing(double position) {
    ViewingTracker* viewing = _translation ? _translation->viewing() : nullptr;
    const TranslationSession* session = _translation ? _translation->session() : nullptr;
    if (viewing && session)
        viewing->sample(_viewingSample(*session, position));
}

void PlayerScreen::_viewingSeek(double target, double from) {
    ViewingTracker* viewing = _translation ? _translation->viewing() : nullptr;
    const double duration = _player->duration();
    if (viewing && std::isfinite(duration) && duration > 0)
        viewing->seekIssued(windowIndexAt(target, duration), target, from);
}

void PlayerScreen::_endViewing(const QString& reason) {
    if (_friction)
        _friction->flush();
    if (_translation)
        _translation->endViewing(reason);
}

}  // namespace orvelle
