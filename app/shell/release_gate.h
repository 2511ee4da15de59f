#pragma once
// The release gate: stands between the menus and the desktop shell for the
// whole life of the window. It starts the first configuration refresh,
// refreshes again whenever the application comes back to the front, and
// replaces the shell with the forced-update page while the running version
// may no longer be used; otherwise it shows, one after another, the
// optional-update prompt when it is due and the announcements that are due.
//
// QML (ReleaseGateView.qml, in the root view):
//     ReleaseGateView {
//         shell: appState.shell
//         DesktopShellView { ... }
//     }
//
// Prompt runs: one at a time, with at most one more run queued however many
// notifications arrive meanwhile. The forced page has no way back: no key,
// no pointer button and no route leads from it to the shell.

#include "app/core/app_lifecycle.h"
#include "app/core/base/task_scope.h"

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

Q_MOC_INCLUDE("app/shell/desktop_shell.h")

namespace orvelle {

class DesktopShell;
class ReleaseService;
class ScreenServices;

class ReleaseGate : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The shell the gate stands in front of; its services are the gate's.
    Q_PROPERTY(orvelle::DesktopShell* shell READ shell WRITE setShell NOTIFY shellChanged)
    // The running version may no longer be used: the forced page shows.
    Q_PROPERTY(bool forced READ forced NOTIFY forcedChanged)
    // The forced page's detail text.
    Q_PROPERTY(QString forcedDetail READ forcedDetail NOTIFY forcedChanged)

public:
    explicit ReleaseGate(QQuickItem* parent = nullptr);
    ~ReleaseGate() override;

    DesktopShell* shell() const;
    void setShell(DesktopShell* shell);
    // Services of the gate's own, in place of the shell's (a gate without a shell).
    void setServices(ScreenServices* services);
    bool forced() const { return _forced; }
    QString forcedDetail() const;

    // The forced page's "update now".
    Q_INVOKABLE void startForcedUpdate();

    // A prompt run is under way / another was asked for meanwhile.
    bool busy() const { return _busy; }
    bool again() const { return _again; }
    // Ids of the announcements shown since the gate was made.
    const QSet<QString>& shownIds() const { return _shownIds; }
    bool forcedReported() const { return _forcedReported; }
    // Completed prompt runs, for tests.
    int promptRuns() const { return _promptRuns; }

signals:
    void shellChanged();
    void forcedChanged();
    // A prompt run ended (with or without a queued one after it).
    void promptRunEnded();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;

private:
    ScreenServices* _services() const;
    ReleaseService* _release() const;
    void _start();
    void _stop();
    void _waitForFrame();
    void _onRelease();
    void _onLifecycle(AppLifecycleState state);
    void _follow();
    QCoro::Task<> _prompt();
    QCoro::Task<> _promptRun();

    QPointer<DesktopShell> _shell;
    ScreenServices* _ownServices = nullptr;
    QPointer<ReleaseService> _listened;
    QMetaObject::Connection _releaseConnection;
    QMetaObject::Connection _lifecycleConnection;
    QMetaObject::Connection _frame;
    bool _complete = false;
    bool _started = false;
    bool _firstFramePending = false;
    bool _forced = false;
    bool _busy = false;
    bool _again = false;
    QSet<QString> _shownIds;
    bool _forcedReported = false;
    bool _background = false;
    int _promptRuns = 0;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("release gate")};
};

}  // namespace orvelle
