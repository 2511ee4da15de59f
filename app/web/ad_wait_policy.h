#pragma once
// The hosts on which waiting for ads is switched off: a delivered set, never
// cached, empty unless the main document carries a valid one.

#include <nlohmann/json.hpp>

#include <QStringList>

#include <optional>
#include <string_view>

namespace orvelle {

// The section is at most this many bytes of compact UTF-8 JSON and names at
// most kAdWaitOffHostsMax hosts.
inline constexpr std::size_t kAdWaitMaxBytes = 4096;
inline constexpr std::size_t kAdWaitOffHostsMax = 100;

// An ad-wait host: at most 253 characters, lower case, two or more labels,
// a last label that begins with a letter, no wildcard.
bool isAdWaitHost(std::string_view host);

// The hosts of {"offHosts": [...]} in their order, or none: another key, a
// missing "offHosts", one that is not a list, more than 100 hosts, a
// duplicate, a bad host or a section past kAdWaitMaxBytes.
std::optional<QStringList> parseAdWaitOffHosts(const nlohmann::ordered_json& value);

// The current set of the process (insertion order), replaced whole; empty
// until the first delivery.
QStringList adWaitOffHosts();
void setAdWaitOffHosts(QStringList hosts);

// Reads the main document's "appAdWait": its hosts when it parses, else the
// empty set. A document that is not an object changes nothing.
void readAdWaitSection(const nlohmann::ordered_json& document);

}  // namespace orvelle
