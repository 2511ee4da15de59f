#pragma once
// The sheets that choose the language subtitles are translated into:
//
//  - pickLanguage: the whole language catalogue, one row per language (its
//    own name over its code) with a divider below the thirteen most used;
//    rows are built as they scroll into view. A tap closes the sheet with
//    that row's code.
//  - confirmTargetLanguage: the first-run question: a few suggested
//    languages, a "more languages" row that opens pickLanguage, and a button
//    that starts translating with the selected one.
//
// Both end with a language code, or none when the user closes the sheet (or
// the view it was shown over goes away). Neither stores anything: the
// callers keep the answer.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <optional>

class QQuickItem;

namespace orvelle {

class AppDialog;

// The catalogue languages listed above the divider of the full picker.
inline constexpr int kLanguagesAboveDivider = 13;

// One row of the full picker: a language, or the divider.
struct LanguagePickerRow {
    bool divider = false;
    QString code;
    QString label;
    bool selected = false;

    friend bool operator==(const LanguagePickerRow&, const LanguagePickerRow&) = default;
};

// Every catalogue language in catalogue order with the divider after the
// thirteenth (76 rows); the row of `selected` is marked.
QList<LanguagePickerRow> languagePickerRows(const QString& selected);

// Shows the full picker over `context`, `selected` marked, titled `title`.
QCoro::Task<std::optional<QString>> pickLanguage(QQuickItem* context, QString selected, QString title = {});

// What the full picker's list (LanguagePicker.qml) shows and does.
class LanguagePicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by pickLanguage")
    // Maps with "divider", "code", "label" and "selected".
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)

public:
    LanguagePicker(const QString& selected, AppDialog* dialog, QObject* parent = nullptr);

    QVariantList rows() const { return _rows; }

    // A row was tapped: closes the sheet with its code.
    Q_INVOKABLE void choose(const QString& code);

private:
    QVariantList _rows;
    QPointer<AppDialog> _dialog;
};

}  // namespace orvelle
