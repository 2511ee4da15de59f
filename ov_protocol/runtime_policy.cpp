/*
 * Keeps the built-in tunables as JSON and lays the service's configuration over them. The
 * constructor starts from the shared defaults, then handles "runtime" and "mediaTiming"
 * separately: it validates the service's value, merges it into a copy and swaps the copy in. Each
 * half is taken whole or not at all, so one bad entry leaves that half at its defaults without
 * touching the other. The getters look keys up in the result, convert units and throw
 * std::out_of_range for a key that doesn't exist.
 */
#include "ov_protocol/runtime_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvelle {

using Json = RuntimePolicy::Json;

namespace {

// Every tunable with its built-in value. A key that the service sends and this
// text lacks makes the service's whole "runtime" value invalid, so every key
// the service may send belongs here, read by a component or not.
constexpr const char* kDefaultsText = R"JSON(
{
  "runtime": {
   "session": {
     "tickMs": 50, "seekSettleMs": 800, "prefetchLeadMs": 20000, "prefetchFallbackMs": 6000,
     "windowAttempts": 3, "sessionFailures": 3, "recoveryMs": 60000, "pausedRecoveryMs": 120000,
     "audioOutrunMs": 20000, "retryBaseMs": 1000, "retryMaxMs": 8000, "retryJitter": 0.1,
     "elapsedCapMs": 1000, "seekPrefetchPlayMs": 0, "gateParallel": 1, "extractEarly": 1,
     "pausedStartPrefetch": 1
   },
   "request": {
     "timeoutMs": 30000, "pollWaitMs": 20000, "pollTimeoutMs": 30000, "jobWaitMs": 300000,
     "pollSlackMs": 100, "retryBaseMs": 1000, "retryMaxMs": 8000, "retryJitter": 0.1,
     "batchRetryBaseMs": 1000, "batchRetryMaxMs": 15000, "batchRetryJitter": 0.5,
     "batchTransientAttempts": 6, "batchWindowAttempts": 2, "uploadAssistMs": 5000,
     "uploadEntryMs": 12000, "uploadTokenMs": 10000, "uploadBreakerBaseMs": 30000,
     "uploadBreakerMaxMs": 300000, "uploadHedgeMs": 4000, "uploadRaceWindows": 2,
     "uploadMainFirst": 1, "uploadEntryFallbackMs": 8000, "networkHintWaitMs": 3000,
     "networkHintSlowMs": 5000, "networkHintSamples": 3, "networkHintSlowSamples": 2,
     "networkHintRecoverySamples": 3, "gateAttempts": 4, "gateTimeoutMs": 8000,
     "telemetryFlushMs": 10000
   },
   "source": {
     "rangeMs": 21000, "pageRangeMs": 20000, "checkMs": 5000, "initMs": 30000,
     "prepHoldRefillMs": 120000, "bilibiliRecoveryMs": 8000, "youtubeCaptionMs": 12000,
     "captionPollMs": 50, "captionCandidatesMs": 10000, "captionRelistMs": 8000,
     "genericDiscoverPollMs": 2000, "genericDiscoverMs": 300000, "embedPublishMs": 500,
     "identityPollMs": 2000, "preinstallPollMs": 500, "preinstallAttempts": 10,
     "frameAnnounceMs": 300, "shareResolvePollMs": 100, "genericPollMs": 1000,
     "genericFrameWaitMs": 120000, "filePrepareMs": 30000, "filePrepareTotalMs": 90000,
     "runtimeLoadMs": 45000, "runtimeLoadAttempts": 2, "runtimePreloadMs": 2000,
     "fileIdentityMs": 30000, "windowTickMs": 250, "protectedProbeSlackMs": 200,
     "exportObserveMs": 20000, "exportCaptureMs": 5000, "exportFileReadMs": 30000,
     "youtubePrepareMs": 5000, "youtubeWindowMs": 20000, "youtubePollMs": 50,
     "youtubeReloadIdleMs": 5000, "youtubeReloadAttempts": 2, "youtubeSabrAttempts": 4,
     "captionBridgeMs": 13000, "captionWatchdogMs": 21000, "captionListMs": 15000,
     "captionBodyMs": 27000, "captionMainListMs": 13000, "captionMainBodyMs": 25000,
     "webDescribeMs": 25000, "bridgeSlackMs": 1000, "cueWaitMs": 1500, "xPostWaitMs": 8000,
     "xPostPollMs": 50, "xTitleMs": 500, "xListingMs": 2500, "xBridgeMs": 21000,
     "protectedBridgeMs": 10000, "exportQualityMs": 22000, "cuePollMs": 100,
     "protectedProbeMs": 1800, "exportBridgeMs": 5000, "exportMonitorMs": 100,
     "exportPortMs": 15000, "exportTransferMs": 20000, "exportSnapshotMs": 3000,
     "exportPrepareMs": 15000, "exportDeleteAttempts": 8, "exportDeleteDelayMs": 100,
     "concurrentReads": 6, "webSegmentMaxMiB": 32, "hlsWindowReadMiB": 128,
     "sniffScanBytes": 940, "preparedPollMs": 1000, "preparedRestoreMs": 15000,
     "metadataMs": 30000, "decodeMs": 15000, "windowMs": 90000, "hardWindowMs": 120000,
     "nativeProbeMs": 5000, "unknownFileVerdictMs": 1500, "encoderProbeMs": 8000,
     "embeddedDiscoverMs": 20000, "fallbackLeadMs": 10000, "fallbackSpanMs": 20000,
     "fallbackTailMs": 10000, "playbackRebuildAttempts": 2, "playbackRebuildGapMs": 60000,
     "playbackRebuildSkipMs": 10000, "rangeResendAttempts": 1, "rangeResendDelayMs": 500,
     "rangeResumeAttempts": 2, "rangeResumeDelayMs": 250, "extractMseFailures": 1,
     "extractEndFailures": 2, "fragmentCursor": 1, "fragmentJumpMs": 0, "crossSiteRedirect": 1,
     "rangeWindowReads": 8, "rangeWindowExtraMiB": 16, "rangeMinuteReads": 40,
     "rangeParallelReads": 2, "rangeBanCooldownMs": 600000, "wholeReadMiB": 64,
     "rangeIgnoredAttempts": 1, "rangeIgnoredDelayMs": 1000, "swMainRange": 1,
     "swMainAlignKiB": 4, "extractSlowMs": 12000, "prewarmTtlMs": 0, "prewarmWindows": 2,
     "prewarmMinArea": 57600
   },
   "app": {
     "tickMs": 250, "extractAttempts": 3, "extractWaitMs": 60000, "pageFetchMs": 60000,
     "networkMs": 30000, "reconnectMaxMs": 4000, "cancelPollMs": 300, "tracksWaitMs": 3000,
     "aheadRetryMs": 20000, "aheadWindows": 60, "noVideoMs": 12000, "autoPickMs": 6000,
     "bridgeMs": 3000, "resumeMs": 500, "profileInstallAttempts": 3,
     "profileInstallDelayMs": 200, "sniffReadyMs": 3000, "sniffScanMs": 1500,
     "frameScanMs": 1000, "adScanMs": 2000, "transportAttempts": 4, "transportMs": 20000,
     "connectMs": 15000, "idleMs": 60000, "transportRetryMs": 500, "retryAfterMaxMs": 60000,
     "transportTotalMs": 300000, "fallbackMs": 4000, "siteFallbackMs": 15000, "hedgeMs": 6000,
     "hedgeInitialRatio": 2, "hedgeRatio": 3, "hedgeSamples": 9, "runLatencyMs": 1500,
     "gatewayPollMs": 250, "gatewayAttempts": 3, "gatewayRetryMs": 300,
     "gatewayTotalMs": 300000, "identityConnectMs": 10000, "identityReadMs": 20000,
     "apkReadMs": 30000, "apiIdleMs": 90000, "identityFallbackMs": 10000, "prepStallMs": 45000,
     "earlyYield": 1, "trackReadMs": 8000, "identityTrackClock": 1, "gatewayBlockKiB": 2048,
     "refusalPauseMs": 20000, "demoSlowMs": 5000, "extractHead": 1, "hedgeSteady": 0,
     "startSafety": 1, "boundaryAheadWaitMs": 500
   },
   "refresh": {
     "appIntervalMs": 1800000, "extensionIntervalMs": 3600000, "updateZipIntervalMs": 900000,
     "updateStoreIntervalMs": 86400000, "updateFailureBackoffMs": 300000, "appTimeoutMs": 8000,
     "extensionTimeoutMs": 10000, "failureBackoffMs": 30000
   }
  },
  "mediaTiming": {
    "nativeExtractTailSlackMs": 250, "nativeExtractEndMarginMs": 250,
    "nativeExtractOverrunMs": 1000, "inlineSourceDurationMatchMs": 1500,
    "webCueEndOverrunMs": 2000, "decodedTailMs": 20, "finalDecodedTailMs": 1000,
    "mediaEndProximityMs": 20, "decodeRetryAheadMs": 20, "containerContinuityMs": 2,
    "exportContainerContinuityMs": 2, "wavDurationAlignmentMs": 1,
    "opusDurationAlignmentMs": 50, "declaredContentTailMs": 1000, "declaredFinalTailMs": 1000,
    "serverSourceInteriorTailMs": 1000, "serverSourceFinalTailMs": 1000,
    "sourceContainerDurationMatchMs": 1000, "sourcePlaylistTailMs": 1000,
    "audioClockDriftMs": 250, "fragmentMediaEndProximityMs": 1, "sourceDurationMatchMs": 250,
    "segmentContinuityMs": 250, "timelineOriginMs": 250, "candidateDurationAmbiguityMs": 250,
    "variantSegmentDurationMatchMs": 1, "fragmentMatchMs": 1000,
    "pageSourceDurationMatchMs": 1000, "previewDurationOverrunMs": 1000,
    "bilibiliPreviewShortfallMs": 30000, "nativeDurationMatchMs": 250,
    "editTrimDetectionMs": 50, "cueOverrunMs": 250, "automaticTailMinMs": 250,
    "automaticTailRatio": 0.1, "automaticTailMaxMs": 10000,
    "captionPlaylistDurationMatchMs": 1000, "captionSourceDurationMatchMs": 500,
    "preparedDurationMatchMs": 500, "sourceBindingDurationMatchMs": 1000,
    "asrWordOverlapMs": 50, "asrSegmentEndOverrunMs": 250, "seekBackwardMs": 50,
    "seekForwardMinMs": 1000, "seekForwardSlackMs": 500, "playbackRateMargin": 12,
    "bufferStartSlackMs": 100, "bufferEndSlackMs": 10
  }
})JSON";

// One day, 24 x 60 x 60 x 1000, is the ceiling for entries without a tighter limit.
// updateStoreIntervalMs already has this value by default, so the service can lower it but not
// raise it.
constexpr double kDayMs = 86400000;

// Keys that accept exactly 0 or 1, matched by name in any section. A flag missing from this list
// would be treated as an ordinary number: 0 would be refused and 2 accepted. The array size has to
// grow with the list, or the extra name won't compile.
constexpr std::array<std::string_view, 12> kFlags = {
    "uploadMainFirst", "fragmentCursor", "crossSiteRedirect", "swMainRange",
    "gateParallel",    "extractEarly",   "startSafety",       "extractHead",
    "hedgeSteady",     "identityTrackClock", "earlyYield",    "pausedStartPrefetch"};

// Keys whose value may be 0 besides the flags and jitters.
struct ZeroKey {
    // The section is part of the match because the same key name can occur in several sections, as
    // tickMs does in session and app.
    std::string_view section;
    std::string_view key;
};
// seekPrefetchPlayMs, fragmentJumpMs and prewarmTtlMs are 0 by default. Without their rows, a
// service that merely sent those defaults back would have its whole runtime value refused. A new
// key that may be 0 needs a row here unless it is a flag or a jitter.
constexpr std::array<ZeroKey, 26> kZeroAllowed = {{
    {"session", "seekPrefetchPlayMs"},
    {"request", "uploadRaceWindows"},
    {"app", "trackReadMs"},
    {"app", "refusalPauseMs"},
    {"app", "boundaryAheadWaitMs"},
    {"source", "prepHoldRefillMs"},
    {"source", "runtimePreloadMs"},
    {"source", "youtubeReloadAttempts"},
    {"source", "hlsWindowReadMiB"},
    {"source", "unknownFileVerdictMs"},
    {"source", "playbackRebuildAttempts"},
    {"source", "rangeResendAttempts"},
    {"source", "rangeResumeAttempts"},
    {"source", "extractMseFailures"},
    {"source", "extractEndFailures"},
    {"source", "fragmentJumpMs"},
    {"source", "rangeWindowReads"},
    {"source", "rangeWindowExtraMiB"},
    {"source", "rangeMinuteReads"},
    {"source", "rangeBanCooldownMs"},
    {"source", "wholeReadMiB"},
    {"source", "rangeIgnoredAttempts"},
    {"source", "swMainAlignKiB"},
    {"source", "extractSlowMs"},
    {"source", "prewarmTtlMs"},
    {"source", "prewarmWindows"},
}};

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length is compared first because the unsigned subtraction would wrap for a shorter text
    // and make substr throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Counts are recognised by the ending of their name, so naming a new key with one of these endings
// also limits it to whole numbers up to 100. For example, windowAttempts and rangeMinuteReads are
// counts, while sniffScanBytes is not.
bool isCount(std::string_view key) {
    return endsWith(key, "Attempts") || endsWith(key, "Failures") || endsWith(key, "Windows") ||
           endsWith(key, "Samples") || endsWith(key, "Reads");
}

bool isFlag(std::string_view key) {
    return std::find(kFlags.begin(), kFlags.end(), key) != kFlags.end();
}

bool allowsZero(std::string_view section, std::string_view key) {
    // Jitters and flags may be 0 in whatever section they stand; the section matters only for the
    // table.
    if (endsWith(key, "Jitter") || isFlag(key)) return true;
    return std::any_of(kZeroAllowed.begin(), kZeroAllowed.end(), [&](const ZeroKey& z) {
        return z.section == section && z.key == key;
    });
}

// One entry of a runtime section from the service.
bool validEntry(std::string_view section, std::string_view key, const Json& value) {
    // JSON booleans are not numbers, so a flag sent as true is refused; it has to be 1.
    if (!value.is_number()) return false;
    const double x = value.get<double>();
    // NaN would slip through the range test below, since both of its comparisons are false for
    // NaN.
    if (!std::isfinite(x)) return false;
    // Where 0 is not allowed the minimum is 1, so a fraction such as 0.5 ms is refused as well.
    const double lower = allowsZero(section, key) ? 0 : 1;
    double upper = kDayMs;
    // A ratio shares the limit of 100 with the counts but may be fractional: hedgeRatio 2.5
    // passes, windowAttempts 2.5 does not. The jitter limit of 0.9 leaves backoffDelay at least a
    // tenth of its capped delay before its 1 ms floor.
    if (isCount(key) || endsWith(key, "Ratio")) upper = 100;
    else if (endsWith(key, "Jitter")) upper = 0.9;
    if (x < lower || x > upper) return false;
    // The range test alone would let a flag be 0.5 or 2.
    if (isFlag(key) && x != 0 && x != 1) return false;
    // count() cuts off the fraction, so without this test 2.9 attempts would silently become 2.
    if (isCount(key) && !RuntimePolicy::whole(x)) return false;
    return true;
}

// The service's "runtime" value passes when it is a map whose every section
// and entry is known and within bounds.
bool validRuntime(const Json& value, const Json& defaults) {
    // An empty map passes, as does an empty section; both simply change nothing in the merge.
    if (!value.is_object()) return false;
    for (const auto& [section, entries] : value.items()) {
        auto known = defaults.find(section);
        // A known section whose value is null, a number or an array is refused here, before its
        // entries are walked.
        if (known == defaults.end() || !entries.is_object()) return false;
        for (const auto& [key, entry] : entries.items()) {
            // This has to come before the merge, which would otherwise add the unknown key to the
            // policy.
            if (!known->contains(key)) return false;
            if (!validEntry(section, key, entry)) return false;
        }
    }
    return true;
}

double at(const Json& sections, const char* section, const char* key) {
    // at() throws for a missing name. The merged JSON starts as a copy of the defaults, so each
    // key named in the checks below must stay in the built-in text.
    return sections.at(section).at(key).get<double>();
}

// The checks that tie keys together; the merge is kept only when all hold.
bool crossChecksHold(const Json& merged) {
    // Rules on request keys compare merged values, so a single sent key is measured against the
    // defaults of its partners. Sending only pollTimeoutMs 20000 fails, because the default
    // pollWaitMs 20000 plus pollSlackMs 100 makes 20100.
    const auto req = [&](const char* key) { return at(merged, "request", key); };
    // Source rules mostly narrow the broad limits of validEntry, for example concurrentReads from
    // 100 to 16. Others keep an order, such as decodeMs up to windowMs up to hardWindowMs; raising
    // windowMs above the default 120000 of hardWindowMs therefore requires sending both.
    const auto src = [&](const char* key) { return at(merged, "source", key); };
    // transportMs, transportTotalMs and gatewayTotalMs must not decrease in that order. The two
    // totals are both 300000 by default, so a longer transportTotalMs passes only together with a
    // gatewayTotalMs at least as long.
    const auto app = [&](const char* key) { return at(merged, "app", key); };
    const auto whole = RuntimePolicy::whole;
    // Both ends are included, so gatewayBlockKiB may be exactly 64 or 16384.
    const auto within = [](double x, double lo, double hi) { return x >= lo && x <= hi; };

    // One failed condition refuses the entire merge. Two keys have 0 as a special case:
    // extractEndFailures 0 passes although it may be below extractMseFailures, and extractSlowMs 0
    // passes although its range otherwise starts at 3000. A default changed in the built-in text
    // has to satisfy these conditions too, or even a service value that doesn't mention that key
    // would be refused.
    return whole(req("networkHintWaitMs")) && req("networkHintWaitMs") <= 30000 &&
           req("networkHintSamples") <= 3 &&
           req("networkHintSlowSamples") <= req("networkHintSamples") &&
           req("pollWaitMs") <= 20000 &&
           req("pollWaitMs") + req("pollSlackMs") <= req("pollTimeoutMs") &&
           req("pollTimeoutMs") <= req("jobWaitMs") &&
           src("concurrentReads") <= 16 &&
           whole(src("webSegmentMaxMiB")) && within(src("webSegmentMaxMiB"), 4, 64) &&
           whole(src("hlsWindowReadMiB")) && src("hlsWindowReadMiB") <= 1024 &&
           whole(src("sniffScanBytes")) && src("sniffScanBytes") <= 65536 &&
           src("captionMainListMs") <= src("captionListMs") &&
           src("captionMainBodyMs") <= src("captionBodyMs") &&
           req("retryBaseMs") <= req("retryMaxMs") &&
           within(req("telemetryFlushMs"), 1000, 60000) &&
           req("batchRetryBaseMs") <= req("batchRetryMaxMs") &&
           within(src("fallbackSpanMs"), 1000, 30000) &&
           within(src("fallbackLeadMs"), 1000, 30000) &&
           src("playbackRebuildAttempts") <= 5 &&
           within(src("playbackRebuildGapMs"), 10000, 3600000) &&
           src("playbackRebuildSkipMs") <= 60000 &&
           src("rangeResendAttempts") <= 3 &&
           src("rangeResumeAttempts") <= 3 &&
           src("youtubeSabrAttempts") <= 8 &&
           src("youtubeReloadAttempts") <= 3 &&
           src("youtubeReloadIdleMs") >= 1000 &&
           src("youtubeReloadIdleMs") < src("youtubeWindowMs") &&
           within(src("fallbackTailMs"), 1000, 60000) &&
           (src("extractEndFailures") == 0 ||
            src("extractEndFailures") >= src("extractMseFailures")) &&
           whole(src("rangeWindowExtraMiB")) && src("rangeWindowExtraMiB") <= 64 &&
           src("rangeParallelReads") <= 6 &&
           whole(src("rangeBanCooldownMs")) && src("rangeBanCooldownMs") <= 3600000 &&
           whole(src("wholeReadMiB")) && src("wholeReadMiB") <= 256 &&
           src("rangeIgnoredAttempts") <= 3 &&
           src("rangeIgnoredDelayMs") <= 10000 &&
           whole(src("swMainAlignKiB")) && src("swMainAlignKiB") <= 1024 &&
           whole(src("prewarmTtlMs")) && src("prewarmTtlMs") <= 600000 &&
           src("prewarmWindows") <= 4 &&
           whole(src("prewarmMinArea")) && src("prewarmMinArea") <= 2073600 &&
           (src("extractSlowMs") == 0 ||
            (whole(src("extractSlowMs")) && within(src("extractSlowMs"), 3000, 60000))) &&
           src("filePrepareTotalMs") >= src("filePrepareMs") &&
           src("runtimeLoadAttempts") <= 3 &&
           req("uploadBreakerBaseMs") <= req("uploadBreakerMaxMs") &&
           src("decodeMs") <= src("windowMs") && src("windowMs") <= src("hardWindowMs") &&
           whole(app("gatewayBlockKiB")) && within(app("gatewayBlockKiB"), 64, 16384) &&
           whole(app("boundaryAheadWaitMs")) && app("boundaryAheadWaitMs") <= 5000 &&
           app("transportMs") <= app("transportTotalMs") &&
           app("transportTotalMs") <= app("gatewayTotalMs");
}

bool validTiming(const Json& value, const Json& defaults) {
    // Timing is a flat map without sections, so its entries are checked directly and no key needs
    // an exception for 0.
    if (!value.is_object()) return false;
    for (const auto& [key, entry] : value.items()) {
        // As with the runtime sections, one unknown key or non-number refuses the whole map.
        if (!defaults.contains(key) || !entry.is_number()) return false;
        const double x = entry.get<double>();
        // Fractions are allowed here, which automaticTailRatio with its default of 0.1 needs.
        // Every key shares the same range from 0 to one day.
        if (!std::isfinite(x) || x < 0 || x > kDayMs) return false;
    }
    return true;
}

// Returns a pointer into config, valid only while config lives unchanged, or null when config is
// no object or lacks the key. A member that is present but JSON null gives a non-null pointer, and
// the validators then refuse it because it isn't a map.
const Json* member(const Json& config, const char* key) {
    if (!config.is_object()) return nullptr;
    auto it = config.find(key);
    return it == config.end() ? nullptr : &*it;
}

// Copies the runtime half out of the defaults once and shares it between policies, so constructing
// a policy with default values copies no JSON. Sharing works because the JSON is const; a merge
// goes into a new object.
std::shared_ptr<const Json> defaultRuntime() {
    static const auto shared = std::make_shared<const Json>(RuntimePolicy::defaults().at("runtime"));
    return shared;
}

// Held apart from the runtime half so that a policy can replace either one and go on sharing the
// other.
std::shared_ptr<const Json> defaultTiming() {
    static const auto shared =
        std::make_shared<const Json>(RuntimePolicy::defaults().at("mediaTiming"));
    return shared;
}

// Being noreturn, it lets the getters use their iterator straight after the check. A mistyped key
// thus shows up as an exception naming it, for example "session/tickMs", and not as a silent 0.
[[noreturn]] void unknownKey(std::string_view section, std::string_view key) {
    throw std::out_of_range("runtime policy has no key " + std::string(section) + "/" +
                            std::string(key));
}

}  // namespace

const Json& RuntimePolicy::defaults() {
    // Parsed on the first call and kept until the program ends. A syntax error in the built-in
    // text would therefore surface as a parse exception at the first use of a policy, not when
    // compiling.
    static const Json parsed = Json::parse(kDefaultsText);
    return parsed;
}

// False for NaN but true for infinity, so validEntry tests for finite values before it asks this.
bool RuntimePolicy::whole(double x) { return x == std::round(x); }

RuntimePolicy::RuntimePolicy() : _runtime(defaultRuntime()), _mediaTiming(defaultTiming()) {}

// Delegating first makes the policy complete with defaults, so each refusal below needs no
// handling: the pointers simply stay as they are.
RuntimePolicy::RuntimePolicy(const Json& config) : RuntimePolicy() {
    const Json& baseRuntime = *_runtime;
    // Names and single values are checked before the merge, relations between keys after it,
    // because those need the defaults of the keys that weren't sent.
    if (const Json* service = member(config, "runtime"); service && validRuntime(*service, baseRuntime)) {
        Json merged = baseRuntime;
        for (const auto& [section, entries] : service->items()) {
            Json& target = merged[section];
            // Overwrites entry by entry, so keys the service left out keep their defaults.
            // Assigning the whole section would lose them.
            for (const auto& [key, value] : entries.items()) target[key] = value;
        }
        // When this fails the copy is dropped, and with it the entries that were fine on their
        // own.
        if (crossChecksHold(merged)) {
            _runtime = std::make_shared<const Json>(std::move(merged));
            // Tells that the service's value was accepted, not that it differs from the defaults;
            // an empty map sets it too.
            _runtimeFromService = true;
        }
    }

    const Json& baseTiming = *_mediaTiming;
    // Runs whatever became of the runtime half. There are no relations to check here, so a valid
    // map is merged and taken at once.
    if (const Json* service = member(config, "mediaTiming"); service && validTiming(*service, baseTiming)) {
        Json merged = baseTiming;
        for (const auto& [key, value] : service->items()) merged[key] = value;
        _mediaTiming = std::make_shared<const Json>(std::move(merged));
        _mediaTimingFromService = true;
    }
}

// Returns the value in the unit it is stored in, so a key ending in Ms gives milliseconds.
double RuntimePolicy::number(std::string_view section, std::string_view key) const {
    auto s = _runtime->find(std::string(section));
    if (s == _runtime->end()) unknownKey(section, key);
    auto k = s->find(std::string(key));
    if (k == s->end()) unknownKey(section, key);
    return k->get<double>();
}

std::chrono::microseconds RuntimePolicy::duration(std::string_view section,
                                                  std::string_view key) const {
    // Meant for keys in milliseconds: 250 becomes 250000 microseconds. Rounding up keeps a
    // fraction from shortening the time, so 1.0005 ms gives 1001 microseconds. The limit of one
    // day is 86400000000 microseconds, which fits easily into 64 bits.
    return std::chrono::microseconds(std::int64_t(std::ceil(number(section, key) * 1000)));
}

std::int64_t RuntimePolicy::count(std::string_view section, std::string_view key) const {
    // For keys that validEntry treats as counts the value is already whole; for others the
    // fraction is dropped.
    return std::int64_t(std::trunc(number(section, key)));
}

double RuntimePolicy::seconds(std::string_view key) const {
    auto k = _mediaTiming->find(std::string(key));
    if (k == _mediaTiming->end()) unknownKey("mediaTiming", key);
    // Reads the mediaTiming half and turns stored milliseconds into seconds, so 250 is returned as
    // 0.25.
    return k->get<double>() / 1000;
}

}  // namespace orvelle
