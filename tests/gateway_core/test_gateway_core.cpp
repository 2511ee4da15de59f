// The gateway's server: routing, scheme refusal, tokens, listener repair and
// the open diagnostics.

#include "tests/gateway_core/test_gateway_core.h"

// ---------------------------------------------------------------- routing

void TestGatewayCore::routing_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("counted");
    QTest::addColumn<bool>("unknownTarget");
    // $S: the secret, $I: the source id, $T: the main target's token.
    QTest::newRow("alive") << "/$S/alive" << QByteArray("GET") << 204 << 0 << false;
    QTest::newRow("alive without secret")
        << "/wrongsecretxxxxx/alive" << QByteArray("GET") << 404 << 1 << false;
    QTest::newRow("wrong secret") << "/wrongsecretxxxxx/$I/$T/media" << QByteArray("GET") << 404 << 1
                                  << false;
    QTest::newRow("3 segments") << "/$S/$I/$T" << QByteArray("GET") << 404 << 1 << false;
    QTest::newRow("5 segments") << "/$S/$I/$T/media/x" << QByteArray("GET") << 404 << 1 << false;
    QTest::newRow("unknown source") << "/$S/nosuchsource/$T/media" << QByteArray("GET") << 404 << 1 << false;
    QTest::newRow("POST") << "/$S/$I/$T/media" << QByteArray("POST") << 404 << 1 << false;
    QTest::newRow("bad token") << "/$S/$I/!!notbase64!!/media" << QByteArray("GET") << 502 << 1 << true;
    QTest::newRow("short token") << "/$S/$I/a/media" << QByteArray("GET") << 502 << 1 << true;
    QTest::newRow("unknown handle") << "/$S/$I/~999999999/media" << QByteArray("GET") << 502 << 1 << true;
}

void TestGatewayCore::routing() {
    QFETCH(QString, path);
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(int, counted);
    QFETCH(bool, unknownTarget);

    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
    path.replace("$S", secretOf(local)).replace("$I", segmentOf(local, 1)).replace("$T", segmentOf(local, 2));

    const std::int64_t before = gateway.stats.servedRequests;
    const HttpResponse answer = ask(*gateway.port(), path, method);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body.size(), 0);
    QCOMPARE(gateway.stats.servedRequests - before, std::int64_t(counted));
    if (unknownTarget) {
        const Event* e = log.last("gateway_error");
        QVERIFY(e);
        QCOMPARE(QString::fromStdString(e->props["error"].get<std::string>()),
                 QStringLiteral("unknown target"));
        QCOMPARE(gateway.openCounts(local)->serveFailures, 1);
    }
}

void TestGatewayCore::secretIsRandomAndUrlSafe() {
    MediaGateway gateway;
    waitForOrThrow(gateway.start());
    const QUrl a = gateway.addSource(QUrl("https://cdn.example/a.m3u8"), RuntimePolicy());
    const QString secret = secretOf(a);
    QCOMPARE(secret.size(), 16);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{16}$").match(secret).hasMatch());
    QCOMPARE(a.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(segmentOf(a, 3), QStringLiteral("index.m3u8"));
    const QUrl b = gateway.addSource(QUrl("https://cdn.example/b.mp4"), RuntimePolicy());
    QCOMPARE(segmentOf(b, 3), QStringLiteral("media"));
    QVERIFY(segmentOf(a, 1) != segmentOf(b, 1));
    QVERIFY(secretOf(b) == secret);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             gateway.addSource(QUrl("file:///etc/passwd"), RuntimePolicy()));
}

// ---------------------------------------------------------------- scheme refusal

void TestGatewayCore::schemeRefusal_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("file") << "file://$FILE";
    QTest::newRow("qrc") << "qrc:/assets/demo/tears-of-steel/v2/manifest.json";
    QTest::newRow("data") << "data:text/plain;base64,b3ZfbWFya2VyX2J5dGVz";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x";
}

void TestGatewayCore::schemeRefusal() {
    QFETCH(QString, target);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write("ov_marker_bytes");
    file.flush();
    target.replace("$FILE", file.fileName());

    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
    // Through the router, as a token.
    const QString token = encodeTargetToken(QUrl(target), {});
    const HttpResponse answer = ask(
        *gateway.port(), QStringLiteral("/%1/%2/%3/media").arg(secretOf(local), segmentOf(local, 1), token));
    QCOMPARE(answer.status, 502);
    QVERIFY(answer.body.isEmpty());
    MediaGateway::Source* source = gateway.sourceOf(local);
    QCOMPARE(gateway.stats.upstreamRequests, 0);
    const std::int64_t refusedByRoute = source->diagnostics.upstreamErrors;

    // Through the upstream road and both transports: refused before any I/O.
    QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(gateway._upstream(*source, QUrl(target))));
    QCOMPARE(gateway.stats.upstreamRequests, 0);
    QCOMPARE(source->diagnostics.upstreamErrors, refusedByRoute + 1);
    QVERIFY_THROWS_EXCEPTION(UpstreamException,
                             waitForOrThrow(makeNativeTransport()->fetch(QUrl(target), {}, {})));
    FallbackTransport both(makeNativeTransport(), makeNativeTransport(), 4s);
    QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(both.fetch(QUrl(target), {}, {})));
    QVERIFY(both.fallbackHosts.isEmpty());
    for (const Event& e : log.events)
        QVERIFY(!QString::fromStdString(e.props.dump()).contains("ov_marker_bytes"));
}

void TestGatewayCore::redirectToFileRefused() {
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write("ov_marker_bytes");
    file.flush();
    FakeService upstream;
    upstream.on("GET", "/media.mp4", FakeAnswer::redirect(302, "file://" + file.fileName().toUtf8()));
    upstream.on("GET", "/data.mp4", FakeAnswer::redirect(302, "data:text/plain,ov_marker_bytes"));

    // Every caller of the platform client.
    QtHttpClient client;
    HttpRequest request;
    request.url = upstream.url("/media.mp4");
    try {
        waitForOrThrow(client.send(request));
        QFAIL("the redirect was followed");
    } catch (const HttpClientException& e) {
        QCOMPARE(e.kind(), HttpFailure::Protocol);
        QVERIFY(!e.message().contains("ov_marker_bytes"));
    }
    // The gateway's transport.
    auto native = makeNativeTransport();
    for (const QString& path : {QStringLiteral("/media.mp4"), QStringLiteral("/data.mp4")}) {
        try {
            const UpstreamResponse r = waitForOrThrow(native->fetch(upstream.url(path), {}, {}));
            QVERIFY2(false, qPrintable(QStringLiteral("answered %1").arg(r.status)));
        } catch (const HttpClientException& e) {
            QCOMPARE(e.kind(), HttpFailure::Protocol);
        }
    }
    QCOMPARE(FallbackTransport::_reason(
                 std::make_exception_ptr(HttpClientException("x", QUrl(), false, HttpFailure::Protocol))),
             QStringLiteral("http"));
}

// ---------------------------------------------------------------- tokens

void TestGatewayCore::tokens() {
    const QString base = QStringLiteral("https://cdn.example/");
    const QUrl fits(base + QString(1536 - base.size(), 'a'));
    const QUrl over(base + QString(1537 - base.size(), 'b'));
    int longCalls = 0;
    const auto onLong = [&](qsizetype) { ++longCalls; };

    const QString own = encodeTargetToken(fits, onLong);
    QCOMPARE(own.size(), 2048);
    QVERIFY(!own.startsWith('~'));
    QCOMPARE(decodeTargetToken(own), fits);
    QCOMPARE(longCalls, 0);

    // Unpadded base64url never has a length of 4n+1: 1537 bytes encode to 2050 characters.
    const QString handle = encodeTargetToken(over, onLong);
    QVERIFY(handle.startsWith('~'));
    QCOMPARE(longCalls, 1);
    QCOMPARE(encodeTargetToken(over, onLong), handle);
    QCOMPARE(decodeTargetToken(handle), over);

    QCOMPARE(decodeTargetToken(QString()), std::nullopt);
    QCOMPARE(decodeTargetToken(QStringLiteral("~")), std::nullopt);
    QCOMPARE(decodeTargetToken(QStringLiteral("a")), std::nullopt);
    QCOMPARE(decodeTargetToken(QStringLiteral("aGk=")), std::nullopt);  // padding is not part of a token
    const QString notUtf8 = QString::fromLatin1(
        QByteArray("\xff\xfe\xfd").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QCOMPARE(decodeTargetToken(notUtf8), std::nullopt);

    // The first of 4001 long targets is evicted.
    const QUrl firstLong(base + QStringLiteral("first/") + QString(1600, 'c'));
    const QString firstHandle = encodeTargetToken(firstLong, {});
    QString lastHandle;
    for (int i = 0; i < 4000; ++i)
        lastHandle = encodeTargetToken(QUrl(base + QString::number(i) + '/' + QString(1600, 'd')), {});
    QCOMPARE(decodeTargetToken(firstHandle), std::nullopt);
    QVERIFY(decodeTargetToken(lastHandle).has_value());
    // Evicted, the target gets a new handle.
    QVERIFY(encodeTargetToken(firstLong, {}) != firstHandle);
}

void TestGatewayCore::longTargetReportedOncePerSource() {
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl target(QStringLiteral("https://cdn.example/") + QString(3000, 'x') + QStringLiteral(".m3u8"));
    const QUrl local = gateway.addSource(target, RuntimePolicy());
    QVERIFY(segmentOf(local, 2).startsWith('~'));
    gateway._localUrl(*gateway.sourceOf(local), target, QStringLiteral("index.m3u8"));
    QCOMPARE(log.count("gateway_long_target"), 1);
    QCOMPARE(log.last("gateway_long_target")->props["length"].get<int>(), 4034);
    gateway.addSource(target, RuntimePolicy());
    QCOMPARE(log.count("gateway_long_target"), 2);
}

void TestGatewayCore::kindOf_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("segment");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("name");
    QTest::newRow("no dot") << "https://h/a/segment" << true << ""
                            << "seg.ts";
    QTest::newRow("M4S") << "https://h/a/part.M4S" << true << ""
                         << "seg.m4s";
    QTest::newRow("jpg") << "https://h/a/part.jpg" << true << ""
                         << "seg.ts";
    QTest::newRow("M3U8") << "https://h/a/LIST.M3U8" << true << ""
                          << "index.m3u8";
    QTest::newRow("dot in folder only") << "https://h/a.b/part" << true << ""
                                        << "seg.ts";
    QTest::newRow("webvtt") << "https://h/subs/x.webvtt?t=1" << true << ""
                            << "seg.webvtt";
    QTest::newRow("main file") << "https://h/v.mp4" << false << ""
                               << "media";
    QTest::newRow("main playlist") << "https://h/v.m3u8?sig=1" << false << ""
                                   << "index.m3u8";
    QTest::newRow("role") << "https://h/key" << true << "key.bin"
                          << "key.bin";
}

void TestGatewayCore::kindOf() {
    QFETCH(QString, target);
    QFETCH(bool, segment);
    QFETCH(QString, role);
    QFETCH(QString, name);
    const std::optional<QString> r = role.isEmpty() ? std::nullopt : std::optional<QString>(role);
    QCOMPARE(MediaGateway::_kindOf(QUrl(target), segment, r), name);
}

void TestGatewayCore::relocateAndPlayhead() {
    MediaGateway gateway;
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
    const quint16 port = *gateway.port();

    QUrl moved = local;
    moved.setPort(port == 50000 ? 50001 : 50000);
    QVERIFY(gateway.relocate(moved) == local);
    QUrl otherHost = moved;
    otherHost.setHost("localhost");
    QVERIFY(gateway.relocate(otherHost) == otherHost);
    QUrl noSecret = moved;
    noSecret.setPath("/notthesecret/" + segmentOf(local, 1) + "/x/media");
    QVERIFY(gateway.relocate(noSecret) == noSecret);
    QVERIFY(gateway.relocate(local) == local);

    gateway.updatePlayhead(local, 12.5, 600.0);
    MediaGateway::Source* source = gateway.sourceOf(local);
    QCOMPARE(source->playhead, 12.5);
    QCOMPARE(source->duration, 600.0);
    gateway.updatePlayhead(local, 13.0, 0.0);
    gateway.updatePlayhead(local, 14.0, -3.0);
    gateway.updatePlayhead(local, 15.0);
    QCOMPARE(source->playhead, 15.0);
    QCOMPARE(source->duration, 600.0);
    // No source: nothing happens.
    gateway.updatePlayhead(QUrl("http://127.0.0.1:1/a/b"), 1.0);
    QCOMPARE(gateway.openCounts(QUrl("http://127.0.0.1:1/a/nosuch/c/media")), std::nullopt);
    QVERIFY(!gateway.servedIframesOnly(local));

    // release raises the generation of the URL's client kind.
    QUrl extract = local;
    extract.setQuery("client=extract");
    gateway.release(extract);
    gateway.release(extract);
    gateway.release(local);
    QCOMPARE(source->generation("extract"), 2);
    QCOMPARE(source->generation(QString()), 1);
    QCOMPARE(source->generation("player"), 0);
}

// ---------------------------------------------------------------- listener repair

void TestGatewayCore::ensureListeningLive() {
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    QVERIFY(!waitForOrThrow(gateway.ensureListening()));
    QCOMPARE(log.count("gateway_rebind"), 0);
    QVERIFY(!gateway.lastRebindAt());
    QCOMPARE(gateway.stats.servedRequests, 0);
}

void TestGatewayCore::ensureListeningClosedListener() {
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
    const quint16 port = *gateway.port();
    gateway.server()->close();

    // Concurrent callers share one check.
    auto first = gateway.ensureListening();
    auto second = gateway.ensureListening();
    QVERIFY(waitForOrThrow(std::move(first)));
    QVERIFY(waitForOrThrow(std::move(second)));
    QCOMPARE(log.count("gateway_rebind"), 1);
    QCOMPARE(log.last("gateway_rebind")->props["samePort"].get<bool>(), true);
    QVERIFY(gateway.lastRebindAt());
    QCOMPARE(*gateway.port(), port);
    const HttpResponse alive = ask(port, QStringLiteral("/%1/alive").arg(secretOf(local)));
    QCOMPARE(alive.status, 204);
    QVERIFY(!waitForOrThrow(gateway.ensureListening()));
}

void TestGatewayCore::ensureListeningPortTaken() {
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
    const quint16 port = *gateway.port();
    gateway.server()->close();
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, port));

    QVERIFY(waitForOrThrow(gateway.ensureListening(300ms)));
    QCOMPARE(log.last("gateway_rebind")->props["samePort"].get<bool>(), false);
    QVERIFY(*gateway.port() != port);
    const QUrl moved = gateway.relocate(local);
    QCOMPARE(moved.port(), int(*gateway.port()));
    QVERIFY(moved.path() == local.path());
    QCOMPARE(ask(*gateway.port(), QStringLiteral("/%1/alive").arg(secretOf(local))).status, 204);
}

void TestGatewayCore::resumeCheckOnActivation() {
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    GatewayResumeCheck check([&gateway] { return gateway.ensureListening(); }, 0ms);
    AppLifecycle lifecycle;
    check.watchApplication(lifecycle);
    lifecycle.report(AppLifecycleState::inactive);
    lifecycle.report(AppLifecycleState::hidden);
    QCOMPARE(check.runs(), 0);
    gateway.server()->close();
    lifecycle.report(AppLifecycleState::resumed);
    QCOMPARE(check.runs(), 1);
    QTRY_COMPARE(log.count("gateway_rebind"), 1);
    // Waking from sleep counts as a return too.
    check.prepareForSleep(true);
    QCOMPARE(check.runs(), 1);
    check.prepareForSleep(false);
    QCOMPARE(check.runs(), 2);
    QTest::qWait(50);
    QCOMPARE(log.count("gateway_rebind"), 1);
}

// ---------------------------------------------------------------- open diagnostics

void TestGatewayCore::openStages() {
    FakeClock clock;
    OpenDiagnostics d(clock);
    QCOMPARE(d.stage(), OpenStage::noRequest);
    QVERIFY(d.toProps() ==
            Json::parse(
                R"({"openStage":"no_request","openUpstreamOk":0,"openUpstreamFailed":0,"openServedKiB":0})"));
    const OpenCounts fresh = d.counts();
    ++d.requests;
    d.upstreamStarted();
    QCOMPARE(d.stage(), OpenStage::upstreamPending);
    d.upstreamAnswered(403);
    QCOMPARE(d.stage(), OpenStage::upstreamRefused);
    QCOMPARE(d.toProps("native")["openStatus"].get<int>(), 403);
    QVERIFY(d.toProps("native")["openTransport"].get<std::string>() == "native");
    const OpenCounts refusedAt = d.counts();
    d.upstreamStarted();
    d.upstreamErrored(std::nullopt);
    QCOMPARE(d.counts().stageSince(refusedAt), OpenStage::upstreamFailed);
    clock.advance(250ms);
    d.upstreamStarted();
    d.upstreamAnswered(200);
    ++d.serveFailures;
    QCOMPARE(d.stage(), OpenStage::upstreamUnusable);
    QCOMPARE(d.toProps()["openFirstByteMs"].get<int>(), 250);
    d.servedBytes = 1;
    QCOMPARE(d.stage(), OpenStage::served);
    QCOMPARE(d.toProps()["openServedKiB"].get<int>(), 1);
    d.servedBytes = 1025;
    QCOMPARE(d.toProps()["openServedKiB"].get<int>(), 2);
    QCOMPARE(d.counts().stageSince(refusedAt), OpenStage::served);
    QCOMPARE(d.counts().stageSince(fresh), OpenStage::served);
    QCOMPARE(d.counts().stageSince(d.counts()), OpenStage::noRequest);
    QCOMPARE(d.counts().stageSince(std::nullopt), OpenStage::served);
    QCOMPARE(openStageText(OpenStage::upstreamRefused), QStringLiteral("OpenStage.upstreamRefused"));
    d.upstreamStarted();
    d.upstreamErrored(504);
    QCOMPARE(d.lastStatus, 504);
    d.upstreamErrored(0);
    QCOMPARE(d.lastStatus, 504);
}

void TestGatewayCore::openDiagnosticsAgainstUpstream() {
    FakeService upstream;
    enum Mode { Refuse, Fail, Serve } mode = Refuse;
    upstream.route("GET", "/v.mp4").call([&](const HttpServerRequest&) {
        switch (mode) {
            case Refuse:
                return FakeAnswer::status(403);
            case Fail:
                return FakeAnswer::drop();
            case Serve:
                break;
        }
        return FakeAnswer::text(200, "media bytes", "video/mp4");
    });
    MediaGateway gateway;
    waitForOrThrow(gateway.start());
    const QUrl local = gateway.addSource(upstream.url("/v.mp4"), RuntimePolicy());
    MediaGateway::Source& source = *gateway.sourceOf(local);
    QVERIFY((*gateway.openDiagnostics(local))["openStage"].get<std::string>() == "no_request");

    QCOMPARE(waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))).status, 403);
    Json props = *gateway.openDiagnostics(local);
    QVERIFY(props["openStage"].get<std::string>() == "upstream_refused");
    QCOMPARE(props["openStatus"].get<int>(), 403);
    // The native 403 sent the host to the second leg.
    QVERIFY(props["openTransport"].get<std::string>() == "webview");
    const OpenCounts beforeFailure = *gateway.openCounts(local);

    mode = Fail;
    QVERIFY_THROWS_EXCEPTION(HttpClientException,
                             waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))));
    QCOMPARE(gateway.openCounts(local)->stageSince(beforeFailure), OpenStage::upstreamFailed);
    QVERIFY(gateway.openCounts(local)->lastFailureAt.has_value());
    const OpenCounts beforeServe = *gateway.openCounts(local);

    mode = Serve;
    QCOMPARE(waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))).status, 200);
    QCOMPARE(gateway.openCounts(local)->stageSince(beforeServe), OpenStage::upstreamPending);
    source.diagnostics.servedBytes += 11;
    props = *gateway.openDiagnostics(local);
    QVERIFY(props["openStage"].get<std::string>() == "served");
    QCOMPARE(props["openUpstreamOk"].get<int>(), 1);
    QCOMPARE(props["openUpstreamFailed"].get<int>(), 2);
    QVERIFY(props.contains("openFirstByteMs"));
    QCOMPARE(gateway.openCounts(local)->stageSince(beforeFailure), OpenStage::served);
    QCOMPARE(gateway.upstreamFailures(local), QStringLiteral("n403_psocket"));
}

void TestGatewayCore::noSecretsInDiagnosticsLog() {
    QTemporaryDir dir;
    Metrics metrics;
    const QString logFile = dir.filePath("ov-diagnostics.log");
    metrics.setLogFile(logFile);
    FakeClock clock;
    auto native = std::make_shared<ScriptedTransport>(clock);
    MediaGateway gateway([&](const QString& name, const Json& props) { metrics.mark(name, props); }, clock);
    waitForOrThrow(gateway.start());
    const QUrl target(
        "https://user:hunter2pw@cdn.example/v.mp4?X-Amz-Signature=SIGVALUE0123&token=TOKVALUE4567&e=1");
    GatewaySourceOptions options;
    options.native = native;
    options.fallback = native;
    const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
    const QString secret = secretOf(local);
    MediaGateway::Source& source = *gateway.sourceOf(local);

    // Failure texts that quote whole addresses, the gateway's own among them.
    struct QuotingTransport : UpstreamTransport {
        QString quote;
        QCoro::Task<UpstreamResponse> fetch(QUrl, std::optional<qint64>, std::optional<qint64>) override {
            throw HttpClientException(quote, QUrl(), false, HttpFailure::Socket);
            co_return UpstreamResponse{};
        }
    };
    auto quoting = std::make_shared<QuotingTransport>();
    quoting->quote = QStringLiteral("Error transferring %1 - server replied: Forbidden (via %2)")
                         .arg(target.toString(), local.toString());
    source.transport->native = quoting;
    source.transport->fallback = quoting;
    auto pending = Pending<UpstreamResponse>::start(gateway._upstream(source, target));
    QVERIFY(advanceUntil(clock, pending, 10000));
    QVERIFY(pending.failed());

    // A real loopback upstream failing with a signed query, through the router's error path.
    FakeService upstream;
    upstream.on("GET", "/v.mp4", FakeAnswer::drop());
    const QUrl signedTarget = upstream.url("/v.mp4?sig=SIGVALUE0123&token=TOKVALUE4567");
    source.transport->native = makeNativeTransport(clock);
    source.transport->fallback = makeNativeTransport(clock);
    QtHttpClient client;
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/%2/%3/%4/media?client=extract")
                           .arg(*gateway.port())
                           .arg(secret, segmentOf(local, 1), encodeTargetToken(signedTarget, {})));
    auto asking = Pending<HttpResponse>::start(client.send(request));
    QVERIFY(advanceUntil(clock, asking, 600000));
    QCOMPARE(asking.result().status, 502);
    gateway._emit("gateway_error",
                  {{"error", gateway._safeText("failed " + local.toString()).toStdString()}});

    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("gateway_upstream_retry"));
    QVERIFY(text.contains("gateway_error"));
    for (const QByteArray& needle :
         {secret.toUtf8(), QByteArray("SIGVALUE0123"), QByteArray("TOKVALUE4567"), QByteArray("hunter2pw")})
        QVERIFY2(!text.contains(needle), "a secret reached the diagnostics log");
}

OV_TEST_MAIN(TestGatewayCore)
