#pragma once
// Shared pieces of the libFuzzer targets: a Qt application for the code that
// needs an event loop, and a private directory for the store targets.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvelle::fuzz {

// Stops the run at a broken promise of the code under test.
inline void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

inline QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// One application per process, made before the first input.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "orvelle-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        // Quiet: the code under test logs every refused input.
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// A scratch directory that lives as long as the process; the stores' XDG
// directories point into it so nothing outside is touched.
inline const QString& scratch() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ov-fuzz-XXXXXX"));
    static const QString path = [] {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
        return dir.path();
    }();
    return path;
}

// Writes `bytes` as the file at `path`, replacing what was there and any
// copy a loader set aside, so every input starts from the same state.
inline void placeFile(const QString& path, const QByteArray& bytes) {
    QDir dir(QFileInfo(path).absolutePath());
    dir.mkpath(QStringLiteral("."));
    for (const QString& name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot))
        dir.remove(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

}  // namespace orvelle::fuzz
