// What a person does with the whole program, and nothing else: the host's
// window and channels with App started in process as the host starts it,
// the video named on the command line, a fresh config folder and keyring,
// the fake Orvelle service on loopback and a browser (a shell script around
// curl) for the sign-in. Every step is a click, a wheel turn or a key sent to
// the window at the centre of an item that is visible on screen; every check
// reads what a person reads: texts of visible items, the window's grab, and
// the files the program writes. Nothing here calls the program's objects,
// sets their properties or answers a dialog in code.
//
// Each journey starts the program afresh, with a config folder of its own;
// the signed-in ones find the token a past sign-in left in the keyring:
// 1. first run signed out: the sign-in status and action, the AI subtitles
//    switch starts the browser sign-in, the target-language question, and
//    a translated cue drawn after START;
// 2. export: the save dialog opens in the video's folder with the suggested
//    name and a Save button, Return saves the service's cues shifted by the
//    caption offset, as SRT and as WebVTT;
// 3. keyboard: Space, the arrows, F and Esc, also after menus and popups;
// 4. library: the file's card shows how far it was watched and reopens there;
// 5. settings: another target language restarts the translation in it;
// 6. sign out from the account page: the player shows the signed-out state
//    at once and no further upload reaches the service;
// 7. file names that look like markup read as they are: in the title, on
//    the library's cards and in Open Recent.
// Each journey is a test entry of its own (one program each); run without
// arguments, they run one after another in one process.
// The grabs (journey-*.png) stay beside this directory's build files.

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "host/launch_arguments.h"
#include "tests/auth/sign_in_service.h"
#include "tests/e2e/hosted_app.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QWheelEvent>

#include <algorithm>
#include <clocale>
#include <memory>

#include <unistd.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = QStringLiteral("tok-e2e-journeys-5c1e");
constexpr int kSeconds = 150;

// The service's file for an export, in the format asked.
QByteArray exportBody(const QString& format) {
    if (format == QLatin1String("vtt"))
        return "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nBonjour\n\n00:00:04.000 --> 00:00:06.500\nAu "
               "revoir\n";
    return "1\n00:00:01,000 --> 00:00:03,000\nBonjour\n\n2\n00:00:04,000 --> 00:00:06,500\nAu revoir\n";
}

// The same file moved by half a second, as the program must save it.
QByteArray shiftedHalfSecond(const QString& format) {
    if (format == QLatin1String("vtt"))
        return "WEBVTT\n\n00:00:01.500 --> 00:00:03.500\nBonjour\n\n00:00:04.500 --> 00:00:07.000\nAu "
               "revoir\n";
    return "1\n00:00:01,500 --> 00:00:03,500\nBonjour\n\n2\n00:00:04,500 --> 00:00:07,000\nAu revoir\n";
}

QString textOf(const QQuickItem* item) {
    const QVariant text = item ? item->property("text") : QVariant();
    return text.typeId() == QMetaType::QString ? text.toString() : QString();
}

}  // namespace

class TestE2eJourneys : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _videos, _talk;
    FakeService _fake;
    FakeJobService _jobs{_fake};
    SignInService _signIn;
    QList<QMap<QString, QString>> _exports;
    QString _markupName, _entityName;
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<HostedApp> _app;

    QQuickWindow& window() { return _app->window; }
    QQuickItem* scene() { return _app->window.contentItem(); }

    void grab(const char* name) {
        window().grabWindow().save(QStringLiteral(OV_E2E_ARTIFACT_DIR "/") + QString::fromLatin1(name));
    }

    // Where a person can see and reach the item: it and its ancestors are
    // shown, and its middle lies inside the window and every clipping
    // ancestor (a scrolled-away row is not reachable).
    bool reachable(const QQuickItem* item) const {
        if (!shownInScene(item) || item->width() <= 0 || item->height() <= 0 || !item->isEnabled())
            return false;
        const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        if (!QRectF(0, 0, _app->window.width(), _app->window.height()).contains(middle))
            return false;
        for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
            if (up->clip() && !up->mapRectToScene(up->boundingRect()).contains(middle))
                return false;
        }
        return true;
    }

    // The first reachable item of that name, or none.
    QQuickItem* shown(const QString& name) {
        for (QQuickItem* item : findItems(scene(), name)) {
            if (reachable(item))
                return item;
        }
        return nullptr;
    }

    // The first reachable item whose text is `text`, under `root`.
    QQuickItem* shownWithText(QQuickItem* root, const QString& text) {
        if (!root)
            return nullptr;
        if (textOf(root) == text && reachable(root))
            return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = shownWithText(child, text))
                return found;
        }
        return nullptr;
    }

    // Texts of every shown item under `root`.
    QStringList shownTexts(QQuickItem* root) {
        QStringList out;
        if (!root || !shownInScene(root))
            return out;
        const QString text = textOf(root);
        if (!text.isEmpty())
            out << text;
        for (QQuickItem* child : root->childItems())
            out << shownTexts(child);
        return out;
    }

    // Texts drawn cut short under `root`: elided labels, and single-line
    // fields whose text is wider than the field.
    QStringList cutTexts(QQuickItem* root) {
        QStringList out;
        if (!root || !shownInScene(root))
            return out;
        const QString text = textOf(root);
        if (!text.isEmpty()) {
            const QVariant truncated = root->property("truncated");
            const QVariant contentWidth = root->property("contentWidth");
            if (truncated.isValid()
                    ? truncated.toBool()
                    : (root->inherits("QQuickTextInput") && contentWidth.toDouble() > root->width() + 1))
                out << text;
        }
        for (QQuickItem* child : root->childItems())
            out << cutTexts(child);
        return out;
    }

    // A turn of the wheel over `over`, near its left edge (where the panel
    // has labels, not fields that take the wheel), as a hand gives it.
    void wheel(QQuickItem* over, int delta) {
        const QPointF at = over->mapToScene(QPointF(std::min(24.0, over->width() / 2), over->height() / 2));
        QWheelEvent event(at, window().mapToGlobal(at.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(&window(), &event);
        QTest::qWait(60);
    }

    // Scrolls the side panel with the wheel until the item named `name` can
    // be reached; the item, or none.
    QQuickItem* scrollTo(const QString& name) {
        for (int turn = 0; turn < 40; ++turn) {
            if (QQuickItem* item = shown(name))
                return item;
            QQuickItem* body = shown(QStringLiteral("desktop-caption-body"));
            if (!body) {
                qWarning() << "the panel's body is not shown";
                return nullptr;
            }
            wheel(body, -120);
        }
        if (QQuickItem* item = shown(name))
            return item;
        grab("journey-failure.png");
        return nullptr;
    }

    // Clicks the reachable item named `name` once it holds still.
    bool clickShown(const QString& name, int ms = 10'000) {
        if (clickWhenStill(
                window(), [this, name] { return shown(name); }, ms))
            return true;
        grab("journey-failure.png");
        qWarning().noquote() << name << "was not reached; shown:" << shownTexts(scene()).join(u'|');
        return false;
    }

    // Opens the menu bar's menu titled `title` ("Orvelle" is the app menu).
    bool openMenu(const QString& title) {
        return clickWhenStill(window(), [this, title]() -> QQuickItem* {
            QQuickItem* bar = shown(QStringLiteral("menuBarItems"));
            for (QQuickItem* item = shownWithText(bar, title); item; item = item->parentItem()) {
                if (item->inherits("QQuickAbstractButton"))
                    return item;
            }
            return nullptr;
        });
    }

    void key(Qt::Key k) {
        QTest::keyClick(&window(), k);
        QTest::qWait(100);
    }

    // The player's clock as the control bar shows it ("0:12 / 0:40").
    QString clock() { return textOf(shown(QStringLiteral("barTime"))); }
    double clockSeconds() {
        const QString text = clock().section(u'/', 0, 0).trimmed();
        double seconds = 0;
        for (const QString& part : text.split(u':'))
            seconds = seconds * 60 + part.toDouble();
        return seconds;
    }
    // Whether the clock moves over a second and a half.
    bool clockMoves() {
        const QString before = clock();
        QTest::qWait(1500);
        return clock() != before;
    }
    // The controls hide while the pointer rests; a move over the video shows them.
    void wakeControls() {
        if (QQuickItem* video = shown(QStringLiteral("playerVideo")))
            QTest::mouseMove(&window(),
                             video->mapToScene(QPointF(video->width() / 3, video->height() / 3)).toPoint());
        QTest::qWait(150);
    }

    QStringList captionTexts() {
        QStringList out;
        for (QQuickItem* plate : findItems(scene(), QStringLiteral("captionPlate"))) {
            if (shownInScene(plate))
                out << shownTexts(plate);
        }
        return out;
    }

    // Saves with the dialog's own choice: Return. The file the program
    // wrote, or an empty array after 10 s.
    QByteArray saveWithReturn(const QString& path) {
        key(Qt::Key_Return);
        QByteArray bytes;
        (void)QTest::qWaitFor(
            [&] {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                bytes = file.readAll();
                return !bytes.isEmpty();
            },
            10'000);
        return bytes;
    }

    // A start of the program as the host makes it, with `files` on its
    // command line, in a config folder of its own (or, `again`, in the one
    // the last start used); signed in when the keyring holds the token a
    // past sign-in left.
    bool startProgram(const QStringList& files, bool signedIn, bool again = false) {
        HostedApp::end(_app);
        if (!again || !_home) {
            _home = std::make_unique<QTemporaryDir>(_dir.filePath(QStringLiteral("home-XXXXXX")));
            isolateHome(_home->path());
        }
        KeychainSecureStore keyring;
        const QString key =
            AuthService::storageKeyFor(_fake.baseUrl(), QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
        QCoro::Task<> keeping = signedIn ? keyring.write(key, kToken) : keyring.remove(key);
        if (const std::exception_ptr failed = settleVoid(keeping)) {
            qWarning().noquote() << "the keyring did not take the change:" << describe(failed);
            return false;
        }
        _app = std::make_unique<HostedApp>();
        const LaunchArguments launch = readLaunchArguments(files);
        if (launch.files != files)
            return false;
        _app->host.openFiles(launch.files);
        return _app->start();
    }

    // Signed in: the player asks for the target language (at once, or once
    // the AI subtitles switch is clicked), START, and translated cues drawn.
    bool translateByInput() {
        if (!QTest::qWaitFor([this] { return shown(QStringLiteral("playerView")) != nullptr; }, 60'000))
            return false;
        if (!QTest::qWaitFor([this] { return shown(QStringLiteral("startTranslating")) != nullptr; },
                             10'000)) {
            if (!clickShown(QStringLiteral("captionsSwitch")))
                return false;
            if (!QTest::qWaitFor([this] { return shown(QStringLiteral("startTranslating")) != nullptr; },
                                 10'000))
                return false;
        }
        if (!clickShown(QStringLiteral("startTranslating")))
            return false;
        if (QTest::qWaitFor([this] { return !captionTexts().isEmpty(); }, 30'000))
            return true;
        grab("journey-failure.png");
        return false;
    }

    // The target language of the latest upload, or "" before any.
    QString uploadedTarget() {
        const QList<RecordedRequest> jobs = _fake.requests(QStringLiteral("/v1/audio-window-jobs"));
        return jobs.isEmpty() ? QString() : jobs.last().queryValue(QStringLiteral("tgtLang"));
    }

    // Half a second later than the service's times: the timing sits with
    // the other styles, folded away at first.
    bool delayHalfASecond() {
        if (!scrollTo(QStringLiteral("moreStyles")) || !clickShown(QStringLiteral("moreStyles")))
            return false;
        for (int click = 0; click < 5; ++click) {
            if (!scrollTo(QStringLiteral("offsetUp")) || !clickShown(QStringLiteral("offsetUp")))
                return false;
            QTest::qWait(150);
        }
        return true;
    }

    // Read as the name it is: the same text, drawn as plain text.
    static bool readsAsPlainName(const QQuickItem* item, const QString& name) {
        if (!item || textOf(item) != name)
            return false;
        const int format = item->property("textFormat").toInt();
        // Text.PlainText is 0; Text.AutoText (1) reads markup where it sees some.
        return format == 0 || (format == 1 && !Qt::mightBeRichText(name));
    }

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run this test through run-with-keyring");
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("ffmpeg and curl are needed");
        std::setlocale(LC_NUMERIC, "C");
        QDir(_dir.path()).mkpath(QStringLiteral("videos"));
        _videos = _dir.filePath(QStringLiteral("videos"));
        _talk = QDir(_videos).filePath(QStringLiteral("talk.mp4"));
        QVERIFY(makeTrackVideo(_talk, kSeconds, true));
        // Names a careless label would read as markup (a file name holds
        // no "/", so the bold tag stays open).
        _markupName = QStringLiteral("<b>x.mp4");
        _entityName = QStringLiteral("Tom &lt; Jerry.mkv");
        QVERIFY(makeTrackVideo(QDir(_videos).filePath(_markupName), 20, true));
        QVERIFY(makeTrackVideo(QDir(_videos).filePath(_entityName), 20, true));

        // The browser follows the sign-in page to the program's listener.
        const QString browser = _dir.filePath(QStringLiteral("browser.sh"));
        QVERIFY(writeFile(browser, "#!/bin/sh\nexec curl -s -L --max-time 20 -o /dev/null \"$1\"\n"));
        QFile::setPermissions(browser, QFile::permissions(browser) | QFileDevice::ExeOwner);
        qputenv("BROWSER", browser.toUtf8());

        _signIn.token = kToken;
        _signIn.script(_fake);
        _jobs.requireToken(kToken);
        // A line every two seconds, so a cue is at the playhead wherever it is.
        std::vector<Cue> lines;
        for (int at = 0; at < kSeconds; at += 2)
            lines.push_back(Cue{double(at), at + 1.8, QStringLiteral("Line %1").arg(at),
                                QStringLiteral("Spoken %1").arg(at)});
        _jobs.completeAfterPolls(1, lines);
        _fake.on("POST", QStringLiteral("/v1/events"),
                 FakeAnswer::json(202, Json{{"acceptedDeliveryIds", Json::array()}}));
        _fake.routePrefix("POST", QStringLiteral("/v1/media/"))
            .call([this](const HttpServerRequest& request) {
                if (request.header("authorization") != "Bearer " + kToken.toUtf8())
                    return FakeAnswer::json(401, {{"error", "unauthorized"}});
                QMap<QString, QString> query;
                for (const QString& key : {QStringLiteral("format"), QStringLiteral("tgtLang")})
                    query.insert(key, request.queryValue(key));
                _exports << query;
                return FakeAnswer::text(200, exportBody(query.value(QStringLiteral("format"))),
                                        "application/octet-stream");
            });
        qputenv("ORVELLE_SERVICE_ORIGIN", _fake.baseUrl().toUtf8());
    }

    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected"))); }
    // Every journey ends its program; the next starts its own.
    void cleanup() { HostedApp::end(_app); }
    void cleanupTestCase() { HostedApp::end(_app); }

    // ---- 1. first run, signed out
    void firstRunSignsInAndTranslates() {
        QVERIFY(startProgram({_talk}, false));
        // Why there are no AI subtitles, and how to get them.
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 60'000);
        if (!QTest::qWaitFor(
                [this] {
                    return textOf(shown(QStringLiteral("statusCardText"))) == UiText::loginToTranslate();
                },
                20'000)) {
            grab("journey-failure.png");
            QFAIL(qPrintable(shownTexts(scene()).join(u'|')));
        }
        QTRY_COMPARE_WITH_TIMEOUT(textOf(shown(QStringLiteral("statusCardButton"))), UiText::signIn(),
                                  10'000);
        QTest::qWait(500);
        grab("journey-signed-out.png");
        QCOMPARE(cutTexts(shown(QStringLiteral("sidePanel"))), QStringList());

        // The AI subtitles switch starts the browser sign-in.
        QVERIFY(clickShown(QStringLiteral("captionsSwitch")));
        QTRY_VERIFY_WITH_TIMEOUT(!_signIn.state.isEmpty(), 10'000);

        // Back from the browser: which language to translate into.
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("startTranslating")), 30'000);
        QTest::qWait(500);
        grab("journey-target-language.png");
        QVERIFY(clickShown(QStringLiteral("startTranslating")));
        QElapsedTimer sinceStart;
        sinceStart.start();
        QTRY_VERIFY_WITH_TIMEOUT(!captionTexts().isEmpty(), 30'000);
        qInfo().noquote() << "first cue drawn" << sinceStart.elapsed() << "ms after START:" << captionTexts();
        QVERIFY(captionTexts().join(u' ').contains(QStringLiteral("Line ")));
        QVERIFY(!shown(QStringLiteral("statusCardText")));
    }

    // ---- 2. export
    void exportSavesBesideTheVideo_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("srt") << QStringLiteral("srt");
        QTest::newRow("vtt") << QStringLiteral("vtt");
    }
    void exportSavesBesideTheVideo() {
        QFETCH(QString, format);
        QVERIFY(startProgram({_talk}, true));
        QVERIFY(translateByInput());
        QQuickItem* exportButton = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((exportButton = shown(QStringLiteral("exportButton"))), 30'000);
        QVERIFY(delayHalfASecond());
        if (format == QLatin1String("vtt")) {
            QVERIFY(clickShown(QStringLiteral("exportFormat")));
            QTRY_VERIFY_WITH_TIMEOUT(shownWithText(scene(), QStringLiteral("VTT")), 5'000);
            QTest::qWait(300);
            grab("journey-format-menu.png");
            click(window(), shownWithText(scene(), QStringLiteral("VTT")));
            QTRY_VERIFY_WITH_TIMEOUT(
                shownTexts(shown(QStringLiteral("exportFormat"))).contains(QStringLiteral("VTT")), 5'000);
        }
        const int exportsBefore = int(_exports.size());
        QVERIFY(clickShown(QStringLiteral("exportButton")));

        // The save dialog: the suggested name in the video's folder, a Save button.
        QQuickItem* name = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((name = shown(QStringLiteral("fileNameTextField"))), 10'000);
        QCOMPARE(_exports.size(), exportsBefore + 1);
        const QString target = _exports.last().value(QStringLiteral("tgtLang"));
        const QString suggested = QStringLiteral("talk.mp4.%1.%2").arg(target, format);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(name), suggested, 5'000);
        QVERIFY2(shownWithText(scene(), orvelle::tr(QStringLiteral("保存"))),
                 qPrintable(shownTexts(scene()).join(u'|')));
        QVERIFY(shownTexts(scene()).contains(QFileInfo(_videos).fileName()));
        QTest::qWait(300);
        if (format == QLatin1String("srt"))
            grab("journey-save-dialog.png");
        {
            // The dialog wears the program's dark look: its file list, just
            // above the name, is no light panel.
            const QImage shot = window().grabWindow();
            const QPointF above = name->mapToScene(QPointF(name->width() / 2, -40));
            const qreal ratio = shot.devicePixelRatio();
            const QColor list = shot.pixelColor(int(above.x() * ratio), int(above.y() * ratio));
            QVERIFY2(list.lightness() < 100, qPrintable(list.name()));
        }

        // Return saves; the file holds the service's cues moved by the offset.
        const QString path = QDir(_videos).filePath(suggested);
        QCOMPARE(saveWithReturn(path), shiftedHalfSecond(format));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(shown(QStringLiteral("exportLine"))),
                                  orvelle::tr(QStringLiteral("导出成功")), 5'000);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("fileNameTextField")), 5'000);
    }

    void exportToAFolderThatTakesNoFile() {
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(startProgram({_talk}, true));
        QVERIFY(translateByInput());
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("exportButton")), 30'000);
        QVERIFY(QFile::setPermissions(_videos, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const auto writable = qScopeGuard([this] {
            QFile::setPermissions(_videos,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });
        QVERIFY(scrollTo(QStringLiteral("exportButton")));
        QVERIFY(clickShown(QStringLiteral("exportButton")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("fileNameTextField")), 10'000);
        QTest::qWait(300);
        key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(shown(QStringLiteral("exportLine"))),
                                  orvelle::tr(QStringLiteral("无法写入这个文件夹，请换一个文件夹保存")),
                                  10'000);
        // The program goes on.
        wakeControls();
        QVERIFY(clockMoves());
    }

    // ---- 3. keyboard
    void keysWorkAndComeBackAfterPopups() {
        QVERIFY(startProgram({_talk}, false));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 60'000);
        wakeControls();
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("barTime")), 5'000);
        QVERIFY(clockMoves());
        key(Qt::Key_Space);
        wakeControls();
        QVERIFY(!clockMoves());
        key(Qt::Key_Space);
        wakeControls();
        QVERIFY(clockMoves());

        const double before = clockSeconds();
        key(Qt::Key_Right);
        wakeControls();
        QVERIFY2(clockSeconds() >= before + 4, qPrintable(clock()));

        // The app menu, open, then closed with Esc: the keys still reach the player.
        QVERIFY(openMenu(QStringLiteral("Orvelle")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("account")), 5'000);
        QTest::qWait(300);
        grab("journey-open-menu.png");
        key(Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("account")), 5'000);
        key(Qt::Key_Space);
        wakeControls();
        QVERIFY(!clockMoves());
        key(Qt::Key_Space);

        // F enters full screen and Esc leaves it.
        key(Qt::Key_F);
        QTRY_VERIFY_WITH_TIMEOUT(window().visibility() == QWindow::FullScreen, 5'000);
        key(Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(window().visibility() != QWindow::FullScreen, 5'000);
        // F again, and Esc again: the keys hold up a second time.
        key(Qt::Key_F);
        QTRY_VERIFY_WITH_TIMEOUT(window().visibility() == QWindow::FullScreen, 5'000);
        key(Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(window().visibility() != QWindow::FullScreen, 5'000);
        wakeControls();
        QVERIFY(clockMoves());
    }

    // ---- 4. library: the file's card keeps where it stood, and reopens there
    void libraryResumesWhereLeft() {
        QVERIFY(startProgram({_talk}, false));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 60'000);
        wakeControls();
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("barTime")), 5'000);
        // Somewhere past the start, so the card has a position to show.
        QTRY_VERIFY_WITH_TIMEOUT(clockSeconds() >= 2, 15'000);
        for (int step = 0; step < 3; ++step)
            key(Qt::Key_Right);
        wakeControls();
        const double left = clockSeconds();
        QVERIFY(clickShown(QStringLiteral("libraryButton")));
        QQuickItem* card = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((card = shown(QStringLiteral("libraryCard"))), 10'000);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(findItem(card, QStringLiteral("cardTitle"))),
                                  QStringLiteral("talk.mp4"), 5'000);
        QVERIFY(shown(QStringLiteral("cardProgress")));
        QVERIFY(clickShown(QStringLiteral("libraryCard")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 30'000);
        wakeControls();
        QTRY_VERIFY_WITH_TIMEOUT(clockSeconds() >= left - 3, 15'000);
        QVERIFY2(clockSeconds() <= left + 15, qPrintable(clock()));
    }

    // ---- 5. settings: another target language restarts the translation in it
    void settingsTargetRestartsTranslation() {
        QVERIFY(startProgram({_talk}, true));
        QVERIFY(translateByInput());
        const QString before = uploadedTarget();
        QVERIFY(!before.isEmpty());
        const QString wanted = before == QLatin1String("de") ? QStringLiteral("es") : QStringLiteral("de");
        QVERIFY(openMenu(QStringLiteral("Orvelle")));
        QVERIFY(QTest::qWaitFor([this] { return shown(QStringLiteral("settings")) != nullptr; }, 3'000));
        QVERIFY(clickShown(QStringLiteral("settings")));
        QVERIFY(clickShown(QStringLiteral("navSubtitles")));
        QVERIFY(clickShown(QStringLiteral("subtitleLanguageRow")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("languageList")), 5'000);
        const auto row = [this, wanted]() -> QQuickItem* {
            for (QQuickItem* item : findItems(scene(), QStringLiteral("languageRow"))) {
                if (textOf(findItem(item, QStringLiteral("languageCode"))) == wanted && reachable(item))
                    return item;
            }
            return nullptr;
        };
        for (int turn = 0; turn < 40 && !row(); ++turn)
            wheel(shown(QStringLiteral("languageList")), -120);
        QVERIFY(clickWhenStill(window(), row));
        const auto asked = [this, wanted] {
            for (const RecordedRequest& request : _fake.requests(QStringLiteral("/v1/audio-window-jobs"))) {
                if (request.queryValue(QStringLiteral("tgtLang")) == wanted)
                    return true;
            }
            return false;
        };
        if (shown(QStringLiteral("settingsClose")))
            QVERIFY(clickShown(QStringLiteral("settingsClose")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(asked(), 20'000);
    }

    // ---- 6. sign out
    void signOutShowsSignedOutAtOnce() {
        QVERIFY(startProgram({_talk}, true));
        QVERIFY(translateByInput());
        QVERIFY(openMenu(QStringLiteral("Orvelle")));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("account")), 5'000);
        QVERIFY(clickShown(QStringLiteral("account")));
        QVERIFY(clickShown(QStringLiteral("account-signout"), 15'000));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(QStringLiteral("account-signout")), 10'000);
        // The account page may go by itself; where it stays, its back button leads to the player.
        (void)clickWhenStill(
            window(),
            [this]() -> QQuickItem* {
                return shown(QStringLiteral("statusCardText")) ? nullptr
                                                               : shown(QStringLiteral("accountBack"));
            },
            3'000);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(shown(QStringLiteral("statusCardText"))), UiText::loginToTranslate(),
                                  5'000);
        const qsizetype uploads = _jobs.uploads().size();
        QTest::qWait(3000);
        QCOMPARE(_jobs.uploads().size(), uploads);
    }

    // ---- 7. names that look like markup
    void markupLikeNamesReadAsTheyAre() {
        const QString markup = QDir(_videos).filePath(_markupName);
        const QString entity = QDir(_videos).filePath(_entityName);
        // One file a start, as a person opens one and then the other.
        QVERIFY(startProgram({entity}, false));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(window().title(), _entityName + QStringLiteral(" - Orvelle"), 20'000);
        wakeControls();
        QTRY_VERIFY_WITH_TIMEOUT(clockSeconds() >= 1, 15'000);
        QVERIFY(startProgram({markup}, false, true));
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(window().title(), _markupName + QStringLiteral(" - Orvelle"), 20'000);

        // Open Recent lists both, each as its name.
        QVERIFY(openMenu(UiText::menuFile()));
        QVERIFY(clickWhenStill(window(), [this]() -> QQuickItem* {
            for (QQuickItem* item = shownWithText(scene(), UiText::menuOpenRecent()); item;
                 item = item->parentItem()) {
                if (item->inherits("QQuickAbstractButton"))
                    return item;
            }
            return nullptr;
        }));
        const auto recentNames = [this] {
            QList<QQuickItem*> names;
            for (QQuickItem* item : findItems(scene(), QStringLiteral("recentName"))) {
                if (reachable(item))
                    names << item;
            }
            return names;
        };
        QTRY_COMPARE_WITH_TIMEOUT(recentNames().size(), 2, 5'000);
        QTest::qWait(300);
        grab("journey-recent-names.png");
        QStringList read;
        for (QQuickItem* name : recentNames()) {
            QVERIFY2(readsAsPlainName(name, _markupName) || readsAsPlainName(name, _entityName),
                     qPrintable(textOf(name)));
            read << textOf(name);
        }
        read.sort();
        QCOMPARE(read, (QStringList{_markupName, _entityName}));

        // A click on the other name opens it, and the title follows.
        QVERIFY(clickWhenStill(window(), [&]() -> QQuickItem* {
            for (QQuickItem* name : recentNames()) {
                if (textOf(name) == _entityName)
                    return name;
            }
            return nullptr;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(window().title(), _entityName + QStringLiteral(" - Orvelle"), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("playerView")), 30'000);
        wakeControls();
        QTRY_VERIFY_WITH_TIMEOUT(shown(QStringLiteral("barTime")), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(clockSeconds() >= 1, 15'000);

        // The library's cards: both files, each by its name.
        QVERIFY(clickShown(QStringLiteral("libraryButton")));
        const auto cardTitles = [this] {
            QStringList titles;
            for (QQuickItem* card : findItems(scene(), QStringLiteral("libraryCard"))) {
                QQuickItem* title = findItem(card, QStringLiteral("cardTitle"));
                if (reachable(card) && title)
                    titles << textOf(title);
            }
            titles.sort();
            return titles;
        };
        QTRY_COMPARE_WITH_TIMEOUT(cardTitles(), (QStringList{_markupName, _entityName}), 10'000);
        QTest::qWait(300);
        grab("journey-library-names.png");
        for (QQuickItem* card : findItems(scene(), QStringLiteral("libraryCard"))) {
            QQuickItem* title = findItem(card, QStringLiteral("cardTitle"));
            if (!reachable(card) || !title)
                continue;
            QVERIFY2(readsAsPlainName(title, _markupName) || readsAsPlainName(title, _entityName),
                     qPrintable(textOf(title)));
        }
    }
};

OV_TEST_GUI_MAIN(TestE2eJourneys)
#include "test_e2e_journeys.moc"
