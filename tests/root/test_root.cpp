// App's entry and root: the booting page, the ready application, a failed start.

#include "app/auth/auth_service.h"
#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/route_stack.h"
#include "app/core/service_origin.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/extraction/audio_extractor.h"
#include "app/root/app_root.h"
#include "app/root/app_routes.h"
#include "app/root/app_services.h"
#include "app/shell/mac_menu_bar.h"
#include "app/shell/release_service.h"
#include "app/shell/shell_pages.h"
#include "app/telemetry/acquisition.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/messages/message_center.h"
#include "app/translation/whole_video_runs.h"
#include "host/app_entry.h"
#include "host/channel_hub.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>

#include <algorithm>
#include <utility>
#include <vector>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using orvelle::test::findItem;

namespace {

// Every cache entry of the client configuration, each damaged in a way that
// would throw or apply half an entry if read carelessly: the boot must not
// mind any of them.
void writeDamagedConfigurationCaches() {
    const std::string src = (serviceOrigin() + QStringLiteral("/downloads/client-config.json")).toStdString();
    using Json = nlohmann::ordered_json;
    const std::pair<const char*, Json> entries[] = {
        {"ov.web.config", {{"src", src}, {"configVersion", 7}, {"demoSlowMs", "slow"}, {"speed", Json::array()},
                           {"lateGateway", {{"gatewayBlockKiB", "x"}}}, {"watchPrefetch", {{"maxLeadSec", 99}}}}},
        {"ov.release.config", {{"src", src}, {"app", {{"macos", {{"latest", "99.0.0"}, {"url", "https://a.example/"}, {"min", 5}}}}}}},
        {"ov.sites.config", {{"src", src}, {"schema", "89"}, {"appSites", {{"sites", "all"}}}}},
        {"ov.adRules.config", {{"src", src}, {"appAdRules", Json::array()}}},
        {"ov.appWeb.config", {{"src", src}, {"appWeb", 1}}},
        {"ov.switches.config", {{"src", src}, {"sites", 3}, {"drmGuard", Json::array()}}},
        {"ov.caption.capture", {{"src", src}, {"captionCapture", "everything"}}},
        {"ov.web.metadata-tracks", {{"src", src}, {"sites", 1}}},
        {"ov.mse.config", {{"src", src}, {"mseCapture", std::string(20000, 'x')}}},
        {"ov.homeSites.config", {{"src", src}, {"homeSites", {{"default", 1}}}}},
        {"ov.protected.config", Json::array()},
    };
    PreferencesStore preferences;
    for (const auto& [key, entry] : entries)
        preferences.setString(QString::fromLatin1(key), QString::fromStdString(entry.dump()));
    QVERIFY(preferences.flush());
}

}  // namespace

class TestRoot : public QObject {
    Q_OBJECT
private slots:
    // The first start of this process finds every configuration cache damaged.
    void initTestCase() { writeDamagedConfigurationCaches(); }

    void startShowsTheReadyApplication() {
        // The program lets App go of the host's channels when it quits; here they outlive the window.
        ChannelHub hub;
        QQuickWindow window;
        QStringList hostCalls;
        hub.hostSide().setHandler(QStringLiteral("orvelle/window"),
                                  [&](const QString& method, const QVariant& arg, ChannelResponder respond) {
                                      hostCalls << method + QLatin1Char(':') + arg.toString();
                                      respond(ChannelReply::null());
                                  });
        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();

        QCOMPARE(window.title(), QStringLiteral("Orvelle"));
        QCOMPARE(window.minimumSize(), QSize(480, 360));
        QVERIFY(window.width() <= 1280 && window.height() <= 800);

        QTRY_VERIFY_WITH_TIMEOUT(findItem(window.contentItem(), "desktopShell") != nullptr, 5000);
        // Once ready, the host is told the appearance (dark on a first start).
        QTRY_VERIFY(hostCalls.contains(QStringLiteral("setAppearance:dark")));
    }

    // The damaged configuration caches left the defaults in force.
    void damagedConfigurationCachesLeaveDefaults() {
        OrvelleAppState state(nullptr);
        state.start();
        QTRY_VERIFY(state.ready());
        const ReleaseService& release = state.services()->release();
        QVERIFY(release.webConfig().empty());
        QVERIFY(release.speed() == WebSpeedPolicy());
        QCOMPARE(release.need(), UpdateNeed::none);
        QVERIFY(release.mseCapture().is_null());
        QVERIFY(release.captionCapture().is_null());
        QVERIFY(!release.watchPrefetch());
    }

    // A start whose services cannot be made stays on the booting page: no
    // shell, no second boot, the error where uncaught errors go.
    void failedStartStaysOnTheBootingPage() {
        // The application-support directory cannot be made: a plain file stands where it should be.
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        const QString blocked = dataHome + QStringLiteral("/blocked");
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", blocked.toLocal8Bit());
        auto restore = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit()); });

        ChannelHub hub;
        QQuickWindow window;
        hub.hostSide().setHandler(
            QStringLiteral("orvelle/window"),
            [](const QString&, const QVariant&, ChannelResponder respond) { respond(ChannelReply::null()); });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^boot failed: ")));
        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state);
        QTRY_VERIFY(findItem(window.contentItem(), "bootProgress"));
        // Long after the boot gave up, the progress page is all there is.
        QTest::qWait(1500);
        QVERIFY(!state->ready());
        QQuickItem* progress = findItem(window.contentItem(), "bootProgress");
        QVERIFY(progress && progress->isVisible() && progress->property("running").toBool());
        QVERIFY(!findItem(window.contentItem(), "desktopShell"));
        // A second start does nothing: the root never boots twice.
        qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
        restore.dismiss();
        state->start();
        QTest::qWait(500);
        QVERIFY(!state->ready());
    }

    void firstOpenIsRecordedOnce() {
        // The earlier tests of this process already opened the app once.
        OrvelleAppState state(nullptr);
        state.start();
        QTRY_VERIFY(state.ready());
        const auto& events = state.services()->analytics().recorded();
        auto open = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "app_open"; });
        QVERIFY(open != events.end());
        QCOMPARE(open->props.value("firstRun", true), false);
    }

    // The survey's prompt hears every recorded event, after the observer
    // that was there before; signed out, a finished viewing offers nothing.
    void acquisitionPromptHearsEvents() {
        OrvelleAppState state(nullptr);
        state.start();
        QTRY_VERIFY(state.ready());
        AcquisitionPrompt* prompt = state.acquisitionPrompt();
        QVERIFY(prompt);
        Analytics& analytics = state.services()->analytics();
        const std::string attempt = "0123456789abcdef";
        analytics.track(QStringLiteral("app_first_cue"), {{"source", "local"}, {"attempt", attempt}, {"ms", 120}});
        QVERIFY(prompt->holds(QString::fromStdString(attempt)));
        analytics.track(QStringLiteral("app_viewing"),
                        {{"source", "local"}, {"attempt", attempt}, {"trigger", "end"}, {"endReason", "completed"}});
        QVERIFY(!prompt->holds(QString::fromStdString(attempt)));
        QVERIFY(!prompt->pending());
    }

    void uiLocaleFollowsTheSetting() {
        OrvelleAppState state(nullptr);
        state.start();
        QTRY_VERIFY(state.ready());
        AppSettings& settings = state.services()->settings();

        settings.setUiLanguage(QStringLiteral("ja"));
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("ja"));
        QCOMPARE(QLocale().language(), QLocale::Japanese);

        // A code with a country gives the toolkit both.
        settings.setUiLanguage(QStringLiteral("zh-TW"));
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("zh-TW"));
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        QCOMPARE(QLocale().territory(), QLocale::Taiwan);

        // "auto" falls back to the system's language (English in the tests).
        settings.setUiLanguage(QStringLiteral("auto"));
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("en"));
    }

    // The boot clears a sign-in hand-off left over once the root is ready,
    // and the offline caption store is read before the planner is made.
    void bootClearsPendingLoginAndReadsOfflineCaptionsFirst() {
        OrvelleAppState state(nullptr);
        bool emptyAtCreation = false;
        // The moment the root turns ready, before the boot's last steps.
        connect(&state, &OrvelleAppState::readyChanged, this, [&] {
            if (!state.services())
                return;
            emptyAtCreation = !state.services()->pendingLogin().has_value();
            state.services()->setPendingLogin(LoginHandoff{QStringLiteral("player")});
        });
        state.start();
        QTRY_VERIFY(state.ready());
        QVERIFY(emptyAtCreation);
        QVERIFY(!state.services()->pendingLogin().has_value());

        const QStringList steps = state.services()->startupSteps();
        QVERIFY(steps.contains(QStringLiteral("offline_captions")));
        QVERIFY2(steps.indexOf(QStringLiteral("offline_captions")) <
                     steps.indexOf(QStringLiteral("remote_planner")),
                 qPrintable(steps.join(u' ')));
        QVERIFY(steps.indexOf(QStringLiteral("history")) < steps.indexOf(QStringLiteral("offline_captions")));
    }

    // The running program's navigator: a defined name opens its page, an
    // undefined one leaves the pages as they were, pushed on top or ending
    // up below a page pushed after it.
    void unknownRoutesLeaveThePagesAsTheyWere() {
        ChannelHub hub;
        QQuickWindow window;
        hub.hostSide().setHandler(
            QStringLiteral("orvelle/window"),
            [](const QString&, const QVariant&, ChannelResponder respond) { respond(ChannelReply::null()); });
        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(window.contentItem(), "desktopShell") != nullptr, 5000);
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state && state->routes() && state->menuBar());
        RouteStack* stack = RouteStack::of(&window);
        QVERIFY(stack);

        // The menu opens its page through the navigator.
        state->menuBar()->pick(QStringLiteral("shortcuts"));
        QTRY_COMPARE(stack->depth(), 1);
        AppDialog* page = stack->top();

        // On top: gone after its first frame; the page stays.
        QQuickItem* context = state->menuBar()->view();
        QVERIFY(context);
        state->routes()->push(context, QStringLiteral("/no/such/page"));
        QCOMPARE(stack->depth(), 2);
        QTRY_COMPARE(stack->depth(), 1);
        QCOMPARE(stack->top(), page);
        QVERIFY(page->isOpen());

        // Below a page pushed in the same turn: taken out, both pages stay.
        state->routes()->push(context, QStringLiteral("/nowhere"));
        state->routes()->push(context, QString::fromLatin1(kAboutPage));
        QTRY_VERIFY(stack->depth() == 2 && stack->top() != page);
        AppDialog* about = stack->top();
        QTest::qWait(300);
        QCOMPARE(stack->dialogs(), (QList<AppDialog*>{page, about}));
        QVERIFY(page->isOpen() && about->isOpen());
        const QPointer<AppDialog> pageLeft(page);
        const QPointer<AppDialog> aboutLeft(about);
        stack->popToFirst();
        QTRY_COMPARE(stack->depth(), 0);
        // Closed pages go, and their showing ends with them.
        QTRY_VERIFY(!pageLeft && !aboutLeft);
    }

    // The quit path disposes the services newest first, so that none stops
    // while one made after it may still be using it.
    void servicesAreDisposedNewestFirst() {
        OrvelleAppState state(nullptr);
        state.start();
        QTRY_VERIFY(state.ready());
        AppServices* s = state.services();
        const std::vector<std::pair<QString, TaskScope*>> scopes = {
            {QStringLiteral("auth"), &s->auth().tasks()},
            {QStringLiteral("gateway"), &s->gateway().tasks()},
            {QStringLiteral("analytics"), &s->analytics().tasks()},
            {QStringLiteral("release"), &s->release().tasks()},
            {QStringLiteral("extractor"), &s->extractor().tasks()},
            {QStringLiteral("whole_video_runs"), &s->wholeVideoRuns()->tasks()},
            {QStringLiteral("error_reporter"), &s->errorReporter().tasks()},
            {QStringLiteral("messages"), &s->messages().tasks()},
        };
        const QStringList steps = s->startupSteps();
        QStringList newestFirst;
        QStringList cancelled;
        std::vector<TaskScope::CancelHook> hooks;
        for (const auto& [name, scope] : scopes) {
            QVERIFY2(steps.contains(name), qPrintable(name));
            newestFirst << name;
            hooks.push_back(scope->onCancel([&cancelled, name = name] { cancelled << name; }));
        }
        std::sort(newestFirst.begin(), newestFirst.end(), [&steps](const QString& a, const QString& b) {
            return steps.indexOf(a) > steps.indexOf(b);
        });
        QCoro::waitFor(s->dispose(std::chrono::seconds(2)));
        QTRY_COMPARE(cancelled.size(), newestFirst.size());
        QCOMPARE(cancelled, newestFirst);
    }

    void brandMarkSizes() {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/core/BrandMark.qml")));
        std::unique_ptr<QObject> mark(component.createWithInitialProperties({{"size", 40}}));
        QVERIFY2(mark, qPrintable(component.errorString()));
        QCOMPARE(mark->property("radius").toReal(), 10.0);
        auto* image = mark->findChild<QQuickItem*>();
        QVERIFY(image);
        QCOMPARE(image->property("sourceSize").toSize().width(), 160);
    }
};

OV_TEST_GUI_MAIN(TestRoot)
#include "test_root.moc"
