// The runtime policy: built-in defaults, readers, and all-or-nothing
// acceptance of the service's "runtime" and "mediaTiming" values.

#include "ov_protocol/runtime_policy.h"
#include "tests/support/test_main.h"

#include <set>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The service's runtime value with two keys changed; `extra` is merged
// into the value (sections are merged key by key).
Json runtimeWith(const Json& extra) {
    // These two values differ from the defaults and serve as markers: reading them back shows that
    // the service's value was taken.
    Json runtime = {{"request", {{"pollWaitMs", 15000}}}, {"refresh", {{"appTimeoutMs", 7000}}}};
    for (const auto& [section, entries] : extra.items()) {
        // A section that is not an object, or one the base does not have, is stored whole. This
        // lets a row plant a list in place of app or add an unknown section.
        if (!entries.is_object() || !runtime.contains(section)) {
            runtime[section] = entries;
            continue;
        }
        // Merging by key keeps the markers: a row that changes only timeoutMs still sends
        // pollWaitMs 15000.
        for (const auto& [key, value] : entries.items()) runtime[section][key] = value;
    }
    return {{"runtime", runtime}};
}

}  // namespace

// A policy is fixed when it is built. Runtime and media timing are judged separately, and a
// refused part falls back to its defaults without an exception. Tests therefore need
// runtimeFromService, mediaTimingFromService or a changed value to tell acceptance from fallback.
class TestRuntimePolicy : public QObject {
    Q_OBJECT
private slots:
    // The sizes and section order are pinned, so adding or removing a default means changing the
    // numbers here. ordered_json keeps insertion order, which the checks on the first and last
    // source keys rely on.
    void defaultsAreComplete() {
        const RuntimePolicy policy;
        const Json& runtime = policy.runtime();
        QStringList sections;
        for (const auto& [name, _] : runtime.items()) sections << QString::fromStdString(name);
        QCOMPARE(sections, QStringList({"session", "request", "source", "app", "refresh"}));
        QCOMPARE(runtime.at("session").size(), std::size_t(17));
        QCOMPARE(runtime.at("request").size(), std::size_t(30));
        QCOMPARE(runtime.at("source").size(), std::size_t(106));
        QCOMPARE(runtime.at("app").size(), std::size_t(54));
        QCOMPARE(runtime.at("refresh").size(), std::size_t(8));
        QCOMPARE(policy.mediaTiming().size(), std::size_t(48));
        // Order of the defaults is kept.
        QCOMPARE(runtime.at("source").begin().key(), std::string("rangeMs"));
        QCOMPARE((--runtime.at("source").end()).key(), std::string("prewarmMinArea"));
        QVERIFY(!policy.runtimeFromService());
        QVERIFY(!policy.mediaTimingFromService());
    }

    void defaultValues_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("value");
        const auto row = [](const char* s, const char* k, double v) {
            // The row is named after section and key, so a failure report shows which default
            // changed.
            QTest::addRow("%s/%s", s, k) << QString(s) << QString(k) << v;
        };
        // tickMs exists in both session and app, with 50 and 250, so a lookup must go by section
        // as well as key.
        row("session", "tickMs", 50);
        row("session", "retryJitter", 0.1);
        row("session", "pausedStartPrefetch", 1);
        row("request", "jobWaitMs", 300000);
        row("request", "batchRetryJitter", 0.5);
        row("request", "telemetryFlushMs", 10000);
        row("app", "tickMs", 250);
        row("app", "hedgeInitialRatio", 2);
        row("app", "hedgeSteady", 0);
        row("app", "boundaryAheadWaitMs", 500);
        row("refresh", "updateStoreIntervalMs", 86400000);
        row("source", "bilibiliRecoveryMs", 8000);
        row("source", "sniffScanBytes", 940);
        row("source", "fragmentJumpMs", 0);
        row("source", "prewarmMinArea", 57600);
    }
    void defaultValues() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(double, value);
        // QCOMPARE allows a tiny relative difference between doubles, but against an expected 0
        // the value has to be exactly 0.
        QCOMPARE(RuntimePolicy().number(section.toStdString(), key.toStdString()), value);
    }

    void readers() {
        const RuntimePolicy policy;
        QCOMPARE(policy.duration("app", "tickMs"), 250ms);
        QCOMPARE(policy.count("session", "windowAttempts"), 3);
        // seconds() takes no section because it reads the media timing map, and it turns
        // milliseconds into seconds.
        QCOMPARE(policy.seconds("seekBackwardMs"), 0.05);
        QCOMPARE(policy.seconds("playbackRateMargin"), 0.012);

        const RuntimePolicy tuned(Json{{"runtime", {{"app", {{"hedgeRatio", 2.9}}}}},
                                       {"mediaTiming", {{"bufferEndSlackMs", 0.5}}}});
        // count() cuts off the fraction, so 2.9 reads as 2, while duration() below keeps it as
        // 2900 microseconds. The choice of reader decides how much of a value survives.
        QCOMPARE(tuned.count("app", "hedgeRatio"), 2);
        QCOMPARE(tuned.duration("app", "hedgeRatio"), 2900us);
        QCOMPARE(tuned.seconds("bufferEndSlackMs"), 0.0005);

        // An unknown name throws instead of reading as 0, so a misspelt key cannot turn into a
        // zero delay.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, policy.number("session", "nope"));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, policy.number("nope", "tickMs"));
        // tickMs is a runtime key, and seconds() does not fall back to those sections.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, policy.seconds("tickMs"));
    }

    void halfMillisecondDuration() {
        // A value of 0.5 ms reads as 500 microseconds, not rounded to 0 or 1 ms.
        const RuntimePolicy tuned(Json{{"runtime", {{"session", {{"elapsedCapMs", 1.5}}}}}});
        // Without this check a refused config would show up only as a puzzling difference between
        // the default and 1500 microseconds.
        QVERIFY(tuned.runtimeFromService());
        QCOMPARE(tuned.duration("session", "elapsedCapMs"), 1500us);
    }

    // None of these configs may make the constructor throw; the policy must come out equal to the
    // defaults in both parts.
    void unusableConfigGivesDefaults_data() {
        QTest::addColumn<QString>("config");
        QTest::newRow("empty") << "{}";
        QTest::newRow("not an object") << "[1]";
        QTest::newRow("runtime is a list") << R"({"runtime":[1]})";
        QTest::newRow("runtime is text") << R"({"runtime":"x"})";
        // An explicit null for either part acts like a part that was not sent.
        QTest::newRow("runtime null") << R"({"runtime":null,"mediaTiming":null})";
    }
    void unusableConfigGivesDefaults() {
        QFETCH(QString, config);
        const RuntimePolicy policy(Json::parse(config.toStdString()));
        QVERIFY(policy.runtime() == RuntimePolicy::defaults().at("runtime"));
        QVERIFY(policy.mediaTiming() == RuntimePolicy::defaults().at("mediaTiming"));
    }

    void oneKeyOverridden() {
        const RuntimePolicy policy(runtimeWith(Json::object()));
        QVERIFY(policy.runtimeFromService());
        QCOMPARE(policy.number("request", "pollWaitMs"), 15000.0);
        // The expectation starts from the defaults and changes just the two markers, so an
        // unintended change to another key is caught as well.
        Json expected = RuntimePolicy::defaults().at("runtime");
        expected["request"]["pollWaitMs"] = 15000;
        expected["refresh"]["appTimeoutMs"] = 7000;
        // Objects in ordered_json compare in order, so the merge must also leave each key at its
        // default place. Assigning to existing keys above does not move them.
        QVERIFY(policy.runtime() == expected);
        // The other part stays at its defaults.
        QVERIFY(policy.mediaTiming() == RuntimePolicy::defaults().at("mediaTiming"));
    }

    // Each row adds entries to a value that would otherwise be accepted;
    // `accepted` tells whether the whole value still is.
    void runtimeAcceptance_data() {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("accepted");
        const auto row = [](const char* name, const char* json, bool ok) {
            QTest::newRow(name) << QString(json) << ok;
        };
        row("nothing more", R"({})", true);
        // One unknown key is enough to refuse the whole runtime part; it is not just skipped.
        row("unknown request key", R"({"request":{"pollWaitMsX":1}})", false);
        row("sixth section", R"({"extra":{}})", false);
        row("section not a map", R"({"app":[]})", false);
        row("fractional count", R"({"session":{"windowAttempts":2.5}})", false);
        // Wholeness goes by value, not by JSON type: 2.0 is a valid count, 2.5 is not.
        row("whole double count", R"({"session":{"windowAttempts":2.0}})", true);
        row("count above 100", R"({"session":{"windowAttempts":101}})", false);
        row("jitter above 0.9", R"({"session":{"retryJitter":0.95}})", false);
        row("jitter 0", R"({"session":{"retryJitter":0}})", true);
        row("jitter 0.9", R"({"request":{"batchRetryJitter":0.9}})", true);
        // Flags are numbers limited to 0 and 1, so 2 and 0.5 are both refused.
        row("flag 2", R"({"session":{"gateParallel":2}})", false);
        row("flag 0.5", R"({"app":{"hedgeSteady":0.5}})", false);
        row("flag 0", R"({"session":{"gateParallel":0}})", true);
        row("source flag 0", R"({"source":{"crossSiteRedirect":0}})", true);
        row("duration 0", R"({"request":{"timeoutMs":0}})", false);
        row("duration above a day", R"({"request":{"timeoutMs":86400001}})", false);
        // The upper limit is inclusive: 86400000 ms is a full day and passes, one more is refused
        // in the row above.
        row("duration a day", R"({"refresh":{"appIntervalMs":86400000}})", true);
        // Whether zero is allowed depends on the key, not on its kind: this duration may be 0,
        // prefetchLeadMs in the next row may not.
        row("zero allowed", R"({"session":{"seekPrefetchPlayMs":0}})", true);
        row("zero refused", R"({"session":{"prefetchLeadMs":0}})", false);
        row("source zero allowed", R"({"source":{"prewarmWindows":0}})", true);
        row("source zero refused", R"({"source":{"concurrentReads":0}})", false);
        // Being allowed to be zero lifts only the lower limit; the cap of 100 for counts still
        // holds.
        row("zero-allowed count still capped", R"({"request":{"uploadRaceWindows":101}})", false);
        row("negative", R"({"app":{"trackReadMs":-1}})", false);
        row("fractional ratio", R"({"app":{"hedgeRatio":2.5}})", true);
        row("ratio above 100", R"({"app":{"hedgeRatio":100.5}})", false);
        // Unlike hedgeRatio, this is a count, so a fraction is refused although 9.5 lies within
        // the range.
        row("fractional samples", R"({"app":{"hedgeSamples":9.5}})", false);
        // 0.5 is above zero but still refused, while 1.5 passes: where zero is not allowed, a
        // duration starts at 1 ms.
        row("fractional duration", R"({"app":{"resumeMs":0.5}})", false);
        row("fractional duration above 1", R"({"app":{"resumeMs":1.5}})", true);
        // A JSON true is not taken for the number 1, even for keys that act as switches.
        row("boolean", R"({"app":{"earlyYield":true}})", false);
        row("text", R"({"app":{"tickMs":"250"}})", false);
        row("null", R"({"app":{"tickMs":null}})", false);
        row("media timing key in runtime", R"({"app":{"seekBackwardMs":50}})", false);
        // Cross-section checks.
        row("poll wait above 20 s", R"({"request":{"pollWaitMs":25000}})", false);
        // The timeout must be at least the wait plus 100 ms: 20000 + 100 = 20100. Here 15000 is
        // too short; the next row meets the limit exactly and passes.
        row("poll timeout below wait + slack", R"({"request":{"pollWaitMs":20000,"pollTimeoutMs":15000}})", false);
        row("poll timeout equals wait + slack", R"({"request":{"pollWaitMs":20000,"pollTimeoutMs":20100}})", true);
        // Only the timeout is sent, yet it is checked against the default jobWaitMs of 300000.
        // Cross-checks therefore work on the merged values, not just on what the service sent.
        row("poll timeout above job wait", R"({"request":{"pollTimeoutMs":400000}})", false);
        row("hint wait not whole", R"({"request":{"networkHintWaitMs":1000.5}})", false);
        row("slow samples above samples", R"({"request":{"networkHintSamples":2,"networkHintSlowSamples":3}})", false);
        // Zero is exempt from the comparison with extractMseFailures, whereas 2 against 3 in the
        // next row is refused.
        row("end failures 0", R"({"source":{"extractEndFailures":0,"extractMseFailures":3}})", true);
        row("end failures below mse", R"({"source":{"extractEndFailures":2,"extractMseFailures":3}})", false);
        row("segment size below 4", R"({"source":{"webSegmentMaxMiB":3}})", false);
        // Zero passes here as well, but the small non-zero value in the next row does not, so the
        // accepted values are not one continuous range.
        row("extract slow 0", R"({"source":{"extractSlowMs":0}})", true);
        row("extract slow 2000", R"({"source":{"extractSlowMs":2000}})", false);
        row("reload idle not below window", R"({"source":{"youtubeReloadIdleMs":20000}})", false);
        row("decode above window", R"({"source":{"decodeMs":100000}})", false);
        row("gateway block below 64", R"({"app":{"gatewayBlockKiB":32}})", false);
        row("transport above total", R"({"app":{"transportMs":400000}})", false);
        row("gateway total below transport total", R"({"app":{"gatewayTotalMs":200000}})", false);
        row("telemetry flush above a minute", R"({"request":{"telemetryFlushMs":60001}})", false);
        row("retry base above max", R"({"request":{"retryBaseMs":9000}})", false);
        // The same 9000 is refused in request, where it is compared with the largest retry delay.
        // The session section has no such comparison.
        row("session retry base is not cross-checked", R"({"session":{"retryBaseMs":9000}})", true);
    }
    void runtimeAcceptance() {
        QFETCH(QString, extra);
        QFETCH(bool, accepted);
        const RuntimePolicy policy(runtimeWith(Json::parse(extra.toStdString())));
        QCOMPARE(policy.runtimeFromService(), accepted);
        // One bad value discards every runtime value of the service.
        QCOMPARE(policy.number("refresh", "appTimeoutMs"), accepted ? 7000.0 : 8000.0);
        if (!accepted) QVERIFY(policy.runtime() == RuntimePolicy::defaults().at("runtime"));
    }

    // The default is 50 ms, so an expected 0.05 means the part was refused. Zero and fractions are
    // valid here, unlike for many runtime durations.
    void mediaTimingAcceptance_data() {
        QTest::addColumn<QString>("timing");
        QTest::addColumn<double>("seconds");
        QTest::newRow("accepted") << R"({"seekBackwardMs":80})" << 0.08;
        QTest::newRow("negative") << R"({"seekBackwardMs":-1})" << 0.05;
        QTest::newRow("zero") << R"({"seekBackwardMs":0})" << 0.0;
        QTest::newRow("fraction") << R"({"seekBackwardMs":80.5})" << 0.0805;
        QTest::newRow("above a day") << R"({"seekBackwardMs":86400001})" << 0.05;
        QTest::newRow("unknown key") << R"({"seekBackwardMs":80,"x":1})" << 0.05;
        // Runtime keys are unknown in this map, so a single misplaced key costs the valid 80 as
        // well.
        QTest::newRow("runtime key") << R"({"seekBackwardMs":80,"tickMs":1})" << 0.05;
        QTest::newRow("text") << R"({"seekBackwardMs":"80"})" << 0.05;
        QTest::newRow("not a map") << R"([80])" << 0.05;
    }
    void mediaTimingAcceptance() {
        QFETCH(QString, timing);
        QFETCH(double, seconds);
        // A bad runtime part must not drag the timing part down, nor the reverse.
        const Json config = {{"runtime", {{"request", {{"timeoutMs", 0}}}}},
                             {"mediaTiming", Json::parse(timing.toStdString())}};
        const RuntimePolicy policy(config);
        QCOMPARE(policy.seconds("seekBackwardMs"), seconds);
        QVERIFY(!policy.runtimeFromService());
        // No row sends this key, so it must read its default of 1 s whether the timing part was
        // accepted or not.
        QCOMPARE(policy.seconds("seekForwardMinMs"), 1.0);

        const RuntimePolicy good(Json{{"runtime", {{"app", {{"tickMs", 100}}}}},
                                      {"mediaTiming", Json::parse(timing.toStdString())}});
        // The reverse case: the runtime override holds for each row, also where the timing part is
        // refused.
        QCOMPARE(good.number("app", "tickMs"), 100.0);
    }

    // Every key in the defaults is accepted back at its default value, and
    // every count, flag and jitter is typed so the rules above can apply.
    void defaultsPassTheirOwnRules() {
        const Json config = {{"runtime", RuntimePolicy::defaults().at("runtime")},
                             {"mediaTiming", RuntimePolicy::defaults().at("mediaTiming")}};
        const RuntimePolicy policy(config);
        // The two flags carry the test. Comparing values alone would prove nothing, because a
        // refused config also ends up equal to the defaults.
        QVERIFY(policy.runtimeFromService());
        QVERIFY(policy.mediaTimingFromService());
        QVERIFY(policy.runtime() == RuntimePolicy::defaults().at("runtime"));
    }

    void integersStayIntegers() {
        const RuntimePolicy policy(Json{{"runtime", {{"app", {{"tickMs", 100}}}}}});
        // Reading and merging must not turn every number into a double, or integers would come
        // back out of runtime() as floating-point values.
        QVERIFY(policy.runtime().at("app").at("tickMs").is_number_integer());
        QVERIFY(policy.runtime().at("session").at("retryJitter").is_number_float());
    }

    void copiesShareAndStayPut() {
        const RuntimePolicy tuned(Json{{"runtime", {{"app", {{"tickMs", 100}}}}}});
        const RuntimePolicy copy = tuned;
        // Equal addresses show that a copy shares one stored value, so copying a policy does not
        // duplicate the tables.
        QCOMPARE(&copy.runtime(), &tuned.runtime());
        // A newly built policy still reads 250, so tuning one policy has not written into the
        // shared defaults.
        QCOMPARE(RuntimePolicy().number("app", "tickMs"), 250.0);
    }
};

OV_TEST_MAIN(TestRuntimePolicy)
#include "test_runtime_policy.moc"
