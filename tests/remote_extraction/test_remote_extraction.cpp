// Remote audio planning: the piece plan of a discontinuous HLS playlist and
// how decoded pieces are laid on the span; the ranged read's answers; the
// planner against a loopback media host (sniff verdicts and their cache,
// direct-capture hints, sequence downloads and their clean-up, switches).

#include "app/extraction/hls_pieces.h"
#include "app/extraction/local_media.h"
#include "app/extraction/native_extraction_session.h"
#include "app/extraction/remote_audio_planner.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace orvelle;
using namespace orvelle::remote_detail;
using orvelle::test::FakeMediaServer;
using orvelle::test::MediaOptions;
using orvelle::test::waitForOrThrow;

namespace {

// Ten 10-second segments, a discontinuity before the seventh.
HlsMedia tenSegments(const QString& base = QStringLiteral("http://127.0.0.1:1/s")) {
    // The result spans 100 s: segments 0 to 5 fill 0 to 60 s as sequence 0, segments 6 to 9 fill
    // 60 to 100 s as sequence 1. The tests below count on this join at 60 s.
    HlsMedia media;
    media.ended = true;
    // Kept in step by hand with the sequence numbers given to the segments; readability() sets it
    // to 0 alone to get a refusal.
    media.discontinuities = 1;
    // The two empty optionals are the byte range, so each segment is a whole file.
    // sequencePieces() swaps one segment for a ranged one.
    for (int i = 0; i < 10; ++i)
        media.segments.append(HlsSegment{QStringLiteral("%1%2.ts").arg(base).arg(i), 10.0, i >= 6 ? 1 : 0, std::nullopt, std::nullopt});
    return media;
}

// Keeps the properties of each route event in order. The returned function captures this, so a
// Recorded must stay in place and outlive the planner that holds the function.
struct Recorded {
    QList<QVariantMap> events;
    RemoteAudioPlanner::EventFunction function() {
        return [this](const QString& name, const QVariantMap& properties) {
            // A mismatch returns from the lambda, not from the test: the test is marked failed,
            // the event is not stored and the planner carries on.
            QCOMPARE(name, QStringLiteral("extract_route"));
            events.append(properties);
        };
    }
};

// Lists what plans leave in the scratch directory, by the two file name prefixes. An empty list
// means that nothing was left behind.
QStringList planFiles(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("ov-seq-*"), QStringLiteral("ov-frag-*")}, QDir::Files);
}

// Builds a finished playlist with relative segment names, which resolve beside the playlist's own
// URL. With the default 6 s, eight segments last 48 s and the first four 24 s, the head length
// that sniffCache() expects.
QByteArray playlist(int segments, bool discontinuity, double seconds = 6.0) {
    QByteArray text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < segments; ++i) {
        // Integer division places the join: with ten segments the tag goes before seg5, so at 10 s
        // each the second sequence starts at 50 s.
        if (discontinuity && i == segments / 2)
            text += "#EXT-X-DISCONTINUITY\n";
        text += "#EXTINF:" + QByteArray::number(seconds) + ",\nseg" + QByteArray::number(i) + ".ts\n";
    }
    // The end tag marks the playlist as complete; readability() shows that one still growing gets
    // no piece plan.
    return text + "#EXT-X-ENDLIST\n";
}

}  // namespace

// Qt Test runs each slot once per row of its _data partner, and a failed check returns from the
// slot at once. Tests build their own server, scratch directory and planner, so no cached verdict
// or recorded event carries over from one to the next.
class TestRemoteExtraction : public QObject {
    Q_OBJECT

private slots:
    // A piece begins one segment before its start where its own sequence has one, and base is the
    // time of that first segment. Asking for 50 to 60 s thus reads from 40 s, while a piece
    // starting at 60 s has no earlier segment in its sequence and keeps base 60.
    void piecePlans_data() {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        // start, end, base and segment count of each piece
        QTest::addColumn<QList<QList<double>>>("pieces");
        // An empty list stands for no plan at all. A span that ends before the join needs no
        // pieces, as it stays within the first sequence.
        QTest::newRow("first sequence only") << 10.0 << 40.0 << QList<QList<double>>{};
        QTest::newRow("across the join") << 50.0 << 80.0
                                         << QList<QList<double>>{{50, 60, 40, 2}, {60, 80, 60, 2}};
        // The second sequence would give 0.05 s, too little for a piece. The plan still exists,
        // with the first sequence's part alone.
        QTest::newRow("sliver dropped") << 50.0 << 60.05 << QList<QList<double>>{{50, 60, 40, 2}};
        // The span lies wholly after the join, yet it is planned: one piece, with segment 6 as
        // lead-in and segment 7 holding 70 to 75 s.
        QTest::newRow("second sequence only") << 70.0 << 75.0 << QList<QList<double>>{{70, 75, 60, 2}};
        QTest::newRow("empty span") << 60.0 << 60.0 << QList<QList<double>>{};
        // The playlist ends at 100 s, so no segment meets this span.
        QTest::newRow("past the end") << 120.0 << 150.0 << QList<QList<double>>{};
    }
    void piecePlans() {
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(QList<QList<double>>, pieces);
        const auto plan = planHlsPieces(tenSegments(), start, end);
        // The expected list cannot tell a null plan from an empty one, so the null case is checked
        // here and ends the row.
        if (pieces.isEmpty()) {
            QVERIFY(!plan);
            return;
        }
        QVERIFY(plan);
        // Checked before the loop, since a shorter plan would be indexed past its end.
        QCOMPARE(plan->size(), pieces.size());
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            QCOMPARE((*plan)[i].start, pieces[i][0]);
            QCOMPARE((*plan)[i].end, pieces[i][1]);
            QCOMPARE((*plan)[i].base, pieces[i][2]);
            QCOMPARE((*plan)[i].segments.size(), qsizetype(pieces[i][3]));
        }
    }

    // Fault 0 leaves the playlist readable; each other number spoils one property, so a failing
    // row points to the condition that was lost.
    void readability_data() {
        QTest::addColumn<int>("fault");
        QTest::newRow("readable") << 0;
        QTest::newRow("no discontinuity") << 1;
        QTest::newRow("encrypted") << 2;
        QTest::newRow("live") << 3;
        QTest::newRow("fMP4 map") << 4;
        QTest::newRow("I-frames") << 5;
    }
    void readability() {
        QFETCH(int, fault);
        HlsMedia media = tenSegments();
        switch (fault) {
        case 1: media.discontinuities = 0; break;
        case 2: media.keyMethod = QStringLiteral("AES-128"); break;
        case 3: media.ended = false; break;
        case 4: media.hasMap = true; break;
        case 5: media.iframesOnly = true; break;
        default: break;
        }
        QCOMPARE(hlsSequencesReadable(media), fault == 0);
        // The span 50 to 80 s gives a plan for the unspoiled playlist, so a null result comes from
        // the fault. The planning function refuses by itself, without its caller asking
        // hlsSequencesReadable() first.
        QCOMPARE(bool(planHlsPieces(media, 50, 80)), fault == 0);
    }

    // Lengths are samples at 16000 per second: 50 to 80 s is 30 s, or 480000. silentFrom is the
    // first sample that no piece fills; it equals length when there is no silence.
    void assembly_data() {
        QTest::addColumn<double>("end");
        QTest::addColumn<int>("secondSamples");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("silentFrom");
        QTest::newRow("both full") << 80.0 << 320000 << 480000 << 480000;
        // The second piece starts at sample 160000 and brings 100000, so silence runs from 260000
        // to the end at 480000. A short piece is padded and does not shorten the result.
        QTest::newRow("short second piece") << 80.0 << 100000 << 480000 << 260000;
        // The dropped sliver adds no length: the result is the first piece's 160000 samples, not
        // 160800.
        QTest::newRow("sliver dropped") << 60.05 << 0 << 160000 << 160000;
    }
    void assembly() {
        QFETCH(double, end);
        QFETCH(int, secondSamples);
        QFETCH(int, length);
        QFETCH(int, silentFrom);
        const auto pieces = planHlsPieces(tenSegments(), 50, end);
        QVERIFY(pieces);
        // The first piece is filled with 1 and the second with 2, so each output sample tells
        // which piece it came from and 0 can only be silence.
        QList<std::pair<HlsPiece, std::vector<std::int16_t>>> decoded;
        // Pieces decode a little longer than their slots: the excess is dropped.
        decoded.append({(*pieces)[0], std::vector<std::int16_t>(170000, 1)});
        // The sliver row has a single piece, so index 1 would be out of range.
        if (pieces->size() > 1)
            decoded.append({(*pieces)[1], std::vector<std::int16_t>(std::size_t(secondSamples), 2)});
        // The second argument is the start of the whole span. A piece's place follows from its own
        // start: (60 - 50) * 16000 = sample 160000 for the second one.
        const auto out = assembleHlsPieces(decoded, 50);
        QCOMPARE(qsizetype(out.size()), qsizetype(length));
        QCOMPARE(out[0], std::int16_t(1));
        // The first piece has 170000 samples for a slot of 160000. This sample and the next one
        // check that its last 10000 do not spill over the start of the second piece.
        QCOMPARE(out[159999], std::int16_t(1));
        if (length > 160000) {
            QCOMPARE(out[160000], std::int16_t(2));
            QCOMPARE(out[silentFrom - 1], std::int16_t(2));
        }
        // Runs no turn when silentFrom equals length, as in the rows without silence.
        for (int i = silentFrom; i < length; ++i)
            QCOMPARE(out[std::size_t(i)], std::int16_t(0));
        // With no pieces there is no end to pad to, so the result is empty and not silence.
        QVERIFY(assembleHlsPieces({}, 50).empty());
    }

    // The capture player's demuxers: no raw network protocols, no playlist
    // reaching any file name, local files only for local captures.
    void captureDemuxerOptions_data() {
        QTest::addColumn<bool>("remote");
        QTest::newRow("gateway URL") << true;
        QTest::newRow("local file") << false;
    }
    void captureDemuxerOptions() {
        QFETCH(bool, remote);
        const QString options = captureLavfOptions(remote);
        // Looks at the whole option string, as this would be an option of its own beside the
        // protocol list.
        QVERIFY(!options.contains("allowed_extensions"));
        // Takes the text between the brackets. Were the list absent, this would be empty and the
        // check for http below would fail, so the negative checks cannot pass on a missing list
        // alone.
        const QString list = options.section("protocol_whitelist=[", 1).section(']', 0, 0);
        // Split into whole entries, so that https does not count as http, nor srtp as rtp.
        const QStringList protocols = list.split(',');
        QVERIFY(!protocols.contains("udp"));
        QVERIFY(!protocols.contains("rtp"));
        QVERIFY(protocols.contains("http"));
        QCOMPARE(protocols.contains("file"), !remote);
    }

    // A relative source that looks like a protocol address is a path to
    // check; only web addresses skip the check.
    void protocolLookingPaths() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("lavfi:"));
        QFile file(dir.filePath("lavfi:/sine"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a tone");
        file.close();
        // The current directory belongs to the whole process. It is put back at the end, before
        // the temporary directory is removed and other tests run.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        LocalMediaOpenOptions probe;
        // With this on, opening checks that a path exists, which is what makes the first open
        // below fail.
        probe.probePath = true;
        bool missing = false;
        try {
            waitForOrThrow(openLocalMedia(QStringLiteral("lavfi://nothing"), probe));
        } catch (const LocalMediaUnavailable& e) {
            // The exception's type alone is not enough: the reason must say that the file is
            // missing.
            missing = e.reason() == "missing";
        }
        QVERIFY(missing);
        const auto real = waitForOrThrow(openLocalMedia(QStringLiteral("lavfi://sine"), probe));
        // The address comes back as it was given, neither made absolute nor with its double slash
        // folded.
        QCOMPARE(real->mediaAddress(), QStringLiteral("lavfi://sine"));
        // No file of this name exists under the current directory, so a successful open shows that
        // the path check was skipped.
        const auto web = waitForOrThrow(openLocalMedia(QStringLiteral("http://127.0.0.1:9/m"), probe));
        QCOMPARE(web->mediaAddress(), QStringLiteral("http://127.0.0.1:9/m"));
        QVERIFY(QDir::setCurrent(before));
    }

    void handles_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handled");
        QTest::newRow("loopback") << "http://127.0.0.1:8080/m/x?t=1" << true;
        QTest::newRow("localhost with port") << "http://localhost:9/m" << true;
        QTest::newRow("localhost") << "http://localhost/m" << true;
        QTest::newRow("https") << "https://127.0.0.1:8080/m" << false;
        QTest::newRow("other host") << "http://example.org/m" << false;
        QTest::newRow("not a url") << "http://[::1" << false;
        QTest::newRow("file") << "/home/a/b.mp4" << false;
    }
    void handles() {
        QFETCH(QString, url);
        QFETCH(bool, handled);
        QCOMPARE(RemoteAudioPlanner::handles(url), handled);
    }

    // Ranges are half open: start 0 and end 4 ask for bytes 0 to 3. The limit is 8 bytes in each
    // row, and a row names either an expected body or an expected error.
    void rangedAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("contentLength");  // -1: none
        QTest::addColumn<int>("bodyBytes");
        QTest::addColumn<qint64>("start");  // -1: none
        QTest::addColumn<qint64>("end");    // -1: none
        QTest::addColumn<QByteArray>("expected");  // "" when it throws
        QTest::addColumn<qint64>("total");  // -1: none
        QTest::addColumn<QString>("error");
        QTest::newRow("206 with total") << 206 << QByteArray("bytes 0-3/100") << 4ll << 4 << 0ll << 4ll
                                        << QByteArray("abcd") << 100ll << QString();
        QTest::newRow("206 unknown total") << 206 << QByteArray("bytes 0-3/*") << 4ll << 4 << 0ll << 4ll
                                           << QByteArray("abcd") << -1ll << QString();
        // The peer sent all 26 letters, and the cut from 3 to 6 leaves "def". The body exceeds the
        // limit of 8, but with a range asked that is no error. The declared length serves as the
        // total.
        QTest::newRow("200 ignoring range, length declared")
            << 200 << QByteArray() << 26ll << 26 << 3ll << 6ll << QByteArray("def") << 26ll << QString();
        // Without a declared length the total stays unknown: a ranged read may stop before the
        // end, so the bytes received do not prove the file's size.
        QTest::newRow("200 ignoring range, no length")
            << 200 << QByteArray() << -1ll << 26 << 3ll << 6ll << QByteArray("def") << -1ll << QString();
        // The file ends at byte 5, before the asked end of 10, so the answer is shorter than asked
        // and is not an error.
        QTest::newRow("200 ignoring range, short file")
            << 200 << QByteArray() << -1ll << 5 << 3ll << 10ll << QByteArray("de") << -1ll << QString();
        // With no range asked, the body is the whole file, so its 6 bytes are the total even
        // though no length was declared.
        QTest::newRow("200 whole") << 200 << QByteArray() << -1ll << 6 << -1ll << -1ll << QByteArray("abcdef") << 6ll
                                   << QString();
        // Without a range there is nothing to cut the 26 bytes down to, so they break the limit of
        // 8.
        QTest::newRow("over limit") << 200 << QByteArray() << 26ll << 26 << -1ll << -1ll << QByteArray() << -1ll
                                    << QStringLiteral("gateway body over limit");
        QTest::newRow("refused") << 403 << QByteArray() << -1ll << 0 << 0ll << 4ll << QByteArray() << -1ll
                                 << QStringLiteral("gateway 403");
    }
    void rangedAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, contentLength);
        QFETCH(int, bodyBytes);
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(QByteArray, expected);
        QFETCH(qint64, total);
        QFETCH(QString, error);
        const QByteArray body = QByteArray("abcdefghijklmnopqrstuvwxyz").left(bodyBytes);
        // Turns the tables' -1 into an empty optional, so that 0 stays usable as a real offset.
        const auto opt = [](qint64 v) { return v < 0 ? std::nullopt : std::optional<qint64>(v); };
        try {
            const auto read = _rangedAnswer(status, contentRange, opt(contentLength), body, opt(start), opt(end), 8);
            // Fails a row that expected an error but got an answer. In the opposite case the
            // handler compares the message with an empty string and fails there.
            QVERIFY(error.isEmpty());
            QCOMPARE(read.body, expected);
            QCOMPARE(read.total, opt(total));
        } catch (const RemoteHttpError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }

    // Two hints lead to a head parameter: a duration, used when the start lies strictly beyond it,
    // and a byte count, used from 60 s on. The rows sit on both sides of each threshold: 24.0 s
    // against 24000 ms changes nothing, 24.5 s does.
    void openPathHints_data() {
        QTest::addColumn<qint64>("headMs");     // -1: none
        QTest::addColumn<qint64>("headBytes");  // -1: none
        QTest::addColumn<double>("start");
        QTest::addColumn<QString>("head");  // empty: URL unchanged
        QTest::newRow("at head duration") << 24000ll << -1ll << 24.0 << QString();
        QTest::newRow("past head duration") << 24000ll << -1ll << 24.5 << QStringLiteral("24000");
        QTest::newRow("before 60 s") << -1ll << 1200016ll << 59.9 << QString();
        QTest::newRow("at 60 s") << -1ll << 1200016ll << 60.0 << QStringLiteral("1200016");
        QTest::newRow("no hints") << -1ll << -1ll << 600.0 << QString();
    }
    void openPathHints() {
        QFETCH(qint64, headMs);
        QFETCH(qint64, headBytes);
        QFETCH(double, start);
        QFETCH(QString, head);
        // Empty callbacks are enough, because this test never runs a plan.
        RemoteAudioPlanner planner(QDir::tempPath(), {}, {});
        // The escaped slash in the query must come through unchanged: decoding and encoding the
        // URL again could alter it.
        const QString url = QStringLiteral("http://127.0.0.1:5/m/abc?t=s%2Fe");
        const auto opt = [](qint64 v) { return v < 0 ? std::nullopt : std::optional<qint64>(v); };
        // Puts a verdict straight into the cache, so openPath() and formOf() can be tested without
        // a server or a sniff.
        planner._put(url, _Direct{QStringLiteral("hls_ts"), opt(headMs), opt(headBytes)});
        const QString opened = planner.openPath(url, start);
        if (head.isEmpty()) {
            QCOMPARE(opened, url);
        } else {
            // Joined with & because the URL already has a query; sniffCache() covers the ? form.
            QCOMPARE(opened, url + "&head=" + head);
        }
        // The entry is found despite the added parameter, as the lookup leaves the query out.
        QCOMPARE(planner.formOf(url + "&x=1"), std::optional<QString>(QStringLiteral("hls_ts")));
        // Demoting takes away the form and the head parameter but keeps the entry, as the cache
        // size of 1 below shows.
        planner.demote(url);
        QCOMPARE(planner.formOf(url), std::nullopt);
        QCOMPARE(planner.openPath(url, start), url);
        QCOMPARE(planner._cache().size(), qsizetype(1));
    }

    // A peer that ignores ranges: the read stops at the asked bytes.
    void httpReadOverRealPeer() {
        FakeMediaServer server;
        QByteArray bytes(100000, '\0');
        // The pattern repeats every 251 bytes, so a read that is off by a round number such as 256
        // or 1000 gives different bytes.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % 251);
        server.serveBytes(QStringLiteral("/whole"), bytes, MediaOptions{.ignoreRange = true});
        server.serveBytes(QStringLiteral("/ranged"), bytes, MediaOptions{.hideTotal = true});
        const QString whole = server.baseUrl() + "/whole";
        // The limit equals the 1000 bytes asked for, while the peer offers 100000. The read must
        // skip the first 5000 bytes and not count them against the limit.
        auto read = waitForOrThrow(RemoteAudioPlanner::_httpRead(whole, 5000, 6000, 1000));
        QCOMPARE(read.body, bytes.mid(5000, 1000));
        QCOMPARE(read.total, std::optional<qint64>(100000));
        read = waitForOrThrow(RemoteAudioPlanner::_httpRead(server.baseUrl() + "/ranged", 10, 20, 10));
        QCOMPARE(read.body, bytes.mid(10, 10));
        // A total the peer hides is reported as unknown and not guessed from the 10 bytes
        // received.
        QCOMPARE(read.total, std::nullopt);
        // The exclusive end 20 becomes the inclusive 19 that the HTTP header uses.
        QCOMPARE(server.requests(QStringLiteral("/ranged")).last().header("range"), QByteArray("bytes=10-19"));
        try {
            // The same file without a range: now the whole body counts against the limit, so the
            // read must throw.
            waitForOrThrow(RemoteAudioPlanner::_httpRead(whole, std::nullopt, std::nullopt, 1000));
            QFAIL("over limit");
        } catch (const RemoteHttpError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("gateway body over limit"));
        }
    }

    // Verdicts are kept for three media; a URL differing only in its query
    // shares its entry; a failed sniff is not kept.
    void sniffCache() {
        FakeMediaServer server;
        QTemporaryDir scratch;
        for (int i = 0; i < 4; ++i)
            server.serveBytes(QStringLiteral("/p%1.m3u8").arg(i), playlist(8, false));
        // Just over 2.1 MB, more than a sniff accepts for a playlist, so the read fails even
        // though the text starts like a valid one.
        QByteArray big = "#EXTM3U\n" + QByteArray(2'100'000, '#');
        server.serveBytes(QStringLiteral("/big.m3u8"), big);
        Recorded recorded;
        RemoteAudioPlanner planner(scratch.path(), recorded.function(), [] { return true; });
        const RuntimePolicy policy;
        const auto plan = [&](const QString& path) {
            // A null plan means that the player reads the media directly, so all the plans in this
            // test are expected to be null.
            return waitForOrThrow(planner.plan(server.baseUrl() + path, AudioSpan{0, 30}, policy, [] { return false; }));
        };
        QVERIFY(!plan(QStringLiteral("/p0.m3u8?a=1")));
        QVERIFY(!plan(QStringLiteral("/p1.m3u8")));
        QVERIFY(!plan(QStringLiteral("/p2.m3u8")));
        QVERIFY(!plan(QStringLiteral("/p0.m3u8?a=2")));  // a hit: p0 becomes the most recent
        // Still one request after two plans: the second was answered from the cache, although its
        // query differs.
        QCOMPARE(server.count(QStringLiteral("/p0.m3u8")), 1);
        QVERIFY(!plan(QStringLiteral("/p3.m3u8")));      // evicts p1
        QCOMPARE(planner._cache().size(), qsizetype(3));
        QVERIFY(!plan(QStringLiteral("/p0.m3u8")));
        // Had the hit not renewed p0, it would have been the oldest entry and p3 would have pushed
        // it out, making this count 2.
        QCOMPARE(server.count(QStringLiteral("/p0.m3u8")), 1);
        QVERIFY(!plan(QStringLiteral("/p1.m3u8")));
        // p1 was evicted, so this plan had to fetch it a second time.
        QCOMPARE(server.count(QStringLiteral("/p1.m3u8")), 2);
        // A non-discontinuous playlist: direct, with its format and the head of four segments.
        QCOMPARE(planner.formOf(server.baseUrl() + "/p1.m3u8"), std::optional<QString>(QStringLiteral("hls_ts")));
        // Four segments of 6 s make a head of 24000 ms, and 24.5 s lies past it. The URL has no
        // query, hence the ?.
        QCOMPARE(planner.openPath(server.baseUrl() + "/p1.m3u8", 24.5), server.baseUrl() + "/p1.m3u8?head=24000");
        QCOMPARE(recorded.events.last().value("check"), QVariant(QStringLiteral("format")));

        recorded.events.clear();
        QVERIFY(!plan(QStringLiteral("/big.m3u8")));
        QVERIFY(!plan(QStringLiteral("/big.m3u8")));
        // Each failed attempt reports its own event, so the count starts from the cleared list.
        QCOMPARE(recorded.events.size(), 2);
        QCOMPARE(recorded.events[0].value("check"), QVariant(QStringLiteral("sniff_failed")));
        QCOMPARE(recorded.events[0].value("error"), QVariant(QStringLiteral("gateway body over limit")));
        // The error text goes into the event, so it must not carry the media's address.
        QVERIFY(!recorded.events[0].value("error").toString().contains(server.baseUrl()));
    }

    // An MP4 without a known total is read directly; with the fragment
    // route switched off an fMP4 is planned as nothing, with an event each time.
    void fragmentSwitches() {
        FakeMediaServer server;
        QTemporaryDir scratch;
        // The literal is split because the f of ftyp would otherwise be read as another digit of
        // the \x18 escape. The length 24 is given because the text holds zero bytes, and it
        // matches the size stored in the box's first four bytes.
        const QByteArray mp4 = QByteArray("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24) + QByteArray(1000, '\0');
        server.serveBytes(QStringLiteral("/hidden.mp4"), mp4, MediaOptions{.hideTotal = true});
        server.serveBytes(QStringLiteral("/f.mp4"), mp4);
        Recorded recorded;
        RemoteAudioPlanner planner(scratch.path(), recorded.function(), [] { return true; });
        // The temporary policy lives until the end of this full expression, and the wait finishes
        // inside it, so the plan can use it throughout.
        QVERIFY(!waitForOrThrow(planner.plan(server.baseUrl() + "/hidden.mp4", AudioSpan{0, 30}, RuntimePolicy(),
                                             [] { return false; })));
        QCOMPARE(recorded.events.last().value("check"), QVariant(QStringLiteral("format")));
        // Starts from the defaults' runtime section and changes one value, so the other settings
        // stay as in the plan above.
        RuntimePolicy::Json config = {{"runtime", RuntimePolicy::defaults()["runtime"]}};
        config["runtime"]["source"]["fragmentCursor"] = 0;
        const RuntimePolicy off(config);
        // Makes sure the changed value is really in force; otherwise the plans below would test
        // the default setting.
        QCOMPARE(off.number("source", "fragmentCursor"), 0.0);
        for (int i = 0; i < 2; ++i)
            QVERIFY(!waitForOrThrow(
                planner.plan(server.baseUrl() + "/f.mp4", AudioSpan{0, 30}, off, [] { return false; })));
        // One event from the hidden total and one from each of the two switched-off plans.
        QCOMPARE(recorded.events.size(), 3);
        QCOMPARE(recorded.events[1].value("check"), QVariant(QStringLiteral("disabled")));
        QCOMPARE(recorded.events[2].value("check"), QVariant(QStringLiteral("disabled")));
        // The switch does not stop the sniff, but its verdict is kept: the second plan reports its
        // event without asking the server again.
        QCOMPARE(server.count(QStringLiteral("/f.mp4")), 1);
    }

    // Parts not copied become zero-filled stretches of their own length, so
    // every copied byte keeps its offset.
    void fragmentCopyFile() {
        QTemporaryDir scratch;
        const QString path = scratch.filePath("copy.mp4");
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        // Longer than the 15 bytes to be written, so leftovers would show at the end of the file.
        stale.write(QByteArray(100, 'z'));  // an existing file is truncated
        stale.close();
        Fmp4WindowPlan plan;
        plan.header = "HEAD";
        // Each part is start, end and whether to copy it. They follow one another without gaps
        // from 10 to 21, which lets lengths alone place the bytes: the part at 14 lands at 4 + (14
        // - 10) = 8.
        plan.parts = {Fmp4Part{10, 14, false}, Fmp4Part{14, 17, true}, Fmp4Part{17, 19, false}, Fmp4Part{19, 21, true}};
        QList<std::pair<qint64, qint64>> asked;
        // Held in a named variable because the coroutine reaches its captures through the closure,
        // which must live until the wait is over.
        std::function<QCoro::Task<QByteArray>(qint64, qint64)> copy =
            [&](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
            asked.append({start, end});
            // The range is recorded first, so the first copy is filled with b and the second with
            // c, which shows the order of the calls in the file.
            co_return QByteArray(int(end - start), char('a' + asked.size()));
        };
        waitForOrThrow(RemoteAudioPlanner::writeFragmentsFile(path, plan, copy));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("HEAD") + QByteArray(4, '\0') + "bbb" + QByteArray(2, '\0') + "cc");
        // The parts that are not copied are never requested: their zeros cost no read.
        QCOMPARE(asked, (QList<std::pair<qint64, qint64>>{{14, 17}, {19, 21}}));
    }

    // With the yield switch on, a cancel during a slow segment download ends
    // the plan within a poll period and leaves no piece file behind; the
    // reads still in flight never ask the caller's check again.
    void cancelMidDownload() {
        FakeMediaServer server;
        QTemporaryDir scratch;
        // Ten segments of 10 s with the join at 50 s, so the span from 40 to 60 s needs pieces on
        // both sides.
        server.serveBytes(QStringLiteral("/d.m3u8"), playlist(10, true, 10.0));
        // Forty chunks with 2 s between them make a segment last over a minute, so a plan that
        // ends within the 10 s allowed below was ended by the cancel.
        for (int i = 0; i < 10; ++i)
            server.serveBytes(QStringLiteral("/seg%1.ts").arg(i), QByteArray(4000, 't'),
                              MediaOptions{.chunkBytes = 100, .chunkDelay = std::chrono::milliseconds(2000)});
        Recorded recorded;
        RemoteAudioPlanner planner(scratch.path(), recorded.function(), [] { return true; });
        // Shared pointers, because a read still in flight may hold a copy of the check after the
        // plan has ended.
        auto cancel = std::make_shared<bool>(false);
        auto ended = std::make_shared<bool>(false);
        auto askedAfterTheEnd = std::make_shared<int>(0);
        // Fires from the event loop that the wait below keeps running, at a time when the slow
        // segments cannot be complete.
        QTimer::singleShot(300, [cancel] { *cancel = true; });
        QElapsedTimer watch;
        watch.start();
        bool cancelled = false;
        try {
            waitForOrThrow(planner.plan(server.baseUrl() + "/d.m3u8", AudioSpan{40, 60}, RuntimePolicy(),
                                        [cancel, ended, askedAfterTheEnd] {
                                            // Counts calls that come after the plan has thrown;
                                            // none may happen, as a real caller's state could be
                                            // gone by then.
                                            if (*ended)
                                                ++*askedAfterTheEnd;
                                            return *cancel;
                                        }));
        } catch (const _Cancelled&) {
            cancelled = true;
        }
        *ended = true;
        QVERIFY(cancelled);
        QVERIFY(watch.elapsed() < 10000);
        QCOMPARE(planFiles(scratch.path()), QStringList());
        // The verdict stays: the next window plans the same media without a sniff.
        QCOMPARE(planner._cache().size(), qsizetype(1));
        QVERIFY(std::holds_alternative<_Sequences>(planner._cache().front().second));
        // Two poll periods: every read left in flight has polled since.
        QTest::qWait(600);
        QCOMPARE(*askedAfterTheEnd, 0);
    }

    // Sequence pieces hold their segments' bytes in order (byte ranges as
    // ranges); a failed segment or a cancel leaves no piece file behind.
    void sequencePieces_data() {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("written") << "written";
        QTest::newRow("segment missing") << "failed";
        QTest::newRow("cancelled") << "cancelled";
    }
    void sequencePieces() {
        QFETCH(QString, outcome);
        FakeMediaServer server;
        QTemporaryDir scratch;
        for (int i = 0; i < 10; ++i) {
            // Segment 7 is the last one the span needs and belongs to the second piece, so the
            // failure must also clear the first piece's file.
            if (outcome == "failed" && i == 7)
                server.serveBytes(QStringLiteral("/s%1.ts").arg(i), {}, MediaOptions{.status = 404});
            else
                server.serveBytes(QStringLiteral("/s%1.ts").arg(i), QByteArray(10, char('a' + i)));
        }
        // The leading x bytes must not turn up in a piece: they would mean that the byte range was
        // ignored.
        server.serveBytes(QStringLiteral("/r.ts"), QByteArray(5000, 'x') + QByteArray(1000, 'r'));
        HlsMedia media = tenSegments(server.baseUrl() + "/s");
        // Segment 4 is the lead-in of the first piece, since a piece that starts at 50 s reads
        // from 40 s.
        media.segments[4] = HlsSegment{server.baseUrl() + "/r.ts", 10.0, 0, 5000, 6000};
        Recorded recorded;
        RemoteAudioPlanner planner(scratch.path(), recorded.function(), [] { return true; });
        int reads = 0;
        // Wraps the real read so that the cancel comes at a known point: the third of the four
        // reads the span needs.
        remote_detail::ReadFunction read = [&](QString url, std::optional<qint64> start, std::optional<qint64> end,
                                               qint64 limit) -> QCoro::Task<RemoteRead> {
            if (outcome == "cancelled" && ++reads == 3)
                throw _Cancelled();
            co_return co_await RemoteAudioPlanner::_httpRead(url, start, end, limit);
        };
        std::shared_ptr<RemoteAudioPlan> plan;
        bool cancelled = false;
        try {
            // Called directly with a ready playlist, which leaves out the sniff and the cache.
            plan = waitForOrThrow(planner._planSequences(media, AudioSpan{50, 80}, read));
        } catch (const _Cancelled&) {
            cancelled = true;
        }
        // A cancel must reach the caller as an exception, whereas a failed segment ends in a null
        // plan and an event.
        QCOMPARE(cancelled, outcome == "cancelled");
        if (outcome != "written") {
            QVERIFY(!plan);
            QCOMPARE(planFiles(scratch.path()), QStringList());
            if (outcome == "failed") {
                QCOMPARE(recorded.events.last().value("check"), QVariant(QStringLiteral("sequence_read_failed")));
                QCOMPARE(recorded.events.last().value("error"), QVariant(QStringLiteral("gateway 404")));
            }
            return;
        }
        const auto* pieces = dynamic_cast<RemotePiecesPlan*>(plan.get());
        QVERIFY(pieces);
        QCOMPARE(pieces->origin, 50.0);
        QCOMPARE(pieces->files.size(), qsizetype(2));
        // Spans are relative to the start of each file, that is start and end less base: 50 - 40
        // to 60 - 40 here, and 60 - 60 to 80 - 60 for the second file.
        QCOMPARE(pieces->files[0].span, (AudioSpan{10, 20}));
        QCOMPARE(pieces->files[1].span, (AudioSpan{0, 20}));
        QVERIFY(QFileInfo(pieces->files[0].path).fileName().startsWith("ov-seq-"));
        QFile first(pieces->files[0].path);
        QVERIFY(first.open(QIODevice::ReadOnly));
        // Segment 4's ranged 1000 bytes come first, then segment 5, whose letter is a + 5 = f.
        QCOMPARE(first.readAll(), QByteArray(1000, 'r') + QByteArray(10, 'f'));
        QFile second(pieces->files[1].path);
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(second.readAll(), QByteArray(10, 'g') + QByteArray(10, 'h'));
        QCOMPARE(server.requests(QStringLiteral("/r.ts")).last().header("range"), QByteArray("bytes=5000-5999"));
        const auto& done = recorded.events.last();
        QCOMPARE(done.value("route"), QVariant(QStringLiteral("sequences")));
        QCOMPARE(done.value("pieces").toInt(), 2);
        // Counts the lead-in segment as well: two segments in each piece.
        QCOMPARE(done.value("segments").toInt(), 4);
        // Takes the last part after a dash, a running number that keeps the two files of one plan
        // apart.
        const QString counterA = pieces->files[0].path.section('-', -1);
        const QString counterB = pieces->files[1].path.section('-', -1);
        QCOMPARE(counterA, QStringLiteral("0.ts"));
        QCOMPARE(counterB, QStringLiteral("1.ts"));
    }

    // The segments' reads overlap, four at most, and a later segment that
    // answers first still lands after the earlier ones in its piece file.
    void sequenceReadsOverlap() {
        QTemporaryDir scratch;
        Recorded recorded;
        RemoteAudioPlanner planner(scratch.path(), recorded.function(), [] { return true; });
        // Plain integers are enough: the reads are coroutines on one event loop and switch at
        // co_await, not in the middle of a line.
        int calls = 0;
        int inFlight = 0;
        int most = 0;
        remote_detail::ReadFunction read = [&](QString url, std::optional<qint64>, std::optional<qint64>,
                                               qint64) -> QCoro::Task<RemoteRead> {
            const int n = calls++;
            most = std::max(most, ++inFlight);
            // Later calls sleep less: 80 ms for the first, 56 ms for the fourth, 24 ms for the
            // eighth. Of the first four, the last one started answers first, which puts the order
            // of the file to the test.
            co_await QCoro::sleepFor(std::chrono::milliseconds(80 - 8 * n));
            --inFlight;
            // The body is the segment's file name, such as s2.ts, so the piece file spells out its
            // order. No server is contacted.
            co_return RemoteRead{url.section('/', -1).toUtf8(), std::nullopt};
        };
        // The first piece starts at 30 s and leads in from segment 2, the second takes segments 6
        // to 9: eight reads in all.
        const auto plan = waitForOrThrow(planner._planSequences(tenSegments(), AudioSpan{30, 100}, read));
        const auto* pieces = dynamic_cast<RemotePiecesPlan*>(plan.get());
        QVERIFY(pieces);
        QCOMPARE(calls, 8);
        // An exact match: fewer would mean that the reads wait for each other needlessly, more
        // that the bound is gone.
        QCOMPARE(most, 4);
        const QList<QByteArray> contents{"s2.tss3.tss4.tss5.ts", "s6.tss7.tss8.tss9.ts"};
        QCOMPARE(pieces->files.size(), contents.size());
        for (qsizetype i = 0; i < contents.size(); ++i) {
            QFile file(pieces->files[i].path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), contents[i]);
        }
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it.
OV_TEST_MAIN(TestRemoteExtraction)
#include "test_remote_extraction.moc"
