// The whole program signed out, end to end: the host's window and channels
// with App started in process, against the fake Orvelle service, a Secret
// Service holding no token, and a browser (a shell script around curl) that
// follows the sign-in page to the loopback listener. The player's status card
// is drawn over the window and its "登录 / 注册" button really clicked. One
// start of the program goes through, in order:
// - the click signs in, the translation starts, and the events endpoint gets
//   one "app_login_resume" with "local", "continued" and the milliseconds;
// - signing out while translating stops it and shows "登录后翻译";
// - a cancelled sign-in, then a sign-in by another way: translation starts,
//   and no resume is reported;
// - a short video that ends during the sign-in restarts where it stood at
//   the gate ("restarted");
// - a player closed before the sign-in lands reports "left".

#include "app/auth/auth_service.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_status_card.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "tests/auth/sign_in_service.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kLongSeconds = 40;
constexpr int kShortSeconds = 14;
const QString kToken = QStringLiteral("tok-e2e-resume-83d2");
const QString kTarget = QStringLiteral("fr");

}  // namespace

class TestE2eLoginResume : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _long, _short;
    // While this file exists the browser waits; with "drop" it then gives up.
    QString _hold, _drop;
    FakeService _fake;
    FakeJobService _jobs{_fake};
    SignInService _signIn;
    QList<Json> _events;
    std::unique_ptr<HostedApp> _app;
    AppServices* _services = nullptr;
    std::unique_ptr<QQuickItem> _card;

    PlayerScreen* shownScreen(const QString& path) const {
        for (QQuickItem* view : findItems(_app->window.contentItem(), QStringLiteral("playerView"))) {
            auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen"));
            if (screen && !screen->disposed() && screen->source().location == path)
                return screen;
        }
        return nullptr;
    }

    // The player the shell shows for `path`, signed out and playing.
    PlayerScreen* open(const QString& path) {
        // The card goes with the screen it shows.
        _card.reset();
        _app->host.openFiles({path});
        PlayerScreen* found = nullptr;
        QTest::qWaitFor(
            [&] {
                found = shownScreen(path);
                return found && found->translateState() == TranslateState::needLogin && found->playing();
            },
            60'000);
        return found && found->playing() ? found : nullptr;
    }

    // The player's status card, drawn over the window in App's own engine.
    bool showCard(PlayerScreen* screen) {
        _card.reset();
        QQuickItem* view = findItem(_app->window.contentItem(), "playerView");
        QQmlEngine* engine = view ? qmlEngine(view) : nullptr;
        if (!engine)
            return false;
        QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Orvelle/player/StatusCard.qml")));
        _card.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"card", QVariant::fromValue(screen->statusCard())}})));
        if (!_card) {
            qWarning().noquote() << component.errorString();
            return false;
        }
        _card->setParentItem(_app->window.contentItem());
        _card->setZ(1000);
        _card->setPosition(QPointF(40, 200));
        _card->setWidth(420);
        return true;
    }

    // A real click on the card's "登录 / 注册".
    bool clickSignIn() {
        QQuickItem* button = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                button = findItem(_card.get(), "statusCardButton");
                return button && button->isVisible() && button->width() > 0 &&
                       button->property("text").toString() == UiText::signIn();
            },
            10'000);
        if (!shown)
            return false;
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(&_app->window, Qt::LeftButton, {}, centre.toPoint());
        return QTest::qWaitFor([this] { return _services->auth().signingIn() || _services->auth().signedIn(); },
                               10'000);
    }

    void signOut() {
        QCoro::Task<SignOutResult> signingOut = _services->auth().logout();
        QVERIFY(settle(signingOut).value);
        QVERIFY(!_services->auth().signedIn());
    }

    bool hold(bool on) {
        QFile file(_hold);
        return on ? file.open(QIODevice::WriteOnly) : (!file.exists() || file.remove());
    }

    // The resume reports the service has received so far.
    QList<Json> resumes() {
        QCoro::Task<> flushing = _services->analytics().flush();
        settleVoid(flushing);
        QList<Json> out;
        for (const Json& event : std::as_const(_events))
            if (event.value("n", std::string()) == "app_login_resume")
                out << event.value("p", Json::object());
        return out;
    }

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() &&
                           !QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty(),
                       "ffmpeg and curl are needed");
        _long = _dir.filePath(QStringLiteral("long talk.mp4"));
        QVERIFY(makeTrackVideo(_long, kLongSeconds, true));
        _short = _dir.filePath(QStringLiteral("short clip.mp4"));
        QVERIFY(makeTrackVideo(_short, kShortSeconds, true));

        // ---- the browser: the sign-in page, its redirect, the listener
        _hold = _dir.filePath(QStringLiteral("hold"));
        _drop = _dir.filePath(QStringLiteral("drop"));
        const QString browser = _dir.filePath(QStringLiteral("browser.sh"));
        {
            QFile script(browser);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\n"
                                        "while [ -e '%1' ]; do sleep 0.1; done\n"
                                        "[ -e '%2' ] && exit 0\n"
                                        "exec curl -s -L --max-time 20 -o /dev/null \"$1\"\n")
                             .arg(_hold, _drop)
                             .toUtf8());
            script.close();
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        qputenv("BROWSER", browser.toUtf8());

        // ---- the service: sign-in, jobs and the events endpoint
        _signIn.token = kToken;
        _signIn.script(_fake);
        _jobs.requireToken(kToken);
        recordEvents(_fake, _events);
        qputenv("ORVELLE_SERVICE_ORIGIN", _fake.baseUrl().toUtf8());

        // ---- the program, signed out, its target language chosen
        _app = std::make_unique<HostedApp>();
        QVERIFY(_app->start());
        _services = _app->shownServices();
        QVERIFY(_services);
        QVERIFY(!_services->auth().signedIn());
        _services->settings().setTargetLanguage(kTarget);
    }

    void cleanupTestCase() {
        _card.reset();
        hold(false);
        HostedApp::end(_app);
    }

    void clickSignsInAndTranslates() {
        PlayerScreen* screen = open(_long);
        QVERIFY(screen);
        QVERIFY(showCard(screen));
        QVERIFY(clickSignIn());
        QTRY_VERIFY_WITH_TIMEOUT(_services->auth().signedIn(), 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::on, 10'000);
        QVERIFY(screen->translation()->running());
        QTRY_VERIFY_WITH_TIMEOUT(!resumes().isEmpty(), 20'000);
        const QList<Json> sent = resumes();
        QCOMPARE(sent.size(), 1);
        const Json& report = sent.first();
        QCOMPARE(report.value("source", std::string()), std::string("local"));
        QCOMPARE(report.value("outcome", std::string()), std::string("continued"));
        QVERIFY(report.contains("ms") && report["ms"].is_number_integer());
        QVERIFY(report["ms"].get<std::int64_t>() >= 0 && report["ms"].get<std::int64_t>() < 60'000);
        QVERIFY(!report.contains("replay"));
        QVERIFY(screen->playing());
    }

    void signOutWhileTranslatingStops() {
        PlayerScreen* screen = shownScreen(_long);
        QVERIFY(screen && screen->translation()->running());
        signOut();
        QCOMPARE(screen->translateState(), TranslateState::needLogin);
        QVERIFY(!screen->translation()->running());
        QCOMPARE(findItem(_card.get(), "statusCardText")->property("text").toString(), UiText::loginToTranslate());
    }

    void cancelledThenSignedInAnotherWay() {
        PlayerScreen* screen = shownScreen(_long);
        QVERIFY(screen);
        const qsizetype before = resumes().size();
        QVERIFY(hold(true));
        QVERIFY(clickSignIn());
        QVERIFY(_services->auth().signingIn());
        // The library's "取消登录".
        _services->auth().cancelLogin();
        QFile(_drop).open(QIODevice::WriteOnly);
        QVERIFY(hold(false));
        QTRY_VERIFY(!_services->auth().signingIn());
        QTest::qWait(500);  // the held browser gives up
        QVERIFY(QFile::remove(_drop));
        QCOMPARE(screen->translateState(), TranslateState::needLogin);

        // The menu bar's sign-in: the service's change starts the translation.
        QCoro::Task<LoginOutcome> signingIn = _services->auth().login();
        QCOMPARE(settle(signingIn).value, std::optional(LoginOutcome::success));
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::on, 10'000);
        QTest::qWait(500);
        QCOMPARE(resumes().size(), before);
    }

    void shortVideoEndedDuringSignInRestarts() {
        signOut();
        PlayerScreen* screen = open(_short);
        QVERIFY(screen);
        QVERIFY(showCard(screen));
        QTRY_VERIFY_WITH_TIMEOUT(screen->position() > 1.0, 10'000);
        const qsizetype before = resumes().size();
        QVERIFY(hold(true));
        QVERIFY(clickSignIn());
        const double gate = screen->position();
        screen->mpv()->seek(kShortSeconds - 1.5);
        QTRY_VERIFY_WITH_TIMEOUT(screen->mpv()->completed(), 15'000);
        QVERIFY(hold(false));
        QTRY_VERIFY_WITH_TIMEOUT(resumes().size() == before + 1, 30'000);
        const Json report = resumes().last();
        QCOMPARE(report.value("outcome", std::string()), std::string("continued"));
        QCOMPARE(report.value("replay", std::string()), std::string("restarted"));
        QTRY_VERIFY(screen->playing());
        // Back at the gate and playing on from it (a slow machine may have
        // played a few seconds by now), far from where the video ended.
        const double at = screen->position();
        QVERIFY2(at > gate - 0.5 && at < gate + 4.0, qPrintable(QStringLiteral("%1 after a gate at %2").arg(at).arg(gate)));
    }

    void closedBeforeSignInReportsLeft() {
        signOut();
        PlayerScreen* screen = shownScreen(_short);
        QVERIFY(screen);
        QTRY_COMPARE(screen->translateState(), TranslateState::needLogin);
        const qsizetype before = resumes().size();
        QVERIFY(hold(true));
        QVERIFY(clickSignIn());
        _card.reset();
        QPointer<PlayerScreen> closing(screen);
        screen->backToLibrary();
        QTRY_VERIFY(!closing || closing->disposed());
        QVERIFY(hold(false));
        QTRY_VERIFY_WITH_TIMEOUT(_services->auth().signedIn(), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(resumes().size() == before + 1, 20'000);
        const Json report = resumes().last();
        QCOMPARE(report.value("source", std::string()), std::string("local"));
        QCOMPARE(report.value("outcome", std::string()), std::string("left"));
        QVERIFY(report.contains("ms"));
        QVERIFY(!report.contains("replay"));
    }
};

OV_TEST_GUI_MAIN(TestE2eLoginResume)
#include "test_e2e_login_resume.moc"
