// The site switches, the coverage policy, the source chain, the app web
// policy with caption avoidance and the window sources of page addresses:
// malformed input never throws, and what parses stays within its rules.

#include "app/core/base/bounded_json.h"
#include "app/web/app_web_policy.h"
#include "app/web/page_window_source.h"
#include "app/web/site_switches.h"
#include "app/web/source_chain.h"
#include "fuzz/fuzz_support.h"

#include <cmath>

using namespace orvelle;

namespace {

using Json = nlohmann::ordered_json;
using fuzz::check;

// Applied to the policy inside SiteSwitches and to one parsed alone: coverage lies in (0, 1], so 0
// traps and 1 passes.
void coverage(const TrackCoveragePolicy& policy) {
    check(policy.minCoverage > 0 && policy.minCoverage <= 1);
    check(policy.tailGapSec >= 0 && policy.tailGapSec <= 3600);
    check(policy.startMarginSec >= 0 && policy.startMarginSec <= 600);
}

void chain(const SourceChain& chain) {
    for (const auto& [group, order] : chain.orders) {
        // removeDuplicates edits the list in place and returns how many entries it dropped, so it
        // works on a copy.
        QStringList distinct = order;
        check(!order.isEmpty() && order.size() <= 5 && distinct.removeDuplicates() == 0);
    }
}

// Checks that a refusal is reported through the callback exactly once and an accepted document not
// at all, then checks the limits of an accepted policy.
void appWeb(const Json& v, const QString& version) {
    int calls = 0;
    const std::optional<AppWebPolicy> policy =
        AppWebPolicy::parse(v, QStringLiteral("macos"), version, [&](const QString&) { ++calls; });
    check(calls == (policy ? 0 : 1));
    if (!policy)
        return;
    check(compactJsonSize(v) <= kAppWebMaxBytes);
    check(policy->offMask() >= 0 && policy->offMask() < 256);
    // Json::parse throws on malformed text and at() on a missing key; nothing here catches either,
    // so both end the run.
    const Json avoid = Json::parse(policy->captionAvoidJson().toStdString());
    check(avoid.size() == 11 && avoid.at("max").get<double>() <= 0.4);
    (void)CaptionAvoid::parse(v);
}

// Tries the same text as a page and as a media address; the latter must yield neither a page nor a
// source key.
void pageSource(const QString& address) {
    for (bool media : {false, true}) {
        PageWindowSourceOptions options;
        options.mediaAddress = media;
        options.title = address;
        const WindowSource source = windowSourceForPage(address, options);
        check(!source.sourceHost.isEmpty() && source.sourceHost != QLatin1String("lp"));
        if (media)
            check(!source.page && !source.sourceKey);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);
    pageSource(text);
    (void)_jsInteger(text);
    (void)siteSwitchKey(text);

    const Json v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    // This parser returns a value for any JSON, so its parts are checked unconditionally, while
    // the two parsers below may return nothing.
    const SiteSwitches switches = SiteSwitches::parse(v);
    coverage(switches.trackCoverage);
    chain(switches.sourceChain);
    if (const auto policy = TrackCoveragePolicy::parse(v))
        coverage(*policy);
    if (const auto parsed = SourceChain::parse(v))
        chain(*parsed);
    appWeb(v, QStringLiteral("1.4.0"));
    if (v.is_object()) {
        if (const auto it = v.find("appWeb"); it != v.end())
            appWeb(*it, QStringLiteral("1.0.0+7"));
        // The input picks its own version here; without the is_string test, get would throw on a
        // number.
        if (const auto it = v.find("version"); it != v.end() && it->is_string())
            appWeb(v, QString::fromStdString(it->get<std::string>()));
        for (const auto& [key, value] : v.items())
            if (value.is_number())
                (void)formatCoverageTime(value.get<double>());
    }
    return 0;
}
