// The playback report of each open: made when the open begins (and again
// when the media is played once more after its end), fed a sample on every
// playback tick, told of seeks, re-anchors and translation, and ended with
// a last sample when playback completes or the screen closes.

#include "app/player/player_screen.h"

#include "app/player/screen_services.h"
#include "app/telemetry/analytics.h"
#include "ov_gateway/media_gateway.h"

namespace orvelle {

qint64 PlayerScreen::_telemetryMs() const { return _services.analytics().clock().monotonicMs(); }

void PlayerScreen::_startPlayback() {
    const bool local = _source.isLocal();
    const std::optional<QString> via =
        _options.tabVia.isEmpty() ? std::nullopt : std::optional<QString>(_options.tabVia);
    std::unique_ptr<PlaybackTracker> tracker = _services.analytics().startPlayback(_sourceName(), via);
    tracker->markPosition(_player->position());
    QPointer<PlayerScreen> self(this);
    tracker->sampler = [self]() -> std::optional<PlaybackSample> {
        if (!self || self->_gone())
            return std::nullopt;
        return self->_playbackSample(self->_player->position());
    };
    tracker->pauseFacts = [self](double played) { return self ? self->_pauseFacts(played) : std::nullopt; };
    tracker->idleFacts = [self] { return self ? self->_idleFacts() : std::nullopt; };
    if (local) {
        tracker->localStall = [self]() -> std::optional<Json> {
            if (!self || self->_gone())
                return std::nullopt;
            return self->_localStallFacts();
        };
    } else {
        tracker->openFacts = [self] { return self ? self->_openFacts() : std::nullopt; };
        tracker->midStalls.onStall = [self] {
            if (self)
                self->_markMidStall();
        };
        tracker->midStalls.onProbe = [self](int serial) {
            if (self)
                self->_probeMidStall(serial);
        };
    }
    _playback = std::move(tracker);
    // The decoder probe reads while this playback has played nothing.
    _playbackPlayed = [self]() -> std::optional<double> {
        if (!self || !self->_playback)
            return std::nullopt;
        return self->_playback->playedSeconds();
    };
}

void PlayerScreen::_samplePlayback(double position) {
    // Played again after its end: a new report.
    if (!_playback && _player->playing() && !_player->completed())
        _startPlayback();
    if (_playback)
        _playback->sample(_playbackSample(position));
}

void PlayerScreen::_markPlaybackPosition(double position) {
    if (_playback)
        _playback->markPosition(position);
}

void PlayerScreen::_playbackTranslationStarted() {
    if (_playback)
        _playback->translationStarted();
}

void PlayerScreen::_endPlayback(const QString& reason) {
    // An upstream that refused before playback was confirmed failed the
    // open; the failure report goes out once.
    const MediaGateway* gateway = _services.mediaGateway();
    if (_gatewayUrl && gateway && gateway->refusedBeforePlayback(*_gatewayUrl))
        _trackPlaybackFailed(QStringLiteral("open"), QStringLiteral("upstream_refused"), _player->duration() > 0);
    if (!_playback)
        return;
    std::unique_ptr<PlaybackTracker> tracker = std::move(_playback);
    const bool completed = reason == QLatin1String("completed");
    tracker->end(reason, _playbackSample(_player->position(),
                                         completed ? std::optional<bool>(true) : std::nullopt));
}

}  // namespace orvelle
