/*
 * Turns mouse, touch and wheel input on a Qt Quick item into tap, scale and wheel calls on a
 * model. A press that stays within the slop ends as a tap; a longer drag or a second finger opens
 * a gesture with scaleStart, feeds it through scaleUpdate and closes it in endScale. Mouse and
 * touch share _pressPoint and _scaling, and points are kept in scene coordinates, so they don't
 * depend on where the item itself lies.
 */
#include "app/captions/caption_gesture_area.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <cmath>

namespace orvelle {

CaptionGestureArea::CaptionGestureArea(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptTouchEvents(true);
}

void CaptionGestureArea::setModel(SubtitleOverlayModel* model) {
    if (_model == model)
        return;
    _model = model;
    emit modelChanged();
}

// Clears _scaling before telling the model, so a second call, such as from an ungrab after a
// release, sends nothing.
void CaptionGestureArea::endScale(int pointersLeft) {
    if (!_scaling)
        return;
    _scaling = false;
    if (_model)
        _model->scaleEnd(pointersLeft);
}

// ---- Mouse

void CaptionGestureArea::mousePressEvent(QMouseEvent* event) {
    if (!active() || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _pressed = true;
    _scaling = false;
    _pressPoint = event->scenePosition();
    event->accept();
}

void CaptionGestureArea::mouseMoveEvent(QMouseEvent* event) {
    if (!_pressed || !_model) {
        event->ignore();
        return;
    }
    const QPointF point = event->scenePosition();
    // Once _scaling is set, coming back within the slop neither stops the gesture nor turns it
    // into a tap.
    if (!_scaling && QLineF(_pressPoint, point).length() > kMouseSlop) {
        _scaling = true;
        // Keeps an ancestor such as a Flickable from taking over the drag.
        setKeepMouseGrab(true);
        // The gesture counts from where the button went down.
        _model->scaleStart(_pressPoint, 1);
    }
    if (_scaling && _model)
        _model->scaleUpdate(point, 1.0, 1);
    event->accept();
}

void CaptionGestureArea::mouseReleaseEvent(QMouseEvent* event) {
    if (!_pressed) {
        event->ignore();
        return;
    }
    _pressed = false;
    setKeepMouseGrab(false);
    if (_scaling)
        endScale(0);
    else if (_model)
        _model->tap();
    event->accept();
}

void CaptionGestureArea::mouseUngrabEvent() {
    _pressed = false;
    endScale(0);
}

// ---- Touch

QPointF CaptionGestureArea::touchFocal() const {
    QPointF sum;
    for (const auto& [id, point] : _touches)
        sum += point;
    return _touches.empty() ? QPointF() : sum / double(_touches.size());
}

// Mean distance of the fingers from the focal point: two fingers 100 apart give 50. Zero below two
// fingers.
double CaptionGestureArea::touchSpan(QPointF focal) const {
    if (_touches.size() < 2)
        return 0;
    double sum = 0;
    for (const auto& [id, point] : _touches)
        sum += QLineF(focal, point).length();
    return sum / double(_touches.size());
}

void CaptionGestureArea::touchEvent(QTouchEvent* event) {
    // A gesture already running is followed to its end even if the area turns inactive.
    if (!active() && !_scaling) {
        event->ignore();
        return;
    }
    const std::size_t before = _touches.size();
    const bool started = before == 0;
    for (const QEventPoint& point : event->points()) {
        // Lifted fingers go first, so focal point and span cover only those still down.
        if (point.state() == QEventPoint::Released)
            _touches.erase(point.id());
        else
            _touches[point.id()] = point.scenePosition();
    }
    if (started) {
        _pressPoint = touchFocal();
        _touchMoved = false;
    }
    const int count = int(_touches.size());
    const QPointF focal = touchFocal();

    if (count == 0) {
        // The last finger lifted: a tap unless it moved or pinched.
        if (_scaling)
            endScale(0);
        else if (!_touchMoved && before == 1 && _model)
            _model->tap();
        event->accept();
        return;
    }

    const double slop = QGuiApplication::styleHints()->startDragDistance();
    if (QLineF(_pressPoint, focal).length() > slop || count > 1)
        _touchMoved = true;
    if (_scaling && count != _scalePointers) {
        // Fingers came or went: the gesture ends with the fingers left and
        // starts again from here, so the scale counts from the new span.
        endScale(count);
    }
    if (!_scaling && _touchMoved && _model) {
        _scaling = true;
        _scalePointers = count;
        _startSpan = touchSpan(focal);
        // After a pinch drops to one finger, `before` is 2 and the focal point is used; the old
        // press point would make the caption jump.
        _model->scaleStart(count == 1 && before <= 1 ? _pressPoint : focal, count);
    }
    if (_scaling && _model) {
        const double span = touchSpan(focal);
        // Relative to the gesture's start, not the last event: a span going from 50 to 75 gives
        // 1.5.
        const double scale = _startSpan > 0 && span > 0 ? span / _startSpan : 1.0;
        _model->scaleUpdate(focal, scale, count);
    }
    event->accept();
}

void CaptionGestureArea::touchUngrabEvent() {
    // Ids left here would keep the next touch from counting as a new start.
    _touches.clear();
    endScale(0);
}

// ---- Wheel

void CaptionGestureArea::wheelEvent(QWheelEvent* event) {
    if (!active()) {
        event->ignore();
        return;
    }
    // Wheel up (away from the user) is a negative scroll delta.
    double deltaY = -event->angleDelta().y();
    if (deltaY == 0)
        deltaY = -event->pixelDelta().y();
    if (_model && _model->wheel(deltaY))
        event->accept();
    else
        event->ignore();
}

}  // namespace orvelle
