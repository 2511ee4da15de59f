// The release part of the client configuration: the strict parser with its
// three failing types, version order, update need, failure fixes, due
// announcements, and the optional-update prompt's pacing over a real
// preferences file on a fake clock.

#include "app/core/app_release.h"
#include "app/core/base/value_errors.h"
#include "app/core/release_prompts.h"
#include "app/core/store/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QTemporaryDir>

using namespace orvelle;
using nlohmann::ordered_json;

namespace {

// Addresses inside the raw documents below write their slashes as "\/"
// (JSON reads it as "/"): moc takes "//" inside a raw string for a comment
// and then misses the test class.
ordered_json doc(const char* text) { return ordered_json::parse(text); }

// Fixes the platform to macos for the tests below. The last argument is false here; the windows
// case in notesAndSharedEntries shows what it changes.
AppRelease parseMac(const ordered_json& document) {
    return AppRelease::parse(document, QStringLiteral("macos"), false);
}

// A document whose "app" holds the given announcement list.
ordered_json withAnnouncements(const char* list) {
    // Indexing with a missing key creates it, and a null value turns into an object when indexed
    // by name, so app does not have to be built first.
    ordered_json d = ordered_json::object();
    d["app"]["announcements"] = ordered_json::parse(list);
    return d;
}

// A fixed moment keeps the end dates and snooze times in the tests independent of the day they
// run.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1700000000000LL, Qt::UTC);

}  // namespace

// Parsing is checked first, then the decisions made from parsed values, and last ReleasePrompts,
// which joins those decisions with state kept in a preferences file. The last tests use a fake
// clock and a temporary directory of their own, so no test depends on the order of the slots or on
// real time.
class TestReleaseDocument : public QObject {
    Q_OBJECT
private slots:
    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        // As texts, 10 would sort before 9 and the newer version would lose.
        QTest::newRow("a piece is a number, not a text") << "1.10.0" << "1.9.9" << 1;
        QTest::newRow("missing piece is 0") << "1.2" << "1.2.0" << 0;
        QTest::newRow("build after + ignored") << "1.2.3+45" << "1.2.3" << 0;
        // The piece 3-beta is not a number as a whole, so it counts as 0 and not as 3. The version
        // equals 1.2.0 and is therefore below 1.2.3.
        QTest::newRow("non-number piece is 0") << "1.2.3-beta" << "1.2.0" << 0;
        QTest::newRow("fourth piece ignored") << "1.2.3.9" << "1.2.3" << 0;
        QTest::newRow("first difference decides") << "2.0.0" << "10.0.0" << -1;
        // The piece does not fit 64 bits and drops to 0, so it ranks below 1.0.0 instead of above
        // everything. The next row uses the largest value that still fits.
        QTest::newRow("piece past 64 bits is 0") << "99999999999999999999.0.0" << "0.0.0" << 0;
        QTest::newRow("largest 64-bit piece still counts") << "9223372036854775807" << "9223372036854775806" << 1;
        QTest::newRow("empty texts") << "" << "0.0.0" << 0;
    }
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(compareVersions(a, b), order);
        // Swapping the sides has to flip the sign, which catches a comparison that treats its two
        // arguments differently, for example when one has fewer pieces.
        QCOMPARE(compareVersions(b, a), -order);
    }

    void platformReleaseAndNeed_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("hasRelease");
        QTest::addColumn<int>("need");
        // The rows below walk up through this entry: 1.9.9 is under min and must update, 2.0.0
        // meets min but is under latest, and 2.1.0 needs nothing.
        const QByteArray entry = R"({"app":{"macos":{"latest":"2.1.0","min":"2.0.0","url":"https:\/\/x/dl"}}})";
        QTest::newRow("below min") << entry << "1.9.9" << true << int(UpdateNeed::required);
        QTest::newRow("below latest") << entry << "2.0.0" << true << int(UpdateNeed::optional);
        QTest::newRow("at latest") << entry << "2.1.0" << true << int(UpdateNeed::none);
        // Without a min no update is ever forced, however old the running version is.
        QTest::newRow("null min")
            << QByteArray(R"({"app":{"macos":{"latest":"2.1.0","min":null,"url":"https:\/\/x"}}})") << "1.0.0"
            << true << int(UpdateNeed::optional);
        // An address that is not https voids the whole entry, so its min of 9.0.0 cannot force an
        // update that has nowhere to go.
        QTest::newRow("http url gives no release")
            << QByteArray(R"({"app":{"macos":{"latest":"9.0.0","min":"9.0.0","url":"http:\/\/x"}}})") << "1.0.0"
            << false << int(UpdateNeed::none);
        QTest::newRow("latest not text") << QByteArray(R"({"app":{"macos":{"latest":2,"url":"https:\/\/x"}}})")
                                         << "1.0.0" << false << int(UpdateNeed::none);
        QTest::newRow("another platform's entry")
            << QByteArray(R"({"app":{"windows":{"latest":"9.0.0","url":"https:\/\/x"}}})") << "1.0.0" << false
            << int(UpdateNeed::none);
        QTest::newRow("app not an object") << QByteArray(R"({"app":[1]})") << "1.0.0" << false
                                           << int(UpdateNeed::none);
        QTest::newRow("not an object at all") << QByteArray("[]") << "1.0.0" << false << int(UpdateNeed::none);
    }
    void platformReleaseAndNeed() {
        QFETCH(QByteArray, document);
        QFETCH(QString, version);
        QFETCH(bool, hasRelease);
        QFETCH(int, need);
        const AppRelease release = parseMac(ordered_json::parse(document.toStdString()));
        QCOMPARE(release.platformRelease.has_value(), hasRelease);
        // A missing release is passed straight on as an empty optional, and the need is then none.
        // The enum is compared as int to match the column.
        QCOMPARE(int(updateNeed(version, release.platformRelease)), need);
    }

    // Only three wrong types fail the document; the same values where the
    // parser never reads them do not.
    void failingTypes_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("fails");
        // A null min is fine, as the table above shows; a number there throws instead of being
        // ignored.
        QTest::newRow("platform min a number")
            << QByteArray(R"({"app":{"macos":{"latest":"2.1.0","url":"https:\/\/x","min":2}}})") << true;
        QTest::newRow("announcement minVer a number")
            << QByteArray(R"({"app":{"announcements":[{"id":"a","text":{"en":"x"},"minVer":2}]}})") << true;
        QTest::newRow("announcement maxVer a list")
            << QByteArray(R"({"app":{"announcements":[{"id":"a","text":{"en":"x"},"maxVer":[]}]}})") << true;
        // The address is judged before min is read. The http address has already refused the
        // entry, so the bad min is never reached.
        QTest::newRow("min of a refused entry")
            << QByteArray(R"({"app":{"macos":{"latest":"2.1.0","url":"http:\/\/x","min":2}}})") << false;
        // An announcement without any text is dropped before its minVer is looked at, so the
        // number does no harm.
        QTest::newRow("minVer of an announcement without texts")
            << QByteArray(R"({"app":{"announcements":[{"id":"a","text":{},"minVer":2}]}})") << false;
        QTest::newRow("wrong types elsewhere")
            << QByteArray(R"({"wholeVideo":"x","watchPrefetch":1,"app":{"notes":[1],"updateFixes":{},
                "announcements":[{"id":1},{"id":"b","text":"t"},3],"macos":{"latest":"1","url":"https:\/\/x",
                "zip":7,"apk":"y"}}})")
            << false;
    }
    void failingTypes() {
        QFETCH(QByteArray, document);
        QFETCH(bool, fails);
        // Parsing the JSON text stays outside the throwing check, so a syntax error in a row
        // cannot pass for the expected type error.
        const ordered_json d = ordered_json::parse(document.toStdString());
        if (fails)
            QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseMac(d));
        else
            parseMac(d);
    }

    void tunables_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("concurrency");
        QTest::addColumn<bool>("prefetch");
        // With nothing given, concurrency is 1 and there is no prefetch. Every refused value below
        // falls back to these same defaults.
        QTest::newRow("absent") << QByteArray("{}") << 1 << false;
        QTest::newRow("two, with a prefetch")
            << QByteArray(R"({"wholeVideo":{"concurrency":2},"watchPrefetch":{"maxLeadSec":25,"marginSec":5}})")
            << 2 << true;
        QTest::newRow("four") << QByteArray(R"({"wholeVideo":{"concurrency":4}})") << 4 << false;
        // The object must hold concurrency and nothing else: one further member voids it, so the
        // good value 2 is not used either.
        QTest::newRow("a second member") << QByteArray(R"({"wholeVideo":{"concurrency":2,"x":1}})") << 1 << false;
        QTest::newRow("five") << QByteArray(R"({"wholeVideo":{"concurrency":5}})") << 1 << false;
        // JSON text with a decimal point parses as a floating-point value, and only an integer is
        // accepted, even though 2.0 is whole.
        QTest::newRow("written as a double") << QByteArray(R"({"wholeVideo":{"concurrency":2.0}})") << 1 << false;
        // A lead of 31 is too much where 25 was accepted. The bad prefetch is dropped alone, and
        // the concurrency of 3 beside it is kept.
        QTest::newRow("a bad prefetch")
            << QByteArray(R"({"wholeVideo":{"concurrency":3},"watchPrefetch":{"maxLeadSec":31,"marginSec":5}})")
            << 3 << false;
    }
    void tunables() {
        QFETCH(QByteArray, document);
        QFETCH(int, concurrency);
        QFETCH(bool, prefetch);
        const AppRelease release = parseMac(ordered_json::parse(document.toStdString()));
        QCOMPARE(release.wholeVideoConcurrency, concurrency);
        QCOMPARE(release.watchPrefetch.has_value(), prefetch);
    }

    void announcementFields() {
        const AppRelease release = parseMac(withAnnouncements(R"([
            {"id":"a","text":{"en":"A","ja":3},"platforms":["macos",1],"actionUrl":"https:\/\/x/a",
             "display":"always","endAt":"2030-01-02T03:04:05Z","minVer":null},
            {"id":"b","text":{"en":"B"},"actionUrl":"http:\/\/x/b","endAt":"soon"},
            {"id":"c","text":{}},
            {"text":{"en":"no id"}}
        ])"));
        // Of the four entries, c has no text and the last has no id; both are skipped without
        // failing the document.
        QCOMPARE(release.announcements.size(), std::size_t(2));
        const Announcement& a = release.announcements[0];
        // A text that is not a string is kept in its written form, so the number 3 becomes the
        // text 3. Platform names are treated alike: 1 becomes the text 1.
        QCOMPARE(a.texts, (ReleaseTextMap{{"en", "A"}, {"ja", "3"}}));
        QCOMPARE(a.platforms, (QSet<QString>{"macos", "1"}));
        QCOMPARE(a.actionUrl, std::optional<QString>("https://x/a"));
        // Announcements show once unless display says always; b has no display and is one-shot.
        QVERIFY(!a.oneShot);
        QCOMPARE(a.endAt, std::optional<QDateTime>(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC)));
        QVERIFY(!a.minVer);
        const Announcement& b = release.announcements[1];
        // When no platforms are named, the announcement is meant for ios and android only, so a
        // desktop announcement has to name its platform.
        QCOMPARE(b.platforms, (QSet<QString>{"ios", "android"}));
        // Unlike the address of a platform entry, a refused action address costs only the link;
        // the announcement itself stays.
        QVERIFY(!b.actionUrl);
        QVERIFY(b.oneShot);
        // An end that cannot be read as a time counts as no end, so this announcement does not
        // expire.
        QVERIFY(!b.endAt);
    }

    void announcementText_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        // zh-CN looks for itself, then for zh. The text for zh-TW is no substitute, so English is
        // taken.
        QTest::newRow("no exact, no zh: English") << "zh-CN" << "E";
        QTest::newRow("exact") << "zh-TW" << "T";
        // ja-JP has no exact text, and its language part ja does.
        QTest::newRow("language part") << "ja-JP" << "J";
        QTest::newRow("unknown: English") << "fr" << "E";
    }
    void announcementText() {
        QFETCH(QString, locale);
        QFETCH(QString, text);
        Announcement a;
        a.texts = {{"zh-TW", "T"}, {"ja", "J"}, {"en", "E"}};
        QCOMPARE(a.textFor(locale), text);
        a.texts = {{"ko", "K"}, {"de", "D"}};
        // With neither the language nor English present, the first text in the list is used. de
        // sorts before ko, so getting K shows that the map keeps its written order.
        QCOMPARE(a.textFor(QStringLiteral("fr")), QStringLiteral("K"));
    }

    void dueAnnouncements_data() {
        QTest::addColumn<QByteArray>("announcement");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("due");
        const QByteArray plain = R"({"id":"a","text":{"en":"x"}})";
        QTest::newRow("no platforms: not on macos") << plain << "macos" << "2.0.0" << false;
        QTest::newRow("no platforms: on ios") << plain << "ios" << "2.0.0" << true;
        // Both version limits are inclusive: 2.0.0 is still due under a maxVer of 2.0.0, and it is
        // due from a minVer of 2.0.0 on.
        const QByteArray maxVer = R"({"id":"a","text":{"en":"x"},"platforms":["macos"],"maxVer":"2.0.0"})";
        QTest::newRow("maxVer equal") << maxVer << "macos" << "2.0.0" << true;
        QTest::newRow("above maxVer") << maxVer << "macos" << "2.0.1" << false;
        const QByteArray minVer = R"({"id":"a","text":{"en":"x"},"platforms":["macos"],"minVer":"2.0.0"})";
        QTest::newRow("below minVer") << minVer << "macos" << "1.9.9" << false;
        QTest::newRow("at minVer") << minVer << "macos" << "2.0.0" << true;
        // The end may be a bare date or, as in the next row, a time with an offset from UTC.
        QTest::newRow("ended")
            << QByteArray(R"({"id":"a","text":{"en":"x"},"platforms":["macos"],"endAt":"2020-01-01"})") << "macos"
            << "2.0.0" << false;
        QTest::newRow("not ended")
            << QByteArray(R"({"id":"a","text":{"en":"x"},"platforms":["macos"],"endAt":"2099-01-01T00:00:00+02:00"})")
            << "macos" << "2.0.0" << true;
        QTest::newRow("one-shot, seen")
            << QByteArray(R"({"id":"seen","text":{"en":"x"},"platforms":["macos"]})") << "macos" << "2.0.0" << false;
        // The same seen id as in the row above, but display always makes the seen list irrelevant.
        QTest::newRow("repeating, seen")
            << QByteArray(R"({"id":"seen","text":{"en":"x"},"platforms":["macos"],"display":"always"})") << "macos"
            << "2.0.0" << true;
    }
    void dueAnnouncements() {
        QFETCH(QByteArray, announcement);
        QFETCH(QString, platform);
        QFETCH(QString, version);
        QFETCH(bool, due);
        // The temporary byte array lives until the end of the full statement, and the list is
        // parsed within it, so the raw pointer stays valid long enough.
        const AppRelease release = parseMac(withAnnouncements(("[" + announcement + "]").constData()));
        // Proves that the parser kept the announcement. Otherwise a row expecting nothing due
        // would also pass when the entry had merely been refused.
        QCOMPARE(release.announcements.size(), std::size_t(1));
        // The qualified name is needed because the test slot of the same name hides the free
        // function inside this class. The set holds the one id that counts as already seen.
        const auto list = orvelle::dueAnnouncements(release, kNow, platform, {QStringLiteral("seen")}, version);
        QCOMPARE(list.size(), std::size_t(due ? 1 : 0));
    }

    // Only the first and the seventh entry survive, in their written order. Among the others are
    // an unknown source, a version with two pieces, a capital letter and a trailing line break in
    // the code, and an entry that is no object. A bad entry is skipped alone and does not spoil
    // the list.
    void updateFixList() {
        const auto fixes = UpdateFix::parseList(doc(R"([
            {"code":"window_failed","fixedIn":"2.3.0","reason":"job_wait_timeout"},
            {"code":"window_failed","fixedIn":"2.2.0","source":null,"note":"x"},
            {"code":"window_failed","fixedIn":"2.2.0","source":"tv"},
            {"code":"window_failed","fixedIn":"2.1"},
            {"code":"Window","fixedIn":"2.2.0"},
            {"code":"window_failed\n","fixedIn":"2.2.0"},
            {"code":"window_failed","fixedIn":"2.2.0","source":"local","reason":null},
            "window_failed"
        ])"));
        QCOMPARE(fixes, (std::vector<UpdateFix>{
                            {"window_failed", "2.3.0", std::nullopt, QStringLiteral("job_wait_timeout")},
                            {"window_failed", "2.2.0", QStringLiteral("local"), std::nullopt},
                        }));
        // A single object in place of a list gives an empty result and no error.
        QVERIFY(UpdateFix::parseList(doc(R"({"code":"a","fixedIn":"1.0.0"})")).empty());
    }

    // A fix is offered when it is newer than the running version and no newer than the latest
    // release. The first matching entry in list order wins, not the one with the lowest version.
    void failureFixes_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("fixedIn");  // "" for none
        // Both window_failed entries would fit this reason. The one naming r stands first, so its
        // 2.3.0 is returned although 2.2.0 would do as well.
        QTest::newRow("reason R: the first") << "2.1.0" << "2.3.0" << "r" << "2.3.0";
        QTest::newRow("another reason: the second") << "2.1.0" << "2.3.0" << "other" << "2.2.0";
        // An entry that names a reason does not match a failure without one, while an entry
        // without a reason matches either way.
        QTest::newRow("no reason: the second") << "2.1.0" << "2.3.0" << "" << "2.2.0";
        QTest::newRow("running version has it") << "2.2.0" << "2.3.0" << "other" << "";
        // The fix comes with 2.2.0 but the latest release is 2.1.9, so updating would not help
        // yet. With no latest at all, the next row, nothing is offered either.
        QTest::newRow("not released yet") << "2.1.0" << "2.1.9" << "other" << "";
        QTest::newRow("no latest") << "2.1.0" << "" << "r" << "";
    }
    void failureFixes() {
        QFETCH(QString, version);
        QFETCH(QString, latest);
        QFETCH(QString, reason);
        QFETCH(QString, fixedIn);
        const auto fixes = UpdateFix::parseList(doc(R"([
            {"code":"window_failed","reason":"r","fixedIn":"2.3.0"},
            {"code":"window_failed","fixedIn":"2.2.0"},
            {"code":"audio_extraction_failed","fixedIn":"2.2.0"}
        ])"));
        const auto fix = failureUpdateFix(fixes, QStringLiteral("window_failed"), version,
                                          latest.isEmpty() ? std::nullopt : std::optional<QString>(latest),
                                          reason.isEmpty() ? std::nullopt : std::optional<QString>(reason),
                                          QStringLiteral("local"));
        // A null QString compares equal to an empty one, so an empty fixedIn cell stands for no
        // fix found.
        QCOMPARE(fix ? fix->fixedIn : QString(), fixedIn);
    }

    void fixSourceMustMatch() {
        // Mind the order: the struct takes source before reason, while matches takes reason before
        // source. Both are optional texts, so swapping them still compiles.
        const UpdateFix fix{"window_failed", "2.2.0", QStringLiteral("web_page"), std::nullopt};
        QVERIFY(fix.matches("window_failed", std::nullopt, QStringLiteral("web_page")));
        QVERIFY(!fix.matches("window_failed", std::nullopt, QStringLiteral("local")));
        // A failure whose source is unknown does not match a fix bound to one source.
        QVERIFY(!fix.matches("window_failed", std::nullopt, std::nullopt));
        QVERIFY(!fix.matches("audio_extraction_failed", std::nullopt, QStringLiteral("web_page")));
    }

    void notesAndSharedEntries() {
        const AppRelease mac = parseMac(doc(R"({"app":{"notes":{"en":"New","ja":1},
            "macos":{"latest":"2.0.0","url":"https:\/\/x","apk":{"url":"https:\/\/x/a.apk","sha256":"00","size":1}}}})"));
        QCOMPARE(mac.notes, (ReleaseTextMap{{"en", "New"}, {"ja", "1"}}));
        QVERIFY(!mac.platformRelease->apk);  // read only on android

        // A SHA-256 digest has 64 hex digits, so this repeated letter has a valid shape without
        // belonging to any real file.
        const QString sha(64, u'a');
        const ordered_json apk = {{"url", "https://x/a.apk"}, {"sha256", sha.toStdString()}, {"size", 1000}};
        ordered_json android = {{"app", {{"android", {{"latest", "2.0.0"}, {"url", "https://x"}, {"apk", apk}}}}}};
        QCOMPARE(AppRelease::parse(android, "android", false).platformRelease->apk,
                 (std::optional<ApkRelease>(ApkRelease{"https://x/a.apk", sha, 1000})));
        // 200 * 1024 * 1024 is 209715200, and this is one byte more. Only the apk part is dropped;
        // the platform release around it has to remain, since the next line reads through it.
        android["app"]["android"]["apk"]["size"] = 209715201;
        QVERIFY(!AppRelease::parse(android, "android", false).platformRelease->apk);

        const ordered_json zip = {{"latest", "2.5.0"}, {"url", "http://127.0.0.1:9/z.zip"}};
        const ordered_json windows = {{"app", {{"windows", {{"latest", "2.0.0"}, {"url", "https://x"}, {"zip", zip}}}}}};
        // With the last argument true the version of the zip entry, 2.5.0, stands in for the
        // platform's own latest. With false the same document yields 2.0.0.
        QCOMPARE(AppRelease::parse(windows, "windows", true).platformRelease->latest, QStringLiteral("2.5.0"));
        QCOMPARE(AppRelease::parse(windows, "windows", false).platformRelease->latest, QStringLiteral("2.0.0"));
        // The zip entry has address rules of its own: being https is not enough for it to be
        // accepted.
        QVERIFY(!WindowsZipRelease::parse({{"latest", "2.5.0"}, {"url", "https://elsewhere/app/download/z"}}));
    }

    void promptRule() {
        OptionalPromptState s;
        s = afterOptionalPrompt(s, "2.1.0", kNow);
        // The first prompt for a version counts 1 and rests for 3 days.
        QCOMPARE(s, (OptionalPromptState{"2.1.0", 1, kNow.addDays(3)}));
        // The snooze ends exactly at its stored moment: a millisecond earlier is too soon, and the
        // moment itself is due.
        QVERIFY(!optionalPromptDue(s, "2.1.0", kNow.addDays(3).addMSecs(-1)));
        QVERIFY(optionalPromptDue(s, "2.1.0", kNow.addDays(3)));
        s = afterOptionalPrompt(s, "2.1.0", kNow.addDays(3));
        // The second prompt happens on day 3 and rests for 7 more days, which makes day 10.
        QCOMPARE(s, (OptionalPromptState{"2.1.0", 2, kNow.addDays(10)}));
        // The pacing belongs to one version. Another version starts again at 1, even though the
        // clock is back at the first moment and the old snooze is still running.
        s = afterOptionalPrompt(s, "2.2.0", kNow);
        QCOMPARE(s.count, 1);
    }

    // {2.1.0, count 2, snooze until yesterday} is due; after the prompt it
    // counts 3 and rests for good, but a newer latest is due at once.
    void promptPacingOnDisk() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        test::FakeClock clock;
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.nowMs(), Qt::UTC);
        const auto release = [](const char* latest) {
            return std::optional<PlatformRelease>(PlatformRelease{latest, std::nullopt, "https://x", std::nullopt});
        };
        {
            // The block ends the first store before a second one opens the same path, so the
            // checks after it read what reached the disk and not what was in memory.
            PreferencesStore prefs(path);
            ReleasePrompts prompts(prefs, clock, "macos", "2.0.0");
            // Plants a state directly, so the test can start at the third prompt without playing
            // the first two.
            prompts._savePromptState({"2.1.0", 2, now.addDays(-1)});
            QVERIFY(prompts.optionalPromptDueAt(now, UpdateNeed::optional, false, release("2.1.0")));
            // These three lines change one input each from the due case above: the flag, a
            // required update, and no release. Any of them alone suppresses the prompt.
            QVERIFY(!prompts.optionalPromptDueAt(now, UpdateNeed::optional, true, release("2.1.0")));
            QVERIFY(!prompts.optionalPromptDueAt(now, UpdateNeed::required, false, release("2.1.0")));
            QVERIFY(!prompts.optionalPromptDueAt(now, UpdateNeed::optional, false, std::nullopt));
            prompts.markOptionalPrompted(now, release("2.1.0"));
            // Writing has to be forced and has to succeed before the second store reads the file.
            QVERIFY(prefs.flush());
        }
        PreferencesStore prefs(path);
        QCOMPARE(prefs.getString("ov.release.promptedLatest"), std::optional<QString>("2.1.0"));
        QCOMPARE(prefs.getInt("ov.release.promptCount"), std::optional<qint64>(3));
        // From the third prompt on there is no snooze time. The missing key together with a count
        // of 3 means the version is not offered again, which the check a year ahead confirms.
        QVERIFY(!prefs.contains("ov.release.snoozeUntil"));
        ReleasePrompts prompts(prefs, clock, "macos", "2.0.0");
        QVERIFY(!prompts.optionalPromptDueAt(now.addYears(1), UpdateNeed::optional, false, release("2.1.0")));
        // Being worn out for 2.1.0 does not hold back 2.2.0: a different latest is due without any
        // waiting.
        QVERIFY(prompts.optionalPromptDueAt(now, UpdateNeed::optional, false, release("2.2.0")));
        prompts.markOptionalPrompted(now, release("2.2.0"));
        QCOMPARE(prefs.getInt("ov.release.promptCount"), std::optional<qint64>(1));
        // The new version starts over with the first rest of 3 days, 259200000 milliseconds.
        QCOMPARE(prefs.getInt("ov.release.snoozeUntil"), std::optional<qint64>(clock.nowMs() + 3LL * 24 * 3600 * 1000));
    }

    // A version stored without a count (an older release) reads as shown
    // once just now, and the file holds that at once.
    void promptStateWithoutCount() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        test::FakeClock clock;
        {
            PreferencesStore prefs(path);
            prefs.setString("ov.release.promptedLatest", "2.0.0");
            ReleasePrompts prompts(prefs, clock, "macos", "1.0.0");
            const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.nowMs(), Qt::UTC);
            // Reading the state is what completes it here: the call fills in count 1 and a snooze
            // of 3 days from the clock, and stores both, as the second store shows.
            QCOMPARE(prompts.promptState(), (OptionalPromptState{"2.0.0", 1, now.addDays(3)}));
            QVERIFY(prefs.flush());
        }
        PreferencesStore prefs(path);
        QCOMPARE(prefs.getInt("ov.release.promptCount"), std::optional<qint64>(1));
        QCOMPARE(prefs.getInt("ov.release.snoozeUntil"), std::optional<qint64>(clock.nowMs() + 3LL * 24 * 3600 * 1000));
        // Moving the clock tells the two cases apart: a snooze made up again on this read would
        // end an hour later than the stored one.
        clock.advance(std::chrono::hours(1));
        ReleasePrompts prompts(prefs, clock, "macos", "1.0.0");
        // Taking the hour off again gives the time of the first read, from which the 3 days were
        // counted.
        QCOMPARE(prompts.promptState().snoozeUntil->toMSecsSinceEpoch(),
                 clock.nowMs() - 3600 * 1000 + 3LL * 24 * 3600 * 1000);  // read back, not made afresh

        // Nothing stored, or a wrong type, is a fresh state.
        prefs.setValue("ov.release.promptedLatest", 5);
        // A number written as text is not converted, and neither is the 1.5 below. Since the
        // stored version is of a wrong type as well, the state is empty and not the shown-once
        // state from above.
        prefs.setValue("ov.release.promptCount", "3");
        prefs.setValue("ov.release.snoozeUntil", 1.5);
        QCOMPARE(prompts.promptState(), OptionalPromptState{});
    }

    void seenAnnouncementsOnDisk() {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath(QStringLiteral("prefs.json")));
        test::FakeClock clock;
        ReleasePrompts prompts(prefs, clock, "macos", "2.0.0");
        QVERIFY(prompts.seenAnnouncements().isEmpty());
        // The entry 1 is no text and is left out on reading, while the ids around it are kept.
        prefs.setValue("ov.release.seenAnnouncements", ordered_json::array({"a", 1, "b"}));
        QCOMPARE(prompts.seenAnnouncements(), (QSet<QString>{"a", "b"}));
        const AppRelease release = parseMac(withAnnouncements(R"([
            {"id":"a","text":{"en":"x"},"platforms":["macos"]},
            {"id":"b","text":{"en":"x"},"platforms":["macos"],"display":"always"},
            {"id":"c","text":{"en":"x"},"platforms":["macos"],"maxVer":"1.0.0"},
            {"id":"d","text":{"en":"x"},"platforms":["macos"]}
        ])"));
        QStringList ids;
        // Platform and running version are not passed here; they come from the constructor, and
        // the seen ids come from the preferences.
        for (const Announcement& a : prompts.due(kNow, release))
            ids << a.id;
        // a is one-shot and already seen, and c ends at 1.0.0 while 2.0.0 is running. b was seen
        // too but repeats, and d is new. The result keeps the order of the document.
        QCOMPARE(ids, (QStringList{"b", "d"}));
    }
};

OV_TEST_MAIN(TestReleaseDocument)
#include "test_release_document.moc"
