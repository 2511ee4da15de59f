#include "app/auth/auth_service.h"

namespace orvelle {

AuthService::AuthService(QString origin, HttpHeaders headers, QObject* parent)
    : QObject(parent), _origin(std::move(origin)), _headers(std::move(headers)) {}

QCoro::Task<> AuthService::load() { co_return; }

void AuthService::setSession(std::optional<QString> token) {
    _token = std::move(token);
    ++_sessionChanges;
    if (_onSessionChanged)
        _onSessionChanged();
    emit changed();
}

}  // namespace orvelle
