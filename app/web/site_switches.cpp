/*
 * Turns loosely typed JSON sections into the switches for each site group, with malformed input
 * falling back to a default. withSwitchSections first merges a delivered document into the raw
 * sections, and SiteSwitches::parse then reads sections of that form one by one, so a bad section
 * does not disturb the others. siteSwitchKey maps a host to the group name under which these
 * switches are kept.
 */
#include "app/web/site_switches.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// The names accepted in the "sites" section. siteSwitchKey returns the first four but never
// "youtube_embed".
constexpr std::array<std::string_view, 5> kSwitchGroups = {"youtube", "x", "bilibili", "web", "youtube_embed"};
constexpr std::array<std::string_view, 3> kCaptionHideSites = {"youtube", "x", "bilibili"};

// Host suffixes of the site groups, in lookup order.
struct SiteDomain {
    const char* domain;
    const char* group;
};
constexpr std::array<SiteDomain, 4> kSiteDomains = {{
    {"youtube.com", "youtube"},
    {"x.com", "x"},
    {"twitter.com", "x"},
    {"bilibili.com", "bilibili"},
}};

// Whole seconds are exact in a double up to here, and fit any integer type.
constexpr double kMaxCoverageSeconds = 9007199254740991.0;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::string_view name : names)
        if (name == text)
            return true;
    return false;
}

// A number of `value` within [min, max]; `aboveMin` leaves min out.
std::optional<double> numberIn(const Json& object, const char* key, double min, double max,
                               bool aboveMin = false) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double number = it->get<double>();
    // With a range of 0 to 1 and aboveMin set, 0 is refused while 1 passes.
    if (!std::isfinite(number) || number > max || number < min || (aboveMin && number <= min))
        return std::nullopt;
    return number;
}

// An entry counts only when it is exactly {"enabled": false}. Anything else, an extra field
// included, is skipped, so a malformed entry does not turn a site off.
QStringList offSitesOf(const Json& sites) {
    QStringList off;
    if (!sites.is_object())
        return off;
    for (const auto& [key, entry] : sites.items()) {
        if (!among(kSwitchGroups, key) || !entry.is_object() || entry.size() != 1)
            continue;
        const auto enabled = entry.find("enabled");
        if (enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>())
            off.append(QString::fromStdString(key));
    }
    return off;
}

// Stricter than offSitesOf: one unknown site or non-boolean flag rejects the whole section. An
// empty object gives none, not an empty map.
std::optional<QMap<QString, bool>> captionHideOf(const Json& value) {
    if (!value.is_object() || value.empty())
        return std::nullopt;
    QMap<QString, bool> hide;
    for (const auto& [key, flag] : value.items()) {
        if (!among(kCaptionHideSites, key) || !flag.is_boolean())
            return std::nullopt;
        hide.insert(QString::fromStdString(key), flag.get<bool>());
    }
    return hide;
}

// On only for exactly {"youtube": "on"}; a missing or malformed section leaves the guard off.
bool drmGuardOf(const Json& value) {
    if (!value.is_object() || value.size() != 1)
        return false;
    const auto youtube = value.find("youtube");
    return youtube != value.end() && youtube->is_string() && youtube->get_ref<const std::string&>() == "on";
}

const Json& sectionOf(const Json& sections, const char* key) {
    // Static, so the returned reference stays valid. It holds JSON null, which the section readers
    // here treat like a malformed section.
    static const Json none;
    if (!sections.is_object())
        return none;
    const auto it = sections.find(key);
    return it == sections.end() ? none : *it;
}

QString twoDigits(std::int64_t value) {
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

}  // namespace

std::optional<TrackCoveragePolicy> TrackCoveragePolicy::parse(const Json& value) {
    if (!value.is_object() || value.size() != 1)
        return std::nullopt;
    const auto youtube = value.find("youtube");
    // Exactly four fields are allowed and four are looked up by name below, so an unknown field
    // always means a refusal.
    if (youtube == value.end() || !youtube->is_object() || youtube->size() != 4)
        return std::nullopt;
    const Json& entry = *youtube;
    const auto mode = entry.find("mode");
    if (mode == entry.end() || !mode->is_string())
        return std::nullopt;
    const std::optional<TrackCoverageMode> parsedMode = trackCoverageModeOf(mode->get_ref<const std::string&>());
    if (!parsedMode)
        return std::nullopt;
    // Coverage has to be above 0, while both times may be 0. One value out of range discards the
    // whole policy rather than being clamped.
    const std::optional<double> minCoverage = numberIn(entry, "minCoverage", 0, 1, true);
    const std::optional<double> tailGap = numberIn(entry, "tailGapSec", 0, 3600);
    const std::optional<double> startMargin = numberIn(entry, "startMarginSec", 0, 600);
    if (!minCoverage || !tailGap || !startMargin)
        return std::nullopt;
    return TrackCoveragePolicy{*parsedMode, *minCoverage, *tailGap, *startMargin};
}

SiteSwitches SiteSwitches::parse(const Json& sections) {
    SiteSwitches switches;
    switches.offSites = offSitesOf(sectionOf(sections, "sites"));
    switches.captionHide = captionHideOf(sectionOf(sections, "siteCaptionHide"));
    switches.trackCoverage =
        TrackCoveragePolicy::parse(sectionOf(sections, "trackCoverage")).value_or(TrackCoveragePolicy());
    switches.drmGuard = drmGuardOf(sectionOf(sections, "drmGuard"));
    switches.sourceChain = SourceChain::parse(sectionOf(sections, "sourceChain")).value_or(SourceChain());
    return switches;
}

// Tells which sections a document of each schema owns. An unknown schema owns none, so merging
// such a document changes nothing.
QStringList switchSectionKeysOf(const QString& schema) {
    if (schema == QLatin1String("16"))
        return {QStringLiteral("sites"), QStringLiteral("siteCaptionHide")};
    if (schema == QLatin1String("28"))
        return {QStringLiteral("trackCoverage"), QStringLiteral("drmGuard")};
    if (schema == QLatin1String("52"))
        return {QStringLiteral("sourceChain")};
    return {};
}

Json withSwitchSections(const Json& sections, const Json& document, const QString& schema) {
    Json updated = sections.is_object() ? sections : Json::object();
    if (!document.is_object())
        return updated;
    for (const QString& name : switchSectionKeysOf(schema)) {
        const std::string key = name.toStdString();
        const auto delivered = document.find(key);
        // A section its own schema no longer delivers is removed, which puts it back to its
        // default. For example, a "28" document holding only drmGuard replaces that section and
        // erases trackCoverage, while "sites" stays as it was.
        if (delivered == document.end())
            updated.erase(key);
        else
            updated[key] = *delivered;
    }
    return updated;
}

QString siteSwitchKey(const QString& host) {
    QString name = host.toLower();
    // A fully qualified host may end in a dot, which would defeat the suffix test.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    for (const SiteDomain& site : kSiteDomains) {
        const QLatin1String domain(site.domain);
        if (name == domain || (name.endsWith(domain) && name.size() > domain.size() &&
                               name.at(name.size() - domain.size() - 1) == QLatin1Char('.')))
            return QString::fromLatin1(site.group);
    }
    return QStringLiteral("web");
}

QString formatCoverageTime(double seconds) {
    // NaN fails every comparison and lands on 0 with the negatives.
    const double whole = seconds > 0 ? std::floor(std::min(seconds, kMaxCoverageSeconds)) : 0.0;
    // The cap applied above keeps this cast in range even for infinity. 3725.9 becomes 3725, then
    // 1 hour, 62 % 60 = 2 minutes and 5 seconds, shown as "1:02:05".
    const auto total = static_cast<std::int64_t>(whole);
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = total / 60 % 60;
    const std::int64_t rest = total % 60;
    // Without hours the minutes are not padded, so 65 seconds gives "1:05".
    if (hours == 0)
        return QString::number(minutes) + QLatin1Char(':') + twoDigits(rest);
    return QString::number(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(rest);
}

}  // namespace orvelle
