// Telemetry events as callers hand them in: the name and properties pass the
// same filter and rules as Analytics::track. Input: a JSON object
// {"name": ..., "props": {...}}.

#include "app/core/base/bounded_json.h"
#include "app/telemetry/event_rules.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json input = parseOutsideJson(fuzz::bytesOf(data, size));
    if (!input.is_object())
        return 0;
    const auto name = input.find("name");
    const auto props = input.find("props");
    if (name == input.end() || !name->is_string() || props == input.end())
        return 0;
    const std::string eventName = name->get<std::string>();
    // A rule that throws on a value it did not expect drops the event, as
    // track does; only a crash or undefined behaviour is a finding.
    try {
        const EventFields& table = allowedEventFields();
        const auto allowed = table.find(eventName);
        if (allowed != table.end()) {
            Json validated = Json::object();
            if (props->is_object()) {
                for (auto it = props->begin(); it != props->end(); ++it) {
                    if (allowed->second.count(it.key()) && plainTelemetryValue(it.value()))
                        validated[it.key()] = it.value();
                }
            }
            if (applyEventRules(eventName, validated, *props)) {
                for (auto it = validated.begin(); it != validated.end(); ++it) {
                    if (!allowed->second.count(it.key()))
                        __builtin_trap();  // a rule added a field the event may not carry
                }
            }
        }
    } catch (const std::exception&) {
    }
    try {
        if (props->is_object()) {
            (void)uiFrictionProps(*props);
            Json copy = *props;
            (void)_cleanMseFallback(copy);
            copy = *props;
            _cleanLocalFailureFacts(copy);
            copy = *props;
            _cleanViewingStale(copy);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
