#pragma once
// The host program's own defaults: the language override it wrote, the
// recent-documents list, and the user's system-wide language list.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace orvelle {

class HostDefaults {
public:
    // `systemLanguages` answers the user's language list for every program
    // (on Linux: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG).
    explicit HostDefaults(QString filePath, std::function<QStringList()> systemLanguages = {});

    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    QStringList systemLanguages() const;

    static QString defaultFilePath();
    static QStringList environmentLanguages();

private:
    void load();
    void save() const;

    QString _path;
    std::function<QStringList()> _systemLanguages;
    QVariantMap _values;
};

// Reads the stored "appearance" preference of App's preferences store; the
// empty text when the store or the key is missing or unreadable.
QString readStoredAppearance(const QString& preferencesFile);

}  // namespace orvelle
