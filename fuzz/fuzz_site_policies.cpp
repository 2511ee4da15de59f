// The delivered ad rules, ad-wait hosts and site adaptation policy: malformed
// JSON never throws, whatever parses holds only items that pass their rules,
// and a parsed policy's host edits stay within their limits.

#include "app/core/base/bounded_json.h"
#include "app/web/ad_block.h"
#include "app/web/ad_rules.h"
#include "app/web/ad_wait_policy.h"
#include "app/web/site_user_agent.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

namespace {

using Json = nlohmann::ordered_json;
using fuzz::check;

// Passes each JSON value to three policy readers, first the whole document and then selected
// members of it. The helpers rules, offHosts and sites share one pattern: a refused value returns
// at once, and an accepted one has its limits and items checked again with the public item tests.
// None of them keeps state, so their order does not matter.
void rules(const Json& v) {
    const std::optional<AdRules> parsed = AdRules::parse(v);
    if (!parsed)
        return;
    // The limit applies to the compact form of the value, so whitespace in the input does not
    // count towards it.
    check(compactJsonSize(v) <= kAdRulesMaxBytes);
    check(parsed->maxDurationSec >= 10 && parsed->maxDurationSec <= 3600);
    check(parsed->maxPlayedSec >= 10 && parsed->maxPlayedSec <= 3600);
    for (const QString& marker : parsed->markers)
        check(isCssSelectorItem(marker.toStdString()));
    for (const QStringList* list :
         {&parsed->playerClasses, &parsed->loadingClasses, &parsed->slotIgnoreClasses})
        for (const QString& name : *list)
            check(isClassNameItem(name.toStdString()));
}

// Accepted hosts must stay within the list's maximum, and each must pass the host test by itself.
void offHosts(const Json& v) {
    const std::optional<QStringList> hosts = parseAdWaitOffHosts(v);
    if (!hosts)
        return;
    check(hosts->size() <= qsizetype(kAdWaitOffHostsMax));
    for (const QString& host : *hosts)
        check(isAdWaitHost(host.toStdString()));
}

void sites(const Json& v) {
    (void)SiteListEdits::parse(v);
    const std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(v);
    if (!policy)
        return;
    check(policy->sites.size() <= 32);
    // The player table keeps the built-in number of entries, whatever the document says about it.
    check(policy->youtubePlayer.size() == SiteAdaptPolicy::builtInYoutubePlayer().size());
    for (const SiteListEdits* edits : {&policy->adHosts, &policy->strictSites}) {
        check(edits->add.size() <= 256 && edits->remove.size() <= 256);
        // Hosts to remove are held to the same rule as hosts to add.
        for (const QStringList* list : {&edits->add, &edits->remove})
            for (const QString& host : *list)
                check(isListHost(host.toStdString()));
    }
    for (const SiteAdaptRule& rule : policy->sites) {
        check(isListHost(rule.host.toStdString()));
        // The fit is optional; when it is given, its viewport width must lie in 320 to 1600.
        if (rule.fit)
            check(rule.fit->viewportWidth >= 320 && rule.fit->viewportWidth <= 1600);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    (void)registrableDomain(QString::fromUtf8(bytes));
    (void)isListHost(std::string_view(bytes.constData(), std::size_t(bytes.size())));

    // The two host tests above take any bytes; from here on the input must be JSON.
    const Json v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    rules(v);
    offHosts(v);
    sites(v);
    // Whole documents: each section as the configuration service hands it on.
    if (v.is_object()) {
        // Every section found goes to all three readers, not just the one it is meant for. An
        // ad-wait section read as ad rules must therefore be refused or still meet the bounds of
        // ad rules.
        for (const char* key : {"appAdRules", "appAdWait", "appSites", "adHosts", "strictSites"}) {
            if (const auto it = v.find(key); it != v.end()) {
                rules(*it);
                offHosts(*it);
                sites(*it);
            }
        }
    }
    return 0;
}
