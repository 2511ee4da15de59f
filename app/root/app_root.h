#pragma once
// The root view's state: boots the services, then shows the application. It
// follows the "appearance" and "uiLanguage" settings and tells the host.

#include "app/core/base/task_scope.h"
#include "app/core/theme.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <memory>
#include <optional>

Q_MOC_INCLUDE("app/shell/desktop_shell.h")
Q_MOC_INCLUDE("app/shell/mac_menu_bar.h")

namespace orvelle {

class AcquisitionPrompt;
class AppRoutes;
class AppServices;
class ChannelEndpoint;
class FirstLaunchAcquisition;
class DesktopShell;
class MacMenuBar;
class MacWindow;
class TabsModel;

class OrvelleAppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(orvelle::BrandPalette* palette READ palette CONSTANT)
    // The application once ready: the desktop shell.
    Q_PROPERTY(orvelle::DesktopShell* shell READ shell NOTIFY readyChanged)
    // The menus above the application.
    Q_PROPERTY(orvelle::MacMenuBar* menuBar READ menuBar NOTIFY readyChanged)
    QML_NAMED_ELEMENT(AppState)
    QML_UNCREATABLE("Created by App's entry")

public:
    explicit OrvelleAppState(ChannelEndpoint* channels, QObject* parent = nullptr);
    ~OrvelleAppState() override;

    // Starts the boot; it runs on its own. A boot that fails leaves the
    // booting page for the rest of the process, its error reported as an
    // uncaught one; there is no second boot.
    void start();

    bool ready() const { return _services != nullptr && _tabs != nullptr; }
    BrandPalette* palette() const { return _palette; }
    AppServices* services() const { return _services.get(); }
    TabsModel* tabs() const { return _tabs.get(); }
    DesktopShell* shell() const { return _shell.get(); }
    MacMenuBar* menuBar() const { return _menuBar.get(); }
    // The navigator of named pages, once ready.
    AppRoutes* routes() const { return _routes.get(); }
    // The acquisition survey's prompt after viewing, once ready.
    AcquisitionPrompt* acquisitionPrompt() const { return _acquisition.get(); }
    // The host's window channel (recent documents, window actions).
    MacWindow& macWindow() const { return *_macWindow; }

    // The desktop's look changed (matters when following the system).
    void systemAppearanceChanged();

signals:
    void readyChanged();

private:
    QCoro::Task<> _boot();
    static QCoro::Task<> _reportCrashes(QPointer<OrvelleAppState> self);
    void _onSettings();
    // Wires the acquisition survey: the first-launch hand-over and the prompt
    // after viewing, which hears every event after the observer set before.
    void _acquisitionPrompt();
    // No sign-in hand-off survives into a new start.
    void _loginInterrupted();
    void applyAppearance();
    void syncHost();
    // Chooses the UI locale from the "uiLanguage" setting and the host's (or
    // the system's) language and makes it the toolkit's default locale.
    void _applyUiLocale();
    // The quit path: the root's work first, then the services' within a bound.
    void _disposeAtQuit();

    ChannelEndpoint* _channels;
    std::unique_ptr<MacWindow> _macWindow;
    BrandPalette* _palette;
    std::unique_ptr<AppServices> _services;
    // Declared after the container: the tab list uses its preferences store.
    std::unique_ptr<TabsModel> _tabs;
    // Declared after the tab list and the container, which it uses.
    std::unique_ptr<DesktopShell> _shell;
    // Declared after the shell, whose open actions it calls.
    std::unique_ptr<MacMenuBar> _menuBar;
    std::unique_ptr<AppRoutes> _routes;
    // Declared after the container, whose session and telemetry they use.
    std::unique_ptr<FirstLaunchAcquisition> _firstLaunchAcquisition;
    std::unique_ptr<AcquisitionPrompt> _acquisition;
    bool _booting = false;
    QString _uiLanguage;
    QString _appearance;
    std::optional<QString> _hostLanguage;
    // Last, so the root's own work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("app root")};
};

}  // namespace orvelle
