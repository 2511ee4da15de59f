// Dedicated site ids: X and bilibili ids of fixed keys (computed apart from
// this code), the address and page readers, the page's proof document with
// fields of every wrong type, the X stream proof over playlists from memory
// and from a loopback host that answers at gateway-form addresses (built with
// the gateway's real token encoding), and the dedicated step of media-id
// resolution.

#include "app/telemetry/metrics.h"
#include "app/translation/media_id_resolution.h"
#include "app/translation/remote_media_id.h"
#include "app/web/hls_identity.h"
#include "app/web/site_media_ids.h"
#include "ov_gateway/gateway_origin.h"
#include "ov_gateway/target_token.h"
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

using namespace orvelle;
using namespace orvelle::site_detail;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// The default video of the address builders below. The proof tests ask whether a playlist or page
// document belongs to this id, while kOtherVideo stands for a well-formed address of the wrong
// video.
const QString kVideo = QStringLiteral("1234567890123456789");
const QString kOtherVideo = QStringLiteral("42");
// The expected ids for kVideo and for part 12345 of BV1xx411c7mD. They are literals, so a change
// in how ids are derived fails the tests instead of moving both sides of a comparison together.
const QString kXAudioId = QStringLiteral("3044be9a89fc6d532acbf833");
const QString kBilibiliId = QStringLiteral("d88bfbd00b56bd160917353d");

QUrl xOrigin(const QString& name, const QString& video = kVideo) {
    // Both values go into one arg() call, which fills the slots in a single pass, so a percent
    // sign in the video or name is not taken for another slot.
    return QUrl(QStringLiteral("https://video.twimg.com/ext_tw_video/%1/pu/pl/%2").arg(video, name));
}

// Addresses in the gateway's form, /<secret>/<source>/<token>/<name>, on `base`.
QString gatewayPath(const QString& name, const QString& video = kVideo) {
    // The name appears twice, inside the encoded origin and as the last path segment. The video is
    // carried by the token alone, so gatewayPath("a", "42") and gatewayPath("a") look alike apart
    // from the token.
    return QStringLiteral("/k3yk3yk3yk3y/1/%1/%2").arg(encodeTargetToken(xOrigin(name, video), {}), name);
}

// "{v:name}" is a gateway address of the video, "{o:name}" one of another
// video, "{x:name}" an address outside the gateway.
QString expand(QString text, const QString& base) {
    // Captures the kind letter and then the name, which runs up to the closing brace and may be
    // empty.
    static const QRegularExpression slot(QStringLiteral(R"(\{([vox]):([^}]*)\})"));
    QRegularExpressionMatch m;
    // Searches again from the start after each replacement, because inserting an address shifts
    // the positions of the slots that follow. The loop ends when no slot is left.
    while ((m = slot.match(text)).hasMatch()) {
        const QString kind = m.captured(1);
        const QString name = m.captured(2);
        QString address;
        if (kind == QLatin1String("v"))
            address = base + gatewayPath(name);
        else if (kind == QLatin1String("o"))
            address = base + gatewayPath(name, kOtherVideo);
        else
            address = QStringLiteral("https://elsewhere.example/") + name;
        text.replace(m.capturedStart(), m.capturedLength(), address);
    }
    return text;
}

// Serves as text for addresses and as keys of MemoryGateway. The tests that use it read from
// memory or only parse the address, so no server has to listen there.
const QString kMemoryBase = QStringLiteral("http://127.0.0.1:9");
// Two segments of 10 seconds make the 20.0 seconds that streamProofs passes as the video's length.
// The end tag matters too: the "live" row has the same durations without it and is refused.
const QString kGoodMedia = QStringLiteral(
    "#EXTM3U\n#EXT-X-MAP:URI=\"{v:init.mp4}\"\n#EXTINF:10,\n{v:s0.m4s}\n#EXTINF:10,\n{v:s1.m4s}\n#EXT-X-ENDLIST\n");

// Playlists from memory: the given one by its address, every other
// address the good media playlist. Every fetch is recorded.
struct MemoryGateway {
    // Keyed by QUrl::toString(), the same form that read() looks up. A key written differently
    // would miss and silently yield the good playlist.
    QHash<QString, QString> texts;
    // Keeps repeated fetches as separate entries, in call order, so its size is the number of
    // fetches made and not the number of distinct addresses.
    QStringList fetched;

    PlaylistTextFetch fetch() {
        // The returned function holds a plain pointer to this object, so the gateway must outlive
        // each task started through it. The tests wait for the result while the gateway is still
        // in scope.
        return [this](QUrl url) { return read(this, std::move(url)); };
    }
    // A static function with the pointer as a parameter, because parameters are copied into the
    // coroutine's frame. A coroutine lambda would instead reach its captures through the lambda
    // object, which may be gone when it resumes.
    static QCoro::Task<QString> read(MemoryGateway* self, QUrl url) {
        self->fetched.append(url.toString());
        // The fallback is the good media playlist, so a child that a test does not mention passes
        // its own check. A row that expects refusal must therefore get it from the text it
        // supplies.
        co_return self->texts.value(url.toString(), expand(kGoodMedia, kMemoryBase));
    }
};

// The last argument names the output, written into `dir`.
bool ffmpeg(const QString& dir, QStringList arguments) {
    // The list is taken by value, so rewriting its last element leaves the caller's list alone. An
    // empty list is not allowed, since last() needs an element.
    arguments.last() = QDir(dir).filePath(arguments.last());
    // The -nostdin and -y options keep ffmpeg from waiting for input or asking before it
    // overwrites a file, either of which could stall a test run.
    return runTool(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + arguments);
}

// A file that cannot be opened gives an empty array, the same as an empty file, so callers cannot
// tell the two apart.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One reported metric. The properties are ordered JSON, so their dump keeps insertion order and
// can be compared byte for byte.
struct Mark {
    QString name;
    Json props;
};

}  // namespace

// The tests share one loopback server, one temporary folder and one metrics object. initTestCase
// fills the ffmpeg playlist and its length; the tests that need them skip when that length is 0.
// Answers registered on the server stay for later tests, so a test that breaks a shared address
// has to put it back.
class TestSiteMediaIds : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    FakeMediaServer _server;
    // The playlist as ffmpeg wrote it, with bare segment names. servedMedia derives the served
    // versions from it and leaves it unchanged.
    QByteArray _tsPlaylist;
    // Sum of the playlist's segment durations. It stays 0 when ffmpeg is missing, which is the
    // condition the stream tests use to skip.
    double _tsSeconds = 0;
    FakeClock _clock;
    // Takes the clock declared just above. Members are constructed in declaration order, so the
    // clock has to stay before this line.
    Metrics _metrics{_clock};
    // Filled by the forward function set in initTestCase and emptied at the start of each
    // resolveRemote call, so it describes the latest resolution alone.
    QList<Mark> _marks;

    QUrl gatewayUrl(const QString& name, const QString& video = kVideo) const {
        return _server.url(gatewayPath(name, video));
    }

    // The ffmpeg playlist with each segment at `segmentAddress(name)`, its
    // segments served there too.
    QByteArray servedMedia(const std::function<QString(const QString&)>& segmentAddress) {
        QByteArray out;
        for (const QByteArray& line : _tsPlaylist.split('\n')) {
            // Tag lines and blank lines are copied as they are; a plain line is a segment name. An
            // address inside a tag would not be rewritten, so this suits playlists whose tags
            // carry none.
            if (line.isEmpty() || line.startsWith('#')) {
                out += line + '\n';
                continue;
            }
            // The callback chooses the path on the server. The file on disk is still found by
            // ffmpeg's own name, so the same segments can be served both inside and outside
            // gateway-form addresses.
            const QString path = segmentAddress(QString::fromUtf8(line));
            _server.serveFile(path, _dir.filePath(QString::fromUtf8(line)));
            out += _server.url(path).toEncoded() + '\n';
        }
        return out;
    }

    // Runs a whole resolution with the remote steps alone plugged into the context. `location` is
    // where the bytes are served and `origin` the address they stand for; the options are a copy,
    // so callers can reuse theirs. It blocks until the task ends, which keeps the local context
    // alive for as long as the task needs it.
    std::optional<QString> resolveRemote(const QUrl& location, const QUrl& origin, RemoteMediaIdOptions options) {
        _marks.clear();
        // Steps and context get the same fake clock. Nothing here advances it, so a measured time
        // comes out as 0, as resolverSteps expects in its dump.
        options.clock = &_clock;
        MediaIdContext context;
        context.clock = &_clock;
        context.remote = remoteMediaIdSteps(_metrics, std::move(options));
        MediaIdSource source{location.toString(), origin.toString()};
        return waitForOrThrow(resolveMediaId(_metrics, std::move(source), context));
    }

private slots:
    void initTestCase() {
        // Set before the check for ffmpeg, so metrics are recorded even when this function returns
        // early.
        _metrics.setForward([this](const QString& name, const Json& props) { _marks << Mark{name, props}; });
        // Returning here is not a failure: the tests on fixed data still run, and _tsSeconds stays
        // 0 for the others to see.
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            return;
        // Makes a 12 second tone cut at about 4 seconds per segment. The vod type keeps all
        // segments in the list and closes it with the end tag, without which the stream proof
        // would refuse it.
        QVERIFY(ffmpeg(_dir.path(), {"-f", "lavfi", "-i", "sine=f=440:d=12", "-c:a", "aac", "-f", "hls", "-hls_time",
                                     "4", "-hls_playlist_type", "vod", "ts.m3u8"}));
        _tsPlaylist = readFile(_dir.filePath("ts.m3u8"));
        // The length is added up from the playlist instead of taken as 12, because audio is cut at
        // whole AAC frames and the sum can differ slightly from what was asked for.
        static const QRegularExpression extinf(QStringLiteral("#EXTINF:([0-9.]+)"));
        auto it = extinf.globalMatch(QString::fromUtf8(_tsPlaylist));
        while (it.hasNext())
            _tsSeconds += it.next().captured(1).toDouble();
    }

    void fixedKeys() {
        // Checks the two derivations by themselves. Later tests expect the same constants from
        // much longer paths, so if this one passes and they fail, the fault lies in reading
        // addresses or proofs and not in the hashing of ids.
        QCOMPARE(xAudioMediaId(kVideo), kXAudioId);
        QCOMPARE(bilibiliAudioMediaId(QStringLiteral("BV1xx411c7mD"), 12345), kBilibiliId);
    }

    void xAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("id");  // empty: none
        QTest::newRow("ext_tw_video") << "https://video.twimg.com/ext_tw_video/1234567890123456789/pu/vid/a.mp4"
                                      << "1234567890123456789";
        QTest::newRow("amplify_video") << "https://video.twimg.com/amplify_video/42/vid/avc1/pl.m3u8" << "42";
        // The longest id accepted; the next row has one digit more and gives none, instead of
        // being cut to 24.
        QTest::newRow("24 digits") << "https://video.twimg.com/amplify_video/123456789012345678901234/a"
                                   << "123456789012345678901234";
        QTest::newRow("25 digits") << "https://video.twimg.com/amplify_video/1234567890123456789012345/a" << "";
        // 443 is the default port for https, yet QUrl still reports a port that was written out,
        // so an explicit port is refused even when it changes nothing about the connection.
        QTest::newRow("port") << "https://video.twimg.com:443/amplify_video/42/a.mp4" << "";
        QTest::newRow("user information") << "https://u:p@video.twimg.com/amplify_video/42/a.mp4" << "";
        QTest::newRow("plain http") << "http://video.twimg.com/amplify_video/42/a.mp4" << "";
        QTest::newRow("other host") << "https://pbs.twimg.com/amplify_video/42/a.mp4" << "";
        QTest::newRow("subdomain") << "https://x.video.twimg.com/amplify_video/42/a.mp4" << "";
        // The id has to be followed by a further path segment. The digits alone, at the end of the
        // path, do not name a video.
        QTest::newRow("no folder after the id") << "https://video.twimg.com/amplify_video/42" << "";
        QTest::newRow("other folder") << "https://video.twimg.com/tweet_video/42/a.mp4" << "";
        // These characters are digits to Unicode, and a test such as QChar::isDigit would accept
        // them. Only the ASCII digits may form an id.
        QTest::newRow("non-ASCII digits") << "https://video.twimg.com/amplify_video/\u0664\u0662/a.mp4" << "";
    }
    void xAddresses() {
        QFETCH(QString, address);
        QFETCH(QString, id);
        QCOMPARE(xMediaIdOf(QUrl(address)).value_or(QString()), id);
    }

    void gatewayOrigins() {
        const QUrl origin = xOrigin(QStringLiteral("index.m3u8"));
        QCOMPARE(gatewayOriginOf(QUrl(kMemoryBase + gatewayPath(QStringLiteral("index.m3u8")))), origin);
        // A long target travels as a handle of the gateway's keyed targets.
        const QUrl longOrigin(QStringLiteral("https://video.twimg.com/amplify_video/42/") + QString(3000, u'a'));
        const QString handle = encodeTargetToken(longOrigin, {});
        // Makes sure that 3000 letters really are long enough for the handle form. If the limit
        // grew past that, the next comparison would still pass but would no longer cover handles.
        QVERIFY(handle.startsWith(u'~'));
        // The first path segment is "s" here and a longer text in gatewayPath; both are read,
        // since this reader is after the token and not the secret.
        QCOMPARE(gatewayOriginOf(QUrl(kMemoryBase + "/s/1/" + handle + "/a.m3u8")), longOrigin);

        const QString token = encodeTargetToken(origin, {});
        // In order: no name after the token, a segment too many, a trailing slash that adds an
        // empty segment, a token that does not decode, a handle that was not handed out, and an
        // empty token. Each must give no origin.
        for (const QString& path : {"/s/1/" + token, "/s/1/" + token + "/a/b", "/s/1/" + token + "/a/",
                                    QStringLiteral("/s/1/!!!/a"), QStringLiteral("/s/1/~99999999/a"),
                                    QStringLiteral("/s/1//a")})
            QVERIFY2(!gatewayOriginOf(QUrl(kMemoryBase + path)), qPrintable(path));
    }

    void severalTracks_data() {
        QTest::addColumn<QString>("master");
        QTest::addColumn<bool>("several");
        const QString variant = QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n");
        QTest::newRow("one rendition") << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"a.m3u8\"\n" + variant
                                       << false;
        // Two audio renditions in one group count as several tracks even though their language is
        // the same, so the language test alone would not be enough.
        QTest::newRow("two in one group")
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",URI=\"a.m3u8\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",URI=\"b.m3u8\"\n" + variant
            << true;
        // The renditions are in different groups, as they are when one track is offered in several
        // qualities. The languages are compared without case, so "EN" and "en" remain one track.
        QTest::newRow("languages differ in case only")
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"EN\",URI=\"a.m3u8\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"en\",URI=\"b.m3u8\"\n" + variant
            << false;
        QTest::newRow("two languages")
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",URI=\"a.m3u8\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"ja\",URI=\"b.m3u8\"\n" + variant
            << true;
        // A missing language counts as different from a named one. These tags also lack a URI,
        // which shows that a rendition counts without an address of its own.
        QTest::newRow("a language and none")
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\"\n" + variant
            << true;
        // The subtitle language differs from the audio language, so counting languages over all
        // media tags would wrongly give two.
        QTest::newRow("subtitles do not count")
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"a\",LANGUAGE=\"ja\",URI=\"s.m3u8\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",URI=\"a.m3u8\"\n" + variant
            << false;
    }
    void severalTracks() {
        QFETCH(QString, master);
        QFETCH(bool, several);
        QCOMPARE(hlsDeclaresSeveralTracks(master), several);
    }

    // Reference lines and the first URI attribute of tag lines, resolved.
    void referencedAddresses() {
        // Mixes the cases that are easy to misread: a tag with leading blanks, a second URI in one
        // tag, a segment line with blanks and a carriage return, an absolute address, and tags
        // without any address.
        const QString text = QStringLiteral(
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k.bin\",IV=0x1\n"
            "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@0\"\n  #EXT-X-MEDIA:TYPE=AUDIO,URI=\"/a.m3u8\",URI=\"x.m3u8\"\n"
            "#EXT-X-TARGETDURATION:4\n#EXTINF:4,\n  s0.ts  \r\n#EXTINF:4,\nhttps://cdn.example/s1.ts\n\n"
            "#EXT-X-ENDLIST\n");
        const QList<QUrl> refs = _referenced(text, QUrl(QStringLiteral("https://media.example/show/p.m3u8")));
        // The order follows the text. Relative names replace the last segment of the playlist's
        // address, so "init.mp4" becomes /show/init.mp4, while "/a.m3u8" starts at the root. The
        // second URI, x.m3u8, is absent.
        QCOMPARE(refs, (QList<QUrl>{QUrl("https://media.example/show/keys/k.bin"),
                                    QUrl("https://media.example/show/init.mp4"), QUrl("https://media.example/a.m3u8"),
                                    QUrl("https://media.example/show/s0.ts"), QUrl("https://cdn.example/s1.ts")}));
    }

    void bilibiliPages_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("video");  // empty: none
        QTest::addColumn<qint64>("part");
        const QString base = QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD");
        // Without a p parameter the page means part 1. An empty p, further down, is not the same
        // thing and is refused.
        QTest::newRow("no part") << base << "BV1xx411c7mD" << qint64(1);
        QTest::newRow("part 2, trailing slash") << base + "/?p=2" << "BV1xx411c7mD" << qint64(2);
        QTest::newRow("bare domain") << "https://bilibili.com/video/BV1xx411c7mD" << "BV1xx411c7mD" << qint64(1);
        QTest::newRow("upper-case host") << "https://M.BiliBili.com/video/BV1xx411c7mD" << "BV1xx411c7mD"
                                         << qint64(1);
        QTest::newRow("hexadecimal") << base + "?p=0x10" << "BV1xx411c7mD" << qint64(16);
        // The query decodes to " +7 ": %20 is a blank, while QUrl leaves the plus sign as it is.
        // Blanks around the number and a leading plus are accepted, giving 7.
        QTest::newRow("sign and blanks") << base + "?p=%20+7%20" << "BV1xx411c7mD" << qint64(7);
        // The accepted parts run from 1 to 99999; the next two rows lie just outside at either
        // end. Refused rows carry 0 as a filler that bilibiliPages does not compare.
        QTest::newRow("last part") << base + "?p=99999" << "BV1xx411c7mD" << qint64(99999);
        QTest::newRow("part 0") << base + "?p=0" << "" << qint64(0);
        QTest::newRow("part 100000") << base + "?p=100000" << "" << qint64(0);
        QTest::newRow("part 1.5") << base + "?p=1.5" << "" << qint64(0);
        QTest::newRow("negative part") << base + "?p=-1" << "" << qint64(0);
        // This is 2^64 + 1. Arithmetic that wraps at 64 bits would turn it into 1, a valid part,
        // so overflow has to be noticed and not merely range-checked afterwards.
        QTest::newRow("beyond 64 bits") << base + "?p=18446744073709551617" << "" << qint64(0);
        QTest::newRow("empty part") << base + "?p=" << "" << qint64(0);
        QTest::newRow("plain http") << "http://www.bilibili.com/video/BV1xx411c7mD" << "" << qint64(0);
        // The host ends with the letters "bilibili.com" but not after a dot, so a plain suffix
        // comparison would let it through.
        QTest::newRow("look-alike host") << "https://notbilibili.com/video/BV1xx411c7mD" << "" << qint64(0);
        QTest::newRow("short video id") << "https://www.bilibili.com/video/BV1xx411c7m" << "" << qint64(0);
        QTest::newRow("deeper path") << base + "/extra" << "" << qint64(0);
    }
    void bilibiliPages() {
        QFETCH(QString, address);
        QFETCH(QString, video);
        QFETCH(qint64, part);
        const auto page = _bilibiliPage(QUrl(address));
        if (video.isEmpty()) {
            QVERIFY(!page);
            return;
        }
        // Both sides are optionals, so an address that gave no page shows up as a failed
        // comparison instead of a read from an empty optional.
        QCOMPARE(page, (std::optional<BilibiliPage>(BilibiliPage{video, part})));
    }

    // The file's address, the page, the proof and the duration together;
    // fields of a wrong type give nothing, never an exception.
    void bilibiliFiles_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("proof");
        QTest::addColumn<double>("video");
        QTest::addColumn<bool>("named");
        const QString file = QStringLiteral("https://upos-sz.bilivideo.com/upgcxcode/45/23/12345/12345-1-30280.mp4");
        const QByteArray proof =
            R"({"site":"bilibili","bvid":"BV1xx411c7mD","pages":[{"page":1,"cid":12345,"seconds":600.0}]})";
        // Takes the proof by value and edits the copy. It replaces each occurrence of the text,
        // hence the comma in patterns such as "12345,". A pattern that is not found leaves the
        // good proof unchanged.
        auto with = [](QByteArray from, const char* what, const char* to) { return from.replace(what, to); };
        // The page says 600.0 seconds and the test allows 1.0: 600.9 differs by 0.9 and passes,
        // while 601.1 in a later row differs by 1.1 and is refused.
        QTest::newRow("cid and dash") << file << proof << 600.9 << true;
        QTest::newRow("cid and underscore") << "https://upos-sz.bilivideo.com/x/12345/12345_nb2-1-30280.mp4"
                                            << proof << 600.0 << true;
        // After the cid the file name must go on with a dash or an underscore, as in the two rows
        // above. A dot there is refused although folder and number agree.
        QTest::newRow("cid and dot") << "https://upos-sz.bilivideo.com/x/12345/12345.1-30280.mp4" << proof << 600.0
                                     << false;
        QTest::newRow("beyond the tolerance") << file << proof << 601.1 << false;
        // The cid must stand both as the folder and at the start of the file name. Here the folder
        // is 99 and the name begins with 12345, so the two disagree.
        QTest::newRow("folder not the cid") << "https://upos-sz.bilivideo.com/x/99/12345-1-30280.mp4" << proof
                                            << 600.0 << false;
        QTest::newRow("one segment") << "https://upos-sz.bilivideo.com/12345-1-30280.mp4" << proof << 600.0 << false;
        QTest::newRow("not mp4") << "https://upos-sz.bilivideo.com/x/12345/12345-1-30280.m4s" << proof << 600.0
                                 << false;
        QTest::newRow("address host") << "https://10.1.2.3/x/12345/12345-1-30280.mp4" << proof << 600.0 << false;
        QTest::newRow("IPv6 host") << "https://[::1]/x/12345/12345-1-30280.mp4" << proof << 600.0 << false;
        QTest::newRow("port") << "https://upos-sz.bilivideo.com:8443/x/12345/12345-1.mp4" << proof << 600.0 << false;
        QTest::newRow("plain http") << "http://upos-sz.bilivideo.com/x/12345/12345-1.mp4" << proof << 600.0 << false;
        QTest::newRow("user information") << "https://u@upos-sz.bilivideo.com/x/12345/12345-1.mp4" << proof << 600.0
                                          << false;
        // JSON does not separate 12345 from 12345.0 in meaning, so a real with a whole value is
        // accepted. A fraction, or the same digits as text, is not.
        QTest::newRow("whole cid as a real") << file << with(proof, "12345,", "12345.0,") << 600.0 << true;
        QTest::newRow("site x") << file << with(proof, "\"bilibili\"", "\"x\"") << 600.0 << false;
        QTest::newRow("site not text") << file << with(proof, "\"bilibili\"", "1") << 600.0 << false;
        QTest::newRow("other video") << file << with(proof, "BV1xx411c7mD", "BV1yy411c7mD") << 600.0 << false;
        QTest::newRow("bvid not text") << file << with(proof, "\"BV1xx411c7mD\"", "[]") << 600.0 << false;
        QTest::newRow("pages not a list") << file << QByteArray(R"({"site":"bilibili","bvid":"BV1xx411c7mD","pages":{}})")
                                          << 600.0 << false;
        QTest::newRow("entries not maps")
            << file << QByteArray(R"({"site":"bilibili","bvid":"BV1xx411c7mD","pages":[1,"a",null,[]]})") << 600.0
            << false;
        QTest::newRow("page as text") << file << with(proof, "\"page\":1", "\"page\":\"1\"") << 600.0 << false;
        QTest::newRow("page 1.0") << file << with(proof, "\"page\":1", "\"page\":1.0") << 600.0 << true;
        QTest::newRow("cid as text") << file << with(proof, "12345,", "\"12345\",") << 600.0 << false;
        QTest::newRow("cid 1.5") << file << with(proof, "12345,", "1.5,") << 600.0 << false;
        QTest::newRow("cid 0") << file << with(proof, "12345,", "0,") << 600.0 << false;
        // This is 2^64, too large for any 64-bit integer, so the JSON parser yields a real number.
        // It has to be range-checked before conversion, because converting an out-of-range real to
        // an integer is undefined in C++.
        QTest::newRow("cid past 64 bits") << file << with(proof, "12345,", "18446744073709551616,") << 600.0 << false;
        QTest::newRow("seconds as text") << file << with(proof, "600.0", "\"600\"") << 600.0 << false;
        QTest::newRow("seconds negative") << file << with(proof, "600.0", "-600") << 600.0 << false;
        // A boolean must not pass as a number, although C++ would readily convert true to 1.
        QTest::newRow("seconds true") << file << with(proof, "600.0", "true") << 600.0 << false;
        QTest::newRow("not a map") << file << QByteArray("[1,2]") << 600.0 << false;
    }
    void bilibiliFiles() {
        QFETCH(QString, file);
        QFETCH(QByteArray, proof);
        QFETCH(double, video);
        QFETCH(bool, named);
        const QUrl page(QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD?p=1"));
        // The last two arguments are the video's length and the tolerance, both in seconds. The
        // page address carries p=1, so the proof's entry for page 1 is the one that has to match.
        const auto id = bilibiliFileMediaId(QUrl(file), page, Json::parse(proof.toStdString()), video, 1.0);
        QCOMPARE(id.value_or(QString()), named ? kBilibiliId : QString());
    }

    void xFiles_data() {
        QTest::addColumn<QByteArray>("proof");
        QTest::addColumn<double>("video");
        QTest::addColumn<bool>("proven");
        const QByteArray good =
            R"({"site":"x","videos":[{"src":"https://video.twimg.com/ext_tw_video/1234567890123456789/pu/vid/a.mp4","seconds":600.0}]})";
        auto with = [](QByteArray from, const char* what, const char* to) { return from.replace(what, to); };
        QTest::newRow("within") << good << 600.9 << true;
        QTest::newRow("beyond") << good << 601.1 << false;
        // A length of 0 means the duration is not known. Without it the entry cannot be compared,
        // so nothing is proven even though the video id matches.
        QTest::newRow("no video duration") << good << 0.0 << false;
        QTest::newRow("other video") << with(good, "1234567890123456789", "42") << 600.0 << false;
        QTest::newRow("src not text") << with(good, "\"https://video.twimg.com/ext_tw_video/1234567890123456789/pu/vid/a.mp4\"", "17")
                                      << 600.0 << false;
        QTest::newRow("seconds as text") << with(good, "600.0", "\"600\"") << 600.0 << false;
        // The video length is 0.5 here, within the tolerance of 0, so the difference alone would
        // pass. The refusal has to come from the entry's own length not being positive.
        QTest::newRow("seconds 0") << with(good, "600.0", "0") << 0.5 << false;
        QTest::newRow("site bilibili") << with(good, "\"x\"", "\"bilibili\"") << 600.0 << false;
        QTest::newRow("videos not a list") << QByteArray(R"({"site":"x","videos":{"src":1}})") << 600.0 << false;
        // Unusable entries, a number and a null src, are passed over and the search goes on. The
        // last entry says 599 against 600, a difference of exactly 1.0, so the tolerance includes
        // its limit.
        QTest::newRow("a later entry")
            << QByteArray("{\"site\":\"x\",\"videos\":[7,{\"src\":null},{\"src\":\"https://video.twimg.com/amplify_video/1234567890123456789/a.mp4\",\"seconds\":599}]}")
            << 600.0 << true;
        QTest::newRow("not a map") << QByteArray("\"x\"") << 600.0 << false;
    }
    void xFiles() {
        QFETCH(QByteArray, proof);
        QFETCH(double, video);
        QFETCH(bool, proven);
        QCOMPARE(xFileProven(Json::parse(proof.toStdString()), kVideo, video, 1.0), proven);
    }

    // The stream proof over playlists from memory: what is refused, and
    // that nothing outside the video's gateway addresses is ever fetched.
    void streamProofs_data() {
        QTest::addColumn<QString>("given");  // name of the given playlist
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("proven");
        // Counts the given playlist as well, so 1 means the refusal, or the proof, came from its
        // text alone, before any child was fetched.
        QTest::addColumn<int>("fetches");
        const QString variant = QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\n{v:v.m3u8}\n");
        QTest::newRow("media") << "m.m3u8" << kGoodMedia << true << 1;
        // Three fetches: the given playlist, the rendition and the variant. Both children get the
        // default good text, so each passes its own check.
        QTest::newRow("one variant, one rendition")
            << "p.m3u8" << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",DEFAULT=YES,URI=\"{v:a.m3u8}\"\n" + variant
            << true << 3;
        QTest::newRow("two renditions in one group")
            << "p.m3u8"
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"{v:a.m3u8}\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"{v:b.m3u8}\"\n" + variant
            << false << 1;
        // One track in two groups is allowed, and each child is checked: the given playlist, both
        // renditions and the variant make four fetches.
        QTest::newRow("languages differing in case")
            << "p.m3u8"
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"EN\",URI=\"{v:a.m3u8}\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"b\",LANGUAGE=\"en\",URI=\"{v:b.m3u8}\"\n" + variant
            << true << 4;
        QString twelve = QStringLiteral("#EXTM3U\n");
        // arg() fills both %1 slots with the same number, giving v1.m3u8 to v12.m3u8. Distinct
        // names matter, since the rows below count separate playlists.
        for (int i = 0; i < 12; ++i)
            twelve += QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=%1\n{v:v%1.m3u8}\n").arg(i + 1);
        QTest::newRow("12 playlists") << "p.m3u8" << twelve << true << 13;
        // Thirteen children are one over the limit. The count of 1 shows that the limit is applied
        // before any child is fetched, not after twelve of them.
        QTest::newRow("13 playlists") << "p.m3u8" << twelve + "#EXT-X-STREAM-INF:BANDWIDTH=99\n{v:v99.m3u8}\n"
                                      << false << 1;
        QTest::newRow("variant outside the gateway")
            << "p.m3u8" << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n{x:v.m3u8}\n" << false << 1;
        QTest::newRow("variant of another video")
            << "p.m3u8" << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n{o:v.m3u8}\n" << false << 1;
        // The list tested in referencedAddresses holds just the first URI of a tag, here the good
        // one, so it would not reveal the second. Two fetches are made before the refusal, and the
        // loop in streamProofs checks that neither is the foreign address.
        QTest::newRow("a second URI attribute elsewhere")
            << "p.m3u8"
            << "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"{v:a.m3u8}\",URI=\"{x:a.m3u8}\"\n" + variant
            << false << 2;
        // METHOD=NONE means the segments are not encrypted and the length is right, so the refusal
        // comes from where the key address points.
        QTest::newRow("key outside the gateway")
            << "m.m3u8" << "#EXTM3U\n#EXT-X-KEY:METHOD=NONE,URI=\"{x:k.bin}\"\n#EXTINF:10,\n{v:s0.ts}\n#EXTINF:10,\n{v:s1.ts}\n#EXT-X-ENDLIST\n"
            << false << 1;
        QTest::newRow("map of another video")
            << "m.m3u8" << "#EXTM3U\n#EXT-X-MAP:URI=\"{o:init.mp4}\"\n#EXTINF:10,\n{v:s0.m4s}\n#EXTINF:10,\n{v:s1.m4s}\n#EXT-X-ENDLIST\n"
            << false << 1;
        QTest::newRow("live") << "m.m3u8" << "#EXTM3U\n#EXTINF:10,\n{v:s0.ts}\n#EXTINF:10,\n{v:s1.ts}\n" << false << 1;
        // The counterpart of the key row above: the key is at the video's own gateway address, so
        // here it is the encryption itself that refuses the stream.
        QTest::newRow("encrypted")
            << "m.m3u8" << "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"{v:k.bin}\"\n#EXTINF:10,\n{v:s0.ts}\n#EXTINF:10,\n{v:s1.ts}\n#EXT-X-ENDLIST\n"
            << false << 1;
        // 15 seconds against the expected 20 is far beyond the tolerance of 1, while the addresses
        // and the end tag are all in order.
        QTest::newRow("length differs") << "m.m3u8" << "#EXTM3U\n#EXTINF:15,\n{v:s0.ts}\n#EXT-X-ENDLIST\n" << false << 1;
        QTest::newRow("not a playlist") << "m.m3u8" << "<html>" << false << 1;
        QTest::newRow("variant fails its check")
            << "p.m3u8" << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n{v:bad.m3u8}\n" << false << 2;
    }
    void streamProofs() {
        QFETCH(QString, given);
        QFETCH(QString, text);
        QFETCH(bool, proven);
        QFETCH(int, fetches);
        MemoryGateway gateway;
        const QUrl url(kMemoryBase + gatewayPath(given));
        gateway.texts.insert(url.toString(), expand(text, kMemoryBase));
        // The child used by the last row: well formed and ended, but 6 seconds long instead of 20.
        // It is registered for each row, so no other row should use this name.
        gateway.texts.insert(kMemoryBase + gatewayPath(QStringLiteral("bad.m3u8")),
                             expand(QStringLiteral("#EXTM3U\n#EXTINF:6,\n{v:s.ts}\n#EXT-X-ENDLIST\n"), kMemoryBase));
        // The two empty functions stand for the callbacks on the chosen and the proven address;
        // the proof has to work without them.
        const bool result =
            waitForOrThrow(xHlsProven(url, {}, {}, gateway.fetch(), kVideo, 20.0, 1.0));
        QCOMPARE(result, proven);
        QCOMPARE(gateway.fetched.size(), fetches);
        // Decodes each recorded address back to its origin. A foreign address would be caught here
        // even if the verdict and the number of fetches were as expected.
        for (const QString& fetched : gateway.fetched)
            QVERIFY2(gatewayOriginOf(QUrl(fetched)) && xMediaIdOf(*gatewayOriginOf(QUrl(fetched))) == kVideo,
                     qPrintable(fetched));
        // A given address that is not the video's is not even fetched.
        MemoryGateway other;
        QVERIFY(!waitForOrThrow(xHlsProven(QUrl(kMemoryBase + gatewayPath(given, kOtherVideo)), {}, {},
                                           other.fetch(), kVideo, 20.0, 1.0)));
        QVERIFY(other.fetched.isEmpty());
    }

    // ffmpeg-made playlists from a loopback host answering at gateway-form
    // addresses, fetched over real HTTP.
    void loopbackStreamProofs() {
        if (_tsSeconds <= 0)
            QSKIP("ffmpeg is not installed");
        const RuntimePolicy policy;
        // The policy is captured by copy, so the function does not depend on the local variable.
        // The address is moved on, since this call has no further use for it.
        const PlaylistTextFetch fetch = [policy](QUrl url) { return gatewayPlaylistText(std::move(url), policy); };
        const QByteArray media = servedMedia([](const QString& name) { return gatewayPath(name); });
        _server.serveBytes(gatewayPath(QStringLiteral("video.m3u8")), media);
        _server.serveBytes(gatewayPath(QStringLiteral("audio.m3u8")), media);
        QList<QUrl> chosen;
        QList<QUrl> proven;
        // Builds a callback that appends to the given list. It keeps a reference, so the list must
        // outlive the proof; both lists are locals of this test, and each proof is waited for
        // before they are read or cleared.
        auto into = [](QList<QUrl>& list) { return [&list](const QUrl& url) { list << url; }; };

        QVERIFY(waitForOrThrow(xHlsProven(gatewayUrl("video.m3u8"), into(chosen), into(proven), fetch, kVideo,
                                          _tsSeconds + 0.9, 1.0)));
        // A media playlist leaves no rendition to choose, so the first callback stays silent and
        // the playlist itself is reported as proven.
        QVERIFY(chosen.isEmpty());
        QCOMPARE(proven, QList<QUrl>{gatewayUrl("video.m3u8")});

        const QByteArray master = expand(QStringLiteral("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"en\","
                                                        "DEFAULT=YES,URI=\"{v:audio.m3u8}\"\n#EXT-X-STREAM-INF:"
                                                        "BANDWIDTH=200000,AUDIO=\"aud\"\n{v:video.m3u8}\n"),
                                         _server.baseUrl())
                                      .toUtf8();
        _server.serveBytes(gatewayPath(QStringLiteral("master.m3u8")), master);
        chosen.clear();
        proven.clear();
        QVERIFY(waitForOrThrow(xHlsProven(gatewayUrl("master.m3u8"), into(chosen), into(proven), fetch, kVideo,
                                          _tsSeconds, 1.0)));
        QCOMPARE(chosen, QList<QUrl>{gatewayUrl("audio.m3u8")});
        // For a master playlist the reported address is the audio rendition, not the master that
        // was passed in, so a caller can go straight to the audio.
        QCOMPARE(proven, QList<QUrl>{gatewayUrl("audio.m3u8")});

        // One segment outside the gateway: refused, and never requested.
        QByteArray leaky = master;
        // The replacement works on encoded text, so the address must be spelled exactly as in the
        // master. If it were not found, the playlist would stay good and the check for refusal
        // below would fail.
        leaky.replace(gatewayUrl("video.m3u8").toEncoded(), _server.url("/outside/video.m3u8").toEncoded());
        _server.serveBytes("/outside/video.m3u8", media);
        _server.serveBytes(gatewayPath(QStringLiteral("leaky.m3u8")), leaky);
        QVERIFY(!waitForOrThrow(xHlsProven(gatewayUrl("leaky.m3u8"), {}, {}, fetch, kVideo, _tsSeconds, 1.0)));
        // The address does have a playlist behind it, so a request would have succeeded and been
        // counted. Zero shows that the address was refused before it was requested.
        QCOMPARE(_server.count("/outside/video.m3u8"), 0);
        QByteArray leakySegment = media;
        // ts0.ts is the name ffmpeg gives the first segment of a playlist called ts.m3u8.
        const QByteArray firstSegment = _server.url(gatewayPath(QStringLiteral("ts0.ts"))).toEncoded();
        leakySegment.replace(firstSegment, _server.url("/outside/ts0.ts").toEncoded());
        _server.serveBytes(gatewayPath(QStringLiteral("leaky-media.m3u8")), leakySegment);
        QVERIFY(!waitForOrThrow(xHlsProven(gatewayUrl("leaky-media.m3u8"), {}, {}, fetch, kVideo, _tsSeconds, 1.0)));
        QCOMPARE(_server.count("/outside/ts0.ts"), 0);

        // A failing fetch fails the proof with its error.
        MediaOptions failing;
        failing.status = 500;
        // Registers the failing answer at the address the master uses for its audio, so the master
        // itself still loads and the error comes from a child.
        _server.serveBytes(gatewayPath(QStringLiteral("audio.m3u8")), "", failing);
        try {
            waitForOrThrow(xHlsProven(gatewayUrl("master.m3u8"), {}, {}, fetch, kVideo, _tsSeconds, 1.0));
            QFAIL("no error");
        } catch (const GatewayFetchError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("status 500"));
        }
        // Puts the good playlist back, because the server is shared by the whole class.
        _server.serveBytes(gatewayPath(QStringLiteral("audio.m3u8")), media);
    }

    // The dedicated step comes first; a failed proof falls through to the
    // stream's HLS fingerprint.
    void resolverSteps() {
        if (_tsSeconds <= 0)
            QSKIP("ffmpeg is not installed");
        const QByteArray media = servedMedia([](const QString& name) { return gatewayPath(name); });
        _server.serveBytes(gatewayPath(QStringLiteral("index.m3u8")), media);
        RemoteMediaIdOptions hls;
        hls.kind = RemoteMediaKind::hls;
        hls.durationSeconds = _tsSeconds;
        QList<QUrl> candidates;
        QList<QUrl> paths;
        hls.onAudioPathCandidate = [&](const QUrl& url) { candidates << url; };
        hls.onAudioPath = [&](const QUrl& url) { paths << url; };
        const QUrl index = gatewayUrl("index.m3u8");
        // The segments, the origin and the length all agree, so the id comes from the video's
        // number and not from the content.
        QCOMPARE(resolveRemote(index, xOrigin("index.m3u8"), hls), kXAudioId);
        QCOMPARE(_marks.size(), 1);
        QCOMPARE(_marks[0].name, QStringLiteral("media_id"));
        // Compared as text, so the order of the properties is fixed as well. The 0 comes from the
        // fake clock, which does not move.
        QCOMPARE(QByteArray::fromStdString(_marks[0].props.dump()),
                 QByteArray(R"({"ms":0,"remote":true,"kind":"dedicated"})"));
        QCOMPARE(paths, QList<QUrl>{index});
        QVERIFY(candidates.isEmpty());

        // Segments outside the gateway: no proof, but the content names it.
        const QByteArray plain = servedMedia([](const QString& name) { return "/plain/" + name; });
        _server.serveBytes(gatewayPath(QStringLiteral("plain.m3u8")), plain);
        const QUrl plainUrl = gatewayUrl("plain.m3u8");
        const RuntimePolicy policy;
        HlsFetch fetch = [policy](QUrl u, qint64 limit, std::optional<qint64> start, std::optional<qint64> end) {
            return gatewayFetch(std::move(u), limit, start, end, policy);
        };
        // The expected id is computed directly from the same playlist and length, since it depends
        // on what the installed ffmpeg produced and cannot be a literal.
        const auto fingerprint = waitForOrThrow(hlsIdentity(plainUrl, fetch, {}, policy, _tsSeconds));
        QVERIFY(fingerprint);
        // The origin still names an X video, but the segments lie outside gateway addresses. The
        // id must therefore equal the content's fingerprint, and the mark's kind must change to
        // match.
        QCOMPARE(resolveRemote(plainUrl, xOrigin("plain.m3u8"), hls), fingerprint->id);
        QCOMPARE(_marks.size(), 1);
        QCOMPARE(QByteArray::fromStdString(_marks[0].props.at("kind").dump()), QByteArray("\"hls\""));

        // An X file is named without a proof when no proof function is
        // given; with one, only when the proof holds.
        RemoteMediaIdOptions file;
        file.kind = RemoteMediaKind::progressive;
        file.durationSeconds = 600.0;
        const QUrl mp4 = xOrigin("a.mp4");
        // No file is registered at this path, so the id has to come from the origin alone, without
        // reading the media.
        QCOMPARE(resolveRemote(_server.url("/nothing/a.mp4"), mp4, file), kXAudioId);
        // The additional braces around the entry make "videos" a list holding one map; without
        // them it would be the map itself, which xFiles shows is refused. The entry's 600.4 is
        // close to the 600.0 in the options.
        const Json proof = {{"site", "x"}, {"videos", {{{"src", mp4.toString().toStdString()}, {"seconds", 600.4}}}}};
        file.dedicatedProof = [proof]() -> QCoro::Task<std::optional<Json>> { co_return proof; };
        QCOMPARE(resolveRemote(_server.url("/nothing/a.mp4"), mp4, file), kXAudioId);
        // Now the length is 99.6 seconds away from the proof. With nothing to read at the location
        // either, no id is left, and the mark is reported without a kind.
        file.durationSeconds = 700.0;
        QCOMPARE(resolveRemote(_server.url("/nothing/a.mp4"), mp4, file), std::nullopt);
        QVERIFY(!_marks.isEmpty());
        QVERIFY(!_marks.last().props.contains("kind"));

        // A bilibili part, when a proof function gives the page's proof.
        RemoteMediaIdOptions part;
        part.kind = RemoteMediaKind::progressive;
        part.durationSeconds = 600.0;
        // No p parameter, so this is part 1, the page number of the entry declared below.
        part.pageUrl = QUrl(QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD"));
        const Json declared = Json::parse(
            R"({"site":"bilibili","bvid":"BV1xx411c7mD","pages":[{"page":1,"cid":12345,"seconds":600.0}]})");
        part.dedicatedProof = [declared]() -> QCoro::Task<std::optional<Json>> { co_return declared; };
        QCOMPARE(resolveRemote(_server.url("/nothing/b.mp4"),
                               QUrl("https://upos-sz.bilivideo.com/x/12345/12345-1-30280.mp4"), part),
                 kBilibiliId);
        // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
        // exception is then kept in the task and surfaces when it is awaited, as with a real page
        // that fails to load, instead of leaving the call itself.
        part.dedicatedProof = []() -> QCoro::Task<std::optional<Json>> {
            throw std::runtime_error("page gone");
            co_return std::nullopt;
        };
        // The error is absorbed by the resolution: the result is simply no id, although file
        // address, page and length are the same as in the successful case above.
        QCOMPARE(resolveRemote(_server.url("/nothing/b.mp4"),
                               QUrl("https://upos-sz.bilivideo.com/x/12345/12345-1-30280.mp4"), part),
                 std::nullopt);
    }
};

// The test class is declared in a source file and not in a header, so the code moc generates for
// it has to be included here, after the class.
OV_TEST_MAIN(TestSiteMediaIds)
#include "test_site_media_ids.moc"
