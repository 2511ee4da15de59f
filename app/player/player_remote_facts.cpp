// The facts that only the screen knows about a gateway-served stream, for
// the playback report: how far the open got, the gateway's state when a
// stall starts and after it lasted, the slow open, and a stream that ended
// before its end. For a local file they answer at once.

#include "app/player/player_screen.h"

#include "app/core/i18n/ui_text.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/screen_services.h"
#include "app/telemetry/metrics.h"
#include "ov_gateway/media_gateway.h"

#include <algorithm>

namespace orvelle {

std::optional<PlayerScreen::Json> PlayerScreen::_openFacts() const {
    if (!_gatewayUrl)
        return std::nullopt;
    if (_player->duration() > 0 && !_endedEarlyShown)
        return std::nullopt;
    const MediaGateway* gateway = _services.mediaGateway();
    return gateway ? gateway->openDiagnostics(*_gatewayUrl) : std::nullopt;
}

std::optional<OpenCounts> PlayerScreen::_markMidStall() {
    const MediaGateway* gateway = _services.mediaGateway();
    if (!_gatewayUrl || !gateway)
        return std::nullopt;
    _midStallCounts = gateway->openCounts(*_gatewayUrl);
    return _midStallCounts;
}

void PlayerScreen::_probeMidStall(int stallNumber) {
    const MediaGateway* gateway = _services.mediaGateway();
    if (_gone() || !_gatewayUrl || !gateway || !_playback)
        return;
    const std::optional<OpenCounts> counts = gateway->openCounts(*_gatewayUrl);
    std::optional<QString> stage;
    std::optional<int> upstreamPending;
    std::optional<int> windowWaits;
    if (counts) {
        stage = QString::fromLatin1(openStageWire(counts->stageSince(_midStallCounts)));
        upstreamPending = int(std::min<std::int64_t>(counts->upstreamInFlight, 1000));
        windowWaits = int(std::min<std::int64_t>(counts->parkedNow, 1000));
    }
    const std::optional<qint64> sinceSeek = _playback->midStalls.sinceSeek();
    // libmpv answers these at once; an unreadable one is none.
    const Json facts = midStallFacts(
        _readProperty(QStringLiteral("cache-buffering-state")), _readProperty(QStringLiteral("demuxer-cache-duration")),
        _readProperty(QStringLiteral("paused-for-cache")), _readProperty(QStringLiteral("core-idle")), stage,
        gateway->parkedReads(*_gatewayUrl), _player->position(),
        sinceSeek ? std::optional<std::chrono::milliseconds>(*sinceSeek) : std::nullopt, upstreamPending,
        windowWaits);
    _playback->midStalls.attach(stallNumber, facts);
}

void PlayerScreen::_onOpenSlow() {
    if (_gone() || _errorText || _player->duration() > 0)
        return;
    _services.metrics().mark(QStringLiteral("open_slow"), Json{{"file", _source.label().toStdString()}});
    _openSlow = true;
    _refreshStatusCard();
}

bool PlayerScreen::_endedEarly() {
    const double duration = _durationSeconds > 0 ? _durationSeconds : _player->duration();
    if (_source.isLocal() || !_playback)
        return false;
    if (!_playback->endedEarly(duration))
        return false;
    const MediaGateway* gateway = _services.mediaGateway();
    if (gateway && _gatewayUrl && gateway->refusedBeforePlayback(*_gatewayUrl))
        return true;
    const double position = _player->position();
    const double played = _playback->playedSeconds();
    _services.metrics().mark(QStringLiteral("ended_early"),
                             Json{{"position", position}, {"duration", duration}, {"played", played}});
    _endedEarlyShown = true;

    const double anchor = _playback->anchorPosition();
    // libmpv's own words never leave: only their category and module.
    std::optional<QString> category;
    QString module;
    if (_lastErrorLog) {
        category = mpvErrorCategory(_lastErrorLog->text.trimmed(), _lastErrorLog->prefix);
        module = _lastErrorLog->prefix;
    }
    std::optional<QString> kind;
    if (_source.kind)
        kind = *_source.kind == MediaKind::hls ? QStringLiteral("hls") : QStringLiteral("progressive");
    const Json extra = endedEarlyFacts(_hasAudio, category, module,
                                       gateway && _gatewayUrl && gateway->servedIframesOnly(*_gatewayUrl), kind,
                                       _player->width() >= 1 && _player->height() > 0, duration, anchor, position);
    _trackPlaybackFailed(QStringLiteral("decode"), QStringLiteral("ended_early"), true, std::nullopt, extra);
    if (_gone())
        return true;
    if (_options.pageUrl && _options.onTakeOverStreamLost && played >= 30) {
        _services.metrics().mark(QStringLiteral("take_over_stream_lost"), Json{{"at", anchor}, {"played", played}});
        _options.onTakeOverStreamLost(anchor);
        return true;
    }
    _markTakeOverUnplayable();
    _setErrorText(UiText::playbackError());
    return true;
}

bool PlayerScreen::_openFailedFromPage() const {
    return _errorText == UiText::playbackError() && _options.pageUrl && !(_player->duration() > 0);
}

void PlayerScreen::_markTakeOverUnplayable() {
    if (_options.pageUrl && _options.onTakeOverPlayable)
        _options.onTakeOverPlayable(true);
}

}  // namespace orvelle
