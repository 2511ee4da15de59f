// Failed service calls: actions, job-failure classes, back-off, Retry-After,
// the rate-limit budget, the cancellable sleep and maintenance notices.

#include "ov_protocol/request_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An optional column keeps an absent code or header apart from an empty one; a plain QString
// column would blur the two.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Pairs status 429 with the code rate_limited, the combination for which the delay tests expect
// retryAfter to count. Passing std::nullopt models an answer without a usable header.
OvApiException rateLimited(std::optional<RetryDuration> retryAfter) {
    return OvApiException(429, QStringLiteral("rate_limited"), {.retryAfter = retryAfter});
}

}  // namespace

// A retry delay passes through several functions: parseRateLimitRetryAfter reads the header,
// OvApiException carries it as retryAfter, admissionRetryDelay weighs it against the caller's own
// delay, and RateLimitBudget grants or refuses the wait. Each is tested alone with hand-built
// input, so a failure points at one stage. The longer sleeps run on a fake clock.
class TestRequestErrors : public QObject {
    Q_OBJECT
private slots:
    // Status 0 marks failures that have no HTTP status, such as a lost connection or a timeout.
    // Actions are stored as int, which spares the enum a metatype.
    void requestActions_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("action");
        const auto row = [](const char* name, int status, const char* code, RequestErrorAction a) {
            QTest::newRow(name) << status << QString(code) << int(a);
        };
        using A = RequestErrorAction;
        row("network error", 0, "network_error", A::retry);
        row("timeout", 0, "request_timeout", A::retry);
        row("408", 408, "http_408", A::retry);
        row("500", 500, "http_500", A::retry);
        // The code alone does not mean maintenance. That action needs a parsed notice attached to
        // the exception, as maintenanceNoticeWins shows.
        row("503 maintenance code without notice", 503, "maintenance", A::retry);
        row("429 gap retry limited", 429, "gap_retry_limited", A::gapRetryLimited);
        row("429 server busy", 429, "server_busy", A::retry);
        row("429 rate limited", 429, "rate_limited", A::retry);
        // Only this exact code turns a 409 into coverageRequired; the similar audio_required in
        // the next row falls through to clientBug.
        row("409 coverage", 409, "audio_coverage_required", A::coverageRequired);
        row("409 other", 409, "audio_required", A::clientBug);
        // A 401 is decided by its status with an unknown code, whereas a 404 needs the code
        // job_not_found to be more than a clientBug.
        row("401 any code", 401, "whatever", A::reauthenticate);
        row("404 job not found", 404, "job_not_found", A::jobNotFound);
        row("404 plain", 404, "http_404", A::clientBug);
        row("400", 400, "bad_request", A::clientBug);
        row("302", 302, "http_302", A::clientBug);
        row("200 invalid job answer", 200, "job_response_invalid", A::clientBug);
        // The code is looked at before the status here: a 503 would otherwise be retried, but an
        // answer marked invalid counts as clientBug.
        row("503 invalid identity answer", 503, "media_identity_response_invalid", A::clientBug);
        // The capitalised code does not match gap_retry_limited, so the general rule for 429
        // applies and the call is retried.
        row("case matters", 429, "Gap_Retry_Limited", A::retry);
    }
    void requestActions() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(int, action);
        // The free function and the exception's action() must agree as long as no maintenance
        // notice is attached.
        QCOMPARE(int(classifyRequestError(status, code)), action);
        QCOMPARE(int(OvApiException(status, code).action()), action);
    }

    // An empty MaintenanceInfo is enough: its presence decides, not its eta. Without it, status
    // 400 would classify as clientBug.
    void maintenanceNoticeWins() {
        const OvApiException e(400, QStringLiteral("http_400"), {.maintenance = MaintenanceInfo{}});
        QCOMPARE(e.action(), RequestErrorAction::maintenance);
    }

    void textForm() {
        QCOMPARE(OvApiException(503, QStringLiteral("http_503")).toString(),
                 QStringLiteral("OvApiException(503 http_503)"));
        const OvApiException e(0, QStringLiteral("network_error"),
                               {.message = QStringLiteral("Connection refused")});
        QCOMPARE(e.toString(), QStringLiteral("OvApiException(0 network_error: Connection refused)"));
        // what() carries the same text as UTF-8, so handlers that know only std::exception still
        // log the status and code.
        QCOMPARE(QString::fromUtf8(e.what()), e.toString());
    }

    // gap is the fallback for whatever no rule matches. Bare http codes can be transient, while
    // codes with a known provider prefix can be provider failures.
    void jobFailures_data() {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<int>("kind");
        const auto row = [](const char* name, std::optional<QString> code, JobFailureKind k) {
            QTest::newRow(name) << code << int(k);
        };
        using K = JobFailureKind;
        row("no code", std::nullopt, K::gap);
        // This is an optional that holds an empty string, a different input from the row above,
        // yet it gives the same class.
        row("empty", QString(), K::gap);
        row("superseded", "superseded", K::transient);
        row("job wait timeout", "job_wait_timeout", K::transient);
        row("http 408", "http_408", K::transient);
        row("http 503", "http_503", K::transient);
        // The pattern wants a 5 followed by exactly two digits: 5ab has letters and 5000 has a
        // digit too many, so neither counts as a server error.
        row("http 5xx with letters", "http_5ab", K::gap);
        row("http 5000", "http_5000", K::gap);
        // Bare http_429 is a gap, although mt_http_429 below is a provider failure; the prefix
        // changes which statuses count.
        row("http 429", "http_429", K::gap);
        row("mt failed", "mt_failed", K::provider);
        row("wrong target language", "mt_wrong_target_language", K::provider);
        row("mt http 429", "mt_http_429", K::provider);
        row("bailian http 502", "bailian_http_502", K::provider);
        row("openrouter http 408", "openrouter_http_408", K::provider);
        row("openrouter http 404", "openrouter_http_404", K::gap);
        row("mt http 400", "mt_http_400", K::gap);
        row("provider http 2 digits", "mt_http_50", K::gap);
        // The status 503 would qualify, but asr is not one of the recognised prefixes, so the code
        // falls back to gap.
        row("other prefix", "asr_http_503", K::gap);
        row("asr failed", "asr_failed", K::gap);
        row("case matters", "MT_FAILED", K::gap);
    }
    void jobFailures() {
        QFETCH(std::optional<QString>, code);
        QFETCH(int, kind);
        QCOMPARE(int(classifyJobFailure(code)), kind);
    }

    // The rows fit min(base * 2^attempt, cap) * (1 + jitter * (2 * unit - 1)). A unit of 0.5
    // cancels the jitter. For attempt 2 with unit 0 that is 4 s * 0.9 = 3.6 s.
    void backoff_data() {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("unit");
        QTest::addColumn<qint64>("micros");
        // Defaults: base 1 s, cap 8 s, jitter 0.1.
        QTest::newRow("first, middle") << 0 << 0.5 << qint64(1'000'000);
        QTest::newRow("negative as first") << -3 << 0.5 << qint64(1'000'000);
        QTest::newRow("second") << 1 << 0.5 << qint64(2'000'000);
        QTest::newRow("third, low end") << 2 << 0.0 << qint64(3'600'000);
        // The cap applies before the jitter, so a delay can exceed 8 s: 8 s * 1.0999998 is
        // 8'799'998.4 microseconds, and the row expects the next whole one.
        QTest::newRow("capped, high end") << 3 << 0.999999 << qint64(8'799'999);
        QTest::newRow("far attempt stays capped") << 10 << 0.5 << qint64(8'000'000);
        // 2^5000 exceeds the range of a double and of any integer shift, so the growth has to be
        // bounded before the value becomes a duration.
        QTest::newRow("huge attempt") << 5000 << 0.5 << qint64(8'000'000);
    }
    // Passing unit replaces the random draw and makes the delay exact to the microsecond.
    void backoff() {
        QFETCH(int, attempt);
        QFETCH(double, unit);
        QFETCH(qint64, micros);
        QCOMPARE(backoffDelay(attempt, RuntimePolicy(), unit).count(), micros);
    }

    void backoffBounds() {
        // Without jitter the cap is exact, with any random draw.
        const RuntimePolicy noJitter(Json{{"runtime", {{"request", {{"retryJitter", 0}}}}}});
        // A refused config silently leaves the defaults in force, jitter included. This check
        // makes sure the next line really tests the tuned policy.
        QVERIFY(noJitter.runtimeFromService());
        QCOMPARE(backoffDelay(10, noJitter), 8s);
        // Never below 1 ms.
        const RuntimePolicy tiny(Json{{"runtime", {{"request", {{"retryBaseMs", 1}, {"retryJitter", 0.9}}}}}});
        QVERIFY(tiny.runtimeFromService());
        // 1 ms * (1 - 0.9) would be 0.1 ms, so the lower limit takes effect.
        QCOMPARE(backoffDelay(0, tiny, 0.0), 1ms);
        // No unit is passed, so each call draws its own. Attempt 1 is 2 s plus or minus 10
        // percent, hence 1800 to 2200 ms; the repeats sample that range.
        for (int i = 0; i < 50; ++i) {
            const auto d = backoffDelay(1, RuntimePolicy());
            QVERIFY(d >= 1800ms && d <= 2200ms);
        }
    }

    // A value is used only as plain ASCII digits from 1 to 120, and only for status 429 with the
    // code rate_limited. Anything else yields no value instead of a corrected one.
    void retryAfterHeader_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<qint64>("seconds");  // -1: none
        const auto row = [](const char* name, int s, const char* c, std::optional<QString> v,
                            qint64 secs) { QTest::newRow(name) << s << QString(c) << v << secs; };
        row("120", 429, "rate_limited", "120", 120);
        row("1", 429, "rate_limited", "1", 1);
        // One above the limit is dropped, not lowered to 120, so the caller falls back to its own
        // delay.
        row("121", 429, "rate_limited", "121", -1);
        row("0", 429, "rate_limited", "0", -1);
        row("leading zero", 429, "rate_limited", "05", -1);
        row("leading space", 429, "rate_limited", " 5", -1);
        row("decimal", 429, "rate_limited", "5.0", -1);
        row("four digits", 429, "rate_limited", "1000", -1);
        // HTTP allows a date in this header, but only the form in seconds is read.
        row("date form", 429, "rate_limited", "Wed, 21 Oct 2015 07:28:00 GMT", -1);
        // This is the Arabic-Indic digit five. Unicode-aware tests such as QChar::isDigit accept
        // it, so the check has to compare with '0' to '9'.
        row("non-ASCII digit", 429, "rate_limited", QStringLiteral("\u0665"), -1);
        row("absent", 429, "rate_limited", std::nullopt, -1);
        row("server busy", 429, "server_busy", "5", -1);
        row("503", 503, "rate_limited", "5", -1);
    }
    void retryAfterHeader() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(std::optional<QString>, value);
        QFETCH(qint64, seconds);
        const auto parsed = parseRateLimitRetryAfter(status, code, value);
        if (seconds < 0) QVERIFY(!parsed);
        else QCOMPARE(*parsed, std::chrono::seconds(seconds));
    }

    // The result is the longer of the two waits: 30 s beats 2 s, but a header of 1 s does not
    // shorten the caller's 2 s.
    void admissionDelay() {
        QCOMPARE(admissionRetryDelay(rateLimited(30s), 2s), 30s);
        QCOMPARE(admissionRetryDelay(rateLimited(1s), 2s), 2s);
        QCOMPARE(admissionRetryDelay(rateLimited(std::nullopt), 2s), 2s);
        // Same status and header as the first case, but another code, so retryAfter is ignored.
        const OvApiException busy(429, QStringLiteral("server_busy"), {.retryAfter = 30s});
        QCOMPARE(admissionRetryDelay(busy, 2s), 2s);
    }

    // Three attempts and 10 s in total: 4 + 4 + 2 uses up both limits at once. The fourth request
    // is refused, and the counters stay at 3 and 10 s.
    void budgetWithTotal() {
        RateLimitBudget budget(3, 10s);
        const OvApiException e = rateLimited(std::nullopt);
        QCOMPARE(budget.take(e, 4s), std::optional<RetryDuration>(4s));
        QCOMPARE(budget.take(e, 4s), std::optional<RetryDuration>(4s));
        // Exactly reaching the total is granted.
        QCOMPARE(budget.take(e, 2s), std::optional<RetryDuration>(2s));
        QVERIFY(!budget.take(e, 1s));
        QCOMPARE(budget.used(), 3);
        QCOMPARE(budget.waited(), RetryDuration(10s));
    }

    void budgetRefusalChangesNothing() {
        RateLimitBudget budget(3, 10s);
        QCOMPARE(budget.take(rateLimited(std::nullopt), 4s), std::optional<RetryDuration>(4s));
        // The service's Retry-After counts against the total and is refused.
        QVERIFY(!budget.take(rateLimited(30s), 1s));
        QCOMPARE(budget.used(), 1);
        QCOMPARE(budget.waited(), RetryDuration(4s));
        // The refused wait would have made 4 + 30 = 34 s. As it left no trace, 4 + 6 = 10 s still
        // fits; had the refusal been counted, this request would fail.
        QCOMPARE(budget.take(rateLimited(6s), 1s), std::optional<RetryDuration>(6s));
    }

    // Without a total, three waits of 120 s are all granted, 360 s together; only the number of
    // attempts ends the series.
    void budgetWithoutTotal() {
        RateLimitBudget budget(3, std::nullopt);
        const OvApiException e = rateLimited(120s);
        for (int i = 0; i < 3; ++i) QCOMPARE(budget.take(e, 1s), std::optional<RetryDuration>(120s));
        QVERIFY(!budget.take(e, 1s));
    }

    void jobWaitBudget() {
        const RateLimitBudget budget = RateLimitBudget::forJobWait(RuntimePolicy());
        QCOMPARE(budget.maxAttempts(), 3);
        QCOMPARE(budget.maxTotal(), std::optional<RetryDuration>(180s));
    }

    void sleepRunsOut() {
        test::FakeClock clock;
        bool done = false;
        bool result = false;
        // The lambda is named on purpose. A coroutine lambda reaches its captures through the
        // closure object, so the closure must live until the coroutine ends; calling an unnamed
        // one would leave it dangling after the first suspension.
        auto task = [&]() -> QCoro::Task<> {
            result = co_await cancellableRetrySleep(120ms, [] { return false; }, &clock);
            done = true;
        };
        auto running = task();
        // One millisecond short of the full time nothing may have finished; the last one completes
        // the sleep, and true means it was not cancelled.
        clock.advance(119ms);
        QVERIFY(!done);
        clock.advance(1ms);
        QVERIFY(done);
        QVERIFY(result);
    }

    // The condition turns true at 60 ms but is noticed at 100 ms: it is polled between slices, not
    // watched continuously. Cancelling still ends the sleep before its 120 ms are over.
    void sleepCancelledWithinASlice() {
        test::FakeClock clock;
        const qint64 start = clock.monotonicMs();
        qint64 finishedAt = -1;
        bool result = true;
        auto task = [&]() -> QCoro::Task<> {
            result = co_await cancellableRetrySleep(
                120ms, [&] { return clock.monotonicMs() - start >= 60; }, &clock);
            finishedAt = clock.monotonicMs() - start;
        };
        auto running = task();
        // Advancing past the end works only because the clock wakes sleepers at their due times on
        // the way; a single jump would record 200.
        clock.advance(200ms);
        QVERIFY(!result);
        QCOMPARE(finishedAt, qint64(100));
    }

    void sleepEdgeCases() {
        // Already cancelled means false without waiting out the second. Zero and negative
        // durations below count as run out, so they give true.
        QVERIFY(!QCoro::waitFor(cancellableRetrySleep(1s, [] { return true; })));
        QVERIFY(QCoro::waitFor(cancellableRetrySleep(0us, [] { return false; })));
        QVERIFY(QCoro::waitFor(cancellableRetrySleep(-5ms, [] { return false; })));
        // Real clock: a short sleep really passes.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(QCoro::waitFor(cancellableRetrySleep(30ms, [] { return false; })));
        // The bound is 1 ms under the sleep because whole-millisecond timers can lose a fraction.
        // There is no upper bound, since a busy machine may wake late.
        QVERIFY(timer.elapsed() >= 29);
    }

    // Status, error and service decide whether there is a notice at all. An unusable eta only
    // leaves the eta empty and does not discard the notice.
    void maintenanceNotices_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<QString>("eta");  // ISO UTC, empty for none
        const auto row = [](const char* name, int status, const char* body, bool notice,
                            const char* eta) {
            QTest::newRow(name) << status << QString(body) << notice << QString(eta);
        };
        const char* base = R"({"error":"maintenance","service":"orvelle-maintenance","eta":%1})";
        // The eta is inserted as raw JSON, so text arguments bring their own quotes and 5 becomes
        // a number. The returned bytes live until the end of the row call, which copies them into
        // a QString.
        const auto with = [&](const char* eta) { return QString(base).arg(eta).toUtf8(); };
        row("zone offset", 503, with(R"("2025-06-01T10:00:00+02:00")"), true, "2025-06-01T08:00:00.000Z");
        row("zulu with fraction", 503, with(R"("2025-06-01T10:00:00.25Z")"), true, "2025-06-01T10:00:00.250Z");
        // 23:30 at one hour behind UTC is 00:30 UTC on the next day, which here also changes the
        // year.
        row("negative zone", 503, with(R"("2025-12-31T23:30:00-01:00")"), true, "2026-01-01T00:30:00.000Z");
        row("space instead of T", 503, with(R"("2025-06-01 10:00:00Z")"), true, "");
        row("no zone", 503, with(R"("2025-06-01T10:00:00")"), true, "");
        // An impossible date must be refused, not rolled over to 2 March.
        row("30 February", 503, with(R"("2025-02-30T10:00:00Z")"), true, "");
        row("29 February of a leap year", 503, with(R"("2024-02-29T10:00:00Z")"), true, "2024-02-29T10:00:00.000Z");
        row("hour 24", 503, with(R"("2025-06-01T24:00:00Z")"), true, "");
        row("leap second", 503, with(R"("2025-06-30T23:59:60Z")"), true, "");
        row("zone minutes 60", 503, with(R"("2025-06-01T10:00:00+01:60")"), true, "");
        // Inside the raw string \n is a JSON escape, so the parsed text ends in a real newline. A
        // pattern closed with $ would still match before it, so the end must be anchored strictly.
        row("trailing newline", 503, with(R"("2025-06-01T10:00:00Z\n")"), true, "");
        row("numeric eta", 503, with("5"), true, "");
        row("no eta", 503, R"({"error":"maintenance","service":"orvelle-maintenance"})", true, "");
        row("other service", 503, R"({"error":"maintenance","service":"other"})", false, "");
        row("other error", 503, R"({"error":"busy","service":"orvelle-maintenance"})", false, "");
        row("not 503", 500, with(R"("2025-06-01T10:00:00Z")"), false, "");
        row("not an object", 503, R"(["maintenance"])", false, "");
    }
    void maintenanceNotices() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, notice);
        QFETCH(QString, eta);
        const auto info = MaintenanceInfo::parse(status, Json::parse(body.toStdString()));
        QCOMPARE(bool(info), notice);
        if (!info) return;
        if (eta.isEmpty()) {
            QVERIFY(!info->eta);
        } else {
            QVERIFY(info->eta);
            // ISODateWithMs writes the trailing Z only for UTC, so the text comparison below
            // depends on this.
            QCOMPARE(info->eta->timeSpec(), Qt::UTC);
            QCOMPARE(info->eta->toString(Qt::ISODateWithMs), eta);
        }
    }
};

OV_TEST_MAIN(TestRequestErrors)
#include "test_request_errors.moc"
