// The built program started twice in one session, as a file manager starts it
// for each file opened with it: the second start hands its file to the
// running program and ends at once, without reading or writing any store; the
// running window opens the file. The second start's configuration, data and
// cache directories are its own and empty, so any file it wrote would show
// there; it shares only the runtime directory with the first.

#include "tests/support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

namespace {

// Every file below `root`, directories left out.
QStringList filesBelow(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One user's start of the program: its own stores, the session's runtime directory.
struct Start {
    QString home;
    QString runtime;

    QString path(const char* name) const { return QDir(home).filePath(QString::fromLatin1(name)); }
    QString library() const { return path("data") + QStringLiteral("/Orvelle/library.json"); }
    QString preferences() const { return path("config") + QStringLiteral("/Orvelle/preferences.json"); }

    void run(QProcess& p, const QStringList& args) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"config", "data", "cache", "tmp"})
            QDir().mkpath(path(name));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // Nothing answers here: the program starts signed out and offline.
        env.insert(QStringLiteral("ORVELLE_SERVICE_ORIGIN"), QStringLiteral("http:"
                                                                            "/"
                                                                            "/127.0.0.1:1"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QStringLiteral(ORVELLE_PROGRAM), args);
    }
};

void stop(QProcess& p) {
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(30'000))
        p.kill();
}

}  // namespace

class TestProgramSingleInstance : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _runtime;

    QString clip(const char* name) const {
        return _dir.filePath(QStringLiteral("media/") + QString::fromLatin1(name));
    }

private slots:
    void initTestCase() {
        QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty());
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("media"))));
        for (const char* name : {"first clip.mp4", "second clip.mp4"}) {
            QProcess ffmpeg;
            ffmpeg.start(
                QStringLiteral("ffmpeg"),
                {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
                 "-i", "sine=frequency=440", "-t", "8", "-c:v", "mpeg4", "-c:a", "aac", clip(name)});
            QVERIFY(ffmpeg.waitForFinished(60'000));
            QCOMPARE(ffmpeg.exitCode(), 0);
        }
        _runtime = _dir.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(_runtime));
        QVERIFY(QFile::setPermissions(
            _runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    void secondStartHandsItsFileToTheFirst() {
        const Start first{_dir.filePath(QStringLiteral("first")), _runtime};
        const Start second{_dir.filePath(QStringLiteral("second")), _runtime};

        QProcess running;
        first.run(running, {clip("first clip.mp4")});
        QVERIFY(running.waitForStarted(10'000));
        QTRY_VERIFY_WITH_TIMEOUT(contentOf(first.library()).contains(clip("first clip.mp4").toUtf8()),
                                 60'000);

        // The second start: its file goes to the running program, and it ends.
        // The bound only tells an end from a hang, with room for a loaded or
        // instrumented build; how long the start takes is printed, not checked.
        QProcess later;
        QElapsedTimer took;
        took.start();
        second.run(later, {clip("second clip.mp4")});
        QVERIFY(later.waitForStarted(10'000));
        QVERIFY2(later.waitForFinished(30'000), "the second start did not end");
        qInfo("the second start ended after %lld ms", took.elapsed());
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(running.state(), QProcess::Running);
        // It wrote nothing at all where its stores would be: no preferences, no library, no log.
        QCOMPARE(filesBelow(second.home), QStringList());

        // The running window opens it: its library and its tab now name it.
        QTRY_VERIFY_WITH_TIMEOUT(contentOf(first.library()).contains(clip("second clip.mp4").toUtf8()),
                                 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(contentOf(first.preferences()).contains(clip("second clip.mp4").toUtf8()),
                                 30'000);

        // A start with nothing to open only asks for the window, and also ends.
        QProcess bare;
        second.run(bare, {});
        QVERIFY(bare.waitForFinished(10'000));
        QCOMPARE(bare.exitCode(), 0);
        QCOMPARE(running.state(), QProcess::Running);
        QCOMPARE(filesBelow(second.home), QStringList());

        stop(running);
        QCOMPARE(running.exitCode(), 0);
        // The socket goes with the program that listened on it.
        QCOMPARE(QDir(_runtime).entryList({QStringLiteral("orvelle-instance")}, QDir::System | QDir::Files),
                 QStringList());
    }

    // After a program that was killed, the next start runs on its own socket
    // rather than handing its file to nobody.
    void startAfterAKilledProgramRuns() {
        const Start start{_dir.filePath(QStringLiteral("killed")), _runtime};
        {
            QProcess killed;
            start.run(killed, {});
            QVERIFY(killed.waitForStarted(10'000));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_runtime + QStringLiteral("/orvelle-instance")),
                                     30'000);
            killed.kill();
            QVERIFY(killed.waitForFinished(10'000));
        }
        QVERIFY(QFileInfo::exists(_runtime + QStringLiteral("/orvelle-instance")));
        QProcess next;
        start.run(next, {clip("second clip.mp4")});
        QVERIFY(next.waitForStarted(10'000));
        QTRY_VERIFY_WITH_TIMEOUT(contentOf(start.library()).contains(clip("second clip.mp4").toUtf8()),
                                 60'000);
        QCOMPARE(next.state(), QProcess::Running);
        stop(next);
        QCOMPARE(next.exitCode(), 0);
    }
};

OV_TEST_MAIN(TestProgramSingleInstance)
#include "test_program_single_instance.moc"
