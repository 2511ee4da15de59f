#pragma once
// Strict integer reading for parsers of outside JSON: an integer stays an
// integer, so 80.0 written as a double is not 80, and a value past 64 bits
// is simply out of range.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace orvelle {

// The value when it is a JSON integer within [min, max]; none otherwise.
inline std::optional<std::int64_t> jsonIntegerIn(const nlohmann::ordered_json& value, std::int64_t min,
                                                 std::int64_t max) {
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(INT64_MAX))
            return std::nullopt;
        const auto s = std::int64_t(v);
        return s >= min && s <= max ? std::optional<std::int64_t>(s) : std::nullopt;
    }
    const auto v = value.get<std::int64_t>();
    return v >= min && v <= max ? std::optional<std::int64_t>(v) : std::nullopt;
}

}  // namespace orvelle
