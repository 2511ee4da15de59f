// Media fingerprints over files and ranged HTTP, the byte-range sources, and
// local media access (naming, probing, content sources through the host).

#include "app/core/base/with_timeout.h"
#include "app/extraction/local_media.h"
#include "ov_protocol/media_identity.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"
// The gateway's server header declares a range type of the same name for its
// own parsing; keep it apart from the fingerprint's in this file.
#define ByteRange GatewayServedRange
#include "tests/support/fake_media_server.h"
#undef ByteRange

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvelle;
using namespace std::chrono_literals;

// Checks media fingerprints by computing them from real files, scripted HTTP servers and a
// scripted host channel, and comparing the results with fixed values or with each other.
// Asynchronous calls go through awaitTask, which waits and rethrows errors, or through driveWith,
// which also moves a fake clock so that limits of many seconds pass without real waiting. Content
// addresses are answered by ScriptedChannel, whose recorded calls show what the host was asked and
// how often. Tests share one temp directory, so file names must stay distinct, and names meant to
// be absent must not be created. The declaration here lets an optional string serve as a test data
// column.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Only builds the path and does not create or clear anything, so a file left by an earlier test or
// run is still there under the same name.
QString scratch(const QString& name) {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(name);
}

// Waits for a task and passes on its error (QCoro::waitFor would wait
// forever for a task that throws).
template <typename T>
T awaitTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    // The lambda captures nothing and takes the task as a parameter, so the coroutine frame owns
    // the task across suspensions. The error is taken by reference, which holds because waitFor
    // does not return before the coroutine has ended.
    auto wrapped = [](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(t);
        } catch (...) {
            err = std::current_exception();
        }
        // An empty optional stands for failure, so T needs no default constructor. The error is
        // set in this case, and the caller checks it before it dereferences the result.
        co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(wrapped(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// Deterministic bytes that any implementation can reproduce.
QByteArray patternBytes(qint64 size) {
    QByteArray b(size, Qt::Uninitialized);
    // The shifted term keeps the bytes from repeating every 256: index 0 gives 0, while index 256
    // gives 0 ^ 1 = 1. Index 1 gives 7919 & 0xff = 239. Changing the formula changes the fixed
    // digest in knownIds.
    for (qint64 i = 0; i < size; ++i)
        b[i] = char(((i * 7919) ^ (i >> 8)) & 0xff);
    return b;
}

QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = scratch(name);
    QFile f(path);
    // WriteOnly truncates an existing file, so leftovers from an earlier run cannot lengthen it.
    // The QFile is destroyed on return, which flushes and closes it before the caller uses the
    // path. A failure aborts the whole run, since no test could go on without its input.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

MediaIdentity fileIdentity(const QString& path) {
    // The source is closed only after the identity is complete, because the computation reads
    // through it until then.
    auto source = awaitTask(FileByteRangeSource::open(path));
    const MediaIdentity id = awaitTask(computeMediaIdentity(*source));
    QCoro::waitFor(source->close());
    return id;
}

// Runs `task` while the fake clock moves, one second at a time.
template <typename T>
T driveWith(test::FakeClock& clock, QCoro::Task<T> task, int seconds = 60) {
    // The result is an optional filled by emplace, so T needs neither a default constructor nor
    // assignment.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    // The lambda is called on the spot, and QCoro tasks start at once, so the task has already run
    // to its first suspension before the clock moves. Both the normal and the failing path set
    // done, which ends the loop below.
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    }();
    // The budget is fake time: 25 means at most 25 steps of one second, and the loop stops early
    // once the task is done. Callers must pass more seconds than the limit they want to see
    // expire.
    for (int i = 0; i < seconds && !done; ++i)
        clock.advance(1s);
    if (!done)
        qFatal("task did not finish");
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// The host's side of "orvelle/local_media", scripted per method.
class ScriptedChannel : public LocalMediaChannel {
public:
    using Handler = std::function<QCoro::Task<QVariant>(QVariantMap)>;
    struct Call {
        QString method;
        QVariantMap arguments;
    };

    QCoro::Task<QVariant> call(QString method, QVariantMap arguments) override {
        // Recorded before the lookup, so count() includes calls that fail or have no handler.
        // Tests rely on this when a refused close must still be seen.
        calls.append({method, arguments});
        const auto it = handlers.find(method);
        // A method without a handler behaves like a host that does not know it, which is a
        // different error from a refusal. Since this is a coroutine, the throw reaches the caller
        // when it awaits the task.
        if (it == handlers.end())
            throw ChannelNotImplemented(QLatin1String(kLocalMediaChannel), method);
        co_return co_await it->second(arguments);
    }

    void answer(const QString& method, QVariant value) {
        // Replaces an earlier handler for the method, so a test can script the next reply by
        // calling this again. The value is captured by copy and returned for each call until then.
        handlers[method] = [value](QVariantMap) -> QCoro::Task<QVariant> { co_return value; };
    }
    void refuse(const QString& method, QString code) {
        handlers[method] = [code](QVariantMap) -> QCoro::Task<QVariant> {
            throw LocalMediaPlatformError(code, QStringLiteral("refused"));
            // Never reached, but the co_return makes this lambda a coroutine. Without it the throw
            // would leave the call itself instead of travelling through the returned task.
            co_return QVariant();
        };
    }
    int count(const QString& method) const {
        return int(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.method == method; }));
    }

    std::map<QString, Handler> handlers;
    QList<Call> calls;
};

// Drops fs privileges for threads started while it lives, so "denied" can be
// seen when the tests run as root.
class Unprivileged {
public:
    // Root passes permission checks regardless of mode bits, so only then is a change needed. For
    // an ordinary user the object does nothing.
    Unprivileged() : _active(::geteuid() == 0) {
        if (_active)
            ::setfsuid(65534);
    }
    ~Unprivileged() {
        if (_active)
            ::setfsuid(0);
    }

private:
    bool _active;
};

}  // namespace

// QtTest runs each private slot as a test, and a slot ending in _data fills the table for the slot
// of the same name, which then runs once per row. Helpers must stay outside the slots section or
// they would be run as tests too.
class TestMediaIdentity : public QObject {
    Q_OBJECT
private slots:
    // ---- fingerprint ----

    void ranges_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("manifest");
        QTest::newRow("1") << qint64(1)
                           << R"({"version":"private-media-content-fingerprint-v1","size":1,"ranges":[{"start":0,"end":1}]})";
        QTest::newRow("100") << qint64(100)
                             << R"({"version":"private-media-content-fingerprint-v1","size":100,"ranges":[{"start":0,"end":100}]})";
        QTest::newRow("one sample exactly")
            << qint64(65536)
            << R"({"version":"private-media-content-fingerprint-v1","size":65536,"ranges":[{"start":0,"end":65536}]})";
        // One byte more than a sample already needs two ranges, which overlap almost fully: the
        // second starts at 65537 - 65536 = 1. Ends are exclusive, and the expected list holds each
        // range just once.
        QTest::newRow("65537") << qint64(65537)
                               << R"({"version":"private-media-content-fingerprint-v1","size":65537,"ranges":[)"
                                  R"({"start":0,"end":65536},{"start":1,"end":65537}]})";
        // Large enough for four separate samples. The middle ones are centred near the thirds:
        // 333333 - 32768 = 300565 and 666666 - 32768 = 633898. The last starts at 1000000 - 65536
        // = 934464, so it ends exactly at the file's end.
        QTest::newRow("1000000")
            << qint64(1000000)
            << R"({"version":"private-media-content-fingerprint-v1","size":1000000,"ranges":[{"start":0,"end":65536},)"
               R"({"start":300565,"end":366101},{"start":633898,"end":699434},{"start":934464,"end":1000000}]})";
    }
    void ranges() {
        QFETCH(qint64, size);
        QFETCH(QString, manifest);
        // Compares the manifest as exact text, so key order and the absence of spaces are fixed
        // along with the numbers.
        QCOMPARE(fingerprintManifest(size, fingerprintRanges(size)), manifest);
    }

    void emptyFails() {
        try {
            fingerprintRanges(0);
            QFAIL("no error");
        } catch (const MediaIdentityException& e) {
            QCOMPARE(e.code(), QStringLiteral("media_identity_file_unreadable"));
            QCOMPARE(e.toString(), QStringLiteral("MediaIdentityException(media_identity_file_unreadable: empty file)"));
        }
        // An empty file can be opened without error; the failure must come from computing the
        // identity, not from open().
        const QString path = writeFile("empty.bin", {});
        auto source = awaitTask(FileByteRangeSource::open(path));
        QVERIFY_THROWS_EXCEPTION(MediaIdentityException, awaitTask(computeMediaIdentity(*source)));
    }

    void knownIds() {
        // Reference digests computed independently of this code.
        QCOMPARE(fileIdentity(writeFile("pattern.bin", patternBytes(1000003))).id,
                 QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:"
                                "ca32fe627d739f10aa283cac518adb62d06cd9ac8617ed084a06e67f284713f0"));
        QCOMPARE(fileIdentity(writeFile("x100.bin", QByteArray(100, 'x'))).id,
                 QStringLiteral("private-content:private-media-content-fingerprint-v1:sha256:"
                                "23ff46c0695da86d1205d5473e802edb788372d373064d4fd71f034e2addeb51"));
    }

    void trackIds() {
        // Audio tracks and other tracks use different letters, so the same number cannot yield the
        // same id for both. Numbers below 1 are rejected with an exception rather than turned into
        // an id.
        QCOMPARE(audioTrackMediaId("m", 2), QStringLiteral("m.a2"));
        QCOMPARE(trackMediaId("m", 7), QStringLiteral("m.t7"));
        try {
            trackMediaId("m", 0);
            QFAIL("no error");
        } catch (const std::invalid_argument& e) {
            QVERIFY(QString(e.what()).contains("trackId"));
            QVERIFY(QString(e.what()).contains("must be >= 1"));
        }
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, audioTrackMediaId("m", -1));
    }

    void fileSourceShortRead() {
        const QString path = writeFile("shrinking.bin", patternBytes(300000));
        auto source = awaitTask(FileByteRangeSource::open(path));
        // Truncating after open() leaves the source with the size of 300000 it was opened with.
        // The third sample ends at 167231 + 65536 = 232767, still inside the 250000 bytes left, so
        // only the fourth fails.
        QVERIFY(::truncate(QFile::encodeName(path).constData(), 250000) == 0);
        try {
            awaitTask(computeMediaIdentity(*source));
            QFAIL("no error");
        } catch (const MediaIdentityException& e) {
            // Samples of 300000 bytes start at 0, 67231, 167231, 234464; the last runs past the new end.
            QCOMPARE(e.message(), QStringLiteral("short read at 234464"));
        }
    }

    void fileSourceErrorsCarryTheOsCode() {
        try {
            awaitTask(FileByteRangeSource::open(scratch("nowhere.bin")));
            QFAIL("no error");
        } catch (const std::system_error& e) {
            // The operating system's error number must survive in the exception, so that callers
            // can tell a missing file from other failures.
            QCOMPARE(e.code().value(), ENOENT);
        }
    }

    // ---- the same media over HTTP ----

    void generatedMediaSameOverHttp_data() {
        QTest::addColumn<bool>("parallel");
        QTest::newRow("one read at a time") << false;
        QTest::newRow("parallel") << true;
    }
    void generatedMediaSameOverHttp() {
        QFETCH(bool, parallel);
        const QString media = generatedMedia();
        // More than four samples' worth of bytes ensures four distinct ranges, which the request
        // count further down depends on.
        QVERIFY(QFileInfo(media).size() > 4 * kFingerprintSampleBytes);
        const MediaIdentity fromFile = fileIdentity(media);
        QCOMPARE(fileIdentity(media), fromFile);  // stable

        test::FakeMediaServer server;
        server.serveFile("/clip.mp4", media);
        auto source = awaitTask(HttpByteRangeSource::open(server.url("/clip.mp4")));
        QVERIFY(source);
        QCOMPARE(source->size(), QFileInfo(media).size());
        // Runs with reads one by one and in parallel. The identity must not depend on the order in
        // which the replies arrive.
        QCOMPARE(awaitTask(computeMediaIdentity(*source, parallel)), fromFile);
        QCoro::waitFor(source->close());

        // Probe plus one request per sample, each asking only for identity bytes.
        const auto requests = server.requests("/clip.mp4");
        // Four samples and the probe make 5. The probe comes first in both modes, because the size
        // it learns is needed to place the samples. HTTP ranges include their end, so bytes=0-0
        // asks for one byte.
        QCOMPARE(requests.size(), 5);
        QCOMPARE(requests.first().header("range"), QByteArray("bytes=0-0"));
        for (const auto& r : requests)
            QCOMPARE(r.header("accept-encoding"), QByteArray("identity"));
    }

    void serversWithoutRanges_data() {
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("hideTotal");
        QTest::newRow("answers 200") << true << false;
        QTest::newRow("no total") << false << true;
    }
    void serversWithoutRanges() {
        QFETCH(bool, ignoreRange);
        QFETCH(bool, hideTotal);
        test::FakeMediaServer server;
        test::MediaOptions options;
        options.ignoreRange = ignoreRange;
        options.hideTotal = hideTotal;
        server.serveBytes("/m", patternBytes(5000), options);
        // The flag is shared because the client belongs to the code under test and may already be
        // destroyed when the flag is checked.
        auto closed = std::make_shared<bool>(false);
        auto source = awaitTask(HttpByteRangeSource::open(server.url("/m"), {}, Clock::system(), [closed] {
            return std::unique_ptr<HttpClient>(new ClosingProbe(closed));
        }));
        // A server that cannot serve ranges yields a null source rather than an exception. With no
        // source there is nothing the caller could close, so open() has to close the client
        // itself.
        QVERIFY(!source);
        QVERIFY(*closed);
    }

    void totalOfZeroIsNoSource() {
        test::FakeService service;
        // The status and header are well formed, but a total of zero leaves nothing to sample, so
        // the result is a null source as well.
        service.on("GET", "/z",
                   test::FakeAnswer::status(206).withHeader("content-range", "bytes 0-0/0"));
        QVERIFY(!awaitTask(HttpByteRangeSource::open(service.url("/z"))));
    }

    void rangeOverflow() {
        test::FakeService service;
        service.route("GET", "/big").call([](const HttpServerRequest& r) {
            // The one-byte probe gets a proper answer so that open() succeeds; only the later read
            // meets the bad reply.
            if (headerValue(r.headers, "range") == "bytes=0-0")
                return test::FakeAnswer::text(206, "x").withHeader("content-range", "bytes 0-0/200000");
            // The header claims the 65536 bytes that were asked for while the body holds 70000, so
            // only counting the received bytes reveals the excess.
            return test::FakeAnswer::text(206, QByteArray(70000, 'y'))
                .withHeader("content-range", "bytes 0-65535/200000");
        });
        auto source = awaitTask(HttpByteRangeSource::open(service.url("/big")));
        QVERIFY(source);
        try {
            // The end is exclusive here: read(0, 65536) corresponds to bytes 0-65535 on the wire.
            awaitTask(source->read(0, 65536));
            QFAIL("no error");
        } catch (const ByteRangeHttpException& e) {
            QCOMPARE(e.message(), QStringLiteral("range overflow"));
            QCOMPARE(e.uri(), service.url("/big"));
        }
    }

    void rangeNotHonoured() {
        test::FakeMediaServer server;
        server.serveBytes("/m", patternBytes(200000));
        auto source = awaitTask(HttpByteRangeSource::open(server.url("/m")));
        QVERIFY(source);
        test::MediaOptions ignoring;
        // Switched only after open(), since a server that ignored ranges from the start would give
        // no source at all. A 200 in the middle of the reads has to be an error, because its body
        // starts at byte 0 whatever range was asked.
        ignoring.ignoreRange = true;
        server.setOptions("/m", ignoring);
        try {
            awaitTask(computeMediaIdentity(*source));
            QFAIL("no error");
        } catch (const ByteRangeHttpException& e) {
            QCOMPARE(e.message(), QStringLiteral("range not honoured: 200"));
        }
    }

    void silentServerTimesOut() {
        test::FakeService service;
        service.route("GET", "/slow").call([](const HttpServerRequest& r) {
            // The probe is answered at once because open() is awaited below without moving the
            // fake clock. Only the sample read is held back.
            if (headerValue(r.headers, "range") == "bytes=0-0")
                return test::FakeAnswer::text(206, "x").withHeader("content-range", "bytes 0-0/100");
            return test::FakeAnswer::text(206, QByteArray(100, 'y')).after(1h);
        });
        test::FakeClock clock;
        auto timed = awaitTask(HttpByteRangeSource::open(service.url("/slow"), {}, clock));
        QVERIFY(timed);
        try {
            // 25 steps leave room for the 20-second read limit to expire well before driveWith
            // gives up.
            driveWith(clock, computeMediaIdentity(*timed), 25);
            QFAIL("no error");
        } catch (const TimeoutError& e) {
            QCOMPARE(e.message(), QStringLiteral("media identity read"));
            QCOMPARE(e.limit(), 20'000ms);
        }
        QCoro::waitFor(timed->close());
    }

    // ---- local media: names ----

    void names_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<std::optional<QString>>("displayName");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("directory");
        // The display name is compared as an optional, so a source with no known name stays
        // distinct from one whose name is an empty string.
        QTest::newRow("mac path") << "/Users/a/Movies/film.mkv" << "film.mkv" << std::optional<QString>("film.mkv")
                                  << "Movies" << "/Users/a/Movies";
        QTest::newRow("windows path") << "C:\\Videos\\clip.mp4" << "clip.mp4" << std::optional<QString>("clip.mp4")
                                      << "Videos" << "C:\\Videos";
        // A bare name and a file directly under the root both give an empty directory, so an empty
        // string does not mean that the path was invalid.
        QTest::newRow("bare name") << "film.mkv" << "film.mkv" << std::optional<QString>("film.mkv") << "" << "";
        QTest::newRow("root file") << "/b.mp4" << "b.mp4" << std::optional<QString>("b.mp4") << "" << "";
        QTest::newRow("named content") << "content://media/doc/video%3A42#ov-name=My%20Film.mp4" << "My Film.mp4"
                                       << std::optional<QString>("My Film.mp4") << "" << "";
        // The file name can be worked out from the decoded document id, primary:Movies/x.mp4, but
        // the display name stays empty because the address carries none.
        QTest::newRow("unnamed content") << "content://provider/document/primary%3AMovies%2Fx.mp4" << "x.mp4"
                                         << std::optional<QString>() << "Movies" << "Movies";
        // The escape sequence is cut short, so the attached name is dropped and the document id
        // supplies y.mkv instead.
        QTest::newRow("malformed name ignored") << "content://p/document/primary%3Ay.mkv#ov-name=%E0%A4%A" << "y.mkv"
                                                << std::optional<QString>("y.mkv") << "" << "";
        // A folder made of digits or, below, of a UUID says nothing to a user, so the folder name
        // is empty. The directory keeps the full path, and an ordinary folder such as abc in the
        // same place is still shown.
        QTest::newRow("picker cache") << "/tmp/file_picker/1700000000000/x.mp4" << "x.mp4"
                                      << std::optional<QString>("x.mp4") << "" << "/tmp/file_picker/1700000000000";
        QTest::newRow("picker named folder") << "/tmp/file_picker/abc/x.mp4" << "x.mp4"
                                             << std::optional<QString>("x.mp4") << "abc" << "/tmp/file_picker/abc";
        QTest::newRow("uuid folder") << "/tmp/123e4567-e89b-12d3-a456-426614174000/x.mp4" << "x.mp4"
                                     << std::optional<QString>("x.mp4") << ""
                                     << "/tmp/123e4567-e89b-12d3-a456-426614174000";
    }
    void names() {
        QFETCH(QString, source);
        QFETCH(QString, fileName);
        QFETCH(std::optional<QString>, displayName);
        QFETCH(QString, folder);
        QFETCH(QString, directory);
        QCOMPARE(localFileName(source), fileName);
        QCOMPARE(localDisplayName(source), displayName);
        QCOMPARE(localFolderName(source), folder);
        QCOMPARE(localDirectory(source), directory);
    }

    void nonMedia_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("nonMedia");
        QTest::newRow("upper-case text") << "/x/notes.TXT" << true;
        QTest::newRow("double extension") << "/x/archive.tar.gz" << true;
        QTest::newRow("subtitle") << "C:\\x\\movie.srt" << true;
        // A dot at the start or the end of the name does not make an extension. False means only
        // that the file is not known to be something else, so names without an extension stay
        // acceptable.
        QTest::newRow("leading dot only") << "/x/.mp4" << false;
        QTest::newRow("dot last") << "/x/movie." << false;
        QTest::newRow("video") << "/x/movie.mkv" << false;
        QTest::newRow("no extension") << "/x/README" << false;
        // The attached name decides here, as the address itself ends in a plain 1.
        QTest::newRow("named content") << "content://m/d/1#ov-name=scan.PDF" << true;
    }
    void nonMedia() {
        QFETCH(QString, source);
        QFETCH(bool, nonMedia);
        QCOMPARE(isKnownNonMediaFile(source), nonMedia);
    }

    void contentUri() {
        // The name is cut off only for content addresses. In an ordinary path the same characters
        // may be part of a real file name and must stay.
        QCOMPARE(contentUriOf("content://m/d/1#ov-name=a.mp4"), QStringLiteral("content://m/d/1"));
        QCOMPARE(contentUriOf("/a/b#ov-name=c"), QStringLiteral("/a/b#ov-name=c"));
        QVERIFY(isContentSource("content://x"));
        QVERIFY(!isContentSource("/content://x"));
    }

    // ---- local media: paths ----

    void pathProbe_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("detail");
        // The detail is the system error number with a prefix: 2 is ENOENT and 13 is EACCES on
        // Linux.
        QTest::newRow("missing") << "absent.mp4" << "missing" << "os_2";
        QTest::newRow("denied") << "locked.mp4" << "denied" << "os_13";
    }
    void pathProbe() {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        QFETCH(QString, detail);
        const QString path = scratch(file);
        if (reason == QLatin1String("denied")) {
            writeFile(file, "data");
            // Removes all mode bits, so an unprivileged open fails with EACCES. Writing the data
            // has to come first.
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        }
        try {
            // Held in an optional so that the task outlives the guard's block. The guard needs to
            // cover only the start of the task, where the probing thread takes over the reduced
            // rights; waiting happens with full rights again.
            std::optional<QCoro::Task<std::shared_ptr<LocalMediaHandle>>> task;
            if (reason == QLatin1String("denied")) {
                Unprivileged guard;
                task.emplace(openLocalMedia(path, {true, 15s}));
            } else {
                task.emplace(openLocalMedia(path, {true, 15s}));
            }
            awaitTask(std::move(*task));
            QFAIL("no error");
        } catch (const LocalMediaUnavailable& e) {
            QCOMPARE(e.reason(), reason);
            QCOMPARE(e.detail(), std::optional<QString>(detail));
            QCOMPARE(e.toString(), QStringLiteral("LocalMediaUnavailable(%1, %2)").arg(reason, detail));
        }
    }

    void pathOpensAsItself() {
        const QString path = writeFile("fine.mp4", "data");
        const auto handle = awaitTask(openLocalMedia(path, {true, 15s}));
        // A plain path is handed on unchanged, and the handle has no descriptor, unlike one for a
        // content address.
        QCOMPARE(handle->mediaAddress(), path);
        QVERIFY(!handle->fd());
        // Without the probe, or for an address, nothing is touched.
        QCOMPARE(awaitTask(openLocalMedia(scratch("absent.mkv")))->mediaAddress(), scratch("absent.mkv"));
        QCOMPARE(awaitTask(openLocalMedia("http://127.0.0.1:9/m", {true, 15s}))->mediaAddress(),
                 QStringLiteral("http://127.0.0.1:9/m"));
    }

    void hangingProbeTimesOut() {
        // Opening a FIFO for reading blocks until a writer comes.
        const QString fifo = scratch("hang.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        test::FakeClock clock;
        LocalMediaContext context;
        context.clock = &clock;
        try {
            // The probe's limit is 15 seconds and the drive allows 20. The timeout has to arrive
            // while the thread is still blocked, and it carries no detail because no system call
            // has failed.
            driveWith(clock, openLocalMedia(fifo, {true, 15s}, context), 20);
            QFAIL("no error");
        } catch (const LocalMediaUnavailable& e) {
            QCOMPARE(e.reason(), QStringLiteral("timeout"));
            QVERIFY(!e.detail());
        }
        // Release the probe's thread once it waits in open().
        for (int i = 0; i < 200; ++i) {
            // A non-blocking open for writing fails as long as nobody has the FIFO open for
            // reading. The fake clock may run out before the real thread gets that far, so this
            // tries for up to 200 * 10 ms = 2 seconds. Success also wakes the blocked reader.
            const int w = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) {
                ::close(w);
                break;
            }
            QThread::msleep(10);
        }
    }

    void pathBytesAndSize() {
        const QString path = writeFile("bytes.bin", patternBytes(1000));
        auto bytes = awaitTask(openLocalBytes(path));
        QCOMPARE(bytes->size(), 1000);
        // An end past the file is cut to its size: asking for 990 to 2000 of 1000 bytes returns
        // the last 10.
        QCOMPARE(awaitTask(bytes->read(990, 2000)), patternBytes(1000).mid(990));
        QCoro::waitFor(bytes->close());
        QCOMPARE(awaitTask(localSourceSize(path)), std::optional<qint64>(1000));
        // An unknown size is an empty optional rather than an error, while opening the same absent
        // file for its bytes throws.
        QCOMPARE(awaitTask(localSourceSize(scratch("absent.bin"))), std::optional<qint64>());
        QVERIFY_THROWS_EXCEPTION(std::system_error, awaitTask(openLocalBytes(scratch("absent.bin"))));
    }

    // ---- local media: content sources ----

    void contentRefusals_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("denied") << "denied" << "denied";
        // Only the code "denied" keeps its meaning; a different code is reported as missing. The
        // detail carries the host's message, not its code.
        QTest::newRow("anything else") << "not_found" << "missing";
    }
    void contentRefusals() {
        QFETCH(QString, code);
        QFETCH(QString, reason);
        auto channel = std::make_shared<ScriptedChannel>();
        channel->refuse("openFd", code);
        channel->refuse("openRead", code);
        LocalMediaContext context{channel, &Clock::system()};
        // The first pass asks for a descriptor and the second for a byte reader. Both have to
        // translate refusals in the same way.
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0)
                    awaitTask(openLocalMedia("content://p/d/1#ov-name=a.mp4", {}, context));
                else
                    awaitTask(openLocalBytes("content://p/d/1#ov-name=a.mp4", context));
                QFAIL("no error");
            } catch (const LocalMediaUnavailable& e) {
                QCOMPARE(e.reason(), reason);
                QCOMPARE(e.detail(), std::optional<QString>("refused"));
            }
        }
        // The host is always asked for the address without its name.
        for (const auto& call : channel->calls)
            QCOMPARE(call.arguments.value("uri").toString(), QStringLiteral("content://p/d/1"));
    }

    void contentDescriptor() {
        auto channel = std::make_shared<ScriptedChannel>();
        // The host replies without an error, but a negative number is no descriptor, so it counts
        // as missing.
        channel->answer("openFd", -1);
        LocalMediaContext context{channel, &Clock::system()};
        try {
            awaitTask(openLocalMedia("content://p/d/1", {}, context));
            QFAIL("no error");
        } catch (const LocalMediaUnavailable& e) {
            QCOMPARE(e.reason(), QStringLiteral("missing"));
        }
        // The number is only passed through and never used as a real descriptor here, so any
        // non-negative value would do.
        channel->answer("openFd", 42);
        const auto handle = awaitTask(openLocalMedia("content://p/d/1", {}, context));
        QCOMPARE(handle->mediaAddress(), QStringLiteral("fd://42"));
        QCOMPARE(handle->fd(), std::optional<int>(42));
    }

    void lateDescriptorIsClosed() {
        test::FakeClock clock;
        auto channel = std::make_shared<ScriptedChannel>();
        channel->handlers["openFd"] = [&clock](QVariantMap) -> QCoro::Task<QVariant> {
            // The host answers after 20 seconds, later than the 15-second limit used below, so the
            // descriptor arrives when nobody waits for it any more.
            co_await clock.sleep(20s);
            co_return 7;
        };
        channel->answer("closeFd", QVariant());
        LocalMediaContext context{channel, &clock};
        try {
            driveWith(clock, openLocalMedia("content://p/d/1", {false, 15s}, context), 16);
            QFAIL("no error");
        } catch (const LocalMediaUnavailable& e) {
            QCOMPARE(e.reason(), QStringLiteral("timeout"));
        }
        QCOMPARE(channel->count("closeFd"), 0);
        // The drive stops after 15 or 16 fake seconds, so 5 more reach the 20 at which descriptor
        // 7 arrives. It must then be closed by the opening code, since the caller got an exception
        // instead of a handle and the descriptor would leak.
        clock.advance(5s);
        QCOMPARE(channel->count("closeFd"), 1);
        QCOMPARE(channel->calls.last().arguments.value("fd").toInt(), 7);
    }

    void closeAfterPlayerOnce() {
        test::FakeClock clock;
        auto channel = std::make_shared<ScriptedChannel>();
        channel->answer("openFd", 9);
        // The refused call is still recorded, so the counts below see the attempt even though it
        // fails.
        channel->refuse("closeFd", "gone");  // errors of the close are ignored
        LocalMediaContext context{channel, &clock};
        auto handle = driveWith(clock, openLocalMedia("content://p/d/1", {}, context));
        // With true the close is delayed: nothing is sent at 7 seconds, and one call has gone out
        // at 8. The second request must not send another, as the number could by then belong to a
        // different open file.
        auto first = handle->close(true);
        auto second = handle->close(true);
        handle.reset();  // the close keeps what it needs
        clock.advance(7s);
        QCOMPARE(channel->count("closeFd"), 0);
        clock.advance(1s);
        QCOMPARE(channel->count("closeFd"), 1);
        clock.advance(10s);
        QCOMPARE(channel->count("closeFd"), 1);
    }

    void contentBytes() {
        auto channel = std::make_shared<ScriptedChannel>();
        // The size comes as a floating-point number, and a whole value in that form must be
        // accepted.
        channel->answer("openRead", QVariantMap{{"handle", 3}, {"size", 1200.0}});
        channel->handlers["read"] = [](QVariantMap a) -> QCoro::Task<QVariant> {
            // The end is exclusive, so the length is end - start.
            co_return patternBytes(1200).mid(a.value("start").toLongLong(),
                                             a.value("end").toLongLong() - a.value("start").toLongLong());
        };
        channel->refuse("closeRead", "gone");
        LocalMediaContext context{channel, &Clock::system()};
        auto bytes = awaitTask(openLocalBytes("content://p/d/1", context));
        QCOMPARE(bytes->size(), 1200);
        // An empty range is answered locally, without a round trip to the host.
        QCOMPARE(awaitTask(bytes->read(10, 10)), QByteArray());
        QCOMPARE(channel->count("read"), 0);
        // The fingerprint of a content source equals that of the same bytes on disk.
        QCOMPARE(awaitTask(computeMediaIdentity(*bytes)),
                 fileIdentity(writeFile("content-twin.bin", patternBytes(1200))));
        // The host refuses closeRead, yet close() finishes normally and the attempt is counted.
        QCoro::waitFor(bytes->close());
        QCOMPARE(channel->count("closeRead"), 1);

        // The handle is the text "3" instead of a number. Although it could be converted, such a
        // reply is treated as unusable.
        channel->answer("openRead", QVariantMap{{"handle", "3"}, {"size", 10}});
        QVERIFY_THROWS_EXCEPTION(LocalMediaUnavailable, awaitTask(openLocalBytes("content://p/d/1", context)));
    }

    void contentSize() {
        auto channel = std::make_shared<ScriptedChannel>();
        LocalMediaContext context{channel, &Clock::system()};
        // No handler is set yet, so the channel reports the method as not implemented; asking for
        // a size turns that into an empty optional. A negative size is treated alike.
        QCOMPARE(awaitTask(localSourceSize("content://p/d/1", context)), std::optional<qint64>());
        channel->answer("size", -5);
        QCOMPARE(awaitTask(localSourceSize("content://p/d/1", context)), std::optional<qint64>());
        channel->answer("size", 77.0);
        QCOMPARE(awaitTask(localSourceSize("content://p/d/1", context)), std::optional<qint64>(77));
    }

    void thisHostDoesNotAnswer() {
        // App runs here without a host endpoint: the channel is unanswered,
        // which is not a refusal.
        const LocalMediaContext context;
        // The error must pass through unchanged instead of becoming LocalMediaUnavailable, so
        // callers can tell a host without this feature from a file they may not open. Only the
        // size query swallows it.
        QVERIFY_THROWS_EXCEPTION(ChannelNotImplemented,
                                 awaitTask(openLocalMedia("content://p/d/1", {}, context)));
        QVERIFY_THROWS_EXCEPTION(ChannelNotImplemented, awaitTask(openLocalBytes("content://p/d/1", context)));
        QCOMPARE(awaitTask(localSourceSize("content://p/d/1", context)), std::optional<qint64>());
    }

private:
    // A client that notes its closing; its requests go to a real client.
    class ClosingProbe : public HttpClient {
    public:
        // Shares the flag with the test, which can read it after this client has been destroyed.
        explicit ClosingProbe(std::shared_ptr<bool> closed) : _closed(std::move(closed)) {}
        QCoro::Task<HttpResponse> send(HttpRequest request) override { return _inner.send(std::move(request)); }
        void close() override {
            *_closed = true;
            _inner.close();
        }

    private:
        std::shared_ptr<bool> _closed;
        QtHttpClient _inner;
    };

    QString generatedMedia() {
        // Kept for the whole process, so ffmpeg runs once even though the test using it has two
        // rows.
        static QString path;
        if (!path.isEmpty())
            return path;
        path = scratch("clip.mp4");
        QProcess ffmpeg;
        // The low quantiser value for the video keeps two seconds of test picture large enough for
        // four separate samples. Encoders may produce different bytes on different machines, so
        // tests compare this file only with itself and never with a fixed digest.
        ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=640x360:rate=25:duration=2", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=2", "-shortest", "-c:v", "mpeg4", "-q:v", "2", "-c:a",
                                "aac", path});
        // A timeout of 60 seconds or a non-zero exit aborts the run. The path is already stored at
        // this point, so carrying on would hand a missing or partial file to the next caller.
        if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
            qFatal("ffmpeg failed: %s", ffmpeg.readAllStandardError().constData());
        return path;
    }
};

// The test class is defined in a .cpp file, so the moc file has to be included after it for the
// signals and slots code to be built.
OV_TEST_MAIN(TestMediaIdentity)
#include "test_media_identity.moc"
