// The situation-copy reader against a fake service: one fetch per locale at a
// time, the hour-long cache, bad answers, body decoding, and the checks a
// service text must pass before it is shown.

#include "app/core/i18n/ui_locale.h"
#include "app/core/base/http_client.h"
#include "app/core/situation_copy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"

#include <QTcpServer>
#include <QUrlQuery>
#include <qcorotask.h>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

const QString kPath = QStringLiteral("/v1/situation-copy");

Json item(const Json& body, const Json& title = "Live streams", const Json& actions = Json::array()) {
    return {{"title", title}, {"body", body}, {"actions", actions}};
}

Json document(const Json& liveItem, const std::string& marker = "a") {
    return {{"ok", true}, {"marker", marker}, {"items", {{"app_live_stream_unsupported", liveItem}}}};
}

HttpHeaders identityHeaders() {
    return {{"X-OV-Client-Kind", "desktop"}, {"X-OV-Client-Version", "1.0.0"}, {"X-OV-Client-Distribution", "direct"}};
}

std::string markerOf(const std::optional<Json>& doc) {
    return doc ? (*doc)["marker"].get<std::string>() : std::string("none");
}

}  // namespace

class TestSituationCopy : public QObject {
    Q_OBJECT

private slots:
    void init() { setUiLocale(QStringLiteral("en"), QString()); }

    void twoReadsCauseOneRequest() {
        FakeService fake;
        fake.on("GET", kPath, FakeAnswer::json(200, document(item("Not yet."))).after(50ms));
        FakeClock clock;
        SituationCopyReader reader(fake.baseUrl(), identityHeaders(), {}, &clock);
        auto first = reader.read();
        auto second = reader.read();
        QCOMPARE(markerOf(QCoro::waitFor(std::move(first))), std::string("a"));
        QCOMPARE(markerOf(QCoro::waitFor(std::move(second))), std::string("a"));
        QCOMPARE(fake.count(kPath), 1);

        const RecordedRequest request = fake.last();
        QCOMPARE(request.queryValue(QStringLiteral("locale")), QStringLiteral("en"));
        QCOMPARE(request.header("X-OV-Client-Kind"), QByteArray("desktop"));
        QCOMPARE(request.header("X-OV-Client-Distribution"), QByteArray("direct"));
        QVERIFY(!request.hasHeader("Authorization"));
    }

    void cacheLastsAnHourAndOutlivesFailures() {
        FakeService fake;
        fake.route("GET", kPath).answers({FakeAnswer::json(200, document(item("Not yet."), "first")),
                                          FakeAnswer::status(503)});
        FakeClock clock;
        SituationCopyReader reader(fake.baseUrl(), identityHeaders(), {}, &clock);
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("first"));

        clock.advance(59min);
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("first"));
        QCOMPARE(fake.count(kPath), 1);

        clock.advance(2min);  // 61 minutes old: fetched again, and that fails
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("first"));
        QCOMPARE(fake.count(kPath), 2);
        QCOMPARE(markerOf(reader.peek()), std::string("first"));
    }

    void documentsBelongToTheirLocale() {
        FakeService fake;
        fake.route("GET", kPath).call([](const HttpServerRequest& request) {
            const QString locale =
                QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("locale"));
            return FakeAnswer::json(200, document(item("Body."), locale.toStdString()));
        });
        FakeClock clock;
        SituationCopyReader reader(fake.baseUrl(), identityHeaders(), {}, &clock);
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("en"));

        setUiLocale(QStringLiteral("zh-TW"), QString());
        QVERIFY(!reader.peek());  // the English document is never shown for another locale
        QCOMPARE(markerOf(reader.peek(QStringLiteral("en"))), std::string("en"));
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("zh-TW"));
        QCOMPARE(fake.count(kPath), 2);
        QVERIFY(!reader.peek(QStringLiteral("en")));
    }

    void badAnswersLeaveTheCache_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("ok false") << 200 << QByteArray("{\"ok\":false,\"items\":{}}");
        QTest::newRow("ok as text") << 200 << QByteArray("{\"ok\":\"true\",\"items\":{}}");
        QTest::newRow("items missing") << 200 << QByteArray("{\"ok\":true}");
        QTest::newRow("items a list") << 200 << QByteArray("{\"ok\":true,\"items\":[]}");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>busy</html>");
        QTest::newRow("a list") << 200 << QByteArray("[]");
        QTest::newRow("other status") << 404 << QByteArray("{\"ok\":true,\"items\":{}}");
    }
    void badAnswersLeaveTheCache() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        FakeService fake;
        fake.route("GET", kPath).answers({FakeAnswer::json(200, document(item("Body."), "good")),
                                          FakeAnswer::text(status, body, "application/json")});
        FakeClock clock;
        SituationCopyReader reader(fake.baseUrl(), identityHeaders(), {}, &clock);
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("good"));
        clock.advance(61min);
        QCOMPARE(markerOf(QCoro::waitFor(reader.read())), std::string("good"));
        QCOMPARE(fake.count(kPath), 2);

        // With nothing cached, the same answer gives nothing.
        FakeService fresh;
        fresh.on("GET", kPath, FakeAnswer::text(status, body, "application/json"));
        SituationCopyReader empty(fresh.baseUrl(), identityHeaders(), {}, &clock);
        QVERIFY(!QCoro::waitFor(empty.read()));
    }

    void unreachableServiceGivesNothing() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        SituationCopyReader reader(QStringLiteral("http://127.0.0.1:%1").arg(port), identityHeaders());
        QVERIFY(!QCoro::waitFor(reader.read()));
    }

    void decodesTheBodyByItsCharset_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("bodyText");
        QTest::addColumn<QString>("expected");
        const QString cafe = QStringLiteral("Caf\u00e9 closed.");
        QTest::newRow("json without charset is UTF-8") << QByteArray("application/json") << cafe.toUtf8() << cafe;
        QTest::newRow("named UTF-8") << QByteArray("text/plain; charset=utf-8") << cafe.toUtf8() << cafe;
        QTest::newRow("named Latin-1") << QByteArray("application/json; charset=ISO-8859-1") << cafe.toLatin1()
                                       << cafe;
        QTest::newRow("no charset, not JSON: Latin-1") << QByteArray("text/plain") << cafe.toLatin1() << cafe;
        QTest::newRow("unknown charset: Latin-1") << QByteArray("text/plain; charset=x-unknown") << cafe.toLatin1()
                                                  << cafe;
    }
    void decodesTheBodyByItsCharset() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bodyText);
        QFETCH(QString, expected);
        const QByteArray body = "{\"ok\":true,\"items\":{\"app_live_stream_unsupported\":{\"title\":\"Live\",\"body\":\"" +
                                bodyText + "\",\"actions\":[]}}}";
        FakeService fake;
        fake.on("GET", kPath, FakeAnswer::text(200, body, contentType));
        SituationCopyReader reader(fake.baseUrl(), identityHeaders());
        QCOMPARE(liveStreamNoticeBody(QCoro::waitFor(reader.read())), std::optional<QString>(expected));
    }

    void liveStreamNotice_data() {
        QTest::addColumn<Json>("liveItem");
        QTest::addColumn<bool>("shown");
        const std::string longest = QString(320, QLatin1Char('a')).toStdString();
        QString emoji;
        for (int i = 0; i < 320; ++i)
            emoji += QStringLiteral("\U0001F600");
        QTest::newRow("plain body") << item("Live streams can't be translated here yet.") << true;
        QTest::newRow("320 code points") << item(longest) << true;
        QTest::newRow("320 code points beyond the BMP") << item(emoji.toStdString()) << true;
        QTest::newRow("321 code points") << item(longest + "a") << false;
        QTest::newRow("two numbers with a dot") << item("Version 3.5 can't.") << true;
        QTest::newRow("trailing blank") << item("Not yet. ") << false;
        QTest::newRow("leading blank") << item(" Not yet.") << false;
        QTest::newRow("blank") << item("   ") << false;
        QTest::newRow("line break") << item("Not\nyet.") << false;
        QTest::newRow("line separator") << item("Not\u2028yet.") << false;
        QTest::newRow("www") << item("See www.") << false;
        QTest::newRow("address") << item("See https:now") << false;
        QTest::newRow("scheme separator") << item("See x://y") << false;
        QTest::newRow("domain-shaped word") << item("Visit Example.COM today") << false;
        QTest::newRow("angle bracket") << item("Not <b>yet</b>") << false;
        QTest::newRow("IPv4-shaped") << item("Server 10.0.0.1 is down") << false;
        QTest::newRow("placeholder") << item("Wait {minutes} minutes") << false;
        QTest::newRow("stray brace") << item("Wait } minutes") << false;
        QTest::newRow("title too long") << item("Body.", std::string(81, 't')) << false;
        QTest::newRow("title not text") << item("Body.", 5) << false;
        QTest::newRow("actions not empty")
            << item("Body.", "Live", Json::array({{{"kind", "open"}, {"label", "Open"}}})) << false;
        Json fourth = item("Body.");
        fourth["extra"] = 1;
        QTest::newRow("a fourth key") << fourth << false;
        Json noActions = item("Body.");
        noActions.erase("actions");
        QTest::newRow("no actions") << noActions << false;
        QTest::newRow("not an object") << Json("Body.") << false;
    }
    void liveStreamNotice() {
        QFETCH(Json, liveItem);
        QFETCH(bool, shown);
        const auto body = liveStreamNoticeBody(document(liveItem));
        QCOMPARE(body.has_value(), shown);
        if (shown)
            QCOMPARE(body->toStdString(), liveItem["body"].get<std::string>());
    }

    void placeholdersNamedAsAllowedPass() {
        QVERIFY(isValidSituationText("Wait {minutes} minutes", 80, {QStringLiteral("minutes")}));
        QVERIFY(!isValidSituationText("Wait {hours} minutes", 80, {QStringLiteral("minutes")}));
        QVERIFY(!isValidSituationText("Wait {Minutes} minutes", 80, {QStringLiteral("minutes")}));
        QVERIFY(!liveStreamNoticeBody(std::nullopt));
        QVERIFY(!liveStreamNoticeBody(Json{{"ok", true}, {"items", Json::object()}}));
    }
};

OV_TEST_MAIN(TestSituationCopy)
#include "test_situation_copy.moc"
