#pragma once
// How the steps of a sign-in read the service's answers and their own errors,
// shared by the browser and the native flows.

#include "app/auth/login_types.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace orvelle::login_errors {

// The answer's JSON object; LoginAnswerError otherwise.
nlohmann::ordered_json jsonObject(const QByteArray& body);
// The answer's "error" text; none when there is none or the body is not a JSON object.
std::optional<QString> errorOf(const QByteArray& body);
// A stable name of an error's kind, for diagnostics.
QString errorKind(const std::exception_ptr& error);
// The failure kind of an error of a sign-in flow, first match wins.
LoginFailure failureKindOf(const std::exception_ptr& error);
// A failure that reached no server: the network or a time-out.
bool reachedNobody(LoginFailure kind);

}  // namespace orvelle::login_errors
