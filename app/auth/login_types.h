#pragma once
// The values and errors of a sign-in: how it ended, why it failed, the
// account record, and the errors the flows raise and classify.

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvelle {

// How a sign-in ended.
enum class LoginOutcome { success, cancelled, invalid, failed, unavailable, noAccount, portInUse };

// Why a sign-in failed; the wire name is the telemetry reason of a failed sign-in.
enum class LoginFailure { http4xx, http5xx, timeout, network, badResponse, platformBusy, platform, storage, unknown };

enum class LoginMethod { web, native, google, googleQuick };

// "success", "cancelled", ..., "port_in_use".
QString loginOutcomeName(LoginOutcome outcome);
// "http_4xx", "http_5xx", "timeout", "network", "bad_response", "platform_busy",
// "platform", "storage", "unknown".
QString loginFailureWire(LoginFailure failure);

// The account record of GET /v1/account.
struct AccountInfo {
    std::optional<QString> email;
    // The acquisition-survey record as the service sent it (an object); read by
    // the survey, which owns its form.
    std::optional<nlohmann::ordered_json> acquisition;

    // Throws LoginAnswerError when "account", its "email" or "acquisition" has
    // the wrong type; a missing or null member gives none.
    static AccountInfo fromJson(const nlohmann::ordered_json& json);

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// An answer of the service that is not what the flow expects (not JSON, not an
// object, a member of the wrong type).
class LoginAnswerError : public std::runtime_error {
public:
    explicit LoginAnswerError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

// The code exchange answered 500 or more.
class LoginHttpFailure : public std::runtime_error {
public:
    explicit LoginHttpFailure(int status)
        : std::runtime_error(QStringLiteral("LoginHttpFailure(%1)").arg(status).toStdString()), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

// The new token could not be written to the secure store.
class LoginStorageFailure : public std::runtime_error {
public:
    LoginStorageFailure() : std::runtime_error("LoginStorageFailure") {}
};

// The loopback port is held by another program (or another window).
class LoginPortInUse : public std::runtime_error {
public:
    LoginPortInUse() : std::runtime_error("LoginPortInUse") {}
};

enum class LoopbackStage { bind, browser, waiting };
QString loopbackStageName(LoopbackStage stage);

// A loopback wait that ended without a callback: "cancelled" (cancelLogin,
// sign-out or a newer sign-in), "timeout" (no callback in time) or "browser"
// (the browser could not be opened).
class LoopbackLoginCancelled : public std::runtime_error {
public:
    LoopbackLoginCancelled(QString reason, LoopbackStage stage, std::optional<std::int64_t> openMs, int hits)
        : std::runtime_error(
              QStringLiteral("LoopbackLoginCancelled(%1, %2)").arg(reason, loopbackStageName(stage)).toStdString()),
          _reason(std::move(reason)), _stage(stage), _openMs(openMs), _hits(hits) {}

    QString reason() const { return _reason; }
    LoopbackStage stage() const { return _stage; }
    std::optional<std::int64_t> openMs() const { return _openMs; }
    int hits() const { return _hits; }

private:
    QString _reason;
    LoopbackStage _stage;
    std::optional<std::int64_t> _openMs;
    int _hits;
};

}  // namespace orvelle
