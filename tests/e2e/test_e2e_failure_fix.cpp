// The notice that a newer version fixes a failure, in the whole program:
// the host's window and channels with App started in process as the host
// starts it, signed in by a token kept in a real Secret Service, against the
// fake Orvelle service. Its release document names version 9.0.0 as the fix
// of two window failure codes for local files; its job service fails the
// windows of a generated video with them. A recording xdg-open is first on
// PATH.
// - the first failure: the player's own snack bar says that 9.0.0 fixes some
//   missing subtitles, with "更新" (grab kept as e2e-failure-fix.png); the
//   action hands the download page to the opener;
// - the same failure in a later window: no notice again;
// - the other code while in full screen: no notice.

#include "app/core/store/preferences.h"
#include "app/player/player_screen.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/release_service.h"
#include "app/telemetry/analytics.h"
#include "tests/e2e/hosted_app.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>


using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = QStringLiteral("tok-e2e-fix-7d21");
const QString kTarget = QStringLiteral("fr");
constexpr int kSeconds = 100;  // four windows
const QString kFixed = QStringLiteral("asr_audio_unreadable");
const QString kFixedToo = QStringLiteral("asr_model_mismatch");
const QString kDownload = QStringLiteral("https://orvelle.example/app/download/Orvelle-9.0.0.dmg");

const QByteArray kOpener =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >> \"$OV_OPENER_LOG\"\n";

}  // namespace

class TestE2eFailureFix : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _video;
    QString _openerLog;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is needed");
        _video = _dir.filePath(QStringLiteral("talk.mp4"));
        QVERIFY(makeTrackVideo(_video, kSeconds, true));

        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("bin")));
        QFile opener(_dir.filePath(QStringLiteral("bin/xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(kOpener);
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        _openerLog = _dir.filePath(QStringLiteral("opened.log"));
        qputenv("OV_OPENER_LOG", _openerLog.toUtf8());
        qputenv("PATH", (_dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
    }

    void noticeOncePerFixAndNotInFullScreen() {
        // ---- the service: the account, jobs that end only when failed, and
        // a release document naming 9.0.0 as the fix of both codes
        FakeService fake;
        FakeJobService jobs(fake);
        jobs.requireToken(kToken);
        jobs.completeAfterPolls(1'000'000);
        jobs.setPollHold(std::chrono::milliseconds(300));
        serveAccount(fake, kToken);
        FakeClientConfig config(fake);
        Json document = FakeClientConfig::fixture(QStringLiteral("16"));
        document["app"]["macos"] = {{"latest", "9.0.0"}, {"min", "0.0.1"}, {"url", kDownload.toStdString()}};
        document["app"]["announcements"] = Json::array();
        document["app"]["updateFixes"] =
            Json::array({{{"code", kFixed.toStdString()}, {"fixedIn", "9.0.0"}, {"source", "local"}},
                         {{"code", kFixedToo.toStdString()}, {"fixedIn", "9.0.0"}, {"source", "local"}}});
        config.answerDocument(QStringLiteral("16"), document);
        const QString stored = keepTokenInKeyring(fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));
        // A past run already offered 9.0.0: no update dialog stands over the player now.
        {
            PreferencesStore preferences;
            ReleaseService::Options options;
            options.configUri = QUrl(fake.baseUrl() + FakeClientConfig::defaultPath());
            options.platform = QStringLiteral("macos");
            options.preferences = &preferences;
            options.appVersion = QStringLiteral(ORVELLE_VERSION);
            ReleaseService past(std::move(options));
            QVERIFY(QCoro::waitFor(past.refresh(std::chrono::milliseconds::zero())));
            past.markOptionalPrompted(QDateTime::currentDateTimeUtc());
            QVERIFY(preferences.flush());
        }

        // ---- the program, signed in, in Chinese, its target language chosen
        HostedApp app;
        app.window.resize(1280, 800);
        AppServices* services = startSignedInChinese(app, kTarget);
        QVERIFY(services);
        QQuickWindow& window = app.window;
        const auto tearDown = qScopeGuard([&app] { app.disposePlayers(); });
        QTRY_VERIFY_WITH_TIMEOUT(services->releaseService() &&
                                     services->releaseService()->appRelease().platformRelease &&
                                     services->releaseService()->appRelease().updateFixes.size() == 2,
                                 20'000);

        app.host.openFiles({_video});
        PlayerScreen* screen = nullptr;
        QQuickItem* view = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (QQuickItem* item : findItems(window.contentItem(), QStringLiteral("playerView"))) {
                    auto* found = qvariant_cast<PlayerScreen*>(item->property("screen"));
                    if (found && !found->disposed() && found->sourcesSettled()) {
                        screen = found;
                        view = item;
                    }
                }
                return screen != nullptr;
            }(),
            30'000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 20'000);
        const QString mediaId = screen->mediaId().value_or(QString());
        QVERIFY(!mediaId.isEmpty());
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());

        const auto count = [services](const QString& name, const std::function<bool(const Json&)>& test) {
            int n = 0;
            for (const Analytics::Event& event : services->analytics().recorded())
                n += event.name == name && test(event.props);
            return n;
        };
        const auto noticesShown = [&] { return count(QStringLiteral("update_notice_shown"), [](const Json&) { return true; }); };
        const auto windowFailed = [&](int start, const QString& code) {
            return count(QStringLiteral("app_window_failed"), [&](const Json& p) {
                return p.value("windowStart", -1) == start && p.value("code", std::string()) == code.toStdString() &&
                       p.value("source", std::string()) == "local";
            });
        };
        // Fails window `index`'s job with `code` once it exists; true when failed.
        const auto fail = [&](int index, const QString& code) {
            const std::optional<QString> job = jobs.windowJob(mediaId, 30.0 * index, kTarget);
            if (!job)
                return false;
            jobs.failJob(*job, code);
            return true;
        };
        QQuickItem* bar = findItem(view, "playerSnackBar");
        QQuickItem* text = findItem(view, "playerSnackText");
        QQuickItem* action = findItem(view, "playerSnackAction");
        QVERIFY(bar && text && action);

        // ---- the first failure of a fixed code: the notice with its action
        QTRY_VERIFY_WITH_TIMEOUT(fail(0, kFixed), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(shownInScene(bar), 20'000);
        QCOMPARE(text->property("text").toString(), QStringLiteral("新版本 9.0.0 已修复部分字幕缺失"));
        QCOMPARE(action->property("text").toString(), QStringLiteral("更新"));
        QVERIFY(shownInScene(action));
        QCOMPARE(windowFailed(0, kFixed), 1);
        QCOMPARE(noticesShown(), 1);
        QTest::qWait(300);  // the bar's first frames
        QVERIFY(window.grabWindow().save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath("e2e-failure-fix.png")));
        // Inside the video column, above the control bar.
        const QRectF barRect = bar->mapRectToScene(bar->boundingRect());
        const QRectF viewRect = view->mapRectToScene(view->boundingRect());
        QVERIFY(viewRect.contains(barRect));
        QVERIFY(barRect.bottom() < viewRect.bottom() - 8);

        QVERIFY(clickWhenStill(window, [bar, action] { return shownInScene(bar) ? action : nullptr; }));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(_openerLog), 10'000);
        QFile opened(_openerLog);
        QVERIFY(opened.open(QIODevice::ReadOnly));
        const QString page = QString::fromUtf8(opened.readAll()).trimmed();
        QVERIFY2(page.startsWith(kDownload), qPrintable(page));
        QTRY_VERIFY(!shownInScene(bar));

        // ---- the same fix again, in the next window: no second notice
        screen->mpv()->seek(screen->userSeek(31, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(fail(1, kFixed), 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(windowFailed(30, kFixed), 1, 30'000);
        QTest::qWait(1'000);  // a notice is shown on the turn after the report
        QVERIFY(!shownInScene(bar));
        QCOMPARE(noticesShown(), 1);

        // ---- another fixed code while in full screen: no notice
        screen->setFullscreen(true);
        QTRY_VERIFY(screen->fullscreen());
        screen->mpv()->seek(screen->userSeek(61, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(fail(2, kFixedToo), 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(windowFailed(60, kFixedToo), 1, 30'000);
        QTest::qWait(1'000);
        QVERIFY(!shownInScene(bar));
        QCOMPARE(noticesShown(), 1);
        screen->setFullscreen(false);
        QTRY_VERIFY(!screen->fullscreen());
        QTest::qWait(500);
        QVERIFY(!shownInScene(bar));
    }
};

OV_TEST_GUI_MAIN(TestE2eFailureFix)
#include "test_e2e_failure_fix.moc"
