/*
 * Builds the session that an AcquisitionApi client runs on, without keeping the AuthService alive.
 * Token and account refresh are closures over a QPointer: each call asks the service anew, and
 * once it is gone the token is none and the refresh does nothing.
 */
#include "app/auth/acquisition_session.h"

#include "app/auth/auth_service.h"
#include "app/core/base/async.h"

#include <QPointer>

namespace orvelle {

AcquisitionSession acquisitionSession(AuthService& auth) {
    AcquisitionSession session;
    session.origin = auth.baseUrl();
    session.headers = auth.headers();
    const QPointer<AuthService> service(&auth);
    session.token = [service]() -> std::optional<QString> { return service ? service->token() : std::nullopt; };
    // A client of its own that follows the system proxy like every other.
    session.http = std::shared_ptr<HttpClient>(createHttpClient());
    session.clock = &Clock::system();
    session.refreshAccount = [service] {
        if (service)
            service->tasks().start(service->refreshAccount(), "acquisition account refresh");
    };
    return session;
}

std::shared_ptr<AcquisitionApi> acquisitionApi(AuthService& auth, std::chrono::milliseconds timeout) {
    // Each call builds its own session, so two clients do not share an HttpClient.
    return std::make_shared<AcquisitionApi>(acquisitionSession(auth), timeout);
}

}  // namespace orvelle
