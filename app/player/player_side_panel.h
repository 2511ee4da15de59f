#pragma once
// The desktop side panel of the player: the subtitle panel fed by the screen
// (translation switch, languages, caption source, export), headed by the
// status card while translation cannot run yet, with the screen's status
// line. PlayerSidePanel is the item the page's panel box holds; it builds the
// panel's view once for its screen, so the panel keeps its state while it is
// hidden and the menu's translation toggle always finds it.

#include "app/player/desktop_subtitle_panel.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class PlayerScreen;

// The panel's inputs from the screen; `statusLine` and `card` are the views
// of the status line and of the status card.
DesktopSubtitlePanel::Inputs playerSidePanelInputs(PlayerScreen& screen, QQuickItem* statusLine, QQuickItem* card);

class PlayerSidePanel : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvelle::PlayerScreen* screen READ screen WRITE setScreen NOTIFY screenChanged)

public:
    explicit PlayerSidePanel(QQuickItem* parent = nullptr);

    PlayerScreen* screen() const { return _screen; }
    void setScreen(PlayerScreen* screen);
    DesktopSubtitlePanel* panel() const { return _panel; }

signals:
    void screenChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void _build();

    QPointer<PlayerScreen> _screen;
    QPointer<QQuickItem> _view;
    QPointer<DesktopSubtitlePanel> _panel;
};

}  // namespace orvelle
