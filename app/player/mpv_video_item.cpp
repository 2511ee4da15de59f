#include "app/player/mpv_video_item.h"

#include <QDebug>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>

#include <mpv/client.h>
#include <mpv/render_gl.h>

namespace orvelle {

namespace {

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

}  // namespace

// How libmpv's threads and the render thread reach the item: the item can go
// (its view closed) while its render context still lives on the render
// thread and libmpv still asks for frames. The item clears itself here under
// the lock before it goes; a call posted before that is dropped with the item.
struct MpvItemRelay {
    QMutex lock;
    MpvVideoItem* item = nullptr;

    template <typename Method>
    void post(Method method) {
        QMutexLocker locker(&lock);
        if (item)
            QMetaObject::invokeMethod(item, method, Qt::QueuedConnection);
    }
};

// Lives on the scene graph's thread. The item is reachable only during
// synchronize(), when the UI thread is blocked.
class MpvRenderer : public QQuickFramebufferObject::Renderer {
public:
    ~MpvRenderer() override { release(); }

    void synchronize(QQuickFramebufferObject* item) override {
        auto* video = static_cast<MpvVideoItem*>(item);
        _relay = video->_relay;
        MpvPlayer* player = video->player();
        std::shared_ptr<mpv_handle> core = player && !player->isDisposed() ? player->sharedCore() : nullptr;
        if (core != _core) {
            release();
            _core = std::move(core);
        }
        if (_drewFrame && !video->hasFrame())
            QMetaObject::invokeMethod(video, &MpvVideoItem::noteFrameDrawn, Qt::QueuedConnection);
    }

    // libmpv draws flat images: the target needs no depth or stencil buffer,
    // which would be a second screen-sized surface kept for nothing.
    QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override {
        return new QOpenGLFramebufferObject(size, QOpenGLFramebufferObject::NoAttachment);
    }

    void render() override {
        if (!_core)
            return;
        if (!_context && !createContext())
            return;
        // Until a video frame is queued libmpv only clears the target: that
        // pass is no frame of the media.
        mpv_render_frame_info next{};
        mpv_render_param query{MPV_RENDER_PARAM_NEXT_FRAME_INFO, &next};
        const bool videoFrame =
            mpv_render_context_get_info(_context, query) >= 0 && (next.flags & MPV_RENDER_FRAME_INFO_PRESENT);
        QOpenGLFramebufferObject* fbo = framebufferObject();
        mpv_opengl_fbo target{static_cast<int>(fbo->handle()), fbo->width(), fbo->height(), 0};
        int flipY = 0;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(_context, params);
        if (mpv_render_context_update(_context) & MPV_RENDER_UPDATE_FRAME)
            update();
        if (videoFrame)
            _drewFrame = true;
        // libmpv leaves its own GL state behind; the scene graph expects its own.
        QQuickOpenGLUtils::resetOpenGLState();
    }

private:
    bool createContext() {
        mpv_opengl_init_params gl{&procAddress, nullptr};
        const char* api = MPV_RENDER_API_TYPE_OPENGL;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(api)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        const int rc = mpv_render_context_create(&_context, _core.get(), params);
        if (rc < 0) {
            qWarning().noquote() << "video: cannot create the render context:" << mpv_error_string(rc);
            _context = nullptr;
            _core.reset();
            return false;
        }
        // libmpv asks for a new frame from its own threads: schedule one on the item.
        mpv_render_context_set_update_callback(
            _context, [](void* relay) { static_cast<MpvItemRelay*>(relay)->post(&QQuickItem::update); },
            _relay.get());
        // loadfile should wait for this: a video output opened earlier finds
        // no context and turns the picture off.
        _relay->post(&MpvVideoItem::noteRenderReady);
        return true;
    }

    void release() {
        if (_context) {
            mpv_render_context_set_update_callback(_context, nullptr, nullptr);
            mpv_render_context_free(_context);
            _context = nullptr;
        }
        _core.reset();  // may end the core, now that its context is gone
        _drewFrame = false;
    }

    // Kept until the context is freed: libmpv's callback points at it.
    std::shared_ptr<MpvItemRelay> _relay;
    std::shared_ptr<mpv_handle> _core;
    mpv_render_context* _context = nullptr;
    bool _drewFrame = false;
};

MpvVideoItem::MpvVideoItem(QQuickItem* parent)
    : QQuickFramebufferObject(parent), _relay(std::make_shared<MpvItemRelay>()) {
    _relay->item = this;
    // libmpv renders top-down already; no mirroring here.
    setMirrorVertically(false);
}

MpvVideoItem::~MpvVideoItem() {
    QMutexLocker locker(&_relay->lock);
    _relay->item = nullptr;
}

void MpvVideoItem::setPlayer(MpvPlayer* player) {
    if (_player == player)
        return;
    if (_player) {
        disconnect(_player, nullptr, this, nullptr);
        _player->setRenderReady(false);
    }
    _player = player;
    _hasFrame = false;
    if (_player) {
        // The render context must go before the core does: a synchronous
        // scene-graph pass drops it while the UI thread waits.
        connect(_player, &MpvPlayer::disposing, this, [this] {
            _player = nullptr;
            if (window())
                window()->update();
        });
        try {
            _player->setPropertyText(QStringLiteral("vid"), QStringLiteral("auto"));
        } catch (const MpvError& e) {
            qWarning().noquote() << "video:" << e.what();
        }
    }
    update();
    emit playerChanged();
}

QQuickFramebufferObject::Renderer* MpvVideoItem::createRenderer() const { return new MpvRenderer(); }

void MpvVideoItem::noteRenderReady() {
    if (_player)
        _player->setRenderReady(true);
}

void MpvVideoItem::noteFrameDrawn() {
    if (_hasFrame)
        return;
    _hasFrame = true;
    emit hasFrameChanged();
}

}  // namespace orvelle
