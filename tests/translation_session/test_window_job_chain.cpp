// The window job chain's decisions on a fake clock: a scripted capture player
// stands in for libmpv, the fake job service answers over loopback HTTP, and
// every sleep, back-off and budget runs on the FakeClock. Failed jobs end as
// gaps when the window's attempts or the session's failures are spent (and
// some codes never count), rate limits wait within the window's budget, a
// maintenance answer stops the session, waits that a sleep of the computer
// outlived are re-armed, audio the service holds is reused, captures that
// fail or come back short are handled, windows paused before their first
// submission wait without an error, unexpected errors are named and counted
// only while playing, and the cue lookups and abandon report read the
// session's windows.

#include "app/translation/gateway_revive.h"
#include "app/captions/tracks/track_material.h"
#include "app/core/base/http_client.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/failure_scenes.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/translate_attempt_sink.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "app/translation/window_job_chain.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/test_main.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <functional>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr double kDuration = 120.0;
const QString kMediaId = QStringLiteral("private-content:chain-test-media");
const QString kTarget = QStringLiteral("en");
const QString kSource = QStringLiteral("/media/talk.mp4");

// A capture player that writes a tone (one second of the window, or a set
// number of samples), can be held until the test lets it finish, and can
// refuse its start as a media whose audio ended.
class ScriptedCapture : public NativeExtractionSession {
public:
    struct Script {
        std::function<bool(double start)> hold;  // held captures wait for `finish`
        std::optional<std::int64_t> samples;     // fewer samples than the span
        std::optional<double> endedAt;           // the media's audio ends here
        int failOpens = 0;                       // this many opens fail as the player's error
        QStringList opened;                      // the addresses opened
        int captures = 0;
        std::vector<ScriptedCapture*> held;
    };

    explicit ScriptedCapture(Script& script) : _script(script) {}

    QCoro::Task<> setProperty(QString name, QString value) override {
        _props.insert(name, value);
        if (name == QLatin1String("start") && _script.endedAt)
            throw AudioExtractionEnded(*_script.endedAt);
        co_return;
    }
    QCoro::Task<> open(QString address) override {
        _script.opened << address;
        if (_script.failOpens > 0) {
            --_script.failOpens;
            QTimer::singleShot(0, this, [this] { emit error(QStringLiteral("Failed to recognize file format.")); });
            co_return;
        }
        ++_script.captures;
        const double start = _props.value(QStringLiteral("start")).toDouble();
        if (_script.hold && _script.hold(start))
            _script.held.push_back(this);
        else
            QTimer::singleShot(0, this, [this] { finish(); });
        co_return;
    }
    QCoro::Task<> dispose() override {
        std::erase(_script.held, this);
        co_return;
    }

    void finish() {
        const double start = _props.value(QStringLiteral("start")).toDouble();
        const double end = _props.value(QStringLiteral("end")).toDouble();
        // One second of the window itself after the lead-in slot, unless the
        // script says otherwise: enough for every decision, quick to encode.
        const std::int64_t full = std::llround((end - start) * 16000);
        const std::int64_t count =
            _script.samples.value_or(std::min<std::int64_t>(full, (start > 0 ? 112000 : 0) + 16000));
        QByteArray pcm(qsizetype(count * 2), 0);
        char* out = pcm.data();
        for (std::int64_t i = 0; i < count; ++i) {
            const auto v = qint16(std::lround(3000 * std::sin(2 * M_PI * 330.0 * double(i) / 16000.0)));
            out[2 * i] = char(v & 0xff);
            out[2 * i + 1] = char((v >> 8) & 0xff);
        }
        QFile file(_props.value(QStringLiteral("ao-pcm-file")));
        file.open(QIODevice::WriteOnly);
        file.write(pcm);
        file.close();
        emit completed(true);
    }

private:
    Script& _script;
    QHash<QString, QString> _props;
};

// What the session told its attempt report.
class AttemptRecorder : public TranslateAttemptSink {
public:
    struct ClientFailure {
        std::int64_t window;
        std::optional<QString> code;
        bool diagnostic;
        std::exception_ptr error;
        QString causeCode;
    };
    void lookupTiming(std::int64_t) override { ++lookups; }
    void windowFailed(std::int64_t window, const QString& code, const ExtractDiagnostic*, const Json&) override {
        failed << qMakePair(window, code);
    }
    void clientFailed(std::int64_t window, const std::optional<QString>& code, const ExtractDiagnostic* diagnostic,
                      std::exception_ptr error) override {
        clientFailures.push_back({window, code, diagnostic != nullptr, error,
                                  diagnostic ? diagnostic->causeCode : QString()});
    }
    int lookups = 0;
    QList<QPair<std::int64_t, QString>> failed;
    std::vector<ClientFailure> clientFailures;
};

// The real Opus encoder, run once per distinct window audio: retried passes
// upload the same audio, and encoding is the slow part of these tests.
QCoro::Task<WindowUpload> encodeOnce(WindowPcm pcm) {
    static QHash<QByteArray, WindowUpload> made;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(pcm.pcm().data()), qsizetype(pcm.pcm().size() * 2)));
    hash.addData(QByteArray::number(pcm.start()) + '|' + QByteArray::number(pcm.end()));
    const QByteArray key = hash.result();
    if (const auto it = made.constFind(key); it != made.constEnd()) {
        WindowUpload copy = *it;
        co_return copy;
    }
    auto encoding = encodeOpusUpload(std::move(pcm));
    WindowUpload upload = co_await std::move(encoding);
    made.insert(key, upload);
    co_return upload;
}

struct Rig {
    explicit Rig(const Json& policy = Json::object(), std::optional<QString> origin = std::nullopt)
        : jobs(fake),
          client(QUrl(origin.value_or(fake.baseUrl())), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(policy),
                 QStringLiteral("token")),
          extractor(scratch.path(), [](const QString&, const Json&) {}, [](const QString&) {}),
          metrics(clock),
          gate(clock) {
        extractor.setClock(clock);
        extractor.setSessionFactory([this](const NativeSessionOptions&) {
            return std::make_shared<ScriptedCapture>(capture);
        });
        extractor.setMediaOpener([](QString source) -> QCoro::Task<ExtractMedia> {
            co_return ExtractMedia{source, {}};
        });
        metrics.setForward([this](const QString& name, const Json& props) { marks.emplace_back(name, props); });
    }

    // An encoding still running on the thread pool resumes its window's
    // coroutine when it ends, and that coroutine's timing reads the clock
    // given to the metrics: it ends while they are still here.
    ~Rig() {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<TranslationSession> session(std::function<void(TranslationSession::Config&)> adjust = {}) {
        TranslationSession::Config config;
        config.mediaId = kMediaId;
        config.mediaSource = kSource;
        config.duration = kDuration;
        config.routeGroup = kMediaId;
        config.targetLanguage = kTarget;
        config.routeGate = &gate;
        config.playbackAudio = &audio;
        config.clock = &clock;
        config.attempt = &attempt;
        config.encode = &encodeOnce;
        if (adjust)
            adjust(config);
        return std::make_unique<TranslationSession>(client, &extractor, metrics, std::move(config));
    }

    // Ticks like the player, letting the loopback service answer between
    // ticks and the fake clock move 200 ms a tick, until `done` holds.
    bool drive(TranslationSession& s, bool playing, double position, const std::function<bool()>& done,
               int ticks = 1200) {
        for (int i = 0; i < ticks; ++i) {
            s.tick(playing, position);
            if (done())
                return true;
            QTest::qWait(1);
            clock.advance(200ms);
        }
        return done();
    }

    QList<Json> marksNamed(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : marks)
            if (n == name)
                out << props;
        return out;
    }

    QTemporaryDir scratch;
    FakeClock clock;
    FakeService fake;
    FakeJobService jobs;
    OvApiClient client;
    AudioExtractor extractor;
    Metrics metrics;
    RouteGate gate;
    PlaybackAudioGate audio;
    AttemptRecorder attempt;
    ScriptedCapture::Script capture;
    std::vector<std::pair<QString, Json>> marks;
};

// A client of another route of the same media.
struct OtherClient : RouteClient {
    std::shared_ptr<const void> admissionIdentity() const override { return identity; }
    QCoro::Task<std::optional<Job>> waitForJob(QString, std::chrono::microseconds) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> lookupJobKey(WindowQuery, bool, std::chrono::microseconds) override {
        co_return std::nullopt;
    }
    std::shared_ptr<const void> identity = std::make_shared<int>(7);
};

std::shared_ptr<WindowView> viewOf(const TranslationSession& session, std::int64_t index) {
    const auto it = session.windows().find(index);
    return it == session.windows().end() ? nullptr : it->second;
}

bool phaseIs(const TranslationSession& session, std::int64_t index, WindowPhase phase) {
    const auto view = viewOf(session, index);
    return view && view->phase == phase;
}

QString text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

}  // namespace

class TestWindowJobChain : public QObject {
    Q_OBJECT

private slots:
    // A failed job is tried again (transient and provider kinds) while the
    // window's passes stay below "windowAttempts" and the session's counted
    // failures below "sessionFailures"; one failed job counts once however
    // often it is seen, and three codes never count. Every pass that submits
    // counts, also when the service answers with the same failed job.
    void failedJobs_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("sameJob");
        QTest::addColumn<int>("windowAttempts");
        QTest::addColumn<int>("sessionFailures");
        QTest::addColumn<int>("submissions");
        QTest::addColumn<int>("failureCount");
        QTest::newRow("window attempts spent") << "mt_failed" << false << 3 << 10 << 3 << 3;
        QTest::newRow("session failures spent") << "mt_failed" << false << 10 << 2 << 2 << 2;
        QTest::newRow("same failed job answered again") << "network_error" << true << 3 << 10 << 3 << 1;
        QTest::newRow("superseded never counts") << "superseded" << false << 3 << 3 << 3 << 0;
        QTest::newRow("queue_expired never counts") << "queue_expired" << false << 3 << 3 << 3 << 0;
        QTest::newRow("asr_exact_zero_input: not counted, not retried") << "asr_exact_zero_input" << false << 3 << 3 << 1
                                                                       << 0;
    }
    void failedJobs() {
        QFETCH(QString, code);
        QFETCH(bool, sameJob);
        QFETCH(int, windowAttempts);
        QFETCH(int, sessionFailures);
        QFETCH(int, submissions);
        QFETCH(int, failureCount);
        Rig rig(Json{{"runtime",
                      {{"session", {{"windowAttempts", windowAttempts}, {"sessionFailures", sessionFailures}}}}}});
        rig.jobs.failJobsWith(code);
        rig.jobs.answerFailedWithSameJob(sameJob);
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::gap); }));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(code));
        QCOMPARE(session->windowSubmissions(0), submissions);
        QCOMPARE(session->failureCount(), failureCount);
        QCOMPARE(rig.jobs.uploads().size(), submissions);
        QCOMPARE(rig.jobs.jobKeys().size(), sameJob ? 1 : submissions);
        QVERIFY(rig.attempt.failed.contains(qMakePair(std::int64_t(0), code)));
        // The window's view keeps its gap; nothing else is sent for it.
        rig.drive(*session, true, 5.0, [] { return false; }, 40);
        QCOMPARE(rig.jobs.uploads().size(), submissions);
    }

    // A job wait that outlived a sleep of the computer ("job_wait_timeout",
    // "app_suspended") is started again with a fresh deadline up to
    // "windowAttempts" times; the next one fails the window.
    void suspendedWaitsAreRearmed() {
        Rig rig;
        rig.jobs.completeAfterPolls(1'000'000);
        rig.jobs.setPollHold(100ms);
        auto session = rig.session();
        const QString job = QStringLiteral("job-1");
        for (int sleep = 1; sleep <= 4; ++sleep) {
            // A poll of the job is out (the fake holds it) ...
            const int polls = rig.jobs.polls(job);
            QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.jobs.polls(job) > polls; }));
            // ... and the computer sleeps through it, past the wait's deadline.
            rig.clock.advance(400s);
            if (sleep <= 3) {
                QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.marksNamed("window_resume_rearm").size() == sleep; }));
                QCOMPARE(rig.marksNamed("window_resume_rearm").last()["count"].get<int>(), sleep);
            }
        }
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::failed); }));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(QStringLiteral("job_wait_timeout")));
        QCOMPARE(rig.marksNamed("window_resume_rearm").size(), 3);
        QCOMPARE(rig.jobs.jobKeys().size(), 1);  // the same job all along
    }

    // In the last looks after such a sleep, a rate limit that the window's
    // budget no longer grants ends only those looks: the wait is re-armed,
    // the window does not fail as rate limited.
    void refusedBudgetEndsOnlyTheGraceLooks() {
        Rig rig(Json{{"runtime", {{"session", {{"windowAttempts", 1}}}}}});
        rig.jobs.completeAfterPolls(1'000'000);
        rig.jobs.setPollHold(100ms);
        // The window's one rate-limit wait goes to its lookup.
        rig.jobs.script(JobEndpoint::lookupAudio, {FakeJobService::rateLimited(1)});
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.jobs.polls(QStringLiteral("job-1")) > 0; }));
        QCOMPARE(rig.marksNamed("window_retry").size(), 1);
        rig.jobs.script(JobEndpoint::poll, {FakeJobService::rateLimited(1)});
        rig.clock.advance(400s);
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.marksNamed("window_resume_rearm").size() == 1; }));
        QVERIFY(!phaseIs(*session, 0, WindowPhase::failed));
        QVERIFY(rig.attempt.failed.isEmpty());
    }

    // Rate-limited lookups wait as the service asks, within the window's
    // budget of "windowAttempts" waits; past it the window fails.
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
        Rig rig;
        QList<FakeAnswer> answers;
        for (int i = 0; i < refusals; ++i)
            answers << FakeJobService::rateLimited(1);
        rig.jobs.script(JobEndpoint::lookupAudio, answers);
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase(phase)); }));
        QCOMPARE(viewOf(*session, 0)->errorCode.value_or(QString()), code);
        QCOMPARE(rig.jobs.uploads().size(), uploads);
        QVERIFY(!session->stopped());
    }

    // A maintenance answer stops the session: its window fails, no other
    // window starts, the cues it has stay.
    void maintenanceStopsTheSession() {
        Rig rig;
        rig.jobs.script(JobEndpoint::submitAudio, {FakeJobService::maintenance()});
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return session->stopped(); }));
        QCOMPARE(session->stopReason(), std::optional<QString>(QStringLiteral("maintenance")));
        QVERIFY(phaseIs(*session, 0, WindowPhase::failed));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(QStringLiteral("maintenance")));
        rig.drive(*session, true, 25.0, [] { return false; }, 40);
        QVERIFY(!viewOf(*session, 1));
        QCOMPARE(rig.marksNamed("session_stopped").size(), 1);
    }

    // The pass after a failed job skips the lookup; the pass after that (here
    // after a submission whose outcome is unknown) asks again.
    void skippedLookupIsForOnePass() {
        Rig rig;
        rig.jobs.failJobsWith(QStringLiteral("mt_failed"));
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return session->failureCount() == 1; }));
        QCOMPARE(rig.attempt.lookups, 1);
        rig.jobs.failJobsWith(std::nullopt);
        rig.jobs.script(JobEndpoint::submitAudio, {FakeJobService::unavailable()});
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }));
        QCOMPARE(rig.marksNamed("window_retry").size(), 1);
        QCOMPARE(text(rig.marksNamed("window_retry").at(0)["code"]), QStringLiteral("server_busy"));
        // First pass, and the pass after the refused submission.
        QCOMPARE(rig.attempt.lookups, 2);
    }

    // Audio the service already holds is reused; when it asks for the audio
    // after all, the window is captured and uploaded.
    void audioReuse_data() {
        QTest::addColumn<bool>("required");
        QTest::newRow("reused") << false;
        QTest::newRow("409 audio_required") << true;
    }
    void audioReuse() {
        QFETCH(bool, required);
        Rig rig;
        rig.jobs.holdAudio(kMediaId, 0, kTarget);
        if (required)
            rig.jobs.script(JobEndpoint::submitAudio, {FakeJobService::audioRequired()});
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }));
        const auto reuse = rig.marksNamed("asr_reuse");
        QVERIFY(!reuse.isEmpty());
        QCOMPARE(reuse.at(0)["window"].get<int>(), 0);
        QCOMPARE(reuse.at(0)["accepted"].get<bool>(), !required);
        const QList<FakeUpload> uploads = rig.jobs.uploads();
        const int zeroCaptures = int(std::count_if(uploads.begin(), uploads.end(), [](const FakeUpload& u) {
            return u.params.value("rangeStart") == "0";
        }));
        QCOMPARE(zeroCaptures, required ? 1 : 0);
        QCOMPARE(!rig.marksNamed("encoded").isEmpty(), required);
    }

    // A send refused only because playback paused before the window's first
    // submission records no error; the pass repeats once playback resumes.
    void pausedBeforeFirstSubmission() {
        Rig rig;
        rig.capture.hold = [](double start) { return start > 1; };  // window 1's capture
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 12.0, [&] {
            return phaseIs(*session, 0, WindowPhase::ready) && rig.capture.held.size() == 1;
        }));
        QVERIFY(phaseIs(*session, 1, WindowPhase::extracting));
        session->tick(false, 12.0);
        rig.capture.hold = {};
        rig.capture.held.front()->finish();
        rig.drive(*session, false, 12.0, [] { return false; }, 100);
        QCOMPARE(rig.jobs.uploads().size(), 1);  // window 0 only
        QVERIFY(rig.marksNamed("window_error").isEmpty());
        QVERIFY(rig.marksNamed("window_retry").isEmpty());
        QVERIFY(rig.attempt.failed.isEmpty());
        QVERIFY(rig.drive(*session, true, 12.2, [&] { return phaseIs(*session, 1, WindowPhase::ready); }));
        QCOMPARE(rig.jobs.uploads().size(), 2);
        QVERIFY(rig.marksNamed("window_error").isEmpty());
    }

    // An unexpected error while paused is not counted: the pass waits for
    // playback and goes on.
    void clientErrorWhilePausedIsNotCounted() {
        Rig rig;
        rig.jobs.failJobsWith(QStringLiteral("mt_failed"));
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return session->failureCount() == 1; }));
        rig.jobs.failJobsWith(std::nullopt);
        // The retried pass of window 0 is held in its capture, and playback pauses.
        const int before = rig.capture.captures;
        rig.capture.hold = [](double start) { return start < 1; };
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.capture.held.size() == 1; }));
        QVERIFY(rig.capture.captures > before);
        session->tick(false, 5.0);
        rig.capture.hold = {};
        rig.capture.held.front()->finish();
        rig.drive(*session, false, 5.0, [] { return false; }, 100);
        QVERIFY(rig.marksNamed("window_error").isEmpty());
        QVERIFY(rig.attempt.clientFailures.empty());
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }));
        QVERIFY(rig.marksNamed("window_error").isEmpty());
    }

    // While playing, an unexpected error is marked with its own code and
    // retried up to "sessionFailures" times; the last one reaches the attempt
    // with the error itself and fails the window.
    void clientErrorsWhilePlaying() {
        Rig rig;
        auto session = rig.session();
        // Another way of translating the media took the route group: every
        // submission of this session is refused before anything is sent.
        auto other = rig.gate.claim(kMediaId, QStringLiteral("track|x||en"), std::make_shared<OtherClient>());
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::failed); }));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(QStringLiteral("client_error")));
        const auto errors = rig.marksNamed("window_error");
        QCOMPARE(errors.size(), 4);  // three retried, the fourth ends the window
        for (const Json& e : errors) {
            QCOMPARE(text(e["code"]), QStringLiteral("client_error"));
            QCOMPARE(text(e["error"]), QStringLiteral("translation_route_superseded"));
        }
        QVERIFY(rig.jobs.uploads().isEmpty());
        QCOMPARE(rig.attempt.clientFailures.size(), std::size_t(1));
        const auto& failure = rig.attempt.clientFailures.front();
        QCOMPARE(failure.window, 0);
        QVERIFY(!failure.code);
        QVERIFY(failure.error);
        try {
            std::rethrow_exception(failure.error);
        } catch (const RouteGateStateError& e) {
            QCOMPARE(e.message(), QStringLiteral("translation_route_superseded"));
        } catch (...) {
            QFAIL("the attempt got another error");
        }
        rig.gate.release(*other);
    }

    // A local media whose audio ends before the window: the window fails as
    // "audio_ended" and the session learns where the audio ends.
    void captureOfEndedAudio() {
        Rig rig;
        rig.capture.endedAt = 42.0;
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, WindowPhase::failed); }));
        QCOMPARE(viewOf(*session, 0)->errorCode, std::optional<QString>(QStringLiteral("audio_ended")));
        QCOMPARE(session->audioEndSeconds(), std::optional<double>(42.0));
        QCOMPARE(rig.marksNamed("extract_error").size(), 1);
        QCOMPARE(rig.attempt.clientFailures.size(), std::size_t(1));
        QCOMPARE(rig.attempt.clientFailures.front().code, std::optional<QString>(QStringLiteral("audio_decode_failed")));
        QVERIFY(rig.attempt.clientFailures.front().diagnostic);
        QVERIFY(rig.attempt.clientFailures.front().error);
        QCOMPARE(rig.capture.captures, 0);  // refused before it opened
    }

    // A window that ends for good leaves one failure scene: a job that fails
    // terminally on the window's scene, a refused capture on the capture's.
    void failureScenes_data() {
        QTest::addColumn<bool>("endedAudio");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("failureCode");
        QTest::newRow("terminal job") << false << "translation_window" << "terminal_job" << "mt_failed";
        QTest::newRow("audio ended") << true << "audio_extract" << "setup" << "audio_decode_failed";
    }
    void failureScenes() {
        QFETCH(bool, endedAudio);
        QFETCH(QString, operation);
        QFETCH(QString, stage);
        QFETCH(QString, failureCode);
        Rig rig(Json{{"runtime", {{"session", {{"windowAttempts", 1}}}}}});
        QTemporaryDir dir;
        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.json")));
        FailureSceneConfig scenesConfig;
        scenesConfig.origin = QStringLiteral("http://127.0.0.1:9");
        scenesConfig.platform = QStringLiteral("macos");
        scenesConfig.preferences = &preferences;
        scenesConfig.clock = &rig.clock;
        FailureSceneReporter scenes(std::move(scenesConfig));
        if (endedAudio)
            rig.capture.endedAt = 42.0;
        else
            rig.jobs.failJobsWith(QStringLiteral("mt_failed"));
        auto session = rig.session([&scenes](TranslationSession::Config& config) { config.failureScenes = &scenes; });
        const WindowPhase end = endedAudio ? WindowPhase::failed : WindowPhase::gap;
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return phaseIs(*session, 0, end); }));
        QCOMPARE(scenes.rows().size(), std::size_t(1));
        const Json p = scenes.rows()[0]["event"]["p"];
        QCOMPARE(text(p["operation"]), operation);
        QCOMPARE(text(p["stage"]), stage);
        QCOMPARE(text(p["failureCode"]), failureCode);
        QCOMPARE(text(p["windowStart"]), QString::number(0));
    }

    // A capture that brings back only 50000 samples for a window with a
    // lead-in: all of them go to the lead-in, the window itself is empty.
    void shortCaptureIsClamped() {
        Rig rig;
        rig.capture.samples = 50000;
        auto session = rig.session();
        rig.drive(*session, true, 35.0, [&] { return !rig.marksNamed("extracted").isEmpty(); });
        const auto extracted = rig.marksNamed("extracted");
        QVERIFY(!extracted.isEmpty());
        const Json& mark = extracted.at(0);
        QCOMPARE(mark["window"].get<int>(), 1);
        QCOMPARE(mark["gotSamples"].get<int>(), 50000);
        QCOMPARE(mark["neededSamples"].get<int>(), 39 * 16000);
    }

    // The abandon report names the current window's phase and capture step,
    // and is frozen when the session goes.
    void abandonReport() {
        Rig rig;
        rig.capture.hold = [](double) { return true; };
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 5.0, [&] { return rig.capture.held.size() == 1; }));
        rig.clock.advance(1500ms);
        const std::optional<Json> report = session->abandonWindowState();
        QVERIFY(report);
        QCOMPARE(text((*report)["windowPhase"]), QStringLiteral("extracting"));
        QVERIFY((*report)["windowMs"].get<int>() >= 1500);
        QVERIFY(report->contains("extractStep"));
        QVERIFY(!report->contains("netTries"));
        session->dispose();
        rig.clock.advance(5s);
        QCOMPARE(rig.attempt.abandonFacts()(), report);
        session->tick(true, 40.0);
        QCOMPARE(session->currentWindow(), 0);
        if (!rig.capture.held.empty())
            rig.capture.held.front()->finish();
        rig.drive(*session, true, 5.0, [] { return false; }, 50);
        QVERIFY(rig.jobs.uploads().isEmpty());
    }

    // A disposed session's window chains end at once wherever they wait,
    // even on a clock that never moves again: nothing of it runs on.
    void disposeEndsTheChains_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("capturing") << "capture";
        QTest::newRow("waiting for jobs") << "job";
        QTest::newRow("waiting for playback") << "paused";
    }
    void disposeEndsTheChains() {
        QFETCH(QString, where);
        Rig rig;
        if (where == QLatin1String("capture"))
            rig.capture.hold = [](double) { return true; };
        if (where == QLatin1String("job"))
            rig.jobs.completeAfterPolls(1'000'000);
        if (where == QLatin1String("paused"))
            rig.capture.hold = [](double start) { return start > 1; };
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 12.0, [&] {
            if (where == QLatin1String("job"))
                return phaseIs(*session, 0, WindowPhase::waiting) &&
                       phaseIs(*session, 1, WindowPhase::waiting);
            if (where == QLatin1String("paused"))
                return phaseIs(*session, 0, WindowPhase::ready) && rig.capture.held.size() == 1;
            return !rig.capture.held.empty();
        }));
        if (where == QLatin1String("paused")) {
            // Window 1 is captured while paused: it waits for playback to submit.
            session->tick(false, 12.0);
            rig.capture.hold = {};
            rig.capture.held.front()->finish();
            rig.drive(
                *session, false, 12.0, [] { return false; }, 100);
            QCOMPARE(rig.jobs.uploads().size(), 1);
        }
        QVERIFY(session->tasks().runningCount() > 0);
        session->dispose();
        QTRY_COMPARE(session->tasks().runningCount(), 0);
        // The captures given up on end as they would.
        while (!rig.capture.held.empty()) {
            ScriptedCapture* held = rig.capture.held.front();
            rig.capture.held.erase(rig.capture.held.begin());
            held->finish();
        }
        rig.drive(
            *session, false, 12.0, [] { return false; }, 20);
    }

    // The spoken language is the one that more than half of the finished
    // windows report.
    void detectedLanguage_data() {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("majority");
        QTest::newRow("two of three") << QStringList{"ja", "ja", "en"} << "ja";
        QTest::newRow("one of two is no majority") << QStringList{"ja", "en"} << "";
    }
    void detectedLanguage() {
        QFETCH(QStringList, languages);
        QFETCH(QString, majority);
        Rig rig;
        for (int w = 0; w < languages.size(); ++w)
            rig.jobs.detectLanguage(w * 30.0, languages[w]);
        auto session = rig.session();
        for (int w = 0; w + 1 < languages.size(); w += 2) {
            const double at = w * 30.0 + 12;  // the next window is released 20 s ahead
            QVERIFY(rig.drive(*session, true, at, [&] {
                return phaseIs(*session, w, WindowPhase::ready) && phaseIs(*session, w + 1, WindowPhase::ready);
            }));
        }
        if (languages.size() % 2) {
            const int last = int(languages.size()) - 1;
            QVERIFY(rig.drive(*session, true, last * 30.0 + 12, [&] { return phaseIs(*session, last, WindowPhase::ready); }));
        }
        QCOMPARE(session->detectedLanguage().value_or(QString()), majority);
        QVERIFY(languages.contains(session->learnedSourceLanguage().value_or(QString())));
    }

    // A cue that runs past its window's end still shows from the retained
    // cues once the playhead is in the next window; windowOf finds the
    // window of a cue that the lookups handed out.
    void cueLookups() {
        Rig rig;
        const Cue early{2.0, 4.0, QStringLiteral("en: early"), QStringLiteral("early")};
        const Cue late{58.0, 62.0, QStringLiteral("en: late"), QStringLiteral("late")};
        rig.jobs.addDoneWindow(kMediaId, 0, kTarget, {early});
        rig.jobs.addDoneWindow(kMediaId, 30, kTarget, {late});
        auto session = rig.session();
        QVERIFY(rig.drive(*session, true, 12.0, [&] {
            return phaseIs(*session, 0, WindowPhase::ready) && phaseIs(*session, 1, WindowPhase::ready);
        }));
        const std::optional<Cue> shown = session->displayCueAt(3.0);
        QCOMPARE(shown, std::optional<Cue>(early));
        QCOMPARE(session->windowOf(*shown), viewOf(*session, 0));
        QCOMPARE(session->windowOf(*session->cueAt(59.0)), viewOf(*session, 1));
        QCOMPARE(session->windowOf(Cue{2.0, 4.0, QStringLiteral("other"), std::nullopt}), nullptr);

        session->tick(true, 61.0);
        QCOMPARE(session->currentWindow(), 2);
        QVERIFY(!viewOf(*session, 1));
        QCOMPARE(session->cueAt(61.0), std::nullopt);
        QCOMPARE(session->displayCueAt(61.0), std::optional<Cue>(late));
        QCOMPARE(session->displayCueAt(std::nan("")), std::nullopt);
    }

    // A lookup that fails for lack of network is answered from the offline
    // store and marked; a gateway-served session keeps nothing offline.
    void offlineStore() {
        QTemporaryDir dir;
        OfflineCaptions offline(dir.path());
        const Cue cue{1.0, 3.0, QStringLiteral("en: kept"), QStringLiteral("kept")};
        offline.save(offlineCaptionKey(kMediaId, std::nullopt, kTarget), 0, {cue});
        // Nothing listens on port 1.
        Rig rig(Json::object(), QStringLiteral("http:" "/" "/127.0.0.1:1"));
        auto session = rig.session([&](TranslationSession::Config& c) { c.offline = &offline; });
        QVERIFY(session->offlineKey());
        QVERIFY(rig.drive(*session, true, 2.0, [&] { return phaseIs(*session, 0, WindowPhase::ready); }));
        QCOMPARE(session->displayCueAt(2.0), std::optional<Cue>(cue));
        const auto marks = rig.marksNamed("offline_window");
        QCOMPARE(marks.size(), 1);
        QCOMPARE(text(marks.at(0)["window"]), QStringLiteral("0"));
        QCOMPARE(text(marks.at(0)["code"]), QStringLiteral("network_error"));
        QCOMPARE(text(marks.at(0)["cues"]), QStringLiteral("1"));
        session->dispose();

        Rig gateway;
        auto served = gateway.session([&](TranslationSession::Config& c) {
            c.offline = &offline;
            c.gatewayServed = true;
        });
        QVERIFY(!served->offlineKey());
    }
    // A session with track material sends each window's track cues, cut at
    // the window's bounds, as a track window: nothing is captured or
    // uploaded, the offline file is kept under the track's key, the spoken
    // language is not learned per window, and the fake's translation of the
    // track is drawn. Web material goes out as a page source of its kind.
    void trackMaterialWindows_data() {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QString>("sourceHost");
        QTest::newRow("sidecar file") << false << "lp";
        QTest::newRow("web track") << true << "web";
    }
    void trackMaterialWindows() {
        QFETCH(bool, web);
        QFETCH(QString, sourceHost);
        const std::vector<TimedText> cues{{1000, 3000, QStringLiteral("first")},
                                          {29000, 31000, QStringLiteral("across")},
                                          {45000, 47000, QStringLiteral("second")},
                                          {95000, 96000, QStringLiteral("later")}};
        const TrackMaterial material =
            web ? webTrackMaterial(cues, QStringLiteral("ja"), QStringLiteral("Japanese"), kDuration)
                : sidecarMaterial(kMediaId, cues, QStringLiteral("ja"), QStringLiteral("talk.srt"), kDuration);
        QTemporaryDir dir;
        OfflineCaptions offline(dir.path());
        Rig rig;
        rig.jobs.detectLanguage(0, QStringLiteral("ja"));
        rig.jobs.detectLanguage(30, QStringLiteral("ja"));
        auto session = rig.session([&](TranslationSession::Config& c) {
            c.material = material;
            c.offline = &offline;
        });
        QCOMPARE(session->material()->id(), material.id());
        QVERIFY(rig.drive(*session, true, 12.0, [&] {
            return phaseIs(*session, 0, WindowPhase::ready) && phaseIs(*session, 1, WindowPhase::ready);
        }));
        QCOMPARE(rig.capture.captures, 0);
        QVERIFY(rig.jobs.uploads().isEmpty());
        QVERIFY(rig.marksNamed("encoded").isEmpty());

        const QList<Json> sent = rig.jobs.trackSubmissions();
        QCOMPARE(sent.size(), 2);
        for (const Json& body : sent) {
            const std::int64_t index = body["rangeStart"].get<std::int64_t>() / 30;
            QCOMPARE(text(body["sourceHost"]), sourceHost);
            std::vector<Cue> got;
            for (const Json& item : body["cues"])
                got.push_back(Cue{item["start"].get<double>(), item["end"].get<double>(),
                                  QString::fromStdString(item["text"].get<std::string>()), std::nullopt});
            QCOMPARE(got, material.window(windowRange(index, kDuration)));
        }
        const std::vector<Cue> second = material.window(windowRange(1, kDuration));
        QCOMPARE(second.front(), (Cue{30.0, 31.0, QStringLiteral("across"), std::nullopt}));

        QCOMPARE(session->offlineKey(),
                 std::optional<QString>(offlineCaptionKey(kMediaId, std::nullopt, kTarget, material.id())));
        QVERIFY(session->offlineKey()->startsWith(QStringLiteral("track:") + material.id() + QLatin1Char('|')));
        const auto stored = offline.window(*session->offlineKey(), 1);
        QVERIFY(stored && *stored && !(*stored)->empty());
        QCOMPARE(session->displayCueAt(2.0),
                 std::optional<Cue>(Cue{1.0, 3.0, QStringLiteral("en: first"), QStringLiteral("first")}));
        QCOMPARE(session->detectedLanguage(), std::nullopt);
        QCOMPARE(session->learnedSourceLanguage(), std::optional<QString>(QStringLiteral("ja")));

        // The session's route is "track": the same key from the same client
        // joins it, the audio route would start the next one.
        const auto client = routeClientOf(rig.client);
        const auto track = rig.gate.claim(kMediaId, routeMaterialKey("track", kMediaId, std::nullopt, kTarget), client);
        const auto audio = rig.gate.claim(kMediaId, routeMaterialKey("asr", kMediaId, std::nullopt, kTarget), client);
        QCOMPARE(audio->generation, track->generation + 1);
        QCOMPARE(track->generation, 1);
    }

    // A failed capture of gateway-served media checks the gateway once per
    // source: a re-bound gateway retries at once on the moved address; a
    // listening one lends its cause to the capture's native cause code, and
    // a stopped source's cause is closed with "_rnone" when retries are spent.
    void gatewayCheckOfFailedCapture_data() {
        QTest::addColumn<int>("check");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("failOpens");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("finalCause");
        QTest::newRow("re-bound") << int(GatewayCheck::rebound) << "gateway_not_listening" << 1 << true << "";
        QTest::newRow("stopped source") << int(GatewayCheck::listening) << "gateway_source_stopped_403_m120" << 9
                                        << false << "gateway_source_stopped_403_m120_rnone";
        QTest::newRow("upstream refused") << int(GatewayCheck::listening) << "gateway_upstream_refused_q0" << 9
                                          << false << "gateway_upstream_refused_q0_xunrecognized_format";
        QTest::newRow("down") << int(GatewayCheck::down) << "gateway_not_listening" << 9 << false
                              << "gateway_not_listening";
    }
    void gatewayCheckOfFailedCapture() {
        QFETCH(int, check);
        QFETCH(QString, cause);
        QFETCH(int, failOpens);
        QFETCH(bool, ready);
        QFETCH(QString, finalCause);
        const QString served = QStringLiteral("http:" "/" "/127.0.0.1:4000/secret/src/t/media.mp4");
        const QString moved = QStringLiteral("http:" "/" "/127.0.0.1:4001/secret/src/t/media.mp4");
        Rig rig;
        rig.capture.failOpens = failOpens;
        QStringList asked;
        auto session = rig.session([&](TranslationSession::Config& c) {
            c.gatewayServed = true;
            c.mediaSource = served;
            c.reviveGateway = [&asked, check, cause, moved](QString address) -> QCoro::Task<GatewayReviveResult> {
                asked << address;
                const auto result = GatewayCheck(check);
                co_return GatewayReviveResult{cause, result, result == GatewayCheck::rebound ? moved : address};
            };
        });
        QVERIFY(rig.drive(*session, true, 5.0, [&] {
            return phaseIs(*session, 0, ready ? WindowPhase::ready : WindowPhase::failed);
        }));
        QCOMPARE(asked, QStringList{served});
        const auto checks = rig.marksNamed("extract_gateway_check");
        QCOMPARE(checks.size(), 1);
        QCOMPARE(text(checks.at(0)["check"]), gatewayCheckName(GatewayCheck(check)));
        QCOMPARE(rig.capture.opened.first(), served + QStringLiteral("?client=extract"));
        for (const auto& [name, props] : rig.marks)
            QVERIFY2(!QString::fromStdString(props.dump()).contains(QStringLiteral("secret")), qPrintable(name));
        if (ready) {
            QCOMPARE(rig.capture.opened.size(), 2);
            QCOMPARE(rig.capture.opened.last(), moved + QStringLiteral("?client=extract"));
            QVERIFY(rig.attempt.clientFailures.empty());
            return;
        }
        QCOMPARE(rig.capture.opened.size(), 3);
        QCOMPARE(rig.attempt.clientFailures.size(), std::size_t(1));
        QCOMPARE(rig.attempt.clientFailures.front().causeCode, finalCause);
    }
};

OV_TEST_MAIN(TestWindowJobChain)
#include "test_window_job_chain.moc"
