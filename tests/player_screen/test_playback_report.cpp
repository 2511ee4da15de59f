// The playback report of a player screen on real libmpv in a window, signed
// out, with the application's events going to a fake service: a 90-s file
// played at speed 4 reports once when 60 s have played and once more when
// the screen closes; a missing file ends its report having played nothing.

#include "app/core/app_lifecycle.h"
#include "app/player/player_screen.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "tests/support/fake_service.h"
#include "tests/support/player_view.h"
#include "tests/support/test_main.h"

#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <qcorotask.h>
#include <qcorotimer.h>

#include <clocale>

using namespace orvelle;
using namespace std::chrono_literals;
using orvelle::test::FakeAnswer;
using orvelle::test::FakeService;
using Json = nlohmann::ordered_json;

namespace {

bool makeClip(const QString& path, int seconds) {
    const QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              QStringLiteral("color=c=blue:s=160x120:d=%1:r=10").arg(seconds),
                              "-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-shortest", path};
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

}  // namespace

class TestPlaybackReport : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    // The container's service: the events endpoint answers every batch.
    FakeService _home;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;

    // The "app_playback" events that reached the service, in order.
    std::vector<Json> delivered() const {
        std::vector<Json> out;
        for (const test::RecordedRequest& request : _home.requests(QStringLiteral("/v1/events"))) {
            const Json body = request.json();
            if (!body.is_object() || !body.contains("events"))
                continue;
            for (const Json& event : body["events"])
                if (event.value("n", "") == "app_playback")
                    out.push_back(event["p"]);
        }
        return out;
    }

    std::unique_ptr<PlayerScreen> open(const QString& path) {
        PlayerScreenOptions o;
        o.hideDelay = 300ms;
        o.tabVia = QStringLiteral("library");
        return std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(path), std::move(o));
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is needed");
        std::setlocale(LC_NUMERIC, "C");
        _clip = _dir.filePath(QStringLiteral("long.mp4"));
        // Longer than the 60 s counted plus what a slow machine may leave
        // uncounted (samples further apart than the tracker trusts).
        QVERIFY(makeClip(_clip, 90));
        _home.on("POST", QStringLiteral("/v1/events"), FakeAnswer::json(200, Json{{"ok", true}}));
        qputenv("ORVELLE_SERVICE_ORIGIN", _home.baseUrl().toUtf8());
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        QVERIFY(!_services->analytics()._signedIn());
        _window = std::make_unique<QQuickWindow>();
        _window->resize(320, 240);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // Only seconds played in front count: the window is the active one.
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        QVERIFY(_services->appLifecycle());
        QTRY_COMPARE(_services->appLifecycle()->state(), AppLifecycleState::resumed);
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    void init() { _home.clearRequests(); }

    void periodicThenLeave() {
        std::unique_ptr<PlayerScreen> screen = open(_clip);
        auto view = test::showPlayerView(*_engine, *_window, screen.get());
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing() && screen->position() > 0, 20'000);
        QVERIFY(screen->playbackTracker());
        screen->applySpeed(4);
        // Sixty seconds of media at speed 4: about fifteen of the clock.
        QTRY_VERIFY_WITH_TIMEOUT(!screen->playbackTracker() || screen->playbackTracker()->playedSeconds() >= 60,
                                 40'000);
        QVERIFY2(screen->playbackTracker(), "the clip ended before 60 s were counted");
        // Paused before the end, so that closing the screen is what ends it.
        screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        // The periodic report waits in the events queue; sending it now spares
        // the queue's 15-s timer, which the hub's own test runs on a fake clock.
        const auto queued = [this] {
            for (const Analytics::Event& event : _services->analytics().recorded())
                if (event.name == QLatin1String("app_playback"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(queued(), 30'000);
        QCoro::waitFor(_services->analytics().flush());
        QTRY_VERIFY_WITH_TIMEOUT(delivered().size() >= 1, 30'000);
        std::vector<Json> reports = delivered();
        QCOMPARE(reports.size(), size_t(1));
        const Json periodic = reports[0];
        QCOMPARE(periodic.value("trigger", ""), "periodic");
        QCOMPARE(periodic.value("source", ""), "local");
        QCOMPARE(periodic.value("via", ""), "library");
        // The sample that brought the played seconds to 60: past it by at
        // most what one sample counts, speed 4 over the tracker's 2-s sample
        // gap (the exact crossing is the tracker's own test, on a fake clock).
        const int played = periodic.value("playedSeconds", -1);
        QVERIFY2(played >= 60 && played <= 60 + 4 * 2, qPrintable(QString::number(played)));
        QCOMPARE(periodic.value("translated", true), false);
        QCOMPARE(periodic.value("translatedSeconds", -1), 0);
        QVERIFY(periodic.contains("idleBy"));
        const QString id = QString::fromStdString(periodic.value("open", ""));
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch(), qPrintable(id));
        QVERIFY(!periodic.contains("stallState"));

        // Closing the screen ends the report and sends it on its way.
        view.reset();
        screen->dispose();
        QTRY_VERIFY_WITH_TIMEOUT(delivered().size() >= 2, 30'000);
        reports = delivered();
        QCOMPARE(reports.size(), size_t(2));
        const Json end = reports[1];
        QCOMPARE(end.value("trigger", ""), "end");
        QCOMPARE(end.value("endReason", ""), "leave");
        QCOMPARE(end.value("pauseBy", ""), "user");
        QCOMPARE(QString::fromStdString(end.value("open", "")), id);
        QVERIFY(end.value("playedSeconds", 0) >= 60);
        QVERIFY(!screen->playbackTracker());
        screen.reset();
    }

    void missingFileEndsUnplayed() {
        std::unique_ptr<PlayerScreen> screen = open(_dir.filePath(QStringLiteral("gone.mp4")));
        auto view = test::showPlayerView(*_engine, *_window, screen.get());
        QTRY_VERIFY_WITH_TIMEOUT(!screen->errorText().isEmpty(), 20'000);
        QVERIFY(!screen->playbackTracker());
        QTRY_VERIFY_WITH_TIMEOUT(delivered().size() >= 1, 30'000);
        const std::vector<Json> reports = delivered();
        QCOMPARE(reports.size(), size_t(1));
        QCOMPARE(reports[0].value("trigger", ""), "end");
        QCOMPARE(reports[0].value("endReason", ""), "leave");
        QCOMPARE(reports[0].value("playedSeconds", -1), 0);
        QCOMPARE(reports[0].value("stallState", ""), "closed");
        view.reset();
        screen->dispose();
        screen.reset();
    }
};

OV_TEST_GUI_MAIN(TestPlaybackReport)
#include "test_playback_report.moc"
