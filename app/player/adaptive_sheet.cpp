/*
 * Opens QML-framed dialogs around content items built on demand. Content is wrapped in a close
 * watch, put into a frame loaded from QML and handed to AppDialog as its popup; the show functions
 * then wait for the dialog's result. Ownership passes from watch to popup along the way, and a
 * frame that cannot be built takes the content with it. Separate from this are a focus-taking
 * wrapper that closes the top route on a key press, and functions that list current settings as
 * name and value pairs.
 */
#include "app/player/adaptive_sheet.h"

#include "app/captions/caption_setting_values.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/route_stack.h"
#include "app/core/store/app_settings.h"
#include "app/core/theme.h"
#include "app/player/sheet_close_watch.h"

#include <QDebug>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>

#include <algorithm>

namespace orvelle {

// Leaves 96 of the window free, within bounds: 500 gives 404, 800 is held to 600, and 300 is
// raised to 240.
double sheetHeightLimit(double windowHeight) {
    return std::clamp(windowHeight - 96, 240.0, 600.0);
}

// Works with a margin of 64: 700 gives 636, 900 is held to 640, and 350 is raised to 320.
double desktopPageHeight(double windowHeight) {
    return std::clamp(windowHeight - 64, 320.0, 640.0);
}

// ---- Showing

namespace {

// The body inside a close watch that follows its size both ways, so that a
// close button, the app's take-over and the user's way out are told apart
// however the sheet is dismissed.
QQuickItem* watchedBody(QQuickItem* body) {
    auto* watch = new SheetCloseWatch;
    watch->setImplicitWidth(body->implicitWidth());
    watch->setImplicitHeight(body->implicitHeight());
    // Visual parent and QObject owner are separate in Qt Quick; the second call is what makes
    // deleting the watch delete the body.
    body->setParentItem(watch);
    body->setParent(watch);
    // Implicit size flows outwards and actual size inwards, so the two directions do not drive
    // each other directly. The receiver serves as context, so a connection ends with either item.
    QObject::connect(body, &QQuickItem::implicitWidthChanged, watch,
                     [watch, body] { watch->setImplicitWidth(body->implicitWidth()); });
    QObject::connect(body, &QQuickItem::implicitHeightChanged, watch,
                     [watch, body] { watch->setImplicitHeight(body->implicitHeight()); });
    QObject::connect(watch, &QQuickItem::widthChanged, body,
                     [watch, body] { body->setWidth(watch->width()); });
    QObject::connect(watch, &QQuickItem::heightChanged, body,
                     [watch, body] { body->setHeight(watch->height()); });
    return watch;
}

}  // namespace

// The qml pointer is stored, not its text, so it must outlive the returned builder; the callers
// here pass string literals. An empty content builder is treated like one that made nothing.
AppDialogBuilder sheetFrameBuilder(const char* qml, SheetContentBuilder content, const QString& title) {
    return [qml, content = std::move(content), title](AppDialog& dialog, QQmlEngine& engine) -> QObject* {
        QQuickItem* made = content ? content(dialog, engine) : nullptr;
        if (!made) {
            qWarning() << "sheet: the content builder made nothing";
            return nullptr;
        }
        QQuickItem* body = watchedBody(made);
        QQmlComponent component(&engine, QUrl(QString::fromLatin1(qml)));
        QObject* popup = component.createWithInitialProperties(
            {{QStringLiteral("title"), title},
             {QStringLiteral("body"), QVariant::fromValue(body)},
             {QStringLiteral("appDialog"), QVariant::fromValue(&dialog)}},
            engine.rootContext());
        if (!popup) {
            qWarning() << "sheet: cannot build the frame:" << component.errorString();
            // The watch owns the content by now, so this deletes both.
            delete body;
            return nullptr;
        }
        // Besides tying the lifetimes together, this makes the watch a child that findChildren in
        // closeByButton can reach.
        body->setParent(popup);
        return popup;
    };
}

// Takes over logic in either case: the item becomes its parent, or it is deleted on failure, so
// the caller must not use it after a null result.
QQuickItem* qmlSheetContent(QQmlEngine& engine, const QString& url, const QVariantMap& properties, QObject* logic) {
    QQmlComponent component(&engine, QUrl(url));
    // Qt crashes when asked to create a component that did not load (with initial properties).
    auto* item = component.isReady() ? qobject_cast<QQuickItem*>(
                                           component.createWithInitialProperties(properties, engine.rootContext()))
                                     : nullptr;
    if (!item) {
        qWarning() << "sheet: cannot build" << url << component.errorString();
        delete logic;
        return nullptr;
    }
    if (logic)
        logic->setParent(item);
    return item;
}

AppDialog* openAdaptiveSheet(QQuickItem* context, SheetContentBuilder content, const QString& title) {
    return openAppDialog(context, sheetFrameBuilder("qrc:/Orvelle/shell/AdaptiveSheet.qml", std::move(content), title));
}

// An empty result also stands for a dialog that did not open.
QCoro::Task<std::optional<QVariant>> showAdaptiveSheet(QQuickItem* context, SheetContentBuilder content,
                                                       QString title) {
    AppDialog* dialog = openAdaptiveSheet(context, std::move(content), title);
    if (!dialog)
        co_return std::nullopt;
    auto result = dialog->result();
    co_return co_await std::move(result);
}

AppDialog* openDesktopPage(QQuickItem* context, SheetContentBuilder page) {
    return openAppDialog(context, sheetFrameBuilder("qrc:/Orvelle/shell/DesktopPage.qml", std::move(page), QString()));
}

// Finishes when the dialog has its result, or at once when none opened; the result is dropped.
QCoro::Task<> showDesktopPage(QQuickItem* context, SheetContentBuilder page) {
    AppDialog* dialog = openDesktopPage(context, std::move(page));
    if (!dialog)
        co_return;
    auto result = dialog->result();
    co_await std::move(result);
}

// ---- SheetFrame

void SheetFrame::setWindowHeight(double value) {
    // An unchanged value emits nothing, so bindings on the signal are not run again.
    if (_windowHeight == value)
        return;
    _windowHeight = value;
    emit changed();
}

double SheetFrame::titleSize() const {
    return kTitleMediumPx;
}

QString SheetFrame::closeText() const {
    return orvelle::tr(QStringLiteral("关闭"));
}

// Marks the closing as made by button before dismissing, since the watches must know the cause by
// the time the dialog goes. For a button outside any dialog nothing is dismissed.
void SheetFrame::closeByButton(QQuickItem* button) {
    SheetCloseWatch::byButton(button);
    AppDialog* dialog = AppDialog::enclosing(button);
    if (!dialog)
        return;
    // The frame's close button stands beside the body's watch, not inside it.
    if (QObject* popup = dialog->popup()) {
        for (SheetCloseWatch* watch : popup->findChildren<SheetCloseWatch*>())
            watch->closingByButton();
    }
    dialog->dismiss();
}

// ---- CloseOnKey

CloseOnKey::CloseOnKey(QQuickItem* parent) : QQuickItem(parent) {
    // A focus scope lets the wrapper hold focus for its subtree, while Tab does not stop on the
    // wrapper itself.
    setFlag(ItemIsFocusScope);
    setActiveFocusOnTab(false);
}

// Accepts bare T only. Ctrl, Shift, Alt and Meta rule it out, while other flags such as the keypad
// one are masked away.
bool CloseOnKey::isCloseKey(const QKeyEvent& event) {
    const Qt::KeyboardModifiers held =
        event.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    return event.key() == Qt::Key_T && held == Qt::NoModifier;
}

// Qt Quick offers a key to the focused item first and to its parents when ignored, so a text field
// inside that accepts T keeps it. Other keys are ignored here so that they travel further up.
void CloseOnKey::keyPressEvent(QKeyEvent* event) {
    if (!isCloseKey(*event)) {
        event->ignore();
        return;
    }
    // Accepted even if no route stack is found, so the key goes no further.
    event->accept();
    if (RouteStack* stack = RouteStack::of(this))
        stack->popTop();
}

void CloseOnKey::componentComplete() {
    QQuickItem::componentComplete();
    takeFocusWhenShown();
}

// Covers wrappers made with new in closeOnKey, which get no componentComplete call from the QML
// engine, and those shown again later.
void CloseOnKey::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        takeFocusWhenShown();
}

void CloseOnKey::takeFocusWhenShown() {
    // After the current event: a popup gives the focus to its own content
    // while it opens, and the wrapper takes it from there.
    QPointer<CloseOnKey> self(this);
    QTimer::singleShot(0, this, [self] {
        // Checked only now, as the item may have been hidden or taken out of its window before the
        // timer ran.
        if (self && self->window() && self->isVisible())
            self->forceActiveFocus(Qt::PopupFocusReason);
    });
}

// Null content gives an empty wrapper. Otherwise the wrapper owns the content, and sizes travel as
// in watchedBody: implicit outwards, actual inwards.
QQuickItem* closeOnKey(QQuickItem* content) {
    auto* wrapper = new CloseOnKey;
    if (content) {
        wrapper->setImplicitWidth(content->implicitWidth());
        wrapper->setImplicitHeight(content->implicitHeight());
        content->setParentItem(wrapper);
        content->setParent(wrapper);
        QObject::connect(content, &QQuickItem::implicitWidthChanged, wrapper,
                         [wrapper, content] { wrapper->setImplicitWidth(content->implicitWidth()); });
        QObject::connect(content, &QQuickItem::implicitHeightChanged, wrapper,
                         [wrapper, content] { wrapper->setImplicitHeight(content->implicitHeight()); });
        QObject::connect(wrapper, &QQuickItem::widthChanged, content, [wrapper, content] { content->setWidth(wrapper->width()); });
        QObject::connect(wrapper, &QQuickItem::heightChanged, content, [wrapper, content] { content->setHeight(wrapper->height()); });
    }
    return wrapper;
}

// ---- Friction snapshots

FrictionEntries frictionSettings(const AppSettings& settings, const CaptionPresetMap& presets,
                                 const QString& languageKey) {
    FrictionEntries entries;
    for (const QString& option : captionSnapshotOptions()) {
        const CaptionSettingValue value = captionSettingValue(settings, option, presets);
        // Stays an invalid QVariant when the setting has neither choice nor level; the entry is
        // still added, so the list keeps one row per option. A choice wins over a level.
        QVariant recorded;
        if (value.choice)
            recorded = *value.choice;
        else if (value.level)
            recorded = *value.level;
        entries.emplace_back(option, recorded);
    }
    entries.emplace_back(QStringLiteral("display_mode_change"), subtitleModeName(settings.subtitleMode()));
    for (auto& entry : frictionLanguages(settings, languageKey))
        entries.push_back(std::move(entry));
    return entries;
}

// Only the source language depends on languageKey; the target is read without it.
FrictionEntries frictionLanguages(const AppSettings& settings, const QString& languageKey) {
    return {{QStringLiteral("target"), settings.targetLanguage()},
            {QStringLiteral("source"), settings.sourceLanguageFor(languageKey)}};
}

}  // namespace orvelle
