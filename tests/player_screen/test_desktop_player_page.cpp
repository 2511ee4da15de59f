// The desktop player page: the bar's sizes and buttons, the speed texts, the
// key table, the more menu, the file information, the snack bars; then, on
// real libmpv drawn by PlayerView, the keys sent to the window, the panel,
// the menu's commands, the restored volume and the resume notice.

#include "app/captions/subtitle_overlay_model.h"
#include "app/core/desktop_player_commands.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/player/desktop_player_page.h"
#include "app/player/player_screen.h"
#include "app/root/app_services.h"
#include "tests/support/player_view.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <qcorosignal.h>
#include <qcorotask.h>

using namespace orvelle;
using orvelle::test::findItem;
using orvelle::test::waitOpened;
using namespace std::chrono_literals;

// Lets std::optional<PlayerKey> travel in a QVariant, which is how Qt Test stores table cells. The
// "expected" column of keyTable_data and its QFETCH both need it.
Q_DECLARE_METATYPE(std::optional<orvelle::PlayerKey>)

namespace {

// `seconds` long, picture and `audioTracks` sound tracks.
bool makeClip(const QString& path, int seconds, int audioTracks) {
    // At 25 frames a second, the "-g 25" below gives at least one keyframe a second, so the seeks
    // to whole seconds in the tests have a keyframe close by. The 320x240 size is what the
    // resolution row must report later.
    QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        QStringLiteral("color=c=red:s=320x240:d=%1:r=25").arg(seconds)};
    // Each sound track is an input of its own with its own pitch: 440 Hz for the first, 660 Hz for
    // the second.
    for (int i = 0; i < audioTracks; ++i)
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=%1:duration=%2").arg(440 + 220 * i).arg(seconds);
    // Input 0 is the picture, so sound track i is input i + 1. Without explicit maps ffmpeg would
    // pick a single audio stream, and the two-track clip would end up with one.
    args << "-map" << "0:v";
    for (int i = 0; i < audioTracks; ++i)
        args << "-map" << QStringLiteral("%1:a").arg(i + 1);
    args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-g" << "25" << "-pix_fmt" << "yuv420p";
    // With no sound track there is nothing to encode as audio or to cut to the shortest stream, so
    // these options are left out.
    if (audioTracks > 0)
        args << "-c:a" << "aac" << "-shortest";
    // The output path must come last, because ffmpeg applies the options before it to that file.
    args << path;
    // Blocks until ffmpeg ends. A process that cannot start or that crashes gives a negative code,
    // so a missing ffmpeg also answers false.
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

// Reduces the menu to its value strings in order, so one comparison checks both which entries
// exist and how they are sorted.
QStringList values(const QList<MoreMenuItem>& items) {
    QStringList out;
    for (const MoreMenuItem& item : items)
        out << item.value;
    return out;
}

// Does for the file information what values() does for the menu: the order of the labels is part
// of what is compared.
QStringList labels(const QList<FileInfoRow>& rows) {
    QStringList out;
    for (const FileInfoRow& row : rows)
        out << row.label;
    return out;
}

// Sends one key press (and its release) to the window; answers whether the
// press was taken.
bool press(QQuickWindow& window, int key, Qt::KeyboardModifiers modifiers = {}, const QString& text = {},
           bool autoRepeat = false) {
    // sendEvent delivers at once and does not take ownership, so both events can live on the
    // stack.
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text, autoRepeat);
    QGuiApplication::sendEvent(&window, &down);
    // Read before the release goes out, so the answer is about the press alone. The handler has
    // already run by now, which is why callers may check plain state changes right after press().
    const bool taken = down.isAccepted();
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text, autoRepeat);
    QGuiApplication::sendEvent(&window, &up);
    return taken;
}

// Ends once `closer` moves.
QCoro::Task<> untilClosed(RequestCounter* closer) { co_await qCoro(closer, &RequestCounter::valueChanged); }

}  // namespace

// The table tests call plain functions and need no player. The others share one AppServices,
// window and QML engine: open() builds a screen, show() puts its view in the window, and
// waitOpened() waits for the file before anything is checked. Each ends by dropping the view
// before it disposes the screen. Preferences and playback progress live in the shared services and
// outlast a screen, so tests that change them put them back. Qt Test runs the slots in the order
// they are declared.
class TestDesktopPlayerPage : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;     // 30 s, two sound tracks
    QString _single;   // 20 s, one sound track
    // Created once in initTestCase and shared by the tests, so a stored volume or a saved position
    // carries over from one test to the next unless it is reset.
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    // Counts the calls of onExit, which does nothing else here: the screen stays alive after an
    // exit key, so a test can press another one.
    int _exits = 0;
    int _shortcutsShown = 0;

    // Builds fresh options for each screen. The window callbacks are stubs, so going full screen
    // changes the screen's own state while the test window keeps its size. The 60 s hide delay is
    // longer than the waits in these tests.
    PlayerScreenOptions options() {
        PlayerScreenOptions o;
        o.onExit = [this] { ++_exits; };
        o.window.setFullscreen = [](bool) {};
        o.window.setTitle = [](std::optional<QString>) {};
        o.hideDelay = 60s;
        return o;
    }

    // The default hooks only count requests for the shortcut list. Tests that need the file
    // information or the subtitle sheet take this value and add their own callback.
    DesktopPageHooks hooks() {
        DesktopPageHooks h;
        h.showShortcuts = [this](QQuickItem*) { ++_shortcutsShown; };
        return h;
    }

    // The caller owns the returned item and resets it before disposing the screen it shows.
    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

    // Hooks are set right after construction, before a view exists, so no key or click can arrive
    // while they are missing.
    std::unique_ptr<PlayerScreen> open(const QString& path, PlayerScreenOptions o) {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(path), std::move(o));
        screen->page()->setHooks(hooks());
        return screen;
    }

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("two-tracks.mp4"));
        _single = _dir.filePath(QStringLiteral("one-track.mp4"));
        // If a clip cannot be made, QVERIFY fails here and Qt Test runs none of the test
        // functions, instead of each one failing on a missing file.
        QVERIFY(makeClip(_clip, 30, 2));
        QVERIFY(makeClip(_single, 20, 1));
        // create() is a coroutine. waitFor runs an event loop until it ends, since a test slot
        // cannot await.
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        _window = std::make_unique<QQuickWindow>();
        _window->resize(640, 400);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _window->requestActivate();
        // Being exposed is not enough: the key tests wait for an item with active focus, so the
        // window itself has to be active.
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        // Lets the engine find QML modules that are built into the program's resources.
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    // Takes things down in the reverse order of their creation while the application object still
    // exists: the engine, the window, and last the services that the screens were built on.
    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // ------------------------------------------------------------ tables

    void barSizes_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("height");
        QTest::newRow("full screen 1919") << 1919.0 << true << 1.0 << 92.0;
        // Scaling needs both full screen and a width of at least 1920. The bar is then 92 × 1.25 =
        // 115 high; one pixel less, or the same width in a window, keeps it at 92.
        QTest::newRow("full screen 1920") << 1920.0 << true << 1.25 << 115.0;
        QTest::newRow("windowed 1920") << 1920.0 << false << 1.0 << 92.0;
        QTest::newRow("windowed 640") << 640.0 << false << 1.0 << 92.0;
    }

    void barSizes() {
        QFETCH(double, width);
        QFETCH(bool, fullscreen);
        QFETCH(double, scale);
        QFETCH(double, height);
        QCOMPARE(desktopControlScale(width, fullscreen), scale);
        QCOMPARE(desktopBarHeight(width, fullscreen), height);
    }

    void panelPlaces_data() {
        QTest::addColumn<double>("window");
        QTest::addColumn<bool>("docked");
        QTest::addColumn<double>("overlay");
        // The overlay leaves 60 free in a window of 400 and is 360 wide in one of 899. Docking
        // starts at exactly 900.
        QTest::newRow("400: overlay 340") << 400.0 << false << 340.0;
        QTest::newRow("899: overlay 360") << 899.0 << false << 360.0;
        QTest::newRow("900: docked") << 900.0 << true << 360.0;
    }

    void panelPlaces() {
        QFETCH(double, window);
        QFETCH(bool, docked);
        QFETCH(double, overlay);
        QCOMPARE(desktopPanelDocked(window), docked);
        QCOMPARE(desktopOverlayPanelWidth(window), overlay);
    }

    void barButtons_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<bool>("volume");
        // Both limits are inclusive and are tested one pixel below and right on them: the skip
        // buttons appear at 560, the volume at 720. As the window narrows, the volume goes first.
        QTest::newRow("559") << 559.0 << false << false;
        QTest::newRow("560") << 560.0 << true << false;
        QTest::newRow("719") << 719.0 << true << false;
        QTest::newRow("720") << 720.0 << true << true;
    }

    void barButtons() {
        QFETCH(double, width);
        QFETCH(bool, skip);
        QFETCH(bool, volume);
        QCOMPARE(desktopBarShowsSkip(width), skip);
        QCOMPARE(desktopBarShowsVolume(width), volume);
    }

    void speedTexts_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("face");
        // The text drops needless zeros, so 1.0 becomes "1". The face keeps at least one decimal
        // and adds an x, so the same rate shows as "1.0x", while 0.75 stays "0.75x".
        QTest::newRow("0.5") << 0.5 << "0.5" << "0.5x";
        QTest::newRow("0.75") << 0.75 << "0.75" << "0.75x";
        QTest::newRow("1") << 1.0 << "1" << "1.0x";
        QTest::newRow("1.25") << 1.25 << "1.25" << "1.25x";
        QTest::newRow("2") << 2.0 << "2" << "2.0x";
        QTest::newRow("3") << 3.0 << "3" << "3.0x";
    }

    void speedTexts() {
        QFETCH(double, rate);
        QFETCH(QString, text);
        QFETCH(QString, face);
        QCOMPARE(speedText(rate), text);
        QCOMPARE(speedFace(rate), face);
    }

    void keyTable_data() {
        using K = PlayerKey;
        using O = std::optional<PlayerKey>;
        // Key and modifiers are stored as plain ints and turned back into Qt types in keyTable().
        // An empty expected value means that the key is not the player's.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<O>("expected");
        const int none = Qt::NoModifier;
        QTest::newRow("Space") << int(Qt::Key_Space) << none << " " << O(K::playPause);
        QTest::newRow("Left") << int(Qt::Key_Left) << none << "" << O(K::back);
        // Qt marks keys from the number pad with KeypadModifier. The table has to ignore that
        // flag, or those arrows would count as modified and do nothing.
        QTest::newRow("Left on the keypad") << int(Qt::Key_Left) << int(Qt::KeypadModifier) << "" << O(K::back);
        QTest::newRow("Right") << int(Qt::Key_Right) << none << "" << O(K::forward);
        QTest::newRow("Up") << int(Qt::Key_Up) << none << "" << O(K::volumeUp);
        QTest::newRow("Down") << int(Qt::Key_Down) << none << "" << O(K::volumeDown);
        QTest::newRow("M") << int(Qt::Key_M) << none << "m" << O(K::mute);
        QTest::newRow("C") << int(Qt::Key_C) << none << "c" << O(K::captions);
        QTest::newRow("F") << int(Qt::Key_F) << none << "f" << O(K::fullscreen);
        QTest::newRow("T") << int(Qt::Key_T) << none << "t" << O(K::panel);
        QTest::newRow("Escape") << int(Qt::Key_Escape) << none << "" << O(K::escape);
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << none << "" << O(K::backspace);
        // Alt is accepted with Left and gives an action of its own, altBack, not the seek of a
        // plain Left. Adding Shift, in a row further down, leaves no action.
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier) << "" << O(K::altBack);
        // Shift is allowed here because many layouts need it to type a question mark. Shift with
        // Space, below, is not the player's.
        QTest::newRow("Shift+/ types ?") << int(Qt::Key_Question) << int(Qt::ShiftModifier) << "?" << O(K::help);
        QTest::newRow("Ctrl+T is the menu's") << int(Qt::Key_T) << int(Qt::ControlModifier) << "" << O();
        QTest::newRow("Alt+Ctrl+T is the menu's")
            << int(Qt::Key_T) << int(Qt::ControlModifier | Qt::AltModifier) << "" << O();
        QTest::newRow("Shift+Space") << int(Qt::Key_Space) << int(Qt::ShiftModifier) << " " << O();
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << int(Qt::ControlModifier) << "" << O();
        QTest::newRow("Alt+Shift+Left") << int(Qt::Key_Left) << int(Qt::AltModifier | Qt::ShiftModifier) << ""
                                        << O();
        QTest::newRow("Meta+M") << int(Qt::Key_M) << int(Qt::MetaModifier) << "" << O();
        // The text alone does not decide: even with "?" as the typed text, Ctrl makes it a
        // shortcut and not a typed character.
        QTest::newRow("Ctrl+? is not typed") << int(Qt::Key_Question) << int(Qt::ControlModifier) << "?" << O();
        QTest::newRow("Ctrl+/") << int(Qt::Key_Slash) << int(Qt::ControlModifier) << "/" << O();
        QTest::newRow("an unbound letter") << int(Qt::Key_Q) << none << "q" << O();
    }

    void keyTable() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(std::optional<PlayerKey>, expected);
        // The int goes back to Qt::KeyboardModifiers here, and the whole optional is compared, so
        // a wrong action and an unexpected match both fail.
        QCOMPARE(desktopPlayerKey(key, Qt::KeyboardModifiers(modifiers), text), expected);
    }

    void moreMenu_data() {
        QTest::addColumn<bool>("local");
        QTest::addColumn<int>("tracks");
        QTest::addColumn<QStringList>("items");
        // "info" depends only on the source being a local file, and "audio" appears only with more
        // than one track. With one track there is nothing to choose, so it is absent just as with
        // none.
        QTest::newRow("local, one track") << true << 1 << QStringList{"info", "aspect", "settings"};
        QTest::newRow("local, two tracks") << true << 2 << QStringList{"info", "aspect", "audio", "settings"};
        QTest::newRow("page, two tracks") << false << 2 << QStringList{"aspect", "audio", "settings"};
        QTest::newRow("page, no track") << false << 0 << QStringList{"aspect", "settings"};
    }

    void moreMenu() {
        QFETCH(bool, local);
        QFETCH(int, tracks);
        QFETCH(QStringList, items);
        QCOMPARE(values(moreMenuItems(local, tracks)), items);
        // For a local file with two tracks the order is info, aspect, audio, settings, so index 2
        // is the audio entry.
        QCOMPARE(moreMenuItems(true, 2).at(2).text, orvelle::tr(QStringLiteral("音轨")));
    }

    void fileInfo_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QStringList>("rows");
        // The expected labels come from UiText, not from literals, so the rows match in whatever
        // language the interface runs.
        const QString name = UiText::fileName(), folder = UiText::subtitlePosition(), size = UiText::fileSize(),
                      length = UiText::durationLabel(), resolution = UiText::resolution();
        // The folder row is left out when the file sits directly in the root, since there is no
        // folder name to show.
        QTest::newRow("a file in the root directory")
            << "/clip.mp4" << qint64(2048) << 65.0 << 320 << 240 << QStringList{name, size, length, resolution};
        // A width and height of 0 mean that there is no picture, so the resolution row is dropped.
        QTest::newRow("an audio-only file")
            << "/home/u/song.m4a" << qint64(2048) << 65.0 << 0 << 0 << QStringList{name, folder, size, length};
        // The -1 exists only in this table and becomes an empty optional in fileInfo(). A duration
        // of 0 counts as unknown. Both rows disappear instead of showing a zero.
        QTest::newRow("size and duration unknown")
            << "/home/u/clip.mp4" << qint64(-1) << 0.0 << 320 << 240 << QStringList{name, folder, resolution};
    }

    void fileInfo() {
        QFETCH(QString, location);
        QFETCH(qint64, size);
        QFETCH(double, duration);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QStringList, rows);
        const QList<FileInfoRow> built = fileInfoRows(location, size >= 0 ? std::optional<qint64>(size) : std::nullopt,
                                                      duration, width, height);
        QCOMPARE(labels(built), rows);
        // The name row comes first in every case and holds what follows the last slash:
        // "/home/u/song.m4a" gives "song.m4a".
        QCOMPARE(built.first().value, location.section(u'/', -1));
        // Only a file with a picture has the resolution as its last row; for the audio file the
        // last row is the length.
        if (width > 0)
            QCOMPARE(built.last().value, QStringLiteral("320 × 240"));
    }

    // Closing a notice before it shows closes it the moment it shows; after
    // it shows, at once. Its action runs only while it may act.
    void resumeSnack_data() {
        QTest::addColumn<bool>("closeBeforeVisible");
        QTest::newRow("closed before it became visible") << true;
        QTest::newRow("closed after it became visible") << false;
    }

    void resumeSnack() {
        QFETCH(bool, closeBeforeVisible);
        PlayerMessenger messenger;
        ResumeSnack snack;
        QSignalSpy closed(&messenger, &PlayerMessenger::closed);
        snack.show(&messenger, QStringLiteral("notice"), [] { return true; }, [] {});
        QVERIFY(snack.current());
        // Shown and visible are two stages: the messenger has the notice at once, but it becomes
        // visible only after the event loop has run. The early close below relies on that gap.
        QVERIFY(!snack.visible());
        QVERIFY(messenger.shown());
        QCOMPARE(messenger.actionLabel(), UiText::startOver());
        if (closeBeforeVisible) {
            snack.close();
            // A close that comes too early is kept as pending, not lost: one entry waits, and the
            // messenger still shows the notice.
            QCOMPARE(snack.pendingClose().size(), size_t(1));
            QVERIFY(messenger.shown());
            // QTRY_VERIFY runs the event loop, which lets the notice become visible and the
            // pending close take effect.
            QTRY_VERIFY(!messenger.shown());
            QVERIFY(snack.pendingClose().empty());
        } else {
            QTRY_VERIFY(snack.visible());
            snack.close();
            // Checked without running the event loop, because once the notice is visible the close
            // has to work directly.
            QVERIFY(!messenger.shown());
            QVERIFY(snack.pendingClose().empty());
        }
        QVERIFY(!snack.current());
        // Both ways must report exactly one close. A second one would mean that the pending close
        // ran again on a notice already gone.
        QCOMPARE(closed.count(), 1);
        // Nothing is shown again afterwards.
        QTest::qWait(20);
        QVERIFY(!messenger.shown());
    }

    void resumeSnackAction() {
        PlayerMessenger messenger;
        ResumeSnack snack;
        int acted = 0;
        bool may = false;
        // The permission is a callback that reads `may` when the action is triggered, not a value
        // taken when the notice is shown.
        snack.show(&messenger, QStringLiteral("a"), [&] { return may; }, [&] { ++acted; });
        // Acting without permission runs nothing, yet still ends the notice, as the two checks
        // below show.
        messenger.act();
        QCOMPARE(acted, 0);
        QVERIFY(!snack.current());
        may = true;
        // The options replace the default label, UiText::startOver() in resumeSnack(), and shorten
        // the duration so that the last part of this test ends quickly.
        ResumeSnack::Options options;
        options.label = QStringLiteral("go");
        options.duration = 30ms;
        snack.show(&messenger, QStringLiteral("b"), [&] { return may; }, [&] { ++acted; }, options);
        QCOMPARE(messenger.actionLabel(), QStringLiteral("go"));
        messenger.act();
        QCOMPARE(acted, 1);
        // A notice closes by itself after its duration.
        snack.show(&messenger, QStringLiteral("c"), [&] { return may; }, [&] { ++acted; }, options);
        QTRY_VERIFY(snack.visible());
        QTRY_VERIFY(!messenger.shown());
        QVERIFY(!snack.current());
    }

    // ------------------------------------------------------------ on a real player

    // The stored volume comes back clamped; a value of another type counts
    // as none, and the video plays each time.
    void restoredVolume_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<double>("volume");
        // The fraction must survive: neither storing nor restoring may round 37.6 to a whole
        // number. The next row is clamped to 100, and the text falls back to 100.
        QTest::newRow("37.6") << "37.6" << 37.6;
        QTest::newRow("250") << "250" << 100.0;
        QTest::newRow("a text") << "loud" << 100.0;
    }

    void restoredVolume() {
        QFETCH(QString, stored);
        QFETCH(double, volume);
        const QString key = QStringLiteral("ov.desktop.volume");
        bool number = false;
        const double value = stored.toDouble(&number);
        // The row's text decides the type that is stored: "37.6" and "250" go in as doubles,
        // "loud" as a string.
        if (number)
            _services->preferences().setDouble(key, value);
        else
            _services->preferences().setString(key, stored);
        // Makes sure the row tests what it says: a stored string must read back as no double at
        // all, not as 0.
        QCOMPARE(_services->preferences().getDouble(key).has_value(), number);

        auto screen = open(_single, options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        QVERIFY(screen->errorText().isEmpty());
        QCOMPARE(screen->volume(), volume);
        QVERIFY(!screen->muted());
        // mpv takes the property in its own time and gives it back as text, so this polls and
        // allows a difference of 0.01.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->player().propertyText("volume")->toDouble() - volume) < 0.01, 5000);
        // A playing flag alone could be set with the picture standing still. A position past 0.2 s
        // shows that playback really moves.
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing() && screen->position() > 0.2, 10000);
        view.reset();
        screen->dispose();
        // The preferences are shared, so later tests would otherwise start with this row's volume.
        _services->preferences().setDouble(key, 100);
    }

    // The keys reach the player from the window; unbound ones and the
    // menu's go on; inside the caption inspector none is the player's.
    void keysThroughTheWindow() {
        _exits = 0;
        _shortcutsShown = 0;
        // Set here too, so that the volume steps below start from 100 whatever an earlier test
        // left behind.
        _services->preferences().setDouble(QStringLiteral("ov.desktop.volume"), 100);
        auto screen = open(_clip, options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing(), 5000);
        auto* keys = findItem(view.get(), QStringLiteral("playerShortcuts"));
        QVERIFY(keys);
        QTRY_VERIFY(keys->hasActiveFocus());
        QSignalSpy controls(screen.get(), &PlayerScreen::controlUsed);

        // Pausing first keeps the position still. The seek checks below allow only 0.2 s, which
        // running playback would soon exceed.
        QVERIFY(press(*_window, Qt::Key_Space, {}, QStringLiteral(" ")));
        QTRY_VERIFY(!screen->playing());
        screen->player().seek(12);
        QTRY_VERIFY(std::abs(screen->position() - 12) < 0.2);
        QVERIFY(press(*_window, Qt::Key_Left));
        // One press moves ten seconds, from 12 to 2, and Right brings it back to 12.
        QTRY_VERIFY(std::abs(screen->position() - 2) < 0.2);
        QVERIFY(press(*_window, Qt::Key_Right));
        QTRY_VERIFY(std::abs(screen->position() - 12) < 0.2);
        // controlUsed carries the control's name first and a detail second. For keyboard actions
        // the detail is "key", where the panel's own button reports "button".
        QCOMPARE(controls.last().at(1).toString(), QStringLiteral("key"));

        for (int i = 0; i < 3; ++i)
            QVERIFY(press(*_window, Qt::Key_Down));
        // Three steps of 5: 100 − 15 = 85. The next check shows that the new volume is stored
        // right away, without waiting for the screen to close.
        QCOMPARE(screen->volume(), 85.0);
        QCOMPARE(_services->preferences().getDouble(QStringLiteral("ov.desktop.volume")), 85.0);
        // Held down: the repeats go on until it stops at 100.
        for (int i = 0; i < 5; ++i)
            QVERIFY(press(*_window, Qt::Key_Up, {}, {}, i > 0));
        // The first three presses go 90, 95, 100. The last two are repeats at the limit: they
        // change nothing but must still be taken.
        QCOMPARE(screen->volume(), 100.0);

        QVERIFY(press(*_window, Qt::Key_M, {}, QStringLiteral("m")));
        QVERIFY(screen->muted());
        QVERIFY(press(*_window, Qt::Key_M, {}, QStringLiteral("m")));
        QVERIFY(!screen->muted());
        QVERIFY(press(*_window, Qt::Key_C, {}, QStringLiteral("c")));
        QVERIFY(screen->captionsHidden());
        QVERIFY(press(*_window, Qt::Key_C, {}, QStringLiteral("c")));
        QVERIFY(!screen->captionsHidden());

        // T flips the panel of the window's width class (640: the overlay).
        QVERIFY(!screen->page()->panelOpen());
        QVERIFY(press(*_window, Qt::Key_T, {}, QStringLiteral("t")));
        QVERIFY(screen->page()->panelOpen());
        QCOMPARE(controls.last().at(0).toString(), QStringLiteral("panel_toggle"));
        QCOMPARE(controls.last().at(1).toString(), QStringLiteral("key"));
        auto* panel = findItem(view.get(), QStringLiteral("panelBox"));
        QVERIFY(panel && panel->isVisible());
        // 640 is below the docking width of 900, so this is the overlay, at 360.
        QCOMPARE(panel->width(), 360.0);

        // F and Escape; in full screen T asks for the subtitle sheet instead.
        QVERIFY(press(*_window, Qt::Key_F, {}, QStringLiteral("f")));
        QVERIFY(screen->fullscreen());
        // Full screen hides the panel without closing it. The open flag is still set below, and
        // leaving full screen brings the panel back without another T.
        QVERIFY(!panel->isVisible());
        QSignalSpy sheet(screen.get(), &PlayerScreen::subtitleSheetRequested);
        QVERIFY(press(*_window, Qt::Key_T, {}, QStringLiteral("t")));
        QCOMPARE(sheet.count(), 1);
        QVERIFY(screen->page()->panelOpen());
        QVERIFY(press(*_window, Qt::Key_Escape));
        QVERIFY(!screen->fullscreen());
        QVERIFY(panel->isVisible());
        // Outside full screen Escape changes nothing, and is still the player's.
        QVERIFY(press(*_window, Qt::Key_Escape));
        QVERIFY(!screen->fullscreen());

        QVERIFY(press(*_window, Qt::Key_Question, Qt::ShiftModifier, QStringLiteral("?")));
        QCOMPARE(_shortcutsShown, 1);
        // Shortcuts with Ctrl belong to the menu, so the press must go on unhandled. The panel
        // check two lines down shows that T did not act on the way.
        QVERIFY(!press(*_window, Qt::Key_T, Qt::ControlModifier));
        QVERIFY(!press(*_window, Qt::Key_Q, {}, QStringLiteral("q")));
        QVERIFY(screen->page()->panelOpen());

        // Typing in the caption inspector never reaches the player.
        auto* inspector = new QQuickItem(keys);
        // The name is what marks the caption inspector. It is placed inside the shortcut item
        // because unhandled keys climb from the focused item to its parents: the presses do reach
        // the player's handler, which has to let them pass.
        inspector->setObjectName(QStringLiteral("desktopCaptionInspector"));
        auto* field = new QQuickItem(inspector);
        field->forceActiveFocus();
        QVERIFY(field->hasActiveFocus());
        QVERIFY(!press(*_window, Qt::Key_Space, {}, QStringLiteral(" ")));
        QVERIFY(!press(*_window, Qt::Key_M, {}, QStringLiteral("m")));
        QVERIFY(!screen->muted());
        // Playback was paused by the first Space of this test, so a Space that leaked through
        // would have started it again.
        QVERIFY(!screen->playing());
        // Deletes the field with it, as its child. The focus does not return to the shortcut item
        // by itself here, so the next line asks for it.
        delete inspector;
        keys->forceActiveFocus();

        // Backspace and Alt+Left both leave the page through onExit, which the counter shows as 1
        // and then 2.
        QVERIFY(press(*_window, Qt::Key_Backspace));
        QCOMPARE(_exits, 1);
        QVERIFY(press(*_window, Qt::Key_Left, Qt::AltModifier));
        QCOMPARE(_exits, 2);
        view.reset();
        screen->dispose();
    }

    // Full screen hides the side panel; an item of it that held the focus
    // gives it back, so the panel's own Escape cannot keep the player's.
    void escapeLeavesFullScreenAfterFocusInPanel() {
        auto screen = open(_single, options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        auto* keys = findItem(view.get(), QStringLiteral("playerShortcuts"));
        QVERIFY(keys);
        QTRY_VERIFY(keys->hasActiveFocus());
        // The test needs the panel open but does not depend on how it starts: T would close one
        // that is already open.
        if (!screen->page()->panelOpen())
            QVERIFY(press(*_window, Qt::Key_T, {}, QStringLiteral("t")));
        // Assigned inside the polled condition, since the item may not exist until the panel has
        // been built. After the wait it is both found and visible.
        QQuickItem* inPanel = nullptr;
        QTRY_VERIFY((inPanel = findItem(view.get(), QStringLiteral("subtitleExportControls"))) &&
                    inPanel->isVisible());
        inPanel->forceActiveFocus();
        QVERIFY(inPanel->hasActiveFocus());

        // The focus is inside the panel now, and F must still reach the player from there.
        QVERIFY(press(*_window, Qt::Key_F, {}, QStringLiteral("f")));
        QVERIFY(screen->fullscreen());
        QVERIFY(!inPanel->isVisible());
        // Waits until the focus is back on the shortcut item. Only then does the Escape below test
        // the player's handling and not the panel's.
        QTRY_COMPARE(_window->activeFocusItem(), keys);
        QVERIFY(press(*_window, Qt::Key_Escape));
        QVERIFY(!screen->fullscreen());
        QVERIFY(screen->page()->panelOpen());
        view.reset();
        screen->dispose();
    }

    // A screen that is not the shown one takes no keys and offers no commands.
    void inactiveScreen() {
        PlayerScreenOptions o = options();
        // Options are active by default; this is the one test that turns that off.
        o.active = false;
        auto screen = open(_single, o);
        // Other commands may or may not be published. What matters is that this screen is not
        // their owner.
        QVERIFY(!desktopPlayerCommands().value() || desktopPlayerCommands().value()->owner != screen.get());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        auto* keys = findItem(view.get(), QStringLiteral("playerShortcuts"));
        QVERIFY(keys);
        // Something that must not happen cannot be polled for, so the event loop runs for a fixed
        // time in which a wrong focus request would show up.
        QTest::qWait(50);
        QVERIFY(!keys->hasActiveFocus());
        // Forcing the focus shows that the screen itself refuses keys and does not merely lack the
        // focus.
        keys->forceActiveFocus();
        QVERIFY(!press(*_window, Qt::Key_M, {}, QStringLiteral("m")));
        QVERIFY(!screen->muted());
        view.reset();
        screen->dispose();
    }

    // The panel keeps one open flag per width class, and full screen hides it.
    void panelAcrossWidths() {
        auto screen = open(_single, options());
        DesktopPlayerPage* page = screen->page();
        QSignalSpy controls(screen.get(), &PlayerScreen::controlUsed);
        // No view is made here: the width goes straight to the page. The docked panel starts open,
        // while the overlay at 800 starts closed.
        page->setWindowWidth(1000);
        QVERIFY(page->panelDocked() && page->panelOpen() && page->panelShown());
        page->setWindowWidth(800);
        QVERIFY(!page->panelOpen());
        page->setWindowWidth(1000);
        QVERIFY(page->panelOpen());
        page->setWindowWidth(800);
        // Opens the overlay's flag only. With no argument the toggle reports "button" as its
        // origin.
        page->toggleDesktopPanel();
        QVERIFY(page->panelOpen());
        QCOMPARE(controls.last().at(1).toString(), QStringLiteral("button"));
        page->setWindowWidth(1000);
        QVERIFY(page->panelOpen());
        // Closes the docked panel while the overlay's flag stays open, as the step back to 800
        // shows.
        page->toggleDesktopPanel(QStringLiteral("key"));
        QVERIFY(!page->panelOpen());
        page->setWindowWidth(800);
        QVERIFY(page->panelOpen());
        // This one opens and does not toggle: called on an open panel it leaves it open.
        page->showDesktopPanel();
        QVERIFY(page->panelOpen());
        screen->setFullscreen(true);
        // panelOpen() is the remembered choice, panelShown() whether it can be seen now. Full
        // screen changes only the second.
        QVERIFY(page->panelOpen() && !page->panelShown());
        screen->dispose();
    }

    // The menu's commands: published while the screen lives, without the
    // panel toggle in full screen, driving the player; a second screen's
    // disposal leaves the first one's.
    void menuCommands() {
        auto first = open(_clip, options());
        auto view = show(first.get());
        QVERIFY(waitOpened(*first));
        const auto& published = desktopPlayerCommands().value();
        QVERIFY(published && published->owner == first.get());
        QVERIFY(published->togglePanel);
        // The published value follows the player, so the state is read again from
        // desktopPlayerCommands() before each check.
        QTRY_VERIFY(desktopPlayerCommands().value()->playing);
        desktopPlayerCommands().value()->togglePlay();
        QTRY_VERIFY(!first->playing());
        QTRY_VERIFY(!desktopPlayerCommands().value()->playing);
        first->player().seek(15);
        QTRY_VERIFY(std::abs(first->position() - 15) < 0.2);
        // The argument is in seconds and may be negative: 15 − 10 = 5, then back to 15.
        desktopPlayerCommands().value()->seekBy(-10);
        QTRY_VERIFY(std::abs(first->position() - 5) < 0.2);
        desktopPlayerCommands().value()->seekBy(10);
        QTRY_VERIFY(std::abs(first->position() - 15) < 0.2);
        desktopPlayerCommands().value()->toggleFullscreen();
        QVERIFY(first->fullscreen());
        QVERIFY(desktopPlayerCommands().value()->fullscreen);
        // An empty togglePanel is how the menu learns that the panel cannot be toggled. Leaving
        // full screen fills it in again.
        QVERIFY(!desktopPlayerCommands().value()->togglePanel);
        first->setFullscreen(false);
        QVERIFY(desktopPlayerCommands().value()->togglePanel);

        auto second = open(_single, options());
        // The newest screen takes the commands over as soon as it is built, even without a view.
        QCOMPARE(desktopPlayerCommands().value()->owner, second.get());
        // Publishing again gives the ownership back to the first screen, so the disposal below is
        // that of a screen that no longer owns the commands.
        first->page()->publishMenuCommands();
        QCOMPARE(desktopPlayerCommands().value()->owner, first.get());
        second->dispose();
        QVERIFY(desktopPlayerCommands().value());
        QCOMPARE(desktopPlayerCommands().value()->owner, first.get());
        view.reset();
        first->dispose();
        // When the owner itself is disposed, nothing stays published that could call into a screen
        // already gone.
        QVERIFY(!desktopPlayerCommands().value());
    }

    // The more menu lists the audio tracks of a two-track file; a speed
    // choice shows on the face and reports the bare rate.
    void menus() {
        auto screen = open(_clip, options());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        DesktopPlayerPage* page = screen->page();
        // The track count is known only once mpv has read the file, so the list is polled. The
        // extra parentheses keep the macro from splitting the braces at their commas.
        QTRY_COMPARE(values(page->moreItems()), (QStringList{"info", "aspect", "audio", "settings"}));
        QCOMPARE(page->speedFaceText(), QStringLiteral("1.0x"));
        QSignalSpy controls(screen.get(), &PlayerScreen::controlUsed);
        page->chooseSpeed(1.25);
        QCOMPARE(page->speedFaceText(), QStringLiteral("1.25x"));
        QCOMPARE(controls.last().at(0).toString(), QStringLiteral("speed"));
        QCOMPARE(controls.last().at(1).toString(), QStringLiteral("1.25"));
        const QVariantList items = page->speedItems();
        QCOMPARE(items.size(), 7);
        // Exactly the chosen speed may be checked: each entry's mark has to equal whether its text
        // is "1.25x".
        for (const QVariant& item : items)
            QCOMPARE(item.toMap().value("checked").toBool(), item.toMap().value("text").toString() == "1.25x");
        auto* face = findItem(view.get(), QStringLiteral("speedFace"));
        QVERIFY(face);
        QCOMPARE(face->property("text").toString(), QStringLiteral("1.25x"));

        // The file information of the open file.
        QList<FileInfoRow> shown;
        DesktopPageHooks h = hooks();
        // The hook writes to a local of this test, which is why the screen is disposed before the
        // function ends.
        h.showFileInfo = [&shown](QQuickItem*, QString, QList<FileInfoRow> rows) -> QCoro::Task<> {
            shown = rows;
            co_return;
        };
        page->setHooks(h);
        // Until the picture's width is known the resolution row would be missing, and the
        // comparison of five labels would fail.
        QTRY_VERIFY(screen->mpv()->width() > 0);
        page->chooseMore(QStringLiteral("info"));
        QTRY_VERIFY(!shown.isEmpty());
        QCOMPARE(labels(shown), (QStringList{UiText::fileName(), UiText::subtitlePosition(), UiText::fileSize(),
                                            UiText::durationLabel(), UiText::resolution()}));
        QCOMPARE(shown.last().value, QStringLiteral("320 × 240"));
        view.reset();
        screen->dispose();
    }

    // The bar's buttons by width, at the window's sizes.
    void barByWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<bool>("volume");
        // Each width lies well inside one of the three ranges whose exact limits barButtons tests.
        // Here the real QML items are checked.
        QTest::newRow("550") << 550 << false << false;
        QTest::newRow("700") << 700 << true << false;
        QTest::newRow("1280") << 1280 << true << true;
    }

    void barByWidth() {
        QFETCH(int, width);
        QFETCH(bool, skip);
        QFETCH(bool, volume);
        auto screen = open(_single, options());
        // Resized before the view is made, so the view is built at the width under test.
        _window->resize(width, 500);
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        auto* back = findItem(view.get(), QStringLiteral("barBack10"));
        auto* slider = findItem(view.get(), QStringLiteral("barVolume"));
        auto* play = findItem(view.get(), QStringLiteral("barPlay"));
        QVERIFY(back && slider && play);
        QCOMPARE(back->isVisible(), skip);
        QCOMPARE(slider->isVisible(), volume);
        QVERIFY(play->isVisible());
        // Wide windows keep the panel beside the video.
        auto* column = findItem(view.get(), QStringLiteral("videoColumn"));
        // At 1280 the docked panel starts open and leaves 1280 − 360 = 920 for the video. Below
        // 900 the panel would lie over the video, so the column keeps the full width.
        QCOMPARE(column->width(), width >= 900 ? width - 360.0 : double(width));
        QTest::qWait(100);
        // Leaves a picture in the working directory for looking at. The result of saving is not
        // part of the test.
        _window->grabWindow().save(QStringLiteral("desktop-controls-%1.png").arg(width));
        view.reset();
        screen->dispose();
        // Back to the size from initTestCase: the key test counts on a width below 900, where T
        // works on the overlay.
        _window->resize(640, 400);
    }

    // Reopening where playback stopped says so; starting over goes back to 0.
    // In full screen T opens the subtitle sheet: while it is up the hidden
    // captions are previewed; closing it ends that. A turn-on that leaves no
    // session answers the detecting text; the export command does nothing
    // in full screen or without a session.
    void subtitleSheetInFullScreen() {
        // Declared before the screen, as is the counter, so both are destroyed after it: the hook
        // and its waiting task refer to them.
        std::optional<PlayerPanelCallbacks> given;
        RequestCounter closer;
        DesktopPageHooks h = hooks();
        h.showSubtitleSheet = [&given, &closer](QQuickItem*, PlayerPanelCallbacks callbacks) {
            given = std::move(callbacks);
            return untilClosed(&closer);
        };
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_single), options());
        screen->page()->setHooks(h);
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));

        RequestCounter* exports = screen->exportRequests();
        QVERIFY(exports);
        screen->exportFromMenu();
        // Lets queued work run first, so that a request that merely came late would be counted
        // too.
        QCoreApplication::processEvents();
        QCOMPARE(exports->value(), 0);

        // Captions are hidden before the sheet opens, so the preview seen below can only come from
        // the sheet.
        screen->toggleCaptions();
        QVERIFY(screen->captionsHidden());
        screen->setFullscreen(true);
        QVERIFY(press(*_window, Qt::Key_T, {}, QStringLiteral("t")));
        QTRY_VERIFY(given.has_value());
        QVERIFY(screen->sheetOpen());
        QVERIFY(screen->captionModel()->preview());
        QCOMPARE(given->title(), screen->title());
        QVERIFY(!given->translating());
        QCOMPARE(given->mediaId(), screen->mediaId());
        auto turning = given->turnOn();
        // Runs the event loop until the task has its answer. The task can only be moved, so it is
        // handed over.
        const std::optional<QString> answer = QCoro::waitFor(std::move(turning));
        QCOMPARE(answer, std::optional<QString>(UiText::detectingVideo()));
        screen->exportFromMenu();
        QCoreApplication::processEvents();
        // Still 0 with the sheet up in full screen. The first try, outside full screen, had no
        // session.
        QCOMPARE(exports->value(), 0);

        // Ends the task returned by the hook, which is how the screen learns that the sheet was
        // closed.
        closer.increment();
        QTRY_VERIFY(!screen->sheetOpen());
        // The preview never changed the user's choice: the captions are hidden again once it ends.
        QVERIFY(screen->captionsHidden());
        QVERIFY(!screen->captionModel()->preview());
        view.reset();
        screen->dispose();
    }

    void resumeNotice() {
        auto screen = open(_clip, options());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        // Paused so that the position saved is the 15 s sought to and not a little later.
        screen->pauseByApp();
        screen->player().seek(15);
        QTRY_VERIFY(std::abs(screen->position() - 15) < 0.2);
        view.reset();
        screen->dispose();
        // The first screen is gone before the second opens the same file, so what the second
        // resumes from is the saved position.
        screen.reset();

        auto again = open(_clip, options());
        auto view2 = show(again.get());
        QVERIFY(waitOpened(*again));
        PlayerMessenger* messenger = again->page()->messenger();
        QVERIFY(messenger->shown());
        QCOMPARE(messenger->text(), UiText::resumedFrom(QStringLiteral("00:15")));
        auto* bar = findItem(view2.get(), QStringLiteral("playerSnackBar"));
        QVERIFY(bar && bar->isVisible());
        QSignalSpy controls(again.get(), &PlayerScreen::controlUsed);
        messenger->act();
        // Below 1 s and not exactly 0, because playback may already have moved on when the
        // position is read.
        QTRY_VERIFY(again->position() < 1.0);
        QCOMPARE(controls.last().at(0).toString(), QStringLiteral("seek"));
        QCOMPARE(controls.last().at(1).toString(), QStringLiteral("restart"));
        view2.reset();
        again->dispose();
        // The library forgets nothing here: the next test starts fresh.
        _services->library().updateProgress(_clip, std::chrono::microseconds(0), std::chrono::microseconds(30'000'000));
    }
};

// Supplies the program's main function for this test class. The .moc include after it is needed
// because the Q_OBJECT class is defined in a source file and not in a header.
OV_TEST_GUI_MAIN(TestDesktopPlayerPage)
#include "test_desktop_player_page.moc"
