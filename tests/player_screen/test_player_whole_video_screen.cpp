// The player screen with whole-video runs, on real libmpv drawn by PlayerView:
// a run of the same key attaches at open and the shell hears it is running;
// leaving a local file shows the notice and leaves the run working; a changed
// target language removes the run at the next attach; the run menu carries
// out only an answer the run still offers; the side panel is in the page.
// The runs are scripted stand-ins in the application's registry.

#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_side_panel.h"
#include "app/player/player_status_line.h"
#include "app/player/player_whole_video.h"
#include "app/player/source_picker.h"
#include "app/root/app_services.h"
#include "app/translation/whole_video_runs.h"
#include "ov_protocol/runtime_policy.h"
#include "tests/support/player_view.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <qcorotask.h>

using namespace orvelle;
using orvelle::test::findItem;
using namespace std::chrono_literals;

namespace {

const QString kMediaId = QStringLiteral("media-whole");

bool makeClip(const QString& path, int seconds) {
    const QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              QStringLiteral("color=c=blue:s=320x240:d=%1:r=25").arg(seconds), "-f", "lavfi", "-i",
                              QStringLiteral("sine=frequency=440:duration=%1").arg(seconds), "-c:v", "libx264",
                              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path};
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

// How often a translation was asked to start.
int startCalls = 0;

// A translation that names the media and runs nothing.
class NamingTranslation : public PlayerTranslation {
public:
    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource, double, QString) override { co_return kMediaId; }
    QCoro::Task<TranslateState> start(PlayerOpenFacts, bool) override {
        ++startCalls;
        co_return TranslateState::off;
    }
    void tick(bool, double) override {}
    std::optional<Cue> cueAt(double) const override { return std::nullopt; }
    std::optional<Cue> displayCueAt(double) const override { return std::nullopt; }
    bool windowReadyHere(std::int64_t) const override { return false; }
    bool running() const override { return false; }
    void dispose() override {}
};

// The same, running: as a session that started.
class RunningTranslation : public NamingTranslation {
public:
    bool running() const override { return true; }
};

struct Script {
    WholeVideoState state = WholeVideoState::running;
    double fraction = 0.3;
    bool pauseRequested = false;
    int pauses = 0;
    int resumes = 0;
    bool disposed = false;
};

class StandIn : public WholeVideoWork {
public:
    explicit StandIn(std::shared_ptr<Script> s) : _s(std::move(s)) {}
    WholeVideoState state() const override { return _s->state; }
    bool looping() const override { return _s->state == WholeVideoState::running; }
    bool pausing() const override { return _s->pauseRequested && looping(); }
    double fraction() const override { return _s->fraction; }
    WholeVideoProgress progress() const override {
        WholeVideoProgress p;
        p.state = _s->state;
        p.fraction = _s->fraction;
        p.pauseRequested = _s->pauseRequested;
        return p;
    }
    void pause() override {
        ++_s->pauses;
        _s->pauseRequested = true;
    }
    void resume() override {
        ++_s->resumes;
        _s->state = WholeVideoState::running;
    }
    void dispose() override { _s->disposed = true; }
    void listen(std::function<void()>) override {}

private:
    std::shared_ptr<Script> _s;
};

void click(QQuickWindow& window, QQuickItem* item) {
    QTest::mouseClick(&window, Qt::LeftButton, {}, item->mapToScene(item->boundingRect().center()).toPoint());
}

}  // namespace

class TestPlayerWholeVideoScreen : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    std::unique_ptr<AppServices> _services;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<QQmlEngine> _engine;
    int _exits = 0;
    QStringList _snacks;
    QList<bool> _running;

    PlayerScreenOptions options() {
        PlayerScreenOptions o;
        o.onExit = [this] { ++_exits; };
        o.window.setFullscreen = [](bool) {};
        o.window.setTitle = [](std::optional<QString>) {};
        o.showSnack = [this](const QString& text) { _snacks << text; };
        o.onWholeVideoRun = [this](bool running) { _running << running; };
        o.translation = [](PlayerScreen&) { return std::make_unique<NamingTranslation>(); };
        o.hideDelay = 60s;
        return o;
    }

    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        return orvelle::test::showPlayerView(*_engine, *_window, screen);
    }

    QString key() const {
        return playerWholeVideoKey(false, kMediaId, _services->settings().targetLanguage(), std::nullopt, std::nullopt);
    }

    std::shared_ptr<Script> addRun() {
        auto script = std::make_shared<Script>();
        _services->wholeVideoRuns()->add(WholeVideoRun(key(), std::make_unique<StandIn>(script), false,
                                                       QStringLiteral("group"), QStringLiteral("material"),
                                                       QStringLiteral("clip")));
        return script;
    }

    std::unique_ptr<PlayerScreen> open() {
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), options());
        QSignalSpy finished(screen.get(), &PlayerScreen::openFinished);
        _view = show(screen.get());
        if (!_view || !finished.wait(15000))
            return nullptr;
        return screen;
    }
    std::unique_ptr<QQuickItem> _view;

private slots:
    void initTestCase() {
        setUiLocale(QStringLiteral("zh-CN"), QString());
        _clip = _dir.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(_clip, 20));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services && _services->wholeVideoRuns());
        _window = std::make_unique<QQuickWindow>();
        _window->resize(1280, 800);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanup() {
        _view.reset();
        _services->wholeVideoRuns()->removeAll();
        _snacks.clear();
        _running.clear();
        _exits = 0;
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
        _services.reset();
    }

    // Opening the file attaches to its run; leaving shows the notice and
    // leaves at once; the run keeps working without the screen.
    void attachesAtOpenAndOutlivesTheScreen() {
        const std::shared_ptr<Script> script = addRun();
        std::unique_ptr<PlayerScreen> screen = open();
        QVERIFY(screen);
        QCOMPARE(screen->wholeVideo()->key(), std::optional<QString>(key()));
        QVERIFY(screen->wholeVideo()->run());
        QCOMPARE(_running, QList<bool>{true});

        screen->leave();
        QCOMPARE(_snacks, QStringList{UiText::wholeVideoContinuesInBackground()});
        QCOMPARE(_exits, 1);
        _view.reset();
        screen->dispose();
        QVERIFY((*_services->wholeVideoRuns())[key()]);
        QVERIFY(!script->disposed);
        QCOMPARE(_running.last(), false);
    }

    // A paused run does not hold the user back with the notice.
    void leavingWithAPausedRunSaysNothing() {
        addRun()->state = WholeVideoState::paused;
        std::unique_ptr<PlayerScreen> screen = open();
        QVERIFY(screen);
        screen->leave();
        QVERIFY(_snacks.isEmpty());
        QCOMPARE(_exits, 1);
    }

    // The key follows the target language: the old run is removed (and so
    // stopped) at the next attach, and none is attached for the new key.
    void changedTargetRemovesTheRun() {
        const std::shared_ptr<Script> script = addRun();
        const QString oldKey = key();
        std::unique_ptr<PlayerScreen> screen = open();
        QVERIFY(screen);
        QVERIFY(screen->wholeVideo()->run());
        AppSettings& settings = _services->settings();
        const QString target = settings.targetLanguage();
        settings.setTargetLanguage(target == QLatin1String("ja") ? QStringLiteral("ko") : QStringLiteral("ja"));
        screen->wholeVideo()->attach();
        QVERIFY(!(*_services->wholeVideoRuns())[oldKey]);
        QVERIFY(script->disposed);
        QVERIFY(!screen->wholeVideo()->run());
        QVERIFY(!screen->wholeVideo()->key());
        settings.setTargetLanguage(target);
    }

    // A translation that started again on its own for the new languages
    // takes the run of its new key: the old run is removed and stopped.
    void restartOnItsOwnTakesTheNewKey() {
        const std::shared_ptr<Script> script = addRun();
        const QString oldKey = key();
        PlayerScreenOptions o = options();
        o.translation = [](PlayerScreen&) { return std::make_unique<RunningTranslation>(); };
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        QSignalSpy finished(screen.get(), &PlayerScreen::openFinished);
        _view = show(screen.get());
        QVERIFY(_view && finished.wait(15000));
        QVERIFY(screen->wholeVideo()->run());
        AppSettings& settings = _services->settings();
        const QString target = settings.targetLanguage();
        settings.setTargetLanguage(target == QLatin1String("ja") ? QStringLiteral("ko") : QStringLiteral("ja"));
        emit screen->translation()->stateChanged(TranslateState::on);
        QVERIFY(!(*_services->wholeVideoRuns())[oldKey]);
        QVERIFY(script->disposed);
        QVERIFY(!screen->wholeVideo()->run());
        settings.setTargetLanguage(target);
    }

    // The menu's row pauses a running run; a run that paused while the menu
    // was open ignores the stale answer.
    void menuCarriesOutOnlyWhatIsStillOffered_data() {
        QTest::addColumn<bool>("pausedMeanwhile");
        QTest::addColumn<int>("pauses");
        QTest::newRow("still running") << false << 1;
        QTest::newRow("paused meanwhile") << true << 0;
    }
    void menuCarriesOutOnlyWhatIsStillOffered() {
        QFETCH(bool, pausedMeanwhile);
        QFETCH(int, pauses);
        const std::shared_ptr<Script> script = addRun();
        std::unique_ptr<PlayerScreen> screen = open();
        QVERIFY(screen);
        bool ended = false;
        QPointer<PlayerScreen> where(screen.get());
        spawn([](QPointer<PlayerScreen> where, bool* ended) -> QCoro::Task<> {
            auto showing = where->wholeVideo()->openMenu();
            co_await std::move(showing);
            *ended = true;
        }(where, &ended), "test menu");
        QQuickItem* row = nullptr;
        QTRY_VERIFY((row = findItem(_window->contentItem(), QStringLiteral("wholeVideoAction"))) && row->height() > 0);
        QCOMPARE(findItem(_window->contentItem(), QStringLiteral("wholeVideoRow"))->property("text").toString(),
                 UiText::wholeVideoRowText(StandIn(script).progress(), wholeVideoLeadText(0)));
        if (pausedMeanwhile)
            script->state = WholeVideoState::paused;
        click(*_window, row);
        QTRY_VERIFY(ended);
        QCOMPARE(script->pauses, pauses);
        QCOMPARE(script->resumes, 0);
    }

    // A source choice stops translation and starts it again when the
    // attached run was running, even without a session; a paused run does
    // not count.
    void sourceChoiceRestartsForARunningRun_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("starts");
        QTest::newRow("running run") << true << 1;
        QTest::newRow("paused run") << false << 0;
    }
    void sourceChoiceRestartsForARunningRun() {
        QFETCH(bool, running);
        QFETCH(int, starts);
        addRun()->state = running ? WholeVideoState::running : WholeVideoState::paused;
        PlayerScreenOptions o = options();
        bool asked = false;
        o.showSourcePicker = [&asked](QQuickItem*, QList<SourcePickerRow> rows) -> QCoro::Task<std::optional<int>> {
            asked = true;
            // The audio, the only row without a file.
            for (int i = 0; i < rows.size(); ++i)
                if (rows[i].kind == SourceRowKind::audio)
                    co_return i;
            co_return std::nullopt;
        };
        auto screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        // Without a sound device libmpv would drop the audio track it selected.
        screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        QSignalSpy finished(screen.get(), &PlayerScreen::openFinished);
        _view = show(screen.get());
        QVERIFY(_view && finished.wait(15000));
        QTRY_VERIFY(screen->sourcesSettled());
        QVERIFY(screen->wholeVideo()->run());
        QVERIFY(!screen->translation()->session());
        QTest::qWait(200);  // whatever the open itself started
        const int before = startCalls;
        const int generation = screen->startGeneration();
        screen->showSourcePicker();
        QTRY_VERIFY(asked);
        // Stopped for the switch in any case.
        QTRY_VERIFY(screen->startGeneration() > generation);
        QTest::qWait(200);
        QCOMPARE(startCalls - before, starts);
        QCOMPARE(screen->mediaId(), std::optional<QString>(kMediaId));
    }

    // A page video whose server never answers: once the connect time has
    // passed, the status line says the open is slow.
    void slowOpenShowsOnTheStatusLine() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        PlaybackSource source;
        source.location = QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(silent.serverPort());
        source.pageUri = QUrl(QStringLiteral("https://video.example/watch/1"));
        source.kind = MediaKind::progressive;
        source.policy = RuntimePolicy(nlohmann::ordered_json::parse("{\"runtime\": {\"app\": {\"connectMs\": 300}}}"));
        source.autoStart = false;
        auto screen = std::make_unique<PlayerScreen>(*_services, source, options());
        _view = show(screen.get());
        QVERIFY(_view);
        QVERIFY(!screen->openSlow());
        QTRY_VERIFY_WITH_TIMEOUT(screen->openSlow(), 10'000);
        QCOMPARE(screen->statusLine()->value().text, std::optional<QString>(UiText::openSlow()));
        _view.reset();
        screen->dispose();
    }

    // The page holds the side panel with the status line; signed out it
    // offers no whole-video action.
    void sidePanelIsInThePage() {
        std::unique_ptr<PlayerScreen> screen = open();
        QVERIFY(screen);
        auto* panel = qobject_cast<PlayerSidePanel*>(findItem(_view.get(), QStringLiteral("sidePanel")));
        QVERIFY(panel);
        QVERIFY(panel->panel());
        QVERIFY(findItem(panel, QStringLiteral("desktopSubtitlePanel")));
        QVERIFY(!screen->statusLine()->value().actionLabel);
        // The open's last reads end with the screen.
        screen->dispose();
        QTRY_COMPARE(screen->tasks().runningCount(), 0);
    }
};

OV_TEST_GUI_MAIN(TestPlayerWholeVideoScreen)
#include "test_player_whole_video_screen.moc"
