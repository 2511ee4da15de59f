#pragma once
// The stack of what is open over the home: every dialog, sheet and page shown
// through openAppDialog / showAppDialog, in the order they opened, one stack
// per window. The home itself (the window's root view) is the first route and
// never on the stack, so "pop to first" closes everything over the home.
//
// A dialog joins the stack when it opens and leaves it as soon as it starts
// closing, however it closes (its own buttons, the barrier, Escape, popTop,
// or its view going away).
//
//     RouteStack* stack = RouteStack::of(item);   // the stack of item's window
//     if (stack->canPop()) stack->popTop();       // e.g. "close window" / the T key
//     stack->popToFirst();                        // a takeover closes everything
//
// A popped dialog ends without a result.

#include <QList>
#include <QObject>
#include <QPointer>

class QQuickItem;
class QQuickWindow;

namespace orvelle {

class AppDialog;

class RouteStack : public QObject {
    Q_OBJECT
    Q_PROPERTY(int depth READ depth NOTIFY changed)
    Q_PROPERTY(bool canPop READ canPop NOTIFY changed)

public:
    // The stack of `window`, made on first use and owned by the window;
    // nullptr without a window.
    static RouteStack* of(QQuickWindow* window);
    // The stack of the window `item` is shown in; nullptr outside a window.
    static RouteStack* of(const QQuickItem* item);

    // The open dialogs, the first opened first.
    QList<AppDialog*> dialogs() const;
    int depth() const;
    AppDialog* top() const;
    // Whether anything is open over the home.
    bool canPop() const { return depth() > 0; }

    // Closes the topmost dialog without a result; false when nothing was open.
    Q_INVOKABLE bool popTop();
    // Closes every dialog over the home, the topmost first, without results.
    Q_INVOKABLE void popToFirst();

    // Used by openAppDialog: `dialog` has just opened.
    void push(AppDialog* dialog);

signals:
    // A dialog joined or left the stack.
    void changed();

private:
    explicit RouteStack(QObject* window);
    void remove(const AppDialog* dialog);

    QList<QPointer<AppDialog>> _dialogs;
};

}  // namespace orvelle
