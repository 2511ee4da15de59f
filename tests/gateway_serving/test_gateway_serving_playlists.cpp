// Playlist rewriting: slices, times and the served playlists.

#include "tests/gateway_serving/test_gateway_serving.h"

// ---------------------------------------------------------------- playlists

void TestGatewayServing::rewriting_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepSubtitles");
    QTest::addColumn<bool>("highest");
    QTest::addColumn<QString>("expected");
    // Both rows that use kMaster show how renditions are chosen. Those of the picked variant's
    // group stay, and one from another group stays if its language is missing there: with a1
    // picked, a2/fr is kept, while the English one of a2 is dropped because a1 has its own.
    QTest::newRow("player keeps the first highest variant and its renditions")
        << kMaster << false << true
        << "#EXTM3U\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"en\",URI=\"[index.m3u8 a1/en.m3u8]\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",URI=\"[index.m3u8 a1/es.m3u8]\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",URI=\"[index.m3u8 a2/fr.m3u8]\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=2400000,AUDIO=\"a1\"\n"
           "[index.m3u8 mid/index.m3u8]\n";
    // Here a2 is picked, so a1/es stays and a1/en goes. The group spells its language "EN", which
    // shows that languages are compared without regard to case.
    QTest::newRow("extractor keeps the lowest; subtitles kept on request")
        << kMaster << true << false
        << "#EXTM3U\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",URI=\"[index.m3u8 a1/es.m3u8]\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"EN\",URI=\"[index.m3u8 a2/en.m3u8]\"\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",URI=\"[index.m3u8 a2/fr.m3u8]\"\n"
           "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",URI=\"[index.m3u8 subs/en.m3u8]\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a2\",SUBTITLES=\"s\"\n"
           "[index.m3u8 low/index.m3u8]\n";
    // AVERAGE-BANDWIDTH does not stand in for BANDWIDTH. With one variant that can't be ranked, no
    // variant is dropped, nor is the a2 rendition that neither variant names. The row also covers
    // line ends: CRLF becomes LF, and the missing last one is added.
    QTest::newRow("a variant without bandwidth keeps all")
        << "#EXTM3U\r\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"en\",URI=\"x.m3u8\"\r\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a1\"\r\nl.m3u8\r\n"
           "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,AUDIO=\"a1\"\r\nh.m3u8"
        << false << true
        << "#EXTM3U\n"
           "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"en\",URI=\"[index.m3u8 x.m3u8]\"\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a1\"\n[index.m3u8 l.m3u8]\n"
           "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,AUDIO=\"a1\"\n[index.m3u8 h.m3u8]\n";
    // Addresses with the skd and data schemes stay as they are, since there is nothing to fetch
    // over HTTP. The key file and the map are mapped with a role, and a segment on another host is
    // mapped without one.
    QTest::newRow("keys, maps and segments")
        << "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n"
           "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
           "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k.bin\",IV=0x1\n"
           "#EXT-X-MAP:URI=\"init.mp4\"\n\n#EXTINF:4,\nhttps://other.example/s1.m4s\n"
        << false << true
        << "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n"
           "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
           "#EXT-X-KEY:METHOD=AES-128,URI=\"[key.bin keys/k.bin]\",IV=0x1\n"
           "#EXT-X-MAP:URI=\"[init.mp4 init.mp4]\"\n\n#EXTINF:4,\n[- https://other.example/s1.m4s]\n";
}

void TestGatewayServing::rewriting() {
    QFETCH(QString, text);
    QFETCH(bool, keepSubtitles);
    QFETCH(bool, highest);
    QFETCH(QString, expected);
    const QUrl base("https://cdn.example/hls/master.m3u8");
    // Stands in for the real address builder and prints what it was given: the role, or "-" when
    // there is none, and the resolved address. The expected texts can thus check both at once.
    const MediaGateway::UriMapper map = [&](const QUrl& resolved, const std::optional<QString>& role) {
        QString shown = resolved.toString();
        // The prefix is 24 characters long, the number cut off in the next line. Addresses on
        // other hosts stay whole.
        if (shown.startsWith("https://cdn.example/hls/"))
            shown = shown.mid(24);
        return QStringLiteral("[%1 %2]").arg(role.value_or("-"), shown);
    };
    const HlsVariantPick pick = highest ? HlsVariantPick::highest : HlsVariantPick::lowest;
    QCOMPARE(MediaGateway::rewritePlaylist(text, base, map, keepSubtitles, pick), expected);
}

void TestGatewayServing::slicesAndTimes() {
    const QUrl base("https://cdn.example/v/index.m3u8");
    const QString text =
        "#EXTM3U\n#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXTINF:4.5,\n#EXT-X-BYTERANGE:1000@720\nmain.mp4\n"
        "#EXTINF:4,\n#EXT-X-BYTERANGE:1200\nmain.mp4\n"
        "#EXTINF:6,\na.ts\n#EXTINF:6,\nb.ts\n";
    // The maps are filled by the call: start times and following segment by address, and byte
    // ranges by address and then by start and end.
    QHash<QString, double> times;
    QHash<QString, QString> next;
    SliceTable slices;
    MediaGateway::_noteSegments(text, base, true, times, next, slices);
    const QString main = "https://cdn.example/v/main.mp4";
    const auto& table = slices.value(main);
    // The ends are exclusive. 720@0 gives {0, 720}, 1000@720 gives {720, 1720}, and 1200 without
    // an offset goes on from there to {1720, 2920}.
    QCOMPARE(table.size(), std::size_t(3));
    // The map is a slice of the file but has no place on the timeline, so it carries no time.
    QVERIFY(!table.at({0, 720}).at);
    const SliceEntry first = table.at({720, 1720});
    QCOMPARE(*first.at, 0.0);
    QCOMPARE(first.next->target, main);
    QCOMPARE(first.next->start, 1720);
    QCOMPARE(first.next->end, 2920);
    QCOMPARE(*table.at({1720, 2920}).at, 4.5);
    // The times add up over slices and whole files alike: 4.5 + 4 = 8.5 for a.ts, and 6 more for
    // b.ts.
    QCOMPARE(times.value("https://cdn.example/v/a.ts"), 8.5);
    QCOMPARE(times.value("https://cdn.example/v/b.ts"), 14.5);
    QCOMPARE(next.value("https://cdn.example/v/a.ts"), QStringLiteral("https://cdn.example/v/b.ts"));

    // Without the head switch byte ranges are whole segments.
    QHash<QString, double> plainTimes;
    QHash<QString, QString> plainNext;
    SliceTable none;
    MediaGateway::_noteSegments(text, base, false, plainTimes, plainNext, none);
    QVERIFY(none.isEmpty());
    // Both segments now share one key, the plain address, and the later one wins: main.mp4 starts
    // at 0 and again at 4.5, and 4.5 remains.
    QCOMPARE(plainTimes.value(main), 4.5);

    // A duration that isn't a number makes the whole call throw; the segment is not skipped.
    QVERIFY_THROWS_EXCEPTION(
        GatewayFormatError,
        MediaGateway::_noteSegments("#EXTM3U\n#EXTINF:abc,\na.ts\n", base, true, times, next, slices));
}

void TestGatewayServing::slicesThroughTheRouter_data() {
    QTest::addColumn<bool>("ignoreRange");
    QTest::addColumn<bool>("hideTotal");
    QTest::addColumn<QByteArray>("sliceRange");
    QTest::addColumn<int>("otherStatus");
    // The playlist says 1000@720, a length and an offset. As an HTTP range, whose end is
    // inclusive, that is 720-1719.
    const QByteArray sized = "bytes 720-1719/" + QByteArray::number(kSize);
    QTest::newRow("host answers ranges") << false << false << sized << 206;
    QTest::newRow("host ignores ranges") << true << false << sized << 206;
    // A known slice can still be answered with "*" in place of the total. Any other range ends in
    // 502 when the host doesn't say how large the file is.
    QTest::newRow("host hides the total") << false << true << QByteArray("bytes 720-1719/*") << 502;
}

void TestGatewayServing::slicesThroughTheRouter() {
    QFETCH(bool, ignoreRange);
    QFETCH(bool, hideTotal);
    QFETCH(QByteArray, sliceRange);
    QFETCH(int, otherStatus);
    FakeMediaServer host;
    MediaOptions options;
    options.ignoreRange = ignoreRange;
    options.hideTotal = hideTotal;
    host.serveBytes("/v/main.mp4", _file, options);
    host.serveBytes("/v/index.m3u8",
                    "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@720\nmain.mp4\n"
                    "#EXTINF:4,\n#EXT-X-BYTERANGE:1200\nmain.mp4\n");
    MediaGateway gateway;
    waitForOrThrow(gateway.start());
    const QUrl main = gateway.addSource(host.url("/v/index.m3u8"), RuntimePolicy());
    gateway.sourceOf(main)->blockBytes = kBlock;
    // The playlist has to be fetched first: its byte ranges are what make 720-1719 a known slice
    // of main.mp4.
    QCOMPARE(fetch(main).status, 200);
    const QUrl segment = localOf(gateway, main, host.url("/v/main.mp4"), "seg.mp4");

    // A known slice goes upstream as exactly its range.
    const HttpResponse slice = fetch(segment, "bytes=720-1719");
    QCOMPARE(slice.status, 206);
    QCOMPARE(slice.body, _file.mid(720, 1000));
    QCOMPARE(slice.header("content-range"), sliceRange);
    QCOMPARE(host.requests("/v/main.mp4").last().header("range"), QByteArray("bytes=720-1719"));

    // Any other range of the sliced target: by ranges, or from the whole
    // body once the host has sent it whole.
    const int before = host.count("/v/main.mp4");
    // This range matches neither slice of the playlist, 720-1719 or 1720-2919, so it takes the
    // other path.
    const HttpResponse other = fetch(segment, "bytes=5000-5999");
    QCOMPARE(other.status, otherStatus);
    if (otherStatus == 206)
        QCOMPARE(other.body, _file.mid(5000, 1000));
    // The host sent the whole file in reply to the first slice, so this range must be answered
    // without another request to it.
    if (ignoreRange)
        QCOMPARE(host.count("/v/main.mp4"), before);
}

void TestGatewayServing::servedPlaylists_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("segmentQuery");
    // Of the query, client and head are passed on to the segment addresses, while subtitles and
    // the unknown x are left out.
    QTest::newRow("extractor head carried")
        << QByteArray("#EXTM3U\n#EXTINF:4,\nseg1.ts\n") << "client=extract&head=60000&subtitles=1&x=y" << 200
        << "client=extract&head=60000";
    // A byte-order mark and blanks before the header are accepted, and the last line has no line
    // end, which the served text must still get.
    QTest::newRow("variant carried") << QByteArray("\xEF\xBB\xBF  #EXTM3U\n#EXTINF:4,\nseg1.ts")
                                     << "variant=highest" << 200 << "variant=highest";
    QTest::newRow("player: no query")
        << QByteArray("#EXTM3U\r\n#EXTINF:4,\r\nseg1.ts\r\n") << "" << 200 << "";
    QTest::newRow("HTML body") << QByteArray("<!DOCTYPE html><html>no</html>") << "" << 502 << "";
}

void TestGatewayServing::servedPlaylists() {
    QFETCH(QByteArray, body);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(QString, segmentQuery);
    FakeMediaServer host;
    MediaOptions options;
    // Set for the HTML row as well, so that row shows the body deciding what is a playlist,
    // whatever type the host declares.
    options.contentType = "application/vnd.apple.mpegurl";
    host.serveBytes("/v/index.m3u8", body, options);
    EventLog log;
    MediaGateway gateway(log.sink());
    waitForOrThrow(gateway.start());
    QUrl local = gateway.addSource(host.url("/v/index.m3u8"), RuntimePolicy());
    local.setQuery(query);
    const HttpResponse answer = fetch(local);
    QCOMPARE(answer.status, status);
    if (status != 200) {
        QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
                 QStringLiteral("not a playlist"));
        return;
    }
    QCOMPARE(answer.header("content-type"), QByteArray("application/vnd.apple.mpegurl"));
    const QStringList lines = QString::fromUtf8(answer.body).split('\n');
    // Header, duration, segment address and the empty piece after the final line end make four.
    // This holds for the row whose body lacks that line end too.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.last().isEmpty());
    QVERIFY(!answer.body.contains('\r'));
    const QUrl segment(lines[2]);
    QCOMPARE(segment.query(), segmentQuery);
    QVERIFY(segment.path().endsWith("/seg.ts"));
    // The rewritten address leads back through the gateway to the host.
    host.serveBytes("/v/seg1.ts", _file);
    // The segment is put on the host after the playlist was served, so rewriting an address
    // doesn't depend on its target being there.
    QCOMPARE(fetch(segment).body, _file);
    // Served again from the cached body.
    fetch(local);
    // Two requests for the playlist went through the gateway, but the host may have seen just the
    // first.
    QCOMPARE(host.count("/v/index.m3u8"), 1);
}
