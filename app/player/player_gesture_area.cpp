/*
 * Turns Qt's mouse, touch and hover events into numbered pointer calls on the video layer's model,
 * and keeps the model told of the item's width. A press opens a pointer, which then ends in an up
 * or, when Qt takes the grab away, in a cancel. The item remembers which pointers are down so that
 * a lost grab can be passed on for each of them. Without a layer the events are accepted and go
 * nowhere.
 */
#include "app/player/player_gesture_area.h"

#include "app/player/player_video_layer.h"

#include <QMouseEvent>
#include <QTouchEvent>

namespace orvelle {

PlayerGestureArea::PlayerGestureArea(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton | Qt::BackButton);
    setAcceptTouchEvents(true);
    setAcceptHoverEvents(true);
}

void PlayerGestureArea::setVideoLayer(PlayerVideoLayer* layer) {
    if (_layer == layer)
        return;
    _layer = layer;
    // Handed over at once, because geometryChange speaks up only at the next change of size.
    if (_layer)
        _layer->setLayerWidth(width());
    emit videoLayerChanged();
}

void PlayerGestureArea::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!_layer)
        return;
    // A back press is passed on as a down alone: with the flag unset, neither moves nor a release
    // follow it.
    _mouseDown = event->button() != Qt::BackButton;
    _layer->pointerDown(kMousePointer, event->position(), event->buttons() | event->button());
}

void PlayerGestureArea::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (_layer && _mouseDown)
        _layer->pointerMove(kMousePointer, event->position());
}

void PlayerGestureArea::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!_layer || !_mouseDown)
        return;
    _mouseDown = false;
    _layer->pointerUp(kMousePointer, event->position());
}

// No release follows a lost grab, so the pointer is cancelled here, if one was down.
void PlayerGestureArea::mouseUngrabEvent() {
    if (_layer && _mouseDown)
        _layer->pointerCancel(kMousePointer);
    _mouseDown = false;
}

void PlayerGestureArea::touchEvent(QTouchEvent* event) {
    event->accept();
    if (!_layer)
        return;
    for (const QEventPoint& point : event->points()) {
        // Shifted by one to keep clear of the mouse: touch point 0 becomes pointer 1.
        const int id = point.id() + 1;
        switch (point.state()) {
        case QEventPoint::Pressed:
            _touches << id;
            _layer->pointerDown(id, point.position(), Qt::LeftButton);
            break;
        case QEventPoint::Updated:
            _layer->pointerMove(id, point.position());
            break;
        case QEventPoint::Released:
            _touches.removeAll(id);
            _layer->pointerUp(id, point.position());
            break;
        default:
            break;
        }
    }
    if (event->type() == QEvent::TouchCancel)
        touchUngrabEvent();
}

void PlayerGestureArea::touchUngrabEvent() {
    // Emptied before the layer is called, so a second ungrab for the same touches finds nothing
    // left to cancel.
    const QList<int> touches = std::exchange(_touches, {});
    if (_layer)
        for (int id : touches)
            _layer->pointerCancel(id);
}

void PlayerGestureArea::hoverEnterEvent(QHoverEvent* event) {
    // Remembered on entry, so that a hover re-sent at the same spot does not count as movement.
    _hoverAt = event->scenePosition();
    if (_layer)
        _layer->pointerHovered();
    event->accept();
}

void PlayerGestureArea::hoverMoveEvent(QHoverEvent* event) {
    // The scene re-sends the last hover on every frame in which something
    // changed, so a playing video keeps hearing about a pointer at rest:
    // only a pointer that moved is activity, else the controls never hide.
    const QPointF at = event->scenePosition();
    const bool moved = _hoverAt != at;
    _hoverAt = at;
    if (moved && _layer)
        _layer->pointerHovered();
    event->accept();
}

void PlayerGestureArea::hoverLeaveEvent(QHoverEvent* event) {
    _hoverAt.reset();
    event->accept();
}

void PlayerGestureArea::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (_layer)
        _layer->setLayerWidth(newGeometry.width());
}

}  // namespace orvelle
