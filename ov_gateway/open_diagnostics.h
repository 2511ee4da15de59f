#pragma once
// How far the opening of a gateway-served source got: counters and times
// that the serving paths and the upstream road fill in, snapshots of them,
// and the stage they amount to.

#include "app/core/base/clock.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>

namespace orvelle {

enum class OpenStage { noRequest, upstreamPending, upstreamRefused, upstreamFailed, upstreamUnusable, served };

// "no_request", "upstream_pending", ...
const char* openStageWire(OpenStage stage);
// "OpenStage.noRequest", ...
QString openStageText(OpenStage stage);

struct OpenCounts {
    std::int64_t requests = 0;
    std::int64_t upstreamInFlight = 0;
    std::int64_t upstreamOk = 0;
    std::int64_t upstreamBad = 0;
    std::int64_t upstreamErrors = 0;
    std::int64_t servedBytes = 0;
    std::int64_t serveFailures = 0;
    std::int64_t parkedNow = 0;
    std::optional<int> lastStatus;
    // Wall-clock milliseconds.
    std::optional<qint64> lastPlayerRequestAt;
    std::optional<qint64> lastExtractRequestAt;
    std::optional<qint64> lastFailureAt;

    OpenStage stage() const;
    // The stage reached since `earlier`; with none, `stage`.
    OpenStage stageSince(const std::optional<OpenCounts>& earlier) const;
};

class OpenDiagnostics {
public:
    using Json = nlohmann::ordered_json;

    // The stopwatch starts now.
    explicit OpenDiagnostics(Clock& clock = Clock::system());

    std::int64_t requests = 0;
    std::int64_t upstreamInFlight = 0;
    std::int64_t upstreamOk = 0;
    std::int64_t upstreamBad = 0;
    std::int64_t upstreamErrors = 0;
    std::optional<int> lastStatus;
    std::optional<std::int64_t> firstByteMs;
    std::int64_t servedBytes = 0;
    std::int64_t serveFailures = 0;
    std::int64_t parkedNow = 0;
    bool iframesOnly = false;
    std::optional<qint64> lastPlayerRequestAt;
    std::optional<qint64> lastExtractRequestAt;
    std::optional<qint64> lastFailureAt;

    // Milliseconds since the source was registered.
    std::int64_t elapsedMs() const;

    // Returns the previous number in flight and raises it.
    std::int64_t upstreamStarted();
    void upstreamAnswered(int status);
    void upstreamErrored(std::optional<int> status);

    OpenCounts counts() const;
    OpenStage stage() const { return counts().stage(); }
    // Flat event properties; "openTransport" only when `transport` is given.
    Json toProps(const std::optional<QString>& transport = std::nullopt) const;

private:
    Clock* _clock;
    qint64 _startedAt;
};

}  // namespace orvelle
