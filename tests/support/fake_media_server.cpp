/*
 * Serves registered byte arrays and files over HTTP through a FakeService, answering byte ranges
 * and imitating the awkward hosts described by each path's options. serveBytes and serveFile store
 * an item under its path and install a route that leads to serve, which looks the item up for
 * every request, so setOptions affects later ones. The body goes out whole, or in pieces from a
 * coroutine that runs on after serve has returned.
 */
#include "tests/support/fake_media_server.h"

#include "app/core/base/task_scope.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace orvelle::test {

namespace {

// Returns up to `length` bytes from offset `from`. A file that can't be opened or positioned gives
// an empty array, which the streaming loop takes as the end. The first check matters because
// QByteArray::mid treats a length of -1 as everything after `from`.
QByteArray readPart(const QByteArray& bytes, const QString& filePath, qint64 from, qint64 length) {
    if (length <= 0)
        return {};
    if (filePath.isEmpty())
        return bytes.mid(from, length);
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return {};
    return file.read(length);
}

// Waits `delay`, or less once `out` has gone. Both causes are queued to an
// object of this frame, so that neither reaches the wait after it has ended
// (a signal wait with a time-out can run its queued slot on a freed frame).
QCoro::Task<> pauseUnlessGone(HttpBodyStream& out, std::chrono::milliseconds delay) {
    QObject anchor;
    auto wake = std::make_shared<detail::Wake>();
    QObject::connect(
        &out, &HttpBodyStream::gone, &anchor, [wake] { wake->fire(); }, Qt::QueuedConnection);
    QTimer::singleShot(delay, &anchor, [wake] { wake->fire(); });
    TaskScope pause;
    co_await pause.wait(wake);
}

}  // namespace

FakeMediaServer::FakeMediaServer(QObject* parent) : QObject(parent) {}

// The route takes every method, since serve itself refuses all but GET and HEAD. Serving a path
// again replaces its item; the callback holds only the path.
void FakeMediaServer::serveBytes(const QString& path, QByteArray bytes, MediaOptions options) {
    _items.insert(path, Item{std::move(bytes), QString(), std::move(options)});
    _service.route("*", path).callAsync(
        [this, path](HttpServerRequest request) { return serve(path, std::move(request)); });
}

void FakeMediaServer::serveFile(const QString& path, const QString& filePath, MediaOptions options) {
    _items.insert(path, Item{QByteArray(), filePath, std::move(options)});
    _service.route("*", path).callAsync(
        [this, path](HttpServerRequest request) { return serve(path, std::move(request)); });
}

void FakeMediaServer::stop() {
    // The port is noted only while listening, so a second stop keeps the number that restart
    // needs.
    if (_service.server().isListening())
        _port = _service.port();
    _service.server().close();
}

void FakeMediaServer::restart() {
    if (!_service.server().isListening())
        _service.server().listen(QHostAddress(QHostAddress::LocalHost), _port);
}

void FakeMediaServer::setOptions(const QString& path, MediaOptions options) {
    auto it = _items.find(path);
    if (it != _items.end())
        it->options = std::move(options);
}

QCoro::Task<HttpServerResponse> FakeMediaServer::serve(QString path, HttpServerRequest request) {
    const auto it = _items.constFind(path);
    if (it == _items.constEnd())
        co_return HttpServerResponse::empty(404);
    // A copy, so that a body still being streamed keeps its bytes and options when setOptions or
    // another serveBytes changes the entry.
    const Item item = *it;
    const MediaOptions& options = item.options;
    if (options.status != 0)
        co_return HttpServerResponse::empty(options.status);
    if (request.method != "GET" && request.method != "HEAD")
        co_return HttpServerResponse::empty(405);

    qint64 size = item.bytes.size();
    if (!item.filePath.isEmpty()) {
        const QFileInfo info(item.filePath);
        if (!info.isFile())
            co_return HttpServerResponse::empty(404);
        size = info.size();
    }

    const RangedAnswer answer = answerRange(options.ignoreRange ? QByteArray() : request.header("range"), size);
    HttpServerResponse response;
    response.status = answer.status;
    response.headers.append({"content-type", options.contentType});
    for (const auto& [name, value] : answer.headers) {
        if (options.hideTotal && answer.status == 206 && name == "content-range")
            response.headers.append({name, value.left(value.lastIndexOf('/') + 1) + '*'});
        else
            response.headers.append({name, value});
    }
    if (request.isHead() || answer.status == 416)
        co_return response;

    if (options.chunkBytes <= 0) {
        response.body = readPart(item.bytes, item.filePath, answer.start, answer.end - answer.start);
        _bytesServed += response.body.size();
        co_return response;
    }

    QPointer<FakeMediaServer> self(this);
    const qint64 start = answer.start;
    const qint64 end = answer.end;
    co_return HttpServerResponse::streamed(
        response.status, response.headers, [self, item, start, end](HttpBodyStream& out) -> QCoro::Task<> {
            const MediaOptions& options = item.options;
            // `end` is exclusive: with pieces of 4 bytes, a range from 2 to 11 goes out as 4, 4
            // and 1 bytes, at offsets 2, 6 and 10.
            for (qint64 at = start; at < end; at += options.chunkBytes) {
                // The pause ends early when the peer or the server goes, so
                // that no writer outlives its connection.
                if (at > start && options.chunkDelay.count() > 0) {
                    // The pause only notices a departure that happens during the wait, so an
                    // earlier one has to be caught here.
                    if (out.isGone())
                        co_return;
                    co_await pauseUnlessGone(out, options.chunkDelay);
                }
                const QByteArray piece =
                    readPart(item.bytes, item.filePath, at, std::min(options.chunkBytes, end - at));
                if (piece.isEmpty() || !co_await out.write(piece))
                    co_return;
                // The body may outlive the server object; the pointer is then null and the count
                // is skipped.
                if (self)
                    self->_bytesServed += piece.size();
            }
            co_await out.flush();
        });
}

}  // namespace orvelle::test
