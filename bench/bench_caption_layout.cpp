// Caption layout of one cue with real font metrics, over a corpus of 1,000
// cues: English, Chinese and Japanese, short lines and long paragraphs, in
// the three display modes. Reports the median, 90th percentile and mean time
// per cue, in CPU time of the measuring thread. Runs offscreen: `QT_QPA_PLATFORM=offscreen bench/bench_caption_layout`.

#include "app/captions/caption_layout.h"

#include <benchmark/benchmark.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <ctime>
#include <vector>

using namespace orvelle;

namespace {

const char* const kEnglish[] = {
    "Where are you going?",
    "I told you already, I'm not coming back tonight.",
    "The storm knocked out power across the whole valley, and the roads are still closed.",
    "Listen to me carefully, because I'm only going to say this once.",
    "We walked along the river for hours, and then we finally went home.",
    "Thanks.",
    "If you had asked me ten years ago whether I would end up running this company, I would have laughed.",
    "Nobody knows what really happened that night in New York.",
    "She said that the meeting had been moved to Thursday afternoon.",
    "Come on!",
};
const char* const kChinese[] = {
    "你要去哪里？",
    "我已经告诉过你了，今晚我不回来。",
    "暴风雨让整个山谷都停了电，道路到现在还封着。",
    "仔细听我说，因为这话我只说一遍。",
    "我们沿着河走了好几个小时，然后才终于回家。",
    "谢谢。",
    "如果十年前你问我会不会最后经营这家公司，我一定会笑出来，但是现在回头看，一切好像早就注定了。",
    "没有人知道那天晚上在纽约到底发生了什么。",
    "她说会议已经改到星期四下午了，而且所有人都必须参加。",
    "快点！",
};
const char* const kJapanese[] = {
    "どこへ行くの？",
    "もう言ったでしょう、今夜は帰らないって。",
    "嵐で谷全体が停電して、道路はまだ閉鎖されています。",
    "よく聞いて、一度しか言わないから。",
    "私たちは何時間も川沿いを歩いて、それからやっと家に帰りました。",
    "ありがとう。",
    "十年前に、この会社を経営することになるかと聞かれていたら、きっと笑っていたと思います。",
    "あの夜ニューヨークで本当に何が起きたのか、誰も知らない。",
    "会議は木曜日の午後に変更されたと彼女は言いました。",
    "早く！",
};

struct Sample {
    Cue cue;
    CaptionStyle style;
    QString sourceLanguage;
    QString targetLanguage;
};

// CPU time of this thread: other processes on the machine do not count.
double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

template <std::size_t N>
QString pick(const char* const (&list)[N], QRandomGenerator& rng) {
    return QString::fromUtf8(list[rng.bounded(int(N))]);
}

std::vector<Sample> corpus() {
    QRandomGenerator rng(20240611);
    std::vector<Sample> samples;
    for (int i = 0; i < 1000; ++i) {
        const int kind = rng.bounded(3);
        auto line = [&](int which) {
            switch (which) {
                case 0: return std::make_pair(pick(kEnglish, rng), QStringLiteral("en"));
                case 1: return std::make_pair(pick(kChinese, rng), QStringLiteral("zh"));
                default: return std::make_pair(pick(kJapanese, rng), QStringLiteral("ja"));
            }
        };
        auto [text, target] = line(kind);
        // One cue in five is a long paragraph of several sentences.
        if (rng.bounded(5) == 0) {
            const QString joiner = kind == 0 ? QStringLiteral(" ") : QString();
            for (int k = 0; k < 2 + rng.bounded(3); ++k) {
                text += joiner + line(kind).first;
            }
        }
        auto [source, sourceLang] = line((kind + 1 + rng.bounded(2)) % 3);
        Sample s;
        const double start = i * 3.0;
        s.cue = Cue{start, start + 1.5 + rng.bounded(80) / 10.0, text, source};
        s.style.mode = SubtitleMode(rng.bounded(3));
        s.style.width = 60 + rng.bounded(31);
        s.style.fontSize = 20 + rng.bounded(13);
        s.sourceLanguage = sourceLang;
        s.targetLanguage = target;
        samples.push_back(std::move(s));
    }
    return samples;
}

void BM_CaptionLayoutCorpus(benchmark::State& state) {
    const std::vector<Sample> samples = corpus();
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const double available = 1280;
    std::vector<double> micros;
    micros.reserve(samples.size());
    // Fonts (fallbacks included) load on first use; that is start-up cost.
    for (const Sample& s : samples) {
        benchmark::DoNotOptimize(layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage,
                                               available, scaledCaptionPixels(s.style.fontSize, 720),
                                               s.targetLanguage));
    }
    for (auto _ : state) {
        micros.clear();
        for (const Sample& s : samples) {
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
BENCHMARK(BM_CaptionLayoutCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
