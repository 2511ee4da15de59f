/*
 * Derives a media id either by handing a source with an origin to the remote resolver, or by
 * opening, fingerprinting and closing local bytes. The local path turns ordinary exceptions into
 * an empty id and a metric, and holds a std::logic_error back until clean-up and timing are done.
 */
#include "app/translation/media_id_resolution.h"

#include "app/core/base/log_scrub.h"
#include "app/telemetry/metrics.h"
#include "ov_protocol/media_identity.h"

#include <exception>
#include <memory>
#include <stdexcept>

namespace orvelle {

namespace {

QString firstLine(const char* text) {
    const QString all = QString::fromUtf8(text);
    const qsizetype end = all.indexOf(u'\n');
    return end < 0 ? all : all.left(end);
}

}  // namespace

// On the local path the metrics and the clock are used after suspension, so both must outlive the
// task.
QCoro::Task<std::optional<QString>> resolveMediaId(Metrics& metrics, MediaIdSource source, MediaIdContext context) {
    if (source.origin) {
        if (!context.remote) co_return std::nullopt;
        auto remote = context.remote(std::move(source));
        std::optional<QString> id = co_await std::move(remote);
        co_return id;
    }

    Clock& clock = *context.clock;
    const qint64 startedMs = clock.monotonicMs();
    std::unique_ptr<LocalByteSource> bytes;
    std::optional<QString> id;
    std::exception_ptr programmingError;
    try {
        auto open = openLocalBytes(source.location, context.local);
        bytes = co_await std::move(open);
        auto fingerprint = computeMediaIdentity(*bytes, false);
        const MediaIdentity identity = co_await std::move(fingerprint);
        id = identity.id;
    } catch (const std::logic_error&) {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise swallow the error.
        programmingError = std::current_exception();
    } catch (const std::exception& error) {
        // The text names the file (its path) and may quote an address.
        metrics.mark(QStringLiteral("media_id_error"),
                     {{"error", scrubLogText(firstLine(error.what())).toStdString()}});
    }

    // A handler cannot contain co_await, so the close waits until after the try block. The pointer
    // is null when opening failed.
    if (bytes) {
        try {
            auto close = bytes->close();
            co_await std::move(close);
        } catch (const std::exception&) {
            // The id is derived; a failed close changes nothing about it.
        }
    }
    metrics.mark(QStringLiteral("media_id"), {{"ms", clock.monotonicMs() - startedMs}, {"remote", false}});
    if (programmingError) std::rethrow_exception(programmingError);
    co_return id;
}

}  // namespace orvelle
