// The player's main road, end to end: a generated 10-minute 1080p H.264/AAC
// file is opened in a PlayerView, signed in, with the real live translation
// against the fake service on loopback. Each run measures, from the moment
// the player screen is made, the first video frame drawn (the video item's
// hasFrame) and the first translated cue drawn (the caption plate laid out,
// then the next frame the window puts on screen). Target: the first cue
// within 1.5 s of the open. The program's own log lines go to stderr.
//
// Two cases, each over fresh settings, library and offline store:
// - "known window": the service already holds window 0 translated, so the
//   lookup answers with its cues at once;
// - "new window": the service knows nothing, so window 0's audio is
//   captured, encoded and submitted, and the job is done at its first poll.
//   Each run also prints the window's steps: open to the window's start,
//   capture (what is left of it then: the capture of the first window begins
//   at the open), the encoding left once the capture has ended, submission
//   with the job, and the job's end to the cue drawn.
//
// The fake service runs in a child process (this program with --serve): in
// the player's process it would read the uploads on the player's own thread,
// and the figures would hold its work too. It answers a submission as soon as
// the upload has arrived, without decoding its audio.
//
// Run it through scripts/bench-player (a display and a private Secret
// Service are needed). Arguments: --runs N (3 by default), --trace (the
// timeline of every run: the screen's states, the metric marks and the
// requests the fake service received).

#include "app/auth/auth_service.h"
#include "app/auth/secure_store.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/core/store/app_settings.h"
#include "app/player/mpv_video_item.h"
#include "app/player/player_screen.h"
#include "app/player/session_translation.h"
#include "app/root/app_services.h"
#include "app/telemetry/metrics.h"
#include "app/translation/media_id_resolution.h"
#include "bench/bench_player_support.h"
#include "bench/bench_stats.h"
#include "tests/support/quick_items.h"
#include "tests/support/settle.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace orvelle;
using namespace orvelle::test;

namespace {

// The media id the player derives for a local file, worked out beforehand so
// the fake service can hold that media's window.
std::optional<QString> mediaIdOf(const QString& path) {
    Metrics metrics;
    QCoro::Task<std::optional<QString>> resolving = resolveMediaId(metrics, MediaIdSource{path, std::nullopt});
    Settled<std::optional<QString>> settled = settle(resolving);
    if (settled.error || !settled.value)
        return std::nullopt;
    return *settled.value;
}

constexpr double kTargetMs = 1500;
constexpr int kRunTimeoutMs = 60'000;
const QString kTarget = orvelle::bench::kBenchTarget;
const QString kToken = orvelle::bench::kBenchToken;

using orvelle::bench::median;

enum class Case { knownWindow, newWindow };

struct Figures {
    std::optional<double> frameMs;
    std::optional<double> cueMs;
    std::map<QString, double> marks;  // when each metric mark was first made
};

// The first window's steps, each from the end of the one before: which marks
// bound it (the open and the first cue drawn are none).
struct Phase {
    const char* label;
    const char* endMark;
};
constexpr Phase kPhases[] = {
    {"open->window", "window_start"},
    {"capture", "extracted"},
    {"encode", "encoded"},
    {"submit+job", "window_done"},
    {"->drawn", nullptr},
};

// Each step's milliseconds in one run; none where a mark is missing.
std::vector<std::optional<double>> phasesOf(const Figures& f) {
    std::vector<std::optional<double>> out;
    std::optional<double> from = 0.0;
    for (const Phase& phase : kPhases) {
        std::optional<double> to;
        if (phase.endMark) {
            const auto it = f.marks.find(QString::fromLatin1(phase.endMark));
            if (it != f.marks.end())
                to = it->second;
        } else {
            to = f.cueMs;
        }
        out.push_back(from && to ? std::optional<double>(*to - *from) : std::nullopt);
        from = to;
    }
    return out;
}

class Run {
public:
    Run(Case which, QString media, QString mediaId, QQuickWindow& window, QQmlEngine& engine)
        : _case(which), _media(std::move(media)), _mediaId(std::move(mediaId)), _window(window), _engine(engine) {}

    std::optional<Figures> measure() {
        // Fresh settings, library and offline store for every run.
        QTemporaryDir home;
        bench::useFreshHome(home.path());
        bench::ServiceProcess service;
        const QStringList mode = _case == Case::knownWindow ? QStringList{QStringLiteral("known"), _mediaId}
                                                            : QStringList{QStringLiteral("new")};
        const QString origin =
            service.start(mode, [this](const QString& line) {
                // Placed on the timeline when the child answered, not when this loop read its line.
                const qsizetype space = line.indexOf(u' ');
                const double at = double(line.left(space).toLongLong() - _clock.msecsSinceReference());
                note(QStringLiteral("service ") + line.mid(space + 1), at);
            });
        if (origin.isEmpty()) {
            std::fprintf(stderr, "the fake service did not start\n");
            return std::nullopt;
        }
        qputenv("ORVELLE_SERVICE_ORIGIN", origin.toUtf8());
        {
            KeychainSecureStore store;
            QCoro::Task<> writing =
                store.write(AuthService::storageKeyFor(origin, QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN)), kToken);
            if (std::exception_ptr error = settleVoid(writing)) {
                std::fprintf(stderr, "cannot store the token: %s\n", qPrintable(describe(error)));
                return std::nullopt;
            }
        }

        auto services = QCoro::waitFor(AppServices::create());
        if (!services) {
            std::fprintf(stderr, "the services could not be made\n");
            return std::nullopt;
        }
        services->settings().setTargetLanguage(kTarget);
        services->settings().setAutoTranslate(true);
        if (!services->canTranslate()) {
            std::fprintf(stderr, "not signed in: the token was not read back from the keyring\n");
            return std::nullopt;
        }

        QObject::connect(&services->metrics(), &Metrics::marked, &_context,
                         [this](const QString& name) { note(QStringLiteral("mark ") + name); });
        _swapCounter = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::atomic<int>> swaps = _swapCounter;
        QObject::connect(&_window, &QQuickWindow::frameSwapped, &_context, [swaps] { ++*swaps; },
                         Qt::DirectConnection);

        PlayerScreenOptions options;
        AppServices* app = services.get();
        options.translation = [app](PlayerScreen& screen) -> std::unique_ptr<PlayerTranslation> {
            SessionTranslationOptions translation;
            translation.offline = &app->offlineCaptions();
            return std::make_unique<SessionTranslation>(screen, std::move(translation));
        };

        Figures figures;
        std::optional<int> swapsAtPlate;
        _clock.start();
        auto screen = std::make_unique<PlayerScreen>(*services, PlaybackSource::localFile(_media), std::move(options));
        std::unique_ptr<QQuickItem> view = show(screen.get());
        if (!view)
            return std::nullopt;
        auto* video = qobject_cast<MpvVideoItem*>(findItem(view.get(), QStringLiteral("playerVideo")));
        if (!video) {
            std::fprintf(stderr, "the view has no video item\n");
            return std::nullopt;
        }
        QObject::connect(screen.get(), &PlayerScreen::translateStateChanged, &_context,
                         [this, s = screen.get()] { note(QStringLiteral("translate ") + s->translateStateText()); });
        QObject::connect(screen.get(), &PlayerScreen::openFinished, &_context,
                         [this] { note(QStringLiteral("open finished")); });

        SubtitleOverlayModel* model = screen->captionModel();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kRunTimeoutMs && !(figures.frameMs && figures.cueMs)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            if (!figures.frameMs && video->hasFrame()) {
                figures.frameMs = elapsed();
                note(QStringLiteral("first video frame"));
            }
            if (!swapsAtPlate && model->plateShown()) {
                swapsAtPlate = swaps->load();
                note(QStringLiteral("caption plate laid out"));
            }
            // Drawn: the window has put a frame on screen since the plate was laid out.
            if (swapsAtPlate && !figures.cueMs && swaps->load() > *swapsAtPlate) {
                figures.cueMs = elapsed();
                note(QStringLiteral("first cue drawn"));
            }
        }
        if (!figures.cueMs)
            note(QStringLiteral("gave up (translate state ") + screen->translateStateText() + QLatin1Char(')'));
        figures.marks = _marks;

        QObject::disconnect(&_window, &QQuickWindow::frameSwapped, &_context, nullptr);
        view.reset();
        screen->dispose();
        screen.reset();
        services.reset();
        // Let what was handed to deleteLater go before the next run.
        QElapsedTimer settling;
        settling.start();
        while (settling.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return figures;
    }

    // In time order: a service line arrives after the moment it reports.
    QStringList timeline() const {
        std::vector<std::pair<double, QString>> sorted = _timeline;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList lines;
        for (const auto& [at, line] : sorted)
            lines << line;
        return lines;
    }

private:
    double elapsed() const { return double(_clock.nsecsElapsed()) / 1e6; }

    void note(const QString& what, std::optional<double> at = std::nullopt) {
        if (_clock.isValid()) {
            const double t = at.value_or(elapsed());
            _timeline.emplace_back(t, QStringLiteral("%1 ms  %2").arg(t, 8, 'f', 1).arg(what));
            if (what.startsWith(QLatin1String("mark ")))
                _marks.try_emplace(what.mid(5), t);
        }
    }

    std::unique_ptr<QQuickItem> show(PlayerScreen* screen) {
        QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerView.qml")));
        if (!component.isReady()) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return nullptr;
        }
        QObject* object = component.createWithInitialProperties({{"screen", QVariant::fromValue(screen)}});
        auto* item = qobject_cast<QQuickItem*>(object);
        if (!item) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            delete object;
            return nullptr;
        }
        item->setParentItem(_window.contentItem());
        item->setSize(_window.size());
        return std::unique_ptr<QQuickItem>(item);
    }

    Case _case;
    QString _media;
    QString _mediaId;
    QQuickWindow& _window;
    QQmlEngine& _engine;
    QObject _context;
    QElapsedTimer _clock;
    std::vector<std::pair<double, QString>> _timeline;
    std::map<QString, double> _marks;
    std::shared_ptr<std::atomic<int>> _swapCounter;
};

void report(const char* label, const std::vector<Figures>& runs, bool phases) {
    std::vector<double> frames;
    std::vector<double> cues;
    std::vector<std::vector<double>> steps(std::size(kPhases));
    std::printf("%s\n", label);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Figures& f = runs[i];
        std::printf("  run %zu: open -> first frame %s ms, open -> first cue drawn %s ms\n", i + 1,
                    f.frameMs ? qPrintable(QString::number(*f.frameMs, 'f', 0)) : "(none)",
                    f.cueMs ? qPrintable(QString::number(*f.cueMs, 'f', 0)) : "(none)");
        if (phases) {
            const std::vector<std::optional<double>> own = phasesOf(f);
            std::printf("    ");
            for (std::size_t k = 0; k < own.size(); ++k) {
                std::printf(" %s %s", kPhases[k].label,
                            own[k] ? qPrintable(QString::number(*own[k], 'f', 0)) : "(none)");
                if (own[k])
                    steps[k].push_back(*own[k]);
            }
            std::printf(" ms\n");
        }
        if (f.frameMs)
            frames.push_back(*f.frameMs);
        if (f.cueMs)
            cues.push_back(*f.cueMs);
    }
    if (!frames.empty())
        std::printf("  first frame:     min %.0f ms, median %.0f ms\n", *std::min_element(frames.begin(), frames.end()),
                    median(frames));
    if (!cues.empty())
        std::printf("  first cue drawn: min %.0f ms, median %.0f ms (target %.0f ms: median %s)\n",
                    *std::min_element(cues.begin(), cues.end()), median(cues), kTargetMs,
                    median(cues) <= kTargetMs ? "within" : "OVER");
    if (phases) {
        std::printf("  steps, median:");
        for (std::size_t k = 0; k < steps.size(); ++k)
            if (!steps[k].empty())
                std::printf(" %s %.0f", kPhases[k].label, median(steps[k]));
        std::printf(" ms\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0)
        return bench::serveFakeService(argc, argv);
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Orvelle"));
    int runs = 3;
    bool trace = false;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--runs") && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == QStringLiteral("--trace"))
            trace = true;
    }
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "a private Secret Service is needed: run this through scripts/bench-player\n");
        return 1;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
        std::fprintf(stderr, "ffmpeg is not installed\n");
        return 1;
    }
    const QString media = bench::tenMinuteMedia();
    if (media.isEmpty()) {
        std::fprintf(stderr, "could not generate the test media\n");
        return 1;
    }
    QElapsedTimer idTimer;
    idTimer.start();
    const std::optional<QString> mediaId = mediaIdOf(media);
    if (!mediaId) {
        std::fprintf(stderr, "could not derive the media id\n");
        return 1;
    }
    std::printf("media %s (%.0f MB), id derived in %lld ms\n", qPrintable(media),
                double(QFileInfo(media).size()) / 1e6, static_cast<long long>(idTimer.elapsed()));

    QQuickWindow window;
    window.resize(1280, 720);
    window.show();
    QElapsedTimer exposing;
    exposing.start();
    while (!window.isExposed() && exposing.elapsed() < 10'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!window.isExposed()) {
        std::fprintf(stderr, "the window was never exposed\n");
        return 1;
    }
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));

    for (const auto& [which, label] : {std::pair{Case::knownWindow, "known window (the lookup answers with cues):"},
                                       std::pair{Case::newWindow,
                                                 "new window (capture, encode, submit; done at the first poll):"}}) {
        std::vector<Figures> figures;
        for (int i = 0; i < runs; ++i) {
            Run run(which, media, *mediaId, window, engine);
            std::optional<Figures> measured = run.measure();
            if (!measured)
                return 1;
            figures.push_back(*measured);
            if (trace) {
                std::printf("-- %s run %d\n", which == Case::knownWindow ? "known window" : "new window", i + 1);
                for (const QString& line : run.timeline())
                    std::printf("   %s\n", qPrintable(line));
            }
        }
        report(label, figures, which == Case::newWindow);
    }
    return 0;
}
