// The HLS playlist reader: hand-written rows for each rule of the walk and its
// caps, and playlists that ffmpeg writes (MPEG-TS, fMP4, AES-128, an unended
// one and a master with an audio group) classified and followed.

#include "app/web/hls_playlist.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvelle;

namespace {

// The https scheme matters as well as the path: relative references inherit it, and a plain http
// address on another host is refused against this base.
const QUrl kBase(QStringLiteral("https://media.example/show/index.m3u8"));

std::optional<HlsPlaylist> parse(const QString& text, const QUrl& base = kBase) { return parseHlsPlaylist(text, base); }

// Empty both when the text yields nothing and when it is a master, so a check of the result also
// checks which kind of playlist was read.
std::optional<HlsMedia> media(const QString& text, const QUrl& base = kBase) {
    const auto p = parse(text, base);
    if (!p || !std::holds_alternative<HlsMedia>(*p))
        return std::nullopt;
    return std::get<HlsMedia>(*p);
}

std::optional<HlsMaster> master(const QString& text, const QUrl& base = kBase) {
    const auto p = parse(text, base);
    if (!p || !std::holds_alternative<HlsMaster>(*p))
        return std::nullopt;
    return std::get<HlsMaster>(*p);
}

// Joins without a line end after the last row. Callers that append more text end the list with an
// empty row or add "\n" themselves.
QString lines(std::initializer_list<const char*> rows) {
    QStringList out;
    for (const char* r : rows)
        out << QString::fromUtf8(r);
    return out.join(QLatin1Char('\n'));
}

// Runs in the given directory, so the output names in the arguments can be relative. False covers
// a program that did not start, ran longer than two minutes, crashed or returned an error; what it
// wrote to its error output goes into the warning.
bool ffmpeg(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args);
    const bool ok = p.waitForFinished(120'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << "ffmpeg failed:" << args.join(' ') << p.readAllStandardError();
    return ok;
}

// A file that can't be opened gives an empty text. The parser yields nothing for that, so the
// failure shows up in the caller's check of the playlist.
QString readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

}  // namespace

// Qt Test runs the private slots one by one and calls a slot once for each row of its _data
// partner. They share no state: each builds its own text, and the last one its own temporary
// directory.
class TestHlsPlaylist : public QObject {
    Q_OBJECT

private slots:
    void yieldsNothing_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("blank lines") << QStringLiteral("\n  \n\r\n");
        QTest::newRow("no header") << lines({"#EXTINF:4,", "a.ts"});
        // The header has to stand alone on its line. Trailing blanks are fine, as headerAndLines
        // shows, but other text after it is not.
        QTest::newRow("header with more") << lines({"#EXTM3U x", "#EXTINF:4,", "a.ts"});
        QTest::newRow("header not first") << lines({"#EXT-X-VERSION:3", "#EXTM3U", "#EXTINF:4,", "a.ts"});
        QTest::newRow("tags only") << lines({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-ENDLIST"});
        // An address becomes a segment through the duration before it. Without one it is passed
        // over, and here nothing else is left.
        QTest::newRow("reference without duration") << lines({"#EXTM3U", "a.ts", "#EXT-X-ENDLIST"});
        // One segment over the cap refuses the whole playlist; it is not cut down to the first
        // 10000.
        QString segments = QStringLiteral("#EXTM3U\n");
        for (int i = 0; i < 10'001; ++i)
            segments += QStringLiteral("#EXTINF:2,\ns%1.ts\n").arg(i);
        QTest::newRow("10001 segments") << segments;
        // The empty last row ends the text with a line end, so the padding forms a line of its own
        // that starts with '#' and names nothing. The playlist before it is valid, which leaves
        // the length as the one reason to refuse it.
        QString huge = lines({"#EXTM3U", "#EXTINF:4,", "a.ts", "#EXT-X-ENDLIST", ""});
        huge += QString(kHlsMaxTextLength + 1 - huge.size(), QLatin1Char('#'));
        QTest::newRow("one unit over the size cap") << huge;
    }
    void yieldsNothing() {
        QFETCH(QString, text);
        QVERIFY(!parse(text).has_value());
    }

    // The counterpart of the last two rows above: exactly 10000 segments and exactly
    // kHlsMaxTextLength units still pass.
    void sizeAndSegmentCapsAreInclusive() {
        QString segments = QStringLiteral("#EXTM3U\n");
        for (int i = 0; i < 10'000; ++i)
            segments += QStringLiteral("#EXTINF:2,\ns%1.ts\n").arg(i);
        const auto m = media(segments);
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 10'000);

        // This text has no end tag, but that doesn't matter here: an open playlist is still read
        // as media.
        QString exact = lines({"#EXTM3U", "#EXTINF:4,", "a.ts", ""});
        exact += QString(kHlsMaxTextLength - exact.size(), QLatin1Char('#'));
        QCOMPARE(exact.size(), kHlsMaxTextLength);
        QVERIFY(media(exact));
    }

    void headerAndLines() {
        // A byte-order mark, trailing blanks and CRLF line ends are all accepted.
        const QString text = QChar(0xFEFF) + QStringLiteral("#EXTM3U   \r\n\r\n  #EXTINF:4.5,Title  \r\n a.ts \r\n#EXT-X-ENDLIST\r\n");
        const auto m = media(text);
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 1);
        QCOMPARE(m->segments[0].uri, QStringLiteral("https://media.example/show/a.ts"));
        // The title after the comma is not part of the number.
        QCOMPARE(m->segments[0].duration, 4.5);
        QVERIFY(m->ended);
        QVERIFY(!m->invalid);
    }

    void durations_data() {
        QTest::addColumn<QString>("extinf");
        QTest::addColumn<bool>("accepted");
        // 15 seconds is the longest duration accepted, and the bound itself is included: 15.0, 15
        // and 1.5e1 are all the same value and pass, while 15.001 fails.
        QTest::newRow("15.0") << "#EXTINF:15.0," << true;
        QTest::newRow("15") << "#EXTINF:15" << true;
        QTest::newRow("exponent") << "#EXTINF:1.5e1,x" << true;
        QTest::newRow("leading dot") << "#EXTINF:.5," << true;
        QTest::newRow("15.001") << "#EXTINF:15.001," << false;
        QTest::newRow("zero") << "#EXTINF:0," << false;
        QTest::newRow("negative") << "#EXTINF:-1," << false;
        QTest::newRow("no number") << "#EXTINF:,title" << false;
        QTest::newRow("word") << "#EXTINF:abc," << false;
        // The digits are well formed, but the value doesn't fit a double, so it must not slip
        // through as infinity.
        QTest::newRow("past a double") << "#EXTINF:1e999," << false;
    }
    void durations() {
        QFETCH(QString, extinf);
        QFETCH(bool, accepted);
        const auto m = media(QStringLiteral("#EXTM3U\n%1\na.ts\n#EXT-X-ENDLIST").arg(extinf));
        QVERIFY(m);  // even a playlist whose only segment is refused is a media playlist
        QCOMPARE(m->segments.size(), accepted ? 1 : 0);
        // A refused duration costs the segment and marks the playlist. The mark then decides the
        // format, so a caller sees hls_invalid and not a shorter but usable playlist.
        QCOMPARE(m->invalid, !accepted);
        QCOMPARE(hlsMediaFormat(*m), accepted ? QStringLiteral("hls_ts") : QStringLiteral("hls_invalid"));
    }

    void byteRanges() {
        // Without an offset, a range continues the previous segment of the same address.
        auto m = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:500@0", "all.ts", "#EXTINF:4,",
                              "#EXT-X-BYTERANGE:1000", "all.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 2);
        // The end is exclusive: 500@0 covers bytes 0 to 499 and is stored as 0 and 500, so the
        // next range can start at the stored end.
        QCOMPARE(m->segments[0].rangeStart, std::optional<qint64>(0));
        QCOMPARE(m->segments[0].rangeEnd, std::optional<qint64>(500));
        QCOMPARE(m->segments[1].rangeStart, std::optional<qint64>(500));
        QCOMPARE(m->segments[1].rangeEnd, std::optional<qint64>(1500));
        QVERIFY(!m->invalid);

        // Another address has no default offset.
        m = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:500@0", "all.ts", "#EXTINF:4,",
                         "#EXT-X-BYTERANGE:1000", "other.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        // Only the segment whose range can't be placed is dropped. The first one stays, and the
        // mark tells that something is missing.
        QCOMPARE(m->segments.size(), 1);
        QVERIFY(m->invalid);

        // The pending range is used once.
        m = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:10@5", "a.ts", "#EXTINF:4,", "b.ts"}));
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 2);
        // A range left over from a.ts would cut b.ts to ten bytes, so the second segment must have
        // no range at all.
        QVERIFY(!m->segments[1].rangeStart && !m->segments[1].rangeEnd);
    }

    void byteRangeNumbers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("defaultOffset");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");  // end < 0: nothing
        QTest::newRow("length and offset") << "100@20" << std::optional<qint64>() << qint64(20) << qint64(120);
        // The default stands in for a missing offset: 100 bytes from 7 end at 107. The next row
        // has neither an offset nor a default, and a start of 0 must not be assumed.
        QTest::newRow("default offset") << "100" << std::optional<qint64>(7) << qint64(7) << qint64(107);
        QTest::newRow("no offset at all") << "100" << std::optional<qint64>() << qint64(0) << qint64(-1);
        QTest::newRow("zero length") << "0@5" << std::optional<qint64>() << qint64(0) << qint64(-1);
        // Signs and blanks, which common number parsers let through, are refused: both parts must
        // be plain digits.
        QTest::newRow("signed") << "+5@0" << std::optional<qint64>() << qint64(0) << qint64(-1);
        QTest::newRow("blank inside") << "5 @0" << std::optional<qint64>() << qint64(0) << qint64(-1);
        // 9223372036854775707 + 100 is 9223372036854775807, the largest signed 64-bit value. The
        // next row asks for one byte more, so the sum has to be checked before it is formed, as
        // signed overflow is undefined in C++.
        QTest::newRow("largest end") << "100@9223372036854775707" << std::optional<qint64>()
                                     << qint64(9223372036854775707LL) << qint64(9223372036854775807LL);
        QTest::newRow("end past 63 bits") << "101@9223372036854775707" << std::optional<qint64>() << qint64(0)
                                          << qint64(-1);
        QTest::newRow("length past 64 bits") << "99999999999999999999@0" << std::optional<qint64>() << qint64(0)
                                             << qint64(-1);
        // This offset is 2 to the power of 64. Digits added up in an unsigned 64-bit value would
        // wrap to 0 and look like a valid range 0 to 1.
        QTest::newRow("offset past 64 bits") << "1@18446744073709551616" << std::optional<qint64>() << qint64(0)
                                             << qint64(-1);
    }
    void byteRangeNumbers() {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, defaultOffset);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        // Calls the helper directly, so each number is tested apart from the walk over the lines.
        // The start column means nothing in rows whose end is negative.
        const auto range = hls_detail::_byteRange(text, defaultOffset);
        if (end < 0) {
            QVERIFY(!range);
        } else {
            QVERIFY(range);
            QCOMPARE(range->first, start);
            QCOMPARE(range->second, end);
        }
    }

    // The same overflow seen from a whole playlist: a.ts is dropped instead of being read in full,
    // and the walk goes on to b.ts with nothing pending.
    void segmentRangePastSixtyFourBitsIsInvalid() {
        const auto m = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-BYTERANGE:99999999999999999999@0", "a.ts",
                                    "#EXTINF:4,", "b.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 1);
        QCOMPARE(m->segments[0].uri, QStringLiteral("https://media.example/show/b.ts"));
        QVERIFY(m->invalid);
    }

    void addresses_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("reference");
        // The rows are checked against _absolute alone. The next slot shows what a refusal means
        // for a playlist.
        QTest::addColumn<QString>("expected");  // empty: refused
        const QString https = kBase.toString();
        QTest::newRow("relative") << https << "seg/a.ts?x=1" << "https://media.example/show/seg/a.ts?x=1";
        QTest::newRow("root relative") << https << "/b.ts" << "https://media.example/b.ts";
        QTest::newRow("parent") << https << "../c.ts" << "https://media.example/c.ts";
        // The part after '#' is removed while a query is kept, so addresses that differ just in
        // the fragment compare equal.
        QTest::newRow("fragment dropped") << https << "d.ts#t=3" << "https://media.example/show/d.ts";
        QTest::newRow("other https host") << https << "https://cdn.example/e.ts" << "https://cdn.example/e.ts";
        // Plain http is refused for a remote host. The loopback rows further down show the
        // exception, where a local server is reached over http with its port.
        QTest::newRow("plain http elsewhere") << https << "http://cdn.example/e.ts" << "";
        // User info is refused with or without a password, over https as well as on the loopback.
        QTest::newRow("user info over https") << https << "https://user:pw@cdn.example/e.ts" << "";
        QTest::newRow("user name only") << https << "https://user@cdn.example/e.ts" << "";
        QTest::newRow("ftp") << https << "ftp://cdn.example/e.ts" << "";
        QTest::newRow("gateway loopback") << "http://127.0.0.1:41234/s/src/t/index.m3u8" << "seg.0.ts"
                                          << "http://127.0.0.1:41234/s/src/t/seg.0.ts";
        QTest::newRow("localhost") << "http://localhost:8080/a/index.m3u8" << "b.ts" << "http://localhost:8080/a/b.ts";
        QTest::newRow("loopback with user info") << "http://127.0.0.1:1/a/index.m3u8" << "http://u@127.0.0.1:1/x.ts"
                                                 << "";
        // The base has no scheme or host to give, so the result would still be relative and can't
        // be fetched.
        QTest::newRow("relative to a relative base") << "index.m3u8" << "a.ts" << "";
    }
    void addresses() {
        QFETCH(QString, base);
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        const auto got = hls_detail::_absolute(reference, QUrl(base));
        // An empty expectation means that there must be no value at all; the message then shows
        // the address that was let through.
        if (expected.isEmpty())
            QVERIFY2(!got, qPrintable(got.value_or(QString())));
        else
            QCOMPARE(got.value_or(QString()), expected);
    }

    void refusedAddressesInPlaylists() {
        // As a segment: the playlist is marked invalid.
        const auto m = media(lines({"#EXTM3U", "#EXTINF:4,", "http://cdn.example/a.ts", "#EXTINF:4,",
                                    "https://u:p@cdn.example/b.ts", "#EXTINF:4,", "c.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        // Two of three segments are refused, one for plain http and one for its user info. c.ts is
        // kept under its own duration, yet the playlist counts as invalid.
        QCOMPARE(m->segments.size(), 1);
        QVERIFY(m->invalid);

        // As a variant: dropped; with no variant left the text is read as media.
        const auto only = master(lines({"#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=1", "http://cdn.example/v.m3u8",
                                        "#EXT-X-STREAM-INF:BANDWIDTH=2", "v2.m3u8"}));
        QVERIFY(only);
        QCOMPARE(only->variants.size(), 1);
        QCOMPARE(only->variants[0].uri, QStringLiteral("https://media.example/show/v2.m3u8"));
        // Once the sole variant is dropped, the text holds no variant and no segment, so it yields
        // nothing rather than an empty master.
        QVERIFY(!parse(lines({"#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=1", "http://cdn.example/v.m3u8"})));
    }

    void discontinuities() {
        const auto m = media(lines({"#EXTM3U", "#EXT-X-DISCONTINUITY", "#EXTINF:4,", "a.ts", "#EXTINF:4,", "b.ts",
                                    "#EXT-X-DISCONTINUITY", "#EXTINF:4,", "c.ts", "#EXT-X-DISCONTINUITY",
                                    "#EXT-X-DISCONTINUITY", "#EXTINF:4,", "d.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        // The tag before the first segment separates nothing and isn't counted. The one before
        // c.ts and the two before d.ts make three.
        QCOMPARE(m->discontinuities, 3);
        QList<qint64> indices;
        for (const auto& s : m->segments)
            indices << s.discontinuity;
        // Each segment carries the count reached so far. Two tags in a row both count, so the
        // index jumps from 1 to 3.
        QCOMPARE(indices, (QList<qint64>{0, 0, 1, 3}));
    }

    void maps_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hasMap");
        QTest::addColumn<bool>("mapChanged");
        QTest::addColumn<bool>("invalid");
        QTest::addColumn<QString>("format");
        const char* seg = "#EXTINF:4,\na.m4s\n#EXT-X-ENDLIST";
        QTest::newRow("one map") << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n%1").arg(seg) << true
                                 << false << false << "hls_fmp4";
        // Repeating the same address and range is not a change. Both are compared: in the row
        // "other range" the address is equal, and a start of 1 instead of 0 is enough.
        QTest::newRow("same map twice")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n"
                              "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"700@0\"\n%1")
                   .arg(seg)
            << true << false << false << "hls_fmp4";
        QTest::newRow("two maps")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\n#EXT-X-MAP:URI=\"b.mp4\"\n%1").arg(seg) << true
            << true << false << "hls_discontinuity";
        QTest::newRow("other range")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"700@0\"\n"
                              "#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"700@1\"\n%1")
                   .arg(seg)
            << true << true << false << "hls_discontinuity";
        // With a map a single discontinuity already decides the format. Without one, formats_data
        // shows that eight are tolerated.
        QTest::newRow("map with discontinuity")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\n#EXTINF:4,\nx.m4s\n#EXT-X-DISCONTINUITY\n%1")
                   .arg(seg)
            << true << false << false << "hls_discontinuity";
        // A segment may continue the range before it, but a map has no such default, so a length
        // alone is invalid.
        QTest::newRow("map range without offset")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\",BYTERANGE=\"700\"\n%1").arg(seg) << true << false
            << true << "hls_invalid";
        // A map with a refused address sets the change mark although both lines are equal. The row
        // expects hls_invalid, so the invalid mark outranks the change, which alone would give
        // hls_discontinuity.
        QTest::newRow("unusable map repeated")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:URI=\"http://cdn.example/a.mp4\"\n"
                              "#EXT-X-MAP:URI=\"http://cdn.example/a.mp4\"\n%1")
                   .arg(seg)
            << true << true << true << "hls_invalid";
        // The tag counts as a map even without an address; otherwise the playlist could pass for a
        // plain one without a map.
        QTest::newRow("map without address")
            << QStringLiteral("#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"700@0\"\n%1").arg(seg) << true << false << true
            << "hls_invalid";
    }
    void maps() {
        QFETCH(QString, text);
        QFETCH(bool, hasMap);
        QFETCH(bool, mapChanged);
        QFETCH(bool, invalid);
        QFETCH(QString, format);
        const auto m = media(text);
        QVERIFY(m);
        QCOMPARE(m->hasMap, hasMap);
        QCOMPARE(m->mapChanged, mapChanged);
        QCOMPARE(m->invalid, invalid);
        QCOMPARE(hlsMediaFormat(*m), format);
    }

    void formats_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("format");
        const QString seg = QStringLiteral("#EXTINF:4,\na.ts\n");
        QTest::newRow("ts") << "#EXTM3U\n" + seg + "#EXT-X-ENDLIST" << "hls_ts";
        // What makes a playlist live is the missing end tag, nothing else in the text.
        QTest::newRow("live") << "#EXTM3U\n" + seg << "hls_live";
        // Encryption is reported before liveness: both this playlist and the next lack the end
        // tag, yet neither gives hls_live.
        QTest::newRow("aes128 live")
            << "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + seg << "hls_aes128";
        QTest::newRow("sample-aes live beats live")
            << "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n" + seg << "hls_drm";
        // The method applies to the whole result. Segments before the NONE tag are still
        // encrypted, so the playlist can't be treated as clear.
        QTest::newRow("NONE does not reset the method")
            << "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + seg + "#EXT-X-KEY:METHOD=NONE\n" + seg +
                   "#EXT-X-ENDLIST"
            << "hls_aes128";
        QTest::newRow("key without method") << "#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n" + seg + "#EXT-X-ENDLIST" << "hls_ts";
        QTest::newRow("iframes")
            << "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n" + seg + "#EXT-X-ENDLIST" << "hls_iframes";
        // One segment comes first, so each of the eight tags that follow really separates two
        // segments and is counted.
        QString eight = QStringLiteral("#EXTM3U\n") + seg;
        for (int i = 0; i < 8; ++i)
            eight += "#EXT-X-DISCONTINUITY\n" + seg;
        QTest::newRow("eight discontinuities") << eight + "#EXT-X-ENDLIST" << "hls_ts";
        // The ninth tips the balance: up to eight discontinuities stay hls_ts.
        QTest::newRow("nine discontinuities")
            << eight + "#EXT-X-DISCONTINUITY\n" + seg + "#EXT-X-ENDLIST" << "hls_discontinuity";
    }
    void formats() {
        QFETCH(QString, text);
        QFETCH(QString, format);
        const auto m = media(text);
        QVERIFY(m);
        QCOMPARE(hlsMediaFormat(*m), format);
    }

    void attributes() {
        // Four rules in one line: a comma inside quotes doesn't split the value, the last of a
        // repeated name wins, a lower-case name is ignored, and a name with nothing after '=' is
        // still present.
        const auto a = hlsAttributes(QStringLiteral(
            R"(BANDWIDTH=800000,CODECS="avc1.4d401f,mp4a.40.2",AUDIO="aud",RESOLUTION=640x360,BANDWIDTH=900000,lower=x,EMPTY=)"));
        QCOMPARE(a.value("BANDWIDTH"), QStringLiteral("900000"));
        QCOMPARE(a.value("CODECS"), QStringLiteral("avc1.4d401f,mp4a.40.2"));
        QCOMPARE(a.value("AUDIO"), QStringLiteral("aud"));
        QCOMPARE(a.value("RESOLUTION"), QStringLiteral("640x360"));
        QVERIFY(a.contains("EMPTY"));
        QVERIFY(!a.contains("lower"));
    }

    void masterChoice() {
        // The I-frame tag stands between a variant tag and its address and must not take that
        // address. The segment at the end is ignored, because a text with variants is read as a
        // master.
        const QString variants = lines({"#EXTM3U",
                                        "#EXT-X-STREAM-INF:BANDWIDTH=800000",
                                        "hi.m3u8",
                                        "#EXT-X-STREAM-INF:BANDWIDTH=400000,AUDIO=\"aud\"",
                                        "lo1.m3u8",
                                        "#EXT-X-STREAM-INF:BANDWIDTH=400000",
                                        "lo2.m3u8",
                                        "#EXT-X-STREAM-INF:BANDWIDTH=nope",
                                        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"if.m3u8\"",
                                        "zero.m3u8",
                                        "#EXTINF:4,",
                                        "ignored.ts",
                                        ""});
        // The unreadable bandwidth counts as 0 and wins.
        auto m = master(variants);
        QVERIFY(m);
        QCOMPARE(m->variants.size(), 4);
        QCOMPARE(m->variants[3].bandwidth, 0.0);
        QCOMPARE(chooseHlsMediaUrl(*m), std::optional<QString>("https://media.example/show/zero.m3u8"));

        // Removing the tag leaves zero.m3u8 as a bare address with neither a variant tag nor a
        // duration before it, so it drops out and three variants remain.
        const QString without = QString(variants).remove(QRegularExpression("#EXT-X-STREAM-INF:BANDWIDTH=nope\n"));
        m = master(without);
        QVERIFY(m);
        QCOMPARE(m->variants.size(), 3);
        QCOMPARE(m->variants[1].audioGroup, std::optional<QString>("aud"));
        // The first of the two lowest; its group has no rendition yet.
        QCOMPARE(chooseHlsMediaUrl(*m), std::optional<QString>("https://media.example/show/lo1.m3u8"));

        // The appended text starts with the header again; in the middle of a playlist that line
        // has no effect. The subtitle rendition shares the group name and is marked as default, so
        // a choice that ignored the type could pick it.
        m = master(lines({"#EXTM3U", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\",URI=\"a1.m3u8\"",
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",DEFAULT=YES,URI=\"a2.m3u8\"",
                          "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aud\",DEFAULT=YES,URI=\"s.m3u8\""}) +
                   "\n" + without);
        QVERIFY(m);
        QCOMPARE(m->audios.size(), 2);
        // The chosen variant lo1 names the group "aud", and the rendition marked as default goes
        // before the one listed first.
        QCOMPARE(chooseHlsMediaUrl(*m), std::optional<QString>("https://media.example/show/a2.m3u8"));

        // No default: the first rendition of the group with an address.
        m = master(lines({"#EXTM3U", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\"",
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",URI=\"http://cdn.example/x.m3u8\"",
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"c\",URI=\"a3.m3u8\"",
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"d\",URI=\"a4.m3u8\""}) +
                   "\n" + without);
        QVERIFY(m);
        // One rendition has no address and the other a refused one. Both stay in the list without
        // an address and don't spoil the playlist, but the choice has to pass over them.
        QVERIFY(!m->audios[0].uri && !m->audios[1].uri);
        QCOMPARE(chooseHlsMediaUrl(*m), std::optional<QString>("https://media.example/show/a3.m3u8"));

        // A group without a rendition that has an address: the variant itself.
        m = master(lines({"#EXTM3U", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",DEFAULT=YES,NAME=\"a\""}) + "\n" +
                   without);
        QVERIFY(m);
        QCOMPARE(chooseHlsMediaUrl(*m), std::optional<QString>("https://media.example/show/lo1.m3u8"));
        // With no variants there is nothing to choose, and the result is empty.
        QVERIFY(!chooseHlsMediaUrl(HlsMaster{}));
    }

    void variantKeepsPendingDuration() {
        // A variant's reference does not use up a duration that came before it.
        const auto p = parse(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-STREAM-INF:BANDWIDTH=5", "v.m3u8", "a.ts"}));
        QVERIFY(p && std::holds_alternative<HlsMaster>(*p));
        // The variant is refused here, so no master remains and the text is read as media. The 4
        // seconds given before the variant tag still belong to a.ts, which is why it becomes a
        // segment.
        const auto m = media(lines({"#EXTM3U", "#EXTINF:4,", "#EXT-X-STREAM-INF:BANDWIDTH=5",
                                    "http://cdn.example/v.m3u8", "a.ts", "#EXT-X-ENDLIST"}));
        QVERIFY(m);
        QCOMPARE(m->segments.size(), 1);
        QCOMPARE(m->segments[0].uri, QStringLiteral("https://media.example/show/a.ts"));
    }

    void ffmpegPlaylists() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString d = dir.path();
        // Twelve seconds of sound cut every 4 seconds give the three or more segments and the
        // total of 12 that the loop below checks.
        const QStringList sine{"-f", "lavfi", "-i", "sine=f=440:d=12", "-c:a", "aac"};
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "ts.m3u8"}));
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
                                             "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "fm_init.mp4",
                                             "fm.m3u8"}));
        QFile key(d + "/k.bin");
        QVERIFY(key.open(QIODevice::WriteOnly));
        // AES-128 takes a key of exactly 16 bytes. The value doesn't matter, as no segment is
        // decrypted here.
        key.write(QByteArray(16, '\x2a'));
        key.close();
        QFile info(d + "/key.info");
        QVERIFY(info.open(QIODevice::WriteOnly));
        // The first line of a key info file is the address that ffmpeg writes into the playlist,
        // the second the path it reads the key from. The address is thus never fetched.
        info.write("https://keys.example/k.bin\n" + QFile::encodeName(d) + "/k.bin\n");
        info.close();
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
                                             "-hls_key_info_file", "key.info", "enc.m3u8"}));
        // Leaves out the end tag, which is the one thing that should turn the result into
        // hls_live.
        QVERIFY(ffmpeg(d, sine + QStringList{"-f", "hls", "-hls_time", "4", "-hls_flags", "omit_endlist",
                                             "live.m3u8"}));
        // One video stream and two audio streams share the group "aud", with the first audio as
        // default. ffmpeg replaces %v with the number of the stream, so each gets its own media
        // playlist next to the master.
        QVERIFY(ffmpeg(d, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=6", "-f", "lavfi", "-i",
                           "sine=f=440:d=6", "-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "libx264",
                           "-preset", "ultrafast", "-b:v", "200k", "-c:a", "aac", "-b:a", "64k", "-var_stream_map",
                           "v:0,agroup:aud a:0,agroup:aud,default:yes a:1,agroup:aud", "-master_pl_name",
                           "master.m3u8", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                           "var_%v.m3u8"}));

        const QUrl base(QStringLiteral("https://media.example/show/index.m3u8"));
        const struct {
            const char* file;
            const char* format;
        } rows[] = {{"ts.m3u8", "hls_ts"},
                    {"fm.m3u8", "hls_fmp4"},
                    {"enc.m3u8", "hls_aes128"},
                    {"live.m3u8", "hls_live"}};
        for (const auto& row : rows) {
            const auto m = media(readText(d + "/" + row.file), base);
            QVERIFY2(m, row.file);
            QCOMPARE(hlsMediaFormat(*m), QString::fromLatin1(row.format));
            QVERIFY2(m->segments.size() >= 3, row.file);
            double total = 0;
            for (const auto& s : m->segments) {
                QVERIFY(s.uri.startsWith(QLatin1String("https://media.example/show/")));
                // The same bounds as in the durations slot, now for numbers that ffmpeg wrote.
                QVERIFY(s.duration > 0 && s.duration <= 15);
                total += s.duration;
            }
            // Audio is cut at whole AAC frames, so the sum may miss 12 seconds by a little.
            QVERIFY2(std::abs(total - 12) < 0.2, row.file);
        }
        const auto fm = media(readText(d + "/fm.m3u8"), base);
        QVERIFY(fm->hasMap && !fm->mapChanged);

        // The master: the lowest variant names the audio group, whose default rendition is chosen.
        const auto m = master(readText(d + "/master.m3u8"), base);
        QVERIFY(m);
        QCOMPARE(m->variants.size(), 1);
        QVERIFY(m->variants[0].bandwidth > 0);
        // ffmpeg puts "group_" before the name given in the stream map.
        QCOMPARE(m->variants[0].audioGroup, std::optional<QString>("group_aud"));
        QCOMPARE(m->audios.size(), 2);
        const auto chosen = chooseHlsMediaUrl(*m);
        QVERIFY(chosen);
        const auto defaultAudio = std::find_if(m->audios.cbegin(), m->audios.cend(), [](const HlsAudio& a) { return a.isDefault; });
        QVERIFY(defaultAudio != m->audios.cend());
        // Looks up the default in the parsed list instead of naming a file, so the test doesn't
        // depend on how ffmpeg numbers the renditions.
        QCOMPARE(chosen, defaultAudio->uri);
        // The chosen address lies on the made-up host, so its last part is used to find the file
        // that ffmpeg wrote.
        const QString local = chosen->mid(chosen->lastIndexOf('/') + 1);
        // Follows the choice as a caller would: the rendition's own address becomes the base for
        // its segments, and the result must be a media playlist, not another master.
        const auto rendition = media(readText(d + "/" + local), QUrl(*chosen));
        QVERIFY(rendition);
        QCOMPARE(hlsMediaFormat(*rendition), QStringLiteral("hls_ts"));
    }
};

// The test class is declared in this source file and not in a header, so the generated moc code
// has to be included after it for its slots to be found.
OV_TEST_MAIN(TestHlsPlaylist)
#include "test_hls_playlist.moc"
