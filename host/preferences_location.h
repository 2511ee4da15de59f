#pragma once
// Where App's preferences store keeps its values. The host reads "appearance"
// from the same file before the first frame, so both sides share this.

#include <QStandardPaths>
#include <QString>

namespace orvelle {

// Every key of the preferences store is kept behind this prefix in the file.
inline constexpr const char* kPreferenceKeyPrefix = "app.";

inline QString preferencesFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Orvelle/preferences.json");
}

}  // namespace orvelle
