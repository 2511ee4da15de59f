// Error reports against the fake service: the payload and its headers, the
// per-process and repeat limits on an injected clock, the safe description of
// an error (name, fingerprint, platform code, first own frame) and the entry's
// two hooks.

#include "app/core/base/async.h"
#include "app/telemetry/error_reporter.h"
#include "app/core/base/telemetry_codes.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>

#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// nlohmann values compare by their JSON text (QCOMPARE cannot take them).
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace orvelle::test {
// A type name of 40 letters.
struct AbcdefghijAbcdefghijAbcdefghijAbcdefghij : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct NetworkTrouble : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace orvelle::test

namespace {

// A reporter with the clock and token it depends on. The token callback captures this and reads
// the member on each call, so a test may set r.token after construction, but a Reporter has to
// stay where it was built.
struct Reporter {
    explicit Reporter(const QString& origin) {
        ErrorReporterConfig c;
        fillTelemetryConfig(c, origin, clock, [this] { return token; },
                            {{"X-OV-Client-Kind", "app"}, {"X-OV-Client-Version", "1.2.3"}});
        reporter = std::make_unique<ErrorReporter>(std::move(c));
    }
    // Runs the event loop until the report's coroutine has ended, so callers can check the request
    // count at once. The type is fixed, so two calls with one text are the same error and a new
    // text makes a new one.
    void report(const QString& text, const QString& stack = {}) {
        QCoro::waitFor(reporter->report(ErrorInfo{QStringLiteral("StateError"), text, std::nullopt},
                                        QStringLiteral("error"), stack));
    }

    FakeClock clock;
    std::optional<QString> token;
    // Declared last so that it is destroyed first, while the clock and token it was configured
    // with still exist.
    std::unique_ptr<ErrorReporter> reporter;
};

// Throws for real, since the type name and text are read from an exception_ptr. The pointer shares
// ownership of the exception and outlives the handler; it is null if thrower() returns normally.
std::exception_ptr caught(auto&& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

}  // namespace

class TestErrorReporter : public QObject {
    Q_OBJECT
private slots:
    // The exception has a path in its message, and the body may carry it only as a hash. Of the
    // two stack lines the first lies in package:other and is passed over; the second is cut to
    // file name, line and column. The code Network-Error arrives as network_error.
    void reportCarriesNoMessage() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        Reporter r(fake.baseUrl());
        r.token = QStringLiteral("tok-9");
        const auto error = caught([] { throw PlatformException(QStringLiteral("Network-Error"), "/Users/me/secret.mp4"); });
        QCoro::waitFor(r.reporter->report(ErrorInfo::of(error), QStringLiteral("rejection"),
                                          QStringLiteral("#0 outside (package:other/src/a.cpp:10)\n"
                                                         "#1 ours (app/telemetry/analytics.cpp:120:7)")));
        QCOMPARE(fake.count("/v1/events"), 1);
        const RecordedRequest sent = fake.last();
        QVERIFY(!sent.body.contains("secret"));
        QVERIFY(!sent.body.contains("Users"));
        QCOMPARE(sent.header("authorization"), QByteArray("Bearer tok-9"));
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        const Json body = sent.json();
        // ordered_json keeps insertion order, so comparing the text covers key order and extra
        // fields too. The time is read after the send and still matches, as nothing advances the
        // clock in between.
        QCOMPARE(QString::fromStdString(body.dump()),
                 QString::fromStdString(Json{{"device", "dev-1"},
                                             {"env", {{"os", "macos"}, {"form", "desktop"}, {"clientKind", "app"}, {"clientVer", "1.2.3"}}},
                                             {"events",
                                              {{{"n", "client_error"},
                                                {"t", r.clock.nowMs()},
                                                {"p",
                                                 {{"kind", "rejection"},
                                                  {"name", "PlatformException"},
                                                  {"fp", fnv1a(ErrorInfo::of(error).text).toStdString()},
                                                  {"code", "network_error"},
                                                  {"frame", "analytics.cpp:120:7"}}}}}}}
                                            .dump()));
    }

    void tokenOnlyWhenPresent_data() {
        QTest::addColumn<bool>("hasToken");
        QTest::addColumn<QString>("token");
        QTest::newRow("signed out") << false << QString();
        QTest::newRow("empty token") << true << QString();
    }
    void tokenOnlyWhenPresent() {
        QFETCH(bool, hasToken);
        QFETCH(QString, token);
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        Reporter r(fake.baseUrl());
        // Only the second row assigns; the first leaves the optional unset. Both must still send
        // the report, just without the header.
        if (hasToken)
            r.token = token;
        r.report(QStringLiteral("boom"));
        QCOMPARE(fake.count("/v1/events"), 1);
        QVERIFY(!fake.last().hasHeader("authorization"));
    }

    // The service answers 500 throughout, so the counts also show that a failed send takes a slot
    // and starts the repeat window like an accepted one.
    void limitsHold() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(500));
        Reporter r(fake.baseUrl());
        // The same error within 30 s once; again after 31 s.
        r.report(QStringLiteral("A"));
        r.clock.advance(29s);
        r.report(QStringLiteral("A"));
        QCOMPARE(fake.count("/v1/events"), 1);
        // Now 31 s after the report that was sent, but only 2 s after the one held back. A repeat
        // that is held back therefore does not restart the window.
        r.clock.advance(2s);
        r.report(QStringLiteral("A"));
        QCOMPARE(fake.count("/v1/events"), 2);
        // Only the last fingerprint counts: A, B, A gives three.
        r.report(QStringLiteral("B"));
        r.report(QStringLiteral("A"));
        QCOMPARE(fake.count("/v1/events"), 4);
        // Twenty in a process, whatever the error.
        for (int i = 0; i < 30; ++i)
            r.report(QStringLiteral("error %1").arg(i));
        // Four were sent before the loop, so 16 of its thirty distinct errors fit under the cap of
        // twenty. The A held back at 29 s took no slot; otherwise the service would have seen one
        // fewer.
        QCOMPARE(fake.count("/v1/events"), ErrorReporter::kProcessCap);
        QCOMPARE(r.reporter->reportsMade(), ErrorReporter::kProcessCap);
    }

    // A report given up after its time limit ends its request: a silent
    // service keeps no connection, and later reports still reach it.
    void silentServiceKeepsNothingOpen() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202).after(1h));
        Reporter r(fake.baseUrl());
        for (int i = 0; i < 8; ++i) {
            // The coroutine runs up to its first wait as soon as it is called, so the request is
            // under way while the task is held here. Each text differs to stay clear of the repeat
            // limit, and eight reports stay under the process cap.
            QCoro::Task<> reporting = r.reporter->report(
                ErrorInfo{QStringLiteral("StateError"), QStringLiteral("error %1").arg(i), std::nullopt},
                QStringLiteral("error"), QString());
            // The clock may move only once the request has arrived; otherwise the time limit could
            // strike before there was a connection to close.
            QVERIFY2(fake.waitForRequests(i + 1),
                     qPrintable(QStringLiteral("report %1 never arrived").arg(i + 1)));
            r.clock.advance(ErrorReporter::kSendTimeout);
            QCoro::waitFor(std::move(reporting));
        }
        // The service learns of a closed connection through the event loop and in real time, so
        // this polls instead of checking once.
        QVERIFY(QTest::qWaitFor([&] { return fake.server().openConnections() == 0; }, 5000));
    }

    // Nothing is expected to listen on port 9, and the second origin is no address at all.
    // waitFor() would rethrow an exception from the report, so getting to the last line is the
    // check for both. A failed send still counts as made.
    void unreachableServiceIsSwallowed() {
        Reporter r(QStringLiteral("http://127.0.0.1:9"));
        r.report(QStringLiteral("A"));
        Reporter bad(QStringLiteral("not an origin"));
        bad.report(QStringLiteral("A"));
        QCOMPARE(r.reporter->reportsMade(), 1);
    }

    // Only letters are kept, and at most 32 of them. A name with none left, such as _$1<2>,
    // becomes Error instead of an empty string.
    void errorNames_data() {
        QTest::addColumn<QString>("typeName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "StateError" << "StateError";
        QTest::newRow("symbols and digits") << "_$1<2>" << "Error";
        QTest::newRow("empty") << "" << "Error";
        QTest::newRow("underscores") << "runtime_error" << "runtimeerror";
        QTest::newRow("40 letters") << QString(40, QLatin1Char('x')) << QString(32, QLatin1Char('x'));
    }
    void errorNames() {
        QFETCH(QString, typeName);
        QFETCH(QString, expected);
        QCOMPARE(errorName(ErrorInfo{typeName, {}, std::nullopt}), expected);
    }

    // The type is taken from the exception without its namespace, then goes through the same
    // letter rules: the forty-letter name keeps three runs of ten plus Ab, and a thrown int is
    // named although it is no std::exception.
    void caughtErrorsAreNamedByTheirType() {
        QCOMPARE(errorName(caught([] { throw NetworkTrouble("x"); })), QStringLiteral("NetworkTrouble"));
        QCOMPARE(errorName(caught([] { throw AbcdefghijAbcdefghijAbcdefghijAbcdefghij("x"); })),
                 QStringLiteral("AbcdefghijAbcdefghijAbcdefghijAb"));
        QCOMPARE(errorName(caught([] { throw std::out_of_range("x"); })), QStringLiteral("outofrange"));
        QCOMPARE(errorName(caught([] { throw 42; })), QStringLiteral("int"));
        // The table of fingerprints lists bf9cf968 for plain "foobar", so the hash here covers the
        // message alone and not the type name.
        JSON_COMPARE(errorFacts(caught([] { throw std::runtime_error("foobar"); })),
                 (Json{{"errorName", "runtimeerror"}, {"errorFp", "bf9cf968"}}));
        QCOMPARE(ErrorInfo::described(QStringLiteral("UnloggableMetricValue open.when NaN")).typeName,
                 QStringLiteral("UnloggableMetricValue"));
        QCOMPARE(ErrorInfo::described(QStringLiteral("unknown error")).typeName, QStringLiteral("Error"));
    }

    void fingerprints_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "811c9dc5";
        QTest::newRow("a") << "a" << "e40c292c";
        QTest::newRow("foobar") << "foobar" << "bf9cf968";
        // Code units below 256 hash as their bytes would; others as whole units.
        QTest::newRow("latin-1") << QString(QChar(0xe9)) << "6c0b6c44";
        QTest::newRow("wide unit") << QString(QChar(0x4e2d)) << "28619638";
        // The full 32-bit value is 0d368b73. Its leading zero is not written, so a fingerprint may
        // be shorter than eight digits.
        QTest::newRow("no leading zeros") << "akd" << "d368b73";
    }
    void fingerprints() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(fnv1a(text), expected);
    }

    // Codes are lower-cased and dashes become underscores. One that is too long or holds a blank
    // is refused whole, not cut or cleaned: 49 letters give none, not the first 48.
    void platformCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::newRow("dashes") << "Network-Error" << "network_error";
        QTest::newRow("48 characters") << QString(48, QLatin1Char('a')) << QString(48, QLatin1Char('a'));
        QTest::newRow("49 characters") << QString(49, QLatin1Char('a')) << "";
        QTest::newRow("blank") << "bad code" << "";
    }
    void platformCodes() {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        const auto error = caught([&] { throw PlatformException(code, QStringLiteral("message")); });
        QCOMPARE(ErrorInfo::of(error).platformCode.value_or(QString()), expected);
        // Checked on the optional itself, because value_or() in the line before makes an unset
        // code and an empty one look alike.
        QVERIFY(!ErrorInfo::of(caught([] { throw std::runtime_error("x"); })).platformCode);
    }

    // The first of the program's own frames wins even when outside frames come before it, and
    // ov_protocol counts as own like app. With none of them, the first outside frame is used.
    // Folders are cut off in either case.
    void frames_data() {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::newRow("third is ours")
            << "#0 f (package:http/src/client.cpp:12:3)\n#1 g (other/x.h:7)\n#2 h (ov_protocol/src/window_grid.cpp:88:14)"
            << "window_grid.cpp:88:14";
        QTest::newRow("only outside") << "#0 f (http/src/client.cpp:12:3)\n#1 g (other/x.h:7)" << "client.cpp:12:3";
        QTest::newRow("no column") << "#0 f (app/core/app_root.cpp:56)" << "app_root.cpp:56";
        QTest::newRow("qml") << "at (qrc:/Orvelle/core/RootView.qml:12:5)" << "RootView.qml:12:5";
        QTest::newRow("no location") << "#0 orvelle::Metrics::mark() lib.so(+0x1f)" << "";
        QTest::newRow("line too long") << "#0 f (app/a.cpp:123456)" << "";
        QTest::newRow("empty") << "" << "";
    }
    void frames() {
        QFETCH(QString, stack);
        QFETCH(QString, expected);
        QCOMPARE(errorFrame(stack).value_or(QString()), expected);
    }

    void entryHooksReportOnlyOnceSet() {
        FakeService fake;
        fake.on("POST", "/v1/events", FakeAnswer::status(202));
        Reporter r(fake.baseUrl());
        QStringList scenes;
        r.reporter->setGlobalFailure([&scenes](const ErrorInfo& error, const QString&, const QString& stage) {
            scenes << stage + QLatin1Char(':') + errorName(error);
        });

        reportAsyncError(nullptr, ErrorInfo::described(QStringLiteral("x")), {});
        reportFrameworkError(nullptr, {ErrorInfo::described(QStringLiteral("x")), {}});
        // The hooks give back no task to wait for, so this leaves a wrongly sent report time to
        // arrive before the count is read.
        QTest::qWait(20);
        QCOMPARE(fake.count("/v1/events"), 0);

        reportAsyncError(r.reporter.get(), ErrorInfo{QStringLiteral("TimeoutError"), QStringLiteral("t"), {}}, {});
        QVERIFY(fake.waitForRequests(1));
        JSON_COMPARE(fake.last().json()["events"][0]["p"]["kind"], Json("rejection"));
        reportFrameworkError(r.reporter.get(), {ErrorInfo{QStringLiteral("QtCriticalMsg"), QStringLiteral("f"), {}}, {}});
        QVERIFY(fake.waitForRequests(2));
        JSON_COMPARE(fake.last().json()["events"][0]["p"]["kind"], Json("error"));
        QCOMPARE(scenes, (QStringList{"async_error:TimeoutError", "framework_error:QtCriticalMsg"}));

        // An uncaught error of a fire-and-forget task reaches the process-wide reporter.
        setProcessErrorReporter(r.reporter.get());
        // The co_return is never reached but makes the lambda a coroutine. Without it the throw
        // would happen while the argument is evaluated, before spawn() is entered. The lambda
        // captures nothing, so the coroutine does not depend on the closure, which is gone after
        // this statement.
        spawn([]() -> QCoro::Task<> {
            throw NetworkTrouble("lost");
            co_return;
        }(), "test task");
        QVERIFY(fake.waitForRequests(3));
        // The process-wide pointer is raw and r ends with this test, so it is cleared once the
        // third request has arrived.
        setProcessErrorReporter(nullptr);
        JSON_COMPARE(fake.last().json()["events"][0]["p"]["name"], Json("NetworkTrouble"));
        JSON_COMPARE(fake.last().json()["events"][0]["p"]["kind"], Json("rejection"));
    }
};

OV_TEST_MAIN(TestErrorReporter)
#include "test_error_reporter.moc"
