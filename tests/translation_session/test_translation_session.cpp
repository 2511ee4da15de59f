// A translation session over a generated two-minute video with spoken audio
// (espeak-ng, looped by ffmpeg), real libmpv captures, real Opus encoding and
// the fake job service, which decodes every upload: windows around the
// playhead are captured, submitted and displayed, a seek retires the windows
// left behind, rate limits and maintenance end windows as the budgets say, a
// failed job found by the lookup is submitted again instead of being looked
// up for ever, and a later session with the service unreachable answers from
// the offline store.

#include "app/core/base/http_client.h"
#include "app/extraction/audio_extractor.h"
#include "app/telemetry/metrics.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;

namespace {

constexpr double kDuration = 120.0;
const QString kMediaId = QStringLiteral("private-content:session-test-media");
const QString kTarget = QStringLiteral("en");
// Nothing listens on port 1: every request fails as "network_error".
const QString kUnreachable = QStringLiteral("http:" "/" "/127.0.0.1:1");

bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    const bool ok = p.waitForFinished(120'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok) qWarning().noquote() << program << "failed:" << args.join(' ') << p.readAllStandardError();
    return ok;
}

// Everything one session needs, over one fake service.
struct Rig {
    explicit Rig(const QString& scratch, std::optional<QString> serviceAddress = std::nullopt)
        : jobs(fake),
          client(QUrl(serviceAddress.value_or(fake.baseUrl())), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                 QStringLiteral("token")),
          extractor(scratch, [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {}) {
        QObject::connect(&metrics, &Metrics::marked, [this](const QString& name) { marks << name; });
    }

    std::unique_ptr<TranslationSession> session(const QString& media, OfflineCaptions* offline = nullptr) {
        TranslationSession::Config config;
        config.mediaId = kMediaId;
        config.mediaSource = media;
        config.duration = kDuration;
        config.routeGroup = kMediaId;
        config.targetLanguage = kTarget;
        config.routeGate = &gate;
        config.offline = offline;
        return std::make_unique<TranslationSession>(client, &extractor, metrics, std::move(config));
    }

    FakeService fake;
    FakeJobService jobs;
    OvApiClient client;
    AudioExtractor extractor;
    Metrics metrics;
    RouteGate gate;
    QStringList marks;
};

// Ticks the session like the player does until `done` holds or the time is up.
bool drive(TranslationSession& session, bool playing, double position, const std::function<bool()>& done,
           int timeoutMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        session.tick(playing, position);
        if (done()) return true;
        QTest::qWait(50);
    }
    return done();
}

std::shared_ptr<WindowView> viewOf(const TranslationSession& session, std::int64_t index) {
    auto it = session.windows().find(index);
    return it == session.windows().end() ? nullptr : it->second;
}

bool phaseIs(const TranslationSession& session, std::int64_t index, WindowPhase phase) {
    auto view = viewOf(session, index);
    return view && view->phase == phase;
}

}  // namespace

class TestTranslationSession : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QTemporaryDir _scratch;
    QString _video;

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty() || QStandardPaths::findExecutable("espeak-ng").isEmpty())
            QSKIP("ffmpeg and espeak-ng are needed");
        const QString speech = _media.filePath("speech.wav");
        QVERIFY(runTool("espeak-ng", {"-w", speech, "Every window of this video says a few words for the test."}));
        _video = _media.filePath("talk.mp4");
        QVERIFY(runTool("ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i", speech,
                                   "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-map", "1:v", "-map", "0:a",
                                   "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                   "-c:a", "aac", "-ac", "1", _video}));
    }

    void windowsAroundPlayheadThenSeek() {
        Rig rig(_scratch.path());
        auto session = rig.session(_video);
        QVERIFY(drive(*session, true, 12.0, [&] {
            return phaseIs(*session, 0, WindowPhase::ready) && phaseIs(*session, 1, WindowPhase::ready);
        }));
        const auto uploads = rig.jobs.uploads();
        QCOMPARE(uploads.size(), 2);
        for (const FakeUpload& upload : uploads) {
            QVERIFY2(upload.error.isEmpty(), qPrintable(upload.error));
            QCOMPARE(upload.channels, 1);
            QVERIFY(upload.seconds > 29);
        }
        QCOMPARE(session->windowSubmissions(0), 1);
        QVERIFY(rig.marks.contains("encoded"));
        for (std::int64_t w : {0, 1}) {
            const Cue cue = FakeJobService::generatedCue(double(w * 30), kTarget);
            QCOMPARE(session->displayCueAt(cue.start + 0.5), std::optional<Cue>(cue));
            QCOMPARE(session->displayCueAt(cue.end + 0.5), std::nullopt);
        }
        QVERIFY(session->hasTranslatedCues());

        // A seek to the last window retires the windows left behind.
        QVERIFY(drive(*session, true, 95.0, [&] { return phaseIs(*session, 3, WindowPhase::ready); }));
        QVERIFY(rig.marks.contains("seek_detected"));
        QCOMPARE(session->currentWindow(), 3);
        for (const auto& [index, view] : session->windows()) QVERIFY(index == 3 || index == 4);
        const Cue last = FakeJobService::generatedCue(90, kTarget);
        QCOMPARE(session->displayCueAt(91.5), std::optional<Cue>(last));
        QCOMPARE(session->displayCueAt(1.5), std::nullopt);
        QCOMPARE(rig.jobs.uploads().size(), 3);
        session->dispose();
        session->tick(true, 10.0);
        QCOMPARE(session->currentWindow(), 3);
    }

    void rateLimitedLookups_data() {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("uploads");
        QTest::newRow("one 429, then through") << 1 << int(WindowPhase::ready) << QString() << 1;
        QTest::newRow("budget of three spent") << 4 << int(WindowPhase::failed) << QStringLiteral("rate_limited") << 0;
    }
    void rateLimitedLookups() {
        QFETCH(int, refusals);
        QFETCH(int, phase);
        QFETCH(QString, code);
        QFETCH(int, uploads);
        Rig rig(_scratch.path());
        QList<FakeAnswer> answers;
        for (int i = 0; i < refusals; ++i) answers << FakeJobService::rateLimited(1);
        rig.jobs.script(JobEndpoint::lookupAudio, answers);
        auto session = rig.session(_video);
        QVERIFY(drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase(phase)); }));
        QCOMPARE(viewOf(*session, 0)->errorCode.value_or(QString()), code);
        QCOMPARE(rig.jobs.uploads().size(), uploads);
        QVERIFY(!session->stopped());
    }

    void maintenanceStopsTheSession() {
        Rig rig(_scratch.path());
        rig.jobs.script(JobEndpoint::submitAudio, {FakeJobService::maintenance()});
        auto session = rig.session(_video);
        QVERIFY(drive(*session, true, 5.0, [&] { return session->stopped(); }));
        QCOMPARE(session->stopReason(), std::optional<QString>(QStringLiteral("maintenance")));
        QVERIFY(phaseIs(*session, 0, WindowPhase::failed));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(QStringLiteral("maintenance")));
        // Playing on into the next window's lead starts nothing more.
        drive(*session, true, 25.0, [] { return false; }, 1500);
        QVERIFY(!viewOf(*session, 1));
        QVERIFY(rig.marks.contains("session_stopped"));
    }

    void failedJobFromLookupIsSubmittedAgain() {
        Rig rig(_scratch.path());
        WindowQuery query{kMediaId, windowRange(0, kDuration), kDuration, kTarget, std::nullopt};
        const WindowUpload upload = testUpload(0, 32);
        const WindowSource source = WindowSource::local();
        const SubmitResult first = waitForOrThrow(rig.client.submitAudioWindow(query, upload, source));
        rig.jobs.failJob(first.jobKey, QStringLiteral("mt_failed"));

        auto session = rig.session(_video);
        QVERIFY(drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }, 30'000));
        QCOMPARE(rig.jobs.jobKeys().size(), 2);
        QCOMPARE(rig.jobs.uploads().size(), 2);
        QCOMPARE(session->failureCount(), 0);
        const Cue cue = FakeJobService::generatedCue(0, kTarget);
        QCOMPARE(session->displayCueAt(1.5), std::optional<Cue>(cue));
    }

    void offlineStoreAnswersWhenUnreachable() {
        QTemporaryDir store;
        {
            Rig rig(_scratch.path());
            OfflineCaptions offline(store.path());
            auto session = rig.session(_video, &offline);
            QVERIFY(drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }));
            session->dispose();
            offline.flush();
        }
        Rig rig(_scratch.path(), kUnreachable);
        OfflineCaptions offline(store.path());
        auto session = rig.session(_video, &offline);
        QVERIFY(drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }, 20'000));
        const Cue cue = FakeJobService::generatedCue(0, kTarget);
        QCOMPARE(session->displayCueAt(1.5), std::optional<Cue>(cue));
        QVERIFY(rig.jobs.uploads().isEmpty());
    }
};

OV_TEST_MAIN(TestTranslationSession)
#include "test_translation_session.moc"
