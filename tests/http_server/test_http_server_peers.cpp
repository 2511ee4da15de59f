// The platform HTTP client against the fake service, and the fake peers
// themselves.

#include "tests/http_server/test_http_server.h"

// ---------------------------------------------------------------- the platform client against the fake
// service

void TestHttpServer::redirectsKeepCredentialsOnlyWithinOrigin_data() {
    // Both "same" and "relative" stay on one server and differ only in the form of the Location
    // header; "other" redirects to a second fake listening on another port, which makes it another
    // origin although the host is the same.
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("keepsAuthorization");
    QTest::newRow("same origin, absolute") << "same" << true;
    QTest::newRow("same origin, relative") << "relative" << true;
    QTest::newRow("other origin") << "other" << false;
}

void TestHttpServer::redirectsKeepCredentialsOnlyWithinOrigin() {
    QFETCH(QString, where);
    QFETCH(bool, keepsAuthorization);
    FakeService origin;
    FakeService other;
    // For the first two rows this is an alias of origin, so /start and /landing are scripted on
    // one server and its log holds both requests.
    FakeService& target = where == "other" ? other : origin;
    target.on("GET", "/landing", FakeAnswer::text(200, "landed"));
    // The relative form sends only the path, which the client has to resolve against the URL of
    // /start.
    const QByteArray location =
        where == "relative" ? QByteArray("/landing") : (target.baseUrl() + "/landing").toUtf8();
    origin.on("GET", "/start", FakeAnswer::redirect(302, location));

    QtHttpClient client;
    HttpRequest request;
    request.url = origin.url("/start");
    request.headers = {{"authorization", "Bearer secret-token"}, {"x-ov-client-kind", "app"}};
    const HttpResponse r = waitForOrThrow(client.send(request));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("landed"));
    QCOMPARE(origin.requests("/start").value(0).header("authorization"), QByteArray("Bearer secret-token"));
    // /landing must be requested exactly once; the size check returns from the test on failure, so
    // landed[0] below is never read from an empty list.
    const auto landed = target.requests("/landing");
    QCOMPARE(landed.size(), 1);
    QCOMPARE(landed[0].hasHeader("authorization"), keepsAuthorization);
    // This header survives in every row, which shows that crossing origins strips the credentials
    // and not everything the caller set.
    QCOMPARE(landed[0].header("x-ov-client-kind"), QByteArray("app"));
}

void TestHttpServer::unansweredRequestsThrow_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("refused") << "refused" << false;
    QTest::newRow("dropped") << "dropped" << false;
    QTest::newRow("time-out") << "slow" << true;
}

// All three rows must end in an HttpClientException; only its timedOut() flag tells a peer that
// was too slow from one that refused or dropped the connection.
void TestHttpServer::unansweredRequestsThrow() {
    QFETCH(QString, how);
    QFETCH(bool, timedOut);
    FakeService fake;
    fake.on("GET", "/dropped", FakeAnswer::drop());
    fake.on("GET", "/slow", FakeAnswer::text(200, "too late").after(3s));
    HttpRequest request;
    // freePort() has closed its probe socket by the time it returns, so with no listener on that
    // port the connection is refused.
    request.url = how == "refused" ? QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(freePort()))
                                   : fake.url("/" + how);
    // The limit applies to every row. The slow answer comes after 3 s, far beyond it, while the
    // other two must fail for their own reason before it runs out, or timedOut() would be true.
    request.timeout = 200ms;
    QtHttpClient client;
    try {
        waitForOrThrow(client.send(request));
        QFAIL("the request got an answer");
    } catch (const HttpClientException& e) {
        QCOMPARE(e.timedOut(), timedOut);
        QCOMPARE(e.url(), request.url);
    }
}

// The connect time-out covers making the connection and sending the
// request, not the wait for the answer.
void TestHttpServer::connectTimeoutEndsAConnectionThatNeverCompletes() {
    FullListener full;
    // FullListener reports port 0 when a step of its setup failed; going on would then test an
    // ordinary connection error.
    QVERIFY(full.port() != 0);
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(full.port()));
    request.connectTimeout = 300ms;
    QtHttpClient client;
    std::optional<bool> timedOut;
    // The lambda captures nothing and takes all it needs as parameters, because the closure is a
    // temporary that is gone after this statement while the coroutine is still suspended.
    // Parameters live in the coroutine's frame, and the two references point to locals of the
    // test.
    auto sending = [](QtHttpClient& c, HttpRequest r, std::optional<bool>& out) -> QCoro::Task<> {
        try {
            co_await c.send(std::move(r));
            // An answer is recorded as false, just like a failure that is no time-out, so the
            // final check passes only for a real time-out.
            out = false;
        } catch (const HttpClientException& e) {
            out = e.timedOut();
        }
    }(client, request, timedOut);
    // The optional stays empty until the send has ended in either way, which separates "still
    // waiting" from both results.
    QVERIFY(QTest::qWaitFor([&] { return timedOut.has_value(); }, 5000));
    QVERIFY(*timedOut);
}

// The counterpart of the test above: the answer takes 600 ms, three times the connect time-out,
// and must still arrive because the connection itself was made at once.
void TestHttpServer::connectTimeoutLeavesASlowAnswerAlone() {
    FakeService fake;
    fake.on("GET", "/slow", FakeAnswer::text(200, "late but fine").after(600ms));
    HttpRequest request;
    request.url = fake.url("/slow");
    request.connectTimeout = 200ms;
    QtHttpClient client;
    const HttpResponse response = waitForOrThrow(client.send(request));
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray("late but fine"));
}

// A caller that stops waiting cancels: the reply is aborted and its
// connection closed, so a silent peer holds nothing of the client.
void TestHttpServer::cancelledRequestClosesItsConnection() {
    FakeService fake;
    // An hour is far longer than the test runs, so a send here can end only through its cancel.
    fake.on("POST", "/silent", FakeAnswer::status(200).after(1h));
    QtHttpClient client;
    QStringList outcomes;
    std::vector<std::shared_ptr<HttpCancel>> cancels;
    std::vector<QCoro::Task<>> sends;
    // One request at a time is sent, seen by the server, cancelled and finished before the next
    // starts, so a connection left behind by any round would show in the count at the end.
    for (int i = 0; i < 8; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.url = fake.url("/silent");
        request.body = QByteArray::number(i);
        // The test keeps its own shared pointer, since the request is moved into the coroutine and
        // can no longer be reached from here.
        cancels.push_back(std::make_shared<HttpCancel>());
        request.cancel = cancels.back();
        sends.push_back([](QtHttpClient& c, HttpRequest r, QStringList& out) -> QCoro::Task<> {
            try {
                co_await c.send(std::move(r));
                out << "answered";
            } catch (const HttpClientException& e) {
                out << (e.timedOut() ? "timed out" : "failed");
            }
        }(client, std::move(request), outcomes));
        // Each waits for the server before it is given up, as a send with
        // a time limit would.
        QVERIFY2(fake.waitForRequests(i + 1), qPrintable(QStringLiteral("request %1 never arrived").arg(i)));
        cancels.back()->cancel();
        // Each cancel must add exactly one outcome: after the first round the list holds 1 entry,
        // after the last 8.
        QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == i + 1; }, 5000));
    }
    // A cancel is reported as a plain failure, not as a time-out, so callers can tell the two
    // apart.
    QCOMPARE(outcomes, QStringList(8, QStringLiteral("failed")));
    // The server learns of a closed connection through the event loop, so the count is waited for
    // and not read at once.
    QVERIFY(QTest::qWaitFor([&] { return fake.server().openConnections() == 0; }, 5000));
    // Cancelling before the send ends it at once.
    HttpRequest late;
    late.url = fake.url("/silent");
    late.cancel = std::make_shared<HttpCancel>();
    late.cancel->cancel();
    QVERIFY_THROWS_EXCEPTION(HttpClientException, waitForOrThrow(client.send(late)));
}

// A send still waiting when its client is closed or destroyed ends right
// there, with the failure, while its caller still exists; left waiting, its
// frame and its callers' frames were never freed.
void TestHttpServer::closingEndsTheSendsInFlight_data() {
    QTest::addColumn<bool>("destroy");
    QTest::newRow("closed") << false;
    QTest::newRow("destroyed") << true;
}

void TestHttpServer::closingEndsTheSendsInFlight() {
    QFETCH(bool, destroy);
    FakeService fake;
    fake.on("GET", "/slow", FakeAnswer::text(200, "too late").after(30s));
    // Held by pointer so that the test can destroy the client in the middle of its sends.
    auto client = std::make_unique<QtHttpClient>();
    QStringList outcomes;
    // This coroutine lambda may capture by reference because it is a named local that outlives the
    // tasks it returns; each captured object is a local of the test too.
    auto sendOne = [&](QtHttpClient& c) -> QCoro::Task<> {
        HttpRequest request;
        request.url = fake.url("/slow");
        try {
            auto sending = c.send(request);
            co_await sending;
            outcomes << "answered";
        } catch (const HttpClientException& e) {
            outcomes << (e.timedOut() ? "timed out" : "failed");
        }
    };
    auto first = sendOne(*client);
    auto second = sendOne(*client);
    // Both requests must have reached the server first; otherwise the close could hit a send that
    // had not yet gone out, which is another case.
    QVERIFY(QTest::qWaitFor([&] { return fake.requests("/slow").size() == 2; }, 10000));
    QVERIFY(outcomes.isEmpty());
    if (destroy)
        client.reset();
    else
        client->close();
    // No event loop runs between the close and this check, so both sends must have been resumed
    // inside close() or the destructor itself.
    QCOMPARE(outcomes, QStringList({"failed", "failed"}));
    // The aborted replies' own ends still come through the event loop,
    // after their sends are over: they resume nothing.
    QTest::qWait(50);
    QCOMPARE(outcomes.size(), 2);
    // A closed client still exists and can be asked again: the new send must fail before sendOne
    // returns, as the count is checked without waiting. In the other row there is no client left
    // to ask.
    if (!destroy) {
        auto late = sendOne(*client);
        QCOMPARE(outcomes.size(), 3);
        QCOMPARE(outcomes.last(), QStringLiteral("failed"));
    }
}

// ---------------------------------------------------------------- the fake peers themselves

void TestHttpServer::fakeServiceScripts() {
    FakeService fake;
    QVERIFY(fake.baseUrl().startsWith("http://127.0.0.1:"));
    // Answers are handed out in order: the first POST gets 503, the second 201, and later ones
    // repeat the 201.
    fake.route("POST", "/v1/jobs")
        .answers({FakeAnswer::status(503), FakeAnswer::json(201, {{"id", "j1"}}).withHeader("x-a", "1")});
    // The three routes overlap on purpose. POST /v1/jobs must reach the exact route, GET
    // /v1/jobs/j7 the handler below, and DELETE on the same path this catch-all.
    fake.routePrefix("*", "/v1/").answer(FakeAnswer::text(200, "prefix"));
    fake.routePrefix("GET", "/v1/jobs/").call([](const HttpServerRequest& r) {
        return FakeAnswer::text(200, "job " + r.pathSegments().last().toUtf8());
    });

    QtHttpClient client;
    // Waits for each answer before returning, so the fake's log is in the order of the calls
    // below.
    auto send = [&](QByteArray method, QString path, QByteArray body = {}) {
        HttpRequest request;
        request.method = method;
        request.url = fake.url(path);
        request.body = body;
        request.headers = {{"content-type", "application/json"}};
        return waitForOrThrow(client.send(request));
    };
    QCOMPARE(send("POST", "/v1/jobs", R"({"n":1})").status, 503);
    const HttpResponse second = send("POST", "/v1/jobs", R"({"n":2})");
    QCOMPARE(second.status, 201);
    QCOMPARE(second.header("x-a"), QByteArray("1"));
    QCOMPARE(second.body, QByteArray(R"({"id":"j1"})"));
    QCOMPARE(send("POST", "/v1/jobs").status, 201);  // the last answer repeats
    // The query takes no part in matching or in the path segments, so the handler sees j7 as the
    // last segment; the query is read back from the log further down.
    QCOMPARE(send("GET", "/v1/jobs/j7?full=1").body, QByteArray("job j7"));
    QCOMPARE(send("DELETE", "/v1/jobs/j7").body, QByteArray("prefix"));
    QCOMPARE(send("GET", "/elsewhere").status, 404);

    // Three POSTs, one GET, one DELETE and the unmatched /elsewhere: requests answered with 404
    // are logged too.
    QCOMPARE(fake.requests().size(), 6);
    const auto jobs = fake.requests("/v1/jobs");
    QCOMPARE(jobs.size(), 3);
    QCOMPARE(jobs[1].json().value("n", 0), 2);
    // The header was sent in lower case, so this also shows that lookup ignores case.
    QCOMPARE(jobs[1].header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(fake.requests("/v1/jobs/j7").value(0).queryValue("full"), QStringLiteral("1"));
    QVERIFY(!fake.last().matched);
    QCOMPARE(fake.route("POST", "/v1/jobs").hits(), 0);  // a fresh script for the route
}

void TestHttpServer::fakeMediaServerServes_data() {
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<bool>("ignoreRange");
    QTest::addColumn<bool>("hideTotal");
    QTest::addColumn<qint64>("chunkBytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::newRow("bytes") << false << false << false << 0LL << 206 << QByteArray("bytes 100-199/5000");
    QTest::newRow("file") << true << false << false << 0LL << 206 << QByteArray("bytes 100-199/5000");
    // 100 bytes do not divide evenly by 7 (14 × 7 = 98, with 2 left over), so a body sent in such
    // pieces must still come out whole at its uneven end.
    QTest::newRow("trickled file") << true << false << false << 7LL << 206
                                   << QByteArray("bytes 100-199/5000");
    QTest::newRow("no total") << false << false << true << 0LL << 206 << QByteArray("bytes 100-199/*");
    // An ignored range means status 200, the full content and no Content-Range, which compares
    // equal to the empty array here.
    QTest::newRow("ranges ignored") << false << true << false << 0LL << 200 << QByteArray();
}

void TestHttpServer::fakeMediaServerServes() {
    QFETCH(bool, fromFile);
    QFETCH(bool, ignoreRange);
    QFETCH(bool, hideTotal);
    QFETCH(qint64, chunkBytes);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    const QByteArray content = pattern(0, 5000);
    FakeMediaServer media;
    MediaOptions options;
    options.contentType = "video/mp4";
    options.ignoreRange = ignoreRange;
    options.hideTotal = hideTotal;
    options.chunkBytes = chunkBytes;
    // Declared outside the branch because a QTemporaryFile deletes its file when destroyed, and
    // the server still has to serve it later.
    QTemporaryFile file;
    if (fromFile) {
        QVERIFY(file.open());
        file.write(content);
        // The file is served by name, so buffered bytes must be written out before it is read
        // through another handle.
        file.flush();
        media.serveFile("/v.mp4", file.fileName(), options);
    } else {
        media.serveBytes("/v.mp4", content, options);
    }
    QtHttpClient client;
    HttpRequest request;
    request.url = media.url("/v.mp4");
    request.headers = {{"range", "bytes=100-199"}};
    const HttpResponse r = waitForOrThrow(client.send(request));
    QCOMPARE(r.status, status);
    QCOMPARE(r.header("content-range"), contentRange);
    QCOMPARE(r.header("content-type"), QByteArray("video/mp4"));
    // Byte ranges include both ends: 100-199 is 100 bytes starting at offset 100.
    QCOMPARE(r.body, status == 206 ? content.mid(100, 100) : content);
    // Only body bytes count, not the head: 100 for a partial answer, 5000 for a full one.
    QCOMPARE(media.bytesServed(), qint64(r.body.size()));
    QCOMPARE(media.requests("/v.mp4").value(0).header("range"), QByteArray("bytes=100-199"));
}
