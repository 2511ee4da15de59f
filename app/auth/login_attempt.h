#pragma once
// One browser sign-in attempt: its random state, the PKCE verifier (S256)
// and the reference that names it, the address of the service's sign-in page,
// and the check of the callback the browser brings back.

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvelle {

// base64url without "=" padding.
QString base64UrlNoPad(const QByteArray& bytes);
// The PKCE S256 challenge of a verifier: base64url (no padding) of the
// SHA-256 of its ASCII bytes.
QString pkceChallenge(const QString& verifier);

struct LoginAttempt {
    // 16 secure random bytes, base64url (22 characters).
    QString state;
    // 32 secure random bytes, base64url (43 characters).
    QString verifier;
    // The loopback redirect, "http://localhost:47823/auth".
    QString redirect;
    // 6 secure random bytes as 12 lower-case hexadecimal digits.
    QString appRef;

    static LoginAttempt create(const QString& redirect);
    // An attempt from given bytes, for checks against known values.
    static LoginAttempt fromBytes(const QByteArray& stateBytes, const QByteArray& verifierBytes,
                                  const QByteArray& refBytes, const QString& redirect);

    QString challenge() const { return pkceChallenge(verifier); }

    // The service's sign-in page on `origin`: "/v1/auth/app-login/start" with
    // "state", "challenge", "redirect", "appRef" and, when `emailOnly`,
    // "method" "email", each percent-encoded.
    QString startUrl(const QString& origin, bool emailOnly) const;

    // The code of a callback that belongs to this attempt: the address before
    // "?" is exactly the redirect, "state" is this attempt's and "code" is not
    // empty. Anything else gives none.
    std::optional<QString> acceptCallback(const QString& callbackUrl) const;
    // Whether the callback comes back for this attempt: its "state" is this
    // attempt's, whether or not it carries a code.
    bool ownsCallback(const QString& callbackUrl) const;
};

}  // namespace orvelle
