/*
 * Turns the crash reports found on disk into at most three small events per scan.
 * collectCrashReports reads the time of the last scan and the seen ids, then passes copies to a
 * worker, where scanFiles lists the candidates, reads them and has parseIpsUtf8 reduce each to
 * classes and numbers. The worker's result comes back by value and is merged into the preferences,
 * which must be flushed before the events are returned. A report that cannot be read or parsed
 * counts as handled all the same, so it is not tried again.
 */
#include "app/telemetry/crash_reports.h"

#include "app/core/base/bounded_json.h"
#include "app/core/base/json_walk.h"
#include "app/core/dev_config.h"
#include "app/core/store/preferences.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QUtf8StringView>
#include <QTime>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Each scan looks ten minutes further back than the time of the last one. A report written 10 s
// before a scan is too fresh for it, yet still lies within the next scan's window.
constexpr std::int64_t kLookBackMs = 600'000;
constexpr std::int64_t kSettleMs = 30'000;
// Reads and events have separate limits: ten files may be opened to find three that parse. What
// goes past either limit is counted as skipped and not retried.
constexpr int kMaxReads = 10;
constexpr std::size_t kMaxEvents = 3;
constexpr qsizetype kMaxSeen = 1000;
constexpr int kMaxFrames = 32;
constexpr std::int64_t kMaxUptimeSec = 2'592'000;

const QString kSeenKey = QStringLiteral("ov.crashSeen");
const QString kScanAtKey = QStringLiteral("ov.crashScanAt");

// A JSON value's text form: a text as it is, anything else as JSON.
QString textForm(const Json& value) {
    // Report fields may come as text or as numbers: "309" and 309 both give 309 here, where dump
    // alone would keep the quotes.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QString fieldText(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? QString() : textForm(*it);
}

std::int64_t modifiedMs(const struct stat& st) {
    return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// What the worker hands back to the scan.
struct WorkerResult {
    QStringList found;
    QSet<QString> handled;
    std::vector<Json> events;
    int skipped = 0;
};

WorkerResult scanFiles(const QString& directory, const QString& executable, std::int64_t since, std::int64_t now,
                       bool firstScan, const QSet<QString>& seen) {
    WorkerResult result;
    const std::vector<CrashReportFile> files = crashReportFiles(directory, executable, since);
    int reads = 0;
    for (const CrashReportFile& file : files) {
        result.found << file.id;
        // With no earlier scan on record, everything in the window is marked as handled unread, so
        // the first scan yields no events, only a baseline.
        if (firstScan) {
            result.handled.insert(file.id);
            continue;
        }
        // A fresh file does not get into handled: its id is not stored, and the next scan meets it
        // again.
        if (seen.contains(file.id) || file.modifiedMs >= now - kSettleMs)
            continue;
        // Marked before the read, so a report that fails further down is not opened again at the
        // next scan.
        result.handled.insert(file.id);
        if (reads >= kMaxReads) {
            ++result.skipped;
            continue;
        }
        ++reads;
        const std::optional<QByteArray> bytes = readCrashReport(file.path);
        if (!bytes)
            continue;
        // Malformed sequences become replacement characters; valid text is read as it is.
        const QByteArray text = QUtf8StringView(*bytes).isValidUtf8() ? *bytes : QString::fromUtf8(*bytes).toUtf8();
        const std::optional<Json> event = parseIpsUtf8(text, executable);
        if (!event)
            continue;
        if (result.events.size() < kMaxEvents)
            result.events.push_back(*event);
        else
            ++result.skipped;
    }
    return result;
}

}  // namespace

QString crashReportDirectory() { return applicationSupportDir() + QStringLiteral("/DiagnosticReports"); }

QString crashExecutableName() {
    const QString path = QCoreApplication::applicationFilePath();
    return path.split(QRegularExpression(QStringLiteral("[/\\\\]"))).last();
}

std::vector<CrashReportFile> crashReportFiles(const QString& directory, const QString& executable,
                                              std::int64_t earliestMs) {
    std::vector<CrashReportFile> files;
    const QByteArray dirPath = directory.toLocal8Bit();
    const int dirFd = ::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return files;
    // fdopendir takes over dirFd: from here closedir closes it, and only the failure branch closes
    // it by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return files;
    }
    const QString prefix = executable + QLatin1Char('-');
    bool complete = false;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            complete = errno == 0;
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        // For an executable foo, the prefix also lets foo-helper-1.ips through; parseIpsUtf8
        // settles that by the name in the header.
        if (!name.startsWith(prefix) || !name.endsWith(QLatin1String(".ips")))
            continue;
        struct stat st {};
        // Looked up relative to the open directory and without following links, so a link shows up
        // as a link and fails S_ISREG below.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_size > kCrashReportMaxBytes || modifiedMs(st) <= earliestMs)
            continue;
        files.push_back({directory + QLatin1Char('/') + name, name, modifiedMs(st)});
    }
    ::closedir(dir);
    if (complete) {
        std::stable_sort(files.begin(), files.end(),
                         [](const CrashReportFile& a, const CrashReportFile& b) { return a.modifiedMs < b.modifiedMs; });
    }
    return files;
}

std::optional<QByteArray> readCrashReport(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; fstat then checks the
    // opened file itself, not whatever the path names by then.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kCrashReportMaxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size));
    qsizetype got = 0;
    // The file may grow after the check: never past the cap.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    // A file that shrank after fstat ends early; this cuts off the unfilled tail of the buffer.
    bytes.truncate(got);
    return bytes;
}

// The first match wins, so order matters: EXC_BAD_ACCESS together with SIGABRT is an
// access_violation, not an abort. SIGFPE has no class of its own and ends as other.
QString crashClass(const QString& type, const QString& signal) {
    if (type == QLatin1String("EXC_BAD_ACCESS") || signal == QLatin1String("SIGSEGV") || signal == QLatin1String("SIGBUS"))
        return QStringLiteral("access_violation");
    if (signal == QLatin1String("SIGABRT"))
        return QStringLiteral("abort");
    if (type == QLatin1String("EXC_BAD_INSTRUCTION") || signal == QLatin1String("SIGILL"))
        return QStringLiteral("illegal_instruction");
    if (type == QLatin1String("EXC_BREAKPOINT") || signal == QLatin1String("SIGTRAP"))
        return QStringLiteral("breakpoint");
    return QStringLiteral("other");
}

// The libraries known by name are tested before the system roots, since they may be installed
// there too: /usr/lib/libmpv.so.2 is mpv, while /usr/lib/libz.so.1 is system. Both sides are in
// lower case, so /System/Library/ matches /system/.
QString crashModule(const QString& name, const QString& executable, const QString& path) {
    const QString n = name.toLower();
    const QString p = path.toLower();
    if (n.contains(QLatin1String("mpv")) || p.contains(QLatin1String("/mpv.framework/")))
        return QStringLiteral("mpv");
    if (n.startsWith(QLatin1String("libqt6")))
        return QStringLiteral("toolkit");
    if (n == QLatin1String("liborvelleapp.so"))
        return QStringLiteral("app");
    if (n == executable.toLower())
        return QStringLiteral("runner");
    static const QRegularExpression windowsSystem(QStringLiteral(
        R"(^(ntdll|kernelbase|kernel32|ucrtbase|msvcp\d+|vcruntime\d+(_\d+)?|user32|gdi32|win32u|combase|ole32|rpcrt4|d3d\d+|dxgi|dwmapi|shell32|shcore|ws2_32|winhttp|mfplat|mf|msvcrt|advapi32|sechost|bcrypt|crypt32)\.dll$)"));
    static const QStringList systemRoots{"/usr/lib/", "/system/", "/lib/", "/lib64/"};
    for (const QString& root : systemRoots) {
        if (p.startsWith(root))
            return QStringLiteral("system");
    }
    if (windowsSystem.match(n).hasMatch())
        return QStringLiteral("system");
    return QStringLiteral("other");
}

// Takes a date and time with optional seconds, fraction and zone. With a zone, the clock time is
// read as UTC and the offset subtracted; without one, it is local time.
std::optional<std::int64_t> crashReportTime(const QString& input) {
    QString text = input.trimmed();
    static const QRegularExpression blankBeforeZone(QStringLiteral(R"( ([+-]\d{4})$)"));
    // Joins a zone set apart by a blank, as reportTime writes it: 12:00:00.000 +0000 becomes
    // 12:00:00.000+0000.
    text.replace(blankBeforeZone, QStringLiteral("\\1"));
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int seconds = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    // The fraction is cut or padded to three digits before it becomes a number: .5 gives 500 ms,
    // .123456 gives 123 ms.
    const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), seconds, ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone.isEmpty())
        return QDateTime(date, time).toMSecsSinceEpoch();
    std::int64_t offsetSec = 0;
    if (zone != QLatin1String("Z")) {
        // +02:00, +0200 and +02 all give 7200 s, so 12:00 +0200 is 10:00 UTC. For -0730 the offset
        // is -27000 s, and subtracting it moves the time later.
        const QString digits = QString(zone.mid(1)).remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.mid(2, 2).toInt() : 0;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSec = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - offsetSec * 1000;
}

std::optional<Json> parseIps(const QString& text, const QString& executable) {
    return parseIpsUtf8(text.toUtf8(), executable);
}

// A report is two JSON texts: a header on the first line and a body after it. The header is
// checked first, so a report of another program or kind is dropped before the body is walked.
// Missing details do not reject a report: module and code fall back to other, version and uptime
// are left out.
std::optional<Json> parseIpsUtf8(const QByteArray& utf8, const QString& executable) {
    try {
        const qsizetype newline = utf8.indexOf('\n');
        if (newline < 0)
            return std::nullopt;
        const Json header = parseOutsideJson(std::string_view(utf8.constData(), std::size_t(newline)));
        if (!header.is_object())
            return std::nullopt;
        auto name = header.find("name");
        if (name == header.end())
            name = header.find("app_name");
        if (name == header.end() || !name->is_string() ||
            QString::fromStdString(name->get<std::string>()).compare(executable, Qt::CaseInsensitive) != 0)
            return std::nullopt;
        const auto bugType = header.find("bug_type");
        if (bugType == header.end() || textForm(*bugType) != QLatin1String("309"))
            return std::nullopt;

        // The body runs to megabytes, mostly threads and images the event
        // never looks at: it is walked once and only the members read are built.
        const std::string_view bodyText(utf8.constData() + newline + 1, std::size_t(utf8.size() - newline - 1));
        const auto members = jsonObjectMembers(
            bodyText, {"faultingThread", "threads", "usedImages", "exception", "procLaunch", "captureTime"});
        if (!members)
            return std::nullopt;
        // Each member's text was walked: it parses.
        const auto member = [&members](std::string_view key) {
            // A missing member becomes a discarded value, for which the type tests below are
            // false, so absent and wrongly typed members take the same path.
            const auto it = members->find(key);
            return it == members->end() ? Json(Json::value_t::discarded) : Json::parse(it->second);
        };
        const Json faulting = member("faultingThread");
        const Json images = member("usedImages");

        QString module = QStringLiteral("other");
        std::optional<Json> thread;
        // The sign is checked before the index is turned into a size_t, where -1 would become a
        // huge position. Only the text of that one thread is parsed.
        if (faulting.is_number_integer() && faulting.get<std::int64_t>() >= 0) {
            const auto threads = members->find(std::string_view("threads"));
            if (threads != members->end()) {
                if (const auto text = jsonArrayElement(threads->second, std::size_t(faulting.get<std::int64_t>())))
                    thread = Json::parse(*text);
            }
        }
        if (thread) {
            const auto frames = thread->is_object() ? thread->find("frames") : thread->end();
            // The first frame outside the system libraries names the module: an abort that starts
            // in /lib/libc.so.6 and was called from liborvelleapp.so gives app. An unknown image,
            // classed as other, ends the search too. If the usable frames are all system the
            // result is system; with no usable frame it stays other.
            bool anyClass = false;
            bool decided = false;
            if (thread->is_object() && frames != thread->end() && frames->is_array() && images.is_array()) {
                const std::size_t count = std::min<std::size_t>(frames->size(), kMaxFrames);
                for (std::size_t i = 0; i < count && !decided; ++i) {
                    const Json& frame = (*frames)[i];
                    if (!frame.is_object())
                        continue;
                    const auto imageIndex = frame.find("imageIndex");
                    if (imageIndex == frame.end() || !imageIndex->is_number_integer())
                        continue;
                    const std::int64_t at = imageIndex->get<std::int64_t>();
                    if (at < 0 || std::size_t(at) >= images.size())
                        continue;
                    const Json& image = images[std::size_t(at)];
                    const QString imageName = image.is_object() ? fieldText(image, "name") : QString();
                    const QString imagePath = image.is_object() ? fieldText(image, "path") : QString();
                    const QString kind = crashModule(imageName, executable, imagePath);
                    anyClass = true;
                    if (kind != QLatin1String("system")) {
                        module = kind;
                        decided = true;
                    }
                }
            }
            if (anyClass && !decided)
                module = QStringLiteral("system");
        }

        QString code = QStringLiteral("other");
        const Json exception = member("exception");
        if (exception.is_object())
            code = crashClass(fieldText(exception, "type"), fieldText(exception, "signal"));

        std::optional<QString> version;
        const auto appVersion = header.find("app_version");
        if (appVersion != header.end() && appVersion->is_string()) {
            // Three numbers of up to five digits, with a suffix dropped: 1.4.2+37 gives 1.4.2. The
            // lookahead rejects 1.4.123456 instead of cutting it to 1.4.12345.
            static const QRegularExpression three(QStringLiteral(R"(^(\d{1,5})\.(\d{1,5})\.(\d{1,5})(?!\d))"));
            const auto m = three.match(QString::fromStdString(appVersion->get<std::string>()).trimmed());
            if (m.hasMatch())
                version = m.captured(1) + QLatin1Char('.') + m.captured(2) + QLatin1Char('.') + m.captured(3);
        }

        std::optional<std::int64_t> uptime;
        const Json launch = member("procLaunch");
        const Json capture = member("captureTime");
        if (launch.is_string() && capture.is_string()) {
            const auto from = crashReportTime(QString::fromStdString(launch.get<std::string>()));
            const auto to = crashReportTime(QString::fromStdString(capture.get<std::string>()));
            if (from && to) {
                // Whole seconds: 2100 ms give 2. The clock may have been set between the two
                // times, so a negative result or one above 30 days (2,592,000 s) is left out.
                const std::int64_t seconds = (*to - *from) / 1000;
                if (seconds >= 0 && seconds <= kMaxUptimeSec)
                    uptime = seconds;
            }
        }

        Json event = Json::object();
        event["code"] = code.toStdString();
        event["module"] = module.toStdString();
        event["report"] = "macos_ips";
        if (version)
            event["crashVersion"] = version->toStdString();
        if (uptime)
            event["uptimeSec"] = *uptime;
        return event;
    } catch (...) {
        // The JSON calls above throw on input they cannot handle; that ends as no event for this
        // report instead of failing the whole scan.
        return std::nullopt;
    }
}

// executable and directory are taken by value because the coroutine can live past the call that
// starts it. clock is used only before the co_await, preferences also after it, hence the QPointer
// below.
QCoro::Task<CrashScan> collectCrashReports(PreferencesStore& preferences, QString executable, Clock& clock,
                                           QString directory) {
    if (directory.isEmpty())
        directory = crashReportDirectory();
    // Taken once, for the window, the settle check and the stored scan time; a report written
    // during the scan is newer and is left to the next one.
    const std::int64_t now = clock.nowMs();
    const std::optional<qint64> lastScan = preferences.getInt(kScanAtKey);
    const QStringList seenBefore = preferences.getStringList(kSeenKey).value_or(QStringList());
    const std::int64_t since = (lastScan ? *lastScan : now) - kLookBackMs;
    const bool firstScan = !lastScan;
    const QSet<QString> seenSet(seenBefore.begin(), seenBefore.end());

    QFuture<WorkerResult> work = QtConcurrent::run([directory, executable, since, now, firstScan, seenSet] {
        return scanFiles(directory, executable, since, now, firstScan, seenSet);
    });
    QPointer<PreferencesStore> alive(&preferences);
    const WorkerResult result = co_await work;
    // The store may have gone with its container while the worker read.
    if (!alive)
        throw std::runtime_error("crash scan: the preferences store is gone");

    // Rebuilt from the listed files only, so an id whose file has left the window is forgotten and
    // the list does not grow for ever. Files too fresh to read are in neither set and stay
    // unrecorded.
    QStringList seen;
    for (const QString& id : result.found) {
        if (seenSet.contains(id) || result.handled.contains(id))
            seen << id;
    }
    if (seen.size() > kMaxSeen)
        seen = seen.mid(seen.size() - kMaxSeen);
    preferences.setStringList(kSeenKey, seen);
    // The presence of this key ends the first-scan state, so it is written even if nothing was
    // found.
    preferences.setInt(kScanAtKey, now);
    // Events only leave once the reports are stored as seen, so that a failed
    // write cannot send them twice.
    if (!preferences.flush())
        throw std::runtime_error("crash scan: cannot store the seen reports");

    CrashScan scan;
    scan.events = result.events;
    scan.skipped = result.skipped;
    co_return scan;
}

}  // namespace orvelle
