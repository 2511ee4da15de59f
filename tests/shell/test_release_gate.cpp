// The update actions, the release gate and the failure-fix notice over the
// real container against the fake service's client configuration. Addresses
// reach a recording xdg-open placed first on PATH.

#include "app/core/app_dialog.h"
#include "app/core/app_lifecycle.h"
#include "app/core/failure_fixes.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/open_external.h"
#include "app/core/route_stack.h"
#include "app/core/snack_bar.h"
#include "app/core/store/preferences.h"
#include "app/root/app_services.h"
#include "app/shell/failure_update.h"
#include "app/shell/release_gate.h"
#include "app/shell/release_service.h"
#include "app/shell/update_actions.h"
#include "app/telemetry/analytics.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// A shell script that takes the place of xdg-open. Each call appends two lines to the log, the
// argument count and the first argument, and does so before sleeping, so a caller that stops
// waiting still finds the address there. The sleep and the exit code come from environment
// variables read at each run, so a test changes the behaviour without rewriting the script.
const QByteArray kOpener =
    "#!/bin/sh\n"
    "{ printf 'argc=%s\\n' \"$#\"; printf '%s\\n' \"$1\"; } >> \"$OV_OPENER_LOG\"\n"
    "if [ -n \"$OV_OPENER_SLEEP\" ]; then sleep \"$OV_OPENER_SLEEP\"; fi\n"
    "exit \"${OV_OPENER_EXIT:-0}\"\n";

// The gate fills the window around one child item, which stands for the application's content;
// gateForced checks that it disappears behind the forced page.
const QByteArray kGateQml =
    "import QtQuick\n"
    "import Orvelle\n"
    "Item {\n"
    "    ReleaseGateView {\n"
    "        objectName: \"gate\"\n"
    "        anchors.fill: parent\n"
    "        Item { objectName: \"child\"; anchors.fill: parent }\n"
    "    }\n"
    "}\n";

// Different from the news address, so the opener's log tells an update click from an announcement
// click.
const QString kDownload = QStringLiteral("https://orvelle.example/app/download/Orvelle-9.0.0.dmg");
const QString kNews = QStringLiteral("https://orvelle.example/news");

// The minimum version is written only when given, so the key is absent and not null for a release
// without one.
Json platformRelease(const QString& latest, const std::optional<QString>& min = std::nullopt) {
    Json release{{"latest", latest.toStdString()}, {"url", kDownload.toStdString()}};
    if (min)
        release["min"] = min->toStdString();
    return release;
}

// The main document with `app` as its release section.
Json mainDocument(const Json& app) {
    // Everything except the release section stays as in the fixture, so a test describes only the
    // part it is about.
    Json document = FakeClientConfig::fixture(QStringLiteral("16"));
    document["app"] = app;
    return document;
}

struct Event {
    QString name;
    Json props;
};

}  // namespace

// The container, the window and, from gatePrompts on, the gate are shared by all later tests. Qt
// Test runs the slots in the order they are declared, and that order matters: gatePrompts makes
// the gate, gateLifecycle and gateForced use it, the upgrade demand in gateForced is not taken
// back, and checkOffline leaves refreshes held back. A new test that needs an ordinary state
// belongs before gateForced.
class TestReleaseGate : public QObject {
    Q_OBJECT

    QTemporaryDir _bin;
    // The capital X's are replaced by random characters and the ending keeps the file recognisable
    // as QML. As a member it stays on disk for as long as the view uses it.
    QTemporaryFile _rootFile{QDir::tempPath() + QStringLiteral("/ov-gate-root-XXXXXX.qml")};
    QString _openerLog;
    // Declared ahead of the configuration and the container, so it is destroyed after both.
    FakeService _fake;
    std::unique_ptr<FakeClientConfig> _config;
    std::unique_ptr<AppServices> _services;
    // Analytics events since a test last cleared the list. Tests that count events or read the
    // first one clear it at the start, because cleanup does not.
    QList<Event> _events;
    // Declared after the container, so the window and the gate inside it are gone before the
    // services they use.
    std::unique_ptr<QQuickView> _view;
    std::unique_ptr<SnackBar> _bar;

    QPointer<ReleaseGate> _gate;

    ReleaseService& release() const { return _services->release(); }

    // Whether the seen announcements in the preferences file on disk hold `id`.
    bool onDisk(const QString& id) const {
        // Reads the file and not the preferences object, because the question is whether the id
        // would survive the program ending at this moment.
        QFile file(_services->preferences().filePath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // With exceptions turned off, a half-written or damaged file gives a discarded value,
        // which is not an object and so counts as "not there".
        const Json stored = Json::parse(file.readAll().toStdString(), nullptr, false);
        if (!stored.is_object())
            return false;
        // Keys are compared by their ending, so a prefix added by the store does not matter.
        for (const auto& [key, value] : stored.items()) {
            if (QString::fromStdString(key).endsWith(QLatin1String(ReleasePrompts::kSeenAnnouncements)) &&
                value.is_array() && std::find(value.begin(), value.end(), Json(id.toStdString())) != value.end())
                return true;
        }
        return false;
    }
    QQuickItem* context() const { return _view->rootObject(); }

    QList<Event> events(const QString& name) const {
        QList<Event> out;
        for (const Event& e : _events)
            if (e.name == name)
                out << e;
        return out;
    }

    // Every address the opener got, each checked to have come as the one argument.
    QStringList opened() const {
        // cleanup removes the log, so a missing file simply means that nothing has been opened in
        // this test.
        QFile file(_openerLog);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList out;
        // Two lines make one call. A last line without its partner, as when the script is still
        // writing, is left for the next read.
        for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
            // The returned text matches no expected address, so the comparison fails and shows the
            // count that was logged.
            if (lines[i] != QLatin1String("argc=1"))
                return {QStringLiteral("not one argument: ") + lines[i]};
            out << lines[i + 1];
        }
        return out;
    }
    // The opener is a separate process and may write after the call under test has returned. This
    // waits for at least the given number; tests then compare the full list, which catches an
    // extra one.
    bool waitOpened(int count) const {
        return QTest::qWaitFor([&] { return opened().size() >= count; }, 5000);
    }

    QList<AppDialog*> dialogs() const {
        RouteStack* stack = RouteStack::of(_view.get());
        return stack ? stack->dialogs() : QList<AppDialog*>();
    }
    // Waits for exactly this many dialogs and returns the topmost, or null after five seconds.
    AppDialog* waitDialog(int depth = 1) const {
        if (!QTest::qWaitFor([&] { return dialogs().size() == depth; }, 5000))
            return nullptr;
        return dialogs().last();
    }
    static QString titleOf(AppDialog* dialog) { return dialog->popup()->property("title").toString(); }
    static QString textOf(AppDialog* dialog) { return dialog->popup()->property("text").toString(); }
    static QStringList labelsOf(AppDialog* dialog) {
        // A list assigned in QML can arrive as a JavaScript value, which has to be converted
        // before it can be read as a list of variants.
        QVariant actions = dialog->popup()->property("actions");
        if (actions.canConvert<QJSValue>())
            actions = actions.value<QJSValue>().toVariant();
        QStringList out;
        for (const QVariant& action : actions.toList())
            out << action.value<QObject*>()->property("label").toString();
        return out;
    }

    // An age limit of zero makes the refresh due however recent the last one was. Returns only
    // when it is finished, so a new document is in force on the next line.
    void refreshNow() {
        QCoro::waitFor(release().refresh(std::chrono::milliseconds::zero()));
    }

    // A gate over the test's services, in the test window.
    ReleaseGate* makeGate() {
        // Owned by the view, so the component lasts as long as the item made from it.
        auto* component = new QQmlComponent(_view->engine(), _view.get());
        component->setData(kGateQml, QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("ov-gate.qml"))));
        auto* root = qobject_cast<QQuickItem*>(component->create());
        if (!root) {
            qWarning() << component->errorString();
            return nullptr;
        }
        // The visual parent puts the item into the window. The size is copied once, so a later
        // resize of the window would not reach the gate.
        root->setParentItem(context());
        root->setSize(context()->size());
        auto* gate = qobject_cast<ReleaseGate*>(findItem(root, QStringLiteral("gate")));
        // The services come last, when the gate already stands in the window where its dialogs
        // open.
        if (gate)
            gate->setServices(_services.get());
        return gate;
    }

private slots:
    void initTestCase() {
        QVERIFY(_bin.isValid());
        QFile opener(_bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(kOpener);
        opener.close();
        // Without the execute permission the search through PATH would pass over the script.
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        _openerLog = _bin.filePath(QStringLiteral("opened.log"));
        qputenv("OV_OPENER_LOG", _openerLog.toUtf8());
        // In front, so it is found before an installed xdg-open; the old value is kept because the
        // script needs programs such as sleep.
        qputenv("PATH", (_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
        // Set before the container is created, so its first requests already go to the fake
        // service.
        qputenv("ORVELLE_SERVICE_ORIGIN", _fake.baseUrl().toUtf8());

        _config = std::make_unique<FakeClientConfig>(_fake);
        // 0.1.0 is not newer than the running application, so the run begins without an update;
        // checkUpToDate depends on this.
        _config->answerDocument(QStringLiteral("16"), mainDocument({{"macos", platformRelease("0.1.0")}}));
        _services = QCoro::waitFor(AppServices::create());
        QVERIFY(_services);
        // The earlier observer is kept and called after recording; replacing it outright would cut
        // off whatever was listening before.
        const Analytics::Observer previous = _services->analytics().eventObserver();
        _services->analytics().setEventObserver([this, previous](const QString& name, const Json& props) {
            _events << Event{name, props};
            if (previous)
                previous(name, props);
        });

        _view = std::make_unique<QQuickView>();
        // Lets the QML engine find the Orvelle module in the program's resources.
        _view->engine()->addImportPath(QStringLiteral("qrc:/"));
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        // The file gets its name when it is opened. It is closed again before the view loads it,
        // so the text has been written out.
        QVERIFY(_rootFile.open());
        _rootFile.write("import QtQuick\nItem { }\n");
        _rootFile.close();
        _view->setSource(QUrl::fromLocalFile(_rootFile.fileName()));
        QVERIFY(_view->rootObject());
        _view->resize(900, 640);
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
        _bar = std::make_unique<SnackBar>();
        // Placed at the root item, where SnackBar::of looks it up for the code under test.
        _bar->placeIn(context());
        QCOMPARE(SnackBar::of(context()), _bar.get());
    }

    void cleanup() {
        QFile::remove(_openerLog);
        // dialogs() returns a copy, so dismissing them does not disturb the loop. The wait that
        // follows lets closing dialogs leave the stack, so the next test counts from none.
        for (AppDialog* dialog : dialogs())
            dialog->dismiss();
        (void)QTest::qWaitFor([&] { return dialogs().isEmpty(); }, 3000);
        // A failing exit code or a delay from one data row would otherwise also affect the next
        // test's opener.
        qunsetenv("OV_OPENER_EXIT");
        qunsetenv("OV_OPENER_SLEEP");
    }

    // ---- opening addresses

    void tryOpen_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("exitCode");
        QTest::addColumn<QString>("outcome");  // "" for opened
        QTest::addColumn<QString>("argument");  // "" when the opener must not run

        QTest::newRow("https") << "https://orvelle.example/faq#faqTitle" << QByteArray("0") << ""
                               << "https://orvelle.example/faq#faqTitle";
        // The opener did get the address, but its exit code 3 makes the outcome "rejected".
        QTest::newRow("declined") << "https://orvelle.example/" << QByteArray("3") << "rejected"
                                  << "https://orvelle.example/";
        // Only the space is encoded, as %20. The semicolon and "$(x)" arrive unchanged and within
        // the one argument, since no shell reads the address on its way.
        QTest::newRow("mailto one argument")
            << "mailto:help@orvelle.example?subject=Hi there&body=a;b $(x)" << QByteArray("0") << ""
            << "mailto:help@orvelle.example?subject=Hi%20there&body=a;b%20$(x)";
        QTest::newRow("shell text stays one argument")
            << "https://orvelle.example/a;touch${IFS}x" << QByteArray("0") << ""
            << "https://orvelle.example/a;touch$%7BIFS%7Dx";
        // Refused because of its scheme before anything is started, so the expected argument is
        // empty.
        QTest::newRow("file scheme") << "file:///etc/passwd" << QByteArray("0") << "rejected" << "";
        QTest::newRow("script scheme") << "javascript:alert(1)" << QByteArray("0") << "rejected" << "";
        // Text that gives no usable address is an "exception", while a proper address with a
        // scheme that is not allowed is "rejected".
        QTest::newRow("no scheme") << "orvelle.example/faq" << QByteArray("0") << "exception" << "";
        QTest::newRow("empty") << "" << QByteArray("0") << "exception" << "";
        QTest::newRow("not a url") << "http://exa mple.com/" << QByteArray("0") << "exception" << "";
    }
    void tryOpen() {
        QFETCH(QString, url);
        QFETCH(QByteArray, exitCode);
        QFETCH(QString, outcome);
        QFETCH(QString, argument);
        qputenv("OV_OPENER_EXIT", exitCode);
        const std::optional<QString> result = QCoro::waitFor(tryOpenExternal(url));
        // No value means the address was opened; it is turned into an empty string to match the
        // data table.
        QCOMPARE(result.value_or(QString()), outcome);
        // With no argument expected the log must not exist at all, which shows that the opener was
        // never started.
        QCOMPARE(opened(), argument.isEmpty() ? QStringList() : QStringList{argument});
    }

    // An opener that keeps running has the address; one that is missing is an exception.
    void openerStillRunningOrMissing() {
        // The script sleeps for 5 s while the call waits only 300 ms, so the call has to decide
        // while the process is still running, and counts that as opened.
        qputenv("OV_OPENER_SLEEP", "5");
        const std::optional<QString> running =
            QCoro::waitFor(tryOpenExternal(QStringLiteral("https://orvelle.example/"), std::chrono::milliseconds(300)));
        QVERIFY(!running);
        QCOMPARE(opened(), QStringList{QStringLiteral("https://orvelle.example/")});

        const QByteArray path = qgetenv("PATH");
        // The fake opener is in a folder below the temporary directory, not directly in it, so
        // this PATH holds no xdg-open.
        qputenv("PATH", QDir::tempPath().toUtf8());
        const std::optional<QString> missing = QCoro::waitFor(tryOpenExternal(QStringLiteral("https://orvelle.example/")));
        // Put back before the comparison: a failed QCOMPARE leaves the function, and later tests
        // would then find no opener.
        qputenv("PATH", path);
        QCOMPARE(missing.value_or(QString()), QStringLiteral("exception"));
    }

    // ---- the user's update check

    void checkUpToDate() {
        // An older message is put up first, so the check has to replace it and not merely find the
        // bar empty.
        _bar->show(QStringLiteral("an older snack"));
        QCoro::waitFor(checkForUpdate(context(), *_services));
        QCOMPARE(_bar->text(), UiText::upToDate());
        QVERIFY(!release().checking());
        QVERIFY(dialogs().isEmpty());
    }

    void releaseNotes_data() {
        QTest::addColumn<QStringList>("locales");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");  // "-" for none
        QTest::newRow("own") << QStringList{"de", "en", "zh-CN"} << "zh-CN" << "zh-CN";
        QTest::newRow("en") << QStringList{"de", "en"} << "ja" << "en";
        QTest::newRow("first") << QStringList{"de", "fr"} << "ja" << "de";
        // "zh-CN" is not shortened to "zh": with neither an exact match nor "en", the first entry
        // wins, here "fr".
        QTest::newRow("no zh fallback") << QStringList{"fr", "zh"} << "zh-CN" << "fr";
        QTest::newRow("none") << QStringList{} << "en" << "-";
    }
    void releaseNotes() {
        QFETCH(QStringList, locales);
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        ReleaseTextMap notes;
        // Each note's text is its own locale, so the result names the entry that was picked.
        for (const QString& l : locales)
            notes.emplace_back(l, l);
        QCOMPARE(releaseNotesFor(notes, locale).value_or(QStringLiteral("-")), expected);
    }

    // An optional update: its dialog, "later" reports ignoring it, "update now"
    // opens the download page.
    void checkOptional() {
        Json app{{"macos", platformRelease("9.0.0")}, {"notes", {{"en", "<b>Faster</b> captions"}}}};
        _config->answerDocument(QStringLiteral("16"), mainDocument(app));
        _events.clear();
        // Runs until the dialog is waiting for an answer and then returns here, so the test can
        // inspect the dialog before letting the check finish.
        auto checking = checkForUpdate(context(), *_services);
        AppDialog* dialog = waitDialog();
        QVERIFY(dialog);
        QCOMPARE(titleOf(dialog), UiText::newVersion(QStringLiteral("9.0.0")));
        QCOMPARE(textOf(dialog), QStringLiteral("<b>Faster</b> captions"));
        auto* label = qobject_cast<QQuickItem*>(dialog->popup()->findChild<QObject*>(QStringLiteral("appDialogText")));
        QVERIFY(label);
        QCOMPARE(label->property("textFormat").toInt(), 0);  // Text.PlainText
        QCOMPARE(labelsOf(dialog), (QStringList{UiText::later(), UiText::updateNow()}));
        QCOMPARE(events("update_notice_shown").size(), 1);
        QCOMPARE(events("update_notice_shown")[0].props, (Json{{"targetVersion", "9.0.0"}, {"required", false}}));
        // False is the "later" choice and is reported as ignoring the update; true, further down,
        // is "update now".
        dialog->close(false);
        QCoro::waitFor(std::move(checking));
        QCOMPARE(events("update_notice_ignored").size(), 1);

        // The same version is offered again right after "later", because the user asked for this
        // check.
        auto again = checkForUpdate(context(), *_services);
        dialog = waitDialog();
        QVERIFY(dialog);
        dialog->close(true);
        QCoro::waitFor(std::move(again));
        QVERIFY(waitOpened(1));
        QCOMPARE(opened(), QStringList{kDownload});
        QCOMPARE(events("update_notice_download_click").size(), 1);
        QCOMPARE(events("update_notice_download_click")[0].props,
                 (Json{{"targetVersion", "9.0.0"}, {"required", false}}));
    }

    // Without a platform release the service site's root page opens, marked as the app's.
    void startUpdateWithoutRelease() {
        _config->answerDocument(QStringLiteral("16"), mainDocument(Json::object()));
        // The update start uses the configuration already fetched, so the new document has to be
        // loaded first.
        refreshNow();
        _events.clear();
        QCoro::waitFor(startUpdate(*_services, false, QStringLiteral("audio_extraction_failed")));
        QVERIFY(waitOpened(1));
        QCOMPARE(opened(), QStringList{_fake.baseUrl() + QStringLiteral("/?utm_source=app_update")});
        // With no release to name, the target version is an empty string. A given failure code
        // also adds the "failure" trigger.
        QCOMPARE(events("update_notice_download_click")[0].props,
                 (Json{{"targetVersion", ""}, {"required", false}, {"trigger", "failure"},
                       {"code", "audio_extraction_failed"}}));
    }

    // ---- failures a newer version fixes

    void takeWindow_data() {
        QTest::addColumn<int>("elapsedMs");
        QTest::addColumn<bool>("taken");
        QTest::newRow("at once") << 0 << true;
        // The limit is inclusive: at 3000 ms the fix can still be taken, at 3001 ms no longer.
        QTest::newRow("3 s") << 3000 << true;
        QTest::newRow("just after") << 3001 << false;
        QTest::newRow("3.2 s") << 3200 << false;
    }
    void takeWindow() {
        QFETCH(int, elapsedMs);
        QFETCH(bool, taken);
        // The time is moved by hand, so both sides of the limit are exact and no real seconds
        // pass.
        FakeClock clock;
        FailureFixes fixes(&clock);
        fixes.setLookup([](const QString& code, const std::optional<QString>& source, const std::optional<QString>&) {
            return std::optional<UpdateFix>(UpdateFix{code, QStringLiteral("1.4.1"), source, std::nullopt});
        });
        QSignalSpy changed(&fixes, &FailureFixes::changed);
        fixes.failed(true, QStringLiteral("audio_extraction_failed"), QStringLiteral("local"));
        QCOMPARE(changed.size(), 1);
        clock.advance(std::chrono::milliseconds(elapsedMs));
        // Two takes that must fail: the first asks for a failure outside a window, the second for
        // another source. Neither may use up the pending fix, or the third take would find nothing
        // even in time.
        QVERIFY(!fixes.take({QStringLiteral("local")}, false));  // not a window failure
        QVERIFY(!fixes.take({QStringLiteral("app_player")}, true));
        QCOMPARE(fixes.take({QStringLiteral("local"), QStringLiteral("app_player")}, true).has_value(), taken);
        QCOMPARE(fixes.pending().has_value(), !taken);  // a late take leaves it pending
    }

    // An absent source and a present one are different fixes; a shown one stays shown.
    void fixKeys() {
        const UpdateFix none{QStringLiteral("c"), QStringLiteral("1.0.0"), std::nullopt, std::nullopt};
        const UpdateFix empty{QStringLiteral("c"), QStringLiteral("1.0.0"), QString(), std::nullopt};
        const UpdateFix local{QStringLiteral("c"), QStringLiteral("1.0.0"), QStringLiteral("local"), std::nullopt};
        // An absent source and an empty one look alike when printed, but they must not share a
        // key, or showing one would silence the other.
        QVERIFY(FailureFixes::key(none) != FailureFixes::key(empty));
        QVERIFY(FailureFixes::key(none) != FailureFixes::key(local));
        QCOMPARE(FailureFixes::key(local), FailureFixes::key(local));

        FailureFixes fixes;
        std::optional<UpdateFix> next;
        // The lookup reads the variable by reference, so each step below sets what the next
        // failure finds.
        fixes.setLookup([&next](const QString&, const std::optional<QString>&, const std::optional<QString>&) {
            return next;
        });
        fixes.failed(false, QStringLiteral("c"));  // no fix for it
        QVERIFY(!fixes.pending());
        // Marked as shown before the failure happens, so the same fix is kept from becoming
        // pending.
        fixes.shown(local);
        next = local;
        fixes.failed(false, QStringLiteral("c"), QStringLiteral("local"));
        QVERIFY(!fixes.pending());
        // The same code and version without a source is a different fix, so it may still be
        // offered.
        next = none;
        fixes.failed(false, QStringLiteral("c"));
        QVERIFY(fixes.pending());
    }

    // A matching window failure reported to telemetry becomes pending; a
    // listener that takes it as the player does shows the 8-second notice,
    // once for that fix; a web page's fix is never taken.
    void failureNotice() {
        Json app{{"macos", platformRelease("9.0.0")},
                 {"updateFixes", Json::array({{{"code", "audio_extraction_failed"}, {"fixedIn", "1.4.1"}, {"source", "local"}},
                                              {{"code", "web_media_gone"}, {"fixedIn", "1.4.1"}, {"source", "web_page"}}})}};
        _config->answerDocument(QStringLiteral("16"), mainDocument(app));
        refreshNow();
        FailureFixes* fixes = _services->failureFixes();
        QVERIFY(fixes);
        const QSet<QString> playerSources{QStringLiteral("local"), QStringLiteral("app_player")};
        int notices = 0;
        const auto listening = connect(fixes, &FailureFixes::changed, this, [&] {
            const std::optional<PendingFix>& pending = fixes->pending();
            if (!pending || !pending->source || !playerSources.contains(*pending->source))
                return;
            // Copied now, because the pending fix may have changed by the time the timer runs.
            const bool window = pending->window;
            // Taking waits for the next turn of the event loop, so the pending fix is not changed
            // while its own change signal is being delivered.
            QTimer::singleShot(0, this, [&, window] {
                // May find nothing if the fix was taken or replaced in the meantime, and then no
                // notice is shown.
                if (const std::optional<PendingFix> taken = fixes->take(playerSources, window)) {
                    ++notices;
                    showFailureUpdate(SnackBar::of(context()), *_services, *taken);
                }
            });
        });
        const Json failure{{"code", "audio_extraction_failed"}, {"source", "local"}};
        _bar->hide();
        _events.clear();
        _services->analytics().track(QStringLiteral("app_window_failed"), failure);
        // Names the version on offer, 9.0.0, and not 1.4.1, the one in which the failure was
        // fixed.
        QTRY_COMPARE(_bar->text(), UiText::fixesMissingSubtitles(QStringLiteral("9.0.0")));
        QCOMPARE(_bar->actionLabel(), UiText::update());
        QCOMPARE(_bar->durationMs(), 8000);
        QCOMPARE(events("update_notice_shown").size(), 1);
        QCOMPARE(events("update_notice_shown")[0].props,
                 (Json{{"targetVersion", "9.0.0"}, {"required", false}, {"trigger", "failure"},
                       {"code", "audio_extraction_failed"}}));

        _bar->pressAction();
        QVERIFY(waitOpened(1));
        QCOMPARE(opened(), QStringList{kDownload});
        QCOMPARE(events("update_notice_download_click")[0].props,
                 (Json{{"targetVersion", "9.0.0"}, {"required", false}, {"trigger", "failure"},
                       {"code", "audio_extraction_failed"}}));
        QVERIFY(_bar->text().isEmpty());

        // The same failure again: its notice was shown in this run.
        _services->analytics().track(QStringLiteral("app_window_failed"), failure);
        // Checked without waiting, since tracking an event updates the pending fix before it
        // returns.
        QVERIFY(!fixes->pending());

        _services->analytics().track(QStringLiteral("app_window_failed"),
                                     Json{{"code", "web_media_gone"}, {"source", "web_page"}});
        QVERIFY(fixes->pending());
        // Long enough for the listener's zero-length timer to have run if it had wrongly accepted
        // this source.
        QTest::qWait(100);
        QVERIFY(fixes->pending());
        QCOMPARE(notices, 1);
        QVERIFY(_bar->text().isEmpty());
        // The listener refers to locals of this function, so it has to be disconnected before they
        // go out of scope.
        disconnect(listening);
        // Takes the remaining fix, so that gateForced later finds none left over from here.
        QVERIFY(fixes->take({QStringLiteral("web_page")}, true));
    }

    // ---- the gate

    // The optional prompt first, then each due announcement after the one
    // before it closed; a one-shot id is on disk before its dialog opens.
    // Two notifications during the run cause exactly one more run.
    void gatePrompts() {
        Json app{{"macos", platformRelease("9.0.0")},
                 {"announcements",
                  Json::array({{{"id", "a-once"}, {"text", {{"en", "Once <img src=x>"}}}, {"platforms", {"macos"}},
                                {"oneShot", true}},
                               {{"id", "a-news"}, {"text", {{"en", "News"}}}, {"platforms", {"macos"}},
                                {"display", "always"}, {"actionUrl", kNews.toStdString()}}})}};
        _config->answerDocument(QStringLiteral("16"), mainDocument(app));
        _events.clear();
        _gate = makeGate();
        QVERIFY(_gate);

        AppDialog* dialog = waitDialog();
        QVERIFY(dialog);
        QCOMPARE(titleOf(dialog), UiText::newVersion(QStringLiteral("9.0.0")));
        QVERIFY(_gate->busy());
        // Time for an announcement to open on top of the update dialog, which must not happen.
        QTest::qWait(300);
        QCOMPARE(dialogs().size(), 1);
        QVERIFY(!onDisk(QStringLiteral("a-once")));
        // The gate's own refresh tells a second change once its sections are
        // read; on a slow machine that can come after the first run, so the
        // count starts once that refresh is over (a refresh not due joins it).
        QCoro::waitFor(release().refresh(std::chrono::hours(1)));
        const int runs = _gate->promptRuns();
        // The first signal asks for a repeat while a run is in progress; the second finds that
        // request already made and adds nothing.
        emit release().changed();
        emit release().changed();
        QVERIFY(_gate->again());
        dialog->close(false);

        // A closed dialog can stay on the stack for a moment, so the wait is for a different one
        // on top and not just for any dialog.
        QTRY_VERIFY(!dialogs().isEmpty() && dialogs().last() != dialog);
        dialog = dialogs().last();
        QCOMPARE(textOf(dialog), QStringLiteral("Once <img src=x>"));
        QCOMPARE(titleOf(dialog), QString());
        QCOMPARE(labelsOf(dialog), QStringList{UiText::gotIt()});
        // Checked while the announcement is still open: were the program to end now, it would not
        // appear again next time.
        QVERIFY(onDisk(QStringLiteral("a-once")));
        dialog->dismiss();

        QTRY_VERIFY(!dialogs().isEmpty() && dialogs().last() != dialog);
        dialog = dialogs().last();
        QCOMPARE(textOf(dialog), QStringLiteral("News"));
        // The second button is there because this announcement has an address; the first one had
        // none and offered only "got it".
        QCOMPARE(labelsOf(dialog), (QStringList{UiText::gotIt(), UiText::view()}));
        // An announcement with display "always" is not recorded as seen, so a later start may show
        // it again.
        QVERIFY(!onDisk(QStringLiteral("a-news")));
        dialog->close(true);
        QVERIFY(waitOpened(1));
        QCOMPARE(opened(), QStringList{kNews});

        QTRY_VERIFY(!_gate->busy());
        // The run that was open when the count was read and the single repeat make two. A repeat
        // for each signal would have made three.
        QCOMPARE(_gate->promptRuns(), runs + 2);
        QVERIFY(dialogs().isEmpty());
        QStringList announced;
        for (const Event& e : events(QStringLiteral("app_announcement")))
            announced << QString::fromStdString(e.props["id"].get<std::string>() + ":" +
                                                e.props["action"].get<std::string>());
        // The order shows that the second announcement was not reported as shown until the first
        // had been dismissed.
        QCOMPARE(announced, (QStringList{"a-once:shown", "a-once:dismiss", "a-news:shown", "a-news:click"}));
        QCOMPARE(events("update_notice_ignored").size(), 1);
        // Choosing "later" sets a time before which the gate does not ask about the update again.
        QVERIFY(release().promptState().snoozeUntil.has_value());

        // A later refresh of the same run shows nothing again.
        refreshNow();
        QTRY_VERIFY(!_gate->busy());
        QTest::qWait(200);
        QVERIFY(dialogs().isEmpty());
    }

    // Losing focus is not the background; being hidden is, until the window is back.
    void gateLifecycle() {
        // The gate was made by gatePrompts, so this test cannot be run on its own.
        QVERIFY(_gate);
        AppLifecycle& lifecycle = _services->lifecycle();
        Analytics& analytics = _services->analytics();
        lifecycle.report(AppLifecycleState::resumed);
        const qint64 before = analytics.awayMs();
        lifecycle.report(AppLifecycleState::inactive);
        QTest::qWait(60);
        // No tolerance is needed here: while the window is only inactive, the away time must not
        // move at all.
        QCOMPARE(analytics.awayMs(), before);
        lifecycle.report(AppLifecycleState::hidden);
        QTest::qWait(60);
        // The wait is 60 ms and 50 are required, which leaves room for coarse timers.
        QVERIFY(analytics.awayMs() >= before + 50);
        lifecycle.report(AppLifecycleState::resumed);
        const qint64 back = analytics.awayMs();
        QTest::qWait(60);
        QCOMPARE(analytics.awayMs(), back);
    }

    // A 426 demand while the optional dialog is open: the dialog closes, the
    // forced page names the demanded version, reported once; nothing leads back.
    void gateForced() {
        QVERIFY(_gate);
        auto* page = findItem(context(), QStringLiteral("forcedUpdatePage"));
        auto* child = findItem(context(), QStringLiteral("child"));
        QVERIFY(page && child);
        // The page exists from the start and is only hidden, so the later change in visibility
        // means something.
        QVERIFY(!page->isVisible());
        _events.clear();
        auto checking = checkForUpdate(context(), *_services);
        QVERIFY(waitDialog());
        // Arrives while the check is waiting for its dialog's answer. The dialog is closed from
        // outside, and the check must still come to its end, as the wait for it below shows.
        release().upgradeRequired(QStringLiteral("2.0.0"));
        QTRY_VERIFY(dialogs().isEmpty());
        QCoro::waitFor(std::move(checking));
        QVERIFY(_gate->forced());
        QVERIFY(page->isVisible());
        QVERIFY(!child->isVisible());
        // A dialog closed by the demand counts as ignored, the same as one closed by the user.
        QCOMPARE(events("update_notice_ignored").size(), 1);
        // One more change after the page is up must not report it a second time.
        emit release().changed();
        QTest::qWait(100);
        const QList<Event> shown = events("update_notice_shown");
        QCOMPARE(shown.size(), 2);  // the optional dialog's, then the forced page's, once
        QCOMPARE(shown[1].props, (Json{{"targetVersion", "2.0.0"}, {"required", true}}));
        // The detail names the demanded 2.0.0, not the 9.0.0 on offer.
        QCOMPARE(findItem(context(), QStringLiteral("forcedUpdateDetail"))->property("text").toString(),
                 UiText::updateRequiredDetail(release().appVersion(), QStringLiteral("2.0.0")));

        // Escape, Backspace and the mouse's back button are the usual ways back; none may reveal
        // the content again.
        QTest::keyClick(_view.get(), Qt::Key_Escape);
        QTest::keyClick(_view.get(), Qt::Key_Backspace);
        QTest::mouseClick(_view.get(), Qt::BackButton, {}, QPoint(20, 600));
        QTest::qWait(100);
        QVERIFY(page->isVisible() && !child->isVisible());
        QVERIFY(dialogs().isEmpty());

        auto* button = findItem(context(), QStringLiteral("forcedUpdateButton"));
        QVERIFY(button);
        QCOMPARE(button->height(), 52.0);
        QTest::qWait(600);  // apart from the back button's click
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseClick(_view.get(), Qt::LeftButton, {}, centre);
        // The message gives the click position and the window size, to tell a missed button from
        // an opener that did not run.
        QVERIFY2(waitOpened(1), qPrintable(QStringLiteral("clicked at %1,%2 in %3x%4").arg(centre.x()).arg(centre.y())
                                               .arg(_view->width()).arg(_view->height())));
        // The address still comes from the platform's release, although the version reported below
        // is the demanded one.
        QCOMPARE(opened(), QStringList{kDownload});
        QCOMPARE(events("update_notice_download_click")[0].props, (Json{{"targetVersion", "2.0.0"}, {"required", true}}));
        _view->grabWindow().save(QStringLiteral(OV_RELEASE_ARTIFACT_DIR "/forced-update.png"));

        // No fix is offered once the service demands an upgrade.
        _services->analytics().track(QStringLiteral("app_window_failed"),
                                     Json{{"code", "audio_extraction_failed"}, {"source", "local"}});
        QVERIFY(!_services->failureFixes()->pending());
    }

    // Offline: the failure snack; again within the back-off, without a request.
    // Last: the back-off holds every refresh for 30 s.
    void checkOffline() {
        _config->answerStatus(QStringLiteral("16"), 503);
        QCoro::waitFor(checkForUpdate(context(), *_services));
        QCOMPARE(_bar->text(), UiText::updateCheckFailed());
        // Counted after the failed request, so any further one during the second check would show.
        const qsizetype asked = _config->schemasAsked().size();
        // Hidden so that the same text can only come from the second check.
        _bar->hide();
        QCoro::waitFor(checkForUpdate(context(), *_services));
        QCOMPARE(_bar->text(), UiText::updateCheckFailed());
        QCOMPARE(_config->schemasAsked().size(), asked);
        QVERIFY(!release().checking());
        _config->restore(QStringLiteral("16"));
    }
};

OV_TEST_GUI_MAIN(TestReleaseGate)
#include "test_release_gate.moc"
