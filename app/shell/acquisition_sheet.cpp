/*
 * Runs the acquisition survey sheet and the form object behind it. showAcquisitionSurvey builds
 * the form inside an adaptive sheet, waits for the result, then thanks the user or records a
 * dismissal. The form's actions each start a coroutine that goes through _run, which owns the busy
 * flag and the error text and reports request failures. Sheet and form share one handled flag,
 * which decides whether an unanswered close counts as a dismissal. Because a request may finish
 * after the form is destroyed, the coroutines work on copies and check a QPointer before touching
 * members again.
 */
#include "app/shell/acquisition_sheet.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/snack_bar.h"
#include "app/player/adaptive_sheet.h"

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

#include <utility>

namespace orvelle {

QString acquisitionQuestion() { return orvelle::tr(QStringLiteral("你最早在哪里了解到 Orvelle？")); }

// Starts from the stored answer if there is one. Whether that record already held a source is kept
// apart from _selected, because _selected changes as the user picks while _choose still needs to
// know the starting point.
AcquisitionSurveyForm::AcquisitionSurveyForm(std::shared_ptr<AcquisitionApi> api,
                                             std::optional<AcquisitionState> record, bool skippable, Events events,
                                             Handled handled, Close close, QObject* parent)
    : QObject(parent)
    , _api(std::move(api))
    , _recordHadSource(record && record->source)
    , _skippable(skippable)
    , _events(std::move(events))
    , _handled(std::move(handled))
    , _close(std::move(close)) {
    if (record) {
        _selected = record->source;
        _detail = record->detail;
        _wanted = record->wanted;
    }
}

// With nothing selected, the empty optional compares unequal to each id, so no chip is marked. A
// source without a label shows its raw id.
QVariantList AcquisitionSurveyForm::chips() const {
    QVariantList out;
    for (const QString& id : acquisitionSourceIds())
        out.append(QVariantMap{{QStringLiteral("id"), id},
                               {QStringLiteral("label"), acquisitionSourceLabel(id).value_or(id)},
                               {QStringLiteral("selected"), _selected == id}});
    return out;
}

// The detail field appears only for a selected source that has a follow-up question.
bool AcquisitionSurveyForm::showDetail() const {
    return _selected && acquisitionDetailQuestion(*_selected).has_value();
}

QString AcquisitionSurveyForm::detailQuestion() const {
    return _selected ? acquisitionDetailQuestion(*_selected).value_or(QString()) : QString();
}

QString AcquisitionSurveyForm::detailHint() const {
    return _selected ? acquisitionDetailHint(*_selected).value_or(QString()) : QString();
}

// The value is cut to the limit before the comparison, so typing past the limit leaves the same
// text and emits nothing. Edits during a request are dropped, which keeps the field equal to what
// was sent.
void AcquisitionSurveyForm::setDetail(const QString& value) {
    const QString limited = value.left(kAcquisitionTextLimit);
    if (_busy || _detail == limited)
        return;
    _detail = limited;
    emit changed();
}

void AcquisitionSurveyForm::setWanted(const QString& value) {
    const QString limited = value.left(kAcquisitionTextLimit);
    if (_busy || _wanted == limited)
        return;
    _wanted = limited;
    emit changed();
}

// Busy text wins over an error. _run also clears the old error when it starts, so a retry does not
// bring back the previous message unless it fails too.
QString AcquisitionSurveyForm::statusText() const {
    if (_busy)
        return orvelle::tr(QStringLiteral("处理中…"));
    return _error.value_or(QString());
}

QString AcquisitionSurveyForm::hintText() { return orvelle::tr(QStringLiteral("选填，选择即保存。")); }
QString AcquisitionSurveyForm::wantedLabel() { return orvelle::tr(QStringLiteral("你想用它翻译什么视频？（选填）")); }
QString AcquisitionSurveyForm::wantedHint() { return orvelle::tr(QStringLiteral("比如视频网址或网站名")); }
QString AcquisitionSurveyForm::skipText() { return orvelle::tr(QStringLiteral("跳过")); }
QString AcquisitionSurveyForm::closeText() { return orvelle::tr(QStringLiteral("关闭")); }
QString AcquisitionSurveyForm::doneText() { return orvelle::tr(QStringLiteral("不用了")); }
QString AcquisitionSurveyForm::saveText() { return orvelle::tr(QStringLiteral("保存")); }

QString AcquisitionSurveyForm::errorText(const QString& code) {
    if (code == QLatin1String("network") || code == QLatin1String("timeout"))
        return orvelle::tr(QStringLiteral("连不上 Orvelle，请检查网络连接后重试。"));
    return orvelle::tr(QStringLiteral("没能保存，请稍后重试。"));
}

// Action and operation are taken by value so that they live in the coroutine frame across the
// await; the operation's captures must last as long as its request. QCoro tasks start at once, so
// _busy is already set when the calling action returns, and a second tap is refused by its busy
// check.
QCoro::Task<bool> AcquisitionSurveyForm::_run(QString action, Operation operation) {
    QPointer<AcquisitionSurveyForm> self(this);
    // The callbacks outlive the form: a request may end after the sheet went.
    const Events events = _events;
    _busy = true;
    _error.reset();
    emit changed();
    try {
        QCoro::Task<std::optional<AcquisitionState>> running = operation();
        co_await std::move(running);
    } catch (const AcquisitionRequestException& e) {
        // The failure is reported even if the form has gone; only the status line needs a living
        // form.
        if (events)
            events(QStringLiteral("failed"), action, &e);
        if (self) {
            _error = errorText(e.code());
            _busy = false;
            emit changed();
        }
        co_return false;
    } catch (...) {
        // Busy is cleared before the rethrow, otherwise an unexpected exception would leave the
        // form refusing input for good.
        if (self) {
            _busy = false;
            emit changed();
        }
        throw;
    }
    if (self) {
        _busy = false;
        emit changed();
    }
    co_return true;
}

// Ignores the chip that is already selected and ids outside the known list. _selected moves only
// after a successful save, so a chip whose save failed can be pressed again.
void AcquisitionSurveyForm::choose(const QString& id) {
    if (_busy || _selected == id || !acquisitionSourceIds().contains(id))
        return;
    _tasks.start(_choose(id), "acquisition choose");
}

QCoro::Task<> AcquisitionSurveyForm::_choose(QString id) {
    QPointer<AcquisitionSurveyForm> self(this);
    const Events events = _events;
    const Handled handled = _handled;
    const bool recordHadSource = _recordHadSource;
    // Marked as handled before the request goes out, so that closing the sheet while the save is
    // running is not taken for a dismissal, which could send a skip after the answer.
    if (handled)
        handled(true);
    const std::shared_ptr<AcquisitionApi> api = _api;
    const QString wanted = _wanted;
    // The detail is sent empty because it answered the previous source's question. What the user
    // wants to translate does not depend on the source and is sent along.
    auto running = _run(QStringLiteral("save"), [api, id, wanted] { return api->save(id, QString(), wanted); });
    const bool ok = co_await std::move(running);
    if (ok) {
        if (events)
            events(QStringLiteral("saved"), QStringLiteral("save"), nullptr);
        // Selection and detail change only now, after the save succeeded; on failure the form
        // keeps showing the earlier choice and its detail.
        if (self) {
            _saved = true;
            _selected = id;
            _detail.clear();
            emit changed();
        }
        co_return;
    }
    // Takes the early mark back only if no answer exists at all. Example: no stored source and a
    // failed first pick sets handled to false, so closing then counts as a dismissal. If an
    // earlier pick in this sheet was saved, or the record came with a source, the mark stays true.
    const bool savedHere = self && _saved;
    if (!savedHere && !recordHadSource && handled)
        handled(false);
}

void AcquisitionSurveyForm::saveDetails() {
    if (_busy || !_selected)
        return;
    _tasks.start(_saveDetails(), "acquisition details");
}

// Requires a selection, which saveDetails checks before starting it. The three values are copied
// before the await, so the request does not depend on the form staying alive.
QCoro::Task<> AcquisitionSurveyForm::_saveDetails() {
    QPointer<AcquisitionSurveyForm> self(this);
    const Events events = _events;
    const std::shared_ptr<AcquisitionApi> api = _api;
    const QString source = *_selected;
    const QString detail = _detail;
    const QString wanted = _wanted;
    auto running = _run(QStringLiteral("save"),
                        [api, source, detail, wanted] { return api->save(source, detail, wanted); });
    const bool ok = co_await std::move(running);
    // On failure the sheet stays open with the entered text, and _run has already set the error.
    if (!ok)
        co_return;
    if (events)
        events(QStringLiteral("detail_saved"), QStringLiteral("save"), nullptr);
    if (self && _close)
        _close(QStringLiteral("thanks"));
}

void AcquisitionSurveyForm::skip() {
    if (_busy)
        return;
    _tasks.start(_skip(), "acquisition skip");
}

// Unlike _choose, this sets handled only after the request succeeded. A failed skip therefore
// leaves the sheet open and the flag as it was.
QCoro::Task<> AcquisitionSurveyForm::_skip() {
    QPointer<AcquisitionSurveyForm> self(this);
    const std::shared_ptr<AcquisitionApi> api = _api;
    auto running = _run(QStringLiteral("skip"), [api] { return api->skip(); });
    const bool ok = co_await std::move(running);
    if (!ok || !self)
        co_return;
    if (_handled)
        _handled(true);
    if (_events)
        _events(QStringLiteral("skipped"), QStringLiteral("skip"), nullptr);
    if (_close)
        _close(QStringLiteral("skipped"));
}

// Has no busy check, so the sheet can be closed this way while a request is running.
void AcquisitionSurveyForm::closeSheet() {
    if (_close)
        _close(QStringLiteral("closed"));
}

// Thanks the user only if a pick was saved in this sheet. Opening it with a stored source and
// pressing the button without a new pick gives "closed".
void AcquisitionSurveyForm::done() {
    if (_busy)
        return;
    if (_close)
        _close(_saved ? QStringLiteral("thanks") : QStringLiteral("closed"));
}

// ---- the sheet

namespace {

// What one sheet shares with its form and outlives both.
struct SurveyRun {
    // True once a pick is under way or saved, or a skip has succeeded; read after the sheet has
    // closed without a result.
    bool handled = false;
};

// Takes over the form: on success the view becomes its parent and destroys it, on failure it is
// deleted here, so the caller must not use the pointer afterwards. The form goes in as an initial
// property, so it is set before the view's bindings are first evaluated.
QQuickItem* surveyView(QQmlEngine& engine, AcquisitionSurveyForm* form) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/AcquisitionSurvey.qml")));
    // A component that failed to load is never created (Qt would crash on it).
    auto* view = !component.isReady() ? nullptr
                                      : qobject_cast<QQuickItem*>(component.createWithInitialProperties(
                                            {{QStringLiteral("form"), QVariant::fromValue(form)}}, engine.rootContext()));
    if (!view) {
        qWarning() << "acquisition survey: cannot build the form:" << component.errorString();
        delete form;
        return nullptr;
    }
    form->setParent(view);
    return view;
}

}  // namespace

QCoro::Task<bool> showAcquisitionSurvey(QQuickItem* context, std::shared_ptr<AcquisitionApi> api,
                                        std::optional<AcquisitionState> record, AcquisitionEvents events,
                                        QString trigger) {
    if (!context || !context->window())
        co_return false;
    const auto run = std::make_shared<SurveyRun>();
    // Looked up before the await, since the context may be gone by the time the sheet closes.
    const QPointer<SnackBar> snack(SnackBar::of(context));
    trackAcquisition(events, QStringLiteral("shown"), trigger);

    const AcquisitionSurveyForm::Events formEvents = [events, trigger](const QString& step,
                                                                       const std::optional<QString>& action,
                                                                       const AcquisitionRequestException* error) {
        trackAcquisition(events, step, trigger, action, error);
    };
    // Only the prompt after a viewing can be skipped; from the account page, closing the sheet
    // sends no skip request.
    const bool skippable = trigger == QLatin1String("after_cue");
    SheetContentBuilder content = [api, record, skippable, formEvents, run](AppDialog& dialog,
                                                                            QQmlEngine& engine) -> QQuickItem* {
        // The form's requests can end after the dialog is destroyed, so its close callback holds a
        // guarded pointer and then does nothing.
        QPointer<AppDialog> shown(&dialog);
        auto* form = new AcquisitionSurveyForm(
            api, record, skippable, formEvents, [run](bool value) { run->handled = value; },
            [shown](const QString& result) {
                if (shown)
                    shown->close(result);
            });
        return surveyView(engine, form);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), acquisitionQuestion());
    const std::optional<QVariant> result = co_await std::move(showing);

    if (result && result->toString() == QLatin1String("thanks") && snack) {
        snack->hide();
        snack->show(orvelle::tr(QStringLiteral("已保存，谢谢")));
    }
    // No result means the sheet was left without one of the form's buttons; "closed" and "skipped"
    // are results and do not come here. Example: leaving an untouched "after_cue" sheet records
    // "dismissed" and sends a skip, while with "account" only the event is recorded.
    if (!result && !run->handled) {
        trackAcquisition(events, QStringLiteral("dismissed"), trigger);
        if (skippable) {
            // Ends by itself: one request bounded by its time-out, after the
            // sheet that could have owned it has gone.
            spawn([](std::shared_ptr<AcquisitionApi> api, AcquisitionEvents events) -> QCoro::Task<> {
                // The API and events come in as parameters, not captures: the lambda object dies
                // at the end of the spawn statement, while parameters are copied into the
                // coroutine frame and last until it ends.
                try {
                    auto skipping = api->skip();
                    co_await std::move(skipping);
                } catch (const AcquisitionRequestException& e) {
                    trackAcquisition(events, QStringLiteral("failed"), QStringLiteral("after_cue"),
                                     QStringLiteral("skip"), &e);
                } catch (...) {
                    // Other exceptions are reported as "network" and end here, because no caller
                    // awaits this task to receive them.
                    const AcquisitionRequestException other(QStringLiteral("network"), std::nullopt);
                    trackAcquisition(events, QStringLiteral("failed"), QStringLiteral("after_cue"),
                                     QStringLiteral("skip"), &other);
                }
            }(api, events), "acquisition background skip");
        }
    }
    co_return true;
}

}  // namespace orvelle
