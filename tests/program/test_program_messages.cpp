// The built program against the fake service, signed out: its start asks for
// the message feed once, for the app surface and channel in the UI locale of
// the user's language, and asks for no account messages.

#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

class TestProgramMessages : public QObject {
    Q_OBJECT
private slots:
    void startAsksForTheFeedOnce() {
        FakeService fake;
        fake.on("GET", QStringLiteral("/v1/messages"),
                FakeAnswer::json(200, Json{{"ok", true}, {"revision", 1}, {"issues", Json::array()}}));
        fake.on("POST", QStringLiteral("/v1/events"), FakeAnswer::json(202, Json::object()));

        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString tmp = home.filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
        env.insert(QStringLiteral("TMPDIR"), tmp);
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(xdg), home.filePath(QString::fromLatin1(xdg)));
        // A session of its own: a program of another test is no running Orvelle to hand files to.
        const QString runtime = home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("ORVELLE_SERVICE_ORIGIN"), fake.baseUrl());
        // The user's language picks the UI locale.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(ORVELLE_PROGRAM), {});
        QVERIFY(program.waitForStarted(10'000));
        QTRY_COMPARE_WITH_TIMEOUT(fake.count(QStringLiteral("/v1/messages")), 1, 60'000);
        // An account request would follow the feed's answer at once.
        QTest::qWait(2000);
        ::kill(pid_t(program.processId()), SIGTERM);
        if (!program.waitForFinished(30'000))
            program.kill();

        QCOMPARE(fake.count(QStringLiteral("/v1/messages")), 1);
        const RecordedRequest feed = fake.requests(QStringLiteral("/v1/messages")).first();
        QCOMPARE(feed.queryValue(QStringLiteral("surface")), QStringLiteral("app"));
        QCOMPARE(feed.queryValue(QStringLiteral("locale")), QStringLiteral("de"));
        QCOMPARE(feed.queryValue(QStringLiteral("channel")), QStringLiteral("app"));
        QCOMPARE(feed.header("X-OV-Client-Kind"), QByteArray("app"));
        QVERIFY(!feed.hasHeader("authorization"));
        QCOMPARE(fake.count(QStringLiteral("/v1/account/messages")), 0);
    }
};

OV_TEST_MAIN(TestProgramMessages)
#include "test_program_messages.moc"
