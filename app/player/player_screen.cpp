/*
 * Runs one video screen: it ties an mpv player to captions, translation, the seek bar, the status
 * card, usage reports and the host window. The constructor builds these parts, wires their signals
 * and starts an asynchronous boot; from then on player signals, periodic ticks and user commands
 * drive the state. User seeks pass through userSeek(), which settles the target before the player
 * moves, and many other commands report themselves through control(). Setters emit a signal when a
 * value has changed, and the marks, chip and status card are rebuilt from those signals. dispose()
 * takes it all down in a set order, after which _gone() turns late callbacks away.
 */
#include "app/player/player_screen.h"

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/core/base/async.h"
#include "app/core/base/request_counter.h"
#include "app/core/desktop_animations.h"
#include "app/core/desktop_player_commands.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/local_media.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/player_attempt_reports.h"
#include "app/player/player_log_text.h"
#include "app/player/player_metadata.h"
#include "app/player/player_status_line.h"
#include "app/player/player_whole_video.h"
#include "app/player/screen_services.h"
#include "app/player/source_preference.h"
#include "app/translation/whole_video_runs.h"

#include "app/captions/caption_setting_values.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/failure_fixes.h"
#include "app/player/undecodable_video.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/ui_friction.h"
#include "app/translation/translation_session.h"
#include "app/web/page_identity.h"
#include "ov_gateway/media_gateway.h"
#include "ov_protocol/window_grid.h"

#include <qcorosignal.h>
#include <QDebug>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kVolumePreference[] = "ov.desktop.volume";
// Counted in calls of _tick(), not in seconds: progress is saved on ticks 20, 40, 60 and so on, so
// the real spacing depends on the timer's interval.
constexpr int kSaveEveryTicks = 20;
constexpr int kProbeEveryTicks = 8;

// The one screen that holds the window's full screen and title.
QPointer<PlayerScreen>& windowSlot() {
    // A QPointer becomes null by itself when the screen is destroyed, so windowOwner() then
    // returns null instead of a dangling pointer.
    static QPointer<PlayerScreen> slot;
    return slot;
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// The screen's routine in the tab's snapshot slot; the slot is emptied at
// the tear-down only while it still holds this screen's own.
struct ScreenSnapshot {
    // Held weakly, because the tab's slot can outlive the screen; a call made after that returns
    // an empty image. dispose() also compares this pointer to tell its own routine from another
    // screen's.
    QPointer<PlayerScreen> screen;
    QImage operator()() const { return screen ? screen->snapshot() : QImage(); }
};

}  // namespace

// The names cross over: VideoFit::cover is called "fill", while VideoFit::fill is called
// "stretch". videoFitFromName() reads the same three names back, so the two functions must change
// together.
QString videoFitName(VideoFit fit) {
    switch (fit) {
        case VideoFit::contain:
            return QStringLiteral("fit");
        case VideoFit::cover:
            return QStringLiteral("fill");
        case VideoFit::fill:
            return QStringLiteral("stretch");
    }
    // Reached when the value is none of the enumerators, which a cast can produce; it falls back
    // to the name of contain.
    return QStringLiteral("fit");
}

std::optional<VideoFit> videoFitFromName(const QString& name) {
    if (name == QLatin1String("fit"))
        return VideoFit::contain;
    if (name == QLatin1String("fill"))
        return VideoFit::cover;
    if (name == QLatin1String("stretch"))
        return VideoFit::fill;
    return std::nullopt;
}

PlayerScreen* PlayerScreen::windowOwner() {
    return windowSlot().data();
}

PlayerScreen::PlayerScreen(ScreenServices& services, PlaybackSource source, PlayerScreenOptions options,
                           QObject* parent)
    : QObject(parent), _services(services), _source(std::move(source)), _options(std::move(options)) {
    // The clock is captured by address and the screen is not, so the shared LoginResume may
    // outlive the screen but not the clock.
    _loginResume = std::make_shared<LoginResume>([clock = &_clock()] { return clock->nowMs(); });
    // The key under which progress is saved, in order of preference: the page address from the
    // options, then the source's own page address, then its location. Changing this order would
    // make progress already saved under the old key impossible to find.
    _libraryKey = _options.pageUrl  ? *_options.pageUrl
                  : _source.pageUri ? _source.pageUri->toString()
                                    : _source.location;
    _viewingKey = newViewingKey();
    _animationsEnabled = desktopAnimationsEnabled();

    if (FailureSceneReporter* scenes = _services.failureScenes())
        _bootScene = scenes->begin(QStringLiteral("player_boot"));
    // The screen cannot work without its player: a failure here is the caller's.
    try {
        _player = std::make_unique<OriginPlayer>();
    } catch (...) {
        // The scene is reported before the exception goes on, since the caller then gets no screen
        // that could report it.
        _scene(_bootScene, std::current_exception(), QStringLiteral("construct"));
        throw;
    }

    // One friction session for the life of the screen, its counts grouped by
    // the translation attempt running when they happen.
    _friction = _services.analytics().startFriction(
        [this]() -> std::optional<QString> {
            // Asked for when needed rather than stored, so an attempt that starts after this
            // session is picked up too; with no attempt running the counts belong to none.
            if (const std::optional<ControlAttempt> attempt = _controlAttempt())
                return attempt->id;
            return std::nullopt;
        },
        _source.isLocal() ? QStringLiteral("local") : QStringLiteral("app_player"));
    _openReport = std::make_unique<PlayerOpenReport>(_services.analytics(), _clock(), this);

    _layer = std::make_unique<PlayerVideoLayer>(*this, _options.hideDelay, _options.clickInterval, this);
    _captions = std::make_unique<PlayerCaptionFeed>(*this, *_layer, this);
    _captions->captionModel()->setFriction(_friction.get());
    _page = std::make_unique<DesktopPlayerPage>(*this, this);
    // The chip and the caption's status strip give way to the side panel.
    connect(_page.get(), &DesktopPlayerPage::panelChanged, _layer.get(), &PlayerVideoLayer::chipChanged);
    connect(_page.get(), &DesktopPlayerPage::panelChanged, _captions.get(),
            &PlayerCaptionFeed::captionChanged);
    _exportRequests = new RequestCounter(this);
    _panelChanges = new PanelChanges(this);
    connect(this, &PlayerScreen::translateStateChanged, _panelChanges, &PanelChanges::changed);

    connect(_player.get(), &MpvPlayer::positionChanged, this, [this](double seconds) {
        // A pending resume counts as done once playback is within one second of it. With a resume
        // point of 90000 ms, a position of 89.4 s clears it (0.6 away) and 88.5 s does not (1.5
        // away). Until then _saveProgress() stores the resume point instead of the player's
        // position.
        if (_resumePending && std::abs(seconds - _resumePending->count() / 1000.0) < 1.0)
            _resumePending.reset();
        _captions->update();
        emit positionChanged();
    });
    connect(_player.get(), &MpvPlayer::playingChanged, this, &PlayerScreen::playingChanged);

    if (_options.translation) {
        _translation = _options.translation(*this);
        // The factory may return null, and the screen then plays without translation; this is why
        // later code tests _translation before using it.
        if (_translation) {
            connect(_translation.get(), &PlayerTranslation::changed, _captions.get(),
                    &PlayerCaptionFeed::update);
            connect(_translation.get(), &PlayerTranslation::changed, this, &PlayerScreen::_refreshMarks);
            connect(_translation.get(), &PlayerTranslation::changed, _layer.get(),
                    &PlayerVideoLayer::chipChanged);
            connect(_translation.get(), &PlayerTranslation::stateChanged, this, [this](TranslateState state) {
                if (_gone())
                    return;
                // Started or stopped on its own: a pending source choice is stale.
                ++_startGeneration;
                ++_languageGeneration;
                _setTranslate(state);
            });
        }
    }

    _wireWholeVideo();
    _watchLifecycle();
    connect(&_services.auth(), &AuthService::sessionChangesChanged, this,
            &PlayerScreen::_onAuthSessionChanged);
    connect(&_services.auth(), &AuthService::changed, this, &PlayerScreen::_onAuth);
    connect(&_services.auth(), &AuthService::changed, _layer.get(), &PlayerVideoLayer::chipChanged);
    connect(this, &PlayerScreen::translateStateChanged, _layer.get(), &PlayerVideoLayer::chipChanged);
    connect(this, &PlayerScreen::openChanged, this, &PlayerScreen::_refreshMarks);

    _statusCard = std::make_unique<PlayerStatusCard>(this);
    connect(_statusCard.get(), &PlayerStatusCard::buttonPressed, this, &PlayerScreen::_onCardButton);
    // A slow open shows on the status line as on the card.
    connect(_statusCard.get(), &PlayerStatusCard::changed, _statusLine.get(), &PlayerStatusLine::rebuild);
    for (auto changed : {&PlayerScreen::translateStateChanged, &PlayerScreen::errorTextChanged})
        connect(this, changed, this, &PlayerScreen::_refreshStatusCard);
    connect(&_services.auth(), &AuthService::changed, this, &PlayerScreen::_refreshStatusCard);
    connect(_captions.get(), &PlayerCaptionFeed::captionChanged, this, &PlayerScreen::_refreshStatusCard);
    // Fills the card once by hand, as none of the signals wired above has to fire before the card
    // is first shown.
    _refreshStatusCard();

    if (_options.snapshotter)
        _options.snapshotter->take = ScreenSnapshot{this};
    // In full screen the window follows the video's new size.
    connect(_player.get(), &MpvPlayer::videoSizeChanged, this, [this] {
        if (!_gone() && _fullscreen)
            _applySystemUi();
    });

    if (_options.active)
        _applySystemUi();

    // The pointer goes to the coroutine as a parameter, not as a capture: parameters are copied
    // into the coroutine's frame, while the lambda object is gone once this statement ends. A
    // captured pointer would be read after its storage had been freed.
    QPointer<PlayerScreen> self(this);
    _tasks.start(
        [](QPointer<PlayerScreen> self) -> QCoro::Task<> {
            try {
                co_await self->_boot();
            } catch (const TaskCancelled&) {
                // Cancellation is the normal end when dispose() stops the task scope, so it must
                // not reach _onBootError() and show up as a failed boot.
                throw;
            } catch (...) {
                if (self)
                    self->_onBootError(std::current_exception());
            }
        }(self),
        "player boot");
    // So that the service's wording of notices is at hand when one shows.
    _services.readSituationCopy();
}

PlayerScreen::~PlayerScreen() {
    // dispose() returns at once on a second call, so an owner may dispose of the screen early and
    // destroy it later.
    dispose();
}

bool PlayerScreen::_gone() const {
    return _disposed;
}

bool PlayerScreen::_signedIn() const {
    return _services.canTranslate();
}

const RuntimePolicy& PlayerScreen::operationPolicy() {
    // Made on first use and then kept, so the returned reference stays good and later changes of
    // the web configuration do not alter a screen already running. A policy carried by the source
    // wins over the configuration.
    if (!_policy)
        _policy = _source.policy ? *_source.policy : RuntimePolicy(_services.webConfig());
    return *_policy;
}

QString PlayerScreen::title() const {
    // A title given in the options wins, then the file name of a local source. The last step
    // relies on a source that is not local having a page address.
    if (_options.title)
        return *_options.title;
    if (_source.isLocal())
        return localFileName(_source.location);
    return _source.pageUri->host();
}

QString PlayerScreen::libraryLabel() const {
    return orvelle::tr(QStringLiteral("媒体库"));
}

QString PlayerScreen::cacheDir() const {
    return _cacheDir ? _cacheDir->path() : QString();
}

// The video as the view shows it now: libmpv's frame is drawn by the view's
// render thread, so the picture comes from the window rather than from a
// screenshot command, which would wait on that thread.
QImage PlayerScreen::snapshot() const {
    QQuickItem* view = _viewItem.data();
    QQuickWindow* window = view ? view->window() : nullptr;
    // Without a window, a visible view or a known picture width there is no frame to take. Written
    // as !(width > 0), the test also covers a width of zero.
    if (_disposed || !window || !view->isVisible() || !_player || !(_player->width() > 0))
        return {};
    // Looks for the item that draws the video, so the cut leaves out the rest of the view. If no
    // item has that name, the whole view is used.
    QQuickItem* video = view;
    for (QQuickItem* item : view->findChildren<QQuickItem*>())
        if (item->objectName() == QLatin1String("playerVideo")) {
            video = item;
            break;
        }
    const QImage whole = window->grabWindow();
    if (whole.isNull())
        return {};
    // Item geometry is in logical units and the grabbed image in device pixels. At a ratio of 2,
    // an item at (10, 20) sized 640 by 360 becomes the rectangle at (20, 40) sized 1280 by 720.
    // toAlignedRect() rounds outwards, so the result is cut to the image's bounds to keep copy()
    // from adding pixels beyond the edge.
    const qreal ratio = whole.devicePixelRatio();
    const QRectF area = video->mapRectToScene(QRectF(0, 0, video->width(), video->height()));
    const QRect pixels =
        QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect().intersected(whole.rect());
    if (pixels.isEmpty())
        return {};
    QImage picture = whole.copy(pixels);
    // Marks the copy with the same ratio, so that it is drawn at its logical size, 640 by 360 in
    // the example, and not twice as large.
    picture.setDevicePixelRatio(ratio);
    return picture;
}

double PlayerScreen::position() const {
    return _player ? _player->position() : 0;
}

bool PlayerScreen::playing() const {
    return _player && _player->playing();
}

void PlayerScreen::_loadDesktopVolume() {
    const std::optional<double> stored =
        _services.preferences().getDouble(QString::fromLatin1(kVolumePreference));
    // A missing or non-finite setting leaves the present volume alone. The finite test has to come
    // before the clamp, because std::clamp would let NaN through to the player.
    if (!stored || !std::isfinite(*stored))
        return;
    _volume = std::clamp(*stored, 0.0, 100.0);
    _player->setVolume(_volume);
    emit volumeChanged();
}

void PlayerScreen::_onLog(const QString& prefix, const QString& level, const QString& text) {
    if (level != QLatin1String("error") && level != QLatin1String("fatal"))
        return;
    // Kept so that _routeError(), which gets the text alone, can find the module that wrote it.
    _lastErrorLog = LogLine{prefix, level, text};
    // Keeps the first recoverable loss and not the latest, as errors that follow are often
    // consequences of it. It applies while a gateway address is set.
    if (!_lossLog && _gatewayUrl && streamLossRecoverable(mpvErrorCategory(text, prefix)))
        _lossLog = _lastErrorLog;
    _services.metrics().mark(QStringLiteral("mpv_log"),
                             Json{{"prefix", utf8(prefix)},
                                  {"level", utf8(level)},
                                  {"text", utf8(scrubPlayerLogText(text.trimmed()))}});
    // libmpv reports a video decoder that cannot start only in its log (the
    // file goes on with its sound), so such a line takes the error route.
    if (isVideoDecoderInitError(mpvErrorCategory(text, prefix)))
        _routeError(text);
}

void PlayerScreen::_routeError(const QString& text) {
    if (_gone())
        return;
    const bool hasDuration = _player->duration() > 0;
    // Remembers that the file was playable at some point. The duration can fall back to zero when
    // the stream breaks, and the failure must still count as one of decoding and not of opening.
    if (hasDuration)
        _everPlayable = true;
    const bool played = hasDuration || _everPlayable;
    std::optional<QString> module;
    // The module is used when the last logged error has the same trimmed text; otherwise the
    // category is worked out from the text alone, rather than with the module of an unrelated
    // line.
    if (_lastErrorLog && _lastErrorLog->text.trimmed() == text.trimmed())
        module = _lastErrorLog->prefix;
    const QString category = mpvErrorCategory(text, module);
    const Json mark{{"file", utf8(_source.label())},
                    {"text", utf8(clipForDiagnostics(scrubPlayerLogText(text)))}};
    // A loss of the stream is offered to recovery first. When recovery takes it, nothing below
    // runs, so it is neither reported as a playback failure nor shown as an error here.
    if (_routeStreamLoss(category, played, hasDuration, mark))
        return;
    const QString stage = played ? QStringLiteral("decode") : QStringLiteral("open");
    // While a picture decoder failure settles, what the screen shows is that
    // settling's to decide. The file's end that the failed decoder brings
    // about names no cause of its own ("mpv_error") and belongs to it; any
    // other error is a failure of its own and counts whatever the picture
    // does, under its own key so that it does not take the stage's report
    // away from the decoder failure.
    if (_pendingDecode && !isVideoDecoderInitError(category)) {
        _services.metrics().mark(QStringLiteral("playback_error"), mark);
        if (category != QLatin1String("mpv_error"))
            _trackPlaybackFailed(stage, category, hasDuration, stage + QLatin1Char('|') + category);
        return;
    }
    if (isVideoDecoderInitError(category)) {
        _services.metrics().mark(QStringLiteral("playback_error"), mark);
        // Whether the picture is really lost is settled in a task of its own, which ends with the
        // screen. Nothing is put on the screen here, because the sound may go on.
        _tasks.start(_settleVideoDecode(stage, category), "player video decode settling");
        return;
    }
    _trackPlaybackFailed(stage, category, hasDuration);
    // Once the file has been playable the failure is reported, but playback is not marked as
    // failed and no error text replaces the picture. Only an error while opening goes on to the
    // lines below.
    if (played)
        return;
    _services.metrics().mark(QStringLiteral("playback_error"), mark);
    _playbackFailed = true;
    _markTakeOverUnplayable();
    _setErrorText(UiText::playbackError());
}

void PlayerScreen::_setErrorText(std::optional<QString> text) {
    // Without this test, setting the same text again would emit the signal and rebuild the status
    // card for nothing. An empty optional clears the error.
    if (_errorText == text)
        return;
    _errorText = std::move(text);
    emit errorTextChanged();
}

void PlayerScreen::_setTranslate(TranslateState state) {
    if (_translate == state)
        return;
    _translate = state;
    emit translateStateChanged();
}

// ---------------------------------------------------------------- tick and progress

void PlayerScreen::_tick() {
    // Translation rests while the stream is lost or being recovered, but the viewing sample, the
    // gateway's playhead and the tick count go on, so progress is still saved during a loss.
    const double position = _player->position();
    if (_translation && _translation->running() && !_recovery && !_streamLost)
        _translation->tick(_player->playing(), position);
    _sampleViewing(position);
    _sendGatewayPlayhead(position);
    ++_ticks;
    if (_ticks % kSaveEveryTicks == 0)
        _saveProgress();
    // Probing ahead needs a known duration, since windowIndexAt() works out the window from it. It
    // is held back in full screen and on a screen that is not active, and runs on every eighth
    // tick otherwise.
    if (_ticks % kProbeEveryTicks == 0 && !_fullscreen && _options.active && _durationSeconds > 0 &&
        _translation && _translation->running())
        _translation->probeAhead(windowIndexAt(position, _durationSeconds));
}

void PlayerScreen::_saveProgress() {
    const double duration = _player->duration();
    // Before the file is open the duration is zero, and saving then would overwrite good progress
    // with nothing useful.
    if (!(duration > 0))
        return;
    using std::chrono::microseconds;
    // While a resume has not landed, the player still reports a position near the start. With a
    // resume point of 600 s and the player at 0 s, 600 s is saved, so closing early does not lose
    // the place.
    const microseconds position =
        _resumePending ? microseconds(*_resumePending) : microseconds(qint64(_player->position() * 1e6));
    _services.library().updateProgress(_libraryKey, position, microseconds(qint64(duration * 1e6)));
    emit progressSaved();
}

void PlayerScreen::_startPlaybackTicker() {
    // Safe to call again: a second timer would send each playhead and take each sample twice.
    if (_playbackTicker)
        return;
    _playbackTicker = new QTimer(this);
    _playbackTicker->setInterval(
        std::chrono::duration_cast<std::chrono::milliseconds>(operationPolicy().duration("app", "tickMs")));
    connect(_playbackTicker, &QTimer::timeout, this, [this] {
        if (_gone())
            return;
        if (_player->duration() > 0)
            _everPlayable = true;
        const double position = _player->position();
        // The loss check comes before the playhead and the samples, so a stream found to be back
        // is dealt with before this tick's position is reported.
        if (_streamLost)
            _watchStreamBack();
        _sendGatewayPlayhead(position);
        _confirmPlaybackIfAdvanced(position);
        _samplePlayback(position);
        _readHwdecWhileStalled();
    });
    _playbackTicker->start();
}

// ---------------------------------------------------------------- playback commands

void PlayerScreen::seekBy(int seconds, const QString& via) {
    // The starting position is read once, so the target and the reported origin agree. userSeek()
    // returns the target that the player is then sent to.
    const double from = _player->position();
    _player->seek(userSeek(from + seconds, via, from));
    // A negative number brings its own minus sign, so 10 gives "+10 s" and -10 gives "-10 s".
    const QString text =
        seconds > 0 ? QStringLiteral("+%1 s").arg(seconds) : QStringLiteral("%1 s").arg(seconds);
    _layer->flash(text, seconds > 0 ? QStringLiteral("fast_forward") : QStringLiteral("fast_rewind"));
}

// Does the bookkeeping of a user's seek and returns the normalized target; it does not move the
// player, so the caller must pass the result to seek(). It has to run before that seek, because
// the origin falls back to the player's present position.
double PlayerScreen::userSeek(double target, const QString& via, std::optional<double> from) {
    if (_friction)
        _friction->acted();
    const double origin = from.value_or(_player->position());
    const double normalized = normalizeSeekTarget(target, _player->duration());
    // The user has chosen another place, so the old resume point must no longer be saved as
    // progress.
    _resumePending.reset();
    _viewingSeek(normalized, origin);
    _whole->refocus(normalized);
    // A recovery waiting to restore its position restores the user's target.
    if (_recoverAt)
        _recoverAt = normalized;
    if (_playback)
        _playback->seekIssued(normalized, from.value_or(_player->position()));
    control(QStringLiteral("seek"), via);
    return normalized;
}

void PlayerScreen::playOrPause() {
    // The cause is noted before the player is told, so it is already there when the change of
    // state arrives. pauseByApp() keeps the same order.
    _pauseLog.asked(QStringLiteral("user"), _telemetryMs());
    _player->playOrPause();
}

void PlayerScreen::pauseByApp() {
    _pauseLog.asked(QStringLiteral("app"), _telemetryMs());
    _player->pause();
}

void PlayerScreen::toggleMute() {
    // Muting sends 0 to the player but leaves _volume and the stored preference as they are. From
    // 70, the first call sends 0 and the next sends 70 again.
    _muted = !_muted;
    _player->setVolume(_muted ? 0 : _volume);
    emit volumeChanged();
    if (_muted)
        _layer->flash(orvelle::tr(QStringLiteral("静音")), QStringLiteral("volume_off"));
    else
        _layer->flash(orvelle::tr(QStringLiteral("音量")) + QStringLiteral(" %1%").arg(qRound(_volume)),
                      QStringLiteral("volume_up"));
}

// Anything non-finite becomes 0, and the rest is limited to 0 to 100 and rounded: 49.5 gives 50
// and 130 gives 100. Setting a volume also ends a mute, since the new value goes straight to the
// player. The rounded value is what the preference keeps.
void PlayerScreen::setVolume(double volume, bool flashIt) {
    // Halves round away from zero.
    const double clamped = std::round(std::clamp(std::isfinite(volume) ? volume : 0.0, 0.0, 100.0));
    _volume = clamped;
    _muted = false;
    emit volumeChanged();
    _player->setVolume(_volume);
    _services.preferences().setDouble(QString::fromLatin1(kVolumePreference), _volume);
    if (flashIt)
        _layer->flash(orvelle::tr(QStringLiteral("音量")) + QStringLiteral(" %1%").arg(int(_volume)),
                      _volume == 0 ? QStringLiteral("volume_off") : QStringLiteral("volume_up"));
}

void PlayerScreen::applyFit(VideoFit fit) {
    if (_gone())
        return;
    // The fit before the change is not the user's doing: it only seeds.
    if (_friction)
        _friction->seed(UiFriction::Json{{"aspect", utf8(videoFitName(_fit))}});
    // Reported before _fit changes, so that the seed above still holds the old fit and this call
    // the new one.
    control(QStringLiteral("aspect"), videoFitName(fit));
    _fit = fit;
    // libmpv lays the picture into the view: cover crops, fill stretches.
    try {
        // Both properties are set on each change, so nothing is left over from the previous fit:
        // contain is keepaspect yes with panscan 0.0, cover is yes with 1.0, and fill is no with
        // 0.0.
        _player->setPropertyText(QStringLiteral("keepaspect"),
                                 fit == VideoFit::fill ? QStringLiteral("no") : QStringLiteral("yes"));
        _player->setPropertyText(QStringLiteral("panscan"),
                                 fit == VideoFit::cover ? QStringLiteral("1.0") : QStringLiteral("0.0"));
    } catch (const MpvError& e) {
        qWarning().noquote() << "player fit:" << e.what();
    }
    emit fitChanged();
}

void PlayerScreen::applyFitName(const QString& name) {
    if (const auto fit = videoFitFromName(name))
        applyFit(*fit);
}

void PlayerScreen::applySpeed(double rate) {
    // A rate of zero or below, or NaN, is ignored before anything is reported, so the shown speed
    // and the player keep their last valid value.
    if (_gone() || !std::isfinite(rate) || rate <= 0)
        return;
    if (_friction)
        _friction->seed(UiFriction::Json{{"speed", utf8(speedText(_speed))}});
    control(QStringLiteral("speed"), speedText(rate));
    _speed = rate;
    emit speedChanged();
    _player->setRate(rate);
}

void PlayerScreen::toggleCaptions() {
    // toggleHidden() answers with the new state: true means the captions are now hidden. The extra
    // hint is added while translation is still running, as hiding the captions does not stop it.
    if (_captions->toggleHidden()) {
        std::optional<QString> detail;
        if (_translation && _translation->running())
            detail = UiText::captionsHiddenHint();
        _layer->flash(UiText::captionsHidden(), QStringLiteral("subtitles_off"), detail, 4000ms);
    } else {
        _layer->flash(UiText::captionsShown(), QStringLiteral("subtitles"));
    }
}

// ---------------------------------------------------------------- full screen and leaving

void PlayerScreen::setFullscreen(bool on, bool user, const QString& via) {
    // The busy flag turns away a nested call, which can come while the host's window callback is
    // still running below.
    if (on == _fullscreen || _gone() || _fullscreenBusy)
        return;
    if (user && _friction)
        _friction->fullscreenFlip();
    _fullscreenBusy = true;
    if (!on)
        control(QStringLiteral("fullscreen_exit"));
    _layer->resetPinch();
    _services.metrics().mark(QStringLiteral("player_fullscreen"), Json{{"on", on}, {"via", utf8(via)}});
    // The wanted state is passed in because _fullscreen still holds the old one. If the member
    // were changed first, listeners could see full screen before the window had followed.
    _applySystemUi(on);
    _fullscreenBusy = false;
    // The callbacks belong to the host and may have disposed of the screen or made it inactive, so
    // both are tested again before the new state is recorded and announced.
    if (!_gone() && _options.active) {
        _fullscreen = on;
        emit fullscreenChanged();
        _layer->scheduleHide();
    }
}

void PlayerScreen::_applySystemUi(std::optional<bool> forFullscreen) {
    if (!_options.active)
        return;
    // Claims the window before touching it, so that a screen disposed of later can tell from the
    // slot that the window is no longer its own.
    windowSlot() = this;
    if (_options.window.setFullscreen)
        _options.window.setFullscreen(forFullscreen.value_or(_fullscreen));
    if (_options.window.setTitle)
        _options.window.setTitle(title());
}

void PlayerScreen::_leaveImmersive() {
    // When another screen has claimed the window, its full screen and title must stay as they are;
    // this matters when a new screen opens before the old one is disposed of.
    if (windowSlot() != this)
        return;
    windowSlot() = nullptr;
    if (_options.window.setFullscreen)
        _options.window.setFullscreen(false);
    if (_options.window.setTitle)
        _options.window.setTitle(std::nullopt);
}

void PlayerScreen::back() {
    if (!_options.active || _gone())
        return;
    // Two steps: the first call in full screen goes back to the window, and the next one leaves
    // the screen.
    if (_fullscreen)
        setFullscreen(false);
    else
        leave();
}

void PlayerScreen::backToLibrary(const QString& via) {
    control(QStringLiteral("back_to_library"), via);
    // Passed as not the user's, so that this exit is not counted as a full-screen flip in the
    // friction session.
    if (_fullscreen)
        setFullscreen(false, false);
    leave();
}

void PlayerScreen::leave() {
    if (_gone())
        return;
    if (const WholeVideoWork* run = _whole->run(); run && run->state() == WholeVideoState::running) {
        // A page's video can only be read while its page is open: ask first.
        if (!_source.isLocal()) {
            // Leaves the decision to the question's task and returns without calling onExit; a
            // local file needs no question and gets a notice instead.
            _tasks.start(_leaveAsking(), "player leave with a whole-video run");
            return;
        }
        _showSnack(UiText::wholeVideoContinuesInBackground());
    }
    if (_options.onExit)
        _options.onExit();
}

// ---------------------------------------------------------------- seek bar and chip

void PlayerScreen::_refreshMarks() {
    // The marks come from three sources: the session's phases, the ready windows the translation
    // reports, and those this screen has seen ready before. With no session the list stays empty,
    // which clears the bar.
    if (_gone())
        return;
    std::vector<SegmentMark> marks;
    if (TranslationSession* session = _translation ? _translation->session() : nullptr) {
        std::map<std::int64_t, WindowPhase> phases;
        for (const auto& [index, view] : session->windows()) {
            if (!view)
                continue;
            phases[index] = view->phase;
            // Windows without speech count as ready, as there is nothing more to wait for. The set
            // is only added to here, so a window seen ready keeps its mark even if the session
            // later drops its view.
            if (view->phase == WindowPhase::ready || view->phase == WindowPhase::noSpeech)
                _readyWindows.insert(index);
        }
        std::set<std::int64_t> ready = _translation->readyWindows();
        ready.insert(_readyWindows.begin(), _readyWindows.end());
        marks = buildSeekMarks(windowCountForDuration(_durationSeconds), phases, ready);
    }
    // The translation's changed signal also fires for changes that do not touch the marks;
    // comparing first spares the bar a rebuild.
    if (marks == _marks)
        return;
    _marks = std::move(marks);
    emit marksChanged();
}

QVariantList PlayerScreen::seekMarksValue() const {
    QVariantList out;
    for (const SegmentMark& mark : _marks)
        out << QVariantMap{{QStringLiteral("start"), mark.start},
                           {QStringLiteral("end"), mark.end},
                           {QStringLiteral("ready"), mark.ready}};
    return out;
}

std::optional<QString> PlayerScreen::seekStatus(double seconds) const {
    if (!_translation || !_translation->session())
        return std::nullopt;
    // Rounded to whole milliseconds, so 12.34567 becomes 12.346, in step with the time that
    // seekHoverLabel() prints. A non-finite value is read as the start.
    const double t = std::isfinite(seconds) ? double(std::llround(seconds * 1000)) / 1000.0 : 0.0;
    return UiText::segmentStatus(segmentStatusAt(_marks, t));
}

QString PlayerScreen::seekHoverLabel(double seconds) const {
    const qint64 ms = std::isfinite(seconds) ? std::llround(seconds * 1000) : 0;
    QString text = formatDuration(std::chrono::milliseconds(ms));
    if (const std::optional<QString> status = seekStatus(seconds))
        text += QStringLiteral(" · ") + *status;
    return text;
}

void PlayerScreen::previewSeek(const QVariant& target) {
    if (_gone())
        return;
    // A null or invalid value ends the preview. The player does not move here; seekFromBar() does
    // that when the drag is finished.
    const bool given = target.isValid() && !target.isNull();
    _layer->setDragTarget(given ? std::optional<double>(target.toDouble()) : std::nullopt);
}

void PlayerScreen::seekFromBar(double target) {
    if (_gone())
        return;
    _player->seek(userSeek(target, QStringLiteral("bar")));
    _layer->scheduleHide();
}

void PlayerScreen::_refreshStatusCard() {
    if (_gone())
        return;
    // The card gets all its facts at once, gathered afresh, so it does not matter which signal led
    // here or in what order the signals came.
    StatusCardFacts facts;
    facts.state = _translate;
    facts.errorText = _errorText;
    facts.streamLost = _streamLost;
    facts.openSlow = _openSlow;
    facts.localSource = _source.isLocal();
    facts.demoActive = _captions->demoActive();
    facts.signingIn = signingIn();
    facts.pickAgainShown = pickAgainShown(bool(_options.pickAgain), _source.isLocal(), _errorText);
    facts.currentWindowFailed = currentWindowPhase() == WindowPhase::failed;
    _statusCard->setFacts(facts);
    // The credit is set while the card has none, so later refreshes do not set it again.
    if (const std::optional<DemoCredit> credit = _captions->demoCredit();
        credit && _statusCard->creditTitle().isEmpty())
        _statusCard->setCredit(credit->title + QStringLiteral(" © ") + credit->holder,
                               credit->site + QStringLiteral(" · ") + credit->licence);
}

void PlayerScreen::_onCardButton(CardButton button) {
    if (_gone())
        return;
    switch (button) {
        case CardButton::signIn:
            signInToTranslate();
            break;
        case CardButton::chooseFile:
            if (_options.pickAgain)
                _options.pickAgain();
            break;
        // Page sources and stream recovery are not played here.
        case CardButton::retry:
            _retryStream();
            break;
        case CardButton::backToPage:
        case CardButton::none:
            break;
    }
}

std::optional<WindowPhase> PlayerScreen::currentWindowPhase() const {
    TranslationSession* session = _translation ? _translation->session() : nullptr;
    // Empty in three cases: no session, a current window the session does not list, or one listed
    // without a view. Callers that compare with a phase then simply find no match.
    if (!session)
        return std::nullopt;
    const auto it = session->windows().find(session->currentWindow());
    if (it == session->windows().end() || !it->second)
        return std::nullopt;
    return it->second->phase;
}

bool PlayerScreen::signingIn() const {
    return _services.auth().signingIn();
}

void PlayerScreen::signInToTranslate() {
    if (_gone())
        return;
    // The sign-in's own: it goes on after the screen has gone, to report
    // that the screen was left once it lands, and ends with the sign-in.
    _services.auth().tasks().start(_login(), "player sign-in");
}

void PlayerScreen::startTranslationByUser() {
    if (_gone())
        return;
    // Started in the screen's own scope, so unlike the sign-in it is cancelled when the screen is
    // disposed of.
    _tasks.start(_startTranslation(false), "player start by the user");
}

// ---------------------------------------------------------------- control reports and the view

void PlayerScreen::control(const QString& action, std::optional<QString> option) {
    // An empty option is treated as none, so that reports do not carry a blank value.
    if (option && option->isEmpty())
        option.reset();
    CaptionSettingValue setting;
    // Here the option names the setting, and its value is read from the settings at this moment.
    // The setting must therefore be stored before control() is called, or the old value is
    // reported.
    if (action == QLatin1String("caption_setting") && option)
        setting = captionSettingValue(_services.settings(), *option, _services.captionPresets());
    ControlArgs args;
    if (option)
        args.option = utf8(*option);
    if (setting.level)
        args.level = *setting.level;
    if (setting.choice)
        args.choice = utf8(*setting.choice);
    args.attempt = _controlAttempt();
    _services.analytics().control(action, args);
    if (_friction) {
        // The chosen option, or the level of a setting that has none.
        UiFriction::Json value;
        // A named choice wins over a level; with neither, the value stays null.
        if (setting.choice)
            value = utf8(*setting.choice);
        else if (setting.level)
            value = *setting.level;
        _friction->control(action, option ? UiFriction::Json(utf8(*option)) : UiFriction::Json(), value);
    }
    emit controlUsed(action, option.value_or(QString()));
}

std::optional<ControlAttempt> PlayerScreen::_controlAttempt() const {
    const TranslateAttempt* attempt = _translation ? _translation->attempt() : nullptr;
    if (!attempt)
        return std::nullopt;
    return ControlAttempt{attempt->attempt(), attempt->source()};
}

QQuickItem* PlayerScreen::viewItem() const {
    return _viewItem.data();
}

void PlayerScreen::setViewItem(QQuickItem* item) {
    if (_viewItem == item)
        return;
    _viewItem = item;
    emit viewItemChanged();
}

// ---------------------------------------------------------------- tear-down

void PlayerScreen::dispose() {
    if (_disposed)
        return;
    // Set before anything is taken down, so that handlers set off by the steps below find _gone()
    // true and return.
    _disposed = true;

    _captions->stopPausedHint();
    disconnect(_lifecycleListener);
    DesktopPlayerCommands::publish(this, std::nullopt);
    if (_slowTimer)
        _slowTimer->stop();
    if (_options.snapshotter) {
        // target() gives null when the slot holds another kind of routine, and the pointer test
        // tells two screens apart. A newer screen's routine in the same slot is thus left in
        // place.
        const ScreenSnapshot* own = _options.snapshotter->take.target<ScreenSnapshot>();
        if (own && own->screen == this)
            _options.snapshotter->take = nullptr;
    }

    // Has to come before the player is disposed of, as it reads the duration and position from it.
    _saveProgress();
    // A stall still running ends with the screen.
    _markStall(false);

    if (_tickTimer)
        _tickTimer->stop();
    _layer->dispose();

    disconnect(&_services.auth(), nullptr, this, nullptr);
    disconnect(_failureFixListener);
    if (_settingsListener)
        _services.settings().removeListener(_settingsListener);

    // The closing reports run while the player and the translation still exist. The attempt is
    // abandoned before the translation is disposed of, so it is recorded as left, and the friction
    // session ends after the others so that it can still count what they bring.
    _openReport->finish();
    if (_translation)
        _translation->abandonAttempt(QStringLiteral("leave"));
    _endViewing(QStringLiteral("leave"));
    if (_playbackTicker)
        _playbackTicker->stop();
    _endPlayback(QStringLiteral("leave"));
    // The session's last report; the overlay holds it only weakly.
    _services.analytics().frictionEnded(_friction.get());

    if (_translation) {
        // Disconnected first, so that state changes made while the translation shuts down do not
        // reach the screen's handlers.
        disconnect(_translation.get(), nullptr, this, nullptr);
        _translation->dispose();
    }
    // The run goes on without the screen.
    _whole->detach();
    _page->dispose();
    // A replay waiting for the application to come back ends without effect.
    _loginForeground.cancel();

    // Comes after the saving and reporting above, which still need the player, and before the
    // local file is closed, so that libmpv has been told to let go of it.
    _player->dispose();
    // Not the screen's: the descriptor must be closed after the screen has
    // gone, and the close ends by itself (a short wait for libmpv to let the
    // file go, then the close).
    if (_localHandle)
        spawn(_localHandle->close(true), "player local media close");
    // The cache directory stays: the view's render context may keep libmpv's
    // core, and with it the directory, in use after the player is disposed.
    _leaveImmersive();
    // What the screen started stops at its next wait through the scope.
    _tasks.cancel();
}

}  // namespace orvelle
