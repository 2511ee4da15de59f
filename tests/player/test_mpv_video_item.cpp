// Where the video item draws libmpv's picture in its window: inside the
// item's rectangle wherever the item stands, the rest of the window untouched.

#include "app/player/mpv_player.h"
#include "app/player/mpv_video_item.h"
#include "tests/support/test_main.h"

#include <QImage>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>

using namespace orvelle;

namespace {

bool isRed(QColor c) {
    return c.red() > 180 && c.green() < 80 && c.blue() < 80;
}

}  // namespace

class TestMpvVideoItem : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;

private slots:
    void initTestCase() {
        // A square picture, so that fitting it leaves bars on the long side.
        _clip = _dir.filePath(QStringLiteral("red.mp4"));
        const int rc = QProcess::execute(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-f", "lavfi", "-i",
                                                                    "color=c=red:s=240x240:d=20:r=25", "-c:v",
                                                                    "libx264", "-pix_fmt", "yuv420p", _clip});
        QCOMPARE(rc, 0);
    }

    void drawsInsideTheItem_data() {
        QTest::addColumn<QRect>("rect");
        QTest::newRow("whole window") << QRect(0, 0, 400, 300);
        QTest::newRow("below a bar") << QRect(0, 36, 400, 264);
        QTest::newRow("beside a panel") << QRect(0, 0, 260, 300);
        QTest::newRow("off the left and bottom edges") << QRect(60, 20, 240, 200);
    }

    void drawsInsideTheItem() {
        QFETCH(QRect, rect);
        QQuickWindow window;
        window.setColor(Qt::blue);
        window.resize(400, 300);
        auto* item = new MpvVideoItem(window.contentItem());
        item->setPosition(rect.topLeft());
        item->setSize(rect.size());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        MpvPlayer player;
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        item->setPlayer(&player);
        QTRY_VERIFY(player.renderReady());
        player.open(_clip, true);
        QTRY_VERIFY_WITH_TIMEOUT(item->hasFrame(), 10000);

        const QRect fitted = [&] {
            const int side = std::min(rect.width(), rect.height());
            return QRect(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
                         side);
        }();
        // The picture's middle and near its corners, inside the item.
        const QList<QPoint> inside{fitted.center(), fitted.topLeft() + QPoint(6, 6),
                                   fitted.bottomRight() - QPoint(6, 6)};
        QImage shot;
        const auto picturePlaced = [&] {
            shot = window.grabWindow();
            for (const QPoint& p : inside) {
                if (!isRed(shot.pixelColor(p)))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            picturePlaced(),
            qPrintable(QStringLiteral("at the middle %1").arg(shot.pixelColor(fitted.center()).name())),
            5000);
        // Outside the item nothing of the picture.
        for (int y = 2; y < 300; y += 6) {
            for (int x = 2; x < 400; x += 6) {
                if (!rect.adjusted(-1, -1, 1, 1).contains(x, y))
                    QVERIFY2(!isRed(shot.pixelColor(x, y)),
                             qPrintable(QStringLiteral("red at %1,%2").arg(x).arg(y)));
            }
        }
    }

    // libmpv hands each frame over when it is due, so its render call never
    // sleeps in the scene's render pass for the frame's display time (the
    // UI thread would stall behind it at its next frame).
    void frameComesWhenDue() {
        QQuickWindow window;
        window.resize(200, 150);
        auto* item = new MpvVideoItem(window.contentItem());
        item->setSize(QSizeF(200, 150));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MpvPlayer player;
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        item->setPlayer(&player);
        QTRY_VERIFY(player.renderReady());
        QTRY_COMPARE(
            player.propertyText(QStringLiteral("video-timing-offset")).value_or(QString()).toDouble(), 0.0);
    }
};

OV_TEST_GUI_MAIN(TestMpvVideoItem)
#include "test_mpv_video_item.moc"
