// The language sheets and the player's more sheet in the real program's
// window: the full picker's rows (built as they scroll, the divider, the one
// check mark) and its answers; the first-run question with its suggestions,
// the full picker behind "more languages" and the start button; the more
// sheet's sections, labels and choices over real libmpv playing a generated
// file with two audio tracks.

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/route_stack.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/language_pickers.h"
#include "app/player/mpv_player.h"
#include "app/player/player_more_sheet.h"
#include "app/player/source_picker.h"
#include "host/channel_hub.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Opens the language sheets, the player's more sheet and the caption source picker in the running
// application, and works them with synthetic mouse and key input. A test starts a sheet as an
// asynchronous call, gets its popup through topSheet, reads the QML items by object name, acts on
// them, and then waits both for the answer and for the route stack to empty. The window, the shell
// item and the route stack are made once and shared, so a dialog left open would change the depth
// the next test waits for; cleanup pops the stack after each test for that reason.
extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using namespace orvelle::test;

namespace {

// What a picking coroutine left behind. The done flag is needed beside the code because an empty
// code means both "still waiting" and "closed without a choice".
struct Answer {
    bool done = false;
    std::optional<QString> code;
};
// Both parameters are taken by value, so they live in the coroutine's frame after the caller's
// expression has ended. The code is stored before done is set, so a test that sees done can read
// the code at once.
QCoro::Task<> collect(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Answer> out) {
    out->code = co_await std::move(task);
    out->done = true;
}

// A divider row has an empty code, so it is written as "|" to keep its place visible in
// comparisons: the last common language and the divider come out as "id", "|".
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
    // Declared after the hub, so it is destroyed first, while the endpoint handed to the
    // application still exists.
    std::unique_ptr<QQuickWindow> _window;
    // The shell item that serves as the context for opening the sheets. It is found once in
    // initTestCase; the QPointer turns null if the shell is ever rebuilt or destroyed.
    QPointer<QQuickItem> _home;
    QTemporaryDir _media;
    // Written by the more sheet's fit callback. It starts at contain, so finding cover later
    // proves that the callback ran.
    VideoFit _fit = VideoFit::contain;

    RouteStack* stack() const { return RouteStack::of(_window.get()); }

    // The popup of the top dialog once it has opened and settled.
    QObject* topSheet(int depth) {
        // The depth must match exactly: a second dialog that should not be there makes the wait
        // fail just as a missing one does. The popup is tested for null before its "opened"
        // property is read. After five seconds the result is null, which callers check before
        // going on.
        if (!QTest::qWaitFor([&] { return stack()->depth() == depth && stack()->top()->popup() &&
                                          stack()->top()->popup()->property("opened").toBool(); },
                             5000))
            return nullptr;
        // Clicks are aimed at where an item is at that moment, so a sheet that is still moving
        // could be missed.
        QTest::qWait(250);  // the entry transition
        return stack()->top()->popup();
    }

    // The search starts at the parent of the popup's content item, so items placed beside the
    // content are found as well as those inside it.
    static QQuickItem* in(QObject* popup, const char* name) {
        auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
        return findItem(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }
    static QList<QQuickItem*> allIn(QObject* popup, const char* name) {
        auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
        return findItems(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }

    // QVERIFY returns from this helper only. A null item is recorded as a failure, but the calling
    // test runs on to its next statement.
    void click(QQuickItem* item) {
        QVERIFY(item);
        // The centre is worked out at the time of the call, so the item has to be scrolled into
        // view and laid out beforehand. Scene coordinates serve as window coordinates here.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // The built row of the full picker showing `code`, if any.
    static QQuickItem* pickerRow(QObject* popup, const QString& code) {
        // Only rows the list has built can be found, so a language further down needs a scroll
        // first. The row is recognised by its code label, but the tap item inside it is returned,
        // because that is what takes the click and carries "highlighted".
        for (QQuickItem* row : allIn(popup, "languageRow")) {
            if (QQuickItem* label = findItem(row, QStringLiteral("languageCode"));
                label && label->property("text").toString() == code)
                return findItem(row, QStringLiteral("languageTap"));
        }
        return nullptr;
    }

    // Looks at built rows only: a selected language that is scrolled far out of view may be
    // missing from the result. The check item exists in unselected rows too, so its visibility
    // decides.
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
        // Set before the application starts, because the tests compare against English texts such
        // as "More" and "Picture".
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        _window = std::make_unique<QQuickWindow>();
        // The height also decides how many picker rows are built, which pickerAnswers checks
        // against a range.
        _window->resize(900, 700);
        QCOMPARE(orvelle_app_start(_window.get(), &_hub.appSide()), 0);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // The shell appears some time after the start call has returned, so the lookup is repeated
        // for up to ten seconds. The assignment inside the condition keeps the item that was
        // found.
        QTRY_VERIFY_WITH_TIMEOUT((_home = findItem(_window->contentItem(), "desktopShell")) != nullptr, 10'000);
        // Key presses such as Escape need an active window; being exposed is not enough for them.
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
    }

    // Qt Test calls this after every test function and data row, including failed ones, so a test
    // that stopped halfway does not leave its dialog to the next.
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
        // 13 common languages, one divider and 62 further languages make 76. Adding a language to
        // the catalogue changes this number.
        QCOMPARE(rows.size(), 76);
        const QStringList codes = codesOf(rows);
        // The order of the common languages is fixed and does not follow the selection: "vi" is
        // marked where it stands and is not moved up.
        QCOMPARE(codes.mid(0, 14), (QStringList{"zh", "zh-hant", "en", "ja", "ko", "es", "fr", "de", "pt", "ru",
                                                "ar", "hi", "id", "|"}));
        QCOMPARE(codes.count(QStringLiteral("|")), 1);
        QStringList got;
        for (const LanguagePickerRow& row : rows) {
            if (row.selected)
                got << row.code;
            // Having no code and being the divider must mean the same thing, since codesOf and the
            // picker's lookups tell rows apart by code.
            QCOMPARE(row.divider, row.code.isEmpty());
            QVERIFY(row.divider || !row.label.isEmpty());
        }
        // Comparing the whole list catches a missing mark as well as a second one: with "zh-hant"
        // selected, a match by prefix would mark "zh" too.
        QCOMPARE(got, marked);
    }

    void pickerAnswers_data() {
        // "how" is either a way of closing the sheet or, for any other word, the code of the row
        // to click. An empty "expected" stands for no answer.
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
        // A QCoro task starts running at once, so the sheet is already on its way when topSheet
        // begins to wait. The task is kept in a local until the test ends.
        auto waiting = collect(pickLanguage(_home, QStringLiteral("en"), UiText::subtitleLanguage()), answer);
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), UiText::subtitleLanguage());

        QQuickItem* list = in(sheet, "languageList");
        QVERIFY(list);
        // Rows are built as they come into view: far from all of them.
        const int built = allIn(sheet, "languageRow").size() + allIn(sheet, "languageDivider").size();
        // More than 13 items means that the divider at index 13 can be among them; fewer than 40
        // out of 76 shows that the list does not build everything up front.
        QVERIFY2(built > 13 && built < 40, qPrintable(QString::number(built)));
        // Row 14 is the divider; the selected row is the only one checked.
        QQuickItem* fourteenth = nullptr;
        // The index counts from zero, so 13 is the fourteenth row. The call goes by name because
        // the list view has no public C++ class, and it gives null for an item that is not built.
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, fourteenth), Q_ARG(int, 13));
        QVERIFY(fourteenth);
        QCOMPARE(fourteenth->objectName(), QStringLiteral("languageDivider"));
        QCOMPARE(checkedCodes(sheet), QStringList{"en"});
        QVERIFY(pickerRow(sheet, QStringLiteral("en"))->property("highlighted").toBool());
        QVERIFY(!pickerRow(sheet, QStringLiteral("ja"))->property("highlighted").toBool());
        // Saved in one data row only, so the five rows do not write the same picture over and
        // over.
        if (how == u"ja")
            QVERIFY(_window->grabWindow().save(QDir::current().filePath(QStringLiteral("language-picker.png"))));

        // Scrolled to the end, the last language is built and unchecked.
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        // The list builds its rows after the scroll call has returned, so the lookup is retried.
        // Asking for rows with no selection gives the same order, and its last entry names the
        // language to look for.
        QTRY_VERIFY(pickerRow(sheet, languagePickerRows({}).last().code));
        QVERIFY(!checkedCodes(sheet).contains(languagePickerRows({}).last().code));
        // Back to the top, because the click below needs the "en" or "ja" row in view.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QTRY_VERIFY(pickerRow(sheet, QStringLiteral("ja")));
        // Lets the rows settle at their final place before a click position is taken from them.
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
        // The comparison above treats an empty string and no value alike. This one insists that
        // closing the sheet gives no value at all, while choosing the selected language again
        // still counts as an answer.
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
    // Returns names, not codes, and as a list, so that two checked rows or none would show up in
    // the comparison.
    static QStringList questionChecked(QObject* popup) {
        QStringList out;
        for (QQuickItem* row : allIn(popup, "targetLanguageChoice")) {
            if (findItem(row, QStringLiteral("targetLanguageCheck"))->isVisible())
                out << findItem(row, QStringLiteral("targetLanguageLabel"))->property("text").toString();
        }
        return out;
    }
    // Rows are matched by the language name they show, which is why question() translates the
    // codes in its steps to labels first.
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
        // The tap moves the check but answers nothing; the answer comes from the start button.
        QTest::newRow("a tap selects and keeps the sheet") << "tap:ja" << three << "ja";
        // Japanese is already among the three suggestions, so choosing it in the full picker must
        // select that row and not add a second one.
        QTest::newRow("a suggestion through the full picker") << "more:ja" << three << "ja";
        QTest::newRow("a new language through the full picker")
            << "more:fr" << QStringList{"English", "日本語", "简体中文", "Français"} << "fr";
        // Leaving the full picker keeps what was tapped before it was opened.
        QTest::newRow("full picker closed") << "tap:zh more:close" << three << "zh";
        // Closing the question drops the tapped language: the result is no answer, not "ja".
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
        // The first suggestion is checked from the start, so the start button has an answer
        // without any tap.
        QCOMPARE(questionChecked(sheet), QStringList{"English"});

        // Used in both directions: value() turns a step's code into the label to tap, and key()
        // turns the checked label back into a code.
        const QHash<QString, QString> labels{{"en", "English"}, {"ja", "日本語"}, {"zh", "简体中文"}};
        for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
            // "more:close" gives "more" and "close"; the plain step "close" has no colon, so its
            // code is empty.
            const QString what = step.section(u':', 0, 0);
            const QString code = step.section(u':', 1);
            if (what == u"tap") {
                click(questionRow(sheet, labels.value(code)));
                QTRY_COMPARE(questionChecked(sheet), QStringList{labels.value(code)});
                QCOMPARE(stack()->depth(), 1);
            } else if (what == u"more") {
                // Read before the full picker opens, as the state to compare with afterwards. It
                // is turned back into a code through the table above, so a "more" step must come
                // while one of those three languages is checked.
                const QStringList before = questionChecked(sheet);
                click(in(sheet, "moreLanguages"));
                // Held weakly so that the end of this step can tell when the dialog has really
                // been destroyed, not just taken off the stack.
                QPointer<QObject> picker = topSheet(2);
                QVERIFY(picker);
                QCOMPARE(in(picker, "sheetTitle")->property("text").toString(), UiText::subtitleLanguage());
                // The full picker starts at the question's selection.
                QCOMPARE(checkedCodes(picker), QStringList{labels.key(before.value(0))});
                if (code == u"close") {
                    // Escape reaches the topmost dialog only: the depth has to go from 2 to 1,
                    // leaving the question open.
                    QTest::keyClick(_window.get(), Qt::Key_Escape);
                    QTRY_COMPARE(stack()->depth(), 1);
                    QTest::qWait(50);
                    QCOMPARE(questionChecked(sheet), before);
                } else {
                    QQuickItem* list = in(picker, "languageList");
                    const QList<LanguagePickerRow> all = languagePickerRows({});
                    int index = 0;
                    // The search has no end check, so a code used in a "more" step has to be in
                    // the catalogue. The divider is counted too, which keeps the result equal to
                    // the list view's index: "fr" is at 6.
                    while (all[index].code != code)
                        ++index;
                    // Mode 0 is ListView.Beginning, which puts the row at the top of the view.
                    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0));
                    QQuickItem* row = nullptr;
                    QTRY_VERIFY((row = pickerRow(picker, code)) != nullptr);
                    QTest::qWait(50);
                    click(row);
                    QTRY_COMPARE(stack()->depth(), 1);
                    // The name comes from languageLabel, because a language new to the question,
                    // such as French, is not in the local table.
                    QTRY_COMPARE(questionChecked(sheet), QStringList{languageLabel(code)});
                }
                // The full picker is gone for good and no longer covers the question.
                QTRY_VERIFY(!picker);
            } else if (what == u"close") {
                click(in(sheet, "sheetClose"));
            }
        }
        // Once the question has answered there is nothing left to start, so the rows and the start
        // button are used only while it is open.
        if (!result->done) {
            QCOMPARE(questionLabels(sheet), rows);
            // The added language sits last, above the "more languages" row.
            QQuickItem* more = in(sheet, "moreLanguages");
            QQuickItem* last = questionRow(sheet, rows.last());
            // Compared in scene coordinates, since the two items need not share a parent.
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
        // Taken while the question is still on top; once the full picker opens, top() returns that
        // one instead.
        QPointer<AppDialog> question = stack()->top();
        QPointer<TargetLanguageSheet> state = in(sheet, "targetLanguageSheet")->findChild<TargetLanguageSheet*>();
        QVERIFY(state);
        click(in(sheet, "moreLanguages"));
        QVERIFY(topSheet(2));
        QPointer<AppDialog> picker = stack()->top();
        // Both calls are made without returning to the event loop in between, so the picker's "fr"
        // arrives while the question is already closing. Waiting between them would test a
        // different case.
        question->dismiss();
        picker->close(QStringLiteral("fr"));
        QTRY_VERIFY(result->done);
        QVERIFY(!result->code);
        // Time for a late answer to reach the question's state, if it were going to.
        QTest::qWait(50);
        // The state may have been destroyed along with its sheet by now; its choices are compared
        // only if it is still alive, and must not have gained "fr".
        if (state)
            QCOMPARE(state->choices(), (QStringList{"en", "ja"}));
        QTRY_VERIFY(!stack()->canPop());
    }

    // ---- The player's more sheet

    void speedLabels_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("label");
        // Labels have at least one decimal and keep a second one when it is needed: 1.0 gives
        // "1.0x", 0.75 gives "0.75x".
        QTest::newRow("half") << 0.5 << "0.5x";
        QTest::newRow("three quarters") << 0.75 << "0.75x";
        QTest::newRow("normal") << 1.0 << "1.0x";
        QTest::newRow("a quarter more") << 1.25 << "1.25x";
        QTest::newRow("double") << 2.0 << "2.0x";
        QTest::newRow("triple") << 3.0 << "3.0x";
    }
    void speedLabels() {
        QFETCH(double, rate);
        QFETCH(QString, label);
        QCOMPARE(speedChipLabel(rate), label);
    }

    void trackLabels_data() {
        // "-" stands for a field the file does not have.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("label");
        QTest::newRow("both") << "Director" << "eng" << "Director · eng";
        QTest::newRow("language only") << "-" << "fra" << "fra";
        QTest::newRow("title only") << "Main" << "-" << "Main";
        QTest::newRow("neither") << "-" << "-" << "Track 7";
        // A title that is present but empty is still joined to the language, which leaves the
        // separator in front. Only when the joined text is empty does the label fall back to the
        // track's id.
        QTest::newRow("an empty title is a title") << "" << "deu" << " · deu";
        QTest::newRow("empty alone") << "" << "-" << "Track 7";
        QTest::newRow("markup and ampersand stay text") << "R&B <b>mix</b>" << "-" << "R&B <b>mix</b>";
    }
    void trackLabels() {
        QFETCH(QString, title);
        QFETCH(QString, lang);
        QFETCH(QString, label);
        // Turns "-" into an absent field and leaves "" as a present, empty one; the label treats
        // the two differently.
        auto field = [](const QString& text) { return text == u"-" ? std::nullopt : std::optional<QString>(text); };
        MpvTrack track;
        track.id = QStringLiteral("7");
        track.type = QStringLiteral("audio");
        track.title = field(title);
        track.lang = field(lang);
        QCOMPARE(audioTrackLabel(track), label);
    }

    // Of the six entries only audio tracks with a real id are kept, in the order they came, so "2"
    // stays ahead of "1".
    void realAudioTracksLeaveOutPseudoTracks() {
        auto track = [](const char* type, const char* id) {
            MpvTrack t;
            t.type = QString::fromLatin1(type);
            t.id = QString::fromLatin1(id);
            return t;
        };
        const QList<MpvTrack> tracks{track("audio", "auto"), track("video", "1"), track("audio", "2"),
                                     track("audio", "no"),   track("sub", "1"),   track("audio", "1")};
        QStringList ids;
        for (const MpvTrack& t : realAudioTracks(tracks))
            ids << t.id;
        QCOMPARE(ids, (QStringList{"2", "1"}));
        // The cast picks the overload that takes a player. Having no player gives an empty list.
        QVERIFY(realAudioTracks(static_cast<const MpvPlayer*>(nullptr)).isEmpty());
    }

    void moreSheetOverARealPlayer() {
        QVERIFY(_media.isValid());
        const QString two = _media.filePath(QStringLiteral("two-audio.mkv"));
        // Needs a working ffmpeg. The first audio track gets a title with markup and an ampersand,
        // the second only a language, so the rows show both kinds of label and prove that titles
        // are not read as rich text.
        QVERIFY(runTool(QStringLiteral("ffmpeg"),
                        {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "color=c=blue:s=160x90:r=5:d=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-f",
                         "lavfi", "-i", "sine=frequency=880:duration=4", "-map", "0:v", "-map", "1:a", "-map", "2:a",
                         "-metadata:s:a:0", "title=R&B <b>mix</b>", "-metadata:s:a:0", "language=eng",
                         "-metadata:s:a:1", "language=fra", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", two}));
        MpvPlayerConfig config;
        // Null video and audio outputs let libmpv run without a video window or a sound device.
        config.videoOutput = QStringLiteral("null");
        MpvPlayer player(config);
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        // The file lasts four seconds; without playback a slow run cannot reach its end while the
        // sheets are tested.
        player.open(two, /*play*/ false);
        QTRY_COMPARE_WITH_TIMEOUT(realAudioTracks(&player).size(), 2, 10'000);
        // libmpv reports the selection once the file is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(realAudioTracks(&player).first().selected, 10'000);
        // Copied only after the selection has been reported, so the list given to the sheets
        // already carries the selected flag.
        const QList<MpvTrack> tracks = realAudioTracks(&player);

        // All sections, at a rate no chip has.
        std::optional<MpvTrack> chosenTrack;
        auto done = std::make_shared<bool>(false);
        // Opens the sheet with the given rate, part and tracks; the fit passed is contain each
        // time. The callbacks refer to locals of this test, so each sheet has to be finished
        // before the test returns.
        auto showing = [&](double rate, std::optional<PlayerSheetPart> part, QList<MpvTrack> offered) {
            return showPlayerMoreSheet(
                _home, std::move(offered), VideoFit::contain,
                [&player, &chosenTrack](const MpvTrack& t) {
                    chosenTrack = t;
                    player.setAudioTrack(t.id);
                },
                [this](VideoFit fit) { _fit = fit; }, [&player](double r) { player.setRate(r); }, rate, part, &player,
                std::nullopt);
        };
        // 1.1 matches none of the seven speeds, so no speed chip may be selected. Leaving out the
        // part asks for all sections.
        auto first = showing(1.1, std::nullopt, tracks);
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), QStringLiteral("More"));
        QStringList headings;
        for (QQuickItem* heading : allIn(sheet, "moreHeading"))
            if (heading->isVisible())
                headings << heading->property("text").toString();
        QCOMPARE(headings, (QStringList{"Playback speed", "Picture", UiText::audioTrack()}));
        QStringList speeds;
        for (QQuickItem* chip : allIn(sheet, "speedChip")) {
            speeds << chip->property("text").toString();
            QVERIFY(!chip->property("selected").toBool());
        }
        QCOMPARE(speeds, (QStringList{"0.5x", "0.75x", "1.0x", "1.25x", "1.5x", "2.0x", "3.0x"}));
        QStringList fits;
        // The star puts text and selection in one string, so a single comparison covers the order,
        // the names and which chip is selected.
        for (QQuickItem* chip : allIn(sheet, "fitChip"))
            fits << chip->property("text").toString() + (chip->property("selected").toBool() ? "*" : "");
        QCOMPARE(fits, (QStringList{"Fit*", "Crop to fill", UiText::aspectStretch()}));
        const QList<QQuickItem*> rows = allIn(sheet, "audioRow");
        QCOMPARE(rows.size(), 2);
        QStringList labels;
        for (QQuickItem* row : rows) {
            QQuickItem* label = findItem(row, QStringLiteral("audioLabel"));
            labels << label->property("text").toString();
            // Plain text makes "<b>" appear as typed; with automatic detection the title would be
            // shown as bold.
            QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
            // The row's own button text stays empty: no "&" shortcut from the file.
            QCOMPARE(row->property("text").toString(), QString());
        }
        QCOMPARE(labels, (QStringList{"R&B <b>mix</b> · eng", "fra"}));
        // The check is on the track the player reports selected.
        QVERIFY(findItem(rows[0], QStringLiteral("audioCheck"))->isVisible());
        QVERIFY(!findItem(rows[1], QStringLiteral("audioCheck"))->isVisible());
        QVERIFY(_window->grabWindow().save(QDir::current().filePath(QStringLiteral("more-sheet.png"))));

        // Choosing the second track switches libmpv's audio track and closes.
        click(rows[1]);
        QTRY_VERIFY(first.isReady());
        QVERIFY(chosenTrack && chosenTrack->id == tracks[1].id);
        // Asks libmpv itself, not the callback's record, and retries because the property may
        // change after the call has returned.
        QTRY_COMPARE(player.propertyText(QStringLiteral("aid")).value_or(QString()), tracks[1].id);
        QTRY_VERIFY(!stack()->canPop());

        // The speed part: 1.0 is selected; 1.25x sets libmpv's speed.
        auto second = showing(1.0, PlayerSheetPart::speed, tracks);
        sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), QStringLiteral("Playback speed"));
        // The unused chip groups still exist but are hidden, so their visibility is tested; audio
        // rows are not created at all, so those are counted.
        QVERIFY(!in(sheet, "fitChips")->isVisible());
        QVERIFY(allIn(sheet, "audioRow").isEmpty());
        QQuickItem* quarter = nullptr;
        for (QQuickItem* chip : allIn(sheet, "speedChip")) {
            QCOMPARE(chip->property("selected").toBool(), chip->property("text").toString() == u"1.0x");
            if (chip->property("text").toString() == u"1.25x")
                quarter = chip;
        }
        click(quarter);
        QTRY_VERIFY(second.isReady());
        // Compared as a number, since libmpv's text for the speed may carry more digits than
        // "1.25".
        QTRY_COMPARE(player.propertyText(QStringLiteral("speed")).value_or(QString()).toDouble(), 1.25);
        QTRY_VERIFY(!stack()->canPop());

        // The picture part: its title, no heading, the three fits.
        auto third = showing(1.0, PlayerSheetPart::aspect, tracks);
        sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), QStringLiteral("Picture"));
        for (QQuickItem* heading : allIn(sheet, "moreHeading"))
            QVERIFY(!heading->isVisible());
        QVERIFY(!in(sheet, "speedChips")->isVisible());
        const QList<QQuickItem*> fitChips = allIn(sheet, "fitChip");
        QCOMPARE(fitChips.size(), 3);
        // The second chip is "Crop to fill", which stands for VideoFit::cover.
        click(fitChips[1]);
        QTRY_VERIFY(third.isReady());
        QCOMPARE(_fit, VideoFit::cover);
        QTRY_VERIFY(!stack()->canPop());

        // One track: the audio part shows its title and nothing else.
        auto fourth = showing(1.0, PlayerSheetPart::audio, tracks.mid(0, 1));
        // A single track leaves nothing to choose between, so no row is offered.
        sheet = topSheet(1);
        QVERIFY(sheet);
        QCOMPARE(in(sheet, "sheetTitle")->property("text").toString(), UiText::audioTrack());
        QVERIFY(allIn(sheet, "audioRow").isEmpty());
        QVERIFY(!in(sheet, "speedChips")->isVisible());
        QVERIFY(!in(sheet, "fitChips")->isVisible());
        for (QQuickItem* heading : allIn(sheet, "moreHeading"))
            QVERIFY(!heading->isVisible());
        // Nothing in this sheet can be chosen, so it is taken off the stack directly; its call has
        // to finish all the same.
        stack()->popTop();
        QTRY_VERIFY(fourth.isReady());
        // Comes after the last sheet has finished, because the sheets were given the player's
        // address.
        player.dispose();
    }

    // ---- The caption source picker

    // Its rows in the program's window; a click answers the row's index.
    void sourcePickerAnswersTheClickedRow() {
        SourcePickerFacts facts;
        facts.sidecarName = QStringLiteral("movie.srt");
        const QList<SourcePickerRow> rows = sourcePickerRows(facts);
        QCOMPARE(rows.size(), 3);
        // The outer optional says whether the coroutine has finished, the inner one which row was
        // chosen. With only one level, a closed sheet would look the same as one still open.
        auto answer = std::make_shared<std::optional<std::optional<int>>>();
        // The lambda captures nothing and gets everything as parameters. Parameters are copied
        // into the coroutine's frame, while captures would go with the lambda object at the end of
        // this statement.
        spawn([](QQuickItem* home, QList<SourcePickerRow> rows,
                 std::shared_ptr<std::optional<std::optional<int>>> answer) -> QCoro::Task<> {
            auto showing = showSourcePickerSheet(home, std::move(rows));
            *answer = co_await std::move(showing);
        }(_home, rows, answer), "test source picker");
        QObject* sheet = topSheet(1);
        QVERIFY(sheet);
        const QList<QQuickItem*> shown = allIn(sheet, "sourceRow");
        QCOMPARE(shown.size(), rows.size());
        QCOMPARE(findItem(shown[1], QStringLiteral("sourceLabel"))->property("text").toString(), rows[1].label);
        click(shown[1]);
        QTRY_VERIFY(answer->has_value());
        // The index counts from zero, so the second row answers 1.
        QCOMPARE(**answer, std::optional<int>(1));
        QTRY_VERIFY(!stack()->canPop());
    }

    // A sheet whose file did not load is refused, and its logic goes with it.
    void sheetContentWithoutItsFile() {
        // The object has no parent, so nothing else would delete it. The weak pointer shows that
        // the refused call did so before returning.
        QPointer<QObject> logic = new QObject;
        QVERIFY(!qmlSheetContent(*qmlEngine(_home), QStringLiteral("qrc:/Orvelle/player/NoSuchSheet.qml"),
                                 {{QStringLiteral("sheet"), 1}}, logic));
        QVERIFY(!logic);
    }
};

// The class is declared in this source file, so the moc output has to be included after it.
OV_TEST_GUI_MAIN(TestPlayerSheets)
#include "test_player_sheets.moc"
