/*
 * Makes the values that tie one browser sign-in to its callback, builds the page address that
 * carries them out, and checks the address that comes back. Random bytes become URL-safe text
 * once, at creation; the address carries only the hash of the verifier, while the verifier itself
 * stays in the attempt. The same attempt must be kept until the callback arrives, since both
 * checks compare against its stored state.
 */
#include "app/auth/login_attempt.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

namespace orvelle {

namespace {

QByteArray secureRandomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    // The system generator is cryptographically secure, which the state and verifier rely on to be
    // unguessable. It overwrites every byte of the uninitialized buffer.
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes;
}

QString queryComponent(const QString& text) {
    // Everything but letters, digits, "-", ".", "_" and "~" is encoded.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace

QString base64UrlNoPad(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString pkceChallenge(const QString& verifier) {
    // Latin-1 conversion loses nothing here, because a base64url verifier is plain ASCII.
    return base64UrlNoPad(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
}

LoginAttempt LoginAttempt::create(const QString& redirect) {
    return fromBytes(secureRandomBytes(16), secureRandomBytes(32), secureRandomBytes(6), redirect);
}

LoginAttempt LoginAttempt::fromBytes(const QByteArray& stateBytes, const QByteArray& verifierBytes,
                                     const QByteArray& refBytes, const QString& redirect) {
    LoginAttempt attempt;
    attempt.state = base64UrlNoPad(stateBytes);
    attempt.verifier = base64UrlNoPad(verifierBytes);
    attempt.redirect = redirect;
    attempt.appRef = QString::fromLatin1(refBytes.toHex());
    return attempt;
}

QString LoginAttempt::startUrl(const QString& origin, bool emailOnly) const {
    QUrl page(origin);
    page.setPath(QStringLiteral("/v1/auth/app-login/start"));
    page.setQuery(QString());
    page.setFragment(QString());
    QStringList params = {
        QStringLiteral("state=") + queryComponent(state),
        QStringLiteral("challenge=") + queryComponent(challenge()),
        QStringLiteral("redirect=") + queryComponent(redirect),
        QStringLiteral("appRef=") + queryComponent(appRef),
    };
    if (emailOnly)
        params << QStringLiteral("method=email");
    // The query is appended as text, so the percent-encoding done above stays as it is: the
    // redirect's "://" goes out as "%3A%2F%2F".
    return page.toString(QUrl::RemoveQuery | QUrl::RemoveFragment) + QLatin1Char('?') +
           params.join(QLatin1Char('&'));
}

std::optional<QString> LoginAttempt::acceptCallback(const QString& callbackUrl) const {
    const QUrl url(callbackUrl, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const qsizetype mark = callbackUrl.indexOf(QLatin1Char('?'));
    // Compared as raw text, without URL normalization, so "/auth/?state=..." is refused where the
    // redirect ends in "/auth". Without a "?" the whole address is compared.
    if ((mark < 0 ? callbackUrl : callbackUrl.left(mark)) != redirect)
        return std::nullopt;
    // Split while still encoded and decode each value afterwards; otherwise a "%26" inside a code
    // would become "&" and cut it short.
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    if (!query.hasQueryItem(QStringLiteral("state")) ||
        query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state)
        return std::nullopt;
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty())
        return std::nullopt;
    return code;
}

// A callback with the right state but no code passes here yet gives none from `acceptCallback`,
// which lets a caller tell a failed sign-in from a stray request.
bool LoginAttempt::ownsCallback(const QString& callbackUrl) const {
    const QUrl url(callbackUrl, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QUrlQuery query(url.query(QUrl::FullyEncoded));
    return query.hasQueryItem(QStringLiteral("state")) &&
           query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == state;
}

}  // namespace orvelle
