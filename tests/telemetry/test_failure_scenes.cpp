// Failure scenes against the fake service on the fake clock: which records
// make a row, the per-process limits and losses, the cause and failure codes,
// delivery with its answers, delays and identity rule, and the stored queue
// (restore, trimming, a store that cannot write, a second process).

#include "app/core/base/telemetry_codes.h"
#include "app/core/base/value_errors.h"
#include "app/core/store/preferences.h"
#include "app/extraction/local_media.h"
#include "app/telemetry/failure_scenes.h"
#include "ov_protocol/request_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/json_text.h"
#include "tests/support/test_main.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Registers the pointer type with Qt's meta-type system, so that codes_data can use it as a table
// column and QFETCH can read it back.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// Gives a JSON string without its quotes and a number as decimal text, which is why the expected
// numbers below are compared through QString::number.
constexpr auto j = jsonText;

// Runs the callable and hands back what it threw as a pointer, which keeps the exception alive
// after the catch block. A callable that throws nothing gives a null pointer.
std::exception_ptr caught(auto&& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

// Throws anew on each call, so two calls give two different exception objects even with the same
// text. Tests that record several scenes depend on this, because the reporter refuses an error
// object it has already seen.
std::exception_ptr runtimeError(const char* text = "boom") {
    return caught([text] { throw std::runtime_error(text); });
}

// The answer that accepts (202) or rejects (422) the delivery it is given.
FakeAnswer listing(int status, const HttpServerRequest& request, bool listId = true) {
    // With exceptions turned off, a body that is no JSON gives a discarded value here instead of a
    // throw.
    const Json body = Json::parse(request.body.toStdString(), nullptr, false);
    // Without listId the answer is still well formed but names an id that is not in the delivery,
    // so the status and the listed id can be tested apart. Just the first event is answered.
    const Json id = listId ? body["events"][0]["id"] : Json("someone-else");
    const char* key = status == 202 ? "acceptedDeliveryIds" : "rejectedDeliveryIds";
    return FakeAnswer::json(status, Json{{key, Json::array({id})}});
}

// One simulated app process: a reporter with its own preferences file, clock, token and list of
// reported losses. The callbacks given to the reporter capture this object, so a Rig has to stay
// where it was built.
struct Rig {
    explicit Rig(QString origin, QString prefsPath = {}) : origin(std::move(origin)) {
        // The file sits in a subdirectory so that storeThatCannotWrite can replace that directory
        // with a plain file and leave the temporary directory itself in place. A given path lets a
        // second Rig take over the queue of an earlier one.
        path = prefsPath.isEmpty() ? dir.filePath(QStringLiteral("store/prefs.json")) : prefsPath;
        open();
    }
    // Starts the reporter, or restarts it as a new process would. Clock, token and recorded losses
    // live in the Rig and carry over a restart; the queue comes back from the preferences file.
    void open() {
        // The old reporter goes first because its config holds a raw pointer to the store that the
        // next line replaces.
        reporter.reset();
        preferences = std::make_unique<PreferencesStore>(path);
        FailureSceneConfig c;
        c.origin = origin;
        c.buildNumber = QStringLiteral("77");
        c.deviceId = QStringLiteral("dev-1");
        // The last three headers are ones a delivery must not pass on as they stand:
        // sendsTheSceneWithItsOwner checks that the session is dropped, the stale authorization
        // replaced or left out, and the content type set to JSON.
        c.headers = {{"X-OV-Client-Kind", "app"},
                     {"X-OV-Client-Version", "1.2.3"},
                     {"X-OV-Session", "s-1"},
                     {"Authorization", "Bearer stale"},
                     {"Content-Type", "text/plain"}};
        c.loss = [this](const QString& reason, int count) { losses << qMakePair(reason, count); };
        c.platform = QStringLiteral("macos");
        c.preferences = preferences.get();
        // The token is read through a callback, so a test can sign in, sign out or switch accounts
        // by assigning to the member while the reporter runs.
        c.token = [this] { return token; };
        c.version = QStringLiteral("1.2.3");
        // Delays and expiry follow this clock, which stands still until a test advances it.
        c.clock = &clock;
        reporter = std::make_unique<FailureSceneReporter>(std::move(c));
    }
    // Writes the raw queue text through a separate store object, past the one the reporter holds.
    // Call open() afterwards, so that a new store and reporter start from this text.
    void store(const QString& text) {
        PreferencesStore direct(path);
        direct.setString(FailureSceneReporter::kPreference, text);
        QVERIFY(direct.flush());
    }
    // Records one scene of "player_open" at "open".
    void recordOne(std::exception_ptr error = runtimeError()) {
        // The default error is evaluated on each call, and begin makes a new context, so repeated
        // calls are separate scenes and do not count as duplicates.
        reporter->record(reporter->begin(QStringLiteral("player_open")), std::move(error), QStringLiteral("open"));
    }
    // Returns a copy of the event's properties; at() throws if the row does not exist.
    Json props(std::size_t row = 0) const { return reporter->rows().at(row)["event"]["p"]; }
    // Lets the event loop run (spawned delivery passes, their HTTP exchanges).
    static void settle() {
        // Each round ends early when no events are pending, so this bounds the wait but guarantees
        // no arrival. It suits checks that nothing was sent; where a request must come, the tests
        // use waitForRequests or a QTRY macro.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    QString origin;
    // Removed together with the Rig, so a Rig that borrows this path needs the owner to stay
    // alive.
    QTemporaryDir dir;
    QString path;
    FakeClock clock;
    // No value means signed out.
    std::optional<QString> token;
    QList<QPair<QString, int>> losses;
    std::unique_ptr<PreferencesStore> preferences;
    // Declared last and so destroyed first, while the store, clock, token and loss list it refers
    // to still exist.
    std::unique_ptr<FailureSceneReporter> reporter;
};

// Builds a stored row that restore accepts: signed out, never tried, and due from the moment it
// was created. The id is random unless the test has to recognise the row.
Json validRow(qint64 createdAt, const QString& id = QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    return Json{{"event", {{"id", id.toStdString()}, {"n", "app_failure_scene"}, {"t", createdAt}, {"p", {{"schema", 1}}}}},
                {"identity", nullptr},
                {"guard", "g-1"},
                {"createdAt", createdAt},
                {"tries", 0},
                {"nextAt", createdAt},
                {"coveredLossTotal", nullptr}};
}

}  // namespace

// Qt Test runs the private slots, and a slot with a _data twin runs once per table row. Limits are
// counted per reporter, so each new Rig starts with a full allowance.
class TestFailureScenes : public QObject {
    Q_OBJECT
private slots:
    void beginChecksTheOperation() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        try {
            r.reporter->begin(QStringLiteral("player_start"));
            // Reached when begin does not throw; QFAIL then ends the slot.
            QFAIL("an unknown operation was accepted");
        } catch (const ArgumentError& e) {
            QCOMPARE(e.name(), QStringLiteral("operation"));
            QCOMPARE(e.value().toString(), QStringLiteral("player_start"));
        }
        const FailureSceneContext a = r.reporter->begin(QStringLiteral("player_open"));
        const FailureSceneContext b = r.reporter->begin(QStringLiteral("player_open"));
        QVERIFY(!a.identity);
        // The operation id is a random (version 4) UUID, so two scenes of the same operation stay
        // distinct.
        QCOMPARE(QUuid(a.operationId).version(), QUuid::Random);
        QVERIFY(a.operationId != b.operationId);
        r.token = QStringLiteral("tok-secret");
        const FailureSceneContext signedIn = r.reporter->begin(QStringLiteral("translation_window"), QStringLiteral("att-1"), 60);
        // The identity is the lowercase hex SHA-256 of the token. It lets a row be matched to its
        // owner later without keeping the token in the row.
        QCOMPARE(*signedIn.identity,
                 QString::fromLatin1(QCryptographicHash::hash("tok-secret", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(*signedIn.windowStart, std::int64_t(60));
    }

    // A full row: its keys in order, only codes and names, no path.
    void rowOfAScene() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        r.token = QStringLiteral("tok-1");
        const auto context = r.reporter->begin(QStringLiteral("player_open"));
        // The exception carries a full path on purpose; the two checks on the dumped row look for
        // a directory name and for the file name.
        const auto error = caught([] { throw LocalMediaUnavailable(QStringLiteral("missing"), QStringLiteral("/home/ann/secret/film.mp4")); });
        r.reporter->record(context, error, QStringLiteral("open"), {.failureCode = QStringLiteral("source_unavailable")});
        QCOMPARE(r.reporter->rows().size(), std::size_t(1));
        const Json row = r.reporter->rows()[0];
        const Json p = row["event"]["p"];
        QVERIFY(!QString::fromStdString(row.dump()).contains(QLatin1String("secret")));
        QVERIFY(!QString::fromStdString(row.dump()).contains(QLatin1String("film")));
        QStringList keys;
        for (const auto& item : p.items())
            keys << QString::fromStdString(item.key());
        // The ordered JSON type keeps insertion order, so this fixes the order as well as the set
        // of keys. Values that do not apply, such as windowStart, extractStage or lossCount, are
        // absent here and not null.
        QCOMPARE(keys, QStringList({"schema", "operation", "stage", "operationId", "attemptState", "causeCode",
                                    "causeMissing", "failureCode", "appVersion", "appBuild", "platform", "occurredAt",
                                    "errorName", "errorFp"}));
        QCOMPARE(j(p["attemptState"]), QStringLiteral("not_started"));
        QCOMPARE(j(p["causeCode"]), QStringLiteral("local_source_missing"));
        QCOMPARE(j(p["causeMissing"]), QStringLiteral("none"));
        QCOMPARE(j(p["failureCode"]), QStringLiteral("source_unavailable"));
        QCOMPARE(j(p["errorName"]), QStringLiteral("LocalMediaUnavailable"));
        // Exact equality holds because the fake clock has not moved since the scene was recorded.
        QCOMPARE(j(p["occurredAt"]), QString::number(r.clock.nowMs()));
        QCOMPARE(j(row["event"]["n"]), QStringLiteral("app_failure_scene"));
        // The row keeps its context's operation id as the guard, and restore drops a row whose
        // guard is not a string.
        QCOMPARE(row["guard"].get<std::string>(), context.operationId.toStdString());
        QCOMPARE(row["identity"].get<std::string>(), context.identity->toStdString());
        // The first delivery attempt starts at once.
        QCOMPARE(j(row["tries"]), QString::number(1));
        QCOMPARE(j(row["createdAt"]), QString::number(r.clock.nowMs()));
        QVERIFY(row["coveredLossTotal"].is_null());
    }

    void recordsThatStoreNothing() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        // A stage outside its operation.
        r.reporter->record(r.reporter->begin(QStringLiteral("audio_extract")), runtimeError(), QStringLiteral("terminal_job"));
        QCOMPARE(r.reporter->rows().size(), std::size_t(0));

        // A second record of one context; its error is remembered.
        const auto context = r.reporter->begin(QStringLiteral("translation_window"), QStringLiteral("a"), 0);
        // Two separate error objects are needed here: the first makes the row, and the second is
        // used up by the refused record that follows.
        const auto first = runtimeError("one");
        const auto second = runtimeError("two");
        r.reporter->record(context, first, QStringLiteral("terminal_job"));
        r.reporter->record(context, second, QStringLiteral("terminal_request"));
        QCOMPARE(r.reporter->rows().size(), std::size_t(1));
        // The context is new, so what stops this scene is the error object, already seen in the
        // refused record above.
        r.reporter->record(r.reporter->begin(QStringLiteral("whole_video")), second, QStringLiteral("terminal_job"));
        QCOMPARE(r.reporter->rows().size(), std::size_t(1));
        // Refusing a wrong stage or a duplicate is not a loss; nothing is counted or reported for
        // it.
        QVERIFY(r.losses.isEmpty());
    }

    void processLimits_data() {
        QTest::addColumn<bool>("global");
        QTest::addColumn<int>("cap");
        QTest::newRow("21st ordinary scene") << false << FailureSceneReporter::kOrdinaryCap;
        QTest::newRow("4th global scene") << true << FailureSceneReporter::kGlobalCap;
    }
    void processLimits() {
        QFETCH(bool, global);
        QFETCH(int, cap);
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        // Two scenes go past the limit, yet the checks below expect one loss. With a cap of 20, 22
        // calls leave 20 rows, a loss total of 1 and one callback.
        for (int i = 0; i < cap + 2; ++i) {
            if (global)
                r.reporter->reportGlobal(ErrorInfo{QStringLiteral("Kind%1").arg(QChar('A' + i)), QStringLiteral("x"), std::nullopt},
                                         QStringLiteral("async_error"));
            else
                r.recordOne();
        }
        QCOMPARE(r.reporter->rows().size(), std::size_t(cap));
        QCOMPARE(int(r.reporter->lossTotal()), 1);
        QCOMPARE(r.losses, (QList<QPair<QString, int>>{{QStringLiteral("limit"), 1}}));
        if (global) {
            // A repeated error type makes no second global scene.
            Rig fresh(QStringLiteral("http://127.0.0.1:9"));
            // The two messages differ ("0" and "1") while the type name stays the same, which
            // shows that the type alone decides what counts as a repeat.
            for (int i = 0; i < 2; ++i)
                fresh.reporter->reportGlobal(ErrorInfo{QStringLiteral("Same"), QString::number(i), std::nullopt},
                                             QStringLiteral("framework_error"));
            QCOMPARE(fresh.reporter->rows().size(), std::size_t(1));
            QCOMPARE(j(fresh.props()["attemptState"]), QStringLiteral("unavailable"));
            QCOMPARE(j(fresh.props()["causeMissing"]), QStringLiteral("unattributed"));
        } else {
            // The next scene tells the service of the loss.
            QCOMPARE(r.reporter->lossReason(), QStringLiteral("limit"));
        }
    }

    void oversizedEventIsALoss() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        // The 9000-character second argument makes the event too large to store. The scene is then
        // dropped whole, not shortened, and counted under the same reason as the process limits.
        const auto context = r.reporter->begin(QStringLiteral("translation_window"), QString(9000, QLatin1Char('a')), 0);
        r.reporter->record(context, runtimeError(), QStringLiteral("terminal_job"));
        QCOMPARE(r.reporter->rows().size(), std::size_t(0));
        QCOMPARE(int(r.reporter->lossTotal()), 1);
        QCOMPARE(r.reporter->lossReason(), QStringLiteral("limit"));
        // Later scenes carry the loss and remember what they cover.
        r.recordOne();
        // One loss so far and none acknowledged, so the next scene reports a count of 1.
        QCOMPARE(j(r.props()["lossCount"]), QString::number(1));
        QCOMPARE(j(r.props()["lossReason"]), QStringLiteral("limit"));
        QCOMPARE(j(r.reporter->rows()[0]["coveredLossTotal"]), QString::number(1));
    }

    void codes_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("failureCode");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("failure");
        // Marks a row that gives no failure code; codes() then leaves the field unset. The text
        // "none" in the missing column is something else, an expected value saying that the cause
        // is known.
        const QString none;
        // A local reason becomes a cause code by a prefix and by turning hyphens into underscores:
        // "busy-now" gives local_source_busy_now. A code outside the known list is still stored,
        // but marked unlisted.
        auto local = [](const char* reason) {
            return caught([reason] { throw LocalMediaUnavailable(QString::fromLatin1(reason)); });
        };
        auto platform = [](const char* code) {
            return caught([code] { throw PlatformException(QString::fromLatin1(code), QStringLiteral("m")); });
        };
        QTest::newRow("unlisted local reason") << "player_open" << "open" << local("busy-now") << none
                                               << "local_source_busy_now" << "unlisted" << "unknown";
        QTest::newRow("listed local reason") << "player_open" << "open" << local("denied") << "source_unavailable"
                                             << "local_source_denied" << "none" << "source_unavailable";
        // The same "HTTP 500" maps to window_failed in a translation window and to unknown in the
        // player, so the mapping depends on the operation. A plain runtime_error has no code of
        // its own, hence platform_missing.
        QTest::newRow("HTTP 500 in a window") << "translation_window" << "terminal_job" << runtimeError() << "HTTP 500"
                                              << "unknown" << "platform_missing" << "window_failed";
        QTest::newRow("HTTP 500 elsewhere") << "player_open" << "metadata" << runtimeError() << "HTTP 500"
                                            << "unknown" << "platform_missing" << "unknown";
        QTest::newRow("http_503 passes") << "whole_video" << "terminal_request" << runtimeError() << "http_503"
                                         << "unknown" << "platform_missing" << "http_503";
        // A listed platform code gets the native_ prefix. The unlisted "Odd-Code" below is just
        // lowercased with its hyphen replaced, and "odd code", with a space, cannot be used and
        // ends as unknown and unmapped.
        QTest::newRow("native code listed") << "native_sign_in" << "invoke" << platform("no_account") << "login_no_account"
                                            << "native_no_account" << "none" << "login_no_account";
        QTest::newRow("native code unlisted") << "native_sign_in" << "invoke" << platform("Odd-Code") << none
                                              << "odd_code" << "unlisted" << "unknown";
        QTest::newRow("native code unusable") << "native_sign_in" << "invoke" << platform("odd code") << none
                                              << "unknown" << "unmapped" << "unknown";
        // The exception has both a code and a reason, and the cause comes from the more exact
        // reason: job_pending, not job_wait_timeout.
        QTest::newRow("job wait reason")
            << "translation_window" << "terminal_request"
            << caught([] { throw OvApiException(0, QStringLiteral("job_wait_timeout"), {.reason = QStringLiteral("job_pending")}); })
            << "job_wait_timeout" << "job_pending" << "unlisted" << "job_wait_timeout";
    }
    void codes() {
        QFETCH(QString, operation);
        QFETCH(QString, stage);
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, failureCode);
        QFETCH(QString, cause);
        QFETCH(QString, missing);
        QFETCH(QString, failure);
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        FailureSceneDetails details;
        if (!failureCode.isEmpty())
            details.failureCode = failureCode;
        r.reporter->record(r.reporter->begin(operation), error, stage, details);
        QCOMPARE(r.reporter->rows().size(), std::size_t(1));
        QCOMPARE(j(r.props()["causeCode"]), cause);
        QCOMPARE(j(r.props()["causeMissing"]), missing);
        QCOMPARE(j(r.props()["failureCode"]), failure);
    }

    void givenCausesAndExtractStage() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        // A cause supplied by the caller wins over the one derived from the error; this
        // runtime_error alone would give unknown and platform_missing, as in the table above.
        r.reporter->record(r.reporter->begin(QStringLiteral("whole_video"), std::nullopt, 90), runtimeError(),
                           QStringLiteral("terminal_extract"),
                           {.failureCode = QStringLiteral("audio_extraction_failed"),
                            .extractStage = QStringLiteral("read_pcm"),
                            .safeCauseCode = QStringLiteral("gateway_source_stopped_r_none"),
                            .safeCauseMissing = QStringLiteral("none")});
        QCOMPARE(j(r.props()["causeCode"]), QStringLiteral("gateway_source_stopped_r_none"));
        QCOMPARE(j(r.props()["causeMissing"]), QStringLiteral("none"));
        QCOMPARE(j(r.props()["extractStage"]), QStringLiteral("read_pcm"));
        QCOMPARE(j(r.props()["windowStart"]), QString::number(90));
    }

    void unexpectedErrorsReachTheErrorHook() {
        Rig r(QStringLiteral("http://127.0.0.1:9"));
        QStringList seen;
        r.reporter->setErrorHook([&seen](const ErrorInfo& error, const QString& stack) { seen << error.typeName << stack; });
        r.reporter->record(r.reporter->begin(QStringLiteral("translation_window")), runtimeError(),
                           QStringLiteral("terminal_unexpected"), {.failureCode = QStringLiteral("client_error"), .stack = QStringLiteral("#0 here")});
        // A new context and a new error, so this record is a full scene of its own; it stays away
        // from the hook because its stage is not terminal_unexpected.
        r.reporter->record(r.reporter->begin(QStringLiteral("translation_window")), runtimeError(), QStringLiteral("terminal_job"));
        // Two entries mean one hook call. The type name arrives without its std:: qualifier.
        QCOMPARE(seen, QStringList({"runtime_error", "#0 here"}));
    }

    // ------------------------------------------------------------ delivery

    void sendsTheSceneWithItsOwner_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void sendsTheSceneWithItsOwner() {
        QFETCH(bool, signedIn);
        FakeService fake;
        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request); });
        Rig r(fake.baseUrl());
        if (signedIn)
            r.token = QStringLiteral("tok-1");
        r.recordOne();
        QVERIFY(fake.waitForRequests(1));
        // The request reaches the fake before the reporter has handled the answer, so the row's
        // removal has to be polled for.
        QTRY_COMPARE(r.reporter->rows().size(), std::size_t(0));
        const RecordedRequest sent = fake.last();
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        QVERIFY(!sent.hasHeader("x-ov-session"));
        QCOMPARE(sent.header("x-ov-client-kind"), QByteArray("app"));
        // The configured "Bearer stale" must not appear in either case: the current token replaces
        // it, and a signed-out scene sends no authorization.
        QCOMPARE(sent.header("authorization"), signedIn ? QByteArray("Bearer tok-1") : QByteArray());
        const Json body = sent.json();
        QCOMPARE(j(body["device"]), QStringLiteral("dev-1"));
        QCOMPARE(body["env"].dump(), Json({{"clientKind", "app"}, {"clientVer", "1.2.3"}, {"os", "macos"}, {"form", "desktop"}}).dump());
        if (signedIn)
            QCOMPARE(j(body["proofOwner"]["kind"]), QStringLiteral("connection"));
        else
            QCOMPARE(body["proofOwner"].dump(), Json({{"kind", "anonymous"}, {"id", nullptr}}).dump());
        QCOMPARE(body["events"].size(), std::size_t(1));
        QCOMPARE(j(body["events"][0]["n"]), QStringLiteral("app_failure_scene"));
        // The token travels in the header; the body must not repeat it.
        QVERIFY(!sent.body.contains("tok-1"));
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("listId");
        QTest::addColumn<int>("padding");
        QTest::addColumn<int>("rowsLeft");
        QTest::addColumn<int>("lossTotal");
        QTest::addColumn<int>("acknowledged");
        // Each case starts with one loss already counted, so a total of 1 means no change.
        // Acceptance removes the row and acknowledges the loss it covered.
        QTest::newRow("202 with the id") << 202 << true << 0 << 0 << 1 << 1;
        QTest::newRow("202 without the id") << 202 << false << 0 << 1 << 1 << 0;
        // A rejected scene is removed too but becomes a loss itself, so the total goes from 1 to 2
        // and nothing is acknowledged.
        QTest::newRow("422 with the id") << 422 << true << 0 << 0 << 2 << 0;
        QTest::newRow("500") << 500 << true << 0 << 1 << 1 << 0;
        // The answer lists the right id but is too long to be taken into account, so the row stays
        // queued as after a failure.
        QTest::newRow("a 5000-byte answer") << 202 << true << 5000 << 1 << 1 << 0;
    }
    void answers() {
        QFETCH(int, status);
        QFETCH(bool, listId);
        QFETCH(int, padding);
        QFETCH(int, rowsLeft);
        QFETCH(int, lossTotal);
        QFETCH(int, acknowledged);
        FakeService fake;
        fake.route("POST", "/v1/events").call([=](const HttpServerRequest& request) {
            if (status == 500)
                return FakeAnswer::status(500);
            FakeAnswer answer = listing(status, request, listId);
            // The padding goes into an extra field, so the answer stays valid JSON with the right
            // id and differs from the first case in size alone.
            if (padding > 0) {
                Json body = Json::parse(answer.response.body.toStdString());
                body["pad"] = std::string(std::size_t(padding), 'x');
                answer = FakeAnswer::json(status, body);
            }
            return answer;
        });
        Rig r(fake.baseUrl());
        // One loss before: the scene covers it.
        r.reporter->record(r.reporter->begin(QStringLiteral("player_boot"), QString(9000, QLatin1Char('a'))),
                           runtimeError(), QStringLiteral("construct"));
        // Has to come after the oversized scene: this row then covers a loss total of 1, the
        // figure an accepting answer acknowledges.
        r.recordOne();
        QVERIFY(fake.waitForRequests(1));
        Rig::settle();
        // Where the row is meant to stay, this holds even before the answer is handled. The settle
        // above and the wait for the armed poll below make sure the answer was processed.
        QTRY_COMPARE(int(r.reporter->rows().size()), rowsLeft);
        QCOMPARE(int(r.reporter->lossTotal()), lossTotal);
        QCOMPARE(int(r.reporter->lossAcknowledged()), acknowledged);
        if (rowsLeft) {
            // The pass has ended once the poll is armed again.
            QTRY_VERIFY(r.reporter->retryArmed());
            QCOMPARE(j(r.reporter->rows()[0]["tries"]), QString::number(1));
        }
    }

    void retryDelays() {
        FakeService fake;
        // The 202 never names the row's id, so each attempt counts as failed and the row stays for
        // the next delay.
        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request, false); });
        Rig r(fake.baseUrl());
        r.recordOne();
        QVERIFY(fake.waitForRequests(1));
        QTRY_VERIFY(r.reporter->retryArmed());
        int sent = 1;
        // The waits after the first five attempts; the last value repeats, so 300 seconds is the
        // ceiling reached here. One attempt at recording plus five in the loop gives the 6 tries
        // checked at the end.
        for (const auto delay : {5'000ms, 30'000ms, 60'000ms, 300'000ms, 300'000ms}) {
            // Stopping one millisecond short proves that the retry is not early; the single
            // millisecond further on must then trigger it.
            r.clock.advance(delay - 1ms);
            Rig::settle();
            QCOMPARE(fake.count("/v1/events"), sent);
            r.clock.advance(1ms);
            QVERIFY(fake.waitForRequests(++sent));
            // The next delay counts from when the poll is armed, so the clock may not move before
            // that.
            QTRY_VERIFY(r.reporter->retryArmed());
        }
        QCOMPARE(j(r.reporter->rows()[0]["tries"]), QString::number(6));
    }

    void rowsWaitForTheirIdentity() {
        FakeService fake;
        fake.route("POST", "/v1/events").answer(FakeAnswer::status(500));
        Rig r(fake.baseUrl());
        r.token = QStringLiteral("tok-a");
        r.recordOne();
        QVERIFY(fake.waitForRequests(1));
        QTRY_VERIFY(r.reporter->retryArmed());
        // From here the service would accept the row, so a send under the wrong identity would
        // show in the request count.
        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request); });

        // Not while signed out, not under another token.
        r.token.reset();
        // Ten seconds is more than the first retry delay of five, so the row is due and just its
        // identity holds it back.
        r.clock.advance(10s);
        Rig::settle();
        r.token = QStringLiteral("tok-b");
        r.clock.advance(10s);
        Rig::settle();
        QCOMPARE(fake.count("/v1/events"), 1);

        // 24 hours after recording the row expires instead (here at the
        // trim of the next start, without a day of polls).
        r.reporter.reset();
        // With the 20 seconds already passed, the row is 24 hours and 20 seconds old at the next
        // start.
        r.clock.advance(24h);
        r.open();
        Rig::settle();
        QCOMPARE(fake.count("/v1/events"), 1);
        QCOMPARE(r.reporter->rows().size(), std::size_t(0));
        QCOMPARE(r.reporter->lossReason(), QStringLiteral("expired"));
        // The loss list belongs to the Rig and survives the restart, so the expiry is its latest
        // entry.
        QCOMPARE(r.losses.last(), qMakePair(QStringLiteral("expired"), 1));
    }

    void sameTokenSends() {
        FakeService fake;
        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request); });
        Rig r(fake.baseUrl());
        r.token = QStringLiteral("tok-a");
        const auto context = r.reporter->begin(QStringLiteral("player_open"));
        // The scene keeps the identity it had at begin. Changing the token before record must not
        // hand it to the second account.
        r.token = QStringLiteral("tok-b");
        r.reporter->record(context, runtimeError(), QStringLiteral("open"));
        r.clock.advance(6s);
        Rig::settle();
        QCOMPARE(fake.count("/v1/events"), 0);
        r.token = QStringLiteral("tok-a");
        // No attempt has failed yet, but the queue is still polled, so the row goes out within
        // five seconds of its owner's return.
        r.clock.advance(5s);
        QVERIFY(fake.waitForRequests(1));
        QTRY_COMPARE(r.reporter->rows().size(), std::size_t(0));
    }

    // ------------------------------------------------------------ the stored queue

    void restore_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("lossTotal");
        QTest::addColumn<QString>("lossReason");
        // The table is built before a Rig exists, so a separate fake clock supplies the creation
        // time of the rows.
        const qint64 now = FakeClock().nowMs();
        const Json good = validRow(now);
        Json badGuard = validRow(now);
        badGuard["guard"] = 7;
        QTest::newRow("empty list") << "[]" << 0 << 0 << "limit";
        // Text that cannot be parsed counts as one loss, since whatever it held is gone. Unfit
        // rows or counters inside valid JSON are dropped without one, as the cases below show.
        QTest::newRow("not JSON") << "{" << 0 << 1 << "schema_rejected";
        QTest::newRow("a bare list of rows")
            << QString::fromStdString(Json::array({good, badGuard, 5}).dump()) << 1 << 0 << "limit";
        QTest::newRow("an object")
            << QString::fromStdString(Json{{"rows", {good}}, {"lossTotal", 4}, {"lossAcknowledged", 2}, {"lossReason", "evicted"}}.dump())
            << 1 << 4 << "evicted";
        // More losses acknowledged than counted is impossible and the reason is not a known one,
        // so both counters return to 0 and the reason to its default.
        QTest::newRow("counters that do not fit")
            << QString::fromStdString(Json{{"rows", Json::array()}, {"lossTotal", 1}, {"lossAcknowledged", 2}, {"lossReason", "gone"}}.dump())
            << 0 << 0 << "limit";
        QTest::newRow("rows that are no list") << QString::fromStdString(Json{{"rows", 3}}.dump()) << 0 << 0 << "limit";
    }
    void restore() {
        QFETCH(QString, stored);
        QFETCH(int, rows);
        QFETCH(int, lossTotal);
        QFETCH(QString, lossReason);
        FakeService fake;
        Rig r(fake.baseUrl());
        r.store(stored);
        r.open();
        QCOMPARE(int(r.reporter->rows().size()), rows);
        QCOMPARE(int(r.reporter->lossTotal()), lossTotal);
        QCOMPARE(r.reporter->lossReason(), lossReason);
        // The poll is armed just when there is something to deliver; an empty queue sets no timer.
        QCOMPARE(r.reporter->retryArmed(), rows > 0);
    }

    void trimsTheQueue() {
        FakeService fake;
        Rig r(fake.baseUrl());
        Json rows = Json::array();
        // One row more than the queue holds, with rising creation times, so row-0 is the oldest
        // and the one evicted.
        for (int i = 0; i < 65; ++i)
            rows.push_back(validRow(r.clock.nowMs() + i, QStringLiteral("row-%1").arg(i)));
        r.store(QString::fromStdString(rows.dump()));
        r.open();
        QCOMPARE(r.reporter->rows().size(), std::size_t(64));
        QCOMPARE(j(r.reporter->rows().front()["event"]["id"]), QStringLiteral("row-1"));
        QCOMPARE(int(r.reporter->lossTotal()), 1);
        QCOMPARE(r.losses, (QList<QPair<QString, int>>{{QStringLiteral("evicted"), 1}}));
        // The trimmed queue is what is stored.
        const Json stored = Json::parse(r.preferences->getString(FailureSceneReporter::kPreference)->toStdString());
        QCOMPARE(stored["rows"].size(), std::size_t(64));
        QCOMPARE(j(stored["lossTotal"]), QString::number(1));
    }

    void storeThatCannotWrite() {
        FakeService fake;
        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request); });
        Rig r(fake.baseUrl());
        r.recordOne();
        QVERIFY(fake.waitForRequests(1));
        // The first scene goes through completely, so the later silence comes from the broken
        // store and not from the delivery setup.
        QTRY_COMPARE(r.reporter->rows().size(), std::size_t(0));
        // The store's directory becomes a file: every flush fails.
        const QString storeDir = QFileInfo(r.path).absolutePath();
        QVERIFY(QDir(storeDir).removeRecursively());
        // A plain file under the directory's name keeps the store from simply creating the
        // directory again.
        QFile blocker(storeDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        r.recordOne();
        r.clock.advance(30s);
        Rig::settle();
        // No pass starts for a scene that could not be saved; it waits in memory.
        QCOMPARE(fake.count("/v1/events"), 1);
        QCOMPARE(r.reporter->rows().size(), std::size_t(1));
    }

    void aSecondProcessSendsTheQueuedRowOnce() {
        FakeService fake;
        fake.route("POST", "/v1/events").answer(FakeAnswer::status(500));
        Rig first(fake.baseUrl());
        first.recordOne();
        QVERIFY(fake.waitForRequests(1));
        QTRY_VERIFY(first.reporter->retryArmed());
        QCOMPARE(first.reporter->rows().size(), std::size_t(1));
        // The first reporter ends before the second starts, so the two never work on the same file
        // at once.
        first.reporter.reset();

        fake.route("POST", "/v1/events").call([](const HttpServerRequest& request) { return listing(202, request); });
        Rig second(fake.baseUrl(), first.path);
        // Both Rigs start their fake clocks afresh, and the stored row is due five seconds after
        // its failed first attempt, so this advance makes it due in the second process.
        second.clock.advance(5s);
        // The fake counts requests across both processes: the failed one and this one.
        QVERIFY(fake.waitForRequests(2));
        QTRY_COMPARE(second.reporter->rows().size(), std::size_t(0));
        // Ten minutes is twice the longest retry delay, so a row that had wrongly stayed queued
        // would be sent again.
        second.clock.advance(10min);
        Rig::settle();
        QCOMPARE(fake.count("/v1/events"), 2);
        // The emptied queue must also reach the store, or a third start would send the row once
        // more.
        const Json stored = Json::parse(second.preferences->getString(FailureSceneReporter::kPreference)->toStdString());
        QCOMPARE(stored["rows"].size(), std::size_t(0));
    }
};

// The class is declared with Q_OBJECT in a .cpp file, so the generated .moc has to be included
// here, after the class definition.
OV_TEST_MAIN(TestFailureScenes)
#include "test_failure_scenes.moc"
