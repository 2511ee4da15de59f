#pragma once
// Captures the audio of a stretch of media time as 16 kHz mono signed 16-bit
// PCM. Each attempt creates a hidden libmpv player whose audio output writes
// raw PCM into a temporary file "ov-pcm-…" in the per-run scratch directory;
// when the player reports the end of the span, the file is read back and
// deleted. Requests run one at a time, in the order of their calls.

#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/extract_diagnostic.h"
#include "app/extraction/extract_media.h"
#include "app/extraction/extract_progress.h"
#include "app/extraction/native_extraction_session.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_grid.h"

#include <qcorotask.h>
#include <nlohmann/json.hpp>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

class Completion;
class RemoteAudioPlanner;
struct RemoteAudioPlan;

// A window span widened past the window's main end; captured like any span.
struct WindowExtractSpan : AudioSpan {};

// The player's network time-out in seconds as text: "30", or "2.5".
QString nativePolicySeconds(const RuntimePolicy& policy);
QString nativePolicySeconds(double networkMs);
// The longest reconnect delay in whole seconds, rounded up, 1..4294.
std::int64_t nativeReconnectSeconds(const RuntimePolicy& policy);
std::int64_t nativeReconnectSeconds(double reconnectMaxMs);
// The stream options that make the player reconnect after network errors.
QString nativeReconnectOptions(const RuntimePolicy& policy);
// A player log text without addresses, paths or query pairs, at most 200 characters.
QString safeNativeLogText(const QString& text);

// How one capture attempt treats its media.
struct ExtractCaptureOptions {
    bool lavf = false;             // force libavformat's demuxer
    bool userFile = false;         // a file of the user's (time-outs are described by the drain's shape)
    bool contentFile = false;      // a content source
    std::int64_t skipSamples = 0;  // samples of the decoded PCM to drop from its start
};

class AudioExtractor : public QObject {
    Q_OBJECT
public:
    using Samples = std::vector<std::int16_t>;
    using Json = nlohmann::ordered_json;
    using EventSink = std::function<void(const QString& name, const Json& props)>;
    using ReleaseCallback = std::function<void(const QString& url)>;
    using FailureCallback = std::function<void(const ExtractDiagnostic& diagnostic)>;
    using CancelCheck = std::function<bool()>;

    // `scratchDir` holds the temporary PCM files; `sink` receives every
    // diagnostic event (its errors are swallowed); `release` is called with the
    // captured URL at the end of each attempt; `planner`, when given, must
    // outlive the extractor and plans the capture of gateway-served media.
    AudioExtractor(QString scratchDir, EventSink sink, ReleaseCallback release,
                   RemoteAudioPlanner* planner = nullptr, QObject* parent = nullptr);
    ~AudioExtractor() override;

    // The samples of `span` of the media at `url` (a local path or a loopback
    // address), from span.start on. Fails with AudioExtractionCancelled,
    // AudioExtractionEnded, AudioExtractionFatal, another
    // AudioExtractionException, LocalMediaUnavailable or an error of the file
    // system. `progress`, when given, is claimed and told each step.
    QCoro::Task<Samples> extract(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                                 CancelCheck isCancelled, FailureCallback onFailure, RuntimePolicy policy,
                                 std::shared_ptr<ExtractProgress> progress = nullptr);

    // Starts capturing `span` of `url` before anyone asks for it: the first
    // window of a file being opened, captured while the screen's own player
    // opens. It runs as a request of its own, encoding as it captures. An
    // extract() of the same address, span, audio track and policy takes it
    // over: it gets its samples (and, through its progress's upload stream,
    // the frames encoded so far) instead of capturing again. One for the
    // same address with another span or track gives it up, and so does the
    // next early capture; unclaimed, it is given up after `keep`.
    void captureAhead(QString url, AudioSpan span, std::optional<QString> audioTrackId, RuntimePolicy policy,
                      std::chrono::milliseconds keep = std::chrono::seconds(30));
    // Whether an early capture waits to be taken over.
    bool holdsCaptureAhead() const { return bool(_ahead); }

    // Loads `span` of the local file at `url` into a new hidden player that
    // stays paused, so that the capture of that span which follows finds its
    // player opened and its decoder at the span's start. Only a capture whose
    // player would be set up exactly alike takes it; any other capture, the
    // next preparation, dropPrepared() and `keep` passing let it go. The
    // bytes written are those of a player opened by the capture itself.
    // Addresses other than local files are not prepared.
    void prepareCapture(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                        RuntimePolicy policy, std::chrono::milliseconds keep = std::chrono::seconds(10));
    // Lets the prepared player go.
    void dropPrepared();
    // Whether a prepared player waits for its capture.
    bool holdsPrepared() const { return bool(_prepared); }
    // Captures that found their player prepared.
    std::int64_t preparedTaken() const { return _preparedTaken; }

    // The early capture runs here. Once cancelled (the extractor disposed, or
    // the program quitting), the capture stops at its next cancellation check
    // and no new one starts.
    TaskScope& tasks() { return _tasks; }
    // Gives up the early capture and cancels the extractor's tasks.
    void dispose();

    // One capture attempt over a new hidden player.
    QCoro::Task<Samples> capture(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                                 CancelCheck isCancelled, RuntimePolicy policy,
                                 std::shared_ptr<ExtractionObservation> observation,
                                 ExtractCaptureOptions options = {});

    // The owner of the running request ("playback", "whole" or "other"), or
    // nothing when none runs.
    const std::optional<QString>& extractHolder() const { return _extractHolder; }
    const QString& scratchDirectory() const { return _scratch; }
    // Capture attempts started so far.
    std::int64_t attempts() const { return _attempts; }

    // The local key of a source: its content address, or for an existing
    // regular file "path|size|mtime-µs"; nothing for anything else.
    static std::optional<QString> localKey(const QString& url);
    // Whether `url` is a path inside the scratch directory.
    bool isScratch(const QString& url) const;
    // A gateway playlist address that may still be read at its highest variant.
    static bool _canFallbackHighestVariant(const QString& url);
    // `url` with its query parameter "variant" set to "highest".
    static QString _withHighestVariant(const QString& url);

    void setClock(Clock& clock) { _clock = &clock; }
    void setSessionFactory(NativeSessionFactory factory) { _sessionFactory = std::move(factory); }
    void setMediaOpener(ExtractMediaOpener opener) { _mediaOpener = std::move(opener); }

private:
    struct Attempt;
    struct Request;
    struct Ahead;
    struct Prepared;

    std::shared_ptr<Ahead> takeAhead(const QString& url, const AudioSpan& span,
                                     const std::optional<QString>& audioTrackId, const RuntimePolicy& policy,
                                     const std::shared_ptr<ExtractProgress>& progress);
    void dropAhead();
    static QCoro::Task<> runPrepare(QPointer<AudioExtractor> self, std::shared_ptr<Prepared> prepared);
    void releasePrepared(std::shared_ptr<Prepared> prepared);
    static QCoro::Task<> runAhead(QPointer<AudioExtractor> self, std::shared_ptr<Ahead> ahead,
                                  std::shared_ptr<ExtractProgress> progress);

    QCoro::Task<Samples> requestBody(std::shared_ptr<Request> request);
    QCoro::Task<Samples> sequentialDecode(std::shared_ptr<Request> request, std::exception_ptr failure,
                                          bool demuxerRetried);
    QCoro::Task<std::shared_ptr<RemoteAudioPlan>> _remotePlan(
        QString url, AudioSpan span, RuntimePolicy policy, CancelCheck isCancelled,
        std::shared_ptr<ExtractionObservation> observation);
    QCoro::Task<Samples> _extractPlanned(std::shared_ptr<RemoteAudioPlan> plan, CancelCheck isCancelled,
                                         RuntimePolicy policy,
                                         std::shared_ptr<ExtractionObservation> observation);
    void reportFailure(const std::exception_ptr& failure, Request& request);

    QCoro::Task<Samples> runRequest(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                                    CancelCheck isCancelled, FailureCallback onFailure, RuntimePolicy policy,
                                    std::shared_ptr<ExtractProgress> progress);
    QCoro::Task<> bounded(QCoro::Task<> task, std::chrono::milliseconds bound,
                          std::shared_ptr<Attempt> attempt, AudioSpan span);
    Samples readPcm(const QString& path, std::int64_t skipSamples, Attempt& attempt);
    static void anchorAtEnd(Samples& samples, const AudioSpan& span, const Attempt& attempt, double overrun);
    void abandon(std::shared_ptr<NativeExtractionSession> session, std::function<void()> closeMedia,
                 QString pcmPath);
    void schedulePoll(QObject* anchor, std::chrono::milliseconds period, std::function<void()> tick);
    void send(const QString& name, const Json& props) const;
    void releaseUrl(const QString& url) const;

    QString _scratch;
    EventSink _sink;
    ReleaseCallback _release;
    Clock* _clock;
    NativeSessionFactory _sessionFactory;
    ExtractMediaOpener _mediaOpener;
    std::int64_t _attempts = 0;
    std::shared_ptr<Completion> _chain;
    std::optional<QString> _extractHolder;
    RemoteAudioPlanner* _planner = nullptr;
    // The early capture that no request has taken over yet.
    std::shared_ptr<Ahead> _ahead;
    // The paused player loaded for the next capture.
    std::shared_ptr<Prepared> _prepared;
    std::int64_t _preparedTaken = 0;
    TaskScope _tasks{QStringLiteral("audio extractor")};
    // What earlier requests learnt, for the life of the process: by a file's
    // local key, where its audio ends, whether sequential decoding is pointless
    // and whether the player must pick its own demuxer; by a URL without its
    // query, the playlists that only the highest variant decodes.
    QHash<QString, double> _knownAudioEnds;
    QSet<QString> _sequentialTried;
    QSet<QString> _ownDemuxer;
    QSet<QString> _highestVariant;
};

}  // namespace orvelle
