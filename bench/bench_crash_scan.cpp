// The start-up crash scan over a crowded report folder, against `cat`.
//
// Writes 500 old reports (sparse 4-MiB files, outside the scan's window) and
// 12 new 4-MiB reports of this program into a scratch folder, then runs
// collectCrashReports five times from the same stored state while a 5 ms
// timer runs on the UI thread. Prints per run the scan time and the longest
// lateness of that timer (the UI-thread stall), then the medians, the median
// time of `cat` over the 12 new files (warm) and "ratio <x>": scan over cat.

#include "app/core/store/preferences.h"
#include "app/telemetry/crash_reports.h"

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace orvelle;

namespace {

constexpr qint64 kReportBytes = 4 * 1024 * 1024;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void setModified(const QString& path, qint64 ms) {
    const timespec at{ms / 1000, (ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// A report of exactly 4 MiB: header, then a body whose frames and images
// are followed by one long padding text.
QByteArray bigReport() {
    QByteArray report = R"j({"app_name":"bench_crash_scan","app_version":"1.4.2 (1)","bug_type":"309","name":"bench_crash_scan"})j"
                        "\n"
                        R"j({"captureTime":"2026-01-01 10:02:05.00 +0000","procLaunch":"2026-01-01 10:00:00.00 +0000",)j"
                        R"j("exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"faultingThread":0,)j"
                        R"j("threads":[{"frames":[{"imageIndex":0,"imageOffset":1},{"imageIndex":1,"imageOffset":2}]}],)j"
                        R"j("usedImages":[{"name":"libc.so.6","path":"/usr/lib/libc.so.6"},{"name":"libmpv.so.2","path":"/usr/lib/libmpv.so.2"}],)j"
                        R"j("pad":")j";
    const QByteArray end = "\"}\n";
    report.append(QByteArray(kReportBytes - report.size() - end.size(), 'x'));
    report.append(end);
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString reports = dir.filePath(QStringLiteral("DiagnosticReports"));
    QDir().mkpath(reports);
    const QString exe = QStringLiteral("bench_crash_scan");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    for (int i = 0; i < 500; ++i) {
        const QString path = reports + QStringLiteral("/%1-old-%2.ips").arg(exe).arg(i, 3, 10, QLatin1Char('0'));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.resize(kReportBytes);
        file.close();
        setModified(path, now - 86'400'000 - i * 1000);
    }
    const QByteArray report = bigReport();
    QStringList fresh;
    for (int i = 0; i < 12; ++i) {
        const QString path = reports + QStringLiteral("/%1-new-%2.ips").arg(exe).arg(i, 2, 10, QLatin1Char('0'));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(report);
        file.close();
        setModified(path, now - 60'000 + i);
        fresh << path;
    }

    std::vector<double> scans;
    std::vector<double> stalls;
    for (int run = 0; run < 5; ++run) {
        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs-%1.json").arg(run)));
        preferences.setInt(QStringLiteral("ov.crashScanAt"), now - 120'000);

        QElapsedTimer sinceTick;
        qint64 worstLate = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            worstLate = std::max(worstLate, sinceTick.elapsed() - 5);
            sinceTick.restart();
        });
        sinceTick.start();
        ticker.start();

        QElapsedTimer timer;
        timer.start();
        const CrashScan scan = QCoro::waitFor(collectCrashReports(preferences, exe, Clock::system(), reports));
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        ticker.stop();
        scans.push_back(ms);
        stalls.push_back(double(worstLate));
        std::printf("run %d: scan %.1f ms, events %zu, skipped %d, longest stall %lld ms\n", run, ms,
                    scan.events.size(), scan.skipped, static_cast<long long>(worstLate));
    }

    std::vector<double> cats;
    for (int run = 0; run < 5; ++run) {
        QProcess cat;
        cat.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        cat.start(QStringLiteral("cat"), fresh);
        cat.waitForFinished(-1);
        cats.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    const double scan = median(scans);
    const double cat = median(cats);
    std::printf("scan median %.1f ms\nstall median %.0f ms (worst %.0f ms)\ncat median %.1f ms\nratio %.2f\n", scan,
                median(stalls), *std::max_element(stalls.begin(), stalls.end()), cat, scan / cat);
    return 0;
}
