// App's entry and root: the booting page, the ready application, a failed start.

#include "app/core/app_root.h"
#include "app/core/app_routes.h"
#include "app/core/app_services.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/telemetry/analytics.h"
#include "host/app_entry.h"
#include "host/channel_hub.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using orvelle::test::findItem;

class TestRoot : public QObject {
    Q_OBJECT
private slots:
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

    void failedStartShowsErrorAndRetries() {
        // The application-support directory cannot be made: a plain file stands where it should be.
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        const QString blocked = dataHome + QStringLiteral("/blocked");
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", blocked.toLocal8Bit());

        OrvelleAppState state(nullptr);
        QSignalSpy errors(&state, &OrvelleAppState::bootErrorChanged);
        state.start();
        QTRY_VERIFY(!state.bootError().isEmpty());
        QVERIFY(!state.ready());

        qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
        QSignalSpy ready(&state, &OrvelleAppState::readyChanged);
        state.retry();
        QTRY_VERIFY(state.ready());
        QVERIFY(state.bootError().isEmpty());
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

    void unknownRoutesResolveToNothing() {
        AppRoutes routes;
        routes.define(QStringLiteral("settings"), QUrl(QStringLiteral("qrc:/Orvelle/shell/SettingsPage.qml")));
        QCOMPARE(routes.resolve(QStringLiteral("settings")), QUrl(QStringLiteral("qrc:/Orvelle/shell/SettingsPage.qml")));
        QVERIFY(routes.resolve(QStringLiteral("/deep/link")).isEmpty());
        QVERIFY(routes.resolve(QString()).isEmpty());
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
