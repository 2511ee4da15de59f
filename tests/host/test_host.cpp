// The host program's command line, channels, file queue, language override and appearance.

#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/launch_arguments.h"
#include "host/main_window.h"
#include "host/preferences_location.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

using namespace orvelle;

namespace {

struct Call {
    QString method;
    QVariant argument;
};

// App's side of the hub, answering "open" and "drop" and recording them.
struct AppSide {
    QList<Call> calls;
    explicit AppSide(ChannelEndpoint& endpoint) {
        endpoint.setHandler(QString::fromLatin1(kFileDropChannel),
                            [this](const QString& method, const QVariant& arg, ChannelResponder respond) {
                                calls.append({method, arg});
                                respond(ChannelReply::null());
                            });
    }
};

ChannelReply callAndWait(ChannelEndpoint& from, const char* channel, const QString& method,
                         const QVariant& arg = {}) {
    std::optional<ChannelReply> reply;
    from.invoke(QString::fromLatin1(channel), method, arg, [&](ChannelReply r) { reply = std::move(r); });
    if (!QTest::qWaitFor([&] { return reply.has_value(); }, 2000))
        return ChannelReply::failure(QStringLiteral("no answer"));
    return *reply;
}

}  // namespace

class TestHost : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    HostDefaults defaults(const QString& name, QStringList system = {QStringLiteral("de-DE")}) {
        return HostDefaults(_dir.filePath(name), [system] { return system; });
    }

private slots:
    // A name that is a file in the folder is that file, colon or not;
    // anything the program cannot open is refused with a reason.
    void launchArguments_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("file");     // relative to the folder; empty: refused
        QTest::addColumn<QString>("refusal");  // a word of the refusal
        QTest::newRow("colon in a file name") << "lavfi:odd name.mp4" << "lavfi:odd name.mp4" << "";
        QTest::newRow("plain name") << "talk.mp4" << "talk.mp4" << "";
        QTest::newRow("file address") << "file-address" << "talk.mp4" << "";
        QTest::newRow("other address") << "https://example.com/v.mp4" << "" << "only video files";
        QTest::newRow("address-like name that is no file") << "lavfi:missing.mp4" << "" << "only video files";
        QTest::newRow("missing file") << "gone.mp4" << "" << "no such file";
        QTest::newRow("folder") << "sub" << "" << "folder";
    }
    void launchArguments() {
        QFETCH(QString, argument);
        QFETCH(QString, file);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        for (const QString& name : {QStringLiteral("lavfi:odd name.mp4"), QStringLiteral("talk.mp4")}) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sub")));
        if (argument == QLatin1String("file-address"))
            argument = QUrl::fromLocalFile(folder.filePath(QStringLiteral("talk.mp4"))).toString();
        const LaunchArguments read = readLaunchArguments({argument}, folder.path());
        if (file.isEmpty()) {
            QVERIFY(read.files.isEmpty());
            QCOMPARE(read.refusals.size(), 1);
            QVERIFY2(read.refusals.first().contains(refusal), qPrintable(read.refusals.first()));
            QVERIFY(read.refusals.first().contains(argument));
        } else {
            QCOMPARE(read.files, QStringList{folder.filePath(file)});
            QVERIFY(read.refusals.isEmpty());
        }
    }

    void fileDropQueuesUntilReady() {
        HostDefaults d = defaults(QStringLiteral("drop.json"));
        MainWindow main(nullptr, &d);
        ChannelHub hub;
        main.attach(&hub.hostSide());
        AppSide app(hub.appSide());

        // Three files before App is ready: all queued, answered in order.
        main.openFiles({QStringLiteral("/v/a.mkv"), QStringLiteral("/v/b.mp4"), QStringLiteral("/v/c.mov")});
        QVERIFY(app.calls.isEmpty());
        ChannelReply ready = callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready"));
        QVERIFY(ready.ok());
        QCOMPARE(ready.value.toStringList(),
                 (QStringList{QStringLiteral("/v/a.mkv"), QStringLiteral("/v/b.mp4"), QStringLiteral("/v/c.mov")}));
        QVERIFY(main.pendingOpens().isEmpty());

        // While ready, a file goes out at once as "open" with a one-element list.
        main.openFiles({QStringLiteral("/v/d.mkv")});
        QTRY_COMPARE(app.calls.size(), 1);
        QCOMPARE(app.calls[0].method, QStringLiteral("open"));
        QCOMPARE(app.calls[0].argument.toStringList(), QStringList{QStringLiteral("/v/d.mkv")});
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready")).value.toStringList(),
                 QStringList());

        // After "unready" files wait for the next "ready".
        QVERIFY(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("unready")).value.isNull());
        main.openFiles({QStringLiteral("/v/e.mkv")});
        QTest::qWait(20);
        QCOMPARE(app.calls.size(), 1);
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready")).value.toStringList(),
                 QStringList{QStringLiteral("/v/e.mkv")});

        // Drops reach App as "drop"; unknown methods are not implemented.
        main.dropFiles({QStringLiteral("/v/f.mkv")});
        QTRY_COMPARE(app.calls.size(), 2);
        QCOMPARE(app.calls[1].method, QStringLiteral("drop"));
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("open")).kind,
                 ChannelReply::Kind::NotImplemented);
    }

    // This host has no native sign-in: App's calls there find no handler.
    void noNativeSignInHandler() {
        HostDefaults d = defaults(QStringLiteral("native.json"));
        MainWindow main(nullptr, &d);
        ChannelHub hub;
        main.attach(&hub.hostSide());
        for (const QString& method : {QStringLiteral("authenticate"), QStringLiteral("cancel")})
            QCOMPARE(callAndWait(hub.appSide(), "orvelle/native_sign_in", method).kind, ChannelReply::Kind::NotImplemented);
    }

    void windowMethods_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<int>("kind");
        const int value = int(ChannelReply::Kind::Value);
        const int notImpl = int(ChannelReply::Kind::NotImplemented);
        QTest::newRow("setAppearance light") << "setAppearance" << QVariant("light") << value;
        QTest::newRow("setAppearance number") << "setAppearance" << QVariant(7) << value;
        QTest::newRow("perform minimize") << "perform" << QVariant("minimize") << value;
        QTest::newRow("perform hideOthers") << "perform" << QVariant("hideOthers") << value;
        QTest::newRow("perform unknown action") << "perform" << QVariant("explode") << notImpl;
        QTest::newRow("perform without action") << "perform" << QVariant() << notImpl;
        QTest::newRow("servicesTitle") << "servicesTitle" << QVariant("Dienste") << value;
        QTest::newRow("servicesTitle missing") << "servicesTitle" << QVariant() << value;
        QTest::newRow("noteRecent number") << "noteRecent" << QVariant(3) << value;
        QTest::newRow("clearRecent") << "clearRecent" << QVariant() << value;
        QTest::newRow("unknown method") << "openPanel" << QVariant() << notImpl;
    }

    void windowMethods() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(int, kind);
        HostDefaults d = defaults(QStringLiteral("methods.json"));
        MainWindow main(nullptr, &d);
        std::optional<ChannelReply> reply;
        main.handleWindow(method, argument, [&](ChannelReply r) { reply = r; });
        QVERIFY(reply.has_value());
        QCOMPARE(int(reply->kind), kind);
        if (reply->ok())
            QVERIFY(reply->value.isNull());
    }

    void appearanceMapping_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<bool>("systemDark");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << QVariant("light") << true << false;
        QTest::newRow("dark") << QVariant("dark") << false << true;
        QTest::newRow("empty") << QVariant("") << false << true;
        QTest::newRow("number") << QVariant(42) << false << true;
        QTest::newRow("system on dark desktop") << QVariant("system") << true << true;
        QTest::newRow("system on light desktop") << QVariant("system") << false << false;
    }

    void appearanceMapping() {
        QFETCH(QVariant, argument);
        QFETCH(bool, systemDark);
        QFETCH(bool, dark);
        HostDefaults d = defaults(QStringLiteral("look.json"));
        MainWindow main(nullptr, &d, [systemDark] { return systemDark; });
        main.handleWindow(QStringLiteral("setAppearance"), argument, [](ChannelReply) {});
        QCOMPARE(main.isDark(), dark);
        QCOMPARE(main.backgroundColor(), dark ? QColor(0x0B, 0x10, 0x15) : QColor(0xF7, 0xF8, 0xF5));
    }

    void systemAppearanceFollowsDesktop() {
        HostDefaults d = defaults(QStringLiteral("follow.json"));
        bool desktopDark = false;
        MainWindow main(nullptr, &d, [&] { return desktopDark; });
        QSignalSpy spy(&main, &MainWindow::backgroundColorChanged);
        main.setAppearance(QStringLiteral("system"));
        QCOMPARE(spy.takeLast().at(0).value<QColor>(), QColor(0xF7, 0xF8, 0xF5));
        desktopDark = true;
        main.systemAppearanceChanged();
        QCOMPARE(spy.takeLast().at(0).value<QColor>(), QColor(0x0B, 0x10, 0x15));
    }

    void storedAppearanceIsReadBeforeFirstFrame() {
        const QString prefs = _dir.filePath(QStringLiteral("preferences.json"));
        QCOMPARE(readStoredAppearance(prefs), QString());  // first start: no file, so dark
        QFile f(prefs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("{\"") + kPreferenceKeyPrefix + "appearance\": \"light\", \"" + kPreferenceKeyPrefix +
                "tgtLang\": \"de\"}");
        f.close();
        QCOMPARE(readStoredAppearance(prefs), QStringLiteral("light"));
    }

    void languageOverrideSequence() {
        HostDefaults d = defaults(QStringLiteral("lang.json"), {QStringLiteral("de-DE"), QStringLiteral("en")});
        MainWindow main(nullptr, &d);
        auto sync = [&](const QVariant& arg) {
            std::optional<ChannelReply> reply;
            main.handleWindow(QStringLiteral("syncLanguage"), arg, [&](ChannelReply r) { reply = r; });
            return reply->value;
        };

        // A list the user set elsewhere is never removed by us.
        d.setValue(QStringLiteral("AppleLanguages"), QStringList{QStringLiteral("it")});
        QVERIFY(sync(QVariant()).isNull());
        QCOMPARE(d.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("it")});

        QVERIFY(sync(QStringLiteral("fr")).isNull());
        QCOMPARE(d.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("fr")});
        QCOMPARE(d.value(QStringLiteral("OVAppleLanguagesOwned")).toBool(), true);

        // Removing our own override answers the system's first language.
        QCOMPARE(sync(QVariant()).toString(), QStringLiteral("de-DE"));
        QVERIFY(!d.value(QStringLiteral("AppleLanguages")).isValid());
        QVERIFY(!d.value(QStringLiteral("OVAppleLanguagesOwned")).isValid());
        QVERIFY(sync(QVariant()).isNull());

        // The override survives a restart of the program.
        QVERIFY(sync(QStringLiteral("ja")).isNull());
        HostDefaults reread(_dir.filePath(QStringLiteral("lang.json")));
        QCOMPARE(reread.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("ja")});
    }

    void recentDocumentsSkipMissingFiles() {
        HostDefaults d = defaults(QStringLiteral("recent.json"));
        MainWindow main(nullptr, &d);
        const QString kept = _dir.filePath(QStringLiteral("kept.mkv"));
        const QString gone = _dir.filePath(QStringLiteral("gone.mkv"));
        for (const QString& p : {kept, gone}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        auto call = [&](const QString& method, const QVariant& arg = {}) {
            std::optional<ChannelReply> reply;
            main.handleWindow(method, arg, [&](ChannelReply r) { reply = r; });
            return reply->value;
        };
        call(QStringLiteral("noteRecent"), kept);
        call(QStringLiteral("noteRecent"), gone);
        call(QStringLiteral("noteRecent"), kept);  // again: moves to the front, no duplicate
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), (QStringList{kept, gone}));
        QFile::remove(gone);
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), QStringList{kept});
        call(QStringLiteral("clearRecent"));
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), QStringList());
    }
};

OV_TEST_GUI_MAIN(TestHost)
#include "test_host.moc"
