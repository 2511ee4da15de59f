// Sheets and pages in the real program's window: their sizes as the window
// changes, the title row, closing without a value, the T key, and the
// caption snapshot the UI-friction report records.

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/core/store/app_settings.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/sheet_close_watch.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_shortcuts.h"
#include "host/channel_hub.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The program's own entry point, declared by hand with C linkage. The case setup calls it with a
// plain window and the hub's app side, so the sheets below open over the real shell.
extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using namespace orvelle::test;

namespace {

// Content made from QML in the dialog's engine.
SheetContentBuilder qmlContent(const QByteArray& qml) {
    // The QML is captured by value because the builder can outlive the expression that made it.
    // The dialog's engine is passed in, so the content lives in the same engine as the dialog
    // around it.
    return [qml](AppDialog&, QQmlEngine& engine) -> QQuickItem* {
        QQmlComponent component(&engine);
        // The address is just a base for relative names and error messages; nothing is read from
        // it, and the file need not exist.
        component.setData(qml, QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("ov-sheet-content.qml"))));
        auto* item = qobject_cast<QQuickItem*>(component.create());
        if (!item)
            qWarning() << component.errorString();
        return item;
    };
}

// A plain block with an implicit size, which lets a case choose how tall the content wants to be.
// Its width of 480 is the width the sheet is later expected to have.
QByteArray box(int height) {
    return "import QtQuick\nRectangle { color: 'steelblue'; implicitWidth: 480; implicitHeight: " +
           QByteArray::number(height) + " }\n";
}

// The text field sits inside the item that closes on a key. One content therefore serves both
// cases: T with the focus on the outer item, and T typed as a letter.
const QByteArray kClosesOnKey =
    "import QtQuick\nimport QtQuick.Controls\nimport Orvelle\n"
    "CloseOnKey { objectName: 'keyed'; implicitWidth: 300; implicitHeight: 120\n"
    "    TextField { objectName: 'typing'; anchors.bottom: parent.bottom } }\n";

// An empty `value` alone could mean "still open" or "closed without a choice"; `done` tells the
// two apart.
struct Outcome {
    bool done = false;
    std::optional<QVariant> value;
};
// Takes its arguments by value so that they live in the coroutine's frame until the dialog ends,
// with `done` set last.
QCoro::Task<> collect(QCoro::Task<std::optional<QVariant>> task, std::shared_ptr<Outcome> out) {
    out->value = co_await std::move(task);
    out->done = true;
}

}  // namespace

class TestAdaptiveSheets : public QObject {
    Q_OBJECT

    ChannelHub _hub;
    // Declared after the hub, so the window and the program in it are destroyed while the hub's
    // app side still exists.
    std::unique_ptr<QQuickWindow> _window;
    // Belongs to the window's item tree, not to the test; the guarded pointer turns null if the
    // shell is rebuilt or removed.
    QPointer<QQuickItem> _home;

    RouteStack* stack() const { return RouteStack::of(_window.get()); }

    // A resize need not take effect at once, so this waits until the content item has the new
    // height. The width is fixed at 900 here; a case that needs a narrow window resizes by itself.
    void resizeTo(int height) {
        _window->resize(900, height);
        QTRY_COMPARE(_window->contentItem()->height(), double(height));
    }

    // The dialog's popup once it has opened.
    static QObject* opened(AppDialog* dialog) {
        // Accepts null so that the result of an open call or the top of the stack can be passed
        // straight in; the caller then makes one check for all failures.
        if (!dialog)
            return nullptr;
        QObject* popup = dialog->popup();
        // A popup's "opened" turns true once its enter transition is over, so sizes read
        // afterwards are final. The popup can be destroyed during the wait, and the callers check
        // for null.
        if (!QTest::qWaitFor([&] { return popup && popup->property("opened").toBool(); }, 5000))
            return nullptr;
        return popup;
    }

    QQuickItem* inPopup(QObject* popup, const char* name) const {
        // The search starts one level above the content, at the item that holds the whole popup,
        // because the title row and its button need not be inside the content item.
        auto* content = popup->property("contentItem").value<QQuickItem*>();
        return findItem(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }

    void click(QQuickItem* item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

private slots:
    // One program and one window serve all cases. The order counts: the program is started into
    // the window before it is shown, the shell is then awaited for up to ten seconds, and the
    // window is activated last because the key tests need it active.
    void initTestCase() {
        _window = std::make_unique<QQuickWindow>();
        _window->resize(900, 700);
        QCOMPARE(orvelle_app_start(_window.get(), &_hub.appSide()), 0);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QTRY_VERIFY_WITH_TIMEOUT((_home = findItem(_window->contentItem(), "desktopShell")) != nullptr, 10'000);
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
    }

    // Closes whatever a case left open, also after a failed check, so that the next one begins
    // with the home alone on the stack.
    void cleanup() {
        stack()->popToFirst();
        QTRY_VERIFY(!stack()->canPop());
    }

    void sheetHeightLimit_data() {
        QTest::addColumn<int>("window");
        QTest::addColumn<double>("limit");
        // The limit is the window's height less 96, kept within 240 and 600: 700 gives 604, cut to
        // 600; 400 gives 304; 300 gives 204, raised to 240.
        QTest::newRow("tall window: the upper clamp") << 700 << 600.0;
        QTest::newRow("window less 96") << 400 << 304.0;
        QTest::newRow("short window: the lower clamp") << 300 << 240.0;
    }
    void sheetHeightLimit() {
        QFETCH(int, window);
        QFETCH(double, limit);
        // Qualified because the test method of the same name hides the function.
        QCOMPARE(orvelle::sheetHeightLimit(window), limit);
        resizeTo(window);
        // Content 2000 high is taller than any limit in the table, so the sheet's height is
        // decided by the limit alone.
        QObject* sheet = opened(openAdaptiveSheet(_home, qmlContent(box(2000)), QStringLiteral("Long")));
        QVERIFY(sheet);
        QCOMPARE(sheet->property("width").toDouble(), 480.0);
        QCOMPARE(sheet->property("height").toDouble(), limit);
        // The body scrolls inside the limit.
        QQuickItem* body = inPopup(sheet, "sheetBody");
        QVERIFY(body);
        QVERIFY(body->property("contentHeight").toDouble() > body->height());

        // The limit follows the window.
        resizeTo(window + 100);
        QTRY_COMPARE(sheet->property("height").toDouble(), orvelle::sheetHeightLimit(window + 100));
    }

    void pageHeight_data() {
        QTest::addColumn<int>("window");
        QTest::addColumn<double>("height");
        // The window's height less 64, kept within 320 and 640: 800 gives 736, cut to 640; 600
        // gives 536; 300 gives 236, raised to 320, which is taller than the window itself.
        QTest::newRow("tall window: the upper clamp") << 800 << 640.0;
        QTest::newRow("window less 64") << 600 << 536.0;
        QTest::newRow("short window: the lower clamp") << 300 << 320.0;
    }
    void pageHeight() {
        QFETCH(int, window);
        QFETCH(double, height);
        resizeTo(window);
        // The call gives back a task and not the dialog, so the page is taken from the top of the
        // stack. Its content is 50 high, yet the page must have the full computed height: pages do
        // not shrink to their content as sheets do.
        QCoro::Task<> showing = showDesktopPage(_home, qmlContent(box(50)));
        QObject* page = opened(stack()->top());
        QVERIFY(page);
        QCOMPARE(page->property("width").toDouble(), 600.0);
        QCOMPARE(page->property("height").toDouble(), height);
        // The task stays unfinished while the page is up; taking the page off the stack is what
        // completes it.
        QVERIFY(!showing.isReady());
        stack()->popTop();
        QTRY_VERIFY(showing.isReady());
    }

    void untitledSheetShowsItsTitleRow() {
        resizeTo(700);
        QObject* sheet = opened(openAdaptiveSheet(_home, qmlContent(box(100))));
        QVERIFY(sheet);
        QQuickItem* title = inPopup(sheet, "sheetTitle");
        QQuickItem* close = inPopup(sheet, "sheetClose");
        QQuickItem* row = inPopup(sheet, "sheetTitleRow");
        QVERIFY(title && close && row);
        // With no title the text is empty, but the row has to keep its place, since the close
        // button is in it.
        QCOMPARE(title->property("text").toString(), QString());
        QVERIFY(row->isVisible() && row->height() > 0);
        QVERIFY(close->isVisible() && close->width() > 0);
        // As tall as the content with the title row, below the limit.
        const double height = sheet->property("height").toDouble();
        QVERIFY(height < 600);
        QVERIFY(height >= 100 + row->height());
    }

    // Each way of closing is checked twice: by the value the caller gets and by the reason the
    // watch reports. A choice is the one case with a value, and also the one with no report.
    void closingWithoutAChoiceGivesNoValue_data() {
        // How the sheet is closed, and the reason its close watch reports ("": none).
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        QTest::newRow("close button") << "button"
                                      << "button";
        QTest::newRow("barrier") << "barrier"
                                 << "scrim";
        QTest::newRow("escape") << "escape"
                                << "back";
        QTest::newRow("the app") << "app"
                                 << "other";
        QTest::newRow("a choice") << "choice"
                                  << "";
    }
    void closingWithoutAChoiceGivesNoValue() {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        resizeTo(700);
        auto outcome = std::make_shared<Outcome>();
        auto waiting = collect(showAdaptiveSheet(_home, qmlContent(box(100)), QStringLiteral("Pick")), outcome);
        AppDialog* dialog = stack()->top();
        QObject* sheet = opened(dialog);
        QVERIFY(sheet);
        // Found by its type in the popup's object tree; the sheet brings its own watch, not the
        // content given here.
        auto* watch = sheet->findChild<SheetCloseWatch*>();
        QVERIFY(watch);
        QSignalSpy reported(watch, &SheetCloseWatch::closed);
        QTest::qWait(250);  // the entry transition
        if (how == u"app") {
            // The watch is told before the dialog goes, because the reason is reported as part of
            // the closing.
            SheetCloseWatch::byApp();
            dialog->dismiss();
        } else if (how == u"button")
            click(inPopup(sheet, "sheetClose"));
        else if (how == u"barrier")
            // The bottom corner: the menu bar across the top stays clickable over dialogs.
            QTest::mouseClick(_window.get(), Qt::LeftButton, {}, QPoint(10, _window->height() - 10));
        else if (how == u"escape")
            QTest::keyClick(_window.get(), Qt::Key_Escape);
        else
            dialog->close(QStringLiteral("picked"));
        QTRY_VERIFY(outcome->done);
        if (how == u"choice") {
            QVERIFY(outcome->value);
            QCOMPARE(outcome->value->toString(), QStringLiteral("picked"));
        } else {
            QVERIFY(!outcome->value);
        }
        // However the sheet was closed, it must have left the stack as well.
        QVERIFY(!stack()->canPop());
        if (reason.isEmpty()) {
            QVERIFY(reported.isEmpty());
        } else {
            QCOMPARE(reported.size(), 1);
            QCOMPARE(reported[0][0].toString(), reason);
        }
    }

    void tClosesOnlyTheTopSheet_data() {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("T") << int(Qt::NoModifier) << true;
        QTest::newRow("Shift+T") << int(Qt::ShiftModifier) << false;
        QTest::newRow("Ctrl+T") << int(Qt::ControlModifier) << false;
        QTest::newRow("Alt+T") << int(Qt::AltModifier) << false;
        QTest::newRow("Meta+T") << int(Qt::MetaModifier) << false;
    }
    void tClosesOnlyTheTopSheet() {
        QFETCH(int, modifiers);
        QFETCH(bool, closes);
        resizeTo(700);
        // A page is opened beneath the sheet so that one key press closing two levels would be
        // seen. Both are held by guarded pointers because a closed dialog is deleted.
        QPointer<AppDialog> page = openDesktopPage(_home, qmlContent(box(200)));
        QVERIFY(opened(page));
        QPointer<AppDialog> sheet = openAdaptiveSheet(_home, qmlContent(kClosesOnKey), QStringLiteral("Keys"));
        QObject* popup = opened(sheet);
        QVERIFY(popup);
        QQuickItem* keyed = inPopup(popup, "keyed");
        QVERIFY(keyed);
        // The key goes to the item with the focus, so the press has to wait until the content has
        // it.
        QTRY_VERIFY(keyed->hasActiveFocus());
        QCOMPARE(stack()->depth(), 2);

        QTest::keyClick(_window.get(), Qt::Key_T, Qt::KeyboardModifiers(modifiers));
        if (closes) {
            QTRY_COMPARE(stack()->depth(), 1);
            QCOMPARE(stack()->top(), page.data());
        } else {
            // Nothing signals that a key was ignored, so the case gives a late close 50 ms to
            // happen before it looks at the depth again.
            QTest::qWait(50);
            QCOMPARE(stack()->depth(), 2);
        }
        QVERIFY(page && page->isOpen());
    }

    void typedTDoesNotClose() {
        resizeTo(700);
        QPointer<AppDialog> sheet = openAdaptiveSheet(_home, qmlContent(kClosesOnKey));
        QObject* popup = opened(sheet);
        QVERIFY(popup);
        QQuickItem* typing = inPopup(popup, "typing");
        typing->forceActiveFocus();
        QTest::keyClick(_window.get(), Qt::Key_T);
        // The letter must arrive in the field and the sheet must stay: the field is inside the
        // closing item and has to take the key first.
        QCOMPARE(typing->property("text").toString(), QStringLiteral("t"));
        QCOMPARE(stack()->depth(), 1);
    }

    // ---- Keyboard shortcuts help

    void shortcutKeysAreTheSameInEveryLanguage() {
        // The menu's own keys stand beside the player keys they match.
        const QStringList keys{
            "Space", "\u2190 \u2192", "\u2191 \u2193",          "M", "C", "F", "Esc", "F11",
            "T",     "Ctrl+Shift+T",  "Backspace / Alt+\u2190", "?"};
        // Builds the list anew at each call, so the second comparison sees the rows as made after
        // the change of language.
        auto keysOf = [] {
            QStringList out;
            for (const ShortcutRow& row : desktopShortcutRows())
                out << row.keys;
            return out;
        };
        setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN"));
        QCOMPARE(keysOf(), keys);
        // The descriptions do change with the language: they have their source text under zh-CN
        // and a different one under en.
        QCOMPARE(desktopShortcutRows().first().description, QStringLiteral("播放/暂停"));
        QCOMPARE(desktopShortcutRows().last().description, QStringLiteral("快捷键"));
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        QCOMPARE(keysOf(), keys);
        QVERIFY(desktopShortcutRows().first().description != QStringLiteral("播放/暂停"));
    }

    void shortcutsDialogScrollsInASmallWindow() {
        // Set again here so that this case can run by itself, without the locale the one before it
        // left behind.
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        _window->resize(480, 360);
        QTRY_COMPARE(_window->contentItem()->height(), 360.0);
        QCoro::Task<> showing = showDesktopShortcuts(_home);
        QObject* dialog = opened(stack()->top());
        QVERIFY(dialog);
        QCOMPARE(dialog->property("title").toString(), UiText::shortcuts());
        QQuickItem* list = inPopup(dialog, "shortcutsList");
        QVERIFY(list);
        QCOMPARE(findItems(list, QStringLiteral("shortcutRow")).size(), int(desktopShortcutRows().size()));
        QCOMPARE(desktopShortcutRows().size(), 12);
        QCOMPARE(list->width(), 360.0);
        // The twelve rows are taller than the list in a window 360 high, so the rest has to be
        // reached by scrolling.
        QVERIFY(list->property("contentHeight").toDouble() > list->height());
        // The one close button is on screen.
        const QList<QQuickItem*> buttons = findItems(dialog->property("footer").value<QQuickItem*>(),
                                                     QStringLiteral("appDialogAction"));
        QCOMPARE(buttons.size(), 1);
        QTest::qWait(300);  // the entry transition
        // The whole rectangle is compared with the window, not just the centre, so a button cut
        // off at an edge fails too. The failure message gives its place and size.
        const QRectF button = buttons[0]->mapRectToScene(QRectF(0, 0, buttons[0]->width(), buttons[0]->height()));
        QVERIFY2(QRectF(0, 0, 480, 360).contains(button), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(button.x()).arg(button.y()).arg(button.width()).arg(button.height())));
        QVERIFY(_window->grabWindow().save(QDir::current().filePath(QStringLiteral("shortcuts-dialog.png"))));
        click(buttons[0]);
        QTRY_VERIFY(showing.isReady());
        QVERIFY(!stack()->canPop());
    }

    void frictionSnapshot() {
        AppSettings& settings = _window->findChild<OrvelleAppState*>()->services()->settings();
        // The order is checked along with the names, and the numeric positions below depend on it:
        // 0 is the size, 11 the position, 12 the text colour and 13 the preset.
        const QStringList keys{"size",          "width",      "background",      "source_size", "line_spacing",
                               "outline",       "outline_opacity", "shadow",     "shadow_opacity", "box_width",
                               "box_height",    "position",   "text_color",      "preset",      "display_mode_change",
                               "target",        "source"};
        auto namesOf = [](const FrictionEntries& entries) {
            QStringList names;
            for (const auto& [name, value] : entries)
                names << name;
            return names;
        };
        // These are the running program's own settings, so the values expected here hold as long
        // as no earlier case has changed them.
        const FrictionEntries defaults = frictionSettings(settings, builtInCaptionPresets(), QStringLiteral("video-1"));
        QCOMPARE(namesOf(defaults), keys);
        QCOMPARE(defaults[0].second, QVariant(24));
        QCOMPARE(defaults[11].second, QVariant(8));
        QCOMPARE(defaults[12].second, QVariant(QStringLiteral("white")));
        QCOMPARE(defaults[13].second, QVariant(QStringLiteral("default")));
        QCOMPARE(defaults[14].second, QVariant(QStringLiteral("bilingual")));
        QCOMPARE(defaults[15].second, QVariant(settings.targetLanguage()));
        // With no source language the entry is still there, holding an empty string, so the number
        // of entries does not depend on the video.
        QCOMPARE(defaults[16].second, QVariant(QString()));

        // A style no preset has: "preset" holds nothing, and the count stays.
        const int width = settings.captionWidth();
        settings.setCaptionWidth(67);
        const FrictionEntries custom = frictionSettings(settings, builtInCaptionPresets(), QStringLiteral("video-1"));
        settings.setCaptionWidth(width);
        QCOMPARE(namesOf(custom), keys);
        // The entry keeps its place with a null value, which differs from the name "default" that
        // the untouched settings give.
        QVERIFY(custom[13].second.isNull());
        QCOMPARE(custom[1].second, QVariant(67));

        // The two language entries can also be asked for alone; they have the names and the order
        // that end the full list.
        const FrictionEntries languages = frictionLanguages(settings, QStringLiteral("video-1"));
        QCOMPARE(languages.size(), size_t(2));
        QCOMPARE(languages[0].first, QStringLiteral("target"));
        QCOMPARE(languages[1].first, QStringLiteral("source"));
    }
};

OV_TEST_GUI_MAIN(TestAdaptiveSheets)
#include "test_adaptive_sheets.moc"
