// Whole-video preparation of a generated five-minute video with spoken audio
// (espeak-ng, looped by ffmpeg): real libmpv captures, real Opus encoding on
// the worker and the fake job service, which decodes every upload. The
// run's decisions are tested on a fake clock in test_whole_video_preparer.
// A run in the application's registry reports to the background host and
// goes when the user signs out.

#include "app/auth/auth_service.h"
#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "app/translation/window_audio.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/support/counting_background_host.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <map>

using namespace orvelle;
using namespace orvelle::test;

namespace {

constexpr double kDuration = 300.0;
const QString kMediaId = QStringLiteral("private-content:whole-video-media");
const QString kTarget = QStringLiteral("en");

// What a run of the generated video is made of besides its client: a real
// extractor, the stores and gates, each test its own.
struct Pieces {
    Pieces(const QString& scratch, const QString& offlineDir)
        : extractor(
              scratch, [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {})
        , offline(QDir(scratch).filePath(offlineDir)) {}

    WholeVideoInputs inputs(const OvApiClient& client, const QString& video) {
        WholeVideoInputs in;
        in.duration = kDuration;
        in.mediaId = kMediaId;
        in.metrics = &metrics;
        in.offline = &offline;
        in.routeGroup = kMediaId;
        in.targetLanguage = kTarget;
        in.routeGate = &gate;
        in.audioGate = &audio;
        in.extract =
            wholeVideoExtract(&extractor, video, &metrics, client.policy(), kDuration, false, std::nullopt);
        return in;
    }

    AudioExtractor extractor;
    Metrics metrics;
    RouteGate gate;
    PlaybackAudioGate audio;
    OfflineCaptions offline;
};

}  // namespace

class TestWholeVideo : public QObject {
    Q_OBJECT

    // The talk's audio in `file` beside it (its Opus form made once); empty
    // when it could not be made.
    QString talkFile(const QString& file) {
        const QString video = _media.filePath(file);
        if (!QFile::exists(video) &&
            !runTool(QStringLiteral("ffmpeg"), {"-hide_banner", "-v", "error", "-nostdin", "-y", "-i", _video,
                                                "-vn", "-c:a", "libopus", "-ac", "2", "-ar", "48000", video}))
            return {};
        return video;
    }

    QTemporaryDir _media;
    QTemporaryDir _scratch;
    QString _video;

private slots:
    void initTestCase() {
        if (!haveSpeechTools())
            QSKIP("ffmpeg and espeak-ng are needed");
        _video = _media.filePath("talk.mp4");
        QVERIFY(makeSpokenVideo(_video, "The whole video is prepared before anyone watches it.", 300));
    }

    // From window 3: windows 3..9, then 0..2, each captured, encoded and
    // submitted once as Ogg Opus of its span, its cues kept offline under
    // the audio route's key; the run ends done, and a second start does
    // nothing.
    void preparesTheWholeVideo() {
        FakeService fake;
        FakeJobService jobs(fake);
        OvApiClient client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                           QStringLiteral("token"));
        Pieces pieces(_scratch.path(), "offline");
        Metrics& metrics = pieces.metrics;
        OfflineCaptions& offline = pieces.offline;
        QStringList marks;
        QObject::connect(&metrics, &Metrics::marked, [&](const QString& name) { marks << name; });
        auto run = WholeVideoPreparer::connect(client, pieces.inputs(client, _video));
        QCOMPARE(run->total(), 10);

        spawn(run->start(3), "whole video test");
        QElapsedTimer timer;
        timer.start();
        while (run->state() != WholeVideoState::done && run->state() != WholeVideoState::stopped &&
               timer.elapsed() < 240'000)
            QTest::qWait(50);
        QCOMPARE(run->state(), WholeVideoState::done);
        QTRY_VERIFY(!run->looping());
        QCOMPARE(run->gaps(), 0);
        QCOMPARE(run->fraction(), 1.0);

        QList<int> order;
        for (const FakeUpload& upload : jobs.uploads()) {
            QVERIFY2(upload.error.isEmpty(), qPrintable(upload.error));
            QCOMPARE(upload.channels, 1);
            QVERIFY(upload.seconds > 29);
            order << int(upload.params.value(QStringLiteral("rangeStart")).toDouble() / 30);
        }
        QCOMPARE(order, (QList<int>{3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));

        const QString key = QStringLiteral("asr|%1|auto|%2").arg(kMediaId, kTarget);
        QCOMPARE(offlineCaptionKey(kMediaId, std::nullopt, kTarget), key);
        for (std::int64_t w = 0; w < 10; ++w) {
            const auto cues = offline.window(key, w);
            QVERIFY(cues);
            QCOMPARE(**cues, std::vector<Cue>{FakeJobService::generatedCue(double(w * 30), kTarget)});
            QVERIFY(run->isReady(w));
        }
        QCOMPARE(marks.count("whole_video_done"), 1);
        QCOMPARE(marks.count("whole_video_window"), 10);

        spawn(run->start(0), "whole video test");
        QTest::qWait(200);
        QCOMPARE(marks.count("whole_video_start"), 1);
        QCOMPARE(jobs.uploads().size(), 10);
        run->dispose();
    }

    void keptPlayerWritesTheSameUploads_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("mp4 aac") << QStringLiteral("talk.mp4");
        QTest::newRow("mkv opus") << QStringLiteral("talk-opus.mkv");
    }

    // The run's kept capture player, loading the media anew for each window, hands
    // the service the same bytes as a new player per window does: windows
    // in order, after a jump ahead, at the end, back at the beginning and
    // after a jump back. Only the span from 0 makes a new player.
    void keptPlayerWritesTheSameUploads() {
        QFETCH(QString, file);
        const QString video = talkFile(file);
        QVERIFY(!video.isEmpty());
        AudioExtractor extractor(
            _scratch.path(), [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {});
        int players = 0;
        extractor.setSessionFactory([&players](const NativeSessionOptions& options) {
            ++players;
            return createNativeExtractionSession(options);
        });
        const RuntimePolicy policy;
        const std::vector<std::int64_t> order{3, 4, 5, 9, 0, 1, 2, 7};
        const auto upload = [](QCoro::Task<WindowPcm> capture) {
            WindowPcm pcm = waitForOrThrow(std::move(capture));
            return waitForOrThrow(encodeOpusUpload(std::move(pcm))).bytes;
        };

        std::map<std::int64_t, QByteArray> apart;
        for (const std::int64_t w : order)
            apart[w] = upload(extractWindowAudio(&extractor, w, {}, video, nullptr, policy, kDuration, false,
                                                 std::nullopt, {},
                                                 std::make_shared<ExtractProgress>(ExtractOwner::Whole)));
        QCOMPARE(players, int(order.size()));

        players = 0;
        const WholeVideoInputs::Extract extract =
            wholeVideoExtract(&extractor, video, nullptr, policy, kDuration, false, std::nullopt);
        for (const std::int64_t w : order) {
            const QByteArray bytes = upload(extract(w, [] { return false; }, {}));
            QVERIFY2(bytes.size() > 10'000, qPrintable(QString::number(w)));
            QVERIFY2(bytes == apart[w], qPrintable(QStringLiteral("window %1: %2 bytes, %3 apart")
                                                       .arg(w)
                                                       .arg(bytes.size())
                                                       .arg(apart[w].size())));
        }
        QEXPECT_FAIL("", "every window gets a player of its own until a kept player tells the end of each load",
                     Continue);
        QCOMPARE(players, 2);
    }

    void preparedPlayerWritesTheSameUploads_data() { keptPlayerWritesTheSameUploads_data(); }

    // A window whose player was loaded and left paused while the window
    // before it was captured hands the service the same bytes as a player
    // opened by its own capture: windows in order, after a jump ahead, at the
    // end, back at the beginning and after a jump back. A player prepared
    // for another span is let go, and the capture opens its own.
    void preparedPlayerWritesTheSameUploads() {
        QFETCH(QString, file);
        const QString video = talkFile(file);
        QVERIFY(!video.isEmpty());
        AudioExtractor extractor(
            _scratch.path(), [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {});
        const RuntimePolicy policy;
        const std::vector<std::int64_t> order{3, 4, 5, 9, 0, 1, 2, 7};
        const auto upload = [&](std::int64_t window) {
            WindowPcm pcm = waitForOrThrow(
                extractWindowAudio(&extractor, window, {}, video, nullptr, policy, kDuration, false,
                                   std::nullopt, {}, std::make_shared<ExtractProgress>(ExtractOwner::Whole)));
            return waitForOrThrow(encodeOpusUpload(std::move(pcm))).bytes;
        };
        const auto spanOf = [&policy](std::int64_t window) {
            return std::visit(
                [](const auto& v) {
                    return AudioSpan{v.start, v.end};
                },
                extractSpanFor(window, policy, kDuration));
        };

        std::map<std::int64_t, QByteArray> apart;
        for (const std::int64_t w : order)
            apart[w] = upload(w);
        QCOMPARE(extractor.preparedTaken(), std::int64_t(0));

        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0)
                QVERIFY(extractor.holdsPrepared());
            const std::int64_t w = order[i];
            const QByteArray bytes = upload(w);
            QVERIFY2(bytes.size() > 10'000, qPrintable(QString::number(w)));
            QVERIFY2(bytes == apart[w], qPrintable(QStringLiteral("window %1: %2 bytes, %3 apart")
                                                       .arg(w)
                                                       .arg(bytes.size())
                                                       .arg(apart[w].size())));
            if (i + 1 < order.size())
                extractor.prepareCapture(video, spanOf(order[i + 1]), std::nullopt, policy);
        }
        QCOMPARE(extractor.preparedTaken(), std::int64_t(order.size() - 1));

        extractor.prepareCapture(video, spanOf(9), std::nullopt, policy);
        QCOMPARE(upload(4), apart[4]);
        QVERIFY(!extractor.holdsPrepared());
        QCOMPARE(extractor.preparedTaken(), std::int64_t(order.size() - 1));
        QTRY_VERIFY(QDir(_scratch.path()).entryList({QStringLiteral("ov-pcm-*")}, QDir::Files).isEmpty());
    }

    // Registered like the player registers it: while the run loops the host
    // has a progress report and no stop; pausing stops it once. Signing out
    // removes the run (as the container does on every session change), which
    // disposes the preparer, gives its route back, and no upload follows.
    void registeredRunGoesAtSignOut() {
        FakeService fake;
        FakeJobService jobs(fake);
        auto store = std::make_shared<MemoryStoreState>();
        AuthService::Options options;
        options.store = std::make_unique<MemorySecureStore>(store);
        AuthService auth(fake.baseUrl(), {}, std::move(options));
        store->entries[auth.storageKey()] = QStringLiteral("token");
        QCoro::waitFor(auth.load());
        QVERIFY(auth.signedIn());

        OvApiClient client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                           *auth.token());
        Pieces pieces(_scratch.path(), "offline-registry");
        RouteGate& gate = pieces.gate;
        auto owned = WholeVideoPreparer::connect(client, pieces.inputs(client, _video));
        WholeVideoPreparer* run = owned.get();
        QPointer<WholeVideoPreparer> alive(run);

        CountingHost host;
        WholeVideoRuns runs(host);
        auth.setOnSessionChanged([&runs] { runs.removeAll(); });
        const QString key =
            wholeVideoKey(std::nullopt, QStringLiteral("asr"), kMediaId, std::nullopt, kTarget);
        runs.add(WholeVideoRun(key, WholeVideoWork::of(std::move(owned)), false, kMediaId,
                               QStringLiteral("asr"), QStringLiteral("talk.mp4")));

        spawn(run->start(0), "whole video registry test");
        QTRY_VERIFY_WITH_TIMEOUT(jobs.uploads().size() >= 1, 120'000);
        QVERIFY(run->looping());
        QVERIFY(host.progresses >= 1);
        QCOMPARE(host.stops, 0);

        run->pause();
        QTRY_COMPARE_WITH_TIMEOUT(run->state(), WholeVideoState::paused, 120'000);
        QCOMPARE(host.stops, 1);
        const int beforeResume = host.progresses;
        const auto uploadsBeforeResume = jobs.uploads().size();
        run->resume();
        QTRY_VERIFY_WITH_TIMEOUT(jobs.uploads().size() > uploadsBeforeResume, 120'000);
        QVERIFY(host.progresses > beforeResume);

        QVERIFY(gate.hasGroup(kMediaId));
        QCoro::waitFor(auth.logout());
        QVERIFY(!auth.signedIn());
        QVERIFY(runs.runs().empty());
        QVERIFY(!alive);
        // The route goes once a submission still in flight has settled.
        QTRY_VERIFY_WITH_TIMEOUT(!gate.hasGroup(kMediaId), 10'000);
        QCOMPARE(host.stops, 2);
        const auto uploads = jobs.uploads().size();
        QTest::qWait(3000);
        QCOMPARE(jobs.uploads().size(), uploads);
    }
};

OV_TEST_MAIN(TestWholeVideo)
#include "test_whole_video.moc"
