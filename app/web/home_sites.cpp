/*
 * Decides which sites the home page offers and how a site is named. A delivered section is checked
 * as a whole by HomeSitesPolicy::parse, put into the one shared HomeSitesState, and cached
 * together with its source. restoreHomeSites brings that copy back through the same parse, but
 * only for the same source. The host functions try the built-in catalogue first and fall back to
 * the registrable domain.
 */
#include "app/web/home_sites.h"

#include "app/core/base/bounded_json.h"
#include "app/web/ad_block.h"

#include <algorithm>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr qsizetype kMaxSites = 6;
constexpr std::size_t kMaxMapEntries = 32;

// Accepts one to six distinct catalogue ids that include "youtube". A single bad entry refuses the
// whole list rather than being left out.
std::optional<QStringList> siteListOf(const Json& value) {
    if (!value.is_array() || value.empty() || value.size() > std::size_t(kMaxSites))
        return std::nullopt;
    QStringList ids;
    for (const Json& item : value) {
        if (!item.is_string())
            return std::nullopt;
        const QString id = QString::fromStdString(item.get<std::string>());
        if (!homeSiteById(id) || ids.contains(id))
            return std::nullopt;
        ids.append(id);
    }
    if (!ids.contains(QLatin1String("youtube")))
        return std::nullopt;
    return ids;
}

// Keys of a site map are checked by hand: a pattern's "$" would let a final
// line break through.
bool isRegionKey(const std::string& key) {
    return key.size() == 2 && std::all_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isLanguageKey(const std::string& key) {
    return (key.size() == 2 || key.size() == 3) &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// An empty map means the key is absent or null, which is allowed; nothing means the map breaks a
// rule, and parse then refuses the whole section.
std::optional<QMap<QString, QStringList>> siteMapOf(const Json& object, const char* name,
                                                    bool (*keyOk)(const std::string&)) {
    QMap<QString, QStringList> map;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return map;
    if (!it->is_object() || it->size() > kMaxMapEntries)
        return std::nullopt;
    for (const auto& [key, value] : it->items()) {
        std::optional<QStringList> list = siteListOf(value);
        if (!keyOk(key) || !list)
            return std::nullopt;
        map.insert(QString::fromStdString(key), std::move(*list));
    }
    return map;
}

}  // namespace

// Policies name sites by id, so removing or renaming an id makes delivered and cached sections
// that use it fail to parse. Domains must be lower case, because _presetOf lowers only the host it
// compares.
const QList<HomeSite>& homeSiteCatalogue() {
    static const QList<HomeSite> catalogue = {
        {"youtube", "YouTube", "youtube.com", "https://www.youtube.com/"},
        {"ted", "TED", "ted.com", "https://www.ted.com/"},
        {"dailymotion", "Dailymotion", "dailymotion.com", "https://www.dailymotion.com/"},
        {"vimeo", "Vimeo", "vimeo.com", "https://vimeo.com/"},
        {"bilibili", "bilibili", "bilibili.com", "https://www.bilibili.com/"},
        {"kanald", "Kanal D", "kanald.com.tr", "https://www.kanald.com.tr/"},
        {"startv", "Star TV", "startv.com.tr", "https://www.startv.com.tr/"},
        {"arydigital", "ARY Digital", "arydigital.tv", "https://arydigital.tv/"},
    };
    return catalogue;
}

std::optional<HomeSitesPolicy> HomeSitesPolicy::parse(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    // An unknown key refuses the section, so a new key cannot be delivered to a build that does
    // not know it without losing the rest.
    for (const auto& [key, item] : value.items())
        if (key != "default" && key != "regions" && key != "languages")
            return std::nullopt;
    const auto defaults = value.find("default");
    if (defaults == value.end())
        return std::nullopt;
    std::optional<QStringList> sites = siteListOf(*defaults);
    std::optional<QMap<QString, QStringList>> regions = siteMapOf(value, "regions", isRegionKey);
    std::optional<QMap<QString, QStringList>> languages = siteMapOf(value, "languages", isLanguageKey);
    if (!sites || !regions || !languages)
        return std::nullopt;
    return HomeSitesPolicy{std::move(*sites), std::move(*regions), std::move(*languages)};
}

// Both fields are stored before the signal, so a receiver reads the new state. Setting equal
// values emits nothing.
void HomeSitesState::set(bool delivered, HomeSitesPolicy policy) {
    if (delivered == _delivered && policy == _policy)
        return;
    _delivered = delivered;
    _policy = std::move(policy);
    emit changed();
}

HomeSitesState& homeSites() {
    static HomeSitesState state;
    return state;
}

// A missing or null section restores the default and drops the cache. An invalid one leaves both
// the current policy and the cached copy untouched.
void readHomeSites(const HomeSitesPreferences& preferences, const QString& source,
                   const std::optional<Json>& section) {
    if (!section || section->is_null()) {
        homeSites().set(false, HomeSitesPolicy());
        preferences.remove(kHomeSitesCacheKey);
        return;
    }
    std::optional<HomeSitesPolicy> policy = HomeSitesPolicy::parse(*section);
    if (!policy)
        return;
    homeSites().set(true, std::move(*policy));
    // The section is cached as it was delivered, since the parsed policy has already been moved
    // away; restoring it repeats the full check.
    const Json cache = {{"src", source.toStdString()}, {"homeSites", *section}};
    preferences.set(kHomeSitesCacheKey, QString::fromStdString(cache.dump()));
}

// Nothing escapes from here: a missing, unreadable or foreign copy leaves the state as it is. A
// restored policy counts as delivered.
void restoreHomeSites(const HomeSitesPreferences& preferences, const QString& source) noexcept {
    try {
        const std::optional<QString> text = preferences.get(kHomeSitesCacheKey);
        if (!text)
            return;
        const Json cache = parseOutsideJson(text->toUtf8());
        if (!cache.is_object())
            return;
        const auto src = cache.find("src");
        const auto section = cache.find("homeSites");
        // A copy that came from another source does not apply to this one.
        if (src == cache.end() || !src->is_string() || section == cache.end() ||
            QString::fromStdString(src->get<std::string>()) != source)
            return;
        if (std::optional<HomeSitesPolicy> policy = HomeSitesPolicy::parse(*section))
            homeSites().set(true, std::move(*policy));
    } catch (...) {
        // A cached copy that cannot be read is no copy.
    }
}

std::optional<HomeSite> homeSiteById(const QString& id) {
    for (const HomeSite& site : homeSiteCatalogue())
        if (site.id == id)
            return site;
    return std::nullopt;
}

// The dot in front of the domain keeps the match on a label border: "m.ted.com" matches "ted.com",
// while "xted.com" does not.
std::optional<HomeSite> _presetOf(const QString& host) {
    const QString lower = host.toLower();
    for (const HomeSite& site : homeSiteCatalogue())
        if (lower == site.domain || lower.endsWith(QLatin1Char('.') + site.domain))
            return site;
    return std::nullopt;
}

QString homeSiteDomain(const QString& host) {
    if (const std::optional<HomeSite> preset = _presetOf(host))
        return preset->domain;
    return registrableDomain(host);
}

// Outside the catalogue the name is the first label of the registrable domain with a capital:
// "example.org" becomes "Example". If `shown` holds a host under "example.net", both would read
// the same, so the full "example.org" is returned.
QString homeSiteName(const QString& host, const QStringList& shown) {
    if (const std::optional<HomeSite> preset = _presetOf(host))
        return preset->name;
    const QString domain = registrableDomain(host);
    const QString stem = domain.section(QLatin1Char('.'), 0, 0);
    if (stem.isEmpty())
        return domain;
    for (const QString& other : shown) {
        const QString otherDomain = registrableDomain(other);
        // Hosts with the same registrable domain are no clash, so `shown` may contain the host
        // itself or another of its subdomains.
        if (otherDomain != domain && otherDomain.section(QLatin1Char('.'), 0, 0) == stem)
            return domain;
    }
    return stem.left(1).toUpper() + stem.mid(1);
}

}  // namespace orvelle
