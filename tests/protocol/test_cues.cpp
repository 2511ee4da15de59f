// Cues and jobs from the service's JSON, and the cue shown at a position.

#include "ov_protocol/cue.h"
#include "app/core/base/value_errors.h"
#include "tests/support/test_main.h"

#include <limits>

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace orvelle {
// Qt Test finds this overload by argument-dependent lookup, so it has to stand in the namespace of
// Cue; it prints both cues when a QCOMPARE fails. Qt Test releases the text with delete[], so the
// result must be a fresh copy: qstrdup makes it while the temporary behind qPrintable is still
// alive.
char* toString(const Cue& cue) { return qstrdup(qPrintable(cue.toString())); }
}  // namespace orvelle

namespace {

// Malformed text throws nlohmann's parse_error here, so a typing slip in the test data does not
// pass for a value that fromJson refused.
Json parse(const char* text) { return Json::parse(text); }

// Builds the cues that parsed ones are compared with. Leaving out the source gives std::nullopt,
// the state that a missing or null sourceText parses to.
Cue cue(double start, double end, const QString& text,
        std::optional<QString> source = std::nullopt) {
    return Cue{start, end, text, std::move(source)};
}

// What Job::fromJson is expected to throw for a row: nothing, JsonTypeError for a missing or
// wrongly typed value, or FormatError for text of the right type whose content is unknown.
enum class Failure { none, type, format };

}  // namespace

// Makes the types usable as test columns, which are stored by metatype. The macro specialises a Qt
// template, so it must stand outside every namespace and before the first use of the type in a
// column.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(std::vector<orvelle::Cue>)
Q_DECLARE_METATYPE(std::optional<orvelle::Cue>)

class TestCues : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls a slot ending in _data first, then the slot of the same name once per row.
    // QFETCH finds a column by its name and type at run time, so renaming a slot or column on one
    // side only still compiles but breaks the test. Accepted rows here must carry no source text,
    // because the shared body asserts that.
    void cueParsing_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("ok");
        QTest::newRow("integers widen") << R"({"start":1,"end":2.5,"text":"hi"})" << true;
        QTest::newRow("null source") << R"({"start":1,"end":2.5,"text":"hi","sourceText":null})"
                                     << true;
        // Start 5 and end -1 are accepted, and so is empty text: parsing checks types only, not
        // order or sign. Code that uses cues has to cope with such ranges.
        QTest::newRow("unchecked order") << R"({"start":5,"end":-1,"text":""})" << true;
        QTest::newRow("start as string") << R"({"start":"1","end":2,"text":"hi"})" << false;
        // A missing key is refused with the same exception as a value of the wrong type. Only
        // sourceText may be absent or null.
        QTest::newRow("missing end") << R"({"start":1,"text":"hi"})" << false;
        QTest::newRow("null text") << R"({"start":1,"end":2,"text":null})" << false;
        QTest::newRow("bool start") << R"({"start":true,"end":2,"text":"hi"})" << false;
        QTest::newRow("numeric source") << R"({"start":1,"end":2,"text":"hi","sourceText":3})"
                                        << false;
        QTest::newRow("not an object") << R"([1,2,"hi"])" << false;
    }
    void cueParsing() {
        QFETCH(QString, json);
        QFETCH(bool, ok);
        const Json value = Json::parse(json.toStdString());
        if (!ok) {
            QVERIFY_THROWS_EXCEPTION(JsonTypeError, Cue::fromJson(value));
            return;
        }
        const Cue parsed = Cue::fromJson(value);
        // The expected times are read from the same JSON, so a row needs no extra columns. The
        // integer 1 of the first row compares as 1.0 on both sides.
        QCOMPARE(parsed.start, value["start"].get<double>());
        QCOMPARE(parsed.end, value["end"].get<double>());
        QVERIFY(!parsed.sourceText);
        // What toJson writes reads back unchanged.
        QCOMPARE(Cue::fromJson(parsed.toJson()), parsed);
    }

    // The extra key x shows that unknown keys are skipped, and this is the case where a source
    // text has to survive the round trip.
    void cueFields() {
        const Cue c = Cue::fromJson(
            parse(R"({"start":1,"end":2.5,"text":"Bonjour","sourceText":"Hello","x":1})"));
        QCOMPARE(c, cue(1.0, 2.5, "Bonjour", QStringLiteral("Hello")));
        // The whole number prints as 1.0. The brackets show a half-open range, start included and
        // end excluded, the rule that cueAtPosition checks. The source text is left out.
        QCOMPARE(c.toString(), QStringLiteral("Cue[1.0, 2.5) Bonjour"));
        QCOMPARE(Cue::fromJson(c.toJson()), c);
    }

    // Statuses travel as int, so JobStatus needs no metatype. The wire text no_speech differs from
    // the enumerator noSpeech, so the mapping cannot be derived from the enumerator names. Pending
    // and running are the two rows where a job can still change.
    void jobStatuses_data() {
        QTest::addColumn<QString>("wire");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("terminal");
        QTest::newRow("pending") << "pending" << int(JobStatus::pending) << false;
        QTest::newRow("running") << "running" << int(JobStatus::running) << false;
        QTest::newRow("done") << "done" << int(JobStatus::done) << true;
        QTest::newRow("no_speech") << "no_speech" << int(JobStatus::noSpeech) << true;
        QTest::newRow("failed") << "failed" << int(JobStatus::failed) << true;
        QTest::newRow("expired") << "expired" << int(JobStatus::expired) << true;
    }
    // Checks the mapping in both directions, so a status added to the parser but not to the wire
    // names shows up once it has a row.
    void jobStatuses() {
        QFETCH(QString, wire);
        QFETCH(int, status);
        QFETCH(bool, terminal);
        QCOMPARE(int(parseJobStatus(wire)), status);
        QCOMPARE(jobStatusWireName(JobStatus(status)), wire);
        QCOMPARE(isTerminal(JobStatus(status)), terminal);
    }

    // Matching is exact and case-sensitive. The second row is the C++ enumerator name, which is
    // not valid on the wire, and empty text is an error instead of a default status.
    void unknownStatusFails_data() {
        QTest::addColumn<QString>("wire");
        QTest::newRow("capitalised") << "Done";
        QTest::newRow("camel case") << "noSpeech";
        QTest::newRow("empty") << "";
    }
    void unknownStatusFails() {
        QFETCH(QString, wire);
        // A try block is used in place of the throwing macro because the message is compared too.
        // For the empty row it ends right after the colon and space.
        try {
            parseJobStatus(wire);
            QFAIL("expected a format error");
        } catch (const FormatError& e) {
            QCOMPARE(e.message(), QStringLiteral("unknown job status: ") + wire);
        }
    }

    // Rows marked Failure::none share one set of checks: the key must be "k", the cue list empty
    // or absent, and detectedLanguage missing or unusable. A row with real cues belongs in
    // jobFields.
    void jobParsing_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<Failure>("failure");
        const auto row = [](const char* name, const char* json, Failure f) {
            QTest::newRow(name) << QString::fromUtf8(json) << f;
        };
        row("minimal", R"({"jobKey":"k","status":"pending"})", Failure::none);
        row("null cues", R"({"jobKey":"k","status":"done","cues":null})", Failure::none);
        row("all optional null",
            R"({"jobKey":"k","status":"failed","cues":[],"errorCode":null,"updatedAt":null,
                "resultNotice":null,"detectedLanguage":null,"rangeStart":null,"rangeEnd":null})",
            Failure::none);
        // detectedLanguage is the lenient field: a number or list is dropped and the job still
        // parses. A wrongly typed errorCode, resultNotice or range fails the whole job.
        row("detected language of wrong type ignored",
            R"({"jobKey":"k","status":"done","detectedLanguage":5})", Failure::none);
        row("detected language list ignored",
            R"({"jobKey":"k","status":"done","detectedLanguage":["en"]})", Failure::none);
        row("unknown keys ignored", R"({"jobKey":"k","status":"done","extra":{"a":1}})",
            Failure::none);
        row("missing key", R"({"status":"done"})", Failure::type);
        row("numeric key", R"({"jobKey":7,"status":"done"})", Failure::type);
        row("missing status", R"({"jobKey":"k"})", Failure::type);
        // The status is a string, so its type is right and only its content is unknown; hence
        // FormatError, where the missing status above gives JsonTypeError.
        row("unknown status", R"({"jobKey":"k","status":"Done"})", Failure::format);
        row("non-object cue", R"({"jobKey":"k","status":"done","cues":[1]})", Failure::type);
        // The second cue lacks its text. It is not skipped: the whole job is refused, so a caller
        // does not get a silently shortened list.
        row("one bad cue among good",
            R"({"jobKey":"k","status":"done","cues":[{"start":0,"end":1,"text":"a"},
                {"start":0,"end":1}]})",
            Failure::type);
        row("cues as object", R"({"jobKey":"k","status":"done","cues":{}})", Failure::type);
        row("numeric error code", R"({"jobKey":"k","status":"failed","errorCode":5})",
            Failure::type);
        row("textual updatedAt", R"({"jobKey":"k","status":"done","updatedAt":"12"})",
            Failure::type);
        // 1e300 is a valid JSON number but far beyond a 64-bit integer. Converting it directly
        // would be undefined behaviour in C++, so it has to be refused before the cast.
        row("huge updatedAt", R"({"jobKey":"k","status":"done","updatedAt":1e300})",
            Failure::type);
        row("numeric result notice", R"({"jobKey":"k","status":"done","resultNotice":1})",
            Failure::type);
        row("textual rangeStart", R"({"jobKey":"k","status":"done","rangeStart":"x"})",
            Failure::type);
        row("bool rangeEnd", R"({"jobKey":"k","status":"done","rangeEnd":false})",
            Failure::type);
        row("array instead of object", R"([])", Failure::type);
    }
    void jobParsing() {
        QFETCH(QString, json);
        QFETCH(Failure, failure);
        const Json value = Json::parse(json.toStdString());
        switch (failure) {
        case Failure::none: {
            const Job job = Job::fromJson(value);
            QCOMPARE(job.jobKey, QStringLiteral("k"));
            QVERIFY(job.cues.empty());
            QVERIFY(!job.detectedLanguage);
            // The written form must be readable again even when the optional fields are absent.
            QCOMPARE(Job::fromJson(job.toJson()), job);
            break;
        }
        case Failure::type:
            QVERIFY_THROWS_EXCEPTION(JsonTypeError, Job::fromJson(value));
            break;
        case Failure::format:
            QVERIFY_THROWS_EXCEPTION(FormatError, Job::fromJson(value));
            break;
        }
    }

    void jobFields() {
        const Job job = Job::fromJson(parse(R"({
            "jobKey":"abc","status":"done","errorCode":"asr_failed","updatedAt":12.9,
            "detectedLanguage":"ja","resultNotice":"n","rangeStart":30,"rangeEnd":60.0,
            "cues":[{"start":31,"end":32.5,"text":"b","sourceText":"B"},
                    {"start":30,"end":31,"text":"a"}]})"));
        QCOMPARE(job.jobKey, QStringLiteral("abc"));
        QCOMPARE(job.status, JobStatus::done);
        QCOMPARE(job.errorCode, std::optional<QString>(QStringLiteral("asr_failed")));
        // The fraction is cut off: 12.9 becomes 12.
        QCOMPARE(job.updatedAt, std::optional<std::int64_t>(12));
        QCOMPARE(job.detectedLanguage, std::optional<QString>(QStringLiteral("ja")));
        // The service's order is kept, not sorted by time.
        QCOMPARE(job.cues.size(), std::size_t(2));
        QCOMPARE(job.cues[0], cue(31, 32.5, "b", QStringLiteral("B")));
        QCOMPARE(job.cues[1], cue(30, 31, "a"));
        QCOMPARE(Job::fromJson(job.toJson()), job);

        // The negative case shows that the cut goes toward zero: -12.9 becomes -12, where rounding
        // down would give -13.
        const Job negative =
            Job::fromJson(parse(R"({"jobKey":"k","status":"running","updatedAt":-12.9})"));
        QCOMPARE(negative.updatedAt, std::optional<std::int64_t>(-12));
    }

    // The rows together define the search: primary is walked in list order, then secondary, and
    // the first cue wins whose range holds the position and whose text or source text has a letter
    // or digit.
    void cueAtPosition_data() {
        QTest::addColumn<std::vector<Cue>>("primary");
        QTest::addColumn<std::vector<Cue>>("secondary");
        QTest::addColumn<double>("position");
        QTest::addColumn<std::optional<Cue>>("expected");
        // Most fixtures cover 0 to 2, so at 1.0 they compete on content alone. At 1.7 both word
        // and later match, which lets the order rows tell them apart.
        const Cue ellipsis = cue(0, 2, QStringLiteral("…"));
        const Cue word = cue(0, 2, QStringLiteral("word"));
        const Cue later = cue(1.5, 3, QStringLiteral("later"));
        const Cue bangWithSource = cue(0, 2, QStringLiteral("!!!"), QStringLiteral("Hey"));
        const Cue bang = cue(0, 2, QStringLiteral("!!!"));
        const Cue music = cue(0, 2, QStringLiteral("♪ ♪"), QStringLiteral("..."));
        const Cue digits = cue(0, 2, QStringLiteral("42"));
        const Cue han = cue(0, 2, QStringLiteral("字"));
        // This character takes two UTF-16 units, and neither surrogate is a letter by itself. The
        // check must go by code point or the cue would be taken for symbols.
        const Cue astral = cue(0, 2, QString::fromUcs4(U"\U00020000"));  // CJK ext. B letter
        const Cue next = cue(2, 4, QStringLiteral("next"));
        // A typed empty value, because the value streamed into a row must have the exact type of
        // its column.
        const std::optional<Cue> none;
        using V = std::vector<Cue>;
        QTest::newRow("punctuation skipped for word")
            << V{ellipsis, word} << V{} << 1.0 << std::optional(word);
        QTest::newRow("secondary used when primary empty")
            << V{} << V{word} << 1.0 << std::optional(word);
        QTest::newRow("end is exclusive") << V{} << V{word} << 2.0 << none;
        // At 2.0 word has ended and next begins, so cues that touch leave neither a gap nor an
        // overlap.
        QTest::newRow("start is inclusive")
            << V{word} << V{next} << 2.0 << std::optional(next);
        QTest::newRow("list order beats start time")
            << V{later, word} << V{} << 1.7 << std::optional(later);
        QTest::newRow("primary beats secondary")
            << V{later} << V{word} << 1.7 << std::optional(later);
        QTest::newRow("source text rescues symbols")
            << V{bangWithSource} << V{} << 1.0 << std::optional(bangWithSource);
        QTest::newRow("symbols without source") << V{bang} << V{} << 1.0 << none;
        // Both the text and the source consist of symbols, so having a source is not enough; it
        // needs a letter or digit itself.
        QTest::newRow("symbols in both") << V{music} << V{} << 1.0 << none;
        QTest::newRow("digits count") << V{digits} << V{} << 1.0 << std::optional(digits);
        QTest::newRow("han letter") << V{han} << V{} << 1.0 << std::optional(han);
        QTest::newRow("letter outside the BMP")
            << V{astral} << V{} << 1.0 << std::optional(astral);
        // Every ordered comparison with NaN is false, so start <= position < end fails by itself.
        // Rewriting it as a negated test, such as skipping when position < start, would let NaN
        // through.
        QTest::newRow("nan position")
            << V{word} << V{} << std::numeric_limits<double>::quiet_NaN() << none;
        QTest::newRow("nan cue time")
            << V{cue(std::numeric_limits<double>::quiet_NaN(), 2, "w")} << V{} << 1.0 << none;
        QTest::newRow("before everything") << V{word} << V{next} << -1.0 << none;
    }
    void cueAtPosition() {
        QFETCH(std::vector<Cue>, primary);
        QFETCH(std::vector<Cue>, secondary);
        QFETCH(double, position);
        QFETCH(std::optional<Cue>, expected);
        QCOMPARE(cueAt(primary, secondary, position), expected);
    }
};

// The generated moc file follows because the Q_OBJECT class is defined in a .cpp file, and the
// generated code needs the full class before it.
OV_TEST_MAIN(TestCues)
#include "test_cues.moc"
