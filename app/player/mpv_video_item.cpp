#include "app/player/mpv_video_item.h"

#include <QDebug>
#include <QMutex>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QRunnable>
#include <QSGRendererInterface>

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <algorithm>
#include <utility>

namespace orvelle {

namespace {

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

// Where libmpv draws, in the window's framebuffer pixels. libmpv fills the
// whole target it is given from the framebuffer's lower left corner, so the
// target reaches from there to the item's top right corner, and margins keep
// the picture inside the item when the item stands off the window's left or
// bottom edge.
struct Placement {
    bool shown = false;
    QSize target;
    double marginLeft = 0;
    double marginBottom = 0;
};

Placement placementOf(const QRectF& sceneRect, QSizeF windowSize, qreal dpr, bool visible) {
    Placement p;
    const int windowHeight = qRound(windowSize.height() * dpr);
    const int left = std::max(0, qRound(sceneRect.left() * dpr));
    const int top = qRound(sceneRect.top() * dpr);
    const int right = qRound(sceneRect.right() * dpr);
    const int bottom = std::min(windowHeight, qRound(sceneRect.bottom() * dpr));
    p.target = QSize(right, windowHeight - top);
    p.shown = visible && right > left && bottom > top && p.target.width() > 0 && p.target.height() > 0;
    if (p.shown) {
        p.marginLeft = double(left) / p.target.width();
        p.marginBottom = double(windowHeight - bottom) / p.target.height();
    }
    return p;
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

// Lives on the scene graph's thread: made, fed and ended there. The item is
// reachable only during synchronize(), when the UI thread is blocked.
class MpvRenderer : public QObject {
public:
    MpvRenderer(QQuickWindow* window, std::shared_ptr<MpvItemRelay> relay)
        : _window(window), _relay(std::move(relay)) {}
    ~MpvRenderer() override { release(); }

    void synchronize(MpvVideoItem* video) {
        MpvPlayer* player = video->player();
        std::shared_ptr<mpv_handle> core = player && !player->isDisposed() ? player->sharedCore() : nullptr;
        if (core != _core) {
            release();
            _core = std::move(core);
            if (_core)
                attachTiming();
        }
        _placement = placementOf(video->mapRectToScene(QRectF(0, 0, video->width(), video->height())),
                                 _window->size(), _window->effectiveDevicePixelRatio(), video->isVisible());
        if (_core && _placement.shown)
            applyMargins();
        if (_drewFrame && !video->hasFrame())
            QMetaObject::invokeMethod(video, &MpvVideoItem::noteFrameDrawn, Qt::QueuedConnection);
    }

    // At the start of the window's render pass, after its clear and before
    // any item: the scene draws over what libmpv leaves.
    void render() {
        if (!_core || !_placement.shown)
            return;
        if (_window->rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL) {
            if (!_warnedApi)
                qWarning() << "video: the scene is not drawn with OpenGL; no picture";
            _warnedApi = true;
            return;
        }
        _window->beginExternalCommands();
        draw();
        _window->endExternalCommands();
    }

private:
    void draw() {
        if (!_context && !createContext())
            return;
        QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
        // The pass's own target; libmpv binds its own framebuffers on the way.
        GLint framebuffer = 0;
        gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        // The scene's last depth, stencil, scissor or blend state would
        // reject or tint libmpv's draws, which assume the defaults.
        QQuickOpenGLUtils::resetOpenGLState();
        gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
        // Until a video frame is queued libmpv only clears the target: that
        // pass is no frame of the media.
        mpv_render_frame_info next{};
        mpv_render_param query{MPV_RENDER_PARAM_NEXT_FRAME_INFO, &next};
        const bool videoFrame =
            mpv_render_context_get_info(_context, query) >= 0 && (next.flags & MPV_RENDER_FRAME_INFO_PRESENT);
        mpv_opengl_fbo target{framebuffer, _placement.target.width(), _placement.target.height(), 0};
        // The window's framebuffer has its origin at the bottom.
        int flipY = 1;
        // Never sleeps here for the frame's display time (see attachTiming).
        int blockForTargetTime = 0;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(_context, params);
        if (mpv_render_context_update(_context) & MPV_RENDER_UPDATE_FRAME)
            _relay->post(&MpvVideoItem::requestFrame);
        if (videoFrame)
            _drewFrame = true;
        // libmpv leaves its own GL state behind; the scene graph expects its
        // own, and the pass's target bound again.
        QQuickOpenGLUtils::resetOpenGLState();
        gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    }

    // libmpv hands a frame over ahead of its display time by the core's
    // timing offset (50 ms unless set) and would sleep in the render call
    // until that time: the scene's thread idles in its pass meanwhile, and
    // the UI thread, waiting to hand over its next frame, stalls with it.
    // With no offset the frame comes when it is due and is drawn at once,
    // so the picture keeps its time to the sound.
    void attachTiming() {
        double offset = 0;
        mpv_set_property_async(_core.get(), 0, "video-timing-offset", MPV_FORMAT_DOUBLE, &offset);
    }

    void applyMargins() {
        const auto set = [this](const char* name, double value) {
            mpv_set_property_async(_core.get(), 0, name, MPV_FORMAT_DOUBLE, &value);
        };
        if (_placement.marginLeft != _margins.marginLeft)
            set("video-margin-ratio-left", _placement.marginLeft);
        if (_placement.marginBottom != _margins.marginBottom)
            set("video-margin-ratio-bottom", _placement.marginBottom);
        _margins = _placement;
    }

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
            _context,
            [](void* relay) { static_cast<MpvItemRelay*>(relay)->post(&MpvVideoItem::requestFrame); },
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
        _margins = {};
    }

    QQuickWindow* _window;
    // Kept until the context is freed: libmpv's callback points at it.
    std::shared_ptr<MpvItemRelay> _relay;
    std::shared_ptr<mpv_handle> _core;
    mpv_render_context* _context = nullptr;
    Placement _placement;
    Placement _margins;  // the margins the core has from us
    bool _drewFrame = false;
    bool _warnedApi = false;
};

namespace {

// Ends a renderer on the scene graph's thread, where its context is current.
class EndRenderer : public QRunnable {
public:
    explicit EndRenderer(MpvRenderer* renderer) : _renderer(renderer) {}
    void run() override { delete _renderer; }

private:
    MpvRenderer* _renderer;
};

}  // namespace

MpvVideoItem::MpvVideoItem(QQuickItem* parent)
    : QQuickItem(parent), _relay(std::make_shared<MpvItemRelay>()) {
    _relay->item = this;
    // Draws no node of its own, but update() still asks the window for a
    // frame, as it does on any item that draws.
    setFlag(ItemHasContents);
    // Made straight into a window's item: the scene change came before this
    // class was there to see it.
    useWindow(window());
}

MpvVideoItem::~MpvVideoItem() {
    {
        QMutexLocker locker(&_relay->lock);
        _relay->item = nullptr;
    }
    useWindow(nullptr);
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
        // The render context must go before the core does: the next
        // synchronization drops it while the UI thread waits.
        connect(_player, &MpvPlayer::disposing, this, [this] {
            _player = nullptr;
            requestFrame();
        });
        try {
            _player->setPropertyText(QStringLiteral("vid"), QStringLiteral("auto"));
        } catch (const MpvError& e) {
            qWarning().noquote() << "video:" << e.what();
        }
    }
    requestFrame();
    emit playerChanged();
}

void MpvVideoItem::itemChange(ItemChange change, const ItemChangeData& data) {
    if (change == ItemSceneChange)
        useWindow(data.window);
    else if (change == ItemVisibleHasChanged)
        requestFrame();
    QQuickItem::itemChange(change, data);
}

void MpvVideoItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Nothing of the scene need change with the picture's place.
    requestFrame();
}

void MpvVideoItem::useWindow(QQuickWindow* window) {
    if (window == _window)
        return;
    if (_window) {
        disconnect(_window, nullptr, this, nullptr);
        dropRenderer();
    }
    _window = window;
    if (!_window)
        return;
    connect(_window, &QQuickWindow::beforeSynchronizing, this, &MpvVideoItem::synchronize,
            Qt::DirectConnection);
    connect(_window, &QQuickWindow::sceneGraphInvalidated, this, &MpvVideoItem::sceneGraphGone,
            Qt::DirectConnection);
    _window->update();
}

void MpvVideoItem::dropRenderer() {
    if (!_renderer)
        return;
    // Not here: the render thread may be drawing with it right now.
    _window->scheduleRenderJob(new EndRenderer(std::exchange(_renderer, nullptr)),
                               QQuickWindow::BeforeSynchronizingStage);
    _window->update();
}

void MpvVideoItem::synchronize() {
    if (!_renderer) {
        _renderer = new MpvRenderer(_window, _relay);
        connect(_window, &QQuickWindow::beforeRenderPassRecording, _renderer, &MpvRenderer::render,
                Qt::DirectConnection);
    }
    _renderer->synchronize(this);
}

void MpvVideoItem::sceneGraphGone() {
    delete std::exchange(_renderer, nullptr);
}

void MpvVideoItem::requestFrame() {
    if (_window)
        _window->update();
}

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
