// Decoding and validating the largest web configuration documents allowed: a
// main document whose envelope is 131,072 bytes, a speed document of 4,096
// route items whose 253-character hosts fail only at their last character,
// a 600-item metadata-track list, a 4,096-byte section of ad rules and two
// 32,768-byte site adaptation sections of 32 rules with long hosts and
// 200-character selectors, one whose last host fails only at its last label
// and one whose last selector fails only at its last character. Per document
// it prints the median JSON
// decode time, the median validation time of the decoded value and their
// ratio; validation should stay within 1.5 times the decode.

#include "app/web/ad_rules.h"
#include "app/web/site_user_agent.h"
#include "app/web/speed_policy.h"
#include "app/web/web_config.h"
#include "bench/bench_stats.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using orvelle::bench::median;

// One benchmark case together with its results. `validate` gets the decoded value rather than the
// text, so decoding and validation can be timed apart. The two sample vectors start empty and grow
// by one entry each per iteration in `run`; `main` reduces them to medians at the end.
struct Document {
    const char* name;
    std::string text;
    std::function<void(const Json&)> validate;
    std::vector<double> decodeUs;
    std::vector<double> validateUs;
};

// Must be completely filled before `main` registers any benchmark, because each registration keeps
// a pointer to an element and a later `push_back` could move the elements.
std::vector<Document> g_documents;

// Elapsed time as fractional microseconds, so steps shorter than a microsecond do not round to
// zero.
double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A host of 253 characters that fails the host rules only at its last
// character (an upper-case letter).
std::string hostileHost(int index) {
    std::string host = "h" + std::to_string(index) + ".";
    // Adds 63-byte labels (62 letters and a dot) while fewer than 189 characters are present. For
    // index 0 the length goes 3, 66, 129, 192, which leaves 61 characters for the final label,
    // below the DNS limit of 63.
    while (host.size() < 253 - 64)
        host += std::string(62, 'a') + ".";
    host += "example";
    // Pads to 252 characters so that the `X` lands at position 253; for index 0 that is 53 times
    // `b` after the 199 characters so far.
    host.append(253 - 1 - host.size(), 'b');
    host += 'X';
    return host;
}

std::string mainDocument() {
    Json document = Json::object();
    document["configVersion"] = 412;
    Json sites = Json::array();
    for (int i = 0; i < 1000; ++i)
        sites.push_back(
            {{"host", "site" + std::to_string(i) + ".example.com"}, {"metadataTracks", i % 2 == 0}});
    document["webSites"] = sites;
    document["webGeneric"] = {{"defaults", {{"mseRoute", "parallel"}}}};
    // The padding key goes in empty so that its name and quotes are already counted when the
    // envelope is measured below.
    document["webCaptions"] = {{"hideNativeCaptions", true}, {"padding", ""}};
    document["mediaTiming"] = {{"sourceDurationMatchMs", 300}};
    document["runtime"] = {{"refresh", {{"appIntervalMs", 900000}}}, {"app", {{"prepStallMs", 900}}}};
    document["app"] = {{"notes", {{"en", "Release notes"}}}};
    Json envelope = orvelle::webConfigEnvelope(document);
    const std::size_t size = envelope.dump().size();
    // Each `p` takes one byte in JSON, so the missing byte count is also the string length. The
    // document without padding must stay below the cap, since the unsigned subtraction would
    // otherwise wrap to a huge length.
    document["webCaptions"]["padding"] = std::string(orvelle::kWebConfigEnvelopeMaxBytes - size, 'p');
    if (orvelle::webConfigEnvelope(document).dump().size() != orvelle::kWebConfigEnvelopeMaxBytes)
        std::fprintf(stderr, "the main document's envelope is not at the cap\n");
    // Returns the bare document, not the envelope: the validator in `main` builds the envelope
    // again, inside the timed section.
    return document.dump();
}

std::string speedDocument() {
    Json sites = Json::array();
    for (int i = 0; i < 4096; ++i)
        sites.push_back({{"host", hostileHost(i)}, {"mseRoute", "page"}});
    return Json{
        {"configVersion", 77}, {"runtime", {{"app", {{"boundaryAheadWaitMs", 750}}}}}, {"webSites", sites}}
        .dump();
}

std::string metadataDocument() {
    Json sites = Json::array();
    for (int i = 0; i < 600; ++i)
        sites.push_back(
            {{"host", "site" + std::to_string(i) + ".example-videos.com"}, {"metadataTracks", true}});
    return Json{{"configVersion", 412}, {"webSites", sites}}.dump();
}

// A valid host of exactly `length` characters under `site` (or the site).
std::string longHost(std::size_t length, const std::string& site) {
    std::string host;
    // `length` must not be smaller than the site's own length, or this unsigned difference wraps.
    // It must not be exactly one larger either, since a single character of room gives only a dot.
    std::size_t middle = length - site.size();
    while (middle > 0) {
        std::size_t take = std::min<std::size_t>(64, middle);
        // A remainder of one would become a lone dot, an empty label. With 65 characters to fill,
        // taking 64 would leave 1, so 63 are taken and the last 2 become `a.`.
        if (middle - take == 1)
            --take;
        host += std::string(take - 1, 'a') + ".";
        middle -= take;
    }
    return host + site;
}

// A 200-character selector; with `broken` its last character is ";".
std::string longSelector(int index, bool broken) {
    std::string selector = ".s" + std::to_string(index);
    // Grows to 199 characters so that the final one, good or bad, is the 200th. The spaces at
    // offsets 20, 40 and so on up to 180 split it into descendant parts.
    while (selector.size() < 199)
        selector += selector.size() % 20 == 0 ? ' ' : 'x';
    return selector + (broken ? ";" : "x");
}

enum class SitesFault { lastHost, lastSelector };

// Document "89" whose "appSites" is exactly 32,768 bytes of 32 rules.
std::string sitesDocument(SitesFault fault) {
    Json sites = Json::array();
    for (int i = 0; i < 32; ++i) {
        const bool last = i == 31;
        const std::string site = "site" + std::to_string(i) + ".example.com";
        std::string host = longHost(100, site);
        // Turns the final `m` of `.com` into a capital, so everything before it is still well
        // formed. The same string is reused in the rule's `fit` host.
        if (last && fault == SitesFault::lastHost)
            host.back() = 'M';
        Json rules = Json::array();
        for (int r = 0; r < 3; ++r)
            rules.push_back(
                {{"selector", longSelector(i * 3 + r, last && r == 2 && fault == SitesFault::lastSelector)},
                 {"apply", "hide"}});
        Json rule = {
            {"host", host},
            {"ua", {{"ios", "safari"}}},
            {"fit",
             {{"host", "www." + host}, {"paths", {"watch", ""}}, {"viewportWidth", 700}, {"rules", rules}}}};
        sites.push_back(rule);
    }
    // The rules fill all but the last few hundred bytes; those are ad-host
    // edits, which are read after the sites.
    Json section = {{"adHosts", {{"add", Json::array()}}}, {"sites", sites}};
    // This reference stays valid because no key is added to `section` afterwards; ordered_json
    // keeps its members in a vector, which could move them.
    Json& add = section["adHosts"]["add"];
    int index = 0;
    // A 200-character host costs at most 203 bytes with quotes and comma, so a step that starts
    // with more than 256 bytes free cannot pass the cap. When the loop ends, at most 256 are free:
    // a 253-character host, two quotes and a comma.
    while (section.dump().size() + 256 < orvelle::kSiteAdaptMaxBytes)
        add.push_back(longHost(200, "pad" + std::to_string(index++) + ".example.net"));
    // The closing host needs a separating comma only if the array already has an entry; the byte
    // has to be counted for the section to end exactly at the cap.
    const std::size_t comma = add.empty() ? 0 : 1;
    const std::size_t size = section.dump().size();
    if (size + 2 + comma + 8 <= orvelle::kSiteAdaptMaxBytes)
        add.push_back(longHost(orvelle::kSiteAdaptMaxBytes - size - 2 - comma,
                               "pad" + std::to_string(index) + ".example.net"));
    if (section.dump().size() != orvelle::kSiteAdaptMaxBytes)
        std::fprintf(stderr, "the site adaptation section is not at the cap\n");
    return Json{{"configVersion", 412}, {"appSites", section}}.dump();
}

// A valid "appAdRules" of exactly 4,096 bytes.
std::string adRulesSection() {
    Json section = {{"markers", Json::array()}, {"playerClasses", Json::array()}};
    // Cutting the selectors to 190 characters leaves room for the player classes. The last space
    // is at offset 180, so no marker ends in one.
    for (int i = 0; i < 16; ++i)
        section["markers"].push_back(longSelector(i, false).substr(0, 190));
    Json& classes = section["playerClasses"];
    // Leaves at most 66 bytes free, so the closing class below has at most 63 characters after its
    // two quotes and comma. That comma is counted without a check, so the loop must have added at
    // least one class.
    for (int i = 0; section.dump().size() + 66 < orvelle::kAdRulesMaxBytes; ++i)
        classes.push_back("c" + std::to_string(i) + std::string(57, 'a'));
    classes.push_back(std::string(orvelle::kAdRulesMaxBytes - section.dump().size() - 3, 'z'));
    if (section.dump().size() != orvelle::kAdRulesMaxBytes || !orvelle::AdRules::parse(section))
        std::fprintf(stderr, "the ad rules are not a valid section at the cap\n");
    return section.dump();
}

// Google Benchmark may call this several times per document while it settles on an iteration
// count, and the samples of all calls accumulate. Each elapsed time is computed before it is
// appended, and `value` is destroyed after the second reading, so neither vector growth nor
// freeing the decoded tree is counted in the samples.
void run(benchmark::State& state, Document* document) {
    for (auto _ : state) {
        const auto decodeStart = Clock::now();
        const Json value = Json::parse(document->text);
        document->decodeUs.push_back(since(decodeStart));
        const auto validateStart = Clock::now();
        document->validate(value);
        document->validateUs.push_back(since(validateStart));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Json late = Json::parse(R"({"runtime":{"app":{"prepStallMs":1500,"gatewayBlockKiB":3072}}})");
    const orvelle::LateRuntimeValues lateValues = orvelle::LateRuntimeValues::of(late);
    g_documents.push_back({"main document (131,072-byte envelope)",
                           mainDocument(),
                           [lateValues](const Json& v) {
                               // The captured copy is prepared once outside the timing, but
                               // building the envelope and applying the late values both count as
                               // validation.
                               benchmark::DoNotOptimize(lateValues.applyTo(orvelle::webConfigEnvelope(v)));
                           },
                           {},
                           {}});
    g_documents.push_back({"speed document (4,096 hostile hosts)",
                           speedDocument(),
                           [](const Json& v) { benchmark::DoNotOptimize(orvelle::WebSpeedPolicy::parse(v)); },
                           {},
                           {}});
    g_documents.push_back(
        {"metadata-track list (600 items)",
         metadataDocument(),
         [](const Json& v) { benchmark::DoNotOptimize(orvelle::metadataTrackSitesOf(v["webSites"])); },
         {},
         {}});
    // Here the text is the section itself, so the parser gets the whole decoded value; the site
    // adaptation cases below instead wrap their section in a full document.
    g_documents.push_back({"ad rules (4,096 bytes)",
                           adRulesSection(),
                           [](const Json& v) { benchmark::DoNotOptimize(orvelle::AdRules::parse(v)); },
                           {},
                           {}});
    for (const SitesFault fault : {SitesFault::lastHost, SitesFault::lastSelector}) {
        g_documents.push_back(
            {fault == SitesFault::lastHost ? "site adaptation (32,768 bytes, last host fails)"
                                           : "site adaptation (32,768 bytes, last selector fails)",
             sitesDocument(fault),
             [](const Json& v) {
                 // Built on the first call only and shared by both site adaptation documents,
                 // since both passes of the loop use the same lambda.
                 static orvelle::SiteAdaptPolicy held = orvelle::SiteAdaptPolicy::defaults();
                 benchmark::DoNotOptimize(orvelle::readSiteAdaptSection(v, held));
             },
             {},
             {}});
    }
    for (Document& document : g_documents)
        benchmark::RegisterBenchmark(document.name, run, &document)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Runs after the benchmarks, when the samples are complete. The ratio is printed as 0.00 if
    // the decode median is not positive, which avoids a division by zero.
    for (const Document& document : g_documents) {
        const double decode = median(document.decodeUs);
        const double validate = median(document.validateUs);
        std::printf("%s, %zu bytes: decode median %.1f us, validation median %.1f us, ratio %.2f\n",
                    document.name, document.text.size(), decode, validate,
                    decode > 0 ? validate / decode : 0.0);
    }
    return 0;
}
