// Byte-exact ranged reads through real loopback upstreams, and the byte cache
// against odd upstream answers.

#include "tests/gateway_serving/test_gateway_serving.h"

StaticFileServer* TestGatewayServing::server(const QString& name) {
    return name == QLatin1String("nginx") ? static_cast<StaticFileServer*>(_nginx.get()) : _python.get();
}

void TestGatewayServing::initTestCase() {
    _file = patterned(kSize);
    QFile out(_root.filePath("media.bin"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(_file);
    out.close();
    _nginx = std::make_unique<NginxServer>(_root.path());
    QVERIFY2(_nginx->ok(), qPrintable(_nginx->error()));
    _python = std::make_unique<PythonFileServer>(_root.path());
    QVERIFY2(_python->ok(), qPrintable(_python->error()));
}

// ---------------------------------------------------------------- byte-exact reads

void TestGatewayServing::byteExact_data() {
    QTest::addColumn<QString>("upstream");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<bool>("extract");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    const QByteArray atSize = "bytes=" + QByteArray::number(kSize) + "-";
    for (const QString& upstream : {QStringLiteral("nginx"), QStringLiteral("python")}) {
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::addRow("%s %s", qPrintable(upstream), name) << upstream;
        };
        row("no range") << QByteArray("GET") << QByteArray() << false << 200 << 0LL << kSize;
        row("bytes=0-") << QByteArray("GET") << QByteArray("bytes=0-") << false << 206 << 0LL << kSize;
        row("inside a block") << QByteArray("GET") << QByteArray("bytes=70000-70999") << false << 206
                              << 70000LL << 71000LL;
        row("across blocks") << QByteArray("GET") << QByteArray("bytes=60000-200000") << false << 206
                             << 60000LL << 200001LL;
        row("last block") << QByteArray("GET") << QByteArray("bytes=327680-") << false << 206 << 327680LL
                          << kSize;
        row("suffix") << QByteArray("GET") << QByteArray("bytes=-5000") << false << 206 << kSize - 5000
                      << kSize;
        row("at the size") << QByteArray("GET") << atSize << false << 206 << kSize << kSize;
        row("inverted") << QByteArray("GET") << QByteArray("bytes=500-400") << false << 206 << 500LL << 500LL;
        row("two ranges") << QByteArray("GET") << QByteArray("bytes=0-1,5-9") << false << 200 << 0LL << kSize;
        row("HEAD") << QByteArray("HEAD") << QByteArray() << false << 200 << 0LL << kSize;
        row("extractor probe") << QByteArray("GET") << QByteArray("bytes=1000-1999") << true << 206 << 1000LL
                               << 2000LL;
        row("extractor probe across blocks")
            << QByteArray("GET") << QByteArray("bytes=65000-66999") << true << 206 << 65000LL << 67000LL;
        row("extractor to the end") << QByteArray("GET") << QByteArray() << true << 200 << 0LL << kSize;
    }
}

void TestGatewayServing::byteExact() {
    QFETCH(QString, upstream);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, range);
    QFETCH(bool, extract);
    QFETCH(int, status);
    QFETCH(qint64, start);
    QFETCH(qint64, end);

    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    QUrl local = gateway.addSource(server(upstream)->url("/media.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    if (extract)
        local.setQuery(QStringLiteral("client=extract"));

    const HttpResponse answer = fetch(local, range, method);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header("content-length").toLongLong(), end - start);
    if (status == 206)
        QCOMPARE(answer.header("content-range"), "bytes " + QByteArray::number(start) + '-' +
                                                     QByteArray::number(end - 1) + '/' +
                                                     QByteArray::number(kSize));
    if (method == "HEAD")
        QVERIFY(answer.body.isEmpty());
    else
        QVERIFY2(answer.body == _file.mid(start, end - start), "bytes differ from the file");
    QCOMPARE(log.count("gateway_upstream_error") + log.count("gateway_error"), 0);
    const OpenCounts counts = *gateway.openCounts(local);
    QCOMPARE(counts.servedBytes, method == "HEAD" ? 0 : end - start);
    QCOMPARE(counts.serveFailures, 0);
}

// The second read of a source comes from the blocks the first one cached.
void TestGatewayServing::secondReadFromCache() {
    MediaGateway gateway;
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(_nginx->url("/media.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    QCOMPARE(fetch(local).body, _file);
    const std::int64_t upstream = gateway.stats.upstreamRequests;
    QCOMPARE(fetch(local, "bytes=100000-").body, _file.mid(100000));
    // A cache hit hands out a copy and leaves the entry whole.
    QCOMPARE(fetch(local, "bytes=100000-").body, _file.mid(100000));
    QCOMPARE(gateway.stats.upstreamRequests, upstream);
    QVERIFY(gateway.stats.cacheHits > 0);
}

void TestGatewayServing::awkwardHosts_data() {
    QTest::addColumn<bool>("hideTotal");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<int>("status");
    QTest::newRow("no total") << true << 0LL << 502;
    QTest::newRow("trickling") << false << 4096LL << 206;
}

void TestGatewayServing::awkwardHosts() {
    QFETCH(bool, hideTotal);
    QFETCH(qint64, chunkBytes);
    QFETCH(int, status);
    FakeMediaServer host;
    MediaOptions options;
    options.hideTotal = hideTotal;
    options.chunkBytes = chunkBytes;
    options.chunkDelay = 1ms;
    host.serveBytes("/m.bin", _file, options);
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    const HttpResponse answer = fetch(local, "bytes=1000-");
    QCOMPARE(answer.status, status);
    if (status == 206) {
        QCOMPARE(answer.body, _file.mid(1000));
    } else {
        QVERIFY(answer.body.isEmpty());
        QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
                 QStringLiteral("upstream size unknown"));
    }
}

// ---------------------------------------------------------------- cache and odd upstreams

void TestGatewayServing::twoReadersOneRequest() {
    auto transport = std::make_shared<FunctionTransport>(
        [this](std::optional<qint64> s, std::optional<qint64> e) { return rangeAnswer(_file, s, e); });
    transport->delay = 20ms;
    MediaGateway gateway;
    GatewaySourceOptions options;
    options.native = transport;
    options.fallback = transport;
    const QUrl target("https://cdn.example/m.bin");
    const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
    MediaGateway::Source& source = *gateway.sourceOf(local);
    source.blockBytes = kBlock;
    source.sizes.insert(targetText(target), kSize);
    auto first = Pending<QByteArray>::start(gateway._block(source, target, 2));
    auto second = Pending<QByteArray>::start(gateway._block(source, target, 2));
    QVERIFY(QTest::qWaitFor([&] { return first.isDone() && second.isDone(); }, 5000));
    QCOMPARE(first.result(), _file.mid(2 * kBlock, kBlock));
    QCOMPARE(second.result(), first.result());
    QCOMPARE(transport->requests, 1);
    QCOMPARE(gateway.stats.cacheHits, 0);
    QVERIFY(gateway.inFlight.isEmpty());
}

void TestGatewayServing::evictionAndTouch() {
    MediaGateway gateway;
    gateway.cacheBudget = 3 * 100;
    const auto keys = [&] {
        QStringList out;
        for (const auto& [key, bytes] : gateway.cache)
            out << key;
        return out;
    };
    gateway._put("a", QByteArray(100, 'a'));
    gateway._put("b", QByteArray(100, 'b'));
    gateway._put("c", QByteArray(100, 'c'));
    // Touching "a" makes "b" the oldest.
    const QByteArray touched =
        waitForOrThrow(gateway._cached("a", []() -> QCoro::Task<QByteArray> { co_return QByteArray(); }));
    QCOMPARE(touched, QByteArray(100, 'a'));
    QCOMPARE(gateway.stats.cacheHits, 1);
    gateway._put("d", QByteArray(100, 'd'));
    QCOMPARE(keys(), (QStringList{"c", "a", "d"}));
    QCOMPARE(gateway.cacheBytes, 300);
    // One entry larger than the budget stays, alone.
    gateway._put("e", QByteArray(500, 'e'));
    QCOMPARE(keys(), QStringList{"e"});
    QCOMPARE(gateway.cacheBytes, 500);
}

void TestGatewayServing::oddAnswers_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("fails");
    QTest::newRow("200 to a block read: all blocks, block 3 from the body") << "whole" << false;
    QTest::newRow("short 206 in the middle") << "short" << true;
    QTest::newRow("long 206 is cut") << "long" << false;
    QTest::newRow("206 starting elsewhere") << "elsewhere" << true;
}

void TestGatewayServing::oddAnswers() {
    QFETCH(QString, kind);
    QFETCH(bool, fails);
    bool odd = true;
    auto transport =
        std::make_shared<FunctionTransport>([&](std::optional<qint64> s, std::optional<qint64> e) {
            UpstreamResponse r = rangeAnswer(_file, s, e);
            if (!odd)
                return r;
            if (kind == "whole")
                return rangeAnswer(_file, std::nullopt, std::nullopt);
            if (kind == "short")
                r.body.chop(10);
            if (kind == "long")
                r.body = _file.mid(*s, 3 * kBlock);
            if (kind == "elsewhere")
                r.first = *s + 1;
            return r;
        });
    MediaGateway gateway;
    // Tight enough that the blocks of the whole body evict each other.
    gateway.cacheBudget = kSize;
    GatewaySourceOptions options;
    options.native = transport;
    options.fallback = transport;
    const QUrl target("https://cdn.example/m.bin");
    const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
    MediaGateway::Source& source = *gateway.sourceOf(local);
    source.blockBytes = kBlock;
    if (kind != "whole")
        source.sizes.insert(targetText(target), kSize);

    std::exception_ptr error;
    QByteArray got;
    try {
        got = waitForOrThrow(gateway._block(source, target, 3));
    } catch (...) {
        error = std::current_exception();
    }
    QCOMPARE(bool(error), fails);
    const QString key3 = QStringLiteral("%1|b3|%2").arg(source.id, targetText(target));
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(UpstreamException, std::rethrow_exception(error));
        QCOMPARE(gateway.cacheBytes, 0);
        // Asked again next time.
        odd = false;
        QCOMPARE(waitForOrThrow(gateway._block(source, target, 3)), _file.mid(3 * kBlock, kBlock));
        QCOMPARE(transport->requests, 2);
        return;
    }
    QCOMPARE(got, _file.mid(3 * kBlock, kBlock));
    QVERIFY(gateway.cacheBytes <= gateway.cacheBudget);
    if (kind == "whole") {
        QCOMPARE(source.sizes.value(targetText(target)), kSize);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(
                gateway._cachePeek(QStringLiteral("%1|b%2|%3").arg(source.id).arg(i).arg(targetText(target))),
                std::optional<QByteArray>(_file.mid(i * kBlock, kBlock)));
    }
    QCOMPARE(gateway._cachePeek(key3), std::optional<QByteArray>(_file.mid(3 * kBlock, kBlock)));
}

// A host that ignores ranges with a body past the cache budget is refused, not held.
void TestGatewayServing::ignoredRangesOverBudget() {
    FakeMediaServer host;
    MediaOptions options;
    options.ignoreRange = true;
    host.serveBytes("/m.bin", _file, options);
    EventLog log;
    MediaGateway gateway(log.sink());
    gateway.cacheBudget = kSize - 1;
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    const HttpResponse answer = fetch(local, "bytes=0-");
    QCOMPARE(answer.status, 502);
    QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
             QStringLiteral("upstream ignores ranges"));
    QVERIFY(gateway.cacheBytes <= gateway.cacheBudget);
}

// A host that answers exactly the ranges asked for is served whole, however
// small the cache budget is against a block.
void TestGatewayServing::rangesBelowBudget() {
    FakeMediaServer host;
    host.serveBytes("/m.bin", _file);
    EventLog log;
    MediaGateway gateway(log.sink());
    gateway.cacheBudget = kBlock / 4;
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    const HttpResponse answer = fetch(local, "bytes=1000-");
    QCOMPARE(answer.status, 206);
    QCOMPARE(answer.body, _file.mid(1000));
    QCOMPARE(log.count("gateway_upstream_error"), 0);
}

// Whole bodies past the cap: a segment is served by ranges, a playlist fails.
void TestGatewayServing::wholeBodyCap() {
    QFile big(_root.filePath("big.ts"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(_file);
    big.close();
    QFile list(_root.filePath("big.m3u8"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write("#EXTM3U\n" + QByteArray(kSize, '#') + "\n");
    list.close();
    MediaGateway gateway;
    gateway.wholeLimit = kSize - 1;
    waitForOrThrow(gateway.start());
    const QUrl main = gateway.addSource(_nginx->url("/big.m3u8"), RuntimePolicy());
    gateway.sourceOf(main)->blockBytes = kBlock;
    QCOMPARE(fetch(main).status, 502);
    const QUrl segment = localOf(gateway, main, _nginx->url("/big.ts"), "seg.ts");
    const HttpResponse answer = fetch(segment, "bytes=10-");
    QCOMPARE(answer.status, 206);
    QCOMPARE(answer.body, _file.mid(10));
}

void TestGatewayServing::numbersPast63Bits_data() {
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QString>("query");
    QTest::newRow("range start") << QByteArray("bytes=99999999999999999999-") << QString();
    QTest::newRow("range end") << QByteArray("bytes=0-99999999999999999999") << QString();
    QTest::newRow("suffix") << QByteArray("bytes=-99999999999999999999") << QString();
    QTest::newRow("no number") << QByteArray("bytes=-") << QString();
    QTest::newRow("head") << QByteArray() << QStringLiteral("client=extract&head=99999999999999999999");
}

void TestGatewayServing::numbersPast63Bits() {
    QFETCH(QByteArray, range);
    QFETCH(QString, query);
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    QUrl local = gateway.addSource(_nginx->url("/media.bin"), RuntimePolicy());
    gateway.sourceOf(local)->blockBytes = kBlock;
    if (!query.isEmpty())
        local.setQuery(query);
    QCOMPARE(fetch(local, range).status, 502);
    QCOMPARE(log.count("gateway_error"), 1);
}

void TestGatewayServing::runLengthAndReadAhead() {
    MediaGateway gateway;
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/m.mp4"), RuntimePolicy());
    MediaGateway::Source& source = *gateway.sourceOf(local);
    QCOMPARE(source.runBlocks(1500ms, 4), 1);
    source.recentMs = {300, 3000, 4500};
    QCOMPARE(source.runBlocks(1500ms, 4), 2);
    QCOMPARE(source.runBlocks(1500ms, 1), 1);

    // Items read per request: the extractor before its head reads less ahead.
    HttpServerRequest extract;
    extract.query = "client=extract&head=60000";
    HttpServerRequest player;
    player.query = "head=60000";
    QCOMPARE(gateway._ahead(extract, source, 0.0), 2);
    QCOMPARE(gateway._ahead(extract, source, 30.0), 1);
    QCOMPARE(gateway._ahead(extract, source, 60.0), 3);
    QCOMPARE(gateway._ahead(extract, source, std::nullopt), 3);
    QCOMPARE(gateway._ahead(player, source, 0.0), 3);
    gateway.extractHead = [] { return false; };
    QCOMPARE(gateway._ahead(extract, source, 0.0), 3);
}

OV_TEST_MAIN(TestGatewayServing)
