/*
 * Builds the message each error hands to its standard base class, and keeps the parts of the
 * argument and index errors for callers that want them separately.
 */
#include "app/core/base/value_errors.h"

#include "app/core/base/number_text.h"

namespace orvelle {

namespace {

// A double is written without quotes and other types as quoted text, so the number 5 and the text
// "5" stay distinct in the message.
QString valueText(const QVariant& value) {
    if (value.typeId() == QMetaType::Double) return decimalText(value.toDouble());
    return QLatin1Char('"') + value.toString() + QLatin1Char('"');
}

}  // namespace

ArgumentError::ArgumentError(QString name, QString message, QVariant value)
    : std::invalid_argument(QStringLiteral("Invalid argument (%1): %2: %3")
                                .arg(name, message, valueText(value))
                                .toStdString()),
      _name(std::move(name)),
      _message(std::move(message)),
      _value(value) {}

// Index 5 in 0..3 under the name "i" reads "RangeError (i): Invalid value: Not in inclusive range
// 0..3: 5".
IndexRangeError::IndexRangeError(QString name, std::int64_t index, std::int64_t first,
                                 std::int64_t last)
    : std::out_of_range(
          QStringLiteral("RangeError (%1): Invalid value: Not in inclusive range %2..%3: %4")
              .arg(name)
              .arg(first)
              .arg(last)
              .arg(index)
              .toStdString()),
      _name(std::move(name)),
      _index(index),
      _first(first),
      _last(last) {}

JsonTypeError::JsonTypeError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

FormatError::FormatError(const QString& message) : std::runtime_error(message.toStdString()) {}

}  // namespace orvelle
