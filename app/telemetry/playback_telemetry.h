#pragma once
// The facts of one playback that the player screen alone can read, in the
// shape the playback and viewing reports take them: who paused (PauseLog),
// how often the video output lost its configuration (VoLog), what libmpv said
// while a local file stalled (LocalStallProbe), the samples of the player's
// state, and the pure builders of the stall facts and the idle reason.
// Times are monotonic milliseconds handed in by the caller.

#include "app/core/base/window_phase.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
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

}  // namespace orvelle
