/*
 * Turns pointer events over the picture into player commands and keeps the state of the feedback
 * bubble and of the hiding controls. pointerDown, pointerMove and pointerUp feed the pinch tracker
 * first and the gesture recogniser second; the recogniser calls back into the on... handlers,
 * which ask the pinch tracker whether a pinch is active and then act on the screen or its player.
 * A drag target and a flash message share one bubble, and the drag target wins while it is set.
 * One single-shot timer hides the controls and another ends the flash.
 */
#include "app/player/player_video_layer.h"

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/desktop_clicks.h"
#include "app/player/player_screen.h"
#include "app/telemetry/ui_friction.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

constexpr double kHoldRate = 2.0;
constexpr double kDragSpanSeconds = 90.0;
constexpr double kDragSpanLongMediaSeconds = 180.0;

}  // namespace

// The offset is rounded to whole milliseconds. With a 600 s video, 200 px on an 800 px layer is
// 0.25 × 90 s, so a drag from 60 s lands on 82.5 s. A NaN or infinite duration counts as 0, which
// makes the result 0.
double dragSeekTarget(double from, double dx, double layerWidth, double durationSeconds) {
    const double duration = std::isfinite(durationSeconds) ? std::max(0.0, durationSeconds) : 0.0;
    const double whole = std::floor(duration);
    // The span jumps at the limit: a 179.6 s video is crossed in 179 s, a 180 s video in 90 s per
    // layer width.
    const double span = whole >= kDragSpanLongMediaSeconds ? kDragSpanSeconds : whole;
    const double offsetMs = layerWidth > 0 ? std::round(dx / layerWidth * span * 1000.0) : 0.0;
    return std::clamp(from + offsetMs / 1000.0, 0.0, duration);
}

PlayerVideoLayer::PlayerVideoLayer(PlayerScreen& screen, std::chrono::milliseconds hideDelay,
                                   std::chrono::milliseconds clickInterval, QObject* parent)
    : QObject(parent), _screen(screen), _clickInterval(clickInterval) {
    _hideTimer.setSingleShot(true);
    _hideTimer.setInterval(hideDelay);
    connect(&_hideTimer, &QTimer::timeout, this, [this] {
        // Firing while paused leaves the controls up, and the timer is single-shot: they stay
        // until scheduleHide() arms it again.
        if (_gone() || !_screen.playing() || !_controlsVisible)
            return;
        _setControlsVisible(false);
    });
    _flashTimer.setSingleShot(true);
    connect(&_flashTimer, &QTimer::timeout, this, [this] {
        if (_gone())
            return;
        // bubbleVisible() looks at the text, not the icon, so the old icon may remain in
        // _flashIcon.
        _flashText.reset();
        _flashDetail.reset();
        emit bubbleChanged();
    });

    _gestures = std::make_unique<PlayerGestures>(PlayerGestureHandlers{
        [this] { onDesktopTap(); },
        [this](QPointF p) { onHorizontalStart(p); },
        [this](QPointF p) { onHorizontalUpdate(p, _layerWidth); },
        [this] { onHorizontalEnd(); },
        [this] { onHorizontalCancel(); },
        [this] { onLongPressStart(); },
        [this] { onLongPressEnd(); },
    });
}

PlayerVideoLayer::~PlayerVideoLayer() = default;

bool PlayerVideoLayer::_gone() const { return _screen.disposed(); }

void PlayerVideoLayer::dispose() {
    _hideTimer.stop();
    _flashTimer.stop();
    // The tracker exists only after the first click.
    if (_clicksTracker)
        _clicksTracker->dispose();
}

// ---------------------------------------------------------------- controls and feedback

void PlayerVideoLayer::_setControlsVisible(bool visible) {
    _controlsVisible = visible;
    emit controlsVisibleChanged();
    // chipShown() depends on _controlsVisible, so the chip must be read again too.
    emit chipChanged();
}

void PlayerVideoLayer::scheduleHide() {
    if (_gone())
        return;
    // Starting a running QTimer restarts it, so repeated activity pushes the hiding back by the
    // full delay.
    _hideTimer.start();
}

void PlayerVideoLayer::toggleControls() {
    if (UiFriction* friction = _screen.friction())
        friction->acted();
    _setControlsVisible(!_controlsVisible);
    if (_controlsVisible)
        scheduleHide();
}

void PlayerVideoLayer::pointerHovered() {
    if (_gone())
        return;
    // Hover events come in streams; the check keeps them from emitting the signals each time.
    if (!_controlsVisible)
        _setControlsVisible(true);
    scheduleHide();
}

void PlayerVideoLayer::flash(const QString& text, const QString& icon, std::optional<QString> detail,
                             std::chrono::milliseconds duration) {
    if (_gone())
        return;
    _flashTimer.stop();
    _flashText = text;
    _flashIcon = icon;
    _flashDetail = std::move(detail);
    emit bubbleChanged();
    _flashTimer.start(duration);
}

QString PlayerVideoLayer::bubbleText() const {
    // The target is in seconds and the formatter takes milliseconds: 75.5 becomes 75500.
    if (_dragTarget) {
        using std::chrono::milliseconds;
        return formatDuration(milliseconds(qint64(*_dragTarget * 1000))) + QStringLiteral(" / ") +
               formatDuration(milliseconds(qint64(_screen.player().duration() * 1000)));
    }
    return _flashText.value_or(QString());
}

QString PlayerVideoLayer::bubbleDetail() const {
    if (_dragTarget)
        return _screen.seekStatus(*_dragTarget).value_or(QString());
    return _flashDetail.value_or(QString());
}

void PlayerVideoLayer::setDragTarget(std::optional<double> target) {
    if (_dragTarget == target)
        return;
    _dragTarget = target;
    emit bubbleChanged();
}

// ---------------------------------------------------------------- translate chip

ChipDescription PlayerVideoLayer::chip() const {
    return translateChip(_screen.translateState(), _screen.currentWindowPhase(), _screen.signingIn());
}

bool PlayerVideoLayer::chipShown() const {
    // The side panel's status card says the same: the chip would only repeat it.
    const DesktopPlayerPage* page = _screen.page();
    return !_controlsVisible && !(page && page->panelShown()) &&
           showChipWhenHidden(_screen.translateState(), _screen.currentWindowPhase());
}

void PlayerVideoLayer::tapChip() {
    if (_gone())
        return;
    // Computed at the moment of the tap, so the action fits the present state even if the drawn
    // chip is older.
    const ChipDescription now = chip();
    if (UiFriction* friction = _screen.friction())
        friction->tap(QStringLiteral("chip"));
    switch (now.action) {
    case ChipAction::signIn: _screen.signInToTranslate(); break;
    case ChipAction::startTranslation: _screen.startTranslationByUser(); break;
    case ChipAction::subtitleSheet: _screen.openSubtitleSheet(); break;
    case ChipAction::none: break;
    }
}

QString PlayerVideoLayer::bubbleIcon() const { return _dragTarget ? QStringLiteral("swap_horiz") : _flashIcon; }

// ---------------------------------------------------------------- gestures

DesktopClicks& PlayerVideoLayer::_clicks() {
    // Built on first use. The callbacks hold a QPointer and check _gone(), because a click may be
    // decided after the layer or its screen has ended.
    if (!_clicksTracker) {
        QPointer<PlayerVideoLayer> self(this);
        _clicksTracker = std::make_unique<DesktopClicks>(
            [self] {
                if (self && !self->_gone())
                    self->_screen.playOrPause();
            },
            [self] {
                if (self && !self->_gone())
                    self->_screen.setFullscreen(!self->_screen.fullscreen(), true, QStringLiteral("double_click"));
            },
            _clickInterval);
    }
    return *_clicksTracker;
}

void PlayerVideoLayer::pointerDown(int pointer, QPointF position, Qt::MouseButtons buttons) {
    if (_gone())
        return;
    // Returns before the trackers see the press, so the back button starts neither a pinch nor a
    // drag.
    if (buttons & Qt::BackButton) {
        _screen.backToLibrary(QStringLiteral("mouse"));
        return;
    }
    _pinch.down(pointer, position);
    _gestures->down(pointer, position);
}

void PlayerVideoLayer::pointerMove(int pointer, QPointF position) {
    if (_gone())
        return;
    _pinch.move(pointer, position);
    _gestures->move(pointer, position);
}

void PlayerVideoLayer::pointerUp(int pointer, QPointF position) {
    if (_gone())
        return;
    // The pinch result is taken before the gestures handle the release, but applied after them.
    const std::optional<bool> pinched = _pinch.up(pointer);
    _gestures->up(pointer, position);
    onPinchEnd(pinched);
}

void PlayerVideoLayer::pointerCancel(int pointer) {
    if (_gone())
        return;
    // The result is dropped: a cancelled pinch leaves the fit unchanged.
    _pinch.up(pointer);
    _gestures->cancel(pointer);
}

void PlayerVideoLayer::onDesktopTap() {
    if (UiFriction* friction = _screen.friction())
        friction->acted();
    _clicks().click();
}

void PlayerVideoLayer::onHorizontalStart(QPointF position) {
    _dragStart = position;
    // Fixed for the whole drag, so targets don't shift while playback moves on.
    _dragFrom = _screen.player().position();
}

void PlayerVideoLayer::onHorizontalUpdate(QPointF position, double layerWidth) {
    // Written as a negation so that a NaN width is refused as well.
    if (!_dragStart || !_dragFrom || _pinch.active() || !(layerWidth > 0))
        return;
    _dragTarget =
        dragSeekTarget(*_dragFrom, position.x() - _dragStart->x(), layerWidth, _screen.player().duration());
    emit bubbleChanged();
}

void PlayerVideoLayer::onHorizontalEnd() {
    // A drag that has become a pinch ends without a seek.
    const std::optional<double> target = _pinch.active() ? std::nullopt : _dragTarget;
    _dragStart.reset();
    // The player goes to the position userSeek() returns, not straight to the raw target.
    if (target)
        _screen.player().seek(_screen.userSeek(*target, QStringLiteral("swipe")));
    _dragTarget.reset();
    emit bubbleChanged();
}

void PlayerVideoLayer::onHorizontalCancel() {
    _dragStart.reset();
    _dragTarget.reset();
    emit bubbleChanged();
}

void PlayerVideoLayer::onLongPressStart() {
    // No speed is saved here, so the matching onLongPressEnd() does nothing.
    if (_pinch.active())
        return;
    // Must be read before the rate changes; it is both the value to restore and the sign that a
    // hold is on.
    _speedBeforeHold = _screen.speed();
    _screen.player().setRate(kHoldRate);
    flash(QStringLiteral("2× ▶▶"), QStringLiteral("speed"));
}

void PlayerVideoLayer::onLongPressEnd() {
    if (!_speedBeforeHold)
        return;
    _screen.player().setRate(*_speedBeforeHold);
    _speedBeforeHold.reset();
}

void PlayerVideoLayer::onPinchEnd(std::optional<bool> zoomIn) {
    if (!zoomIn)
        return;
    // Spreading fills the picture, pinching fits it: the fit command's own
    // libmpv properties and control report.
    _screen.applyFit(*zoomIn ? VideoFit::cover : VideoFit::contain);
    flash(UiText::aspect() + QStringLiteral("：") + (*zoomIn ? UiText::aspectFill() : UiText::aspectFit()),
          *zoomIn ? QStringLiteral("zoom_out_map") : QStringLiteral("fit_screen"));
}

}  // namespace orvelle
