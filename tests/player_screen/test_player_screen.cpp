// The player screen on real libmpv, drawn by PlayerView in a window: open,
// first frame, resume point, playback commands, gestures, full screen and
// leaving, the tear-down, and where live translation plugs in.

#include "app/captions/caption_status_strip.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/extraction/native_players.h"
#include "app/player/mpv_video_item.h"
#include "app/player/player_screen.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "tests/support/player_view.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <qcorotask.h>
#include <qcorotimer.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

using namespace orvelle;
using orvelle::test::findItem;
using orvelle::test::waitOpened;
using namespace std::chrono_literals;

namespace {

bool makeClip(const QString& path, int seconds, bool audio = true) {
    QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        QStringLiteral("color=c=red:s=320x240:d=%1:r=25").arg(seconds)};
    if (audio)
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds);
    args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-g" << "25" << "-pix_fmt" << "yuv420p";
    if (audio)
        args << "-c:a" << "aac" << "-shortest";
    args << path;
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

// A translation that runs on its own (no sign-in here) and answers one cue.
class FakeTranslation : public PlayerTranslation {
public:
    std::optional<QString> id = QStringLiteral("media-under-test");
    double resolvedWith = 0;
    int ticks = 0;
    QList<std::int64_t> probes;
    QList<int> probeTicks;  // the tick count at each probe
    QList<double> asked;
    bool disposed = false;

    // While active, the media id waits for it: the open sequence stops there.
    QTimer* hold = nullptr;
    bool resolved = false;

    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource, double duration, QString key) override {
        resolvedWith = duration;
        Q_ASSERT(key.size() == 32);
        if (hold && hold->isActive())
            co_await hold;
        resolved = true;
        co_return id;
    }
    QCoro::Task<TranslateState> start(PlayerOpenFacts, bool) override { co_return TranslateState::on; }
    void tick(bool, double) override { ++ticks; }
    std::optional<Cue> cueAt(double p) const override { return cueFor(p); }
    std::optional<Cue> displayCueAt(double p) const override {
        const_cast<FakeTranslation*>(this)->asked << p;
        return cueFor(p);
    }
    bool windowReadyHere(std::int64_t) const override { return true; }
    void probeAhead(std::int64_t window) override {
        probes << window;
        probeTicks << ticks;
    }
    bool running() const override { return !disposed; }
    void dispose() override { disposed = true; }

private:
    static std::optional<Cue> cueFor(double p) {
        Cue cue;
        cue.start = std::floor(p);
        cue.end = cue.start + 1;
        cue.text = QStringLiteral("cue %1").arg(int(cue.start));
        return cue;
    }
};

RuntimePolicy fastTicks() {
    return RuntimePolicy(nlohmann::ordered_json::parse(R"({"runtime": {"app": {"tickMs": 20}}})"));
}

}  // namespace

class TestPlayerScreen : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;     // 30 s, picture and sound
    QString _silent;   // 3 s, picture only
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    QList<QString> _windowCalls;
    int _exits = 0;

    PlayerScreenOptions options() {
        PlayerScreenOptions o;
        o.onExit = [this] { ++_exits; };
        o.window.setFullscreen = [this](bool on) { _windowCalls << (on ? "fullscreen" : "windowed"); };
        o.window.setTitle = [this](std::optional<QString> t) { _windowCalls << t.value_or(QStringLiteral("-")); };
        o.hideDelay = 300ms;
        return o;
    }

    // The options, with a translation seam that `fake` points at once made.
    PlayerScreenOptions optionsWith(FakeTranslation*& fake) {
        PlayerScreenOptions o = options();
        o.translation = [&fake](PlayerScreen&) {
            auto t = std::make_unique<FakeTranslation>();
            fake = t.get();
            return t;
        };
        return o;
    }

    // Shows `screen` in a PlayerView filling the window.
    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("clip.mp4"));
        _silent = _dir.filePath(QStringLiteral("silent.mp4"));
        QVERIFY(makeClip(_clip, 30));
        QVERIFY(makeClip(_silent, 3, false));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        _window = std::make_unique<QQuickWindow>();
        _window->resize(640, 360);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // Three full-screen changes within 30 s are one "fsFlips" of the screen's
    // friction session, reported once when the screen is torn down.
    void fullscreenFlipsReachTheFrictionReport() {
        Analytics& analytics = _services->analytics();
        const Analytics::Observer previous = analytics.eventObserver();
        std::vector<nlohmann::ordered_json> reports;
        analytics.setEventObserver([&](const QString& name, const nlohmann::ordered_json& props) {
            if (previous)
                previous(name, props);
            if (name == QLatin1String("app_ui_friction"))
                reports.push_back(props);
        });
        const auto restore = qScopeGuard([&] { analytics.setEventObserver(previous); });

        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_silent), options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        screen->setFullscreen(true);
        screen->setFullscreen(false);
        screen->setFullscreen(true);
        QVERIFY(screen->fullscreen());
        QVERIFY(reports.empty());
        view.reset();
        screen->dispose();
        QCOMPARE(reports.size(), size_t(1));
        QCOMPARE(QString::fromStdString(reports[0].value("source", "")), QStringLiteral("local"));
        QCOMPARE(reports[0].value("fsFlips", 0), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^[a-f0-9]{16}$"))
                    .match(QString::fromStdString(reports[0].value("span", "")))
                    .hasMatch());
    }

    // Opens, draws a frame, saves progress on the tick and at the tear-down,
    // leaves its cache directory in place, and resumes there on the next open.
    void opensSavesAndResumes() {
        PlaybackSource source = PlaybackSource::localFile(_clip);
        source.policy = fastTicks();
        auto screen = std::make_unique<PlayerScreen>(*_services, source, options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));

        QVERIFY(std::abs(screen->durationSeconds() - 30) < 0.5);
        QVERIFY(screen->errorText().isEmpty());
        QVERIFY(screen->hasAudio());
        // Nothing names the media without a translation: it cannot be translated.
        QCOMPARE(screen->translateState(), TranslateState::unsupported);
        QVERIFY(!screen->resumeAt());
        auto* video = qobject_cast<MpvVideoItem*>(findItem(view.get(), QStringLiteral("playerVideo")));
        QVERIFY(video);
        QTRY_VERIFY_WITH_TIMEOUT(video->hasFrame(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->position() > 0.3, 10000);
        const QImage shot = _window->grabWindow();
        const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        QVERIFY2(centre.red() > 180 && centre.green() < 80, qPrintable(centre.name()));

        const QString cacheDir = screen->cacheDir();
        QVERIFY(QDir(cacheDir).dirName().startsWith(QStringLiteral("ov-mpv-cache")));
        QVERIFY(QDir(cacheDir).exists());

        // The tick saves the position every 20 ticks while playing.
        QSignalSpy saved(screen.get(), &PlayerScreen::progressSaved);
        QVERIFY(saved.wait(5000));
        QVERIFY(screen->ticks() >= 20 && screen->ticks() % 20 == 0);
        QVERIFY(_services->library().find(_clip)->durationMs > 29000);

        screen->pauseByApp();
        screen->player().seek(15);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - 15) < 0.2 && !screen->playing(), 5000);
        const int live = NativePlayers::liveCount();
        view.reset();
        screen->dispose();
        QVERIFY(QDir(cacheDir).exists());
        QVERIFY(QDir(cacheDir).removeRecursively());
        QCOMPARE(NativePlayers::liveCount(), live - 1);
        const LibraryItem item = *_services->library().find(_clip);
        QVERIFY2(std::abs(item.positionMs - 15000) < 200, qPrintable(QString::number(item.positionMs)));
        screen.reset();

        auto again = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        auto view2 = show(again.get());
        QVERIFY(waitOpened(*again));
        QVERIFY(again->resumeAt());
        QVERIFY(std::abs(again->resumeAt()->count() - 15000) < 200);
        QTRY_VERIFY_WITH_TIMEOUT(again->position() >= 14.8, 5000);
        view2.reset();
        again.reset();
    }

    // The tab's snapshot slot holds the screen's picture of its video while
    // it lives; the tear-down empties it only while it still holds that
    // screen's own routine.
    void snapshotSlot() {
        const auto slot = std::make_shared<Snapshotter>();
        PlayerScreenOptions o = options();
        o.snapshotter = slot;
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_silent), o);
        QVERIFY(slot->take);
        // Nothing drawn yet: no picture.
        QVERIFY(slot->take().isNull());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        auto* video = qobject_cast<MpvVideoItem*>(findItem(view.get(), QStringLiteral("playerVideo")));
        QVERIFY(video);
        QTRY_VERIFY_WITH_TIMEOUT(video->hasFrame(), 10000);
        const QImage picture = slot->take();
        QVERIFY(!picture.isNull());
        const QSizeF size = picture.deviceIndependentSize();
        QVERIFY2(
            std::abs(size.width() - video->width()) <= 1 && std::abs(size.height() - video->height()) <= 1,
            qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
        const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
        QVERIFY2(centre.red() > 180 && centre.green() < 80, qPrintable(centre.name()));

        // Another screen took the slot over: this one's tear-down leaves it.
        o.snapshotter = slot;
        auto later = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_silent), o);
        view.reset();
        screen->dispose();
        QVERIFY(slot->take);
        later->dispose();
        QVERIFY(!slot->take);
    }

    // A new size of the video in full screen gives the window its full
    // screen and title again; outside full screen the window is left alone.
    void videoSizeInFullScreen_data() {
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("full screen") << true << QStringList{"fullscreen", "silent.mp4"};
        QTest::newRow("windowed") << false << QStringList();
    }
    void videoSizeInFullScreen() {
        QFETCH(bool, fullscreen);
        QFETCH(QStringList, calls);
        auto screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_silent), options());
        screen->setFullscreen(fullscreen);
        QCOMPARE(screen->fullscreen(), fullscreen);
        _windowCalls.clear();
        emit screen->player().videoSizeChanged();
        QCOMPARE(_windowCalls, calls);
        screen->dispose();
    }

    // Left while it still opens, with the duration known but the resume seek
    // not yet made: the stored resume point stays, not the start of the file.
    void leftWhileOpeningKeepsTheResumePoint() {
        Library& library = _services->library();
        library.touch(_clip, LibraryKind::local, std::nullopt, QStringLiteral("clip.mp4"));
        library.updateProgress(_clip, 15s, 30s);
        QTimer hold;
        hold.setSingleShot(true);
        hold.start(1h);
        FakeTranslation* fake = nullptr;
        PlayerScreenOptions o = optionsWith(fake);
        auto make = std::move(o.translation);
        o.translation = [&](PlayerScreen& s) {
            auto t = make(s);
            fake->hold = &hold;
            return t;
        };
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), o);
        auto view = show(screen.get());
        QVERIFY(fake);
        QTRY_VERIFY_WITH_TIMEOUT(fake->resolvedWith > 0 && screen->player().duration() > 0, 10000);
        QCOMPARE(screen->resumeAt(), std::optional<std::chrono::milliseconds>(15s));
        QVERIFY(!screen->sourcesSettled());
        QVERIFY(screen->position() < 10);

        view.reset();
        screen->dispose();
        QCOMPARE(library.find(_clip)->positionMs, qint64(15000));
        // The open sequence ends before the screen (and its translation) goes.
        hold.start(0);
        QTRY_VERIFY(fake->resolved);
        QCoreApplication::processEvents();
        screen.reset();
    }

    // The commands, the gestures and the feedback, on one open screen.
    void commandsAndGestures() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QSignalSpy controls(screen.get(), &PlayerScreen::controlUsed);
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing(), 5000);

        // The controls hide while playing, come back on hover, and stay while paused.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->controlsVisible(), 3000);
        screen->pointerHovered();
        QVERIFY(screen->controlsVisible());
        screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        // The hide countdown is shorter than a pause takes to land under load,
        // so hover again once paused: the countdown must not hide them now.
        screen->pointerHovered();
        QTest::qWait(500);
        QVERIFY(screen->controlsVisible());

        // Relative seeks stop at the ends and say so.
        screen->player().seek(4);
        QTRY_VERIFY(std::abs(screen->position() - 4) < 0.2);
        screen->seekBy(-10);
        QCOMPARE(screen->bubbleText(), QStringLiteral("-10 s"));
        QTRY_VERIFY(screen->position() < 0.2);
        screen->player().seek(27);
        QTRY_VERIFY(std::abs(screen->position() - 27) < 0.2);
        screen->seekBy(10);
        QCOMPARE(screen->bubbleText(), QStringLiteral("+10 s"));
        QTRY_VERIFY(screen->position() > 29.5);
        QCOMPARE(controls.count(), 2);
        QCOMPARE(controls.last().at(0).toString(), QStringLiteral("seek"));
        QTRY_VERIFY(!screen->bubbleVisible());

        // Volume is clamped, rounded, stored and unmutes; mute keeps it.
        screen->setVolume(42.5);
        QCOMPARE(screen->volume(), 43.0);
        QCOMPARE(_services->preferences().getDouble(QStringLiteral("ov.desktop.volume")), 43.0);
        screen->toggleMute();
        QCOMPARE(screen->player().propertyText("volume")->toDouble(), 0.0);
        screen->setVolume(130);
        QVERIFY(!screen->muted());
        QCOMPARE(screen->player().propertyText("volume")->toDouble(), 100.0);
        screen->toggleMute();
        screen->toggleMute();
        QCOMPARE(screen->player().propertyText("volume")->toDouble(), 100.0);

        screen->applySpeed(1.5);
        QCOMPARE(screen->player().propertyText("speed")->toDouble(), 1.5);
        screen->applyFitName(QStringLiteral("stretch"));
        QCOMPARE(*screen->player().propertyText("keepaspect"), QStringLiteral("no"));

        // Press and hold plays at double speed and gives the rate back.
        screen->player().seek(2);
        QTRY_VERIFY(std::abs(screen->position() - 2) < 0.2);
        screen->pointerDown(1, {100, 100}, Qt::LeftButton);
        QTRY_COMPARE(screen->player().propertyText("speed")->toDouble(), 2.0);
        screen->pointerUp(1, {100, 100});
        QCOMPARE(screen->player().propertyText("speed")->toDouble(), 1.5);
        QCOMPARE(screen->speed(), 1.5);

        // A drag across half the layer of a 30 s video seeks 15 s on.
        const double width = screen->layerWidth();
        QVERIFY(width > 100);
        screen->pointerDown(1, {10, 100}, Qt::LeftButton);
        screen->pointerMove(1, {40, 100});
        screen->pointerMove(1, {40 + width / 2, 100});
        QVERIFY(screen->dragTarget());
        QVERIFY(std::abs(*screen->dragTarget() - 17) < 0.1);
        QVERIFY(screen->bubbleText().startsWith(QStringLiteral("00:17 / 00:")));
        screen->pointerUp(1, {40 + width / 2, 100});
        QVERIFY(!screen->dragTarget());
        QTRY_VERIFY(std::abs(screen->position() - 17) < 0.2);

        // Spreading two fingers fills the picture; a drag that ends after
        // the pinch does not seek.
        screen->pointerDown(1, {200, 100}, Qt::LeftButton);
        screen->pointerMove(1, {240, 100});
        screen->pointerMove(1, {300, 100});
        QVERIFY(screen->dragTarget());
        screen->pointerDown(2, {360, 100}, Qt::LeftButton);
        screen->pointerMove(2, {480, 100});
        screen->pointerUp(2, {480, 100});
        screen->pointerUp(1, {300, 100});
        QCOMPARE(screen->fit(), VideoFit::cover);
        QCOMPARE(screen->bubbleText(), UiText::aspect() + QStringLiteral("：") + UiText::aspectFill());
        QVERIFY(std::abs(screen->position() - 17) < 0.5);

        // One click plays after the interval; two toggle full screen only.
        _windowCalls.clear();
        screen->pointerDown(1, {100, 100}, Qt::LeftButton);
        screen->pointerUp(1, {100, 100});
        QVERIFY(!screen->playing());
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing(), 2000);
        for (int i = 0; i < 2; ++i) {
            screen->pointerDown(1, {100, 100}, Qt::LeftButton);
            screen->pointerUp(1, {100, 100});
        }
        QVERIFY(screen->fullscreen());
        QTest::qWait(400);
        QVERIFY(screen->playing());
        QCOMPARE(_windowCalls, (QList<QString>{"fullscreen", "clip.mp4"}));

        // Back leaves full screen first, then the player; the mouse's back
        // button goes to the library.
        _exits = 0;
        screen->back();
        QVERIFY(!screen->fullscreen());
        QCOMPARE(_exits, 0);
        screen->back();
        QCOMPARE(_exits, 1);
        screen->pointerDown(1, {100, 100}, Qt::BackButton);
        QCOMPARE(_exits, 2);

        QCOMPARE(PlayerScreen::windowOwner(), screen.get());
        _windowCalls.clear();
        screen->dispose();
        QCOMPARE(_windowCalls, (QList<QString>{"windowed", "-"}));
        QCOMPARE(PlayerScreen::windowOwner(), nullptr);
        view.reset();
    }

    // Media that cannot be opened, and local names that look like protocols.
    void openOutcomes_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("state");
        QTest::newRow("a file called lavfi://x plays as a file") << "lavfi://x" << "" << "unsupported";
        QTest::newRow("a file called av://y plays as a file") << "av://y" << "" << "unsupported";
        QTest::newRow("no audio track") << "silent.mp4" << "" << "noAudio";
        QTest::newRow("missing file") << "gone.mp4"
                                      << "找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件"
                                      << "preparing";
        QTest::newRow("not a video") << "junk.mp4" << "无法播放这个视频" << "preparing";
    }

    void openOutcomes() {
        QFETCH(QString, location);
        QFETCH(QString, error);
        QFETCH(QString, state);

        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("lavfi:"))));
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("av:"))));
        QFile::copy(_clip, _dir.filePath(QStringLiteral("lavfi:/x")));
        QFile::copy(_clip, _dir.filePath(QStringLiteral("av:/y")));
        QFile junk(_dir.filePath(QStringLiteral("junk.mp4")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'j'));
        junk.close();
        // Relative names, as a command line gives them.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(_dir.path());

        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(location), options());
        auto view = show(screen.get());
        if (error.isEmpty()) {
            QVERIFY(waitOpened(*screen));
            QVERIFY(screen->durationSeconds() > 2.5);
            QVERIFY(screen->errorText().isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(screen->errorText(), orvelle::tr(error), 10000);
            QVERIFY(!screen->opened());
            QVERIFY(!screen->ticking());
        }
        QCOMPARE(screen->translateStateText(), state);
        QDir::setCurrent(previous);
    }

    // What the translation seam sees: the media id asked once the duration
    // is known, every tick, the ahead probe every 8 ticks, and the cue asked
    // at the playhead minus the caption offset.
    void translationSeam() {
        FakeTranslation* fake = nullptr;
        const PlayerScreenOptions o = optionsWith(fake);
        _services->settings().setCaptionTimeOffset(QStringLiteral("media-under-test"), 1.5);
        PlaybackSource source = PlaybackSource::localFile(_clip);
        source.policy = fastTicks();
        auto screen = std::make_unique<PlayerScreen>(*_services, source, o);
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QVERIFY(fake);
        QVERIFY(std::abs(fake->resolvedWith - 30) < 0.5);
        QCOMPARE(screen->mediaId(), std::optional<QString>(QStringLiteral("media-under-test")));
        // Signed out: the screen asks for a sign-in instead of starting.
        QCOMPARE(screen->translateState(), TranslateState::needLogin);
        // The chip, the card and the caption area say so; no session, so
        // the seek bar marks nothing and its hover text is the time alone.
        QCOMPARE(screen->videoLayer()->chipLabel(), UiText::loginToTranslate());
        QVERIFY(screen->videoLayer()->chipTappable());
        QCOMPARE(screen->statusCard()->text(), UiText::loginToTranslate());
        QCOMPARE(screen->statusCard()->buttonLabel(), UiText::signIn());
        QCOMPARE(screen->captionFeed()->captionStatusText(), UiText::loginToTranslate());
        QVERIFY(screen->captionLayerVisible());
        QVERIFY(screen->marks().empty());
        QCOMPARE(screen->seekHoverLabel(65), QStringLiteral("01:05"));

        QTRY_VERIFY_WITH_TIMEOUT(screen->ticks() >= 16, 3000);
        QVERIFY(fake->ticks >= 16);
        QVERIFY(fake->probes.size() >= 2);
        QCOMPARE(fake->probes.first(), 0);
        // The ahead probe runs on every eighth tick, and never in full screen.
        for (const int tick : fake->probeTicks)
            QCOMPARE(tick % 8, 0);
        screen->setFullscreen(true);
        QVERIFY(screen->fullscreen());
        const qsizetype windowedProbes = fake->probes.size();
        const int fullFrom = screen->ticks();
        QTRY_VERIFY_WITH_TIMEOUT(screen->ticks() >= fullFrom + 24, 3000);
        QCOMPARE(fake->probes.size(), windowedProbes);
        screen->setFullscreen(false);
        const int windowedFrom = screen->ticks();
        QTRY_VERIFY_WITH_TIMEOUT(fake->probes.size() > windowedProbes, 3000);
        QVERIFY(fake->probeTicks.last() > windowedFrom);
        QCOMPARE(fake->probeTicks.size(), fake->probes.size());

        screen->pauseByApp();
        screen->player().seek(10);
        QTRY_VERIFY(std::abs(screen->position() - 10) < 0.05 && !screen->playing());
        QTRY_VERIFY(screen->cueVisible());
        QVERIFY(std::abs(screen->captionTime() - (screen->position() - 1.5)) < 1e-6);
        QCOMPARE(screen->cueText(), QStringLiteral("cue 8"));
        QVERIFY(!fake->asked.isEmpty() && std::abs(fake->asked.last() - (screen->position() - 1.5)) < 1e-6);
        QVERIFY(screen->captionLayerVisible());
        auto* overlay = findItem(view.get(), QStringLiteral("captionOverlay"));
        QVERIFY(overlay && overlay->isVisible());
        // The overlay draws that cue, kept clear of the visible controls.
        SubtitleOverlayModel* captions = screen->captionModel();
        QTRY_VERIFY(captions->plateShown());
        QCOMPARE(captions->lines().first().toMap().value(QStringLiteral("text")).toString(), QStringLiteral("cue 8"));
        QCOMPARE(captions->liftBottom(), screen->captionBottomReserve());

        screen->toggleCaptions();
        QVERIFY(!screen->cueVisible());
        QCOMPARE(screen->bubbleText(), UiText::captionsHidden());
        QCOMPARE(screen->bubbleDetail(), UiText::captionsHiddenHint());

        screen->dispose();
        QVERIFY(fake->disposed);
        view.reset();
    }

    // The side panel's card and status line say what the chip and the
    // caption's status strip would: while it shows, neither is drawn.
    void chipAndStripGiveWayToThePanel() {
        FakeTranslation* fake = nullptr;
        const PlayerScreenOptions o = optionsWith(fake);
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), o);
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QVERIFY(fake);
        DesktopPlayerPage* page = screen->page();
        page->setWindowWidth(_window->width());
        QVERIFY(!page->panelShown());
        CaptionStatusStrip* strip = screen->captionModel()->statusStrip();

        // Translating, the current window not ready, the controls hidden: the chip stands over the video.
        emit fake->stateChanged(TranslateState::on);
        if (!screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->controlsVisible());
        QVERIFY(screen->videoLayer()->chipShown());
        QSignalSpy chipChanges(screen->videoLayer(), &PlayerVideoLayer::chipChanged);
        page->toggleDesktopPanel();
        QVERIFY(page->panelShown());
        QVERIFY(chipChanges.count() > 0);
        QVERIFY(!screen->videoLayer()->chipShown());
        page->toggleDesktopPanel();
        QVERIFY(!page->panelShown());
        QTRY_VERIFY(!screen->controlsVisible());
        QVERIFY(screen->videoLayer()->chipShown());

        // Before a session, the file's identification shows in the strip, not under the panel.
        emit fake->stateChanged(TranslateState::preparing);
        QTRY_VERIFY(strip->shown());
        QCOMPARE(strip->text(), UiText::statusIdentity());
        page->toggleDesktopPanel();
        QVERIFY(!strip->shown());
        QCOMPARE(screen->captionFeed()->captionStatusText(), UiText::statusIdentity());
        page->toggleDesktopPanel();
        QVERIFY(strip->shown());
        // Full screen hides the panel: the strip is back.
        page->toggleDesktopPanel();
        QVERIFY(!strip->shown());
        screen->setFullscreen(true);
        QVERIFY(strip->shown());
        screen->setFullscreen(false);

        screen->dispose();
        view.reset();
    }

    // A pointer resting over the playing video is no activity: the controls
    // hide, though the scene keeps repeating its hover on every new frame;
    // moving it brings them back.
    void restingPointerLetsTheControlsHide() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        if (!screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(screen->playing());
        const QPoint at(_window->width() / 2, _window->height() / 3);
        QTest::mouseMove(_window.get(), at);
        QTRY_VERIFY(screen->controlsVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!screen->controlsVisible(), 3000);
        QTest::qWait(500);  // many frames, the pointer still resting
        QVERIFY(!screen->controlsVisible());
        QTest::mouseMove(_window.get(), at + QPoint(10, 0));
        QTRY_VERIFY(screen->controlsVisible());
        screen->dispose();
        view.reset();
    }

    // The work a screen started ends with its tear-down: once disposed, no
    // task of the screen is left running, whether it was torn down opened,
    // while opening, or while the media id was still being asked for (a
    // wait of an hour that the screen gives up).
    void disposedScreenLeavesNoTask_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("opened") << QStringLiteral("opened");
        QTest::newRow("opening") << QStringLiteral("opening");
        QTest::newRow("media id under way") << QStringLiteral("media id");
    }

    void disposedScreenLeavesNoTask() {
        QFETCH(QString, when);
        QTimer hold;
        hold.setSingleShot(true);
        FakeTranslation* fake = nullptr;
        PlayerScreenOptions o = optionsWith(fake);
        auto make = std::move(o.translation);
        o.translation = [&](PlayerScreen& s) {
            auto t = make(s);
            fake->hold = &hold;
            return t;
        };
        if (when == QLatin1String("media id"))
            hold.start(1h);
        PlaybackSource source = PlaybackSource::localFile(_clip);
        source.policy = fastTicks();
        auto screen = std::make_unique<PlayerScreen>(*_services, source, o);
        auto view = show(screen.get());
        if (when == QLatin1String("opened")) {
            QVERIFY(waitOpened(*screen));
            QTRY_VERIFY(screen->ticks() >= 8);
        } else if (when == QLatin1String("media id")) {
            QTRY_VERIFY_WITH_TIMEOUT(fake->resolvedWith > 0, 10000);
        }
        QVERIFY(screen->tasks().runningCount() > 0 || when == QLatin1String("opened"));

        view.reset();
        screen->dispose();
        QVERIFY(screen->tasks().cancelled());
        const bool ended = QCoro::waitFor(screen->tasks().join(10s));
        QVERIFY2(ended, qPrintable(screen->tasks().running().join(QStringLiteral(", "))));
        QCOMPARE(screen->tasks().runningCount(), 0);
        if (when == QLatin1String("media id")) {
            QVERIFY(!fake->resolved);
            // The translation's own wait ends by itself; only then does its
            // object go with the screen.
            hold.start(0);
            QTRY_VERIFY(fake->resolved);
        }
        screen.reset();
        QCoreApplication::processEvents();
    }

    void dragTargets_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("target");
        QTest::newRow("2 hours: 90 s per width") << 7200.0 << 100.0 << 1.0 << 190.0;
        QTest::newRow("100 s: the whole media") << 100.0 << 0.0 << 1.0 << 100.0;
        QTest::newRow("179 s") << 179.0 << 0.0 << 0.5 << 89.5;
        QTest::newRow("180 s: 90 s again") << 180.0 << 0.0 << 1.0 << 90.0;
        QTest::newRow("stops at 0") << 7200.0 << 30.0 << -1.0 << 0.0;
        QTest::newRow("stops at the end") << 7200.0 << 7150.0 << 1.0 << 7200.0;
    }

    void dragTargets() {
        QFETCH(double, duration);
        QFETCH(double, from);
        QFETCH(double, fraction);
        QFETCH(double, target);
        QCOMPARE(dragSeekTarget(from, fraction * 800, 800, duration), target);
    }
};

OV_TEST_GUI_MAIN(TestPlayerScreen)
#include "test_player_screen.moc"
