#pragma once
// The sign-in session: the token every translation needs and the session
// counter that tells clients to rebuild. Sign-in itself joins this class later;
// until then the session starts signed out.

#include "app/core/net/http_client.h"

#include <QObject>
#include <QString>
#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

class AuthService : public QObject {
    Q_OBJECT
public:
    AuthService(QString origin, HttpHeaders headers, QObject* parent = nullptr);

    // Loads the stored token.
    QCoro::Task<> load();

    std::optional<QString> token() const { return _token; }
    int sessionChanges() const { return _sessionChanges; }
    QString baseUrl() const { return _origin; }
    const HttpHeaders& headers() const { return _headers; }

    void setOnSessionChanged(std::function<void()> hook) { _onSessionChanged = std::move(hook); }

signals:
    void changed();

protected:
    // A new token (or none) begins a new session.
    void setSession(std::optional<QString> token);

private:
    QString _origin;
    HttpHeaders _headers;
    std::optional<QString> _token;
    int _sessionChanges = 0;
    std::function<void()> _onSessionChanged;
};

}  // namespace orvelle
