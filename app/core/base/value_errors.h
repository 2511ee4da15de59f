#pragma once
// Errors raised by the value functions and strict parsers. They
// derive from the standard exception kinds so a caller that only cares that
// "something was wrong with the input" can catch std::exception.

#include <QString>
#include <QVariant>

#include <cstdint>
#include <stdexcept>

namespace orvelle {

// An argument outside what a function accepts, e.g. a duration that is not a
// finite positive number. Carries the argument's name and the offending value
// (a double or a text).
class ArgumentError : public std::invalid_argument {
public:
    ArgumentError(QString name, QString message, QVariant value);
    const QString& name() const { return _name; }
    const QString& message() const { return _message; }
    const QVariant& value() const { return _value; }

private:
    QString _name;
    QString _message;
    QVariant _value;
};

// An index outside the valid range first..last (inclusive).
class IndexRangeError : public std::out_of_range {
public:
    IndexRangeError(QString name, std::int64_t index, std::int64_t first, std::int64_t last);
    const QString& name() const { return _name; }
    std::int64_t index() const { return _index; }
    std::int64_t first() const { return _first; }
    std::int64_t last() const { return _last; }

private:
    QString _name;
    std::int64_t _index;
    std::int64_t _first;
    std::int64_t _last;
};

// A service answer whose JSON has a required field missing or of the wrong type.
class JsonTypeError : public std::runtime_error {
public:
    explicit JsonTypeError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// A text that is not one of the values a field allows (e.g. an unknown status).
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace orvelle
