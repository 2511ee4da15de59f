// Capturing one window's audio: window 3 of a generated 5-minute H.264/AAC
// MP4, its 7 s lead-in and 30 s window (83 s to 120 s), as 16 kHz mono PCM.
// Our extractor (a hidden libmpv player writing raw PCM) runs against the
// equivalent ffmpeg command on the same span, in the same run; the medians
// and their ratio are printed at the end. The extractor's median should not
// exceed the command's.

#include "app/extraction/audio_extractor.h"
#include "bench/bench_stats.h"
#include "ov_protocol/window_grid.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Benchmark functions receive only their State, so main fills the path and span globals before the
// run starts, and both benchmarks read the same media and span.
QString g_media;
QString g_scratch;
orvelle::AudioSpan g_span;
// Each timed pass appends its milliseconds here. The vectors outlive the separate calls made for
// each repetition, so main can take medians across all of them.
std::vector<double> g_ours;
std::vector<double> g_ffmpeg;

using orvelle::bench::median;

// True only if ffmpeg started, ended within five minutes and exited with code 0. The fixed noise
// seed keeps the audio input the same from run to run.
bool generate(const QString& path) {
    QProcess p;
    p.start("ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                       "anoisesrc=color=pink:seed=3:sample_rate=44100,lowpass=f=6000", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=25", "-t", "300", "-ac", "2", "-c:v", "libx264", "-preset",
                       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path});
    return p.waitForFinished(300'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Turns a thrown extraction error into a count of 0, so nothing propagates out of waitFor. The
// task is taken by value, so this coroutine owns it across the suspension; `samples` is a
// reference and must outlive the wait.
QCoro::Task<> ignoreFailure(QCoro::Task<orvelle::AudioExtractor::Samples> task, std::size_t& samples) {
    try {
        samples = (co_await std::move(task)).size();
    } catch (...) {
        samples = 0;
    }
}

void BM_ExtractorWindow3(benchmark::State& state) {
    // Built before the clock starts, so construction is not part of the measured time.
    orvelle::AudioExtractor extractor(g_scratch, {}, {});
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto task = extractor.extract(g_media, g_span, std::nullopt, {}, {}, orvelle::RuntimePolicy());
        QCoro::waitFor(ignoreFailure(std::move(task), samples));
        g_ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (samples == 0) {
            state.SkipWithError("the extraction failed");
            // SkipWithError does not leave the loop by itself, hence the explicit break.
            break;
        }
    }
    state.counters["samples"] = double(samples);
}

void BM_FfmpegWindow3(benchmark::State& state) {
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        QProcess p;
        // Placed before -i, -ss and -t apply to the input: seek to 83.000, then read 37.000
        // seconds.
        p.start("ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-ss", QString::number(g_span.start, 'f', 3), "-t",
                           QString::number(g_span.end - g_span.start, 'f', 3), "-i", g_media, "-ac", "1", "-ar",
                           "16000", "-f", "s16le", "-"});
        p.waitForFinished(120'000);
        // s16le mono uses two bytes per sample, so 37 s at 16 kHz is 1,184,000 bytes, or 592,000
        // samples.
        samples = std::size_t(p.readAllStandardOutput().size() / 2);
        g_ffmpeg.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    state.counters["samples"] = double(samples);
}

// One iteration times nine repetitions gives nine separate timings. Real time is reported because
// CPU time of the benchmark thread would miss work done in other threads or processes.
BENCHMARK(BM_ExtractorWindow3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_FfmpegWindow3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
        std::fprintf(stderr, "ffmpeg is not installed\n");
        return 1;
    }
    // Both directories must stay in scope until the benchmarks end, as their destructors delete
    // the contents.
    QTemporaryDir media;
    QTemporaryDir scratch;
    g_media = media.filePath("five-minutes.mp4");
    g_scratch = scratch.path();
    if (!generate(g_media)) {
        std::fprintf(stderr, "could not generate the test media\n");
        return 1;
    }
    const orvelle::WindowAudioPlan plan = orvelle::planWindowAudio(3, 300.0);
    g_span = orvelle::AudioSpan{plan.leadIn->start, plan.main.end};

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double ours = median(g_ours);
    const double theirs = median(g_ffmpeg);
    // A ratio below 1 means the extractor was faster: 400 ms against 500 ms prints 0.80. A zero
    // ffmpeg median prints 0.00 instead of dividing by zero.
    std::printf("window 3 [%.0f s, %.0f s): extractor median %.1f ms, ffmpeg median %.1f ms, ratio %.2f\n",
                g_span.start, g_span.end, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
