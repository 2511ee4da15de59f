// The caption source of a local file in the whole program, end to end: the
// host's window and channels with App started in process as the host starts
// it, signed in by a token kept in a real Secret Service, against the fake
// Orvelle service. A generated spoken video with "talk.srt" beside it is
// opened; the docked panel's source button opens the picker, whose rows are
// clicked for real:
// - it offers the audio, the sidecar and the import (grab source-picker.png);
// - the audio goes back to the content id and is remembered;
// - the sidecar submits the file's cues to the track endpoint under its id;
// - the import, answered through the shell's Open dialog request, translates
//   a WebVTT file under an id of its own.
// In full screen T opens the subtitle sheet over the video (grab
// subtitle-sheet.png); closing it clears the screen's open flag.

#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/session_translation.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/open_dialog.h"
#include "app/translation/translation_session.h"
#include "tests/e2e/hosted_app.h"
#include "tests/e2e/signed_in_app.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>


using namespace orvelle;
using namespace orvelle::test;

namespace {

const QString kTarget = QStringLiteral("fr");
constexpr int kSeconds = 60;
const QString kSidecarPrefix = QStringLiteral("private-sidecar:");

void keep(QQuickWindow& window, const QString& name) {
    QVERIFY(QDir().mkpath(QStringLiteral(OV_E2E_ARTIFACT_DIR)));
    QVERIFY(window.grabWindow().save(QDir(QStringLiteral(OV_E2E_ARTIFACT_DIR)).filePath(name)));
}

TranslationSession* session(PlayerScreen& screen) {
    auto* translation = qobject_cast<SessionTranslation*>(screen.translation());
    return translation ? translation->session() : nullptr;
}

// The picker's choosable rows now on screen, top down, with their first line.
QList<std::pair<QString, QQuickItem*>> pickerRows(QQuickWindow& window) {
    QList<std::pair<QString, QQuickItem*>> rows;
    for (QQuickItem* row : findItems(window.contentItem(), QStringLiteral("sourceRow"))) {
        QQuickItem* label = findItem(row, QStringLiteral("sourceLabel"));
        if (label && shownInScene(row) && row->height() > 0)
            rows.append({label->property("text").toString(), row});
    }
    return rows;
}

QStringList labels(const QList<std::pair<QString, QQuickItem*>>& rows) {
    QStringList out;
    for (const auto& [label, row] : rows)
        out << label;
    return out;
}

QQuickItem* row(const QList<std::pair<QString, QQuickItem*>>& rows, const QString& label) {
    for (const auto& [text, item] : rows)
        if (text == label)
            return item;
    return nullptr;
}

}  // namespace

class TestE2eCaptionSources : public QObject {
    Q_OBJECT

    SpokenVideo _media;
    QString _vtt;

private slots:
    void initTestCase() {
        OV_E2E_PREPARE(haveSpeechTools(), "ffmpeg and espeak-ng are needed");
        QVERIFY(_media.make(QStringLiteral("talk.mp4"), "A talk with a subtitle file beside it.", kSeconds,
                                QStringLiteral("color=c=0x305030:size=320x180:rate=5")));
        QVERIFY(writeFile(_media.filePath(QStringLiteral("talk.srt")), kTrackSrt));
        QVERIFY(QDir().mkpath(_media.filePath(QStringLiteral("imports"))));
        _vtt = _media.filePath(QStringLiteral("imports/lines.vtt"));
        QVERIFY(writeFile(_vtt, "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nImported line\n\n"
                                "00:00:31.000 --> 00:00:33.000\nLater line\n"));
    }

    void pickerAndSheetOverALocalFile() {
        // ---- the service, and the token a past sign-in left in the keyring
        SignedInProgram app(QStringLiteral("tok-e2e-sources-7a20"));
        FakeJobService& jobs = app.jobs;

        // ---- the program, signed in, in Chinese, its target language chosen
        AppServices* services = app.startSignedIn({1280, 800}, kTarget);
        QVERIFY2(services, qPrintable(app.failure));
        QQuickWindow& window = app.window;
        OrvelleAppState* state = app.state();
        QVERIFY(state && state->shell());

        PlayerScreen* screen = app.openPlayer(_media.path);
        QVERIFY(screen);
        const auto disposeFirst = qScopeGuard([&app] { app.disposePlayers(); });
        QTRY_VERIFY_WITH_TIMEOUT(screen->sourcesSettled(), 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 20'000);
        // The sidecar is the default source.
        const QString sidecar = screen->mediaId().value_or(QString());
        QVERIFY2(sidecar.startsWith(kSidecarPrefix), qPrintable(sidecar));
        if (screen->playing())
            screen->playOrPause();
        QTRY_VERIFY(!screen->playing());

        // ---- the docked panel's source button opens the picker
        // The panel rebuilds its parts on every source change: each look finds them afresh.
        const auto sourceButton = [&]() -> QQuickItem* {
            QQuickItem* panel = findItem(window.contentItem(), QStringLiteral("desktopSubtitlePanel"));
            QQuickItem* button = panel ? findItem(panel, QStringLiteral("sourceButton")) : nullptr;
            return button && shownInScene(button) && button->width() > 0 && button->isEnabled() ? button : nullptr;
        };
        QTRY_VERIFY(sourceButton());
        const QString audio = UiText::audioRecognition();
        const QString side = UiText::sidecarSubtitles() + QStringLiteral(" · talk.srt");
        const QString import = UiText::importSubtitleFile();
        // The panel moves while it rebuilds after a choice: a click that
        // landed on nothing is given again.
        const auto openPicker = [&] {
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (!clickWhenStill(window, sourceButton))
                    return false;
                if (QTest::qWaitFor([&] { return pickerRows(window).size() == 3; }, 5'000)) {
                    QTest::qWait(400);  // the sheet's entry transition
                    return true;
                }
            }
            return false;
        };
        QVERIFY(openPicker());
        QCOMPARE(labels(pickerRows(window)), (QStringList{audio, side, import}));
        keep(window, QStringLiteral("source-picker.png"));

        // ---- the audio: back to the content id, remembered for every local file
        click(window, row(pickerRows(window), audio));
        QTRY_VERIFY_WITH_TIMEOUT(screen->mediaId() && !screen->mediaId()->startsWith(kSidecarPrefix), 10'000);
        QCOMPARE(screen->mediaId(), screen->baseMediaId());
        QCOMPARE(services->settings().sourcePreference(QStringLiteral("file")),
                 std::optional<RememberedSource>(RememberedSource::asr));
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && !session(*screen)->material(), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(pickerRows(window).isEmpty(), 5'000);

        // ---- the sidecar: its own id again, its cues sent to the track endpoint
        QVERIFY(openPicker());
        click(window, row(pickerRows(window), side));
        QTRY_COMPARE_WITH_TIMEOUT(screen->mediaId(), std::optional<QString>(sidecar), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(!jobs.submittedTrackCues(sidecar, 0).isEmpty(), 30'000);
        QCOMPARE(jobs.submittedTrackCues(sidecar, 0), (QStringList{"1-3 Hello from the track", "29-30 Across the boundary"}));
        QTRY_VERIFY_WITH_TIMEOUT(pickerRows(window).isEmpty(), 5'000);

        // ---- the import: the shell's Open dialog asks for .srt or .vtt, the answer is translated
        QSignalSpy asked(state->shell(), &DesktopShell::openDialogRequested);
        QVERIFY(openPicker());
        click(window, row(pickerRows(window), import));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 10'000);
        auto* request = asked.first().first().value<FilePickRequest*>();
        QVERIFY(request);
        QCOMPARE(request->nameFilters(), QStringList{QStringLiteral("*.srt *.vtt")});
        request->choose(QUrl::fromLocalFile(_vtt));
        QTRY_VERIFY_WITH_TIMEOUT(screen->mediaId() && *screen->mediaId() != sidecar, 10'000);
        const QString imported = *screen->mediaId();
        QVERIFY2(imported.startsWith(kSidecarPrefix), qPrintable(imported));
        QTRY_COMPARE_WITH_TIMEOUT(jobs.submittedTrackCues(imported, 0), QStringList{"1-3 Imported line"}, 30'000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateStateText(), QStringLiteral("on"), 10'000);
        QVERIFY(screen->captionSourceLabel().value_or(QString()).contains(QStringLiteral("lines.vtt")));

        // ---- in full screen T opens the subtitle sheet
        // Keys typed into the caption panel stay there: the focus goes back to the player, as a click beside the panel does.
        QQuickItem* keys = findItem(window.contentItem(), QStringLiteral("playerShortcuts"));
        QVERIFY(keys);
        keys->forceActiveFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(keys->hasActiveFocus());
        QTest::keyClick(&window, Qt::Key_F);
        QTRY_VERIFY_WITH_TIMEOUT(screen->fullscreen(), 10'000);
        QTest::keyClick(&window, Qt::Key_T);
        QTRY_VERIFY_WITH_TIMEOUT(screen->sheetOpen(), 10'000);
        QQuickItem* surface = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((surface = findItem(window.contentItem(), QStringLiteral("subtitleSheetSurface"))) &&
                                     shownInScene(surface) && surface->width() > 0,
                                 10'000);
        QTest::qWait(500);  // the slide in from the right
        keep(window, QStringLiteral("subtitle-sheet.png"));
        // The sheet hosts the caption panel with the same source (beside its surface, in the popup).
        QQuickItem* label = findItem(surface->parentItem(), QStringLiteral("sourceLabel"));
        QVERIFY(label);
        QVERIFY2(label->property("text").toString().contains(QStringLiteral("lines.vtt")),
                 qPrintable(label->property("text").toString()));
        // Escape closes the sheet and only the sheet.
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->sheetOpen(), 10'000);
        QVERIFY(screen->fullscreen());
        QCOMPARE(screen->translateStateText(), QStringLiteral("on"));
    }
};

OV_TEST_GUI_MAIN(TestE2eCaptionSources)
#include "test_e2e_caption_sources.moc"
