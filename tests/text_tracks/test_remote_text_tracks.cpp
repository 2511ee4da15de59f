// Text tracks of remote MP4 and Matroska files read by ranged requests from
// a loopback media server: the same tracks as the local readers, nothing
// from servers that cannot serve ranges, and the read and time budget.

#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/captions/tracks/remote_text_tracks.h"
#include "app/core/base/value_errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"
#include "tests/text_tracks/embedded_fixtures.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

namespace {

// Far enough ahead never to be reached by a test.
qint64 farDeadline() { return Clock::system().nowMs() + 600'000; }

// Waits up to two minutes. A program that cannot start, a timeout, a crash and a non-zero exit
// code come back as false, with ffmpeg's own messages in the log, so a caller can wrap the call in
// QVERIFY.
bool ffmpeg(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << "ffmpeg" << args.join(QLatin1Char(' ')) << p.readAllStandardError();
        return false;
    }
    return true;
}

// What became of the clients a source made, after the source is gone.
struct Seen {
    // Counted on entry to send, so a request that fails later is still in the number.
    int sent = 0;
    bool closed = false;
    QList<qint64> maxBodyBytes;
};
// Passes requests on to a real HTTP client and notes them in a Seen. The source owns its client
// and destroys it, so the notes sit behind a shared_ptr that the test holds too and can read
// afterwards.
class SeenClient : public HttpClient {
public:
    explicit SeenClient(std::shared_ptr<Seen> seen) : _seen(std::move(seen)), _inner(createHttpClient()) {}
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        ++_seen->sent;
        // Must come before the send below, which moves the request away.
        _seen->maxBodyBytes << request.maxBodyBytes;
        co_return co_await _inner->send(std::move(request));
    }
    void close() override {
        _seen->closed = true;
        _inner->close();
    }

private:
    std::shared_ptr<Seen> _seen;
    std::unique_ptr<HttpClient> _inner;
};

std::vector<EmbeddedTextTrack> readLocal(const QString& path) {
    std::unique_ptr<FileByteRangeSource> source = waitForOrThrow(FileByteRangeSource::open(path));
    std::vector<EmbeddedTextTrack> tracks =
        waitForOrThrow(path.endsWith(QLatin1String(".mp4")) ? readMp4TextTracks(*source) : readMkvTextTracks(*source));
    waitForOrThrow(source->close());
    return tracks;
}

// Blocks until the remote read is done and lets its exceptions through, so a test can catch a
// RemoteTextBudget around this call.
std::vector<EmbeddedTextTrack> readRemote(const QUrl& url, qint64 deadline, Clock& clock = Clock::system(),
                                          HttpByteRangeSource::ClientFactory makeClient = {}) {
    return waitForOrThrow(readRemoteTextTracks(url.toString(), deadline, RuntimePolicy(), clock, makeClient));
}

}  // namespace

// Qt Test runs the private slots; one whose name ends in _data fills the table of rows for the
// slot of the same name without the ending.
class TestRemoteTextTracks : public QObject {
    Q_OBJECT
private slots:
    void containerSniff_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("container");
        QTest::newRow("3 bytes of the signature") << QByteArray::fromHex("1A45DF") << QString();
        QTest::newRow("4-byte Matroska") << QByteArray::fromHex("1A45DFA3") << QStringLiteral("mkv");
        // The four size bytes before the type are not judged: even FFFFFFFF passes as long as ftyp
        // stands at offset 4.
        QTest::newRow("ftyp after any size") << (QByteArray::fromHex("FFFFFFFF") + "ftypisom") << QStringLiteral("mp4");
        QTest::newRow("ftyp cut short") << (QByteArray::fromHex("00000020") + "fty") << QString();
        // F9 is the letter y (79) with its top bit set, so a comparison that dropped the high bit
        // would wrongly take this for ftyp.
        QTest::newRow("high bytes in the type") << (QByteArray::fromHex("00000020") + "ft\xF9p") << QString();
        // The length is given because the text holds zero bytes; without it the array would end
        // after RIFF and the row would test 4 bytes, not 12.
        QTest::newRow("neither") << QByteArray("RIFF\0\0\0\0WAVE", 12) << QString();
    }
    void containerSniff() {
        QFETCH(QByteArray, head);
        QFETCH(QString, container);
        // No container and an empty name compare as equal here, which lets the rows write
        // QString() for a refusal.
        QCOMPARE(textTrackContainer(head).value_or(QString()), container);
    }

    // ffmpeg's Matroska (plain text and ASS) and MP4 (mov_text) give through
    // the ranged reads exactly what the local readers give.
    void remoteFilesMatchLocalReaders() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed (scripts/install-deps)");
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain.srt"));
        const QString styled = dir.filePath(QStringLiteral("styled.srt"));
        {
            // Both files live in this inner block so that they are flushed and closed before
            // ffmpeg opens them.
            QFile f(plain);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(fixture::srtOf({{1000, 2500, "Hello"}, {4000, 5000, "Two\nlines"}, {9000, 12345, "Last one"}}));
            QFile g(styled);
            QVERIFY(g.open(QIODevice::WriteOnly));
            g.write(fixture::srtOf({{500, 1500, "<i>Styled</i> text"}, {3000, 6000, "Again"}}));
        }
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        // Thirteen seconds of picture, a little longer than the last cue, which ends at 12,345 ms.
        const QString video = s("testsrc2=s=160x90:r=10:d=13");
        const QString mkv = dir.filePath(s("two.mkv"));
        const QString mp4 = dir.filePath(s("two.mp4"));
        // Input 0 is the picture, 1 the plain and 2 the styled subtitles. The three maps keep that
        // order, so subtitle stream 0 becomes srt tagged eng and stream 1 becomes ass tagged ger.
        QVERIFY(ffmpeg({s("-f"), s("lavfi"), s("-i"), video, s("-i"), plain, s("-i"), styled, s("-map"), s("0"),
                        s("-map"), s("1"), s("-map"), s("2"), s("-c:v"), s("mpeg4"), s("-c:s:0"), s("srt"),
                        s("-c:s:1"), s("ass"), s("-metadata:s:s:0"), s("language=eng"), s("-metadata:s:s:1"),
                        s("language=ger"), mkv}));
        QVERIFY(ffmpeg({s("-f"), s("lavfi"), s("-i"), video, s("-i"), plain, s("-i"), styled, s("-map"), s("0"),
                        s("-map"), s("1"), s("-map"), s("2"), s("-c:v"), s("mpeg4"), s("-c:s"), s("mov_text"),
                        s("-metadata:s:s:0"), s("language=eng"), s("-metadata:s:s:1"), s("language=jpn"), mp4}));

        FakeMediaServer server;
        for (const QString& path : {mkv, mp4}) {
            const QString name = QLatin1Char('/') + QFileInfo(path).fileName();
            server.serveFile(name, path);
            const std::vector<EmbeddedTextTrack> local = readLocal(path);
            // Checked first: two empty lists would also be equal, and the comparison below would
            // then prove nothing.
            QCOMPARE(local.size(), std::size_t(2));
            QCOMPARE(readRemote(server.url(name), farDeadline()), local);
            const QList<RecordedRequest> requests = server.requests(name);
            QVERIFY(!requests.isEmpty());
            // The reader's requests, the opening one included, must carry client=extract in the
            // query.
            for (const RecordedRequest& r : requests) QCOMPARE(r.queryValue(QStringLiteral("client")), s("extract"));
        }
    }

    void unservableFilesGiveNoTracks_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("hideTotal");
        // The signature is valid, so in the first two rows the lack of tracks comes from how the
        // server answers and not from the sniff.
        const QByteArray matroska = QByteArray::fromHex("1A45DFA3") + QByteArray(400, '\0');
        QTest::newRow("ranges ignored") << matroska << true << false;
        QTest::newRow("total hidden") << matroska << false << true;
        QTest::newRow("3-byte file") << QByteArray::fromHex("1A45DF") << false << false;
        QTest::newRow("neither container") << QByteArray(64, 'x') << false << false;
    }
    void unservableFilesGiveNoTracks() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ignoreRange);
        QFETCH(bool, hideTotal);
        FakeMediaServer server;
        MediaOptions options;
        options.ignoreRange = ignoreRange;
        options.hideTotal = hideTotal;
        server.serveBytes(QStringLiteral("/m"), bytes, options);
        // An empty list is expected, not an exception: a throw would leave readRemote and fail the
        // row.
        QCOMPARE(readRemote(server.url(QStringLiteral("/m")), farDeadline()), std::vector<EmbeddedTextTrack>());
    }

    // The 160th read is still made; the 161st fails without a request.
    void readBudget() {
        FakeMediaServer server;
        server.serveBytes(QStringLiteral("/m"), QByteArray(1000, 'x'));
        // Opening sends one request of its own, which is the 1 in the counts below.
        std::unique_ptr<HttpByteRangeSource> source =
            waitForOrThrow(HttpByteRangeSource::open(server.url(QStringLiteral("/m"))));
        QVERIFY(source);
        BudgetedByteSource budgeted(*source, farDeadline());
        QCOMPARE(budgeted.size(), qint64(1000));
        // The end of a range is exclusive, so i to i + 2 is two bytes. Neighbouring reads overlap
        // by one byte and still cost one request apiece, as the count after the loop shows.
        for (int i = 0; i < 160; ++i) QCOMPARE(waitForOrThrow(budgeted.read(i, i + 2)), QByteArray(2, 'x'));
        QCOMPARE(server.count(QStringLiteral("/m")), 1 + 160);
        // Written as try and catch because the reason and the message are looked at, not just the
        // type.
        try {
            waitForOrThrow(budgeted.read(0, 1));
            QFAIL("the 161st read went through");
        } catch (const RemoteTextBudget& e) {
            QCOMPARE(e.reason(), QStringLiteral("reads"));
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("RemoteTextBudget(reads)"));
        }
        // Same count as before the refused read: the budget is checked before anything is sent.
        QCOMPARE(server.count(QStringLiteral("/m")), 1 + 160);
        // Closes the wrapper first, then reads through the source to show that it is still open.
        waitForOrThrow(budgeted.close());
        // The wrapper does not close what it wraps.
        QCOMPARE(waitForOrThrow(source->read(0, 1)), QByteArray("x"));
        waitForOrThrow(source->close());
    }

    // A deadline already passed fails the sniff without a request, and the
    // source is closed before the failure arrives.
    void pastDeadlineFailsTheSniff() {
        FakeMediaServer server;
        server.serveBytes(QStringLiteral("/m"), QByteArray::fromHex("1A45DFA3") + QByteArray(100, '\0'));
        auto seen = std::make_shared<Seen>();
        // Holds the shared notes by value, so clients made from it write to the same Seen as the
        // test reads.
        const HttpByteRangeSource::ClientFactory makeClient = [seen] {
            return std::make_unique<SeenClient>(seen);
        };
        try {
            readRemote(server.url(QStringLiteral("/m")), Clock::system().nowMs() - 1, Clock::system(), makeClient);
            QFAIL("read past the deadline");
        } catch (const RemoteTextBudget& e) {
            QCOMPARE(e.reason(), QStringLiteral("deadline"));
        }
        QVERIFY(seen->closed);
        // The probe asks for one byte, and the limit of 2 compared below is that byte plus one.
        QCOMPARE(seen->sent, 1);  // the probe only
        // A server that sends more than the range costs at most one byte more.
        QCOMPARE(seen->maxBodyBytes, QList<qint64>{2});
    }

    // A read the server stalls fails at the deadline while still stalled; the
    // read left behind ends with the closed source and touches nothing freed.
    void stalledReadEndsAtTheDeadline() {
        // The deadline is measured on this clock, which moves when the test advances it, so five
        // seconds pass without waiting for them.
        FakeClock clock;
        FakeService server;
        const QByteArray bytes = QByteArray::fromHex("1A45DFA3") + QByteArray(100, '\0');
        // The answer is built from the requested range in both cases; for reads after the probe it
        // is held back for 60 real seconds, far longer than the test runs.
        server.route("GET", QStringLiteral("/m")).call([&bytes](const HttpServerRequest& request) {
            const FakeAnswer reply = FakeAnswer::from(rangedResponse(request, bytes));
            // The probe is answered; every later read stalls.
            return request.header("range") == "bytes=0-0" ? reply : reply.after(60s);
        });
        const qint64 deadline = clock.nowMs() + 5000;
        const QString address = server.url(QStringLiteral("/m")).toString();
        std::optional<QString> outcome;
        // The coroutine reaches its captures through this lambda object, so the lambda is kept in
        // a named variable that outlives the task.
        auto run = [&]() -> QCoro::Task<> {
            try {
                // The policy and the empty factory live in the coroutine's frame and stay valid
                // while it is suspended.
                const RuntimePolicy policy;
                const HttpByteRangeSource::ClientFactory none;
                co_await readRemoteTextTracks(address, deadline, policy, clock, none);
                outcome = QStringLiteral("tracks");
            } catch (const std::exception& e) {
                outcome = QString::fromUtf8(e.what());
            }
        };
        auto task = run();
        // The second request is the first stalled read. Waiting for it makes sure the deadline
        // strikes during a read and not during the probe.
        QVERIFY(server.waitForRequests(2));
        QTest::qWait(50);
        QVERIFY(!outcome);
        // Steps to one millisecond before the deadline of 5000; the further 1 ms below reaches it
        // exactly, and that is enough to fail.
        clock.advance(4999ms);
        QVERIFY(!outcome);
        clock.advance(1ms);
        // Runs the event loop until the failure has travelled back through the suspended
        // coroutines.
        QTRY_VERIFY(outcome.has_value());
        QCOMPARE(*outcome, QStringLiteral("RemoteTextBudget(deadline)"));
        // Let the abandoned read see its closed client.
        QTest::qWait(100);
    }
};

OV_TEST_MAIN(TestRemoteTextTracks)
#include "test_remote_text_tracks.moc"
