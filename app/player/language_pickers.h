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

#include "app/core/base/task_scope.h"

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

// Asks the first-run question over `context`: `suggestions` (language
// codes, the first one selected), a row that adds any other language through
// the full picker, and the button that starts translating with the selected
// one. None when it was closed, or there was nothing to suggest.
QCoro::Task<std::optional<QString>> confirmTargetLanguage(QQuickItem* context, QStringList suggestions);

// The state of the first-run question (TargetLanguageSheet.qml): its own
// growable copy of the suggestions and the selected code.
class TargetLanguageSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by confirmTargetLanguage")
    // Maps with "code", "label" and "selected", in order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString moreText READ moreText CONSTANT)
    Q_PROPERTY(QString startText READ startText CONSTANT)

public:
    // `suggestions` must not be empty.
    TargetLanguageSheet(QStringList suggestions, AppDialog* dialog, QObject* parent = nullptr);

    const QStringList& choices() const { return _choices; }
    const QString& selected() const { return _selected; }
    QVariantList rows() const;
    QString note() const;
    QString moreText() const;
    QString startText() const;

    // A suggestion was tapped: it becomes the selected one; the sheet stays.
    Q_INVOKABLE void select(const QString& code);
    // The "more languages" row was tapped: the full picker opens over `from`.
    Q_INVOKABLE void moreLanguages(QQuickItem* from);
    // The start button: closes the sheet with the selected code.
    Q_INVOKABLE void start();

    // The full picker answered `code`: added when new, and selected.
    void adopt(const QString& code);

signals:
    void changed();

private:
    QCoro::Task<> moreLanguagesTask(QPointer<QQuickItem> from);

    QStringList _choices;
    QString _selected;
    QPointer<AppDialog> _dialog;
    bool _shown = true;
    // The full picker opened from the sheet; the sheet going cancels it.
    TaskScope _tasks{QStringLiteral("target language sheet")};
};

}  // namespace orvelle
