/*
 * Shapes a page's playback report into a flat object of facts about one wait for playback. begin()
 * notes the position and touch count at the start, and props() later compares latestT and the
 * current touch count with them. A missing or malformed field leaves out only the fact that needs
 * it.
 */
#include "app/web/page_playback_facts.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kMaxClockAgeMs = 3'600'000;

const Json* field(const Json& report, const char* key) {
    if (!report.is_object())
        return nullptr;
    const auto it = report.find(key);
    return it == report.end() ? nullptr : &*it;
}

std::optional<double> finiteNumber(const Json* value) {
    if (!value || !value->is_number())
        return std::nullopt;
    const double number = value->get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// A JSON integer within [min, max].
std::optional<std::int64_t> integerIn(const Json* value, std::int64_t min, std::int64_t max) {
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // is_number_integer() holds for unsigned values too, and one above the int64 range would wrap
    // to a negative number when read as signed. The cast of `max` needs it to be 0 or more.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(max))
        return std::nullopt;
    const std::int64_t number = value->get<std::int64_t>();
    return number >= min && number <= max ? std::optional<std::int64_t>(number) : std::nullopt;
}

// Any number without a fractional part within [min, max].
std::optional<std::int64_t> wholeIn(const Json* value, std::int64_t min, std::int64_t max) {
    const std::optional<double> number = finiteNumber(value);
    // Unlike integerIn(), this takes 3.0 as 3; 3.5 gives none.
    if (!number || std::trunc(*number) != *number || *number < double(min) || *number > double(max))
        return std::nullopt;
    return std::int64_t(*number);
}

}  // namespace

void PlayWaitFacts::begin() {
    if (open)
        return;
    open = true;
    // A default Json is null, in which field() finds nothing, so a wait opened without a report
    // has no start values and latestT at 0.
    const Json empty;
    const Json& held = report ? *report : empty;
    openT = finiteNumber(field(held, "t"));
    latestT = openT.value_or(0.0);
    openTouches = finiteNumber(field(held, "tc"));
}

std::optional<Json> PlayWaitFacts::props() const {
    if (!open || !report || !reportAtMs)
        return std::nullopt;
    const Json& r = *report;
    Json props = Json::object();
    if (const Json* paused = field(r, "paused"); paused && paused->is_boolean())
        props["playPaused"] = paused->get<bool>();
    if (const auto rs = integerIn(field(r, "rs"), 0, 4))
        props["playReadyState"] = *rs;
    // Measured on latestT, not on the report's "t". begin() makes both ends equal, so latestT must
    // grow afterwards: from 12.0, 12.4 gives false and 12.5 true.
    if (openT)
        props["playAdvanced"] = latestT - *openT >= 0.5;
    const Json* vw = field(r, "vw");
    const Json* vh = field(r, "vh");
    // One side below 2 is enough, so 640 by 1 counts as hidden.
    if (vw && vh && vw->is_number() && vh->is_number())
        props["playHidden"] = vw->get<double>() < 2 || vh->get<double>() < 2;
    if (const auto err = integerIn(field(r, "err"), 1, 4))
        props["playMediaError"] = *err;
    const Json* tc = field(r, "tc");
    if (tc && tc->is_number_integer() && openTouches)
        props["playTouched"] = tc->get<double>() > *openTouches;
    // Without a clock the age comes out as 0.
    const std::int64_t now = clock ? clock() : *reportAtMs;
    // Both times come from outside: the difference must not overflow.
    const double age = double(now) - double(*reportAtMs);
    // An arrival time ahead of the clock gives 0, and anything over an hour gives 3,600,000.
    // Clamping before the cast keeps the conversion in range.
    props["playClockAgeMs"] = std::int64_t(std::clamp(age, 0.0, double(kMaxClockAgeMs)));
    if (const auto others = wholeIn(field(r, "ov"), 0, 20))
        props["playOthers"] = *others;
    if (const auto network = wholeIn(field(r, "ns"), 0, 3))
        props["playNetworkState"] = *network;
    if (const Json* sk = field(r, "sk"); sk && sk->is_string()) {
        const std::string& kind = sk->get_ref<const std::string&>();
        if (kind == "none" || kind == "blob" || kind == "url")
            props["playSrc"] = kind;
    }
    return props;
}

}  // namespace orvelle
