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
#include "app/translation/translation_session.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>

namespace orvelle {

namespace {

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

const char* kStatusCardQml = R"(
import Orvelle
StatusCard {
    required property PlayerStatusLine line
    visible: line.headerShown
    height: visible ? implicitHeight : 0
}
)";

QQuickItem* makeItem(QQmlEngine& engine, const char* qml, const QVariantMap& properties) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerSidePanel.qml")));
    QObject* made = component.createWithInitialProperties(properties, engine.rootContext());
    auto* item = qobject_cast<QQuickItem*>(made);
    if (!item) {
        qWarning().noquote() << "side panel: cannot build a part:" << component.errorString();
        delete made;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    return item;
}

}  // namespace

DesktopSubtitlePanel::Inputs playerSidePanelInputs(PlayerScreen& screen, QQuickItem* statusLine, QQuickItem* card) {
    QPointer<PlayerScreen> self(&screen);
    ScreenServices* services = &screen.services();
    const QString languageKey = videoLanguageKey(screen.libraryKey());
    auto live = [self] { return self && !self->disposed(); };

    DesktopSubtitlePanel::Inputs inputs;
    inputs.services = services;
    inputs.languageKey = languageKey;
    inputs.onLanguageChanged = [self, live, services, languageKey] {
        if (!live())
            return;
        if (UiFriction* friction = self->friction())
            friction->settings([services, languageKey] {
                return frictionFacts(frictionLanguages(services->settings(), languageKey));
            });
        // A running session restarts with a changed pair on its own; without
        // one, the settled sources start translating in the new pair.
        if (self->sourcesSettled() && !(self->translation() && self->translation()->running()))
            self->startTranslationAutomatically();
    };
    inputs.onStop = [self, live] {
        if (live() && self->translation())
            self->translation()->stop();
    };
    inputs.onClose = [self, live] {
        if (live())
            self->page()->toggleDesktopPanel(QStringLiteral("button"));
    };
    inputs.isTranslating = [self, live] { return live() && self->translation() && self->translation()->running(); };
    inputs.onStart = [self]() -> QCoro::Task<std::optional<QString>> {
        if (!self || self->disposed())
            co_return std::nullopt;
        auto starting = self->turnOnTranslation();
        co_await std::move(starting);
        if (!self || self->disposed())
            co_return std::nullopt;
        if (!(self->translation() && self->translation()->running()))
            co_return UiText::detectingVideo();
        co_return std::nullopt;
    };
    inputs.canTurnOn = [self, live] { return live() && self->canTurnOn(); };
    inputs.detectedLanguage = [self, live]() -> std::optional<QString> {
        if (!live())
            return std::nullopt;
        TranslationSession* session = self->translation() ? self->translation()->session() : nullptr;
        if (session && session->sourceLanguage())
            return session->sourceLanguage();
        return self->actualSourceLanguage();
    };
    inputs.offsetKey = [self, live] { return live() ? self->mediaId() : std::nullopt; };
    inputs.refresh = screen.statusLine();
    inputs.onControl = [self, live](const QString& name, const std::optional<QString>& option) {
        if (live())
            self->control(name, option);
    };
    inputs.session = [self, live]() -> TranslationSession* {
        return live() && self->translation() ? self->translation()->session() : nullptr;
    };
    inputs.exportSource = subtitleExportSourceFor(&screen.source());
    inputs.title = [self, live] { return live() ? self->title() : QString(); };
    inputs.toggleRequest = screen.aiToggleRequests();
    if (card)
        inputs.cards = {card};
    inputs.statusLine = statusLine;
    return inputs;
}

PlayerSidePanel::PlayerSidePanel(QQuickItem* parent) : QQuickItem(parent) {}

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
    view->setParent(this);
    view->setParentItem(this);
    view->setWidth(width());
    view->setHeight(height());
    _view = view;
    _panel = panel;
}

// ---------------------------------------------------------------- the screen's side

QCoro::Task<> PlayerScreen::turnOnTranslation() {
    if (_gone())
        co_return;
    auto starting = _startTranslation(false);
    co_await std::move(starting);
}

void PlayerScreen::startTranslationAutomatically() {
    if (_gone())
        return;
    spawn(_startTranslation(true), "player start after a language change");
}

}  // namespace orvelle
