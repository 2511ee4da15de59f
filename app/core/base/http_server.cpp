/*
 * Serves HTTP/1.1 over Qt sockets, with one object per accepted connection and Boost.Beast parsing
 * the requests. Bytes gather in a connection's buffer until the parser holds a whole request. A
 * coroutine then awaits the handler and writes its answer, either whole, after which the
 * connection may read again, or through a body stream that ends the connection. The connection's
 * state decides what input, a timeout and a shutdown do to it, and code resuming after an await
 * has to check that the connection still exists. Separate helpers turn a Range header into a
 * status, bounds and headers.
 */
#include "app/core/base/http_server.h"

#include "app/core/base/log_scrub.h"

#include "app/core/base/async.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace orvelle {

namespace http = boost::beast::http;

namespace {

QByteArray rawPathOf(const QByteArray& target) {
    QByteArray path = target;
    // Absolute form ("http://host/path?q"), as proxies' clients send it.
    if (!path.startsWith('/') && path.contains("://")) {
        const QUrl url = QUrl::fromEncoded(path);
        path = url.path(QUrl::FullyEncoded).toUtf8();
        if (path.isEmpty())
            path = "/";
    }
    const qsizetype mark = path.indexOf('?');
    return mark < 0 ? path : path.left(mark);
}

// An empty result and no result differ: "/a?" gives an empty query, "/a" gives nullopt. Only the
// first "?" separates, so "/a?b?c" gives "b?c".
std::optional<QByteArray> queryOf(const QByteArray& target) {
    const qsizetype mark = target.indexOf('?');
    if (mark < 0)
        return std::nullopt;
    QByteArray query = target.mid(mark + 1);
    const qsizetype fragment = query.indexOf('#');
    if (fragment >= 0)
        query.truncate(fragment);
    return query;
}

// Codes the library does not name get "Unknown", so the status line still carries a phrase.
QByteArray reasonPhrase(int status) {
    const auto known = http::int_to_status(unsigned(status));
    if (known == http::status::unknown)
        return "Unknown";
    const auto reason = http::obsolete_reason(known);
    return QByteArray(reason.data(), qsizetype(reason.size()));
}

// Informational answers, 204 and 304 end at their head in HTTP; body bytes after them would be
// read by the peer as the start of the next answer.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A header that would break the head (line breaks, a bad name) is left out.
bool headerIsSendable(const QByteArray& name, const QByteArray& value) {
    if (name.isEmpty())
        return false;
    // Control characters, spaces and colons would end the name early or make the line unreadable
    // for the peer.
    for (char c : name) {
        if (c <= ' ' || c == ':' || c == 0x7f)
            return false;
    }
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

bool connectionSaysClose(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.compare("connection", Qt::CaseInsensitive) == 0 &&
            value.toLower().split(',').contains(QByteArray("close")))
            return true;
    }
    return false;
}

// Reads a decimal number; a value too large for 64 bits saturates.
std::optional<qint64> parseDigits(const QByteArray& text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // The test runs before the multiplication because signed overflow is undefined. At
        // 922337203685477580 a digit 7 still fits and gives exactly the maximum, while a digit 8
        // saturates. Once saturated, the value stays at the maximum, but later characters are
        // still checked for being digits.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            value = std::numeric_limits<qint64>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and responses

QString HttpServerRequest::queryValue(const QString& name) const {
    // QUrlQuery leaves "+" as it is, so "q=a+b" yields "a+b" and only "%20" becomes a space.
    const QUrlQuery items(QString::fromUtf8(query));
    if (!items.hasQueryItem(name))
        return {};
    return items.queryItemValue(name, QUrl::FullyDecoded);
}

// Splitting comes before decoding so that an encoded slash stays inside its segment: "/a%2Fb/c"
// gives "a/b" and "c". A trailing slash yields an empty last segment, and "/" alone yields an
// empty list.
QStringList HttpServerRequest::pathSegments() const {
    QByteArray raw = rawPathOf(target);
    if (raw.startsWith('/'))
        raw.remove(0, 1);
    QStringList segments;
    if (raw.isEmpty())
        return segments;
    for (const QByteArray& part : raw.split('/'))
        segments << QUrl::fromPercentEncoding(part);
    return segments;
}

HttpServerResponse HttpServerResponse::empty(int status) {
    HttpServerResponse r;
    r.status = status;
    return r;
}

HttpServerResponse HttpServerResponse::text(int status, QByteArray body, QByteArray contentType) {
    HttpServerResponse r;
    r.status = status;
    r.headers.append({"content-type", std::move(contentType)});
    r.body = std::move(body);
    return r;
}

HttpServerResponse HttpServerResponse::json(int status, QByteArray body) {
    return text(status, std::move(body), "application/json");
}

// Setting the writer is what makes a response streamed; serve() tests just that and then ignores
// the body.
HttpServerResponse HttpServerResponse::streamed(int status, HttpHeaders headers, Writer writer) {
    HttpServerResponse r;
    r.status = status;
    r.headers = std::move(headers);
    r.writer = std::move(writer);
    return r;
}

HttpServerResponse HttpServerResponse::dropped() {
    HttpServerResponse r;
    r.drop = true;
    return r;
}

// ---------------------------------------------------------------------------
// One accepted connection: reads requests one at a time, hands each to the
// handler and writes its answer before reading the next.

class HttpServerConnection : public QObject {
public:
    HttpServerConnection(HttpServer* server, QTcpSocket* socket);
    ~HttpServerConnection() override;

    // The server stops: end this connection as soon as it may.
    void shutdown();

private:
    // Reading goes to Handling once a request is complete. From there a whole answer leads back to
    // Reading or on to Closing, and a streamed one passes through Streaming to Closing. Requests
    // are parsed in Reading alone, so no two answers of one connection overlap.
    enum class State { Reading, Handling, Streaming, Closing };

    void onReadyRead();
    void processInput();
    void reject(int status, const QByteArray& message);
    void closeAfterWrite();
    void restartIdle();
    void deleteSoon();
    QCoro::Task<> serve(HttpServerRequest request, bool keepAlive);
    QByteArray headOf(const HttpServerResponse& response, const HttpServerRequest& request, bool keepAlive,
                      bool withBodyLength) const;

    void markPeerGone();

    QPointer<HttpServer> _server;
    QTcpSocket* _socket;
    // The watch of the request whose answer is being prepared.
    std::shared_ptr<HttpPeerWatch> _peer;
    // Copied when the connection is made, so a later setLimits() affects new connections only.
    HttpServerLimits _limits;
    // Received bytes the parser has not consumed yet: part of a request, or the start of a
    // pipelined one.
    QByteArray _buffer;
    // Present only while a request is being read. A parser handles a single message, so each
    // request gets a new one.
    std::optional<http::request_parser<http::string_body>> _parser;
    State _state = State::Reading;
    bool _shutdown = false;
    // Keeps the interim "100 Continue" to one per request, since a body arriving in pieces passes
    // the same check repeatedly.
    bool _continueSent = false;
    // Set once deletion is queued. The object still exists until the event loop deletes it, so
    // other code checks this before acting.
    bool _deleting = false;
    QTimer _idle;
};

HttpServerConnection::HttpServerConnection(HttpServer* server, QTcpSocket* socket)
    : QObject(server), _server(server), _socket(socket), _limits(server->limits()) {
    // An accepted socket starts as a child of the listener; taking it over ties its life to this
    // connection.
    _socket->setParent(this);
    _idle.setSingleShot(true);
    // The state is checked because a slow handler or stream is not idleness. In Reading the peer
    // has sent nothing for too long, in Closing it does not take the remaining bytes.
    connect(&_idle, &QTimer::timeout, this, [this] {
        if (_state == State::Reading || _state == State::Closing)
            _socket->abort();
    });
    connect(_socket, &QTcpSocket::readyRead, this, &HttpServerConnection::onReadyRead);
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
        markPeerGone();
        deleteSoon();
    });
    connect(_socket, &QTcpSocket::errorOccurred, this, [this] {
        // Some socket errors leave the connection usable or still closing. Only one that ended it
        // leads to deletion; in the other cases the disconnected signal does so later.
        if (_socket->state() != QAbstractSocket::ConnectedState && _socket->state() != QAbstractSocket::ClosingState) {
            markPeerGone();
            deleteSoon();
        }
    });
    restartIdle();
    // Bytes may have arrived before the signals were connected.
    if (_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this] { onReadyRead(); }, Qt::QueuedConnection);
}

HttpServerConnection::~HttpServerConnection() {
    markPeerGone();
    // The socket goes first, while the connection is still whole; a stream
    // writing to it learns of the end through its own watch.
    _socket->disconnect(this);
    _idle.stop();
    delete _socket;
}

// The flag lives in the watch shared with the request's copies, so a suspended handler can read it
// even after this connection is deleted.
void HttpServerConnection::markPeerGone() {
    if (_peer)
        _peer->gone = true;
}

// An ending socket may report both an error and a disconnect, hence the guard. Deletion is
// deferred because the caller usually sits inside a signal of the socket, which the destructor
// deletes.
void HttpServerConnection::deleteSoon() {
    if (_deleting)
        return;
    _deleting = true;
    _idle.stop();
    deleteLater();
}

void HttpServerConnection::restartIdle() {
    // Starting a running timer begins its interval anew, so each call grants the peer the full
    // time again.
    if (_limits.idleTimeout.count() > 0)
        _idle.start(_limits.idleTimeout);
    else
        _idle.stop();
}

void HttpServerConnection::shutdown() {
    // serve() reads this flag when it decides on keep-alive, which is how a pending answer becomes
    // the last one.
    _shutdown = true;
    switch (_state) {
    case State::Reading:
        // Nothing is owed to the peer.
        _socket->abort();
        break;
    case State::Streaming:
        _socket->abort();
        break;
    case State::Handling:
        // The answer still goes out, then the connection ends.
        break;
    case State::Closing:
        break;
    }
}

void HttpServerConnection::onReadyRead() {
    // Reading happens in every state, so the socket's own buffer is drained even where the bytes
    // are then discarded.
    const QByteArray incoming = _socket->readAll();
    switch (_state) {
    case State::Reading:
        _buffer.append(incoming);
        processInput();
        break;
    case State::Handling:
        // A pipelining peer: keep its next request, within bounds.
        _buffer.append(incoming);
        // With the default limits this allows 65536 + 16777216 = 16842752 bytes of waiting input
        // before the connection is cut.
        if (_buffer.size() > qint64(_limits.maxHeaderBytes) + _limits.maxBodyBytes)
            _socket->abort();
        break;
    case State::Streaming:
    case State::Closing:
        // Input only matters for noticing the peer's close.
        break;
    }
}

// Feeds the buffer to the parser until it runs dry, a request is complete or an error ends the
// connection. An unfinished parser stays in place and carries on with the next bytes. After one
// complete request it stops; the rest of the buffer waits until serve() has answered.
void HttpServerConnection::processInput() {
    if (_state != State::Reading || _deleting)
        return;
    restartIdle();
    for (;;) {
        if (!_parser) {
            // A stray line break between requests is ignored.
            qsizetype skip = 0;
            while (skip < _buffer.size() && (_buffer[skip] == '\r' || _buffer[skip] == '\n'))
                ++skip;
            _buffer.remove(0, skip);
            if (_buffer.isEmpty())
                return;
            _parser.emplace();
            _parser->header_limit(_limits.maxHeaderBytes);
            // A negative limit would turn into a huge unsigned number and so lift the limit; it
            // counts as zero instead.
            _parser->body_limit(std::uint64_t(std::max<qint64>(0, _limits.maxBodyBytes)));
            // Lets one put() carry on from the head into the body instead of stopping after the
            // head.
            _parser->eager(true);
            _continueSent = false;
        }
        if (_buffer.isEmpty())
            return;

        boost::system::error_code ec;
        std::size_t used = 0;
        try {
            used = _parser->put(boost::asio::const_buffer(_buffer.constData(), std::size_t(_buffer.size())), ec);
        } catch (const std::exception&) {
            // The parser throws for some input it cannot hold (a trailer field
            // longer than a field may be); a peer's bytes never end the program.
            reject(400, "malformed request\n");
            return;
        }
        // Unconsumed bytes stay at the front and are offered again, together with what arrives
        // later.
        _buffer.remove(0, qsizetype(used));

        // Bytes the parser holds back are a head, a chunk's framing or the
        // trailer after the last chunk; none of them may outgrow a head.
        if (ec == http::error::need_more && _parser->is_header_done() &&
            _buffer.size() > qsizetype(_limits.maxHeaderBytes)) {
            reject(431, "request head too large\n");
            return;
        }

        // Both cases mean the request is incomplete: the parser either needs more contiguous input
        // or has consumed its input without reaching the end.
        if (ec == http::error::need_more || (!ec && !_parser->is_done())) {
            // The peer may be holding its body back until it sees this interim answer, so without
            // it both sides would wait. HTTP/1.0 peers do not know such answers and get none.
            if (_parser->is_header_done() && !_continueSent && _parser->get().version() >= 11) {
                const auto expect = _parser->get()[http::field::expect];
                if (QByteArray(expect.data(), qsizetype(expect.size())).trimmed().toLower() == "100-continue") {
                    _continueSent = true;
                    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                }
            }
            // Offering the same bytes again would change nothing, so the loop goes on only after
            // progress without an error.
            if (used == 0 || ec)
                return;
            continue;
        }
        if (ec) {
            if (ec == http::error::header_limit)
                reject(431, "request head too large\n");
            else if (ec == http::error::body_limit)
                reject(413, "request body too large\n");
            else
                reject(400, "malformed request\n");
            return;
        }

        // This refers into the parser, so everything needed, including keep_alive(), has to be
        // copied out before the parser is reset below.
        auto& message = _parser->get();
        HttpServerRequest request;
        const auto method = message.method_string();
        request.method = QByteArray(method.data(), qsizetype(method.size()));
        const auto target = message.target();
        request.target = QByteArray(target.data(), qsizetype(target.size()));
        request.path = QUrl::fromPercentEncoding(rawPathOf(request.target));
        if (const auto query = queryOf(request.target)) {
            request.hasQuery = true;
            request.query = *query;
        }
        request.httpVersion = int(message.version());
        for (const auto& field : message) {
            const auto name = field.name_string();
            const auto value = field.value();
            request.headers.append({QByteArray(name.data(), qsizetype(name.size())),
                                    QByteArray(value.data(), qsizetype(value.size()))});
        }
        request.body = QByteArray::fromStdString(message.body());
        request.peerAddress = _socket->peerAddress();
        request.peerPort = _socket->peerPort();
        // Each request gets its own watch, so a copy kept from an earlier request is not marked by
        // a later disconnect.
        _peer = std::make_shared<HttpPeerWatch>();
        request.peer = _peer;
        const bool keepAlive = message.keep_alive();
        _parser.reset();

        // The state must change before serve() is called: a QCoro task starts running at once and
        // may finish its answer, and set the next state, within that call.
        _state = State::Handling;
        _idle.stop();
        _server->_tasks.start(serve(std::move(request), keepAlive), "HTTP server request");
        return;
    }
}

// Answers input that could not be parsed. The position of the next request in the byte stream is
// then unknown, so the buffer is dropped and the connection closes. Callers must return right
// after it.
void HttpServerConnection::reject(int status, const QByteArray& message) {
    _parser.reset();
    _buffer.clear();
    HttpServerResponse response = HttpServerResponse::text(status, message);
    response.close = true;
    _socket->write(headOf(response, HttpServerRequest{}, false, true));
    _socket->write(response.body);
    closeAfterWrite();
}

void HttpServerConnection::closeAfterWrite() {
    // Set before disconnecting, so input that still arrives is ignored and the idle timer may
    // abort the socket.
    _state = State::Closing;
    _buffer.clear();
    // Whatever is queued still goes out; a peer that never reads it is
    // dropped when the idle time runs out.
    restartIdle();
    _socket->disconnectFromHost();
}

// Builds the status line and headers, up to and including the blank line. The caller passes
// `withBodyLength` as false for a streamed body, whose size is unknown here; unless the handler
// states a length, the peer then finds the end of the body by the connection closing.
QByteArray HttpServerConnection::headOf(const HttpServerResponse& response, const HttpServerRequest& request,
                                        bool keepAlive, bool withBodyLength) const {
    int status = response.status;
    // The status line needs a three-digit code, so anything else goes out as 500.
    if (status < 100 || status > 999)
        status = 500;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        if (!headerIsSendable(name, value)) {
            qWarning().noquote() << "HTTP server: header left out:" << QString::fromLatin1(name);
            continue;
        }
        // Whether the connection persists is decided by `keepAlive`; a second such header could
        // contradict the one added below.
        if (name.compare("connection", Qt::CaseInsensitive) == 0)
            continue;
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            if (!statusHasBody(status))
                continue;
            hasLength = true;
        }
        head += name + ": " + value + "\r\n";
    }
    if (!hasLength && withBodyLength && statusHasBody(status))
        head += "content-length: " + QByteArray::number(response.body.size()) + "\r\n";
    // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so only the
    // departure from the version's default is stated.
    if (!keepAlive)
        head += "connection: close\r\n";
    else if (request.httpVersion < 11)
        head += "connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

QCoro::Task<> HttpServerConnection::serve(HttpServerRequest request, bool keepAlive) {
    // The connection can be deleted while this coroutine is suspended. After each co_await, `self`
    // has to be tested before any member is touched.
    QPointer<HttpServerConnection> self(this);
    // The handler and its captures live in this frame for the whole call,
    // whatever happens to the server meanwhile.
    HttpHandler handler = _server ? _server->_handler : HttpHandler{};
    // Read now because the request is moved into the stream further down.
    const bool head = request.isHead();

    HttpServerResponse response;
    if (!handler) {
        response = HttpServerResponse::empty(503);
    } else {
        try {
            // The handler receives a copy, so the request stays available for the head and the
            // stream; both copies share one peer watch.
            response = co_await handler(request);
        } catch (const std::exception& e) {
            // A handler's text may quote the request's address and its secrets.
            qWarning().noquote() << "HTTP server: handler failed:"
                                 << scrubLogText(QString::fromUtf8(e.what()));
            response = HttpServerResponse::text(500, "internal error\n");
            response.close = true;
        } catch (...) {
            qWarning().noquote() << "HTTP server: handler failed";
            response = HttpServerResponse::text(500, "internal error\n");
            response.close = true;
        }
    }
    // The order matters: `self` is tested first because the other two conditions read members.
    if (!self || _deleting || _socket->state() != QAbstractSocket::ConnectedState)
        co_return;

    if (response.drop) {
        _socket->abort();
        co_return;
    }

    const bool streamed = bool(response.writer);
    // A streamed body follows its head in separate writes; Nagle's wait for
    // the peer's delayed acknowledgement would hold each small tail back.
    if (streamed)
        _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    keepAlive = keepAlive && !streamed && !response.close && !_shutdown && !connectionSaysClose(response.headers);
    _socket->write(headOf(response, request, keepAlive, !streamed));

    if (streamed) {
        // A HEAD answer ends with its head, and a streamed response ends its connection even then.
        if (head) {
            closeAfterWrite();
            co_return;
        }
        // From here on shutdown() aborts at once and further input is discarded.
        _state = State::Streaming;
        _buffer.clear();
        // The stream has no parent because the writer holds a reference to it while suspended, so
        // it must be able to outlive both the connection and the socket.
        auto* stream = new HttpBodyStream(_socket, std::move(request), _limits.streamHighWater);
        // Moved into this frame so that the writer's captures live until its coroutine has ended.
        HttpServerResponse::Writer writer = std::move(response.writer);
        try {
            co_await writer(*stream);
        } catch (const std::exception& e) {
            qWarning().noquote() << "HTTP server: streamed body failed:"
                                 << scrubLogText(QString::fromUtf8(e.what()));
        } catch (...) {
            qWarning().noquote() << "HTTP server: streamed body failed";
        }
        // A wake-up may still be on its way to the stream.
        stream->deleteLater();
        if (self && !_deleting && _socket->state() == QAbstractSocket::ConnectedState)
            closeAfterWrite();
        co_return;
    }

    // For HEAD the head still states the length of the body that is withheld here.
    if (!head && statusHasBody(response.status))
        _socket->write(response.body);

    if (!keepAlive) {
        closeAfterWrite();
        co_return;
    }
    _state = State::Reading;
    restartIdle();
    // The next request may already be buffered; read it from the event loop
    // rather than from inside this answer.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Checked again because a shutdown or newly arrived input may have changed things
            // before this queued call runs.
            if (_state == State::Reading && !_buffer.isEmpty())
                processInput();
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// The server

HttpServer::HttpServer(HttpHandler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)), _listener(new QTcpServer(this)) {
    connect(_listener, &QTcpServer::newConnection, this, &HttpServer::acceptPending);
    connect(_listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        emit listenerError(_listener->errorString());
    });
}

HttpServer::~HttpServer() {
    _listener->close();
    // Connections end before the server's own parts go.
    const auto connections = findChildren<QObject*>(Qt::FindDirectChildrenOnly);
    // The listener is a child too, so the type is tested. HttpServerConnection has no Q_OBJECT
    // macro, which rules out qobject_cast and a typed findChildren.
    for (QObject* child : connections) {
        if (auto* connection = dynamic_cast<HttpServerConnection*>(child))
            delete connection;
    }
}

// Listening again moves the server: the old port is released first and stays released if the new
// bind fails. Connections already accepted carry on.
void HttpServer::listen(const QHostAddress& address, quint16 port) {
    if (_listener->isListening())
        _listener->close();
    if (_listener->listen(address, port))
        return;
    const QAbstractSocket::SocketError error = _listener->serverError();
    const bool inUse = error == QAbstractSocket::AddressInUseError;
    const QString where = QStringLiteral("%1 port %2").arg(address.toString()).arg(port);
    const QString message = inUse ? QStringLiteral("address in use: %1").arg(where)
                                  : QStringLiteral("cannot listen on %1: %2").arg(where, _listener->errorString());
    throw HttpServerBindError(message, int(error), inUse);
}

bool HttpServer::isListening() const { return _listener->isListening(); }

quint16 HttpServer::port() const { return _listener->isListening() ? _listener->serverPort() : 0; }

QHostAddress HttpServer::address() const { return _listener->serverAddress(); }

// Only useful while listening, since port() is 0 otherwise.
QUrl HttpServer::baseUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address().toString());
    url.setPort(port());
    return url;
}

// Returns without waiting. Aborted connections delete themselves later from the event loop, which
// keeps the collected pointers valid during the loop.
void HttpServer::close() {
    _listener->close();
    const auto children = findChildren<QObject*>(Qt::FindDirectChildrenOnly);
    for (QObject* child : children) {
        if (auto* connection = dynamic_cast<HttpServerConnection*>(child))
            connection->shutdown();
    }
}

// Connections that have ended still count until their queued deletion has run.
int HttpServer::openConnections() const {
    int count = 0;
    for (QObject* child : children()) {
        if (dynamic_cast<HttpServerConnection*>(child))
            ++count;
    }
    return count;
}

void HttpServer::acceptPending() {
    // One signal may stand for several waiting connections, so the queue is emptied. Each new
    // connection becomes a child of the server, which owns it.
    while (_listener->hasPendingConnections()) {
        QTcpSocket* socket = _listener->nextPendingConnection();
        if (socket)
            new HttpServerConnection(this, socket);
    }
}

// ---------------------------------------------------------------------------
// Streamed bodies

HttpBodyStream::HttpBodyStream(QTcpSocket* socket, HttpServerRequest request, qint64 highWater)
    : _socket(socket), _request(std::move(request)), _highWater(std::max<qint64>(1, highWater)) {
    // Kept as a copy so that it can still be asked for after the socket is gone.
    _peerPort = socket->peerPort();
    // Every socket event only marks and wakes; the writer resumes from the
    // event loop.
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { wakeLater(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] { markGone(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] { markGone(); });
    connect(socket, &QObject::destroyed, this, [this] { markGone(); });
    // No listener can be connected to gone() during construction, so only the flag is set; the
    // destructor emits the signal.
    if (socket->state() != QAbstractSocket::ConnectedState)
        _gone = true;
}

HttpBodyStream::~HttpBodyStream() {
    // The stream may go before the queued notice arrives.
    if (_gone)
        tellGone();
}

qint64 HttpBodyStream::pendingBytes() const { return _socket ? _socket->bytesToWrite() : 0; }

// The flag takes effect at once, so a running write() sees it, while the waiting writer and the
// listeners hear of it from the event loop.
void HttpBodyStream::markGone() {
    if (_gone)
        return;
    _gone = true;
    wakeLater();
    // Told from the event loop: the end is often noticed inside the socket's
    // own calls or its destructor, where listeners must not act on it.
    QMetaObject::invokeMethod(this, [this] { tellGone(); }, Qt::QueuedConnection);
}

// Both the queued call and the destructor may get here; the flag keeps the signal to a single
// emission.
void HttpBodyStream::tellGone() {
    if (_goneTold)
        return;
    _goneTold = true;
    emit gone();
}

// Many bytesWritten signals may arrive before the event loop runs; they collapse into one posted
// wake. There is room for one waiter, so a stream's write() and flush() must be awaited one after
// the other.
void HttpBodyStream::wakeLater() {
    if (_wakePosted || !_waiter)
        return;
    _wakePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Flag and handle are both cleared before resuming, because the writer may suspend
            // again inside resume() and then needs a fresh wake.
            _wakePosted = false;
            if (auto waiter = std::exchange(_waiter, {}))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> HttpBodyStream::write(QByteArray bytes) {
    if (_gone || !_socket)
        co_return false;
    // Empty input queues nothing but still waits for the queue to fall to the mark.
    if (!bytes.isEmpty()) {
        // A short write would leave a gap in the body, so it counts as the end of the connection.
        if (_socket->write(bytes) != bytes.size()) {
            markGone();
            co_return false;
        }
        _written += bytes.size();
    }
    // With a mark of 1048576, 900000 bytes queued and 200000 more written make 1100000, so the
    // writer sleeps until at most 1048576 remain. The conditions are tested anew after each wake
    // because the socket may have vanished meanwhile.
    while (!_gone && _socket && _socket->bytesToWrite() > _highWater) {
        co_await Wait{this};
        // The stream can end its waiting only through a wake, so a wake
        // without progress simply waits again.
    }
    co_return !_gone && _socket;
}

QCoro::Task<bool> HttpBodyStream::flush() {
    while (!_gone && _socket && _socket->bytesToWrite() > 0)
        co_await Wait{this};
    co_return !_gone && _socket;
}

void HttpBodyStream::close() {
    if (_socket && _socket->state() != QAbstractSocket::UnconnectedState)
        _socket->abort();
    // Covers a socket that was already closed or deleted; after an abort that has signalled, this
    // call does nothing.
    markGone();
}

// ---------------------------------------------------------------------------
// Byte ranges

RangeRequest parseByteRange(const QByteArray& header, qint64 size) {
    const RangeRequest whole;
    const QByteArray text = header.trimmed();
    // The unit is matched without regard to case. A bare "bytes=" passes here and is turned away
    // for its missing dash.
    if (text.size() < 6 || text.left(6).toLower() != "bytes=")
        return whole;
    const QByteArray spec = text.mid(6).trimmed();
    // Several ranges would need a multipart answer; the whole content is a
    // valid answer to them.
    if (spec.contains(','))
        return whole;
    const qsizetype dash = spec.indexOf('-');
    if (dash < 0)
        return whole;
    const QByteArray firstText = spec.left(dash).trimmed();
    const QByteArray lastText = spec.mid(dash + 1).trimmed();
    size = std::max<qint64>(0, size);

    RangeRequest range;
    // The suffix form asks for the last n bytes: "bytes=-500" of 2000 gives [1500, 2000), and
    // "bytes=-5000" is cut to the whole [0, 2000) but still counts as partial.
    if (firstText.isEmpty()) {
        const auto suffix = parseDigits(lastText);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0) {
            range.kind = RangeRequest::Kind::Unsatisfiable;
            return range;
        }
        range.kind = RangeRequest::Kind::Partial;
        range.start = size - std::min(*suffix, size);
        range.end = size;
        return range;
    }
    const auto first = parseDigits(firstText);
    if (!first)
        return whole;
    std::optional<qint64> last;
    if (!lastText.isEmpty()) {
        last = parseDigits(lastText);
        // A reversed range such as "bytes=5-2" is bad syntax rather than unsatisfiable, so the
        // header is ignored.
        if (!last || *last < *first)
            return whole;
    }
    // Offsets count from zero, so 2000 is already outside 2000 bytes, and empty content satisfies
    // no range.
    if (*first >= size) {
        range.kind = RangeRequest::Kind::Unsatisfiable;
        return range;
    }
    range.kind = RangeRequest::Kind::Partial;
    range.start = *first;
    // The header's last byte is inclusive and `end` is not: "bytes=0-499" gives 500. Clamping
    // comes before adding one, so a last position saturated at the 64-bit maximum cannot overflow;
    // "bytes=1900-5000" of 2000 ends at 2000.
    range.end = last ? std::min(*last, size - 1) + 1 : size;
    return range;
}

RangedAnswer answerRange(const QByteArray& rangeHeader, qint64 size) {
    size = std::max<qint64>(0, size);
    const RangeRequest range = parseByteRange(rangeHeader, size);
    RangedAnswer answer;
    answer.headers.append({QByteArray("accept-ranges"), QByteArray("bytes")});
    switch (range.kind) {
    case RangeRequest::Kind::None:
        answer.status = 200;
        answer.start = 0;
        answer.end = size;
        break;
    case RangeRequest::Kind::Partial:
        answer.status = 206;
        answer.start = range.start;
        answer.end = range.end;
        // Converts back to an inclusive end: [0, 500) of 2000 becomes "bytes 0-499/2000".
        answer.headers.append({"content-range", "bytes " + QByteArray::number(range.start) + '-' +
                                                    QByteArray::number(range.end - 1) + '/' +
                                                    QByteArray::number(size)});
        break;
    case RangeRequest::Kind::Unsatisfiable:
        answer.status = 416;
        // The star stands for no range, and the size tells the peer what it could ask for. Start
        // and end stay 0, so the length below is 0.
        answer.headers.append({"content-range", "bytes */" + QByteArray::number(size)});
        break;
    }
    answer.headers.append({"content-length", QByteArray::number(answer.end - answer.start)});
    return answer;
}

HttpServerResponse rangedResponse(const HttpServerRequest& request, const QByteArray& content,
                                  HttpHeaders extraHeaders) {
    // Ranges apply to reads only.
    const bool read = request.method == "GET" || request.method == "HEAD";
    // Other methods pass an empty header, which parses as no range and gives the whole content
    // with 200.
    const RangedAnswer answer = answerRange(read ? request.header("range") : QByteArray(), content.size());
    HttpServerResponse response;
    response.status = answer.status;
    response.headers = std::move(extraHeaders);
    for (const auto& [name, value] : answer.headers)
        setHeader(response.headers, name, value);
    // For 416 this is an empty slice. For HEAD the slice is still filled in, and the connection
    // leaves it out when sending.
    response.body = content.mid(answer.start, answer.end - answer.start);
    return response;
}

}  // namespace orvelle
