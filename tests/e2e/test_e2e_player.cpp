// The whole program, end to end: the host's window, channels and file queue
// with App started in process exactly as the host starts it, signed in by a
// token kept in a real Secret Service, against the fake Orvelle service on a
// loopback port. A generated video with speech is opened the way the system
// asks the host to open a file; the first-run language question is answered
// with a click; every window is captured by real libmpv, encoded as Ogg Opus
// and checked by the fake; the caption drawn over the video shows the
// service's cue while the playhead is in its window, also after a seek into
// the next window. Signing out stops the translation at once (the service
// sees nothing more of it) and shows the signed-out state; signing in again
// through the browser and the loopback listener starts it again. A grab of
// the window is kept in the build tree.

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/store/app_settings.h"
#include "app/player/mpv_player.h"
#include "app/player/player_screen.h"
#include "app/player/session_translation.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/translation/translation_session.h"
#include "host/app_entry.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/auth/sign_in_service.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kToken = QStringLiteral("tok-e2e-5d81a7");
const QString kEmail = QStringLiteral("e2e@example.com");
// The video's picture: one flat colour, so that the caption box stands out.
const QColor kVideoColour(0x30, 0x60, 0xc0);
constexpr int kSeconds = 70;

bool near(QRgb pixel, const QColor& colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// The texts of the lines the caption overlay draws now.
QStringList drawnLines(const SubtitleOverlayModel& model) {
    QStringList out;
    for (const QVariant& line : model.lines())
        out << line.toMap().value(QStringLiteral("text")).toString();
    return out;
}

// Visible in the scene: the item and every ancestor.
bool shownInScene(const QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0)
            return false;
    }
    return true;
}

std::shared_ptr<WindowView> windowView(PlayerScreen& screen, std::int64_t index) {
    auto* translation = qobject_cast<SessionTranslation*>(screen.translation());
    if (!translation || !translation->session())
        return nullptr;
    const auto& windows = translation->session()->windows();
    const auto it = windows.find(index);
    return it == windows.end() ? nullptr : it->second;
}

}  // namespace

class TestE2ePlayer : public QObject {
    Q_OBJECT

    SpokenVideo _media;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(haveSpeechTools(), "ffmpeg and espeak-ng are needed");
        const QString picture = QStringLiteral("color=c=0x%1:size=320x180:rate=5").arg(kVideoColour.name().mid(1));
        QVERIFY(_media.make("spoken talk.mp4", "Every window of this video says a few words for the test.", kSeconds, picture));
    }

    void signedInPlayerTranslatesAnOpenedVideo() {
        // ---- the service, and the token a past sign-in left in the keyring
        FakeService fake;
        FakeJobService jobs(fake);
        jobs.requireToken(kToken);
        fake.route("GET", QStringLiteral("/v1/account")).call([](const HttpServerRequest& r) {
            if (r.header("authorization") != "Bearer " + kToken.toUtf8())
                return FakeAnswer::json(401, {{"error", "unauthorized"}});
            return FakeAnswer::json(200, {{"account", {{"email", kEmail.toStdString()}}}});
        });
        fake.on("POST", QStringLiteral("/v1/events"), FakeAnswer::json(202, {{"duplicates", 0}}));
        const QString stored = keepTokenInKeyring(fake.baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        // ---- the host: its window, its channels, the file the system asked it to open
        ChannelHub hub;
        QQuickWindow window;
        window.setTitle(QStringLiteral("Orvelle"));
        window.resize(1024, 680);
        HostDefaults defaults(HostDefaults::defaultFilePath());
        MainWindow host(&window, &defaults);
        QObject::connect(&host, &MainWindow::backgroundColorChanged, &window,
                         [&window](const QColor& c) { window.setColor(c); });
        host.attach(&hub.hostSide());
        host.openFiles({_media.path});
        QCOMPARE(host.pendingOpens(), QStringList{_media.path});

        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // ---- the queued file becomes the current tab's player
        QQuickItem* view = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((view = findItem(window.contentItem(), "playerView")) != nullptr, 20'000);
        QVERIFY(host.appReady());
        auto* screen = qvariant_cast<PlayerScreen*>(view->property("screen"));
        QVERIFY(screen);
        // The program's own tear-down order, also when a check fails: the player goes before the window.
        const auto disposeFirst = qScopeGuard([player = QPointer<PlayerScreen>(screen)] {
            if (player)
                player->dispose();
        });
        QCOMPARE(screen->source().location, _media.path);
        QVERIFY(screen->services().auth().signedIn());
        QTRY_VERIFY_WITH_TIMEOUT(screen->opened(), 20'000);
        QVERIFY(std::abs(screen->durationSeconds() - kSeconds) < 1);
        QVERIFY(screen->hasAudio());

        // ---- a first run asks for the target language: it starts with the first suggestion
        QQuickItem* start = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((start = findItem(window.contentItem(), "startTranslating")) != nullptr, 20'000);
        QTRY_VERIFY(shownInScene(start) && start->width() > 0);
        QTest::qWait(250);  // the entry transition
        const QPointF centre = start->mapToScene(QPointF(start->width() / 2, start->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
        AppSettings& settings = screen->services().settings();
        QTRY_VERIFY_WITH_TIMEOUT(settings.targetLanguageChosen(), 5'000);
        const QString target = settings.targetLanguage();
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);

        // ---- windows 0 and 1 are captured, submitted as Ogg Opus and answered
        // The session admits windows while the video plays: it plays on until both are in.
        auto ready = [screen](std::int64_t index) {
            const auto view = windowView(*screen, index);
            return view && view->phase == WindowPhase::ready;
        };
        QTRY_VERIFY_WITH_TIMEOUT(ready(0) && ready(1), 60'000);
        SubtitleOverlayModel* captions = screen->captionModel();
        QVERIFY(captions);
        QQuickItem* overlay = findItem(view, "captionOverlay");
        QQuickItem* plate = findItem(view, "captionPlate");
        QVERIFY(overlay && plate);

        // Back to where window 0's cue is spoken, paused there.
        MpvPlayer* mpv = screen->mpv();
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        const Cue cue0 = FakeJobService::generatedCue(0, target);
        // Past its end nothing is drawn; inside it, the cue is.
        mpv->seek(screen->userSeek(cue0.end + 1, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - (cue0.end + 1)) < 0.3, 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(!captions->plateShown() && drawnLines(*captions).isEmpty(), 5'000);
        QVERIFY(!shownInScene(plate));
        mpv->seek(screen->userSeek(cue0.start + 0.5, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - (cue0.start + 0.5)) < 0.3, 10'000);
        // Both lines, as the default two-language caption shows them.
        QTRY_COMPARE_WITH_TIMEOUT(drawnLines(*captions), (QStringList{cue0.text, cue0.sourceText.value_or(QString())}), 10'000);
        QVERIFY(captions->plateShown());
        QVERIFY(shownInScene(overlay));
        QTRY_VERIFY(shownInScene(plate) && plate->width() > 0 && plate->height() > 0);

        // ---- the grab: the caption box is drawn over the video
        QTest::qWait(500);  // the box's glide into place
        const QImage grab = window.grabWindow();
        QVERIFY(!grab.isNull());
        const QString shot = QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath(QStringLiteral("e2e-player.png"));
        QVERIFY(QDir().mkpath(QStringLiteral(OV_E2E_ARTIFACT_DIR)));
        QVERIFY2(grab.save(shot), qPrintable(shot));
        const qreal dpr = grab.devicePixelRatio();
        const QRect box = plate->mapRectToScene(QRectF(0, 0, plate->width(), plate->height())).toRect() &
                          QRect(QPoint(0, 0), window.size());
        const QRect pixels(QPoint(int(box.left() * dpr), int(box.top() * dpr)),
                           QSize(int(box.width() * dpr), int(box.height() * dpr)));
        QVERIFY(!pixels.isEmpty());
        int videoColoured = 0, bright = 0;
        for (int y = pixels.top(); y <= pixels.bottom() && y < grab.height(); ++y) {
            for (int x = pixels.left(); x <= pixels.right() && x < grab.width(); ++x) {
                const QRgb p = grab.pixel(x, y);
                if (near(p, kVideoColour, 24))
                    ++videoColoured;
                if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200)
                    ++bright;
            }
        }
        const int area = pixels.width() * pixels.height();
        QVERIFY2(videoColoured < area / 4, qPrintable(QStringLiteral("%1 of %2 video-coloured").arg(videoColoured).arg(area)));
        QVERIFY2(bright > 20, "no caption text drawn in the box");
        // The video itself was drawn: the middle of the picture, above the box, is its colour.
        const QPoint middle(int(grab.width() / 2), int(std::max(0.0, box.top() * dpr - 40)));
        QVERIFY2(near(grab.pixel(middle), kVideoColour, 24),
                 qPrintable(QColor(grab.pixel(middle)).name() + QStringLiteral(" at the middle of the picture")));

        // ---- into window 1: its own cue
        const Cue cue1 = FakeJobService::generatedCue(30, target);
        mpv->seek(screen->userSeek(cue1.start + 0.5, QStringLiteral("bar")));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - (cue1.start + 0.5)) < 0.3, 10'000);
        QVERIFY(ready(1));
        const QStringList lines1{cue1.text, cue1.sourceText.value_or(QString())};
        QTRY_COMPARE_WITH_TIMEOUT(drawnLines(*captions), lines1, 10'000);
        QVERIFY(shownInScene(plate));
        // The session notices the jump on its next tick and keeps the window it landed in.
        auto* translation = qobject_cast<SessionTranslation*>(screen->translation());
        QVERIFY(translation && translation->session());
        QTRY_COMPARE_WITH_TIMEOUT(translation->session()->currentWindow(), std::int64_t(1), 5'000);
        QVERIFY(ready(1));
        QCOMPARE(drawnLines(*captions), lines1);

        // ---- what reached the service
        QSet<QString> starts;
        for (const FakeUpload& upload : jobs.uploads()) {
            QVERIFY2(upload.error.isEmpty(), qPrintable(upload.error));
            QVERIFY(upload.contentType.startsWith("audio/ogg"));
            QCOMPARE(upload.channels, 1);
            const double announced = upload.params.value("audioEnd").toDouble() - upload.params.value("audioStart").toDouble();
            QVERIFY2(std::abs(upload.seconds - announced) < 0.1,
                     qPrintable(QStringLiteral("%1 s decoded, %2 s announced").arg(upload.seconds).arg(announced)));
            QVERIFY(upload.seconds > 25);
            QCOMPARE(upload.params.value("tgtLang"), target);
            QCOMPARE(upload.params.value("mediaId"), *screen->mediaId());
            starts << upload.params.value("rangeStart");
        }
        QVERIFY2(starts.contains("0") && starts.contains("30"), qPrintable(QStringList(starts.values()).join(',')));

        // ---- signing out stops the translation at once: nothing of it reaches the service afterwards
        AuthService& auth = screen->services().auth();
        if (!screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(screen->playing());
        qsizetype atSignOut = -1;
        const auto watch = QObject::connect(&auth, &AuthService::sessionChangesChanged, &auth, [&] {
            if (atSignOut < 0)
                atSignOut = fake.requests().size();
        });
        QCoro::Task<SignOutResult> signingOut = auth.logout();
        const auto signedOut = settle(signingOut);
        QVERIFY2(signedOut.value, qPrintable(describe(signedOut.error)));
        QObject::disconnect(watch);
        QVERIFY(atSignOut >= 0);
        QVERIFY(!auth.signedIn());
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("needLogin"), 5'000);
        QVERIFY(!translation->running());
        QTest::qWait(3'000);  // playing on, into the next window
        const QList<RecordedRequest> all = fake.requests();
        for (qsizetype i = atSignOut; i < all.size(); ++i) {
            const QString path = all[i].path;
            QVERIFY2(!path.startsWith(QLatin1String("/v1/audio-window-jobs")) && !path.startsWith(QLatin1String("/v1/jobs")) &&
                         !path.startsWith(QLatin1String("/v1/window-jobs")),
                     qPrintable(QStringLiteral("after the sign-out: ") + path));
        }

        // ---- signing in again (through the browser and the loopback listener) restarts the translation
        // The browser: it follows the sign-in page's redirect to the listener.
        const QString browser = _media.filePath(QStringLiteral("browser.sh"));
        {
            QFile script(browser);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexec curl -s -L --max-time 20 -o /dev/null \"$1\"\n");
            script.close();
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        qputenv("BROWSER", browser.toUtf8());
        SignInService signIn;
        signIn.token = kToken;
        signIn.email = kEmail;
        signIn.script(fake);
        const qsizetype atSignIn = fake.requests().size();
        QCoro::Task<LoginOutcome> signingIn = auth.login();
        const auto signedIn = settle(signingIn);
        QVERIFY2(signedIn.value, qPrintable(describe(signedIn.error)));
        QCOMPARE(*signedIn.value, LoginOutcome::success);
        QVERIFY(auth.signedIn());
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        QVERIFY(translation->running());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<RecordedRequest> now = fake.requests();
                for (qsizetype i = atSignIn; i < now.size(); ++i)
                    if (now[i].path.startsWith(QLatin1String("/v1/audio-window-jobs")))
                        return true;
                return false;
            }(),
            20'000);

        // ---- what the telemetry sent: neither the token nor where the video lies
        Analytics& analytics = screen->services().analytics();
        screen->dispose();  // the last friction and viewing reports
        QCoro::Task<> flushing = analytics.flush();
        QVERIFY(!settleVoid(flushing));
        // A batch detached before the flush (the old token's, at the sign-in)
        // is still on its way: the flush sends only what was queued.
        QCoro::Task<bool> sending = analytics.tasks().join(std::chrono::seconds(10));
        const auto allSent = settle(sending);
        QVERIFY(allSent.value && *allSent.value);
        QByteArray sent = "[";
        for (const RecordedRequest& r : fake.requests(QStringLiteral("/v1/events")))
            sent += (sent.size() > 1 ? ",\n" : "\n") + r.body;
        sent += "\n]\n";
        QFile events(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath(QStringLiteral("e2e-events.json")));
        QVERIFY(events.open(QIODevice::WriteOnly | QIODevice::Truncate));
        events.write(sent);
        events.close();
        QVERIFY(sent.size() > 4);
        const QFileInfo video(_media.path);
        for (const QString& secret : {kToken, video.absolutePath(), video.fileName(), QStringLiteral("file:"),
                                      QStringLiteral("://"), QStringLiteral("Bearer")})
            QVERIFY2(!sent.contains(secret.toUtf8()), qPrintable(QStringLiteral("the events hold ") + secret));

        // ---- the attempts and the open: ids of 16 hex digits, the first cue of the first attempt
        std::vector<nlohmann::ordered_json> recorded;
        for (const RecordedRequest& r : fake.requests(QStringLiteral("/v1/events"))) {
            const nlohmann::ordered_json body = r.json();
            for (const auto& event : body["events"])
                recorded.push_back(event);
        }
        // Batches can reach the service out of order (a flush beside a timed
        // upload); each event carries its time.
        std::stable_sort(recorded.begin(), recorded.end(), [](const auto& a, const auto& b) {
            return a["t"].template get<std::int64_t>() < b["t"].template get<std::int64_t>();
        });
        const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}$"));
        const auto text = [](const nlohmann::ordered_json& props, const char* key) {
            return props.contains(key) && props[key].is_string() ? QString::fromStdString(props[key].get<std::string>())
                                                                 : QString();
        };
        QStringList attempts;
        bool firstCue = false;
        bool opened = false;
        QStringList viewReasons;
        const QStringList phases{"lookup", "extracting", "submitting", "waiting", "ready", "no_speech", "gap",
                                 "failed", "none"};
        for (const auto& event : recorded) {
            const std::string name = event["n"].get<std::string>();
            const auto& props = event["p"];
            if (name == "app_translate_start") {
                QVERIFY(hex16.match(text(props, "attempt")).hasMatch());
                QVERIFY(hex16.match(text(props, "mediaRef")).hasMatch());
                attempts << text(props, "attempt");
            } else if (name == "app_first_cue" && !attempts.isEmpty() && text(props, "attempt") == attempts.first()) {
                QVERIFY(props["ms"].get<std::int64_t>() >= 0);
                // The viewing report of the attempt was live at the first cue.
                QVERIFY(props.contains("waitMs"));
                firstCue = true;
            } else if (name == "app_viewing" && text(props, "trigger") == QLatin1String("end")) {
                // One report per attempt: the sign-out stops the first, leaving the screen ends the last.
                QCOMPARE(text(props, "attempt"), attempts.last());
                QCOMPARE(text(props, "endReason"),
                         attempts.size() == 1 ? QStringLiteral("stop") : QStringLiteral("leave"));
                const std::int64_t eligible = props["eligibleMs"].get<std::int64_t>();
                QVERIFY(props["firstWaitMs"].get<std::int64_t>() <= eligible);
                if (props.contains("firstWaitPhase"))
                    QVERIFY(phases.contains(text(props, "firstWaitPhase")));
                // The first attempt played, waited, drew its cues and finished audio windows.
                if (attempts.size() == 1) {
                    QVERIFY(eligible > 0);
                    QVERIFY(props["cues"].get<std::int64_t>() >= 1);
                    QVERIFY(phases.contains(text(props, "firstWaitPhase")));
                    QVERIFY(props.contains("extractMsP50"));
                    QVERIFY(props["seekRecovered"].get<std::int64_t>() >= 1);
                }
                viewReasons << text(props, "endReason");
            } else if (name == "app_video_open") {
                QCOMPARE(text(props, "source"), QStringLiteral("local"));
                QCOMPARE(text(props, "via"), QStringLiteral("system_open"));
                QVERIFY(!text(props, "container").isEmpty());
                opened = true;
            }
        }
        QVERIFY(!attempts.isEmpty());
        QCOMPARE(attempts.removeDuplicates(), 0);
        QVERIFY(firstCue);
        QVERIFY(opened);
        QCOMPARE(viewReasons, (QStringList{"stop", "leave"}));
    }
};

OV_TEST_GUI_MAIN(TestE2ePlayer)
#include "test_e2e_player.moc"
