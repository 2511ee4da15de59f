/*
 * Turns the language catalogue, or a short list of suggestions, into rows for a sheet, and waits
 * for the user's answer in a coroutine. Both coroutines hand showAdaptiveSheet a builder that
 * makes a state object holding the dialog. A tap reaches that object, which closes the dialog with
 * a code, and the awaited answer passes through codeOf on its way to the caller. The first-run
 * sheet can also open the full picker over itself and take the picked code into its own list.
 */
#include "app/player/language_pickers.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/adaptive_sheet.h"

#include <QQuickItem>
#include <QVariantMap>

namespace orvelle {

namespace {

// A dialog that ended without a value and one that ended with something other than text both count
// as no choice.
std::optional<QString> codeOf(const std::optional<QVariant>& answer) {
    if (!answer || answer->typeId() != QMetaType::QString)
        return std::nullopt;
    return answer->toString();
}

}  // namespace

QList<LanguagePickerRow> languagePickerRows(const QString& selected) {
    QList<LanguagePickerRow> rows;
    const QList<LanguageEntry>& languages = targetLanguages();
    // One more than the languages, for the divider.
    rows.reserve(languages.size() + 1);
    for (const LanguageEntry& language : languages) {
        // Tested before the language is added, so the divider lands at index 13, after languages 0
        // to 12. The size is past 13 from then on, so it goes in once; with thirteen languages or
        // fewer there is none.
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
    // The rows are taken once, so the mark stays on the language that was selected when the sheet
    // opened.
    for (const LanguagePickerRow& row : languagePickerRows(selected))
        _rows.append(QVariantMap{{QStringLiteral("divider"), row.divider},
                                 {QStringLiteral("code"), row.code},
                                 {QStringLiteral("label"), row.label},
                                 {QStringLiteral("selected"), row.selected}});
}

// The divider's row has an empty code, so choosing it leaves the sheet open.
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

// ---- The first-run question

TargetLanguageSheet::TargetLanguageSheet(QStringList suggestions, AppDialog* dialog, QObject* parent)
    : QObject(parent), _choices(std::move(suggestions)), _dialog(dialog) {
    // An empty list would leave nothing selected, and start() then does nothing.
    if (!_choices.isEmpty())
        _selected = _choices.first();
    // From the moment it starts closing the sheet takes no more answers.
    if (dialog)
        connect(dialog, &AppDialog::popped, this, [this] { _shown = false; });
}

// Built anew on each read, because adopt() can lengthen the list and the mark moves; `changed`
// tells the view to read again.
QVariantList TargetLanguageSheet::rows() const {
    QVariantList rows;
    for (const QString& code : _choices)
        rows.append(QVariantMap{{QStringLiteral("code"), code},
                                {QStringLiteral("label"), languageLabel(code)},
                                {QStringLiteral("selected"), code == _selected}});
    return rows;
}

QString TargetLanguageSheet::note() const { return UiText::targetLanguageChangeLater(); }
QString TargetLanguageSheet::moreText() const { return UiText::moreLanguages(); }
QString TargetLanguageSheet::startText() const { return orvelle::tr(QStringLiteral("开始翻译")); }

// Takes only codes already in the list, and stays silent when the selection would not change.
void TargetLanguageSheet::select(const QString& code) {
    if (!_choices.contains(code) || code == _selected)
        return;
    _selected = code;
    emit changed();
}

void TargetLanguageSheet::adopt(const QString& code) {
    if (code.isEmpty())
        return;
    // A new code goes to the end: with "en" and "ja" listed, adopting "fr" gives "en", "ja", "fr"
    // with "fr" selected. A listed code is only selected, so no row appears twice.
    if (!_choices.contains(code))
        _choices.append(code);
    _selected = code;
    emit changed();
}

void TargetLanguageSheet::moreLanguages(QQuickItem* from) {
    _tasks.start(moreLanguagesTask(QPointer<QQuickItem>(from)), "more languages");
}

QCoro::Task<> TargetLanguageSheet::moreLanguagesTask(QPointer<QQuickItem> from) {
    // Taken before the wait, since members may be touched afterwards only if the sheet still
    // exists.
    QPointer<TargetLanguageSheet> self(this);
    // The picker's dialog goes with the view it was shown over, so the
    // picking ends by itself once the sheet has gone.
    auto picking = _tasks.guard(pickLanguage(from, _selected, orvelle::tr(QStringLiteral("字幕语言"))));
    const std::optional<QString> code = co_await std::move(picking);
    // The question may have closed (or gone) while the full picker was open.
    if (!self || !code || !self->_shown)
        co_return;
    self->adopt(*code);
}

// Once the dialog has begun to close, a second tap is ignored and cannot answer again.
void TargetLanguageSheet::start() {
    if (_dialog && _shown && !_selected.isEmpty())
        _dialog->close(_selected);
}

QCoro::Task<std::optional<QString>> confirmTargetLanguage(QQuickItem* context, QStringList suggestions) {
    // Keeps the sheet's rule that it has at least one suggestion; the caller gets no answer
    // without a dialog opening.
    if (suggestions.isEmpty())
        co_return std::nullopt;
    SheetContentBuilder content = [suggestions](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        auto* sheet = new TargetLanguageSheet(suggestions, &dialog);
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/TargetLanguageSheet.qml"),
                               {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}}, sheet);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), UiText::targetLanguageQuestion());
    const std::optional<QVariant> answer = co_await std::move(showing);
    co_return codeOf(answer);
}

}  // namespace orvelle
