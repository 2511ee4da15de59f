// The gateway's upstream side: the road on a fake clock with scripted
// transports, the fallback transport and the native transport.

#include "tests/gateway_core/test_gateway_core.h"

// ---------------------------------------------------------------- upstream road

void TestGatewayCore::hedgeDelay_data() {
    QTest::addColumn<QList<int>>("samples");
    QTest::addColumn<int>("delayMs");
    // With no recorded times the delay is 12000 ms, the moment at which hedgeAfterTwelveSeconds
    // and the trickle case expect their second call.
    QTest::newRow("no samples") << QList<int>{} << 12000;
    // With samples the delay is three times their median: 1000, 2000, 4000 have median 2000, so
    // the hedge waits 6000 ms.
    QTest::newRow("median 2000") << QList<int>{1000, 2000, 4000} << 6000;
    QTest::newRow("5000 only") << QList<int>{5000} << 15000;
    // Samples arrive unsorted here. In order they are 100, 1000, 2500, 3000; the upper of the two
    // middle values is 2500, and three times that is 7500. Taking the lower one would give 3000,
    // and averaging the two would give 5250.
    QTest::newRow("even count: upper middle") << QList<int>{1000, 3000, 2500, 100} << 7500;
}

void TestGatewayCore::hedgeDelay() {
    QFETCH(QList<int>, samples);
    QFETCH(int, delayMs);
    RoadFixture f;
    for (int ms : samples)
        f.source->recordMs(ms);
    // Rounding up to whole milliseconds makes the duration comparable with the integer column,
    // whatever unit hedgeDelay returns.
    QCOMPARE(std::chrono::ceil<std::chrono::milliseconds>(f.source->hedgeDelay(6000ms)).count(), delayMs);
}

// Covers the two sample stores a source keeps, response times and transfer rates, and the
// steadiness test that reads the rates. The source is driven directly, without a request.
void TestGatewayCore::samplesKeepTheNewest() {
    RoadFixture f;
    for (int i = 1; i <= 12; ++i)
        f.source->recordMs(i);
    // Twelve times go in and nine stay, so 1, 2 and 3 have been dropped from the front and 4 is
    // now the oldest.
    QCOMPARE(f.source->recentMs.size(), size_t(9));
    QCOMPARE(f.source->recentMs.front(), 4);
    // Both calls must leave the store empty. The first is one byte short of the 131072 needed for
    // a meaningful rate; the second is large enough but took zero milliseconds, which has no
    // usable rate.
    f.source->recordRate(131071, 10);
    f.source->recordRate(131072, 0);
    QVERIFY(f.source->recentRates.empty());
    f.source->recordRate(131072, 1024);
    // Rates are kept in bytes per millisecond: 131072 / 1024 = 128.
    QCOMPARE(f.source->recentRates.front(), 128.0);
    // The limit lies at a third of the stored rate. 128 * 1000 / 3 is 42666 bytes in 1000 ms, so
    // 42766 bytes count as steady and 42566 do not.
    QVERIFY(f.source->steady(128 * 1000 / 3 + 100, 1000));
    QVERIFY(!f.source->steady(128 * 1000 / 3 - 100, 1000));
}

// The first native read hangs and the second is scripted to answer. One millisecond before the
// 12000 ms delay there is still a single call; at the delay a second one starts beside the first
// and its answer settles the request.
void TestGatewayCore::hedgeAfterTwelveSeconds() {
    RoadFixture f;
    f.native->script = {Step::fail(Step::Hang), Step::ok(200)};
    auto pending = f.request(0, 1000);
    f.clock.advance(11999ms);
    QCOMPARE(f.native->mediaCalls(), 1);
    f.clock.advance(1ms);
    QVERIFY(pending.isDone());
    QCOMPARE(f.native->callTimes.value(1), 12000);
    QCOMPARE(pending.result().status, 200);
    QCOMPARE(f.gateway->stats.hedgedRequests, 1);
    // Both legs count as upstream requests, although the caller made one request and only one
    // hedge was started.
    QCOMPARE(f.gateway->stats.upstreamRequests, 2);
    const Event* e = f.log.last("gateway_upstream");
    QVERIFY(e);
    QCOMPARE(e->props["hedged"].get<bool>(), true);
    // The event carries the range as the caller passed it, 0 and 1000, not the last byte included.
    QVERIFY(e->props["range"].get<std::string>() == "0-1000");
    QVERIFY(e->props["transport"].get<std::string>() == "native>webview");
    QVERIFY(e->props["host"].get<std::string>() == "cdn.example");
}

// Destroying the gateway must end a read that is still waiting on its peer, and the caller must
// see a failure and not wait forever.
void TestGatewayCore::gatewayEndAbortsReadsOnAPeer() {
    RoadFixture f;
    f.native->otherwise = Step::fail(Step::Hang);
    auto pending = f.request(0, 1000);
    f.clock.advance(1000ms);
    QVERIFY(!pending.isDone());
    QCOMPARE(f.native->running, 1);
    // The clock stands still: only the gateway's end can end the read.
    f.gateway.reset();
    // Waits for both scripted transports to finish their reads, so that no suspended read outlives
    // the fixture.
    QVERIFY(settleReads({f.native.get(), f.fallback.get()}));
    QVERIFY(pending.isDone());
    QVERIFY(pending.failed());
}

// Runs the real native transport against a local server on the system clock. An abort must end the
// reads in progress without leaving the transport unusable for those that follow.
void TestGatewayCore::nativeAbortEndsASilentPeersRead() {
    // A peer that takes the connection and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // Only counts the connections. The sockets are children of the server, which deletes them, so
    // these pointers must not be deleted here.
    std::vector<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            held.push_back(socket);
    });
    auto transport = makeNativeTransport();
    const QUrl target(QStringLiteral("http://127.0.0.1:%1/v").arg(silent.serverPort()));
    // The deadline is an hour away, so a timeout cannot be what ends the read within this test.
    auto pending = Pending<UpstreamResponse>::start(
        transport->fetchBy(target, Clock::system().monotonicMs() + 3'600'000, std::nullopt, std::nullopt));
    // The abort has to wait until the connection has arrived; earlier it would not exercise a read
    // that is already waiting on its peer.
    QTRY_COMPARE(held.size(), size_t(1));
    QVERIFY(!pending.isDone());
    transport->abortReads();
    QTRY_VERIFY(pending.isDone());
    QVERIFY(pending.failed());
    // Later reads are not touched.
    auto next = Pending<UpstreamResponse>::start(
        transport->fetchBy(target, Clock::system().monotonicMs() + 3'600'000, std::nullopt, std::nullopt));
    QTRY_COMPARE(held.size(), size_t(2));
    QVERIFY(!next.isDone());
    // Ends the second read too, so it is finished before the transport and the server go out of
    // scope.
    transport->abortReads();
    QTRY_VERIFY(next.isDone());
}

// Two socket failures are retried on the native transport and the third try succeeds. The first
// run matters: once the host has answered natively, its failures are retried there and not handed
// to the fallback.
void TestGatewayCore::retries() {
    RoadFixture f;
    f.run();  // the host answers natively from now on
    const qint64 t0 = f.clock.monotonicMs();
    f.native->script = {Step::fail(Step::Socket), Step::fail(Step::Socket), Step::ok(206)};
    auto pending = f.request();
    QVERIFY(advanceUntil(f.clock, pending, 5000, 1));
    QCOMPARE(pending.result().status, 206);
    QCOMPARE(f.log.count("gateway_upstream_retry"), 2);
    // mid(1) skips the call of the warm-up run. The pauses double: the first retry comes 300 ms
    // after the start, the second 600 ms after that, at 900 ms.
    QCOMPARE(f.native->callTimes.mid(1), (QList<qint64>{t0, t0 + 300, t0 + 900}));
    QCOMPARE(f.fallback->mediaCalls(), 0);
}

void TestGatewayCore::failuresPassedOn_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("retryEvents");
    QTest::addColumn<QString>("reason");
    // Three tries in all, hence two retry events: the third failure goes to the caller without
    // another event.
    QTest::newRow("third socket failure") << int(Step::Socket) << 3 << 2 << "socket";
    // The kind -1 stands for an error page, which is an answer and not a failure kind. Neither it
    // nor the refusal in the next row is retried.
    QTest::newRow("error page") << -1 << 1 << 0 << "html";
    QTest::newRow("upstream exception") << int(Step::Refused) << 1 << 0 << "451";
}

// Counterpart to retries: these failures reach the caller after the number of native calls given
// in the row, with the reason text that FallbackTransport::_reason derives from the exception.
void TestGatewayCore::failuresPassedOn() {
    QFETCH(int, kind);
    QFETCH(int, calls);
    QFETCH(int, retryEvents);
    QFETCH(QString, reason);
    RoadFixture f;
    f.run();
    // Sets the standing answer and not a script, so that each retry meets the same failure.
    f.native->otherwise = kind < 0 ? Step::page() : Step::fail(Step::Kind(kind));
    auto pending = f.request();
    QVERIFY(advanceUntil(f.clock, pending, 10000));
    QVERIFY(pending.failed());
    // One call is subtracted for the warm-up run, which had to succeed.
    QCOMPARE(f.native->mediaCalls() - 1, calls);
    QCOMPARE(f.log.count("gateway_upstream_retry"), retryEvents);
    QCOMPARE(FallbackTransport::_reason(pending.error()), reason);
    // The two counters are added because the kind of failure decides which one rises. The sum of 1
    // holds even for three tries: a request is counted once, not once per try.
    QCOMPARE(f.source->diagnostics.upstreamErrors + f.source->diagnostics.upstreamBad, 1);
}

void TestGatewayCore::refusalPause_data() {
    QTest::addColumn<int>("probeStatus");
    QTest::newRow("probe answered") << 200;
    QTest::newRow("probe refused") << 403;
}

// After a success, a 403 reaches its caller but also pauses the source for 20 s. Requests made
// meanwhile are held back. When the pause ends one of them goes out as a probe, and its answer
// decides whether the rest proceed or the source stops.
void TestGatewayCore::refusalPause() {
    QFETCH(int, probeStatus);
    RoadFixture f(20s);
    f.run();
    f.native->script = {Step::ok(403)};
    QCOMPARE(f.run().status, 403);
    QCOMPARE(f.log.count("gateway_source_paused"), 1);
    QVERIFY(f.source->pausedUntil.has_value());

    const int callsBefore = f.native->mediaCalls();
    // The second answer is for the request that waited behind the probe. It is used only when the
    // probe succeeds; after a refused probe it stays in the script.
    f.native->script = {Step::ok(probeStatus), Step::ok(200)};
    auto b = f.request();
    auto c = f.request();
    f.clock.advance(19990ms);
    // 19990 ms into the pause neither request has reached the network. The next 20 ms step over
    // its end at 20000 ms.
    QCOMPARE(f.native->mediaCalls(), callsBefore);
    f.clock.advance(20ms);
    if (probeStatus == 200) {
        QVERIFY(advanceUntil(f.clock, b, 1000));
        QVERIFY(advanceUntil(f.clock, c, 1000));
        QCOMPARE(b.result().status, 200);
        QCOMPARE(c.result().status, 200);
        // An answered probe lifts the pause and lets the second request through, so both callers
        // get a 200.
        QVERIFY(!f.source->pausedUntil);
        QCOMPARE(f.gateway->stoppedStatus(f.local), std::nullopt);
    } else {
        QVERIFY(advanceUntil(f.clock, b, 1000));
        QVERIFY(advanceUntil(f.clock, c, 1000));
        // Exactly one further call: the probe. The other request must not try the refused host for
        // itself.
        QCOMPARE(f.native->mediaCalls(), callsBefore + 1);
        QCOMPARE(f.log.count("gateway_source_expired"), 1);
        QCOMPARE(f.gateway->stoppedStatus(f.local), 403);
        // Which of the two becomes the probe is left open. The probe returns its 403 as a normal
        // result, so the request that failed with an exception is the one that waited.
        const bool bProbe = !b.failed();
        const Pending<UpstreamResponse>& waiter = bProbe ? c : b;
        QVERIFY(waiter.failed());
        QCOMPARE(failureText(waiter.error()), QStringLiteral("upstream refused (source stopped)"));
        // Later requests fail at once, before any network use.
        auto later = f.request();
        QVERIFY(later.isDone() && later.failed());
        QCOMPARE(f.native->mediaCalls(), callsBefore + 1);
    }
}

// With a pause of zero, refusals are counted instead: the third 403 or 410 in a row stops the
// source, and a success in between starts the count again.
void TestGatewayCore::refusalsWithoutPause() {
    RoadFixture f(0ms);
    f.run();
    // Plays one run per status and returns the stop status afterwards. The fixture is shared
    // between calls, so the refusal count carries over from one list to the next.
    const auto statusesGive = [&](QList<int> statuses) {
        for (int s : statuses) {
            f.native->script = {Step::ok(s)};
            f.run();
        }
        return f.gateway->stoppedStatus(f.local);
    };
    // Four 429 answers neither stop the source nor add to the count; otherwise the 403 and 410
    // that open the next list would already stop it.
    QCOMPARE(statusesGive({429, 429, 429, 429}), std::nullopt);
    // Two refusals, a 200 that clears them, then two more: the count stands at 2 when this list
    // ends.
    QCOMPARE(statusesGive({403, 410, 200, 403, 403}), std::nullopt);
    QCOMPARE(f.log.count("gateway_source_paused"), 0);
    // This 410 is the third refusal in a row, after the two 403 left over from the line before.
    // The status reported is that of the last refusal.
    QCOMPARE(statusesGive({410}), 410);
    QCOMPARE(f.log.count("gateway_source_expired"), 1);
}

// Refusals from a source that has never succeeded are passed on without consequence. Both
// transports refuse, so that no fallback answer can count as a success.
void TestGatewayCore::refusalBeforeSuccess() {
    RoadFixture f(20s);
    f.native->otherwise = Step::ok(403);
    f.fallback->otherwise = Step::ok(403);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(f.run().status, 403);
    QVERIFY(!f.source->pausedUntil);
    QCOMPARE(f.gateway->stoppedStatus(f.local), std::nullopt);
}

// A source that is refused after its first success but before playback is confirmed is reported
// separately. Here a single 410 stops it at once, without waiting out the 20 s.
void TestGatewayCore::refusedBeforePlayback() {
    RoadFixture f(20s, true);
    std::optional<double> stoppedAt;
    int stoppedWith = 0;
    f.source->onStopped = [&](std::optional<double> playhead, int status) {
        stoppedAt = playhead;
        stoppedWith = status;
    };
    f.gateway->updatePlayhead(f.local, 42.0);
    f.run();
    f.clock.advance(5000ms);
    f.native->script = {Step::ok(410)};
    f.run();
    QCOMPARE(f.gateway->stoppedStatus(f.local), 410);
    QCOMPARE(f.gateway->refusedBeforePlayback(f.local), 410);
    // The 5000 ms by which the clock was moved between the good answer and the 410; a pause before
    // the stop would have made this larger.
    QCOMPARE(f.gateway->stoppedAfter(f.local), 5000);
    // The callback receives the playhead last given to updatePlayhead, together with the refusing
    // status.
    QCOMPARE(stoppedAt, 42.0);
    QCOMPARE(stoppedWith, 410);
    // Confirming playback withdraws only the refused-before-playback answer. The source itself
    // stays stopped with 410.
    f.gateway->confirmPlayback(f.local);
    QCOMPARE(f.gateway->refusedBeforePlayback(f.local), std::nullopt);
    QCOMPARE(f.gateway->stoppedStatus(f.local), 410);
}

// With hedgeSteady on, a slow body that keeps arriving at a fair rate is left alone past the hedge
// delay, while a body that barely moves still gets a second call.
void TestGatewayCore::steadyStreamIsNotHedged() {
    RoadFixture f;
    f.gateway->hedgeSteady = [] { return true; };
    // 2,000,000 bytes in 30 pieces over 30 s is about 67 bytes per millisecond. The read is still
    // going at the 12 s mark, where a silent one would be hedged.
    Step slow = Step::ok(200, 30000);
    slow.body = QByteArray(2'000'000, 'x');
    slow.pieces = 30;
    f.native->script = {slow};
    QCOMPARE(f.run(40000).status, 200);
    QCOMPARE(f.native->mediaCalls(), 1);
    QCOMPARE(f.gateway->stats.hedgedRequests, 0);
    // The finished body is above the 131072 bytes that recordRate asks for, so it leaves one rate
    // sample.
    QCOMPARE(f.source->recentRates.size(), size_t(1));
    // A small body says nothing about the rate.
    f.native->script = {Step::ok(200, 10)};
    f.run();
    QCOMPARE(f.source->recentRates.size(), size_t(1));
    // A trickle is hedged.
    RoadFixture g;
    g.gateway->hedgeSteady = [] { return true; };
    // 1000 bytes over 60 s is about 0.017 bytes per millisecond. Bytes do arrive, but far too few
    // to hold off the hedge at 12000 ms.
    Step trickle = Step::ok(200, 60000);
    trickle.body = QByteArray(1000, 'x');
    trickle.pieces = 10;
    g.native->script = {trickle, Step::ok(200)};
    QCOMPARE(g.run(70000).status, 200);
    QCOMPARE(g.gateway->stats.hedgedRequests, 1);
    QCOMPARE(g.native->callTimes.value(1), 12000);
}

// Checks the race between the legs of a hedged request, with hand-settled Pending objects as legs.
// Copies share their state, so settling the local object settles the leg inside the race.
void TestGatewayCore::firstOk() {
    Pending<UpstreamResponse> failing;
    Pending<UpstreamResponse> notFound;
    auto racing = MediaGateway::_firstOk({failing, notFound});
    Pending<UpstreamResponse> outcome = Pending<UpstreamResponse>::start(std::move(racing));
    failing.fail(std::make_exception_ptr(UpstreamException("gone")));
    // One failed leg must not settle the race while another is still open.
    QVERIFY(!outcome.isDone());
    UpstreamResponse r;
    r.status = 404;
    notFound.resolve(r);
    QVERIFY(outcome.isDone());
    // A 404 is still an answer, so with the other leg failed it is returned and not turned into an
    // exception.
    QCOMPARE(outcome.result().status, 404);

    Pending<UpstreamResponse> a, b;
    Pending<UpstreamResponse> both = Pending<UpstreamResponse>::start(MediaGateway::_firstOk({a, b}));
    a.fail(std::make_exception_ptr(UpstreamException("first")));
    b.fail(std::make_exception_ptr(UpstreamException("second")));
    // When every leg fails, the caller gets the error of the one that failed last.
    QCOMPARE(failureText(both.error()), QStringLiteral("second"));

    Pending<UpstreamResponse> slow, good;
    Pending<UpstreamResponse> won = Pending<UpstreamResponse>::start(MediaGateway::_firstOk({slow, good}));
    r.status = 206;
    good.resolve(r);
    // The good answer wins at once, although the other leg is still open.
    QCOMPARE(won.result().status, 206);
    // The loser's watcher ends with its leg.
    slow.fail(std::make_exception_ptr(UpstreamException("late")));
}

// A source runs three actions at a time. Later ones queue, and an urgent one goes ahead of a
// normal one that has waited longer. Each action notes its number when it starts and then holds
// its slot until its gate opens.
void TestGatewayCore::slotsUrgentFirst() {
    RoadFixture f;
    std::vector<PendingSignal> gates(5);
    QStringList order;
    std::vector<Pending<int>> runs;
    const auto launch = [&](int i, bool urgent) {
        // Copied so that the coroutine owns its handle; the copy shares its state with the entry
        // in gates, which the test resolves.
        PendingSignal gate = gates[i];
        std::function<QCoro::Task<int>()> action = [gate, i, &order]() -> QCoro::Task<int> {
            order << QString::number(i);
            co_await gate.wait();
            co_return i;
        };
        runs.push_back(Pending<int>::start(f.source->limited<int>(f.gateway->stats, action, urgent)));
    };
    launch(0, false);
    launch(1, false);
    launch(2, false);
    launch(3, false);
    launch(4, true);
    // Actions 0, 1 and 2 take the slots. 3 and the urgent 4 are queued and have not started.
    QCOMPARE(order, (QStringList{"0", "1", "2"}));
    gates[0].resolve(true);
    // The slot freed by 0 goes to 4, although 3 was queued before it. The next free slot then goes
    // to 3.
    QCOMPARE(order, (QStringList{"0", "1", "2", "4"}));
    gates[1].resolve(true);
    QCOMPARE(order, (QStringList{"0", "1", "2", "4", "3"}));
    // Opens the remaining gates so that all runs end. Gates 0 and 1 are already open, and
    // resolving them again changes nothing.
    for (auto& g : gates)
        g.resolve(true);
    QCOMPARE(f.gateway->stats.maxConcurrentUpstream, 3);
    // Back at zero, so every finished action has returned its slot.
    QCOMPARE(f.source->active, 0);
    QCOMPARE(runs[4].result(), 4);
}

// ---------------------------------------------------------------- fallback transport

void TestGatewayCore::errorPage_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<bool>("page");
    const QByteArray html = "<html>blocked</html>";
    // A start of -1 means that no range start was requested; errorPage turns it into an empty
    // optional.
    QTest::newRow("page") << 200 << QByteArray("text/html; charset=utf-8") << html << qint64(-1) << true;
    // Real media data is sometimes labelled as HTML. The first characters decide, and a byte order
    // mark before the playlist tag must not hide it. The caption row does the same with leading
    // spaces.
    QTest::newRow("playlist labelled html") << 200 << QByteArray("text/html; charset=utf-8")
                                            << QByteArray("\xEF\xBB\xBF#EXTM3U\n") << qint64(-1) << false;
    QTest::newRow("captions") << 200 << QByteArray("text/html") << QByteArray("  WEBVTT\n") << qint64(-1)
                              << false;
    QTest::newRow("dash") << 200 << QByteArray("TEXT/HTML") << QByteArray("<?xml?><MPD>") << qint64(-1)
                          << false;
    // A partial answer from the middle of a resource is not judged to be a page; one that starts
    // at byte 0 is.
    QTest::newRow("206 from 1000") << 206 << QByteArray("text/html") << html << qint64(1000) << false;
    QTest::newRow("206 from 0") << 206 << QByteArray("text/html") << html << qint64(0) << true;
    QTest::newRow("too large") << 200 << QByteArray("text/html") << QByteArray(262145, 'a') << qint64(-1)
                               << false;
    // 262144 bytes is the last size still accepted as a page; one byte more, in the row above, is
    // not. The body needs no HTML markup, plain text under this type is enough.
    QTest::newRow("largest") << 200 << QByteArray("text/html") << QByteArray(262144, 'a') << qint64(-1)
                             << true;
    // A single control byte marks the body as binary data and not as a page.
    QTest::newRow("control byte") << 200 << QByteArray("text/html") << QByteArray("<html>\x01") << qint64(-1)
                                  << false;
    QTest::newRow("empty") << 200 << QByteArray("text/html") << QByteArray() << qint64(-1) << false;
    QTest::newRow("video") << 200 << QByteArray("video/mp4") << html << qint64(-1) << false;
    QTest::newRow("403") << 403 << QByteArray("text/html") << html << qint64(-1) << false;
}

void TestGatewayCore::errorPage() {
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(qint64, start);
    QFETCH(bool, page);
    UpstreamResponse r;
    r.status = status;
    r.contentType = QString::fromLatin1(type);
    r.body = body;
    const std::optional<qint64> s = start < 0 ? std::nullopt : std::optional<qint64>(start);
    QCOMPARE(isErrorPageResponse(r, s), page);
}

// The native transport gets 4000 ms before the fallback is asked. As long as no host has ever
// answered natively, one native failure sends all hosts to the fallback.
void TestGatewayCore::fallbackRouting() {
    FakeClock clock;
    auto native = std::make_shared<ScriptedTransport>(clock);
    auto fallback = std::make_shared<ScriptedTransport>(clock);
    FallbackTransport t(native, fallback, 4000ms, clock);
    const auto fetch = [&](const QString& url) {
        auto pending = Pending<UpstreamResponse>::start(
            t.fetchBy(QUrl(url), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
        // Throws because QVERIFY returns without a value and so cannot be used in a lambda that
        // returns one.
        if (!advanceUntil(clock, pending, 60000))
            throw std::runtime_error("fetch did not settle");
        return pending;
    };
    // A slow first host moves to the fallback, and so does every later host.
    native->script = {Step::ok(200, 5000)};
    QCOMPARE(fetch("https://a.example/v").result().status, 200);
    QVERIFY(t.fallbackHosts.contains("a.example"));
    QCOMPARE(t.nativeFailure, QStringLiteral("timeout"));
    QVERIFY(t.usingFallback());
    QCOMPARE(fetch("https://b.example/v").result().status, 200);
    // Still one native call: b.example went straight to the fallback.
    QCOMPARE(native->mediaCalls(), 1);
    QCOMPARE(fallback->mediaCalls(), 2);
    // The summary puts n before the native reason and _p before the fallback's. The fallback
    // succeeded here, so its part is absent.
    QCOMPARE(t.failures(), QStringLiteral("ntimeout"));
    // The native read given up at the fallback delay still waits on its
    // peer; an abort ends it.
    QCOMPARE(native->running, 1);
    t.abortReads();
    QVERIFY(settleReads({native.get(), fallback.get()}));
}

// Follows the host sets through a series of fetches on one transport. The steps depend on each
// other, since each leaves behind the sets that decide where the next request goes.
void TestGatewayCore::fallbackHostSets() {
    FakeClock clock;
    auto native = std::make_shared<ScriptedTransport>(clock);
    auto fallback = std::make_shared<ScriptedTransport>(clock);
    FallbackTransport t(native, fallback, 4000ms, clock);
    const auto fetch = [&](const QString& url) {
        auto pending = Pending<UpstreamResponse>::start(
            t.fetchBy(QUrl(url), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
        advanceUntil(clock, pending, 60000);
        return pending;
    };
    // No host native: a fallback 404 is the answer.
    native->script = {Step::ok(404)};
    fallback->script = {Step::ok(404)};
    QCOMPARE(fetch("https://a.example/v").result().status, 404);
    QCOMPARE(t.fallbackFailure, QStringLiteral("404"));
    QCOMPARE(t.failures(), QStringLiteral("n404_p404"));
    // 416 counts as success and makes the host native.
    native->script = {Step::ok(416)};
    QCOMPARE(fetch("https://n.example/v").result().status, 200);  // a.example sent everyone to the fallback
    // Without this the native transport would not be asked again. The script is set anew on the
    // next line for the request that now reaches it.
    t.fallbackHosts.clear();
    native->script = {Step::ok(416)};
    QCOMPARE(fetch("https://n.example/v").result().status, 416);
    QVERIFY(t.nativeHosts.contains("n.example"));
    // A native host's 403 comes back unchanged, no fallback tried.
    const int fallbackCalls = fallback->mediaCalls();
    native->script = {Step::ok(403)};
    QCOMPARE(fetch("https://n.example/v").result().status, 403);
    QCOMPARE(fallback->mediaCalls(), fallbackCalls);
    // Another host native, this one's 500 and a failing fallback: the 500 answer.
    native->script = {Step::ok(500)};
    fallback->script = {Step::fail(Step::Socket)};
    // Both sides failed, and the native answer is preferred because the fallback has only a socket
    // error to offer. The host is remembered as one the fallback cannot serve.
    QCOMPARE(fetch("https://b.example/v").result().status, 500);
    QVERIFY(t.fallbackFailedHosts.contains("b.example"));
    QCOMPARE(t.failures(), QStringLiteral("n500_psocket"));
    // From then on b.example's refusals come back at once.
    native->script = {Step::ok(429)};
    const int before = fallback->mediaCalls();
    QCOMPARE(fetch("https://b.example/v").result().status, 429);
    QCOMPARE(fallback->mediaCalls(), before);
}

// When the native side gets an error page, both transports fetch a trace from the same host and
// their exit addresses are compared. The result is appended to the native reason: html, then
// ipsame.
void TestGatewayCore::errorPageComparesExits() {
    FakeClock clock;
    auto native = std::make_shared<ScriptedTransport>(clock);
    auto fallback = std::make_shared<ScriptedTransport>(clock);
    native->trace = QByteArray("fl=1\nip=192.0.2.7\nts=1\n");
    // Ends in a carriage return and line feed, unlike the native trace, so the addresses match
    // only if line endings are stripped.
    fallback->trace = QByteArray("ip=192.0.2.7\r\n");
    FallbackTransport t(native, fallback, 4000ms, clock);
    native->script = {Step::page()};
    auto pending = Pending<UpstreamResponse>::start(
        t.fetchBy(QUrl("https://a.example/v.mp4"), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
    QVERIFY(advanceUntil(clock, pending, 10000));
    QCOMPARE(pending.result().status, 200);
    QCOMPARE(t.failures(), QStringLiteral("nhtmlipsame"));
    QCOMPARE(native->calls.last().toString(), QStringLiteral("https://a.example/cdn-cgi/trace"));
}

void TestGatewayCore::traceAddress_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("address");
    QTest::newRow("v4") << 200 << QByteArray("fl=1\nip=203.0.113.5\nts=1\n") << "203.0.113.5";
    // A 206 is accepted as well as a 200, and the trailing space and carriage return are cut off.
    QTest::newRow("v6, carriage return") << 206 << QByteArray("ip=2001:db8::1 \r\n") << "2001:db8::1";
    QTest::newRow("first line wins") << 200 << QByteArray("ip=1.1.1.1\nip=2.2.2.2\n") << "1.1.1.1";
    // The key has to open a line; finding it inside a longer word yields no address.
    QTest::newRow("not at line start") << 200 << QByteArray("xip=1.2.3.4\n") << "";
    QTest::newRow("letters") << 200 << QByteArray("ip=example.com\n") << "";
    QTest::newRow("too short") << 200 << QByteArray("ip=1\n") << "";
    QTest::newRow("404") << 404 << QByteArray("ip=1.2.3.4\n") << "";
    // The address line takes 11 bytes and the filler 4090, 4101 together. The whole body is
    // rejected for its size, even though a valid address stands at its start.
    QTest::newRow("over 4096 bytes") << 200 << QByteArray("ip=1.2.3.4\n") + QByteArray(4090, 'x') << "";
}

void TestGatewayCore::traceAddress() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, address);
    UpstreamResponse r;
    r.status = status;
    r.body = body;
    QCOMPARE(traceExitAddress(r), address);
}

void TestGatewayCore::exitComparisonWithRealPeers_data() {
    QTest::addColumn<QByteArray>("otherExit");
    QTest::addColumn<QString>("summary");
    QTest::newRow("same") << QByteArray("203.0.113.5") << "nhtmlipsame_p404";
    QTest::newRow("different") << QByteArray("198.51.100.7") << "nhtmlipdiff_p404";
    // An IPv4 and an IPv6 address cannot be compared as same or different, so they get a result of
    // their own.
    QTest::newRow("other family") << QByteArray("2001:db8::1") << "nhtmlipfam_p404";
}

// Repeats the comparison over real connections. The native transport talks to site; the fallback
// is pointed at elsewhere, which reports the exit address from the row.
void TestGatewayCore::exitComparisonWithRealPeers() {
    QFETCH(QByteArray, otherExit);
    QFETCH(QString, summary);
    FakeService site;
    FakeService elsewhere;
    site.on("GET", "/v.mp4", FakeAnswer::text(200, "<html><body>Access denied</body></html>", "text/html"));
    site.on("GET", "/cdn-cgi/trace", FakeAnswer::text(200, "fl=1\nh=x\nip=203.0.113.5\nts=1\n"));
    elsewhere.on("GET", "/cdn-cgi/trace", FakeAnswer::text(200, "ip=" + otherExit + "\n"));
    FallbackTransport t(makeNativeTransport(),
                        std::make_shared<OtherOriginTransport>(QUrl(elsewhere.baseUrl())), 4s);
    const UpstreamResponse r =
        waitForOrThrow(t.fetchBy(site.url("/v.mp4"), Clock::system().monotonicMs() + 10000, {}, {}));
    // elsewhere serves only the trace path, so the fallback's try at the video gives the 404 that
    // is returned here and noted as _p404.
    QCOMPARE(r.status, 404);
    QCOMPARE(t.failures(), summary);
    QCOMPARE(site.count("/cdn-cgi/trace"), 1);
    QCOMPARE(elsewhere.count("/cdn-cgi/trace"), 1);
}

// ---------------------------------------------------------------- native transport

void TestGatewayCore::nativeTransport() {
    FakeMediaServer media;
    QByteArray bytes(300000, Qt::Uninitialized);
    // The pattern repeats only every 256 bytes, so a slice that is off by a few bytes does not
    // compare equal.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    media.serveBytes("/v.mp4", bytes, MediaOptions{.contentType = "video/mp4", .chunkBytes = 65536});
    NativeTransport transport(createHttpClient());
    qint64 reported = 0;
    int pieces = 0;
    // The end is exclusive: 1000 to 201000 asks for 200000 bytes and goes out as
    // bytes=1000-200999.
    const UpstreamResponse r = waitForOrThrow(transport.fetchWithProgress(
        media.url("/v.mp4"), Clock::system().monotonicMs() + 10000, 1000, 201000, [&](qint64 n) {
            reported += n;
            ++pieces;
        }));
    QCOMPARE(r.status, 206);
    QCOMPARE(r.total, qint64(300000));
    QCOMPARE(r.contentType, QStringLiteral("video/mp4"));
    QVERIFY(r.body == bytes.mid(1000, 200000));
    // The progress reports are increments, and their sum equals the body length. How many there
    // are depends on how the data arrives, so only a minimum is checked.
    QCOMPARE(reported, 200000);
    QVERIFY(pieces >= 1);
    const RecordedRequest sent = media.requests("/v.mp4").last();
    // Asks for the body without compression, so that byte positions and lengths refer to the media
    // itself.
    QCOMPARE(sent.header("accept-encoding"), QByteArray("identity"));
    QCOMPARE(sent.header("range"), QByteArray("bytes=1000-200999"));

    // A body over the cap fails the request.
    transport.setMaxBodyBytes(100000);
    QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(transport.fetch(media.url("/v.mp4"), {}, {})));
    // A past deadline fails at once.
    QVERIFY_THROWS_EXCEPTION(
        TimeoutError,
        waitForOrThrow(transport.fetchBy(media.url("/v.mp4"), Clock::system().monotonicMs() - 1, {}, {})));
}

void TestGatewayCore::outsideNumbers_data() {
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("refused");
    QTest::newRow("plain") << QByteArray("bytes 0-3/100") << qint64(100) << false;
    // A total of -1 in this table means that the server gave none, which is allowed and comes back
    // as an empty optional.
    QTest::newRow("unknown total") << QByteArray("bytes 0-3/*") << qint64(-1) << false;
    QTest::newRow("largest") << QByteArray("bytes 0-3/9223372036854775807")
                             << std::numeric_limits<qint64>::max() << false;
    // One more than the largest signed 64-bit value. It must be refused and not wrap round to a
    // negative total.
    QTest::newRow("64 bits") << QByteArray("bytes 0-3/9223372036854775808") << qint64(0) << true;
    QTest::newRow("huge") << QByteArray("bytes 0-3/99999999999999999999999") << qint64(0) << true;
    QTest::newRow("negative") << QByteArray("bytes 0-3/-5") << qint64(0) << true;
    QTest::newRow("backwards") << QByteArray("bytes 9-3/100") << qint64(0) << true;
    QTest::newRow("other unit") << QByteArray("items 0-3/100") << qint64(0) << true;
    QTest::newRow("huge start") << QByteArray("bytes 99999999999999999999-3/100") << qint64(0) << true;
}

// Range headers come from outside, so a malformed or oversized number has to raise
// UpstreamFormatError. Each row is tried on the parser alone and then in the header of a real
// answer.
void TestGatewayCore::outsideNumbers() {
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, total);
    QFETCH(bool, refused);
    if (refused) {
        QVERIFY_THROWS_EXCEPTION(UpstreamFormatError, contentRangeTotal(contentRange));
    } else {
        QCOMPARE(contentRangeTotal(contentRange), total < 0 ? std::nullopt : std::optional<qint64>(total));
    }
    QCOMPARE(parseByteCount("9223372036854775808"), std::nullopt);
    // Only digits are accepted; even a plus sign makes the count invalid.
    QCOMPARE(parseByteCount("+1"), std::nullopt);

    // Through a real answer.
    FakeService upstream;
    upstream.on("GET", "/v.mp4",
                FakeAnswer::from(HttpServerResponse::text(206, "abcd", "video/mp4"))
                    .withHeader("content-range", contentRange));
    NativeTransport transport(createHttpClient());
    if (refused) {
        // The same error must come out of the transport itself, although the status and the
        // four-byte body are in order.
        QVERIFY_THROWS_EXCEPTION(UpstreamFormatError,
                                 waitForOrThrow(transport.fetch(upstream.url("/v.mp4"), 0, 4)));
        QCOMPARE(FallbackTransport::_reason(std::make_exception_ptr(UpstreamFormatError("x"))),
                 QStringLiteral("format"));
    } else {
        QCOMPARE(waitForOrThrow(transport.fetch(upstream.url("/v.mp4"), 0, 4)).body, QByteArray("abcd"));
    }
}
