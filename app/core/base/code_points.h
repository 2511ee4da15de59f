#pragma once
// Cutting text by code points, where a limit counts characters rather than
// UTF-16 units.

#include <QString>

namespace orvelle {

// The first `count` code points of `text`, never splitting a surrogate pair;
// a lone surrogate counts as one.
inline QString leftCodePoints(const QString& text, int count) {
    qsizetype units = 0;
    for (int points = 0; units < text.size() && points < count; ++points)
        units += text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate()
                     ? 2
                     : 1;
    return text.left(units);
}

}  // namespace orvelle
