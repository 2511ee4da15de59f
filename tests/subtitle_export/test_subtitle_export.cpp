// Subtitle export without a screen: time shifting and file names as tables,
// the query, and the export request against a loopback fake service speaking
// real HTTP (the address, the headers, every kind of answer, a stall on the
// fake clock, an oversized file). The shifted files are kept in the build tree
// and read back by ffmpeg.

#include "app/captions/caption_style.h"
#include "app/captions/subtitle_export.h"
#include "app/player/subtitle_export_controls.h"
#include "app/player/subtitle_export_source.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <qcorotask.h>

#include <memory>
#include <optional>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

// Lets the `code` column of the answers table hold an optional, so that a missing code and a given
// one are different expectations.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const HttpHeaders kClientHeaders = {{"X-OV-Client-Kind", "app"}, {"X-OV-Client-Version", "1.2.3"}};

// Runs `task` without waiting; the outcome lands in the returned slot.
std::shared_ptr<std::optional<SubtitleExportOutcome>> start(QCoro::Task<SubtitleExportOutcome> task) {
    // The slot is shared by the caller and the coroutine, so it stays valid if a test stops
    // waiting before the export ends. It stays empty until the task has returned, and also if the
    // task throws.
    auto slot = std::make_shared<std::optional<SubtitleExportOutcome>>();
    // Task and slot are passed as parameters, not captured: parameters move into the coroutine
    // frame, while captures would die with the temporary lambda at the end of this statement.
    // Dropping the returned QCoro task does not stop the coroutine.
    [[maybe_unused]] auto started = [](QCoro::Task<SubtitleExportOutcome> t,
       std::shared_ptr<std::optional<SubtitleExportOutcome>> out) -> QCoro::Task<> {
        *out = co_await std::move(t);
    }(std::move(task), slot);
    return slot;
}

// One export against `fake` with the save function given, waited for.
struct Export {
    // The token and headers given here are the ones requestLine expects to find in the received
    // request.
    explicit Export(FakeService& fake, Clock* clock = nullptr)
        : client(fake.baseUrl(), QStringLiteral("tok-1"), kClientHeaders, nullptr, clock) {}

    // Returns at once with the slot. The save function points back at this object, so the Export
    // has to outlive the running export.
    std::shared_ptr<std::optional<SubtitleExportOutcome>> run(const QString& mediaId, double offset = 0,
                                                              SubtitleExportCurrent current = [] { return true; }) {
        // Text and count are recorded before the answer is given, so a refused save still shows up
        // in `saves`. That separates a user's refusal from an export that stopped before saving.
        SubtitleExportSave save = [this](QString text) -> QCoro::Task<bool> {
            saved = text;
            ++saves;
            co_return saveAnswer;
        };
        return start(runSubtitleExport(client, std::move(current), mediaId, query, std::move(save), offset));
    }

    SubtitleExportOutcome wait(const QString& mediaId, double offset = 0,
                               SubtitleExportCurrent current = [] { return true; }) {
        auto slot = run(mediaId, offset, std::move(current));
        // Runs the event loop in steps of 10 ms for about 10 seconds at most. The fake service and
        // the client share this thread's loop or need its events, so a plain sleep would not do.
        for (int waited = 0; !slot->has_value() && waited < 10'000; waited += 10)
            QTest::qWait(10);
        // A hang becomes an ordinary outcome named "still running", which the caller's comparison
        // then reports, instead of a read from an empty optional.
        return slot->value_or(SubtitleExportOutcome{QStringLiteral("still running"), std::nullopt});
    }

    SubtitleExportClient client;
    // A plain query for the tests that are not about the query; requestLine replaces it before
    // running.
    SubtitleExportQuery query = {{"kind", "asr"}, {"tgtLang", "en"}, {"format", "srt"}};
    // Empty until the save function is called, so "not saved" differs from "saved an empty text".
    std::optional<QString> saved;
    int saves = 0;
    bool saveAnswer = true;
};

// Sits beside the test program, not in a temporary folder, so the files can be looked at after the
// run.
QString exportedDir() {
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/captions");
    QDir().mkpath(dir);
    return dir;
}

// Has ffmpeg parse the file and write it as SRT to standard output, whatever the input format. A
// failure comes back as text rather than as an exception: the caller's check then fails and prints
// the reason.
QString ffmpegSrt(const QString& path) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-i", path, "-f", "srt", "-"});
    // waitForFinished is also false when ffmpeg could not start or ran past 30 seconds, so the
    // exit code is looked at just for a finished run.
    if (!ffmpeg.waitForFinished(30'000) || ffmpeg.exitCode() != 0)
        return QStringLiteral("ffmpeg failed: ") + QString::fromUtf8(ffmpeg.readAllStandardError());
    return QString::fromUtf8(ffmpeg.readAllStandardOutput());
}

}  // namespace

// The tables and the first slots call the pure functions directly. The request tests build a
// FakeService and an Export, let runSubtitleExport fetch, shift and save, and then compare the
// outcome, a result word plus an optional code, with the number of saves and the recorded request.
// Each of them makes its own service, so routes and recorded requests do not carry over.
class TestSubtitleExport : public QObject {
    Q_OBJECT

private slots:
    // Offsets are in seconds and are added to both stamps of a cue. A shifted text comes out in
    // one form: LF line ends, one blank line between blocks, stamps with hours, and a single
    // newline at the end.
    void shift_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("offset");
        QTest::addColumn<QString>("expected");  // empty: fails with "format_invalid"

        QTest::newRow("srt later") << "1\n00:00:01,000 --> 00:00:03,000\nHello\n" << 2.5
                                   << "1\n00:00:03,500 --> 00:00:05,500\nHello\n";
        // Cue A would run from -4 s to -1 s and is dropped. Cue B would run from -2 s to 3 s, so
        // its start is raised to 0 while its end and its settings stay.
        QTest::newRow("vtt earlier drops and clamps")
            << "WEBVTT\n\n00:00:01.000 --> 00:00:04.000\nA\n\n00:00:03.000 --> 00:00:08.000 align:start line:90%\nB"
            << -5.0 << "WEBVTT\n\n00:00:00.000 --> 00:00:03.000 align:start line:90%\nB\n";
        // Cue A ends at -1 s and goes. B and C take the numbers 1 and 2, since SRT cues are
        // counted afresh, and the second text line of C stays with it.
        QTest::newRow("srt renumbered from 1")
            << "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:05,000 --> 00:00:06,000\nB\n\n3\n"
               "00:00:07,000 --> 00:00:08,000\nC\nC2"
            << -3.0 << "1\n00:00:02,000 --> 00:00:03,000\nB\n\n2\n00:00:04,000 --> 00:00:05,000\nC\nC2\n";
        // Hours may be missing on input but are written on output: 5.250 + 1 gives 00:00:06.250.
        QTest::newRow("vtt without hours") << "WEBVTT\n\n00:05.250 --> 00:07.000\nX" << 1.0
                                           << "WEBVTT\n\n00:00:06.250 --> 00:00:08.000\nX\n";
        // The first stamp has a dot and the second a comma; neither is changed to match the other
        // or the format.
        QTest::newRow("separators kept per stamp") << "1\n00:00:01.000 --> 00:00:02,000\nA" << 1.0
                                                   << "1\n00:00:02.000 --> 00:00:03,000\nA\n";
        // A line of just a space and a tab counts as blank, so the run of blank lines around it
        // shrinks to one.
        QTest::newRow("crlf and blank runs") << "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n \t\r\n\r\n2\r\n"
                                                "00:00:03,000 --> 00:00:04,000\r\nB\r\n\r\n\r\n"
                                             << 1.0
                                             << "1\n00:00:02,000 --> 00:00:03,000\nA\n\n2\n00:00:04,000 --> "
                                                "00:00:05,000\nB\n";
        // Several carriage returns before a line feed make one line end. The one in front of "x"
        // has no line feed after it, so it is part of the line and is kept.
        QTest::newRow("doubled carriage returns")
            << "1\r\r\n00:00:01,000 --> 00:00:02,000\r\r\nA\r\r\n\r\r\n2\r\r\r\n00:00:03,000 --> "
               "00:00:04,000\rx\r\r\nB"
            << 1.0 << "1\n00:00:02,000 --> 00:00:03,000\nA\n\n2\n00:00:04,000 --> 00:00:05,000\rx\nB\n";
        // Unlike SRT, a VTT cue number is the file's own label and stays 7. The NOTE block has no
        // timing line and passes through unchanged.
        QTest::newRow("vtt keeps header, notes and cue numbers")
            << QString::fromUtf8("\xEF\xBB\xBF  WEBVTT - x\n\nNOTE hi\n\n7\n00:00:01.000 --> 00:00:02.000\nA")
            << 0.5 << QString::fromUtf8("\xEF\xBB\xBF  WEBVTT - x\n\nNOTE hi\n\n7\n00:00:01.500 --> 00:00:02.500\nA\n");
        // 0.0005 s is half a millisecond and rounds up to 1 ms, so 1,000 becomes 1,001.
        QTest::newRow("halves away from zero, up") << "1\n00:00:01,000 --> 00:00:02,000\nA" << 0.0005
                                                   << "1\n00:00:01,001 --> 00:00:02,001\nA\n";
        // The offset is rounded by itself to -1 ms and then added, giving 0,999. Rounding the sum
        // of 999.5 ms instead would give 1,000.
        QTest::newRow("halves away from zero, down") << "1\n00:00:01,000 --> 00:00:02,000\nA" << -0.0005
                                                     << "1\n00:00:00,999 --> 00:00:01,999\nA\n";
        QTest::newRow("long hours") << "1\n100:00:00,000 --> 100:00:01,000\nA" << 1.0
                                    << "1\n100:00:01,000 --> 100:00:02,000\nA\n";
        // The cue would end at 2 - 2 = 0 s exactly, and a cue must end after zero to be kept. The
        // result is a lone newline, not an empty text, so it is not confused with the failure
        // marker of this table.
        QTest::newRow("end at zero dropped") << "1\n00:00:01,000 --> 00:00:02,000\nA" << -2.0 << "\n";
        // A line with an arrow but without exactly two stamps fails the whole text; copying it
        // unshifted would leave one cue out of step with the others.
        QTest::newRow("one stamp") << "1\n00:00:01,000 -->\nA" << 1.0 << "";
        QTest::newRow("three stamps") << "1\n00:00:01,000 --> 00:00:02,000 00:00:03,000\nA" << 1.0 << "";
        // The digits fit into 64 bits, but times 3,600,000 ms per hour they come to about 3.6e22,
        // beyond the 9.2e18 a signed 64-bit number can hold.
        QTest::newRow("hours past 64-bit milliseconds") << "1\n9999999999999999:00:00,000 --> 00:00:01,000\nA"
                                                        << 1.0 << "";
        // Here the 20 digits themselves are too large for 64 bits, so reading the number fails
        // before any multiplication.
        QTest::newRow("hours past 64-bit digits") << "1\n99999999999999999999:00:00,000 --> 00:00:01,000\nA"
                                                  << 1.0 << "";
        // Stamps take the ASCII digits 0 to 9; digits that Unicode also classes as decimal are
        // refused.
        QTest::newRow("digits of another script") << QString::fromUtf8("1\n٠٠:٠٠:٠١,٠٠٠ --> ٠٠:٠٠:٠٢,٠٠٠\nA")
                                                  << 1.0 << "";
    }

    void shift() {
        QFETCH(QString, text);
        QFETCH(double, offset);
        QFETCH(QString, expected);
        // QFAIL returns from this function, so a shift that wrongly succeeds cannot reach the
        // comparison below. Another type of exception is not caught here.
        if (expected.isEmpty()) {
            try {
                shiftSubtitleTimes(text, offset);
                QFAIL("the shift should fail");
            } catch (const SubtitleExportError& e) {
                QCOMPARE(e.code(), QStringLiteral("format_invalid"));
            }
            return;
        }
        QCOMPARE(shiftSubtitleTimes(text, offset), expected);
    }

    void zeroOffsetKeepsTheText() {
        // The timing line is broken on purpose: with any other offset it would be an error. The
        // literal is split before "1" because a hex escape would otherwise take that digit in.
        const QString text = QString::fromUtf8("\xEF\xBB\xBF" "1\r\n00:00:01,000 --> nonsense\r\n\r\n\r\nA");
        QCOMPARE(shiftSubtitleTimes(text, 0), text);
        // Negative zero equals zero and has to take the same path.
        QCOMPARE(shiftSubtitleTimes(text, -0.0), text);
        // Not a number is the caller's mistake, not a fault in the subtitles, hence a different
        // exception type from the one for unreadable timing.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, shiftSubtitleTimes(text, qQNaN()));
    }

    // A name is the cleaned title, the language and the extension, joined by dots.
    void filename_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        // Each unsafe character becomes one underscore, and the space after the colon stays:
        // "Movie: Part" turns into "Movie_ Part".
        QTest::newRow("unsafe characters") << "Movie: Part 1/2" << "zh-Hans" << "srt" << "Movie_ Part 1_2.zh-Hans.srt";
        QTest::newRow("all the unsafe ones") << "a\\b*c?d\"e<f>g|h\ti" << "en" << "srt" << "a_b_c_d_e_f_g_h_i.en.srt";
        // Nothing is left once dots and spaces are stripped from both ends, so a fixed name takes
        // the title's place.
        QTest::newRow("dots only") << "..." << "en" << "vtt" << "Orvelle.en.vtt";
        QTest::newRow("white space only") << "   "<< "en" << "vtt" << "Orvelle.en.vtt";
        QTest::newRow("dots and spaces around") << ". .name. ." << "en" << "srt" << "name.en.srt";
        // Windows reserves names such as CON and COM1 in any letter case, even with an extension
        // after them as in the next row. A prefix keeps the title readable and makes the name
        // usable.
        QTest::newRow("device name") << "con" << "en" << "srt" << "Orvelle-con.en.srt";
        QTest::newRow("device name with extension") << "COM1.mp4" << "en" << "srt" << "Orvelle-COM1.mp4.en.srt";
        QTest::newRow("not a device name") << "console" << "en" << "srt" << "console.en.srt";
        // A space becomes an underscore in the language, while in the title it is kept.
        QTest::newRow("language with a space") << "T" << "zh Hans" << "srt" << "T.zh_Hans.srt";
        // A format that is not known falls back to the srt extension.
        QTest::newRow("language kept") << "T" << "pt-BR" << "other" << "T.pt-BR.srt";
        // The limit applies to the title alone; language and extension come on top of the 50
        // characters.
        QTest::newRow("cut at 50") << QString(60, QLatin1Char('a')) << "en" << "srt"
                                   << QString(50, QLatin1Char('a')) + ".en.srt";
        // This emoji takes two UTF-16 units in a QString. The cut counts whole characters, so 50
        // emoji with 100 units remain; counting units would leave 25 and could split a pair in
        // other titles.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("emoji count once") << emoji.repeated(60) << "en" << "srt" << emoji.repeated(50) + ".en.srt";
        // A round trip through UCS-4 took it for a byte order mark and left "._.vtt", a hidden file.
        QTest::newRow("leading U+FEFF kept") << QString(QChar(0xFEFF)) << "" << "vtt" << QString(QChar(0xFEFF)) + "..vtt";
    }

    void filename() {
        QFETCH(QString, title);
        QFETCH(QString, language);
        QFETCH(QString, format);
        QFETCH(QString, expected);
        QCOMPARE(subtitleExportFilename(title, language, format), expected);
    }

    void queryOrderAndLayout() {
        // Compares the names as a list, because the order of the pairs is the order in the request
        // line.
        const auto keys = [](const SubtitleExportQuery& query) {
            QStringList out;
            for (const auto& pair : query)
                out << pair.first;
            return out;
        };
        CaptionStyle bilingual;
        const SubtitleExportQuery plain =
            subtitleExportQuery(bilingual, QStringLiteral("srt"), QStringLiteral("asr"), std::nullopt, "en");
        // Without a source language the srcLang pair is left out altogether, and the default style
        // adds no lineChars or wrap.
        QCOMPARE(plain, (SubtitleExportQuery{{"kind", "asr"},
                                             {"tgtLang", "en"},
                                             {"format", "srt"},
                                             {"mode", "bilingual"},
                                             {"order", "translation-first"}}));
        // A null string counts as no source language, just like an empty optional.
        QCOMPARE(keys(subtitleExportQuery(bilingual, "srt", "asr", QString(), "en")), keys(plain));

        CaptionStyle translated;
        translated.mode = SubtitleMode::translated;
        // Unlike the default style, this one yields the two layout pairs, which go at the end of
        // the query.
        translated.width = 80;
        const SubtitleExportQuery narrow =
            subtitleExportQuery(translated, QStringLiteral("vtt"), QStringLiteral("track"), QString("ja"), "en");
        QCOMPARE(keys(narrow),
                 (QStringList{"kind", "srcLang", "tgtLang", "format", "mode", "order", "lineChars", "wrap"}));
        QCOMPARE(narrow.value(0).second, QStringLiteral("track"));
        QCOMPARE(narrow.value(1).second, QStringLiteral("ja"));
        // The mode is sent in the service's wording: `translated` becomes "translation".
        QCOMPARE(narrow.value(4).second, QStringLiteral("translation"));
        // The expected width comes from the layout function instead of a fixed number, so the test
        // holds the query and the layout together and need not change with the layout's
        // arithmetic.
        const nlohmann::ordered_json layout = captionExportLayout(translated, QString("ja"), "en");
        QCOMPARE(narrow.value(6).second, QString::number(layout["lineChars"].get<int>()));
        QCOMPARE(narrow.value(7).second, QStringLiteral("1"));
        CaptionStyle source;
        source.mode = SubtitleMode::source;
        // Mode is at index 3 here, not 4 as above, because srcLang is absent.
        QCOMPARE(subtitleExportQuery(source, "srt", "asr", std::nullopt, "en").value(3).second,
                 QStringLiteral("source"));
    }

    // The label depends on where playback happens: no source at all means the web page itself,
    // while a remote stream with a page address still counts as the app's player.
    void exportSourceLabels() {
        QCOMPARE(subtitleExportSourceFor(nullptr), QStringLiteral("web_page"));
        const PlaybackSource local = PlaybackSource::localFile(QStringLiteral("/v/a.mp4"));
        QCOMPARE(subtitleExportSourceFor(&local), QStringLiteral("local"));
        PlaybackSource web;
        web.location = QStringLiteral("https://cdn.example/a.m3u8");
        web.pageUri = QUrl(QStringLiteral("https://videos.example/watch"));
        QCOMPARE(subtitleExportSourceFor(&web), QStringLiteral("app_player"));
    }

    // The id is one path segment whatever it holds; the query goes in its order.
    void requestLine_data() {
        QTest::addColumn<QString>("mediaId");
        QTest::addColumn<QByteArray>("segment");
        QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb");
        QTest::newRow("question mark") << "a?b=1" << QByteArray("a%3Fb%3D1");
        QTest::newRow("hash") << "a#b" << QByteArray("a%23b");
        // The percent sign is escaped again, so the service decodes the segment to the literal id
        // "a%2Fb" and not to "a/b".
        QTest::newRow("escaped slash") << "a%2Fb" << QByteArray("a%252Fb");
        // With the slashes escaped, the dots are ordinary characters inside one segment and cannot
        // climb out of /v1/media/.
        QTest::newRow("dot segments inside") << "../../v1/me" << QByteArray("..%2F..%2Fv1%2Fme");
        // Letters, digits and "-", "_", ".", "~" go through as they are; the colon is escaped.
        QTest::newRow("plain") << "private-content:x_y.z~1" << QByteArray("private-content%3Ax_y.z~1");
        // One character, three UTF-8 bytes, each escaped by itself.
        QTest::newRow("non-ASCII") << QString::fromUtf8("片") << QByteArray("%E7%89%87");
    }

    void requestLine() {
        QFETCH(QString, mediaId);
        QFETCH(QByteArray, segment);
        FakeService fake;
        QByteArray target;
        // Takes the request target as received, still escaped, since the escaping is what this
        // test is about.
        fake.routePrefix("POST", "/v1/").call([&target](const HttpServerRequest& request) {
            target = request.target;
            return FakeAnswer::text(200, "1\n00:00:01,000 --> 00:00:02,000\nA\n");
        });
        Export exporter(fake);
        exporter.query = subtitleExportQuery(CaptionStyle(), "srt", "asr", QString("ja"), "zh-Hans");
        // Success has no code: the second part of the outcome is empty.
        QCOMPARE(exporter.wait(mediaId), (SubtitleExportOutcome{"ok", std::nullopt}));
        QCOMPARE(target, "/v1/media/" + segment +
                             "/export?kind=asr&srcLang=ja&tgtLang=zh-Hans&format=srt&mode=bilingual&order=translation-first");
        const RecordedRequest request = fake.last();
        QCOMPARE(request.method, QByteArray("POST"));
        // All parameters travel in the address, so the POST has no body.
        QVERIFY(request.body.isEmpty());
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(request.header("x-ov-client-kind"), QByteArray("app"));
        QCOMPARE(request.header("x-ov-client-version"), QByteArray("1.2.3"));
        QCOMPARE(exporter.saved, std::optional<QString>("1\n00:00:01,000 --> 00:00:02,000\nA\n"));
    }

    // An id of dots alone cannot be one segment once QUrl has normalised it:
    // nothing is sent.
    void dotIdsAreNotSent() {
        FakeService fake;
        // Both prefixes are routed so that a request would be answered wherever it went:
        // "/v1/media/../export", for one, normalises to "/v1/export". A wrongly sent id would then
        // show up in the outcome and in the request count.
        fake.routePrefix("POST", "/v1/").answer(FakeAnswer::text(200, "x"));
        fake.routePrefix("POST", "/").answer(FakeAnswer::text(200, "x"));
        for (const QString& id : {QStringLiteral("."), QStringLiteral("..")}) {
            Export exporter(fake);
            QCOMPARE(exporter.wait(id), (SubtitleExportOutcome{"error", std::nullopt}));
            QCOMPARE(exporter.saves, 0);
        }
        QCOMPARE(fake.requests().size(), 0);
    }

    // The result is the short word the caller acts on, and the code is the service's own error
    // text. Just "no_subtitles" is both; any other code gives "error" with that code beside it.
    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("result");
        QTest::addColumn<std::optional<QString>>("code");
        const QByteArray json = "application/json";
        const std::optional<QString> none;
        QTest::newRow("no subtitles") << 404 << QByteArray("{\"error\":\"no_subtitles\"}") << json << "no_subtitles"
                                      << std::optional<QString>("no_subtitles");
        QTest::newRow("other code") << 500 << QByteArray("{\"error\":\"x\"}") << json << "error"
                                    << std::optional<QString>("x");
        // A failed request whose body gives no usable error text is reported with the code
        // "network".
        QTest::newRow("not JSON") << 500 << QByteArray("<html>oops</html>") << QByteArray("text/html") << "error"
                                  << std::optional<QString>("network");
        QTest::newRow("no text under error") << 403 << QByteArray("{\"error\":5}") << json << "error"
                                             << std::optional<QString>("network");
        // The known word appears inside an array, not under "error", so it must not be picked up.
        QTest::newRow("an array") << 400 << QByteArray("[\"no_subtitles\"]") << json << "error"
                                  << std::optional<QString>("network");
        // The body is decoded with the charset of its content type. Read as UTF-8, these bytes
        // would not be JSON and the code would be "network".
        QTest::newRow("charset of the content type")
            << 429 << QByteArray(QStringEncoder(QStringConverter::Utf16LE)(QStringLiteral("{\"error\":\"quota_é\"}")))
            << QByteArray("application/json; charset=utf-16le") << "error" << std::optional<QString>("quota_é");
        // The padding takes the body past the limit for error bodies. It is valid JSON with the
        // code "x", yet the outcome has no code, not even "network", since the body was not
        // accepted.
        QTest::newRow("error body over 64 KiB")
            << 500 << QByteArray("{\"error\":\"x\",\"pad\":\"") + QByteArray(70 * 1024, 'a') + QByteArray("\"}")
            << json << "error" << none;
        // The status is 200, but the bytes 0xFF and 0xFE do not occur in UTF-8. The file is
        // refused rather than saved with replacement characters.
        QTest::newRow("file not UTF-8") << 200 << QByteArray("1\n00:00:01,000 --> 00:00:02,000\n\xff\xfe\n")
                                        << QByteArray("application/x-subrip") << "error" << none;
        // The first two bytes of a three-byte character end the file, so the decoder has to be
        // checked for an unfinished character at the end.
        QTest::newRow("file cut inside a character") << 200 << QByteArray("WEBVTT\n\nA \xe7\x89")
                                                     << QByteArray("text/vtt") << "error" << none;
        // Fails in the shift, after a good download, and passes on the code of the shift's
        // exception.
        QTest::newRow("timing unreadable") << 200 << QByteArray("1\n00:00:01,000 -->\nA") << QByteArray("text/plain")
                                           << "error" << std::optional<QString>("format_invalid");
    }

    void answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, result);
        QFETCH(std::optional<QString>, code);
        FakeService fake;
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(status, body, contentType));
        Export exporter(fake);
        // The offset of 1 s matters: with 0 the text would not be parsed, and the last row would
        // be saved instead of failing.
        QCOMPARE(exporter.wait(QStringLiteral("m1"), 1.0), (SubtitleExportOutcome{result, code}));
        QCOMPARE(exporter.saves, 0);
    }

    void oversizedFileIsAnError() {
        FakeService fake;
        QByteArray big = "1\n00:00:01,000 --> 00:00:02,000\n";
        // Together with the 32 bytes of the cue before it, the body ends just past 20 MiB. Status,
        // encoding and timing are all in order, which leaves the size as the reason for the error.
        big += QByteArray(20 * 1024 * 1024, 'a');
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, big));
        Export exporter(fake);
        QCOMPARE(exporter.wait(QStringLiteral("m1")), (SubtitleExportOutcome{"error", std::nullopt}));
        QCOMPARE(exporter.saves, 0);
    }

    // The limit covers the whole request, on the clock the client was given.
    void stallTimesOut() {
        FakeService fake;
        // The answer is held back far longer than the test runs, so the timeout alone can end the
        // request.
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, "x").after(60s));
        FakeClock clock;
        Export exporter(fake, &clock);
        auto slot = exporter.run(QStringLiteral("m1"));
        // The clock may move just after the request is on its way; moved earlier, the advance
        // could pass before the limit had started to run.
        QVERIFY(fake.waitForRequests(1));
        clock.advance(29'999ms);
        // Gives the event loop real time to deliver a timeout that fired too early, so the next
        // check means something. The client's clock stands still at 1 ms short of 30 seconds
        // meanwhile.
        QTest::qWait(20);
        QVERIFY(!slot->has_value());
        clock.advance(1ms);
        QTRY_VERIFY(slot->has_value());
        QCOMPARE(**slot, (SubtitleExportOutcome{"error", std::nullopt}));
        exporter.client.close();
        QVERIFY(exporter.client.closed());
    }

    // Two ways lead to "cancelled", and the save count tells them apart: 0 when the result is no
    // longer wanted, 1 when the save function was asked and answered false.
    void staleOrRefusedSaves() {
        FakeService fake;
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, "1\n00:00:01,000 --> 00:00:02,000\nA"));
        {
            // No longer current once the file is in: cancelled, nothing saved.
            Export exporter(fake);
            QCOMPARE(exporter.wait("m1", 1.0, [] { return false; }), (SubtitleExportOutcome{"cancelled", std::nullopt}));
            QCOMPARE(exporter.saves, 0);
        }
        {
            Export exporter(fake);
            exporter.saveAnswer = false;
            QCOMPARE(exporter.wait("m1", 1.0), (SubtitleExportOutcome{"cancelled", std::nullopt}));
            QCOMPARE(exporter.saves, 1);
        }
        {
            // A save that fails is an error, never a success.
            Export exporter(fake);
            SubtitleExportSave failing = [](QString) -> QCoro::Task<bool> {
                // Throws because the folder does not exist, so co_return is not reached. The
                // exception travels through the awaited task into runSubtitleExport, which turns
                // it into an outcome.
                writeExportedFile(QUrl::fromLocalFile(QStringLiteral("/nonexistent-dir-ov/x.srt")), "x");
                co_return true;
            };
            // Calls runSubtitleExport directly, because Export::run puts in its own save function;
            // the Export lends its client and query.
            auto slot = start(runSubtitleExport(exporter.client, [] { return true; }, "m1", exporter.query,
                                                failing, 1.0));
            QTRY_VERIFY(slot->has_value());
            QCOMPARE(**slot, (SubtitleExportOutcome{"error", "folder_not_writable"}));
            QVERIFY(!QFile::exists(QStringLiteral("/nonexistent-dir-ov/x.srt")));
        }
    }

    // Every failure that ends an export is logged with its reason, addresses
    // and secrets taken out.
    void failuresAreLoggedScrubbed() {
        FakeService fake;
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, "1\n00:00:01,000 --> 00:00:02,000\nA"));
        Export exporter(fake);
        SubtitleExportSave failing = [](QString) -> QCoro::Task<bool> {
            // The co_return after the throw is not reached, but it makes this lambda a coroutine.
            // The exception is therefore kept in the task and surfaces where the save is awaited,
            // not at the call.
            throw std::runtime_error("upload to https://files.example/x?token=abc123secret refused");
            co_return true;
        };
        // The expectation has to be set before the export starts. Qt Test also fails the test when
        // an expected message does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^subtitle export failed: upload to https://\\S* refused$")));
        auto slot = start(runSubtitleExport(exporter.client, [] { return true; }, "m1", exporter.query, failing, 0));
        QTRY_VERIFY(slot->has_value());
        // A general exception has no code to pass on, so its text goes to the log and the outcome
        // carries none.
        QCOMPARE(**slot, (SubtitleExportOutcome{"error", std::nullopt}));

        FakeService empty;
        empty.routePrefix("POST", "/v1/media/").answer(FakeAnswer::json(404, {{"error", "no_subtitles"}}));
        Export none(empty);
        // Where a code exists, the log line gives that code as the reason.
        QTest::ignoreMessage(QtWarningMsg, "subtitle export failed: no_subtitles");
        QCOMPARE(none.wait("m1"), (SubtitleExportOutcome{"no_subtitles", "no_subtitles"}));
    }

    // The save dialog opens in the video's folder, else the last one used,
    // else home, and offers the suggested name there as a local file.
    void saveDialogPlace() {
        const QString video = QDir::tempPath() + QStringLiteral("/ov-export-video");
        const QString last = QDir::tempPath() + QStringLiteral("/ov-export-last");
        QDir().mkpath(video);
        QDir().mkpath(last);
        // The candidates are tried in order and a folder that does not exist is passed over: the
        // missing video folder gives way to the last one used, and when that is gone too, the home
        // folder is taken.
        QCOMPARE(exportFolderFor(video, last), video);
        QCOMPARE(exportFolderFor(QString(), last), last);
        QCOMPARE(exportFolderFor(video + QStringLiteral("-gone"), last), last);
        QCOMPARE(exportFolderFor(QString(), last + QStringLiteral("-gone")), QDir::homePath());

        const SaveFileRequest request(QStringLiteral("talk.mp4.en.srt"), QStringLiteral("application/x-subrip"),
                                      video);
        // The request is given a plain path and hands out file URLs, the form writeExportedFile
        // takes.
        QCOMPARE(request.folder(), QUrl::fromLocalFile(video));
        QVERIFY(request.suggestedLocation().isLocalFile());
        QCOMPARE(request.suggestedLocation().toLocalFile(), video + QStringLiteral("/talk.mp4.en.srt"));
        // Writing to the suggested location and reading back by plain path proves that both name
        // the same file, dots in the name included.
        writeExportedFile(request.suggestedLocation(), "1\n");
        QFile written(video + QStringLiteral("/talk.mp4.en.srt"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("1\n"));
    }

    // A folder that takes no file is told apart from other failures.
    void folderThatTakesNoFile() {
        // A plain file stands where the folder should be. No file can be made beneath it whatever
        // rights the user has, so the test does not depend on permissions.
        const QString notFolder = QDir::tempPath() + QStringLiteral("/ov-export-plain-file");
        QFile plain(notFolder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("chosen folder takes no file")));
        try {
            // Expected to throw; if it returns, QFAIL ends the test there.
            writeExportedFile(QUrl::fromLocalFile(notFolder + QStringLiteral("/x.srt")), "x");
            QFAIL("the write went through");
        } catch (const SubtitleExportError& e) {
            QCOMPARE(e.code(), QStringLiteral("folder_not_writable"));
        }
    }

    // Offset 0 hands the service's bytes on unchanged, a byte-order mark and
    // carriage returns included.
    void zeroOffsetSavesTheServiceBytes() {
        FakeService fake;
        // Holds what a shift would rewrite: CRLF line ends and stamps without hours. Unchanged
        // bytes show that the text was not parsed and written again.
        const QByteArray body = "\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\n\xE7\x89\x87\r\n";
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, body, "text/vtt"));
        Export exporter(fake);
        QCOMPARE(exporter.wait("m1", 0), (SubtitleExportOutcome{"ok", std::nullopt}));
        QVERIFY(exporter.saved);
        // For toUtf8 to give back all the bytes, the saved text must still begin with U+FEFF, so
        // decoding the download may not strip it.
        QCOMPARE(exporter.saved->toUtf8(), body);
    }

    // The shifted files are written as the controls write them and read back by ffmpeg.
    void shiftedFilesReadByFfmpeg_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("srt") << "srt"
                             << QByteArray("1\r\n00:00:01,000 --> 00:00:03,000\r\nFirst line\r\n\r\n2\r\n"
                                           "00:00:04,000 --> 00:00:06,000\r\nSecond line\r\n");
        // Adds what SRT lacks, a header, a note, a cue setting and stamps without hours, to see
        // that ffmpeg still accepts the rewritten file.
        QTest::newRow("vtt") << "vtt"
                             << QByteArray("WEBVTT\n\nNOTE made by the fake\n\n00:01.000 --> 00:03.000 align:center\n"
                                           "First line\n\n00:04.000 --> 00:06.000\nSecond line\n");
    }

    void shiftedFilesReadByFfmpeg() {
        QFETCH(QString, format);
        QFETCH(QByteArray, body);
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is needed");
        FakeService fake;
        fake.routePrefix("POST", "/v1/media/").answer(FakeAnswer::text(200, body));
        const QString path = exportedDir() + QStringLiteral("/export-shifted.") + format;
        // Removes the file of an earlier run; otherwise a write that did nothing would go
        // unnoticed.
        QFile::remove(path);
        Export exporter(fake);
        // The path is captured by value. The lambda writes the text as UTF-8 and answers true,
        // which makes the outcome "ok".
        SubtitleExportSave save = [path](QString text) -> QCoro::Task<bool> {
            writeExportedFile(QUrl::fromLocalFile(path), text.toUtf8());
            co_return true;
        };
        auto slot = start(runSubtitleExport(exporter.client, [] { return true; }, "m1", exporter.query, save, 2.5));
        QTRY_VERIFY(slot->has_value());
        QCOMPARE(**slot, (SubtitleExportOutcome{"ok", std::nullopt}));
        const QString srt = ffmpegSrt(path);
        // 1 + 2.5 = 3.5 s and 3 + 2.5 = 5.5 s. As ffmpeg turns both formats into SRT, the same
        // check serves the VTT row.
        QVERIFY2(srt.contains(QStringLiteral("1\n00:00:03,500 --> 00:00:05,500\nFirst line")), qPrintable(srt));
        // The second cue moves by the same amount, from 4 s to 6.5 s and from 6 s to 8.5 s.
        QVERIFY2(srt.contains(QStringLiteral("00:00:06,500 --> 00:00:08,500\nSecond line")), qPrintable(srt));
    }

    void negativeShiftNumbersFromOne() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is needed");
        const QString text = QStringLiteral("1\n00:00:01,000 --> 00:00:03,000\nFirst\n\n2\n00:00:04,000 --> "
                                            "00:00:06,000\nSecond\n\n3\n00:00:07,000 --> 00:00:09,000\nThird\n");
        // The first cue would end at 3 - 3.5 = -0.5 s and is dropped; the second runs from 0.5 s
        // to 2.5 s and becomes number 1.
        const QString shifted = shiftSubtitleTimes(text, -3.5);
        // The numbering is checked on the text itself, because ffmpeg writes cue numbers of its
        // own and would hide a wrong one.
        QVERIFY2(shifted.startsWith(QStringLiteral("1\n00:00:00,500 --> 00:00:02,500\nSecond\n\n2\n")),
                 qPrintable(shifted));
        const QString path = exportedDir() + QStringLiteral("/export-shifted-back.srt");
        writeExportedFile(QUrl::fromLocalFile(path), shifted.toUtf8());
        const QString srt = ffmpegSrt(path);
        QVERIFY2(srt.startsWith(QStringLiteral("1\n00:00:00,500 --> 00:00:02,500\nSecond")), qPrintable(srt));
    }
};

OV_TEST_MAIN(TestSubtitleExport)
#include "test_subtitle_export.moc"
