#pragma once
// The option names that the libmpv in this process knows. Players set only
// those: an older libmpv refuses newer names (and says so on every open).

#include <QString>

namespace orvelle {

// Read once per process from a short-lived player; when that fails, every
// name counts as known.
bool mpvKnowsOption(const QString& name);

}  // namespace orvelle
