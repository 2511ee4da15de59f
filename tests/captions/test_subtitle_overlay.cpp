// The caption overlay: placement, the caption box, gestures that write the
// settings, the status strip and the painted caption lines; and the overlay
// drawn in a real window.

#include "app/captions/caption_gesture_area.h"
#include "app/captions/caption_status_strip.h"
#include "app/captions/outlined_caption_text.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/telemetry/ui_friction.h"
#include "tests/captions/overlay_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace orvelle;
using namespace std::chrono_literals;
using namespace orvelle::test::overlay;

namespace {

// A grey window with the overlay over all of it.
const char* const kOverlayWindowQml =
    "import QtQuick\n"
    "import Orvelle\n"
    "Rectangle {\n"
    "    required property SubtitleOverlayModel captions\n"
    "    color: '#808080'\n"
    "    SubtitleOverlay { anchors.fill: parent; overlayModel: parent.captions }\n"
    "}\n";

// The same with a mouse area below the overlay that counts the clicks it gets.
const char* const kOverlayOverClicksQml =
    "import QtQuick\n"
    "import Orvelle\n"
    "Rectangle {\n"
    "    required property SubtitleOverlayModel captions\n"
    "    property int clicksBelow: 0\n"
    "    color: '#808080'\n"
    "    MouseArea { anchors.fill: parent; onClicked: parent.clicksBelow++ }\n"
    "    SubtitleOverlay { anchors.fill: parent; overlayModel: parent.captions }\n"
    "}\n";

// Vertical bands of near-white pixels (the fill of the text) inside `area`:
// each band's rectangle in logical pixels.
QList<QRectF> brightBands(const QImage& image, double dpr, const QRectF& area) {
    // Walks the area row by row in device pixels. A row with a near-white pixel opens a band or
    // widens the current one, and a row without one closes it. Two text rows therefore count as
    // two bands only if at least one row between them has no bright pixel.
    QList<QRectF> bands;
    // The area comes in logical pixels and the image in device pixels, so the origin is rounded
    // down and the size up. At a ratio of 1.5, a left edge of 10.5 becomes 15.75 and starts at
    // pixel 15.
    const QRect px(qFloor(area.left() * dpr), qFloor(area.top() * dpr), qCeil(area.width() * dpr),
                   qCeil(area.height() * dpr));
    std::optional<QRect> current;
    for (int y = px.top(); y <= px.bottom() && y < image.height(); ++y) {
        int left = -1, right = -1;
        // Reading the scan line as QRgb needs an image with 32 bits per pixel; another depth would
        // give wrong pixels and could read past the line.
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = std::max(0, px.left()); x <= px.right() && x < image.width(); ++x) {
            // The threshold has to lie above the window's own grey: #808080 has a grey value of
            // 128, so neither the bare window nor a dark box over it counts as text.
            if (qGray(line[x]) > 200) {
                if (left < 0)
                    left = x;
                right = x;
            }
        }
        // A left of -1 means the row had no bright pixel. Otherwise left and right are its
        // outermost bright pixels, so gaps between letters do not split a band.
        if (left >= 0) {
            if (!current)
                current = QRect(QPoint(left, y), QPoint(right, y));
            else
                *current = current->united(QRect(QPoint(left, y), QPoint(right, y)));
        } else if (current) {
            bands << QRectF(current->x() / dpr, current->y() / dpr, current->width() / dpr, current->height() / dpr);
            current.reset();
        }
    }
    // A band that reaches the last scanned row has no empty row after it to close it, so it is
    // added here.
    if (current)
        bands << QRectF(current->x() / dpr, current->y() / dpr, current->width() / dpr, current->height() / dpr);
    return bands;
}

// Shows `qml` (its root takes the fixture's model as "captions") in `view`,
// 800 x 500, through `file`, which must outlive the view. Answers what went
// wrong, or nothing.
QString showOverlay(QQuickView& view, QTemporaryFile& file, Fixture& f, const char* qml) {
    // The QML text imports the Orvelle module, which the engine looks up under the resource root;
    // the path has to be there before the source is loaded.
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // The root declares captions as a required property, so the value must be set before
    // setSource() creates the object. The view gets only a pointer to the model, so the fixture
    // must outlive the view.
    view.setInitialProperties({{QStringLiteral("captions"), QVariant::fromValue(&f.model)}});
    // The root item takes the size of the view, and the overlay fills the root, so resizing the
    // view to 800 x 500 is what gives the overlay its area.
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    if (!file.open())
        return QStringLiteral("cannot write the view's file");
    file.write(qml);
    // Closing flushes the text to disk before the engine reads it by name. The temporary file
    // itself stays until the QTemporaryFile is destroyed.
    file.close();
    view.resize(800, 500);
    view.setSource(QUrl::fromLocalFile(file.fileName()));
    // A local file loads synchronously, so any status but Ready is already a failure here. The
    // first QML error is the answer, with a plain text for the case that the view lists none.
    if (view.status() != QQuickView::Ready)
        return view.errors().isEmpty() ? QStringLiteral("view not ready") : view.errors().first().toString();
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return QStringLiteral("window not exposed");
    return {};
}

// Whether the caption box on screen stands where the model placed it. The
// view follows the model at the window's next polish and after its glide,
// which on a loaded machine takes longer than any fixed wait.
bool plateSettled(QQuickView& view, const SubtitleOverlayModel& model) {
    // The item is found by its object name, so renaming it in the QML makes this answer false
    // until the waiting test times out.
    auto* area = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("captionGestures"));
    if (!area || !area->isVisible() || !model.plateShown())
        return false;
    // The item's own rectangle is mapped to the scene so that offsets of its parents count too.
    // The overlay fills the window, so scene coordinates can be compared directly with the
    // model's.
    const QRectF shown = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
    const QRectF placed = model.plateRect();
    // All four measures must agree within half a pixel. Comparing the position alone would accept
    // a box that has arrived but is still changing its size.
    return std::abs(shown.left() - placed.left()) < 0.5 && std::abs(shown.top() - placed.top()) < 0.5 &&
           std::abs(shown.width() - placed.width()) < 0.5 && std::abs(shown.height() - placed.height()) < 0.5;
}

}  // namespace

// Qt Test runs each private slot as a test, and one with a matching _data slot once per row of
// that table. The tests build their own state, so none depends on what an earlier one stored. Most
// call the model directly and move a fake clock by hand; the last three show a real window and
// have to wait for it.
class TestSubtitleOverlay : public QObject {
    Q_OBJECT

private slots:
    // ---- Placement

    void placement_data() {
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("topReserve");
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("lift");
        QTest::addColumn<double>("expectedMax");
        QTest::addColumn<double>("expectedBottom");
        // 800 x 500 at font size 34 gives 32 pixels: the greatest bottom is 500 - 3 x 32.
        QTest::newRow("stored") << 500.0 << 0.0 << 0.08 << 0.0 << 404.0 << 40.0;
        // 0.85 of 500 is 425, more than the greatest bottom of 404, so the caption stops at 404.
        QTest::newRow("capped by the greatest") << 500.0 << 0.0 << 0.85 << 0.0 << 404.0 << 404.0;
        // 0.08 of 500 is 40, below the lift of 60, so the lift wins. The lift is a least distance,
        // not an addition: the result is 60 and not 100.
        QTest::newRow("lifted above the controls") << 500.0 << 0.0 << 0.08 << 60.0 << 404.0 << 60.0;
        // 0.2 of 500 is 100, already above the lift of 60, so the lift changes nothing.
        QTest::newRow("stored above the lift") << 500.0 << 0.0 << 0.2 << 60.0 << 404.0 << 100.0;
        // The reserve at the top comes off the greatest bottom: 500 - 100 - 96 = 304. The stored
        // 425 is then cut to that.
        QTest::newRow("top reserve") << 500.0 << 100.0 << 0.85 << 0.0 << 304.0 << 304.0;
        // 0.02 of 500 is 10, which is used as it stands: with no lift, a caption may sit this
        // close to the lower edge.
        QTest::newRow("least distance") << 500.0 << 0.0 << 0.02 << 0.0 << 404.0 << 10.0;
    }
    void placement() {
        QFETCH(double, height);
        QFETCH(double, topReserve);
        QFETCH(double, bottom);
        QFETCH(double, lift);
        QFETCH(double, expectedMax);
        QFETCH(double, expectedBottom);
        Fixture f(800, height);
        f.settings->setCaptionFontSize(34);
        f.settings->setSubtitleBottom(bottom);
        f.model.setTopReserve(topReserve);
        f.model.setLiftBottom(lift);
        f.model.setCue(cue(QStringLiteral("Hello there")));
        QCOMPARE(f.model.fontPixels(), 32.0);
        QCOMPARE(f.model.maxBottom(), expectedMax);
        QCOMPARE(f.model.bottomDistance(), expectedBottom);
        QVERIFY(f.model.geometry());
        // bottomDistance() is in pixels, while the geometry reports the same distance as a
        // fraction of the area's height: 40 of 500 is 0.08.
        QCOMPARE(f.model.geometry()->bottom, expectedBottom / height);
        const QRectF plate = f.model.plateRect();
        // Distances count up from the lower edge while the plate's rectangle counts down from the
        // top, so a distance of 40 puts the plate's bottom edge at 460.
        QCOMPARE(plate.bottom(), height - expectedBottom);
        QCOMPARE(plate.center().x(), 400.0);
    }

    void tooSmallAreaDrawsNothing_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::newRow("eight high") << 800.0 << 8.0;
        QTest::newRow("no width") << 0.0 << 500.0;
    }
    void tooSmallAreaDrawsNothing() {
        QFETCH(double, width);
        QFETCH(double, height);
        Fixture f(width, height);
        f.model.setCue(cue(QStringLiteral("Hello")));
        // Both a cue and a status are set, so what keeps the caption away is the size of the area
        // and not a lack of content.
        f.model.setStatus(CaptionStatus{false, QStringLiteral("Translating"), false});
        QVERIFY(!f.model.areaUsable());
        QVERIFY(!f.model.plateShown());
        QVERIFY(!f.model.geometry());
    }

    // The preview stands in when there is no cue and draws the border; a real cue without preview
    // has none. With neither preview nor cue there is no plate and no geometry.
    void previewAndNothing() {
        Fixture f;
        QVERIFY(!f.model.plateShown());
        QVERIFY(!f.model.statusStrip()->shown());
        QVERIFY(!f.model.geometry());

        f.model.setPreview(true);
        QVERIFY(f.model.plateShown());
        QVERIFY(f.model.bordered());
        QCOMPARE(f.model.lineSpecs().size(), std::size_t(2));  // bilingual: translation and source
        // The layout may put line breaks into the text to balance its rows, so breaks are removed
        // on both sides before comparing.
        QCOMPARE(QString(f.model.lineSpecs()[0].text).remove(u'\n'), UiText::previewCue().remove(u'\n'));
        QVERIFY(f.model.lineSpecs()[1].text.startsWith(QStringLiteral("Subtitle preview")));

        f.model.setPreview(false);
        f.model.setCue(cue(QStringLiteral("Real cue")));
        QVERIFY(!f.model.bordered());
        f.model.setCue(std::nullopt);
        QVERIFY(!f.model.plateShown());
    }

    void box_data() {
        QTest::addColumn<int>("background");
        QTest::addColumn<int>("boxWidth");
        QTest::addColumn<int>("boxHeight");
        QTest::addColumn<double>("minWidth");
        QTest::addColumn<double>("minHeight");
        QTest::addColumn<double>("sideMargin");
        QTest::addColumn<double>("opacity");
        QTest::newRow("fits the text") << 65 << 0 << 0 << 0.0 << 0.0 << 16.0 << 0.65;
        // The full width leaves a margin of 8 on each side: 1000 - 2 x 8 = 984. In the other rows
        // the margin is 16.
        QTest::newRow("full width") << 65 << 100 << 0 << 984.0 << 0.0 << 8.0 << 0.65;
        // Half of the 1000 wide area is 500; the share is taken of the whole area, not of the
        // width left between the margins.
        QTest::newRow("half width") << 65 << 50 << 0 << 500.0 << 0.0 << 16.0 << 0.65;
        // Free height: 500 - 40 (bottom) - 8 = 452.
        QTest::newRow("least height") << 65 << 0 << 20 << 0.0 << 90.4 << 16.0 << 0.65;
        // With a background of 0 there is no box to size, so the stored width of 100 and height of
        // 20 are both ignored and the margin stays at 16.
        QTest::newRow("no box") << 0 << 100 << 20 << 0.0 << 0.0 << 16.0 << 0.0;
    }
    void box() {
        QFETCH(int, background);
        QFETCH(int, boxWidth);
        QFETCH(int, boxHeight);
        QFETCH(double, minWidth);
        QFETCH(double, minHeight);
        QFETCH(double, sideMargin);
        QFETCH(double, opacity);
        Fixture f(1000, 500);
        f.settings->setCaptionBackground(background);
        f.settings->setCaptionEffect(QStringLiteral("boxWidth"), boxWidth);
        f.settings->setCaptionEffect(QStringLiteral("boxHeight"), boxHeight);
        f.model.setCue(cue(QStringLiteral("Short")));
        QCOMPARE(f.model.minBoxWidth(), minWidth);
        // 20 percent of 452 is 90.4, which has no exact binary form, so the height is compared
        // with a small tolerance.
        QVERIFY(qAbs(f.model.minBoxHeight() - minHeight) < 1e-9);
        QCOMPARE(f.model.sideMargin(), sideMargin);
        QCOMPARE(f.model.boxOpacity(), opacity);
        // The minimum is only a lower bound: a text that needs more room makes the plate larger
        // than the settings ask for.
        QVERIFY(f.model.plateWidth() >= minWidth);
        QVERIFY(f.model.plateHeight() >= minHeight);
        QCOMPARE(f.model.plateRadius(), 0.4 * f.model.fontPixels());
    }

    void lineLooks_data() {
        QTest::addColumn<QString>("textColor");
        QTest::addColumn<int>("background");
        QTest::addColumn<quint32>("translationArgb");
        QTest::addColumn<double>("strength");
        QTest::newRow("white on a box") << "white" << 65 << quint32(0xFFFFFFFF) << 0.2;
        // Without a box behind it the text has to stand out on its own, so the strength goes from
        // 0.2 to 1.0. The text colour applies to the translation; the source line below keeps its
        // grey in both rows.
        QTest::newRow("yellow without a box") << "yellow" << 0 << quint32(0xFFFFE14D) << 1.0;
    }
    void lineLooks() {
        QFETCH(QString, textColor);
        QFETCH(int, background);
        QFETCH(quint32, translationArgb);
        QFETCH(double, strength);
        Fixture f;
        f.settings->setCaptionTextColor(textColor);
        f.settings->setCaptionBackground(background);
        f.settings->setSubtitleMode(SubtitleMode::bilingual);
        f.model.setCue(cue(QStringLiteral("Translated"), QStringLiteral("Source")));
        const auto& lines = f.model.lineSpecs();
        QCOMPARE(lines.size(), std::size_t(2));
        const double px = f.model.fontPixels();
        QCOMPARE(lines[0].color.rgba(), translationArgb);
        QCOMPARE(lines[0].fontWeight, 600);
        QCOMPARE(lines[0].fontSize, px);
        QCOMPARE(lines[0].strength, strength);
        QCOMPARE(lines[1].color.rgba(), 0xFFC9CED6u);
        QCOMPARE(lines[1].fontWeight, 500);
        // The source line is 70 percent of the translation's size. The expected value is computed
        // in the same order as px * 70 / 100, because QCOMPARE on doubles allows only a tiny
        // relative difference.
        QCOMPARE(lines[1].fontSize, px * 70 / 100);
    }

    // Counts how often the layout is built. Moving through a cue may only choose another of its
    // screens, while a change of text size has to build the layout anew, once per change.
    void layoutIsCachedAcrossPositions() {
        Fixture f;
        f.settings->setSubtitleMode(SubtitleMode::translated);
        // A long cue shows as timed screens; the position picks one.
        QStringList words;
        for (int i = 0; i < 120; ++i)
            words << QStringLiteral("word%1").arg(i);
        // 120 words are far too many for one screen, so the 12 second cue is split into screens
        // shown one after another.
        f.model.setCue(Cue{0, 12, words.join(u' '), std::nullopt});
        const int built = f.model.layoutCount();
        QVERIFY(f.model.layout() && f.model.layout()->screens);
        const QString first = f.model.lineSpecs().at(0).text;
        // 11.5 of 12 seconds falls in a late screen, so the text must differ from the first one
        // although nothing was laid out again.
        f.model.setPosition(11.5);
        QCOMPARE(f.model.layoutCount(), built);
        QVERIFY(f.model.lineSpecs().at(0).text != first);

        f.model.setTextScale(1.3);
        QCOMPARE(f.model.layoutCount(), built + 1);
        f.settings->setCaptionFontSize(30);
        QCOMPARE(f.model.layoutCount(), built + 2);
        // An equal cue handed in again is the same cue.
        f.model.setCue(Cue{0, 12, words.join(u' '), std::nullopt});
        QCOMPARE(f.model.layoutCount(), built + 2);
    }

    // ---- Gestures

    void dropBelowTheLiftStaysLow() {
        // A caption dropped below the lift must stay there although the controls still hold the
        // lift. Otherwise it would jump back up to 60 as soon as it is let go.
        Fixture f;
        f.settings->setCaptionFontSize(34);
        f.model.setLiftBottom(60);
        f.model.setCue(cue(QStringLiteral("Hello there")));
        QCOMPARE(f.model.bottomDistance(), 60.0);

        // From the lifted place (60) down by 30: dropped at 30.
        f.drag(QPointF(400, 420), QPointF(0, 30));
        // The drag starts from the place on screen, 60, and not from the stored distance: (60 -
        // 30) / 500 = 0.06.
        QCOMPARE(f.settings->subtitleBottom(), 0.06);
        QVERIFY(f.model.keepLow());
        QCOMPARE(f.model.bottomDistance(), 30.0);
        QCOMPARE(f.adjustments(), QStringList{QStringLiteral("drag")});
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 1);
        QCOMPARE(f.friction.count(QStringLiteral("liftedDrags")), 1);
        // The friction session keeps the ends of the drag as whole percentages of the height, so
        // 60 becomes 12 and the 30 it was dropped at becomes 6.
        QCOMPARE(f.friction.dragFrom(), 12);  // 60 of 500
        QCOMPARE(f.friction.dragTo(), 6);

        // The controls hide: the lift and the keep-low mark go; shown again, the lift applies.
        f.model.setLiftBottom(0);
        QVERIFY(!f.model.keepLow());
        f.model.setLiftBottom(60);
        // The stored place is still 30 pixels; with the mark gone the lift of 60 is the greater of
        // the two and wins again.
        QCOMPARE(f.model.bottomDistance(), 60.0);
    }

    void keepLowEndsWithTheAreaSize() {
        Fixture f;
        f.model.setLiftBottom(60);
        f.model.setCue(cue(QStringLiteral("Hello")));
        f.drag(QPointF(400, 420), QPointF(0, 30));
        QVERIFY(f.model.keepLow());
        // Only the width changes, from 800 to 900, and that is enough to drop the mark. The lift
        // then holds the caption at 60 again.
        f.model.setAreaWidth(900);
        QVERIFY(!f.model.keepLow());
        QCOMPARE(f.model.bottomDistance(), 60.0);
    }

    void dragFollowsWithoutStoring() {
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        const double before = f.settings->subtitleBottom();
        f.model.scaleStart(QPointF(400, 450), 1);
        // Moving 100 pixels up adds to the 40 the caption started from, giving 140. During the
        // gesture this place lives in the model only; the settings are written at scaleEnd().
        f.model.scaleUpdate(QPointF(400, 350), 1.0, 1);
        QVERIFY(f.model.dragging());
        QVERIFY(f.model.bordered());
        QCOMPARE(f.model.bottomDistance(), 140.0);
        QCOMPARE(f.settings->subtitleBottom(), before);
        // The player has no cue for a moment: the dragged caption keeps showing.
        f.model.setCue(std::nullopt);
        QVERIFY(f.model.plateShown());
        QCOMPARE(f.model.lineSpecs().at(0).text, QStringLiteral("Hello"));
        // The end of the gesture stores 140 / 500 = 0.28. It also releases the held cue, so the
        // missing cue takes effect and the plate goes.
        f.model.scaleEnd(0);
        QVERIFY(!f.model.dragging());
        QCOMPARE(f.settings->subtitleBottom(), 0.28);
        QVERIFY(!f.model.plateShown());
    }

    void sidewaysDrag() {
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        const double bottom = f.settings->subtitleBottom();
        // 80 to the right, never more than 4 pixels up or down.
        f.drag(QPointF(400, 450), QPointF(80, 3));
        QCOMPARE(f.settings->captionOffsetX(), 0.1);
        QCOMPARE(f.settings->subtitleBottom(), bottom);
        QCOMPARE(f.settings->captionFontSize(), 24);
        QCOMPARE(f.adjustments(), QStringList{QStringLiteral("drag")});
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 1);
        QCOMPARE(f.model.offsetPixels(), 80.0);
        QCOMPARE(f.model.plateRect().center().x(), 480.0);
    }

    void sidewaysDragIsClamped() {
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        // 600 to the left of an 800 wide area would be -0.75; the stored offset stops at -0.4.
        f.drag(QPointF(400, 450), QPointF(-600, 0));
        QCOMPARE(f.settings->captionOffsetX(), -0.4);
    }

    void tapWithoutMovingStoresNothing() {
        Fixture f;
        QSignalSpy taps(&f.model, &SubtitleOverlayModel::tapped);
        f.model.setCue(cue(QStringLiteral("Hello")));
        f.model.scaleStart(QPointF(400, 450), 1);
        // A gesture that ends without an update changes nothing, so it is neither stored nor
        // reported as an adjustment. The tap arrives as a call of its own.
        f.model.scaleEnd(0);
        QVERIFY(f.adjustments().isEmpty());
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 0);
        f.model.tap();
        QCOMPARE(taps.size(), 1);
    }

    void pinchResizes() {
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        f.model.scaleStart(QPointF(400, 450), 2);
        f.model.scaleUpdate(QPointF(400, 450), 1.5, 2);
        // The new size shows in the style while the fingers are still down: 24 x 1.5 = 36. It
        // reaches the settings only with scaleEnd().
        QCOMPARE(f.model.style().fontSize, 36);
        f.model.scaleEnd(0);
        QCOMPARE(f.settings->captionFontSize(), 36);
        QCOMPARE(f.adjustments(), QStringList{QStringLiteral("size")});
        // Goes well past the one second after which a drop is checked for snapping back; a pure
        // resize must start no such check.
        f.clock.advance(2s);
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 0);
        QCOMPARE(f.friction.count(QStringLiteral("snapBacks")), 0);
    }

    void pinchIsClamped_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("size");
        // 24 x 3 is 72 and is cut to 48; in the next row 24 x 0.2 is 4.8 and is raised to 16.
        QTest::newRow("up") << 3.0 << 48;
        QTest::newRow("down") << 0.2 << 16;
    }
    void pinchIsClamped() {
        QFETCH(double, scale);
        QFETCH(int, size);
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        f.model.scaleStart(QPointF(400, 450), 2);
        f.model.scaleUpdate(QPointF(400, 450), scale, 2);
        f.model.scaleEnd(0);
        QCOMPARE(f.settings->captionFontSize(), size);
    }

    void wheel_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<QList<double>>("deltas");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("reports");
        // A negative delta enlarges and a positive one shrinks, by 2 sizes per call. Three calls
        // in a row give 24 + 3 x 2 = 30.
        QTest::newRow("up") << 24 << QList<double>{-120} << 26 << 1;
        QTest::newRow("down") << 24 << QList<double>{120} << 22 << 1;
        QTest::newRow("a run is one report") << 24 << QList<double>{-120, -120, -120} << 30 << 1;
        // At either end of the range the wheel changes nothing, so nothing is reported either.
        QTest::newRow("largest, up") << 48 << QList<double>{-120} << 48 << 0;
        QTest::newRow("smallest, down") << 16 << QList<double>{120} << 16 << 0;
        QTest::newRow("no vertical delta") << 24 << QList<double>{0} << 24 << 0;
    }
    void wheel() {
        QFETCH(int, start);
        QFETCH(QList<double>, deltas);
        QFETCH(int, size);
        QFETCH(int, reports);
        Fixture f;
        f.settings->setCaptionFontSize(start);
        f.model.setCue(cue(QStringLiteral("Hello")));
        for (double d : deltas) {
            f.model.wheel(d);
            // The gap between two turns is shorter than the rest the report waits for, so a run of
            // turns stays one run.
            f.clock.advance(100ms);
        }
        QCOMPARE(f.settings->captionFontSize(), size);
        QVERIFY(f.adjustments().isEmpty());  // reported only once the wheel rests
        // Together with the last 100 ms this leaves the wheel at rest for 700 ms, enough for the
        // one delayed report.
        f.clock.advance(600ms);
        QCOMPARE(int(f.adjusted.size()), reports);
    }

    void untappableTakesNoInput() {
        Fixture f;
        QSignalSpy taps(&f.model, &SubtitleOverlayModel::tapped);
        f.model.setTappable(false);
        f.model.setCue(cue(QStringLiteral("Hello")));
        const double bottom = f.settings->subtitleBottom();
        f.drag(QPointF(400, 450), QPointF(50, -100));
        // The answer tells the caller whether the wheel was taken; false lets the event go on to
        // what lies below.
        QVERIFY(!f.model.wheel(-120));
        f.model.tap();
        QCOMPARE(f.settings->subtitleBottom(), bottom);
        QCOMPARE(f.settings->captionOffsetX(), 0.0);
        QCOMPARE(f.settings->captionFontSize(), 24);
        QCOMPARE(taps.size(), 0);
        QVERIFY(f.adjustments().isEmpty());
    }

    // After a drop the caption should stay where it was put (or at the stored
    // place); a caption that moved elsewhere within a second snapped back,
    // unless the user went on tapping or the area changed.
    void snapBack_data() {
        QTest::addColumn<double>("laterBottom");
        QTest::addColumn<bool>("tapped");
        QTest::addColumn<double>("laterWidth");
        QTest::addColumn<int>("snapBacks");
        // A bottom of -1 means that nothing moves the caption after the drop. In the other rows
        // 0.6 puts it at 300 pixels, far from the 150 it was dropped at.
        QTest::newRow("stayed") << -1.0 << false << 800.0 << 0;
        QTest::newRow("moved away") << 0.6 << false << 800.0 << 1;
        QTest::newRow("moved away, user tapped") << 0.6 << true << 800.0 << 0;
        QTest::newRow("area changed") << 0.6 << false << 900.0 << 0;
    }
    void snapBack() {
        QFETCH(double, laterBottom);
        QFETCH(bool, tapped);
        QFETCH(double, laterWidth);
        QFETCH(int, snapBacks);
        Fixture f;
        f.model.setCue(cue(QStringLiteral("Hello")));
        // From 40 up by 110: dropped at 150 (0.3).
        f.drag(QPointF(400, 450), QPointF(0, -110));
        QCOMPARE(f.settings->subtitleBottom(), 0.3);
        if (laterBottom >= 0) {
            // Something else puts the caption elsewhere without a drag (the
            // store is read afresh on every build).
            f.prefs->setDouble(QStringLiteral("subtitleBottom"), laterBottom);
            // Writing to the preferences directly bypasses the settings object, so the model hears
            // nothing of it. The new position makes it build again and pick up the value.
            f.model.setPosition(1);
        }
        if (tapped)
            f.friction.acted();
        // In the rows with 800 this sets the width the area already has, which must not count as a
        // change.
        f.model.setAreaWidth(laterWidth);
        // The check is due exactly one second after the drop: nothing may be counted at 999 ms,
        // and the verdict must be there one millisecond later.
        f.clock.advance(999ms);
        QCOMPARE(f.friction.count(QStringLiteral("snapBacks")), 0);
        f.clock.advance(1ms);
        QCOMPARE(f.friction.count(QStringLiteral("snapBacks")), snapBacks);
    }

    void timersEndWithTheModel() {
        test::FakeClock clock;
        UiFriction friction(clock);
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath(QStringLiteral("p.json")));
        auto settings = QCoro::waitFor(AppSettings::load(prefs, [] { return QStringList{}; }));
        bool reported = false;
        {
            // The model lives in an inner block so that it goes first, while the clock, the
            // friction session, the settings and the flag its handler writes are all still there.
            SubtitleOverlayModel model;
            model.setClock(clock);
            model.setSettings(settings.get());
            model.setFriction(&friction);
            model.setTappable(true);
            model.setAreaWidth(800);
            model.setAreaHeight(500);
            model.setCue(cue(QStringLiteral("Hello")));
            QObject::connect(&model, &SubtitleOverlayModel::adjusted, [&] { reported = true; });
            model.wheel(-120);
            model.setStatus(CaptionStatus{false, QStringLiteral("fading"), true});
            model.scaleStart(QPointF(400, 450), 1);
            model.scaleUpdate(QPointF(400, 300), 1, 1);
            // Cleared just before the drop, so that the flag proves the drop itself reports at
            // once and not through a timer.
            reported = false;
            model.scaleEnd(0);
            QVERIFY(reported);
            reported = false;
            // Three timers are waiting now: the report of the wheel, the fading of the status and
            // the check for a snap back after the drop.
            QVERIFY(clock.pending() >= 3);
        }
        // Five seconds is longer than each of the three delays, so a timer that outlived the model
        // would fire here.
        clock.advance(5s);  // the view is gone: nothing runs
        QVERIFY(!reported);
    }

    // ---- Status strip

    void statusFontAndColour_data() {
        QTest::addColumn<double>("captionPixels");
        QTest::addColumn<double>("fontPixels");
        // The strip's text is 0.55 of the caption's, kept between 13 and 18: 20 gives 11 and is
        // raised, 30 gives 16.5 and stands, 40 gives 22 and is cut.
        QTest::newRow("raised") << 20.0 << 13.0;
        QTest::newRow("scaled") << 30.0 << 16.5;
        QTest::newRow("cut") << 40.0 << 18.0;
    }
    void statusFontAndColour() {
        QFETCH(double, captionPixels);
        QFETCH(double, fontPixels);
        QCOMPARE(CaptionStatusStrip::fontPixelsFor(captionPixels), fontPixels);
        CaptionStatusStrip strip;
        strip.setStatus(CaptionStatus{true, QStringLiteral("failed"), false});
        QCOMPARE(strip.textColor().rgba(), 0xFFFFB1ADu);
        strip.setStatus(CaptionStatus{false, QStringLiteral("translating"), false});
        QCOMPARE(strip.textColor().rgba(), 0xFFFFD98Au);
    }

    void statusFades() {
        test::FakeClock clock;
        CaptionStatusStrip strip;
        strip.setClock(clock);
        const CaptionStatus fading{false, QStringLiteral("no speech here"), true};

        strip.setStatus(fading);
        // Two separate states: shown() tells that there is a status at all, hidden() that a fading
        // one has run out.
        QVERIFY(strip.shown() && !strip.hidden());
        clock.advance(2s);
        // The same status again restarts nothing.
        strip.setStatus(fading);
        // Three seconds have passed since the status was first set. Had the repeat at two seconds
        // restarted the wait, the strip would still be visible here.
        clock.advance(1s);
        QVERIFY(strip.hidden());
        // Again while hidden: stays hidden.
        strip.setStatus(fading);
        QVERIFY(strip.hidden());

        // Differs only in the fade flag: a new status, shown and kept.
        strip.setStatus(CaptionStatus{false, QStringLiteral("no speech here"), false});
        QVERIFY(!strip.hidden());
        clock.advance(10s);
        QVERIFY(!strip.hidden());

        // A newer status cancels the fading of an older one.
        strip.setStatus(fading);
        clock.advance(2s);
        strip.setStatus(CaptionStatus{false, QStringLiteral("translating"), false});
        // Four seconds after the fading status was set, past its three. The newer one does not
        // fade, so only a timer left over from the old one could hide the strip.
        clock.advance(2s);
        QVERIFY(!strip.hidden());
        strip.setStatus(std::nullopt);
        QVERIFY(!strip.shown());
    }

    void statusWithoutCue() {
        Fixture f;
        f.model.setStatus(CaptionStatus{false, QStringLiteral("Translating"), false});
        QVERIFY(f.model.statusStrip()->shown());
        QVERIFY(!f.model.plateShown());
        QCOMPARE(f.model.statusStrip()->fontPixels(), 13.0);  // 0.55 x 22 is 12.1, raised
    }

    // ---- The painted line

    void layers_data() {
        QTest::addColumn<int>("outline");
        QTest::addColumn<int>("shadow");
        QTest::addColumn<double>("fontSize");
        QTest::addColumn<double>("outlineWidth");
        QTest::addColumn<double>("shadowBlur");
        QTest::newRow("stroke and fill only") << 0 << 0 << 40.0 << 0.0 << 0.0;
        // At a font size of 40 the full outline is a fifth of it, 8, and the full shadow in the
        // next row is blurred by half of it, 20. Both settings are percentages.
        QTest::newRow("full outline") << 100 << 0 << 40.0 << 8.0 << 0.0;
        QTest::newRow("full shadow") << 0 << 100 << 40.0 << 0.0 << 20.0;
    }
    void layers() {
        QFETCH(int, outline);
        QFETCH(int, shadow);
        QFETCH(double, fontSize);
        QFETCH(double, outlineWidth);
        QFETCH(double, shadowBlur);
        OutlinedCaptionSpec spec;
        spec.fontSize = fontSize;
        spec.outline = outline;
        spec.shadow = shadow;
        spec.strength = 0.2;
        const OutlinedCaptionLayers layers = outlinedCaptionLayers(spec);
        QCOMPARE(layers.outlineWidth, outlineWidth);
        QCOMPARE(layers.shadowBlur, shadowBlur);  // and half of it for the second blur
        // The stroke does not depend on the outline and shadow settings: it is an eighth of the
        // font size, here 5, and its opacity is the strength.
        QCOMPARE(layers.strokeWidth, fontSize / 8);
        QCOMPARE(layers.strokeOpacity, 0.2);
        QCOMPARE(layers.outlineOpacity, outlineWidth > 0 ? 1.0 : 0.0);
        QCOMPARE(layers.shadowOpacity, shadowBlur > 0 ? 0.8 : 0.0);
    }

    void paintedLineKeepsItsBox() {
        OutlinedCaptionSpec spec;
        spec.text = QStringLiteral("Two\nrows");
        spec.fontSize = 40;
        spec.outline = 100;
        spec.shadow = 100;
        const CaptionTextBlock block =
            captionTextBlock(spec.text, CaptionTextStyle{40, 600, 1.2}, QGuiApplication::font(), Qt::LeftToRight, 1.0);
        QCOMPARE(block.rows.size(), 2);
        // Two rows of 1.2 x 40 = 48 pixels make 96. The block covers the text only; outline and
        // shadow lie outside it.
        QCOMPARE(block.height, 2 * 1.2 * 40);
        QPointF origin;
        const QImage image = paintOutlinedCaption(spec, block, 2.0, &origin);
        // Room for the 3-sigma shadow reach around the block, at twice the pixels.
        QVERIFY(origin.x() >= 3 * (20 * 0.57735 + 0.5));
        // The origin is the margin in logical pixels, the same on the left and right. The sum is
        // doubled for the pixel ratio of 2 and rounded up, so that no partial column is lost.
        QCOMPARE(image.width(), int(std::ceil((block.width + 2 * origin.x()) * 2)));
        // The fill is white where the glyphs are: some pixel is opaque white.
        bool white = false;
        for (int y = 0; y < image.height() && !white; ++y)
            for (int x = 0; x < image.width() && !white; ++x)
                white = image.pixel(x, y) == 0xFFFFFFFFu;
        QVERIFY(white);
    }

    // ---- In a window

    void drawsTwoBalancedRowsInABox() {
        Fixture f;
        f.settings->setSubtitleMode(SubtitleMode::translated);
        f.settings->setCaptionFontSize(30);
        f.model.setCue(cue(QStringLiteral("The quick brown fox jumps over the lazy dog while the cat "
                                          "watches quietly from the warm windowsill")));
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ov-overlay-XXXXXX.qml"));
        // The view is declared after the fixture and the file and is therefore destroyed before
        // both, as it uses the model and the QML file for as long as it lives.
        QQuickView view;
        const QString shown = showOverlay(view, file, f, kOverlayWindowQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        // The overlay hands its size to the model only once the window is laid out, so the test
        // waits for both measures before it looks at the rows.
        QTRY_COMPARE(f.model.areaWidth(), 800.0);
        QTRY_COMPARE(f.model.areaHeight(), 500.0);

        // The layout broke the cue into two balanced rows.
        QVERIFY(f.model.layout());
        const QStringList rows = f.model.lineSpecs().at(0).text.split(u'\n');
        QCOMPARE(rows.size(), 2);
        const CaptionTextBlock& block = f.model.lineBlocks().at(0);
        const double narrow = std::min(block.rowWidths[0], block.rowWidths[1]);
        const double wide = std::max(block.rowWidths[0], block.rowWidths[1]);
        // Balanced means that the shorter row is at least 0.6 of the longer one; filling the first
        // row and leaving a word or two for the second would fail this.
        QVERIFY2(narrow / wide > 0.6, qPrintable(rows.join(QStringLiteral(" | "))));

        // Let the placement settle, then compare the picture with the layout.
        QTest::qWait(400);
        const double dpr = view.effectiveDevicePixelRatio();
        QImage shot;
        QRectF ink;
        const QRectF plate = f.model.plateRect();
        // Each try takes a new picture, since the window may still be gliding. The plate can be
        // read once beforehand because the model holds the final place and not the animated one.
        QTRY_VERIFY_WITH_TIMEOUT((shot = grab(view), ink = inkBounds(shot, dpr),
                                  std::abs(ink.bottom() - plate.bottom()) <= 2),
                                 3000);
        const QString artifact = QDir::current().filePath(QStringLiteral("subtitle-overlay.png"));
        // Saved before the detailed comparisons, so the picture is there to look at when one of
        // them fails.
        QVERIFY(shot.save(artifact));
        qInfo() << "screenshot:" << artifact << "plate" << plate << "ink" << ink;

        // The box: everything drawn is the box, where the layout put it.
        QVERIFY2(std::abs(ink.left() - plate.left()) <= 2, qPrintable(QStringLiteral("left %1 vs %2").arg(ink.left()).arg(plate.left())));
        QVERIFY(std::abs(ink.right() - plate.right()) <= 2);
        QVERIFY(std::abs(ink.top() - plate.top()) <= 2);
        QVERIFY(std::abs(ink.bottom() - plate.bottom()) <= 2);
        QCOMPARE(plate.bottom(), 500 - f.model.bottomDistance());
        QCOMPARE(plate.center().x(), 400.0);
        // Its size is the rows' size with the padding.
        const double px = f.model.fontPixels();
        // The padding grows with the font: 0.7 of its size on the left and right, 0.3 above and
        // below. The wider row sets the width.
        QVERIFY(std::abs(plate.width() - (wide + 2 * 0.7 * px)) < 0.01);
        QVERIFY(std::abs(plate.height() - (block.height + 2 * 0.3 * px)) < 0.01);

        // The fill of each row lies in that row's rectangle.
        const QList<QRectF> bands = brightBands(shot, dpr, plate);
        QCOMPARE(bands.size(), 2);
        // The text block is centred vertically in the plate, and each row below is centred on the
        // plate's middle at 400.
        const double textTop = plate.top() + (plate.height() - block.height) / 2;
        for (int i = 0; i < 2; ++i) {
            const QRectF row(400 - block.rowWidths[i] / 2, textTop + i * block.rowHeight, block.rowWidths[i],
                             block.rowHeight);
            const QRectF band = bands[i];
            // The band may pass the row's rectangle by 3 pixels at the sides and a fifth of the
            // font size above and below, since glyph edges do not end exactly at the measured box.
            QVERIFY2(row.adjusted(-3, -px * 0.2, 3, px * 0.2).contains(band),
                     qPrintable(QStringLiteral("row %1: %2,%3 %4x%5 outside %6,%7 %8x%9")
                                    .arg(i)
                                    .arg(band.x()).arg(band.y()).arg(band.width()).arg(band.height())
                                    .arg(row.x()).arg(row.y()).arg(row.width()).arg(row.height())));
            // Most of the row's width carries ink.
            QVERIFY(band.width() > 0.8 * row.width());
        }
    }

    void dragAndWheelInAWindow() {
        Fixture f;
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ov-overlay-XXXXXX.qml"));
        QQuickView view;
        const QString shown = showOverlay(view, file, f, kOverlayOverClicksQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        f.model.setCue(cue(QStringLiteral("Drag me")));
        QTRY_COMPARE(f.model.areaHeight(), 500.0);
        QTRY_VERIFY(plateSettled(view, f.model));

        // Drag the box up by 100 pixels: stored as a fraction of the height.
        const double before = f.settings->subtitleBottom();
        QPoint at = f.model.plateRect().center().toPoint();
        QTest::mousePress(&view, Qt::LeftButton, {}, at);
        // The drag is sent in ten steps of 10 pixels, so the view sees a movement under way and
        // not one jump from press to release.
        for (int i = 1; i <= 10; ++i)
            QTest::mouseMove(&view, at - QPoint(0, 10 * i));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, at - QPoint(0, 100));
        // 100 of 500 pixels is 0.2 of the height. The tolerance of 0.005 is 2.5 pixels, for
        // rounding the press point to whole pixels and for the drag's start.
        QVERIFY(std::abs(f.settings->subtitleBottom() - (before + 100.0 / 500)) < 0.005);
        QCOMPARE(f.adjustments(), QStringList{QStringLiteral("drag")});
        // The friction session the overlay was given counts it, with where it went.
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 1);
        QVERIFY(f.friction.dragFrom() && f.friction.dragTo());
        // A move of 0.2 is 20 percentage points. Both ends are rounded to whole percentages, so
        // the difference may be off by one.
        QVERIFY2(std::abs(*f.friction.dragTo() - *f.friction.dragFrom() - 20) <= 1,
                 qPrintable(QStringLiteral("%1 -> %2").arg(*f.friction.dragFrom()).arg(*f.friction.dragTo())));

        // The wheel turned up over the box grows the font.
        QTRY_VERIFY(plateSettled(view, f.model));
        // The drop moved the box by 100 pixels, so the old point no longer lies on it; the new
        // centre is taken only after the box has arrived.
        at = f.model.plateRect().center().toPoint();
        QWheelEvent up(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        // Turning up is +120 in Qt's event, while the model grows the font on a negative delta, so
        // the sign is turned round on the way. One step makes 24 into 26.
        QGuiApplication::sendEvent(&view, &up);
        QCOMPARE(f.settings->captionFontSize(), 26);

        // A click on the box is the caption's; none reaches what lies below.
        QSignalSpy taps(&f.model, &SubtitleOverlayModel::tapped);
        QTest::mouseClick(&view, Qt::LeftButton, {}, at);
        QCOMPARE(taps.size(), 1);
        QCOMPARE(view.rootObject()->property("clicksBelow").toInt(), 0);

        // Not tappable: the caption takes nothing and the click goes below.
        f.model.setTappable(false);
        QTest::mouseClick(&view, Qt::LeftButton, {}, at);
        // The count stays at the one tap from before: this click caused no second tap and went to
        // the mouse area instead.
        QCOMPARE(taps.size(), 1);
        QCOMPARE(view.rootObject()->property("clicksBelow").toInt(), 1);
        QWheelEvent again(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(&view, &again);
        QCOMPARE(f.settings->captionFontSize(), 26);
    }

    void pinchInAWindow() {
        Fixture f;
        // The test's own touch screen; it goes after the window that saw it.
        std::unique_ptr<QPointingDevice> screen;
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ov-overlay-XXXXXX.qml"));
        QQuickView view;
        const QString shown = showOverlay(view, file, f, kOverlayWindowQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
        f.model.setCue(cue(QStringLiteral("Pinch me, the caption is wide enough")));
        QTRY_COMPARE(f.model.areaHeight(), 500.0);
        QTRY_VERIFY(plateSettled(view, f.model));

        // Two fingers 40 apart spread to 60: one and a half times the size.
        screen.reset(QTest::createTouchDevice());
        const QPoint at = f.model.plateRect().center().toPoint();
        // Both presses go out as one event at the end of the statement, when the temporary
        // sequence is destroyed. The points lie 20 to each side of the centre, so the caption has
        // to be wide enough to have both on it.
        QTest::touchEvent(&view, screen.get()).press(0, at - QPoint(20, 0)).press(1, at + QPoint(20, 0));
        // (The scene delivers touch moves with the next frame.)
        QTest::touchEvent(&view, screen.get()).move(0, at - QPoint(25, 0)).move(1, at + QPoint(25, 0));
        // The fingers are now 50 apart: 24 x 50 / 40 = 30. Waiting here makes sure that this move
        // has been delivered before the next is sent.
        QTRY_COMPARE(f.model.style().fontSize, 30);
        QTest::touchEvent(&view, screen.get()).move(0, at - QPoint(30, 0)).move(1, at + QPoint(30, 0));
        // At 60 apart the size is 24 x 60 / 40 = 36: the scale is measured from the distance at
        // the start, not from the previous move.
        QTRY_COMPARE(f.model.style().fontSize, 36);
        QVERIFY(f.model.dragging());
        QTest::touchEvent(&view, screen.get()).release(0, at - QPoint(30, 0)).release(1, at + QPoint(30, 0));
        QTRY_VERIFY(!f.model.dragging());
        QCOMPARE(f.settings->captionFontSize(), 36);
        QCOMPARE(f.adjustments(), QStringList{QStringLiteral("size")});
        // The midpoint between the fingers never moved, so the gesture counts as a resize alone
        // and not as a drag.
        QCOMPARE(f.friction.count(QStringLiteral("drags")), 0);
    }
};

// The test class is declared in this .cpp, so the code moc generates for it is included below,
// where the full class is known. Without it the class's meta-object would be undefined at link
// time.
OV_TEST_GUI_MAIN(TestSubtitleOverlay)
#include "test_subtitle_overlay.moc"
