// Caption layout of one cue with real font metrics, over a corpus of 1,000
// cues: English, Chinese and Japanese, short lines and long paragraphs, in
// the three display modes. Reports the median, 90th percentile, mean and
// worst time per cue, in CPU time of the measuring thread, for each cue laid
// out as if for the first time and laid out again. Runs offscreen: `QT_QPA_PLATFORM=offscreen
// bench/bench_caption_layout`. With `--dump` it prints every corpus cue's layout at three widths instead, one
// text to compare before and after a change to the layout's speed; with
// `--slowest` it lists the 20 cues that took longest, the tail to profile;
// with `--cue N [times]` it lays out cue N the first time, again and again.

#include "app/captions/caption_layout.h"
#include "tests/support/caption_corpus.h"

#include <benchmark/benchmark.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QTextStream>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

using namespace orvelle;

namespace {

using test::captionCorpus;
using test::CaptionCorpusSample;

// CPU time of this thread: other processes on the machine do not count.
double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// With `firstLayout`, the widths of texts kept from earlier layouts are
// dropped before each cue (fonts and the advances of characters and words
// stay), so each cue costs what a cue seen for the first time costs; the
// corpus repeats its sentences, which a film does not. Without it, each cue is
// laid out again as on a resize.
void layoutCorpus(benchmark::State& state, bool firstLayout) {
    const std::vector<CaptionCorpusSample> samples = captionCorpus();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const double available = 1280;
    std::vector<double> micros;
    micros.reserve(samples.size());
    // Fonts (fallbacks included) load on first use; that is start-up cost.
    for (const CaptionCorpusSample& s : samples) {
        benchmark::DoNotOptimize(layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage,
                                               available, scaledCaptionPixels(s.style.fontSize, 720),
                                               s.targetLanguage));
    }
    for (auto _ : state) {
        micros.clear();
        for (const CaptionCorpusSample& s : samples) {
            if (firstLayout) {
                QtCaptionMeasure::forgetTexts();
            }
            const double begin = threadCpuMicros();
            const double pixels = scaledCaptionPixels(s.style.fontSize, 720);
            auto layout = layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage,
                                        available, pixels, s.targetLanguage);
            benchmark::DoNotOptimize(layout);
            micros.push_back(threadCpuMicros() - begin);
        }
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) {
        sum += m;
    }
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    state.counters["max_us"] = micros.back();
    state.counters["mean_us"] = sum / micros.size();
    state.SetItemsProcessed(state.iterations() * int64_t(samples.size()));
}

// Every cue laid out the first time at each width: the box, each line (its
// rows joined by " | ") and each screen with its times, exact to the bit.
void dumpCorpus() {
    const std::vector<CaptionCorpusSample> samples = captionCorpus();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QTextStream out(stdout);
    auto exact = [](double v) { return QString::number(v, 'g', 17); };
    auto rows = [](QString text) { return text.replace(u'\n', QStringLiteral(" | ")); };
    for (double available : {1280.0, 800.0, 500.0}) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const CaptionCorpusSample& s = samples[i];
            QtCaptionMeasure::forgetTexts();
            const CaptionLayout layout =
                layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage, available,
                              scaledCaptionPixels(s.style.fontSize, 720), s.targetLanguage);
            out << "cue " << i << " at " << available << " box " << exact(layout.width) << '\n';
            for (const CaptionLine& line : layout.lines) {
                out << (line.source ? "  source: " : "  line: ") << rows(line.text) << '\n';
            }
            if (layout.screens) {
                for (const Cue& screen : *layout.screens) {
                    out << "  screen " << exact(screen.start) << ' ' << exact(screen.end) << ": "
                        << rows(screen.text) << '\n';
                }
            }
        }
    }
}

// Each cue laid out the first time, best of five (the machine may be busy).
void listSlowest() {
    const std::vector<CaptionCorpusSample> samples = captionCorpus();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const double available = 1280;
    std::vector<std::pair<double, std::size_t>> times(samples.size(), {1e300, 0});
    for (int round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const CaptionCorpusSample& s = samples[i];
            QtCaptionMeasure::forgetTexts();
            const double begin = threadCpuMicros();
            benchmark::DoNotOptimize(
                layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage, available,
                              scaledCaptionPixels(s.style.fontSize, 720), s.targetLanguage));
            // The first round loads fonts.
            if (round > 0) {
                times[i] = {std::min(times[i].first, threadCpuMicros() - begin), i};
            }
        }
    }
    std::sort(times.begin(), times.end(), std::greater<>());
    QTextStream out(stdout);
    // The best of five is what the cue costs with the machine's noise left out.
    double sum = 0;
    for (const auto& t : times) {
        sum += t.first;
    }
    out << "best of five per cue: median " << qRound(times[times.size() / 2].first) << " us, p90 "
        << qRound(times[times.size() / 10].first) << " us, mean " << qRound(sum / times.size())
        << " us, worst " << qRound(times.front().first) << " us\n";
    for (std::size_t k = 0; k < 20 && k < times.size(); ++k) {
        const CaptionCorpusSample& s = samples[times[k].second];
        out << qRound(times[k].first) << " us  cue " << times[k].second << " mode " << int(s.style.mode)
            << " width " << s.style.width << " size " << s.style.fontSize << ": " << s.cue.text << " / "
            << s.cue.sourceText.value_or(QString()) << '\n';
    }
}

// One cue laid out the first time over and over, for a profiler to look at.
void repeatCue(std::size_t index, int times) {
    const std::vector<CaptionCorpusSample> samples = captionCorpus();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const CaptionCorpusSample& s = samples.at(index);
    double total = 0;
    for (int i = 0; i < times; ++i) {
        QtCaptionMeasure::forgetTexts();
        const double begin = threadCpuMicros();
        benchmark::DoNotOptimize(layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage,
                                               1280, scaledCaptionPixels(s.style.fontSize, 720),
                                               s.targetLanguage));
        total += threadCpuMicros() - begin;
    }
    QTextStream(stdout) << "cue " << index << ": mean " << qRound(total / times) << " us over " << times
                        << '\n';
}

void BM_CaptionLayoutFirst(benchmark::State& state) {
    layoutCorpus(state, true);
}
void BM_CaptionLayoutAgain(benchmark::State& state) {
    layoutCorpus(state, false);
}
BENCHMARK(BM_CaptionLayoutFirst)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptionLayoutAgain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--dump") == 0) {
        dumpCorpus();
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--cue") == 0) {
        repeatCue(std::size_t(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 1000);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--slowest") == 0) {
        listSlowest();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
