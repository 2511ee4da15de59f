#pragma once
// The phase of one window of a translation, as screens and texts read it.
// A window without a phase yet is shown like `lookup`.

namespace orvelle {

enum class WindowPhase { lookup, extracting, submitting, waiting, ready, noSpeech, gap, failed };

}  // namespace orvelle
