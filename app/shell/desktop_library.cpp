/*
 * Backs the desktop library page with two list models, and passes its clicks on to the services.
 * Cards are refilled from the library's recent items whenever it changes; tasks are snapshots
 * pulled from a replaceable function when the run registry changes, on a one-second timer and
 * after a button press. Sign-in, settings and the file dialog run as coroutines in one task scope,
 * and code that resumes after an await checks a QPointer before it touches the page.
 */
#include "app/shell/desktop_library.h"

#include "app/shell/account_page.h"
#include "app/telemetry/analytics.h"
#include "app/shell/release_service.h"
#include "app/shell/settings_page.h"

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/player/screen_services.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/extraction/local_media.h"
#include "app/translation/whole_video_runs.h"
#include "ov_protocol/window_grid.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

namespace orvelle {

QCoro::Task<std::optional<SnackOffer>> offerDesktopShortcut(AppSettings& settings, double sidebarWidth) {
    Q_UNUSED(settings);
    Q_UNUSED(sidebarWidth);
    co_return std::nullopt;
}

QCoro::Task<std::optional<LoginOutcome>> openDesktopAccount(QQuickItem* context, ScreenServices& services) {
    AuthService& auth = services.auth();
    // Without a token the sign-in runs and its outcome is returned. With one the account page
    // opens, and the empty result tells accountAction that there is no sign-in to report on.
    if (!auth.token()) {
        SignInOptions options;
        SignInDialogs dialogs;
        const LoginOutcome outcome = co_await signIn(context, auth, options, dialogs);
        co_return outcome;
    }
    openAccountPage(context, auth, services.analytics().trackCallback());
    co_return std::nullopt;
}

// ---- cards ----

void LibraryCardsModel::setItems(QList<LibraryItem> items) {
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

int LibraryCardsModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: rows have no children, so a valid parent counts zero.
    return parent.isValid() ? 0 : int(_items.size());
}

QVariant LibraryCardsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= _items.size())
        return {};
    const LibraryItem& item = _items[index.row()];
    switch (role) {
    case KeyRole:
        return item.key;
    case TitleRole:
        return item.title;
    case DetailRole:
        return detailLine(item);
    case ProgressRole:
        return item.progress();
    case ShowProgressRole:
        // Without a known duration there is nothing to measure the position against, so the bar is
        // hidden.
        return item.durationMs > 0;
    default:
        return {};
    }
}

QHash<int, QByteArray> LibraryCardsModel::roleNames() const {
    return {{KeyRole, "key"},
            {TitleRole, "title"},
            {DetailRole, "detail"},
            {ProgressRole, "progress"},
            {ShowProgressRole, "showProgress"}};
}

QString LibraryCardsModel::detailLine(const LibraryItem& item) {
    // Folder and times are left out independently when they are unknown, and joining a list puts
    // the separator in only when both are there.
    QStringList parts;
    const QString folder = localFolderName(item.key);
    if (!folder.isEmpty())
        parts << folder;
    if (item.durationMs > 0) {
        parts << formatDuration(std::chrono::milliseconds(item.positionMs)) + QStringLiteral(" / ") +
                     formatDuration(std::chrono::milliseconds(item.durationMs));
    }
    return parts.join(QStringLiteral(" · "));
}

// ---- tasks ----

void LibraryTasksModel::setRuns(QList<LibraryTaskRun> runs) {
    // The list refreshes every second while work runs. A reset would remake
    // every card, and a click whose press and release straddle it is lost;
    // the same number of runs updates the cards in place instead.
    if (runs.size() == _runs.size()) {
        _runs = std::move(runs);
        // An empty list has no rows to name: index(-1) would be invalid. No roles are given, which
        // tells views that all of them may have changed, as a row may now show a different run.
        if (!_runs.isEmpty())
            emit dataChanged(index(0), index(int(_runs.size()) - 1));
        return;
    }
    beginResetModel();
    _runs = std::move(runs);
    endResetModel();
}

int LibraryTasksModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_runs.size());
}

QVariant LibraryTasksModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= _runs.size())
        return {};
    const LibraryTaskRun& run = _runs[index.row()];
    switch (role) {
    case TitleRole:
        return run.title;
    case ProgressRole:
        return share(run.progress);
    case StatusRole:
        return statusLine(run.progress);
    case ActionRole:
        return action(run.progress);
    default:
        return {};
    }
}

QHash<int, QByteArray> LibraryTasksModel::roleNames() const {
    return {{TitleRole, "title"}, {ProgressRole, "progress"}, {StatusRole, "status"}, {ActionRole, "action"}};
}

double LibraryTasksModel::share(const WholeVideoProgress& progress) {
    const std::int64_t windows = windowCountForDuration(progress.durationSeconds);
    // A duration that gives no windows would otherwise lead to a division by zero.
    if (windows <= 0)
        return 0;
    // 3 finished windows of 12 give 0.25. The clamp holds the bar at full if more windows are done
    // than the duration accounts for.
    return std::clamp(double(progress.doneWindows) / double(windows), 0.0, 1.0);
}

QString LibraryTasksModel::statusLine(const WholeVideoProgress& progress) {
    switch (progress.state) {
    case WholeVideoState::done:
        return UiText::wholeVideoDoneText(progress);
    case WholeVideoState::stopped:
        return orvelle::tr(QStringLiteral("提前翻译已停止"));
    case WholeVideoState::running:
    case WholeVideoState::paused:
        break;
    }
    // The fraction is replaced in a copy so that the text is built from the same share as the
    // progress bar beside it.
    WholeVideoProgress shown = progress;
    shown.fraction = share(progress);
    return UiText::wholeVideoNotice(shown);
}

QString LibraryTasksModel::action(const WholeVideoProgress& progress) {
    // A pause that was asked for while a window is being worked on leaves the state at running.
    // The result is then empty, neither "pause" nor "resume", so the request is not offered twice.
    const bool pausePending = progress.pauseRequested && progress.windowInFlight;
    if (progress.state == WholeVideoState::running && !pausePending)
        return QStringLiteral("pause");
    if (progress.state == WholeVideoState::paused)
        return QStringLiteral("resume");
    return {};
}

LibraryTaskRuns localTaskRuns(WholeVideoRuns& registry) {
    // The returned function can outlive the registry; once that is gone it returns an empty list.
    QPointer<WholeVideoRuns> guard(&registry);
    return [guard] {
        QList<LibraryTaskRun> out;
        if (!guard)
            return out;
        for (const auto& run : guard->runs()) {
            // Web runs are left out, so the page lists and counts only the local ones.
            if (run->web)
                continue;
            const QString key = run->key;
            LibraryTaskRun item;
            item.title = run->title;
            item.progress = run->preparer->progress();
            // By key: the run may be gone by the time the button is pressed.
            item.pause = [guard, key] {
                if (WholeVideoRun* r = guard ? (*guard)[key] : nullptr)
                    r->preparer->pause();
            };
            item.resume = [guard, key] {
                if (WholeVideoRun* r = guard ? (*guard)[key] : nullptr)
                    r->preparer->resume();
            };
            out << item;
        }
        return out;
    };
}

// ---- page ----

DesktopLibrary::DesktopLibrary(ScreenServices& services, OpenCallback onOpen, FilePicker picker,
                               std::function<void(const QString&)> snack, QObject* parent)
    : QObject(parent)
    , _services(services)
    , _onOpen(std::move(onOpen))
    , _picker(std::move(picker))
    , _snack(std::move(snack))
    , _runs([] { return QList<LibraryTaskRun>(); }) {
    // Signals report later changes only, which is why the cards are also loaded by hand a few
    // lines below.
    connect(&_services.library(), &Library::changed, this, &DesktopLibrary::_reloadCards);
    connect(&_services.auth(), &AuthService::changed, this, &DesktopLibrary::accountChanged);
    if (ReleaseService* release = _services.releaseService())
        connect(release, &ReleaseService::changed, this, &DesktopLibrary::settingsChanged);
    _reloadCards();
    if (WholeVideoRuns* registry = _services.wholeVideoRuns()) {
        // Until this line the source is a function that returns an empty list, so _runs can be
        // called with or without a registry.
        _runs = localTaskRuns(*registry);
        connect(registry, &WholeVideoRuns::changed, this, &DesktopLibrary::_rebuild);
    }
    // The model is filled directly and not through _rebuild, so construction emits no rebuilt
    // signal.
    _tasks.setRuns(_runs());

    _refresh.setInterval(std::chrono::seconds(1));
    connect(&_refresh, &QTimer::timeout, this, &DesktopLibrary::_onRefreshTick);
    _refresh.start();

    // After the first turn, once the page is on screen.
    QPointer<DesktopLibrary> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->_work.start(self->_offerShortcut(), "desktop shortcut offer");
    });
}

DesktopLibrary::~DesktopLibrary() {
    _refresh.stop();
    // The offer is closed with the page that made it, since nothing else here keeps hold of its
    // close function.
    if (_shortcutOffer && _shortcutOffer->close)
        _shortcutOffer->close();
}

QCoro::Task<> DesktopLibrary::_offerShortcut() {
    QPointer<DesktopLibrary> self(this);
    // Read before the await, because the page may be gone after it.
    const double width = sidebarWidth();
    std::optional<SnackOffer> offer = co_await offerDesktopShortcut(_services.settings(), width);
    if (!offer)
        co_return;
    // If the page went away during the await, its destructor has already run and cannot close the
    // offer, so that happens here.
    if (self)
        self->_shortcutOffer = std::move(offer);
    else if (offer->close)
        offer->close();
}

void DesktopLibrary::setAvailableWidth(double width) {
    // Writing back the same value emits nothing, which keeps layout bindings from triggering each
    // other again. The other two setters do the same.
    if (width == _width)
        return;
    _width = width;
    emit layoutChanged();
}

void DesktopLibrary::setSectionHeight(double height) {
    if (height == _sectionHeight)
        return;
    _sectionHeight = height;
    emit layoutChanged();
}

void DesktopLibrary::setTopInset(double inset) {
    if (inset == _topInset)
        return;
    _topInset = inset;
    emit layoutChanged();
}

double DesktopLibrary::sidebarWidth() const {
    if (!compact())
        return 232;
    return _topInset > 0 ? 80 : 64;
}

double DesktopLibrary::dropZoneMinHeight() const {
    // With a margin of 24, a section 200 high gives 152 and one 500 high gives 300, the upper
    // limit. Before the section has a height the result is 0, not negative.
    return std::clamp(_sectionHeight - 2 * margin(), 0.0, 300.0);
}

void DesktopLibrary::showSection(const QString& section) {
    // Unknown names are ignored, so _section keeps a value the other methods can compare with.
    if (section != QLatin1String("library") && section != QLatin1String("tasks"))
        return;
    if (_section != section) {
        _section = section;
        emit sectionChanged();
    }
    // Runs even when the section stays the same, so choosing it again refreshes the tasks.
    _rebuild();
}

void DesktopLibrary::_reloadCards() {
    QList<LibraryItem> items;
    for (const LibraryItem& item : _services.library().recent()) {
        // Other kinds are skipped before the limit is tested, so kMaxCards counts cards shown and
        // not items looked at.
        if (item.kind != LibraryKind::local)
            continue;
        items << item;
        if (items.size() == LibraryCardsModel::kMaxCards)
            break;
    }
    // The model is filled before the signal, so listeners already see the new cards.
    _cards.setItems(std::move(items));
    emit cardsChanged();
}

void DesktopLibrary::setTaskRuns(LibraryTaskRuns runs) {
    // An empty function is swapped for one returning an empty list, because calling an empty
    // std::function throws and _rebuild calls it without a test.
    _runs = runs ? std::move(runs) : [] { return QList<LibraryTaskRun>(); };
    _rebuild();
}

int DesktopLibrary::runningCount() const {
    // Counts the model's last snapshot, without asking the source again. Paused runs are not
    // included.
    const QList<LibraryTaskRun>& runs = _tasks.runs();
    return int(std::count_if(runs.begin(), runs.end(),
                             [](const LibraryTaskRun& run) { return run.progress.state == WholeVideoState::running; }));
}

void DesktopLibrary::_rebuild() {
    _tasks.setRuns(_runs());
    ++_rebuilds;
    emit rebuilt();
}

void DesktopLibrary::_onRefreshTick() {
    // Percentages, badges and buttons follow the runs while work is listed.
    if (_section == QLatin1String("tasks") || !_runs().isEmpty())
        _rebuild();
}

void DesktopLibrary::_setPicking(bool picking) {
    if (_picking == picking)
        return;
    _picking = picking;
    emit pickingChanged();
}

void DesktopLibrary::pick() {
    if (_picking)
        return;
    // Set before the coroutine starts, so a second click is refused even before the dialog is up.
    // _pick clears it when the dialog ends.
    _setPicking(true);
    _work.start(_pick(), "library open dialog");
}

QCoro::Task<> DesktopLibrary::_pick() {
    QPointer<DesktopLibrary> self(this);
    // The picker and snack callbacks are copied into the coroutine's frame, so they stay valid if
    // the page is destroyed while the dialog is open.
    FilePicker picker = _picker;
    std::function<void(const QString&)> snack = _snack;
    // A file chosen after the page is gone is dropped, since the guard is tested at the moment of
    // the call.
    std::function<void(const QString&)> open = [self](const QString& path) {
        if (self && self->_onOpen)
            self->_onOpen(path, QStringLiteral("picker"));
    };
    QPointer<QObject> view(this);
    co_await runOpenDialog(picker, view, snack, open);
    if (self)
        self->_setPicking(false);
}

void DesktopLibrary::openItem(const QString& key) {
    if (_onOpen && !key.isEmpty())
        _onOpen(key, QStringLiteral("library"));
}

// The card is not taken out here; the cards are refilled through _reloadCards when the library
// emits changed.
void DesktopLibrary::removeItem(const QString& key) { _services.library().remove(key); }

void DesktopLibrary::pauseRun(int row) {
    // The list may have become shorter between drawing the button and pressing it, so the row is
    // checked against the current snapshot.
    if (row < 0 || row >= _tasks.runs().size())
        return;
    // A copy: pausing can rebuild the list this entry lives in.
    if (const auto pause = _tasks.runs()[row].pause)
        pause();
    // Shows the new state and button at once instead of at the next tick.
    _rebuild();
}

void DesktopLibrary::resumeRun(int row) {
    if (row < 0 || row >= _tasks.runs().size())
        return;
    // Copied for the same reason as in pauseRun. A run without a resume function is left alone,
    // and the list is still rebuilt.
    if (const auto resume = _tasks.runs()[row].resume)
        resume();
    _rebuild();
}

QString DesktopLibrary::accountState() const {
    const AuthService& auth = _services.auth();
    // Being signed in wins over a sign-in in progress. accountLabel tests in the same order, so
    // the label matches the state; keep the two in step.
    if (auth.signedIn())
        return QStringLiteral("account");
    return auth.signingIn() ? QStringLiteral("cancelSignIn") : QStringLiteral("signIn");
}

QString DesktopLibrary::accountLabel() const {
    const AuthService& auth = _services.auth();
    if (auth.signedIn())
        return UiText::accountPage();
    return auth.signingIn() ? UiText::cancelSignIn() : UiText::signIn();
}

void DesktopLibrary::accountAction(QQuickItem* context) {
    AuthService& auth = _services.auth();
    // While a sign-in is under way the same button cancels it, and no second one is started.
    if (!auth.signedIn() && auth.signingIn()) {
        auth.cancelLogin();
        return;
    }
    QPointer<DesktopLibrary> self(this);
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame. Captures would live in the temporary lambda object, which is gone
    // by the time the coroutine resumes.
    _work.start(
        [](QPointer<DesktopLibrary> self, QQuickItem* context, ScreenServices& services) -> QCoro::Task<> {
            auto opening = openDesktopAccount(context, services);
            // Empty when the account page was opened instead of a sign-in; the test below then
            // shows no message.
            const std::optional<LoginOutcome> outcome = co_await std::move(opening);
            // A refused or failed sign-in (a denial in the browser, say) is told;
            // a cancelled one is not.
            if (self && self->_snack && outcome &&
                (*outcome == LoginOutcome::invalid || *outcome == LoginOutcome::failed))
                self->_snack(UiText::signInFailed());
        }(self, context, _services),
        "desktop account");
}

bool DesktopLibrary::settingsMarked() const {
    const ReleaseService* release = _services.releaseService();
    // Without a release service there is no mark.
    return release && release->hasOptionalUpdate();
}

void DesktopLibrary::openSettings(QQuickItem* context) {
    _work.start(showDesktopSettings(context, _services), "library settings");
}

}  // namespace orvelle
