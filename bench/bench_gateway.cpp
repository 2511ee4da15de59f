// The gateway's cost over a direct read from nginx on loopback: a whole file
// (256 MiB generated, or --file PATH) in 8 MiB ranges, directly and through a
// fresh gateway source (and once more from its cache), then the median of 200
// random 64 KiB ranges, directly and through another fresh source. One run,
// one client. The last line:
//   ratio=<gateway MiB/s / direct MiB/s> added_ms=<median gateway - direct> sha256=<bytes read through the
//   gateway>

#include "app/core/base/http_client.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/file_servers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <qcorotask.h>
#include <QCoro/QCoroTask>

#include <sys/resource.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

using namespace orvelle;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kWholeRange = 8 * kMiB;
constexpr qint64 kSmallRange = 65536;
constexpr int kSmallReads = 200;

QByteArray rangeGet(QtHttpClient& client, const QUrl& url, qint64 start, qint64 end) {
    HttpRequest request;
    request.url = url;
    setHeader(request.headers, "Range",
              "bytes=" + QByteArray::number(start) + '-' + QByteArray::number(end - 1));
    const HttpResponse answer = QCoro::waitFor(client.send(request));
    if (answer.status != 206 || answer.body.size() != end - start) {
        std::fprintf(stderr, "bad answer %d (%lld bytes) for %lld-%lld\n", answer.status,
                     static_cast<long long>(answer.body.size()), static_cast<long long>(start),
                     static_cast<long long>(end));
        std::exit(1);
    }
    return answer.body;
}

struct WholeRead {
    double seconds = 0;
    QByteArray sha256;
};

WholeRead readWhole(const QUrl& url, qint64 size) {
    QtHttpClient client;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QElapsedTimer timer;
    timer.start();
    for (qint64 at = 0; at < size; at += kWholeRange)
        hash.addData(rangeGet(client, url, at, std::min(size, at + kWholeRange)));
    return {double(timer.nsecsElapsed()) / 1e9, hash.result().toHex()};
}

double medianSmallMs(const QUrl& url, const std::vector<qint64>& starts, qint64 size) {
    QtHttpClient client;
    std::vector<double> ms;
    for (const qint64 start : starts) {
        QElapsedTimer timer;
        timer.start();
        rangeGet(client, url, start, std::min(size, start + kSmallRange));
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// CPU seconds of the calling thread, which serves the gateway.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Page faults of the whole process so far: fresh memory costs one per page,
// and on some virtual machines a fault costs microseconds.
long processPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Runs `work` on a client thread of its own while this thread serves the
// gateway, as a player's reads come from threads of their own.
template <typename T>
T onClientThread(std::function<T()> work) {
    T result{};
    std::unique_ptr<QThread> thread(QThread::create([&] { result = work(); }));
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    thread->wait();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString file;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--file"));
    if (at >= 0 && at + 1 < args.size())
        file = QFileInfo(args[at + 1]).absoluteFilePath();

    QTemporaryDir root;
    const QString served = root.filePath(QStringLiteral("media.bin"));
    if (file.isEmpty()) {
        QFile out(served);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(kMiB, Qt::Uninitialized);
        QRandomGenerator generator(42);
        for (int i = 0; i < 256; ++i) {
            generator.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            out.write(chunk);
        }
    } else if (!QFile::link(file, served)) {
        std::fprintf(stderr, "cannot link %s\n", qPrintable(file));
        return 1;
    }
    const qint64 size = QFileInfo(served).size();
    QFile in(served);
    QCryptographicHash fileHash(QCryptographicHash::Sha256);
    if (!in.open(QIODevice::ReadOnly) || !fileHash.addData(&in))
        return 1;

    test::NginxServer nginx(root.path());
    if (!nginx.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(nginx.error()));
        return 1;
    }
    const QUrl direct = nginx.url(QStringLiteral("/media.bin"));
    MediaGateway gateway;
    QCoro::waitFor(gateway.start());

    const long directFaultsBefore = processPageFaults();
    const WholeRead directWhole = onClientThread<WholeRead>([&] { return readWhole(direct, size); });
    const long directFaults = processPageFaults() - directFaultsBefore;
    const QUrl cold = gateway.addSource(direct, RuntimePolicy());
    const double cpuBefore = threadCpuSeconds();
    const long faultsBefore = processPageFaults();
    const WholeRead gatewayWhole = onClientThread<WholeRead>([&] { return readWhole(cold, size); });
    const double gatewayCpu = threadCpuSeconds() - cpuBefore;
    const long gatewayFaults = processPageFaults() - faultsBefore;
    const GatewayStats wholeStats = gateway.stats;
    // The same source again: its blocks are cached, so this is the serving
    // cost alone, with no upstream read and no fresh memory.
    const long warmFaultsBefore = processPageFaults();
    const WholeRead warmWhole = onClientThread<WholeRead>([&] { return readWhole(cold, size); });
    const long warmFaults = processPageFaults() - warmFaultsBefore;
    const double mib = double(size) / double(kMiB);
    const double directRate = mib / directWhole.seconds;
    const double gatewayRate = mib / gatewayWhole.seconds;
    std::printf("file_bytes=%lld file_sha256=%s\n", static_cast<long long>(size),
                fileHash.result().toHex().constData());
    std::printf("whole direct_mib_s=%.1f gateway_mib_s=%.1f\n", directRate, gatewayRate);
    std::printf(
        "whole direct_page_faults=%ld gateway_page_faults=%ld gateway_s=%.2f gateway_thread_cpu_s=%.2f "
        "upstream_requests=%lld upstream_mib=%.1f cache_hits=%lld\n",
        directFaults, gatewayFaults, gatewayWhole.seconds, gatewayCpu,
        static_cast<long long>(wholeStats.upstreamRequests), double(wholeStats.upstreamBytes) / double(kMiB),
        static_cast<long long>(wholeStats.cacheHits));
    std::printf("whole warm gateway_mib_s=%.1f page_faults=%ld\n", mib / warmWhole.seconds, warmFaults);

    QRandomGenerator generator(7);
    std::vector<qint64> starts;
    for (int i = 0; i < kSmallReads; ++i)
        starts.push_back(qint64(generator.bounded(quint64(std::max<qint64>(1, size - kSmallRange)))));
    const double directMs = onClientThread<double>([&] { return medianSmallMs(direct, starts, size); });
    const QUrl fresh = gateway.addSource(direct, RuntimePolicy());
    const double gatewayMs = onClientThread<double>([&] { return medianSmallMs(fresh, starts, size); });
    std::printf("random_64k median_direct_ms=%.3f median_gateway_ms=%.3f\n", directMs, gatewayMs);
    std::printf("ratio=%.3f added_ms=%.3f sha256=%s\n", gatewayRate / directRate, gatewayMs - directMs,
                gatewayWhole.sha256.constData());
    return gatewayWhole.sha256 == fileHash.result().toHex() ? 0 : 1;
}
