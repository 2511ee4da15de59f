// The facts that only the screen knows about a gateway-served stream, for
// the playback report: how far the open got, the gateway's state when a
// stall starts and after it lasted, the slow open, and a stream that ended
// before its end. For a local file they answer at once.

#include "app/player/player_screen.h"

#include "app/core/i18n/ui_text.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/player_log_text.h"
#include "app/player/screen_services.h"
#include "app/telemetry/metrics.h"
#include "ov_gateway/media_gateway.h"

namespace orvelle {

namespace {

std::optional<double> numberOf(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

std::optional<bool> flagOf(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    if (*text == QLatin1String("yes"))
        return true;
    if (*text == QLatin1String("no"))
        return false;
    return std::nullopt;
}

template <typename T>
nlohmann::ordered_json valueOr(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json parkedJson(const std::optional<ParkedReads>& parked) {
    if (!parked)
        return nullptr;
    nlohmann::ordered_json reads = nlohmann::ordered_json::array();
    for (const ParkedReads::Read& read : parked->reads)
        reads.push_back({{"ageMs", std::int64_t(read.age.count())}, {"ahead", valueOr(read.ahead)}});
    return {{"playhead", valueOr(parked->playhead)}, {"reads", reads}};
}

}  // namespace

void PlayerScreen::setRemotePlaybackHooks(RemotePlaybackHooks hooks) {
    _remoteHooks = std::move(hooks);
}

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
    if (_gone() || !_gatewayUrl || !gateway || !_remoteHooks.tracking() || !_remoteHooks.attachMidStall)
        return;
    const std::optional<OpenCounts> counts = gateway->openCounts(*_gatewayUrl);
    const std::optional<ParkedReads> parked = gateway->parkedReads(*_gatewayUrl);
    const double position = _player->position();
    // libmpv answers these at once; an unreadable one is none.
    const std::optional<bool> pausedForCache = flagOf(_readProperty(QStringLiteral("paused-for-cache")));
    const std::optional<bool> coreIdle = flagOf(_readProperty(QStringLiteral("core-idle")));
    const std::optional<double> cacheDuration = numberOf(_readProperty(QStringLiteral("demuxer-cache-duration")));
    const std::optional<double> bufferingState = numberOf(_readProperty(QStringLiteral("cache-buffering-state")));
    Json facts{{"bufferingState", valueOr(bufferingState)},
               {"cacheDuration", valueOr(cacheDuration)},
               {"pausedForCache", valueOr(pausedForCache)},
               {"coreIdle", valueOr(coreIdle)},
               {"stage", counts ? Json(openStageWire(counts->stageSince(_midStallCounts))) : Json(nullptr)},
               {"parked", parkedJson(parked)},
               {"position", position},
               {"sinceSeek", valueOr(_remoteHooks.sinceLastSeek ? _remoteHooks.sinceLastSeek() : std::nullopt)},
               {"upstreamPending", counts ? Json(counts->upstreamInFlight) : Json(nullptr)},
               {"windowWaits", counts ? Json(counts->parkedNow) : Json(nullptr)}};
    _remoteHooks.attachMidStall(stallNumber, facts);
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
    if (_source.isLocal() || !_remoteHooks.tracking())
        return false;
    if (!_remoteHooks.endedEarly || !_remoteHooks.endedEarly(duration))
        return false;
    const MediaGateway* gateway = _services.mediaGateway();
    if (gateway && _gatewayUrl && gateway->refusedBeforePlayback(*_gatewayUrl))
        return true;
    const double position = _player->position();
    const double played = _remoteHooks.playedSeconds ? _remoteHooks.playedSeconds() : 0.0;
    _services.metrics().mark(QStringLiteral("ended_early"),
                             Json{{"position", position}, {"duration", duration}, {"played", played}});
    _endedEarlyShown = true;

    const std::optional<double> anchor = _remoteHooks.anchorPosition ? _remoteHooks.anchorPosition() : std::nullopt;
    std::optional<QString> category;
    std::optional<QString> prefix;
    std::optional<QString> text;
    if (_lastErrorLog) {
        category = mpvErrorCategory(_lastErrorLog->text.trimmed(), _lastErrorLog->prefix);
        prefix = _lastErrorLog->prefix;
        // libmpv's words may carry addresses and the gateway's secret.
        text = clipForDiagnostics(scrubPlayerLogText(_lastErrorLog->text.trimmed()));
    }
    auto textOr = [](const std::optional<QString>& t) { return t ? Json(t->toStdString()) : Json(nullptr); };
    const Json inputs{{"audioPresent", _hasAudio},
                      {"errorCategory", textOr(category)},
                      {"errorPrefix", textOr(prefix)},
                      {"errorText", textOr(text)},
                      {"iframesOnly", gateway && _gatewayUrl && gateway->servedIframesOnly(*_gatewayUrl)},
                      {"mediaKind", _source.kind ? Json(*_source.kind == MediaKind::hls ? "hls" : "progressive")
                                                 : Json(nullptr)},
                      {"videoSizeKnown", _player->width() >= 1 && _player->height() > 0},
                      {"duration", duration},
                      {"anchor", valueOr(anchor)},
                      {"position", position}};
    const Json extra = _remoteHooks.endedEarlyFacts ? _remoteHooks.endedEarlyFacts(inputs) : inputs;
    _trackPlaybackFailed(QStringLiteral("decode"), QStringLiteral("ended_early"), true, std::nullopt, extra);
    if (_gone())
        return true;
    if (_options.pageUrl && _options.onTakeOverStreamLost && played >= 30) {
        const double at = anchor.value_or(position);
        _services.metrics().mark(QStringLiteral("take_over_stream_lost"), Json{{"at", at}, {"played", played}});
        _options.onTakeOverStreamLost(at);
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
