/*
 * Builds a private directory tree under the given home and points the process environment at it,
 * which must happen before the application object or a test reads those paths.
 */
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>

namespace orvelle::test {

void isolateHome(const QString& home) {
    const QDir root(home);
    for (const char* name : {"config", "data", "cache", "tmp", "runtime"})
        root.mkpath(QString::fromLatin1(name));
    // The XDG base directory specification asks for mode 0700 on the runtime directory, so access
    // is cut to the owner.
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", root.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("TMPDIR", root.filePath(QStringLiteral("tmp")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("runtime")).toLocal8Bit());
    qputenv("HOME", home.toLocal8Bit());
}

}  // namespace orvelle::test
