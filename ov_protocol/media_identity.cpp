/*
 * Derives a media id by hashing a manifest of the size and sample ranges, followed by the sampled
 * bytes in range order. Any change to the range arithmetic, the manifest text or the feeding order
 * gives the same file a different id, so jobs cached under the earlier one would no longer be
 * found.
 */
#include "ov_protocol/media_identity.h"

#include <QCryptographicHash>
#include <QStringList>
#include <QtEndian>

#include <algorithm>

namespace orvelle {

namespace {

const QString kUnreadable = QString::fromLatin1("media_identity_file_unreadable");

// The length before each piece marks where it ends, so shifting bytes between neighbouring pieces
// changes the digest. Big-endian order keeps the result equal on all machines.
void addLength(QCryptographicHash& hash, qint64 length) {
    uchar be[4];
    qToBigEndian(quint32(length), be);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(be), 4));
}

}  // namespace

std::vector<ByteRange> fingerprintRanges(qint64 size) {
    if (size < 1)
        throw MediaIdentityException(kUnreadable, QString::fromLatin1("empty file"));
    std::vector<ByteRange> ranges;
    for (qint64 i = 0; i < 4; ++i) {
        // Splits size - 1 into quotient and remainder so that multiplying by i cannot overflow for
        // huge sizes. A size of 1,000,000 gives the centres 0, 333,333, 666,666 and 999,999.
        const qint64 centre = (size - 1) / 3 * i + (size - 1) % 3 * i / 3;
        qint64 start = std::max<qint64>(centre - kFingerprintSampleBytes / 2, 0);
        // Pulls the last sample back to full length: for 1,000,000 bytes it starts at 934,464
        // instead of 967,231.
        start = std::min(start, std::max<qint64>(size - kFingerprintSampleBytes, 0));
        const ByteRange range{start, std::min(start + kFingerprintSampleBytes, size)};
        // Files of up to 65,536 bytes yield the same range four times, and one is kept.
        if (std::find(ranges.begin(), ranges.end(), range) == ranges.end())
            ranges.push_back(range);
    }
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    return ranges;
}

QString fingerprintManifest(qint64 size, const std::vector<ByteRange>& ranges) {
    QStringList parts;
    parts.reserve(qsizetype(ranges.size()));
    for (const ByteRange& r : ranges)
        parts << r.toText();
    return QString::fromLatin1("{\"version\":\"%1\",\"size\":%2,\"ranges\":[%3]}")
        .arg(QLatin1String(kFingerprintVersion))
        .arg(size)
        .arg(parts.join(QLatin1Char(',')));
}

QCoro::Task<MediaIdentity> computeMediaIdentity(ByteRangeSource& source, bool parallel) {
    const qint64 size = source.size();
    const std::vector<ByteRange> ranges = fingerprintRanges(size);
    const QByteArray manifest = fingerprintManifest(size, ranges).toUtf8();

    QCryptographicHash hash(QCryptographicHash::Sha256);
    addLength(hash, manifest.size());
    hash.addData(manifest);

    std::vector<QCoro::Task<QByteArray>> started;
    if (parallel) {
        // QCoro tasks start running when created, so all reads are under way before the first is
        // awaited.
        started.reserve(ranges.size());
        for (const ByteRange& r : ranges)
            started.push_back(source.read(r.start, r.end));
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        // Plain statements: g++ 12 mishandles co_await inside a conditional expression.
        QByteArray bytes;
        if (parallel)
            bytes = co_await std::move(started[i]);
        else
            bytes = co_await source.read(r.start, r.end);
        // A file that shrank since its size was taken fails here instead of getting an id from
        // partial data.
        if (bytes.size() != r.end - r.start)
            throw MediaIdentityException(kUnreadable, QString::fromLatin1("short read at %1").arg(r.start));
        addLength(hash, bytes.size());
        hash.addData(bytes);
    }
    co_return MediaIdentity{QLatin1String(kFingerprintIdPrefix) + QString::fromLatin1(hash.result().toHex())};
}

QString audioTrackMediaId(const QString& mediaId, int audioTrack) {
    if (audioTrack < 1)
        throw std::invalid_argument("Invalid argument (audioTrack): must be >= 1");
    // Track 2 gives ".a2" here and ".t2" below, so the two kinds never share an id.
    return mediaId + QString::fromLatin1(".a") + QString::number(audioTrack);
}

QString trackMediaId(const QString& mediaId, int trackId) {
    if (trackId < 1)
        throw std::invalid_argument("Invalid argument (trackId): must be >= 1");
    return mediaId + QString::fromLatin1(".t") + QString::number(trackId);
}

}  // namespace orvelle
