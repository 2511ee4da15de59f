#pragma once
// How far the service's coverage check of a site's subtitle track reaches:
// not at all, measured only, or deciding. The wire names are the value names.

#include <optional>
#include <string_view>

namespace orvelle {

enum class TrackCoverageMode { off, shadow, on };

constexpr std::string_view trackCoverageModeWire(TrackCoverageMode mode) {
    switch (mode) {
    case TrackCoverageMode::off:
        return "off";
    case TrackCoverageMode::shadow:
        return "shadow";
    case TrackCoverageMode::on:
        return "on";
    }
    return "off";
}

// The mode of a wire name; exact text only ("ON" is none).
constexpr std::optional<TrackCoverageMode> trackCoverageModeOf(std::string_view wire) {
    for (TrackCoverageMode mode : {TrackCoverageMode::off, TrackCoverageMode::shadow, TrackCoverageMode::on})
        if (trackCoverageModeWire(mode) == wire)
            return mode;
    return std::nullopt;
}

}  // namespace orvelle
