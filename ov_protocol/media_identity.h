#pragma once
// The content fingerprint by which the service keys a file's cached jobs: a
// SHA-256 digest over a small manifest and at most four 64 KiB samples. It
// depends only on the size and the sampled bytes, never on the name or where
// the bytes come from, and the file is never read whole.

#include "ov_protocol/byte_range_source.h"

#include <QString>

#include <qcorotask.h>

#include <stdexcept>
#include <vector>

namespace orvelle {

inline constexpr qint64 kFingerprintSampleBytes = 65536;
inline constexpr const char* kFingerprintVersion = "private-media-content-fingerprint-v1";
inline constexpr const char* kFingerprintIdPrefix =
    "private-content:private-media-content-fingerprint-v1:sha256:";

struct MediaIdentity {
    QString id;
    bool operator==(const MediaIdentity&) const = default;
};

class MediaIdentityException : public std::runtime_error {
public:
    MediaIdentityException(QString code, QString message)
        : std::runtime_error(QStringLiteral("MediaIdentityException(%1: %2)").arg(code, message).toStdString()),
          _code(std::move(code)), _message(std::move(message)) {}
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    QString toString() const { return QString::fromStdString(what()); }

private:
    QString _code;
    QString _message;
};

// The sample ranges, sorted and without duplicates. A size below 1 throws
// "media_identity_file_unreadable".
std::vector<ByteRange> fingerprintRanges(qint64 size);
QString fingerprintManifest(qint64 size, const std::vector<ByteRange>& ranges);

// `parallel` starts every sample read at once (for remote sources); the
// digest is fed in range order either way. The caller keeps and closes the
// source; its errors pass through unchanged.
QCoro::Task<MediaIdentity> computeMediaIdentity(ByteRangeSource& source, bool parallel = false);

// The ids of one audio track (".a<n>") and one subtitle track (".t<n>") of a
// media; a number below 1 throws std::invalid_argument.
QString audioTrackMediaId(const QString& mediaId, int audioTrack);
QString trackMediaId(const QString& mediaId, int trackId);

}  // namespace orvelle
