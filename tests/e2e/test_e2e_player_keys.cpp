// The desktop player page in the whole program: real key, wheel and mouse
// events through the X server (xdotool) to the host's window, on a video with
// two sound tracks; the control bar at three window widths and in full
// screen; the more and speed menus; the resume notice; the menu bar's
// playback items. Grabs are written next to this directory's build files.

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/preferences.h"
#include "app/player/player_screen.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/mac_menu_bar.h"
#include "tests/e2e/hosted_app.h"
#include "tests/e2e/x_pointer.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QProcess>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>


using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kVolumeKey = QStringLiteral("ov.desktop.volume");

void grab(QQuickWindow& window, const QString& name) {
    window.grabWindow().save(QStringLiteral(OV_E2E_ARTIFACT_DIR "/") + name);
}

bool key(const QString& keys) { return xdo({QStringLiteral("key"), keys}); }

QQuickItem* shown(QQuickWindow& window, const QString& name) {
    for (QQuickItem* item : findItems(window.contentItem(), name)) {
        if (item->isVisible() && item->width() > 0)
            return item;
    }
    return nullptr;
}

PlayerScreen* currentScreen(QQuickWindow& window) {
    QQuickItem* view = findItem(window.contentItem(), QStringLiteral("playerView"));
    return view ? qvariant_cast<PlayerScreen*>(view->property("screen")) : nullptr;
}

bool near(double a, double b, double within = 0.5) { return std::abs(a - b) < within; }

}  // namespace

class TestE2ePlayerKeys : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QString _video;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                       "xdotool is needed (scripts/install-deps installs it)");
        _video = _media.filePath(QStringLiteral("two tracks.mp4"));
        QVERIFY(runTool(QStringLiteral("ffmpeg"),
                        {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x2050a0:s=320x180:d=40:r=10", "-f",
                         "lavfi", "-i", "sine=frequency=440:duration=40", "-f", "lavfi", "-i",
                         "sine=frequency=660:duration=40", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
                         "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac",
                         "-shortest", _video}));
    }

    void desktopPageThroughTheXServer() {
        // Signed out, against the fake service: no question stands in the way.
        FakeService fake;
        qputenv("ORVELLE_SERVICE_ORIGIN", fake.baseUrl().toUtf8());

        HostedApp app;
        app.window.resize(1280, 720);
        app.window.setPosition(0, 0);
        app.host.openFiles({_video});
        QVERIFY(app.start());
        QQuickWindow& window = app.window;
        AppServices* services = app.shownServices();
        QVERIFY(services);
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state && state->menuBar());
        QVERIFY(xdo({"windowfocus", "--sync", QString::number(window.winId())}));

        PlayerScreen* screen = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((screen = currentScreen(window)) != nullptr, 20'000);
        QPointer<PlayerScreen> guard(screen);
        const auto disposeFirst = qScopeGuard([&guard] {
            if (guard)
                guard->dispose();
        });
        QTRY_VERIFY_WITH_TIMEOUT(screen->opened(), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing(), 10'000);
        QQuickItem* column = findItem(window.contentItem(), QStringLiteral("videoColumn"));
        QVERIFY(column);
        // A point of the picture away from the bars and the menu bar.
        const QPointF inside(column->width() / 2, column->height() * 0.45);

        // ---- the control layer at three widths and in full screen
        for (const int width : {1280, 700, 550}) {
            window.resize(width, 720);
            QTRY_COMPARE(int(window.width()), width);
            QVERIFY(pointAt(column, QPointF(column->width() / 2, column->height() * 0.45)));
            QTRY_VERIFY(screen->controlsVisible());
            QTest::qWait(150);
            QCOMPARE(shown(window, QStringLiteral("barBack10")) != nullptr, width >= 560);
            QCOMPARE(shown(window, QStringLiteral("barVolume")) != nullptr, width >= 720);
            grab(window, QStringLiteral("player-controls-%1.png").arg(width));
        }
        window.resize(1280, 720);
        QTRY_COMPARE(int(window.width()), 1280);

        // ---- Space plays and pauses; the arrows seek 10 s
        QVERIFY(key("space"));
        QTRY_VERIFY(!screen->playing());
        QVERIFY(key("space"));
        QTRY_VERIFY(screen->playing());
        QVERIFY(key("space"));
        QTRY_VERIFY(!screen->playing());
        screen->player().seek(20);
        QTRY_VERIFY(near(screen->position(), 20, 0.2));
        QVERIFY(key("Left"));
        QTRY_VERIFY(near(screen->position(), 10, 0.2));
        QVERIFY(key("Right"));
        QTRY_VERIFY(near(screen->position(), 20, 0.2));

        // ---- three Downs store 85; Up held down repeats back to 100
        QVERIFY(key("Down"));
        QVERIFY(key("Down"));
        QVERIFY(key("Down"));
        QTRY_COMPARE(screen->volume(), 85.0);
        QTRY_COMPARE(services->preferences().getDouble(kVolumeKey), 85.0);
        QVERIFY(xdo({"keydown", "Up", "sleep", "1.5", "keyup", "Up"}));
        QTRY_COMPARE(screen->volume(), 100.0);

        // ---- M, C, F, Esc, T
        QVERIFY(key("m"));
        QTRY_VERIFY(screen->muted());
        QVERIFY(key("m"));
        QTRY_VERIFY(!screen->muted());
        QVERIFY(key("c"));
        QTRY_VERIFY(screen->captionsHidden());
        QVERIFY(key("c"));
        QTRY_VERIFY(!screen->captionsHidden());
        QVERIFY(key("f"));
        QTRY_VERIFY(screen->fullscreen());
        QTest::qWait(400);
        grab(window, QStringLiteral("player-controls-fullscreen.png"));
        QVERIFY(key("Escape"));
        QTRY_VERIFY(!screen->fullscreen());
        QTRY_COMPARE(int(window.width()), 1280);
        const bool panelBefore = screen->page()->panelOpen();
        QVERIFY(key("t"));
        QTRY_COMPARE(screen->page()->panelOpen(), !panelBefore);
        // Ctrl+T belongs to the menu bar: the player leaves it alone.
        QVERIFY(key("ctrl+t"));
        QTest::qWait(200);
        QCOMPARE(screen->page()->panelOpen(), !panelBefore);
        QVERIFY(key("t"));
        QTRY_COMPARE(screen->page()->panelOpen(), panelBefore);

        // ---- the wheel sets the volume in steps of 5
        QVERIFY(pointAt(column, inside));
        QVERIFY(xdo({"click", "5"}));
        QTRY_COMPARE(screen->volume(), 95.0);
        QVERIFY(xdo({"click", "5"}));
        QTRY_COMPARE(screen->volume(), 90.0);
        QVERIFY(xdo({"click", "4"}));
        QTRY_COMPARE(screen->volume(), 95.0);

        // ---- two quick clicks toggle full screen; two slow ones play and pause
        const bool playing = screen->playing();
        QSignalSpy plays(screen, &PlayerScreen::playingChanged);
        QVERIFY(xdo({"click", "--repeat", "2", "--delay", "60", "1"}));
        QTRY_VERIFY(screen->fullscreen());
        QTest::qWait(500);
        QCOMPARE(screen->playing(), playing);
        QCOMPARE(plays.count(), 0);
        QVERIFY(key("Escape"));
        QTRY_VERIFY(!screen->fullscreen());
        QTRY_COMPARE(int(window.width()), 1280);
        QVERIFY(pointAt(column, inside));
        QVERIFY(xdo({"click", "1", "sleep", "0.8", "click", "1"}));
        QTRY_VERIFY(plays.count() >= 2);
        QTRY_COMPARE(screen->playing(), playing);
        QVERIFY(!screen->fullscreen());

        // ---- the more menu lists the sound tracks; 1.25x shows on the face
        QVERIFY(pointAt(column, inside));
        QTRY_VERIFY(screen->controlsVisible());
        QVERIFY(pointAt(shown(window, QStringLiteral("barMore"))));
        QVERIFY(xdo({"click", "1"}));
        QTRY_VERIFY(shown(window, QStringLiteral("more-audio")));
        QCOMPARE(shown(window, QStringLiteral("more-audio"))->property("text").toString(), orvelle::tr(QStringLiteral("音轨")));
        grab(window, QStringLiteral("player-more-menu.png"));
        QVERIFY(key("Escape"));
        QTRY_VERIFY(!shown(window, QStringLiteral("more-audio")));
        QVERIFY(pointAt(shown(window, QStringLiteral("barSpeed"))));
        QVERIFY(xdo({"click", "1"}));
        QTRY_VERIFY(shown(window, QStringLiteral("speed-1.25x")));
        QVERIFY(pointAt(shown(window, QStringLiteral("speed-1.25x"))));
        QVERIFY(xdo({"click", "1"}));
        QTRY_COMPARE(shown(window, QStringLiteral("speedFace"))->property("text").toString(), QStringLiteral("1.25x"));
        QCOMPARE(screen->speed(), 1.25);

        // ---- "?" opens the shortcuts help
        // A press on the page gives it the keys back from the closed menu.
        // A choice closes the menu; it hands the focus back when its exit
        // transition ends, which under load can come after the press.
        QTRY_VERIFY(!shown(window, QStringLiteral("speed-1.25x")));
        QVERIFY(pointAt(column, inside));
        QVERIFY(xdo({"click", "1"}));
        QTRY_VERIFY(findItem(window.contentItem(), QStringLiteral("playerShortcuts"))->hasActiveFocus());
        QVERIFY(key("question"));
        QTRY_VERIFY(shown(window, QStringLiteral("shortcutsList")));
        QVERIFY(key("Escape"));
        QTRY_VERIFY(!shown(window, QStringLiteral("shortcutsList")));

        // ---- the menu bar's playback items drive the player
        MacMenuBar& bar = *state->menuBar();
        if (!screen->playing())
            bar.pick(QStringLiteral("togglePlay"));
        QTRY_VERIFY(screen->playing());
        bar.pick(QStringLiteral("togglePlay"));
        QTRY_VERIFY(!screen->playing());
        screen->player().seek(20);
        QTRY_VERIFY(near(screen->position(), 20, 0.2));
        bar.pick(QStringLiteral("back10"));
        QTRY_VERIFY(near(screen->position(), 10, 0.2));
        bar.pick(QStringLiteral("forward10"));
        QTRY_VERIFY(near(screen->position(), 20, 0.2));

        // ---- Backspace goes back to the library, keeping the place at 15 s
        screen->player().seek(15);
        QTRY_VERIFY(near(screen->position(), 15, 0.2));
        // The closed dialog leaves the keys nowhere: a press on the page takes them back.
        QVERIFY(pointAt(column, inside));
        QVERIFY(xdo({"click", "1"}));
        QTRY_VERIFY(findItem(window.contentItem(), QStringLiteral("playerShortcuts"))->hasActiveFocus());
        QVERIFY(key("BackSpace"));
        QTRY_VERIFY_WITH_TIMEOUT(!currentScreen(window), 10'000);

        // ---- reopened at 15 s: the notice, and starting over goes back to 0
        app.host.openFiles({_video});
        QTRY_VERIFY_WITH_TIMEOUT((screen = currentScreen(window)) != nullptr, 20'000);
        guard = screen;
        QTRY_VERIFY_WITH_TIMEOUT(screen->opened(), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(shown(window, QStringLiteral("playerSnackText")), 10'000);
        QCOMPARE(shown(window, QStringLiteral("playerSnackText"))->property("text").toString(),
                 UiText::resumedFrom(QStringLiteral("00:15")));
        QTRY_VERIFY(screen->position() >= 14.5);
        grab(window, QStringLiteral("player-resume-notice.png"));
        QVERIFY(pointAt(shown(window, QStringLiteral("playerSnackAction"))));
        QVERIFY(xdo({"click", "1"}));
        QTRY_VERIFY(screen->position() < 2);

        // ---- Alt+Left goes back to the library too
        column = findItem(window.contentItem(), QStringLiteral("videoColumn"));
        QVERIFY(pointAt(column, QPointF(column->width() / 2, column->height() * 0.45)));
        QVERIFY(key("alt+Left"));
        QTRY_VERIFY_WITH_TIMEOUT(!currentScreen(window), 10'000);
    }
};

OV_TEST_GUI_MAIN(TestE2ePlayerKeys)
#include "test_e2e_player_keys.moc"
