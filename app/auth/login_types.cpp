/*
 * Turns the sign-in enums into their fixed texts and reads the account record out of the service's
 * JSON. The texts end up in telemetry and diagnostics, so changing one changes what is reported.
 * AccountInfo::fromJson either returns a complete record or throws LoginAnswerError, which
 * failureKindOf classes as badResponse.
 */
#include "app/auth/login_types.h"

namespace orvelle {

QString loginOutcomeName(LoginOutcome outcome) {
    // There is no default label, so a compiler can warn when a new enumerator lacks a case; the
    // return after the switch serves values outside the enum.
    switch (outcome) {
    case LoginOutcome::success: return QStringLiteral("success");
    case LoginOutcome::cancelled: return QStringLiteral("cancelled");
    case LoginOutcome::invalid: return QStringLiteral("invalid");
    case LoginOutcome::failed: return QStringLiteral("failed");
    case LoginOutcome::unavailable: return QStringLiteral("unavailable");
    case LoginOutcome::noAccount: return QStringLiteral("no_account");
    case LoginOutcome::portInUse: return QStringLiteral("port_in_use");
    }
    return QStringLiteral("unknown");
}

QString loginFailureWire(LoginFailure failure) {
    switch (failure) {
    case LoginFailure::http4xx: return QStringLiteral("http_4xx");
    case LoginFailure::http5xx: return QStringLiteral("http_5xx");
    case LoginFailure::timeout: return QStringLiteral("timeout");
    case LoginFailure::network: return QStringLiteral("network");
    case LoginFailure::badResponse: return QStringLiteral("bad_response");
    case LoginFailure::platformBusy: return QStringLiteral("platform_busy");
    case LoginFailure::platform: return QStringLiteral("platform");
    case LoginFailure::storage: return QStringLiteral("storage");
    case LoginFailure::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

QString loopbackStageName(LoopbackStage stage) {
    switch (stage) {
    case LoopbackStage::bind: return QStringLiteral("bind");
    case LoopbackStage::browser: return QStringLiteral("browser");
    case LoopbackStage::waiting: return QStringLiteral("waiting");
    }
    // A value outside the enum reads as the earliest stage.
    return QStringLiteral("bind");
}

// Checks each level before it descends, because an absent member is allowed but a wrong type is
// not. {"account":null} gives a record without email, while {"account":{"email":7}} throws.
// Members other than these are ignored.
AccountInfo AccountInfo::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object())
        throw LoginAnswerError(QStringLiteral("account answer is not an object"));
    AccountInfo info;
    const auto account = json.find("account");
    if (account != json.end() && !account->is_null()) {
        if (!account->is_object())
            throw LoginAnswerError(QStringLiteral("\"account\" is not an object"));
        const auto email = account->find("email");
        if (email != account->end() && !email->is_null()) {
            if (!email->is_string())
                throw LoginAnswerError(QStringLiteral("\"email\" is not a text"));
            info.email = QString::fromStdString(email->get<std::string>());
        }
    }
    const auto acquisition = json.find("acquisition");
    if (acquisition != json.end() && !acquisition->is_null()) {
        if (!acquisition->is_object())
            throw LoginAnswerError(QStringLiteral("\"acquisition\" is not an object"));
        // Copied whole and unchecked beyond being an object, so unfamiliar members survive for the
        // survey.
        info.acquisition = *acquisition;
    }
    return info;
}

}  // namespace orvelle
