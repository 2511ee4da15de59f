// Subtitle files, cue text and track material. The reader is checked on
// tables of small texts and on a corpus that this test writes (SRT by hand,
// WebVTT converted by ffmpeg) against what ffprobe and ffmpeg make of the
// same files; the track checks on their limits, at each boundary, and
// against a window-by-window tally of random small tracks; the ids against
// the SHA-256 of hand-written JSON.

#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <map>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

// "start-end text" per cue, one a line; or "!" and the error's message.
QString describe(const std::vector<TimedText>& cues) {
    QStringList lines;
    // The text goes in with the last arg call, so a "%1" inside a cue is not taken for a
    // placeholder.
    for (const TimedText& c : cues) lines << QStringLiteral("%1-%2 %3").arg(c.startMs).arg(c.endMs).arg(c.text);
    return lines.join(QLatin1Char('\n'));
}

// Turns either result of a reader into one string that a table row can hold. FormatError alone is
// caught; a SubtitleFileError, for instance, passes through to the caller.
template <typename F>
QString outcome(F&& read) {
    try {
        return describe(read());
    } catch (const FormatError& e) {
        // The leading "!" keeps a refusal apart from a list of cues, which starts with a number.
        return QLatin1Char('!') + e.message();
    }
}

QString parsed(const QString& text) {
    return outcome([&] { return parseSubtitleFile(text); });
}

// What checkedTrackCues says: "ok", or "<message>/<reason>".
QString checkOutcome(const std::vector<TimedText>& cues, double duration) {
    try {
        // The sorted cues it returns are dropped; the verdict is what counts here.
        checkedTrackCues(cues, duration);
        return QStringLiteral("ok");
    } catch (const TrackCuesInvalid& e) {
        return e.message() + QLatin1Char('/') + e.reason();
    }
}

// Cue i runs from i * stepMs for lengthMs. With 200, 100 and 100 the cues touch end to end and
// fill 0 to 20,000 ms, which puts them all in the first 30-second window.
std::vector<TimedText> evenCues(int count, std::int64_t stepMs, std::int64_t lengthMs, const QString& text = "a") {
    std::vector<TimedText> cues;
    for (int i = 0; i < count; ++i) cues.push_back({i * stepMs, i * stepMs + lengthMs, text});
    return cues;
}

// The check as the rule reads: every window a cue touches, one by one, and
// the JSON of every touched window written out.
QString referenceCheck(const std::vector<TimedText>& input, double duration) {
    // Faults of the track as a whole come before those of a single cue. NaN and infinity are
    // caught by isfinite, zero and negative lengths by the last test.
    if (input.empty() || input.size() > 20000 || !std::isfinite(duration) || !(duration > 0))
        return QStringLiteral("track_unavailable/empty");
    // The order decides which fault is reported first, so the copy is sorted by start, then end,
    // and equal cues keep their input order.
    std::vector<TimedText> cues = input;
    std::stable_sort(cues.begin(), cues.end(), [](const TimedText& a, const TimedText& b) {
        return a.startMs != b.startMs ? a.startMs < b.startMs : a.endMs < b.endMs;
    });
    // A cue may end up to two seconds after the video: for 60 s the limit is (2 + 60) * 1000 =
    // 62,000 ms.
    const std::int64_t limit = std::llround((2 + duration) * 1000);
    const std::int64_t windows = windowCountForDuration(duration);
    // Window number to the count of cues and the sum of their UTF-16 units. Windows that no cue
    // touches have no entry.
    std::map<std::int64_t, std::pair<int, qsizetype>> tally;
    for (const TimedText& c : cues) {
        if (c.startMs < 0 || c.startMs >= c.endMs) return QStringLiteral("track_unavailable/cue_time");
        if (c.endMs > limit) return QStringLiteral("track_unavailable/end_over");
        if (c.text.trimmed().isEmpty() || c.text.size() > 2000) return QStringLiteral("track_unavailable/cue_text");
        // The end is exclusive, hence the minus one: a cue from 29,000 to 30,000 touches window 0
        // alone, since 29,999 / 30,000 is 0, while one that ends at 31,000 touches windows 0 and
        // 1. The part of a cue beyond the last window is not counted.
        for (std::int64_t k = c.startMs / 30000; k <= (c.endMs - 1) / 30000 && k < windows; ++k) {
            auto& [count, text] = tally[k];
            // Tested before the cue is added, so the 200th cue still fits and the 201st is
            // refused; in the same way exactly 10,000 units pass.
            if (count >= 200 || text + c.text.size() > 10000) return QStringLiteral("track_budget/budget");
            count += 1;
            text += c.text.size();
        }
    }
    // The material is needed for its window method, which cuts the cues at the window's bounds as
    // they will be written. The id and the other fields play no part in the check.
    const TrackMaterial material(QStringLiteral("x"), std::nullopt, QString(), TrackMaterial::kLocal, {}, {}, cues);
    for (const auto& [k, unused] : tally) {
        Json list = Json::array();
        // The times are the cut ones, in seconds, and the text becomes UTF-8, so the size below is
        // counted in bytes and includes the escapes JSON adds.
        for (const Cue& cue : material.window(windowRange(k, duration)))
            list.push_back(Json{{"start", cue.start}, {"end", cue.end}, {"text", cue.text.toStdString()}});
        // 204,800 bytes is 200 KiB; a window of exactly that size passes.
        if (list.dump().size() > 204800) return QStringLiteral("track_budget/budget");
    }
    return QStringLiteral("ok");
}

// readSubtitleFile through the worker, with its refusal as a word: a
// waited task must not throw.
QCoro::Task<QString> readOnWorker(QString path) {
    // The path is a parameter taken by value, so it lives in the coroutine's frame while the
    // worker reads.
    try {
        auto task = readSubtitleFile(path);
        const std::vector<TimedText> cues = co_await std::move(task);
        co_return describe(cues);
    } catch (const FormatError& e) {
        co_return QLatin1Char('!') + e.message();
    } catch (const SubtitleFileError&) {
        // A fault of the file system gets a word of its own, apart from the refusals of the
        // content above.
        co_return QStringLiteral("!file system");
    }
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// True when the file opened and took every byte. Truncating lets a test write a shorter text over
// a longer one at the same path.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Runs a program and gives its standard output; empty on failure.
QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << program << args << p.readAllStandardError();
        // Output written before a failure is thrown away too, so a half-finished run is not
        // mistaken for a short result.
        return {};
    }
    return p.readAllStandardOutput();
}

// (start ms, end ms) of every packet ffprobe finds in a subtitle file.
std::vector<std::pair<std::int64_t, std::int64_t>> probedTimes(const QString& path) {
    // The output has one line per packet, such as pts=1000|duration=1500, which becomes the pair
    // 1000 and 2500. Leaving out the section name (p=0) lets the line begin with its first field.
    const QByteArray out = run(QStringLiteral("ffprobe"),
                               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_packets"),
                                QStringLiteral("-show_entries"), QStringLiteral("packet=pts,duration"),
                                QStringLiteral("-of"), QStringLiteral("compact=p=0"), path});
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
    for (const QByteArray& line : out.split('\n')) {
        // The newline at the end of the output leaves an empty last piece.
        if (line.isEmpty()) continue;
        // Reset for each line, so a field that is missing counts as 0 instead of keeping the value
        // of the packet before.
        std::int64_t pts = 0, duration = 0;
        for (const QByteArray& field : line.split('|')) {
            if (field.startsWith("pts=")) pts = field.mid(4).toLongLong();
            if (field.startsWith("duration=")) duration = field.mid(9).toLongLong();
        }
        times.emplace_back(pts, pts + duration);
    }
    return times;
}

// The texts of the cues ffmpeg writes as SRT from `path`, lines joined by spaces.
QStringList ffmpegTexts(const QString& path) {
    // The last argument, a single dash, sends the SRT to standard output, where run collects it.
    const QString out = QString::fromUtf8(run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"),
                                                                         QStringLiteral("-i"), path, QStringLiteral("-f"),
                                                                         QStringLiteral("srt"), QStringLiteral("-")}));
    // ffmpeg keeps a lone CR inside a cue's text, where it still ends a line.
    const QString text = QString(out).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList texts;
    // A blank line ends an SRT block. Line ends were made uniform above, so two newlines in a row
    // are enough to find it.
    for (const QString& block : text.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        QStringList lines = block.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A block is an index, a timing line and then text; with fewer than three lines there is
        // no text to compare.
        if (lines.size() < 3) continue;
        // Joined by a space because the parser joins the lines of a cue the same way, and the two
        // lists are compared for equality.
        texts << lines.mid(2).join(QLatin1Char(' '));
    }
    return texts;
}

}  // namespace

class TestTextTracks : public QObject {
    Q_OBJECT

private slots:
    // The reader's rules on small texts: the cues it gives, or the word it
    // refuses the whole text with.
    void parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Ends in a newline and is complete in itself, so the rows below can put another block in
        // front of it.
        const QString srtCue = QStringLiteral("1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n");
        QTest::newRow("srt cue, lines joined") << srtCue << "1000-2500 Hello world";
        QTest::newRow("BOM and CRLF") << QStringLiteral("\uFEFF1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nworld\r\n")
                                      << "1000-2500 Hello world";
        // Two CRs in a row are a blank line here and separate the two cues.
        QTest::newRow("lone CR") << QStringLiteral("1\r00:00:01,000 --> 00:00:02,500\rHello\r\r2\r00:00:03,000 --> "
                                                   "00:00:04,000\rBye")
                                 << "1000-2500 Hello\n3000-4000 Bye";
        // What follows the end time on the timing line is ignored, and the hours may be left out.
        QTest::newRow("webvtt with settings")
            << QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000 align:start line:0\nHi") << "1000-2000 Hi";
        QTest::newRow("webvtt title, cue id")
            << QStringLiteral("WEBVTT - Title\nKind: captions\n\nintro\n00:01.000 --> 00:02.000\nHi") << "1000-2000 Hi";
        // The header is valid, so the refusal is that no cue was found and not that a cue is
        // wrong.
        QTest::newRow("webvtt alone header") << QStringLiteral("WEBVTT") << "!track_empty";
        // A letter directly after WEBVTT means that this is no header. The text is then read as
        // SRT, where the first block is text that belongs to no cue.
        QTest::newRow("WEBVTTX is srt: stray text")
            << QStringLiteral("WEBVTTX\n\n00:01.000 --> 00:02.000\nHi") << "!subtitle_cue_invalid";
        // The header runs to the first blank line, and a timing line inside it fails the text
        // instead of starting a cue.
        QTest::newRow("timing in the header block")
            << QStringLiteral("WEBVTT\n00:01.000 --> 00:02.000\nHi") << "!subtitle_cue_invalid";
        QTest::newRow("segmented")
            << QStringLiteral("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nHi")
            << "!segmented_vtt";
        // A block without a timing line belongs to the cue before it and is added after a space.
        QTest::newRow("continuation")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHello\n\nagain\n\n2\n00:00:03,000 --> 00:00:04,000\nB")
            << "1000-2000 Hello again\n3000-4000 B";
        // A cue with equal times is dropped, not refused. It still counts as the last cue, so the
        // block after it vanishes with it instead of failing as stray text; compare the row with
        // the end before the start, which is refused.
        QTest::newRow("continuation after equal times dropped")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:01,000\nGone\n\nalso gone\n\n2\n00:00:02,000 --> "
                              "00:00:03,000\nKept")
            << "2000-3000 Kept";
        // A number in a block of its own does not stop the next block from being a normal cue.
        QTest::newRow("index alone, then timing") << QStringLiteral("1\n\n00:00:01,000 --> 00:00:02,000\nHi")
                                                  << "1000-2000 Hi";
        // After a lone number the cue before it can no longer be continued, so "stray" has nothing
        // to join.
        QTest::newRow("index resets the last cue")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n\n2\n\nstray") << "!subtitle_cue_invalid";
        // The timing line may be the first or the second line of its block, but not the third.
        QTest::newRow("timing third") << QStringLiteral("1\nid\n00:00:01,000 --> 00:00:02,000\nHi")
                                      << "!subtitle_cue_invalid";
        // Without a blank line between them the second cue would end up as text of the first; the
        // whole text is refused instead.
        QTest::newRow("two timings in a block")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n2\n00:00:03,000 --> 00:00:04,000\nThere")
            << "!subtitle_cue_invalid";
        // In SRT an arrow without times around it is ordinary text. The next row has the same
        // words in WebVTT, where the arrow is refused.
        QTest::newRow("srt arrow text is text") << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nA --> B")
                                                << "1000-2000 A --> B";
        QTest::newRow("webvtt arrow text refused")
            << QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\nA --> B") << "!subtitle_cue_invalid";
        QTest::newRow("end before start") << QStringLiteral("00:00:02,000 --> 00:00:01,000\nHi")
                                          << "!subtitle_cue_invalid";
        QTest::newRow("short arrow") << QStringLiteral("1\n00:00:01,000 -> 00:00:02,000\nHi") << "!subtitle_cue_invalid";
        // Text that could be a damaged timing line is refused, even though a block at this place
        // would otherwise continue the cue before it.
        QTest::newRow("looks timed in a continuation")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n\n 0:03.5 to 00:04,25") << "!subtitle_cue_invalid";
        QTest::newRow("stray text first") << QStringLiteral("Hello\n\n") + srtCue << "!subtitle_cue_invalid";
        // Comment blocks are skipped in SRT as well, where they may also come before the first
        // cue.
        QTest::newRow("NOTE first, also in srt") << QStringLiteral("NOTE made by hand\n\n") + srtCue
                                                 << "1000-2500 Hello world";
        // An arrow inside a note may be a cue that lost its blank line, and the text fails.
        QTest::newRow("NOTE with an arrow") << QStringLiteral("NOTE a --> b\n\n") + srtCue << "!subtitle_cue_invalid";
        // A STYLE block is skipped like a note, and like a lone number it leaves no cue for the
        // next block to continue.
        QTest::newRow("NOTE ends the last cue")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n\nSTYLE\n\nstray") << "!subtitle_cue_invalid";
        // The word must end after NOTE; with one more letter the block is stray text.
        QTest::newRow("NOTES is no comment") << QStringLiteral("NOTES\n\n") + srtCue << "!subtitle_cue_invalid";
        // A stamp of two parts is minutes and seconds, so 00:60.000 has 60 in the seconds place.
        // It is refused, not carried over to 01:00.000.
        QTest::newRow("minutes 60") << QStringLiteral("00:60.000 --> 01:00.000\nHi") << "!subtitle_cue_invalid";
        QTest::newRow("seconds 61") << QStringLiteral("00:00:61,000 --> 00:01:02,000\nHi") << "!subtitle_cue_invalid";
        // The fraction needs three digits: .5 is not read as 500 ms.
        QTest::newRow("two millisecond digits") << QStringLiteral("00:00:01.5 --> 00:00:02.000\nHi")
                                                << "!subtitle_cue_invalid";
        // Hours may have more than two digits: 100 * 3,600,000 = 360,000,000 ms, and the end lies
        // 1,500 ms later.
        QTest::newRow("hours above 99") << QStringLiteral("100:00:00,000 --> 100:00:01,500\nLate")
                                        << "360000000-360001500 Late";
        // Twenty nines do not fit into 64 bits. The number must be refused and not wrap round to a
        // time that looks valid.
        QTest::newRow("hours beyond 64 bits")
            << QStringLiteral("99999999999999999999:00:00,000 --> 99999999999999999999:00:01,000\nHi")
            << "!subtitle_cue_invalid";
        QTest::newRow("markup in srt") << QStringLiteral("00:00:01,000 --> 00:00:02,000\n<i>Hi</i> &amp; {\\an8}bye")
                                       << "1000-2000 Hi & bye";
        QTest::newRow("markup in webvtt")
            << QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\n<v Bob>Hi</v> &amp; {\\an8}bye")
            << "1000-2000 Hi & {\\an8}bye";
        // Hex 4E2D and decimal 20013 are the same character. A name that is not known stays as
        // written, while number 0 gives nothing.
        QTest::newRow("references") << QStringLiteral("00:00:01,000 --> 00:00:02,000\n&#x4E2D;&#20013;&unknown;&#0;")
                                    << "1000-2000 中中&unknown;";
        // Tags go before references are resolved, so the <i> made from &lt;i&gt; survives as text.
        // Names and the X of hex numbers may be in capitals.
        QTest::newRow("references are not read twice")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\n&lt;i&gt;&AMP;&#X41;&nbsp;x") << "1000-2000 <i>&A x";
        // 55296 is hex D800. Half of a surrogate pair is no character, so these numbers disappear
        // instead of putting a broken unit into the text.
        QTest::newRow("surrogate numbers give nothing")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\na&#xD800;b&#xDFFF;c&#55296;d") << "1000-2000 abcd";
        // Seven hex or eight decimal digits are too many to be read as a reference and stay.
        // 110000 has six hex digits and is read, but lies just past the last code point, 10FFFF,
        // and so gives nothing.
        QTest::newRow("too long numbers stay")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\n&#x1234567;&#12345678;&#x110000;")
            << "1000-2000 &#x1234567;&#12345678;";
        // Controls, DEL included, become spaces, and a run of white space becomes one. U+0085 is
        // trimmed at the end but kept between d and e. The cleanCueText table below differs on
        // DEL, which stays there.
        QTest::newRow("controls and white space")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\n\u3000a\u0001b\u007Fc\u00A0\u2028d\u0085e\u0085")
            << "1000-2000 a b c d\u0085e";
        // A cue with nothing visible in it is left out without failing the others. If no cue
        // remains, as in the next row, the text is refused as empty.
        QTest::newRow("invisible only is not kept")
            << QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n\u200B\n\n2\n00:00:03,000 --> 00:00:04,000\nB")
            << "3000-4000 B";
        QTest::newRow("invisible only everywhere") << QStringLiteral("00:00:01,000 --> 00:00:02,000\n\u200B\u2060")
                                                   << "!track_empty";
        // Lines of spaces and tabs are blank and end a block.
        QTest::newRow("blank lines of spaces separate")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\nA\n \t \n\n00:00:03,000 --> 00:00:04,000\nB")
            << "1000-2000 A\n3000-4000 B";
        QTest::newRow("empty") << QString() << "!track_empty";
        // A "<" without its ">" stays, and a tag runs from the first of
        // several "<" to the next ">".
        QTest::newRow("unclosed tags stay")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\na <b c <i>d</i> e<f\n<g\n{\\x }{\\y")
            << "1000-2000 a d e<f <g {\\y";
        // The first of the two "<" opens the tag, so "<<a<b>" goes as one piece and "c< d" begins
        // the text that is left.
        QTest::newRow("unclosed tags in webvtt")
            << QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\n<<a<b>c< d\n<e") << "1000-2000 c< d <e";
        // The cleaning is linear: every "<" of the text has no ">".
        const QString unclosed = QStringLiteral("<a").repeated(1'000'000);
        // Two million units, all expected back. A search for ">" to the end of the text from each
        // of a million openings would take about 10^12 steps, so a quadratic cleaner shows up as a
        // test that hangs.
        QTest::newRow("a million unclosed tags in 2 MiB")
            << QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\n") + unclosed
            << QStringLiteral("1000-2000 ") + unclosed;
        // Put into an SRT text because that is where such blocks are removed; in WebVTT they would
        // stay without a search.
        const QString unclosedBlocks = QStringLiteral("{\\").repeated(1'000'000);
        QTest::newRow("a million unclosed blocks in 2 MiB")
            << QStringLiteral("00:00:01,000 --> 00:00:02,000\n") + unclosedBlocks
            << QStringLiteral("1000-2000 ") + unclosedBlocks;
    }
    void parse() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(parsed(text), expected);
    }

    // 20,000 kept cues are read; the 20,001st fails the whole text.
    void parseBudget() {
        // Hours, minutes, seconds and milliseconds with leading zeros: 3,723,500 becomes
        // 01:02:03,500.
        const auto stamp = [](std::int64_t ms) {
            return QStringLiteral("%1:%2:%3,%4")
                .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
                .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
                .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
                .arg(ms % 1000, 3, 10, QLatin1Char('0'));
        };
        const auto text = [&](int count) {
            QString out;
            // Cue i lasts from i seconds to half a second later, so the cues do not overlap and
            // the count is the one limit in reach.
            for (int i = 0; i < count; ++i)
                out += QStringLiteral("%1\n%2 --> %3\nx\n\n").arg(i + 1).arg(stamp(i * 1000), stamp(i * 1000 + 500));
            return out;
        };
        // Called without the wrapper so that the number of cues can be compared; 20,000 lines of
        // text would say less in a failure.
        QCOMPARE(parseSubtitleFile(text(20000)).size(), std::size_t(20000));
        QCOMPARE(parsed(text(20001)), QStringLiteral("!track_budget"));
    }

    // Files: the size test at 2 MiB, strict UTF-8 (a byte-order mark is left
    // to the parser), and paths that are no regular file refused at once
    // instead of blocking.
    void readFiles() {
        QTemporaryDir dir;
        // The literal is split after the byte-order mark because a hex escape takes as many hex
        // digits as follow and would swallow the 1. The open NOTE at the end can be padded to any
        // length without changing the cue.
        const QByteArray cue = "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n\r\nNOTE ";
        QByteArray exact = cue + QByteArray(kSubtitleFileMaxBytes - cue.size(), 'x');
        // Pins the constant to 2 MiB, so that changing it fails here and not just in the rows
        // built from it.
        QCOMPARE(exact.size(), qsizetype(2097152));
        const QString path = dir.filePath(QStringLiteral("a.srt"));
        QVERIFY(writeFile(path, exact));
        QCOMPARE(outcome([&] { return readSubtitleFileNow(path); }), QStringLiteral("1000-2000 Hi"));
        // One byte over the limit, and still valid as text, so the size alone is at fault.
        QVERIFY(writeFile(path, exact + "x"));
        QCOMPARE(outcome([&] { return readSubtitleFileNow(path); }), QStringLiteral("!track_budget"));

        // In order: an overlong form of zero, an encoded surrogate, a code point above 10FFFF, a
        // continuation byte without a start, and a three-byte character that the end of the file
        // cuts short.
        for (const QByteArray& bad : {QByteArray("\xC0\x80"), QByteArray("\xED\xA0\x80"), QByteArray("\xF4\x90\x80\x80"),
                                      QByteArray("\x80"), QByteArray("\xE4\xB8")}) {
            QVERIFY(writeFile(path, "1\n00:00:01,000 --> 00:00:02,000\nHi " + bad));
            QCOMPARE(outcome([&] { return readSubtitleFileNow(path); }), QStringLiteral("!invalid_utf8"));
        }

        // Through the worker, as the player reads.
        QVERIFY(writeFile(path, "1\n00:00:01,000 --> 00:00:02,000\n\xE4\xB8\xAD\n"));
        // Runs the event loop until the worker's result is back.
        QCOMPARE(QCoro::waitFor(readOnWorker(path)), QStringLiteral("1000-2000 中"));

        // Opening a pipe for reading normally blocks until someone opens it for writing, and
        // nobody does so here. A reader that opened it like a plain file would hang the test.
        const QString fifo = dir.filePath(QStringLiteral("pipe.srt"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // A pipe, a directory and a missing file give the same exception type, so callers need not
        // tell them apart.
        for (const QString& refused : {fifo, dir.path(), dir.filePath(QStringLiteral("missing.srt"))}) {
            QVERIFY_THROWS_EXCEPTION(SubtitleFileError, readSubtitleFileNow(refused));
        }
        QCOMPARE(QCoro::waitFor(readOnWorker(fifo)), QStringLiteral("!file system"));
    }

    // Files written here (SRT by hand, WebVTT by ffmpeg from them) give the
    // cue count and times that ffprobe finds, and for plain files ffmpeg's
    // texts; malformed variants fail whole.
    void corpusAgainstFfmpeg() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
            QSKIP("ffmpeg is not installed (scripts/install-deps)");
        QTemporaryDir dir;
        // The flag plain marks files without markup or notes. For those our texts must equal
        // ffmpeg's; for the others just the count and the times are compared.
        struct File {
            const char* name;
            QByteArray bytes;
            bool plain;
        };
        // Contains the cases that must agree on times: cue 2 starts at 2,000 while cue 1 still
        // runs to 2,500, one cue has two lines, and the last has hours above 99.
        const QByteArray plain =
            "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:02,000 --> 00:00:04,000\nOverlapping line\n"
            "second line\n\n3\n00:01:00,250 --> 00:01:03,000\nMinute\n\n4\n101:02:03,004 --> 101:02:04,000\nLate\n";
        // Has a byte-order mark, CRLF, tags, a note, and a block after a blank line that continues
        // cue 2, so three cues are expected and not four.
        const QByteArray marked =
            "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i> &amp; {\\an8}there\r\n\r\n"
            "NOTE a note\r\n\r\n2\r\n00:00:02,000 --> 00:00:04,000\r\n<b>Overlap</b>\r\n\r\ncontinued\r\n\r\n"
            "3\r\n00:00:05,000 --> 00:00:06,000\r\n\xE4\xB8\xAD\xE6\x96\x87\r\n";
        // The replacements work on copies, since replace changes the array it is called on. The
        // names are literals, so the bare pointers stay valid when the vector grows.
        std::vector<File> files{{"plain.srt", plain, true},
                                {"marked.srt", marked, false},
                                {"lone-cr.srt", QByteArray(plain).replace('\n', '\r'), true},
                                {"crlf.srt", QByteArray(plain).replace("\n", "\r\n"), true}};
        // The two sources must be on disk before ffmpeg can convert them below. Both names are in
        // the list, so the search finds an entry and the arrow after it is valid.
        for (const char* source : {"plain.srt", "marked.srt"}) {
            QVERIFY(writeFile(dir.filePath(QString::fromLatin1(source)),
                              std::find_if(files.begin(), files.end(), [&](const File& f) {
                                  return qstrcmp(f.name, source) == 0;
                              })->bytes));
        }
        for (const char* source : {"plain", "marked"}) {
            const QString from = dir.filePath(QString::fromLatin1(source) + ".srt");
            const QString to = dir.filePath(QString::fromLatin1(source) + ".vtt");
            // The output is not looked at. If the conversion fails there is no file at the target,
            // and the open below reports it.
            run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                           QStringLiteral("-i"), from, to});
            QFile vtt(to);
            QVERIFY(vtt.open(QIODevice::ReadOnly));
            QByteArray bytes = vtt.readAll();
            // The timing of the third cue gains settings, and a two-line note goes in right after
            // the header. Neither may change the number of cues or their times.
            if (qstrcmp(source, "marked") == 0)  // cue settings and a note block, as WebVTT files carry
                bytes.replace("00:05.000 --> 00:06.000", "00:05.000 --> 00:06.000 align:start line:0")
                    .replace("WEBVTT\n", "WEBVTT\n\nNOTE made by hand\nover two lines\n");
            files.push_back({qstrcmp(source, "plain") == 0 ? "plain.vtt" : "marked.vtt", bytes,
                             qstrcmp(source, "plain") == 0});
        }
        // Writes each file again, now including the changed WebVTT versions, so that our reader
        // and ffprobe see the same bytes.
        for (const File& file : files) {
            const QString path = dir.filePath(QString::fromLatin1(file.name));
            QVERIFY(writeFile(path, file.bytes));
            std::vector<TimedText> cues;
            try {
                // Caught here so that the failure can name the file, which an escaping exception
                // would not do.
                cues = readSubtitleFileNow(path);
            } catch (const std::exception& e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(file.name), QLatin1String(e.what()))));
            }
            const auto probed = probedTimes(path);
            // A failed ffprobe gives an empty list, and this reports it with the file's name
            // instead of as a wrong count.
            QVERIFY2(!probed.empty(), file.name);
            QCOMPARE(cues.size(), probed.size());
            // Compared by position, so the reader has to give the cues in the order of ffprobe's
            // packets, overlapping ones included.
            for (std::size_t i = 0; i < cues.size(); ++i) {
                QCOMPARE(cues[i].startMs, probed[i].first);
                QCOMPARE(cues[i].endMs, probed[i].second);
            }
            if (file.plain) {
                QStringList ours;
                for (const TimedText& c : cues) ours << c.text;
                QCOMPARE(ours, ffmpegTexts(path));
            }
        }

        const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
        // Pairs of the expected word and the bytes. They are all written to a .srt path, WebVTT
        // texts included: the format is told from the content and not from the suffix.
        const std::pair<const char*, QByteArray> malformed[] = {
            {"!subtitle_cue_invalid", "1\nid\n00:00:01,000 --> 00:00:02,000\nHi\n"},
            {"!subtitle_cue_invalid", "1\n00:00:01,000 --> 00:00:02,000\nHi\n2\n00:00:03,000 --> 00:00:04,000\nB\n"},
            {"!subtitle_cue_invalid", "1\n00:00:02,000 --> 00:00:01,000\nHi\n"},
            {"!subtitle_cue_invalid", "1\n00:00:01,000 -> 00:00:02,000\nHi\n"},
            {"!subtitle_cue_invalid", "Title\n\n" + cue},
            {"!subtitle_cue_invalid", "WEBVTT\n\n00:60.000 --> 01:00.000\nHi\n"},
            {"!subtitle_cue_invalid", "1\n00:00:01.5 --> 00:00:02,000\nHi\n"},
            {"!invalid_utf8", cue + "\xFF\n"},
            {"!segmented_vtt", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\nHi\n"},
            {"!track_budget", cue + "\nNOTE " + QByteArray(kSubtitleFileMaxBytes, 'x')},
        };
        // Several of these hold a good cue next to the bad part. The expected result is still the
        // refusal alone, never the cues that could be read.
        for (const auto& [expected, bytes] : malformed) {
            const QString path = dir.filePath(QStringLiteral("bad.srt"));
            QVERIFY(writeFile(path, bytes));
            QCOMPARE(outcome([&] { return readSubtitleFileNow(path); }), QLatin1String(expected));
        }
    }

    void cleanCue_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The escapes \N and \h turn into spaces, which then merge with others around them.
        QTest::newRow("override and escapes") << QStringLiteral("{\\an8}Line one\\NLine two\\h!") << "Line one Line two !";
        // A time stamp in angle brackets vanishes without a trace, since it stands inside a word.
        // An ordinary tag leaves a space, as the next row shows.
        QTest::newRow("karaoke stamp") << QStringLiteral("a<00:00:01.000>b") << "ab";
        QTest::newRow("markup tag") << QStringLiteral("a<b>c</b>") << "a c";
        QTest::newRow("not a tag") << QStringLiteral("a < b") << "a < b";
        // A line break inside a tag does not end it; the tag runs on to its ">".
        QTest::newRow("tag across lines") << QStringLiteral("x<font\ncolor=red>y") << "x y";
        QTest::newRow("unclosed blocks stay") << QStringLiteral("{\\an8 x <i y") << "{\\an8 x <i y";
        // The order is nbsp, then amp, then lt: "&amp;lt;" first becomes "&lt;" and then "<",
        // while "&amp;nbsp;" becomes "&nbsp;" too late to be replaced again. Capitals make no
        // difference.
        QTest::newRow("entities in order") << QStringLiteral("&amp;lt; &NBSP;&Gt;&amp;nbsp;") << "< >&nbsp;";
        // Numbers and other names are left alone here, unlike in the subtitle parser above, which
        // resolves &#20013;.
        QTest::newRow("other entities stay") << QStringLiteral("&quot;&#65;") << "&quot;&#65;";
        QTest::newRow("controls, but not DEL") << QStringLiteral("a\u0001b\u001Fc\u007Fd") << "a b c\u007Fd";
        // The mark in front and U+0085 at the end are trimmed like spaces, and the tab, the
        // newline and U+3000 between a and b become a single space.
        QTest::newRow("white space runs and trim") << QStringLiteral("\uFEFF a\t\n\u3000b \u0085") << "a b";
        QTest::newRow("empty") << QStringLiteral(" {\\b1} ") << "";
        QTest::newRow("tag from the first of several <") << QStringLiteral("a <b <i>c</i> d") << "a c d";
        // The block runs from the first opening to the first "}", so "{\a {\b}" goes and leaves a
        // space. The later "}" has no partner and stays, as does the unclosed "{\c".
        QTest::newRow("block from the first of several {\\")
            << QStringLiteral("x{\\a {\\b}y}{\\c") << "x y}{\\c";
        // Linear cleaning: every opening of the text lacks its closing.
        QTest::newRow("two million unclosed tags")
            << QStringLiteral("<a").repeated(2'000'000) << QStringLiteral("<a").repeated(1000);
        QTest::newRow("two million unclosed blocks")
            << QStringLiteral("{\\").repeated(2'000'000) << QStringLiteral("{\\").repeated(1000);
        // The half was already alone in the input, so it is passed on. The length test below is
        // about halves that cutting would create.
        QTest::newRow("lone surrogate kept as it came") << QStringLiteral("a") + QChar(0xD800) << QStringLiteral("a") + QChar(0xD800);
    }
    void cleanCue() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(cleanCueText(text), expected);
    }

    // At most 2,000 code units, never half of a surrogate pair.
    void cleanCueLength() {
        QCOMPARE(cleanCueText(QString(2500, QLatin1Char('a'))).size(), qsizetype(2000));
        // The first pair takes units 2,000 and 2,001, so a cut at 2,000 would split it. The whole
        // pair is dropped and 1,999 units remain.
        const QString pairs = QString(1999, QLatin1Char('a')) + QStringLiteral("\U0001F600\U0001F600");
        QCOMPARE(cleanCueText(pairs), QString(1999, QLatin1Char('a')));
        // A thousand pairs are exactly 2,000 units, so nothing is lost when the limit falls
        // between two pairs.
        QCOMPARE(cleanCueText(QStringLiteral("\U0001F600").repeated(1000)).size(), qsizetype(2000));
    }

    void language_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("expected");  // "-" for none
        // Trimmed and put in lower case before the three-letter code is mapped to its two-letter
        // form.
        QTest::newRow("padded code") << " ENG " << "en";
        QTest::newRow("chi") << "chi" << "zh";
        QTest::newRow("ger") << "ger" << "de";
        QTest::newRow("cat") << "cat" << "ca";
        // The code for "undetermined" counts as no language here, while webTrackLanguage keeps it,
        // as webIds shows.
        QTest::newRow("und") << "und" << "-";
        QTest::newRow("empty") << "" << "-";
        QTest::newRow("blank") << " \u3000" << "-";
        QTest::newRow("too long") << "english" << "-";
        QTest::newRow("subtag kept") << "zh-Hant" << "zh-hant";
        // When the first part is mapped, the rest is dropped: zho-hant gives zh, although zh-Hant,
        // which needs no mapping, keeps its subtag.
        QTest::newRow("mapped drops the rest") << "zho-hant" << "zh";
        QTest::newRow("underscore") << "en_US" << "en-us";
        QTest::newRow("pt-br") << "pt-br" << "pt-br";
        // A three-letter code without a shorter form passes through as it is.
        QTest::newRow("three letters unmapped") << "yue" << "yue";
        QTest::newRow("empty subtag") << "en-" << "-";
        // Nine characters are too many for a subtag, and the whole tag is refused, not shortened.
        QTest::newRow("long subtag") << "en-abcdefghi" << "-";
        QTest::newRow("digit first part") << "e1" << "-";
    }
    void language() {
        QFETCH(QString, tag);
        QFETCH(QString, expected);
        QCOMPARE(normalizeTrackLanguage(tag).value_or(QStringLiteral("-")), expected);
        QCOMPARE(normalizeTrackLanguage(std::nullopt), std::nullopt);
    }

    // Each refusal at its boundary.
    void checks_data() {
        QTest::addColumn<std::vector<TimedText>>("cues");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("expected");
        const std::vector<TimedText> one{{0, 1000, "a"}};
        QTest::newRow("20,000 cues") << evenCues(20000, 1000, 500) << 20000.0 << "ok";
        // The duration grows along with the count, so the last cue stays in range and the number
        // of cues is the one fault.
        QTest::newRow("20,001 cues") << evenCues(20001, 1000, 500) << 20001.0 << "track_unavailable/empty";
        QTest::newRow("no cues") << std::vector<TimedText>{} << 60.0 << "track_unavailable/empty";
        QTest::newRow("zero duration") << one << 0.0 << "track_unavailable/empty";
        QTest::newRow("negative duration") << one << -5.0 << "track_unavailable/empty";
        QTest::newRow("infinite duration") << one << double(INFINITY) << "track_unavailable/empty";
        QTest::newRow("NaN duration") << one << double(NAN) << "track_unavailable/empty";
        // Exactly two seconds after the end of the video is still allowed; the next row is one
        // millisecond over.
        QTest::newRow("end 62,000 at 60 s") << std::vector<TimedText>{{61000, 62000, "a"}} << 60.0 << "ok";
        QTest::newRow("end 62,001 at 60 s") << std::vector<TimedText>{{61000, 62001, "a"}} << 60.0
                                            << "track_unavailable/end_over";
        // Refused here, although the subtitle parser silently drops such a cue: this check expects
        // cues that already have a length.
        QTest::newRow("0 to 0") << std::vector<TimedText>{{0, 0, "a"}} << 60.0 << "track_unavailable/cue_time";
        QTest::newRow("starts at -1") << std::vector<TimedText>{{-1, 5, "a"}} << 60.0 << "track_unavailable/cue_time";
        QTest::newRow("blank text") << std::vector<TimedText>{{0, 5, "   "}} << 60.0 << "track_unavailable/cue_text";
        // One space, 1,999 letters and one space are 2,001 units. The length is taken before
        // trimming; trimmed, the text would pass.
        QTest::newRow("2,001 units untrimmed")
            << std::vector<TimedText>{{0, 5, QLatin1Char(' ') + QString(1999, QLatin1Char('a')) + QLatin1Char(' ')}}
            << 60.0 << "track_unavailable/cue_text";
        QTest::newRow("2,000 units") << std::vector<TimedText>{{0, 5, QString(2000, QLatin1Char('a'))}} << 60.0 << "ok";
        QTest::newRow("200 cues in a window") << evenCues(200, 100, 100) << 60.0 << "ok";
        QTest::newRow("201 cues in a window") << evenCues(201, 100, 100) << 60.0 << "track_budget/budget";
        // The added cue touches windows 0 and 1. Window 0 already holds 200, so it becomes the
        // 201st there.
        QTest::newRow("201 across a boundary")
            << [] {
                   auto cues = evenCues(200, 100, 100);
                   cues.push_back({29000, 31000, "a"});
                   return cues;
               }()
            << 60.0 << "track_budget/budget";
        // The cue that ends at 30,000 is the 200th of window 0 and does not reach into window 1;
        // the one that starts at 30,000 belongs to window 1 alone.
        QTest::newRow("ends at the boundary: one window")
            << [] {
                   auto cues = evenCues(199, 100, 100);
                   cues.push_back({29000, 30000, "a"});
                   cues.push_back({30000, 31000, "b"});
                   return cues;
               }()
            << 60.0 << "ok";
        QTest::newRow("10,000 units in a window") << evenCues(5, 1000, 500, QString(2000, QLatin1Char('a'))) << 60.0
                                                  << "ok";
        // The added cue lies in window 0 for a single millisecond, and its one unit brings the sum
        // of 5 * 2,000 to 10,001. A cue counts in full wherever it touches.
        QTest::newRow("10,001 units in a window")
            << [] {
                   auto cues = evenCues(5, 1000, 500, QString(2000, QLatin1Char('a')));
                   cues.push_back({29999, 30500, "b"});
                   return cues;
               }()
            << 60.0 << "track_budget/budget";
        // The five late cues end within the limit of 62,500 ms, so they are valid, and they must
        // not be added to the first window, which is already full at 200.
        QTest::newRow("beyond the 60.5 s grid")
            << [] {
                   auto cues = evenCues(200, 100, 100);
                   for (int i = 0; i < 5; ++i) cues.push_back({60100, 60400, "a"});
                   return cues;
               }()
            << 60.5 << "ok";
        // The cue spans more than three billion windows of 30 seconds.
        QTest::newRow("a cue over 10^11 s") << std::vector<TimedText>{{0, 100'000'000'000'000, "a"}} << 1e11 << "ok";
        // The 201 cues meet just in the last second of the video, so the overflow has to be found
        // there without walking through the windows before it.
        QTest::newRow("201 cues over 10^11 s")
            << [] {
                   std::vector<TimedText> cues(200, TimedText{0, 100'000'000'000'000, "a"});
                   cues.push_back({99'999'999'999'000, 100'000'000'000'000, "b"});
                   return cues;
               }()
            << 1e11 << "track_budget/budget";
        // The first cue in the input has its end before its start, but the blank one starts at 0
        // and sorts ahead of it, so its fault is the one reported.
        QTest::newRow("first fault wins in sorted order")
            << std::vector<TimedText>{{5000, 4000, "a"}, {0, 1000, " "}} << 60.0 << "track_unavailable/cue_text";
    }
    void checks() {
        QFETCH(std::vector<TimedText>, cues);
        QFETCH(double, duration);
        QFETCH(QString, expected);
        // Work follows the cues, not the windows: the cues spanning billions
        // of windows come back at once (a per-window tally would not end).
        QCOMPARE(checkOutcome(cues, duration), expected);
    }

    // Random small tracks give what the window-by-window reading gives.
    void checksAgreeWithTally() {
        // A fixed seed gives the same tracks on each run, so a mismatch can be repeated.
        QRandomGenerator random(20261216);
        for (int round = 0; round < 3000; ++round) {
            const double duration = 1 + random.bounded(400) + random.bounded(1000) / 1000.0;
            // One round in three may have up to 400 cues, enough to go over 200 in a window; the
            // others stay at 30 or fewer, so more of them get past the budget.
            const int count = 1 + random.bounded(round % 3 == 0 ? 400 : 30);
            std::vector<TimedText> cues;
            for (int i = 0; i < count; ++i) {
                // From -10 ms to almost four seconds after the end of the video, which crosses
                // both the lower bound and the two-second allowance at the upper one.
                const std::int64_t start = random.bounded(qint64(duration * 1000) + 4000) - 10;
                // From -5 ms, which makes some cues empty or reversed. Odd rounds allow nearly 200
                // seconds, so that cues span several windows.
                const std::int64_t length = random.bounded(round % 2 ? 200000 : 4000) - 5;
                // About one text in fifty is blank. In every fifth round texts may have up to
                // 1,500 letters, which reaches the limit of 10,000 units per window with few cues.
                const QString text = random.bounded(50) == 0 ? QStringLiteral(" ")
                                                              : QString(1 + random.bounded(round % 5 ? 40 : 1500),
                                                                        QLatin1Char('a' + random.bounded(26)));
                cues.push_back({start, start + length, text});
            }
            QCOMPARE(checkOutcome(cues, duration), referenceCheck(cues, duration));
        }
    }

    // Sorting keeps equal cues in input order; `window` cuts at the bounds.
    void windows() {
        // Given out of order, with two cues of the same times: a must stay ahead of b. At 70 s the
        // windows are 0 to 30, 30 to 60 and 60 to 70.
        const auto checked = checkedTrackCues(
            {{31000, 32000, "c"}, {29500, 30500, "x"}, {0, 1000, "a"}, {0, 1000, "b"}, {60000, 61000, "late"}}, 70);
        QCOMPARE(describe(checked), QStringLiteral("0-1000 a\n0-1000 b\n29500-30500 x\n31000-32000 c\n60000-61000 late"));
        const TrackMaterial material(QStringLiteral("t"), std::nullopt, QString(), TrackMaterial::kLocal, {}, {}, checked);
        // The times of a window's cues are in seconds, not milliseconds. The suffix would reveal a
        // source text, and none of the expected strings has one.
        const auto cuts = [&](std::int64_t index) {
            QStringList out;
            for (const Cue& c : material.window(windowRange(index, 70)))
                out << QStringLiteral("%1-%2 %3").arg(c.start).arg(c.end).arg(c.text) +
                           (c.sourceText ? QStringLiteral(" +source") : QString());
            return out.join(QLatin1Char('\n'));
        };
        // The cue from 29.5 to 30.5 is split by the bound: its first half is here and the second
        // half opens the next window.
        QCOMPARE(cuts(0), QStringLiteral("0-1 a\n0-1 b\n29.5-30 x"));
        QCOMPARE(cuts(1), QStringLiteral("30-30.5 x\n31-32 c"));
        QCOMPARE(cuts(2), QStringLiteral("60-61 late"));
        // A cue that ends exactly on the bound must not appear in the next window as a piece of no
        // length.
        const TrackMaterial edge(QStringLiteral("t"), std::nullopt, QString(), TrackMaterial::kLocal, {}, {},
                                 {{29000, 30000, "ends at 30"}});
        QVERIFY(edge.window(windowRange(1, 70)).empty());

        // Gives a new material with the same id and cues. The last line of this test checks that
        // the original still has no binding.
        const TrackMaterial bound = material.withBinding(QStringLiteral("page 7"));
        QCOMPARE(bound.id(), material.id());
        QCOMPARE(bound.cues(), material.cues());
        QCOMPARE(bound.binding(), QVariant(QStringLiteral("page 7")));
        QVERIFY(material.binding().isNull());
    }

    // The sidecar id is the SHA-256 of canonical JSON written here by hand:
    // every escape the writer must make, whole and fractional times, no
    // language. Equal cues are kept once; equal times sort by text.
    void sidecarIds() {
        // The quote in the media id makes sure that this field is escaped too, and not just the
        // cue texts.
        const QString video = QStringLiteral("private-content:v\"1");
        // Out of order on purpose and with zz twice, so that sorting and the removal of duplicates
        // both affect the id.
        const std::vector<TimedText> cues{
            {1500, 2000, QStringLiteral("b\"q\\s\tt\u0001d\u007F\U0001F600é")},
            {0, 1000, QStringLiteral("zz")},
            {0, 1000, QStringLiteral("aa")},
            {0, 1000, QStringLiteral("zz")},
        };
        const TrackMaterial m = sidecarMaterial(video, cues, std::nullopt, QStringLiteral("film.srt"), 60);
        // The times are whole milliseconds. Quote, backslash, tab and U+0001 are escaped; DEL, the
        // emoji and é go in as raw UTF-8. Any change to the order of the keys, the spacing or the
        // escapes changes the id of the same subtitles.
        const QByteArray json = "{\"version\":\"sidecar-v1\",\"videoMediaId\":\"private-content:v\\\"1\",\"srcLang\":null,"
                                "\"cues\":[[0,1000,\"aa\"],[0,1000,\"zz\"],[1500,2000,\"b\\\"q\\\\s\\tt\\u0001d\x7F"
                                "\xF0\x9F\x98\x80\xC3\xA9\"]]}";
        QCOMPARE(m.id(), QStringLiteral("private-sidecar:sidecar-v1:sha256:") + sha256(json));
        // Four cues went in; the second zz is equal in times and text and is gone.
        QCOMPARE(m.cues().size(), std::size_t(3));
        QCOMPARE(m.kind(), QStringLiteral("lp"));
        QCOMPARE(m.name(), QStringLiteral("film.srt"));
        QVERIFY(m.binding().isNull() && m.trackToken().isNull());

        // The file name does not enter the id; the declared language does, normalised.
        QCOMPARE(sidecarMaterial(video, cues, std::nullopt, QStringLiteral("other.srt"), 60).id(), m.id());
        // The tag is normalised before it is hashed, so " ENG" and "en" lead to the same id, as
        // the comparison below shows.
        const TrackMaterial english = sidecarMaterial(video, cues, QStringLiteral(" ENG"), QString(), 60);
        QCOMPARE(english.language(), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(english.id(), sidecarMaterial(video, cues, QStringLiteral("en"), QString(), 60).id());
        QVERIFY(english.id() != m.id());

        // An empty list is refused as track_budget here, not with the track_unavailable that
        // checkedTrackCues gives for one. A blank cue, in the next check, does fail as
        // TrackCuesInvalid.
        QCOMPARE(outcome([&] { return sidecarMaterial(video, {}, std::nullopt, QString(), 60).cues(); }),
                 QStringLiteral("!track_budget"));
        QVERIFY_THROWS_EXCEPTION(TrackCuesInvalid, sidecarMaterial(video, {{0, 1000, " "}}, std::nullopt, QString(), 60));
    }

    // The web id: 24 hex digits over the language (or null), the name and
    // the cues with times written as plain seconds.
    void webIds() {
        const std::vector<TimedText> cues{{1500, 2000, QStringLiteral("q\"\\\t\u0001\U0001F600")}, {0, 30000, "w"}};
        // The name contains a colon, which is also the separator of the hashed text; it goes in
        // without an escape.
        const TrackMaterial m = webTrackMaterial(cues, std::nullopt, QStringLiteral("Eng:lish"), 60);
        // The cues are sorted by time first. Seconds are written as short as possible, 30 and not
        // 30.0, 1500 ms as 1.5, and the missing language as the bare word null.
        const QByteArray text = "web:web-track-v1:track:time-intersection-v1:null::Eng:lish:"
                                "[{\"start\":0,\"end\":30,\"text\":\"w\"},{\"start\":1.5,\"end\":2,\"text\":"
                                "\"q\\\"\\\\\\t\\u0001\xF0\x9F\x98\x80\"}]";
        // The first 24 of the 64 hex digits are the whole id, without a prefix such as the sidecar
        // ids have.
        QCOMPARE(m.id(), sha256(text).left(24));
        QCOMPARE(m.kind(), QStringLiteral("web"));
        QCOMPARE(m.language(), std::nullopt);

        // The two optional arguments at the end are the binding and the track token, which the
        // material hands back unchanged.
        const TrackMaterial tagged =
            webTrackMaterial(cues, QStringLiteral("EN-us "), QString(), 60, QStringLiteral("b"), 42);
        QCOMPARE(tagged.language(), std::optional<QString>(QStringLiteral("en-us")));
        QCOMPARE(tagged.binding(), QVariant(QStringLiteral("b")));
        QCOMPARE(tagged.trackToken(), QVariant(42));
        // Stricter than normalizeTrackLanguage, which turns en_US into en-us: with an underscore
        // there is no language at all.
        QCOMPARE(webTrackLanguage(QStringLiteral("en_US")), std::nullopt);
        QCOMPARE(webTrackLanguage(QStringLiteral("und")), std::optional<QString>(QStringLiteral("und")));
        QCOMPARE(webTrackLanguage(std::nullopt), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(TrackCuesInvalid, webTrackMaterial({}, std::nullopt, QString(), 60));
    }
};

// The class is declared in this source file, so the generated moc code has to be included below
// it, where the declaration is known.
OV_TEST_MAIN(TestTextTracks)
#include "test_text_tracks.moc"
