#pragma once
// The root's navigator of named pages. Every page the application opens by
// name goes through `push`; a name the application does not define gets
// `discardUnknownRoute`: an empty route that shows nothing and leaves again
// after its first frame, so navigating to it leaves the screen as it was.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QQuickItem;

namespace orvelle {

class AppDialog;

class AppRoutes : public QObject {
    Q_OBJECT
public:
    // What opens a page over the window of a context item.
    using Opener = std::function<void(QQuickItem* context)>;
    // The opener of a name, or an empty one for a name that is not defined.
    using Pages = std::function<Opener(const QString& name)>;

    explicit AppRoutes(Pages pages, QObject* parent = nullptr);

    // Opens the page `name` over the window of `context`.
    void push(QQuickItem* context, const QString& name);

    // The route of a name that is not defined: transparent and empty, on the
    // window's route stack until its first frame has been drawn; then it is
    // popped when it is on top, and otherwise taken out from below the
    // routes pushed after it. Null without a window to show it in.
    static AppDialog* discardUnknownRoute(QQuickItem* context, const QString& name);

private:
    Pages _pages;
};

}  // namespace orvelle
