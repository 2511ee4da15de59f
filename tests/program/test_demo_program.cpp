// A signed-out first run of the program with the demo clip on its command
// line: the host hands the file to App, the player opens it, and the demo
// captions of the user's language appear over the clip at their times.

#include "app/captions/subtitle_overlay_model.h"
#include "app/player/player_screen.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using orvelle::test::findItem;

namespace {

const QString kDemoFolder = QStringLiteral(ORVELLE_SOURCE_DIR "/assets/demo/tears-of-steel/v2/");

// The cue of the shipped caption file that covers `seconds`.
QString shippedCue(const QString& language, double seconds) {
    QFile file(kDemoFolder + QStringLiteral("captions-%1.json").arg(language));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray cues = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cues")).toArray();
    for (const QJsonValue& cue : cues) {
        const QJsonArray c = cue.toArray();
        if (c.at(0).toDouble() <= seconds && seconds < c.at(1).toDouble())
            return c.at(2).toString();
    }
    return {};
}

}  // namespace

class TestDemoProgram : public QObject {
    Q_OBJECT
private slots:
    void signedOutFirstRunShowsTheDemoCaptions() {
        QTemporaryDir hostDir;
        HostDefaults defaults(hostDir.filePath(QStringLiteral("defaults.json")));
        ChannelHub hub;
        QQuickWindow window;
        window.resize(1024, 680);
        MainWindow host(&window, &defaults);
        host.attach(&hub.hostSide());
        host.openFiles({kDemoFolder + QStringLiteral("clip.mp4")});
        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QQuickItem* view = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((view = findItem(window.contentItem(), "playerView")) != nullptr, 15000);
        auto* screen = view->property("screen").value<PlayerScreen*>();
        QVERIFY(screen);
        // No secure store here: the first run is signed out and asks for a sign-in.
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::needLogin, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->demoActive(), 10000);
        QVERIFY(screen->captionLayerVisible());

        // English speakers see the first other language the demo offers.
        screen->pauseByApp();
        screen->player().seek(5.0);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - 5.0) < 0.1 && !screen->playing(), 10000);
        const QString expected = shippedCue(QStringLiteral("es"), screen->captionTime());
        QVERIFY(!expected.isEmpty());
        SubtitleOverlayModel* captions = screen->captionModel();
        QTRY_VERIFY(captions->plateShown());
        // Laid out in balanced rows.
        const QString drawn = captions->lines().first().toMap().value(QStringLiteral("text")).toString();
        QCOMPARE(QString(drawn).replace(QLatin1Char('\n'), QLatin1Char(' ')), expected);
        QCOMPARE(captions->targetLanguage(), QStringLiteral("es"));
        QCOMPARE(captions->sourceLanguage(), QStringLiteral("en"));
        auto* overlay = findItem(view, "captionOverlay");
        QVERIFY(overlay && overlay->isVisible());

        // Between two cues nothing is drawn.
        screen->player().seek(0.3);
        QTRY_VERIFY_WITH_TIMEOUT(!captions->plateShown(), 10000);
        screen->player().seek(5.0);
        QTRY_VERIFY_WITH_TIMEOUT(captions->plateShown(), 10000);

        QTest::qWait(300);
        const QImage shot = window.grabWindow();
        QVERIFY(!shot.isNull());
        const QString path = QStringLiteral(ORVELLE_TEST_OUTPUT_DIR "/demo-program.png");
        QVERIFY(shot.save(path));
        qInfo().noquote() << "screenshot:" << path;
    }
};

OV_TEST_GUI_MAIN(TestDemoProgram)
#include "test_demo_program.moc"
