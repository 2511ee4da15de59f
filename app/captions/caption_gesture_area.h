#pragma once
// Turns pointer input over the caption box into the overlay model's
// gestures: a press and release without movement is a tap; a press that
// moves past the slop starts a scale gesture (one pointer drags, two pinch);
// a vertical scroll goes to the model's wheel handling and, once taken, to
// nobody else.
//
// Positions are taken in scene coordinates, so the box moving under the
// pointer during a drag does not feed back into the drag. While the model is
// not tappable the area takes no input at all: it passes through to whatever
// lies below.

#include "app/captions/subtitle_overlay_model.h"

#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <map>

namespace orvelle {

class CaptionGestureArea : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvelle::SubtitleOverlayModel* model READ model WRITE setModel NOTIFY modelChanged)

public:
    // Movement (logical pixels) that turns a mouse press into a drag.
    static constexpr double kMouseSlop = 2;

    explicit CaptionGestureArea(QQuickItem* parent = nullptr);

    SubtitleOverlayModel* model() const { return _model; }
    void setModel(SubtitleOverlayModel* model);

signals:
    void modelChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void touchEvent(QTouchEvent* event) override;
    void touchUngrabEvent() override;
    void wheelEvent(QWheelEvent* event) override;

private:
    bool active() const { return _model && _model->tappable() && isEnabled(); }
    // Focal point and mean distance from it of the touch points down now.
    QPointF touchFocal() const;
    double touchSpan(QPointF focal) const;
    void endScale(int pointersLeft);

    QPointer<SubtitleOverlayModel> _model;
    bool _pressed = false;
    bool _scaling = false;
    QPointF _pressPoint;
    // Touch: scene positions of the points that are down, by id.
    std::map<int, QPointF> _touches;
    int _scalePointers = 0;
    double _startSpan = 0;
    bool _touchMoved = false;
};

}  // namespace orvelle
