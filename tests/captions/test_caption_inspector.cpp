// The desktop caption inspector beside the caption overlay: its controls
// write the settings (the drawn caption follows), report their uses, and
// show the values and readouts of the current style. A grab of the expanded
// inspector in English is kept in the build tree.

#include "app/captions/desktop_caption_inspector.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "tests/captions/overlay_harness.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryFile>
#include <QtTest>

#include <cmath>

using namespace orvelle;
using namespace orvelle::test::overlay;
using orvelle::test::findItem;

namespace {

// The overlay over a grey 800 x 500 area, the inspector to its right.
const char* const kInspectorWindowQml =
    "import QtQuick\n"
    "import Orvelle\n"
    "Item {\n"
    "    id: root\n"
    "    required property SubtitleOverlayModel captions\n"
    "    required property QtObject appSettings\n"
    "    property var controls: []\n"
    "    property int closes: 0\n"
    "    Rectangle {\n"
    "        width: 800; height: 500; color: '#808080'\n"
    "        SubtitleOverlay { anchors.fill: parent; overlayModel: root.captions }\n"
    "    }\n"
    "    DesktopCaptionInspector {\n"
    "        objectName: 'inspector'\n"
    "        x: 800; width: 380; height: root.height\n"
    "        settings: root.appSettings\n"
    "        targetLanguage: 'zh'\n"
    "        offsetKey: 'media-1'\n"
    "        sourceLabel: 'Audio · AI translation'\n"
    "        onControl: (name, option) => root.controls = root.controls.concat([name + ':' + option])\n"
    "        onCloseRequested: root.closes++\n"
    "    }\n"
    "}\n";

// Holds a window with the overlay and the inspector for one test. The members are destroyed in
// reverse order, so the view goes before the fixture whose model and settings its items are bound
// to. The constructor can't end a test, so it leaves a message in `error`, which must be checked
// before the items are used.
struct Rig {
    Fixture f;
    QTemporaryFile file{QDir::tempPath() + QStringLiteral("/ov-inspector-XXXXXX.qml")};
    QQuickView view;
    QString error;

    Rig() {
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        // The QML root declares both properties as `required`, so they have to be given before
        // setSource() creates it; otherwise the creation fails. The settings go in as a plain
        // QObject because the root declares that property as QtObject.
        view.setInitialProperties({{QStringLiteral("captions"), QVariant::fromValue(&f.model)},
                                   {QStringLiteral("appSettings"),
                                    QVariant::fromValue(static_cast<QObject*>(f.settings.get()))}});
        // The root takes the window's size, and the inspector takes its height from the root. The
        // window's 1180 is the grey area's 800 plus the inspector's 380.
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        if (!file.open()) {
            error = QStringLiteral("cannot write the view's file");
            return;
        }
        file.write(kInspectorWindowQml);
        // Closing writes out the buffered text before the engine reads the file by name. The file
        // stays on disk until `file` is destroyed.
        file.close();
        view.resize(1180, 720);
        view.setSource(QUrl::fromLocalFile(file.fileName()));
        if (view.status() != QQuickView::Ready) {
            error = view.errors().isEmpty() ? QStringLiteral("view not ready") : view.errors().first().toString();
            return;
        }
        view.show();
        // Key events and active focus need an active window, and several tests type into fields or
        // sliders.
        view.requestActivate();
        if (!QTest::qWaitForWindowActive(&view))
            error = QStringLiteral("window not active");
    }

    QQuickItem* item(const QString& name) const { return findItem(view.contentItem(), name); }
    // The inspector item hands out its C++ state object, through which tests reach rows and
    // presets without the mouse.
    DesktopCaptionInspectorState* state() const {
        return item(QStringLiteral("inspector"))->property("inspector").value<DesktopCaptionInspectorState*>();
    }
    // The root gathers each control signal as "name:option", in order of arrival, so the list
    // shows both what was reported and how often.
    QStringList controls() const { return view.rootObject()->property("controls").toStringList(); }
    void clearControls() { view.rootObject()->setProperty("controls", QVariantList()); }
    // Sends a real mouse click to the item's middle in window coordinates. Whatever lies at that
    // point receives it, so an item in the scrolling body has to be brought into view with
    // reveal() first.
    void click(QQuickItem* at) {
        QTest::mouseClick(&view, Qt::LeftButton, {},
                          at->mapToScene(QPointF(at->width() / 2, at->height() / 2)).toPoint());
    }
    void expand() {
        if (!state()->expanded())
            click(item(QStringLiteral("moreStyles")));
    }
    // Scrolls the inspector's body so that `at` is in view. A section just
    // shown is placed at the next polish, so the scroll is taken again until
    // the item's middle stands inside the body.
    void reveal(QQuickItem* at) {
        QQuickItem* body = item(QStringLiteral("desktop-caption-body"));
        auto* content = body->property("contentItem").value<QQuickItem*>();
        const auto scrollTo = [&] {
            // Measured against the content item, so the result does not depend on how far the body
            // is scrolled already.
            const double y = at->mapToItem(content, QPointF(0, 0)).y();
            // The furthest scroll, kept at zero or above because std::clamp needs its upper bound
            // not below its lower one. With content 900 high in a body of 600 it is 300, so an
            // item at 500 asks for 460 and gets 300.
            const double most = std::max(0.0, body->property("contentHeight").toDouble() - body->height());
            body->setProperty("contentY", std::clamp(y - 40, 0.0, most));
            // While a section opens the body can reach past the window's
            // edge for a moment: only what the window shows counts as seen.
            const QRectF seen = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()))
                                    .intersected(QRectF(0, 0, view.width(), view.height()));
            return seen.contains(at->mapToScene(QPointF(at->width() / 2, at->height() / 2)));
        };
        // The macro evaluates the call anew on each try, so every try scrolls again with the
        // positions of that moment.
        QTRY_VERIFY(scrollTo());
    }
    QString text(const QString& name) const { return item(name)->property("text").toString(); }
    // What the overlay drew, on its grey area only.
    QImage video() {
        // The grab is in device pixels, so the 800 x 500 area is scaled before the cut: at a ratio
        // of 2 it is 1600 x 1000. Cutting the inspector off keeps its own text and colours out of
        // the ink and colour counts.
        const double dpr = view.effectiveDevicePixelRatio();
        return view.grabWindow().convertToFormat(QImage::Format_RGB32).copy(0, 0, int(800 * dpr), int(500 * dpr));
    }
};

bool shown(const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (!item->isVisible())
            return false;
    return true;
}

// The shown list entry reading `text` (an open select's popup), or none.
QQuickItem* delegateWithText(QQuickItem* root, const QString& text) {
    if (!root)
        return nullptr;
    // An entry is matched by its base class, its exact text and its being laid out with some
    // width. The popup's entries do not sit below the select itself, so callers search from the
    // window's content item.
    if (root->inherits("QQuickAbstractButton") && root->property("text").toString() == text && shown(root) &&
        root->width() > 0)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = delegateWithText(child, text))
            return found;
    return nullptr;
}

}  // namespace

// Each test builds its own Rig or state object, so settings, reports and window state do not carry
// over from one test to the next. Tests of plain state logic do without a window.
class TestCaptionInspector : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row. The expected texts are
    // Chinese, and this also undoes the English locale that the screenshot test sets.
    void init() { setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN")); }

    void draggingTheSizeSliderWritesAndReportsOnce() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        r.f.settings->setSubtitleMode(SubtitleMode::translated);
        r.f.model.setCue(cue(QStringLiteral("The size follows the slider")));
        QTRY_COMPARE(r.f.model.areaHeight(), 500.0);
        QTest::qWait(300);
        const double dpr = r.view.effectiveDevicePixelRatio();
        const QRectF before = inkBounds(r.video(), dpr);
        // inkBounds() gives an empty rectangle when nothing was drawn. Without this check, any
        // caption appearing later would pass as one that grew.
        QVERIFY(before.width() > 0);

        QQuickItem* slider = r.item(QStringLiteral("slider-size"));
        QVERIFY(slider);
        // The press lands on the handle itself, so the drag starts from the current value.
        auto* handle = slider->property("handle").value<QQuickItem*>();
        QPoint at = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        const int start = r.f.settings->captionFontSize();
        QTest::mousePress(&r.view, Qt::LeftButton, {}, at);
        // Eight moves of 6 pixels end 48 to the right, the same point where the button is released
        // below, so the release brings no further movement.
        for (int i = 1; i <= 8; ++i)
            QTest::mouseMove(&r.view, at + QPoint(6 * i, 0));
        // Written while dragging, not yet reported.
        QTRY_VERIFY(r.f.settings->captionFontSize() > start);
        QVERIFY(r.controls().isEmpty());
        QTest::qWait(200);
        QRectF during;
        // The comma expression takes a new grab on each try and then judges it. The caption must
        // be more than 4 logical pixels wider, so a slight difference in edge rendering does not
        // count as growth.
        QTRY_VERIFY_WITH_TIMEOUT((during = inkBounds(r.video(), dpr), during.width() > before.width() + 4), 3000);
        QTest::mouseRelease(&r.view, Qt::LeftButton, {}, at + QPoint(48, 0));
        // Eight moves wrote the setting along the way, yet the whole drag makes a single report,
        // sent on release.
        QCOMPARE(r.controls(), QStringList{QStringLiteral("caption_setting:size")});
        QCOMPARE(r.f.settings->captionFontSize(), int(r.item(QStringLiteral("slider-size"))->property("value").toDouble()));
    }

    void presetSelect() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QQuickItem* presets = r.item(QStringLiteral("presetSelect"));
        QCOMPARE(presets->property("displayText").toString(), QStringLiteral("默认"));
        // While the style matches a built-in preset, the list holds just the three of them,
        // without a "custom" entry.
        QCOMPARE(presets->property("count").toInt(), 3);

        // Choose "large" from the open list.
        r.click(presets);
        QQuickItem* large = nullptr;
        // The entry is looked for repeatedly, since the list needs a moment to open after the
        // click.
        QTRY_VERIFY((large = delegateWithText(r.view.contentItem(), QStringLiteral("大字"))) != nullptr);
        QTest::qWait(300);  // the list's entry transition
        r.click(large);
        QTRY_COMPARE(r.f.settings->captionFontSize(), 34);
        QCOMPARE(r.f.settings->captionWidth(), 80);
        // The preset wrote both the size and the width, but counts as one use and is reported
        // once, as a preset.
        QCOMPARE(r.controls(), QStringList{QStringLiteral("caption_setting:preset")});
        QTRY_COMPARE(presets->property("displayText").toString(), QStringLiteral("大字"));
        QCOMPARE(r.item(QStringLiteral("slider-size"))->property("value").toDouble(), 34.0);
        QCOMPARE(r.item(QStringLiteral("slider-width"))->property("value").toDouble(), 80.0);
        // The number field's object name contains the row's translated label, so the name is built
        // from the state and not written out.
        QCOMPARE(r.text(QStringLiteral("number-") + r.state()->row(QStringLiteral("size"))->label()), QStringLiteral("34"));

        // A width no preset has lists and shows "custom".
        r.f.settings->setCaptionWidth(67);
        QTRY_COMPARE(presets->property("displayText").toString(), QStringLiteral("自定义"));
        QCOMPARE(presets->property("count").toInt(), 4);
        // Choosing "custom" changes nothing.
        r.clearControls();
        r.state()->choosePreset(QStringLiteral("custom"));
        r.state()->choosePreset(QVariant());
        QCOMPARE(r.f.settings->captionWidth(), 67);
        QVERIFY(r.controls().isEmpty());
    }

    void samePresetsLeaveTheViewAlone() {
        // The panel binds its presets anew on every change of its state; only
        // a different list may rebuild the view.
        DesktopCaptionInspectorState state;
        state.setPresetMap(builtInCaptionPresets());
        // The spy starts after the first setPresetMap(), so the signal of that call is not
        // counted. Handing the same list back must then give 0 signals, and a list one shorter
        // exactly 1.
        QSignalSpy views(&state, &DesktopCaptionInspectorState::viewChanged);
        state.setPresets(state.presets());
        QCOMPARE(views.count(), 0);
        CaptionPresetMap fewer = builtInCaptionPresets();
        fewer.pop_back();
        state.setPresetMap(fewer);
        QCOMPARE(views.count(), 1);
    }

    void yellowChipTurnsTheCaptionYellow() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        r.f.settings->setSubtitleMode(SubtitleMode::translated);
        r.f.settings->setCaptionFontSize(40);
        r.f.model.setCue(cue(QStringLiteral("Yellow text")));
        QTRY_COMPARE(r.f.model.areaHeight(), 500.0);
        r.expand();
        QQuickItem* yellow = r.item(QStringLiteral("colour-yellow"));
        QTRY_VERIFY(shown(yellow) && yellow->width() > 0);
        r.reveal(yellow);
        auto yellowPixels = [&] {
            int count = 0;
            const QImage image = r.video();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    // The three tests together add 0 or 1. The margins admit full yellow but not
                    // the blended edges of letters: halfway to the grey, red is about 191, which
                    // is 64 away from 0xFF.
                    count += std::abs(qRed(p) - 0xFF) < 16 && std::abs(qGreen(p) - 0xE1) < 16 &&
                             std::abs(qBlue(p) - 0x4D) < 24;
                }
            return count;
        };
        QTest::qWait(300);
        // No yellow before the click, so the pixels counted after it come from the chip.
        QCOMPARE(yellowPixels(), 0);
        // The opened section can still move the body's content meanwhile.
        r.reveal(yellow);
        r.click(yellow);
        QCOMPARE(r.f.settings->captionTextColor(), QStringLiteral("yellow"));
        QCOMPARE(r.controls(), QStringList{QStringLiteral("caption_setting:text_color")});
        QTRY_VERIFY_WITH_TIMEOUT(yellowPixels() > 50, 3000);
        // A chip already selected still sets and reports.
        r.reveal(yellow);
        r.click(yellow);
        QCOMPARE(r.controls().size(), 2);
    }

    void effectRowsAndReadouts() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        r.expand();
        auto visible = [&](const char* key) { return shown(r.item(QStringLiteral("slider-") + QLatin1String(key))); };
        // A hidden label gives an empty text. An empty readout below therefore means that no word
        // stands in for the row's number.
        auto readout = [&](const char* key) -> QString {
            QQuickItem* label = r.item(QStringLiteral("readout-") + QLatin1String(key));
            return shown(label) ? label->property("text").toString() : QString();
        };

        r.f.settings->setCaptionBackground(0);
        QTRY_VERIFY(!visible("boxWidth"));
        QVERIFY(!visible("boxHeight"));
        QVERIFY(visible("outline") && visible("shadow") && visible("background"));
        // The opacity rows depend on their effect: with neither outline nor shadow turned on,
        // there is nothing for them to act on.
        QVERIFY(!visible("outlineOpacity") && !visible("shadowOpacity"));
        // A background of 1 is already enough to bring both box rows back.
        r.f.settings->setCaptionBackground(1);
        QTRY_VERIFY(visible("boxWidth"));
        QVERIFY(visible("boxHeight"));

        QCOMPARE(readout("outline"), QStringLiteral("关"));
        r.f.settings->setCaptionEffect(QStringLiteral("outline"), 40);
        QTRY_COMPARE(readout("outline"), QString());
        QVERIFY(visible("outlineOpacity"));
        QCOMPARE(readout("boxWidth"), QStringLiteral("贴合文字"));
        r.f.settings->setCaptionEffect(QStringLiteral("boxWidth"), 30);
        QTRY_COMPARE(readout("boxWidth"), QStringLiteral("画面宽 30%"));
        QCOMPARE(readout("background"), QString());

        // The slider order: background just before the box width.
        QStringList order;
        // The list holds hidden rows too: shadowOpacity is in it although the shadow was never
        // turned on here.
        for (QObject* row : r.state()->effectRows())
            order << static_cast<CaptionSliderRow*>(row)->key();
        QCOMPARE(order, (QStringList{"outline", "outlineOpacity", "shadow", "shadowOpacity", "background",
                                     "boxWidth", "boxHeight"}));
    }

    void positionShowsClampedAndStoredValues() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        // The stored 0.80 lies beyond the slider's end. The slider stands at its limit of 60 while
        // the number field still tells the stored 80, and showing the panel does not change the
        // setting.
        r.f.settings->setSubtitleBottom(0.80);
        r.expand();
        QTRY_COMPARE(r.item(QStringLiteral("slider-position"))->property("value").toDouble(), 60.0);
        const QString field = QStringLiteral("number-") + r.state()->row(QStringLiteral("position"))->label();
        QCOMPARE(r.text(field), QStringLiteral("80"));
        // Moving the slider writes its clamped value.
        r.state()->row(QStringLiteral("position"))->move(59.6);
        // The small allowance is for floating-point rounding, should the value be stored as 0.60.
        QVERIFY(r.f.settings->subtitleBottom() <= 0.60 + 1e-9);
    }

    void timeOffset_data() {
        QTest::addColumn<double>("offset");
        QTest::addColumn<bool>("down");
        QTest::addColumn<bool>("up");
        QTest::addColumn<bool>("reset");
        // Each end of the range, -10 and 10, disables the button that would go past it; reset is
        // disabled at zero alone.
        QTest::newRow("-10.0") << -10.0 << false << true << true;
        QTest::newRow("10.0") << 10.0 << true << false << true;
        QTest::newRow("0.0") << 0.0 << true << true << false;
        QTest::newRow("2.5") << 2.5 << true << true << true;
    }
    void timeOffset() {
        QFETCH(double, offset);
        QFETCH(bool, down);
        QFETCH(bool, up);
        QFETCH(bool, reset);
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        // The key must be the `offsetKey` given to the inspector in the QML, or the panel would
        // show the offset of another entry.
        r.f.settings->setCaptionTimeOffset(QStringLiteral("media-1"), offset);
        QTRY_COMPARE(r.item(QStringLiteral("offsetDown"))->isEnabled(), down);
        QCOMPARE(r.item(QStringLiteral("offsetUp"))->isEnabled(), up);
        QCOMPARE(r.item(QStringLiteral("offsetReset"))->isEnabled(), reset);
        // The label uses the true minus sign, U+2212, not the ASCII hyphen.
        QCOMPARE(r.text(QStringLiteral("offsetDown")), QStringLiteral("\u22120.1 s"));
        if (up) {
            r.reveal(r.item(QStringLiteral("offsetUp")));
            r.click(r.item(QStringLiteral("offsetUp")));
            // The expected value is worked out in whole tenths, to avoid adding an inexact 0.1:
            // 2.5 becomes 26 / 10 = 2.6, and -10.0 becomes -99 / 10 = -9.9.
            QCOMPARE(r.f.settings->captionTimeOffset(QStringLiteral("media-1")), std::round(offset * 10 + 1) / 10);
            QCOMPARE(r.controls(), QStringList{QStringLiteral("caption_setting:offset")});
        }
    }

    void typedOffsetIsStoredInTenths() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QQuickItem* field = r.item(QStringLiteral("number-字幕时间"));
        QVERIFY(field);
        field->forceActiveFocus();
        // With the old text selected, the first typed character replaces it.
        QMetaObject::invokeMethod(field, "selectAll");
        for (QChar c : QStringLiteral("3.14"))
            QTest::keyClick(&r.view, c.toLatin1());
        QTest::keyClick(&r.view, Qt::Key_Return);
        QCOMPARE(r.f.settings->captionTimeOffset(QStringLiteral("media-1")), 3.1);
        // The preferences hold whole tenths: the typed 3.14 is rounded to 31, and both the setting
        // and the field read 3.1 from then on.
        QCOMPARE(r.f.prefs->getString(QStringLiteral("captionOffsets")).value_or(QString()),
                 QStringLiteral("{\"media-1\":31}"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("3.1"));
        QCOMPARE(r.controls(), QStringList{QStringLiteral("caption_setting:offset")});
    }

    void widthText_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("text");
        // The same width and size hold about 25 wide characters but 58 narrow ones, so the target
        // language decides both the number and the unit.
        QTest::newRow("zh: wide") << "zh" << QStringLiteral("68% · 约 25 字/行");
        QTest::newRow("en") << "en" << QStringLiteral("68% · 约 58 字符/行");
    }
    void widthText() {
        QFETCH(QString, target);
        QFETCH(QString, text);
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        r.f.settings->setCaptionWidth(68);
        r.f.settings->setCaptionFontSize(24);
        r.item(QStringLiteral("inspector"))->setProperty("targetLanguage", target);
        QTRY_COMPARE(r.text(QStringLiteral("widthText")), text);
    }

    void sourceModeJudgesBySourceLanguage() {
        DesktopCaptionInspectorState state;
        Fixture f;
        state.setSettings(f.settings.get());
        f.settings->setCaptionWidth(68);
        f.settings->setSubtitleMode(SubtitleMode::source);
        state.setTargetLanguage(QStringLiteral("zh"));
        state.setSourceLanguage(QStringLiteral("en"));
        QCOMPARE(state.widthText(), QStringLiteral("68% · 约 58 字符/行"));
        // A detected language takes precedence over the one set: Japanese is judged as wide
        // although the source is set to English, and the estimate drops from 58 to 25.
        state.setDetectedLanguage(QStringLiteral("ja"));
        QCOMPARE(state.widthText(), QStringLiteral("68% · 约 25 字/行"));
        QVERIFY(state.singleLanguageNoteVisible());
    }

    void selectsAndHints() {
        DesktopCaptionInspectorState state;
        QSignalSpy target(&state, &DesktopCaptionInspectorState::targetLanguageChosen);
        QSignalSpy source(&state, &DesktopCaptionInspectorState::sourceLanguageChosen);
        // Values not in the lists are appended so they can show.
        state.setTargetLanguage(QStringLiteral("tlh"));
        // The 75 listed languages plus the appended one make 76, so the unknown value stands last,
        // at index 75.
        QCOMPARE(state.targetOptions().size(), 76);
        QCOMPARE(state.targetIndex(), 75);
        QCOMPARE(state.sourceOptions().first().toMap().value(QStringLiteral("value")).toString(), QString());
        QCOMPARE(state.sourceIndex(), 0);
        state.setSourceLanguage(QStringLiteral("zh-hant"));
        QCOMPARE(state.sourceOptions().size(), 76);
        QCOMPARE(state.sourceIndex(), 75);
        // A choice of nothing is ignored; the empty text is automatic detection.
        state.chooseTarget(QVariant());
        state.chooseSource(QVariant());
        QCOMPARE(target.size() + source.size(), 0);
        // An empty string inside a QVariant is still a valid value, unlike the QVariant() above,
        // so this choice is signalled.
        state.chooseSource(QString());
        QCOMPARE(source.size(), 1);
        QCOMPARE(source.at(0).at(0).toString(), QString());

        // The hint only with automatic detection; the source button's text.
        state.toggleDetectHint();
        // chooseSource() signalled the choice but left the state's language at zh-hant, so the
        // hint stays hidden. The toggle is remembered and takes effect once the language is set to
        // empty.
        QVERIFY(!state.detectHintVisible());
        state.setSourceLanguage(QString());
        QVERIFY(state.detectHintVisible());
        QVERIFY(!state.sourceButtonEnabled());
        QCOMPARE(state.sourceButtonText(), QStringLiteral("正在检查字幕来源"));
        state.setSourceLabel(QStringLiteral("Embedded track · English · 312 cues"));
        // The button shows just the part of the label before the first separator.
        QCOMPARE(state.sourceButtonText(), QStringLiteral("Embedded track"));
        state.setTargetLanguage(QStringLiteral("en"));
        state.setSourceLanguage(QStringLiteral("en-US"));
        // The region is disregarded: "en" and "en-US" count as the same language.
        QVERIFY(state.sameLanguageVisible());
    }

    void escapeFromASliderClosesThePanel() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QQuickItem* slider = r.item(QStringLiteral("slider-width"));
        slider->forceActiveFocus();
        QVERIFY(slider->hasActiveFocus());
        // Other keys reach the control.
        const int width = r.f.settings->captionWidth();
        QTest::keyClick(&r.view, Qt::Key_Left);
        // One press of Left takes the width down by one step, which shows that the panel lets the
        // slider have the key.
        QCOMPARE(r.f.settings->captionWidth(), width - 1);
        QCOMPARE(r.view.rootObject()->property("closes").toInt(), 0);
        QTest::keyClick(&r.view, Qt::Key_Escape);
        QCOMPARE(r.view.rootObject()->property("closes").toInt(), 1);
    }

    void modeSegmentsReportBeforeWriting() {
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QString modeAtReport;
        // The slot runs within the emission, so it reads the mode as it stands at the moment of
        // the report.
        connect(r.state(), &DesktopCaptionInspectorState::control, this, [&](const QString& name, const QString&) {
            if (name == u"display_mode_change")
                modeAtReport = subtitleModeName(r.f.settings->subtitleMode());
        });
        r.click(r.item(QStringLiteral("mode-source")));
        QCOMPARE(r.controls(), QStringList{QStringLiteral("display_mode_change:source")});
        // Still the mode from before the click: the report goes out first, and the new mode is
        // written after it.
        QCOMPARE(modeAtReport, QStringLiteral("bilingual"));
        QCOMPARE(r.f.settings->subtitleMode(), SubtitleMode::source);
        QTRY_VERIFY(shown(r.item(QStringLiteral("singleLanguageNote"))));
    }

    void screenshotInEnglish() {
        // Set before the Rig is built, so the panel is created with English texts from the start.
        setUiLocale(QStringLiteral("en"), QStringLiteral("en"));
        Rig r;
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        r.f.model.setCue(cue(QStringLiteral("The inspector beside the caption")));
        r.expand();
        QTRY_VERIFY(shown(r.item(QStringLiteral("slider-boxWidth"))));
        // The first 11 characters are the length of "More styles"; whatever else the button's text
        // holds is not checked.
        QCOMPARE(r.text(QStringLiteral("moreStyles")).left(11), QStringLiteral("More styles"));
        QTest::qWait(400);
        // The picture goes to the directory the test is run from and replaces the one of an
        // earlier run.
        const QString artifact = QDir::current().filePath(QStringLiteral("caption-inspector.png"));
        QVERIFY(r.view.grabWindow().save(artifact));
        qInfo() << "screenshot:" << artifact;
    }
};

OV_TEST_GUI_MAIN(TestCaptionInspector)
#include "test_caption_inspector.moc"
