#include "app/player/language_pickers.h"

#include "app/core/app_dialog.h"
#include "app/core/i18n/languages.h"
#include "app/player/adaptive_sheet.h"

#include <QQuickItem>
#include <QVariantMap>

namespace orvelle {

namespace {

std::optional<QString> codeOf(const std::optional<QVariant>& answer) {
    if (!answer || answer->typeId() != QMetaType::QString)
        return std::nullopt;
    return answer->toString();
}

}  // namespace

QList<LanguagePickerRow> languagePickerRows(const QString& selected) {
    QList<LanguagePickerRow> rows;
    const QList<LanguageEntry>& languages = targetLanguages();
    rows.reserve(languages.size() + 1);
    for (const LanguageEntry& language : languages) {
        if (rows.size() == kLanguagesAboveDivider)
            rows.append(LanguagePickerRow{.divider = true});
        rows.append(LanguagePickerRow{.code = language.code,
                                      .label = language.name,
                                      .selected = language.code == selected});
    }
    return rows;
}

LanguagePicker::LanguagePicker(const QString& selected, AppDialog* dialog, QObject* parent)
    : QObject(parent), _dialog(dialog) {
    for (const LanguagePickerRow& row : languagePickerRows(selected))
        _rows.append(QVariantMap{{QStringLiteral("divider"), row.divider},
                                 {QStringLiteral("code"), row.code},
                                 {QStringLiteral("label"), row.label},
                                 {QStringLiteral("selected"), row.selected}});
}

void LanguagePicker::choose(const QString& code) {
    if (_dialog && !code.isEmpty())
        _dialog->close(code);
}

QCoro::Task<std::optional<QString>> pickLanguage(QQuickItem* context, QString selected, QString title) {
    SheetContentBuilder content = [selected](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        auto* picker = new LanguagePicker(selected, &dialog);
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/LanguagePicker.qml"),
                               {{QStringLiteral("picker"), QVariant::fromValue(picker)}}, picker);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), std::move(title));
    const std::optional<QVariant> answer = co_await std::move(showing);
    co_return codeOf(answer);
}

}  // namespace orvelle
