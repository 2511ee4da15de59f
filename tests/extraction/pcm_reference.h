#pragma once
// ffmpeg as the reference decoder for real captures: its decode of a span of a
// file as 16 kHz mono s16 (cut by sample count, or placed by its timestamps),
// and how well a capture lines up with it.

#include "app/extraction/audio_extractor.h"
#include "ov_protocol/window_grid.h"

#include <QByteArray>
#include <QDebug>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QtEndian>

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
        decoded.insert(
            file, run({"-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"}));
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

inline QByteArray probe(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"), QStringList{"-v", "error"} + args);
    p.waitForFinished(60'000);
    return p.readAllStandardOutput();
}

// ffmpeg's decode of a whole file as 16 kHz mono s16, placed on the media's
// timeline the way the player shows it: time 0 is the file's start time (1.4 s
// in MPEG-TS), or the timestamp 0 where that start is negative (Opus in
// Matroska starts at -7 ms, and the player does not move it), and the audio
// begins where its first decoded frame's timestamp says, after the codec's
// pre-skip.
struct TimedDecode {
    QByteArray raw;
    double firstSample = 0;  // media time of raw's first sample
    double duration = 0;     // the file's duration, as a player reads it

    bool ok() const { return !raw.isEmpty() && duration > 0; }

    // The samples of [start, end), silent where the decode has none.
    Samples span(const AudioSpan& span) const {
        Samples out(std::size_t(span.samples()));
        const qint64 first = std::llround((span.start - firstSample) * 16000);
        for (qint64 i = 0; i < qint64(out.size()); ++i) {
            const qint64 j = first + i;
            if (j >= 0 && j < raw.size() / 2)
                out[std::size_t(i)] = qFromLittleEndian<qint16>(raw.constData() + 2 * j);
        }
        return out;
    }
};

inline TimedDecode timedDecode(const QString& file) {
    TimedDecode d;
    d.raw = run({"-i", file, "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"});
    const QList<QByteArray> format =
        probe({"-show_entries", "format=start_time,duration", "-of", "csv=p=0", file}).trimmed().split(',');
    // The first packets may decode to nothing (Vorbis needs two blocks).
    QByteArray frame;
    for (const QByteArray& line : probe({"-select_streams", "a:0", "-show_frames", "-read_intervals", "%+#8",
                                         "-show_entries", "frame=pts_time", "-of", "csv=p=0", file})
                                      .split('\n'))
        if (frame.isEmpty())
            frame = line.trimmed();
    if (format.size() < 2)
        return {};
    const double start = std::max(0.0, format[0].toDouble());
    d.duration = format[1].toDouble();
    d.firstSample = frame.toDouble() - start;
    return d;
}

}  // namespace orvelle::test
