// The seek bar and the status card drawn in a window: the marks ahead of
// the thumb, the pending pulse, the hover bubble's place, seeking on
// release, and the status card's cases (screenshots kept in the build tree).

#include "app/core/i18n/ui_locale.h"
#include "app/player/player_status_card.h"
#include "app/player/seek_bar.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

using namespace orvelle;
using orvelle::test::findItem;

namespace {

// A dark backdrop (as the controls' gradient) under one item.
constexpr char kBarScene[] = "import QtQuick\nimport Orvelle\nRectangle { color: \"black\"; "
                             "property alias bar: bar\n SeekBar { id: bar; objectName: \"bar\"; x: 20; y: 20; "
                             "width: 600; height: 32; accentColor: \"#4c8dff\" } }";

// Truncates to whole image pixels. The tests pass scene coordinates straight in, so they rely on
// the grabbed image having one pixel per scene unit.
QColor pixel(const QImage& image, double x, double y) { return image.pixelColor(int(x), int(y)); }

}  // namespace

// One window and one engine serve all the tests. Each test builds its own scene and lets it go on
// return, which takes it out of the window before the next test draws.
class TestPlayerViews : public QObject {
    Q_OBJECT

    std::unique_ptr<QQuickWindow> _window;
    // Declared after the window so that it is also destroyed before it, the same order
    // cleanupTestCase() uses.
    std::unique_ptr<QQmlEngine> _engine;

    // The component's item, in the window; none (with the errors logged) when it cannot be made.
    std::unique_ptr<QQuickItem> place(QQmlComponent& component, const QVariantMap& properties = {}) {
        // Initial properties are set before the object is completed, so its bindings already see
        // them on first evaluation.
        QObject* object = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
        auto* item = qobject_cast<QQuickItem*>(object);
        // The cast gives null both when nothing was created and when the root is not an item. In
        // the second case the object has no owner yet, hence the delete.
        if (!item) {
            qWarning().noquote() << component.errorString();
            delete object;
            return nullptr;
        }
        // This sets only the visual parent, which is what gets the item drawn. Ownership stays
        // with the returned pointer.
        item->setParentItem(_window->contentItem());
        return std::unique_ptr<QQuickItem>(item);
    }

    std::unique_ptr<QQuickItem> create(const QByteArray& qml) {
        QQmlComponent component(_engine.get());
        // The URL only names the inline source for messages and relative lookups; the QML itself
        // comes from the bytes.
        component.setData(qml, QUrl(QStringLiteral("qrc:/test/scene.qml")));
        return place(component);
    }

    // The card stays the caller's and must outlive the returned item. Height is not set here, so
    // it is the QML's own.
    std::unique_ptr<QQuickItem> statusCard(PlayerStatusCard* card, double width) {
        QQmlComponent component(_engine.get(), QUrl(QStringLiteral("qrc:/Orvelle/player/StatusCard.qml")));
        auto item = place(component, {{"card", QVariant::fromValue(card)}});
        if (item) {
            item->setPosition({10, 10});
            item->setWidth(width);
        }
        return item;
    }

private slots:
    void initTestCase() {
        // The expected button labels below are Chinese, so the locale is set before any card
        // exists.
        setUiLocale(QStringLiteral("zh-CN"), QString());
        _window = std::make_unique<QQuickWindow>();
        _window->setColor(Qt::black);
        _window->resize(640, 240);
        _window->show();
        // Grabs and synthetic mouse events need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _engine = std::make_unique<QQmlEngine>();
        _engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        _engine.reset();
        _window.reset();
    }

    // Ready marks ahead of the thumb are brighter than bare track; the
    // played part covers marks behind it; a pending span pulses.
    void marksAndPulse() {
        auto scene = create(kBarScene);
        QVERIFY(scene);
        // The root rectangle has no size of its own; without this the black backdrop would not lie
        // behind the bar.
        scene->setSize(_window->size());
        auto* bar = qobject_cast<SeekBar*>(findItem(scene.get(), QStringLiteral("bar")));
        QVERIFY(bar);
        bar->setDuration(180);
        bar->setPosition(30);
        // Ready [0, 60) (half played) and [60, 90); pending [120, 150).
        bar->setMarkList({{0, 30, true}, {30, 60, true}, {60, 90, true}, {120, 150, false}});
        // Four marks give two spans, which fits the three touching ready marks counting as one
        // run, 0 to 90, beside the pending one.
        QCOMPARE(bar->spans().size(), std::size_t(2));
        QVERIFY(bar->pulsing());
        const double y = 20 + 32 / 2 + 4;
        // Seconds to window x, for the bar at x 20 and 600 wide: 75 s is 20 + 600 * 75 / 180 =
        // 270, and the thumb at 30 s is at 120.
        auto xAt = [](double seconds) { return 20 + 600 * seconds / 180; };
        QImage shot = _window->grabWindow();
        shot.save(QStringLiteral("seek-bar.png"));
        // 75 s is in a ready mark ahead of the thumb; 105 s is in the unmarked gap from 90 to 120.
        const int ready = pixel(shot, xAt(75), y).lightness();
        const int bare = pixel(shot, xAt(105), y).lightness();
        QVERIFY2(ready > bare + 40, qPrintable(QStringLiteral("%1 vs %2").arg(ready).arg(bare)));
        // 15 s is behind the thumb, so the accent colour #4c8dff, whose blue is 0xff, must cover
        // the ready mark there.
        QCOMPARE(pixel(shot, xAt(15), y).blue(), 0xff);

        // The first sample comes from the shot already taken. The wait runs the event loop so the
        // animation can move on before the second grab.
        QList<int> pending{pixel(shot, xAt(135), y).lightness()};
        QTest::qWait(800);
        pending << pixel(_window->grabWindow(), xAt(135), y).lightness();
        QVERIFY2(pending[0] != pending[1], qPrintable(QString::number(pending[0])));

        // Without animations the pending span is steady; nothing pending, no pulse.
        bar->setAnimationsEnabled(false);
        QVERIFY(!bar->pulsing());
        // Animations go back on first, so that the missing pending mark alone explains the stopped
        // pulse.
        bar->setAnimationsEnabled(true);
        bar->setMarkList({{0, 30, true}});
        QVERIFY(!bar->pulsing());
        // An unknown duration marks nothing.
        bar->setDuration(0);
        // The mark list still holds one mark and the position is still 30, so both results come
        // from the zero duration.
        QVERIFY(bar->spans().empty());
        QCOMPARE(bar->progress(), 0.0);
    }

    // x is the pointer within the bar, left the expected left edge of a 100-wide bubble on the
    // 600-wide bar. At 580 a centred bubble would run to 630, past the end, so it ends at the
    // pointer: 580 - 100 = 480. At 50 it starts at the pointer, although a centred one would just
    // fit.
    void hoverBubble_data() {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("left");
        QTest::newRow("near the start: at the pointer") << 50.0 << 50.0;
        QTest::newRow("middle: centred") << 300.0 << 250.0;
        QTest::newRow("near the end: ends at the pointer") << 580.0 << 480.0;
    }

    void hoverBubble() {
        QFETCH(double, x);
        QFETCH(double, left);
        auto scene = create(kBarScene);
        auto* bar = qobject_cast<SeekBar*>(findItem(scene.get(), QStringLiteral("bar")));
        QVERIFY(bar);
        // 600 seconds over 600 pixels makes one pixel one second, so x serves as the expected time
        // too.
        bar->setDuration(600);
        bar->hoverAt(x);
        QVERIFY(bar->hoverShown());
        QCOMPARE(bar->hoverSeconds(), x);
        QCOMPARE(bar->bubbleX(100), left);
        // The pointer has not left; losing the duration is enough to hide the bubble.
        bar->setDuration(0);
        QVERIFY(!bar->hoverShown());
    }

    // A click seeks on release; a drag previews all along and seeks once.
    void pointer() {
        auto scene = create(kBarScene);
        scene->setSize(_window->size());
        auto* bar = qobject_cast<SeekBar*>(findItem(scene.get(), QStringLiteral("bar")));
        QVERIFY(bar);
        bar->setDuration(600);
        QSignalSpy seeks(bar, &SeekBar::seekRequested);
        QSignalSpy previews(bar, &SeekBar::previewRequested);
        const int y = 20 + 16;
        // Window x 170 is bar x 150, which is 150 s at one second per pixel.
        QTest::mousePress(_window.get(), Qt::LeftButton, {}, QPoint(20 + 150, y));
        QCOMPARE(seeks.count(), 0);
        QCOMPARE(previews.count(), 1);
        QCOMPARE(previews.last().first().toDouble(), 150.0);
        QVERIFY(bar->dragging());
        QTest::mouseRelease(_window.get(), Qt::LeftButton, {}, QPoint(20 + 150, y));
        QCOMPARE(seeks.count(), 1);
        QCOMPARE(seeks.last().first().toDouble(), 150.0);
        // Release sends one more preview with an invalid value, which marks the preview's end.
        QVERIFY(!previews.last().first().isValid());

        seeks.clear();
        previews.clear();
        QTest::mousePress(_window.get(), Qt::LeftButton, {}, QPoint(20 + 100, y));
        // Moves to 120, 180, 240 and 300. With the press that makes up to five previews; the check
        // below asks for at least four.
        for (int x = 120; x <= 300; x += 60)
            QTest::mouseMove(_window.get(), QPoint(20 + x, y));
        QVERIFY(previews.count() >= 4);
        QCOMPARE(seeks.count(), 0);
        QTest::mouseRelease(_window.get(), Qt::LeftButton, {}, QPoint(20 + 300, y));
        QCOMPARE(seeks.count(), 1);
        QCOMPARE(seeks.last().first().toDouble(), 300.0);
    }

    // The row's name also becomes its screenshot's file name, so names must be unique and valid in
    // a path. An empty button means none is expected.
    void statusCards_data() {
        QTest::addColumn<TranslateState>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<bool>("pickAgain");
        QTest::addColumn<double>("width");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("below");
        using S = TranslateState;
        const QString missing = QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件");
        QTest::newRow("needLogin-demo-wide") << S::needLogin << "" << true << false << 600.0 << "登录 / 注册" << false;
        // Same facts as the row above at half the width, which moves the button below. The next
        // row is as narrow but has no demo credit, and its button stays beside.
        QTest::newRow("needLogin-demo-narrow") << S::needLogin << "" << true << false << 300.0 << "登录 / 注册" << true;
        QTest::newRow("needLogin") << S::needLogin << "" << false << false << 300.0 << "登录 / 注册" << false;
        QTest::newRow("preparing") << S::preparing << "" << false << false << 400.0 << "" << false;
        QTest::newRow("noAudio") << S::noAudio << "" << false << false << 400.0 << "" << false;
        QTest::newRow("unsupported") << S::unsupported << "" << false << false << 400.0 << "" << false;
        // The error takes over from the preparing state. The next row has the same error but no
        // way to pick again, so no button.
        QTest::newRow("error-pick-again") << S::preparing << missing << false << true << 400.0 << "选择文件" << true;
        QTest::newRow("error-without-callback") << S::preparing << missing << false << false << 400.0 << "" << false;
    }

    void statusCards() {
        QFETCH(TranslateState, state);
        QFETCH(QString, error);
        QFETCH(bool, demo);
        QFETCH(bool, pickAgain);
        QFETCH(double, width);
        QFETCH(QString, button);
        QFETCH(bool, below);
        // Declared before the item, so the item that refers to it is destroyed first.
        PlayerStatusCard card;
        card.setCredit(QStringLiteral("Tears of Steel © Blender Foundation"),
                       QStringLiteral("mango.blender.org · CC BY 3.0"));
        StatusCardFacts facts;
        facts.state = state;
        // With no error in the row, errorText keeps its default, and card.error() must then be
        // false.
        if (!error.isEmpty())
            facts.errorText = error;
        facts.demoActive = demo;
        // Needs errorText filled in already, as the answer depends on it.
        facts.pickAgainShown = pickAgainShown(pickAgain, true, facts.errorText);
        card.setFacts(facts);
        int picks = 0;
        connect(&card, &PlayerStatusCard::buttonPressed, this, [&](CardButton b) {
            if (b == CardButton::chooseFile)
                ++picks;
        });

        auto item = statusCard(&card, width);
        QVERIFY(item);
        // Gives bindings and layout time to settle before the grab and the visibility checks.
        QTest::qWait(50);
        // The card sits at (10, 10), so 20 extra each way leaves an even margin of 10 around it.
        _window->grabWindow().copy(0, 0, int(width) + 20, int(item->height()) + 20)
            .save(QStringLiteral("status-card-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
        auto* beside = findItem(item.get(), QStringLiteral("statusCardButton"));
        auto* under = findItem(item.get(), QStringLiteral("statusCardButtonBelow"));
        // Both buttons exist in every row; only their visibility tells which one is in use.
        QVERIFY(beside && under);
        QCOMPARE(beside->isVisible(), !button.isEmpty() && !below);
        QCOMPARE(under->isVisible(), below);
        QCOMPARE(card.buttonLabel(), button);
        // The credit was set for every row, so only the demo flag may decide whether it shows.
        QCOMPARE(findItem(item.get(), QStringLiteral("statusCardCredit"))->isVisible(), demo);
        QCOMPARE(card.error(), !error.isEmpty());
        if (button == QLatin1String("选择文件")) {
            // The signal arrives within the call, so the count can be checked without waiting.
            card.press();
            QCOMPARE(picks, 1);
        }
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp.
OV_TEST_GUI_MAIN(TestPlayerViews)
#include "test_player_views.moc"
