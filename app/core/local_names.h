#pragma once
// Names of local sources: a plain path, or a content address handed over by
// the host ("content://…", optionally ending in "#ov-name=<display name>").
// Pure; never fails.

#include <QString>

#include <optional>

namespace orvelle {

bool isContentSource(const QString& source);
QString contentUriOf(const QString& source);
QString localFileName(const QString& source);
std::optional<QString> localDisplayName(const QString& source);
QString localFolderName(const QString& source);
QString localDirectory(const QString& source);
bool isKnownNonMediaFile(const QString& source);

}  // namespace orvelle
