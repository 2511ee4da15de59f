#pragma once
// Small readings of web page facts that telemetry reports: the host of a page
// address and the whole-number counts of a page scan.

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>

namespace orvelle {

// The host of an address, in lower case and without a port; nothing when the
// text is not an address or has no host.
std::optional<QString> pageSiteHost(const QString& address);

// An integer as it is, a finite real without a fractional part as that
// integer; nothing for anything else (texts included).
std::optional<std::int64_t> pageCount(const nlohmann::ordered_json& value);

}  // namespace orvelle
