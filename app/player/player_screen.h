#pragma once
// The player screen's controller: one media played through its own libmpv
// player, from the boot (libmpv properties, listeners) and the open sequence
// (open, duration, resume point, media id, tick) to the ordered tear-down;
// the playback commands; full screen and leaving. PlayerView.qml draws it.
//
// Two models hang off it: the video layer's (gestures, feedback bubble,
// auto-hiding controls; PlayerVideoLayer) and the caption feed
// (PlayerCaptionFeed). Live translation plugs in through PlayerTranslation.

#include "app/auth/login_resume.h"
#include "app/core/base/request_counter.h"
#include "app/core/base/task_scope.h"
#include "app/player/desktop_player_page.h"
#include "app/player/origin_player.h"
#include "app/player/playback_source.h"
#include "app/player/player_tracks.h"
#include "app/player/player_caption_feed.h"
#include "app/player/player_panel_callbacks.h"
#include "app/player/player_source_choice_guard.h"
#include "app/player/source_picker.h"
#include "app/player/player_status_card.h"
#include "app/player/player_translation.h"
#include "app/player/player_video_layer.h"
#include "app/player/playback_advance.h"
#include "app/player/stream_recovery.h"
#include "app/player/seek_marks.h"
#include "app/telemetry/failure_scenes.h"
#include "app/telemetry/playback_telemetry.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QImage;
class QQuickItem;
class QTemporaryDir;

namespace orvelle {

class Clock;
class DesktopSubtitlePanel;
class PlayerStatusLine;
class PlayerWholeVideo;
class RequestCounter;
class ScreenServices;
enum class AppLifecycleState;
class LocalMediaHandle;
class SubtitleOverlayModel;
class PlayerOpenReport;
class TranslationSession;
struct PendingFix;
struct Snapshotter;
class UiFriction;

enum class VideoFit { contain, cover, fill };
// "fit", "fill", "stretch"
QString videoFitName(VideoFit fit);
std::optional<VideoFit> videoFitFromName(const QString& name);

// The window the screen plays in. The desktop shell hands in its own calls;
// by default they act on nothing.
struct PlayerWindowHooks {
    std::function<void(bool on)> setFullscreen;
    // The video's title, or nothing to give the window back its own title.
    std::function<void(std::optional<QString> title)> setTitle;
};

struct PlayerScreenOptions {
    // True while this player's tab is the one shown.
    bool active = true;
    // Display title; else the local file name, or the page's host.
    std::optional<QString> title;
    // The web page the media came from, for a page source.
    std::optional<QString> pageUrl;
    // How the file was opened ("sample" for the demo sample), for telemetry.
    QString tabVia;
    // A start position that replaces the library's resume position.
    std::optional<std::chrono::milliseconds> startAt;
    // Leaves the player (the shell turns the tab back into a start tab).
    std::function<void()> onExit;
    // Lets the user pick the file again after it went missing; none: the
    // status card offers no such button.
    std::function<void()> pickAgain;
    PlayerWindowHooks window;
    // Shows a short notice in a snack bar; none: notices are dropped.
    std::function<void(const QString& text)> showSnack;
    // The dialog for a subtitle file to import; none: the import fails.
    SubtitleFilePicker pickSubtitleFile;
    // Shows the caption source picker's rows, answers the chosen one; the
    // picker's sheet when none.
    std::function<QCoro::Task<std::optional<int>>(QQuickItem* context, QList<SourcePickerRow> rows)>
        showSourcePicker;

    // Shows the notice that a newer version fixes the failure just reported
    // (the shell's snack bar); none: such fixes are not taken.
    std::function<void(const PendingFix& pending)> showFailureFix;
    // A page source's take-over: told true when the media cannot be played
    // here and false once it plays; and, for a stream lost after 30 s of
    // playback, where to go on from on the page.
    std::function<void(bool unplayable)> onTakeOverPlayable;
    std::function<void(double at)> onTakeOverStreamLost;
    // Makes the screen's translation; none: nothing is translated.
    std::function<std::unique_ptr<PlayerTranslation>(class PlayerScreen&)> translation;
    // The controls hide this long after the last activity while playing.
    std::chrono::milliseconds hideDelay{4000};
    // Single and double clicks are told apart within this interval.
    std::chrono::milliseconds clickInterval{300};
    // The open waits at most this long for the video view's render context.
    std::chrono::milliseconds videoSurfaceWait{5000};
    // What the sign-in resume measures with; the system clock when none.
    Clock* clock = nullptr;
    // Whether the whole-video run the screen is attached to is running (the
    // shell marks the tab with it); none: nobody is told.
    std::function<void(bool running)> onWholeVideoRun;
    // The tab's snapshot slot: the screen puts its way to picture the current
    // frame there while it lives; none: nobody asks.
    std::shared_ptr<Snapshotter> snapshotter;
};

class PlayerScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the player's host")

    Q_PROPERTY(orvelle::MpvPlayer* player READ mpv CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ durationSeconds NOTIFY openChanged)
    Q_PROPERTY(bool opened READ opened NOTIFY openChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(bool pictureUndecodable READ pictureUndecodable NOTIFY pictureUndecodableChanged)
    Q_PROPERTY(QString undecodableTitle READ undecodableTitle CONSTANT)
    Q_PROPERTY(QString undecodableHint READ undecodableHint CONSTANT)
    Q_PROPERTY(QString translateState READ translateStateText NOTIFY translateStateChanged)
    Q_PROPERTY(bool fullscreen READ fullscreen NOTIFY fullscreenChanged)
    Q_PROPERTY(QString fit READ fitName NOTIFY fitChanged)
    Q_PROPERTY(double speed READ speed NOTIFY speedChanged)
    Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
    Q_PROPERTY(bool muted READ muted NOTIFY volumeChanged)
    Q_PROPERTY(QString libraryLabel READ libraryLabel CONSTANT)
    // The video layer's model: gestures, the feedback bubble, the controls' visibility.
    Q_PROPERTY(orvelle::PlayerVideoLayer* videoLayer READ videoLayer CONSTANT)
    // The caption feed: the caption layer and what its overlay draws.
    Q_PROPERTY(orvelle::PlayerCaptionFeed* captionFeed READ captionFeed CONSTANT)
    // The desktop page: panel, control bar, menus, keys and the column's snack bars.
    Q_PROPERTY(orvelle::DesktopPlayerPage* page READ page CONSTANT)
    // The seek bar's marks: maps with "start", "end" (seconds) and "ready".
    Q_PROPERTY(QVariantList seekMarks READ seekMarksValue NOTIFY marksChanged)
    // The status card of the side panel.
    Q_PROPERTY(orvelle::PlayerStatusCard* statusCard READ statusCard CONSTANT)
    // The desktop asks for animations (the seek bar's pulse).
    Q_PROPERTY(bool animationsEnabled READ animationsEnabled CONSTANT)
    // The view that draws the screen: where its questions are shown.
    Q_PROPERTY(QQuickItem* viewItem READ viewItem WRITE setViewItem NOTIFY viewItemChanged)
    Q_PROPERTY(int sourceRevision READ sourceRevision NOTIFY sourceRevisionChanged)

public:
    PlayerScreen(ScreenServices& services, PlaybackSource source, PlayerScreenOptions options = {},
                 QObject* parent = nullptr);
    ~PlayerScreen() override;

    // The ordered tear-down; runs once (also from the destructor). Its end
    // cancels the work the screen started.
    Q_INVOKABLE void dispose();
    bool disposed() const { return _disposed; }
    // The work the screen and the pieces it is built from start without
    // awaiting it; whoever tears the screen down may await it.
    TaskScope& tasks() { return _tasks; }

    OriginPlayer& player() const { return *_player; }
    MpvPlayer* mpv() const { return _player.get(); }
    const PlaybackSource& source() const { return _source; }
    ScreenServices& services() const { return _services; }
    const RuntimePolicy& operationPolicy();
    const QString& libraryKey() const { return _libraryKey; }
    const std::optional<QString>& pageUrl() const { return _options.pageUrl; }
    QString title() const;
    QString libraryLabel() const;
    PlayerTranslation* translation() const { return _translation.get(); }
    // The screen's UI-friction session (ended, not gone, after the tear-down).
    UiFriction* friction() const { return _friction.get(); }
    // The open report of the opened video.
    PlayerOpenReport& openReport() const { return *_openReport; }
    // The site of the page a remote source came from; none for a local file.
    std::optional<QString> _pageSiteHost() const;

    double position() const;
    double durationSeconds() const { return _durationSeconds; }
    bool opened() const { return _durationSeconds > 0; }
    bool playing() const;
    QString errorText() const { return _errorText.value_or(QString()); }
    TranslateState translateState() const { return _translate; }
    QString translateStateText() const { return translateStateName(_translate); }
    std::optional<QString> mediaId() const { return _mediaId; }
    std::optional<std::chrono::milliseconds> resumeAt() const { return _resumeAt; }
    bool hasAudio() const { return _hasAudio; }
    // Subtitle tracks: what is translated instead of the audio, if anything.
    const PlayerTracks& tracks() const { return _tracks; }
    const std::optional<QString>& baseMediaId() const { return _baseMediaId; }
    std::optional<QString> actualSourceLanguage() const;
    QString routeMaterial() const;
    bool canTurnOn() const;
    // An automatic start was skipped because the track could not be rebuilt.
    bool startDeferred() const { return _startDeferred; }
    // Before a start: re-applies a changed declared language of the video to
    // the translated track. False when the track cannot be rebuilt: then
    // translation has stopped and the user was told.
    bool refreshEmbeddedLanguage(bool automatic);
    bool sourcesSettled() const { return _sourcesSettled; }
    // What a translation start is built from, as the screen knows it now.
    PlayerOpenFacts translationFacts() const;
    int ticks() const { return _ticks; }
    bool ticking() const { return _tickTimer && _tickTimer->isActive(); }
    // The player's libmpv cache directory ("ov-mpv-cache…"), once made.
    QString cacheDir() const;
    // The current frame as libmpv decoded it; a null image when there is
    // none (nothing decoded yet, no picture, or the player is gone).
    QImage snapshot() const;

    bool fullscreen() const { return _fullscreen; }
    VideoFit fit() const { return _fit; }
    QString fitName() const { return videoFitName(_fit); }
    double speed() const { return _speed; }
    double volume() const { return _volume; }
    bool muted() const { return _muted; }
    QQuickItem* viewItem() const;
    void setViewItem(QQuickItem* item);

    PlayerVideoLayer* videoLayer() const { return _layer.get(); }
    PlayerCaptionFeed* captionFeed() const { return _captions.get(); }
    DesktopPlayerPage* page() const { return _page.get(); }
    bool active() const { return _options.active; }

    // Shorthands for the video layer's state.
    bool controlsVisible() const { return _layer->controlsVisible(); }
    bool bubbleVisible() const { return _layer->bubbleVisible(); }
    QString bubbleText() const { return _layer->bubbleText(); }
    QString bubbleDetail() const { return _layer->bubbleDetail(); }
    std::optional<double> dragTarget() const { return _layer->dragTarget(); }
    double layerWidth() const { return _layer->layerWidth(); }

    // Shorthands for the caption feed's state.
    bool captionsHidden() const { return _captions->captionsHidden(); }
    bool captionLayerVisible() const { return _captions->captionLayerVisible(); }
    bool cueVisible() const { return _captions->cueVisible(); }
    QString cueText() const { return _captions->cueText(); }
    QString cueSourceText() const { return _captions->cueSourceText(); }
    double captionTime() const { return _captions->captionTime(); }
    double captionBottomReserve() const { return _captions->captionBottomReserve(); }
    SubtitleOverlayModel* captionModel() const { return _captions->captionModel(); }
    bool demoActive() const { return _captions->demoActive(); }

    // Playback commands. `via` names the input: "button", "key", "double_click", "bar", "swipe", "mouse".
    Q_INVOKABLE void seekBy(int seconds, const QString& via = QStringLiteral("button"));
    // The bookkeeping of every user seek; answers the normalised target, which the caller seeks to.
    double userSeek(double target, const QString& via, std::optional<double> from = std::nullopt);
    Q_INVOKABLE void playOrPause();
    void pauseByApp();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void setVolume(double volume, bool flash = false);
    void applyFit(VideoFit fit);
    Q_INVOKABLE void applyFitName(const QString& name);
    Q_INVOKABLE void applySpeed(double rate);
    Q_INVOKABLE void toggleCaptions();

    // Screen commands.
    Q_INVOKABLE void setFullscreen(bool on, bool user = true, const QString& via = QStringLiteral("button"));
    // A back request: leaves full screen when it is on, else leaves the player.
    Q_INVOKABLE void back();
    Q_INVOKABLE void backToLibrary(const QString& via = QStringLiteral("button"));
    void leave();

    // The video layer's pointer input, in layer coordinates.
    void pointerDown(int pointer, QPointF position, Qt::MouseButtons buttons) {
        _layer->pointerDown(pointer, position, buttons);
    }
    void pointerMove(int pointer, QPointF position) { _layer->pointerMove(pointer, position); }
    void pointerUp(int pointer, QPointF position) { _layer->pointerUp(pointer, position); }
    void pointerCancel(int pointer) { _layer->pointerCancel(pointer); }
    void pointerHovered() { _layer->pointerHovered(); }
    void setLayerWidth(double width) { _layer->setLayerWidth(width); }

    // The seek bar: its marks (the windows seen ready this session, found
    // ready by the ahead probe or prepared, then those being made), the
    // status of a point of the timeline (none without a session) and its
    // hover text.
    const std::vector<SegmentMark>& marks() const { return _marks; }
    QVariantList seekMarksValue() const;
    bool animationsEnabled() const { return _animationsEnabled; }
    PlayerStatusCard* statusCard() const { return _statusCard.get(); }
    std::optional<QString> seekStatus(double seconds) const;
    Q_INVOKABLE QString seekHoverLabel(double seconds) const;
    // A press or drag on the bar previews its target (undefined: it ended);
    // the release seeks once.
    Q_INVOKABLE void previewSeek(const QVariant& target);
    Q_INVOKABLE void seekFromBar(double target);

    // What the translate chip reads and does.
    std::optional<WindowPhase> currentWindowPhase() const;
    bool signingIn() const;
    // The sign-in action of the status card and the chip: signs in, then
    // starts the translation and puts playback back as it was.
    void signInToTranslate();
    void startTranslationByUser();
    // The caption panel (player_subtitle_sheet.cpp): opens it for the user,
    // the side panel outside full screen and the subtitle sheet in it.
    void openSubtitleSheet();
    // True while this screen's subtitle sheet is up in full screen.
    bool sheetOpen() const { return _sheetOpen; }
    // The getters and actions the panel reads and drives the player with.
    PlayerPanelCallbacks panelCallbacks();
    // The menu's export command: shows the side panel, whose export starts.
    void exportFromMenu();
    RequestCounter* exportRequests() const { return _exportRequests; }
    // Ends translation; "switch" when another source or language replaces it.
    void stopTranslation(const QString& reason = QStringLiteral("stop"));
    int startGeneration() const { return _startGeneration; }
    int languageGeneration() const { return _languageGeneration; }
    // The language pair a running session must match: "<target>|<declared source>".
    QString languages() const;

    // Caption sources (player_sources.cpp): the picker, its rows now, and the
    // label of the current source.
    void showSourcePicker();
    QList<SourcePickerRow> sourcePickerRowsNow() const;
    std::optional<QString> captionSourceLabel() const;
    // The remembered source could not be used at open: the picker says so.
    bool offerSourceChoice() const { return _offerSourceChoice; }

    // Audio tracks (player_audio_tracks.cpp): the real ones the player lists
    // now, else those it listed last; the user's pick of one in the more sheet.
    QList<MpvTrack> audioTracks() const;
    void onAudioChoice(const MpvTrack& track);
    // The first real video and audio track libmpv reported.
    const std::optional<MpvTrack>& videoTrack() const { return _videoTrack; }
    const std::optional<MpvTrack>& audioTrack() const { return _audioTrack; }
    // The audio track the user chose, and the one libmpv chose by itself.
    const std::optional<QString>& audioChoice() const { return _audioChoice; }
    const std::optional<QString>& defaultAudioTrack() const { return _defaultAudioTrack; }
    // Advances at every change of the media id or the translated material.
    int sourceRevision() const { return _sourceRevision; }

    // Reports the use of a control (action, optional option): the
    // "app_control" event and the friction counts.
    void control(const QString& action, std::optional<QString> option = std::nullopt);

    // ---------------------------------------------------------------- stalls and failures
    // (player_stalls.cpp, player_failure_reports.cpp, undecodable_video.cpp)
    using Json = nlohmann::ordered_json;
    // Closes a running stall: "player_stall" when it lasted 1000 ms or more;
    // `ended` is false when the screen closes during it.
    void _markStall(bool ended);
    // On every playback tick: a local file that has played nothing is read
    // for its decoder and output state, at most once every 3 s.
    void _readHwdecWhileStalled();
    // The providers of the playback, viewing and attempt reports.
    Json _localStallFacts() const;
    std::optional<QString> _idleFacts() const;
    std::optional<QString> _pauseFacts(double playedSeconds) const;
    PlaybackSample _playbackSample(double position, std::optional<bool> ended = std::nullopt) const;
    ViewingSample _viewingSample(const TranslationSession& session, double position,
                                 std::optional<bool> ended = std::nullopt) const;
    std::optional<Json> _abandonClock(const TranslationSession* session) const;
    // The viewing report of the running attempt (player_viewing.cpp): the
    // tick's sample, a user seek, and its end with "switch", "stop", "leave"
    // or "completed" (the friction counts are flushed at every end).
    void _sampleViewing(double position);
    void _viewingSeek(double target, double from);
    void _endViewing(const QString& reason);
    // The open report's facts of a local file: size, duration and codecs.
    QCoro::Task<Json> _localFileFacts(QString path);
    // "app_playback_failed", at most once per key (the once key, else the stage).
    void _trackPlaybackFailed(const QString& stage, const QString& errorName, bool durationKnown,
                              std::optional<QString> onceKey = std::nullopt, Json extra = Json::object());
    static std::optional<QString> _trackCodec(const std::optional<QString>& codec,
                                              const std::function<QString(const QString&)>& mapping);
    // The played seconds of the playback report for this screen; none while
    // it has none. The report's owner installs it.
    void setPlaybackPlayed(std::function<std::optional<double>()> played) { _playbackPlayed = std::move(played); }
    const std::optional<QString>& hwdecCurrent() const { return _hwdecCurrent; }
    const std::optional<LocalStallProbe>& localStallProbe() const { return _localStallProbe; }
    PauseLog& pauseLog() { return _pauseLog; }
    VoLog& voLog() { return _voLog; }
    // The error banner's close button.
    Q_INVOKABLE void closeErrorBanner();
    // The picture cannot be decoded: sound only, with a notice over the video.
    bool pictureUndecodable() const { return _pictureUndecodable; }
    bool audioOnlyReloading() const { return _audioOnlyReloading; }
    QString undecodableTitle() const;
    QString undecodableHint() const;

    // ---------------------------------------------------------------- remote sources
    // (player_stream_recovery.cpp, player_remote_facts.cpp)
    // The gateway address a page source plays from; none for a local file.
    const std::optional<QUrl>& gatewayUrl() const { return _gatewayUrl; }
    bool streamLost() const { return _streamLost; }
    bool recovering() const { return bool(_recovery); }
    const StreamRecoveryBudget& recoveryBudget() const { return _recoveryBudget; }
    bool openSlow() const { return _openSlow; }
    // The status card's retry: a manual recovery of a lost stream.
    void _retryStream();
    std::optional<Json> _openFacts() const;
    std::optional<OpenCounts> _markMidStall();
    void _probeMidStall(int stallNumber);
    void _onOpenSlow();
    bool _endedEarly();
    bool _openFailedFromPage() const;
    void _markTakeOverUnplayable();
    // Background milliseconds before now, and whether the gateway was bound
    // again while the application was hidden.
    std::pair<qint64, bool> _streamLossFacts() const;
    bool _openInterruptedByBackground() const;

    // ---------------------------------------------------------------- playback report
    // (player_playback_report.cpp)
    // The report of this open's playback; none before the open and after its end.
    PlaybackTracker* playbackTracker() const { return _playback.get(); }
    void _startPlayback();
    // On every playback tick: a new report when played again after the end,
    // then a sample at `position`.
    void _samplePlayback(double position);
    void _markPlaybackPosition(double position);
    void _playbackTranslationStarted();
    // Ends the report with a last sample ("completed" or "leave"); once.
    void _endPlayback(const QString& reason);
    // The hub's monotonic clock, which the pause and video-output logs read.
    qint64 _telemetryMs() const;

    // The screen that holds the window's full screen and title, if any.
    static PlayerScreen* windowOwner();

    // Whole-video preparation, the side panel with its status line, and the
    // menu's translation toggle (player_whole_video.cpp, player_side_panel.cpp).
    PlayerWholeVideo* wholeVideo() const { return _whole.get(); }
    PlayerStatusLine* statusLine() const { return _statusLine.get(); }
    RequestCounter* aiToggleRequests() const { return _aiToggleRequests.get(); }
    // Outside full screen: shows the panel, whose switch then flips; in full
    // screen: starts or stops translation here.
    void toggleAiFromMenu();

signals:
    void positionChanged();
    void openChanged();
    void playingChanged();
    void errorTextChanged();
    void translateStateChanged();
    void fullscreenChanged();
    void fitChanged();
    void speedChanged();
    void volumeChanged();
    void viewItemChanged();
    // A control was used: the hook of the telemetry that counts controls.
    void controlUsed(const QString& action, const QString& option);
    // Progress was written to the library.
    void progressSaved();
    // The open sequence came to its end (with or without a duration).
    void openFinished();
    void marksChanged();
    // The chip asks for the subtitle sheet.
    void subtitleSheetRequested();
    void pictureUndecodableChanged();
    // The audio-only reload came to its end.
    void audioOnlyReloadDone();
    void sourceRevisionChanged();
    void sheetOpenChanged();

private:
    QCoro::Task<> _boot();
    QCoro::Task<> _open();
    QCoro::Task<bool> _openStep();
    QCoro::Task<bool> _awaitVideoSurface();
    QCoro::Task<bool> _hasAudioTrack();
    QCoro::Task<> _readTextTracks();
    QString _declaredSourceLanguage() const;
    void _showSnack(const QString& text);
    QCoro::Task<> _startTranslation(bool automatic);
    void _onBootError(std::exception_ptr error);
    void _routeError(const QString& text);
    void _onLog(const QString& prefix, const QString& level, const QString& text);
    // Sign-in, sign-out or a new session: the running translation stops at
    // once (its client stack is closed); signed out, the screen waits for a
    // sign-in.
    void _onAuthSessionChanged();
    // Any change of the sign-in service: a pending gate resumes, or a screen
    // that waited for a sign-in starts translating.
    void _onAuth();
    void _initializationFailed(const QString& stage, std::optional<QString> error = std::nullopt);
    void _tick();
    void _saveProgress();
    void _startPlaybackTicker();
    void _loadDesktopVolume();
    void _applySystemUi(std::optional<bool> forFullscreen = std::nullopt);
    void _leaveImmersive();
    void _refreshMarks();
    void _refreshStatusCard();
    void _onCardButton(CardButton button);
    void _setTranslate(TranslateState state);
    void _setErrorText(std::optional<QString> text);
    bool _gone() const;
    bool _signedIn() const;

    // Sign-in resume (player_login_resume.cpp): the gate before a sign-in
    // for translation, the translation's start once signed in and the replay
    // of the playback the sign-in interrupted.
    struct LoginGate {
        qint64 at = 0;
        LoginPlayback playback;
    };
    QCoro::Task<> _login();
    // Translation waits for a sign-in the user has not started yet.
    bool _needsSignIn() const;
    void _startAfterLogin();
    QCoro::Task<> _resumeAfterLogin();
    QCoro::Task<std::optional<QString>> _replayAfterLogin(std::optional<LoginGate> gate);
    QCoro::Task<bool> _seekForReplay(double seconds);
    void _watchLifecycle();
    Clock& _clock() const;
    QString _sourceName() const;
    bool _inFront() const;
    bool _playbackBlocked() const;
    // Shared with a sign-in that outlives the screen: it still reports "left".
    std::shared_ptr<LoginResume> _loginResume;
    LoginForeground _loginForeground;
    std::optional<LoginGate> _loginPending;
    std::optional<qint64> _hiddenAt;
    // The open sequence came to its end with the media open.
    bool _opened = false;
    // An automatic start after a sign-in is under way: the service's
    // further changes (the account arriving) start no second one.
    bool _startingAfterLogin = false;
    QMetaObject::Connection _lifecycleListener;

    ScreenServices& _services;
    PlaybackSource _source;
    PlayerScreenOptions _options;
    std::unique_ptr<OriginPlayer> _player;
    std::optional<RuntimePolicy> _policy;
    QString _libraryKey;
    QString _viewingKey;
    bool _disposed = false;
    TaskScope _tasks{QStringLiteral("player screen")};

    // Open facts.
    double _durationSeconds = 0;
    std::optional<std::chrono::milliseconds> _resumeAt;
    // The resume point until playback reaches it or the user seeks: progress
    // saved before (a screen left while it opens) keeps it instead of the
    // start of the file.
    std::optional<std::chrono::milliseconds> _resumePending;
    std::shared_ptr<LocalMediaHandle> _localHandle;
    std::unique_ptr<QTemporaryDir> _cacheDir;
    bool _sourceUnavailable = false;
    // The failure scenes of the boot ("player_boot") and of the open ("player_open").
    std::optional<FailureSceneContext> _bootScene;
    std::optional<FailureSceneContext> _openScene;
    void _scene(const std::optional<FailureSceneContext>& scene, std::exception_ptr error, const QString& stage,
                const FailureSceneDetails& details = {});
    std::optional<QString> _errorText;
    bool _playbackFailed = false;
    bool _everPlayable = false;
    struct LogLine {
        QString prefix;
        QString level;
        QString text;
    };
    std::optional<LogLine> _lastErrorLog;

    // Translation attachment.
    std::unique_ptr<PlayerTranslation> _translation;
    TranslateState _translate = TranslateState::preparing;
    std::optional<QString> _baseMediaId;
    std::optional<QString> _mediaId;
    bool _hasAudio = true;
    PlayerTracks _tracks;
    bool _startDeferred = false;
    bool _sourcesSettled = false;
    QPointer<QQuickItem> _viewItem;
    // Windows seen ready while the current translation runs; emptied at each start.
    std::set<std::int64_t> _readyWindows;
    std::vector<SegmentMark> _marks;
    bool _animationsEnabled = true;

    // Timers.
    int _ticks = 0;
    QPointer<QTimer> _tickTimer;
    QPointer<QTimer> _playbackTicker;

    // Screen state.
    bool _fullscreen = false;
    bool _fullscreenBusy = false;
    VideoFit _fit = VideoFit::contain;
    double _speed = 1.0;
    double _volume = 100.0;
    bool _muted = false;
    QMetaObject::Connection _settingsListener;
    std::unique_ptr<UiFriction> _friction;
    // The running translation attempt, which tags control reports and friction spans.
    std::optional<ControlAttempt> _controlAttempt() const;
    std::unique_ptr<PlayerOpenReport> _openReport;
    // Sets the analytics' current source and starts the open report.
    void _beginOpenReport();
    // Sends the open report with the local file's facts; read beside the
    // open sequence, so that a slow read never holds the open up.
    QCoro::Task<> _sendOpenFileFacts();

    std::unique_ptr<PlayerStatusCard> _statusCard;

    // Whole-video preparation and what shows it.
    void _wireWholeVideo();
    void _onTranslationStarted();
    QCoro::Task<> _leaveAsking();
    std::unique_ptr<PlayerWholeVideo> _whole;
    std::unique_ptr<PlayerStatusLine> _statusLine;
    std::unique_ptr<RequestCounter> _aiToggleRequests;

    // Stalls and failures (player_stalls.cpp, player_failure_reports.cpp, undecodable_video.cpp).
    QCoro::Task<> _trackPlaybackFailedLocal(Json props, Json extra, QString stage, QString errorName);
    void _onFailureFix();
    QCoro::Task<> _settleVideoDecode(QString stage, QString category);
    void _playWithoutPicture();
    QCoro::Task<> _reloadAudioOnly();
    // Waits for a running audio-only reload; true when the reload reopened
    // the media (and with it put playback at the resume point).
    QCoro::Task<bool> _awaitAudioOnlyReload();
    void _setPictureUndecodable(bool on);
    bool _foreground() const;
    // The last value libmpv reported of a property the screen observes; never waits.
    std::optional<QString> _observedProperty(const QString& name) const;
    // Without holding the UI thread; none when the read fails or the player is gone.
    QCoro::Task<std::optional<QString>> _readPropertyLater(QString name);
    QCoro::Task<> _readStallProbe();
    QCoro::Task<> _readMidStall(int stallNumber);
    // What libmpv opens: the local handle's address, or the media's.
    QString _mediaAddress() const;
    std::optional<qint64> _stallStart;
    qint64 _hwdecReadAt = 0;
    bool _hwdecReading = false;
    std::optional<QString> _hwdecCurrent;
    std::optional<LocalStallProbe> _localStallProbe;
    PauseLog _pauseLog;
    VoLog _voLog;
    std::function<std::optional<double>()> _playbackPlayed;
    std::set<QString> _reportedFailures;
    struct PendingDecode {
        QString category;
        QString stage;
        quint64 serial = 0;
    };
    std::optional<PendingDecode> _pendingDecode;
    quint64 _decodeSerial = 0;
    bool _pictureUndecodable = false;
    bool _audioOnlyReloading = false;
    bool _audioOnlyReopened = false;
    bool _openFailureShown = false;
    QMetaObject::Connection _failureFixListener;

    // Audio tracks and the audio route's track (player_audio_tracks.cpp).
    void _rememberTracks(const QList<MpvTrack>& tracks);
    QCoro::Task<> _restoreAudioChoice();
    std::optional<int> _asrAudioTrack() const;
    std::optional<QString> _asrMediaId() const;
    // Re-attaches the whole-video controls to the current media id.
    void _attachWholeVideo();
    void _sourceChanged();
    QList<MpvTrack> _knownAudioTracks;
    std::optional<MpvTrack> _videoTrack;
    std::optional<MpvTrack> _audioTrack;
    std::optional<QString> _audioChoice;
    std::optional<QString> _defaultAudioTrack;
    int _sourceRevision = 0;

    // The caption panel and the sheet (player_subtitle_sheet.cpp).
    QCoro::Task<> _openSubtitleSheet();
    QCoro::Task<std::optional<QString>> _turnOnFromPanel();
    void _onPanelLanguages();
    bool _sheetOpen = false;
    QPointer<RequestCounter> _exportRequests;
    QPointer<PanelChanges> _panelChanges;
    // Advance at every start and stop: a source choice made across one is stale.
    int _startGeneration = 0;
    int _languageGeneration = 0;

    // Caption sources (player_sources.cpp).
    QCoro::Task<> _showSourcePicker();
    void _restartAfterChoice(bool restart);
    SourceChoiceFacts _sourceChoiceFacts() const;
    std::optional<QString> _sourcePreferenceKey() const;
    std::optional<RememberedSource> _rememberedSource;
    bool _offerSourceChoice = false;

    // Remote sources (player_stream_recovery.cpp, player_remote_facts.cpp).
    QCoro::Task<> _recoverStream(QString errorName, bool manual = false);
    static QCoro::Task<> _reopenStream(QPointer<PlayerScreen> self, double position, bool play);
    void _setStreamLost(bool lost);
    void _watchStreamBack();
    Json _streamLossProps(const StreamRecoveryOutcome& outcome, std::pair<qint64, bool> facts) const;
    // The error routing of a remote source's losses; true when it took the error.
    bool _routeStreamLoss(const QString& category, bool played, bool hasDuration, const Json& mark);
    // libmpv ends a network stream whose connection broke as if the file had
    // ended: such an end, short of the known end after a network or stream
    // error line, or after the gateway failed to serve it, is routed as that
    // error. True when it was.
    bool _routeLossAtEnd();
    // At every file load: what the loss at an end compares with.
    void _noteLoadForLoss();
    void _confirmPlaybackIfAdvanced(double position);
    void _noteLifecycleForRecovery(AppLifecycleState state);
    void _sendGatewayPlayhead(double position);
    // Registers a page source with the gateway; the address the player opens.
    QString _remoteAddress();
    // A page source's text tracks, read through the gateway.
    QCoro::Task<> _readRemoteTracks();
    // The source as played: a page source's location is its gateway address.
    PlaybackSource _playedSource() const;
    std::optional<QUrl> _gatewayUrl;
    std::shared_ptr<StreamLossRecovery> _recovery;
    StreamRecoveryBudget _recoveryBudget;
    bool _streamLost = false;
    std::optional<double> _recoverAt;
    StreamProgress _streamProgress;
    bool _durationKnownAtLoss = false;
    bool _appHidden = false;
    std::optional<qint64> _shownAt;
    std::optional<qint64> _openedAtMs;
    PlaybackAdvance _advance;
    bool _openSlow = false;
    bool _endedEarlyShown = false;
    std::optional<OpenCounts> _midStallCounts;
    QPointer<QTimer> _slowTimer;
    // The first network or stream error line since the file was loaded.
    std::optional<LogLine> _lossLog;
    // The gateway's serve failures of the source when the file was loaded.
    qint64 _serveFailuresAtLoad = 0;
    // The loss being routed was found at such an end: libmpv gave the stream
    // up, so it cannot reconnect by itself.
    bool _lossAtEnd = false;
    std::unique_ptr<PlaybackTracker> _playback;

    // The two models; last, so they go first and never outlive what they read.
    std::unique_ptr<PlayerVideoLayer> _layer;
    std::unique_ptr<PlayerCaptionFeed> _captions;
    std::unique_ptr<DesktopPlayerPage> _page;
};

}  // namespace orvelle
