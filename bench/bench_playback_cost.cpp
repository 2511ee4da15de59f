// What playing costs: the generated 10-minute 1080p H.264/AAC file played in
// the whole program (hosted as the host program hosts it, signed in, live
// translation on against the fake service answering at once), then the same
// file in the `mpv` command on the same private display. For each it samples
// the process every quarter second over the same span of playback and prints
// the peak and steady (median of the second half) resident memory and the
// CPU seconds per minute of playback, then the ratios.
//
// The program runs in a child process (this benchmark with --play) and the
// fake service in another (--serve), so each figure is one process's own.
// Run it through scripts/bench-playback (a display and a private Secret
// Service are needed). Arguments: --seconds N (60 by default); --only 1080p
// or --only 2160p runs one case (both by default: the 1080p H.264 file and a
// 4K HEVC one).

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/root/app_services.h"
#include "bench/bench_player_support.h"
#include "bench/bench_stats.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;

namespace {

// ---- the child: the whole program playing the file

int play(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Orvelle"));
    // As in the host program: libmpv parses numbers with the C locale.
    std::setlocale(LC_NUMERIC, "C");
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    {
        // A user who has translated before: the target language is chosen
        // and translation starts with the video.
        auto services = QCoro::waitFor(AppServices::create());
        if (!services)
            return 3;
        services->settings().setTargetLanguage(bench::kBenchTarget);
        services->settings().setAutoTranslate(true);
    }

    ChannelHub hub;
    QQuickWindow window;
    window.setTitle(QStringLiteral("Orvelle"));
    window.resize(1280, 720);
    HostDefaults defaults(HostDefaults::defaultFilePath());
    MainWindow host(&window, &defaults);
    host.attach(&hub.hostSide());
    host.openFiles({args[2]});
    if (orvelle_app_start(&window, &hub.appSide()) != 0)
        return 4;
    window.show();

    QPointer<PlayerScreen> screen;
    bool announced = false;
    // Frames the window put on screen while playing: beside the video's own
    // rate it shows whether the scene is drawn more often than the video changes.
    std::atomic<int> frames{0};
    QElapsedTimer playing;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &app, [&frames] { ++frames; }, Qt::DirectConnection);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!screen) {
            if (QQuickItem* view = test::findItem(window.contentItem(), "playerView"))
                screen = qvariant_cast<PlayerScreen*>(view->property("screen"));
        }
        if (screen && !announced && screen->opened() && screen->playing()) {
            announced = true;
            frames = 0;
            playing.start();
            std::printf("playing\n");
            std::fflush(stdout);
        }
    });
    watch.start(100);
    bench::quitWhenInputCloses(app);
    app.exec();
    if (screen) {
        std::printf("translation %s, %.1f frames drawn per second\n", qPrintable(screen->translateStateText()),
                    playing.isValid() ? frames * 1000.0 / std::max<qint64>(1, playing.elapsed()) : 0.0);
        std::fflush(stdout);
        // The program's own tear-down order: the player goes before the window.
        screen->dispose();
    }
    return 0;
}

// ---- the parent: sampling a process

struct Sample {
    double seconds = 0;   // since the span began
    double rssMb = 0;
    double peakMb = 0;    // the process's high-water mark so far
    double cpuSeconds = 0;
};

std::optional<Sample> sample(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    Sample s;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 2 && f[0] == "VmRSS:")
            s.rssMb = f[1].toDouble() / 1024;
        else if (f.size() >= 2 && f[0] == "VmHWM:")
            s.peakMb = f[1].toDouble() / 1024;
    }
    // The fields after the command's closing parenthesis; utime and stime
    // are the 14th and 15th of the whole line.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return std::nullopt;
    s.cpuSeconds = (f[11].toDouble() + f[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    return s;
}

struct Cost {
    double peakMb = 0;
    double steadyMb = 0;
    double cpuPerMinute = 0;
    double seconds = 0;
};

// Samples `process` for `seconds` of wall time from now.
std::optional<Cost> measure(QProcess& process, double seconds) {
    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    std::optional<Sample> first = sample(process.processId());
    if (!first)
        return std::nullopt;
    while (clock.elapsed() < seconds * 1000 && process.state() == QProcess::Running) {
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 250)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::optional<Sample> s = sample(process.processId());
        if (!s)
            break;
        s->seconds = double(clock.elapsed()) / 1000;
        samples.push_back(*s);
    }
    if (samples.size() < 4)
        return std::nullopt;
    Cost cost;
    cost.seconds = samples.back().seconds;
    cost.peakMb = samples.back().peakMb;
    std::vector<double> steady;
    for (const Sample& s : samples) {
        if (s.seconds >= cost.seconds / 2)
            steady.push_back(s.rssMb);
    }
    cost.steadyMb = bench::median(steady);
    cost.cpuPerMinute = (samples.back().cpuSeconds - first->cpuSeconds) * 60 / cost.seconds;
    return cost;
}

void stop(QProcess& process) {
    process.closeWriteChannel();
    if (!process.waitForFinished(20'000)) {
        process.kill();
        process.waitForFinished();
    }
}

std::optional<Cost> programCost(const QString& media, double seconds) {
    QTemporaryDir home;
    bench::useFreshHome(home.path());
    bench::ServiceProcess service;
    const QString origin = service.start({QStringLiteral("each")});
    if (origin.isEmpty()) {
        std::fprintf(stderr, "the fake service did not start\n");
        return std::nullopt;
    }
    qputenv("ORVELLE_SERVICE_ORIGIN", origin.toUtf8());
    {
        KeychainSecureStore store;
        QCoro::Task<> writing = store.write(
            AuthService::storageKeyFor(origin, QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN)), bench::kBenchToken);
        if (std::exception_ptr error = settleVoid(writing)) {
            std::fprintf(stderr, "cannot store the token: %s\n", qPrintable(describe(error)));
            return std::nullopt;
        }
    }

    QProcess player;
    player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A profiler can run the program: ORVELLE_BENCH_PLAY_WRAPPER="heaptrack -o
    // FILE" (split at spaces) goes before the program's own command line;
    // the figures then describe the wrapper rather than the program.
    QStringList command = qEnvironmentVariable("ORVELLE_BENCH_PLAY_WRAPPER").split(u' ', Qt::SkipEmptyParts);
    command << QCoreApplication::applicationFilePath() << QStringLiteral("--play") << media;
    player.start(command.takeFirst(), command);
    if (!player.waitForStarted(10'000))
        return std::nullopt;
    QElapsedTimer waited;
    waited.start();
    bool playing = false;
    while (!playing && waited.elapsed() < 60'000 && player.state() == QProcess::Running) {
        player.waitForReadyRead(500);
        while (player.canReadLine())
            playing = playing || player.readLine().trimmed() == "playing";
    }
    if (!playing) {
        std::fprintf(stderr, "the program did not start playing\n");
        stop(player);
        return std::nullopt;
    }
    std::optional<Cost> cost = measure(player, seconds);
    stop(player);
    const QByteArray rest = player.readAll().trimmed();
    if (!rest.isEmpty())
        std::printf("  program: %s\n", rest.constData());
    return cost;
}

std::optional<Cost> mpvCost(const QString& media, double seconds) {
    QProcess mpv;
    mpv.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mpv.setStandardOutputFile(QProcess::nullDevice());
    mpv.start(QStringLiteral("mpv"), {"--no-config", "--really-quiet", "--vo=gpu", "--gpu-context=x11egl",
                                      "--geometry=1280x720", "--keep-open=no", media});
    if (!mpv.waitForStarted(10'000))
        return std::nullopt;
    std::optional<Cost> cost = measure(mpv, seconds);
    mpv.terminate();
    if (!mpv.waitForFinished(10'000)) {
        mpv.kill();
        mpv.waitForFinished();
    }
    return cost;
}

// The 4K HEVC case, made once beside the benchmarks. Encoding 4K HEVC runs
// at a few frames per second, so four seconds are encoded and repeated into
// ten minutes without re-encoding (each repeat starts on a key frame).
QString tenMinuteHevc4k() {
    const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/media"));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(QStringLiteral("ten-minutes-2160p-hevc.mp4"));
    if (QFile::exists(path))
        return path;
    std::printf("generating %s (once; several minutes)...\n", qPrintable(path));
    std::fflush(stdout);
    const QString clip = path + QStringLiteral(".clip.mp4");
    const QString part = path + QStringLiteral(".part");
    const auto ffmpeg = [](const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args);
        return p.waitForFinished(60 * 60'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    const bool made =
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx265", "-preset", "ultrafast",
                "-x265-params", "log-level=error:pools=3", "-b:v", "8M", "-g", "50", "-pix_fmt", "yuv420p", "-tag:v",
                "hvc1", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "mp4", clip}) &&
        ffmpeg({"-stream_loop", "149", "-i", clip, "-c", "copy", "-t", "600", "-movflags", "+faststart", "-f", "mp4", part});
    QFile::remove(clip);
    if (!made) {
        QFile::remove(part);
        return {};
    }
    return QFile::rename(part, path) ? path : QString();
}

void printCost(const char* label, const Cost& c) {
    std::printf("  %-28s peak %6.0f MB   steady %6.0f MB   CPU %6.1f s per minute of playback (%.0f s sampled)\n",
                label, c.peakMb, c.steadyMb, c.cpuPerMinute, c.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0)
        return bench::serveFakeService(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--play") == 0)
        return play(argc, argv);

    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Orvelle"));
    double seconds = 60;
    QString only;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--seconds") && i + 1 < args.size())
            seconds = std::max(5.0, args[++i].toDouble());
        else if (args[i] == QStringLiteral("--only") && i + 1 < args.size())
            only = args[++i];
    }
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "a private Secret Service is needed: run this through scripts/bench-playback\n");
        return 1;
    }
    for (const char* tool : {"ffmpeg", "mpv"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "%s is not installed (scripts/install-deps --bench)\n", tool);
            return 1;
        }
    }
    struct Case {
        const char* name;
        QString (*media)();
    };
    const Case cases[] = {{"1080p", &bench::tenMinuteMedia}, {"2160p", &tenMinuteHevc4k}};
    bool failed = false;
    for (const Case& c : cases) {
        if (!only.isEmpty() && only != QLatin1String(c.name))
            continue;
        const QString media = c.media();
        if (media.isEmpty()) {
            std::fprintf(stderr, "could not generate the %s test media\n", c.name);
            failed = true;
            continue;
        }
        std::printf("%s, %.0f s of playback each\n", qPrintable(media), seconds);
        std::fflush(stdout);
        const std::optional<Cost> ours = programCost(media, seconds);
        if (ours)
            printCost("program, translating:", *ours);
        const std::optional<Cost> theirs = mpvCost(media, seconds);
        if (theirs)
            printCost("mpv command:", *theirs);
        if (!ours || !theirs) {
            std::fprintf(stderr, "a measurement failed\n");
            failed = true;
            continue;
        }
        std::printf("  ratios: peak %.2fx (goal 1.2x), steady %.2fx, CPU %.2fx (goal 1.3x)\n",
                    ours->peakMb / theirs->peakMb, ours->steadyMb / theirs->steadyMb,
                    ours->cpuPerMinute / theirs->cpuPerMinute);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
