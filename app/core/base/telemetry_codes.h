#pragma once
// Safe codes for telemetry: texts that may leave the machine because they are
// short, lower-case identifiers and can carry no path, address or message.

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace orvelle {

// An error raised by a call into the host over a platform channel: a code and a message.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message);
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }

private:
    QString _code;
    QString _message;
};

// 1 to 64 characters, each a lower-case ASCII letter, a digit or "_".
bool safeTelemetryCode(const std::optional<QString>& code);

// An internal failure code as telemetry may report it: a few codes are read
// under their reported names ("maintenance" as "http_503", ...); a result that
// is not a safe code gives `fallback` ("preparation_failed", "window_failed").
QString telemetryCode(const QString& code, const QString& fallback);

// For a PlatformException: its code lower-cased with "-" read as "_", when the
// result is 1 to 48 characters of lower-case letters, digits and "_".
// Nothing for any other error or a code that does not fit.
std::optional<QString> platformErrorCode(const std::exception_ptr& error);
// True when the error is a PlatformException (with or without a usable code).
bool isPlatformException(const std::exception_ptr& error);

}  // namespace orvelle
