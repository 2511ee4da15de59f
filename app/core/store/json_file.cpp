/*
 * Replaces and reads back whole JSON files, with POSIX calls where a descriptor must be flushed or
 * checked. A save fills a temporary neighbour and renames it over the target, so a reader opening
 * the target finds the old text or the new one, not a mixture. A read ends as missing, ok or
 * unusable, and a file that is unusable can then be moved or copied to a free name beside it. The
 * clock at the end keeps its last value in a static variable shared by its callers.
 */
#include "app/core/store/json_file.h"
#include "app/core/base/bounded_json.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace orvelle {

namespace {

// A code of 0 means that no system error is known and prints as "-".
void logFailure(const QString& target, int code, const char* operation) {
    qDebug().noquote() << QStringLiteral("save %1 failed: %2 %3")
                              .arg(QFileInfo(target).fileName(),
                                   code ? QString::number(code) : QStringLiteral("-"),
                                   QString::fromLatin1(operation));
}

}  // namespace

bool saveJsonFile(const QString& target, const QString& text) {
    const QString tmp = target + QStringLiteral(".tmp");
    const QByteArray tmpPath = QFile::encodeName(tmp);
    // The error code arrives by value, so the unlink here cannot change what is reported. Each
    // failure below leaves through this lambda, which also removes a half-written temporary file.
    auto fail = [&](int code, const char* operation) {
        logFailure(target, code, operation);
        ::unlink(tmpPath.constData());
        return false;
    };

    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return fail(errno, "create directory");

    // Never blocks: a FIFO under the temporary name fails the open instead
    // of waiting for a reader.
    const int fd = ::open(tmpPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno, "open");
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    // One write may take fewer bytes than asked: of 10000 bytes it may store 4096, and the next
    // round then starts at offset 4096. An interrupted call stored nothing and is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may set errno itself.
            const int code = errno;
            ::close(fd);
            return fail(code, "write");
        }
        written += n;
    }
    // The flush comes before the rename. In the other order a crash could leave the target's name
    // on data that never reached the disk.
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(code, "flush");
    }
    // Some file systems report a failed write only at close, so the target is not replaced until
    // close has succeeded too.
    if (::close(fd) != 0)
        return fail(errno, "close");
    // The temporary file lies in the target's own directory, which lets rename replace the target
    // in one step.
    if (std::rename(tmpPath.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(errno, "rename");
    return true;
}

namespace {

// The first free "<path>.corrupt", "<path>.corrupt-2", ... so that an older
// copy kept aside is never replaced either.
QString freeAsideName(const QString& path) {
    const QString base = path + QStringLiteral(".corrupt");
    if (!QFileInfo::exists(base))
        return base;
    for (int i = 2; i < 1000; ++i) {
        const QString candidate = base + QLatin1Char('-') + QString::number(i);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
    // With "<path>.corrupt" and the numbers 2 to 999 all taken, the empty name makes keepAside
    // report failure.
    return {};
}

bool keepAside(const QString& path, bool copy) {
    const QString aside = freeAsideName(path);
    // QFile's copy and rename both refuse an existing destination, so a name taken since the
    // search gives a failure and not a lost file.
    const bool ok = !aside.isEmpty() && (copy ? QFile::copy(path, aside) : QFile::rename(path, aside));
    qDebug().noquote() << QStringLiteral("%1 %2 %3")
                              .arg(QFileInfo(path).fileName(),
                                   ok ? (copy ? QStringLiteral("copied to") : QStringLiteral("moved to"))
                                      : QStringLiteral("could not be kept aside as"),
                                   aside.isEmpty() ? QStringLiteral("-") : QFileInfo(aside).fileName());
    return ok;
}

}  // namespace

StoreFileRead readStoreFile(const QString& path, qint64 maxBytes) {
    StoreFileRead out;
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // Only ENOENT counts as missing. Any other error, such as a directory without access, goes on
    // to the open below and ends as unusable, so the caller does not mistake the file for a new,
    // empty store.
    if (::stat(native.constData(), &info) != 0 && errno == ENOENT)
        return out;
    auto unusable = [&out](const QString& problem) {
        out.state = StoreFileRead::State::unusable;
        out.problem = problem;
        return out;
    };
    // Opened without blocking and checked before a byte is read: a FIFO or a
    // device in the store's place would otherwise hold the caller (the UI
    // thread) until some other process writes to it.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return unusable(QStringLiteral("cannot be read: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // Checks the opened descriptor and not the path, so the verdict holds for the very file that
    // is read, even if the path was replaced since the stat above.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return unusable(QStringLiteral("is not a regular file"));
    }
    // A successful open hands the descriptor to the QFile, which closes it on every later return.
    // Until then each exit closes it by hand.
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return unusable(QStringLiteral("cannot be read: ") + f.errorString());
    }
    // One byte more than allowed is enough to tell: with a limit of 100, getting 101 bytes proves
    // the file too long without reading the rest.
    const QByteArray bytes = maxBytes > 0 ? f.read(maxBytes + 1) : f.readAll();
    if (f.error() != QFileDevice::NoError)
        return unusable(QStringLiteral("cannot be read: ") + f.errorString());
    if (maxBytes > 0 && bytes.size() > maxBytes)
        return unusable(QStringLiteral("is larger than %1 bytes").arg(maxBytes));
    // The depth is measured on the raw bytes, so text nested too deeply never reaches the parser.
    if (!jsonDepthWithin(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
        out.state = StoreFileRead::State::unusable;
        out.problem = QStringLiteral("nests deeper than %1 levels").arg(kMaxJsonDepth);
        return out;
    }
    out.json = parseOutsideJson(bytes);
    if (out.json.is_discarded()) {
        out.state = StoreFileRead::State::unusable;
        out.problem = QStringLiteral("is not valid JSON");
        // Callers get a plain null here instead of the parser's discarded marker.
        out.json = nullptr;
        return out;
    }
    out.state = StoreFileRead::State::ok;
    return out;
}

std::optional<qint64> jsonTruncatedInteger(const nlohmann::ordered_json& value) {
    // Must come before the signed case, because is_number_integer is also true for unsigned
    // numbers and 2^63 would come out negative there.
    if (value.is_number_unsigned()) {
        const auto v = value.get<quint64>();
        if (v > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(v);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        // 2.9 gives 2 and -2.9 gives -2. The range is checked before the cast, since casting a
        // double that does not fit is undefined.
        const double d = std::trunc(value.get<double>());
        // 2^63 is the first value that no longer fits.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(d);
    }
    return std::nullopt;
}

bool setAsideStoreFile(const QString& path) {
    return keepAside(path, false);
}
bool copyAsideStoreFile(const QString& path) {
    return keepAside(path, true);
}

qint64 orderedAfter(qint64 readingUs) {
    // The first instant of the year 0, before any real reading.
    static qint64 last = -62'167'219'200'000'000;
    // Readings of 100, 100 and 90 give 100, 101 and 102: a clock that stands still or is set back
    // still moves the result on by one.
    last = readingUs > last ? readingUs : last + 1;
    return last;
}

qint64 orderedNow() {
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return orderedAfter(now.time_since_epoch().count());
}

}  // namespace orvelle
