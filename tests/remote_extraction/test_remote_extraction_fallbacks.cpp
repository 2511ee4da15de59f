// The attempts of one extraction request over scripted capture players and a
// fake clock: the highest-variant and own-demuxer retries and what they teach,
// decoding a file from its beginning and the audio ends it finds, planned
// captures of HLS pieces against a loopback media host (silence for empty
// pieces, demotion to the direct route, no demotion after a time-out), and
// cancellation during a retry.

#include "app/extraction/remote_audio_planner.h"
#include "tests/extraction/extraction_rig.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

namespace {

// Satisfies the conditions tabled in highestVariantAddresses_data: plain http, a loopback host and
// an .m3u8 path. The query already holds t=1, so the variant is appended with "&" rather than "?",
// and variantRetryIsRemembered can change t to ask for the same playlist under a different
// address.
const QString kPlaylist = QStringLiteral("http://127.0.0.1:9/s/abc/media.m3u8?t=1");

// Ten 10-second segments, a discontinuity at 50 s.
QByteArray discontinuousPlaylist() {
    QByteArray text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < 10; ++i) {
        // The tag goes in front of segment 5, after five 10-second segments. A span of 40-60 s
        // therefore takes one segment from before the break and one from after it, which is what
        // gives plannedPieces its two pieces.
        if (i == 5)
            text += "#EXT-X-DISCONTINUITY\n";
        text += "#EXTINF:10,\nseg" + QByteArray::number(i) + ".ts\n";
    }
    // The end tag marks the playlist as complete, so it reads as a finished recording of 100 s and
    // not as a live stream that may still grow.
    return text + "#EXT-X-ENDLIST\n";
}

// Truncates to whole samples before doubling, so the result is an even byte count and never splits
// a 16-bit sample. At 16000 samples a second, bytesOf(1) is 32000 bytes, which the tests then
// expect back as 16000 samples.
qint64 bytesOf(double seconds) { return qint64(seconds * 16000) * 2; }

// Tells a capture of a planned piece from a direct capture by the name of the opened file. The
// prefix is the one plannedPieces looks for when it checks that no temporary files are left.
bool isPiece(const FakeSession& s) { return QFileInfo(s.opened).fileName().startsWith("ov-seq-"); }

// ordered_json keeps the insertion order of its keys, so comparing the dumped text checks the
// order of an event's fields as well as their values. A missing event becomes "none", which makes
// the comparison fail readably instead of dereferencing an empty optional.
QString dumped(const std::optional<nlohmann::ordered_json>& json) {
    return json ? QString::fromStdString(json->dump()) : QStringLiteral("none");
}

// Rethrows the stored exception to read the audio end it carries; any other exception type gives
// nullopt, so a comparison with 100 also checks the type. The pointer must not be null, because
// std::rethrow_exception requires a real exception.
std::optional<double> endOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const AudioExtractionEnded& ended) {
        return ended.end();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Each test that extracts builds its own Rig, so a variant, demuxer or audio end learnt in one
// test or data row cannot affect the next. Within a test, order matters: the later requests depend
// on what the first one taught the extractor.
class TestRemoteExtractionFallbacks : public QObject {
    Q_OBJECT

private slots:
    void highestVariantAddresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("highest");
        QTest::newRow("gateway playlist") << kPlaylist << true << kPlaylist + "&variant=highest";
        // The suffix is matched without regard to case and localhost counts as loopback. With no
        // query present the variant starts one with "?".
        QTest::newRow("upper-case name") << "http://localhost:9/s/a/M.M3U8" << true
                                         << "http://localhost:9/s/a/M.M3U8?variant=highest";
        // An existing variant is removed, not left beside the new one. The other parameters stay,
        // so t=1 moves to the front and variant=highest ends the address.
        QTest::newRow("lowest variant asked") << "http://127.0.0.1:9/s/a/m.m3u8?variant=lowest&t=1" << true
                                              << "http://127.0.0.1:9/s/a/m.m3u8?t=1&variant=highest";
        // An address already at the highest variant must be refused, or a failed retry could lead
        // to another retry of the same address. The expected address is empty in the refused rows
        // because it is not compared there.
        QTest::newRow("already highest") << "http://127.0.0.1:9/s/a/m.m3u8?variant=highest" << false << QString();
        QTest::newRow("not a playlist") << "http://127.0.0.1:9/s/a/m.mp4" << false << QString();
        QTest::newRow("not the gateway") << "https://127.0.0.1:9/s/a/m.m3u8" << false << QString();
        QTest::newRow("local playlist") << "/media/m.m3u8" << false << QString();
    }
    void highestVariantAddresses() {
        QFETCH(QString, url);
        QFETCH(bool, retry);
        QFETCH(QString, highest);
        QCOMPARE(AudioExtractor::_canFallbackHighestVariant(url), retry);
        if (retry)
            QCOMPARE(AudioExtractor::_withHighestVariant(url), highest);
    }

    // A playlist whose capture writes nothing is read once more at its
    // highest variant; after that success, the same playlist opens there at once.
    void variantRetryIsRemembered() {
        Rig rig;
        // Finishing without any PCM is what makes the first attempt count as missing_pcm. Only the
        // highest variant yields audio, so a successful result proves that the retry took place.
        rig.script = [](FakeSession& s) {
            if (s.opened.contains("variant=highest"))
                s.writePcm(bytesOf(1));
            s.finish();
        };
        auto first = rig.extract(kPlaylist, AudioSpan{12, 42.5});
        OV_AWAIT_VALUE(samples, first);
        // The player delivers 1 s for a span of 30.5 s and the request still succeeds: a short
        // capture is accepted here, and only an empty one causes the retry.
        QCOMPARE(samples.size(), std::size_t(16000));
        QCOMPARE(rig.sessions.size(), std::size_t(2));
        QCOMPARE(rig.sessions[0]->opened, kPlaylist);
        QCOMPARE(rig.sessions[1]->opened, kPlaylist + "&variant=highest");
        // extractMs is exactly 0 because time comes from the fake clock, which this test never
        // advances.
        QCOMPARE(dumped(rig.event("extract_variant_fallback")),
                 QString(R"({"start":12.0,"end":42.5,"extractStage":"read_pcm","extractReason":"missing_pcm","extractMs":0})"));

        // Only t differs from the first address, so the remembered variant must not be tied to
        // that parameter. Exactly one more session shows that the plain address was not tried
        // first.
        auto second = rig.extract(QString(kPlaylist).replace("t=1", "t=2"), AudioSpan{42, 72.5});
        OV_AWAIT_VALUE(again, second);
        Q_UNUSED(again);
        QCOMPARE(rig.sessions.size(), std::size_t(3));
        QVERIFY(rig.sessions[2]->opened.endsWith("t=2&variant=highest"));
        QCOMPARE(rig.eventNames().count("extract_variant_fallback"), 1);
        QVERIFY(!rig.extractor->extractHolder());
    }

    // A file that the forced demuxer cannot read is captured again with the
    // player's own choice; that file (same size and time) never forces it again.
    void demuxerRetryIsRemembered() {
        Rig rig;
        rig.script = [](FakeSession& s) {
            // The error alone ends this capture, without finish(), so the reported reason is
            // native_error at the drain stage and not missing PCM. The player's own choice of
            // demuxer falls through to the writing branch.
            if (s.property("demuxer") == "lavf") {
                say(s, "file", "error", "Failed to recognize file format.");
                return;
            }
            s.writePcm(bytesOf(1));
            s.finish();
        };
        const QString file = rig.userFile();
        auto first = rig.extract(file, AudioSpan{12, 42.5});
        OV_AWAIT_VALUE(samples, first);
        QCOMPARE(samples.size(), std::size_t(16000));
        QCOMPARE(rig.sessions.size(), std::size_t(2));
        QCOMPARE(rig.sessions[1]->opened, file);
        QCOMPARE(dumped(rig.event("extract_demuxer_fallback")),
                 QString(R"({"start":12.0,"end":42.5,"extractStage":"drain","extractReason":"native_error","extractMs":0})"));

        auto second = rig.extract(file, AudioSpan{42, 72.5});
        OV_AWAIT_VALUE(again, second);
        Q_UNUSED(again);
        QCOMPARE(rig.sessions.size(), std::size_t(3));
        // An empty property means that no demuxer was forced on this session. With the total at 3,
        // the request went straight to the player's own choice.
        QVERIFY(rig.sessions[2]->property("demuxer").isEmpty());

        // A replaced file is a new file.
        QFile f(file);
        // Appending changes the size, so the file is recognised as new even if its modification
        // time is too coarse to differ.
        QVERIFY(f.open(QIODevice::Append));
        f.write("more");
        f.close();
        auto third = rig.extract(file, AudioSpan{42, 72.5});
        OV_AWAIT_VALUE(replaced, third);
        Q_UNUSED(replaced);
        // Session 3 is the first attempt of the third request and forces the demuxer again. It
        // fails as before, which explains the second fallback event.
        QCOMPARE(rig.sessions[3]->property("demuxer"), QString("lavf"));
        QCOMPARE(rig.eventNames().count("extract_demuxer_fallback"), 2);
    }

    // A 100 s file asked for 120-150 s: the decode from the start finds where
    // its audio ends, and the next span past that end fails at once.
    void audioEndIsLearnt() {
        Rig rig;
        // A start of "none" marks the decode from the beginning. The normal capture seeks to 120 s
        // and gets an empty file, while the decode gets 100 s of audio, and that length is the end
        // that is learnt.
        rig.script = [](FakeSession& s) {
            // A seek past the audio leaves an empty file.
            s.writePcm(s.property("start") == "none" ? bytesOf(100) : 0);
            s.finish();
        };
        const QString file = rig.userFile();
        auto first = rig.extract(file, AudioSpan{120, 150});
        const auto failure = failureOf(first);
        QCOMPARE(endOf(failure), std::optional<double>(100));
        QCOMPARE(rig.sessions.size(), std::size_t(2));
        // The decode starts at 0 but still stops at the end of the requested span, so it costs 150
        // s of decoding at most. It is a second session with the demuxer still forced, not a
        // demuxer fallback.
        QCOMPARE(rig.sessions[1]->property("end"), QString("150.000"));
        QCOMPARE(rig.sessions[1]->property("demuxer"), QString("lavf"));
        QCOMPARE(dumped(rig.event("extract_sequential")), QString(R"({"start":120.0,"end":150.0})"));
        QCOMPARE(dumped(rig.event("extract_audio_end")), QString(R"({"start":120.0,"at":100.0})"));
        QCOMPARE(rig.failures.size(), std::size_t(1));
        QVERIFY2(rig.failures[0].causeCode.endsWith("_seqend"), qPrintable(rig.failures[0].causeCode));
        QCOMPARE(reasonValue(rig.failures[0].reason), QString("short_pcm"));
        QVERIFY(!rig.extractor->extractHolder());

        auto second = rig.extract(file, AudioSpan{130, 160});
        QCOMPARE(endOf(failureOf(second)), std::optional<double>(100));
        // The second request still runs its normal capture, hence the third session. Only when
        // that comes back empty does the known end of 100 s answer for the span from 130 s,
        // without another decode from the start.
        QCOMPARE(rig.sessions.size(), std::size_t(3));
        QCOMPARE(rig.eventNames().count("extract_sequential"), 1);
        QCOMPARE(rig.failures.size(), std::size_t(2));
        QVERIFY2(rig.failures[1].causeCode.endsWith("_seqknown"), qPrintable(rig.failures[1].causeCode));
    }

    // What a decode from the start makes of the file, and whether a later
    // request on it tries again.
    void sequentialOutcomes_data() {
        QTest::addColumn<double>("start");
        QTest::addColumn<QString>("decode");   // what the player does when decoding from 0
        QTest::addColumn<QString>("outcome");  // "recovered" or the cause's last word
        QTest::addColumn<bool>("triesAgain");
        QTest::newRow("recovered") << 120.0 << "whole" << "recovered" << true;
        QTest::newRow("decoder errors") << 120.0 << "errors" << "seqdec" << false;
        QTest::newRow("decode fails") << 120.0 << "fails" << "seqfail" << false;
        // A span starting at 0 has already been read from the beginning, so a decode from the
        // start could add nothing. Its triesAgain value is true only to leave out the check for
        // the skip cause, as no decode is ever made.
        QTest::newRow("span from 0") << 0.0 << "whole" << "d0_eof" << true;
    }
    void sequentialOutcomes() {
        QFETCH(double, start);
        QFETCH(QString, decode);
        QFETCH(QString, outcome);
        QFETCH(bool, triesAgain);
        Rig rig;
        int decodes = 0;
        rig.script = [&](FakeSession& s) {
            // Leaves an empty file for a seeking capture, and for every capture in the row that
            // starts at 0, where the start property cannot tell the two kinds apart. The decode
            // counter therefore goes up only for real decodes from the start.
            if (s.property("start") != "none" || start == 0) {
                s.writePcm(0);
                s.finish();
                return;
            }
            ++decodes;
            if (decode == "fails") {
                say(s, "stream", "error", "Read error");
                return;
            }
            // The decoder error does not stop the player, which goes on to write the full 150 s.
            // The request must fail all the same, so audio decoded with errors is not taken as a
            // recovery.
            if (decode == "errors")
                say(s, "ad", "error", "Invalid data found when processing input");
            s.writePcm(bytesOf(150));
            s.finish();
        };
        const QString file = rig.userFile();
        const AudioSpan span{start, start + 30};
        auto first = rig.extract(file, span);
        const auto settled = settle(first);
        if (outcome == "recovered") {
            QVERIFY(settled.value);
            QCOMPARE(settled.value->size(), std::size_t(480000));
            // The fake audio is a ramp in which sample i holds i + 1, wrapped to 16 bits. The span
            // starts at 120 s, sample 1920000, so the value is 1920001 - 1900544 = 19457. A cut
            // one sample off would show here.
            QCOMPARE(settled.value->front(), std::int16_t(1920000 + 1 - 65536 * 29));
            QCOMPARE(dumped(rig.event("extract_recovered")), QString(R"({"start":120.0,"samples":480000})"));
            QVERIFY(rig.failures.empty());
        } else {
            QVERIFY(settled.error);
            // The caller sees the error of the first, empty capture, even when the decode failed
            // with its own read error. What the decode found appears only in the end of the cause
            // code.
            QCOMPARE(messageOf(settled.error), QString("no pcm written"));
            QCOMPARE(rig.failures.size(), std::size_t(1));
            QVERIFY2(rig.failures[0].causeCode.endsWith(outcome), qPrintable(rig.failures[0].causeCode));
        }
        QCOMPARE(decodes, start > 0 ? 1 : 0);
        QCOMPARE(bool(rig.event("extract_sequential")), start > 0);

        // A later request on the same file decodes from the start again only
        // when that was not found pointless.
        auto second = rig.extract(file, span);
        settle(second);
        // Counts over both requests: 2 after a recovery, since the file proved worth decoding; 1
        // after a decode that failed or had errors, since the second request skips it; 0 for the
        // span from 0.
        QCOMPARE(decodes, start == 0 ? 0 : triesAgain ? 2 : 1);
        if (!triesAgain)
            QVERIFY2(rig.failures.back().causeCode.endsWith("_seqskip"), qPrintable(rig.failures.back().causeCode));
    }

    // Planned captures of the pieces of a discontinuous playlist, and what a
    // failure of the plan leads to.
    void plannedPieces_data() {
        QTest::addColumn<QString>("pieces");  // per piece: w(rote audio), e(mpty), x (native error), h(ang)
        QTest::addColumn<QString>("outcome");  // "joined", "direct", "timeout"
        QTest::newRow("both pieces") << "ww" << "joined";
        QTest::newRow("first piece empty") << "ew" << "joined";
        QTest::newRow("native error demotes") << "xw" << "direct";
        QTest::newRow("every piece empty demotes") << "ee" << "direct";
        QTest::newRow("time-out is not demoted") << "hw" << "timeout";
    }
    void plannedPieces() {
        QFETCH(QString, pieces);
        QFETCH(QString, outcome);
        FakeMediaServer server;
        server.serveBytes(QStringLiteral("/p/d.m3u8"), discontinuousPlaylist());
        // Each segment is filled with its own number, so the bodies differ from one another. The
        // audio does not come from these bytes: the scripted players write it.
        for (int i = 0; i < 10; ++i)
            server.serveBytes(QStringLiteral("/p/seg%1.ts").arg(i), QByteArray(188, char(i)));
        Rig rig(true);
        int pieceIndex = 0;
        // The empty session list picks out the first session, so only the first piece hangs while
        // it is being set up. The timeout row then expects the failure at the setup stage.
        rig.setup = [&](FakeSession& s) {
            if (pieces.startsWith('h') && rig.sessions.empty())
                s.hangOn << QStringLiteral("vid");
        };
        rig.script = [&](FakeSession& s) {
            if (!isPiece(s)) {  // the direct capture
                s.writePcm(bytesOf(20));
                s.finish();
                return;
            }
            // Takes one letter for each piece capture, in the order the captures run. This relies
            // on the pieces being captured in playlist order and each only once; a repeated
            // capture would use up the next piece's letter.
            const QChar what = pieces[pieceIndex++];
            if (what == 'x') {
                say(s, "file", "error", "Failed to open");
                return;
            }
            if (what == 'w')
                s.writePcm(bytesOf(10));
            s.finish();
        };
        const QString url = server.baseUrl() + "/p/d.m3u8";
        auto task = rig.extract(url, AudioSpan{40, 60});
        if (outcome == "timeout") {
            // The session must exist before the clock moves, so that the time-out hits a capture
            // already under way. Advancing by 30 s gives the extractMs of 30000 that is checked
            // below.
            QTRY_VERIFY(!rig.sessions.empty());
            QCoreApplication::processEvents();
            rig.clock.advance(30s);
        }
        const auto settled = settle(task);
        // Checked for every outcome, so the temporary piece and PCM files must be gone after a
        // failure or a demotion as well as after a success.
        const QStringList left =
            QDir(rig.scratch.path()).entryList({QStringLiteral("ov-seq-*"), QStringLiteral("ov-pcm-*")}, QDir::Files);
        QCOMPARE(left, QStringList());
        // The first route is the planned one even in the rows that end up direct, which shows that
        // the direct capture was a fallback and not the initial choice.
        QCOMPARE(rig.routes.first().value("route"), QVariant(QStringLiteral("sequences")));
        QCOMPARE(rig.routes.first().value("pieces"), QVariant(2));
        QVERIFY(!rig.extractor->extractHolder());
        // Taken only after the task has settled, because a failed plan may replace this entry. A
        // joined or timed-out request leaves the sequences in place, so the next request can plan
        // again; a demotion stores the direct route.
        const auto& cached = rig.planner->_cache().front().second;

        if (outcome == "joined") {
            QVERIFY2(settled.value, qPrintable(describe(settled.error)));
            const auto& samples = *settled.value;
            // 20 s at 16000 samples a second. An empty piece must still fill its 10 s with zeros,
            // or the second piece would start too early.
            QCOMPARE(samples.size(), std::size_t(320000));
            // Piece 1 holds playlist time 40-50 s at 10-20 s of its file.
            QCOMPARE(rig.sessions[0]->property("start"), QString("10.000"));
            QCOMPARE(rig.sessions[0]->property("end"), QString("20.000"));
            // The second piece's file begins at the discontinuity, 50 s, which is exactly where
            // its share of the span starts, so no seek is needed.
            QCOMPARE(rig.sessions[1]->property("start"), QString("none"));
            QCOMPARE(samples[0], std::int16_t(pieces[0] == 'w' ? 1 : 0));
            // The last sample of the first piece: 160000 wrapped to 16 bits is 160000 - 131072 =
            // 28928. The next sample is 1 again, because the second piece comes from a session of
            // its own with a new ramp.
            QCOMPARE(samples[159999], std::int16_t(pieces[0] == 'w' ? 160000 - 131072 : 0));
            QCOMPARE(samples[160000], std::int16_t(1));
            QVERIFY(std::holds_alternative<remote_detail::_Sequences>(cached));
            QVERIFY(!rig.event("extract_route"));
        } else if (outcome == "direct") {
            QVERIFY2(settled.value, qPrintable(describe(settled.error)));
            QCOMPARE(settled.value->size(), std::size_t(320000));
            QCOMPARE(rig.sessions.back()->opened, url);
            const auto route = rig.event("extract_route");
            QVERIFY(route);
            const auto text = [&](const char* key) { return QString::fromStdString(route->value(key, "")); };
            QCOMPARE(text("route"), QString("direct"));
            QCOMPARE(text("check"), QString("local_failed"));
            // With one empty piece the gap is filled with silence, but when both are empty the
            // plan counts as failed for missing PCM. Otherwise the caller would receive 20 s of
            // silence as a success.
            QCOMPARE(text("extractReason"), QString(pieces == "ee" ? "missing_pcm" : "native_error"));
            QVERIFY(std::holds_alternative<remote_detail::_Direct>(cached));
            // A demotion that ends well is reported only as a route change; the failure event is
            // kept for requests that fail.
            QVERIFY(!rig.event("extract_failure"));
        } else {
            QCOMPARE(messageOf(settled.error), QString("extract timeout"));
            QCOMPARE(rig.sessions.size(), std::size_t(1));
            QVERIFY(!rig.event("extract_route"));
            QCOMPARE(dumped(rig.event("extract_failure")),
                     QString(R"({"extractStage":"setup","extractReason":"timeout","extractMs":30000})"));
            QVERIFY(std::holds_alternative<remote_detail::_Sequences>(cached));
        }
    }

    // The caller gives up while the variant retry runs: a cancellation, with
    // no failure report.
    void cancelDuringRetry() {
        Rig rig;
        bool cancel = false;
        // The first session finishes empty to start the retry. The retry sets the flag and never
        // finishes, so it is still running when the caller gives up.
        rig.script = [&](FakeSession& s) {
            if (s.opened.contains("variant=highest"))
                cancel = true;
            else
                s.finish();
        };
        // The callback holds a reference to the local flag, so the flag must outlive the task.
        auto task = rig.extract(kPlaylist, AudioSpan{12, 42.5}, [&cancel] { return cancel; });
        QTRY_COMPARE(rig.sessions.size(), std::size_t(2));
        QTRY_VERIFY(cancel);
        // Moves the fake clock so that the waiting retry can notice the flag. The step is far
        // below the 30 s that ends a hung capture in plannedPieces, so the result cannot be a
        // time-out.
        rig.clock.advance(300ms);
        QVERIFY(is<AudioExtractionCancelled>(failureOf(task)));
        QVERIFY(rig.event("extract_variant_fallback"));
        QVERIFY(!rig.event("extract_failure"));
        QVERIFY(rig.failures.empty());
        QVERIFY(!rig.extractor->extractHolder());
    }
};

// The test class is declared with Q_OBJECT in a .cpp file, so the generated .moc has to be
// included here, after the full class definition, or its meta-object code would be missing at link
// time.
OV_TEST_MAIN(TestRemoteExtractionFallbacks)
#include "test_remote_extraction_fallbacks.moc"
