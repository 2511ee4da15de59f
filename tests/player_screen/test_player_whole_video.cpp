// The player's whole-video rules, its side panel's status line and the menu's
// optional commands: what the run menu offers in each state, the run keys of
// the routes, the window a run starts from, the status line's first-match text
// with its leads and action, and which menu commands are present.
#include "app/core/i18n/ui_locale.h"
#include "app/player/desktop_player_page.h"
#include "app/player/player_status_line.h"
#include "app/player/player_whole_video.h"
#include "tests/support/test_main.h"

using namespace orvelle;

using Actions = std::vector<WholeVideoMenuAction>;
// Qt Test stores table values by metatype and checks a value's type against its column at run
// time. That is why the rows below spell out std::optional<QString>(...) instead of passing a bare
// string or std::nullopt.
Q_DECLARE_METATYPE(WholeVideoState)
Q_DECLARE_METATYPE(Actions)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(StatusLineFacts)
Q_DECLARE_METATYPE(StatusLineAction)
Q_DECLARE_METATYPE(PlayerMenuPresence)

namespace {

// The default fraction yields the 42% in the expected labels. A pausing run gets both the request
// and a window in flight, so no row covers one flag without the other.
WholeVideoProgress progress(WholeVideoState state, double fraction = 0.42, bool pausing = false) {
    WholeVideoProgress p;
    p.state = state;
    p.fraction = fraction;
    p.pauseRequested = pausing;
    p.windowInFlight = pausing;
    return p;
}

// Signed in, sources settled, a session, no run, no status: the lead rules.
StatusLineFacts settled() {
    // Only three facts are set; the others keep the struct's defaults. The action rows rely on
    // this: a default run, or translatable defaulting to false, would take away the offer to
    // start.
    StatusLineFacts f;
    f.session = true;
    f.sourcesSettled = true;
    f.signedIn = true;
    return f;
}

// Starts from a fresh settled() on every call, so a row names only what differs and no change
// leaks into the next row. The change runs before this returns, so callers may capture locals by
// reference.
StatusLineFacts with(std::function<void(StatusLineFacts&)> change) {
    StatusLineFacts f = settled();
    change(f);
    return f;
}

// Stands alone for a lead under one second and is the prefix of the longer lead texts.
const QString ready = QStringLiteral("字幕已就绪");

}  // namespace

// These cases call plain functions with values, without a player, a window or a service. Qt Test
// runs a slot ending in _data first and then calls the slot of the same name once per row, so the
// two names must change together.
class TestPlayerWholeVideo : public QObject {
    Q_OBJECT

private slots:
    // The texts are compared in their source language.
    void initTestCase() { setUiLocale(QStringLiteral("zh-CN"), QString()); }

    void menuActions_data() {
        QTest::addColumn<WholeVideoState>("state");
        QTest::addColumn<bool>("pausing");
        QTest::addColumn<Actions>("actions");
        QTest::newRow("running pauses") << WholeVideoState::running << false << Actions{WholeVideoMenuAction::pause};
        // A run asked to pause still has the state running, so the flag alone withdraws the pause
        // action. Going by the state only would offer a second pause.
        QTest::newRow("pausing offers none") << WholeVideoState::running << true << Actions{};
        QTest::newRow("paused resumes") << WholeVideoState::paused << false << Actions{WholeVideoMenuAction::resume};
        QTest::newRow("stopped resumes") << WholeVideoState::stopped << false << Actions{WholeVideoMenuAction::resume};
        QTest::newRow("done offers none") << WholeVideoState::done << false << Actions{};
    }
    void menuActions() {
        QFETCH(WholeVideoState, state);
        QFETCH(bool, pausing);
        QFETCH(Actions, actions);
        QCOMPARE(wholeVideoMenuActions(state, pausing), actions);
    }

    void actionNames() {
        // The expected names include the type's prefix, so a bare "pause" or "resume" fails.
        QCOMPARE(wholeVideoMenuActionName(WholeVideoMenuAction::pause), QStringLiteral("WholeVideoMenuAction.pause"));
        QCOMPARE(wholeVideoMenuActionName(WholeVideoMenuAction::resume), QStringLiteral("WholeVideoMenuAction.resume"));
    }

    // The key joins route, media, target language and source language with bars, and a page
    // address follows when there is one. A missing source keeps its bar, so the first key ends in
    // "zh-CN|", while a missing page adds nothing.
    void runKeys_data() {
        QTest::addColumn<bool>("track");
        QTest::addColumn<std::optional<QString>>("source");
        QTest::addColumn<std::optional<QString>>("page");
        QTest::addColumn<QString>("key");
        QTest::newRow("local audio, no source language")
            << false << std::optional<QString>() << std::optional<QString>() << "asr|m1|zh-CN|";
        QTest::newRow("local audio, declared source")
            << false << std::optional<QString>("en") << std::optional<QString>() << "asr|m1|zh-CN|en";
        QTest::newRow("subtitle track")
            << true << std::optional<QString>("ja") << std::optional<QString>() << "track|m1|zh-CN|ja";
        // The source language is empty here, so two bars stand in a row before the address.
        // Dropping the empty field would move the address into the language's place.
        QTest::newRow("page source adds its address")
            << false << std::optional<QString>() << std::optional<QString>("https://cdn.test/v.m3u8")
            << "asr|m1|zh-CN||https://cdn.test/v.m3u8";
    }
    void runKeys() {
        QFETCH(bool, track);
        QFETCH(std::optional<QString>, source);
        QFETCH(std::optional<QString>, page);
        QFETCH(QString, key);
        // Media and target are the same in every row; the track flag picks the "track" or "asr"
        // prefix.
        QCOMPARE(playerWholeVideoKey(track, QStringLiteral("m1"), QStringLiteral("zh-CN"), source, page), key);
    }

    // Windows count from zero: 95 / 30 is 3.17, cut to index 3, which spans 90 to 120 s. The casts
    // give both sides of QCOMPARE the same type.
    void startWindowAndDuration() {
        // 95 s into a 300-s file lies in the fourth 30-s window.
        QCOMPARE(wholeVideoStartWindow(95, 300), std::int64_t(3));
        QCOMPARE(wholeVideoStartWindow(0, 300), std::int64_t(0));
        QVERIFY(wholeVideoDurationUsable(300));
        // The upper limit itself is usable. Doubles near 1e15 are 0.125 apart, so the 1e6 added in
        // the next check is not lost to rounding.
        QVERIFY(wholeVideoDurationUsable(1e15));
        QVERIFY(!wholeVideoDurationUsable(1e15 + 1e6));
        QVERIFY(!wholeVideoDurationUsable(0));
        // NaN compares false with everything, so a check that only rejects values below or above a
        // limit would let it through.
        QVERIFY(!wholeVideoDurationUsable(std::numeric_limits<double>::quiet_NaN()));
        QVERIFY(!wholeVideoDurationUsable(std::numeric_limits<double>::infinity()));
    }

    // The half second tells the two rules apart: 29.5 becomes 30 in the menu and 29 in the status
    // line. The menu's wording comes from the same helpers on both sides, so only the rounding is
    // at stake there.
    void menuLeadRoundsToTheSecond() {
        // The menu rounds, the status line truncates.
        QCOMPARE(wholeVideoLeadText(29.5), UiText::leadOfPlayback(formatDuration(std::chrono::seconds(30))));
        QCOMPARE(statusLineLeadText(29.5), ready + QStringLiteral(" · 领先 29 秒"));
    }

    void leads_data() {
        QTest::addColumn<double>("lead");
        QTest::addColumn<QString>("text");
        QTest::newRow("0.9 s is ready alone") << 0.9 << ready;
        QTest::newRow("nothing ahead") << 0.0 << ready;
        QTest::newRow("1 s") << 1.0 << ready + QStringLiteral(" · 领先 1 秒");
        QTest::newRow("59 s in seconds") << 59.0 << ready + QStringLiteral(" · 领先 59 秒");
        QTest::newRow("60 s is 1 minute") << 60.0 << ready + QStringLiteral(" · 领先 1 分钟");
        // 119 / 60 is 1.98 and is cut to 1; rounding would announce the second minute too early.
        QTest::newRow("119 s is 1 minute") << 119.0 << ready + QStringLiteral(" · 领先 1 分钟");
        QTest::newRow("120 s is 2 minutes") << 120.0 << ready + QStringLiteral(" · 领先 2 分钟");
    }
    void leads() {
        QFETCH(double, lead);
        QFETCH(QString, text);
        QCOMPARE(statusLineLeadText(lead), text);
        // The same lead goes through the whole status line, where no stronger fact competes, and
        // must give the text of the direct call.
        QCOMPARE(desktopStatusLine(with([lead](StatusLineFacts& f) { f.leadSeconds = lead; })).text,
                 std::optional<QString>(text));
    }

    // Rows set several facts at once to prove which one wins. An error beats a slow open, which
    // beats a finished run; a caption status beats the lead, and so do hidden captions, which in
    // turn yield to a failed status.
    void statusText_data() {
        QTest::addColumn<StatusLineFacts>("facts");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("error");
        // The first member marks a failure, and the line's error flag has to follow it.
        const CaptionStatus translating{false, QStringLiteral("正在翻译"), false};
        const CaptionStatus failed{true, QStringLiteral("翻译失败"), false};
        const std::optional<QString> none;
        QTest::newRow("an error first") << with([&](StatusLineFacts& f) {
            f.errorText = QStringLiteral("打不开");
            f.openSlow = true;
            f.run = progress(WholeVideoState::done);
            f.captionStatus = translating;
        }) << std::optional<QString>("打不开") << true;
        QTest::newRow("a slow open before the run") << with([&](StatusLineFacts& f) {
            f.openSlow = true;
            f.run = progress(WholeVideoState::done);
        }) << std::optional<QString>(UiText::openSlow()) << false;
        // A finished run is reported even without a session, unlike the running one in the next
        // row.
        QTest::newRow("a done run without a session") << with([&](StatusLineFacts& f) {
            f.session = false;
            f.run = progress(WholeVideoState::done);
        }) << std::optional<QString>(UiText::wholeVideoDone()) << false;
        // Without a session, neither the caption status nor a running run gives text. The result
        // is an empty optional, not an empty string.
        QTest::newRow("no session, nothing") << with([&](StatusLineFacts& f) {
            f.session = false;
            f.captionStatus = translating;
            f.run = progress(WholeVideoState::running);
        }) << none << false;
        QTest::newRow("the caption status") << with([&](StatusLineFacts& f) {
            f.captionStatus = translating;
            f.leadSeconds = 90;
        }) << std::optional<QString>(translating.text) << false;
        QTest::newRow("a failed caption status is an error") << with([&](StatusLineFacts& f) {
            f.captionStatus = failed;
        }) << std::optional<QString>(failed.text) << true;
        // The 90 s lead would otherwise read as 1 minute ahead.
        QTest::newRow("hidden captions replace the lead") << with([&](StatusLineFacts& f) {
            f.captionsHidden = true;
            f.leadSeconds = 90;
        }) << std::optional<QString>(UiText::captionsHiddenStatus()) << false;
        QTest::newRow("hidden captions replace nothing too") << with([&](StatusLineFacts& f) {
            f.captionsHidden = true;
            f.session = false;
        }) << std::optional<QString>(UiText::captionsHiddenStatus()) << false;
        QTest::newRow("hidden captions keep an error") << with([&](StatusLineFacts& f) {
            f.captionsHidden = true;
            f.captionStatus = failed;
        }) << std::optional<QString>(failed.text) << true;
    }
    void statusText() {
        QFETCH(StatusLineFacts, facts);
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, error);
        const StatusLineValue line = desktopStatusLine(facts);
        QCOMPARE(line.text, text);
        QCOMPARE(line.error, error);
    }

    // Label and action appear or vanish together in these rows. Offering the start needs a
    // signed-in user, settled sources and a translatable video; the rows that turn off one of
    // these expect neither.
    void statusAction_data() {
        QTest::addColumn<StatusLineFacts>("facts");
        QTest::addColumn<std::optional<QString>>("label");
        QTest::addColumn<StatusLineAction>("action");
        const std::optional<QString> none;
        QTest::newRow("no run offers the start")
            << settled() << std::optional<QString>(UiText::wholeVideoShort()) << StatusLineAction::confirm;
        QTest::newRow("signed out offers nothing")
            << with([](StatusLineFacts& f) { f.signedIn = false; }) << none << StatusLineAction::none;
        QTest::newRow("unsettled sources offer nothing")
            << with([](StatusLineFacts& f) { f.sourcesSettled = false; }) << none << StatusLineAction::none;
        QTest::newRow("running opens the menu")
            << with([](StatusLineFacts& f) { f.run = progress(WholeVideoState::running); })
            << std::optional<QString>("提前翻译 42%") << StatusLineAction::menu;
        // 0.429 is cut to 42%, not rounded to 43%. The pause request changes the label while the
        // state is still running, yet the action stays the menu.
        QTest::newRow("pausing")
            << with([](StatusLineFacts& f) { f.run = progress(WholeVideoState::running, 0.429, true); })
            << std::optional<QString>("正在暂停… 42%") << StatusLineAction::menu;
        QTest::newRow("paused")
            << with([](StatusLineFacts& f) { f.run = progress(WholeVideoState::paused, 0.5); })
            << std::optional<QString>("提前翻译已暂停 50%") << StatusLineAction::menu;
        QTest::newRow("stopped")
            << with([](StatusLineFacts& f) { f.run = progress(WholeVideoState::stopped, 0.1); })
            << std::optional<QString>("提前翻译已停止 10%") << StatusLineAction::menu;
        // A finished run offers a retry only while retryable gaps remain; the last row has the
        // same state and fraction without gaps and offers nothing.
        QTest::newRow("done with windows to retry") << with([](StatusLineFacts& f) {
            f.run = progress(WholeVideoState::done, 1);
            f.retryableGaps = 2;
        }) << std::optional<QString>("重试缺的段") << StatusLineAction::retry;
        QTest::newRow("a video without sound offers nothing")
            << with([](StatusLineFacts& f) { f.translatable = false; }) << none << StatusLineAction::none;
        QTest::newRow("done without any offers nothing")
            << with([](StatusLineFacts& f) { f.run = progress(WholeVideoState::done, 1); }) << none
            << StatusLineAction::none;
    }
    void statusAction() {
        QFETCH(StatusLineFacts, facts);
        QFETCH(std::optional<QString>, label);
        QFETCH(StatusLineAction, action);
        const StatusLineValue line = desktopStatusLine(facts);
        QCOMPARE(line.actionLabel, label);
        QCOMPARE(line.action, action);
    }

    // The first result needs a session or the ability to turn translation on. The second, the
    // panel, is lost only in full screen. The third, the export, needs a session, translated cues
    // and a signed-in user outside full screen.
    void menuPresence_data() {
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<bool>("session");
        QTest::addColumn<bool>("cues");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("canTurnOn");
        QTest::addColumn<PlayerMenuPresence>("present");
        QTest::newRow("everything") << false << true << true << true << true << PlayerMenuPresence{true, true, true};
        QTest::newRow("full screen: no panel, no export")
            << true << true << true << true << true << PlayerMenuPresence{true, false, false};
        QTest::newRow("no session: no export; start possible")
            << false << false << false << true << true << PlayerMenuPresence{true, true, false};
        QTest::newRow("no session and cannot start")
            << false << false << false << true << false << PlayerMenuPresence{false, true, false};
        // The existing session keeps the first command present although translation cannot be
        // turned on, while the missing cues remove the export.
        QTest::newRow("no translated cues yet")
            << false << true << false << true << false << PlayerMenuPresence{true, true, false};
        QTest::newRow("signed out") << false << true << true << false << false << PlayerMenuPresence{true, true, false};
    }
    void menuPresence() {
        QFETCH(bool, fullscreen);
        QFETCH(bool, session);
        QFETCH(bool, cues);
        QFETCH(bool, signedIn);
        QFETCH(bool, canTurnOn);
        QFETCH(PlayerMenuPresence, present);
        // Five neighbouring bools would compile in any order, so the arguments must match the
        // columns by name.
        QCOMPARE(playerMenuPresence(fullscreen, session, cues, signedIn, canTurnOn), present);
    }
};

// The class has Q_OBJECT inside a .cpp, so the .moc include has to follow it; without that the
// meta-object code is undefined at link time.
OV_TEST_MAIN(TestPlayerWholeVideo)
#include "test_player_whole_video.moc"
