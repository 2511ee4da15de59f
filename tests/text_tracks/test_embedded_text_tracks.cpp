// MP4 and Matroska text tracks: files that ffmpeg writes, read against
// ffmpeg's own reading of each track, and small files of our own writers
// for what ffmpeg does not write and for every refusal.

#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/captions/tracks/subtitle_file.h"
#include "app/core/base/value_errors.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"
#include "tests/text_tracks/embedded_fixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>

using namespace orvelle;
using namespace orvelle::fixture;

namespace {

QString cuesText(const std::vector<TimedText>& cues) {
    QStringList out;
    // The text is filled in last, so a percent sign in a cue cannot be taken for a placeholder.
    // describe() adds the joined cues last for the same reason.
    for (const TimedText& c : cues) out << QStringLiteral("%1-%2 %3").arg(c.startMs).arg(c.endMs).arg(c.text);
    return out.join(QLatin1Char('|'));
}

// One line per track: "<id> <language or -> <name or -> <default 0/1>:" and
// then "<start>-<end> <text>" per cue joined by "|"; or "!" and the error.
QString describe(const std::vector<EmbeddedTextTrack>& tracks) {
    QStringList lines;
    for (const EmbeddedTextTrack& t : tracks) {
        lines << QStringLiteral("%1 %2 %3 %4: %5")
                     .arg(t.id)
                     .arg(t.language.value_or(QStringLiteral("-")), t.name.value_or(QStringLiteral("-")))
                     .arg(int(t.isDefault))
                     .arg(cuesText(t.cues));
    }
    return lines.join(QLatin1Char('\n'));
}

enum class Container { Mp4, Mkv };

// `limit` means something different for each container: for MP4 it bounds the sample reads, for
// Matroska the clusters. Only a FormatError becomes a "!" outcome; any other exception leaves this
// function and fails the test.
QString readOutcome(Container container, ByteRangeSource& source, std::optional<std::int64_t> limit) {
    try {
        return describe(test::waitForOrThrow(container == Container::Mp4 ? readMp4TextTracks(source, limit)
                                                                         : readMkvTextTracks(source, limit)));
    } catch (const FormatError& e) {
        return QLatin1Char('!') + e.message();
    }
}

// A program that fails or runs longer than two minutes gives an empty result and a warning with
// its error output. Success without output is empty too, so callers that write a file check that
// the file exists.
QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << program << args.join(QLatin1Char(' ')) << p.readAllStandardError();
        return {};
    }
    return p.readAllStandardOutput();
}

bool haveFfmpeg() {
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty();
}

std::vector<EmbeddedTextTrack> readFile(Container container, const QString& path) {
    std::unique_ptr<FileByteRangeSource> source = test::waitForOrThrow(FileByteRangeSource::open(path));
    std::vector<EmbeddedTextTrack> tracks = test::waitForOrThrow(
        container == Container::Mp4 ? readMp4TextTracks(*source) : readMkvTextTracks(*source));
    // The source stays open until the reading task has finished, since the reader works on a
    // reference to it.
    test::waitForOrThrow(source->close());
    return tracks;
}

// ffmpeg's reading of subtitle stream `n` as cues, texts cleaned as ours are.
std::vector<TimedText> ffmpegCues(const QString& path, int n) {
    // Streams are counted from 0 here, while the track ids under test start at 1. ffmpeg converts
    // the stream to SRT whatever its own format is, so one parser serves for all of them.
    const QByteArray srt = run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"),
                                                         QStringLiteral("-i"), path, QStringLiteral("-map"),
                                                         QStringLiteral("0:s:%1").arg(n), QStringLiteral("-f"),
                                                         QStringLiteral("srt"), QStringLiteral("-")});
    std::vector<TimedText> cues = parseSubtitleFile(QString::fromUtf8(srt));
    // ffmpeg's SRT can carry markup such as <i>, which has to go before the texts can be compared.
    for (TimedText& c : cues) c.text = cleanCueText(c.text);
    return cues;
}

// ffprobe's subtitle streams: language tag (or none) and default disposition.
QList<std::pair<std::optional<QString>, bool>> ffprobeStreams(const QString& path) {
    const QByteArray json = run(QStringLiteral("ffprobe"),
                                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                 QStringLiteral("s"), QStringLiteral("-show_streams"), QStringLiteral("-of"),
                                 QStringLiteral("json"), path});
    QList<std::pair<std::optional<QString>, bool>> out;
    for (const QJsonValue& s : QJsonDocument::fromJson(json)[QLatin1String("streams")].toArray()) {
        const QJsonValue lang = s[QLatin1String("tags")][QLatin1String("language")];
        // A stream without tags or without a language gives an undefined JSON value, which is no
        // string and so becomes nullopt.
        out.append({lang.isString() ? std::optional(lang.toString()) : std::nullopt,
                    s[QLatin1String("disposition")][QLatin1String("default")].toInt() == 1});
    }
    return out;
}

// ffprobe's packet start times of the first stream, in ms (ffprobe knows
// no wvtt decoder and lists such a track as a data stream).
QList<std::int64_t> ffprobeStarts(const QString& path) {
    const QByteArray csv = run(QStringLiteral("ffprobe"),
                               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                QStringLiteral("0"), QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time"),
                                QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    QList<std::int64_t> out;
    for (const QByteArray& line : csv.split('\n'))
        if (!line.trimmed().isEmpty()) out.append(std::llround(line.trimmed().toDouble() * 1000));
    return out;
}

// The file is flushed and closed when `f` goes out of scope, so ffmpeg can read it as soon as this
// returns. A failed check is recorded for the test but leaves only this helper.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

QList<std::uint32_t> ms(int n, std::uint32_t each) { return QList<std::uint32_t>(n, each); }

}  // namespace

// Qt Test calls each _data function first and then runs its partner once per row. The fixture rows
// compare against the text form of readOutcome(), and the ffmpeg tests compare against what ffmpeg
// or ffprobe say about the same file.
class TestEmbeddedTextTracks : public QObject {
    Q_OBJECT

private slots:
    void mp4Fixtures_data();
    void mp4Fixtures();
    void mp4SampleReadsAreCountedBeforeReading();
    void mp4FromFfmpeg();
    void mp4WebVttMatchesFfprobe();
    void mkvFixtures_data();
    void mkvFixtures();
    void mkvManyEventsAtOneTime();
    void mkvHugeIntegerIsReadByItsLastBytes();
    void mkvFromFfmpeg();
};

// Rows change one thing at a time, mostly by copying an earlier track and altering a field. A
// claimed size of -1 means the real length. An empty expectation means that the file must be read
// without an error, whatever the result.
void TestEmbeddedTextTracks::mp4Fixtures_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("claimedSize");
    QTest::addColumn<QString>("expected");

    const QByteArray style = box("styl", be(0, 2));
    Mp4Track plain;
    // The first text ends at its declared 5 bytes, so the style box after it is left out. The
    // second sample is empty: it gives no cue, but its second still passes. The third declares 10
    // bytes and has 5, and those are used. The fourth loses its markup and remains as a cue
    // without text.
    plain.samples = {tx3g("Hello") + style, be(0, 2), be(10, 2) + "Hello", tx3g("<i></i>")};
    plain.durations = ms(4, 1000);
    QTest::newRow("tx3g lengths, empty sample, markup only")
        << mp4({plain}) << qint64(-1) << "1 eng - 1: 0-1000 Hello|2000-3000 Hello|3000-4000 ";

    Mp4Track vtt;
    vtt.entryType = "wvtt";
    // The empty-cue sample only moves time on from 500 to 1000. Two cues in one sample become one
    // cue joined by a space, and the box between them is ignored. A language code of 0 is read as
    // no language.
    vtt.samples = {vttCue("Hi"), box("vtte", {}), vttCue("one") + box("vttx", "x") + vttCue("two")};
    vtt.durations = {500, 500, 1000};
    vtt.language = 0;
    QTest::newRow("wvtt cue, empty cue, two cues in a sample")
        << mp4({vtt}) << qint64(-1) << "1 - - 1: 0-500 Hi|1000-2000 one two";

    Mp4Track zero = plain;
    zero.samples = {tx3g("a"), tx3g("b"), tx3g("c")};
    // The first sample takes no time, so it is dropped and "b" starts at 0. The default flag goes
    // to the first track alone.
    zero.durations = {0, 1000, 1000};
    zero.language = 0x55C4;  // "und"
    Mp4Track second = zero;
    second.language = 0x2A0E;  // "jpn"
    second.durations = {1000, 1000, 1000};
    QTest::newRow("zero duration dropped, two tracks, und kept")
        << mp4({zero, second}) << qint64(-1) << "1 und - 1: 0-1000 b|1000-2000 c\n2 jpn - 0: 0-1000 a|1000-2000 b|2000-3000 c";

    Mp4Track offset = zero;
    offset.durations = {1000, 1000, 1000};
    offset.co64 = true;
    // The edit starts 2000 ticks into the media at 1000 ticks per second, so each cue moves 2000
    // ms earlier. The reader keeps negative times and does not cut them at 0.
    offset.edts = elst(0, {{3000, 2000, 1}});
    QTest::newRow("co64, one-entry edit list shifts earlier")
        << mp4({offset}) << qint64(-1) << "1 und - 1: -2000--1000 a|-1000-0 b|0-1000 c";

    Mp4Track delay = offset;
    // The empty edit lasts 5000 in the movie's scale, which is a delay of 5000 ms. The samples use
    // 3000 ticks per second: 1500 ticks are 500 ms, and the final end at 4501 ticks is 1500.33 ms,
    // rounded to 1500.
    delay.edts = elst(1, {{5000, -1, 1}, {3000, 0, 1}});
    delay.timeScale = 3000;
    delay.durations = {1500, 1500, 1501};
    QTest::newRow("version 1 empty edit delays, rounding")
        << mp4({delay}) << qint64(-1) << "1 und - 1: 5000-5500 a|5500-6000 b|6000-6500 c";

    Mp4Track three = offset;
    // The supported shapes above are one edit, or an empty edit followed by one. A third entry is
    // refused even though it plays at normal rate.
    three.edts = elst(0, {{1000, -1, 1}, {1000, 0, 1}, {1000, 0, 1}});
    QTest::newRow("three edits") << mp4({three}) << qint64(-1) << "!mp4_edit_unsupported";
    Mp4Track rate = offset;
    rate.edts = elst(0, {{1000, 0, 2}});
    QTest::newRow("edit at another rate") << mp4({rate}) << qint64(-1) << "!mp4_edit_unsupported";
    // The same edit list is accepted in the co64 row. Here the movie header that gives the time
    // scale is left out.
    QTest::newRow("edit list without movie header") << mp4({offset}, false) << qint64(-1) << "!mp4_edit_unsupported";

    Mp4Track late = offset;
    late.edts = {};
    // The first rule starts at chunk 2, so nothing says how many samples chunk 1 holds.
    late.stsc = fullBox("stsc", 0, be(1, 4) + be(2, 4) + be(1, 4) + be(1, 4));
    QTest::newRow("stsc from chunk 2") << mp4({late}) << qint64(-1) << "!mp4_index_invalid";
    // Both rules start at chunk 1, and the starts have to rise.
    late.stsc = fullBox("stsc", 0, be(2, 4) + be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4) + be(1, 4));
    QTest::newRow("stsc chunks not rising") << mp4({late}) << qint64(-1) << "!mp4_index_invalid";
    // Chunk 1 holds "a" and "b", so the third sample is the first of chunk 2. The offset of chunk
    // 2 points to where "b" was stored, so the text "b" comes out twice. This shows that positions
    // follow the chunk table and not the order of writing.
    late.stsc = fullBox("stsc", 0, be(2, 4) + be(1, 4) + be(2, 4) + be(1, 4) + be(3, 4) + be(1, 4) + be(1, 4));
    QTest::newRow("stsc two samples per chunk, then one")
        << mp4({late}) << qint64(-1) << "1 und - 1: 0-1000 a|1000-2000 b|2000-3000 b";

    // 17 tracks are one over the limit, and the 16 of the next row are still read.
    QList<Mp4Track> many(17, zero);
    QTest::newRow("17 text tracks") << mp4(many) << qint64(-1) << "!mp4_budget";
    QTest::newRow("16 text tracks") << mp4(QList<Mp4Track>(16, second)) << qint64(-1) << QString();

    // A size of 0 means that the box runs to the end of the file, so the movie box behind it is
    // never found.
    QTest::newRow("size-0 box before the movie box")
        << mp4({zero}, true, be(0, 4) + "free" + QByteArray(16, 'x')) << qint64(-1) << "!mp4_metadata_invalid";
    // A size of 1 means that the real size follows in 8 bytes: 4 + 4 + 8 + 8 = 24. The reader has
    // to skip exactly that to arrive at the movie box.
    QTest::newRow("64-bit size box before the movie box")
        << mp4({second}, true, be(1, 4) + "free" + be(24, 8) + QByteArray(8, 'x')) << qint64(-1)
        << "1 jpn - 1: 0-1000 a|1000-2000 b|2000-3000 c";
    QTest::newRow("box past the end") << box("ftyp", "isom") + be(100, 4) + "free" << qint64(-1) << "!mp4_index_invalid";
    QTest::newRow("no movie box") << box("ftyp", "isom") << qint64(-1) << "!mp4_metadata_invalid";
    // Only the header exists, but the claimed size makes the box fit the file. The error is the
    // one for the limit and not for a short read, so the declared size is judged before the
    // content is fetched.
    QTest::newRow("movie box over 64 MiB") << be(64 * 1024 * 1024 + 9, 4) + "moov" << qint64(64 * 1024 * 1024 + 9)
                                           << "!mp4_metadata_invalid";
    // The box and the file both claim 64 bytes and 28 are there, so the size checks pass and the
    // read itself comes back short.
    QTest::newRow("movie box cut short") << be(64, 4) + "moov" + QByteArray(20, '\0') << qint64(64) << "!mp4_short_read";

    Mp4Track bad = second;
    // C3 opens a two-byte UTF-8 sequence, and 28 is not a valid second byte.
    bad.samples = {tx3g("\xC3\x28")};
    bad.durations = {1000};
    QTest::newRow("sample not UTF-8") << mp4({bad}) << qint64(-1) << "!invalid_utf8";
    Mp4Track large = second;
    large.samples = {QByteArray(1024 * 1024 + 1, 'a')};
    large.durations = {1000};
    QTest::newRow("sample over 1 MiB") << mp4({large}) << qint64(-1) << "!mp4_index_invalid";
    Mp4Track bigTotal = second;
    // Each sample is below the 1 MiB limit of the row above (1,000,002 of 1,048,576 bytes), so it
    // is the sum of about 9,000,000 that exceeds 8 MiB.
    bigTotal.samples = QList<QByteArray>(9, tx3g(QByteArray(1000 * 1000, 'a')));
    bigTotal.durations = ms(9, 1000);
    QTest::newRow("over 8 MiB of samples") << mp4({bigTotal}) << qint64(-1) << "!mp4_budget";
    Mp4Track shortDurations = second;
    shortDurations.durations = {1000, 1000};
    shortDurations.samples = {tx3g("a"), tx3g("b")};
    QByteArray file = mp4({shortDurations});
    // The stts says 2 entries; make it say 1, so one sample has no duration.
    const qsizetype stts = file.indexOf("stts");
    // From the type, 4 bytes of name and 4 of version and flags lead to the 4-byte count, whose
    // low byte is at +11.
    file[stts + 11] = 1;
    QTest::newRow("fewer durations than samples") << file << qint64(-1) << "!mp4_index_invalid";
    QByteArray beyond = mp4({second});
    // The first chunk offset of stco moved past the end of the file.
    const qsizetype stco = beyond.indexOf("stco");
    // The first offset follows the count, at +12. Setting its high byte to 7F points the sample
    // about 2 GB into a small file.
    beyond[stco + 12] = 0x7F;
    QTest::newRow("sample beyond the file") << beyond << qint64(-1) << "!mp4_index_invalid";
}

void TestEmbeddedTextTracks::mp4Fixtures() {
    QFETCH(QByteArray, file);
    QFETCH(qint64, claimedSize);
    QFETCH(QString, expected);
    MemorySource source(file, claimedSize);
    const QString got = readOutcome(Container::Mp4, source, std::nullopt);
    // The 16-track row has an empty expectation and passes with any outcome that is not an error.
    if (!expected.isEmpty()) QCOMPARE(got, expected);
    else QVERIFY2(!got.startsWith(QLatin1Char('!')), qPrintable(got));
}

// The last of the 146 samples is empty and needs no read, so 145 is the exact cost. With a limit
// of 144 the refusal comes after the four metadata reads and before any sample is fetched, so the
// cost is added up from the index first.
void TestEmbeddedTextTracks::mp4SampleReadsAreCountedBeforeReading() {
    Mp4Track track;
    for (int i = 0; i < 145; ++i) track.samples.append(tx3g("x"));
    track.samples.append(QByteArray());
    track.durations = ms(146, 100);
    const QByteArray file = mp4({track});
    {
        MemorySource source(file);
        QCOMPARE(readOutcome(Container::Mp4, source, 144), QStringLiteral("!mp4_budget"));
        QCOMPARE(source.reads, 4);  // three headers and the movie box
    }
    MemorySource source(file);
    const QString all = readOutcome(Container::Mp4, source, 145);
    QVERIFY2(all.startsWith(QLatin1String("1 eng - 1: 0-100 x|")), qPrintable(all));
    QCOMPARE(source.reads, 4 + 145);
}

void TestEmbeddedTextTracks::mp4FromFfmpeg() {
    if (!haveFfmpeg()) QSKIP("ffmpeg is not installed (scripts/install-deps)");
    QTemporaryDir dir;
    const QString eng = dir.filePath(QStringLiteral("eng.srt"));
    const QString jpn = dir.filePath(QStringLiteral("jpn.srt"));
    const QString out = dir.filePath(QStringLiteral("two.mp4"));
    // The texts include markup, a line break and an entity, so text cleaning is compared along
    // with the times.
    writeFile(eng, srtOf({{1000, 2500, "Hello <i>there</i>"}, {4000, 5000, "Two\nlines"}, {9000, 12345, "Last &amp; one"}}));
    writeFile(jpn, srtOf({{0, 800, "こんにちは"}, {800, 1600, "二つ目"}, {7000, 7600, "三"}}));
    // -itsoffset applies to the input that follows it, so the Japanese track alone is moved by 2.5
    // s.
    run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                            QStringLiteral("-i"), eng, QStringLiteral("-itsoffset"), QStringLiteral("2.5"),
                                            QStringLiteral("-i"), jpn, QStringLiteral("-map"), QStringLiteral("0"),
                                            QStringLiteral("-map"), QStringLiteral("1"), QStringLiteral("-c:s"),
                                            QStringLiteral("mov_text"), QStringLiteral("-metadata:s:s:0"),
                                            QStringLiteral("language=eng"), QStringLiteral("-metadata:s:s:1"),
                                            QStringLiteral("language=jpn"), out});
    QVERIFY(QFile::exists(out));

    const std::vector<EmbeddedTextTrack> tracks = readFile(Container::Mp4, out);
    QCOMPARE(tracks.size(), std::size_t(2));
    const QStringList languages{QStringLiteral("eng"), QStringLiteral("jpn")};
    for (int n = 0; n < 2; ++n) {
        QCOMPARE(tracks[n].id, std::int64_t(n + 1));
        QCOMPARE(tracks[n].language, std::optional(languages[n]));
        QCOMPARE(tracks[n].isDefault, n == 0);
        QCOMPARE(cuesText(tracks[n].cues), cuesText(ffmpegCues(out, n)));
    }
    // The first Japanese cue starts at 0 in its SRT file, so the offset alone has to give 2500.
    // Checking the number directly keeps this from resting on ffmpeg's reading alone.
    QCOMPARE(tracks[1].cues.front().startMs, std::int64_t(2500));
}

void TestEmbeddedTextTracks::mp4WebVttMatchesFfprobe() {
    if (!haveFfmpeg()) QSKIP("ffmpeg is not installed (scripts/install-deps)");
    QTemporaryDir dir;
    Mp4Track vtt;
    vtt.entryType = "wvtt";
    vtt.samples = {box("vtte", {}), vttCue("Hi"), box("vtte", {}), vttCue("one") + vttCue("two")};
    vtt.durations = {1000, 1500, 500, 2000};
    vtt.co64 = true;
    // An empty edit of 2000 ms delays the track: "Hi" moves from 1000 to 3000 and the joined cue
    // from 3000 to 5000. The second variant has no edit list and 32-bit offsets, and starts at
    // 1000 and 3000.
    vtt.edts = elst(0, {{2000, -1, 1}, {6000, 0, 1}});
    const QList<Mp4Track> variants{vtt, [&] {
                                       Mp4Track t = vtt;
                                       t.edts = {};
                                       t.co64 = false;
                                       return t;
                                   }()};
    for (const Mp4Track& t : variants) {
        const QString path = dir.filePath(QStringLiteral("wvtt.mp4"));
        // Both variants use one path; opening for writing truncates the file, so nothing of the
        // first remains.
        writeFile(path, mp4({t}));
        const std::vector<EmbeddedTextTrack> tracks = readFile(Container::Mp4, path);
        QCOMPARE(tracks.size(), std::size_t(1));
        QList<std::int64_t> ours;
        for (const TimedText& c : tracks[0].cues) ours.append(c.startMs);
        QList<std::int64_t> theirs = ffprobeStarts(path);
        // ffprobe lists the empty-cue samples too.
        QList<std::int64_t> withText;
        // Samples 1 and 3 hold cues. The reader reports no cue for samples 0 and 2, so their
        // packets are left out of the comparison.
        for (qsizetype i = 0; i < theirs.size(); ++i)
            if (i == 1 || i == 3) withText.append(theirs[i]);
        QCOMPARE(ours, withText);
    }
}

// The expected text lists just the tracks that have cues, so an empty string here means a file
// read without error and with nothing to show. mkvFixtures() compares it exactly, unlike the MP4
// rows.
void TestEmbeddedTextTracks::mkvFixtures_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("claimedSize");
    QTest::addColumn<int>("maxClusters");  // 0: none
    QTest::addColumn<QString>("expected");

    const QByteArray srt = tracksEl({textTrack(1)});
    const QByteArray scale = uintEl(0x2AD7B1, 1'000'000);
    // Ends from the next later cue (twins share it, capped at +10 s), from
    // a BlockDuration (raised to 200 ms), and from the file's Duration for
    // the last one (held at its start when it starts after the Duration).
    const QByteArray ends = cluster(1000, simpleBlock(1, 500, "A") + simpleBlock(1, 2000, "B") +
                                              simpleBlock(1, 2000, "B2") + blockGroup(1, 4000, "C", 50)) +
                            cluster(20000, simpleBlock(1, 0, "D") + simpleBlock(1, 500, "E"));
    // A ends at 3000, where B starts. B and B2 share that start, so both look past each other to C
    // at 5000. C's duration of 50 is raised to 200. E starts at 20500, after the Duration of
    // 10000, so its end is held at its start and then raised by 200.
    QTest::newRow("ends from the next cue and the Duration")
        << mkv(info(scale + floatEl(0x4489, 10000)) + srt + ends) << qint64(-1) << 0
        << "1 - - 1: 1500-3000 A|3000-5000 B|3000-5000 B2|5000-5200 C|20000-20500 D|20500-20700 E";
    // Without the Duration the last cue would run for 4 s, to 24000; the Duration cuts it at
    // 22000. No time scale is written, so Matroska's default of 1 ms per tick applies.
    QTest::newRow("f32 Duration inside the last cue's reach")
        << mkv(info(float32El(0x4489, 22000)) + srt + cluster(20000, simpleBlock(1, 0, "D"))) << qint64(-1) << 0
        << "1 - - 1: 20000-22000 D";
    QTest::newRow("no Duration: 4 s")
        << mkv(srt + cluster(20000, simpleBlock(1, 0, "D"))) << qint64(-1) << 0 << "1 - - 1: 20000-24000 D";
    // The scale is 2 ms per tick, so "x" at tick 1000 starts at 2000 ms. "early" would start at
    // tick -1000, "huge" does not fit, and "late" comes to 86,400,002 ms, just over 24 hours. All
    // three are dropped before ends are set; otherwise "x" would reach for a later cue instead of
    // ending after 4 s.
    QTest::newRow("time scale of 9 bytes keeps its last 8, before and after negative or late starts")
        << mkv(info(el(0x2AD7B1, be(0, 1) + be(2'000'000, 8))) + srt +
               cluster(1000, simpleBlock(1, -2000, "early") + simpleBlock(1, 0, "x")) +
               cluster(0x7FFFFFFFFFFFFFFFull, simpleBlock(1, 0, "huge")) + cluster(43'200'001, simpleBlock(1, 0, "late")))
        << qint64(-1) << 0 << "1 - - 1: 2000-6000 x";

    MkvTrack ass = textTrack(2, 17, "S_TEXT/ASS");
    // Track 2 writes the default flag as 0 and is listed as 0. Track 3 writes none and is listed
    // as 1.
    ass.flagDefault = 0;
    ass.language = "jpn";
    MkvTrack vtt = textTrack(3, 17, "D_WEBVTT/SUBTITLES");
    vtt.language = "eng";
    vtt.languageIetf = "en-GB";
    vtt.ietfFirst = true;
    vtt.name = "Signs";
    MkvTrack audio = textTrack(4, 2, "A_OPUS");
    // Text begins after the eighth comma in the plain ASS form and keeps its own commas; the
    // "Dialogue:" form has one more field. An event with too few fields gives no cue. For WebM,
    // the id and settings lines come before the text. The IETF language wins although it is
    // written first, and "Web text" ends at 200, not at the next cue at 100, because of the
    // shortest length.
    QTest::newRow("ASS fields, WebM cue lines, IETF first, laced audio ignored")
        << mkv(tracksEl({ass, vtt, audio}) +
               cluster(0, blockGroup(2, 0, "3,0,Default,,0,0,0,,Hello, world", 1000) +
                              blockGroup(2, 1000, "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hi\\Nthere", 1000) +
                              simpleBlock(2, 2000, "1,0,Default") + simpleBlock(3, 0, "cue-1\nalign:start line:0\nWeb text") +
                              simpleBlock(3, 100, "\n\nNo id") + simpleBlock(4, 0, "laced", 0x86)))
        << qint64(-1) << 0
        << "2 jpn - 0: 0-1000 Hello, world|1000-2000 Hi there\n3 en-GB Signs 1: 0-200 Web text|100-4100 No id";

    // This has the subtitle type but a bitmap codec, so it does not use up one of the eight
    // allowed text tracks.
    MkvTrack pgs = textTrack(5, 17, "S_HDMV/PGS");
    QList<MkvTrack> eight;
    for (std::uint64_t n = 1; n <= 8; ++n) eight.append(textTrack(n));
    QTest::newRow("eight text tracks and a bitmap one")
        << mkv(tracksEl(eight + QList<MkvTrack>{pgs}) + cluster(0, simpleBlock(8, 0, "eight"))) << qint64(-1) << 0
        << "8 - - 1: 0-4000 eight";
    QTest::newRow("a ninth text track") << mkv(tracksEl(eight + QList<MkvTrack>{textTrack(9)})) << qint64(-1) << 0
                                        << "!mkv_budget";
    MkvTrack again = textTrack(1, 17, "S_TEXT/UTF8");
    again.language = "fre";
    // The second entry for number 1 replaces the first, language included, but keeps its place, so
    // track 1 is still listed before track 2.
    QTest::newRow("a repeated number replaces in place")
        << mkv(tracksEl({textTrack(1), textTrack(2), again}) + cluster(0, simpleBlock(2, 0, "two") + simpleBlock(1, 0, "one")))
        << qint64(-1) << 0 << "1 fre - 1: 0-4000 one\n2 - - 1: 0-4000 two";
    MkvTrack named;
    named.name = QByteArray(1025, 'n');
    QTest::newRow("a 1,025-byte Name") << mkv(tracksEl({named})) << qint64(-1) << 0 << "!mkv_budget";
    named.name = QByteArray(1024, 'n');
    QTest::newRow("a 1,024-byte Name") << mkv(tracksEl({named})) << qint64(-1) << 0 << "";

    // Flag bits 0x06 select lacing, and 0x82 has one of them set. The laced audio block further up
    // is ignored, so the refusal concerns text tracks only.
    QTest::newRow("laced text block") << mkv(srt + cluster(0, simpleBlock(1, 0, "x", 0x82))) << qint64(-1) << 0
                                      << "!mkv_text_lacing_unsupported";
    // The block has two bytes, but its header needs four: track, two of time, and flags. The
    // padding element puts more bytes behind it, so the reader must stop at the block's end and
    // not at the file's.
    QTest::newRow("block header past its end") << mkv(srt + cluster(0, el(0xA3, be(0x81, 1) + be(0, 1))) + el(0xEC, "pad")) << qint64(-1)
                                               << 0 << "!mkv_index_invalid";
    QTest::newRow("block not UTF-8") << mkv(srt + cluster(0, simpleBlock(1, 0, "\xC3\x28"))) << qint64(-1) << 0
                                     << "!invalid_utf8";
    QTest::newRow("block over 1 MiB") << mkv(srt + cluster(0, simpleBlock(1, 0, QByteArray(1024 * 1024 + 1, 'a'))))
                                      << qint64(-1) << 0 << "!mkv_budget";
    QByteArray nine;
    // Each block is under 1 MiB, so the total of 9,000,000 bytes is what exceeds the 8 MiB budget.
    for (int i = 0; i < 9; ++i) nine += simpleBlock(1, std::int16_t(i), QByteArray(1000 * 1000, 'a'));
    QTest::newRow("over 8 MiB of text") << mkv(srt + cluster(0, nine)) << qint64(-1) << 0 << "!mkv_budget";

    QTest::newRow("cluster of unknown size")
        << mkv(srt + cluster(0, simpleBlock(1, 0, "x"), true)) << qint64(-1) << 0 << "!mkv_unknown_size";
    // The same kind of cluster is no error when no track has text, since nothing in it is needed.
    QTest::newRow("cluster of unknown size after Tracks without text")
        << mkv(tracksEl({audio}) + cluster(0, simpleBlock(4, 0, "x"), true)) << qint64(-1) << 0 << "";
    QByteArray clusters;
    for (int i = 0; i < 41; ++i) clusters += cluster(std::uint64_t(i) * 1000, simpleBlock(1, 0, "x"));
    QTest::newRow("the 41st cluster") << mkv(srt + clusters) << qint64(-1) << 40 << "!mkv_budget";
    QStringList all;
    // Cue i ends where the next one starts, and the last has no next one and no Duration, so it
    // runs for 4 s from 40000 to 44000.
    for (int i = 0; i < 41; ++i) all << QStringLiteral("%1-%2 x").arg(i * 1000).arg(i * 1000 + (i < 40 ? 1000 : 4000));
    QTest::newRow("41 clusters without a limit") << mkv(srt + clusters) << qint64(-1) << 0
                                                 << "1 - - 1: " + all.join(QLatin1Char('|'));

    QTest::newRow("not EBML") << el(0x1A45DFA4, {}) + el(0x18538067, srt) << qint64(-1) << 0 << "!mkv_metadata_invalid";
    // The rows below allow padding in front of the Segment; another element there is refused.
    QTest::newRow("Tags before the Segment") << mkv(srt, el(0x1254C367, {})) << qint64(-1) << 0
                                             << "!mkv_metadata_invalid";
    QByteArray voids;
    for (int i = 0; i < 64; ++i) voids += el(0xEC, "v");
    QTest::newRow("64 Voids before the Segment") << mkv(srt, voids) << qint64(-1) << 0 << "";
    // The 65th element is a CRC and not a Void, which shows that both kinds count towards one
    // limit of 64.
    QTest::newRow("65 Voids before the Segment") << mkv(srt, voids + el(0xBF, "crc")) << qint64(-1) << 0
                                                 << "!mkv_metadata_invalid";
    QTest::newRow("no Segment") << ebmlHeader() << qint64(-1) << 0 << "!mkv_metadata_invalid";
    // The number of leading zero bits in the first byte gives the length. 08 has four, which means
    // five bytes, and a Matroska id has at most four.
    QTest::newRow("id of five bytes") << ebmlHeader() + be(0x0800000000ull, 5) << qint64(-1) << 0 << "!mkv_vint";
    QTest::newRow("zero byte for a length") << ebmlHeader() + be(0, 2) << qint64(-1) << 0 << "!mkv_vint";
    // The cut header and the number after it together read as a track entry of 4 GiB, with three
    // bytes left in its parent.
    QTest::newRow("child beyond its parent")
        << mkv(el(0x1654AE6B, el(0xAE, {}).left(4) + be(0x01000000000000FFull, 8))) << qint64(-1) << 0 << "!mkv_bounds";
    const QByteArray whole = mkv(srt + cluster(0, simpleBlock(1, 0, "x")));
    QTest::newRow("file shorter than its size") << whole << qint64(whole.size() + 100) << 0 << "!mkv_short_read";
}

void TestEmbeddedTextTracks::mkvFixtures() {
    QFETCH(QByteArray, file);
    QFETCH(qint64, claimedSize);
    QFETCH(int, maxClusters);
    QFETCH(QString, expected);
    MemorySource source(file, claimedSize);
    // 0 stands for no limit because the column is a plain int, so a limit of zero clusters cannot
    // be tested from these rows.
    const std::optional<std::int64_t> limit = maxClusters ? std::optional<std::int64_t>(maxClusters) : std::nullopt;
    QCOMPARE(readOutcome(Container::Mkv, source, limit), expected);
    // The limit refuses before any cluster body is read.
    if (maxClusters) QCOMPARE(source.reads, 1);
}

void TestEmbeddedTextTracks::mkvManyEventsAtOneTime() {
    // Ends are found in one pass: 200,000 blocks at one time finish at once.
    QByteArray blocks;
    // With no later start to find, every cue runs for 4 s to 4000. Looking ahead from each block
    // separately would take a number of steps that grows with the square of the count.
    for (int i = 0; i < 200'000; ++i) blocks += simpleBlock(1, 0, "x");
    MemorySource source(mkv(tracksEl({textTrack(1)}) + cluster(0, blocks)));
    const auto started = std::chrono::steady_clock::now();
    const std::vector<EmbeddedTextTrack> tracks = test::waitForOrThrow(readMkvTextTracks(source));
    QCOMPARE(tracks.size(), std::size_t(1));
    QCOMPARE(tracks[0].cues.size(), std::size_t(200'000));
    QCOMPARE(tracks[0].cues.back().endMs, std::int64_t(4000));
    // The time is printed for information and has no bound, so a slow machine does not fail the
    // test.
    qInfo() << "200,000 events read in"
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << "s";
    // 200,000 events are allowed, and one more is refused.
    MemorySource over(mkv(tracksEl({textTrack(1)}) + cluster(0, blocks + simpleBlock(1, 0, "x"))));
    QCOMPARE(readOutcome(Container::Mkv, over, std::nullopt), QStringLiteral("!mkv_budget"));
}

void TestEmbeddedTextTracks::mkvHugeIntegerIsReadByItsLastBytes() {
    // A cluster Timestamp that declares 1 GiB, in a sparse file: only its
    // last 8 bytes are read, and its value is theirs.
    const qint64 gib = qint64(1) << 30;
    const QByteArray block = simpleBlock(1, 0, "x");
    // The cluster holds the block, a 9-byte Timestamp header (1 for the id, 8 for the size) and 1
    // GiB of value.
    const qint64 clusterSize = block.size() + 9 + gib;
    // The headers are put together by hand because el() would need the full gigabyte as data. The
    // block comes before the Timestamp, so its time can only be settled once the cluster has been
    // read. The Segment has an unknown size, which is accepted here although a cluster of unknown
    // size is refused.
    const QByteArray head = ebmlHeader() + id(0x18538067) + be(0x01FFFFFFFFFFFFFFull, 8) + tracksEl({textTrack(1)}) +
                            id(0x1F43B675) + be(0x0100000000000000ull | std::uint64_t(clusterSize), 8) + block +
                            id(0xE7) + be(0x0100000000000000ull | std::uint64_t(gib), 8);
    // Zero filling makes the last 8 bytes of the value 0, so the cue starts at 0. bytesRead counts
    // requested bytes, so the check below shows that the gigabyte was skipped and not just
    // discarded.
    MemorySource source(head, head.size() + gib, true);
    const QString got = readOutcome(Container::Mkv, source, std::nullopt);
    QCOMPARE(got, QStringLiteral("1 - - 1: 0-4000 x"));
    QVERIFY2(source.bytesRead < 1024 * 1024, qPrintable(QString::number(source.bytesRead)));
}

void TestEmbeddedTextTracks::mkvFromFfmpeg() {
    if (!haveFfmpeg()) QSKIP("ffmpeg is not installed (scripts/install-deps)");
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain.srt"));
    const QString styled = dir.filePath(QStringLiteral("styled.srt"));
    const QString web = dir.filePath(QStringLiteral("web.vtt"));
    writeFile(plain, srtOf({{1000, 2500, "Hello"}, {4000, 5000, "Two\nlines"}, {9000, 12345, "Last one"}}));
    writeFile(styled, srtOf({{500, 1500, "<i>Styled</i> text"}, {3000, 6000, "Again"}}));
    writeFile(web, "WEBVTT\n\ncue-1\n00:00:01.000 --> 00:00:02.000 align:start line:0\nWeb one\n\n"
                   "00:00:03.000 --> 00:00:04.500\nWeb two\n\n");
    const QString mkvPath = dir.filePath(QStringLiteral("three.mkv"));
    const QString webmPath = dir.filePath(QStringLiteral("one.webm"));
    const auto s = [](const char* text) { return QString::fromLatin1(text); };
    // One file covers three codecs, SRT, ASS and WebVTT, with three languages. The dispositions
    // are set explicitly so that only the middle track is the default, which shows that the flag
    // is read and not taken from the track order.
    run(s("ffmpeg"), {s("-v"), s("error"), s("-y"), s("-i"), plain, s("-i"), styled, s("-i"), web, s("-map"), s("0"),
                      s("-map"), s("1"), s("-map"), s("2"), s("-c:s:0"), s("srt"), s("-c:s:1"), s("ass"), s("-c:s:2"),
                      s("webvtt"), s("-metadata:s:s:0"), s("language=und"), s("-metadata:s:s:1"), s("language=ger"),
                      s("-metadata:s:s:2"), s("language=eng"), s("-disposition:s:0"), s("0"), s("-disposition:s:1"),
                      s("default"), s("-disposition:s:2"), s("0"), mkvPath});
    run(s("ffmpeg"), {s("-v"), s("error"), s("-y"), s("-i"), web, s("-c:s"), s("webvtt"), webmPath});
    for (const QString& path : {mkvPath, webmPath}) {
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const std::vector<EmbeddedTextTrack> tracks = readFile(Container::Mkv, path);
        const auto streams = ffprobeStreams(path);
        // The counts are compared first because the loop indexes `tracks` by ffprobe's stream
        // number.
        QCOMPARE(qsizetype(tracks.size()), streams.size());
        for (qsizetype n = 0; n < streams.size(); ++n) {
            QCOMPARE(tracks[n].id, std::int64_t(n + 1));
            // ffprobe hides an "und" tag.
            QCOMPARE(tracks[n].language.value_or(QStringLiteral("und")), streams[n].first.value_or(QStringLiteral("und")));
            QCOMPARE(tracks[n].isDefault, streams[n].second);
            // ffmpeg applies its own rules for ASS fields and WebVTT settings, so equal text here
            // checks the cleaning of all three codecs as well as the times.
            QCOMPARE(cuesText(tracks[n].cues), cuesText(ffmpegCues(path, int(n))));
        }
    }
}

OV_TEST_MAIN(TestEmbeddedTextTracks)
#include "test_embedded_text_tracks.moc"
