/*
 * Reads the speed settings and media-source routes of web pages from a configuration document, and
 * writes them back in the same shape for a cache. Parsing is lenient: a value that is missing, of
 * the wrong type or out of range falls back on its own and leaves the others as read. toCache has
 * to use the keys and number forms that parse accepts, so the two change together.
 */
#include "app/web/speed_policy.h"

#include "app/web/web_config.h"

#include <cstdint>
#include <unordered_set>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHostMaxChars = 253;

// The group `name` of `runtime` when both are objects; null otherwise, so
// that every key of a missing or malformed group reads as absent.
const Json& none() {
    // Static because group() and parse() hand out references to it; a local value would be gone
    // once they return.
    static const Json value;
    return value;
}

const Json& group(const Json& runtime, const char* name) {
    if (!runtime.is_object())
        return none();
    const auto it = runtime.find(name);
    return it != runtime.end() && it->is_object() ? *it : none();
}

// Accepts a group that is not an object and answers null, which lets parse() probe list items and
// nested values without checking them first.
const Json* field(const Json& group, const char* key) {
    if (!group.is_object())
        return nullptr;
    const auto it = group.find(key);
    return it == group.end() ? nullptr : &*it;
}

// A JSON integer inside [low, high]; a real, a text or an integer past 64
// bits (which the reader keeps as a real) never is.
int integer(const Json& group, const char* key, std::int64_t low, std::int64_t high, int fallback) {
    const Json* value = field(group, key);
    if (!value)
        return fallback;
    // Unsigned values are tested first because is_number_integer is true for them too, and a
    // number from 2^63 up would not fit the signed read below.
    if (value->is_number_unsigned()) {
        const auto x = value->get<std::uint64_t>();
        // `low` must not be negative when it is compared as unsigned; the callers pass 0 or more.
        // A value out of range gives the fallback and is not clamped: 6000 for
        // boundaryAheadWaitMs, whose maximum is 5000, yields the default.
        return low >= 0 && x >= std::uint64_t(low) && x <= std::uint64_t(high) ? int(x) : fallback;
    }
    if (value->is_number_integer()) {
        const auto x = value->get<std::int64_t>();
        return x >= low && x <= high ? int(x) : fallback;
    }
    return fallback;
}

// Off only for the number 0; false, "0", null and absence all leave it on.
bool notZero(const Json& group, const char* key) {
    const Json* value = field(group, key);
    return !(value && value->is_number() && value->get<double>() == 0);
}

// The opposite default to notZero: the setting stays off unless the number is 1. 1.0 counts, true
// and "1" do not.
bool equalsOne(const Json& group, const char* key) {
    const Json* value = field(group, key);
    return value && value->is_number() && value->get<double>() == 1;
}

}  // namespace

const char* mseRouteWireName(MseRoute route) {
    return route == MseRoute::page ? "page" : "parallel";
}

std::optional<MseRoute> mseRouteFromWire(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "parallel")
        return MseRoute::parallel;
    if (text == "page")
        return MseRoute::page;
    return std::nullopt;
}

// Never fails. A value that is not an object gives the default policy.
WebSpeedPolicy WebSpeedPolicy::parse(const Json& value) {
    WebSpeedPolicy p;
    if (!value.is_object())
        return p;
    const WebSpeedPolicy d;
    const Json* runtimeValue = field(value, "runtime");
    const Json& runtime = runtimeValue ? *runtimeValue : none();
    const Json& app = group(runtime, "app");
    const Json& session = group(runtime, "session");
    const Json& source = group(runtime, "source");

    p.boundaryAheadWaitMs = integer(app, "boundaryAheadWaitMs", 0, 5000, d.boundaryAheadWaitMs);
    p.extractEarly = notZero(session, "extractEarly");
    p.prewarmTtlMs = integer(source, "prewarmTtlMs", 0, 600000, d.prewarmTtlMs);
    p.startSafety = notZero(app, "startSafety");
    p.extractHead = notZero(app, "extractHead");
    p.hedgeSteady = equalsOne(app, "hedgeSteady");
    p.trackReadMs = integer(app, "trackReadMs", 0, 30000, d.trackReadMs);
    p.identityTrackClock = notZero(app, "identityTrackClock");
    p.earlyYield = notZero(app, "earlyYield");
    p.pausedStartPrefetch = notZero(session, "pausedStartPrefetch");
    p.prewarmWindows = integer(source, "prewarmWindows", 0, 4, d.prewarmWindows);
    p.prewarmMinArea = integer(source, "prewarmMinArea", 10000, 2073600, d.prewarmMinArea);

    if (const Json* sites = field(value, "webSites"); sites && sites->is_array()) {
        // The views point into strings of `value`, which outlives this block, so no text is
        // copied.
        std::unordered_set<std::string_view> hosts;
        std::size_t read = 0;
        for (const Json& item : *sites) {
            // Counts every item looked at, not just the accepted ones, so malformed entries use up
            // the limit too.
            if (read++ >= kMaxRouteItems)
                break;
            const Json* host = field(item, "host");
            const Json* route = field(item, "mseRoute");
            if (!host || !host->is_string() || !route)
                continue;
            const std::string& text = host->get_ref<const std::string&>();
            // The length check comes first, so the pattern never sees a long text.
            if (text.size() > kHostMaxChars || !isSiteHost(text))
                continue;
            const std::optional<MseRoute> r = mseRouteFromWire(*route);
            // The route is tested before the host is recorded. An entry with an unreadable route
            // therefore does not block a later valid one for the same host; among valid entries
            // the first wins.
            if (!r || !hosts.insert(text).second)
                continue;
            p.siteRoutes.emplace_back(QString::fromStdString(text), *r);
        }
    }

    if (const Json* generic = field(value, "webGeneric"); generic && generic->is_object()) {
        if (const Json* defaults = field(*generic, "defaults"); defaults && defaults->is_object()) {
            if (const Json* route = field(*defaults, "mseRoute"))
                p.defaultRoute = mseRouteFromWire(*route);
        }
    }
    return p;
}

Json WebSpeedPolicy::toCache() const {
    // Flags are written as numbers because parse() compares numbers only: a cached false would be
    // read back as on by notZero.
    const auto flag = [](bool on) { return on ? 1 : 0; };
    Json app = Json::object();
    app["boundaryAheadWaitMs"] = boundaryAheadWaitMs;
    app["startSafety"] = flag(startSafety);
    app["extractHead"] = flag(extractHead);
    app["hedgeSteady"] = flag(hedgeSteady);
    app["trackReadMs"] = trackReadMs;
    app["identityTrackClock"] = flag(identityTrackClock);
    app["earlyYield"] = flag(earlyYield);
    Json session = Json::object();
    session["extractEarly"] = flag(extractEarly);
    session["pausedStartPrefetch"] = flag(pausedStartPrefetch);
    Json source = Json::object();
    source["prewarmTtlMs"] = prewarmTtlMs;
    source["prewarmWindows"] = prewarmWindows;
    source["prewarmMinArea"] = prewarmMinArea;

    Json runtime = Json::object();
    runtime["app"] = std::move(app);
    runtime["session"] = std::move(session);
    runtime["source"] = std::move(source);

    // Created as an array, so that a policy without routes writes an empty list and not null.
    Json sites = Json::array();
    for (const auto& [host, route] : siteRoutes)
        sites.push_back(Json{{"host", host.toStdString()}, {"mseRoute", mseRouteWireName(route)}});

    Json cache = Json::object();
    cache["runtime"] = std::move(runtime);
    cache["webSites"] = std::move(sites);
    // Left out when there is no default route, so a reader finds the key absent instead of an
    // invented route.
    if (defaultRoute)
        cache["webGeneric"] = Json{{"defaults", Json{{"mseRoute", mseRouteWireName(*defaultRoute)}}}};
    return cache;
}

}  // namespace orvelle
