#pragma once
// The video sites the program offers as starting points: the built-in
// catalogue, the delivered policy of which of them to offer by default and
// per region or language, that policy as the process's current value with
// its cached copy, and the display name and domain of a site host.
//
// The delivered section and its cached copy come from outside: anything
// malformed changes nothing and raises nothing.

#include <nlohmann/json.hpp>

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvelle {

struct HomeSite {
    QString id;
    QString name;    // display name
    QString domain;  // the site's registrable domain
    QString url;     // the site's start address, https on that domain
};

// The eight sites, in their fixed order.
const QList<HomeSite>& homeSiteCatalogue();

struct HomeSitesPolicy {
    // 1 to 6 distinct catalogue ids, "youtube" among them.
    QStringList defaultSites = {QStringLiteral("youtube"), QStringLiteral("bilibili"),
                                QStringLiteral("dailymotion"), QStringLiteral("vimeo")};
    // Region code (two upper-case letters) or language code (two or three
    // lower-case letters) to such a list; at most 32 entries each.
    QMap<QString, QStringList> regions;
    QMap<QString, QStringList> languages;

    // None unless the value is an object of at most "default", "regions" and
    // "languages" that all keep their rules.
    static std::optional<HomeSitesPolicy> parse(const nlohmann::ordered_json& value);

    friend bool operator==(const HomeSitesPolicy&, const HomeSitesPolicy&) = default;
};

// The current policy of the process and whether it was delivered; starts as
// (false, the built-in policy). `changed` tells of every change.
class HomeSitesState : public QObject {
    Q_OBJECT
public:
    bool delivered() const { return _delivered; }
    const HomeSitesPolicy& policy() const { return _policy; }
    void set(bool delivered, HomeSitesPolicy policy);

signals:
    void changed();

private:
    bool _delivered = false;
    HomeSitesPolicy _policy;
};

HomeSitesState& homeSites();

// The preference that holds the cached copy.
inline const QString kHomeSitesCacheKey = QStringLiteral("ov.homeSites.config");

// The text preferences the cached copy lives in.
struct HomeSitesPreferences {
    std::function<std::optional<QString>(const QString& key)> get;
    std::function<void(const QString& key, const QString& value)> set;
    std::function<void(const QString& key)> remove;
};

// After a fetch of the main document, with its "homeSites" (none or null
// when it has none): none restores the built-in policy and drops the cache,
// a valid section becomes current and is cached with `source`, an invalid
// one changes nothing.
void readHomeSites(const HomeSitesPreferences& preferences, const QString& source,
                   const std::optional<nlohmann::ordered_json>& section);

// At start: the cached policy becomes current when it was delivered by
// `source` and still parses; anything else leaves everything as it is.
void restoreHomeSites(const HomeSitesPreferences& preferences, const QString& source) noexcept;

std::optional<HomeSite> homeSiteById(const QString& id);
// The catalogue site of a host: its domain or any subdomain, any case.
std::optional<HomeSite> _presetOf(const QString& host);
// The catalogue site's domain, else the host's registrable domain.
QString homeSiteDomain(const QString& host);
// The catalogue name; else the registrable domain's stem with a capital,
// or the whole domain when `shown` holds another domain with that stem.
QString homeSiteName(const QString& host, const QStringList& shown);

}  // namespace orvelle
