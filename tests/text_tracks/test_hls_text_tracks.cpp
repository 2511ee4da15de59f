// WebVTT renditions of HLS streams: ranking the master playlist's entries,
// segments and their timestamp maps, the merge on one timeline, and whole
// readings from a loopback folder server (an ffmpeg-made VOD, copies edited
// here, and the same folder through the media gateway).

#include "app/captions/tracks/hls_text_tracks.h"
#include "app/captions/tracks/track_material.h"
#include "app/core/base/value_errors.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>

#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Folder = QHash<QString, QByteArray>;

namespace {

// Flattens cues to "start-end text" joined by "|", so a single string comparison checks times,
// order and text at once. No cues give an empty string.
QString cuesText(const std::vector<TimedText>& cues) {
    QStringList out;
    for (const TimedText& c : cues) out << QStringLiteral("%1-%2 %3").arg(c.startMs).arg(c.endMs).arg(c.text);
    return out.join(QLatin1Char('|'));
}

// Writes milliseconds as a WebVTT time: 3,723,004 becomes 01:02:03.004. Minutes and seconds wrap
// at 60 while hours keep growing past two digits. Callers pass values of zero or more, because a
// negative one would put a minus sign inside the fields.
QString stamp(std::int64_t ms) {
    return QStringLiteral("%1:%2:%3.%4")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// Builds a WebVTT file with the timestamp map, if given, directly under the header, where it still
// belongs to the header block.
QByteArray vtt(const QList<TimedText>& cues, const QByteArray& map = {}) {
    QByteArray out = "WEBVTT\n";
    if (!map.isEmpty()) out += "X-TIMESTAMP-MAP=" + map + "\n";
    // The newline in front of each cue makes the blank line that closes the header or the cue
    // before it; without it the time line would be read as part of that block.
    for (const TimedText& c : cues)
        out += "\n" + (stamp(c.startMs) + QStringLiteral(" --> ") + stamp(c.endMs)).toLatin1() + "\n" + c.text.toUtf8() + "\n";
    return out;
}

// Each segment gets its own EXTINF line. `extra` goes in front of the segments and has to bring
// its own line ends. With `ended` false the end tag is left out, which is what makes a playlist
// live.
QByteArray mediaPlaylist(const QStringList& segments, const QByteArray& extra = {}, bool ended = true) {
    QByteArray out = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n" + extra;
    for (const QString& s : segments) out += "#EXTINF:10.0,\n" + s.toUtf8() + "\n";
    if (ended) out += "#EXT-X-ENDLIST\n";
    return out;
}

// Each entry is the tail of an attribute list, so a test writes just the attributes it is about.
// All entries share group "s", which the one video variant refers to.
QByteArray masterOf(const QList<QByteArray>& media) {
    QByteArray out = "#EXTM3U\n";
    for (const QByteArray& m : media) out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\"," + m + "\n";
    return out + "#EXT-X-STREAM-INF:BANDWIDTH=1000,SUBTITLES=\"s\"\nvideo.m3u8\n";
}

// A folder of texts on a loopback server, under "/hls/".
class FolderServer {
public:
    // The handler looks names up when a request arrives, so a test may fill or change `files` and
    // `delays` after building the server. The five characters cut from the path are "/hls/":
    // "/hls/r.m3u8" is looked up as "r.m3u8".
    FolderServer() {
        _service.routePrefix("GET", QStringLiteral("/hls/")).call([this](const HttpServerRequest& request) {
            const auto it = files.constFind(request.path.mid(5));
            // Leaving a name out of `files` is how the tests make one rendition fail with an HTTP
            // error.
            if (it == files.constEnd()) return FakeAnswer::status(404);
            FakeAnswer answer = FakeAnswer::from(rangedResponse(request, *it));
            const auto delay = delays.constFind(request.path.mid(5));
            return delay == delays.constEnd() ? answer : answer.after(*delay);
        });
    }
    QUrl url(const QString& name) const { return _service.url(QStringLiteral("/hls/") + name); }
    int count(const QString& name) const { return _service.count(QStringLiteral("/hls/") + name); }
    FakeService& service() { return _service; }

    // Bodies by name relative to "/hls/". The query is not part of the key, so an address with
    // added parameters finds the same file.
    QHash<QString, QByteArray> files;
    // How long the answer for a name is held back; names without an entry are answered at once.
    QHash<QString, std::chrono::milliseconds> delays;

private:
    // Declared last so that it is destroyed first: its handler reads `files` and `delays` through
    // `this`.
    FakeService _service;
};

// Records the marks a reading reports, in order. The sink holds `this`, so the object has to stay
// in place and outlive the reading that uses it.
struct Marks {
    QList<std::pair<QString, Json>> list;
    TextTrackMark sink() {
        return [this](const QString& name, const Json& props) { list.append({name, props}); };
    }
    // Picks the error names of failed "hls_text_track" marks, oldest first. A mark without "ok"
    // counts as a success, and a failed one without "error" gives an empty string, so it still
    // shows up in the comparison.
    QStringList errors() const {
        QStringList out;
        for (const auto& [name, props] : list)
            if (name == QLatin1String("hls_text_track") && !props.value("ok", true))
                out << QString::fromStdString(props.value("error", std::string()));
        return out;
    }
};

// The deadline is an absolute time on the given clock, so `after` of 0 makes one that has already
// passed. Only the clock's address is kept, so the clock has to outlive the reading. The default
// leaves ten minutes, enough that tests not about deadlines never meet one.
HlsTextReading readingFor(Clock& clock = Clock::system(), qint64 after = 600'000) {
    HlsTextReading reading;
    reading.clock = &clock;
    reading.deadlineMs = clock.nowMs() + after;
    return reading;
}

// Runs a whole reading to its end and passes its exceptions on to the test. `duration` is the
// media length in seconds; the default of two hours keeps the short cues of most tests well inside
// it.
std::vector<EmbeddedTextTrack> readTracks(const QUrl& master, Marks& marks, double duration = 7200,
                                          std::optional<QString> preferred = {}, HlsTextReading reading = readingFor()) {
    return waitForOrThrow(readHlsTextTracks(master, reading, marks.sink(), std::move(preferred), duration));
}

// One rendition becomes "address language name-length default", with "-" for a missing language or
// name. The length stands in for the name so that the rows about 80 and 81 characters stay
// readable.
QString describe(const std::vector<HlsSubtitleRendition>& renditions) {
    QStringList out;
    for (const HlsSubtitleRendition& r : renditions)
        out << QStringLiteral("%1 %2 %3 %4")
                   .arg(r.uri.toString(), r.language.value_or(QStringLiteral("-")),
                        r.name ? QString::number(r.name->size()) : QStringLiteral("-"))
                   .arg(int(r.isDefault));
    return out.join(QLatin1Char('|'));
}

// Runs in `dir`, so the relative names in the arguments are read and written there. A failure
// prints the command and its error output, as the caller sees only false.
bool ffmpeg(const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + args);
    // waitForFinished is also false when the program never started, so a missing executable ends
    // here as well as one that runs for over three minutes.
    if (!p.waitForFinished(180000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << "ffmpeg" << args.join(QLatin1Char(' ')) << p.readAllStandardError();
        return false;
    }
    return true;
}

// The rendition at `address`, read into `out`.
QCoro::Task<> readRenditionInto(QUrl address, std::optional<std::vector<TimedText>>* out) {
    *out = co_await readHlsVttRendition(std::move(address), readingFor());
}

}  // namespace

// Qt Test runs every private slot as a test, except that a slot ending in "_data" fills the table
// whose rows the slot of the same name then goes through one by one.
class TestHlsTextTracks : public QObject {
    Q_OBJECT
private slots:
    void renditions_data() {
        QTest::addColumn<QByteArray>("playlist");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("expected");
        // No entry equals pt-BR, but "pt" shares its primary subtag, and that outweighs
        // DEFAULT=YES on the English entry.
        QTest::newRow("pt-BR ranks pt over the English default")
            << masterOf({"LANGUAGE=\"en\",DEFAULT=YES,URI=\"en.m3u8\"", "LANGUAGE=\"pt\",URI=\"pt.m3u8\""})
            << "pt-BR" << "http://h/v/pt.m3u8 pt - 0|http://h/v/en.m3u8 en - 1";
        // Case and the choice of "_" or "-" make no difference: "pt_BR" matches "pt-br" exactly,
        // which lifts the second entry over the first.
        QTest::newRow("exact language before its primary subtag")
            << masterOf({"LANGUAGE=\"por\",URI=\"a.m3u8\"", "LANGUAGE=\"pt-br\",URI=\"b.m3u8\""}) << "pt_BR"
            << "http://h/v/b.m3u8 pt-br - 0|http://h/v/a.m3u8 por - 0";
        // Two addresses that differ only after "#" count as one, and the first is kept with its
        // fragment. The forced entry, the empty URI, the audio entry and the entry without a URI
        // all fall away, leaving one of six.
        QTest::newRow("fragment duplicates, forced, audio and no URI")
            << masterOf({"URI=\"a.m3u8#x\"", "URI=\"a.m3u8#y\"", "FORCED=YES,URI=\"f.m3u8\"", "URI=\"\""})
                   + "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio.m3u8\"\n#EXT-X-MEDIA:TYPE=SUBTITLES\n"
            << "" << "http://h/v/a.m3u8#x - - 0";
        // The default entry moves to the front and the others keep their order, giving 3, 1, 2, 4.
        // The cut to four comes after the ranking, so it is 5 that drops out.
        QTest::newRow("five kept as four, playlist order within a rank")
            << masterOf({"URI=\"1.m3u8\"", "URI=\"2.m3u8\"", "DEFAULT=YES,URI=\"3.m3u8\"", "URI=\"4.m3u8\"",
                         "URI=\"5.m3u8\""})
            << "" << "http://h/v/3.m3u8 - - 1|http://h/v/1.m3u8 - - 0|http://h/v/2.m3u8 - - 0|http://h/v/4.m3u8 - - 0";
        // An over-long name costs the rendition its name, not its place in the list.
        QTest::newRow("names of 80 kept, 81 dropped")
            << masterOf({"NAME=\"" + QByteArray(80, 'n') + "\",URI=\"a.m3u8\"",
                         "NAME=\"" + QByteArray(81, 'n') + "\",URI=\"b.m3u8\""})
            << "" << "http://h/v/a.m3u8 - 80 0|http://h/v/b.m3u8 - - 0";
        // The last of a repeated attribute wins, so /abs/b.m3u8 is used and resolved against the
        // host. The ftp address is dropped, a quoted "YES" still counts as default and an unquoted
        // URI is accepted. Nothing matches "en", so the default leads. The CRLF line ends must not
        // stick to any value.
        QTest::newRow("resolution, schemes and later attributes")
            << masterOf({"URI=\"/abs/a.m3u8\",URI=\"/abs/b.m3u8\"", "URI=\"ftp://h/c.m3u8\"",
                         "URI=\"https://o/d.m3u8\",DEFAULT=\"YES\"", "URI=e.m3u8,LANGUAGE=\"und\""})
                   .replace("\n", "\r\n")
            << "en" << "https://o/d.m3u8 - - 1|http://h/abs/b.m3u8 - - 0|http://h/v/e.m3u8 und - 0";
    }
    void renditions() {
        QFETCH(QByteArray, playlist);
        QFETCH(QString, preferred);
        QFETCH(QString, expected);
        // An empty column stands for a viewer with no preferred language, which the function takes
        // as nullopt rather than as an empty tag.
        const std::optional<QString> language = preferred.isEmpty() ? std::nullopt : std::optional(preferred);
        QCOMPARE(describe(hlsSubtitleRenditions(QString::fromUtf8(playlist), QUrl(QStringLiteral("http://h/v/master.m3u8")),
                                                language)),
                 expected);
    }

    // Expected values read "offset:cues", with "none" when the segment has no timestamp map, or
    // "!" and the error's message when parsing throws.
    void segments_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("header only") << "WEBVTT\n" << "none:";
        QTest::newRow("bare header") << "WEBVTT" << "none:";
        QTest::newRow("BOM, CRLF, no map") << "\uFEFFWEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\nHi\r\n" << "none:1000-2000 Hi";
        // MPEGTS counts 90 ticks to the millisecond, so 900000 is 10000 ms; less a LOCAL of 0 the
        // offset is 10000. The cue keeps its own times, as shifting is left to the merge.
        QTest::newRow("map of 10 s")
            << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nA\n"
            << "10000:1000-2000 A";
        // The offset is MPEGTS time less LOCAL time: 10000 - 5000 = 5000. The two keys may come in
        // either order with spaces around them.
        QTest::newRow("map without hours, keys trimmed and reordered")
            << "WEBVTT\r\nX-TIMESTAMP-MAP= LOCAL : 00:05.000 , MPEGTS : 900000 \r\n" << "5000:";
        // A LOCAL time later than the MPEGTS time gives a negative offset, here 0 - 3600000, and
        // that is accepted.
        QTest::newRow("map with hours") << "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:1:00:00.000,MPEGTS:0\n" << "-3600000:";
        // 90 ticks make 1 ms. The second map line would be an error if it were read, yet it
        // neither fails the segment nor turns up in the cue text.
        QTest::newRow("first map wins, every map line blanked")
            << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90,LOCAL:00:00.000\n\n00:01.000 --> 00:02.000\nA\n\n"
               "X-TIMESTAMP-MAP=junk\n"
            << "1:1000-2000 A";
        QTest::newRow("negative MPEGTS") << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:-1,LOCAL:00:00.000\n" << "!segment_timestamp_map";
        QTest::newRow("no MPEGTS") << "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00.000\n" << "!segment_timestamp_map";
        QTest::newRow("one-digit minutes") << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:0:05.000\n" << "!segment_timestamp_map";
        // Hours too large for a 64-bit number have to be refused; wrapped round they would give a
        // plausible but wrong offset.
        QTest::newRow("absurd hours")
            << "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:99999999999999999999:00:00.000\n" << "!segment_timestamp_map";
        // The signature must end where the word does: "WEBVTT" alone passes above, one more letter
        // does not.
        QTest::newRow("not WebVTT") << "WEBVTTX\n" << "!segment_not_vtt";
        QTest::newRow("lone CR after the header") << "WEBVTT\r00:01.000 --> 00:02.000\rA" << "!segment_not_vtt";
        // A cue with an unreadable time line throws instead of being skipped, so a track cannot
        // lose a line unnoticed.
        QTest::newRow("bad cue fails the segment") << "WEBVTT\n\n00:01.000 --> nonsense\nA\n" << "!subtitle_cue_invalid";
    }
    void segments() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QString got;
        // Results and format errors go into the same string, so one column covers both. Any other
        // exception type leaves the slot and fails the row.
        try {
            const VttSegment s = parseVttSegment(text);
            got = (s.offsetMs ? QString::number(*s.offsetMs) : QStringLiteral("none")) + QLatin1Char(':') + cuesText(s.cues);
        } catch (const FormatError& e) {
            got = QLatin1Char('!') + e.message();
        }
        QCOMPARE(got, expected);
    }

    // Segments are parsed away from the UI thread: with every worker of the
    // pool held, the reading still waits once every segment has arrived, and
    // ends as soon as a worker is free.
    void segmentsAreParsedOnAWorker() {
        FolderServer server;
        server.files = {{"r.m3u8", mediaPlaylist({"0.vtt", "1.vtt"})},
                        {"0.vtt", vtt({TimedText{1000, 2000, QStringLiteral("one")}})},
                        {"1.vtt", vtt({TimedText{3000, 4000, QStringLiteral("two")}})}};
        QThreadPool& pool = *QThreadPool::globalInstance();
        const int workers = pool.maxThreadCount();
        // `busy` counts the workers that have started, and `hold` keeps them blocked until the
        // test gives out one permit for each.
        QSemaphore busy;
        QSemaphore hold;
        // A failing check returns from the slot early; the guard then still frees the workers,
        // which would otherwise block the shared pool for the tests that follow.
        auto release = qScopeGuard([&] { hold.release(workers); });
        for (int i = 0; i < workers; ++i)
            pool.start([&] {
                busy.release();
                hold.acquire();
            });
        // Waits until every worker is really occupied. With one still idle, a parse could slip
        // onto it and end the reading too soon.
        busy.acquire(workers);
        std::optional<std::vector<TimedText>> result;
        // The coroutine starts running at this call and writes through the pointer later, so
        // `result` is declared first and outlives it.
        QCoro::Task<> reading = readRenditionInto(server.url(QStringLiteral("r.m3u8")), &result);
        QTRY_VERIFY(server.count(QStringLiteral("0.vtt")) == 1 && server.count(QStringLiteral("1.vtt")) == 1);
        // The counts above show only that the segments were asked for. These 300 ms keep the event
        // loop turning so the bodies can arrive, and a parse on this thread would finish and be
        // noticed.
        QTest::qWait(300);
        // The state is noted while the workers are still held but checked only after they are
        // released, once the reading has been seen to end.
        const bool waited = !result.has_value();
        // The guard is switched off first so that the permits are not handed out twice.
        release.dismiss();
        hold.release(workers);
        QTRY_VERIFY(result.has_value());
        QVERIFY(waited);
        QCOMPARE(cuesText(*result), QStringLiteral("1000-2000 one|3000-4000 two"));
    }

    void merge() {
        const TimedText a{0, 1000, QStringLiteral("a")};
        const TimedText edge{9000, 10000, QStringLiteral("edge")};
        // The first segment without a map stays put; the base is the first map.
        QCOMPARE(cuesText(mergeVttSegments({VttSegment{{a}, std::nullopt}, VttSegment{{edge}, 10000},
                                            VttSegment{{TimedText{0, 500, QStringLiteral("b")}, edge}, 20000}})),
                 QStringLiteral("0-1000 a|9000-10000 edge|10000-10500 b|19000-20000 edge"));
        // A cue both segments repeat at the same place occurs once; sorted by start, then end.
        QCOMPARE(cuesText(mergeVttSegments({VttSegment{{edge, TimedText{9000, 9500, QStringLiteral("x")}}, 0},
                                            VttSegment{{edge}, 0}})),
                 QStringLiteral("9000-9500 x|9000-10000 edge"));
        // Shifts over 24 h in either direction count as none.
        QCOMPARE(cuesText(mergeVttSegments({VttSegment{{a}, 0}, VttSegment{{a}, 86'400'001},
                                            VttSegment{{edge}, -86'400'001}, VttSegment{{edge}, 86'400'000}})),
                 QStringLiteral("0-1000 a|9000-10000 edge|86409000-86410000 edge"));
        QCOMPARE(mergeVttSegments({}), std::vector<TimedText>());
        // Times the parser reads up to the 64-bit limit stop there when shifted
        // (the track check refuses them) instead of wrapping round to the start.
        const std::int64_t max = std::numeric_limits<std::int64_t>::max();
        // max - 1000 and max - 1 both pass the limit once 86,400,000 is added, so start and end
        // are both held at max.
        QCOMPARE(cuesText(mergeVttSegments(
                     {VttSegment{{a}, 0},
                      VttSegment{{TimedText{max - 1000, max - 1, QStringLiteral("late")}}, 86'400'000}})),
                 QStringLiteral("0-1000 a|%1-%1 late").arg(max));
    }

    // Expected values are the resolved segment addresses joined by "|", or "!" and the error's
    // message.
    void playlistWalk_data() {
        QTest::addColumn<QByteArray>("playlist");
        QTest::addColumn<QString>("expected");
        // A byte order mark and a blank line may come before #EXTM3U. stray.vtt has no EXTINF in
        // front of it and is skipped, while a tag and an empty line between EXTINF and a.vtt do
        // not cancel the announcement. Spaces around the address are trimmed.
        QTest::newRow("announced lines only") << QByteArray("\xEF\xBB\xBF \n#EXTM3U\n#EXT-X-TARGETDURATION:10\nstray.vtt\n"
                                                            "#EXTINF:10,\n#EXT-X-PROGRAM-DATE-TIME:x\n\n a.vtt \n"
                                                            "#EXTINF:10,\nhttp://o/b.vtt?x=1\n#EXT-X-ENDLIST\n")
                                              << "http://h/r/a.vtt|http://o/b.vtt?x=1";
        // #EXTM3U has to be the first line with content; finding it further down is not enough.
        QTest::newRow("not HLS") << QByteArray("WEBVTT\n#EXTM3U\n#EXT-X-ENDLIST") << "!rendition_not_hls";
        QTest::newRow("live") << mediaPlaylist({QStringLiteral("a.vtt")}, {}, false) << "!rendition_live";
        QTest::newRow("map") << mediaPlaylist({QStringLiteral("a.vtt")}, "#EXT-X-MAP:URI=\"i.mp4\"\n") << "!rendition_unsupported";
        QTest::newRow("AES") << mediaPlaylist({QStringLiteral("a.vtt")}, "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n")
                             << "!rendition_unsupported";
        // An ended playlist without segments is valid at this level and gives an empty list. It is
        // the reading of the whole rendition that reports "rendition_empty".
        QTest::newRow("no segment") << mediaPlaylist({}) << "";
    }
    void playlistWalk() {
        QFETCH(QByteArray, playlist);
        QFETCH(QString, expected);
        QString got;
        try {
            QStringList urls;
            // The playlist's own address carries a query to show that it does not pass to the
            // segments: relative names lose it, absolute ones keep just their own.
            for (const QUrl& u : hlsVttSegmentAddresses(QString::fromUtf8(playlist), QUrl(QStringLiteral("http://h/r/s.m3u8?client=x"))))
                urls << u.toString();
            got = urls.join(QLatin1Char('|'));
        } catch (const FormatError& e) {
            got = QLatin1Char('!') + e.message();
        }
        QCOMPARE(got, expected);
    }

    // An ffmpeg HLS VOD with video, audio and a 40-cue subtitle group gives
    // one track of the 40 cues, read directly and through the media gateway.
    void ffmpegVod() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed (scripts/install-deps)");
        QTemporaryDir dir;
        {
            QFile srt(dir.filePath(QStringLiteral("subs.srt")));
            QVERIFY(srt.open(QIODevice::WriteOnly));
            // Cue i runs from 1000 + 3000i to 3500 + 3000i ms. The last, i = 39, ends at 120500,
            // inside the 125 s of media. SRT separates milliseconds with a comma, hence the
            // replacement.
            for (int i = 0; i < 40; ++i)
                srt.write(QStringLiteral("%1\n%2 --> %3\nCue number %1\n\n")
                              .arg(i + 1)
                              .arg(stamp(1000 + i * 3000).replace(QLatin1Char('.'), QLatin1Char(',')),
                                   stamp(3500 + i * 3000).replace(QLatin1Char('.'), QLatin1Char(',')))
                              .toUtf8());
        }
        const auto s = [](const char* text) { return QString::fromLatin1(text); };
        // A keyframe every 20 frames at 10 frames a second falls on every second second, so the
        // video can be cut at the 10 s segment length. The stream map ties video, audio and the
        // subtitle group into one variant.
        QVERIFY(ffmpeg({s("-f"), s("lavfi"), s("-i"), s("testsrc2=s=160x90:r=10:d=125"), s("-f"), s("lavfi"), s("-i"),
                        s("sine=d=125"), s("-i"), s("subs.srt"), s("-map"), s("0:v"), s("-map"), s("1:a"), s("-map"),
                        s("2:s"), s("-c:v"), s("libx264"), s("-preset"), s("ultrafast"), s("-g"), s("20"), s("-c:a"),
                        s("aac"), s("-c:s"), s("webvtt"), s("-f"), s("hls"), s("-hls_time"), s("10"),
                        s("-hls_playlist_type"), s("vod"), s("-master_pl_name"), s("master.m3u8"),
                        s("-var_stream_map"), s("v:0,a:0,s:0,sgroup:subs"), s("stream_%v.m3u8")},
                       dir.path()));
        FolderServer server;
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            server.files.insert(name, f.readAll());
        }
        // A failed comparison leaves only this lambda, not the test slot; the test is still
        // recorded as failed, but the lines after the call go on running.
        const auto check = [](const std::vector<EmbeddedTextTrack>& tracks) {
            QCOMPARE(tracks.size(), std::size_t(1));
            const EmbeddedTextTrack& track = tracks.front();
            QCOMPARE(track.id, std::int64_t(294912));
            QCOMPARE(track.isDefault, true);
            QCOMPARE(track.cues.size(), std::size_t(40));
            // The muxer may start the timeline a little late, so the offset is measured on the
            // first cue and allowed up to 2 s. Each further cue must show the same offset, which
            // catches drift or a jump between segments.
            const std::int64_t shift = track.cues.front().startMs - 1000;
            QVERIFY(shift >= 0 && shift < 2000);
            for (int i = 0; i < 40; ++i) {
                QCOMPARE(track.cues[i].text, QStringLiteral("Cue number %1").arg(i + 1));
                QCOMPARE(track.cues[i].startMs, 1000 + i * 3000 + shift);
                QCOMPARE(track.cues[i].endMs, 3500 + i * 3000 + shift);
            }
        };
        Marks marks;
        const std::vector<EmbeddedTextTrack> direct = readTracks(server.url(QStringLiteral("master.m3u8")), marks, 125);
        check(direct);
        QCOMPARE(marks.list.size(), 1);
        // The text comparison also fixes the order of the keys, which ordered_json keeps as they
        // were inserted.
        QCOMPARE(marks.list[0].second.dump(), std::string(R"({"ok":true,"cues":40,"lang":null,"renditions":1})"));
        // Reading subtitles must not download video, and the first subtitle segment is fetched
        // just once.
        QVERIFY(server.count(QStringLiteral("stream_00.ts")) == 0);
        QVERIFY(server.count(QStringLiteral("stream_00.vtt")) == 1);

        // The gateway serves the same folder under its own local address. The tracks have to equal
        // the direct reading in every field, so its rewriting of playlists may not change ids,
        // times or text.
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(server.url(QStringLiteral("master.m3u8")), RuntimePolicy());
        Marks gatewayMarks;
        QCOMPARE(readTracks(local, gatewayMarks, 125), direct);
    }

    // Copies edited by hand: what each change does to the one rendition.
    void editedRenditions_data() {
        // An outcome is the merged cues, or "!" and the one error expected in the marks.
        // `unfetched` names files the server must not have been asked for.
        QTest::addColumn<Folder>("files");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QStringList>("unfetched");
        const auto cue = [](std::int64_t start, const char* text) { return TimedText{start, start + 1000, QString::fromLatin1(text)}; };
        const QByteArray master = masterOf({"LANGUAGE=\"en\",URI=\"r.m3u8\""});
        // 0.vtt has offset 10000 and is the base. 1.vtt has 1800000 / 90 - 5000 = 15000, so its
        // cues move by 5000: edge from 4500 to 9500, where it meets the copy in 0.vtt and occurs
        // once, and two from 7000 to 12000. 2.vtt has neither cues nor a map and changes nothing.
        QHash<QString, QByteArray> mapped{
            {"master.m3u8", master},
            {"r.m3u8", mediaPlaylist({"0.vtt", "1.vtt", "2.vtt"})},
            {"0.vtt", vtt({cue(1000, "one"), cue(9500, "edge")}, "MPEGTS:900000,LOCAL:00:00:00.000")},
            {"1.vtt", vtt({cue(4500, "edge"), cue(7000, "two")}, "LOCAL:00:00:05.000,MPEGTS:1800000")},
            {"2.vtt", "WEBVTT\n"}};
        QTest::newRow("timestamp maps per segment") << mapped
                                                    << "1000-2000 one|9500-10500 edge|12000-13000 two" << QStringList();
        QHash<QString, QByteArray> live = mapped;
        live["r.m3u8"] = mediaPlaylist({"0.vtt"}, {}, false);
        QTest::newRow("no end tag") << live << "!rendition_live" << QStringList{"0.vtt"};
        QHash<QString, QByteArray> map = mapped;
        map["r.m3u8"] = mediaPlaylist({"0.vtt"}, "#EXT-X-MAP:URI=\"init.mp4\"\n");
        QTest::newRow("init map") << map << "!rendition_unsupported" << QStringList{"0.vtt"};
        QHash<QString, QByteArray> many = mapped;
        QStringList names;
        // The same name 3,001 times is enough, as the playlist's length alone must end the reading
        // before the first segment is requested.
        for (int i = 0; i < 3001; ++i) names << QStringLiteral("0.vtt");
        many["r.m3u8"] = mediaPlaylist(names);
        QTest::newRow("3,001 segments") << many << "!track_budget" << QStringList{"0.vtt"};
        QHash<QString, QByteArray> big = mapped;
        // The padding sits in a NOTE comment, so the segment is valid WebVTT and size is the only
        // reason to refuse it.
        big["1.vtt"] = "WEBVTT\n\nNOTE " + QByteArray(3 * 1024 * 1024, 'x') + "\n";
        QTest::newRow("3 MiB segment") << big << "!track_budget" << QStringList();
        QHash<QString, QByteArray> bad = mapped;
        // Two good segments do not save the rendition: a track with a gap is not offered.
        bad["2.vtt"] = "not a segment";
        QTest::newRow("one bad segment") << bad << "!segment_not_vtt" << QStringList();
    }
    void editedRenditions() {
        QFETCH(Folder, files);
        QFETCH(QString, outcome);
        QFETCH(QStringList, unfetched);
        FolderServer server;
        server.files = files;
        Marks marks;
        const std::vector<EmbeddedTextTrack> tracks = readTracks(server.url(QStringLiteral("master.m3u8")), marks);
        // A rendition that fails gives no track and one mark; the reading itself returns normally.
        if (outcome.startsWith(QLatin1Char('!'))) {
            QCOMPARE(tracks.size(), std::size_t(0));
            QCOMPARE(marks.errors(), QStringList{outcome.mid(1)});
        } else {
            QCOMPARE(tracks.size(), std::size_t(1));
            QCOMPARE(tracks.front().language, std::optional(QStringLiteral("en")));
            QCOMPARE(cuesText(tracks.front().cues), outcome);
        }
        for (const QString& name : unfetched) QCOMPARE(server.count(name), 0);
        // Every request, for playlists and segments alike, has to carry client=extract. The master
        // playlist, fetched first, also carries subtitles=1.
        for (const RecordedRequest& r : server.service().requests())
            QCOMPARE(r.queryValue(QStringLiteral("client")), QStringLiteral("extract"));
        QCOMPARE(server.service().requests().first().queryValue(QStringLiteral("subtitles")), QStringLiteral("1"));
    }

    // A redirect is an answer like any other: never followed to another host
    // or port, whatever the loopback server says.
    void redirectsAreNotFollowed() {
        // This server holds a playlist that would be accepted, so a followed redirect would show
        // up in its request count.
        FakeService elsewhere;
        elsewhere.on("GET", QStringLiteral("/r.m3u8"), FakeAnswer::text(200, mediaPlaylist({"0.vtt"})));
        FolderServer server;
        server.files.insert(QStringLiteral("master.m3u8"), masterOf({"URI=\"r.m3u8\""}));
        server.service().on("GET", QStringLiteral("/hls/r.m3u8"),
                            FakeAnswer::redirect(302, elsewhere.url(QStringLiteral("/r.m3u8")).toEncoded()));
        Marks marks;
        QCOMPARE(readTracks(server.url(QStringLiteral("master.m3u8")), marks).size(), std::size_t(0));
        QCOMPARE(marks.errors(), QStringList{QStringLiteral("GatewayHttpError")});
        QCOMPARE(elsewhere.requests().size(), 0);
        // The message names the status, which shows that the 302 itself was reported and not a
        // failure at its target.
        try {
            waitForOrThrow(gatewayText(server.url(QStringLiteral("r.m3u8")), 100));
            QFAIL("a redirect was taken");
        } catch (const GatewayHttpError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("gateway 302"));
        }
    }

    void onlyGatewayHosts() {
        FakeService server;
        server.on("GET", QStringLiteral("/m.m3u8"), FakeAnswer::text(200, "#EXTM3U\n"));
        QCOMPARE(waitForOrThrow(gatewayText(server.url(QStringLiteral("/m.m3u8")), 100)), QStringLiteral("#EXTM3U\n"));
        QUrl named = server.url(QStringLiteral("/m.m3u8"));
        // The name "localhost" is accepted as well as the address the server hands out.
        named.setHost(QStringLiteral("localhost"));
        QCOMPARE(waitForOrThrow(gatewayText(named, 100)), QStringLiteral("#EXTM3U\n"));
        // The first two are loopback addresses too, yet they are refused: the check goes by
        // particular hosts, not by the whole loopback range. The error reaches the caller instead
        // of becoming a mark.
        for (const QString& host : {QStringLiteral("::1"), QStringLiteral("127.0.0.2"), QStringLiteral("example.com")}) {
            QUrl other = server.url(QStringLiteral("/m.m3u8"));
            other.setHost(host);
            Marks marks;
            try {
                readTracks(other, marks);
                QFAIL("fetched from another host");
            } catch (const ArgumentError& e) {
                QCOMPARE(e.message(), QStringLiteral("not a gateway url"));
            }
        }
        // Just the two accepted addresses got through; the refused ones must not cause a request.
        QCOMPARE(server.requests().size(), 2);
        // The limit holds on the body as it arrives.
        server.on("GET", QStringLiteral("/big"), FakeAnswer::text(200, QByteArray(101, 'x')));
        try {
            waitForOrThrow(gatewayText(server.url(QStringLiteral("/big")), 100));
            QFAIL("an over-long body was taken");
        } catch (const FormatError& e) {
            QCOMPARE(e.message(), QStringLiteral("track_budget"));
        }
        // The body is far over the limit of 100, but the error has to be the status: a failed
        // answer is not reported as "track_budget".
        server.on("GET", QStringLiteral("/gone"), FakeAnswer::text(404, QByteArray(5000, 'x')));
        try {
            waitForOrThrow(gatewayText(server.url(QStringLiteral("/gone")), 100));
            QFAIL("an error status was taken");
        } catch (const GatewayHttpError& e) {
            QCOMPARE(e.status(), 404);
        }
        // Malformed UTF-8 is replaced, not refused.
        server.on("GET", QStringLiteral("/latin"), FakeAnswer::text(200, "caf\xE9"));
        // A lone E9 byte is Latin-1 and not valid UTF-8, so it turns into U+FFFD and the rest of
        // the text survives.
        QCOMPARE(waitForOrThrow(gatewayText(server.url(QStringLiteral("/latin")), 100)), QStringLiteral("caf\uFFFD"));
    }

    // Only the four best renditions are tried, each failure marked.
    void fifthRenditionNeverFetched() {
        // Each of the first four renditions fails in its own way: 1 is not served, 2 lists no
        // segments, 3 has a segment without cues, and 4 has a cue ending at 3000 ms, past the 500
        // + 2000 ms allowed.
        FolderServer server;
        server.files.insert(QStringLiteral("master.m3u8"),
                            masterOf({"URI=\"1.m3u8\"", "URI=\"2.m3u8\"", "URI=\"3.m3u8\"", "URI=\"4.m3u8\"", "URI=\"5.m3u8\""}));
        server.files.insert(QStringLiteral("2.m3u8"), "#EXTM3U\n#EXT-X-ENDLIST\n");
        server.files.insert(QStringLiteral("3.m3u8"), mediaPlaylist({"e.vtt"}));
        server.files.insert(QStringLiteral("e.vtt"), "WEBVTT\n");
        server.files.insert(QStringLiteral("4.m3u8"), mediaPlaylist({"c.vtt"}));
        server.files.insert(QStringLiteral("c.vtt"), vtt({TimedText{0, 3000, QStringLiteral("late")}}));
        Marks marks;
        // The media is 0.5 s long: the cue ends more than 2 s after it.
        QCOMPARE(readTracks(server.url(QStringLiteral("master.m3u8")), marks, 0.5).size(), std::size_t(0));
        // The order of the errors shows that the renditions were tried one after another in ranked
        // order, and that a failure moves on to the next.
        QCOMPARE(marks.errors(), (QStringList{QStringLiteral("GatewayHttpError"), QStringLiteral("rendition_empty"),
                                              QStringLiteral("track_unavailable"), QStringLiteral("track_unavailable")}));
        QCOMPARE(server.count(QStringLiteral("5.m3u8")), 0);
    }

    // The deadline passing during the second rendition ends the reading with
    // no track, even though the first failed for another reason.
    void deadlineDuringSecondRendition() {
        // The deadline is measured on this clock, which moves only when the test advances it, so
        // the ten seconds pass without waiting.
        FakeClock clock;
        FolderServer server;
        server.files.insert(QStringLiteral("master.m3u8"), masterOf({"URI=\"1.m3u8\"", "URI=\"2.m3u8\"", "URI=\"3.m3u8\""}));
        server.files.insert(QStringLiteral("2.m3u8"), mediaPlaylist({"a.vtt"}));
        // The second playlist is held back so that its request is still open when the deadline
        // comes.
        server.delays.insert(QStringLiteral("2.m3u8"), 60s);
        Marks marks;
        std::optional<std::size_t> result;
        const HlsTextReading reading = readingFor(clock, 10'000);
        // The captures live in `run` itself, so it has to outlive the task. The arguments are
        // named locals so that they stay in the coroutine's frame while it is suspended.
        auto run = [&]() -> QCoro::Task<> {
            const QUrl master = server.url(QStringLiteral("master.m3u8"));
            const std::optional<QString> none;
            const TextTrackMark sink = marks.sink();
            const double duration = 100;
            const int maxSegments = 3000;
            const std::vector<EmbeddedTextTrack> tracks =
                co_await readHlsTextTracks(master, reading, sink, none, duration, maxSegments);
            result = tracks.size();
        };
        auto task = run();
        // The clock may move only once the second request is under way; any sooner and the
        // deadline would fall in an earlier step, giving other marks.
        QTRY_COMPARE(server.count(QStringLiteral("2.m3u8")), 1);
        QVERIFY(!result);
        // Advances exactly to the deadline: reaching it counts as having passed it.
        clock.advance(10'000ms);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, std::size_t(0));
        // Once the master playlist has been read, a deadline ends the reading with a mark and an
        // empty result instead of an exception, and the third rendition is not tried.
        QCOMPARE(marks.errors(), (QStringList{QStringLiteral("GatewayHttpError"), QStringLiteral("deadline")}));
        QCOMPARE(server.count(QStringLiteral("3.m3u8")), 0);
        // A deadline already passed fetches nothing and reaches the caller.
        try {
            // With 0 ms left the deadline equals the current time, so the reading throws before
            // its first fetch.
            readTracks(server.url(QStringLiteral("master.m3u8")), marks, 100, std::nullopt, readingFor(clock, 0));
            QFAIL("fetched past the deadline");
        } catch (const HlsTextDeadline&) {
        }
        // The one request is from the first reading.
        QCOMPARE(server.count(QStringLiteral("master.m3u8")), 1);
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in this .cpp and not in a
// header.
OV_TEST_MAIN(TestHlsTextTracks)
#include "test_hls_text_tracks.moc"
