// Reading subtitle files into checked track material, against ffmpeg.
//
// Without arguments: writes a 2-hour SRT (a cue every 3 s, with markup,
// entities, CRLF line ends and a byte-order mark) and one of nearly 2 MiB,
// then times, per file, readSubtitleFileNow + checkedTrackCues +
// sidecarMaterial, and `ffmpeg -v error -i FILE -f srt` to a null output
// (process start included). Prints the medians and "ratio <x>" last: the
// sum of our medians over the sum of ffmpeg's.
//
// With FILE arguments: per file "<file>: error <code>" or, per track,
// "<file>: track <id> <language or -> cues=<n> first=<startMs>-<endMs>
// last=<startMs>-<endMs>" (a subtitle file is track 0 without language).

#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <vector>

using namespace orvelle;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray stamp(std::int64_t ms) {
    return QStringLiteral("%1:%2:%3,%4")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'))
        .toLatin1();
}

// Up to `count` cues every `stepMs`, each `lengthMs` long, as long as the
// file stays within `maxBytes`; texts with markup and entities, padded to
// about `textBytes`.
QByteArray srt(int count, std::int64_t stepMs, std::int64_t lengthMs, int textBytes, qsizetype maxBytes) {
    QByteArray out = "\xEF\xBB\xBF";
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = i * stepMs;
        QByteArray text = "<i>Line " + QByteArray::number(i) + "</i> &amp; {\\an8}caf\xC3\xA9 &#x4E2D;";
        while (text.size() < textBytes) text += " word";
        const QByteArray cue = QByteArray::number(i + 1) + "\r\n" + stamp(start) + " --> " + stamp(start + lengthMs) +
                               "\r\n" + text + "\r\nsecond line\r\n\r\n";
        if (out.size() + cue.size() > maxBytes) break;
        out += cue;
    }
    return out;
}

struct Sample {
    const char* name;
    QString path;
    double duration;
};

int timeAll() {
    QTemporaryDir dir;
    std::vector<Sample> samples{{"2-hour SRT", dir.filePath(QStringLiteral("two-hours.srt")), 7202},
                                {"near-2 MiB SRT", dir.filePath(QStringLiteral("large.srt")), 0}};
    const QByteArray twoHours = srt(2400, 3000, 2500, 40, kSubtitleFileMaxBytes);
    const QByteArray large = srt(20000, 1500, 1400, 90, kSubtitleFileMaxBytes);
    samples[1].duration = 20000 * 1.5 + 2;
    for (const auto& [sample, bytes] : {std::pair{samples[0], twoHours}, std::pair{samples[1], large}}) {
        QFile f(sample.path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(sample.path));
            return 1;
        }
    }
    double ours = 0, theirs = 0;
    for (const Sample& sample : samples) {
        std::vector<double> read, tool;
        std::size_t cues = 0;
        for (int run = 0; run < 9; ++run) {
            const auto start = Clock::now();
            const auto timed = readSubtitleFileNow(sample.path);
            const auto checked = checkedTrackCues(timed, sample.duration);
            const TrackMaterial material = sidecarMaterial(QStringLiteral("private-content:bench"), timed, std::nullopt,
                                                           QStringLiteral("bench.srt"), sample.duration);
            read.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cues = material.cues().size() + 0 * checked.size();

            QProcess ffmpeg;
            const auto begun = Clock::now();
            ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                                                    sample.path, QStringLiteral("-f"), QStringLiteral("srt"),
                                                    QStringLiteral("-y"), QStringLiteral("/dev/null")});
            if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
                std::fprintf(stderr, "ffmpeg failed on %s\n", qPrintable(sample.path));
                return 1;
            }
            tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        }
        const qint64 bytes = QFile(sample.path).size();
        std::printf("%s (%lld bytes, %zu cues): read+check+material %.2f ms, ffmpeg %.2f ms\n", sample.name,
                    static_cast<long long>(bytes), cues, median(read), median(tool));
        ours += median(read);
        theirs += median(tool);
    }
    std::printf("ratio %.3f\n", ours / theirs);
    return 0;
}

int describeFiles(const QStringList& files) {
    for (const QString& file : files) {
        try {
            const auto cues = readSubtitleFileNow(file);
            std::printf("%s: track 0 - cues=%zu first=%lld-%lld last=%lld-%lld\n", qPrintable(file), cues.size(),
                        static_cast<long long>(cues.front().startMs), static_cast<long long>(cues.front().endMs),
                        static_cast<long long>(cues.back().startMs), static_cast<long long>(cues.back().endMs));
        } catch (const FormatError& e) {
            std::printf("%s: error %s\n", qPrintable(file), qPrintable(e.message()));
        } catch (const std::exception& e) {
            // Other failures by the name of their kind.
            int status = 0;
            char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
            const QString kind = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
            std::free(name);
            std::printf("%s: error %s\n", qPrintable(file), qPrintable(kind.section(QStringLiteral("::"), -1)));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList files = app.arguments().mid(1);
    return files.isEmpty() ? timeAll() : describeFiles(files);
}
