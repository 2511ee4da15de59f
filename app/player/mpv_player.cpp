/*
 * Drives a libmpv core from Qt: requests go out asynchronously under numbered ids, and what comes
 * back is drained as events. Property changes update cached fields and then emit signals, so the
 * state seen here is the last one drained, not the core's state at that instant. Replies are
 * matched by id to the command, set or read that asked for them. After dispose() the handle is
 * null, which the requests test before they touch libmpv.
 */
#include "app/player/mpv_player.h"

#include "app/extraction/completion.h"
#include "app/extraction/mpv_handle.h"
#include "app/extraction/mpv_options.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include <mpv/client.h>

#include <clocale>
#include <cmath>

namespace orvelle {

namespace {

// Copies a libmpv value, lists and maps included, by calling itself for each element. The copy is
// needed because an event's data is libmpv's own and lasts only until the next event is fetched.
// Formats not listed give an invalid QVariant, which handleEvent treats as no value.
QVariant nodeToVariant(const mpv_node* node) {
    switch (node->format) {
    case MPV_FORMAT_STRING: return QString::fromUtf8(node->u.string);
    case MPV_FORMAT_FLAG: return bool(node->u.flag);
    case MPV_FORMAT_INT64: return qlonglong(node->u.int64);
    case MPV_FORMAT_DOUBLE: return node->u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
        QVariantList list;
        for (int i = 0; i < node->u.list->num; ++i)
            list << nodeToVariant(&node->u.list->values[i]);
        return list;
    }
    case MPV_FORMAT_NODE_MAP: {
        QVariantMap map;
        for (int i = 0; i < node->u.list->num; ++i)
            map.insert(QString::fromUtf8(node->u.list->keys[i]), nodeToVariant(&node->u.list->values[i]));
        return map;
    }
    default: return {};
    }
}

// The stable names of the properties the layer itself follows.
enum Observed : quint64 {
    // These ids travel with each observation and come back in `reply_userdata`, where handleEvent
    // switches on them. They have to stay below kFirstCustom.
    kTimePos = 1,
    kDuration,
    kPause,
    kEofReached,
    kPausedForCache,
    kBufferingState,
    kWidth,
    kHeight,
    kTrackList,
    // The property at index n of `_observed` has the id 100 + n.
    kFirstCustom = 100,
    // Answers to readPropertyText; observed properties stay below.
    kFirstRead = quint64(1) << 32,
    // Answers to sets and commands.
    kFirstSet = quint64(2) << 32,
    // Sets and commands draw from one counter but add different bases. The bases lie 2^32 apart,
    // so one range would need over four billion requests to run into the next.
    kFirstCommand = quint64(3) << 32,
};

// A value handed to libmpv inside a list of options ("a=b,c=d"): the length
// prefix keeps its commas and brackets its own.
QString quotedOptionValue(const QString& value) {
    // The length is in UTF-8 bytes, not in QString characters, because libmpv counts bytes: "a,b"
    // becomes "%3%a,b", while a single "é" counts as 2.
    return QStringLiteral("%%1%").arg(value.toUtf8().size()) + value;
}

}  // namespace

bool isRemoteMediaAddress(const QString& address) {
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// For remote media the "file" protocol is dropped, so that what the network delivers cannot name
// local files through it. With "file", "http" and "tcp" allowed, a remote address gets
// "protocol_whitelist=[http,tcp]" and a local one keeps all three.
QString lavfDemuxerOptions(const QStringList& protocolWhitelist, bool remote) {
    QStringList protocols = protocolWhitelist;
    if (remote)
        protocols.removeAll(QStringLiteral("file"));
    // The brackets hold the protocols' commas inside one value; without them each protocol would
    // be read as an option of its own.
    return QStringList{QStringLiteral("seg_max_retry=5"), QStringLiteral("strict=experimental"),
                       QStringLiteral("protocol_whitelist=[") + protocols.join(QLatin1Char(',')) + QLatin1Char(']')}
        .join(QLatin1Char(','));
}

// Shared by the `_reads` map and the waiting coroutine, so it outlives whichever lets go first.
// The value is written before `done` completes.
struct MpvPlayer::PendingRead {
    std::shared_ptr<Completion> done = Completion::create();
    std::optional<QString> value;
};

MpvPlayer::MpvPlayer(MpvPlayerConfig config, QObject* parent) : QObject(parent), _config(config) {
    // Until an address is known, as for one fetched from the network.
    const QString lavfOptions = lavfDemuxerOptions(config.protocolWhitelist, true);
    // "idle" keeps the core alive with no file loaded. "keep-open" holds a finished file at its
    // end, so the end is reported through "eof-reached" and play() can still seek back in it.
    const MpvOption options[] = {
        {"vid", QStringLiteral("no")},
        {"idle", QStringLiteral("yes")},
        {"pause", QStringLiteral("yes")},
        {"keep-open", QStringLiteral("yes")},
        {"audio-display", QStringLiteral("no")},
        {"network-timeout", QStringLiteral("5")},
        {"scale", QStringLiteral("bilinear")},
        {"dscale", QStringLiteral("bilinear")},
        {"dither", QStringLiteral("no")},
        {"cache", QStringLiteral("yes")},
        {"cache-on-disk", QStringLiteral("yes")},
        {"hr-seek", QStringLiteral("yes")},
        {"hr-seek-framedrop", QStringLiteral("no")},
        {"correct-downscaling", QStringLiteral("no")},
        {"linear-downscaling", QStringLiteral("no")},
        {"sigmoid-upscaling", QStringLiteral("no")},
        {"hdr-compute-peak", QStringLiteral("no")},
        {"subs-fallback", QStringLiteral("yes")},
        {"subs-with-matching-audio", QStringLiteral("yes")},
        {"osc", QStringLiteral("no")},
        {"osd-level", QStringLiteral("0")},
        {"title", config.title},
        {"demuxer-max-bytes", QStringLiteral("67108864")},
        {"demuxer-max-back-bytes", QStringLiteral("67108864")},
        // The sizes above and the screen's own are the limits of each
        // buffer: left to itself, libmpv lends the forward buffer's unused
        // bytes to the back buffer, which then keeps growing for the length
        // of a long video.
        {"demuxer-donate-buffer", QStringLiteral("no")},
        {"vo", config.videoOutput},
        // Each frame-decoding thread holds decoded pictures of its own, and
        // left to itself libmpv starts one per core: at 4K that is about
        // 110 MB more than four threads, which still decode 4K at full rate.
        {"vd-lavc-threads", QStringLiteral("4")},
        {"demuxer-lavf-o", lavfOptions},
        {"sub-ass", QStringLiteral("no")},
        {"sub-visibility", QStringLiteral("no")},
        {"secondary-sub-visibility", QStringLiteral("no")},
        {"config", QStringLiteral("no")},
        {"terminal", QStringLiteral("no")},
        {"input-default-bindings", QStringLiteral("no")},
    };
    try {
        _mpv = createMpvCore(options);
    } catch (const MpvStartError& e) {
        // Callers of this class handle one exception type, so a failed start is passed on as
        // MpvError with the same text and code.
        throw MpvError(QString::fromStdString(e.what()), e.code());
    }
    _core = shareMpvCore(_mpv);
    mpv_request_log_messages(_mpv, config.logLevel.toUtf8().constData());

    // The format asked for here fixes the type that handleEvent casts to: a double for DOUBLE, an
    // int for FLAG, an int64_t for INT64, an mpv_node for NODE. Change both together. libmpv also
    // reports each property once right after this call, which fills the fields without a first
    // read.
    mpv_observe_property(_mpv, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(_mpv, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(_mpv, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(_mpv, kEofReached, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(_mpv, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
    mpv_observe_property(_mpv, kBufferingState, "cache-buffering-state", MPV_FORMAT_INT64);
    mpv_observe_property(_mpv, kWidth, "dwidth", MPV_FORMAT_INT64);
    mpv_observe_property(_mpv, kHeight, "dheight", MPV_FORMAT_INT64);
    mpv_observe_property(_mpv, kTrackList, "track-list", MPV_FORMAT_NODE);

    // Dispose clears the wake-ups before the object goes.
    attachMpvCore(_mpv, this, [](QObject* self) { static_cast<MpvPlayer*>(self)->drainEvents(); });
}

MpvPlayer::~MpvPlayer() { dispose(); }

// May be called more than once: the null handle marks a disposed player, and the destructor comes
// through here too.
void MpvPlayer::dispose() {
    if (!_mpv)
        return;
    // Sent while the handle is still valid, so listeners can let go of what they built on the
    // core.
    emit disposing();
    detachMpvCore(_mpv, this);
    // Silence it now, without waiting for a core that is busy opening; the
    // core itself ends when the last holder lets go.
    const char* stop[] = {"stop", nullptr};
    // Id 0 has no entry in `_commands`; nobody waits for this answer.
    mpv_command_async(_mpv, 0, stop);
    // Cleared before the waiting reads are completed, so a reader that resumes and calls the
    // player again finds it disposed.
    _mpv = nullptr;
    _sets.clear();
    _commands.clear();
    _core.reset();
    // Reads still waiting get nothing: their answers would never be drained.
    for (const auto& [id, read] : std::exchange(_reads, {}))
        read->done->complete();
}

void MpvPlayer::command(const QStringList& args) {
    if (!_mpv)
        return;
    // `argv` only borrows these bytes, so the list must live until libmpv has taken the command.
    QList<QByteArray> utf8;
    std::vector<const char*> argv;
    for (const QString& a : args)
        utf8 << a.toUtf8();
    for (const QByteArray& a : utf8)
        argv.push_back(a.constData());
    // libmpv finds the end of the arguments by this null.
    argv.push_back(nullptr);
    const quint64 id = kFirstCommand + _nextRequest++;
    const int rc = mpv_command_async(_mpv, id, argv.data());
    // A command refused here gets no reply, so it is logged at once and no entry is left behind.
    if (rc < 0) {
        qDebug().noquote() << "mpv command" << args.value(0) << "failed:" << mpv_error_string(rc);
        return;
    }
    // The name is kept for answerCommand, which learns only the id from the reply.
    _commands[id] = args.value(0);
}

void MpvPlayer::answerCommand(quint64 id, int error) {
    const auto found = _commands.find(id);
    // Ids without an entry, such as that of a command nobody tracks, are ignored.
    if (found == _commands.end())
        return;
    // Copied first, because erasing the entry destroys the original.
    const QString name = found->second;
    _commands.erase(found);
    if (error >= 0)
        return;
    const QString text = QString::fromUtf8(mpv_error_string(error));
    qDebug().noquote() << "mpv command" << name << "failed:" << text;
    // A file that libmpv would not even start to load ends no file either.
    if (name == QLatin1String("loadfile"))
        emit this->error(text);
}

// By now the caller of setPropertyText has long returned, so a refusal by the core can only be
// logged, not thrown.
void MpvPlayer::answerSet(quint64 id, int error) {
    const auto found = _sets.find(id);
    if (found == _sets.end())
        return;
    const QString name = found->second;
    _sets.erase(found);
    if (error < 0)
        qWarning().noquote()
            << QStringLiteral("mpv: cannot set %1: %2").arg(name, QString::fromUtf8(mpv_error_string(error)));
}

void MpvPlayer::open(const QString& address, bool play, std::optional<double> start) {
    if (!_mpv)
        return;
    // Reset now rather than when libmpv reports it: a play() right after open() would otherwise
    // take the new file for a finished one and seek it to 0, losing `start`.
    _completed = false;
    // The demuxers' whitelist goes with the file, so libmpv takes it in the
    // same step as the load (the media opens under it or not at all), and
    // the next file starts again from the network's.
    QString options =
        QStringLiteral("demuxer-lavf-o=") +
        quotedOptionValue(lavfDemuxerOptions(_config.protocolWhitelist, isRemoteMediaAddress(address))) +
        QStringLiteral(",pause=") + (play ? QStringLiteral("no") : QStringLiteral("yes"));
    // Zero, negative, infinite and NaN positions are left out, and the file begins where libmpv
    // would begin it. With `play` set and a start of 12.5 the options end in
    // ",pause=no,start=12.500".
    if (start && std::isfinite(*start) && *start > 0)
        options += QStringLiteral(",start=") + QString::number(*start, 'f', 3);
    command({QStringLiteral("loadfile"), address, QStringLiteral("replace"), options});
}

void MpvPlayer::setRenderReady(bool ready) {
    if (_renderReady == ready)
        return;
    _renderReady = ready;
    emit renderReadyChanged();
}

// A finished file is held at its end, where lifting the pause alone would play nothing. The seek
// is queued first, so playback resumes from the beginning.
void MpvPlayer::play() {
    if (_completed)
        seek(0);
    setPropertyText(QStringLiteral("pause"), QStringLiteral("no"));
}

void MpvPlayer::pause() { setPropertyText(QStringLiteral("pause"), QStringLiteral("yes")); }

// Goes by the last pause state drained from libmpv; a second call before that change arrives
// repeats the first request instead of undoing it.
void MpvPlayer::playOrPause() { _playing ? pause() : play(); }

// A position that is not a finite number is dropped, and a negative one becomes "0.000". There is
// no upper limit here, as the duration may not be known yet.
void MpvPlayer::seek(double seconds) {
    if (!std::isfinite(seconds))
        return;
    command({QStringLiteral("seek"), QString::number(std::max(0.0, seconds), 'f', 3), QStringLiteral("absolute")});
}

void MpvPlayer::setRate(double rate) { setPropertyText(QStringLiteral("speed"), QString::number(rate, 'f', 3)); }

// Held to 0 to 100, so 130 is sent as "100.0".
void MpvPlayer::setVolume(double volume) {
    setPropertyText(QStringLiteral("volume"), QString::number(std::clamp(volume, 0.0, 100.0), 'f', 1));
}

void MpvPlayer::setMute(bool mute) {
    setPropertyText(QStringLiteral("mute"), mute ? QStringLiteral("yes") : QStringLiteral("no"));
}

void MpvPlayer::setAudioTrack(const QString& id) { setPropertyText(QStringLiteral("aid"), id); }

// The shared way for the setters above. It throws MpvError for a name libmpv does not know or a
// request it refuses at once. A value the core turns down later shows up only in answerSet, so
// returning normally does not mean that the value was applied.
void MpvPlayer::setPropertyText(const QString& name, const QString& value) {
    if (!_mpv)
        return;
    const auto refused = [&name](int rc) {
        return MpvError(
            QStringLiteral("cannot set %1: %2").arg(name, QString::fromUtf8(mpv_error_string(rc))), rc);
    };
    // Checked up front so that a wrong name reaches the caller as an exception instead of a later
    // log line.
    if (!mpvKnowsProperty(name))
        throw refused(MPV_ERROR_PROPERTY_NOT_FOUND);
    const QByteArray utf8 = value.toUtf8();
    // For a string libmpv expects the address of a char pointer, so the pointer needs a variable
    // of its own.
    const char* text = utf8.constData();
    const quint64 id = kFirstSet + _nextRequest++;
    // libmpv copies the value before this returns.
    const int rc = mpv_set_property_async(_mpv, id, name.toUtf8().constData(), MPV_FORMAT_STRING, &text);
    if (rc < 0)
        throw refused(rc);
    // Noted only once accepted, since a refused set brings no reply to remove it.
    _sets[id] = name;
}

// Blocks the calling thread until the core has worked through what was queued, so a set made just
// before is visible in the result. Where waiting on a busy core matters, readPropertyText gets the
// value without blocking.
std::optional<QString> MpvPlayer::propertyText(const QString& name) const {
    if (!_mpv)
        return std::nullopt;
    // A read goes to the core at once, past sets and commands still queued.
    mpv_wait_async_requests(_mpv);
    // Null when the property is unknown or has no value at the moment. The string is libmpv's
    // allocation: it is copied into a QString and must go back through mpv_free.
    char* value = mpv_get_property_string(_mpv, name.toUtf8().constData());
    if (!value)
        return std::nullopt;
    QString out = QString::fromUtf8(value);
    mpv_free(value);
    return out;
}

// Sends the request, files it under its id and suspends. answerRead resumes it with the value, or
// dispose() resumes it with none. The name is taken by value because a coroutine may outlive the
// caller's string.
QCoro::Task<std::optional<QString>> MpvPlayer::readPropertyText(QString name) {
    if (!_mpv)
        co_return std::nullopt;
    const quint64 id = kFirstRead + _nextRead++;
    // No reply follows a refused request, so waiting for one would never end.
    if (mpv_get_property_async(_mpv, id, name.toUtf8().constData(), MPV_FORMAT_STRING) < 0)
        co_return std::nullopt;
    auto read = std::make_shared<PendingRead>();
    _reads[id] = read;
    // The read holds its own share: the player may be gone when it resumes.
    std::shared_ptr<Completion> done = read->done;
    co_await done->wait();
    co_return read->value;
}

void MpvPlayer::answerRead(quint64 id, std::optional<QString> value) {
    // dispose() empties the map, so an id may have no reader left.
    const auto found = _reads.find(id);
    if (found == _reads.end())
        return;
    // This share keeps the read alive once its entry is gone. The entry goes and the value is
    // stored before completing, so a reader that resumes finds its answer in place and can start
    // another read.
    const std::shared_ptr<PendingRead> read = found->second;
    _reads.erase(found);
    read->value = std::move(value);
    read->done->complete();
}

void MpvPlayer::observe(const QString& name) {
    // A repeated name is skipped: it keeps its first id and is reported once per change.
    if (!_mpv || _observed.contains(name))
        return;
    _observed << name;
    // The name's place in `_observed` is its id: the third name has index 2 and id 102. The list
    // may therefore only grow at its end, or later changes would be filed under the wrong name.
    // NODE is asked for because the property's type is not known here.
    mpv_observe_property(_mpv, kFirstCustom + quint64(_observed.size() - 1), name.toUtf8().constData(),
                         MPV_FORMAT_NODE);
}

// Answers from the values already drained, without asking the core. There is none before the first
// report, or while the property has no value.
std::optional<QString> MpvPlayer::observedText(const QString& name) const {
    const auto found = _observedValues.constFind(name);
    if (found == _observedValues.cend())
        return std::nullopt;
    // Written as libmpv writes flags in text, so callers can compare with "yes" and "no".
    if (found->typeId() == QMetaType::Bool)
        return found->toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    // Six fixed decimals: 1.5 reads "1.500000".
    if (found->typeId() == QMetaType::Double)
        return QString::number(found->toDouble(), 'f', 6);
    // Whole numbers become digits; lists and maps have no text form and come out empty.
    return found->toString();
}

void MpvPlayer::drainEvents() {
    // A slot run by one of the signals may delete or dispose the player, so both are tested again
    // before each event. `self` comes first, since `_mpv` can be read only while the object
    // exists.
    QPointer<MpvPlayer> self(this);
    while (self && _mpv) {
        // A timeout of 0 returns at once. One wake-up can stand for several events, so the queue
        // is emptied until NONE; stopping earlier could leave events lying until the next wake-up.
        mpv_event* event = mpv_wait_event(_mpv, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        handleEvent(*event);
    }
}

void MpvPlayer::handleEvent(const mpv_event& event) {
    switch (event.event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* prop = static_cast<const mpv_event_property*>(event.data);
        // A property without a value arrives with format NONE. The cases differ in what they do
        // then: position, duration and buffer percentage keep their last value, the flags become
        // false and the video size becomes 0.
        const bool has = prop->format != MPV_FORMAT_NONE && prop->data;
        switch (event.reply_userdata) {
        case kTimePos:
            if (has) {
                _position = *static_cast<double*>(prop->data);
                emit positionChanged(_position);
            }
            break;
        case kDuration:
            // Signals only a real change, unlike the position, which is passed on each time it is
            // reported.
            if (has && *static_cast<double*>(prop->data) != _duration) {
                _duration = *static_cast<double*>(prop->data);
                emit durationChanged(_duration);
            }
            break;
        case kPause: {
            // The property is "pause" and the field its opposite; with no value the player counts
            // as not playing. libmpv stores a flag as an int, so the cast must not be to bool.
            const bool playing = has && !*static_cast<int*>(prop->data);
            if (playing != _playing) {
                _playing = playing;
                emit playingChanged(_playing);
            }
            break;
        }
        case kEofReached: {
            // Also turns false when the property has no value, and play() then no longer seeks
            // back to the start.
            const bool done = has && *static_cast<int*>(prop->data);
            if (done != _completed) {
                _completed = done;
                emit completedChanged(_completed);
            }
            break;
        }
        case kPausedForCache: {
            const bool buffering = has && *static_cast<int*>(prop->data);
            if (buffering != _buffering) {
                _buffering = buffering;
                emit bufferingChanged(_buffering);
            }
            break;
        }
        case kBufferingState:
            if (has) {
                _bufferPercent = int(*static_cast<int64_t*>(prop->data));
                emit bufferChanged(_bufferPercent);
            }
            break;
        case kWidth:
        case kHeight: {
            const int v = has ? int(*static_cast<int64_t*>(prop->data)) : 0;
            // Width and height arrive as separate events, so a change of both signals twice. Going
            // from 1920x1080 to 1280x720, a listener may see 1280x1080 in between.
            int& field = event.reply_userdata == kWidth ? _width : _height;
            if (v != field) {
                field = v;
                emit videoSizeChanged();
            }
            break;
        }
        case kTrackList:
            // The new list comes with the change: no second read that waits for the core.
            readTracks(has && prop->format == MPV_FORMAT_NODE ? static_cast<const mpv_node*>(prop->data) : nullptr);
            break;
        default:
            // Ids between the fixed ones and 100 belong to nothing and are passed over.
            if (event.reply_userdata >= kFirstCustom) {
                // Undoes the sum made in observe(): id 102 gives index 2.
                const int index = int(event.reply_userdata - kFirstCustom);
                const QVariant value = has ? nodeToVariant(static_cast<const mpv_node*>(prop->data)) : QVariant();
                const QString name = _observed.value(index);
                // A lost value removes the cached one, so observedText does not go on returning
                // old text. The signal still goes out, with an invalid QVariant.
                if (value.isValid())
                    _observedValues.insert(name, value);
                else
                    _observedValues.remove(name);
                emit propertyChanged(name, value);
            }
            break;
        }
        break;
    }
    case MPV_EVENT_LOG_MESSAGE: {
        const auto* msg = static_cast<const mpv_event_log_message*>(event.data);
        QString text = QString::fromUtf8(msg->text);
        // Takes off the single line end that closes a message; line breaks within the text stay.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        emit logMessage(QString::fromUtf8(msg->prefix), QString::fromUtf8(msg->level), text);
        break;
    }
    case MPV_EVENT_GET_PROPERTY_REPLY: {
        const auto* prop = static_cast<const mpv_event_property*>(event.data);
        // Stays empty when the read failed or brought no text. answerRead is called either way, so
        // the waiting coroutine always gets its answer.
        std::optional<QString> value;
        if (event.error >= 0 && prop && prop->format == MPV_FORMAT_STRING && prop->data)
            value = QString::fromUtf8(*static_cast<char**>(prop->data));
        answerRead(event.reply_userdata, std::move(value));
        break;
    }
    case MPV_EVENT_SET_PROPERTY_REPLY:
        answerSet(event.reply_userdata, event.error);
        break;
    case MPV_EVENT_COMMAND_REPLY:
        answerCommand(event.reply_userdata, event.error);
        break;
    case MPV_EVENT_FILE_LOADED:
        emit fileLoaded();
        break;
    case MPV_EVENT_END_FILE: {
        const auto* end = static_cast<const mpv_event_end_file*>(event.data);
        // Only a file that ended in an error emits `error`, and does so before `endFile`; a normal
        // end, a stop or a replaced file emits `endFile` alone.
        if (end->reason == MPV_END_FILE_REASON_ERROR)
            emit error(QString::fromUtf8(mpv_error_string(end->error)));
        emit endFile(int(end->reason), end->error);
        break;
    }
    default:
        break;
    }
}

// Builds the list from scratch from each report. Without a node it ends up empty, and the signal
// is still sent so that listeners drop the old tracks.
void MpvPlayer::readTracks(const mpv_node* node) {
    _tracks.clear();
    if (node) {
        const QVariantList list = nodeToVariant(node).toList();
        for (const QVariant& item : list) {
            const QVariantMap m = item.toMap();
            MpvTrack t;
            // libmpv gives the id as a number; as text it fits setAudioTrack, so track 2 is "2".
            t.id = m.value(QStringLiteral("id")).toString();
            t.type = m.value(QStringLiteral("type")).toString();
            // libmpv leaves a field out when the file has none.
            if (const auto title = m.constFind(QStringLiteral("title")); title != m.cend())
                t.title = title->toString();
            if (const auto lang = m.constFind(QStringLiteral("lang")); lang != m.cend())
                t.lang = lang->toString();
            t.codec = m.value(QStringLiteral("codec")).toString();
            // A flag that is missing from the map reads as false, here and in the two below.
            t.selected = m.value(QStringLiteral("selected")).toBool();
            t.external = m.value(QStringLiteral("external")).toBool();
            t.albumArt = m.value(QStringLiteral("albumart")).toBool();
            _tracks << t;
        }
    }
    emit tracksChanged();
}

}  // namespace orvelle
