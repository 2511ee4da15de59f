#include "tests/support/test_main.h"

#include <QDir>

namespace orvelle::test {

void isolateHome(const QString& home) {
    const QDir root(home);
    for (const char* name : {"config", "data", "cache", "tmp"})
        root.mkpath(QString::fromLatin1(name));
    qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", root.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("TMPDIR", root.filePath(QStringLiteral("tmp")).toLocal8Bit());
    qputenv("HOME", home.toLocal8Bit());
}

}  // namespace orvelle::test
