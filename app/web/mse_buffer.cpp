/*
 * Turns a delivered JSON object into a buffer policy. checked() starts from the built-in values,
 * overwrites those the object gives and refuses the whole object at the first fault. parse() wraps
 * it and turns a refusal into the built-in policy, so a caller that must tell the two apart needs
 * checked().
 */
#include "app/web/mse_buffer.h"

#include <cstdint>
#include <optional>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr int kMinSec = 30;
constexpr int kMaxSec = 180;

// A JSON integer from 30 to 180; none for anything else (5.0 and "5" included).
std::optional<int> seconds(const Json& value) {
    // The library counts unsigned values as integers too, so this case comes first: read as
    // signed, a value above the int64 range would wrap.
    if (value.is_number_unsigned()) {
        const auto x = value.get<std::uint64_t>();
        return x >= std::uint64_t(kMinSec) && x <= std::uint64_t(kMaxSec) ? std::optional<int>(int(x))
                                                                          : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto x = value.get<std::int64_t>();
        return x >= kMinSec && x <= kMaxSec ? std::optional<int>(int(x)) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

MseBufferPolicy MseBufferPolicy::parse(const Json& value) {
    return checked(value).value_or(MseBufferPolicy{});
}

std::optional<MseBufferPolicy> MseBufferPolicy::checked(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    MseBufferPolicy policy;
    for (const auto& [key, entry] : value.items()) {
        if (key == "unmeteredSec" || key == "meteredSec") {
            // Null counts as absent: the built-in value stays.
            if (entry.is_null())
                continue;
            const std::optional<int> s = seconds(entry);
            if (!s)
                return std::nullopt;
            (key == "unmeteredSec" ? policy.unmeteredSec : policy.meteredSec) = *s;
        } else if (key == "mmsHold") {
            if (entry.is_null())
                continue;
            if (!entry.is_boolean())
                return std::nullopt;
            policy.mmsHold = entry.get<bool>();
        } else {
            return std::nullopt;
        }
    }
    // Compared after the loop, because a lone key is measured against the other's built-in value:
    // an "unmeteredSec" of 40 alone fails against 53 metered seconds.
    if (policy.unmeteredSec < policy.meteredSec)
        return std::nullopt;
    return policy;
}

std::size_t qHash(const MseBufferPolicy& policy, std::size_t seed) noexcept {
    return qHashMulti(seed, policy.unmeteredSec, policy.meteredSec, policy.mmsHold);
}

}  // namespace orvelle
