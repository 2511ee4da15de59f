// Whole-video preparation on the fake clock against the fake job service:
// lanes and order, windows found on the service, job failures, request
// errors and rate limits, capture failures and the gap sweep, pause, resume
// and refocus, yielding to playback, dispose, the handling of errors that do
// not go away, and the retry delay and lead arithmetic.

#include "app/captions/tracks/track_material.h"
#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "tests/support/counting_background_host.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/test_main.h"

#include <QTemporaryDir>

#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using Windows = QList<std::int64_t>;

namespace {

const QString kMedia = QStringLiteral("private-content:whole-video-test");
const QString kTarget = QStringLiteral("en");

// What each capture of a window does, one token per capture; captures
// beyond the list succeed. Tokens: "ok", "noAudio", "fileMissing",
// "timeout", "native", "ended:<seconds>", "boom" (an error of no known
// kind), "hold" (waits for `release`).
using CaptureScript = QMap<std::int64_t, QStringList>;

ExtractDiagnostic diagnosticFor(ExtractReason reason) {
    ExtractDiagnostic d;
    d.stage = ExtractStage::Drain;
    d.reason = reason;
    d.causeCode = QStringLiteral("test_cause");
    d.causeMissing = QStringLiteral("none");
    return d;
}

struct Rig {
    explicit Rig(Json request = Json::object())
        : jobs(fake),
          metrics(clock),
          gate(clock),
          offline(dir.filePath(QStringLiteral("offline")), clock) {
        request["batchRetryJitter"] = 0;
        policy = RuntimePolicy(Json{{"runtime", {{"request", request}}}});
        metrics.setForward([this](const QString& name, const Json& props) { marks.emplace_back(name, props); });
    }

    WholeVideoInputs inputs(double duration, int lanes = 1) {
        WholeVideoInputs in;
        in.concurrency = lanes;
        in.duration = duration;
        in.mediaId = kMedia;
        in.metrics = &metrics;
        in.offline = &offline;
        in.routeGroup = kMedia;
        in.targetLanguage = kTarget;
        in.routeGate = &gate;
        in.audioGate = &audio;
        in.clock = &clock;
        in.scenes = [this](const WholeVideoScene& scene) { scenes << scene; };
        in.encode = [](WindowPcm pcm) -> QCoro::Task<WindowUpload> { co_return testUpload(pcm.start(), pcm.end()); };
        in.extract = [this, duration](std::int64_t window, std::function<bool()> cancelled,
                                      AudioExtractor::FailureCallback onFailure) -> QCoro::Task<WindowPcm> {
            captures << window;
            QStringList& left = script[window];
            const QString token = left.isEmpty() ? QStringLiteral("ok") : left.takeFirst();
            if (token == QLatin1String("hold")) {
                held = true;
                while (held && !cancelled())
                    co_await clock.sleep(50ms);
                if (cancelled())
                    throw AudioExtractionCancelled();
            } else if (token == QLatin1String("noAudio") || token == QLatin1String("fileMissing") ||
                       token == QLatin1String("timeout") || token == QLatin1String("native")) {
                const ExtractReason reason = token == QLatin1String("noAudio")       ? ExtractReason::NoAudio
                                             : token == QLatin1String("fileMissing") ? ExtractReason::FileMissing
                                             : token == QLatin1String("timeout")     ? ExtractReason::Timeout
                                                                                     : ExtractReason::NativeError;
                onFailure(diagnosticFor(reason));
                throw AudioExtractionException(token);
            } else if (token.startsWith(QLatin1String("ended:"))) {
                throw AudioExtractionEnded(token.mid(6).toDouble());
            } else if (token == QLatin1String("boom")) {
                throw std::runtime_error("boom");
            }
            const WindowRange range = windowRange(window, duration);
            co_return WindowPcm({}, double(range.rangeStart), range.rangeEnd);
        };
        return in;
    }

    std::unique_ptr<WholeVideoPreparer> connect(WholeVideoInputs in) {
        OvApiClient client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), policy, QStringLiteral("token"));
        auto run = WholeVideoPreparer::connect(client, std::move(in));
        QObject::connect(run.get(), &WholeVideoPreparer::changed, run.get(), [this, p = run.get()] {
            maxInFlight = std::max(maxInFlight, int(p->inFlight().size()));
        });
        return run;
    }

    // Starts without awaiting; the loop runs on as the test drives time.
    void start(WholeVideoPreparer& run, std::int64_t first) {
        spawn([](WholeVideoPreparer* r, std::int64_t f, bool* ended) -> QCoro::Task<> {
            co_await r->start(f);
            *ended = true;
        }(&run, first, &loopEnded), "test start");
    }

    // Lets the loopback service answer and the fake clock move 100 ms a
    // step until `done` holds.
    bool drive(const std::function<bool()>& done, int steps = 3000) {
        for (int i = 0; i < steps; ++i) {
            if (done())
                return true;
            QTest::qWait(1);
            clock.advance(100ms);
        }
        return done();
    }

    bool settle(WholeVideoPreparer& run) {
        return drive([&] { return !run.looping() && run.activeLanes() == 0; });
    }

    int markCount(const QString& name) const {
        return int(std::count_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == name; }));
    }
    Json lastMark(const QString& name) const {
        for (auto it = marks.rbegin(); it != marks.rend(); ++it)
            if (it->first == name)
                return it->second;
        return nullptr;
    }
    Windows uploadedWindows() const {
        Windows out;
        for (const FakeUpload& u : jobs.uploads())
            out << std::int64_t(u.params.value(QStringLiteral("rangeStart")).toDouble() / 30);
        return out;
    }
    QStringList sceneStages() const {
        QStringList out;
        for (const auto& s : scenes)
            out << s.stage + QLatin1Char(':') + s.failureCode;
        return out;
    }

    QTemporaryDir dir;
    FakeClock clock;
    FakeService fake;
    FakeJobService jobs;
    Metrics metrics;
    RouteGate gate;
    PlaybackAudioGate audio;
    OfflineCaptions offline;
    RuntimePolicy policy;
    CaptureScript script;
    Windows captures;
    QList<WholeVideoScene> scenes;
    std::vector<std::pair<QString, Json>> marks;
    bool held = false;
    bool loopEnded = false;
    int maxInFlight = 0;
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

QString outcomes(const WholeVideoPreparer& run) {
    QStringList out;
    for (const auto& [window, outcome] : run.prepared())
        out << QStringLiteral("%1:%2").arg(window).arg(preparedWindowName(outcome));
    return out.join(QLatin1Char(' '));
}

}  // namespace

Q_DECLARE_METATYPE(CaptureScript)

class TestWholeVideoPreparer : public QObject {
    Q_OBJECT

private slots:
    // Lanes, order and skipping: windows already on the service are stored
    // without a capture (not for a web source), the rest are captured and
    // uploaded once each in the run's order, and the run ends done.
    void runs_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("lanes");
        QTest::addColumn<int>("usedLanes");
        QTest::addColumn<std::int64_t>("first");
        QTest::addColumn<Windows>("onService");
        QTest::addColumn<bool>("web");
        QTest::addColumn<Windows>("captured");
        QTest::addColumn<Windows>("stored");
        QTest::newRow("20 windows from 12") << 600.0 << 1 << 1 << std::int64_t(12) << Windows{} << false
                                            << Windows{12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                       9, 10, 11}
                                            << Windows{12, 13};
        QTest::newRow("done jobs on the service are not captured")
            << 180.0 << 1 << 1 << std::int64_t(2) << Windows{3, 0} << false << Windows{2, 4, 5, 1} << Windows{0, 3};
        QTest::newRow("a web source keeps nothing offline")
            << 90.0 << 1 << 1 << std::int64_t(0) << Windows{1} << true << Windows{0, 2} << Windows{};
        QTest::newRow("0 lanes give one") << 150.0 << 0 << 1 << std::int64_t(0) << Windows{} << false
                                          << Windows{0, 1, 2, 3, 4} << Windows{0};
        QTest::newRow("5 lanes give one") << 150.0 << 5 << 1 << std::int64_t(0) << Windows{} << false
                                          << Windows{0, 1, 2, 3, 4} << Windows{4};
        QTest::newRow("4 lanes") << 150.0 << 4 << 4 << std::int64_t(0) << Windows{} << false
                                 << Windows{0, 1, 2, 3, 4} << Windows{2};
        QTest::newRow("one window") << 20.0 << 1 << 1 << std::int64_t(0) << Windows{} << false << Windows{0}
                                    << Windows{0};
        QTest::newRow("no windows") << 0.0 << 1 << 1 << std::int64_t(0) << Windows{} << false << Windows{}
                                    << Windows{};
    }

    void runs() {
        QFETCH(double, duration);
        QFETCH(int, lanes);
        QFETCH(int, usedLanes);
        QFETCH(std::int64_t, first);
        QFETCH(Windows, onService);
        QFETCH(bool, web);
        QFETCH(Windows, captured);
        QFETCH(Windows, stored);
        Rig rig;
        for (const std::int64_t w : onService) {
            Cue cue;
            cue.start = double(w * 30 + 1);
            cue.end = cue.start + 2;
            cue.text = QStringLiteral("found %1").arg(w);
            rig.jobs.addDoneWindow(kMedia, double(w * 30), kTarget, {cue});
        }
        WholeVideoInputs in = rig.inputs(duration, lanes);
        in.web = web;
        auto run = rig.connect(std::move(in));
        QCOMPARE(run->concurrency(), usedLanes);
        rig.start(*run, first);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::done);
        QVERIFY(rig.loopEnded);
        QCOMPARE(run->fraction(), run->total() ? 1.0 : 0.0);
        if (usedLanes == 1)
            QCOMPARE(rig.captures, captured);
        else
            QCOMPARE(QSet<std::int64_t>(rig.captures.begin(), rig.captures.end()),
                     QSet<std::int64_t>(captured.begin(), captured.end()));
        QVERIFY(rig.maxInFlight <= usedLanes);
        if (usedLanes > 1)
            QVERIFY(rig.maxInFlight > 1);
        // Every capture was uploaded once, as valid Ogg Opus of its span.
        QCOMPARE(rig.jobs.uploads().size(), captured.size());
        for (const FakeUpload& u : rig.jobs.uploads())
            QVERIFY2(u.error.isEmpty(), qPrintable(u.error));
        const QString key = offlineCaptionKey(kMedia, std::nullopt, kTarget);
        for (const std::int64_t w : stored) {
            const auto cues = rig.offline.window(key, w);
            QVERIFY2(cues && !(*cues)->empty(), qPrintable(QString::number(w)));
        }
        if (web)
            for (std::int64_t w = 0; w < run->total(); ++w)
                QVERIFY(!rig.offline.window(key, w));
        QCOMPARE(rig.markCount("whole_video_done"), 1);
        QCOMPARE(rig.lastMark("whole_video_done")["total"].get<std::int64_t>(), run->total());
        QCOMPARE(rig.markCount("whole_video_window"), int(run->total()));
        // A second start of a done run does nothing.
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(rig.markCount("whole_video_start"), 1);
        QCOMPARE(rig.jobs.uploads().size(), captured.size());
    }

    // A subtitle track is sent window by window instead of audio: nothing is
    // captured or uploaded, and the cues are kept under the track's key.
    void trackRoute() {
        const double duration = 60;
        const std::vector<TimedText> cues{{1000, 3000, QStringLiteral("first")},
                                          {29000, 31000, QStringLiteral("across")},
                                          {45000, 47000, QStringLiteral("second")}};
        const TrackMaterial material =
            sidecarMaterial(kMedia, cues, QStringLiteral("ja"), QStringLiteral("talk.srt"), duration);
        Rig rig;
        WholeVideoInputs in = rig.inputs(duration);
        in.track = material;
        auto run = rig.connect(std::move(in));
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::done);
        QVERIFY(rig.captures.isEmpty());
        QVERIFY(rig.jobs.uploads().isEmpty());
        const QList<Json> sent = rig.jobs.trackSubmissions();
        QCOMPARE(sent.size(), 2);
        for (const Json& body : sent) {
            const std::int64_t index = body["rangeStart"].get<std::int64_t>() / 30;
            QCOMPARE(QString::fromStdString(body["sourceHost"].get<std::string>()), QStringLiteral("lp"));
            QCOMPARE(body["cues"].size(), material.window(windowRange(index, duration)).size());
        }
        const QString key = offlineCaptionKey(kMedia, std::nullopt, kTarget, material.id());
        for (std::int64_t w = 0; w < 2; ++w) {
            const auto stored = rig.offline.window(key, w);
            QVERIFY2(stored && !(*stored)->empty(), qPrintable(QString::number(w)));
        }
    }

    // Failed jobs of one window: a provider or gap failure is submitted
    // again once, then the window is a gap and the run goes on; transient
    // failures are resubmitted until the seventh, which stops the run.
    void jobFailures_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("uploads");
        QTest::addColumn<WholeVideoState>("state");
        QTest::addColumn<QString>("prepared");
        QTest::addColumn<QStringList>("scenes");
        QTest::newRow("provider") << "mt_failed" << 2 << WholeVideoState::done << "0:gap"
                                  << QStringList{"terminal_job:mt_failed"};
        QTest::newRow("other code") << "asr_failed" << 2 << WholeVideoState::done << "0:gap"
                                    << QStringList{"terminal_job:asr_failed"};
        QTest::newRow("transient") << "queue_expired" << 7 << WholeVideoState::stopped << ""
                                   << QStringList{"terminal_job:queue_expired"};
    }

    void jobFailures() {
        QFETCH(QString, code);
        QFETCH(int, uploads);
        QFETCH(WholeVideoState, state);
        QFETCH(QString, prepared);
        QFETCH(QStringList, scenes);
        Rig rig;
        rig.jobs.failJobsWith(code);
        auto run = rig.connect(rig.inputs(20));
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), state);
        QCOMPARE(int(rig.jobs.uploads().size()), uploads);
        QCOMPARE(outcomes(*run), prepared);
        QCOMPARE(rig.sceneStages(), scenes);
        if (state == WholeVideoState::stopped) {
            QCOMPARE(run->stopReason(), std::optional<QString>(code));
            QCOMPARE(run->stopKind(), std::optional<WholeVideoStop>(WholeVideoStop::network));
            QCOMPARE(rig.markCount("whole_video_stopped"), 1);
        }
    }

    // Refusals of the service's lookup, in the order they come.
    void requestErrors_data() {
        QTest::addColumn<QList<FakeAnswer>>("answers");
        QTest::addColumn<WholeVideoState>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<WholeVideoStop>("kind");
        QTest::addColumn<QString>("prepared");
        QTest::addColumn<QStringList>("scenes");
        QList<FakeAnswer> busy;
        for (int i = 0; i < 7; ++i)
            busy << FakeJobService::unavailable();
        QTest::newRow("retried within the transient limit")
            << (busy.mid(0, 6)) << WholeVideoState::done << "" << WholeVideoStop::other << "0:done" << QStringList{};
        QTest::newRow("the seventh retryable failure stops")
            << busy << WholeVideoState::stopped << "server_busy" << WholeVideoStop::network << ""
            << QStringList{"terminal_request:server_busy"};
        QTest::newRow("sign-in refused") << QList<FakeAnswer>{FakeJobService::refusal(401, "unauthorized")}
                                         << WholeVideoState::stopped << "unauthorized" << WholeVideoStop::signIn << ""
                                         << QStringList{};
        QTest::newRow("maintenance") << QList<FakeAnswer>{FakeJobService::maintenance()} << WholeVideoState::stopped
                                     << "maintenance" << WholeVideoStop::other << ""
                                     << QStringList{"terminal_request:maintenance"};
        QTest::newRow("gap retries limited")
            << QList<FakeAnswer>{FakeJobService::refusal(429, "gap_retry_limited")} << WholeVideoState::done << ""
            << WholeVideoStop::other << "0:gap" << QStringList{"terminal_request:gap_retry_limited"};
        QTest::newRow("client fault") << QList<FakeAnswer>{FakeJobService::refusal(400, "bad_request")}
                                      << WholeVideoState::stopped << "bad_request" << WholeVideoStop::other << ""
                                      << QStringList{"terminal_request:bad_request"};
    }

    void requestErrors() {
        QFETCH(QList<FakeAnswer>, answers);
        QFETCH(WholeVideoState, state);
        QFETCH(QString, reason);
        QFETCH(WholeVideoStop, kind);
        QFETCH(QString, prepared);
        QFETCH(QStringList, scenes);
        Rig rig;
        rig.jobs.script(JobEndpoint::lookupAudio, answers);
        auto run = rig.connect(rig.inputs(20));
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), state);
        QCOMPARE(outcomes(*run), prepared);
        QCOMPARE(rig.sceneStages(), scenes);
        if (state == WholeVideoState::stopped) {
            QCOMPARE(run->stopReason(), std::optional<QString>(reason));
            QCOMPARE(run->stopKind(), std::optional<WholeVideoStop>(kind));
        }
    }

    // A 429 "rate_limited" holds back its own window for the service's
    // Retry-After; the other lane's window goes on at once.
    void rateLimitCoolsItsWindowOnly() {
        Rig rig;
        rig.jobs.script(JobEndpoint::lookupAudio, {FakeJobService::rateLimited(30)});
        auto run = rig.connect(rig.inputs(60, 2));
        const qint64 started = rig.clock.nowMs();
        std::optional<qint64> firstSettled;
        std::optional<qint64> secondSettled;
        QObject::connect(run.get(), &WholeVideoPreparer::changed, run.get(), [&] {
            if (!firstSettled && run->prepared().size() == 1)
                firstSettled = rig.clock.nowMs() - started;
            if (!secondSettled && run->prepared().size() == 2)
                secondSettled = rig.clock.nowMs() - started;
        });
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::done);
        QVERIFY(firstSettled && secondSettled);
        // The fake clock runs 100 ms per real millisecond while the loopback
        // service answers, so a loaded machine stretches "at once" to seconds;
        // anything well short of the 30-s Retry-After shows the lane did not wait.
        QVERIFY2(*firstSettled < 15'000, qPrintable(QString::number(*firstSettled)));
        QVERIFY2(*secondSettled >= 30'000, qPrintable(QString::number(*secondSettled)));
        QCOMPARE(run->prepared().begin()->second, PreparedWindow::done);
    }

    // A job found pending is awaited, never resubmitted; its deadline stays
    // with its key, so waits after the deadline fail at once and the
    // window's attempts run up to the limit.
    void pendingJobKeepsItsDeadline() {
        Rig rig(Json{{"jobWaitMs", 20000}, {"pollTimeoutMs", 5000}, {"pollWaitMs", 2000}});
        rig.jobs.completeAfterPolls(1'000'000);
        auto run = rig.connect(rig.inputs(20));
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::stopped);
        QCOMPARE(run->stopReason(), std::optional<QString>(QStringLiteral("job_wait_timeout")));
        QCOMPARE(run->stopKind(), std::optional<WholeVideoStop>(WholeVideoStop::network));
        QCOMPARE(rig.jobs.uploads().size(), 1);
        // Six retries of 1, 2, 4, 8, 15 and 15 s after the 20 s wait.
        QVERIFY(rig.clock.nowMs() - 1'700'000'000'000 < 20'000 + 45'000 + 10'000);
    }

    // Capture failures: no audio or a missing file is a gap at once, a
    // local time-out is tried twice, other failures three times; three
    // capture gaps in a row stop the run, anything else between resets the
    // count; one sweep retries the capture gaps after the first pass; an
    // audio end marks the window and is never swept.
    void captures_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<CaptureScript>("script");
        QTest::addColumn<Windows>("captured");
        QTest::addColumn<WholeVideoState>("state");
        QTest::addColumn<QString>("prepared");
        QTest::addColumn<int>("sweeps");
        QTest::addColumn<int>("retryable");
        QTest::addColumn<QStringList>("scenes");
        const QString ex = QStringLiteral("terminal_extract:audio_extraction_failed");
        QTest::newRow("no audio: a gap at once, swept once")
            << 60.0 << CaptureScript{{0, {"noAudio", "noAudio"}}} << Windows{0, 1, 0} << WholeVideoState::done
            << "0:gap 1:done" << 1 << 1 << QStringList{ex};
        QTest::newRow("missing file: a gap at once, the sweep recovers it")
            << 60.0 << CaptureScript{{1, {"fileMissing"}}} << Windows{0, 1, 1} << WholeVideoState::done
            << "0:done 1:done" << 1 << 0 << QStringList{ex};
        QTest::newRow("local time-out: tried twice")
            << 30.0 << CaptureScript{{0, {"timeout", "timeout", "timeout", "timeout"}}} << Windows{0, 0, 0, 0}
            << WholeVideoState::done << "0:gap" << 1 << 1 << QStringList{ex};
        QTest::newRow("native failure: tried three times")
            << 30.0 << CaptureScript{{0, {"native", "native", "ok"}}} << Windows{0, 0, 0} << WholeVideoState::done
            << "0:done" << 0 << 0 << QStringList{};
        QTest::newRow("three capture gaps in a row stop")
            << 150.0 << CaptureScript{{0, {"noAudio"}}, {1, {"noAudio"}}, {2, {"noAudio"}}} << Windows{0, 1, 2}
            << WholeVideoState::stopped << "0:gap 1:gap 2:gap" << 0 << 3 << QStringList{ex, ex, ex};
        QTest::newRow("a capture between resets the count")
            << 150.0 << CaptureScript{{0, {"noAudio"}}, {1, {"noAudio"}}, {3, {"noAudio"}}, {4, {"noAudio"}}}
            << Windows{0, 1, 2, 3, 4, 0, 1, 3, 4} << WholeVideoState::done << "0:done 1:done 2:done 3:done 4:done"
            << 1 << 0 << QStringList{ex, ex, ex, ex};
        QTest::newRow("audio end: a gap that is not swept")
            << 90.0 << CaptureScript{{1, {"ended:1234.5"}}, {2, {"ended:1300"}}} << Windows{0, 1, 2}
            << WholeVideoState::done << "0:done 1:gap 2:gap" << 0 << 0 << QStringList{ex};
    }

    void captures() {
        QFETCH(double, duration);
        QFETCH(CaptureScript, script);
        QFETCH(Windows, captured);
        QFETCH(WholeVideoState, state);
        QFETCH(QString, prepared);
        QFETCH(int, sweeps);
        QFETCH(int, retryable);
        QFETCH(QStringList, scenes);
        Rig rig;
        rig.script = script;
        auto run = rig.connect(rig.inputs(duration));
        rig.start(*run, 0);
        QVERIFY(rig.settle(*run));
        QCOMPARE(rig.captures, captured);
        QCOMPARE(run->state(), state);
        QCOMPARE(outcomes(*run), prepared);
        QCOMPARE(rig.markCount("whole_video_gap_sweep"), sweeps);
        QCOMPARE(run->retryableGaps(), retryable);
        QCOMPARE(rig.sceneStages(), scenes);
        if (state == WholeVideoState::stopped) {
            QCOMPARE(run->stopReason(), std::optional<QString>(QStringLiteral("audio_extraction_failed")));
            QCOMPARE(run->stopKind(), std::optional<WholeVideoStop>(WholeVideoStop::audio));
        }
        if (QTest::currentDataTag() == QByteArray("audio end: a gap that is not swept")) {
            QCOMPARE(run->audioEndsAt(), std::optional<double>(1234.5));
            QCOMPARE(run->progress().audioUnreadableAfter, std::optional<double>(1234.5));
        }
    }

    // Pause during a capture: the capture ends, its upload is dropped, no
    // new window starts and the run is paused once the lane ended; resume
    // goes on from the start window, skipping what is prepared. A resume
    // before the lanes ended keeps the loop and restarts it once.
    void pauseAndResume_data() {
        QTest::addColumn<bool>("resumeAtOnce");
        QTest::addColumn<Windows>("captured");
        QTest::addColumn<int>("starts");
        // The held capture's upload is dropped and the window captured again.
        QTest::newRow("resume after the lanes ended") << false << Windows{0, 1, 1, 2} << 2;
        // The same loop goes on: the held capture is uploaded.
        QTest::newRow("resume before the lanes ended") << true << Windows{0, 1, 2} << 1;
    }

    void pauseAndResume() {
        QFETCH(bool, resumeAtOnce);
        QFETCH(Windows, captured);
        QFETCH(int, starts);
        Rig rig;
        rig.script = CaptureScript{{1, {"hold"}}};
        auto run = rig.connect(rig.inputs(90));
        rig.start(*run, 0);
        QVERIFY(rig.drive([&] { return rig.held; }));
        run->pause();
        QVERIFY(run->pausing());
        QCOMPARE(run->state(), WholeVideoState::running);
        if (resumeAtOnce) {
            run->resume();
            QVERIFY(!run->pausing());
        }
        rig.held = false;
        QVERIFY(rig.settle(*run));
        if (!resumeAtOnce) {
            QCOMPARE(run->state(), WholeVideoState::paused);
            QVERIFY(!run->pausing());
            QCOMPARE(rig.uploadedWindows(), (Windows{0}));
            QCOMPARE(outcomes(*run), QStringLiteral("0:done"));
            // Refocus does nothing while paused.
            run->refocus(2);
            QCOMPARE(rig.markCount("whole_video_refocus"), 0);
            run->resume();
        }
        QVERIFY(rig.drive([&] { return run->state() == WholeVideoState::done && !run->looping(); }));
        QCOMPARE(outcomes(*run), QStringLiteral("0:done 1:done 2:done"));
        QCOMPARE(rig.captures, captured);
        QCOMPARE(rig.uploadedWindows(), (Windows{0, 1, 2}));
        QCOMPARE(rig.markCount("whole_video_start"), starts);
    }

    // Refocus moves the order to the window asked for; to the current
    // start, after a stop or on a done run it does nothing.
    void refocus() {
        Rig rig;
        rig.script = CaptureScript{{0, {"hold"}}};
        auto run = rig.connect(rig.inputs(150));
        rig.start(*run, 0);
        QVERIFY(rig.drive([&] { return rig.held; }));
        run->refocus(0);
        QCOMPARE(rig.markCount("whole_video_refocus"), 0);
        run->refocus(99);
        QCOMPARE(rig.markCount("whole_video_refocus"), 1);
        QCOMPARE(rig.lastMark("whole_video_refocus")["from"].get<int>(), 4);
        rig.held = false;
        QVERIFY(rig.settle(*run));
        QCOMPARE(rig.captures, (Windows{0, 4, 1, 2, 3}));
        QCOMPARE(run->state(), WholeVideoState::done);
        run->refocus(2);
        QCOMPARE(rig.markCount("whole_video_refocus"), 1);
    }

    // While playback holds its audio no capture starts; the window is
    // looked up again once the gate is free, and the wait is marked.
    void yieldsToPlayback() {
        Rig rig;
        PlaybackAudioHold hold = rig.audio.hold();
        auto run = rig.connect(rig.inputs(30));
        rig.start(*run, 0);
        rig.drive([] { return false; }, 50);
        QVERIFY(rig.captures.isEmpty());
        QVERIFY(run->looping());
        hold.release();
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::done);
        QCOMPARE(rig.captures, (Windows{0}));
        QCOMPARE(rig.markCount("whole_video_yield"), 1);
        QVERIFY(rig.lastMark("whole_video_yield")["waitedMs"].get<qint64>() >= 4'000);
        QCOMPARE(rig.fake.count("/v1/audio-window-jobs") - 1, 2);  // two lookups, one upload
    }

    // Dispose during a job wait ends the lane without an outcome and gives
    // the route back once.
    void disposeDuringJobWait() {
        Rig rig;
        rig.jobs.completeAfterPolls(1'000'000);
        auto run = rig.connect(rig.inputs(30));
        rig.start(*run, 0);
        QVERIFY(rig.drive([&] { return rig.jobs.uploads().size() == 1 && !rig.jobs.jobKeys().isEmpty() &&
                                       rig.jobs.polls(rig.jobs.jobKeys().first()) > 0; }));
        QVERIFY(rig.gate.hasGroup(kMedia));
        QVERIFY(run->routeTicket().active);
        run->dispose();
        QVERIFY(!run->routeTicket().active);
        run->dispose();
        QVERIFY(rig.drive([&] { return run->activeLanes() == 0; }, 100));
        QVERIFY(run->prepared().empty());
        QCOMPARE(rig.markCount("whole_video_window"), 0);
    }

    // A disposed preparer's lanes end at once wherever they wait, even on a
    // clock that never moves again: nothing of it runs on.
    void disposeEndsTheLanes_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("rate-limit cool-down") << "cooldown";
        QTest::newRow("job wait") << "job";
    }
    void disposeEndsTheLanes() {
        QFETCH(QString, where);
        Rig rig;
        if (where == QLatin1String("cooldown"))
            rig.jobs.script(JobEndpoint::lookupAudio, {FakeJobService::rateLimited(600)});
        else
            rig.jobs.completeAfterPolls(1'000'000);
        auto run = rig.connect(rig.inputs(30));
        rig.start(*run, 0);
        QVERIFY(rig.drive([&] {
            if (where == QLatin1String("cooldown"))
                return rig.fake.count("/v1/audio-window-jobs") > 0;
            return !rig.jobs.jobKeys().isEmpty() && rig.jobs.polls(rig.jobs.jobKeys().first()) > 0;
        }));
        // Well inside the 600-s cool-down, or the job's wait.
        rig.drive([] { return false; }, 20);
        QCOMPARE(run->tasks().running(), QStringList{QStringLiteral("whole video lane")});
        run->dispose();
        QTRY_COMPARE(run->tasks().runningCount(), 0);
        QCOMPARE(run->activeLanes(), 0);
        QVERIFY(run->prepared().empty());
    }

    // Errors of no known kind: the window's count is kept, so an error that
    // lasts stops the run within the transient limit with "client_error";
    // a route that another claim superseded stops it at once. Pause during
    // the back-off ends the lane at once.
    void lastingErrors_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("tries");
        QTest::newRow("a plain error") << "boom" << 7;
        QTest::newRow("a superseded route") << "superseded" << 1;
    }

    void lastingErrors() {
        QFETCH(QString, cause);
        QFETCH(int, tries);
        {
            Rig rig;
            rig.script = CaptureScript{{0, QStringList(10, QStringLiteral("boom"))}};
            auto run = rig.connect(rig.inputs(60));
            if (cause == QLatin1String("superseded")) {
                // The live translation claims the media for another language.
                rig.script.clear();
                rig.gate.claim(kMedia, QStringLiteral("asr|%1||de").arg(kMedia), std::make_shared<OtherClient>());
            }
            rig.start(*run, 0);
            QVERIFY(rig.settle(*run));
            QCOMPARE(run->state(), WholeVideoState::stopped);
            QCOMPARE(run->stopReason(), std::optional<QString>(QStringLiteral("client_error")));
            QCOMPARE(run->stopKind(), std::optional<WholeVideoStop>(WholeVideoStop::network));
            QCOMPARE(rig.markCount("whole_video_error"), tries);
            QCOMPARE(rig.sceneStages(), QStringList{"terminal_unexpected:client_error"});
            QVERIFY(!rig.scenes.first().stack.isEmpty());
            QVERIFY(run->prepared().empty());
        }
        {
            Rig rig;
            rig.script = CaptureScript{{0, QStringList(10, QStringLiteral("boom"))}};
            auto run = rig.connect(rig.inputs(60));
            rig.start(*run, 0);
            QVERIFY(rig.drive([&] { return rig.markCount("whole_video_error") == 3; }));
            // Now in the third back-off (4 s).
            run->pause();
            rig.clock.advance(100ms);
            QTest::qWait(5);
            QCOMPARE(run->activeLanes(), 0);
            QVERIFY(rig.drive([&] { return !run->looping(); }, 5));
            QCOMPARE(run->state(), WholeVideoState::paused);
        }
    }

    void retryDelay_data() {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("unit");
        QTest::addColumn<qint64>("micros");
        QTest::newRow("first, middle") << 1 << 0.5 << qint64(1'000'000);
        QTest::newRow("attempt 0 counts as the first") << 0 << 0.5 << qint64(1'000'000);
        QTest::newRow("fourth, middle") << 4 << 0.5 << qint64(8'000'000);
        QTest::newRow("fifth is capped") << 5 << 0.5 << qint64(15'000'000);
        QTest::newRow("huge attempt stays capped") << 5000 << 0.5 << qint64(15'000'000);
        QTest::newRow("lowest spread") << 2 << 0.0 << qint64(1'000'000);
        QTest::newRow("highest spread") << 2 << 0.999999 << qint64(2'999'998);
    }

    void retryDelay() {
        QFETCH(int, attempt);
        QFETCH(double, unit);
        QFETCH(qint64, micros);
        QCOMPARE(qint64(wholeVideoRetryDelay(attempt, RuntimePolicy(), unit).count()), micros);
    }

    void lead_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<Windows>("ready");
        QTest::addColumn<double>("position");
        QTest::addColumn<double>("lead");
        QTest::newRow("windows 2 and 3 ready at 65 s") << 600.0 << Windows{2, 3} << 65.0 << 55.0;
        QTest::newRow("window 2 not ready") << 600.0 << Windows{3, 4} << 65.0 << 0.0;
        QTest::newRow("runs to the end") << 95.0 << Windows{0, 1, 2, 3} << 10.0 << 85.0;
        QTest::newRow("a break stops the lead") << 600.0 << Windows{0, 2} << 5.0 << 25.0;
        QTest::newRow("no duration") << 0.0 << Windows{0} << 5.0 << 0.0;
        QTest::newRow("endless") << qInf() << Windows{0} << 5.0 << 0.0;
    }

    void lead() {
        QFETCH(double, duration);
        QFETCH(Windows, ready);
        QFETCH(double, position);
        QFETCH(double, lead);
        QCOMPARE(leadSeconds([&](std::int64_t w) { return ready.contains(w); }, duration, position), lead);
    }

    // A run in the registry: the host hears progress while it loops and one
    // stop when it pauses, a new report when it resumes; removing every run,
    // as a sign-in change does, disposes it, gives the route back and no
    // upload follows.
    void registeredRunReportsAndGoesAtSignInChange() {
        Rig rig;
        rig.jobs.completeAfterPolls(2);
        auto owned = rig.connect(rig.inputs(600));
        WholeVideoPreparer* run = owned.get();
        QPointer<WholeVideoPreparer> alive(run);
        CountingHost host;
        WholeVideoRuns runs(host);
        runs.add(WholeVideoRun(QStringLiteral("asr|m|en|"), WholeVideoWork::of(std::move(owned)), false, kMedia,
                               QStringLiteral("asr"), QStringLiteral("clip")));
        rig.start(*run, 0);
        QVERIFY(rig.drive([&] { return rig.jobs.uploads().size() >= 1; }));
        QVERIFY(host.progresses >= 1);
        QCOMPARE(host.stops, 0);

        run->pause();
        QVERIFY(rig.settle(*run));
        QCOMPARE(run->state(), WholeVideoState::paused);
        QCOMPARE(host.stops, 1);
        const int beforeResume = host.progresses;
        run->resume();
        QVERIFY(rig.drive([&] { return run->looping(); }));
        QVERIFY(host.progresses > beforeResume);

        QVERIFY(rig.gate.hasGroup(kMedia));
        runs.removeAll();
        QVERIFY(runs.runs().empty());
        QVERIFY(!alive);
        QVERIFY(!rig.gate.hasGroup(kMedia));
        QCOMPARE(host.stops, 2);
        const auto uploads = rig.jobs.uploads().size();
        rig.drive([] { return false; }, 100);
        QCOMPARE(rig.jobs.uploads().size(), uploads);
    }
};

OV_TEST_MAIN(TestWholeVideoPreparer)
#include "test_whole_video_preparer.moc"
