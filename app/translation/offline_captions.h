#pragma once
// Finished windows kept on disk for viewing without the service.
//
// Every finished window of a translation (its cues, or an empty list for a
// window without speech) is stored per media, source language, target
// language and route. The store keeps an in-memory map of entries, each
// backed by one JSON file in "offline-captions" under the application-support
// directory, named by the SHA-256 of its key. Changes are written in a batch
// 2 seconds after the first unsaved one, and at once when the application
// leaves the foreground; the files are kept under 100 MiB together by
// deleting the oldest. When a window's lookup fails for lack of network, the
// session answers it from here.
//
// The store lives on the UI thread. The batch that the 2-second timer starts
// is serialized and written (each file through a synced temporary file that
// replaces it by a rename) by a writer thread of its own, one batch after
// another in the order they were started; flush() and the store's end wait
// for those batches and then write what is left at once.

#include "app/core/app_lifecycle.h"
#include "app/core/base/clock.h"
#include "ov_protocol/cue.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class QThreadPool;

namespace orvelle {

class OvApiException;

// One window's stored cues; shared and never changed.
using OfflineCues = std::shared_ptr<const std::vector<Cue>>;

// "asr" or "track:<track id>", the media id, the source language ("auto"
// when none is stated) and the target language, joined by "|".
QString offlineCaptionKey(const QString& mediaId, const std::optional<QString>& sourceLanguage,
                          const QString& targetLanguage,
                          const std::optional<QString>& trackId = std::nullopt);

// A lookup failure that means "no network": status 0 with "network_error"
// or "request_timeout".
bool isOfflineError(const OvApiException& error);

class OfflineCaptions : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kFlushDelay{2000};
    // All files together.
    static constexpr qint64 kSizeLimit = 104'857'600;
    // A prune runs after the first flush of a run and after this much was written.
    static constexpr qint64 kPruneAfterBytes = 1'048'576;

    // A store over `directory`; nothing is read and the directory is not
    // created until a key is used or written.
    explicit OfflineCaptions(QString directory, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~OfflineCaptions() override;

    // The store of "offline-captions" in the application-support directory.
    static QCoro::Task<std::unique_ptr<OfflineCaptions>> load(Clock& clock = Clock::system());

    // Keeps a copy of the cues as the window's entry and arms the flush
    // timer when none is pending. The key's file is read first on its first use.
    void save(const QString& key, std::int64_t window, std::vector<Cue> cues);
    // The stored cues of the window; none when it is not stored.
    std::optional<OfflineCues> window(const QString& key, std::int64_t window);

    // What a window whose lookup failed with `error` is answered with: the
    // stored cues when there is a key, the error means "offline" and the
    // window is stored; none otherwise. An empty list means no speech.
    std::optional<OfflineCues> offlineAnswer(const std::optional<QString>& key, std::int64_t window,
                                             const OvApiException& error);

    // Waits for the batches under way, then writes every dirty key now; a
    // key whose write failed stays dirty.
    void flush();
    // Whether a batch started by the timer is still being written.
    bool writing() const;
    // Flushes at once on every change of the application lifecycle except
    // the return to the foreground.
    void didChangeAppLifecycleState(AppLifecycleState state);
    // Follows `lifecycle` from now on.
    void observe(AppLifecycle& lifecycle);

    const QString& directory() const { return _directory; }
    // The file of a key: "<sha-256 hex of the key>.json" in the directory.
    QString fileFor(const QString& key) const;
    // The file content of an entry: compact JSON {"v":1,"key":…,"windows":{…}}.
    static QByteArray fileContent(const QString& key,
                                  const std::vector<std::pair<std::int64_t, OfflineCues>>& windows);

    bool flushPending() const { return _flushPending; }
    bool isDirty(const QString& key) const;
    // Whether the key's entry is in memory.
    bool isLoaded(const QString& key) const { return _entries.contains(key); }

private:
    struct Entry {
        // In the order the windows were first stored or read.
        std::vector<std::pair<std::int64_t, OfflineCues>> windows;
    };

    // A key's windows as they were when its write was started.
    struct Pending {
        QString key;
        QString path;
        std::vector<std::pair<std::int64_t, OfflineCues>> windows;
    };
    // What the writer shares with the store; the counters are touched only by
    // the batch being written (one at a time).
    struct Writer;
    // What a batch left to do on the UI thread.
    struct Outcome {
        std::vector<QString> failed;
        bool pruned = false;
    };

    Entry& entry(const QString& key);
    Entry read(const QString& key) const;
    void armFlush();
    std::vector<Pending> takeDirty();
    void writeInBackground();
    void settle(const Outcome& outcome);
    void settleFinished();
    static Outcome write(Writer& writer, const QString& directory, const std::vector<Pending>& batch);
    static bool prune(const QString& directory, const QStringList& written);

    QString _directory;
    Clock* _clock;
    std::unordered_map<QString, Entry> _entries;
    // Dirty keys in the order they became dirty.
    std::vector<QString> _dirty;
    bool _flushPending = false;
    quint64 _flushGeneration = 0;
    // Keys in batches not settled yet, with how many batches hold each.
    std::unordered_map<QString, int> _inFlight;
    std::shared_ptr<Writer> _writer;
    std::unique_ptr<QThreadPool> _pool;
};

}  // namespace orvelle
