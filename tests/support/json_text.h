#pragma once
// A JSON value as text for comparisons in tests: a string as it is, anything
// else as its JSON text (nlohmann values cannot go into QCOMPARE).

#include <nlohmann/json.hpp>

#include <QString>

namespace orvelle::test {

inline QString jsonText(const nlohmann::ordered_json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

}  // namespace orvelle::test
