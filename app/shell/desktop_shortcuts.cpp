/*
 * Turns the table of shortcut texts into QML rows and shows them in an alert dialog with a single
 * close action. The rows go to the list component as an initial property, and the item it creates
 * becomes the dialog's body. Nothing here reads or sets a key binding, so a changed binding needs
 * the same change in the table.
 */
#include "app/shell/desktop_shortcuts.h"

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

namespace orvelle {

QList<ShortcutRow> desktopShortcutRows() {
    return {
        {QStringLiteral("Space"), UiText::playPause()},
        {QStringLiteral("\u2190 \u2192"), UiText::seekTen()},
        {QStringLiteral("\u2191 \u2193"), UiText::volume()},
        {QStringLiteral("M"), UiText::mute()},
        {QStringLiteral("C"), UiText::toggleCaptions()},
        {QStringLiteral("F"), UiText::fullscreen()},
        {QStringLiteral("Esc"), UiText::exitFullscreen()},
        // The menu's own keys where the desktop has no command-control pair.
        {QStringLiteral("F11"), UiText::fullscreen()},
        {QStringLiteral("T"), UiText::translationPanel()},
        {QStringLiteral("Ctrl+Shift+T"), UiText::translationPanel()},
        {QStringLiteral("Backspace / Alt+\u2190"), UiText::library()},
        {QStringLiteral("?"), UiText::shortcuts()},
    };
}

// The handler may outlive the dialog, so it holds a guarded pointer and does nothing once the
// dialog is gone.
QList<AppDialogAction*> closeOnlyAction(AppDialog& dialog) {
    QPointer<AppDialog> self(&dialog);
    return {new AppDialogAction(orvelle::tr(QStringLiteral("关闭")), [self] {
        if (self)
            self->dismiss();
    })};
}

QCoro::Task<> showDesktopShortcuts(QQuickItem* context) {
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (!engine) {
        qWarning() << "shortcuts: no view to show them over";
        co_return;
    }
    // ShortcutRow is a plain struct whose fields QML cannot read, so the rows travel as maps.
    QVariantList rows;
    for (const ShortcutRow& row : desktopShortcutRows())
        rows.append(QVariantMap{{QStringLiteral("keys"), row.keys}, {QStringLiteral("description"), row.description}});
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/DesktopShortcutsList.qml")));
    auto* list = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("rows"), rows}}, engine->rootContext()));
    // Null when the QML failed to load or its root is not an item; no dialog opens then.
    if (!list) {
        qWarning() << "shortcuts: cannot build the list:" << component.errorString();
        co_return;
    }
    auto showing = showAppDialog(context, appAlertDialog(UiText::shortcuts(), list, closeOnlyAction));
    co_await std::move(showing);
}

}  // namespace orvelle
