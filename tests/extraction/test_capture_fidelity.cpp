// How faithfully a window's upload carries the media's audio, in every common
// container and codec: ffmpeg makes each file at test time (with the audio
// start its muxer gives: negative for Opus in Matroska, 1.4 s for MPEG-TS),
// the window's audio is captured and assembled as the translation session
// does, and its PCM and its decoded Ogg Opus upload are lined up with
// ffmpeg's decode of the same span placed by its timestamps. Windows at the
// start, in the middle after a seek, and at the end of the file. Each row
// prints its figures; the table is printed again at the end.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/opus_upload.h"
#include "app/translation/window_audio.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_grid.h"
#include "tests/extraction/pcm_reference.h"
#include "tests/opus/ogg_check.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// What a row measured; the offset is positive when the upload's audio comes
// later than the media's at the same time.
struct Figures {
    double offsetMs = 0;
    double atZero = 0;
    double tailDb = 0;
    double uploadOffsetMs = 0;
    double uploadAtBest = 0;
    qint64 samples = 0;
    qint64 expected = 0;
};

double rms(const Samples& s, qsizetype from, qsizetype count) {
    double sum = 0;
    qsizetype n = 0;
    for (qsizetype i = std::max<qsizetype>(0, from);
         i < std::min<qsizetype>(qsizetype(s.size()), from + count); ++i) {
        sum += double(s[std::size_t(i)]) * s[std::size_t(i)];
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace

class TestCaptureFidelity : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QTemporaryDir _scratch;
    QHash<QString, TimedDecode> _decoded;
    std::map<QString, Figures> _table;

    QString media(const QString& name) const { return _media.filePath(name); }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty() ||
            QStandardPaths::findExecutable("ffprobe").isEmpty())
            QSKIP("ffmpeg is not installed");
        // Pink noise in the band of speech: one clear correlation peak, the
        // same energy everywhere so that a silent end shows, and little
        // enough treble that a shift of one sample (62.5 us, far below what
        // a cue could show) keeps the correlation at lag 0 above 0.98.
        const QStringList noise{"-f", "lavfi", "-i",
                                "anoisesrc=color=pink:seed=7:sample_rate=48000,highpass=f=100,lowpass=f=1000,"
                                "lowpass=f=1000,volume=4"};
        const QStringList picture{"-f", "lavfi", "-i", "testsrc=size=32x32:rate=2"};
        const QStringList length{"-t", "75"};
        const QStringList h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "4"};
        const QStringList vp9{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"};
        const QStringList vp8{"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"};
        const QStringList aac{"-c:a", "aac"};
        const std::vector<std::pair<QString, QStringList>> files{
            {"aac.mp4", h264 + aac},
            {"aac.mov", h264 + aac},
            {"frag.mp4", h264 + aac +
                             QStringList{"-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                         "-frag_duration", "2000000"}},
            {"opus.mkv", vp9 + QStringList{"-c:a", "libopus"}},
            {"vorbis.mkv", vp9 + QStringList{"-c:a", "libvorbis"}},
            {"opus.webm", vp9 + QStringList{"-c:a", "libopus"}},
            {"vorbis.webm", vp8 + QStringList{"-c:a", "libvorbis"}},
            {"mp3.avi", QStringList{"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
            {"aac.ts", h264 + aac},
            {"list.m3u8", h264 + aac +
                              QStringList{"-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod",
                                          "-hls_segment_filename", media("seg%d.ts")}},
        };
        QElapsedTimer made;
        made.start();
        // ffmpeg makes the files side by side.
        std::vector<std::unique_ptr<QProcess>> making;
        for (const auto& [name, args] : files) {
            making.push_back(std::make_unique<QProcess>());
            making.back()->start(QStringLiteral("ffmpeg"),
                                 QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + noise +
                                     picture + length + args + QStringList{media(name)});
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            QProcess& p = *making[i];
            QVERIFY2(
                p.waitForFinished(120'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                qPrintable(files[i].first + ": " + p.readAllStandardError()));
        }
        for (const auto& [name, args] : files) {
            _decoded.insert(name, timedDecode(media(name)));
            QVERIFY2(_decoded[name].ok(), qPrintable(name));
        }
        qInfo("media made and decoded in %lld ms", qint64(made.elapsed()));
    }

    void windowAudioMatchesTheMedia_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("window");
        for (const char* file : {"aac.mp4", "aac.mov", "frag.mp4", "opus.mkv", "vorbis.mkv", "opus.webm",
                                 "vorbis.webm", "mp3.avi", "aac.ts", "list.m3u8"}) {
            QTest::addRow("%s window 0", file) << QString(file) << qint64(0);
            QTest::addRow("%s window 1", file) << QString(file) << qint64(1);
            QTest::addRow("%s last window", file) << QString(file) << qint64(2);
        }
    }
    void windowAudioMatchesTheMedia() {
        QFETCH(QString, file);
        QFETCH(qint64, window);
        const TimedDecode& decoded = _decoded[file];
        AudioExtractor extractor(
            _scratch.path(), [](const QString&, const Json&) {}, [](const QString&) {});
        // The window is also encoded from the samples as the player writes them.
        auto stream = std::make_shared<OpusUploadStream>();
        auto progress = std::make_shared<ExtractProgress>();
        qint64 tapped = 0;
        progress->setPcmTap([stream, &tapped](std::span<const std::int16_t> samples, bool restart) {
            tapped = (restart ? 0 : tapped) + qint64(samples.size());
            stream->append(samples, restart);
        });
        auto capture = extractWindowAudio(&extractor, window, {}, media(file), nullptr, RuntimePolicy(),
                                          decoded.duration, false, std::nullopt, {}, progress);
        OV_AWAIT_VALUE(pcm, capture);
        QVERIFY(pcm.end() > pcm.start());

        Figures f;
        const AudioSpan span{pcm.start(), pcm.end()};
        const Samples theirs = decoded.span(span);
        const Samples& ours = pcm.pcm();
        f.samples = qint64(ours.size());
        f.expected = span.samples();
        const Match m = match(ours, theirs);
        f.offsetMs = -double(m.lag) / 16.0;
        f.atZero = correlation(ours, theirs, 0, long(ours.size()), 0);
        const qsizetype half = 8000;
        const double mine = rms(ours, qsizetype(ours.size()) - half, half);
        const double source = rms(theirs, qsizetype(theirs.size()) - half, half);
        f.tailDb = 20 * std::log10(std::max(mine, 1e-3) / std::max(source, 1e-3));

        // The upload itself: Ogg Opus decoded at 48 kHz, every third sample.
        auto encoding = encodeOpusUpload(pcm);
        OV_AWAIT_VALUE(upload, encoding);
        QVERIFY(tapped > 0);
        auto early = stream->finish(pcm);
        OV_AWAIT_VALUE(streamed, early);
        QCOMPARE(streamed.bytes, upload.bytes);
        const DecodedOpus opus = decodeOggOpus(upload.bytes);
        QVERIFY2(opus.error.isEmpty(), qPrintable(opus.error));
        Samples heard;
        for (std::size_t i = 0; i < opus.pcm.size(); i += 3)
            heard.push_back(opus.pcm[i]);
        const Match u = match(heard, theirs);
        f.uploadOffsetMs = -double(u.lag) / 16.0;
        f.uploadAtBest = u.excerpt;
        _table[QString::fromLatin1(QTest::currentDataTag())] = f;

        const QString figures =
            QStringLiteral(
                "span %1-%2 s, %3/%4 samples, offset %5 ms, correlation at 0 %6, last 0.5 s %7 dB; "
                "upload offset %8 ms, correlation %9")
                .arg(span.start, 0, 'f', 3)
                .arg(span.end, 0, 'f', 3)
                .arg(f.samples)
                .arg(f.expected)
                .arg(f.offsetMs, 0, 'f', 2)
                .arg(f.atZero, 0, 'f', 4)
                .arg(f.tailDb, 0, 'f', 2)
                .arg(f.uploadOffsetMs, 0, 'f', 2)
                .arg(f.uploadAtBest, 0, 'f', 3);
        qInfo().noquote() << QTest::currentDataTag() << figures;
        QVERIFY2(std::abs(f.offsetMs) <= 5 && m.excerpt >= 0.98 && std::abs(f.tailDb) <= 3,
                 qPrintable(figures));
        // Matroska keeps timestamps in whole milliseconds: the 6.5 ms of
        // Opus pre-skip put every packet 0.5 ms off, and a seek lands by
        // them. Everywhere else the upload is exact to a sample.
        const bool matroska = file.endsWith(QLatin1String(".mkv")) || file.endsWith(QLatin1String(".webm"));
        if (matroska && window > 0)
            QVERIFY2(std::abs(f.offsetMs) <= 1, qPrintable(figures));
        else
            QVERIFY2(f.atZero >= 0.98, qPrintable(figures));
        // Opus keeps the timing, not every detail of noise.
        QVERIFY2(std::abs(f.uploadOffsetMs) <= 5 && f.uploadAtBest >= 0.5, qPrintable(figures));
    }

    void cleanupTestCase() {
        QString out = QStringLiteral("\n%1 %2 %3 %4 %5 %6\n")
                          .arg("row", -26)
                          .arg("offset ms", 10)
                          .arg("corr@0", 8)
                          .arg("tail dB", 8)
                          .arg("upload ms", 10)
                          .arg("samples/expected", 18);
        for (const auto& [row, f] : _table)
            out += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                       .arg(row, -26)
                       .arg(f.offsetMs, 10, 'f', 2)
                       .arg(f.atZero, 8, 'f', 4)
                       .arg(f.tailDb, 8, 'f', 2)
                       .arg(f.uploadOffsetMs, 10, 'f', 2)
                       .arg(QStringLiteral("%1/%2").arg(f.samples).arg(f.expected), 18);
        qInfo().noquote() << out;
    }
};

OV_TEST_MAIN(TestCaptureFidelity)
#include "test_capture_fidelity.moc"
