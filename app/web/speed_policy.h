#pragma once
// The delivered speed policy: switches and limits that tune how fast
// translation starts, with a capture route per site. Every field falls back to
// its built-in value on its own; a default-constructed policy is the built-in
// one. The cache form that toCache writes reads back through parse unchanged.

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// How media-source audio of a site is captured.
enum class MseRoute { parallel, page };

// "parallel" or "page".
const char* mseRouteWireName(MseRoute route);
// The route of exactly "parallel" or "page"; none for anything else.
std::optional<MseRoute> mseRouteFromWire(const nlohmann::ordered_json& value);

struct WebSpeedPolicy {
    int boundaryAheadWaitMs = 500;
    bool extractEarly = true;
    int prewarmTtlMs = 0;
    bool startSafety = true;
    bool extractHead = true;
    bool hedgeSteady = false;
    int trackReadMs = 8000;
    bool identityTrackClock = true;
    bool earlyYield = true;
    bool pausedStartPrefetch = true;
    int prewarmWindows = 2;
    int prewarmMinArea = 57600;
    // Host -> route, in delivered order, one entry per host.
    std::vector<std::pair<QString, MseRoute>> siteRoutes;
    std::optional<MseRoute> defaultRoute;

    // At most this many "webSites" items are read.
    static constexpr std::size_t kMaxRouteItems = 4096;

    // Never fails: a non-object gives the built-in policy.
    static WebSpeedPolicy parse(const nlohmann::ordered_json& value);
    nlohmann::ordered_json toCache() const;

    bool operator==(const WebSpeedPolicy&) const = default;
};

}  // namespace orvelle
