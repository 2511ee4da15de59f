// Reads parked until the playhead comes near, on a fake clock.

#include "tests/gateway_serving/test_gateway_serving.h"

// ---------------------------------------------------------------- parking

void TestGatewayServing::parkedRangedRead() {
    // The numbers tie bytes to time: 104857600 bytes over 1000 s is 104857.6 bytes a second, so a
    // read from byte 10485760 starts 100 s into the media. With the playhead at 0 that is 100 s
    // ahead, the value minAhead() has to report.
    FakeClock clock;
    constexpr qint64 size = 100LL * 1024 * 1024;
    MediaGateway gateway({}, clock);
    waitForOrThrow(gateway.start());
    const QUrl local = addVirtualSource(gateway, size);
    MediaGateway::Source& source = *gateway.sourceOf(local);
    gateway.updatePlayhead(local, 0, 1000);

    RawClient client;
    client.get(*gateway.port(), local, "bytes=10485760-");
    // Reads the live counter, so the same condition serves twice: for the first wait and for the
    // second one after a block has been sent.
    const auto parked = [&] { return source.diagnostics.parkedNow == 1; };
    QVERIFY(advanceUntil(clock, parked, 2000, [&] { client.pump(); }));
    QCOMPARE(gateway.stats.throttledRequests, 1);
    const ParkedReads snapshot = *gateway.parkedReads(local);
    QCOMPARE(snapshot.reads.size(), std::size_t(1));
    QCOMPARE(*snapshot.minAhead(), 100.0);
    QCOMPARE(client.bodyBytes(), 0);

    // At 24.9 s the read is still 75.1 s ahead and must stay parked, even after another second of
    // fake time. Moving the playhead to 25 leaves exactly 75 s and lets it go, so the two calls
    // pin the edge of the window from both sides.
    gateway.updatePlayhead(local, 24.9, 1000);
    clock.advance(1000ms);
    client.pump();
    QCOMPARE(client.bodyBytes(), 0);
    // The read was already parked before the 1000 ms step, so it falls outside the last 500 ms but
    // inside the last 5000 ms.
    QCOMPARE(gateway.parkedReads(local)->parkedWithin(500ms), 0);
    QCOMPARE(gateway.parkedReads(local)->parkedWithin(5000ms), 1);

    gateway.updatePlayhead(local, 25, 1000);
    // Waits for 2 MiB of body. The byte after that, 12582912, lies 120 s into the media, 95 s
    // ahead of the playhead at 25, which is why the stream parks again below.
    QVERIFY(advanceUntil(
        clock, [&] { return client.bodyBytes() >= 2 * 1024 * 1024; }, 5000, [&] { client.pump(); }));
    // Skips the four characters of the blank line that ends the headers and compares the first
    // body bytes, which proves that the released read resumed at its own offset and not at the
    // start of the file.
    QVERIFY(client.received.mid(client.received.indexOf("\r\n\r\n") + 4, 4) ==
            virtualRange(size, 10485760, 10485764).body);
    // The next block lies beyond the window again; the client leaves while it waits.
    QVERIFY(advanceUntil(clock, parked, 2000, [&] { client.pump(); }));
    client.socket.abort();
    // The client is gone, so nothing is pumped here: the gateway has to notice the closed socket
    // by itself while the playhead stays where it is.
    QVERIFY(advanceUntil(
        clock, [&] { return source.diagnostics.parkedNow == 0; }, 2000));
    QVERIFY(gateway.parkedReads(local)->reads.empty());
}

void TestGatewayServing::neverParks_data() {
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<bool>("duration");
    QTest::addColumn<QString>("query");
    // Offset 101711872 is 3 MiB before the end, so it falls within the last 4 MiB. By time it is
    // 970 s ahead of the playhead and would park if the tail were not exempt.
    QTest::newRow("last 4 MiB") << QByteArray("bytes=101711872-") << true << QString();
    // Without a duration a byte offset can't be turned into a time. The same offset with a
    // duration of 1000 s would be 500 s ahead, as in the next row, where the query is what exempts
    // it.
    QTest::newRow("no duration") << QByteArray("bytes=52428800-") << false << QString();
    QTest::newRow("extractor") << QByteArray("bytes=52428800-") << true << QStringLiteral("client=extract");
}

void TestGatewayServing::neverParks() {
    QFETCH(QByteArray, range);
    QFETCH(bool, duration);
    QFETCH(QString, query);
    FakeClock clock;
    constexpr qint64 size = 100LL * 1024 * 1024;
    MediaGateway gateway({}, clock);
    waitForOrThrow(gateway.start());
    QUrl local = addVirtualSource(gateway, size);
    gateway.updatePlayhead(local, 0, duration ? std::optional<double>(1000) : std::nullopt);
    // The playhead is reported under the plain address before this, so the query changes the
    // request alone.
    if (!query.isEmpty())
        local.setQuery(query);
    RawClient client;
    client.get(*gateway.port(), local, range);
    QVERIFY(advanceUntil(
        clock, [&] { return client.bodyBytes() > 0; }, 3000, [&] { client.pump(); }));
    // Body bytes alone would not prove the point, as a read that parked and was released delivers
    // them too. The counter shows that it did not wait at all.
    QCOMPARE(gateway.stats.throttledRequests, 0);
}

void TestGatewayServing::parkedSegment() {
    FakeClock clock;
    FakeMediaServer host;
    host.serveBytes("/s200.ts", _file);
    MediaGateway gateway({}, clock);
    waitForOrThrow(gateway.start());
    const QUrl main = gateway.addSource(host.url("/index.m3u8"), RuntimePolicy());
    MediaGateway::Source& source = *gateway.sourceOf(main);
    const QUrl target = host.url("/s200.ts");
    // The playlist is not fetched in this test, so the start time of the segment is planted by
    // hand. At 200 s it is 100 s ahead of the playhead at 100, and no duration is needed because
    // the time doesn't come from a byte offset.
    source.segmentTimes.insert(targetText(target), 200);
    gateway.updatePlayhead(main, 100);

    // The extractor is answered at once.
    QCOMPARE(fetch(localOf(gateway, main, target, "seg.ts", "client=extract")).body, _file);

    QtHttpClient client;
    HttpRequest request;
    request.url = localOf(gateway, main, target, "seg.ts");
    auto asking = Pending<HttpResponse>::start(client.send(request));
    // The HTTP client and the fake host work on the real event loop, so each wait also has to let
    // real time pass, or the request would make no progress while the fake clock runs.
    const auto realTime = [] { QTest::qWait(1); };
    QVERIFY(advanceUntil(
        clock, [&] { return source.diagnostics.parkedNow == 1; }, 2000, realTime));
    // The same edge as for ranged reads: 200 - 124.9 leaves 75.1 s and keeps the request waiting,
    // 200 - 125 leaves 75 s and answers it.
    gateway.updatePlayhead(main, 124.9);
    clock.advance(1000ms);
    QVERIFY(!asking.isDone());
    gateway.updatePlayhead(main, 125);
    QVERIFY(advanceUntil(
        clock, [&] { return asking.isDone(); }, 2000, realTime));
    QCOMPARE(asking.result().body, _file);
    QCOMPARE(source.diagnostics.parkedNow, 0);

    // A player that leaves while its segment waits ends the wait.
    gateway.updatePlayhead(main, 0);
    // With the playhead back at 0 the segment is 200 s ahead, so it parks again although it has
    // been served before.
    RawClient leaving;
    leaving.get(*gateway.port(), localOf(gateway, main, target, "seg.ts"));
    QVERIFY(advanceUntil(
        clock, [&] { return source.diagnostics.parkedNow == 1; }, 2000, [&] { leaving.pump(); }));
    leaving.socket.abort();
    QVERIFY(advanceUntil(
        clock, [&] { return source.diagnostics.parkedNow == 0; }, 2000));
}

// The extractor's head streams, then the rest waits 400 ms: no block past the
// head is read ahead before the pause ends.
void TestGatewayServing::headPause() {
    FakeClock clock;
    constexpr qint64 size = 100LL * 1024 * 1024;
    constexpr qint64 block = 2 * 1024 * 1024;
    const auto transport = virtualTransport(size);
    MediaGateway gateway({}, clock);
    waitForOrThrow(gateway.start());
    QUrl local = addVirtualSource(gateway, transport);
    // A head of 3000000 bytes ends inside the second block of 2097152, and the whole block is
    // still sent: the pause starts at 4194304 bytes.
    local.setQuery(QStringLiteral("client=extract&head=3000000"));
    RawClient client;
    client.get(*gateway.port(), local);
    const auto pump = [&] { client.pump(); };
    QVERIFY(advanceUntil(
        clock, [&] { return client.bodyBytes() >= 2 * block; }, 1000, pump));
    // Looks at the ranges asked of the transport, not at what the client got, so a block fetched
    // early but held back would be noticed too.
    const auto readPastHead = [&] {
        return std::any_of(transport->ranges.begin(), transport->ranges.end(),
                           [&](const auto& r) { return r.first && *r.first >= 2 * block; });
    };
    QVERIFY(!readPastHead());
    // Thirty steps of 10 ms make 300 ms, which ends short of the 400 ms pause.
    for (int i = 0; i < 30; ++i) {
        clock.advance(10ms);
        pump();
    }
    QCOMPARE(client.bodyBytes(), 2 * block);
    QVERIFY(!readPastHead());
    QVERIFY(advanceUntil(
        clock, [&] { return client.bodyBytes() > 2 * block; }, 500, pump));
    QVERIFY(readPastHead());
}

void TestGatewayServing::supersededExtractorReads_data() {
    QTest::addColumn<bool>("byRelease");
    QTest::newRow("released") << true;
    QTest::newRow("newer read to the end") << false;
}

void TestGatewayServing::supersededExtractorReads() {
    QFETCH(bool, byRelease);
    FakeClock clock;
    constexpr qint64 size = 100LL * 1024 * 1024;
    EventLog log;
    MediaGateway gateway(log.sink(), clock);
    waitForOrThrow(gateway.start());
    QUrl local = addVirtualSource(gateway, size);
    local.setQuery(QStringLiteral("client=extract"));

    // The reader does not read yet, so the stream waits on its writes.
    RawClient first;
    first.get(*gateway.port(), local);
    QVERIFY(advanceUntil(
        clock, [&] { return log.count("gateway_serve_start") == 1; }, 2000));
    RawClient second;
    if (byRelease) {
        gateway.release(local);
    } else {
        // The range has no end, so this read runs to the end of the file like the first one. It is
        // not pumped; its start alone has to supersede the older stream.
        second.get(*gateway.port(), local, "bytes=1000-");
        QVERIFY(advanceUntil(
            clock, [&] { return log.count("gateway_serve_start") == 2; }, 2000));
    }
    // Reading again lets the first stream reach its next block, where it stops.
    QVERIFY(advanceUntil(
        clock, [&] { return gateway.stats.abandonedResponses == 1; }, 20000, [&] { first.pump(); }));
    const Json serve = *log.last("gateway_serve");
    QCOMPARE(serve["abandoned"].get<bool>(), true);
    // The count of abandoned responses could rise for a stream that had sent everything, so this
    // checks that the body really was cut short.
    QVERIFY(first.bodyBytes() < size);
}
