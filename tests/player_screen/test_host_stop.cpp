// A remote source on real libmpv through the real media gateway, whose host
// really stops in the middle of playback (its port refuses, its connections
// end): the player notices the loss by itself and recovers. A host that is
// back by then is played on from where it stopped; one that stays down leaves
// the stream lost, with the banner and the card's way back to the page (grab
// kept as player_stream_lost.png), until a retry once it is back, or until
// the player is seen playing on after a seek of the user's. A seek into bytes
// nobody holds while the host is down is a loss too, not the end.

#include "app/core/app_lifecycle.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/mpv_player.h"
#include "app/player/player_screen.h"
#include "app/player/player_status_card.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/player_view.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

// Small gateway blocks: the gateway reads only three of them ahead.
RuntimePolicy smallBlocks() {
    return RuntimePolicy(Json::parse(R"({"runtime": {"app": {"tickMs": 50, "gatewayBlockKiB": 64}}})"));
}

QString text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Generous: CI runs this beside other end-to-end tests.
constexpr int kLongWait = 90000;

struct HostStopCase {
    const char* tag;
    const char* then;
    bool seekAhead;
};
// CTest runs each case in a process of its own, by the tags it is given;
// initTestCase fails when the two lists differ, so no case is left unrun.
constexpr HostStopCase kCases[] = {
    {"back_before_the_recovery", "back", false},
    {"kept_down_retried_once_back", "retry", false},
    {"seek_ahead_kept_down_retried_once_back", "retry", true},
    {"kept_down_seen_playing_on", "watch", false},
};

}  // namespace

class TestHostStop : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    std::vector<std::pair<QString, Json>> _events;
    std::vector<std::pair<QString, Json>> _marks;
    // Run once, as the mark that starts a recovery is written.
    std::function<void()> _onLoss;

    QList<Json> events(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : _events)
            if (n == name)
                out << props;
        return out;
    }

    QStringList recoveryOutcomes(size_t from) const {
        QStringList out;
        for (size_t i = from; i < _marks.size(); ++i)
            if (_marks[i].first == QLatin1String("stream_recovery"))
                out << text(_marks[i].second["outcome"]);
        return out;
    }

    // The marks since `from`, for a failure's message.
    QString marksSince(size_t from) const {
        QStringList out;
        for (size_t i = from; i < _marks.size(); ++i)
            out << _marks[i].first + QLatin1Char(' ') + QString::fromStdString(_marks[i].second.dump());
        return out.join(QLatin1Char('\n'));
    }

private slots:
    void initTestCase() {
        QStringList tags;
        for (const HostStopCase& c : kCases)
            tags << QString::fromLatin1(c.tag);
        QCOMPARE(tags.join(QLatin1Char(',')), QStringLiteral(ORVELLE_HOST_STOP_CASES));
        _clip = _dir.filePath(QStringLiteral("busy.mp4"));
        // A noisy picture keeps the bytes at about 1 MB a second, so what is
        // held ahead runs out a few seconds after the host stops. Most of it
        // is not the player's (it holds a second): the system's buffers of
        // the gateway's connection to it take up to 4 MiB on loopback, which
        // a calmer picture makes half a minute of play.
        const QStringList making =
            QStringLiteral(
                "-loglevel error -y -f lavfi -i testsrc2=s=320x240:d=60:r=25,noise=alls=40:allf=t "
                "-f lavfi -i sine=frequency=440:duration=60 -c:v libx264 -preset ultrafast -g 25 "
                "-pix_fmt yuv420p -c:a aac -shortest -movflags +faststart")
                .split(QLatin1Char(' '));
        QVERIFY(test::runTool(QStringLiteral("ffmpeg"), making + QStringList{_clip}));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        // Recovery acts only in front.
        _services->appLifecycle()->report(AppLifecycleState::resumed);
        _window = std::make_unique<QQuickWindow>();
        _window->resize(640, 360);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
        _services->analytics().setEventObserver(
            [this](const QString& name, const Json& props) { _events.emplace_back(name, props); });
        _services->metrics().setForward([this](const QString& name, const Json& props) {
            _marks.emplace_back(name, props);
            if (name == QLatin1String("playback_error") && _onLoss)
                std::exchange(_onLoss, nullptr)();
        });
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    void hostStopsMidPlay_data() {
        QTest::addColumn<QString>("then");
        QTest::addColumn<bool>("seekAhead");
        for (const HostStopCase& c : kCases)
            QTest::newRow(c.tag) << QString::fromLatin1(c.then) << c.seekAhead;
    }
    void hostStopsMidPlay() {
        QFETCH(QString, then);
        QFETCH(bool, seekAhead);
        test::FakeMediaServer host;
        test::MediaOptions options;
        options.contentType = "video/mp4";
        host.serveFile(QStringLiteral("/busy.mp4"), _clip, options);

        PlaybackSource source;
        source.location = host.url(QStringLiteral("/busy.mp4")).toString();
        // A page of its own: nothing resumes from an earlier row.
        source.pageUri = QUrl(QStringLiteral("https://video.example/watch/") + QTest::currentDataTag());
        source.kind = MediaKind::progressive;
        source.policy = smallBlocks();
        source.autoStart = true;
        auto screen = std::make_unique<PlayerScreen>(*_services, source, PlayerScreenOptions{});
        // The player too holds about a second ahead.
        screen->player().setPropertyText(QStringLiteral("cache-secs"), QStringLiteral("1"));
        screen->player().setPropertyText(QStringLiteral("demuxer-readahead-secs"), QStringLiteral("1"));
        screen->player().setPropertyText(QStringLiteral("demuxer-max-bytes"), QStringLiteral("262144"));
        auto view = test::showPlayerView(*_engine, *_window, screen.get());
        QVERIFY(view);
        QSignalSpy finished(screen.get(), &PlayerScreen::openFinished);
        QVERIFY(finished.wait(kLongWait));
        QVERIFY(screen->gatewayUrl());
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing() && screen->position() >= 2.0, kLongWait);
        const qsizetype reportsBefore = events("app_playback_failed").size();
        const size_t marksBefore = _marks.size();

        if (then == QLatin1String("back"))
            _onLoss = [&host] { host.restart(); };
        host.stop();
        if (seekAhead)
            screen->seekFromBar(40.0);
        QTRY_VERIFY2_WITH_TIMEOUT(screen->recovering() || !recoveryOutcomes(marksBefore).isEmpty(),
                                  qPrintable(marksSince(marksBefore)), kLongWait);
        QTRY_VERIFY2_WITH_TIMEOUT(!screen->recovering(), qPrintable(marksSince(marksBefore)), kLongWait);
        _onLoss = nullptr;
        QCOMPARE(events("app_playback_failed").size(), reportsBefore + 1);
        const Json report = events("app_playback_failed").last();
        QCOMPARE(text(report["errorName"]), QStringLiteral("network_error"));
        const QString recovery = text(report["recovery"]);

        if (then == QLatin1String("back")) {
            QVERIFY2(recovery == QLatin1String("self") || recovery == QLatin1String("reopened"),
                     qPrintable(recovery + QLatin1Char('\n') + marksSince(marksBefore)));
            QVERIFY(!screen->streamLost());
        } else {
            QCOMPARE(recovery, QStringLiteral("failed"));
            QVERIFY2(!text(report["recoveryStage"]).isEmpty(), report.dump().c_str());
            QVERIFY(screen->streamLost());
            QCOMPARE(screen->errorText(), UiText::playbackError());
            QQuickItem* banner = test::findItem(view.get(), QStringLiteral("errorBanner"));
            QVERIFY(banner);
            QTRY_VERIFY(banner->isVisible());
            // A page's stream that is lost sends the user back to the page.
            QCOMPARE(screen->statusCard()->buttonLabel(), UiText::backToPage());
            if (then == QLatin1String("retry") && !seekAhead)
                _window->grabWindow().save(
                    QDir::current().filePath(QStringLiteral("player_stream_lost.png")));

            host.restart();
            if (then == QLatin1String("retry")) {
                screen->_retryStream();
                QVERIFY(screen->recovering());
                QTRY_VERIFY2_WITH_TIMEOUT(!screen->recovering(), qPrintable(marksSince(marksBefore)),
                                          kLongWait);
                QCOMPARE(recoveryOutcomes(marksBefore).last(), QStringLiteral("reopened"));
            } else {
                // Nothing re-opens here: the player picks the stream up at
                // the user's seek.
                screen->seekFromBar(10.0);
                if (!screen->playing())
                    screen->playOrPause();
                QTRY_VERIFY2_WITH_TIMEOUT(!screen->streamLost(), qPrintable(marksSince(marksBefore)),
                                          kLongWait);
                QCOMPARE(recoveryOutcomes(marksBefore).last(), QStringLiteral("came_back"));
            }
            QVERIFY(!screen->streamLost());
            QVERIFY(screen->errorText().isEmpty());
            QTRY_VERIFY(!banner->isVisible());
            // Neither the retry nor the watch is another report.
            QCOMPARE(events("app_playback_failed").size(), reportsBefore + 1);
        }
        // Playback goes on, after a recovery from about where the host stopped.
        const double at = screen->position();
        if (then != QLatin1String("watch"))
            QVERIFY2(at > 1.0, qPrintable(QString::number(at)));
        QTRY_VERIFY2_WITH_TIMEOUT(screen->position() > at + 1.0, qPrintable(marksSince(marksBefore)),
                                  kLongWait);
        view.reset();
        screen->dispose();
    }
};

OV_TEST_GUI_MAIN(TestHostStop)
#include "test_host_stop.moc"
