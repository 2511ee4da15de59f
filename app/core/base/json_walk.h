#pragma once
// Walking a JSON text without building it. A crash report's body runs to
// megabytes of which a reader needs a few members; building the whole
// document costs many times more than reading the bytes. The walk accepts
// exactly the texts parseOutsideJson accepts (RFC 8259, valid UTF-8, finite
// numbers, a leading byte-order mark, nesting at most kMaxJsonDepth) and
// hands back where chosen members lie, so that only those are parsed.

#include "app/core/base/bounded_json.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle {

// Whether `text` is one JSON value, as parseOutsideJson accepts it.
bool jsonTextValid(std::string_view text, int limit = kMaxJsonDepth);

// The top-level members of the JSON object `text` whose names (escapes
// decoded) are in `wanted`, each as the text of its value; a repeated name
// keeps its last value, as the parser does. None when `text` is not an
// object that jsonTextValid accepts.
std::optional<std::map<std::string, std::string_view, std::less<>>> jsonObjectMembers(
    std::string_view text, const std::vector<std::string_view>& wanted, int limit = kMaxJsonDepth);

// The text of element `index` of the JSON array `array`; none when it is no
// array or has fewer elements, or when the text up to that element is not
// JSON.
std::optional<std::string_view> jsonArrayElement(std::string_view array, std::size_t index,
                                                 int limit = kMaxJsonDepth);

}  // namespace orvelle
