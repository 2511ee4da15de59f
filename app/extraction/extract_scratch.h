#pragma once
// The per-run scratch directory for extracted audio: "ov-audio-…" in the
// system's temporary directory. It is removed with everything in it when the
// run ends; directories that earlier runs left behind (a crash, a kill) are
// removed at the next start, while those of runs still alive are left alone.

#include <QString>

#include <memory>

class QLockFile;

namespace orvelle {

class ExtractScratch {
public:
    // Creates a fresh directory in `tempDir` (the system's temporary directory
    // when empty). Throws std::runtime_error when it cannot be made.
    explicit ExtractScratch(const QString& tempDir = {});
    ~ExtractScratch();
    ExtractScratch(const ExtractScratch&) = delete;
    ExtractScratch& operator=(const ExtractScratch&) = delete;

    const QString& path() const { return _path; }

    // Removes the "ov-audio-…" directories in `tempDir` whose run has ended,
    // and answers how many went. A directory whose run is alive is kept.
    static int sweepStale(const QString& tempDir = {});

private:
    QString _path;
    std::unique_ptr<QLockFile> _lock;
};

}  // namespace orvelle
