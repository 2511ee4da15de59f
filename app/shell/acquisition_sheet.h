#pragma once
// The sheet in which the user answers the acquisition survey: pick one of the
// ten sources (picking saves at once), optionally say more about it and what
// they want to translate, or skip. Opened from the account page (trigger
// "account") and by the prompt after a viewing (trigger "after_cue").
//
// The sheet closes with "thanks" (something was saved), "skipped", "closed",
// or with nothing (its close button, a press outside, Escape).

#include "app/core/base/task_scope.h"
#include "app/telemetry/acquisition.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QQuickItem;

namespace orvelle {

class AppDialog;

// The sheet's title: where did you first hear about Orvelle.
QString acquisitionQuestion();

// The form inside the sheet; AcquisitionSurvey.qml draws it.
class AcquisitionSurveyForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showAcquisitionSurvey")
    // One entry per source, in the fixed order: {id, label, selected}.
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    Q_PROPERTY(QString selected READ selected NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
    Q_PROPERTY(bool showDetail READ showDetail NOTIFY changed)
    Q_PROPERTY(QString detailQuestion READ detailQuestion NOTIFY changed)
    Q_PROPERTY(QString detailHint READ detailHint NOTIFY changed)
    Q_PROPERTY(QString detail READ detail WRITE setDetail NOTIFY changed)
    Q_PROPERTY(QString wanted READ wanted WRITE setWanted NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool skippable READ skippable CONSTANT)
    // "处理中…" while busy, else the error text, else empty.
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)
    Q_PROPERTY(QString hintText READ hintText CONSTANT)
    Q_PROPERTY(QString wantedLabel READ wantedLabel CONSTANT)
    Q_PROPERTY(QString wantedHint READ wantedHint CONSTANT)
    Q_PROPERTY(QString skipText READ skipText CONSTANT)
    Q_PROPERTY(QString closeText READ closeText CONSTANT)
    Q_PROPERTY(QString doneText READ doneText CONSTANT)
    Q_PROPERTY(QString saveText READ saveText CONSTANT)
    Q_PROPERTY(int textLimit READ textLimit CONSTANT)

public:
    // Records a step of the survey with an optional action and error.
    using Events = std::function<void(const QString& step, const std::optional<QString>& action,
                                      const AcquisitionRequestException* error)>;
    using Handled = std::function<void(bool)>;
    // Closes the sheet with a result.
    using Close = std::function<void(const QString& result)>;

    AcquisitionSurveyForm(std::shared_ptr<AcquisitionApi> api, std::optional<AcquisitionState> record,
                          bool skippable, Events events, Handled handled, Close close, QObject* parent = nullptr);

    QVariantList chips() const;
    QString selected() const { return _selected.value_or(QString()); }
    bool hasSelection() const { return _selected.has_value(); }
    bool showDetail() const;
    QString detailQuestion() const;
    QString detailHint() const;
    QString detail() const { return _detail; }
    void setDetail(const QString& value);
    QString wanted() const { return _wanted; }
    void setWanted(const QString& value);
    bool busy() const { return _busy; }
    bool skippable() const { return _skippable; }
    QString statusText() const;
    bool statusIsError() const { return !_busy && _error.has_value(); }
    bool saved() const { return _saved; }
    static QString hintText();
    static QString wantedLabel();
    static QString wantedHint();
    static QString skipText();
    static QString closeText();
    static QString doneText();
    static QString saveText();
    static int textLimit() { return kAcquisitionTextLimit; }
    // The status line's error for a failure code.
    static QString errorText(const QString& code);

    // A chip: saves that source at once.
    Q_INVOKABLE void choose(const QString& id);
    // "保存" and submitting the wanted field.
    Q_INVOKABLE void saveDetails();
    Q_INVOKABLE void skip();
    // "关闭" (no source selected, not skippable).
    Q_INVOKABLE void closeSheet();
    // "不用了" (a source selected).
    Q_INVOKABLE void done();

signals:
    void changed();

private:
    using Operation = std::function<QCoro::Task<std::optional<AcquisitionState>>()>;
    // Runs one request: true on success, false on a survey failure (shown in
    // the status line); other errors pass on.
    QCoro::Task<bool> _run(QString action, Operation operation);
    QCoro::Task<> _choose(QString id);
    QCoro::Task<> _saveDetails();
    QCoro::Task<> _skip();

    std::shared_ptr<AcquisitionApi> _api;
    bool _recordHadSource;
    bool _skippable;
    Events _events;
    Handled _handled;
    Close _close;
    std::optional<QString> _selected;
    QString _detail;
    QString _wanted;
    bool _busy = false;
    bool _saved = false;
    std::optional<QString> _error;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("acquisition survey")};
};

// Shows the survey over `context`; true once the sheet was shown and has
// closed, false when the view had gone away and nothing was shown.
QCoro::Task<bool> showAcquisitionSurvey(QQuickItem* context, std::shared_ptr<AcquisitionApi> api,
                                        std::optional<AcquisitionState> record, AcquisitionEvents events,
                                        QString trigger);

}  // namespace orvelle
