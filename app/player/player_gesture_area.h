#pragma once
// The video layer's pointer surface: hands every mouse and touch point, and
// hovering, to its PlayerScreen, which works out the gestures.

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class PlayerScreen;

class PlayerGestureArea : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/player/player_screen.h")
    Q_PROPERTY(orvelle::PlayerScreen* screen READ screen WRITE setScreen NOTIFY screenChanged)
public:
    explicit PlayerGestureArea(QQuickItem* parent = nullptr);

    PlayerScreen* screen() const { return _screen; }
    void setScreen(PlayerScreen* screen);

    // The mouse counts as pointer 0; touch points follow from 1.
    static constexpr int kMousePointer = 0;

signals:
    void screenChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void touchEvent(QTouchEvent* event) override;
    void touchUngrabEvent() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QPointer<PlayerScreen> _screen;
    bool _mouseDown = false;
    QList<int> _touches;
};

}  // namespace orvelle
