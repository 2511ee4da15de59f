#pragma once
// What the player benchmarks share: the generated 10-minute 1080p file, and
// the fake service in a child process (the benchmark itself run with
// --serve), so that its work (reading the uploads) is not counted as the
// player's. It takes uploads without decoding their audio: the service
// answers at once, and the figures hold only the program's own time.

#include "ov_protocol/cue.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace orvelle::bench {

// A child of a benchmark ends when its parent closes its input (or dies).
inline void quitWhenInputCloses(QCoreApplication& app) {
    std::thread([&app] {
        while (std::fgetc(stdin) != EOF) {
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
}

inline const QString kBenchTarget = QStringLiteral("zh");
inline const QString kBenchToken = QStringLiteral("bench-token");

// Made once and kept beside the benchmarks: it takes minutes.
inline QString tenMinuteMedia() {
    const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/media"));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(QStringLiteral("ten-minutes-1080p.mp4"));
    if (QFile::exists(path))
        return path;
    std::printf("generating %s (once; a few minutes)...\n", qPrintable(path));
    std::fflush(stdout);
    const QString part = path + QStringLiteral(".part");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("ffmpeg"),
            {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "600", "-c:v", "libx264", "-preset",
             "ultrafast", "-b:v", "2M", "-maxrate", "2M", "-bufsize", "4M", "-g", "50", "-pix_fmt", "yuv420p", "-c:a",
             "aac", "-b:a", "128k", "-ac", "2", "-movflags", "+faststart", "-threads", "3", "-f", "mp4", part});
    if (!p.waitForFinished(30 * 60'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        QFile::remove(part);
        return {};
    }
    return QFile::rename(part, path) ? path : QString();
}

// Points this process and the children it starts at fresh settings, library
// and offline store under `home`.
inline void useFreshHome(const QString& home) {
    for (const char* name : {"config", "data", "cache"}) {
        QDir(home).mkpath(QString::fromLatin1(name));
        qputenv((QByteArray("XDG_") + QByteArray(name).toUpper() + "_HOME").constData(),
                QDir(home).filePath(QString::fromLatin1(name)).toLocal8Bit());
    }
}

inline std::vector<Cue> benchFirstCues() {
    return {Cue{0, 5, QStringLiteral("第一句字幕"), QStringLiteral("The first caption")}};
}

// The child (`program --serve known MEDIA-ID`, `--serve new` or `--serve
// each`): the fake service, answering at once (uploads are not decoded). "known": window 0 of the media
// is already translated; "new": every job is done at its first poll with the
// first cues; "each": the same, each window with a cue of its own. It writes
// its base URL, then one line per request: when it was answered on the
// monotonic clock (milliseconds, as QElapsedTimer::msecsSinceReference
// counts), the method and the path ("12345 POST /v1/..."). It ends when its
// standard input closes (the parent is done with it or went away).
inline int serveFakeService(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    test::FakeService fake;
    test::FakeJobService jobs(fake);
    // Answering at once: decoding each upload's audio to check it would hold
    // every submission's answer for a hundred milliseconds and more.
    jobs.checkUploads(false);
    if (args[2] == QStringLiteral("known") && args.size() > 3)
        jobs.addDoneWindow(args[3], 0, kBenchTarget, benchFirstCues());
    else if (args[2] == QStringLiteral("new"))
        jobs.completeAfterPolls(1, benchFirstCues());
    else
        jobs.completeAfterPolls(1);
    fake.on("GET", QStringLiteral("/v1/account"), test::FakeAnswer::json(200, {{"account", {{"email", "bench@example.com"}}}}));
    fake.on("POST", QStringLiteral("/v1/events"), test::FakeAnswer::json(202, {{"duplicates", 0}}));
    QObject::connect(&fake, &test::FakeService::requestReceived, &app, [&fake] {
        const test::RecordedRequest request = fake.last();
        QElapsedTimer now;
        now.start();
        std::printf("%lld %s %s\n", static_cast<long long>(now.msecsSinceReference()), request.method.constData(),
                    qPrintable(request.path));
        std::fflush(stdout);
    });
    std::printf("%s\n", qPrintable(fake.baseUrl()));
    std::fflush(stdout);
    quitWhenInputCloses(app);
    return app.exec();
}

// The parent's handle on a child of this program; the child ends with this.
class ServiceProcess {
public:
    ServiceProcess() { _process.setProcessChannelMode(QProcess::ForwardedErrorChannel); }
    ~ServiceProcess() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }

    // Starts the child with `mode` ("known" with the media id, or "new") and
    // waits for its base URL; empty when it did not start. `onRequest` gets
    // each request line while the parent's event loop runs.
    QString start(const QStringList& mode, std::function<void(const QString&)> onRequest = {}) {
        return startChild(QStringList{QStringLiteral("--serve")} + mode, std::move(onRequest));
    }

    // Starts the child with `arguments` and waits for its first line, which
    // it returns; empty when it did not start. `onLine` gets each later line.
    QString startChild(const QStringList& arguments, std::function<void(const QString&)> onLine = {}) {
        _process.start(QCoreApplication::applicationFilePath(), arguments);
        if (!_process.waitForStarted(10'000))
            return {};
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10'000))
                return {};
        }
        const QString first = QString::fromUtf8(_process.readLine()).trimmed();
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process, [this, onLine] {
            while (_process.canReadLine()) {
                const QString line = QString::fromUtf8(_process.readLine()).trimmed();
                if (onLine)
                    onLine(line);
            }
        });
        return first;
    }

private:
    QProcess _process;
};

}  // namespace orvelle::bench
