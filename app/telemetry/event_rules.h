#pragma once
// What a telemetry event may carry. Every event name has a fixed set of
// fields; on top of that, many fields are kept only when their value is one of
// a few words, lies in a range, agrees with another field or belongs to the
// event's kind of media, and a few events are rejected outright. Nothing that
// fails a check leaves the process.

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace orvelle {

using EventFields = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Event name -> the fields it may carry. Names and fields are case-sensitive.
const EventFields& allowedEventFields();

// True for a value that an event may carry: a text, a 64-bit signed integer,
// a finite real or a boolean.
bool plainTelemetryValue(const nlohmann::ordered_json& value);

// Applies the value rules of event `name` to its filtered properties in place.
// `raw` is the caller's own map (some facts are re-read from it). Returns false
// when the event is rejected.
bool applyEventRules(const std::string& name, nlohmann::ordered_json& props, const nlohmann::ordered_json& raw);

// Removes, in place, the network facts of an abandon report ("netTries",
// "netLastReason", "netLastStage", "windowLookupMs", "windowSubmitMs") that
// do not belong to its "windowPhase" or fail their checks. Adds nothing and
// never throws; a report that is not an object is left alone. The abandon
// event's rules apply it, so this is the only copy of those checks.
void cleanNetAbandonFields(nlohmann::ordered_json& report);

// The last step before an event leaves: removes every text value that could
// give away a secret or the user's files (an address, a local path, the home
// or temporary folder, a bearer header, the session `token` when it has 8
// characters or more, or anything longer than 256 characters), whatever rule
// let it through. Returns the names of the removed fields.
std::vector<std::string> dropLeakingValues(nlohmann::ordered_json& props, const std::optional<QString>& token);

// The check of a UI friction report: its properties as they may be sent, or a
// discarded value when the report is not fit to send.
nlohmann::ordered_json uiFrictionProps(const nlohmann::ordered_json& props);

// The cleaners of three report kinds, in place. `_cleanMseFallback` answers
// false to reject the report.
bool _cleanMseFallback(nlohmann::ordered_json& props);
void _cleanLocalFailureFacts(nlohmann::ordered_json& props);
void _cleanViewingStale(nlohmann::ordered_json& props);

}  // namespace orvelle
