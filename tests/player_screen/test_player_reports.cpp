// What the player screen reports about its use, on real libmpv drawn by
// PlayerView: the control events of its controls, the friction session's
// spans per translation attempt, the export's attempt and the cue-drawn
// reports of the caption feed.

#include "app/auth/auth_service.h"
#include "app/captions/caption_setting_values.h"
#include "app/captions/caption_style.h"
#include "app/core/store/app_settings.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/desktop_player_page.h"
#include "app/player/desktop_subtitle_panel.h"
#include "app/player/player_screen.h"
#include "app/player/player_side_panel.h"
#include "app/player/undecodable_video.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/ui_friction.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "tests/support/player_view.h"
#include "tests/support/test_main.h"

#include <qcorotask.h>
#include <QDir>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>

using namespace orvelle;
using orvelle::test::waitOpened;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

bool makeClip(const QString& path, int seconds) {
    const QStringList args = {"-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              QStringLiteral("color=c=blue:s=320x240:d=%1:r=25").arg(seconds),
                              "-f",
                              "lavfi",
                              "-i",
                              QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-g",
                              "25",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-shortest",
                              path};
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

QString text(const Json& props, const char* key) {
    return props.is_object() && props.contains(key) && props[key].is_string()
               ? QString::fromStdString(props[key].get<std::string>())
               : QString();
}

// A translation that starts at once, runs under an attempt report of the
// hub (which the test may replace) and answers a cue a second long at every
// whole second; `session` is what it names as its running session.
class AttemptTranslation : public PlayerTranslation {
public:
    explicit AttemptTranslation(Analytics& hub) : _hub(hub) {}

    std::shared_ptr<TranslateAttempt> current;
    TranslationSession* live = nullptr;
    bool disposed = false;
    int starts = 0;

    void newAttempt() { current = _hub.startAttempt(QStringLiteral("local"), false, std::nullopt); }

    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource, double, QString) override {
        co_return QStringLiteral("media-under-test");
    }
    QCoro::Task<TranslateState> start(PlayerOpenFacts, bool) override {
        ++starts;
        newAttempt();
        co_return TranslateState::on;
    }
    void tick(bool, double) override {}
    std::optional<Cue> cueAt(double p) const override { return cueFor(p); }
    std::optional<Cue> displayCueAt(double p) const override { return cueFor(p); }
    bool windowReadyHere(std::int64_t) const override { return true; }
    bool running() const override { return !disposed; }
    TranslationSession* session() const override { return live; }
    TranslateAttempt* attempt() const override { return current.get(); }
    void abandonAttempt(const QString& reason) override {
        if (current)
            current->abandon(reason);
    }
    void dispose() override { disposed = true; }

private:
    static std::optional<Cue> cueFor(double p) {
        Cue cue;
        cue.start = std::floor(p);
        cue.end = cue.start + 1;
        cue.text = QStringLiteral("cue %1").arg(int(cue.start));
        return cue;
    }
    Analytics& _hub;
};

}  // namespace

class TestPlayerReports : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    std::vector<std::pair<QString, Json>> _events;
    Analytics::Observer _previous;

    PlayerScreenOptions options(AttemptTranslation** fake = nullptr) {
        PlayerScreenOptions o;
        o.window.setFullscreen = [](bool) {};
        o.window.setTitle = [](std::optional<QString>) {};
        o.hideDelay = 60s;
        if (fake) {
            o.translation = [this, fake](PlayerScreen&) {
                auto t = std::make_unique<AttemptTranslation>(_services->analytics());
                *fake = t.get();
                return t;
            };
        }
        return o;
    }

    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

    // Signed out, the screen waits for a sign-in: the translation turns on by itself here.
    static void turnOn(AttemptTranslation& fake) {
        fake.newAttempt();
        emit fake.stateChanged(TranslateState::on);
    }

    struct Translating {
        std::unique_ptr<PlayerScreen> screen;
        std::unique_ptr<QQuickItem> view;
        AttemptTranslation* fake = nullptr;
    };

    // The clip opened in a shown screen with the translation on; nothing,
    // with the reason logged, when it did not get there.
    std::optional<Translating> openTranslating() {
        Translating t;
        t.screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options(&t.fake));
        t.view = show(t.screen.get());
        if (!t.view || !waitOpened(*t.screen)) {
            qWarning("the screen did not open its clip");
            return std::nullopt;
        }
        turnOn(*t.fake);
        if (t.screen->translateState() != TranslateState::on) {
            qWarning("the translation did not turn on");
            return std::nullopt;
        }
        return t;
    }

    std::vector<Json> events(const QString& name) const {
        std::vector<Json> out;
        for (const auto& [event, props] : _events) {
            if (event == name)
                out.push_back(props);
        }
        return out;
    }

    std::vector<Json> controls(const QString& action) const {
        std::vector<Json> out;
        for (const Json& props : events(QStringLiteral("app_control"))) {
            if (text(props, "action") == action)
                out.push_back(props);
        }
        return out;
    }

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(_clip, 20));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        Analytics& analytics = _services->analytics();
        _previous = analytics.eventObserver();
        analytics.setEventObserver([this](const QString& name, const Json& props) {
            if (_previous)
                _previous(name, props);
            _events.emplace_back(name, props);
        });
        _window = std::make_unique<QQuickWindow>();
        _window->resize(960, 540);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        _services->analytics().setEventObserver(_previous);
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // Every control of the screen sends "app_control" with its option and
    // the running attempt; a caption setting carries its value from the
    // service's presets.
    void controlsSendTheControlEvent() {
        auto opened = openTranslating();
        QVERIFY(opened);
        auto& [screen, view, fake] = *opened;
        const QString attempt = fake->current->attempt();

        struct Use {
            QString action;
            QString option;
            std::function<void()> run;
        };
        PlayerScreen* s = screen.get();
        const std::vector<Use> uses = {
            {"seek", "key", [s] { s->seekBy(5, QStringLiteral("key")); }},
            {"seek", "bar", [s] { s->seekFromBar(3); }},
            {"aspect", "fill", [s] { s->applyFitName(QStringLiteral("fill")); }},
            {"speed", "1.5", [s] { s->applySpeed(1.5); }},
            {"panel_toggle", "key", [s] { s->page()->toggleDesktopPanel(QStringLiteral("key")); }},
            {"caption_setting", "preset",
             [s] { s->control(QStringLiteral("caption_setting"), QStringLiteral("preset")); }},
            {"caption_setting", "size",
             [s] { s->control(QStringLiteral("caption_setting"), QStringLiteral("size")); }},
        };
        for (const Use& use : uses) {
            const size_t before = controls(use.action).size();
            use.run();
            const std::vector<Json> sent = controls(use.action);
            QVERIFY2(sent.size() == before + 1, qPrintable(use.action + QLatin1Char(' ') + use.option));
            const Json& last = sent.back();
            QCOMPARE(text(last, "option"), use.option);
            QCOMPARE(text(last, "attempt"), attempt);
            QCOMPARE(text(last, "source"), QStringLiteral("local"));
        }
        const Json preset = controls(QStringLiteral("caption_setting")).front();
        const QString presetName = matchingCaptionPreset(CaptionStyle::fromSettings(_services->settings()),
                                                         _services->captionPresets())
                                       .value_or(QString());
        QCOMPARE(text(preset, "choice"), presetName);
        const Json size = controls(QStringLiteral("caption_setting")).back();
        QCOMPARE(size.value("level", -1), _services->settings().captionFontSize());

        view.reset();
        screen->dispose();
    }

    // Two taps on the chip in quick succession are a "tapAgain" of the
    // friction session; the counts belong to the running attempt, and a new
    // attempt sends the old span's report at the next count and starts a new span.
    void frictionFollowsTheAttempt() {
        auto opened = openTranslating();
        QVERIFY(opened);
        auto& [screen, view, fake] = *opened;
        const QString first = fake->current->attempt();
        UiFriction* friction = screen->friction();
        QVERIFY(friction);

        // The chip's action (the caption panel) runs after the count.
        screen->videoLayer()->tapChip();
        screen->videoLayer()->tapChip();
        QCOMPARE(friction->count(QStringLiteral("tapAgain")), 1);
        QCOMPARE(friction->attempt(), std::optional<QString>(first));
        const QString firstSpan = friction->span();

        const size_t reports = events(QStringLiteral("app_ui_friction")).size();
        fake->newAttempt();
        const QString second = fake->current->attempt();
        QVERIFY(second != first);
        screen->videoLayer()->tapChip();
        const std::vector<Json> sent = events(QStringLiteral("app_ui_friction"));
        QCOMPARE(sent.size(), reports + 1);
        QCOMPARE(text(sent.back(), "attempt"), first);
        QCOMPARE(text(sent.back(), "span"), firstSpan);
        QCOMPARE(sent.back().value("tapAgain", 0), 1);
        QCOMPARE(friction->attempt(), std::optional<QString>(second));
        QVERIFY(friction->span() != firstSpan);

        view.reset();
        screen->dispose();
    }

    // The docked panel's export controls tag the export's control event
    // with the session's attempt.
    void exportCarriesTheAttempt() {
        auto opened = openTranslating();
        QVERIFY(opened);
        auto& [screen, view, fake] = *opened;

        const DesktopSubtitlePanel::Inputs inputs = playerSidePanelInputs(*screen, nullptr, nullptr);
        QVERIFY(inputs.attempt);
        const std::optional<ControlAttempt> tagged = inputs.attempt();
        QVERIFY(tagged);
        QCOMPARE(tagged->id, fake->current->attempt());
        QCOMPARE(tagged->source, QStringLiteral("local"));

        view.reset();
        screen->dispose();
    }

    // A start asked for before the open has settled the caption sources
    // does nothing: the end of the open decides.
    void noStartBeforeTheSourcesSettle() {
        AttemptTranslation* fake = nullptr;
        // Not shown yet: the open waits for the video view.
        auto screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options(&fake));
        QVERIFY(fake);
        QVERIFY(!screen->sourcesSettled());
        screen->startTranslationByUser();
        QTest::qWait(50);
        QCOMPARE(fake->starts, 0);
        QCOMPARE(screen->translateState(), TranslateState::preparing);

        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        screen->startTranslationByUser();
        QTRY_COMPARE(fake->starts, 1);
        view.reset();
        screen->dispose();
    }

    // Another playback error while a picture decoder failure settles is
    // reported with its own category, and still counts once the picture
    // turns out to be there after all; the file's end that names no cause
    // is the decoder failure's.
    void otherErrorsCountWhileADecoderFailureSettles() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        QTRY_VERIFY_WITH_TIMEOUT(screen->player().width() > 0, 10000);
        const auto failures = [this](const QString& errorName) {
            int n = 0;
            for (const Json& props : events(QStringLiteral("app_playback_failed")))
                n += text(props, "errorName") == errorName;
            return n;
        };
        const QString decoder = QStringLiteral("Could not initialize a decoder for the video.");
        QVERIFY(isVideoDecoderInitError(mpvErrorCategory(decoder, QStringLiteral("vd"))));
        const QString other = QStringLiteral("Error while decoding frame!");
        const QString category = mpvErrorCategory(other, std::nullopt);
        QVERIFY(!isVideoDecoderInitError(category));

        emit screen->player().logMessage(QStringLiteral("vd"), QStringLiteral("error"), decoder);
        emit screen->player().error(other);
        // libmpv's end of the file, which names no cause, belongs to the decoder failure.
        const QString end = QStringLiteral("something happened");
        QCOMPARE(mpvErrorCategory(end, std::nullopt), QStringLiteral("mpv_error"));
        emit screen->player().error(end);
        QTRY_COMPARE_WITH_TIMEOUT(failures(category), 1, 5000);
        // The picture is there: the decoder failure settles without a report.
        QTest::qWait(1000);
        QCOMPARE(failures(mpvErrorCategory(decoder, QStringLiteral("vd"))), 0);
        QCOMPARE(failures(category), 1);
        QCOMPARE(failures(QStringLiteral("mpv_error")), 0);
        QVERIFY(!screen->pictureUndecodable());
        QVERIFY(screen->errorText().isEmpty());
        view.reset();
        screen->dispose();
    }

    // The cue at the playhead reaches the attempt while the captions are
    // hidden: its first cue is reported.
    void hiddenCaptionsStillReportTheCue() {
        auto opened = openTranslating();
        QVERIFY(opened);
        auto& [screen, view, fake] = *opened;

        RouteGate gate;
        TranslationSession::Config config;
        config.mediaId = QStringLiteral("media-under-test");
        config.mediaSource = _clip;
        config.duration = 20;
        config.routeGroup = config.mediaId;
        config.targetLanguage = QStringLiteral("en");
        config.routeGate = &gate;
        TranslationSession session(_services->api(), &_services->extractor(), _services->metrics(), config);
        screen->pauseByApp();
        screen->toggleCaptions();
        QVERIFY(screen->captionsHidden());
        fake->newAttempt();
        fake->live = &session;
        const QString attempt = fake->current->attempt();
        screen->player().seek(4.5);
        const auto firstCues = [&] {
            int n = 0;
            for (const Json& props : events(QStringLiteral("app_first_cue")))
                n += text(props, "attempt") == attempt;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(firstCues(), 1, 5000);
        QVERIFY(!screen->cueVisible());

        fake->live = nullptr;
        view.reset();
        screen->dispose();
        session.dispose();
    }

    // The tear-down ends the attempt as "leave", then its viewing, which
    // sends the friction counts made so far, then the playback report.
    void tearDownInOrder() {
        auto opened = openTranslating();
        QVERIFY(opened);
        auto& [screen, view, fake] = *opened;
        screen->videoLayer()->tapChip();
        screen->videoLayer()->tapChip();
        const size_t from = _events.size();
        view.reset();
        screen->dispose();
        QStringList order;
        for (size_t i = from; i < _events.size(); ++i) {
            const auto& [name, props] = _events[i];
            if (name == QLatin1String("app_translate_abandon"))
                order << name + QLatin1Char(':') + text(props, "reason");
            else if (name == QLatin1String("app_playback"))
                order << name + QLatin1Char(':') + text(props, "endReason");
            else if (name == QLatin1String("app_ui_friction"))
                order << name;
        }
        QCOMPARE(order,
                 (QStringList{"app_translate_abandon:leave", "app_ui_friction", "app_playback:leave"}));
    }

    // A new sign-in session makes a source choice made under the old one
    // stale; a running translation stops as "stop", and signed out the
    // screen waits for a sign-in. Runs last: the container reacts too.
    void sessionChangeStops_data() {
        QTest::addColumn<bool>("running");
        QTest::newRow("translating") << true;
        QTest::newRow("not translating") << false;
    }
    void sessionChangeStops() {
        QFETCH(bool, running);
        AttemptTranslation* fake = nullptr;
        auto screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options(&fake));
        auto view = show(screen.get());
        QVERIFY(view);
        QVERIFY(waitOpened(*screen));
        QString attempt;
        if (running) {
            turnOn(*fake);
            attempt = fake->current->attempt();
        }
        const int starts = screen->startGeneration();
        const int languages = screen->languageGeneration();
        const size_t from = _events.size();
        emit _services->auth().sessionChangesChanged();
        QVERIFY(screen->startGeneration() > starts);
        QVERIFY(screen->languageGeneration() > languages);
        QCOMPARE(screen->translateState(), TranslateState::needLogin);
        QStringList abandoned;
        for (size_t i = from; i < _events.size(); ++i)
            if (_events[i].first == QLatin1String("app_translate_abandon"))
                abandoned << text(_events[i].second, "attempt") + QLatin1Char(':') +
                                 text(_events[i].second, "reason");
        QCOMPARE(abandoned, running ? QStringList{attempt + QStringLiteral(":stop")} : QStringList());
        view.reset();
        screen->dispose();
        // The open's last reads end with the screen.
        QTRY_COMPARE(screen->tasks().runningCount(), 0);
    }
};

OV_TEST_GUI_MAIN(TestPlayerReports)
#include "test_player_reports.moc"
