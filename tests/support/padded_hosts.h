#pragma once
// Valid site hosts of a chosen length, and a list of them that brings a JSON
// section to an exact size: the size caps of the configuration sections are
// tested with values that are otherwise accepted.

#include "app/web/web_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace orvelle::test {

// A valid host of `length` characters whose first label is "h<index>".
inline std::string hostOfLength(std::size_t length, int index) {
    std::string host = "h" + std::to_string(index);
    std::size_t middle = length - host.size() - 4;
    while (middle > 0) {
        std::size_t take = std::min<std::size_t>(64, middle);
        if (middle - take == 1)
            --take;
        host += "." + std::string(take - 1, 'a');
        middle -= take;
    }
    return host + ".com";
}

// Appends valid hosts to `list`, a list inside `whole`, until the compact
// encoding of `whole` is exactly `target` bytes.
inline void padTo(const nlohmann::ordered_json& whole, nlohmann::ordered_json& list, std::size_t target) {
    int index = 0;
    while (compactJsonSize(whole) + 256 < target)
        list.push_back(hostOfLength(200, index++));
    const std::size_t comma = list.empty() ? 0 : 1;
    list.push_back(hostOfLength(target - compactJsonSize(whole) - 2 - comma, index));
}

}  // namespace orvelle::test
