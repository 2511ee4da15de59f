// The whole program started while the service is unreachable, with the
// release a past run cached: its lowest usable version is above the running
// one, so the forced-update page shows right after start, before any answer.
// Going back by key or pointer leaves it in place; "update now" hands the
// download page to a recording xdg-open first on PATH as one argument. The
// grab of the page is kept in the build tree.

#include "app/core/store/preferences.h"
#include "app/shell/release_service.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QByteArray kOpener =
    "#!/bin/sh\n"
    "{ printf 'argc=%s\\n' \"$#\"; printf '%s\\n' \"$1\"; } >> \"$OV_OPENER_LOG\"\n";

const QString kDownload = QStringLiteral("https://orvelle.example/app/download/Orvelle-9.0.0.dmg");

bool shown(const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (!item->isVisible() || item->opacity() <= 0)
            return false;
    return true;
}

}  // namespace

class TestE2eRelease : public QObject {
    Q_OBJECT

private slots:
    void forcedPageFromCacheBeforeAnyAnswer() {
        QTemporaryDir bin;
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(kOpener);
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString log = bin.filePath(QStringLiteral("opened.log"));
        qputenv("OV_OPENER_LOG", log.toUtf8());
        qputenv("PATH", (bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());

        // ---- a past run read a release whose lowest version is above this one
        FakeService fake;
        FakeClientConfig config(fake);
        qputenv("ORVELLE_SERVICE_ORIGIN", fake.baseUrl().toUtf8());
        Json document = FakeClientConfig::fixture(QStringLiteral("16"));
        document["app"] = {{"macos", {{"latest", "9.0.0"}, {"min", "5.0.0"}, {"url", kDownload.toStdString()}}}};
        config.answerDocument(QStringLiteral("16"), document);
        {
            PreferencesStore preferences;
            ReleaseService::Options options;
            options.configUri = QUrl(fake.baseUrl() + FakeClientConfig::defaultPath());
            options.platform = QStringLiteral("macos");
            options.preferences = &preferences;
            options.appVersion = QStringLiteral(ORVELLE_VERSION);
            ReleaseService past(std::move(options));
            QVERIFY(QCoro::waitFor(past.refresh(std::chrono::milliseconds::zero())));
            QVERIFY(preferences.flush());
        }
        // ---- now the service answers nothing
        for (const QString& schema : FakeClientConfig::schemas())
            config.drop(schema);

        HostedApp app;
        QVERIFY(app.start());
        QQuickWindow& window = app.window;
        QQuickItem* page = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((page = findItem(window.contentItem(), "forcedUpdatePage")) && shown(page), 20'000);
        QQuickItem* shell = findItem(window.contentItem(), "desktopShell");
        QVERIFY(shell && !shown(shell));
        QTest::qWait(500);  // the page's first frames

        QTest::keyClick(&window, Qt::Key_Escape);
        QTest::keyClick(&window, Qt::Key_Backspace);
        QTest::mouseClick(&window, Qt::BackButton, {}, QPoint(40, window.height() - 40));
        QTest::qWait(200);
        QVERIFY(shown(page));
        QVERIFY(!shown(shell));
        QVERIFY(window.grabWindow().save(QStringLiteral(OV_E2E_ARTIFACT_DIR "/release-forced.png")));

        QQuickItem* button = findItem(window.contentItem(), "forcedUpdateButton");
        QVERIFY(button && shown(button));
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 5000);
        QFile opened(log);
        QVERIFY(opened.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(opened.readAll()), QStringLiteral("argc=1\n") + kDownload + QLatin1Char('\n'));
    }
};

OV_TEST_GUI_MAIN(TestE2eRelease)
#include "test_e2e_release.moc"
