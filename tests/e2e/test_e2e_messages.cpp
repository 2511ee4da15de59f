// The whole program's message centre, signed in by a token kept in a real
// Secret Service, against the fake Orvelle service: at start it asks for the
// feed once (without the token) and for the account messages once (with it),
// and the events of a translation attempt that the telemetry hub records
// reach it, so a first cue leaves a success in "ov-messages.json".

#include "app/auth/auth_service.h"
#include "app/core/dev_config.h"
#include "app/core/i18n/ui_locale.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/messages/message_center.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = QStringLiteral("tok-e2e-messages-7d21");

Json storedState() {
    QFile file(QDir(applicationSupportDir()).filePath(QStringLiteral("ov-messages.json")));
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

}  // namespace

class TestE2eMessages : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run this test through run-with-keyring");
    }

    void startRefreshAndFirstCue() {
        FakeService fake;
        fake.on("GET", QStringLiteral("/v1/messages"),
                FakeAnswer::json(200, Json{{"ok", true}, {"revision", 3}, {"issues", Json::array()}}));
        fake.on("GET", QStringLiteral("/v1/account/messages"),
                FakeAnswer::json(200, Json{{"ok", true},
                                           {"items", Json::array({Json{{"id", "m1"}, {"kind", "notice"},
                                                                       {"createdAt", 1}}})}}));
        const QString stored = keepTokenInKeyring(fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        HostedApp app;
        QVERIFY(app.start());
        AppServices* shown = app.shownServices();
        QVERIFY(shown);
        AppServices& services = *shown;
        QVERIFY(services.auth().signedIn());

        // ---- the start's forced refresh: the feed, then the account messages
        QTRY_COMPARE_WITH_TIMEOUT(services.messages().accountMessages().size(), std::size_t(1), 20'000);
        QCOMPARE(fake.count(QStringLiteral("/v1/messages")), 1);
        const RecordedRequest feed = fake.requests(QStringLiteral("/v1/messages")).first();
        QCOMPARE(feed.queryValue(QStringLiteral("surface")), QStringLiteral("app"));
        QCOMPARE(feed.queryValue(QStringLiteral("locale")), currentUiLocale());
        QCOMPARE(feed.queryValue(QStringLiteral("channel")), QStringLiteral("app"));
        QVERIFY(!feed.hasHeader("authorization"));
        QCOMPARE(fake.count(QStringLiteral("/v1/account/messages")), 1);
        QCOMPARE(fake.requests(QStringLiteral("/v1/account/messages")).first().header("authorization"),
                 "Bearer " + kToken.toUtf8());
        QCOMPARE(services.messages().feed()->revision, 3);

        // ---- an attempt's start and first cue, recorded by the hub
        const QString attempt = QStringLiteral("0123456789abcdef");
        const QString mediaRef = QStringLiteral("fedcba9876543210");
        services.analytics().track(QStringLiteral("app_translate_start"),
                                   Json{{"source", "local"}, {"auto", false}, {"attempt", attempt.toStdString()},
                                        {"mediaRef", mediaRef.toStdString()}});
        services.analytics().track(QStringLiteral("app_first_cue"),
                                   Json{{"source", "local"}, {"ms", 900}, {"attempt", attempt.toStdString()}});
        const Json file = storedState();
        QVERIFY(file.is_object());
        QVERIFY(file["successes"].contains("app|local|" + mediaRef.toStdString()));
    }
};

OV_TEST_GUI_MAIN(TestE2eMessages)
#include "test_e2e_messages.moc"
