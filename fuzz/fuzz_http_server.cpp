// Raw bytes from any local process to the loopback HTTP server (the media
// gateway, the sign-in listener): sent over a real connection, which is then
// closed, and the server must come back to no open connection.

#include "fuzz/fuzz_support.h"
#include "app/core/base/http_server.h"

#include <QElapsedTimer>
#include <QTcpSocket>

using namespace orvelle;

namespace {

HttpServer& server() {
    static HttpServer* s = [] {
        auto* made = new HttpServer([](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            // The request as the handlers see it, and a ranged answer.
            (void)request.pathSegments();
            co_return rangedResponse(request, QByteArray(1000, 'x'));
        });
        // The head limit as the program sets it (a trailer field longer than
        // a field may be fits under it); a smaller body limit, so that short
        // inputs reach it too.
        HttpServerLimits limits;
        limits.maxBodyBytes = 16384;
        made->setLimits(limits);
        made->listen();
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    HttpServer& s = server();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, s.port());
        if (!client.waitForConnected(2000))
            __builtin_trap();
        client.write(bytes);
        client.flush();
        QElapsedTimer sent;
        sent.start();
        // Let the server read and answer what it can (a longer input gets
        // longer), then hang up.
        const qint64 patience = 5 + qint64(size / 4096);
        bool answered = false;
        while (!answered && sent.elapsed() < patience && client.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            answered = !client.readAll().isEmpty();
        }
        client.abort();
    }
    QElapsedTimer closing;
    closing.start();
    while (s.openConnections() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (closing.elapsed() > 5000)
            __builtin_trap();  // a connection outlived its peer
    }
    // The parser of Range headers, on the header line if there is one.
    const qsizetype at = bytes.indexOf("ange: ");
    if (at >= 0) {
        const qsizetype end = bytes.indexOf('\r', at);
        (void)parseByteRange(bytes.mid(at + 6, end < 0 ? -1 : end - at - 6), 1000);
    }
    return 0;
}
