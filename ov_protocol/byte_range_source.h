#pragma once
// Random access to a media file's bytes, over ranged HTTP requests or a local
// file. The media fingerprint reads its samples through this interface, so a
// file gives the same id whether it is read from disk or from a server.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace orvelle {

class ByteRangeSource {
public:
    virtual ~ByteRangeSource() = default;
    // Total bytes.
    virtual qint64 size() const = 0;
    // The bytes of [start, end); fewer at the end of the data.
    virtual QCoro::Task<QByteArray> read(qint64 start, qint64 end) = 0;
    virtual QCoro::Task<> close() = 0;
};

// A half-open byte range.
struct ByteRange {
    qint64 start = 0;
    qint64 end = 0;

    bool operator==(const ByteRange&) const = default;
    // {"start":<start>,"end":<end>}
    QString toText() const;
};

inline size_t qHash(const ByteRange& r, size_t seed = 0) noexcept { return qHashMulti(seed, r.start, r.end); }

// A server's answer that a ranged read cannot use.
class ByteRangeHttpException : public std::runtime_error {
public:
    ByteRangeHttpException(const QString& message, QUrl uri)
        : std::runtime_error(message.toStdString()), _uri(std::move(uri)) {}
    QString message() const { return QString::fromStdString(what()); }
    const QUrl& uri() const { return _uri; }

private:
    QUrl _uri;
};

// Limits of the HTTP source, from the runtime policy's "app" section. The
// read limit covers connecting too: the platform client has no separate
// connection time-out.
struct RangeReadLimits {
    // "identityReadMs": the whole of one ranged read, probe included.
    std::chrono::milliseconds read{20'000};
    // "connectMs": making the connection and sending the request.
    std::chrono::milliseconds connect{15'000};
};

class HttpByteRangeSource : public ByteRangeSource {
public:
    using ClientFactory = std::function<std::unique_ptr<HttpClient>()>;

    // Probes [0, 1). Completes with no source when the server does not serve
    // ranges with a positive total; the probe's client is then closed. The
    // client comes from the process-wide HTTP overrides (the system proxy)
    // unless `makeClient` is given.
    static QCoro::Task<std::unique_ptr<HttpByteRangeSource>> open(QUrl uri, RangeReadLimits limits = {},
                                                                  Clock& clock = Clock::system(),
                                                                  ClientFactory makeClient = {});
    ~HttpByteRangeSource() override;

    qint64 size() const override { return _size; }
    // A 206 answer's bytes; any other status fails with "range not honoured: <status>".
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override;
    // Closes the client, ending every read in flight.
    QCoro::Task<> close() override;

    const QUrl& uri() const { return _uri; }

private:
    HttpByteRangeSource(std::shared_ptr<HttpClient> client, QUrl uri, RangeReadLimits limits, Clock& clock,
                        qint64 size);

    std::shared_ptr<HttpClient> _client;
    QUrl _uri;
    RangeReadLimits _limits;
    Clock* _clock;
    qint64 _size;
};

class FileByteRangeSource : public ByteRangeSource {
public:
    // File-system errors throw std::system_error carrying the OS error code.
    static QCoro::Task<std::unique_ptr<FileByteRangeSource>> open(QString path);
    ~FileByteRangeSource() override;

    qint64 size() const override { return _size; }
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override;
    QCoro::Task<> close() override;

    const QString& path() const { return _path; }

private:
    FileByteRangeSource(int fd, QString path, qint64 size) : _fd(fd), _path(std::move(path)), _size(size) {}

    int _fd;
    QString _path;
    qint64 _size;
};

}  // namespace orvelle
