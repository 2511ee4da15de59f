/*
 * Maps error codes to a short identifier alphabet, so that telemetry gets either a fitting code or
 * a fallback. One character check serves all the callers: telemetryCode() applies it after
 * renaming, platformErrorCode() after normalising, and safeTelemetryCode() directly. Exception
 * types are told apart by rethrowing the stored error.
 */
#include "app/core/base/telemetry_codes.h"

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

// The base is initialised before the members, so its text is built from both strings before they
// are moved from.
PlatformException::PlatformException(QString code, QString message)
    : std::runtime_error(("PlatformException(" + code + ", " + message + ")").toStdString()),
      _code(std::move(code)),
      _message(std::move(message)) {}

bool safeTelemetryCode(const std::optional<QString>& code) { return code && codeChars(*code, 64); }

QString telemetryCode(const QString& code, const QString& fallback) {
    QString mapped = code;
    if (code == QLatin1String("track_unavailable"))
        mapped = QStringLiteral("caption_track_unavailable");
    else if (code == QLatin1String("response_unreadable") || code == QLatin1String("job_response_invalid") ||
             code == QLatin1String("media_identity_response_invalid"))
        mapped = QStringLiteral("job_protocol_invalid");
    else if (code == QLatin1String("maintenance"))
        mapped = QStringLiteral("http_503");
    // Checked after the renaming, so an unlisted code such as "Bad-Code" gives the fallback, which
    // is returned as given.
    return codeChars(mapped, 64) ? mapped : fallback;
}

std::optional<QString> platformErrorCode(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        // "Sign-In" becomes "sign_in" and passes; a space or a 49th character gives nothing.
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
