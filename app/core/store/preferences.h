#pragma once
// The key-value preferences store: one JSON file in the configuration
// directory. Every value is loaded at open; reads answer at once from memory;
// a write changes memory at once and is handed to the store's writer thread
// on a later turn of the event loop; flush() writes at once. Values keep
// their JSON type, so an integer stays an integer.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace orvelle {

class StoreFileWriter;

class PreferencesStore : public QObject {
    Q_OBJECT
public:
    // Opens the store over `filePath` (the shared preferences file by default).
    explicit PreferencesStore(QString filePath = {}, QObject* parent = nullptr);
    ~PreferencesStore() override;

    // Reloads every value from disk, dropping unsaved writes' effect only when
    // the file on disk is newer (pending writes are flushed first).
    void reload();
    // Writes every value now, after the write under way on the writer
    // thread; false when the file could not be written.
    bool flush();
    // Whether the writer thread is writing or about to.
    bool writing() const;

    bool contains(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    // The raw stored value (null when absent).
    nlohmann::ordered_json value(const QString& key) const;

    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void setDouble(const QString& key, double value);
    void setString(const QString& key, const QString& value);
    void setStringList(const QString& key, const QStringList& value);
    void setValue(const QString& key, nlohmann::ordered_json value);
    void remove(const QString& key);

    QString filePath() const { return _path; }

private:
    std::string storedKey(const QString& key) const;
    void scheduleSave();
    QString content() const;

    QString _path;
    std::unique_ptr<StoreFileWriter> _writer;
    nlohmann::ordered_json _values = nlohmann::ordered_json::object();
    bool _saveScheduled = false;
    // Set when an unusable file could not be moved aside: saving would destroy it.
    bool _saveBlocked = false;
};

}  // namespace orvelle
