/*
 * Serves byte ranges of a media file from an HTTP server or from a local descriptor. The HTTP side
 * sends its probe and its later reads through `rangedRead`, which applies the limits and drops
 * unusable bodies; the probe also supplies the size. The file side takes its size from `fstat` and
 * reads with `pread`. Both hand out sources only through `open`, and both fix the size at that
 * moment. The file coroutines never suspend, so they block the calling thread until done.
 */
#include "ov_protocol/byte_range_source.h"

#include "app/core/base/with_timeout.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvelle {

namespace {

// One ranged GET of [start, end). A 206 body longer than the range fails; any
// other status's body is dropped. Neither is read past the range's length + 1.
QCoro::Task<HttpResponse> rangedRead(std::shared_ptr<HttpClient> client, QUrl uri, qint64 start, qint64 end,
                                     RangeReadLimits limits, Clock& clock) {
    // `client` is held by value, so it lives as long as this read even if the source is gone;
    // `clock` is only a reference and must outlive the read.
    HttpRequest request;
    request.method = "GET";
    request.url = uri;
    // The header's last byte is inclusive, so [0, 1) is sent as "bytes=0-0".
    request.headers.append(qMakePair(QByteArray("range"), "bytes=" + QByteArray::number(start) + '-' +
                                                            QByteArray::number(end - 1)));
    // Offsets must count the file's own bytes; in a compressed form the same range would cover
    // other data.
    request.headers.append(qMakePair(QByteArray("accept-encoding"), QByteArray("identity")));
    // One byte past the range is enough to tell an overlong answer: a server
    // that sends more (or ignores the range) costs no more than was asked.
    request.maxBodyBytes = end - start + 1;
    request.connectTimeout = limits.connect;
    // A read given up is ended, its connection with it.
    const auto cancel = std::make_shared<HttpCancel>();
    request.cancel = cancel;
    QCoro::Task<HttpResponse> send = client->send(std::move(request));
    const QString operation = QString::fromLatin1("media identity read");
    HttpResponse response;
    try {
        response = co_await withTimeout(std::move(send), limits.read, clock, operation);
    } catch (const TimeoutError&) {
        cancel->cancel();
        throw;
    }
    if (response.status == 206) {
        // Only an overlong body fails. A shorter one is returned as it is, and the caller can tell
        // from its size.
        if (response.body.size() > end - start)
            throw ByteRangeHttpException(QString::fromLatin1("range overflow"), uri);
    } else {
        response.body.clear();
    }
    co_return response;
}

std::system_error osError(int code, const QString& what) {
    return std::system_error(code, std::generic_category(), what.toStdString());
}

}  // namespace

QString ByteRange::toText() const {
    return QString::fromLatin1("{\"start\":%1,\"end\":%2}").arg(start).arg(end);
}

HttpByteRangeSource::HttpByteRangeSource(std::shared_ptr<HttpClient> client, QUrl uri, RangeReadLimits limits,
                                         Clock& clock, qint64 size)
    : _client(std::move(client)), _uri(std::move(uri)), _limits(limits), _clock(&clock), _size(size) {}

HttpByteRangeSource::~HttpByteRangeSource() { _client->close(); }

// There are two ways to fail: a read that throws passes its exception on, while an answer without
// a usable range and total gives a null source. The client is closed in both cases.
QCoro::Task<std::unique_ptr<HttpByteRangeSource>> HttpByteRangeSource::open(QUrl uri, RangeReadLimits limits,
                                                                            Clock& clock, ClientFactory makeClient) {
    std::shared_ptr<HttpClient> client = makeClient ? makeClient() : createHttpClient();
    HttpResponse probe;
    try {
        probe = co_await rangedRead(client, uri, 0, 1, limits, clock);
    } catch (...) {
        client->close();
        throw;
    }
    static const QRegularExpression contentRange(QString::fromLatin1("^bytes \\d+-\\d+/(\\d+)$"));
    if (probe.status == 206) {
        const auto m = contentRange.match(QString::fromLatin1(probe.header("content-range")));
        bool ok = false;
        const qint64 total = m.hasMatch() ? m.captured(1).toLongLong(&ok) : 0;
        // `ok` is false when the digits overflow 64 bits, so such a total is refused, as is an
        // empty resource.
        if (ok && total > 0)
            co_return std::unique_ptr<HttpByteRangeSource>(
                new HttpByteRangeSource(std::move(client), std::move(uri), limits, clock, total));
    }
    client->close();
    co_return std::unique_ptr<HttpByteRangeSource>();
}

// The range is not checked here, so callers must pass 0 <= start < end; the file source answers an
// empty range with no bytes instead.
QCoro::Task<QByteArray> HttpByteRangeSource::read(qint64 start, qint64 end) {
    // Everything the read needs is copied first: the source may be closed and
    // dropped while a parallel read is still in flight.
    const QUrl uri = _uri;
    HttpResponse response = co_await rangedRead(_client, uri, start, end, _limits, *_clock);
    // A 200 answer fails too, even if it would have carried the whole file.
    if (response.status != 206)
        throw ByteRangeHttpException(QString::fromLatin1("range not honoured: %1").arg(response.status), uri);
    co_return std::move(response.body);
}

QCoro::Task<> HttpByteRangeSource::close() {
    _client->close();
    co_return;
}

QCoro::Task<std::unique_ptr<FileByteRangeSource>> FileByteRangeSource::open(QString path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw osError(errno, QString::fromLatin1("open %1").arg(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // `close` may overwrite errno, so the code is saved first.
        const int code = errno;
        ::close(fd);
        throw osError(code, QString::fromLatin1("stat %1").arg(path));
    }
    // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here rather
    // than at the first read.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw osError(EISDIR, QString::fromLatin1("open %1").arg(path));
    }
    co_return std::unique_ptr<FileByteRangeSource>(new FileByteRangeSource(fd, std::move(path), qint64(st.st_size)));
}

FileByteRangeSource::~FileByteRangeSource() {
    // The descriptor is -1 after `close()`. Closing the old number again could hit an unrelated
    // file that has since been given it.
    if (_fd >= 0)
        ::close(_fd);
}

QCoro::Task<QByteArray> FileByteRangeSource::read(qint64 start, qint64 end) {
    if (_fd < 0)
        throw osError(EBADF, QString::fromLatin1("read %1: closed").arg(_path));
    if (start < 0 || end <= start)
        co_return QByteArray();
    // The whole range is allocated before reading, so `end` sets the memory used even far past the
    // end of the file. The bytes left unfilled are cut off below.
    QByteArray out(end - start, Qt::Uninitialized);
    qint64 got = 0;
    while (got < out.size()) {
        // `pread` takes its own offset and leaves the descriptor's position alone, so reads do not
        // depend on their order. It may return less than asked, hence the loop: on a 1000-byte
        // file, [900, 1100) gets 100 bytes, then 0, and the result is cut to 100.
        const ssize_t n = ::pread(_fd, out.data() + got, size_t(out.size() - got), off_t(start + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw osError(errno, QString::fromLatin1("read %1").arg(_path));
        }
        if (n == 0)
            break;  // end of file
        got += n;
    }
    out.truncate(got);
    co_return out;
}

QCoro::Task<> FileByteRangeSource::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    co_return;
}

}  // namespace orvelle
