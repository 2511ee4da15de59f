// App's entry: the host loads the library and calls orvelle_app_start.

#include "host/app_entry.h"
#include "app/core/base/async.h"
#include "app/core/channels.h"
#include "app/core/desktop_window.h"
#include "app/core/system_proxy.h"
#include "app/extraction/mpv_options.h"
#include "app/extraction/native_players.h"
#include "app/root/app_root.h"
#include "app/root/qt_messages.h"
#include "app/telemetry/crash_reports.h"
#include "app/telemetry/crash_writer.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <mpv/client.h>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// The App library is built against one libmpv client API generation.
bool libmpvUsable() {
    const unsigned long version = mpv_client_api_version();
    return (version >> 16) == MPV_CLIENT_API_VERSION >> 16;
}

// Each of the many threads of libmpv's decoders, the scene graph and the
// workers takes a malloc arena of its own, and a large block freed into an
// arena stays resident there. A few arenas, and large blocks (decoded frames,
// demuxed packets, capture buffers) mapped and handed back to the system when
// freed, keep the resident set near what is in use: about 35 MB less while
// playing and translating 1080p. Set before any player's threads start.
void limitMallocArenas() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// The scene graph packs small images into one atlas texture sized after the
// window (2048 x 1024 pixels for a 1280 x 720 one); drawn in software that is
// 8 MB of memory for a few icons. Images that do not fit a smaller atlas get
// textures of their own.
void useSmallTextureAtlas() {
    if (!qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH") && !qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT")) {
        qputenv("QSG_ATLAS_WIDTH", "512");
        qputenv("QSG_ATLAS_HEIGHT", "512");
    }
}

// Keeps the desktop's changes of look flowing to the root's palette.
class PaletteWatch : public QObject {
public:
    PaletteWatch(orvelle::OrvelleAppState* state, QObject* parent) : QObject(parent), _state(state) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange)
            _state->systemAppearanceChanged();
        return QObject::eventFilter(watched, event);
    }

private:
    orvelle::OrvelleAppState* _state;
};

}  // namespace

extern "C" Q_DECL_EXPORT int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels) {
    using namespace orvelle;

    // First, so that a crash anywhere after this leaves a report for the next start.
    try {
        installCrashWriter(crashReportDirectory(), crashExecutableName(), QStringLiteral(ORVELLE_VERSION));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvelle: no crash reports: %s\n", e.what());
    }

    limitMallocArenas();
    // Before the window is shown: the scene graph reads it when it starts.
    useSmallTextureAtlas();

    // Critical and fatal messages become framework errors, on the UI thread.
    installQtMessageRelay();

    if (!libmpvUsable()) {
        std::fprintf(stderr, "orvelle: libmpv client API %lu.%lu is not supported\n",
                     mpv_client_api_version() >> 16, mpv_client_api_version() & 0xffff);
        return 2;
    }
    readMpvNamesAhead();

    HttpOverrides::install(std::make_shared<SystemProxyOverrides>());
    setAppChannels(channels);
    initDesktopWindow(window);

    QQuickStyle::setStyle(QStringLiteral("Material"));
    auto* engine = new QQmlEngine(window);
    engine->addImportPath(QStringLiteral("qrc:/"));
    QObject::connect(engine, &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit);
    // libmpv must not wake objects that are being torn down at exit.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { NativePlayers::detachAll(); });

    auto* state = new OrvelleAppState(channels, window);
    window->installEventFilter(new PaletteWatch(state, window));
    engine->rootContext()->setContextProperty(QStringLiteral("appState"), state);

    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Orvelle/core/RootView.qml")));
    QObject* object = component.beginCreate(engine->rootContext());
    auto* root = qobject_cast<QQuickItem*>(object);
    if (!root) {
        std::fprintf(stderr, "orvelle: cannot build the root view: %s\n", qPrintable(component.errorString()));
        delete object;
        return 3;
    }
    root->setParentItem(window->contentItem());
    root->setParent(window);
    component.completeCreate();

    // The toolkit's plugins are loaded by now.
    refreshCrashWriterImages();
    state->start();
    return 0;
}
