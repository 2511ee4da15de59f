#pragma once
// Facts about a local video for telemetry, never its name or path: where it
// came from, its size, what its first bytes look like, and what kind of
// content and writing system its name suggests. Nothing here fails; what
// cannot be learnt is left out.

#include "app/extraction/local_media.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <chrono>
#include <optional>

namespace orvelle {

inline constexpr std::chrono::milliseconds kLocalHeaderReadLimit{5'000};
inline constexpr std::chrono::milliseconds kLocalGrantLimit{2'000};
inline constexpr qint64 kLocalHeaderBytes = 200;

// "fileOrigin", and when known "fileGrant", "fileProvider", "sizeMiB",
// "fileHeaderKind", "fileMagic", and "fileExt" (only when `container`, the
// source's container label, is "other"). Bounded by 5 s for the header read
// and 2 s for the grant lookup; the event loop keeps turning meanwhile.
QCoro::Task<nlohmann::ordered_json> localFailureFileFacts(QString source, QString container,
                                                          LocalMediaContext context = {});

// The container kind that the first bytes of a file suggest ("ebml",
// "isobmff", … "unknown").
QString localHeaderKind(const QByteArray& header);
// Up to 8 leading bytes in lower-case hex; only 4 when they are printable.
QString localFileMagic(const QByteArray& header);
// The lower-case extension, "none" without one; nothing when it is not 1 to
// 5 letters or digits.
std::optional<QString> localRawExtension(const QString& name);

// The last path part without a partial-download suffix and extension, at
// most 128 code points, trimmed.
QString localFileBaseName(const QString& name);
// "unnamed", "recording", "anime_release", "web_download", "episode",
// "course", "release_code", "movie_release" or "plain".
QString localContentKind(const QString& name);
// "none", "kana", "han", "hangul", "cyrillic", "arabic", "hebrew", "thai",
// "devanagari", "latin" or "other".
QString localNameScript(const QString& name);
// {"contentKind", "nameScript", "contentRules": 1}
nlohmann::ordered_json localContentFacts(const QString& name);

}  // namespace orvelle
