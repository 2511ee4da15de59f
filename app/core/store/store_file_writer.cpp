#include "app/core/store/store_file_writer.h"

#include "app/core/store/json_file.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QWaitCondition>

#include <optional>

namespace orvelle {

struct StoreFileWriter::Shared {
    explicit Shared(QString p) : path(std::move(p)) {}

    const QString path;
    QMutex mutex;
    QWaitCondition settled;
    // The newest content that no write has stored yet.
    std::optional<QString> pending;
    // The writer thread is at work; it takes `pending` until none is left.
    bool running = false;

    // Under `mutex`: until the writer thread has stopped.
    void waitForWriter(QMutexLocker<QMutex>& lock) {
        while (running)
            settled.wait(lock.mutex());
    }

    // Writes `text`, unlocking meanwhile; a failed write's content waits
    // for the next flush unless something newer came.
    bool writeUnlocked(QMutexLocker<QMutex>& lock, QString text) {
        lock.unlock();
        const bool ok = saveJsonFile(path, text);
        lock.relock();
        if (!ok && !pending)
            pending = std::move(text);
        return ok;
    }

    // On the writer thread.
    void drain() {
        QMutexLocker lock(&mutex);
        while (pending) {
            QString text = std::move(*pending);
            pending.reset();
            lock.unlock();
            const bool ok = saveJsonFile(path, text);
            lock.relock();
            // A failed write's content waits for a flush or a newer save
            // rather than being retried here in a loop.
            if (!ok && !pending) {
                pending = std::move(text);
                break;
            }
        }
        running = false;
        settled.wakeAll();
    }
};

StoreFileWriter::StoreFileWriter(QString path)
    : _shared(std::make_shared<Shared>(std::move(path))), _pool(std::make_unique<QThreadPool>()) {
    _pool->setMaxThreadCount(1);
}

StoreFileWriter::~StoreFileWriter() {
    flush();
    _pool->waitForDone();
}

const QString& StoreFileWriter::path() const {
    return _shared->path;
}

void StoreFileWriter::save(QString text) {
    QMutexLocker lock(&_shared->mutex);
    _shared->pending = std::move(text);
    if (_shared->running)
        return;
    _shared->running = true;
    _pool->start([shared = _shared] { shared->drain(); });
}

bool StoreFileWriter::flush() {
    QMutexLocker lock(&_shared->mutex);
    _shared->waitForWriter(lock);
    if (!_shared->pending)
        return true;
    QString text = std::move(*_shared->pending);
    _shared->pending.reset();
    return _shared->writeUnlocked(lock, std::move(text));
}

bool StoreFileWriter::write(QString text) {
    QMutexLocker lock(&_shared->mutex);
    _shared->waitForWriter(lock);
    _shared->pending.reset();
    return _shared->writeUnlocked(lock, std::move(text));
}

bool StoreFileWriter::writing() const {
    QMutexLocker lock(&_shared->mutex);
    return _shared->running;
}

}  // namespace orvelle
