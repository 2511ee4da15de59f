#pragma once
// What a session does when a capture of gateway-served media fails: make
// sure the gateway still listens (re-binding a dead listener and answering
// the moved address), or else say in a short cause code what went wrong
// with the source upstream. The cause codes are safe for telemetry: they
// never carry an address, and so never the gateway's per-run secret.

#include "ov_gateway/open_diagnostics.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace orvelle {

class Clock;
class MediaGateway;
class PreferencesStore;

enum class GatewayCheck { listening, down, rebound };
// "listening", "down", "rebound"
QString gatewayCheckName(GatewayCheck check);

struct GatewayReviveResult {
    std::optional<QString> cause;
    GatewayCheck check = GatewayCheck::listening;
    // The address to use from now on; the secret-bearing local address, for
    // the session alone.
    QString path;
};

// Never fails.
using GatewayRevive = std::function<QCoro::Task<GatewayReviveResult>(QString address)>;

// What the revive reads of the gateway; `forGateway` binds them to one.
struct GatewayReviveOps {
    std::function<QCoro::Task<bool>(std::chrono::milliseconds probe)> ensureListening;
    std::function<QUrl(const QUrl&)> relocate;
    std::function<std::optional<OpenCounts>(const QUrl&)> openCounts;
    std::function<std::optional<int>(const QUrl&)> stoppedStatus;
    // Milliseconds the source ran before it was stopped.
    std::function<std::optional<qint64>(const QUrl&)> stoppedAfter;
    std::function<std::optional<QString>(const QUrl&)> upstreamFailures;
    // The descriptor bucket; openFdBucket when none.
    std::function<QCoro::Task<QString>()> fdBucket;
    Clock* clock = nullptr;

    static GatewayReviveOps forGateway(MediaGateway& gateway);
};

GatewayRevive makeGatewayRevive(GatewayReviveOps ops);

// The gateway's ensureListening while it exists; throws once it is gone.
QCoro::Task<bool> ensureGatewayListening(QPointer<MediaGateway> gateway, std::chrono::milliseconds probe);

// The process-wide revive, set once at start-up; none before.
void setGatewayRevive(GatewayRevive revive);
GatewayRevive gatewayRevive();

// The source part of a cause, or none.
std::optional<QString> gatewaySourceCause(const std::optional<OpenCounts>& counts, std::optional<int> stopStatus,
                                          std::optional<qint64> stoppedAfterMs);
// An upstream cause followed by "_" and the fallback transport's failure text.
QString gatewayCauseWithFailures(const QString& cause, const std::optional<QString>& failures);
// An upstream cause with its facts: q1/q0, the descriptor bucket, the age of
// the last upstream failure.
QString gatewayCauseFacts(const QString& cause, const std::optional<OpenCounts>& counts,
                          const std::optional<QString>& bucket, qint64 nowMs);
// Appends each fact with "_" while the text stays under 64 characters.
QString appendCauseFacts(QString cause, const QStringList& facts);

// A rough count of the process's open descriptors: "f1024" … "f64", "f0";
// "ft" when the listing takes longer than a second, "fx" when it fails.
QCoro::Task<QString> openFdBucket();
// The bucket of the entries of `directory` (not following links).
QString fdBucketOf(const QString& directory, std::chrono::milliseconds limit = std::chrono::seconds(1));

// A hook for stored upload batches; there are none to resume.
void resumeStoredBatches(PreferencesStore& preferences);

}  // namespace orvelle
