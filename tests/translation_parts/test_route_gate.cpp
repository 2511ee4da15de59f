// The route gate on a fake clock: routes of one media follow each other,
// a new route's submissions wait for the old route's jobs, old submissions
// whose outcome is unknown are looked up and given a grace, refusals after
// which no job exists are not waited for, superseded and released tickets
// send nothing, and a failed drain is not reused.

#include "app/translation/route_gate.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QHash>

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// A service client as the gate sees it: jobs end at scripted times, lookups
// answer from a table, and every call is counted.
class FakeRouteClient : public RouteClient {
public:
    // Without an identity each client gets a fresh one, so two clients built this way count as
    // different sign-ins. Tests that want two clients to share a route pass the same pointer to
    // both.
    explicit FakeRouteClient(test::FakeClock& clock, std::shared_ptr<const void> identity = nullptr)
        : clock(clock), identity(identity ? identity : std::make_shared<int>(0)) {}

    std::shared_ptr<const void> admissionIdentity() const override { return identity; }

    // Polls the fake clock every 100 ms, so a job's end is noticed at the first poll at or after
    // its time, up to 100 ms late. Tests therefore compare with >= and leave some slack. The job
    // key is taken by value because the coroutine still needs it after it has been suspended.
    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, std::chrono::microseconds limit) override {
        waits << jobKey;
        const qint64 started = clock.monotonicMs();
        for (;;) {
            const auto end = jobEndsAt.find(jobKey);
            // Checked before the limit, so a job that ends just as the limit passes still counts
            // as ended. A key without an entry in the table never ends.
            if (end != jobEndsAt.end() && clock.monotonicMs() >= end.value()) {
                Job job;
                job.jobKey = jobKey;
                job.status = jobStatus.value(jobKey, JobStatus::done);
                co_return job;
            }
            // The limit comes in microseconds and is compared in milliseconds. A limit of 300 s
            // with limitShare 0.5 gives up after 300,000,000 / 1000 * 0.5 = 150,000 ms. With hangs
            // set the loop goes on until the job ends.
            if (!hangs && clock.monotonicMs() - started >= qint64(double(limit.count()) / 1000 * limitShare))
                throw OvApiException(0, QStringLiteral("job_wait_timeout"), {.reason = QStringLiteral("job_running")});
            auto pause = clock.sleep(100ms);
            co_await std::move(pause);
        }
    }

    // The tests name a window by the query's media id.
    QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery query, bool, std::chrono::microseconds) override {
        const QString window = query.mediaId;
        // Recorded before the closed check, so even a lookup that fails is counted. An empty list
        // then proves that the gate never asked this client.
        lookups << std::make_pair(window, clock.monotonicMs());
        // A client whose stack was closed (after a sign-in change) reaches nothing.
        if (closed)
            throw OvApiException(0, QStringLiteral("network_error"));
        // No value means that the service doesn't know the window, which the gate must tell apart
        // from a lookup that failed.
        co_return windowJobs.contains(window) ? std::optional<QString>(windowJobs.value(window)) : std::nullopt;
    }

    test::FakeClock& clock;
    std::shared_ptr<const void> identity;
    // Times on the fake clock, in milliseconds. Tests may add entries while a wait is running,
    // since every poll reads the table again.
    QHash<QString, qint64> jobEndsAt;
    QHash<QString, JobStatus> jobStatus;
    QHash<QString, QString> windowJobs;  // window -> job key the service knows
    bool hangs = false;                  // waits ignore their limit
    bool closed = false;                 // lookups fail as the network would
    double limitShare = 1;               // waits give up after this share of their limit
    QStringList waits;
    QList<std::pair<QString, qint64>> lookups;
};

// What became of one submission.
struct Result {
    // Set on success and on failure alike, so false means that the submission is still held by the
    // gate or by its send.
    bool done = false;
    QString value;  // job key, or "timeout:…", "state:…", "api:<code>", "other:…"
    qint64 atMs = -1;
};

// Turns every outcome into text that a test can compare. Nothing awaits the recorded task, so an
// exception that got out of here would be lost to the test. The handler for std::exception comes
// last so that the typed errors keep their own prefix.
QCoro::Task<> record(QCoro::Task<QString> task, std::shared_ptr<Result> out, test::FakeClock* clock) {
    try {
        out->value = co_await std::move(task);
    } catch (const RouteGateTimeout& e) {
        out->value = QStringLiteral("timeout:") + e.message();
    } catch (const RouteGateStateError& e) {
        out->value = QStringLiteral("state:") + e.message();
    } catch (const OvApiException& e) {
        out->value = QStringLiteral("api:") + e.code();
    } catch (const std::exception& e) {
        out->value = QStringLiteral("other:") + QString::fromUtf8(e.what());
    }
    out->done = true;
    out->atMs = clock->monotonicMs();
}

struct Sends {
    // The size of this list tells how many sends the gate let through, whether or not they have
    // answered yet.
    QList<qint64> at;  // when each send started
};

// A send that takes `ms` on the clock and then answers `key` or fails.
QCoro::Task<QString> sendAfter(test::FakeClock* clock, qint64 ms, QString key, std::function<void()> fail,
                               std::shared_ptr<Sends> sends) {
    // Noted before the pause, so it is the moment the gate started the send and not the moment the
    // answer came.
    sends->at << clock->monotonicMs();
    auto pause = clock->sleep(std::chrono::milliseconds(ms));
    co_await std::move(pause);
    // Throws only after the delay, like a request that was on its way before it failed. Without a
    // fail function the send answers its key.
    if (fail) fail();
    co_return key;
}

QCoro::Task<bool> answer(bool value) { co_return value; }

}  // namespace

class TestRouteGate : public QObject {
    Q_OBJECT

    std::unique_ptr<test::FakeClock> _clock;
    // Declared after the clock it is built on, so it is destroyed first.
    std::unique_ptr<RouteGate> _gate;
    // Keeps the recorded tasks of a test until cleanup() has let them run out.
    std::vector<QCoro::Task<>> _running;

    // Submits through the gate; the result fills in as the clock moves.
    std::shared_ptr<Result> submit(const std::shared_ptr<RouteTicket>& ticket,
                                   const std::shared_ptr<FakeRouteClient>& client, const QString& window,
                                   qint64 sendMs, const QString& jobKey, std::shared_ptr<Sends> sends,
                                   std::function<void()> fail = {}, RouteValidate validate = {}) {
        auto out = std::make_shared<Result>();
        test::FakeClock* clock = _clock.get();
        // Everything is captured by value because the gate may call this long after submit() has
        // returned, once the old route has drained. The clock is a plain pointer, which holds as
        // long as init() has not replaced it.
        RouteSend send = [clock, sendMs, jobKey, fail, sends] { return sendAfter(clock, sendMs, jobKey, fail, sends); };
        WindowQuery query;
        query.mediaId = window;
        // The task starts running at once, up to its first real wait. With no old route to wait
        // for, the send starts within this call or soon after, without the clock having to move
        // far.
        _running.push_back(record(_gate->submitKeyed(ticket, client, query, false, send, validate), out, clock));
        return out;
    }

    void advance(std::chrono::milliseconds by) { _clock->advance(by); }
    qint64 now() const { return _clock->monotonicMs(); }

private slots:
    void init() {
        _running.clear();
        // The old gate goes before the clock it was built on is replaced in the next line.
        _gate.reset();
        _clock = std::make_unique<test::FakeClock>();
        _gate = std::make_unique<RouteGate>(*_clock);
    }
    // Runs after every test and data row. 700 s is more than the 60 s grace and the 300 s drain
    // limit together, so whatever a test left waiting comes to its end while the gate and the
    // clock still exist.
    void cleanup() {
        // Let every settle and clean-up run out before the gate goes.
        advance(700s);
        _running.clear();
        _gate.reset();
    }

    void sameRouteSameIdentityShares() {
        // One identity for both clients: the gate has to compare identities, not client objects,
        // to see these two as the same sign-in.
        auto identity = std::make_shared<int>(1);
        auto a = std::make_shared<FakeRouteClient>(*_clock, identity);
        auto copy = std::make_shared<FakeRouteClient>(*_clock, identity);  // a copy under another policy
        const QString key = routeMaterialKey(QStringLiteral("asr"), QStringLiteral("m"), std::nullopt, QStringLiteral("en"));
        auto first = _gate->claim(QStringLiteral("m"), key, a);
        auto sends = std::make_shared<Sends>();
        auto r1 = submit(first, a, QStringLiteral("w0"), 1000, QStringLiteral("j0"), sends);
        advance(10ms);
        QCOMPARE(sends->at.size(), 1);

        auto second = _gate->claim(QStringLiteral("m"), key, copy);
        // An equal key and identity join the running route: the same generation and the same drain
        // object, so neither ticket supersedes the other.
        QCOMPARE(second->generation, first->generation);
        QCOMPARE(second->drain, first->drain);
        auto r2 = submit(second, copy, QStringLiteral("w1"), 1000, QStringLiteral("j1"), sends);
        advance(10ms);
        QCOMPARE(sends->at.size(), 2);  // waits for nothing
        advance(2s);
        QCOMPARE(r1->value, QStringLiteral("j0"));
        QCOMPARE(r2->value, QStringLiteral("j1"));
        // Both sends have answered, but a submission counts as pending until its job is terminal,
        // not until its send returns.
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 2);
        _gate->markTerminal(*first, QStringLiteral("j0"));
        // j1 was submitted through the second ticket and is settled here through the first. That
        // works because the two tickets stand for one route.
        _gate->markTerminal(*first, QStringLiteral("j1"));
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 0);
    }

    // A client rebuilt after a sign-in change starts a new route even with the same key.
    void newIdentityStartsNewRoute() {
        auto a = std::make_shared<FakeRouteClient>(*_clock);
        auto rebuilt = std::make_shared<FakeRouteClient>(*_clock);
        auto first = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), a);
        auto second = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), rebuilt);
        // The key is the same, so only the different identity can have raised the generation.
        QCOMPARE(second->generation, first->generation + 1);
        auto sends = std::make_shared<Sends>();
        auto old = submit(first, a, QStringLiteral("w0"), 10, QStringLiteral("j0"), sends);
        advance(1s);
        QCOMPARE(old->value, QStringLiteral("state:translation_route_superseded"));
        // The refusal comes before the send function is called, so a superseded route costs the
        // service nothing.
        QVERIFY(sends->at.isEmpty());
    }

    // Cancelled (as at quit), the gate's drains and sends end at once, even
    // on a clock that never moves again.
    void cancelledGateLeavesNoTask() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        client->hangs = true;
        auto audio = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        // 1,000,000 ms are 1000 s, so this send is still out when the gate is cancelled. The last
        // advance starts at 20 ms and goes 1000 s further, which takes it past the end of the
        // send.
        submit(audio, client, QStringLiteral("w0"), 1'000'000, QStringLiteral("audio-0"), sends);
        advance(10ms);
        // A different key makes this a new route, whose drain has to wait for the audio send that
        // is still out.
        auto track = _gate->claim(QStringLiteral("m"), QStringLiteral("track|m||en"), client);
        submit(track, client, QStringLiteral("w0"), 100, QStringLiteral("track-0"), sends);
        advance(10ms);
        QStringList running = _gate->tasks().running();
        // Sorted because the order in which the running tasks are listed is not part of what is
        // tested.
        running.sort();
        QCOMPARE(running, (QStringList{QStringLiteral("route drain"), QStringLiteral("route submission")}));
        _gate->tasks().cancel();
        // Turns the event loop but never moves the fake clock, so the tasks can end only through
        // the cancel and not through a timeout.
        QTRY_COMPARE(_gate->tasks().runningCount(), 0);
        // The one send is the audio one. The track's submission was still behind the drain and
        // must not slip out when the gate is cancelled.
        QCOMPARE(sends->at.size(), 1);
        // The service answers the send at last, to nobody: the test leaves
        // nothing of its own waiting.
        advance(1000s);
    }

    // Audio to subtitle track while an audio submission is in flight: the
    // track's first submission waits until the audio job is terminal.
    void routeChangeWaitsForTheOldJob() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        // The send answers at 1000 ms, but its job runs until 5000 ms. The test can so tell
        // waiting for the answer from waiting for the job.
        client->jobEndsAt[QStringLiteral("audio-0")] = 5000;
        auto audio = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto audioSends = std::make_shared<Sends>();
        auto a = submit(audio, client, QStringLiteral("w0"), 1000, QStringLiteral("audio-0"), audioSends);
        advance(500ms);

        auto track = _gate->claim(QStringLiteral("m"), QStringLiteral("track|m||en"), client);
        auto trackSends = std::make_shared<Sends>();
        auto t = submit(track, client, QStringLiteral("w0"), 100, QStringLiteral("track-0"), trackSends);
        advance(4000ms);
        QCOMPARE(a->value, QStringLiteral("audio-0"));
        // At 4500 ms the audio send has long been answered and its job still runs, so the track
        // has to be held back.
        QVERIFY(trackSends->at.isEmpty());
        QCOMPARE(client->waits, QStringList{QStringLiteral("audio-0")});
        advance(1000ms);
        QCOMPARE(trackSends->at.size(), 1);
        QVERIFY(trackSends->at.first() >= 5000);
        advance(200ms);
        QCOMPARE(t->value, QStringLiteral("track-0"));
        // The audio submission returned its job key, so the drain could wait for that job directly
        // and had no need to ask the service about the window.
        QVERIFY(client->lookups.isEmpty());

        // The audio route is superseded now.
        auto late = submit(audio, client, QStringLiteral("w1"), 10, QStringLiteral("audio-1"), audioSends);
        advance(10ms);
        QCOMPARE(late->value, QStringLiteral("state:translation_route_superseded"));
        // Still the one send from the start: the late submission on the old ticket was refused
        // without being sent.
        QCOMPARE(audioSends->at.size(), 1);
    }

    // An old submission that failed with a transport error and whose window
    // the service does not know: one lookup, another 60 s after the first
    // miss, then the new route goes.
    void unknownOutcomeGetsTheGrace_data() {
        QTest::addColumn<bool>("foundLater");
        QTest::newRow("never found") << false;
        QTest::newRow("found on the second lookup") << true;
    }
    void unknownOutcomeGetsTheGrace() {
        QFETCH(bool, foundLater);
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto old = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        auto failed = submit(old, client, QStringLiteral("w3"), 2000, QStringLiteral("-"), sends,
                             [] { throw OvApiException(0, QStringLiteral("network_error")); });
        advance(2000ms);  // the miss is at 2 s
        QCOMPARE(failed->value, QStringLiteral("api:network_error"));
        // A network error doesn't say whether the request reached the service, so a job may exist.
        // The submission stays pending although its caller has already got the error.
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 1);

        advance(8000ms);
        auto next = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m|ja|en"), client);
        auto nextSends = std::make_shared<Sends>();
        auto r = submit(next, client, QStringLiteral("w3"), 10, QStringLiteral("j-new"), nextSends);
        advance(10ms);
        QCOMPARE(client->lookups.size(), 1);
        // The first lookup happens as soon as the new route drains, at 2000 + 8000 = 10,000 ms.
        // Nothing was looked up before, because no other route was waiting for the answer.
        QCOMPARE(client->lookups[0].second, 10000);
        if (foundLater) {
            // Entered only after the first lookup has missed, like a job that the service
            // registers late.
            client->windowJobs[QStringLiteral("w3")] = QStringLiteral("j-old");
            client->jobEndsAt[QStringLiteral("j-old")] = 65000;
        }
        // The clock stood at 10,010 ms and now shows 61,990 ms.
        advance(51980ms);  // just before 62 s
        QVERIFY(nextSends->at.isEmpty());
        advance(10ms);
        QCOMPARE(client->lookups.size(), 2);
        // 2000 + 60,000 = 62,000 ms: the grace counts from the moment the submission failed.
        // Counted from the first lookup it would end at 70,000 ms.
        QCOMPARE(client->lookups[1].second, 62000);
        advance(100ms);
        if (foundLater) {
            QVERIFY(nextSends->at.isEmpty());
            // Once the second lookup has found a key, the drain treats it like any known job and
            // waits for it to end at 65,000 ms.
            QCOMPARE(client->waits, QStringList{QStringLiteral("j-old")});
            advance(3000ms);
            QCOMPARE(nextSends->at.size(), 1);
            QVERIFY(nextSends->at[0] >= 65000);
        } else {
            QCOMPARE(nextSends->at.size(), 1);
            // Two misses are taken as proof enough that no job exists, so there was nothing to
            // wait for and the new route went straight after the grace.
            QVERIFY(client->waits.isEmpty());
        }
        advance(100ms);
        QCOMPARE(r->value, QStringLiteral("j-new"));
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 1);  // only the new route's own
    }

    // After a sign-in change the old client stack is closed: the new route's
    // drain looks the old route's unsettled submission up through its own
    // client, and the new route goes.
    void drainLooksUpThroughTheClaimersClient() {
        auto before = std::make_shared<FakeRouteClient>(*_clock);
        // The key is the same as in the later claim; only the client changes, as it does when the
        // same media goes on under a new sign-in.
        auto old = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), before);
        auto sends = std::make_shared<Sends>();
        auto failed = submit(old, before, QStringLiteral("w0"), 100, QStringLiteral("-"), sends,
                             [] { throw OvApiException(0, QStringLiteral("request_timeout")); });
        advance(100ms);
        QCOMPARE(failed->value, QStringLiteral("api:request_timeout"));
        // From here on a lookup through the old client would fail with a network error. It would
        // still be recorded, which makes the empty list below a real proof.
        before->closed = true;

        auto after = std::make_shared<FakeRouteClient>(*_clock);
        after->windowJobs[QStringLiteral("w0")] = QStringLiteral("j-old");
        // The job is already known to the new client's service and ends at 1000 ms, so the first
        // lookup finds it and no 60 s grace is needed. The 2 s advance would be too short for one.
        after->jobEndsAt[QStringLiteral("j-old")] = 1000;
        auto next = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), after);
        auto nextSends = std::make_shared<Sends>();
        auto r = submit(next, after, QStringLiteral("w0"), 10, QStringLiteral("j-new"), nextSends);
        advance(2s);
        QVERIFY(before->lookups.isEmpty());
        QCOMPARE(after->lookups.size(), 1);
        QCOMPARE(after->waits, QStringList{QStringLiteral("j-old")});
        QCOMPARE(r->value, QStringLiteral("j-new"));
    }

    // Refusals after which the service holds no job need no lookup and no wait.
    void definitelyRejected_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("rejected");
        // These statuses settle the matter whatever the code says: the request was refused and no
        // job came of it.
        for (int s : {400, 401, 403, 404, 409, 413, 422})
            QTest::addRow("%d", s) << s << QStringLiteral("http_%1").arg(s) << true;
        // For 429 the code decides. This one is a final refusal, while the rate limit in the next
        // row leaves the outcome open and is handled like a 503 or a timeout.
        QTest::newRow("429 gap retry limited") << 429 << "gap_retry_limited" << true;
        QTest::newRow("429 rate limited") << 429 << "rate_limited" << false;
        QTest::newRow("503") << 503 << "http_503" << false;
        QTest::newRow("timeout") << 0 << "request_timeout" << false;
    }
    void definitelyRejected() {
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(bool, rejected);
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto old = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        auto failed = submit(old, client, QStringLiteral("w0"), 100, QStringLiteral("-"), sends,
                             [status, code] { throw OvApiException(status, code); });
        advance(100ms);
        QCOMPARE(failed->value, QStringLiteral("api:") + code);
        // A definite refusal is dropped at once. Any other failure stays pending until a later
        // drain has cleared it up.
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), rejected ? 0 : 1);

        auto next = _gate->claim(QStringLiteral("m"), QStringLiteral("track|m||en"), client);
        auto nextSends = std::make_shared<Sends>();
        submit(next, client, QStringLiteral("w0"), 10, QStringLiteral("t0"), nextSends);
        advance(10ms);
        // After a refusal there is nothing to drain and the new route sends within 10 ms.
        // Otherwise the first lookup misses, since the fake knows no jobs here, and the send is
        // held for the rest of the grace.
        QCOMPARE(nextSends->at.size(), rejected ? 1 : 0);
        QCOMPARE(client->lookups.size(), rejected ? 0 : 1);
    }

    void releasedTicketSendsNothing() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto ticket = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        _gate->release(*ticket);
        // The second release must neither fail nor touch the group again.
        _gate->release(*ticket);  // nothing more
        auto sends = std::make_shared<Sends>();
        auto r = submit(ticket, client, QStringLiteral("w0"), 10, QStringLiteral("j"), sends);
        advance(100ms);
        QCOMPARE(r->value, QStringLiteral("state:translation_route_superseded"));
        QVERIFY(sends->at.isEmpty());
        // The refused submission must not bring the group back to life after the release has
        // removed it.
        QVERIFY(!_gate->hasGroup(QStringLiteral("m")));
    }

    void validationRefusesStaleMaterial() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto ticket = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        // The validation answers false, so the gate refuses before sending. The error differs from
        // the one for a superseded route, because the ticket itself is still current.
        auto stale = submit(ticket, client, QStringLiteral("w0"), 10, QStringLiteral("j"), sends, {},
                            [] { return answer(false); });
        auto fresh = submit(ticket, client, QStringLiteral("w1"), 10, QStringLiteral("j1"), sends, {},
                            [] { return answer(true); });
        advance(100ms);
        QCOMPARE(stale->value, QStringLiteral("state:translation_source_changed"));
        QCOMPARE(fresh->value, QStringLiteral("j1"));
        // Only the fresh window was sent. One refused submission doesn't harm the others on the
        // same ticket.
        QCOMPARE(sends->at.size(), 1);
    }

    void sendErrorsPassUnchanged() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto ticket = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        // Not an API error, so the gate can't tell what it means for the service. The caller gets
        // it unchanged, and the submission stays pending like one with an unknown outcome.
        auto r = submit(ticket, client, QStringLiteral("w0"), 10, QStringLiteral("j"), sends,
                        [] { throw std::runtime_error("disk full"); });
        advance(100ms);
        QCOMPARE(r->value, QStringLiteral("other:disk full"));
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 1);
    }

    // An old job that never ends within the limit: the new route's
    // submissions fail with the drain's error, and the next claim of the same
    // route starts a fresh drain instead of reusing the failed one.
    void failedDrainIsNotReused_data() {
        QTest::addColumn<bool>("hangs");
        QTest::addColumn<qint64>("failsAt");
        QTest::addColumn<QString>("failure");
        // The drain starts at 10 ms and gives the client 300 s. With limitShare 0.5 the client
        // gives up after 150,000 ms, at 150,010 ms, and its own error reaches the caller.
        QTest::newRow("job wait gives up") << false << qint64(150010) << "api:job_wait_timeout";
        // This client ignores its limit, so the gate's own limit has to end the drain: 10 +
        // 300,000 = 300,010 ms.
        QTest::newRow("drain limit passes") << true << qint64(300010) << "timeout:translation_route_drain_timeout";
    }
    void failedDrainIsNotReused() {
        QFETCH(bool, hangs);
        QFETCH(qint64, failsAt);
        QFETCH(QString, failure);
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        client->hangs = hangs;
        // Lets the client give up well before the gate does; otherwise the two failures would fall
        // together and could not be told apart.
        client->limitShare = 0.5;
        auto old = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        // This job has no entry in the end table, so it runs until the test gives it one.
        submit(old, client, QStringLiteral("w0"), 10, QStringLiteral("stuck"), sends);
        advance(10ms);

        auto next = _gate->claim(QStringLiteral("m"), QStringLiteral("track|m||en"), client);
        auto r = submit(next, client, QStringLiteral("w0"), 10, QStringLiteral("t0"), sends);
        // Stops exactly one millisecond before the expected failure, so the two checks around the
        // next step pin it to that instant.
        advance(std::chrono::milliseconds(failsAt - 1 - now()));
        QVERIFY(!r->done);
        advance(1ms);
        QVERIFY(r->done);
        QCOMPARE(r->value, failure);
        // Only the old route's send. A failed drain must not let the waiting submission through,
        // because the old job may still be running.
        QCOMPARE(sends->at.size(), 1);

        auto again = _gate->claim(QStringLiteral("m"), QStringLiteral("track|m||en"), client);
        // Key and identity are unchanged, which would normally join the existing route as in
        // sameRouteSameIdentityShares. The failed drain is what forces a new generation here.
        QCOMPARE(again->generation, next->generation + 1);
        QVERIFY(again->drain != next->drain);
        // The stuck job ends; the fresh drain lets the route go.
        client->hangs = false;
        // Ends the job at the present time, so the fresh drain sees it as terminal as soon as it
        // asks. The 500 ms below leave room for the polling step.
        client->jobEndsAt[QStringLiteral("stuck")] = now();
        auto ok = submit(again, client, QStringLiteral("w0"), 10, QStringLiteral("t1"), sends);
        advance(500ms);
        QCOMPARE(ok->value, QStringLiteral("t1"));
    }

    // Three claims in a row: the middle route is overtaken while it drains.
    void overtakenDrain() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        client->jobEndsAt[QStringLiteral("a0")] = 3000;
        auto a = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        submit(a, client, QStringLiteral("w0"), 10, QStringLiteral("a0"), sends);
        advance(100ms);
        // Only the source language differs, and that is enough for a new route.
        auto b = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m|fr|en"), client);
        auto rb = submit(b, client, QStringLiteral("w0"), 10, QStringLiteral("b0"), sends);
        advance(100ms);
        auto c = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m|de|en"), client);
        auto rc = submit(c, client, QStringLiteral("w0"), 10, QStringLiteral("c0"), sends);
        // Now at 3200 ms, past the end of a0. Route b was claimed at 100 ms and overtaken at 200
        // ms, while both were still waiting for that job.
        advance(3000ms);
        QCOMPARE(rb->value, QStringLiteral("state:translation_route_superseded"));
        QCOMPARE(rc->value, QStringLiteral("c0"));
        // The sends of a0 and c0. The one for b0 never started, so the service gets no job for a
        // route nobody wants any more.
        QCOMPARE(sends->at.size(), 2);
    }

    // The group is forgotten once its last ticket went and its submissions
    // settled; a claim in between keeps it.
    void releaseCleansUp() {
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        // Released at 100 ms, this route still has a running job until 2000 ms, so the group can't
        // go with its ticket.
        client->jobEndsAt[QStringLiteral("j0")] = 2000;
        auto first = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        auto sends = std::make_shared<Sends>();
        submit(first, client, QStringLiteral("w0"), 10, QStringLiteral("j0"), sends);
        advance(100ms);
        _gate->release(*first);
        advance(500ms);
        QVERIFY(_gate->hasGroup(QStringLiteral("m")));  // j0 still running
        auto second = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        // The clock goes from 600 to 2600 ms. In between j0 ends and the clean-up that the first
        // release started gets its chance, but it must leave a group alone that has been claimed
        // again.
        advance(2000ms);
        QVERIFY(_gate->hasGroup(QStringLiteral("m")));  // the claim raised the epoch
        _gate->release(*second);
        advance(500ms);
        // Now the group has no ticket and no pending submission: j0 was settled while the second
        // ticket was held, so nothing is left to wait for.
        QVERIFY(!_gate->hasGroup(QStringLiteral("m")));
    }

    void typedSubmit() {
        // A result type of the test's own. The gate has to read its jobKey to track the
        // submission, as the call to markTerminal with "k9" shows.
        struct Submitted {
            QString jobKey;
            bool accepted = false;
        };
        auto client = std::make_shared<FakeRouteClient>(*_clock);
        auto ticket = _gate->claim(QStringLiteral("m"), QStringLiteral("asr|m||en"), client);
        std::optional<Submitted> got;
        // The lambda captures nothing and takes all it needs as parameters, because a coroutine
        // keeps its parameters but not the captures of its lambda. The gate and the result are
        // references and have to outlive the task; here both do, as the send answers without
        // waiting.
        auto run = [](RouteGate& gate, std::shared_ptr<RouteTicket> t, std::shared_ptr<FakeRouteClient> c,
                      std::optional<Submitted>& out) -> QCoro::Task<> {
            // Kept as a local of the coroutine, so it stays alive while the submission is awaited.
            std::function<QCoro::Task<Submitted>()> send = []() -> QCoro::Task<Submitted> {
                co_return Submitted{QStringLiteral("k9"), true};
            };
            WindowQuery query;
            query.mediaId = QStringLiteral("w0");
            auto task = gate.submit<Submitted>(t, c, query, false, send);
            out = co_await std::move(task);
        };
        _running.push_back(run(*_gate, ticket, client, got));
        advance(10ms);
        QVERIFY(got);
        QCOMPARE(got->jobKey, QStringLiteral("k9"));
        QVERIFY(got->accepted);
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 1);
        _gate->markTerminal(*ticket, QStringLiteral("k9"));
        QCOMPARE(_gate->pendingCount(QStringLiteral("m")), 0);
    }

    void materialKey_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("source");  // "-" none
        QTest::addColumn<QString>("key");
        // With no stated language the field stays empty. The key of the offline store writes
        // "auto" in that place, so the two kinds of key are not interchangeable.
        QTest::newRow("audio, detected") << "asr" << "-" << "asr|m1||zh-CN";
        QTest::newRow("audio, stated") << "asr" << "ja" << "asr|m1|ja|zh-CN";
        QTest::newRow("track") << "track" << "-" << "track|m1||zh-CN";
    }
    void materialKey() {
        QFETCH(QString, route);
        QFETCH(QString, source);
        QFETCH(QString, key);
        const auto language = source == u'-' ? std::nullopt : std::optional<QString>(source);
        QCOMPARE(routeMaterialKey(route, QStringLiteral("m1"), language, QStringLiteral("zh-CN")), key);
    }

    void group_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("audioMediaId");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("group");
        const QString none = QStringLiteral("-");
        // The group decides which routes have to wait for each other. A local file is grouped by
        // its media id if it has one, as in the next row, and by its path otherwise.
        QTest::newRow("local file without media id") << none << false << "/v/a.mp4" << none << none << "/v/a.mp4";
        QTest::newRow("local file with media id") << none << false << "/v/a.mp4" << "private-content:x" << none
                                                  << "private-content:x";
        // The page wins over the source address, and its query and fragment are cut off, so
        // different links to one page fall into the same group.
        QTest::newRow("web page without query")
            << "https://ex.org/w?v=1#t" << true << "http://127.0.0.1:5/s/1/t/media" << none << none
            << "https://ex.org/w";
        QTest::newRow("web origin when no page") << none << true << "http://127.0.0.1:5/s" << none
                                                 << "https://ex.org/o?x" << "https://ex.org/o";
        // A page that can't be read as a web address is used as it stands. It still wins over the
        // source.
        QTest::newRow("web page that is no address") << "not an address" << true << "/v/a.mp4" << none << none
                                                     << "not an address";
        // The last resort when neither a page nor an origin is known: the source itself, again
        // without its query, so a changed signature doesn't split the group.
        QTest::newRow("web source only") << none << true << "https://cdn.ex/v.m3u8?sig=1" << none << none
                                         << "https://cdn.ex/v.m3u8";
    }
    void group() {
        QFETCH(QString, page);
        QFETCH(bool, web);
        QFETCH(QString, source);
        QFETCH(QString, audioMediaId);
        QFETCH(QString, origin);
        QFETCH(QString, group);
        const auto opt = [](const QString& s) { return s == u'-' ? std::nullopt : std::optional<QString>(s); };
        QCOMPARE(routeGroupFor(opt(page), web, source, opt(audioMediaId), opt(origin)), group);
    }

    void drainFailures() {
        QVERIFY(isRouteDrainFailure(RouteGateTimeout(kRouteDrainTimeout)));
        // The type alone isn't enough: the message has to match as well. The same goes for the
        // state errors below, where only the one about the old route counts as a drain failure.
        QVERIFY(!isRouteDrainFailure(RouteGateTimeout(QStringLiteral("other"))));
        QVERIFY(isRouteDrainFailure(RouteGateStateError(kOldRouteNotTerminal)));
        QVERIFY(!isRouteDrainFailure(RouteGateStateError(kRouteSuperseded)));
        QVERIFY(!isRouteDrainFailure(RouteGateStateError(kRouteSourceChanged)));
        QVERIFY(!isRouteDrainFailure(OvApiException(0, QStringLiteral("job_wait_timeout"))));
    }

    // The other tests use gates of their own. This one only checks that every call hands out the
    // same object, since routes can wait for each other only within one gate.
    void oneAppGate() { QCOMPARE(&appRouteGate(), &appRouteGate()); }
};

OV_TEST_MAIN(TestRouteGate)
#include "test_route_gate.moc"
