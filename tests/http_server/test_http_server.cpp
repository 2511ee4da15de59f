// The loopback server layer against real clients: ranges, framing, handlers,
// listening and streamed bodies.

#include "tests/http_server/test_http_server.h"

// ---------------------------------------------------------------- ranges

void TestHttpServer::parseByteRange_data() {
    // Partial rows hold a half-open interval: start is the first byte and end is one past the
    // last, so "bytes=0-99" gives 0 and 100, and end - start is the length. In the None and
    // Unsatisfiable rows the two zeros are fillers that the test doesn't compare.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<RangeRequest::Kind>("kind");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    using K = RangeRequest::Kind;
    QTest::newRow("absent") << QByteArray() << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("closed") << QByteArray("bytes=0-99") << 1000LL << K::Partial << 0LL << 100LL;
    QTest::newRow("open end") << QByteArray("bytes=100-") << 1000LL << K::Partial << 100LL << 1000LL;
    // A suffix counts back from the end: 1000 - 100 = 900. With "bytes=-2000" the same sum would
    // be negative, so the start is clamped to 0 and the whole content is the answer.
    QTest::newRow("suffix") << QByteArray("bytes=-100") << 1000LL << K::Partial << 900LL << 1000LL;
    QTest::newRow("suffix beyond size") << QByteArray("bytes=-2000") << 1000LL << K::Partial << 0LL << 1000LL;
    QTest::newRow("end beyond size") << QByteArray("bytes=990-5000") << 1000LL << K::Partial << 990LL
                                     << 1000LL;
    QTest::newRow("last byte") << QByteArray("bytes=999-999") << 1000LL << K::Partial << 999LL << 1000LL;
    QTest::newRow("unit in capitals") << QByteArray("Bytes=0-0") << 1000LL << K::Partial << 0LL << 1LL;
    // Neither this end nor the 20-digit start further down fits into a qint64, so the parser must
    // cope with overflow by meaning: an end that is too large is clamped to the size, while a
    // start that is too large lies past the content and is unsatisfiable.
    QTest::newRow("huge end") << QByteArray("bytes=5-99999999999999999999999") << 1000LL << K::Partial << 5LL
                              << 1000LL;
    QTest::newRow("start at size") << QByteArray("bytes=1000-") << 1000LL << K::Unsatisfiable << 0LL << 0LL;
    QTest::newRow("start beyond") << QByteArray("bytes=2000-3000") << 1000LL << K::Unsatisfiable << 0LL
                                  << 0LL;
    QTest::newRow("huge start") << QByteArray("bytes=99999999999999999999-") << 1000LL << K::Unsatisfiable
                                << 0LL << 0LL;
    // A suffix of zero bytes selects nothing, and empty content has no byte even at position 0.
    // Both are well-formed requests that can't be met, which is why they are Unsatisfiable and not
    // None.
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << 1000LL << K::Unsatisfiable << 0LL << 0LL;
    QTest::newRow("empty content") << QByteArray("bytes=0-") << 0LL << K::Unsatisfiable << 0LL << 0LL;
    // From here on the header counts as if it were absent, which is a different outcome from
    // Unsatisfiable: the client gets the whole content with 200 and not a 416. The row "invalid is
    // ignored" in rangedAnswers_data shows the same choice over HTTP.
    QTest::newRow("reversed") << QByteArray("bytes=500-400") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("two ranges") << QByteArray("bytes=0-1,5-6") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("other unit") << QByteArray("items=0-5") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("no numbers") << QByteArray("bytes=-") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("letters") << QByteArray("bytes=a-b") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("negative") << QByteArray("bytes=-5-9") << 1000LL << K::None << 0LL << 0LL;
    QTest::newRow("no dash") << QByteArray("bytes=5") << 1000LL << K::None << 0LL << 0LL;
}

void TestHttpServer::parseByteRange() {
    QFETCH(QByteArray, header);
    QFETCH(qint64, size);
    QFETCH(RangeRequest::Kind, kind);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    const RangeRequest range = orvelle::parseByteRange(header, size);
    QCOMPARE(range.kind, kind);
    // For the other kinds start and end carry no promise, so comparing them would tie the parser
    // to values that callers have no reason to read.
    if (kind == RangeRequest::Kind::Partial) {
        QCOMPARE(range.start, start);
        QCOMPARE(range.end, end);
    }
}

void TestHttpServer::rangedAnswers_data() {
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    // The header names the last byte inclusively while these columns use an exclusive end, so
    // "bytes 10-19/100" goes with 10 and 20. The test derives both the expected length and the
    // expected body slice from the pair.
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::newRow("whole") << QByteArray() << 200 << QByteArray() << 0LL << 100LL;
    QTest::newRow("part") << QByteArray("bytes=10-19") << 206 << QByteArray("bytes 10-19/100") << 10LL
                          << 20LL;
    QTest::newRow("suffix") << QByteArray("bytes=-5") << 206 << QByteArray("bytes 95-99/100") << 95LL
                            << 100LL;
    QTest::newRow("open") << QByteArray("bytes=90-") << 206 << QByteArray("bytes 90-99/100") << 90LL << 100LL;
    QTest::newRow("unsatisfiable") << QByteArray("bytes=100-") << 416 << QByteArray("bytes */100") << 0LL
                                   << 0LL;
    QTest::newRow("invalid is ignored") << QByteArray("bytes=5-2") << 200 << QByteArray() << 0LL << 100LL;
}

void TestHttpServer::rangedAnswers() {
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, start);
    QFETCH(qint64, end);

    const QByteArray content = pattern(0, 100);
    // The handler refers to content by reference, so content has to be declared before the server
    // and outlive it. The request comes in by value and so lives in the coroutine frame, where it
    // stays valid across suspensions.
    HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        co_return rangedResponse(request, content, {{"content-type", "video/mp4"}});
    });
    server.listen();
    QtHttpClient client;
    HttpRequest request;
    request.url = QUrl(server.baseUrl().toString() + "/media");
    // The "whole" row must send no Range field at all; an empty field would be a different case.
    if (!range.isEmpty())
        request.headers.append({"Range", range});
    const HttpResponse r = waitForOrThrow(client.send(request));
    QCOMPARE(r.status, status);
    QCOMPARE(r.header("content-range"), contentRange);
    QCOMPARE(r.header("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(r.header("content-type"), QByteArray("video/mp4"));
    // For "bytes=-5" this is 100 - 95 = 5, the length of the slice sent and not of the full
    // content.
    QCOMPARE(r.header("content-length"), QByteArray::number(end - start));
    QCOMPARE(r.body, content.mid(start, end - start));
}

// ---------------------------------------------------------------- framing

void TestHttpServer::headHasNoBody() {
    const QByteArray content = pattern(0, 100);
    HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        co_return rangedResponse(request, content);
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    // Both requests leave in one write on one connection. The range 10-29 covers 20 bytes, which
    // is the length the HEAD answer has to state.
    client.send("HEAD /media HTTP/1.1\r\nHost: x\r\nRange: bytes=10-29\r\n\r\n" + get("/media"));
    // The HEAD answer states the length of the body it leaves out; the
    // GET behind it proves that no body bytes were sent.
    const auto head = client.next(true);
    QVERIFY(head);
    QCOMPARE(head->status, 206);
    QCOMPARE(head->header("content-length"), QByteArray("20"));
    QCOMPARE(head->header("content-range"), QByteArray("bytes 10-29/100"));
    // If the server had sent body bytes after the HEAD answer, they would stand where this status
    // line is expected. The check for an empty buffer at the end catches surplus bytes behind the
    // second answer as well.
    const auto whole = client.next();
    QVERIFY(whole);
    QCOMPARE(whole->status, 200);
    QCOMPARE(whole->body, content);
    QVERIFY(client.received.isEmpty());
}

void TestHttpServer::keepAlive_data() {
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<QByteArray>("answeredConnection");
    // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 does the opposite. The
    // server states the outcome only where it departs from the 1.1 default: an empty expected
    // value means that the answer has no Connection field.
    QTest::newRow("1.1 default") << QByteArray("HTTP/1.1") << QByteArray() << true << QByteArray();
    QTest::newRow("1.1 close") << QByteArray("HTTP/1.1") << QByteArray("close") << false
                               << QByteArray("close");
    QTest::newRow("1.0 default") << QByteArray("HTTP/1.0") << QByteArray() << false << QByteArray("close");
    QTest::newRow("1.0 keep-alive") << QByteArray("HTTP/1.0") << QByteArray("keep-alive") << true
                                    << QByteArray("keep-alive");
}

void TestHttpServer::keepAlive() {
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, connection);
    QFETCH(bool, staysOpen);
    QFETCH(QByteArray, answeredConnection);

    // The handler notes the client's port for each request. Two requests with the same peer port
    // came over the same TCP connection, which is what the test compares after the loop.
    QList<quint16> peers;
    HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        peers << request.peerPort;
        co_return HttpServerResponse::text(200, request.path.toUtf8());
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    const QByteArray extra = connection.isEmpty() ? QByteArray() : "Connection: " + connection + "\r\n";
    for (const QByteArray path : {"/one", "/two"}) {
        client.send("GET " + path + ' ' + version + "\r\nHost: x\r\n" + extra + "\r\n");
        const auto r = client.next();
        QVERIFY(r);
        QCOMPARE(r->body, path);
        // QByteArray treats null and empty as equal, so a missing field matches the empty value of
        // the "1.1 default" row.
        QCOMPARE(r->header("connection"), answeredConnection);
        // A connection that is due to close gets just the first request; a second one would be
        // written to a socket the server is ending.
        if (!staysOpen) {
            QVERIFY(client.waitClosed());
            break;
        }
    }
    if (staysOpen) {
        QCOMPARE(peers.size(), 2);
        QCOMPARE(peers[0], peers[1]);
        QVERIFY(!client.isClosed());
        // Then the client asks to close.
        client.send(get("/three", "Connection: close\r\n"));
        const auto last = client.next();
        QVERIFY(last);
        QCOMPARE(last->header("connection"), QByteArray("close"));
        QVERIFY(client.waitClosed());
    }
    // The server may notice the end of the connection a little later than the client does, so the
    // count is polled while events are processed and not compared once.
    QVERIFY(QTest::qWaitFor([&] { return server.openConnections() == 0; }, 5000));
}

void TestHttpServer::clientReusesOneConnection() {
    FakeService fake;
    fake.on("GET", "/ping", FakeAnswer::text(200, "pong"));
    QtHttpClient client;
    HttpRequest request;
    request.url = fake.url("/ping");
    // Each request is awaited before the next begins. Overlapping requests could rightly use
    // several connections, and the comparison of peer ports below would then prove nothing.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(waitForOrThrow(client.send(request)).body, QByteArray("pong"));
    const auto seen = fake.requests("/ping");
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[1].peerPort, seen[0].peerPort);
    QCOMPARE(seen[2].peerPort, seen[0].peerPort);
}

void TestHttpServer::pipelinedRequestsAnswerInOrder() {
    HttpServer server([](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        // The first answer is the slowest: order must still hold.
        if (request.path == "/first")
            co_await QCoro::sleepFor(50ms);
        co_return HttpServerResponse::text(200, request.path.toUtf8());
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    // The bare line break between the second and third request is deliberate: the server has to
    // skip an empty line before a request line and not take it for a malformed request.
    client.send(get("/first") + get("/second") + "\r\n" + get("/third"));
    // Every body repeats its path, so an answer to "/second" that overtook the sleeping "/first"
    // would show up as a mismatch on the first pass.
    for (const QByteArray path : {"/first", "/second", "/third"}) {
        const auto r = client.next();
        QVERIFY(r);
        QCOMPARE(r->body, path);
    }
}

void TestHttpServer::requestBodies_data() {
    QTest::addColumn<QByteArray>("head");
    // The parts are sent one by one, with a short wait before each, so that the server has to put
    // a body together from several reads. In the first row 5 + 6 bytes make up the stated 11; in
    // the second each part is a chunk with its size in front, and the zero chunk ends the body.
    QTest::addColumn<QList<QByteArray>>("bodyParts");
    QTest::addColumn<bool>("expectsContinue");
    QTest::newRow("content-length") << QByteArray("Content-Length: 11\r\n")
                                    << QList<QByteArray>{"hello", " world"} << false;
    QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked\r\n")
                             << QList<QByteArray>{"5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"} << false;
    QTest::newRow("expect continue") << QByteArray("Content-Length: 11\r\nExpect: 100-continue\r\n")
                                     << QList<QByteArray>{"hello world"} << true;
}

void TestHttpServer::requestBodies() {
    QFETCH(QByteArray, head);
    QFETCH(QList<QByteArray>, bodyParts);
    QFETCH(bool, expectsContinue);
    HttpServer server(echoHandler());
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send("POST /upload HTTP/1.1\r\nHost: x\r\n" + head + "\r\n");
    // A client that sends Expect: 100-continue holds its body back until the interim answer
    // arrives. Reading it here, before any part goes out, shows that the server answers on the
    // head alone; the final 200 is then a second answer on the same connection.
    if (expectsContinue) {
        const auto interim = client.next();
        QVERIFY(interim);
        QCOMPARE(interim->status, 100);
    }
    for (const QByteArray& part : bodyParts) {
        QTest::qWait(10);
        client.send(part);
    }
    const auto r = client.next();
    QVERIFY(r);
    QCOMPARE(r->status, 200);
    QCOMPARE(r->body, QByteArray("POST /upload hello world"));
}

void TestHttpServer::requestParts() {
    // This holds a copy of the latest request and is overwritten by the next one. The handler
    // fills it before it answers, so once next() has returned an answer it describes the request
    // just sent.
    std::optional<HttpServerRequest> seen;
    HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        seen = request;
        co_return HttpServerResponse::empty(204);
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());

    client.send(get("/a%20b/c?x=1&y=%C3%A9&z", "X-Thing: one\r\n"));
    QVERIFY(client.next());
    QVERIFY(seen);
    QCOMPARE(seen->method, QByteArray("GET"));
    // The target stays as it was on the wire. The path is percent-decoded, the query keeps its
    // encoding, and queryValue() decodes the single value it returns: %C3%A9 is the UTF-8 form of
    // é.
    QCOMPARE(seen->target, QByteArray("/a%20b/c?x=1&y=%C3%A9&z"));
    QCOMPARE(seen->path, QStringLiteral("/a b/c"));
    QCOMPARE(seen->pathSegments(), (QStringList{"a b", "c"}));
    QVERIFY(seen->hasQuery);
    QCOMPARE(seen->query, QByteArray("x=1&y=%C3%A9&z"));
    QCOMPARE(seen->queryValue("y"), QStringLiteral("é"));
    // A name that isn't in the query gives a null string, which lets callers tell it from a name
    // with an empty value.
    QVERIFY(seen->queryValue("absent").isNull());
    QCOMPARE(seen->header("x-thing"), QByteArray("one"));
    QCOMPARE(seen->peerAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(seen->peerPort, client.socket.localPort());
    QCOMPARE(seen->httpVersion, 11);

    // "/auth?" and "/auth" both have an empty query text, so hasQuery is the one member that tells
    // them apart.
    client.send(get("/auth?"));
    QVERIFY(client.next());
    QVERIFY(seen->hasQuery);
    QVERIFY(seen->query.isEmpty());
    client.send(get("/auth"));
    QVERIFY(client.next());
    QVERIFY(!seen->hasQuery);
    QVERIFY(seen->pathSegments() == QStringList{"auth"});
}

void TestHttpServer::malformedRequests_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << 400;
    // The length is given explicitly because the literal contains zero bytes; without it
    // QByteArray would stop at the first one and the line ends that follow would be lost.
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11) << 400;
    QTest::newRow("field without colon") << QByteArray("GET / HTTP/1.1\r\nBad Header\r\n\r\n") << 400;
    QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << 400;
    // With two different lengths the end of the body is ambiguous: after one byte the "b" would
    // already belong to a next request. The request is refused, and neither value is picked.
    QTest::newRow("two lengths") << QByteArray(
                                        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                 << 400;
    QTest::newRow("bad chunk") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                               << 400;
    QTest::newRow("no target") << QByteArray("GET HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("head too large") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(80 * 1024, 'a') + "\r\n\r\n"
                                    << 431;
    // Here the head never ends, so the server can't wait for the blank line before it checks the
    // size. It has to refuse while the head is still coming in, or it would go on buffering.
    QTest::newRow("endless head") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(80 * 1024, 'a') << 431;
    // No body byte follows, so the 413 has to come from the declared length alone.
    QTest::newRow("body too large") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
                                    << 413;
    // The zero chunk has already ended the body, and what grows without end is a field in the
    // trailer. It falls under a size limit too and gives the same 431 as an oversized head.
    QTest::newRow("endless trailer") << "POST /x/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                                            QByteArray(80 * 1024, 'a')
                                     << 431;
}

void TestHttpServer::malformedRequests() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    int handled = 0;
    HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        ++handled;
        co_return HttpServerResponse::text(200, "ok");
    });
    server.listen();
    {
        RawClient bad(server.port());
        QVERIFY(bad.connected());
        bad.send(bytes);
        const auto r = bad.next();
        QVERIFY(r);
        QCOMPARE(r->status, status);
        // After a request that can't be parsed there is no telling where the next one would begin,
        // so the error answer has to be the last thing on this connection.
        QCOMPARE(r->header("connection"), QByteArray("close"));
        QVERIFY(bad.waitClosed());
    }
    // The handler must not see a malformed request, not even one whose head was valid and whose
    // body or trailer went wrong later.
    QCOMPARE(handled, 0);
    // The server goes on serving others.
    RawClient good(server.port());
    QVERIFY(good.connected());
    good.send(get("/"));
    const auto r = good.next();
    QVERIFY(r);
    QCOMPARE(r->body, QByteArray("ok"));
}

// A trailer field longer than the parser can hold made it throw out of
// the event loop; with a head limit above that length, only the throw is
// left to stop it.
void TestHttpServer::oversizedTrailerField_data() {
    QTest::addColumn<quint32>("headLimit");
    QTest::addColumn<QList<int>>("statuses");
    // Under the default limits two checks can stop this request, the size limit with 431 or the
    // parser with 400, and either is accepted. The second row lifts the limit to 262144 bytes,
    // about four times the length of the trailer, so 400 is the one answer left.
    QTest::newRow("default limits") << HttpServerLimits{}.maxHeaderBytes << QList<int>{400, 431};
    QTest::newRow("large head limit") << quint32(256 * 1024) << QList<int>{400};
}

void TestHttpServer::oversizedTrailerField() {
    QFETCH(quint32, headLimit);
    QFETCH(QList<int>, statuses);
    int handled = 0;
    HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        ++handled;
        co_return HttpServerResponse::text(200, "ok");
    });
    HttpServerLimits limits;
    limits.maxHeaderBytes = headLimit;
    // Limits are set before listen(), so they are in force for the first connection.
    server.setLimits(limits);
    server.listen();
    {
        RawClient bad(server.port());
        QVERIFY(bad.connected());
        bad.send("POST /x/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + QByteArray(65534, 'a') +
                 "\r\n\r\n");
        const auto r = bad.next();
        QVERIFY(r);
        QVERIFY2(statuses.contains(r->status), QByteArray::number(r->status).constData());
        QVERIFY(bad.waitClosed());
    }
    QCOMPARE(handled, 0);
    RawClient good(server.port());
    QVERIFY(good.connected());
    good.send(get("/"));
    const auto r = good.next();
    QVERIFY(r);
    QCOMPARE(r->body, QByteArray("ok"));
}

void TestHttpServer::idleConnectionsClose_data() {
    QTest::addColumn<QByteArray>("sent");
    // The three rows cover a connection that never sent anything, one stuck in the middle of a
    // head, and one kept alive after a finished request. The idle timeout has to end all of them.
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\nHost");
    QTest::newRow("after an answer") << get("/");
}

void TestHttpServer::idleConnectionsClose() {
    QFETCH(QByteArray, sent);
    HttpServer server(echoHandler());
    HttpServerLimits limits;
    // The timeout is far shorter than the 5000 ms the client waits below, so a slow machine
    // doesn't fail the test, while a timer that never starts does.
    limits.idleTimeout = 100ms;
    server.setLimits(limits);
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send(sent);
    QVERIFY(client.waitClosed(5000));
}

// ---------------------------------------------------------------- handlers

void TestHttpServer::failingHandlerAnswers500() {
    HttpServer server([](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        if (request.path == "/broken")
            throw std::runtime_error("handler broke");
        co_return HttpServerResponse::text(200, "fine");
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send(get("/broken"));
    const auto r = client.next();
    QVERIFY(r);
    QCOMPARE(r->status, 500);
    // A failed handler costs its client the connection, which is why the next request needs a new
    // one. The server itself must go on accepting.
    QVERIFY(client.waitClosed());
    RawClient again(server.port());
    QVERIFY(again.connected());
    again.send(get("/"));
    QCOMPARE(again.next()->body, QByteArray("fine"));
}

// A handler's failure reaches the log only scrubbed: its text may quote
// addresses with their secrets.
void TestHttpServer::failingHandlerIsLoggedScrubbed() {
    HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        throw std::runtime_error(
            "upstream failed: http://upstream.example/v.mp4?sig=SIGSECRET123 token=TOKSECRET");
        // Control never gets here, but the co_return makes the lambda a coroutine. Without it the
        // exception would leave the plain call at once and would not come out of the awaited task
        // as in a real handler.
        co_return HttpServerResponse::empty(200);
    });
    server.listen();
    // Both expectations must be in place before the request is sent. failOnWarning fails the test
    // on a warning that still holds a secret or the host name, and ignoreMessage fails it if the
    // scrubbed line never appears. The address is replaced as a whole, query included, while the
    // token keeps its name and loses its value.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("SECRET|upstream\\.example")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^HTTP server: handler failed: upstream failed: "
                                                           "http://\\[address\\] token=\\[redacted\\]$")));
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send(get("/"));
    QCOMPARE(client.next()->status, 500);
}

void TestHttpServer::unsafeHeadersAreLeftOut() {
    HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        HttpServerResponse r = HttpServerResponse::text(200, "body");
        // Written out as it stands, this value would end its line and start a set-cookie field of
        // its own. The server drops the whole field and doesn't cut or split it; the field after
        // it and the body go out unchanged.
        r.headers.append({QByteArray("x-injected"), QByteArray("a\r\nset-cookie: b")});
        r.headers.append({QByteArray("x-fine"), QByteArray("yes")});
        co_return r;
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send(get("/"));
    const auto r = client.next();
    QVERIFY(r);
    QVERIFY(r->header("x-injected").isNull());
    QVERIFY(r->header("set-cookie").isNull());
    QCOMPARE(r->header("x-fine"), QByteArray("yes"));
    QCOMPARE(r->body, QByteArray("body"));
}

void TestHttpServer::serverGoneWhileHandlerWaits() {
    bool entered = false;
    // The server is on the heap so that the test can destroy it while the handler is suspended. A
    // coroutine lambda reads its captures through the lambda object, which its frame doesn't own,
    // so this handler touches no capture after its wait.
    auto server = std::make_unique<HttpServer>([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        entered = true;
        co_await QCoro::sleepFor(100ms);
        co_return HttpServerResponse::text(200, "late");
    });
    server->listen();
    RawClient client(server->port());
    QVERIFY(client.connected());
    client.send(get("/"));
    // Destroying the server before the handler has started would test something else, so the test
    // waits until the handler is known to be in its sleep.
    QVERIFY(QTest::qWaitFor([&] { return entered; }, 5000));
    server.reset();
    QVERIFY(client.waitClosed());
    // The handler finishes after its server is gone.
    QTest::qWait(200);
    // The wait above is twice the handler's 100 ms, so its answer has been produced by now and
    // must have been discarded.
    QVERIFY(client.received.isEmpty());
}

// ---------------------------------------------------------------- listening

void TestHttpServer::bindFailures_data() {
    QTest::addColumn<bool>("taken");
    QTest::newRow("port taken") << true;
    QTest::newRow("address not local") << false;
}

void TestHttpServer::bindFailures() {
    QFETCH(bool, taken);
    QTcpServer holder;
    // Port 0 lets the system pick a free port, and the holder keeps it bound for the whole test,
    // so the "port taken" row is sure to collide.
    QVERIFY(holder.listen(QHostAddress(QHostAddress::LocalHost), 0));
    HttpServer server(echoHandler());
    try {
        if (taken)
            server.listen(QHostAddress(QHostAddress::LocalHost), holder.serverPort());
        else
            server.listen(QHostAddress(QStringLiteral("192.0.2.1")), 0);
        QFAIL("listen succeeded");
    } catch (const HttpServerBindError& e) {
        // The taken column doubles as the expected value: addressInUse() and the message prefix
        // must be set for a port conflict and must not be set for an address that this machine
        // doesn't have.
        QCOMPARE(e.addressInUse(), taken);
        QCOMPARE(e.message().startsWith(QStringLiteral("address in use")), taken);
    }
    QVERIFY(!server.isListening());
}

void TestHttpServer::closeEndsConnectionsAndFreesThePort() {
    bool slowEntered = false;
    HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        if (request.path == "/slow") {
            slowEntered = true;
            co_await QCoro::sleepFor(100ms);
        }
        co_return HttpServerResponse::text(200, request.path.toUtf8());
    });
    server.listen();
    // The number is read while the server listens, because the test needs it again after close()
    // to bind the same port.
    const quint16 port = server.port();

    RawClient idle(port);
    QVERIFY(idle.connected());
    idle.send(get("/fast"));
    QVERIFY(idle.next());
    RawClient waiting(port);
    QVERIFY(waiting.connected());
    waiting.send(get("/slow"));
    QVERIFY(QTest::qWaitFor([&] { return slowEntered; }, 5000));

    // At this point one connection is idle after a finished answer and the other has a handler in
    // its 100 ms sleep. close() ends the first and lets the second deliver its answer, now marked
    // "Connection: close".
    server.close();
    QVERIFY(!server.isListening());
    QVERIFY(idle.waitClosed());
    // The answer under way still goes out, and then the connection ends.
    const auto r = waiting.next();
    QVERIFY(r);
    QCOMPARE(r->body, QByteArray("/slow"));
    QCOMPARE(r->header("connection"), QByteArray("close"));
    QVERIFY(waiting.waitClosed());

    // The same port can be bound again at once.
    HttpServer again(echoHandler());
    again.listen(QHostAddress(QHostAddress::LocalHost), port);
    QCOMPARE(again.port(), port);
    QCOMPARE(again.baseUrl().toString(), QStringLiteral("http://127.0.0.1:%1").arg(port));
}

void TestHttpServer::listensOnIpv6Loopback() {
    HttpServer server(echoHandler());
    try {
        server.listen(QHostAddress(QHostAddress::LocalHostIPv6), 0);
    } catch (const HttpServerBindError& e) {
        QSKIP(qPrintable(QStringLiteral("no IPv6 loopback here: ") + e.message()));
    }
    QCOMPARE(server.baseUrl().toString(), QStringLiteral("http://[::1]:%1").arg(server.port()));
    QtHttpClient client;
    HttpRequest request;
    request.url = QUrl(server.baseUrl().toString() + "/six");
    // The trailing space belongs to the echo format, which is method, path and body joined by
    // spaces; the body of a GET is empty.
    QCOMPARE(waitForOrThrow(client.send(request)).body, QByteArray("GET /six "));
    // Only IPv6 listens there.
    QTcpSocket v4;
    // connectToHost() leaves the unconnected state at once, so finding the socket unconnected
    // again means that the attempt was refused.
    v4.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
    QVERIFY(QTest::qWaitFor([&] { return v4.state() == QAbstractSocket::UnconnectedState; }, 5000));
}

// ---------------------------------------------------------------- streamed bodies

void TestHttpServer::streamedBodyHonoursBackPressure() {
    constexpr qint64 piece = 256 * 1024;
    constexpr qint64 total = 32 * 1024 * 1024;
    qint64 accepted = 0;
    qint64 maxPending = 0;
    bool finished = false;
    HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        // The writer runs after the handler has returned its response, so it may refer to the
        // test's locals but not to anything that lives in the handler's own frame.
        co_return HttpServerResponse::streamed(200, {{"content-length", QByteArray::number(total)}},
                                               [&](HttpBodyStream& out) -> QCoro::Task<> {
                                                   for (qint64 at = 0; at < total; at += piece) {
                                                       if (!co_await out.write(pattern(at, piece)))
                                                           co_return;
                                                       // Bytes count as accepted once write() has resumed
                                                       // the writer. With back pressure that stops when the
                                                       // client doesn't read, so the total shows how far
                                                       // the writer got ahead.
                                                       accepted += piece;
                                                       maxPending = std::max(maxPending, out.pendingBytes());
                                                   }
                                                   finished = co_await out.flush();
                                               });
    });
    HttpServerLimits limits;
    limits.streamHighWater = 256 * 1024;
    server.setLimits(limits);
    server.listen();

    // A client that reads nothing for now: only its small buffer and the
    // system's socket buffers take bytes.
    RawClient client(server.port(), 64 * 1024);
    QVERIFY(client.connected());
    client.send(get("/big"));
    QVERIFY(QTest::qWaitFor([&] { return accepted > 0; }, 5000));
    QTest::qWait(400);
    QVERIFY(!finished);
    // The system's socket buffers vary in size, so the bound is loose: 16 of the 32 MiB. A server
    // without back pressure would have taken all 128 pieces by now.
    QVERIFY2(accepted < total / 2, qPrintable(QString::number(accepted)));
    // A write may go in while the queue is just under the mark and then adds one whole piece, so
    // the limit is 256 KiB + 256 KiB = 512 KiB and not the mark alone.
    QVERIFY(maxPending <= limits.streamHighWater + piece);

    // Reading resumes the writer until the whole body is through.
    client.socket.setReadBufferSize(0);
    std::optional<RawResponse> r;
    QVERIFY(spinUntil(
        [&] {
            client.pump();
            r = takeResponse(client.received, false, client.isClosed());
            return r.has_value();
        },
        60000));
    QCOMPARE(r->status, 200);
    QCOMPARE(r->header("connection"), QByteArray("close"));
    QCOMPARE(r->body.size(), total);
    QVERIFY(r->body == pattern(0, total));
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 5000));
    // This is checked a second time because most of the pieces went through after the first check,
    // while the client was reading.
    QVERIFY(maxPending <= limits.streamHighWater + piece);
    QVERIFY(client.waitClosed());
}

void TestHttpServer::streamedBodyEndsWithItsConnection_data() {
    QTest::addColumn<bool>("clientReads");
    // The test knows "client" and "server close" by name; any other text takes the last branch,
    // which destroys the server. A new way of ending needs its own branch there.
    QTest::addColumn<QString>("ender");
    QTest::newRow("client closes while reading") << true << "client";
    QTest::newRow("client closes, writer held back") << false << "client";
    QTest::newRow("server closes") << true << "server close";
    QTest::newRow("server goes, writer held back") << false << "server gone";
}

void TestHttpServer::streamedBodyEndsWithItsConnection() {
    QFETCH(bool, clientReads);
    QFETCH(QString, ender);
    qint64 accepted = 0;
    int goneSignals = 0;
    bool writerEnded = false;
    auto server = std::make_unique<HttpServer>([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::streamed(200, {}, [&](HttpBodyStream& out) -> QCoro::Task<> {
            // The signal is counted and not just noted, because the test requires that it comes
            // exactly once however the connection ends.
            QObject::connect(&out, &HttpBodyStream::gone, &out, [&] { ++goneSignals; });
            // An endless body: only the end of the connection ends it.
            while (co_await out.write(QByteArray(64 * 1024, 'x'))) {
                accepted += 64 * 1024;
                if (clientReads)
                    co_await QCoro::sleepFor(2ms);
            }
            // Storing isGone() and not plain true means that a write which fails on a live
            // connection leaves the flag false, and the test then times out. It also requires that
            // the stream can still be used after the failed write.
            writerEnded = out.isGone();
        });
    });
    server->listen();
    // A reading client gets an unlimited buffer. The other one takes 16 KiB, less than a single 64
    // KiB write, so the buffers fill up and the writer ends up suspended inside write(); ending
    // the connection must wake it from there.
    RawClient client(server->port(), clientReads ? 0 : 16 * 1024);
    QVERIFY(client.connected());
    client.send(get("/endless"));
    if (clientReads) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                client.pump();
                return client.received.size() > 512 * 1024;
            },
            10000));
    } else {
        QVERIFY(QTest::qWaitFor([&] { return accepted > 0; }, 5000));
        QTest::qWait(200);
    }
    QVERIFY(!writerEnded);

    if (ender == "client")
        client.socket.close();
    else if (ender == "server close")
        server->close();
    else
        server.reset();
    QVERIFY(QTest::qWaitFor([&] { return writerEnded && goneSignals > 0; }, 5000));
    // The wait above ends at the first signal. These extra milliseconds give a wrong second one
    // time to arrive before the count is compared.
    QTest::qWait(20);
    QCOMPARE(goneSignals, 1);
    // The pointer is null after the row that destroyed the server, and there is no count left to
    // ask for.
    if (server)
        QVERIFY(QTest::qWaitFor([&] { return server->openConnections() == 0; }, 5000));
    if (ender != "client")
        QVERIFY(client.waitClosed());
}

void TestHttpServer::streamedBodyReachesQtClient() {
    HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        // No length: the body ends with the connection.
        co_return HttpServerResponse::streamed(200, {{"content-type", "text/plain"}},
                                               [](HttpBodyStream& out) -> QCoro::Task<> {
                                                   for (const char* part : {"one ", "two ", "three"}) {
                                                       // The pauses between the writes make it likely that
                                                       // the parts travel separately, so the client has to
                                                       // join them and must not take the first pause for
                                                       // the end of the body.
                                                       co_await out.write(part);
                                                       co_await QCoro::sleepFor(10ms);
                                                   }
                                               });
    });
    server.listen();
    QtHttpClient client;
    HttpRequest request;
    request.url = QUrl(server.baseUrl().toString() + "/pieces");
    const HttpResponse r = waitForOrThrow(client.send(request));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("one two three"));
}

void TestHttpServer::headOfStreamedResponseSkipsTheWriter() {
    bool wrote = false;
    HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::streamed(200, {{"content-length", "5000"}},
                                               [&](HttpBodyStream& out) -> QCoro::Task<> {
                                                   wrote = true;
                                                   co_await out.write(QByteArray(5000, 'x'));
                                               });
    });
    server.listen();
    RawClient client(server.port());
    QVERIFY(client.connected());
    client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto r = client.next(true);
    QVERIFY(r);
    // The length comes from the headers the handler set, as the writer that would produce the 5000
    // bytes must not run for a HEAD.
    QCOMPARE(r->header("content-length"), QByteArray("5000"));
    // Once the connection has ended nothing more can arrive, which makes the two checks below
    // final.
    QVERIFY(client.waitClosed());
    QVERIFY(client.received.isEmpty());
    QVERIFY(!wrote);
}

OV_TEST_MAIN(TestHttpServer)
