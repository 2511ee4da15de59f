#pragma once
// Which web features the service has switched off for this platform and app
// version (rollbacks), and the caption-avoidance values it tuned. The rules
// are evaluated once, when the section is read; only their outcome is kept.

#include "app/web/web_config.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace orvelle {

// The index of each feature is its bit in AppWebPolicy::offMask.
enum class WebFeature {
    captionAvoid,
    slowRace,
    frameWait,
    fullscreenOffset,
    noVideoFirst,
    mseIdentityOnce,
    plateTap,
    loadWait,
};

// "captionAvoid", "slowRace", ...: the value names.
QString webFeatureWire(WebFeature feature);
std::optional<WebFeature> webFeatureOf(const QString& wire);

// An "appWeb" section is at most this many bytes of compact UTF-8 JSON, and
// each of its rule lists holds at most kAppWebMaxRules rules.
inline constexpr std::size_t kAppWebMaxBytes = 8192;
inline constexpr std::size_t kAppWebMaxRules = 16;

// How a page player's control bar keeps captions clear of it.
struct CaptionAvoid {
    int inlineBarPx = 48;      // 0..120
    int fullscreenBarPx = 84;  // 0..200
    int maxPercent = 24;       // 0..40
    int holdMs = 3500;         // 500..10000
    int dragSlopPx = 10;       // 4..24
    int barStuckMs = 8000;     // 2000..30000
    int barWaitMs = 1000;      // 300..5000
    bool whilePaused = false;

    // Every key optional; a present one holds an integer in its range
    // ("whilePaused" a boolean), else none. Other keys are ignored.
    static std::optional<CaptionAvoid> parse(const nlohmann::ordered_json& values);

    // How many of the eight values differ from the defaults.
    int tuned() const;

    friend bool operator==(const CaptionAvoid&, const CaptionAvoid&) = default;
};

struct AppWebPolicy {
    // In the order the rules first switched them off, each once.
    QList<WebFeature> offFeatures;
    CaptionAvoid captionAvoid;

    // The reason a section was refused: "shape", "rollback" or "tune".
    using OnInvalid = std::function<void(const QString& reason)>;

    // The outcome of the section's rules for `platform` and `appVersion`
    // ("1.4.0", a build suffix after "+" ignored); none, after telling
    // `onInvalid` the reason once, when the section breaks a rule.
    static std::optional<AppWebPolicy> parse(const nlohmann::ordered_json& value, const QString& platform,
                                             const QString& appVersion, const OnInvalid& onInvalid = {});

    bool enabled(WebFeature feature) const { return !offFeatures.contains(feature); }
    int offMask() const;
    bool isDefault() const { return offFeatures.isEmpty() && captionAvoid.tuned() == 0; }
    // The values with the on/off state of caption avoidance, the fullscreen
    // offset and the plate tap, as one compact JSON text in a fixed key order.
    QString captionAvoidJson() const;

    friend bool operator==(const AppWebPolicy&, const AppWebPolicy&) = default;
};

// The current policy of the process, replaced whole; the default until the
// first delivery.
AppWebPolicy deliveredAppWeb();
void setDeliveredAppWeb(AppWebPolicy policy);

// What reading the main document's "appWeb" did, and why it was refused.
struct AppWebReading {
    SectionReading reading = SectionReading::unchanged;
    std::optional<QString> reason;
    // The policy current before the reading.
    AppWebPolicy before;
};

// Reads the main document's "appWeb" into deliveredAppWeb: absent (or null)
// sets the default, a valid section becomes current, an invalid one leaves
// the current policy. A document that is not an object changes nothing.
AppWebReading readAppWebSection(const nlohmann::ordered_json& document, const QString& platform,
                                const QString& appVersion);

// The "app_web_config" events of one run: the properties to send after a
// reading, or none. Nothing goes out for a default policy that follows a
// default one, nor for an outcome already sent in this run.
class AppWebConfigReports {
public:
    std::optional<nlohmann::ordered_json> after(const AppWebReading& reading);

private:
    QSet<QString> _sent;
};

}  // namespace orvelle
