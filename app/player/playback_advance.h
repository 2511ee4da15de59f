#pragma once
// Tells once that playback really moved forward: a continuous run of playing
// samples that gained `minAdvance` seconds, no step longer than `maxStep`.
// The screen then confirms to the media gateway that the stream plays.

#include <optional>

namespace orvelle {

class PlaybackAdvance {
public:
    double minAdvance = 1.0;
    double maxStep = 5.0;
    std::optional<double> anchor;
    std::optional<double> last;
    bool done = false;

    // True exactly once: on the sample that confirms.
    bool sample(bool buffering, bool playing, double position);
};

}  // namespace orvelle
