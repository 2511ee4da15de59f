// The language sheets in the real program's window: the full picker's rows
// (built as they scroll, the divider, the one check mark) and its answers;
// the first-run question with its suggestions, the full picker behind
// "more languages" and the start button.

#include "app/core/app_dialog.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/player/language_pickers.h"
#include "host/channel_hub.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using namespace orvelle::test;

namespace {

struct Answer {
    bool done = false;
    std::optional<QString> code;
};
QCoro::Task<> collect(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Answer> out) {
    out->code = co_await std::move(task);
    out->done = true;
}

QStringList codesOf(const QList<LanguagePickerRow>& rows) {
    QStringList out;
    for (const LanguagePickerRow& row : rows)
        out << (row.divider ? QStringLiteral("|") : row.code);
    return out;
}

}  // namespace

class TestPlayerSheets : public QObject {
    Q_OBJECT

    ChannelHub _hub;
    std::unique_ptr<QQuickWindow> _window;
    QPointer<QQuickItem> _home;

    RouteStack* stack() const { return RouteStack::of(_window.get()); }

    // The popup of the top dialog once it has opened and settled.
    QObject* topSheet(int depth) {
        if (!QTest::qWaitFor([&] { return stack()->depth() == depth && stack()->top()->popup() &&
                                          stack()->top()->popup()->property("opened").toBool(); },
                             5000))
            return nullptr;
        QTest::qWait(250);  // the entry transition
        return stack()->top()->popup();
    }

    static QQuickItem* in(QObject* popup, const char* name) {
        auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
        return findItem(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }
    static QList<QQuickItem*> allIn(QObject* popup, const char* name) {
        auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
        return findItems(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }

    void click(QQuickItem* item) {
        QVERIFY(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // The built row of the full picker showing `code`, if any.
    static QQuickItem* pickerRow(QObject* popup, const QString& code) {
        for (QQuickItem* row : allIn(popup, "languageRow")) {
            if (QQuickItem* label = findItem(row, QStringLiteral("languageCode"));
                label && label->property("text").toString() == code)
                return findItem(row, QStringLiteral("languageTap"));
        }
        return nullptr;
    }

    static QStringList checkedCodes(QObject* popup) {
        QStringList out;
        for (QQuickItem* row : allIn(popup, "languageRow")) {
            QQuickItem* check = findItem(row, QStringLiteral("languageCheck"));
            if (check && check->isVisible())
                out << findItem(row, QStringLiteral("languageCode"))->property("text").toString();
        }
        return out;
    }

private slots:
    void initTestCase() {
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        _window = std::make_unique<QQuickWindow>();
        _window->resize(900, 700);
        QCOMPARE(orvelle_app_start(_window.get(), &_hub.appSide()), 0);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QTRY_VERIFY_WITH_TIMEOUT((_home = findItem(_window->contentItem(), "desktopShell")) != nullptr, 10'000);
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
    }

    void cleanup() {
        stack()->popToFirst();
        QTRY_VERIFY(!stack()->canPop());
    }

    // ---- The full picker

    void pickerRows_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("marked");
        QTest::newRow("a common language") << "en" << QStringList{"en"};
        QTest::newRow("below the divider") << "vi" << QStringList{"vi"};
        QTest::newRow("traditional Chinese is not Chinese") << "zh-hant" << QStringList{"zh-hant"};
        QTest::newRow("not in the catalogue") << "xx" << QStringList{};
    }
    void pickerRows() {
        QFETCH(QString, selected);
        QFETCH(QStringList, marked);
        const QList<LanguagePickerRow> rows = languagePickerRows(selected);
        QCOMPARE(rows.size(), 76);
        const QStringList codes = codesOf(rows);
        QCOMPARE(codes.mid(0, 14), (QStringList{"zh", "zh-hant", "en", "ja", "ko", "es", "fr", "de", "pt", "ru",
                                                "ar", "hi", "id", "|"}));
        QCOMPARE(codes.count(QStringLiteral("|")), 1);
        QStringList got;
        for (const LanguagePickerRow& row : rows) {
            if (row.selected)
                got << row.code;
            QCOMPARE(row.divider, row.code.isEmpty());
            QVERIFY(row.divider || !row.label.isEmpty());
        }
        QCOMPARE(got, marked);
    }

    void pickerAnswers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        QTest::newRow("another language") << "ja" << "ja";
        QTest::newRow("the selected one again") << "en" << "en";
        QTest::newRow("close button") << "button" << "";
        QTest::newRow("barrier") << "barrier" << "";
        QTest::newRow("escape") << "escape" << "";
    }
    void pickerAnswers() {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        auto answer = std::make_shared<Answer>();
        auto waiting = collect(pickLanguage(_home, QStringLiteral("en"), UiText::subtitleLanguage()), answer);
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), UiText::subtitleLanguage());

        QQuickItem* list = in(sheet, "languageList");
        QVERIFY(list);
        // Rows are built as they come into view: far from all of them.
        const int built = allIn(sheet, "languageRow").size() + allIn(sheet, "languageDivider").size();
        QVERIFY2(built > 13 && built < 40, qPrintable(QString::number(built)));
        // Row 14 is the divider; the selected row is the only one checked.
        QQuickItem* fourteenth = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, fourteenth), Q_ARG(int, 13));
        QVERIFY(fourteenth);
        QCOMPARE(fourteenth->objectName(), QStringLiteral("languageDivider"));
        QCOMPARE(checkedCodes(sheet), QStringList{"en"});
        QVERIFY(pickerRow(sheet, QStringLiteral("en"))->property("highlighted").toBool());
        QVERIFY(!pickerRow(sheet, QStringLiteral("ja"))->property("highlighted").toBool());
        if (how == u"ja")
            QVERIFY(_window->grabWindow().save(QDir::current().filePath(QStringLiteral("language-picker.png"))));

        // Scrolled to the end, the last language is built and unchecked.
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        QTRY_VERIFY(pickerRow(sheet, languagePickerRows({}).last().code));
        QVERIFY(!checkedCodes(sheet).contains(languagePickerRows({}).last().code));
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QTRY_VERIFY(pickerRow(sheet, QStringLiteral("ja")));
        QTest::qWait(50);

        if (how == u"button")
            click(in(sheet, "sheetClose"));
        else if (how == u"barrier")
            // The bottom corner: the menu bar across the top stays clickable over dialogs.
            QTest::mouseClick(_window.get(), Qt::LeftButton, {}, QPoint(10, _window->height() - 10));
        else if (how == u"escape")
            QTest::keyClick(_window.get(), Qt::Key_Escape);
        else
            click(pickerRow(sheet, how));
        QTRY_VERIFY(answer->done);
        QCOMPARE(answer->code.value_or(QString()), expected);
        QCOMPARE(answer->code.has_value(), !expected.isEmpty());
        QTRY_VERIFY(!stack()->canPop());
    }

    // ---- The first-run question

    // The question's rows: label texts in order, and the checked one.
    static QStringList questionLabels(QObject* popup) {
        QStringList out;
        for (QQuickItem* label : allIn(popup, "targetLanguageLabel"))
            out << label->property("text").toString();
        return out;
    }
    static QStringList questionChecked(QObject* popup) {
        QStringList out;
        for (QQuickItem* row : allIn(popup, "targetLanguageChoice")) {
            if (findItem(row, QStringLiteral("targetLanguageCheck"))->isVisible())
                out << findItem(row, QStringLiteral("targetLanguageLabel"))->property("text").toString();
        }
        return out;
    }
    QQuickItem* questionRow(QObject* popup, const QString& label) {
        for (QQuickItem* row : allIn(popup, "targetLanguageChoice")) {
            if (findItem(row, QStringLiteral("targetLanguageLabel"))->property("text").toString() == label)
                return row;
        }
        return nullptr;
    }

    void question_data() {
        QTest::addColumn<QString>("steps");  // space-separated: "tap:<code>", "more:<code>", "more:close", "close"
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("answer");  // empty: none
        const QStringList three{"English", "日本語", "简体中文"};
        QTest::newRow("start untouched") << "" << three << "en";
        QTest::newRow("a tap selects and keeps the sheet") << "tap:ja" << three << "ja";
        QTest::newRow("a suggestion through the full picker") << "more:ja" << three << "ja";
        QTest::newRow("a new language through the full picker")
            << "more:fr" << QStringList{"English", "日本語", "简体中文", "Français"} << "fr";
        QTest::newRow("full picker closed") << "tap:zh more:close" << three << "zh";
        QTest::newRow("question closed") << "tap:ja close" << three << "";
    }
    void question() {
        QFETCH(QString, steps);
        QFETCH(QStringList, rows);
        QFETCH(QString, answer);
        auto result = std::make_shared<Answer>();
        auto waiting = collect(confirmTargetLanguage(_home, {"en", "ja", "zh"}), result);
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), UiText::targetLanguageQuestion());
        QCOMPARE(in(sheet, "targetLanguageNote")->property("text").toString(), UiText::targetLanguageChangeLater());
        QCOMPARE(questionChecked(sheet), QStringList{"English"});

        const QHash<QString, QString> labels{{"en", "English"}, {"ja", "日本語"}, {"zh", "简体中文"}};
        for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
            const QString what = step.section(u':', 0, 0);
            const QString code = step.section(u':', 1);
            if (what == u"tap") {
                click(questionRow(sheet, labels.value(code)));
                QTRY_COMPARE(questionChecked(sheet), QStringList{labels.value(code)});
                QCOMPARE(stack()->depth(), 1);
            } else if (what == u"more") {
                const QStringList before = questionChecked(sheet);
                click(in(sheet, "moreLanguages"));
                QPointer<QObject> picker = topSheet(2);
                QVERIFY(picker);
                QCOMPARE(in(picker, "sheetTitle")->property("text").toString(), UiText::subtitleLanguage());
                // The full picker starts at the question's selection.
                QCOMPARE(checkedCodes(picker), QStringList{labels.key(before.value(0))});
                if (code == u"close") {
                    QTest::keyClick(_window.get(), Qt::Key_Escape);
                    QTRY_COMPARE(stack()->depth(), 1);
                    QTest::qWait(50);
                    QCOMPARE(questionChecked(sheet), before);
                } else {
                    QQuickItem* list = in(picker, "languageList");
                    const QList<LanguagePickerRow> all = languagePickerRows({});
                    int index = 0;
                    while (all[index].code != code)
                        ++index;
                    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0));
                    QQuickItem* row = nullptr;
                    QTRY_VERIFY((row = pickerRow(picker, code)) != nullptr);
                    QTest::qWait(50);
                    click(row);
                    QTRY_COMPARE(stack()->depth(), 1);
                    QTRY_COMPARE(questionChecked(sheet), QStringList{languageLabel(code)});
                }
                // The full picker is gone for good and no longer covers the question.
                QTRY_VERIFY(!picker);
            } else if (what == u"close") {
                click(in(sheet, "sheetClose"));
            }
        }
        if (!result->done) {
            QCOMPARE(questionLabels(sheet), rows);
            // The added language sits last, above the "more languages" row.
            QQuickItem* more = in(sheet, "moreLanguages");
            QQuickItem* last = questionRow(sheet, rows.last());
            QVERIFY(more->mapToScene(QPointF()).y() > last->mapToScene(QPointF()).y());
            if (steps.isEmpty())
                QVERIFY(_window->grabWindow().save(QDir::current().filePath(QStringLiteral("target-language.png"))));
            click(in(sheet, "startTranslating"));
        }
        QTRY_VERIFY(result->done);
        QCOMPARE(result->code.value_or(QString()), answer);
        QCOMPARE(result->code.has_value(), !answer.isEmpty());
        QTRY_VERIFY(!stack()->canPop());
    }

    // The full picker answers after the question has started closing: the
    // question's state is left alone.
    void questionClosedUnderThePicker() {
        auto result = std::make_shared<Answer>();
        auto waiting = collect(confirmTargetLanguage(_home, {"en", "ja"}), result);
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        QPointer<AppDialog> question = stack()->top();
        QPointer<TargetLanguageSheet> state = in(sheet, "targetLanguageSheet")->findChild<TargetLanguageSheet*>();
        QVERIFY(state);
        click(in(sheet, "moreLanguages"));
        QVERIFY(topSheet(2));
        QPointer<AppDialog> picker = stack()->top();
        question->dismiss();
        picker->close(QStringLiteral("fr"));
        QTRY_VERIFY(result->done);
        QVERIFY(!result->code);
        QTest::qWait(50);
        if (state)
            QCOMPARE(state->choices(), (QStringList{"en", "ja"}));
        QTRY_VERIFY(!stack()->canPop());
    }
};

OV_TEST_GUI_MAIN(TestPlayerSheets)
#include "test_player_sheets.moc"
