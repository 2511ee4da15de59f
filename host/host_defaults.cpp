/*
 * Keeps a small key-value store in one JSON file and works out the user's language list from the
 * environment. The file is read once, at construction; afterwards reads come from memory and a
 * change rewrites the whole file. A free function reads one setting from App's preferences file
 * and never writes there.
 */
#include "host/host_defaults.h"

#include "host/preferences_location.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace orvelle {

HostDefaults::HostDefaults(QString filePath, std::function<QStringList()> systemLanguages)
    : _path(std::move(filePath)), _systemLanguages(std::move(systemLanguages)) {
    if (!_systemLanguages)
        _systemLanguages = &HostDefaults::environmentLanguages;
    load();
}

QString HostDefaults::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Orvelle/host-defaults.json");
}

QVariant HostDefaults::value(const QString& key) const { return _values.value(key); }

void HostDefaults::setValue(const QString& key, const QVariant& value) {
    _values.insert(key, value);
    save();
}

void HostDefaults::remove(const QString& key) {
    // Removing an absent key leaves the file untouched.
    if (_values.remove(key) > 0)
        save();
}

QStringList HostDefaults::systemLanguages() const { return _systemLanguages(); }

QStringList HostDefaults::environmentLanguages() {
    // "de_DE.UTF-8" -> "de-DE"; "C" and "POSIX" name no language.
    auto tag = [](QString v) {
        // Cuts the encoding first and then the modifier, so "sr_RS.UTF-8@latin" and "sr_RS@latin"
        // both end as "sr-RS".
        v = v.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
        v.replace(QLatin1Char('_'), QLatin1Char('-'));
        return v;
    };
    QStringList out;
    const QString languageList = qEnvironmentVariable("LANGUAGE");
    for (const QString& part : languageList.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        out << tag(part);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString v = tag(qEnvironmentVariable(name));
        // The first variable that names a language ends the search, even if LANGUAGE already
        // listed it; an unset one, "C" or "POSIX" passes on to the next. With LANGUAGE=de:en_GB,
        // LANG=en_GB.UTF-8 and the others unset, the result is de, en-GB.
        if (!v.isEmpty() && v != QLatin1String("C") && v != QLatin1String("POSIX")) {
            if (!out.contains(v))
                out << v;
            break;
        }
    }
    return out;
}

namespace {

// Only a regular file is opened: a FIFO in its place would hold the start
// until some other process writes to it.
bool isRegularFile(const QString& path) {
    return QFileInfo(path).isFile();
}

}  // namespace

void HostDefaults::load() {
    QFile f(_path);
    if (!isRegularFile(_path) || !f.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (doc.isObject())
        _values = doc.object().toVariantMap();
}

void HostDefaults::save() const {
    QDir().mkpath(QFileInfo(_path).absolutePath());
    // QSaveFile writes to a temporary file and renames it in commit, so a failed save keeps the
    // old file. Errors from write also show up in commit.
    QSaveFile f(_path);
    if (!f.open(QIODevice::WriteOnly)) {
        qWarning().noquote() << "save" << QFileInfo(_path).fileName() << "failed:" << f.errorString();
        return;
    }
    f.write(QJsonDocument(QJsonObject::fromVariantMap(_values)).toJson());
    if (!f.commit())
        qWarning().noquote() << "save" << QFileInfo(_path).fileName() << "failed:" << f.errorString();
}

QString readStoredAppearance(const QString& preferencesFile) {
    QFile f(preferencesFile);
    if (!isRegularFile(preferencesFile) || !f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    // A malformed document yields an empty object here, so it ends as the empty text, like a
    // missing key.
    const QJsonValue v = doc.object().value(QString::fromLatin1(kPreferenceKeyPrefix) + QStringLiteral("appearance"));
    return v.isString() ? v.toString() : QString();
}

}  // namespace orvelle
