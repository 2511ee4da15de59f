#pragma once
// The service's side of the browser sign-in on a FakeService: the sign-in
// page redirects to the loopback listener with the attempt's state and a
// code; the exchange checks code, state and the PKCE verifier against the
// challenge the page was given and answers a token; the account answers only
// for that token; sign-out answers 204.

#include "app/auth/login_attempt.h"
#include "tests/support/fake_service.h"

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace orvelle::test {

struct SignInService {
    QString token = QStringLiteral("tok-7f3a91c2e8d4");
    QString code = QStringLiteral("code-51b0e6");
    QString email = QStringLiteral("viewer@example.com");
    // What the last sign-in page request carried.
    QString state;
    QString challenge;
    QString redirect;

    void script(FakeService& service) {
        service.route("GET", QStringLiteral("/v1/auth/app-login/start")).call([this](const HttpServerRequest& r) {
            state = r.queryValue(QStringLiteral("state"));
            challenge = r.queryValue(QStringLiteral("challenge"));
            redirect = r.queryValue(QStringLiteral("redirect"));
            QUrl back(redirect);
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("state"), state);
            query.addQueryItem(QStringLiteral("code"), code);
            back.setQuery(query);
            return FakeAnswer::redirect(302, back.toEncoded());
        });
        service.route("POST", QStringLiteral("/v1/auth/app-login/exchange")).call([this](const HttpServerRequest& r) {
            const auto body = nlohmann::ordered_json::parse(r.body.toStdString(), nullptr, false);
            const bool ok = body.is_object() && body.value("code", "") == code.toStdString() &&
                            body.value("state", "") == state.toStdString() &&
                            pkceChallenge(QString::fromStdString(body.value("verifier", ""))) == challenge;
            if (!ok)
                return FakeAnswer::json(400, {{"error", "app_login_invalid"}});
            return FakeAnswer::json(200, {{"token", token.toStdString()}});
        });
        service.route("GET", QStringLiteral("/v1/account")).call([this](const HttpServerRequest& r) {
            if (r.header("authorization") != "Bearer " + token.toUtf8())
                return FakeAnswer::json(401, {{"error", "unauthorized"}});
            return FakeAnswer::json(200, {{"account", {{"email", email.toStdString()}}}});
        });
        service.on("POST", QStringLiteral("/v1/auth/logout"), FakeAnswer::status(204));
    }

    // The callback a browser would bring back for the last sign-in page.
    QString callback() const {
        QUrl back(redirect);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("state"), state);
        query.addQueryItem(QStringLiteral("code"), code);
        back.setQuery(query);
        return back.toString(QUrl::FullyEncoded);
    }
};

}  // namespace orvelle::test
