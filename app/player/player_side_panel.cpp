/*
 * Builds the desktop subtitle panel for a PlayerScreen and keeps it the size of the item that
 * holds it. The build needs a completed item, a live screen and a QML engine; setScreen and
 * componentComplete both attempt it, so either may come last. The status line and status card are
 * made from inline QML first, because the panel's inputs carry them. Those inputs are the screen's
 * callbacks, some passed on as they are and some wrapped so that they do nothing once the screen
 * is gone. While a view exists, further attempts change nothing.
 */
#include "app/player/player_side_panel.h"

#include "app/core/base/async.h"
#include "app/core/base/request_counter.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/player_screen.h"
#include "app/player/player_status_line.h"
#include "app/player/screen_services.h"
#include "app/player/subtitle_export_source.h"
#include "app/telemetry/ui_friction.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>

namespace orvelle {

namespace {

// Turns each value into text, so the JSON object holds strings only. A name that came twice would
// keep its last value.
UiFriction::Json frictionFacts(const FrictionEntries& entries) {
    UiFriction::Json facts = UiFriction::Json::object();
    for (const auto& [name, value] : entries)
        facts[name.toStdString()] = value.toString().toStdString();
    return facts;
}

// The status line and the status card, bound to the screen's models.
const char* kStatusLineQml = R"(
import Orvelle
DesktopCaptionStatusLine {
    required property PlayerStatusLine line
    text: line.text
    error: line.error
    actionLabel: line.actionLabel
    onAction: line.act()
}
)";

// The height falls to 0 together with visible, so a hidden card leaves no gap above the panel.
// Without a parent the width is 0 instead of a binding error.
const char* kStatusCardQml = R"(
import Orvelle
StatusCard {
    required property PlayerStatusLine line
    width: parent ? parent.width : 0
    visible: line.headerShown
    height: visible ? implicitHeight : 0
}
)";

QQuickItem* makeItem(QQmlEngine& engine, const char* qml, const QVariantMap& properties) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerSidePanel.qml")));
    // The parts declare `line` as a required property, so it has to be given at creation; setting
    // it afterwards would be too late.
    QObject* made = component.createWithInitialProperties(properties, engine.rootContext());
    auto* item = qobject_cast<QQuickItem*>(made);
    // Catches both a failed creation and a root object that is no item. In the first case made is
    // null and the delete does nothing.
    if (!item) {
        qWarning().noquote() << "side panel: cannot build a part:" << component.errorString();
        delete made;
        return nullptr;
    }
    // Keeps the JavaScript garbage collector from deleting the item. The caller therefore has to
    // delete it or give it a parent.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    return item;
}

}  // namespace

DesktopSubtitlePanel::Inputs playerSidePanelInputs(PlayerScreen& screen, QQuickItem* statusLine, QQuickItem* card) {
    // The closures below outlive this call, so they hold a QPointer that turns null when the
    // screen is destroyed. They also ask disposed(), since a disposed screen may still exist as an
    // object.
    QPointer<PlayerScreen> self(&screen);
    ScreenServices* services = &screen.services();
    const PlayerPanelCallbacks callbacks = screen.panelCallbacks();
    const QString languageKey = callbacks.languageKey;
    QPointer<UiFriction> friction = callbacks.friction;

    DesktopSubtitlePanel::Inputs inputs;
    inputs.services = services;
    inputs.languageKey = languageKey;
    // Friction gets a function instead of finished facts, so the languages are read from the
    // settings when it calls that function.
    inputs.onLanguageChanged = [friction, services, languageKey, changed = callbacks.languagesChanged] {
        if (friction)
            friction->settings([services, languageKey] {
                return frictionFacts(frictionLanguages(services->settings(), languageKey));
            });
        if (changed)
            changed();
    };
    inputs.onStop = callbacks.turnOff;
    inputs.onClose = [self] {
        if (self && !self->disposed())
            self->page()->toggleDesktopPanel(QStringLiteral("button"));
    };
    inputs.isTranslating = callbacks.translating;
    inputs.onStart = callbacks.turnOn;
    inputs.canTurnOn = callbacks.canTurnOn;
    inputs.detectedLanguage = callbacks.sourceLanguage;
    inputs.offsetKey = callbacks.mediaId;
    inputs.sourceLabel = callbacks.sourceLabel;
    // Without a source-change object the status line serves as the refresh object. The casts give
    // both branches the common type QObject*.
    inputs.refresh = callbacks.sourceChanges ? static_cast<QObject*>(callbacks.sourceChanges.data())
                                             : static_cast<QObject*>(screen.statusLine());
    inputs.onPickSource = [friction, choose = callbacks.chooseSource] {
        if (friction)
            friction->touched();
        if (choose)
            choose();
    };
    inputs.onControl = [self](const QString& name, const std::optional<QString>& option) {
        if (self && !self->disposed())
            self->control(name, option);
    };
    inputs.session = callbacks.session;
    inputs.attempt = callbacks.attempt;
    inputs.exportSource = callbacks.exportSource;
    inputs.title = callbacks.title;
    inputs.folder = callbacks.folder;
    inputs.exportRequest = screen.exportRequests();
    inputs.toggleRequest = screen.aiToggleRequests();
    // makeItem may have failed; a null card is left out of the list, so the list holds no null
    // entry.
    if (card)
        inputs.cards = {card};
    inputs.statusLine = statusLine;
    return inputs;
}

PlayerSidePanel::PlayerSidePanel(QQuickItem* parent) : QQuickItem(parent) {}

// Before the component is complete the screen is just stored, and componentComplete builds later.
// Once a view exists, a new screen changes the property and leaves that view in place.
void PlayerSidePanel::setScreen(PlayerScreen* screen) {
    if (_screen == screen)
        return;
    _screen = screen;
    emit screenChanged();
    if (isComponentComplete())
        _build();
}

void PlayerSidePanel::componentComplete() {
    QQuickItem::componentComplete();
    _build();
}

// The view has no anchors, so its size is passed on by hand. Changes before the build are not
// lost, because _build takes the current size itself.
void PlayerSidePanel::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (_view) {
        _view->setWidth(width());
        _view->setHeight(height());
    }
}

void PlayerSidePanel::_build() {
    if (_view || !_screen || _screen->disposed())
        return;
    // An item that was not made in a QML context has no engine. _view then stays null, so a later
    // attempt can still build.
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    const QVariantMap line{{QStringLiteral("line"), QVariant::fromValue(_screen->statusLine())}};
    QQuickItem* statusLine = makeItem(*engine, kStatusLineQml, line);
    QVariantMap cardProperties = line;
    cardProperties.insert(QStringLiteral("card"), QVariant::fromValue(_screen->statusCard()));
    QQuickItem* card = makeItem(*engine, kStatusCardQml, cardProperties);
    auto* panel = new DesktopSubtitlePanel(playerSidePanelInputs(*_screen, statusLine, card));
    // A new media id or caption source shows in the panel at once.
    connect(_screen.data(), &PlayerScreen::sourceRevisionChanged, panel, &DesktopSubtitlePanel::rebuild);
    QQuickItem* view = makeDesktopSubtitlePanelView(*engine, panel);
    // The two parts have C++ ownership and no parent yet, so they must be deleted by hand here.
    if (!view) {
        delete statusLine;
        delete card;
        return;
    }
    // The parts go with the view.
    if (statusLine)
        statusLine->setParent(view);
    if (card)
        card->setParent(view);
    // setParent makes this item the owner, while setParentItem puts the view into the scene;
    // without the second it would never be drawn.
    view->setParent(this);
    view->setParentItem(this);
    view->setWidth(width());
    view->setHeight(height());
    _view = view;
    _panel = panel;
}

}  // namespace orvelle
