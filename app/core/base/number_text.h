#pragma once
// Decimal text of numbers for logs and text forms: the shortest text that
// reads back to the same double, whole numbers with ".0" (30.0, 45.001).

#include <QString>

namespace orvelle {

QString decimalText(double value);

}  // namespace orvelle
