#pragma once
// Where live translation plugs into the player screen. The screen owns at
// most one PlayerTranslation for its media and drives it: it asks it to name
// the media, starts it once the media is open, hands it every tick and asks it
// for the cue to draw. Without one, the media plays and nothing is translated.

#include "app/captions/tracks/track_material.h"
#include "app/player/playback_source.h"
#include "ov_protocol/cue.h"

#include <QObject>
#include <QString>
#include <qcorotask.h>

#include <cstdint>
#include <optional>
#include <set>

namespace orvelle {

class TranslateAttempt;
class TranslationSession;
class ViewingTracker;

// The screen's translation state, in this order.
enum class TranslateState { preparing, needLogin, unsupported, noAudio, off, on };
// "preparing", "needLogin", ...
QString translateStateName(TranslateState state);

// What the open sequence settled about the media.
struct PlayerOpenFacts {
    PlaybackSource source;
    QString libraryKey;
    // The id the media is translated under.
    std::optional<QString> mediaId;
    double durationSeconds = 0;
    bool hasAudio = true;
    // The screen is the one shown.
    bool active = true;
    // The id resolved at open, before a track or audio choice changed it.
    std::optional<QString> baseMediaId;
    // The subtitle track translated instead of the audio; `mediaId` is its id.
    std::optional<TrackMaterial> material;
};

// The languages a drawn caption is in; empty when unknown.
struct CaptionLanguages {
    QString source;
    QString target;
};

class PlayerTranslation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PlayerTranslation() override;

    // Names the media for the service once its duration is known; nothing
    // when it cannot be named (the screen then shows it as unsupported).
    virtual QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource source, double durationSeconds,
                                                               QString viewingKey) = 0;
    // Starts translating the opened media. `automatic` marks a start the user
    // did not ask for at this moment. Answers the state to show.
    virtual QCoro::Task<TranslateState> start(PlayerOpenFacts facts, bool automatic) = 0;
    // Every tick of the screen while no stream recovery runs.
    virtual void tick(bool playing, double position) = 0;
    // The cue at the playhead, without the user's caption offset.
    virtual std::optional<Cue> cueAt(double position) const = 0;
    // The cue to draw at `position`, the playhead minus the caption offset.
    virtual std::optional<Cue> displayCueAt(double position) const = 0;
    // The window's cues are at hand here (ready or known to hold no speech).
    virtual bool windowReadyHere(std::int64_t window) const = 0;
    // Ready here, or found finished on the service by the ahead probe: what
    // the seek bar and the status line count as ready.
    virtual bool windowReady(std::int64_t window) const { return windowReadyHere(window); }
    // Every window for which windowReady answers true, so that the seek bar
    // walks what is known instead of every window of a declared duration.
    virtual std::set<std::int64_t> readyWindows() const { return {}; }
    // Every 8 ticks outside full screen: look whether the windows ahead of
    // `window` are ready. Nothing to do by default.
    virtual void probeAhead(std::int64_t window) { Q_UNUSED(window); }
    // A session is running: the caption layer is shown.
    virtual bool running() const = 0;
    // The running session's languages; nothing known by default.
    virtual CaptionLanguages captionLanguages() const { return {}; }
    // The running session, whose windows the status texts and the seek
    // marks read; none when there is none to read.
    virtual TranslationSession* session() const { return nullptr; }
    // The language pair the running session started with; none without one.
    virtual std::optional<QString> sessionLanguages() const { return std::nullopt; }
    // The screen is leaving; no call follows.
    virtual void dispose() = 0;
    // Ends the running translation, if any; the state becomes `off`.
    virtual void stop() {}
    // The report of the running translation attempt; none without one.
    virtual TranslateAttempt* attempt() const { return nullptr; }
    // Ends the attempt's report with `reason` ("stop": the player failed to
    // initialise); `dispose` ends it as "leave".
    virtual void abandonAttempt(const QString& reason) { Q_UNUSED(reason); }
    // The viewing report of the running attempt; none without one.
    virtual ViewingTracker* viewing() const { return nullptr; }
    // Ends the viewing report with `reason` and its last sample; nothing without one.
    virtual void endViewing(const QString& reason) { Q_UNUSED(reason); }

signals:
    // The cues or the session's state changed: the screen asks for the cue again.
    void changed();
    // The translation moved on its own (stopped, restarted, signed out).
    void stateChanged(orvelle::TranslateState state);
};

}  // namespace orvelle
