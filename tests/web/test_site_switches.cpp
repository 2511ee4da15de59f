// The site switches with their coverage policy and source chain, the app web
// feature policy with caption avoidance, the window sources of page
// addresses and the page playback facts: table tests of their rules and edge
// cases, then the sections of the documents fetched from the fake
// configuration source.

#include "app/web/app_web_policy.h"
#include "app/web/page_playback_facts.h"
#include "app/web/page_window_source.h"
#include "app/web/site_switches.h"
#include "app/web/source_chain.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

// Declared here and defined below: the tables' raw JSON texts hold braces
// that the meta-object compiler misreads inside a class body.
class TestSiteSwitches : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot by its name before each test function, and before each data row of a
    // table test.
    void init();

    // ---- site switches
    void switches_data();
    // Qt Test pairs a slot with its table by name alone: `switches` takes its rows from
    // `switches_data`. Rename both together, or the test runs without its rows.
    void switches();
    void coverage_data();
    void coverage();
    void chain_data();
    void chain();
    void siteKey_data();
    void siteKey();
    void coverageTime_data();
    void coverageTime();

    // ---- app web policy
    void appWeb_data();
    void appWeb();
    void captionAvoidJson();
    void appWebReports();

    // ---- window sources of pages
    void windowSource_data();
    void windowSource();
    void jsInteger_data();
    void jsInteger();
    void firstQuery();

    // ---- page playback facts
    void playWaitProps_data();
    void playWaitProps();
    void playWaitBeginsOnce();

    // ---- the sections of the configuration documents
    void switchSectionsFromTheConfigurationSource();
};

namespace {

// Malformed text makes the library throw, so each table text has to be valid JSON even where its
// row expects a rejection. The ordered Json type keeps the keys in document order, which the chain
// and dump comparisons rely on.
Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd());
}

// A section with all four fields valid. It is both the base that `coverageWith` varies and raw
// text spliced into a larger section, so its values must agree with the literal policy compared in
// `coverage`.
const char* const kCoverage =
    R"({"youtube":{"mode":"shadow","minCoverage":0.8,"tailGapSec":120,"startMarginSec":45}})";

// The coverage section with `key` of "youtube" set to `value`.
QByteArray coverageWith(const char* key, const Json& value) {
    // Works on a fresh parse, so no row sees another row's change. Assigning through the key
    // replaces an existing field but adds an unknown one, which is how the row with "extra" gets
    // its fifth key.
    Json coverage = parse(kCoverage);
    coverage["youtube"][key] = value;
    return QByteArray::fromStdString(coverage.dump());
}

// Flattens a chain to text such as "web=server,realtime protected-vod=mse". Groups and steps keep
// their stored order, so comparing the text checks the order as well as the content; an empty
// chain gives an empty string.
QString describeChain(const SourceChain& chain) {
    QStringList parts;
    for (const auto& [group, order] : chain.orders)
        parts.append(group + QLatin1Char('=') + order.join(QLatin1Char(',')));
    return parts.join(QLatin1Char(' '));
}

// A rule of `list` for `feature` on `platforms` from `min` to `max`.
Json rule(const char* feature, const Json& platforms = {"macos"}, const char* min = "1.0.0",
          const char* max = "9.0.0") {
    // A braced platform such as {"macos"} becomes a JSON list of one element, not a plain text.
    // The default range of 1.0.0 to 9.0.0 takes in the versions most rows use, so a rule with
    // defaults matches on "macos".
    return Json{{"feature", feature}, {"platforms", platforms}, {"minVersion", min}, {"maxVersion", max}};
}

// A tune entry is a rule for captionAvoid with a "values" object added. The maximum version stays
// at the default of `rule`.
Json tune(const Json& values, const Json& platforms = {"macos"}, const char* min = "1.0.0") {
    Json r = rule("captionAvoid", platforms, min);
    r["values"] = values;
    return r;
}

// A valid section that encodes to exactly `size` bytes.
Json sectionOfSize(std::size_t size) {
    // The note starts out empty rather than absent, so its key and quotes are already counted in
    // `base`. Each added 'n' then encodes to exactly one byte. `size` must be at least `base`,
    // since the unsigned subtraction would wrap. The slowRace rule leaves a visible off bit, which
    // shows that a section at the limit was really read.
    Json section = {{"rollback", Json::array({rule("slowRace")})}, {"note", ""}};
    const std::size_t base = compactJsonSize(section);
    section["note"] = std::string(size - base, 'n');
    return section;
}

}  // namespace

// The delivered policy is shared by the whole process, and the report tests change it. Resetting
// it here keeps the result of one test independent of those run before it.
void TestSiteSwitches::init() {
    setDeliveredAppWeb(AppWebPolicy());
}

// ---- site switches

void TestSiteSwitches::switches_data() {
    // Each row states the expected result for all five parts, so a row about one part also shows
    // that the other four stay at their defaults.
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QStringList>("off");
    QTest::addColumn<QByteArray>("hide");  // JSON of the map; empty: none
    QTest::addColumn<bool>("drmGuard");
    QTest::addColumn<bool>("coverage");     // the delivered policy, else the default
    QTest::addColumn<bool>("chain");        // the delivered chain, else the empty one

    QTest::newRow("nothing") << QByteArray("{}") << QStringList() << QByteArray() << false << false << false;
    // Parsing has no failure result: a section of the wrong type simply gives the defaults
    // everywhere.
    QTest::newRow("not an object") << QByteArray("[1]") << QStringList() << QByteArray() << false << false
                                   << false;
    QTest::newRow("one site off, one on")
        << QByteArray(R"({"sites":{"youtube":{"enabled":false},"x":{"enabled":true}}})") << QStringList{"youtube"}
        << QByteArray() << false << false << false;
    // An entry counts only when "enabled" is its single key. The youtube entry is passed over for
    // its "why", while the web entry beside it still takes effect, so entries are judged one by
    // one.
    QTest::newRow("a second key keeps the site on")
        << QByteArray(R"({"sites":{"youtube":{"enabled":false,"why":"test"},"web":{"enabled":false}}})")
        << QStringList{"web"} << QByteArray() << false << false << false;
    // Three entries with three outcomes: vimeo is no known key, the text "false" is not the
    // boolean false, and youtube_embed is a switch key of its own, separate from youtube.
    QTest::newRow("unknown site, text false, embed")
        << QByteArray(
               R"({"sites":{"vimeo":{"enabled":false},"x":{"enabled":"false"},"youtube_embed":{"enabled":false}}})")
        << QStringList{"youtube_embed"} << QByteArray() << false << false << false;
    QTest::newRow("caption hide")
        << QByteArray(R"({"siteCaptionHide":{"youtube":true,"bilibili":false}})") << QStringList()
        << QByteArray(R"({"bilibili":false,"youtube":true})") << false << false << false;
    // Unlike the site switches, this map is taken whole or not at all: the key "web" is not
    // accepted here and takes the valid youtube entry down with it.
    QTest::newRow("caption hide with web: none at all")
        << QByteArray(R"({"siteCaptionHide":{"youtube":true,"web":false}})") << QStringList() << QByteArray()
        << false << false << false;
    // An empty map counts as no map, so code that tests the optional never meets one without
    // entries.
    QTest::newRow("caption hide empty") << QByteArray(R"({"siteCaptionHide":{}})") << QStringList()
                                        << QByteArray() << false << false << false;
    QTest::newRow("caption hide with a number")
        << QByteArray(R"({"siteCaptionHide":{"x":1}})") << QStringList() << QByteArray() << false << false << false;
    // The guard turns on for exactly one form, a single youtube entry with the text "on". The next
    // three rows each depart from it in one way (a second entry, a boolean, the text "off") and
    // leave it off.
    QTest::newRow("drm guard on") << QByteArray(R"({"drmGuard":{"youtube":"on"}})") << QStringList()
                                  << QByteArray() << true << false << false;
    QTest::newRow("drm guard of two entries")
        << QByteArray(R"({"drmGuard":{"youtube":"on","x":"on"}})") << QStringList() << QByteArray() << false
        << false << false;
    QTest::newRow("drm guard true") << QByteArray(R"({"drmGuard":{"youtube":true}})") << QStringList()
                                    << QByteArray() << false << false << false;
    QTest::newRow("drm guard off") << QByteArray(R"({"drmGuard":{"youtube":"off"}})") << QStringList()
                                   << QByteArray() << false << false << false;
    // Each part falls back on its own: the bad ones take nothing with them.
    QTest::newRow("all five, two bad")
        << (QByteArray(R"({"sites":{"bilibili":{"enabled":false}},"siteCaptionHide":{"web":true},)") +
            R"("trackCoverage":)" + kCoverage + R"(,"drmGuard":{"youtube":"on","web":"on"},)" +
            R"("sourceChain":{"youtube":{"order":["track","mse"]}}})")
        << QStringList{"bilibili"} << QByteArray() << false << true << true;
    // The mirror image of the row before: here the site list, the coverage and the chain are the
    // malformed parts, while the caption map and the guard survive.
    QTest::newRow("all five, the others bad")
        << (QByteArray(R"({"sites":[],"siteCaptionHide":{"x":true},"trackCoverage":{"youtube":{}},)") +
            R"("drmGuard":{"youtube":"on"},"sourceChain":{"youtube":{"order":[]}}})")
        << QStringList() << QByteArray(R"({"x":true})") << true << false << false;
}

// Compares every part for every row. The coverage part is checked only against a parsed or default
// policy, because `coverage` pins the field values themselves.
void TestSiteSwitches::switches() {
    QFETCH(QByteArray, sections);
    QFETCH(QStringList, off);
    QFETCH(QByteArray, hide);
    QFETCH(bool, drmGuard);
    QFETCH(bool, coverage);
    QFETCH(bool, chain);
    const SiteSwitches switches = SiteSwitches::parse(parse(sections));
    QCOMPARE(switches.offSites, off);
    // An empty `hide` column stands for an absent map, not for an empty one, so the optional
    // itself is tested before its content.
    if (hide.isEmpty()) {
        QVERIFY(!switches.captionHide);
    } else {
        QVERIFY(switches.captionHide);
        // The expected map is built from JSON too, so the order in which a row writes its keys
        // does not matter.
        QMap<QString, bool> expected;
        const Json wanted = parse(hide);
        for (const auto& [key, flag] : wanted.items())
            expected.insert(QString::fromStdString(key), flag.get<bool>());
        QCOMPARE(*switches.captionHide, expected);
    }
    QCOMPARE(switches.drmGuard, drmGuard);
    QVERIFY(switches.trackCoverage == (coverage ? *TrackCoveragePolicy::parse(parse(kCoverage))
                                                : TrackCoveragePolicy()));
    // The one chain used in the rows is youtube with track before mse; otherwise the flattened
    // text must be empty.
    QCOMPARE(describeChain(switches.sourceChain), chain ? QStringLiteral("youtube=track,mse") : QString());
}

// Most rows change a single thing in a valid section, so a rejection can only come from that
// change. The 0.0 in the invalid rows is a filler that `coverage` does not compare.
void TestSiteSwitches::coverage_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("minCoverage");

    QTest::newRow("valid") << QByteArray(kCoverage) << true << 0.8;
    // The range excludes 0 and includes 1: a threshold of 0 is refused, 1 is accepted even when
    // written as an integer, and 1.01 is refused.
    QTest::newRow("minCoverage 0") << coverageWith("minCoverage", 0) << false << 0.0;
    QTest::newRow("minCoverage 1") << coverageWith("minCoverage", 1) << true << 1.0;
    QTest::newRow("minCoverage above 1") << coverageWith("minCoverage", 1.01) << false << 0.0;
    QTest::newRow("minCoverage as text") << coverageWith("minCoverage", "0.5") << false << 0.0;
    // The seconds fields have their own upper ends: 3600 passes for the tail gap and 3600.5 does
    // not, while the start margin passes at 600 and fails at 601.
    QTest::newRow("tailGapSec 3600") << coverageWith("tailGapSec", 3600) << true << 0.8;
    QTest::newRow("tailGapSec 3600.5") << coverageWith("tailGapSec", 3600.5) << false << 0.0;
    QTest::newRow("tailGapSec negative") << coverageWith("tailGapSec", -1) << false << 0.0;
    QTest::newRow("startMarginSec 600") << coverageWith("startMarginSec", 600) << true << 0.8;
    QTest::newRow("startMarginSec 601") << coverageWith("startMarginSec", 601) << false << 0.0;
    // A boolean is not taken as the number 1, which would otherwise lie within the range.
    QTest::newRow("startMarginSec true") << coverageWith("startMarginSec", true) << false << 0.0;
    QTest::newRow("mode on") << coverageWith("mode", "on") << true << 0.8;
    QTest::newRow("mode in upper case") << coverageWith("mode", "ON") << false << 0.0;
    QTest::newRow("a fifth key") << coverageWith("extra", 1) << false << 0.0;
    // Chopping one character removes the outer closing brace, so the added text becomes a sibling
    // of "youtube" and closes the object again.
    QTest::newRow("a second top-level key")
        << (QByteArray(kCoverage).chopped(1) + R"(,"x":{}})") << false << 0.0;
    // All four fields are required: the missing startMarginSec is not filled from a default.
    QTest::newRow("three keys")
        << QByteArray(R"({"youtube":{"mode":"on","minCoverage":0.5,"tailGapSec":10}})") << false << 0.0;
    // The fields are complete and in range, so only the group name is wrong here.
    QTest::newRow("not for youtube")
        << QByteArray(R"({"x":{"mode":"on","minCoverage":0.5,"tailGapSec":10,"startMarginSec":1}})") << false
        << 0.0;
}

// A rejected section yields an empty optional rather than a default policy; falling back to the
// default is left to `SiteSwitches::parse`.
void TestSiteSwitches::coverage() {
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(double, minCoverage);
    const std::optional<TrackCoveragePolicy> policy = TrackCoveragePolicy::parse(parse(value));
    QCOMPARE(bool(policy), valid);
    // The policy may be read only when it exists, so the expected validity guards the dereference.
    // A wrong outcome has already ended the test at the comparison above.
    if (valid)
        QCOMPARE(policy->minCoverage, minCoverage);
    // The full policy is compared for the row tagged "valid" alone. The tag is part of the test:
    // renaming that row would skip this check without a failure.
    if (valid && QByteArray(QTest::currentDataTag()) == "valid")
        QVERIFY(*policy == (TrackCoveragePolicy{TrackCoverageMode::shadow, 0.8, 120, 45}));
}

// A chain is accepted whole or not at all. An empty `orders` therefore means that parsing gives no
// chain, even where some of the entries are good.
void TestSiteSwitches::chain_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("orders");  // empty: none

    // "web" stands before "protected-vod", which is not alphabetical, so a container that sorts
    // its keys would fail this row.
    QTest::newRow("two groups in document order")
        << QByteArray(R"({"web":{"order":["server","realtime"]},"protected-vod":{"order":["mse"]}})")
        << "web=server,realtime protected-vod=mse";
    // All five steps used in the valid rows, each once. The six-step row below has to repeat one
    // of them, so it breaks the rule against repeats as well.
    QTest::newRow("five steps") << QByteArray(R"({"x":{"order":["track","source","server","mse","realtime"]}})")
                                << "x=track,source,server,mse,realtime";
    QTest::newRow("six steps")
        << QByteArray(R"({"x":{"order":["track","source","server","mse","realtime","track"]}})") << QString();
    QTest::newRow("a repeated step") << QByteArray(R"({"x":{"order":["mse","mse"]}})") << QString();
    QTest::newRow("an empty order") << QByteArray(R"({"x":{"order":[]}})") << QString();
    QTest::newRow("an extra key") << QByteArray(R"({"x":{"order":["mse"],"why":1}})") << QString();
    // "audio" is not a step, and that one bad entry also discards the valid web order.
    QTest::newRow("one bad entry of two")
        << QByteArray(R"({"web":{"order":["mse"]},"x":{"order":["audio"]}})") << QString();
    QTest::newRow("unknown group") << QByteArray(R"({"vimeo":{"order":["mse"]}})") << QString();
    QTest::newRow("protected-vod is no switch key but a chain key")
        << QByteArray(R"({"protected-vod":{"order":["server"]}})") << "protected-vod=server";
    // An object without groups gives no chain, as malformed input does, so a parsed chain has at
    // least one group.
    QTest::newRow("empty object") << QByteArray("{}") << QString();
    QTest::newRow("a list") << QByteArray(R"([{"x":{"order":["mse"]}}])") << QString();
}

// Validity is derived from the expected text, so a row cannot ask for a chain that exists but is
// empty.
void TestSiteSwitches::chain() {
    QFETCH(QByteArray, value);
    QFETCH(QString, orders);
    const std::optional<SourceChain> chain = SourceChain::parse(parse(value));
    QCOMPARE(bool(chain), !orders.isEmpty());
    if (chain)
        QCOMPARE(describeChain(*chain), orders);
}

// A host matches on whole labels at its end, regardless of case and with one trailing dot allowed.
// Anything else gets the key "web".
void TestSiteSwitches::siteKey_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("key");
    // Lower-cased and without its final dot this is m.youtube.com, which ends in the label pair
    // youtube.com.
    QTest::newRow("upper-case subdomain with a trailing dot") << "M.YouTube.COM." << "youtube";
    QTest::newRow("the domain itself") << "youtube.com" << "youtube";
    // The letters youtube.com do end this host, but no dot stands before them, so a bare suffix
    // comparison would be wrong. The row with box.com checks the same for the short x.com.
    QTest::newRow("only the same letters at the end") << "notyoutube.com" << "web";
    QTest::newRow("the domain in the middle") << "youtube.com.example.org" << "web";
    QTest::newRow("x") << "x.com" << "x";
    QTest::newRow("x's former domain") << "mobile.twitter.com" << "x";
    QTest::newRow("letters before x") << "box.com" << "web";
    QTest::newRow("bilibili") << "www.bilibili.com" << "bilibili";
    // Only one trailing dot is forgiven; with two, the host no longer matches.
    QTest::newRow("two trailing dots") << "youtube.com.." << "web";
    QTest::newRow("empty") << "" << "web";
}

void TestSiteSwitches::siteKey() {
    QFETCH(QString, host);
    QFETCH(QString, key);
    QCOMPARE(siteSwitchKey(host), key);
}

// Fractions are cut off, not rounded, and negative values count as zero. The hour field appears
// only from 3600 seconds on, and the minutes are padded only when it does: 65.9 gives 1:05, 36005
// gives 10:00:05.
void TestSiteSwitches::coverageTime_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("-3") << -3.0 << "0:00";
    QTest::newRow("0.99") << 0.99 << "0:00";
    QTest::newRow("65.9") << 65.9 << "1:05";
    QTest::newRow("3599") << 3599.0 << "59:59";
    QTest::newRow("3600") << 3600.0 << "1:00:00";
    QTest::newRow("36005") << 36005.0 << "10:00:05";
    // NaN compares false with every bound, so a plain clamp can let it through to the integer
    // conversion; it has to come out as zero.
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "0:00";
    QTest::newRow("-infinity") << -inf << "0:00";
    // 2^53 - 1 seconds at most: no conversion past the integer range.
    QTest::newRow("infinity") << inf << "2501999792983:36:31";
    // Both huge values stop at 9007199254740991 seconds. That is 2501999792983 full hours with
    // 2191 seconds left, and 2191 is 36 minutes and 31 seconds.
    QTest::newRow("1e300") << 1e300 << "2501999792983:36:31";
}

void TestSiteSwitches::coverageTime() {
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(formatCoverageTime(seconds), text);
}

// ---- app web policy

void TestSiteSwitches::appWeb_data() {
    // For a rejected row only the reason counts, and its two numbers are fillers. For a valid row,
    // a mask of 0 and a hold of 3500 are the defaults.
    QTest::addColumn<Json>("section");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("reason");  // empty: valid
    QTest::addColumn<int>("offMask");
    QTest::addColumn<int>("holdMs");

    const Json hold4000 = {{"holdMs", 4000}};
    const Json seventeen = Json::array();
    // Each of the 17 rules is valid by itself, so the length of the list is the only thing left to
    // reject.
    Json rollback17 = Json::array();
    Json tune17 = Json::array();
    for (int i = 0; i < 17; ++i) {
        rollback17.push_back(rule("slowRace"));
        tune17.push_back(tune(hold4000));
    }

    QTest::newRow("empty") << Json::object() << "1.0.0" << "" << 0 << 3500;
    // The size limit is inclusive and applies to the compact encoding. This row also yields the
    // slowRace bit 2, while one byte more is refused before any rule counts, with the reason
    // "shape".
    QTest::newRow("8,192 bytes") << sectionOfSize(8192) << "1.0.0" << "" << 2 << 3500;
    QTest::newRow("8,193 bytes") << sectionOfSize(8193) << "1.0.0" << "shape" << 0 << 0;
    QTest::newRow("not an object") << Json::array() << "1.0.0" << "shape" << 0 << 0;
    // The version is checked even when the section has no rule to compare it with, and a bad one
    // is reported under "shape" like a bad section.
    QTest::newRow("version 1.2") << Json::object() << "1.2" << "shape" << 0 << 0;
    QTest::newRow("version of five digits") << Json::object() << "12345.0.0" << "shape" << 0 << 0;
    // A pattern ending in $ can also match just before a final line break, so this row guards
    // against accepting such a version.
    QTest::newRow("version with a line break") << Json::object() << "1.0.0\n" << "shape" << 0 << 0;
    QTest::newRow("version with a fourth number") << Json{{"rollback", {rule("slowRace", {"macos"}, "1.4.0", "1.4.0")}}}
                                                  << "1.4.0.7" << "" << 2 << 3500;
    // The fourth number does not fit in 32 bits. Since it is not compared, its size must not make
    // the version invalid.
    QTest::newRow("version with a long fourth number")
        << Json{{"rollback", {rule("slowRace", {"macos"}, "1.4.0", "1.4.0")}}} << "1.4.0.35555555555555" << "" << 2
        << 3500;
    QTest::newRow("1.4.0+12 is 1.4.0") << Json{{"rollback", {rule("frameWait", {"macos"}, "1.4.0", "1.4.0")}}}
                                       << "1.4.0+12" << "" << 4 << 3500;
    QTest::newRow("17 rollback rules") << Json{{"rollback", rollback17}} << "1.0.0" << "rollback" << 0 << 0;
    QTest::newRow("a rollback rule that is a list")
        << Json{{"rollback", {Json::array({"slowRace"})}}} << "1.0.0" << "rollback" << 0 << 0;
    // An error in the tune list discards the whole policy: the valid rollback rule does not
    // survive as a partial result.
    QTest::newRow("17 tune rules, rollback valid")
        << Json{{"rollback", {rule("slowRace")}}, {"tune", tune17}} << "1.0.0" << "tune" << 0 << 0;
    QTest::newRow("a tune rule that is a list, rollback valid")
        << Json{{"rollback", {rule("slowRace")}}, {"tune", {Json::array()}}} << "1.0.0" << "tune" << 0 << 0;
    // The tune list's shape is checked before the rollback rules.
    QTest::newRow("tune list bad, rollback rule bad")
        << Json{{"rollback", {rule("slowRace", Json::array())}}, {"tune", 1}} << "1.0.0" << "tune" << 0 << 0;
    // Rules are validated before they are matched, so a reversed range is an error even in a rule
    // that would never apply on "macos".
    QTest::newRow("min above max on another platform")
        << Json{{"rollback", {rule("slowRace", {"windows"}, "2.0.0", "1.0.0")}}} << "1.0.0" << "rollback" << 0
        << 0;
    QTest::newRow("platforms empty") << Json{{"rollback", {rule("slowRace", Json::array())}}} << "1.0.0"
                                     << "rollback" << 0 << 0;
    QTest::newRow("a platform that is no text")
        << Json{{"rollback", {rule("slowRace", {"macos", 1})}}} << "1.0.0" << "rollback" << 0 << 0;
    // Both ends of a version range are inclusive, so equal ends select exactly one version; the
    // next row, one patch higher, no longer matches.
    QTest::newRow("slowRace on 1.0.0 only, at 1.0.0")
        << Json{{"rollback", {rule("slowRace", {"macos"}, "1.0.0", "1.0.0")}}} << "1.0.0" << "" << 2 << 3500;
    QTest::newRow("slowRace on 1.0.0 only, at 1.0.1")
        << Json{{"rollback", {rule("slowRace", {"macos"}, "1.0.0", "1.0.0")}}} << "1.0.1" << "" << 0 << 3500;
    QTest::newRow("another platform") << Json{{"rollback", {rule("slowRace", {"windows", "android"})}}} << "1.0.0"
                                      << "" << 0 << 3500;
    // An unknown feature name is skipped and not an error, so a section may name features this
    // build does not have without losing its other rules.
    QTest::newRow("an unknown feature") << Json{{"rollback", {rule("teleport")}}} << "1.0.0" << "" << 0 << 3500;
    // The bits are combined, not added: loadWait is 128 and captionAvoid is 1, giving 129. Adding
    // the repeated loadWait again would give 257.
    QTest::newRow("two features, one twice")
        << Json{{"rollback", {rule("loadWait"), rule("captionAvoid"), rule("loadWait")}}} << "1.0.0" << "" << 129
        << 3500;
    QTest::newRow("a matching tune") << Json{{"tune", {tune(hold4000)}}} << "1.0.0" << "" << 0 << 4000;
    // The values are checked even though the platform does not match; 400 is too low for holdMs.
    QTest::newRow("a tune for another platform with holdMs 400")
        << Json{{"tune", {tune({{"holdMs", 400}}, {"windows"})}}} << "1.0.0" << "tune" << 0 << 0;
    QTest::newRow("a tune without values") << Json{{"tune", {rule("captionAvoid")}}} << "1.0.0" << "tune" << 0
                                           << 0;
    // Only a captionAvoid tune must carry "values". For another feature the entry is accepted and
    // changes nothing.
    QTest::newRow("a tune of another feature without values")
        << Json{{"tune", {rule("slowRace")}}} << "1.0.0" << "" << 0 << 3500;
    // The first matching tune wins, so the second, with its valid 9000, is ignored.
    QTest::newRow("two matching tunes: the first")
        << Json{{"tune", {tune(hold4000), tune({{"holdMs", 9000}})}}} << "1.0.0" << "" << 0 << 4000;
    // Winning does not end the checks: 90000 in the second tune is out of range and rejects the
    // section, although its value would never be used.
    QTest::newRow("a later matching tune is still checked")
        << Json{{"tune", {tune(hold4000), tune({{"holdMs", 90000}})}}} << "1.0.0" << "tune" << 0 << 0;
    QTest::newRow("whilePaused given as 1")
        << Json{{"tune", {tune({{"whilePaused", 1}})}}} << "1.0.0" << "tune" << 0 << 0;
    // The number must be an integer in the JSON itself; 4000.0 is refused although it has no
    // fraction.
    QTest::newRow("holdMs as a real") << Json{{"tune", {tune({{"holdMs", 4000.0}})}}} << "1.0.0" << "tune" << 0
                                      << 0;
}

// Checks both sides of the contract: a rejection returns nothing and gives exactly one reason, a
// success returns a policy and gives none.
void TestSiteSwitches::appWeb() {
    QFETCH(Json, section);
    QFETCH(QString, version);
    QFETCH(QString, reason);
    QFETCH(int, offMask);
    QFETCH(int, holdMs);
    QStringList reasons;
    const std::optional<AppWebPolicy> policy = AppWebPolicy::parse(
        section, QStringLiteral("macos"), version, [&](const QString& why) { reasons.append(why); });
    if (!reason.isEmpty()) {
        QVERIFY(!policy);
        QCOMPARE(reasons, QStringList{reason});
        // Leaves before the policy is read, because it is empty for the rejected rows.
        return;
    }
    QVERIFY(policy);
    QVERIFY(reasons.isEmpty());
    QCOMPARE(policy->offMask(), offMask);
    QCOMPARE(policy->captionAvoid.holdMs, holdMs);
    // Ties the two views of the same state together: slowRace is bit 2 of the mask, and a set bit
    // means that the feature is off.
    QCOMPARE(policy->enabled(WebFeature::slowRace), (offMask & 2) == 0);
    // Without a callback the same section gives the same outcome.
    QVERIFY(AppWebPolicy::parse(section, QStringLiteral("macos"), version) == policy);
}

void TestSiteSwitches::captionAvoidJson() {
    const AppWebPolicy standard;
    QVERIFY(standard.isDefault());
    // The text is compared as a whole, so key order and number format are part of the contract.
    // The limit is held as a percentage and written as a fraction: 24 becomes 0.24.
    QCOMPARE(standard.captionAvoidJson(),
             QStringLiteral(R"({"on":true,"inlineBar":48,"fullscreenBar":84,"max":0.24,"hold":3500,)"
                            R"("paused":false,"slop":10,"stuck":8000,"wait":1000,"fsOffset":true,"plateTap":true})"));
    QVERIFY(AppWebPolicy::parse(Json::object(), "macos", "1.0.0") == standard);

    // Dereferences the result without a check, so it may be given only values that parse
    // successfully.
    const auto tuned = [](const Json& values) {
        return *AppWebPolicy::parse(Json{{"tune", {tune(values)}}}, "macos", "1.0.0");
    };
    // The comma in the searched text marks the end of the number, so a value such as
    // 0.40000000000000002 would not pass.
    const AppWebPolicy forty = tuned({{"maxPercent", 40}});
    QVERIFY(forty.captionAvoidJson().contains(QLatin1String(R"("max":0.4,)")));
    // Zero keeps its decimal point, since the fraction is written as a real number and not as an
    // integer.
    const AppWebPolicy zero = tuned({{"maxPercent", 0}});
    QVERIFY(zero.captionAvoidJson().contains(QLatin1String(R"("max":0.0,)")));

    // An unknown value name is ignored and is not counted as tuned.
    const AppWebPolicy hold = tuned({{"holdMs", 4000}, {"unknown", "ignored"}});
    QCOMPARE(hold.captionAvoid.tuned(), 1);
    QVERIFY(!hold.isDefault());
    // Values equal to the defaults tune nothing.
    QCOMPARE(tuned({{"holdMs", 3500}, {"whilePaused", false}}).captionAvoid.tuned(), 0);
    // Each of the eight values differs from its default, so the count has to reach eight; a field
    // left out of the count would show up here.
    QCOMPARE(tuned({{"inlineBarPx", 0},
                    {"fullscreenBarPx", 200},
                    {"maxPercent", 1},
                    {"holdMs", 500},
                    {"dragSlopPx", 24},
                    {"barStuckMs", 2000},
                    {"barWaitMs", 5000},
                    {"whilePaused", true}})
                 .captionAvoid.tuned(),
             8);

    // Each of the three features ends up in its own key: captionAvoid in "on", fullscreenOffset in
    // "fsOffset" and plateTap in "plateTap".
    const AppWebPolicy off = *AppWebPolicy::parse(
        Json{{"rollback", {rule("captionAvoid"), rule("fullscreenOffset"), rule("plateTap")}}}, "macos", "1.0.0");
    QVERIFY(!off.isDefault());
    QCOMPARE(off.offMask(), 1 + 8 + 64);
    QVERIFY(off.captionAvoidJson().startsWith(QLatin1String(R"({"on":false,)")));
    QVERIFY(off.captionAvoidJson().endsWith(QLatin1String(R"("fsOffset":false,"plateTap":false})")));
}

// The events of one run: nothing for default after default, each distinct
// outcome once, an invalid section leaves the policy in force.
void TestSiteSwitches::appWebReports() {
    // One object serves the whole test because it remembers which outcomes were already reported.
    // The steps below therefore depend on their order.
    AppWebConfigReports reports;
    // Runs one complete delivery: reading the section, then asking whether its outcome is worth an
    // event. A null argument leaves "appWeb" out of the document altogether, which is different
    // from giving it an empty object.
    const auto read = [&](const Json& section) {
        Json document = {{"configVersion", 1}};
        if (!section.is_null())
            document["appWeb"] = section;
        return reports.after(readAppWebSection(document, QStringLiteral("macos"), QStringLiteral("1.0.0")));
    };
    QVERIFY(!read(Json()));
    QVERIFY(!read(Json::object()));

    const Json slow = {{"rollback", {rule("slowRace")}}};
    const std::optional<Json> applied = read(slow);
    QVERIFY(applied);
    QCOMPARE(applied->dump(), std::string(R"({"outcome":"applied","offMask":2,"tuned":0})"));
    QVERIFY(!read(slow));

    // The record describes the policy still in force, not the rejected one, which is why the mask
    // stays 2 beside the outcome "invalid".
    const std::optional<Json> invalid = read(Json{{"rollback", 1}});
    QVERIFY(invalid);
    QCOMPARE(invalid->dump(), std::string(R"({"outcome":"invalid","offMask":2,"tuned":0,"reason":"rollback"})"));
    QCOMPARE(deliveredAppWeb().offMask(), 2);

    // Back to the default from a policy that was not: reported once.
    const std::optional<Json> cleared = read(Json());
    QVERIFY(cleared);
    QCOMPARE(cleared->dump(), std::string(R"({"outcome":"applied","offMask":0,"tuned":0})"));
    QVERIFY(deliveredAppWeb().isDefault());
    QVERIFY(!read(slow));  // the same outcome as before in this run
    // Silence in the reports does not mean that nothing happened: the policy was put in force
    // again although no event was due.
    QCOMPARE(deliveredAppWeb().offMask(), 2);

    // A document that is not an object is no delivery.
    QVERIFY(!reports.after(readAppWebSection(Json::array(), "macos", "1.0.0")));
    // A missing section had reset the policy further up, but a document of the wrong type must
    // not, so the slowRace bit is still set.
    QCOMPARE(deliveredAppWeb().offMask(), 2);
}

// ---- window sources of pages

void TestSiteSwitches::windowSource_data() {
    // A QString column cannot hold "no value", so "-" stands for an absent address. In `site` and
    // `key` an empty text plays that part.
    QTest::addColumn<QString>("address");  // "-": none
    QTest::addColumn<bool>("mediaAddress");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("site");  // empty: none
    QTest::addColumn<QString>("key");   // empty: none
    QTest::addColumn<bool>("page");

    const QString bv = QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD");
    QTest::newRow("none") << "-" << false << "web" << "" << "" << false;
    QTest::newRow("unparsable") << "http://[::1" << false << "web" << "" << "" << false;
    // The path and query look like a watch page, but without a host there is no site to judge them
    // by.
    QTest::newRow("no host") << "/watch?v=dQw4w9WgXcQ" << false << "web" << "" << "" << false;
    QTest::newRow("watch page") << "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42" << false << "youtube" << ""
                                << "dQw4w9WgXcQ" << true;
    QTest::newRow("watch page, upper-case host with a dot")
        << "https://M.YOUTUBE.COM./watch?list=x&v=dQw4w9WgXcQ" << false << "youtube" << "" << "dQw4w9WgXcQ"
        << true;
    QTest::newRow("shorts with a trailing slash")
        << "https://youtube.com/shorts/abcDEF12345/" << false << "youtube" << "" << "abcDEF12345" << true;
    // An extra path segment costs the page its key but not its page facts: key and page are
    // decided separately. The rows with malformed ids below behave alike.
    QTest::newRow("shorts with a further segment")
        << "https://youtube.com/shorts/abcDEF12345/x" << false << "youtube" << "" << "" << true;
    QTest::newRow("a v of 10 characters") << "https://www.youtube.com/watch?v=dQw4w9WgXc" << false << "youtube"
                                          << "" << "" << true;
    QTest::newRow("an id beginning with -") << "https://www.youtube.com/watch?v=-Qw4w9WgXcQ" << false
                                            << "youtube" << "" << "" << true;
    // The same address gives a key when it is a page; as a media address it keeps only the host.
    QTest::newRow("a media address on youtube")
        << "https://www.youtube.com/watch?v=dQw4w9WgXcQ" << true << "youtube" << "" << "" << false;
    // The part number belongs to the key, and a missing or empty p counts as part 1, so both forms
    // of the address share one key.
    QTest::newRow("bilibili, no p") << bv << false << "bilibili" << "" << "bilibili:BV1xx411c7mD:1" << true;
    QTest::newRow("bilibili, p empty") << bv + "?p=" << false << "bilibili" << "" << "bilibili:BV1xx411c7mD:1"
                                       << true;
    // p is read the way JavaScript reads numbers, so 0x10 is part 16 and 2.0 is part 2. A slash at
    // the end of the path does no harm.
    QTest::newRow("bilibili, p 0x10") << bv + "/?p=0x10" << false << "bilibili" << ""
                                      << "bilibili:BV1xx411c7mD:16" << true;
    QTest::newRow("bilibili, p 2.0") << bv + "?p=2.0" << false << "bilibili" << "" << "bilibili:BV1xx411c7mD:2"
                                     << true;
    // A p that is present but unusable gives no key at all and does not fall back to part 1. The
    // accepted parts run from 1 to 99999, as the rows with 0, 99999 and 100000 show.
    QTest::newRow("bilibili, p 2.5") << bv + "?p=2.5" << false << "bilibili" << "" << "" << true;
    QTest::newRow("bilibili, p 100000") << bv + "?p=100000" << false << "bilibili" << "" << "" << true;
    QTest::newRow("bilibili, p 99999") << bv + "?p=99999" << false << "bilibili" << ""
                                       << "bilibili:BV1xx411c7mD:99999" << true;
    QTest::newRow("bilibili, p 0") << bv + "?p=0" << false << "bilibili" << "" << "" << true;
    QTest::newRow("bilibili, p 1e20") << bv + "?p=1e20" << false << "bilibili" << "" << "" << true;
    // This is 2^64 + 1, which would wrap to 1 in 64-bit arithmetic and pass for the first part.
    QTest::newRow("bilibili, a 0x part beyond 64 bits")
        << bv + "?p=0x10000000000000001" << false << "bilibili" << "" << "" << true;
    // On a list page the video id comes from the bvid parameter and not from the path, but the key
    // has the same form.
    QTest::newRow("bilibili list") << "https://www.bilibili.com/list/12345?bvid=BV1xx411c7mD&p=3" << false
                                   << "bilibili" << "" << "bilibili:BV1xx411c7mD:3" << true;
    QTest::newRow("bilibili list with a further segment")
        << "https://www.bilibili.com/list/12345/more?bvid=BV1xx411c7mD" << false << "bilibili" << "" << ""
        << true;
    QTest::newRow("bilibili, short id") << "https://www.bilibili.com/video/BV1xx411c7m" << false << "bilibili"
                                        << "" << "" << true;
    QTest::newRow("x without a key") << "https://x.com/someone/status/1" << false << "x" << "" << "" << true;
    // The site is filled only for generic hosts, where it is the registrable domain; the known
    // hosts above leave it empty.
    QTest::newRow("generic page") << "https://video.example.com/v/1" << false << "web" << "example.com" << ""
                                  << true;
    // co.uk is a public suffix, so three labels are kept. Taking the last two would merge
    // unrelated sites into one.
    QTest::newRow("three labels under a listed suffix")
        << "https://www.bbc.co.uk/iplayer" << false << "web" << "bbc.co.uk" << "" << true;
    QTest::newRow("two labels") << "https://example.org/" << false << "web" << "example.org" << "" << true;
    // IP addresses and single-label names have no registrable domain; they give neither a site nor
    // page facts.
    QTest::newRow("IPv4") << "http://192.168.0.10/video" << false << "web" << "" << "" << false;
    QTest::newRow("IPv6") << "http://[2001:db8::1]/video" << false << "web" << "" << "" << false;
    QTest::newRow("single label") << "http://intranet/video" << false << "web" << "" << "" << false;
    // A media address on a generic host keeps its site, yet is not treated as a page.
    QTest::newRow("a media address on a generic host")
        << "https://cdn.example.com/v.m3u8" << true << "web" << "example.com" << "" << false;
}

void TestSiteSwitches::windowSource() {
    QFETCH(QString, address);
    QFETCH(bool, mediaAddress);
    QFETCH(QString, host);
    QFETCH(QString, site);
    QFETCH(QString, key);
    QFETCH(bool, page);
    PageWindowSourceOptions options;
    options.mediaAddress = mediaAddress;
    // The title carries outer spaces, a double space and a tab, so the comparison at the end shows
    // that each run of whitespace becomes one space and the ends are trimmed.
    options.title = QStringLiteral("  A  video\ttitle ");
    const std::optional<QString> text = address == QLatin1String("-") ? std::nullopt : std::optional(address);
    const WindowSource source = windowSourceForPage(text, options);
    QCOMPARE(source.sourceHost, host);
    QCOMPARE(source.site.value_or(QString()), site);
    QCOMPARE(source.sourceKey.value_or(QString()), key);
    // Page facts must be absent where the row says so, and the title is read only when they exist.
    QCOMPARE(bool(source.page), page);
    if (page)
        QCOMPARE(source.page->title, std::optional<QString>(QStringLiteral("A video title")));
}

void TestSiteSwitches::jsInteger_data() {
    // Accepts the number forms of JavaScript, but only with a non-negative whole result below
    // 10^15. That leaves -1 free to mean "none" in this column.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");  // -1: none
    QTest::newRow("decimal") << " 12 " << qint64(12);
    QTest::newRow("signed") << "+7" << qint64(7);
    QTest::newRow("fraction of zeros") << "3.000" << qint64(3);
    QTest::newRow("leading dot") << ".5" << qint64(-1);
    // The value decides, not the notation: 1e3 is the whole number 1000, while 15e-1 is 1.5 and is
    // refused.
    QTest::newRow("exponent") << "1e3" << qint64(1000);
    QTest::newRow("exponent to a fraction") << "15e-1" << qint64(-1);
    // 1e400 overflows a double to infinity, which must not reach the integer conversion.
    QTest::newRow("exponent past doubles") << "1e400" << qint64(-1);
    QTest::newRow("below 10^15") << "999999999999999" << qint64(999999999999999);
    QTest::newRow("10^15") << "1000000000000000" << qint64(-1);
    QTest::newRow("hex") << "0XfF" << qint64(255);
    QTest::newRow("octal") << "0o17" << qint64(15);
    QTest::newRow("binary") << "0B101" << qint64(5);
    QTest::newRow("binary with a 2") << "0b102" << qint64(-1);
    QTest::newRow("octal with an 8") << "0o8" << qint64(-1);
    // 0x38D7EA4C67FFF is 10^15 - 1, so the prefixed forms share the decimal limit; the next value,
    // in the row below, is refused.
    QTest::newRow("hex below 10^15") << "0x38D7EA4C67FFF" << qint64(999999999999999);
    QTest::newRow("hex of 10^15") << "0x38D7EA4C68000" << qint64(-1);
    QTest::newRow("hex beyond 64 bits") << "0x1ffffffffffffffffffff" << qint64(-1);
    // The limit applies to the value and not to the number of digits, so leading zeros are
    // harmless even past 16 hex digits.
    QTest::newRow("hex with leading zeros") << "0x00000000000000000000001" << qint64(1);
    // JavaScript allows no sign before a prefixed number, so this is no number at all, rather than
    // minus 16.
    QTest::newRow("signed hex") << "-0x10" << qint64(-1);
    QTest::newRow("words") << "ten" << qint64(-1);
    // JavaScript's Number turns an empty string into 0; here it is no value.
    QTest::newRow("empty") << "" << qint64(-1);
    QTest::newRow("a line break inside") << "1\n2" << qint64(-1);
    // The two bytes are one Unicode digit three. Only ASCII digits count, so a check for digits in
    // general would be too wide.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\xd9\xa3") << qint64(-1);
}

void TestSiteSwitches::jsInteger() {
    QFETCH(QString, text);
    QFETCH(qint64, value);
    const std::optional<std::int64_t> got = _jsInteger(text);
    QCOMPARE(got.value_or(-1), value);
}

void TestSiteSwitches::firstQuery() {
    // One address holds all the cases. %61 decodes to "a", so the name occurs twice and the first
    // value, 1, must win.
    const QString url = QStringLiteral("https://example.com/?a=1&b&c=x%20y+z&%61=2&d=%E4%B8%AD&e=%zz&f=%FF#p=9");
    QCOMPARE(_firstQuery(url, "a"), std::optional<QString>("1"));
    // A name without an equals sign is present with an empty value, which is different from a name
    // that is missing.
    QCOMPARE(_firstQuery(url, "b"), std::optional<QString>(""));
    // Form decoding: both %20 and + become a space.
    QCOMPARE(_firstQuery(url, "c"), std::optional<QString>("x y z"));
    QCOMPARE(_firstQuery(url, "d"), std::optional<QString>(QString::fromUtf8("\xe4\xb8\xad")));
    // A malformed escape stays as written, while a well-formed one that is not valid UTF-8, as in
    // the next line, becomes the replacement character U+FFFD.
    QCOMPARE(_firstQuery(url, "e"), std::optional<QString>("%zz"));
    QCOMPARE(_firstQuery(url, "f"), std::optional<QString>(QString(QChar(0xFFFD))));
    QCOMPARE(_firstQuery(url, "g"), std::nullopt);
    QCOMPARE(_firstQuery(url, "p"), std::nullopt);  // in the fragment
    QCOMPARE(_firstQuery(QStringLiteral("https://example.com/"), "a"), std::nullopt);
}

// ---- page playback facts

void TestSiteSwitches::playWaitProps_data() {
    // Each row is one page report and the exact text of the properties made from it, so the order
    // of the keys is checked too.
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<qint64>("ageMs");  // how old the report is when read
    QTest::addColumn<QByteArray>("props");

    // The report's keys are shuffled, yet the result follows a fixed order. A real 3.0 for "ov"
    // comes out as the integer 3. Advanced and touched are false because nothing has changed since
    // the wait began.
    QTest::newRow("everything, in the table's order")
        << QByteArray(R"({"sk":"blob","ns":2,"ov":3.0,"tc":5,"err":3,"vh":360,"vw":640,"rs":4,"paused":true,"t":10})")
        << qint64(1500)
        << QByteArray(R"({"playPaused":true,"playReadyState":4,"playAdvanced":false,"playHidden":false,)"
                      R"("playMediaError":3,"playTouched":false,"playClockAgeMs":1500,"playOthers":3,)"
                      R"("playNetworkState":2,"playSrc":"blob"})");
    // Each field is wrong in its type or range and is dropped by itself. The age does not come
    // from the report's fields, so it is the one property left.
    QTest::newRow("values out of their ranges")
        << QByteArray(R"({"paused":"true","rs":5,"err":0,"vw":1,"vh":"9","ov":21,"ns":1.5,"sk":"file","tc":1.5})")
        << qint64(0) << QByteArray(R"({"playClockAgeMs":0})");
    // A height of 1.5 is enough to call the video hidden, whatever its width. The ready state
    // written as 4.0 is dropped, unlike the real number for "ov" in the first row.
    QTest::newRow("a tiny video") << QByteArray(R"({"vw":640,"vh":1.5,"rs":4.0})") << qint64(10)
                                  << QByteArray(R"({"playHidden":true,"playClockAgeMs":10})");
    // The age is capped at one hour: 7,200,000 ms becomes 3,600,000.
    QTest::newRow("a report two hours old") << QByteArray(R"({"rs":0})") << qint64(7'200'000)
                                            << QByteArray(R"({"playReadyState":0,"playClockAgeMs":3600000})");
    // A report time that lies ahead of the clock gives an age of 0, never a negative one.
    QTest::newRow("a clock gone backwards") << QByteArray(R"({"err":4})") << qint64(-5000)
                                            << QByteArray(R"({"playMediaError":4,"playClockAgeMs":0})");
}

void TestSiteSwitches::playWaitProps() {
    QFETCH(QByteArray, report);
    QFETCH(qint64, ageMs);
    QFETCH(QByteArray, props);
    FakeClock clock;
    // The facts read the time through this function, so the age depends on the fake clock alone.
    // The clock must outlive them, as it is captured by reference.
    PlayWaitFacts facts([&clock] { return clock.nowMs(); });
    facts.report = parse(report);
    // A negative age puts the report's time after the present.
    facts.reportAtMs = clock.nowMs() - ageMs;
    // Properties exist only between `begin` and `end`; a report alone is not enough.
    QVERIFY(!facts.props());
    facts.begin();
    QCOMPARE(QByteArray::fromStdString(facts.props()->dump()), props);
    facts.end();
    QVERIFY(!facts.props());
}

void TestSiteSwitches::playWaitBeginsOnce() {
    FakeClock clock;
    PlayWaitFacts facts([&clock] { return clock.nowMs(); });
    // Beginning without a report still opens the wait, but there is no starting position or touch
    // count to compare with later.
    facts.begin();
    QVERIFY(facts.open);
    QVERIFY(!facts.openT && !facts.openTouches);
    QCOMPARE(facts.latestT, 0.0);
    QVERIFY(!facts.props());  // no report yet
    facts.end();

    facts.report = parse(R"({"t":12.5,"tc":2})");
    facts.reportAtMs = clock.nowMs();
    // With a report at hand, `begin` stores its time 12.5 and touch count 2 as the baseline for
    // "advanced" and "touched".
    facts.begin();
    QCOMPARE(facts.openT, std::optional<double>(12.5));
    QCOMPARE(facts.openTouches, std::optional<double>(2));
    QCOMPARE(facts.latestT, 12.5);

    // The page moves on; a second begin while open takes nothing afresh.
    facts.report = parse(R"({"t":13.5,"tc":3})");
    // The test writes the fields directly, so the latest position has to be moved along with the
    // report.
    facts.latestT = 13.5;
    facts.begin();
    QCOMPARE(facts.openT, std::optional<double>(12.5));
    // Measured from the first baseline, 13.5 is past 12.5 and 3 touches are more than 2. Had the
    // second `begin` replaced the baseline, both would be false.
    QCOMPARE(facts.props()->dump(),
             std::string(R"({"playAdvanced":true,"playTouched":true,"playClockAgeMs":0})"));

    // Only ending the wait lets the next `begin` take a new baseline. It is now 13.5 and 3, so the
    // same report counts as neither advanced nor touched.
    facts.end();
    facts.begin();
    QCOMPARE(facts.openT, std::optional<double>(13.5));
    QCOMPARE(facts.props()->dump(),
             std::string(R"({"playAdvanced":false,"playTouched":false,"playClockAgeMs":0})"));

    // The small state types are filled by position, so the order of their members matters here.
    // Each reset must leave every optional reading empty.
    LiveClock live{42.0};
    live.reset();
    QVERIFY(!live.reading);
    GrowingLiveClock growing{1.0, 2.0, 3.0};
    growing.reset();
    QVERIFY(!growing.first && !growing.second && !growing.third);
    // The first member is a time function, not a reading; only the code and its time are expected
    // to be cleared.
    PageVideoError error{[] { return std::int64_t(0); }, 3, 1000};
    error.reset();
    QVERIFY(!error.code && !error.atMs);
}

// ---- the sections of the configuration documents

void TestSiteSwitches::switchSectionsFromTheConfigurationSource() {
    FakeService service;
    FakeClientConfig config(service);
    const QUrl source = config.sourceUrl();

    // Gathers the sections of all documents, as each one brings only some of the switches.
    Json sections = Json::object();
    // Fetches one document and merges it. The schema goes along because it decides which sections
    // that document may set or remove.
    const auto arrive = [&](const QString& schema) {
        sections = withSwitchSections(sections, fetchJson(webConfigUri(source, schema)), schema);
    };
    arrive("16");
    arrive("28");
    arrive("52");
    // Parsing comes after all three arrivals, so the result draws on each document.
    const SiteSwitches switches = SiteSwitches::parse(sections);
    QCOMPARE(switches.offSites, QStringList{"youtube_embed"});
    QCOMPARE(switches.captionHide, (std::optional<QMap<QString, bool>>({{"youtube", true}, {"x", false}})));
    QVERIFY(switches.trackCoverage == (TrackCoveragePolicy{TrackCoverageMode::shadow, 0.75, 240, 20}));
    QVERIFY(switches.drmGuard);
    QCOMPARE(describeChain(switches.sourceChain), QStringLiteral("youtube=track,mse,realtime web=source,server"));

    // A later "28" without its keys removes them and keeps the others.
    config.answerDocument("28", Json{{"configVersion", 413}});
    arrive("28");
    // Both keys belong to document "28", so their absence there withdraws them. The site and chain
    // sections came from other documents and must stay.
    QVERIFY(!sections.contains("trackCoverage") && !sections.contains("drmGuard"));
    const SiteSwitches later = SiteSwitches::parse(sections);
    QCOMPARE(later.offSites, switches.offSites);
    QVERIFY(later.trackCoverage == TrackCoveragePolicy());
    QVERIFY(!later.drmGuard);
    QVERIFY(later.sourceChain == switches.sourceChain);
    // A document that is not an object changes nothing.
    QVERIFY(withSwitchSections(sections, Json::array(), "16") == sections);

    // The main document's "appWeb" twice, invalid: one "invalid" record.
    AppWebConfigReports reports;
    // No schema is named here. The changed answer set for "16" below reaches the same request, so
    // "16" is the default.
    const Json main = fetchJson(webConfigUri(source));
    const std::optional<Json> first = reports.after(readAppWebSection(main, "macos", "1.4.0"));
    QVERIFY(first);
    QCOMPARE(first->dump(), std::string(R"({"outcome":"applied","offMask":2,"tuned":1})"));
    // Changes one number in a copy of the good document: 400 is below the range of holdMs, so the
    // tune list is the only part at fault.
    Json broken = main;
    broken["appWeb"]["tune"][0]["values"]["holdMs"] = 400;
    config.answerDocument("16", broken);
    // Two fetches of the same invalid document must leave a single entry, since the second outcome
    // repeats the first.
    QStringList outcomes;
    for (int i = 0; i < 2; ++i)
        if (const std::optional<Json> record =
                reports.after(readAppWebSection(fetchJson(webConfigUri(source)), "macos", "1.4.0")))
            outcomes.append(QString::fromStdString(record->dump()));
    QCOMPARE(outcomes, QStringList{R"({"outcome":"invalid","offMask":2,"tuned":1,"reason":"tune"})"});
    // The 4200 comes from the first, valid delivery and is still in force after two rejected ones.
    QCOMPARE(deliveredAppWeb().captionAvoid.holdMs, 4200);
}

// The moc file is included after this because a Q_OBJECT class defined in a source file needs its
// generated code in the same translation unit.
OV_TEST_MAIN(TestSiteSwitches)
#include "test_site_switches.moc"
