// The Orvelle host program: owns the one window, answers App's window calls,
// forwards files to open, and loads App from its own directory.

#include "host/app_entry.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/launch_arguments.h"
#include "host/main_window.h"
#include "host/preferences_location.h"
#include "host/quit_signals.h"
#include "host/single_instance.h"

#include <QCommandLineParser>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QLocale>
#include <QMimeData>
#include <QQuickWindow>
#include <QUrl>

#include <clocale>
#include <cstdio>

namespace {

// Drops on the window and the desktop's changes of look.
class WindowEvents : public QObject {
public:
    explicit WindowEvents(orvelle::MainWindow* main) : _main(main) {}

protected:
    // Takes over only drags and drops that carry a local file, returning true to keep them from
    // the window; all other events pass through to it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(event);
            if (!localPaths(e->mimeData()).isEmpty()) {
                // Without an accepted DragEnter, Qt sends no Drop for this drag.
                e->acceptProposedAction();
                return true;
            }
            break;
        }
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            const QStringList paths = localPaths(e->mimeData());
            if (!paths.isEmpty()) {
                e->acceptProposedAction();
                _main->dropFiles(paths);
                return true;
            }
            break;
        }
        case QEvent::ApplicationPaletteChange:
            _main->systemAppearanceChanged();
            // Leaves the switch instead of returning true, so the window still handles the change
            // itself.
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static QStringList localPaths(const QMimeData* data) {
        QStringList out;
        if (!data)
            return out;
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile())
                out << url.toLocalFile();
        }
        return out;
    }

    orvelle::MainWindow* _main;
};

}  // namespace

// Starts in an order that matters: options and arguments first, then the claim on the single
// instance, then the stores, window and channels, and App last. The window stays hidden until App
// has started, and a failure to load App prints its reason and returns 1.
int main(int argc, char** argv) {
    // The choice must be made before the first Qt Quick window sets up its rendering.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    // On Unix this constructor applies the environment's locale, so the numeric locale is set back
    // after it; an earlier call would be undone.
    QGuiApplication app(argc, argv);
    // libmpv parses numbers with the C locale.
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setApplicationName(QStringLiteral("Orvelle"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvelle"));
    // The --version option prints this, so it has to be set before the parser runs.
    QGuiApplication::setApplicationVersion(QStringLiteral(ORVELLE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("orvelle"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Video player with live translated subtitles"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Videos to open"), QStringLiteral("[files...]"));
    // Exits the program itself on --help, --version or an unknown option, so such a start never
    // reaches the instance claim.
    parser.process(app);

    // Files named on the command line are the files the system asked us to open.
    const orvelle::LaunchArguments launch = orvelle::readLaunchArguments(parser.positionalArguments());
    const auto sayRefusals = [&launch] {
        for (const QString& refusal : launch.refusals)
            std::fprintf(stderr, "%s\n", qPrintable(refusal));
    };

    // A program already running takes them and raises its window; this start
    // then ends before it reads any of the stores that program writes.
    orvelle::SingleInstance instance(orvelle::SingleInstance::defaultDirectory());
    // Running and Alone go on to open a window here; HandedOff and Refused end this process, with
    // the refused arguments still printed to the terminal that started it.
    switch (instance.claim({launch.files, launch.refused})) {
    case orvelle::SingleInstance::Role::Running:
        break;
    case orvelle::SingleInstance::Role::HandedOff:
        sayRefusals();
        return 0;
    case orvelle::SingleInstance::Role::Refused:
        sayRefusals();
        std::fprintf(stderr, "orvelle: Orvelle is running but did not take the files: %s\n",
                     qPrintable(instance.problem()));
        return 1;
    case orvelle::SingleInstance::Role::Alone:
        std::fprintf(stderr, "orvelle: later starts will run separately: %s\n",
                     qPrintable(instance.problem()));
        break;
    }

    orvelle::HostDefaults defaults(orvelle::HostDefaults::defaultFilePath());
    // The language App asked for last time governs the toolkit's own texts.
    const QStringList override = defaults.value(QStringLiteral("AppleLanguages")).toStringList();
    if (!override.isEmpty() && !override.first().isEmpty())
        QLocale::setDefault(QLocale(override.first()));

    QQuickWindow window;
    window.setTitle(QStringLiteral("Orvelle"));
    window.resize(1024, 680);

    orvelle::MainWindow main(&window, &defaults);
    // Connected before setAppearance, so a color signalled during that call already reaches the
    // window.
    QObject::connect(&main, &orvelle::MainWindow::backgroundColorChanged, &window,
                     [&window](const QColor& c) { window.setColor(c); });
    main.setAppearance(orvelle::readStoredAppearance(orvelle::preferencesFilePath()));

    orvelle::ChannelHub hub;
    // The host end is attached before App starts, since App may call over its own end as soon as
    // it runs.
    main.attach(&hub.hostSide());

    WindowEvents events(&main);
    window.installEventFilter(&events);

    main.openFiles(launch.files);
    for (const orvelle::RefusedArgument& refused : launch.refused)
        main.refuseFile(refused.name, refused.reason);
    QObject::connect(&instance, &orvelle::SingleInstance::received, &main,
                     &orvelle::MainWindow::receiveHandOff);

    // A termination request quits like closing the window: App tears down
    // its players and removes its scratch files.
    orvelle::QuitSignals quitSignals([&window] { window.close(); });
    // The two ending branches of the switch have printed theirs already, so a run prints them
    // once.
    sayRefusals();

    // Named by its full path in the executable's directory, so the current directory plays no part
    // in finding App.
    QLibrary appLibrary(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libOrvelleApp.so")));
    if (!appLibrary.load()) {
        std::fprintf(stderr, "orvelle: cannot load App: %s\n", qPrintable(appLibrary.errorString()));
        return 1;
    }
    auto start = reinterpret_cast<OrvelleAppStartFn>(appLibrary.resolve(kAppStartSymbol));
    // resolve gives null when the library lacks the symbol, and calling that would crash.
    if (!start) {
        std::fprintf(stderr, "orvelle: App has no entry: %s\n", qPrintable(appLibrary.errorString()));
        return 1;
    }
    // App gets the end paired with the one attached to the main window above; a nonzero result
    // becomes the exit code before the window is shown.
    if (const int rc = start(&window, &hub.appSide()); rc != 0)
        return rc;

    window.show();
    return app.exec();
}
