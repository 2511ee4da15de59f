// Media ids of web media: the HLS content fingerprint (a golden fixture whose
// id was computed apart from this code, playlists and segments from memory,
// ffmpeg-made streams through a loopback host and through the real gateway),
// page and viewing ids with the canonical page address, the gateway fetch's
// limits and errors, and the remote steps of media-id resolution with their
// marks.

#include "app/core/base/number_text.h"
#include "app/telemetry/metrics.h"
#include "app/translation/media_id_resolution.h"
#include "app/translation/remote_media_id.h"
#include "app/web/hls_identity.h"
#include "app/web/page_identity.h"
#include "app/web/page_site.h"
#include "app/web/page_url.h"
#include "ov_gateway/media_gateway.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/media_identity.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// goldenFixture compares this literal with an id from memory and one over HTTP. It rests on the
// playlist's durations and the first 65536 bytes of the three golden segments, so changing either
// of the fixtures below needs a digest computed anew.
const QString kGolden =
    QStringLiteral("web-hls:web-hls-content-fingerprint-v1:sha256:1589d4aabae5a1e8ccf22133643dbe698d45d829b30f48d2e0bc26204d140131");

// Segment i of the golden fixture: byte k is (k + 17 i) mod 256.
QByteArray goldenSegment(int i) {
    // Longer than the 65536 bytes the fingerprint samples, so a read that is not cut to that
    // length would change the id. The loop sets every byte, which is why the array may start
    // uninitialized.
    QByteArray bytes(100000, Qt::Uninitialized);
    // The shift by 17 i makes the segments differ, so mixing up their order would show. In segment
    // 2, byte 0 is 34 and byte 222 is (222 + 34) mod 256 = 0.
    for (int k = 0; k < bytes.size(); ++k)
        bytes[k] = char((k + 17 * i) % 256);
    return bytes;
}

// The durations add up to 4 + 4 + 2.5 = 10.5 s, which is the video duration goldenFixture passes
// so that the duration check lets the playlist through.
const QByteArray kGoldenPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\nseg0.ts\n#EXTINF:4.000,\nseg1.ts\n"
                                   "#EXTINF:2.5,\nseg2.ts\n#EXT-X-ENDLIST\n";

// Playlists and segments answered from memory, every read recorded.
struct MemoryHost {
    // One call of the fetch function, with the arguments as they came in. The end is exclusive,
    // and both ends are unset for a read that asks for no range.
    struct Read {
        QString path;
        qint64 limit = 0;
        std::optional<qint64> start;
        std::optional<qint64> end;
    };
    // Keyed by the path of the address alone, so host and query play no part. A path that is not
    // in here reads as an empty body, not as an error.
    QHash<QString, QByteArray> files;
    // Answers the whole body whatever the range, as a host that ignores it.
    bool ignoreRange = false;
    // Paths whose reads throw.
    QSet<QString> failing;
    // In the order of the calls. The playlist is read first, so index 0 is the playlist and the
    // samples follow from index 1.
    QList<Read> reads;

    // The returned function holds a pointer to this host, so the host has to outlive it and the
    // tasks it starts.
    HlsFetch fetch() {
        return [this](QUrl url, qint64 limit, std::optional<qint64> start, std::optional<qint64> end) {
            return read(this, std::move(url), limit, start, end);
        };
    }

    // A static coroutine with the host as a parameter: parameters are kept in the coroutine's own
    // frame, so the task does not lean on the lambda that started it.
    static QCoro::Task<QByteArray> read(MemoryHost* host, QUrl url, qint64 limit, std::optional<qint64> start,
                                        std::optional<qint64> end) {
        const QString path = url.path();
        // Recorded before the failure check, so reads that throw are counted by readsOf as well.
        // The limit is noted but not applied: with ignoreRange set, the caller gets more than it
        // asked for and has to cut it down itself.
        host->reads.append({path, limit, start, end});
        if (host->failing.contains(path))
            throw std::runtime_error("read failed");
        const QByteArray body = host->files.value(path);
        if (host->ignoreRange || !start)
            co_return body;
        // Start 1000 and end 5000 give 4000 bytes, fewer if the body ends earlier. A read with a
        // start must also carry an end.
        co_return body.mid(*start, *end - *start);
    }

    int readsOf(const QString& path) const {
        return int(std::count_if(reads.begin(), reads.end(), [&](const Read& r) { return r.path == path; }));
    }
};

// Segment names in the playlists are relative, so seg0.ts resolves to /show/seg0.ts, the form the
// keys of MemoryHost::files take.
const QUrl kMemoryBase(QStringLiteral("https://media.example/show/index.m3u8"));

// Waits for the run to finish, so the host may live on the caller's stack. Errors of the run, such
// as HlsDurationMismatch, come out of this call as exceptions.
std::optional<HlsIdentity> identityOf(MemoryHost& host, double videoSeconds, const QUrl& url = kMemoryBase,
                                      RuntimePolicy policy = RuntimePolicy()) {
    return waitForOrThrow(hlsIdentity(url, host.fetch(), {}, policy, videoSeconds));
}

// The last argument names the output, written into `dir`.
bool ffmpeg(const QString& dir, QStringList arguments) {
    // The other arguments go through unchanged, so a second output name, like the init file of the
    // fMP4 stream, is not given the directory here.
    arguments.last() = QDir(dir).filePath(arguments.last());
    // Without -nostdin ffmpeg could read from the console of the test run, and without -y it would
    // ask before overwriting a file.
    return runTool(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + arguments);
}

// A file that cannot be opened gives an empty array, from which playlistSeconds makes 0.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Adds up the EXTINF values, so the golden playlist would give 10.5. The tests pass this sum as
// the video's duration to meet the duration check. Text without such a tag gives 0, the same value
// that makes the ffmpeg tests skip.
double playlistSeconds(const QByteArray& text) {
    static const QRegularExpression extinf(QStringLiteral("#EXTINF:([0-9.]+)"));
    double total = 0;
    auto it = extinf.globalMatch(QString::fromUtf8(text));
    while (it.hasNext())
        total += it.next().captured(1).toDouble();
    return total;
}

// The gateway's per-run secret: the first path segment of its addresses.
QString secretOf(const QUrl& local) { return local.path().split(u'/').value(1); }

using Ranges = QList<std::pair<qint64, qint64>>;

// One metric as the forward hook of Metrics delivered it, kept so that tests can look at its
// properties afterwards.
struct Mark {
    QString name;
    Json props;
};

}  // namespace

// The ffmpeg files, their server and the recorded marks are shared by the test methods.
// initTestCase fills the directory and the durations once; after that httpIdentity runs the
// fingerprint straight against a server, while resolveRemote goes through the whole media-id
// resolution and leaves its marks in _marks. Tests that count bytes or look at requests start a
// server of their own.
class TestWebMediaIds : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Holds the fixture files under /a/ and /b/, and what rangeIgnored adds under /c/.
    FakeMediaServer _server;
    // The three durations stay 0 when ffmpeg is not installed. The tests that need the streams
    // check _tsSeconds for that and skip.
    double _tsSeconds = 0;
    double _fmp4Seconds = 0;
    double _singleSeconds = 0;
    // Declared before _metrics, which is built with it; members are initialized in the order of
    // declaration. No test moves it forward, so marks report 0 ms and can be compared as exact
    // text.
    FakeClock _clock;
    Metrics _metrics{_clock};
    // Filled by the hook set in initTestCase and emptied by resolveRemote, so it holds the marks
    // of the latest resolution.
    QList<Mark> _marks;

    // Serves every file of the fixture directory under `prefix`.
    void serveDirectory(const QString& prefix, MediaOptions options = {}) {
        // The directory is listed at the time of the call, so files written later are not served.
        for (const QString& name : QDir(_dir.path()).entryList(QDir::Files))
            _server.serveFile(prefix + name, _dir.filePath(name), options);
    }

    std::optional<HlsIdentity> httpIdentity(const QUrl& url, double videoSeconds) {
        const RuntimePolicy policy;
        // The lambda keeps its own copy of the policy, and both the fetch and the identity work by
        // the same default limits.
        HlsFetch fetch = [policy](QUrl u, qint64 limit, std::optional<qint64> start, std::optional<qint64> end) {
            return gatewayFetch(std::move(u), limit, start, end, policy);
        };
        return waitForOrThrow(hlsIdentity(url, fetch, {}, policy, videoSeconds));
    }

    std::optional<QString> resolveRemote(const QUrl& location, RemoteMediaIdOptions options) {
        // Dropping the marks of earlier runs lets a test count the marks of this one resolution.
        _marks.clear();
        // Replaces whatever clock the caller set: the remote steps and the resolver must read the
        // same still clock for the "ms" values to be 0.
        options.clock = &_clock;
        MediaIdContext context;
        context.clock = &_clock;
        context.remote = remoteMediaIdSteps(_metrics, std::move(options));
        // The page address given here is fixed and is not the one page ids come from:
        // pageIdsWhenFetchesFail expects the id of the page it sets in the options.
        MediaIdSource source{location.toString(), QStringLiteral("https://media.example/watch/1")};
        return waitForOrThrow(resolveMediaId(_metrics, std::move(source), context));
    }

    // Keeps the order in which the marks came, which the tests rely on when they take the first or
    // the last one.
    QList<Mark> marksNamed(const QString& name) const {
        QList<Mark> out;
        for (const Mark& m : _marks)
            if (m.name == name)
                out.append(m);
        return out;
    }

    void verifyNoSecret(const QString& secret) const {
        // A secret of a few characters could turn up in a mark by chance, and an empty one is
        // contained in every text. A failed check leaves this helper but not the calling test,
        // which goes on and is reported as failed.
        QVERIFY(secret.size() >= 8);
        // Searches the whole JSON text of the mark, so a secret inside a nested value or an error
        // message is found too.
        for (const Mark& m : _marks)
            QVERIFY2(!QString::fromStdString(m.props.dump()).contains(secret), qPrintable(m.name));
    }

private slots:
    // Qt Test runs this once before the other slots. If a check in here fails, the tests are not
    // run at all.
    void initTestCase() {
        // Set before the look for ffmpeg: pageIdsWhenFetchesFail needs the marks but not ffmpeg,
        // so it must work after the early return as well.
        _metrics.setForward([this](const QString& name, const Json& props) { _marks << Mark{name, props}; });
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            return;
        const QString d = _dir.path();
        // Twelve seconds of a 440 Hz tone, encoded as AAC. Cut at four seconds, it makes a stream
        // of a few short segments.
        const QStringList sine{"-f", "lavfi", "-i", "sine=f=440:d=12", "-c:a", "aac"};
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "ts.m3u8"}));
        // The same tone in fMP4 segments with a separate init file, which makes the playlist carry
        // an EXT-X-MAP tag.
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
                                             "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "fm_init.mp4",
                                             "fm.m3u8"}));
        // With single_file the segments are byte ranges of one single.ts, so samples after the
        // first start past byte 0. rangeIgnored depends on that.
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
                                             "-hls_flags", "single_file", "single.m3u8"}));
        QVERIFY(ffmpeg(d, sine + QStringList{"-movflags", "+faststart", "clip.mp4"}));
        const QByteArray ts = readFile(_dir.filePath("ts.m3u8"));
        // Taken from the playlist rather than set to 12, since segments end on audio frame borders
        // and the declared durations need not add up to exactly 12 s.
        _tsSeconds = playlistSeconds(ts);
        _fmp4Seconds = playlistSeconds(readFile(_dir.filePath("fm.m3u8")));
        _singleSeconds = playlistSeconds(readFile(_dir.filePath("single.m3u8")));

        // A copy without the end tag, and one that declares AES-128.
        QFile live(_dir.filePath("live.m3u8"));
        QVERIFY(live.open(QIODevice::WriteOnly));
        // Replacing works in place, so it is done on a copy; the text in ts is needed again for
        // the AES playlist.
        live.write(QByteArray(ts).replace("#EXT-X-ENDLIST\n", ""));
        live.close();
        QFile aes(_dir.filePath("aes.m3u8"));
        QVERIFY(aes.open(QIODevice::WriteOnly));
        // The key tag goes in front of every EXTINF. The segments themselves stay unencrypted and
        // no k.bin is made: the declaration alone must be enough to give no id.
        aes.write(QByteArray(ts).replace("#EXTINF", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF"));
        aes.close();
        // The lowest bandwidth names the MPEG-TS stream, the highest the fMP4 one.
        QFile master(_dir.filePath("master.m3u8"));
        QVERIFY(master.open(QIODevice::WriteOnly));
        // The higher bandwidth stands first, so taking the first entry instead of the lowest
        // bandwidth would lead to the fMP4 stream and a different id.
        master.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nfm.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=200000\nts.m3u8\n");
        master.close();
        // Has to come after the last file is written. The same bytes under two prefixes let
        // ffmpegStreams show that the address does not enter the id.
        serveDirectory(QStringLiteral("/a/"));
        serveDirectory(QStringLiteral("/b/"));
    }

    // At most four indexes, spread evenly from the first segment to the last. Short lists are
    // sampled whole, and a count of zero or less gives no index.
    void sampleIndexes_data() {
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QList<qsizetype>>("indexes");
        QTest::newRow("negative") << qsizetype(-3) << QList<qsizetype>{};
        QTest::newRow("none") << qsizetype(0) << QList<qsizetype>{};
        QTest::newRow("one") << qsizetype(1) << QList<qsizetype>{0};
        QTest::newRow("two") << qsizetype(2) << QList<qsizetype>{0, 1};
        QTest::newRow("three") << qsizetype(3) << QList<qsizetype>{0, 1, 2};
        QTest::newRow("four") << qsizetype(4) << QList<qsizetype>{0, 1, 2, 3};
        // The rows agree with k * (count - 1) / 3 rounded down for k from 0 to 3, without repeats.
        // Five segments give 0, 1.33, 2.67 and 4, so 0, 1, 2 and 4, and segment 3 is skipped;
        // sampleReads builds on this row.
        QTest::newRow("five") << qsizetype(5) << QList<qsizetype>{0, 1, 2, 4};
        QTest::newRow("ten") << qsizetype(10) << QList<qsizetype>{0, 3, 6, 9};
        QTest::newRow("most") << qsizetype(10000) << QList<qsizetype>{0, 3333, 6666, 9999};
    }
    void sampleIndexes() {
        QFETCH(qsizetype, count);
        QFETCH(QList<qsizetype>, indexes);
        QCOMPARE(hlsSampleIndexes(count), indexes);
    }

    void mismatchText_data() {
        QTest::addColumn<double>("playlist");
        QTest::addColumn<double>("video");
        QTest::addColumn<QString>("text");
        // A whole number of seconds keeps its ".0" in the message.
        QTest::newRow("whole and half") << 612.0 << 600.5 << "HlsDurationMismatch: playlist 612.0 s, video 600.5 s";
        // In binary floating point 0.1 + 0.2 is not 0.3, and the shortest text that reads back as
        // the same double has 17 digits. A rounded "0.3" would hide the difference.
        QTest::newRow("shortest form") << 0.1 + 0.2 << 10.0
                                       << "HlsDurationMismatch: playlist 0.30000000000000004 s, video 10.0 s";
    }
    void mismatchText() {
        QFETCH(double, playlist);
        QFETCH(double, video);
        QFETCH(QString, text);
        const HlsDurationMismatch mismatch(playlist, video);
        // The strict part of the test: QCOMPARE on doubles, as used for the two accessors, allows
        // a tiny relative difference, while the text has to match digit for digit.
        QCOMPARE(QString::fromUtf8(mismatch.what()), text);
        QCOMPARE(mismatch.playlistSeconds(), playlist);
        QCOMPARE(mismatch.videoSeconds(), video);
    }

    // The id of the golden fixture, computed apart from this code over the
    // same bytes, from memory and over real HTTP alike.
    void goldenFixture() {
        MemoryHost host;
        host.files.insert("/show/index.m3u8", kGoldenPlaylist);
        for (int i = 0; i < 3; ++i)
            host.files.insert(QStringLiteral("/show/seg%1.ts").arg(i), goldenSegment(i));
        // Collects what the run reports through its callback. For an address that already is a
        // media playlist, that is the address itself, told once.
        QList<QUrl> told;
        const auto identity = waitForOrThrow(hlsIdentity(
            kMemoryBase, host.fetch(), [&](const QUrl& url) { told << url; }, RuntimePolicy(), 10.5));
        QVERIFY(identity);
        QCOMPARE(identity->id, kGolden);
        QCOMPARE(identity->mediaPlaylist, kMemoryBase);
        QCOMPARE(told, QList<QUrl>{kMemoryBase});
        // One read a sample, each of the first 64 KiB.
        for (int i = 0; i < 3; ++i) {
            const QString path = QStringLiteral("/show/seg%1.ts").arg(i);
            QCOMPARE(host.readsOf(path), 1);
        }
        // One byte more than the largest playlist allowed, so that an oversized one can be told
        // from one that just fits. oversizedPlaylist tests that border.
        QCOMPARE(host.reads[0].limit, kHlsPlaylistBytes + 1);
        QCOMPARE(host.reads[1].start, std::optional<qint64>(0));
        QCOMPARE(host.reads[1].end, std::optional<qint64>(65536));
        QCOMPARE(host.reads[1].limit, qint64(65536));

        // Another host, another path and the real gatewayFetch, yet the same id: it depends on the
        // content and not on the way it was fetched.
        FakeMediaServer server;
        server.serveBytes("/g/index.m3u8", kGoldenPlaylist);
        for (int i = 0; i < 3; ++i)
            server.serveBytes(QStringLiteral("/g/seg%1.ts").arg(i), goldenSegment(i));
        const auto overHttp = httpIdentity(server.url("/g/index.m3u8"), 10.5);
        QVERIFY(overHttp);
        QCOMPARE(overHttp->id, kGolden);
    }

    // What the fingerprint reads of a media playlist from memory, and which
    // playlists give no id.
    void memoryPlaylists_data() {
        // Rows that give no id leave the last two columns empty, since the test returns before it
        // reads them.
        QTest::addColumn<QByteArray>("playlist");
        QTest::addColumn<double>("video");
        QTest::addColumn<bool>("identified");
        QTest::addColumn<QList<qint64>>("durationsMs");
        QTest::addColumn<Ranges>("sampleRanges");  // per sampled segment
        const QByteArray ended = "#EXT-X-ENDLIST\n";
        QTest::newRow("one segment") << QByteArray("#EXTM3U\n#EXTINF:6,\ns0.ts\n" + ended) << 6.0 << true
                                     << QList<qint64>{6000} << Ranges{{0, 65536}};
        // A BYTERANGE of 4000@1000 is 4000 bytes from offset 1000, so the sample runs from 1000 to
        // 5000. The second range is 200000 bytes long and is cut to 65536.
        QTest::newRow("byte ranges")
            << QByteArray("#EXTM3U\n#EXTINF:5,\n#EXT-X-BYTERANGE:4000@1000\nbig.ts\n#EXTINF:5,\n"
                          "#EXT-X-BYTERANGE:200000@0\nbig2.ts\n" + ended)
            << 10.0 << true << QList<qint64>{5000, 5000}
            << Ranges{{1000, 5000}, {0, 65536}};
        // Durations enter the fingerprint as whole milliseconds: 1.0025 s is 1002.5 ms and becomes
        // 1003, while 4.0004 s is 4000.4 ms and becomes 4000.
        QTest::newRow("halves away from zero")
            << QByteArray("#EXTM3U\n#EXTINF:1.0025,\ns0.ts\n#EXTINF:4.0004,\ns1.ts\n" + ended) << 5.0029 << true
            << QList<qint64>{1003, 4000} << Ranges{{0, 65536}, {0, 65536}};
        // The playlist adds up to 20.25 s against 20 s, exactly at the default tolerance of 250
        // ms. These values have exact binary forms, so no rounding error blurs the comparison.
        // durationCheck uses 20.26 s for the other side of the border.
        QTest::newRow("within tolerance")
            << QByteArray("#EXTM3U\n#EXTINF:10,\ns0.ts\n#EXTINF:10.25,\ns1.ts\n" + ended) << 20.0 << true
            << QList<qint64>{10000, 10250} << Ranges{{0, 65536}, {0, 65536}};
        QTest::newRow("live") << QByteArray("#EXTM3U\n#EXTINF:6,\ns0.ts\n") << 6.0 << false << QList<qint64>{}
                              << Ranges{};
        QTest::newRow("encrypted")
            << QByteArray("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:6,\ns0.ts\n" + ended) << 6.0
            << false << QList<qint64>{} << Ranges{};
        QTest::newRow("discontinuous")
            << QByteArray("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:6,\ns0.m4s\n#EXT-X-DISCONTINUITY\n"
                          "#EXTINF:6,\ns1.m4s\n" + ended)
            << 12.0 << false << QList<qint64>{} << Ranges{};
        QTest::newRow("not a playlist") << QByteArray("<html></html>") << 6.0 << false << QList<qint64>{}
                                        << Ranges{};
        // The entry index.m3u8 resolves to the playlist's own address, so the second read finds a
        // master again. That ends without an id instead of going round in circles.
        QTest::newRow("master leads to a master")
            << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n") << 6.0 << false
            << QList<qint64>{} << Ranges{};
    }
    void memoryPlaylists() {
        QFETCH(QByteArray, playlist);
        QFETCH(double, video);
        QFETCH(bool, identified);
        QFETCH(QList<qint64>, durationsMs);
        QFETCH(Ranges, sampleRanges);
        MemoryHost host;
        host.files.insert("/show/index.m3u8", playlist);
        // The name stands behind 300000 filler bytes, beyond every range these rows sample. The
        // bodies are longer than 65536 bytes, so the cut to the sample length is tested too.
        for (const QString name : {"s0.ts", "s1.ts", "big.ts", "big2.ts", "s0.m4s", "s1.m4s"})
            host.files.insert("/show/" + name, QByteArray(300000, 'x') + name.toLatin1());
        const auto identity = identityOf(host, video);
        QCOMPARE(identity.has_value(), identified);
        if (!identified)
            return;
        QList<HlsSample> samples;
        Ranges ranges;
        // Skips the playlist read. The samples must all carry a range, and their limit must equal
        // its length. The rows have at most two segments, so the reads are compared in playlist
        // order.
        for (const MemoryHost::Read& read : host.reads.mid(1)) {
            ranges.append({*read.start, *read.end});
            QCOMPARE(read.limit, *read.end - *read.start);
        }
        QCOMPARE(ranges, sampleRanges);
        for (qsizetype i = 0; i < sampleRanges.size(); ++i) {
            const auto [start, end] = sampleRanges[i];
            // Builds the expected sample from the recorded path and the range named in the row.
            // With two segments at most each one is sampled, so i is also the index of the
            // segment.
            samples.append({host.files.value(host.reads[i + 1].path).mid(start, end - start), i});
        }
        QCOMPARE(identity->id, hlsFingerprint(durationsMs, samples));
    }

    // The tolerance is the policy's "sourceDurationMatchMs"; equality passes.
    void durationCheck() {
        MemoryHost host;
        // The playlist lasts 20.26 s. Against a video of 20 s that is 260 ms off, just beyond the
        // default tolerance.
        host.files.insert("/show/index.m3u8", "#EXTM3U\n#EXTINF:10,\ns0.ts\n#EXTINF:10.26,\ns1.ts\n#EXT-X-ENDLIST\n");
        host.files.insert("/show/s0.ts", "a");
        host.files.insert("/show/s1.ts", "b");
        try {
            identityOf(host, 20.0);
            QFAIL("no mismatch");
        } catch (const HlsDurationMismatch& mismatch) {
            QCOMPARE(mismatch.playlistSeconds(), 20.26);
            QCOMPARE(mismatch.videoSeconds(), 20.0);
        }
        // No sample was read.
        QCOMPARE(host.reads.size(), 1);
        // With 300 ms allowed, the difference of 260 ms passes, which shows that the limit comes
        // from the policy that was handed in.
        const RuntimePolicy wide(Json::parse(R"({"mediaTiming":{"sourceDurationMatchMs":300}})"));
        QCOMPARE(wide.seconds("sourceDurationMatchMs"), 0.3);
        QVERIFY(identityOf(host, 20.0, kMemoryBase, wide));
        // A duration that is not a number, or no end, matches nothing.
        for (const double video :
             {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            try {
                identityOf(host, video, kMemoryBase, wide);
                QFAIL("no mismatch");
            } catch (const HlsDurationMismatch& mismatch) {
                QCOMPARE(mismatch.playlistSeconds(), 20.26);
            }
        }
    }

    // A host that ignores ranges still gives exactly the first 64 KiB; an
    // empty sample gives no id; a failed read fails the run once both
    // readers are done.
    void sampleReads() {
        MemoryHost host;
        host.files.insert("/show/index.m3u8", "#EXTM3U\n#EXTINF:5,\ns0.ts\n#EXTINF:5,\ns1.ts\n#EXTINF:5,\n"
                                              "s2.ts\n#EXTINF:5,\ns3.ts\n#EXTINF:5,\ns4.ts\n#EXT-X-ENDLIST\n");
        // Every body is 1 MiB of its own letter, far longer than a sample. Of the five segments 0,
        // 1, 2 and 4 are sampled.
        for (int i = 0; i < 5; ++i)
            host.files.insert(QStringLiteral("/show/s%1.ts").arg(i), QByteArray(1 << 20, char('a' + i)));
        const auto ranged = identityOf(host, 25.0);
        QVERIFY(ranged);
        host.ignoreRange = true;
        // The host now returns the whole megabyte and MemoryHost does not apply the limit, so an
        // equal id means that the surplus was cut off before hashing.
        QCOMPARE(identityOf(host, 25.0)->id, ranged->id);

        // Segment 2 is among the sampled ones. Emptying segment 3 instead would go unnoticed.
        host.files.insert("/show/s2.ts", QByteArray());
        QVERIFY(!identityOf(host, 25.0));

        // Short but not empty, which is enough for a sample. That leaves the failing read of s0.ts
        // as the one thing wrong in the next run.
        host.files.insert("/show/s2.ts", QByteArray(100, 'c'));
        // The earlier runs read the same paths, so their records must go before the counts below
        // mean anything.
        host.reads.clear();
        host.failing = {QStringLiteral("/show/s0.ts")};
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, identityOf(host, 25.0));
        // The other reader went on; no sample was read twice.
        QCOMPARE(host.readsOf("/show/s0.ts"), 1);
        QCOMPARE(host.readsOf("/show/s1.ts"), 1);
        QCOMPARE(host.readsOf("/show/s4.ts"), 1);
    }

    // A playlist beyond 2 MiB is refused, not parsed cut short.
    void oversizedPlaylist() {
        MemoryHost host;
        QByteArray text = "#EXTM3U\n#EXTINF:5,\ns0.ts\n#EXT-X-ENDLIST\n";
        host.files.insert("/show/s0.ts", "abc");
        // Padded with blank lines to exactly the largest size allowed. One more newline changes
        // nothing in what the playlist says, so the refusal below can come from the size alone.
        QByteArray exact = text + QByteArray(kHlsPlaylistBytes - text.size(), '\n');
        host.files.insert("/show/index.m3u8", exact);
        QVERIFY(identityOf(host, 5.0));
        host.files.insert("/show/index.m3u8", exact + '\n');
        QVERIFY(!identityOf(host, 5.0));
    }

    // ffmpeg-made streams from a loopback host: the address never enters the
    // id; a master is followed to its lowest bandwidth; what cannot be
    // fingerprinted gives none.
    void ffmpegStreams() {
        if (_tsSeconds <= 0)
            QSKIP("ffmpeg is not installed");
        const auto ts = httpIdentity(_server.url("/a/ts.m3u8"), _tsSeconds);
        QVERIFY(ts);
        // The same files under the other prefix.
        QCOMPARE(httpIdentity(_server.url("/b/ts.m3u8"), _tsSeconds)->id, ts->id);
        const auto fmp4 = httpIdentity(_server.url("/a/fm.m3u8"), _fmp4Seconds);
        QVERIFY(fmp4);
        // The tone is the same, but the segments hold other bytes: the id stands for the packaged
        // content, not for the sound.
        QVERIFY(fmp4->id != ts->id);
        QCOMPARE(httpIdentity(_server.url("/b/fm.m3u8"), _fmp4Seconds)->id, fmp4->id);

        const auto viaMaster = httpIdentity(_server.url("/a/master.m3u8"), _tsSeconds);
        QVERIFY(viaMaster);
        QCOMPARE(viaMaster->id, ts->id);
        // The identity names the media playlist that was chosen, not the master address the run
        // began with.
        QCOMPARE(viaMaster->mediaPlaylist, _server.url("/a/ts.m3u8"));

        QVERIFY(!httpIdentity(_server.url("/a/live.m3u8"), _tsSeconds));
        QVERIFY(!httpIdentity(_server.url("/a/aes.m3u8"), _tsSeconds));

        try {
            // 300 ms is more than the default tolerance of 250 ms, so the run throws. It does not
            // return an empty result as it does for the live and the encrypted playlist above.
            httpIdentity(_server.url("/a/ts.m3u8"), _tsSeconds + 0.3);
            QFAIL("no mismatch");
        } catch (const HlsDurationMismatch& mismatch) {
            QCOMPARE(QString::fromUtf8(mismatch.what()),
                     QStringLiteral("HlsDurationMismatch: playlist %1 s, video %2 s")
                         .arg(decimalText(_tsSeconds), decimalText(_tsSeconds + 0.3)));
        }
    }

    // A byte-range sample from past the start answered 200 fails rather than
    // fingerprinting the wrong bytes.
    void rangeIgnored() {
        if (_tsSeconds <= 0)
            QSKIP("ffmpeg is not installed");
        // First with a server that honors ranges, to show that the stream itself can be
        // fingerprinted and that the error below comes from the ignored range.
        QVERIFY(httpIdentity(_server.url("/a/single.m3u8"), _singleSeconds));
        MediaOptions ignoring;
        ignoring.ignoreRange = true;
        // Only the segment file ignores ranges; the playlist is served as usual. The first sample
        // could be cut from a whole answer, as bigSegmentWithoutRanges shows, but later ones start
        // further in, where a 200 answer begins with the wrong bytes.
        _server.serveFile("/c/single.m3u8", _dir.filePath("single.m3u8"));
        _server.serveFile("/c/single.ts", _dir.filePath("single.ts"), ignoring);
        try {
            httpIdentity(_server.url("/c/single.m3u8"), _singleSeconds);
            QFAIL("no error");
        } catch (const GatewayFetchError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("range ignored"));
            QCOMPARE(error.status(), 200);
        }
    }

    // A host that ignores ranges on a segment of several megabytes: the id
    // does not change, and the read stops long before the segment's end.
    void bigSegmentWithoutRanges() {
        const QByteArray playlist = "#EXTM3U\n#EXTINF:10,\nbig.ts\n#EXT-X-ENDLIST\n";
        QByteArray big(8 << 20, Qt::Uninitialized);
        // The second term grows by one every 4096 bytes, so blocks differ from each other: byte 0
        // is 0, while byte 4096 is (28672 + 1) & 0xff = 1.
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 7 + (i >> 12)) & 0xff);
        FakeMediaServer ranged;
        ranged.serveBytes("/p.m3u8", playlist);
        ranged.serveBytes("/big.ts", big);
        const auto expected = httpIdentity(ranged.url("/p.m3u8"), 10.0);
        QVERIFY(expected);

        FakeMediaServer ignoring;
        MediaOptions options;
        options.ignoreRange = true;
        // Sent in 128 chunks of 64 KiB with a pause after each, so the server is still sending
        // when the reader has its 65536 bytes and stops. Without the pause much of the file could
        // be on its way before that.
        options.chunkBytes = 65536;
        options.chunkDelay = 5ms;
        ignoring.serveBytes("/p.m3u8", playlist);
        ignoring.serveBytes("/big.ts", big, options);
        const qint64 before = ignoring.bytesServed();
        QCOMPARE(httpIdentity(ignoring.url("/p.m3u8"), 10.0)->id, expected->id);
        // A quarter is 2 MiB, or 32 chunks. That leaves room for data already buffered when the
        // read stops, and still fails if the segment is read to its end.
        QVERIFY2(ignoring.bytesServed() - before < big.size() / 4,
                 qPrintable(QString::number(ignoring.bytesServed() - before)));
    }

    void gatewayFetchAnswers() {
        FakeMediaServer server;
        server.serveBytes("/f.bin", QByteArray("0123456789"));
        MediaOptions gone;
        gone.status = 404;
        server.serveBytes("/gone.bin", "x", gone);
        const RuntimePolicy policy;
        // A body longer than the limit is cut to it and is not an error: 4 of the 10 bytes come
        // back.
        QCOMPARE(waitForOrThrow(gatewayFetch(server.url("/f.bin"), 4, std::nullopt, std::nullopt, policy)),
                 QByteArray("0123"));
        // The end is exclusive here but inclusive in the HTTP header, so 3 to 6 is sent as
        // "bytes=3-5" and gives three bytes.
        QCOMPARE(waitForOrThrow(gatewayFetch(server.url("/f.bin"), 100, 3, 6, policy)), QByteArray("345"));
        const RecordedRequest last = server.requests("/f.bin").last();
        QCOMPARE(last.header("range"), QByteArray("bytes=3-5"));
        // The fetch adds this query itself; the address it was given has none. That is why
        // sameGatewaySource has to drop it, as its first row checks.
        QCOMPARE(last.query, QByteArray("client=extract"));
        try {
            waitForOrThrow(gatewayFetch(server.url("/gone.bin"), 100, std::nullopt, std::nullopt, policy));
            QFAIL("no error");
        } catch (const GatewayFetchError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("status 404"));
        }
    }

    void sameGatewaySourceAddresses_data() {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("result");  // empty: none
        // The first two path segments must agree, while the third and the file name may differ.
        // Scheme, port and the number of segments are compared as well.
        const QString src = QStringLiteral("http://127.0.0.1:4000/s3cr3t/7/dG9r/index.m3u8");
        // Query and fragment of the candidate are dropped, so the result is a plain gateway
        // address.
        QTest::newRow("same source") << "http://127.0.0.1:4000/s3cr3t/7/YXVk/audio.m3u8?client=extract#x" << src
                                     << "http://127.0.0.1:4000/s3cr3t/7/YXVk/audio.m3u8";
        QTest::newRow("localhost") << "http://localhost:4000/k/1/t/a.m3u8"
                                   << "http://localhost:4000/k/1/u/b.m3u8"
                                   << "http://localhost:4000/k/1/t/a.m3u8";
        QTest::newRow("other source") << "http://127.0.0.1:4000/s3cr3t/8/YXVk/audio.m3u8" << src << "";
        QTest::newRow("other port") << "http://127.0.0.1:4001/s3cr3t/7/YXVk/audio.m3u8" << src << "";
        QTest::newRow("other depth") << "http://127.0.0.1:4000/s3cr3t/7/YXVk/x/audio.m3u8" << src << "";
        QTest::newRow("https") << "https://127.0.0.1:4000/s3cr3t/7/YXVk/audio.m3u8" << src << "";
        // Both addresses share host, port and the leading path, so the host not being a loopback
        // one is what decides.
        QTest::newRow("not loopback") << "http://10.0.0.1:4000/s3cr3t/7/YXVk/audio.m3u8"
                                      << "http://10.0.0.1:4000/s3cr3t/7/dG9r/index.m3u8" << "";
        // Even two equal addresses are refused when the path is too short to hold the segments
        // that tell sources apart.
        QTest::newRow("one segment") << "http://127.0.0.1:4000/a" << "http://127.0.0.1:4000/a" << "";
    }
    void sameGatewaySourceAddresses() {
        QFETCH(QString, candidate);
        QFETCH(QString, source);
        QFETCH(QString, result);
        const auto same = sameGatewaySource(QUrl(candidate), QUrl(source));
        // A null and an empty QString compare as equal, so "no result" matches the empty text in
        // the rows.
        QCOMPARE(same ? same->toString() : QString(), result);
    }

    void canonicalPageAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("canonical");  // empty: none
        const QString base = QStringLiteral("example.com/watch/clip?v=abc");
        QTest::newRow("plain") << "https://example.com/watch/clip?v=abc" << base;
        QTest::newRow("http") << "http://example.com/watch/clip?v=abc" << base;
        QTest::newRow("www") << "https://www.example.com/watch/clip?v=abc" << base;
        QTest::newRow("m") << "https://m.example.com/watch/clip?v=abc" << base;
        QTest::newRow("www then m") << "https://www.m.example.com/watch/clip?v=abc" << base;
        QTest::newRow("m then www") << "https://m.www.example.com/watch/clip?v=abc"
                                    << "www.example.com/watch/clip?v=abc";
        QTest::newRow("host case") << "https://Example.COM/watch/clip?v=abc" << base;
        QTest::newRow("trailing slashes") << "https://example.com/watch/clip//?v=abc" << base;
        // Parameters such as fbclid and si go by name, and those starting with utm_ go whatever
        // their case. The order does not matter, and "#t=30" is dropped with the fragment.
        QTest::newRow("tracking and fragment")
            << "https://example.com/watch/clip?utm_source=x&fbclid=1&v=abc&si=2&UTM_medium=y#t=30" << base;
        // The remaining parameters are sorted by name and then by value, so b=2&b=1 becomes
        // b=1&b=2. Repeated names are kept, while t is dropped.
        QTest::newRow("sorted, repeated") << "https://example.com/p?utm_source=x&v=abc&t=42&b=2&b=1"
                                          << "example.com/p?b=1&b=2&v=abc";
        QTest::newRow("space and slash") << "https://example.com/p?q=a+b%2Fc" << "example.com/p?q=a+b%2Fc";
        QTest::newRow("root path") << "https://example.com/" << "example.com";
        QTest::newRow("dot segments") << "https://example.com/a/./b/../c" << "example.com/a/c";
        // An escape of a character that needs none is decoded, and the others are kept with
        // uppercase digits. The escaped slash at the end is part of the path's content, so it is
        // not trimmed like a real trailing slash.
        QTest::newRow("unreserved escape") << "https://example.com/%7euser/%2f" << "example.com/~user/%2F";
        QTest::newRow("ftp") << "ftp://example.com/clip" << "";
        QTest::newRow("file") << "file:///tmp/clip.mp4" << "";
    }
    void canonicalPageAddress() {
        QFETCH(QString, address);
        QFETCH(QString, canonical);
        QCOMPARE(normalizePageUrl(QUrl(address)).value_or(QString()), canonical);
    }

    void pageIds_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("id");  // empty: none
        // Digests computed apart from this code.
        const QString at600 =
            "private-page:page-identity-v1:sha256:97f24a0545cbfadc8620e75ba990519aebe99f8592a6f9031215edba74fc6a44";
        // Normalizes to example.com/watch?v=abc, so these ids rest on the canonical address and
        // not on the text given.
        const QString page = QStringLiteral("https://www.example.com/watch?v=abc&utm_source=x");
        QTest::newRow("600") << page << 600.0 << at600;
        // The duration enters the id in whole seconds: 599.5 becomes 600 and shares its digest,
        // while 599.49 becomes 599 and gets another one.
        QTest::newRow("599.5 rounds up") << page << 599.5 << at600;
        QTest::newRow("599.49 rounds down")
            << page << 599.49
            << "private-page:page-identity-v1:sha256:e34e367e02136e0d721e4f8d672283415ce050f234f212e282560428833e22b6";
        // From here on nothing gives an id: a duration must be finite and above zero, and the
        // address must be a web page.
        QTest::newRow("zero") << page << 0.0 << QString();
        QTest::newRow("negative") << page << -600.0 << QString();
        QTest::newRow("NaN") << page << std::numeric_limits<double>::quiet_NaN() << QString();
        QTest::newRow("infinity") << page << std::numeric_limits<double>::infinity() << QString();
        QTest::newRow("not a web page") << "ftp://example.com/watch?v=abc" << 600.0 << QString();
    }
    void pageIds() {
        QFETCH(QString, address);
        QFETCH(double, duration);
        QFETCH(QString, id);
        QCOMPARE(pageMediaId(QUrl(address), duration).value_or(QString()), id);
    }

    void durationConfirmation_data() {
        QTest::addColumn<QList<double>>("declared");
        QTest::addColumn<double>("video");
        QTest::addColumn<bool>("confirmed");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // One fitting value among several is enough, and 601 is exactly the tolerance of 1 s away
        // from 600, so equality passes.
        QTest::newRow("one within") << QList<double>{0.0, 601.0} << 600.0 << true;
        QTest::newRow("too far") << QList<double>{602.5} << 600.0 << false;
        QTest::newRow("empty") << QList<double>{} << 600.0 << false;
        QTest::newRow("NaN declared") << QList<double>{nan} << 600.0 << false;
        // The two values are equal, but a video duration of 0 means that none is known, so it
        // confirms nothing.
        QTest::newRow("no video duration") << QList<double>{0.0} << 0.0 << false;
        QTest::newRow("NaN video") << QList<double>{600.0} << nan << false;
    }
    void durationConfirmation() {
        QFETCH(QList<double>, declared);
        QFETCH(double, video);
        QFETCH(bool, confirmed);
        QCOMPARE(pageDurationConfirmed(declared, video, 1.0), confirmed);
    }

    void viewingKeys() {
        static const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}$"));
        QSet<QString> keys;
        // Sixteen hex digits are 64 bits, so a repeat among 50 random keys is practically
        // impossible; a set smaller than 50 would mean that the keys are not random enough.
        for (int i = 0; i < 50; ++i) {
            const QString key = newViewingKey();
            QVERIFY2(hex16.match(key).hasMatch(), qPrintable(key));
            keys.insert(key);
        }
        QCOMPARE(keys.size(), 50);
        // The id follows from the key alone, so a fixed key has a fixed digest.
        QCOMPARE(viewingPageMediaId(QStringLiteral("0123456789abcdef")),
                 QStringLiteral("private-page:page-view-v1:sha256:"
                                "71a3e7aa328439e002944f7c37dd977505c705e0b4f1ca545661bb81b198add6"));
    }

    void siteHosts_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        // The host is put in lowercase and the port dropped, but subdomains such as "video." stay.
        QTest::newRow("case and port") << "https://Video.Example.COM:8443/watch" << "video.example.com";
        QTest::newRow("not an address") << "not an address" << "";
        QTest::newRow("no host") << "file:///tmp/a.mp4" << "";
    }
    void siteHosts() {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QCOMPARE(pageSiteHost(address).value_or(QString()), host);
    }

    // Through the resolver and the real gateway: HLS, progressive, page and
    // mismatch, and never a secret in a mark.
    void resolverThroughGateway() {
        if (_tsSeconds <= 0)
            QSKIP("ffmpeg is not installed");
        MediaGateway gateway;
        // The gateway has to run before sources are added, since the addresses it hands out
        // contain its port.
        waitForOrThrow(gateway.start());
        const QUrl hlsLocal = gateway.addSource(_server.url("/a/ts.m3u8"), RuntimePolicy());
        const QUrl otherLocal = gateway.addSource(_server.url("/b/ts.m3u8"), RuntimePolicy());
        const QString secret = secretOf(hlsLocal);
        // The expected id, fetched straight from the host. Going through the gateway must not
        // change it.
        const auto direct = httpIdentity(_server.url("/a/ts.m3u8"), _tsSeconds);
        QVERIFY(direct);

        RemoteMediaIdOptions hls;
        hls.kind = RemoteMediaKind::hls;
        hls.durationSeconds = _tsSeconds;
        QList<QUrl> audioPaths;
        // Captures the list by reference. hls is copied for further runs, so those write to the
        // same list.
        hls.onAudioPath = [&](const QUrl& url) { audioPaths << url; };
        QCOMPARE(resolveRemote(hlsLocal, hls), direct->id);
        QCOMPARE(marksNamed("media_id").size(), 1);
        const Json mark = marksNamed("media_id").first().props;
        QCOMPARE(QByteArray::fromStdString(mark.at("kind").dump()), QByteArray("\"hls\""));
        QCOMPARE(QByteArray::fromStdString(mark.at("remote").dump()), QByteArray("true"));
        QCOMPARE(QString::fromStdString(mark.at("id").get<std::string>()), direct->id);
        // False, as the media playlist is the very address the resolution was given; the master
        // below is the other case.
        QCOMPARE(QByteArray::fromStdString(mark.at("audioPlaylist").dump()), QByteArray("false"));
        QCOMPARE(audioPaths.size(), 1);
        QCOMPARE(audioPaths.first().toString(), hlsLocal.toString());
        verifyNoSecret(secret);
        QCOMPARE(resolveRemote(otherLocal, hls), direct->id);

        // A master through the gateway: its chosen playlist is another
        // address of the same source.
        const QUrl masterLocal = gateway.addSource(_server.url("/a/master.m3u8"), RuntimePolicy());
        // The run for the other source used the same callback, so the list is emptied before its
        // entries are counted.
        audioPaths.clear();
        QCOMPARE(resolveRemote(masterLocal, hls), direct->id);
        QCOMPARE(QByteArray::fromStdString(marksNamed("media_id").first().props.at("audioPlaylist").dump()), QByteArray("true"));
        QCOMPARE(audioPaths.size(), 1);
        QVERIFY(sameGatewaySource(audioPaths.first(), masterLocal));

        // A progressive file gets the id of the same file opened locally.
        const QUrl mp4Local = gateway.addSource(_server.url("/a/clip.mp4"), RuntimePolicy());
        RemoteMediaIdOptions progressive;
        progressive.kind = RemoteMediaKind::progressive;
        // The file comes from a 12 s tone. The id is expected to equal the one
        // computeMediaIdentity gets from the file on disk.
        progressive.durationSeconds = 12.0;
        auto file = waitForOrThrow(FileByteRangeSource::open(_dir.filePath("clip.mp4")));
        const QString local = waitForOrThrow(computeMediaIdentity(*file)).id;
        waitForOrThrow(file->close());
        QCOMPARE(resolveRemote(mp4Local, progressive), local);
        // The whole mark is compared, so an added field would fail too: a progressive file leaves
        // neither a kind nor an id here. ordered_json keeps the keys in the order they were added.
        QCOMPARE(QByteArray::fromStdString(marksNamed("media_id").first().props.dump()),
                 QByteArray(R"({"ms":0,"remote":true})"));

        // A mismatch: none, no page id even with a page and a key.
        RemoteMediaIdOptions off = hls;
        off.durationSeconds = _tsSeconds + 0.3;
        // The page and the key would both allow a fallback id. Getting none shows that a mismatch
        // ends the resolution instead of falling through to the page steps.
        off.pageUrl = QUrl(QStringLiteral("https://example.com/watch?v=abc"));
        off.viewingKey = newViewingKey();
        QList<std::pair<double, double>> mismatches;
        off.onDurationMismatch = [&](double playlist, double video) { mismatches.append({playlist, video}); };
        QCOMPARE(resolveRemote(hlsLocal, off), std::nullopt);
        QCOMPARE(mismatches.size(), 1);
        QCOMPARE(marksNamed("media_id_mismatch").size(), 1);
        QCOMPARE(marksNamed("media_id_mismatch").first().props.at("videoSeconds").get<double>(), _tsSeconds + 0.3);
        // A media_id mark is still written when no id was found, but without a kind.
        QCOMPARE(marksNamed("media_id").size(), 1);
        QVERIFY(!marksNamed("media_id").first().props.contains("kind"));
        verifyNoSecret(secret);
    }

    // Fetches that fail: the page's id, confirmed by its declared durations,
    // else the viewing id of the player's key; the error mark keeps no secret.
    void pageIdsWhenFetchesFail_data() {
        QTest::addColumn<QList<double>>("declared");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("kind");
        // The three rows follow the order of choice: with no declared duration the key gives the
        // viewing id; 12.5 s fits the video's 12 s and confirms the page, even though a key is
        // there; 30 s does not fit, and without a key there is no id.
        QTest::newRow("viewing id") << QList<double>{} << true << "page_view";
        QTest::newRow("confirmed page") << QList<double>{12.5} << true << "page";
        QTest::newRow("unconfirmed, no key") << QList<double>{30.0} << false << "page_unconfirmed";
    }
    void pageIdsWhenFetchesFail() {
        QFETCH(QList<double>, declared);
        QFETCH(bool, withKey);
        QFETCH(QString, kind);
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        FakeMediaServer server;
        MediaOptions refusing;
        // Refuses the playlist itself, so the content step fails at its first read and the page
        // steps take over.
        refusing.status = 403;
        server.serveBytes("/x/index.m3u8", "", refusing);
        const QUrl local = gateway.addSource(server.url("/x/index.m3u8"), RuntimePolicy());

        RemoteMediaIdOptions options;
        options.kind = RemoteMediaKind::hls;
        options.durationSeconds = 12.0;
        options.pageUrl = QUrl(QStringLiteral("https://www.example.com/watch?v=abc"));
        options.declaredDurations = declared;
        // Made in every row but handed over only when the row asks for it; the comparison below
        // needs the same key.
        const QString key = newViewingKey();
        if (withKey)
            options.viewingKey = key;
        const auto id = resolveRemote(local, options);
        if (kind == QLatin1String("page_view"))
            QCOMPARE(id, viewingPageMediaId(key));
        else if (kind == QLatin1String("page"))
            QCOMPARE(id, pageMediaId(*options.pageUrl, 12.0));
        else
            QCOMPARE(id, std::nullopt);

        QCOMPARE(marksNamed("media_id_error").size(), 1);
        QVERIFY(!marksNamed("media_id_error").first().props.at("error").get<std::string>().empty());
        const QList<Mark> ids = marksNamed("media_id");
        // Two steps leave a mark here: the first is that of the failed content step, and the last,
        // checked below, is that of the page step.
        QCOMPARE(ids.size(), 2);
        // "declared" is the number of declared durations, not their values. The keys must stand in
        // this order, because the comparison is on the JSON text.
        Json expected = {{"ms", 0}, {"remote", true}, {"kind", kind.toStdString()}, {"declared", declared.size()}};
        QCOMPARE(QByteArray::fromStdString(ids.last().props.dump()), QByteArray::fromStdString(expected.dump()));
        // The failed fetch was made to a gateway address, so its error text is a place where the
        // secret could slip into a mark.
        verifyNoSecret(secretOf(local));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so the moc output has to be included here
// for its meta-object code to be compiled.
OV_TEST_MAIN(TestWebMediaIds)
#include "test_web_media_ids.moc"
