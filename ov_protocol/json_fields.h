#pragma once
// Small readers for strict parsers of service answers: each one throws
// JsonTypeError naming the key when a value is missing or of the wrong type.

#include "app/core/base/value_errors.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <string_view>

namespace orvelle::json_fields {

using Json = nlohmann::ordered_json;

// The object itself; throws when `value` is not a JSON object.
const Json& requireObject(const Json& value, std::string_view what);

// A required number (integers widen to double).
double requireNumber(const Json& object, std::string_view key);
// A required text.
QString requireText(const Json& object, std::string_view key);
// A text, or none for an absent key or null; throws for any other type.
std::optional<QString> optionalText(const Json& object, std::string_view key);
// A number, or none for an absent key or null; throws for any other type.
std::optional<double> optionalNumber(const Json& object, std::string_view key);

// Name of a JSON value's type for error messages.
QString typeName(const Json& value);

}  // namespace orvelle::json_fields
