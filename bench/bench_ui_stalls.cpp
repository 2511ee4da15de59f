// How long the UI thread stalls while the whole program goes through a
// viewer's session: a 5-ms timer on the UI thread measures how late each of
// its ticks comes, through the phases start, open of the generated 10-minute
// 1080p file, sign-in through the browser, the first translated window, a
// seek, an export, a whole-video run of a few windows, and quit. The program
// is hosted in this process as the host program hosts it; the fake service
// (a child process, --serve) and a fake logind and screen saver on the
// session bus (another child, --bus) answer every request after 2 s.
//
// It prints, per phase, the longest lateness of the timer, the 99th
// percentile, how many ticks came more than 50 ms late, and what ran in the
// worst one: the program's messages and the service's requests logged during
// it and the last one before it. Figures only; nothing is asserted.
//
// Run it through scripts/bench-ui-stalls (a private session bus with a
// Secret Service and a private Xvfb display are needed).

#include "app/auth/auth_service.h"
#include "app/core/base/async.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_whole_video.h"
#include "app/root/app_root.h"
#include "app/root/app_services.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "bench/bench_player_support.h"
#include "bench/bench_stats.h"
#include "host/channel_hub.h"
#include "host/host_defaults.h"
#include "host/main_window.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" int orvelle_app_start(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds kPeerDelay{2000};
constexpr int kTickMs = 5;
constexpr double kSeekTarget = 300;
constexpr int kWholeVideoWindows = 6;
const QString kToken = QStringLiteral("tok-bench-ui-4e1b");

// ---- the fake session bus (the child run with --bus)

// Hands out the write end of a pipe as the idle inhibitor, 2 s after it is
// asked; the read ends stay open, so every inhibitor holds until this ends.
class SlowLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&,
                                                 const QString&) {
        setDelayedReply(true);
        const QDBusMessage call = message();
        QDBusConnection bus = connection();
        QTimer::singleShot(kPeerDelay, this, [this, call, bus]() mutable {
            int fds[2];
            if (::pipe(fds) != 0) {
                bus.send(call.createErrorReply(QDBusError::Failed, QStringLiteral("no pipe")));
                return;
            }
            _held.push_back(fds[0]);
            const QDBusUnixFileDescriptor handed(fds[1]);  // takes a copy
            ::close(fds[1]);
            bus.send(call.createReply(QVariant::fromValue(handed)));
        });
        return {};
    }

private:
    std::vector<int> _held;
};

class SlowScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    Q_SCRIPTABLE uint Inhibit(const QString&, const QString&) {
        answerLater(QVariant::fromValue(uint(++_cookies)));
        return 0;
    }
    Q_SCRIPTABLE void UnInhibit(uint) { answerLater({}); }

private:
    void answerLater(QVariant value) {
        setDelayedReply(true);
        const QDBusMessage call = message();
        QDBusConnection bus = connection();
        QTimer::singleShot(kPeerDelay, this, [call, bus, value]() mutable {
            bus.send(value.isValid() ? call.createReply(value) : call.createReply());
        });
    }
    uint _cookies = 0;
};

int serveBus(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SlowLogind logind;
    SlowScreenSaver saver;
    const bool ok = bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                       QDBusConnection::ExportScriptableSlots) &&
                    bus.registerService(QStringLiteral("org.freedesktop.login1")) &&
                    bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver,
                                       QDBusConnection::ExportScriptableSlots) &&
                    bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    if (!ok) {
        std::fprintf(stderr, "the fake bus could not register: %s\n", qPrintable(bus.lastError().message()));
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    bench::quitWhenInputCloses(app);
    return app.exec();
}

// ---- the fake service (the child run with --serve)

// A line every two seconds over the whole file, so a cue is at the playhead
// wherever it is once its window is translated.
std::vector<Cue> everyTwoSeconds() {
    std::vector<Cue> lines;
    for (int at = 0; at < 600; at += 2)
        lines.push_back(
            Cue{double(at), at + 1.8, QStringLiteral("第%1秒").arg(at), QStringLiteral("At %1").arg(at)});
    return lines;
}

int serveService(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    test::FakeService fake;
    test::SignInService signIn;
    signIn.token = kToken;
    signIn.script(fake);
    test::FakeJobService jobs(fake);
    jobs.checkUploads(false);
    jobs.requireToken(kToken);
    jobs.completeAfterPolls(1, everyTwoSeconds());
    fake.on("POST", QStringLiteral("/v1/events"),
            test::FakeAnswer::json(202, {{"acceptedDeliveryIds", Json::array()}}));
    fake.routePrefix("POST", QStringLiteral("/v1/media/")).call([](const HttpServerRequest& request) {
        const QByteArray body = request.queryValue(QStringLiteral("format")) == QLatin1String("vtt")
                                    ? QByteArray("WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nBonjour\n")
                                    : QByteArray("1\n00:00:01,000 --> 00:00:03,000\nBonjour\n");
        return test::FakeAnswer::text(200, body, "application/octet-stream");
    });
    fake.setAnswerDelay(kPeerDelay);
    QObject::connect(&fake, &test::FakeService::requestReceived, &app, [&fake] {
        const test::RecordedRequest request = fake.last();
        std::printf("%s %s\n", request.method.constData(), qPrintable(request.path));
        std::fflush(stdout);
    });
    std::printf("%s\n", qPrintable(fake.baseUrl()));
    std::fflush(stdout);
    bench::quitWhenInputCloses(app);
    return app.exec();
}

// ---- what happened, for the worst stall

QElapsedTimer& benchClock() {
    static QElapsedTimer clock;
    return clock;
}

struct Logged {
    qint64 atNs = 0;
    QString text;
};

// The last things the program logged, the service was asked and the
// benchmark did, from any thread.
class EventLog {
public:
    void add(QString text) {
        const std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back({benchClock().nsecsElapsed(), std::move(text)});
        if (_events.size() > 256)
            _events.pop_front();
    }
    // What was logged in (from, to], and the last entry at or before `from`.
    QString around(qint64 fromNs, qint64 toNs) const {
        const std::lock_guard<std::mutex> lock(_mutex);
        QStringList during;
        QString before = QStringLiteral("nothing");
        for (const Logged& e : _events) {
            if (e.atNs <= fromNs)
                before = e.text;
            else if (e.atNs <= toNs)
                during << e.text;
        }
        if (during.size() > 4)
            during = during.mid(during.size() - 4);
        return QStringLiteral("during: %1; before: %2")
            .arg(during.isEmpty() ? QStringLiteral("nothing logged") : during.join(QStringLiteral(" | ")),
                 before);
    }

private:
    mutable std::mutex _mutex;
    std::deque<Logged> _events;
};

EventLog& events() {
    static EventLog log;
    return log;
}

QtMessageHandler g_previous = nullptr;

// Keeps every message for the stall report; only warnings and worse reach
// the terminal, so the figures stay readable.
void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    events().add(QStringLiteral("log: ") + message.left(160));
    if (type != QtDebugMsg && type != QtInfoMsg && g_previous)
        g_previous(type, context, message);
}

// ---- the probe: a 5-ms timer on the UI thread

struct PhaseFigures {
    QString name;
    std::vector<double> lateMs;
    double worstMs = 0;
    QString worstWhat;
    int over50 = 0;
    bool reached = true;
    qint64 startNs = 0;
    qint64 endNs = 0;
};

class StallProbe : public QObject {
public:
    StallProbe() {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(kTickMs);
        connect(&_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    void start() {
        _lastNs = benchClock().nsecsElapsed();
        _timer.start();
    }
    void enter(const QString& phase) {
        const qint64 now = benchClock().nsecsElapsed();
        if (!_phases.empty())
            _phases.back().endNs = now;
        _phases.push_back(PhaseFigures{phase, {}, 0, {}, 0, true, now, now});
        events().add(QStringLiteral("bench: ") + phase);
    }
    // The phase did not reach its end within its time.
    void missed(const QString& what) {
        if (!_phases.empty()) {
            _phases.back().reached = false;
            std::fprintf(stderr, "%s: %s\n", qPrintable(_phases.back().name), qPrintable(what));
        }
    }
    // A span the UI thread spent in one call of the benchmark's own (the
    // timer cannot tick in it), counted as one late tick of the phase.
    void blocked(qint64 fromNs, const QString& what) {
        const qint64 now = benchClock().nsecsElapsed();
        record(double(now - fromNs) / 1e6 - kTickMs,
               QStringLiteral("%1; %2").arg(what, events().around(fromNs, now)));
        _lastNs = now;
    }
    const std::vector<PhaseFigures>& phases() {
        if (!_phases.empty())
            _phases.back().endNs = benchClock().nsecsElapsed();
        return _phases;
    }

private:
    void tick() {
        const qint64 now = benchClock().nsecsElapsed();
        const double late = std::max(0.0, double(now - _lastNs) / 1e6 - kTickMs);
        if (!_phases.empty() && late > _phases.back().worstMs)
            _phases.back().worstWhat = events().around(_lastNs, now);
        record(late, {});
        _lastNs = now;
    }
    void record(double late, const QString& what) {
        if (_phases.empty())
            return;
        PhaseFigures& phase = _phases.back();
        phase.lateMs.push_back(late);
        if (late > 50)
            ++phase.over50;
        if (late > phase.worstMs) {
            phase.worstMs = late;
            if (!what.isEmpty())
                phase.worstWhat = what;
        }
    }

    QTimer _timer;
    qint64 _lastNs = 0;
    std::vector<PhaseFigures> _phases;
};

// Runs the event loop until `done` holds or `ms` pass; the loop sleeps
// between events, so the probe's timer is the only clock that ticks.
bool waitUntil(const std::function<bool()>& done, int ms) {
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer waited;
    waited.start();
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || waited.elapsed() > ms)
            loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

QQuickItem* shownItem(QQuickWindow& window, const QString& name) {
    for (QQuickItem* item : test::findItems(window.contentItem(), name)) {
        bool shown = item->width() > 0 && item->height() > 0;
        for (const QQuickItem* at = item; shown && at; at = at->parentItem())
            shown = at->isVisible() && at->opacity() > 0;
        if (shown)
            return item;
    }
    return nullptr;
}

QStringList subtitleFiles(const QStringList& folders) {
    QStringList out;
    for (const QString& folder : folders)
        for (const QFileInfo& info :
             QDir(folder).entryInfoList({QStringLiteral("*.srt"), QStringLiteral("*.vtt")}))
            out << info.absoluteFilePath();
    return out;
}

void printFigures(const std::vector<PhaseFigures>& phases) {
    std::printf("\nUI-thread lateness of a %d-ms timer, per phase (ms; the peers answer after %lld ms):\n",
                kTickMs, static_cast<long long>(kPeerDelay.count()));
    std::printf("%-14s %8s %8s %8s %8s %8s %6s\n", "phase", "wall", "ticks", "median", "p99", "longest",
                ">50ms");
    for (const PhaseFigures& phase : phases) {
        std::vector<double> late = phase.lateMs;
        std::sort(late.begin(), late.end());
        const double p99 =
            late.empty() ? 0 : late[std::min(late.size() - 1, std::size_t(late.size() * 0.99))];
        std::printf("%-14s %8.0f %8zu %8.1f %8.1f %8.1f %6d%s\n", qPrintable(phase.name),
                    double(phase.endNs - phase.startNs) / 1e6, late.size(), bench::median(late), p99,
                    phase.worstMs, phase.over50, phase.reached ? "" : "  (did not reach its end)");
    }
    std::printf("\nWhat ran in the longest stall of each phase:\n");
    for (const PhaseFigures& phase : phases)
        std::printf("- %s (%.1f ms): %s\n", qPrintable(phase.name), phase.worstMs,
                    qPrintable(phase.worstWhat));
    std::fflush(stdout);
}

// ---- the whole program's session

int run(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Orvelle"));
    // As in the host program: libmpv parses numbers with the C locale.
    std::setlocale(LC_NUMERIC, "C");
    benchClock().start();
    const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (sessionBus.isEmpty()) {
        std::fprintf(stderr, "no session bus: run this through scripts/bench-ui-stalls\n");
        return 2;
    }
    // logind is asked on the system bus: point it at the private session
    // bus, where the slow fake answers.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", sessionBus);
    g_previous = qInstallMessageHandler(keepMessage);

    const QString media = bench::tenMinuteMedia();
    if (media.isEmpty()) {
        std::fprintf(stderr, "the 1080p file could not be made (ffmpeg)\n");
        return 3;
    }
    QTemporaryDir work;
    const QString video = QDir(work.path()).filePath(QStringLiteral("talk.mp4"));
    if (!QFile::link(media, video)) {
        std::fprintf(stderr, "cannot link the file into %s\n", qPrintable(work.path()));
        return 3;
    }
    // The browser follows the sign-in page to the program's listener.
    const QString browser = QDir(work.path()).filePath(QStringLiteral("browser.sh"));
    {
        QFile script(browser);
        if (!script.open(QIODevice::WriteOnly))
            return 3;
        script.write("#!/bin/sh\nexec curl -s -L --max-time 30 -o /dev/null \"$1\"\n");
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    qputenv("BROWSER", browser.toUtf8());

    bench::ServiceProcess bus;
    if (bus.startChild({QStringLiteral("--bus")}) != QLatin1String("ready")) {
        std::fprintf(stderr, "the fake session bus did not start\n");
        return 4;
    }
    bench::ServiceProcess service;
    const QString baseUrl = service.startChild({QStringLiteral("--serve")}, [](const QString& line) {
        events().add(QStringLiteral("service: ") + line);
    });
    if (baseUrl.isEmpty()) {
        std::fprintf(stderr, "the fake service did not start\n");
        return 4;
    }
    qputenv("ORVELLE_SERVICE_ORIGIN", baseUrl.toUtf8());
    {
        // A user who has translated before: the target language is chosen.
        auto services = QCoro::waitFor(AppServices::create());
        if (!services)
            return 5;
        services->settings().setTargetLanguage(bench::kBenchTarget);
        services->settings().setAutoTranslate(true);
    }

    StallProbe probe;
    probe.start();

    // ---- start: App in the host's window, to the shell shown
    probe.enter(QStringLiteral("start"));
    auto hub = std::make_unique<ChannelHub>();
    auto window = std::make_unique<QQuickWindow>();
    window->setTitle(QStringLiteral("Orvelle"));
    window->resize(1280, 800);
    auto defaults = std::make_unique<HostDefaults>(HostDefaults::defaultFilePath());
    auto host = std::make_unique<MainWindow>(window.get(), defaults.get());
    host->attach(&hub->hostSide());
    const qint64 starting = benchClock().nsecsElapsed();
    if (orvelle_app_start(window.get(), &hub->appSide()) != 0) {
        std::fprintf(stderr, "App did not start\n");
        return 6;
    }
    probe.blocked(starting, QStringLiteral("orvelle_app_start"));
    window->show();
    if (!waitUntil([&] { return test::findItem(window->contentItem(), "desktopShell") != nullptr; }, 30'000))
        probe.missed(QStringLiteral("the shell did not show"));
    auto* state = window->findChild<OrvelleAppState*>();
    AppServices* services = state ? state->services() : nullptr;
    if (!services)
        return 6;

    // ---- open: the file as the system hands it over, to playing
    probe.enter(QStringLiteral("open"));
    QPointer<PlayerScreen> screen;
    host->openFiles({video});
    const auto playing = [&] {
        if (!screen) {
            if (QQuickItem* view = test::findItem(window->contentItem(), "playerView"))
                screen = qvariant_cast<PlayerScreen*>(view->property("screen"));
        }
        return screen && screen->opened() && screen->playing();
    };
    if (!waitUntil(playing, 60'000)) {
        probe.missed(QStringLiteral("the file did not play"));
        return 7;
    }

    // ---- sign-in: the player's sign-in through the browser, to signed in
    probe.enter(QStringLiteral("sign-in"));
    screen->signInToTranslate();
    if (!waitUntil([&] { return services->auth().signedIn(); }, 60'000))
        probe.missed(QStringLiteral("not signed in"));

    // ---- the first translated window: to its cue drawn
    probe.enter(QStringLiteral("first window"));
    const auto cueShown = [&] { return screen && screen->cueVisible() && !screen->demoActive(); };
    if (!waitUntil(cueShown, 90'000))
        probe.missed(QStringLiteral("no translated cue: translation ") +
                     (screen ? screen->translateStateText() : QString()));

    // ---- seek: into window 10, to that window translated and a cue drawn
    // (the first window's job brings cues for the whole file, so a cue alone
    // would not say that window 10 was translated)
    probe.enter(QStringLiteral("seek"));
    if (screen)
        screen->seekFromBar(kSeekTarget);
    bool waitedForWindow = false;
    const auto windowAfterSeek = [&] {
        if (!screen || screen->position() < kSeekTarget)
            return false;
        const bool ready = screen->currentWindowPhase() == WindowPhase::ready;
        waitedForWindow = waitedForWindow || !ready;
        return waitedForWindow && ready && cueShown();
    };
    if (!waitUntil(windowAfterSeek, 90'000))
        probe.missed(QStringLiteral("no cue after the seek"));

    // ---- export: the menu's export, the save dialog answered with Return
    probe.enter(QStringLiteral("export"));
    const QStringList folders{work.path(), QFileInfo(media).absolutePath()};
    const QStringList before = subtitleFiles(folders);
    if (screen)
        screen->exportFromMenu();
    if (waitUntil([&] { return shownItem(*window, QStringLiteral("fileNameTextField")) != nullptr; },
                  30'000)) {
        waitUntil([] { return false; }, 300);  // the dialog settles under the hand
        QTest::keyClick(window.get(), Qt::Key_Return);
        if (!waitUntil([&] { return subtitleFiles(folders).size() > before.size(); }, 30'000))
            probe.missed(QStringLiteral("no file saved"));
    } else {
        probe.missed(QStringLiteral("no save dialog"));
    }

    // ---- whole video: a run from the playhead, to a few windows prepared
    probe.enter(QStringLiteral("whole video"));
    WholeVideoRuns* runs = services->wholeVideoRuns();
    if (screen && screen->wholeVideo())
        spawn(screen->wholeVideo()->runWholeVideo(), "bench whole video");
    const auto preparer = [&]() -> WholeVideoPreparer* {
        if (!runs)
            return nullptr;
        for (const auto& run : runs->runs())
            if (run && run->preparer && run->preparer->preparer())
                return run->preparer->preparer();
        return nullptr;
    };
    const bool prepared = waitUntil(
        [&] {
            WholeVideoPreparer* p = preparer();
            return p && (int(p->prepared().size()) >= kWholeVideoWindows ||
                         p->state() == WholeVideoState::done || p->state() == WholeVideoState::stopped);
        },
        180'000);
    if (!prepared)
        probe.missed(QStringLiteral("the run prepared too few windows"));
    if (WholeVideoPreparer* p = preparer()) {
        std::printf("whole video: %zu windows prepared, state %s\n", p->prepared().size(),
                    qPrintable(wholeVideoStateName(p->state())));
        p->pause();
        waitUntil([&] { return !preparer() || preparer()->state() != WholeVideoState::running; }, 60'000);
    }

    // ---- quit: the program's own tear-down order, then the window goes
    probe.enter(QStringLiteral("quit"));
    for (QQuickItem* view : test::findItems(window->contentItem(), QStringLiteral("playerView"))) {
        if (auto* shown = qvariant_cast<PlayerScreen*>(view->property("screen")))
            shown->dispose();
    }
    if (runs)
        runs->removeAll();
    window->close();
    waitUntil([] { return false; }, 2'000);
    const qint64 ending = benchClock().nsecsElapsed();
    host.reset();
    window.reset();
    hub.reset();
    probe.blocked(ending, QStringLiteral("the window and App destroyed"));

    printFigures(probe.phases());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--bus") == 0)
        return serveBus(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0)
        return serveService(argc, argv);
    return run(argc, argv);
}

#include "bench_ui_stalls.moc"
