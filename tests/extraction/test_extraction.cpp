// Real captures through libmpv on media that ffmpeg generates at test time:
// window spans of MP4/AAC, Matroska/Opus (with video and audio alone),
// WebM/Opus, AVI/MP3 and a short file compared with
// ffmpeg's own decode of the same span, a file without audio, a missing file,
// cancellation and time-out of a capture that stalls mid-way (a download that
// stops sending) leaving no temporary file behind, local names that read
// like player protocols or playlists that name non-media files, a last
// window's capture that reaches the media's end however late the UI thread
// comes, and a player that loads the media again telling each end.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/mpv_handle.h"
#include "app/extraction/native_players.h"
#include "ov_protocol/window_grid.h"
#include "tests/extraction/pcm_reference.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <mpv/client.h>


#include <atomic>
#include <cmath>

using namespace orvelle;
using Json = nlohmann::ordered_json;
using Samples = AudioExtractor::Samples;
using namespace orvelle::test;

namespace {

template <typename E, typename T>
bool failsWith(QCoro::Task<T>& task) {
    const auto error = settle(task).error;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

QString failureMessage(QCoro::Task<Samples>& task) {
    const auto error = settle(task).error;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const AudioExtractionException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

struct Events {
    std::vector<std::pair<QString, Json>> list;
    std::optional<Json> find(const QString& name) const {
        for (const auto& [n, p] : list)
            if (n == name)
                return p;
        return std::nullopt;
    }
};

}  // namespace

class TestExtraction : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QTemporaryDir _scratch;
    FakeMediaServer _host;

    // `file` from a loopback host that sends its first `bytes` and then
    // nothing more, as a stalled download would.
    QString stalled(const QString& file, qint64 bytes) {
        const QString path = "/stalled/" + QFileInfo(file).fileName();
        _host.serveFile(path, file, MediaOptions{.chunkBytes = bytes, .chunkDelay = std::chrono::minutes(10)});
        return _host.baseUrl() + path;
    }

    QString media(const QString& name) const { return _media.filePath(name); }
    QStringList pcmFiles() const { return QDir(_scratch.path()).entryList({"ov-pcm-*"}, QDir::Files); }

    std::unique_ptr<AudioExtractor> extractor(Events& events) {
        return std::make_unique<AudioExtractor>(
            _scratch.path(), [&events](const QString& name, const Json& props) { events.list.emplace_back(name, props); },
            [](const QString&) {});
    }

    // The capture span of a window: lead-in, window and tail together.
    static AudioSpan spanOf(std::int64_t window, double duration) {
        const WindowAudioPlan plan = planWindowAudio(window, duration);
        return AudioSpan{plan.leadIn ? plan.leadIn->start : plan.main.start, plan.tail ? plan.tail->end : plan.main.end};
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
            QSKIP("ffmpeg is not installed");
        const QStringList video{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5"};
        const QStringList h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
        auto noise = [](int seed, int rate) {
            return QStringList{"-f", "lavfi", "-i",
                               QStringLiteral("anoisesrc=color=pink:seed=%1:sample_rate=%2,lowpass=f=6000").arg(seed).arg(rate)};
        };
        bool ok = false;
        run(noise(7, 44100) + video + QStringList{"-t", "70", "-ac", "2"} + h264 + QStringList{"-c:a", "aac", media("aac.mp4")}, &ok);
        QVERIFY(ok);
        run(noise(11, 48000) + video + QStringList{"-t", "70"} + h264 + QStringList{"-c:a", "libopus", media("opus.mkv")}, &ok);
        QVERIFY(ok);
        run(noise(13, 44100) + video + QStringList{"-t", "20"} + h264 + QStringList{"-c:a", "aac", media("short.mp4")}, &ok);
        QVERIFY(ok);
        run(video + QStringList{"-t", "40"} + h264 + QStringList{media("silent.mp4")}, &ok);
        QVERIFY(ok);
        run(noise(17, 48000) + QStringList{"-t", "70", "-c:a", "libopus", media("opus-audio.mkv")}, &ok);
        QVERIFY(ok);
        run(noise(19, 48000) + QStringList{"-t", "70", "-c:a", "libopus", media("opus.webm")}, &ok);
        QVERIFY(ok);
        run(noise(23, 44100) + video + QStringList{"-t", "70", "-c:v", "mpeg4", "-c:a", "libmp3lame", media("mp3.avi")}, &ok);
        QVERIFY(ok);
        run(noise(29, 44100) + QStringList{"-t", "12", "-c:a", "aac", "-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod",
                                           "-hls_segment_filename", media("part%d.ts"), media("parts.m3u8")},
            &ok);
        QVERIFY(ok);
    }

    // The host goes down before the program ends: the bodies it still
    // streams end with their connections.
    void cleanupTestCase() {
        _host.stop();
        QTRY_COMPARE(_host.service().server().tasks().runningCount(), 0);
    }

    void windowMatchesReference_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("window");
        for (const char* file : {"aac.mp4", "opus.mkv", "opus-audio.mkv", "opus.webm", "mp3.avi"}) {
            QTest::addRow("%s window 0", file) << QString(file) << 70.0 << qint64(0);
            QTest::addRow("%s window 1", file) << QString(file) << 70.0 << qint64(1);
            QTest::addRow("%s last window", file) << QString(file) << 70.0 << qint64(2);
        }
        QTest::newRow("short file") << "short.mp4" << 20.0 << qint64(0);
    }
    void windowMatchesReference() {
        QFETCH(QString, file);
        QFETCH(double, duration);
        QFETCH(qint64, window);
        Events events;
        auto x = extractor(events);
        const AudioSpan span = spanOf(window, duration);
        const int liveBefore = NativePlayers::liveCount();
        int liveDuring = -1;
        x->setSessionFactory([&liveDuring](const NativeSessionOptions& o) {
            auto s = createNativeExtractionSession(o);
            liveDuring = NativePlayers::liveCount();
            return s;
        });
        auto task = x->extract(media(file), span, std::nullopt, {}, {}, RuntimePolicy());
        OV_AWAIT_VALUE(ours, task);
        QCOMPARE(liveDuring, liveBefore + 1);
        QCOMPARE(NativePlayers::liveCount(), liveBefore);

        // As many samples as the span holds; at the media's end the audio may
        // stop a little short of the container's duration.
        const qint64 expected = span.samples();
        const qint64 got = qint64(ours.size());
        const bool atEnd = span.end >= duration - 0.001;
        QVERIFY2(got <= expected + 160 && got >= expected - (atEnd ? 1600 : 160),
                 qPrintable(QStringLiteral("%1 samples for a span of %2").arg(got).arg(expected)));

        const Samples theirs = reference(media(file), span);
        QVERIFY(!theirs.empty());
        const Match m = match(ours, theirs);
        // Within 1 ms; a seek into MP3 in AVI lands within a few (the frame
        // timing of AVI is coarse), still well within the 5 ms a window's
        // announced span must hold.
        const long tolerance = file == QLatin1String("mp3.avi") ? 80 : 16;
        QVERIFY2(m.excerpt > 0.95 && m.whole > 0.9 && std::abs(m.lag) <= tolerance,
                 qPrintable(QStringLiteral("lag %1, excerpt %2, whole %3").arg(m.lag).arg(m.excerpt).arg(m.whole)));
        QVERIFY(pcmFiles().isEmpty());
        QVERIFY(!events.find("extract_failure"));
    }

    // libmpv's built-in scripts would each run a Lua state on a thread of
    // its own in every player; none of our players uses them.
    void coresRunNoScripts() {
        mpv_handle* core = createMpvCore({});
        char* idle = mpv_get_property_string(core, "idle-active");
        mpv_free(idle);
        QStringList threads;
        for (const QFileInfo& task : QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(task.filePath() + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly))
                threads << QString::fromUtf8(comm.readAll().trimmed());
        }
        mpv_terminate_destroy(core);
        QVERIFY2(threads.filter(QStringLiteral("lua")).isEmpty(), qPrintable(threads.join(u',')));
    }

    void fileWithoutAudio() {
        Events events;
        auto x = extractor(events);
        std::vector<ExtractDiagnostic> failures;
        auto task = x->extract(media("silent.mp4"), spanOf(0, 40), std::nullopt, {},
                               [&](const ExtractDiagnostic& d) { failures.push_back(d); }, RuntimePolicy());
        QVERIFY(failsWith<AudioExtractionFatal>(task));
        QCOMPARE(failures.size(), std::size_t(1));
        QCOMPARE(reasonValue(failures[0].reason), QString("no_audio"));
        QCOMPARE(failures[0].causeCode, QString("unknown"));
        QVERIFY(events.find("extract_failure"));
        QVERIFY(pcmFiles().isEmpty());
    }

    // The player's error names the path; the exception and the events do not.
    void missingFile() {
        Events events;
        auto x = extractor(events);
        std::vector<ExtractDiagnostic> failures;
        const QString missing = media("gone/away.mp4");
        auto task = x->extract(missing, AudioSpan{0, 30}, std::nullopt, {},
                               [&](const ExtractDiagnostic& d) { failures.push_back(d); }, RuntimePolicy());
        const QString message = failureMessage(task);
        QVERIFY(!message.isEmpty());
        QVERIFY2(!message.contains("away.mp4"), qPrintable(message));
        QCOMPARE(failures.size(), std::size_t(1));
        QCOMPARE(reasonValue(failures[0].reason), QString("file_missing"));
        for (const auto& [name, props] : events.list)
            QVERIFY2(!QString::fromStdString(props.dump()).contains("away.mp4"), qPrintable(name));
    }

    // A relative name that reads like a player protocol is a file like any other.
    void protocolLookingNameIsAFile() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("lavfi:"));
        QVERIFY(QFile::copy(media("short.mp4"), dir.filePath("lavfi:/sine")));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        Events events;
        auto x = extractor(events);
        const AudioSpan span{0, 10};
        auto task = x->extract(QStringLiteral("lavfi://sine"), span, std::nullopt, {}, {}, RuntimePolicy());
        const auto settled = settle(task);
        QVERIFY(QDir::setCurrent(before));
        QVERIFY2(settled.value, qPrintable(describe(settled.error)));
        const Match m = match(*settled.value, reference(media("short.mp4"), span));
        QVERIFY2(m.excerpt > 0.95, qPrintable(QString::number(m.excerpt)));
    }

    // A local playlist may only lead the player to media files: a segment
    // with another extension gives no audio.
    void playlistSegmentsMustBeMedia() {
        QFile::rename(media("part1.ts"), media("part1.txt"));
        QFile list(media("parts.m3u8"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        const QByteArray text = list.readAll().replace("part1.ts", "part1.txt");
        list.close();
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write(text);
        list.close();
        Events events;
        auto x = extractor(events);
        auto task = x->extract(media("parts.m3u8"), AudioSpan{0, 12}, std::nullopt, {}, {}, RuntimePolicy());
        const auto settled = settle(task);
        if (settled.value)
            QVERIFY2(settled.value->size() < 7 * 16000, qPrintable(QString::number(settled.value->size())));
        QVERIFY(pcmFiles().isEmpty());
    }

    void cancelMidCapture() {
        const QString stalled = this->stalled(media("opus.mkv"), 150'000);
        Events events;
        auto x = extractor(events);
        std::atomic<bool> cancel{false};
        const RuntimePolicy policy(Json::parse(R"({"runtime":{"app":{"cancelPollMs":50}}})"));
        QVERIFY(policy.runtimeFromService());
        auto task = x->extract(stalled, AudioSpan{0, 60}, std::nullopt, [&cancel] { return cancel.load(); }, {}, policy);
        // Mid-capture: the player has written part of the span.
        QTRY_VERIFY_WITH_TIMEOUT(!pcmFiles().isEmpty() && QFileInfo(QDir(_scratch.path()).filePath(pcmFiles()[0])).size() > 0,
                                 20'000);
        cancel = true;
        QVERIFY(failsWith<AudioExtractionCancelled>(task));
        QVERIFY(pcmFiles().isEmpty());
        QVERIFY(!events.find("extract_failure"));
    }

    // The last window's span stops the end margin short of the duration and
    // the capture moves its end to the media's end once the player tells the
    // duration. The player decodes far faster than real time, so a UI thread
    // that comes late to that must still find the player where it was.
    void lateUiThreadStillCapturesToTheMediaEnd_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("lateMs");
        // Files whose container's duration is their audio's to the millisecond.
        for (const auto& [file, duration] : {std::pair{"aac.mp4", 70.0}, std::pair{"short.mp4", 20.0}}) {
            QTest::addRow("%s, on time", file) << QString(file) << duration << 0;
            QTest::addRow("%s, 500 ms late", file) << QString(file) << duration << 500;
        }
    }
    void lateUiThreadStillCapturesToTheMediaEnd() {
        QFETCH(QString, file);
        QFETCH(double, duration);
        QFETCH(int, lateMs);
        Events events;
        auto x = extractor(events);
        x->setSessionFactory([lateMs](const NativeSessionOptions& o) {
            auto s = createNativeExtractionSession(o);
            // Connected before the capture's own handler, so it runs first.
            QObject::connect(s.get(), &NativeExtractionSession::duration, s.get(),
                             [lateMs] { QThread::msleep(lateMs); });
            return s;
        });
        // A capture that never ends fails in seconds here, not after a minute.
        const RuntimePolicy policy(Json::parse(R"({"runtime":{"app":{"extractWaitMs":15000}}})"));
        QVERIFY(policy.runtimeFromService());
        const AudioSpan span{duration - 20, duration - policy.seconds("nativeExtractEndMarginMs")};
        auto task = x->extract(media(file), span, std::nullopt, {}, {}, policy);
        OV_AWAIT_VALUE(ours, task);
        const qint64 expected = AudioSpan{span.start, duration}.samples();
        const qint64 got = qint64(ours.size());
        QVERIFY2(
            got <= expected + 160 && got >= expected - 1600,
            qPrintable(QStringLiteral("%1 samples to the media's end, %2 expected").arg(got).arg(expected)));
        QVERIFY(!events.find("extract_failure"));
    }

    // A player that loads the media again after an end tells the end of
    // each load, though the UI thread reads nothing while the next load plays
    // from its start to its end (the end flag falls and rises unseen).
    void reloadedPlayerTellsEachEnd() {
        auto player = createNativeExtractionSession({});
        int ends = 0;
        QObject::connect(player.get(), &NativeExtractionSession::completed, player.get(),
                         [&ends](bool done) { ends += done ? 1 : 0; });
        const QString pcm = QDir(_scratch.path()).filePath(QStringLiteral("reloaded.raw"));
        const std::pair<QString, QString> setup[] = {{"vid", "no"},        {"ao", "pcm"},
                                                     {"ao-pcm-file", pcm}, {"keep-open", "yes"},
                                                     {"start", "10"},      {"end", "20"}};
        for (const auto& [name, value] : setup) {
            auto setting = player->setProperty(name, value);
            QVERIFY(!settleVoid(setting));
        }
        for (int load = 1; load <= 3; ++load) {
            auto opening = player->open(media("aac.mp4"));
            QVERIFY(!settleVoid(opening));
            QThread::msleep(500);
            QTRY_COMPARE_WITH_TIMEOUT(ends, load, 10'000);
            // Between loads, as a run that keeps its player does.
            for (const auto& [name, value] :
                 {std::pair<QString, QString>{"pause", "yes"}, {"aid", "no"}, {"aid", "auto"}}) {
                auto setting = player->setProperty(name, value);
                QVERIFY(!settleVoid(setting));
            }
        }
        auto disposing = player->dispose();
        QVERIFY(!settleVoid(disposing));
        QFile::remove(pcm);
    }

    void captureTimeout() {
        const QString stalled = this->stalled(media("opus.mkv"), 150'000);
        Events events;
        auto x = extractor(events);
        std::vector<ExtractDiagnostic> failures;
        const RuntimePolicy policy(Json::parse(R"({"runtime":{"app":{"extractWaitMs":1500}}})"));
        QVERIFY(policy.runtimeFromService());
        auto task = x->extract(stalled, AudioSpan{0, 60}, std::nullopt, {},
                               [&](const ExtractDiagnostic& d) { failures.push_back(d); }, policy);
        const QString message = failureMessage(task);
        QCOMPARE(message, QString("extract timeout"));
        QCOMPARE(failures.size(), std::size_t(1));
        QCOMPARE(stageValue(failures[0].stage), QString("drain"));
        QCOMPARE(reasonValue(failures[0].reason), QString("timeout"));
        const auto stuck = events.find("extract_stuck");
        QVERIFY(stuck && stuck->contains("lastPosition"));
        QVERIFY(pcmFiles().isEmpty());
    }
};

OV_TEST_MAIN(TestExtraction)
#include "test_extraction.moc"
