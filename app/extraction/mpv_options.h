#pragma once
// The option and property names that the libmpv in this process knows.
// Players set only those: an older libmpv refuses newer names (and says so on
// every open), and a name it does not know is refused before it is sent.

#include <QString>

namespace orvelle {

// Read once per process from a short-lived player; when that fails, every
// name counts as known.
bool mpvKnowsOption(const QString& name);
// The same for properties; "a/b" counts as known when "a" is.
bool mpvKnowsProperty(const QString& name);

// Reads the names on a thread of its own, so that the first player made on
// the UI thread does not wait for the short-lived player that reads them.
void readMpvNamesAhead();

}  // namespace orvelle
