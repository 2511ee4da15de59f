#pragma once
// Failed service calls and what to do about them: one exception type for every
// failure, the action a caller takes, the class of a failed job, back-off and
// Retry-After arithmetic, the rate-limit budget of one piece of work, a
// cancellable sleep and the service's maintenance notice.

#include "ov_protocol/runtime_policy.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QDateTime>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace orvelle {

class Clock;

using RetryDuration = std::chrono::microseconds;

enum class RequestErrorAction {
    retry,             // worth another attempt after a delay
    gapRetryLimited,   // the service refuses, for now, retries of windows that ended as gaps
    coverageRequired,  // the service wants audio coverage of the window
    reauthenticate,    // the token was refused
    jobNotFound,       // the job key is unknown to the service
    clientBug,         // a fault in the request or answer that retrying won't cure
    maintenance,       // the service is in maintenance
};

enum class JobFailureKind {
    transient,  // transport, timing or queueing; may not recur on a new submission
    provider,   // a recognition or translation provider behind the service failed
    gap,        // everything else
};

QString requestErrorActionName(RequestErrorAction action);
QString jobFailureKindName(JobFailureKind kind);

// The service's maintenance notice attached to a refusal.
struct MaintenanceInfo {
    std::optional<QDateTime> eta;  // UTC; when the service expects to be back

    // A notice exists only for a 503 whose JSON body has "error" "maintenance"
    // and "service" "orvelle-maintenance". An unreadable "eta" gives a notice
    // without an eta.
    static std::optional<MaintenanceInfo> parse(int status, const nlohmann::ordered_json& body);
    // An RFC 3339 date-time with an explicit zone, as UTC; none when invalid.
    static std::optional<QDateTime> parseEta(const nlohmann::ordered_json& value);

    friend bool operator==(const MaintenanceInfo&, const MaintenanceInfo&) = default;
};

// What a failed call may carry besides its status and code.
struct OvApiErrorDetails {
    // The service's Retry-After; only for a 429 "rate_limited".
    std::optional<RetryDuration> retryAfter = std::nullopt;
    // The transport's message of a "network_error".
    std::optional<QString> message = std::nullopt;
    // Detail of a "job_wait_timeout": "job_pending", "job_running",
    // "poll_failed" or "app_suspended".
    std::optional<QString> reason = std::nullopt;
    std::optional<MaintenanceInfo> maintenance = std::nullopt;
};

// One failed call to the service.
class OvApiException : public std::exception {
public:
    using Details = OvApiErrorDetails;

    // `status` is the HTTP status, 0 when no answer arrived or the failure is
    // the client's own; `code` the service's error code, else "http_<status>",
    // or for status 0 "request_timeout", "network_error" or "job_wait_timeout".
    OvApiException(int status, QString code, Details details = {});

    int status() const { return _status; }
    const QString& code() const { return _code; }
    const std::optional<RetryDuration>& retryAfter() const { return _details.retryAfter; }
    const std::optional<QString>& message() const { return _details.message; }
    const std::optional<QString>& reason() const { return _details.reason; }
    const std::optional<MaintenanceInfo>& maintenance() const { return _details.maintenance; }

    // maintenance when a notice is attached, else classifyRequestError.
    RequestErrorAction action() const;
    // "OvApiException(503 http_503)" or "OvApiException(0 network_error: <message>)".
    QString toString() const;
    const char* what() const noexcept override { return _what.c_str(); }

private:
    int _status;
    QString _code;
    Details _details;
    std::string _what;
};

RequestErrorAction classifyRequestError(int status, const QString& code);
JobFailureKind classifyJobFailure(const std::optional<QString>& code);

// The delay before retry number `attempt` (0 for the first retry): the
// request section's base doubled per attempt, capped, varied by the jitter,
// at least 1 ms. `unit` is a uniform number in [0, 1); without it a fresh
// random one is drawn.
RetryDuration backoffDelay(int attempt, const RuntimePolicy& policy,
                           std::optional<double> unit = std::nullopt);

// The service's Retry-After of a "rate_limited" 429 when longer than
// `fallback`, else `fallback`.
RetryDuration admissionRetryDelay(const OvApiException& error, RetryDuration fallback);

// The Retry-After header of a 429 "rate_limited" answer: 1 to 120 whole
// seconds written plainly; anything else is none.
std::optional<RetryDuration> parseRateLimitRetryAfter(int status, const QString& code,
                                                      const std::optional<QString>& value);

// How many rate-limit waits, and how much waiting in total, one piece of work
// may spend. Only counts up.
class RateLimitBudget {
public:
    RateLimitBudget(int maxAttempts, std::optional<RetryDuration> maxTotal);
    // The job wait's default: "windowAttempts" waits, at most "recoveryMs" x
    // "windowAttempts" in total (session section).
    static RateLimitBudget forJobWait(const RuntimePolicy& policy);

    // Grants the wait for `error` (its Retry-After when longer than `delay`)
    // or refuses it (none) when the attempts or the total would run out. A
    // refusal changes nothing.
    std::optional<RetryDuration> take(const OvApiException& error, RetryDuration delay);

    int maxAttempts() const { return _maxAttempts; }
    const std::optional<RetryDuration>& maxTotal() const { return _maxTotal; }
    int used() const { return _used; }
    RetryDuration waited() const { return _waited; }

private:
    int _maxAttempts;
    std::optional<RetryDuration> _maxTotal;
    int _used = 0;
    RetryDuration _waited{0};
};

// Sleeps `duration` in slices of at most 50 ms, checking `isCancelled` before
// each; true when the whole duration passed, false when cancelled.
QCoro::Task<bool> cancellableRetrySleep(RetryDuration duration, std::function<bool()> isCancelled,
                                        Clock* clock = nullptr);

}  // namespace orvelle
