#include "app/captions/tracks/sidecar.h"

#include "app/captions/tracks/subtitle_file.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <variant>

namespace orvelle {

namespace {

// A plain file, never a link: the entry's own type, or lstat-like facts where
// the file system does not report it.
bool isPlainFile(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_REG;
    struct stat facts {};
    return ::fstatat(::dirfd(dir), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(facts.st_mode);
}

}  // namespace

std::optional<QString> findSidecarName(const QString& folder, const QString& videoName) {
    const qsizetype dot = videoName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return std::nullopt;
    const QString base = videoName.left(dot).toLower();
    const QString srt = base + QStringLiteral(".srt");
    const QString vtt = base + QStringLiteral(".vtt");

    DIR* dir = ::opendir(QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder).constData());
    if (!dir)
        return std::nullopt;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};

    int entries = 0;
    QStringList kept;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                return std::nullopt;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Refused rather than cut short: a partial listing could name a
        // different file than the whole one.
        if (++entries > kSidecarFolderMaxEntries)
            throw FormatError(QStringLiteral("sidecar_directory_budget"));
        const QString decoded = QFile::decodeName(name);
        const QString lower = decoded.toLower();
        if ((lower == srt || lower == vtt) && isPlainFile(dir, entry))
            kept << decoded;
    }
    if (kept.size() != 1)
        return std::nullopt;
    return kept.front();
}

QCoro::Task<std::optional<TrackMaterial>> discoverSidecar(QString videoPath, QString videoMediaId,
                                                          std::optional<QString> language, double duration) {
    if (videoPath.startsWith(QLatin1String("content://")))
        co_return std::nullopt;
    const qsizetype slash = videoPath.lastIndexOf(QLatin1Char('/'));
    const QString folder = videoPath.left(slash + 1);
    const QString videoName = videoPath.mid(slash + 1);

    using Listing = std::variant<std::optional<QString>, std::exception_ptr>;
    QFuture<Listing> listing = QtConcurrent::run([folder, videoName]() -> Listing {
        try {
            return findSidecarName(folder, videoName);
        } catch (...) {
            return std::current_exception();
        }
    });
    Listing listed = co_await listing;
    if (auto* error = std::get_if<std::exception_ptr>(&listed))
        std::rethrow_exception(*error);
    const std::optional<QString> name = std::get<std::optional<QString>>(listed);
    if (!name)
        co_return std::nullopt;

    // The entry may have become a link or a FIFO since the listing: the read
    // neither follows a link nor waits on anything but a regular file.
    auto reading = readSubtitleFile(folder + *name, false);
    const std::vector<TimedText> cues = co_await std::move(reading);
    co_return sidecarMaterial(videoMediaId, cues, language, *name, duration);
}

}  // namespace orvelle
