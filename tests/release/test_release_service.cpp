// The client configuration service against the loopback configuration
// source on a fake clock: the refresh and its timing, the revision hints, the
// upgrade demand, each section document and the caches with their restore.

#include "app/core/store/preferences.h"
#include "app/shell/release_service.h"
#include "app/web/ad_rules.h"
#include "app/web/app_web_policy.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/padded_hosts.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// QCOMPARE would try the floating-point overloads on JSON values.
#define JSON_COMPARE(actual, expected)                                                                   \
    do {                                                                                                 \
        const auto a_ = (actual);                                                                        \
        const auto e_ = (expected);                                                                      \
        QVERIFY2(a_ == e_, "values differ");                                                             \
    } while (false)

namespace {

// A clock whose wall time can be set back while its monotonic time goes on.
class ShiftedClock : public FakeClock {
public:
    // Only this reading is moved by wallShift; whatever else FakeClock offers, advance() and
    // pending() included, works as before, so a test can pull the two notions of time apart.
    qint64 nowMs() const override { return FakeClock::nowMs() + wallShift; }
    // Milliseconds added to the wall reading; a negative value sets the clock back, so -3600 *
    // 1000 is one hour earlier.
    qint64 wallShift = 0;
};

// Everything one test needs around a service. The member order matters: config is built on fake,
// and prefs opens a file inside dir, so each has to come after what it uses. A service from make()
// keeps pointers into the rig, which is why tests declare the rig first and the service after it.
struct Rig {
    FakeService fake;
    FakeClientConfig config{fake};
    QTemporaryDir dir;
    // Held by pointer so that a test can replace the store with a new one over the same file and
    // so imitate a restart.
    std::unique_ptr<PreferencesStore> prefs = std::make_unique<PreferencesStore>(dir.filePath("prefs.json"));
    ShiftedClock clock;
    // Every record the service passes to onAppWeb, in order of arrival, so that tests can count
    // reports as well as read them.
    QList<Json> appWeb;

    // Builds a service against this rig's own source unless another address is given. The version
    // goes into both the request header and appVersion, so the two cannot disagree. The default
    // 1.2.0 lies below the fixture's latest, 1.4.2, which is why most tests see an optional
    // update.
    std::unique_ptr<ReleaseService> make(const QString& version = QStringLiteral("1.2.0"),
                                         std::optional<QUrl> uri = std::nullopt) {
        ReleaseService::Options o;
        o.configUri = uri.value_or(config.sourceUrl());
        o.headers = {{"X-OV-Client-Kind", "app"},
                     {"X-OV-Client-Version", version.toUtf8()},
                     {"X-OV-Client-Distribution", "mac"}};
        // The callback captures the rig by address, so the rig must neither move nor end while the
        // service lives.
        o.onAppWeb = [this](const Json& record) { appWeb << record; };
        o.platform = QStringLiteral("macos");
        o.preferences = prefs.get();
        o.appVersion = version;
        o.clock = &clock;
        // A fixed delay in place of the service's own choice: advancing the clock by exactly 100
        // ms makes a pending hint fire.
        o.hintDelay = [] { return 100ms; };
        return std::make_unique<ReleaseService>(std::move(o));
    }

    // Counts requests, not successes: a schema answered with 503 is counted too. The match is on
    // the whole schema name, so "5" would not count "51".
    int asked(const QString& schema) const { return int(config.schemasAsked().count(schema)); }
    // Reads one cache entry as the store holds it now. No entry gives nullopt, while text that is
    // not JSON throws and so fails the test. The result is a copy, so it can be compared with a
    // later reading.
    std::optional<Json> cache(const char* key) const {
        const auto text = prefs->getString(QString::fromLatin1(key));
        if (!text)
            return std::nullopt;
        return Json::parse(text->toStdString());
    }
};

// Starts a refresh and waits for its result. True covers both an accepted refresh and one that was
// not yet due; false covers a failed one and one held off by the back-off. Tests that care about
// the difference count the requests as well. Without an interval the service applies its own.
bool refreshed(ReleaseService& service, std::optional<std::chrono::milliseconds> interval = std::nullopt) {
    auto refreshing = service.refresh(interval);
    return waitForOrThrow(std::move(refreshing));
}

// Edits a new copy of the main fixture on each call, so changes made for one answer do not leak
// into the next.
Json mainWith(const std::function<void(Json&)>& edit) {
    Json document = FakeClientConfig::fixture("16");
    edit(document);
    return document;
}

// What a service holds of every cache entry, to compare two services.
Json heldOf(const ReleaseService& s) {
    const auto& release = s.appRelease().platformRelease;
    // Read once and kept, because every call of watchPrefetch() hands out a new object.
    const auto prefetch = s.watchPrefetch();
    // Absent values become null, so two services also compare equal when both lack one. The last
    // two entries come from process-wide state and not from s: they describe whichever service or
    // setter wrote it last, so this has to be called before another service is built.
    return Json{
        {"webConfig", s.webConfig()},
        {"speed", s.speed().toCache()},
        {"prefetch", prefetch ? prefetch->toJson() : Json()},
        {"demoSlowMs", s.demoSlowMs() ? Json(*s.demoSlowMs()) : Json()},
        {"latest", release ? Json(release->latest.toStdString()) : Json()},
        {"switches", s.switchValues()},
        {"mse", s.mseCapture()},
        {"capture", s.captionCapture()},
        {"adSites", s.siteAdapt() == SiteAdaptPolicy::defaults()},
        {"appWebDefault", deliveredAppWeb().isDefault()},
        {"adRulesBuiltIn", deliveredAdRules() == AdRules()},
    };
}

// The entries a full refresh is expected to leave behind, each stamped with the address it came
// from. A new cache entry belongs in this list too, or fullRefresh will not check its stamp.
const char* const kCacheKeys[] = {"ov.web.config",      "ov.release.config", "ov.sites.config",
                                  "ov.adRules.config",  "ov.appWeb.config",  "ov.switches.config",
                                  "ov.caption.capture", "ov.web.metadata-tracks", "ov.mse.config"};

}  // namespace

// QTest runs each private slot as a test, and a slot ending in _data fills the rows for the slot
// it is named after. Each test builds its own Rig, but the delivered app-web policy and ad rules
// are shared by the whole process, so tests that depend on them set them back first.
class TestReleaseService : public QObject {
    Q_OBJECT
private slots:
    // One refresh asks the eleven documents in order with the client
    // headers and no token, and hands every section to its holder.
    void fullRefresh() {
        Rig rig;
        auto s = rig.make();
        // The spy has to be connected before the refresh starts, since it counts only what is
        // emitted afterwards.
        QSignalSpy changed(s.get(), &ReleaseService::changed);
        QVERIFY(refreshed(*s));
        // Comparing the whole list checks the order and also that no document was asked twice.
        QCOMPARE(rig.config.schemasAsked(), FakeClientConfig::schemas());
        for (const RecordedRequest& request : rig.config.requests()) {
            QCOMPARE(request.header("X-OV-Client-Kind"), QByteArray("app"));
            QCOMPARE(request.header("X-OV-Client-Version"), QByteArray("1.2.0"));
            QCOMPARE(request.header("X-OV-Client-Distribution"), QByteArray("mac"));
            QVERIFY(!request.hasHeader("Authorization"));
        }
        // One notification follows the release and runtime policy, the second follows the
        // remaining sections.
        QCOMPARE(changed.count(), 2);
        QVERIFY(s->loaded());
        // 1.2.0 runs while 1.4.2 is the latest, so an update exists but is not demanded.
        QCOMPARE(s->need(), UpdateNeed::optional);
        QVERIFY(s->hasOptionalUpdate());
        QCOMPARE(s->wholeVideoConcurrency(), 2);
        QCOMPARE(s->speed().boundaryAheadWaitMs, 750);
        const auto prefetch = s->watchPrefetch();
        QVERIFY(prefetch && prefetch->maxLeadSec() == 24 && prefetch->marginSec() == 6);
        QCOMPARE(s->captionPresets().size(), std::size_t(2));
        QCOMPARE(s->captionPresets()[1].first, QStringLiteral("large"));
        QCOMPARE(s->captionPresets()[1].second.fontSize, 36);

        const Json config = s->webConfig();
        JSON_COMPARE(config["configVersion"], Json(412));
        // 900000 ms is 15 minutes, the interval that refreshThatIsNotDueMakesNoRequest counts out.
        JSON_COMPARE(config["runtime"]["refresh"]["appIntervalMs"], Json(900000));
        // The late values of "59" win over the main document's; a text is no number.
        JSON_COMPARE(config["runtime"]["app"]["prepStallMs"], Json(1500));
        JSON_COMPARE(config["runtime"]["app"]["gatewayBlockKiB"], Json(3072));
        QVERIFY(!config["runtime"]["app"].contains("refusalPauseMs"));
        JSON_COMPARE(config["webGeneric"]["builtins"]["revision"], Json(9));
        // This value is delivered by schema "80", not by the main document.
        QCOMPARE(s->demoSlowMs(), std::optional<qint64>(4000));
        // The capture itself comes from "25" and its worker lists from "83"; the service joins the
        // two.
        JSON_COMPARE(s->mseCapture()["workerSites"], FakeClientConfig::fixture("83")["mseCapture"]["workerSites"]);
        JSON_COMPARE(s->captionCapture(), FakeClientConfig::fixture("51")["captionCapture"]);
        // Five switches gathered from three documents: "16", "28" and "52".
        QCOMPARE(s->switchValues().size(), std::size_t(5));
        QCOMPARE(rig.appWeb.size(), 1);
        JSON_COMPARE(rig.appWeb[0]["outcome"], Json("applied"));

        // A restore applies an entry only if its "src" equals the service's own address, so an
        // entry written without the stamp would be lost at the next start. The key is the failure
        // message, to show which entry was wrong.
        for (const char* key : kCacheKeys) {
            const auto entry = rig.cache(key);
            QVERIFY2(entry && (*entry)["src"] == Json(rig.config.sourceUrl().toString().toStdString()), key);
        }
        // The delivered section is cached as it came, not rewritten from the parsed policy.
        JSON_COMPARE((*rig.cache("ov.mse.config"))["mseBuffer"], FakeClientConfig::fixture("25")["mseBuffer"]);
        JSON_COMPARE((*rig.cache("ov.release.config"))["app"], FakeClientConfig::fixture("16")["app"]);
    }

    // The release state and the runtime policy are in force, and listeners
    // told, before the slower sections arrive.
    void firstNotificationPrecedesTheSections() {
        Rig rig;
        // Holding back the answer to "89" leaves a window in which the first part is done and the
        // sections are not.
        rig.config.delay("89", 500ms);
        auto s = rig.make();
        QSignalSpy changed(s.get(), &ReleaseService::changed);
        auto refreshing = s->refresh();
        // Waits until the request for "89" has arrived; by then the first notification must
        // already be out, as its answer is still half a second away.
        QTRY_COMPARE(rig.asked("89"), 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s->need(), UpdateNeed::optional);
        // "25" comes later in the order and is not asked while "89" is open: the sections are
        // fetched one after another.
        QCOMPARE(rig.asked("25"), 0);
        QVERIFY(waitForOrThrow(std::move(refreshing)));
        QCOMPARE(changed.count(), 2);
    }

    void refreshThatIsNotDueMakesNoRequest() {
        Rig rig;
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        const int before = int(rig.config.requests().size());
        // No time has passed since the success, so even a shorter interval of 60 s is not up. The
        // result is still true, as what is held counts as fresh.
        QVERIFY(refreshed(*s, 60s));
        // 899 s is one second short of the 900 s interval; the further second below makes the
        // refresh due.
        rig.clock.advance(899s);
        QVERIFY(refreshed(*s));
        QCOMPARE(int(rig.config.requests().size()), before);
        // The delivered interval (15 minutes) is the default one.
        rig.clock.advance(1s);
        QVERIFY(refreshed(*s));
        QCOMPARE(rig.asked("16"), 2);
        // After a success a zero interval is always due, even though the clock has not moved.
        QVERIFY(refreshed(*s, 0ms));
        QCOMPARE(rig.asked("16"), 3);
    }

    // After a failure even a zero interval waits out the back-off, measured
    // on the monotonic clock: a wall clock set back an hour changes nothing.
    void backOffAfterFailure() {
        Rig rig;
        // The answer fails at the main document, which is what starts the back-off.
        rig.config.answerStatus("16", 503);
        auto s = rig.make();
        QVERIFY(!refreshed(*s));
        QCOMPARE(rig.asked("16"), 1);
        QVERIFY(!s->loaded());
        rig.clock.wallShift = -3600 * 1000;
        // The back-off is 30 s. At 29999 ms the call reports failure without asking, and the last
        // millisecond added below lets the request through.
        rig.clock.advance(29999ms);
        QVERIFY(!refreshed(*s, 0ms));
        QCOMPARE(rig.asked("16"), 1);
        // The source answers properly again from here on, so success now depends only on the time
        // that has passed.
        rig.config.restore("16");
        rig.clock.advance(1ms);
        QVERIFY(refreshed(*s, 0ms));
        QCOMPARE(rig.asked("16"), 2);
        // Set back once more after a success: freshness is not stretched either.
        rig.clock.wallShift = -2 * 3600 * 1000;
        rig.clock.advance(900s);
        QVERIFY(refreshed(*s));
        QCOMPARE(rig.asked("16"), 3);
    }

    void failedFetches_data() {
        // The name of a way to fail; the test turns it into the matching setting of the source.
        QTest::addColumn<QString>("how");
        QTest::newRow("status 500") << "500";
        QTest::newRow("dropped connection") << "drop";
        QTest::newRow("a JSON list") << "list";
        QTest::newRow("not UTF-8") << "latin1";
        QTest::newRow("2 MiB body") << "huge";
    }
    void failedFetches() {
        QFETCH(QString, how);
        Rig rig;
        if (how == "500")
            rig.config.answerStatus("16", 500);
        else if (how == "drop")
            rig.config.drop("16");
        else if (how == "list")
            rig.config.answerNonObject("16");
        else if (how == "latin1")
            rig.config.answerBody("16", QByteArray("{\"configVersion\": 1, \"x\": \"caf\xe9\"}"));
        else
            rig.config.answerOversized("16", "webCaptions", 2 << 20);
        auto s = rig.make();
        QVERIFY(!refreshed(*s));
        // A failed main document ends the refresh, so none of the ten others may be asked.
        QVERIFY(!s->loaded());
        // (The network layer may retry a dropped connection once.)
        QCOMPARE(rig.config.schemasAsked().filter(QRegularExpression("^(?!16$)")), QStringList());
        // Nothing was held before, and a failure must not leave a partly filled configuration or a
        // cache entry that a later start would restore.
        QVERIFY(s->webConfig().empty());
        QVERIFY(!rig.cache("ov.web.config"));
    }

    // Callers during a running refresh share its result; the second
    // caller's interval is ignored.
    void runningRefreshIsShared() {
        Rig rig;
        // The delay keeps the first refresh running while the second call arrives.
        rig.config.delay("16", 300ms);
        auto s = rig.make();
        auto first = s->refresh();
        // On its own a zero interval would always be due, so a second request would show up in the
        // count below.
        auto second = s->refresh(0ms);
        QVERIFY(waitForOrThrow(std::move(first)));
        QVERIFY(waitForOrThrow(std::move(second)));
        QCOMPARE(rig.asked("16"), 1);

        // A failure is shared in the same way: both callers get false from a single request, the
        // second one overall.
        rig.config.answerStatus("16", 503);
        auto third = s->refresh(0ms);
        auto fourth = s->refresh(0ms);
        QVERIFY(!waitForOrThrow(std::move(third)));
        QVERIFY(!waitForOrThrow(std::move(fourth)));
        QCOMPARE(rig.asked("16"), 2);
    }

    void documentWithoutAppDropsTheRelease() {
        Rig rig;
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        QVERIFY(rig.cache("ov.release.config"));
        // An accepted document without "app" means that there is no release any more. That differs
        // from a failed fetch, which leaves the held release alone.
        rig.config.answerDocument("16", mainWith([](Json& d) { d.erase("app"); }));
        QVERIFY(refreshed(*s, 0ms));
        // The cache entry has to go as well, or the next start would bring the dropped release
        // back.
        QVERIFY(!rig.cache("ov.release.config"));
        QVERIFY(!s->appRelease().platformRelease);
        QCOMPARE(s->need(), UpdateNeed::none);
    }

    // A "min" that is not text fails the whole refresh and changes nothing.
    void badMinFailsTheRefresh() {
        Rig rig;
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        const Json config = s->webConfig();
        // Apart from "min" the document is acceptable, and it carries a new latest and a new
        // configVersion. If parts were applied before the check, one of the comparisons below
        // would show it.
        rig.config.answerDocument("16", mainWith([](Json& d) {
                                      d["app"]["macos"]["min"] = 5;
                                      d["app"]["macos"]["latest"] = "9.0.0";
                                      d["configVersion"] = 413;
                                  }));
        QVERIFY(!refreshed(*s, 0ms));
        // The refresh before this one succeeded, so loaded() speaks for the last attempt and not
        // for whether anything is held.
        QVERIFY(!s->loaded());
        QCOMPARE(s->appRelease().platformRelease->latest, QStringLiteral("1.4.2"));
        JSON_COMPARE(s->webConfig(), config);
        JSON_COMPARE((*rig.cache("ov.release.config"))["app"]["macos"]["latest"], Json("1.4.2"));
        // This call falls within the back-off and makes no request, so the count stays at two: the
        // good document and the refused one.
        QVERIFY(!refreshed(*s, 0ms));
        QCOMPARE(rig.asked("16"), 2);
    }

    void wholeVideoConcurrencyNeedsTheLastFetch() {
        Rig rig;
        // The main document supplies the number; the speed document only decides whether it may be
        // used.
        rig.config.answerDocument("16", mainWith([](Json& d) { d["wholeVideo"] = {{"concurrency", 3}}; }));
        auto s = rig.make();
        // Before any fetch the value is 1, the cautious end.
        QCOMPARE(s->wholeVideoConcurrency(), 1);
        QVERIFY(refreshed(*s));
        QCOMPARE(s->wholeVideoConcurrency(), 3);
        rig.config.answerStatus("16", 503);
        // The 3 is given up as soon as a fetch fails, although the rest of the configuration stays
        // in force.
        QVERIFY(!refreshed(*s, 0ms));
        QCOMPARE(s->wholeVideoConcurrency(), 1);

        // A speed document without "wholeVideo" holds it at 1 too.
        Rig other;
        other.config.answerDocument("16", mainWith([](Json& d) { d["wholeVideo"] = {{"concurrency", 3}}; }));
        Json speed = FakeClientConfig::fixture("103");
        speed.erase("wholeVideo");
        other.config.answerDocument("103", speed);
        auto t = other.make();
        QVERIFY(refreshed(*t));
        QCOMPARE(t->wholeVideoConcurrency(), 1);
    }

    void upgradeDemandIsSticky() {
        Rig rig;
        // 1.4.0 is below the latest, 1.4.2, so the release still has something to offer and fixFor
        // finds an entry for this failure.
        auto s = rig.make(QStringLiteral("1.4.0"));
        QVERIFY(refreshed(*s));
        QVERIFY(s->fixFor(QStringLiteral("audio_extraction_failed"), QStringLiteral("local")));
        QSignalSpy changed(s.get(), &ReleaseService::changed);
        // The demand takes effect at once, without a fetch, and tells listeners exactly once.
        s->upgradeRequired(QStringLiteral("1.5.0"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s->need(), UpdateNeed::required);
        QCOMPARE(s->minVersion(), std::optional<QString>(QStringLiteral("1.5.0")));
        // The latest is now the version already running, so the document alone would ask for
        // nothing. The demand must outlive that answer, while fixFor no longer has a newer release
        // to point to.
        rig.config.answerDocument("16", mainWith([](Json& d) { d["app"]["macos"]["latest"] = "1.4.0"; }));
        QVERIFY(refreshed(*s, 0ms));
        QCOMPARE(s->need(), UpdateNeed::required);
        QVERIFY(!s->fixFor(QStringLiteral("audio_extraction_failed"), QStringLiteral("local")));
    }

    // Only one to six digits and nothing else read as a revision. Leading zeros are allowed, so
    // "000042" is 42, while "1234567" is refused for its length alone.
    void revisionHeaderValues_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("reads");
        QTest::newRow("seven digits") << "1234567" << false;
        QTest::newRow("a letter") << "12a" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("a sign") << "+42" << false;
        QTest::newRow("a space") << "42 " << false;
        QTest::newRow("six digits") << "000042" << true;
        QTest::newRow("one digit") << "7" << true;
    }
    void revisionHeaderValues() {
        QFETCH(QString, value);
        QFETCH(bool, reads);
        Rig rig;
        auto s = rig.make();
        s->noteRevision(value);
        // A readable value sets one timer and does not fetch yet; an unreadable one leaves the
        // clock without any.
        QCOMPARE(rig.clock.pending(), reads ? 1 : 0);
        if (!reads)
            return;
        rig.clock.advance(100ms);
        // Advancing the clock only starts the read. The answer comes over a real connection, so
        // the test has to wait for it.
        QTRY_VERIFY(!s->hintPending());
        QCOMPARE(s->notedRevision(), std::optional<int>(value.toInt()));
        // A hint reads just the speed document, not the whole set.
        QCOMPARE(rig.config.schemasAsked(), QStringList{"103"});
    }

    // A hint while another is pending, or within the cool-down, is dropped.
    void revisionHintsArePaced() {
        Rig rig;
        auto s = rig.make();
        s->noteRevision(QStringLiteral("42"));
        s->noteRevision(QStringLiteral("42"));
        // The first hint wins: 43 neither replaces the pending 42 nor queues behind it, as the
        // noted revision below shows.
        s->noteRevision(QStringLiteral("43"));
        QCOMPARE(rig.clock.pending(), 1);
        rig.clock.advance(100ms);
        QTRY_VERIFY(!s->hintPending());
        QCOMPARE(s->notedRevision(), std::optional<int>(42));
        QCOMPARE(rig.asked("103"), 1);
        // The same revision again is no news.
        rig.clock.advance(20s);
        s->noteRevision(QStringLiteral("42"));
        QCOMPARE(rig.clock.pending(), 0);
        // A different revision outside the cool-down sets a timer again, and its read is the
        // second one.
        s->noteRevision(QStringLiteral("44"));
        QCOMPARE(rig.clock.pending(), 1);
        rig.clock.advance(100ms);
        QTRY_VERIFY(!s->hintPending());
        QCOMPARE(s->notedRevision(), std::optional<int>(44));
        QCOMPARE(rig.asked("103"), 2);
    }

    // After an accepted read hints rest 10 s; after a refused one the
    // back-off, which is longer.
    void hintCoolDown_data() {
        // 200 leaves the source's normal answer in place; any other status replaces it.
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("coolDownMs");
        QTest::newRow("accepted") << 200 << 10000;
        QTest::newRow("refused") << 503 << 30000;
    }
    void hintCoolDown() {
        QFETCH(int, status);
        QFETCH(int, coolDownMs);
        Rig rig;
        if (status != 200)
            rig.config.answerStatus("103", status);
        auto s = rig.make();
        s->noteRevision(QStringLiteral("5"));
        rig.clock.advance(100ms);
        QTRY_VERIFY(!s->hintPending());
        // A revision is noted only once its document has been accepted, so a refused read does not
        // count as having seen it.
        QCOMPARE(s->notedRevision().has_value(), status == 200);
        // The clock stands still while the answer is awaited, so the cool-down runs from this
        // reading: 9999 or 29999 ms are too early, and one more millisecond is enough.
        rig.clock.advance(std::chrono::milliseconds(coolDownMs - 1));
        // A different number from the first hint, so that only the cool-down can drop it and not
        // the rule about repeated revisions.
        s->noteRevision(QStringLiteral("6"));
        QCOMPARE(rig.clock.pending(), 0);
        rig.clock.advance(1ms);
        s->noteRevision(QStringLiteral("6"));
        QCOMPARE(rig.clock.pending(), 1);
    }

    // The hint is always 20 and the header varies; the higher of the two is noted. A header of 17
    // leaves 20, and 31 raises it to 31. A header that does not read as a revision counts as
    // missing.
    void hintedRevisionAgainstTheHeader_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("noted");
        QTest::newRow("older header keeps the hint") << QByteArray("17") << 20;
        QTest::newRow("no header") << QByteArray() << 20;
        QTest::newRow("newer header") << QByteArray("31") << 31;
        QTest::newRow("malformed header") << QByteArray("1234567") << 20;
    }
    void hintedRevisionAgainstTheHeader() {
        QFETCH(QByteArray, header);
        QFETCH(int, noted);
        Rig rig;
        // This is the revision header the source sends with its answer, as opposed to the hint
        // given to the service below.
        rig.config.setRevision("103", header);
        auto s = rig.make();
        s->noteRevision(QStringLiteral("20"));
        rig.clock.advance(100ms);
        QTRY_VERIFY(!s->hintPending());
        QCOMPARE(s->notedRevision(), std::optional<int>(noted));
    }

    void watchPrefetchFollowsTheSpeedDocument() {
        Rig rig;
        Json speed = FakeClientConfig::fixture("103");
        // The main document still carries its own prefetch values, so this shows which of the two
        // documents decides.
        speed.erase("watchPrefetch");
        rig.config.answerDocument("103", speed);
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        // The values are parsed and kept with the release, but the service withholds them because
        // the speed document left them out. The cache omits them too, so a restart does not bring
        // them back.
        QVERIFY(s->appRelease().watchPrefetch);
        QVERIFY(!s->watchPrefetch());
        QVERIFY(!(*rig.cache("ov.web.config")).contains("watchPrefetch"));

        // Present, even invalid, counts; every read is a new object.
        QVERIFY(s->applySpeedDocument(FakeClientConfig::fixture("103"), {}, std::nullopt));
        auto first = s->watchPrefetch();
        QVERIFY(first);
        // Changing the first object must not show in the second, so callers each keep their own
        // record of finished windows.
        first->windowDone(9000);
        const auto second = s->watchPrefetch();
        QVERIFY(second && second->recent().empty());
    }

    void speedDocumentNeedsAnIntegerVersion_data() {
        QTest::addColumn<Json>("version");
        // The number is whole in value but stored as a floating-point one, and only an integer
        // type is accepted.
        QTest::newRow("3.0") << Json(3.0);
        // A null in this column stands for a missing key, not for a key holding null.
        QTest::newRow("absent") << Json();
        QTest::newRow("text") << Json("3");
    }
    void speedDocumentNeedsAnIntegerVersion() {
        QFETCH(Json, version);
        Rig rig;
        auto s = rig.make();
        // This accepted document sets up both omissions first. A refused one that has the two
        // sections must not undo them.
        Json omitting = FakeClientConfig::fixture("103");
        omitting.erase("watchPrefetch");
        omitting.erase("wholeVideo");
        QVERIFY(s->applySpeedDocument(omitting, {}, std::nullopt));
        const WebSpeedPolicy held = s->speed();
        Json speed = FakeClientConfig::fixture("103");
        // The fixture says 750, so a policy taken from the refused document would differ from the
        // held one.
        speed["runtime"]["app"]["boundaryAheadWaitMs"] = 900;
        speed.erase("configVersion");
        if (!version.is_null())
            speed["configVersion"] = version;
        // The revision "9" is readable, yet it is not noted, because the document it belongs to
        // was refused.
        QVERIFY(!s->applySpeedDocument(speed, "9", std::nullopt));
        QVERIFY(s->speed() == held);
        QVERIFY(!s->notedRevision());
        // Both omission flags stayed set.
        s->applyMainDocument(FakeClientConfig::fixture("16"));
        QVERIFY(!s->watchPrefetch());
    }

    void siteAdaptationSection() {
        Rig rig;
        auto s = rig.make();
        // Sections are handed over directly here, without a refresh, so each step depends only on
        // the document given to it.
        s->applySectionDocument("89", FakeClientConfig::fixture("89"));
        const SiteAdaptPolicy delivered = s->siteAdapt();
        QVERIFY(!(delivered == SiteAdaptPolicy::defaults()));
        const auto cached = rig.cache("ov.sites.config");
        QVERIFY(cached && (*cached)["schema"] == Json("89"));

        // 32769 bytes of otherwise valid JSON: nothing changes.
        Json big = FakeClientConfig::fixture("89");
        // One byte over 32 KiB, reached by lengthening a list of the section and not by breaking
        // its form.
        padTo(big["appSites"], big["appSites"]["strictSites"]["add"], 32769);
        // Proves that the section parses, which leaves its size as the only ground for refusal.
        QVERIFY(SiteAdaptPolicy::parse(big["appSites"]));
        s->applySectionDocument("89", big);
        QVERIFY(s->siteAdapt() == delivered);
        JSON_COMPARE(rig.cache("ov.sites.config"), cached);

        // A document without the section withdraws it: the defaults return and the entry is
        // removed. A refused section, as above, keeps what was held.
        s->applySectionDocument("89", Json{{"configVersion", 413}});
        QVERIFY(s->siteAdapt() == SiteAdaptPolicy::defaults());
        QVERIFY(!rig.cache("ov.sites.config"));
    }

    void mseCaptureSection() {
        Rig rig;
        auto s = rig.make();
        // The worker lists are taken out of "83" on their own, in the form in which
        // applyPresetsDocument expects them.
        const Json workers = mseWorkerSitesOf(FakeClientConfig::fixture("83")["mseCapture"]);
        s->applyPresetsDocument(FakeClientConfig::fixture("25"), workers);
        const Json held = s->mseCapture();
        JSON_COMPARE(held["workerSites"], workers["workerSites"]);

        // 16385 bytes with the lists: the previous value stays, and is cached.
        Json doc = FakeClientConfig::fixture("25");
        // The limit applies to the joined value, so the padding is measured with the lists
        // included. The probe has an empty padding already counted, and every "x" then adds one
        // byte, which gives exactly 16385, one above 16 KiB.
        Json probe = withMseWorkerSites(doc["mseCapture"], workers);
        probe["padding"] = "";
        doc["mseCapture"]["padding"] = std::string(16385 - compactJsonSize(probe), 'x');
        JSON_COMPARE(compactJsonSize(withMseWorkerSites(doc["mseCapture"], workers)), std::size_t(16385));
        // The extra key makes the buffer policy invalid, to show that capture and buffer are
        // judged separately: the capture stays cached while the buffer leaves the entry.
        doc["mseBuffer"]["extra"] = 1;
        s->applyPresetsDocument(doc, workers);
        JSON_COMPARE(s->mseCapture(), held);
        const auto cached = rig.cache("ov.mse.config");
        JSON_COMPARE((*cached)["mseCapture"], held);
        QVERIFY(!cached->contains("mseBuffer"));

        // A text capture is held to the same limit.
        s->applyPresetsDocument(Json{{"mseCapture", std::string(16385, 'x')}}, Json::object());
        JSON_COMPARE(s->mseCapture(), held);

        // A worker answer without lists adds none; only a failed one carries
        // the held lists over.
        s->applyPresetsDocument(FakeClientConfig::fixture("25"), Json::object());
        JSON_COMPARE(s->mseCapture(), FakeClientConfig::fixture("25")["mseCapture"]);
        // This capture names no lists itself, so those found afterwards were carried over from the
        // previous value.
        s->applyPresetsDocument(Json{{"mseCapture", {{"enabled", false}}}}, std::nullopt);
        JSON_COMPARE(s->mseCapture()["workerSites"], FakeClientConfig::fixture("25")["mseCapture"]["workerSites"]);
        // No capture and no lists clears it.
        s->applyPresetsDocument(Json::object(), Json::object());
        QVERIFY(s->mseCapture().is_null());
        QCOMPARE(s->captionPresets(), builtInCaptionPresets());
    }

    void workerSitesFetch() {
        Rig rig;
        // A valid answer without worker lists, which is not a failure.
        rig.config.answerDocument("83", Json{{"configVersion", 1}});
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        JSON_COMPARE(s->mseCapture(), FakeClientConfig::fixture("25")["mseCapture"]);
        rig.config.restore("83");
        QVERIFY(refreshed(*s, 0ms));
        const Json delivered = s->mseCapture();
        // A failed section leaves the refresh as a whole successful, and the lists delivered
        // before stay joined to the capture.
        rig.config.answerStatus("83", 500);
        QVERIFY(refreshed(*s, 0ms));
        JSON_COMPARE(s->mseCapture(), delivered);
    }

    void captionCaptureSection() {
        Rig rig;
        auto s = rig.make();
        s->applySectionDocument("51", FakeClientConfig::fixture("51"));
        const Json held = s->captionCapture();
        QVERIFY(held.is_object());
        // A list where an object is needed is refused, and the held value stays.
        s->applySectionDocument("51", Json{{"captionCapture", Json::array({1})}});
        JSON_COMPARE(s->captionCapture(), held);
        // The wrapping {"padding":""} takes 14 bytes, so the section measures 32782 in all.
        s->applySectionDocument("51", Json{{"captionCapture", {{"padding", std::string(32768, 'x')}}}});
        JSON_COMPARE(s->captionCapture(), held);
        // A missing section clears the value, unlike the two refused ones before it.
        s->applySectionDocument("51", Json{{"configVersion", 1}});
        QVERIFY(s->captionCapture().is_null());
        // The entry stays with an explicit null, whereas the site entry is removed when its
        // section is withdrawn.
        const auto cached = rig.cache("ov.caption.capture");
        QVERIFY(cached && cached->contains("captionCapture") && (*cached)["captionCapture"].is_null());
    }

    // Three documents build one switch set; each removes only its own keys.
    void switchesAcrossDocuments() {
        Rig rig;
        auto s = rig.make();
        // Applied one by one so that the keys each document owns can be told apart.
        s->applyMainDocument(FakeClientConfig::fixture("16"));
        s->applySectionDocument("28", FakeClientConfig::fixture("28"));
        s->applySectionDocument("52", FakeClientConfig::fixture("52"));
        QCOMPARE(s->switchValues().size(), std::size_t(5));
        QVERIFY(s->siteSwitches().drmGuard);
        // "28" owns trackCoverage and drmGuard. Leaving them out removes those two and must not
        // touch the switches from "16" and "52".
        s->applySectionDocument("28", Json{{"configVersion", 2}});
        QVERIFY(!s->switchValues().contains("trackCoverage"));
        QVERIFY(!s->switchValues().contains("drmGuard"));
        QVERIFY(s->switchValues().contains("sites"));
        QVERIFY(s->switchValues().contains("sourceChain"));
        // The parsed switches follow the raw set at once, so drmGuard falls back to off.
        QVERIFY(!s->siteSwitches().drmGuard);
        const auto cached = rig.cache("ov.switches.config");
        // Three switches remain out of five, and the "src" stamp is the fourth key.
        QCOMPARE(cached->size(), std::size_t(4));
        QVERIFY(cached->contains("siteCaptionHide"));
        // A null section is a section.
        s->applySectionDocument("28", Json{{"drmGuard", nullptr}});
        QVERIFY(s->switchValues().contains("drmGuard"));
    }

    void lateAndDemoValues() {
        Rig rig;
        auto s = rig.make();
        s->applyMainDocument(FakeClientConfig::fixture("16"));
        // Before "59": the main document's own late keys are dropped.
        QVERIFY(!s->webConfig()["runtime"]["app"].contains("gatewayBlockKiB"));
        // The late values are merged into the held configuration, so the main document has to be
        // applied first.
        s->applySectionDocument("59", FakeClientConfig::fixture("59"));
        JSON_COMPARE(s->webConfig()["runtime"]["source"]["fragmentJumpMs"], Json(400));
        // The cache keeps late values in a group of their own rather than inside the runtime
        // section.
        JSON_COMPARE((*rig.cache("ov.web.config"))["lateSource"], Json({{"fragmentCursor", 0}, {"fragmentJumpMs", 400}}));
        // The fractional value is dropped and not rounded to 4000.
        s->applySectionDocument("80", Json{{"runtime", {{"app", {{"demoSlowMs", 4000.5}}}}}});
        QVERIFY(!s->demoSlowMs());
        QVERIFY(!(*rig.cache("ov.web.config")).contains("demoSlowMs"));
    }

    // Each distinct app-web outcome is reported once.
    void appWebOutcomesOnce() {
        Rig rig;
        auto s = rig.make();
        // The same invalid document is applied twice: the first is reported along with its reason,
        // the second would repeat that outcome.
        const Json invalid = mainWith([](Json& d) { d["appWeb"] = {{"rollback", "all"}}; });
        s->applyMainDocument(invalid);
        s->applyMainDocument(invalid);
        QCOMPARE(rig.appWeb.size(), 1);
        JSON_COMPARE(rig.appWeb[0]["outcome"], Json("invalid"));
        QVERIFY(rig.appWeb[0].contains("reason"));
        // Default after default: nothing.
        const Json plain = mainWith([](Json& d) { d.erase("appWeb"); });
        // Even the step from invalid to the default is silent, so the count stays at one. No
        // policy is in force, so no entry may be cached either.
        s->applyMainDocument(plain);
        s->applyMainDocument(plain);
        QCOMPARE(rig.appWeb.size(), 1);
        QVERIFY(!rig.cache("ov.appWeb.config"));
    }

    // The MSE buffer policy of schema "25" is held and cached only when it
    // passes its check, and a restart restores only a policy that does.
    void mseBufferPolicy_data() {
        QTest::addColumn<Json>("buffer");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("unmetered");
        QTest::addColumn<int>("metered");
        QTest::addColumn<bool>("hold");
        // The numbers after the flag are what the service must then hold. A refused policy always
        // gives the built-in values of 120 s, 53 s and no hold.
        QTest::newRow("delivered") << Json{{"unmeteredSec", 150}, {"meteredSec", 60}, {"mmsHold", true}}
                                   << true << 150 << 60 << true;
        // A missing key takes its built-in value, so 30 metered seconds go with 120 unmetered
        // ones.
        QTest::newRow("metered only") << Json{{"meteredSec", 30}} << true << 120 << 30 << false;
        // 40 unmetered seconds are fewer than 60 metered ones. The whole policy is refused, not
        // just the odd value, so neither number survives.
        QTest::newRow("fewer unmetered than metered")
            << Json{{"unmeteredSec", 40}, {"meteredSec", 60}} << false << 120 << 53 << false;
        QTest::newRow("hold as a number") << Json{{"mmsHold", 1}} << false << 120 << 53 << false;
        QTest::newRow("real seconds") << Json{{"unmeteredSec", 150.0}} << false << 120 << 53 << false;
        QTest::newRow("unknown key") << Json{{"unmeteredSec", 150}, {"extra", 1}} << false << 120 << 53
                                     << false;
        QTest::newRow("a list") << Json::array({150, 60}) << false << 120 << 53 << false;
    }
    void mseBufferPolicy() {
        QFETCH(Json, buffer);
        QFETCH(bool, kept);
        QFETCH(int, unmetered);
        QFETCH(int, metered);
        QFETCH(bool, hold);
        const MseBufferPolicy expected{unmetered, metered, hold};
        Rig rig;
        Json doc = FakeClientConfig::fixture("25");
        doc["mseBuffer"] = buffer;
        rig.config.answerDocument("25", doc);
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        QVERIFY(s->mseBuffer() == expected);
        const auto cached = rig.cache("ov.mse.config");
        QVERIFY(cached);
        // A refused policy is left out of the entry, but the entry itself is still written for the
        // capture.
        QCOMPARE(cached->contains("mseBuffer"), kept);
        if (kept)
            JSON_COMPARE((*cached)["mseBuffer"], buffer);
        // The new store below knows only what is in the file, so pending changes have to be
        // written first.
        QVERIFY(rig.prefs->flush());

        // A cache that carries a faulty policy is not believed either.
        Json planted = *cached;
        // Starting from the real entry keeps its "src" stamp, so the restore gets as far as
        // checking the policy instead of skipping the entry as foreign.
        planted["mseBuffer"] = buffer;
        rig.prefs = std::make_unique<PreferencesStore>(rig.dir.filePath("prefs.json"));
        rig.prefs->setString("ov.mse.config", QString::fromStdString(planted.dump()));
        // A newly built service without a refresh: what it holds can only come from the cache.
        QVERIFY(rig.make()->mseBuffer() == expected);
    }

    // A main document whose runtime section, or one of its late groups, is
    // present but null keeps it as delivered after the late values of "59".
    void nullRuntimeGroupsStay_data() {
        // "59" delivers values for the app and source groups, so these rows cover a missing place
        // to put them at each level.
        QTest::addColumn<Json>("runtime");
        QTest::newRow("runtime null") << Json();
        QTest::newRow("app null") << Json{{"app", nullptr}, {"session", {{"extractEarly", 0}}}};
        QTest::newRow("source null") << Json{{"source", nullptr}};
    }
    void nullRuntimeGroupsStay() {
        QFETCH(Json, runtime);
        Rig rig;
        rig.config.answerDocument("16", mainWith([&](Json& d) { d["runtime"] = runtime; }));
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        // The merge must not turn a null into an object to make room for its values; the section
        // stays exactly as delivered.
        JSON_COMPARE(s->webConfig()["runtime"], runtime);
        // The late values are still cached even where they could not be merged.
        JSON_COMPARE((*rig.cache("ov.web.config"))["lateSource"],
                     Json({{"fragmentCursor", 0}, {"fragmentJumpMs", 400}}));
        QVERIFY(rig.prefs->flush());

        rig.prefs = std::make_unique<PreferencesStore>(rig.dir.filePath("prefs.json"));
        // The merge is done again at construction, and the null has to survive that as well.
        JSON_COMPARE(rig.make()->webConfig()["runtime"], runtime);
    }

    // A second service over the same preferences file restores what the
    // first one cached; another origin's entries are never applied.
    void restoreAtConstruction() {
        Rig rig;
        // Planted to show that an entry under this key is gone once services have been built on
        // the store.
        rig.prefs->setString("ov.protected.config", "{}");
        auto s = rig.make();
        QVERIFY(refreshed(*s));
        const Json held = heldOf(*s);
        QVERIFY(rig.prefs->flush());

        rig.prefs = std::make_unique<PreferencesStore>(rig.dir.filePath("prefs.json"));
        // The first service set this for the whole process. Without the reset the check further
        // down would pass even if nothing had been restored.
        setDeliveredAppWeb(AppWebPolicy());
        auto again = rig.make();
        JSON_COMPARE(heldOf(*again), held);
        QVERIFY(!rig.prefs->contains("ov.protected.config"));
        // The release is restored and so is the need that follows from it, but no fetch has
        // succeeded yet: loaded() is false and the concurrency stays at 1.
        QCOMPARE(again->need(), UpdateNeed::optional);
        QVERIFY(!again->loaded());
        QCOMPARE(again->wholeVideoConcurrency(), 1);
        QVERIFY(again->watchPrefetch());
        QVERIFY(!deliveredAppWeb().isDefault());
        // Presets are not cached: the built-in ones until schema "25" answers.
        QCOMPARE(again->captionPresets(), builtInCaptionPresets());

        // The same store with a different address: the "src" of each entry no longer matches, so
        // the service starts out empty.
        auto elsewhere = rig.make(QStringLiteral("1.2.0"), QUrl("http://127.0.0.1:1/downloads/client-config.json"));
        QVERIFY(elsewhere->webConfig().empty());
        QVERIFY(elsewhere->speed() == WebSpeedPolicy());
        QVERIFY(!elsewhere->appRelease().platformRelease);
        QVERIFY(!elsewhere->watchPrefetch());
        QVERIFY(elsewhere->switchValues().empty());
        QVERIFY(elsewhere->mseCapture().is_null());
        // Building a service without a matching entry puts the shared policy back to its default,
        // replacing what the previous one had restored.
        QVERIFY(deliveredAppWeb().isDefault());
    }

    // A damaged entry is dropped whole: the service holds what it holds
    // without that entry.
    void damagedCacheEntries_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        // For entries that are valid JSON; broken or bare text is added as a row directly, as it
        // has no value to dump.
        auto row = [](const char* name, const char* key, Json entry) {
            QTest::newRow(name) << QString::fromLatin1(key) << QString::fromStdString(entry.dump());
        };
        // Only "min" is wrong here. The 9.0.0 would show up in the comparison if the rest were
        // restored.
        Json release = Json{{"app", {{"macos", {{"latest", "9.0.0"}, {"url", "https://a.example/x"}, {"min", 5}}}}}};
        row("release with a numeric min", "ov.release.config", release);
        QTest::newRow("release not JSON") << "ov.release.config" << "{\"src\":";
        QTest::newRow("release a list") << "ov.release.config" << "[]";
        QTest::newRow("release a number") << "ov.release.config" << "12";
        row("web config with a text demoSlowMs", "ov.web.config", Json{{"configVersion", 3}, {"demoSlowMs", "9"}});
        row("web config with a real demoSlowMs", "ov.web.config", Json{{"configVersion", 3}, {"demoSlowMs", 9.5}});
        row("web config with a late text", "ov.web.config",
            Json{{"configVersion", 3}, {"lateGateway", {{"gatewayBlockKiB", "big"}}}});
        row("web config with a late list", "ov.web.config", Json{{"configVersion", 3}, {"lateSource", Json::array()}});
        // A single bad group costs the whole entry, so the configuration version beside it is not
        // restored either.
        row("web config with a bad prefetch", "ov.web.config",
            Json{{"configVersion", 3}, {"watchPrefetch", {{"maxLeadSec", 99}, {"marginSec", 1}}}});
        row("web config with a list speed", "ov.web.config", Json{{"configVersion", 3}, {"speed", Json::array()}});
        // The entry names the schema it was made from, and only "89" is accepted.
        row("sites of another schema", "ov.sites.config", Json{{"schema", "88"}, {"appSites", nullptr}});
        row("sites refused", "ov.sites.config", Json{{"schema", "89"}, {"appSites", {{"sites", 1}}}});
        row("capture a list", "ov.caption.capture", Json{{"captionCapture", Json::array()}});
        row("capture too large", "ov.caption.capture",
            Json{{"captionCapture", {{"padding", std::string(32768, 'x')}}}});
        row("mse text too large", "ov.mse.config", Json{{"mseCapture", std::string(16385, 'x')}});
        row("app web refused", "ov.appWeb.config", Json{{"appWeb", "off"}});
        row("ad rules refused", "ov.adRules.config", Json{{"appAdRules", {{"unknown", 1}}}});
    }
    void damagedCacheEntries() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        Rig rig;
        auto s = rig.make();
        // Fills every cache entry properly, so that the one damaged below is the only difference.
        QVERIFY(refreshed(*s));
        // The service is ended before its entries are altered.
        s.reset();
        // Stamped with the rig's own address, so only the damage counts.
        Json entry = Json::parse(text.toStdString(), nullptr, false);
        if (entry.is_object() && !entry.contains("src"))
            entry["src"] = rig.config.sourceUrl().toString().toStdString();
        rig.prefs->setString(key, entry.is_discarded() ? text : QString::fromStdString(entry.dump()));
        // Both are shared by the process and still hold what the refresh delivered; after the
        // reset only a restore can change them.
        setDeliveredAppWeb(AppWebPolicy());
        setDeliveredAdRules(AdRules());
        const Json damaged = heldOf(*rig.make());

        // The comparison value: the same store with the entry missing altogether. Equal results
        // mean that nothing of the damaged entry got through.
        rig.prefs->remove(key);
        setDeliveredAppWeb(AppWebPolicy());
        setDeliveredAdRules(AdRules());
        const Json without = heldOf(*rig.make());
        // Compared as text so that a failure prints both sides.
        QCOMPARE(QString::fromStdString(damaged.dump()), QString::fromStdString(without.dump()));
    }

    // The switch entry keeps only the five switch keys.
    void switchEntryKeepsOnlySwitchKeys() {
        Rig rig;
        // A whole document is planted as the entry. At the very least its "src" stamp is no switch
        // and must not turn up among the values.
        Json entry = FakeClientConfig::fixture("28");
        entry["src"] = rig.config.sourceUrl().toString().toStdString();
        rig.prefs->setString("ov.switches.config", QString::fromStdString(entry.dump()));
        auto s = rig.make();
        JSON_COMPARE(s->switchValues(), Json({{"trackCoverage", entry["trackCoverage"]}, {"drmGuard", entry["drmGuard"]}}));
    }
};

// The class with Q_OBJECT stands in a source file, so the code moc generates for it has to be
// included here, after the class is complete.
OV_TEST_MAIN(TestReleaseService)
#include "test_release_service.moc"
