// The web configuration envelope, the late runtime values, the site lists, the
// speed policy and the media-source buffer policy: table tests of their edge
// cases, then the documents fetched from the fake configuration source over
// loopback HTTP and turned into runtime policies.

#include "app/web/mse_buffer.h"
#include "app/web/speed_policy.h"
#include "app/web/web_config.h"
#include "ov_protocol/runtime_policy.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <QSet>
#include <QUrlQuery>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

// JSON compared as its compact text, which also shows in a failure.
#define QCOMPARE_JSON(actual, expected) QCOMPARE(compact(actual), compact(expected))

namespace {

// Hands the parser an explicit range, so the length is that of the byte array. Text that is not
// JSON throws here instead of giving an empty value, so a mistyped table row fails at once.
Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd());
}
Json parse(const char* text) {
    return Json::parse(text);
}

// The ordered JSON type writes keys in insertion order, so comparing this text also checks key
// order and tells 5 from 5.0, which comparing the values would not do for numbers. Non-ASCII
// characters are written as raw UTF-8, which the size cap test relies on.
QByteArray compact(const Json& value) {
    return QByteArray::fromStdString(value.dump());
}

// A valid host of `length` characters: labels of "a", the last one "com".
std::string hostOfLength(std::size_t length) {
    std::string host;
    std::size_t remaining = length - 3;
    while (remaining > 0) {
        std::size_t take = std::min<std::size_t>(64, remaining);
        // A remainder of 1 would leave room for a dot alone, an empty label. With 65 left, taking
        // 63 instead of 64 leaves 2, one letter and its dot.
        if (remaining - take == 1)
            --take;
        host += std::string(take - 1, 'a') + ".";
        remaining -= take;
    }
    return host + "com";
}

// Each character takes two bytes in UTF-8, so the text has `count` characters but twice as many
// bytes. It separates limits counted in characters from limits counted in bytes.
std::string eAcutes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "\xC3\xA9";
    return text;
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data", once per row. The tests share no members: each builds its own values, and those
// that need the fake service create their own.
class TestWebConfig : public QObject {
    Q_OBJECT

private slots:
    // ---- addresses

    void configUri_data() {
        // A null schema stands for a call without the second argument, and those rows expect
        // schema=16.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("expected");
        const QString base = QStringLiteral("https://config.example.com/c.json");
        QTest::newRow("no query, default") << base << QString() << base + "?schema=16";
        QTest::newRow("empty query") << base + "?" << QString() << base + "?schema=16";
        // The old pair is taken out and the new one goes to the end of the query, not to the old
        // position: a=1&schema=3&b=2 becomes a=1&b=2&schema=89.
        QTest::newRow("replaced in place of the old") << base + "?a=1&schema=3&b=2"
                                                      << "89" << base + "?a=1&b=2&schema=89";
        // A name without "=" still counts as a schema pair and is removed.
        QTest::newRow("bare word") << base + "?schema&a=1"
                                   << "16" << base + "?a=1&schema=16";
        // %65 is the letter "e", so names have to be decoded before they are compared. Comparing
        // the raw text would leave two schema pairs.
        QTest::newRow("escaped name") << base + "?sch%65ma=1&a=1"
                                      << "16" << base + "?a=1&schema=16";
        QTest::newRow("every one") << base + "?schema=1&x=&schema=2"
                                   << "25" << base + "?x=&schema=25";
        QTest::newRow("case counts") << base + "?Schema=1"
                                     << "16" << base + "?Schema=1&schema=16";
        // In a query "+" reads as a blank, so this name is "schema" followed by a blank. It is a
        // different name and stays.
        QTest::newRow("plus is a blank") << base + "?schema+=1"
                                         << "16" << base + "?schema+=1&schema=16";
        // The byte FF cannot occur in UTF-8, so this name has no decoded form. The pair must pass
        // through as written instead of being dropped or rewritten.
        QTest::newRow("undecodable name kept") << base + "?%FF=1&schema=2"
                                               << "16" << base + "?%FF=1&schema=16";
        QTest::newRow("empty pieces kept") << base + "?a=1&&b=2"
                                           << "78" << base + "?a=1&&b=2&schema=78";
        // %26 is an escaped "&". Decoding the value and writing it back unescaped would split it
        // into two pairs, so kept pairs have to be copied in their raw form.
        QTest::newRow("value escapes kept") << base + "?q=a%26b&schema=9"
                                            << "59" << base + "?q=a%26b&schema=59";
        // The new pair belongs before the "#"; appended to the whole address it would become part
        // of the fragment and would not be sent.
        QTest::newRow("fragment stays") << base + "?x=1#top"
                                        << "16" << base + "?x=1&schema=16#top";
    }

    void configUri() {
        QFETCH(QString, source);
        QFETCH(QString, schema);
        QFETCH(QString, expected);
        // Tests for null rather than empty, so the one-argument call is made only for rows that
        // gave QString().
        const QUrl url = schema.isNull() ? webConfigUri(QUrl(source)) : webConfigUri(QUrl(source), schema);
        // The fully encoded form keeps escapes such as %26 visible; a decoded form could hide a
        // difference between the expected and the actual query.
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
    }

    // ---- envelope

    void envelopeVersion_data() {
        // The version is a piece of JSON text, so a row can give number forms that a C++ integer
        // column could not hold, such as 5.0 or a value past 64 bits.
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("kept");
        QTest::newRow("1") << QByteArray("1") << true;
        // The largest signed 32-bit value is the last one accepted; the next integer, 2147483648,
        // is refused.
        QTest::newRow("2147483647") << QByteArray("2147483647") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("-1") << QByteArray("-1") << false;
        QTest::newRow("2147483648") << QByteArray("2147483648") << false;
        // This is 2^64 + 1. Wrapped to 64 bits it would become 1, a valid version, so the row
        // fails if a reader lets the number overflow. The JSON parser stores it as a
        // floating-point number.
        QTest::newRow("past 64 bits") << QByteArray("18446744073709551617") << false;
        // A whole value is not enough: 5.0 is parsed as a floating-point number, and the version
        // has to be an integer.
        QTest::newRow("real 5.0") << QByteArray("5.0") << false;
        QTest::newRow("text") << QByteArray("\"5\"") << false;
        QTest::newRow("true") << QByteArray("true") << false;
        QTest::newRow("null") << QByteArray("null") << false;
    }

    void envelopeVersion() {
        QFETCH(QByteArray, version);
        QFETCH(bool, kept);
        const Json document = parse("{\"configVersion\":" + version + ",\"runtime\":{}}");
        const Json envelope = webConfigEnvelope(document);
        // A refused document gives an empty object, so a non-empty envelope means that the version
        // was accepted.
        QCOMPARE(!envelope.empty(), kept);
        // A null JSON value is empty too, so this check is what proves that a refusal gives {} and
        // not null.
        QVERIFY(envelope.is_object());
        QCOMPARE_JSON(webConfigEnvelope(parse("{\"runtime\":{}}")), Json::object());
        QCOMPARE_JSON(webConfigEnvelope(parse("[{\"configVersion\":1}]")), Json::object());
    }

    void envelopeTakesItsKeysInOrder() {
        // The input order is deliberately not the output order. The envelope starts with
        // configVersion and ends with runtime, leaves out "app" and "appWeb", and keeps "webSites"
        // although its value is null: a present null is not treated as an absent key.
        const Json document = parse(R"({"runtime":{"app":{"tickMs":250}},"app":{"x":1},"webSites":null,
            "configVersion":7,"appWeb":{},"mediaTiming":{"cueOverrunMs":250},"webGeneric":{"a":1}})");
        const Json before = document;
        QCOMPARE(compact(webConfigEnvelope(document)),
                 QByteArray(R"({"configVersion":7,"webSites":null,"webGeneric":{"a":1},)"
                            R"("mediaTiming":{"cueOverrunMs":250},"runtime":{"app":{"tickMs":250}}})"));
        QCOMPARE_JSON(document, before);
    }

    // The cap is on UTF-8 bytes of the compact encoding: two-byte characters
    // fill it with fewer characters than bytes.
    void envelopeSizeCap_data() {
        QTest::addColumn<QByteArray>("unitBytes");
        QTest::newRow("ascii") << QByteArray("x");
        QTest::newRow("two-byte") << QByteArray("\xC3\xA9");
    }

    void envelopeSizeCap() {
        QFETCH(QByteArray, unitBytes);
        const std::string unit = unitBytes.toStdString();
        Json document = {{"configVersion", 1}, {"webCaptions", {{"p", ""}}}};
        // The size with an empty filler, 42 bytes here. What is left up to the cap is the room for
        // the filler, whose characters need no escaping and so count with just their UTF-8 bytes.
        const std::size_t bare = document.dump().size();
        const std::size_t room = kWebConfigEnvelopeMaxBytes - bare;
        std::string filler;
        while (filler.size() + unit.size() <= room)
            filler += unit;
        // Two-byte units cannot fill an odd room exactly, so one "x" makes up the last byte. With
        // one-byte units nothing is left to add.
        filler.append(room - filler.size(), 'x');
        document["webCaptions"]["p"] = filler;
        // Guards the test itself: the next comparison shows that the cap is inclusive only if the
        // document is exactly at the cap.
        QCOMPARE(document.dump().size(), kWebConfigEnvelopeMaxBytes);
        QCOMPARE_JSON(webConfigEnvelope(document), document);

        // One byte past the cap refuses the whole document; nothing is cut down to fit.
        document["webCaptions"]["p"] = filler + "y";
        QCOMPARE_JSON(webConfigEnvelope(document), Json::object());
    }

    // ---- built-ins and late values

    void webBuiltins_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("builtins");
        QTest::addColumn<QByteArray>("expected");
        // An empty map is what a refused envelope looks like. Adding built-ins to it would turn a
        // refused configuration into one that seems to have content.
        QTest::newRow("empty map unchanged")
            << QByteArray("{}") << QByteArray(R"({"a":1})") << QByteArray("{}");
        // The changed group is taken out and put back at the end, after "runtime", and inside it
        // "builtins" likewise moves behind "x". The old value 1 is replaced, not merged.
        QTest::newRow("added at the end")
            << QByteArray(R"({"configVersion":1,"webGeneric":{"builtins":1,"x":2},"runtime":{}})")
            << QByteArray(R"({"h":[1]})")
            << QByteArray(R"({"configVersion":1,"runtime":{},"webGeneric":{"x":2,"builtins":{"h":[1]}}})");
        // Built-ins that are not an object add nothing, yet the old ones still go: after this call
        // the map holds the given built-ins or none.
        QTest::newRow("non-object built-ins drop the old")
            << QByteArray(R"({"configVersion":1,"webGeneric":{"builtins":{"old":1},"x":2}})")
            << QByteArray("[1]") << QByteArray(R"({"configVersion":1,"webGeneric":{"x":2}})");
        // "builtins" was the only key, so removing it would leave webGeneric empty, and the group
        // is removed as well.
        QTest::newRow("nothing left removes the group")
            << QByteArray(R"({"configVersion":1,"webGeneric":{"builtins":{"old":1}}})") << QByteArray("null")
            << QByteArray(R"({"configVersion":1})");
        // A group that is text cannot take a key. It is dropped and a new group is made for the
        // built-ins.
        QTest::newRow("malformed group replaced")
            << QByteArray(R"({"configVersion":1,"webGeneric":"x"})") << QByteArray(R"({"b":2})")
            << QByteArray(R"({"configVersion":1,"webGeneric":{"builtins":{"b":2}}})");
    }

    void webBuiltins() {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, builtins);
        QFETCH(QByteArray, expected);
        const Json map = parse(config);
        QCOMPARE(compact(withWebBuiltins(map, parse(builtins))), expected);
        // The caller's map must be unchanged after the call, since the same envelope can be
        // combined again with later values.
        QCOMPARE(compact(map), compact(parse(config)));
    }

    void lateRuntime_data() {
        QTest::addColumn<QByteArray>("config");
        // [identity fallback, late gateway, prep stall, late source]
        QTest::addColumn<QByteArray>("late");
        QTest::addColumn<QByteArray>("expected");
        // tickMs is an ordinary value of the main document, while prepStallMs is one that only the
        // late values may set. The first rows show the two being treated differently.
        const QByteArray withPrep =
            R"({"configVersion":1,"runtime":{"app":{"tickMs":250,"prepStallMs":900}}})";
        // The main document's 900 is dropped even though no late value replaces it, so the reader
        // of the result falls back to its own default.
        QTest::newRow("main document's own value dropped")
            << withPrep << QByteArray("[null,null,null,null]")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250}}})");
        QTest::newRow("late value takes its place")
            << withPrep << QByteArray("[null,null,1500,null]")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250,"prepStallMs":1500}}})");
        // The text "1500" is not converted to a number, and refusing it does not bring the main
        // document's 900 back.
        QTest::newRow("late text dropped")
            << withPrep << QByteArray(R"([null,null,"1500",null])")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{"tickMs":250}}})");
        QTest::newRow("nothing to merge: unchanged")
            << QByteArray(R"({"configVersion":1})") << QByteArray("[null,null,null,null]")
            << QByteArray(R"({"configVersion":1})");
        // The missing "runtime" and "app" objects are created only because there is a number to
        // put in them; the row before shows that nulls create neither.
        QTest::newRow("late value alone adds a runtime")
            << QByteArray(R"({"configVersion":1})") << QByteArray("[2000,null,null,null]")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{"identityFallbackMs":2000}}})");
        QTest::newRow("empty map unchanged")
            << QByteArray("{}") << QByteArray("[2000,null,1,null]") << QByteArray("{}");
        // One malformed group stops the whole merge: the late numbers 2000 and 1 are valid but are
        // not applied, and the map comes back as it was. The next two rows show the same for
        // "source" and for "runtime" itself.
        QTest::newRow("app group a list: unchanged")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":[1]}})") << QByteArray("[2000,null,1,null]")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":[1]}})");
        QTest::newRow("source group text: unchanged")
            << QByteArray(R"({"configVersion":1,"runtime":{"source":"x"}})")
            << QByteArray("[2000,null,1,null]")
            << QByteArray(R"({"configVersion":1,"runtime":{"source":"x"}})");
        QTest::newRow("runtime a list: unchanged")
            << QByteArray(R"({"configVersion":1,"runtime":[]})") << QByteArray("[2000,null,1,null]")
            << QByteArray(R"({"configVersion":1,"runtime":[]})");
        // The main document's gatewayBlockKiB 64 and fragmentCursor 1 are dropped. The late 3072.5
        // is taken, since a real number is a number, and refusalPauseMs is left out because true
        // is not one. "refresh" keeps its place, and "app" and "source" follow it in that order
        // although the input had "source" first.
        QTest::newRow("maps filtered, groups ordered")
            << QByteArray(R"({"configVersion":1,"runtime":{"source":{"fragmentCursor":1,"rangeMs":21000},)"
                          R"("refresh":{"appIntervalMs":60000},"app":{"gatewayBlockKiB":64}}})")
            << QByteArray(
                   R"([null,{"gatewayBlockKiB":3072.5,"refusalPauseMs":true},null,{"fragmentJumpMs":400}])")
            << QByteArray(
                   R"({"configVersion":1,"runtime":{"refresh":{"appIntervalMs":60000},)"
                   R"("app":{"gatewayBlockKiB":3072.5},"source":{"rangeMs":21000,"fragmentJumpMs":400}}})");
        // Neither late map is an object, so nothing is added, and the main document's
        // refusalPauseMs 5 goes as usual. The emptied "app" stays, unlike the emptied webGeneric
        // group in the built-ins test.
        QTest::newRow("a group the runtime had stays, even empty")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{"refusalPauseMs":5}}})")
            << QByteArray(R"([null,[1],null,"x"])")
            << QByteArray(R"({"configVersion":1,"runtime":{"app":{}}})");
    }

    void lateRuntime() {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, late);
        QFETCH(QByteArray, expected);
        const Json map = parse(config);
        const Json values = parse(late);
        // The list needs exactly this order and four elements: indexing a constant JSON list past
        // its end is undefined, so a row must write null for an absent value.
        QCOMPARE(compact(withLateRuntime(map, values[0], values[1], values[2], values[3])), expected);
        QCOMPARE(compact(map), compact(parse(config)));
    }

    void lateValuesOfTheLateDocument() {
        const LateRuntimeValues late = LateRuntimeValues::of(FakeClientConfig::fixture("59"));
        QCOMPARE_JSON(late.builtins,
                      parse(R"({"hosts":["video.example.com","stream.example.org"],"revision":9})"));
        QCOMPARE_JSON(late.identityFallbackMs, Json(8000));
        QCOMPARE_JSON(late.prepStallMs, Json(1500));
        // The text "15000" is not a number.
        QCOMPARE_JSON(late.lateGateway, parse(R"({"gatewayBlockKiB":3072})"));
        QCOMPARE_JSON(late.lateSource, parse(R"({"fragmentCursor":0,"fragmentJumpMs":400})"));

        // The single values go on as delivered; the maps only with numbers.
        const LateRuntimeValues text = LateRuntimeValues::of(
            parse(R"({"runtime":{"app":{"prepStallMs":"900","refusalPauseMs":null},"source":[]}})"));
        QCOMPARE_JSON(text.prepStallMs, Json("900"));
        QCOMPARE_JSON(text.lateGateway, Json::object());
        QVERIFY(text.lateSource.is_null());
        QVERIFY(text.builtins.is_null());

        // With "app" a list there is nothing to look keys up in, so its values are null, not empty
        // objects.
        const LateRuntimeValues none = LateRuntimeValues::of(parse(R"({"runtime":{"app":[1]}})"));
        QVERIFY(none.lateGateway.is_null() && none.identityFallbackMs.is_null() &&
                none.prepStallMs.is_null());
        // A document that is not an object gives the same result as default values, so a caller
        // can apply them without checking the document first.
        QVERIFY(LateRuntimeValues::of(parse("[1]")) == LateRuntimeValues{});
    }

    // ---- site lists

    void siteHost_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("valid");
        // Takes the host as a std::string so that lengths can be computed in the row and the
        // conversion to bytes keeps the exact length.
        const auto row = [](const char* name, const std::string& host, bool valid) {
            QTest::newRow(name) << QByteArray::fromStdString(host) << valid;
        };
        row("two labels", "example.com", true);
        row("wildcard", "*.example.com", true);
        row("digits and hyphens", "a-1.b2.example.co", true);
        // The hyphen rule differs by position: an earlier label may not end in a hyphen, as
        // "a-.com" below shows, but the last one may.
        row("last label may end in a hyphen", "example.com-", true);
        // A label has at most 63 characters. The two rows after this one put 64 in the first and
        // in the last label, since the last label has rules of its own.
        row("63-character label", std::string(63, 'a') + ".com", true);
        row("64-character label", std::string(64, 'a') + ".com", false);
        row("64-character last label", "a." + std::string(64, 'b'), false);
        row("upper case", "Example.com", false);
        row("single label", "localhost", false);
        row("empty label", "a..com", false);
        row("leading dot", ".example.com", false);
        row("trailing dot", "example.com.", false);
        row("label ends in a hyphen", "a-.com", false);
        row("label begins with a hyphen", "-a.com", false);
        // Requiring a letter at the start of the last label also keeps numeric IPv4 addresses out.
        row("last label begins with a digit", "1.2.3.4", false);
        // A wildcard needs at least two labels after it, so a whole top-level domain cannot be
        // matched.
        row("wildcard alone over one label", "*.com", false);
        row("wildcard inside", "a.*.com", false);
        // In many regular expression dialects "$" also matches before a final line break, so a
        // pattern that relies on it would accept this host. The match has to cover the whole text.
        row("trailing line break", "example.com\n", false);
        row("blank", "example .com", false);
        row("empty", "", false);
    }

    void siteHost() {
        QFETCH(QByteArray, host);
        QFETCH(bool, valid);
        QCOMPARE(isSiteHost(host.toStdString()), valid);
    }

    void metadataTrackSites() {
        // The result distinguishes "no list" from "an empty list": null and an object give no
        // value, while [] gives an empty list.
        QVERIFY(!metadataTrackSitesOf(Json()));
        QVERIFY(!metadataTrackSitesOf(parse(R"({"host":"a.com"})")));
        QCOMPARE_JSON(*metadataTrackSitesOf(Json::array()), Json::array());

        // Three entries survive. The plain text, the number 42 and the malformed hosts are
        // skipped, and the second video.example.com is ignored, so the first keeps its flag. A
        // metadataTracks of "yes" or 1 costs an entry only the flag, not its place: the flag is
        // kept only when it is true.
        const Json list = parse(R"([
            {"host":"video.example.com","metadataTracks":true},
            "stream.example.org",
            {"host":"*.clips.example.net","metadataTracks":"yes"},
            {"host":"Upper.example.com"},
            {"host":"localhost"},
            {"host":"a..example.com"},
            {"host":"line.example.com\n"},
            {"host":42},
            {"host":"video.example.com"},
            {"host":"one.example.com","metadataTracks":1}
        ])");
        QCOMPARE(compact(*metadataTrackSitesOf(list)),
                 QByteArray(R"([{"host":"video.example.com","metadataTracks":true},)"
                            R"({"host":"*.clips.example.net"},{"host":"one.example.com"}])"));

        Json lengths = Json::array();
        // 253 characters is the longest host taken. The longer one comes first, so the test also
        // shows that refusing it does not end the reading.
        lengths.push_back({{"host", hostOfLength(254)}});
        lengths.push_back({{"host", hostOfLength(253)}});
        QCOMPARE(hostOfLength(253).size(), std::size_t(253));
        QCOMPARE_JSON(*metadataTrackSitesOf(lengths), Json::array({Json{{"host", hostOfLength(253)}}}));
    }

    // 512 taken, counted among the entries taken rather than the items read.
    void metadataTrackSitesStopAt512() {
        // The 20 refused hosts come first on purpose. If items read were counted, the list would
        // end at h491; counting the entries taken, it ends at h511.
        Json list = Json::array();
        for (int i = 0; i < 20; ++i)
            list.push_back({{"host", "BAD.example.com"}});
        for (int i = 0; i < 600; ++i)
            list.push_back({{"host", "h" + std::to_string(i) + ".example.com"}});
        const Json sites = *metadataTrackSitesOf(list);
        QCOMPARE(sites.size(), std::size_t(512));
        QCOMPARE_JSON(sites.front()["host"], Json("h0.example.com"));
        QCOMPARE_JSON(sites.back()["host"], Json("h511.example.com"));
    }

    void mseWorkerSites_data() {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("expected");
        Json seventeen = Json::array();
        for (int i = 0; i < 17; ++i)
            seventeen.push_back("w" + std::to_string(i) + ".example.com");
        // Removing index 16, the last of 17, gives a list exactly at the limit for the row that is
        // kept.
        Json sixteen = seventeen;
        sixteen.erase(16);
        // A list that is too long is dropped as a whole and not cut to 16 entries, and the other
        // list is still read.
        QTest::newRow("17 worker sites drop that key only")
            << compact({{"workerSites", seventeen}, {"blobWorkerSites", {"b.example.com"}}})
            << QByteArray(R"({"blobWorkerSites":["b.example.com"]})");
        QTest::newRow("16 kept") << compact({{"workerSites", sixteen}})
                                 << compact({{"workerSites", sixteen}});
        QTest::newRow("empty text drops that key only")
            << QByteArray(R"({"workerSites":["a.com"],"blobWorkerSites":["b.com",""]})")
            << QByteArray(R"({"workerSites":["a.com"]})");
        // The 253 two-byte characters take 506 bytes and are still accepted, so the limit counts
        // characters. The output also has workerSites first although the input had it second.
        QTest::newRow("253 characters, however many bytes")
            << compact({{"blobWorkerSites", {std::string(253, 'a')}}, {"workerSites", {eAcutes(253)}}})
            << compact({{"workerSites", {eAcutes(253)}}, {"blobWorkerSites", {std::string(253, 'a')}}});
        QTest::newRow("254 characters")
            << compact({{"workerSites", {std::string(254, 'a')}}}) << QByteArray("{}");
        QTest::newRow("not texts") << QByteArray(R"({"workerSites":[1],"blobWorkerSites":"a.com"})")
                                   << QByteArray("{}");
        QTest::newRow("not an object") << QByteArray(R"(["a.com"])") << QByteArray("{}");
        // The limits here are on number, type and length only; unlike the site lists above, even a
        // text with blanks and a line break passes.
        QTest::newRow("texts are not checked as hosts") << QByteArray(R"({"workerSites":["NOT A HOST\n"]})")
                                                        << QByteArray(R"({"workerSites":["NOT A HOST\n"]})");
    }

    void mseWorkerSites() {
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, expected);
        QCOMPARE(compact(mseWorkerSitesOf(parse(section))), expected);
    }

    void withWorkerSites() {
        const Json lists = parse(R"({"workerSites":["a.com"],"blobWorkerSites":["b.com"]})");
        // workerSites exists, so its value is replaced where it stands. blobWorkerSites does not,
        // so it is added after the last key, and the unrelated keys are left alone.
        const Json section = parse(R"({"enabled":true,"workerSites":["old.com"],"maxBufferSec":90})");
        QCOMPARE(
            compact(withMseWorkerSites(section, lists)),
            QByteArray(
                R"({"enabled":true,"workerSites":["a.com"],"maxBufferSec":90,"blobWorkerSites":["b.com"]})"));
        QCOMPARE_JSON(withMseWorkerSites(section, Json::object()), section);
        // The two kinds of non-object section differ: a list comes back as it is, while a null
        // section counts as absent and is replaced by the lists. With no lists to add, null stays
        // null instead of becoming {}.
        QCOMPARE_JSON(withMseWorkerSites(Json::array({1}), lists), Json::array({1}));
        QCOMPARE_JSON(withMseWorkerSites(Json(), lists), lists);
        QCOMPARE_JSON(withMseWorkerSites(Json(), Json::object()), Json());
    }

    // ---- speed policy

    void speedPolicy_data() {
        QTest::addColumn<QByteArray>("document");
        // Merged over the default policy's cache form.
        QTest::addColumn<QByteArray>("patch");
        // These wrap a few keys in the full document shape. The cache form has the same shape, so
        // one helper can build both the document and the expected patch.
        const auto app = [](const char* body) { return QByteArray(R"({"runtime":{"app":{)") + body + "}}}"; };
        const auto source = [](const char* body) {
            return QByteArray(R"({"runtime":{"source":{)") + body + "}}}";
        };
        // An empty patch expects the default policy, so a row with it says that nothing in its
        // document was accepted.
        const QByteArray none = "{}";
        QTest::newRow("a list") << QByteArray("[1]") << none;
        QTest::newRow("null") << QByteArray("null") << none;
        // Both ends of the range 0 to 5000 are accepted. A value outside is not clamped: 5001
        // leaves the default of 500 rather than giving 5000.
        QTest::newRow("upper end") << app("\"boundaryAheadWaitMs\":5000")
                                   << app("\"boundaryAheadWaitMs\":5000");
        QTest::newRow("lower end") << app("\"boundaryAheadWaitMs\":0") << app("\"boundaryAheadWaitMs\":0");
        QTest::newRow("past the end") << app("\"boundaryAheadWaitMs\":5001") << none;
        QTest::newRow("negative") << app("\"boundaryAheadWaitMs\":-1") << none;
        // Unlike the late runtime values, which may be real, these settings have to be integers,
        // even when the real number has no fraction.
        QTest::newRow("real") << app("\"boundaryAheadWaitMs\":700.0") << none;
        QTest::newRow("text") << app("\"boundaryAheadWaitMs\":\"700\"") << none;
        QTest::newRow("past 64 bits") << app("\"trackReadMs\":18446744073709551617") << none;
        // This is 2^64 - 1, which the JSON parser keeps as an unsigned integer. Converted to a
        // signed 64-bit value it usually becomes -1, so it has to be refused before or despite
        // such a conversion.
        QTest::newRow("largest unsigned") << app("\"trackReadMs\":18446744073709551615") << none;
        QTest::newRow("area below") << source("\"prewarmMinArea\":9999") << none;
        // The patch lists the keys in another order than the document. That does not matter,
        // because merging writes into keys the default form already has and they keep their
        // places.
        QTest::newRow("area ends")
            << source("\"prewarmMinArea\":10000,\"prewarmWindows\":4,\"prewarmTtlMs\":600000")
            << source("\"prewarmTtlMs\":600000,\"prewarmWindows\":4,\"prewarmMinArea\":10000");
        QTest::newRow("area above") << source("\"prewarmMinArea\":2073601,\"prewarmWindows\":5") << none;
        // These flags are on by default and only a number equal to zero turns one off. A false, a
        // "0" or a null is ignored, so the patch is empty.
        QTest::newRow("false, text 0 and null leave flags on")
            << QByteArray(R"({"runtime":{"session":{"extractEarly":false,"pausedStartPrefetch":"0"},)"
                          R"("app":{"earlyYield":null}}})")
            << none;
        // -0.0 equals zero and counts as well. The cache form writes each flag as the integer 0
        // however the document spelled it.
        QTest::newRow("number 0 and 0.0 turn flags off")
            << QByteArray(
                   R"({"runtime":{"session":{"extractEarly":0,"pausedStartPrefetch":0.0},)"
                   R"("app":{"startSafety":0,"extractHead":-0.0,"identityTrackClock":0,"earlyYield":0}}})")
            << QByteArray(
                   R"({"runtime":{"session":{"extractEarly":0,"pausedStartPrefetch":0},)"
                   R"("app":{"startSafety":0,"extractHead":0,"identityTrackClock":0,"earlyYield":0}}})");
        // hedgeSteady is off by default and follows the opposite rule: only a number equal to 1
        // turns it on, so 2 and true do nothing while 1.0 does.
        QTest::newRow("hedge 2 or true stays off") << app("\"hedgeSteady\":2") << none;
        QTest::newRow("hedge true stays off") << app("\"hedgeSteady\":true") << none;
        QTest::newRow("hedge 1") << app("\"hedgeSteady\":1") << app("\"hedgeSteady\":1");
        QTest::newRow("hedge 1.0") << app("\"hedgeSteady\":1.0") << app("\"hedgeSteady\":1");
        // The groups are read independently, so a malformed "app" costs only its own settings. In
        // the late merge a malformed "app" stops everything.
        QTest::newRow("app a list, the others read")
            << QByteArray(R"({"runtime":{"app":[{"hedgeSteady":1}],"session":{"extractEarly":0},)"
                          R"("source":{"prewarmWindows":4}}})")
            << QByteArray(R"({"runtime":{"session":{"extractEarly":0},"source":{"prewarmWindows":4}}})");
        QTest::newRow("runtime a list") << QByteArray(R"({"runtime":[{"app":{"hedgeSteady":1}}]})") << none;
        // Two routes survive. "PAGE" is refused because route names are case-sensitive, the
        // upper-case host and the one with a line break are not valid hosts, and the plain text
        // and the entry without a route are skipped. The second a.example.com is ignored, so the
        // first route given for a host wins.
        QTest::newRow("routes") << QByteArray(R"({"webSites":[
                   {"host":"a.example.com","mseRoute":"page"},
                   {"host":"b.example.com","mseRoute":"PAGE"},
                   {"host":"Upper.example.com","mseRoute":"page"},
                   {"host":"line.example.com\n","mseRoute":"page"},
                   "c.example.com",
                   {"host":"*.d.example.com","mseRoute":"parallel"},
                   {"host":"a.example.com","mseRoute":"parallel"},
                   {"host":"e.example.com"}]})")
                                << QByteArray(R"({"webSites":[{"host":"a.example.com","mseRoute":"page"},)"
                                              R"({"host":"*.d.example.com","mseRoute":"parallel"}]})");
        QTest::newRow("host lengths")
            << compact({{"webSites",
                         {{{"host", hostOfLength(254)}, {"mseRoute", "page"}},
                          {{"host", hostOfLength(253)}, {"mseRoute", "page"}}}}})
            << compact({{"webSites", {{{"host", hostOfLength(253)}, {"mseRoute", "page"}}}}});
        // The default form has no webGeneric, so the merge adds it at the end. The text comparison
        // therefore also requires the cache form to write it after webSites.
        QTest::newRow("default route") << QByteArray(R"({"webGeneric":{"defaults":{"mseRoute":"page"}}})")
                                       << QByteArray(R"({"webGeneric":{"defaults":{"mseRoute":"page"}}})");
        QTest::newRow("default route upper case")
            << QByteArray(R"({"webGeneric":{"defaults":{"mseRoute":"PAGE"}}})") << none;
        QTest::newRow("defaults not an object")
            << QByteArray(R"({"webGeneric":{"defaults":"page"}})") << none;
    }

    void speedPolicy() {
        QFETCH(QByteArray, document);
        QFETCH(QByteArray, patch);
        Json expected = WebSpeedPolicy().toCache();
        // A merge patch goes into objects key by key but replaces lists whole, so a row with
        // webSites gives the complete expected list.
        expected.merge_patch(parse(patch));
        const WebSpeedPolicy policy = WebSpeedPolicy::parse(parse(document));
        QCOMPARE(compact(policy.toCache()), compact(expected));
        // The cache form has to be readable by the same parser and give an equal policy, also for
        // rows whose input was refused.
        QVERIFY(WebSpeedPolicy::parse(policy.toCache()) == policy);
    }

    void speedRoutesReadOnlyTheFirst4096Items() {
        Json sites = Json::array();
        for (int i = 0; i < 4096; ++i)
            sites.push_back({{"host", "BAD"}, {"mseRoute", "page"}});
        // The valid host at index 4095 is the last item read, and the one added next, at index
        // 4096, is past the limit. The limit counts items read, refused ones included, unlike the
        // 512 of the metadata track list.
        sites.back() = {{"host", "last.example.com"}, {"mseRoute", "page"}};
        sites.push_back({{"host", "past.example.com"}, {"mseRoute", "page"}});
        const WebSpeedPolicy policy = WebSpeedPolicy::parse(Json{{"webSites", sites}});
        QCOMPARE(policy.siteRoutes.size(), std::size_t(1));
        QCOMPARE(policy.siteRoutes.front().first, QStringLiteral("last.example.com"));
        QVERIFY(policy.siteRoutes.front().second == MseRoute::page);
    }

    // Flags are written as 1 and 0 and not as true and false, because the parser ignores booleans
    // and a cached policy would lose its changed flags. No default route is set, so webGeneric is
    // left out.
    void speedDefaultCacheForm() {
        const WebSpeedPolicy policy;
        QCOMPARE(
            compact(policy.toCache()),
            QByteArray(
                R"({"runtime":{"app":{"boundaryAheadWaitMs":500,"startSafety":1,"extractHead":1,)"
                R"("hedgeSteady":0,"trackReadMs":8000,"identityTrackClock":1,"earlyYield":1},)"
                R"("session":{"extractEarly":1,"pausedStartPrefetch":1},)"
                R"("source":{"prewarmTtlMs":0,"prewarmWindows":2,"prewarmMinArea":57600}},"webSites":[]})"));
        QVERIFY(WebSpeedPolicy::parse(Json::object()) == policy);
        QVERIFY(WebSpeedPolicy::parse(policy.toCache()) == policy);
    }

    // ---- buffer policy

    void mseBuffer_data() {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<int>("unmetered");
        QTest::addColumn<int>("metered");
        QTest::addColumn<bool>("hold");
        // 120, 53 and false are the defaults, and they are also what a refused section gives in
        // the rows below.
        QTest::newRow("empty object") << QByteArray("{}") << 120 << 53 << false;
        QTest::newRow("fewer unmetered than metered")
            << QByteArray(R"({"unmeteredSec":40,"meteredSec":60})") << 120 << 53 << false;
        QTest::newRow("metered alone") << QByteArray(R"({"meteredSec":30})") << 120 << 30 << false;
        // The order rule is checked after defaults are filled in: 150 is within range but exceeds
        // the default unmetered 120, so the section is refused.
        QTest::newRow("metered above the default unmetered")
            << QByteArray(R"({"meteredSec":150})") << 120 << 53 << false;
        // Equal values are allowed, and 180 is the upper end of the range; 30, in the row for
        // metered alone, is the lower end.
        QTest::newRow("all set") << QByteArray(R"({"unmeteredSec":180,"meteredSec":180,"mmsHold":true})")
                                 << 180 << 180 << true;
        QTest::newRow("nulls are absent")
            << QByteArray(R"({"unmeteredSec":null,"meteredSec":60,"mmsHold":null})") << 120 << 60 << false;
        // An unknown key refuses the section as a whole, so the valid meteredSec 60 is lost too.
        QTest::newRow("other key") << QByteArray(R"({"meteredSec":60,"extra":1})") << 120 << 53 << false;
        QTest::newRow("hold as 1") << QByteArray(R"({"meteredSec":60,"mmsHold":1})") << 120 << 53 << false;
        QTest::newRow("29") << QByteArray(R"({"meteredSec":29})") << 120 << 53 << false;
        QTest::newRow("181") << QByteArray(R"({"unmeteredSec":181})") << 120 << 53 << false;
        // One bad value is enough to refuse the rest: 60.0 is not an integer, so the valid
        // unmeteredSec 150 is not used either.
        QTest::newRow("real") << QByteArray(R"({"unmeteredSec":150,"meteredSec":60.0})") << 120 << 53
                              << false;
        QTest::newRow("text") << QByteArray(R"({"unmeteredSec":"150"})") << 120 << 53 << false;
        QTest::newRow("a list") << QByteArray(R"([{"meteredSec":60}])") << 120 << 53 << false;
    }

    void mseBuffer() {
        QFETCH(QByteArray, section);
        QFETCH(int, unmetered);
        QFETCH(int, metered);
        QFETCH(bool, hold);
        const MseBufferPolicy policy = MseBufferPolicy::parse(parse(section));
        QCOMPARE(policy.unmeteredSec, unmetered);
        QCOMPARE(policy.meteredSec, metered);
        QCOMPARE(policy.mmsHold, hold);
    }

    void mseBufferEqualityAndHash() {
        // The unmetered value is not given and comes from the default, so the parsed policy has to
        // equal the one built by hand with 120.
        const MseBufferPolicy a = MseBufferPolicy::parse(parse(R"({"meteredSec":60,"mmsHold":true})"));
        const MseBufferPolicy b{120, 60, true};
        QVERIFY(a == b);
        QCOMPARE(qHash(a), qHash(b));
        // Both hash functions are checked because Qt containers use qHash and standard ones use
        // std::hash. Equal policies must hash alike in each, or lookups would miss them.
        QCOMPARE(std::hash<MseBufferPolicy>()(a), std::hash<MseBufferPolicy>()(b));
        QVERIFY(!(a == MseBufferPolicy()));
        // The equal pair collapses into one element, leaving three. The last policy differs from
        // the default only in mmsHold, so the count would fall to two if equality ignored that
        // field.
        const QSet<MseBufferPolicy> set{a, b, MseBufferPolicy(), MseBufferPolicy{120, 53, true}};
        QCOMPARE(set.size(), 3);
    }

    // ---- against the fake configuration source

    // A source address with a query of its own keeps it, with exactly one
    // "schema" pair, for every document.
    void documentsKeepTheSourceQuery() {
        // The configuration source is built on the service, so the service is declared first and,
        // by reverse order of destruction, outlives it. The tests below keep this order.
        FakeService service;
        FakeClientConfig config(service);
        const QUrl source = config.sourceUrl(QStringLiteral("channel=beta&schema=7&lang=pt-BR&q=a%26b"));
        for (const QString& schema : FakeClientConfig::schemas()) {
            int status = 0;
            const Json document = fetchJson(webConfigUri(source, schema), &status);
            QCOMPARE(status, 200);
            QVERIFY2(document.is_object() && document.contains("configVersion"), qPrintable(schema));
            const RecordedRequest request = service.last();
            // Compares the raw query the service received: the old schema=7 is gone, the other
            // pairs keep their order, and the %26 arrived still escaped.
            QCOMPARE(request.query, "channel=beta&lang=pt-BR&q=a%26b&schema=" + schema.toUtf8());
            QCOMPARE(QUrlQuery(QString::fromUtf8(request.query)).allQueryItemValues(QStringLiteral("schema")),
                     QStringList{schema});
        }
        // One request per document, in the order of the list, with no repeated or extra fetch.
        QCOMPARE(config.schemasAsked(), FakeClientConfig::schemas());
    }

    void mainAndLateDocumentsBuildTheRuntimePolicy() {
        FakeService service;
        FakeClientConfig config(service);
        const QUrl source = config.sourceUrl();
        // The call without a schema asks for document 16, which the last check of this test
        // confirms.
        Json envelope = webConfigEnvelope(fetchJson(webConfigUri(source)));
        QCOMPARE_JSON(envelope["configVersion"], Json(412));
        QVERIFY(!envelope.contains("app") && !envelope.contains("appWeb"));

        // Before the late document: the main document's "gatewayBlockKiB"
        // and "prepStallMs" are dropped, everything else it delivered holds.
        const RuntimePolicy early(LateRuntimeValues().applyTo(envelope));
        QVERIFY(early.runtimeFromService());
        QCOMPARE(early.number("refresh", "appIntervalMs"), 900000.0);
        QCOMPARE(early.number("refresh", "failureBackoffMs"), 20000.0);
        QCOMPARE(early.number("app", "gatewayBlockKiB"), 2048.0);
        QCOMPARE(early.number("app", "prepStallMs"), 45000.0);
        // Doubles are compared here with a relative tolerance, so the result need not have exactly
        // the same bits as 0.3.
        QCOMPARE(early.seconds("sourceDurationMatchMs"), 0.3);

        const LateRuntimeValues late =
            LateRuntimeValues::of(fetchJson(webConfigUri(source, QStringLiteral("59"))));
        // The late values go onto the original envelope, not onto the early result. The first call
        // left that envelope unchanged, so the order of the two merges does not matter.
        Json merged = late.applyTo(envelope);
        const RuntimePolicy policy(merged);
        QVERIFY(policy.runtimeFromService());
        QCOMPARE(policy.number("refresh", "appIntervalMs"), 900000.0);
        QCOMPARE(policy.number("app", "gatewayBlockKiB"), 3072.0);
        QCOMPARE(policy.number("app", "prepStallMs"), 1500.0);
        QCOMPARE(policy.number("app", "identityFallbackMs"), 8000.0);
        // The late gateway map holds only gatewayBlockKiB, and a refusalPauseMs from the main
        // document would have been dropped, so 20000 is the policy's own value.
        QCOMPARE(policy.number("app", "refusalPauseMs"), 20000.0);
        QCOMPARE(policy.number("source", "fragmentJumpMs"), 400.0);
        // A delivered zero is a number like any other and must not be mistaken for an absent
        // value.
        QCOMPARE(policy.number("source", "fragmentCursor"), 0.0);
        // The late built-ins join the webGeneric group that the main document delivered, so its
        // default route is still there beside them.
        QCOMPARE_JSON(merged["webGeneric"]["builtins"]["revision"], Json(9));
        QCOMPARE_JSON(merged["webGeneric"]["defaults"]["mseRoute"], Json("parallel"));
        QCOMPARE(config.schemasAsked(), QStringList({"16", "59"}));
    }

    void oversizedMainDocumentGivesTheBuiltInPolicy() {
        FakeService service;
        FakeClientConfig config(service);
        config.answerOversized(QStringLiteral("16"));
        const Json document = fetchJson(webConfigUri(config.sourceUrl()));
        // The document arrived whole and with a valid version, so the empty envelope below can
        // only come from the size cap and not from a failed fetch.
        QVERIFY(document.is_object() && document["configVersion"] == 412);
        const Json envelope = webConfigEnvelope(document);
        QCOMPARE_JSON(envelope, Json::object());
        // Valid late values cannot revive a refused main document: on an empty envelope they add
        // neither runtime values nor built-ins.
        const Json merged = LateRuntimeValues::of(FakeClientConfig::fixture("59")).applyTo(envelope);
        QCOMPARE_JSON(merged, Json::object());
        const RuntimePolicy policy(merged);
        QVERIFY(!policy.runtimeFromService());
        // The normal main document delivers 900000 here, so 1800000 shows that the built-in value
        // is in use.
        QCOMPARE(policy.number("refresh", "appIntervalMs"), 1800000.0);

        // After restoring the answer the same address works again, so the refusal depended on that
        // one document and left no state behind.
        config.restore(QStringLiteral("16"));
        QVERIFY(!webConfigEnvelope(fetchJson(webConfigUri(config.sourceUrl()))).empty());
    }

    void scriptedFailures() {
        FakeService service;
        FakeClientConfig config(service);
        config.answerStatus(QStringLiteral("59"), 503);
        config.answerNonObject(QStringLiteral("25"));
        int status = 0;
        // Only the status matters for this answer, so the returned document is ignored.
        fetchJson(webConfigUri(config.sourceUrl(), QStringLiteral("59")), &status);
        QCOMPARE(status, 503);
        // A status of 200 does not promise an object: the list is returned as it came, and
        // rejecting it is left to the parsers, as their list rows show.
        const Json list = fetchJson(webConfigUri(config.sourceUrl(), QStringLiteral("25")), &status);
        QCOMPARE(status, 200);
        QVERIFY(list.is_array());
        // Here "404" is a schema that the source has no document for; that the status is the same
        // number is a coincidence of the chosen name.
        fetchJson(webConfigUri(config.sourceUrl(), QStringLiteral("404")), &status);
        QCOMPARE(status, 404);
    }

    void speedDocumentSurvivesTheCacheRoundTrip() {
        FakeService service;
        FakeClientConfig config(service);
        const Json document = fetchJson(webConfigUri(config.sourceUrl(), QStringLiteral("103")));
        QVERIFY(document["configVersion"].is_number_integer());
        const WebSpeedPolicy policy = WebSpeedPolicy::parse(document);
        // The delivered values differ from the defaults, for example 750 against 500 and 6000
        // against 8000, so a parser that ignored the document would fail.
        QCOMPARE(policy.boundaryAheadWaitMs, 750);
        QVERIFY(policy.hedgeSteady);
        QVERIFY(!policy.earlyYield);
        QVERIFY(policy.extractHead && policy.pausedStartPrefetch);
        QCOMPARE(policy.trackReadMs, 6000);
        QCOMPARE(policy.prewarmMinArea, 230400);
        // The routes are compared as an ordered list, so they must keep the order of the document.
        const std::vector<std::pair<QString, MseRoute>> routes = {{"video.example.com", MseRoute::parallel},
                                                                  {"*.clips.example.net", MseRoute::page}};
        QVERIFY(policy.siteRoutes == routes);
        QVERIFY(policy.defaultRoute == MseRoute::page);
        const Json cache = policy.toCache();
        QVERIFY(WebSpeedPolicy::parse(cache) == policy);
        // Going through text adds a check that the in-memory round trip lacks: reading back can
        // change how a number is stored, such as a signed integer becoming unsigned, and the
        // parser has to accept both.
        QVERIFY(WebSpeedPolicy::parse(Json::parse(cache.dump())) == policy);
    }

    void otherFixturesReadThroughTheirParsers() {
        const Json sites = *metadataTrackSitesOf(FakeClientConfig::fixture("78")["webSites"]);
        QCOMPARE(compact(sites),
                 QByteArray(R"([{"host":"video.example.com","metadataTracks":true},)"
                            R"({"host":"stream.example.org"},{"host":"*.clips.example.net"}])"));
        // The lists come from one document and the section they are merged into from another.
        // maxBufferSec checks that the section keeps its own settings.
        const Json lists = mseWorkerSitesOf(FakeClientConfig::fixture("83")["mseCapture"]);
        Json held = withMseWorkerSites(FakeClientConfig::fixture("25")["mseCapture"], lists);
        QCOMPARE_JSON(held["workerSites"], Json::array({"video.example.com", "*.clips.example.net"}));
        QCOMPARE_JSON(held["blobWorkerSites"], Json::array({"stream.example.org"}));
        QCOMPARE_JSON(held["maxBufferSec"], Json(90));
        // The extra parentheses are needed because the preprocessor would otherwise take the
        // commas inside the braces as separators of macro arguments.
        QVERIFY(MseBufferPolicy::parse(FakeClientConfig::fixture("25")["mseBuffer"]) ==
                (MseBufferPolicy{150, 60, true}));
    }
};

// The class uses Q_OBJECT and is defined in a source file, so its moc code is included below,
// where the full class definition is already visible.
OV_TEST_MAIN(TestWebConfig)
#include "test_web_config.moc"
