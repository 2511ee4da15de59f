// The video open report: sent once with the facts of the open, extra facts
// merged in, and an "afterLogin" copy when the user signed in before the first
// translation; and the player's timing of it on a fake clock (a local file
// waits up to 5 s for its file facts).

#include "app/player/player_attempt_reports.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/video_open_report.h"
#include "tests/support/fake_clock.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// Holds a hub on a fake clock with a sign-in token that the test can change at any moment. The
// token is read through a lambda on this object, so a Rig must not be copied or moved. Members are
// destroyed in reverse order: the report goes before the hub that made it, and the hub before the
// clock and token it uses.
struct Rig {
    Rig() {
        AnalyticsConfig c;
        fillTelemetryConfig(c, QStringLiteral("http://127.0.0.1:9"), clock, [this] { return token; }, {});
        hub = std::make_unique<Analytics>(std::move(c));
    }
    // Reads the hub's own record of events, so nothing has to reach the configured origin.
    // Starting from an array makes "no events" print as "[]".
    Json opens() const {
        Json out = Json::array();
        for (const Analytics::Event& e : hub->recorded()) {
            if (e.name == QLatin1String("app_video_open"))
                out.push_back(e.props);
        }
        return out;
    }
    FakeClock clock;
    std::optional<QString> token;
    std::unique_ptr<Analytics> hub;
    std::unique_ptr<VideoOpenReport> report;
};

using Script = std::function<void(Rig&)>;

// Comparisons are made on JSON text, so the order of keys in these constants matters as well as
// their values.
const Json kLocal{{"source", "local"}, {"via", "system_open"}, {"container", "mkv"}};
const Json kRemote{{"source", "app_player"}, {"via", "link"}};
const Json kFileFacts{{"sizeMiB", 12}, {"durationSec", 95}, {"videoCodec", "h264"}, {"audioCodec", "aac"}};

}  // namespace

// Lets the _data functions store a Script in a test column. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Script)

class TestVideoOpen : public QObject {
    Q_OBJECT
private slots:
    void report_data() {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Json>("expected");
        Json withFacts = kLocal;
        withFacts.update(kFileFacts);
        QTest::newRow("file facts merged into the one event")
            << Script([](Rig& r) {
                   r.report = r.hub->videoOpen(kLocal);
                   // "container" is sent again here, last, but the expected event has it third.
                   // Merging overwrites a known key in its place and appends only the new ones.
                   r.report->send(Json{{"sizeMiB", 12}, {"durationSec", 95}, {"videoCodec", "h264"},
                                       {"audioCodec", "aac"}, {"container", "mkv"}});
               })
            << Json::array({withFacts});
        QTest::newRow("late file facts after the timed send are dropped")
            << Script([](Rig& r) {
                   r.report = r.hub->videoOpen(kLocal);
                   // Sending without facts is what happens when the wait runs out. It closes the
                   // report: the next send is ignored, and its facts are not even merged into
                   // facts().
                   r.report->send();
                   r.report->send(kFileFacts);
                   QVERIFY(!r.report->facts().contains("sizeMiB"));
               })
            << Json::array({kLocal});
        QTest::newRow("translation started before the send sends it then, without extras")
            << Script([](Rig& r) {
                   r.token = QStringLiteral("t");
                   r.report = r.hub->videoOpen(kLocal);
                   // An attempt sends a report that is still waiting, so the file facts that
                   // follow come too late. The second attempt adds no copy, because the user was
                   // signed in from the start.
                   r.report->beforeAttempt();
                   r.report->send(kFileFacts);
                   r.report->beforeAttempt();
               })
            << Json::array({kLocal});
        QTest::newRow("signed out at open, signed in before translating")
            << Script([](Rig& r) {
                   r.token = QString();  // an empty token is no sign-in
                   r.report = r.hub->videoOpen(kRemote);
                   r.report->send();
                   // Still signed out here, so no copy is sent, and this attempt does not use up
                   // the chance of one. The next attempt finds a token and sends the "afterLogin"
                   // copy; the one after that adds nothing.
                   r.report->beforeAttempt();
                   r.token = QStringLiteral("t");
                   r.report->beforeAttempt();
                   r.report->beforeAttempt();
               })
            << Json::array({kRemote, Json{{"source", "app_player"}, {"via", "link"}, {"afterLogin", true}}});
        QTest::newRow("signed in at open never sends again")
            << Script([](Rig& r) {
                   r.token = QStringLiteral("t");
                   r.report = r.hub->videoOpen(kRemote);
                   r.report->send();
                   // Losing the token and getting it back does not count as signing in after the
                   // open, since there was one when the video opened.
                   r.token.reset();
                   r.report->beforeAttempt();
                   r.token = QStringLiteral("t");
                   r.report->beforeAttempt();
               })
            << Json::array({kRemote});
    }
    void report() {
        QFETCH(Script, script);
        QFETCH(Json, expected);
        Rig r;
        script(r);
        // Comparing the whole list checks the number and order of events too, so an unexpected
        // second report fails the row.
        QCOMPARE(QString::fromStdString(r.opens().dump()), QString::fromStdString(expected.dump()));
    }

    void playerTiming_data() {
        QTest::addColumn<bool>("local");
        QTest::addColumn<int>("factsAfterMs");  // -1: never
        QTest::addColumn<QString>("ending");    // "", "attempt", "finish" before the facts
        QTest::addColumn<bool>("withFacts");
        QTest::newRow("local file facts within 5 s") << true << 4999 << "" << true;
        // Moving the clock to exactly 5000 ms runs the timer first, and the facts are handed over
        // after that. At 4999 ms, in the row above, they are still in time.
        QTest::newRow("local file facts after the timer are dropped") << true << 5000 << "" << false;
        QTest::newRow("local file without facts: the timer sends") << true << -1 << "" << false;
        QTest::newRow("translation before the facts") << true << 1000 << "attempt" << false;
        QTest::newRow("initialisation failure or disposal") << true << 1000 << "finish" << false;
        QTest::newRow("remote source: at once") << false << 10 << "" << false;
    }
    void playerTiming() {
        QFETCH(bool, local);
        QFETCH(int, factsAfterMs);
        QFETCH(QString, ending);
        QFETCH(bool, withFacts);
        Rig r;
        // Signed in from the start, so the attempts below cannot add an "afterLogin" copy and
        // exactly one event is right for every row.
        r.token = QStringLiteral("t");
        QObject context;
        PlayerOpenReport report(*r.hub, r.clock, &context);
        report.begin(local ? kLocal : kRemote, local);
        // A remote source has no file facts to wait for and is sent inside begin(); a local file
        // must still be waiting.
        QCOMPARE(r.opens().size(), size_t(local ? 0 : 1));
        if (ending == QLatin1String("attempt"))
            report.beforeAttempt();
        else if (ending == QLatin1String("finish"))
            report.finish();
        if (factsAfterMs >= 0) {
            r.clock.advance(std::chrono::milliseconds(factsAfterMs));
            report.fileFacts(kFileFacts);
        }
        // Goes well past the 5 s wait so that a pending timer would fire, then calls both other
        // ways of sending. The event count must still be one, whichever came first.
        r.clock.advance(std::chrono::milliseconds(10'000));
        report.finish();
        report.beforeAttempt();
        const Json opens = r.opens();
        QCOMPARE(opens.size(), size_t(1));
        QCOMPARE(opens[0].contains("sizeMiB"), withFacts);
    }

    void openFacts() {
        const Json local = playerOpenFacts(true, QStringLiteral("/videos/Our Trip.MKV"), QStringLiteral("system_open"),
                                           std::nullopt);
        QCOMPARE(QString::fromStdString(local["source"].get<std::string>()), QStringLiteral("local"));
        QCOMPARE(QString::fromStdString(local["via"].get<std::string>()), QStringLiteral("system_open"));
        QVERIFY(local.contains("container"));
        QVERIFY(local.contains("contentKind"));
        // A sample is opened with the same kind of path but must carry no "contentKind", unlike
        // the file opened through the system above.
        QVERIFY(!playerOpenFacts(true, QStringLiteral("/videos/a.mp4"), QStringLiteral("sample"), std::nullopt)
                     .contains("contentKind"));
        // The empty "via" is left out instead of being sent as an empty string. The host comes
        // from the last argument, not from the media address, whose own host differs, and no
        // "container" is given for a remote source.
        const Json remote = playerOpenFacts(false, QStringLiteral("https://cdn.example/v.m3u8"), QString(),
                                            QStringLiteral("example.com"));
        QCOMPARE(QString::fromStdString(remote.dump()),
                 QStringLiteral("{\"source\":\"app_player\",\"siteHost\":\"example.com\"}"));
    }
};

OV_TEST_MAIN(TestVideoOpen)
#include "test_video_open.moc"
