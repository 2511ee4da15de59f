#pragma once
// The video layer's pointer surface: hands every mouse and touch point, and
// hovering, to the layer's model (PlayerVideoLayer), which works out the gestures.

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

class PlayerVideoLayer;

class PlayerGestureArea : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/player/player_video_layer.h")
    Q_PROPERTY(orvelle::PlayerVideoLayer* videoLayer READ videoLayer WRITE setVideoLayer NOTIFY videoLayerChanged)
public:
    explicit PlayerGestureArea(QQuickItem* parent = nullptr);

    PlayerVideoLayer* videoLayer() const { return _layer; }
    void setVideoLayer(PlayerVideoLayer* layer);

    // The mouse counts as pointer 0; touch points follow from 1.
    static constexpr int kMousePointer = 0;

signals:
    void videoLayerChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void touchEvent(QTouchEvent* event) override;
    void touchUngrabEvent() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QPointer<PlayerVideoLayer> _layer;
    bool _mouseDown = false;
    QList<int> _touches;
    // Where the hovering pointer was last seen, in the scene; none while it is elsewhere.
    std::optional<QPointF> _hoverAt;
};

}  // namespace orvelle
