// The diagnostics recorder: the line format, unloggable values, the hooks,
// the per-open state, window spans and the log file's halving.

#include "app/telemetry/metrics.h"
#include "tests/support/fake_clock.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The JSON part of each line of a log file.
QList<QByteArray> jsonOfLines(const QByteArray& log) {
    QList<QByteArray> out;
    for (const QByteArray& line : log.split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype at = line.indexOf(" OVMETRIC ");
        out << (at < 0 ? QByteArray() : line.mid(at + 10));
    }
    return out;
}

bool validUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}


struct Recorded {
    QStringList errors;
    QStringList stacks;
};

}  // namespace

class TestMetrics : public QObject {
    Q_OBJECT
private slots:
    void lineFormat_data() {
        QTest::addColumn<QByteArray>("props");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no properties") << QByteArray("{}") << QByteArray(R"({"t":1500,"event":"probe"})");
        QTest::newRow("properties in order")
            << QByteArray(R"({"b":"x","a":1,"c":[1,2.5,null,{"k":true}]})")
            << QByteArray(R"({"t":1500,"event":"probe","b":"x","a":1,"c":[1,2.5,null,{"k":true}]})");
        QTest::newRow("event and t keep their places")
            << QByteArray(R"({"a":1,"event":"renamed","t":7})")
            << QByteArray(R"({"t":7,"event":"renamed","a":1})");
    }
    void lineFormat() {
        QFETCH(QByteArray, props);
        QFETCH(QByteArray, expected);
        test::FakeClock clock;
        QTemporaryDir dir;
        Metrics metrics(clock);
        metrics.setLogFile(dir.filePath("ov-diagnostics.log"));
        metrics.setWallClock([] { return std::int64_t(1'765'000'000'123'000); });
        metrics.opened("clip.mp4");
        clock.advance(1500ms);
        metrics.mark("probe", Json::parse(props.toStdString()));

        const QList<QByteArray> lines = readAll(metrics.logFile()).split('\n');
        QCOMPARE(lines.size(), 3);  // open, probe, and the empty rest after the last newline
        QVERIFY(lines[2].isEmpty());
        QCOMPARE(lines[0], Metrics::fileTimestamp(1'765'000'000'123'000).toUtf8() +
                               R"( OVMETRIC {"t":0,"event":"open","file":"clip.mp4"})");
        QCOMPARE(lines[1], Metrics::fileTimestamp(1'765'000'000'123'000).toUtf8() + " OVMETRIC " + expected);
    }

    void timestamps() {
        const qint64 ms = 1'765'000'000'123;
        const QString local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString("yyyy-MM-ddTHH:mm:ss.zzz");
        QCOMPARE(Metrics::fileTimestamp(ms * 1000), local);
        QCOMPARE(Metrics::fileTimestamp(ms * 1000 + 456), local + "456");
        QCOMPARE(Metrics::fileTimestamp(ms * 1000 + 7), local + "007");
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)").match(local).hasMatch());
    }

    // Non-finite numbers are written as null and reported once per mark name
    // and key for the life of the process, even across opens.
    void unloggableValuesReportedOnce() {
        test::FakeClock clock;
        QTemporaryDir dir;
        Metrics metrics(clock);
        metrics.setLogFile(dir.filePath("ov-diagnostics.log"));
        Recorded rec;
        metrics.setErrorHook([&](const QString& e, const QString& s) {
            rec.errors << e;
            rec.stacks << s;
        });
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();

        metrics.mark("m", Json{{"up", inf}, {"down", -inf}, {"odd", nan}, {"list", Json::array({1, nan})}});
        metrics.opened("again.mkv");
        metrics.mark("m", Json{{"up", inf}});
        metrics.mark("other", Json{{"up", inf}});

        QCOMPARE(rec.errors, (QStringList{"UnloggableMetricValue m.up Infinity", "UnloggableMetricValue m.down Infinity",
                                          "UnloggableMetricValue m.odd NaN", "UnloggableMetricValue m.list array",
                                          "UnloggableMetricValue other.up Infinity"}));
        // The stack starts at the caller: no frame of the recorder itself.
        for (const QString& stack : rec.stacks) {
            QVERIFY(!stack.isEmpty());
            QVERIFY2(!stack.contains("orvelle::Metrics::"), qPrintable(stack));
        }
        const auto lines = jsonOfLines(readAll(metrics.logFile()));
        QCOMPARE(lines[0], QByteArray(R"({"t":0,"event":"m","up":null,"down":null,"odd":null,"list":[1,null]})"));
        QCOMPARE(lines.last(), QByteArray(R"({"t":0,"event":"other","up":null})"));
    }

    // A line that cannot be encoded (text that is not UTF-8) falls back to a
    // marker line and the encoder's error goes to the error hook.
    void unencodableLineFallsBack() {
        test::FakeClock clock;
        QTemporaryDir dir;
        Metrics metrics(clock);
        metrics.setLogFile(dir.filePath("ov-diagnostics.log"));
        QStringList errors;
        metrics.setErrorHook([&](const QString& e, const QString&) { errors << e; });
        metrics.mark("bad", Json{{"text", std::string("\xff\xfe broken")}});
        QCOMPARE(errors.size(), 1);
        QCOMPARE(jsonOfLines(readAll(metrics.logFile())),
                 QList<QByteArray>{QByteArray(R"({"t":0,"event":"bad","unloggable":true})")});
    }

    // The forward hook sees every mark first; its failure is reported and the
    // line is still written. A failing error hook is swallowed.
    void hooks() {
        test::FakeClock clock;
        QTemporaryDir dir;
        Metrics metrics(clock);
        metrics.setLogFile(dir.filePath("ov-diagnostics.log"));
        QSignalSpy marked(&metrics, &Metrics::marked);
        QStringList forwarded;
        metrics.setForward([&](const QString& name, const Json& props) {
            forwarded << name + props.dump().c_str();
            if (name == "boom")
                throw std::runtime_error("forward failed");
        });
        QStringList errors;
        metrics.setErrorHook([&](const QString& e, const QString&) {
            errors << e;
            throw std::runtime_error("hook failed too");
        });
        metrics.mark("calm", Json{{"a", 1}});
        metrics.mark("boom");
        QCOMPARE(forwarded, (QStringList{R"(calm{"a":1})", "boom{}"}));
        QCOMPARE(errors, QStringList{"forward failed"});
        QCOMPARE(marked.count(), 2);
        QCOMPARE(jsonOfLines(readAll(metrics.logFile())).size(), 2);
    }

    // A log file that cannot be written turns file logging off for good; the
    // marks themselves go on.
    void unwritableLogStopsFileLogging() {
        test::FakeClock clock;
        QTemporaryDir dir;
        QFile blocker(dir.filePath("not-a-directory"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Metrics metrics(clock);
        metrics.setLogFile(dir.filePath("not-a-directory/ov-diagnostics.log"));
        QSignalSpy marked(&metrics, &Metrics::marked);
        metrics.mark("first");
        QVERIFY(metrics.logFile().isEmpty());
        metrics.mark("second");
        QCOMPARE(marked.count(), 2);
    }

    // A FIFO in the log's place is never opened (that would wait for a
    // reader on the UI thread); file logging stops instead.
    void fifoInPlaceOfTheLogIsNeverOpened() {
        test::FakeClock clock;
        QTemporaryDir dir;
        const QString path = dir.filePath("ov-diagnostics.log");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        ::alarm(20);  // a blocked open ends the test instead of hanging it
        Metrics metrics(clock);
        metrics.setLogFile(path);
        metrics.mark("first");
        ::alarm(0);
        QVERIFY(metrics.logFile().isEmpty());
    }

    void opensAndWindows() {
        test::FakeClock clock;
        Metrics metrics(clock);
        QList<QByteArray> lines;
        metrics.setForward([&](const QString& name, const Json& props) {
            lines << (name + " " + QString::fromStdString(props.dump())).toUtf8();
        });

        QCOMPARE(metrics.elapsedMs(), std::int64_t(0));
        clock.advance(5s);
        QCOMPARE(metrics.elapsedMs(), std::int64_t(0));  // stopped until the first open
        metrics.opened("a.mp4");
        QCOMPARE(metrics.summary().dump(),
                 R"({"firstCueMs":null,"seekRecoveryMs":[],"seekWindowReadyMs":[],"windowsReached":0,"windowsReadyOnArrival":0})");
        clock.advance(800ms);
        metrics.cueShown(0, 1.5);
        clock.advance(100ms);
        metrics.cueShown(0, 1.6);  // only the first cue counts
        metrics.windowReached(0, true);
        metrics.windowReached(1, false);
        QCOMPARE(metrics.summary().dump(),
                 R"({"firstCueMs":800,"seekRecoveryMs":[],"seekWindowReadyMs":[],"windowsReached":2,"windowsReadyOnArrival":1})");

        auto span = metrics.windowStarted(3);
        auto timed = [&](std::chrono::milliseconds d, bool fail) {
            return span->time("submit", [&clock, d, fail]() -> QCoro::Task<int> {
                co_await clock.sleep(d);
                if (fail)
                    throw std::runtime_error("refused");
                co_return 7;
            });
        };
        auto first = timed(200ms, false);
        clock.advance(200ms);
        OV_AWAIT_VALUE(firstValue, first);
        QCOMPARE(firstValue, 7);
        auto second = timed(300ms, true);
        clock.advance(300ms);
        QVERIFY(settle(second).error);
        auto encode = span->time("encode", [&clock]() -> QCoro::Task<> { co_await clock.sleep(50ms); });
        clock.advance(50ms);
        QVERIFY(!settleVoid(encode));
        QCOMPARE(span->stageMs("submit"), std::optional<std::int64_t>(500));
        QCOMPARE(span->totalMs(), std::int64_t(550));

        metrics.windowFinished(3, "done", 4);
        metrics.windowFinished(9, "failed", 0);
        QCOMPARE(lines[lines.size() - 2],
                 QByteArray(R"(window_done {"window":3,"phase":"done","cues":4,"totalMs":550,"submit":500,"encode":50})"));
        QCOMPARE(lines.last(), QByteArray(R"(window_done {"window":9,"phase":"failed","cues":0,"totalMs":null})"));

        metrics.opened("b.mp4");
        QVERIFY(!metrics.span(3));
        QVERIFY(metrics.summary()["windowsReached"] == 0);
        QVERIFY(metrics.summary()["firstCueMs"].is_null());
    }

    void newerHalf_data() {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("middle at a line start")
            << QByteArray("aaaa\nbbbb\ncccc\ndddd\n") << QByteArray("cccc\ndddd\n");
        QTest::newRow("odd length rounds down") << QByteArray("abcde") << QByteArray("cde");
        QTest::newRow("middle inside a long line")
            << QByteArray("a\nbbbbbbbbbbbbbbbbbbbb\nc\n") << QByteArray("bbbbbbbbbb\nc\n");
        // Characters, not bytes: "é" is two bytes and one character.
        QTest::newRow("counted by characters")
            << QByteArray("x\n\xc3\xa9\xc3\xa9\xc3\xa9\ny\n") << QByteArray("\xc3\xa9\ny\n");
        // An emoji is one pair of UTF-16 units; the cut moves past its second half.
        QTest::newRow("pair at the middle") << QByteArray(
                                                   "a\xf0\x9f\x98\x80"
                                                   "bz")
                                            << QByteArray("bz");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void newerHalf() {
        QFETCH(QByteArray, log);
        QFETCH(QByteArray, kept);
        const std::optional<QByteArray> half = Metrics::newerHalf(log);
        QVERIFY(half);
        QCOMPARE(*half, kept);
        QVERIFY(!Metrics::newerHalf(QByteArray("ok\n\xff\xfe broken\n")));
    }

    // Passing 1 MiB keeps the later half of the log's characters, which may
    // begin inside a line, with no broken UTF-8 and no temporary file left
    // beside the log.
    void logHalvesPastOneMiB() {
        test::FakeClock clock;
        QTemporaryDir dir;
        const QString path = dir.filePath("ov-diagnostics.log");
        QByteArray seed;
        int n = 0;
        while (seed.size() < Metrics::kLogLimitBytes - 200)
            seed += QStringLiteral("2026-01-01T00:00:00.000 OVMETRIC {\"n\":%1,\"text\":\"κείμενο 字幕 ✓\"}\n")
                        .arg(n++)
                        .toUtf8();
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(seed);
        }
        Metrics metrics(clock);
        metrics.setLogFile(path);
        metrics.setWallClock([] { return std::int64_t(1'700'000'000'000'000); });
        metrics.mark("small");
        const QByteArray before = readAll(path);
        QVERIFY(before.size() > seed.size());  // still under the limit: nothing cut
        metrics.mark("pushes it over", Json{{"pad", std::string(400, 'x')}});

        const QByteArray line = Metrics::fileTimestamp(1'700'000'000'000'000).toUtf8() +
                                " OVMETRIC {\"t\":0,\"event\":\"pushes it over\",\"pad\":\"" +
                                QByteArray(400, 'x') + "\"}\n";
        const QString whole = QString::fromUtf8(before + line);
        const QByteArray after = readAll(path);
        QCOMPARE(after, whole.mid(whole.size() / 2).toUtf8());
        QVERIFY(after.size() < Metrics::kLogLimitBytes / 2 + 1000);
        QVERIFY(validUtf8(after));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"ov-diagnostics.log"});
        QCOMPARE(metrics.logFile(), path);
    }

    // A log past the limit that is not UTF-8 text cannot be halved by
    // characters: file logging stops, the file stays as it was.
    void undecodableLogStopsFileLogging() {
        test::FakeClock clock;
        QTemporaryDir dir;
        const QString path = dir.filePath("ov-diagnostics.log");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(Metrics::kLogLimitBytes, char(0xff)));
        }
        Metrics metrics(clock);
        metrics.setLogFile(path);
        metrics.mark("over");
        QVERIFY(metrics.logFile().isEmpty());
        QVERIFY(readAll(path).startsWith(QByteArray(1024, char(0xff))));
        metrics.mark("later");
        QVERIFY(!readAll(path).contains("later"));
    }

    // Each open but the first is summed up when the next begins, and the
    // last one when its owner asks; the gateway's figures ride along.
    void summaryEndsEachOpen() {
        test::FakeClock clock;
        Metrics metrics(clock);
        QStringList names;
        Json last;
        metrics.setForward([&](const QString& name, const Json& props) {
            names << name;
            if (name == QLatin1String("summary"))
                last = props;
        });
        metrics.summarize();
        QVERIFY(!names.contains("summary"));
        metrics.setGatewayStats([] { return Json{{"servedRequests", 3}}; });
        metrics.opened("a.mp4");
        clock.advance(std::chrono::milliseconds(1500));
        metrics.cueShown(0, 1.0);
        metrics.windowReached(0, true);
        metrics.windowReached(1, false);
        metrics.opened("b.mp4");
        QCOMPARE(names.count("summary"), 1);
        QCOMPARE(names.indexOf("summary"), names.lastIndexOf("open") - 1);
        const Json expected{
            {"firstCueMs", 1500},  {"seekRecoveryMs", Json::array()}, {"seekWindowReadyMs", Json::array()},
            {"windowsReached", 2}, {"windowsReadyOnArrival", 1},      {"gateway", {{"servedRequests", 3}}}};
        QCOMPARE(QByteArray::fromStdString(last.dump()), QByteArray::fromStdString(expected.dump()));
        metrics.summarize();
        metrics.summarize();
        QCOMPARE(names.count("summary"), 2);
        QVERIFY(last["firstCueMs"].is_null());
    }
};

OV_TEST_MAIN(TestMetrics)
#include "test_metrics.moc"
