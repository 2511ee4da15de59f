/*
 * Follows one attempt to its first cue, a preparation failure or an abandon, and sends these and
 * failed windows as JSON events through the hub. Timing calls only store numbers; cueShown and the
 * two props getters read them later. A client failure before submission is held: a first cue turns
 * it into a window failure, an abandon into a preparation failure. Flags keep the first cue, the
 * preparation failure and the abandon to one event each. The hub may be gone before the attempt,
 * so each use tests the pointer; without it nothing is sent and the age reads zero.
 */
#include "app/telemetry/translate_attempt.h"

#include "app/core/base/telemetry_codes.h"
#include "app/telemetry/error_reporter.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Both tables share their index with _timings: the times of stage "submit" go to slot 2 and are
// reported as "uploadMs", those of "wait" as "jobMs". The fifth key has no stage; its slot holds
// upload sizes.
constexpr const char* kTimingKeys[] = {"extractMs", "encodeMs", "uploadMs", "jobMs", "uploadKiB"};
constexpr const char* kTimingStages[] = {"extract", "encode", "submit", "wait"};

std::string s(const QString& text) { return text.toStdString(); }

template <typename List>
void keepLast(List& list, std::int64_t value, std::size_t cap) {
    // The oldest values leave first: with a cap of 200, the 201st value pushes out the first.
    list.push_back(value);
    while (list.size() > cap)
        list.pop_front();
}

std::optional<std::int64_t> stageOf(const TranslateAttemptSink::StageTimings& stages, const char* name) {
    for (const auto& [stage, ms] : stages) {
        if (stage == QLatin1String(name))
            return ms;
    }
    return std::nullopt;
}

// The lower median and the largest of a non-empty list, each clamped.
std::pair<std::int64_t, std::int64_t> medianAndMax(const std::deque<std::int64_t>& values, std::int64_t cap) {
    // Sorts a copy, because keepLast relies on the list staying in order of arrival.
    std::vector<std::int64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    // For 10, 20, 30, 40 the index is (4 - 1) / 2 = 1, so the median is 20. Both callers test for
    // an empty list first.
    return {std::clamp<std::int64_t>(sorted[(sorted.size() - 1) / 2], 0, cap),
            std::clamp<std::int64_t>(sorted.back(), 0, cap)};
}

// Facts that are null or no object change nothing. A key already present is overwritten, so the
// last merge wins.
void merge(Json& into, const Json& from) {
    if (!from.is_object())
        return;
    for (auto it = from.begin(); it != from.end(); ++it)
        into[it.key()] = it.value();
}

}  // namespace

// The hub's away total is saved as a baseline, so that backgroundMs counts only what was added
// since the start.
TranslateAttempt::TranslateAttempt(Analytics& hub, QString source, std::optional<QString> siteHost, QString attempt,
                                   std::int64_t startedAt)
    : _hub(&hub), _source(std::move(source)), _siteHost(std::move(siteHost)), _attempt(std::move(attempt)),
      _startedAt(startedAt), _awayAtStart(hub.awayMs()) {}

TranslateAttempt::~TranslateAttempt() { leaveRegistry(); }

std::int64_t TranslateAttempt::now() const { return _hub ? _hub->clock().monotonicMs() : _startedAt; }

std::int64_t TranslateAttempt::ms() const { return std::min(now() - _startedAt, kHourMs); }

// Sums the finished hidden stretches and the open one, less the time the application itself was
// away meanwhile. Hidden for 50 000 ms with 20 000 of them away gives 30 000; backgroundMs adds
// the 20 000 from the hub's own total.
std::int64_t TranslateAttempt::tabAwayAt(std::int64_t at) const {
    if (!_hiddenAt)
        return _tabAwayMs;
    const std::int64_t away = _hub ? _hub->awayMs() : _awayAtHide;
    return _tabAwayMs + std::max<std::int64_t>(0, (at - *_hiddenAt) - (away - _awayAtHide));
}

std::int64_t TranslateAttempt::backgroundMs() const {
    const std::int64_t away = _hub ? _hub->awayMs() : _awayAtStart;
    // The bound by ms() keeps the share from exceeding the age, which is itself capped at an hour.
    return std::min(std::max<std::int64_t>(0, away + tabAwayAt(now()) - _awayAtStart), ms());
}

void TranslateAttempt::send(const char* name, const Json& props) {
    if (_hub)
        _hub->track(QString::fromLatin1(name), props);
}

void TranslateAttempt::leaveRegistry() {
    if (_hub)
        _hub->delist(TelemetryRegistry::Attempts, this);
}

void TranslateAttempt::addCommon(Json& props) const {
    props["source"] = s(_source);
    props["attempt"] = s(_attempt);
}

// ---------------------------------------------------------------------------
// The player

void TranslateAttempt::cueDrawn(const Cue& cue, bool translationShown, std::int64_t window,
                                const std::vector<Cue>& windowCues) {
    // Runs ahead of the translation test, so a source-only cue still counts as the first cue. Only
    // cues with a translation reach _contentful.
    cueShown();
    if (!translationShown || !_contentful.drawn(cue, window, windowCues))
        return;
    Json props = Json::object();
    props["source"] = s(_source);
    props["ms"] = ms();
    props["attempt"] = s(_attempt);
    props["backgroundMs"] = backgroundMs();
    send("app_contentful_cue", props);
}

void TranslateAttempt::cueShown() {
    if (_firstCueSent)
        return;
    // Set before the held failure is passed on below, because windowFailed derives "beforeCue"
    // from it.
    _firstCueSent = true;
    leaveRegistry();
    // The age is read once, so that the waits below are bounded by the same number that is
    // reported as "ms".
    const std::int64_t age = ms();
    Json props = Json::object();
    props["source"] = s(_source);
    props["ms"] = age;
    props["attempt"] = s(_attempt);
    props["backgroundMs"] = backgroundMs();
    if (_firstWindowMs)
        props["firstWindowMs"] = *_firstWindowMs;
    if (_hub) {
        if (const LiveViewing* viewing = _hub->_liveViewingOf(this))
            props["waitMs"] = std::clamp<std::int64_t>(viewing->firstWaitTotalMs(), 0, age);
    }
    if (_firstWindowStages) {
        if (const auto extract = stageOf(*_firstWindowStages, "extract"))
            props["extractMs"] = *extract;
        if (const auto submit = stageOf(*_firstWindowStages, "submit"))
            props["submitMs"] = *submit;
    }
    if (_windowMs)
        props["windowMs"] = *_windowMs;
    if (_jumpsBeforeCue > 0)
        props["jumpsBeforeCue"] = std::min<std::int64_t>(_jumpsBeforeCue, 10'000);
    // A first result at 12 000 and a cue at 15 000 give 3 000.
    if (_firstResultMs)
        props["resultToCueMs"] = std::min(std::max<std::int64_t>(0, age - *_firstResultMs), age);
    if (_cueAheadMs)
        props["cueAheadMs"] = *_cueAheadMs;
    send("app_first_cue", props);
    // Captions came after all, so the held failure concerned a single window. It follows the
    // first-cue event as a window failure.
    if (_pendingFailure) {
        const PendingFailure held = std::move(*_pendingFailure);
        _pendingFailure.reset();
        windowFailed(held.window, held.code.value_or(QString()), held.diagnostic ? &*held.diagnostic : nullptr,
                     held.errorFacts);
    }
}

void TranslateAttempt::tabHidden() {
    // A repeated call keeps the first time; overwriting it would lose the part already hidden.
    if (_hiddenAt)
        return;
    _hiddenAt = now();
    _awayAtHide = _hub ? _hub->awayMs() : 0;
}

void TranslateAttempt::tabShown() {
    if (!_hiddenAt)
        return;
    // The sum must be taken while _hiddenAt is still set; after the reset tabAwayAt would return
    // the old total and the stretch would be lost.
    _tabAwayMs = tabAwayAt(now());
    _hiddenAt.reset();
}

void TranslateAttempt::abandon(const QString& reason) {
    // A held failure explains the ending better than the reason given, so it is reported in place
    // of the abandon, with the age at which it happened.
    if (_pendingFailure) {
        const PendingFailure held = std::move(*_pendingFailure);
        _pendingFailure.reset();
        _recordPrepFailed(held.code.value_or(QStringLiteral("preparation_failed")), held.diagnostic, held.window,
                          held.ms, held.errorFacts);
        return;
    }
    if (_firstCueSent || _prepReported || _abandonSent)
        return;
    _abandonSent = true;
    leaveRegistry();
    Json props = Json::object();
    addCommon(props);
    props["phase"] = _reachedService ? "wait" : "prep";
    props["reason"] = s(reason);
    props["ms"] = ms();
    if (_siteHost)
        props["siteHost"] = s(*_siteHost);
    // The provider installed through the sink may return nothing. Its keys are merged late and
    // replace equal ones set above.
    if (const AbandonFacts& windowState = abandonFacts()) {
        if (const std::optional<Json> state = windowState())
            merge(props, *state);
    }
    if (_clockFacts) {
        if (const std::optional<Json> clock = _clockFacts(); clock && clock->is_object()) {
            for (const char* key : {"clockPlayback", "cueGapSec"}) {
                if (clock->contains(key))
                    props[key] = (*clock)[key];
            }
        }
    }
    send("app_translate_abandon", props);
}

// ---------------------------------------------------------------------------
// The translation session

void TranslateAttempt::submitted() { _reachedService = true; }

void TranslateAttempt::windowFailed(std::int64_t window, const QString& code, const ExtractDiagnostic* diagnostic,
                                    const Json& errorFacts) {
    // A window is reported once; a later failure of the same window is dropped, even with another
    // code.
    if (!_failedWindows.insert(window).second)
        return;
    Json props = Json::object();
    addCommon(props);
    props["code"] = s(telemetryCode(code, QStringLiteral("window_failed")));
    props["beforeCue"] = !_firstCueSent;
    // Windows are steps of 30, so window 4 starts at 120.
    props["windowStart"] = window * 30;
    if (_siteHost)
        props["siteHost"] = s(*_siteHost);
    if (diagnostic)
        merge(props, diagnostic->props());
    merge(props, errorFacts);
    send("app_window_failed", props);
}

void TranslateAttempt::clientFailed(std::int64_t window, const std::optional<QString>& code,
                                    const ExtractDiagnostic* diagnostic, std::exception_ptr error) {
    const Json facts = error ? errorFacts(error) : Json();
    // Only the first failure ahead of submission is held, as it is still open whether a cue will
    // follow. Any other, including a second one while the first is held, goes straight to
    // windowFailed.
    if (!_reachedService && !_firstCueSent && !_prepReported && !_pendingFailure) {
        // The diagnostic arrives as a pointer, while a held failure outlives this call, so it is
        // copied.
        const std::optional<ExtractDiagnostic> copy =
            diagnostic ? std::optional<ExtractDiagnostic>(*diagnostic) : std::nullopt;
        // With the abandon already sent, the failure is recorded at once instead of being held,
        // using the current age.
        if (_abandonSent)
            _recordPrepFailed(code.value_or(QStringLiteral("preparation_failed")), copy, window, std::nullopt, facts);
        else
            _pendingFailure = PendingFailure{code, copy, facts, ms(), window};
        return;
    }
    windowFailed(window, code.value_or(QStringLiteral("window_failed")), diagnostic, facts);
}

void TranslateAttempt::_recordPrepFailed(const QString& code, const std::optional<ExtractDiagnostic>& diagnostic,
                                         std::int64_t window, std::optional<std::int64_t> elapsedMs,
                                         const Json& errorFacts) {
    if (_firstCueSent || _prepReported)
        return;
    _pendingFailure.reset();
    _prepReported = true;
    leaveRegistry();
    Json props = Json::object();
    addCommon(props);
    props["code"] = s(telemetryCode(code, QStringLiteral("preparation_failed")));
    // A held failure brings its own time: failing at 8 000 and leaving at 60 000 reports 8 000.
    props["ms"] = elapsedMs.value_or(ms());
    if (_siteHost)
        props["siteHost"] = s(*_siteHost);
    if (diagnostic) {
        props["windowStart"] = window * 30;
        merge(props, diagnostic->props());
    }
    merge(props, errorFacts);
    send("app_prep_failed", props);
}

void TranslateAttempt::lookupTiming(std::int64_t ms) {
    // This counts every lookup, while the list below keeps the last 200, so the reported median
    // may cover fewer lookups than the count.
    _lookups += 1;
    keepLast(_lookupTimes, ms, kKeptValues);
}

void TranslateAttempt::lookupRetried(const QString& code) {
    _lookupRetries += 1;
    _lookupLastCode = code;
}

void TranslateAttempt::firstWindowTiming(const StageTimings& stages, std::int64_t totalMs) {
    // The first call wins. _firstWindowMs is the attempt's age at that moment, _windowMs the
    // duration handed in by the caller.
    if (_firstWindowMs)
        return;
    _firstWindowMs = ms();
    _windowMs = std::min(totalMs, kHourMs);
    StageTimings lowered;
    for (const auto& [stage, value] : stages)
        lowered.emplace_back(stage, std::min(value, kHourMs));
    _firstWindowStages = std::move(lowered);
}

void TranslateAttempt::firstResult(std::int64_t lead) {
    // A result after the first cue is ignored, since it could not have led to that cue. A negative
    // lead is stored as 0.
    if (_firstResultMs || _firstCueSent)
        return;
    _firstResultMs = ms();
    _cueAheadMs = std::clamp<std::int64_t>(lead, 0, kHourMs);
}

void TranslateAttempt::audioWindowTiming(const StageTimings& stages, std::int64_t bytes, double prefetchLeadSeconds) {
    _windows += 1;
    // Rounding NaN or infinity to an integer has no usable result, so such a lead is cleared.
    // Otherwise 12.6 becomes 13 and 45 becomes 30. Each window replaces the lead of the one
    // before.
    _prefetchLeadSec = std::isfinite(prefetchLeadSeconds)
                           ? std::optional<std::int64_t>(std::clamp<std::int64_t>(std::llround(prefetchLeadSeconds), 0, 30))
                           : std::nullopt;
    for (std::size_t i = 0; i < std::size(kTimingStages); ++i) {
        if (const auto value = stageOf(stages, kTimingStages[i]))
            keepLast(_timings[i], *value, kKeptValues);
    }
    // Rounds up to whole KiB: 1 byte gives 1, 2 048 give 2 and 2 049 give 3. A negative size is
    // skipped.
    if (bytes >= 0)
        keepLast(_timings[4], (bytes + 1023) / 1024, kKeptValues);
}

void TranslateAttempt::playheadJumped(std::int64_t) {
    if (!_firstCueSent)
        _jumpsBeforeCue += 1;
}

// ---------------------------------------------------------------------------
// The viewing report

Json TranslateAttempt::windowTimingProps() const {
    Json props = Json::object();
    if (_windows == 0)
        return props;
    props["windows"] = std::min<std::int64_t>(_windows, 28'800);
    if (_prefetchLeadSec)
        props["prefetchLeadSec"] = *_prefetchLeadSec;
    for (std::size_t i = 0; i < _timings.size(); ++i) {
        if (_timings[i].empty())
            continue;
        const std::string key = kTimingKeys[i];
        // The last slot holds KiB and is capped at 10 240; the others hold milliseconds and are
        // capped at an hour.
        const auto [median, max] = medianAndMax(_timings[i], key == "uploadKiB" ? 10'240 : kHourMs);
        props[key + "P50"] = median;
        props[key + "Max"] = max;
    }
    return props;
}

Json TranslateAttempt::lookupProps() const {
    Json props = Json::object();
    if (_lookups > 0)
        props["lookups"] = std::min<std::int64_t>(_lookups, 28'800);
    if (!_lookupTimes.empty()) {
        const auto [median, max] = medianAndMax(_lookupTimes, kHourMs);
        props["lookupMsP50"] = median;
        props["lookupMsMax"] = max;
    }
    // The last code is reported only along with a retry count, and comes from the most recent
    // retry.
    if (_lookupRetries > 0) {
        props["lookupRetries"] = std::min<std::int64_t>(_lookupRetries, 10'000);
        if (_lookupLastCode)
            props["lookupLastCode"] = s(*_lookupLastCode);
    }
    return props;
}

}  // namespace orvelle
