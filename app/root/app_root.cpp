/*
 * Boots the application behind a root object that QML can show at once, then wires up what depends
 * on the booted services. start() launches the _boot() coroutine, which builds the services and
 * the tab list in locals and moves them into members only when both exist, so a non-null _services
 * means the boot got through. From then on settings changes come in through _onSettings(), and the
 * host's language comes back through syncHost(); both end in _applyUiLocale(). At quit
 * _disposeAtQuit() ends running work first, and the destructor later drops the objects, users
 * before what they use.
 */
#include "app/root/app_root.h"

#include "app/telemetry/messages/message_center.h"

#include "app/auth/acquisition_session.h"
#include "app/auth/auth_service.h"
#include "app/core/app_lifecycle.h"
#include "app/core/base/async.h"
#include "app/core/desktop_window.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/install_facts.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/core/system_proxy.h"
#include "app/core/tabs/tabs_model.h"
#include "app/root/app_routes.h"
#include "app/root/app_services.h"
#include "app/shell/acquisition_sheet.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/mac_menu_bar.h"
#include "app/shell/shell_pages.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/crash_reports.h"
#include "app/telemetry/crash_writer.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/metrics.h"

#include <QCoreApplication>
#include <QLocale>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <qcorotimer.h>

namespace orvelle {

// No setting has been read yet, so the locale set here follows the system's language. The saved
// language and appearance take effect when _boot() applies them again.
OrvelleAppState::OrvelleAppState(ChannelEndpoint* channels, QObject* parent)
    : QObject(parent)
    , _channels(channels)
    , _macWindow(std::make_unique<MacWindow>(channels))
    , _palette(new BrandPalette(this)) {
    _palette->setSystemDark(desktopPrefersDark());
    // Before the first screen is built: the booting page already speaks the
    // system's language.
    _applyUiLocale();
}

OrvelleAppState::~OrvelleAppState() {
    _acquisition.reset();
    _firstLaunchAcquisition.reset();
    _menuBar.reset();
    _routes.reset();
    _shell.reset();
    // The process-wide pointer is cleared only while it still names this root's reporter. Left
    // alone it would dangle once _services is destroyed, and cleared blindly it could drop a
    // reporter set by someone else.
    if (_services && processErrorReporter() == &_services->errorReporter())
        setProcessErrorReporter(nullptr);
}

// _booting goes back to false only on success, just before _services is set. After a failed boot
// it stays true, so this test also turns away a start() that follows a failure.
void OrvelleAppState::start() {
    if (_booting || _services)
        return;
    _booting = true;
    _tasks.start(_boot(), "boot");
}

// Results stay in locals across the awaits, because the root may be destroyed while the coroutine
// is suspended. `self` is tested after the waits, before a member is touched.
QCoro::Task<> OrvelleAppState::_boot() {
    QPointer<OrvelleAppState> self(this);
    std::unique_ptr<AppServices> services;
    std::unique_ptr<TabsModel> tabs;
    QString error;
    try {
        // One turn first, so the booting page is drawn before the work starts.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        services = co_await AppServices::create();
        if (self) {
            // Installed before the tab list loads, so that errors raised elsewhere during that
            // wait already have a reporter. The failure branch takes it back before the container
            // dies.
            setProcessErrorReporter(&services->errorReporter());
            tabs = co_await TabsModel::load(services->preferences());
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // Both tests are needed. An exception whose what() is empty leaves `error` empty too, but the
    // tab list is then still null, and the report reads "no tab list".
    if (!error.isEmpty() || !tabs) {
        // The reporter dies with the container that failed to finish.
        if (services && processErrorReporter() == &services->errorReporter())
            setProcessErrorReporter(nullptr);
        // The booting page stays: the root has no failed state, and the
        // error goes where uncaught errors go, not to the service.
        reportUncaught(QStringLiteral("boot"), error.isEmpty() ? QStringLiteral("no tab list") : error);
        co_return;
    }

    PreferencesStore& prefs = services->preferences();
    // A missing key counts as a first open. The flag is kept in a local because the store is
    // changed right after it, before the event's properties are built from it.
    const bool firstOpen = !prefs.getBool(QStringLiteral("ov.opened")).value_or(false);
    if (firstOpen)
        prefs.setBool(QStringLiteral("ov.opened"), true);
    nlohmann::ordered_json openProps = openEventProps(prefs, firstOpen, services->version());
    // Only whether an HTTP proxy is set goes into the event, not its address. A failed read counts
    // as no proxy.
    const std::optional<SystemProxy> proxy = readDesktopSystemProxy();
    openProps.update(openContextProps(QString::fromUtf8(headerValue(services->headers(), "X-OV-Client-Distribution")),
                                      proxy && proxy->httpProxy().has_value()));
    services->analytics().track(QStringLiteral("app_open"), openProps);

    AppSettings& settings = services->settings();
    // _onSettings() compares against these copies, so they are filled before the listener is
    // added. Otherwise the first notification would look like a change of both.
    _uiLanguage = settings.uiLanguage();
    _appearance = settings.appearance();
    settings.addListener(this, [this] { _onSettings(); });

    _booting = false;
    // ready() turns true from the next line on, but readyChanged waits until the shell, the menu
    // bar and the routes exist. QML reads those properties again on that one signal and would
    // otherwise find null.
    _services = std::move(services);
    _tabs = std::move(tabs);
    // A QCoro task runs at once up to its first suspension, and this one returns early without
    // _services. It therefore has to start after the move above.
    _tasks.start(_reportCrashes(self), "crash reports");
    // Qt calls slots in the order they were connected, so _disposeAtQuit() runs before the shell's
    // detachHost() connected below.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &OrvelleAppState::_disposeAtQuit);
    _shell = std::make_unique<DesktopShell>(*_services, *_tabs, *_macWindow, _channels);
    // The host's channels end with the program: let go of them before.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, _shell.get(), &DesktopShell::detachHost);
    // Now that _services is set, syncHost() gets past its null test for the first time and the
    // saved language replaces the system's. The menu bar is built after this, so it starts in the
    // right language.
    applyAppearance();
    _applyUiLocale();
    // The callbacks below keep raw pointers. They hold because the destructor drops the menu bar
    // first, then the routes, then the shell, while the tab list, the window channel and _tasks go
    // later still.
    DesktopShell* shell = _shell.get();
    TabsModel* tabList = _tabs.get();
    MacWindow* window = _macWindow.get();
    _menuBar = std::make_unique<MacMenuBar>(
        *_services, *_macWindow, [shell](QQuickItem*) { shell->pickLocal(); },
        [shell, tabList, window](const QString& path, const QString& via) {
            DesktopShell::openLocal(shell->tasks(), *tabList, *window, path, via);
        });
    ScreenServices* screens = _services.get();
    TaskScope* pages = &_tasks;
    _routes = std::make_unique<AppRoutes>(
        [screens, pages](const QString& name) { return shellPage(*screens, name, *pages); });
    AppRoutes* routes = _routes.get();
    // Set afterwards because the routes are built later than the menu bar.
    _menuBar->setNavigate(
        [routes](QQuickItem* context, const QString& name) { routes->push(context, name); });
    emit readyChanged();
    _acquisitionPrompt();
    _loginInterrupted();
}

void OrvelleAppState::_loginInterrupted() {
    _services->clearPendingLogin();
}

// Reports the crashes of earlier runs that the scan finds; nothing of it may
// disturb the start, so every failure is swallowed.
QCoro::Task<> OrvelleAppState::_reportCrashes(QPointer<OrvelleAppState> self) {
    // The scan suspends, and the root or its services may be gone when it resumes, so both are
    // tested again before the results are used.
    try {
        // The images loaded while booting (plugins, libmpv's) join the crash writer's list.
        refreshCrashWriterImages();
        if (!self || !self->_services)
            co_return;
        const QString executable = crashExecutableName();
        QCoro::Task<CrashScan> scanning = collectCrashReports(self->_services->preferences(), executable);
        const CrashScan scan = co_await std::move(scanning);
        if (!self || !self->_services)
            co_return;
        // One event goes out per crash, and at most one mark for the skipped ones: three events
        // with two skipped give three "app_crash" events and a mark with count 2.
        for (const nlohmann::ordered_json& event : scan.events)
            self->_services->analytics().track(QStringLiteral("app_crash"), event);
        if (scan.skipped > 0)
            self->_services->metrics().mark(QStringLiteral("crash_reports_skipped"),
                                            nlohmann::ordered_json{{"count", scan.skipped}});
    } catch (...) {
    }
}

namespace {

// Signed out and signed in without a record both give nullopt, which the prompt's eligibility test
// takes as a no.
std::optional<AcquisitionState> accountAcquisition(const AuthService& auth) {
    const auto& account = auth.account();
    if (!account || !account->acquisition)
        return std::nullopt;
    return AcquisitionState::parse(*account->acquisition);
}

// Opens the survey over the main window's content; false without one.
QCoro::Task<bool> showAfterCue(std::shared_ptr<AcquisitionApi> api, std::optional<AcquisitionState> record,
                               AcquisitionEvents track) {
    auto* window = qobject_cast<QQuickWindow*>(DesktopWindowState::instance().window());
    QQuickItem* overlay = window ? window->contentItem() : nullptr;
    if (!overlay)
        co_return false;
    auto showing = showAcquisitionSurvey(overlay, std::move(api), std::move(record), std::move(track),
                                         QStringLiteral("after_cue"));
    const bool shown = co_await std::move(showing);
    co_return shown;
}

}  // namespace

void OrvelleAppState::_acquisitionPrompt() {
    AuthService* auth = &_services->auth();
    Analytics& analytics = _services->analytics();
    AppLifecycle* lifecycle = &_services->lifecycle();
    const std::shared_ptr<AcquisitionApi> api = acquisitionApi(*auth);
    const AcquisitionEvents track = analytics.trackCallback();

    _firstLaunchAcquisition = std::make_unique<FirstLaunchAcquisition>(
        _services->preferences(),
        [api](QString source, QString detail, QString wanted) { return api->save(source, detail, wanted); }, track);
    FirstLaunchAcquisition* handOver = _firstLaunchAcquisition.get();
    // Runs once now and again on each change of the sign-in state, since the user may still be
    // signed out at boot. Account and token are read anew on each run.
    const auto submit = [this, handOver, auth] {
        _tasks.start(handOver->submit(auth->account().has_value(), accountAcquisition(*auth),
                                      auth->token().has_value()),
                     "first-launch acquisition");
    };
    submit();
    connect(auth, &AuthService::changed, handOver, submit);

    AcquisitionPrompt::Callbacks callbacks;
    // Anything the first-launch hand-over still has pending blocks the prompt, even if the
    // account's promptPending is set. After that promptPending alone decides.
    callbacks.eligible = [handOver, auth] {
        if (handOver->hasPending())
            return false;
        const auto state = accountAcquisition(*auth);
        return state && state->promptPending;
    };
    callbacks.present = [api] { return api->present(); };
    callbacks.show = [api, track, auth] { return showAfterCue(api, accountAcquisition(*auth), track); };
    callbacks.track = track;
    callbacks.isForeground = [lifecycle] { return lifecycle->state() == AppLifecycleState::resumed; };
    _acquisition = std::make_unique<AcquisitionPrompt>(std::move(callbacks));

    const QPointer<AcquisitionPrompt> prompt(_acquisition.get());
    // AppServices::create() already gave the observer to the install telemetry. It is captured and
    // called first, because simply setting a new one would cut it off. The prompt is held weakly,
    // as analytics outlives it.
    const Analytics::Observer previous = analytics.eventObserver();
    analytics.setEventObserver([previous, prompt](const QString& name, const nlohmann::ordered_json& props) {
        if (previous)
            previous(name, props);
        if (prompt)
            prompt->observe(name, props);
    });
}

void OrvelleAppState::_onSettings() {
    if (!_services)
        return;
    const AppSettings& settings = _services->settings();
    const QString ui = settings.uiLanguage();
    const QString appearance = settings.appearance();
    // A notification that changed neither value stops here, so the host is not asked again for
    // nothing.
    if (ui == _uiLanguage && appearance == _appearance)
        return;
    _uiLanguage = ui;
    _appearance = appearance;
    applyAppearance();
    _applyUiLocale();
}

// The mode is set first because syncHost() reads it back from the palette.
void OrvelleAppState::applyAppearance() {
    _palette->setMode(themeModeFromSetting(_appearance));
    syncHost();
}

void OrvelleAppState::syncHost() {
    if (!_services)
        return;
    _macWindow->syncAppearance(themeModeName(_palette->themeMode()));
    QPointer<OrvelleAppState> self(this);
    // The host may never answer; the wait gives up when the root goes.
    auto syncing = _tasks.guard(_macWindow->syncLanguage(_uiLanguage));
    // The lambda captures nothing and takes its state as parameters: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    _tasks.start(
        [](QPointer<OrvelleAppState> self, QCoro::Task<std::optional<QString>> syncing) -> QCoro::Task<> {
            // With no host language known, an answer "de-AT" is stored and the locale applied
            // again; a second "de-AT" changes nothing. _applyUiLocale() does not call syncHost(),
            // so no loop arises.
            const std::optional<QString> host = co_await std::move(syncing);
            if (self && host && self->_hostLanguage != host) {
                self->_hostLanguage = host;
                self->_applyUiLocale();
            }
        }(self, std::move(syncing)),
        "host language sync");
}

void OrvelleAppState::_disposeAtQuit() {
    _tasks.cancel();
    // The order counts: dispose() puts these after the services' scopes and ends the list from the
    // back. Host calls end first, then the shell's work, then the root's.
    std::vector<TaskScope*> users{&_tasks};
    // The screens' work ends while the services it uses are still there.
    if (_shell) {
        const std::vector<TaskScope*> shell = _shell->disposeAtQuit();
        users.insert(users.end(), shell.begin(), shell.end());
    }
    // The host stops answering as the program ends; a call still waiting on
    // it would never resume.
    if (_macWindow) {
        _macWindow->calls().cancel();
        users.push_back(&_macWindow->calls());
    }
    if (!_services)
        return;
    // Long enough for a last telemetry send on a slow network, short enough
    // that a stalled peer does not keep the program from ending.
    QCoro::waitFor(_services->dispose(std::chrono::seconds(2), std::move(users)));
}

void OrvelleAppState::_applyUiLocale() {
    const QString hostTag = _hostLanguage.value_or(QLocale::system().bcp47Name());
    const QString code = setUiLocale(_services ? _uiLanguage : QString(), hostTag);
    // "pt-BR" becomes Portuguese with the territory Brazil, while "de" has one part and leaves the
    // territory to Qt.
    const QStringList parts = code.split(u'-');
    const QLocale locale = parts.size() > 1
        ? QLocale(QLocale::codeToLanguage(parts[0]), QLocale::codeToTerritory(parts[1]))
        : QLocale(QLocale::codeToLanguage(parts[0]));
    // The toolkit's default changes only on a difference, but the menu bar and the messages are
    // told on each call once they exist.
    if (QLocale() != locale)
        QLocale::setDefault(locale);
    if (_menuBar)
        _menuBar->retranslate();
    if (_services)
        _services->messages().localeChanged();
}

void OrvelleAppState::systemAppearanceChanged() { _palette->setSystemDark(desktopPrefersDark()); }

}  // namespace orvelle
