// The desktop window's App side: start size, title and full-screen state, the
// window channel's calls, and files arriving over the file-drop channel.

#include "app/shell/desktop_file_drop.h"
#include "app/core/desktop_window.h"
#include "host/channel_hub.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

using namespace orvelle;
using orvelle::test::waitForOrThrow;

namespace {

// The argument stays a QVariant, so a test can tell a call sent without a value (null) from one
// with a value.
struct HostCall {
    QString method;
    QVariant argument;
};

// The host's end of the hub: records every call and answers from a table
// (a missing method is "not implemented", like a host without that method).
class FakeHost {
public:
    // The handler captures this object and the hub is held by reference, so the tests declare the
    // hub first and never move the host. A method listed in both failing and answers fails, which
    // lets a test break a call for a while without removing its answer.
    explicit FakeHost(ChannelHub& hub, const char* channel) : _hub(hub), _channel(QString::fromLatin1(channel)) {
        hub.hostSide().setHandler(_channel, [this](const QString& method, const QVariant& argument, ChannelResponder respond) {
            // Recorded before any reply, so refused and unimplemented calls show up in the list
            // too.
            calls << HostCall{method, argument};
            if (failing.contains(method))
                respond(ChannelReply::failure(QStringLiteral("refused")));
            else if (answers.contains(method))
                respond(ChannelReply::of(answers.value(method)));
            else
                respond(ChannelReply::notImplemented());
        });
    }
    QStringList methods() const {
        QStringList names;
        for (const HostCall& call : calls)
            names << call.method;
        return names;
    }
    // Calls the App side as the host would. No reply callback is passed, so tests look at the
    // effects of the call instead.
    void send(const QString& method, const QVariant& argument) { _hub.hostSide().invoke(_channel, method, argument, {}); }

    QList<HostCall> calls;
    // A null QVariant stored here is still an answer: the lookup asks whether the method is
    // present, not whether its value is set.
    QHash<QString, QVariant> answers;
    QSet<QString> failing;

private:
    ChannelHub& _hub;
    QString _channel;
};

using Opened = QList<QPair<QString, QString>>;

}  // namespace

// DesktopWindowState is a single instance shared by all these tests, so a title, full-screen
// request or recent list set in one is still there in the next. Tests set what they need before
// checking it.
class TestDesktopWindow : public QObject {
    Q_OBJECT
private slots:
    // Each side is 90 percent of the available length, held between a floor and a cap: 480 to 1280
    // wide and 360 to 800 high. 1440 by 900 gives 1296 by 810 and is capped; 500 by 380 gives 450
    // by 342 and is raised to the floors.
    void startSize_data() {
        QTest::addColumn<QSizeF>("available");
        QTest::addColumn<QSizeF>("expected");
        QTest::newRow("caps win") << QSizeF(1440, 900) << QSizeF(1280, 800);
        QTest::newRow("90 percent, unrounded") << QSizeF(1024, 640) << QSizeF(921.6, 576);
        QTest::newRow("floors win") << QSizeF(500, 380) << QSizeF(480, 360);
        // 2000 gives 1800 and is capped at 1280, while 600 gives 540 and stays, so the window does
        // not keep the proportions of the screen.
        QTest::newRow("sides clamped apart") << QSizeF(2000, 600) << QSizeF(1280, 540);
    }
    void startSize() {
        QFETCH(QSizeF, available);
        QFETCH(QSizeF, expected);
        const QSizeF size = desktopWindowSize(available);
        // A fuzzy comparison, because a size such as 1024 times 0.9 is not exact in floating
        // point.
        QVERIFY(qFuzzyCompare(size.width(), expected.width()));
        QVERIFY(qFuzzyCompare(size.height(), expected.height()));
    }

    void titleAndFullscreen() {
        QWindow window;
        initDesktopWindow(&window);
        DesktopWindowState& state = DesktopWindowState::instance();
        QCOMPARE(window.minimumSize(), QSize(480, 360));
        QCOMPARE(state.title(), QStringLiteral("Orvelle"));

        // The title is kept in the shared state and also set on the window passed to
        // initDesktopWindow, so both are checked. An empty name and no name both give the plain
        // application title.
        setDesktopTitle(QStringLiteral("Trip.mkv"));
        QCOMPARE(state.title(), QStringLiteral("Trip.mkv - Orvelle"));
        QCOMPARE(window.title(), QStringLiteral("Trip.mkv - Orvelle"));
        setDesktopTitle(QString());
        QCOMPARE(state.title(), QStringLiteral("Orvelle"));
        setDesktopTitle(std::nullopt);
        QCOMPARE(window.title(), QStringLiteral("Orvelle"));

        // What App asked for changes at once; the window's own state follows its report.
        window.show();
        QSignalSpy native(&state, &DesktopWindowState::nativeFullscreenChanged);
        setDesktopFullscreen(true);
        QVERIFY(state.fullscreen());
        // The window reports its new state through an event, so this has to wait, while the
        // request above is visible at once.
        QTRY_VERIFY(state.nativeFullscreen());
        QCOMPARE(state.titlebarInset(), 0);
        // Full screen ended outside App (the user, the host): App's request stays, the real state follows.
        window.setWindowStates(Qt::WindowNoState);
        QTRY_VERIFY(!state.nativeFullscreen());
        QVERIFY(state.fullscreen());
        // The inset follows the real state, not the request: App still asks for full screen here,
        // yet the title bar takes its space again.
        QCOMPARE(state.titlebarInset(), DesktopWindowState::titlebarHeight);
        setDesktopFullscreen(false);
        QVERIFY(!state.fullscreen());
    }

    // A null QVariant stands for no language at all. A regional Chinese tag becomes a script tag,
    // with either an underscore or a hyphen, "pt" becomes "pt-BR", and an unknown tag falls back
    // to English.
    void appleLanguage_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QVariant>("sent");
        QTest::newRow("empty") << QString() << QVariant();
        QTest::newRow("auto") << QStringLiteral("auto") << QVariant();
        QTest::newRow("zh_HK") << QStringLiteral("zh_HK") << QVariant(QStringLiteral("zh-Hant"));
        QTest::newRow("zh-Hans-CN") << QStringLiteral("zh-Hans-CN") << QVariant(QStringLiteral("zh-Hans"));
        QTest::newRow("pt") << QStringLiteral("pt") << QVariant(QStringLiteral("pt-BR"));
        QTest::newRow("unknown") << QStringLiteral("xx") << QVariant(QStringLiteral("en"));
        QTest::newRow("ja") << QStringLiteral("ja") << QVariant(QStringLiteral("ja"));
    }
    void appleLanguage() {
        QFETCH(QString, setting);
        QFETCH(QVariant, sent);
        const std::optional<QString> language = macAppleLanguage(setting);
        QCOMPARE(language ? QVariant(*language) : QVariant(), sent);
    }

    // Each setter remembers what it last sent and stays silent when the new value comes to the
    // same thing.
    void languageAndAppearanceAreSentOnChange() {
        ChannelHub hub;
        FakeHost host(hub, kWindowChannel);
        host.answers.insert(QStringLiteral("syncLanguage"), QStringLiteral("en"));
        MacWindow mac(&hub.appSide());

        // "auto" then empty: one call, with no language; the second sends nothing.
        QCOMPARE(waitForOrThrow(mac.syncLanguage(QStringLiteral("auto"))), std::optional<QString>(QStringLiteral("en")));
        // Empty and "auto" both mean no language, so nothing has changed, no call is made and
        // there is no host answer to return.
        QCOMPARE(waitForOrThrow(mac.syncLanguage(QString())), std::nullopt);
        QCOMPARE(host.methods(), QStringList{QStringLiteral("syncLanguage")});
        QVERIFY(host.calls[0].argument.isNull());
        waitForOrThrow(mac.syncLanguage(QStringLiteral("zh-CN")));
        QCOMPARE(host.calls.last().argument.toString(), QStringLiteral("zh-Hans"));

        host.calls.clear();
        mac.syncAppearance(QStringLiteral("dark"));
        mac.syncAppearance(QStringLiteral("dark"));
        mac.syncAppearance(QStringLiteral("system"));
        mac.retitleServices(QStringLiteral("Services"));
        mac.retitleServices(QStringLiteral("Services"));
        // Five calls, three sent: "dark" once, "system" once and the services title once. Nothing
        // above waits for them, so the test has to let them arrive.
        QTRY_COMPARE(host.calls.size(), 3);
        QCOMPARE(host.methods(), (QStringList{QStringLiteral("setAppearance"), QStringLiteral("setAppearance"),
                                              QStringLiteral("servicesTitle")}));
        QCOMPARE(host.calls[1].argument.toString(), QStringLiteral("system"));
    }

    // The steps share one host table: first a good list, then a refused refresh, then a refused
    // note whose refresh succeeds.
    void recentDocuments() {
        ChannelHub hub;
        FakeHost host(hub, kWindowChannel);
        MacWindow mac(&hub.appSide());
        DesktopWindowState& state = DesktopWindowState::instance();

        host.answers.insert(QStringLiteral("recentDocuments"), QStringList{QStringLiteral("/a.mkv"), QStringLiteral("/b.mp4")});
        waitForOrThrow(mac.refreshRecent());
        QCOMPARE(state.recentDocuments(), (QStringList{QStringLiteral("/a.mkv"), QStringLiteral("/b.mp4")}));

        // A failing call keeps the list; a host that refuses "noteRecent" still gets the refresh.
        host.failing << QStringLiteral("recentDocuments") << QStringLiteral("noteRecent");
        // The refusal must stay inside refreshRecent, and the two entries from before must survive
        // it.
        waitForOrThrow(mac.refreshRecent());
        QCOMPARE(state.recentDocuments().size(), 2);
        // From here only "noteRecent" is refused, so the refresh after it can be seen to happen
        // anyway.
        host.failing.remove(QStringLiteral("recentDocuments"));
        host.answers.insert(QStringLiteral("recentDocuments"), QVariant());
        host.calls.clear();
        waitForOrThrow(mac.noteRecent(QStringLiteral("/c.mkv")));
        QCOMPARE(host.methods(), (QStringList{QStringLiteral("noteRecent"), QStringLiteral("recentDocuments")}));
        QCOMPARE(host.calls[0].argument.toString(), QStringLiteral("/c.mkv"));
        // No answer counts as the empty list.
        QVERIFY(state.recentDocuments().isEmpty());

        host.calls.clear();
        waitForOrThrow(mac.clearRecent());
        // The host has no answer for "clearRecent" and replies "not implemented", and the list is
        // still asked for afterwards.
        QCOMPARE(host.methods(), (QStringList{QStringLiteral("clearRecent"), QStringLiteral("recentDocuments")}));
        waitForOrThrow(mac.perform(QStringLiteral("zoom")));
        QCOMPARE(host.calls.last().argument.toString(), QStringLiteral("zoom"));
    }

    // These rows all give no file: a bare string is not taken for a list, arguments that start
    // with a dash are skipped, and a path must exist. fileDropOpensOneFilePerCall covers a launch
    // that does open a file.
    void launchFiles_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("not a list") << QVariant(QStringLiteral("/x.mkv")) << QVariant();
        QTest::newRow("only options") << QVariant(QStringList{QStringLiteral("-v"), QStringLiteral("--x")}) << QVariant();
        QTest::newRow("missing file") << QVariant(QStringList{QStringLiteral("/no/such.mkv")}) << QVariant();
    }
    void launchFiles() {
        QFETCH(QVariant, argument);
        QFETCH(QVariant, expected);
        const std::optional<QString> path = forwardedLaunchFile(argument, launchFileExists);
        QCOMPARE(path ? QVariant(*path) : QVariant(), expected);
    }

    void fileDropOpensOneFilePerCall() {
        QTemporaryDir dir;
        // The space in the name shows that a path arrives whole and is not split into words.
        const QString existing = dir.filePath(QStringLiteral("clip one.mkv"));
        // Launch arguments are checked against the disk, so the file has to exist; its content
        // does not matter.
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        ChannelHub hub;
        FakeHost host(hub, kFileDropChannel);
        // Two files were queued before App was ready, to show that only one of them is opened.
        host.answers.insert(QStringLiteral("ready"), QStringList{QStringLiteral("/q1.mp4"), QStringLiteral("/q2.mp4")});
        host.answers.insert(QStringLiteral("unready"), QVariant());
        Opened opened;
        // Held by pointer so that the test can destroy it while the hub and host are still
        // running.
        auto drop = std::make_unique<DesktopFileDrop>(&hub.appSide(), [&](const QString& path, const QString& via) {
            opened << qMakePair(path, via);
        });
        // The queue taken at "ready": the first file only.
        QTRY_COMPARE(opened, (Opened{{QStringLiteral("/q1.mp4"), QStringLiteral("system_open")}}));

        opened.clear();
        // The empty entry is skipped and the next one opened; "/b.mp4" is ignored, as a call opens
        // one file at most.
        host.send(QStringLiteral("open"), QStringList{QString(), QStringLiteral("/a.mkv"), QStringLiteral("/b.mp4")});
        // A bare string is not a list, so this call opens nothing.
        host.send(QStringLiteral("open"), QStringLiteral("/single.mkv"));
        // A dropped path is passed on without checking that it exists, unlike a launch argument.
        host.send(QStringLiteral("drop"), QStringList{QStringLiteral("/does/not/exist.mkv")});
        // The option is skipped and the spaces around the path are trimmed before it is looked up.
        host.send(QStringLiteral("launch"), QStringList{QStringLiteral("-psn_0_1"), QStringLiteral("  ") + existing + QStringLiteral(" ")});
        host.send(QStringLiteral("launch"), QStringList{QStringLiteral("--flag"), QStringLiteral("/missing.mkv")});
        host.send(QStringLiteral("other"), QStringList{QStringLiteral("/z.mkv")});
        QTRY_COMPARE(opened.size(), 3);
        // The count of three is reached before a wrong fourth file could arrive, so this gives one
        // time to show up.
        QTest::qWait(50);
        QCOMPARE(opened, (Opened{{QStringLiteral("/a.mkv"), QStringLiteral("system_open")},
                                 {QStringLiteral("/does/not/exist.mkv"), QStringLiteral("drop")},
                                 {existing, QStringLiteral("system_open")}}));

        // Gone: the host is told to queue again, and a late call is ignored.
        drop.reset();
        QTRY_VERIFY(host.methods().contains(QStringLiteral("unready")));
        opened.clear();
        host.send(QStringLiteral("open"), QStringList{QStringLiteral("/late.mkv")});
        QTest::qWait(50);
        QVERIFY(opened.isEmpty());
    }

    // A file the host could not open is told to the shell with its name and
    // why; a call of any other shape is not the host's and tells nothing.
    void refusedFileIsTold() {
        ChannelHub hub;
        FakeHost host(hub, kFileDropChannel);
        host.answers.insert(QStringLiteral("ready"), QStringList());
        host.answers.insert(QStringLiteral("unready"), QVariant());
        Opened opened;
        QList<QPair<QString, QString>> refused;
        auto drop = std::make_unique<DesktopFileDrop>(
            &hub.appSide(), [&](const QString& path, const QString& via) { opened << qMakePair(path, via); },
            [&](const QString& name, const QString& reason) { refused << qMakePair(name, reason); });
        // The host's calls start only after "ready" has come in, when the App side is known to be
        // on the channel.
        QTRY_VERIFY(host.methods().contains(QStringLiteral("ready")));

        host.send(QStringLiteral("refused"),
                  QStringList{QStringLiteral("/v/gone.mp4"), QStringLiteral("missing")});
        // The next four calls each break the expected shape in one way: no list, no reason, an
        // empty name, and a reason that is not text.
        host.send(QStringLiteral("refused"), QStringLiteral("/v/single.mp4"));
        host.send(QStringLiteral("refused"), QStringList{QStringLiteral("/v/one.mp4")});
        host.send(QStringLiteral("refused"), QStringList{QString(), QStringLiteral("missing")});
        host.send(QStringLiteral("refused"), QVariantList{QStringLiteral("/v/x.mp4"), 3});
        // A QVariantList of two strings is as good as a QStringList; what counts is that both
        // elements are text.
        host.send(QStringLiteral("refused"),
                  QVariantList{QStringLiteral("/v/films"), QStringLiteral("folder")});
        QTRY_COMPARE(refused.size(), 2);
        QTest::qWait(50);
        QCOMPARE(refused,
                 (QList<QPair<QString, QString>>{{QStringLiteral("/v/gone.mp4"), QStringLiteral("missing")},
                                                 {QStringLiteral("/v/films"), QStringLiteral("folder")}}));
        // A refused file is only reported, never opened as well.
        QVERIFY(opened.isEmpty());
    }

    // The window names the file and says why, a different reason in different words.
    void refusedFileText_data() {
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("address") << "address";
    }
    void refusedFileText() {
        QFETCH(QString, reason);
        const QString name = QStringLiteral("/home/u/Videos/holiday clip.mp4");
        // The namespace is needed because this test slot has the same name as the function and
        // would hide it.
        const QString text = orvelle::refusedFileText(name, reason);
        QVERIFY2(text.contains(name), qPrintable(text));
        QStringList others;
        // The same name is used for every reason, so a difference between the texts can come only
        // from the wording.
        for (const char* other : {"missing", "folder", "address"}) {
            if (reason != QLatin1String(other))
                others << orvelle::refusedFileText(name, QString::fromLatin1(other));
        }
        QVERIFY(!others.contains(text));
    }
};

// QWindow needs a QGuiApplication, so this file uses the GUI variant of the test main.
OV_TEST_GUI_MAIN(TestDesktopWindow)
#include "test_desktop_window.moc"
