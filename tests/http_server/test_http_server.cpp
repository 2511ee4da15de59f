// The loopback HTTP server layer, driven by real clients (Qt's network stack
// and raw sockets), and the platform HTTP client against the fake service.

#include "app/core/base/http_client.h"
#include "app/core/base/http_server.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(orvelle::RangeRequest::Kind)

namespace {

struct RawResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
};

// Takes one complete response off the front of `buffer`. A response without
// a length is complete only once the connection has closed.
std::optional<RawResponse> takeResponse(QByteArray& buffer, bool noBody, bool closed) {
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    RawResponse r;
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
        return std::nullopt;
    r.status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            r.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    const qsizetype bodyStart = headEnd + 4;
    const bool bodiless = noBody || r.status < 200 || r.status == 204 || r.status == 304;
    if (bodiless) {
        buffer.remove(0, bodyStart);
        return r;
    }
    const QByteArray length = r.header("content-length");
    if (!length.isNull()) {
        const qsizetype n = length.toLongLong();
        if (buffer.size() < bodyStart + n)
            return std::nullopt;
        r.body = buffer.mid(bodyStart, n);
        buffer.remove(0, bodyStart + n);
        return r;
    }
    if (!closed)
        return std::nullopt;
    r.body = buffer.mid(bodyStart);
    buffer.clear();
    return r;
}

// Runs the event loop until `done` holds, without the pauses of
// QTest::qWaitFor, so that bulk transfers run at full speed.
template<typename Predicate>
bool spinUntil(Predicate done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A client that writes exactly the bytes a test gives it.
class RawClient {
public:
    explicit RawClient(quint16 port, qint64 readBufferSize = 0) {
        if (readBufferSize > 0)
            socket.setReadBufferSize(readBufferSize);
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
    bool connected() {
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void send(const QByteArray& bytes) { socket.write(bytes); }
    void pump() { received += socket.readAll(); }
    bool isClosed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    std::optional<RawResponse> next(bool noBody = false, int timeoutMs = 5000) {
        std::optional<RawResponse> r;
        // On time-out the caller sees no response.
        (void)spinUntil(
            [&] {
                pump();
                r = takeResponse(received, noBody, isClosed());
                return r.has_value() || (isClosed() && socket.bytesAvailable() == 0);
            },
            timeoutMs);
        return r;
    }
    bool waitClosed(int timeoutMs = 5000) {
        return spinUntil(
            [&] {
                pump();
                return isClosed();
            },
            timeoutMs);
    }

    QTcpSocket socket;
    QByteArray received;
};

// Bytes that differ from their neighbours and repeat only after a prime
// length, so a lost, doubled or misplaced piece shows.
QByteArray pattern(qint64 from, qint64 length) {
    static const QByteArray cycle = [] {
        QByteArray c(65521, Qt::Uninitialized);
        for (int i = 0; i < c.size(); ++i)
            c[i] = char((i * 7 + i / 251) & 0xff);
        return c;
    }();
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 done = 0; done < length;) {
        const qint64 offset = (from + done) % cycle.size();
        const qint64 n = std::min<qint64>(cycle.size() - offset, length - done);
        std::memcpy(bytes.data() + done, cycle.constData() + offset, size_t(n));
        done += n;
    }
    return bytes;
}

QByteArray get(const QByteArray& target, const QByteArray& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Answers every request with its own method, path and body, so raw tests can
// see which request an answer belongs to.
HttpHandler echoHandler() {
    return [](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::text(200, request.method + ' ' + request.path.toUtf8() + ' ' + request.body);
    };
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

// A loopback listener whose queue of connections is full: the kernel drops
// every further connection attempt, so a client's connect never completes.
class FullListener {
public:
    FullListener() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_listener, 0) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        _port = ntohs(address.sin_port);
        // A backlog of 0 holds one connection that is never accepted.
        _filler = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(_filler, reinterpret_cast<sockaddr*>(&address), length) != 0)
            _port = 0;
    }
    ~FullListener() {
        if (_filler >= 0)
            ::close(_filler);
        if (_listener >= 0)
            ::close(_listener);
    }
    quint16 port() const { return _port; }

private:
    int _listener = -1;
    int _filler = -1;
    quint16 _port = 0;
};

}  // namespace

class TestHttpServer : public QObject {
    Q_OBJECT
private slots:
    // --- ranges ----------------------------------------------------------

    void parseByteRange_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<RangeRequest::Kind>("kind");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        using K = RangeRequest::Kind;
        QTest::newRow("absent") << QByteArray() << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("closed") << QByteArray("bytes=0-99") << 1000LL << K::Partial << 0LL << 100LL;
        QTest::newRow("open end") << QByteArray("bytes=100-") << 1000LL << K::Partial << 100LL << 1000LL;
        QTest::newRow("suffix") << QByteArray("bytes=-100") << 1000LL << K::Partial << 900LL << 1000LL;
        QTest::newRow("suffix beyond size") << QByteArray("bytes=-2000") << 1000LL << K::Partial << 0LL << 1000LL;
        QTest::newRow("end beyond size") << QByteArray("bytes=990-5000") << 1000LL << K::Partial << 990LL << 1000LL;
        QTest::newRow("last byte") << QByteArray("bytes=999-999") << 1000LL << K::Partial << 999LL << 1000LL;
        QTest::newRow("unit in capitals") << QByteArray("Bytes=0-0") << 1000LL << K::Partial << 0LL << 1LL;
        QTest::newRow("huge end") << QByteArray("bytes=5-99999999999999999999999") << 1000LL << K::Partial << 5LL
                                  << 1000LL;
        QTest::newRow("start at size") << QByteArray("bytes=1000-") << 1000LL << K::Unsatisfiable << 0LL << 0LL;
        QTest::newRow("start beyond") << QByteArray("bytes=2000-3000") << 1000LL << K::Unsatisfiable << 0LL << 0LL;
        QTest::newRow("huge start") << QByteArray("bytes=99999999999999999999-") << 1000LL << K::Unsatisfiable
                                    << 0LL << 0LL;
        QTest::newRow("empty suffix") << QByteArray("bytes=-0") << 1000LL << K::Unsatisfiable << 0LL << 0LL;
        QTest::newRow("empty content") << QByteArray("bytes=0-") << 0LL << K::Unsatisfiable << 0LL << 0LL;
        QTest::newRow("reversed") << QByteArray("bytes=500-400") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("two ranges") << QByteArray("bytes=0-1,5-6") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("other unit") << QByteArray("items=0-5") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("no numbers") << QByteArray("bytes=-") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("letters") << QByteArray("bytes=a-b") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("negative") << QByteArray("bytes=-5-9") << 1000LL << K::None << 0LL << 0LL;
        QTest::newRow("no dash") << QByteArray("bytes=5") << 1000LL << K::None << 0LL << 0LL;
    }
    void parseByteRange() {
        QFETCH(QByteArray, header);
        QFETCH(qint64, size);
        QFETCH(RangeRequest::Kind, kind);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        const RangeRequest range = orvelle::parseByteRange(header, size);
        QCOMPARE(range.kind, kind);
        if (kind == RangeRequest::Kind::Partial) {
            QCOMPARE(range.start, start);
            QCOMPARE(range.end, end);
        }
    }

    void rangedAnswers_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::newRow("whole") << QByteArray() << 200 << QByteArray() << 0LL << 100LL;
        QTest::newRow("part") << QByteArray("bytes=10-19") << 206 << QByteArray("bytes 10-19/100") << 10LL << 20LL;
        QTest::newRow("suffix") << QByteArray("bytes=-5") << 206 << QByteArray("bytes 95-99/100") << 95LL << 100LL;
        QTest::newRow("open") << QByteArray("bytes=90-") << 206 << QByteArray("bytes 90-99/100") << 90LL << 100LL;
        QTest::newRow("unsatisfiable") << QByteArray("bytes=100-") << 416 << QByteArray("bytes */100") << 0LL
                                       << 0LL;
        QTest::newRow("invalid is ignored") << QByteArray("bytes=5-2") << 200 << QByteArray() << 0LL << 100LL;
    }
    void rangedAnswers() {
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, start);
        QFETCH(qint64, end);

        const QByteArray content = pattern(0, 100);
        HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            co_return rangedResponse(request, content, {{"content-type", "video/mp4"}});
        });
        server.listen();
        QtHttpClient client;
        HttpRequest request;
        request.url = QUrl(server.baseUrl().toString() + "/media");
        if (!range.isEmpty())
            request.headers.append({"Range", range});
        const HttpResponse r = waitForOrThrow(client.send(request));
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("content-range"), contentRange);
        QCOMPARE(r.header("accept-ranges"), QByteArray("bytes"));
        QCOMPARE(r.header("content-type"), QByteArray("video/mp4"));
        QCOMPARE(r.header("content-length"), QByteArray::number(end - start));
        QCOMPARE(r.body, content.mid(start, end - start));
    }

    // --- framing ---------------------------------------------------------

    void headHasNoBody() {
        const QByteArray content = pattern(0, 100);
        HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            co_return rangedResponse(request, content);
        });
        server.listen();
        RawClient client(server.port());
        QVERIFY(client.connected());
        client.send("HEAD /media HTTP/1.1\r\nHost: x\r\nRange: bytes=10-29\r\n\r\n" + get("/media"));
        // The HEAD answer states the length of the body it leaves out; the
        // GET behind it proves that no body bytes were sent.
        const auto head = client.next(true);
        QVERIFY(head);
        QCOMPARE(head->status, 206);
        QCOMPARE(head->header("content-length"), QByteArray("20"));
        QCOMPARE(head->header("content-range"), QByteArray("bytes 10-29/100"));
        const auto whole = client.next();
        QVERIFY(whole);
        QCOMPARE(whole->status, 200);
        QCOMPARE(whole->body, content);
        QVERIFY(client.received.isEmpty());
    }

    void keepAlive_data() {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("connection");
        QTest::addColumn<bool>("staysOpen");
        QTest::addColumn<QByteArray>("answeredConnection");
        QTest::newRow("1.1 default") << QByteArray("HTTP/1.1") << QByteArray() << true << QByteArray();
        QTest::newRow("1.1 close") << QByteArray("HTTP/1.1") << QByteArray("close") << false << QByteArray("close");
        QTest::newRow("1.0 default") << QByteArray("HTTP/1.0") << QByteArray() << false << QByteArray("close");
        QTest::newRow("1.0 keep-alive") << QByteArray("HTTP/1.0") << QByteArray("keep-alive") << true
                                        << QByteArray("keep-alive");
    }
    void keepAlive() {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, connection);
        QFETCH(bool, staysOpen);
        QFETCH(QByteArray, answeredConnection);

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
            QCOMPARE(r->header("connection"), answeredConnection);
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
        QVERIFY(QTest::qWaitFor([&] { return server.openConnections() == 0; }, 5000));
    }

    void clientReusesOneConnection() {
        FakeService fake;
        fake.on("GET", "/ping", FakeAnswer::text(200, "pong"));
        QtHttpClient client;
        HttpRequest request;
        request.url = fake.url("/ping");
        for (int i = 0; i < 3; ++i)
            QCOMPARE(waitForOrThrow(client.send(request)).body, QByteArray("pong"));
        const auto seen = fake.requests("/ping");
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen[1].peerPort, seen[0].peerPort);
        QCOMPARE(seen[2].peerPort, seen[0].peerPort);
    }

    void pipelinedRequestsAnswerInOrder() {
        HttpServer server([](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            // The first answer is the slowest: order must still hold.
            if (request.path == "/first")
                co_await QCoro::sleepFor(50ms);
            co_return HttpServerResponse::text(200, request.path.toUtf8());
        });
        server.listen();
        RawClient client(server.port());
        QVERIFY(client.connected());
        client.send(get("/first") + get("/second") + "\r\n" + get("/third"));
        for (const QByteArray path : {"/first", "/second", "/third"}) {
            const auto r = client.next();
            QVERIFY(r);
            QCOMPARE(r->body, path);
        }
    }

    void requestBodies_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QList<QByteArray>>("bodyParts");
        QTest::addColumn<bool>("expectsContinue");
        QTest::newRow("content-length")
            << QByteArray("Content-Length: 11\r\n") << QList<QByteArray>{"hello", " world"} << false;
        QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked\r\n")
                                 << QList<QByteArray>{"5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n"} << false;
        QTest::newRow("expect continue") << QByteArray("Content-Length: 11\r\nExpect: 100-continue\r\n")
                                         << QList<QByteArray>{"hello world"} << true;
    }
    void requestBodies() {
        QFETCH(QByteArray, head);
        QFETCH(QList<QByteArray>, bodyParts);
        QFETCH(bool, expectsContinue);
        HttpServer server(echoHandler());
        server.listen();
        RawClient client(server.port());
        QVERIFY(client.connected());
        client.send("POST /upload HTTP/1.1\r\nHost: x\r\n" + head + "\r\n");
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

    void requestParts() {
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
        QCOMPARE(seen->target, QByteArray("/a%20b/c?x=1&y=%C3%A9&z"));
        QCOMPARE(seen->path, QStringLiteral("/a b/c"));
        QCOMPARE(seen->pathSegments(), (QStringList{"a b", "c"}));
        QVERIFY(seen->hasQuery);
        QCOMPARE(seen->query, QByteArray("x=1&y=%C3%A9&z"));
        QCOMPARE(seen->queryValue("y"), QStringLiteral("é"));
        QVERIFY(seen->queryValue("absent").isNull());
        QCOMPARE(seen->header("x-thing"), QByteArray("one"));
        QCOMPARE(seen->peerAddress, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(seen->peerPort, client.socket.localPort());
        QCOMPARE(seen->httpVersion, 11);

        client.send(get("/auth?"));
        QVERIFY(client.next());
        QVERIFY(seen->hasQuery);
        QVERIFY(seen->query.isEmpty());
        client.send(get("/auth"));
        QVERIFY(client.next());
        QVERIFY(!seen->hasQuery);
        QVERIFY(seen->pathSegments() == QStringList{"auth"});
    }

    void malformedRequests_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << 400;
        QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11) << 400;
        QTest::newRow("field without colon") << QByteArray("GET / HTTP/1.1\r\nBad Header\r\n\r\n") << 400;
        QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << 400;
        QTest::newRow("two lengths")
            << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab") << 400;
        QTest::newRow("bad chunk") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                                   << 400;
        QTest::newRow("no target") << QByteArray("GET HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("head too large") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(80 * 1024, 'a') + "\r\n\r\n"
                                        << 431;
        QTest::newRow("endless head") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(80 * 1024, 'a') << 431;
        QTest::newRow("body too large") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
                                        << 413;
        QTest::newRow("endless trailer")
            << "POST /x/1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + QByteArray(80 * 1024, 'a')
            << 431;
    }
    void malformedRequests() {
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
            QCOMPARE(r->header("connection"), QByteArray("close"));
            QVERIFY(bad.waitClosed());
        }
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
    void oversizedTrailerField_data() {
        QTest::addColumn<quint32>("headLimit");
        QTest::addColumn<QList<int>>("statuses");
        QTest::newRow("default limits") << HttpServerLimits{}.maxHeaderBytes << QList<int>{400, 431};
        QTest::newRow("large head limit") << quint32(256 * 1024) << QList<int>{400};
    }
    void oversizedTrailerField() {
        QFETCH(quint32, headLimit);
        QFETCH(QList<int>, statuses);
        int handled = 0;
        HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            ++handled;
            co_return HttpServerResponse::text(200, "ok");
        });
        HttpServerLimits limits;
        limits.maxHeaderBytes = headLimit;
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

    void idleConnectionsClose_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\nHost");
        QTest::newRow("after an answer") << get("/");
    }
    void idleConnectionsClose() {
        QFETCH(QByteArray, sent);
        HttpServer server(echoHandler());
        HttpServerLimits limits;
        limits.idleTimeout = 100ms;
        server.setLimits(limits);
        server.listen();
        RawClient client(server.port());
        QVERIFY(client.connected());
        client.send(sent);
        QVERIFY(client.waitClosed(5000));
    }

    // --- handlers ----------------------------------------------------------

    void failingHandlerAnswers500() {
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
        QVERIFY(client.waitClosed());
        RawClient again(server.port());
        QVERIFY(again.connected());
        again.send(get("/"));
        QCOMPARE(again.next()->body, QByteArray("fine"));
    }

    // A handler's failure reaches the log only scrubbed: its text may quote
    // addresses with their secrets.
    void failingHandlerIsLoggedScrubbed() {
        HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            throw std::runtime_error(
                "upstream failed: http://upstream.example/v.mp4?sig=SIGSECRET123 token=TOKSECRET");
            co_return HttpServerResponse::empty(200);
        });
        server.listen();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("SECRET|upstream\\.example")));
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^HTTP server: handler failed: upstream failed: "
                                                            "http://\\[address\\] token=\\[redacted\\]$")));
        RawClient client(server.port());
        QVERIFY(client.connected());
        client.send(get("/"));
        QCOMPARE(client.next()->status, 500);
    }

    void unsafeHeadersAreLeftOut() {
        HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            HttpServerResponse r = HttpServerResponse::text(200, "body");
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

    void serverGoneWhileHandlerWaits() {
        bool entered = false;
        auto server = std::make_unique<HttpServer>([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            entered = true;
            co_await QCoro::sleepFor(100ms);
            co_return HttpServerResponse::text(200, "late");
        });
        server->listen();
        RawClient client(server->port());
        QVERIFY(client.connected());
        client.send(get("/"));
        QVERIFY(QTest::qWaitFor([&] { return entered; }, 5000));
        server.reset();
        QVERIFY(client.waitClosed());
        // The handler finishes after its server is gone.
        QTest::qWait(200);
        QVERIFY(client.received.isEmpty());
    }

    // --- listening -------------------------------------------------------

    void bindFailures_data() {
        QTest::addColumn<bool>("taken");
        QTest::newRow("port taken") << true;
        QTest::newRow("address not local") << false;
    }
    void bindFailures() {
        QFETCH(bool, taken);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress(QHostAddress::LocalHost), 0));
        HttpServer server(echoHandler());
        try {
            if (taken)
                server.listen(QHostAddress(QHostAddress::LocalHost), holder.serverPort());
            else
                server.listen(QHostAddress(QStringLiteral("192.0.2.1")), 0);
            QFAIL("listen succeeded");
        } catch (const HttpServerBindError& e) {
            QCOMPARE(e.addressInUse(), taken);
            QCOMPARE(e.message().startsWith(QStringLiteral("address in use")), taken);
        }
        QVERIFY(!server.isListening());
    }

    void closeEndsConnectionsAndFreesThePort() {
        bool slowEntered = false;
        HttpServer server([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            if (request.path == "/slow") {
                slowEntered = true;
                co_await QCoro::sleepFor(100ms);
            }
            co_return HttpServerResponse::text(200, request.path.toUtf8());
        });
        server.listen();
        const quint16 port = server.port();

        RawClient idle(port);
        QVERIFY(idle.connected());
        idle.send(get("/fast"));
        QVERIFY(idle.next());
        RawClient waiting(port);
        QVERIFY(waiting.connected());
        waiting.send(get("/slow"));
        QVERIFY(QTest::qWaitFor([&] { return slowEntered; }, 5000));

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

    void listensOnIpv6Loopback() {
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
        QCOMPARE(waitForOrThrow(client.send(request)).body, QByteArray("GET /six "));
        // Only IPv6 listens there.
        QTcpSocket v4;
        v4.connectToHost(QHostAddress(QHostAddress::LocalHost), server.port());
        QVERIFY(QTest::qWaitFor([&] { return v4.state() == QAbstractSocket::UnconnectedState; }, 5000));
    }

    // --- streamed bodies ---------------------------------------------------

    void streamedBodyHonoursBackPressure() {
        constexpr qint64 piece = 256 * 1024;
        constexpr qint64 total = 32 * 1024 * 1024;
        qint64 accepted = 0;
        qint64 maxPending = 0;
        bool finished = false;
        HttpServer server([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            co_return HttpServerResponse::streamed(
                200, {{"content-length", QByteArray::number(total)}}, [&](HttpBodyStream& out) -> QCoro::Task<> {
                    for (qint64 at = 0; at < total; at += piece) {
                        if (!co_await out.write(pattern(at, piece)))
                            co_return;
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
        QVERIFY2(accepted < total / 2, qPrintable(QString::number(accepted)));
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
        QVERIFY(maxPending <= limits.streamHighWater + piece);
        QVERIFY(client.waitClosed());
    }

    void streamedBodyEndsWithItsConnection_data() {
        QTest::addColumn<bool>("clientReads");
        QTest::addColumn<QString>("ender");
        QTest::newRow("client closes while reading") << true << "client";
        QTest::newRow("client closes, writer held back") << false << "client";
        QTest::newRow("server closes") << true << "server close";
        QTest::newRow("server goes, writer held back") << false << "server gone";
    }
    void streamedBodyEndsWithItsConnection() {
        QFETCH(bool, clientReads);
        QFETCH(QString, ender);
        qint64 accepted = 0;
        int goneSignals = 0;
        bool writerEnded = false;
        auto server = std::make_unique<HttpServer>([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            co_return HttpServerResponse::streamed(200, {}, [&](HttpBodyStream& out) -> QCoro::Task<> {
                QObject::connect(&out, &HttpBodyStream::gone, &out, [&] { ++goneSignals; });
                // An endless body: only the end of the connection ends it.
                while (co_await out.write(QByteArray(64 * 1024, 'x'))) {
                    accepted += 64 * 1024;
                    if (clientReads)
                        co_await QCoro::sleepFor(2ms);
                }
                writerEnded = out.isGone();
            });
        });
        server->listen();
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
        QTest::qWait(20);
        QCOMPARE(goneSignals, 1);
        if (server)
            QVERIFY(QTest::qWaitFor([&] { return server->openConnections() == 0; }, 5000));
        if (ender != "client")
            QVERIFY(client.waitClosed());
    }

    void streamedBodyReachesQtClient() {
        HttpServer server([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
            // No length: the body ends with the connection.
            co_return HttpServerResponse::streamed(
                200, {{"content-type", "text/plain"}}, [](HttpBodyStream& out) -> QCoro::Task<> {
                    for (const char* part : {"one ", "two ", "three"}) {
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

    void headOfStreamedResponseSkipsTheWriter() {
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
        QCOMPARE(r->header("content-length"), QByteArray("5000"));
        QVERIFY(client.waitClosed());
        QVERIFY(client.received.isEmpty());
        QVERIFY(!wrote);
    }

    // --- the platform client against the fake service ------------------------

    void redirectsKeepCredentialsOnlyWithinOrigin_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("keepsAuthorization");
        QTest::newRow("same origin, absolute") << "same" << true;
        QTest::newRow("same origin, relative") << "relative" << true;
        QTest::newRow("other origin") << "other" << false;
    }
    void redirectsKeepCredentialsOnlyWithinOrigin() {
        QFETCH(QString, where);
        QFETCH(bool, keepsAuthorization);
        FakeService origin;
        FakeService other;
        FakeService& target = where == "other" ? other : origin;
        target.on("GET", "/landing", FakeAnswer::text(200, "landed"));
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
        const auto landed = target.requests("/landing");
        QCOMPARE(landed.size(), 1);
        QCOMPARE(landed[0].hasHeader("authorization"), keepsAuthorization);
        QCOMPARE(landed[0].header("x-ov-client-kind"), QByteArray("app"));
    }

    void unansweredRequestsThrow_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("timedOut");
        QTest::newRow("refused") << "refused" << false;
        QTest::newRow("dropped") << "dropped" << false;
        QTest::newRow("time-out") << "slow" << true;
    }
    void unansweredRequestsThrow() {
        QFETCH(QString, how);
        QFETCH(bool, timedOut);
        FakeService fake;
        fake.on("GET", "/dropped", FakeAnswer::drop());
        fake.on("GET", "/slow", FakeAnswer::text(200, "too late").after(3s));
        HttpRequest request;
        request.url = how == "refused" ? QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(freePort()))
                                       : fake.url("/" + how);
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
    void connectTimeoutEndsAConnectionThatNeverCompletes() {
        FullListener full;
        QVERIFY(full.port() != 0);
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(full.port()));
        request.connectTimeout = 300ms;
        QtHttpClient client;
        std::optional<bool> timedOut;
        auto sending = [](QtHttpClient& c, HttpRequest r, std::optional<bool>& out) -> QCoro::Task<> {
            try {
                co_await c.send(std::move(r));
                out = false;
            } catch (const HttpClientException& e) {
                out = e.timedOut();
            }
        }(client, request, timedOut);
        QVERIFY(QTest::qWaitFor([&] { return timedOut.has_value(); }, 5000));
        QVERIFY(*timedOut);
    }

    void connectTimeoutLeavesASlowAnswerAlone() {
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
    void cancelledRequestClosesItsConnection() {
        FakeService fake;
        fake.on("POST", "/silent", FakeAnswer::status(200).after(1h));
        QtHttpClient client;
        QStringList outcomes;
        std::vector<std::shared_ptr<HttpCancel>> cancels;
        std::vector<QCoro::Task<>> sends;
        for (int i = 0; i < 8; ++i) {
            HttpRequest request;
            request.method = "POST";
            request.url = fake.url("/silent");
            request.body = QByteArray::number(i);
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
            QVERIFY2(fake.waitForRequests(i + 1),
                     qPrintable(QStringLiteral("request %1 never arrived").arg(i)));
            cancels.back()->cancel();
            QVERIFY(QTest::qWaitFor([&] { return outcomes.size() == i + 1; }, 5000));
        }
        QCOMPARE(outcomes, QStringList(8, QStringLiteral("failed")));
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
    void closingEndsTheSendsInFlight_data() {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("closed") << false;
        QTest::newRow("destroyed") << true;
    }
    void closingEndsTheSendsInFlight() {
        QFETCH(bool, destroy);
        FakeService fake;
        fake.on("GET", "/slow", FakeAnswer::text(200, "too late").after(30s));
        auto client = std::make_unique<QtHttpClient>();
        QStringList outcomes;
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
        QVERIFY(QTest::qWaitFor([&] { return fake.requests("/slow").size() == 2; }, 10000));
        QVERIFY(outcomes.isEmpty());
        if (destroy)
            client.reset();
        else
            client->close();
        QCOMPARE(outcomes, QStringList({"failed", "failed"}));
        // The aborted replies' own ends still come through the event loop,
        // after their sends are over: they resume nothing.
        QTest::qWait(50);
        QCOMPARE(outcomes.size(), 2);
        if (!destroy) {
            auto late = sendOne(*client);
            QCOMPARE(outcomes.size(), 3);
            QCOMPARE(outcomes.last(), QStringLiteral("failed"));
        }
    }

    // --- the fake peers themselves -----------------------------------------

    void fakeServiceScripts() {
        FakeService fake;
        QVERIFY(fake.baseUrl().startsWith("http://127.0.0.1:"));
        fake.route("POST", "/v1/jobs")
            .answers({FakeAnswer::status(503), FakeAnswer::json(201, {{"id", "j1"}}).withHeader("x-a", "1")});
        fake.routePrefix("*", "/v1/").answer(FakeAnswer::text(200, "prefix"));
        fake.routePrefix("GET", "/v1/jobs/").call([](const HttpServerRequest& r) {
            return FakeAnswer::text(200, "job " + r.pathSegments().last().toUtf8());
        });

        QtHttpClient client;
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
        QCOMPARE(send("GET", "/v1/jobs/j7?full=1").body, QByteArray("job j7"));
        QCOMPARE(send("DELETE", "/v1/jobs/j7").body, QByteArray("prefix"));
        QCOMPARE(send("GET", "/elsewhere").status, 404);

        QCOMPARE(fake.requests().size(), 6);
        const auto jobs = fake.requests("/v1/jobs");
        QCOMPARE(jobs.size(), 3);
        QCOMPARE(jobs[1].json().value("n", 0), 2);
        QCOMPARE(jobs[1].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(fake.requests("/v1/jobs/j7").value(0).queryValue("full"), QStringLiteral("1"));
        QVERIFY(!fake.last().matched);
        QCOMPARE(fake.route("POST", "/v1/jobs").hits(), 0);  // a fresh script for the route
    }

    void fakeMediaServerServes_data() {
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("hideTotal");
        QTest::addColumn<qint64>("chunkBytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::newRow("bytes") << false << false << false << 0LL << 206 << QByteArray("bytes 100-199/5000");
        QTest::newRow("file") << true << false << false << 0LL << 206 << QByteArray("bytes 100-199/5000");
        QTest::newRow("trickled file") << true << false << false << 7LL << 206 << QByteArray("bytes 100-199/5000");
        QTest::newRow("no total") << false << false << true << 0LL << 206 << QByteArray("bytes 100-199/*");
        QTest::newRow("ranges ignored") << false << true << false << 0LL << 200 << QByteArray();
    }
    void fakeMediaServerServes() {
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
        QTemporaryFile file;
        if (fromFile) {
            QVERIFY(file.open());
            file.write(content);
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
        QCOMPARE(r.body, status == 206 ? content.mid(100, 100) : content);
        QCOMPARE(media.bytesServed(), qint64(r.body.size()));
        QCOMPARE(media.requests("/v.mp4").value(0).header("range"), QByteArray("bytes=100-199"));
    }
};

OV_TEST_MAIN(TestHttpServer)
#include "test_http_server.moc"
