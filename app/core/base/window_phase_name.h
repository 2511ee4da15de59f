#pragma once
// The names of a window's phase in reports and diagnostics marks.

#include "app/core/base/window_phase.h"

#include <QString>

namespace orvelle {

// The wire name of a phase: "no_speech" for noSpeech, else the value's name.
QString windowPhaseName(WindowPhase phase);
// The enum name ("noSpeech"), as the diagnostics marks use it.
QString windowPhaseEnumName(WindowPhase phase);

}  // namespace orvelle
