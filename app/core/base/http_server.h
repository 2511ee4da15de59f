#pragma once
// A small HTTP/1.1 server on loopback sockets, shared by the media gateway,
// the sign-in listener and the test peers. Everything runs on the thread that
// owns the server (the UI thread); no call blocks.
//
// A handler is a coroutine that turns a request into a response. A response
// either carries its whole body, or is "streamed": the head goes out at once
// and a writer coroutine then writes the body in pieces straight to the
// connection, waiting while the peer is slow to read and learning when it
// goes away. A streamed response ends its connection.

#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>

class QTcpServer;
class QTcpSocket;

namespace orvelle {

class HttpBodyStream;

// Whether the peer of a request is still there. The connection marks it when
// the peer closes or resets while its answer is still being prepared, so a
// handler that waits (for the playhead, for an upstream) can give up.
struct HttpPeerWatch {
    bool gone = false;
};

struct HttpServerRequest {
    QByteArray method;
    // The request target as sent: path and query.
    QByteArray target;
    // The path, percent-decoded.
    QString path;
    // The query text after "?", as sent; `hasQuery` tells "/a?" from "/a".
    QByteArray query;
    bool hasQuery = false;
    HttpHeaders headers;
    QByteArray body;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int httpVersion = 11;
    // Shared by every copy of the request; none for requests not read from a connection.
    std::shared_ptr<HttpPeerWatch> peer;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }
    bool isHead() const { return method == "HEAD"; }
    // The peer closed or reset its connection before the answer went out.
    bool peerGone() const { return peer && peer->gone; }
    // The first value of a query parameter, decoded; null when absent.
    QString queryValue(const QString& name) const;
    // The path split at "/", each segment percent-decoded; no empty leading segment.
    QStringList pathSegments() const;
};

struct HttpServerResponse {
    using Writer = std::function<QCoro::Task<>(HttpBodyStream&)>;

    int status = 200;
    HttpHeaders headers;
    // Not sent for HEAD, 204 and 304; its length is the content length unless
    // the headers state one.
    QByteArray body;
    // Set: a streamed response. The writer is not run for HEAD.
    Writer writer;
    // End the connection after this answer.
    bool close = false;
    // End the connection at once without answering (a peer that drops).
    bool drop = false;

    QByteArray header(const QByteArray& name) const { return headerValue(headers, name); }

    static HttpServerResponse empty(int status);
    static HttpServerResponse text(int status, QByteArray body,
                                   QByteArray contentType = "text/plain; charset=utf-8");
    static HttpServerResponse json(int status, QByteArray body);
    static HttpServerResponse streamed(int status, HttpHeaders headers, Writer writer);
    static HttpServerResponse dropped();
};

using HttpHandler = std::function<QCoro::Task<HttpServerResponse>(HttpServerRequest)>;

// Binding failed. `addressInUse` tells a port held by another listener from
// every other failure.
class HttpServerBindError : public std::runtime_error {
public:
    HttpServerBindError(const QString& message, int socketError, bool addressInUse)
        : std::runtime_error(message.toStdString()), _socketError(socketError), _addressInUse(addressInUse) {}
    // A QAbstractSocket::SocketError.
    int socketError() const { return _socketError; }
    bool addressInUse() const { return _addressInUse; }
    QString message() const { return QString::fromStdString(what()); }

private:
    int _socketError;
    bool _addressInUse;
};

struct HttpServerLimits {
    // Request line and header fields together.
    quint32 maxHeaderBytes = 64 * 1024;
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    // A connection that sends nothing while no answer is under way is closed
    // after this long; zero keeps it open.
    std::chrono::milliseconds idleTimeout{120'000};
    // A streamed writer waits while more than this is queued for the peer.
    qint64 streamHighWater = 1024 * 1024;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(HttpHandler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // Binds and starts accepting; port 0 takes any free port. Throws
    // HttpServerBindError. Binding "::1" listens on IPv6 only.
    void listen(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const;
    // "http://127.0.0.1:<port>" ("http://[::1]:<port>" on IPv6).
    QUrl baseUrl() const;

    // Stops accepting at once and ends every connection: idle ones now, one
    // whose answer is pending once that answer is out, a streamed one at once.
    void close();

    void setLimits(const HttpServerLimits& limits) { _limits = limits; }
    const HttpServerLimits& limits() const { return _limits; }
    int openConnections() const;
    // The answers being prepared by the handler.
    TaskScope& tasks() { return _tasks; }

signals:
    // The listening socket failed to accept a connection.
    void listenerError(const QString& message);

private:
    friend class HttpServerConnection;
    void acceptPending();

    HttpHandler _handler;
    HttpServerLimits _limits;
    QTcpServer* _listener;
    TaskScope _tasks{QStringLiteral("HTTP server")};
};

// The body of a streamed response, written straight to the connection.
class HttpBodyStream : public QObject {
    Q_OBJECT
public:
    ~HttpBodyStream() override;

    // Queues `bytes` for the peer, then waits while more than the high-water
    // mark is still queued. False when the peer is gone (nothing more can be
    // written).
    QCoro::Task<bool> write(QByteArray bytes);
    // Waits until everything queued has reached the socket. False when gone.
    QCoro::Task<bool> flush();
    // Ends the connection now; later writes answer false.
    void close();

    bool isGone() const { return _gone; }
    qint64 bytesWritten() const { return _written; }
    // Bytes queued and not yet handed to the operating system.
    qint64 pendingBytes() const;
    quint16 peerPort() const { return _peerPort; }
    const HttpServerRequest& request() const { return _request; }

signals:
    // The peer closed or reset the connection, or the server ended it.
    // Emitted from the event loop; `isGone` answers at once.
    void gone();

private:
    friend class HttpServerConnection;
    HttpBodyStream(QTcpSocket* socket, HttpServerRequest request, qint64 highWater);

    struct Wait {
        HttpBodyStream* stream;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { stream->_waiter = handle; }
        void await_resume() const noexcept {}
    };
    // Resumes the waiting writer from the event loop, never from inside a
    // socket call or a destructor.
    void wakeLater();
    void markGone();
    void tellGone();

    QPointer<QTcpSocket> _socket;
    HttpServerRequest _request;
    qint64 _highWater;
    qint64 _written = 0;
    quint16 _peerPort = 0;
    bool _gone = false;
    bool _goneTold = false;
    bool _wakePosted = false;
    std::coroutine_handle<> _waiter;
};

// A request's Range header: one range of the form "bytes=a-b", "bytes=a-" or "bytes=-n".
struct RangeRequest {
    enum class Kind {
        // No usable Range header (absent, another unit, several ranges, bad
        // syntax): the whole content is the answer.
        None,
        // Serve [start, end) with 206.
        Partial,
        // No byte of the range exists: 416.
        Unsatisfiable,
    };
    Kind kind = Kind::None;
    qint64 start = 0;
    // Exclusive.
    qint64 end = 0;
};

RangeRequest parseByteRange(const QByteArray& header, qint64 size);

// Status, length and range headers ("accept-ranges", "content-range",
// "content-length") of an answer to a request with `rangeHeader` for content
// of `size` bytes, and the part of the content that goes out.
struct RangedAnswer {
    int status = 200;
    qint64 start = 0;
    qint64 end = 0;
    HttpHeaders headers;
};

RangedAnswer answerRange(const QByteArray& rangeHeader, qint64 size);

// A whole answer of `content` by the request's Range header: 200, 206 or 416.
HttpServerResponse rangedResponse(const HttpServerRequest& request, const QByteArray& content,
                                  HttpHeaders extraHeaders = {});

}  // namespace orvelle
