// Waiting for jobs against the fake service on 127.0.0.1, with deadlines,
// back-off and rate-limit sleeps on a fake clock: long polls until the job
// ends, 503 back-off, 429 with Retry-After and the rate-limit budget,
// answers that end the wait at once, a dropped connection, the deadline's
// reasons, cancellation, and the grace after the computer slept.

#include "ov_protocol/job_waiting.h"
#include "tests/service_client/service_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <QElapsedTimer>
#include <QTimer>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Makes the back-off exact, so tests can compare gaps such as 1000 and 2000 ms for equality.
RuntimePolicy withoutJitter() {
    return RuntimePolicy(Json::parse(R"({"runtime":{"request":{"retryJitter":0}}})"));
}

// A successful answer for scripted polls. The tests use it for states that have not ended, so the
// wait has to go on after it.
FakeAnswer jobAnswer(const QString& key, const char* status) {
    return FakeAnswer::json(200, Json{{"ok", true}, {"job", {{"jobKey", key.toStdString()}, {"status", status}}}});
}

// How a wait ended. With finished set, neither a job nor an error means that the wait was
// cancelled.
struct Outcome {
    std::optional<Job> job;
    std::exception_ptr error;
    qint64 finishedAt = 0;  // fake time
    bool finished = false;

    // Gives nothing for failures of other types, so a test can tell a service failure from, say,
    // an unreadable answer.
    std::optional<OvApiException> apiError() const { return apiErrorOf(error); }
};

// A submitted job on the fake service and a client to wait for it. Polls
// arrive at recorded fake times; `pollMs` says how much fake time the
// service holds each poll (none: no time passes).
struct WaitRig {
    // The order of the members matters: jobs is built on fake, and client takes its address and
    // recorder, so they have to exist first and go last.
    FakeService fake;
    FakeJobService jobs{fake};
    FakeClock clock;
    // Records each request and passes it on to the real Qt client, so the polls travel over a
    // socket while their timeouts can still be checked.
    std::shared_ptr<RecordingHttpClient> recorder =
        std::make_shared<RecordingHttpClient>(std::make_shared<QtHttpClient>());
    OvApiClient client;
    QString key;
    // One entry for each request that reached the service, including one that the platform client
    // repeats by itself.
    QList<qint64> pollTimes;
    // Gets the poll's index, counted from 0, and the waitMs it asked for, and returns the fake
    // milliseconds it takes.
    std::function<qint64(int poll, qint64 waitMs)> pollMs;

    // Submits a window right away, so each test starts with a job key. The recording is connected
    // before the submission, which the path check keeps out of pollTimes.
    explicit WaitRig(RuntimePolicy policy = withoutJitter())
        : client(QUrl(fake.baseUrl()), testClientHeaders(), recorder, std::move(policy), QStringLiteral("tok")) {
        QObject::connect(&fake, &FakeService::requestReceived, &fake, [this] {
            const RecordedRequest r = fake.last();
            if (!r.path.startsWith(QLatin1String("/v1/jobs/")))
                return;
            // Noted before the clock moves, so a gap between two polls holds both the time the
            // first was held and the sleep after it.
            pollTimes << clock.nowMs();
            if (pollMs)
                clock.advance(std::chrono::milliseconds(pollMs(int(pollTimes.size()) - 1,
                                                               r.queryValue(QStringLiteral("waitMs")).toLongLong())));
        });
        auto submit = client.submitAudioWindow(
            WindowQuery{QStringLiteral("media-1"), windowRange(0, 8), 8, QStringLiteral("de"), std::nullopt},
            testUpload(0, 8), WindowSource::local());
        // A failed submission leaves the key empty instead of throwing; the first test checks that
        // it is not.
        key = settle(submit).value.value_or(SubmitResult{}).jobKey;
    }

    // Runs the wait to its end, moving the fake clock whenever the wait
    // sleeps and letting real time pass while a poll is on the wire.
    Outcome run(JobWaitOptions options = {}) {
        // Replaces any clock in the options, so that deadlines and sleeps run on the time that
        // this loop moves.
        options.clock = &clock;
        Outcome out;
        // The lambda captures nothing and takes what it needs as parameters, which live in the
        // coroutine's frame. Outcome and clock are references and must outlive the task.
        auto guard = [](QCoro::Task<std::optional<Job>> task, Outcome& o, FakeClock& c) -> QCoro::Task<> {
            try {
                std::optional<Job> job = co_await std::move(task);
                o.job = std::move(job);
            } catch (...) {
                // Keeps the failure for the test to look at; both ways out then reach the lines
                // that record the time and set finished.
                o.error = std::current_exception();
            }
            o.finishedAt = c.nowMs();
            o.finished = true;
        };
        // The task is held in a variable until the loop is over, since the wait goes on while
        // events are processed.
        auto running = guard(client.waitForJob(key, std::move(options)), out, clock);
        QElapsedTimer real;
        real.start();
        // A limit in real time, so a wait that hangs ends the loop after 20 s with finished still
        // false instead of blocking the test run.
        while (!out.finished && real.elapsed() < 20'000) {
            // With a sleeper on the fake clock time moves in steps of 50 ms, so a sleep can end up
            // to 50 ms late. Otherwise the wait depends on the network, and events are processed
            // without moving the fake time.
            if (clock.pending() > 0)
                clock.advance(50ms);
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        return out;
    }

    // One entry fewer than there are polls; empty for none or one.
    QList<qint64> gaps() const {
        QList<qint64> out;
        for (qsizetype i = 1; i < pollTimes.size(); ++i)
            out << pollTimes[i] - pollTimes[i - 1];
        return out;
    }
    QString lastWaitMs() const { return fake.last().queryValue(QStringLiteral("waitMs")); }
};

}  // namespace

class TestJobWaiting : public QObject {
    Q_OBJECT
private slots:
    void longPollEndsWhenTheJobDoes() {
        WaitRig rig;
        QVERIFY(!rig.key.isEmpty());
        // Far more polls than the test makes, so the job ends through completeJob and not through
        // the count.
        rig.jobs.completeAfterPolls(1000);
        rig.jobs.setPollHold(5s);
        const std::vector<Cue> cues{{1.0, 2.0, QStringLiteral("Hallo"), QStringLiteral("Hello")}};
        // Runs in real time while run() processes events. It fires at 150 ms, well within the 5 s
        // hold, so the open poll itself has to bring the result.
        QTimer::singleShot(150ms, &rig.jobs, [&] { rig.jobs.completeJob(rig.key, cues); });
        const Outcome out = rig.run();
        QVERIFY2(out.job, qPrintable(describe(out.error)));
        QCOMPARE(out.job->status, JobStatus::done);
        QCOMPARE(out.job->cues, cues);
        QCOMPARE(rig.jobs.polls(rig.key), 1);
        QCOMPARE(rig.lastWaitMs(), QStringLiteral("20000"));
        // The request may take 10 s longer than the 20 s asked for in waitMs, so the service can
        // answer before the client gives up.
        QCOMPARE(rig.recorder->sent.last().timeout, 30000ms);
    }

    // A failed job is a result like a finished one: the wait returns it with its status and
    // reports no error.
    void pollsUntilTerminal_data() {
        QTest::addColumn<int>("polls");
        QTest::addColumn<QString>("ending");
        QTest::newRow("done at once") << 1 << "done";
        QTest::newRow("done on the third poll") << 3 << "done";
        QTest::newRow("failed") << 2 << "failed";
    }
    void pollsUntilTerminal() {
        QFETCH(int, polls);
        QFETCH(QString, ending);
        WaitRig rig;
        rig.jobs.completeAfterPolls(polls);
        if (ending == QLatin1String("failed")) {
            // Overrides the count set above, so that failJob alone can end the job in this row.
            rig.jobs.completeAfterPolls(1000);
            // Connected after the rig's own handler, and Qt calls handlers in the order of
            // connection. pollTimes therefore already includes the current poll when it is
            // compared here.
            QObject::connect(&rig.fake, &FakeService::requestReceived, &rig.jobs, [&] {
                if (rig.pollTimes.size() == polls)
                    rig.jobs.failJob(rig.key, QStringLiteral("mt_failed"));
            });
        }
        const Outcome out = rig.run();
        QVERIFY2(out.job, qPrintable(describe(out.error)));
        QCOMPARE(jobStatusWireName(out.job->status), ending);
        QCOMPARE(rig.jobs.polls(rig.key), polls);
        QCOMPARE(rig.gaps(), QList<qint64>(polls - 1, 0));  // long polls follow each other at once
    }

    // With a deadline near, waitMs is what remains less 100 ms: 10050 gives 9950, and 80 gives 0
    // instead of a negative value. The timeout is the smaller of 30000 and what remains, so 25 s
    // left shortens the timeout but not waitMs.
    void firstPoll_data() {
        QTest::addColumn<qint64>("remainingMs");  // -1: no deadline given
        QTest::addColumn<QString>("waitMs");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::newRow("fresh deadline") << qint64(-1) << "20000" << qint64(30000);
        QTest::newRow("10.05 s left") << qint64(10050) << "9950" << qint64(10050);
        QTest::newRow("25 s left") << qint64(25000) << "20000" << qint64(25000);
        QTest::newRow("0.08 s left") << qint64(80) << "0" << qint64(80);
    }
    void firstPoll() {
        QFETCH(qint64, remainingMs);
        QFETCH(QString, waitMs);
        QFETCH(qint64, timeoutMs);
        WaitRig rig;
        rig.jobs.completeAfterPolls(1);
        JobWaitOptions options;
        // The deadline is a point in fake time, not a duration, so it is built from the rig's
        // clock.
        if (remainingMs >= 0)
            options.deadlineMs = rig.clock.nowMs() + remainingMs;
        const Outcome out = rig.run(options);
        QVERIFY2(out.job, qPrintable(describe(out.error)));
        QCOMPARE(rig.lastWaitMs(), waitMs);
        QCOMPARE(rig.recorder->sent.last().timeout, std::chrono::milliseconds(timeoutMs));
    }

    // When the deadline passes, the time-out says how far the job had got.
    void deadlineReasons_data() {
        QTest::addColumn<QString>("answers");  // P: pending, R: running, E: 503
        QTest::addColumn<qint64>("limitMs");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("polls");
        // The polls are held for 20000, 20000 and 19900 ms. The fourth starts at 59900 with 100 ms
        // left, asks with waitMs 0 and is the last.
        QTest::newRow("running") << "RRRR" << qint64(60000) << "job_running" << 4;
        QTest::newRow("pending") << "PPPP" << qint64(60000) << "job_pending" << 4;
        // The 503 answers come at 0, 1000, 3000 and 7000 ms. The next back-off of 8 s would end at
        // 15000, past the limit of 10000, so the wait stops after four polls.
        QTest::newRow("no answer in time") << "EEEEEE" << qint64(10000) << "poll_failed" << 4;
        // Even 80 ms is enough for one look with waitMs 0, so the reason is the job's state and
        // not a failed poll.
        QTest::newRow("almost no time") << "R" << qint64(80) << "job_running" << 1;
    }
    void deadlineReasons() {
        QFETCH(QString, answers);
        QFETCH(qint64, limitMs);
        QFETCH(QString, reason);
        QFETCH(int, polls);
        WaitRig rig;
        QList<FakeAnswer> script;
        for (const QChar c : answers)
            script << (c == QLatin1Char('E') ? FakeJobService::unavailable()
                                             : jobAnswer(rig.key, c == QLatin1Char('R') ? "running" : "pending"));
        rig.jobs.script(JobEndpoint::poll, script);
        // The service holds each successful poll as long as it was asked to.
        rig.pollMs = [&](int poll, qint64 waitMs) { return answers.at(poll) == QLatin1Char('E') ? 0 : waitMs; };
        const Outcome out = rig.run({.limit = std::chrono::milliseconds(limitMs)});
        const auto error = out.apiError();
        QVERIFY2(error, qPrintable(describe(out.error)));
        // Status 0 because the time-out is raised by the client and no HTTP answer stands behind
        // it.
        QCOMPARE(error->status(), 0);
        QCOMPARE(error->code(), QStringLiteral("job_wait_timeout"));
        QCOMPARE(error->reason(), std::optional(reason));
        QCOMPARE(int(rig.pollTimes.size()), polls);
        // The wait must end by the deadline and not sleep past it.
        QVERIFY(out.finishedAt - rig.pollTimes.first() <= limitMs);
    }

    void backoff_data() {
        QTest::addColumn<QString>("answers");  // E: 503, R: running, D: a dropped connection
        QTest::addColumn<QList<int>>("gaps");
        // The script covers the failures and the poll after it finds the job done, so each 503 has
        // a gap behind it.
        QTest::newRow("three 503 in a row") << "EEE" << QList<int>{1000, 2000, 4000};
        // After the running answer the next poll follows at once, hence the 0. The 503 after that
        // waits 1000 again instead of 4000.
        QTest::newRow("a running poll restarts the sequence") << "EERE" << QList<int>{1000, 2000, 0, 1000};
        // The platform client sends a dropped request once more by itself.
        QTest::newRow("dropped connection") << "D" << QList<int>{0, 1000};
        QTest::newRow("capped at 8 s") << "EEEEE" << QList<int>{1000, 2000, 4000, 8000, 8000};
    }
    void backoff() {
        QFETCH(QString, answers);
        QFETCH(QList<int>, gaps);
        WaitRig rig;
        QList<FakeAnswer> script;
        for (const QChar c : answers) {
            // One D puts two dropped answers into the script, since the platform client's own
            // repeat uses one up. The wait sees a single failure and backs off once.
            if (c == QLatin1Char('E'))
                script << FakeJobService::unavailable();
            else if (c == QLatin1Char('D'))
                script << FakeAnswer::drop() << FakeAnswer::drop();
            else
                script << jobAnswer(rig.key, "running");
        }
        rig.jobs.script(JobEndpoint::poll, script);
        // Applies when the script has run out; the next poll then ends the job.
        rig.jobs.completeAfterPolls(1);
        const Outcome out = rig.run();
        QVERIFY2(out.job, qPrintable(describe(out.error)));
        QCOMPARE(out.job->status, JobStatus::done);
        QList<qint64> expected;
        for (int g : gaps)
            expected << g;
        QCOMPARE(rig.gaps(), expected);
    }

    void jitterVariesTheBackoff() {
        // The default policy, unlike the rig's usual one, leaves the jitter on.
        WaitRig rig{RuntimePolicy()};
        rig.jobs.script(JobEndpoint::poll, {FakeJobService::unavailable(), FakeJobService::unavailable()});
        const Outcome out = rig.run();
        QVERIFY(out.job);
        const QList<qint64> gaps = rig.gaps();
        QCOMPARE(gaps.size(), 2);
        // The gaps need not be exact: they spread around 1000 and 2000, and the upper bounds also
        // leave room for the 50 ms steps of the fake clock.
        QVERIFY2(gaps[0] >= 900 && gaps[0] <= 1150, qPrintable(QString::number(gaps[0])));
        QVERIFY2(gaps[1] >= 1800 && gaps[1] <= 2250, qPrintable(QString::number(gaps[1])));
    }

    // A 429 "rate_limited" waits at least the Retry-After, tells the caller
    // until when, and is charged to the budget.
    void rateLimits_data() {
        QTest::addColumn<int>("limited");      // rate-limited answers before the job
        QTest::addColumn<int>("budgetLeft");   // -1: the wait's own default budget
        QTest::addColumn<bool>("finishes");
        QTest::addColumn<int>("waits");        // waits granted by the budget
        QTest::newRow("one") << 1 << -1 << true << 1;
        QTest::newRow("three") << 3 << -1 << true << 3;
        // The first three answers are slept through, 30 s each. The fourth finds no attempt left
        // and comes back as the failure.
        QTest::newRow("fourth spends the default budget") << 4 << -1 << false << 3;
        // The budget of 1 was used up by the caller, so the first 429 ends the wait and used()
        // stays at 1.
        QTest::newRow("a caller's budget already spent") << 1 << 0 << false << 1;
        // A budget of 2 with one used by the caller has room for one wait; used() then counts
        // both, 2.
        QTest::newRow("a caller's budget with room") << 1 << 1 << true << 2;
    }
    void rateLimits() {
        QFETCH(int, limited);
        QFETCH(int, budgetLeft);
        QFETCH(bool, finishes);
        QFETCH(int, waits);
        WaitRig rig;
        rig.jobs.script(JobEndpoint::poll, QList<FakeAnswer>(limited, FakeJobService::rateLimited(30)));
        QList<qint64> cooldowns;
        JobWaitOptions options;
        // The callback gets a point in time; taking off the current time gives the length of the
        // pause.
        options.onRateLimitCooldown = [&](qint64 until) { cooldowns << until - rig.clock.nowMs(); };
        if (budgetLeft >= 0) {
            // The caller's own retries of the window already used the rest.
            options.rateLimitBudget = std::make_shared<RateLimitBudget>(budgetLeft + 1, std::nullopt);
            options.rateLimitBudget->take(OvApiException(429, QStringLiteral("server_busy")), 1s);
        }
        const Outcome out = rig.run(options);
        QCOMPARE(bool(out.job), finishes);
        if (!finishes) {
            const auto error = out.apiError();
            QVERIFY2(error, qPrintable(describe(out.error)));
            QCOMPARE(error->status(), 429);
            QCOMPARE(error->code(), QStringLiteral("rate_limited"));
        }
        // When the wait fails, the last 429 is not slept on, so there is one sleep fewer than
        // polls.
        const int slept = finishes ? limited : int(rig.pollTimes.size()) - 1;
        QCOMPARE(rig.gaps().mid(0, slept), QList<qint64>(slept, 30000));
        // The caller is told of each 429, including the one that ends the wait: four answers give
        // four calls although three were slept through.
        QCOMPARE(cooldowns, QList<qint64>(limited, 30000));
        if (options.rateLimitBudget)
            QCOMPARE(options.rateLimitBudget->used(), waits);
        else if (!finishes)
            QCOMPARE(int(rig.pollTimes.size()), limited);
    }

    void defaultBudgetCharges() {
        // The default budget's total (180 s) runs out before its attempts
        // when the service asks for long waits.
        WaitRig rig;
        // The first 100 s fit into the total. A second wait would bring it to 200 s, so the second
        // 429 ends the wait after one gap, with an attempt to spare.
        rig.jobs.script(JobEndpoint::poll, QList<FakeAnswer>(3, FakeJobService::rateLimited(100)));
        const Outcome out = rig.run();
        const auto error = out.apiError();
        QVERIFY2(error, qPrintable(describe(out.error)));
        QCOMPARE(error->code(), QStringLiteral("rate_limited"));
        QCOMPARE(rig.gaps(), QList<qint64>{100000});
    }

    // Answers that retrying will not cure end the wait with the poll's failure.
    void endsAtOnce_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown job") << 404 << "job_not_found";
        QTest::newRow("signed out") << 401 << "unauthorized";
        QTest::newRow("bad request") << 400 << "bad_request";
        QTest::newRow("gap retries limited") << 429 << "gap_retry_limited";
        QTest::newRow("maintenance") << 503 << "maintenance";
    }
    void endsAtOnce() {
        QFETCH(int, status);
        QFETCH(QString, code);
        WaitRig rig;
        // Maintenance has its own answer because the failure must also carry the maintenance
        // details, checked below; a plain refusal must not have them.
        rig.jobs.script(JobEndpoint::poll, {code == QLatin1String("maintenance")
                                                ? FakeJobService::maintenance(QStringLiteral("2030-01-01T00:00:00Z"))
                                                : FakeJobService::refusal(status, code)});
        const Outcome out = rig.run();
        const auto error = out.apiError();
        QVERIFY2(error, qPrintable(describe(out.error)));
        QCOMPARE(error->status(), status);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->maintenance().has_value(), code == QLatin1String("maintenance"));
        // A single poll proves that there was neither a retry nor a back-off.
        QCOMPARE(rig.pollTimes.size(), 1);
    }

    void malformedAnswerEndsTheWait() {
        WaitRig rig;
        // The status is spelled with a capital letter, while the wire name is "done". The answer
        // must be refused rather than read loosely.
        rig.jobs.script(JobEndpoint::poll, {FakeAnswer::text(200, R"({"ok":true,"job":{"jobKey":"k","status":"Done"}})",
                                                             "application/json")});
        const Outcome out = rig.run();
        QVERIFY(out.error);
        // The failure is not a service failure, though the status was 200, and it must not be
        // retried like a dropped connection.
        QVERIFY(!out.apiError());
        QCOMPARE(rig.pollTimes.size(), 1);
    }

    // isCancelled ends a back-off, and isRetryCancelled ends a rate-limit wait. In an ordinary
    // back-off isRetryCancelled has no effect, so the last row still gets its job.
    void cancellation_data() {
        QTest::addColumn<QString>("answer");  // E: 503, L: rate limited
        QTest::addColumn<bool>("retryCancel");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("during a back-off") << "E" << false << true;
        QTest::newRow("during a rate-limit wait") << "L" << true << true;
        QTest::newRow("retry cancel ignored in a back-off") << "E" << true << false;
    }
    void cancellation() {
        QFETCH(QString, answer);
        QFETCH(bool, retryCancel);
        QFETCH(bool, cancelled);
        WaitRig rig;
        rig.jobs.script(JobEndpoint::poll, {answer == QLatin1String("E") ? FakeJobService::unavailable()
                                                                          : FakeJobService::rateLimited(30)});
        const qint64 start = rig.clock.nowMs();
        qint64 cancelAt = 0;
        const auto test = [&] {
            // Turns true 500 ms after the start, in the middle of the 1000 ms back-off or the 30 s
            // pause, so the sleep itself has to notice it.
            if (rig.clock.nowMs() - start < 500)
                return false;
            // Keeps the first moment the test answered true, as it may be asked again later.
            if (!cancelAt)
                cancelAt = rig.clock.nowMs();
            return true;
        };
        JobWaitOptions options;
        if (retryCancel)
            options.isRetryCancelled = test;
        else
            options.isCancelled = test;
        const Outcome out = rig.run(options);
        // A cancelled wait is no failure: it returns an empty job and throws nothing.
        QVERIFY2(!out.error, qPrintable(describe(out.error)));
        QCOMPARE(!out.job, cancelled);
        if (cancelled) {
            QVERIFY(cancelAt > 0);
            // One step of the fake clock is the longest the wait may take to react; sleeping on to
            // the end of the back-off would fail here.
            QVERIFY2(out.finishedAt - cancelAt <= 50, qPrintable(QString::number(out.finishedAt - cancelAt)));
            QCOMPARE(rig.pollTimes.size(), 1);
        }
    }

    // The cancel test is asked before the first request, so a wait cancelled from the start costs
    // the service nothing.
    void cancelledBeforeThePoll() {
        WaitRig rig;
        const Outcome out = rig.run({.isCancelled = [] { return true; }});
        QVERIFY(!out.error);
        QVERIFY(!out.job);
        QVERIFY(rig.pollTimes.isEmpty());
    }

    // A poll that took far longer than it was given: the computer slept. The
    // job gets one more look when the deadline has passed.
    void suspendedGrace_data() {
        QTest::addColumn<qint64>("firstPollMs");
        QTest::addColumn<int>("donePoll");  // the poll that finds the job done
        QTest::addColumn<QString>("reason");  // empty: the job comes back
        QTest::newRow("done while asleep") << qint64(50000) << 2 << "";
        QTest::newRow("still running after the sleep") << qint64(50000) << 1000 << "app_suspended";
        QTest::newRow("slow but no sleep") << qint64(45000) << 1000 << "job_running";
    }
    void suspendedGrace() {
        QFETCH(qint64, firstPollMs);
        QFETCH(int, donePoll);
        QFETCH(QString, reason);
        WaitRig rig;
        rig.jobs.completeAfterPolls(donePoll);
        // Only the first poll takes fake time; the look after it is answered at once.
        rig.pollMs = [&](int poll, qint64) { return poll == 0 ? firstPollMs : 0; };
        const Outcome out = rig.run({.limit = 40s});
        if (reason.isEmpty()) {
            QVERIFY2(out.job, qPrintable(describe(out.error)));
            QCOMPARE(out.job->status, JobStatus::done);
        } else {
            const auto error = out.apiError();
            QVERIFY2(error, qPrintable(describe(out.error)));
            QCOMPARE(error->code(), QStringLiteral("job_wait_timeout"));
            QCOMPARE(error->reason(), std::optional(reason));
        }
        // After a sleep exactly one look with waitMs 0; without one, none.
        QCOMPARE(rig.pollTimes.size(), firstPollMs > 45000 ? 2 : 1);
        // The deadline has passed, so the extra look must ask for the present state and not start
        // another long poll.
        if (firstPollMs > 45000)
            QCOMPARE(rig.lastWaitMs(), QStringLiteral("0"));
    }

    void graceRetriesFailures() {
        // The look after a sleep rides out a busy service within the grace.
        WaitRig rig;
        rig.pollMs = [&](int poll, qint64) { return poll == 0 ? 50000 : 0; };
        // The first answer arrives after the sleep, the two 503 meet the extra look, and the poll
        // after the script finds the job done.
        rig.jobs.script(JobEndpoint::poll, {jobAnswer(rig.key, "running"), FakeJobService::unavailable(),
                                            FakeJobService::unavailable()});
        const Outcome out = rig.run({.limit = 40s});
        QVERIFY2(out.job, qPrintable(describe(out.error)));
        // Skips the first gap, which holds the 50 s of the sleep. The others show that the grace
        // uses the usual back-off, starting at 1000.
        QCOMPARE(rig.gaps().mid(1), (QList<qint64>{1000, 2000}));
    }
};

OV_TEST_MAIN(TestJobWaiting)
#include "test_job_waiting.moc"
