/*
 * Runs two coroutines that fetch text tracks over the network and pass the result to the screen
 * through the callbacks in RemoteTrackScreen. Each fixes its deadline, awaits the read, checks
 * that the owner still exists, and only then stores the tracks and asks for the preferred
 * material. An exception is kept and handled after the catch block, so it ends in a mark and an
 * empty answer.
 */
#include "app/player/remote_track_readers.h"

#include "app/captions/tracks/remote_text_tracks.h"
#include "app/core/base/log_scrub.h"

#include <QUrl>

#include <cmath>
#include <exception>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The first line of a failure's text, as a diagnostics mark may carry it.
QString failureFirstLine(const std::exception_ptr& failure) {
    // An exception_ptr can't be inspected directly, so it is rethrown here to reach its text. What
    // doesn't derive from std::exception becomes "unknown".
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("unknown");
    }
    return scrubLogText(text.section(QLatin1Char('\n'), 0, 0));
}

void markOn(const RemoteTrackScreen& screen, const QString& name, const Json& props) {
    if (screen.mark)
        screen.mark(name, props);
}

}  // namespace

qint64 remoteTrackDeadline(const RuntimePolicy& policy, Clock& clock) {
    // The fraction of a millisecond is cut: a policy value of 10000 gives now plus 3333.
    return clock.nowMs() + qint64(std::trunc(policy.number("app", "prepStallMs") / 3));
}

QCoro::Task<std::optional<TrackMaterial>> readRemoteFileTracks(QString url, RemoteTrackScreen screen) {
    const qint64 deadline = remoteTrackDeadline(screen.policy, *screen.clock);
    std::exception_ptr failure;
    try {
        const RuntimePolicy policy = screen.policy;
        const HttpByteRangeSource::ClientFactory makeClient = screen.makeClient;
        std::vector<EmbeddedTextTrack> tracks =
            co_await readRemoteTextTracks(url, deadline, policy, *screen.clock, makeClient);
        // The screen may have been destroyed while the read was suspended, so the owner is checked
        // before its callbacks are used.
        if (!screen.owner)
            co_return std::nullopt;
        // Counted before the move below, which gives the vector away.
        const std::size_t count = tracks.size();
        if (screen.setTracks)
            screen.setTracks(std::move(tracks));
        Json props = Json::object();
        props["tracks"] = count;
        markOn(screen, QStringLiteral("remote_text_tracks"), props);
        co_return screen.preferredMaterial ? screen.preferredMaterial() : std::nullopt;
    } catch (...) {
        // Exceptions thrown by the callbacks above land here too, not only those of the read.
        failure = std::current_exception();
    }
    if (!screen.owner)
        co_return std::nullopt;
    if (screen.setTracks)
        screen.setTracks({});
    Json props = Json::object();
    props["kind"] = failureFirstLine(failure).toStdString();
    markOn(screen, QStringLiteral("remote_text_track_error"), props);
    co_return std::nullopt;
}

QCoro::Task<std::optional<TrackMaterial>> readHlsTracks(QString url, RemoteTrackScreen screen) {
    HlsTextReading reading;
    reading.deadlineMs = remoteTrackDeadline(screen.policy, *screen.clock);
    // The deadline was computed from this clock, so the reading has to measure against the same
    // one.
    reading.clock = screen.clock;
    reading.makeClient = screen.makeClient;
    std::exception_ptr failure;
    try {
        const QUrl master(url);
        // Marks of a reading that outlives the screen still reach the log.
        const TextTrackMark mark = screen.mark;
        const std::optional<QString> preferred = screen.declaredLanguage;
        const double duration = screen.durationSeconds;
        const int maxSegments = kHlsDefaultMaxSegments;
        std::vector<EmbeddedTextTrack> tracks =
            co_await readHlsTextTracks(master, reading, mark, preferred, duration, maxSegments);
        // As in the file reader, no callback below may run once the owner is gone.
        if (!screen.owner)
            co_return std::nullopt;
        if (screen.setTracks)
            screen.setTracks(std::move(tracks));
        co_return screen.preferredMaterial ? screen.preferredMaterial() : std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!screen.owner)
        co_return std::nullopt;
    Json props = Json::object();
    props["kind"] = textTrackFailureType(failure).toStdString();
    markOn(screen, QStringLiteral("hls_track_read_error"), props);
    co_return std::nullopt;
}

}  // namespace orvelle
