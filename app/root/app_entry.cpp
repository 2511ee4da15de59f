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

namespace {

// The App library is built against one libmpv client API generation.
bool libmpvUsable() {
    const unsigned long version = mpv_client_api_version();
    return (version >> 16) == MPV_CLIENT_API_VERSION >> 16;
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
