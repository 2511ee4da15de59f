// A signed-out first run of the program with the demo clip on its command
// line: the host hands the file to App, the player opens it, and the demo
// captions of the user's language appear over the clip at their times.

#include "app/captions/subtitle_overlay_model.h"
#include "app/player/player_screen.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "app/core/base/http_client.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>

#include <unistd.h>

// Runs the host and the app in this one process: both work on the same QQuickWindow and talk over
// the two sides of one ChannelHub. The clip goes to the host before the app starts, and the test
// then follows it into the player. It first probes the sockets this process listens on, then waits
// for the signed-out state and the demo. Last it seeks while paused and compares the drawn caption
// with the cue read straight from the JSON file.
extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using orvelle::test::findItem;

namespace {

// File names are appended directly, so the trailing slash must stay.
const QString kDemoFolder = QStringLiteral(ORVELLE_SOURCE_DIR "/assets/demo/tears-of-steel/v2/");

// The cue of the shipped caption file that covers `seconds`.
QString shippedCue(const QString& language, double seconds) {
    QFile file(kDemoFolder + QStringLiteral("captions-%1.json").arg(language));
    // An unreadable file gives the same empty string as a time without a cue, so callers must
    // check for empty before comparing.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray cues = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cues")).toArray();
    for (const QJsonValue& cue : cues) {
        const QJsonArray c = cue.toArray();
        // The end is exclusive: a cue from 4.0 to 6.0 covers 4.0 and 5.9 but not 6.0, so of two
        // adjoining cues just one matches.
        if (c.at(0).toDouble() <= seconds && seconds < c.at(1).toDouble())
            return c.at(2).toString();
    }
    return {};
}

struct Listener {
    // As /proc/net/tcp writes it: "0100007F" is 127.0.0.1.
    QString address;
    // In host order, parsed from hexadecimal: "1F90" is 8080.
    quint16 port = 0;
};

// The TCP sockets this process listens on.
QList<Listener> ownListeners() {
    // The inode number, kept as text, ties a descriptor of this process to its row in the tables.
    // The tables list the sockets of the whole network namespace, so rows must be filtered by it.
    QSet<QString> inodes;
    // QDir leaves sockets out unless QDir::System is given.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString& fd : fds) {
        char target[256] = {};
        const QByteArray path = QStringLiteral("/proc/self/fd/%1").arg(fd).toLatin1();
        // readlink writes no terminating zero, so the text is built from the returned length. A
        // descriptor closed since the listing gives -1 and is passed over.
        const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
        const QString link = n > 0 ? QString::fromLatin1(target, n) : QString();
        // "socket:[" has 8 characters and the bracket at the end one more: "socket:[12345]" is 14
        // long, so mid(8, 5) gives "12345".
        if (link.startsWith(QStringLiteral("socket:[")))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QList<Listener> out;
    // Both tables are needed: a listener on an IPv6 address shows up in tcp6 alone, and its longer
    // address then fails the comparison in the test.
    for (const QString& table : {QStringLiteral("/proc/self/net/tcp"), QStringLiteral("/proc/self/net/tcp6")}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        // Row 0 is the header.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QStringList f = QString::fromLatin1(lines[i]).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // Field 3 is the state, where 0A means listening, and field 9 is the inode. The size
            // check also drops the empty piece after the last newline.
            if (f.size() < 10 || f[3] != QLatin1String("0A") || !inodes.contains(f[9]))
                continue;
            const QStringList local = f[1].split(QLatin1Char(':'));
            out.append({local.value(0), quint16(local.value(1).toUInt(nullptr, 16))});
        }
    }
    return out;
}

}  // namespace

class TestDemoProgram : public QObject {
    Q_OBJECT
private slots:
    void signedOutFirstRunShowsTheDemoCaptions() {
        // A fresh directory, so no defaults of an earlier run are found. It is declared first and
        // so is removed last, after the objects that use it.
        QTemporaryDir hostDir;
        HostDefaults defaults(hostDir.filePath(QStringLiteral("defaults.json")));
        ChannelHub hub;
        QQuickWindow window;
        window.resize(1024, 680);
        MainWindow host(&window, &defaults);
        host.attach(&hub.hostSide());
        host.openFiles({kDemoFolder + QStringLiteral("clip.mp4")});
        QCOMPARE(orvelle_app_start(&window, &hub.appSide()), 0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QQuickItem* view = nullptr;
        // The assignment sits inside the polled condition, so the search is repeated until the
        // item exists, and view then holds it.
        QTRY_VERIFY_WITH_TIMEOUT((view = findItem(window.contentItem(), "playerView")) != nullptr, 15000);
        // The conversion gives null if the property holds another type.
        auto* screen = view->property("screen").value<PlayerScreen*>();
        QVERIFY(screen);

        // The media gateway listens on 127.0.0.1 only, and nothing is served without its secret.
        const QList<Listener> listeners = ownListeners();
        // With an empty list the loop below would pass without having checked anything.
        QVERIFY(!listeners.isEmpty());
        for (const Listener& l : listeners) {
            QCOMPARE(l.address, QStringLiteral("0100007F"));
            for (const QString& path : {QStringLiteral("/"), QStringLiteral("/alive"), QStringLiteral("/a/alive"),
                                       QStringLiteral("/a/b/c/media"), QStringLiteral("/a/b/c/index.m3u8")}) {
                QtHttpClient client;
                HttpRequest request;
                request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(l.port).arg(path));
                request.timeout = std::chrono::seconds(5);
                const HttpResponse answer = orvelle::test::waitForOrThrow(client.send(request));
                // The same bare 404 is expected for every path, whether or not it resembles a real
                // route.
                QCOMPARE(answer.status, 404);
                QVERIFY(answer.body.isEmpty());
            }
        }
        // No secure store here: the first run is signed out and asks for a sign-in.
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::needLogin, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->demoActive(), 10000);
        QVERIFY(screen->captionLayerVisible());

        // English speakers see the first other language the demo offers.
        screen->pauseByApp();
        // The clip is paused before the seek, so the position stays where the seek lands while the
        // captions are compared.
        screen->player().seek(5.0);
        // The seek may land on a frame near the target: 4.95 passes, 5.2 does not.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(screen->position() - 5.0) < 0.1 && !screen->playing(), 10000);
        // Looked up at the time the captions go by rather than at 5.0, so a small seek offset
        // cannot pick a different cue.
        const QString expected = shippedCue(QStringLiteral("es"), screen->captionTime());
        QVERIFY(!expected.isEmpty());
        SubtitleOverlayModel* captions = screen->captionModel();
        QTRY_VERIFY(captions->plateShown());
        // Laid out in balanced rows.
        const QString drawn = captions->lines().first().toMap().value(QStringLiteral("text")).toString();
        // Row breaks become spaces again before comparing: "uno\ndos" matches "uno dos". The
        // replacement works on a copy because it changes the string in place.
        QCOMPARE(QString(drawn).replace(QLatin1Char('\n'), QLatin1Char(' ')), expected);
        QCOMPARE(captions->targetLanguage(), QStringLiteral("es"));
        QCOMPARE(captions->sourceLanguage(), QStringLiteral("en"));
        auto* overlay = findItem(view, "captionOverlay");
        QVERIFY(overlay && overlay->isVisible());

        // Between two cues nothing is drawn.
        screen->player().seek(0.3);
        QTRY_VERIFY_WITH_TIMEOUT(!captions->plateShown(), 10000);
        // Going back shows that the caption returns after a gap, and leaves it on screen for the
        // picture below.
        screen->player().seek(5.0);
        QTRY_VERIFY_WITH_TIMEOUT(captions->plateShown(), 10000);

        // Time for the window to draw the caption before it is grabbed.
        QTest::qWait(300);
        const QImage shot = window.grabWindow();
        QVERIFY(!shot.isNull());
        const QString path = QStringLiteral(ORVELLE_TEST_OUTPUT_DIR "/demo-program.png");
        // The picture is for a person to look at; its content is not compared. Saving does not
        // create the folder, which must exist already.
        QVERIFY(shot.save(path));
        qInfo().noquote() << "screenshot:" << path;
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
OV_TEST_GUI_MAIN(TestDemoProgram)
#include "test_demo_program.moc"
