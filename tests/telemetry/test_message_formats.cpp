// The message feed and account message parsers: what makes a feed, an issue
// or an item, the members each keeps, the bounds of the pacing values, and
// that no JSON value makes any of them fail.

#include "app/telemetry/messages/message_feed.h"
#include "tests/support/json_text.h"
#include "tests/support/test_main.h"

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// Given to the parsers as the platform name, which picks one entry from an issue's fixedIn object.
// issue() lists a version for this platform and another for windows, so a parser that picked the
// wrong entry would return 9.9 where 1.2.3 is expected.
const QString kMacos = QStringLiteral("macos");

// Json::parse throws on malformed text, so a slip in a literal below shows up as an exception and
// is not mistaken for a rejected message.
Json parsed(const char* text) { return Json::parse(text); }

// The accepted base that the issue cases start from: each row of run_knownIssue changes or removes
// a few members of a fresh copy. It leaves out detail and banner, so the unchanged issue also
// shows what their absence gives: no detail, and banner true. The Japanese title is a number on
// purpose, which must cost only that title and not the issue.
Json issue(const QString& id = QStringLiteral("i1")) {
    return Json{{"id", id.toStdString()},
                {"code", "window_failed"},
                {"host", "youtube"},
                {"status", "fixed"},
                {"statusAt", 100},
                {"registeredAt", 50},
                {"title", {{"en", "Captions stall"}, {"de", "Untertitel"}, {"ja", 3}}},
                {"releasedOn", 120},
                {"fixedIn", {{"macos", "1.2.3"}, {"windows", "9.9"}}}};
}

}  // namespace

// The cases live outside the test class: moc misreads raw strings inside it.
namespace {

// One minimal feed is accepted and each other row breaks it in one way, so a failing row points at
// a single rule. The check is on the JSON type, not on truth or numeric value: 1 does not pass for
// true, and a text "3" does not pass for 3.
void run_feedNeedsItsThreeMembers_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("minimal") << R"({"ok":true,"revision":3,"issues":[]})" << true;
    QTest::newRow("ok as text") << R"({"ok":"true","revision":3,"issues":[]})" << false;
    QTest::newRow("ok false") << R"({"ok":false,"revision":3,"issues":[]})" << false;
    QTest::newRow("ok 1") << R"({"ok":1,"revision":3,"issues":[]})" << false;
    QTest::newRow("revision fraction") << R"({"ok":true,"revision":3.5,"issues":[]})" << false;
    // The parser of nlohmann stores 3.0 as a floating-point number, not as an integer, so it is
    // refused just as 3.5 is. A check on the numeric value alone would let it in.
    QTest::newRow("revision whole double") << R"({"ok":true,"revision":3.0,"issues":[]})" << false;
    QTest::newRow("revision text") << R"({"ok":true,"revision":"3","issues":[]})" << false;
    // This is 2^64 - 1. It is an integer to the JSON library, which holds it as unsigned, but it
    // does not fit a signed 64-bit number and would turn into -1 if it were simply converted.
    QTest::newRow("revision past 64 bits") << R"({"ok":true,"revision":18446744073709551615,"issues":[]})"
                                           << false;
    QTest::newRow("no issues") << R"({"ok":true,"revision":3})" << false;
    QTest::newRow("issues object") << R"({"ok":true,"revision":3,"issues":{}})" << false;
    // The object inside is a valid feed; wrapping it in an array is enough to have it refused.
    QTest::newRow("array") << R"([{"ok":true,"revision":3,"issues":[]}])" << false;
    QTest::newRow("null") << "null" << false;
}
void run_feedNeedsItsThreeMembers() {
    QFETCH(QString, body);
    QFETCH(bool, accepted);
    const auto feed = MessageFeed::parse(Json::parse(body.toStdString()), kMacos);
    QCOMPARE(feed.has_value(), accepted);
    // Rows that expect a rejection end here, since there is nothing to look into. The accepted row
    // has neither frames nor frequency, which shows that both are optional and fall back to no
    // frames and the default pacing.
    if (feed) {
        QCOMPARE(feed->revision, 3);
        QVERIFY(feed->frames.empty());
        QVERIFY(feed->frequency == MessageFrequency{});
    }
}

// The frames come as b, a and must stay so. That needs ordered_json, as the plain json type of
// nlohmann sorts object keys and would give a, b. The number n and the object o are skipped one by
// one, the unknown member extra is ignored, and a negative revision is as good as a positive one.
void run_feedKeepsStringFramesInOrder() {
    const auto feed = MessageFeed::parse(
        parsed(R"({"ok":true,"revision":-2,"frames":{"b":"two","a":"one","n":1,"o":{"x":"y"}},)"
               R"("frequency":{"refreshSeconds":300},"issues":[],"extra":1})"),
        kMacos);
    // QVERIFY leaves the function when it fails, so the lines after it can use the feed without
    // another check.
    QVERIFY(feed);
    QCOMPARE(feed->revision, -2);
    QCOMPARE(feed->frames.size(), std::size_t(2));
    QCOMPARE(feed->frames[0], std::pair(QStringLiteral("b"), QStringLiteral("two")));
    QCOMPARE(feed->frames[1], std::pair(QStringLiteral("a"), QStringLiteral("one")));
    QCOMPARE(feed->frequency.refreshSeconds, 300);
    // Frames that are not an object give none, not a rejected feed.
    QVERIFY(MessageFeed::parse(parsed(R"({"ok":true,"revision":1,"frames":["a"],"issues":[]})"), kMacos)
                ->frames.empty());
}

// The limit counts accepted issues, not array entries. Two bad entries come first and 50 good ones
// follow, so the result must run from i0 to i39. Counting the bad ones too would end at i37 with
// 38 issues, and keeping the last forty would begin at i10.
void run_feedKeepsTheFirstFortyValidIssues() {
    Json issues = Json::array();
    issues.push_back(Json{{"id", "broken"}});
    issues.push_back(7);
    for (int i = 0; i < 50; ++i)
        issues.push_back(issue(QStringLiteral("i%1").arg(i)));
    const auto feed = MessageFeed::parse(Json{{"ok", true}, {"revision", 1}, {"issues", issues}}, kMacos);
    QVERIFY(feed);
    QCOMPARE(feed->issues.size(), std::size_t(40));
    QCOMPARE(feed->issues.front().id, QStringLiteral("i0"));
    QCOMPARE(feed->issues.back().id, QStringLiteral("i39"));
}

// Two kinds of bad member are told apart here. A wrong id, host, status, statusAt, registeredAt,
// English title or detail rejects the issue, while a wrong fixedIn, releasedOn or banner only
// loses that value. In rejected rows the last four columns are fillers, because run_knownIssue
// returns before it reads the parsed members.
void run_knownIssue_data() {
    QTest::addColumn<QString>("set");  // members replaced in the valid issue
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("fixedIn");  // "-" for none
    QTest::addColumn<qint64>("releasedOn");  // -1 for none
    QTest::addColumn<bool>("banner");
    QTest::addColumn<QString>("detail");  // "key=value", "-" for none
    const QStringList none;
    QTest::newRow("valid") << "{}" << none << true << "1.2.3" << qint64(120) << true << "-";
    QTest::newRow("detail absent") << "{}" << QStringList{"detail"} << true << "1.2.3" << qint64(120) << true << "-";
    // An explicit null counts as no detail. A detail of another wrong type, such as the text
    // further down, rejects the issue.
    QTest::newRow("detail null") << R"({"detail":null})" << none << true << "1.2.3" << qint64(120) << true << "-";
    QTest::newRow("detail of a known key")
        << R"({"detail":{"key":"webFormat","value":"Any Text"}})" << none << true << "1.2.3" << qint64(120) << true
        << "webFormat=Any Text";
    // A key that is not known takes the whole issue with it; the issue is not kept with the detail
    // left out.
    QTest::newRow("detail of another key")
        << R"({"detail":{"key":"stack","value":"x"}})" << none << false << "" << qint64(-1) << true << "-";
    QTest::newRow("detail value not text")
        << R"({"detail":{"key":"subReason","value":3}})" << none << false << "" << qint64(-1) << true << "-";
    QTest::newRow("detail not an object") << R"({"detail":"subReason"})" << none << false << "" << qint64(-1)
                                          << true << "-";
    QTest::newRow("unknown status") << R"({"status":"open"})" << none << false << "" << qint64(-1) << true << "-";
    QTest::newRow("fix shipped") << R"({"status":"fix_shipped"})" << none << true << "1.2.3" << qint64(120)
                                 << true << "-";
    // The base issue still carries releasedOn 120 here, so the missing day comes from the status
    // alone. With fixed and fix_shipped the same 120 is kept.
    QTest::newRow("investigating has no release day")
        << R"({"status":"investigating"})" << none << true << "1.2.3" << qint64(-1) << true << "-";
    QTest::newRow("release day not integer") << R"({"releasedOn":"5"})" << none << true << "1.2.3" << qint64(-1)
                                             << true << "-";
    QTest::newRow("id missing") << "{}" << QStringList{"id"} << false << "" << qint64(-1) << true << "-";
    QTest::newRow("host not text") << R"({"host":1})" << none << false << "" << qint64(-1) << true << "-";
    QTest::newRow("statusAt fraction") << R"({"statusAt":1.5})" << none << false << "" << qint64(-1) << true << "-";
    QTest::newRow("registeredAt missing") << "{}" << QStringList{"registeredAt"} << false << "" << qint64(-1)
                                          << true << "-";
    QTest::newRow("title without en") << R"({"title":{"de":"x"}})" << none << false << "" << qint64(-1) << true
                                      << "-";
    QTest::newRow("title en not text") << R"({"title":{"en":1}})" << none << false << "" << qint64(-1) << true
                                       << "-";
    // A version has one to four numbers joined by dots, as this row and the next two show. One
    // that breaks the form leaves fixedIn unset and the issue accepted.
    QTest::newRow("five numbers") << R"({"fixedIn":{"macos":"1.2.3.4.5"}})" << none << true << "-"
                                  << qint64(120) << true << "-";
    QTest::newRow("four numbers") << R"({"fixedIn":{"macos":"1.2.3.4"}})" << none << true << "1.2.3.4"
                                  << qint64(120) << true << "-";
    QTest::newRow("one number") << R"({"fixedIn":{"macos":"7"}})" << none << true << "7" << qint64(120) << true
                                << "-";
    QTest::newRow("letter prefix") << R"({"fixedIn":{"macos":"v1.2"}})" << none << true << "-" << qint64(120)
                                   << true << "-";
    QTest::newRow("empty piece") << R"({"fixedIn":{"macos":"1..2"}})" << none << true << "-" << qint64(120)
                                 << true << "-";
    // Inside the raw string, \n is an escape that the JSON parser turns into a real line feed. A
    // regular expression that ends in $ would still match, because $ also matches just before a
    // final line feed.
    QTest::newRow("line feed after") << R"({"fixedIn":{"macos":"1.2\n"}})" << none << true << "-"
                                     << qint64(120) << true << "-";
    // These are Arabic-Indic digits. QChar::isDigit accepts them, so a check built on it would
    // pass this text as a version; only 0 to 9 count.
    QTest::newRow("other digits") << R"({"fixedIn":{"macos":"١.٢"}})" << none << true << "-" << qint64(120)
                                  << true << "-";
    // The version of another platform is not used in place of the missing one, so the result is
    // none and not 1.2.
    QTest::newRow("only another platform") << R"({"fixedIn":{"windows":"1.2"}})" << none << true << "-"
                                           << qint64(120) << true << "-";
    QTest::newRow("fixedIn not an object") << R"({"fixedIn":"1.2"})" << none << true << "-" << qint64(120)
                                           << true << "-";
    // Only the JSON value false turns the banner off. The text, null and zero rows after it all
    // leave it on, as does leaving the member out.
    QTest::newRow("banner false") << R"({"banner":false})" << none << true << "1.2.3" << qint64(120) << false
                                  << "-";
    QTest::newRow("banner text false") << R"({"banner":"false"})" << none << true << "1.2.3" << qint64(120)
                                       << true << "-";
    QTest::newRow("banner null") << R"({"banner":null})" << none << true << "1.2.3" << qint64(120) << true << "-";
    QTest::newRow("banner zero") << R"({"banner":0})" << none << true << "1.2.3" << qint64(120) << true << "-";
}
// Members are replaced first and removed second, so a key named in both columns would end up
// missing.
void run_knownIssue() {
    QFETCH(QString, set);
    QFETCH(QStringList, remove);
    QFETCH(bool, accepted);
    QFETCH(QString, fixedIn);
    QFETCH(qint64, releasedOn);
    QFETCH(bool, banner);
    QFETCH(QString, detail);
    Json value = issue();
    // The parsed object needs a name of its own. items() keeps a reference to it, and looping over
    // the items of a temporary would read an object that is already gone.
    const Json replaced = Json::parse(set.toStdString());
    for (const auto& [key, member] : replaced.items())
        value[key] = member;
    // Erasing a key that is not there does nothing, so the row that removes detail works although
    // issue() never sets it.
    for (const QString& key : remove)
        value.erase(key.toStdString());
    const auto parsedIssue = KnownIssue::parse(value, kMacos);
    QCOMPARE(parsedIssue.has_value(), accepted);
    if (!parsedIssue)
        return;
    // The optional members are mapped to the markers of the table, "-" and -1, so one comparison
    // covers both a value and its absence. A marker must therefore not be a value that a row
    // expects for real.
    QCOMPARE(parsedIssue->fixedIn.value_or(QStringLiteral("-")), fixedIn);
    QCOMPARE(parsedIssue->releasedOn.value_or(-1), releasedOn);
    QCOMPARE(parsedIssue->banner, banner);
    QCOMPARE(parsedIssue->detail ? parsedIssue->detail->first + u'=' + parsedIssue->detail->second
                                 : QStringLiteral("-"),
             detail);
}

// Three titles go in and two come out: the numeric ja is dropped, and en and de keep the order of
// the document. Comparing by position would catch a parser that sorts the languages, as de would
// then come first.
void run_knownIssueKeepsTextTitlesInOrder() {
    const auto parsedIssue = KnownIssue::parse(issue(), kMacos);
    QVERIFY(parsedIssue);
    QCOMPARE(parsedIssue->title.size(), std::size_t(2));
    QCOMPARE(parsedIssue->title[0].first, QStringLiteral("en"));
    QCOMPARE(parsedIssue->title[1], std::pair(QStringLiteral("de"), QStringLiteral("Untertitel")));
    QCOMPARE(parsedIssue->statusAt, 100);
    QCOMPARE(parsedIssue->registeredAt, 50);
    // The platform name picks the version.
    QCOMPARE(KnownIssue::parse(issue(), QStringLiteral("windows"))->fixedIn, std::optional(QStringLiteral("9.9")));
}

// A value out of range is replaced by a fixed fallback and not moved to the nearest bound: a
// refresh of 10 gives 60, not 30, and 86401 gives 60, not 86400. The bounds themselves are
// accepted. Zero depends on the member: it is kept for progressPer7Days but refused for recordDays
// and fixRounds.
void run_frequency_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("refresh too short") << "refreshSeconds" << "10" << qint64(60);
    QTest::newRow("refresh lowest") << "refreshSeconds" << "30" << qint64(30);
    QTest::newRow("refresh a day") << "refreshSeconds" << "86400" << qint64(86400);
    QTest::newRow("refresh past a day") << "refreshSeconds" << "86401" << qint64(60);
    QTest::newRow("refresh fraction") << "refreshSeconds" << "300.5" << qint64(60);
    QTest::newRow("refresh whole double") << "refreshSeconds" << "300.0" << qint64(60);
    // The value column holds JSON text, so the inner quotes make this a JSON string. Without them
    // it would be the number 300, which is accepted.
    QTest::newRow("refresh text") << "refreshSeconds" << R"("300")" << qint64(60);
    QTest::newRow("record days zero") << "recordDays" << "0" << qint64(30);
    QTest::newRow("record days 90") << "recordDays" << "90" << qint64(90);
    QTest::newRow("record days 91") << "recordDays" << "91" << qint64(30);
    QTest::newRow("progress per day 3") << "progressPerDay" << "3" << qint64(3);
    QTest::newRow("progress per day 4") << "progressPerDay" << "4" << qint64(1);
    QTest::newRow("progress per 7 days 0") << "progressPer7Days" << "0" << qint64(0);
    QTest::newRow("banner days 15") << "bannerDays" << "15" << qint64(7);
    QTest::newRow("list days 6") << "listDays" << "6" << qint64(30);
    QTest::newRow("backfill days 14") << "backfillDays" << "14" << qint64(14);
    QTest::newRow("fix rounds 0") << "fixRounds" << "0" << qint64(2);
    QTest::newRow("push cooldown 7") << "pushAskCooldownDays" << "7" << qint64(7);
    QTest::newRow("push max -1") << "pushAskMax" << "-1" << qint64(3);
    QTest::newRow("push max 5") << "pushAskMax" << "5" << qint64(5);
}
// Turns the struct into an object so that run_frequency can pick a member by the name in its row
// and compare the rest in one step. A member that is missing here is left out of that comparison.
Json frequencyJson(const MessageFrequency& f) {
    return Json{{"progressPerDay", f.progressPerDay},
                {"progressPer7Days", f.progressPer7Days},
                {"bannerDays", f.bannerDays},
                {"listDays", f.listDays},
                {"recordDays", f.recordDays},
                {"backfillDays", f.backfillDays},
                {"fixRounds", f.fixRounds},
                {"refreshSeconds", f.refreshSeconds},
                {"pushAskCooldownDays", f.pushAskCooldownDays},
                {"pushAskMax", f.pushAskMax}};
}

void run_frequency() {
    QFETCH(QString, member);
    QFETCH(QString, value);
    QFETCH(qint64, expected);
    const std::string name = member.toStdString();
    // The input has just the one member of the row, so all other values in the result must come
    // from the parser's fallbacks.
    Json got = frequencyJson(MessageFrequency::parse(Json{{name, Json::parse(value.toStdString())}}));
    QCOMPARE(got[name].get<qint64>(), expected);
    // The other nine stay at their defaults.
    Json defaults = frequencyJson(MessageFrequency{});
    // The tested member is taken out of both sides before the comparison. Both objects come from
    // frequencyJson and so have the same key order, which lets their text be compared directly.
    got.erase(name);
    defaults.erase(name);
    QCOMPARE(jsonText(got), jsonText(defaults));
}

// Pacing that is not an object, be it null, an array or a number inside a feed, gives the
// defaults. The last check also shows that a feed is not rejected for it.
void run_frequencyOfNothingIsTheDefaults() {
    QVERIFY(MessageFrequency::parse(Json()) == MessageFrequency{});
    QVERIFY(MessageFrequency::parse(Json::array({1, 2})) == MessageFrequency{});
    const auto feed = MessageFeed::parse(parsed(R"({"ok":true,"revision":1,"frequency":7,"issues":[]})"), kMacos);
    QVERIFY(feed && feed->frequency == MessageFrequency{});
}

// id, kind and createdAt decide whether the message is accepted. payload and read do not: a
// payload that is not an object becomes {}, and a read that is not the JSON value true counts as
// unread. Rejected rows fill the last two columns with values that are not looked at.
void run_accountMessage_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("read");
    QTest::newRow("full") << R"({"id":"m1","kind":"notice","createdAt":5,"payload":{"a":[1]},"read":true})"
                          << true << R"({"a":[1]})" << true;
    QTest::newRow("minimal") << R"({"id":"m1","kind":"notice","createdAt":5})" << true << "{}" << false;
    QTest::newRow("payload array") << R"({"id":"m1","kind":"notice","createdAt":5,"payload":[1]})" << true
                                   << "{}" << false;
    QTest::newRow("read as text") << R"({"id":"m1","kind":"notice","createdAt":5,"read":"true"})" << true
                                  << "{}" << false;
    QTest::newRow("createdAt text") << R"({"id":"m1","kind":"notice","createdAt":"5"})" << false << "" << false;
    QTest::newRow("createdAt fraction") << R"({"id":"m1","kind":"notice","createdAt":5.5})" << false << ""
                                        << false;
    QTest::newRow("kind missing") << R"({"id":"m1","createdAt":5})" << false << "" << false;
    QTest::newRow("id number") << R"({"id":1,"kind":"notice","createdAt":5})" << false << "" << false;
    QTest::newRow("not an object") << R"(["m1"])" << false << "" << false;
}
void run_accountMessage() {
    QFETCH(QString, body);
    QFETCH(bool, accepted);
    QFETCH(QString, payload);
    QFETCH(bool, read);
    const auto message = AccountMessage::parse(Json::parse(body.toStdString()));
    QCOMPARE(message.has_value(), accepted);
    // A rejected message has no members to compare. Accepted rows share the id m1 and the time 5,
    // so these are fixed below and not columns of the table.
    if (!message)
        return;
    QCOMPARE(message->id, QStringLiteral("m1"));
    QCOMPARE(message->createdAt, 5);
    QCOMPARE(jsonText(message->payload), payload);
    QCOMPARE(message->read, read);
}

// nlohmann throws when a value is read as a type it does not have, so a parser that skips a type
// check would end this case with an exception. The values cover the JSON types at the top level,
// then wrong types nested inside a feed and an issue. 1e308 is a number far outside the 64-bit
// integers.
void run_noValueMakesAParserFail() {
    const Json odd[] = {Json(), Json(true), Json(-1), Json(1e308), Json("x"), Json::array(), Json::object(),
                        parsed(R"({"ok":true,"revision":1,"issues":[null,[],{"title":null},)"
                               R"({"id":"a","code":"b","host":"c","status":"fixed","statusAt":1,)"
                               R"("registeredAt":1,"title":{"en":"t"},"detail":[],"fixedIn":[]}]})"),
                        parsed(R"({"frequency":{"refreshSeconds":null},"fixedIn":{"macos":null}})")};
    // Each value goes to all four parsers, also to those it was not meant for. The results are
    // dropped because returning at all is what is checked.
    for (const Json& value : odd) {
        (void)MessageFeed::parse(value, kMacos);
        (void)KnownIssue::parse(value, kMacos);
        (void)MessageFrequency::parse(value);
        (void)AccountMessage::parse(value);
    }
    // Index 7 is the feed with four issues. It is accepted as a feed, but none of its issues is:
    // the fourth has all the needed members, yet its detail is an array, which rejects it. Its
    // array fixedIn alone would only have cost the version.
    QVERIFY(MessageFeed::parse(odd[7], kMacos)->issues.empty());
}
}  // namespace

// Qt Test runs the private slots, so a new case needs a slot here as well as its run_ function, or
// it is not run. The slots only forward; QFETCH still works inside the called functions because it
// looks up the current row by column name.
class TestMessageFormats : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and calls that first to fill
    // the table. The two names must be changed together, or the case runs without its rows.
    void feedNeedsItsThreeMembers_data() { run_feedNeedsItsThreeMembers_data(); }
    void feedNeedsItsThreeMembers() { run_feedNeedsItsThreeMembers(); }
    void feedKeepsStringFramesInOrder() { run_feedKeepsStringFramesInOrder(); }
    void feedKeepsTheFirstFortyValidIssues() { run_feedKeepsTheFirstFortyValidIssues(); }
    void knownIssue_data() { run_knownIssue_data(); }
    void knownIssue() { run_knownIssue(); }
    void knownIssueKeepsTextTitlesInOrder() { run_knownIssueKeepsTextTitlesInOrder(); }
    void frequency_data() { run_frequency_data(); }
    void frequency() { run_frequency(); }
    void frequencyOfNothingIsTheDefaults() { run_frequencyOfNothingIsTheDefaults(); }
    void accountMessage_data() { run_accountMessage_data(); }
    void accountMessage() { run_accountMessage(); }
    void noValueMakesAParserFail() { run_noValueMakesAParserFail(); }
};

// The moc output is included after the class because a Q_OBJECT class defined in a source file
// needs its generated code compiled in the same file.
OV_TEST_MAIN(TestMessageFormats)
#include "test_message_formats.moc"
