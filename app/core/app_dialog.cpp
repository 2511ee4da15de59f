/*
 * Shows a modal popup over a view's window and carries the value it was closed with to waiting
 * coroutines. openAppDialog builds the popup, registers its items, puts the dialog on the window's
 * RouteStack and opens it. close() and dismiss() note the outcome in _pending and ask the popup to
 * close; the popup's signals then lead to finish(), which reports the result once and ignores
 * later calls. The result lives in a shared Outcome, so a waiter can still read it after the
 * dialog is deleted.
 */
#include "app/core/app_dialog.h"

#include "app/core/route_stack.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace orvelle {

// ---- AppDialogAction

AppDialogAction::AppDialogAction(QObject* parent) : QObject(parent) {}

AppDialogAction::AppDialogAction(QString label, std::function<void()> onPressed, bool primary, bool destructive,
                                 QObject* parent)
    : QObject(parent)
    , _label(std::move(label))
    , _onPressed(std::move(onPressed))
    , _primary(primary)
    , _destructive(destructive) {}

// The setters share one signal because filled and errorColoured are derived from the flags and
// have to be read again when a flag changes.
void AppDialogAction::setLabel(const QString& value) {
    if (_label == value)
        return;
    _label = value;
    emit actionChanged();
}

void AppDialogAction::setPrimary(bool value) {
    if (_primary == value)
        return;
    _primary = value;
    emit actionChanged();
}

void AppDialogAction::setDestructive(bool value) {
    if (_destructive == value)
        return;
    _destructive = value;
    emit actionChanged();
}

void AppDialogAction::press() {
    // The callback may close the dialog, which deletes this action later
    // (never now), so the signal after it is safe.
    QPointer<AppDialogAction> self(this);
    if (_onPressed)
        _onPressed();
    if (self)
        emit pressed();
}

// ---- AppDialog

// Settled once; waiters are resumed from the event loop, never inside the
// call that closes the dialog.
struct AppDialog::Outcome {
    bool done = false;
    std::optional<QVariant> value;
    std::vector<std::coroutine_handle<>> waiters;

    void settle(std::optional<QVariant> result) {
        if (done)
            return;
        done = true;
        value = std::move(result);
        // The value is stored and the list emptied before any waiter is scheduled. Someone who
        // awaits from now on sees done and does not join the list.
        auto pending = std::move(waiters);
        waiters.clear();
        for (auto waiter : pending)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); },
                                      Qt::QueuedConnection);
    }
};

namespace {

// Filled by attach(), read by enclosing() and cleared by the destructor. The keys are compared as
// addresses and not dereferenced.
QHash<const QObject*, AppDialog*>& registry() {
    static QHash<const QObject*, AppDialog*> map;
    return map;
}

}  // namespace

AppDialog::AppDialog(QQuickItem* context) : QObject(context), _outcome(std::make_shared<Outcome>()) {}

AppDialog::~AppDialog() {
    // Comes before finish(), so that code reacting to popped() cannot look up a dialog that is
    // being destroyed. A key left behind could also match a later object at the same address.
    for (const QObject* anchor : std::as_const(_anchors))
        registry().remove(anchor);
    // The view went away with the dialog still up: it ends without a result.
    finish(false, QVariant());
}

void AppDialog::attach(QObject* popup) {
    _popup = popup;
    _anchors.append(popup);
    if (auto* content = popup->property("contentItem").value<QQuickItem*>()) {
        _anchors.append(content);
        // Registering the content's parent lets enclosing() find items that sit beside the
        // content, not just those inside it.
        if (content->parentItem())
            _anchors.append(content->parentItem());
    }
    for (const QObject* anchor : std::as_const(_anchors))
        registry().insert(anchor, this);
    // Connected by name because the popup is known here only as a QObject; the signals are looked
    // up at run time.
    connect(popup, SIGNAL(aboutToHide()), this, SLOT(onAboutToHide()));
    connect(popup, SIGNAL(closed()), this, SLOT(onClosed()));
}

AppDialog* AppDialog::enclosing(const QQuickItem* item) {
    const auto& map = registry();
    for (const QQuickItem* at = item; at; at = at->parentItem()) {
        if (AppDialog* found = map.value(at))
            return found;
        // An item's visual parent and its QObject parent can differ, and a popup is not an item
        // itself, so it can be met only as a QObject parent.
        if (AppDialog* found = map.value(at->parent()))
            return found;
    }
    return nullptr;
}

void AppDialog::close(const QVariant& result) {
    if (_finished)
        return;
    // Stored before the popup is asked to close, because aboutToHide can arrive within that call
    // and reads it. With no popup left no signal would come, so the dialog finishes directly.
    _pending = result;
    if (_popup)
        QMetaObject::invokeMethod(_popup, "close");
    else
        finish(true, result);
}

void AppDialog::dismiss() {
    if (_finished)
        return;
    // Drops a value left by a close() that has not finished yet, so the dialog ends without a
    // result.
    _pending.reset();
    if (_popup)
        QMetaObject::invokeMethod(_popup, "close");
    else
        finish(false, QVariant());
}

void AppDialog::finish(bool hasResult, const QVariant& result) {
    if (_finished)
        return;
    // Set before the signal, so a handler of popped() that calls close() or dismiss() changes
    // nothing.
    _finished = true;
    emit popped(hasResult, result);
    _outcome->settle(hasResult ? std::optional<QVariant>(result) : std::nullopt);
}

void AppDialog::onAboutToHide() {
    finish(_pending.has_value(), _pending.value_or(QVariant()));
}

void AppDialog::onClosed() {
    // Has an effect only if aboutToHide did not finish the dialog already. Closing by the barrier
    // or Escape sets no pending value and so gives no result.
    finish(_pending.has_value(), _pending.value_or(QVariant()));
    if (_open) {
        _open = false;
        emit openChanged();
    }
    // Closed for good: the popup (a child) goes with it.
    deleteLater();
}

QCoro::Task<std::optional<QVariant>> AppDialog::result() {
    // The outcome outlives the dialog; nothing of `this` is touched after
    // the suspension.
    const std::shared_ptr<Outcome> outcome = _outcome;
    struct Awaiter {
        Outcome* outcome;
        bool await_ready() const noexcept { return outcome->done; }
        void await_suspend(std::coroutine_handle<> waiter) { outcome->waiters.push_back(waiter); }
        std::optional<QVariant> await_resume() const { return outcome->value; }
    };
    // The awaiter's plain pointer stays valid because the coroutine frame holds the shared
    // outcome. If the dialog has already finished, the value is returned without suspending.
    co_return co_await Awaiter{outcome.get()};
}

AppDialog* openAppDialog(QQuickItem* context, const AppDialogBuilder& build) {
    if (!context || !context->window() || !build) {
        qWarning() << "app dialog: no view to show it over";
        return nullptr;
    }
    QQmlEngine* engine = qmlEngine(context);
    if (!engine) {
        qWarning() << "app dialog: the view has no QML engine";
        return nullptr;
    }
    auto* dialog = new AppDialog(context);
    QObject* popup = build(*dialog, *engine);
    if (!popup) {
        delete dialog;
        return nullptr;
    }
    // From here the dialog owns the popup and deletes it with itself.
    popup->setParent(dialog);
    // Known as this dialog's before it reaches the window, so that the
    // content's items can find it as soon as they are in the scene.
    dialog->attach(popup);
    // Over everything in the window, like the app navigator's root.
    popup->setProperty("parent", QVariant::fromValue(context->window()->contentItem()));
    dialog->_open = true;
    if (RouteStack* stack = RouteStack::of(context->window()))
        stack->push(dialog);
    // Comes last, since a popup finds the window to open in through its parent item.
    QMetaObject::invokeMethod(popup, "open");
    return dialog;
}

QCoro::Task<std::optional<QVariant>> showAppDialog(QQuickItem* context, AppDialogBuilder build) {
    AppDialog* dialog = openAppDialog(context, build);
    if (!dialog)
        co_return std::nullopt;
    // The caller gets no value both here after a dismissal and above when the dialog could not be
    // shown, and cannot tell the two apart.
    co_return co_await dialog->result();
}

namespace {

QObject* makeAlert(AppDialog& dialog, QQmlEngine& engine, const QString& title, const QString& text,
                   QQuickItem* content, const AppDialogActions& actions) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/core/AppAlertDialog.qml")));
    QList<AppDialogAction*> made = actions ? actions(dialog) : QList<AppDialogAction*>();
    QList<QObject*> list;
    for (AppDialogAction* action : std::as_const(made)) {
        // A null action is left out, so the callback may return one for a button it does not want.
        if (action)
            list.append(action);
    }
    QObject* popup = component.createWithInitialProperties(
        {{QStringLiteral("title"), title},
         {QStringLiteral("text"), text},
         {QStringLiteral("body"), QVariant::fromValue(content)},
         {QStringLiteral("actions"), QVariant::fromValue(list)},
         {QStringLiteral("appDialog"), QVariant::fromValue(&dialog)}},
        engine.rootContext());
    if (!popup) {
        qWarning() << "app dialog: cannot build the alert:" << component.errorString();
        // Nothing has taken over the actions and the content yet, so they are deleted here or
        // would leak.
        qDeleteAll(list);
        delete content;
        return nullptr;
    }
    for (QObject* action : std::as_const(list))
        action->setParent(popup);
    // Sets ownership only; where the item is drawn depends on its separate visual parent.
    if (content)
        content->setParent(popup);
    return popup;
}

}  // namespace

AppDialogBuilder appAlertDialog(const QString& title, const QString& text, AppDialogActions actions) {
    return [=](AppDialog& dialog, QQmlEngine& engine) {
        return makeAlert(dialog, engine, title, text, nullptr, actions);
    };
}

AppDialogBuilder appAlertDialog(const QString& title, QQuickItem* content, AppDialogActions actions) {
    // The builder may run later than this call. If the item is deleted before then, the alert is
    // built without a body. The first alert built takes the item over, so the builder is good for
    // one dialog.
    QPointer<QQuickItem> body(content);
    return [=](AppDialog& dialog, QQmlEngine& engine) {
        return makeAlert(dialog, engine, title, QString(), body.data(), actions);
    };
}

}  // namespace orvelle
