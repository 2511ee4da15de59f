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

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// ---- where the UI thread stood while it stalled

// While the probe's timer is more than 20 ms late, a watchdog thread takes
// the UI thread's stack every 10 ms (a signal whose handler walks the
// stack). The stacks are named only when the figures are printed, so naming
// them adds no stall of its own. Walking a stack may allocate, which would
// deadlock inside an interrupted allocation: only a thread asleep in the
// kernel (waiting, the stall this looks for) is walked; one running on the
// CPU is only counted.
using Stack = std::vector<void*>;

constexpr int kMaxFrames = 48;
void* g_frames[kMaxFrames];
std::atomic<int> g_depth{0};
std::atomic<bool> g_taken{false};

void takeStack(int) {
    const int saved = errno;
    g_depth.store(::backtrace(g_frames, kMaxFrames), std::memory_order_relaxed);
    g_taken.store(true, std::memory_order_release);
    errno = saved;
}

class StackSampler {
public:
    // On the UI thread.
    void start() {
        _uiTid = ::gettid();
        void* warm[4];
        ::backtrace(warm, 4);  // loads the unwinder outside the handler
        struct sigaction action {};
        action.sa_handler = &takeStack;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber(), &action, nullptr);
        _running = true;
        _watch = std::thread([this] { watch(); });
    }
    void stop() {
        _running = false;
        if (_watch.joinable())
            _watch.join();
    }
    // The probe's timer ticked (or a blocking call ended) at `ns`.
    void ticked(qint64 ns) { _lastTick.store(ns, std::memory_order_release); }
    // The stacks taken since the tick at `sinceNs`.
    std::vector<Stack> stacksSince(qint64 sinceNs, bool renderThread = false) {
        const std::lock_guard<std::mutex> lock(_mutex);
        const auto& from = renderThread ? _renderStacks : _stacks;
        const auto found = from.find(sinceNs);
        return found == from.end() ? std::vector<Stack>{} : found->second;
    }

private:
    static int signalNumber() { return SIGRTMIN + 5; }

    void watch() {
        qint64 lastSample = 0;
        while (_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const qint64 tick = _lastTick.load(std::memory_order_acquire);
            const qint64 now = benchClock().nsecsElapsed();
            if (tick == 0 || now - tick < 20'000'000 || now - lastSample < 10'000'000)
                continue;
            lastSample = now;
            if (std::optional<Stack> stack = walk(_uiTid))
                keep(_stacks, tick, std::move(*stack));
            // The UI thread waits for the scene graph's thread while it
            // hands a frame over: that thread's stack says what held it.
            if (const pid_t render = renderThread()) {
                if (std::optional<Stack> stack = walk(render))
                    keep(_renderStacks, tick, std::move(*stack));
            }
        }
    }

    // The stack of thread `tid` when it sleeps in the kernel, an empty one
    // when it runs, nothing when it could not be taken.
    std::optional<Stack> walk(pid_t tid) {
        if (!asleep(tid))
            return Stack{};
        g_taken.store(false, std::memory_order_release);
        if (::syscall(SYS_tgkill, ::getpid(), tid, signalNumber()) != 0)
            return std::nullopt;
        for (int spin = 0; spin < 200 && !g_taken.load(std::memory_order_acquire); ++spin)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!g_taken.load(std::memory_order_acquire))
            return std::nullopt;
        return Stack(g_frames, g_frames + g_depth.load(std::memory_order_relaxed));
    }

    static pid_t renderThread() {
        for (const QFileInfo& task :
             QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(task.filePath() + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QSGRenderThread"))
                return pid_t(task.fileName().toInt());
        }
        return 0;
    }

    // An empty stack stands for a sample taken while the thread ran.
    void keep(std::map<qint64, std::vector<Stack>>& into, qint64 tick, Stack stack) {
        const std::lock_guard<std::mutex> lock(_mutex);
        auto& kept = into[tick];
        if (kept.size() < 400)
            kept.push_back(std::move(stack));
        while (into.size() > 64)
            into.erase(into.begin());
    }

    // A thread's state from the kernel: "S" or "D" is asleep in a call.
    static bool asleep(pid_t tid) {
        QFile file(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray stat = file.read(512);
        const int close = stat.lastIndexOf(')');
        if (close < 0 || close + 2 >= stat.size())
            return false;
        const char state = stat.at(close + 2);
        return state == 'S' || state == 'D';
    }

    pid_t _uiTid = 0;
    std::atomic<bool> _running{false};
    std::atomic<qint64> _lastTick{0};
    std::thread _watch;
    std::mutex _mutex;
    std::map<qint64, std::vector<Stack>> _stacks;
    std::map<qint64, std::vector<Stack>> _renderStacks;
};

StackSampler& sampler() {
    static StackSampler s;
    return s;
}

QString frameName(void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname)
        return QStringLiteral("?");
    const QString library = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
    if (!info.dli_sname)
        return QStringLiteral("%1+0x%2").arg(library).arg(quintptr(address) - quintptr(info.dli_fbase), 0,
                                                          16);
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    QString name = QString::fromLocal8Bit(status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
    // Template and argument lists make the lines unreadable; the name says enough.
    static const QRegularExpression arguments(QStringLiteral("\\((?:[^()]|\\([^()]*\\))*\\)"));
    name.replace(arguments, QStringLiteral("()"));
    if (name.size() > 110)
        name = name.left(110) + QStringLiteral("...");
    return name + QStringLiteral(" [") + library + QLatin1Char(']');
}

// The frames of one stack from the stalled call outwards, down to the event
// loop's dispatch.
QStringList namedFrames(const Stack& stack) {
    QStringList out;
    // The handler and the signal's return trampoline come first.
    for (std::size_t i = 2; i < stack.size() && out.size() < 18; ++i) {
        const QString name = frameName(stack[i]);
        if (name.contains(QLatin1String("QCoreApplication::notifyInternal2")) ||
            name.contains(QLatin1String("QEventLoop::exec")))
            break;
        if (out.isEmpty() || out.last() != name)
            out << name;
    }
    return out;
}

// The innermost frames shared by most samples, and one whole sample.
QString describeStacks(const std::vector<Stack>& stacks) {
    if (stacks.empty())
        return QStringLiteral("no stack taken");
    std::map<QString, int> tops;
    for (const Stack& stack : stacks) {
        if (stack.empty()) {
            tops[QStringLiteral("(running on the CPU; not walked)")]++;
            continue;
        }
        const QStringList frames = namedFrames(stack);
        // Named by the first frames past the waiting itself.
        QStringList own = frames;
        static const QRegularExpression waiting(
            QStringLiteral("^(libc\\.so|pthread_|QWaitCondition|QMutex|QBasicMutex|QSemaphore|__|futex|poll "
                           "|read |write )"));
        while (own.size() > 1 && waiting.match(own.first()).hasMatch())
            own.removeFirst();
        tops[own.mid(0, 3).join(QStringLiteral(" < "))]++;
    }
    QStringList common;
    std::vector<std::pair<int, QString>> ranked;
    for (const auto& [top, count] : tops)
        ranked.push_back({count, top});
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i)
        common << QStringLiteral("      %1 of %2: %3")
                      .arg(ranked[i].first)
                      .arg(stacks.size())
                      .arg(ranked[i].second);
    std::vector<Stack> walked;
    std::copy_if(stacks.begin(), stacks.end(), std::back_inserter(walked),
                 [](const Stack& s) { return !s.empty(); });
    const QStringList middle = walked.empty() ? QStringList() : namedFrames(walked[walked.size() / 2]);
    return QStringLiteral("\n    stacks (innermost first):\n%1\n    one whole stack:\n      %2")
        .arg(common.join(QLatin1Char('\n')), middle.join(QStringLiteral("\n      ")));
}

// ---- the probe: a 5-ms timer on the UI thread

struct PhaseFigures {
    QString name;
    std::vector<double> lateMs;
    double worstMs = 0;
    QString worstWhat;
    std::vector<Stack> worstStacks;
    std::vector<Stack> worstRenderStacks;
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
        sampler().ticked(_lastNs);
        _timer.start();
    }
    void enter(const QString& phase) {
        const qint64 now = benchClock().nsecsElapsed();
        if (!_phases.empty())
            _phases.back().endNs = now;
        _phases.push_back(PhaseFigures{phase, {}, 0, {}, {}, {}, 0, true, now, now});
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
               QStringLiteral("%1; %2").arg(what, events().around(fromNs, now)), _lastNs);
        _lastNs = now;
        sampler().ticked(now);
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
        record(late, {}, _lastNs);
        _lastNs = now;
        sampler().ticked(now);
    }
    void record(double late, const QString& what, qint64 sinceNs) {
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
            phase.worstStacks = sampler().stacksSince(sinceNs);
            phase.worstRenderStacks = sampler().stacksSince(sinceNs, true);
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
    for (const PhaseFigures& phase : phases) {
        std::printf("- %s (%.1f ms): %s%s\n", qPrintable(phase.name), phase.worstMs,
                    qPrintable(phase.worstWhat), qPrintable(describeStacks(phase.worstStacks)));
        if (!phase.worstRenderStacks.empty())
            std::printf("  the scene graph's thread meanwhile:%s\n",
                        qPrintable(describeStacks(phase.worstRenderStacks)));
    }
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
    sampler().start();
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

    sampler().stop();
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
