/*
 * Answers a failed capture by having the gateway check its listener, then returns the address to
 * go on with and a cause where one is found. makeGatewayRevive wraps a set of operations into a
 * callable whose coroutine ends early when the listener is down or was re-bound. Otherwise
 * gatewaySourceCause picks the base cause, and the failure text and facts are appended to upstream
 * causes only. The operations bound by forGateway hold the gateway weakly, so they may outlive it.
 */
#include "app/translation/gateway_revive.h"

#include "app/core/base/clock.h"
#include "ov_gateway/media_gateway.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace orvelle {

namespace {

// Decides which causes get suffixes. A stopped source's cause begins with "gateway_source_" and so
// passes through unchanged.
const QString kUpstreamPrefix = QStringLiteral("gateway_upstream_");
const QString kNotListening = QStringLiteral("gateway_not_listening");

// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
GatewayRevive& processRevive() {
    static GatewayRevive revive;
    return revive;
}

// A descriptor listing: Linux keeps the process's descriptors in procfs.
const char* const kFdDirectory = "/proc/self/fd";

}  // namespace

QString gatewayCheckName(GatewayCheck check) {
    switch (check) {
    case GatewayCheck::listening:
        return QStringLiteral("listening");
    case GatewayCheck::down:
        return QStringLiteral("down");
    case GatewayCheck::rebound:
        return QStringLiteral("rebound");
    }
    return {};
}

// The order sets the priority: a stop status wins over all counters, then refusals over errors.
// Serve failures count only when the upstream also answered well at least once.
std::optional<QString> gatewaySourceCause(const std::optional<OpenCounts>& counts, std::optional<int> stopStatus,
                                          std::optional<qint64> stoppedAfterMs) {
    if (stopStatus) {
        QString cause = QStringLiteral("gateway_source_stopped");
        if (*stopStatus >= 100 && *stopStatus <= 599)
            cause += QLatin1Char('_') + QString::number(*stopStatus);
        if (stoppedAfterMs) {
            // Whole minutes are rounded down to tens: status 403 after 1500000 ms is 25 minutes
            // and gives "gateway_source_stopped_403_m20". Negative times become 0, and long ones
            // stop at 600.
            const qint64 minutes = std::clamp<qint64>(*stoppedAfterMs / 60000, 0, 600);
            cause += QStringLiteral("_m") + QString::number(minutes / 10 * 10);
        }
        return cause;
    }
    if (!counts)
        return std::nullopt;
    if (counts->upstreamBad > 0)
        return QStringLiteral("gateway_upstream_refused");
    if (counts->upstreamErrors > 0)
        return QStringLiteral("gateway_upstream_failed");
    if (counts->upstreamOk > 0 && counts->serveFailures > 0)
        return QStringLiteral("gateway_upstream_unusable");
    return std::nullopt;
}

QString gatewayCauseWithFailures(const QString& cause, const std::optional<QString>& failures) {
    if (!cause.startsWith(kUpstreamPrefix) || !failures || failures->isEmpty())
        return cause;
    return cause + QLatin1Char('_') + *failures;
}

QString appendCauseFacts(QString cause, const QStringList& facts) {
    for (const QString& fact : facts) {
        // The underscore is outside the sum, so 60 characters plus a fact of 3 pass and make 64,
        // the longest text an append can produce. A fact that does not fit is skipped, and a
        // shorter one after it may still be added.
        if (cause.size() + fact.size() >= 64)
            continue;
        cause += QLatin1Char('_') + fact;
    }
    return cause;
}

QString gatewayCauseFacts(const QString& cause, const std::optional<OpenCounts>& counts,
                          const std::optional<QString>& bucket, qint64 nowMs) {
    if (!cause.startsWith(kUpstreamPrefix) || !counts)
        return cause;
    QStringList facts;
    const bool extracting = counts->lastExtractRequestAt && nowMs - *counts->lastExtractRequestAt <= 3000;
    facts << (extracting ? QStringLiteral("q1") : QStringLiteral("q0"));
    if (bucket)
        facts << *bucket;
    if (counts->lastFailureAt) {
        const qint64 age = nowMs - *counts->lastFailureAt;
        // Each limit belongs to the next bucket: 59999 ms is e1m, 60000 ms is e10m. A failure 12
        // minutes old gives e1h, as in "gateway_upstream_refused_q0_f64_e1h".
        facts << (age < 60000     ? QStringLiteral("e1m")
                  : age < 600000  ? QStringLiteral("e10m")
                  : age < 3600000 ? QStringLiteral("e1h")
                                  : QStringLiteral("eold"));
    }
    return appendCauseFacts(cause, facts);
}

// When the process lists its own descriptors, the one opened for the listing is counted too.
QString fdBucketOf(const QString& directory, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    DIR* dir = ::opendir(directory.toLocal8Bit().constData());
    if (!dir)
        return QStringLiteral("fx");
    int count = 0;
    bool late = false;
    // readdir names entries without following them; an entry that cannot be
    // read further still counts.
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        ++count;
        // Checked between entries, so the limit ends a long listing but cannot interrupt a single
        // call that blocks.
        if (timer.elapsed() > limit.count()) {
            late = true;
            break;
        }
    }
    ::closedir(dir);
    if (late)
        return QStringLiteral("ft");
    // Descending order makes the first match the largest step reached: 300 entries give f256, 63
    // give f0.
    for (int step : {1024, 512, 256, 192, 128, 64}) {
        if (count >= step)
            return QStringLiteral("f%1").arg(step);
    }
    return QStringLiteral("f0");
}

// Nothing is awaited here, so the listing runs in one go on the calling thread.
QCoro::Task<QString> openFdBucket() {
    co_return fdBucketOf(QString::fromLatin1(kFdDirectory));
}

// A free coroutine: it must not live in a lambda's captures.
QCoro::Task<bool> ensureGatewayListening(QPointer<MediaGateway> gateway, std::chrono::milliseconds probe) {
    // The revive coroutine catches this and reports the gateway as down.
    if (!gateway)
        throw std::runtime_error("the media gateway is gone");
    auto check = gateway->ensureListening(probe);
    const bool rebound = co_await std::move(check);
    co_return rebound;
}

// Once the gateway is gone, relocate hands the address back unchanged and the other queries give
// none. The descriptor bucket and clock stay unset, which selects the defaults.
GatewayReviveOps GatewayReviveOps::forGateway(MediaGateway& gateway) {
    QPointer<MediaGateway> g(&gateway);
    GatewayReviveOps ops;
    ops.ensureListening = [g](std::chrono::milliseconds probe) { return ensureGatewayListening(g, probe); };
    ops.relocate = [g](const QUrl& url) { return g ? g->relocate(url) : url; };
    ops.openCounts = [g](const QUrl& url) { return g ? g->openCounts(url) : std::nullopt; };
    ops.stoppedStatus = [g](const QUrl& url) { return g ? g->stoppedStatus(url) : std::nullopt; };
    ops.stoppedAfter = [g](const QUrl& url) { return g ? g->stoppedAfter(url) : std::nullopt; };
    ops.upstreamFailures = [g](const QUrl& url) { return g ? g->upstreamFailures(url) : std::nullopt; };
    return ops;
}

namespace {

QCoro::Task<GatewayReviveResult> revive(GatewayReviveOps ops, QString address) {
    const QUrl url(address, QUrl::StrictMode);
    const bool parsed = url.isValid() && !url.isRelative();
    bool rebound = false;
    try {
        auto check = ops.ensureListening(std::chrono::seconds(2));
        rebound = co_await std::move(check);
    } catch (...) {
        // Any failure of the check ends here with the address unchanged, so the caller gets a
        // result instead of an exception.
        co_return GatewayReviveResult{kNotListening, GatewayCheck::down, address};
    }
    // The dead listener already explains the failure, so the source's counts are not read. An
    // address that did not parse cannot be relocated and is returned as it came.
    if (rebound) {
        const QString path = parsed ? ops.relocate(url).toString(QUrl::FullyEncoded) : address;
        co_return GatewayReviveResult{kNotListening, GatewayCheck::rebound, path};
    }
    if (!parsed)
        co_return GatewayReviveResult{std::nullopt, GatewayCheck::listening, address};
    // Read once, before the descriptor listing is awaited, so the cause and its facts rest on the
    // same counts.
    const std::optional<OpenCounts> counts = ops.openCounts(url);
    std::optional<QString> cause = gatewaySourceCause(counts, ops.stoppedStatus(url), ops.stoppedAfter(url));
    if (cause) {
        cause = gatewayCauseWithFailures(*cause, ops.upstreamFailures(url));
        // The descriptor listing is made only for causes that will carry its bucket.
        if (cause->startsWith(kUpstreamPrefix)) {
            auto bucketing = ops.fdBucket ? ops.fdBucket() : openFdBucket();
            const QString bucket = co_await std::move(bucketing);
            Clock& clock = ops.clock ? *ops.clock : Clock::system();
            cause = gatewayCauseFacts(*cause, counts, bucket, clock.nowMs());
        }
    }
    co_return GatewayReviveResult{cause, GatewayCheck::listening, address};
}

}  // namespace

GatewayRevive makeGatewayRevive(GatewayReviveOps ops) {
    // Each call copies the operations into its coroutine, so the callable may be called again or
    // destroyed during a revive. The clock is copied as a bare pointer and must outlive both.
    return [ops = std::move(ops)](QString address) { return revive(ops, std::move(address)); };
}

void setGatewayRevive(GatewayRevive revive) {
    processRevive() = std::move(revive);
}

// Returns a copy, which is empty before set-up; test it before calling.
GatewayRevive gatewayRevive() {
    return processRevive();
}

void resumeStoredBatches(PreferencesStore& preferences) {
    (void)preferences;
}

}  // namespace orvelle
