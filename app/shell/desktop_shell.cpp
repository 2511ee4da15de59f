/*
 * Keeps one content on screen, the player of a tab that holds a local file or else the library
 * page, and swaps it as the tabs change. _follow() makes that choice and _dropContent() takes the
 * old content down; while the shell is held there is no content. Files from a drop, the library or
 * the Open dialog meet in openLocal(), which navigates the current tab, and the tabs' changed
 * signal runs _follow(). Callbacks that call back into the shell hold it as a QPointer, because
 * dialogs and content deleted later can outlast it.
 */
#include "app/shell/desktop_shell.h"

#include "app/player/screen_services.h"
#include "app/core/base/async.h"
#include "app/core/tabs/tabs_model.h"
#include "app/player/session_translation.h"
#include "app/player/language_pickers.h"
#include "app/shell/desktop_file_drop.h"
#include "app/shell/failure_update.h"
#include "app/shell/player_page_hooks.h"
#include "app/core/desktop_window.h"

#include <QQmlEngine>

#include <stdexcept>

namespace orvelle {

namespace {

// Holds the picker, whose coroutine may refer to it, until its dialog ends:
// a shell going stops awaiting it before that.
QCoro::Task<std::optional<QUrl>> pickKeeping(FilePicker picker) {
    auto picking = picker();
    std::optional<QUrl> chosen = co_await std::move(picking);
    co_return chosen;
}

}  // namespace

DesktopShell::DesktopShell(ScreenServices& services, TabsModel& tabs, MacWindow& window, ChannelEndpoint* fileDrop,
                           QObject* parent)
    : QObject(parent), _services(services), _tabs(tabs), _window(window) {
    connect(&_snackBar, &SnackBar::changed, this, &DesktopShell::snackChanged);
    connect(&_tabs, &TabsModel::changed, this, &DesktopShell::_follow);
    // No change signal announces the tab that is already current, so the first content is made
    // here.
    _follow();
    // Last: the host may hand over a queued file as soon as App says it is ready.
    QPointer<DesktopShell> self(this);
    _fileDrop = std::make_unique<DesktopFileDrop>(
        fileDrop,
        [self](const QString& path, const QString& via) {
            if (self)
                self->_open(path, via);
        },
        [self](const QString& name, const QString& reason) {
            if (self)
                self->showSnack(refusedFileText(name, reason));
        });
}

DesktopShell::~DesktopShell() {
    // The host queues files again from here on.
    _fileDrop.reset();
    // Cut before the content goes, so that no tab change can make _follow() build new content in a
    // shell being destroyed. For the same reason the drop sends no contentChanged, which would
    // have listeners read a dying shell.
    disconnect(&_tabs, nullptr, this, nullptr);
    _dropContent(false);
}

void DesktopShell::detachHost() { _fileDrop.reset(); }

std::vector<TaskScope*> DesktopShell::disposeAtQuit() {
    _tasks.cancel();
    std::vector<TaskScope*> scopes{&_tasks};
    // The player stays owned here, because the returned pointers include its scope: they hold only
    // as long as the shell and this player do.
    if (_player) {
        _player->dispose();
        scopes.push_back(&_player->tasks());
    }
    return scopes;
}

void DesktopShell::openLocal(TaskScope& owner, TabsModel& tabs, MacWindow& window, const QString& path,
                             const QString& via) {
    // The host answers the note by itself; the owner going only stops awaiting it.
    owner.start(owner.guard(window.noteRecent(path)), "note recent document");
    tabs.navigate(tabs.current(), std::nullopt, path, via);
}

void DesktopShell::_open(const QString& path, const QString& via) {
    openLocal(_tasks, _tabs, _window, path, via);
}

void DesktopShell::setHeld(bool held) {
    if (_held == held)
        return;
    // Set before the drop: contentChanged goes out during it, and a _follow() run from there must
    // find the shell held. On release _follow() catches up with the tab current by then.
    _held = held;
    if (held)
        _dropContent();
    else
        _follow();
}

void DesktopShell::_follow() {
    if (_held)
        return;
    const AppTab& tab = _tabs.current();
    // _makePlayer() dereferences localPath unchecked and relies on this test.
    const bool local = tab.kind == TabKind::local && tab.localPath && !tab.localPath->isEmpty();
    if (local) {
        // Tab 3 with /a/b.mkv gives "local-3-/a/b.mkv". Another file in the tab, or the same file
        // in another tab, gets a new player; other changes to the tab leave the present one alone.
        const QString key = QStringLiteral("local-") + QString::number(tab.id) + QLatin1Char('-') + *tab.localPath;
        if (_player && key == _contentKey)
            return;
        _dropContent();
        _player = _makePlayer(tab);
        _contentKey = key;
        emit contentChanged();
        return;
    }
    // The library page keeps its state while no player is shown.
    if (_library)
        return;
    _dropContent();
    QPointer<DesktopShell> self(this);
    _library = std::make_unique<DesktopLibrary>(
        _services,
        [self](const QString& path, const QString& via) {
            if (self)
                self->_open(path, via);
        },
        filePicker(),
        [self](const QString& text) {
            if (self)
                self->showSnack(text);
        });
    emit contentChanged();
}

void DesktopShell::_dropContent(bool notify) {
    // Moved out first, so a listener to contentChanged already finds both members null while the
    // objects still live.
    std::unique_ptr<PlayerScreen> player = std::move(_player);
    std::unique_ptr<DesktopLibrary> library = std::move(_library);
    if (!player && !library)
        return;
    _contentKey.clear();
    // The view lets go of the old content first.
    if (notify)
        emit contentChanged();
    if (player) {
        player->dispose();
        // The view may still read it during this turn of the event loop.
        player.release()->deleteLater();
    }
    // Deferred too: opening a file from the library page can end up here while a method of that
    // page is still running.
    if (library)
        library.release()->deleteLater();
}

std::unique_ptr<PlayerScreen> DesktopShell::_makePlayer(const AppTab& tab) {
    // Works on a copy. Callbacks preset in _playerOptions win, except onExit, which is replaced,
    // as are active, tabVia and snapshotter.
    PlayerScreenOptions options = _playerOptions;
    options.active = true;
    options.tabVia = tab.via.value_or(QString());
    // The player pictures its tab while it shows it.
    options.snapshotter = tab.snapshot;
    // Leaving the player turns its tab back into a start tab.
    QPointer<DesktopShell> self(this);
    // The id is captured, not the tab, which may be closed before the player calls back; the
    // search then finds nothing.
    const int tabId = tab.id;
    options.onExit = [self, tabId] {
        if (!self)
            return;
        for (AppTab& candidate : self->_tabs.tabs()) {
            if (candidate.id == tabId) {
                self->_tabs.reset(candidate);
                return;
            }
        }
    };
    // The tab remembers whether its whole-video run works.
    if (!options.onWholeVideoRun)
        options.onWholeVideoRun = [self, tabId](bool running) {
            if (!self)
                return;
            for (AppTab& candidate : self->_tabs.tabs()) {
                if (candidate.id == tabId)
                    candidate.wholeVideoRunning = running;
            }
        };
    // The visible player drives the window's title and full screen.
    if (!options.window.setFullscreen)
        options.window.setFullscreen = [](bool on) { setDesktopFullscreen(on); };
    if (!options.window.setTitle)
        options.window.setTitle = [](std::optional<QString> title) { setDesktopTitle(title); };
    if (!options.showSnack)
        options.showSnack = [self](const QString& text) {
            if (self)
                self->showSnack(text);
        };
    if (!options.pickSubtitleFile)
        options.pickSubtitleFile = [self](QStringList extensions) -> QCoro::Task<std::optional<QUrl>> {
            if (!self)
                throw FileDialogError(QStringLiteral("unavailable"));
            // The lambda is no coroutine itself, so the throw above reaches the caller at the call
            // and not at the await.
            return self->_subtitlePick(std::move(extensions));
        };

    // A failure that a newer version fixes: the notice shows on the player's
    // own messenger, in its video column. Only the shown player takes a fix.
    if (!options.showFailureFix) {
        ScreenServices* services = &_services;
        options.showFailureFix = [self, services](const PendingFix& pending) {
            if (self && self->player())
                showFailureUpdate(self->player()->page()->messenger(), *services, pending);
        };
    }
    if (!options.translation) {
        ScreenServices* services = &_services;
        options.translation = [services](PlayerScreen& screen) -> std::unique_ptr<PlayerTranslation> {
            SessionTranslationOptions translation;
            translation.offline = &services->offlineCaptions();
            QPointer<PlayerScreen> where(&screen);
            translation.askTargetLanguage = [where](QStringList offered) {
                return confirmTargetLanguage(where ? where->viewItem() : nullptr, std::move(offered));
            };
            return std::make_unique<SessionTranslation>(screen, std::move(translation));
        };
    }
    auto screen = std::make_unique<PlayerScreen>(_services, PlaybackSource::localFile(*tab.localPath), std::move(options));
    screen->page()->setHooks(desktopPageHooks(_services, _tasks));
    return screen;
}

void DesktopShell::pickLocal() {
    _tasks.start(pickLocalTask(), "open dialog");
}

QCoro::Task<> DesktopShell::pickLocalTask() {
    QPointer<DesktopShell> self(this);
    // The dialog ends when it is answered or its view goes; the shell going
    // only stops awaiting it.
    FilePicker picker = [inner = filePicker(), scope = &_tasks] { return scope->guard(pickKeeping(inner)); };
    QPointer<QObject> view(this);
    std::function<void(const QString&)> snack = [self](const QString& text) {
        if (self)
            self->showSnack(text);
    };
    std::function<void(const QString&)> open = [self](const QString& path) {
        if (self)
            self->_open(path, QStringLiteral("picker"));
    };
    // The locals above live in this coroutine's frame and so last through the await.
    co_await runOpenDialog(picker, view, snack, open);
}

void DesktopShell::setFilePicker(FilePicker picker) { _picker = std::move(picker); }

FilePicker DesktopShell::filePicker() const {
    // The choice is made now: the library page keeps the picker it was built with, so a later
    // setFilePicker() does not reach it.
    if (_picker)
        return _picker;
    QPointer<DesktopShell> self(const_cast<DesktopShell*>(this));
    return [self]() -> QCoro::Task<std::optional<QUrl>> {
        if (!self)
            throw std::runtime_error("the shell is gone");
        return self->_dialogPick();
    };
}

QCoro::Task<std::optional<QUrl>> DesktopShell::_subtitlePick(QStringList extensions) {
    // One subtitle dialog at a time. The throw comes before the flag is touched, so a refused call
    // does not clear the flag of the running one.
    if (_subtitlePickOpen)
        throw FileDialogError(QStringLiteral("already_active"));
    QPointer<DesktopShell> self(this);
    _subtitlePickOpen = true;
    std::optional<QUrl> chosen;
    std::exception_ptr failure;
    // A failure is kept and not passed on at once, so the flag is cleared on both ways out; left
    // set, it would refuse every later pick.
    try {
        QStringList filters;
        for (const QString& extension : extensions)
            filters << QStringLiteral("*.") + extension;
        // One filter holds all patterns: srt and ass give "*.srt *.ass". A picker that was set
        // takes no filter and gets none.
        auto picking = _picker ? _picker() : _dialogPick({filters.join(QLatin1Char(' '))});
        chosen = co_await std::move(picking);
    } catch (...) {
        failure = std::current_exception();
    }
    // The shell may have gone during the await, and its member must not be written then.
    if (self)
        _subtitlePickOpen = false;
    if (failure)
        std::rethrow_exception(failure);
    co_return chosen;
}

QCoro::Task<std::optional<QUrl>> DesktopShell::_dialogPick(QStringList nameFilters) {
    auto* pick = new FilePickRequest();
    pick->setNameFilters(std::move(nameFilters));
    std::unique_ptr<DialogRequest> request(pick);
    // The request is made without a parent and goes to QML through the signal; without this the
    // engine could take ownership and delete it under the unique_ptr.
    QQmlEngine::setObjectOwnership(request.get(), QQmlEngine::CppOwnership);
    // Sent before dialogAnswer() takes the request over, since the pointer is empty after the
    // move.
    emit openDialogRequested(static_cast<FilePickRequest*>(request.get()));
    const QString noView = QStringLiteral("no view shows the Open dialog");
    QCoro::Task<std::optional<QUrl>> answer = dialogAnswer(std::move(request), noView);
    const std::optional<QUrl> chosen = co_await std::move(answer);
    co_return chosen;
}

void DesktopShell::showSnack(const QString& text) {
    _snackBar.show(text, kSnackDuration);
}

void DesktopShell::closeSnack() {
    _snackBar.hide();
}

}  // namespace orvelle
