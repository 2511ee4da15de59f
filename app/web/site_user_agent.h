#pragma once
// The site adaptation policy: per-site user agents for mobile platforms,
// redirects between pages of one site, the narrow-view fit of a site's pages,
// the edits of the two ad host lists, the selectors of the YouTube player and
// the corners of sites' own fullscreen buttons.
//
// The parser is strict: one malformed part rejects the whole policy, and the
// caller keeps the policy it had. Every delivered text is data checked by
// hand-written rules; none becomes a pattern. Only the ad-list edits are read
// by this program; the rest is held for page scripts.

#include "app/web/web_config.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// An "appSites" section is at most this many bytes of compact UTF-8 JSON.
inline constexpr std::size_t kSiteAdaptMaxBytes = 32768;

// The user agent a site gets on a mobile platform.
enum class SiteUserAgent { system, safari, desktop };

// "system", "safari" or "desktop".
const char* siteUserAgentWireName(SiteUserAgent agent);
// The user agent of exactly one of the wire names; none for anything else.
std::optional<SiteUserAgent> siteUserAgentFromWire(const nlohmann::ordered_json& value);

// One redirect within a site.
struct SitePageRedirect {
    QString from;
    QString to;
    // 1 to 16 first path segments; the empty segment is the site's root.
    QStringList paths;
    bool dropFirst = false;
    // 0 to 4 query pairs to add, in delivered order.
    std::vector<std::pair<QString, QString>> query;

    bool operator==(const SitePageRedirect&) const = default;
};

// One (selector, apply) pair of a page fit.
struct SiteFitRule {
    QString selector;
    QString apply;

    bool operator==(const SiteFitRule&) const = default;
};

// The narrow-view fix of one site's pages.
struct SitePageFit {
    QString host;
    QStringList paths;
    int viewportWidth = 0;
    std::vector<SiteFitRule> rules;

    bool operator==(const SitePageFit&) const = default;
};

// The CSS declarations that a fit rule's apply key stands for; none for a key
// outside the fit style table.
std::optional<QString> siteFitStyle(const QString& apply);

// One site.
struct SiteAdaptRule {
    QString host;
    std::optional<SiteUserAgent> android;
    std::optional<SiteUserAgent> ios;
    std::vector<SitePageRedirect> redirects;
    std::optional<SitePageFit> fit;

    bool operator==(const SiteAdaptRule&) const = default;
};

// Edits of one ad host list.
struct SiteListEdits {
    QStringList add;
    QStringList remove;

    // The empty edits for null; none for anything but an object of at most
    // "add" and "remove", each (when present and not null) a list of at most
    // 256 hosts.
    static std::optional<SiteListEdits> parse(const nlohmann::ordered_json& value);

    bool isEmpty() const { return add.isEmpty() && remove.isEmpty(); }
    bool operator==(const SiteListEdits&) const = default;
};

// A site's own fullscreen button and the corner it sits in ("topRight",
// "topLeft" or "bottomLeft").
struct SiteFullscreenButton {
    QString host;
    QString corner;

    bool operator==(const SiteFullscreenButton&) const = default;
};

struct SiteAdaptPolicy {
    // At most 32, hosts distinct.
    std::vector<SiteAdaptRule> sites;
    SiteListEdits adHosts;
    SiteListEdits strictSites;
    // Selector name -> text, every built-in name in its built-in order.
    std::vector<std::pair<QString, QString>> youtubePlayer = builtInYoutubePlayer();
    // None when the section does not mention them.
    std::optional<std::vector<SiteFullscreenButton>> fullscreenButtons;

    // The YouTube player selectors before any delivery.
    static std::vector<std::pair<QString, QString>> builtInYoutubePlayer();
    // The text of one YouTube selector; empty for an unknown name.
    QString youtubeSelector(const QString& name) const;

    // None when anything in `value` breaks a rule.
    static std::optional<SiteAdaptPolicy> parse(const nlohmann::ordered_json& value);
    // The built-in policy, parsed once from builtInDocument().
    static const SiteAdaptPolicy& defaults();
    static const nlohmann::ordered_json& builtInDocument();

    // Hands the ad-host and strict-site edits to applyDeliveredAdLists.
    void applyAdListEdits() const;

    bool operator==(const SiteAdaptPolicy&) const = default;
};

// Reads document "89": a missing (or null) "appSites" makes `held` the
// defaults, a valid one of at most kSiteAdaptMaxBytes becomes `held`; either
// way the ad lists follow the new policy's edits. Anything else (a document
// that is not an object too) leaves `held` and the lists alone.
SectionReading readSiteAdaptSection(const nlohmann::ordered_json& document, SiteAdaptPolicy& held);

}  // namespace orvelle
