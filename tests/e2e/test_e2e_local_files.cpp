// The whole program opening local files, end to end: the host's window and
// channels with App started in process as the host starts it, signed in by a
// token kept in a real Secret Service, against the fake Orvelle service on a
// loopback port. One start of the program opens, one after another as the
// system asks the host to:
// - an MKV with a tone and an English text track: the track's cues go to the
//   service window by window, cut at 30 s, no audio is uploaded, and the
//   overlay draws the translated cue (grab kept as e2e-local-track.png);
// - an MP4 beside "movie.srt": the sidecar is translated under a sidecar id,
//   and declaring the video's language restarts it under a new one;
// - a video without audio but with a track: translated, not "noAudio";
// - an MKV whose track is broken: "track_read_error" is written to the
//   diagnostics log and the audio is translated instead;
// - a file that is not there when the player opens it: the service gets one failure
//   scene ("player_open", "open", "local_source_missing") holding no part
//   of the path;
// - an HTML page, named page.html or clip.mp4: the red banner says it is no
//   video (grab kept as e2e-not-media-*.png), exactly one
//   "app_playback_failed" reaches the service, and the banner's close button
//   clears it.

#include "app/core/dev_config.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_tracks.h"
#include "app/player/session_translation.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/failure_scenes.h"
#include "app/translation/translation_session.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <future>
#include <memory>
#include <vector>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = QStringLiteral("tok-e2e-local-4c19");
const QString kTarget = QStringLiteral("fr");
constexpr int kSeconds = 45;
const QString kSidecarPrefix = QStringLiteral("private-sidecar:sidecar-v1:sha256:");

TranslationSession* session(PlayerScreen& screen) {
    auto* translation = qobject_cast<SessionTranslation*>(screen.translation());
    return translation ? translation->session() : nullptr;
}

}  // namespace

class TestE2eLocalFiles : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _tone, _sidecarVideo, _mute, _corrupt;
    FakeService _fake;
    FakeJobService _jobs{_fake};
    QList<Json> _events;
    QList<QByteArray> _eventBodies;
    std::unique_ptr<HostedApp> _app;
    AppServices* _services = nullptr;

    // The player the shell shows for `path` once its sources are settled
    // (or its open failed); null when none came.
    PlayerScreen* open(const QString& path) {
        _app->host.openFiles({path});
        return _app->waitForPlayer(
            [&path](PlayerScreen* screen) {
                return screen->source().location == path &&
                       (screen->sourcesSettled() || !screen->errorText().isEmpty());
            },
            60'000);
    }

    qsizetype uploadsOf(const QString& mediaId) const {
        qsizetype n = 0;
        for (const FakeUpload& upload : _jobs.uploads())
            n += upload.params.value("mediaId") == mediaId;
        return n;
    }

    QList<Json> named(const std::string& name) const {
        QList<Json> out;
        for (const Json& event : _events)
            if (event.value("n", std::string()) == name)
                out << event;
        return out;
    }

    // Sends the events queue and awaits every send of the hub under way.
    bool sendQueuedEvents() {
        QCoro::Task<> flushing = _services->analytics().flush();
        if (settleVoid(flushing))
            return false;
        QCoro::Task<bool> sending = _services->analytics().tasks().join(std::chrono::seconds(30));
        const Settled<bool> sent = settle(sending);
        return sent.value && *sent.value;
    }

    QList<Json> scenes() const {
        QList<Json> out;
        for (const Json& event : _events)
            if (event.value("n", std::string()) == "app_failure_scene")
                out << event;
        return out;
    }

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");

        const QString srt = _dir.filePath(QStringLiteral("track.srt"));
        QVERIFY(writeFile(srt, kTrackSrt));
        // The files are made side by side: each ffmpeg run is mostly a wait for one core.
        std::vector<std::future<bool>> making;
        const auto make = [&making](const QString& path, bool audio, const QStringList& subtitles = {},
                                    const QStringList& languages = {},
                                    const QString& picture = QStringLiteral("color=c=blue:s=160x90:r=5")) {
            making.push_back(std::async(std::launch::async, [=] {
                return makeTrackVideo(path, kSeconds, audio, subtitles, languages, picture);
            }));
        };
        _tone = _dir.filePath(QStringLiteral("tone.mkv"));
        make(_tone, true, {srt}, {"eng"}, QStringLiteral("color=c=0x3060c0:s=320x180:r=5"));
        _mute = _dir.filePath(QStringLiteral("mute.mkv"));
        make(_mute, false, {srt}, {"eng"});
        const QString marked = _dir.filePath(QStringLiteral("marked.srt"));
        QVERIFY(writeFile(marked, "1\n00:00:01,000 --> 00:00:03,000\nBROKENTEXTHERE\n"));
        _corrupt = _dir.filePath(QStringLiteral("corrupt.mkv"));
        make(_corrupt, true, {marked}, {"eng"});
        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("side")));
        _sidecarVideo = _dir.filePath(QStringLiteral("side/movie.mp4"));
        make(_sidecarVideo, true);
        QVERIFY(writeFile(_dir.filePath(QStringLiteral("side/movie.srt")), kTrackSrt));
        bool made = true;
        for (std::future<bool>& one : making)
            made = one.get() && made;
        QVERIFY(made);
        QVERIFY(spoilText(_corrupt, "BROKENTEXTHERE"));

        // ---- the service: jobs, the account, and the events endpoint
        _jobs.requireToken(kToken);
        serveAccount(_fake, kToken);
        recordEvents(_fake, _events, &_eventBodies);
        const QString stored = keepTokenInKeyring(_fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        // ---- the program, signed in, its target language chosen
        _app = std::make_unique<HostedApp>();
        QVERIFY(_app->start());
        _services = _app->shownServices();
        QVERIFY(_services);
        QVERIFY(_services->auth().signedIn());
        _services->settings().setTargetLanguage(kTarget);
    }

    void cleanupTestCase() {
        HostedApp::end(_app);
    }

    // The file's English track goes to the service window by window, cut at
    // 30 s; no audio is uploaded; the translated cue is drawn over the video.
    void embeddedTrackIsTranslatedAndDrawn() {
        PlayerScreen* screen = open(_tone);
        QVERIFY(screen);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        const PlayerTracks& tracks = screen->tracks();
        QCOMPARE(tracks.embeddedTracks.size(), std::size_t(1));
        const QString expected =
            *screen->baseMediaId() + QStringLiteral(".t") + QString::number(tracks.embeddedTracks.front().id);
        QCOMPARE(screen->mediaId(), std::optional(expected));
        QTRY_VERIFY_WITH_TIMEOUT(!_jobs.trackSubmissionsOf(expected).isEmpty(), 30'000);
        screen->mpv()->seek(screen->userSeek(31, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(_jobs.trackSubmissionsOf(expected).size() >= 2, 30'000);
        // The muxer may shift every time a little; the cut stays at 30 s.
        const double shift = (tracks.embeddedTracks.front().cues.front().startMs - 1000) / 1000.0;
        QVERIFY(std::abs(shift) < 0.1);
        const auto at = [shift](double seconds) { return QString::number(seconds + shift, 'g', 10); };
        QCOMPARE(_jobs.submittedTrackCues(expected, 0),
                 (QStringList{at(1) + "-" + at(3) + " Hello from the track", at(29) + "-30 Across the boundary"}));
        QCOMPARE(_jobs.submittedTrackCues(expected, 30),
                 (QStringList{"30-" + at(31) + " Across the boundary", at(40) + "-" + at(42) + " Second window line"}));
        QCOMPARE(uploadsOf(expected) + uploadsOf(*screen->baseMediaId()), 0);

        // Paused inside the first cue: the service's translation is drawn.
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        screen->mpv()->seek(screen->userSeek(1.5 + shift, QStringLiteral("bar")));
        QTRY_COMPARE_WITH_TIMEOUT(screen->cueText(), kTarget + QStringLiteral(": Hello from the track"), 15'000);
        QQuickItem* plate = findItem(_app->window.contentItem(), "captionPlate");
        QVERIFY(plate);
        QTRY_VERIFY(plate->isVisible() && plate->width() > 0 && plate->height() > 0);
        QTest::qWait(500);  // the box's glide into place
        const QImage grab = _app->window.grabWindow();
        QVERIFY(!grab.isNull());
        QVERIFY(QDir().mkpath(QStringLiteral(OV_E2E_ARTIFACT_DIR)));
        const QString shot = QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath(QStringLiteral("e2e-local-track.png"));
        QVERIFY2(grab.save(shot), qPrintable(shot));
        // Text is drawn in the box: bright pixels where the picture is a dark blue.
        const qreal dpr = grab.devicePixelRatio();
        const QRect box = plate->mapRectToScene(QRectF(0, 0, plate->width(), plate->height())).toRect();
        const QRect pixels = QRect(int(box.left() * dpr), int(box.top() * dpr), int(box.width() * dpr),
                                   int(box.height() * dpr)) &
                             grab.rect();
        QVERIFY(!pixels.isEmpty());
        int bright = 0;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x) {
                const QRgb p = grab.pixel(x, y);
                bright += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
            }
        QVERIFY2(bright > 20, "no caption text drawn in the box");
    }

    // The SRT beside an MP4 without text tracks is translated under a sidecar
    // id; declaring the video's language in the settings restarts it under a new one.
    void sidecarIsTranslatedAndRestartedForTheLanguage() {
        PlayerScreen* screen = open(_sidecarVideo);
        QVERIFY(screen);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        const QString first = screen->mediaId().value_or(QString());
        QVERIFY2(first.startsWith(kSidecarPrefix), qPrintable(first));
        QTRY_VERIFY_WITH_TIMEOUT(!_jobs.trackSubmissionsOf(first).isEmpty(), 30'000);
        QCOMPARE(_jobs.submittedTrackCues(first, 0), (QStringList{"1-3 Hello from the track", "29-30 Across the boundary"}));

        AppSettings& settings = _services->settings();
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QStringLiteral("en"));
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && session(*screen)->mediaId() != first, 10'000);
        const QString second = session(*screen)->mediaId();
        QVERIFY2(second.startsWith(kSidecarPrefix), qPrintable(second));
        QCOMPARE(screen->mediaId(), std::optional(second));
        QCOMPARE(screen->translateStateText(), QStringLiteral("on"));
        QTRY_VERIFY_WITH_TIMEOUT(!_jobs.trackSubmissionsOf(second).isEmpty(), 30'000);
        QCOMPARE(uploadsOf(first) + uploadsOf(second), 0);
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QString());
    }

    // Without audio, a text track still translates.
    void trackWithoutAudioTranslates() {
        PlayerScreen* screen = open(_mute);
        QVERIFY(screen);
        QVERIFY(!screen->hasAudio());
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        QVERIFY(session(*screen) && session(*screen)->material());
        QTRY_VERIFY_WITH_TIMEOUT(!_jobs.trackSubmissionsOf(*screen->mediaId()).isEmpty(), 30'000);
    }

    // A broken track is written to the diagnostics log as "track_read_error"
    // and the audio is recognised instead.
    void brokenTrackIsLoggedAndTheAudioTranslated() {
        PlayerScreen* screen = open(_corrupt);
        QVERIFY(screen);
        QVERIFY(screen->tracks().readFailed);
        QCOMPARE(screen->mediaId(), screen->baseMediaId());
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(uploadsOf(*screen->mediaId()) > 0, 60'000);

        QCoro::Task<QString> locating = DevConfig::configDir();
        const auto dir = settle(locating);
        QVERIFY2(dir.value, qPrintable(describe(dir.error)));
        QFile log(QDir(*dir.value).filePath(QStringLiteral("ov-diagnostics.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QByteArray line;
        for (const QByteArray& l : log.readAll().split('\n'))
            if (l.contains(" OVMETRIC ") && l.contains("\"track_read_error\""))
                line = l;
        QVERIFY2(!line.isEmpty(), "no track_read_error in the diagnostics log");
        QVERIFY2(line.contains("\"kind\":\"orvelle::FormatError\""), line.constData());
    }

    // A file that is not there when the player opens it: one failure scene
    // reaches the service, carrying codes only.
    void missingFileSendsOneFailureScene() {
        const QString folder = _dir.filePath(QStringLiteral("holiday-folder"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/secret beach.mp4");

        PlayerScreen* screen = open(path);
        QVERIFY(screen);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->errorText().isEmpty(), 20'000);
        const auto fromOpen = [this] {
            QList<Json> out;
            for (const Json& scene : scenes())
                if (scene.value("p", Json::object()).value("operation", std::string()) == "player_open")
                    out << scene;
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!fromOpen().isEmpty(), 30'000);
        // Only a scene still queued is ever sent, and the service's answer
        // takes it off the queue: once none is left there and no delivery
        // runs, a scene sent twice has shown.
        FailureSceneReporter* reporter = _services->failureScenes();
        QVERIFY(reporter);
        const auto queuedFromOpen = [reporter] {
            for (const Json& row : reporter->rows())
                if (row.value("event", Json::object())
                        .value("p", Json::object())
                        .value("operation", std::string()) == "player_open")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!queuedFromOpen(), 30'000);
        QCoro::Task<bool> delivering = reporter->tasks().join(std::chrono::seconds(30));
        const Settled<bool> delivered = settle(delivering);
        QVERIFY(delivered.value && *delivered.value);
        const QList<Json> sent = fromOpen();
        QCOMPARE(sent.size(), 1);
        const Json p = sent.first().value("p", Json::object());
        QCOMPARE(p.value("stage", std::string()), std::string("open"));
        QCOMPARE(p.value("causeCode", std::string()), std::string("local_source_missing"));
        QCOMPARE(p.value("failureCode", std::string()), std::string("source_unavailable"));
        for (const QByteArray& body : std::as_const(_eventBodies)) {
            if (!body.contains("app_failure_scene"))
                continue;
            for (const char* piece : {"holiday", "secret", "beach", ".mp4"})
                QVERIFY2(!body.contains(piece), piece);
        }
    }

    // A page saved from the web is no video, whatever its name says.
    void notMediaFileShowsTheBannerAndReportsOnce_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("page.html") << QStringLiteral("page.html");
        QTest::newRow("an HTML page named clip.mp4") << QStringLiteral("clip.mp4");
    }
    void notMediaFileShowsTheBannerAndReportsOnce() {
        QFETCH(QString, name);
        QVERIFY(QDir(_dir.path()).mkpath(QTest::currentDataTag()));
        const QString path = QDir(_dir.filePath(QTest::currentDataTag())).filePath(name);
        QVERIFY(writeFile(path, "<!DOCTYPE html>\n<html><head><title>x</title></head><body>a page</body></html>\n"));
        // Only this case's kind of failure: an earlier test's report may still
        // be on its way to the service.
        const auto failures = [this] {
            QList<Json> out;
            for (const Json& event : named("app_playback_failed")) {
                const Json p = event.value("p", Json::object());
                if (p.value("source", std::string()) == "local" &&
                    p.value("errorName", std::string()) == "unrecognized_format")
                    out << event;
            }
            return out;
        };
        const qsizetype before = failures().size();

        PlayerScreen* screen = open(path);
        QVERIFY(screen);
        const QString notMedia = orvelle::tr(QStringLiteral("这个文件不是视频或音频，请选择视频或音频文件"));
        QTRY_COMPARE_WITH_TIMEOUT(screen->errorText(), notMedia, 20'000);
        QQuickItem* banner = nullptr;
        for (QQuickItem* view : findItems(_app->window.contentItem(), QStringLiteral("playerView")))
            if (qvariant_cast<PlayerScreen*>(view->property("screen")) == screen)
                banner = findItem(view, QStringLiteral("errorBanner"));
        QVERIFY(banner);
        QTRY_VERIFY(banner->isVisible() && banner->height() > 0);
        const QImage shot = _app->window.grabWindow();
        shot.save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR))
                      .filePath(QStringLiteral("e2e-not-media-%1.png").arg(name.section(QLatin1Char('.'), -1))));
        const QColor colour = shot.pixelColor(banner->mapToScene(QPointF(8, banner->height() / 2)).toPoint());
        QVERIFY2(colour.red() > 150 && colour.green() < 100 && colour.blue() < 100, qPrintable(colour.name()));

        // Everything queued is sent now rather than at the queue's 15-s timer
        // (the hub's own test runs that on a fake clock).
        QVERIFY(sendQueuedEvents());
        QTRY_VERIFY_WITH_TIMEOUT(failures().size() > before, 30'000);
        // Once more, to the end of every send under way: a report queued or
        // sent twice would show by then.
        QVERIFY(sendQueuedEvents());
        QCOMPARE(failures().size(), before + 1);
        const Json p = failures().last().value("p", Json::object());
        QCOMPARE(p.value("stage", std::string()), std::string("open"));
        QCOMPARE(p.value("errorName", std::string()), std::string("unrecognized_format"));

        QQuickItem* close = findItem(banner, QStringLiteral("errorBannerClose"));
        QVERIFY(close);
        QTest::mouseClick(&_app->window, Qt::LeftButton, {},
                          close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
        QTRY_VERIFY(screen->errorText().isEmpty());
        QVERIFY(!banner->isVisible());
    }
};

OV_TEST_GUI_MAIN(TestE2eLocalFiles)
#include "test_e2e_local_files.moc"
