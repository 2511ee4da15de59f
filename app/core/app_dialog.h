#pragma once
// The app's one modal dialog form, which every confirmation, notice and error
// dialog is built from.
//
//  - AppDialogAction: one button: a label, what pressing it does, and the
//    flags `primary` (a filled, emphasised button) and `destructive` (with
//    `primary`: the filled button takes the error colour; alone it changes
//    nothing).
//  - AppAlertDialog.qml: the dialog itself: a title, a content view (a text,
//    or any item) and one button per action, in order.
//  - showAppDialog: shows a dialog modally over a view's window, with a
//    dimmed barrier that closes it when pressed, and Escape closing it too;
//    the task ends with the value the dialog was closed with, or none.
//
// A typical confirmation:
//
//     QPointer<Screen> self(this);
//     const auto answer = co_await showAppDialog(view, appAlertDialog(
//         title, body,
//         [](AppDialog& d) -> QList<AppDialogAction*> {
//             QPointer<AppDialog> dialog(&d);
//             return {new AppDialogAction(cancelText, [dialog] { if (dialog) dialog->dismiss(); }),
//                     new AppDialogAction(leaveText, [dialog] { if (dialog) dialog->close(true); },
//                                         /*primary*/ true, /*destructive*/ true)};
//         }));
//     if (!self) co_return;             // the screen went away meanwhile
//     if (answer && answer->toBool()) ...
//
// Actions close the dialog themselves (AppDialog::close or dismiss) where
// they should; an action that does not close it leaves it open.
//
// Every dialog shown this way is on its window's RouteStack (route_stack.h)
// while it is open.
//
// Lifetime: the dialog belongs to the view it was shown over. When that view
// goes away the dialog goes with it and the task ends with no value. The
// caller's continuation still runs then, so it checks its own QPointer guard
// after the co_await before touching anything.

#include <qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQmlEngine;
class QQuickItem;

namespace orvelle {

class AppDialogAction : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY actionChanged)
    Q_PROPERTY(bool primary READ primary WRITE setPrimary NOTIFY actionChanged)
    Q_PROPERTY(bool destructive READ destructive WRITE setDestructive NOTIFY actionChanged)
    // How the button is drawn: filled when primary, in the error colour when
    // also destructive.
    Q_PROPERTY(bool filled READ filled NOTIFY actionChanged)
    Q_PROPERTY(bool errorColoured READ errorColoured NOTIFY actionChanged)

public:
    explicit AppDialogAction(QObject* parent = nullptr);
    AppDialogAction(QString label, std::function<void()> onPressed, bool primary = false, bool destructive = false,
                    QObject* parent = nullptr);

    QString label() const { return _label; }
    void setLabel(const QString& value);
    bool primary() const { return _primary; }
    void setPrimary(bool value);
    bool destructive() const { return _destructive; }
    void setDestructive(bool value);
    bool filled() const { return _primary; }
    bool errorColoured() const { return _primary && _destructive; }

    // Runs the action (the C++ callback, then the `pressed` signal for QML
    // declarations: AppDialogAction { onPressed: ... }).
    Q_INVOKABLE void press();

signals:
    void pressed();
    void actionChanged();

private:
    QString _label;
    std::function<void()> _onPressed;
    bool _primary = false;
    bool _destructive = false;
};

// A dialog being shown: closes it and tells how it was closed.
class AppDialog : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showAppDialog")
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    ~AppDialog() override;

    // The dialog's popup (a QML Popup or Dialog).
    QObject* popup() const { return _popup; }
    bool isOpen() const { return _open; }

    // Closes the dialog with `result`.
    Q_INVOKABLE void close(const QVariant& result = QVariant(true));
    // Closes the dialog without a result.
    Q_INVOKABLE void dismiss();

    // The result once the dialog is closed: the value given to close(), or
    // none. Safe to await after the dialog is gone.
    QCoro::Task<std::optional<QVariant>> result();

    // The dialog that shows `item` (the item or one of its ancestors is the
    // dialog's content); none outside any dialog.
    static AppDialog* enclosing(const QQuickItem* item);

private slots:
    void onAboutToHide();
    void onClosed();

signals:
    // The dialog starts closing (its route is popped): with the result, or
    // without one (barrier, Escape, dismiss, or its view went away).
    void popped(bool hasResult, const QVariant& result);
    void openChanged();

private:
    friend AppDialog* openAppDialog(QQuickItem*, const std::function<QObject*(AppDialog&, QQmlEngine&)>&);
    struct Outcome;
    explicit AppDialog(QQuickItem* context);
    void attach(QObject* popup);
    void finish(bool hasResult, const QVariant& result);

    QPointer<QObject> _popup;
    // The popup and its items, as `enclosing` looks them up; kept as plain
    // keys so that every one leaves the lookup even after it is gone.
    QList<const QObject*> _anchors;
    bool _open = false;
    bool _finished = false;
    std::optional<QVariant> _pending;  // the result close() was called with
    std::shared_ptr<Outcome> _outcome;
};

// Makes a dialog's popup for `dialog` in `engine`; the popup is parented to
// the dialog. Returns nullptr when it cannot be built (the error is logged).
using AppDialogBuilder = std::function<QObject*(AppDialog& dialog, QQmlEngine& engine)>;

// Shows the dialog `build` makes, modally over the window of `context`.
// Returns the shown dialog (owned by `context`'s lifetime: it goes away with
// `context` or after it has closed), or nullptr when the view has no window
// or engine or the builder made nothing.
AppDialog* openAppDialog(QQuickItem* context, const AppDialogBuilder& build);

// Shows the dialog and ends with the value it was closed with, or none.
QCoro::Task<std::optional<QVariant>> showAppDialog(QQuickItem* context, AppDialogBuilder build);

// The builder of an AppAlertDialog with a title, a text as content and the
// actions `actions` makes (called once, with the dialog the buttons close).
using AppDialogActions = std::function<QList<AppDialogAction*>(AppDialog& dialog)>;
AppDialogBuilder appAlertDialog(const QString& title, const QString& text, AppDialogActions actions);
// The same with any item as content (the dialog takes it over).
AppDialogBuilder appAlertDialog(const QString& title, QQuickItem* content, AppDialogActions actions);

}  // namespace orvelle
