// The seek bar, the translate chip and the caption status in the whole
// program, signed in by a token kept in a real Secret Service, against the
// fake Orvelle service: a generated spoken video of six windows whose first
// two the service already holds done. Real pointer input through the X server
// (xdotool): the bar marks the held windows ready ahead of the thumb, a
// window being made pulses, hovering a held window tells its time and that
// its captions are ready, a click seeks on release and a drag previews and
// seeks once. While the controls are hidden and the side panel closed, the
// chip reads "translating" with a spinner until the window is ready; the
// status strip says what the window is doing meanwhile. Grabs (seek-*.png,
// translate-chip.png) are kept beside this directory's build files.

#include "app/captions/caption_status_strip.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/seek_bar.h"
#include "app/root/app_services.h"
#include "ov_protocol/byte_range_source.h"
#include "ov_protocol/media_identity.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/e2e/x_pointer.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kTarget = QStringLiteral("en");
constexpr int kSeconds = 180;  // six windows

bool near(double a, double b, double within) { return std::abs(a - b) < within; }

// The content id the player gives the file, so the service can hold its windows beforehand.
QString contentId(const QString& path) {
    auto opening = FileByteRangeSource::open(path);
    const auto source = settle(opening);
    if (!source.value || !*source.value)
        return {};
    auto computing = computeMediaIdentity(**source.value);
    const auto identity = settle(computing);
    auto closing = (*source.value)->close();
    settleVoid(closing);
    return identity.value ? identity.value->id : QString();
}

int brightness(QRgb p) { return qRed(p) + qGreen(p) + qBlue(p); }

}  // namespace

class TestE2eSeekBar : public QObject {
    Q_OBJECT

    SpokenVideo _media;

    void keep(QQuickWindow& window, const QString& name) {
        QVERIFY(QDir().mkpath(QStringLiteral(OV_E2E_ARTIFACT_DIR)));
        QVERIFY(window.grabWindow().save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath(name)));
    }

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(haveSpeechTools(), "ffmpeg and espeak-ng are needed");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is needed (scripts/install-deps installs it)");
        QVERIFY(_media.make(QStringLiteral("six windows.mp4"), "Every window of this video says a few words for the seek bar.", kSeconds,
                                QStringLiteral("color=c=0x203050:size=320x180:rate=5")));
    }

    void seekBarChipAndStatusTexts() {
        const QString mediaId = contentId(_media.path);
        QVERIFY(mediaId.startsWith(QLatin1String(kFingerprintIdPrefix)));

        // ---- the service: windows 0 and 1 done, every other job held until the test ends it
        SignedInProgram app(QStringLiteral("tok-e2e-seek-4c19"));
        FakeJobService& jobs = app.jobs;
        app.holdJobs(std::chrono::milliseconds(1000));
        for (const double start : {0.0, 30.0})
            jobs.addDoneWindow(mediaId, start, kTarget, {FakeJobService::generatedCue(start, kTarget)});

        // ---- the program, signed in, in Chinese, its target language chosen
        app.window.setPosition(0, 0);
        AppServices* services = app.startSignedIn({1280, 720}, kTarget);
        QVERIFY2(services, qPrintable(app.failure));
        QQuickWindow& window = app.window;
        QVERIFY(xdo({"windowfocus", "--sync", QString::number(window.winId())}));

        PlayerScreen* screen = app.openPlayer(_media.path);
        QVERIFY(screen);
        const auto disposeFirst = qScopeGuard([&app] { app.disposePlayers(); });
        QTRY_VERIFY_WITH_TIMEOUT(screen->opened(), 20'000);
        QVERIFY(near(screen->durationSeconds(), kSeconds, 1));
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 20'000);
        QCOMPARE(screen->mediaId(), std::optional(mediaId));

        // Every status text the caption strip shows, in order.
        CaptionStatusStrip* strip = screen->captionModel()->statusStrip();
        QStringList stripTexts;
        QObject::connect(strip, &CaptionStatusStrip::changed, strip, [&] {
            if (strip->shown() && (stripTexts.isEmpty() || stripTexts.last() != strip->text()))
                stripTexts << strip->text();
        });

        auto* bar = qobject_cast<SeekBar*>(findItem(window.contentItem(), QStringLiteral("seekBar")));
        QQuickItem* column = findItem(window.contentItem(), QStringLiteral("videoColumn"));
        QQuickItem* chip = findItem(window.contentItem(), QStringLiteral("translateChip"));
        QQuickItem* stripItem = findItem(window.contentItem(), QStringLiteral("captionStatusStrip"));
        QVERIFY(bar && column && chip && stripItem);
        const QPointF picture(column->width() / 2, column->height() * 0.4);
        // Where a time lies on the bar, on its track's line.
        const auto xAt = [&](double seconds) { return bar->width() * seconds / screen->durationSeconds(); };
        constexpr double trackLine = SeekBar::kHeight / 2 + 4;

        // ---- the held windows are marked ready; paused near the start, the thumb is behind them
        const SegmentMark held0{0, 30, true}, held1{30, 60, true};
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::count(screen->marks(), held0) == 1 &&
                                     std::ranges::count(screen->marks(), held1) == 1,
                                 30'000);
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());
        QVERIFY(pointAt(column, picture));
        QTRY_VERIFY(screen->controlsVisible() && shownInScene(bar));
        // Drawn as one bright span over both windows.
        QTRY_VERIFY(std::ranges::any_of(bar->spans(), [&](const SeekSpan& span) {
            return span.ready && span.from == 0 && near(span.to, 60 / screen->durationSeconds(), 1e-4);
        }));
        const double thumb = xAt(screen->position());
        QVERIFY2(thumb + 30 < xAt(40), qPrintable(QStringLiteral("the thumb at %1 s").arg(screen->position())));
        QTest::qWait(300);  // the controls' fade-in
        const QImage shot = window.grabWindow();
        keep(window, QStringLiteral("seek-bar.png"));
        const qreal dpr = shot.devicePixelRatio();
        const auto pixelAt = [&](const QImage& image, double seconds) {
            const QPointF at = bar->mapToScene(QPointF(xAt(seconds), trackLine)) * dpr;
            return image.pixel(at.toPoint());
        };
        const int ready = brightness(pixelAt(shot, 40));
        const int bare = brightness(pixelAt(shot, 150));
        QVERIFY2(ready > bare + 60, qPrintable(QStringLiteral("ready %1, bare track %2").arg(ready).arg(bare)));

        // ---- the real pointer over a held window: its time and "captions ready"
        QVERIFY(pointAt(bar, QPointF(xAt(45), bar->height() / 2)));
        QQuickItem* bubble = findItem(bar, QStringLiteral("seekHoverBubble"));
        QQuickItem* hoverText = findItem(bar, QStringLiteral("seekHoverText"));
        QVERIFY(bubble && hoverText);
        QTRY_VERIFY(bar->hoverShown() && shownInScene(bubble));
        QVERIFY(near(bar->hoverSeconds(), 45, 0.5));
        const QString hovered = hoverText->property("text").toString();
        const QRegularExpressionMatch time =
            QRegularExpression(QStringLiteral("^(\\d\\d):(\\d\\d) · 字幕已就绪$")).match(hovered);
        QVERIFY2(time.hasMatch(), qPrintable(hovered));
        QVERIFY(near(time.captured(1).toInt() * 60 + time.captured(2).toInt(), 45, 1.1));
        QCOMPARE(hovered, screen->seekHoverLabel(bar->hoverSeconds()));
        keep(window, QStringLiteral("seek-hover.png"));

        // ---- a click into window 2: a preview while pressed, one seek on release
        QSignalSpy seeks(bar, &SeekBar::seekRequested);
        const double before = screen->position();
        QVERIFY(pointAt(bar, QPointF(xAt(75), bar->height() / 2)));
        QVERIFY(xdo({"mousedown", "1"}));
        QTRY_VERIFY(bar->dragging() && screen->dragTarget().has_value());
        QVERIFY(near(*screen->dragTarget(), 75, 0.5));
        QVERIFY(!bubble->isVisible());  // no hover bubble while pressed
        QTest::qWait(300);
        QVERIFY(near(screen->position(), before, 0.05));
        QCOMPARE(seeks.count(), 0);
        QVERIFY(xdo({"mouseup", "1"}));
        QTRY_COMPARE(seeks.count(), 1);
        const double clicked = seeks.first().first().toDouble();
        QVERIFY(near(clicked, 75, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(near(screen->position(), clicked, 0.3), 10'000);
        QVERIFY(!bar->dragging() && !screen->dragTarget());

        // ---- a drag back to the window's start: previews follow, one seek at the end
        QVERIFY(xdo({"mousedown", "1"}));
        QTRY_VERIFY(bar->dragging());
        for (const double to : {70.0, 66.0, 62.0}) {
            QVERIFY(pointAt(bar, QPointF(xAt(to), bar->height() / 2)));
            QTRY_VERIFY(screen->dragTarget() && near(*screen->dragTarget(), to, 0.5));
            // The feedback bubble adds the target window's status: being made, or not yet.
            QVERIFY(screen->bubbleVisible());
            QVERIFY2(screen->bubbleDetail() == QStringLiteral("正在生成字幕…") ||
                         screen->bubbleDetail() == QStringLiteral("字幕尚未生成"),
                     qPrintable(screen->bubbleDetail()));
        }
        QVERIFY(near(screen->position(), clicked, 0.3));
        QCOMPARE(seeks.count(), 1);
        QVERIFY(xdo({"mouseup", "1"}));
        QTRY_COMPARE(seeks.count(), 2);
        const double dragged = seeks.last().first().toDouble();
        QVERIFY(near(dragged, 62, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(near(screen->position(), dragged, 0.3), 10'000);
        QTest::qWait(300);
        QCOMPARE(seeks.count(), 2);

        // ---- window 2 is being made: its span pulses
        const SegmentMark making{60, 90, false};
        QTRY_VERIFY_WITH_TIMEOUT(std::ranges::count(screen->marks(), making) == 1, 20'000);
        QVERIFY(pointAt(column, picture));
        QTRY_VERIFY(!bar->hovering() && bar->pulsing());
        QVERIFY(screen->animationsEnabled());
        QVERIFY(xAt(80) > xAt(screen->position()) + 30);
        // The pulse goes forth and back in 1600 ms each way: two grabs 800 ms
        // apart can only match where they straddle a turn, so of three grabs
        // in a row at least one pair differs.
        QList<int> pulse;
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                QTest::qWait(800);
            pulse << brightness(pixelAt(window.grabWindow(), 80));
        }
        keep(window, QStringLiteral("seek-pending.png"));
        QVERIFY2(std::abs(pulse[1] - pulse[0]) > 6 || std::abs(pulse[2] - pulse[1]) > 6,
                 qPrintable(QStringLiteral("the pending span at %1, %2, %3").arg(pulse[0]).arg(pulse[1]).arg(pulse[2])));
        // The grabs saw the window while it was still being made.
        QVERIFY(std::ranges::count(screen->marks(), making) == 1);

        // ---- playing on in window 2: the controls hide; the side panel keeps the chip and strip away
        screen->playOrPause();
        QTRY_VERIFY(screen->playing());
        QVERIFY(pointAt(column, picture + QPointF(12, 12)));  // the hide delay starts over
        QVERIFY(screen->page()->panelShown());
        QTRY_VERIFY_WITH_TIMEOUT(!screen->controlsVisible(), 10'000);
        QVERIFY(screen->currentWindowPhase() != WindowPhase::ready);
        // Hidden with the controls, the pending span holds still (each step
        // of the pulse would redraw the whole window for nothing).
        QVERIFY(std::ranges::any_of(bar->spans(), [](const SeekSpan& s) { return !s.ready; }));
        QVERIFY(!bar->pulsing());
        QVERIFY(!chip->isVisible());
        QVERIFY(!strip->shown() && !shownInScene(stripItem));
        screen->page()->toggleDesktopPanel();
        QTRY_VERIFY(!screen->page()->panelShown());
        QTRY_VERIFY_WITH_TIMEOUT(!screen->controlsVisible(), 10'000);

        // ---- the chip reads "translating" with a spinner; the strip says what the window does
        QTRY_VERIFY_WITH_TIMEOUT(shownInScene(chip), 5'000);
        QQuickItem* chipLabel = findItem(chip, QStringLiteral("chipLabel"));
        QQuickItem* spinner = findItem(chip, QStringLiteral("chipSpinner"));
        QVERIFY(chipLabel && spinner);
        QCOMPARE(chipLabel->property("text").toString(), QStringLiteral("翻译中"));
        QVERIFY(shownInScene(spinner) && spinner->property("running").toBool());
        QCOMPARE(chip->y(), 12.0);
        QCOMPARE(chip->parentItem()->width() - chip->x() - chip->width(), 16.0);
        const QStringList working{QStringLiteral("正在翻译当前片段…"), QStringLiteral("正在提取当前片段音频…"),
                                  QStringLiteral("正在上传音频…"), QStringLiteral("正在识别并翻译…")};
        QTRY_VERIFY(strip->shown() && shownInScene(stripItem));
        QVERIFY2(working.contains(strip->text()), qPrintable(strip->text()));
        // Once the controls have faded out, the spinner is drawn: light ink on the dark pill.
        QQuickItem* controls = findItem(window.contentItem(), QStringLiteral("playerControls"));
        QVERIFY(controls);
        QTRY_COMPARE(controls->opacity(), 0.0);
        const QImage chipShot = window.grabWindow();
        keep(window, QStringLiteral("translate-chip.png"));
        const QRect spun = (spinner->mapRectToScene(QRectF(0, 0, spinner->width(), spinner->height())).toRect());
        int ink = 0;
        for (int y = spun.top(); y <= spun.bottom(); ++y)
            for (int x = spun.left(); x <= spun.right(); ++x)
                ink += brightness(chipShot.pixel(QPointF(QPointF(x, y) * chipShot.devicePixelRatio()).toPoint())) > 450;
        QVERIFY2(ink >= 4, qPrintable(QStringLiteral("%1 light pixels in the spinner").arg(ink)));
        // Paused by the program (the controls stay hidden), so the playhead stays in window 2.
        screen->pauseByApp();
        QTRY_VERIFY(!screen->playing());
        QVERIFY(screen->position() < 88);
        QVERIFY(!screen->controlsVisible() && shownInScene(chip));

        // The audio goes up and the service works on it: the strip says so, the chip stays.
        QTRY_VERIFY_WITH_TIMEOUT(jobs.windowJob(mediaId, 60, kTarget).has_value(), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(strip->text(), QStringLiteral("正在识别并翻译…"), 10'000);
        QVERIFY(shownInScene(chip));
        QCOMPARE(chipLabel->property("text").toString(), QStringLiteral("翻译中"));

        // ---- the window turns ready: the chip goes, the strip gives way to the caption
        const Cue cue{60, 90, QStringLiteral("Window two, ready"), QStringLiteral("Spoken at 60")};
        jobs.completeJob(*jobs.windowJob(mediaId, 60, kTarget), {cue});
        QTRY_VERIFY_WITH_TIMEOUT(screen->currentWindowPhase() == WindowPhase::ready, 20'000);
        QTRY_VERIFY(!chip->isVisible());
        QTRY_VERIFY(!strip->shown() && !shownInScene(stripItem));
        QTRY_COMPARE_WITH_TIMEOUT(screen->cueText(), cue.text, 10'000);
        QVERIFY(!screen->controlsVisible());
        QVERIFY(std::ranges::count(screen->marks(), SegmentMark{60, 90, true}) == 1);

        // What the strip said along the way: only the working texts, in the window's order.
        QVERIFY(!stripTexts.isEmpty());
        qsizetype last = -1;
        for (const QString& text : stripTexts) {
            const qsizetype at = working.indexOf(text);
            QVERIFY2(at >= 0, qPrintable(text));
            QVERIFY2(at >= last, qPrintable(stripTexts.join(QStringLiteral(" → "))));
            last = at;
        }
        QCOMPARE(stripTexts.last(), QStringLiteral("正在识别并翻译…"));
    }
};

OV_TEST_GUI_MAIN(TestE2eSeekBar)
#include "test_e2e_seek_bar.moc"
