/*
 * Turns raw player readings into the properties of the "app_playback" event. Small state machines
 * turn repeated readings into causes, counts and stall runs, while free functions parse libmpv's
 * texts and build JSON facts, leaving a reading they cannot parse out of the result. The tracker
 * passes each sample to its stall log first, then holds back while a seek settles, and only then
 * credits played seconds from the distance between two neighbouring samples. Reports are assembled
 * in one place from those totals plus the player's optional callbacks. Times must come from one
 * monotonic clock, and ending a tracker is final: later samples, seeks and reports are ignored.
 */
#include "app/telemetry/playback_telemetry.h"

#include "app/core/base/async.h"
#include "app/core/base/clock.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// Inclusive: a pause exactly 2000 ms after the request is still credited to whoever asked.
constexpr qint64 kAskedWithinMs = 2000;
constexpr double kDaySeconds = 86400;
constexpr double kTenDaysSeconds = 864000;
constexpr qint64 kDayMs = 86'400'000;
// A seek has settled once a sample lands near its target for this long, or
// after the longer wait whatever the samples say.
constexpr double kSeekNearSeconds = 2.0;
constexpr qint64 kSeekSettleMs = 750;
constexpr qint64 kSeekGiveUpMs = 3000;
// Two samples further apart than this (or closer than 1 ms) count nothing.
constexpr qint64 kSampleGapMs = 2000;
// A jump above the rate's advance plus this slack is not playing.
constexpr double kAdvanceSlackSeconds = 0.5;
// The first periodic report waits for seconds played; the later ones are spaced by clock time
// since the last periodic one.
constexpr double kFirstPeriodicSeconds = 60;
constexpr qint64 kPeriodicEveryMs = 600'000;
constexpr double kEarlyEndMarginSeconds = 10;
constexpr double kEarlyEndSlackSeconds = 3;

// Three-way reading: none means the text was absent or unknown, so callers can omit a property
// instead of reporting a false "no". The match is case-sensitive.
std::optional<bool> yesNo(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t == QLatin1String("yes"))
        return true;
    if (t == QLatin1String("no"))
        return false;
    return std::nullopt;
}

// Rounds down into 0..high, so 12.9 gives 12 and -3 gives 0. NaN and both infinities give 0, not
// `high`; this keeps the integer casts at the call sites defined.
double floorClamped(double value, double high) {
    if (!std::isfinite(value))
        return 0;
    return std::clamp(std::floor(value), 0.0, high);
}

std::string utf8(const QString& text) { return text.toStdString(); }

// Whole seconds of `ms` within 0..86400.
std::int64_t wholeSeconds(qint64 ms) { return std::clamp<qint64>(ms / 1000, 0, qint64(kDaySeconds)); }

std::optional<double> finiteNumber(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

// A newer request replaces the older one. It only becomes a cause if `playing` reports the pause
// soon enough.
void PauseLog::asked(const QString& by, qint64 nowMs) {
    _askedBy = by;
    _askedAt = nowMs;
}

void PauseLog::playing(bool isPlaying, bool visible, qint64 nowMs) {
    if (isPlaying) {
        _wasPlaying = true;
        // Resuming forgets both the old cause and the pending request, so a request made before
        // this point cannot explain a later pause. `_askedAt` may stay because the check below
        // needs both values.
        _cause.reset();
        _askedBy.reset();
        return;
    }
    // Only the change from playing to paused picks a cause. Repeated paused reports keep the first
    // one, and a player that has not played yet gets none.
    if (!_wasPlaying)
        return;
    _wasPlaying = false;
    // Asked at 10000 and paused at 11500 is 1500 ms, so the asker is the cause. Paused at 12500 it
    // is too late, and visibility decides between "other" and "background".
    if (_askedBy && _askedAt && nowMs - *_askedAt <= kAskedWithinMs)
        _cause = _askedBy;
    else
        _cause = visible ? QStringLiteral("other") : QStringLiteral("background");
}

void VoLog::note(const QString& text, qint64 nowMs) {
    const std::optional<bool> reading = yesNo(text);
    // An empty `_last` differs from any reading, so the first valid one counts as a change and
    // sets `_changedAt`.
    if (!reading || reading == _last)
        return;
    // Only yes to no is a loss, so an initial "no" is not one: the readings no, yes, yes, no give
    // one loss and three changes.
    if (_last == true && !*reading)
        ++_losses;
    _last = reading;
    _changedAt = nowMs;
}

std::optional<qint64> VoLog::sinceChange(qint64 nowMs) const {
    if (!_changedAt)
        return std::nullopt;
    return nowMs - *_changedAt;
}

LocalStallProbe mpvStallProbe(const std::optional<QString>& currentAo, const std::optional<QString>& audioPts,
                              const std::optional<QString>& pausedForCache, const std::optional<QString>& coreIdle,
                              const std::optional<QString>& seeking, const std::optional<QString>& voConfigured,
                              const std::optional<QString>& currentVo, const std::optional<QString>& wid) {
    LocalStallProbe probe;
    // An empty text means there is no audio output and gives false; an absent text leaves the
    // field unknown.
    if (currentAo)
        probe.ao = !currentAo->trimmed().isEmpty();
    probe.vo = yesNo(voConfigured);
    probe.cacheWait = yesNo(pausedForCache);
    probe.coreIdle = yesNo(coreIdle);
    probe.seeking = yesNo(seeking);
    if (audioPts) {
        bool ok = false;
        const double pts = audioPts->trimmed().toDouble(&ok);
        // This can still be NaN or infinite; `localStallFacts` drops such a value when it builds
        // the report.
        if (ok)
            probe.audioPts = pts;
    }
    if (currentVo)
        probe.voName = currentVo->trimmed();
    if (wid) {
        bool ok = false;
        const qlonglong id = wid->trimmed().toLongLong(&ok);
        // Zero and negative ids read as false, and text that is not an integer leaves the field
        // unknown.
        if (ok)
            probe.wid = id > 0;
    }
    return probe;
}

QString stallErrorModule(const QString& module) {
    // Only the part before the first slash counts, so "ffmpeg/video" is reported as "ffmpeg".
    const QString head = module.section(QLatin1Char('/'), 0, 0).trimmed().toLower();
    if (head == QLatin1String("lavf") || head == QLatin1String("demux"))
        return QStringLiteral("demux");
    if (head == QLatin1String("file") || head == QLatin1String("stream"))
        return QStringLiteral("stream");
    for (const char* own : {"vd", "ad", "vo", "ao", "cplayer", "ffmpeg"})
        if (head == QLatin1String(own))
            return head;
    return QStringLiteral("other");
}

QString stallErrorHintOf(const QString& text) {
    const QString t = text.toLower();
    // The order of these tests is the precedence. "mediacodec" also contains "codec", so tested
    // later it would be reported as the general "decoder".
    if (t.contains(QLatin1String("mediacodec")))
        return QStringLiteral("mediacodec");
    if (t.contains(QLatin1String("video_out")) || t.contains(QLatin1String("video output")))
        return QStringLiteral("vo_init");
    for (const char* word : {"surface", "egl", "opengl", "gpu context"})
        if (t.contains(QLatin1String(word)))
            return QStringLiteral("surface");
    if (t.contains(QLatin1String("codec")) || t.contains(QLatin1String("decod")))
        return QStringLiteral("decoder");
    return QStringLiteral("other");
}

QString stallVoNameOf(const QString& name) {
    const QString t = name.trimmed();
    if (t.isEmpty())
        return QStringLiteral("none");
    // A closed, case-sensitive list keeps the reported values few: "gpu-next" passes through,
    // while "GPU" becomes "other".
    for (const char* own : {"gpu", "gpu-next", "null", "mediacodec_embed", "libmpv", "none", "other"})
        if (t == QLatin1String(own))
            return t;
    return QStringLiteral("other");
}

nlohmann::ordered_json localStallFacts(const LocalStallState& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The first matching state wins: an unknown duration is "closed" even while buffering, and a
    // buffering player is "buffering" even if it also counts as playing.
    const char* state = !s.durationKnown ? "closed"
                        : s.ended        ? "ended"
                        : s.buffering    ? "buffering"
                        : s.playing      ? "playing"
                                         : "paused";
    out["stallState"] = state;
    out["stallVideo"] = s.video;
    out["stallAudio"] = s.audio;
    if (s.hwdec && !s.hwdec->isEmpty()) {
        const QString& h = *s.hwdec;
        // Only these names are reported as they are; any other non-empty decoder name becomes
        // "other".
        const bool own = h == QLatin1String("no") || h == QLatin1String("mediacodec") ||
                         h == QLatin1String("mediacodec-copy") || h == QLatin1String("videotoolbox");
        out["stallHwdec"] = own ? utf8(h) : std::string("other");
    }
    if (s.errorCategory) {
        out["stallError"] = utf8(*s.errorCategory);
        out["stallErrorFrom"] = utf8(stallErrorModule(s.errorModule));
    }
    out["stallPositionSec"] = std::int64_t(floorClamped(s.position, kDaySeconds));
    out["stallForeground"] = s.foreground;
    if (s.probe) {
        const LocalStallProbe& p = *s.probe;
        if (p.ao)
            out["stallAo"] = *p.ao;
        if (p.vo)
            out["stallVo"] = *p.vo;
        if (p.cacheWait)
            out["stallCacheWait"] = *p.cacheWait;
        if (p.coreIdle)
            out["stallCoreIdle"] = *p.coreIdle;
        // Checked here because `floorClamped` would turn a non-finite value into 0, which would
        // look like a real position.
        if (p.audioPts && std::isfinite(*p.audioPts))
            out["stallAudioPtsSec"] = std::int64_t(floorClamped(*p.audioPts, kDaySeconds));
        if (p.voName)
            out["stallVoName"] = utf8(stallVoNameOf(*p.voName));
        if (p.wid)
            out["stallWid"] = *p.wid;
        if (p.seeking)
            out["stallSeeking"] = *p.seeking;
    }
    if (s.voLog) {
        out["stallVoDrops"] = std::min(s.voLog->losses(), 99);
        // Absent until the log has seen its first valid reading, whereas the drop count is
        // reported even without a log.
        if (const std::optional<qint64> since = s.voLog->sinceChange(s.nowMs))
            out["stallVoChangedSec"] = std::int64_t(floorClamped(double(*since) / 1000.0, kDaySeconds));
    } else {
        out["stallVoDrops"] = 0;
    }
    if (s.errorCategory)
        out["stallErrorHint"] = utf8(stallErrorHintOf(s.errorText));
    return out;
}

nlohmann::ordered_json endedEarlyFacts(bool audio, const std::optional<QString>& errorCategory,
                                       const QString& errorModule, bool iframesOnly,
                                       const std::optional<QString>& mediaKind, bool video, double duration,
                                       double anchor, double position) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The I-frames-only flag takes precedence over the media kind, and any kind other than the two
    // listed leaves the key out.
    if (iframesOnly)
        out["endedKind"] = "hls_iframes";
    else if (mediaKind == QLatin1String("hls") || mediaKind == QLatin1String("progressive"))
        out["endedKind"] = utf8(*mediaKind);
    out["endedAtSec"] = std::int64_t(floorClamped(position, kTenDaysSeconds));
    out["endedFromSec"] = std::int64_t(floorClamped(anchor, kTenDaysSeconds));
    out["endedDurationSec"] = std::int64_t(floorClamped(duration, kTenDaysSeconds));
    out["endedVideo"] = video;
    out["endedAudio"] = audio;
    if (errorCategory) {
        out["endedError"] = utf8(*errorCategory);
        out["endedErrorFrom"] = utf8(stallErrorModule(errorModule));
    }
    return out;
}

nlohmann::ordered_json midStallFacts(const std::optional<QString>& bufferingState,
                                     const std::optional<QString>& cacheDuration,
                                     const std::optional<QString>& pausedForCache,
                                     const std::optional<QString>& coreIdle, const std::optional<QString>& stage,
                                     const std::optional<ParkedReads>& parked, double position,
                                     std::optional<std::chrono::milliseconds> sinceSeek,
                                     std::optional<int> upstreamPending, std::optional<int> windowWaits) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const std::optional<bool> wait = yesNo(pausedForCache))
        out["midStallCacheWait"] = *wait;
    if (const std::optional<bool> idle = yesNo(coreIdle))
        out["midStallCoreIdle"] = *idle;
    // Negative cache lengths become 0 and anything above an hour becomes 3600.
    if (const std::optional<double> cached = finiteNumber(cacheDuration))
        out["midStallCacheSec"] = std::int64_t(std::clamp(std::floor(*cached), 0.0, 3600.0));
    if (bufferingState) {
        bool ok = false;
        const qlonglong percent = bufferingState->trimmed().toLongLong(&ok);
        if (ok)
            out["midStallBufferPct"] = std::clamp<qlonglong>(percent, 0, 100);
    }
    if (stage)
        out["midStallGateway"] = utf8(*stage);
    if (windowWaits)
        out["midStallWindowWaits"] = std::clamp(*windowWaits, 0, 99);
    if (upstreamPending)
        out["midStallUpstreamPending"] = std::clamp(*upstreamPending, 0, 99);
    if (parked) {
        // Needs both a parked read and a known seek, so a missing key differs from a count of 0.
        if (!parked->reads.empty() && sinceSeek)
            out["midStallParkedAfterSeek"] = std::min(parked->parkedWithin(*sinceSeek), 99);
        // The finite check comes first because `_signedSec` maps non-finite input to 0, which
        // would read as a real lead of zero.
        if (const std::optional<double> lead = parked->minAhead(); lead && std::isfinite(*lead))
            out["midStallParkedAheadSec"] = _signedSec(*lead);
        // Positive when the gateway's playhead is ahead of the player: 120 against a position of
        // 100 gives 20.
        if (parked->playhead && std::isfinite(*parked->playhead) && std::isfinite(position))
            out["midStallPlayheadLagSec"] = _signedSec(*parked->playhead - position);
    }
    return out;
}

// Halves round away from zero, so -2.5 becomes -3.
std::int64_t _signedSec(double seconds) {
    if (!std::isfinite(seconds))
        return 0;
    return std::int64_t(std::clamp(std::round(seconds), -kDaySeconds, kDaySeconds));
}

QString playbackIdleBy(bool autoTranslate, bool asked, bool languageChoiceOpen, bool opened, bool autoSkipped,
                       const QString& status, bool deferredInactive) {
    // The checks run from strongest reason to weakest and the first match wins. With status "off",
    // no request and automatic translation disabled, the answer is "not_requested", not
    // "auto_off".
    if (languageChoiceOpen)
        return QStringLiteral("language_choice");
    if (!opened)
        return QStringLiteral("opening");
    if (status == QLatin1String("needLogin"))
        return QStringLiteral("need_login");
    if (status == QLatin1String("unsupported"))
        return QStringLiteral("unsupported");
    if (status == QLatin1String("noAudio"))
        return QStringLiteral("no_audio");
    // Must come before the test for "off", since a deferred start is reported as inactive whatever
    // the remaining status says.
    if (deferredInactive)
        return QStringLiteral("inactive");
    if (status != QLatin1String("off"))
        return QStringLiteral("other");
    if (autoSkipped)
        return QStringLiteral("skipped");
    if (!asked)
        return QStringLiteral("not_requested");
    if (!autoTranslate)
        return QStringLiteral("auto_off");
    return QStringLiteral("other");
}

// ---------------------------------------------------------------- mid-playback stalls

void MidStallLog::sample(const PlaybackSample& s, qint64 nowMs) {
    // Set only on a return from the background. As `_lastForeground` starts true, a playback that
    // stayed in front has no resume time and its facts omit it.
    if (s.foreground && !_lastForeground)
        _foregroundSince = nowMs;
    _lastForeground = s.foreground;
    // Any sample that is not a foreground buffering one ends the run, however short the
    // interruption.
    if (!s.foreground || !s.buffering || s.ended || !std::isfinite(s.position)) {
        close();
        return;
    }
    // Positions are compared exactly, so the smallest move starts a new run. The old run is closed
    // first, while its times and facts are still there to be kept.
    if (!_runPosition || s.position != *_runPosition) {
        close();
        ++_runSerial;
        _runStart = nowMs;
        _runPosition = s.position;
        _runFacts = Json::object();
        if (_foregroundSince)
            _runFacts["midStallSinceResumeSec"] = wholeSeconds(nowMs - *_foregroundSince);
        if (_seekAt)
            _runFacts["midStallSinceSeekSec"] = wholeSeconds(nowMs - *_seekAt);
        if (_seekAt && _seekDistance)
            _runFacts["midStallSeekSec"] = _signedSec(*_seekDistance);
        if (onStall)
            onStall();
    }
    _runLastAt = nowMs;
    // The `_isStall` flag makes this fire once per run, at the first sample 10 s or more after its
    // start.
    if (!_isStall && nowMs - *_runStart >= kStallAfterMs) {
        _isStall = true;
        ++_midStallRuns;
        _runFacts["midStallPaused"] = !s.playing;
        // Stored before `onProbe` runs, so the callback can already read `sinceSeek()` for this
        // stall.
        _sinceSeek = _seekAt ? std::optional<qint64>(nowMs - *_seekAt) : std::nullopt;
        if (onProbe)
            onProbe(_runSerial);
    }
}

void MidStallLog::close() {
    // A closed run is measured to its last buffering sample, not to the moment of closing: samples
    // from 1000 to 13500 give 12500 ms. Equal lengths keep the earlier stall.
    if (_runStart && _runLastAt && _isStall && *_runLastAt - *_runStart > _midStallMs) {
        _midStallMs = *_runLastAt - *_runStart;
        _longestFacts = _runFacts;
        _longestSerial = _runSerial;
    }
    _runPosition.reset();
    _runLastAt.reset();
    _runStart.reset();
    _isStall = false;
    _runFacts = Json::object();
}

void MidStallLog::seeked(qint64 nowMs, double distance) {
    // Closing first keeps the old run's facts free of the new seek, and buffering after it starts
    // a run with a new serial even at the same position.
    close();
    _seekAt = nowMs;
    _seekDistance = std::isfinite(distance) ? std::optional<double>(distance) : std::nullopt;
}

void MidStallLog::attach(int serial, const Json& facts) {
    if (!facts.is_object())
        return;
    // The serial outlives its run, so `_runStart` must confirm that the run is still open. Facts
    // for a stall that is neither open nor the longest are dropped.
    if (serial == _runSerial && _runStart)
        _runFacts.update(facts);
    else if (serial == _longestSerial && _midStallMs > 0)
        _longestFacts.update(facts);
}

MidStallLog::Json MidStallLog::props(qint64 nowMs) const {
    // An open stall is measured up to now. With 12000 ms as the longest closed one and an open one
    // begun at 50000, a call at 65000 gives 15000 and uses the open run's facts.
    const qint64 current = _runStart && _isStall ? nowMs - *_runStart : 0;
    const bool openWins = _midStallMs < current;
    const qint64 length = openWins ? current : _midStallMs;
    if (_midStallRuns == 0 || length < 1)
        return Json::object();
    Json out = Json::object();
    out["midStallMs"] = std::min(length, kDayMs);
    out["midStallRuns"] = std::min(_midStallRuns, 10000);
    out.update(openWins ? _runFacts : _longestFacts);
    return out;
}

// ---------------------------------------------------------------- the playback tracker

PlaybackTracker::PlaybackTracker(Analytics& hub, QString source, std::optional<QString> via)
    : _hub(&hub), _source(std::move(source)), _via(std::move(via)), _open(newAttemptId()) {
    _startedAt = now();
    _anchorAt = _startedAt;
}

PlaybackTracker::~PlaybackTracker() {
    if (_hub)
        _hub->delist(TelemetryRegistry::Playback, this);
}

// `_hub` empties itself when the hub is destroyed; time then stands still at the start instead of
// reading a dead clock.
qint64 PlaybackTracker::now() const { return _hub ? _hub->clock().monotonicMs() : _startedAt; }

// A fingerprint such as "73:0:2:false" that tells whether a periodic report would bring news.
// Whole seconds are used, so a fraction of a second alone does not count.
QString PlaybackTracker::totals() const {
    return QStringLiteral("%1:%2:%3:%4")
        .arg(qint64(std::floor(_playedSeconds)))
        .arg(qint64(std::floor(_translatedSeconds)))
        .arg(_seeks)
        .arg(_translated ? QStringLiteral("true") : QStringLiteral("false"));
}

void PlaybackTracker::sample(const PlaybackSample& s) {
    if (_ended)
        return;
    const qint64 at = now();
    const std::optional<PlaybackSample> previous = _lastSample;
    const std::optional<qint64> previousAt = _lastSampleAt;
    _lastSample = s;
    _lastSampleAt = at;
    // Runs before the early returns below, so stalls are tracked during a pending seek too.
    midStalls.sample(s, at);
    if (s.translating)
        _translated = true;
    if (_seekPending) {
        // Being near is not enough for short seeks; the sample must also be closer to the target
        // than to the origin. For a seek from 100 to 101, a sample at 100.2 has not landed but one
        // at 100.8 has.
        if (_seekTarget && std::abs(s.position - *_seekTarget) <= kSeekNearSeconds &&
            (!_seekFrom || std::abs(s.position - *_seekTarget) < std::abs(s.position - *_seekFrom)))
            _seekLanded = true;
        // Both waits run from the seek itself, not from the landing. The sample that settles the
        // seek is not credited either; it only serves as the starting point for the next one.
        const qint64 since = at - _seekAt.value_or(at);
        if ((_seekLanded && since >= kSeekSettleMs) || since > kSeekGiveUpMs)
            _seekPending = false;
        return;
    }
    if (!previous || !previousAt)
        return;
    const qint64 dt = at - *previousAt;
    // Both ends of the interval must qualify, so time around a pause, an end or a trip to the
    // background is not credited.
    const auto counts = [](const PlaybackSample& x) { return x.foreground && x.playing && !x.ended; };
    if (dt < 1 || dt > kSampleGapMs || !counts(*previous) || !counts(s))
        return;
    const double advance = s.position - previous->position;
    if (advance > 0 && !std::isnan(s.rate)) {
        const double rate = std::clamp(s.rate, 1.0, 4.0);
        // Credit is in media seconds: at rate 2 over 1000 ms an advance of up to 2.5 s counts,
        // while a 5 s jump is dropped whole. Rates below 1 are treated as 1.
        if (advance <= rate * double(dt) / 1000.0 + kAdvanceSlackSeconds) {
            _playedSeconds += advance;
            _anchorPosition = s.position;
            _anchorAt = at;
            _anchorRate = rate;
            if (previous->translating && s.translating)
                _translatedSeconds += advance;
        }
    }
    if (!_periodicStarted) {
        if (_playedSeconds >= kFirstPeriodicSeconds) {
            _periodicStarted = true;
            _lastPeriodicAt = at;
            _send(QStringLiteral("periodic"));
        }
    } else if (at - _lastPeriodicAt >= kPeriodicEveryMs) {
        // Moved on even if nothing is sent, so unchanged totals are looked at again only after
        // another full interval.
        _lastPeriodicAt = at;
        if (totals() != _lastTotals)
            _send(QStringLiteral("periodic"));
    }
}

void PlaybackTracker::seekIssued(double target, double origin) {
    if (_ended)
        return;
    const qint64 at = now();
    ++_seeks;
    midStalls.seeked(at, target - origin);
    // An invalid target leaves the anchor where it was, though the seek is still counted.
    markPosition(target);
    _seekTarget = target;
    _seekFrom = origin;
    // A seek to the current place has nothing to settle, so crediting continues at once.
    _seekPending = target != origin;
    _seekAt = at;
    _seekLanded = false;
}

void PlaybackTracker::markPosition(double seconds) {
    if (_ended || !std::isfinite(seconds) || seconds < 0)
        return;
    _anchorPosition = seconds;
    _anchorAt = now();
}

// Early means more is left than playback could have covered since the anchor. With 600 s in all,
// an anchor at 580 and rate 1, 20 s remain: after 12 s that exceeds 15, so the end is early; after
// 18 s it does not exceed 21.
bool PlaybackTracker::endedEarly(double durationSeconds) const {
    if (!std::isfinite(durationSeconds) || durationSeconds <= 0)
        return false;
    const double remaining = durationSeconds - _anchorPosition;
    return remaining > kEarlyEndMarginSeconds &&
           remaining > _anchorRate * double(now() - _anchorAt) / 1000.0 + kEarlyEndSlackSeconds;
}

std::optional<double> PlaybackTracker::sinceLastSeek() const {
    if (!_seekAt)
        return std::nullopt;
    return double(now() - *_seekAt) / 1000.0;
}

void PlaybackTracker::background() {
    if (_ended)
        return;
    // Sampling first brings the totals up to date; without a sampler or a sample the report still
    // goes out with the last known figures.
    if (sampler)
        if (const std::optional<PlaybackSample> s = sampler())
            sample(*s);
    _send(QStringLiteral("background"));
}

void PlaybackTracker::end(const QString& reason, const PlaybackSample& finalSample) {
    if (_ended)
        return;
    // The order matters: the last sample and the report need `_ended` still false or current
    // totals, and the report must be tracked before the flush is started.
    sample(finalSample);
    _send(QStringLiteral("end"), reason);
    _ended = true;
    if (_hub) {
        _hub->playbackEnded(this);
        _hub->tasks().start(_hub->flush(), "playback report delivery");
    }
}

void PlaybackTracker::_send(const QString& trigger, const std::optional<QString>& endReason) {
    // Remembered for every trigger, so a periodic report is also skipped when a background report
    // already carried the same totals.
    _lastTotals = totals();
    if (!_hub)
        return;
    const qint64 at = now();
    Json props = Json::object();
    props["source"] = utf8(_source);
    props["open"] = utf8(_open);
    if (_via)
        props["via"] = utf8(*_via);
    props["trigger"] = utf8(trigger);
    if (endReason)
        props["endReason"] = utf8(*endReason);
    props["elapsedMs"] = std::clamp<qint64>(at - _startedAt, 0, kDayMs);
    const std::int64_t played = std::int64_t(floorClamped(_playedSeconds, kDaySeconds));
    props["playedSeconds"] = played;
    // Capped at the played figure so that the report cannot claim more translated than played
    // seconds.
    props["translatedSeconds"] =
        _translated ? std::min(std::int64_t(floorClamped(_translatedSeconds, kDaySeconds)), played) : 0;
    props["seeks"] = std::min(_seeks, 10000);
    props["translated"] = _translated;
    if (pauseFacts)
        if (const std::optional<QString> by = pauseFacts(_playedSeconds))
            props["pauseBy"] = utf8(*by);
    if (!_translated && idleFacts)
        if (const std::optional<QString> by = idleFacts())
            props["idleBy"] = utf8(*by);
    const bool remote = _source == QLatin1String("app_player");
    // Zero here means less than one whole second played, so the report explains why playback did
    // not start: `openFacts` for "app_player", `localStall` for "local", nothing for other
    // sources. Once a second has played, only "app_player" adds its stalls.
    if (played == 0) {
        const auto& facts = remote ? openFacts : localStall;
        if (_source == QLatin1String("local") || remote)
            if (facts)
                if (const std::optional<Json> map = facts(); map && map->is_object())
                    props.update(*map);
    } else if (remote) {
        props.update(midStalls.props(at));
    }
    _hub->track(QStringLiteral("app_playback"), props);
}

}  // namespace orvelle
