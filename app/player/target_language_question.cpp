/*
 * Asks for a language through an alert dialog with one button per code, and turns the dialog's
 * result back into a code.
 */
#include "app/player/target_language_question.h"

#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/app_dialog.h"

#include <QPointer>
#include <QQuickItem>

namespace orvelle {

QCoro::Task<std::optional<QString>> confirmTargetLanguage(QQuickItem* context, QStringList options) {
    if (!context || options.isEmpty())
        co_return std::nullopt;
    AppDialogBuilder builder = appAlertDialog(
        UiText::targetLanguageQuestion(), QString(), [options](AppDialog& d) -> QList<AppDialogAction*> {
            // Becomes null if the dialog is destroyed, so a late button press does nothing.
            QPointer<AppDialog> dialog(&d);
            QList<AppDialogAction*> actions;
            for (const QString& code : options) {
                // The list is still empty only for the first code, making that button primary.
                actions << new AppDialogAction(
                    languageLabel(code),
                    [dialog, code] {
                        if (dialog)
                            dialog->close(code);
                    },
                    /*primary*/ actions.isEmpty());
            }
            return actions;
        });
    const std::optional<QVariant> answer = co_await showAppDialog(context, builder);
    // A result that is not a string counts as no choice.
    if (!answer || answer->typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return answer->toString();
}

}  // namespace orvelle
