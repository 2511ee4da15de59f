// The libmpv player layer and its video item, on a generated clip.

#include "app/player/mpv_player.h"
#include "app/player/mpv_video_item.h"
#include "app/extraction/native_players.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QImage>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;

class TestMpvPlayer : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _clip;

private slots:
    void initTestCase() {
        _clip = _dir.filePath(QStringLiteral("red.mp4"));
        const int rc = QProcess::execute(
            QStringLiteral("ffmpeg"),
            {"-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=320x240:d=3:r=25", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-shortest", _clip});
        QCOMPARE(rc, 0);
    }

    void playsAndDrawsTheVideo() {
        QQuickWindow window;
        window.resize(400, 300);
        auto* item = new MpvVideoItem(window.contentItem());
        item->setSize(QSizeF(400, 300));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        MpvPlayer player;
        QCOMPARE(NativePlayers::liveCount(), 1);
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        item->setPlayer(&player);
        // Passes drawn before any media is loaded are no frame of it.
        QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
        for (int pass = 0; pass < 3; ++pass) {
            item->update();
            QVERIFY(swapped.wait(2000));
        }
        QVERIFY(!item->hasFrame());
        QSignalSpy loaded(&player, &MpvPlayer::fileLoaded);
        player.open(_clip, true);

        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0.5, 10000);
        QVERIFY(player.playing());
        QTRY_COMPARE(player.duration() > 2.9 && player.duration() < 3.2, true);
        QCOMPARE(player.width(), 320);
        QCOMPARE(player.height(), 240);
        QCOMPARE(loaded.count(), 1);

        int video = 0, audio = 0;
        for (const MpvTrack& t : player.tracks()) {
            video += t.type == QLatin1String("video");
            audio += t.type == QLatin1String("audio");
        }
        QCOMPARE(video, 1);
        QCOMPARE(audio, 1);

        QTRY_VERIFY_WITH_TIMEOUT(item->hasFrame(), 5000);
        const QImage shot = window.grabWindow();
        const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        QVERIFY2(centre.red() > 180 && centre.green() < 80 && centre.blue() < 80,
                 qPrintable(QStringLiteral("centre pixel %1").arg(centre.name())));

        player.pause();
        QTRY_VERIFY(!player.playing());
        player.seek(2.0);
        QTRY_VERIFY(std::abs(player.position() - 2.0) < 0.1);

        player.dispose();
        QVERIFY(player.isDisposed());
        QCOMPARE(NativePlayers::liveCount(), 0);
        player.seek(1.0);  // after disposal every command is ignored
        QTest::qWait(50);
    }

    void reportsAnUnreadableFile() {
        MpvPlayer player;
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        QSignalSpy errors(&player, &MpvPlayer::error);
        player.open(_dir.filePath(QStringLiteral("missing.mkv")), true);
        QTRY_COMPARE(errors.count(), 1);
    }

    void readsPropertiesWithoutWaiting_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("disposeFirst");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("set") << "title" << false << std::optional<QString>(QStringLiteral("Orvelle"));
        QTest::newRow("unknown") << "no-such-property" << false << std::optional<QString>();
        QTest::newRow("unavailable") << "video-format" << false << std::optional<QString>();
        QTest::newRow("player gone while asked") << "title" << true << std::optional<QString>();
    }

    void readsPropertiesWithoutWaiting() {
        QFETCH(QString, name);
        QFETCH(bool, disposeFirst);
        QFETCH(std::optional<QString>, expected);
        MpvPlayer player;
        if (!disposeFirst)
            QCOMPARE(player.propertyText(name), expected);
        QCoro::Task<std::optional<QString>> reading = player.readPropertyText(name);
        if (disposeFirst)
            player.dispose();
        Settled<std::optional<QString>> read = settle(reading);
        QVERIFY(read.value.has_value());
        QCOMPARE(*read.value, expected);
    }

    void refusedPropertyThrows() {
        MpvPlayer player;
        QVERIFY_THROWS_EXCEPTION(MpvError, player.setPropertyText(QStringLiteral("no-such-property"), "1"));
    }
};

OV_TEST_GUI_MAIN(TestMpvPlayer)
#include "test_mpv_player.moc"
