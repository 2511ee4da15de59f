#pragma once
// What every end-to-end test of the whole program sets up the same way: the
// token a past sign-in left in the real Secret Service, and the host's
// window, channels and defaults with App started in process exactly as the
// host starts it.

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/player/player_screen.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"

#include <QQuickWindow>
#include <QTest>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

namespace orvelle::test {

// Points App at `origin` and keeps `token` where a sign-in against it would
// have left it; the store's failure, described, or "" when it took it.
inline QString keepTokenInKeyring(const QString& origin, const QString& token) {
    qputenv("ORVELLE_SERVICE_ORIGIN", origin.toUtf8());
    KeychainSecureStore store;
    const QString key = AuthService::storageKeyFor(origin, QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
    QCoro::Task<> writing = store.write(key, token);
    const std::exception_ptr failed = settleVoid(writing);
    return failed ? describe(failed) : QString();
}

struct HostedApp {
    HostedApp() {
        window.setTitle(QStringLiteral("Orvelle"));
        window.resize(1024, 680);
        host.attach(&hub.hostSide());
    }
    // Starts App in the window and shows it; false when App refused to start
    // or the window never showed.
    bool start() {
        if (orvelle_app_start(&window, &hub.appSide()) != 0)
            return false;
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
    // Waits for the shell to show and answers App's container, or null when
    // the shell never showed.
    AppServices* shownServices() {
        if (!QTest::qWaitFor([this] { return findItem(window.contentItem(), "desktopShell") != nullptr; }, 20'000))
            return nullptr;
        auto* state = window.findChild<OrvelleAppState*>();
        return state ? state->services() : nullptr;
    }

    // The program's own tear-down order: every player goes before the window.
    void disposePlayers() {
        for (QQuickItem* view : findItems(window.contentItem(), QStringLiteral("playerView"))) {
            if (auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen")))
                screen->dispose();
        }
    }

    ChannelHub hub;
    QQuickWindow window;
    HostDefaults defaults{HostDefaults::defaultFilePath()};
    MainWindow host{&window, &defaults};
};

}  // namespace orvelle::test
