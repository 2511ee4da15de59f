/*
 * Holds settings in one JSON object in memory and writes that object back whole after changes.
 * Setters go through setValue, which schedules a single write for a later turn of the event loop;
 * the typed getters go through value and give nothing when the stored type does not fit. Flushing,
 * reloading and destruction bring a scheduled write forward. When a file could not be used or
 * moved aside, the block flag stops both ways of saving.
 */
#include "app/core/store/preferences.h"

#include "app/core/store/json_file.h"
#include "app/core/store/store_file_writer.h"
#include "host/preferences_location.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <limits>

namespace orvelle {

using nlohmann::ordered_json;

// The writer must exist before reload runs, because reload flushes it first.
PreferencesStore::PreferencesStore(QString filePath, QObject* parent)
    : QObject(parent)
    , _path(filePath.isEmpty() ? preferencesFilePath() : std::move(filePath))
    , _writer(std::make_unique<StoreFileWriter>(_path)) {
    reload();
}

// The scheduled callback is tied to this object and cannot run after its destruction, so a change
// still waiting for it is written here.
PreferencesStore::~PreferencesStore() {
    if (_saveScheduled)
        flush();
}

void PreferencesStore::reload() {
    if (_saveScheduled)
        flush();
    // A write still under way would land after the read.
    _writer->flush();
    // Cleared before the read, so a missing file leaves an empty store. The block is lifted too
    // and set again only if this read calls for it.
    _values = ordered_json::object();
    _saveBlocked = false;
    StoreFileRead read = readStoreFile(_path);
    // Valid JSON that is not an object, such as a list, is set aside like a broken file, because
    // keys could not be stored in it.
    if (read.state == StoreFileRead::State::ok && read.json.is_object()) {
        _values = std::move(read.json);
    } else if (read.state != StoreFileRead::State::missing) {
        // Never let the next save replace a file we could not use.
        qDebug().noquote() << QStringLiteral("load %1 failed: %2")
                                  .arg(QFileInfo(_path).fileName(), read.problem.isEmpty()
                                                                        ? QStringLiteral("not an object")
                                                                        : read.problem);
        _saveBlocked = !setAsideStoreFile(_path);
    }
}

bool PreferencesStore::flush() {
    // Cleared first, so a callback already queued finds nothing to do.
    _saveScheduled = false;
    if (_saveBlocked)
        return false;
    return _writer->write(content());
}

bool PreferencesStore::writing() const {
    return _writer->writing();
}

QString PreferencesStore::content() const {
    return QString::fromStdString(_values.dump(2));
}

// Three setters called in one turn lead to one write with all three values, because the content is
// built when the callback runs.
void PreferencesStore::scheduleSave() {
    if (_saveScheduled)
        return;
    _saveScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // A flush may have written the values since the callback was queued.
        if (!_saveScheduled)
            return;
        _saveScheduled = false;
        if (!_saveBlocked)
            _writer->save(content());
    });
}

// Entries in the file without this prefix cannot be reached by the methods here, but they stay in
// _values and are written back with the rest.
std::string PreferencesStore::storedKey(const QString& key) const {
    return (QString::fromLatin1(kPreferenceKeyPrefix) + key).toStdString();
}

bool PreferencesStore::contains(const QString& key) const {
    return _values.contains(storedKey(key));
}

// A stored null and a missing key look the same here; contains tells them apart.
ordered_json PreferencesStore::value(const QString& key) const {
    auto it = _values.find(storedKey(key));
    return it == _values.end() ? ordered_json() : *it;
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    const ordered_json v = value(key);
    if (v.is_boolean())
        return v.get<bool>();
    return std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString& key) const {
    const ordered_json v = value(key);
    // An integer beyond 64-bit signed range is no setting's value: read as
    // one it would turn negative.
    if (v.is_number_unsigned() && v.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    if (v.is_number_integer())
        return v.get<qint64>();
    return std::nullopt;
}

// Whole numbers are accepted too, so a stored 3 reads as 3.0, whereas getInt gives nothing for
// 3.0.
std::optional<double> PreferencesStore::getDouble(const QString& key) const {
    const ordered_json v = value(key);
    if (v.is_number())
        return v.get<double>();
    return std::nullopt;
}

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    const ordered_json v = value(key);
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return std::nullopt;
}

// One element that is not a string rejects the whole list, while an empty array gives an empty
// list.
std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const {
    const ordered_json v = value(key);
    if (!v.is_array())
        return std::nullopt;
    QStringList out;
    for (const auto& item : v) {
        if (!item.is_string())
            return std::nullopt;
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

// Strings inside a raw value must be UTF-8, since content() dumps them and the JSON library throws
// on other bytes.
void PreferencesStore::setValue(const QString& key, ordered_json value) {
    _values[storedKey(key)] = std::move(value);
    scheduleSave();
}

void PreferencesStore::setBool(const QString& key, bool value) {
    setValue(key, value);
}
void PreferencesStore::setInt(const QString& key, qint64 value) {
    setValue(key, value);
}
// NaN and infinity have no JSON form and are written as null, so they read as nothing after a
// reload.
void PreferencesStore::setDouble(const QString& key, double value) {
    setValue(key, value);
}
void PreferencesStore::setString(const QString& key, const QString& value) {
    setValue(key, value.toStdString());
}

void PreferencesStore::setStringList(const QString& key, const QStringList& value) {
    ordered_json list = ordered_json::array();
    for (const QString& s : value)
        list.push_back(s.toStdString());
    setValue(key, std::move(list));
}

// Removing an absent key schedules no write.
void PreferencesStore::remove(const QString& key) {
    if (_values.erase(storedKey(key)) > 0)
        scheduleSave();
}

}  // namespace orvelle
