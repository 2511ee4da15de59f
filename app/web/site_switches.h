#pragma once
// The delivered per-site controls of the web features as one value: site
// groups switched off, sites whose own captions are hidden, the coverage
// policy of YouTube subtitle tracks, the YouTube DRM guard and the source
// chain. The sections arrive in three configuration documents; each part
// that is malformed falls back to its own default, so one bad section never
// takes the others with it.
//
// Also the two small readings other parts of the program share: the site
// group of a host, and the clock text of a cue time.

#include "app/captions/tracks/track_coverage_mode.h"
#include "app/web/source_chain.h"

#include <nlohmann/json.hpp>

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvelle {

struct TrackCoveragePolicy {
    TrackCoverageMode mode = TrackCoverageMode::off;
    double minCoverage = 0.6;     // fraction, above 0 and at most 1
    double tailGapSec = 300;      // 0..3600
    double startMarginSec = 30;   // 0..600

    // None unless the value is exactly {"youtube": {"mode", "minCoverage",
    // "tailGapSec", "startMarginSec"}} with a mode's wire name and numbers in
    // range.
    static std::optional<TrackCoveragePolicy> parse(const nlohmann::ordered_json& value);

    friend bool operator==(const TrackCoveragePolicy&, const TrackCoveragePolicy&) = default;
};

struct SiteSwitches {
    // Site groups switched off, in the order of the "sites" section.
    QStringList offSites;
    // "youtube", "x" or "bilibili" to whether the site's own captions hide.
    std::optional<QMap<QString, bool>> captionHide;
    TrackCoveragePolicy trackCoverage;
    bool drmGuard = false;
    SourceChain sourceChain;

    bool isOff(const QString& group) const { return offSites.contains(group); }

    // Reads the map of sections ("sites", "siteCaptionHide",
    // "trackCoverage", "drmGuard", "sourceChain"); never fails.
    static SiteSwitches parse(const nlohmann::ordered_json& sections);

    friend bool operator==(const SiteSwitches&, const SiteSwitches&) = default;
};

// The switch sections that configuration document `schema` carries: "16"
// the site and caption-hide sections, "28" the coverage policy and DRM
// guard, "52" the source chain; none for the others.
QStringList switchSectionKeysOf(const QString& schema);

// `sections` after document `schema` arrived: each of that document's keys
// is set when the document has it and removed when it lacks it; the other
// keys stay. A document that is not an object changes nothing.
nlohmann::ordered_json withSwitchSections(const nlohmann::ordered_json& sections,
                                          const nlohmann::ordered_json& document, const QString& schema);

// The site group of a host: "youtube", "x", "bilibili" for the sites'
// domains and every subdomain of them (any case, one trailing dot), "web"
// otherwise.
QString siteSwitchKey(const QString& host);

// "m:ss" below an hour, "h:mm:ss" from an hour on, of the whole seconds
// below the value. Negative values and NaN count as 0; values past 2^53
// seconds are capped there.
QString formatCoverageTime(double seconds);

}  // namespace orvelle
