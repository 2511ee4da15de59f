// The media id the player derives for a local file, worked out beforehand so
// the fake service can hold that media's window. Apart from the benchmark's
// main file: the media headers and the fake service's HTTP server headers
// each define a ByteRange of their own.

#include "app/telemetry/metrics.h"
#include "app/translation/media_id_resolution.h"
#include "tests/support/settle.h"

namespace orvelle::bench {

std::optional<QString> mediaIdOf(const QString& path) {
    Metrics metrics;
    QCoro::Task<std::optional<QString>> resolving = resolveMediaId(metrics, MediaIdSource{path, std::nullopt});
    Settled<std::optional<QString>> settled = settle(resolving);
    if (settled.error || !settled.value)
        return std::nullopt;
    return *settled.value;
}

}  // namespace orvelle::bench
