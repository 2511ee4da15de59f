#pragma once
// The application's menus (App, File, Playback, Subtitles, Window, Help),
// drawn as a bar at the top of the window. The menus follow four inputs and
// are rebuilt whenever one of them notifies: the open player's published
// commands, the host's recent documents, the window's own full-screen state
// and the sign-in state. Each rebuild also tells the host the localized
// title of its Services menu.
//
// `items` holds, per item id, its current text, whether it is enabled and its
// key; `recent` the labels of Open Recent. MacMenuBarView.qml lays the items
// out in their menus and sends every choice and key back through `pick` and
// `openRecent`. Items that only make sense over a video are disabled while
// no player has published its commands.

#include "app/core/base/task_scope.h"
#include "app/core/desktop_player_commands.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace orvelle {

class MacWindow;
class ScreenServices;

// What is open over the home (dialogs, sheets, pages), as the menus need it.
struct OpenOverHome {
    std::function<bool()> canPop;
    std::function<void()> popTop;
    std::function<void()> popToFirst;
};

class MacMenuBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root")
    Q_PROPERTY(QVariantMap items READ items NOTIFY menusChanged)
    Q_PROPERTY(QStringList recent READ recent NOTIFY menusChanged)
    // The bar's own view: the context of every action; while it is gone the
    // actions that close what is open over the home do nothing.
    Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

public:
    using Pick = std::function<void(QQuickItem* context)>;
    using Open = std::function<void(const QString& path, const QString& via)>;
    // Opens a page by its name (shell_pages.h) over the window of `context`.
    using Navigate = std::function<void(QQuickItem* context, const QString& name)>;

    // Asks the host for its recent documents once.
    MacMenuBar(ScreenServices& services, MacWindow& window, Pick onPick, Open onOpen, QObject* parent = nullptr);

    QVariantMap items() const { return _items; }
    QStringList recent() const { return _recentLabels; }
    QQuickItem* view() const { return _view; }
    void setView(QQuickItem* view);

    // What is open over the home; by default the stack of the view's window.
    void setOpenOverHome(OpenOverHome open) { _open = std::move(open); }
    // How the menus' pages open; by default straight from the page table.
    void setNavigate(Navigate navigate) { _navigate = std::move(navigate); }

    // Runs the item `id` when it is enabled.
    Q_INVOKABLE void pick(const QString& id);
    // Opens the recent document at `index`.
    Q_INVOKABLE void openRecent(int index);

    // The UI language changed: the texts follow.
    void retranslate() { _rebuild(); }

    // How many times the menus were built.
    int builds() const { return _builds; }
    // The item's text and state, for the view and for tests.
    QString text(const QString& id) const;
    bool enabled(const QString& id) const;

    // Recent documents read as plain file names: "&" would otherwise mark a
    // mnemonic in a menu text, so it is doubled.
    static QString recentLabel(const QString& path);

signals:
    void menusChanged();
    void viewChanged();

private:
    void _rebuild();
    void _add(const QString& id, const QString& text, bool enabled, const QString& keys = {});
    // Closes everything over the home, then runs `action`; nothing when the bar is gone.
    void _fromMenu(const std::function<void()>& action);
    void _perform(const QString& action);
    // Closes everything over the home, then opens the page `name`.
    void _page(const char* name);
    OpenOverHome _openOverHome() const;

    ScreenServices& _services;
    MacWindow& _window;
    Pick _onPick;
    Open _onOpen;
    Navigate _navigate;
    OpenOverHome _open;
    QPointer<QQuickItem> _view;
    QVariantMap _items;
    QStringList _recentPaths;
    QStringList _recentLabels;
    int _builds = 0;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("menu bar")};
};

}  // namespace orvelle
