/*
 * Works out which web features are switched off and which caption settings apply for one platform
 * and app version, from a delivered section of rollback and tune rules. Reading a section
 * validates all its rules, adopts the result whole or keeps the current policy, and records the
 * policy that was in force before. The report step then compares that record with the current
 * policy and yields a payload when there is something new to tell. It reads the shared policy
 * again, so it belongs directly after the reading it is given.
 */
#include "app/web/app_web_policy.h"

#include <array>
#include <tuple>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// The position in this table is the numeric value of the WebFeature, used in both directions by
// webFeatureWire and webFeatureOf. Entries must stay in the order of the enum, or names would
// select the wrong feature.
constexpr std::array<const char*, 8> kFeatureWires = {
    "captionAvoid", "slowRace", "frameWait", "fullscreenOffset", "noVideoFirst", "mseIdentityOnce", "plateTap",
    "loadWait",
};

using Version = std::tuple<int, int, int>;

// 1 to `maxDigits` ASCII digits from `at`; advances `at` past them.
std::optional<int> digitsAt(std::string_view text, std::size_t& at, std::size_t maxDigits) {
    const std::size_t start = at;
    int value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // One digit too many refuses the text instead of cutting it short: with a limit of 4,
        // "12345" gives none. That limit also keeps value at 9999 or below, so the sum cannot
        // overflow an int.
        if (at - start == maxDigits)
            return std::nullopt;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (at == start)
        return std::nullopt;
    return value;
}

// "major.minor.patch", each of 1 to 4 digits, an optional fourth number
// ignored, and everything from the first "+" on left out. Digits are ASCII
// only and nothing may follow, not even a line break.
std::optional<Version> versionParts(const QString& text) {
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    const std::string head = (plus < 0 ? text : text.left(plus)).toStdString();
    const std::string_view view(head);
    std::size_t at = 0;
    std::array<int, 3> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (at >= view.size() || view[at] != '.')
                return std::nullopt;
            ++at;
        }
        const std::optional<int> number = digitsAt(view, at, 4);
        if (!number)
            return std::nullopt;
        numbers[i] = *number;
    }
    if (at < view.size()) {
        if (view[at] != '.')
            return std::nullopt;
        ++at;
        // Ignored, so any length: checked, never summed.
        if (at == view.size() || view.find_first_not_of("0123456789", at) != std::string_view::npos)
            return std::nullopt;
    }
    // Tuples compare from the first element on and as numbers, so 1.10.0 ranks above 1.9.9.
    return Version{numbers[0], numbers[1], numbers[2]};
}

std::optional<Version> versionOf(const Json& rule, const char* key) {
    const auto it = rule.find(key);
    if (it == rule.end() || !it->is_string())
        return std::nullopt;
    return versionParts(QString::fromStdString(it->get<std::string>()));
}

// The rule lists of a section: absent is none, else a list of at most 16
// objects; nothing for anything else.
std::optional<std::vector<const Json*>> entriesOf(const Json& section, const char* key) {
    // The pointers refer into `section`, so they are good only while that JSON value lives and is
    // not modified.
    std::vector<const Json*> rules;
    const auto it = section.find(key);
    if (it == section.end())
        return rules;
    if (!it->is_array() || it->size() > kAppWebMaxRules)
        return std::nullopt;
    for (const Json& rule : *it) {
        if (!rule.is_object())
            return std::nullopt;
        rules.push_back(&rule);
    }
    return rules;
}

// The difference between the first two matters: `invalid` refuses the whole section, while `no`
// passes over a sound rule meant for another platform or version.
enum class Match { invalid, no, yes };

Match matches(const Json& rule, const QString& platform, const Version& app) {
    const auto feature = rule.find("feature");
    if (feature == rule.end() || !feature->is_string())
        return Match::invalid;
    const auto platforms = rule.find("platforms");
    if (platforms == rule.end() || !platforms->is_array() || platforms->empty())
        return Match::invalid;
    // The loop keeps going after a hit, so that a later entry that is not a string still makes the
    // rule invalid.
    bool named = false;
    const std::string wanted = platform.toStdString();
    for (const Json& name : *platforms) {
        if (!name.is_string())
            return Match::invalid;
        named = named || name.get_ref<const std::string&>() == wanted;
    }
    const std::optional<Version> min = versionOf(rule, "minVersion");
    const std::optional<Version> max = versionOf(rule, "maxVersion");
    // The versions are checked before the platform result is used, so a rule for another platform
    // must be well formed too. A range with its ends swapped is invalid rather than empty.
    if (!min || !max || *min > *max)
        return Match::invalid;
    if (!named)
        return Match::no;
    // Both ends are inclusive: with 1.2.0 to 1.4.0, the app version 1.4.0 matches and 1.4.1 does
    // not.
    return app < *min || app > *max ? Match::no : Match::yes;
}

// Reads an optional integer of `values` in [min, max] into `out`.
bool readInt(const Json& values, const char* key, int min, int max, int& out) {
    // A missing key succeeds and leaves `out` alone, which is how the caller's default survives.
    const auto it = values.find(key);
    if (it == values.end())
        return true;
    if (!it->is_number_integer())
        return false;
    // Unsigned first: a value past the signed range must not wrap into it.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(max))
        return false;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < min || value > max)
        return false;
    out = int(value);
    return true;
}

AppWebPolicy& current() {
    static AppWebPolicy policy;
    return policy;
}

}  // namespace

QString webFeatureWire(WebFeature feature) {
    return QString::fromLatin1(kFeatureWires[std::size_t(feature)]);
}

std::optional<WebFeature> webFeatureOf(const QString& wire) {
    for (std::size_t i = 0; i < kFeatureWires.size(); ++i)
        if (wire == QLatin1String(kFeatureWires[i]))
            return WebFeature(i);
    return std::nullopt;
}

std::optional<CaptionAvoid> CaptionAvoid::parse(const Json& values) {
    if (!values.is_object())
        return std::nullopt;
    // Begins with the defaults, so a section needs to name just the values it changes. One value
    // out of range refuses them all: {"holdMs": 400} gives none, since the least is 500.
    CaptionAvoid avoid;
    if (!readInt(values, "inlineBarPx", 0, 120, avoid.inlineBarPx) ||
        !readInt(values, "fullscreenBarPx", 0, 200, avoid.fullscreenBarPx) ||
        !readInt(values, "maxPercent", 0, 40, avoid.maxPercent) ||
        !readInt(values, "holdMs", 500, 10000, avoid.holdMs) ||
        !readInt(values, "dragSlopPx", 4, 24, avoid.dragSlopPx) ||
        !readInt(values, "barStuckMs", 2000, 30000, avoid.barStuckMs) ||
        !readInt(values, "barWaitMs", 300, 5000, avoid.barWaitMs))
        return std::nullopt;
    if (const auto paused = values.find("whilePaused"); paused != values.end()) {
        if (!paused->is_boolean())
            return std::nullopt;
        avoid.whilePaused = paused->get<bool>();
    }
    return avoid;
}

// Counts the fields that differ from a default-constructed value, from 0 to 8. A value delivered
// equal to its default is not counted.
int CaptionAvoid::tuned() const {
    const CaptionAvoid d;
    return int(inlineBarPx != d.inlineBarPx) + int(fullscreenBarPx != d.fullscreenBarPx) +
           int(maxPercent != d.maxPercent) + int(holdMs != d.holdMs) + int(whilePaused != d.whilePaused) +
           int(dragSlopPx != d.dragSlopPx) + int(barStuckMs != d.barStuckMs) + int(barWaitMs != d.barWaitMs);
}

std::optional<AppWebPolicy> AppWebPolicy::parse(const Json& value, const QString& platform,
                                                const QString& appVersion, const OnInvalid& onInvalid) {
    // Gives the failures in this function one exit: the callback, if there is one, hears the
    // reason before none is returned.
    const auto refuse = [&](const char* reason) -> std::optional<AppWebPolicy> {
        if (onInvalid)
            onInvalid(QString::fromLatin1(reason));
        return std::nullopt;
    };
    if (!value.is_object() || compactJsonSize(value) > kAppWebMaxBytes)
        return refuse("shape");
    // An app version that cannot be read is reported as "shape" like a malformed section, because
    // no rule range could be tested without it.
    const std::optional<Version> app = versionParts(appVersion);
    if (!app)
        return refuse("shape");
    const std::optional<std::vector<const Json*>> rollback = entriesOf(value, "rollback");
    if (!rollback)
        return refuse("rollback");
    const std::optional<std::vector<const Json*>> tune = entriesOf(value, "tune");
    if (!tune)
        return refuse("tune");

    AppWebPolicy policy;
    for (const Json* rule : *rollback) {
        const Match match = matches(*rule, platform, *app);
        if (match == Match::invalid)
            return refuse("rollback");
        if (match == Match::no)
            continue;
        const std::optional<WebFeature> feature =
            webFeatureOf(QString::fromStdString(rule->at("feature").get<std::string>()));
        // A well-formed rule with an unknown feature name is skipped without refusing the section.
        // The contains test keeps a feature named by several rules in the list once.
        if (feature && !policy.offFeatures.contains(*feature))
            policy.offFeatures.append(*feature);
    }
    std::optional<CaptionAvoid> tuned;
    for (const Json* rule : *tune) {
        const Match match = matches(*rule, platform, *app);
        if (match == Match::invalid)
            return refuse("tune");
        // Tune rules for other features are passed over here, but only after matches has found
        // them well formed. Their "values" are not looked at.
        if (rule->at("feature").get_ref<const std::string&>() != "captionAvoid")
            continue;
        const auto values = rule->find("values");
        if (values == rule->end())
            return refuse("tune");
        const std::optional<CaptionAvoid> avoid = CaptionAvoid::parse(*values);
        if (!avoid)
            return refuse("tune");
        // The first matching rule wins. Later rules, and those for other platforms, have still
        // been parsed above, so a bad one refuses the section even though its values would not be
        // used.
        if (match == Match::yes && !tuned)
            tuned = avoid;
    }
    policy.captionAvoid = tuned.value_or(CaptionAvoid());
    return policy;
}

// Each feature sets the bit at its enum value: values 0 and 2 give 1 | 4 = 5.
int AppWebPolicy::offMask() const {
    int mask = 0;
    for (WebFeature feature : offFeatures)
        mask |= 1 << int(feature);
    return mask;
}

QString AppWebPolicy::captionAvoidJson() const {
    const Json json = {
        {"on", enabled(WebFeature::captionAvoid)},
        {"inlineBar", captionAvoid.inlineBarPx},
        {"fullscreenBar", captionAvoid.fullscreenBarPx},
        {"max", double(captionAvoid.maxPercent) / 100.0},
        {"hold", captionAvoid.holdMs},
        {"paused", captionAvoid.whilePaused},
        {"slop", captionAvoid.dragSlopPx},
        {"stuck", captionAvoid.barStuckMs},
        {"wait", captionAvoid.barWaitMs},
        {"fsOffset", enabled(WebFeature::fullscreenOffset)},
        {"plateTap", enabled(WebFeature::plateTap)},
    };
    return QString::fromStdString(json.dump());
}

AppWebPolicy deliveredAppWeb() {
    return current();
}

void setDeliveredAppWeb(AppWebPolicy policy) {
    current() = std::move(policy);
}

AppWebReading readAppWebSection(const Json& document, const QString& platform, const QString& appVersion) {
    AppWebReading reading;
    // Must be copied before any assignment below, because the report decides from it whether a
    // return to the defaults is a change.
    reading.before = current();
    if (!document.is_object())
        return reading;
    const auto section = document.find("appWeb");
    if (section == document.end() || section->is_null()) {
        current() = AppWebPolicy();
        reading.reading = SectionReading::builtIn;
        return reading;
    }
    // The callback runs inside parse, so the reason is already in `reading` when the failed result
    // is tested.
    std::optional<AppWebPolicy> policy =
        AppWebPolicy::parse(*section, platform, appVersion, [&](const QString& reason) { reading.reason = reason; });
    if (!policy)
        return reading;
    current() = std::move(*policy);
    reading.reading = SectionReading::adopted;
    return reading;
}

std::optional<Json> AppWebConfigReports::after(const AppWebReading& reading) {
    const bool valid = reading.reading != SectionReading::unchanged;
    // No new policy and no reason means the document was not an object, so there is nothing to
    // report.
    if (!valid && !reading.reason)
        return std::nullopt;
    const AppWebPolicy now = current();
    // Defaults following defaults stay silent. Defaults following a changed policy are reported,
    // which makes a withdrawn section visible.
    if (valid && now.isDefault() && reading.before.isDefault())
        return std::nullopt;
    Json props = {
        {"outcome", valid ? "applied" : "invalid"},
        {"offMask", now.offMask()},
        {"tuned", now.captionAvoid.tuned()},
    };
    if (reading.reason)
        props["reason"] = reading.reason->toStdString();
    // The properties hold just the number of tuned values, so two policies with one different
    // setting each could look alike. Adding the full caption JSON tells them apart. The compact
    // dump contains no raw line break, so the separator cannot be mistaken for content.
    const QString key = QString::fromStdString(props.dump()) + QLatin1Char('\n') + now.captionAvoidJson();
    if (_sent.contains(key))
        return std::nullopt;
    // Remembered for the life of this object, so going back to a policy already reported with the
    // same outcome sends nothing again.
    _sent.insert(key);
    return props;
}

}  // namespace orvelle
