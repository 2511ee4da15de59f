// The message centre against the fake service on the fake clock: loading the
// state file, when a refresh happens and what it asks, which feed and account
// answers it takes, announcements marked seen, and the successes and failures
// it remembers from the telemetry events.

#include "app/telemetry/messages/message_center.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/json_text.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Tests tell two answers apart by `revision` and by `frame`, the greeting text. Without
// `refreshSeconds` the "frequency" key is left out altogether, not sent as null, and the centre
// falls back to its default interval.
Json feedBody(int revision, std::optional<int> refreshSeconds = std::nullopt, const char* frame = "f") {
    Json body{{"ok", true}, {"revision", revision}, {"frames", {{"greeting", frame}}}, {"issues", Json::array()}};
    if (refreshSeconds)
        body["frequency"] = Json{{"refreshSeconds", *refreshSeconds}};
    return body;
}

// The ids and times count up from 0: accountBody(3) holds m0, m1 and m2 with createdAt 0, 1 and 2.
// createdAt has to be a number, since an item carrying it as a string is one the centre skips.
Json accountBody(int items) {
    Json list = Json::array();
    for (int i = 0; i < items; ++i)
        list.push_back(Json{{"id", "m" + std::to_string(i)}, {"kind", "notice"}, {"createdAt", i}});
    return Json{{"ok", true}, {"items", list}};
}

// Everything the centre reads from outside sits here, and its callbacks hold a pointer to this
// rig. `center` is declared last so that it is destroyed first, while the clock, the fake and the
// values behind the callbacks still exist.
struct Rig {
    FakeService fake;
    FakeClock clock;
    QTemporaryDir dir;
    // Signed out can be no value, as in startsEmptyAndAsks, or a null string, as in
    // accountAnswers. Neither may lead to an account request.
    std::optional<QString> token;
    bool foreground = true;
    // Bare announcement ids. The centre stores them under "announcement:" plus the id.
    QStringList due;
    QString locale = QStringLiteral("en");
    std::unique_ptr<MessageCenter> center;

    // By default both endpoints succeed, with feed revision 1 and one account message. A test that
    // needs other answers sets its own for the path before it refreshes.
    Rig() {
        fake.on("GET", "/v1/messages", FakeAnswer::json(200, feedBody(1)));
        fake.on("GET", "/v1/account/messages", FakeAnswer::json(200, accountBody(1)));
    }
    // The "support" folder does not exist at first and only writeFile() creates it here, so a test
    // that expects the centre to save also relies on the centre making the folder.
    QString stateFile() const { return dir.filePath(QStringLiteral("support/ov-messages.json")); }
    // Builds the centre and waits until the state file is loaded, so anything the load should find
    // has to be on disk before this call. The returned reference lasts until the next make() or
    // the end of the rig.
    MessageCenter& make() {
        MessageCenterConfig c;
        c.origin = fake.baseUrl();
        c.headers = {{"X-OV-Client-Kind", "app"}, {"X-OV-Client-Version", "1.4.0"}};
        c.stateFile = stateFile();
        c.platform = QStringLiteral("macos");
        c.appVersion = QStringLiteral("1.4.0");
        // The callbacks read the rig's members at the time of the call, so a test can change the
        // token, the locale or the due list after make() and the next refresh uses the new value.
        c.token = [this] { return token; };
        c.foreground = [this] { return foreground; };
        c.dueAnnouncements = [this] { return due; };
        c.uiLocale = [this] { return locale; };
        c.clock = &clock;
        center = std::make_unique<MessageCenter>(std::move(c));
        waitForOrThrow(center->load());
        return *center;
    }
    // Returns once the whole refresh has ended. With `force` the interval is ignored, which lets
    // tests refresh twice while the fake clock stands still; without it the refresh happens only
    // when one is due.
    void refresh(bool force = false) { waitForOrThrow(center->refresh(force)); }
    // Account requests go to another path and are not counted here. Failed answers do count,
    // because the fake counts requests.
    int feeds() const { return fake.count(QStringLiteral("/v1/messages")); }
    // A missing file and an empty one both give an empty array, so tests that need to know nothing
    // was written ask QFile::exists instead.
    QByteArray file() const {
        QFile f(stateFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Call it before make(), which is when the file is read. The folder is made first because
    // opening a QFile for writing does not create missing directories.
    void writeFile(const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(stateFile()).absolutePath());
        QFile f(stateFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

}  // namespace

// Qt Test runs a slot once for each row of the matching _data slot. Every test builds its own Rig,
// so no row sees the state, the files or the clock of another.
class TestMessageCenter : public QObject {
    Q_OBJECT
private slots:
    void startsEmptyAndAsks_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in") << true;
    }
    // Both rows expect the feed to be asked without credentials; being signed in only adds the
    // account request, which carries the bearer.
    void startsEmptyAndAsks() {
        QFETCH(bool, signedIn);
        Rig rig;
        rig.token = signedIn ? std::optional(QStringLiteral("tok-1")) : std::nullopt;
        rig.locale = QStringLiteral("zh-Hant");
        MessageCenter& center = rig.make();
        // With no state file on disk, loading has to end in exactly the default state.
        QVERIFY(center.state() == MessageState{});
        // Attached after the load, so it counts the refresh alone. One signal is expected in both
        // rows, even when a feed and an account list arrive in the same refresh.
        QSignalSpy changed(&center, &MessageCenter::changed);
        rig.refresh(true);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(rig.feeds(), 1);
        const RecordedRequest feed = rig.fake.requests(QStringLiteral("/v1/messages")).first();
        QCOMPARE(feed.queryValue(QStringLiteral("surface")), QStringLiteral("app"));
        QCOMPARE(feed.queryValue(QStringLiteral("locale")), QStringLiteral("zh-Hant"));
        QCOMPARE(feed.queryValue(QStringLiteral("channel")), QStringLiteral("app"));
        QCOMPARE(feed.header("X-OV-Client-Version"), QByteArray("1.4.0"));
        QVERIFY(!feed.hasHeader("Authorization"));
        QVERIFY(center.feed());
        QCOMPARE(center.feedLocale(), QStringLiteral("zh-Hant"));
        const auto account = rig.fake.requests(QStringLiteral("/v1/account/messages"));
        QCOMPARE(account.size(), signedIn ? 1 : 0);
        if (signedIn) {
            QCOMPARE(account.first().header("Authorization"), QByteArray("Bearer tok-1"));
            QCOMPARE(account.first().header("X-OV-Client-Kind"), QByteArray("app"));
        }
        QCOMPARE(center.accountMessages().size(), std::size_t(signedIn ? 1 : 0));
        // Nothing changed the state, so nothing was written.
        QVERIFY(!QFile::exists(rig.stateFile()));
    }

    // The limit is inclusive: a refresh is due when the time passed equals the interval. The
    // default is pinned between 30 and 60 s, and a feed that asks for 300 s stretches it, so 60 s
    // is then too early.
    void refreshInterval_data() {
        QTest::addColumn<int>("refreshSeconds");  // 0: the feed sets none
        QTest::addColumn<int>("afterSeconds");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("30 s, default") << 0 << 30 << false;
        QTest::newRow("60 s, default") << 0 << 60 << true;
        QTest::newRow("60 s, feed asks 300") << 300 << 60 << false;
        QTest::newRow("299 s, feed asks 300") << 300 << 299 << false;
        QTest::newRow("300 s, feed asks 300") << 300 << 300 << true;
    }
    // A forced refresh fixes the starting time, the clock moves on, and resuming then makes an
    // ordinary, unforced request that has to respect the interval.
    void refreshInterval() {
        QFETCH(int, refreshSeconds);
        QFETCH(int, afterSeconds);
        QFETCH(bool, refreshes);
        Rig rig;
        if (refreshSeconds)
            rig.fake.on("GET", "/v1/messages", FakeAnswer::json(200, feedBody(1, refreshSeconds)));
        MessageCenter& center = rig.make();
        rig.refresh(true);
        rig.clock.advance(std::chrono::seconds(afterSeconds));
        // A return to the foreground; other states do nothing.
        center.didChangeAppLifecycleState(AppLifecycleState::hidden);
        // Checked with no wait: a running refresh shows in refreshing() straight after the call,
        // as oneRefreshAtATime also expects, so false means that `hidden` started none.
        QCOMPARE(center.refreshing(), false);
        center.didChangeAppLifecycleState(AppLifecycleState::resumed);
        // Where no refresh is due this passes at once; the request count below is what tells the
        // two cases apart.
        QTRY_VERIFY(!center.refreshing());
        QCOMPARE(rig.feeds(), refreshes ? 2 : 1);
        // The time moves only when a refresh ran. In the 299 s row it is still now - 299 * 1000,
        // the moment of the forced refresh; in the 300 s row it equals now.
        QCOMPARE(center.lastRefreshMs(), rig.clock.nowMs() - (refreshes ? 0 : afterSeconds * 1000));
    }

    // Both calls are forced, so the interval cannot explain a single request: the second call has
    // to join the refresh already under way. The delayed answer keeps the first one open long
    // enough for that.
    void oneRefreshAtATime() {
        Rig rig;
        rig.fake.on("GET", "/v1/messages", FakeAnswer::json(200, feedBody(1)).after(50ms));
        MessageCenter& center = rig.make();
        auto first = center.refresh(true);
        auto joined = center.refresh(true);
        QVERIFY(center.refreshing());
        // The joined call is awaited first, to show that it ends only once the shared refresh has
        // delivered the feed and not straight away.
        waitForOrThrow(std::move(joined));
        QVERIFY(center.feed());
        waitForOrThrow(std::move(first));
        QCOMPARE(rig.feeds(), 1);
        QVERIFY(!center.refreshing());
    }

    // The feed held has revision 5. Only a smaller number is refused: 4 leaves "first" in place,
    // while 5 and 6 bring "second". localeChange meets the equal case too, as its fake serves
    // revision 1 for both locales.
    void feedRevisions_data() {
        QTest::addColumn<int>("second");
        QTest::addColumn<QString>("frame");
        QTest::newRow("lower is ignored") << 4 << "first";
        QTest::newRow("equal replaces") << 5 << "second";
        QTest::newRow("higher replaces") << 6 << "second";
    }
    void feedRevisions() {
        QFETCH(int, second);
        QFETCH(QString, frame);
        Rig rig;
        // The answers are handed out in order, one per request.
        rig.fake.route("GET", "/v1/messages")
            .answers({FakeAnswer::json(200, feedBody(5, std::nullopt, "first")),
                      FakeAnswer::json(200, feedBody(second, std::nullopt, "second"))});
        MessageCenter& center = rig.make();
        rig.refresh(true);
        rig.refresh(true);
        // Shows that the second answer was really fetched; otherwise the "lower is ignored" row
        // would also pass if the refresh had been skipped.
        QCOMPARE(rig.feeds(), 2);
        QCOMPARE(center.feed()->frames.front().second, frame);
    }

    void feedFailuresKeepTheFeed_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // 2 << 20 is 2,097,152 characters for the greeting alone, so the JSON around it takes the
        // body past 2 MiB. It is otherwise a well-formed feed with a higher revision, which leaves
        // its size as the reason to refuse it.
        QTest::newRow("2 MiB answer") << 200
                                      << QByteArray::fromStdString(
                                             feedBody(9, std::nullopt, std::string(2 << 20, 'a').c_str()).dump());
        QTest::newRow("not JSON") << 200 << QByteArray("{\"ok\":true,");
        // Valid JSON of the wrong shape: "ok" is a string instead of a boolean and "frames" is
        // absent.
        QTest::newRow("not a feed") << 200 << QByteArray("{\"ok\":\"true\",\"revision\":9,\"issues\":[]}");
        // The body is a good feed with revision 9, which would replace revision 1 if the status
        // were not looked at.
        QTest::newRow("status 500") << 500 << QByteArray::fromStdString(feedBody(9).dump());
        QTest::newRow("status 304") << 304 << QByteArray();
    }
    // "a1" is marked in the first, good refresh and "a2" becomes due only before the failing one.
    // Two seen entries therefore prove that the second refresh got as far as marking announcements
    // despite the bad feed.
    void feedFailuresKeepTheFeed() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Rig rig;
        rig.due = {QStringLiteral("a1")};
        rig.fake.route("GET", "/v1/messages")
            .answers({FakeAnswer::json(200, feedBody(1, std::nullopt, "kept")),
                      FakeAnswer::text(status, body, "application/json")});
        MessageCenter& center = rig.make();
        rig.refresh(true);
        rig.due << QStringLiteral("a2");
        QSignalSpy changed(&center, &MessageCenter::changed);
        rig.refresh(true);
        QCOMPARE(center.feed()->revision, 1);
        QCOMPARE(center.feed()->frames.front().second, QStringLiteral("kept"));
        // The refresh still went on: account messages asked, notices seen, listeners told.
        QCOMPARE(center.state().seen.size(), std::size_t(2));
        QVERIFY(changed.size() >= 1);
    }

    // A change of language refreshes early, without waiting for the 60 s interval, but only if a
    // feed is held, its locale differs from the new one, and at least 5 s have passed since the
    // last refresh. Each row that expects no refresh breaks one of these conditions.
    void localeChange_data() {
        QTest::addColumn<bool>("withFeed");
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("3 s after") << true << 3000 << "de" << false;
        QTest::newRow("6 s after") << true << 6000 << "de" << true;
        QTest::newRow("exactly 5 s after") << true << 5000 << "de" << true;
        // "en" is the rig's starting locale, so the feed held is already in the right language.
        QTest::newRow("back to the feed's locale") << true << 6000 << "en" << false;
        QTest::newRow("no feed yet") << false << 6000 << "de" << false;
    }
    void localeChange() {
        QFETCH(bool, withFeed);
        QFETCH(int, afterMs);
        QFETCH(QString, locale);
        QFETCH(bool, refreshes);
        Rig rig;
        // The 503 is still counted as a request but leaves the centre without a feed, so the
        // expected count of 1 in that row is this failed attempt.
        if (!withFeed)
            rig.fake.on("GET", "/v1/messages", FakeAnswer::status(503));
        MessageCenter& center = rig.make();
        rig.refresh(true);
        rig.clock.advance(std::chrono::milliseconds(afterMs));
        rig.locale = locale;
        center.localeChanged();
        // Running the event loop gives a refresh time to start and reach the fake. Checked at
        // once, the rows that expect none could pass without proving it.
        QTest::qWait(20);
        QTRY_VERIFY(!center.refreshing());
        QCOMPARE(rig.feeds(), refreshes ? 2 : 1);
        if (refreshes) {
            QCOMPARE(rig.fake.requests(QStringLiteral("/v1/messages")).last().queryValue(QStringLiteral("locale")),
                     locale);
            QCOMPARE(center.feedLocale(), locale);
            // A further change right after this refresh waits for the next one.
            rig.locale = QStringLiteral("fr");
            // The fake clock has not moved since the "de" refresh, so 0 s have passed, less than
            // the 5 s needed, although "fr" differs from the feed's locale.
            center.localeChanged();
            QTest::qWait(20);
            QCOMPARE(rig.feeds(), 2);
        }
    }

    // Each row starts from one account message, so 1 means the list was kept and 0 that it was
    // emptied. A 401 clears it as signing out does; the other failures leave it alone.
    void accountAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("messages");
        QTest::newRow("401 empties") << 401 << QByteArray() << true << 0;
        QTest::newRow("500 keeps") << 500 << QByteArray() << true << 1;
        QTest::newRow("ok false keeps") << 200 << QByteArray("{\"ok\":false,\"items\":[]}") << true << 1;
        QTest::newRow("not JSON keeps") << 200 << QByteArray("[") << true << 1;
        QTest::newRow("redirect keeps") << 302 << QByteArray() << true << 1;
        // The new list takes the place of the old one and is not merged into it: 3 messages, not
        // 4.
        QTest::newRow("new list replaces")
            << 200 << QByteArray::fromStdString(accountBody(3).dump()) << true << 3;
        // One item has createdAt as a string and the other is a bare number. The answer itself is
        // valid, so it still replaces the old list, leaving 0 messages and not the earlier 1.
        QTest::newRow("bad items skipped")
            << 200 << QByteArray("{\"ok\":true,\"items\":[{\"id\":\"a\",\"kind\":\"k\",\"createdAt\":\"1\"},7]}")
            << true << 0;
        // A 500 would keep the message if the request were sent, so 0 shows that the missing token
        // alone empties the list.
        QTest::newRow("signed out empties") << 500 << QByteArray() << false << 0;
    }
    void accountAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, signedIn);
        QFETCH(int, messages);
        Rig rig;
        rig.token = QStringLiteral("tok-1");
        FakeAnswer second = FakeAnswer::text(status, body, "application/json");
        // Built here and not in the data slot because the target needs the address of this rig's
        // running fake.
        if (status == 302)
            second = FakeAnswer::redirect(302, rig.fake.baseUrl().toUtf8() + "/elsewhere");
        rig.fake.route("GET", "/v1/account/messages").answers({FakeAnswer::json(200, accountBody(1)), second});
        // Five messages are served at the target, so a followed redirect would show in the list
        // size as well as in the request count.
        rig.fake.on("GET", "/elsewhere", FakeAnswer::json(200, accountBody(5)));
        MessageCenter& center = rig.make();
        rig.refresh(true);
        QCOMPARE(center.accountMessages().size(), std::size_t(1));
        if (!signedIn)
            rig.token = QString();
        rig.refresh(true);
        QCOMPARE(center.accountMessages().size(), std::size_t(messages));
        // Signed out, the first refresh accounts for the single request; the second must not ask
        // at all.
        QCOMPARE(rig.fake.count(QStringLiteral("/v1/account/messages")), signedIn ? 2 : 1);
        // The bearer never follows a redirect.
        QCOMPARE(rig.fake.count(QStringLiteral("/elsewhere")), 0);
    }

    // Both ids stay due through two refreshes. The first stores the time they were seen; the
    // second has to leave that time alone and write nothing.
    void announcementSeenOnce() {
        Rig rig;
        rig.due = {QStringLiteral("spring"), QStringLiteral("summer")};
        MessageCenter& center = rig.make();
        const qint64 first = rig.clock.nowMs();
        rig.refresh(true);
        // Compares the exact bytes, which pins the order of the sections and the fact that empty
        // ones are written too. One arg() call fills both %1 markers, as the two announcements
        // share the same time.
        QCOMPARE(QString::fromUtf8(rig.file()),
                 QStringLiteral("{\"v\":1,\"failures\":[],\"successes\":{},\"windows\":{},\"issues\":{},\"read\":{},"
                                "\"dismissed\":{},\"seen\":{\"announcement:spring\":%1,\"announcement:summer\":%1},"
                                "\"banners\":[]}")
                     .arg(first));
        // With the file gone, any later save would bring it back, so its absence below proves that
        // the second refresh wrote nothing.
        QVERIFY(QFile::remove(rig.stateFile()));
        // One second past the default 60 s, so the unforced refresh that follows is due.
        rig.clock.advance(61s);
        rig.refresh();
        QCOMPARE(rig.feeds(), 2);
        QVERIFY(!QFile::exists(rig.stateFile()));
        QCOMPARE(center.state().seen.front().second, first);
    }

    // The valid row has only "v" and "seen", so missing sections must be accepted. The version 2
    // row has the same content and differs only in its number, which is enough to discard it all.
    void loadsTheStateFile_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("seen");
        QTest::newRow("valid") << QByteArray("{\"v\":1,\"seen\":{\"announcement:a\":5}}") << 1;
        QTest::newRow("not JSON") << QByteArray("{\"v\":1,") << 0;
        QTest::newRow("version 2") << QByteArray("{\"v\":2,\"seen\":{\"announcement:a\":5}}") << 0;
        QByteArray large = "{\"v\":1,\"seen\":{\"announcement:a\":5},\"read\":{\"x\":\"";
        // 4 << 20 is 4,194,304 filler characters, and the JSON around them takes the file over 4
        // MiB. Nothing may be taken from it, not even the seen entry at its start.
        large += QByteArray(4 << 20, 'x') + "\"}}";
        QTest::newRow("larger than 4 MiB") << large << 0;
    }
    void loadsTheStateFile() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, seen);
        Rig rig;
        rig.writeFile(bytes);
        MessageCenter& center = rig.make();
        QCOMPARE(int(center.state().seen.size()), seen);
        // Loading writes nothing, not even over a file it could not use.
        QCOMPARE(rig.file(), bytes);
    }

    // A success needs two facts about an attempt: its site group and its media reference. They
    // arrive in separate calls and are kept under the attempt id, so a cue event can carry the id
    // alone. The key joins them as app|group|reference.
    void cuesRecordSuccesses() {
        Rig rig;
        MessageCenter& center = rig.make();
        // Started, but no media reference yet: a cue records nothing.
        center.attemptStarted(QStringLiteral("a1"), QStringLiteral("app_player"), QStringLiteral("www.youtube.com"));
        // The cue is not held back for later: when the reference does arrive, a new cue is needed
        // before a success is recorded.
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a1"}, {"source", "app_player"}});
        QVERIFY(center.state() == MessageState{});
        QVERIFY(!QFile::exists(rig.stateFile()));
        // An empty media reference is none.
        center.observe(QStringLiteral("app_translate_start"), Json{{"attempt", "a1"}, {"mediaRef", ""}});
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a1"}});
        QVERIFY(center.state() == MessageState{});
        // The identity keeps the site group the start gave.
        center.observe(QStringLiteral("app_media_identity"),
                       Json{{"attempt", "a1"}, {"mediaRef", "0123456789abcdef"}, {"source", "app_player"}});
        // This event counts as a cue just as app_first_cue does.
        center.observe(QStringLiteral("app_contentful_cue"), Json{{"attempt", "a1"}});
        QCOMPARE(center.state().successes.size(), std::size_t(1));
        QCOMPARE(center.state().successes.front().first, QStringLiteral("app|youtube|0123456789abcdef"));
        // Without a start, the event's source names the group.
        center.observe(QStringLiteral("app_translate_start"),
                       Json{{"attempt", "a2"}, {"mediaRef", "fedcba9876543210"}, {"source", "local"}});
        // Sets the second success apart from the first, so the time compared below can only be
        // that of its own cue.
        rig.clock.advance(1s);
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a2"}});
        QCOMPARE(center.state().successes.back().first, QStringLiteral("app|local|fedcba9876543210"));
        QCOMPARE(center.state().successes.back().second, rig.clock.nowMs());
        // The file is read with no wait, so observe() has to have saved the new state by the time
        // it returns.
        QCOMPARE(rig.file(), QByteArray::fromStdString(center.state().toJson().dump()));
    }

    // The site group an attempt's host falls in keys its successes.
    void siteGroupsKeySuccesses_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("group");
        QTest::newRow("video sharing") << "m.youtube.com"
                                       << "youtube";
        QTest::newRow("social") << "twitter.com"
                                << "x";
        QTest::newRow("video site") << "b23.tv"
                                    << "bilibili";
        QTest::newRow("adult, one domain") << "www.pornhub.com"
                                           << "pornhub";
        QTest::newRow("adult, three domains") << "xvideos2.com"
                                              << "xvideos";
        QTest::newRow("anything else") << "video.example.org"
                                       << "web";
    }
    void siteGroupsKeySuccesses() {
        QFETCH(QString, host);
        QFETCH(QString, group);
        Rig rig;
        MessageCenter& center = rig.make();
        center.attemptStarted(QStringLiteral("a1"), QStringLiteral("app_player"), host);
        // No source is given here, so the group in the key can come only from the host passed to
        // attemptStarted().
        center.observe(QStringLiteral("app_translate_start"),
                       Json{{"attempt", "a1"}, {"mediaRef", "0123456789abcdef"}});
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a1"}});
        QCOMPARE(center.state().successes.size(), std::size_t(1));
        QCOMPARE(center.state().successes.front().first, "app|" + group + "|0123456789abcdef");
    }

    void fiftyAttemptsKept() {
        Rig rig;
        MessageCenter& center = rig.make();
        // Runs from 0 to 50 inclusive, which makes 51 attempts, one more than is kept. The oldest,
        // a0, drops out and a1 moves to the front.
        for (int i = 0; i <= 50; ++i) {
            const std::string id = "a" + std::to_string(i);
            // No host is given; the source "local" alone puts the attempt in the "local" group, as
            // the key app|local|r50 below shows.
            center.attemptStarted(QString::fromStdString(id), QStringLiteral("local"), std::nullopt);
            center.observe(QStringLiteral("app_translate_start"),
                           Json{{"attempt", id}, {"mediaRef", "r" + std::to_string(i)}, {"source", "local"}});
        }
        QCOMPARE(center.attempts().size(), std::size_t(50));
        QCOMPARE(center.attempts().front().first, QStringLiteral("a1"));
        // The media reference of a0 went with it, so its cue has nothing to make a key from. The
        // newest attempt, a50, still records.
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a0"}});
        QVERIFY(center.state().successes.empty());
        center.observe(QStringLiteral("app_first_cue"), Json{{"attempt", "a50"}});
        QCOMPARE(center.state().successes.front().first, QStringLiteral("app|local|r50"));
        // A new start of a known attempt keeps its place and its media reference.
        center.attemptStarted(QStringLiteral("a1"), QStringLiteral("app_player"), QStringLiteral("b23.tv"));
        QCOMPARE(center.attempts().front().first, QStringLiteral("a1"));
        // Each entry pairs the id with its group and optional media reference. The restart moves
        // a1 from "local" to "bilibili" while "r1" stays.
        QCOMPARE(center.attempts().front().second.first, QStringLiteral("bilibili"));
        QCOMPARE(center.attempts().front().second.second, std::optional(QStringLiteral("r1")));
    }

    void failuresRecorded_data() {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("properties");
        QTest::addColumn<bool>("started");  // attempt "a1" started on x.com with media "m1"
        QTest::addColumn<QString>("expected");  // the stored record without "at"; "" for none
        // The event names neither a host nor a media reference, so both come from the started
        // attempt. Of the two extra properties only prepReason reaches "detail"; webFormat is left
        // out.
        QTest::newRow("window failure of a started attempt")
            << "app_window_failed"
            << "{\"attempt\":\"a1\",\"code\":\"window_failed\",\"source\":\"app_player\",\"windowStart\":90,"
               "\"prepReason\":\"no_audio\",\"webFormat\":\"HLS\"}"
            << true
            << "{\"code\":\"window_failed\",\"host\":\"x\",\"mediaRef\":\"m1\",\"clientVer\":\"1.4.0\","
               "\"windowStart\":90,\"detail\":{\"prepReason\":\"no_audio\"}}";
        QTest::newRow("no media reference")
            << "app_prep_failed" << "{\"attempt\":\"q9\",\"code\":\"audio_extraction_failed\",\"source\":\"local\",\"windowStart\":30}"
            << false
            << "{\"code\":\"audio_extraction_failed\",\"host\":\"local\",\"mediaRef\":\"app-attempt:q9\",\"clientVer\":\"1.4.0\"}";
        // siteHost in the event takes precedence, so "bilibili" replaces the "x" of the start
        // while the media reference stays m1. A windowStart of 1.5 is not a whole number and is
        // dropped from the record.
        QTest::newRow("site host wins over the start")
            << "app_window_failed"
            << "{\"attempt\":\"a1\",\"code\":\"window_failed\",\"source\":\"app_player\",\"siteHost\":\"m.bilibili.com\",\"windowStart\":1.5}"
            << true << "{\"code\":\"window_failed\",\"host\":\"bilibili\",\"mediaRef\":\"m1\",\"clientVer\":\"1.4.0\"}";
        QTest::newRow("no attempt, remote")
            << "app_prep_failed" << "{\"code\":\"x_failed\",\"source\":\"app_player\"}" << false << "";
        // A code that is not a string counts as none.
        QTest::newRow("no code") << "app_window_failed" << "{\"attempt\":\"a1\",\"code\":7}" << true << "";
        QTest::newRow("ignored code") << "app_window_failed" << "{\"attempt\":\"a1\",\"code\":\"http_401\"}" << true
                                      << "";
        QTest::newRow("other event") << "app_translate_abandon" << "{\"attempt\":\"a1\",\"code\":\"window_failed\"}"
                                     << true << "";
    }
    void failuresRecorded() {
        QFETCH(QString, event);
        QFETCH(QString, properties);
        QFETCH(bool, started);
        QFETCH(QString, expected);
        Rig rig;
        MessageCenter& center = rig.make();
        if (started) {
            center.attemptStarted(QStringLiteral("a1"), QStringLiteral("app_player"), QStringLiteral("x.com"));
            center.observe(QStringLiteral("app_translate_start"), Json{{"attempt", "a1"}, {"mediaRef", "m1"}});
        }
        center.observe(event, Json::parse(properties.toStdString()));
        // In the started rows this also shows that starting an attempt and giving it a media
        // reference save nothing by themselves.
        if (expected.isEmpty()) {
            QVERIFY(center.state().failures.empty());
            QVERIFY(!QFile::exists(rig.stateFile()));
            return;
        }
        QCOMPARE(center.state().failures.size(), std::size_t(1));
        // The time depends on the clock, so it is checked by itself and then removed. The ordered
        // JSON type keeps the remaining keys in place, which the comparison as text needs.
        Json record = center.state().failures.front().toJson();
        QCOMPARE(record["at"].get<qint64>(), rig.clock.nowMs());
        record.erase("at");
        QCOMPARE(jsonText(record), expected);
        QCOMPARE(rig.file(), QByteArray::fromStdString(center.state().toJson().dump()));
    }

    // The event, its code and the local source are all ones that failuresRecorded sees stored in
    // the foreground, so the background is what keeps this failure out.
    void backgroundFailureIgnored() {
        Rig rig;
        rig.foreground = false;
        MessageCenter& center = rig.make();
        center.observe(QStringLiteral("app_window_failed"),
                       Json{{"attempt", "a1"}, {"code", "window_failed"}, {"source", "local"}});
        QVERIFY(center.state() == MessageState{});
        QVERIFY(!QFile::exists(rig.stateFile()));
    }
};

// The moc file is included after the class because a Q_OBJECT class defined in a .cpp file needs
// its generated meta-object code in the same translation unit.
OV_TEST_MAIN(TestMessageCenter)
#include "test_message_center.moc"
