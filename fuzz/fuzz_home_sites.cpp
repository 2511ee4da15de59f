// The home-site policy, its cached copy and the typed site input: malformed
// input never throws, a parsed policy keeps its rules, and a typed site is a
// lower-case dotted host that is no address.

#include "app/core/base/bounded_json.h"
#include "app/web/home_sites.h"
#include "app/web/top_level_domains.h"
#include "fuzz/fuzz_support.h"

#include <QMap>

using namespace orvelle;

namespace {

using Json = nlohmann::ordered_json;
using fuzz::check;

void sites(const QStringList& ids) {
    check(!ids.isEmpty() && ids.size() <= 6 && ids.contains(QLatin1String("youtube")));
    for (const QString& id : ids)
        check(homeSiteById(id).has_value());
}

void policy(const HomeSitesPolicy& parsed) {
    sites(parsed.defaultSites);
    check(parsed.regions.size() <= 32 && parsed.languages.size() <= 32);
    for (const QStringList& ids : parsed.regions)
        sites(ids);
    for (const QStringList& ids : parsed.languages)
        sites(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);

    if (const std::optional<QString> host = siteHostOfInput(text)) {
        check(*host == host->toLower() && host->contains(QLatin1Char('.')) && !host->contains(QLatin1Char(':')));
        (void)homeSiteName(*host, {*host, text});
        (void)homeSiteDomain(*host);
    }
    (void)isKnownTopLevelDomain(text);

    // The bytes as a cached copy of the source "s".
    QMap<QString, QString> stored{{kHomeSitesCacheKey, text}};
    const HomeSitesPreferences prefs{
        [&](const QString& key) -> std::optional<QString> {
            return stored.contains(key) ? std::optional<QString>(stored.value(key)) : std::nullopt;
        },
        [&](const QString& key, const QString& value) { stored.insert(key, value); },
        [&](const QString& key) { stored.remove(key); },
    };
    homeSites().set(false, HomeSitesPolicy());
    restoreHomeSites(prefs, QStringLiteral("s"));
    if (homeSites().delivered())
        policy(homeSites().policy());

    const Json v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    if (const std::optional<HomeSitesPolicy> parsed = HomeSitesPolicy::parse(v))
        policy(*parsed);
    readHomeSites(prefs, QStringLiteral("s"), v);
    policy(homeSites().policy());
    return 0;
}
