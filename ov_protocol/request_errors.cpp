/*
 * Turns failed service calls and failed jobs into a decision and, where a retry makes sense, into
 * a waiting time. An OvApiException carries the status and code, and its action() puts an attached
 * maintenance notice before the general classification. For waits, backoffDelay gives a base
 * delay, RateLimitBudget::take lets admissionRetryDelay lengthen it and charges the result, and
 * cancellableRetrySleep can then spend it. The budget's two counters are the only state that
 * changes between calls, so one budget object has to be kept for the whole piece of work it
 * limits.
 */
#include "ov_protocol/request_errors.h"

#include "app/core/base/clock.h"

#include <QDate>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvelle {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

QString requestErrorActionName(RequestErrorAction action) {
    switch (action) {
    case RequestErrorAction::retry: return QStringLiteral("retry");
    case RequestErrorAction::gapRetryLimited: return QStringLiteral("gapRetryLimited");
    case RequestErrorAction::coverageRequired: return QStringLiteral("coverageRequired");
    case RequestErrorAction::reauthenticate: return QStringLiteral("reauthenticate");
    case RequestErrorAction::jobNotFound: return QStringLiteral("jobNotFound");
    case RequestErrorAction::clientBug: return QStringLiteral("clientBug");
    case RequestErrorAction::maintenance: return QStringLiteral("maintenance");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can report a newly added action that has no name.
    return QStringLiteral("clientBug");
}

QString jobFailureKindName(JobFailureKind kind) {
    switch (kind) {
    case JobFailureKind::transient: return QStringLiteral("transient");
    case JobFailureKind::provider: return QStringLiteral("provider");
    case JobFailureKind::gap: return QStringLiteral("gap");
    }
    return QStringLiteral("gap");
}

// ---- maintenance -----------------------------------------------------------

std::optional<MaintenanceInfo> MaintenanceInfo::parse(int status, const Json& body) {
    if (status != 503 || !body.is_object()) return std::nullopt;
    const auto textIs = [&](const char* key, const char* expected) {
        auto it = body.find(key);
        // The type is tested before get_ref, which throws when the value is not a string.
        return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    if (!textIs("error", "maintenance") || !textIs("service", "orvelle-maintenance")) {
        return std::nullopt;
    }
    MaintenanceInfo info;
    // A missing or unreadable eta leaves info.eta empty, but the notice itself is still returned.
    if (auto it = body.find("eta"); it != body.end()) info.eta = parseEta(*it);
    return info;
}

std::optional<QDateTime> MaintenanceInfo::parseEta(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    // The zone group is mandatory, so a time without one is refused. \z matches only at the very
    // end, whereas $ would also accept a trailing newline.
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(\\.\\d+)?(Z|[+-](\\d{2}):(\\d{2}))\\z"));
    // \d must mean ASCII digits only, as the wire format does.
    const QString text = QString::fromStdString(value.get_ref<const std::string&>());
    for (QChar c : text) {
        if (c.unicode() > 0x7f) return std::nullopt;
    }
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).toInt();
    const int minute = m.captured(5).toInt();
    const int second = m.captured(6).toInt();
    // The pattern fixes only the number of digits, so ranges are checked here. A leap second
    // written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    if (m.captured(8) != QLatin1String("Z")) {
        const int zoneHours = m.captured(9).toInt();
        const int zoneMinutes = m.captured(10).toInt();
        if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
        offsetSeconds = (zoneHours * 60 + zoneMinutes) * 60;
        if (m.captured(8).startsWith(QLatin1Char('-'))) offsetSeconds = -offsetSeconds;
    }
    const QDate date(year, month, day);
    if (!date.isValid() || date.year() != year || date.month() != month || date.day() != day) {
        return std::nullopt;  // e.g. 30 February
    }
    int millis = 0;
    if (const QString fraction = m.captured(7); !fraction.isEmpty()) {
        // Group 7 includes the dot, which mid(1, 3) skips. Padding on the right keeps the place
        // value: ".5" becomes "500", so 500 ms and not 5, while ".123456" is cut to 123 ms.
        millis = fraction.mid(1, 3).leftJustified(3, QLatin1Char('0')).toInt();
    }
    QDateTime local(date, QTime(hour, minute, second, millis), Qt::UTC);
    // The written fields were taken as if they were UTC, so the offset is subtracted:
    // 01:30:00+02:00 has 7200 s removed and becomes 23:30 UTC on the day before.
    return local.addSecs(-offsetSeconds);
}

// ---- the exception ----------------------------------------------------------

OvApiException::OvApiException(int status, QString code, Details details)
    : _status(status), _code(std::move(code)), _details(std::move(details)) {
    // Built once, after the members are set, because what() is noexcept and hands out a pointer
    // that has to stay valid as long as the exception.
    _what = toString().toStdString();
}

RequestErrorAction OvApiException::action() const {
    // Without this test a 503 with a notice would be classified by its status alone and come out
    // as retry.
    if (_details.maintenance) return RequestErrorAction::maintenance;
    return classifyRequestError(_status, _code);
}

QString OvApiException::toString() const {
    QString text = QStringLiteral("OvApiException(%1 %2").arg(_status).arg(_code);
    // The message is appended and not passed through arg(), so a "%1" inside it stays as plain
    // text.
    if (_details.message) text += QStringLiteral(": ") + *_details.message;
    return text + QLatin1Char(')');
}

// ---- classification ---------------------------------------------------------

RequestErrorAction classifyRequestError(int status, const QString& code) {
    // These codes are tested before the status, so they give clientBug even with status 0 or 500,
    // which would otherwise mean retry.
    if (code == QLatin1String("media_identity_response_invalid") ||
        code == QLatin1String("job_response_invalid")) {
        return RequestErrorAction::clientBug;
    }
    // Status 0 means that no answer arrived or that the client itself failed.
    if (status == 0 || status == 408 || status >= 500) return RequestErrorAction::retry;
    if (status == 429) {
        return code == QLatin1String("gap_retry_limited") ? RequestErrorAction::gapRetryLimited
                                                          : RequestErrorAction::retry;
    }
    if (status == 409 && code == QLatin1String("audio_coverage_required")) {
        return RequestErrorAction::coverageRequired;
    }
    if (status == 401) return RequestErrorAction::reauthenticate;
    if (status == 404 && code == QLatin1String("job_not_found")) {
        return RequestErrorAction::jobNotFound;
    }
    // Whatever is left ends here, for example a 400, a 409 with another code, or a 404 that isn't
    // job_not_found.
    return RequestErrorAction::clientBug;
}

namespace {

// True for empty text, so callers check the length themselves. QChar::isDigit would also accept
// digits of other scripts.
bool asciiDigits(QStringView text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

}  // namespace

JobFailureKind classifyJobFailure(const std::optional<QString>& errorCode) {
    // A job without an error code matches none of the tests below and ends as gap.
    const QString code = errorCode.value_or(QString());
    static const std::array<QLatin1String, 6> transient = {
        QLatin1String("superseded"),      QLatin1String("queue_expired"),
        QLatin1String("network_error"),   QLatin1String("request_timeout"),
        QLatin1String("job_wait_timeout"), QLatin1String("http_408")};
    if (std::find(transient.begin(), transient.end(), code) != transient.end()) {
        return JobFailureKind::transient;
    }
    const QStringView view(code);
    // Exactly eight characters, so the two after "http_5" must be digits: "http_503" is transient,
    // "http_5xx" and "http_5030" are not.
    if (view.size() == 8 && view.startsWith(QLatin1String("http_5")) &&
        asciiDigits(view.mid(6))) {
        return JobFailureKind::transient;
    }
    static const std::array<QLatin1String, 7> provider = {
        QLatin1String("asr_quality_unconfirmed"), QLatin1String("mt_failed"),
        QLatin1String("mt_malformed_response"),   QLatin1String("mt_line_count_mismatch"),
        QLatin1String("mt_incomplete_response"),  QLatin1String("mt_untranslated_output"),
        QLatin1String("mt_wrong_target_language")};
    if (std::find(provider.begin(), provider.end(), code) != provider.end()) {
        return JobFailureKind::provider;
    }
    for (QLatin1String prefix : {QLatin1String("openrouter_http_"), QLatin1String("bailian_http_"),
                                 QLatin1String("mt_http_")}) {
        if (view.size() == prefix.size() + 3 && view.startsWith(prefix)) {
            const QStringView number = view.mid(prefix.size());
            // No code can start with two of these prefixes, so once one has matched, a break leads
            // straight to gap. For example, "mt_http_429" is provider and "mt_http_404" is gap.
            if (!asciiDigits(number)) break;
            const int value = number.toInt();
            if (value >= 500 || value == 408 || value == 429) return JobFailureKind::provider;
            break;
        }
    }
    return JobFailureKind::gap;
}

// ---- delays -----------------------------------------------------------------

RetryDuration backoffDelay(int attempt, const RuntimePolicy& policy, std::optional<double> unit) {
    const int n = std::max(attempt, 0);
    const double raw = std::ldexp(policy.number("request", "retryBaseMs"), n);
    // With a base of 1000 and a maximum of 8000, attempts 0 to 3 give 1000, 2000, 4000 and 8000
    // ms. A very large attempt makes ldexp return infinity, which the cap also absorbs.
    const double capped = std::min(policy.number("request", "retryMaxMs"), raw);
    const double u = unit ? *unit : QRandomGenerator::system()->generateDouble();
    const double jitter = policy.number("request", "retryJitter");
    // Maps u from [0, 1) to a factor from 1 - jitter up to 1 + jitter. Jitter comes after the cap,
    // so 8000 ms with jitter 0.1 spans 7200 to just under 8800 ms.
    const double ms = capped + (2 * u * jitter - jitter) * capped;
    const auto micros = RetryDuration(std::int64_t(std::ceil(ms * 1000)));
    // A 1 ms base with jitter 0.9 could otherwise shrink to 0.1 ms.
    return std::max(micros, RetryDuration(1000));
}

RetryDuration admissionRetryDelay(const OvApiException& error, RetryDuration fallback) {
    // A Retry-After can only lengthen the wait; one shorter than the fallback is ignored.
    if (error.status() == 429 && error.code() == QLatin1String("rate_limited") &&
        error.retryAfter() && *error.retryAfter() > fallback) {
        return *error.retryAfter();
    }
    return fallback;
}

std::optional<RetryDuration> parseRateLimitRetryAfter(int status, const QString& code,
                                                      const std::optional<QString>& value) {
    if (status != 429 || code != QLatin1String("rate_limited") || !value) return std::nullopt;
    const QString& text = *value;
    // Three digits at most keep toInt from overflowing. The leading-zero test refuses both "0" and
    // "05".
    if (text.isEmpty() || text.size() > 3 || !asciiDigits(text) || text.front() == QLatin1Char('0')) {
        return std::nullopt;
    }
    const int seconds = text.toInt();
    if (seconds > 120) return std::nullopt;
    return std::chrono::duration_cast<RetryDuration>(std::chrono::seconds(seconds));
}

// ---- budget -----------------------------------------------------------------

RateLimitBudget::RateLimitBudget(int maxAttempts, std::optional<RetryDuration> maxTotal)
    : _maxAttempts(maxAttempts), _maxTotal(maxTotal) {}

RateLimitBudget RateLimitBudget::forJobWait(const RuntimePolicy& policy) {
    const auto attempts = policy.count("session", "windowAttempts");
    // With windowAttempts 3 and recoveryMs 60000 this allows three waits and 180 s in total.
    return RateLimitBudget(int(attempts), policy.duration("session", "recoveryMs") * attempts);
}

std::optional<RetryDuration> RateLimitBudget::take(const OvApiException& error,
                                                   RetryDuration delay) {
    const RetryDuration wait = admissionRetryDelay(error, delay);
    if (_used >= _maxAttempts) return std::nullopt;
    // Reaching the total exactly is allowed. With 180 s in total and 120 s waited, another 120 s
    // is refused, yet a later request for 60 s is still granted because the refusal charged
    // nothing.
    if (_maxTotal && _waited + wait > *_maxTotal) return std::nullopt;
    ++_used;
    _waited += wait;
    return wait;
}

// ---- sleep ------------------------------------------------------------------

QCoro::Task<bool> cancellableRetrySleep(RetryDuration duration, std::function<bool()> isCancelled,
                                        Clock* clock) {
    Clock& time = clock ? *clock : Clock::system();
    if (isCancelled()) co_return false;
    RetryDuration remaining = duration;
    for (;;) {
        // Cancellation is asked once more after the last slice, so a cancel during that slice
        // still gives false. A zero or negative duration returns without sleeping.
        if (remaining < 1us) co_return !isCancelled();
        if (isCancelled()) co_return false;
        const RetryDuration slice = std::min<RetryDuration>(remaining, 50ms);
        // The clock takes whole milliseconds, so a last slice of 20.5 ms is slept as 21 ms. The
        // remainder counts requested time, not measured time.
        co_await time.sleep(std::chrono::ceil<std::chrono::milliseconds>(slice));
        remaining -= slice;
    }
}

}  // namespace orvelle
