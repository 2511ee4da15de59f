// The program as a user runs it: a termination request (SIGTERM, or Ctrl-C's
// SIGINT) quits like closing the window, with exit status 0 and the run's
// scratch directory gone; a run that was killed leaves its directory, which
// the next start removes; a command-line argument that is not a file is
// refused with a line on the terminal; quitting sums up the open video in the
// diagnostics log and on the terminal.

#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

namespace {

// The scratch directories of extraction runs in `tmp`.
QStringList scratchDirs(const QString& tmp) {
    // A missing folder gives an empty list, the same as no scratch directory. The names come
    // sorted, so two listings can be compared directly.
    return QDir(tmp).entryList({QStringLiteral("ov-audio-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// One user's directories, kept across starts: starting twice from the same object lets the second
// run find what the first one left. Tests declare it before their QProcess, so the process is gone
// before its files are removed.
struct Program {
    QTemporaryDir home;
    QString tmp;

    Program() {
        tmp = home.filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
    }

    // Returns without waiting for the process, so callers follow it with waitForStarted.
    void start(QProcess& p, const QStringList& args = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt takes its temporary path from TMPDIR on Unix, which keeps scratch directories of
        // other programs out of the count.
        env.insert(QStringLiteral("TMPDIR"), tmp);
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(xdg), home.filePath(QString::fromLatin1(xdg)));
        // A session of its own: a program of another test is no running Orvelle to hand files to.
        const QString runtime = home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        // The XDG rules ask for a runtime directory that only its owner can access.
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // Nothing answers here: the program starts signed out and offline.
        env.insert(QStringLiteral("ORVELLE_SERVICE_ORIGIN"), QStringLiteral("http:" "/" "/127.0.0.1:1"));
        p.setProcessEnvironment(env);
        // Output is kept for the test to read instead of being forwarded to the terminal.
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(QStringLiteral(ORVELLE_PROGRAM), args);
    }
};

}  // namespace

class TestProgramQuit : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds this table by the _data suffix and runs the test below once per row, each time
    // with a new Program.
    void terminationQuitsCleanly_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void terminationQuitsCleanly() {
        QFETCH(int, signal);
        Program program;
        QProcess p;
        program.start(p);
        QVERIFY(p.waitForStarted(10'000));
        // The scratch directory is the outward sign that the start has got this far.
        QTRY_COMPARE_WITH_TIMEOUT(scratchDirs(program.tmp).size(), 1, 30'000);
        // The directory can appear before the start is complete, so the signal is held back a
        // little longer.
        QTest::qWait(500);
        ::kill(pid_t(p.processId()), signal);
        QVERIFY2(p.waitForFinished(30'000), "the program did not quit");
        // A process ended by the signal's default action would be reported as CrashExit, so this
        // shows that the program handled the signal and left by itself.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(scratchDirs(program.tmp).isEmpty(), qPrintable(scratchDirs(program.tmp).join(',')));
    }

    // Compares directory names and not just their number, since the new run makes a scratch
    // directory of its own.
    void killedRunsScratchGoesAtTheNextStart() {
        Program program;
        {
            QProcess p;
            program.start(p);
            QVERIFY(p.waitForStarted(10'000));
            QTRY_COMPARE_WITH_TIMEOUT(scratchDirs(program.tmp).size(), 1, 30'000);
            // This sends SIGKILL, which a process cannot catch, so it gets no chance to clean up.
            p.kill();
            QVERIFY(p.waitForFinished(10'000));
        }
        const QStringList left = scratchDirs(program.tmp);
        // Without a leftover here the rest of the test would prove nothing.
        QCOMPARE(left.size(), 1);
        QProcess next;
        program.start(next);
        QVERIFY(next.waitForStarted(10'000));
        // With A left over and B new, the listing A, B fails on the count and A alone fails on the
        // name; only B alone passes.
        QTRY_VERIFY_WITH_TIMEOUT(scratchDirs(program.tmp).size() == 1 && scratchDirs(program.tmp) != left, 30'000);
        ::kill(pid_t(next.processId()), SIGTERM);
        QVERIFY(next.waitForFinished(30'000));
        QCOMPARE(next.exitCode(), 0);
        QVERIFY(scratchDirs(program.tmp).isEmpty());
    }

    void quitSumsUpTheOpenVideo() {
        Program program;
        QProcess p;
        program.start(p, {QStringLiteral(ORVELLE_SOURCE_DIR "/assets/demo/tears-of-steel/v2/clip.mp4")});
        QVERIFY(p.waitForStarted(10'000));
        const QString log = program.home.filePath(QStringLiteral("XDG_DATA_HOME/Orvelle/ov-diagnostics.log"));
        // Reads the log afresh on each call and gives empty text while the file does not exist, so
        // it can be polled from the start.
        const auto logText = [&log] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The signal must wait until the video is open, or there would be nothing to sum up.
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("\"event\":\"open\""), 30'000);
        // No summary yet, so the one found later was written after this point.
        QVERIFY(!logText().contains("\"event\":\"summary\""));
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY2(p.waitForFinished(30'000), "the program did not quit");
        QCOMPARE(p.exitCode(), 0);

        QList<QByteArray> summaries;
        for (const QByteArray& line : logText().split('\n')) {
            // Cutting at the first brace drops the prefix of the log line and leaves the JSON
            // object.
            if (line.contains(" OVMETRIC ") && line.contains("\"event\":\"summary\""))
                summaries << line.mid(line.indexOf('{'));
        }
        QCOMPARE(summaries.size(), 1);
        const QJsonObject summary = QJsonDocument::fromJson(summaries[0]).object();
        // Only the presence of the keys is checked; a null value passes too.
        for (const char* key : {"firstCueMs", "seekRecoveryMs", "seekWindowReadyMs", "windowsReached",
                                "windowsReadyOnArrival", "gateway"})
            QVERIFY2(summary.contains(QLatin1String(key)), key);
        QVERIFY(summary.value(QStringLiteral("gateway")).isObject());

        // Read after the process has ended, so the output is complete; the line may be on either
        // stream.
        const QByteArray said = p.readAllStandardError() + p.readAllStandardOutput();
        const qsizetype at = said.indexOf("OVSUMMARY {");
        QVERIFY2(at >= 0, said.right(2000).constData());
        // "OVSUMMARY " has 10 characters, so the text starts at the brace and stops before the
        // newline: with the marker at 100 and the newline at 160, it is the 50 bytes from 110.
        const QByteArray printed = said.mid(at + 10, said.indexOf('\n', at) - at - 10);
        const QJsonObject alone = QJsonDocument::fromJson(printed).object();
        QCOMPARE(alone.keys().size(), 5);
        QVERIFY(!alone.contains(QStringLiteral("gateway")));
        // Ties the terminal line to the log entry, so both describe the same run.
        QCOMPARE(alone.value(QStringLiteral("windowsReached")),
                 summary.value(QStringLiteral("windowsReached")));
    }

    void argumentThatIsNoFileIsRefused() {
        Program program;
        QProcess p;
        program.start(p, {QStringLiteral("lavfi:no such thing.mp4")});
        QVERIFY(p.waitForStarted(10'000));
        QByteArray said;
        // Each read takes the bytes out of the process buffer, so the pieces are collected in
        // said; otherwise a message split over two reads would never match.
        QTRY_VERIFY_WITH_TIMEOUT((said += p.readAllStandardError()).contains("cannot open \"lavfi:no such thing.mp4\""),
                                 30'000);
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(30'000));
        // A refused argument does not count as a failure of the run.
        QCOMPARE(p.exitCode(), 0);
    }
};

OV_TEST_MAIN(TestProgramQuit)
#include "test_program_quit.moc"
