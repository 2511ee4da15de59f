// Whole-video preparation of a generated 60-minute H.264/AAC file with
// speech-like audio (espeak-ng looped), against the fake job service in a
// child process (this program run with --serve), which takes uploads without
// decoding them and answers every job at its first poll: every window
// captured by the run's hidden libmpv player, encoded as Ogg Opus on the
// worker and uploaded, with one lane (the default) and with four. In the
// same run ffmpeg decodes all the file's audio and encodes it with libopus
// (16 kHz mono, 32 kbit/s). Prints the wall times, the peak memory of each
// (ours: this process, the hidden players included), then the ratio of ours
// with one lane to ffmpeg. Target: at most 1.5.
//
// The file is made once under the build tree's bench directory and kept.
// Argument: --minutes N (60 by default) for a shorter file.

#include "app/core/base/async.h"
#include "app/core/base/http_client.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/telemetry/metrics.h"
#include "app/translation/route_gate.h"
#include "app/translation/whole_video_preparer.h"
#include "bench/bench_player_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

using namespace orvelle;
using namespace orvelle::bench;

namespace {

bool runTool(const QString& program, const QStringList& args, int timeoutMs = 1'800'000) {
    QProcess p;
    p.start(program, args);
    const bool ok =
        p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
    return ok;
}

// The peak resident size of this process in MiB since the last reset.
double peakMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}

// Starts the next peak from the current size.
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

bool generate(const QString& path, int minutes, const QString& scratch) {
    if (QFileInfo::exists(path))
        return true;
    const QString speech = QDir(scratch).filePath(QStringLiteral("speech.wav"));
    if (!runTool(QStringLiteral("espeak-ng"),
                 {"-w", speech,
                  "Every window of this long video carries a few spoken words, like a talk would, "
                  "with pauses between the sentences and numbers such as forty two."}))
        return false;
    const QString partial = path + QStringLiteral(".part.mp4");
    if (!runTool(QStringLiteral("ffmpeg"), {"-hide_banner",
                                            "-v",
                                            "error",
                                            "-nostdin",
                                            "-y",
                                            "-stream_loop",
                                            "-1",
                                            "-i",
                                            speech,
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc=size=320x240:rate=25",
                                            "-map",
                                            "1:v",
                                            "-map",
                                            "0:a",
                                            "-t",
                                            QString::number(minutes * 60),
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-c:a",
                                            "aac",
                                            "-ac",
                                            "2",
                                            "-ar",
                                            "44100",
                                            partial}))
        return false;
    return QFile::rename(partial, path);
}

struct Figures {
    double seconds = 0;
    double peak = 0;
    int uploads = 0;
    // Captures whose player was opened ahead, while the window before was encoded and sent.
    std::int64_t prepared = 0;
    bool done = false;
};

Figures prepare(const QString& media, double duration, int lanes, const QString& scratch) {
    Figures f;
    ServiceProcess service;
    const QString base = service.start({QStringLiteral("each")}, [&f](const QString& line) {
        if (line.contains(QLatin1String(" POST /v1/audio-window-jobs")))
            f.uploads += 1;
    });
    if (base.isEmpty())
        return f;
    OvApiClient client(QUrl(base), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(), kBenchToken);
    AudioExtractor extractor(
        scratch, [](const QString&, const nlohmann::ordered_json&) {}, [](const QString&) {});
    Metrics metrics;
    RouteGate gate;
    PlaybackAudioGate audio;
    WholeVideoInputs in;
    in.concurrency = lanes;
    in.duration = duration;
    in.mediaId = QStringLiteral("private-content:bench-whole-video-%1").arg(lanes);
    in.metrics = &metrics;
    in.routeGroup = in.mediaId;
    in.targetLanguage = kBenchTarget;
    in.routeGate = &gate;
    in.audioGate = &audio;
    in.extract =
        wholeVideoExtract(&extractor, media, &metrics, client.policy(), duration, false, std::nullopt);

    resetPeak();
    QElapsedTimer timer;
    timer.start();
    auto run = WholeVideoPreparer::connect(client, std::move(in));
    bool ended = false;
    spawn(
        [](WholeVideoPreparer* r, bool* flag) -> QCoro::Task<> {
            co_await r->start(0);
            *flag = true;
        }(run.get(), &ended),
        "bench whole video");
    while (!ended)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    f.seconds = double(timer.nsecsElapsed()) / 1e9;
    f.peak = peakMiB();
    // The last request lines may still be on their way.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    f.done = run->state() == WholeVideoState::done && run->gaps() == 0;
    f.prepared = extractor.preparedTaken();
    run->dispose();
    return f;
}

Figures ffmpegOpus(const QString& media, const QString& scratch) {
    Figures f;
    QElapsedTimer timer;
    timer.start();
    f.done = runTool(QStringLiteral("ffmpeg"), {"-hide_banner", "-v", "error", "-nostdin", "-y", "-i", media,
                                                "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libopus", "-b:a",
                                                "32k", QDir(scratch).filePath(QStringLiteral("all.ogg"))});
    f.seconds = double(timer.nsecsElapsed()) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    f.peak = double(usage.ru_maxrss) / 1024;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return serveFakeService(argc, argv);
    QCoreApplication app(argc, argv);
    int minutes = 60;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--minutes")); at >= 0 && at + 1 < args.size())
        minutes = std::max(1, args.at(at + 1).toInt());
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty() ||
        QStandardPaths::findExecutable("espeak-ng").isEmpty()) {
        std::fprintf(stderr, "ffmpeg and espeak-ng are needed\n");
        return 1;
    }
    QTemporaryDir scratch;
    const QString media = QDir(QCoreApplication::applicationDirPath())
                              .filePath(QStringLiteral("whole-video-%1min.mp4").arg(minutes));
    if (!generate(media, minutes, scratch.path())) {
        std::fprintf(stderr, "could not make the media\n");
        return 1;
    }
    const double duration = minutes * 60.0;

    const Figures ffmpeg = ffmpegOpus(media, scratch.path());
    const Figures one = prepare(media, duration, 1, scratch.path());
    const Figures four = prepare(media, duration, 4, scratch.path());

    std::printf("whole video, %d min (%d windows)\n", minutes, int(windowCountForDuration(duration)));
    std::printf("  ours, 1 lane:   %8.2f s  peak %7.1f MiB  %d uploads  %lld opened ahead%s\n", one.seconds,
                one.peak, one.uploads, static_cast<long long>(one.prepared), one.done ? "" : "  (NOT DONE)");
    std::printf("  ours, 4 lanes:  %8.2f s  peak %7.1f MiB  %d uploads  %lld opened ahead%s\n", four.seconds,
                four.peak, four.uploads, static_cast<long long>(four.prepared),
                four.done ? "" : "  (NOT DONE)");
    std::printf("  ffmpeg libopus: %8.2f s  peak %7.1f MiB%s\n", ffmpeg.seconds, ffmpeg.peak,
                ffmpeg.done ? "" : "  (FAILED)");
    std::printf("  ratio ours (1 lane) / ffmpeg: %.2f  (target <= 1.5)\n",
                ffmpeg.seconds > 0 ? one.seconds / ffmpeg.seconds : 0.0);
    return one.done && four.done && ffmpeg.done ? 0 : 1;
}
