#pragma once
// Draws an MpvPlayer's picture in the Qt Quick window through libmpv's OpenGL
// render API. libmpv draws straight into the window's framebuffer at the
// start of each render pass, inside the item's rectangle, and the scene draws
// only what stands over it: each video frame is drawn once. Nothing opaque
// may stand beneath the item, or it covers the picture. Attaching turns the
// player's video on; the render context is made on the scene graph's thread
// and freed before the player's core ends.

#include "app/player/mpv_player.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>

#include <memory>

namespace orvelle {

struct MpvItemRelay;
class MpvRenderer;

class MpvVideoItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvelle::MpvPlayer* player READ player WRITE setPlayer NOTIFY playerChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
public:
    explicit MpvVideoItem(QQuickItem* parent = nullptr);
    ~MpvVideoItem() override;

    void setPlayer(MpvPlayer* player);
    MpvPlayer* player() const { return _player; }
    bool hasFrame() const { return _hasFrame; }

signals:
    void playerChanged();
    void hasFrameChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    friend class MpvRenderer;
    void noteFrameDrawn();
    void noteRenderReady();
    void requestFrame();
    void useWindow(QQuickWindow* window);
    void dropRenderer();
    // On the scene graph's thread while the UI thread waits.
    void synchronize();
    void sceneGraphGone();

    std::shared_ptr<MpvItemRelay> _relay;
    QPointer<MpvPlayer> _player;
    QPointer<QQuickWindow> _window;
    MpvRenderer* _renderer = nullptr;  // lives on the scene graph's thread
    bool _hasFrame = false;
};

}  // namespace orvelle
