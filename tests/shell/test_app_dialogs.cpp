// The shared dialog pieces: the number field, the app dialog and its
// actions, and the sheet close watch.

#include "app/core/app_dialog.h"
#include "app/core/route_stack.h"
#include "app/player/sheet_close_watch.h"
#include "app/shell/desktop_number_field.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <vector>

using namespace orvelle;
using orvelle::test::findItem;
using orvelle::test::findItems;

namespace {

// A window 800 x 600 with the QML `body` as its root.
struct Window {
    QQuickView view;
    // The Xs are replaced by a unique name, so tests running side by side do not share a file. It
    // is removed when the Window is destroyed.
    QTemporaryFile file{QDir::tempPath() + QStringLiteral("/ov-shell-XXXXXX.qml")};

    explicit Window(const QByteArray& body) {
        // Lets the QML import modules that are built into the program's resources.
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        // The root follows the view, so a bare Item with no size of its own fills the 800 x 600
        // window and dialogs have room to centre in.
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        if (file.open()) {
            file.write(body);
            // Closing writes the buffered text to disk; the view opens the file by name and would
            // otherwise find it empty.
            file.close();
        }
        view.resize(800, 600);
        view.setSource(QUrl::fromLocalFile(file.fileName()));
        // QML errors are printed but do not stop the constructor. The root is then null, and the
        // case fails at its own checks with the reason already in the log.
        if (view.status() != QQuickView::Ready) {
            for (const QQmlError& e : view.errors())
                qWarning() << e.toString();
        }
        view.show();
        view.requestActivate();
        // Shortcuts (a popup's Escape) act only in the active window.
        if (!QTest::qWaitForWindowActive(&view))
            qWarning("the test window did not become active; shortcuts may not reach it");
    }
    QQuickItem* root() const { return view.rootObject(); }
    // Searches from the content item, above the root, so that dialogs in the window's overlay are
    // found too.
    QQuickItem* find(const QString& name) const { return findItem(view.contentItem(), name); }
};

// Types `text` key by key (QTest has no key sequence for a QWindow).
void typeText(QWindow* window, const QString& text) {
    // One key press and release per character, as a user would type. The texts have to be plain
    // Latin, because toLatin1() has no value for other characters.
    for (QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// A dialog's outcome, collected without blocking, so a test can wait for it
// with a time limit.
struct Outcome {
    // Needed beside `value`, since a dialog dismissed without a result also leaves that empty.
    bool done = false;
    std::optional<QVariant> value;
};
// The task and the outcome are moved or copied into the coroutine's frame, so neither depends on
// the caller's temporaries while the dialog is open.
QCoro::Task<> collect(QCoro::Task<std::optional<QVariant>> task, std::shared_ptr<Outcome> out) {
    out->value = co_await std::move(task);
    out->done = true;
}

// An empty root for the cases where just the dialog matters; the Window gives it its size.
const QByteArray kPlainRoot = "import QtQuick\nItem { }\n";

// A sheet: a modal popup whose content is a 300 x 200 close watch with a
// close button, reporting what the watch says.
QByteArray sheetQml(bool escapeCloses) {
    QByteArray qml = R"(
        import QtQuick
        import QtQuick.Controls
        import Orvelle
        Popup {
            id: sheet
            property string reason: ""
            property int reports: 0
            modal: true
            dim: true
            focus: true
            padding: 0
            closePolicy: CLOSE_POLICY
            anchors.centerIn: parent
            SheetCloseWatch {
                objectName: "watch"
                implicitWidth: 300
                implicitHeight: 200
                onClosed: (why) => { sheet.reason = why; sheet.reports++ }
                Button { objectName: "closeButton"; text: "Close"; anchors.centerIn: parent }
            }
        })";
    // The policy is put in as text before the QML is compiled. Without CloseOnEscape the sheet
    // stays up after Escape, which lets a case see whether that key press is remembered as a
    // reason.
    qml.replace("CLOSE_POLICY", escapeCloses ? "Popup.CloseOnEscape | Popup.CloseOnPressOutside"
                                             : "Popup.CloseOnPressOutside");
    return qml;
}

// Gives the popup back as a plain QObject, and null with a printed error when the QML fails. The
// text is captured by value because the builder is kept in a function object.
AppDialogBuilder qmlBuilder(const QByteArray& qml) {
    return [qml](AppDialog&, QQmlEngine& engine) -> QObject* {
        QQmlComponent component(&engine);
        component.setData(qml, QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("ov-sheet.qml"))));
        QObject* made = component.create();
        if (!made)
            qWarning() << component.errorString();
        return made;
    };
}

}  // namespace

class TestAppDialogs : public QObject {
    Q_OBJECT

private slots:
    // ---- Number field

    void format_data() {
        QTest::addColumn<double>("step");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // The step decides the number of decimals: 0.1 gives one, 1 and 2 give none. That is why
        // 2.0 keeps its zero here while 20.0 is shown as "20".
        QTest::newRow("one decimal, cut") << 0.1 << 0.24 << "0.2";
        QTest::newRow("one decimal, whole") << 0.1 << 2.0 << "2.0";
        // A half goes away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, not the nearest
        // even number, 2 or -2.
        QTest::newRow("whole, half up") << 1.0 << 2.5 << "3";
        QTest::newRow("whole, half away from zero") << 1.0 << -2.5 << "-3";
        QTest::newRow("whole") << 2.0 << 20.0 << "20";
    }
    void format() {
        QFETCH(double, step);
        QFETCH(double, value);
        QFETCH(QString, text);
        DesktopNumberFieldState field;
        field.setStep(step);
        QCOMPARE(field.format(value), text);
    }

    void commit_data() {
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("step");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("committed");
        QTest::addColumn<QString>("text");
        // 1.26 is 12.6 steps of 0.1, which rounds to 13 steps and so to 1.3. The field's text is
        // rewritten to the committed value.
        QTest::newRow("nearest step") << -10.0 << 10.0 << 0.1 << "1.26" << true << 1.3 << "1.3";
        // A number outside the range is refused, not clamped, and the typed text stays for the
        // user to correct. In refused rows the 0.0 fills the column and is not checked.
        QTest::newRow("above the range") << -10.0 << 10.0 << 0.1 << "11" << false << 0.0 << "11";
        QTest::newRow("below the range") << -10.0 << 10.0 << 0.1 << "-10.5" << false << 0.0 << "-10.5";
        QTest::newRow("not a number") << -10.0 << 10.0 << 0.1 << "abc" << false << 0.0 << "abc";
        QTest::newRow("empty") << -10.0 << 10.0 << 0.1 << "" << false << 0.0 << "";
        QTest::newRow("exponent") << -10.0 << 10.0 << 0.1 << "5e-1" << true << 0.5 << "0.5";
        QTest::newRow("sign") << -10.0 << 10.0 << 0.1 << "+2" << true << 2.0 << "2.0";
        // The exponent form is allowed, but this one is too large for a double and has to be
        // refused like any other text that gives no usable number.
        QTest::newRow("overflowing exponent") << -10.0 << 10.0 << 0.1 << "1e999" << false << 0.0 << "1e999";
        // 20.5 lies inside the range but is not rounded: with a whole step, a typed fraction is
        // refused.
        QTest::newRow("not whole") << 12.0 << 72.0 << 1.0 << "20.5" << false << 0.0 << "20.5";
        QTest::newRow("white space around") << 12.0 << 72.0 << 1.0 << "  20 " << true << 20.0 << "20";
        // Rounding to the step would cross the bound: 5 rounds to 6, kept at 5.
        QTest::newRow("rounded past the bound") << 0.0 << 5.0 << 2.0 << "5" << true << 5.0 << "5";
        // 3 is one and a half steps of 2; the half goes up to two steps, which is 4 and still
        // within 5.
        QTest::newRow("rounded within") << 0.0 << 5.0 << 2.0 << "3" << true << 4.0 << "4";
    }
    void commit() {
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(double, step);
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(double, committed);
        QFETCH(QString, text);
        DesktopNumberFieldState field;
        field.setMin(min);
        field.setMax(max);
        field.setStep(step);
        // Starts from a value inside the range: 12 for the range 12 to 72, otherwise 0. Each typed
        // text differs from the one this shows, so commit() has something to judge.
        field.setValue(min > 0 ? min : 0);
        // Attached after the value is set, so that what it counts comes from the typing and the
        // commit.
        QSignalSpy changed(&field, &DesktopNumberFieldState::changed);
        field.setText(typed);
        field.commit();
        QCOMPARE(changed.size(), accepted ? 1 : 0);
        QCOMPARE(field.invalid(), !accepted);
        QCOMPARE(field.text(), text);
        if (accepted) {
            // Compared with a tolerance because multiples of 0.1 are not exact in a double. The
            // range check below has none: the result must not pass a bound by even a rounding
            // error.
            QVERIFY(std::abs(changed.at(0).at(0).toDouble() - committed) < 1e-9);
            QVERIFY(changed.at(0).at(0).toDouble() >= min && changed.at(0).at(0).toDouble() <= max);
        }
    }

    void rejectedShowsTheRangeUntilEscape() {
        DesktopNumberFieldState field;
        field.setMin(-10);
        field.setMax(10);
        field.setStep(0.1);
        field.setLabel(QStringLiteral("Offset"));
        QSignalSpy changed(&field, &DesktopNumberFieldState::changed);
        // Without an error the tool tip is the label; while a text is refused, the allowed range
        // takes its place.
        QCOMPARE(field.toolTipText(), QStringLiteral("Offset"));

        // Unchanged text: nothing happens, and Escape is left to the enclosing views.
        field.setText(QStringLiteral("0.0"));
        field.commit();
        QCOMPARE(changed.size(), 0);
        // False means the key was not used, which is how an enclosing sheet gets to close on it.
        QVERIFY(!field.handleKey(Qt::Key_Escape));

        field.setText(QStringLiteral("11"));
        field.commit();
        QVERIFY(field.invalid());
        // The bounds are written with the step's own decimals, hence "-10.0" and "10.0", joined by
        // an en dash.
        QCOMPARE(field.errorText(), QStringLiteral("-10.0\u201310.0"));
        QCOMPARE(field.toolTipText(), QStringLiteral("-10.0\u201310.0"));
        // Leaving the field again tries again and stays invalid.
        field.commit();
        QVERIFY(field.invalid());
        QCOMPARE(changed.size(), 0);

        // Now the key is used: it brings back the text of the last value and clears the error. No
        // change is signalled, because the value itself did not move.
        QVERIFY(field.handleKey(Qt::Key_Escape));
        QCOMPARE(field.text(), QStringLiteral("0.0"));
        QVERIFY(!field.invalid());
        QCOMPARE(field.toolTipText(), QStringLiteral("Offset"));
        QCOMPARE(changed.size(), 0);
    }

    void arrows_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<double>("next");
        QTest::addColumn<QString>("text");
        // 9.95 and one step make 10.05, which is brought back to the upper bound. Arrows clamp
        // where typed numbers are refused.
        QTest::newRow("up to the bound") << 9.95 << int(Qt::Key_Up) << true << 10.0 << "10.0";
        QTest::newRow("down") << 0.0 << int(Qt::Key_Down) << true << -0.1 << "-0.1";
        // At the bound the value stays the same, yet a change is still signalled.
        QTest::newRow("down at the bound") << -10.0 << int(Qt::Key_Down) << true << -10.0 << "-10.0";
        // A value already above the range is left alone by the up arrow: the key counts as handled
        // but nothing is signalled.
        QTest::newRow("outside the bounds") << 11.0 << int(Qt::Key_Up) << false << 0.0 << "11.0";
    }
    void arrows() {
        QFETCH(double, value);
        QFETCH(int, key);
        QFETCH(bool, changes);
        QFETCH(double, next);
        QFETCH(QString, text);
        DesktopNumberFieldState field;
        field.setMin(-10);
        field.setMax(10);
        field.setStep(0.1);
        field.setValue(value);
        field.setText(QStringLiteral("garbage"));  // the step starts from the value, not the text
        // Puts the field in its error state first, so the case also shows that a successful step
        // clears it and replaces the text.
        field.commit();
        QVERIFY(field.invalid());
        QSignalSpy changed(&field, &DesktopNumberFieldState::changed);
        QVERIFY(field.handleKey(key));
        QCOMPARE(changed.size(), changes ? 1 : 0);
        if (changes) {
            QVERIFY(std::abs(changed.at(0).at(0).toDouble() - next) < 1e-9);
            QCOMPARE(field.text(), text);
            QVERIFY(!field.invalid());
        }
        // Keys the field has no use for are passed on.
        QVERIFY(!field.handleKey(Qt::Key_A));
    }

    void fieldWidth_data() {
        QTest::addColumn<double>("step");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("width");
        QTest::newRow("whole") << 1.0 << 1.0 << 66.0;
        QTest::newRow("decimal") << 0.1 << 1.0 << 76.0;
        // The decimal width of 76 times 1.5 is 114. The factor is kept between 1 and 2, so a scale
        // of 3 gives 66 times 2, which is 132, and 0.5 leaves 66.
        QTest::newRow("scaled") << 0.1 << 1.5 << 114.0;
        QTest::newRow("at most twice") << 1.0 << 3.0 << 132.0;
        QTest::newRow("at least the base") << 1.0 << 0.5 << 66.0;
    }
    void fieldWidth() {
        QFETCH(double, step);
        QFETCH(double, scale);
        QFETCH(double, width);
        DesktopNumberFieldState field;
        field.setStep(step);
        field.setTextScale(scale);
        QCOMPARE(field.fieldWidth(), width);
    }

    // The field in a sheet: typing and Enter commit, a parent's new value
    // leaves typed text alone, arrows step, Escape restores or closes the sheet.
    void numberFieldInASheet() {
        // The parent feeds each change back into `offset`, to which the field's value is bound,
        // and collects the changes in `committed`. This is the full circle a real sheet makes:
        // commit, signal, new value, new text.
        Window w(R"(
            import QtQuick
            import QtQuick.Controls
            import Orvelle
            Item {
                property real offset: 0
                property var committed: []
                property alias sheet: sheet
                Popup {
                    id: sheet
                    modal: true
                    focus: true
                    closePolicy: Popup.CloseOnEscape
                    anchors.centerIn: parent
                    DesktopNumberField {
                        label: "offset"; min: -10; max: 10; step: 0.1; unit: "s"
                        value: offset
                        onChanged: (v) => { committed = committed.concat([v]); offset = v }
                    }
                }
            })");
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        QObject* sheet = w.root()->property("sheet").value<QObject*>();
        // Called by name through the meta-object, since the popup is known here as a plain
        // QObject.
        QMetaObject::invokeMethod(sheet, "open");
        QTRY_VERIFY(sheet->property("opened").toBool());
        QQuickItem* input = w.find(QStringLiteral("number-offset"));
        QVERIFY(input);
        QCOMPARE(input->width(), 76.0);
        QCOMPARE(input->property("text").toString(), QStringLiteral("0.0"));

        input->forceActiveFocus();
        QTRY_VERIFY(input->hasActiveFocus());
        // With all the text selected, the first typed character replaces the old number; otherwise
        // "1.26" would be added to "0.0".
        QMetaObject::invokeMethod(input, "selectAll");
        typeText(&w.view, QStringLiteral("1.26"));
        QTest::keyClick(&w.view, Qt::Key_Return);
        // Checked without waiting: the commit, the signal and the parent's binding all run within
        // the key press.
        QCOMPARE(input->property("text").toString(), QStringLiteral("1.3"));
        QVERIFY(std::abs(w.root()->property("offset").toDouble() - 1.3) < 1e-9);

        QTest::keyClick(&w.view, Qt::Key_Up);
        QVERIFY(std::abs(w.root()->property("offset").toDouble() - 1.4) < 1e-9);
        QCOMPARE(input->property("text").toString(), QStringLiteral("1.4"));

        // The parent moves the value while the user types: the text stays.
        QTest::keyClick(&w.view, Qt::Key_Backspace);
        typeText(&w.view, QStringLiteral("9"));
        w.root()->setProperty("offset", 2.0);
        QCOMPARE(input->property("text").toString(), QStringLiteral("1.9"));
        // Escape brings back the parent's value, and the sheet stays open.
        QTest::keyClick(&w.view, Qt::Key_Escape);
        // The text comes from the current value of 2.0, not from the 1.4 that was shown when the
        // typing began.
        QCOMPARE(input->property("text").toString(), QStringLiteral("2.0"));
        QVERIFY(sheet->property("visible").toBool());

        // A rejected text shows the range under the field.
        QMetaObject::invokeMethod(input, "selectAll");
        typeText(&w.view, QStringLiteral("11"));
        // The keypad's Enter, where the first commit used Return; both have to commit.
        QTest::keyClick(&w.view, Qt::Key_Enter);
        QQuickItem* error = w.find(QStringLiteral("numberFieldError"));
        QVERIFY(error && error->isVisible());
        QCOMPARE(error->property("text").toString(), QStringLiteral("-10.0\u201310.0"));
        QTest::keyClick(&w.view, Qt::Key_Escape);
        QVERIFY(!error->isVisible());
        QVERIFY(sheet->property("visible").toBool());

        // Nothing to undo: Escape goes on and closes the sheet.
        const int commits = w.root()->property("committed").toList().size();
        QTest::keyClick(&w.view, Qt::Key_Escape);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QCOMPARE(w.root()->property("committed").toList().size(), commits);
    }

    void numberFieldCommitsOnFocusLoss() {
        Window w(R"(
            import QtQuick
            import QtQuick.Controls
            import Orvelle
            Column {
                property real size: 24
                DesktopNumberField {
                    label: "size"; min: 12; max: 72; step: 1
                    value: size
                    onChanged: (v) => size = v
                }
                TextField { objectName: "other" }
            })");
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        QQuickItem* input = w.find(QStringLiteral("number-size"));
        QVERIFY(input);
        QCOMPARE(input->width(), 66.0);
        input->forceActiveFocus();
        QMetaObject::invokeMethod(input, "selectAll");
        typeText(&w.view, QStringLiteral("30"));
        // Moving the focus commits the text as Enter does, within this call, so the new size can
        // be read straight away.
        w.find(QStringLiteral("other"))->forceActiveFocus();
        QCOMPARE(w.root()->property("size").toDouble(), 30.0);
    }

    // ---- App dialog

    void alertDialogButtons() {
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        QStringList pressed;
        AppDialog* dialog = openAppDialog(
            w.root(),
            appAlertDialog(QStringLiteral("Leave?"), QStringLiteral("The preparation stops."),
                           [&](AppDialog& d) -> QList<AppDialogAction*> {
                               // The action holds a guarded pointer because it is stored with the
                               // dialog and could be run when that is already going away.
                               QPointer<AppDialog> self(&d);
                               // The two flags after the callback stand for a primary and a
                               // destructive action. The list has all four combinations, since
                               // each has its own look below.
                               return {
                                   new AppDialogAction(QStringLiteral("Cancel"),
                                                       [&] { pressed << QStringLiteral("cancel"); }),
                                   new AppDialogAction(
                                       QStringLiteral("Plain destructive"), [] {}, false, true),
                                   new AppDialogAction(
                                       QStringLiteral("OK"), [] {}, true),
                                   new AppDialogAction(
                                       QStringLiteral("Leave"),
                                       [self] {
                                           if (self)
                                               self->close(QStringLiteral("leave"));
                                       },
                                       true, true),
                               };
                           }));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->popup()->property("opened").toBool());
        QCOMPARE(dialog->popup()->property("title").toString(), QStringLiteral("Leave?"));
        QCOMPARE(w.find(QStringLiteral("appDialogText"))->property("text").toString(),
                 QStringLiteral("The preparation stops."));

        const QList<QQuickItem*> buttons = findItems(w.view.contentItem(), QStringLiteral("appDialogAction"));
        QCOMPARE(buttons.size(), 4);
        QStringList labels;
        for (QQuickItem* b : buttons)
            labels << b->property("text").toString();
        // The buttons must appear in the order the actions were given.
        QCOMPARE(labels, (QStringList{"Cancel", "Plain destructive", "OK", "Leave"}));
        auto background = [](QQuickItem* b) {
            return b->property("background").value<QQuickItem*>()->property("color").value<QColor>();
        };
        // Text buttons, destructive or not; a filled primary; an error-filled destructive primary.
        QVERIFY(buttons[0]->property("flat").toBool());
        QVERIFY(buttons[1]->property("flat").toBool());
        // A destructive text button has a fully transparent background; the error colour fills the
        // background when the action is primary as well.
        QCOMPARE(background(buttons[1]).alpha(), 0);
        QVERIFY(!buttons[2]->property("flat").toBool());
        QVERIFY(buttons[2]->property("highlighted").toBool());
        QVERIFY(!buttons[3]->property("flat").toBool());
        QCOMPARE(background(buttons[3]), dialog->popup()->property("errorColor").value<QColor>());

        // An action that does not close leaves the dialog up.
        QTest::mouseClick(
            &w.view, Qt::LeftButton, {},
            buttons[0]->mapToScene(QPointF(buttons[0]->width() / 2, buttons[0]->height() / 2)).toPoint());
        // Running its callback is all an action does by itself; the dialog closes when the
        // callback calls close().
        QCOMPARE(pressed, QStringList{QStringLiteral("cancel")});
        QVERIFY(dialog->isOpen());

        auto outcome = std::make_shared<Outcome>();
        // The result is asked for while the dialog is open, after the first button has shown that
        // it gives none.
        auto waiting = collect(dialog->result(), outcome);
        QSignalSpy popped(dialog, &AppDialog::popped);
        QTest::mouseClick(
            &w.view, Qt::LeftButton, {},
            buttons[3]->mapToScene(QPointF(buttons[3]->width() / 2, buttons[3]->height() / 2)).toPoint());
        // The signal comes within the click, so it is checked at once. The coroutine waiting for
        // the result may resume later, hence the wait after it.
        QCOMPARE(popped.size(), 1);
        QTRY_VERIFY(outcome->done);
        QVERIFY(outcome->value);
        QCOMPARE(outcome->value->toString(), QStringLiteral("leave"));
    }

    // A text longer than the dialog's widest wraps inside it, and sizing the
    // dialog from the text's width does not feed back into itself.
    void longTextWrapsWithoutABindingLoop() {
        // Has to stand before the dialog is made: a loop would be reported as a warning during
        // layout, and this turns it into a failure.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        const QString text = QStringLiteral(
                                 "The preparation stops and every window that was not sent yet is "
                                 "dropped; the windows already translated stay in the store. ")
                                 .repeated(3);
        AppDialog* dialog =
            openAppDialog(w.root(), appAlertDialog(QStringLiteral("Leave?"), text, [](AppDialog&) {
                              return QList<AppDialogAction*>{new AppDialogAction(
                                  QStringLiteral("OK"), [] {}, true)};
                          }));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->popup()->property("opened").toBool());
        QQuickItem* label = w.find(QStringLiteral("appDialogText"));
        const double width = dialog->popup()->property("width").toDouble();
        // The width follows the text but stays between 280 and 560; three repeats of the sentence
        // need more than the upper end on one line.
        QVERIFY2(width >= 280 && width <= 560, qPrintable(QString::number(width)));
        QVERIFY(label->width() <= width);
        QVERIFY(label->property("lineCount").toInt() > 1);
    }

    void dismissedDialogsHaveNoResult_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("barrier") << "barrier";
        QTest::newRow("escape") << "escape";
        QTest::newRow("view gone") << "view gone";
    }
    void dismissedDialogsHaveNoResult() {
        QFETCH(QString, how);
        // The dialog is opened from an inner item, so the "view gone" row can delete that item and
        // leave the window and its root in place.
        Window w(R"(
            import QtQuick
            Item { Item { objectName: "screen"; anchors.fill: parent } })");
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        QQuickItem* screen = w.find(QStringLiteral("screen"));
        auto outcome = std::make_shared<Outcome>();
        auto waiting = collect(
            showAppDialog(screen, appAlertDialog(QStringLiteral("Notice"), QStringLiteral("Body"),
                                                 [](AppDialog&) { return QList<AppDialogAction*>{}; })),
            outcome);
        QQuickItem* text = nullptr;
        // showAppDialog() gives back a task, not the dialog, so the case finds the dialog's text
        // and works back from it to the dialog.
        QTRY_VERIFY((text = w.find(QStringLiteral("appDialogText"))) != nullptr);
        QPointer<AppDialog> dialog = AppDialog::enclosing(text);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->popup()->property("opened").toBool());
        if (how == u"barrier")
            QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(10, 10));
        else if (how == u"escape")
            QTest::keyClick(&w.view, Qt::Key_Escape);
        else
            delete screen;
        // The wait must also end when the view is deleted, with an empty result; otherwise the
        // caller would hang on a dialog that no longer exists.
        QTRY_VERIFY(outcome->done);
        QVERIFY(!outcome->value);
        QTRY_VERIFY(!dialog);  // gone once closed
    }

    // ---- The stack of what is open over the home

    void stackFollowsOpeningOrderAndEveryWayOfClosing() {
        Window w(R"(
            import QtQuick
            Item { Item { objectName: "screen"; anchors.fill: parent } })");
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        RouteStack* stack = RouteStack::of(w.root());
        QVERIFY(stack);
        // An item and its window lead to the same stack, so it does not matter from where a dialog
        // is opened.
        QCOMPARE(RouteStack::of(&w.view), stack);
        QVERIFY(!stack->canPop());
        // With nothing open this is harmless and answers false, so a caller can tell that there
        // was nothing to close.
        QVERIFY(!stack->popTop());

        auto noActions = [](AppDialog&) { return QList<AppDialogAction*>{}; };
        QQuickItem* screen = w.find(QStringLiteral("screen"));
        QPointer<AppDialog> a =
            openAppDialog(w.root(), appAlertDialog(QStringLiteral("A"), QStringLiteral("a"), noActions));
        // Opened from the inner item, unlike its neighbours: the order in the stack is the order
        // of opening and does not depend on the view behind a dialog.
        QPointer<AppDialog> b =
            openAppDialog(screen, appAlertDialog(QStringLiteral("B"), QStringLiteral("b"), noActions));
        QPointer<AppDialog> c =
            openAppDialog(w.root(), appAlertDialog(QStringLiteral("C"), QStringLiteral("c"), noActions));
        QVERIFY(a && b && c);
        QCOMPARE(stack->dialogs(), (QList<AppDialog*>{a, b, c}));
        QCOMPARE(stack->top(), c.data());
        QVERIFY(stack->canPop());

        // A dialog in the middle closing itself with a result leaves the others in order.
        b->close(QStringLiteral("chosen"));
        // The stack is right as soon as close() returns, without waiting for the popup to fade.
        QCOMPARE(stack->dialogs(), (QList<AppDialog*>{a, c}));

        // Pop top: the topmost ends without a result.
        auto outcome = std::make_shared<Outcome>();
        // Asked for before the pop, so the case sees a result that is already being awaited end
        // empty.
        auto waiting = collect(c->result(), outcome);
        QVERIFY(stack->popTop());
        QCOMPARE(stack->dialogs(), (QList<AppDialog*>{a}));
        QTRY_VERIFY(outcome->done);
        QVERIFY(!outcome->value);

        // A dialog whose view goes away leaves the stack with it.
        QPointer<AppDialog> d =
            openAppDialog(screen, appAlertDialog(QStringLiteral("D"), QStringLiteral("d"), noActions));
        QCOMPARE(stack->depth(), 2);
        // Deleting the view deletes its dialog within the same statement, so both the pointer and
        // the stack are checked at once. A dialog closed in the normal way, such as C, is deleted
        // later and has to be waited for.
        delete screen;
        QVERIFY(!d);
        QCOMPARE(stack->dialogs(), (QList<AppDialog*>{a}));
        QTRY_VERIFY(!c);
    }

    void popToFirstClosesEverythingWithoutResults() {
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        RouteStack* stack = RouteStack::of(w.root());
        QList<std::shared_ptr<Outcome>> outcomes;
        // A std::vector because these tasks can be moved but not copied, which QList requires.
        // Holding them keeps the three waits in one place until the case ends.
        std::vector<QCoro::Task<>> waits;
        QList<QPointer<QObject>> popups;
        QSignalSpy changed(stack, &RouteStack::changed);
        for (int i = 0; i < 3; ++i) {
            AppDialog* dialog = openAppDialog(w.root(), qmlBuilder(sheetQml(true)));
            QVERIFY(dialog);
            popups << dialog->popup();
            outcomes << std::make_shared<Outcome>();
            waits.push_back(collect(dialog->result(), outcomes.last()));
        }
        // The last popup to be opened is waited for, so the closing starts from a settled stack.
        QTRY_VERIFY(popups.last()->property("opened").toBool());
        QCOMPARE(stack->depth(), 3);
        // Forgets the signals of the three openings, so the count after it is that of the
        // closings: one per dialog, not one for the whole call.
        changed.clear();
        stack->popToFirst();
        QCOMPARE(stack->depth(), 0);
        QVERIFY(!stack->canPop());
        QCOMPARE(changed.size(), 3);
        for (const auto& outcome : outcomes) {
            QTRY_VERIFY(outcome->done);
            QVERIFY(!outcome->value);
        }
        for (const auto& popup : popups)
            QTRY_VERIFY(!popup);
    }

    // ---- Sheet close watch

    void closeReasons_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("escapeCloses");
        QTest::addColumn<QString>("reason");
        QTest::newRow("scrim") << "scrim" << true << "scrim";
        QTest::newRow("drag") << "drag" << true << "drag";
        // The same gesture as above but 15 pixels long in place of 30: too short to count as a
        // drag, so the closing is put down to "other".
        QTest::newRow("short drag") << "short drag" << true << "other";
        // This sheet does not close on Escape, but the key press is still remembered. The short
        // drag after it gives no reason of its own, so the earlier one is reported.
        QTest::newRow("short drag after escape") << "escape, short drag" << false << "back";
        QTest::newRow("close button") << "button" << true << "button";
        QTest::newRow("escape") << "escape" << true << "back";
        QTest::newRow("app takeover") << "app" << true << "other";
        // Closing with a result is a choice, so nothing is reported.
        QTest::newRow("result") << "result" << true << "";
    }
    void closeReasons() {
        QFETCH(QString, scenario);
        QFETCH(bool, escapeCloses);
        QFETCH(QString, reason);
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        QPointer<AppDialog> dialog = openAppDialog(w.root(), qmlBuilder(sheetQml(escapeCloses)));
        QVERIFY(dialog);
        // Guarded because a closed dialog deletes its popup, and the wait near the end looks at it
        // again.
        QPointer<QObject> sheet = dialog->popup();
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto* watch = qobject_cast<SheetCloseWatch*>(w.find(QStringLiteral("watch")));
        QVERIFY(watch);
        // The centre computed next is right only after the content has been laid out.
        QTRY_VERIFY(watch->width() > 0);
        const QPoint centre = watch->mapToScene(QPointF(watch->width() / 2, watch->height() / 2)).toPoint();
        QSignalSpy closed(watch, &SheetCloseWatch::closed);

        // Moves up 5, then down in steps of 5, and leaves the button pressed. With 30 the pointer
        // ends 25 below the centre, which is 30 below its highest point, and the caller releases
        // it there.
        auto dragDown = [&](int pixels) {
            QTest::mousePress(&w.view, Qt::LeftButton, {}, centre);
            // Up a little first: the drag counts from the highest point.
            QTest::mouseMove(&w.view, centre - QPoint(0, 5));
            for (int y = 0; y <= pixels; y += 5)
                QTest::mouseMove(&w.view, centre - QPoint(0, 5) + QPoint(0, y));
        };

        if (scenario == u"scrim") {
            QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(20, 20));
        } else if (scenario == u"drag") {
            dragDown(30);
            // The dialog goes while the button is still down, so the watch has to judge a gesture
            // that is not finished.
            dialog->dismiss();  // what the sheet's drag-to-close does
            QTest::mouseRelease(&w.view, Qt::LeftButton, {}, centre + QPoint(0, 25));
        } else if (scenario == u"short drag") {
            dragDown(15);
            dialog->dismiss();
            QTest::mouseRelease(&w.view, Qt::LeftButton, {}, centre + QPoint(0, 10));
        } else if (scenario == u"escape, short drag") {
            QTest::keyClick(&w.view, Qt::Key_Escape);
            // Makes sure that Escape has not closed the sheet, or the drag would have nothing left
            // to act on.
            QVERIFY(sheet->property("visible").toBool());
            dragDown(15);
            dialog->dismiss();
            QTest::mouseRelease(&w.view, Qt::LeftButton, {}, centre + QPoint(0, 10));
        } else if (scenario == u"button") {
            QQuickItem* button = w.find(QStringLiteral("closeButton"));
            // Names the button as the cause before the closing. The press at the centre follows
            // it, so the reason has to hold against a pointer that is down inside the sheet.
            SheetCloseWatch::byButton(button);
            QTest::mousePress(&w.view, Qt::LeftButton, {}, centre);
            dialog->dismiss();
            QTest::mouseRelease(&w.view, Qt::LeftButton, {}, centre);
        } else if (scenario == u"escape") {
            QTest::keyClick(&w.view, Qt::Key_Escape);
        } else if (scenario == u"app") {
            QTest::mouseClick(&w.view, Qt::LeftButton, {}, centre);
            // From here the app is the cause: the next click lands on the barrier, as in the scrim
            // row, but is reported as "other".
            SheetCloseWatch::byApp();
            QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(20, 20));
        } else if (scenario == u"result") {
            // A click inside the sheet comes first, so that there is pointer input to ignore when
            // the dialog then closes with a value.
            QTest::mouseClick(&w.view, Qt::LeftButton, {}, centre);
            dialog->close(7);
        }

        // The popup may be hidden or already deleted by now; both mean it is closed.
        QTRY_VERIFY(!sheet || !sheet->property("visible").toBool());
        if (reason.isEmpty()) {
            QCOMPARE(closed.size(), 0);
        } else {
            // One report for one closing, even where several inputs came before it.
            QCOMPARE(closed.size(), 1);
            QCOMPARE(closed.at(0).at(0).toString(), reason);
        }
    }

    void releasedPointerCountsUntilTheNextFrame() {
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        AppDialog* dialog = openAppDialog(w.root(), qmlBuilder(sheetQml(false)));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->popup()->property("opened").toBool());
        auto* watch = qobject_cast<SheetCloseWatch*>(w.find(QStringLiteral("watch")));
        // A press outside that this sheet's policy ignores, then released.
        dialog->popup()->setProperty("closePolicy", 0);
        QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(20, 20));
        // Read straight after the click, before events are processed: a barrier closes on press or
        // release, and the watch has to know the pointer's place for a moment longer.
        QCOMPARE(watch->reason(), QStringLiteral("scrim"));      // still counts right after the release
        // Waits until the released press is forgotten, so that a later closing by other means is
        // not blamed on the barrier.
        QTRY_COMPARE(watch->reason(), QStringLiteral("other"));  // not after the next frame
    }

    void byButtonOutsideASheetDoesNothing() {
        Window w(kPlainRoot);
        QVERIFY(QTest::qWaitForWindowExposed(&w.view));
        // Neither null nor an item outside any dialog has a watch to tell, and both calls must
        // return without effect.
        SheetCloseWatch::byButton(nullptr);
        SheetCloseWatch::byButton(w.root());
        QVERIFY(AppDialog::enclosing(w.root()) == nullptr);
    }
};

OV_TEST_GUI_MAIN(TestAppDialogs)
#include "test_app_dialogs.moc"
