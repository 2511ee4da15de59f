/*
 * Builds the telemetry record of one finished sign-in from its outcome and from what AuthService
 * remembers of the attempt. The flow, result, reason and duration come first; the later blocks add
 * details that make sense only for certain outcomes or flows. Absent facts are left out rather
 * than sent as null, so a missing key means the fact was not known or did not apply. The service
 * is only read, so the call must come before a later attempt replaces its last values.
 */
#include "app/auth/login_event_props.h"

#include "app/auth/auth_service.h"

namespace orvelle {

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

// Gives the text for "reason". A cancellation is split by its recorded cause: a time-out and a
// browser that did not open get their own names, and anything else, no cause included, stays
// "cancelled". Success gives an empty text, which loginEventProps does not ask for.
QString reasonOf(LoginOutcome outcome, const AuthService& auth) {
    switch (outcome) {
    case LoginOutcome::cancelled: {
        const auto cause = auth.lastCancelReason();
        if (cause == QStringLiteral("timeout"))
            return QStringLiteral("timeout");
        if (cause == QStringLiteral("browser"))
            return QStringLiteral("browser_unavailable");
        return QStringLiteral("cancelled");
    }
    case LoginOutcome::invalid: return QStringLiteral("invalid");
    // A failure without a recorded kind is reported as "unknown".
    case LoginOutcome::failed: return loginFailureWire(auth.lastFailure().value_or(LoginFailure::unknown));
    case LoginOutcome::unavailable: return QStringLiteral("unavailable");
    case LoginOutcome::noAccount: return QStringLiteral("no_account");
    case LoginOutcome::portInUse: return QStringLiteral("port_in_use");
    case LoginOutcome::success: break;
    }
    return QString();
}

}  // namespace

nlohmann::ordered_json loginEventProps(LoginOutcome outcome, const AuthService& auth) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    const auto flow = auth.lastFlow();
    if (flow)
        props["flow"] = flow->toStdString();
    // The result has just three values: outcomes such as invalid, noAccount or portInUse all read
    // "failed" here and are told apart by "reason".
    props["result"] = outcome == LoginOutcome::success     ? "success"
                      : outcome == LoginOutcome::cancelled ? "cancelled"
                                                           : "failed";
    if (outcome != LoginOutcome::success)
        props["reason"] = reasonOf(outcome, auth).toStdString();
    // A duration outside the range is dropped, not clamped: 3'600'000 is sent, 3'600'001 is not.
    if (const auto ms = auth.lastLoginMs(); ms && *ms >= 0 && *ms <= kHourMs)
        props["ms"] = *ms;

    if (outcome == LoginOutcome::failed) {
        if (const auto& native = auth.lastNativeError()) {
            props["nativeError"] = native->wire().toStdString();
            if (const auto cause = native->causeWire())
                props["nativeCause"] = cause->toStdString();
            if (native->sheetMs)
                props["nativeMs"] = *native->sheetMs;
            if (native->background)
                props["nativeBg"] = *native->background;
        }
    }

    const auto failure = auth.lastFailure();
    // The server answered in these cases, so both the failing step and its error code can be told.
    // A failure that is unreachable has no answer to quote and gets the step alone; other
    // failures, such as storage, get neither.
    const bool rejected = outcome == LoginOutcome::invalid ||
                          (outcome == LoginOutcome::failed && failure &&
                           (*failure == LoginFailure::http4xx || *failure == LoginFailure::http5xx ||
                            *failure == LoginFailure::badResponse));
    const bool unreachable = outcome == LoginOutcome::failed && failure &&
                             (*failure == LoginFailure::network || *failure == LoginFailure::timeout);
    if (rejected) {
        if (const auto step = auth.lastFailStep())
            props["failStep"] = step->toStdString();
        if (const auto code = auth.lastServerError())
            props["serverError"] = code->toStdString();
    } else if (unreachable) {
        if (const auto step = auth.lastFailStep())
            props["failStep"] = step->toStdString();
    }
    // Zero retries are left out, so the key appears only when the exchange was repeated.
    if (const auto retries = auth.lastExchangeRetries(); retries && *retries >= 1 && *retries <= 3)
        props["exchangeRetries"] = *retries;
    if (outcome == LoginOutcome::cancelled && !flow) {
        if (const auto closedBy = auth.lastClosedBy())
            props["closedBy"] = closedBy->toStdString();
    }
    // An empty flow compares unequal to both names, so this block and the "closedBy" one above
    // exclude each other.
    if (outcome == LoginOutcome::cancelled &&
        (flow == QStringLiteral("google") || flow == QStringLiteral("google_quick"))) {
        if (const auto& cancel = auth.lastNativeCancel()) {
            props["cancelKind"] = cancel->kind.toStdString();
            if (cancel->code)
                props["cancelCode"] = *cancel->code;
        }
    }
    if (!auth.lastPageVideo().is_null())
        props["pageVideo"] = auth.lastPageVideo();
    if (outcome == LoginOutcome::cancelled) {
        if (const auto picked = auth.lastPicked())
            props["picked"] = *picked;
    }
    // Three states: no key when availability was not determined, otherwise "available" or
    // "missing".
    if (const auto available = auth.lastNativeAvailable())
        props["gms"] = *available ? "available" : "missing";
    if (flow == QStringLiteral("web")) {
        if (const auto ref = auth.lastWebRef())
            props["webRef"] = ref->toStdString();
        if (const auto emailOnly = auth.lastEmailOnly())
            props["emailOnly"] = *emailOnly;
    }
    if (outcome == LoginOutcome::cancelled) {
        if (const auto& loop = auth.lastLoopbackCancel()) {
            props["loopStage"] = loopbackStageName(loop->stage()).toStdString();
            if (const auto openMs = loop->openMs(); openMs && *openMs <= kHourMs)
                props["loopOpenMs"] = *openMs;
            // Capped to keep the value small: 250 requests are sent as 99.
            props["loopHits"] = std::min(loop->hits(), 99);
        }
    }
    return props;
}

}  // namespace orvelle
