// The ad rules, the two ad host lists, the ad-wait hosts and the site
// adaptation policy: table tests of their rules and edge cases, the built-in
// policy, then the sections of the documents fetched from the fake
// configuration source and what reading them does to the current values.

#include "app/web/ad_block.h"
#include "app/web/ad_rules.h"
#include "app/web/ad_wait_policy.h"
#include "app/web/site_user_agent.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/padded_hosts.h"
#include "tests/support/test_main.h"

#include <QSet>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

// Declared here and defined below: the tables' raw JSON texts hold braces and
// comment starts that the meta-object compiler misreads inside a class body.
class TestSitePolicies : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot by name before each test function and again before each row of a
    // table test, so no row sees the lists or rules that an earlier one delivered.
    void init();

    // ---- ad rules
    void adRules_data();
    // Qt Test pairs a slot with its table by name: the slot ending in _data fills the rows, then
    // this one runs once per row. Renaming one of the two without the other breaks the pair.
    void adRules();
    void adRulesTakeWhatIsGivenAndKeepTheRest();
    void adRulesSizeCap_data();
    void adRulesSizeCap();

    // ---- host lists
    void listHost_data();
    void listHost();
    void builtInListsAreDistinctValidHosts();
    void edited_data();
    void edited();
    void eachApplicationStartsFromTheBuiltInLists();
    void registrable_data();
    void registrable();

    // ---- ad-wait hosts
    void adWait_data();
    void adWait();
    void adWaitSizeCap();

    // ---- site adaptation policy
    void sitePolicy_data();
    void sitePolicy();
    void sitePolicyKeepsWhatWasDelivered();
    void builtInPolicy();

    // ---- readings of the delivered sections
    void sitesSectionSizeCap();
    void siteSectionsFromTheConfigurationSource();
    void mainDocumentSections();
};

namespace {

// Malformed text makes nlohmann throw here, so a typing error in a table row surfaces as an
// exception and not as a section that the code under test refused. The ordered JSON type keeps
// object keys in the order written, which the query order test relies on.
Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd());
}

// `count` distinct valid hosts under `domain`.
Json hosts(int count, const std::string& domain = "example.com") {
    // The index makes the names distinct: a count of 100 gives h0 to h99, so a list built here can
    // fail a count limit but not the rule against duplicates.
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back("h" + std::to_string(i) + "." + domain);
    return list;
}

// Each pass appends the two UTF-8 bytes of one accented letter, so 200 characters take 400 bytes.
// That separates a limit counted in characters from one counted in bytes.
std::string eAcutes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\xC3\xA9";
    return text;
}

// A site rule of `host` with nothing but its host.
Json bareSite(const std::string& host) {
    return Json{{"host", host}};
}

// A valid policy of one site, "video.example.com", with `rule` laid over it.
QByteArray oneSite(const QByteArray& extra) {
    // The extra text is one or more JSON members without a leading comma, since the comma is added
    // here when the text is not empty. For example, "ua":null gives
    // {"sites":[{"host":"video.example.com","ua":null}]}.
    return R"({"sites":[{"host":"video.example.com")" + (extra.isEmpty() ? QByteArray() : "," + extra) +
           "}]}";
}

// The same with a fit whose one rule has `selector` and `apply`.
QByteArray fitRule(const std::string& selector, const std::string& apply = "hide") {
    // The fit goes through the JSON writer instead of being pasted as text, so a selector that
    // holds a line break or a quote is escaped and reaches the policy parser intact. The
    // additional brace level around the rule makes "rules" a list holding one object.
    const Json fit = {{"host", "www.video.example.com"},
                      {"paths", {"watch"}},
                      {"viewportWidth", 700},
                      {"rules", {{{"selector", selector}, {"apply", apply}}}}};
    return oneSite("\"fit\":" + QByteArray::fromStdString(fit.dump()));
}

// The body is pasted in as raw JSON, so a row controls exactly which keys are present, null or of
// the wrong type.
QByteArray redirect(const QByteArray& body) {
    return oneSite(R"("redirects":[)" + body + "]");
}

// The width is JSON text, not a number, so that 700.0 and a quoted "700" arrive with their own
// JSON types. The empty rules list is valid, which leaves the width as the one thing that can make
// a row fail.
QByteArray withViewport(const QByteArray& width) {
    return oneSite(R"("fit":{"host":"www.video.example.com","paths":["watch"],"viewportWidth":)" + width +
                   R"(,"rules":[]})");
}

}  // namespace

// The delivered rules, the off hosts and the two host lists are held outside the test object and
// outlive a test function. Applying four empty edits puts both host lists back to the built-in
// ones, because an application starts from those and not from the current lists.
void TestSitePolicies::init() {
    setDeliveredAdRules(AdRules());
    setAdWaitOffHosts({});
    applyDeliveredAdLists({}, {}, {}, {});
}

void TestSitePolicies::adRules_data() {
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<bool>("valid");
    // This holds 199 letters, one short of the limit of 200: with "." in front the marker has 200
    // characters and passes, with ".a" it has 201 and fails.
    const std::string s200(199, 'a');
    // No key is required in this section, but an unknown one refuses the whole of it.
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("not an object") << QByteArray("[]") << false;
    QTest::newRow("unknown key") << QByteArray(R"({"version":3})") << false;
    // Eight and nine entries sit on both sides of the count limit. The names are distinct and well
    // formed, so the number of entries decides.
    QTest::newRow("8 loading classes")
        << QByteArray(R"({"loadingClasses":["a1","a2","a3","a4","a5","a6","a7","a8"]})") << true;
    QTest::newRow("9 loading classes")
        << QByteArray(R"({"loadingClasses":["a1","a2","a3","a4","a5","a6","a7","a8","a9"]})") << false;
    QTest::newRow("empty list") << QByteArray(R"({"markers":[]})") << true;
    QTest::newRow("duplicate marker") << QByteArray(R"({"markers":[".ad",".ad"]})") << false;
    QTest::newRow("empty marker") << QByteArray(R"({"markers":[""]})") << false;
    QTest::newRow("marker with @") << QByteArray(R"({"markers":["@media x"]})") << false;
    QTest::newRow("marker with ;") << QByteArray(R"({"markers":[".a;b"]})") << false;
    // The two literals join to one marker with a slash directly followed by a star. They are split
    // so that the pair does not stand together in this source.
    QTest::newRow("marker with comment") << QByteArray(
                                                "{\"markers\":[\".a/"
                                                "*b\"]}")
                                         << false;
    QTest::newRow("marker with brace") << QByteArray("{\"markers\":[\".a{b\"]}") << false;
    // In the raw literal the two backslashes are a JSON escape, so the marker that gets checked
    // holds a single one.
    QTest::newRow("marker with backslash") << QByteArray(R"({"markers":[".a\\b"]})") << false;
    // The \n is a JSON escape that decodes to a real line break at the end of the value. In
    // Perl-style patterns "$" also matches just before a final line break, so a check anchored
    // that way would let this through; the other line break rows cover the same case for their own
    // values.
    QTest::newRow("marker ending in a line break") << QByteArray(R"({"markers":[".ad\n"]})") << false;
    // The slash and the star are harmless when a blank stands between them; the pair side by side
    // is what gets refused.
    QTest::newRow("marker with a slash and a star apart") << QByteArray(R"({"markers":["a/ *"]})") << true;
    QTest::newRow("marker of 200 characters")
        << QByteArray::fromStdString(Json{{"markers", {"." + s200}}}.dump()) << true;
    QTest::newRow("marker of 201 characters")
        << QByteArray::fromStdString(Json{{"markers", {".a" + s200}}}.dump()) << false;
    // This marker takes 400 bytes and must still pass, so the limit of 200 counts characters. The
    // row after it has 201 characters and fails.
    QTest::newRow("marker of 200 two-byte characters")
        << QByteArray::fromStdString(Json{{"markers", {eAcutes(200)}}}.dump()) << true;
    QTest::newRow("marker of 201 two-byte characters")
        << QByteArray::fromStdString(Json{{"markers", {eAcutes(201)}}}.dump()) << false;
    // Here a null is not the same as a missing key and refuses the section. The site policy is
    // more lenient and takes null for several of its optional parts.
    QTest::newRow("null markers") << QByteArray(R"({"markers":null})") << false;
    QTest::newRow("marker not a text") << QByteArray(R"({"markers":[1]})") << false;
    QTest::newRow("class with a blank") << QByteArray(R"({"playerClasses":["ad showing"]})") << false;
    QTest::newRow("class starting with a digit") << QByteArray(R"({"playerClasses":["1ad"]})") << false;
    // One letter and 63 more make 64, the longest class name accepted; the next row has 65.
    QTest::newRow("class of 64") << QByteArray::fromStdString(
                                        Json{{"slotIgnoreClasses", {"a" + std::string(63, 'b')}}}.dump())
                                 << true;
    QTest::newRow("class of 65") << QByteArray::fromStdString(
                                        Json{{"slotIgnoreClasses", {"a" + std::string(64, 'b')}}}.dump())
                                 << false;
    QTest::newRow("class ending in a line break")
        << QByteArray(R"({"playerClasses":["ad-showing\n"]})") << false;
    // Slot words have a limit at both ends: two letters are too short, 24 are accepted and 25 are
    // too many. Capital letters are refused too.
    QTest::newRow("two-letter word") << QByteArray(R"({"slotWords":["ad"]})") << false;
    QTest::newRow("upper-case word") << QByteArray(R"({"profileSlotWords":["Advert"]})") << false;
    QTest::newRow("word of 24") << QByteArray::fromStdString(
                                       Json{{"slotWords", {std::string(24, 'w')}}}.dump())
                                << true;
    QTest::newRow("word of 25") << QByteArray::fromStdString(
                                       Json{{"slotWords", {std::string(25, 'w')}}}.dump())
                                << false;
    QTest::newRow("word ending in a line break") << QByteArray(R"({"slotWords":["advert\n"]})") << false;
    // Both ends of the range are accepted here, 10 and 3600. The rows that follow step one outside
    // it, with 9 and 3601, and keep the other limit valid so that one value alone is at fault.
    QTest::newRow("limits 10 and 3600")
        << QByteArray(R"({"softLimits":{"maxDurationSec":3600,"maxPlayedSec":10}})") << true;
    QTest::newRow("played 9") << QByteArray(R"({"softLimits":{"maxDurationSec":180,"maxPlayedSec":9}})")
                              << false;
    QTest::newRow("played 3601") << QByteArray(R"({"softLimits":{"maxDurationSec":180,"maxPlayedSec":3601}})")
                                 << false;
    QTest::newRow("duration 9") << QByteArray(R"({"softLimits":{"maxDurationSec":9,"maxPlayedSec":90}})")
                                << false;
    // 180.0 equals 180 in value, but JSON parsing stores it as a floating-point number, and the
    // limits must be integers.
    QTest::newRow("real limit") << QByteArray(R"({"softLimits":{"maxDurationSec":180.0,"maxPlayedSec":90}})")
                                << false;
    // The two limits come together: one without the other is refused, and so is a third key beside
    // them.
    QTest::newRow("one limit") << QByteArray(R"({"softLimits":{"maxDurationSec":180}})") << false;
    QTest::newRow("three keys") << QByteArray(
                                       R"({"softLimits":{"maxDurationSec":180,"maxPlayedSec":90,"x":1}})")
                                << false;
    QTest::newRow("null limits") << QByteArray(R"({"softLimits":null})") << false;
}

void TestSitePolicies::adRules() {
    QFETCH(QByteArray, section);
    QFETCH(bool, valid);
    const std::optional<AdRules> rules = AdRules::parse(parse(section));
    QCOMPARE(rules.has_value(), valid);
}

void TestSitePolicies::adRulesTakeWhatIsGivenAndKeepTheRest() {
    // An empty section must give exactly the built-in rules, which a default-constructed AdRules
    // holds.
    QVERIFY(AdRules::parse(parse("{}")) == AdRules());
    // The empty "markers" list is a delivered value and replaces the built-in markers with none,
    // whereas a key that is absent leaves its built-in value alone. The limits are given in
    // reverse order to show that they are read by name.
    const std::optional<AdRules> rules = AdRules::parse(parse(
        R"({"slotWords":["promo"],"softLimits":{"maxPlayedSec":30,"maxDurationSec":120},"markers":[]})"));
    QVERIFY(rules);
    // Starting from the built-in rules and changing just the delivered fields makes the comparison
    // below also prove that the remaining fields were kept.
    AdRules expected;
    expected.slotWords = {"promo"};
    expected.markers = {};
    expected.maxDurationSec = 120;
    expected.maxPlayedSec = 30;
    QVERIFY(*rules == expected);
    // These counts pin the size of the built-in lists, so a change to either list has to be made
    // here too.
    QCOMPARE(AdRules().markers.size(), qsizetype(4));
    QCOMPARE(AdRules().slotIgnoreClasses.size(), qsizetype(3));
}

// The cap counts bytes of the compact encoding: a section that is valid
// in every value is refused one byte past it.
void TestSitePolicies::adRulesSizeCap_data() {
    // The same test runs once with one-byte and once with two-byte filling, so a cap that counted
    // characters would fail the second row.
    QTest::addColumn<QByteArray>("unit");
    QTest::newRow("ascii") << QByteArray("a");
    QTest::newRow("two-byte") << QByteArray("\xC3\xA9");
}

void TestSitePolicies::adRulesSizeCap() {
    QFETCH(QByteArray, unit);
    // Sixteen markers of about 190 bytes, then class names to the byte.
    Json section = {{"markers", Json::array()}, {"playerClasses", Json::array()}};
    // The index keeps the markers distinct, and 190 bytes stay below the limit of 200 characters,
    // so no marker can refuse the section by itself. With the two-byte unit the length steps by
    // two: ".m0" ends at 189 bytes and ".m10" at 190.
    for (int i = 0; i < 16; ++i) {
        std::string selector = ".m" + std::to_string(i);
        while (selector.size() + std::size_t(unit.size()) <= 190)
            selector += unit.toStdString();
        section["markers"].push_back(selector);
    }
    // Both keys were created above, before this reference is taken. The ordered JSON object stores
    // its members in a vector, so adding another key to the section later could move them and
    // leave the reference dangling.
    Json& classes = section["playerClasses"];
    // The loop stops once at most 66 bytes are missing. Three of them go to a comma and two
    // quotes, so the final name gets at most 63 characters and can still grow by one to the class
    // limit of 64. An entry with a two-digit index takes 63 bytes and is added with at least 67
    // missing, so room for a name remains.
    for (int i = 0; section.dump().size() + 66 < kAdRulesMaxBytes; ++i)
        classes.push_back("c" + std::to_string(i) + std::string(57, 'a'));
    // The 3 stands for the comma before the new entry and the two quotes around it, which brings
    // the encoded section to the cap exactly.
    const std::size_t last = kAdRulesMaxBytes - section.dump().size() - 3;
    classes.push_back(std::string(last, 'z'));
    QCOMPARE(section.dump().size(), kAdRulesMaxBytes);
    QVERIFY(AdRules::parse(section));
    // The name grows by one letter and is still a valid, distinct class name, so the size is the
    // sole reason left for the refusal below.
    classes.back() = std::string(last + 1, 'z');
    QCOMPARE(section.dump().size(), kAdRulesMaxBytes + 1);
    QVERIFY(!AdRules::parse(section));
}

void TestSitePolicies::listHost_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("valid");
    const QByteArray label63(63, 'a');
    QTest::newRow("two labels") << QByteArray("example.com") << true;
    // A last label of digits passes here, so an address in this form counts as a list host. The
    // ad-wait hosts follow another rule and refuse a last label that starts with a digit.
    QTest::newRow("digits last") << QByteArray("10.0.0.1") << true;
    QTest::newRow("one label") << QByteArray("localhost") << false;
    QTest::newRow("upper case") << QByteArray("Example.com") << false;
    QTest::newRow("wildcard") << QByteArray("*.example.com") << false;
    QTest::newRow("trailing line break") << QByteArray("example.com\n") << false;
    // The root dot that DNS allows at the end of a name is not accepted in a list.
    QTest::newRow("trailing dot") << QByteArray("example.com.") << false;
    QTest::newRow("empty label") << QByteArray("a..com") << false;
    QTest::newRow("hyphen first") << QByteArray("-a.com") << false;
    QTest::newRow("hyphen last") << QByteArray("a-.com") << false;
    QTest::newRow("hyphen inside") << QByteArray("a-b.c-d") << true;
    QTest::newRow("label of 63") << label63 + ".com" << true;
    QTest::newRow("label of 64") << label63 + "a.com" << false;
    // Three labels of 63, three dots and one label of 61 make 189 + 3 + 61 = 253 characters. One
    // more letter gives a last label of 62, which is still a valid length, so the 254 row fails on
    // the total alone.
    QByteArray h253 = label63 + "." + label63 + "." + label63 + "." + QByteArray(61, 'b');
    QTest::newRow("253 characters") << h253 << true;
    QTest::newRow("254 characters") << h253 + "b" << false;
}

void TestSitePolicies::listHost() {
    QFETCH(QByteArray, host);
    QFETCH(bool, valid);
    QCOMPARE(isListHost(host.toStdString()), valid);
}

void TestSitePolicies::builtInListsAreDistinctValidHosts() {
    // A host added to or dropped from a built-in list needs a new count here. The 89 is also used
    // in the tests of repeated application and of the configuration source.
    QCOMPARE(builtInAdHosts().size(), qsizetype(89));
    QCOMPARE(builtInStrictSites().size(), qsizetype(27));
    for (const QStringList* list : {&builtInAdHosts(), &builtInStrictSites()}) {
        // A set drops repeated values, so equal sizes prove that the list holds no host twice.
        QCOMPARE(QSet<QString>(list->cbegin(), list->cend()).size(), list->size());
        for (const QString& host : *list)
            QVERIFY2(isListHost(host.toStdString()), qPrintable(host));
    }
    // After the empty edits applied by init(), the current lists must match the built-in ones in
    // content and in order.
    QCOMPARE(adHostList(), builtInAdHosts());
    QCOMPARE(strictSiteList(), builtInStrictSites());
}

void TestSitePolicies::edited_data() {
    QTest::addColumn<QStringList>("additions");
    QTest::addColumn<QStringList>("removals");
    QTest::addColumn<QStringList>("expected");
    // These hosts repeat the list written out in edited(), which is what the function under test
    // really receives; the two have to be changed together.
    const QStringList base = {"a.com", "b.com", "c.com"};
    QTest::newRow("nothing") << QStringList() << QStringList() << base;
    QTest::newRow("built-in removed")
        << QStringList() << QStringList{"b.com"} << QStringList{"a.com", "c.com"};
    // A host that is already in the base is neither repeated nor moved to the end: c.com keeps its
    // place and d.com alone is appended.
    QTest::newRow("built-in added again")
        << QStringList{"c.com", "d.com"} << QStringList() << QStringList{"a.com", "b.com", "c.com", "d.com"};
    // When a host is in both edits the removal wins, so d.com does not appear, while e.com is
    // still appended.
    QTest::newRow("added and removed") << QStringList{"d.com", "e.com"} << QStringList{"d.com"}
                                       << QStringList{"a.com", "b.com", "c.com", "e.com"};
    // The first mention of f.com sets its place and the second one is dropped. The additions are
    // not sorted.
    QTest::newRow("additions in their order, once")
        << QStringList{"f.com", "d.com", "f.com"} << QStringList()
        << QStringList{"a.com", "b.com", "c.com", "f.com", "d.com"};
    // Removing a host that is not in the list is no error and changes nothing.
    QTest::newRow("unknown removal") << QStringList() << QStringList{"z.com"} << base;
}

void TestSitePolicies::edited() {
    QFETCH(QStringList, additions);
    QFETCH(QStringList, removals);
    QFETCH(QStringList, expected);
    QCOMPARE(editedHostList({"a.com", "b.com", "c.com"}, additions, removals), expected);
}

void TestSitePolicies::eachApplicationStartsFromTheBuiltInLists() {
    const QString first = builtInAdHosts().first();
    // One host leaves and one joins, so the count stays at 89 and cannot show the edit; the checks
    // after it look at the hosts themselves.
    applyDeliveredAdLists({"one.example.com"}, {first}, {"strict.example.com"}, {});
    QCOMPARE(adHostList().size(), qsizetype(89));
    QVERIFY(!adHostList().contains(first));
    QCOMPARE(adHostList().last(), QStringLiteral("one.example.com"));
    QCOMPARE(strictSiteList().last(), QStringLiteral("strict.example.com"));
    // The second application must not build on the first. The host removed before is back in first
    // place, the one added before is gone, and the strict sites return to the built-in list
    // because no addition is given for them now.
    applyDeliveredAdLists({"two.example.com"}, {}, {}, {});
    QCOMPARE(adHostList().first(), first);
    QVERIFY(!adHostList().contains(QStringLiteral("one.example.com")));
    QCOMPARE(adHostList().last(), QStringLiteral("two.example.com"));
    QCOMPARE(strictSiteList(), builtInStrictSites());
}

void TestSitePolicies::registrable_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    // "co.uk" is a suffix the function knows, so it keeps one label more than the suffix and gives
    // three labels where two are usual.
    QTest::newRow("listed suffix") << "a.b.co.uk"
                                   << "b.co.uk";
    // The suffix is matched after lower-casing, so a host in capitals finds it as well and the
    // result comes back in lower case.
    QTest::newRow("lower-cased first") << "WWW.Example.COM.BR"
                                       << "example.com.br";
    QTest::newRow("one-label top level") << "www.video.example"
                                         << "video.example";
    QTest::newRow("many labels") << "a.b.c.example.com"
                                 << "example.com";
    // "org.uk" is not among the known suffixes, so the general rule of the last two labels applies
    // and "a.b" is cut off.
    QTest::newRow("unlisted two-level") << "a.b.org.uk"
                                        << "org.uk";
    QTest::newRow("two labels whole") << "Example.COM"
                                      << "example.com";
    // A suffix with nothing in front of it is returned whole, and so are a single label and an
    // empty text further down.
    QTest::newRow("listed suffix alone") << "co.uk"
                                         << "co.uk";
    QTest::newRow("one label") << "LOCALHOST"
                               << "localhost";
    QTest::newRow("empty") << ""
                           << "";
}

void TestSitePolicies::registrable() {
    QFETCH(QString, host);
    QFETCH(QString, expected);
    QCOMPARE(registrableDomain(host), expected);
}

void TestSitePolicies::adWait_data() {
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty list") << QByteArray(R"({"offHosts":[]})") << QStringList() << true;
    QTest::newRow("in order") << QByteArray(R"({"offHosts":["b.example.com","a.example.com"]})")
                              << QStringList{"b.example.com", "a.example.com"} << true;
    // The last label may end in a hyphen here but may not start with a digit, as a row below
    // shows. These rules are not the same as those of isListHost, which accepts 10.0.0.1.
    QTest::newRow("last label ending in a hyphen")
        << QByteArray(R"({"offHosts":["a.b-"]})") << QStringList{"a.b-"} << true;
    // The key "offHosts" is required, so an empty object is refused while an empty list is a valid
    // way to name no host.
    QTest::newRow("no offHosts") << QByteArray("{}") << QStringList() << false;
    QTest::newRow("other key") << QByteArray(R"({"offHosts":[],"x":1})") << QStringList() << false;
    QTest::newRow("not a list") << QByteArray(R"({"offHosts":"a.com"})") << QStringList() << false;
    QTest::newRow("duplicate") << QByteArray(R"({"offHosts":["a.com","a.com"]})") << QStringList() << false;
    QTest::newRow("upper case") << QByteArray(R"({"offHosts":["A.com"]})") << QStringList() << false;
    QTest::newRow("last label with a digit first")
        << QByteArray(R"({"offHosts":["a.1com"]})") << QStringList() << false;
    QTest::newRow("wildcard") << QByteArray(R"({"offHosts":["*.a.com"]})") << QStringList() << false;
    QTest::newRow("one label") << QByteArray(R"({"offHosts":["com"]})") << QStringList() << false;
    QTest::newRow("line break") << QByteArray(R"({"offHosts":["a.com\n"]})") << QStringList() << false;
    // The expected list is left empty although the section is valid, and adWait() then skips the
    // comparison. The short domain keeps the text of these 100 hosts at 1204 bytes, so that the
    // count limit can be tested apart from the byte cap.
    QTest::newRow("100 hosts") << QByteArray::fromStdString(Json{{"offHosts", hosts(100, "ex.io")}}.dump())
                               << QStringList() << true;
    QTest::newRow("101 hosts") << QByteArray::fromStdString(Json{{"offHosts", hosts(101, "ex.io")}}.dump())
                               << QStringList() << false;
}

void TestSitePolicies::adWait() {
    QFETCH(QByteArray, section);
    QFETCH(QStringList, expected);
    QFETCH(bool, valid);
    const std::optional<QStringList> offHosts = parseAdWaitOffHosts(parse(section));
    QCOMPARE(offHosts.has_value(), valid);
    // An empty expectation means that the row tests validity alone. A valid row that should also
    // pin the hosts must therefore list at least one.
    if (valid && !expected.isEmpty())
        QCOMPARE(*offHosts, expected);
}

void TestSitePolicies::adWaitSizeCap() {
    // 100 hosts of 40 characters pass the host rules but not the cap.
    Json list = Json::array();
    // Starting at 100 gives each host a three-digit number and so the same length: "h100", 32
    // letters and ".com" make 40. The whole section then takes 4314 bytes.
    for (int i = 0; i < 100; ++i)
        list.push_back("h" + std::to_string(100 + i) + std::string(32, 'a') + ".com");
    Json section = {{"offHosts", list}};
    QVERIFY(section.dump().size() > kAdWaitMaxBytes);
    QVERIFY(!parseAdWaitOffHosts(section));
    // Hosts are dropped from the end until the section fits, 43 bytes at a time with quotes and
    // comma. That the rest is then accepted proves that the size was the reason for the refusal
    // above.
    while (section.dump().size() > kAdWaitMaxBytes)
        section["offHosts"].erase(section["offHosts"].size() - 1);
    QVERIFY(parseAdWaitOffHosts(section));
}

void TestSitePolicies::sitePolicy_data() {
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<bool>("valid");
    Json many = Json::array();
    for (int i = 0; i < 33; ++i)
        many.push_back(bareSite("s" + std::to_string(i) + ".example.com"));
    Json thirtyTwo = many;
    // The copy loses its last rule, at index 32, so the two lists differ by one valid site and the
    // count limit alone separates them.
    thirtyTwo.erase(32);

    // "sites" is the one required part: it may be empty, but not missing or null.
    QTest::newRow("no sites") << QByteArray("{}") << false;
    QTest::newRow("null sites") << QByteArray(R"({"sites":null})") << false;
    QTest::newRow("empty sites") << QByteArray(R"({"sites":[]})") << true;
    QTest::newRow("unknown section") << QByteArray(R"({"sites":[],"version":5})") << false;
    QTest::newRow("32 rules") << QByteArray::fromStdString(Json{{"sites", thirtyTwo}}.dump()) << true;
    QTest::newRow("33 rules") << QByteArray::fromStdString(Json{{"sites", many}}.dump()) << false;
    QTest::newRow("duplicate host") << QByteArray(
                                           R"({"sites":[{"host":"a.example.com"},{"host":"a.example.com"}]})")
                                    << false;
    QTest::newRow("unknown rule key") << oneSite(R"("adapt":{})") << false;
    QTest::newRow("host with a line break")
        << QByteArray(R"({"sites":[{"host":"video.example.com\n"}]})") << false;
    QTest::newRow("one-label host") << QByteArray(R"({"sites":[{"host":"video"}]})") << false;

    // A platform takes its own set of values: "system" is accepted for Android, while "chrome" is
    // refused for iOS, and other platforms are unknown keys.
    QTest::newRow("ua android system") << oneSite(R"("ua":{"android":"system"})") << true;
    QTest::newRow("ua ios chrome") << oneSite(R"("ua":{"ios":"chrome"})") << false;
    QTest::newRow("ua other platform") << oneSite(R"("ua":{"windows":"desktop"})") << false;
    QTest::newRow("ua null value") << oneSite(R"("ua":{"ios":null})") << false;
    // A null "ua" counts as absent, although a null for one platform inside it, as in the row
    // before, refuses the policy.
    QTest::newRow("ua null") << oneSite(R"("ua":null)") << true;

    // A redirect whose two hosts are equal is accepted when it brings a query that is not empty,
    // since without one nothing in the rule sets the target apart from the source.
    QTest::newRow("redirect to the same host without query")
        << redirect(R"({"from":"video.example.com","to":"video.example.com","paths":["p"]})") << false;
    QTest::newRow("redirect to the same host with an empty query")
        << redirect(R"({"from":"video.example.com","to":"video.example.com","paths":["p"],"query":{}})")
        << false;
    QTest::newRow("redirect to the same host with a query")
        << redirect(
               R"({"from":"video.example.com","to":"video.example.com","paths":["p"],"query":{"l":"1"}})")
        << true;
    // On the same host a dropFirst of false is refused even though leaving it out gives false too.
    // Its presence counts here, not its value, and the null in the next row is taken as absent.
    QTest::newRow("redirect to the same host dropping false")
        << redirect(R"({"from":"video.example.com","to":"video.example.com","paths":["p"],"query":{"l":"1"},)"
                    R"("dropFirst":false})")
        << false;
    QTest::newRow("redirect to the same host with null dropFirst")
        << redirect(R"({"from":"video.example.com","to":"video.example.com","paths":["p"],"query":{"l":"1"},)"
                    R"("dropFirst":null})")
        << true;
    QTest::newRow("redirect dropping")
        << redirect(
               R"({"from":"m.video.example.com","to":"video.example.com","paths":["u"],"dropFirst":true})")
        << true;
    QTest::newRow("dropFirst not a flag")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["u"],"dropFirst":1})")
        << false;
    // Source and target both have to be the host of the site or lie below it.
    QTest::newRow("to another site")
        << redirect(R"({"from":"m.video.example.com","to":"other.example.com","paths":["u"]})") << false;
    // "xvideo.example.com" ends with the text "video.example.com" without being a subdomain of it.
    // A plain comparison of endings would accept it, so the match has to respect the dot between
    // labels.
    QTest::newRow("to a host ending like the site")
        << redirect(R"({"from":"m.video.example.com","to":"xvideo.example.com","paths":["u"]})") << false;
    // The parent domain is outside the site as well: belonging to it runs downwards from the host
    // of the rule.
    QTest::newRow("from another site")
        << redirect(R"({"from":"example.com","to":"video.example.com","paths":["u"]})") << false;
    // An empty segment is a valid entry of the paths, but a list without entries is not, nor is a
    // redirect without the key.
    QTest::newRow("root-only paths")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":[""]})") << true;
    QTest::newRow("empty paths")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":[]})") << false;
    QTest::newRow("no paths") << redirect(R"({"from":"m.video.example.com","to":"video.example.com"})")
                              << false;
    QTest::newRow("upper-case segment")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["Watch"]})") << false;
    QTest::newRow("segment of 33") << redirect(QByteArray::fromStdString(Json{
                                          {"from", "m.video.example.com"},
                                          {"to", "video.example.com"},
                                          {"paths", {std::string(33, 's')}}}.dump()))
                                   << false;
    // "constructor", "prototype" and "__proto__" have a built-in meaning on JavaScript objects.
    // The first two are ordinary lower-case words that a check of the letters alone would pass, so
    // they need a refusal of their own.
    QTest::newRow("query key constructor")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],)"
                    R"("query":{"constructor":"x"}})")
        << false;
    QTest::newRow("query key __proto__")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],)"
                    R"("query":{"__proto__":"x"}})")
        << false;
    QTest::newRow("query key prototype")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],)"
                    R"("query":{"prototype":"x"}})")
        << false;
    QTest::newRow("upper-case query value")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],)"
                    R"("query":{"l":"One"}})")
        << false;
    // The keys differ and the values are well formed, which leaves the number of pairs as the
    // reason for the refusal.
    QTest::newRow("five query pairs")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],)"
                    R"("query":{"a":"1","b":"1","c":"1","d":"1","e":"1"}})")
        << false;
    // Unlike dropFirst, the query must not be null; it is either an object or left out.
    QTest::newRow("null query")
        << redirect(R"({"from":"m.video.example.com","to":"video.example.com","paths":["p"],"query":null})")
        << false;

    // Both ends of the range from 320 to 1600 are accepted, and the rows one step outside are
    // refused. As with the ad limits, a number written as 700.0 is not an integer.
    QTest::newRow("viewport 320") << withViewport("320") << true;
    QTest::newRow("viewport 1600") << withViewport("1600") << true;
    QTest::newRow("viewport 319") << withViewport("319") << false;
    QTest::newRow("viewport 1601") << withViewport("1601") << false;
    QTest::newRow("viewport 700.0") << withViewport("700.0") << false;
    QTest::newRow("viewport text") << withViewport("\"700\"") << false;
    QTest::newRow("null fit") << oneSite(R"("fit":null)") << true;
    // The host of a fit follows the same rule as a redirect and must belong to the site, so the
    // parent domain is refused.
    QTest::newRow("fit on another site")
        << oneSite(R"("fit":{"host":"example.com","paths":["w"],"viewportWidth":700,"rules":[]})") << false;
    // The rules of a fit may be an empty list, as the viewport rows use it, but the key itself is
    // required.
    QTest::newRow("fit without rules")
        << oneSite(R"("fit":{"host":"video.example.com","paths":["w"],"viewportWidth":700})") << false;
    QTest::newRow("fit selector") << fitRule(".player > .side") << true;
    QTest::newRow("fit selector with ;") << fitRule(".a;b") << false;
    QTest::newRow("fit selector with a comment") << fitRule(
                                                        ".a/"
                                                        "*b")
                                                 << false;
    // The limit of 200 characters is the same as for the ad markers, tested on both sides.
    QTest::newRow("fit selector of 200") << fitRule(std::string(200, 'a')) << true;
    QTest::newRow("fit selector of 201") << fitRule(std::string(201, 'a')) << false;
    QTest::newRow("fit selector ending in a line break") << fitRule(".a\n") << false;
    QTest::newRow("unknown apply") << fitRule(".a", "float") << false;

    QTest::newRow("class with a blank")
        << QByteArray(R"({"sites":[],"youtubePlayer":{"adShowingClass":"ad showing"}})") << false;
    // A delivered player section need not name each selector; those it leaves out keep their
    // built-in values. An unknown name refuses the policy.
    QTest::newRow("caption layer alone")
        << QByteArray(R"({"sites":[],"youtubePlayer":{"captionLayer":".captions"}})") << true;
    QTest::newRow("unknown selector name")
        << QByteArray(R"({"sites":[],"youtubePlayer":{"miniPlayer":".mini"}})") << false;
    QTest::newRow("selector with a brace")
        << QByteArray(R"({"sites":[],"youtubePlayer":{"watchPlayer":"#p{}"}})") << false;
    QTest::newRow("null youtube player") << QByteArray(R"({"sites":[],"youtubePlayer":null})") << true;

    QTest::newRow("corner topLeft")
        << QByteArray(R"({"sites":[],"fullscreenButtons":[{"host":"a.example.com","corner":"topLeft"}]})")
        << true;
    // The other three corners are accepted somewhere in these tests; bottomRight is the one that
    // is refused.
    QTest::newRow("corner bottomRight")
        << QByteArray(R"({"sites":[],"fullscreenButtons":[{"host":"a.example.com","corner":"bottomRight"}]})")
        << false;
    QTest::newRow("null fullscreen buttons")
        << QByteArray(R"({"sites":[],"fullscreenButtons":null})") << true;
    // The corners differ, so it is the repeated host that refuses the list, not a repeated entry.
    QTest::newRow("button hosts twice")
        << QByteArray(R"({"sites":[],"fullscreenButtons":[{"host":"a.example.com","corner":"topLeft"},)"
                      R"({"host":"a.example.com","corner":"topRight"}]})")
        << false;
    // The hosts are distinct and share a valid corner, so 17 entries can fail on their number
    // alone.
    Json buttons = Json::array();
    for (const Json& host : hosts(17))
        buttons.push_back({{"host", host}, {"corner", "topRight"}});
    QTest::newRow("17 buttons") << QByteArray::fromStdString(
                                       Json{{"sites", Json::array()}, {"fullscreenButtons", buttons}}.dump())
                                << false;

    // Additions are counted per edit, with 256 accepted and 257 refused. The edited lists can
    // become longer than that, since the built-in hosts are not part of this count.
    QTest::newRow("256 add hosts")
        << QByteArray::fromStdString(
               Json{{"sites", Json::array()}, {"adHosts", {{"add", hosts(256)}}}}.dump())
        << true;
    QTest::newRow("257 add hosts")
        << QByteArray::fromStdString(
               Json{{"sites", Json::array()}, {"adHosts", {{"add", hosts(257)}}}}.dump())
        << false;
    QTest::newRow("wildcard in remove")
        << QByteArray(R"({"sites":[],"strictSites":{"remove":["*.example.com"]}})") << false;
    QTest::newRow("edit host ending in a line break")
        << QByteArray(R"({"sites":[],"adHosts":{"add":["ads.example.com\n"]}})") << false;
    QTest::newRow("unknown edit key") << QByteArray(R"({"sites":[],"adHosts":{"replace":[]}})") << false;
    // A null is taken as no edit at both levels, for the whole edit and for its "add" list.
    QTest::newRow("null edits") << QByteArray(R"({"sites":[],"adHosts":null,"strictSites":{"add":null}})")
                                << true;
    QTest::newRow("edits not an object") << QByteArray(R"({"sites":[],"adHosts":[]})") << false;
}

void TestSitePolicies::sitePolicy() {
    QFETCH(QByteArray, section);
    QFETCH(bool, valid);
    QCOMPARE(SiteAdaptPolicy::parse(parse(section)).has_value(), valid);
}

void TestSitePolicies::sitePolicyKeepsWhatWasDelivered() {
    // The line breaks in this literal fall between JSON tokens, where white space has no meaning.
    // The query lists "b" before "a" on purpose, to tell the written order from a sorted one.
    const std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(parse(
        R"({"sites":[{"host":"video.example.com","ua":{"ios":"safari"},"redirects":[
             {"from":"m.video.example.com","to":"www.video.example.com","paths":["w",""],"query":{"b":"2","a":"x-1"}}]}],
            "youtubePlayer":{"captionLayer":".captions","adShowingClass":"ad-on"},
            "adHosts":{"add":["ads.example.com"]},
            "fullscreenButtons":[{"host":"video.example.com","corner":"bottomLeft"}]})"));
    QVERIFY(policy);
    QCOMPARE(policy->sites.size(), std::size_t(1));
    const SiteAdaptRule& rule = policy->sites.front();
    // A platform that the rule does not name stays unset, which is distinct from an explicit
    // "system".
    QVERIFY(!rule.android);
    QVERIFY(rule.ios == SiteUserAgent::safari);
    QCOMPARE(rule.redirects.front().paths, QStringList({"w", ""}));
    QVERIFY(!rule.redirects.front().dropFirst);
    // A vector of pairs is compared, so the order counts: "b" has to come first, as delivered. A
    // JSON type that sorts its keys would fail here.
    const std::vector<std::pair<QString, QString>> query = {{"b", "2"}, {"a", "x-1"}};
    QVERIFY(rule.redirects.front().query == query);
    QCOMPARE(policy->adHosts.add, QStringList({"ads.example.com"}));
    QVERIFY(policy->strictSites.isEmpty());
    // Delivered selectors lie over the built-ins, which keep their order.
    QCOMPARE(policy->youtubePlayer.size(), std::size_t(7));
    // The delivered caption layer replaces the value at its built-in place, index 4, and is not
    // appended, so the count of seven above stays the same.
    QCOMPARE(policy->youtubePlayer[4].first, QStringLiteral("captionLayer"));
    QCOMPARE(policy->youtubeSelector("captionLayer"), QStringLiteral(".captions"));
    QCOMPARE(policy->youtubeSelector("adShowingClass"), QStringLiteral("ad-on"));
    QCOMPARE(policy->youtubeSelector("watchPlayer"), QStringLiteral("#movie_player"));
    QVERIFY(policy->fullscreenButtons);
    QCOMPARE(policy->fullscreenButtons->front().corner, QStringLiteral("bottomLeft"));
}

void TestSitePolicies::builtInPolicy() {
    // The built-in document goes through the same parser as a delivered one, so a built-in rule
    // that breaks a limit or a host rule makes this test fail.
    const std::optional<SiteAdaptPolicy> parsed = SiteAdaptPolicy::parse(SiteAdaptPolicy::builtInDocument());
    QVERIFY(parsed);
    const SiteAdaptPolicy& defaults = SiteAdaptPolicy::defaults();
    QVERIFY(*parsed == defaults);
    QCOMPARE(defaults.sites.size(), std::size_t(4));
    QVERIFY(defaults.adHosts.isEmpty() && defaults.strictSites.isEmpty());
    QVERIFY(defaults.youtubePlayer == SiteAdaptPolicy::builtInYoutubePlayer());
    QCOMPARE(defaults.youtubePlayer.size(), std::size_t(7));
    // No buttons at all is an unset value, apart from a delivered list of buttons, which sets it.
    QVERIFY(!defaults.fullscreenButtons);

    // The checks below address the four sites by index, so reordering the built-in document means
    // changing the indexes here.
    const SiteAdaptRule& video = defaults.sites[0];
    QVERIFY(video.android == SiteUserAgent::desktop && video.ios == SiteUserAgent::desktop);
    QCOMPARE(video.redirects.size(), std::size_t(3));
    QCOMPARE(video.redirects[0].paths, QStringList({"video", "bangumi", "list", ""}));
    QVERIFY(!video.redirects[0].dropFirst && video.redirects[1].dropFirst && video.redirects[2].dropFirst);
    QVERIFY(video.fit);
    QCOMPARE(video.fit->viewportWidth, 700);
    QCOMPARE(video.fit->paths, QStringList({"video", "list"}));
    QCOMPARE(video.fit->rules.size(), std::size_t(10));
    QCOMPARE(video.fit->rules.back().apply, QStringLiteral("clipX"));
    // Each rule names a style, and siteFitStyle must know it; a misspelt name in the built-in
    // rules is caught here.
    for (const SiteFitRule& rule : video.fit->rules)
        QVERIFY(siteFitStyle(rule.apply));
    // The second and third site set a user agent for iOS and nothing else.
    for (std::size_t i : {std::size_t(1), std::size_t(2)}) {
        QVERIFY(defaults.sites[i].ios == SiteUserAgent::safari);
        QVERIFY(!defaults.sites[i].android && defaults.sites[i].redirects.empty() && !defaults.sites[i].fit);
    }
    const SiteAdaptRule& photos = defaults.sites[3];
    QCOMPARE(photos.redirects.size(), std::size_t(2));
    // These redirects stay on their host, so they need the "l" query: a redirect to the same host
    // without a query would be refused by the parser.
    for (const SitePageRedirect& r : photos.redirects) {
        QCOMPARE(r.from, r.to);
        QCOMPARE(r.paths, QStringList({"reel", "p", "tv"}));
        QVERIFY(r.query == (std::vector<std::pair<QString, QString>>{{"l", "1"}}));
    }
    QCOMPARE(siteFitStyle("dialogZoom").value_or(QString()), QStringLiteral("zoom:.82"));
    // The name must match in full. With a line break behind it the lookup gives no value.
    QVERIFY(!siteFitStyle("noMinWidth\n"));
}

void TestSitePolicies::sitesSectionSizeCap() {
    Json section = {{"sites", Json::array()}, {"adHosts", {{"add", Json::array()}}}};
    // The list of additions is padded until the section is one byte above the cap; the next line
    // checks that the helper met the size exactly.
    padTo(section, section["adHosts"]["add"], kSiteAdaptMaxBytes + 1);
    QCOMPARE(compactJsonSize(section), kSiteAdaptMaxBytes + 1);
    // The parser accepts a section over the cap, because the size is checked by
    // readSiteAdaptSection. This differs from the ad rules and the ad-wait hosts, where the parse
    // itself refuses it.
    QVERIFY(SiteAdaptPolicy::parse(section));

    SiteAdaptPolicy held = SiteAdaptPolicy::defaults();
    // A refused section must leave both the policy passed in and the current host lists untouched,
    // which the two checks after this confirm.
    QCOMPARE(readSiteAdaptSection(Json{{"appSites", section}}, held), SectionReading::unchanged);
    QVERIFY(held == SiteAdaptPolicy::defaults());
    QCOMPARE(adHostList(), builtInAdHosts());

    // One byte shorter: "h12.aa…" becomes "x2.aa…".
    const std::string lastHost = "x" + section["adHosts"]["add"].back().get<std::string>().substr(2);
    section["adHosts"]["add"].back() = lastHost;
    QCOMPARE(compactJsonSize(section), kSiteAdaptMaxBytes);
    QCOMPARE(readSiteAdaptSection(Json{{"appSites", section}}, held), SectionReading::adopted);
    // Adopting the section also applies its edits to the current host lists, so the caller has no
    // second step to make.
    QCOMPARE(adHostList().last(), QString::fromStdString(lastHost));
}

void TestSitePolicies::siteSectionsFromTheConfigurationSource() {
    FakeService service;
    FakeClientConfig config(service);
    const QUrl source = config.sourceUrl();
    SiteAdaptPolicy held = SiteAdaptPolicy::defaults();

    // The held policy is passed by reference and replaced on adoption. The result tells the caller
    // which of the three cases happened: adopted, unchanged or built-in.
    QCOMPARE(readSiteAdaptSection(fetchJson(webConfigUri(source, "89")), held), SectionReading::adopted);
    // This copy is the reference for the refused documents below, which have to leave the held
    // policy as it is now.
    const SiteAdaptPolicy delivered = held;
    QVERIFY(!(delivered == SiteAdaptPolicy::defaults()));
    QCOMPARE(delivered.sites.size(), std::size_t(3));
    QVERIFY(!adHostList().contains("taboola.com") && !adHostList().contains("outbrain.com"));
    QCOMPARE(adHostList().count("doubleclick.net"), qsizetype(1));
    QCOMPARE(adHostList().last(), QStringLiteral("ads.example-network.com"));
    // Two built-in hosts are removed and one new host is appended, so 89 - 2 + 1 = 88.
    QCOMPARE(adHostList().size(), qsizetype(89 - 2 + 1));
    QVERIFY(!strictSiteList().contains("beeg.com"));
    QCOMPARE(strictSiteList().last(), QStringLiteral("adult-tube.example.com"));

    // Too large by one byte, or one bad rule: the policy and the lists stay.
    Json oversized = FakeClientConfig::fixture("89");
    padTo(oversized["appSites"], oversized["appSites"]["strictSites"]["add"], kSiteAdaptMaxBytes + 1);
    // The padded section is still valid by its content, so the refusal in the loop can come from
    // its size alone.
    QVERIFY(SiteAdaptPolicy::parse(oversized["appSites"]));
    QCOMPARE(compactJsonSize(oversized["appSites"]), kSiteAdaptMaxBytes + 1);
    Json badRule = FakeClientConfig::fixture("89");
    // One wrong value in the second site is enough to refuse the whole section; the valid rules
    // around it are not adopted on their own.
    badRule["appSites"]["sites"][1]["ua"]["ios"] = "chrome";
    for (const Json& document : {oversized, badRule}) {
        // The fake source answers the next fetch with this document, so the reading takes the same
        // path as the first one, through the address and the fetch.
        config.answerDocument("89", document);
        QCOMPARE(readSiteAdaptSection(fetchJson(webConfigUri(source, "89")), held),
                 SectionReading::unchanged);
        QVERIFY(held == delivered);
        QCOMPARE(adHostList().last(), QStringLiteral("ads.example-network.com"));
        QVERIFY(!strictSiteList().contains("beeg.com"));
    }

    // A later document without "appSites" gives back the built-in lists.
    config.answerDocument("89", Json{{"configVersion", 413}});
    // A missing section is not an invalid one: it resets the policy and both lists to the built-in
    // state, while a refused one keeps what was delivered before.
    QCOMPARE(readSiteAdaptSection(fetchJson(webConfigUri(source, "89")), held), SectionReading::builtIn);
    QVERIFY(held == SiteAdaptPolicy::defaults());
    QCOMPARE(adHostList(), builtInAdHosts());
    QCOMPARE(strictSiteList(), builtInStrictSites());
}

void TestSitePolicies::mainDocumentSections() {
    FakeService service;
    FakeClientConfig config(service);
    const QUrl source = config.sourceUrl();

    // Without a key the address leads to the main document, which the fake source holds under
    // "16"; the answers set below for that key are what the later fetches return.
    const Json main = fetchJson(webConfigUri(source));
    QCOMPARE(readAdRulesSection(main), SectionReading::adopted);
    readAdWaitSection(main);
    // A copy is taken because later readings change the current rules, and the invalid section has
    // to be compared with this state.
    const AdRules delivered = deliveredAdRules();
    QCOMPARE(delivered.maxDurationSec, 240);
    QCOMPARE(delivered.maxPlayedSec, 60);
    QCOMPARE(delivered.loadingClasses, QStringList({"vjs-ad-loading"}));
    // This list must still equal the built-in one after the adoption, while the fields checked
    // above carry delivered values.
    QCOMPARE(delivered.slotIgnoreClasses, AdRules().slotIgnoreClasses);
    QCOMPARE(adWaitOffHosts(), QStringList({"video.example.com", "live.stream.example.org"}));

    // An invalid section keeps the rules; invalid off hosts are none.
    Json invalid = FakeClientConfig::fixture("16");
    // One word with a capital letter makes the whole rules section invalid.
    invalid["appAdRules"]["slotWords"].push_back("Promo");
    // This host is already in the fixture, as the check of the off hosts above shows, so adding it
    // again breaks the rule against duplicates.
    invalid["appAdWait"]["offHosts"].push_back("video.example.com");
    config.answerDocument("16", invalid);
    const Json second = fetchJson(webConfigUri(source));
    QCOMPARE(readAdRulesSection(second), SectionReading::unchanged);
    readAdWaitSection(second);
    // The two sections treat an invalid delivery differently: the ad rules stay as they were,
    // whereas the off hosts are emptied.
    QVERIFY(deliveredAdRules() == delivered);
    QVERIFY(adWaitOffHosts().isEmpty());

    // Without the sections: the built-in rules and no off hosts.
    readAdWaitSection(main);
    Json bare = FakeClientConfig::fixture("16");
    bare.erase("appAdRules");
    bare.erase("appAdWait");
    config.answerDocument("16", bare);
    const Json third = fetchJson(webConfigUri(source));
    QCOMPARE(readAdRulesSection(third), SectionReading::builtIn);
    readAdWaitSection(third);
    QVERIFY(deliveredAdRules() == AdRules());
    QVERIFY(adWaitOffHosts().isEmpty());

    // A document that is not an object is no delivery at all.
    readAdWaitSection(main);
    // The valid document is wrapped in a list. Its sections are intact inside, but the outer value
    // is not an object, so nothing is read and nothing is reset.
    QCOMPARE(readAdRulesSection(Json::array({main})), SectionReading::unchanged);
    readAdWaitSection(Json::array({main}));
    QCOMPARE(adWaitOffHosts().size(), qsizetype(2));
    SiteAdaptPolicy held = SiteAdaptPolicy::defaults();
    // This host marks the current list: a return to the built-in lists would drop it, so finding
    // it in last place afterwards proves that they were left alone.
    applyDeliveredAdLists({"kept.example.com"}, {}, {}, {});
    QCOMPARE(readSiteAdaptSection(Json::array(), held), SectionReading::unchanged);
    QCOMPARE(adHostList().last(), QStringLiteral("kept.example.com"));
}

// The class with Q_OBJECT is declared in a .cpp file, so its generated meta-object code is
// included at the end, after the class is known. Without it the test would not link.
OV_TEST_MAIN(TestSitePolicies)
#include "test_site_policies.moc"
