// The crash scan over fixture reports in a scratch folder: what a report says
// (crash and module classes, version, uptime), which files are looked at,
// the first scan, the settle time, the read and event limits and the seen
// list; and the crash writer, in child processes that crash for real.

#include "app/core/base/bounded_json.h"
#include "app/core/base/json_walk.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/crash_reports.h"
#include "app/telemetry/crash_writer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json_text.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto j = jsonText;

// Serves both as the start of the file names and as the program name inside a report. The two are
// compared differently: file names with their case, the name in a report without it.
const QString kExe = QStringLiteral("Orvelle");

// A missing file ends the whole run. An empty report in its place could satisfy the rows that
// expect none and hide the mistake.
QByteArray fixture(const QString& name) {
    QFile file(QFINDTESTDATA(QStringLiteral("crash_reports/") + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

void setModified(const QString& path, qint64 ms) {
    // Splits milliseconds into seconds and nanoseconds: 1234 ms becomes 1 s and 234,000,000 ns.
    const timespec at{ms / 1000, (ms % 1000) * 1'000'000};
    const timespec times[2] = {at, at};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

struct Scan {
    // The clock starts at the real present, so the ages given to files are near what a real folder
    // would hold. Preferences are built from a path in dir, which is why dir must stay declared
    // before them.
    Scan() : clock(QDateTime::currentMSecsSinceEpoch()), preferences(dir.filePath(QStringLiteral("prefs.json"))) {
        reports = dir.filePath(QStringLiteral("DiagnosticReports"));
        QDir().mkpath(reports);
    }
    // A report `ageMs` old (by the fake clock) under `name`.
    QString put(const QString& name, const QByteArray& bytes, qint64 ageMs = 60'000) {
        const QString path = reports + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        file.close();
        // Set after the file is closed, since writing to it would put the present time back.
        setModified(path, clock.nowMs() - ageMs);
        return path;
    }
    // Marks an earlier scan, so that reports are read.
    void scannedBefore(qint64 agoSec = 120) {
        // Without this value a scan counts as the first one, which only notes the files and reads
        // none.
        preferences.setInt(QStringLiteral("ov.crashScanAt"), clock.nowMs() - agoSec * 1000);
    }
    CrashScan run(const QString& exe = kExe) { return waitForOrThrow(collectCrashReports(preferences, exe, clock, reports)); }
    QStringList seen() const { return preferences.getStringList(QStringLiteral("ov.crashSeen")).value_or(QStringList()); }

    QTemporaryDir dir;
    FakeClock clock;
    PreferencesStore preferences;
    QString reports;
};

// Turns a missing event into the word none, so one text column can hold both kinds of result. The
// text also fixes the order of the properties.
QString dumped(const std::optional<Json>& value) { return value ? QString::fromStdString(value->dump()) : QStringLiteral("none"); }

// The null store is the point: UBSan must let it through to the fault.
__attribute__((no_sanitize("undefined"))) int crashChild(const QByteArray& how) {
    // No core file for a crash made on purpose.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    const QString exe = QFileInfo(QString::fromLocal8Bit(qgetenv("OV_CRASH_EXE"))).fileName();
    // A normal exit with 3 is not a crash, so the parent's check of the exit status fails if the
    // writer could not be installed.
    if (!installCrashWriter(QString::fromLocal8Bit(qgetenv("OV_CRASH_DIR")), exe, QStringLiteral("1.4.2")))
        return 3;
    if (how == "abort")
        std::abort();
    // The target is volatile so that the store cannot be optimised away; without it the child
    // might end normally.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    // Reached only if the store did not fault; like the 3 above, it shows up as a normal exit.
    return 4;
}

}  // namespace

class TestCrashScan : public QObject {
    Q_OBJECT
private slots:
    void parse_data() {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("expected");
        QTest::newRow("valid") << fixture("valid.ips")
                               << R"({"code":"access_violation","module":"mpv","report":"macos_ips","crashVersion":"1.4.2","uptimeSec":125})";
        QTest::newRow("another program") << fixture("other_program.ips") << "none";
        QTest::newRow("bug_type 288") << fixture("bug_type_288.ips") << "none";
        QTest::newRow("no newline") << fixture("no_newline.ips") << "none";
        QTest::newRow("bad body") << fixture("bad_body.ips") << "none";
        // Name without case, bug_type as a number, v1.4, launch after capture.
        QTest::newRow("only system frames") << fixture("system_frames.ips")
                                            << R"({"code":"abort","module":"system","report":"macos_ips"})";
        // Frames without a usable image are passed over; over 30 days of uptime.
        QTest::newRow("system then runner") << fixture("runner_frames.ips")
                                            << R"({"code":"illegal_instruction","module":"runner","report":"macos_ips","crashVersion":"2.0.11"})";
        // The first line is the header and the report proper follows it. A header with nothing
        // after it gives no event, even though name and type are right.
        QTest::newRow("header only with a newline") << QByteArray("{\"name\":\"Orvelle\",\"bug_type\":\"309\"}\n") << "none";
        // The faulting thread is number 4 of an empty list. Missing details do not throw the
        // report away: code and module both become other.
        QTest::newRow("no exception, no thread")
            << QByteArray("{\"name\":\"Orvelle\",\"bug_type\":\"309\"}\n{\"faultingThread\":4,\"threads\":[]}")
            << R"({"code":"other","module":"other","report":"macos_ips"})";
        // 100,000 open brackets would exhaust the stack of a reader that goes down one call per
        // level, so the depth has to be limited.
        QTest::newRow("deep nesting") << QByteArray("{\"name\":\"Orvelle\",\"bug_type\":\"309\"}\n") + QByteArray(100000, '[') << "none";
    }
    void parse() {
        QFETCH(QByteArray, report);
        QFETCH(QString, expected);
        QCOMPARE(dumped(parseIps(QString::fromUtf8(report), kExe)), expected);
    }

    // The body is walked, not parsed: the walk takes exactly what the parser
    // takes, and finds the members it keeps (the last of a repeated name).
    void bodyWalkAgreesWithTheParser_data() {
        // The rows name no expected result: the parser decides it, and the walk has to agree. A
        // row is therefore useful whether its text is accepted or refused.
        QTest::addColumn<QByteArray>("text");
        // The second name is threads with its h written as an escape, so names must be compared
        // after decoding. The later value, last, wins over the list.
        QTest::newRow("members") << QByteArray(R"( {"threads":[1,{"x":[]}],"t\u0068reads":"last","n":-0.5E+3} )");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"a\":null}");
        QTest::newRow("half a byte-order mark") << QByteArray("\xef\xbb{}");
        QTest::newRow("surrogate pair") << QByteArray(R"({"a":"\ud83d\ude00"})");
        QTest::newRow("lone low surrogate") << QByteArray(R"({"a":"\ude00"})");
        QTest::newRow("high surrogate alone") << QByteArray(R"({"a":"\ud83dx"})");
        // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids; the next row spells the
        // surrogate D800 in three bytes, which is forbidden too.
        QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xc0\xaf\"}");
        QTest::newRow("UTF-16 surrogate in UTF-8") << QByteArray("{\"a\":\"\xed\xa0\x80\"}");
        QTest::newRow("four-byte UTF-8") << QByteArray("{\"a\":\"\xf0\x9f\x98\x80 long enough to use the fast path\"}");
        QTest::newRow("control byte") << QByteArray("{\"a\":\"tab\there\"}");
        // Just above the largest double, which is about 1.8e308 and has a row of its own below.
        QTest::newRow("number overflow") << QByteArray(R"({"a":1e309})");
        QTest::newRow("largest double") << QByteArray(R"({"a":1.7976931348623157e308})");
        QTest::newRow("integer past 64 bits") << QByteArray(R"({"a":123456789012345678901234567890})");
        QTest::newRow("leading zero") << QByteArray(R"({"a":01})");
        QTest::newRow("bare fraction") << QByteArray(R"({"a":1.})");
        QTest::newRow("trailing comma") << QByteArray(R"({"a":[1,]})");
        QTest::newRow("trailing text") << QByteArray(R"({"a":1} x)");
        // The length is given because the constructor would otherwise stop at the NUL and the text
        // after it would never be tested.
        QTest::newRow("text after a NUL") << QByteArray("{\"a\":1} \0 x", 11);
        QTest::newRow("NUL inside") << QByteArray("{\"a\":\0 1}", 9);
        QTest::newRow("deep text after a NUL") << QByteArray("{\"a\":1}\0", 8) + QByteArray(300, '[');
        QTest::newRow("not an object") << QByteArray(R"([{"threads":1}])");
        // The object is one level and the 255 lists make 256; the next row has one level more, so
        // the pair sits on both sides of that depth.
        QTest::newRow("256 deep") << QByteArray("{\"a\":") + QByteArray(255, '[') + QByteArray(255, ']') + "}";
        QTest::newRow("257 deep") << QByteArray("{\"a\":") + QByteArray(256, '[') + QByteArray(256, ']') + "}";
    }
    void bodyWalkAgreesWithTheParser() {
        QFETCH(QByteArray, text);
        // Built with its size, so a NUL inside the text does not end it early.
        const std::string_view view(text.constData(), std::size_t(text.size()));
        const Json parsed = parseOutsideJson(view);
        QCOMPARE(jsonTextValid(view), !parsed.is_discarded());
        const auto members = jsonObjectMembers(view, {"threads", "n"});
        // Members are given only for a whole, valid object. A valid list passes the check above
        // and still gives none here.
        QCOMPARE(members.has_value(), parsed.is_object());
        if (!members)
            return;
        for (const char* key : {"threads", "n"}) {
            const auto it = members->find(std::string_view(key));
            QCOMPARE(it != members->end(), parsed.contains(key));
            // The walk hands back the raw text of a member, so it is parsed here and compared by
            // value.
            if (it != members->end())
                QVERIFY(Json::parse(it->second) == parsed[key]);
        }
    }

    void arrayElements() {
        // The blanks around the elements are there to show that they are not part of the text
        // handed back.
        const std::string_view array = R"( [ "a" , {"b":[1,2]} ,3 ] )";
        QCOMPARE(jsonArrayElement(array, 0), std::optional<std::string_view>(R"("a")"));
        QCOMPARE(jsonArrayElement(array, 1), std::optional<std::string_view>(R"({"b":[1,2]})"));
        QCOMPARE(jsonArrayElement(array, 2), std::optional<std::string_view>("3"));
        QCOMPARE(jsonArrayElement(array, 3), std::nullopt);
        // An object has no elements by number, even when it has a member.
        QCOMPARE(jsonArrayElement(R"({"a":1})", 0), std::nullopt);
        // Broken before the element: none; after it: the element was found.
        QCOMPARE(jsonArrayElement("[1,,2]", 1), std::nullopt);
        QCOMPARE(jsonArrayElement("[1,2,,", 1), std::optional<std::string_view>("2"));
    }

    void moduleClasses_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        QTest::newRow("mpv by name") << "libmpv.so.2" << "/usr/lib/x86_64-linux-gnu/libmpv.so.2" << "mpv";
        // The name x tells nothing, so the framework folder in the path decides, whatever its
        // case.
        QTest::newRow("mpv framework") << "x" << "/Applications/A.app/Frameworks/MPV.framework/x" << "mpv";
        QTest::newRow("toolkit") << "libQt6Quick.so.6" << "/usr/lib/x86_64-linux-gnu/libQt6Quick.so.6" << "toolkit";
        // The program's name is inside this one too, but a library is app, and only the executable
        // itself is runner.
        QTest::newRow("app") << "libOrvelleApp.so" << "/opt/orvelle/libOrvelleApp.so" << "app";
        QTest::newRow("runner") << "orvelle" << "/opt/orvelle/orvelle" << "runner";
        QTest::newRow("lib64") << "ld-linux-x86-64.so.2" << "/lib64/ld-linux-x86-64.so.2" << "system";
        // There is no path here, so a system library has to be known by its name alone.
        QTest::newRow("windows dll") << "KERNELBASE.dll" << "" << "system";
        QTest::newRow("other") << "libfoo.so" << "/opt/foo/libfoo.so" << "other";
    }
    void moduleClasses() {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(QString, kind);
        QCOMPARE(crashModule(name, kExe, path), kind);
    }

    void reportTimes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");
        // 10:00 at +0100 is 09:00 UTC, the same moment as in the next two rows. The fraction .25
        // means 250 ms and not 25.
        QTest::newRow("blank before the zone") << "2026-01-01 10:00:00.25 +0100" << Q_INT64_C(1767258000250);
        QTest::newRow("iso with Z") << " 2026-01-01T09:00:00Z " << Q_INT64_C(1767258000000);
        QTest::newRow("offset with colon") << "2026-01-01T10:30:00+01:30" << Q_INT64_C(1767258000000);
        // February has no 30th, so the date is refused and not moved on to March.
        QTest::newRow("not a date") << "2026-02-30 10:00:00 +0000" << Q_INT64_C(-1);
        QTest::newRow("words") << "yesterday" << Q_INT64_C(-1);
    }
    void reportTimes() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        const auto parsed = crashReportTime(text);
        QCOMPARE(parsed.value_or(-1), ms);
    }

    // Which files a scan looks at: named for the program, ".ips", regular,
    // at most 4 MiB, no link.
    void filesLookedAt() {
        Scan s;
        s.scannedBefore();
        s.put(QStringLiteral("Orvelle-valid.ips"), fixture("valid.ips"));
        s.put(QStringLiteral("Orvelle-other.ips"), fixture("other_program.ips"));
        s.put(QStringLiteral("Orvelle-288.ips"), fixture("bug_type_288.ips"));
        s.put(QStringLiteral("Orvelle-valid.txt"), fixture("valid.ips"));
        s.put(QStringLiteral("Finder-valid.ips"), fixture("valid.ips"));
        s.put(QStringLiteral("orvelle-valid.ips"), fixture("valid.ips"));
        QByteArray big = fixture("valid.ips");
        // Blanks after the report leave its content as it was, so only the size can be what keeps
        // this file out.
        big.append(QByteArray(5 * 1024 * 1024, ' '));
        s.put(QStringLiteral("Orvelle-big.ips"), big);
        // The target holds a valid report, but its own name does not qualify, so an event from it
        // could only have come through the link.
        const QString target = s.put(QStringLiteral("elsewhere.json"), fixture("valid.ips"));
        QVERIFY(QFile::link(target, s.reports + QStringLiteral("/Orvelle-link.ips")));
        QDir().mkpath(s.reports + QStringLiteral("/Orvelle-dir.ips"));

        const CrashScan scan = s.run();
        QCOMPARE(scan.events.size(), std::size_t(1));
        // The report of another program and the one of type 288 were read and found not to matter;
        // they do not count as skipped.
        QCOMPARE(scan.skipped, 0);
        QStringList seen = s.seen();
        seen.sort();
        // A file that was read is noted even if it gave no event, so it is not read again. The
        // files ruled out by name, size or kind are not noted.
        QCOMPARE(seen, QStringList({"Orvelle-288.ips", "Orvelle-other.ips", "Orvelle-valid.ips"}));
        // The reader refuses links and oversized files by itself and does not rely on the listing
        // having left them out.
        QVERIFY(!readCrashReport(s.reports + QStringLiteral("/Orvelle-link.ips")));
        QVERIFY(!readCrashReport(s.reports + QStringLiteral("/Orvelle-big.ips")));
    }

    void firstScanSendsNothing() {
        Scan s;
        for (int i = 0; i < 3; ++i)
            s.put(QStringLiteral("Orvelle-%1.ips").arg(i), fixture("valid.ips"), 60'000 + i * 1000);
        CrashScan scan = s.run();
        QCOMPARE(scan.events.size(), std::size_t(0));
        QCOMPARE(scan.skipped, 0);
        // Each file is a second older than the one before, so file 2 is the oldest. The list is
        // kept from oldest to newest.
        QCOMPARE(s.seen(), QStringList({"Orvelle-2.ips", "Orvelle-1.ips", "Orvelle-0.ips"}));
        // From now on a scan is no longer the first, so reports written later will be read.
        QCOMPARE(*s.preferences.getInt(QStringLiteral("ov.crashScanAt")), s.clock.nowMs());
        s.clock.advance(std::chrono::minutes(1));
        scan = s.run();
        // The three reports are already noted as seen, so the second scan, which does read, still
        // sends none of them.
        QCOMPARE(scan.events.size(), std::size_t(0));
        QCOMPARE(s.seen().size(), 3);
    }

    void youngReportsWait() {
        Scan s;
        s.scannedBefore();
        s.put(QStringLiteral("Orvelle-young.ips"), fixture("valid.ips"), 10'000);
        CrashScan scan = s.run();
        QCOMPARE(scan.events.size(), std::size_t(0));
        // Too young means left alone and not noted: a file that may still be written to gets its
        // turn in a later scan.
        QVERIFY(s.seen().isEmpty());
        // Much later: the window reaches 600 s before the last scan.
        s.clock.advance(std::chrono::minutes(9));
        scan = s.run();
        // The report is 10 s older than the last scan, so looking only at files changed since then
        // would lose it for good.
        QCOMPARE(scan.events.size(), std::size_t(1));
        QCOMPARE(s.seen(), QStringList({"Orvelle-young.ips"}));
        QCOMPARE(s.run().events.size(), std::size_t(0));
    }

    void readAndEventLimits() {
        Scan s;
        s.scannedBefore();
        for (int i = 0; i < 12; ++i)
            s.put(QStringLiteral("Orvelle-%1.ips").arg(i, 2, 10, QLatin1Char('0')), fixture("valid.ips"), 100'000 - i * 1000);
        const CrashScan scan = s.run();
        // The files are 100 s to 89 s old, all past the settle time, so only the limits hold them
        // back: 3 events from 12 reports, and the other 9 are counted as skipped.
        QCOMPARE(scan.events.size(), std::size_t(3));
        QCOMPARE(scan.skipped, 9);
        // The skipped ones are noted as seen as well, so they are not brought up again by the next
        // scan.
        QCOMPARE(s.seen().size(), 12);
        QCOMPARE(s.seen().first(), QStringLiteral("Orvelle-00.ips"));
    }

    void seenListKeepsTheLastThousand() {
        // No earlier scan is marked, so the files are only noted, and their content does not have
        // to be a report.
        Scan s;
        for (int i = 0; i < 1005; ++i)
            s.put(QStringLiteral("Orvelle-%1.ips").arg(i, 4, 10, QLatin1Char('0')), "x", 500'000 - i * 100);
        s.run();
        const QStringList seen = s.seen();
        QCOMPARE(seen.size(), 1000);
        // 1005 names are five too many, and the five oldest, 0000 to 0004, are let go.
        QCOMPARE(seen.first(), QStringLiteral("Orvelle-0005.ips"));
        QCOMPARE(seen.last(), QStringLiteral("Orvelle-1004.ips"));
    }

    // Real crashes of a child process with the crash writer installed: each
    // leaves one report that the next scan reads once.
    void crashWriterReports() {
        QTemporaryDir dir;
        const QString reports = dir.filePath(QStringLiteral("DiagnosticReports"));
        // The test starts its own program again; the variable OV_CRASH_CHILD makes main turn to
        // crashChild instead of running the tests.
        const QString exe = QCoreApplication::applicationFilePath();
        const QString exeName = QFileInfo(exe).fileName();
        for (const char* how : {"abort", "null"}) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("OV_CRASH_CHILD"), QString::fromLatin1(how));
            // The folder does not exist yet, so the crash writer has to make it.
            env.insert(QStringLiteral("OV_CRASH_DIR"), reports);
            env.insert(QStringLiteral("OV_CRASH_EXE"), exe);
            // Under AddressSanitizer its own handler takes the segmentation
            // fault unless the program may install one.
            const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
            // Put after the options already set, with the colon that separates them, so that a run
            // with its own settings keeps them.
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("allow_user_segv_handler=1"));
            child.setProcessEnvironment(env);
            child.start(exe, {});
            QVERIFY(child.waitForFinished(20'000));
            // The process must still die of its signal: writing the report may not turn a crash
            // into a normal exit.
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        }
        const QStringList written = QDir(reports).entryList({exeName + QStringLiteral("-*.ips")}, QDir::Files);
        // Two crashes, two files: the second report has not replaced the first.
        QCOMPARE(written.size(), 2);

        // The reports have only just been written, so the clock is set 31 s ahead to let them pass
        // the settle time.
        FakeClock later(QDateTime::currentMSecsSinceEpoch() + 31'000);
        PreferencesStore preferences(dir.filePath(QStringLiteral("prefs.json")));
        preferences.setInt(QStringLiteral("ov.crashScanAt"), later.nowMs() - 60'000);
        CrashScan scan = waitForOrThrow(collectCrashReports(preferences, exeName, later, reports));
        QCOMPARE(scan.events.size(), std::size_t(2));
        QStringList codes;
        for (const Json& event : scan.events) {
            codes << QString::fromStdString(event["code"].get<std::string>());
            // The fault is in the test program itself; for the abort, the system frames on top
            // have to be passed over to reach it.
            QCOMPARE(j(event["module"]), QStringLiteral("runner"));
            QCOMPARE(j(event["crashVersion"]), QStringLiteral("1.4.2"));
            // The child crashes right after it starts, so 0 seconds is a proper value.
            QVERIFY(event["uptimeSec"].get<int>() >= 0);
        }
        // Sorted so that the check does not depend on the order in which the scan returns the two
        // reports.
        codes.sort();
        QCOMPARE(codes, QStringList({"abort", "access_violation"}));

        later.advance(std::chrono::minutes(1));
        scan = waitForOrThrow(collectCrashReports(preferences, exeName, later, reports));
        QCOMPARE(scan.events.size(), std::size_t(0));
    }
};

int main(int argc, char** argv) {
    // Comes before anything else is set up: the child inherits this variable, and has to crash
    // with the writer installed rather than run the tests again.
    if (const QByteArray how = qgetenv("OV_CRASH_CHILD"); !how.isEmpty())
        return crashChild(how);
    // Declared before the application, so the folder is still there when the application is taken
    // down.
    QTemporaryDir home;
    orvelle::test::isolateHome(home.path());
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Orvelle"));
    TestCrashScan tc;
    // Lets fixture() find its files beside the test source; a program with its own main has to ask
    // for this itself.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_crash_scan.moc"
