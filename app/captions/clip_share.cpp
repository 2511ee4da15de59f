/*
 * Turns the clip-sharing section of the client configuration into a checked value and publishes it
 * through one process-wide notifier, which signals after storing a different value.
 */
#include "app/captions/clip_share.h"

#include "app/core/base/json_integer.h"

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// A missing or null member gives `fallback`; otherwise an integer (never a
// double such as 30.0) within [min, max], else none.
std::optional<int> boundedMember(const Json& object, const char* name, int min, int max, int fallback) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return fallback;
    const auto v = jsonIntegerIn(*it, min, max);
    return v ? std::optional<int>(int(*v)) : std::nullopt;
}

}  // namespace

std::optional<ClipShareConfig> ClipShareConfig::parse(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    // Unlike the two bounds, the switch has no fallback: without a boolean here the whole section
    // is refused.
    const auto enabled = value.find("enabled");
    if (enabled == value.end() || !enabled->is_boolean())
        return std::nullopt;
    const auto maxSeconds = boundedMember(value, "maxSeconds", 1, 30, 30);
    const auto endcardMs = boundedMember(value, "endcardMs", 0, 5000, 2000);
    if (!maxSeconds || !endcardMs)
        return std::nullopt;
    return ClipShareConfig{enabled->get<bool>(), *maxSeconds, *endcardMs};
}

void ClipShareConfigNotifier::setValue(const ClipShareConfig& value) {
    if (value == _value)
        return;
    // Stored before the signal, so a listener that calls value() reads the new one.
    _value = value;
    emit changed();
}

ClipShareConfigNotifier& clipShareConfig() {
    // Never deleted, so the reference stays valid while static objects are destroyed at exit.
    static ClipShareConfigNotifier* notifier = new ClipShareConfigNotifier;
    return *notifier;
}

ClipShareConfig readClipShare(const Json& value) {
    // A refused section switches sharing off; it does not keep the previous configuration.
    const ClipShareConfig config = ClipShareConfig::parse(value).value_or(ClipShareConfig::off());
    clipShareConfig().setValue(config);
    return config;
}

}  // namespace orvelle
