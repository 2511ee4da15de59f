/*
 * Measures forward play from an anchor that a pause, buffering, a backward move or a long jump
 * discards.
 */
#include "app/player/playback_advance.h"

namespace orvelle {

bool PlaybackAdvance::sample(bool buffering, bool playing, double position) {
    if (done)
        return false;
    const std::optional<double> previous = last;
    last = position;
    if (!playing || buffering) {
        anchor.reset();
        return false;
    }
    // Samples 10, 10.5, 11 confirm at 11; a jump from 10.5 to 20 anchors again at 20.
    if (anchor && previous && position >= *previous && position - *previous <= maxStep) {
        if (position - *anchor >= minAdvance) {
            done = true;
            return true;
        }
        return false;
    }
    anchor = position;
    return false;
}

}  // namespace orvelle
