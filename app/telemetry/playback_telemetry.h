#pragma once
// The facts of one playback that the player screen alone can read, in the
// shape the playback and viewing reports take them: who paused (PauseLog),
// how often the video output lost its configuration (VoLog), what libmpv said
// while a local file stalled (LocalStallProbe), the samples of the player's
// state, and the pure builders of the stall facts and the idle reason.
// Times are monotonic milliseconds handed in by the caller; the playback
// tracker, which uses them all, reads the hub's monotonic clock.

#include "app/core/base/window_phase.h"
#include "app/telemetry/analytics.h"
#include "ov_gateway/media_gateway.h"

#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace orvelle {

// Who asked for the last pause: "user", "app", "other" or "background".
class PauseLog {
public:
    // The user's play-pause command ("user") or the application ("app").
    void asked(const QString& by, qint64 nowMs);
    // Every change of the playing state; `visible` is false while the
    // application is in the background.
    void playing(bool isPlaying, bool visible, qint64 nowMs);
    const std::optional<QString>& cause() const { return _cause; }

private:
    bool _wasPlaying = false;
    std::optional<QString> _askedBy;
    std::optional<QString> _cause;
    std::optional<qint64> _askedAt;
};

// The libmpv property "vo-configured" as it changes.
class VoLog {
public:
    // "yes" or "no" after trimming; anything else is ignored.
    void note(const QString& text, qint64 nowMs);
    std::optional<qint64> sinceChange(qint64 nowMs) const;
    int losses() const { return _losses; }

private:
    std::optional<bool> _last;
    int _losses = 0;
    std::optional<qint64> _changedAt;
};

// libmpv's state while a local file has not started to play.
struct LocalStallProbe {
    std::optional<bool> ao;
    std::optional<bool> vo;
    std::optional<bool> cacheWait;
    std::optional<bool> coreIdle;
    std::optional<bool> seeking;
    // No window-id reading exists on this platform: always none.
    std::optional<bool> wid;
    std::optional<double> audioPts;
    std::optional<QString> voName;
    bool operator==(const LocalStallProbe&) const = default;
};

// The probe of the texts of "current-ao", "audio-pts", "paused-for-cache",
// "core-idle", "seeking", "vo-configured", "current-vo" and a window id.
LocalStallProbe mpvStallProbe(const std::optional<QString>& currentAo, const std::optional<QString>& audioPts,
                              const std::optional<QString>& pausedForCache, const std::optional<QString>& coreIdle,
                              const std::optional<QString>& seeking, const std::optional<QString>& voConfigured,
                              const std::optional<QString>& currentVo, const std::optional<QString>& wid);

// One reading of the player for the playback report.
struct PlaybackSample {
    bool foreground = false;
    bool playing = false;
    bool translating = false;
    bool ended = false;
    bool buffering = false;
    double position = 0;
    double rate = 1;
    bool operator==(const PlaybackSample&) const = default;
};

// One reading of the player and the session's window for the viewing report.
struct ViewingSample {
    bool foreground = false;
    bool playing = false;
    bool translationShown = false;
    bool buffering = false;
    bool ended = false;
    double position = 0;
    double rate = 1;
    std::int64_t window = 0;
    std::optional<WindowPhase> phase;
    bool hasCues = false;
    bool showingCue = false;
    bool covered() const { return (phase == WindowPhase::ready && hasCues) || phase == WindowPhase::noSpeech; }
    bool missing() const { return !covered(); }
    bool operator==(const ViewingSample&) const = default;
};

// What the player knows while a local file stalls.
struct LocalStallState {
    bool audio = false;
    bool buffering = false;
    bool ended = false;
    std::optional<QString> errorCategory;
    QString errorModule;
    QString errorText;
    double position = 0;
    bool foreground = false;
    std::optional<QString> hwdec;
    bool durationKnown = false;
    bool playing = false;
    std::optional<LocalStallProbe> probe;
    bool video = false;
    const VoLog* voLog = nullptr;
    qint64 nowMs = 0;
};

// "stallState", "stallVideo", "stallAudio", "stallHwdec", "stallError",
// "stallErrorFrom", "stallPositionSec", "stallForeground", the probe's
// "stallAo" … "stallSeeking", "stallVoDrops", "stallVoChangedSec",
// "stallErrorHint"; each only where the state knows it.
nlohmann::ordered_json localStallFacts(const LocalStallState& state);

// "demux", "stream", "vd", "ad", "vo", "ao", "cplayer", "ffmpeg" or "other".
QString stallErrorModule(const QString& module);
// "mediacodec", "vo_init", "surface", "decoder" or "other".
QString stallErrorHintOf(const QString& text);
// The output's name, "none" or "other".
QString stallVoNameOf(const QString& name);

// Why a playback runs untranslated: "language_choice", "opening",
// "need_login", "unsupported", "no_audio", "inactive", "skipped",
// "not_requested", "auto_off" or "other".
QString playbackIdleBy(bool autoTranslate, bool asked, bool languageChoiceOpen, bool opened, bool autoSkipped,
                       const QString& status, bool deferredInactive);

// The early end of a stream: "endedKind", "endedAtSec", "endedFromSec",
// "endedDurationSec", "endedVideo", "endedAudio", "endedError",
// "endedErrorFrom". `mediaKind` is "hls" or "progressive" (else no kind).
nlohmann::ordered_json endedEarlyFacts(bool audio, const std::optional<QString>& errorCategory,
                                       const QString& errorModule, bool iframesOnly,
                                       const std::optional<QString>& mediaKind, bool video, double duration,
                                       double anchor, double position);

// libmpv's and the gateway's state during a stall in the middle of playback:
// "midStallCacheWait", "midStallCoreIdle", "midStallCacheSec",
// "midStallBufferPct", "midStallGateway", "midStallWindowWaits",
// "midStallUpstreamPending", "midStallParkedAfterSeek",
// "midStallParkedAheadSec", "midStallPlayheadLagSec"; the texts are those of
// "cache-buffering-state", "demuxer-cache-duration", "paused-for-cache" and
// "core-idle".
nlohmann::ordered_json midStallFacts(const std::optional<QString>& bufferingState,
                                     const std::optional<QString>& cacheDuration,
                                     const std::optional<QString>& pausedForCache,
                                     const std::optional<QString>& coreIdle, const std::optional<QString>& stage,
                                     const std::optional<ParkedReads>& parked, double position,
                                     std::optional<std::chrono::milliseconds> sinceSeek,
                                     std::optional<int> upstreamPending, std::optional<int> windowWaits);

// Seconds rounded to the nearest integer within -86400..86400.
std::int64_t _signedSec(double seconds);

// The longest stall in the middle of playback: a run of foreground buffering
// at one position that lasted 10 s, with the state the player read of it.
class MidStallLog {
public:
    using Json = nlohmann::ordered_json;
    static constexpr qint64 kStallAfterMs = 10'000;

    // Told when a run begins (the player notes the gateway's open counters)
    // and when a run became a stall (given its serial; the player reads its
    // state and hands it to `attach`). Remote sources only.
    std::function<void()> onStall;
    std::function<void(int serial)> onProbe;

    void sample(const PlaybackSample& s, qint64 nowMs);
    void seeked(qint64 nowMs, double distance);
    // Adds facts to the stall of `serial`: the open run, else the longest
    // closed one, so that a late answer still lands on its stall.
    void attach(int serial, const Json& facts);
    // "midStallMs", "midStallRuns" and the facts of the longer of the open
    // stall and the longest closed one; empty without a stall.
    Json props(qint64 nowMs) const;

    int runs() const { return _midStallRuns; }
    int runSerial() const { return _runSerial; }
    qint64 longestMs() const { return _midStallMs; }
    // From the last seek to the moment the current run became a stall.
    std::optional<qint64> sinceSeek() const { return _sinceSeek; }

private:
    void close();

    int _midStallRuns = 0;
    int _runSerial = 0;
    std::optional<qint64> _runStart;
    std::optional<qint64> _runLastAt;
    std::optional<qint64> _foregroundSince;
    std::optional<qint64> _seekAt;
    std::optional<double> _runPosition;
    std::optional<double> _seekDistance;
    std::optional<qint64> _sinceSeek;
    bool _isStall = false;
    bool _lastForeground = true;
    Json _runFacts = Json::object();
    qint64 _midStallMs = 0;
    int _longestSerial = 0;
    Json _longestFacts = Json::object();
};

// One playback of the player screen, from the open to leaving it: the
// seconds really played in front (and translated), the user's seeks, why it
// paused or stayed untranslated, and its stalls, sent as "app_playback" once
// 60 s played, then every 10 minutes while the figures change, when the
// application goes to the background and at the end. Made and listed by the
// hub (`Analytics::startPlayback`); times are the hub's monotonic clock.
class PlaybackTracker : public BackgroundReport {
public:
    using Json = nlohmann::ordered_json;

    PlaybackTracker(Analytics& hub, QString source, std::optional<QString> via);
    ~PlaybackTracker() override;

    void sample(const PlaybackSample& s);
    void seekIssued(double target, double origin);
    void markPosition(double seconds);
    void translationStarted() { _translated = true; }
    // Whether an end at `durationSeconds` came before the media's end.
    bool endedEarly(double durationSeconds) const;
    // Takes a last sample and reports with the trigger "background".
    void background();
    void backgrounded() override { background(); }
    // The last sample and the report with the reason ("completed", "leave");
    // then off the hub's list and the hub's pending events on their way.
    void end(const QString& reason, const PlaybackSample& finalSample);

    // Providers of the player; each may be unset.
    std::function<std::optional<PlaybackSample>()> sampler;
    std::function<std::optional<Json>()> openFacts;
    std::function<std::optional<Json>()> localStall;
    std::function<std::optional<QString>(double playedSeconds)> pauseFacts;
    std::function<std::optional<QString>()> idleFacts;
    MidStallLog midStalls;

    const QString& source() const { return _source; }
    const QString& open() const { return _open; }
    double playedSeconds() const { return _playedSeconds; }
    double translatedSeconds() const { return _translatedSeconds; }
    int seeks() const { return _seeks; }
    bool translated() const { return _translated; }
    bool ended() const { return _ended; }
    bool seekPending() const { return _seekPending; }
    double anchorPosition() const { return _anchorPosition; }
    double anchorRate() const { return _anchorRate; }
    // Seconds since the last user seek, when there was one.
    std::optional<double> sinceLastSeek() const;

private:
    qint64 now() const;
    QString totals() const;
    void _send(const QString& trigger, const std::optional<QString>& endReason = std::nullopt);

    QPointer<Analytics> _hub;
    QString _source;
    std::optional<QString> _via;
    QString _open;
    qint64 _startedAt = 0;
    double _playedSeconds = 0;
    double _translatedSeconds = 0;
    int _seeks = 0;
    bool _translated = false;
    std::optional<PlaybackSample> _lastSample;
    std::optional<qint64> _lastSampleAt;
    bool _ended = false;
    bool _periodicStarted = false;
    qint64 _lastPeriodicAt = 0;
    QString _lastTotals;
    bool _seekLanded = false;
    bool _seekPending = false;
    std::optional<qint64> _seekAt;
    std::optional<double> _seekTarget;
    std::optional<double> _seekFrom;
    double _anchorPosition = 0;
    qint64 _anchorAt = 0;
    double _anchorRate = 1;
};

}  // namespace orvelle
