#pragma once
// Shows a player screen in the program's own PlayerView, filling a window.

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QUrl>
#include <QVariant>

#include <memory>

#include "app/player/player_screen.h"

namespace orvelle::test {

// The view over `screen`, sized to `window`; none (with QML's reason logged)
// when the view cannot be made.
inline std::unique_ptr<QQuickItem> showPlayerView(QQmlEngine& engine, QQuickWindow& window, PlayerScreen* screen) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerView.qml")));
    if (!component.isReady()) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    QObject* object = component.createWithInitialProperties({{"screen", QVariant::fromValue(screen)}});
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        qWarning().noquote() << component.errorString();
        delete object;
        return nullptr;
    }
    item->setParentItem(window.contentItem());
    item->setSize(window.size());
    return std::unique_ptr<QQuickItem>(item);
}

// Whether `screen` has settled its sources, waiting up to 15 s for its open to finish.
inline bool waitOpened(PlayerScreen& screen) {
    QSignalSpy finished(&screen, &PlayerScreen::openFinished);
    return screen.sourcesSettled() || finished.wait(15000);
}

}  // namespace orvelle::test
