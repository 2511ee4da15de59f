// A translation session over a generated two-minute video with spoken audio
// (espeak-ng, looped by ffmpeg), real libmpv captures, real Opus encoding and
// the fake job service, which decodes every upload: windows around the
// playhead are captured, submitted and displayed, and a seek retires the
// windows left behind. The job chain's decisions are tested on a fake clock
// in test_window_job_chain.

#include "app/core/base/http_client.h"
#include "app/core/base/window_phase_name.h"
#include "app/extraction/audio_extractor.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/spoken_video.h"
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

// Each test builds a fresh Rig with its own fake service, then polls a real session through
// drive(), which supplies the ticks and lets the event loop run between them. Results are read
// from three sides: the session's window views and cues, the uploads the fake job service decoded,
// and the marks or telemetry events recorded on the way. AttemptRig is added where failures have
// to be reported. The session gets raw pointers into both rigs, so the rigs are declared before it
// and outlive it.
constexpr double kDuration = 120.0;
const QString kMediaId = QStringLiteral("private-content:session-test-media");
const QString kTarget = QStringLiteral("en");

// Everything one session needs, over one fake service.
struct Rig {
    // Members are initialised in declaration order, not in the order written here: the fake
    // service must exist before the job service is attached to it and before the client asks for
    // its base URL.
    explicit Rig(const QString& scratch)
        : jobs(fake)
        , client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                 QStringLiteral("token"))
        , extractor(
              scratch, [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {}) {
        // The handler captures this, so a Rig must stay at the address where it was built.
        QObject::connect(&metrics, &Metrics::marked, [this](const QString& name) { marks << name; });
    }

    // With no attempt given, the session runs without a telemetry sink. The config points at this
    // Rig's gate, so the Rig must outlive the session.
    std::unique_ptr<TranslationSession> session(const QString& media,
                                                TranslateAttemptSink* attempt = nullptr) {
        TranslationSession::Config config;
        config.attempt = attempt;
        config.mediaId = kMediaId;
        config.mediaSource = media;
        config.duration = kDuration;
        config.routeGroup = kMediaId;
        config.targetLanguage = kTarget;
        config.routeGate = &gate;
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
        if (done())
            return true;
        // Waiting this way runs the event loop; a plain sleep would hold back the replies and
        // signals that the session's progress depends on.
        QTest::qWait(50);
    }
    // The condition may have come true during the last wait, so it is asked once more before the
    // result counts as a timeout.
    return done();
}

// Null when the session holds no such window. The returned pointer shares ownership, so the view
// stays valid even if the session drops the window meanwhile.
std::shared_ptr<WindowView> viewOf(const TranslationSession& session, std::int64_t index) {
    auto it = session.windows().find(index);
    return it == session.windows().end() ? nullptr : it->second;
}

// A hub that sends to the fake service, and an attempt of it.
struct AttemptRig {
    explicit AttemptRig(FakeService& fake) {
        // The answer is registered before the hub exists, so even its first send finds one.
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        AnalyticsConfig c;
        c.origin = fake.baseUrl();
        c.token = [] { return std::optional<QString>(QStringLiteral("token")); };
        hub = std::make_unique<Analytics>(std::move(c));
        attempt = hub->startAttempt(QStringLiteral("local"), true, std::nullopt,
                                    AttemptStart{kMediaId, std::nullopt, std::nullopt});
    }
    // Reads the hub's own record rather than what arrived at the service, so a test need not wait
    // for events to be sent.
    std::vector<nlohmann::ordered_json> events(const QString& name) const {
        std::vector<nlohmann::ordered_json> out;
        for (const Analytics::Event& e : hub->recorded()) {
            if (e.name == name)
                out.push_back(e.props);
        }
        return out;
    }
    std::unique_ptr<Analytics> hub;
    std::shared_ptr<TranslateAttempt> attempt;
};

// A window that does not exist yet counts as not being in the phase, which lets drive() keep
// polling for it.
bool phaseIs(const TranslationSession& session, std::int64_t index, WindowPhase phase) {
    auto view = viewOf(session, index);
    return view && view->phase == phase;
}

// Where a window that did not get there stands, for the failure message.
QByteArray windowState(const TranslationSession& session, std::int64_t index) {
    auto view = viewOf(session, index);
    if (!view)
        return QByteArray("window ") + QByteArray::number(index) + " is gone";
    QString text = QStringLiteral("window %1 %2 for %3 ms")
                       .arg(index)
                       .arg(windowPhaseName(view->phase))
                       .arg(view->phaseMs());
    // The capture step is added only once the extraction has been claimed.
    if (view->extractProgress && view->extractProgress->claimed())
        text += QStringLiteral(", capture step %1 for %2 ms")
                    .arg(view->extractProgress->step())
                    .arg(view->extractProgress->stepMs());
    return text.toUtf8();
}

}  // namespace

class TestTranslationSession : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QTemporaryDir _scratch;
    QString _video;

private slots:
    void initTestCase() {
        // A skip in initTestCase skips every test of the class.
        if (!haveSpeechTools())
            QSKIP("ffmpeg and espeak-ng are needed");
        _video = _media.filePath("talk.mp4");
        // The length has to agree with kDuration, which the session is told. In 30-second windows,
        // 120 seconds give windows 0 to 3.
        QVERIFY(makeSpokenVideo(_video, "Every window of this video says a few words for the test.", 120));
    }

    void windowsAroundPlayheadThenSeek() {
        Rig rig(_scratch.path());
        auto session = rig.session(_video);
        // At 12 s the playhead is in window 0, and window 1 is prepared ahead of it.
        QVERIFY(drive(*session, true, 12.0, [&] {
            return phaseIs(*session, 0, WindowPhase::ready) && phaseIs(*session, 1, WindowPhase::ready);
        }));
        const auto uploads = rig.jobs.uploads();
        QCOMPARE(uploads.size(), 2);
        for (const FakeUpload& upload : uploads) {
            QVERIFY2(upload.error.isEmpty(), qPrintable(upload.error));
            QCOMPARE(upload.channels, 1);
            // A window spans 30 seconds; the check leaves a second of slack.
            QVERIFY(upload.seconds > 29);
        }
        QCOMPARE(session->windowSubmissions(0), 1);
        QVERIFY(rig.marks.contains("encoded"));
        // Window 1's cue is made from second 30. Both cues can be looked up although the playhead
        // stays at 12 s, and half a second past a cue's end nothing is shown.
        for (std::int64_t w : {0, 1}) {
            const Cue cue = FakeJobService::generatedCue(double(w * 30), kTarget);
            QCOMPARE(session->displayCueAt(cue.start + 0.5), std::optional<Cue>(cue));
            QCOMPARE(session->displayCueAt(cue.end + 0.5), std::nullopt);
        }
        QVERIFY(session->hasTranslatedCues());

        // A seek to the last window retires the windows left behind.
        QVERIFY2(drive(*session, true, 95.0, [&] { return phaseIs(*session, 3, WindowPhase::ready); }),
                 windowState(*session, 3).constData());
        QVERIFY(rig.marks.contains("seek_detected"));
        // 95 / 30 rounds down to 3.
        QCOMPARE(session->currentWindow(), 3);
        // Window 4 would begin at 120 s, the end of the video; it is tolerated, not required.
        for (const auto& [index, view] : session->windows())
            QVERIFY(index == 3 || index == 4);
        const Cue last = FakeJobService::generatedCue(90, kTarget);
        QCOMPARE(session->displayCueAt(91.5), std::optional<Cue>(last));
        // The same offset as 91.5, but in window 0, whose cue went with it.
        QCOMPARE(session->displayCueAt(1.5), std::nullopt);
        // The two uploads from before the seek and one for window 3.
        QCOMPARE(rig.jobs.uploads().size(), 3);
        session->dispose();
        // Position 10 belongs to window 0, so an unchanged current window shows that a disposed
        // session ignores ticks.
        session->tick(true, 10.0);
        QCOMPARE(session->currentWindow(), 3);
    }

    void terminalJobFailureIsReportedOncePerWindow() {
        Rig rig(_scratch.path());
        AttemptRig telemetry(rig.fake);
        // Set before the session exists, so that its first job already fails.
        rig.jobs.failJobsWith(QStringLiteral("bad_audio"));
        auto session = rig.session(_video, telemetry.attempt.get());
        QVERIFY(drive(*session, true, 12.0, [&] { return phaseIs(*session, 0, WindowPhase::gap); }));
        // One more tick over the failed window gives a second report the chance to appear.
        session->tick(true, 12.0);
        QVERIFY(telemetry.attempt->reachedService());
        // Other windows may fail too, so only reports for the window starting at 0 are counted.
        int first = 0;
        for (const auto& props : telemetry.events(QStringLiteral("app_window_failed"))) {
            QCOMPARE(props["attempt"].get<std::string>(), telemetry.attempt->attempt().toStdString());
            QCOMPARE(props["code"].get<std::string>(), std::string("bad_audio"));
            QCOMPARE(props["beforeCue"].get<bool>(), true);
            first += props["windowStart"].get<int>() == 0;
        }
        QCOMPARE(first, 1);
        session->dispose();
    }

    void captureFailureBeforeSubmissionEndsAsPrepFailure() {
        Rig rig(_scratch.path());
        AttemptRig telemetry(rig.fake);
        auto session = rig.session(_media.filePath("missing.mp4"), telemetry.attempt.get());
        // The file is never created, so the capture fails before anything can be uploaded.
        QVERIFY(drive(*session, true, 1.0, [&] { return telemetry.attempt->failureHeld(); }));
        QCOMPARE(rig.jobs.uploads().size(), 0);
        // The failure is held at this point and not yet recorded as an event.
        QVERIFY(telemetry.events(QStringLiteral("app_prep_failed")).empty());
        session->dispose();
        // Ending the attempt with a failure held must yield that one failure event and no abandon
        // event.
        telemetry.attempt->abandon(QStringLiteral("stop"));
        const auto failed = telemetry.events(QStringLiteral("app_prep_failed"));
        // A mismatch returns from the test here, so failed[0] below is not read from an empty
        // list.
        QCOMPARE(failed.size(), size_t(1));
        QVERIFY(failed[0].contains("errorName"));
        QVERIFY(failed[0].contains("code"));
        QVERIFY(telemetry.events(QStringLiteral("app_translate_abandon")).empty());
        QVERIFY(telemetry.events(QStringLiteral("app_window_failed")).empty());
    }
};

OV_TEST_MAIN(TestTranslationSession)
#include "test_translation_session.moc"
