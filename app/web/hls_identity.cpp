/*
 * Derives an id from an HLS stream's content rather than its address. hlsIdentity reads the
 * playlist, follows a master to one media playlist, compares the summed segment length with the
 * video's, and only then takes samples. Two sampleReader coroutines draw positions from one shared
 * SampleRun, and hlsFingerprint digests the rounded durations with the samples. Playlists that do
 * not qualify yield nothing, while a length mismatch or a fetch error is thrown.
 */
#include "app/web/hls_identity.h"

#include "app/core/base/number_text.h"
#include "app/web/hls_playlist.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <memory>
#include <variant>

namespace orvelle {

namespace {

QString mismatchText(double playlistSeconds, double videoSeconds) {
    return QStringLiteral("HlsDurationMismatch: playlist %1 s, video %2 s")
        .arg(decimalText(playlistSeconds), decimalText(videoSeconds));
}

// The length goes in first, as four big-endian bytes, so the borders between parts enter the
// digest: "ab" then "c" hashes differently from "a" then "bc".
void addLength(QCryptographicHash& hash, qsizetype length) {
    char prefix[4];
    qToBigEndian(quint32(length), prefix);
    hash.addData(QByteArrayView(prefix, 4));
}

// The playlist at `url`, read with one byte beyond the largest accepted size
// so that a longer one is seen and refused rather than parsed cut short.
QCoro::Task<std::optional<HlsPlaylist>> readPlaylist(const HlsFetch& fetch, QUrl url) {
    const qint64 limit = kHlsPlaylistBytes + 1;
    const std::optional<qint64> whole;
    QCoro::Task<QByteArray> reading = fetch(url, limit, whole, whole);
    const QByteArray bytes = co_await std::move(reading);
    if (bytes.size() > kHlsPlaylistBytes)
        co_return std::nullopt;
    // UTF-8 never decodes to more UTF-16 units than it has bytes, so text that passed the byte
    // check also passes the parser's equal length limit.
    co_return parseHlsPlaylist(QString::fromUtf8(bytes), url);
}

// What the two sample readers share: the cursor, the slots and how the run ended.
struct SampleRun {
    HlsFetch fetch;
    // The five lists are parallel: one position describes one sample, and `segments` maps it back
    // to the segment's index in the playlist.
    QList<QUrl> urls;
    QList<qint64> starts;
    QList<qint64> ends;
    QList<qsizetype> segments;
    QList<HlsSample> samples;
    qsizetype cursor = 0;
    bool failed = false;
    std::exception_ptr error;
};

// Holding the run by value keeps it alive across suspensions. An exception ends only the reader
// that met it; the other goes on with the remaining positions.
QCoro::Task<> sampleReader(std::shared_ptr<SampleRun> run) {
    try {
        while (!run->failed && run->cursor < run->segments.size()) {
            // The position is taken before the read is awaited, so the other
            // reader never reads it too.
            const qsizetype position = run->cursor++;
            const QUrl url = run->urls[position];
            const std::optional<qint64> start = run->starts[position];
            const std::optional<qint64> end = run->ends[position];
            const qint64 limit = *end - *start;
            QCoro::Task<QByteArray> reading = run->fetch(url, limit, start, end);
            QByteArray bytes = co_await std::move(reading);
            if (bytes.isEmpty()) {
                // One empty sample spoils the whole run; the other reader stops after its current
                // read.
                run->failed = true;
                co_return;
            }
            if (bytes.size() > kHlsSampleBytes)
                bytes.truncate(kHlsSampleBytes);
            // Stored by position, not by order of arrival, so the digest does not depend on which
            // read finished first.
            run->samples[position] = HlsSample{std::move(bytes), run->segments[position]};
        }
    } catch (...) {
        if (!run->error)
            run->error = std::current_exception();
    }
}

}  // namespace

HlsDurationMismatch::HlsDurationMismatch(double playlistSeconds, double videoSeconds)
    : std::runtime_error(mismatchText(playlistSeconds, videoSeconds).toStdString()),
      _playlistSeconds(playlistSeconds), _videoSeconds(videoSeconds) {}

QList<qsizetype> hlsSampleIndexes(qsizetype segmentCount) {
    QList<qsizetype> indexes;
    if (segmentCount < 1)
        return indexes;
    // The products never decrease, so comparing with the last entry is enough to drop duplicates:
    // 10 segments give 0, 3, 6, 9, and 2 segments give 0, 0, 0, 1, kept as 0, 1.
    for (qsizetype i = 0; i <= 3; ++i) {
        const qsizetype index = (segmentCount - 1) * i / 3;
        if (indexes.isEmpty() || indexes.last() != index)
            indexes.append(index);
    }
    return indexes;
}

QString hlsFingerprint(const QList<qint64>& durationsMs, const QList<HlsSample>& samples) {
    // The JSON text itself is hashed, and ordered_json writes keys in insertion order, so
    // reordering these assignments would change every id.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["version"] = kHlsFingerprintVersion;
    manifest["durationsMs"] = nlohmann::ordered_json::array();
    for (const qint64 ms : durationsMs)
        manifest["durationsMs"].push_back(ms);
    manifest["ranges"] = nlohmann::ordered_json::array();
    for (const HlsSample& sample : samples)
        manifest["ranges"].push_back({{"segment", sample.segment}, {"bytes", sample.bytes.size()}});
    const std::string text = manifest.dump();

    QCryptographicHash hash(QCryptographicHash::Sha256);
    addLength(hash, qsizetype(text.size()));
    hash.addData(QByteArrayView(text.data(), qsizetype(text.size())));
    for (const HlsSample& sample : samples) {
        addLength(hash, sample.bytes.size());
        hash.addData(sample.bytes);
    }
    return QStringLiteral("web-hls:%1:sha256:%2")
        .arg(QLatin1String(kHlsFingerprintVersion), QString::fromLatin1(hash.result().toHex()));
}

// The arguments are taken by value because the coroutine still uses them after it has suspended.
QCoro::Task<std::optional<HlsIdentity>> hlsIdentity(QUrl playlistUrl, HlsFetch fetch,
                                                    std::function<void(const QUrl&)> onMediaPlaylist,
                                                    RuntimePolicy policy, double videoSeconds) {
    QCoro::Task<std::optional<HlsPlaylist>> first = readPlaylist(fetch, playlistUrl);
    std::optional<HlsPlaylist> playlist = co_await std::move(first);
    QUrl mediaUrl = playlistUrl;
    if (playlist && std::holds_alternative<HlsMaster>(*playlist)) {
        const std::optional<QString> chosen = chooseHlsMediaUrl(std::get<HlsMaster>(*playlist));
        if (!chosen)
            co_return std::nullopt;
        mediaUrl = QUrl(*chosen);
        QCoro::Task<std::optional<HlsPlaylist>> second = readPlaylist(fetch, mediaUrl);
        playlist = co_await std::move(second);
    }
    // Only one step is followed: a master that leads to another master ends here.
    if (!playlist || !std::holds_alternative<HlsMedia>(*playlist))
        co_return std::nullopt;
    const HlsMedia media = std::get<HlsMedia>(*playlist);
    const QString format = hlsMediaFormat(media);
    if (format != QLatin1String("hls_ts") && format != QLatin1String("hls_fmp4"))
        co_return std::nullopt;

    double total = 0;
    for (const HlsSegment& segment : media.segments)
        total += segment.duration;
    // Written so that a duration that is not a number fails the check too.
    if (!(std::abs(total - videoSeconds) <= policy.seconds("sourceDurationMatchMs")))
        throw HlsDurationMismatch(total, videoSeconds);
    // Called before sampling, so a caller may be told of a playlist that then yields no id.
    if (onMediaPlaylist)
        onMediaPlaylist(mediaUrl);

    auto run = std::make_shared<SampleRun>();
    run->fetch = fetch;
    for (const qsizetype index : hlsSampleIndexes(media.segments.size())) {
        const HlsSegment& segment = media.segments[index];
        // A segment without a range starts at 0 and ends at 65536. A range of 1000 to 5000 is read
        // whole, while 1000 to 200000 is cut to end at 66536.
        const qint64 start = segment.rangeStart.value_or(0);
        // Compared as a length: a range near the top of 64 bits has no room for start + 64 KiB.
        const qint64 end = !segment.rangeEnd                             ? kHlsSampleBytes
                           : *segment.rangeEnd - start > kHlsSampleBytes ? start + kHlsSampleBytes
                                                                         : *segment.rangeEnd;
        run->urls.append(QUrl(segment.uri));
        run->starts.append(start);
        run->ends.append(end);
        run->segments.append(index);
        run->samples.append(HlsSample{});
    }
    // A QCoro task starts when it is called, so both readers are under way before the first is
    // awaited.
    QCoro::Task<> firstReader = sampleReader(run);
    QCoro::Task<> secondReader = sampleReader(run);
    co_await std::move(firstReader);
    co_await std::move(secondReader);
    if (run->error)
        std::rethrow_exception(run->error);
    if (run->failed)
        co_return std::nullopt;

    // Rounded to whole milliseconds, so 9.9099999 and 9.91 both count as 9910.
    QList<qint64> durationsMs;
    durationsMs.reserve(media.segments.size());
    for (const HlsSegment& segment : media.segments)
        durationsMs.append(qint64(std::round(segment.duration * 1000)));
    co_return HlsIdentity{hlsFingerprint(durationsMs, run->samples), mediaUrl};
}

}  // namespace orvelle
