// The desktop shell in the real App under a real host: files the host queued,
// drops and the Open dialog open the player; the library page lists the
// stored library, opens its cards and falls back to the drop zone; the page's
// layout, Open dialog decisions and tasks section through its model.

#include "app/auth/auth_service.h"
#include "app/core/desktop_window.h"
#include "app/core/dev_config.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/library.h"
#include "app/core/tabs/tabs_model.h"
#include "app/player/player_screen.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/shell/desktop_library.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/release_service.h"
#include "app/translation/whole_video_runs.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <qcorosignal.h>
#include <qcorotimer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using orvelle::test::findItem;
using orvelle::test::findItems;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

bool makeClip(const QString& path, int seconds) {
    const QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              QStringLiteral("color=c=blue:s=320x240:d=%1:r=25").arg(seconds),
                              "-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-shortest", "-f", "mp4", path};
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0;
}

// The stored library: three web items (the newest of all), the clip with a
// resume point, and 29 older local files without a known duration; the two
// newest of them have names and a folder that read as markup.
void writeLibraryFixture(const QString& clip) {
    const qint64 base = 1'700'000'000'000'000;
    ordered_json list = ordered_json::array();
    for (int i = 0; i < 3; ++i) {
        list.push_back({{"key", "https://videos.example/watch/" + std::to_string(i)},
                        {"kind", "web"},
                        {"title", "Web video " + std::to_string(i)},
                        {"pageUrl", "https://videos.example/watch/" + std::to_string(i)},
                        {"positionMs", 5000},
                        {"durationMs", 60000},
                        {"updatedAt", base + 1000 + i}});
    }
    list.push_back({{"key", clip.toStdString()},
                    {"kind", "local"},
                    {"title", "Clip A"},
                    {"pageUrl", nullptr},
                    {"positionMs", 12000},
                    {"durationMs", 30000},
                    {"updatedAt", base + 500}});
    for (int i = 1; i <= 29; ++i) {
        std::string key = "/media/shows/episode-" + std::to_string(i) + ".mkv";
        std::string title = "Episode " + std::to_string(i);
        if (i == 29)
            key = "/media/<u>Shows/<b>Holiday.mkv", title = "<b>Holiday.mkv";
        if (i == 28)
            key = "/media/shows/Tom &lt; Jerry.mkv", title = "Tom &lt; Jerry.mkv";
        list.push_back({{"key", key},
                        {"kind", "local"},
                        {"title", title},
                        {"pageUrl", nullptr},
                        {"positionMs", 0},
                        {"durationMs", 0},
                        {"updatedAt", base + i}});
    }
    QFile file(QDir(applicationSupportDir()).filePath(QStringLiteral("library.json")));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the library fixture");
    file.write(QByteArray::fromStdString(list.dump()));
}

// A page address, not a file location.
QUrl webAddress() { return QUrl(QStringLiteral("https://videos.example/clip.mp4")); }

// An Open dialog that answers after a short while, as a person would.
FilePicker answering(std::optional<QUrl> answer, int* calls = nullptr) {
    return [answer, calls]() -> QCoro::Task<std::optional<QUrl>> {
        if (calls)
            ++*calls;
        co_await QCoro::sleepFor(20ms);
        co_return answer;
    };
}

FilePicker failing() {
    return []() -> QCoro::Task<std::optional<QUrl>> {
        co_await QCoro::sleepFor(5ms);
        throw std::runtime_error("the dialog broke");
    };
}

}  // namespace

class TestShellPage : public QObject {
    Q_OBJECT

    QTemporaryDir _media;
    QString _clipA;  // 30 s, in the folder "Holiday"
    QString _clipB;  // 3 s
    QString _movie;  // a video without an extension
    std::unique_ptr<HostDefaults> _defaults;
    std::unique_ptr<QQuickWindow> _window;
    std::unique_ptr<MainWindow> _host;
    std::unique_ptr<ChannelHub> _hub;
    OrvelleAppState* _state = nullptr;

    DesktopShell* shell() const { return _state ? _state->shell() : nullptr; }
    TabsModel& tabs() const { return *_state->tabs(); }
    QList<QQuickItem*> items(const QString& name) const { return findItems(_window->contentItem(), name); }

    // The player views on screen and the screen each shows.
    QList<PlayerScreen*> shownPlayers() const {
        QList<PlayerScreen*> out;
        for (QQuickItem* view : items(QStringLiteral("playerView")))
            out << view->property("screen").value<PlayerScreen*>();
        return out;
    }

    bool showsPlayerFor(const QString& path) const {
        const QList<PlayerScreen*> players = shownPlayers();
        return players.size() == 1 && players.first() && players.first() == shell()->player() &&
               players.first()->source().location == path && items(QStringLiteral("libraryPage")).isEmpty();
    }

    void click(QQuickItem* item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        // A move to where the pointer already is does not count as one.
        QTest::mouseMove(_window.get(), QPoint(1, 1));
        QTest::mouseMove(_window.get(), centre.toPoint());
        QTest::mouseClick(_window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // A library page model of the running App, outside any view.
    std::unique_ptr<DesktopLibrary> page(FilePicker picker, QStringList* opened, QStringList* snacks) {
        return std::make_unique<DesktopLibrary>(
            *_state->services(),
            [opened](const QString& path, const QString& via) { *opened << via + QLatin1Char(':') + path; },
            std::move(picker), [snacks](const QString& text) { *snacks << text; });
    }

private slots:
    void initTestCase() {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        QVERIFY(QDir(_media.path()).mkpath(QStringLiteral("Holiday")));
        _clipA = _media.filePath(QStringLiteral("Holiday/clip-a.mp4"));
        _clipB = _media.filePath(QStringLiteral("clip-b.mp4"));
        _movie = _media.filePath(QStringLiteral("movie"));
        QVERIFY(makeClip(_clipA, 30));
        QVERIFY(makeClip(_clipB, 3));
        QVERIFY(makeClip(_movie, 3));
        writeLibraryFixture(_clipA);

        // The host program's part: the window, both channels, and the file it
        // was started with, queued until App is ready.
        _window = std::make_unique<QQuickWindow>();
        _defaults = std::make_unique<HostDefaults>(_media.filePath(QStringLiteral("host-defaults.json")));
        _host = std::make_unique<MainWindow>(_window.get(), _defaults.get());
        _hub = std::make_unique<ChannelHub>();
        _host->attach(&_hub->hostSide());
        _host->openFiles({_clipA});
        QCOMPARE(orvelle_app_start(_window.get(), &_hub->appSide()), 0);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        _state = _window->findChild<OrvelleAppState*>();
        QVERIFY(_state);
        QTRY_VERIFY_WITH_TIMEOUT(shell() != nullptr, 10000);
        QTRY_VERIFY(findItem(_window->contentItem(), QStringLiteral("desktopShell")));
    }

    void cleanupTestCase() {
        // App's items belong to the window; the window goes before the host's pieces.
        _window.reset();
        _host.reset();
        _hub.reset();
    }

    // `orvelle clip-a.mp4`: the host queued the file, App's "ready" took it.
    void hostQueueOpensThePlayer() {
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_clipA), 10000);
        QCOMPARE(tabs().current().localPath, std::optional<QString>(_clipA));
        QCOMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("system_open")));
        QCOMPARE(shell()->contentKey(), QStringLiteral("local-%1-%2").arg(tabs().current().id).arg(_clipA));
        QVERIFY(!_host->pendingOpens().contains(_clipA));
        // Noted as a recent document with the host, whose list App reads back.
        QTRY_VERIFY(DesktopWindowState::instance().recentDocuments().contains(_clipA));
        // The stored resume point of the clip.
        PlayerScreen* player = shell()->player();
        QTRY_VERIFY_WITH_TIMEOUT(player->resumeAt().has_value(), 15000);
        QVERIFY(std::abs(player->resumeAt()->count() - 12000) < 200);
    }

    // Leaving the player shows the library page with the stored items.
    void libraryPageListsTheStoredItems() {
        QPointer<PlayerScreen> player = shell()->player();
        player->backToLibrary();
        QTRY_VERIFY(!items(QStringLiteral("libraryPage")).isEmpty());
        QVERIFY(shownPlayers().isEmpty());
        QCOMPARE(tabs().current().kind, TabKind::start);
        QTRY_VERIFY(!player);

        // 30 local items give the 24 newest; web items never show.
        QTRY_COMPARE(items(QStringLiteral("libraryCard")).size(), 24);
        QStringList titles;
        for (QQuickItem* card : items(QStringLiteral("libraryCard")))
            titles << card->property("title").toString();
        QCOMPARE(items(QStringLiteral("libraryCard")).first()->property("key").toString(), _clipA);
        QVERIFY(!titles.join(QLatin1Char(',')).contains(QStringLiteral("Web")));
        QVERIFY(titles.contains(QStringLiteral("Episode 7")));
        QVERIFY(!titles.contains(QStringLiteral("Episode 6")));
        // Folder, then where it stopped over how long it is.
        QQuickItem* first = items(QStringLiteral("libraryCard")).first();
        const QString detail = first->property("detail").toString();
        QVERIFY2(detail.startsWith(QStringLiteral("Holiday · 00:1")) && detail.endsWith(QStringLiteral(" / 00:30")),
                 qPrintable(detail));
        QVERIFY(findItem(first, QStringLiteral("cardProgress"))->isVisible());
        // Items without a known duration: no progress bar, the folder only.
        QQuickItem* last = items(QStringLiteral("libraryCard")).last();
        QCOMPARE(last->property("detail").toString(), QStringLiteral("shows"));
        QVERIFY(!findItem(last, QStringLiteral("cardProgress"))->isVisible());
        QVERIFY(findItem(_window->contentItem(), QStringLiteral("dropBanner")));

        // What the page looks like.
        QTest::qWait(200);
        const QImage shot = _window->grabWindow();
        QVERIFY(!shot.isNull());
        const QString png = QStringLiteral(OV_SHELL_PAGE_OUT "/library-page.png");
        QVERIFY(shot.save(png));
        qInfo().noquote() << "library page screenshot:" << png;
    }

    // Names from outside (file and folder names, also in the card's tool tip)
    // show as they are: no visible text item that shows them reads markup.
    void outsideNamesShowAsPlainText() {
        QQuickItem* named = nullptr;
        for (QQuickItem* card : items(QStringLiteral("libraryCard")))
            if (card->property("title").toString() == QLatin1String("<b>Holiday.mkv"))
                named = card;
        QVERIFY(named);
        // The tool tip shows the key while the pointer rests on the card.
        const QPoint over = named->mapToScene(QPointF(named->width() / 2, named->height() / 4)).toPoint();
        QTest::mouseMove(_window.get(), QPoint(1, 1));
        QTest::mouseMove(_window.get(), over);
        const QStringList outside = {QStringLiteral("<b>Holiday"), QStringLiteral("&lt;"),
                                     QStringLiteral("<u>Shows")};
        QStringList shown;
        QStringList marked;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (!item->isVisible())
                return;
            const QMetaObject* meta = item->metaObject();
            if (meta->indexOfProperty("textFormat") >= 0 && meta->indexOfProperty("text") >= 0) {
                const QString text = item->property("text").toString();
                const bool fromOutside = std::any_of(
                    outside.begin(), outside.end(), [&](const QString& part) { return text.contains(part); });
                if (fromOutside) {
                    shown << text;
                    // Text.PlainText is 0; AutoText, RichText, StyledText and
                    // MarkdownText all read markup.
                    if (item->property("textFormat").toInt() != 0)
                        marked << QString::fromLatin1(meta->className()) + QLatin1Char(' ') + text;
                }
            }
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        QTRY_VERIFY_WITH_TIMEOUT((shown.clear(), marked.clear(), walk(_window->contentItem()),
                                  shown.contains(QStringLiteral("/media/<u>Shows/<b>Holiday.mkv"))),
                                 5000);
        QVERIFY2(marked.isEmpty(), qPrintable(marked.join(QStringLiteral(" | "))));
        // Both titles and the folder's second line are among what was looked at.
        QVERIFY2(shown.contains(QStringLiteral("<b>Holiday.mkv")) &&
                     shown.contains(QStringLiteral("Tom &lt; Jerry.mkv")),
                 qPrintable(shown.join(QStringLiteral(" | "))));
        QVERIFY2(std::any_of(shown.begin(), shown.end(),
                             [](const QString& t) { return t.startsWith(QStringLiteral("<u>Shows")); }),
                 qPrintable(shown.join(QStringLiteral(" | "))));
        QTest::mouseMove(_window.get(), QPoint(1, 1));
    }

    // A card opens its file with "library" and the player resumes it.
    void cardOpensWithLibrary() {
        QQuickItem* card = items(QStringLiteral("libraryCard")).first();
        QCOMPARE(card->property("key").toString(), _clipA);
        click(card);
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_clipA), 5000);
        QCOMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("library")));
        QTRY_VERIFY_WITH_TIMEOUT(shell()->player()->resumeAt().has_value(), 15000);
    }

    // A drop replaces the player; the path already shown keeps it.
    void dropReplacesThePlayer() {
        QPointer<PlayerScreen> before = shell()->player();
        _host->dropFiles({_clipB});
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_clipB), 5000);
        QCOMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("drop")));
        QTRY_VERIFY(!before);

        QPointer<PlayerScreen> kept = shell()->player();
        _host->openFiles({_clipB});
        QTRY_COMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("system_open")));
        QTest::qWait(50);
        QCOMPARE(shell()->player(), kept.data());
        QVERIFY(kept && !kept->disposed());
        QVERIFY(showsPlayerFor(_clipB));
    }

    // The Open dialog, through its model and through the view's own dialog.
    void openDialogOpensWithPicker() {
        shell()->setFilePicker(answering(QUrl::fromLocalFile(_movie)));
        shell()->pickLocal();
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_movie), 5000);
        QCOMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("picker")));

        // The shell's own dialog: the view takes the request and its answer opens the file.
        shell()->setFilePicker({});
        QSignalSpy requests(shell(), &DesktopShell::openDialogRequested);
        shell()->pickLocal();
        QCOMPARE(requests.size(), 1);
        auto* request = requests.first().first().value<FilePickRequest*>();
        QVERIFY(request && request->taken());
        QQuickItem* shellView = findItem(_window->contentItem(), QStringLiteral("desktopShell"));
        QPointer<QObject> dialog = shellView->findChild<QObject*>(QStringLiteral("openFileDialog"));
        QVERIFY(dialog && dialog->property("visible").toBool());
        request->choose(QUrl::fromLocalFile(_clipB));
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_clipB), 5000);
        QTRY_VERIFY(!dialog);
        QCOMPARE(tabs().current().via, std::optional<QString>(QStringLiteral("picker")));
        shell()->player()->backToLibrary();
        QTRY_VERIFY(!items(QStringLiteral("libraryPage")).isEmpty());
    }

    // The sidebar of the page on screen follows the window's width.
    void sidebarFollowsTheWindow() {
        QQuickItem* sidebar = findItem(_window->contentItem(), QStringLiteral("librarySidebar"));
        QVERIFY(sidebar);
        _window->resize(900, 600);
        QTRY_COMPARE(sidebar->width(), 232.0);
        _window->resize(700, 600);
        // Compact, and under the menu bar the page leaves no title-bar room.
        QCOMPARE(DesktopWindowState::instance().titlebarInset(), 0);
        QTRY_COMPARE(sidebar->width(), 64.0);
        _window->resize(1000, 640);
        QTRY_COMPARE(sidebar->width(), 232.0);
    }

    // Removing the last card turns the section into the empty drop zone.
    void removingTheLastCardShowsTheDropZone() {
        Library& library = _state->services()->library();
        const QList<LibraryItem> all = library.recent();
        for (const LibraryItem& item : all) {
            if (item.key != _clipA)
                library.remove(item.key);
        }
        QTRY_COMPARE(items(QStringLiteral("libraryCard")).size(), 1);
        QVERIFY(!findItem(_window->contentItem(), QStringLiteral("emptyDropZone")));
        QQuickItem* card = items(QStringLiteral("libraryCard")).first();
        QQuickItem* remove = findItem(card, QStringLiteral("cardRemove"));
        QVERIFY(remove);
        // The close button shows while the pointer is over the card.
        QVERIFY(!remove->isVisible());
        const QPointF centre = card->mapToScene(QPointF(card->width() / 2, card->height() / 2));
        QTest::mouseMove(_window.get(), QPoint(2, 2));
        QTest::mouseMove(_window.get(), centre.toPoint());
        QTRY_VERIFY(remove->isVisible());
        click(remove);
        QTRY_VERIFY(findItem(_window->contentItem(), QStringLiteral("emptyDropZone")));
        QVERIFY(items(QStringLiteral("libraryCard")).isEmpty());
        QVERIFY(!library.find(_clipA));
    }

    void pageLayout_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("topInset");
        QTest::addColumn<double>("sectionHeight");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<double>("sidebar");
        QTest::addColumn<double>("dropZone");
        QTest::newRow("759 windowed") << 759.0 << 28.0 << 500.0 << true << 80.0 << 300.0;
        QTest::newRow("759 native full screen") << 759.0 << 0.0 << 200.0 << true << 64.0 << 168.0;
        QTest::newRow("760 windowed") << 760.0 << 28.0 << 200.0 << false << 232.0 << 144.0;
        QTest::newRow("760 native full screen") << 760.0 << 0.0 << 20.0 << false << 232.0 << 0.0;
    }

    void pageLayout() {
        QFETCH(double, width);
        QFETCH(double, topInset);
        QFETCH(double, sectionHeight);
        QStringList opened, snacks;
        auto lib = page(answering(std::nullopt), &opened, &snacks);
        lib->setAvailableWidth(width);
        lib->setTopInset(topInset);
        lib->setSectionHeight(sectionHeight);
        QTEST(lib->compact(), "compact");
        QTEST(lib->sidebarWidth(), "sidebar");
        QTEST(lib->dropZoneMinHeight(), "dropZone");
        QCOMPARE(lib->sidebarTop(), topInset + (lib->compact() ? 12 : 18));
    }

    void cardDetail_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<QString>("detail");
        QTest::newRow("folder and times") << "/m/Trips/a.mkv" << qint64(65000) << qint64(3725000)
                                          << "Trips · 01:05 / 1:02:05";
        QTest::newRow("no duration: folder only") << "/m/Trips/a.mkv" << qint64(65000) << qint64(0) << "Trips";
        QTest::newRow("no folder, no duration") << "a.mkv" << qint64(0) << qint64(0) << "";
        QTest::newRow("a UUID folder is no name") << "/x/0E984725-C51C-4BF4-9960-E1C80E27ABA0/a.mp4" << qint64(0)
                                                  << qint64(9000) << "00:00 / 00:09";
    }

    void cardDetail() {
        QFETCH(QString, key);
        QFETCH(qint64, position);
        QFETCH(qint64, duration);
        LibraryItem item;
        item.key = key;
        item.positionMs = position;
        item.durationMs = duration;
        QTEST(LibraryCardsModel::detailLine(item), "detail");
    }

    // The page's pick action: what the dialog answers decides what happens.
    void pickDecisions_data() {
        QTest::addColumn<int>("answer");  // 0 a file, 1 nothing, 2 a web address, 3 the dialog fails
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("snack");
        QTest::newRow("known non-media") << 0 << "notes.PDF" << "" << UiText::pickNotMediaFile();
        QTest::newRow("no extension opens") << 0 << "movie" << "picker:movie" << "";
        QTest::newRow("video opens") << 0 << "trip.MKV" << "picker:trip.MKV" << "";
        QTest::newRow("nothing chosen") << 1 << "" << "" << "";
        QTest::newRow("not a file location") << 2 << "" << "" << "";
        QTest::newRow("dialog failure") << 3 << "" << "" << UiText::pickFileFailed();
    }

    void pickDecisions() {
        QFETCH(int, answer);
        QFETCH(QString, name);
        QFETCH(QString, opened);
        QFETCH(QString, snack);
        const QString dir = _media.filePath(QStringLiteral("picked"));
        const QString path = dir + QLatin1Char('/') + name;
        FilePicker picker = answer == 0   ? answering(QUrl::fromLocalFile(path))
                            : answer == 1 ? answering(std::nullopt)
                            : answer == 2 ? answering(webAddress())
                                          : failing();
        QStringList opens, snacks;
        auto lib = page(picker, &opens, &snacks);
        lib->pick();
        QVERIFY(lib->picking());
        QTRY_VERIFY(!lib->picking());
        QCOMPARE(opens, opened.isEmpty() ? QStringList() : QStringList{QString(opened).replace(name, path)});
        QCOMPARE(snacks, snack.isEmpty() ? QStringList() : QStringList{snack});
    }

    // A second press while the dialog shows opens no second dialog.
    void pickIsGuarded() {
        int calls = 0;
        QStringList opens, snacks;
        auto lib = page(answering(QUrl::fromLocalFile(_clipB), &calls), &opens, &snacks);
        lib->pick();
        lib->pick();
        QTRY_VERIFY(!lib->picking());
        QCOMPARE(calls, 1);
        QCOMPARE(opens, QStringList{QStringLiteral("picker:") + _clipB});
        // The page gone while the dialog shows: the choice is dropped.
        lib->pick();
        lib.reset();
        QTest::qWait(60);
        QCOMPARE(opens.size(), 1);
    }

    void taskRows_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("pauseRequested");
        QTest::addColumn<bool>("inFlight");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("action");
        // 95 s: four windows, one of them prepared.
        QTest::newRow("running") << int(WholeVideoState::running) << false << true
                                 << "整片 25% · 已完成 1/4 段" << "pause";
        QTest::newRow("pause pending") << int(WholeVideoState::running) << true << true
                                       << "整片 25% · 做完这一段后暂停" << "";
        QTest::newRow("paused") << int(WholeVideoState::paused) << true << false << "整片 25% · 已完成 1/4 段"
                                << "resume";
        QTest::newRow("stopped") << int(WholeVideoState::stopped) << false << false << "提前翻译已停止" << "";
        QTest::newRow("done") << int(WholeVideoState::done) << false << false << "整片字幕已翻译完成" << "";
    }

    void taskRows() {
        QFETCH(int, state);
        QFETCH(bool, pauseRequested);
        QFETCH(bool, inFlight);
        WholeVideoProgress progress;
        progress.state = WholeVideoState(state);
        progress.durationSeconds = 95;
        progress.doneWindows = 1;
        progress.pauseRequested = pauseRequested;
        progress.windowInFlight = inFlight;
        // The texts in their source form.
        const QString locale = currentUiLocale();
        setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("en"));
        const QString status = LibraryTasksModel::statusLine(progress);
        setUiLocale(locale, QStringLiteral("en"));
        QTEST(status, "status");
        QTEST(LibraryTasksModel::action(progress), "action");
        QCOMPARE(LibraryTasksModel::share(progress), 0.25);
    }

    // The tasks section: a paused run resumes and rebuilds; the page rebuilds
    // every second while the tasks section is shown or runs are listed.
    void tasksSectionRefreshes() {
        QStringList opens, snacks;
        auto lib = page(answering(std::nullopt), &opens, &snacks);
        lib->refreshTimer().setInterval(10ms);
        int before = lib->rebuilds();
        QTest::qWait(80);
        QCOMPARE(lib->rebuilds(), before);  // library section, no runs: no rebuild

        lib->showSection(QStringLiteral("tasks"));
        QCOMPARE(lib->section(), QStringLiteral("tasks"));
        QCOMPARE(lib->tasks()->rowCount(), 0);
        before = lib->rebuilds();
        QTRY_VERIFY(lib->rebuilds() >= before + 3);

        int resumed = 0;
        WholeVideoProgress paused;
        paused.state = WholeVideoState::paused;
        paused.durationSeconds = 95;
        WholeVideoProgress running = paused;
        running.state = WholeVideoState::running;
        lib->setTaskRuns([&] {
            return QList<LibraryTaskRun>{{QStringLiteral("a.mkv"), paused, {}, [&] { ++resumed; }},
                                         {QStringLiteral("b.mkv"), running, {}, {}}};
        });
        QCOMPARE(lib->tasks()->rowCount(), 2);
        QCOMPARE(lib->runningCount(), 1);
        before = lib->rebuilds();
        lib->resumeRun(0);
        QCOMPARE(resumed, 1);
        QVERIFY(lib->rebuilds() > before);

        // Runs listed keep the library section rebuilding too.
        lib->showSection(QStringLiteral("library"));
        before = lib->rebuilds();
        QTRY_VERIFY(lib->rebuilds() >= before + 3);
        lib->setTaskRuns({});
        lib->refreshTimer().stop();
    }

    // The tasks section reads the application's runs of local files as they
    // change: web runs stay out, pause reaches the run, a removed run leaves.
    void tasksSectionListsLocalRuns() {
        struct Work : WholeVideoWork {
            WholeVideoProgress p;
            int* pauses;
            explicit Work(int* pauses) : pauses(pauses) { p.fraction = 0.42; p.durationSeconds = 95; }
            WholeVideoState state() const override { return p.state; }
            bool looping() const override { return true; }
            bool pausing() const override { return false; }
            double fraction() const override { return p.fraction; }
            WholeVideoProgress progress() const override { return p; }
            std::function<void()> heard;
            // Pausing is heard at once, as a preparer's is: the list is
            // rebuilt while the page's pause call is still running.
            void pause() override {
                ++*pauses;
                if (auto h = heard)
                    h();
            }
            void resume() override {}
            void dispose() override {}
            void listen(std::function<void()> onChanged) override { heard = std::move(onChanged); }
        };
        WholeVideoRuns* runs = _state->services()->wholeVideoRuns();
        QVERIFY(runs);
        QStringList opens, snacks;
        auto lib = page(answering(std::nullopt), &opens, &snacks);
        lib->refreshTimer().stop();
        int localPauses = 0, webPauses = 0;
        runs->add(WholeVideoRun(QStringLiteral("asr|local|en|"), std::make_unique<Work>(&localPauses), false,
                                QStringLiteral("g1"), QStringLiteral("asr"), QStringLiteral("clip-a.mp4")));
        runs->add(WholeVideoRun(QStringLiteral("asr|web|en||https://v.example/1"), std::make_unique<Work>(&webPauses),
                                true, QStringLiteral("g2"), QStringLiteral("asr"), QStringLiteral("web clip")));
        QCOMPARE(lib->tasks()->rowCount(), 1);
        QCOMPARE(lib->tasks()->runs().value(0).title, QStringLiteral("clip-a.mp4"));
        QCOMPARE(lib->tasks()->runs().value(0).progress.percent(), 42);
        lib->pauseRun(0);
        QCOMPARE(localPauses, 1);
        QCOMPARE(webPauses, 0);
        for (const QString& key : runs->keys())
            runs->remove(key);
        QCOMPARE(lib->tasks()->rowCount(), 0);
    }

    // Signed out, the account entry offers sign-in.
    void accountEntrySignedOut() {
        QStringList opens, snacks;
        auto lib = page(answering(std::nullopt), &opens, &snacks);
        QCOMPARE(lib->accountState(), QStringLiteral("signIn"));
        QCOMPARE(lib->accountLabel(), UiText::signIn());
    }

    // The service sends the browser back with a refusal ("access_denied"
    // and the attempt's state): the sign-in ends at once and says so.
    void deniedSignInIsTold() {
        const QString browser = _media.filePath(QStringLiteral("deny.sh"));
        {
            QFile script(browser);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\n"
                         "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
                         "exec curl -s -o /dev/null --max-time 10 "
                         "\"http://localhost:47823/auth?error=access_denied&state=$state\"\n");
            script.close();
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
        }
        qputenv("BROWSER", browser.toUtf8());
        QStringList opens, snacks;
        auto lib = page(answering(std::nullopt), &opens, &snacks);
        AuthService& auth = _state->services()->auth();
        lib->accountAction(_window->contentItem());
        QTRY_VERIFY_WITH_TIMEOUT(auth.signingIn(), 5000);
        // At once: well within the ten minutes a sign-in waits for its browser.
        QTRY_COMPARE_WITH_TIMEOUT(snacks, QStringList{UiText::signInFailed()}, 5000);
        QVERIFY(!auth.signingIn());
        QVERIFY(!auth.signedIn());
        QCOMPARE(auth.lastFailStep(), std::optional<QString>(QStringLiteral("callback")));
    }

    // Last: the service's upgrade demand holds for the rest of the run. The
    // forced page takes over the window, and nothing plays on behind it.
    void forcedUpdateStopsThePlayer() {
        _host->dropFiles({_clipA});
        QTRY_VERIFY_WITH_TIMEOUT(showsPlayerFor(_clipA), 10000);
        QPointer<PlayerScreen> player = shell()->player();
        if (!player->playing())
            player->playOrPause();
        QTRY_VERIFY_WITH_TIMEOUT(player->playing(), 10000);

        _state->services()->release().upgradeRequired(QStringLiteral("99.0.0"));
        QTRY_VERIFY_WITH_TIMEOUT(
            findItem(_window->contentItem(), QStringLiteral("forcedUpdatePage")) &&
                findItem(_window->contentItem(), QStringLiteral("forcedUpdatePage"))->isVisible(),
            5000);
        QTRY_VERIFY(!player || player->disposed());
        QVERIFY(!shell()->player());
        QVERIFY(shownPlayers().isEmpty());
        // A file opened meanwhile waits behind the page.
        _host->dropFiles({_clipB});
        QTest::qWait(300);
        QVERIFY(!shell()->player());
    }

    // After the rest, as at quit: cancelling the shell's work ends the wait
    // for an Open dialog that is still up, and its late answer opens nothing.
    void cancelledShellLeavesNoTask() {
        QObject person;
        const QString chosen = _movie;
        shell()->setFilePicker([&person, chosen]() -> QCoro::Task<std::optional<QUrl>> {
            co_await qCoro(&person, &QObject::objectNameChanged);
            co_return QUrl::fromLocalFile(chosen);
        });
        const int opened = tabs().current().localPath == _movie ? 1 : 0;
        shell()->pickLocal();
        QCOMPARE(shell()->tasks().running(), QStringList{QStringLiteral("open dialog")});
        shell()->tasks().cancel();
        QTRY_COMPARE(shell()->tasks().runningCount(), 0);
        person.setObjectName(QStringLiteral("answered"));
        QTest::qWait(100);
        QCOMPARE(tabs().current().localPath == _movie ? 1 : 0, opened);
    }
};

OV_TEST_GUI_MAIN(TestShellPage)
#include "test_shell_page.moc"
