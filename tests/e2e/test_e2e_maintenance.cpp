// The whole program during the service's maintenance: the host's window and
// channels with App started in process exactly as the host starts it, signed
// in by a token kept in a real Secret Service, against the fake Orvelle
// service, which answers the account request with its maintenance reply. The
// window shows the maintenance dialog once, also when the account is asked
// for again and the same reply comes back.

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/core/app_dialog.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/maintenance_gate.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_service.h"
#include "tests/support/maintenance_replies.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kToken = QStringLiteral("tok-e2e-maint-41c0");

QList<AppDialog*> openDialogs(const MaintenanceGate* gate) {
    QList<AppDialog*> out;
    for (AppDialog* dialog : gate->findChildren<AppDialog*>()) {
        if (dialog->isOpen())
            out << dialog;
    }
    return out;
}

}  // namespace

class TestE2eMaintenance : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run this test through run-with-keyring");
    }

    void accountMaintenanceReplyShowsOneDialog() {
        // ---- the service in maintenance, and the token a past sign-in left in the keyring
        FakeService fake;
        fake.route("GET", QStringLiteral("/v1/account")).call([](const HttpServerRequest& r) {
            if (r.header("authorization") != "Bearer " + kToken.toUtf8())
                return FakeAnswer::json(401, {{"error", "unauthorized"}});
            return FakeAnswer::text(503, maintenanceBody(QStringLiteral("2099-04-05T06:07:00Z")),
                                    "application/json; charset=utf-8");
        });
        const QString stored = keepTokenInKeyring(fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        // ---- the host and App, as the program starts them
        HostedApp app;
        QVERIFY(app.start());
        QQuickWindow& window = app.window;

        QTRY_VERIFY_WITH_TIMEOUT(findItem(window.contentItem(), "desktopShell") != nullptr, 20'000);
        auto* gate = qobject_cast<MaintenanceGate*>(findItem(window.contentItem(), "maintenanceGate"));
        QVERIFY(gate);
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state && state->services());
        AuthService& auth = state->services()->auth();
        QVERIFY(auth.signedIn());

        // ---- the account request met the maintenance reply: one dialog
        QTRY_COMPARE_WITH_TIMEOUT(openDialogs(gate).size(), 1, 20'000);
        QPointer<AppDialog> dialog = openDialogs(gate).first();
        QCOMPARE(dialog->popup()->property("title").toString(), QStringLiteral("Maintenance in progress"));
        QVERIFY(dialog->popup()->property("text").toString().contains(
            QStringLiteral("Apr 5, 2099 at 06:07 UTC")));
        QVERIFY(fake.count(QStringLiteral("/v1/account")) >= 1);
        QCOMPARE(fake.requests(QStringLiteral("/v1/account")).first().header("authorization"),
                 "Bearer " + kToken.toUtf8());

        // ---- the same reply again: still that one dialog
        const int asked = fake.count(QStringLiteral("/v1/account"));
        QCoro::Task<> refreshing = auth.refreshAccount();
        QVERIFY(!settleVoid(refreshing));
        QCOMPARE(fake.count(QStringLiteral("/v1/account")), asked + 1);
        QVERIFY(auth.signedIn());
        QTest::qWait(500);
        QCOMPARE(openDialogs(gate), QList<AppDialog*>{dialog.data()});
        QCOMPARE(gate->shownKeys().size(), 1);

        dialog->dismiss();
        QTRY_VERIFY(!dialog || !dialog->isOpen());
        QTRY_VERIFY(!gate->showing());
    }
};

OV_TEST_GUI_MAIN(TestE2eMaintenance)
#include "test_e2e_maintenance.moc"
