// The menus and what drives them: the player's published commands, the
// host's recent documents, the window's full screen; single and double clicks
// on the fake clock.

#include "app/core/desktop_player_commands.h"
#include "app/core/desktop_window.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/desktop_clicks.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/mac_menu_bar.h"
#include "host/channel_hub.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QQuickItem>
#include <QSignalSpy>

using namespace orvelle;

namespace {

// The host's end of the window channel: a recent list it keeps and every call it got.
class FakeWindowHost {
public:
    // The handler captures this object. The tests declare the window and the menu bar after the
    // host, so those callers are gone before it is.
    explicit FakeWindowHost(ChannelHub& hub) {
        hub.hostSide().setHandler(QString::fromLatin1(kWindowChannel),
                                  [this](const QString& method, const QVariant& argument, ChannelResponder respond) {
                                      // A call with an argument is noted as method, colon,
                                      // argument, such as "perform:hide"; one without is noted by
                                      // its method alone. The tests search for these exact
                                      // strings.
                                      calls << (argument.isNull() ? method : method + ':' + argument.toString());
                                      // Every method gets a reply, a null one where the host has
                                      // nothing to say, so no caller is left waiting.
                                      if (method == QLatin1String("recentDocuments"))
                                          respond(ChannelReply::of(recent));
                                      else if (method == QLatin1String("clearRecent"))
                                          recent.clear(), respond(ChannelReply::null());
                                      else
                                          respond(ChannelReply::null());
                                  });
    }
    // Full paths, served as they stand at the time of the call. A test can fill the list before it
    // creates the window, and clearRecent empties it for later reads.
    QStringList recent;
    QStringList calls;
};

// A value with every command, each one noting its call in `log`.
DesktopPlayerCommands allCommands(QStringList& log) {
    // The actions hold `log` by reference and may run only while the test's list exists. The state
    // flags keep their defaults, and a test sets the ones it needs.
    DesktopPlayerCommands c;
    c.togglePlay = [&log] { log << QStringLiteral("togglePlay"); };
    c.seekBy = [&log](int s) { log << QStringLiteral("seekBy %1").arg(s); };
    c.toggleFullscreen = [&log] { log << QStringLiteral("toggleFullscreen"); };
    c.openSubtitleSettings = [&log] { log << QStringLiteral("openSubtitleSettings"); };
    c.toggleTranslation = [&log] { log << QStringLiteral("toggleTranslation"); };
    c.togglePanel = [&log] { log << QStringLiteral("togglePanel"); };
    c.exportSubtitles = [&log] { log << QStringLiteral("exportSubtitles"); };
    return c;
}

// The order counts: one test picks the items in this order and compares the resulting log. back10
// and forward10 both end in seekBy, with -10 and 10. The full-screen item is not listed because it
// also works without a player.
const QStringList kPlayerItems{QStringLiteral("togglePlay"),  QStringLiteral("back10"),
                               QStringLiteral("forward10"),   QStringLiteral("translation"),
                               QStringLiteral("panel"),       QStringLiteral("subtitleSettings"),
                               QStringLiteral("exportSubtitles")};

}  // namespace

class TestMenuBar : public QObject {
    Q_OBJECT

    std::unique_ptr<AppServices> _services;
    // Plain objects are enough here, since a published value is told apart by its owner's address.
    QObject _player;
    QObject _otherPlayer;

    // Withdrawing a value works only for its own owner, so both possible owners have to do it.
    void clearCommands() {
        DesktopPlayerCommands::publish(&_player, std::nullopt);
        DesktopPlayerCommands::publish(&_otherPlayer, std::nullopt);
    }

private slots:
    // Creating the services is a coroutine; waitFor runs the event loop until it has finished. The
    // tests that build a menu bar share the result.
    void initTestCase() { _services = QCoro::waitFor(AppServices::create()); }
    // The published value is global to the process. Qt Test calls this after each test function
    // and each data row, so no value is carried into the next one.
    void cleanup() { clearCommands(); }

    // ---- single and double clicks

    void clicks_data() {
        // Click times are milliseconds from the start, and an expected entry is the kind of click
        // with the time its action ran.
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<int>("disposeAt");  // -1: never
        QTest::addColumn<QStringList>("expected");
        // A single click is reported only once the 300 ms for a second click have passed.
        QTest::newRow("one click") << QList<int>{0} << -1 << QStringList{"single@300"};
        // The second click completes the pair, so the double action runs at once, at 200.
        QTest::newRow("two 200 ms apart") << QList<int>{0, 200} << -1 << QStringList{"double@200"};
        // The first click has already run as a single at 300 when the second comes at 400; that
        // one waits its own 300 ms and runs at 700.
        QTest::newRow("two 400 ms apart") << QList<int>{0, 400} << -1 << QStringList{"single@300", "single@700"};
        // The first two clicks are used up by the double at 100. The third starts afresh at 200
        // and becomes a single at 500, not a second double.
        QTest::newRow("three within 300 ms") << QList<int>{0, 100, 200} << -1
                                             << QStringList{"double@100", "single@500"};
        // The single would be due at 300; disposing at 100 must cancel it.
        QTest::newRow("click then dispose") << QList<int>{0} << 100 << QStringList{};
    }
    void clicks() {
        QFETCH(QList<int>, clicks);
        QFETCH(int, disposeAt);
        QFETCH(QStringList, expected);
        test::FakeClock clock;
        // The fake clock need not start at zero, so times are taken relative to this reading.
        const qint64 start = clock.monotonicMs();
        QStringList ran;
        auto at = [&] { return QString::number(clock.monotonicMs() - start); };
        DesktopClicks tracker([&] { ran << "single@" + at(); }, [&] { ran << "double@" + at(); },
                              std::chrono::milliseconds(300), clock);
        qint64 now = 0;
        for (int t : clicks) {
            // The clock moves by steps, not to absolute times: clicks at 0, 100 and 200 advance it
            // by 0, 100 and 100.
            clock.advance(std::chrono::milliseconds(t - now));
            now = t;
            tracker.click();
        }
        if (disposeAt >= 0) {
            clock.advance(std::chrono::milliseconds(disposeAt - now));
            tracker.dispose();
        }
        // Runs well past the 300 ms wait, so a pending single click has its chance to fire and a
        // missing entry really means it was cancelled.
        clock.advance(std::chrono::milliseconds(2000));
        QCOMPARE(ran, expected);
    }

    // ---- the published commands

    void publishing_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("replaces");
        // Functions cannot be compared with each other. New actions with the same flags count as
        // the same value, and only an action's presence or absence makes a difference, as the
        // "gone" rows show.
        QTest::newRow("fresh actions only") << "actions" << false;
        QTest::newRow("playing") << "playing" << true;
        QTest::newRow("fullscreen") << "fullscreen" << true;
        QTest::newRow("translating") << "translating" << true;
        QTest::newRow("panel open") << "panelOpen" << true;
        QTest::newRow("translation toggle gone") << "toggleTranslation" << true;
        QTest::newRow("panel toggle gone") << "togglePanel" << true;
        QTest::newRow("export gone") << "exportSubtitles" << true;
        QTest::newRow("other owner") << "owner" << true;
    }
    void publishing() {
        QFETCH(QString, change);
        QFETCH(bool, replaces);
        // One list for each published value, so that the list that grows tells which value's
        // action ran.
        QStringList first;
        QStringList second;
        DesktopPlayerCommands::publish(&_player, allCommands(first));
        // The spy starts after the first publish, so it counts only the signal of the second.
        QSignalSpy changed(&desktopPlayerCommands(), &DesktopPlayerCommandsNotifier::changed);

        DesktopPlayerCommands next = allCommands(second);
        const QObject* owner = &_player;
        if (change == "playing")
            next.playing = true;
        else if (change == "fullscreen")
            next.fullscreen = true;
        else if (change == "translating")
            next.translating = true;
        else if (change == "panelOpen")
            next.panelOpen = true;
        else if (change == "toggleTranslation")
            next.toggleTranslation = nullptr;
        else if (change == "togglePanel")
            next.togglePanel = nullptr;
        else if (change == "exportSubtitles")
            next.exportSubtitles = nullptr;
        else if (change == "owner")
            owner = &_otherPlayer;
        DesktopPlayerCommands::publish(owner, next);

        QCOMPARE(changed.size(), replaces ? 1 : 0);
        // The menu keeps the actions of the value it holds.
        desktopPlayerCommands().value()->togglePlay();
        // Exactly one action ran. If the second value was taken for the same, the call lands in
        // `first`, because the held value was left as it was; otherwise it lands in `second`.
        QCOMPARE(first.size() + second.size(), 1);
        QCOMPARE(second.size(), replaces ? 1 : 0);
    }

    // A player that goes clears only its own value.
    void clearingLeavesAnotherPlayersValue() {
        QStringList log;
        DesktopPlayerCommands::publish(&_player, allCommands(log));
        // This player owns nothing at the moment, so its withdrawal must leave the other's value
        // in place.
        DesktopPlayerCommands::publish(&_otherPlayer, std::nullopt);
        QVERIFY(desktopPlayerCommands().value());
        QCOMPARE(desktopPlayerCommands().value()->owner, &_player);
        DesktopPlayerCommands::publish(&_player, std::nullopt);
        QVERIFY(!desktopPlayerCommands().value());
    }

    // ---- the menus

    void withoutAPlayerThePlayerItemsAreDisabled() {
        ChannelHub hub;
        FakeWindowHost host(hub);
        MacWindow window(&hub.appSide());
        MacMenuBar bar(*_services, window, {}, {});
        for (const QString& id : kPlayerItems)
            QVERIFY2(!bar.enabled(id), qPrintable(id));
        // With no player the panel item reads "hide", although a published player with its panel
        // closed turns it to "show".
        QCOMPARE(bar.text(QStringLiteral("panel")), UiText::menuHidePanel());
        QCOMPARE(bar.text(QStringLiteral("togglePlay")), UiText::menuPlay());
        QCOMPARE(bar.text(QStringLiteral("menuApp")), QStringLiteral("Orvelle"));
        QVERIFY(bar.enabled(QStringLiteral("fullscreen")));
        QVERIFY(bar.recent().isEmpty());
        // Clearing is offered only while the recent list has entries.
        QVERIFY(!bar.enabled(QStringLiteral("clearRecent")));
        // Each build tells the host the Services menu's title.
        QTRY_VERIFY(host.calls.contains("servicesTitle:" + UiText::menuServices()));

        // Without a player the full-screen item is the window's own.
        bar.pick(QStringLiteral("fullscreen"));
        QTRY_VERIFY(host.calls.contains(QStringLiteral("perform:toggleFullScreen")));
        // A disabled item does nothing.
        bar.pick(QStringLiteral("togglePlay"));
    }

    // The window items the host carries out, and the menu keys that stand in
    // for the command-control ones, which the shortcuts list names too.
    void windowItems_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("call");
        QTest::newRow("hide") << "hide" << UiText::menuHide() << "perform:hide";
        QTest::newRow("bring to front")
            << "bringAllToFront" << UiText::menuBringAllToFront() << "perform:arrangeInFront";
        QTest::newRow("minimize") << "minimize" << UiText::menuMinimize() << "perform:minimize";
    }
    void windowItems() {
        QFETCH(QString, id);
        QFETCH(QString, text);
        QFETCH(QString, call);
        ChannelHub hub;
        FakeWindowHost host(hub);
        MacWindow window(&hub.appSide());
        MacMenuBar bar(*_services, window, {}, {});
        QCOMPARE(bar.text(id), text);
        // Neither a view nor a player is set in this test, so these items must work without both.
        QVERIFY(bar.enabled(id));
        bar.pick(id);
        // The call travels over the channel and may arrive later, so it is waited for.
        QTRY_VERIFY(host.calls.contains(call));
    }
    void linuxKeysAreListed() {
        QStringList keys;
        for (const ShortcutRow& row : desktopShortcutRows())
            keys << row.keys;
        QVERIFY(keys.contains(QStringLiteral("F11")));
        QVERIFY(keys.contains(QStringLiteral("Ctrl+Shift+T")));
    }

    void publishedCommandsDriveTheItems() {
        ChannelHub hub;
        FakeWindowHost host(hub);
        MacWindow window(&hub.appSide());
        MacMenuBar bar(*_services, window, {}, {});
        QQuickItem view;
        // The view is declared after the bar and is destroyed before it, so the bar has to cope
        // with losing its view.
        bar.setView(&view);

        QStringList log;
        DesktopPlayerCommands all = allCommands(log);
        all.playing = true;
        all.translating = true;
        DesktopPlayerCommands::publish(&_player, all);
        for (const QString& id : kPlayerItems)
            QVERIFY2(bar.enabled(id), qPrintable(id));
        // Labels name what a pick would do, not the present state: playing gives "pause" and
        // translating gives "off", while the unset panel and full-screen flags give "show" and
        // "enter".
        QCOMPARE(bar.text(QStringLiteral("togglePlay")), UiText::menuPause());
        QCOMPARE(bar.text(QStringLiteral("translation")), UiText::menuAiOff());
        QCOMPARE(bar.text(QStringLiteral("panel")), UiText::menuShowPanel());
        QCOMPARE(bar.text(QStringLiteral("fullscreen")), UiText::menuEnterFullScreen());

        for (const QString& id : kPlayerItems)
            bar.pick(id);
        bar.pick(QStringLiteral("fullscreen"));
        // The log is compared without waiting, so picks must call the player's actions directly.
        // With a player present, full screen is its own toggleFullscreen and not the window's.
        QCOMPARE(log, (QStringList{"togglePlay", "seekBy -10", "seekBy 10", "toggleTranslation", "togglePanel",
                                   "openSubtitleSettings", "exportSubtitles", "toggleFullscreen"}));

        // The same menu again: nothing is rebuilt.
        const int builds = bar.builds();
        // An equal value brings no change signal, and so no rebuild.
        DesktopPlayerCommands::publish(&_player, all);
        QCOMPARE(bar.builds(), builds);

        // In the player's full screen the panel and the export are absent.
        DesktopPlayerCommands full = allCommands(log);
        full.fullscreen = true;
        full.panelOpen = true;
        full.togglePanel = nullptr;
        full.exportSubtitles = nullptr;
        DesktopPlayerCommands::publish(&_player, full);
        // Several flags and actions differ from the last value, yet one publish costs one rebuild.
        QCOMPARE(bar.builds(), builds + 1);
        QVERIFY(!bar.enabled(QStringLiteral("panel")));
        QVERIFY(!bar.enabled(QStringLiteral("exportSubtitles")));
        // The label still follows panelOpen although the missing action has disabled the item.
        QCOMPARE(bar.text(QStringLiteral("panel")), UiText::menuHidePanel());
        QCOMPARE(bar.text(QStringLiteral("fullscreen")), UiText::menuExitFullScreen());
    }

    // Items that reset close what is open over the home first; once the bar
    // is gone they do nothing at all.
    void resettingItemsCloseWhatIsOpenFirst() {
        ChannelHub hub;
        FakeWindowHost host(hub);
        MacWindow window(&hub.appSide());
        QStringList log;
        MacMenuBar bar(
            *_services, window, [&log](QQuickItem*) { log << QStringLiteral("pick"); },
            [&log](const QString& path, const QString& via) { log << "open " + path + " " + via; });
        // Stands for two layers open over the home.
        int open = 2;
        // The three functions are, in order: is anything open, close the top one, close them all.
        bar.setOpenOverHome({[&open] { return open > 0; },
                             [&open, &log] {
                                 --open;
                                 log << QStringLiteral("popTop");
                             },
                             [&open, &log] {
                                 open = 0;
                                 log << QStringLiteral("popToFirst");
                             }});
        // Held by pointer so that the test can destroy the view while the bar lives on.
        auto view = std::make_unique<QQuickItem>();
        bar.setView(view.get());
        QVERIFY(DesktopWindowState::instance().titlebarInset() == 0);

        // Close Window closes only the top of what is open, then the window.
        bar.pick(QStringLiteral("closeWindow"));
        QCOMPARE(log, QStringList{"popTop"});
        QCOMPARE(open, 1);
        bar.pick(QStringLiteral("open"));
        // The remaining layer is closed before the file picker is asked for; the order of the log
        // entries proves it.
        QCOMPARE(log, (QStringList{"popTop", "popToFirst", "pick"}));
        // Nothing is open any more, so this time the request goes to the host.
        bar.pick(QStringLiteral("closeWindow"));
        QTRY_VERIFY(host.calls.contains(QStringLiteral("perform:close")));

        log.clear();
        view.reset();
        // A living view holds the title bar inset at 0; losing it brings the full height back.
        QCOMPARE(DesktopWindowState::instance().titlebarInset(), DesktopWindowState::titlebarHeight);
        bar.pick(QStringLiteral("open"));
        // With the view gone, neither the closing functions nor the picker may run.
        QVERIFY(log.isEmpty());
    }

    void recentDocuments() {
        ChannelHub hub;
        FakeWindowHost host(hub);
        // One path of each style: the file name must be found after a slash as well as after a
        // backslash.
        host.recent = QStringList{QStringLiteral("/films/Salt & Pepper.mkv"), QStringLiteral("C:\\clips\\b.mp4")};
        MacWindow window(&hub.appSide());
        QStringList opened;
        MacMenuBar bar(*_services, window, {},
                       [&opened](const QString& path, const QString& via) { opened << path + " " + via; });
        QQuickItem view;
        bar.setView(&view);
        // The list arrives from the host after a while. Entries show only the file name, and "&"
        // is doubled because a single one in a menu text marks the shortcut letter.
        QTRY_COMPARE(bar.recent(), (QStringList{"Salt && Pepper.mkv", "b.mp4"}));
        QVERIFY(bar.enabled(QStringLiteral("clearRecent")));

        bar.openRecent(0);
        // The list has two entries, so index 5 is out of range and must be ignored.
        bar.openRecent(5);
        // The full path is passed on as the host gave it, not the shortened label with its doubled
        // "&".
        QCOMPARE(opened, QStringList{"/films/Salt & Pepper.mkv library"});

        bar.pick(QStringLiteral("clearRecent"));
        // The bar's list empties only after the host has been asked to clear its own.
        QTRY_VERIFY(bar.recent().isEmpty());
        QVERIFY(!bar.enabled(QStringLiteral("clearRecent")));
    }
};

OV_TEST_GUI_MAIN(TestMenuBar)
#include "test_menu_bar.moc"
