#pragma once
// What the screen's remote operations need of the playback report of a
// gateway-served stream: anchoring its position, its played seconds, the
// early-end test and the mid-stall log. The report's owner hands these in;
// without them the operations answer at once.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace orvelle {

struct RemotePlaybackHooks {
    using Json = nlohmann::ordered_json;

    // Anchors the report's position (a seek or a re-open to `position`).
    std::function<void(double position)> markPosition;
    // Whether playback ended before the media's end, given its duration.
    std::function<bool(double duration)> endedEarly;
    std::function<double()> playedSeconds;
    // Where the current continuous run of playback began.
    std::function<std::optional<double>()> anchorPosition;
    // Seconds since the last seek.
    std::function<std::optional<double>()> sinceLastSeek;
    // Attaches the facts of stall `stall` of the mid-stall log.
    std::function<void(int stall, const Json& facts)> attachMidStall;
    // The ended-early facts of the gathered inputs; the inputs themselves when none.
    std::function<Json(const Json& inputs)> endedEarlyFacts;

    // A report is being kept.
    bool tracking() const { return bool(markPosition) || bool(endedEarly); }
};

}  // namespace orvelle
