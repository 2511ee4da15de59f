/*
 * Condenses the counters of one source into a single stage and into flat event properties. Each
 * upstream request has to call upstreamStarted and then exactly one of upstreamAnswered or
 * upstreamErrored, because both of these lower the in-flight count. The request, served-byte and
 * serve-failure counters are public fields that no method here changes. OpenCounts holds a
 * snapshot: stage judges its totals, stageSince its change against an earlier one.
 */
#include "ov_gateway/open_diagnostics.h"

#include <algorithm>

namespace orvelle {

namespace {

// True for any status from 100 to 599, 2xx included; upstreamAnswered has already returned for 2xx
// when it asks.
bool isFailingStatus(std::optional<int> status) { return status && *status >= 100 && *status <= 599; }

}  // namespace

const char* openStageWire(OpenStage stage) {
    switch (stage) {
    case OpenStage::noRequest: return "no_request";
    case OpenStage::upstreamPending: return "upstream_pending";
    case OpenStage::upstreamRefused: return "upstream_refused";
    case OpenStage::upstreamFailed: return "upstream_failed";
    case OpenStage::upstreamUnusable: return "upstream_unusable";
    case OpenStage::served: return "served";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new stage is not handled.
    return "no_request";
}

QString openStageText(OpenStage stage) {
    switch (stage) {
    case OpenStage::noRequest: return QStringLiteral("OpenStage.noRequest");
    case OpenStage::upstreamPending: return QStringLiteral("OpenStage.upstreamPending");
    case OpenStage::upstreamRefused: return QStringLiteral("OpenStage.upstreamRefused");
    case OpenStage::upstreamFailed: return QStringLiteral("OpenStage.upstreamFailed");
    case OpenStage::upstreamUnusable: return QStringLiteral("OpenStage.upstreamUnusable");
    case OpenStage::served: return QStringLiteral("OpenStage.served");
    }
    return {};
}

// The order of the checks is the rule: served bytes outweigh any failure, and a good answer that
// could not be served outweighs refusals.
OpenStage OpenCounts::stage() const {
    if (servedBytes > 0)
        return OpenStage::served;
    if (upstreamOk > 0 && serveFailures > 0)
        return OpenStage::upstreamUnusable;
    if (requests == 0 && upstreamInFlight == 0 && upstreamOk == 0 && upstreamBad == 0 && upstreamErrors == 0)
        return OpenStage::noRequest;
    // Failures count only once nothing is in flight, so a running retry keeps the stage pending.
    // Refusals win over errors: 1 bad and 3 errors give upstreamRefused.
    if (upstreamInFlight == 0 && (upstreamBad != 0 || upstreamErrors != 0))
        return upstreamBad > 0 ? OpenStage::upstreamRefused : OpenStage::upstreamFailed;
    return OpenStage::upstreamPending;
}

OpenStage OpenCounts::stageSince(const std::optional<OpenCounts>& earlier) const {
    if (!earlier)
        return stage();
    const OpenCounts& e = *earlier;
    if (servedBytes > e.servedBytes)
        return OpenStage::served;
    if (upstreamOk > e.upstreamOk && serveFailures > e.serveFailures)
        return OpenStage::upstreamUnusable;
    // The in-flight count is compared with zero, not with the snapshot, so a fetch begun before
    // `earlier` and still running gives upstreamPending.
    if (requests == e.requests && upstreamOk == e.upstreamOk && upstreamBad == e.upstreamBad &&
        upstreamErrors == e.upstreamErrors && upstreamInFlight == 0)
        return OpenStage::noRequest;
    // If upstreamBad went from 1 to 2 the result is upstreamRefused; if only upstreamErrors
    // changed, upstreamFailed.
    if (upstreamInFlight == 0 && (upstreamBad != e.upstreamBad || upstreamErrors != e.upstreamErrors))
        return upstreamBad - e.upstreamBad >= 1 ? OpenStage::upstreamRefused : OpenStage::upstreamFailed;
    return OpenStage::upstreamPending;
}

OpenDiagnostics::OpenDiagnostics(Clock& clock) : _clock(&clock), _startedAt(clock.monotonicMs()) {}

std::int64_t OpenDiagnostics::elapsedMs() const { return _clock->monotonicMs() - _startedAt; }

std::int64_t OpenDiagnostics::upstreamStarted() { return upstreamInFlight++; }

void OpenDiagnostics::upstreamAnswered(int status) {
    --upstreamInFlight;
    if (status >= 200 && status <= 299) {
        ++upstreamOk;
        // Set once, by the first 2xx answer, and counted from construction.
        if (!firstByteMs)
            firstByteMs = elapsedMs();
        return;
    }
    ++upstreamBad;
    lastFailureAt = _clock->nowMs();
    // A later success does not clear lastStatus: 503 followed by 200 leaves 503. A status outside
    // 100 to 599 counts as bad but keeps the previous value.
    if (isFailingStatus(status))
        lastStatus = status;
}

// A failure that carries a usable status counts as a refusal, one without as an error, and stage
// tells the two apart.
void OpenDiagnostics::upstreamErrored(std::optional<int> status) {
    --upstreamInFlight;
    lastFailureAt = _clock->nowMs();
    if (isFailingStatus(status)) {
        ++upstreamBad;
        lastStatus = status;
    } else {
        ++upstreamErrors;
    }
}

// A new counter must be copied here too, or snapshots will show its default.
OpenCounts OpenDiagnostics::counts() const {
    OpenCounts c;
    c.requests = requests;
    c.upstreamInFlight = upstreamInFlight;
    c.upstreamOk = upstreamOk;
    c.upstreamBad = upstreamBad;
    c.upstreamErrors = upstreamErrors;
    c.servedBytes = servedBytes;
    c.serveFailures = serveFailures;
    c.parkedNow = parkedNow;
    c.lastStatus = lastStatus;
    c.lastPlayerRequestAt = lastPlayerRequestAt;
    c.lastExtractRequestAt = lastExtractRequestAt;
    c.lastFailureAt = lastFailureAt;
    return c;
}

OpenDiagnostics::Json OpenDiagnostics::toProps(const std::optional<QString>& transport) const {
    Json props = Json::object();
    props["openStage"] = openStageWire(stage());
    if (transport)
        props["openTransport"] = transport->toStdString();
    if (lastStatus)
        props["openStatus"] = *lastStatus;
    props["openUpstreamOk"] = std::clamp<std::int64_t>(upstreamOk, 0, 9999);
    props["openUpstreamFailed"] = std::clamp<std::int64_t>(upstreamBad + upstreamErrors, 0, 9999);
    // Rounds up, so 1 byte gives 1, 1024 give 1 and 1025 give 2. Dividing first avoids the
    // overflow that adding 1023 could cause near the type's maximum.
    const std::int64_t kib = servedBytes > 0 ? servedBytes / 1024 + (servedBytes % 1024 != 0 ? 1 : 0) : 0;
    props["openServedKiB"] = std::clamp<std::int64_t>(kib, 0, 10485760);
    if (firstByteMs)
        props["openFirstByteMs"] = std::clamp<std::int64_t>(*firstByteMs, 0, 3600000);
    return props;
}

}  // namespace orvelle
