// The screen's side of bringing a lost remote stream back: when a recovery
// starts and what it is told, the re-open through the media gateway, the
// failure report of each attempt, the stream-lost state with its retry, and
// the watch that sees a lost stream come back by itself.

#include "app/player/player_screen.h"

#include "app/core/app_lifecycle.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/i18n/ui_text.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/ui_friction.h"
#include "app/player/remote_track_readers.h"
#include "app/player/screen_services.h"
#include "app/translation/gateway_revive.h"
#include "ov_gateway/media_gateway.h"
#include "ov_protocol/media_identity.h"

namespace orvelle {

namespace {

std::string utf8Text(const QString& text) {
    return text.toStdString();
}

// How far playback got: libmpv may put its position at the end when it gives
// a broken stream up (after a seek into bytes it never got), so the playhead
// last told to the gateway counts when there is one.
double reachedPosition(const MediaGateway* gateway, const std::optional<QUrl>& url, double playerPosition) {
    // Without a gateway, an address or a source known under it there is no playhead to ask for,
    // and the player's own position is used.
    const MediaGateway::Source* served = gateway && url ? gateway->sourceOf(*url) : nullptr;
    return served && served->playhead ? *served->playhead : playerPosition;
}

// Ranged answers to the player that broke off because the upstream failed.
qint64 serveFailures(const MediaGateway* gateway, const std::optional<QUrl>& url) {
    const MediaGateway::Source* served = gateway && url ? gateway->sourceOf(*url) : nullptr;
    return served ? served->diagnostics.serveFailures : 0;
}

}  // namespace

// Gives the background time in milliseconds and whether the gateway was bound again since the app
// was hidden. Hidden at 1000, a rebind at 5000 counts and one at 900 does not.
std::pair<qint64, bool> PlayerScreen::_streamLossFacts() const {
    const qint64 ms = backgroundMsBefore(_hiddenAt, _clock().nowMs(), _shownAt);
    const MediaGateway* gateway = _services.mediaGateway();
    const std::optional<qint64> rebindAt = gateway ? gateway->lastRebindAt() : std::nullopt;
    const bool rebound = ms >= 1 && rebindAt && _hiddenAt && *rebindAt > *_hiddenAt;
    return {ms, rebound};
}

bool PlayerScreen::_openInterruptedByBackground() const {
    return openInterruptedByBackground(_streamLossFacts().first, _hiddenAt, _openedAtMs);
}

PlayerScreen::Json PlayerScreen::_streamLossProps(const StreamRecoveryOutcome& outcome,
                                                  std::pair<qint64, bool> facts) const {
    return outcome.props(facts.first, facts.second);
}

// Returns true when the error has been dealt with here, and false to leave it to the caller. A
// recovery that is already running only takes note of further errors, so two never run at once.
bool PlayerScreen::_routeStreamLoss(const QString& category, bool played, bool hasDuration, const Json& mark) {
    if (_recovery) {
        _recovery->noteError(category);
        return true;
    }
    if (!_gatewayUrl)
        return false;
    // A count of 2 still allows another automatic recovery, 3 does not.
    const bool spent = _recoveryBudget.consecutive > 2;
    // With the budget spent the background is no longer an excuse, so a stream that never played
    // falls through to the caller as an ordinary error.
    const bool interrupted = played || spent ? false : _openInterruptedByBackground();
    if (!(played || interrupted) || !streamLossRecoverable(category))
        return false;
    _services.metrics().mark(QStringLiteral("playback_error"), mark);
    // While the lost state shows, a further error is marked but starts nothing. The way out is
    // _retryStream or _watchStreamBack.
    if (_streamLost)
        return true;
    if (spent) {
        const Json extra = _streamLossProps(StreamRecoveryOutcome::of(StreamRecovery::exhausted), _streamLossFacts());
        // The hide count is part of this string, as in decode#exhausted@2, so running out again
        // after another hide gives a different one.
        _trackPlaybackFailed(QStringLiteral("decode"), category, hasDuration,
                             QStringLiteral("decode#exhausted@") + QString::number(_recoveryBudget.hides), extra);
        return true;
    }
    _tasks.start(_recoverStream(category), "stream recovery");
    return true;
}

// The failure count keeps growing for a source, so each load needs a fresh baseline. Without it,
// failures from an earlier load would make a normal end look like a loss.
void PlayerScreen::_noteLoadForLoss() {
    _lossLog.reset();
    _serveFailuresAtLoad = serveFailures(_services.mediaGateway(), _gatewayUrl);
}

// Decides whether an end reported by the player is really a lost stream, and returns true when it
// was handled as one. It needs evidence from the log or the gateway and a position short of the
// end.
bool PlayerScreen::_routeLossAtEnd() {
    if (!_gatewayUrl || _gone())
        return false;
    // libmpv's network lines reach only the first of the process's libmpv
    // players (the extractor's may hold them), so the gateway's own word that
    // it broke a player's answer off counts as much.
    const bool servingBroke = serveFailures(_services.mediaGateway(), _gatewayUrl) > _serveFailuresAtLoad;
    if (!_lossLog && !servingBroke)
        return false;
    // Within a second of the known end, the media itself ended.
    const double duration = _durationSeconds > 0 ? _durationSeconds : _player->duration();
    // With a duration of 600, reaching 599 is a true end and 598.9 is not. When the duration is
    // unknown the test is skipped and the evidence alone decides.
    if (duration > 0 && reachedPosition(_services.mediaGateway(), _gatewayUrl, _player->position()) >= duration - 1.0)
        return false;
    if (!_lossLog) {
        // The baseline moves up so that the same failures are not taken for a new loss at the next
        // end.
        _serveFailuresAtLoad = serveFailures(_services.mediaGateway(), _gatewayUrl);
        const Json mark{{"file", utf8Text(_source.label())}, {"text", "the gateway broke the stream off"}};
        // The flag is set just for the routing call. That is enough because a QCoro task starts
        // running at once, and _recoverStream reads the flag before its first co_await.
        _lossAtEnd = true;
        const bool routed = _routeStreamLoss(QStringLiteral("network_error"), true, _player->duration() > 0, mark);
        _lossAtEnd = false;
        return routed;
    }
    const LogLine line = *_lossLog;
    // The line is used up before routing, so it cannot explain a second end.
    _lossLog.reset();
    // The routing reads the line's module from the last error line.
    _lastErrorLog = line;
    _lossAtEnd = true;
    _routeError(line.text);
    _lossAtEnd = false;
    return true;
}

// Runs one recovery from the loss to its outcome, then reports it and sets or clears the lost
// state. A manual run takes nothing from the budget and sends no failure report.
QCoro::Task<> PlayerScreen::_recoverStream(QString errorName, bool manual) {
    if (_recovery || !_gatewayUrl || _gone())
        co_return;
    // The screen may be destroyed while the recovery is awaited, so this pointer is checked before
    // members are touched again.
    QPointer<PlayerScreen> self(this);
    const qint64 lossAt = _clock().nowMs();
    // Nothing was playable yet and no duration is known, so the recovery repeats the open from
    // position 0.
    const bool openStage = !manual && !_everPlayable && !(_player->duration() > 0);
    const QString stage = openStage ? QStringLiteral("open") : QStringLiteral("decode");
    // The position outlives a failed recovery. After a loss at 300 that could not be repaired, a
    // retry starts at 300 again, wherever the player stands by then.
    if (!_recoverAt)
        _recoverAt = openStage ? 0.0 : reachedPosition(_services.mediaGateway(), _gatewayUrl, _player->position());
    // A player that reached the end (libmpv's way of losing a stream) was
    // playing up to it, though it pauses there.
    const bool wasPlaying = _player->playing() || _player->completed();
    // Taken before the wait, so the report describes the moment of the loss and not the end of the
    // recovery.
    const std::pair<qint64, bool> facts = _streamLossFacts();
    const int attempt = manual ? 0 : _recoveryBudget.take();

    // The callbacks hold guarded pointers, because the recovery may still ask after the screen or
    // gateway is gone. The questions about the screen then answer false or 0.
    auto recovery = std::make_shared<StreamLossRecovery>();
    QPointer<MediaGateway> gateway(_services.mediaGateway());
    const QUrl url = *_gatewayUrl;
    recovery->ensureListening = [gateway](std::chrono::milliseconds probe) { return ensureGatewayListening(gateway, probe); };
    recovery->openCounts = [gateway, url] { return gateway ? gateway->openCounts(url) : std::nullopt; };
    recovery->reopen = [self](double position, bool play) { return _reopenStream(self, position, play); };
    recovery->position = [self] { return self ? self->_player->position() : 0.0; };
    // Evaluated when asked, not at the loss, so a pause made during the recovery is respected. A
    // stream that was playing but is now paused short of its end gives false.
    recovery->shouldPlay = [self, manual, openStage, wasPlaying] {
        if (!self)
            return false;
        return manual || (openStage && self->_options.active) || self->_player->playing() ||
               (wasPlaying && self->_player->completed());
    };
    recovery->durationKnown = [self] { return self && self->_player->duration() > 0; };
    recovery->canAct = [self] { return self && !self->_gone() && self->_options.active && self->_inFront(); };
    recovery->isMounted = [self] { return self && !self->_gone(); };
    recovery->isForeground = [self] { return self && self->_inFront(); };
    recovery->gatewayRebound = facts.second;
    // A player that has already ended will not carry on by itself, so there is nothing to wait
    // for.
    if (_lossAtEnd)
        recovery->selfWait = std::chrono::milliseconds(0);
    recovery->clock = &_clock();
    recovery->scope = &_tasks;
    // From here on _routeStreamLoss passes errors to this recovery and _sendGatewayPlayhead stays
    // quiet.
    _recovery = recovery;

    StreamRecoveryOutcome outcome = StreamRecoveryOutcome::of(StreamRecovery::left);
    try {
        auto running = recovery->run(
            [self] { return self ? self->_recoverAt.value_or(self->_player->position()) : 0.0; }, lossAt);
        outcome = co_await std::move(running);
    } catch (...) {
        // An exception counts as a failed recovery, so the code below still runs and the retry is
        // offered.
        qWarning().noquote() << "stream recovery:" << describeError(std::current_exception());
        outcome = StreamRecoveryOutcome::of(StreamRecovery::failed);
    }
    if (!self)
        co_return;
    // Cleared before the lost state is set, since _retryStream does nothing while a recovery is
    // present.
    _recovery.reset();
    _services.metrics().mark(QStringLiteral("stream_recovery"),
                             Json{{"outcome", utf8Text(streamRecoveryWire(outcome.recovery))},
                                  {"stage", outcome.stage ? Json(utf8Text(*outcome.stage)) : Json(nullptr)}});
    if (!manual)
        _trackPlaybackFailed(stage, errorName, !openStage, stage + QLatin1Char('#') + QString::number(attempt),
                             _streamLossProps(outcome, facts));
    // Only this outcome leads to the lost state. The others, left included, forget the saved
    // position.
    const bool failed = outcome.recovery == StreamRecovery::failed;
    if (failed) {
        if (openStage)
            _markTakeOverUnplayable();
        // _watchStreamBack measures from this point, so progress and duration seen before the
        // failure must not count as a return.
        _streamProgress.reset();
        _durationKnownAtLoss = _player->duration() > 0;
    } else {
        _recoverAt.reset();
    }
    if (!_gone() && _streamLost != failed)
        _setStreamLost(failed);
}

// On the way back only the playback error is removed. A different error set in the meantime stays
// visible.
void PlayerScreen::_setStreamLost(bool lost) {
    _streamLost = lost;
    if (lost)
        _setErrorText(UiText::playbackError());
    else if (_errorText == UiText::playbackError())
        _setErrorText(std::nullopt);
    _refreshStatusCard();
}

// The pointer is a parameter because the coroutine keeps its own copy of it. Failures are thrown
// and reach whoever awaits the task.
QCoro::Task<> PlayerScreen::_reopenStream(QPointer<PlayerScreen> self, double position, bool play) {
    if (!self || self->_gone() || !self->_gatewayUrl)
        throw std::runtime_error("the screen is gone");
    MediaGateway* gateway = self->_services.mediaGateway();
    if (!gateway)
        throw std::runtime_error("no media gateway");
    // Position and playhead are set before the open, so a further loss is measured from the new
    // start and not from an old playhead.
    self->_markPlaybackPosition(position);
    gateway->updatePlayhead(*self->_gatewayUrl, position);
    // Only the gateway's own address, moved by the gateway onto its present
    // port: nothing the page, the upstream or libmpv said changes where the
    // player connects.
    QUrl address = gateway->relocate(*self->_gatewayUrl);
    address.setQuery(QStringLiteral("client=player"));
    self->_player->open(address.toString(QUrl::FullyEncoded), play,
                        position > 0 ? std::optional<double>(position) : std::nullopt);
    // Finishing means the open was requested, not that anything plays yet.
    co_return;
}

// Clears the lost state first, so the error disappears while the manual recovery runs. If that
// fails too, _recoverStream sets it again.
void PlayerScreen::_retryStream() {
    if (_recovery || _gone() || !_gatewayUrl)
        return;
    if (_friction)
        _friction->reload();
    _streamLost = false;
    _setErrorText(std::nullopt);
    _refreshStatusCard();
    _tasks.start(_recoverStream(QStringLiteral("network_error"), true), "stream retry");
}

// Either sign is enough: the position moved on, or a duration is known now that was missing at the
// loss.
void PlayerScreen::_watchStreamBack() {
    const bool advanced = _streamProgress.advanced(_player->position());
    if (!advanced && !(!_durationKnownAtLoss && _player->duration() > 0))
        return;
    _services.metrics().mark(QStringLiteral("stream_recovery"), Json{{"outcome", "came_back"}});
    _recoverAt.reset();
    _setStreamLost(false);
}

// The gateway hears of working playback only once the sampled position has advanced, as an
// accepted open alone proves nothing.
void PlayerScreen::_confirmPlaybackIfAdvanced(double position) {
    if (!_gatewayUrl)
        return;
    if (!_advance.sample(_player->buffering(), _player->playing(), position))
        return;
    if (MediaGateway* gateway = _services.mediaGateway())
        gateway->confirmPlayback(*_gatewayUrl);
}

void PlayerScreen::_noteLifecycleForRecovery(AppLifecycleState state) {
    if (state == AppLifecycleState::hidden || state == AppLifecycleState::paused) {
        // Going from hidden to paused is one trip to the background, so the budget is told only
        // the first time.
        if (!_appHidden)
            _recoveryBudget.onHide(bool(_recovery));
        _appHidden = true;
    } else if (state == AppLifecycleState::resumed) {
        _appHidden = false;
        _shownAt = _clock().nowMs();
    }
}

// Silent during a recovery and while the stream is lost, because the player's position may then
// have jumped to the end. The gateway keeps the last good playhead, which reachedPosition relies
// on.
void PlayerScreen::_sendGatewayPlayhead(double position) {
    if (!_gatewayUrl || _recovery || _streamLost)
        return;
    if (MediaGateway* gateway = _services.mediaGateway())
        gateway->updatePlayhead(*_gatewayUrl, position);
}

// The source is registered with the gateway on the first call, and later calls keep that address.
// Without a gateway _gatewayUrl stays empty and the recovery code here does nothing.
QString PlayerScreen::_remoteAddress() {
    const QUrl location(_source.location);
    MediaGateway* gateway = _services.mediaGateway();
    // A caller may hand in an address the gateway already serves.
    if (gateway && !_gatewayUrl)
        _gatewayUrl = gateway->sourceOf(location) ? location : gateway->addSource(location, operationPolicy());
    return _mediaAddress();
}

// Looks for text tracks in the remote media and takes over the first usable material. Once _tracks
// has material, further calls return at once.
QCoro::Task<> PlayerScreen::_readRemoteTracks() {
    if (_source.isLocal() || !_gatewayUrl || !_baseMediaId || _tracks.material)
        co_return;
    const bool hls = _source.kind == MediaKind::hls;
    // A progressive file qualifies only when its id carries the fingerprint prefix. HLS needs just
    // some base id.
    const bool progressive = _source.kind == MediaKind::progressive &&
                             _baseMediaId->startsWith(QLatin1String(kFingerprintIdPrefix));
    if (!hls && !progressive)
        co_return;
    QPointer<PlayerScreen> self(this);
    Metrics* metrics = &_services.metrics();
    RemoteTrackScreen screen;
    screen.owner = this;
    screen.policy = operationPolicy();
    screen.clock = &_clock();
    screen.mark = [metrics](const QString& name, const Json& props) { metrics->mark(name, props); };
    screen.declaredLanguage = _declaredSourceLanguage();
    screen.durationSeconds = _durationSeconds;
    screen.setTracks = [self](std::vector<EmbeddedTextTrack> tracks) {
        if (self)
            self->_tracks.embeddedTracks = std::move(tracks);
    };
    screen.preferredMaterial = [self]() -> std::optional<TrackMaterial> {
        if (!self)
            return std::nullopt;
        const EmbeddedTextTrack* track = self->_tracks.preferredEmbedded(self->_declaredSourceLanguage());
        if (!track)
            return std::nullopt;
        try {
            return PlayerTracks::embeddedMaterial(*track, self->_baseMediaId, self->_durationSeconds);
        } catch (...) {
            // A track that cannot be turned into material counts as none, so it does not end the
            // whole reading.
            return std::nullopt;
        }
    };
    const QString url = _gatewayUrl->toString(QUrl::FullyEncoded);
    auto reading = hls ? readHlsTracks(url, std::move(screen)) : readRemoteFileTracks(url, std::move(screen));
    const std::optional<TrackMaterial> material = co_await std::move(reading);
    if (!self || _gone() || !material)
        co_return;
    // Material and media id change together. When nothing was found, both stay as they were.
    _tracks.material = material;
    _mediaId = material->id();
}

// Works on a copy, so _source keeps the original location while the player is given the gateway's
// address.
PlaybackSource PlayerScreen::_playedSource() const {
    PlaybackSource played = _source;
    if (_gatewayUrl)
        played.location = _gatewayUrl->toString(QUrl::FullyEncoded);
    return played;
}

}  // namespace orvelle
