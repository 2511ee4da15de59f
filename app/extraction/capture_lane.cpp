#include "app/extraction/capture_lane.h"

#include "app/core/base/async.h"
#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/completion.h"

#include <algorithm>

namespace orvelle {

namespace {

const QString kOutput = QStringLiteral("ao-pcm-file");
const QString kStart = QStringLiteral("start");
const QString kEnd = QStringLiteral("end");
const QString kTrack = QStringLiteral("aid");

bool perCapture(const QString& name) {
    return name == kOutput || name == kStart || name == kEnd || name == kTrack;
}

QCoro::Task<> disposeQuietly(std::shared_ptr<NativeExtractionSession> player) {
    try {
        co_await player->dispose();
    } catch (...) {
        // A player that will not go quietly has no one left to tell.
    }
}

}  // namespace

// The session a capture sees. It gathers the options until the open, then
// either takes the lane's player (and seeks it) or makes its own; it hands
// the player back at its disposal when the capture ended cleanly.
class LaneSession : public NativeExtractionSession {
public:
    LaneSession(std::weak_ptr<CaptureLane> lane, NativeSessionFactory make, NativeSessionOptions options)
        : _lane(std::move(lane)), _make(std::move(make)), _options(options) {}

    ~LaneSession() override {
        // Dropped without a disposal: the player must not outlive it. Nothing
        // owns the session any more; the disposal ends with the player's core.
        if (_player && !_disposal)
            spawn(disposeQuietly(std::move(_player)), "capture_lane_drop");
    }

    QCoro::Task<> setProperty(QString name, QString value) override {
        if (_disposal)
            throw AudioExtractionException(QStringLiteral("capture player is gone"));
        if (_opened) {
            co_await _player->setProperty(name, value);
            co_return;
        }
        const auto it = std::find_if(_properties.begin(), _properties.end(),
                                     [&name](const auto& entry) { return entry.first == name; });
        if (it != _properties.end())
            it->second = value;
        else
            _properties.emplace_back(name, value);
    }

    QCoro::Task<> open(QString uri) override {
        if (_disposal)
            throw AudioExtractionException(QStringLiteral("capture player is gone"));
        _opened = true;
        _uri = uri;
        std::vector<std::pair<QString, QString>> fixed;
        for (const auto& entry : _properties)
            if (!perCapture(entry.first))
                fixed.push_back(entry);
        _fixed = fixed;
        const std::optional<QString> start = value(kStart);
        std::optional<CaptureLane::Kept> kept;
        // A span from the very beginning (no start) comes once in a run and
        // keeps a player of its own, which the next spans then take over.
        if (auto lane = _lane.lock(); lane && start && *start != QLatin1String("none") && value(kEnd))
            kept = lane->take(_options, uri, fixed);
        if (kept) {
            _player = std::move(kept->player);
            _duration = kept->duration;
            _reused = true;
            attach();
            try {
                // The media is loaded anew in the kept core, which builds its
                // demuxer, decoder, filters and output from nothing, exactly
                // as a new player does. A seek within the loaded media was
                // not the same: the track selected again decoded a few packets
                // from where the last span ended before the seek came (some
                // decoders carry state across a flush, AAC's noise generator
                // for one), and under load the span could start playing
                // before the seek settled and then start again in the same
                // file.
                for (const auto& [name, setting] : _properties)
                    if (perCapture(name))
                        co_await _player->setProperty(name, setting);
                if (!value(kTrack))
                    co_await _player->setProperty(kTrack, QStringLiteral("auto"));
                co_await _player->open(uri);
            } catch (...) {
                _failed = true;
                throw;
            }
            // The kept core has told the duration already and tells only a
            // change of it.
            if (_duration)
                emit duration(*_duration);
            co_return;
        }
        _player = _make(_options);
        attach();
        for (const auto& [name, setting] : _properties)
            co_await _player->setProperty(name, setting);
        co_await _player->open(uri);
    }

    QCoro::Task<> dispose() override {
        if (!_disposal) {
            _disposal = Completion::create();
            // Unowned on purpose: a capture that gives up on its disposal
            // drops the session, and the player must still be handed back or
            // go. It ends by itself: two property writes and the core's end.
            spawn(settle(_disposal), "capture_lane_dispose");
        }
        auto disposal = _disposal;
        co_await disposal->wait();
    }

private:
    std::optional<QString> value(const QString& name) const {
        for (const auto& [key, setting] : _properties)
            if (key == name)
                return setting;
        return std::nullopt;
    }

    void attach() {
        NativeExtractionSession* p = _player.get();
        _connections.push_back(
            QObject::connect(p, &NativeExtractionSession::log, this,
                             [this](const QString& prefix, const QString& level, const QString& text) {
                                 if (level == QLatin1String("fatal"))
                                     _failed = true;
                                 emit log(prefix, level, text);
                             }));
        _connections.push_back(
            QObject::connect(p, &NativeExtractionSession::error, this, [this](const QString& text) {
                _failed = true;
                emit error(text);
            }));
        _connections.push_back(
            QObject::connect(p, &NativeExtractionSession::position, this, [this](double seconds) {
                _moved = true;
                emit position(seconds);
            }));
        _connections.push_back(
            QObject::connect(p, &NativeExtractionSession::duration, this, [this](double seconds) {
                _duration = seconds;
                emit duration(seconds);
            }));
        _connections.push_back(
            QObject::connect(p, &NativeExtractionSession::completed, this, [this](bool done) {
                // A kept player was at the end of the last span: only an end
                // reached after the seek moved it is this capture's.
                if (_reused && !_moved)
                    return;
                if (done)
                    _ended = true;
                emit completed(done);
            }));
    }

    void detach() {
        for (const auto& connection : _connections)
            QObject::disconnect(connection);
        _connections.clear();
    }

    QCoro::Task<> settle(std::shared_ptr<Completion> done) {
        // Nothing of this session is read after the first wait: a capture
        // that gave up on its disposal may already have dropped it.
        std::shared_ptr<NativeExtractionSession> player = std::move(_player);
        detach();
        std::shared_ptr<CaptureLane> lane = _lane.lock();
        if (player && lane && _ended && !_failed) {
            CaptureLane::Kept kept{player, _options, _uri, _fixed, _duration};
            try {
                co_await player->setProperty(QStringLiteral("pause"), QStringLiteral("yes"));
                // Closes the PCM file with everything written into it.
                co_await player->setProperty(kTrack, QStringLiteral("no"));
                lane->keep(std::move(kept));
                player.reset();
            } catch (...) {
            }
        }
        if (player) {
            try {
                co_await player->dispose();
            } catch (...) {
                done->fail(std::current_exception());
                co_return;
            }
        }
        done->complete();
    }

    friend class CaptureLane;

    std::weak_ptr<CaptureLane> _lane;
    NativeSessionFactory _make;
    NativeSessionOptions _options;
    std::vector<std::pair<QString, QString>> _properties;
    std::vector<std::pair<QString, QString>> _fixed;
    std::vector<QMetaObject::Connection> _connections;
    std::shared_ptr<NativeExtractionSession> _player;
    std::shared_ptr<Completion> _disposal;
    std::optional<double> _duration;
    QString _uri;
    bool _opened = false;
    bool _reused = false;
    bool _moved = false;
    bool _ended = false;
    bool _failed = false;
};

CaptureLane::CaptureLane(Clock& clock, std::chrono::milliseconds linger) : _clock(&clock), _linger(linger) {}

CaptureLane::~CaptureLane() {
    release();
}

std::shared_ptr<NativeExtractionSession> CaptureLane::session(NativeSessionFactory make,
                                                              const NativeSessionOptions& options) {
    return std::make_shared<LaneSession>(weak_from_this(), std::move(make), options);
}

void CaptureLane::release() {
    _lingerAnchor.reset();
    // The lane may be going with its run; the disposal ends with the
    // player's core whoever is left to wait for it.
    if (auto kept = std::exchange(_kept, std::nullopt))
        spawn(disposeQuietly(std::move(kept->player)), "capture_lane_release");
}

void CaptureLane::keep(Kept kept) {
    release();
    _kept = std::move(kept);
    armLinger();
}

std::optional<CaptureLane::Kept> CaptureLane::take(const NativeSessionOptions& options, const QString& uri,
                                                   const std::vector<std::pair<QString, QString>>& fixed) {
    if (!_kept)
        return std::nullopt;
    if (_kept->uri != uri || _kept->options.remote != options.remote || _kept->fixed != fixed) {
        release();
        return std::nullopt;
    }
    _lingerAnchor.reset();
    _reuses += 1;
    return std::exchange(_kept, std::nullopt);
}

void CaptureLane::armLinger() {
    _lingerAnchor = std::make_unique<QObject>();
    std::weak_ptr<CaptureLane> weak = weak_from_this();
    _clock->singleShot(_linger, _lingerAnchor.get(), [weak] {
        if (auto lane = weak.lock())
            lane->release();
    });
}

}  // namespace orvelle
