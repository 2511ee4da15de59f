#pragma once
// What the end-to-end tests of a signed-in program share: the fake service's
// account and events for a kept token, the program started signed in (with
// its UI in Chinese and a target language chosen where a test asks), and a
// hand's click.

#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/root/app_services.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/recorded_events.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>

namespace orvelle::test {

// The fake's account of a signed-in user for `token` (401 for any other
// bearer), and an events endpoint that takes every delivery.
inline void serveAccount(FakeService& fake, const QString& token) {
    fake.route("GET", QStringLiteral("/v1/account")).call([token](const HttpServerRequest& r) {
        if (r.header("authorization") != "Bearer " + token.toUtf8())
            return FakeAnswer::json(401, {{"error", "unauthorized"}});
        return FakeAnswer::json(200, {{"account", {{"email", "e2e@example.com"}}}});
    });
    fake.on("POST", QStringLiteral("/v1/events"),
            FakeAnswer::json(202, nlohmann::ordered_json{{"acceptedDeliveryIds", nlohmann::ordered_json::array()}}));
}

// The service a signed-in program talks to: the fake with its job peer, both
// taking `token`, the account and events for it, and the token kept in the
// keyring where a past sign-in against it left it.
struct SignedInService {
    explicit SignedInService(QString kept) : token(std::move(kept)) {
        jobs.requireToken(token);
        serveAccount(fake, token);
    }
    // Keeps the token in the keyring; the store's failure, described, or ""
    // when it took it.
    QString keepToken() { return keepTokenInKeyring(fake.baseUrl(), token); }
    // Jobs end only when the test ends them, each poll answered after `poll`,
    // so work goes on while the test looks at it.
    void holdJobs(std::chrono::milliseconds poll) {
        jobs.completeAfterPolls(1'000'000);
        jobs.setPollHold(poll);
    }

    FakeService fake;
    FakeJobService jobs{fake};
    QString token;
};

// Starts `app` and waits for its shell, signed in, with the UI in Chinese and
// `target` as the target language; App's container, or null when any of it
// did not come.
inline AppServices* startSignedInChinese(HostedApp& app, const QString& target) {
    if (!app.start())
        return nullptr;
    AppServices* services = app.shownServices();
    if (!services || !services->auth().signedIn())
        return nullptr;
    services->settings().setUiLanguage(QStringLiteral("zh-CN"));
    if (!QTest::qWaitFor([] { return currentUiLocale() == QLatin1String("zh-CN"); }, 5'000))
        return nullptr;
    services->settings().setTargetLanguage(target);
    return services;
}

// The whole program signed in by a kept token against the fake service: the
// service first, so it outlives the program in tear-down.
struct SignedInProgram : SignedInService, HostedApp {
    explicit SignedInProgram(const QString& token) : SignedInService(token) {}

    // Keeps the token, starts the program in a window of `size` and waits for
    // its shell, signed in; with a `target`, its UI in Chinese and that target
    // language chosen. App's container, or null with `failure` saying what
    // did not come.
    AppServices* startSignedIn(QSize size, const QString& target = {}) {
        failure = keepToken();
        if (!failure.isEmpty())
            return nullptr;
        window.resize(size);
        AppServices* services = nullptr;
        if (target.isEmpty()) {
            services = start() ? shownServices() : nullptr;
            if (services && !services->auth().signedIn())
                services = nullptr;
        } else {
            services = startSignedInChinese(*this, target);
        }
        if (!services)
            failure = QStringLiteral("the program did not come up signed in");
        return services;
    }

    QString failure;
};

// Visible in the scene: the item and every ancestor.
inline bool shownInScene(const QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0)
            return false;
    }
    return true;
}

// As a hand does it: over the item, press, a moment, release.
inline void click(QQuickWindow& window, QQuickItem* item) {
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseMove(&window, centre);
    QTest::qWait(50);
    QTest::mousePress(&window, Qt::LeftButton, {}, centre);
    QTest::qWait(80);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, centre);
}

// Clicks the item that `find` answers once it holds still: the same item at
// the same place over 300 ms. False when none held still within `ms`.
inline bool clickWhenStill(QQuickWindow& window, const std::function<QQuickItem*()>& find, int ms = 10'000) {
    return QTest::qWaitFor(
        [&] {
            QPointer<QQuickItem> item = find();
            if (!item)
                return false;
            const QRectF before = item->mapRectToScene(item->boundingRect());
            QTest::qWait(300);
            if (!item || find() != item || item->mapRectToScene(item->boundingRect()) != before)
                return false;
            click(window, item);
            return true;
        },
        ms);
}

}  // namespace orvelle::test
