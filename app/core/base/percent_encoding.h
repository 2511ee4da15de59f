#pragma once
// Percent escapes, shared by local source names and page addresses.

#include <QString>

#include <optional>

namespace orvelle {

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Percent-decoding that refuses a malformed escape or invalid UTF-8.
std::optional<QString> strictPercentDecode(const QString& text);

}  // namespace orvelle
