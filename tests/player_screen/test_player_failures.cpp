// Stalls, playback-failure reports and the undecodable-video fallback of the
// player screen, on real libmpv in a window; the timing cases on a fake clock.

#include "app/core/app_lifecycle.h"
#include "app/core/failure_fixes.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/library.h"
#include "app/player/mpv_player.h"
#include "app/player/player_fact_providers.h"
#include "app/player/player_screen.h"
#include "app/player/undecodable_video.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/playback_telemetry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/player_view.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <qcorosignal.h>
#include <qcorotask.h>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace orvelle;
using orvelle::test::FakeClock;
using orvelle::test::findItem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QString notMediaText() { return orvelle::tr(QStringLiteral("这个文件不是视频或音频，请选择视频或音频文件")); }

// Kept out of the test class: moc misreads raw strings with quotes and braces.
const char* const kClosedFacts =
    R"({"stallState":"closed","stallVideo":false,"stallAudio":true,"stallPositionSec":12,"stallForeground":true,)"
    R"("stallVoDrops":1,"stallVoChangedSec":2})";
const char* const kBufferingFacts =
    R"({"stallState":"buffering","stallVideo":false,"stallAudio":true,"stallHwdec":"other",)"
    R"("stallError":"decode_error","stallErrorFrom":"demux","stallPositionSec":12,"stallForeground":true,)"
    R"("stallAo":true,"stallVo":false,"stallAudioPtsSec":3,"stallVoName":"libmpv","stallVoDrops":1,)"
    R"("stallVoChangedSec":2,"stallErrorHint":"decoder"})";
const char* const kPausedClock = R"({"clockPlayback":"paused"})";

struct Recorded {
    QString name;
    Json props;
};

// Opened by the test: what waits on it goes on.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// A translation whose naming of the media waits for the gate: the open
// sequence stops there until the test lets it go. It names nothing.
class HeldTranslation : public PlayerTranslation {
public:
    explicit HeldTranslation(Gate& gate) : _gate(gate) {}
    bool asked = false;

    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource, double, QString) override {
        asked = true;
        co_await qCoro(&_gate, &Gate::opened);
        co_return std::nullopt;
    }
    QCoro::Task<TranslateState> start(PlayerOpenFacts, bool) override { co_return TranslateState::off; }
    void tick(bool, double) override {}
    std::optional<Cue> cueAt(double) const override { return std::nullopt; }
    std::optional<Cue> displayCueAt(double) const override { return std::nullopt; }
    bool windowReadyHere(std::int64_t) const override { return false; }
    bool running() const override { return false; }
    void dispose() override {}

private:
    Gate& _gate;
};

}  // namespace

class TestPlayerFailures : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    QString _page;
    QString _disguised;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    std::vector<Recorded> _events;
    std::vector<Recorded> _marks;

    PlayerScreenOptions options(Clock* clock = nullptr) {
        PlayerScreenOptions o;
        o.hideDelay = 300ms;
        o.clock = clock;
        return o;
    }

    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

    static bool waitOpened(PlayerScreen& screen) {
        QSignalSpy finished(&screen, &PlayerScreen::openFinished);
        return screen.sourcesSettled() || !screen.errorText().isEmpty() || finished.wait(15000);
    }

    std::vector<Json> events(const QString& name) const {
        std::vector<Json> out;
        for (const Recorded& e : _events)
            if (e.name == name)
                out.push_back(e.props);
        return out;
    }
    std::vector<Json> marks(const QString& name) const {
        std::vector<Json> out;
        for (const Recorded& m : _marks)
            if (m.name == name)
                out.push_back(m.props);
        return out;
    }

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("tone.mp4"));
        QVERIFY(test::makeStreamClip(_clip, 30, QStringLiteral("color=c=red"), false));
        const QByteArray html = "<!DOCTYPE html>\n<html><head><title>x</title></head><body>not a video</body></html>\n";
        _page = _dir.filePath(QStringLiteral("page.html"));
        _disguised = _dir.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(writeFile(_page, html));
        QVERIFY(writeFile(_disguised, html));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        Analytics* analytics = &_services->analytics();
        analytics->setEventObserver([this](const QString& name, const Json& props) { _events.push_back({name, props}); });
        _services->metrics().setForward([this, analytics](const QString& name, const Json& props) {
            _marks.push_back({name, props});
            analytics->fromMetric(name, props);
        });
        _window = std::make_unique<QQuickWindow>();
        _window->resize(640, 360);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void init() {
        _events.clear();
        _marks.clear();
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // ---------------------------------------------------------------- pure parts

    void pauseCauses_data() {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("pauseAfterMs");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("cause");
        QTest::newRow("user, 1 s later") << "user" << 1000 << true << "user";
        QTest::newRow("user, 3 s later") << "user" << 3000 << true << "other";
        QTest::newRow("in the background") << "" << 0 << false << "background";
        QTest::newRow("app") << "app" << 2000 << true << "app";
    }
    void pauseCauses() {
        QFETCH(QString, asked);
        QFETCH(int, pauseAfterMs);
        QFETCH(bool, visible);
        QFETCH(QString, cause);
        PauseLog log;
        log.playing(true, true, 0);
        if (!asked.isEmpty())
            log.asked(asked, 100);
        log.playing(false, visible, 100 + pauseAfterMs);
        QCOMPARE(log.cause().value_or(QString()), cause);
    }

    void stallFacts_data() {
        QTest::addColumn<bool>("durationKnown");
        QTest::addColumn<bool>("buffering");
        QTest::addColumn<QString>("errorModule");
        QTest::addColumn<QString>("hwdec");
        QTest::addColumn<QString>("facts");  // the map as JSON text
        QTest::newRow("closed, nothing known")
            << false << false << "" << ""
            << kClosedFacts;
        QTest::newRow("buffering with an error and a decoder")
            << true << true << "lavf/demux" << "vaapi"
            << kBufferingFacts;
    }
    void stallFacts() {
        QFETCH(bool, durationKnown);
        QFETCH(bool, buffering);
        QFETCH(QString, errorModule);
        QFETCH(QString, hwdec);
        QFETCH(QString, facts);
        VoLog vo;
        vo.note(QStringLiteral("yes"), 1000);
        vo.note(QStringLiteral(" junk "), 1500);
        vo.note(QStringLiteral("no"), 3000);
        LocalStallState state;
        state.audio = true;
        state.durationKnown = durationKnown;
        state.buffering = buffering;
        state.position = 12.7;
        state.foreground = true;
        state.voLog = &vo;
        state.nowMs = 5000;
        if (!errorModule.isEmpty()) {
            state.errorCategory = QStringLiteral("decode_error");
            state.errorModule = errorModule;
            state.errorText = QStringLiteral("error while decoding");
            state.probe = mpvStallProbe(QStringLiteral("pulse"), QStringLiteral("3.9"), std::nullopt,
                                        QStringLiteral("maybe"), std::nullopt, QStringLiteral("no"),
                                        QStringLiteral("libmpv"), std::nullopt);
        }
        if (!hwdec.isEmpty())
            state.hwdec = hwdec;
        QCOMPARE(QString::fromStdString(localStallFacts(state).dump()), facts);
    }

    void idleReasons_data() {
        QTest::addColumn<bool>("autoTranslate");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");
        QTest::newRow("opening") << true << true << false << false << "off" << "opening";
        QTest::newRow("signed out") << true << true << true << false << "needLogin" << "need_login";
        QTest::newRow("off, asked, auto on") << true << true << true << false << "off" << "other";
        QTest::newRow("off, not asked") << true << false << true << false << "off" << "not_requested";
        QTest::newRow("off, auto off") << false << true << true << false << "off" << "auto_off";
        QTest::newRow("off, skipped") << true << true << true << true << "off" << "skipped";
    }
    void idleReasons() {
        QFETCH(bool, autoTranslate);
        QFETCH(bool, asked);
        QFETCH(bool, opened);
        QFETCH(bool, skipped);
        QFETCH(QString, status);
        QFETCH(QString, reason);
        QCOMPARE(playbackIdleBy(autoTranslate, asked, false, opened, skipped, status, false), reason);
    }

    void decodeVerdicts_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("trackKnown");
        QTest::addColumn<QString>("currentId");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("a picture") << 320 << true << "" << "recovered";
        QTest::newRow("track dropped") << 0 << true << "" << "failed";
        QTest::newRow("track still current") << 0 << true << "1" << "pending";
        QTest::newRow("no video track known") << 0 << false << "" << "pending";
    }
    void decodeVerdicts() {
        QFETCH(int, width);
        QFETCH(bool, trackKnown);
        QFETCH(QString, currentId);
        QFETCH(QString, verdict);
        QCOMPARE(videoDecodeAfterErrorName(videoDecodeVerdict(width, trackKnown, currentId)), verdict);
        QVERIFY(isVideoDecoderInitError(QStringLiteral("hwdec_failed")));
        QVERIFY(!isVideoDecoderInitError(QStringLiteral("video_decode_error")));
    }

    // Runs before any test moves the pointer over the window, which keeps the
    // controls shown.
    // A video decoder that does not exist: the picture is given up, the
    // sound plays on from the library's resume point, and the notice shows
    // over the black picture.
    void undecodableVideoPlaysItsSound() {
        _services->library().touch(_clip, LibraryKind::local, std::nullopt, QStringLiteral("tone.mp4"));
        _services->library().updateProgress(_clip, 15s, 30s);
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        // No decoder for the picture; the sound goes to the null output (the
        // test machine has no sound device).
        screen->player().setPropertyText(QStringLiteral("vd"), QStringLiteral("no-such-decoder,-"));
        screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QTRY_VERIFY_WITH_TIMEOUT(marks(QStringLiteral("video_decode")).size() >= 2, 20000);
        const auto decode = marks(QStringLiteral("video_decode"));
        QCOMPARE(decode[0].value("outcome", ""), "failed");
        QCOMPARE(decode[0].value("error", ""), "video_codec_unsupported");
        QCOMPARE(decode[1].value("outcome", ""), "audio_only");
        QVERIFY(screen->pictureUndecodable());
        QCOMPARE(events(QStringLiteral("app_playback_failed")).size(), size_t(1));
        QVERIFY(screen->errorText().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(screen->playing() && screen->position() >= 15, 10000);
        QCOMPARE(screen->player().propertyText(QStringLiteral("vid")).value_or(QString()), QStringLiteral("no"));
        QVERIFY(screen->player().propertyText(QStringLiteral("aid")).value_or(QStringLiteral("no")) !=
                QStringLiteral("no"));

        QQuickItem* notice = findItem(view.get(), QStringLiteral("undecodableNotice"));
        QVERIFY(notice);
        // The controls hide after a moment without activity while playing.
        screen->videoLayer()->scheduleHide();
        QTRY_VERIFY2_WITH_TIMEOUT(!screen->controlsVisible() && notice->isVisible(),
                                  qPrintable(QStringLiteral("controls %1, notice %2, playing %3 at %4")
                                                 .arg(screen->controlsVisible())
                                                 .arg(notice->isVisible())
                                                 .arg(screen->playing())
                                                 .arg(screen->position())),
                                  20000);
        const QImage shot = _window->grabWindow();
        shot.save(QDir::current().filePath(QStringLiteral("player_undecodable_notice.png")));
        const double at = screen->position();
        QTRY_VERIFY_WITH_TIMEOUT(screen->position() > at + 0.5, 5000);
        view.reset();
    }

    // The picture is dropped while libmpv plays on with the sound and never
    // goes idle: the file is not reloaded, and the open sequence, which
    // waited for the reload, puts playback at the resume point itself.
    void undecodablePictureOfAPlayingFileIsNotReloaded() {
        _services->library().touch(_clip, LibraryKind::local, std::nullopt, QStringLiteral("tone.mp4"));
        _services->library().updateProgress(_clip, 15s, 30s);
        FakeClock clock;
        Gate gate;
        HeldTranslation* held = nullptr;
        PlayerScreenOptions o = options(&clock);
        o.translation = [&gate, &held](PlayerScreen&) {
            auto translation = std::make_unique<HeldTranslation>(gate);
            held = translation.get();
            return translation;
        };
        auto screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        QSignalSpy reloaded(screen.get(), &PlayerScreen::audioOnlyReloadDone);
        auto view = show(screen.get());
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(held && held->asked && screen->videoTrack() && screen->player().width() > 0,
                                 15000);
        // The picture goes as a failed decoder's would: no size and no
        // current video track, while the sound plays on.
        screen->player().setPropertyText(QStringLiteral("vid"), QStringLiteral("no"));
        QTRY_COMPARE_WITH_TIMEOUT(screen->player().width(), 0, 5000);
        emit screen->player().logMessage(QStringLiteral("vd"), QStringLiteral("error"),
                                         QStringLiteral("Failed to initialize a decoder for codec 'h264'."));
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(50ms), screen->audioOnlyReloading()), 10000);
        QCOMPARE(marks(QStringLiteral("video_decode")).size(), size_t(1));
        QCOMPARE(marks(QStringLiteral("video_decode"))[0].value("outcome", ""), "failed");

        // The open goes on to the resume point and waits for the reload,
        // whose polls find the core playing every time.
        emit gate.opened();
        QTest::qWait(300);
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(250ms), reloaded.size() == 1), 15000);
        QCOMPARE(marks(QStringLiteral("video_decode")).size(), size_t(1));
        QVERIFY(screen->pictureUndecodable());
        QVERIFY(screen->errorText().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(screen->position() >= 15, 10000);
        QVERIFY(screen->playing());
        view.reset();
        screen->dispose();
    }

    // A picture-only file without a decoder for its picture: libmpv gives
    // the file up and goes idle, so the screen reloads it without its
    // picture. That load never comes; 10 s on, the reload is a failure and
    // the screen says the video cannot be played.
    void audioOnlyReloadThatNeverLoadsFails() {
        const QString pictureOnly = _dir.filePath(QStringLiteral("picture-only.mp4"));
        QVERIFY(test::runTool(QStringLiteral("ffmpeg"),
                              {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("color=c=red:s=320x240:d=10:r=25"), "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", pictureOnly}));
        FakeClock clock;
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(pictureOnly),
                                                     options(&clock));
        screen->player().setPropertyText(QStringLiteral("vd"), QStringLiteral("no-such-decoder,-"));
        auto view = show(screen.get());
        QVERIFY(view);
        // The verdict is polled on the test's clock.
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(50ms), !marks(QStringLiteral("video_decode")).empty()),
                                 20000);
        QCOMPARE(marks(QStringLiteral("video_decode"))[0].value("outcome", ""), "failed");
        // The picture is switched off right before the reopen, whose wait
        // starts with it.
        QTRY_COMPARE_WITH_TIMEOUT(screen->player().propertyText(QStringLiteral("vid")).value_or(QString()),
                                  QStringLiteral("no"), 10000);
        clock.advance(9'000ms);
        QCOMPARE(marks(QStringLiteral("video_decode")).size(), size_t(1));
        QVERIFY(screen->audioOnlyReloading());
        clock.advance(1'000ms);
        QTRY_COMPARE(marks(QStringLiteral("video_decode")).size(), size_t(2));
        const Json failed = marks(QStringLiteral("video_decode"))[1];
        QCOMPARE(failed.value("outcome", ""), "audio_only_failed");
        QVERIFY2(QString::fromStdString(failed.value("name", "")).endsWith(QStringLiteral("TimeoutError")),
                 failed.dump().c_str());
        QVERIFY(!screen->audioOnlyReloading());
        QVERIFY(!screen->pictureUndecodable());
        QCOMPARE(screen->errorText(), UiText::playbackError());
        view.reset();
        screen->dispose();
    }

    // ---------------------------------------------------------------- stalls

    // Buffering that ends after 999 ms marks nothing; from 1000 ms on it is
    // "player_stall"; the tear-down closes a running stall with "ended" false.
    void stallMarks_data() {
        QTest::addColumn<int>("ms");
        QTest::addColumn<bool>("byTearDown");
        QTest::addColumn<bool>("marked");
        QTest::newRow("999 ms") << 999 << false << false;
        QTest::newRow("1000 ms") << 1000 << false << true;
        QTest::newRow("closed by the tear-down") << 1500 << true << true;
    }
    void stallMarks() {
        QFETCH(int, ms);
        QFETCH(bool, byTearDown);
        QFETCH(bool, marked);
        FakeClock clock;
        PlayerScreenOptions o = options(&clock);
        o.videoSurfaceWait = 100ms;
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_page), std::move(o));
        // The open has failed: the screen's listeners are in place.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->errorText().isEmpty(), 15000);
        emit screen->player().bufferingChanged(true);
        clock.advance(std::chrono::milliseconds(ms));
        if (byTearDown)
            screen->dispose();
        else
            emit screen->player().bufferingChanged(false);
        const auto stalls = marks(QStringLiteral("player_stall"));
        QCOMPARE(stalls.size(), size_t(marked ? 1 : 0));
        if (marked) {
            QCOMPARE(stalls[0].value("ms", 0), ms);
            QCOMPARE(stalls[0].value("ended", true), !byTearDown);
            QCOMPARE(QString::fromStdString(stalls[0].value("file", "")), QStringLiteral("page.html"));
            QVERIFY(stalls[0].contains("position") && stalls[0].contains("buffer"));
        }
    }

    // ---------------------------------------------------------------- failure reports

    // A file that is no video: the red banner says so, one report goes out,
    // and the banner's close button clears it. A second "open" failure sends
    // nothing; a "decode" failure after it sends one.
    void notMediaFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("page.html") << "page.html";
        QTest::newRow("an HTML page named clip.mp4") << "clip.mp4";
    }
    void notMediaFiles() {
        QFETCH(QString, name);
        auto screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_dir.filePath(name)), options());
        auto view = show(screen.get());
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(screen->errorText(), notMediaText(), 15000);
        auto failed = events(QStringLiteral("app_playback_failed"));
        QCOMPARE(failed.size(), size_t(1));
        QCOMPARE(failed[0].value("stage", ""), "open");
        QCOMPARE(failed[0].value("errorName", ""), "unrecognized_format");
        QCOMPARE(failed[0].value("source", ""), "local");
        QCOMPARE(failed[0].value("durationKnown", true), false);
        QCOMPARE(failed[0].value("fileHeaderKind", ""), "html");

        QQuickItem* banner = findItem(view.get(), QStringLiteral("errorBanner"));
        QVERIFY(banner && banner->isVisible());
        QTRY_VERIFY(banner->height() > 0);
        const QImage shot = _window->grabWindow();
        shot.save(QDir::current().filePath(QStringLiteral("player_not_media_%1.png").arg(QTest::currentDataTag())
                                               .replace(QLatin1Char(' '), QLatin1Char('_'))));
        const QPointF inside = banner->mapToScene(QPointF(8, banner->height() / 2));
        const QColor colour = shot.pixelColor(inside.toPoint());
        QVERIFY2(colour.red() > 150 && colour.green() < 100 && colour.blue() < 100, qPrintable(colour.name()));
        QVERIFY(banner->y() >= 56 && banner->x() >= 16);

        QQuickItem* close = findItem(view.get(), QStringLiteral("errorBannerClose"));
        QVERIFY(close);
        QTest::mouseClick(_window.get(), Qt::LeftButton, {},
                          close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
        QTRY_VERIFY(screen->errorText().isEmpty());
        QVERIFY(!banner->isVisible());

        screen->_trackPlaybackFailed(QStringLiteral("open"), QStringLiteral("open_failed"), false);
        screen->_trackPlaybackFailed(QStringLiteral("decode"), QStringLiteral("decode_error"), true);
        QTRY_COMPARE(events(QStringLiteral("app_playback_failed")).size(), size_t(2));
        QTest::qWait(200);
        failed = events(QStringLiteral("app_playback_failed"));
        QCOMPARE(failed.size(), size_t(2));
        QCOMPARE(failed[1].value("stage", ""), "decode");
        view.reset();
    }

    // A window failure that a newer version fixes: the player takes the fix
    // and shows its notice, once per fix; in full screen it leaves it.
    void failureFixNotice_data() {
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<int>("shown");
        QTest::newRow("windowed") << false << 1;
        QTest::newRow("full screen") << true << 0;
    }
    void failureFixNotice() {
        QFETCH(bool, fullscreen);
        QFETCH(int, shown);
        FailureFixes* fixes = _services->failureFixes();
        QVERIFY(fixes);
        const QString code = QStringLiteral("fixed_code_%1").arg(QTest::currentDataTag()).replace(' ', '_');
        fixes->setLookup([code](const QString& failed, const std::optional<QString>& source,
                                const std::optional<QString>&) -> std::optional<UpdateFix> {
            if (failed != code)
                return std::nullopt;
            return UpdateFix{code, QStringLiteral("9.9.9"), source, std::nullopt};
        });
        const auto restore = qScopeGuard([fixes] { fixes->setLookup({}); });
        QList<QString> notices;
        PlayerScreenOptions o = options();
        // As the shell's notice does: a shown fix is not noticed again in this run.
        o.showFailureFix = [&notices, fixes](const PendingFix& pending) {
            notices << pending.fix.code;
            fixes->shown(pending.fix);
        };
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        QVERIFY(waitOpened(*screen));
        if (fullscreen)
            screen->setFullscreen(true);
        fixes->failed(true, code, QStringLiteral("local"));
        QTest::qWait(200);
        fixes->failed(true, code, QStringLiteral("local"));
        QTest::qWait(200);
        QCOMPARE(notices.size(), shown);
        if (shown)
            QCOMPARE(notices[0], code);
        screen->setFullscreen(false);
        screen->dispose();
    }

    // ---------------------------------------------------------------- providers

    // libmpv's core is held while it sets up its audio output (a named pipe
    // that nobody reads yet), as it is while a file opens: the stall probe
    // asks without waiting for the core, and takes its answer once the core
    // is free again.
    void stallProbeNeverWaitsForTheCore() {
        const QString fifo = _dir.filePath(QStringLiteral("held-output.pcm"));
        QFile::remove(fifo);
        const QByteArray fifoPath = QFile::encodeName(fifo);
        QCOMPARE(::mkfifo(fifoPath.constData(), 0600), 0);
        // Frees the core after a while in any case, so that a screen that
        // waits for it is not held for ever; then reads the sound away.
        std::atomic<bool> freeNow{false};
        std::atomic<bool> freedByWatchdog{false};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            for (int i = 0; i < 160 && !freeNow; ++i)
                std::this_thread::sleep_for(50ms);
            if (!freeNow)
                freedByWatchdog = true;
            const int fd = ::open(fifoPath.constData(), O_RDONLY | O_NONBLOCK);
            char buffer[65536];
            while (!done) {
                if (fd < 0 || ::read(fd, buffer, sizeof buffer) <= 0)
                    std::this_thread::sleep_for(5ms);
            }
            if (fd >= 0)
                ::close(fd);
        });
        const auto joinReader = qScopeGuard([&] {
            freeNow = true;
            done = true;
            reader.join();
        });

        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("pcm"));
        screen->player().setPropertyText(QStringLiteral("ao-pcm-file"), fifo);
        auto view = show(screen.get());
        screen->setPlaybackPlayed([] { return std::optional<double>(0.0); });
        // The file is open; its audio output is being set up and cannot be.
        QTRY_VERIFY_WITH_TIMEOUT(screen->player().duration() > 0 || freedByWatchdog, 15000);
        QTest::qWait(500);
        // The core answers nothing while it is held.
        bool coreAnswered = false;
        auto asking = [](MpvPlayer& player, bool& answered) -> QCoro::Task<> {
            co_await player.readPropertyText(QStringLiteral("pid"));
            answered = true;
        }(screen->player(), coreAnswered);
        screen->_readHwdecWhileStalled();
        QTest::qWait(300);
        QVERIFY2(!freedByWatchdog, "the screen waited for libmpv's core");
        QVERIFY2(!coreAnswered, "libmpv's core was not held");

        freeNow = true;
        QTRY_VERIFY_WITH_TIMEOUT(coreAnswered, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->localStallProbe().has_value(), 10000);
        screen->dispose();
    }

    void providers() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        // The test machine has no sound device: the sound goes to the null output.
        screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing() && screen->player().width() > 0, 10000);
        QCOMPARE(screen->_pauseFacts(0), std::optional<QString>());

        // Paused by the user: the user's pause, whatever was played.
        screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        QCOMPARE(screen->_pauseFacts(0.2).value_or(QString()), QStringLiteral("user"));
        // A pause nobody asked for: "never_played" below one whole second played.
        screen->pauseLog().playing(true, true, 0);
        screen->pauseLog().playing(false, true, 10'000);
        QCOMPARE(screen->_pauseFacts(0.9).value_or(QString()), QStringLiteral("never_played"));
        QCOMPARE(screen->_pauseFacts(1.0).value_or(QString()), QStringLiteral("other"));

        const PlaybackSample sample = screen->_playbackSample(4.5);
        const AppLifecycle* lifecycle = _services->appLifecycle();
        // Only a hidden or minimised window is not watched; losing the focus is not enough.
        QCOMPARE(sample.foreground, !lifecycle || lifecycle->state() == AppLifecycleState::resumed ||
                                        lifecycle->state() == AppLifecycleState::inactive);
        QCOMPARE(sample.playing, false);
        QCOMPARE(sample.translating, false);
        QCOMPARE(sample.ended, false);
        QCOMPARE(sample.buffering, false);
        QCOMPARE(sample.position, 4.5);
        QCOMPARE(sample.rate, 1.0);
        QCOMPARE(screen->_playbackSample(4.5, true).ended, true);
        QCOMPARE(QString::fromStdString(screen->_abandonClock(nullptr)->dump()),
                 QString::fromLatin1(kPausedClock));
        // Signed out: nothing is translated because nobody is signed in... or
        // nothing names the media here.
        QVERIFY(screen->_idleFacts().has_value());

        // The decoder probe reads once while nothing has played.
        screen->setPlaybackPlayed([] { return std::optional<double>(0.0); });
        // The playback ticker reads too, at most once every 3 s: the read
        // that follows the loaded file may come from either. The open no
        // longer waits for libmpv's video output, so it is waited for here.
        QTRY_COMPARE_WITH_TIMEOUT(screen->player().propertyText(QStringLiteral("vo-configured")),
                                  std::optional<QString>(QStringLiteral("yes")), 5000);
        // A read taken before the output was configured (on a slow machine)
        // is replaced by the next one, 3 s on.
        const auto outputSeen = [&screen] {
            screen->_readHwdecWhileStalled();
            return screen->localStallProbe() && screen->localStallProbe()->vo == std::optional<bool>(true);
        };
        QTRY_VERIFY_WITH_TIMEOUT(outputSeen(), 10'000);
        QVERIFY(screen->hwdecCurrent().has_value());

        // A libmpv error line reaches the stall facts by its category; its
        // text leaves the machine only scrubbed.
        emit screen->player().logMessage(QStringLiteral("ffmpeg"), QStringLiteral("error"),
                                         QStringLiteral("Cannot open /home/alice/films/x.mp4?token=abc123secret"));
        Json facts = screen->_localStallFacts();
        QCOMPARE(facts.value("stallState", ""), "paused");
        QCOMPARE(facts.value("stallVideo", false), true);
        QCOMPARE(facts.value("stallAudio", false), true);
        QCOMPARE(facts.value("stallError", ""), "open_failed");
        QCOMPARE(facts.value("stallErrorFrom", ""), "ffmpeg");
        const auto logs = marks(QStringLiteral("mpv_log"));
        QVERIFY(!logs.empty());
        const QString logged = QString::fromStdString(logs.back().dump());
        QVERIFY2(!logged.contains(QLatin1String("alice")) && !logged.contains(QLatin1String("abc123secret")),
                 qPrintable(logged));
        QVERIFY(!QString::fromStdString(facts.dump()).contains(QLatin1String("alice")));

        // File facts for the open report.
        Json fileFacts = QCoro::waitFor(screen->_localFileFacts(_clip));
        QCOMPARE(fileFacts.value("durationSec", 0), 30);
        QCOMPARE(fileFacts.value("videoCodec", ""), "h264");
        QCOMPARE(fileFacts.value("audioCodec", ""), "aac");
        QVERIFY(fileFacts.contains("sizeMiB"));

        // A disposed player: every reading is absent, nothing raises.
        view.reset();
        screen->dispose();
        facts = screen->_localStallFacts();
        QCOMPARE(facts.value("stallAudio", true), false);
        QCOMPARE(screen->_idleFacts(), std::optional<QString>());
        QCOMPARE(screen->_abandonClock(nullptr), std::optional<Json>());
        fileFacts = QCoro::waitFor(screen->_localFileFacts(_clip));
        QVERIFY(!fileFacts.contains("videoCodec"));
    }

    // ---------------------------------------------------------------- decoder failures

    // A decoder-start error after which the picture is there: "recovered",
    // and no failure report.
    void decoderErrorThatRecovers() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        auto view = show(screen.get());
        QVERIFY(waitOpened(*screen));
        QTRY_VERIFY_WITH_TIMEOUT(screen->player().width() > 0, 10000);
        emit screen->player().logMessage(QStringLiteral("vd"), QStringLiteral("error"),
                                         QStringLiteral("Failed to initialize a decoder for codec 'h264'."));
        QTRY_COMPARE_WITH_TIMEOUT(marks(QStringLiteral("video_decode")).size(), size_t(1), 5000);
        QCOMPARE(marks(QStringLiteral("video_decode"))[0].value("outcome", ""), "recovered");
        QCOMPARE(marks(QStringLiteral("video_decode"))[0].value("error", ""), "video_codec_unsupported");
        QTest::qWait(300);
        QVERIFY(events(QStringLiteral("app_playback_failed")).empty());
        QVERIFY(!screen->pictureUndecodable());
        view.reset();
    }

    // A decoder-start error while the media never gets a duration: after
    // 20 s the open failure and the playback error.
    void decoderErrorWithoutDuration() {
        FakeClock clock;
        PlayerScreenOptions o = options(&clock);
        // No view: the open waits for a video surface and no duration comes.
        o.videoSurfaceWait = 60s;
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        QTest::qWait(1000);
        emit screen->player().logMessage(QStringLiteral("vd"), QStringLiteral("error"),
                                         QStringLiteral("Failed to initialize a decoder for codec 'h264'."));
        // A second one while the first is settling is ignored.
        emit screen->player().logMessage(QStringLiteral("vd"), QStringLiteral("error"),
                                         QStringLiteral("hardware decoding failed"));
        clock.advance(19'000ms);
        QVERIFY(screen->errorText().isEmpty());
        clock.advance(1'500ms);
        QCOMPARE(screen->errorText(), UiText::playbackError());
        QTRY_COMPARE(events(QStringLiteral("app_playback_failed")).size(), size_t(1));
        const Json failed = events(QStringLiteral("app_playback_failed"))[0];
        QCOMPARE(failed.value("stage", ""), "open");
        QCOMPARE(failed.value("errorName", ""), "video_codec_unsupported");
        QCOMPARE(failed.value("durationKnown", true), false);
        QVERIFY(marks(QStringLiteral("video_decode")).empty());
        screen->dispose();
    }

};

OV_TEST_GUI_MAIN(TestPlayerFailures)
#include "test_player_failures.moc"
