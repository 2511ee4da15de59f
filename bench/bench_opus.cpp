// Encoding one window's audio: a 7 s lead-in and a 30 s window (37 s at
// 16 kHz) into Ogg Opus on one thread. "x_realtime" is seconds of audio
// encoded per second of CPU time; the encoding should stay above 100.

#include "ov_opus/libopus_frame_encoder.h"
#include "ov_opus/native_library.h"
#include "ov_protocol/ogg_opus_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr double kSeconds = 37.0;

// Speech-like material: voiced harmonics under a syllable-rate envelope with
// some noise, so the encoder works as hard as on real dialogue.
std::vector<std::int16_t> windowAudio() {
    const std::size_t n = std::size_t(kSeconds * kRate);
    std::vector<std::int16_t> s(n);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        const double pitch = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        s[i] = std::int16_t(std::clamp((0.25 * v * envelope + noise(rng)) * 32767 * 0.6, -32768.0, 32767.0));
    }
    return s;
}

void BM_EncodeWindow(benchmark::State& state) {
    const std::vector<std::int16_t> audio = windowAudio();
    std::size_t bytes = 0;
    for (auto _ : state) {
        orvelle::LibopusFrameEncoder encoder(*orvelle::NativeLibrary::process());
        const QByteArray ogg = orvelle::encodeOggOpus(audio, encoder);
        encoder.destroy();
        bytes = std::size_t(ogg.size());
        benchmark::DoNotOptimize(ogg.constData());
    }
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["ogg_bytes"] = double(bytes);
}

BENCHMARK(BM_EncodeWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
