#include "app/extraction/extract_scratch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace orvelle {

namespace {

const QString kPrefix = QStringLiteral("ov-audio-");
// Held by the run that owns the directory.
const QString kLockName = QStringLiteral(".ov-audio.lock");
// A directory without a lock is only taken for abandoned once it is this old,
// so that one being set up right now by another run is not swept away.
constexpr qint64 kUnlockedGraceSeconds = 600;

QString tempRoot(const QString& tempDir) { return tempDir.isEmpty() ? QDir::tempPath() : tempDir; }

}  // namespace

ExtractScratch::ExtractScratch(const QString& tempDir) {
    QTemporaryDir dir(QDir(tempRoot(tempDir)).filePath(kPrefix + QStringLiteral("XXXXXX")));
    if (!dir.isValid())
        throw std::runtime_error(("cannot create the scratch directory: " + dir.errorString()).toStdString());
    dir.setAutoRemove(false);
    _path = dir.path();
    _lock = std::make_unique<QLockFile>(QDir(_path).filePath(kLockName));
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock(0)) {
        QDir(_path).removeRecursively();
        throw std::runtime_error("cannot lock the scratch directory");
    }
}

ExtractScratch::~ExtractScratch() {
    _lock->unlock();
    QDir(_path).removeRecursively();
}

int ExtractScratch::sweepStale(const QString& tempDir) {
    int removed = 0;
    const QDir root(tempRoot(tempDir));
    const auto entries =
        root.entryInfoList({kPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        const QString lockPath = QDir(entry.absoluteFilePath()).filePath(kLockName);
        if (QFileInfo::exists(lockPath)) {
            // A run that is alive holds its lock; the lock of a run that ended
            // without clean-up is stale and can be taken.
            QLockFile lock(lockPath);
            lock.setStaleLockTime(0);
            if (!lock.tryLock(0))
                continue;
            lock.unlock();
        } else if (entry.lastModified().secsTo(QDateTime::currentDateTime()) < kUnlockedGraceSeconds) {
            continue;
        }
        if (QDir(entry.absoluteFilePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

}  // namespace orvelle
