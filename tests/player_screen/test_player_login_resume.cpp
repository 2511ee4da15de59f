// A sign-in asked for by the player, on real libmpv with the browser sign-in
// against the fake service: the gate, the report of how the resume went
// ("app_login_resume"), the replay of a video that ended or was paused in
// the background meanwhile, a screen closed during the sign-in, a cancelled
// or refused sign-in, a sign-in by another way and a sign-out while
// translating. The gate is timed on a clock the test moves, so the reported
// milliseconds are exact.

#include "app/auth/auth_service.h"
#include "app/core/app_lifecycle.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/player_screen.h"
#include "app/player/player_status_card.h"
#include "app/player/player_video_layer.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/playback_telemetry.h"
#include "tests/auth/fake_browser.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <qcorotask.h>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <algorithm>
#include <clocale>
#include <cmath>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kSeconds = 14;

QString text(const Json& value) {
    return QString::fromStdString(value.dump());
}

bool makeClip(const QString& path) {
    const QStringList args = {"-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              QStringLiteral("color=c=blue:s=160x90:d=%1:r=10").arg(kSeconds),
                              "-f",
                              "lavfi",
                              "-i",
                              QStringLiteral("sine=frequency=440:duration=%1").arg(kSeconds),
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-g",
                              "10",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-shortest",
                              path};
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

// Time that moves only when the test says so; it fires no timers.
class SteppedClock : public Clock {
public:
    qint64 now = 1'700'000'000'000;
    qint64 nowMs() const override { return now; }
    qint64 monotonicMs() const override { return now; }
    void singleShot(std::chrono::milliseconds, QObject*, std::function<void()>) override {}
};

// A translation that runs exactly while the user is signed in.
class SignedInTranslation : public PlayerTranslation {
public:
    explicit SignedInTranslation(AuthService& auth) : _auth(auth) {}
    int starts = 0;
    bool on = false;

    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource, double, QString) override {
        co_return QStringLiteral("media-login-resume");
    }
    QCoro::Task<TranslateState> start(PlayerOpenFacts, bool) override {
        ++starts;
        on = _auth.signedIn();
        co_return on ? TranslateState::on : TranslateState::needLogin;
    }
    void tick(bool, double) override {}
    std::optional<Cue> cueAt(double) const override { return std::nullopt; }
    std::optional<Cue> displayCueAt(double) const override { return std::nullopt; }
    bool windowReadyHere(std::int64_t) const override { return false; }
    bool running() const override { return on; }
    void dispose() override { on = false; }
    void stop() override {
        on = false;
        emit stateChanged(TranslateState::off);
    }

private:
    AuthService& _auth;
};

// The container's services, but the sign-in: a browser sign-in of the
// test's own against the fake service, and a lifecycle the test reports.
class SignInServices : public ScreenServices {
public:
    SignInServices(AppServices& app, AuthService& auth) : _app(app), _auth(auth) {}
    Metrics& metrics() const override { return _app.metrics(); }
    PreferencesStore& preferences() const override { return _app.preferences(); }
    AuthService& auth() const override { return _auth; }
    Analytics& analytics() const override { return _app.analytics(); }
    AppSettings& settings() const override { return _app.settings(); }
    Library& library() const override { return _app.library(); }
    AudioExtractor& extractor() const override { return _app.extractor(); }
    OfflineCaptions& offlineCaptions() const override { return _app.offlineCaptions(); }
    DemoSample& demoSample() override { return _app.demoSample(); }
    AppLifecycle* appLifecycle() const override { return &lifecycle; }
    nlohmann::ordered_json webConfig() const override { return _app.webConfig(); }
    WebSpeedPolicy speed() const override { return _app.speed(); }
    QString targetLanguage() const override { return _app.targetLanguage(); }
    bool canTranslate() const override { return _auth.signedIn(); }
    bool needsTargetLanguageChoice() const override { return false; }
    OvApiClient api() override { return _app.api(); }
    void readSituationCopy() override { _app.readSituationCopy(); }

    mutable AppLifecycle lifecycle;

private:
    AppServices& _app;
    AuthService& _auth;
};

}  // namespace

class TestPlayerLoginResume : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;
    // The container's own service: its events go here, not out.
    FakeService _home;
    std::unique_ptr<AppServices> _app;
    QQuickWindow _window;
    QQmlEngine _engine;
    // Every event the hub recorded, in order.
    QList<std::pair<QString, Json>> _events;

    // Per test.
    std::unique_ptr<FakeService> _fake;
    std::unique_ptr<FakeBrowser> _browser;
    SignInService _signIn;
    std::unique_ptr<AuthService> _auth;
    std::unique_ptr<SignInServices> _services;
    SteppedClock _clock;
    QStringList _snacks;
    std::unique_ptr<QQuickItem> _view;
    std::unique_ptr<PlayerScreen> _screen;
    SignedInTranslation* _translation = nullptr;

    // A playing screen, drawn in the window, waiting for a sign-in.
    bool openSignedOut() {
        PlayerScreenOptions o;
        o.clock = &_clock;
        o.showSnack = [this](const QString& text) { _snacks << text; };
        o.translation = [this](PlayerScreen&) -> std::unique_ptr<PlayerTranslation> {
            auto translation = std::make_unique<SignedInTranslation>(*_auth);
            _translation = translation.get();
            return translation;
        };
        _screen = std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(_clip), std::move(o));
        QSignalSpy finished(_screen.get(), &PlayerScreen::openFinished);
        QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerView.qml")));
        if (!component.isReady()) {
            qWarning().noquote() << component.errorString();
            return false;
        }
        _view.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"screen", QVariant::fromValue(_screen.get())}})));
        if (!_view) {
            qWarning().noquote() << component.errorString();
            return false;
        }
        _view->setParentItem(_window.contentItem());
        _view->setSize(_window.size());
        if (!_screen->sourcesSettled() && !finished.wait(30'000))
            return false;
        return _screen->translateState() == TranslateState::needLogin &&
               QTest::qWaitFor([this] { return _screen->playing() && _screen->position() > 0.2; }, 10'000);
    }

    void closeScreen() {
        _view.reset();
        if (_screen)
            _screen->dispose();
        _screen.reset();
    }

    QList<Json> events(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : _events)
            if (n == name)
                out << props;
        return out;
    }
    QList<Json> resumes() const { return events(QStringLiteral("app_login_resume")); }

    // Pauses the sign-in at the browser: nothing loads until `finishSignIn`.
    void holdBrowser() { _browser->idle = true; }
    // The held browser loads the sign-in page and comes back to the listener.
    void finishSignIn() {
        QVERIFY(!_browser->opened.isEmpty());
        for (const bool start : {true, false}) {
            const QString url =
                start ? _browser->opened.last().toString(QUrl::FullyEncoded) : _signIn.callback();
            QCoro::Task<FakeBrowser::Page> visiting = _browser->visit(url);
            const auto page = settle(visiting);
            QVERIFY2(page.value, qPrintable(describe(page.error)));
        }
    }
    bool seekAndWait(double seconds) {
        _screen->mpv()->seek(seconds);
        return QTest::qWaitFor([&] { return std::abs(_screen->position() - seconds) < 0.5; }, 10'000);
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is needed");
        std::setlocale(LC_NUMERIC, "C");
        _clip = _dir.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(_clip));
        qputenv("ORVELLE_SERVICE_ORIGIN", _home.baseUrl().toUtf8());
        _app = QCoro::waitFor(AppServices::create());
        QVERIFY(_app);
        Analytics::Observer forward = _app->analytics().eventObserver();
        _app->analytics().setEventObserver([this, forward](const QString& name, const Json& props) {
            _events.append({name, props});
            if (forward)
                forward(name, props);
        });
        _engine.addImportPath(QStringLiteral("qrc:/"));
        _window.resize(320, 180);
        _window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&_window));
    }

    void init() {
        _events.clear();
        _snacks.clear();
        _fake = std::make_unique<FakeService>();
        _signIn = SignInService();
        _signIn.script(*_fake);
        _browser = std::make_unique<FakeBrowser>();
        // The sign-in takes four seconds of the test's clock.
        _browser->visits = [this](const QString& location) {
            _clock.now += 4'000;
            return QStringList{location};
        };
        AuthService::Options options;
        options.store = std::make_unique<MemorySecureStore>(std::make_shared<MemoryStoreState>());
        options.openUrl = _browser->opener();
        options.focusWindow = [] {};
        _auth = std::make_unique<AuthService>(_fake->baseUrl(), HttpHeaders{}, std::move(options));
        _services = std::make_unique<SignInServices>(*_app, *_auth);
    }

    void cleanup() {
        closeScreen();
        _translation = nullptr;
        if (_auth->signingIn())
            _auth->cancelLogin();
        QTest::qWait(50);
        _services.reset();
        _auth.reset();
        _browser.reset();
        _fake.reset();
    }

    // Signing in while the video plays on in front: the translation starts,
    // one report says "continued" with the sign-in's milliseconds, and
    // playback is left alone. A second press during the sign-in does nothing.
    void signInWhilePlayingContinues() {
        QVERIFY(openSignedOut());
        holdBrowser();
        _screen->statusCard()->press();
        QTRY_VERIFY(_auth->signingIn());
        QCOMPARE(events(QStringLiteral("app_control")).size(), 1);
        QCOMPARE(text(events(QStringLiteral("app_control")).first()),
                 text(Json{{"action", "translate_gated"}, {"source", "local"}}));
        _clock.now += 1'000;
        _screen->videoLayer()->tapChip();
        _screen->signInToTranslate();
        _clock.now += 4'000;
        finishSignIn();
        QTRY_COMPARE(_screen->translateState(), TranslateState::on);
        QTRY_COMPARE(resumes().size(), 1);
        QCOMPARE(text(resumes().first()),
                 text(Json{{"source", "local"}, {"outcome", "continued"}, {"ms", 5'000}}));
        QCOMPARE(_translation->starts, 1);
        QVERIFY(_screen->playing());
        QVERIFY(_snacks.isEmpty());
        // Later changes of the service (the account arriving) report nothing more.
        QTest::qWait(300);
        QCOMPARE(resumes().size(), 1);
        QCOMPARE(_translation->starts, 1);
    }

    // The video ends during the sign-in: it starts again where it stood at
    // the gate, or from the start when that was in its last 10 s.
    void endedDuringSignInRestarts_data() {
        QTest::addColumn<double>("gateAt");
        QTest::addColumn<bool>("fromStart");
        QTest::newRow("early: at the gate") << 1.0 << false;
        QTest::newRow("in the last 10 s: from the start") << 5.0 << true;
    }
    void endedDuringSignInRestarts() {
        QFETCH(double, gateAt);
        QFETCH(bool, fromStart);
        QVERIFY(openSignedOut());
        QVERIFY(seekAndWait(gateAt));
        holdBrowser();
        // The video plays on, and a seek may still be landing: where it stood
        // at the gate is what the player reads as the sign-in starts, which
        // is here, with no event handled in between.
        const double stood = _screen->mpv()->position();
        const double restartAt = fromStart ? 0.0 : stood;
        _screen->signInToTranslate();
        QTRY_VERIFY(_auth->signingIn());
        QVERIFY(_screen->mpv()->playing());
        // Meanwhile the video plays to its end.
        _screen->mpv()->seek(kSeconds - 1.5);
        QTRY_VERIFY_WITH_TIMEOUT(_screen->mpv()->completed(), 15'000);
        QVERIFY(!_screen->playing());
        // Every position reported from here: the restart's first ones show
        // where it went, however late the checks below run on a slow machine.
        QList<double> positions;
        QObject listening;
        connect(_screen->mpv(), &MpvPlayer::positionChanged, &listening,
                [&positions](double at) { positions << at; });
        finishSignIn();
        QTRY_COMPARE(resumes().size(), 1);
        const Json report = resumes().first();
        QCOMPARE(report.value("outcome", std::string()), std::string("continued"));
        QCOMPARE(report.value("replay", std::string()), std::string("restarted"));
        QTRY_VERIFY(_screen->playing());
        QVERIFY(!_screen->mpv()->completed());
        const auto nearRestart = [restartAt](double at) {
            return at >= restartAt - 0.3 && at < restartAt + 1.5;
        };
        QVERIFY2(std::any_of(positions.begin(), positions.end(), nearRestart),
                 qPrintable(QString::number(_screen->position())));
        // The replayed playback has a report of its own, anchored where the
        // replay went: its seek counts, and the jump is no stall.
        QVERIFY(_screen->playbackTracker());
        QVERIFY2(std::abs(_screen->playbackTracker()->anchorPosition() - restartAt) < 0.01,
                 qPrintable(QString::number(_screen->playbackTracker()->anchorPosition())));
        closeScreen();
        const QList<Json> playbacks = events(QStringLiteral("app_playback"));
        QVERIFY(!playbacks.isEmpty());
        QCOMPARE(playbacks.last().value("endReason", std::string()), std::string("leave"));
        QCOMPARE(playbacks.last().value("seeks", -1), 1);
    }

    // Playing at the gate, then hidden and paused: once signed in and back in
    // front, playback resumes where it is. The replay waits for the front.
    void pausedInTheBackgroundResumesInFront() {
        QVERIFY(openSignedOut());
        holdBrowser();
        _screen->signInToTranslate();
        QTRY_VERIFY(_auth->signingIn());
        _clock.now += 500;
        _services->lifecycle.report(AppLifecycleState::hidden);
        _screen->playOrPause();
        QTRY_VERIFY(!_screen->playing());
        const double pausedAt = _screen->position();
        finishSignIn();
        QTRY_COMPARE(_screen->translateState(), TranslateState::on);
        QTest::qWait(300);
        QVERIFY(resumes().isEmpty());
        QVERIFY(!_screen->playing());
        _services->lifecycle.report(AppLifecycleState::resumed);
        QTRY_COMPARE(resumes().size(), 1);
        QCOMPARE(
            text(resumes().first()),
            text(Json{{"source", "local"}, {"outcome", "continued"}, {"ms", 500}, {"replay", "resumed"}}));
        QTRY_VERIFY(_screen->playing());
        QVERIFY(std::abs(_screen->position() - pausedAt) < 1.5);
    }

    // Paused by the user in front: no replay, the user's pause stands.
    void pausedInFrontStaysPaused() {
        QVERIFY(openSignedOut());
        holdBrowser();
        _screen->signInToTranslate();
        QTRY_VERIFY(_auth->signingIn());
        _screen->playOrPause();
        QTRY_VERIFY(!_screen->playing());
        finishSignIn();
        QTRY_COMPARE(resumes().size(), 1);
        QCOMPARE(text(resumes().first()),
                 text(Json{{"source", "local"}, {"outcome", "continued"}, {"ms", 0}}));
        QTest::qWait(300);
        QVERIFY(!_screen->playing());
    }

    // Closed during the sign-in: one report "left" once it lands, with the
    // milliseconds since the gate; a replay still waiting ends with the screen.
    void closedDuringSignInReportsLeft() {
        QVERIFY(openSignedOut());
        holdBrowser();
        _screen->signInToTranslate();
        QTRY_VERIFY(_auth->signingIn());
        _clock.now += 7'000;
        closeScreen();
        finishSignIn();
        QTRY_VERIFY(_auth->signedIn());
        QTRY_COMPARE(resumes().size(), 1);
        QCOMPARE(text(resumes().first()),
                 text(Json{{"source", "local"}, {"outcome", "left"}, {"ms", 7'000}}));
        QTest::qWait(300);
        QCOMPARE(resumes().size(), 1);
    }

    // A sign-in that does not land closes the gate (a refused one tells the
    // user); a sign-in by another way afterwards starts the translation
    // through the service's change and reports no resume.
    void unfinishedSignInClosesTheGate_data() {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QStringList>("snacks");
        QTest::newRow("cancelled") << false << QStringList();
        QTest::newRow("refused") << true << QStringList{UiText::signInFailed()};
    }
    void unfinishedSignInClosesTheGate() {
        QFETCH(bool, refused);
        QFETCH(QStringList, snacks);
        QVERIFY(openSignedOut());
        if (refused) {
            // The browser brings back a code the service does not know.
            _browser->visits = [](const QString& location) {
                QUrl url(location);
                QUrlQuery query(url);
                query.removeAllQueryItems(QStringLiteral("code"));
                query.addQueryItem(QStringLiteral("code"), QStringLiteral("code-unknown"));
                url.setQuery(query);
                return QStringList{url.toString(QUrl::FullyEncoded)};
            };
        } else {
            holdBrowser();
        }
        _screen->signInToTranslate();
        QTRY_VERIFY(_auth->signingIn());
        if (!refused)
            _auth->cancelLogin();
        QTRY_VERIFY(!_auth->signingIn());
        QTRY_COMPARE(_snacks, snacks);
        QCOMPARE(_screen->translateState(), TranslateState::needLogin);

        // Signed in by another way (the menu's entry, say).
        _browser->idle = false;
        _browser->visits = [](const QString& location) { return QStringList{location}; };
        QCoro::Task<LoginOutcome> signingIn = _auth->login();
        const auto outcome = settle(signingIn);
        QVERIFY2(outcome.value, qPrintable(describe(outcome.error)));
        QCOMPARE(*outcome.value, LoginOutcome::success);
        QTRY_COMPARE(_screen->translateState(), TranslateState::on);
        QTest::qWait(300);
        QVERIFY(resumes().isEmpty());
        QCOMPARE(_translation->starts, 1);
    }

    // Opening asks for the service's situation texts, without waiting.
    void openingReadsTheSituationTexts() {
        const int before = _home.count(QStringLiteral("/v1/situation-copy"));
        QVERIFY(openSignedOut());
        QTRY_VERIFY(_home.count(QStringLiteral("/v1/situation-copy")) > before);
        QVERIFY(!_home.requests(QStringLiteral("/v1/situation-copy"))
                     .last()
                     .queryValue(QStringLiteral("locale"))
                     .isEmpty());
    }

    // Signing out while translating stops the translation and waits for a
    // sign-in again; signing in again starts it.
    void signOutWhileTranslatingStops() {
        QVERIFY(openSignedOut());
        _screen->signInToTranslate();
        QTRY_COMPARE(_screen->translateState(), TranslateState::on);
        QVERIFY(_translation->running());
        QCoro::Task<SignOutResult> signingOut = _auth->logout();
        QVERIFY(settle(signingOut).value);
        QCOMPARE(_screen->translateState(), TranslateState::needLogin);
        QVERIFY(!_translation->running());
        QCoro::Task<LoginOutcome> signingIn = _auth->login();
        QCOMPARE(settle(signingIn).value, std::optional(LoginOutcome::success));
        QTRY_COMPARE(_screen->translateState(), TranslateState::on);
        // One report, for the gate of the first sign-in.
        QCOMPARE(resumes().size(), 1);
        // Nothing of the sign-in reached an event.
        for (const auto& [name, props] : _events) {
            const QByteArray text = QByteArray::fromStdString(props.dump());
            for (const QString& secret : {_signIn.token, _signIn.code, _fake->baseUrl(), _clip})
                QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(name + QStringLiteral(": ") + text));
        }
    }
};

OV_TEST_GUI_MAIN(TestPlayerLoginResume)
#include "test_player_login_resume.moc"
