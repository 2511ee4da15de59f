#pragma once
// A store file written off the caller's thread. The stores live on the UI
// thread, and a save that syncs its file to the disk can hold it for a
// tenth of a second or more; this hands each save to a writer thread of the
// store's own instead.

#include <QString>

#include <memory>

class QThreadPool;

namespace orvelle {

// Writes one file with saveJsonFile (a synced temporary file renamed over
// it), one write after another. A save that has not started yet is replaced
// by a newer one, so the file always ends with the newest content. When a
// write fails, its content waits for the next flush unless something newer
// came meanwhile; the failure is logged as saveJsonFile logs it.
class StoreFileWriter {
public:
    explicit StoreFileWriter(QString path);
    // Waits for the write under way and writes what is left.
    ~StoreFileWriter();
    StoreFileWriter(const StoreFileWriter&) = delete;
    StoreFileWriter& operator=(const StoreFileWriter&) = delete;

    const QString& path() const;
    // Hands `text` to the writer thread and returns at once.
    void save(QString text);
    // Waits for the write under way, then writes at once, on the calling
    // thread, what no write has stored yet. True when the file holds the
    // newest content saved.
    bool flush();
    // Waits for the write under way, then writes `text` at once, on the
    // calling thread, in place of anything saved and not yet written.
    bool write(QString text);
    // Whether a write is under way or waiting for the writer thread.
    bool writing() const;

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QThreadPool> _pool;
};

}  // namespace orvelle
