#pragma once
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

namespace http_server_test {

struct RawResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
};

// Takes one complete response off the front of `buffer`. A response without
// a length is complete only once the connection has closed.
inline std::optional<RawResponse> takeResponse(QByteArray& buffer, bool noBody, bool closed) {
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
template <typename Predicate>
inline bool spinUntil(Predicate done, int timeoutMs) {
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
inline QByteArray pattern(qint64 from, qint64 length) {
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

inline QByteArray get(const QByteArray& target, const QByteArray& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Answers every request with its own method, path and body, so raw tests can
// see which request an answer belongs to.
inline HttpHandler echoHandler() {
    return [](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::text(200,
                                           request.method + ' ' + request.path.toUtf8() + ' ' + request.body);
    };
}

inline quint16 freePort() {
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

}  // namespace http_server_test

using namespace http_server_test;

class TestHttpServer : public QObject {
    Q_OBJECT

private slots:

    // ---- ranges
    void parseByteRange_data();
    void parseByteRange();
    void rangedAnswers_data();
    void rangedAnswers();

    // ---- framing
    void headHasNoBody();
    void keepAlive_data();
    void keepAlive();
    void clientReusesOneConnection();
    void pipelinedRequestsAnswerInOrder();
    void requestBodies_data();
    void requestBodies();
    void requestParts();
    void malformedRequests_data();
    void malformedRequests();
    void oversizedTrailerField_data();
    void oversizedTrailerField();
    void idleConnectionsClose_data();
    void idleConnectionsClose();

    // ---- handlers
    void failingHandlerAnswers500();
    void failingHandlerIsLoggedScrubbed();
    void unsafeHeadersAreLeftOut();
    void serverGoneWhileHandlerWaits();

    // ---- listening
    void bindFailures_data();
    void bindFailures();
    void closeEndsConnectionsAndFreesThePort();
    void listensOnIpv6Loopback();

    // ---- streamed bodies
    void streamedBodyHonoursBackPressure();
    void streamedBodyEndsWithItsConnection_data();
    void streamedBodyEndsWithItsConnection();
    void streamedBodyReachesQtClient();
    void headOfStreamedResponseSkipsTheWriter();

    // ---- the platform client against the fake service
    void redirectsKeepCredentialsOnlyWithinOrigin_data();
    void redirectsKeepCredentialsOnlyWithinOrigin();
    void unansweredRequestsThrow_data();
    void unansweredRequestsThrow();
    void connectTimeoutEndsAConnectionThatNeverCompletes();
    void connectTimeoutLeavesASlowAnswerAlone();
    void cancelledRequestClosesItsConnection();
    void closingEndsTheSendsInFlight_data();
    void closingEndsTheSendsInFlight();

    // ---- the fake peers themselves
    void fakeServiceScripts();
    void fakeMediaServerServes_data();
    void fakeMediaServerServes();
};
