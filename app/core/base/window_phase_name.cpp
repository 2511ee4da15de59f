/*
 * Turns a window's phase into text; the two namings differ in noSpeech alone, so the wire form
 * uses the enum form for the rest.
 */
#include "app/core/base/window_phase_name.h"

namespace orvelle {

QString windowPhaseName(WindowPhase phase) {
    return phase == WindowPhase::noSpeech ? QStringLiteral("no_speech") : windowPhaseEnumName(phase);
}

QString windowPhaseEnumName(WindowPhase phase) {
    switch (phase) {
    case WindowPhase::lookup: return QStringLiteral("lookup");
    case WindowPhase::extracting: return QStringLiteral("extracting");
    case WindowPhase::submitting: return QStringLiteral("submitting");
    case WindowPhase::waiting: return QStringLiteral("waiting");
    case WindowPhase::ready: return QStringLiteral("ready");
    case WindowPhase::noSpeech: return QStringLiteral("noSpeech");
    case WindowPhase::gap: return QStringLiteral("gap");
    case WindowPhase::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new phase lacks a case.
    return QStringLiteral("lookup");
}

}  // namespace orvelle
