/*
 * Keeps error codes fit for telemetry: a code passes only as a short run of lowercase letters,
 * digits and underscores, at most 64 long when ready-made and 48 when read from a stored
 * exception. Such an exception is rethrown and caught on the spot to learn its type.
 */
#include "app/telemetry/telemetry_codes.h"

namespace orvelle {

namespace {

bool codeChars(const QString& code, qsizetype maxLength) {
    if (code.isEmpty() || code.size() > maxLength)
        return false;
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'))
            return false;
    }
    return true;
}

}  // namespace

// The base is initialised first, so its text is built before code and message are moved into the
// members.
PlatformException::PlatformException(QString code, QString message)
    : std::runtime_error(("PlatformException(" + code + ", " + message + ")").toStdString()),
      _code(std::move(code)),
      _message(std::move(message)) {}

bool safeTelemetryCode(const std::optional<QString>& code) { return code && codeChars(*code, 64); }

std::optional<QString> platformErrorCode(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        // Normalising comes before the test: "Sign-In" gives "sign_in", while a code with a space
        // gives none.
        QString code = e.code().toLower();
        code.replace(QLatin1Char('-'), QLatin1Char('_'));
        if (codeChars(code, 48))
            return code;
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool isPlatformException(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvelle
