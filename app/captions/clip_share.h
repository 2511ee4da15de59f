#pragma once
// The service's switch and bounds for sharing short clips ("clipShare" in the
// client configuration), and the process-wide value that holds the one in
// force. Listeners hear of a real change only.

#include <nlohmann/json.hpp>

#include <QHashFunctions>
#include <QObject>

#include <optional>

namespace orvelle {

struct ClipShareConfig {
    bool enabled = false;
    int maxSeconds = 30;   // 1..30
    int endcardMs = 2000;  // 0..5000

    // The configuration before any arrives and whenever one is refused.
    static ClipShareConfig off() { return {}; }
    // An object with a boolean "enabled" and, when present and not null, an
    // integer "maxSeconds" in 1..30 and "endcardMs" in 0..5000; else none.
    static std::optional<ClipShareConfig> parse(const nlohmann::ordered_json& value);

    friend bool operator==(const ClipShareConfig&, const ClipShareConfig&) = default;
};

inline size_t qHash(const ClipShareConfig& config, size_t seed = 0) {
    return qHashMulti(seed, config.enabled, config.maxSeconds, config.endcardMs);
}

// A value notifier: `changed` only when the value really differs.
class ClipShareConfigNotifier : public QObject {
    Q_OBJECT
public:
    ClipShareConfig value() const { return _value; }
    void setValue(const ClipShareConfig& value);

signals:
    void changed();

private:
    friend ClipShareConfigNotifier& clipShareConfig();
    ClipShareConfigNotifier() = default;
    ClipShareConfig _value;
};

// The process-wide value, made on first use with the off configuration.
ClipShareConfigNotifier& clipShareConfig();

// Parses the section (null when absent), falls back to the off
// configuration, puts the result in `clipShareConfig` and returns it.
ClipShareConfig readClipShare(const nlohmann::ordered_json& value);

}  // namespace orvelle
