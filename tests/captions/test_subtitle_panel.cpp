// The desktop subtitle panel, its status line and the subtitle sheet in the
// real program's window: App started as the host starts it, against the fake
// service (which receives the telemetry and the error reports), signed in by
// a token kept in a real Secret Service. The panel is fed by the test's own
// host functions.

#include "app/captions/desktop_caption_inspector.h"
#include "app/captions/desktop_caption_status_line.h"
#include "app/core/app_dialog.h"
#include "app/core/base/request_counter.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/player/desktop_subtitle_panel.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/subtitle_sheet.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/ui_friction.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QCoroSignal>
#include <QDir>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// initTestCase puts this token in the keyring under the fake service's base URL before the app
// starts, so the app finds it there and signs in without a login step.
const QString kToken = QStringLiteral("tok-subtitle-panel");
// The offset key of panel and sheet, and in the export test also the media id and route group of
// the session. The finished window given to the fake job service must carry the same id.
const QString kMediaId = QStringLiteral("private-content:panel-media");
// The source language is stored per media under this key. languageChoices searches the dumped
// preference for this text, so it must not occur there for another reason.
const QString kKey = QStringLiteral("panel-media-key");

// Opens when the test says so.
class Gate : public QObject {
    Q_OBJECT
public:
    // The gate keeps no state: a signal emitted while no start waits on it is lost. A test
    // therefore opens it after the click that brought hostStart to its co_await.
    void open() { emit opened(); }
signals:
    void opened();
};

// The host's signal to rebuild.
class Changes : public QObject {
    Q_OBJECT
signals:
    void changed();
};

// The host's side of the panel: what it reports and how its start behaves.
struct Host {
    // Set by a start that succeeds and cleared by onStop. The panel reads it through
    // isTranslating, so after a start the switch shows what the host does and not merely that the
    // start came back.
    bool translating = false;
    // Matters while the host is not translating: the switch is expected to be enabled when either
    // flag is true, so that a running translation can be stopped even if a new one could not be
    // started.
    bool canTurnOn = true;
    // The start waits for the gate.
    bool hold = false;
    // Read after the gate, so a start can be held first and fail later.
    bool throwing = false;
    // What the start does to the translation and what it answers.
    bool startTranslates = true;
    // No value means the start has nothing to tell the user; a value is the message the panel
    // shows in place of the status line.
    std::optional<QString> notice;

    // Counted before the gate, while startsEnded is counted after it. With starts at 1 and
    // startsEnded at 0, one start is still waiting.
    int starts = 0;
    int startsEnded = 0;
    int stops = 0;
    int languageChanges = 0;
    // One entry for each onControl call, as "name" or "name:option": a new source language gives
    // "language_change:source", a stop gives plain "translate_stop".
    QStringList controls;
    Gate gate;
};

// Runs at once up to the gate, so a test can compare starts right after the click. The coroutine
// reads the host again when it resumes, so the Host must live until startsEnded has gone up.
QCoro::Task<std::optional<QString>> hostStart(Host* host) {
    ++host->starts;
    if (host->hold)
        co_await qCoro(&host->gate, &Gate::opened);
    ++host->startsEnded;
    // The throw comes before translating is set: a failed start counts as ended but leaves the
    // host off, which is why the switch must go back to off.
    if (host->throwing)
        throw std::runtime_error("the start failed");
    if (host->startTranslates)
        host->translating = true;
    std::optional<QString> answer = host->notice;
    co_return answer;
}

// The text member `key` of `object`, "" when it has none.
QString text(const Json& object, const char* key) {
    const auto it = object.find(key);
    // A member of another type, such as a number, also gives the null string, so get is not called
    // on a value it would throw for. The null string compares equal to "".
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Visibility alone does not tell where an item hangs, and the panel takes the status line in and
// out. So the item must be visible and also have root among its parents; root counts as within
// itself. A null item or a null root gives false.
bool shownWithin(QQuickItem* item, QQuickItem* root) {
    if (!item || !item->isVisible())
        return false;
    for (QQuickItem* at = item; at; at = at->parentItem()) {
        if (at == root)
            return true;
    }
    return false;
}

}  // namespace

// One app and one fake service serve the whole run, so settings, recorded events and received
// requests carry over from test to test. Tests therefore compare counts with an earlier reading
// and put changed settings back. Panel tests go through showPanel and delete the view at the end;
// sheet tests go through openSheet and openedSheet and wait for the task to finish.
class TestSubtitlePanel : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> _fake;
    // Built on *_fake and declared after it. Members are destroyed in reverse order, so the app
    // goes first, then the job service, then the service both of them talk to.
    std::unique_ptr<FakeJobService> _jobs;
    std::unique_ptr<HostedApp> _app;
    // Borrowed from _app in initTestCase and not owned here.
    AppServices* _services = nullptr;
    // The app's shell item. It gives engine() its QML engine and is the item most sheets are shown
    // over, so both need it alive.
    QPointer<QQuickItem> _home;
    // The views showPanel made since the last cleanup. An entry turns null when its test deletes
    // the view, and deleting null does nothing, so cleanup can go through the whole list.
    QList<QPointer<QQuickItem>> _views;

    QQuickWindow& window() { return _app->window; }
    RouteStack* stack() { return RouteStack::of(&window()); }
    // The app's own engine, so that components made by the tests share its root context and its
    // registered types with the real screens.
    QQmlEngine& engine() { return *qmlEngine(_home.data()); }

    // The client errors of kind `kind` the fake service received.
    int clientErrors(const QString& kind) const {
        // One request can carry several events, so the sum runs over both levels; a body without
        // "events" counts as empty. The fake service keeps earlier requests, so callers compare
        // with a count taken before.
        int n = 0;
        for (const RecordedRequest& request : _fake->requests(QStringLiteral("/v1/events"))) {
            for (const Json& event : request.json().value("events", Json::array()))
                n += text(event, "n") == u"client_error" &&
                     text(event.value("p", Json::object()), "kind") == kind;
        }
        return n;
    }

    // The "app_control" events recorded with `action`.
    QList<Json> controlEvents(const QString& action) const {
        // Read from the app's own record and not from the service, so a test can check it directly
        // after the action, without waiting for an upload. Callers take last() as the newest
        // event.
        QList<Json> out;
        for (const Analytics::Event& event : _services->analytics().recorded()) {
            if (event.name == QLatin1String("app_control") && text(event.props, "action") == action)
                out << event.props;
        }
        return out;
    }

    // A panel fed by `host`, with a status line of the host's, shown in the window.
    struct Shown {
        // The pointers turn null when their objects go. Deleting the view takes the panel and the
        // status line with it, which is how a test ends a panel or checks that it is gone.
        QPointer<QQuickItem> view;
        QPointer<DesktopSubtitlePanel> panel;
        QPointer<QQuickItem> statusLine;
        QQuickItem* find(const char* name) const { return findItem(view, QString::fromLatin1(name)); }
        DesktopCaptionInspectorState* inspector() const {
            return view ? view->property("inspector").value<DesktopCaptionInspectorState*>() : nullptr;
        }
    };
    // The callbacks hold host by reference, so the Host must outlive the view; this is why the
    // tests delete the view before they return. The same goes for the toggle counter and for
    // whatever the session function returns.
    Shown showPanel(Host& host, RequestCounter* toggles = nullptr,
                    std::function<TranslationSession*()> session = {}) {
        QQmlComponent lineComponent(
            &engine(), QUrl(QStringLiteral("qrc:/Orvelle/captions/DesktopCaptionStatusLine.qml")));
        auto* line = qobject_cast<QQuickItem*>(lineComponent.createWithInitialProperties(
            {{QStringLiteral("text"), QStringLiteral("字幕已就绪")}}, engine().rootContext()));
        if (!line)
            qWarning() << lineComponent.errorString();

        DesktopSubtitlePanel::Inputs in;
        in.services = _services;
        in.languageKey = kKey;
        in.onLanguageChanged = [&host] { ++host.languageChanges; };
        in.onStop = [&host] {
            ++host.stops;
            // The host is off as soon as the callback returns, so a panel that asks isTranslating
            // afterwards gets the new state.
            host.translating = false;
        };
        in.onClose = [] {};
        in.isTranslating = [&host] { return host.translating; };
        in.onStart = [&host] { return hostStart(&host); };
        in.canTurnOn = [&host] { return host.canTurnOn; };
        in.sourceLabel = [] { return std::optional<QString>(QStringLiteral("AI 识别 · 英语")); };
        in.detectedLanguage = [] { return std::optional<QString>(); };
        in.offsetKey = [] { return std::optional<QString>(kMediaId); };
        in.onPickSource = [] {};
        in.onControl = [&host](const QString& name, const std::optional<QString>& option) {
            host.controls << (option ? name + QLatin1Char(':') + *option : name);
        };
        // Without a session function the panel gets a null session and has to work with it. The
        // export test is the one that passes a real session.
        in.session = session ? session : [] { return static_cast<TranslationSession*>(nullptr); };
        in.exportSource = QStringLiteral("local");
        in.title = [] { return QStringLiteral("Panel film"); };
        in.toggleRequest = toggles;
        in.statusLine = line;
        Shown shown;
        shown.panel = new DesktopSubtitlePanel(in);
        shown.view = makeDesktopSubtitlePanelView(engine(), shown.panel);
        shown.statusLine = line;
        // Noted before the test makes its first check, so that cleanup finds the view even when
        // that check fails.
        _views << shown.view;
        if (shown.view) {
            // The status line was created without an owner. Its visual parent changes as the panel
            // shows and hides it, so ownership goes to the view through the QObject parent, and
            // deleting the view frees the line as well.
            line->setParent(shown.view);
            shown.view->setParentItem(window().contentItem());
            // Below the menu bar, which is drawn over everything at the top.
            shown.view->setPosition(QPointF(0, 60));
            // With the 800 px window this gives 720 px of height, from y 60 to y 780.
            shown.view->setSize(QSizeF(360, window().height() - 80));
        }
        return shown;
    }

    // The click goes to the window at the item's centre and takes the normal way through hit
    // testing. The item must therefore be laid out, and whatever lies over its centre gets the
    // click instead.
    void click(QQuickItem* item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window(), Qt::LeftButton, {}, centre.toPoint());
    }

    static bool checked(QQuickItem* item) { return item->property("checked").toBool(); }

    // ---- The sheet

    struct SheetRun {
        Host host;
        test::FakeClock clock;
        // The clock is declared first so that it exists when the friction session is built and
        // still exists when the session is destroyed.
        UiFriction friction{clock};
        Changes changes;
        int languagesChanged = 0;
        std::function<void()> onLanguagesChanged;
        // Empty until openSheet fills it. It is declared last so that it is destroyed first, while
        // the host, the friction session and the change signal its callbacks refer to are still
        // there.
        std::optional<QCoro::Task<>> task;
    };

    // Starts the sheet's coroutine and returns while the sheet is open; run.task becomes ready
    // when it has ended. The callbacks keep references into run, so run must stay where it is
    // until then.
    void openSheet(SheetRun& run, QQuickItem* over) {
        Host* host = &run.host;
        run.task.emplace(showSubtitleSheet(
            over, *_services,
            [] {
                // The attempt id comes back in the "settings_open" event, where
                // sheetOpenAndCloseUntouched looks for it.
                return std::optional<ControlAttempt>(
                    ControlAttempt{QStringLiteral("att-sheet"), QStringLiteral("local")});
            },
            [] { return std::optional<QString>(); }, [] { return static_cast<TranslationSession*>(nullptr); },
            QStringLiteral("local"), [] { return QStringLiteral("Sheet film"); }, &run.friction,
            [host] { return host->translating; }, kKey, [] { return std::optional<QString>(kMediaId); },
            [&run] {
                // Counted before the hook runs, so a test that sets no hook can still tell how
                // often the callback came.
                ++run.languagesChanged;
                if (run.onLanguagesChanged)
                    run.onLanguagesChanged();
            },
            [] {}, [host] { host->translating = false; }, [host] { return hostStart(host); }, &run.changes,
            [] { return std::optional<QString>(QStringLiteral("AI 识别")); }));
    }

    // Gives the popup of the topmost dialog once its "opened" property is true, which for a Qt
    // Quick popup means that the enter transition is over. Null when no dialog is on the stack or
    // it is not open within 5 seconds.
    QObject* openedSheet() {
        AppDialog* dialog = stack()->top();
        QObject* popup = dialog ? dialog->popup() : nullptr;
        if (!popup || !QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000))
            return nullptr;
        return popup;
    }

    // The sheet holds a subtitle panel of the same kind as showPanel makes, and its inspector is
    // reached through the same property. Null when the content has no such panel; the sheet itself
    // must not be null.
    DesktopCaptionInspectorState* sheetInspector(QObject* sheet) {
        auto* content = sheet->property("contentItem").value<QQuickItem*>();
        QQuickItem* panel = findItem(content, "desktopSubtitlePanel");
        return panel ? panel->property("inspector").value<DesktopCaptionInspectorState*>() : nullptr;
    }

private slots:
    void initTestCase() {
        // The Secret Service is reached over the session bus. Without its address the token could
        // not be stored, so the run stops here with a hint instead of failing later at the
        // sign-in.
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run this test through run-with-keyring");
        _fake = std::make_unique<FakeService>();
        _jobs = std::make_unique<FakeJobService>(*_fake);
        // The answers must be in place before the app starts, because it may send telemetry and
        // ask for the account as soon as it runs.
        _fake->on("POST", "/v1/events", FakeAnswer::json(202, {{"duplicates", 0}}));
        _fake->on("GET", "/v1/me", FakeAnswer::json(200, {{"email", "panel@example.com"}}));
        // An empty result means the token was stored; otherwise the text says what went wrong.
        // This has to come before start(), which is when the app looks for the token.
        const QString stored = keepTokenInKeyring(_fake->baseUrl(), kToken);
        QVERIFY2(stored.isEmpty(), qPrintable(stored));

        _app = std::make_unique<HostedApp>();
        _app->window.resize(1280, 800);
        QVERIFY(_app->start());
        _services = _app->shownServices();
        QVERIFY(_services);
        _home = findItem(window().contentItem(), "desktopShell");
        QVERIFY(_home);
        // Signing in goes through the keyring and a request to the fake service, so it finishes
        // some time after start() has returned.
        QTRY_VERIFY_WITH_TIMEOUT(_services->auth().signedIn(), 10'000);
        // Full screen on the 1280 x 800 display; with no window manager to
        // size it, the window takes the screen's geometry itself.
        window().showFullScreen();
        window().setGeometry(window().screen()->geometry());
        // sheetGeometry works with fixed numbers from this size, such as 1280 - 360 = 920 for the
        // sheet's left edge. A display of another size fails here and not there.
        QTRY_COMPARE(window().contentItem()->width(), 1280.0);
        QTRY_COMPARE(window().contentItem()->height(), 800.0);
        window().requestActivate();
        // Key presses are sent to the window, and the sheet test that closes with a key needs the
        // window active.
        QVERIFY(QTest::qWaitForWindowActive(&window()));
        // The common starting point. Tests that choose another target set it back to "zh" at their
        // end.
        _services->settings().setTargetLanguage(QStringLiteral("zh"));
    }

    void cleanup() {
        // A test that failed half-way leaves its panel: it goes here.
        for (const QPointer<QQuickItem>& view : std::as_const(_views))
            delete view.data();
        _views.clear();
        // Closes the sheets a failed test left open. A dialog may need the event loop to go, so
        // the next test waits until the stack is back to its first route.
        stack()->popToFirst();
        QTRY_VERIFY(!stack()->canPop());
    }

    // ---- The panel

    // Pending: on and disabled, the busy message, no status line. Answering
    // nothing while the host now translates: on, usable, the status line back.
    void pendingStartThenTranslating() {
        Host host;
        // Set before the click, so that the pending state lasts until the gate opens and can be
        // checked without racing against the start.
        host.hold = true;
        Shown shown = showPanel(host);
        QVERIFY(shown.view);
        QQuickItem* toggle = shown.find("captionsSwitch");
        QQuickItem* message = shown.find("inspectorMessage");
        QVERIFY(toggle && message);
        QVERIFY(!checked(toggle));
        QVERIFY(toggle->isEnabled());
        QTRY_VERIFY(shownWithin(shown.statusLine, shown.view));

        click(toggle);
        // The click is delivered synchronously and hostStart runs up to the gate within it, so the
        // count and the pending state can be checked without waiting.
        QCOMPARE(host.starts, 1);
        QVERIFY(checked(toggle));
        QVERIFY(!toggle->isEnabled());
        QVERIFY(message->isVisible());
        QCOMPARE(message->property("text").toString(), UiText::detectingVideo());
        QVERIFY(!shownWithin(shown.statusLine, shown.view));
        // A flip or a request while pending starts nothing more.
        shown.panel->toggle(true);
        QCOMPARE(host.starts, 1);

        host.gate.open();
        // After the gate opens, hostStart sets translating and answers no notice. The switch then
        // stays on because the host translates, not because it was flipped.
        QTRY_VERIFY(!shown.panel->busy());
        QVERIFY(checked(toggle));
        QVERIFY(toggle->isEnabled());
        QVERIFY(!message->isVisible());
        QVERIFY(shownWithin(shown.statusLine, shown.view));
        delete shown.view;
    }

    // A notice: off, the notice instead of the status line; a new flip clears
    // it and starts again.
    void noticeThenStartAgain() {
        Host host;
        host.startTranslates = false;
        host.notice = QStringLiteral("这段视频暂时无法翻译");
        Shown shown = showPanel(host);
        QQuickItem* toggle = shown.find("captionsSwitch");
        QQuickItem* message = shown.find("inspectorMessage");
        click(toggle);
        QTRY_VERIFY(!shown.panel->busy());
        QVERIFY(!checked(toggle));
        QVERIFY(toggle->isEnabled());
        QCOMPARE(message->property("text").toString(), *host.notice);
        QVERIFY(!shownWithin(shown.statusLine, shown.view));

        // The second start is held so that the moment between the flip and its result can be seen:
        // the old notice must already be gone and the busy message shown.
        host.hold = true;
        click(toggle);
        QCOMPARE(host.starts, 2);
        QVERIFY(checked(toggle));
        QCOMPARE(message->property("text").toString(), UiText::detectingVideo());
        // Changed while the second start waits. hostStart reads these after the gate, so the same
        // start now ends with the translation on and no notice.
        host.notice.reset();
        host.startTranslates = true;
        host.gate.open();
        QTRY_VERIFY(!shown.panel->busy());
        QVERIFY(checked(toggle));
        QVERIFY(!message->isVisible());
        delete shown.view;
    }

    // A throwing start goes to the container's reporter as an async error;
    // the switch is off and usable.
    void throwingStartIsReported() {
        Host host;
        host.throwing = true;
        const int before = clientErrors(QStringLiteral("rejection"));
        Shown shown = showPanel(host);
        QQuickItem* toggle = shown.find("captionsSwitch");
        QQuickItem* message = shown.find("inspectorMessage");
        click(toggle);
        QTRY_VERIFY(!shown.panel->busy());
        QVERIFY(!checked(toggle));
        QVERIFY(toggle->isEnabled());
        // No notice came to replace the text, so the message item still has the busy text. Its
        // visibility is not checked here.
        QCOMPARE(message->property("text").toString(), UiText::detectingVideo());
        // The report reaches the service with the telemetry, so it arrives some time after the
        // switch is off. One throw must add exactly one.
        QTRY_COMPARE_WITH_TIMEOUT(clientErrors(QStringLiteral("rejection")), before + 1, 10'000);

        // The second click starts again and succeeds, which shows that the exception left neither
        // the busy state nor the switch stuck.
        host.throwing = false;
        click(toggle);
        QTRY_VERIFY(!shown.panel->busy());
        QCOMPARE(host.starts, 2);
        QVERIFY(checked(toggle));
        delete shown.view;
    }

    // The source language belongs to one media and the target to the whole app, but both follow
    // one rule: choosing the stored value again is not reported, and any other choice is reported
    // once.
    void languageChoices_data() {
        QTest::addColumn<QString>("side");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("expectedStored");
        QTest::addColumn<bool>("reported");
        QTest::newRow("the stored source again") << "source"
                                                 << "ja"
                                                 << "ja"
                                                 << "ja" << false;
        QTest::newRow("another source") << "source"
                                        << "ja"
                                        << "ko"
                                        << "ko" << true;
        // The empty string is the choice of automatic detection. It counts as a change from "ja"
        // and is reported like one.
        QTest::newRow("automatic detection") << "source"
                                             << "ja"
                                             << ""
                                             << "" << true;
        QTest::newRow("the target again") << "target"
                                          << "zh"
                                          << "zh"
                                          << "zh" << false;
        QTest::newRow("another target") << "target"
                                        << "zh"
                                        << "en"
                                        << "en" << true;
    }
    void languageChoices() {
        QFETCH(QString, side);
        QFETCH(QString, stored);
        QFETCH(QString, chosen);
        QFETCH(QString, expectedStored);
        QFETCH(bool, reported);
        AppSettings& settings = _services->settings();
        // The stored value is set before the panel is made, so the inspector has to read it from
        // the settings at its start.
        const bool source = side == u"source";
        if (source)
            settings.setSourceLanguageFor(kKey, stored);
        else
            settings.setTargetLanguage(stored);
        Host host;
        Shown shown = showPanel(host);
        DesktopCaptionInspectorState* inspector = shown.inspector();
        QVERIFY(inspector);
        QCOMPARE(source ? inspector->sourceLanguage() : inspector->targetLanguage(), stored);
        if (source)
            inspector->chooseSource(chosen);
        else
            inspector->chooseTarget(chosen);
        // For the row "another source", "ko" is chosen over "ja": the settings now hold "ko",
        // controls is "language_change:source" and languageChanges is 1. For "ja" over "ja" the
        // list stays empty and the count 0.
        QCOMPARE(source ? settings.sourceLanguageFor(kKey) : settings.targetLanguage(), expectedStored);
        QCOMPARE(host.controls,
                 reported ? QStringList{QStringLiteral("language_change:") + side} : QStringList{});
        QCOMPARE(host.languageChanges, reported ? 1 : 0);
        // The inspector shows the new choice.
        QCOMPARE(source ? inspector->sourceLanguage() : inspector->targetLanguage(), expectedStored);
        if (source && chosen.isEmpty()) {
            // The media's entry is gone, not stored as empty.
            const std::string entries = _services->preferences().value(QStringLiteral("videoSrcLang")).dump();
            QVERIFY2(entries.find(kKey.toStdString()) == std::string::npos, entries.c_str());
        }
        // The row "another target" leaves "en" behind, and the settings are shared with the tests
        // that follow.
        settings.setTargetLanguage(QStringLiteral("zh"));
        delete shown.view;
    }

    void toggleRequests_data() {
        QTest::addColumn<bool>("translating");
        QTest::addColumn<bool>("canTurnOn");
        QTest::addColumn<QStringList>("controls");
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("starts");
        // A stop is reported through onControl as well as carried out. The next row expects an
        // empty list: the panel reports no control for a start that comes from a request.
        QTest::newRow("translating: stops") << true << true << QStringList{"translate_stop"} << 1 << 0;
        QTest::newRow("not translating: starts") << false << true << QStringList{} << 0 << 1;
        QTest::newRow("cannot turn on: nothing") << false << false << QStringList{} << 0 << 0;
    }
    void toggleRequests() {
        QFETCH(bool, translating);
        QFETCH(bool, canTurnOn);
        QFETCH(QStringList, controls);
        QFETCH(int, stops);
        QFETCH(int, starts);
        Host host;
        host.translating = translating;
        host.canTurnOn = canTurnOn;
        RequestCounter first;
        Shown shown = showPanel(host, &first);
        QQuickItem* toggle = shown.find("captionsSwitch");
        // Enabled in the first two rows and disabled in the third, where the host neither
        // translates nor can be turned on; there a request must do nothing.
        QCOMPARE(toggle->isEnabled(), translating || canTurnOn);
        first.increment();
        QTRY_VERIFY(!shown.panel->busy());
        QCOMPARE(host.controls, controls);
        QCOMPARE(host.stops, stops);
        QCOMPARE(host.starts, starts);

        // The subscription moves to another counter, and ends with the panel.
        RequestCounter second;
        shown.panel->setToggleRequest(&second);
        // The sum of starts and stops catches a stray request in either direction. In the first
        // row the stop has left the host off, so a request that still got through would start it
        // and raise the sum from 1 to 2.
        first.increment();
        QCOMPARE(host.starts + host.stops, starts + stops);
        delete shown.view;
        second.increment();
        QCOMPARE(host.starts + host.stops, starts + stops);
    }

    void captionStatusTexts_data() {
        // A variant can be invalid, which stands for "no text" here and becomes an empty optional
        // in the test. That keeps no text apart from an empty one.
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QVariant>("expected");
        const QVariant none;
        const QString status = QStringLiteral("字幕已就绪");
        const QString hiddenText = UiText::captionsHiddenStatus();
        // Two rules are checked together: hiding the captions replaces the status, even a missing
        // one, with the hidden notice, but an error is kept whether the captions are hidden or
        // not.
        QTest::newRow("visible: unchanged") << QVariant(status) << false << false << QVariant(status);
        QTest::newRow("visible, none: none") << none << false << false << none;
        QTest::newRow("visible error: unchanged") << QVariant(status) << false << true << QVariant(status);
        QTest::newRow("hidden: the hidden notice")
            << QVariant(status) << true << false << QVariant(hiddenText);
        QTest::newRow("hidden, none: the hidden notice") << none << true << false << QVariant(hiddenText);
        QTest::newRow("hidden error: stays") << QVariant(status) << true << true << QVariant(status);
    }
    void captionStatusTexts() {
        QFETCH(QVariant, text);
        QFETCH(bool, hidden);
        QFETCH(bool, error);
        QFETCH(QVariant, expected);
        const std::optional<QString> in = text.isValid() ? std::optional(text.toString()) : std::nullopt;
        const std::optional<QString> out = captionStatusText(in, hidden, error);
        QCOMPARE(out.has_value(), expected.isValid());
        if (out)
            QCOMPARE(*out, expected.toString());
    }

    void statusLineShapes_data() {
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QVariant>("label");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("button");
        // The invalid variants reach QML as undefined, so this row creates the line with neither a
        // text nor an action.
        QTest::newRow("nothing: no space") << QVariant() << QVariant() << false << false;
        QTest::newRow("only an action: only the button")
            << QVariant() << QVariant(QStringLiteral("重试缺的段")) << true << true;
        QTest::newRow("only a text") << QVariant(QStringLiteral("字幕已就绪")) << QVariant() << true << false;
        QTest::newRow("both") << QVariant(QStringLiteral("字幕已就绪"))
                              << QVariant(QStringLiteral("整片翻译")) << true << true;
    }
    void statusLineShapes() {
        QFETCH(QVariant, text);
        QFETCH(QVariant, label);
        QFETCH(bool, shown);
        QFETCH(bool, button);
        QQmlComponent component(&engine(),
                                QUrl(QStringLiteral("qrc:/Orvelle/captions/DesktopCaptionStatusLine.qml")));
        std::unique_ptr<QQuickItem> line(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("text"), text}, {QStringLiteral("actionLabel"), label}},
            engine().rootContext())));
        QVERIFY2(line, qPrintable(component.errorString()));
        line->setParentItem(window().contentItem());
        // A place in the window is needed because click() sends the mouse to scene coordinates.
        // The visual parent does not own the line; the unique_ptr does and deletes it when the row
        // ends.
        line->setPosition(QPointF(20, 300));
        line->setWidth(320);
        QCOMPARE(line->isVisible(), shown);
        QQuickItem* textItem = findItem(line.get(), "captionStatusText");
        QQuickItem* action = findItem(line.get(), "captionStatusAction");
        QVERIFY(textItem && action);
        if (!shown) {
            // Being invisible is not enough: the implicit height must be 0 too, or a layout that
            // goes by it would keep an empty gap.
            QCOMPARE(line->implicitHeight(), 0.0);
            return;
        }
        QCOMPARE(textItem->property("text").toString(), text.isValid() ? text.toString() : QString());
        QCOMPARE(action->isVisible(), button);
        // 8 px above and below the row.
        QVERIFY(line->implicitHeight() >= 16 + (button ? 32 : 0));
        QCOMPARE(textItem->parentItem()->y(), 8.0);
        if (button) {
            QVERIFY(action->height() >= 32);
            QCOMPARE(action->property("leftPadding").toDouble(), 12.0);
            QCOMPARE(action->property("rightPadding").toDouble(), 12.0);
            // The signal is declared in QML and has no C++ member to point at, so the spy is
            // connected by its text signature.
            QSignalSpy pressed(line.get(), SIGNAL(action()));
            click(action);
            QCOMPARE(pressed.size(), 1);
        }
    }

    void errorStatusTakesTheErrorColour() {
        QQmlComponent component(&engine(),
                                QUrl(QStringLiteral("qrc:/Orvelle/captions/DesktopCaptionStatusLine.qml")));
        std::unique_ptr<QQuickItem> line(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("text"), QStringLiteral("播放失败")}, {QStringLiteral("error"), true}},
            engine().rootContext())));
        QVERIFY(line);
        QQuickItem* textItem = findItem(line.get(), "captionStatusText");
        const QColor error =
            line->property("appPalette").value<QObject*>()->property("error").value<QColor>();
        QCOMPARE(textItem->property("color").value<QColor>(), error);
        // The colour has to follow the property while the line lives, not just take its value at
        // creation.
        line->setProperty("error", false);
        QVERIFY(textItem->property("color").value<QColor>() != error);
    }

    // In the panel the line spans its slot: whatever its text, short or long
    // enough to wrap, the action keeps its size and place at the row's end,
    // so a click on its way is not lost when the status changes, and the
    // text stays beside it.
    void statusActionHoldsItsPlaceInThePanel() {
        Host host;
        // With the host already translating, the panel shows the status line from the beginning
        // and no start has to be run.
        host.translating = true;
        Shown shown = showPanel(host);
        QVERIFY(shown.view);
        QTRY_VERIFY(shownWithin(shown.statusLine, shown.view));
        shown.statusLine->setProperty("actionLabel", QStringLiteral("整片翻译"));
        QQuickItem* action = findItem(shown.statusLine, "captionStatusAction");
        QQuickItem* textItem = findItem(shown.statusLine, "captionStatusText");
        QVERIFY(action && textItem);
        // Measured anew on each call and in scene coordinates, so a move of any parent between the
        // panel and the button shows up as well.
        const auto place = [action] { return action->mapRectToScene(action->boundingRect()); };
        const QRectF slot =
            shown.statusLine->parentItem()->mapRectToScene(shown.statusLine->parentItem()->boundingRect());
        // The label was set after the panel was built. The reference place is taken once the
        // layout has brought the button's right edge to the end of the slot; taken earlier it
        // would be a passing state.
        QTRY_VERIFY(action->isVisible() && action->width() > 0 &&
                    qFuzzyCompare(place().right(), slot.right()));
        const QRectF at = place();
        // The button has its natural width and is not stretched by the row.
        QCOMPARE(at.width(), action->implicitWidth());
        const QStringList texts{
            QStringLiteral("正在上传音频…"), QStringLiteral("正在提取当前片段音频…"),
            QStringLiteral("正在识别并翻译，这一段的字幕稍后出现在画面上，请稍候片刻再看"),
            QStringLiteral("字幕已就绪")};
        for (const QString& text : texts) {
            shown.statusLine->setProperty("text", text);
            QTRY_COMPARE(textItem->property("text").toString(), text);
            // Time for the layout to react to the new text. Without it the comparison could see
            // the old geometry and pass too early.
            QTest::qWait(50);
            // The whole rectangle is compared, so a shift downwards when the long third text wraps
            // would fail just as a sideways shift would.
            QCOMPARE(place(), at);
            const QRectF written = textItem->mapRectToScene(textItem->boundingRect());
            QVERIFY2(written.right() <= at.left(), qPrintable(text));
            QVERIFY2(written.left() >= slot.left(), qPrintable(text));
        }
        delete shown.view;
    }

    // ---- Going away while work runs

    void panelGoesWhileStartPending() {
        Host host;
        host.hold = true;
        Shown shown = showPanel(host);
        click(shown.find("captionsSwitch"));
        QCOMPARE(host.starts, 1);
        delete shown.view;
        // The panel has gone with its view although the start it began still waits at the gate.
        QVERIFY(!shown.panel);
        host.gate.open();
        // The held start runs on to its end without the panel. The wait also keeps host, a local
        // of this test, alive until the coroutine has finished with it.
        QTRY_COMPARE(host.startsEnded, 1);
        // Gives whatever follows the end of the start a chance to run while the test still
        // watches; code that touched the deleted panel would do so here.
        QTest::qWait(50);
    }

    void panelGoesWhileExportRuns() {
        RouteGate gate;
        TranslationSession::Config config;
        config.mediaId = kMediaId;
        config.mediaSource = QDir::temp().filePath(QStringLiteral("missing.mp4"));
        config.duration = 30;
        config.routeGroup = kMediaId;
        config.targetLanguage = QStringLiteral("en");
        config.routeGate = &gate;
        // The finished window has the media id and the target language of the config, so the
        // session gets its cue from the service although the test creates no media file.
        _jobs->addDoneWindow(kMediaId, 0, QStringLiteral("en"),
                             {Cue{1.0, 3.0, QStringLiteral("Hello"), std::nullopt}});
        auto session = std::make_unique<TranslationSession>(_services->api(), &_services->extractor(),
                                                            _services->metrics(), std::move(config));
        // The session moves on when it is ticked. 200 rounds of 20 ms give it about 4 seconds, and
        // the loop ends early once a translated cue has arrived.
        for (int i = 0; i < 200 && !session->hasTranslatedCues(); ++i) {
            session->tick(true, 1.0);
            QTest::qWait(20);
        }
        QVERIFY(session->hasTranslatedCues());
        // The answer is held back for 400 ms. That is the time in which the view is deleted while
        // the export is under way.
        _fake->routePrefix("POST", "/v1/media/")
            .answer(FakeAnswer::text(200, "1\n00:00:01,000 --> 00:00:03,000\nHello\n").after(400ms));

        Host host;
        // The panel gets a bare pointer. The session is owned by this test and was made before the
        // panel, so it outlives it.
        TranslationSession* current = session.get();
        Shown shown = showPanel(host, nullptr, [current] { return current; });
        SubtitleExportControls* controls = shown.panel->exportControls();
        QVERIFY(controls);
        QTRY_VERIFY(controls->canExport());
        const auto exports = [this] {
            int n = 0;
            for (const Analytics::Event& event : _services->analytics().recorded())
                n += event.name == QLatin1String("app_subtitle_export") &&
                     text(event.props, "result") == u"cancelled";
            return n;
        };
        const int before = exports();
        controls->exportSubtitles();
        const auto exportRequests = [this] {
            int n = 0;
            for (const RecordedRequest& request : _fake->requests())
                n += request.path.startsWith(QStringLiteral("/v1/media/"));
            return n;
        };
        // Waits until the request has reached the service. Deleting the view earlier would end an
        // export that had not yet sent anything, which is another case.
        QTRY_COMPARE(exportRequests(), 1);
        delete shown.view;
        // The export ends as cancelled: no dialog, nothing written.
        QTRY_COMPARE_WITH_TIMEOUT(exports(), before + 1, 5000);
        QVERIFY(!stack()->canPop());
    }

    // Opening and closing without touching anything: one "settings_open",
    // one opened/closed pair (a quick open-and-close).
    void sheetOpenAndCloseUntouched() {
        const int opens = int(controlEvents(QStringLiteral("settings_open")).size());
        SheetRun run;
        openSheet(run, _home);
        QObject* sheet = openedSheet();
        QVERIFY(sheet);
        QCOMPARE(controlEvents(QStringLiteral("settings_open")).size(), opens + 1);
        QCOMPARE(text(controlEvents(QStringLiteral("settings_open")).last(), "attempt"),
                 QStringLiteral("att-sheet"));
        // Held in a QPointer so that the test can see whether the panel is deleted, and by when.
        QPointer<QQuickItem> panel =
            findItem(sheet->property("contentItem").value<QQuickItem*>(), "desktopSubtitlePanel");
        QVERIFY(panel);
        // T closes the open sheet. Nothing in the panel was touched before, so the friction
        // session counts one quick open-and-close.
        QTest::keyClick(&window(), Qt::Key_T);
        QTRY_VERIFY(run.task->isReady());
        // The panel calls back into the caller's state: it is gone before
        // the caller hears that the sheet has ended.
        QVERIFY(!panel);
        QCOMPARE(run.friction.count(QStringLiteral("openClose")), 1);
        QVERIFY(!stack()->canPop());
    }

    // Full screen 1280 x 800: the sheet ends against the right edge, 360
    // wide and the window's height. The grab is kept.
    void sheetGeometry() {
        SheetRun run;
        openSheet(run, _home);
        QObject* sheet = openedSheet();
        QVERIFY(sheet);
        // 1280 - 360 = 920. The position is waited for, while the other measures are read once it
        // is right.
        QTRY_COMPARE(sheet->property("x").toDouble(), 920.0);
        QCOMPARE(sheet->property("y").toDouble(), 0.0);
        QCOMPARE(sheet->property("width").toDouble(), 360.0);
        QCOMPARE(sheet->property("height").toDouble(), 800.0);
        auto* content = sheet->property("contentItem").value<QQuickItem*>();
        QQuickItem* panel = findItem(content, "desktopSubtitlePanel");
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->mapToScene(QPointF(0, 0)).x(), 920.0);
        QCOMPARE(panel->height(), 800.0);
        // The dimmed barrier beside it.
        QQuickItem* barrier = findItem(window().contentItem(), "subtitleSheetBarrier");
        QVERIFY(barrier && barrier->isVisible());
        QVERIFY(barrier->property("color").value<QColor>().alpha() > 0);
        // The barrier spans the whole window, also behind the sheet, and not just the 920 px that
        // stay uncovered.
        QCOMPARE(barrier->width(), 1280.0);
        // Lets the picture settle before it is grabbed. The image goes to the directory the test
        // runs in.
        QTest::qWait(300);
        QVERIFY(window().grabWindow().save(QDir::current().filePath(QStringLiteral("subtitle-sheet.png"))));
        // The panel's close closes the sheet.
        click(findItem(content, "inspectorClose"));
        QTRY_VERIFY(run.task->isReady());
    }

    void sheetClosesOnTheBarrier() {
        SheetRun run;
        openSheet(run, _home);
        QVERIFY(openedSheet());
        QTest::qWait(300);
        // x 400 lies left of the sheet's edge at 920, so the click lands on the barrier. Closing
        // this way counts as an open-and-close just as the key does.
        QTest::mouseClick(&window(), Qt::LeftButton, {}, QPoint(400, 600));
        QTRY_VERIFY(run.task->isReady());
        QVERIFY(!stack()->canPop());
        QCOMPARE(run.friction.count(QStringLiteral("openClose")), 1);
    }

    void sheetReportsCaptionSettings() {
        SheetRun run;
        openSheet(run, _home);
        QObject* sheet = openedSheet();
        DesktopCaptionInspectorState* inspector = sheetInspector(sheet);
        QVERIFY(inspector);
        // A choice from a list is reported with its name under "choice" and without "level". The
        // size below is a number and is reported the other way round.
        inspector->chooseColour(QStringLiteral("yellow"));
        const QList<Json> settings = controlEvents(QStringLiteral("caption_setting"));
        QVERIFY(!settings.isEmpty());
        QCOMPARE(text(settings.last(), "option"), QStringLiteral("text_color"));
        QCOMPARE(text(settings.last(), "choice"), QStringLiteral("yellow"));
        QVERIFY(!settings.last().contains("level"));

        inspector->row(QStringLiteral("size"))->commit(31);
        const Json size = controlEvents(QStringLiteral("caption_setting")).last();
        QCOMPARE(text(size, "option"), QStringLiteral("size"));
        QCOMPARE(size.value("level", 0), 31);
        QVERIFY(!size.contains("choice"));
        // The friction session heard of it: the panel was touched.
        stack()->popTop();
        QTRY_VERIFY(run.task->isReady());
        // The same open and close counts 1 in sheetOpenAndCloseUntouched. The two changes made in
        // between are what brings it to 0 here.
        QCOMPARE(run.friction.count(QStringLiteral("openClose")), 0);
        _services->settings().setCaptionTextColor(QStringLiteral("white"));
        _services->settings().setCaptionFontSize(24);
    }

    // The new languages are with the friction session before the caller's
    // callback runs: setting the target back there is a flip-flop.
    void sheetRecordsLanguagesBeforeTheCallback() {
        _services->settings().setTargetLanguage(QStringLiteral("zh"));
        SheetRun run;
        // With "zh" stored, choosing "ja" must give the friction session "ja" first; this callback
        // then gives it "zh", which is a return and counts as one flip-flop. In the opposite order
        // "ja" would come last and there would be no return.
        run.onLanguagesChanged = [&run] { run.friction.setting(QStringLiteral("target"), "zh"); };
        openSheet(run, _home);
        DesktopCaptionInspectorState* inspector = sheetInspector(openedSheet());
        QVERIFY(inspector);
        inspector->chooseTarget(QStringLiteral("ja"));
        QCOMPARE(run.languagesChanged, 1);
        // The callback told the friction session about "zh" but did not touch the settings, so the
        // choice made in the sheet stands.
        QCOMPARE(_services->settings().targetLanguage(), QStringLiteral("ja"));
        QCOMPARE(run.friction.count(QStringLiteral("flipFlop")), 1);
        QCOMPARE(run.friction.count(QStringLiteral("tgtLang")), 1);
        stack()->popTop();
        QTRY_VERIFY(run.task->isReady());
        _services->settings().setTargetLanguage(QStringLiteral("zh"));
    }

    // The view the sheet was shown over goes while it is open: the task
    // completes and the friction session sees the close.
    void sheetScreenGoesWhileOpen() {
        // The constructor makes the content item both owner and visual parent. The test deletes
        // the screen itself further down, in place of a route that goes away.
        auto* screen = new QQuickItem(window().contentItem());
        // An item made in C++ has no QML context of its own. With the root context set, the engine
        // can be found from this item as it can from one made in QML.
        QQmlEngine::setContextForObject(screen, engine().rootContext());
        screen->setSize(window().contentItem()->size());
        SheetRun run;
        openSheet(run, screen);
        QVERIFY(openedSheet());
        // The sheet's state and slider rows go before the views bound to
        // them: no binding may fail on the way.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("TypeError")));
        delete screen;
        QTRY_VERIFY(run.task->isReady());
        QCOMPARE(run.friction.count(QStringLiteral("openClose")), 1);
        // The task can be ready a little before the dialog has left the stack, so this is waited
        // for and not checked once.
        QTRY_VERIFY(!stack()->canPop());
    }
};

// Gate, Changes and the test class declare Q_OBJECT in this .cpp, so the moc output has to be
// included here as well, after their definitions.
OV_TEST_GUI_MAIN(TestSubtitlePanel)
#include "test_subtitle_panel.moc"
