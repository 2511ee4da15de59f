// The settings page, About and contact support in the whole program: the
// host's window and channels with App started in process, against the fake
// Orvelle service and its client configuration. A recording xdg-open stands
// first on PATH. Grabs of each section are written next to this directory's
// build files.

#include "app/core/app_dialog.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/contact_support.h"
#include "app/shell/desktop_about.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/release_gate.h"
#include "app/shell/release_service.h"
#include "app/shell/settings_page.h"
#include "app/telemetry/analytics.h"
#include "tests/e2e/hosted_app.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTemporaryDir>

#include <chrono>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

void grab(QQuickWindow& window, const char* name) {
    window.grabWindow().save(QStringLiteral(OV_E2E_ARTIFACT_DIR "/") + QString::fromLatin1(name));
}

void click(QQuickWindow& window, QQuickItem* item) {
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
}

// The visible item named `name` anywhere in the window (dialogs included).
QQuickItem* shown(QQuickWindow& window, const QString& name) {
    for (QQuickItem* item : findItems(window.contentItem(), name)) {
        if (item->isVisible() && item->width() > 0)
            return item;
    }
    return nullptr;
}

Json mainDocument(const QString& latest) {
    Json document = FakeClientConfig::fixture(QStringLiteral("16"));
    for (auto& [platform, release] : document["app"].items()) {
        if (release.is_object()) {
            release["latest"] = latest.toStdString();
            release["min"] = "0.0.1";
        }
    }
    return document;
}

// Waits until only the settings page is open (a sheet over it has gone).
bool onlyThePage(QQuickWindow& window) {
    return QTest::qWaitFor([&window] {
        return RouteStack::of(&window)->depth() == 1 && !shown(window, QStringLiteral("choiceList")) &&
               !shown(window, QStringLiteral("languageList"));
    });
}

// The language picker's row of `code`, shown.
QQuickItem* languageTap(QQuickWindow& window, const QString& code) {
    for (QQuickItem* row : findItems(window.contentItem(), QStringLiteral("languageRow"))) {
        QQuickItem* label = findItem(row, QStringLiteral("languageCode"));
        if (row->isVisible() && label && label->property("text").toString() == code)
            return findItem(row, QStringLiteral("languageTap"));
    }
    return nullptr;
}

// A stored value as a fresh reader of the preferences file sees it.
Json storedOnDisk(const QString& path, const QString& key) {
    PreferencesStore store(path);
    return store.value(key);
}

// Events of one name, with their properties, as recorded.
struct Events {
    QList<std::pair<QString, Json>> all;
    QList<Json> of(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : all) {
            if (n == name)
                out << props;
        }
        return out;
    }
    QStringList controls() const {
        QStringList out;
        for (const Json& props : of(QStringLiteral("app_control")))
            out << QString::fromStdString(props.value("action", ""));
        return out;
    }
};

}  // namespace

class TestE2eSettings : public QObject {
    Q_OBJECT

    QTemporaryDir _bin;
    QString _openLog;

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run this test through run-with-keyring");
        // A recording opener first on PATH: one line with its argument count,
        // then each argument; it exits with OV_OPEN_EXIT.
        _openLog = _bin.filePath(QStringLiteral("opened.log"));
        QFile opener(_bin.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$OV_OPEN_LOG\"\nexit \"${OV_OPEN_EXIT:-0}\"\n");
        opener.close();
        QVERIFY(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("OV_OPEN_LOG", _openLog.toUtf8());
        qputenv("PATH", (_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toUtf8());
    }

    void settingsOverTheWholeProgram() {
        FakeService fake;
        FakeClientConfig config(fake);
        config.answerDocument(QStringLiteral("16"), mainDocument(QStringLiteral("9.0.0")));
        qputenv("ORVELLE_SERVICE_ORIGIN", fake.baseUrl().toUtf8());

        HostedApp app;
        QVERIFY(app.start());
        QQuickWindow& window = app.window;
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        AppServices* services = app.shownServices();
        QVERIFY(services);
        auto* state = window.findChild<OrvelleAppState*>();
        QVERIFY(state && state->shell());
        Events events;
        Analytics& analytics = services->analytics();
        const Analytics::Observer before = analytics.eventObserver();
        analytics.setEventObserver([&events, before](const QString& name, const Json& props) {
            if (before)
                before(name, props);
            events.all.append({name, props});
        });
        AppSettings& settings = services->settings();
        const QString prefs = services->preferences().filePath();
        // The grabs read in English.
        settings.setUiLanguage(QStringLiteral("en"));
        QTRY_COMPARE(currentUiLocale(), QStringLiteral("en"));

        // ---- the settings entry carries the dot while a newer version is out
        ReleaseService& release = services->release();
        QCoro::Task<bool> refreshing = release.refresh(0ms);
        QVERIFY(settle(refreshing).value.value_or(false));
        DesktopLibrary* library = state->shell()->library();
        QVERIFY(library);
        QTRY_VERIFY(library->settingsMarked());
        QQuickItem* entry = shown(window, QStringLiteral("settingsEntry"));
        QVERIFY(entry && entry->property("marked").toBool());
        grab(window, "settings-entry-marked.png");
        config.answerDocument(QStringLiteral("16"), mainDocument(QStringLiteral("0.1.0")));
        refreshing = release.refresh(0ms);
        QVERIFY(settle(refreshing).value.value_or(false));
        QTRY_VERIFY(!library->settingsMarked());
        QVERIFY(!entry->property("marked").toBool());

        // The newer release also brought up the release prompts (the
        // optional update, then the due announcements) one after the other;
        // close each as the user would before using the library.
        auto* gate = window.findChild<ReleaseGate*>();
        QVERIFY(gate);
        RouteStack* routes = RouteStack::of(&window);
        QTRY_VERIFY(([&] {
            routes->popToFirst();
            return !gate->busy() && !routes->canPop();
        })());

        // ---- the entry opens the page on General (a press while the closed
        // prompts still fade out lands on their barrier, so press again until
        // the page is on the stack)
        QTRY_VERIFY(([&] {
            if (routes->depth() == 0)
                click(window, entry);
            return routes->depth() == 1;
        })());
        QTRY_VERIFY(shown(window, QStringLiteral("settingsPage")));
        QQuickItem* pageItem = shown(window, QStringLiteral("settingsPage"));
        auto* page = pageItem->property("page").value<SettingsPage*>();
        QVERIFY(page);
        QCOMPARE(page->section(), 0);
        QTRY_VERIFY(shown(window, QStringLiteral("sectionGeneral")));
        QCOMPARE(page->uiLanguageLine(), QStringLiteral("English"));
        // A fresh installation reads dark.
        QCOMPARE(page->appearanceLine(), UiText::appearanceDark());
        grab(window, "settings-general.png");

        // The interface language: the stored one is checked; a choice is written at once.
        click(window, shown(window, QStringLiteral("uiLanguageRow")));
        QTRY_VERIFY(shown(window, QStringLiteral("choice-en")));
        QVERIFY(findItem(shown(window, QStringLiteral("choice-en")), QStringLiteral("checkMark"))->isVisible());
        click(window, shown(window, QStringLiteral("choice-")));
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("uiLanguage")) == Json(""));
        QVERIFY(onlyThePage(window));
        QTRY_VERIFY(page->uiLanguageLine().endsWith(QStringLiteral(" \u00B7 English")));
        QCOMPARE(page->uiLanguageLine(), UiText::followSystem() + QStringLiteral(" \u00B7 English"));
        click(window, shown(window, QStringLiteral("uiLanguageRow")));
        QTRY_VERIFY(shown(window, QStringLiteral("choice-en")));
        click(window, shown(window, QStringLiteral("choice-en")));
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("uiLanguage")) == Json("en"));
        QVERIFY(onlyThePage(window));

        // The appearance: "dark" checked while none is stored; light is written at once.
        click(window, shown(window, QStringLiteral("appearanceRow")));
        QTRY_VERIFY(shown(window, QStringLiteral("choice-dark")));
        QVERIFY(findItem(shown(window, QStringLiteral("choice-dark")), QStringLiteral("checkMark"))->isVisible());
        click(window, shown(window, QStringLiteral("choice-light")));
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("appearance")) == Json("light"));
        QVERIFY(onlyThePage(window));
        QTRY_COMPARE(page->appearanceLine(), UiText::appearanceLight());

        // ---- Subtitles
        click(window, shown(window, QStringLiteral("navSubtitles")));
        QTRY_VERIFY(shown(window, QStringLiteral("sectionSubtitles")));
        QVERIFY(!shown(window, QStringLiteral("sectionGeneral")));
        grab(window, "settings-subtitles.png");
        QQuickItem* modeBox = shown(window, QStringLiteral("displayModeBox"));
        QVERIFY(modeBox);
        QCOMPARE(modeBox->property("currentIndex").toInt(), 0);
        // The drop-down's choice goes to the store at once, and the drop-down follows it.
        page->chooseSubtitleMode(QStringLiteral("source"));
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("captionMode")) == Json("source"));
        QTRY_COMPARE(modeBox->property("currentIndex").toInt(), 2);

        // Automatic translation: off then on, each written and recorded once.
        QQuickItem* toggle = shown(window, QStringLiteral("autoTranslateSwitch"));
        QVERIFY(toggle && toggle->property("checked").toBool());
        click(window, toggle);
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("autoTranslate")) == Json(false));
        QTRY_VERIFY(!toggle->property("checked").toBool());
        click(window, toggle);
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("autoTranslate")) == Json(true));
        QTRY_VERIFY(toggle->property("checked").toBool());
        QCOMPARE(events.controls(), (QStringList{"auto_translate_off", "auto_translate_on"}));

        // The subtitle language: the current one again records nothing; another is stored and recorded.
        settings.setTargetLanguage(QStringLiteral("ja"));
        QTRY_COMPARE(page->subtitleLanguageLine(), languageLabel(QStringLiteral("ja")));
        click(window, shown(window, QStringLiteral("subtitleLanguageRow")));
        QTRY_VERIFY(languageTap(window, QStringLiteral("ja")));
        click(window, languageTap(window, QStringLiteral("ja")));
        QVERIFY(onlyThePage(window));
        QCOMPARE(events.controls(), (QStringList{"auto_translate_off", "auto_translate_on"}));
        click(window, shown(window, QStringLiteral("subtitleLanguageRow")));
        QTRY_VERIFY(languageTap(window, QStringLiteral("ko")));
        click(window, languageTap(window, QStringLiteral("ko")));
        QTRY_VERIFY(storedOnDisk(prefs, QStringLiteral("tgtLang")) == Json("ko"));
        QVERIFY(onlyThePage(window));
        QCOMPARE(events.controls(), (QStringList{"auto_translate_off", "auto_translate_on", "language_change"}));
        QVERIFY(events.of(QStringLiteral("app_control")).last().value("option", "") == "target");

        // ---- Account, signed out
        click(window, shown(window, QStringLiteral("navAccount")));
        QTRY_VERIFY(shown(window, QStringLiteral("signInRow")));
        QVERIFY(!shown(window, QStringLiteral("accountTile")));
        grab(window, "settings-account.png");

        // ---- About over the page: the running build's line, copied; closing returns to Account
        click(window, shown(window, QStringLiteral("navAbout")));
        QTRY_VERIFY(shown(window, QStringLiteral("aboutVersion")));
        const QString line = QStringLiteral("Orvelle ") + services->version() + QStringLiteral(" (") +
                             services->buildNumber() + QStringLiteral(") \u00B7 website");
        QCOMPARE(shown(window, QStringLiteral("aboutVersion"))->property("text").toString(), line);
        grab(window, "settings-about.png");
        QGuiApplication::clipboard()->clear();
        click(window, shown(window, QStringLiteral("aboutCopy")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), line);
        // Two quick presses of the update button start one check.
        auto* about = shown(window, QStringLiteral("aboutContent"))->property("about").value<DesktopAbout*>();
        QVERIFY(about);
        config.delay(QStringLiteral("16"), 400ms);
        const qsizetype asked = config.schemasAsked().count(QStringLiteral("16"));
        QQuickItem* checkButton = shown(window, QStringLiteral("aboutCheck"));
        click(window, checkButton);
        click(window, checkButton);
        QVERIFY(about->checking());
        QCOMPARE(checkButton->property("text").toString(), orvelle::tr(QStringLiteral("正在检查…")));
        QVERIFY(!checkButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!about->checking(), 10'000);
        QCOMPARE(config.schemasAsked().count(QStringLiteral("16")), asked + 1);
        QVERIFY(checkButton->isEnabled());
        config.delay(QStringLiteral("16"), 0ms);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, QStringLiteral("aboutVersion")));
        QVERIFY(shown(window, QStringLiteral("settingsPage")));
        QCOMPARE(page->section(), 2);

        click(window, shown(window, QStringLiteral("settingsClose")));
        QTRY_VERIFY(!shown(window, QStringLiteral("settingsPage")));
        QTRY_VERIFY(!RouteStack::of(&window)->canPop());

        // ==== contact support, with the recording opener
        events.all.clear();
        QQuickItem* home = findItem(window.contentItem(), QStringLiteral("desktopShell"));
        QVERIFY(home);
        QFile::remove(_openLog);

        auto steps = [&events] {
            QStringList out;
            for (const Json& props : events.of(QStringLiteral("app_contact_support")))
                out << QString::fromStdString(props.value("step", "") + "/" + props.value("topic", "") + "/" +
                                              props.value("code", ""));
            return out;
        };
        auto openedLines = [this] {
            QFile log(_openLog);
            if (!log.open(QIODevice::ReadOnly))
                return QStringList();
            return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        };

        // ---- a topic opens the mail link, as the opener's only argument
        qputenv("OV_OPEN_EXIT", "0");
        QCoro::Task<> flow = contactSupport(home, *services, QStringLiteral("settings"));
        QTRY_VERIFY(shown(window, QStringLiteral("support-quality")));
        QVERIFY(shown(window, QStringLiteral("supportFooter"))->property("text").toString().contains(supportAddress()));
        grab(window, "support-topics.png");
        click(window, shown(window, QStringLiteral("support-quality")));
        QVERIFY(!settleVoid(flow));
        const QString expected = supportMailUrl(SupportTopic::quality, services->analytics().config().deviceId,
                                                std::nullopt, false, services->version());
        QCOMPARE(openedLines(), (QStringList{"1", expected}));
        QCOMPARE(steps(), (QStringList{"shown//", "opened/quality/"}));

        // ---- an opener that fails: the address is copied and the dialog says so
        QFile::remove(_openLog);
        qputenv("OV_OPEN_EXIT", "3");
        QGuiApplication::clipboard()->clear();
        flow = contactSupport(home, *services, QStringLiteral("menu"));
        QTRY_VERIFY(shown(window, QStringLiteral("support-other")));
        click(window, shown(window, QStringLiteral("support-other")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), supportAddress());
        const QString copiedText = orvelle::tr(QStringLiteral("地址已复制：{0}"), {supportAddress()});
        QVERIFY(copiedText.startsWith(QStringLiteral("Address copied: ")));
        auto noticeShown = [&window, &copiedText] {
            QList<QQuickItem*> all;
            std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
                all << item;
                for (QQuickItem* child : item->childItems())
                    walk(child);
            };
            walk(window.contentItem());
            for (QQuickItem* item : all) {
                if (item->isVisible() && item->property("text").toString() == copiedText)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2(noticeShown(), "the failure dialog names the copied address");
        grab(window, "support-failed.png");
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(!settleVoid(flow));
        QCOMPARE(openedLines().size(), 2);
        QCOMPARE(steps().mid(2), (QStringList{"shown//", "failed/other/rejected"}));

        // ---- dismissing the topics records it and opens nothing
        QFile::remove(_openLog);
        flow = contactSupport(home, *services, QStringLiteral("menu"));
        QTRY_VERIFY(shown(window, QStringLiteral("support-captions")));
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(!settleVoid(flow));
        QCOMPARE(steps().mid(4), (QStringList{"shown//", "dismissed//"}));
        QVERIFY(!QFile::exists(_openLog));
    }
};

OV_TEST_GUI_MAIN(TestE2eSettings)
#include "test_e2e_settings.moc"
