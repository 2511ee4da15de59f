// The player's translation: which state a start ends in, the first-run
// question of the target language, the restart when the user changes the
// language pair, and the window source of local and page media. Sessions are
// built but never ticked, except the two that submit a window of a spoken
// clip to show what the service is told of the source.

#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/session_translation.h"
#include "app/root/app_services.h"
#include "app/shell/release_service.h"
#include "app/telemetry/analytics.h"
#include "app/translation/ahead_probe.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <qcorosignal.h>

#include <cmath>
#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

namespace {

// Hands the pending question its answer.
class Answerer : public QObject {
    Q_OBJECT
signals:
    void answered(const QString& code);
};

// A whole-video run that only notes when it is disposed, and what the
// translation then had running.
class NotingRun : public WholeVideoWork {
public:
    explicit NotingRun(std::function<void()> onDispose) : _onDispose(std::move(onDispose)) {}
    WholeVideoState state() const override { return WholeVideoState::running; }
    bool looping() const override { return true; }
    bool pausing() const override { return false; }
    double fraction() const override { return 0; }
    WholeVideoProgress progress() const override { return {}; }
    void pause() override {}
    void resume() override {}
    void dispose() override {
        if (_onDispose)
            std::exchange(_onDispose, {})();
    }
    void listen(std::function<void()>) override {}

private:
    std::function<void()> _onDispose;
};

int translateStarts(AppServices& services) {
    const auto& events = services.analytics().recorded();
    return int(std::count_if(events.begin(), events.end(),
                             [](const auto& e) { return e.name == QStringLiteral("app_translate_start"); }));
}

}  // namespace

class TestSessionTranslation : public QObject {
    Q_OBJECT

    // The translation client asks this service.
    FakeService _fake;
    FakeJobService _jobs{_fake};
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<PlayerScreen> _screen;
    bool _signedIn = true;

    PlayerOpenFacts facts() const {
        PlayerOpenFacts f;
        f.source = _screen->source();
        f.libraryKey = _screen->libraryKey();
        f.mediaId = QStringLiteral("private-content:test-media");
        f.durationSeconds = 95;
        return f;
    }

    SessionTranslationOptions options() {
        SessionTranslationOptions o;
        o.signedIn = [this] { return _signedIn; };
        return o;
    }

    static TranslateState run(SessionTranslation& t, PlayerOpenFacts f) {
        return QCoro::waitFor(t.start(std::move(f), true));
    }

private slots:
    void initTestCase() {
        qputenv("ORVELLE_SERVICE_ORIGIN", _fake.baseUrl().toUtf8());
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        // The screen only lends its services, library key and policy here.
        PlayerScreenOptions o;
        o.videoSurfaceWait = 10ms;
        _screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(QStringLiteral("/no/such.mp4")),
                                                 std::move(o));
    }

    void cleanupTestCase() {
        _screen.reset();
        _services.reset();
    }

    // Runs first: on a fresh install the first start asks for the target
    // language once; a second start meanwhile changes nothing.
    void firstRunAsksForTheTargetLanguage() {
        QVERIFY(_services->needsTargetLanguageChoice());
        Answerer answerer;
        QStringList offered;
        int asked = 0;
        SessionTranslationOptions o = options();
        o.askTargetLanguage = [&](QStringList options) -> QCoro::Task<std::optional<QString>> {
            ++asked;
            offered = options;
            const QString code = co_await qCoro(&answerer, &Answerer::answered);
            co_return code;
        };
        SessionTranslation translation(*_screen, std::move(o));

        TranslateState first = TranslateState::preparing;
        bool done = false;
        // Parameters, not captures: the coroutine outlives this expression.
        auto starting = [](SessionTranslation* t, PlayerOpenFacts f, TranslateState* state,
                           bool* finished) -> QCoro::Task<> {
            *state = co_await t->start(std::move(f), true);
            *finished = true;
        }(&translation, facts(), &first, &done);
        QTRY_VERIFY(translation.askingLanguage());
        QCOMPARE(asked, 1);
        QCOMPARE(offered, _services->settings().targetLanguageOptions());

        QCOMPARE(run(translation, facts()), TranslateState::off);
        QCOMPARE(asked, 1);
        QVERIFY(!translation.running());

        emit answerer.answered(QStringLiteral("ja"));
        QTRY_VERIFY(done);
        QCOMPARE(first, TranslateState::on);
        QCOMPARE(_services->settings().targetLanguage(), QStringLiteral("ja"));
        QVERIFY(translation.session());
        QCOMPARE(translation.session()->targetLanguage(), QStringLiteral("ja"));
        QCOMPARE(translation.session()->mediaId(), QStringLiteral("private-content:test-media"));
        // The start is reported, which marks the installation as translating.
        QCOMPARE(translateStarts(*_services), 1);
        QVERIFY(!_services->needsTargetLanguageChoice());

        QCOMPARE(run(translation, facts()), TranslateState::on);
        QCOMPARE(asked, 1);
    }

    void startOutcomes_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("hasAudio");
        QTest::addColumn<bool>("mediaId");
        QTest::addColumn<double>("duration");
        QTest::addColumn<TranslateState>("state");
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("ready") << true << true << true << 95.0 << TranslateState::on;
        QTest::newRow("no audio, even signed out") << false << false << true << 95.0 << TranslateState::noAudio;
        QTest::newRow("signed out") << false << true << true << 95.0 << TranslateState::needLogin;
        QTest::newRow("signed out, no media id") << false << true << false << 95.0 << TranslateState::needLogin;
        QTest::newRow("no media id") << true << true << false << 95.0 << TranslateState::unsupported;
        QTest::newRow("zero duration") << true << true << true << 0.0 << TranslateState::unsupported;
        QTest::newRow("endless duration") << true << true << true << inf << TranslateState::unsupported;
        QTest::newRow("unknown duration") << true << true << true << nan << TranslateState::unsupported;
    }

    void startOutcomes() {
        QFETCH(bool, signedIn);
        QFETCH(bool, hasAudio);
        QFETCH(bool, mediaId);
        QFETCH(double, duration);
        QFETCH(TranslateState, state);
        _signedIn = signedIn;
        SessionTranslation translation(*_screen, options());
        PlayerOpenFacts f = facts();
        f.hasAudio = hasAudio;
        if (!mediaId)
            f.mediaId.reset();
        f.durationSeconds = duration;
        QCOMPARE(run(translation, f), state);
        QCOMPARE(translation.running(), state == TranslateState::on);
        _signedIn = true;
    }

    // A whole-video run of the media under another route material goes
    // before the new session exists, so that the session's claim of the
    // route never waits on it; a run of the same route material stays.
    void conflictingRunGoesBeforeTheSession() {
        WholeVideoRuns* runs = _services->wholeVideoRuns();
        QVERIFY(runs);
        SessionTranslation translation(*_screen, options());
        const PlayerOpenFacts f = facts();
        const QString group = playerRouteGroup(f.source, f.baseMediaId, f.mediaId);
        std::optional<bool> sessionAtRemoval;
        bool keptDisposed = false;
        runs->add(WholeVideoRun(QStringLiteral("other-route"), std::make_unique<NotingRun>([&] {
                                    sessionAtRemoval = translation.session() != nullptr;
                                }),
                                false, group, QStringLiteral("other-material"), QStringLiteral("clip")));
        runs->add(WholeVideoRun(QStringLiteral("same-route"),
                                std::make_unique<NotingRun>([&] { keptDisposed = true; }), false, group,
                                _screen->routeMaterial(), QStringLiteral("clip")));
        QCOMPARE(run(translation, f), TranslateState::on);
        QCOMPARE(sessionAtRemoval, std::optional<bool>(false));
        QVERIFY(!(*runs)[QStringLiteral("other-route")]);
        QVERIFY((*runs)[QStringLiteral("same-route")]);
        QVERIFY(!keptDisposed);
        runs->remove(QStringLiteral("same-route"));
        QVERIFY(keptDisposed);
    }

    // A session may prefetch while paused at its start unless the fetched
    // speed document says otherwise.
    void pausedStartFollowsTheSpeedPolicy() {
        ReleaseService& release = _services->release();
        QVERIFY(release.speed() == WebSpeedPolicy());
        SessionTranslation translation(*_screen, options());
        QCOMPARE(run(translation, facts()), TranslateState::on);
        QVERIFY(translation.session()->scheduler().pausedPrefetchArmed());

        QVERIFY(release.applySpeedDocument(
            {{"configVersion", 1}, {"runtime", {{"session", {{"pausedStartPrefetch", 0}}}}}}, {}, std::nullopt));
        QCOMPARE(run(translation, facts()), TranslateState::on);
        QVERIFY(!translation.session()->scheduler().pausedPrefetchArmed());
        QVERIFY(release.applySpeedDocument({{"configVersion", 1}}, {}, std::nullopt));
        QVERIFY(release.speed() == WebSpeedPolicy());
        translation.dispose();
    }

    // The session starts with the service's watch-prefetch limits, its own
    // copy, or without any when the service publishes none.
    void sessionGetsTheWatchPrefetch() {
        ReleaseService& release = _services->release();
        SessionTranslation translation(*_screen, options());
        QCOMPARE(run(translation, facts()), TranslateState::on);
        QVERIFY(!translation.session()->scheduler().prefetch());

        const nlohmann::ordered_json limits = {{"maxLeadSec", 24}, {"marginSec", 6}};
        release.applyMainDocument({{"watchPrefetch", limits}});
        QVERIFY(release.applySpeedDocument({{"configVersion", 1}, {"watchPrefetch", limits}}, {}, std::nullopt));
        QCOMPARE(run(translation, facts()), TranslateState::on);
        const AdaptivePrefetch* prefetch = translation.session()->scheduler().prefetch();
        QVERIFY(prefetch);
        QVERIFY(prefetch->toJson() == limits);
        QVERIFY(prefetch->recent().empty());

        release.applyMainDocument(nlohmann::ordered_json::object());
        QVERIFY(!release.watchPrefetch());
        translation.dispose();
    }

    // Another target or declared source language restarts the running
    // session with it; other settings leave it alone.
    void languagePairRestarts() {
        AppSettings& settings = _services->settings();
        SessionTranslation translation(*_screen, options());
        QCOMPARE(run(translation, facts()), TranslateState::on);
        QSignalSpy states(&translation, &PlayerTranslation::stateChanged);
        const TranslationSession* before = translation.session();

        settings.setCaptionFontSize(settings.captionFontSize() + 2);
        QTest::qWait(50);
        QCOMPARE(translation.session(), before);
        QCOMPARE(states.count(), 0);

        settings.setTargetLanguage(QStringLiteral("de"));
        QTRY_COMPARE(states.count(), 1);
        QCOMPARE(states.first().first().value<TranslateState>(), TranslateState::on);
        QVERIFY(translation.session() && translation.session() != before);
        QCOMPARE(translation.session()->targetLanguage(), QStringLiteral("de"));
        QVERIFY(!translation.session()->sourceLanguage());

        settings.setSourceLanguageFor(videoLanguageKey(_screen->libraryKey()), QStringLiteral("en"));
        QTRY_COMPARE(states.count(), 2);
        QCOMPARE(translation.session()->sourceLanguage(), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(translation.captionLanguages().source, QStringLiteral("en"));
        QCOMPARE(translation.captionLanguages().target, QStringLiteral("de"));

        // A stopped or disposed translation does not come back by itself.
        translation.stop();
        QVERIFY(!translation.running());
        settings.setTargetLanguage(QStringLiteral("fr"));
        QTest::qWait(50);
        QVERIFY(!translation.running());
        translation.dispose();
        QCOMPARE(run(translation, facts()), TranslateState::off);
    }

    // Each start makes a new ahead probe, which asks the service for the
    // windows ahead one by one; what it finds counts as ready for the seek
    // bar and status line, not as ready here. A stop disposes of it.
    void aheadProbeAsksTheService() {
        SessionTranslation translation(*_screen, options());
        QCOMPARE(run(translation, facts()), TranslateState::on);
        AheadProbe* probe = translation.aheadProbe();
        QVERIFY(probe);
        QCOMPARE(probe->windowCount(), 4);
        QCOMPARE(probe->aheadWindows(), 60);
        QCOMPARE(probe->aheadRetry(), std::chrono::milliseconds(20000));
        const QString media = *facts().mediaId;
        const QString target = _services->settings().targetLanguage();
        _jobs.addDoneWindow(media, 30, target, {});
        _jobs.addDoneWindow(media, 60, target, {});
        _fake.clearRequests();
        QSignalSpy changes(&translation, &PlayerTranslation::changed);

        translation.probeAhead(1);
        QTRY_VERIFY(probe->misses().contains(3));
        QCOMPARE(_fake.count("/v1/audio-window-jobs"), 3);
        // Other services may speak first (the first test of a run starts them).
        const RecordedRequest first = _fake.requests(QStringLiteral("/v1/audio-window-jobs")).first();
        QCOMPARE(first.queryValue("rangeStart"), QStringLiteral("30"));
        QCOMPARE(first.queryValue("tgtLang"), target);
        QVERIFY(changes.count() >= 2);
        QVERIFY(translation.windowReady(1) && translation.windowReady(2));
        QVERIFY(!translation.windowReadyHere(1));
        QVERIFY(!translation.windowReady(3) && !translation.windowReady(0));

        // A new start replaces the probe; a stop leaves none.
        const QPointer<AheadProbe> old(probe);
        QCOMPARE(run(translation, facts()), TranslateState::on);
        QVERIFY(!old || old->disposed());
        QVERIFY(translation.aheadProbe() && !translation.aheadProbe()->disposed());
        QVERIFY(!translation.windowReady(1));
        translation.stop();
        QVERIFY(!translation.aheadProbe());
        translation.probeAhead(0);
        translation.dispose();
    }

    // The window source of what plays: "lp" for a local file; for page media
    // the page's site and key, or only the site when the screen knows no
    // page address. A session over the spoken clip, standing in for the
    // page's media, tells the service that source with its window.
    void windowSourceOfWhatPlays() {
        if (!haveSpeechTools())
            QSKIP("ffmpeg and espeak-ng are needed");
        QTemporaryDir media;
        const QString clip = media.filePath(QStringLiteral("talk.mp4"));
        QVERIFY(makeSpokenVideo(clip, "This clip stands in for a video on a web page.", 40));
        const QString page = QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD/?p=2&spm_id_from=1");

        const auto derived = [&](PlaybackSource source, std::optional<QString> pageUrl) {
            PlayerScreenOptions o;
            o.videoSurfaceWait = 10ms;
            o.title = QStringLiteral("A clip\ton a page");
            o.pageUrl = std::move(pageUrl);
            PlayerScreen screen(*_services, std::move(source), std::move(o));
            SessionTranslation translation(screen, options());
            PlayerOpenFacts f;
            f.source = screen.source();
            f.libraryKey = screen.libraryKey();
            f.mediaId = QStringLiteral("private-content:test-media");
            f.durationSeconds = 40;
            const TranslateState state = run(translation, std::move(f));
            const WindowSource windowSource = translation.session()->windowSource();
            translation.dispose();
            return std::pair(state, windowSource);
        };
        PlaybackSource remote;
        remote.location = QStringLiteral("https://upos.example.com/v.m4s");
        remote.pageUri = QUrl(page);
        const auto [pageState, pageSource] = derived(remote, page);
        QCOMPARE(pageState, TranslateState::on);
        QCOMPARE(pageSource.sourceHost, QStringLiteral("bilibili"));
        QCOMPARE(pageSource.sourceKey, std::optional<QString>(QStringLiteral("bilibili:BV1xx411c7mD:2")));
        QVERIFY(pageSource.page);
        QCOMPARE(pageSource.page->title, std::optional<QString>(QStringLiteral("A clip on a page")));
        const auto [mediaState, mediaSource] = derived(remote, std::nullopt);
        QCOMPARE(mediaSource.sourceHost, QStringLiteral("bilibili"));
        QVERIFY(!mediaSource.sourceKey && !mediaSource.page);
        const auto [localState, localSource] = derived(PlaybackSource::localFile(clip), std::nullopt);
        QCOMPARE(localSource, WindowSource::local());

        RouteGate gate;
        for (const WindowSource& source : {pageSource, localSource}) {
            TranslationSession::Config config;
            config.mediaId = QStringLiteral("private-content:window-source-") + source.sourceHost;
            config.mediaSource = clip;
            config.duration = 40;
            config.routeGroup = config.mediaId;
            config.targetLanguage = QStringLiteral("en");
            config.routeGate = &gate;
            config.windowSource = source;
            TranslationSession session(_services->api(), &_services->extractor(), _services->metrics(),
                                       std::move(config));
            const auto sent = [&] {
                for (const FakeUpload& upload : _jobs.uploads())
                    if (upload.params.value("mediaId").endsWith(source.sourceHost))
                        return std::optional<FakeUpload>(upload);
                return std::optional<FakeUpload>();
            };
            QElapsedTimer timer;
            timer.start();
            while (!sent() && timer.elapsed() < 60'000) {
                session.tick(true, 1.0);
                QTest::qWait(50);
            }
            const std::optional<FakeUpload> upload = sent();
            QVERIFY(upload);
            QVERIFY2(upload->error.isEmpty(), qPrintable(upload->error));
            QCOMPARE(upload->params.value("sourceHost"), source.sourceHost);
            QCOMPARE(upload->params.value("sourceKey"), source.sourceKey.value_or(QString()));
            QVERIFY(!upload->params.contains("sourceSite"));
            session.dispose();
            QTRY_COMPARE(session.tasks().runningCount(), 0);
        }
        // The gate's drains end before it goes, as at quit.
        gate.tasks().cancel();
        QTRY_COMPARE(gate.tasks().runningCount(), 0);
    }
};

OV_TEST_MAIN(TestSessionTranslation)
#include "test_session_translation.moc"
