// Files the system asks the program to open, in the whole program: the host's
// window and channels with App started in process exactly as the host starts
// it, behind the instance socket. A start whose file is missing names it in
// the window's snack bar with the reason, on the library page; a later
// start's files reach the running window through the socket: its video opens
// in the player and its folder is named like the missing file was.

#include "app/shell/desktop_file_drop.h"
#include "app/shell/desktop_shell.h"
#include "host/launch_arguments.h"
#include "host/single_instance.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;

namespace {

// What the window's snack bar shows, or "" while it shows nothing.
QString shownSnack(QQuickWindow& window) {
    QQuickItem* bar = findItem(window.contentItem(), QStringLiteral("shellSnackBar"));
    QQuickItem* text = findItem(window.contentItem(), QStringLiteral("shellSnackText"));
    if (!bar || !text || !bar->isVisible())
        return {};
    return text->property("text").toString();
}

// The local file of the player the window shows, or "" on the library page.
QString shownPlayerFile(QQuickWindow& window) {
    for (QQuickItem* view : findItems(window.contentItem(), QStringLiteral("playerView"))) {
        if (auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen")))
            return screen->source().location;
    }
    return {};
}

}  // namespace

class TestE2eOpenedFiles : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void startedAndStartedAgain() {
        // Nothing answers here: App runs signed out and offline.
        qputenv("ORVELLE_SERVICE_ORIGIN",
                "http:"
                "/"
                "/127.0.0.1:1");
        const QString runtime = _dir.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("holiday")));
        const QString folder = _dir.filePath(QStringLiteral("holiday"));
        const QString gone = _dir.filePath(QStringLiteral("holiday/gone clip.mp4"));
        const QString clip = _dir.filePath(QStringLiteral("later clip.mp4"));
        {
            QFile f(clip);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }

        // ---- the first start, named a file that is not there: the program's order of things
        const LaunchArguments launch =
            readLaunchArguments({QStringLiteral("holiday/gone clip.mp4")}, _dir.path());
        QCOMPARE(launch.refused, (QList<RefusedArgument>{{gone, QStringLiteral("missing")}}));
        SingleInstance instance(runtime);
        QCOMPARE(instance.claim({launch.files, launch.refused}), SingleInstance::Role::Running);
        HostedApp app;
        app.host.openFiles(launch.files);
        for (const RefusedArgument& refused : launch.refused)
            app.host.refuseFile(refused.name, refused.reason);
        connect(&instance, &SingleInstance::received, &app.host, &MainWindow::receiveHandOff);
        QElapsedTimer started;
        started.start();
        QVERIFY(app.start());
        const qint64 windowAt = started.elapsed();
        // The shell is the first thing App draws that can say anything; the
        // boot page before it has no snack bar.
        QVERIFY(app.shownServices());
        const qint64 shellAt = started.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(shownSnack(app.window).contains(gone), 2000);
        qInfo("window shown after %lld ms, shell after %lld ms, the missing file named after %lld ms",
              windowAt, shellAt, started.elapsed());
        QCOMPARE(shownSnack(app.window), refusedFileText(gone, QStringLiteral("missing")));
        QCOMPARE(shownPlayerFile(app.window), QString());

        // ---- a later start with a video and a folder, made elsewhere as another process makes it
        std::atomic<int> role{-1};
        std::unique_ptr<QThread> later(QThread::create([&] {
            SingleInstance start(runtime);
            role = int(start.claim({{clip}, {{folder, QStringLiteral("folder")}}}));
        }));
        later->start();
        QTRY_VERIFY_WITH_TIMEOUT(role != -1, 5000);
        QVERIFY(later->wait(5000));
        QCOMPARE(SingleInstance::Role(int(role)), SingleInstance::Role::HandedOff);
        QTRY_COMPARE_WITH_TIMEOUT(shownPlayerFile(app.window), clip, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(shownSnack(app.window).contains(folder), 2000);
        QCOMPARE(shownSnack(app.window), refusedFileText(folder, QStringLiteral("folder")));

        // ---- quitting: the player goes first, and its work ends with it
        PlayerScreen* shown = app.state()->shell()->player();
        QVERIFY(shown);
        HostedApp::quit();
        QVERIFY(shown->disposed());
        QCOMPARE(shown->tasks().runningCount(), 0);
    }
};

OV_TEST_GUI_MAIN(TestE2eOpenedFiles)
#include "test_e2e_opened_files.moc"
