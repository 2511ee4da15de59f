#pragma once
// The properties of the telemetry event "app_login": how a sign-in ended and
// the facts of its attempt that help tell why.

#include "app/auth/login_types.h"

#include <nlohmann/json.hpp>

namespace orvelle {

class AuthService;

nlohmann::ordered_json loginEventProps(LoginOutcome outcome, const AuthService& auth);

}  // namespace orvelle
