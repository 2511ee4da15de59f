#pragma once
// The delivered media-source buffer policy: seconds of buffer on unmetered and
// on metered networks, and a hold flag. Taken whole or not at all; a
// default-constructed policy is the built-in one.

#include <nlohmann/json.hpp>

#include <QHashFunctions>

#include <cstddef>
#include <functional>
#include <optional>

namespace orvelle {

struct MseBufferPolicy {
    int unmeteredSec = 120;
    int meteredSec = 53;
    bool mmsHold = false;

    // Any fault (an unknown key, a value out of range or of the wrong type,
    // fewer unmetered than metered seconds) gives the built-in policy.
    static MseBufferPolicy parse(const nlohmann::ordered_json& value);
    // The delivered policy when `value` has no fault, else none.
    static std::optional<MseBufferPolicy> checked(const nlohmann::ordered_json& value);

    bool operator==(const MseBufferPolicy&) const = default;
};

std::size_t qHash(const MseBufferPolicy& policy, std::size_t seed = 0) noexcept;

}  // namespace orvelle

template <>
struct std::hash<orvelle::MseBufferPolicy> {
    std::size_t operator()(const orvelle::MseBufferPolicy& policy) const noexcept {
        return orvelle::qHash(policy);
    }
};
