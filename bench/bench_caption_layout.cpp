// Caption layout of one cue with real font metrics, over a corpus of 1,000
// cues: English, Chinese and Japanese, short lines and long paragraphs, in
// the three display modes. Reports the median, 90th percentile, mean and
// worst time per cue, in CPU time of the measuring thread, for each cue laid
// out as if for the first time and laid out again. Runs offscreen: `QT_QPA_PLATFORM=offscreen bench/bench_caption_layout`.

#include "app/captions/caption_layout.h"
#include "tests/support/caption_corpus.h"

#include <benchmark/benchmark.h>

#include <QFontDatabase>
#include <QGuiApplication>

#include <algorithm>
#include <ctime>
#include <vector>

using namespace orvelle;

namespace {

using test::CaptionCorpusSample;
using test::captionCorpus;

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
            auto layout = layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage, available,
                                        pixels, s.targetLanguage);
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

void BM_CaptionLayoutFirst(benchmark::State& state) { layoutCorpus(state, true); }
void BM_CaptionLayoutAgain(benchmark::State& state) { layoutCorpus(state, false); }
BENCHMARK(BM_CaptionLayoutFirst)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptionLayoutAgain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
