/*
 * Parses the service's JSON answers and sorts the exceptions of a sign-in into names for
 * diagnostics and failure kinds. jsonObject turns an unusable body into LoginAnswerError; errorOf
 * builds on it but swallows the failure. errorKind and failureKindOf both rethrow the stored
 * exception and let the first matching handler decide, so the order of the handlers is part of the
 * result. Nothing is kept between calls.
 */
#include "app/auth/login_errors.h"

#include "app/auth/login_attempt.h"
#include "app/auth/loopback_login.h"
#include "app/auth/native_sign_in.h"
#include "app/auth/secure_store.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/http_client.h"
#include "app/core/base/http_server.h"
#include "app/core/base/with_timeout.h"

namespace orvelle::login_errors {

nlohmann::ordered_json jsonObject(const QByteArray& body) {
    nlohmann::ordered_json json = parseOutsideJson(body);
    // A failed parse arrives here as a discarded value, so it is told apart before the type is
    // tested.
    if (json.is_discarded())
        throw LoginAnswerError(QStringLiteral("answer is not JSON"));
    if (!json.is_object())
        throw LoginAnswerError(QStringLiteral("answer is not a JSON object"));
    return json;
}

// An "error" that is not a text, as in {"error":5}, gives none just as a missing one does.
std::optional<QString> errorOf(const QByteArray& body) {
    try {
        const nlohmann::ordered_json json = jsonObject(body);
        const auto error = json.find("error");
        if (error != json.end() && error->is_string())
            return QString::fromStdString(error->get<std::string>());
    } catch (...) {
    }
    return std::nullopt;
}

// The std::exception handler must stay behind the specific ones, or it would catch the types
// derived from it first. LoginPortInUse has no handler of its own and reads "Exception"; a null
// pointer skips the rethrow and reads "Unknown".
QString errorKind(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LoginHttpFailure&) {
        return QStringLiteral("LoginHttpFailure");
    } catch (const TimeoutError&) {
        return QStringLiteral("TimeoutError");
    } catch (const HttpClientException&) {
        return QStringLiteral("HttpClientException");
    } catch (const LoginAnswerError&) {
        return QStringLiteral("LoginAnswerError");
    } catch (const nlohmann::json::exception&) {
        return QStringLiteral("FormatException");
    } catch (const LoginStorageFailure&) {
        return QStringLiteral("LoginStorageFailure");
    } catch (const LoopbackLoginCancelled&) {
        return QStringLiteral("LoopbackLoginCancelled");
    } catch (const HttpServerBindError&) {
        return QStringLiteral("HttpServerBindError");
    } catch (const SecureStoreError&) {
        return QStringLiteral("SecureStoreError");
    } catch (const PlatformException&) {
        return QStringLiteral("PlatformException");
    } catch (const NativeSignInMissing&) {
        return QStringLiteral("NativeSignInMissing");
    } catch (const std::exception&) {
        return QStringLiteral("Exception");
    } catch (...) {
    }
    return QStringLiteral("Unknown");
}

LoginFailure failureKindOf(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const LoginHttpFailure& e) {
        // Status 499 gives http4xx, 500 gives http5xx.
        return e.status() < 500 ? LoginFailure::http4xx : LoginFailure::http5xx;
    } catch (const TimeoutError&) {
        return LoginFailure::timeout;
    } catch (const HttpClientException& e) {
        // A time-out noticed by the HTTP client counts the same as a TimeoutError.
        return e.timedOut() ? LoginFailure::timeout : LoginFailure::network;
    } catch (const LoginAnswerError&) {
        return LoginFailure::badResponse;
    } catch (const nlohmann::json::exception&) {
        return LoginFailure::badResponse;
    } catch (const PlatformException& e) {
        return e.code() == QLatin1String("busy") ? LoginFailure::platformBusy : LoginFailure::platform;
    } catch (const LoginStorageFailure&) {
        return LoginFailure::storage;
    } catch (...) {
    }
    // A null pointer ends here, as do types without a handler, such as LoopbackLoginCancelled and
    // LoginPortInUse.
    return LoginFailure::unknown;
}

bool reachedNobody(LoginFailure kind) {
    return kind == LoginFailure::network || kind == LoginFailure::timeout;
}

}  // namespace orvelle::login_errors
