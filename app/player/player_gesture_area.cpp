#include "app/player/player_gesture_area.h"

#include "app/player/player_screen.h"

#include <QMouseEvent>
#include <QTouchEvent>

namespace orvelle {

PlayerGestureArea::PlayerGestureArea(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton | Qt::BackButton);
    setAcceptTouchEvents(true);
    setAcceptHoverEvents(true);
}

void PlayerGestureArea::setScreen(PlayerScreen* screen) {
    if (_screen == screen)
        return;
    _screen = screen;
    if (_screen)
        _screen->setLayerWidth(width());
    emit screenChanged();
}

void PlayerGestureArea::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!_screen)
        return;
    _mouseDown = event->button() != Qt::BackButton;
    _screen->pointerDown(kMousePointer, event->position(), event->buttons() | event->button());
}

void PlayerGestureArea::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (_screen && _mouseDown)
        _screen->pointerMove(kMousePointer, event->position());
}

void PlayerGestureArea::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (!_screen || !_mouseDown)
        return;
    _mouseDown = false;
    _screen->pointerUp(kMousePointer, event->position());
}

void PlayerGestureArea::mouseUngrabEvent() {
    if (_screen && _mouseDown)
        _screen->pointerCancel(kMousePointer);
    _mouseDown = false;
}

void PlayerGestureArea::touchEvent(QTouchEvent* event) {
    event->accept();
    if (!_screen)
        return;
    for (const QEventPoint& point : event->points()) {
        const int id = point.id() + 1;
        switch (point.state()) {
        case QEventPoint::Pressed:
            _touches << id;
            _screen->pointerDown(id, point.position(), Qt::LeftButton);
            break;
        case QEventPoint::Updated:
            _screen->pointerMove(id, point.position());
            break;
        case QEventPoint::Released:
            _touches.removeAll(id);
            _screen->pointerUp(id, point.position());
            break;
        default:
            break;
        }
    }
    if (event->type() == QEvent::TouchCancel)
        touchUngrabEvent();
}

void PlayerGestureArea::touchUngrabEvent() {
    const QList<int> touches = std::exchange(_touches, {});
    if (_screen)
        for (int id : touches)
            _screen->pointerCancel(id);
}

void PlayerGestureArea::hoverEnterEvent(QHoverEvent* event) {
    if (_screen)
        _screen->pointerHovered();
    event->accept();
}

void PlayerGestureArea::hoverMoveEvent(QHoverEvent* event) {
    if (_screen)
        _screen->pointerHovered();
    event->accept();
}

void PlayerGestureArea::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (_screen)
        _screen->setLayerWidth(newGeometry.width());
}

}  // namespace orvelle
