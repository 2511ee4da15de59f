// The host program's command line, channels, file queue, language override and appearance.

#include "host/channel_hub.h"
#include "host/hand_off.h"
#include "host/host_defaults.h"
#include "host/launch_arguments.h"
#include "host/main_window.h"
#include "host/preferences_location.h"
#include "host/single_instance.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QWindow>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvelle;

namespace {

// Tests read these records by position, so the order in which calls reach App is part of what they
// check.
struct Call {
    QString method;
    QVariant argument;
};

// App's side of the hub, answering "open" and "drop" and recording them.
struct AppSide {
    // Filled only when the endpoint runs the handler, which may be after the host's call has
    // returned; tests therefore poll its size with QTRY_COMPARE.
    QList<Call> calls;
    // The handler keeps a pointer to this object, so it must stay at one address as long as the
    // endpoint can deliver calls.
    explicit AppSide(ChannelEndpoint& endpoint) {
        endpoint.setHandler(QString::fromLatin1(kFileDropChannel),
                            [this](const QString& method, const QVariant& arg, ChannelResponder respond) {
                                // The method name is not filtered, so "refused" is recorded and
                                // answered with null in the same way as "open" and "drop".
                                calls.append({method, arg});
                                respond(ChannelReply::null());
                            });
    }
};

// Turns the hub's callback answer into a return value, so a test can check it in one line. After
// 2000 ms without an answer the result is a failure reply, which no expected value in these tests
// matches.
ChannelReply callAndWait(ChannelEndpoint& from, const char* channel, const QString& method,
                         const QVariant& arg = {}) {
    std::optional<ChannelReply> reply;
    from.invoke(QString::fromLatin1(channel), method, arg, [&](ChannelReply r) { reply = std::move(r); });
    // qWaitFor keeps processing events while it waits, so an answer that comes through the event
    // loop can still arrive; a plain sleep would hold it back.
    if (!QTest::qWaitFor([&] { return reply.has_value(); }, 2000))
        return ChannelReply::failure(QStringLiteral("no answer"));
    return *reply;
}

// A private runtime directory, as the session gives one.
QString runtimeDir(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QDir().mkpath(path);
    // mkpath leaves permissions to the process's umask, so they are set outright: the owner alone
    // may read, write and enter. The execute bit is needed to reach anything inside the folder.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// A claim made from another thread with its own event loop, as a second
// process would make it; the instance lives and is destroyed there.
struct ClaimElsewhere {
    QThread thread;
    // Created in the test's thread, then handed to the worker, which also deletes it. It has no
    // parent, because moveToThread refuses an object that has one.
    SingleInstance* instance;
    // Stays -1 until claim() has returned, so tests wait for it to change before reading a role.
    // Atomic because the worker writes it while the test's thread reads it.
    std::atomic<int> role{-1};
    // Counts the hand-offs this instance took from others; atomic for the same reason as the role.
    std::atomic<int> received{0};

    explicit ClaimElsewhere(const QString& dir) : instance(new SingleInstance(dir)) {
        instance->moveToThread(&thread);
        // With the instance as context object, the lambda runs in the thread the instance lives
        // in.
        QObject::connect(instance, &SingleInstance::received, instance,
                         [this](const HandOff&) { ++received; });
        // The default QThread::run() starts an event loop, without which the calls queued by
        // claim() and the destructor would never run.
        thread.start();
    }
    void claim(const HandOff& handOff) {
        // The instance lives in another thread, so the call is queued and this method returns
        // before the claim is made. The hand-off is captured by value, since the caller's
        // temporary is gone by the time the lambda runs.
        QMetaObject::invokeMethod(instance, [this, handOff] { role = int(instance->claim(handOff)); });
    }
    ~ClaimElsewhere() {
        // A QObject has to be deleted in its own thread. The blocking call makes sure that has
        // happened before the loop is told to quit; issued from the worker itself it would
        // deadlock.
        QMetaObject::invokeMethod(instance, [this] { delete instance; }, Qt::BlockingQueuedConnection);
        thread.quit();
        // Destroying a QThread that is still running aborts the program, so the destructor waits
        // for the thread to end.
        thread.wait();
    }
};

// Leaves a socket file that nothing listens on, as a program killed while running leaves it.
bool leaveDeadSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The address was zeroed above and the last byte is left alone, so the name stays terminated.
    // A path that does not fit is cut, and the check for the full path at the end then returns
    // false.
    std::memcpy(address.sun_path, name.constData(),
                std::min<size_t>(name.size(), sizeof address.sun_path - 1));
    // bind() alone creates the file. listen() is never called, and closing the descriptor does not
    // remove the file, so a later connection attempt finds the name but is refused.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

// Builds a frame by hand, so the refusal rows can hold payloads encodeHandOff would have no reason
// to write. The payload "f/a\0" has 4 bytes, giving "OVH1", 00 00 00 04 and those 4 bytes: 12 in
// all.
QByteArray framed(const QByteArray& payload) {
    char length[4];
    qToBigEndian(quint32(payload.size()), length);
    // The length is passed with its size because it usually contains zero bytes, at which the
    // constructor without a size would stop.
    return QByteArray("OVH1") + QByteArray(length, 4) + payload;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake. One object serves them all, so the folder is shared: each test picks its own file name
// for stored defaults, while rows of one test reuse the same file.
class TestHost : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // The system's languages come from a callable with a fixed list, so results do not depend on
    // the machine running the tests. The list is captured by value because the callable outlives
    // this call.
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
        QTest::addColumn<QString>("reason");   // the refusal as the window is told it
        QTest::newRow("colon in a file name") << "lavfi:odd name.mp4" << "lavfi:odd name.mp4" << "" << "";
        QTest::newRow("plain name") << "talk.mp4" << "talk.mp4" << "" << "";
        // A placeholder: the real address contains the temporary folder, which does not exist
        // until the test body runs.
        QTest::newRow("file address") << "file-address" << "talk.mp4" << "" << "";
        QTest::newRow("other address") << "https://example.com/v.mp4" << "" << "only video files"
                                       << "address";
        // Starts like the first row's name, but no such file is in the folder; existence is what
        // separates the two.
        QTest::newRow("address-like name that is no file") << "lavfi:missing.mp4" << "" << "only video files"
                                                           << "address";
        QTest::newRow("missing file") << "gone.mp4" << "" << "no such file" << "missing";
        QTest::newRow("folder") << "sub" << "" << "folder" << "folder";
    }
    void launchArguments() {
        QFETCH(QString, argument);
        QFETCH(QString, file);
        QFETCH(QString, refusal);
        QFETCH(QString, reason);
        // A fresh folder for each row, removed with its contents when the row ends.
        QTemporaryDir folder;
        for (const QString& name : {QStringLiteral("lavfi:odd name.mp4"), QStringLiteral("talk.mp4")}) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("sub")));
        if (argument == QLatin1String("file-address"))
            argument = QUrl::fromLocalFile(folder.filePath(QStringLiteral("talk.mp4"))).toString();
        // Relative names are resolved against the folder given here, so the test does not have to
        // change the process's current directory.
        const LaunchArguments read = readLaunchArguments({argument}, folder.path());
        if (file.isEmpty()) {
            // A refused argument must not show up among the files as well, and it yields exactly
            // one refusal text and one entry for the window.
            QVERIFY(read.files.isEmpty());
            QCOMPARE(read.refusals.size(), 1);
            QVERIFY2(read.refusals.first().contains(refusal), qPrintable(read.refusals.first()));
            QVERIFY(read.refusals.first().contains(argument));
            // The window is told the whole path of a file or folder, an address as given.
            const QString name = reason == QLatin1String("address") ? argument : folder.filePath(argument);
            // For example, "gone.mp4" is expected as the folder's path plus "/gone.mp4" with
            // "missing", while "lavfi:missing.mp4" keeps its text and gets "address".
            QCOMPARE(read.refused, (QList<RefusedArgument>{{name, reason}}));
        } else {
            // The file address row ends here too: it must come out as a plain local path, not as
            // an address.
            QCOMPARE(read.files, QStringList{folder.filePath(file)});
            QVERIFY(read.refusals.isEmpty());
            QVERIFY(read.refused.isEmpty());
        }
    }

    // Whatever a path holds survives the trip to the running program.
    void handOffRoundTrip() {
        // Each entry is awkward in its own way: a space, characters outside ASCII, a line break
        // that would split a line-based format, and a leading byte order mark that a text decoder
        // could swallow.
        const HandOff sent{
            {QStringLiteral("/v/clip one.mp4"), QStringLiteral("/v/\u00e9t\u00e9 \u65e5\u672c.mkv"),
             QStringLiteral("/v/line\nbreak.mov")},
            {{QStringLiteral("/v/gone.mp4"), QStringLiteral("missing")},
             {QStringLiteral("/v"), QStringLiteral("folder")},
             {QStringLiteral("\ufeffhttps://example.com/v.mp4"), QStringLiteral("address")}}};
        const QByteArray message = encodeHandOff(sent);
        QCOMPARE(decodeHandOff(message), std::optional<HandOff>(sent));
        // An empty hand-off is a valid message. It decodes to a HandOff without entries, which
        // differs from the empty optional that stands for refused bytes.
        QCOMPARE(decodeHandOff(encodeHandOff({})), std::optional<HandOff>(HandOff{}));
        qsizetype size = 0;
        // The size reported for a complete frame covers the start and the length field as well as
        // the payload, hence the comparison with the whole message.
        QCOMPARE(handOffFrame(message, &size), HandOffFrame::Complete);
        QCOMPARE(size, message.size());
        // Both cut messages could still become valid with more bytes, so they count as incomplete
        // rather than invalid: one lacks its last byte, the other holds only "OV".
        QCOMPARE(handOffFrame(message.first(message.size() - 1)), HandOffFrame::Incomplete);
        QCOMPARE(handOffFrame(message.first(2)), HandOffFrame::Incomplete);
    }

    void handOffRefusesOtherBytes_data() {
        QTest::addColumn<QByteArray>("message");
        // What handOffFrame says of the bytes, stored as int. Decoding has to fail in every row,
        // whatever stands here.
        QTest::addColumn<int>("frame");
        const int complete = int(HandOffFrame::Complete);
        const int invalid = int(HandOffFrame::Invalid);
        const int incomplete = int(HandOffFrame::Incomplete);
        QTest::newRow("another protocol") << QByteArray("GET / HTTP/1.1\r\n\r\n") << invalid;
        // Already wrong at the third byte, so it is rejected without waiting for a fourth. "OV"
        // alone, in the round trip test, is still incomplete.
        QTest::newRow("wrong start, short") << QByteArray("OVX") << invalid;
        // The length field reads 2147483647. The frame is rejected from its first 8 bytes, before
        // any payload has come.
        QTest::newRow("length over the cap") << QByteArray("OVH1\x7f\xff\xff\xff", 8) << invalid;
        QTest::newRow("payload short of its length")
            << framed(QByteArray("f/a\0", 4)).chopped(1) << incomplete;
        // The first 12 bytes form a whole frame, so the frame is complete; decoding still refuses,
        // because it accepts nothing after the payload.
        QTest::newRow("a byte beyond the payload") << framed(QByteArray("f/a\0", 4)) + 'x' << complete;
        // A record is a tag byte, a path and a zero byte. The sizes are written out so that the
        // closing zero counts as part of the payload.
        QTest::newRow("unknown tag") << framed(QByteArray("x/a\0", 4)) << complete;
        // The tag is "f" and the path "a.mp4", which has no leading slash. The next row does the
        // same with the tag "m".
        QTest::newRow("relative path") << framed(QByteArray("fa.mp4\0", 7)) << complete;
        QTest::newRow("relative missing file") << framed(QByteArray("ma.mp4\0", 7)) << complete;
        // The bytes ff and fe never occur in UTF-8; the next row instead stops after two bytes of
        // a three-byte character.
        QTest::newRow("not UTF-8") << framed(QByteArray("f/\xff\xfe\0", 5)) << complete;
        QTest::newRow("cut UTF-8") << framed(QByteArray("f/\xe6\x97\0", 5)) << complete;
        QTest::newRow("empty entry") << framed(QByteArray("f\0", 2)) << complete;
        // The size 7 ends the payload right after "f/b", without its zero byte. The sound first
        // record does not save the message: it is refused as a whole.
        QTest::newRow("record without its end") << framed(QByteArray("f/a\0f/b", 7)) << complete;
    }
    void handOffRefusesOtherBytes() {
        QFETCH(QByteArray, message);
        QFETCH(int, frame);
        // Framing judges only the start and the length. Faults inside the payload pass as complete
        // and are left for decodeHandOff to catch.
        QCOMPARE(int(handOffFrame(message)), frame);
        QVERIFY(!decodeHandOff(message));
    }

    // A later start hands its files to the one that listens, which tells its window.
    void laterStartHandsOver_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("missing");
        QTest::newRow("a file") << QStringList{QStringLiteral("/v/b.mp4")} << QStringList();
        QTest::newRow("no file: only the window") << QStringList() << QStringList();
        QTest::newRow("a file and a missing one")
            << QStringList{QStringLiteral("/v/b.mp4")} << QStringList{QStringLiteral("/v/gone.mp4")};
    }
    void laterStartHandsOver() {
        QFETCH(QStringList, files);
        QFETCH(QStringList, missing);
        QTemporaryDir dir;
        const QString runtime = runtimeDir(dir, QStringLiteral("run"));
        SingleInstance first(runtime);
        // The first claim finds nobody listening and gets the running role. Its own file is not
        // announced through received(), as the count of one further down confirms.
        QCOMPARE(first.claim({{QStringLiteral("/v/a.mp4")}, {}}), SingleInstance::Role::Running);
        QVERIFY(QFileInfo(first.socketPath()).exists());
        // Only the user may reach the socket.
        const QFileDevice::Permissions others =
            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup | QFileDevice::WriteGroup;
        // The mask leaves only read and write for group and others, and none of those bits may
        // remain.
        QCOMPARE(QFileInfo(first.socketPath()).permissions() & others, QFileDevice::Permissions());
        QList<HandOff> received;
        connect(&first, &SingleInstance::received, this, [&](const HandOff& h) { received << h; });

        HandOff sent{files, {}};
        for (const QString& m : missing)
            sent.refused << RefusedArgument{m, QStringLiteral("missing")};
        // The later start needs a thread of its own, because the first instance can serve it only
        // while this thread's event loop runs.
        ClaimElsewhere later(runtime);
        later.claim(sent);
        // QTRY_VERIFY processes events while it polls, which lets the first instance accept the
        // connection and answer.
        QTRY_VERIFY(later.role != -1);
        QCOMPARE(SingleInstance::Role(int(later.role)), SingleInstance::Role::HandedOff);
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first(), sent);

        // The window learns of it as of this start's own files.
        HostDefaults d = defaults(QStringLiteral("handoff.json"));
        // Works without a window: the hand-off only has to reach the queues, since no channel is
        // attached.
        MainWindow main(nullptr, &d);
        main.receiveHandOff(received.first());
        QCOMPARE(main.pendingOpens(), files);
        // Path and reason are separate entries in one flat list, so a single missing file makes
        // two.
        QCOMPARE(main.pendingRefusals().size(), missing.size() * 2);
    }

    // Another start brings a minimized window back, with or without files.
    void handOffRaisesTheWindow() {
        HostDefaults d = defaults(QStringLiteral("raise.json"));
        QWindow window;
        window.resize(320, 200);
        window.showMinimized();
        // Checks that the platform really minimized the window; otherwise the checks after the
        // hand-off would prove nothing.
        QVERIFY(window.windowState() & Qt::WindowMinimized);
        MainWindow main(&window, &d);
        main.receiveHandOff({});
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));
        QVERIFY(window.isVisible());
        QVERIFY(main.pendingOpens().isEmpty());
    }

    // A socket and a lock left by a program that was killed do not keep the next start from running.
    void leftoversOfAKilledProgramAreReplaced() {
        QTemporaryDir dir;
        const QString runtime = runtimeDir(dir, QStringLiteral("run"));
        // Used only to learn the socket's path; it never claims, so it does not compete with the
        // instance under test.
        SingleInstance probe(runtime);
        QVERIFY(leaveDeadSocket(probe.socketPath()));
        QFile lock(probe.socketPath() + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // Written in the manner of a QLockFile: process id, program name, host name. The id is far
        // above those Linux hands out, so no live process matches, and the host is this one, since
        // a process elsewhere could not be looked up.
        lock.write("2147483000\norvelle\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        // Closing flushes the text to disk before the next instance looks at the lock.
        lock.close();

        SingleInstance next(runtime);
        QCOMPARE(next.claim({}), SingleInstance::Role::Running);
        QSignalSpy spy(&next, &SingleInstance::received);
        // Getting the running role is not enough: a later start has to reach this instance, which
        // shows that the dead socket was replaced by one that listens.
        ClaimElsewhere later(runtime);
        later.claim({{QStringLiteral("/v/c.mp4")}, {}});
        QTRY_COMPARE(spy.size(), 1);
        QTRY_COMPARE(SingleInstance::Role(int(later.role)), SingleInstance::Role::HandedOff);
    }

    // Two starts at the same moment: one runs, the other hands over to it.
    void simultaneousStartsAgreeOnOne() {
        QTemporaryDir dir;
        const QString runtime = runtimeDir(dir, QStringLiteral("run"));
        // How the two threads interleave differs from run to run, so the race is repeated. Both
        // claims are destroyed at the end of a round, which frees the directory for the next.
        for (int round = 0; round < 5; ++round) {
            ClaimElsewhere a(runtime);
            ClaimElsewhere b(runtime);
            a.claim({{QStringLiteral("/v/a.mp4")}, {}});
            b.claim({{QStringLiteral("/v/b.mp4")}, {}});
            QTRY_VERIFY(a.role != -1 && b.role != -1);
            QList<int> roles{a.role, b.role};
            // Either side may win, so the roles are sorted before comparing. The expected list
            // relies on Running having a lower enum value than HandedOff.
            std::sort(roles.begin(), roles.end());
            QCOMPARE(roles,
                     (QList<int>{int(SingleInstance::Role::Running), int(SingleInstance::Role::HandedOff)}));
            // Which side received is unknown, so the counts are added: the loser's hand-off
            // arrives exactly once. It may arrive after both roles are set, hence the polling.
            QTRY_COMPARE(a.received + b.received, 1);
        }
    }

    // Bytes that are not a hand-off get no answer and reach no window.
    void foreignBytesAreNotTaken() {
        QTemporaryDir dir;
        SingleInstance first(runtimeDir(dir, QStringLiteral("run")));
        QCOMPARE(first.claim({}), SingleInstance::Role::Running);
        QSignalSpy spy(&first, &SingleInstance::received);
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        QVERIFY(socket.waitForConnected(2000));
        socket.write("GET / HTTP/1.1\r\n\r\n");
        // The running instance has to drop the connection itself; the test never closes its end.
        QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(socket.readAll(), QByteArray());
        QCOMPARE(spy.size(), 0);
    }

    // Without a private runtime directory every start runs on its own.
    void noRuntimeDirectoryRunsAlone() {
        // Braces are needed here: with parentheses the line would declare a function instead of an
        // object.
        SingleInstance none{QString()};
        // Alone is a role of its own, apart from Running, and problem() then says why.
        QCOMPARE(none.claim({}), SingleInstance::Role::Alone);
        QVERIFY(!none.problem().isEmpty());
    }

    // A refusal waits for App like a file, and reaches it behind the files of its "ready" answer.
    void refusalsQueueUntilReady() {
        HostDefaults d = defaults(QStringLiteral("refused.json"));
        MainWindow main(nullptr, &d);
        ChannelHub hub;
        main.attach(&hub.hostSide());
        AppSide app(hub.appSide());

        main.openFiles({QStringLiteral("/v/a.mkv")});
        main.refuseFile(QStringLiteral("/v/gone.mkv"), QStringLiteral("missing"));
        // Lets events run for a moment, so a call sent too early would have the chance to show up.
        QTest::qWait(20);
        QVERIFY(app.calls.isEmpty());
        // The answer lists files only. The refusal follows as a separate "refused" call, which is
        // why the test polls for it afterwards.
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready")).value.toStringList(),
                 QStringList{QStringLiteral("/v/a.mkv")});
        QTRY_COMPARE(app.calls.size(), 1);
        QCOMPARE(app.calls[0].method, QStringLiteral("refused"));
        QCOMPARE(app.calls[0].argument.toStringList(),
                 (QStringList{QStringLiteral("/v/gone.mkv"), QStringLiteral("missing")}));
        QVERIFY(main.pendingRefusals().isEmpty());

        // While ready it goes at once.
        main.refuseFile(QStringLiteral("/v"), QStringLiteral("folder"));
        QTRY_COMPARE(app.calls.size(), 2);
        QCOMPARE(app.calls[1].argument.toStringList(),
                 (QStringList{QStringLiteral("/v"), QStringLiteral("folder")}));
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
        // Answering "ready" empties the queue, so the same files are not opened twice.
        QVERIFY(main.pendingOpens().isEmpty());

        // While ready, a file goes out at once as "open" with a one-element list.
        main.openFiles({QStringLiteral("/v/d.mkv")});
        QTRY_COMPARE(app.calls.size(), 1);
        QCOMPARE(app.calls[0].method, QStringLiteral("open"));
        QCOMPARE(app.calls[0].argument.toStringList(), QStringList{QStringLiteral("/v/d.mkv")});
        // A repeated "ready" is allowed. It answers an empty list, because d.mkv has already gone
        // out as "open" and was not queued.
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready")).value.toStringList(),
                 QStringList());

        // After "unready" files wait for the next "ready".
        QVERIFY(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("unready")).value.isNull());
        main.openFiles({QStringLiteral("/v/e.mkv")});
        QTest::qWait(20);
        // The one call is still the "open" for d.mkv; e.mkv has to wait in the queue.
        QCOMPARE(app.calls.size(), 1);
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("ready")).value.toStringList(),
                 QStringList{QStringLiteral("/v/e.mkv")});

        // Drops reach App as "drop"; unknown methods are not implemented.
        main.dropFiles({QStringLiteral("/v/f.mkv")});
        QTRY_COMPARE(app.calls.size(), 2);
        QCOMPARE(app.calls[1].method, QStringLiteral("drop"));
        // "open" goes from the host to App only; sent the other way it is an unknown method.
        QCOMPARE(callAndWait(hub.appSide(), kFileDropChannel, QStringLiteral("open")).kind,
                 ChannelReply::Kind::NotImplemented);
    }

    // This host has no native sign-in: App's calls there find no handler.
    void noNativeSignInHandler() {
        // The window is attached as in the other channel tests, so the result shows that attaching
        // registers nothing for this channel.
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
        // The expected ChannelReply kind as int. Arguments of a wrong type or absent still get a
        // value reply in most rows; "perform" is stricter and needs an action it knows.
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
        // There is no window behind these calls, so "minimize" has to be answered even with
        // nothing to minimize.
        MainWindow main(nullptr, &d);
        std::optional<ChannelReply> reply;
        main.handleWindow(method, argument, [&](ChannelReply r) { reply = r; });
        // No event loop runs in between, so handleWindow has to answer before it returns.
        QVERIFY(reply.has_value());
        QCOMPARE(int(reply->kind), kind);
        if (reply->ok())
            QVERIFY(reply->value.isNull());
    }

    // The desktop is set against the expected result wherever it must not matter: "light" stays
    // light on a dark desktop, and an empty or numeric argument gives dark on a light one. Only
    // "system" asks the desktop.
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
        // The third argument is how the window asks whether the desktop is dark; a fixed answer
        // keeps the real desktop out of the test.
        MainWindow main(nullptr, &d, [systemDark] { return systemDark; });
        main.handleWindow(QStringLiteral("setAppearance"), argument, [](ChannelReply) {});
        QCOMPARE(main.isDark(), dark);
        QCOMPARE(main.backgroundColor(), dark ? QColor(0x0B, 0x10, 0x15) : QColor(0xF7, 0xF8, 0xF5));
    }

    void systemAppearanceFollowsDesktop() {
        HostDefaults d = defaults(QStringLiteral("follow.json"));
        bool desktopDark = false;
        // Captured by reference, so changing the variable below changes what the window sees at
        // its next query.
        MainWindow main(nullptr, &d, [&] { return desktopDark; });
        QSignalSpy spy(&main, &MainWindow::backgroundColorChanged);
        main.setAppearance(QStringLiteral("system"));
        // takeLast() also requires that a signal was sent at all, and it removes that entry, so
        // the second check cannot pass on the first signal.
        QCOMPARE(spy.takeLast().at(0).value<QColor>(), QColor(0xF7, 0xF8, 0xF5));
        desktopDark = true;
        // Changing the desktop's answer is not enough; the window asks again when it is told of
        // the change.
        main.systemAppearanceChanged();
        QCOMPARE(spy.takeLast().at(0).value<QColor>(), QColor(0x0B, 0x10, 0x15));
    }

    void storedAppearanceIsReadBeforeFirstFrame() {
        const QString prefs = _dir.filePath(QStringLiteral("preferences.json"));
        QCOMPARE(readStoredAppearance(prefs), QString());  // first start: no file, so dark
        QFile f(prefs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Keys are stored with a prefix. The second key checks that the appearance is picked out
        // among other preferences.
        f.write(QByteArray("{\"") + kPreferenceKeyPrefix + "appearance\": \"light\", \"" + kPreferenceKeyPrefix +
                "tgtLang\": \"de\"}");
        // The text has to be on disk before the function opens the file by its path.
        f.close();
        QCOMPARE(readStoredAppearance(prefs), QStringLiteral("light"));
    }

    // Two stored keys work together: AppleLanguages holds the override and OVAppleLanguagesOwned
    // marks it as set by this program. Only a marked override may be removed, so the steps below
    // depend on their order.
    void languageOverrideSequence() {
        HostDefaults d = defaults(QStringLiteral("lang.json"), {QStringLiteral("de-DE"), QStringLiteral("en")});
        MainWindow main(nullptr, &d);
        auto sync = [&](const QVariant& arg) {
            std::optional<ChannelReply> reply;
            main.handleWindow(QStringLiteral("syncLanguage"), arg, [&](ChannelReply r) { reply = r; });
            // Reads the reply straight away, which relies on "syncLanguage" answering before
            // handleWindow returns.
            return reply->value;
        };

        // A list the user set elsewhere is never removed by us.
        d.setValue(QStringLiteral("AppleLanguages"), QStringList{QStringLiteral("it")});
        QVERIFY(sync(QVariant()).isNull());
        QCOMPARE(d.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("it")});

        // Choosing a language replaces the user's "it" and sets the mark. From here on the list
        // counts as ours, and removing it does not bring "it" back.
        QVERIFY(sync(QStringLiteral("fr")).isNull());
        QCOMPARE(d.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("fr")});
        QCOMPARE(d.value(QStringLiteral("OVAppleLanguagesOwned")).toBool(), true);

        // Removing our own override answers the system's first language.
        QCOMPARE(sync(QVariant()).toString(), QStringLiteral("de-DE"));
        QVERIFY(!d.value(QStringLiteral("AppleLanguages")).isValid());
        QVERIFY(!d.value(QStringLiteral("OVAppleLanguagesOwned")).isValid());
        // With the mark gone there is nothing of ours to remove, so the answer is null and not
        // "de-DE" again.
        QVERIFY(sync(QVariant()).isNull());

        // The override survives a restart of the program.
        QVERIFY(sync(QStringLiteral("ja")).isNull());
        // The first object is still alive while the file is read again, so the value must have
        // been written when it was set, not when the object is destroyed.
        HostDefaults reread(_dir.filePath(QStringLiteral("lang.json")));
        QCOMPARE(reread.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("ja")});
    }

    void recentDocumentsSkipMissingFiles() {
        HostDefaults d = defaults(QStringLiteral("recent.json"));
        MainWindow main(nullptr, &d);
        const QString kept = _dir.filePath(QStringLiteral("kept.mkv"));
        const QString gone = _dir.filePath(QStringLiteral("gone.mkv"));
        // The list leaves out paths that do not exist, so both files are really created; being
        // empty does not matter.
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
        // Newest first: noting kept, gone, kept gives kept, gone.
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), (QStringList{kept, gone}));
        QFile::remove(gone);
        // The file vanished without the window being told, so the list has to be checked against
        // the disk when it is asked for.
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), QStringList{kept});
        call(QStringLiteral("clearRecent"));
        QCOMPARE(call(QStringLiteral("recentDocuments")).toStringList(), QStringList());
    }
};

// The tests create a QWindow, which needs a GUI application object. The moc output is included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
OV_TEST_GUI_MAIN(TestHost)
#include "test_host.moc"
