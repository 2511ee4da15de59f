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
#include "tests/support/spoken_video.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <functional>
#include <memory>

// The first line of an end-to-end program's initTestCase: it runs only in the
// private keyring session, skips (saying `missing`) where `toolsFound` is
// false, and has libmpv read numbers with the C locale, as the host does.
#define OV_E2E_PREPARE(toolsFound, missing)                                                       \
    do {                                                                                          \
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),                        \
                 "run this test through run-with-keyring");                                       \
        if (!(toolsFound))                                                                        \
            QSKIP(missing);                                                                       \
        std::setlocale(LC_NUMERIC, "C");                                                          \
    } while (false)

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

// The spoken video an end-to-end program plays, made once in a folder of its
// own that goes with the program.
struct SpokenVideo {
    // Makes `name` in the folder, saying `sentence` over `seconds` on
    // `picture` (a lavfi source); false when the tools failed.
    bool make(const QString& name, const QString& sentence, int seconds,
              const QString& picture = QStringLiteral("testsrc=size=64x64:rate=5")) {
        path = folder.filePath(name);
        return makeSpokenVideo(path, sentence, seconds, picture);
    }
    QString filePath(const QString& name) const { return folder.filePath(name); }

    QTemporaryDir folder;
    QString path;
};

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
    // App's root state, or null before App started.
    OrvelleAppState* state() { return window.findChild<OrvelleAppState*>(); }

    // The player of the last player view whose screen `accept` takes, or null
    // when none did within `ms`.
    PlayerScreen* waitForPlayer(const std::function<bool(PlayerScreen*)>& accept, int ms) {
        PlayerScreen* found = nullptr;
        const bool came = QTest::qWaitFor(
            [&] {
                for (QQuickItem* view : findItems(window.contentItem(), QStringLiteral("playerView"))) {
                    auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen"));
                    if (screen && accept(screen))
                        found = screen;
                }
                return found != nullptr;
            },
            ms);
        return came ? found : nullptr;
    }
    // Hands `file` to the host as the system asks it to open one, and answers
    // the player the shell shows, or null when none showed within `ms`.
    PlayerScreen* openPlayer(const QString& file, int ms = 20'000) {
        host.openFiles({file});
        return waitForPlayer([](PlayerScreen*) { return true; }, ms);
    }

    // The program's own tear-down order: every player goes before the window.
    void disposePlayers() {
        for (QQuickItem* view : findItems(window.contentItem(), QStringLiteral("playerView"))) {
            if (auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen")))
                screen->dispose();
        }
    }

    // Ends the program as its host does: the event loop stops and the quit
    // path runs. For the last test of a program only: the application has
    // quit afterwards.
    static void quit() {
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
    }

    // Ends a program that a test class holds across its tests, in the
    // program's own order.
    static void end(std::unique_ptr<HostedApp>& app) {
        if (app)
            app->disposePlayers();
        app.reset();
    }

    ChannelHub hub;
    QQuickWindow window;
    HostDefaults defaults{HostDefaults::defaultFilePath()};
    MainWindow host{&window, &defaults};
};

}  // namespace orvelle::test
