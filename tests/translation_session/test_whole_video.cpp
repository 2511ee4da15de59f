// Whole-video preparation of a generated five-minute video with spoken audio
// (espeak-ng, looped by ffmpeg): real libmpv captures, real Opus encoding on
// the worker and the fake job service, which decodes every upload. The
// run's decisions are tested on a fake clock in test_whole_video_preparer.

#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/translation/offline_captions.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_preparer.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvelle;
using namespace orvelle::test;

namespace {

constexpr double kDuration = 300.0;
const QString kMediaId = QStringLiteral("private-content:whole-video-media");
const QString kTarget = QStringLiteral("en");

}  // namespace

class TestWholeVideo : public QObject {
    Q_OBJECT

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
        AudioExtractor extractor(_scratch.path(), [](const QString&, const nlohmann::ordered_json&) {},
                                 [](const QString&) {});
        Metrics metrics;
        QStringList marks;
        QObject::connect(&metrics, &Metrics::marked, [&](const QString& name) { marks << name; });
        RouteGate gate;
        PlaybackAudioGate audio;
        OfflineCaptions offline(_scratch.filePath("offline"));

        WholeVideoInputs in;
        in.duration = kDuration;
        in.mediaId = kMediaId;
        in.metrics = &metrics;
        in.offline = &offline;
        in.routeGroup = kMediaId;
        in.targetLanguage = kTarget;
        in.routeGate = &gate;
        in.audioGate = &audio;
        in.extract = wholeVideoExtract(&extractor, _video, &metrics, client.policy(), kDuration, false, std::nullopt);
        auto run = WholeVideoPreparer::connect(client, std::move(in));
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
};

OV_TEST_MAIN(TestWholeVideo)
#include "test_whole_video.moc"
