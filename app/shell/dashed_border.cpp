/*
 * Draws a rounded rectangle's border as many short solid paths rather than with a pen dash
 * pattern. paint builds the outline, dashes splits it into contours and samples them by arc
 * length, and one solid pen strokes the resulting pieces. The setters ask for a repaint only when
 * the value really changes.
 */
#include "app/shell/dashed_border.h"

#include <QPainter>

#include <algorithm>

namespace orvelle {

DashedBorder::DashedBorder(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void DashedBorder::setColor(const QColor& color) {
    if (color == _color)
        return;
    _color = color;
    emit colorChanged();
    update();
}

void DashedBorder::setRadius(double radius) {
    if (radius == _radius)
        return;
    _radius = radius;
    emit radiusChanged();
    update();
}

namespace {

// The closed subpaths of `path`, each as its own path.
QList<QPainterPath> contoursOf(const QPainterPath& path) {
    QList<QPainterPath> contours;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        // The isEmpty test starts a contour even without a leading move, so last() below has an
        // element to return.
        if (e.isMoveTo() || contours.isEmpty()) {
            contours.append(QPainterPath());
            contours.last().moveTo(e.x, e.y);
        } else if (e.isLineTo()) {
            contours.last().lineTo(e.x, e.y);
        } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
            // QPainterPath stores a cubic as three elements in a row: first control point, second
            // control point, end point. The extra step of 2 keeps the last two from being read as
            // elements of their own.
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            contours.last().cubicTo(QPointF(e.x, e.y), QPointF(c2.x, c2.y), QPointF(end.x, end.y));
            i += 2;
        }
    }
    return contours;
}

}  // namespace

QList<QPainterPath> DashedBorder::dashes(const QPainterPath& outline) {
    QList<QPainterPath> out;
    for (const QPainterPath& contour : contoursOf(outline)) {
        const double length = contour.length();
        // A contour of length 30 gives dashes 0–7, 12–19 and 24–30; the last is cut at the
        // contour's end.
        for (double start = 0; start < length; start += kPeriod) {
            const double end = std::min(start + kDash, length);
            QPainterPath dash;
            dash.moveTo(contour.pointAtPercent(contour.percentAtLength(start)));
            // Steps of one pixel follow the corners' curves.
            for (double at = start; at < end;) {
                at = std::min(at + 1.0, end);
                dash.lineTo(contour.pointAtPercent(contour.percentAtLength(at)));
            }
            out.append(dash);
        }
    }
    return out;
}

void DashedBorder::paint(QPainter* painter) {
    // The pen is centred on its path, so half the stroke would fall outside the item. At 100 wide
    // the box runs from 1 to 99.
    const double inset = kStroke / 2;
    const QRectF box = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
    if (box.width() <= 0 || box.height() <= 0)
        return;
    QPainterPath outline;
    outline.addRoundedRect(box, _radius, _radius);
    QPen pen(_color, kStroke);
    // Square or round caps would add 1 at both ends, making dashes 9 long and gaps 3.
    pen.setCapStyle(Qt::FlatCap);
    painter->setPen(pen);
    painter->setRenderHint(QPainter::Antialiasing);
    for (const QPainterPath& dash : dashes(outline))
        painter->drawPath(dash);
}

}  // namespace orvelle
