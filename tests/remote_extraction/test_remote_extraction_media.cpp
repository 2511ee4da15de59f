// Real captures of gateway-served media through libmpv, planned by the remote
// planner, on media that ffmpeg makes at test time and nginx serves: an HLS of
// two clips joined by a discontinuity (a window across the join decoded as
// two pieces laid at their playlist times; a window inside the first clip
// captured directly), a fragmented MP4 (a fragment copy) and a +faststart MP4
// without fragments (direct, with the head hint past 60 s). Each is compared
// with ffmpeg's decode, and no planned copy is left behind.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/remote_audio_planner.h"
#include "ov_gateway/media_gateway.h"
#include "tests/extraction/pcm_reference.h"
#include "tests/support/file_servers.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// The media lines of an ffmpeg-made VOD playlist (its "#EXTINF" and segment
// lines) and their total duration.
QStringList mediaLines(const QString& path, double* seconds) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QStringList out;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.startsWith("#EXTINF:")) {
            *seconds += line.mid(8).section(',', 0, 0).toDouble();
            out << line;
        } else if (!line.isEmpty() && !line.startsWith('#')) {
            out << line;
        }
    }
    return out;
}

QString describeMatch(const Match& m) {
    return QStringLiteral("lag %1, excerpt %2, whole %3").arg(m.lag).arg(m.excerpt).arg(m.whole);
}

}  // namespace

class TestRemoteExtractionMedia : public QObject {
    Q_OBJECT

    QTemporaryDir _root;
    QTemporaryDir _scratch;
    std::unique_ptr<NginxServer> _nginx;
    double _join = 0;  // playlist time of the discontinuity

    QString path(const QString& name) const { return _root.filePath(name); }
    QStringList planFiles() const {
        return QDir(_scratch.path()).entryList({"ov-seq-*", "ov-frag-*", "ov-pcm-*"}, QDir::Files);
    }

    struct Run {
        Samples samples;
        std::exception_ptr error;
        QList<QVariantMap> routes;
        QStringList released;
        std::vector<std::pair<QString, Json>> events;
    };

    // One extraction of `span` of `file` through a fresh gateway source and planner.
    Run extract(const QString& file, const AudioSpan& span, AudioExtractor::CancelCheck isCancelled = {}) {
        Run run;
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        QUrl local = gateway.addSource(_nginx->url("/" + file), RuntimePolicy());
        QUrlQuery query(local);
        query.addQueryItem("client", "extract");
        local.setQuery(query);
        RemoteAudioPlanner planner(
            _scratch.path(), [&run](const QString&, const QVariantMap& props) { run.routes << props; },
            [] { return true; });
        AudioExtractor extractor(
            _scratch.path(), [&run](const QString& name, const Json& props) { run.events.emplace_back(name, props); },
            [&](const QString& url) {
                run.released << url;
                gateway.release(QUrl(url));
            },
            &planner);
        auto task =
            extractor.extract(local.toString(QUrl::FullyEncoded), span, std::nullopt, isCancelled, {}, RuntimePolicy());
        auto settled = settle(task);
        if (settled.value)
            run.samples = std::move(*settled.value);
        run.error = settled.error;
        return run;
    }

    // Within 1 ms, or within `tolerance` samples.
    static void verifyMatch(const Samples& ours, const Samples& theirs, const char* what, long tolerance = 16) {
        const Match m = match(ours, theirs, std::max(320L, tolerance));
        QVERIFY2(m.excerpt > 0.95 && m.whole > 0.9 && std::abs(m.lag) <= tolerance,
                 qPrintable(QString::fromLatin1(what) + ": " + describeMatch(m)));
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty() || QStandardPaths::findExecutable("nginx").isEmpty())
            QSKIP("ffmpeg or nginx is not installed");
        const auto noise = [](int seed) {
            return QStringList{"-f", "lavfi", "-i",
                               QStringLiteral("anoisesrc=color=pink:seed=%1:sample_rate=44100,lowpass=f=6000").arg(seed)};
        };
        const QStringList video{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5"};
        const QStringList h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1"};
        bool ok = false;
        // Two clips cut into 6-second MPEG-TS segments.
        for (const auto& [name, seed, seconds] : {std::tuple{"a", 3, 42}, std::tuple{"b", 5, 30}}) {
            run(noise(seed) + video +
                    QStringList{"-t", QString::number(seconds), "-g", "30"} + h264 +
                    QStringList{"-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod", "-hls_segment_filename",
                                path(QStringLiteral("%1_%03d.ts").arg(name)), path(QStringLiteral("%1.m3u8").arg(name))},
                &ok);
            QVERIFY(ok);
        }
        double bSeconds = 0;
        const QStringList a = mediaLines(path("a.m3u8"), &_join);
        const QStringList b = mediaLines(path("b.m3u8"), &bSeconds);
        QFile joined(path("joined.m3u8"));
        QVERIFY(joined.open(QIODevice::WriteOnly));
        joined.write(("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n" + a.join('\n') +
                      "\n#EXT-X-DISCONTINUITY\n" + b.join('\n') + "\n#EXT-X-ENDLIST\n")
                         .toUtf8());
        joined.close();
        QVERIFY2(_join > 40 && _join < 44, qPrintable(QString::number(_join)));

        run(noise(9) + video + QStringList{"-t", "90", "-g", "10"} + h264 +
                QStringList{"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "2000000",
                            path("frag.mp4")},
            &ok);
        QVERIFY(ok);
        run(noise(13) + video + QStringList{"-t", "90"} + h264 + QStringList{"-movflags", "+faststart", path("fast.mp4")},
            &ok);
        QVERIFY(ok);
        _nginx = std::make_unique<NginxServer>(_root.path());
        QVERIFY2(_nginx->ok(), qPrintable(_nginx->error()));
    }

    // Across the join: two pieces, each matching its clip at its playlist time.
    void hlsAcrossTheJoin() {
        const AudioSpan span{_join - 9, _join + 12};
        const Run run = extract("joined.m3u8", span);
        QVERIFY2(!run.error, qPrintable(describe(run.error)));
        QCOMPARE(qint64(run.samples.size()), span.samples());
        QVERIFY(!run.routes.isEmpty());
        QCOMPARE(run.routes.last().value("route"), QVariant("sequences"));
        QCOMPARE(run.routes.last().value("pieces"), QVariant(2));
        const auto joinAt = std::size_t(std::llround((_join - span.start) * 16000));
        const Samples first(run.samples.begin(), run.samples.begin() + long(joinAt));
        const Samples second(run.samples.begin() + long(joinAt), run.samples.end());
        // A piece's file starts at its first segment's first timestamp, which
        // ffmpeg's segmenter puts up to an audio frame (23 ms) off the
        // playlist's round segment times that place the piece.
        verifyMatch(first, reference(path("a.m3u8"), AudioSpan{span.start, _join}), "first piece", 480);
        verifyMatch(second, reference(path("b.m3u8"), AudioSpan{0, span.end - _join}), "second piece");
        QCOMPARE(planFiles(), QStringList());
    }

    // Inside the first clip nothing is planned: the player reads the playlist itself.
    void hlsInsideTheFirstClip() {
        const AudioSpan span{10, 25};
        const Run run = extract("joined.m3u8", span);
        QVERIFY2(!run.error, qPrintable(describe(run.error)));
        for (const auto& route : run.routes)
            QVERIFY(route.value("route") != QVariant("sequences"));
        // The player may run on past the end by up to the overrun margin.
        const qint64 got = qint64(run.samples.size());
        QVERIFY2(got >= span.samples() - 160 && got <= span.samples() + 16000, qPrintable(QString::number(got)));
        // libmpv's seek into an HLS stream begins 0.3 s early here, with or
        // without the gateway in between; the capture lines its samples up
        // by the end, where the player stops exactly.
        verifyMatch(run.samples, reference(path("a.m3u8"), span), "direct");
        QCOMPARE(planFiles(), QStringList());
    }

    // Given up while the pieces download: a cancellation, and the pieces
    // written so far go.
    void cancelDuringPieceDownload() {
        const AudioSpan span{_join - 9, _join + 12};
        // Asked before the request, before the sniff and before each segment.
        int asked = 0;
        const auto segmentReads = [this] { return _nginx->accessLog().filter(".ts ").size(); };
        const auto before = segmentReads();
        const Run run = extract("joined.m3u8", span, [&asked] { return ++asked > 4; });
        QVERIFY(segmentReads() > before);
        bool cancelled = false;
        try {
            if (run.error)
                std::rethrow_exception(run.error);
        } catch (const AudioExtractionCancelled&) {
            cancelled = true;
        } catch (...) {
        }
        QVERIFY2(cancelled, qPrintable(describe(run.error)));
        QVERIFY(run.routes.isEmpty());
        QCOMPARE(planFiles(), QStringList());
        for (const auto& [name, props] : run.events)
            QVERIFY(name != QLatin1String("extract_failure"));
    }

    void fragmentedMp4() {
        const AudioSpan span{40, 61.5};
        const Run run = extract("frag.mp4", span);
        QVERIFY2(!run.error, qPrintable(describe(run.error)));
        QVERIFY(!run.routes.isEmpty());
        QCOMPARE(run.routes.last().value("route"), QVariant("cursor"));
        const qint64 got = qint64(run.samples.size());
        QVERIFY2(std::abs(got - span.samples()) <= 160, qPrintable(QString::number(got)));
        verifyMatch(run.samples, reference(path("frag.mp4"), span), "fragment copy");
        QCOMPARE(planFiles(), QStringList());
    }

    // An MP4 without fragments is read directly; past 60 s the gateway is
    // told where the file's header ends.
    void faststartMp4() {
        const AudioSpan span{65, 80};
        const Run run = extract("fast.mp4", span);
        QVERIFY2(!run.error, qPrintable(describe(run.error)));
        QVERIFY(!run.routes.isEmpty());
        QCOMPARE(run.routes.last().value("route"), QVariant("direct"));
        QVERIFY(!run.released.isEmpty());
        const QUrlQuery opened(QUrl(run.released.last()));
        QVERIFY2(opened.hasQueryItem("head"), qPrintable(run.released.last()));
        QVERIFY(opened.queryItemValue("head").toLongLong() > 0);
        const qint64 got = qint64(run.samples.size());
        QVERIFY2(std::abs(got - span.samples()) <= 160, qPrintable(QString::number(got)));
        verifyMatch(run.samples, reference(path("fast.mp4"), span), "direct");
        QCOMPARE(planFiles(), QStringList());
    }
};

OV_TEST_MAIN(TestRemoteExtractionMedia)
#include "test_remote_extraction_media.moc"
