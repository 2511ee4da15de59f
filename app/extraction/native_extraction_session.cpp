#include "app/extraction/native_extraction_session.h"

#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/completion.h"
#include "app/extraction/mpv_handle.h"

#include <mpv/client.h>

#include <QPointer>
#include <QStringList>

#include <clocale>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace orvelle {

bool isExtractionFatalLog(const QString& prefix, const QString& level, const QString& text) {
    if (level == QLatin1String("error") &&
        (prefix == QLatin1String("file") || prefix == QLatin1String("vd") ||
         prefix == QLatin1String("cplayer") || prefix == QLatin1String("stream")))
        return true;
    return prefix == QLatin1String("ffmpeg") && text.startsWith(QLatin1String("tcp:"));
}

bool isAudioDecodeErrorLog(const QString& prefix, const QString& level) {
    return level == QLatin1String("error") && prefix == QLatin1String("ad");
}

namespace {

enum : std::uint64_t { kTimePos = 1, kDuration = 2, kPreloaded = 3 };
// Each load observes the end flag under an id of its own, from this one up.
constexpr std::uint64_t kFirstEndObservation = std::uint64_t(1) << 32;

class MpvExtractionSession : public NativeExtractionSession {
public:
    explicit MpvExtractionSession(const NativeSessionOptions& options) {
        // Before initialisation: no video, and nothing of the user's or the
        // system's player set-up (configuration files, scripts, terminal).
        const MpvOption before[] = {
            {"vid", QStringLiteral("no")},
            {"config", QStringLiteral("no")},
            {"terminal", QStringLiteral("no")},
            {"load-scripts", QStringLiteral("no")},
        };
        try {
            _handle = createMpvCore(before);
        } catch (const MpvStartError& e) {
            throw AudioExtractionException(
                QStringLiteral("cannot start the capture player: %1").arg(QString::fromStdString(e.what())));
        }

        const QString lavfOptions = captureLavfOptions(options.remote);

        const MpvOption initial[] = {
            {"idle", "yes"},
            {"pause", "yes"},
            {"keep-open", "yes"},
            {"audio-display", "no"},
            {"network-timeout", "5"},
            {"scale", "bilinear"},
            {"dscale", "bilinear"},
            {"dither", "no"},
            {"cache", "yes"},
            {"cache-on-disk", "yes"},
            {"hr-seek", "yes"},
            {"hr-seek-framedrop", "no"},
            // The demuxer seeks a second before the span and the decoder
            // runs up to it: a Vorbis decoder that starts right at its target
            // has no previous block to overlap with, and its first timestamps
            // put the capture 10 to 15 ms off.
            {"hr-seek-demuxer-offset", "1"},
            {"correct-downscaling", "no"},
            {"linear-downscaling", "no"},
            {"sigmoid-upscaling", "no"},
            {"hdr-compute-peak", "no"},
            {"subs-fallback", "yes"},
            {"subs-with-matching-audio", "yes"},
            {"osc", "no"},
            {"osd-level", "0"},
            {"title", "ov-extract"},
            {"demuxer-max-bytes", "33554432"},
            {"demuxer-max-back-bytes", "33554432"},
            {"vo", "null"},
            {"demuxer-lavf-o", lavfOptions},
            {"sub-ass", "no"},
            {"sub-visibility", "no"},
            {"secondary-sub-visibility", "no"},
        };
        // Some of these concern video or subtitles only; a name that this
        // libmpv does not know is left out, which changes nothing for an
        // audio capture.
        setMpvProperties(_handle, initial);

        mpv_observe_property(_handle, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
        mpv_observe_property(_handle, kDuration, "duration", MPV_FORMAT_DOUBLE);
        // The player waits here, once the media is open and before it plays,
        // until the duration has been told (see below).
        mpv_hook_add(_handle, kPreloaded, "on_preloaded", 0);
        mpv_request_log_messages(_handle, "warn");

        attachMpvCore(_handle, this,
                      [](QObject* self) { static_cast<MpvExtractionSession*>(self)->drain(); });
    }

    ~MpvExtractionSession() override {
        // Normally disposed before; a session dropped without it must not leak the player.
        if (_handle)
            startDisposal();
    }

    QCoro::Task<> setProperty(QString name, QString value) override {
        if (!_handle)
            throw AudioExtractionException(QStringLiteral("capture player is gone"));
        const int rc =
            mpv_set_property_string(_handle, name.toUtf8().constData(), value.toUtf8().constData());
        if (rc < 0)
            throw AudioExtractionException(
                QStringLiteral("cannot set %1: %2").arg(name, QString::fromUtf8(mpv_error_string(rc))));
        co_return;
    }

    QCoro::Task<> open(QString uri) override {
        if (!_handle)
            throw AudioExtractionException(QStringLiteral("capture player is gone"));
        const QByteArray target = uri.toUtf8();
        const char* command[] = {"loadfile", target.constData(), nullptr};
        // The end flag of the media loaded before (a player may load several
        // in turn) is not this load's: its observation ends here, and a new
        // one starts once this media is open.
        stopObservingEnd();
        _eof = false;
        _endPending = false;
        _position = -1e300;
        auto loaded = Completion::create();
        const std::uint64_t id = ++_nextRequest;
        _requests[id] = loaded;
        if (const int rc = mpv_command_async(_handle, id, command); rc < 0) {
            _requests.erase(id);
            throw AudioExtractionException(
                QStringLiteral("cannot open the media: %1").arg(QString::fromUtf8(mpv_error_string(rc))));
        }
        mpv_set_property_string(_handle, "pause", "no");
        co_await loaded->wait();
    }

    QCoro::Task<> dispose() override {
        if (!_disposal)
            startDisposal();
        auto disposal = _disposal;
        co_await disposal->wait();
    }

private:
    void startDisposal() {
        _disposal = Completion::create();
        mpv_handle* handle = _handle;
        _handle = nullptr;
        for (auto& [id, request] : _requests)
            request->fail(
                std::make_exception_ptr(AudioExtractionException(QStringLiteral("capture player disposed"))));
        _requests.clear();
        if (!handle) {
            _disposal->complete();
            return;
        }
        detachMpvCore(handle, this);
        terminateMpvCore(handle, [done = _disposal] { done->complete(); });
    }

    void drain() {
        while (_handle) {
            mpv_event* event = mpv_wait_event(_handle, 0);
            if (!event || event->event_id == MPV_EVENT_NONE)
                break;
            handle(*event);
        }
        // libmpv hands out queued events before the log lines written ahead of
        // them: the end of a file is told only once those lines (the reason a
        // load failed, say) have been seen.
        if (_handle && _endPending) {
            _endPending = false;
            emit completed(true);
        }
    }

    void handle(const mpv_event& event) {
        switch (event.event_id) {
            case MPV_EVENT_LOG_MESSAGE: {
                const auto* message = static_cast<const mpv_event_log_message*>(event.data);
                const QString prefix = QString::fromUtf8(message->prefix);
                const QString level = QString::fromUtf8(message->level);
                QString text = QString::fromUtf8(message->text);
                while (text.endsWith(QLatin1Char('\n')))
                    text.chop(1);
                emit log(prefix, level, text);
                if (isExtractionFatalLog(prefix, level, text))
                    emit error(text);
                break;
            }
            case MPV_EVENT_HOOK: {
                const auto* hook = static_cast<const mpv_event_hook*>(event.data);
                if (event.reply_userdata == kPreloaded)
                    preloaded();
                if (_handle)
                    mpv_hook_continue(_handle, hook->id);
                break;
            }
            case MPV_EVENT_PROPERTY_CHANGE: {
                const auto* property = static_cast<const mpv_event_property*>(event.data);
                if (event.reply_userdata >= kFirstEndObservation) {
                    // A flag of a load before this one, still queued, is not this load's end.
                    if (event.reply_userdata != _endObservation || property->format != MPV_FORMAT_FLAG)
                        break;
                    const bool eof = *static_cast<const int*>(property->data) != 0;
                    if (eof != _eof) {
                        _eof = eof;
                        if (eof)
                            emit completed(true);
                    }
                } else if (property->format == MPV_FORMAT_DOUBLE) {
                    const double value = *static_cast<const double*>(property->data);
                    if (event.reply_userdata == kTimePos && value != _position) {
                        _position = value;
                        emit position(value);
                    } else if (event.reply_userdata == kDuration && value != _duration) {
                        _duration = value;
                        emit duration(value);
                    }
                }
                break;
            }
            case MPV_EVENT_END_FILE: {
                // Without keep-open taking over (a load that failed, a stream that
                // broke off) the file ends here; the capture then reads what it got.
                const auto* end = static_cast<const mpv_event_end_file*>(event.data);
                if (end->reason != MPV_END_FILE_REASON_STOP && end->reason != MPV_END_FILE_REASON_QUIT &&
                    !_eof) {
                    _eof = true;
                    _endPending = true;
                }
                break;
            }
            case MPV_EVENT_COMMAND_REPLY: {
                const auto it = _requests.find(event.reply_userdata);
                if (it == _requests.end())
                    break;
                auto request = it->second;
                _requests.erase(it);
                if (event.error < 0)
                    request->fail(std::make_exception_ptr(AudioExtractionException(
                        QStringLiteral("cannot open the media: %1")
                            .arg(QString::fromUtf8(mpv_error_string(event.error))))));
                else
                    request->complete();
                break;
            }
            default:
                break;
        }
    }

    // The media is open and the player waits for us before it plays.
    //
    // The duration is told now, so that whatever depends on it (the end of a
    // span that reaches the media's end) is set before playing begins: told
    // only as the duration's change, it came once the player was already
    // playing, and the player decodes many times faster than real time. A
    // UI thread that read it late then moved the end after the player had
    // stopped at the old one, and the player could stay paused there with
    // its end flag down: the capture never ended.
    //
    // The end flag is observed anew for each load. libmpv tells a property
    // only when its value differs from the one it told last, read when the
    // client asks, so a player that loads another media after an end could
    // let its flag fall and rise again unseen. A new observation always
    // tells its first value, and made here it can only see this media's.
    void preloaded() {
        stopObservingEnd();
        _endObservation = _nextEndObservation++;
        mpv_observe_property(_handle, _endObservation, "eof-reached", MPV_FORMAT_FLAG);
        double seconds = 0;
        if (mpv_get_property(_handle, "duration", MPV_FORMAT_DOUBLE, &seconds) >= 0) {
            _duration = seconds;
            emit duration(seconds);
        }
    }

    void stopObservingEnd() {
        if (_endObservation && _handle)
            mpv_unobserve_property(_handle, _endObservation);
        _endObservation = 0;
    }

    mpv_handle* _handle = nullptr;
    std::shared_ptr<Completion> _disposal;
    std::map<std::uint64_t, std::shared_ptr<Completion>> _requests;
    std::uint64_t _nextRequest = 100;
    std::uint64_t _endObservation = 0;
    std::uint64_t _nextEndObservation = kFirstEndObservation;
    double _position = -1e300;
    double _duration = -1e300;
    bool _eof = false;
    bool _endPending = false;
};

}  // namespace

QString captureLavfOptions(bool remote) {
    QStringList protocols{QStringLiteral("tcp"), QStringLiteral("tls"), QStringLiteral("data")};
    if (!remote)
        protocols << QStringLiteral("file");
    protocols << QStringLiteral("http") << QStringLiteral("https") << QStringLiteral("crypto");
    return QStringList{
        QStringLiteral("seg_max_retry=5"), QStringLiteral("strict=experimental"),
        QStringLiteral("protocol_whitelist=[") + protocols.join(QLatin1Char(',')) + QLatin1Char(']')}
        .join(QLatin1Char(','));
}

std::shared_ptr<NativeExtractionSession> createNativeExtractionSession(const NativeSessionOptions& options) {
    return std::make_shared<MpvExtractionSession>(options);
}

}  // namespace orvelle
