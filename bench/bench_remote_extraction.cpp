// Capturing window 3 (83 s to 122 s with lead-in and tail) of gateway-served
// media: a generated 10-minute HLS (two MPEG-TS clips joined by a
// discontinuity at 100 s, 6 s segments, so the span crosses the join) and a
// 10-minute fragmented MP4 (AAC with low-rate H.264, 2 s fragments), both
// served by nginx on loopback. Our extractor, through a fresh gateway source
// and planner each run, against ffmpeg reading the same span over HTTP; five
// runs each, medians, both outputs checked for length.
// Last line: hls_ratio=<ours / ffmpeg> fmp4_ratio=<...> routes=<kind:route,...>

#include "app/extraction/audio_extractor.h"
#include "app/extraction/remote_audio_planner.h"
#include "bench/bench_stats.h"
#include "ov_gateway/media_gateway.h"
#include "ov_protocol/window_grid.h"
#include "tests/support/file_servers.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <cstdio>
#include <vector>

using namespace orvelle;

namespace {

constexpr int kRuns = 5;

// Blocks until the process ends, for at most 15 minutes (900'000 ms). True needs a normal exit
// with status 0, so a crash, a time-out and an error status all count as failure.
bool ffmpeg(const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start("ffmpeg", QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args);
    const bool ok = p.waitForFinished(900'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    // Filled on failure too, with whatever was written before the process ended; measure() ignores
    // the result and relies on the length of this output instead.
    if (out)
        *out = p.readAllStandardOutput();
    if (!ok)
        std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", qPrintable(args.join(' ')), p.readAllStandardError().constData());
    return ok;
}

QStringList noise(int seed) {
    return {"-f", "lavfi", "-i", QStringLiteral("anoisesrc=color=pink:seed=%1:sample_rate=44100,lowpass=f=6000").arg(seed)};
}

const QStringList kVideo{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10"};
const QStringList kCodecs{"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "100k", "-pix_fmt", "yuv420p",
                          "-c:a",  "aac",     "-ac",      "1"};

// The "#EXTINF" and segment lines of an ffmpeg-made VOD playlist.
QString mediaLines(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QStringList out;
    // Keeps the duration and file lines and drops the header and end tags, so that two playlists
    // can be put under one header in generate().
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n'))
        if (line.startsWith("#EXTINF:") || (!line.isEmpty() && !line.startsWith('#')))
            out << line;
    return out.join('\n');
}

bool generate(const QDir& dir) {
    // 100 s and 500 s make the 600 s total and place the join inside the captured span. At 10
    // frames a second, "-g 60" gives a keyframe every 6 s, which lets the segments be cut at 6 s:
    // clip a becomes 16 full segments (96 s) and one of 4 s.
    for (const auto& [name, seed, seconds] : {std::tuple{"a", 3, 100}, std::tuple{"b", 5, 500}})
        if (!ffmpeg(noise(seed) + kVideo + QStringList{"-t", QString::number(seconds), "-g", "60"} + kCodecs +
                    QStringList{"-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod", "-hls_segment_filename",
                                dir.filePath(QStringLiteral("%1_%03d.ts").arg(name)),
                                dir.filePath(QStringLiteral("%1.m3u8").arg(name))}))
            return false;
    QFile joined(dir.filePath("joined.m3u8"));
    if (!joined.open(QIODevice::WriteOnly))
        return false;
    // The two clips were encoded separately, so timestamps start over in b; the discontinuity tag
    // tells a reader to expect that instead of taking it for a jump back in time.
    joined.write(("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-PLAYLIST-TYPE:VOD\n" +
                  mediaLines(dir.filePath("a.m3u8")) + "\n#EXT-X-DISCONTINUITY\n" + mediaLines(dir.filePath("b.m3u8")) +
                  "\n#EXT-X-ENDLIST\n")
                     .toUtf8());
    joined.close();
    // "-g 20" at 10 frames a second puts a keyframe every 2 s, matching the fragment duration of
    // 2000000 microseconds. With empty_moov the header at the front lists no samples, so each
    // fragment's own header has to be read to find its audio.
    return ffmpeg(noise(9) + kVideo + QStringList{"-t", "600", "-g", "20"} + kCodecs +
                  QStringList{"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "2000000",
                              dir.filePath("frag.mp4")});
}

// Turns a thrown extraction error into a count of 0, which then fails the length check in
// measure(): one bad run is reported and the others still go ahead.
QCoro::Task<> settle(QCoro::Task<AudioExtractor::Samples> task, std::size_t& samples) {
    try {
        samples = (co_await std::move(task)).size();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "extraction failed: %s\n", e.what());
        samples = 0;
    }
}

// ours and theirs get one entry for each run, while plan may have fewer or none. lengthsOk starts
// true and a single wrong length clears it for good.
struct Figures {
    std::vector<double> ours;
    // The planner's own stopwatch of each run (segments or fragments
    // fetched into the local copy), where its route reports one.
    std::vector<double> plan;
    std::vector<double> theirs;
    QString route = QStringLiteral("none");
    bool lengthsOk = true;
};

Figures measure(const test::NginxServer& nginx, const QString& file, const AudioSpan& span, const QString& scratch) {
    Figures figures;
    // Both sides are held to this count, so it has to be in 16 kHz mono samples, the format asked
    // of ffmpeg below: a 39 s span is 624,000.
    const qint64 expected = span.samples();
    MediaGateway gateway;
    QCoro::waitFor(gateway.start());
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer watch;
        // Started after the gateway is up, so its start-up is left out, but adding the source and
        // building the planner and extractor are timed.
        watch.start();
        QUrl local = gateway.addSource(nginx.url("/" + file), RuntimePolicy());
        // Begun from the URL's own query because setQuery replaces all of it; anything addSource
        // put there is kept.
        QUrlQuery query(local);
        query.addQueryItem("client", "extract");
        local.setQuery(query);
        RemoteAudioPlanner planner(
            scratch,
            [&figures](const QString&, const QVariantMap& props) {
                const QString route = props.value("route").toString();
                if (props.contains("ms"))
                    figures.plan.push_back(props.value("ms").toDouble());
                // "direct" is recorded only while nothing else has been, and any other route
                // replaces what is there. Reports of direct, X, direct therefore leave X, also
                // across runs.
                if (route != QLatin1String("direct") || figures.route == QLatin1String("none"))
                    figures.route = route;
            },
            [] { return true; });
        // Holds a pointer to the planner, which is declared first and so destroyed last.
        AudioExtractor extractor(
            scratch, {}, [&gateway](const QString& url) { gateway.release(QUrl(url)); }, &planner);
        std::size_t samples = 0;
        QCoro::waitFor(settle(extractor.extract(local.toString(QUrl::FullyEncoded), span, std::nullopt, {}, {},
                                                RuntimePolicy()),
                              samples));
        figures.ours.push_back(double(watch.nsecsElapsed()) / 1e6);
        // 160 samples are 10 ms at 16 kHz: for 624,000 expected, 623,840 to 624,160 pass.
        if (std::llabs(qint64(samples) - expected) > 160) {
            std::fprintf(stderr, "%s: ours gave %zu samples for %lld\n", qPrintable(file), samples, expected);
            figures.lengthsOk = false;
        }
    }
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer watch;
        watch.start();
        QByteArray pcm;
        // "-ss" and "-t" stand before "-i", so they seek and limit the input rather than decoding
        // from the start and discarding. This side reads from nginx directly, without the gateway,
        // and its time includes starting the process.
        ffmpeg({"-ss", QString::number(span.start, 'f', 3), "-t", QString::number(span.end - span.start, 'f', 3), "-i",
                nginx.url("/" + file).toString(), "-ac", "1", "-ar", "16000", "-f", "s16le", "-"},
               &pcm);
        figures.theirs.push_back(double(watch.nsecsElapsed()) / 1e6);
        // s16le mono takes two bytes a sample, so 1,248,000 bytes are 624,000 samples. A failed
        // ffmpeg run shows up here as too short.
        if (std::llabs(qint64(pcm.size() / 2) - expected) > 160) {
            std::fprintf(stderr, "%s: ffmpeg gave %lld samples for %lld\n", qPrintable(file), qint64(pcm.size() / 2),
                         expected);
            figures.lengthsOk = false;
        }
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir media;
    QTemporaryDir scratch;
    std::printf("generating media...\n");
    std::fflush(stdout);
    if (!generate(QDir(media.path())))
        return 1;
    test::NginxServer nginx(media.path());
    if (!nginx.ok()) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(nginx.error()));
        return 1;
    }
    const WindowAudioPlan plan = planWindowAudio(3, 600);
    // One unbroken span from the start of the lead-in to the end of the tail; where either is
    // absent, the main part's own edge is used.
    const AudioSpan span{plan.leadIn ? plan.leadIn->start : plan.main.start, plan.tail ? plan.tail->end : plan.main.end};
    std::printf("window 3: %.3f s to %.3f s, %d runs each\n", span.start, span.end, kRuns);

    const Figures hls = measure(nginx, "joined.m3u8", span, scratch.path());
    const Figures fmp4 = measure(nginx, "frag.mp4", span, scratch.path());
    for (const auto& [kind, f] : {std::pair{"hls", &hls}, std::pair{"fmp4", &fmp4}})
        std::printf(
            "%s: ours median %.1f ms (planned copy %.1f ms), ffmpeg median %.1f ms, route %s, lengths %s\n",
            kind, bench::median(f->ours), f->plan.empty() ? 0.0 : bench::median(f->plan),
            bench::median(f->theirs), qPrintable(f->route), f->lengthsOk ? "ok" : "WRONG");
    // Looked at once both measurements are over, since they share the directory; subdirectories
    // are not listed.
    const QStringList leftovers = QDir(scratch.path()).entryList(QDir::Files);
    if (!leftovers.isEmpty())
        std::printf("files left in the scratch directory: %s\n", qPrintable(leftovers.join(' ')));
    // Each ratio divides one median by the other, as the two sides' runs are not paired: 150 ms
    // against 300 ms gives 0.50, and below 1 means ours was faster.
    std::printf("hls_ratio=%.2f fmp4_ratio=%.2f routes=hls:%s,fmp4:%s\n",
                bench::median(hls.ours) / bench::median(hls.theirs), bench::median(fmp4.ours) / bench::median(fmp4.theirs),
                qPrintable(hls.route), qPrintable(fmp4.route));
    return 0;
}
