#pragma once
// Small holders of what a web page reports about its video while an in-page
// translation runs: the facts of a wait for playback to start, readings of
// a live stream's clock and the last video error. The page scripts that fill
// them live outside this program; these only keep and shape what is handed
// in.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvelle {

struct PlayWaitFacts {
    // The current time in milliseconds.
    std::function<std::int64_t()> clock;
    // The page's latest playback report ("t", "tc", "rs", "err", "vw", "vh",
    // "ov", "ns", "sk", "paused"), or none.
    std::optional<nlohmann::ordered_json> report;
    // When `report` arrived, on `clock`.
    std::optional<std::int64_t> reportAtMs;
    bool open = false;
    std::optional<double> openT;
    double latestT = 0;
    std::optional<double> openTouches;

    explicit PlayWaitFacts(std::function<std::int64_t()> clock) : clock(std::move(clock)) {}

    // Opens a wait and takes the report's position and touches as its
    // start; nothing while a wait is open.
    void begin();
    void end() { open = false; }
    // What the report says about the open wait, in a fixed key order; none
    // unless a wait is open and a report with its arrival time is held.
    std::optional<nlohmann::ordered_json> props() const;
};

// One reading of a live stream's clock.
struct LiveClock {
    std::optional<double> reading;
    void reset() { reading.reset(); }
};

// Three readings of a growing live stream's clock.
struct GrowingLiveClock {
    std::optional<double> first;
    std::optional<double> second;
    std::optional<double> third;
    void reset() {
        first.reset();
        second.reset();
        third.reset();
    }
};

// The last video error the page reported, held for kHoldMs.
struct PageVideoError {
    static constexpr std::int64_t kHoldMs = 3000;
    // Milliseconds since the epoch.
    std::function<std::int64_t()> clock;
    std::optional<int> code;
    std::optional<std::int64_t> atMs;

    void reset() {
        code.reset();
        atMs.reset();
    }
};

}  // namespace orvelle
