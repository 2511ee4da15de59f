#pragma once
// The content of the desktop window: for the current tab, the player screen
// of its local file or the library page. Every file to be opened comes
// through here, whatever its route (the file-drop channel, the Open dialog, a
// library card, the recent-documents menu): it is noted as a recent document
// and becomes the current tab's file; the tab list notifies and the content
// follows. DesktopShellView.qml draws it.
//
// The player is keyed "local-<tab id>-<path>": the same key keeps the
// running player, another key disposes it and starts a new one.

#include "app/core/base/task_scope.h"
#include "app/core/snack_bar.h"
#include "app/player/player_screen.h"
#include "app/shell/desktop_library.h"
#include "app/shell/open_dialog.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <memory>
#include <vector>

namespace orvelle {

class ScreenServices;
struct AppTab;
class ChannelEndpoint;
class DesktopFileDrop;
class MacWindow;
class TabsModel;

class DesktopShell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root")
    Q_PROPERTY(QString contentKey READ contentKey NOTIFY contentChanged)
    Q_PROPERTY(orvelle::PlayerScreen* player READ player NOTIFY contentChanged)
    Q_PROPERTY(orvelle::DesktopLibrary* library READ library NOTIFY contentChanged)
    Q_PROPERTY(QString snackText READ snackText NOTIFY snackChanged)
    // The window's snack bar, drawn by the shell's view.
    Q_PROPERTY(orvelle::SnackBar* snackBar READ snackBar CONSTANT)

public:
    // Snack bars close by themselves after this long.
    static constexpr std::chrono::milliseconds kSnackDuration = SnackBar::kDefaultDuration;

    // `fileDrop` is the endpoint of "orvelle/file_drop" (none: no host).
    DesktopShell(ScreenServices& services, TabsModel& tabs, MacWindow& window, ChannelEndpoint* fileDrop,
                 QObject* parent = nullptr);
    ~DesktopShell() override;

    // Notes `path` as a recent document without waiting, then makes it the
    // current tab's file. The path is not checked: a file that cannot be
    // played is the player's concern.
    // The note is `owner`'s work.
    static void openLocal(TaskScope& owner, TabsModel& tabs, MacWindow& window, const QString& path,
                          const QString& via);
    // `openLocal` with the shell's tab list: the open callback of the file
    // drop and of the library page.
    void _open(const QString& path, const QString& via);

    // The menu's Open: the Open dialog, then `openLocal` with "picker". Not
    // guarded: it may show a dialog while the page shows one.
    Q_INVOKABLE void pickLocal();
    QCoro::Task<> pickLocalTask();

    // The Open dialog; by default a FilePickRequest handed to the view.
    void setFilePicker(FilePicker picker);
    FilePicker filePicker() const;

    // The services the shell and the views in front of it use.
    ScreenServices& services() const { return _services; }

    // The shell's own work and the pages its player opens; cancelled when
    // the shell goes.
    TaskScope& tasks() { return _tasks; }

    QString contentKey() const { return _contentKey; }
    PlayerScreen* player() const { return _player.get(); }
    DesktopLibrary* library() const { return _library.get(); }

    QString snackText() const { return _snackBar.text(); }
    SnackBar* snackBar() const { return const_cast<SnackBar*>(&_snackBar); }
    // A snack of the default duration, without an action.
    void showSnack(const QString& text);
    Q_INVOKABLE void closeSnack();

    // The quit path: the shown player goes now, while the services it
    // reports to are still there, and the shell's work is cancelled. Answers
    // the scopes whose work the quit awaits, in their creation order.
    std::vector<TaskScope*> disposeAtQuit();

    // Lets go of the host's file-drop channel (the host queues files again);
    // the program does this before the host's channels go at exit.
    void detachHost();

    // Options every new player starts from (tests shorten timers through it).
    PlayerScreenOptions& playerOptions() { return _playerOptions; }

    // While a page that the shell cannot leave stands in front of it (the
    // forced update), nothing of the shell plays on unseen: its player is
    // disposed, ending playback and translation. Let go, the content comes
    // back from the current tab.
    void setHeld(bool held);
    bool held() const { return _held; }

signals:
    void contentChanged();
    void snackChanged();
    // The view shows an Open dialog for `request` and answers it.
    void openDialogRequested(orvelle::FilePickRequest* request);

private:
    void _follow();
    void _dropContent(bool notify = true);
    std::unique_ptr<PlayerScreen> _makePlayer(const AppTab& tab);
    QCoro::Task<std::optional<QUrl>> _dialogPick(QStringList nameFilters = {});
    // The player's import dialog for a subtitle file: the Open dialog's seam,
    // one at a time; a second while one is open fails with "already_active".
    QCoro::Task<std::optional<QUrl>> _subtitlePick(QStringList extensions);
    bool _subtitlePickOpen = false;

    ScreenServices& _services;
    TabsModel& _tabs;
    MacWindow& _window;
    FilePicker _picker;
    PlayerScreenOptions _playerOptions;
    // Before the player, whose page hooks start work in it.
    TaskScope _tasks{QStringLiteral("desktop shell")};
    QString _contentKey;
    bool _held = false;
    std::unique_ptr<PlayerScreen> _player;
    std::unique_ptr<DesktopLibrary> _library;
    std::unique_ptr<DesktopFileDrop> _fileDrop;
    SnackBar _snackBar;
};

}  // namespace orvelle
