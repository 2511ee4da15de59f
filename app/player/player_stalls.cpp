// Buffering stalls, the decoder probe of a local file that has not started,
// and the facts that the playback, viewing and attempt reports ask the
// screen for. Every libmpv reading here treats a failure as absent.

#include "app/player/player_fact_providers.h"
#include "app/player/player_screen.h"

#include "app/core/app_lifecycle.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/store/app_settings.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/player_log_text.h"
#include "app/player/screen_services.h"
#include "app/player/session_translation.h"
#include "app/telemetry/metrics.h"
#include "app/translation/ahead_probe.h"
#include "app/translation/translation_session.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/window_grid.h"

#include <QPointer>

#include <cmath>
#include <tuple>
#include <vector>

namespace orvelle {

namespace {

constexpr qint64 kStallMarkFromMs = 1000;
constexpr qint64 kHwdecReadEveryMs = 3000;

// Rounds to whole milliseconds, so 1.23456 becomes 1.235. NaN and infinity become 0, as JSON has
// no number for them.
double millisecondPrecision(double seconds) {
    return std::isfinite(seconds) ? std::round(seconds * 1000.0) / 1000.0 : 0.0;
}

}  // namespace

// Works from its arguments alone: it finds the window under the position and the one after it,
// then asks cueAt whether a cue is showing. A window missing from the map is no error.
ViewingSample sampleAt(const std::map<std::int64_t, std::shared_ptr<WindowView>>& windows, bool buffering,
                       bool ended, bool foreground, bool playing, double duration, double position, double rate,
                       bool translationShown) {
    ViewingSample sample;
    sample.foreground = foreground;
    sample.playing = playing;
    sample.translationShown = translationShown;
    sample.buffering = buffering;
    sample.ended = ended;
    sample.position = position;
    sample.rate = rate;
    // Before the file has opened, the duration may be 0 or not finite. The sample then falls back
    // to window 0 instead of computing an index from it.
    const bool placed = std::isfinite(duration) && duration > 0 && std::isfinite(position) && position >= 0;
    sample.window = placed ? windowIndexAt(position, duration) : 0;
    // Stands in for the cues of a missing window, so cueAt can be called the same way in each
    // case.
    static const std::vector<Cue> none;
    const auto here = windows.find(sample.window);
    const WindowView* view = here != windows.end() ? here->second.get() : nullptr;
    const auto next = windows.find(sample.window + 1);
    const WindowView* after = next != windows.end() ? next->second.get() : nullptr;
    // For a window that is not in the map, phase and hasCues keep their defaults.
    if (view) {
        sample.phase = view->phase;
        sample.hasCues = !view->cues.empty();
    }
    sample.showingCue = cueAt(view ? view->cues : none, after ? after->cues : none, position).has_value();
    return sample;
}

// Answers without suspending, which lets plain methods such as _markStall and _localStallFacts use
// it. A missing or disposed player reads as absent.
std::optional<QString> PlayerScreen::_observedProperty(const QString& name) const {
    if (!_player || _player->isDisposed())
        return std::nullopt;
    return _player->observedText(name);
}

// The name is taken by value because a coroutine can outlast the caller's string.
QCoro::Task<std::optional<QString>> PlayerScreen::_readPropertyLater(QString name) {
    if (!_player || _player->isDisposed())
        co_return std::nullopt;
    auto read = _player->readPropertyText(std::move(name));
    co_return co_await std::move(read);
}

// A window that only lost the focus is still watched (the user may type on
// another screen); minimised or hidden it is not.
bool PlayerScreen::_foreground() const {
    // Without a lifecycle object, the active flag alone decides.
    const AppLifecycle* lifecycle = _services.appLifecycle();
    return _options.active && (!lifecycle || lifecycle->state() == AppLifecycleState::resumed ||
                               lifecycle->state() == AppLifecycleState::inactive);
}

// Ends the open stall, if there is one, and reports it when it lasted long enough: 999 ms is
// dropped, 1000 ms is marked. The start is cleared before that test, so a short stall is forgotten
// too and a second call cannot report the same one again.
void PlayerScreen::_markStall(bool ended) {
    if (!_stallStart)
        return;
    // Monotonic time keeps the length right when the system clock is changed during the stall.
    const qint64 ms = _clock().monotonicMs() - *_stallStart;
    _stallStart.reset();
    if (ms < kStallMarkFromMs)
        return;
    std::optional<double> buffer;
    if (const std::optional<QString> cached = _observedProperty(QStringLiteral("demuxer-cache-duration"))) {
        bool ok = false;
        const double seconds = cached->toDouble(&ok);
        // A cache duration that is absent or not a number is reported as 0.
        if (ok)
            buffer = seconds;
    }
    _services.metrics().mark(QStringLiteral("player_stall"),
                             Json{{"ms", ms},
                                  {"ended", ended},
                                  {"position", millisecondPrecision(position())},
                                  {"buffer", millisecondPrecision(buffer.value_or(0))},
                                  {"file", _source.label().toStdString()}});
}

// Starts a probe for a local file that has hardly played. _hwdecReading allows one probe at a
// time, and _hwdecReadAt spaces their starts.
void PlayerScreen::_readHwdecWhileStalled() {
    if (_gone() || !_source.isLocal() || !_playbackPlayed || _hwdecReading)
        return;
    const std::optional<double> played = _playbackPlayed();
    // An unknown amount played stops the probe as well, and from 1 upwards the file counts as
    // started.
    if (!played || *played >= 1)
        return;
    const qint64 now = _clock().nowMs();
    // In whole milliseconds this means less than 3000: after 2999 ms it returns, after 3000 ms it
    // reads again.
    if (now - _hwdecReadAt <= kHwdecReadEveryMs - 1)
        return;
    // Both are set before the task starts, because the coroutine begins running inside the call
    // and clears the flag when it is done.
    _hwdecReadAt = now;
    _hwdecReading = true;
    _tasks.start(_readStallProbe(), "player stall probe");
}

QCoro::Task<> PlayerScreen::_readStallProbe() {
    QPointer<PlayerScreen> self(this);
    // The eight readings are asked for together and taken once all have
    // answered; each failing one reads as none. They never wait on the UI
    // thread: while the file opens, libmpv answers only after its decoders
    // and audio output are set up.
    const QString names[] = {QStringLiteral("hwdec-current"), QStringLiteral("current-ao"),
                             QStringLiteral("vo-configured"), QStringLiteral("paused-for-cache"),
                             QStringLiteral("core-idle"),     QStringLiteral("audio-pts"),
                             QStringLiteral("current-vo"),    QStringLiteral("seeking")};
    std::vector<QCoro::Task<std::optional<QString>>> reads;
    // A QCoro task starts when it is called, so this loop sends all the requests before the next
    // one waits for the first answer.
    for (const QString& name : names)
        reads.push_back(_readPropertyLater(name));
    std::vector<std::optional<QString>> values;
    // Awaited in the order of names, so values[i] belongs to names[i] whichever answer arrives
    // first.
    for (auto& read : reads)
        values.push_back(co_await std::move(read));
    if (!self)
        co_return;
    // Cleared before the _gone() test, so the flag does not stay set on a screen that was disposed
    // meanwhile.
    _hwdecReading = false;
    if (_gone())
        co_return;
    // The bindings follow the order of names by position; a property added or moved there must be
    // changed here too.
    const auto& [hwdec, ao, vo, cacheWait, coreIdle, audioPts, voName, seeking] =
        std::tie(values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]);
    // A failed reading keeps the last known decoder. The probe below is replaced as a whole, so
    // its failed readings become absent.
    if (hwdec)
        _hwdecCurrent = hwdec;
    _localStallProbe = mpvStallProbe(ao, audioPts, cacheWait, coreIdle, seeking, vo, voName, std::nullopt);
}

PlayerScreen::Json PlayerScreen::_localStallFacts() const {
    LocalStallState state;
    // An audio format that is absent or empty counts as no audio.
    state.audio = !_observedProperty(QStringLiteral("audio-params/format")).value_or(QString()).isEmpty();
    state.buffering = _player->buffering();
    state.ended = _player->completed();
    if (_lastErrorLog) {
        // Only the scrubbed, clipped line leaves the screen.
        const QString text = _lastErrorLog->text.trimmed();
        // The category is found from the full trimmed line. For the text itself, scrubbing comes
        // before clipping, since a cut could split something the scrub has to recognise.
        state.errorCategory = mpvErrorCategory(text, _lastErrorLog->prefix);
        state.errorModule = _lastErrorLog->prefix;
        state.errorText = clipForDiagnostics(scrubPlayerLogText(text));
    }
    state.position = position();
    state.foreground = _foreground();
    state.hwdec = _hwdecCurrent;
    state.durationKnown = _player->duration() > 0;
    state.playing = _player->playing();
    state.probe = _localStallProbe;
    state.video = _player->width() >= 1 && _player->height() > 0;
    // Lent by address, not copied; state is used up before this method returns.
    state.voLog = &_voLog;
    state.nowMs = _telemetryMs();
    return localStallFacts(state);
}

std::optional<QString> PlayerScreen::_idleFacts() const {
    if (_gone())
        return std::nullopt;
    // The cast gives null when there is no translation or it is of another kind, and the language
    // question then counts as not asked.
    const auto* session = dynamic_cast<const SessionTranslation*>(_translation.get());
    const bool asked = _source.autoStart || _loginResume->pending();
    return playbackIdleBy(_services.settings().autoTranslate(), asked, session && session->askingLanguage(),
                          _durationSeconds > 0, _startDeferred, translateStateName(_translate), false);
}

// Gives a cause only for a file of known length that is neither playing nor finished. The negated
// comparison also turns away a NaN duration.
std::optional<QString> PlayerScreen::_pauseFacts(double playedSeconds) const {
    if (!(_player->duration() > 0) || _player->playing() || _player->completed())
        return std::nullopt;
    const QString cause = _pauseLog.cause().value_or(QStringLiteral("other"));
    // A known cause is kept however little was played. Without one, 0.4 seconds played gives
    // never_played and 5 seconds gives other.
    if (cause == QLatin1String("other") && playedSeconds < 1)
        return QStringLiteral("never_played");
    return cause;
}

PlaybackSample PlayerScreen::_playbackSample(double position, std::optional<bool> ended) const {
    PlaybackSample sample;
    sample.foreground = _foreground();
    sample.playing = _player->playing();
    sample.position = position;
    const TranslationSession* session = _translation ? _translation->session() : nullptr;
    // A session that has a stop reason still exists but no longer counts as translating.
    sample.translating = session && !session->stopReason();
    // The caller may state the end itself; otherwise the player's own completed state is used.
    sample.ended = ended.value_or(_player->completed());
    sample.rate = _speed;
    sample.buffering = _player->buffering();
    return sample;
}

ViewingSample PlayerScreen::_viewingSample(const TranslationSession& session, double position,
                                           std::optional<bool> ended) const {
    // Translation counts as shown in each subtitle mode except the one that shows the source
    // alone.
    return sampleAt(session.windows(), _player->buffering(), ended.value_or(_player->completed()), _foreground(),
                    _player->playing(), _player->duration(), position, _speed,
                    _services.settings().subtitleMode() != SubtitleMode::source);
}

std::optional<PlayerScreen::Json> PlayerScreen::_abandonClock(const TranslationSession* session) const {
    if (_gone())
        return std::nullopt;
    // The order decides: a finished file is ended whatever else holds, and buffering counts only
    // while playing, so a paused player that is filling its cache reads as paused.
    const char* clock = _player->completed()                            ? "ended"
                        : _player->playing() && _player->buffering()     ? "buffering"
                        : _player->playing()                             ? "playing"
                                                                         : "paused";
    Json out{{"clockPlayback", clock}};
    if (session) {
        // The user's caption offset is taken off first: at position 100 with an offset of 2, the
        // gap is measured from 98.
        const double at = position() - _services.settings().captionTimeOffset(_mediaId);
        // The key is left out when no gap is found, so a reader can tell that from a gap of 0.
        if (const std::optional<int> gap = cueGapSeconds(session->windows(), session->currentWindow(), at))
            out["cueGapSec"] = *gap;
    }
    return out;
}

}  // namespace orvelle
