// The whole-video run of a local file in the whole program, end to end: the
// host's window (1280x800) and channels with App started in process as the
// host starts it, signed in by a token kept in a real Secret Service, against
// the fake Orvelle service, whose jobs end only when the test ends them. On a
// generated spoken video:
// - the docked panel's status line offers "整片翻译"; real clicks confirm it;
// - "提前翻译 N%" grows as windows are prepared (grab whole-video.png);
// - the run menu pauses ("正在暂停… N%", then "提前翻译已暂停 N%") and resumes;
// - leaving shows the notice that the run goes on, and the library lists it;
// - reopening the file attaches to the run and shows its progress, and the
//   done text ends it;
// - a changed target language removes the run at the next attach;
// - a confirmation answered after a sign-out starts nothing.

#include "app/auth/auth_service.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_whole_video.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_shell.h"
#include "app/translation/whole_video_runs.h"
#include "tests/e2e/hosted_app.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>


using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kTarget = QStringLiteral("fr");
constexpr int kSeconds = 150;  // five windows

// The first item of that name that is on screen now, or null.
QQuickItem* shown(QQuickWindow& window, const QString& name) {
    for (QQuickItem* item : findItems(window.contentItem(), name)) {
        if (shownInScene(item) && item->width() > 0 && item->height() > 0)
            return item;
    }
    return nullptr;
}

// The percentage in a chip text such as "提前翻译 40%"; -1 without one.
int percentIn(const QString& text) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(\\d+)%")).match(text);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

class TestE2eWholeVideo : public QObject {
    Q_OBJECT

    SpokenVideo _media;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(haveSpeechTools(), "ffmpeg and espeak-ng are needed");
        QVERIFY(_media.make(QStringLiteral("lecture.mp4"), "This lecture is translated ahead of the viewer.", kSeconds));
    }

    void wholeVideoRunFromThePanel() {
        // ---- the service, whose jobs end when the test says, and the kept token
        SignedInProgram app(QStringLiteral("tok-e2e-whole-51c3"));
        FakeJobService& jobs = app.jobs;
        app.holdJobs(std::chrono::milliseconds(300));

        // ---- the program, signed in, in Chinese, its target language chosen
        AppServices* services = app.startSignedIn({1280, 800}, kTarget);
        QVERIFY2(services, qPrintable(app.failure));
        QQuickWindow& window = app.window;
        OrvelleAppState* state = app.state();
        QVERIFY(state && state->shell());
        WholeVideoRuns* runs = services->wholeVideoRuns();
        QVERIFY(runs);
        // The program's own tear-down order, also when a check fails: players, then runs, then the window.
        const auto tearDown = qScopeGuard([&app, runs] {
            app.disposePlayers();
            runs->removeAll();
        });

        // The player the shell shows for the file once its sources are settled.
        const auto open = [&]() -> PlayerScreen* {
            app.host.openFiles({_media.path});
            return app.waitForPlayer(
                [](PlayerScreen* screen) { return !screen->disposed() && screen->sourcesSettled(); }, 30'000);
        };
        // Ends window `index`'s job once it exists; true when it is done.
        const auto finish = [&](int index, const QString& mediaId) {
            const std::optional<QString> job = jobs.windowJob(mediaId, 30.0 * index, kTarget);
            if (!job)
                return false;
            const std::optional<Job> now = jobs.job(*job);
            if (now && now->status != JobStatus::done)
                jobs.completeJob(*job, {FakeJobService::generatedCue(30.0 * index, kTarget)});
            return true;
        };
        const auto pending = [&](int index, const QString& mediaId) {
            const std::optional<QString> job = jobs.windowJob(mediaId, 30.0 * index, kTarget);
            const std::optional<Job> now = job ? jobs.job(*job) : std::nullopt;
            return now && now->status != JobStatus::done;
        };
        // The docked panel's status line: its text and its action's label.
        const auto lineText = [&] {
            QQuickItem* item = shown(window, QStringLiteral("captionStatusText"));
            return item ? item->property("text").toString() : QString();
        };
        const auto actionText = [&] {
            QQuickItem* item = shown(window, QStringLiteral("captionStatusAction"));
            return item ? item->property("text").toString() : QString();
        };

        // The status line's action, clicked once it holds still: its text
        // beside it changes with the playhead and the caption state.
        const auto clickAction = [&] {
            return clickWhenStill(window, [&] { return shown(window, QStringLiteral("captionStatusAction")); });
        };

        PlayerScreen* screen = open();
        QVERIFY(screen);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 20'000);
        const QString mediaId = screen->mediaId().value_or(QString());
        QVERIFY(!mediaId.isEmpty());
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        QTRY_VERIFY_WITH_TIMEOUT(finish(0, mediaId), 60'000);

        // ---- the status line offers the whole-video run; real clicks confirm it
        QTRY_COMPARE_WITH_TIMEOUT(actionText(), UiText::wholeVideoShort(), 20'000);
        QVERIFY(clickAction());
        QQuickItem* start = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((start = shown(window, QStringLiteral("wholeVideoStart"))) != nullptr, 10'000);
        QVERIFY(shown(window, QStringLiteral("wholeVideoHint")));
        QTest::qWait(300);  // the sheet's entry transition
        click(window, start);
        QTRY_COMPARE_WITH_TIMEOUT(runs->runs().size(), std::size_t(1), 10'000);
        QVERIFY(screen->wholeVideo()->run());

        // ---- "提前翻译 N%" grows as the windows are prepared
        QTRY_VERIFY_WITH_TIMEOUT(actionText().startsWith(QStringLiteral("提前翻译 ")), 20'000);
        const int first = percentIn(actionText());
        QVERIFY2(first >= 0, qPrintable(actionText()));
        QTRY_VERIFY_WITH_TIMEOUT(finish(1, mediaId), 60'000);
        QTRY_VERIFY_WITH_TIMEOUT(percentIn(actionText()) > first, 30'000);
        QVERIFY(actionText().startsWith(QStringLiteral("提前翻译 ")));
        QTest::qWait(200);
        QVERIFY(window.grabWindow().save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath("whole-video.png")));

        // ---- the menu pauses: the window under way ends first, then the run rests
        QTRY_VERIFY_WITH_TIMEOUT(pending(2, mediaId), 60'000);
        QVERIFY(clickAction());
        QQuickItem* action = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((action = shown(window, QStringLiteral("wholeVideoAction"))) != nullptr, 10'000);
        QCOMPARE(findItems(window.contentItem(), QStringLiteral("wholeVideoAction")).size(), 1);
        QTest::qWait(300);
        click(window, action);
        QTRY_VERIFY_WITH_TIMEOUT(actionText().startsWith(QStringLiteral("正在暂停… ")), 10'000);
        QVERIFY(finish(2, mediaId));
        QTRY_VERIFY_WITH_TIMEOUT(actionText().startsWith(QStringLiteral("提前翻译已暂停 ")), 30'000);
        QCOMPARE(screen->wholeVideo()->run()->state(), WholeVideoState::paused);
        const int paused = percentIn(actionText());
        QVERIFY(paused > first);

        // ---- ... and resumes
        QTRY_VERIFY(!shown(window, QStringLiteral("wholeVideoAction")));
        QVERIFY(clickAction());
        QTRY_VERIFY_WITH_TIMEOUT((action = shown(window, QStringLiteral("wholeVideoAction"))) != nullptr, 10'000);
        QTest::qWait(300);
        click(window, action);
        QTRY_VERIFY_WITH_TIMEOUT(actionText().startsWith(QStringLiteral("提前翻译 ")), 10'000);
        QCOMPARE(screen->wholeVideo()->run()->state(), WholeVideoState::running);

        // ---- leaving a local file with a running run: the notice, and the run goes on
        QTRY_VERIFY_WITH_TIMEOUT(pending(3, mediaId), 60'000);
        QPointer<PlayerScreen> left(screen);
        QMetaObject::invokeMethod(screen, "backToLibrary");
        QTRY_COMPARE_WITH_TIMEOUT(state->shell()->snackText(), UiText::wholeVideoContinuesInBackground(), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(!left || left->disposed(), 10'000);
        QCOMPARE(runs->runs().size(), std::size_t(1));
        QCOMPARE(runs->runs().front()->preparer->state(), WholeVideoState::running);

        // ---- the library lists it
        QQuickItem* entry = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((entry = shown(window, QStringLiteral("tasksSectionEntry"))) != nullptr, 10'000);
        click(window, entry);
        QTRY_VERIFY_WITH_TIMEOUT(shown(window, QStringLiteral("taskCard")), 10'000);
        QCOMPARE(shown(window, QStringLiteral("taskCard"))->property("title").toString(), QStringLiteral("lecture.mp4"));

        // ---- reopening the file attaches to the run and shows its progress
        screen = open();
        QVERIFY(screen);
        QTRY_VERIFY_WITH_TIMEOUT(screen->wholeVideo()->run() != nullptr, 20'000);
        QCOMPARE(runs->runs().size(), std::size_t(1));
        QTRY_VERIFY_WITH_TIMEOUT(percentIn(actionText()) >= paused, 20'000);

        // ---- the last windows: the done text ends it, with no action left
        QVERIFY(finish(3, mediaId));
        QTRY_VERIFY_WITH_TIMEOUT(finish(4, mediaId), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(lineText(), UiText::wholeVideoDone(), 30'000);
        QCOMPARE(screen->wholeVideo()->run()->state(), WholeVideoState::done);
        QTRY_VERIFY(actionText().isEmpty());

        // ---- another target language: the run of the old key goes at the next attach
        services->settings().setTargetLanguage(QStringLiteral("de"));
        QTRY_VERIFY_WITH_TIMEOUT(runs->runs().empty(), 20'000);
        QVERIFY(!screen->wholeVideo()->run());

        // ---- signed out while the confirmation is open: its "开始" starts nothing
        QTRY_COMPARE_WITH_TIMEOUT(actionText(), UiText::wholeVideoShort(), 20'000);
        QVERIFY(clickAction());
        QTRY_VERIFY_WITH_TIMEOUT((start = shown(window, QStringLiteral("wholeVideoStart"))) != nullptr, 10'000);
        QTest::qWait(300);
        QCoro::Task<SignOutResult> signingOut = services->auth().logout();
        const auto signedOut = settle(signingOut);
        QVERIFY2(signedOut.value, qPrintable(describe(signedOut.error)));
        QVERIFY(!services->auth().signedIn());
        QVERIFY(shown(window, QStringLiteral("wholeVideoStart")));
        click(window, start);
        QTRY_VERIFY(!shown(window, QStringLiteral("wholeVideoStart")));
        QTest::qWait(1'000);
        QVERIFY(runs->runs().empty());
        QVERIFY(!screen->wholeVideo()->run());
    }
};

OV_TEST_GUI_MAIN(TestE2eWholeVideo)
#include "test_e2e_whole_video.moc"
