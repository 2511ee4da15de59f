#pragma once
// Draws an MpvPlayer's picture in the Qt Quick scene through libmpv's OpenGL
// render API. Attaching turns the player's video on; the render context is
// made on the scene graph's thread and freed before the player's core ends.

#include "app/player/mpv_player.h"

#include <QPointer>
#include <QQuickFramebufferObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace orvelle {

struct MpvItemRelay;

class MpvVideoItem : public QQuickFramebufferObject {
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

    Renderer* createRenderer() const override;

signals:
    void playerChanged();
    void hasFrameChanged();

private:
    friend class MpvRenderer;
    void noteFrameDrawn();
    void noteRenderReady();

    std::shared_ptr<MpvItemRelay> _relay;
    QPointer<MpvPlayer> _player;
    bool _hasFrame = false;
};

}  // namespace orvelle
