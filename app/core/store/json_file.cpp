#include "app/core/store/json_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace orvelle {

namespace {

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
    auto fail = [&](int code, const char* operation) {
        logFailure(target, code, operation);
        ::unlink(tmpPath.constData());
        return false;
    };

    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return fail(errno, "create directory");

    const int fd = ::open(tmpPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno, "open");
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return fail(code, "write");
        }
        written += n;
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(code, "flush");
    }
    if (::close(fd) != 0)
        return fail(errno, "close");
    if (std::rename(tmpPath.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(errno, "rename");
    return true;
}

}  // namespace orvelle
