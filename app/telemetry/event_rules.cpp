/*
 * Decides which properties a telemetry event may carry and removes those whose values do not fit.
 * `allowedEventFields` lists the permitted names by event, while `applyEventRules` checks values
 * by event name, trimming the JSON object in place and answering false when a value the event
 * depends on is missing or unknown. The rules work through `Props`, a thin view on that object,
 * and run in a fixed order: many fields are kept only while another field is still present, so
 * removing one takes its dependants with it. `dropLeakingValues` is a separate pass that looks at
 * string contents whatever the event.
 */
#include "app/telemetry/event_rules.h"

#include "app/extraction/extract_diagnostic.h"
#include "app/core/base/telemetry_codes.h"
#include "app/web/page_site.h"

#include <QDir>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelle {

using Json = nlohmann::ordered_json;

// Built once, on the first call. The table holds names alone; ranges and word lists live in
// `applyEventRules` and its helpers, so a new field with limits needs an entry here and a rule
// there. An empty list, as for "app_history_open", marks a known event without properties.
const EventFields& allowedEventFields() {
    static const EventFields fields{
        {"identity_init",
         {"kind", "scope", "source", "availability", "primaryAvailability", "failureCode", "elapsedMs"}},
        {"caption_track_coverage",
         {"host", "purpose", "decision", "coverageBucket", "tailBucket"}},
        {"device_check_shadow",
         {"source", "availability", "failureCode"}},
        {"app_open",
         {"firstRun", "updated", "updateVia", "osVersion", "locale", "installType", "proxy"}},
        {"app_login",
         {"result", "reason", "ms", "flow", "nativeError", "nativeCause", "nativeMs", "nativeBg",
          "loopStage", "loopOpenMs", "loopHits", "failStep", "serverError", "exchangeRetries", "closedBy",
          "cancelKind", "cancelCode", "pageVideo", "picked", "gms", "webRef", "emailOnly", "restarted",
          "relaunch", "exitReason"}},
        {"app_video_open",
         {"source", "via", "container", "siteHost", "afterLogin", "sizeMiB", "durationSec", "videoCodec",
          "audioCodec", "contentKind", "nameScript", "contentRules"}},
        {"app_playback_failed",
         {"source", "stage", "container", "errorName", "durationKnown", "siteHost", "videoCodec",
          "audioCodec", "sizeMiB", "fileHeaderKind", "fileMagic", "fileExt", "fileOrigin", "downloadState",
          "fileGrant", "fileProvider", "backgroundMs", "gatewayRebound", "recovery", "recoveryStage",
          "recoveryStatus", "endedKind", "endedAtSec", "endedFromSec", "endedDurationSec", "endedVideo",
          "endedAudio", "endedError", "endedErrorFrom"}},
        {"app_translate_start",
         {"source", "auto", "attempt", "mediaRef", "retryOf", "siteHost"}},
        {"app_media_identity",
         {"source", "attempt", "mediaRef", "ms", "prepSelectMs", "prepPageScriptMs", "prepClockMs",
          "prepTrackMs", "prepIdentityMs", "prepSourceCheckMs", "prepSessionMs", "prepHeldMs"}},
        {"app_first_cue",
         {"source", "ms", "attempt", "backgroundMs", "firstWindowMs", "extractMs", "submitMs", "windowMs",
          "jumpsBeforeCue", "resultToCueMs", "cueAheadMs", "waitMs"}},
        {"app_web_read_race",
         {"attempt", "siteHost", "winner", "elapsedMs"}},
        {"app_web_config",
         {"outcome", "offMask", "tuned", "reason"}},
        {"app_click_prewarm",
         {"attempt", "siteHost", "outcome", "reason", "audio", "code", "elapsedMs", "dropped", "expired"}},
        {"app_web_jump",
         {"attempt", "siteHost"}},
        {"app_track_read_failed",
         {"source", "attempt", "code", "bodyCheck", "status", "waitStep", "responses", "nativeTrack",
          "textTracks", "fullscreen", "tlangResponses"}},
        {"app_track_audio_fallback",
         {"source", "attempt", "siteHost", "reason", "code", "tracks", "publisherTracks", "targetTrack",
          "trackLang", "notRead", "errorName"}},
        {"app_prep_failed",
         {"source", "attempt", "code", "ms", "prepReason", "prepStage", "siteHost", "candidates", "videos",
          "largeVideos", "playingVideos", "blobVideos", "frames", "frameVideos", "playTriggers",
          "playerFrames", "sniffer", "windowStart", "extractStage", "extractReason", "extractMs",
          "captureCode", "noAudioCheck", "factsRead", "webview", "searchMs", "errorName", "errorFp",
          "prepSelectMs", "prepPageScriptMs", "prepClockMs", "prepTrackMs", "prepIdentityMs",
          "prepSourceCheckMs", "prepSessionMs", "prepHeldMs", "unavailableStep", "probeNative", "probePage",
          "pageChange", "playMediaError"}},
        {"app_web_no_video",
         {"reason", "siteHost", "videos", "largeVideos", "playingVideos", "blobVideos", "frames",
          "frameVideos", "playTriggers", "playerFrames", "sniffer"}},
        {"app_web_play_wait",
         {"outcome", "ms", "siteHost", "wait", "by", "videos", "largeVideos", "playingVideos", "blobVideos",
          "frames", "frameVideos", "playTriggers", "playerFrames", "sniffer", "framePlaying", "watch",
          "frameTouchMs", "frameReady", "frameErrors", "frameAds"}},
        {"app_translate_button_moved",
         {"side"}},
        {"app_review_prompt",
         {"result", "cause", "surface"}},
        {"app_push_ask",
         {"where", "action"}},
        {"app_push_permission",
         {"result"}},
        {"app_contact_support",
         {"step", "surface", "topic", "code"}},
        {"app_push_register_failed",
         {"reason", "detail"}},
        {"app_push_remove_failed",
         {"reason"}},
        {"app_push_opened",
         {"kind", "launch"}},
        {"app_push_route_failed",
         {"reason"}},
        {"app_acquisition_survey",
         {"step", "trigger", "action", "code", "status"}},
        {"app_login_resume",
         {"source", "outcome", "ms", "replay", "pageChange"}},
        {"app_mse_fallback",
         {"trigger", "outcome", "code", "attempt", "siteHost", "codecFamily", "webFormat", "ms", "windows",
          "holes", "waitMsP50", "waitMsMax", "decodeMsP50", "decodeMsMax", "bufferSec", "network", "feature",
          "featureReason", "ringHeadSticky", "ringHeadLast", "ringHeadLastMaxMs", "ringHeadMiss",
          "ringHeadless", "slowIndex", "slowLead", "slowLateMs", "slowHole", "tunePlayer", "aheadSec",
          "identityInvalidations", "mmsHold", "noVideoKind", "unlinkedWhy", "staleExit", "mseStale",
          "mseEpochReason", "mseEpochSeq", "staleAfterMs", "plainTop", "plainFrames", "tapCandidates",
          "tapPrimaries", "tapPrimaryExcluded", "tapVideos", "tapFrameVideos", "tapPlayerFrames",
          "mainSelection", "zeroQuiet", "zeroRecovered", "zeroWindows", "zeroKind", "zeroBps",
          "zeroRetryError"}},
        {"app_window_failed",
         {"source", "attempt", "code", "beforeCue", "windowStart", "siteHost", "extractStage",
          "extractReason", "extractMs", "captureCode", "noAudioCheck", "errorName", "errorFp", "holeResumes",
          "holeTailMs", "holeHeadMs", "holeSession", "holeWhy", "holeLossMs", "holeChains", "holePlay"}},
        {"app_translate_abandon",
         {"source", "attempt", "phase", "reason", "ms", "hold", "siteHost", "prepStage", "windowPhase",
          "windowMs", "windowPhaseMs", "windowCode", "prepSelectMs", "prepPageScriptMs", "prepClockMs",
          "prepTrackMs", "prepIdentityMs", "prepSourceCheckMs", "prepSessionMs", "prepHeldMs", "playPaused",
          "playReadyState", "playAdvanced", "playHidden", "playMediaError", "playTouched", "playClockAgeMs",
          "playOthers", "playNetworkState", "playSrc", "clockHold", "clockAgeMs", "clockPlayback",
          "cueGapSec", "clockStillMs", "clockPosSec", "clockVisible", "clockMuted", "clockOthers", "stopBy",
          "staleKind", "staleSec", "stalePosSec", "staleAdHost", "nextSec", "staleBy", "staleFlip",
          "staleNextVis", "extractStep", "extractStepMs", "extractHolder", "extractReadSec", "extractTries",
          "extractLastReason", "extractPrevStep", "extractPrevStepMs", "captureStep", "captureStepMs",
          "captureResumes", "captureFromMs", "netTries", "netLastReason", "netLastStage", "windowLookupMs",
          "windowSubmitMs"}},
        {"app_contentful_cue",
         {"source", "ms", "attempt", "backgroundMs"}},
        {"app_viewing",
         {"source", "attempt", "trigger", "endReason", "elapsedMs", "eligibleMs", "waitMs", "stallMs",
          "playedSeconds", "captionSeconds", "seeks", "seekRecovered", "seekRecoveryMs", "windows",
          "prefetchLeadSec", "extractMsP50", "extractMsMax", "encodeMsP50", "encodeMsMax", "uploadMsP50",
          "uploadMsMax", "jobMsP50", "jobMsMax", "uploadKiBP50", "uploadKiBMax", "cues", "caption",
          "playback", "maxWaitMs", "firstWaitMs", "seekWaitMs", "firstWaitPhase", "seekWaitPhase",
          "playWaitPhase", "lookups", "lookupMsP50", "lookupMsMax", "lookupRetries", "lookupLastCode",
          "clockHold", "staleBy", "staleWait", "staleSees", "staleReturn", "staleMs"}},
        {"app_playback",
         {"source", "open", "via", "trigger", "endReason", "elapsedMs", "playedSeconds", "translatedSeconds",
          "seeks", "translated", "openStage", "openTransport", "openStatus", "openUpstreamOk",
          "openUpstreamFailed", "openServedKiB", "openFirstByteMs", "stallState", "stallVideo", "stallAudio",
          "stallHwdec", "stallError", "stallPositionSec", "stallForeground", "stallErrorFrom", "stallAo",
          "stallVo", "stallCacheWait", "stallCoreIdle", "stallAudioPtsSec", "stallVoName", "stallWid",
          "stallSeeking", "stallVoDrops", "stallVoChangedSec", "stallErrorHint", "pauseBy", "idleBy",
          "midStallMs", "midStallRuns", "midStallSinceResumeSec", "midStallSinceSeekSec", "midStallPaused",
          "midStallCacheWait", "midStallCoreIdle", "midStallCacheSec", "midStallBufferPct",
          "midStallGateway", "midStallWindowWaits", "midStallUpstreamPending", "midStallSeekSec",
          "midStallParkedAfterSeek", "midStallParkedAheadSec", "midStallPlayheadLagSec"}},
        {"app_control",
         {"action", "option", "source", "attempt", "level", "choice", "reason"}},
        {"app_ui_friction",
         {"source", "attempt", "span", "mv", "drags", "dragBurst", "liftedDrags", "snapBacks", "blockedTaps",
          "tapAgain", "rapidTaps", "openClose", "flipFlop", "restarts", "fsFlips", "srcLang", "tgtLang",
          "loginShut", "buttonDrags", "reloads", "cancels", "fromPct", "toPct"}},
        {"app_subtitle_export",
         {"format", "mode", "result", "offset", "source"}},
        {"app_clip_export",
         {"result", "code", "seconds", "layout", "captionMode", "engine", "source", "fallback"}},
        {"app_clip_share",
         {"target"}},
        {"app_whole_video",
         {"action", "windows"}},
        {"app_situation_notice",
         {"id", "action", "copySource", "source"}},
        {"app_telemetry_send",
         {"result", "cause", "events", "duplicates"}},
        {"app_fullscreen",
         {"via"}},
        {"app_favorite",
         {"action"}},
        {"app_history_open", {}},
        {"app_home_search",
         {"kind", "siteHost", "via"}},
        {"app_home_site",
         {"action", "site", "position", "count", "list", "listSource", "recent", "source", "siteHost",
          "pinned"}},
        {"update_notice_shown",
         {"targetVersion", "required", "trigger", "code"}},
        {"update_notice_download_click",
         {"targetVersion", "required", "trigger", "code"}},
        {"update_notice_ignored",
         {"targetVersion"}},
        {"app_announcement",
         {"id", "action"}},
        {"app_update_step",
         {"step", "reason", "cached", "targetVersion", "required", "ms", "confirm", "confirmMs", "abort",
          "androidSdk", "legacyStatus"}},
        {"app_activation",
         {"step", "hours"}},
        {"app_handoff",
         {"via", "result", "reason"}},
        {"app_crash",
         {"code", "module", "report", "crashVersion", "uptimeSec"}},
    };
    return fields;
}

// Accepts strings, booleans, integers that fit a signed 64-bit value and finite numbers. Null,
// arrays and objects are refused, as are NaN and infinity, which JSON cannot express.
bool plainTelemetryValue(const Json& value) {
    if (value.is_string() || value.is_boolean())
        return true;
    // This test must precede the next one, since the library counts unsigned numbers as integers
    // too and the upper limit would then be skipped.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
    if (value.is_number_integer())
        return true;
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    return false;
}

namespace {

using Words = std::initializer_list<std::string_view>;

// One event's properties, read and trimmed in place. A field kept only while a
// condition holds is removed when it fails; an absent field stays absent.
class Props {
public:
    // Keeps a reference, so the JSON variable must outlive this view. It must hold an object
    // before a field is removed, because erasing a key from another kind of value throws.
    // Assigning a new object to the same variable leaves the view usable.
    explicit Props(Json& json) : _j(json) {}

    bool has(const char* key) const { return _j.contains(key); }

    // Answers none for an absent field, for a value of another type and for an unsigned number
    // above INT64_MAX, which the signed conversion would change. A float is refused even when
    // whole: 3.0 is not 3.
    std::optional<std::int64_t> integer(const char* key) const {
        const auto it = _j.find(key);
        if (it == _j.end() || !it->is_number_integer())
            return std::nullopt;
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    }

    std::optional<std::string> text(const char* key) const {
        const auto it = _j.find(key);
        if (it == _j.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    // An absent field or a value that is not a string compares unequal to every word, so rules
    // need no separate presence test.
    bool is(const char* key, std::string_view word) const {
        const auto it = _j.find(key);
        return it != _j.end() && it->is_string() && it->get_ref<const std::string&>() == word;
    }

    bool oneOf(const char* key, Words words) const {
        const auto it = _j.find(key);
        if (it == _j.end() || !it->is_string())
            return false;
        const std::string& v = it->get_ref<const std::string&>();
        for (std::string_view w : words) {
            if (v == w)
                return true;
        }
        return false;
    }

    // Both ends belong to the range. An absent or non-integer value is outside it.
    bool intIn(const char* key, std::int64_t lo, std::int64_t hi) const {
        const auto v = integer(key);
        return v && *v >= lo && *v <= hi;
    }

    // An integer from 0 to the integer `bound`; false when `bound` is none.
    bool intUpTo(const char* key, std::optional<std::int64_t> bound) const {
        return bound && intIn(key, 0, *bound);
    }

    bool boolean(const char* key) const {
        const auto it = _j.find(key);
        return it != _j.end() && it->is_boolean();
    }

    bool isTrue(const char* key) const {
        const auto it = _j.find(key);
        return it != _j.end() && it->is_boolean() && it->get<bool>();
    }

    bool textMatches(const char* key, const QRegularExpression& re) const {
        const auto v = text(key);
        return v && re.match(QString::fromStdString(*v)).hasMatch();
    }

    // The condition is worked out before this call, from the fields as they then stand. A rule
    // therefore sees the removals made by earlier rules, and moving a line can change what
    // survives. Removing an absent field does nothing.
    void keepIf(const char* key, bool condition) {
        if (!condition)
            _j.erase(key);
    }

    void remove(const char* key) { _j.erase(key); }

    void remove(std::initializer_list<const char*> keys) {
        for (const char* k : keys)
            _j.erase(k);
    }

    // A field already there keeps its place in the ordered object; a new one is added at the end.
    void set(const char* key, Json value) {
        auto it = _j.find(key);
        if (it != _j.end())
            *it = std::move(value);
        else
            _j[key] = std::move(value);
    }

    Json& json() { return _j; }

private:
    Json& _j;
};

// Sixteen lower-case hex digits. The same form is required of "attempt" and of "span".
const QRegularExpression& attemptIdPattern() {
    static const QRegularExpression re(QStringLiteral("^[a-f0-9]{16}$"));
    return re;
}

constexpr std::int64_t kHourMs = 3'600'000;

// An initializer_list does not own its words. Here, at namespace scope, the array behind it lives
// as long as the program; a list built in a function must not be kept beyond that function.
const Words kPageChanges{"view", "site", "restart", "address", "other"};

// Shared by the rules for "app_prep_failed" and "app_translate_abandon", both of which keep these
// timings just for web pages and up to one hour.
const std::initializer_list<const char*> kPrepTimingFields{
    "prepSelectMs", "prepPageScriptMs", "prepClockMs",   "prepTrackMs",
    "prepIdentityMs", "prepSourceCheckMs", "prepSessionMs", "prepHeldMs"};

// Removed together by `pageScanFields` when an event is not entitled to a page scan. A new scan
// field has to be added here as well as checked there, or it would survive that removal.
const std::initializer_list<const char*> kPageScanFields{
    "videos", "largeVideos", "playingVideos", "blobVideos", "frames",   "frameVideos", "playTriggers",
    "playerFrames", "sniffer", "candidates", "factsRead", "webview", "searchMs"};

const std::initializer_list<const char*> kMediaFacts{"sizeMiB", "durationSec", "videoCodec", "audioCodec"};
const std::initializer_list<const char*> kLocalFileFacts{"sizeMiB",       "fileHeaderKind", "fileMagic", "fileExt",
                                                         "fileOrigin",    "downloadState",  "fileGrant",
                                                         "fileProvider"};
const std::initializer_list<const char*> kContentFacts{"contentKind", "nameScript", "contentRules"};
const std::initializer_list<const char*> kRecoveryFacts{"backgroundMs", "gatewayRebound", "recovery",
                                                        "recoveryStage", "recoveryStatus"};
const std::initializer_list<const char*> kEndFacts{"endedKind",        "endedAtSec", "endedFromSec",
                                                   "endedDurationSec", "endedVideo", "endedAudio",
                                                   "endedError",       "endedErrorFrom"};
const std::initializer_list<const char*> kHoleFacts{"holeResumes", "holeTailMs", "holeHeadMs", "holeSession",
                                                    "holeWhy",     "holeLossMs", "holeChains", "holePlay"};

// A play wait that ended while it waited for playback.
bool finishedPlayWait(const Props& p) {
    return p.is("wait", "play") && p.oneOf("outcome", {"cancelled", "expired"});
}

// The fields depend on one another in this order. With a code other than "source_changed",
// "prepReason" goes first; "pageChange" then finds no "page_changed" reason and goes as well.
// `applyEventRules` also relies on the cleaned "prepReason" when it decides whether to keep the
// page scan.
void prepFailedRule(Props& p) {
    p.keepIf("prepReason", p.is("code", "source_changed") &&
                               p.oneOf("prepReason", {"no_video", "drm", "ad", "binding_mismatch", "request_stale",
                                                      "page_changed", "bridge_unavailable"}));
    p.keepIf("pageChange",
             p.is("prepReason", "page_changed") && p.is("source", "web_page") && p.oneOf("pageChange", kPageChanges));
    p.keepIf("playMediaError",
             p.is("code", "page_video_error") && p.is("source", "web_page") && p.intIn("playMediaError", 1, 4));
}

// The outcome is the one required field; without a known one the event is refused before anything
// is removed. The other fields are dropped one by one when they do not fit.
bool playWaitRule(Props& p) {
    if (!p.oneOf("outcome", {"waiting", "started", "expired", "cancelled"}))
        return false;
    // A wait that is still running has no final duration, so "ms" goes with the outcome "waiting".
    p.keepIf("ms", !p.is("outcome", "waiting") && p.intIn("ms", 0, kHourMs));
    p.keepIf("by", p.is("outcome", "cancelled") && p.text("by").has_value());
    p.keepIf("wait", p.text("wait").has_value());
    const bool finished = finishedPlayWait(p);
    p.keepIf("watch", finished && p.oneOf("watch", {"main", "frames", "frame_playing"}));
    // These counts are read before `pageScanFields` limits them to 99, hence the separate upper
    // limit here. With 3 frame videos, 4 playing ones are dropped; with 150 frame videos the
    // playing count is dropped too, although the total is later stored as a limited number.
    const auto frameVideos = p.integer("frameVideos");
    const auto framePlaying = p.integer("framePlaying");
    p.keepIf("framePlaying", finished && frameVideos && framePlaying && *framePlaying >= 0 &&
                                 *framePlaying <= *frameVideos && *frameVideos <= 99);
    // The details below need at least one frame video, while "framePlaying" may stand at 0 of 0.
    // The two counts among them, errors and ads, cannot exceed the number of frame videos.
    const bool framesSeen = finished && p.intIn("frameVideos", 1, 99);
    p.keepIf("frameTouchMs", framesSeen && p.intIn("frameTouchMs", 0, kHourMs));
    p.keepIf("frameReady", framesSeen && p.intIn("frameReady", 0, 4));
    p.keepIf("frameErrors", framesSeen && p.intUpTo("frameErrors", frameVideos));
    p.keepIf("frameAds", framesSeen && p.intUpTo("frameAds", frameVideos));
    return true;
}

// Needs a known outcome. "replay" belongs to "continued" and "pageChange" to "page_changed" on a
// web page, so the two cannot appear together.
bool loginResumeRule(Props& p) {
    if (!p.oneOf("outcome", {"continued", "background", "page_changed", "not_started", "left"}))
        return false;
    p.keepIf("ms", p.intIn("ms", 0, kHourMs));
    p.keepIf("replay", p.oneOf("replay", {"restarted", "resumed"}) && p.is("outcome", "continued"));
    p.keepIf("pageChange", p.oneOf("pageChange", kPageChanges) && p.is("outcome", "page_changed") &&
                               p.is("source", "web_page"));
    return true;
}

// Recovery facts belong to the app player, and the end facts to its "ended_early" error alone.
// Local file facts need no branch for other sources, because `applyEventRules` has removed them
// before this call.
void playbackFailedRule(Json& props) {
    Props p(props);
    const bool appPlayer = p.is("source", "app_player");
    for (const char* k : kRecoveryFacts)
        p.keepIf(k, appPlayer);
    const bool endedEarly = appPlayer && p.is("errorName", "ended_early");
    for (const char* k : kEndFacts)
        p.keepIf(k, endedEarly);
    if (p.is("source", "local"))
        _cleanLocalFailureFacts(props);
}

// Page counts explain a missing video element and nothing else, so another reason reduces the
// event to "reason" and "siteHost": {"reason": "left", "videos": 3} loses its count. An unknown
// reason refuses the event.
bool webNoVideoReason(Props& p) {
    if (!p.oneOf("reason", {"no_video_element", "page_changed", "left", "superseded", "language_dismissed",
                            "site_disabled", "drm_protected", "main_unrecognized", "unclassified"}))
        return false;
    if (!p.is("reason", "no_video_element")) {
        // The kept fields are copied to a new object rather than erased one by one, so fields
        // added to this event later are left out too. The host has been checked by then, since
        // `applyEventRules` does that before calling here.
        Json kept = Json::object();
        for (auto it = p.json().begin(); it != p.json().end(); ++it) {
            if (it.key() == "reason" || it.key() == "siteHost")
                kept[it.key()] = it.value();
        }
        p.json() = std::move(kept);
    }
    return true;
}

// With `keep` false the whole group is removed. With it true, the counts are limited to their
// range instead of being dropped, unlike most fields in these rules; the remaining fields are
// dropped when unfit.
void pageScanFields(Props& p, bool keep) {
    if (!keep) {
        for (const char* k : kPageScanFields)
            p.remove(k);
        return;
    }
    for (const char* k : {"videos", "largeVideos", "playingVideos", "blobVideos", "frames", "frameVideos",
                          "playTriggers", "playerFrames", "candidates"}) {
        if (!p.has(k))
            continue;
        const std::int64_t bound = std::string_view(k) == "candidates" ? 999 : 99;
        // A value that `pageCount` cannot read becomes 0. A count read as 250 is stored as 99, or
        // stays 250 for "candidates", whose limit is 999.
        const std::int64_t n = pageCount(p.json()[k]).value_or(0);
        p.set(k, std::clamp<std::int64_t>(n, 0, bound));
    }
    // These three are subsets of the videos, so they are held to that total after it has been
    // limited itself: 2 videos with 5 playing become 2 and 2. Without a total they keep their own
    // limit of 99.
    if (const auto videos = p.integer("videos")) {
        for (const char* k : {"largeVideos", "playingVideos", "blobVideos"}) {
            if (const auto v = p.integer(k))
                p.set(k, std::clamp<std::int64_t>(*v, 0, *videos));
        }
    }
    p.keepIf("sniffer", p.boolean("sniffer"));
    // Says why page facts are missing, so it gives way to a valid "sniffer". The line above must
    // run first: a "sniffer" that is not a boolean is gone by now and does not block this field.
    p.keepIf("factsRead", p.oneOf("factsRead", {"timeout", "error", "invalid"}) && !p.has("sniffer"));
    p.keepIf("webview", p.intIn("webview", 0, 999));
    p.keepIf("searchMs", p.intIn("searchMs", 0, kHourMs));
}

// Shared by failed preparations and failed windows. `raw` supplies the extraction fields; the
// other fields are judged from the properties already in `p`.
void extractionRule(Props& p, const Json& raw) {
    // Values that came in with the properties are discarded first, so these three can come back
    // only through the projection of `raw`. If that projection is no object, they stay absent.
    p.remove({"extractStage", "extractReason", "extractMs"});
    const Json projected = ExtractDiagnostic::project(raw.is_object() ? raw : Json::object());
    if (projected.is_object()) {
        for (auto it = projected.begin(); it != projected.end(); ++it)
            p.set(it.key().c_str(), it.value());
    }
    const bool web = p.is("source", "web_page");
    p.keepIf("captureCode", web && p.oneOf("captureCode", {"mse_hole", "mse_budget", "mse_timeline",
                                                             "mse_queue_mismatch", "mse_init_generations",
                                                             "mse_append_failed", "mse_container", "mse_not_captured",
                                                             "mse_identity", "mse_empty", "mse_codec", "mse_range",
                                                             "mse_hook_overwritten", "mse_frame_gone", "mse_bad_reply",
                                                             "mse_unknown"}));
    // Refines the reason "no_audio", which the projection above may have just set, so this check
    // cannot move ahead of it.
    p.keepIf("noAudioCheck",
             web && p.is("extractReason", "no_audio") &&
                 p.oneOf("noAudioCheck", {"no_audio_unmatched", "no_audio_element_audio", "no_audio_other_media",
                                          "no_audio_muted", "no_audio_silent_short", "no_audio_silent_long",
                                          "no_audio_no_frames", "no_audio_nocount_bigger", "no_audio_nocount_loop",
                                          "no_audio_nocount_muted", "no_audio_nocount_short",
                                          "no_audio_nocount_hls", "no_audio_nocount_long", "no_audio_unknown"}));
    // Tests the capture code that survived above. That code needs a web page as its source, so for
    // other sources this takes the else branch and the hole facts are removed.
    if (p.is("captureCode", "mse_hole")) {
        p.keepIf("holeResumes", p.intIn("holeResumes", 0, 3));
        p.keepIf("holeTailMs", p.intIn("holeTailMs", 0, 60000));
        p.keepIf("holeHeadMs", p.intIn("holeHeadMs", 0, 60000));
        p.keepIf("holeLossMs", p.intIn("holeLossMs", 0, 60000));
        p.keepIf("holeChains", p.intIn("holeChains", 0, 20));
        p.keepIf("holeSession", p.oneOf("holeSession", {"once", "shared", "none"}));
        p.keepIf("holeWhy", p.oneOf("holeWhy", {"interrupted", "discarded", "head_missing", "break", "other"}));
        p.keepIf("holePlay", p.oneOf("holePlay", {"before", "inside", "after"}));
    } else {
        for (const char* k : kHoleFacts)
            p.remove(k);
    }
    const auto start = p.integer("windowStart");
    // Window starts lie on a 30-second grid: 90 is kept, 95 is dropped. Both 0 and 864000 are
    // allowed.
    p.keepIf("windowStart", start && *start >= 0 && *start <= 864000 && *start % 30 == 0);
}

// The network-retry facts of an abandoned attempt belong to a window that
// waited on the network.
void cleanNetAbandon(Props& p) {
    // The phases "lookup" and "submitting" are the ones that carry network facts. In another
    // phase, or without one, the whole group below is removed.
    const bool phaseFits = p.oneOf("windowPhase", {"lookup", "submitting"});
    // Zero tries is a valid count but leaves nothing to explain, so the last reason and stage need
    // at least one try while "netTries" itself may be 0.
    const bool triesValid = p.intIn("netTries", 1, 100);
    const auto windowMs = p.integer("windowMs");
    p.keepIf("netTries", phaseFits && p.intIn("netTries", 0, 100));
    p.keepIf("netLastReason", phaseFits && triesValid &&
                                  p.oneOf("netLastReason", {"request_timeout", "network_error", "http_5xx",
                                                            "rate_limited", "other"}));
    p.keepIf("netLastStage", phaseFits && triesValid && p.oneOf("netLastStage", {"lookup", "submit", "wait"}));
    // A part of the window's time cannot exceed the whole: with "windowMs" 5000, a lookup of 6000
    // is dropped. Without "windowMs" there is no bound, and both parts are dropped.
    p.keepIf("windowLookupMs", phaseFits && p.intUpTo("windowLookupMs", windowMs));
    p.keepIf("windowSubmitMs", phaseFits && p.intUpTo("windowSubmitMs", windowMs));
}

}  // namespace

// Applies the same network rule to a report on its own. Here "windowMs" is used as it stands,
// without the checks `translateAbandonRule` makes before it; a value that is not an object is left
// untouched.
void cleanNetAbandonFields(Json& report) {
    if (!report.is_object())
        return;
    Props p(report);
    cleanNetAbandon(p);
}

namespace {

// The durations are nested: phase time within window time within "ms". Each level is checked after
// the one around it, and a level that fails takes the inner ones along. With "ms" 10000,
// "windowMs" 8000 and "windowPhaseMs" 9000, the phase time is dropped, and "extractStepMs" then
// has no bound and is dropped too.
void translateAbandonRule(Props& p) {
    const bool web = p.is("source", "web_page");
    const bool prep = p.is("phase", "prep");
    const bool prepOrWait = prep || p.is("phase", "wait");
    p.keepIf("prepStage", web && prep &&
                              p.oneOf("prepStage", {"select", "page_script", "clock", "track", "identity",
                                                    "source_check", "session"}));
    p.keepIf("windowPhase", prepOrWait && p.oneOf("windowPhase", {"lookup", "extracting", "submitting", "waiting",
                                                                  "ready", "no_speech", "gap", "failed"}));

    // Gives the value only when it lies between 0 and one hour. An "ms" outside that range is not
    // removed here, but it stops serving as a bound, so the fields measured against it are
    // dropped.
    const auto validMs = [&p](const char* key) -> std::optional<std::int64_t> {
        if (!p.intIn(key, 0, kHourMs))
            return std::nullopt;
        return p.integer(key);
    };
    const auto ms = validMs("ms");
    {
        const auto windowMs = validMs("windowMs");
        p.keepIf("windowMs", p.has("windowPhase") && ms && windowMs && *ms >= *windowMs);
    }
    {
        // Read again on purpose, since the block above may have just removed "windowMs".
        const auto windowMs = p.integer("windowMs");
        const auto phaseMs = validMs("windowPhaseMs");
        p.keepIf("windowPhaseMs", p.has("windowMs") && phaseMs && windowMs && *windowMs >= *phaseMs);
    }
    p.keepIf("windowCode", p.is("windowPhase", "failed") && p.text("windowCode").has_value());

    // Preparation timings describe the "prep" phase of a web page; an attempt abandoned while
    // waiting for a cue loses them.
    for (const char* k : kPrepTimingFields)
        p.keepIf(k, prep && web && p.intIn(k, 0, kHourMs));

    // These facts describe the page's player while preparation was held for playback, so "hold"
    // must be exactly "play". "playClockAgeMs" is also bound by the attempt's own time.
    const bool playHold = prep && web && p.is("hold", "play");
    p.keepIf("playPaused", playHold && p.boolean("playPaused"));
    p.keepIf("playReadyState", playHold && p.intIn("playReadyState", 0, 4));
    p.keepIf("playAdvanced", playHold && p.boolean("playAdvanced"));
    p.keepIf("playHidden", playHold && p.boolean("playHidden"));
    p.keepIf("playMediaError", playHold && p.intIn("playMediaError", 1, 4));
    p.keepIf("playTouched", playHold && p.boolean("playTouched"));
    p.keepIf("playClockAgeMs", playHold && p.intUpTo("playClockAgeMs", ms));
    p.keepIf("playOthers", playHold && p.intIn("playOthers", 0, 20));
    p.keepIf("playNetworkState", playHold && p.intIn("playNetworkState", 0, 3));
    p.keepIf("playSrc", playHold && p.oneOf("playSrc", {"none", "blob", "url"}));

    // The web clock facts need "hold" to be absent, while the play facts above need it to be
    // "play", so one event cannot carry both groups. Sources other than web pages keep two clock
    // facts, "clockPlayback" and "cueGapSec".
    const bool clockWeb = prepOrWait && web && !p.has("hold");
    const bool clockAny = prepOrWait && !web;
    p.keepIf("clockHold", clockWeb && p.oneOf("clockHold", {"stale", "not_found", "rebinding", "foreign_source",
                                                            "ad_hold", "binding", "restart_hold", "duration"}));
    p.keepIf("clockAgeMs", clockWeb && p.intUpTo("clockAgeMs", ms));
    p.keepIf("clockPlayback",
             (clockWeb || clockAny) && p.oneOf("clockPlayback", {"playing", "paused", "buffering", "ended"}));
    p.keepIf("cueGapSec", (clockWeb || clockAny) && p.intIn("cueGapSec", 0, 60));
    p.keepIf("clockStillMs", clockWeb && p.intUpTo("clockStillMs", ms));
    p.keepIf("clockPosSec", clockWeb && p.intIn("clockPosSec", 0, 86400));
    p.keepIf("clockVisible", clockWeb && p.boolean("clockVisible"));
    p.keepIf("clockMuted", clockWeb && p.boolean("clockMuted"));
    p.keepIf("clockOthers", clockWeb && p.intIn("clockOthers", 0, 20));

    // What replaced the attempt, and how its source had gone stale, is told just for a web page
    // that was abandoned by a switch.
    const bool switched = web && p.is("reason", "switch");
    p.keepIf("stopBy", switched && p.oneOf("stopBy", {"new_start", "source_restart", "take_over", "page_nav",
                                                      "restart"}));
    p.keepIf("staleKind", switched && p.oneOf("staleKind", {"mse", "file", "hls", "dash", "track"}));
    p.keepIf("staleSec", switched && p.intIn("staleSec", 0, 86400));
    p.keepIf("stalePosSec", switched && p.intIn("stalePosSec", 0, 86400));
    // An ad host is recorded for the kinds "file", "hls" and "dash"; with "mse", "track" or no
    // kind the flag is dropped.
    p.keepIf("staleAdHost",
             switched && p.boolean("staleAdHost") && p.oneOf("staleKind", {"file", "hls", "dash"}));
    p.keepIf("nextSec", switched && p.intIn("nextSec", 0, 86400));
    p.keepIf("staleBy", switched && p.oneOf("staleBy", {"binding", "rebuild", "source", "invalid", "duration"}));
    // These last two details refine the cause "binding" and go with other causes.
    p.keepIf("staleFlip", switched && p.is("staleBy", "binding") && p.oneOf("staleFlip", {"element", "src"}));
    p.keepIf("staleNextVis", switched && p.is("staleBy", "binding") && p.boolean("staleNextVis"));

    // The current and the previous extraction step draw on the same words, so a new step is added
    // once for both.
    const Words steps{"queued", "plan", "create", "setup", "open", "drain", "cleanup", "read_pcm"};
    const bool extracting = p.is("windowPhase", "extracting");
    // Taken after the nesting checks above. If the phase time was dropped there, this is none, and
    // the step durations below are dropped because `intUpTo` answers false without a bound.
    const auto phaseMs = p.integer("windowPhaseMs");
    p.keepIf("extractStep", extracting && p.oneOf("extractStep", steps));
    // Read after the line above has removed an unknown step. The step's duration and the previous
    // step mean nothing without the step they belong to.
    const bool stepKnown = p.has("extractStep");
    p.keepIf("extractStepMs", extracting && stepKnown && p.intUpTo("extractStepMs", phaseMs));
    p.keepIf("extractHolder", extracting && p.is("extractStep", "queued") &&
                                  p.oneOf("extractHolder", {"whole", "playback", "other", "none"}));
    // Seconds read are reported for the step "drain" alone, as the holder above is for "queued".
    p.keepIf("extractReadSec", extracting && p.is("extractStep", "drain") && p.intIn("extractReadSec", 0, 86400));
    p.keepIf("extractTries", extracting && p.intIn("extractTries", 0, 100));
    // As with the network tries, a last reason needs at least one try, although a count of 0 is
    // itself kept.
    p.keepIf("extractLastReason",
             extracting && p.intIn("extractTries", 1, 100) &&
                 p.oneOf("extractLastReason", {"native_error", "exception", "timeout", "missing_pcm", "short_pcm",
                                               "no_audio", "file_missing"}));
    p.keepIf("extractPrevStep", extracting && stepKnown && p.oneOf("extractPrevStep", steps));
    // The previous step may be as long as the phase but not longer, and its time goes when the
    // previous step itself was not kept.
    p.keepIf("extractPrevStepMs",
             extracting && p.has("extractPrevStep") && p.intUpTo("extractPrevStepMs", phaseMs));

    // Capture steps exist for web pages during extraction. The flag is taken before the removals
    // below, and an unknown "captureStep" clears all four fields.
    const bool capturing = extracting && web && p.oneOf("captureStep", {"wait", "head", "decode"});
    p.keepIf("captureStep", capturing);
    p.keepIf("captureStepMs", capturing && p.intUpTo("captureStepMs", phaseMs));
    p.keepIf("captureResumes", capturing && p.intIn("captureResumes", 0, 3));
    p.keepIf("captureFromMs", capturing && p.intIn("captureFromMs", 0, 60000));

    // Last, because it bounds its durations by "windowMs" and judges by "windowPhase", both of
    // which are settled above.
    cleanNetAbandon(p);
}

// The text is kept only if `pageSiteHost`, given it as an https address, returns exactly the same
// text. A value that function would alter is dropped, not corrected.
bool siteHostFits(const Props& p) {
    const auto host = p.text("siteHost");
    if (!host)
        return false;
    const QString value = QString::fromStdString(*host);
    return pageSiteHost(QStringLiteral("https://") + value) == value;
}

bool nameIn(const std::string& name, Words names) {
    for (std::string_view n : names) {
        if (name == n)
            return true;
    }
    return false;
}

}  // namespace

// `props` must be an object and is changed in place; after a false answer it may already be partly
// trimmed and should not be used. `raw` is read for the extraction fields alone. An event name
// without rules of its own still has its "siteHost" checked and answers true.
bool applyEventRules(const std::string& name, Json& props, const Json& raw) {
    Props p(props);

    if (name == "app_prep_failed")
        prepFailedRule(p);
    if (name == "app_web_play_wait" && !playWaitRule(p))
        return false;
    if (name == "app_mse_fallback" && !_cleanMseFallback(props))
        return false;
    // The friction event is rebuilt from scratch instead of trimmed. `p` refers to the variable
    // `props`, not to its former content, so it sees the new object after the assignment.
    if (name == "app_ui_friction") {
        Json checked = uiFrictionProps(props);
        if (!checked.is_object())
            return false;
        props = std::move(checked);
    }
    if (name == "app_login")
        p.keepIf("picked", p.is("result", "cancelled"));
    if (name == "app_login_resume" && !loginResumeRule(p))
        return false;
    // For these events the source decides first whether a host may appear at all: a local file
    // loses it here. The form of the host is checked further down, for every event.
    if (nameIn(name, {"app_video_open", "app_playback_failed", "app_prep_failed", "app_window_failed",
                      "app_translate_abandon", "app_translate_start"}))
        p.keepIf("siteHost", p.oneOf("source", {"web_page", "app_player"}));
    // Size, length, codecs and file facts describe a local file, so other sources lose them before
    // the event's own rules run.
    if (nameIn(name, {"app_video_open", "app_playback_failed"}) && !p.is("source", "local")) {
        p.remove(kMediaFacts);
        p.remove(kLocalFileFacts);
    }
    if (name == "app_video_open") {
        // A sample is played as a local source but is not the user's own file, so it carries no
        // content facts.
        const bool localFile = p.is("source", "local") && !p.is("via", "sample");
        for (const char* k : kContentFacts)
            p.keepIf(k, localFile);
    }
    if (name == "app_playback_failed")
        playbackFailedRule(props);
    if (name == "app_translate_start")
        p.keepIf("retryOf", p.oneOf("retryOf", {"page_changed", "binding_mismatch", "identity_mismatch"}));
    if (name == "app_viewing")
        _cleanViewingStale(props);
    // Must come before the "app_web_no_video" rule, which copies the host into a new object
    // without checking it.
    p.keepIf("siteHost", siteHostFits(p));
    if (nameIn(name, {"app_prep_failed", "app_web_no_video", "app_web_play_wait", "app_mse_fallback"})) {
        if (name == "app_web_no_video" && !webNoVideoReason(p))
            return false;
        // "prepReason" has been cleaned by `prepFailedRule` by now, so it counts only together
        // with the code "source_changed". "app_mse_fallback" matches none of these cases and loses
        // its scan fields each time.
        const bool keep = name == "app_web_no_video" ||
                          (name == "app_prep_failed" && p.is("source", "web_page") && p.is("prepReason", "no_video")) ||
                          (name == "app_web_play_wait" && finishedPlayWait(p));
        pageScanFields(p, keep);
    }
    // Runs after the page scan and brings in fields from `raw`, so the projected values are not
    // touched by the rules above.
    if (nameIn(name, {"app_prep_failed", "app_window_failed"}))
        extractionRule(p, raw);
    if (name == "app_translate_abandon")
        translateAbandonRule(p);
    // The same limits as in `translateAbandonRule`, but without a phase to test, since this event
    // is about preparation itself.
    if (name == "app_prep_failed") {
        const bool web = p.is("source", "web_page");
        for (const char* k : kPrepTimingFields)
            p.keepIf(k, web && p.intIn(k, 0, kHourMs));
    }
    return true;
}

// Removes string properties that look like an address, a file path or a credential, and answers
// the names removed. The whole field goes; nothing is masked. Values inside nested objects or
// arrays are not looked at, and a value that is not an object is left as it is.
std::vector<std::string> dropLeakingValues(Json& props, const std::optional<QString>& token) {
    std::vector<std::string> dropped;
    if (!props.is_object())
        return dropped;
    // A folder of "/" (or none) would match every path-like text; such texts
    // are caught by their leading "/" anyway.
    QStringList folders;
    // `cleanPath` strips a trailing slash, so a temporary folder given as "/tmp/" is also found in
    // a text that ends in "/tmp".
    for (const QString& folder : {QDir::homePath(), QDir::tempPath()}) {
        const QString clean = QDir::cleanPath(folder);
        if (clean.size() > 1)
            folders << clean;
    }
    // A token shorter than 8 characters is not searched for, because so short a text could turn up
    // by chance in ordinary values.
    const bool checkToken = token && token->size() >= 8;
    const auto leaks = [&](const QString& text) {
        // The slash and tilde tests look at the start alone, so "video/mp4" is kept while "/video"
        // is dropped. "://" and "bearer " count anywhere in the text, the latter in upper or lower
        // case.
        if (text.size() > 256 || text.contains(QLatin1String("://")) || text.startsWith(QLatin1String("file:")) ||
            text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('~')) ||
            text.contains(QLatin1String("bearer "), Qt::CaseInsensitive))
            return true;
        if (checkToken && text.contains(*token))
            return true;
        // The folders are searched for inside the text as well, which finds a path quoted in the
        // middle of a message.
        return std::any_of(folders.begin(), folders.end(), [&](const QString& f) { return text.contains(f); });
    };
    // The names are gathered first and erased afterwards, since erasing during the loop would
    // invalidate the iterator.
    for (auto it = props.begin(); it != props.end(); ++it) {
        if (it.value().is_string() && leaks(QString::fromStdString(it.value().get<std::string>())))
            dropped.push_back(it.key());
    }
    for (const std::string& field : dropped)
        props.erase(field);
    return dropped;
}

// Builds a new object from known fields and leaves the input unchanged. "span", "mv" and "source"
// must all be valid and at least one counter must remain; otherwise the answer is null, which
// `applyEventRules` takes as a refusal.
Json uiFrictionProps(const Json& props) {
    Json in = props;
    Props p(in);
    if (!p.textMatches("span", attemptIdPattern()) || !p.intIn("mv", 1, 99) ||
        !p.oneOf("source", {"local", "web_page", "app_player"}))
        return Json();
    Json counters = Json::object();
    // A counter is kept from 1 to 99. Zero is expressed by absence, and 100 is dropped rather than
    // limited, unlike the counts in `pageScanFields`.
    for (const char* k : {"drags", "dragBurst", "liftedDrags", "snapBacks", "blockedTaps", "tapAgain", "rapidTaps",
                          "openClose", "flipFlop", "restarts", "fsFlips", "srcLang", "tgtLang", "loginShut",
                          "buttonDrags", "reloads", "cancels"}) {
        if (p.intIn(k, 1, 99))
            counters[k] = in[k];
    }
    if (counters.empty())
        return Json();
    Json out = Json::object();
    out["source"] = in["source"];
    // The attempt is optional: a malformed one is left out and the rest of the event stays.
    if (p.textMatches("attempt", attemptIdPattern()))
        out["attempt"] = in["attempt"];
    out["span"] = in["span"];
    out["mv"] = in["mv"];
    for (auto it = counters.begin(); it != counters.end(); ++it)
        out[it.key()] = it.value();
    // The two percentages tell where a drag began and ended, so they need a valid "drags" count.
    // Here 0 is a real value and is kept.
    if (counters.contains("drags")) {
        for (const char* k : {"fromPct", "toPct"}) {
            if (p.intIn(k, 0, 100))
                out[k] = in[k];
        }
    }
    return out;
}

// "trigger" and "outcome" must be known, or the event is refused unchanged. After that, fields are
// dropped singly or in groups. The blocks build on each other: the code is settled first, the
// no-video facts test that code, and the slow-window facts test "windows".
bool _cleanMseFallback(Json& props) {
    Props p(props);
    if (!p.oneOf("trigger", {"no_source", "register_failed", "unreadable", "source_changed", "forced", "take_over",
                             "extract_slow", "parallel"}) ||
        !p.oneOf("outcome", {"cue", "mse_hole", "codec_unsupported", "excluded", "disabled", "not_captured", "failed",
                             "abandoned"}))
        return false;

    {
        // Which codes may stay depends on the outcome. If `telemetryCode` returns "drm",
        // "not_captured" stores it as "mse_encrypted" because its list holds that word, while
        // "failed" stores "drm" itself. With "not_captured" an unlisted code is removed, as is any
        // code with the remaining outcomes.
        const auto code = p.text("code");
        const QString safe = code ? telemetryCode(QString::fromStdString(*code), QString()) : QString();
        const QString read = safe == QLatin1String("drm") ? QStringLiteral("mse_encrypted") : safe;
        static const QStringList notCaptured{
            "mse_no_video",       "mse_unbuffered",      "mse_unseen",           "mse_sources_full",
            "mse_ambiguous",      "mse_no_audio",        "mse_timeline",         "mse_queue_mismatch",
            "mse_init_generations", "mse_append_failed", "mse_budget",           "mse_container",
            "mse_codec",          "mse_encrypted",       "mse_worker",           "mse_worker_module",
            "mse_worker_blocked", "mse_worker_unwrapped", "mse_worker_late",     "mse_hook_overwritten",
            "mse_stopped",        "mse_not_captured"};
        if (p.is("outcome", "not_captured") && notCaptured.contains(read))
            p.set("code", read.toStdString());
        else if (p.is("outcome", "failed") && !safe.isEmpty())
            p.set("code", safe.toStdString());
        else
            p.remove("code");
    }

    p.keepIf("attempt", p.textMatches("attempt", attemptIdPattern()));
    p.keepIf("codecFamily",
             p.oneOf("codecFamily", {"aac", "opus", "mp3", "flac", "vorbis", "ac3", "eac3", "other"}));
    p.keepIf("webFormat", p.oneOf("webFormat", {"mse_audio", "mse_muxed"}));
    p.keepIf("network", p.oneOf("network", {"unmetered", "metered", "unknown"}));

    {
        // The flag and its reason must agree: true goes with "feature" and false with one of the
        // other reasons. True with "offset" contradicts itself, so both fields are removed;
        // neither is kept without the other.
        const bool pairFits = p.boolean("feature") &&
                              p.oneOf("featureReason", {"feature", "duration_unknown", "offset", "undeclared",
                                                        "declared_ambiguous", "duration_mismatch"}) &&
                              p.isTrue("feature") == p.is("featureReason", "feature");
        p.keepIf("feature", pairFits);
        p.keepIf("featureReason", pairFits);
    }

    // The time is kept for the outcome "cue" alone.
    p.keepIf("ms", p.is("outcome", "cue") && p.intIn("ms", 0, kHourMs));
    p.keepIf("windows", p.intIn("windows", 0, 28800));
    p.keepIf("holes", p.intIn("holes", 0, 28800));

    // A median and a maximum stand or fall together and need at least one window. A median of 40
    // with a maximum of 35 is impossible, so both go. The range checks come first in the
    // condition, so both values exist when they are compared.
    for (const auto& [p50, max] : {std::pair{"waitMsP50", "waitMsMax"}, std::pair{"decodeMsP50", "decodeMsMax"}}) {
        const bool fits = p.intIn("windows", 1, 28800) && p.intIn(p50, 0, kHourMs) && p.intIn(max, 0, kHourMs) &&
                          *p.integer(max) >= *p.integer(p50);
        p.keepIf(p50, fits);
        p.keepIf(max, fits);
    }

    p.keepIf("bufferSec", p.intIn("bufferSec", 0, 180));
    // Kept when true; false is treated like an absent field.
    p.keepIf("mmsHold", p.isTrue("mmsHold"));

    {
        // Tests the code as rewritten above, so it must follow that block. The facts on why no
        // video was found go with every other outcome or code.
        const bool noVideo = p.is("outcome", "not_captured") && p.is("code", "mse_no_video");
        p.keepIf("noVideoKind", noVideo && p.oneOf("noVideoKind", {"many", "plain", "paused", "unlinked", "none"}));
        // Refines "noVideoKind" as it stands after the line above; once that field has been
        // removed, this one goes too.
        p.keepIf("unlinkedWhy", p.is("noVideoKind", "unlinked") &&
                                    p.oneOf("unlinkedWhy", {"bye", "timeout", "proof", "cap", "pending", "nested",
                                                            "unmatched", "rejected", "never"}));
        for (const char* k : {"plainTop", "plainFrames", "tapCandidates", "tapPrimaries", "tapPrimaryExcluded",
                              "tapVideos", "tapFrameVideos", "tapPlayerFrames"})
            p.keepIf(k, noVideo && p.intIn(k, 0, 99));
        p.keepIf("mainSelection", noVideo && p.oneOf("mainSelection", {"selected", "slot", "no_video", "ad", "drm",
                                                                       "bridge_unavailable", "other", "unread"}));
    }

    // A part never exceeds its whole.
    for (const auto& [part, whole] :
         {std::pair{"tapPrimaries", "tapCandidates"}, std::pair{"tapPrimaryExcluded", "tapPrimaries"}}) {
        // The order of the pairs matters. With 2 candidates, 3 primaries and 1 excluded, the
        // primaries are removed first; the excluded count then has no whole to belong to and is
        // removed as well.
        const auto partValue = p.integer(part);
        const auto wholeValue = p.integer(whole);
        if (partValue && (!wholeValue || *wholeValue < *partValue))
            p.remove(part);
    }

    p.keepIf("ringHeadSticky", p.intIn("ringHeadSticky", 0, 100000));
    p.keepIf("ringHeadLast", p.intIn("ringHeadLast", 0, 100000));
    p.keepIf("ringHeadless", p.intIn("ringHeadless", 0, 1000000));
    {
        // Absent counts are taken as 0. Values out of range were removed above, so neither count
        // is negative and the sum is 0 exactly when both are 0; in that case there is no ring head
        // to describe.
        const std::int64_t sticky = p.integer("ringHeadSticky").value_or(0);
        const std::int64_t last = p.integer("ringHeadLast").value_or(0);
        p.keepIf("ringHeadLastMaxMs", last != 0 && p.intIn("ringHeadLastMaxMs", 0, kHourMs));
        p.keepIf("ringHeadMiss", sticky + last != 0 && p.oneOf("ringHeadMiss", {"none", "many"}));
    }

    {
        const auto windows = p.integer("windows");
        const auto slow = p.integer("slowIndex");
        // The index counts from 0, so 10 windows allow 0 to 9 and 0 windows allow none. When it
        // does not fit, its details go with it; otherwise each detail is judged by its own range
        // below.
        if (!windows || *windows < 0 || *windows > 28800 || !slow || *slow < 0 || *slow > *windows - 1)
            p.remove({"slowIndex", "slowLead", "slowLateMs", "slowHole"});
        p.keepIf("slowLead", p.intIn("slowLead", 0, 600));
        p.keepIf("slowLateMs", p.intIn("slowLateMs", 0, 600000));
        p.keepIf("slowHole", p.boolean("slowHole"));
    }

    p.keepIf("tunePlayer", p.oneOf("tunePlayer", {"hls", "shaka", "dash", "none"}));
    p.keepIf("aheadSec", p.intIn("aheadSec", 0, 600));
    p.keepIf("identityInvalidations", p.intIn("identityInvalidations", 0, 100000));

    // The start of a chain: "mseStale" needs the exit "identity" or "window", and the epoch fields
    // need "mseStale" to be "epoch". With the exit "served", "mseStale" is removed, and the epoch
    // fields follow.
    p.keepIf("staleExit", p.oneOf("staleExit", {"identity_offset", "identity", "window", "served", "reconnect"}));
    p.keepIf("mseStale",
             p.oneOf("staleExit", {"identity", "window"}) && p.oneOf("mseStale", {"closed", "epoch", "identity"}));
    p.keepIf("mseEpochReason",
             p.is("mseStale", "epoch") && p.oneOf("mseEpochReason", {"config", "duration", "timeline"}));
    p.keepIf("mseEpochSeq", p.is("mseStale", "epoch") && p.intIn("mseEpochSeq", 0, 999));
    // Unlike the fields before it, the time is allowed with each of the known exits.
    p.keepIf("staleAfterMs", p.has("staleExit") && p.intIn("staleAfterMs", 0, kHourMs));

    // These counts start at 1; none at all is expressed by leaving the field out.
    p.keepIf("zeroQuiet", p.intIn("zeroQuiet", 1, 28800));
    p.keepIf("zeroRecovered", p.intIn("zeroRecovered", 1, 28800));
    p.keepIf("zeroWindows", p.intIn("zeroWindows", 1, 28800));
    {
        static const QRegularExpression retryError(QStringLiteral("^[A-Za-z0-9_]{1,64}$"));
        // Read after the range check above, so a "zeroWindows" of 0 also removes the three details
        // below.
        const bool zero = p.has("zeroWindows");
        p.keepIf("zeroKind", zero && p.oneOf("zeroKind", {"placed", "short", "decoded"}));
        p.keepIf("zeroBps", zero && p.intIn("zeroBps", 0, 1000000));
        p.keepIf("zeroRetryError", zero && p.textMatches("zeroRetryError", retryError));
    }
    return true;
}

// Called for failures with the source "local". Each fact is checked against a fixed form, and some
// need another fact that explains them.
void _cleanLocalFailureFacts(Json& props) {
    Props p(props);
    // One to eight bytes, written as pairs of lower-case hex digits: "00ff" fits, "00f" does not.
    static const QRegularExpression magic(QStringLiteral("^(?:[0-9a-f]{2}){1,8}$"));
    static const QRegularExpression extension(QStringLiteral("^(?:[a-z0-9]{1,5}|none)$"));
    // The limit is 10 TiB, as 10 × 1024 × 1024 MiB.
    p.keepIf("sizeMiB", p.intIn("sizeMiB", 0, 10485760));
    p.keepIf("fileHeaderKind",
             p.oneOf("fileHeaderKind", {"ebml", "isobmff", "avi", "html", "zero_prefix", "asf", "flv", "mpeg_ps",
                                        "realmedia", "mpegts", "m2ts", "mpeg_es", "riff_wave", "riff_other", "ogg",
                                        "mxf", "dv", "id3", "flac", "mpeg_audio", "qt_atom", "image", "archive",
                                        "unknown"}));
    // The raw bytes are of use only when the header was not recognised, so a known kind removes
    // them. In the same way the extension below is kept only for the container "other".
    p.keepIf("fileMagic", p.is("fileHeaderKind", "unknown") && p.textMatches("fileMagic", magic));
    p.keepIf("fileExt", p.is("container", "other") && p.textMatches("fileExt", extension));
    p.keepIf("fileOrigin", p.oneOf("fileOrigin", {"app", "icloud", "provider", "content", "path"}));
    // The grant and the provider belong to files opened by a content address; the download state
    // further down belongs to the origins "icloud" and "provider". One file therefore cannot carry
    // both groups.
    const bool content = p.is("fileOrigin", "content");
    p.keepIf("fileGrant", content && p.oneOf("fileGrant", {"held", "released", "lost", "never", "unknown"}));
    p.keepIf("fileProvider", content && p.oneOf("fileProvider", {"photo_picker", "media_documents",
                                                                 "external_storage", "downloads", "media_store",
                                                                 "other"}));
    p.keepIf("downloadState", p.oneOf("fileOrigin", {"icloud", "provider"}) &&
                                  p.oneOf("downloadState", {"current", "stale", "not_downloaded", "unknown"}));
}

// The stale facts of a viewing apply to web pages. They are checked one by one and then, at the
// end, removed as a group if their cause is missing.
void _cleanViewingStale(Json& props) {
    Props p(props);
    const bool web = p.is("source", "web_page");
    p.keepIf("clockHold", web && p.oneOf("clockHold", {"stale", "not_found", "rebinding", "foreign_source",
                                                       "ad_hold", "binding", "restart_hold", "duration"}));
    p.keepIf("staleBy", web && p.oneOf("staleBy", {"binding", "rebuild", "source", "invalid", "duration"}));
    p.keepIf("staleWait", web && p.oneOf("staleWait", {"reselecting", "replacement"}));
    p.keepIf("staleSees", web && p.oneOf("staleSees", {"none", "ad", "retired", "other"}));
    p.keepIf("staleReturn",
             web && p.oneOf("staleReturn", {"counting", "seek", "paused", "buffering", "ad", "ad_ok", "no_time",
                                            "unwired", "restart", "busy", "not_owner", "reselected", "not_tap",
                                            "cued", "restarted"}));
    {
        // The stale time is part of the viewing and cannot exceed "elapsedMs". Without a valid
        // elapsed time it is dropped.
        const auto staleMs = p.integer("staleMs");
        const auto elapsed = p.integer("elapsedMs");
        p.keepIf("staleMs", web && staleMs && *staleMs >= 0 && elapsed && *elapsed >= *staleMs);
    }
    // Without a cause the other stale facts say nothing. The prefix test also catches fields not
    // named above, so a new property starting with "stale" is removed here too; "stallMs" and
    // "clockHold" do not match and stay. The keys are gathered before erasing, because erasing
    // would invalidate the iterator.
    if (!p.has("staleBy")) {
        std::vector<std::string> stale;
        for (auto it = props.begin(); it != props.end(); ++it) {
            if (it.key().rfind("stale", 0) == 0)
                stale.push_back(it.key());
        }
        for (const std::string& k : stale)
            props.erase(k);
    }
}

}  // namespace orvelle
