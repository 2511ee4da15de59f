// The facts that only the screen knows about a gateway-served stream, for
// the playback report: how far the open got, the gateway's state when a
// stall starts and after it lasted, the slow open, and a stream that ended
// before its end. For a local file they answer at once.

#include "app/player/player_screen.h"

#include "app/core/base/async.h"
#include "app/core/i18n/ui_text.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/screen_services.h"
#include "app/telemetry/metrics.h"
#include "ov_gateway/media_gateway.h"

#include <QPointer>

#include <algorithm>

namespace orvelle {

// Answers only while the open is still unresolved, or after an early end was shown; the rest of
// the time the report gets no gateway diagnostics. Without a gateway URL there is nothing to ask
// about.
std::optional<PlayerScreen::Json> PlayerScreen::_openFacts() const {
    if (!_gatewayUrl)
        return std::nullopt;
    // A known duration means the open got through, so the diagnostics are dropped, unless
    // `_endedEarly` has since set its flag.
    if (_player->duration() > 0 && !_endedEarlyShown)
        return std::nullopt;
    const MediaGateway* gateway = _services.mediaGateway();
    return gateway ? gateway->openDiagnostics(*_gatewayUrl) : std::nullopt;
}

// Keeps the gateway's counts as they stand when a stall begins; `_readMidStall` later measures the
// stage against this snapshot. Without a gateway or URL the previous snapshot stays in place.
std::optional<OpenCounts> PlayerScreen::_markMidStall() {
    const MediaGateway* gateway = _services.mediaGateway();
    if (!_gatewayUrl || !gateway)
        return std::nullopt;
    _midStallCounts = gateway->openCounts(*_gatewayUrl);
    return _midStallCounts;
}

// The stall's number travels with the task, so facts that arrive late are still attached to the
// stall that asked for them.
void PlayerScreen::_probeMidStall(int stallNumber) {
    if (_gone() || !_gatewayUrl || !_services.mediaGateway() || !_playback)
        return;
    _tasks.start(_readMidStall(stallNumber), "player mid-stall probe");
}

QCoro::Task<> PlayerScreen::_readMidStall(int stallNumber) {
    QPointer<PlayerScreen> self(this);
    // Asked for together and taken once all four have answered, without
    // holding the UI thread; an unreadable one is none.
    auto buffering = _readPropertyLater(QStringLiteral("cache-buffering-state"));
    auto cached = _readPropertyLater(QStringLiteral("demuxer-cache-duration"));
    auto cacheWait = _readPropertyLater(QStringLiteral("paused-for-cache"));
    auto coreIdle = _readPropertyLater(QStringLiteral("core-idle"));
    const std::optional<QString> bufferingState = co_await std::move(buffering);
    const std::optional<QString> cacheDuration = co_await std::move(cached);
    const std::optional<QString> pausedForCache = co_await std::move(cacheWait);
    const std::optional<QString> idle = co_await std::move(coreIdle);
    // The screen may have been destroyed while the reads were pending, so this comes before any
    // member is touched, `_gone()` included.
    if (!self)
        co_return;
    // Looked up afresh, as the URL, the gateway and the report can all have changed during the
    // wait.
    const MediaGateway* gateway = _services.mediaGateway();
    if (_gone() || !_gatewayUrl || !gateway || !_playback)
        co_return;
    const std::optional<OpenCounts> counts = gateway->openCounts(*_gatewayUrl);
    std::optional<QString> stage;
    std::optional<int> upstreamPending;
    std::optional<int> windowWaits;
    // Without counts these three facts stay empty, and the others are still attached.
    if (counts) {
        stage = QString::fromLatin1(openStageWire(counts->stageSince(_midStallCounts)));
        // Capped before narrowing to int: 12 stays 12, while 5,000,000,000 becomes 1000 instead of
        // overflowing.
        upstreamPending = int(std::min<std::int64_t>(counts->upstreamInFlight, 1000));
        windowWaits = int(std::min<std::int64_t>(counts->parkedNow, 1000));
    }
    const std::optional<qint64> sinceSeek = _playback->midStalls.sinceSeek();
    const Json facts = midStallFacts(
        bufferingState, cacheDuration, pausedForCache, idle, stage, gateway->parkedReads(*_gatewayUrl),
        _player->position(), sinceSeek ? std::optional<std::chrono::milliseconds>(*sinceSeek) : std::nullopt,
        upstreamPending, windowWaits);
    _playback->midStalls.attach(stallNumber, facts);
}

// Marks the open as slow only if it is still undecided: an error or a known duration means it has
// already ended one way or the other.
void PlayerScreen::_onOpenSlow() {
    if (_gone() || _errorText || _player->duration() > 0)
        return;
    _services.metrics().mark(QStringLiteral("open_slow"), Json{{"file", _source.label().toStdString()}});
    _openSlow = true;
    _refreshStatusCard();
}

// True tells the caller that the stream stopped before its end and that this was dealt with here;
// false leaves it an ordinary end.
bool PlayerScreen::_endedEarly() {
    const double duration = _durationSeconds > 0 ? _durationSeconds : _player->duration();
    if (_source.isLocal() || !_playback)
        return false;
    if (!_playback->endedEarly(duration))
        return false;
    // A refused upstream is an early end too, but `_endPlayback` reports it as a failed open, so
    // nothing is reported here.
    const MediaGateway* gateway = _services.mediaGateway();
    if (gateway && _gatewayUrl && gateway->refusedBeforePlayback(*_gatewayUrl))
        return true;
    const double position = _player->position();
    const double played = _playback->playedSeconds();
    _services.metrics().mark(QStringLiteral("ended_early"),
                             Json{{"position", position}, {"duration", duration}, {"played", played}});
    // Set ahead of the failure report, so that `_openFacts` no longer withholds diagnostics
    // because the duration is known.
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
    // Once the screen is gone, neither the take-over callback nor the error text may follow.
    if (_gone())
        return true;
    // A page stream that played at least 30 seconds is handed back instead of showing an error.
    // With an anchor of 600, 45 seconds played and a position of 645, the callback receives 600;
    // at 29 seconds played the error is shown.
    if (_options.pageUrl && _options.onTakeOverStreamLost && played >= 30) {
        _services.metrics().mark(QStringLiteral("take_over_stream_lost"), Json{{"at", anchor}, {"played", played}});
        _options.onTakeOverStreamLost(anchor);
        return true;
    }
    _markTakeOverUnplayable();
    _setErrorText(UiText::playbackError());
    return true;
}

// An early end sets the same error text, so the missing duration is what tells a failed open apart
// from it.
bool PlayerScreen::_openFailedFromPage() const {
    return _errorText == UiText::playbackError() && _options.pageUrl && !(_player->duration() > 0);
}

void PlayerScreen::_markTakeOverUnplayable() {
    if (_options.pageUrl && _options.onTakeOverPlayable)
        _options.onTakeOverPlayable(true);
}

}  // namespace orvelle
