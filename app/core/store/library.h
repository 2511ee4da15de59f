#pragma once
// The media the user has watched: up to 50 entries with title, where playback
// stopped, the media's length and the chosen audio track. Every change
// notifies and hands "library.json", rewritten as a whole, to the library's
// writer thread; reads answer from memory.

#include <nlohmann/json.hpp>

#include <qcorotask.h>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace orvelle {

class StoreFileWriter;

enum class LibraryKind { local, web };
QString libraryKindName(LibraryKind kind);

struct LibraryItem {
    QString key;  // the player's key of the media; a local file's path
    LibraryKind kind = LibraryKind::local;
    QString title;
    std::optional<QString> pageUrl;
    qint64 positionMs = 0;
    qint64 durationMs = 0;  // 0 while unknown
    std::optional<QString> audioTrackId;
    qint64 updatedAt = 0;  // microseconds since the epoch (`orderedNow`)

    // Position over duration in 0..1; 0 while the duration is unknown.
    double progress() const;
    // Where to resume: never within the first or the last ten seconds.
    std::optional<std::chrono::milliseconds> resumeAt() const;
    QDateTime updatedAtTime() const;

    nlohmann::ordered_json toJson() const;
    // Nothing for an element that is not an object with a string "key", or
    // whose fields have the wrong JSON type.
    static std::optional<LibraryItem> fromJson(const nlohmann::ordered_json& json);
};

class Library : public QObject {
    Q_OBJECT
public:
    static constexpr int kCapacity = 50;

    explicit Library(QString filePath, QList<LibraryItem> items = {}, QObject* parent = nullptr);
    // Writes what the writer thread has not written yet.
    ~Library() override;

    // "library.json" in the application-support directory.
    static QString defaultFilePath();
    // Reads the file; never fails on its content. A file that cannot be used is
    // kept aside and the library starts empty; nothing is written.
    static QCoro::Task<std::unique_ptr<Library>> load(QString filePath = defaultFilePath());

    QString filePath() const { return _path; }
    const QList<LibraryItem>& items() const { return _items; }
    // All items, newest `updatedAt` first.
    QList<LibraryItem> recent() const;
    std::optional<LibraryItem> find(const QString& key) const;

    // Called when a media is opened: refreshes an existing item (a non-empty
    // title replaces the old one) or adds a new one, dropping the oldest
    // beyond the capacity.
    LibraryItem touch(const QString& key, LibraryKind kind, const std::optional<QString>& pageUrl,
                      const QString& title);
    // Unknown keys are ignored.
    void updateProgress(const QString& key, std::chrono::microseconds position,
                        std::chrono::microseconds duration);
    void setAudioTrack(const QString& key, const std::optional<QString>& trackId);
    void remove(const QString& key);

    // Waits for the write under way, then writes at once what is not on the
    // disk yet; false when the file could not be written.
    bool flush();
    // Whether the writer thread is writing or about to.
    bool writing() const;

signals:
    void changed();

private:
    void _save();

    QString _path;
    std::unique_ptr<StoreFileWriter> _writer;
    QList<LibraryItem> _items;
    // Set when an unusable file could not be kept aside: saving would destroy it.
    bool _saveBlocked = false;
};

}  // namespace orvelle
