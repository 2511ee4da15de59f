/*
 * Opens pages by name through a lookup function given at construction, so no page name is known
 * here. push() runs the opener that the lookup returns; without one, discardUnknownRoute() opens
 * an invisible popup, waits for the window's next frameSwapped and lets _removeSelf() take it off
 * the route stack.
 */
#include "app/root/app_routes.h"

#include "app/core/app_dialog.h"
#include "app/core/route_stack.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace orvelle {

namespace {

// An empty popup that neither dims, blocks nor takes the keys.
constexpr char kRemoveSelf[] = R"(import QtQuick
import QtQuick.Controls
Popup {
    objectName: "removeSelfRoute"
    modal: false
    dim: false
    focus: false
    closePolicy: Popup.NoAutoClose
    width: 0
    height: 0
    padding: 0
    background: null
    enter: null
    exit: null
}
)";

// After the route's first frame: gone from the stack, the screen as before.
void _removeSelf(const QPointer<AppDialog>& route, const QPointer<QQuickWindow>& window) {
    // The route may have been closed, or the window destroyed, between the connection and the
    // frame; there is then nothing to remove.
    if (!route || !route->isOpen() || !window)
        return;
    RouteStack* stack = RouteStack::of(window.data());
    if (stack && stack->top() == route.data())
        stack->popTop();
    else
        route->dismiss();
}

}  // namespace

AppRoutes::AppRoutes(Pages pages, QObject* parent) : QObject(parent), _pages(std::move(pages)) {}

void AppRoutes::push(QQuickItem* context, const QString& name) {
    if (!context)
        return;
    // A missing lookup function and an empty opener end alike, in the empty route.
    if (const Opener open = _pages ? _pages(name) : Opener())
        open(context);
    else
        discardUnknownRoute(context, name);
}

AppDialog* AppRoutes::discardUnknownRoute(QQuickItem* context, const QString& name) {
    AppDialog* route = openAppDialog(context, [name](AppDialog&, QQmlEngine& engine) -> QObject* {
        QQmlComponent component(&engine);
        component.setData(QByteArray(kRemoveSelf), QUrl(QStringLiteral("qrc:/Orvelle/root/RemoveSelf.qml")));
        QObject* popup = component.isReady() ? component.create(engine.rootContext()) : nullptr;
        if (!popup)
            qWarning() << "routes: cannot build the empty route:" << component.errorString();
        else
            popup->setProperty("routeName", name);
        return popup;
    });
    if (!route)
        return nullptr;
    const QPointer<AppDialog> guard(route);
    const QPointer<QQuickWindow> window(context->window());
    QObject::connect(
        window.data(), &QQuickWindow::frameSwapped, route, [guard, window] { _removeSelf(guard, window); },
        Qt::SingleShotConnection);
    // Asks for a frame, since an idle window may draw none and the empty route would then stay on
    // the stack. The connection has to exist before that frame comes.
    window->update();
    return route;
}

}  // namespace orvelle
