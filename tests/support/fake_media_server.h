#pragma once
// A stand-in for a remote media host: serves byte arrays and files by path
// with byte ranges, and can behave like awkward hosts (ignoring ranges, not
// stating the total, trickling the body, refusing).

#include "tests/support/fake_service.h"

#include <QHash>

namespace orvelle::test {

struct MediaOptions {
    QByteArray contentType = "application/octet-stream";
    // Every read gets 200 and the whole body, Range or not.
    bool ignoreRange = false;
    // Partial answers end their content-range with "/*".
    bool hideTotal = false;
    // Above zero: the body is written in pieces of this size...
    qint64 chunkBytes = 0;
    // ...with this pause before each piece after the first.
    std::chrono::milliseconds chunkDelay{0};
    // Not zero: every request gets this status and no body.
    int status = 0;
};

class FakeMediaServer : public QObject {
    Q_OBJECT
public:
    explicit FakeMediaServer(QObject* parent = nullptr);

    void serveBytes(const QString& path, QByteArray bytes, MediaOptions options = {});
    void serveFile(const QString& path, const QString& filePath, MediaOptions options = {});
    // Changes how an already served path behaves.
    void setOptions(const QString& path, MediaOptions options);

    QString baseUrl() const { return _service.baseUrl(); }
    QUrl url(const QString& path) const { return _service.url(path); }
    FakeService& service() { return _service; }
    QList<RecordedRequest> requests(const QString& path) const { return _service.requests(path); }
    int count(const QString& path) const { return _service.count(path); }
    // Bytes of bodies written (whole answers and finished or cut-off pieces).
    qint64 bytesServed() const { return _bytesServed; }
    // Goes down like a host that stopped: the port refuses, and every
    // connection, a body under way included, ends at once.
    void stop();
    // Listens again on the same port.
    void restart();

private:
    struct Item {
        QByteArray bytes;
        QString filePath;
        MediaOptions options;
    };
    QCoro::Task<HttpServerResponse> serve(QString path, HttpServerRequest request);

    FakeService _service;
    QHash<QString, Item> _items;
    qint64 _bytesServed = 0;
    quint16 _port = 0;
};

}  // namespace orvelle::test
