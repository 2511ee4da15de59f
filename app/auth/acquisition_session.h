#pragma once
// The acquisition survey's view of the session service: its origin, client
// headers and token, and the account refresh that a 401 (or an answer that
// changed the record) starts without waiting.

#include "app/telemetry/acquisition.h"

#include <chrono>
#include <memory>

namespace orvelle {

class AuthService;

AcquisitionSession acquisitionSession(AuthService& auth);

// A survey client on the session service (time-out 15 s).
std::shared_ptr<AcquisitionApi> acquisitionApi(AuthService& auth,
                                               std::chrono::milliseconds timeout = AcquisitionApi::kTimeout);

}  // namespace orvelle
