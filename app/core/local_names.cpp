/*
 * Derives file, folder and display names from a local source by text alone, without touching the
 * file system. A content address is first cut at the name marker and its last path segment decoded
 * into a document path; from there it is split much like a plain path. Results that do not exist
 * come back as an empty string or nullopt.
 */
#include "app/core/local_names.h"

#include "app/core/base/percent_encoding.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace orvelle {

namespace {

const QString kNameMarker = QString::fromLatin1("#ov-name=");

// The document path a content address names: the part after the first colon
// of its last path segment ("primary:Movies/x.mp4" → "Movies/x.mp4").
QString documentPathOf(const QString& source) {
    // The marker is cut off first so that the display name does not take part in the URL parsing.
    const QUrl url(contentUriOf(source));
    if (!url.isValid())
        return {};
    // Stays encoded until after the split: in "primary%3AMovies%2Fx.mp4" the %2F belongs to the
    // segment and must not divide it.
    const QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        return {};
    const QString encoded = path.split(QLatin1Char('/')).last();
    QString segment = QUrl::fromPercentEncoding(encoded.toUtf8());
    const int colon = segment.indexOf(QLatin1Char(':'));
    return colon >= 0 ? segment.mid(colon + 1) : segment;
}

// Splits at both kinds of slash. Even an empty path yields one empty part, so last() is valid on
// the result.
QStringList pathParts(const QString& path) {
    static const QRegularExpression separators(QString::fromLatin1("[/\\\\]"));
    return path.split(separators);
}

QString contentDisplayName(const QString& source) {
    const int marker = source.indexOf(kNameMarker);
    if (marker >= 0) {
        // A name that does not decode, or is empty, falls through to the document path.
        if (auto name = strictPercentDecode(source.mid(marker + kNameMarker.size())); name && !name->isEmpty())
            return *name;
    }
    return documentPathOf(source).split(QLatin1Char('/')).last();
}

}  // namespace

bool isContentSource(const QString& source) { return source.startsWith(QLatin1String("content://")); }

QString contentUriOf(const QString& source) {
    if (!isContentSource(source))
        return source;
    const int marker = source.indexOf(kNameMarker);
    return marker >= 0 ? source.left(marker) : source;
}

QString localFileName(const QString& source) {
    if (isContentSource(source))
        return contentDisplayName(source);
    return pathParts(source).last();
}

// nullopt only for a content address without a marker; a marker whose name cannot be used still
// gives the name from the document path.
std::optional<QString> localDisplayName(const QString& source) {
    if (isContentSource(source) && !source.contains(kNameMarker))
        return std::nullopt;
    return localFileName(source);
}

// "/Movies/Trip/x.mp4" gives "Trip" and a bare "x.mp4" gives nothing. Folders with generated names
// are also left out.
QString localFolderName(const QString& source) {
    const QString path = isContentSource(source) ? documentPathOf(source) : source;
    const QStringList parts = pathParts(path);
    const qsizetype n = parts.size();
    const QString folder = n >= 2 ? parts[n - 2] : QString();
    const QString grandparent = n >= 3 ? parts[n - 3] : QString();
    static const QRegularExpression uuid(QString::fromLatin1(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    static const QRegularExpression pickerCache(QString::fromLatin1("^\\d{12,}$"));
    if (uuid.match(folder).hasMatch())
        return {};
    // A long run of digits counts as generated only directly under "file_picker"; elsewhere such a
    // folder name is kept.
    if (grandparent == QLatin1String("file_picker") && pickerCache.match(folder).hasMatch())
        return {};
    return folder;
}

QString localDirectory(const QString& source) {
    const QString path = isContentSource(source) ? documentPathOf(source) : source;
    const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // Covers both no separator (-1) and only a leading one (0), so "/x.mp4" gives an empty
    // directory.
    return cut <= 0 ? QString() : path.left(cut);
}

// False means only that the extension is not listed, not that the file is media.
bool isKnownNonMediaFile(const QString& source) {
    static const QSet<QString> nonMedia = {
        "log", "txt",  "md",   "json", "xml",  "yaml", "yml",   "ini",  "cfg", "conf", "csv", "tsv",
        "html", "htm", "css",  "js",   "rtf",  "pdf",  "doc",   "docx", "xls", "xlsx", "ppt", "pptx",
        "pages", "numbers", "key", "epub", "jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "heif",
        "svg", "ico",  "tiff", "tif",  "raw",  "psd",  "zip",   "rar",  "7z",  "tar",  "gz",  "bz2",
        "xz",  "tgz",  "cab",  "srt",  "vtt",  "ass",  "ssa",   "sub",  "idx", "lrc",  "apk", "ipa",
        "exe", "msi",  "dmg",  "pkg",  "deb",  "rpm",  "dll",   "so",   "dylib",
    };
    const QString name = localFileName(source).trimmed().toLower();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Leaves out names without a dot, names such as ".txt" whose only dot comes first, and names
    // that end in a dot.
    if (dot < 1 || dot == name.size() - 1)
        return false;
    return nonMedia.contains(name.mid(dot + 1));
}

}  // namespace orvelle
