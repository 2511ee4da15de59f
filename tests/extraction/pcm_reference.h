#pragma once
// ffmpeg as the reference decoder for real captures: its decode of a span of a
// file as 16 kHz mono s16, and how well a capture lines up with it.

#include "app/extraction/audio_extractor.h"
#include "ov_protocol/window_grid.h"

#include <QByteArray>
#include <QDebug>
#include <QHash>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvelle::test {

using Samples = AudioExtractor::Samples;

inline QByteArray run(const QStringList& args, bool* ok = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args);
    const bool finished = p.waitForFinished(120'000);
    const bool good = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = good;
    if (!good)
        qWarning().noquote() << "ffmpeg failed:" << args.join(' ') << p.readAllStandardError();
    return p.readAllStandardOutput();
}

// ffmpeg's decode of [start, end) as 16 kHz mono s16, cut from its decode of
// the whole file: its own seeking is not sample-exact for every format
// (Opus in Matroska lands up to 20 ms off), its decoding is.
inline Samples reference(const QString& file, const AudioSpan& span) {
    static QHash<QString, QByteArray> decoded;
    if (!decoded.contains(file))
        decoded.insert(file, run({"-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"}));
    const QByteArray& raw = decoded[file];
    const qsizetype from = std::min<qsizetype>(raw.size() / 2, qsizetype(std::llround(span.start * 16000)));
    const qsizetype to = std::min<qsizetype>(raw.size() / 2, qsizetype(std::llround(span.end * 16000)));
    Samples out(std::size_t(std::max<qsizetype>(0, to - from)));
    std::memcpy(out.data(), raw.constData() + 2 * from, out.size() * 2);
    return out;
}

// Normalised correlation of a and b with b shifted by `lag` samples, over
// `count` samples from `from`.
inline double correlation(const Samples& a, const Samples& b, long from, long count, long lag) {
    double ab = 0, aa = 0, bb = 0;
    for (long i = from; i < from + count; ++i) {
        const long j = i + lag;
        if (i < 0 || j < 0 || i >= long(a.size()) || j >= long(b.size()))
            continue;
        ab += double(a[i]) * b[j];
        aa += double(a[i]) * a[i];
        bb += double(b[j]) * b[j];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Match {
    long lag = 0;
    double excerpt = 0;
    double whole = 0;
};

// The best alignment within ±maxLag samples (20 ms by default) on an
// excerpt, then the whole signal at it.
inline Match match(const Samples& ours, const Samples& theirs, long maxLag = 320) {
    Match best;
    const long count = std::min<long>(16000 * 4, long(std::min(ours.size(), theirs.size())) / 2);
    const long from = long(std::min(ours.size(), theirs.size())) / 2 - count / 2;
    best.excerpt = -2;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        const double c = correlation(ours, theirs, from, count, lag);
        if (c > best.excerpt) {
            best.excerpt = c;
            best.lag = lag;
        }
    }
    best.whole = correlation(ours, theirs, 0, long(ours.size()), best.lag);
    return best;
}

}  // namespace orvelle::test
