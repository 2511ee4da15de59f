/*
 * Spells out NaN and the infinities itself and leaves finite values to std::to_chars, which
 * ignores the locale.
 */
#include "app/core/base/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace orvelle {

QString decimalText(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return QString::number(value, 'g', 17);
    std::string_view text(buffer, end - buffer);
    QString out = QString::fromLatin1(text.data(), qsizetype(text.size()));
    // 30 comes out as "30" and gains ".0"; "45.001" and "1e+30" already read as floating and stay.
    if (text.find_first_of(".eE") == std::string_view::npos) out += QStringLiteral(".0");
    return out;
}

}  // namespace orvelle
