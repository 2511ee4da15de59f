// App's foundation: theme modes, the service container, the upgrade watch.

#include "app/auth/auth_service.h"
#include "app/core/store/preferences.h"
#include "app/core/theme.h"
#include "app/core/upgrade_watch_client.h"
#include "app/root/app_services.h"
#include "app/root/app_translation_api.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/translation/whole_video_runs.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QDir>

using namespace orvelle;

namespace {

// An inner client that answers from a script; the watch only wraps it.
class ScriptedClient : public HttpClient {
public:
    explicit ScriptedClient(HttpResponse answer) : _answer(std::move(answer)) {}
    // Each send copies the scripted answer, so repeated sends get the same one, and the request is
    // moved into the copy so the caller can read back what was sent. Nothing is awaited here, so
    // the response needs no event loop turn.
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        HttpResponse r = _answer;
        r.request = std::move(request);
        co_return r;
    }
    void close() override { closed = true; }
    // Only records the call, so that upgradeWatch can tell whether closing the watch reaches the
    // client it wraps.
    bool closed = false;

private:
    HttpResponse _answer;
};

}  // namespace

class TestCore : public QObject {
    Q_OBJECT
private slots:
    // Only the exact lower-case words count: "Light" with a capital falls back to Dark just as an
    // empty setting does. The modes travel as int, so the enum itself need not be a Qt metatype.
    void themeModes_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("mode");
        QTest::newRow("dark") << "dark" << int(ThemeMode::Dark);
        QTest::newRow("light") << "light" << int(ThemeMode::Light);
        QTest::newRow("system") << "system" << int(ThemeMode::System);
        QTest::newRow("empty") << "" << int(ThemeMode::Dark);
        QTest::newRow("other") << "Light" << int(ThemeMode::Dark);
    }
    void themeModes() {
        QFETCH(QString, setting);
        QFETCH(int, mode);
        QCOMPARE(int(themeModeFromSetting(setting)), mode);
    }

    void paletteFollowsModeAndDesktop() {
        BrandPalette palette;
        // The desktop is set to light first, so the dark result that follows can only come from
        // the mode a new palette starts in.
        palette.setSystemDark(false);
        QVERIFY(palette.dark());
        QCOMPARE(palette.surface(), QColor(0x10, 0x16, 0x1D));
        palette.setMode(ThemeMode::System);
        QVERIFY(!palette.dark());
        QCOMPARE(palette.surface(), QColor(0xF7, 0xF8, 0xF5));
        QCOMPARE(palette.textButton(), QColor(0xA6, 0x61, 0x08));
        // The mode is still System here, so the desktop change alone has to turn the palette dark
        // again.
        palette.setSystemDark(true);
        QVERIFY(palette.dark());
        // The desktop stays dark from the step above, so these colours are read while the chosen
        // mode and the desktop disagree.
        palette.setMode(ThemeMode::Light);
        QCOMPARE(palette.primary(), QColor(0xF5, 0xA6, 0x23));
        QCOMPARE(palette.brandMarkFill(), QColor(0x10, 0x16, 0x1D));
    }

    void containerCreatesInOrder() {
        std::unique_ptr<AppServices> services = QCoro::waitFor(AppServices::create());
        QVERIFY(services);
        const QStringList steps = services->startupSteps();
        // List equality covers order and length as well as names, so a startup step that is added,
        // dropped or moved in the container has to be mirrored here.
        const QStringList expected = {"metrics",          "dev_config",     "diagnostics_log", "package_info",
                                      "preferences",      "identity",       "client_headers",  "auth",
                                      "gateway",          "gateway_resume_check",
                                      "analytics",        "settings",       "release",         "failure_scenes",
                                      "extract_scratch",
                                      "library",          "favorites",      "history",         "offline_captions",
                                      "remote_planner",   "extractor",      "whole_video_runs", "error_reporter", "container",
                                      "messages"};
        QCOMPARE(steps, expected);

        // A sign-in change removes every whole-video run and disposes it.
        struct Work : WholeVideoWork {
            // Points at a flag outside the object, because the work is owned by its run and may
            // already be destroyed when the test looks at the result.
            bool* disposed;
            explicit Work(bool* d) : disposed(d) {}
            WholeVideoState state() const override { return WholeVideoState::running; }
            bool looping() const override { return false; }
            bool pausing() const override { return false; }
            double fraction() const override { return 0; }
            WholeVideoProgress progress() const override { return {}; }
            void pause() override {}
            void resume() override {}
            void dispose() override { *disposed = true; }
            // The callback is dropped, so this work never announces a change and the runs can only
            // go away through the session change below.
            void listen(std::function<void()>) override {}
        };
        // The same pointer is read again after the session change, so the container has to empty
        // this object and not replace it with a new one.
        WholeVideoRuns* runs = services->wholeVideoRuns();
        QVERIFY(runs);
        bool firstDisposed = false, secondDisposed = false;
        runs->add(WholeVideoRun(QStringLiteral("a"), std::make_unique<Work>(&firstDisposed), false, {}, {}, {}));
        runs->add(WholeVideoRun(QStringLiteral("b"), std::make_unique<Work>(&secondDisposed), true, {}, {}, {}));
        // No event loop turn follows this call, so both the removal and the disposals have to be
        // finished when it returns.
        services->_onSessionChanged();
        QVERIFY(runs->runs().empty());
        QVERIFY(firstDisposed && secondDisposed);

        const HttpHeaders& h = services->headers();
        QCOMPARE(headerValue(h, "X-OV-Client-Kind"), QByteArray("app"));
        QCOMPARE(headerValue(h, "X-OV-Client-Version"), QByteArray(ORVELLE_VERSION));
        QCOMPARE(headerValue(h, "X-OV-Client-Distribution"), QByteArray("mac"));
        // With the three headers matched above, a count of exactly three leaves no room for a
        // further one.
        QCOMPARE(h.size(), 3);
        // isNull() is stricter than isEmpty(): a value that is empty but not null would fail here.
        QVERIFY(headerValue(h, "authorization").isNull());

        QVERIFY(services->metrics().logFile().endsWith(QStringLiteral("/Orvelle/ov-diagnostics.log")));
        // Only the start of the directory name is compared, so the rest of it may differ from run
        // to run.
        QVERIFY(QDir(services->extractScratch()).dirName().startsWith(QStringLiteral("ov-audio")));
        QVERIFY(QDir(services->extractScratch()).exists());
        QVERIFY(!services->canTranslate());
        QVERIFY(!services->token().has_value());
        // No native provider: every sign-in takes the browser, the e-mail code never comes first.
        QVERIFY(!services->auth().nativeProvider());
        QVERIFY(!QCoro::waitFor(services->auth().emailFirst()));
    }

    // The choice is needed only while both keys are absent; either one alone switches it off. The
    // keys change after the container is built, so the answer has to follow the store at each call
    // and cannot be fixed at startup.
    void targetLanguageChoice() {
        std::unique_ptr<AppServices> services = QCoro::waitFor(AppServices::create());
        PreferencesStore& prefs = services->preferences();
        // Both keys are cleared first so that the opening check does not depend on what the store
        // already held.
        prefs.remove(QStringLiteral("tgtLang"));
        prefs.remove(QStringLiteral("hasStartedTranslation"));
        QVERIFY(services->needsTargetLanguageChoice());
        prefs.setString(QStringLiteral("tgtLang"), QStringLiteral("de"));
        QVERIFY(!services->needsTargetLanguageChoice());
        // Without this removal the stored "de" would already answer the last check, and
        // hasStartedTranslation would go untested.
        prefs.remove(QStringLiteral("tgtLang"));
        prefs.setBool(QStringLiteral("hasStartedTranslation"), true);
        QVERIFY(!services->needsTargetLanguageChoice());
    }

    void translationClientIsCachedUntilSessionChanges() {
        std::unique_ptr<AppServices> services = QCoro::waitFor(AppServices::create());
        // api() has to run before http() is read: as the end of this case shows, http() can be
        // null until api() has set the client up. Addresses are compared, so an equal but newly
        // built client would fail.
        HttpClient* first = &services->api().httpClient();
        QtHttpClient* firstHttp = services->translationApi().http();
        QCOMPARE(&services->api().httpClient(), first);
        QCOMPARE(services->translationApi().http(), firstHttp);
        services->_onSessionChanged();
        // Checked before api() is called again, which shows that the session change drops the
        // client and leaves the rebuilding to the next use.
        QVERIFY(services->translationApi().http() == nullptr);
        services->api();
        // Only non-null is asked for. Comparing with firstHttp would prove nothing, since a new
        // object may be given the address of a freed one.
        QVERIFY(services->translationApi().http() != nullptr);
    }

    // An upgrade needs both status 426 and the error app_upgrade_required; another error or a body
    // that is not JSON stays silent. The revision does not depend on the status, as the 200 and
    // 500 rows show. In an upgrade row an empty minVersion means that the listener gets no value
    // at all.
    void upgradeWatch_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("revision");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QString>("minVersion");
        QTest::newRow("426 with version") << 426 << QByteArray(R"({"error":"app_upgrade_required","minVersion":"2.1.0"})")
                                          << QByteArray() << true << "2.1.0";
        QTest::newRow("426 without version") << 426 << QByteArray(R"({"error":"app_upgrade_required"})")
                                             << QByteArray() << true << "";
        QTest::newRow("426 other error") << 426 << QByteArray(R"({"error":"too_old"})") << QByteArray() << false
                                         << "";
        QTest::newRow("426 not json") << 426 << QByteArray("upgrade!") << QByteArray() << false << "";
        QTest::newRow("200 with revision") << 200 << QByteArray("{}") << QByteArray("rev-42") << false << "";
        QTest::newRow("500 with revision") << 500 << QByteArray("oops") << QByteArray("rev-7") << false << "";
    }

    void upgradeWatch() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, revision);
        QFETCH(bool, upgrade);
        QFETCH(QString, minVersion);

        HttpResponse answer;
        answer.status = status;
        answer.body = body;
        answer.reasonPhrase = QStringLiteral("Reason");
        // The header is left out when the row has no revision, so those rows test a missing header
        // and not an empty one.
        if (!revision.isEmpty())
            answer.headers.append({QByteArray("X-OV-Config-Rev"), revision});
        auto inner = std::make_unique<ScriptedClient>(answer);
        // Taken before the move below hands the client to the watch; it stays usable because the
        // watch lives to the end of the test.
        ScriptedClient* innerPtr = inner.get();

        // The listeners capture these three by reference, so they are declared before the watch
        // and outlive it.
        int upgrades = 0;
        std::optional<QString> seenMin;
        QStringList revisions;
        UpgradeWatchClient watch(
            std::move(inner),
            [&](std::optional<QString> min) {
                ++upgrades;
                seenMin = min;
            },
            [&](const QString& rev) { revisions << rev; });

        HttpRequest request;
        // Nothing connects to this address, because the scripted client answers without using the
        // network.
        request.url = QUrl(QStringLiteral("http://127.0.0.1:1/v1/jobs/x"));
        const HttpResponse r = QCoro::waitFor(watch.send(request));
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
        QCOMPARE(r.reasonPhrase, QStringLiteral("Reason"));
        QCOMPARE(upgrades, upgrade ? 1 : 0);
        if (upgrade)
            QCOMPARE(seenMin.value_or(QString()), minVersion);
        // value_or() above turns a missing version into an empty string, so that comparison cannot
        // tell the two apart. This check can: the row without a version must deliver nullopt, not
        // "".
        if (upgrade && minVersion.isEmpty())
            QVERIFY(!seenMin.has_value());
        QCOMPARE(revisions, revision.isEmpty() ? QStringList() : QStringList{QString::fromUtf8(revision)});
        // The scripted answer carries no content-length, so the watch has to supply it for every
        // 426, including those that report no upgrade. For the body "upgrade!" the expected value
        // is "8".
        if (status == 426)
            QCOMPARE(r.header("content-length"), QByteArray::number(body.size()));
        watch.close();
        QVERIFY(innerPtr->closed);
    }

    // The answer sets off both listeners in one send, and each throws. The watch has to contain
    // both exceptions, or send() would end without a response. The header name is in lower case
    // here and in mixed case in upgradeWatch; matching has to ignore case.
    void failingListenersDoNotCostTheAnswer() {
        HttpResponse answer;
        answer.status = 426;
        answer.body = R"({"error":"app_upgrade_required"})";
        answer.headers.append({QByteArray("x-ov-config-rev"), QByteArray("9")});
        UpgradeWatchClient watch(
            std::make_unique<ScriptedClient>(answer),
            [](std::optional<QString>) { throw std::runtime_error("listener broke"); },
            [](const QString&) { throw std::runtime_error("listener broke"); });
        const HttpResponse r = QCoro::waitFor(watch.send(HttpRequest{}));
        QCOMPARE(r.status, 426);
    }

    // One real round trip: the platform client under the watch, against the fake service.
    void upgradeWatchOverTheWire() {
        // Declared before the watch, so the service is still there when the client is destroyed.
        test::FakeService fake;
        const QByteArray body = R"({"error":"app_upgrade_required","minVersion":"2.0"})";
        fake.on("POST", "/v1/jobs",
                test::FakeAnswer::text(426, body, "application/json").withHeader("x-ov-config-rev", "rev-12"));

        QStringList upgrades;
        QStringList revisions;
        UpgradeWatchClient watch(
            std::make_unique<QtHttpClient>(),
            [&](std::optional<QString> min) { upgrades << min.value_or(QStringLiteral("<none>")); },
            [&](const QString& rev) { revisions << rev; });
        HttpRequest request;
        request.method = "POST";
        request.url = fake.url("/v1/jobs");
        request.headers = {{"content-type", "application/json"}, {"X-OV-Client-Kind", "app"}};
        request.body = R"({"media":"m1"})";
        const HttpResponse r = test::waitForOrThrow(watch.send(request));

        QCOMPARE(r.status, 426);
        QCOMPARE(r.body, body);
        QCOMPARE(r.header("content-length"), QByteArray::number(body.size()));
        QCOMPARE(r.request.url, request.url);
        QCOMPARE(upgrades, QStringList{"2.0"});
        QCOMPARE(revisions, QStringList{"rev-12"});
        const auto seen = fake.requests("/v1/jobs");
        // Exactly one request may arrive, so a 426 must not lead to a second attempt.
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QByteArray("POST"));
        QCOMPARE(seen[0].body, request.body);
        QCOMPARE(seen[0].header("x-ov-client-kind"), QByteArray("app"));
    }
};

// TestCore has Q_OBJECT inside a .cpp file, so the generated moc code is included below, after the
// full class definition it needs.
OV_TEST_MAIN(TestCore)
#include "test_core.moc"
