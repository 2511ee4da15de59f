// The built program against the fake service: a crash report left in the
// report folder after a first run is sent once by the next start as
// "app_crash", and never again.

#include "tests/support/fake_service.h"
#include "tests/support/json_text.h"
#include "tests/support/recorded_events.h"
#include "tests/support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto j = jsonText;

struct Program {
    QTemporaryDir home;

    QString path(const char* xdg) const { return home.filePath(QString::fromLatin1(xdg)); }

    void start(QProcess& p, const QString& origin) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString tmp = home.filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
        env.insert(QStringLiteral("TMPDIR"), tmp);
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(xdg), path(xdg));
        // A session of its own: a program of another test is no running Orvelle to hand files to.
        const QString runtime = home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("ORVELLE_SERVICE_ORIGIN"), origin);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral(ORVELLE_PROGRAM), {});
    }

    // When the crash scan last ran, as the preferences it stores its marks in
    // hold it on disk; nothing before the first scan.
    std::optional<qint64> scanMark() const {
        static const QRegularExpression mark(QStringLiteral("crashScanAt\"\\s*:\\s*(\\d+)"));
        QDirIterator it(path("XDG_CONFIG_HOME"), {QStringLiteral("*.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QRegularExpressionMatch found = mark.match(QString::fromUtf8(file.readAll()));
            if (found.hasMatch())
                return found.captured(1).toLongLong();
        }
        return std::nullopt;
    }

    static void stop(QProcess& p) {
        ::kill(pid_t(p.processId()), SIGTERM);
        if (!p.waitForFinished(30'000))
            p.kill();
    }
};

}  // namespace

class TestProgramFailureReports : public QObject {
    Q_OBJECT
private slots:
    void crashReportOfAnEarlierRun() {
        FakeService fake;
        QList<Json> events;
        QList<QByteArray> bodies;
        recordEvents(fake, events, &bodies);
        auto named = [&events](const char* name) {
            QList<Json> out;
            for (const Json& event : events)
                if (event.is_object() && event.value("n", std::string()) == name)
                    out << event;
            return out;
        };

        Program program;
        {
            // The first start's scan only marks what is there.
            QProcess first;
            program.start(first, fake.baseUrl());
            QVERIFY(first.waitForStarted(10'000));
            QTRY_VERIFY_WITH_TIMEOUT(program.scanMark().has_value(), 60'000);
            Program::stop(first);
        }

        // A crash of the first run, in the folder the scan reads.
        const QString reports = program.path("XDG_DATA_HOME") + QStringLiteral("/Orvelle/DiagnosticReports");
        QVERIFY(QDir(reports).exists());
        const QString report = reports + QStringLiteral("/orvelle-2026-01-01-100206-4242.ips");
        QVERIFY(QFile::copy(QFINDTESTDATA("../telemetry/crash_reports/valid.ips"), report));
        const qint64 at = QDateTime::currentMSecsSinceEpoch() - 60'000;
        const timespec times[2] = {{at / 1000, 0}, {at / 1000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(report).constData(), times, 0), 0);

        for (int run = 0; run < 2; ++run) {
            const std::optional<qint64> scannedBefore = program.scanMark();
            const qsizetype opensBefore = named("app_open").size();
            QProcess next;
            program.start(next, fake.baseUrl());
            QVERIFY(next.waitForStarted(10'000));
            if (run == 0) {
                QTRY_VERIFY_WITH_TIMEOUT(!named("app_crash").isEmpty(), 60'000);
            } else {
                // The scan's events are queued as it stores its marks, and the
                // analytics flush, 15 s after the start's first event, sends
                // them with "app_open": a report sent twice shows by then.
                QTRY_VERIFY_WITH_TIMEOUT(program.scanMark() != scannedBefore, 60'000);
                QTRY_VERIFY_WITH_TIMEOUT(named("app_open").size() > opensBefore, 60'000);
            }
            Program::stop(next);
        }
        const QList<Json> crashes = named("app_crash");
        QCOMPARE(crashes.size(), 1);
        QCOMPARE(j(crashes.first()["p"]["code"]), QStringLiteral("access_violation"));
        QCOMPARE(j(crashes.first()["p"]["module"]), QStringLiteral("mpv"));
    }
};

OV_TEST_MAIN(TestProgramFailureReports)
#include "test_program_failure_reports.moc"
