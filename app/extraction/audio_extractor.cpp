#include "app/extraction/audio_extractor.h"

#include "app/core/base/async.h"
#include "app/extraction/capture_lane.h"
#include "app/extraction/completion.h"
#include "app/extraction/local_media.h"
#include "app/extraction/opus_upload.h"
#include "app/extraction/remote_audio_planner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QtEndian>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace orvelle {

using namespace std::chrono_literals;
using Json = AudioExtractor::Json;

// ---------------------------------------------------------------------------
// Policy texts and log hygiene

QString nativePolicySeconds(const RuntimePolicy& policy) {
    return nativePolicySeconds(policy.number("app", "networkMs"));
}

QString nativePolicySeconds(double networkMs) {
    const double seconds = networkMs / 1000.0;
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
        return QString::number(std::int64_t(seconds));
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

std::int64_t nativeReconnectSeconds(const RuntimePolicy& policy) {
    return nativeReconnectSeconds(policy.number("app", "reconnectMaxMs"));
}

std::int64_t nativeReconnectSeconds(double reconnectMaxMs) {
    const double seconds = std::ceil(reconnectMaxMs / 1000.0);
    if (!(seconds >= 1))
        return 1;
    return seconds > 4294 ? 4294 : std::int64_t(seconds);
}

QString nativeReconnectOptions(const RuntimePolicy& policy) {
    return QStringLiteral(
               "reconnect=1,reconnect_streamed=1,reconnect_on_network_error=1,reconnect_on_http_error=429,"
               "reconnect_delay_max=") +
           QString::number(nativeReconnectSeconds(policy));
}

QString safeNativeLogText(const QString& text) {
    static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]*)"));
    static const QRegularExpression path(QStringLiteral(R"([^\s"':,]*/[^\s"':,]*)"));
    static const QRegularExpression query(QStringLiteral(R"([?&;]?[\w.\-]+=[^\s"'&;]*)"));
    static const QRegularExpression space(QStringLiteral(R"(\s+)"));
    QString out = text;
    out.replace(url, QStringLiteral("<url>"));
    out.replace(path, QStringLiteral("<path>"));
    out.replace(query, QStringLiteral("<query>"));
    out.replace(space, QStringLiteral(" "));
    return out.trimmed().left(200);
}

// ---------------------------------------------------------------------------

namespace {

const QString kLevels[] = {QStringLiteral("fatal"), QStringLiteral("error"), QStringLiteral("warn"),
                           QStringLiteral("info"),  QStringLiteral("debug"), QStringLiteral("trace")};

QString safeLevel(const QString& level) {
    for (const QString& known : kLevels)
        if (level == known)
            return level;
    return QStringLiteral("unknown");
}

QString safePrefix(const QString& prefix) {
    static const QRegularExpression shape(QStringLiteral(R"(^[A-Za-z0-9_/\-]{1,40}$)"));
    return shape.match(prefix).hasMatch() ? prefix : QStringLiteral("unknown");
}

// A web address: the only kind the capture fetches; any other text is a path.
bool isRemoteSource(const QString& url) {
    static const QRegularExpression web(QStringLiteral("^https?://"),
                                        QRegularExpression::CaseInsensitiveOption);
    return web.match(url).hasMatch();
}

std::chrono::milliseconds policyMs(const RuntimePolicy& policy, std::string_view key) {
    const double ms = policy.number("app", key);
    return std::chrono::milliseconds(std::int64_t(std::max(0.0, std::ceil(ms))));
}

QString secondsText(double seconds) {
    return QString::number(seconds, 'f', 3);
}

Json spanProps(const AudioSpan& span) {
    Json props = Json::object();
    props["start"] = span.start;
    props["end"] = span.end;
    return props;
}

QCoro::Task<> settleInto(QCoro::Task<> task, std::shared_ptr<Completion> done) {
    try {
        co_await std::move(task);
        done->complete();
    } catch (...) {
        done->fail(std::current_exception());
    }
}

QCoro::Task<> lateDisposal(std::shared_ptr<NativeExtractionSession> session, std::function<void()> closeMedia,
                           QString pcmPath) {
    try {
        auto disposing = session->dispose();
        co_await std::move(disposing);
        if (closeMedia)
            closeMedia();
    } catch (...) {
        // An abandoned player has no one left to tell.
    }
    // Whatever the disposal did, the capture's file does not outlive it.
    QFile::remove(pcmPath);
}

QCoro::Task<> settled(std::shared_ptr<Completion> completion) {
    co_await completion->wait();
}

// The most silence put before a capture from the beginning whose audio
// starts after 0: a couple of codec frames (50 ms).
constexpr std::int64_t kLateAudioStartSamples = kPcmSampleRate / 20;
// Where the player stops is only as exact as the media's timestamps, which
// Matroska keeps in whole milliseconds: a shortfall within one is the end's.
constexpr std::int64_t kEndRoundingSamples = kPcmSampleRate / 1000;

// How often the samples a capture has written so far are handed on.
constexpr std::chrono::milliseconds kPcmTapPeriod(10);

// Reads what the hidden player has appended to its PCM file since the last
// look and hands the whole samples on; the first samples of the file mark a
// new attempt.
class PcmTail {
public:
    PcmTail(QString path, ExtractProgress::PcmTap tap) : _file(std::move(path)), _tap(std::move(tap)) {}

    void readNew() {
        if (!_file.isOpen() && (!_file.exists() || !_file.open(QIODevice::ReadOnly)))
            return;
        // The player writes in buffered chunks: a sample may be half there.
        const qint64 available = (_file.size() - _offset) & ~qint64(1);
        if (available <= 0)
            return;
        const QByteArray bytes = _file.read(available);
        if (bytes.size() < 2)
            return;
        const qint64 whole = bytes.size() & ~qsizetype(1);
        if (whole != bytes.size())
            _file.seek(_offset + whole);
        _offset += whole;
        std::vector<std::int16_t> samples(std::size_t(whole / 2));
        const auto* raw = reinterpret_cast<const uchar*>(bytes.constData());
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = qFromLittleEndian<qint16>(raw + 2 * i);
        _tap(samples, !_started);
        _started = true;
    }

private:
    QFile _file;
    ExtractProgress::PcmTap _tap;
    qint64 _offset = 0;
    bool _started = false;
};

// The options a capture gives its player, in the order it sets them.
std::vector<std::pair<QString, QString>> captureProperties(const AudioSpan& span, const QString& pcmPath,
                                                           const RuntimePolicy& policy,
                                                           const std::optional<QString>& audioTrackId,
                                                           bool lavf) {
    std::vector<std::pair<QString, QString>> properties = {
        {QStringLiteral("vid"), QStringLiteral("no")},
        {QStringLiteral("sid"), QStringLiteral("no")},
        {QStringLiteral("ao"), QStringLiteral("pcm")},
        {QStringLiteral("ao-pcm-file"), pcmPath},
        {QStringLiteral("ao-pcm-waveheader"), QStringLiteral("no")},
        {QStringLiteral("audio-samplerate"), QStringLiteral("16000")},
        {QStringLiteral("audio-channels"), QStringLiteral("mono")},
        {QStringLiteral("audio-format"), QStringLiteral("s16")},
        {QStringLiteral("audio-pitch-correction"), QStringLiteral("no")},
        {QStringLiteral("cache"), QStringLiteral("no")},
        {QStringLiteral("stream-lavf-o"), nativeReconnectOptions(policy)},
        {QStringLiteral("network-timeout"), nativePolicySeconds(policy)},
        {QStringLiteral("hls-bitrate"), QStringLiteral("min")},
        {QStringLiteral("keep-open"), QStringLiteral("yes")},
        {QStringLiteral("hr-seek"), QStringLiteral("yes")},
        // A span from the very beginning sets no start: a start of 0 makes
        // libmpv drop the whole first Opus frame of an audio-only Matroska
        // or WebM file (its pre-skip puts that frame before 0), 20 ms of
        // the window's audio.
        {QStringLiteral("start"), span.start > 0 ? secondsText(span.start) : QStringLiteral("none")},
        {QStringLiteral("end"), secondsText(span.end)},
    };
    if (audioTrackId)
        properties.emplace_back(QStringLiteral("aid"), *audioTrackId);
    if (lavf)
        properties.emplace_back(QStringLiteral("demuxer"), QStringLiteral("lavf"));
    return properties;
}

QString pcmPathFor(const QString& scratch, std::int64_t attempt) {
    const std::int64_t wallMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    return QDir(scratch).filePath(QStringLiteral("ov-pcm-%1-%2.raw").arg(wallMicros).arg(attempt));
}

QCoro::Task<> stopAt(std::weak_ptr<NativeExtractionSession> session, QString end) {
    if (auto s = session.lock())
        co_await s->setProperty(QStringLiteral("end"), end);
}

}  // namespace

// The facts of one attempt that its handlers share.
struct AudioExtractor::Attempt {
    std::shared_ptr<ExtractionObservation> observation;
    std::exception_ptr first;
    bool stuck = false;
    bool loaded = false;
    std::optional<double> firstPosition;
    std::optional<double> lastPosition;
    std::optional<double> lastReadPosition;
    int logCount = 0;
    // Where the player was told to stop once the media's duration showed
    // that the span reaches its end; nothing while the span's own end holds.
    std::optional<double> mediaEnd;
    std::optional<double> duration;
    bool overrun = false;

    // Only the first error of an attempt counts; the observation describes it.
    void record(const std::exception_ptr& error) {
        if (first || !error)
            return;
        first = error;
        observation->accept(error);
    }
};

AudioExtractor::AudioExtractor(QString scratchDir, EventSink sink, ReleaseCallback release,
                               RemoteAudioPlanner* planner, QObject* parent)
    : QObject(parent)
    , _scratch(std::move(scratchDir))
    , _sink(std::move(sink))
    , _release(std::move(release))
    , _clock(&Clock::system())
    , _sessionFactory(createNativeExtractionSession)
    , _mediaOpener(openExtractMedia)
    , _chain(Completion::create())
    , _planner(planner) {
    _chain->complete();
}

AudioExtractor::~AudioExtractor() {
    dispose();
}

void AudioExtractor::dispose() {
    dropAhead();
    dropPrepared();
    _tasks.cancel();
}

void AudioExtractor::send(const QString& name, const Json& props) const {
    if (!_sink)
        return;
    try {
        _sink(name, props);
    } catch (...) {
        // Diagnostics never fail an extraction.
    }
}

void AudioExtractor::releaseUrl(const QString& url) const {
    if (!_release)
        return;
    try {
        _release(url);
    } catch (...) {
    }
}

std::optional<QString> AudioExtractor::localKey(const QString& url) {
    if (isContentSource(url))
        return contentUriOf(url);
    if (!QDir::isAbsolutePath(url) || url.contains(QLatin1String("://")))
        return std::nullopt;
    struct stat info {};
    if (::stat(QFile::encodeName(url).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const std::int64_t mtimeMicros =
        std::int64_t(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000;
    return QStringLiteral("%1|%2|%3").arg(url).arg(std::int64_t(info.st_size)).arg(mtimeMicros);
}

bool AudioExtractor::isScratch(const QString& url) const {
    auto normal = [](const QString& p) {
        return QDir::cleanPath(
                   QFileInfo(QString(p).replace(QLatin1Char('\\'), QLatin1Char('/'))).absoluteFilePath())
            .toLower();
    };
    if (url.contains(QLatin1String("://")))
        return false;
    QString dir = normal(_scratch);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return normal(url).startsWith(dir);
}

// ---------------------------------------------------------------------------
// The early capture

struct AudioExtractor::Ahead {
    QString url;
    AudioSpan span;
    std::optional<QString> track;
    RuntimePolicy policy;
    std::shared_ptr<ExtractProgress> progress;
    // Encodes the samples until a request takes the capture over with a
    // stream of its own (`target`), which then receives them.
    std::shared_ptr<OpusUploadStream> stream = std::make_shared<OpusUploadStream>();
    std::weak_ptr<OpusUploadStream> target;
    CancelCheck takerCancelled;
    std::shared_ptr<Completion> done = Completion::create();
    Samples samples;
    bool failed = false;
    bool dropped = false;
    std::unique_ptr<QObject> expiry = std::make_unique<QObject>();
};

void AudioExtractor::captureAhead(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                                  RuntimePolicy policy, std::chrono::milliseconds keep) {
    dropAhead();
    if (_tasks.cancelled())
        return;
    auto ahead = std::make_shared<Ahead>();
    ahead->url = std::move(url);
    ahead->span = span;
    ahead->track = std::move(audioTrackId);
    ahead->policy = std::move(policy);
    ahead->progress = std::make_shared<ExtractProgress>(ExtractOwner::Playback, *_clock);
    ahead->progress->setPcmTap(
        [weak = std::weak_ptr<Ahead>(ahead)](std::span<const std::int16_t> samples, bool restart) {
            const std::shared_ptr<Ahead> a = weak.lock();
            if (!a)
                return;
            if (const std::shared_ptr<OpusUploadStream> target = a->target.lock())
                target->append(samples, restart);
            else if (a->stream)
                a->stream->append(samples, restart);
        });
    _ahead = ahead;
    QPointer<AudioExtractor> self(this);
    _clock->singleShot(keep, ahead->expiry.get(), [self, weak = std::weak_ptr<Ahead>(ahead)] {
        const std::shared_ptr<Ahead> a = weak.lock();
        if (self && a && self->_ahead == a)
            self->dropAhead();
    });
    // Bounded like any capture, and cancelled at its next check once given up
    // or once the scope is. It is not guarded: it must end by itself, since a
    // request that took it over waits for its end.
    _tasks.start(runAhead(self, ahead, ahead->progress), "capture ahead");
}

QCoro::Task<> AudioExtractor::runAhead(QPointer<AudioExtractor> self, std::shared_ptr<Ahead> ahead,
                                       std::shared_ptr<ExtractProgress> progress) {
    CancelCheck cancelled = [self, weak = std::weak_ptr<Ahead>(ahead)] {
        const std::shared_ptr<Ahead> a = weak.lock();
        return !self || self->_tasks.cancelled() || !a || a->dropped ||
               (a->takerCancelled && a->takerCancelled());
    };
    try {
        if (!self)
            throw AudioExtractionCancelled();
        auto capture = self->extract(ahead->url, ahead->span, ahead->track, std::move(cancelled), nullptr,
                                     ahead->policy, std::move(progress));
        ahead->samples = co_await std::move(capture);
    } catch (...) {
        ahead->failed = true;
    }
    ahead->done->complete();
}

std::shared_ptr<AudioExtractor::Ahead> AudioExtractor::takeAhead(
    const QString& url, const AudioSpan& span, const std::optional<QString>& audioTrackId,
    const RuntimePolicy& policy, const std::shared_ptr<ExtractProgress>& progress) {
    if (!_ahead || (progress && progress == _ahead->progress) || _ahead->url != url)
        return nullptr;
    const bool same = _ahead->span.start == span.start && _ahead->span.end == span.end &&
                      _ahead->track == audioTrackId && _ahead->policy.runtime() == policy.runtime() &&
                      _ahead->policy.mediaTiming() == policy.mediaTiming();
    if (!same) {
        // Another stretch from the same start (a media too short for the
        // span guessed ahead, another track): what was captured is of no use.
        if (_ahead->span.start == span.start)
            dropAhead();
        return nullptr;
    }
    _ahead->expiry.reset();
    return std::exchange(_ahead, nullptr);
}

void AudioExtractor::dropAhead() {
    if (!_ahead)
        return;
    const std::shared_ptr<Ahead> ahead = std::exchange(_ahead, nullptr);
    ahead->dropped = true;
    ahead->expiry.reset();
    // Its samples go with it once the capture has seen the cancellation.
    ahead->stream.reset();
}

// ---------------------------------------------------------------------------
// The prepared player

struct AudioExtractor::Prepared {
    QString url;
    AudioSpan span;
    std::vector<std::pair<QString, QString>> properties;
    QString pcmPath;
    std::shared_ptr<NativeExtractionSession> session;
    ExtractMedia media;
    // What the player told before a capture listened, in order.
    std::vector<std::function<void(NativeExtractionSession&)>> told;
    std::vector<QMetaObject::Connection> recording;
    // Set up and loading (or failed); then the load's answer.
    std::shared_ptr<Completion> ready = Completion::create();
    std::shared_ptr<Completion> loaded = Completion::create();
    bool failed = false;
    bool dropped = false;
    bool released = false;
    std::unique_ptr<QObject> expiry = std::make_unique<QObject>();

    void stopRecording() {
        for (const auto& connection : recording)
            QObject::disconnect(connection);
        recording.clear();
    }
};

void AudioExtractor::prepareCapture(QString url, AudioSpan span, std::optional<QString> audioTrackId,
                                    RuntimePolicy policy, std::chrono::milliseconds keep) {
    dropPrepared();
    if (_tasks.cancelled() || isRemoteSource(url) || isContentSource(url) || isScratch(url) ||
        _canFallbackHighestVariant(url))
        return;
    if (_planner && (RemoteAudioPlanner::handles(url) || _planner->openPath(url, span.start) != url))
        return;
    const std::optional<QString> key = localKey(url);
    if (!key)
        return;
    auto prepared = std::make_shared<Prepared>();
    prepared->url = std::move(url);
    prepared->span = span;
    prepared->pcmPath = pcmPathFor(_scratch, _attempts);
    // As the direct capture of a local file sets its player up.
    prepared->properties =
        captureProperties(span, prepared->pcmPath, policy, audioTrackId, !_ownDemuxer.contains(*key));
    _prepared = prepared;
    QPointer<AudioExtractor> self(this);
    _clock->singleShot(keep, prepared->expiry.get(), [self, weak = std::weak_ptr<Prepared>(prepared)] {
        const std::shared_ptr<Prepared> p = weak.lock();
        if (self && p && self->_prepared == p)
            self->dropPrepared();
    });
    _tasks.start(runPrepare(self, prepared), "prepare capture");
}

QCoro::Task<> AudioExtractor::runPrepare(QPointer<AudioExtractor> self, std::shared_ptr<Prepared> p) {
    try {
        if (!self)
            throw AudioExtractionCancelled();
        p->session = self->_sessionFactory(NativeSessionOptions{});
        for (const auto& [name, value] : p->properties) {
            auto setting = p->session->setProperty(name, value);
            co_await std::move(setting);
            if (!self || p->dropped)
                throw AudioExtractionCancelled();
        }
        auto opening = self->_mediaOpener(p->url);
        p->media = co_await std::move(opening);
        if (!self || p->dropped)
            throw AudioExtractionCancelled();
        NativeExtractionSession* s = p->session.get();
        const auto tell =
            [weak = std::weak_ptr<Prepared>(p)](std::function<void(NativeExtractionSession&)> told) {
                if (const std::shared_ptr<Prepared> prepared = weak.lock())
                    prepared->told.push_back(std::move(told));
            };
        p->recording = {
            QObject::connect(s, &NativeExtractionSession::log,
                             [tell](const QString& prefix, const QString& level, const QString& text) {
                                 tell([=](NativeExtractionSession& x) { emit x.log(prefix, level, text); });
                             }),
            QObject::connect(s, &NativeExtractionSession::error,
                             [tell](const QString& text) {
                                 tell([=](NativeExtractionSession& x) { emit x.error(text); });
                             }),
            QObject::connect(s, &NativeExtractionSession::position,
                             [tell](double seconds) {
                                 tell([=](NativeExtractionSession& x) { emit x.position(seconds); });
                             }),
            QObject::connect(
                s, &NativeExtractionSession::completed,
                [tell](bool done) { tell([=](NativeExtractionSession& x) { emit x.completed(done); }); }),
            QObject::connect(s, &NativeExtractionSession::duration,
                             [tell](double seconds) {
                                 tell([=](NativeExtractionSession& x) { emit x.duration(seconds); });
                             }),
        };
        // Loading starts playback; pausing at once, before the load has read
        // anything, leaves the player at the span's start with nothing written.
        settleInto(p->session->open(p->media.uri), p->loaded);
        auto pausing = p->session->setProperty(QStringLiteral("pause"), QStringLiteral("yes"));
        co_await std::move(pausing);
    } catch (...) {
        p->failed = true;
    }
    p->ready->complete();
    if ((p->failed || p->dropped) && self)
        self->releasePrepared(p);
}

void AudioExtractor::dropPrepared() {
    if (std::shared_ptr<Prepared> prepared = std::exchange(_prepared, nullptr))
        releasePrepared(std::move(prepared));
}

void AudioExtractor::releasePrepared(std::shared_ptr<Prepared> prepared) {
    prepared->dropped = true;
    prepared->expiry.reset();
    // A preparation still under way lets its player go when it ends.
    if (prepared->ready->isOpen() || prepared->released)
        return;
    prepared->released = true;
    prepared->stopRecording();
    if (!prepared->session) {
        QFile::remove(prepared->pcmPath);
        return;
    }
    // No owner: the disposal ends with the player's core, and the file goes after it.
    spawn(lateDisposal(prepared->session, prepared->media.closeAfterPlayer, prepared->pcmPath),
          "prepared capture disposal");
}

// ---------------------------------------------------------------------------
// The job chain and the request

QCoro::Task<AudioExtractor::Samples> AudioExtractor::extract(QString url, AudioSpan span,
                                                             std::optional<QString> audioTrackId,
                                                             CancelCheck isCancelled,
                                                             FailureCallback onFailure, RuntimePolicy policy,
                                                             std::shared_ptr<ExtractProgress> progress) {
    if (progress)
        progress->claim();
    QPointer<AudioExtractor> self(this);
    if (std::shared_ptr<Ahead> ahead = takeAhead(url, span, audioTrackId, policy, progress)) {
        ahead->takerCancelled = isCancelled;
        if (progress) {
            progress->enter(QStringLiteral("drain"));
            std::shared_ptr<OpusUploadStream> stream = progress->uploadStream();
            if (stream && ahead->stream) {
                stream->adopt(*ahead->stream);
                ahead->target = stream;
            }
        }
        std::shared_ptr<Completion> done = ahead->done;
        co_await done->wait();
        if (!ahead->failed)
            co_return std::move(ahead->samples);
        if (!self || self->_tasks.cancelled() || (isCancelled && isCancelled()))
            throw AudioExtractionCancelled();
        // It failed: this request captures afresh, as it would have without it.
    }
    auto previous = _chain;
    auto mine = Completion::create();
    _chain = mine;
    // The next request may start once this one has ended, however it ends.
    struct Done {
        std::shared_ptr<Completion> completion;
        ~Done() { completion->complete(); }
    } done{mine};

    co_await previous->wait();
    if (!self)
        throw AudioExtractionCancelled();
    auto request = runRequest(std::move(url), span, std::move(audioTrackId), std::move(isCancelled),
                              std::move(onFailure), std::move(policy), std::move(progress));
    Samples samples = co_await std::move(request);
    co_return samples;
}

// ---------------------------------------------------------------------------
// One capture attempt

QCoro::Task<> AudioExtractor::bounded(QCoro::Task<> task, std::chrono::milliseconds bound,
                                      std::shared_ptr<Attempt> attempt, AudioSpan span) {
    auto done = Completion::create();
    QObject anchor;
    QPointer<AudioExtractor> self(this);
    _clock->singleShot(bound, &anchor, [self, done, attempt, span] {
        if (!done->isOpen())
            return;
        attempt->stuck = true;
        const QString stage = stageValue(attempt->observation->stage());
        if (self) {
            Json props = spanProps(span);
            props["stage"] = stage.toStdString();
            self->send(QStringLiteral("extract_stuck"), props);
        }
        done->fail(attempt->observation->generated(
            std::make_exception_ptr(AudioExtractionException(QStringLiteral("extract timeout"))),
            ExtractReason::Timeout));
    });
    // The task goes on by itself if the bound passes first.
    settleInto(std::move(task), done);
    co_await done->wait();
}

void AudioExtractor::schedulePoll(QObject* anchor, std::chrono::milliseconds period,
                                  std::function<void()> tick) {
    QPointer<AudioExtractor> self(this);
    QPointer<QObject> guard(anchor);
    _clock->singleShot(period, anchor, [self, guard, period, tick] {
        if (!self || !guard)
            return;
        tick();
        if (guard)
            self->schedulePoll(guard.data(), period, tick);
    });
}

QCoro::Task<AudioExtractor::Samples> AudioExtractor::capture(
    QString url, AudioSpan span, std::optional<QString> audioTrackId, CancelCheck isCancelled,
    RuntimePolicy policy, std::shared_ptr<ExtractionObservation> observation, ExtractCaptureOptions options) {
    QPointer<AudioExtractor> self(this);
    Clock& clock = *_clock;
    const bool remote = isRemoteSource(url);
    const bool onLane = observation->progress() && observation->progress()->lane();
    // Only a player prepared exactly as this capture would set one up stands in for it.
    std::shared_ptr<Prepared> prepared;
    if (std::shared_ptr<Prepared> waiting = std::exchange(_prepared, nullptr)) {
        if (!onLane && !remote && waiting->url == url && waiting->span.start == span.start &&
            waiting->span.end == span.end && !waiting->ready->isOpen() && !waiting->failed &&
            !waiting->dropped &&
            captureProperties(span, waiting->pcmPath, policy, audioTrackId, options.lavf) ==
                waiting->properties)
            prepared = std::move(waiting);
        else
            releasePrepared(std::move(waiting));
    }
    const QString pcmPath = prepared ? prepared->pcmPath : pcmPathFor(_scratch, _attempts);
    ++_attempts;

    const auto networkMs = policyMs(policy, "networkMs");
    const auto pollMs = std::max(policyMs(policy, "cancelPollMs"), std::chrono::milliseconds(1));
    const auto waitMs = policyMs(policy, "extractWaitMs");
    const double overrun = policy.seconds("nativeExtractOverrunMs");
    const double endMargin = policy.seconds("nativeExtractEndMarginMs");

    auto attempt = std::make_shared<Attempt>();
    attempt->observation = observation;
    std::shared_ptr<NativeExtractionSession> session;
    std::shared_ptr<Completion> drain;
    std::function<void()> closeMedia;
    std::vector<QMetaObject::Connection> connections;
    auto pollAnchor = std::make_unique<QObject>();

    try {
        NativeSessionOptions sessionOptions;
        sessionOptions.remote = remote;
        const auto& progress = observation->progress();
        if (prepared) {
            session = prepared->session;
            _preparedTaken += 1;
        } else {
            session = onLane ? progress->lane()->session(_sessionFactory, sessionOptions)
                             : _sessionFactory(sessionOptions);
        }
        observation->setStage(ExtractStage::Setup);

        const std::vector<std::pair<QString, QString>> properties =
            prepared ? std::vector<std::pair<QString, QString>>{}
                     : captureProperties(span, pcmPath, policy, audioTrackId, options.lavf);
        for (const auto& [name, value] : properties) {
            auto setting = bounded(session->setProperty(name, value), networkMs, attempt, span);
            co_await std::move(setting);
        }

        drain = Completion::create();
        drain->onError([attempt](const std::exception_ptr& error) { attempt->record(error); });
        observation->setStage(ExtractStage::Open);

        NativeExtractionSession* s = session.get();
        connections.push_back(QObject::connect(
            s, &NativeExtractionSession::duration,
            [attempt, span, endMargin,
             weak = std::weak_ptr<NativeExtractionSession>(session)](double seconds) {
                if (seconds < 1e-6)
                    return;
                attempt->loaded = true;
                attempt->duration = seconds;
                // A window's span that reaches the media's end stops the end
                // margin short of its duration; the audio there is still the
                // window's, so the player goes on to that end. It stops
                // exactly there, not at its end of file, because the audio
                // may run past the duration and the media's end is where the
                // samples are anchored (below).
                if (!attempt->mediaEnd && span.start < seconds &&
                    std::abs(span.end - (seconds - endMargin)) <= 1e-3) {
                    attempt->mediaEnd = seconds;
                    // One property write, done before it returns.
                    spawn(stopAt(weak, QString::number(seconds, 'f', 6)), "extract_media_end");
                }
            }));
        connections.push_back(QObject::connect(s, &NativeExtractionSession::completed,
                                               [attempt, drain, observation](bool done) {
                                                   if (done && drain->isOpen()) {
                                                       observation->endOfFile = true;
                                                       drain->complete();
                                                   }
                                               }));
        connections.push_back(
            QObject::connect(s, &NativeExtractionSession::position,
                             [self, attempt, drain, observation, span, overrun](double position) {
                                 if (!attempt->firstPosition)
                                     attempt->firstPosition = position;
                                 attempt->lastPosition = position;
                                 if (position > 0 || attempt->loaded) {
                                     attempt->lastReadPosition = position;
                                     if (observation->progress())
                                         observation->progress()->read(span.start, position);
                                 }
                                 if (position >= span.end + overrun && drain->isOpen()) {
                                     attempt->overrun = true;
                                     if (self) {
                                         Json props = spanProps(span);
                                         props["position"] = position;
                                         self->send(QStringLiteral("extract_overrun"), props);
                                     }
                                     drain->complete();
                                 }
                             }));
        connections.push_back(QObject::connect(
            s, &NativeExtractionSession::log,
            [self, attempt, drain, observation](const QString& prefix, const QString& level,
                                                const QString& text) {
                ++attempt->logCount;
                if (attempt->logCount <= 12 && self) {
                    Json props = Json::object();
                    props["level"] = safeLevel(level).toStdString();
                    props["prefix"] = safePrefix(prefix).toStdString();
                    props["text"] = safeNativeLogText(text).toStdString();
                    self->send(QStringLiteral("extract_log"), props);
                }
                const bool isError = level == QLatin1String("error");
                if (prefix == QLatin1String("ao/pcm") && isError)
                    observation->pcmOutputError = true;
                if (isError || level == QLatin1String("fatal"))
                    observation->lastError = ExtractionObservation::LastError{prefix, text};
                if (isAudioDecodeErrorLog(prefix, level))
                    ++observation->decodeErrors;
                if (level == QLatin1String("fatal") && prefix == QLatin1String("cplayer") &&
                    drain->isOpen()) {
                    if (!observation->nativeCause)
                        observation->nativeCause = extractErrorCategory(text, prefix);
                    const auto reason = text.contains(QLatin1String("No video or audio streams selected"))
                                            ? ExtractReason::NoAudio
                                            : ExtractReason::NativeError;
                    drain->fail(
                        observation->generated(std::make_exception_ptr(AudioExtractionFatal()), reason));
                }
            }));
        connections.push_back(
            QObject::connect(s, &NativeExtractionSession::error, [drain, observation](const QString& text) {
                if (!drain->isOpen())
                    return;
                if (!observation->nativeCause) {
                    std::optional<QString> prefix;
                    if (observation->lastError && observation->lastError->text.trimmed() == text.trimmed())
                        prefix = observation->lastError->prefix;
                    observation->nativeCause = extractErrorCategory(text, prefix);
                }
                // The player's words may carry addresses and paths: only their safe form travels on.
                drain->fail(observation->generated(
                    std::make_exception_ptr(AudioExtractionException(safeNativeLogText(text))),
                    ExtractReason::NativeError));
            }));
        schedulePoll(pollAnchor.get(), pollMs, [isCancelled, drain] {
            if (drain->isOpen() && isCancelled && isCancelled())
                drain->fail(std::make_exception_ptr(AudioExtractionCancelled()));
        });

        if (prepared) {
            closeMedia = prepared->media.closeAfterPlayer;
            // What the player told while it loaded reaches this capture as if
            // it had listened from the start.
            prepared->stopRecording();
            const auto told = std::exchange(prepared->told, {});
            for (const auto& tell : told)
                tell(*session);
            auto loading = bounded(settled(prepared->loaded), networkMs, attempt, span);
            co_await std::move(loading);
            auto playing = bounded(session->setProperty(QStringLiteral("pause"), QStringLiteral("no")),
                                   networkMs, attempt, span);
            co_await std::move(playing);
        } else {
            ExtractMedia media;
            try {
                auto opening = _mediaOpener(url);
                media = co_await std::move(opening);
            } catch (const LocalMediaUnavailable&) {
                const auto error = std::current_exception();
                observation->generated(error, ExtractReason::FileMissing);
                attempt->record(error);
                throw;
            }
            closeMedia = media.closeAfterPlayer;
            auto loading = bounded(session->open(media.uri), networkMs, attempt, span);
            co_await std::move(loading);
        }

        observation->setStage(ExtractStage::Drain);
        if (options.skipSamples == 0 && observation->progress() && observation->progress()->pcmTap())
            schedulePoll(pollAnchor.get(), kPcmTapPeriod,
                         [tail = std::make_shared<PcmTail>(pcmPath, observation->progress()->pcmTap())] {
                             tail->readNew();
                         });
        {
            QObject drainAnchor;
            const QString userPcm = pcmPath;
            clock.singleShot(
                waitMs, &drainAnchor, [self, attempt, drain, observation, span, options, userPcm] {
                    if (!drain->isOpen())
                        return;
                    if (self) {
                        Json props = spanProps(span);
                        if (attempt->firstPosition)
                            props["firstPosition"] = *attempt->firstPosition;
                        if (attempt->lastPosition)
                            props["lastPosition"] = *attempt->lastPosition;
                        self->send(QStringLiteral("extract_stuck"), props);
                    }
                    const auto error = observation->generated(
                        std::make_exception_ptr(AudioExtractionException(QStringLiteral("extract timeout"))),
                        ExtractReason::Timeout);
                    attempt->record(error);
                    if (options.userFile || options.contentFile) {
                        const QString shape =
                            drainShape(span, attempt->loaded, userPcm, attempt->lastReadPosition);
                        observation->drainCause(
                            options.userFile ? shape : contentDrainCause(shape, observation->lastError));
                    }
                    drain->fail(error);
                });
            co_await drain->wait();
        }
    } catch (...) {
        attempt->record(std::current_exception());
    }

    // Clean-up, whatever happened above.
    observation->setStage(ExtractStage::Cleanup);
    pollAnchor.reset();
    if (observation->decodeErrors > 0 && self) {
        Json props = spanProps(span);
        props["count"] = observation->decodeErrors;
        send(QStringLiteral("extract_decode_errors"), props);
    }
    for (const auto& connection : connections)
        QObject::disconnect(connection);

    bool disposed = !session;
    if (session && !attempt->stuck) {
        try {
            auto disposing = bounded(session->dispose(), networkMs, attempt, span);
            co_await std::move(disposing);
            disposed = true;
        } catch (...) {
            // A disposal that timed out has marked the attempt stuck; either
            // way no samples come of this attempt.
            attempt->record(std::current_exception());
        }
    }
    if (!self)
        throw AudioExtractionCancelled();

    Samples samples;
    if (session && attempt->stuck) {
        abandon(session, closeMedia, pcmPath);
    } else if (disposed) {
        if (closeMedia)
            closeMedia();
        if (!attempt->first) {
            observation->setStage(ExtractStage::ReadPcm);
            try {
                samples = readPcm(pcmPath, options.skipSamples, *attempt);
                if (options.skipSamples == 0)
                    anchorAtEnd(samples, span, *attempt, overrun);
            } catch (...) {
                attempt->record(std::current_exception());
                observation->pcmEmptyShapeCode =
                    pcmEmptyShape(span, observation->decodeErrors, observation->endOfFile, attempt->loaded,
                                  attempt->lastReadPosition);
            }
        }
        QFile::remove(pcmPath);
        observation->setStage(ExtractStage::Cleanup);
    } else {
        // The disposal failed: the player may still hold the file, but it goes all the same.
        QFile::remove(pcmPath);
    }
    releaseUrl(url);

    if (attempt->first)
        std::rethrow_exception(attempt->first);
    co_return samples;
}

// The player stops exactly at the end it was given, but where it begins
// depends on the media's timestamps. After a seek they can be off: into HLS
// it starts 0.3 s early, so samples beyond what the span from its start to
// that end holds are early audio at the front, and go. From the very
// beginning it writes the first decoded sample first even when that sample's
// timestamp is later (3 ms for Vorbis in Matroska): a few milliseconds
// missing from a span that ended at its own end are missing at the front,
// and come back as silence there. Only a player that stopped at its end (not one that
// ran past it) is trusted so; a seek that comes up short is left alone, and
// so is a span from the beginning that reaches the media's end, where the
// audio may simply stop.
void AudioExtractor::anchorAtEnd(Samples& samples, const AudioSpan& span, const Attempt& attempt,
                                 double overrun) {
    if (!attempt.observation->endOfFile || attempt.overrun)
        return;
    const double end = attempt.mediaEnd ? std::min(*attempt.mediaEnd, span.end + overrun) : span.end;
    const std::int64_t expected = std::llround((end - span.start) * kPcmSampleRate);
    const std::int64_t surplus = std::int64_t(samples.size()) - expected;
    if (expected <= 0)
        return;
    if (span.start > 0 && surplus > 0 && surplus <= std::llround(overrun * kPcmSampleRate))
        samples.erase(samples.begin(), samples.begin() + surplus);
    else if (span.start <= 0 && !attempt.mediaEnd && attempt.duration && span.end < *attempt.duration - 0.1 &&
             -surplus > kEndRoundingSamples && -surplus <= kLateAudioStartSamples)
        samples.insert(samples.begin(), std::size_t(-surplus), std::int16_t(0));
}

AudioExtractor::Samples AudioExtractor::readPcm(const QString& path, std::int64_t skipSamples,
                                                Attempt& attempt) {
    ExtractionObservation& observation = *attempt.observation;
    QFile file(path);
    if (!file.exists()) {
        if (observation.pcmOutputError)
            observation.pcmOutputCauseCode = pcmOutputCause(pcmScratchForm(_scratch, _attempts), _attempts);
        std::rethrow_exception(observation.generated(
            std::make_exception_ptr(AudioExtractionException(QStringLiteral("no pcm written"))),
            ExtractReason::MissingPcm));
    }
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read the captured audio: " + file.errorString()).toStdString());
    const qint64 length = file.size();
    const qint64 skipBytes = 2 * std::max<std::int64_t>(0, skipSamples);
    if (skipSamples > 0 && length - skipBytes < 2)
        std::rethrow_exception(observation.generated(
            std::make_exception_ptr(AudioExtractionEnded(double(length) / 2.0 / 16000.0)),
            ExtractReason::ShortPcm));
    if (skipBytes > 0 && !file.seek(skipBytes))
        throw std::runtime_error(("cannot read the captured audio: " + file.errorString()).toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(("cannot read the captured audio: " + file.errorString()).toStdString());
    if (bytes.size() < 2)
        std::rethrow_exception(observation.generated(
            std::make_exception_ptr(AudioExtractionException(QStringLiteral("no pcm written"))),
            ExtractReason::ShortPcm));
    Samples samples(std::size_t(bytes.size() / 2));
    const auto* raw = reinterpret_cast<const uchar*>(bytes.constData());
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(raw + 2 * i);
    return samples;
}

void AudioExtractor::abandon(std::shared_ptr<NativeExtractionSession> session,
                             std::function<void()> closeMedia, QString pcmPath) {
    send(QStringLiteral("extract_abandoned"), Json::object());
    // The stuck player may still be writing into its file: the file goes once
    // the late disposal has finished, and not before. No owner: the capture
    // that gave up is gone, and the disposal ends with the player's core.
    spawn(lateDisposal(std::move(session), std::move(closeMedia), std::move(pcmPath)), "extract_abandon");
}

}  // namespace orvelle
