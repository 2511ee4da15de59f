// Decoding and validating the largest web configuration documents allowed: a
// main document whose envelope is 131,072 bytes, a speed document of 4,096
// route items whose 253-character hosts fail only at their last character,
// and a 600-item metadata-track list. Per document it prints the median JSON
// decode time, the median validation time of the decoded value and their
// ratio; validation should stay within 1.5 times the decode.

#include "app/web/speed_policy.h"
#include "app/web/web_config.h"
#include "bench/bench_stats.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using orvelle::bench::median;

struct Document {
    const char* name;
    std::string text;
    std::function<void(const Json&)> validate;
    std::vector<double> decodeUs;
    std::vector<double> validateUs;
};

std::vector<Document> g_documents;

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A host of 253 characters that fails the host rules only at its last
// character (an upper-case letter).
std::string hostileHost(int index) {
    std::string host = "h" + std::to_string(index) + ".";
    while (host.size() < 253 - 64)
        host += std::string(62, 'a') + ".";
    host += "example";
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
    document["webCaptions"] = {{"hideNativeCaptions", true}, {"padding", ""}};
    document["mediaTiming"] = {{"sourceDurationMatchMs", 300}};
    document["runtime"] = {{"refresh", {{"appIntervalMs", 900000}}}, {"app", {{"prepStallMs", 900}}}};
    document["app"] = {{"notes", {{"en", "Release notes"}}}};
    Json envelope = orvelle::webConfigEnvelope(document);
    const std::size_t size = envelope.dump().size();
    document["webCaptions"]["padding"] = std::string(orvelle::kWebConfigEnvelopeMaxBytes - size, 'p');
    if (orvelle::webConfigEnvelope(document).dump().size() != orvelle::kWebConfigEnvelopeMaxBytes)
        std::fprintf(stderr, "the main document's envelope is not at the cap\n");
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
    for (Document& document : g_documents)
        benchmark::RegisterBenchmark(document.name, run, &document)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const Document& document : g_documents) {
        const double decode = median(document.decodeUs);
        const double validate = median(document.validateUs);
        std::printf("%s, %zu bytes: decode median %.1f us, validation median %.1f us, ratio %.2f\n",
                    document.name, document.text.size(), decode, validate,
                    decode > 0 ? validate / decode : 0.0);
    }
    return 0;
}
