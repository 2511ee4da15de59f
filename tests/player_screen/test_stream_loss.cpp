// A remote source on real libmpv through the real media gateway: the page
// source is registered with the gateway and played by its loopback address,
// real playback is confirmed to the gateway, a lost stream is brought back
// and reported once per attempt, a fourth loss reports the exhausted budget
// once, a hide gives three more attempts, and no mark or event carries the
// gateway's per-run secret.

#include "app/core/app_lifecycle.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/mpv_player.h"
#include "app/player/player_screen.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/player_view.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Json::parse throws on malformed text, so a slip in this literal surfaces when pageSource() is
// first called.
RuntimePolicy fastTicks() {
    return RuntimePolicy(Json::parse(R"({"runtime": {"app": {"tickMs": 50}}})"));
}

// A null or a number becomes an empty string instead of the exception get would throw, so the
// caller's QCOMPARE reports a plain mismatch.
QString text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

}  // namespace

// The services, window, engine and server are built once in initTestCase and used by the helpers,
// which therefore can't run before it. The clip's directory is the first member, so it is
// destroyed last, after the server that serves from it.
class TestStreamLoss : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    std::unique_ptr<test::FakeMediaServer> _server;
    // Filled by the analytics observer and never cleared, so the counts in the test are running
    // totals since initTestCase.
    std::vector<std::pair<QString, Json>> _events;
    // The same kind of running record for metrics, kept apart from the events because the two come
    // through separate hooks.
    std::vector<std::pair<QString, Json>> _marks;

    // The caller owns the returned view and must keep it as long as the screen is to be shown.
    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

    // The location is the fake server's own address. The screen is expected to swap it for a
    // gateway address, which the test checks through gatewayUrl().
    PlaybackSource pageSource() const {
        PlaybackSource source;
        source.location = _server->url(QStringLiteral("/clip.mp4")).toString();
        source.pageUri = QUrl(QStringLiteral("https://video.example/watch/1"));
        source.kind = MediaKind::progressive;
        source.policy = fastTicks();
        source.autoStart = false;
        return source;
    }

    // Keeps arrival order, so last() is the newest event of that name.
    QList<Json> events(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : _events)
            if (n == name)
                out << props;
        return out;
    }
    QList<Json> marks(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : _marks)
            if (n == name)
                out << props;
        return out;
    }

    // What libmpv reports when its connection breaks.
    static void loseStream(PlayerScreen& screen) {
        const QString line = QStringLiteral("tcp: Connection reset by peer");
        // The signals are emitted on the player by hand and the server is not touched, so the clip
        // stays reachable and recovery can succeed. The log line precedes the error, and the test
        // expects the pair to be classed as network_error.
        emit screen.mpv()->logMessage(QStringLiteral("ffmpeg"), QStringLiteral("error"), line);
        emit screen.mpv()->error(line);
    }

    static bool recovered(PlayerScreen& screen) {
        // Keeps the event loop running for up to 30 seconds and returns false on timeout. It is
        // also true at once if no recovery ever began, so callers check recovering() first.
        return QTest::qWaitFor([&] { return !screen.recovering(); }, 30000);
    }

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(test::makeStreamClip(_clip, 60, QStringLiteral("color=c=blue")));
        // Runs an event loop until the coroutine has finished, so the services are ready when the
        // next line checks them.
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        // Recovery acts only in front.
        _services->appLifecycle()->report(AppLifecycleState::resumed);
        _server = std::make_unique<test::FakeMediaServer>();
        test::MediaOptions options;
        options.contentType = "video/mp4";
        _server->serveFile(QStringLiteral("/clip.mp4"), _clip, options);
        _window = std::make_unique<QQuickWindow>();
        _window->resize(640, 360);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
        Analytics& analytics = _services->analytics();
        // Both hooks are set before any screen exists, so nothing a screen reports is missed. They
        // capture this and write to the member lists, which must outlive the services.
        analytics.setEventObserver([this](const QString& name, const Json& props) { _events.emplace_back(name, props); });
        _services->metrics().setForward([this](const QString& name, const Json& props) {
            _marks.emplace_back(name, props);
        });
    }

    // Releases the QML engine and window while the application object still exists, and before the
    // services the screens were built on.
    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // One continuous run, because the recovery budget carries over from step to step. The failure
    // events add up as three recovered losses, one exhausted report and one more recovery after
    // the hide, five in all.
    void lossesAreRecoveredAndCounted() {
        auto screen = std::make_unique<PlayerScreen>(*_services, pageSource(), PlayerScreenOptions{});
        auto view = show(screen.get());
        QVERIFY(view);
        // A spy records only what is emitted after it is built, and wait() needs a fresh emission,
        // so the open has to finish once the event loop runs below.
        QSignalSpy finished(screen.get(), &PlayerScreen::openFinished);
        QVERIFY(finished.wait(20000));
        QVERIFY(screen->opened());

        // Played by the gateway's loopback address, never the upstream's.
        MediaGateway& gateway = _services->gateway();
        QVERIFY(screen->gatewayUrl());
        const QUrl local = *screen->gatewayUrl();
        QCOMPARE(local.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(local.port(), int(*gateway.port()));
        QVERIFY(gateway.sourceOf(local));
        // Looks the source up again on every poll, so it sees the confirmation whenever playback
        // brings it.
        QTRY_VERIFY_WITH_TIMEOUT(gateway.sourceOf(local)->confirmed, 15000);

        // Three automatic attempts, each reported once with its outcome.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            loseStream(*screen);
            // Checked without running the event loop in between, so recovery has to start within
            // the error signal itself.
            QVERIFY(screen->recovering());
            QVERIFY(recovered(*screen));
            // The total equals the attempt number, so a loss reported twice, or not at all, fails
            // in its own round.
            QCOMPARE(events("app_playback_failed").size(), attempt);
            const Json last = events("app_playback_failed").last();
            QCOMPARE(text(last["source"]), QStringLiteral("app_player"));
            QCOMPARE(text(last["stage"]), QStringLiteral("decode"));
            QCOMPARE(text(last["errorName"]), QStringLiteral("network_error"));
            const QString recovery = text(last["recovery"]);
            // Either outcome is accepted: playback may resume by itself or after a reopen.
            QVERIFY2(recovery == QLatin1String("self") || recovery == QLatin1String("reopened"), qPrintable(recovery));
            QVERIFY(!screen->streamLost());
            QVERIFY(screen->errorText().isEmpty());
        }
        QCOMPARE(marks("stream_recovery").size(), 3);

        // The fourth loss starts nothing and reports the spent budget once.
        loseStream(*screen);
        QVERIFY(!screen->recovering());
        // A fifth loss adds no event: three recoveries plus one exhausted report stay at four.
        loseStream(*screen);
        QCOMPARE(events("app_playback_failed").size(), 4);
        QCOMPARE(text(events("app_playback_failed").last()["recovery"]), QStringLiteral("recovery_exhausted"));

        // A hide gives three more.
        AppLifecycle* lifecycle = _services->appLifecycle();
        lifecycle->report(AppLifecycleState::hidden);
        lifecycle->report(AppLifecycleState::resumed);
        // Hiding clears the consecutive count that blocked the last two losses and is itself
        // counted, so the next loss may start a recovery again.
        QCOMPARE(screen->recoveryBudget().consecutive, 0);
        QCOMPARE(screen->recoveryBudget().hides, 1);
        loseStream(*screen);
        QVERIFY(screen->recovering());
        QVERIFY(recovered(*screen));
        QCOMPARE(events("app_playback_failed").size(), 5);

        // The per-run secret stays with the player.
        const QString secret = local.path().split(QLatin1Char('/'), Qt::SkipEmptyParts).value(0);
        // Guards the searches below, since a very short text could match a payload by chance.
        QVERIFY(secret.size() >= 8);
        // Searches the whole serialized payload, so nested fields are covered, and names the mark
        // on failure.
        for (const auto& [name, props] : _marks)
            QVERIFY2(!QString::fromStdString(props.dump()).contains(secret), qPrintable(name));
        for (const auto& [name, props] : _events)
            QVERIFY2(!QString::fromStdString(props.dump()).contains(secret), qPrintable(name));
        // The view goes before the screen it shows. If a check returns early, reverse destruction
        // of the locals keeps the same order.
        view.reset();
        screen->dispose();
    }
};

OV_TEST_GUI_MAIN(TestStreamLoss)
#include "test_stream_loss.moc"
