#pragma once
// The model of the player's video layer: the pointer gestures over the
// picture (clicks, press-and-hold, sideways drag seeks, pinches), the
// feedback bubble and the controls that hide while the video plays. The
// gestures end in the screen's commands; PlayerView.qml draws the rest.

#include "app/player/player_gestures.h"
#include "app/player/player_status.h"

#include <QObject>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace orvelle {

class DesktopClicks;
class PlayerScreen;

// The target of a sideways drag over the video: a drag across the whole
// layer spans 90 s, or the whole media when it is shorter than 180 s; the
// target stays within 0 and the duration.
double dragSeekTarget(double from, double dx, double layerWidth, double durationSeconds);

class PlayerVideoLayer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by its player screen")

    Q_PROPERTY(bool controlsVisible READ controlsVisible NOTIFY controlsVisibleChanged)
    // The feedback bubble: a flash message, or the target of a drag seek.
    Q_PROPERTY(bool bubbleVisible READ bubbleVisible NOTIFY bubbleChanged)
    Q_PROPERTY(QString bubbleText READ bubbleText NOTIFY bubbleChanged)
    Q_PROPERTY(QString bubbleDetail READ bubbleDetail NOTIFY bubbleChanged)
    Q_PROPERTY(QString bubbleIcon READ bubbleIcon NOTIFY bubbleChanged)
    // The target of a drag in progress (on the layer or the seek bar); -1: none.
    Q_PROPERTY(double dragTarget READ dragTargetValue NOTIFY bubbleChanged)
    // The translate chip: its content, and whether it stands over the video
    // while the controls are hidden.
    Q_PROPERTY(QString chipLabel READ chipLabel NOTIFY chipChanged)
    Q_PROPERTY(QString chipIcon READ chipIcon NOTIFY chipChanged)
    Q_PROPERTY(bool chipBusy READ chipBusy NOTIFY chipChanged)
    Q_PROPERTY(bool chipTappable READ chipTappable NOTIFY chipChanged)
    Q_PROPERTY(bool chipShown READ chipShown NOTIFY chipChanged)

public:
    // `hideDelay`: the controls hide this long after the last activity while
    // playing. `clickInterval`: single and double clicks are told apart within it.
    PlayerVideoLayer(PlayerScreen& screen, std::chrono::milliseconds hideDelay,
                     std::chrono::milliseconds clickInterval, QObject* parent = nullptr);
    ~PlayerVideoLayer() override;

    // Stops the timers and the click tracker; the screen's tear-down.
    void dispose();

    bool controlsVisible() const { return _controlsVisible; }
    Q_INVOKABLE void toggleControls();
    Q_INVOKABLE void scheduleHide();
    // The countdown stops; the controls stay as they are.
    void cancelHide() { _hideTimer.stop(); }
    // The pointer hovers the layer: the controls show again.
    Q_INVOKABLE void pointerHovered();

    bool bubbleVisible() const { return _flashText.has_value() || _dragTarget.has_value(); }
    QString bubbleText() const;
    QString bubbleDetail() const;
    QString bubbleIcon() const;
    QString flashText() const { return _flashText.value_or(QString()); }
    // The feedback bubble; 700 ms unless told otherwise.
    void flash(const QString& text, const QString& icon, std::optional<QString> detail = std::nullopt,
               std::chrono::milliseconds duration = std::chrono::milliseconds(700));

    // The raw pointer events, in layer coordinates.
    void pointerDown(int pointer, QPointF position, Qt::MouseButtons buttons);
    void pointerMove(int pointer, QPointF position);
    void pointerUp(int pointer, QPointF position);
    void pointerCancel(int pointer);
    void setLayerWidth(double width) { _layerWidth = width; }
    double layerWidth() const { return _layerWidth; }

    std::optional<double> dragTarget() const { return _dragTarget; }
    double dragTargetValue() const { return _dragTarget.value_or(-1); }
    // The seek bar's preview: its target while pressed or dragged, none at the end.
    void setDragTarget(std::optional<double> target);

    ChipDescription chip() const;
    QString chipLabel() const { return chip().label; }
    QString chipIcon() const { return chip().icon; }
    bool chipBusy() const { return chip().busy; }
    bool chipTappable() const { return chip().action != ChipAction::none; }
    bool chipShown() const;
    // A tap on the chip: counted, then its action runs.
    Q_INVOKABLE void tapChip();
    const PinchTracker& pinch() const { return _pinch; }
    // A pinch in progress is forgotten (the layer's size changes).
    void resetPinch() { _pinch.reset(); }

    // The gesture handlers; public for the tests.
    void onDesktopTap();
    void onHorizontalStart(QPointF position);
    void onHorizontalUpdate(QPointF position, double layerWidth);
    void onHorizontalEnd();
    void onHorizontalCancel();
    void onLongPressStart();
    void onLongPressEnd();
    void onPinchEnd(std::optional<bool> zoomIn);

signals:
    void controlsVisibleChanged();
    void bubbleChanged();
    void chipChanged();

private:
    bool _gone() const;
    void _setControlsVisible(bool visible);
    DesktopClicks& _clicks();

    PlayerScreen& _screen;
    std::chrono::milliseconds _clickInterval;
    QTimer _hideTimer;
    QTimer _flashTimer;
    bool _controlsVisible = true;

    std::optional<double> _speedBeforeHold;
    std::optional<double> _dragTarget;
    std::optional<QPointF> _dragStart;
    std::optional<double> _dragFrom;
    PinchTracker _pinch;
    std::unique_ptr<PlayerGestures> _gestures;
    std::unique_ptr<DesktopClicks> _clicksTracker;
    double _layerWidth = 0;
    std::optional<QString> _flashText;
    QString _flashIcon;
    std::optional<QString> _flashDetail;
};

}  // namespace orvelle
