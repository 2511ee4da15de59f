// Reading subtitle files into checked track material, against ffmpeg.
//
// Without arguments: writes a 2-hour SRT (a cue every 3 s, with markup,
// entities, CRLF line ends and a byte-order mark) and one of nearly 2 MiB,
// then times, per file, readSubtitleFileNow + checkedTrackCues +
// sidecarMaterial, and `ffmpeg -v error -i FILE -f srt` to a null output
// (process start included). Prints the medians, then the time to read a
// hostile HLS WebVTT segment of 2 MiB with 200,000 "<" that never close
// (decoded and parsed, as a rendition's segment is), and "ratio <x>" last:
// the sum of our medians over the sum of ffmpeg's.
//
// Then writes a 2-hour MP4 (a short H.264/AAC clip stream-copied in a loop,
// with a mov_text track of a cue every 3 s) and a Matroska of the same kind
// (about 2 GB, with the SRT track), and times, per file, our embedded track
// reader through a file source and `ffprobe -v error -select_streams s
// -show_packets` (both warm), with our reads and bytes read; "ratio mp4 <x>"
// and "ratio mkv <x>" follow.
//
// With FILE arguments: per file "<file>: error <code>" or, per track,
// "<file>: track <id> <language or -> cues=<n> first=<startMs>-<endMs>
// last=<startMs>-<endMs>" (a subtitle file is track 0 without language).
// .mkv, .webm, .mp4, .mov and .m4v files are read with the embedded track
// readers, without limits, and end with "<file>: reads=<n> bytes=<n>".
// http://127.0.0.1 (or localhost) addresses are read as the player reads
// remote media, by the player's default deadline (15 s): an address whose
// path ends in ".m3u8" as an HLS master playlist (its "hls_text_track" marks
// printed as "<url>: mark <json>", the cues checked against 24 hours or the
// seconds of a "--duration=<seconds>" argument before it), any other as a
// ranged remote file; each ends with "<url>: read <ms> ms".
// Every local file that is not itself a subtitle file is then looked at as
// a video: "<file>: sidecar <name> cues=<n>" for the subtitle file found
// beside it (media id "bench", no declared language, the duration from
// ffprobe) or "<file>: sidecar none".

#include "app/captions/tracks/hls_text_tracks.h"
#include "app/captions/tracks/mkv_text_tracks.h"
#include "app/captions/tracks/mp4_text_tracks.h"
#include "app/captions/tracks/remote_text_tracks.h"
#include "app/captions/tracks/sidecar.h"
#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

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

// Counts what the readers ask of a source.
class CountingSource : public ByteRangeSource {
public:
    explicit CountingSource(ByteRangeSource& inner) : _inner(inner) {}
    qint64 size() const override { return _inner.size(); }
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override {
        ++reads;
        QByteArray bytes = co_await _inner.read(start, end);
        bytesRead += bytes.size();
        co_return bytes;
    }
    QCoro::Task<> close() override { co_await _inner.close(); }

    qint64 reads = 0;
    qint64 bytesRead = 0;

private:
    ByteRangeSource& _inner;
};

bool isEmbedded(const QString& path) {
    static const QStringList suffixes{QStringLiteral(".mkv"), QStringLiteral(".webm"), QStringLiteral(".mp4"),
                                      QStringLiteral(".mov"), QStringLiteral(".m4v")};
    for (const QString& suffix : suffixes)
        if (path.endsWith(suffix, Qt::CaseInsensitive)) return true;
    return false;
}

QString errorName(const std::exception& e) {
    if (const auto* format = dynamic_cast<const FormatError*>(&e)) return format->message();
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    const QString kind = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
    std::free(name);
    return kind.section(QStringLiteral("::"), -1);
}

struct EmbeddedRead {
    std::vector<EmbeddedTextTrack> tracks;
    qint64 reads = 0;
    qint64 bytesRead = 0;
    QString error;
};

// The text tracks of the file at `path` through a file source, no limits.
QCoro::Task<EmbeddedRead> readEmbedded(QString path) {
    EmbeddedRead result;
    try {
        std::unique_ptr<FileByteRangeSource> file = co_await FileByteRangeSource::open(path);
        CountingSource source(*file);
        const bool matroska = path.endsWith(QLatin1String(".mkv"), Qt::CaseInsensitive) ||
                              path.endsWith(QLatin1String(".webm"), Qt::CaseInsensitive);
        const std::optional<std::int64_t> noLimit;
        if (matroska)
            result.tracks = co_await readMkvTextTracks(source, noLimit);
        else
            result.tracks = co_await readMp4TextTracks(source, noLimit);
        result.reads = source.reads;
        result.bytesRead = source.bytesRead;
        co_await file->close();
    } catch (const std::exception& e) {
        result.error = errorName(e);
    }
    co_return result;
}

bool runTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), qPrintable(args.join(QLatin1Char(' '))));
        return false;
    }
    return true;
}

// The 2-hour MP4 and Matroska against ffprobe; false when a tool fails.
bool timeEmbedded(const QTemporaryDir& dir, const QString& srtPath) {
    const QString clip = dir.filePath(QStringLiteral("clip.mkv"));
    const QString mp4 = dir.filePath(QStringLiteral("two-hours.mp4"));
    const QString mkv = dir.filePath(QStringLiteral("two-hours.mkv"));
    const auto s = [](const char* text) { return QString::fromLatin1(text); };
    if (!runTool(s("ffmpeg"), {s("-v"), s("error"), s("-y"), s("-f"), s("lavfi"), s("-i"),
                               s("testsrc2=s=640x360:r=25:d=10"), s("-f"), s("lavfi"), s("-i"), s("sine=d=10"),
                               s("-c:v"), s("libx264"), s("-preset"), s("ultrafast"), s("-b:v"), s("2200k"), s("-c:a"),
                               s("aac"), s("-shortest"), clip}))
        return false;
    for (const auto& [path, codec] : {std::pair{mp4, s("mov_text")}, std::pair{mkv, s("srt")}}) {
        if (!runTool(s("ffmpeg"), {s("-v"), s("error"), s("-y"), s("-stream_loop"), s("-1"), s("-i"), clip, s("-i"),
                                   srtPath, s("-map"), s("0:v"), s("-map"), s("0:a"), s("-map"), s("1"), s("-t"),
                                   s("7200"), s("-c:v"), s("copy"), s("-c:a"), s("copy"), s("-c:s"), codec, path}))
            return false;
    }
    for (const auto& [name, path] : {std::pair{"mp4", mp4}, std::pair{"mkv", mkv}}) {
        std::vector<double> ours, tool;
        EmbeddedRead last;
        const QStringList probe{s("-v"), s("error"), s("-select_streams"), s("s"), s("-show_packets"), path};
        // Warm both first.
        last = QCoro::waitFor(readEmbedded(path));
        if (!last.error.isEmpty() || !runTool(s("ffprobe"), probe)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(last.error));
            return false;
        }
        for (int run = 0; run < 5; ++run) {
            const auto start = Clock::now();
            last = QCoro::waitFor(readEmbedded(path));
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            const auto begun = Clock::now();
            if (!runTool(s("ffprobe"), probe)) return false;
            tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        }
        const std::size_t cues = last.tracks.empty() ? 0 : last.tracks.front().cues.size();
        std::printf("2-hour %s (%lld bytes, %zu cues): read %.2f ms, reads %lld, bytes read %lld; ffprobe %.2f ms\n",
                    name, static_cast<long long>(QFile(path).size()), cues, median(ours),
                    static_cast<long long>(last.reads), static_cast<long long>(last.bytesRead), median(tool));
        std::printf("ratio %s %.3f\n", name, median(ours) / median(tool));
    }
    return true;
}

struct Sample {
    const char* name;
    QString path;
    double duration;
};

// A segment whose cue text is 200,000 "<" each followed by nine letters, and
// never a ">": every tag search of the cleaning meets the end of the text.
void timeHostileSegment() {
    QByteArray segment =
        "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n00:01.000 --> 00:02.000\n";
    segment.reserve(segment.size() + 2'000'001);
    for (int i = 0; i < 200'000; ++i)
        segment += "<abcdefghi";
    segment += '\n';
    std::vector<double> read;
    std::size_t cues = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const VttSegment parsed = parseVttSegment(QString::fromUtf8(segment));
        read.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cues = parsed.cues.size();
    }
    std::printf("hostile WebVTT segment (%lld bytes, 200000 unclosed \"<\", %zu cues): read %.2f ms\n",
                static_cast<long long>(segment.size()), cues, median(read));
}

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
    timeHostileSegment();
    std::printf("ratio %.3f\n", ours / theirs);
    std::fflush(stdout);
    return timeEmbedded(dir, samples[0].path) ? 0 : 1;
}

// The media's duration in seconds as ffprobe reads it; 0 when it cannot.
double probeDuration(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
             QStringLiteral("format=duration"), QStringLiteral("-of"),
             QStringLiteral("default=noprint_wrappers=1:nokey=1"), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return 0;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble();
}

void describeSidecar(const QString& video) {
    try {
        const std::optional<TrackMaterial> found = QCoro::waitFor(
            discoverSidecar(video, QStringLiteral("bench"), std::nullopt, probeDuration(video)));
        if (found)
            std::printf("%s: sidecar %s cues=%zu\n", qPrintable(video), qPrintable(found->name()),
                        found->cues().size());
        else
            std::printf("%s: sidecar none\n", qPrintable(video));
    } catch (const std::exception& e) {
        std::printf("%s: sidecar error %s\n", qPrintable(video), qPrintable(errorName(e)));
    }
}

bool isSubtitleFile(const QString& path) {
    return path.endsWith(QLatin1String(".srt"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".vtt"), Qt::CaseInsensitive);
}

void printTracks(const QString& file, const std::vector<EmbeddedTextTrack>& tracks) {
    for (const EmbeddedTextTrack& t : tracks) {
        if (t.cues.empty()) continue;
        std::printf("%s: track %lld %s cues=%zu first=%lld-%lld last=%lld-%lld\n", qPrintable(file),
                    static_cast<long long>(t.id), qPrintable(t.language.value_or(QStringLiteral("-"))), t.cues.size(),
                    static_cast<long long>(t.cues.front().startMs), static_cast<long long>(t.cues.front().endMs),
                    static_cast<long long>(t.cues.back().startMs), static_cast<long long>(t.cues.back().endMs));
    }
}

bool isRemote(const QString& argument) {
    const QUrl url(argument);
    return url.scheme() == QLatin1String("http") &&
           (url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("localhost"));
}

struct RemoteRead {
    std::vector<EmbeddedTextTrack> tracks;
    QString error;
};

// The tracks of a gateway-style address, as the player screen reads them.
QCoro::Task<RemoteRead> readRemote(QString address, double duration) {
    RemoteRead result;
    const RuntimePolicy policy;
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + qint64(policy.number("app", "prepStallMs") / 3);
    try {
        const QUrl url(address);
        if (url.path().endsWith(QLatin1String(".m3u8"), Qt::CaseInsensitive)) {
            HlsTextReading reading;
            reading.deadlineMs = deadline;
            const TextTrackMark mark = [address](const QString& name, const nlohmann::ordered_json& props) {
                std::printf("%s: mark %s %s\n", qPrintable(address), qPrintable(name), props.dump().c_str());
            };
            const std::optional<QString> preferred;
            const int maxSegments = kHlsDefaultMaxSegments;
            result.tracks = co_await readHlsTextTracks(url, reading, mark, preferred, duration, maxSegments);
        } else {
            orvelle::Clock& clock = orvelle::Clock::system();
            const HttpByteRangeSource::ClientFactory makeClient;
            result.tracks = co_await readRemoteTextTracks(address, deadline, policy, clock, makeClient);
        }
    } catch (const std::exception& e) {
        result.error = errorName(e);
    }
    co_return result;
}

int describeFiles(const QStringList& arguments) {
    double duration = 86400;
    QStringList files;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("--duration="))) {
            bool ok = false;
            const double seconds = argument.mid(11).toDouble(&ok);
            if (!ok || !(seconds > 0)) {
                std::fprintf(stderr, "bad %s\n", qPrintable(argument));
                return 2;
            }
            duration = seconds;
        } else {
            files << argument;
        }
    }
    for (const QString& file : files) {
        if (isRemote(file)) {
            const auto start = Clock::now();
            const RemoteRead read = QCoro::waitFor(readRemote(file, duration));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (read.error.isEmpty())
                printTracks(file, read.tracks);
            else
                std::printf("%s: error %s\n", qPrintable(file), qPrintable(read.error));
            std::printf("%s: read %.1f ms\n", qPrintable(file), ms);
            continue;
        }
        // After the file's own lines, whichever way they end.
        const auto sidecarLast = qScopeGuard([&file] {
            if (!isSubtitleFile(file))
                describeSidecar(file);
        });
        if (isEmbedded(file)) {
            const EmbeddedRead read = QCoro::waitFor(readEmbedded(file));
            if (!read.error.isEmpty()) {
                std::printf("%s: error %s\n", qPrintable(file), qPrintable(read.error));
                continue;
            }
            printTracks(file, read.tracks);
            std::printf("%s: reads=%lld bytes=%lld\n", qPrintable(file), static_cast<long long>(read.reads),
                        static_cast<long long>(read.bytesRead));
            continue;
        }
        try {
            const auto cues = readSubtitleFileNow(file);
            std::printf("%s: track 0 - cues=%zu first=%lld-%lld last=%lld-%lld\n", qPrintable(file), cues.size(),
                        static_cast<long long>(cues.front().startMs), static_cast<long long>(cues.front().endMs),
                        static_cast<long long>(cues.back().startMs), static_cast<long long>(cues.back().endMs));
        } catch (const FormatError& e) {
            std::printf("%s: error %s\n", qPrintable(file), qPrintable(e.message()));
        } catch (const std::exception& e) {
            // Other failures by the name of their kind.
            std::printf("%s: error %s\n", qPrintable(file), qPrintable(errorName(e)));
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
