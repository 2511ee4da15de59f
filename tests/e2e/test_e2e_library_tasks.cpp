// The whole program with a whole-video run that outlives any player: the
// host's window and channels with App started in process as the host starts
// it, signed in by a token kept in a real Secret Service, against the fake
// Orvelle service. A run of a generated spoken video is registered in the
// container's run registry; the library page's tasks section lists it with
// its percentage while real libmpv captures its windows, and a real click on
// its pause button pauses it. A grab of the page is kept in the build tree
// (library-tasks.png).

#include "app/core/base/async.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>


using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kMediaId = QStringLiteral("private-content:e2e-library-tasks");
constexpr int kSeconds = 300;

}  // namespace

class TestE2eLibraryTasks : public QObject {
    Q_OBJECT

    SpokenVideo _media;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(haveSpeechTools(), "ffmpeg and espeak-ng are needed");
        QVERIFY(_media.make("lecture.mp4", "This lecture is translated while nobody watches it.", kSeconds));
    }

    void tasksSectionListsAndPausesARun() {
        // ---- the service, and the token a past sign-in left in the keyring
        SignedInProgram app(QStringLiteral("tok-e2e-tasks-93be"));
        FakeJobService& jobs = app.jobs;
        // The run still works while the page is looked at.
        app.holdJobs(std::chrono::milliseconds(500));

        // ---- the host and App, as the program starts them, signed in
        AppServices* shown = app.startSignedIn({1024, 680});
        QVERIFY2(shown, qPrintable(app.failure));
        QQuickWindow& window = app.window;
        AppServices& services = *shown;

        // ---- a run of the file registered in the container's registry
        WholeVideoRuns* runs = services.wholeVideoRuns();
        QVERIFY(runs);
        // The program's own tear-down order, also when a check fails: the runs go before the window.
        const auto removeFirst = qScopeGuard([runs] { runs->removeAll(); });
        OvApiClient client = services.api();
        WholeVideoInputs in;
        in.duration = kSeconds;
        in.mediaId = kMediaId;
        in.metrics = &services.metrics();
        in.offline = &services.offlineCaptions();
        in.routeGroup = kMediaId;
        in.targetLanguage = services.targetLanguage();
        in.extract = wholeVideoExtract(&services.extractor(), _media.path, &services.metrics(), client.policy(), kSeconds,
                                       false, std::nullopt);
        auto owned = WholeVideoPreparer::connect(client, std::move(in));
        QPointer<WholeVideoPreparer> run(owned.get());
        const QString key = wholeVideoKey(std::nullopt, QStringLiteral("asr"), kMediaId, std::nullopt,
                                          services.targetLanguage());
        runs->add(WholeVideoRun(key, WholeVideoWork::of(std::move(owned)), false, kMediaId, QStringLiteral("asr"),
                                QStringLiteral("lecture.mp4")));
        spawn(run->start(0), "e2e whole video run");

        // ---- the tasks section lists it with its percentage
        QQuickItem* entry = findItem(window.contentItem(), "tasksSectionEntry");
        QVERIFY(entry);
        click(window, entry);
        // The section rebuilds its cards on every refresh: each look finds them afresh.
        const auto cardItem = [&](const char* name) -> QQuickItem* {
            QQuickItem* card = findItem(window.contentItem(), "taskCard");
            return card && name ? findItem(card, QString::fromLatin1(name)) : card;
        };
        QTRY_VERIFY_WITH_TIMEOUT(cardItem(nullptr) != nullptr, 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(!jobs.jobKeys().isEmpty(), 120'000);
        jobs.completeJob(jobs.jobKeys().first(), {FakeJobService::generatedCue(0, services.targetLanguage())});
        QTRY_VERIFY_WITH_TIMEOUT(run->prepared().size() == 1, 20'000);
        const auto property = [&](const char* name, const char* key) {
            QQuickItem* item = cardItem(name);
            return item ? item->property(key) : QVariant();
        };
        QTRY_VERIFY_WITH_TIMEOUT(property(nullptr, "progress").toDouble() >= 0.1, 10'000);
        const QString statusText = property("taskStatus", "text").toString();
        QVERIFY2(statusText.contains(QStringLiteral("%")), qPrintable(statusText));
        QCOMPARE(property(nullptr, "title").toString(), QStringLiteral("lecture.mp4"));
        QVERIFY(run->looping());
        QVERIFY(window.grabWindow().save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath("library-tasks.png")));

        // ---- a real click on its pause button pauses it
        QQuickItem* action = cardItem("taskAction");
        QVERIFY(action && action->isVisible());
        click(window, action);
        // A window under way is finished first; the service then ends its job.
        QTRY_VERIFY_WITH_TIMEOUT(run->pausing() || run->state() == WholeVideoState::paused, 5'000);
        QSet<QString> ended{jobs.jobKeys().first()};
        const auto pausedOnceEnded = [&] {
            for (const QString& job : jobs.jobKeys()) {
                if (!ended.contains(job)) {
                    ended.insert(job);
                    jobs.completeJob(job, {});
                }
            }
            return run->state() == WholeVideoState::paused;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pausedOnceEnded(), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(property(nullptr, "action").toString(), QStringLiteral("resume"), 5'000);
        const auto uploadsPaused = jobs.uploads().size();
        QTest::qWait(1500);
        QCOMPARE(jobs.uploads().size(), uploadsPaused);
        QCOMPARE(runs->runs().size(), std::size_t(1));
    }
};

OV_TEST_GUI_MAIN(TestE2eLibraryTasks)
#include "test_e2e_library_tasks.moc"
