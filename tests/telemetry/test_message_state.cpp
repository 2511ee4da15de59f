// The message centre's memory: the state file read and written back, the
// reading rules and pruning, the success and failure records with their
// limits and ages, the failure detail and the site groups.

#include "app/telemetry/messages/message_state.h"
#include "tests/support/json_text.h"
#include "tests/support/test_main.h"

#include <QFile>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// A fixed present in milliseconds, handed to the code in place of the clock, so ages come out the
// same on each run. The long times written into the rows below are worked out from it:
// 1697408000000 is kNow minus 30 days. Changing it means changing them too.
constexpr qint64 kNow = 1'700'000'000'000;
constexpr qint64 kDay = 86'400'000;

// Compact text keeps the order of the members, so a comparison of two dumps also checks order,
// which comparing single values would not.
QString dumped(const Json& value) { return QString::fromStdString(value.dump()); }

// Sets the member directly and does not go through MessageFrequency::parse, so the bounds applied
// there play no part here.
MessageFrequency recordDays(qint64 days) {
    MessageFrequency f;
    f.recordDays = days;
    return f;
}

// Fills in the members that the cases rely on. The time matters for records placed straight into a
// state; recordFailure replaces it with its own now.
FailureRecord failure(const QString& mediaRef, qint64 at, const QString& code = QStringLiteral("window_failed")) {
    FailureRecord r;
    r.code = code;
    r.host = QStringLiteral("web");
    r.mediaRef = mediaRef;
    r.at = at;
    return r;
}

// The cases live outside the test class: moc misreads raw strings inside it.

void run_sampleFileRoundTrips() {
    QFile file(QFINDTESTDATA("messages/sample_state.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const MessageState state = MessageState::fromJson(Json::parse(bytes.toStdString()), kNow);
    QCOMPARE(state.failures.size(), std::size_t(2));
    QCOMPARE(state.seen.size(), std::size_t(2));
    QCOMPARE(QByteArray::fromStdString(state.toJson().dump()), bytes);
    // Read again from its own output: the same state.
    QVERIFY(MessageState::fromJson(state.toJson(), kNow) == state);
}

// An empty member column means that the whole written state is compared, otherwise only the named
// part. Either way the expected text is what toJson writes after reading, so it shows both what
// was dropped and what was filled in.
void run_reading_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("expected");
    const QString empty = R"({"v":1,"failures":[],"successes":{},"windows":{},"issues":{},"read":{},"dismissed":{},"seen":{},"banners":[]})";
    // The file has a seen entry that would be kept under version 1. Its loss shows that a wrong
    // version discards the content as a whole. The version must be the JSON integer 1: the text,
    // the double 1.0 and a missing version end the same way.
    QTest::newRow("version 2") << R"({"v":2,"seen":{"a":1}})" << "" << empty;
    QTest::newRow("version as text") << R"({"v":"1","seen":{"a":1}})" << "" << empty;
    QTest::newRow("version as double") << R"({"v":1.0,"seen":{"a":1}})" << "" << empty;
    QTest::newRow("no version") << R"({"seen":{"a":1}})" << "" << empty;
    QTest::newRow("an array") << R"([1])" << "" << empty;
    QTest::newRow("only a version") << R"({"v":1})" << "" << empty;
    // Of five entries two survive. b has a fractional time, c has no mediaRef and 7 is not an
    // object. d stays because its faults are in optional members: windowStart, clientVer and two
    // of the detail entries are left out, and webFormat is kept.
    QTest::newRow("bad failures skipped")
        << R"({"v":1,"failures":[{"code":"a","host":"web","at":1699999999999,"mediaRef":"m"},{"code":"b","host":"web","at":1.5,"mediaRef":"m"},{"code":"c","host":"web","at":1699999999999},{"code":"d","host":"web","at":1699999999999,"mediaRef":"m","windowStart":1.5,"clientVer":3,"detail":{"subReason":"Bad Value","webFormat":"ok_1","other":"x"}},7]})"
        << "failures"
        << R"([{"code":"a","host":"web","at":1699999999999,"mediaRef":"m"},{"code":"d","host":"web","at":1699999999999,"mediaRef":"m","detail":{"webFormat":"ok_1"}}])";
    QTest::newRow("failures not a list") << R"({"v":1,"failures":{"a":1}})" << "failures" << "[]";
    // Negative times are integers too and stay. The tiny values also show that read is not pruned
    // by age.
    QTest::newRow("integer times only") << R"({"v":1,"read":{"a":1,"b":"2","c":2.5,"d":null,"e":-4}})" << "read"
                                        << R"({"a":1,"e":-4})";
    QTest::newRow("map not an object") << R"({"v":1,"dismissed":[1]})" << "dismissed" << "{}";
    // Repairs are made per member: a loses only the number in its rounds, and c falls back to 0
    // and an empty list. b is not an object, so nothing is kept of it.
    QTest::newRow("issues")
        << R"({"v":1,"issues":{"a":{"rounds":["x",1,"y"]},"b":3,"c":{"bannerRounds":2.5,"rounds":"x"}}})" << "issues"
        << R"({"a":{"bannerRounds":0,"rounds":["x","y"]},"c":{"bannerRounds":0,"rounds":[]}})";
    QTest::newRow("banners")
        << R"({"v":1,"banners":[{"key":"k","kind":"n","at":1},{"key":"k","kind":"n"},{"key":1,"kind":"n","at":1},"x"]})"
        << "banners" << R"([{"key":"k","kind":"n","at":1}])";
    // a is 31 days old at kNow and goes; b is exactly 30 days old and stays. Age is counted from
    // the time passed to fromJson.
    QTest::newRow("31-day-old failure pruned")
        << R"({"v":1,"failures":[{"code":"a","host":"web","at":1697321600000,"mediaRef":"m"},{"code":"b","host":"web","at":1697408000000,"mediaRef":"m"}]})"
        << "failures" << R"([{"code":"b","host":"web","at":1697408000000,"mediaRef":"m"}])";
    // The first time is one millisecond past 30 days and the second exactly 30 days, so the limit
    // itself is still kept.
    QTest::newRow("successes pruned at 30 days")
        << R"({"v":1,"successes":{"old":1697407999999,"edge":1697408000000,"new":1699999999999}})" << "successes"
        << R"({"edge":1697408000000,"new":1699999999999})";
    QTest::newRow("windows pruned, read kept")
        << R"({"v":1,"windows":{"old":1},"read":{"old":1}})" << "" << R"({"v":1,"failures":[],"successes":{},"windows":{},"issues":{},"read":{"old":1},"dismissed":{},"seen":{},"banners":[]})";
}

// The part is looked up in a const object, where operator[] needs the key to exist, so the member
// column may only name one that toJson writes.
void run_reading() {
    QFETCH(QString, file);
    QFETCH(QString, member);
    QFETCH(QString, expected);
    const Json json = MessageState::fromJson(Json::parse(file.toStdString()), kNow).toJson();
    QCOMPARE(dumped(member.isEmpty() ? json : json[member.toStdString()]), expected);
}

// A repeated success is removed from its old place and added at the end with the new time.
// Updating it in place would leave a before b. The order matters for the limit of 200, which drops
// from the front.
void run_successMovesToTheEnd() {
    MessageState state;
    state = recordSuccess(state, {}, QStringLiteral("local"), QStringLiteral("a"), kNow - 2000);
    state = recordSuccess(state, {}, QStringLiteral("local"), QStringLiteral("b"), kNow - 1000);
    state = recordSuccess(state, {}, QStringLiteral("local"), QStringLiteral("a"), kNow);
    QCOMPARE(dumped(state.toJson()["successes"]),
             QStringLiteral(R"({"app|local|b":1699999999000,"app|local|a":1700000000000})"));
}

// All 200 entries are about a second old at most, so age removes none of them and only the count
// can. The new one makes 201, and entry 0 at the front gives way.
void run_successKeepsTheLast200() {
    MessageState state;
    for (int i = 0; i < 200; ++i)
        state.successes.emplace_back(QStringLiteral("app|web|%1").arg(i), kNow - 1000 + i);
    state = recordSuccess(state, {}, QStringLiteral("web"), QStringLiteral("new"), kNow);
    QCOMPARE(state.successes.size(), std::size_t(200));
    QCOMPARE(state.successes.front().first, QStringLiteral("app|web|1"));
    QCOMPARE(state.successes.back().first, QStringLiteral("app|web|new"));
}

// With seven days to keep, the limit is kNow - 604800000 = 1699395200000. An entry at exactly that
// time stays, and one a millisecond older goes.
void run_successAges() {
    MessageState state;
    state.successes = {{QStringLiteral("edge"), kNow - 7 * kDay}, {QStringLiteral("older"), kNow - 7 * kDay - 1}};
    state = recordSuccess(state, recordDays(7), QStringLiteral("x"), QStringLiteral("m"), kNow);
    QCOMPARE(dumped(state.toJson()["successes"]), QStringLiteral(R"({"edge":1699395200000,"app|x|m":1700000000000})"));
}

// Without a host or a medium the state comes back unchanged, and that includes pruning: the entry
// at time 1 is far too old but is still there. The key check shows that a | inside the media part
// is taken over as it is.
void run_successNeedsHostAndMedia() {
    MessageState state;
    state.successes = {{QStringLiteral("old"), 1}};
    QVERIFY(recordSuccess(state, {}, QString(), QStringLiteral("m"), kNow) == state);
    QVERIFY(recordSuccess(state, {}, QStringLiteral("web"), QString(), kNow) == state);
    QCOMPARE(_mediaKey(QStringLiteral("web"), QStringLiteral("m|n")), QStringLiteral("app|web|m|n"));
}

// With 200 stored the new record makes 201 and m0 is dropped, so m1 is first. With 199 it makes
// exactly 200 and m0 stays.
void run_failureLimit_data() {
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("first");
    QTest::newRow("200 stored") << 200 << "m1";
    QTest::newRow("199 stored") << 199 << "m0";
}

void run_failureLimit() {
    QFETCH(int, stored);
    QFETCH(QString, first);
    MessageState state;
    for (int i = 0; i < stored; ++i)
        state.failures.push_back(failure(QStringLiteral("m%1").arg(i), kNow - 1000 + i));
    // The time 5 is far beyond any age kept, so finding this record at the end with kNow shows
    // that the given time was not used. windowStart is there to show that another member passes
    // through.
    FailureRecord added = failure(QStringLiteral("new"), 5);
    added.windowStart = 60;
    state = recordFailure(state, added, {}, kNow);
    QCOMPARE(state.failures.size(), std::size_t(200));
    QCOMPARE(state.failures.front().mediaRef, first);
    QCOMPARE(state.failures.back().mediaRef, QStringLiteral("new"));
    // Stamped now; the rest as given.
    QCOMPARE(state.failures.back().at, kNow);
    QCOMPARE(state.failures.back().windowStart, std::optional<std::int64_t>(60));
}

// Here a record of exactly seven days is dropped and one a millisecond younger stays. That differs
// from recordSuccess, which keeps an entry at the limit, so the two comparisons must not be merged
// without care.
void run_failureAges() {
    MessageState state;
    state.failures = {failure(QStringLiteral("edge"), kNow - 7 * kDay), failure(QStringLiteral("young"), kNow - 7 * kDay + 1)};
    state = recordFailure(state, failure(QStringLiteral("new"), 0), recordDays(7), kNow);
    QCOMPARE(state.failures.size(), std::size_t(2));
    QCOMPARE(state.failures.front().mediaRef, QStringLiteral("young"));
}

// Failures with these codes, or without a medium, are not recorded. The code doubles as the row
// name, so a failing row names the code that got through.
void run_failureIgnored_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("mediaRef");
    for (const char* code : {"live_stream_unsupported", "live_replay_processing", "caption_video_unavailable",
                             "source_restricted", "extension_upgrade_required", "unauthorized", "http_401",
                             "translation_source_target_same", "extension_context_invalidated", "webcodecs_unsupported"})
        QTest::newRow(code) << code << "m";
    QTest::newRow("no media") << "window_failed" << "";
}

void run_failureIgnored() {
    QFETCH(QString, code);
    QFETCH(QString, mediaRef);
    MessageState state;
    // A record 31 days old would be pruned by a normal call. The state must still equal the input,
    // so an ignored failure returns before any pruning.
    state.failures = {failure(QStringLiteral("old"), kNow - 31 * kDay)};
    QVERIFY(recordFailure(state, failure(mediaRef, kNow, code), {}, kNow) == state);
}

// A value is kept only if it is text of 1 to 40 lower-case letters, digits or underscores. One
// that breaks this is left out whole, neither cut to length nor turned to lower case. The first
// row gives the keys in reverse to show that the output order is fixed and does not follow the
// input.
void run_failureDetail_data() {
    QTest::addColumn<QString>("properties");
    QTest::addColumn<QString>("expected");
    QTest::newRow("all six in order")
        << R"({"subReason":"f","webFormat":"e","sourceStage":"d","sourceCheck":"c","captureCode":"b","prepReason":"a"})"
        << R"({"prepReason":"a","captureCode":"b","sourceCheck":"c","sourceStage":"d","webFormat":"e","subReason":"f"})";
    QTest::newRow("upper case") << R"({"prepReason":"No_audio"})" << "{}";
    QTest::newRow("space") << R"({"prepReason":"no audio"})" << "{}";
    QTest::newRow("41 characters") << R"({"prepReason":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})" << "{}";
    QTest::newRow("40 characters") << R"({"prepReason":"a_0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"
                                   << R"({"prepReason":"a_0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
    QTest::newRow("empty") << R"({"prepReason":""})" << "{}";
    QTest::newRow("line feed after") << R"({"prepReason":"ok\n"})" << "{}";
    QTest::newRow("a number") << R"({"prepReason":7})" << "{}";
    QTest::newRow("other keys") << R"({"code":"window_failed","stack":"x"})" << "{}";
}

void run_failureDetail() {
    QFETCH(QString, properties);
    QFETCH(QString, expected);
    FailureRecord r = failure(QStringLiteral("m"), 1);
    r.detail = failureDetail(Json::parse(properties.toStdString()));
    const Json json = r.toJson();
    // toJson writes no detail member when nothing was kept. The lookup is on a const object and
    // needs the key to exist, hence the check first, with an empty object standing for the missing
    // member.
    QCOMPARE(dumped(json.contains("detail") ? json["detail"] : Json::object()), expected);
}

// The host is compared in lower case with the dots at both ends removed, and it must equal a known
// domain or end in a dot followed by one. That dot is what keeps box.com from matching x.com. What
// matches nothing, including an empty or missing host, belongs to web.
void run_siteGroup_data() {
    QTest::addColumn<QString>("host");
    // A missing host is not the same argument as an empty text, and a text column cannot express
    // it, so it has a flag of its own.
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QString>("group");
    QTest::newRow("plain") << "youtube.com" << false << "youtube";
    QTest::newRow("sub-domain") << "www.youtube.com" << false << "youtube";
    QTest::newRow("upper case and dots") << ".WWW.YouTube.COM.." << false << "youtube";
    QTest::newRow("short link") << "youtu.be" << false << "youtube";
    QTest::newRow("embed") << "www.youtube-nocookie.com" << false << "youtube";
    QTest::newRow("another name ending alike") << "notyoutube.com" << false << "web";
    QTest::newRow("x") << "x.com" << false << "x";
    QTest::newRow("former x") << "mobile.twitter.com" << false << "x";
    QTest::newRow("ends in x without a dot") << "box.com" << false << "web";
    QTest::newRow("bilibili") << "www.bilibili.com" << false << "bilibili";
    QTest::newRow("bilibili short") << "b23.tv" << false << "bilibili";
    QTest::newRow("adult site with one domain") << "www.pornhub.com" << false << "pornhub";
    QTest::newRow("adult site, first domain") << "xvideos.com" << false << "xvideos";
    QTest::newRow("adult site, second domain") << "WWW.XVIDEOS2.COM." << false << "xvideos";
    QTest::newRow("adult site, third domain") << "m.xvideos.es" << false << "xvideos";
    QTest::newRow("ends in an adult domain without a dot") << "notxvideos.com" << false << "web";
    QTest::newRow("other") << "example.org" << false << "web";
    QTest::newRow("empty") << "" << false << "web";
    QTest::newRow("only dots") << "..." << false << "web";
    QTest::newRow("absent") << "" << true << "web";
}

void run_siteGroup() {
    QFETCH(QString, host);
    QFETCH(bool, absent);
    QFETCH(QString, group);
    // The host is wrapped by hand because both branches need a common type, and nullopt and a bare
    // QString have none.
    QCOMPARE(issueHostForDomain(absent ? std::nullopt : std::optional<QString>(host)), group);
}

}  // namespace

// Each slot only forwards to its run_ function. As Qt Test finds cases through these slots, a run_
// function without one is not run, and a table is used only if its slot has the name of the case
// plus _data.
class TestMessageState : public QObject {
    Q_OBJECT
private slots:
    void sampleFileRoundTrips() { run_sampleFileRoundTrips(); }
    void reading_data() { run_reading_data(); }
    void reading() { run_reading(); }
    void successMovesToTheEnd() { run_successMovesToTheEnd(); }
    void successKeepsTheLast200() { run_successKeepsTheLast200(); }
    void successAges() { run_successAges(); }
    void successNeedsHostAndMedia() { run_successNeedsHostAndMedia(); }
    void failureLimit_data() { run_failureLimit_data(); }
    void failureLimit() { run_failureLimit(); }
    void failureAges() { run_failureAges(); }
    void failureIgnored_data() { run_failureIgnored_data(); }
    void failureIgnored() { run_failureIgnored(); }
    void failureDetail_data() { run_failureDetail_data(); }
    void failureDetail() { run_failureDetail(); }
    void siteGroup_data() { run_siteGroup_data(); }
    void siteGroup() { run_siteGroup(); }
};

OV_TEST_MAIN(TestMessageState)
#include "test_message_state.moc"
