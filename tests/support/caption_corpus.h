/*
 * Builds a list of translated caption cues in memory from three tables of ten matching sentences.
 * One seeded generator drives the whole build: for each sample a draw picks the language of the
 * shown text, another picks a different language for the source text, and further draws set the
 * duration and the style. Because all draws share a single sequence, adding, removing or
 * reordering one changes the samples that follow.
 */
#pragma once
// A corpus of 1,000 caption cues with their styles: English, Chinese and
// Japanese, short lines and long paragraphs, in the three display modes,
// at several widths and font sizes. The same every time (a fixed seed), so
// the layout benchmark and the layout tests look at the same cues.

#include "app/captions/caption_style.h"
#include "ov_protocol/cue.h"

#include <QRandomGenerator>
#include <QString>

#include <utility>
#include <vector>

namespace orvelle::test {

struct CaptionCorpusSample {
    Cue cue;
    CaptionStyle style;
    QString sourceLanguage;
    QString targetLanguage;
};

inline std::vector<CaptionCorpusSample> captionCorpus() {
    static const char* const english[] = {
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
    static const char* const chinese[] = {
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
    static const char* const japanese[] = {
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
    QRandomGenerator rng(20240611);
    auto line = [&](int which) {
        // Drawn once per call whatever the language. The bound has to match the ten entries of
        // each table, since the index may be used on any of them.
        const int i = rng.bounded(10);
        switch (which) {
            case 0: return std::make_pair(QString::fromUtf8(english[i]), QStringLiteral("en"));
            case 1: return std::make_pair(QString::fromUtf8(chinese[i]), QStringLiteral("zh"));
            default: return std::make_pair(QString::fromUtf8(japanese[i]), QStringLiteral("ja"));
        }
    };
    std::vector<CaptionCorpusSample> samples;
    for (int i = 0; i < 1000; ++i) {
        const int kind = rng.bounded(3);
        auto [text, target] = line(kind);
        // One cue in five is a long paragraph of several sentences.
        if (rng.bounded(5) == 0) {
            const QString joiner = kind == 0 ? QStringLiteral(" ") : QString();
            // The bound is drawn again at each check, so two more lines are certain and a fifth is
            // impossible: a long cue ends up with three to five lines.
            for (int k = 0; k < 2 + rng.bounded(3); ++k) {
                text += joiner + line(kind).first;
            }
        }
        // Adding 1 or 2 modulo 3 never gives back `kind`, so source and target languages differ:
        // kind 2 leads to 0 or 1.
        auto [source, sourceLanguage] = line((kind + 1 + rng.bounded(2)) % 3);
        CaptionCorpusSample s;
        const double start = i * 3.0;
        // Starts lie 3 seconds apart while a cue lasts from 1.5 to 9.4 seconds, so neighbouring
        // cues can overlap.
        s.cue = Cue{start, start + 1.5 + rng.bounded(80) / 10.0, text, source};
        s.style.mode = SubtitleMode(rng.bounded(3));
        s.style.width = 60 + rng.bounded(31);
        s.style.fontSize = 20 + rng.bounded(13);
        s.sourceLanguage = sourceLanguage;
        s.targetLanguage = target;
        samples.push_back(std::move(s));
    }
    return samples;
}

}  // namespace orvelle::test
