#pragma once
// The viewing report's reading of the player and the session's windows.

#include "app/telemetry/playback_telemetry.h"

#include <cstdint>
#include <map>
#include <memory>

namespace orvelle {

struct WindowView;

// The window of the position (0 without a finite positive duration or a
// finite position from 0), its phase and cues, and whether a cue of that
// window or the next covers the position.
ViewingSample sampleAt(const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows, bool buffering,
                       bool ended, bool foreground, bool playing, double duration, double position, double rate,
                       bool translationShown);

}  // namespace orvelle
