#pragma once
// The player's caption feed: which cue the caption layer draws at the
// playhead (the running translation's, else the built-in demo's), the
// user's hide switch, and the room the caption keeps clear of the controls.
// It feeds the caption overlay's model; PlayerView.qml shows the layer.

#include "app/core/i18n/ui_text.h"
#include "app/extraction/demo_sample.h"
#include "app/player/player_status.h"
#include "app/player/player_translation.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <memory>
#include <optional>

namespace orvelle {

class DemoPlayback;
class PlayerScreen;
class PlayerVideoLayer;
class SubtitleOverlayModel;
class TranslationSession;
struct WindowView;

class PlayerCaptionFeed : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by its player screen")

    Q_PROPERTY(bool captionsHidden READ captionsHidden NOTIFY captionChanged)
    // The caption layer: shown while a session runs; the cue to draw at
    // `captionTime` (the playhead minus the user's caption offset).
    Q_PROPERTY(bool captionLayerVisible READ captionLayerVisible NOTIFY captionChanged)
    Q_PROPERTY(bool cueVisible READ cueVisible NOTIFY captionChanged)
    Q_PROPERTY(QString cueText READ cueText NOTIFY captionChanged)
    Q_PROPERTY(QString cueSourceText READ cueSourceText NOTIFY captionChanged)
    Q_PROPERTY(double captionTime READ captionTime NOTIFY captionTimeChanged)
    Q_PROPERTY(double captionBottomReserve READ captionBottomReserve NOTIFY captionChanged)
    Q_PROPERTY(double captionTopReserve READ captionTopReserve NOTIFY captionChanged)
    // What the caption overlay draws; fed from here.
    Q_MOC_INCLUDE("app/captions/subtitle_overlay_model.h")
    Q_PROPERTY(orvelle::SubtitleOverlayModel* captionModel READ captionModel CONSTANT)
    // The status of the caption area (also the status line's): its text
    // (empty for none) and whether it is an error.
    Q_PROPERTY(QString captionStatusText READ captionStatusText NOTIFY captionChanged)
    Q_PROPERTY(bool captionStatusError READ captionStatusError NOTIFY captionChanged)

public:
    PlayerCaptionFeed(PlayerScreen& screen, PlayerVideoLayer& layer, QObject* parent = nullptr);
    ~PlayerCaptionFeed() override;

    bool captionsHidden() const { return _hidden; }
    // Flips the user's hide switch; answers whether captions are now hidden.
    bool toggleHidden();

    bool captionLayerVisible() const;
    // The cue to draw now (none while hidden or without one) and its time:
    // what the caption overlay is fed with.
    const std::optional<Cue>& currentCue() const { return _cue; }
    bool cueVisible() const { return _cue.has_value(); }
    QString cueText() const { return _cue ? _cue->text : QString(); }
    QString cueSourceText() const { return _cue ? _cue->sourceText.value_or(QString()) : QString(); }
    double captionTime() const { return _captionTime; }
    double captionBottomReserve() const;
    double captionTopReserve() const;
    SubtitleOverlayModel* captionModel() const { return _model; }
    // The languages of the drawn caption: the session's, else the demo's.
    CaptionLanguages captionLanguages() const;
    // The built-in demo's captions are loaded and shown: signed out, no session.
    bool demoActive() const;
    // The demo clip's credit, once its captions are loaded.
    std::optional<DemoCredit> demoCredit() const;

    // The caption area's status while a session may run; before one, the
    // pre-session status.
    const std::optional<CaptionStatus>& captionStatus() const { return _status; }
    QString captionStatusText() const { return _status ? _status->text : QString(); }
    bool captionStatusError() const { return _status && _status->error; }
    std::optional<CaptionStatus> preSessionStatus() const;
    // A caption of the current session was drawn.
    bool cueShown() const { return _cueShown; }
    // The next-cue time last announced.
    std::optional<double> pausedHintCue() const { return _pausedHintCue; }
    // A translation starts: the hints of the last one are forgotten.
    void resetSessionHints(bool playing);
    // The player paused or plays again: the paused hints appear 3 s into a pause.
    void trackPausedHint(bool playing);
    // The screen is going: no paused hint is due any more.
    void stopPausedHint() { _pausedHintTimer.stop(); }

    // Works out the cue at the playhead again.
    void update();
    // Something the layer's visibility depends on changed elsewhere.
    void refresh() { emit captionChanged(); }
    // Loads the built-in demo's captions for the screen's media, if it is the demo.
    QCoro::Task<> loadDemo();
    // The sign-in changed: the demo notes a sign-in after it was shown.
    void authChanged(bool signedIn);
    // Playback reached the end of the media: the demo notes that it was watched through.
    void playbackCompleted();

signals:
    void captionChanged();
    void captionTimeChanged();

private:
    bool _gone() const;
    bool _signedIn() const;
    bool _sessionRunning() const;
    void _feedModel();
    // The session's cue at playhead `p` (without the caption offset) is up:
    // the attempt's and the viewing report hear of it.
    void _reportDrawn(const Cue& cue, double p);
    TranslationSession* _session() const;
    std::optional<CaptionStatus> _sessionStatus(const TranslationSession& session, double position);
    std::optional<QString> _silentNextCueText(const TranslationSession& session, const WindowView* current,
                                              double position);
    bool _pausedReadyHint(const TranslationSession& session, const WindowView* current, double position) const;
    bool _pausedLongEnough() const;
    DemoPlayback& _demoPlayback();
    QString _demoLanguage() const;

    PlayerScreen& _screen;
    PlayerVideoLayer& _layer;
    SubtitleOverlayModel* _model = nullptr;
    bool _hidden = false;
    std::optional<Cue> _cue;
    bool _cueIsDemo = false;
    double _captionTime = 0;
    std::unique_ptr<DemoPlayback> _demo;
    bool _demoLoading = false;
    std::optional<CaptionStatus> _status;
    bool _cueShown = false;
    std::optional<double> _pausedHintCue;
    std::optional<qint64> _pausedSince;
    QTimer _pausedHintTimer;
};

}  // namespace orvelle
