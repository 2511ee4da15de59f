#pragma once
// The stores of visited and of favourite web pages. Both are read once at
// start-up and never written: no operation adds, changes or removes an entry.
// Loading history drops challenge and waiting pages and keeps only the first
// entry of each page.

#include <nlohmann/json.hpp>

#include <qcorotask.h>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace orvelle {

struct HistoryEntry {
    QString url;
    QString title;
    qint64 atMs = 0;  // milliseconds since the epoch

    QDateTime at() const { return QDateTime::fromMSecsSinceEpoch(atMs); }
    nlohmann::ordered_json toJson() const;
    // Nothing for an element that is not an object with a string "url", or
    // whose "title" or "at" has the wrong JSON type or no date.
    static std::optional<HistoryEntry> fromJson(const nlohmann::ordered_json& json);
};

struct Favorite {
    QString url;
    QString title;

    nlohmann::ordered_json toJson() const;
    static std::optional<Favorite> fromJson(const nlohmann::ordered_json& json);
};

// The key under which two history entries count as the same page; nothing for
// a text that is not an address, or one that is not http(s).
std::optional<QString> historyKey(const QString& url);

// True for the title of a page that only makes the visitor wait or proves
// that the visitor is a person.
bool isInterstitialTitle(const QString& title);

class History : public QObject {
    Q_OBJECT
public:
    explicit History(QString filePath, QList<HistoryEntry> entries = {}, QObject* parent = nullptr);

    // "history.json" in the application-support directory.
    static QString defaultFilePath();
    // Never fails on the file's content: an unusable file gives an empty store
    // and is left untouched.
    static QCoro::Task<std::unique_ptr<History>> load(QString filePath = defaultFilePath());

    QString filePath() const { return _path; }
    const QList<HistoryEntry>& entries() const { return _entries; }

    // Drops interstitial pages and every later entry of a page already kept.
    static QList<HistoryEntry> _dedupe(const QList<HistoryEntry>& entries);

signals:
    void changed();

private:
    QString _path;
    QList<HistoryEntry> _entries;
};

class Favorites : public QObject {
    Q_OBJECT
public:
    explicit Favorites(QString filePath, QList<Favorite> entries = {}, QObject* parent = nullptr);

    // "favorites.json" in the application-support directory.
    static QString defaultFilePath();
    static QCoro::Task<std::unique_ptr<Favorites>> load(QString filePath = defaultFilePath());

    QString filePath() const { return _path; }
    const QList<Favorite>& entries() const { return _entries; }

signals:
    void changed();

private:
    QString _path;
    QList<Favorite> _entries;
};

}  // namespace orvelle
