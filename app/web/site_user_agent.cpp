/*
 * Turns the JSON of an "appSites" section into a SiteAdaptPolicy and supplies the built-in policy
 * that stands in when the section is missing. Parsing goes from the policy down to its sites and
 * on to their redirects and fits; each helper returns an empty optional at the first broken rule
 * and its caller passes that up, so a policy comes out complete or not at all.
 * readSiteAdaptSection replaces the caller's policy only after a full parse and then hands on the
 * ad-list edits. The tables at the top are both the words a document may use and the source of the
 * built-in values.
 */
#include "app/web/site_user_agent.h"

#include "app/web/ad_block.h"
#include "app/web/ad_rules.h"

#include <QSet>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// These limits are inclusive: 32 sites pass, and a 33rd rejects the whole section instead of being
// cut off.
constexpr std::size_t kMaxSites = 32;
constexpr std::size_t kMaxRedirects = 16;
constexpr std::size_t kMaxSegments = 16;
constexpr std::size_t kMaxSegmentChars = 32;
constexpr std::size_t kMaxQueryPairs = 4;
constexpr std::size_t kMaxFitRules = 32;
constexpr std::size_t kMaxListEdits = 256;
constexpr std::size_t kMaxFullscreenButtons = 16;
constexpr std::int64_t kMinViewportWidth = 320;
constexpr std::int64_t kMaxViewportWidth = 1600;

// A document picks a style by its apply key and cannot bring declarations of its own.
struct FitStyle {
    const char* apply;
    const char* declarations;
};

constexpr std::array<FitStyle, 9> kFitStyles = {{
    {"noMinWidth", "min-width:0!important"},
    {"stack",
     "flex-direction:column!important;align-items:center!important;min-width:0!important;"
     "padding:0!important"},
    {"fullWidth", "width:calc(100vw - 32px)!important;margin:16px 0 0!important"},
    {"clipX", "overflow-x:hidden!important"},
    {"hide", "display:none!important"},
    {"dialogZoom", "zoom:.82"},
    {"shrink", "min-width:0!important;max-width:100%!important"},
    {"flexFill", "min-width:0!important;flex:1 1 0!important;margin:0 12px!important"},
    {"noRightMargin", "margin-right:0!important"},
}};

// The row order matters: builtInYoutubePlayer copies the rows in this order, and
// parseYoutubePlayer uses a row's index here to write into that copy. The array size has to match
// the number of rows, because a larger one would leave null names at the end that are then
// compared as strings. A name ending in "Class" holds a bare class name, the others a CSS
// selector.
constexpr std::array<std::pair<const char*, const char*>, 7> kYoutubePlayer = {{
    {"watchPlayer", "#movie_player"},
    {"shortsPlayer", "#shorts-player"},
    {"captionToggle", ".ytp-subtitles-button, yt-closed-captions-toggle-button button[aria-pressed]"},
    {"captionControls",
     ".ytp-subtitles-button, .ytp-settings-menu [role=menuitemradio], "
     "yt-closed-captions-toggle-button, .ytmClosedCaptioningButtonButton, .player-settings-icon"},
    {"captionLayer", ".ytp-caption-window-container"},
    {"adShowingClass", "ad-showing"},
    {"adInterruptingClass", "ad-interrupting"},
}};

constexpr std::array<const char*, 3> kCorners = {"topRight", "topLeft", "bottomLeft"};

// Query keys that a page script would read as the object machinery rather
// than as data.
constexpr std::array<const char*, 3> kReservedKeys = {"__proto__", "constructor", "prototype"};

// This text passes through the same strict parser as a delivered section, so an edit has to keep
// every limit and key rule below. One broken rule would cost all the sites at once, since
// defaults() then falls back to a policy without any.
const char* const kBuiltInDocument = R"json({"sites":[
  {"host":"bilibili.com",
   "ua":{"android":"desktop","ios":"desktop"},
   "redirects":[
     {"from":"m.bilibili.com","to":"www.bilibili.com","paths":["video","bangumi","list",""]},
     {"from":"m.bilibili.com","to":"space.bilibili.com","paths":["space"],"dropFirst":true},
     {"from":"m.bilibili.com","to":"t.bilibili.com","paths":["dynamic"],"dropFirst":true}],
   "fit":{"host":"www.bilibili.com","paths":["video","list"],"viewportWidth":700,"rules":[
     {"selector":"#app.app-v1","apply":"noMinWidth"},
     {"selector":".video-container-v1","apply":"stack"},
     {"selector":".video-container-v1 .right-container","apply":"fullWidth"},
     {"selector":".bili-mini-content-wp","apply":"dialogZoom"},
     {"selector":"html[data-ov-pfs-on] #biliMainHeader","apply":"hide"},
     {"selector":".bili-header__bar","apply":"shrink"},
     {"selector":".bili-header__bar .left-entry-main>*:not(:first-child)","apply":"hide"},
     {"selector":".bili-header__bar .center-search-container","apply":"flexFill"},
     {"selector":".bili-header__bar .right-entry","apply":"noRightMargin"},
     {"selector":"html,body","apply":"clipX"}]}},
  {"host":"x.com","ua":{"ios":"safari"}},
  {"host":"twitter.com","ua":{"ios":"safari"}},
  {"host":"instagram.com",
   "redirects":[
     {"from":"www.instagram.com","to":"www.instagram.com","paths":["reel","p","tv"],"query":{"l":"1"}},
     {"from":"instagram.com","to":"instagram.com","paths":["reel","p","tv"],"query":{"l":"1"}}]}
]})json";

// The value must be a string, as get_ref throws on any other type; the callers test for that
// first. The reference points into the value and lives no longer than it does.
const std::string& textOf(const Json& value) {
    return value.get_ref<const std::string&>();
}

QString qtext(const Json& value) {
    return QString::fromStdString(textOf(value));
}

// Expects an object, which the callers check beforehand. An empty object passes, so a required key
// has to be asked for separately. A key outside the list fails even when its value is null.
bool onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const std::string_view name : allowed)
            known = known || key == name;
        if (!known)
            return false;
    }
    return true;
}

// The member `key`, or nullptr when the key is absent or its value is null.
const Json* given(const Json& object, const char* key) {
    const auto it = object.find(key);
    // Null counts as absent here, so "fit": null means no fit. The user agent platforms and a
    // redirect's "query" are looked up with find instead, and there a null is malformed.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool validHost(const Json& value) {
    return value.is_string() && isListHost(textOf(value));
}

// The dot test keeps the match on a label boundary. For the site "bilibili.com" (12 characters),
// "m.bilibili.com" has its dot at index 14 - 12 - 1 = 1 and matches, while "notbilibili.com" has a
// "t" at index 2 and does not. The host must be strictly longer before the subtraction, or the
// index would wrap.
bool onSite(const std::string& host, const std::string& site) {
    return host == site ||
           (host.size() > site.size() && host.compare(host.size() - site.size(), site.size(), site) == 0 &&
            host[host.size() - site.size() - 1] == '.');
}

// Validity comes first because it also proves the string type that textOf needs. Through this test
// a site's redirects and fit can only name the site itself or its subdomains.
bool within(const Json& value, const std::string& site) {
    return validHost(value) && onSite(textOf(value), site);
}

// Both bounds are inclusive and count bytes. The character tests used with it accept ASCII only,
// so any byte of a multi-byte UTF-8 character fails.
bool allOf(std::string_view text, std::size_t low, std::size_t high, bool (*allowed)(char)) {
    if (text.size() < low || text.size() > high)
        return false;
    for (const char c : text) {
        if (!allowed(c))
            return false;
    }
    return true;
}

// Upper case is refused, not folded, so a path segment "Video" rejects the policy.
bool isLowerDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isSegmentChar(char c) {
    return isLowerDigit(c) || c == '_' || c == '-';
}
bool isQueryKeyChar(char c) {
    return isLowerDigit(c) || c == '_';
}

// Takes the pointer from given(), so a missing list is as wrong as an empty one; both callers
// require paths.
std::optional<QStringList> segments(const Json* value) {
    if (!value || !value->is_array() || value->empty() || value->size() > kMaxSegments)
        return std::nullopt;
    QStringList result;
    for (const Json& item : *value) {
        // The lower bound of 0 lets "" through, the segment that stands for the site's root, as in
        // the first built-in redirect.
        if (!item.is_string() || !allOf(textOf(item), 0, kMaxSegmentChars, isSegmentChar))
            return std::nullopt;
        result.append(qtext(item));
    }
    return result;
}

std::optional<std::vector<std::pair<QString, QString>>> parseQuery(const Json& value) {
    if (!value.is_object() || value.empty() || value.size() > kMaxQueryPairs)
        return std::nullopt;
    std::vector<std::pair<QString, QString>> pairs;
    for (const auto& [key, item] : value.items()) {
        if (!allOf(key, 1, 16, isQueryKeyChar))
            return std::nullopt;
        // The three reserved names consist of allowed characters and are shorter than 16, so the
        // test above does not stop them.
        for (const char* reserved : kReservedKeys) {
            if (key == reserved)
                return std::nullopt;
        }
        if (!item.is_string() || !allOf(textOf(item), 1, 32, isSegmentChar))
            return std::nullopt;
        pairs.emplace_back(QString::fromStdString(key), qtext(item));
    }
    return pairs;
}

// An empty result has two meanings, and `bad` tells them apart: a platform that is not mentioned
// leaves it alone, an unreadable value sets it. It is never set back to false, so parseSite can
// read both platforms and test once.
std::optional<SiteUserAgent> userAgent(const Json& ua, const char* platform, bool& bad) {
    const auto it = ua.find(platform);
    if (it == ua.end())
        return std::nullopt;
    const std::optional<SiteUserAgent> agent = siteUserAgentFromWire(*it);
    bad = bad || !agent;
    return agent;
}

std::optional<SitePageRedirect> parseRedirect(const Json& item, const std::string& site) {
    if (!item.is_object() || !onlyKeys(item, {"from", "to", "paths", "dropFirst", "query"}))
        return std::nullopt;
    const Json* from = given(item, "from");
    const Json* to = given(item, "to");
    if (!from || !within(*from, site) || !to || !within(*to, site))
        return std::nullopt;
    std::optional<QStringList> paths = segments(given(item, "paths"));
    if (!paths)
        return std::nullopt;
    SitePageRedirect redirect;
    redirect.from = qtext(*from);
    redirect.to = qtext(*to);
    redirect.paths = std::move(*paths);
    // An absent query is fine, but one that is present must hold at least one pair; null or an
    // empty object rejects the redirect.
    if (const auto query = item.find("query"); query != item.end()) {
        auto pairs = parseQuery(*query);
        if (!pairs)
            return std::nullopt;
        redirect.query = std::move(*pairs);
    }
    // The same-host test below looks at whether the key is given, not at its value, so even a
    // false dropFirst rejects a redirect from a host to itself. The built-in "instagram.com"
    // redirect passes because it adds the pair l=1 and has no dropFirst.
    const Json* dropFirst = given(item, "dropFirst");
    // A redirect to the same host has to add a query and may not drop a
    // segment, or it would lead back to itself.
    if (redirect.from == redirect.to && (redirect.query.empty() || dropFirst))
        return std::nullopt;
    if (dropFirst) {
        if (!dropFirst->is_boolean())
            return std::nullopt;
        redirect.dropFirst = dropFirst->get<bool>();
    }
    return redirect;
}

// Requires all four keys and checks everything before the fit is returned; one bad rule in the
// list rejects the fit, and with it the site and the policy.
std::optional<SitePageFit> parseFit(const Json& value, const std::string& site) {
    if (!value.is_object() || !onlyKeys(value, {"host", "paths", "viewportWidth", "rules"}))
        return std::nullopt;
    const Json* host = given(value, "host");
    if (!host || !within(*host, site))
        return std::nullopt;
    std::optional<QStringList> paths = segments(given(value, "paths"));
    if (!paths)
        return std::nullopt;
    const Json* width = given(value, "viewportWidth");
    // An integer only: 700.0 is a real and fails like "700".
    if (!width || !width->is_number_integer())
        return std::nullopt;
    std::int64_t w = 0;
    // The JSON reader keeps non-negative integers as unsigned 64-bit numbers. They are compared
    // while still unsigned, because a value from 2^63 up could turn negative when converted to the
    // signed type.
    if (width->is_number_unsigned()) {
        if (width->get<std::uint64_t>() > std::uint64_t(kMaxViewportWidth))
            return std::nullopt;
        w = std::int64_t(width->get<std::uint64_t>());
    } else {
        // Negative numbers arrive here; -700, for example, then fails the lower bound.
        w = width->get<std::int64_t>();
    }
    // Both ends are allowed, so 320 and 1600 pass. After this test the narrowing to int below
    // cannot lose anything.
    if (w < kMinViewportWidth || w > kMaxViewportWidth)
        return std::nullopt;
    // The list must be present but may be empty, which leaves a fit with only a viewport width.
    const Json* rules = given(value, "rules");
    if (!rules || !rules->is_array() || rules->size() > kMaxFitRules)
        return std::nullopt;
    SitePageFit fit;
    fit.host = qtext(*host);
    fit.paths = std::move(*paths);
    fit.viewportWidth = int(w);
    for (const Json& rule : *rules) {
        if (!rule.is_object() || !onlyKeys(rule, {"selector", "apply"}))
            return std::nullopt;
        const Json* selector = given(rule, "selector");
        const Json* apply = given(rule, "apply");
        if (!selector || !selector->is_string() || !isCssSelectorItem(textOf(*selector)))
            return std::nullopt;
        // The style lookup serves only as a membership test. The rule stores the key, and the
        // declarations are looked up again through siteFitStyle when needed.
        if (!apply || !apply->is_string() || !siteFitStyle(qtext(*apply)))
            return std::nullopt;
        fit.rules.push_back({qtext(*selector), qtext(*apply)});
    }
    return fit;
}

// Only "host" is required. A site with nothing else is valid and yields a rule whose optional
// parts are empty.
std::optional<SiteAdaptRule> parseSite(const Json& item) {
    if (!item.is_object() || !onlyKeys(item, {"host", "ua", "redirects", "fit"}))
        return std::nullopt;
    const Json* host = given(item, "host");
    if (!host || !validHost(*host))
        return std::nullopt;
    // Refers into `item`, which outlives the redirect and fit checks that compare their hosts with
    // it.
    const std::string& site = textOf(*host);
    SiteAdaptRule rule;
    rule.host = qtext(*host);

    if (const Json* ua = given(item, "ua")) {
        if (!ua->is_object() || !onlyKeys(*ua, {"android", "ios"}))
            return std::nullopt;
        // Shared by both reads, so a bad value on either platform rejects the site even when the
        // other one is good.
        bool bad = false;
        rule.android = userAgent(*ua, "android", bad);
        rule.ios = userAgent(*ua, "ios", bad);
        if (bad)
            return std::nullopt;
    }
    if (const Json* redirects = given(item, "redirects")) {
        if (!redirects->is_array() || redirects->size() > kMaxRedirects)
            return std::nullopt;
        for (const Json& entry : *redirects) {
            std::optional<SitePageRedirect> redirect = parseRedirect(entry, site);
            if (!redirect)
                return std::nullopt;
            rule.redirects.push_back(std::move(*redirect));
        }
    }
    if (const Json* fit = given(item, "fit")) {
        // The empty optional does double duty: without a "fit" key the member stays empty and the
        // site is kept, but an empty result from parseFit means a malformed fit.
        rule.fit = parseFit(*fit, site);
        if (!rule.fit)
            return std::nullopt;
    }
    return rule;
}

// Starts from the built-in selectors and overwrites only what is delivered. A section with just
// "adShowingClass" changes that text and keeps the other six, and the order stays the built-in
// one.
std::optional<std::vector<std::pair<QString, QString>>> parseYoutubePlayer(const Json* value) {
    std::vector<std::pair<QString, QString>> selectors = SiteAdaptPolicy::builtInYoutubePlayer();
    if (!value)
        return selectors;
    if (!value->is_object())
        return std::nullopt;
    for (const auto& [key, item] : value->items()) {
        // The table size stands for "not found", since no row has that index.
        std::size_t index = kYoutubePlayer.size();
        for (std::size_t i = 0; i < kYoutubePlayer.size(); ++i) {
            if (key == kYoutubePlayer[i].first)
                index = i;
        }
        if (index == kYoutubePlayer.size() || !item.is_string())
            return std::nullopt;
        const std::string& text = textOf(item);
        // The name's suffix picks the check: a class name must not be accepted as a selector or
        // the other way round.
        const bool className = std::string_view(key).ends_with("Class");
        if (className ? !isClassNameItem(text) : !isCssSelectorItem(text))
            return std::nullopt;
        selectors[index].second = QString::fromStdString(text);
    }
    return selectors;
}

// An empty array gives an empty list, which differs from the empty optional a policy holds when
// the section does not mention buttons.
std::optional<std::vector<SiteFullscreenButton>> parseFullscreenButtons(const Json& value) {
    if (!value.is_array() || value.size() > kMaxFullscreenButtons)
        return std::nullopt;
    std::vector<SiteFullscreenButton> buttons;
    QSet<QString> hosts;
    for (const Json& item : value) {
        if (!item.is_object() || !onlyKeys(item, {"host", "corner"}))
            return std::nullopt;
        const Json* host = given(item, "host");
        const Json* corner = given(item, "corner");
        if (!host || !validHost(*host) || !corner || !corner->is_string())
            return std::nullopt;
        bool known = false;
        for (const char* name : kCorners)
            known = known || textOf(*corner) == name;
        // A host listed twice rejects the whole list, even when both entries name the same corner,
        // so no entry silently wins.
        const QString h = qtext(*host);
        if (!known || hosts.contains(h))
            return std::nullopt;
        hosts.insert(h);
        buttons.push_back({h, qtext(*corner)});
    }
    return buttons;
}

// A missing list is an empty list, while an empty optional means malformed. Repeated hosts are
// kept as delivered.
std::optional<QStringList> hostList(const Json* value) {
    if (!value)
        return QStringList();
    if (!value->is_array() || value->size() > kMaxListEdits)
        return std::nullopt;
    QStringList hosts;
    for (const Json& item : *value) {
        if (!validHost(item))
            return std::nullopt;
        hosts.append(qtext(item));
    }
    return hosts;
}

}  // namespace

const char* siteUserAgentWireName(SiteUserAgent agent) {
    switch (agent) {
        case SiteUserAgent::system:
            return "system";
        case SiteUserAgent::safari:
            return "safari";
        case SiteUserAgent::desktop:
            return "desktop";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "system";
}

// Compares against the names siteUserAgentWireName gives, so writing and reading cannot drift
// apart. A new enumerator has to be added to the loop's list as well, or its name would never be
// recognised. The match is case-sensitive.
std::optional<SiteUserAgent> siteUserAgentFromWire(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    for (const SiteUserAgent agent : {SiteUserAgent::system, SiteUserAgent::safari, SiteUserAgent::desktop}) {
        if (textOf(value) == siteUserAgentWireName(agent))
            return agent;
    }
    return std::nullopt;
}

// parseFit also uses this to decide which apply keys are valid, so adding a row to the table
// widens what a document may contain.
std::optional<QString> siteFitStyle(const QString& apply) {
    for (const FitStyle& style : kFitStyles) {
        if (apply == QLatin1String(style.apply))
            return QString::fromLatin1(style.declarations);
    }
    return std::nullopt;
}

std::optional<SiteListEdits> SiteListEdits::parse(const Json& value) {
    if (value.is_null())
        return SiteListEdits();
    if (!value.is_object() || !onlyKeys(value, {"add", "remove"}))
        return std::nullopt;
    // hostList returns an empty list for a key that is absent or null, so an empty optional in
    // either variable can only mean a malformed list.
    std::optional<QStringList> add = hostList(given(value, "add"));
    std::optional<QStringList> remove = hostList(given(value, "remove"));
    if (!add || !remove)
        return std::nullopt;
    return SiteListEdits{std::move(*add), std::move(*remove)};
}

std::vector<std::pair<QString, QString>> SiteAdaptPolicy::builtInYoutubePlayer() {
    std::vector<std::pair<QString, QString>> selectors;
    selectors.reserve(kYoutubePlayer.size());
    for (const auto& [name, text] : kYoutubePlayer)
        selectors.emplace_back(QString::fromLatin1(name), QString::fromLatin1(text));
    return selectors;
}

QString SiteAdaptPolicy::youtubeSelector(const QString& name) const {
    for (const auto& [key, text] : youtubePlayer) {
        if (key == name)
            return text;
    }
    return {};
}

// "sites" is the one required key, though its list may be empty. The other keys fall back when
// absent or null: empty edits, the built-in selectors, no button list.
std::optional<SiteAdaptPolicy> SiteAdaptPolicy::parse(const Json& value) {
    if (!value.is_object() ||
        !onlyKeys(value, {"sites", "adHosts", "strictSites", "youtubePlayer", "fullscreenButtons"}))
        return std::nullopt;
    const Json* sites = given(value, "sites");
    if (!sites || !sites->is_array() || sites->size() > kMaxSites)
        return std::nullopt;
    SiteAdaptPolicy policy;
    QSet<QString> hosts;
    for (const Json& item : *sites) {
        std::optional<SiteAdaptRule> rule = parseSite(item);
        // Hosts are compared whole, so a site and its subdomain may both have entries, but the
        // same host twice rejects the policy.
        if (!rule || hosts.contains(rule->host))
            return std::nullopt;
        hosts.insert(rule->host);
        policy.sites.push_back(std::move(*rule));
    }
    // A default-constructed value is JSON null, which SiteListEdits::parse reads as no edits; it
    // stands in for an absent key.
    const Json null;
    const Json* adHosts = given(value, "adHosts");
    const Json* strictSites = given(value, "strictSites");
    std::optional<SiteListEdits> adEdits = SiteListEdits::parse(adHosts ? *adHosts : null);
    std::optional<SiteListEdits> strictEdits = SiteListEdits::parse(strictSites ? *strictSites : null);
    if (!adEdits || !strictEdits)
        return std::nullopt;
    policy.adHosts = std::move(*adEdits);
    policy.strictSites = std::move(*strictEdits);
    auto youtube = parseYoutubePlayer(given(value, "youtubePlayer"));
    if (!youtube)
        return std::nullopt;
    policy.youtubePlayer = std::move(*youtube);
    if (const Json* buttons = given(value, "fullscreenButtons")) {
        policy.fullscreenButtons = parseFullscreenButtons(*buttons);
        if (!policy.fullscreenButtons)
            return std::nullopt;
    }
    return policy;
}

// The text is parsed on the first call, and the reference stays valid until the program ends. A
// syntax error in the text would throw here.
const Json& SiteAdaptPolicy::builtInDocument() {
    static const Json document = Json::parse(kBuiltInDocument);
    return document;
}

const SiteAdaptPolicy& SiteAdaptPolicy::defaults() {
    // The built-in document always parses; the test of the defaults holds it to that.
    static const SiteAdaptPolicy policy = parse(builtInDocument()).value_or(SiteAdaptPolicy());
    return policy;
}

void SiteAdaptPolicy::applyAdListEdits() const {
    applyDeliveredAdLists(adHosts.add, adHosts.remove, strictSites.add, strictSites.remove);
}

SectionReading readSiteAdaptSection(const Json& document, SiteAdaptPolicy& held) {
    if (!document.is_object())
        return SectionReading::unchanged;
    const auto section = document.find("appSites");
    if (section == document.end() || section->is_null()) {
        // The built-in document has no list edits, so the call below passes four empty lists. It
        // is still needed, so that edits from an earlier section do not outlive the policy they
        // came with.
        held = SiteAdaptPolicy::defaults();
        held.applyAdListEdits();
        return SectionReading::builtIn;
    }
    // The size is checked before parsing; a section of exactly 32768 bytes is still accepted.
    if (compactJsonSize(*section) > kSiteAdaptMaxBytes)
        return SectionReading::unchanged;
    std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(*section);
    if (!policy)
        return SectionReading::unchanged;
    // The caller's policy is replaced only now that parsing has succeeded. The edits are applied
    // afterwards because applyAdListEdits reads them from `held`.
    held = std::move(*policy);
    held.applyAdListEdits();
    return SectionReading::adopted;
}

}  // namespace orvelle
