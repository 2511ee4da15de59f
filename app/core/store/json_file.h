#pragma once

#include <QString>

namespace orvelle {

// Replaces `target` with `text` as a whole: writes "<target>.tmp", flushes it
// to the disk and renames it over the target. Returns false after a
// file-system failure, leaving the old target as it was.
bool saveJsonFile(const QString& target, const QString& text);

}  // namespace orvelle
