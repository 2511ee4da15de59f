// The libmpv player layer and its video item, on a generated clip.

#include "app/player/mpv_player.h"
#include "app/player/mpv_video_item.h"
#include "app/extraction/native_players.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

using namespace orvelle;

namespace {

// A pipe that a player's PCM audio output opens for writing: libmpv's core
// waits in that open, answering nothing, until the pipe gets a reader. The
// reader comes when released, or after 10 s in any case, so a control that
// waits for the core still returns (and the test says so).
class HeldAudioOutput {
public:
    // The thread is started in the body, once every member is constructed, because `read` uses the
    // mutex and flags declared after `_reader`. A failed `mkfifo`, for instance on a name already
    // in use, is only recorded, for the test to check through `made`.
    explicit HeldAudioOutput(const QString& path) : _path(path.toLocal8Bit()) {
        _made = ::mkfifo(_path.constData(), 0600) == 0;
        _reader = std::thread([this] { read(); });
    }
    // `_stop` is set before the release so that a reader woken only now skips its loop. The join
    // must follow, as destroying a joinable `std::thread` ends the program.
    ~HeldAudioOutput() {
        _stop = true;
        release();
        _reader.join();
    }
    bool made() const { return _made; }
    // The flag changes under the mutex, so the wake-up cannot fall between the reader's check of
    // it and its sleep. A second call, as from the destructor after a test has released, changes
    // nothing.
    void release() {
        {
            const std::lock_guard<std::mutex> lock(_mutex);
            _released = true;
        }
        _wake.notify_all();
    }
    // The core was let go by the 10-s deadline, not by the test.
    bool releasedLate() const { return _late; }

private:
    void read() {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_wake.wait_for(lock, std::chrono::seconds(10), [this] { return _released; }))
                _late = true;
        }
        // With O_NONBLOCK the reading end opens at once even if no writer is there yet. Its
        // arrival is what lets the writer's blocked open return.
        const int fd = ::open(_path.constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        char buffer[65536];
        // The data is read and thrown away so that the pipe never fills and stalls the writer. The
        // 50-ms poll bounds how long a stop goes unnoticed.
        while (!_stop) {
            pollfd p{fd, POLLIN, 0};
            // With no writer left, poll returns at once and `read` gives 0; the pause keeps that
            // from becoming a busy loop.
            if (::poll(&p, 1, 50) > 0 && ::read(fd, buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    QByteArray _path;
    bool _made = false;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _released = false;
    // `_late` and `_stop` are read and written on different threads without the mutex, hence
    // atomic. `_released` needs no atomic, being touched only under `_mutex`.
    std::atomic<bool> _late{false};
    std::atomic<bool> _stop{false};
};

}  // namespace

class TestMpvPlayer : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Set once in `initTestCase`, which Qt Test runs before the other tests. The file is removed
    // along with `_dir`.
    QString _clip;

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("red.mp4"));
        // The clip's properties are what later tests compare with: 3 s, 320x240, one video and one
        // audio track, plain red. `execute` returns a negative code if ffmpeg cannot be started or
        // crashes, so the check for 0 covers that too.
        const int rc = QProcess::execute(
            QStringLiteral("ffmpeg"),
            {"-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=320x240:d=3:r=25", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-shortest", _clip});
        QCOMPARE(rc, 0);
        // The held audio output's reader may go before the writer does.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void playsAndDrawsTheVideo() {
        QQuickWindow window;
        window.resize(400, 300);
        auto* item = new MpvVideoItem(window.contentItem());
        item->setSize(QSizeF(400, 300));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        MpvPlayer player;
        QCOMPARE(NativePlayers::liveCount(), 1);
        // The null output plays to no device, so the test needs no sound card and makes no noise.
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        item->setPlayer(&player);
        // Passes drawn before any media is loaded are no frame of it.
        QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
        // `update` only asks for a redraw; waiting for `frameSwapped` proves that a pass really
        // was drawn before `hasFrame` is checked.
        for (int pass = 0; pass < 3; ++pass) {
            item->update();
            QVERIFY(swapped.wait(2000));
        }
        QVERIFY(!item->hasFrame());
        QSignalSpy loaded(&player, &MpvPlayer::fileLoaded);
        player.open(_clip, true);

        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0.5, 10000);
        QVERIFY(player.playing());
        // A range, because encoded audio comes in whole frames and the container's length need not
        // be exactly 3 s.
        QTRY_COMPARE(player.duration() > 2.9 && player.duration() < 3.2, true);
        QCOMPARE(player.width(), 320);
        QCOMPARE(player.height(), 240);
        QCOMPARE(loaded.count(), 1);

        int video = 0, audio = 0;
        for (const MpvTrack& t : player.tracks()) {
            video += t.type == QLatin1String("video");
            audio += t.type == QLatin1String("audio");
        }
        QCOMPARE(video, 1);
        QCOMPARE(audio, 1);

        // Playback can advance before the item has drawn a picture, so the grab waits for a frame.
        QTRY_VERIFY_WITH_TIMEOUT(item->hasFrame(), 5000);
        const QImage shot = window.grabWindow();
        // The centre is taken from the image's own size, which differs from 400x300 on a scaled
        // display. The colour has been through YUV and back, so it is held to limits instead of
        // pure red.
        const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        QVERIFY2(centre.red() > 180 && centre.green() < 80 && centre.blue() < 80,
                 qPrintable(QStringLiteral("centre pixel %1").arg(centre.name())));

        player.pause();
        QTRY_VERIFY(!player.playing());
        // The player is paused first, so the position stays at the target instead of running past
        // it while it is being polled.
        player.seek(2.0);
        QTRY_VERIFY(std::abs(player.position() - 2.0) < 0.1);

        player.dispose();
        QVERIFY(player.isDisposed());
        QCOMPARE(NativePlayers::liveCount(), 0);
        player.seek(1.0);  // after disposal every command is ignored
        // Runs the event loop for a moment, so that anything the disposal or the ignored seek left
        // queued is delivered while the player still exists.
        QTest::qWait(50);
    }

    void reportsAnUnreadableFile() {
        MpvPlayer player;
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        QSignalSpy errors(&player, &MpvPlayer::error);
        player.open(_dir.filePath(QStringLiteral("missing.mkv")), true);
        // The failure arrives as a signal after `open` has returned, so the test has to wait for
        // it.
        QTRY_COMPARE(errors.count(), 1);
    }

    void readsPropertiesWithoutWaiting_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("disposeFirst");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("set") << "title" << false << std::optional<QString>(QStringLiteral("Orvelle"));
        QTest::newRow("unknown") << "no-such-property" << false << std::optional<QString>();
        // The property exists, but no file is open to give it a value. It reads as empty, just
        // like an unknown name.
        QTest::newRow("unavailable") << "video-format" << false << std::optional<QString>();
        QTest::newRow("player gone while asked") << "title" << true << std::optional<QString>();
    }

    void readsPropertiesWithoutWaiting() {
        QFETCH(QString, name);
        QFETCH(bool, disposeFirst);
        QFETCH(std::optional<QString>, expected);
        MpvPlayer player;
        // Skipped when the player is to be disposed: at this point the title can still be read,
        // while the row expects nothing.
        if (!disposeFirst)
            QCOMPARE(player.propertyText(name), expected);
        QCoro::Task<std::optional<QString>> reading = player.readPropertyText(name);
        // The read is already under way when the player goes. Its task must still complete, with
        // an empty result, or whoever awaits it would wait forever.
        if (disposeFirst)
            player.dispose();
        Settled<std::optional<QString>> read = settle(reading);
        // Two optionals are nested here: the outer one says that the task completed, the inner one
        // that the property had a value.
        QVERIFY(read.value.has_value());
        QCOMPARE(*read.value, expected);
    }

    // The demuxer's buffers stay within their own sizes (no lending of the
    // forward buffer's spare bytes to the back buffer, which would grow for
    // the length of a long video), and video decodes on a few threads, each
    // of which holds pictures of its own.
    void boundsWhatTheCoreHolds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("back buffer") << "demuxer-donate-buffer" << "no";
        QTest::newRow("decoder threads") << "vd-lavc-threads" << "4";
    }

    void boundsWhatTheCoreHolds() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        MpvPlayer player;
        QCOMPARE(player.propertyText(name), std::optional<QString>(expected));
    }

    // Every control returns while libmpv's core is busy setting up the audio
    // output, and is carried out once the core is free.
    void controlsDoNotWaitForABusyCore_data() {
        QTest::addColumn<std::function<void(MpvPlayer&)>>("control");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("expected");
        using Control = std::function<void(MpvPlayer&)>;
        // Each lambda is wrapped in `Control` because Qt Test requires a row's values to have
        // exactly the column's type, and a bare lambda has a type of its own.
        QTest::newRow("pause") << Control([](MpvPlayer& p) { p.pause(); }) << "pause"
                               << "yes";
        QTest::newRow("volume") << Control([](MpvPlayer& p) { p.setVolume(42); }) << "volume"
                                << "42";
        QTest::newRow("mute") << Control([](MpvPlayer& p) { p.setMute(true); }) << "mute"
                              << "yes";
        QTest::newRow("speed") << Control([](MpvPlayer& p) { p.setRate(1.5); }) << "speed"
                               << "1.5";
        QTest::newRow("audio track") << Control([](MpvPlayer& p) { p.setAudioTrack(QStringLiteral("no")); })
                                     << "aid"
                                     << "no";
        QTest::newRow("property") << Control([](MpvPlayer& p) {
            p.setPropertyText(QStringLiteral("keepaspect"), QStringLiteral("no"));
        }) << "keepaspect"
                                  << "no";
        // An empty property means there is no value to read back: the row checks only that the
        // control returns.
        QTest::newRow("seek") << Control([](MpvPlayer& p) { p.seek(1); }) << QString() << QString();
        QTest::newRow("open again") << Control([this](MpvPlayer& p) { p.open(_clip, false); }) << QString()
                                    << QString();
        QTest::newRow("dispose") << Control([](MpvPlayer& p) { p.dispose(); }) << QString() << QString();
    }

    void controlsDoNotWaitForABusyCore() {
        QFETCH(std::function<void(MpvPlayer&)>, control);
        QFETCH(QString, property);
        QFETCH(QString, expected);
        // Declared before the player, so it is destroyed after it and goes on draining the pipe
        // while the player shuts down. The row's tag in the name gives each row a fresh pipe,
        // since `mkfifo` fails on a name that exists.
        HeldAudioOutput held(_dir.filePath(QStringLiteral("held-%1.pcm").arg(QTest::currentDataTag())));
        QVERIFY(held.made());
        MpvPlayerConfig config;
        // The line that names the output file is an informational message, so the level has to let
        // it through.
        config.logLevel = QStringLiteral("info");
        MpvPlayer player(config);
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("pcm"));
        player.setPropertyText(QStringLiteral("ao-pcm-waveheader"), QStringLiteral("no"));
        player.setPropertyText(QStringLiteral("ao-pcm-file"),
                               _dir.filePath(QStringLiteral("held-%1.pcm").arg(QTest::currentDataTag())));
        // The output names its file just before it opens it.
        bool opening = false;
        connect(&player, &MpvPlayer::logMessage, this,
                [&opening](const QString& prefix, const QString&, const QString& text) {
                    opening = opening ||
                              (prefix == QLatin1String("ao/pcm") && text.contains(QLatin1String("File:")));
                });
        player.open(_clip, true);
        QTRY_VERIFY_WITH_TIMEOUT(opening, 10000);

        control(player);
        // A control that waited for the core would return only after the 10-s deadline had let the
        // core go, which sets the late flag. The check must come before `release`, while the core
        // is still held.
        QVERIFY2(!held.releasedLate(), "the control waited for the busy core");
        held.release();
        if (property.isEmpty())
            return;
        QCoro::Task<std::optional<QString>> reading = player.readPropertyText(property);
        Settled<std::optional<QString>> read = settle(reading);
        QVERIFY(read.value && *read.value);
        bool numeric = false;
        const double number = expected.toDouble(&numeric);
        // Numbers are compared by value because the core may write 42 as "42.000000"; words such
        // as "yes" are compared as text.
        if (numeric)
            QCOMPARE(read.value->value().toDouble(), number);
        else
            QCOMPARE(**read.value, expected);
    }

    // A value libmpv refuses is logged when its answer comes; a later read
    // finds the old value.
    void refusedValueIsLogged() {
        MpvPlayer player;
        player.setVolume(30);
        // Registered before the call that provokes it. Qt Test fails the test if the message never
        // comes, so this checks the logging as well as silencing it. Only the start is matched, as
        // the rest is libmpv's own text.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^mpv: cannot set volume: ")));
        player.setPropertyText(QStringLiteral("volume"), QStringLiteral("loud"));
        QCoro::Task<std::optional<QString>> reading = player.readPropertyText(QStringLiteral("volume"));
        Settled<std::optional<QString>> read = settle(reading);
        QVERIFY(read.value && *read.value);
        QCOMPARE(read.value->value().toDouble(), 30.0);
        QCOMPARE(player.propertyText(QStringLiteral("volume")).value_or(QString()).toDouble(), 30.0);
    }

    void refusedPropertyThrows() {
        MpvPlayer player;
        // An unknown name throws from the call itself, whereas a bad value for a known property,
        // as in the test above, is only logged later.
        QVERIFY_THROWS_EXCEPTION(MpvError, player.setPropertyText(QStringLiteral("no-such-property"), "1"));
    }
};

// The GUI variant is used because the class opens a QQuickWindow, which needs a QGuiApplication.
OV_TEST_GUI_MAIN(TestMpvPlayer)
#include "test_mpv_player.moc"
