/*
 * Installs signal handlers that write at most one crash report per process, in the two-part form
 * parseIpsUtf8 reads. installCrashWriter prepares what the handler will need: the open directory,
 * the header line, the launch time and a table of loaded images, all in static memory. On a
 * signal, onCrash calls writeReport, which adds the time, the signal and the backtrace and sends
 * it all through Out. refreshCrashWriterImages rebuilds the image table and has to run again after
 * further libraries are loaded, or frames in them are left out of reports.
 */
#include "app/telemetry/crash_writer.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTimeZone>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace orvelle {

namespace {

constexpr int kMaxImages = 1024;
constexpr std::size_t kImagesJsonBytes = 256 * 1024;
constexpr int kMaxFrames = 64;
constexpr int kWrittenFrames = 32;

// Entry i of start and end belongs to the i-th object in json, so a position found by address
// serves directly as imageIndex in the report.
struct ImageTable {
    int count = 0;
    std::uintptr_t start[kMaxImages];
    std::uintptr_t end[kMaxImages];
    char json[kImagesJsonBytes];
    std::size_t jsonLength = 0;
};

// Two tables: a refresh fills the one the handler is not reading, then flips.
ImageTable g_tables[2];
std::atomic<int> g_current{-1};
QMutex g_refreshLock;

int g_dirFd = -1;
char g_header[1024];
std::size_t g_headerLength = 0;
char g_executable[256];
std::size_t g_executableLength = 0;
char g_launch[64];
std::size_t g_launchLength = 0;
QByteArray g_mainPath;
std::atomic<bool> g_entered{false};
alignas(16) char g_altStack[64 * 1024];
bool g_installed = false;
bool g_installResult = false;

// JSON text of `text`, quotes included.
QByteArray jsonText(const QByteArray& text) {
    QByteArray out("\"");
    for (const char c : text) {
        // Without the cast, bytes from 0x80 on could be negative and count as control characters;
        // with it, UTF-8 passes unchanged. Newlines are escaped, which keeps the header on a
        // single line.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out + '"';
}

QByteArray reportTime(const QDateTime& at) {
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + " +0000";
}

bool copyInto(char* target, std::size_t capacity, std::size_t& length, const QByteArray& text) {
    if (std::size_t(text.size()) >= capacity)
        return false;
    std::memcpy(target, text.constData(), std::size_t(text.size()));
    target[text.size()] = '\0';
    length = std::size_t(text.size());
    return true;
}

struct ImageScan {
    ImageTable* table;
    QByteArray json;
};

int collectImage(dl_phdr_info* info, std::size_t, void* data) {
    auto* scan = static_cast<ImageScan*>(data);
    ImageTable& table = *scan->table;
    if (table.count >= kMaxImages)
        return 1;
    // The image's range runs from its lowest to its highest loaded address, gaps included: base
    // 0x1000 with segments at 0 (size 0x500) and 0x2000 (size 0x800) gives 0x1000 up to 0x3800,
    // end excluded.
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        const std::uintptr_t from = info->dlpi_addr + segment.p_vaddr;
        low = std::min(low, from);
        high = std::max(high, std::uintptr_t(from + segment.p_memsz));
    }
    if (high <= low)
        return 0;
    QByteArray path = info->dlpi_name ? QByteArray(info->dlpi_name) : QByteArray();
    // The main program is listed with an empty name; its path was looked up at install.
    if (path.isEmpty())
        path = g_mainPath;
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    QByteArray entry = "{\"name\":" + jsonText(name) + ",\"path\":" + jsonText(path) +
                       ",\"base\":" + QByteArray::number(quint64(low)) + "}";
    // Keeps the text smaller than ImageTable::json, which the refresh relies on when it copies
    // without a check of its own. A nonzero return ends the listing, so later images are missing
    // from the table.
    if (std::size_t(scan->json.size() + entry.size() + 2) >= kImagesJsonBytes)
        return 1;
    if (table.count > 0)
        scan->json += ',';
    scan->json += entry;
    table.start[table.count] = low;
    table.end[table.count] = high;
    ++table.count;
    return 0;
}

// ---- async-signal-safe from here on

struct Out {
    explicit Out(int target) : fd(target) {}

    int fd;
    char buffer[4096];
    std::size_t used = 0;

    void flush() {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t n = ::write(fd, buffer + done, used - done);
            // A short write goes on where it stopped; an error drops the rest of the buffer, so a
            // full disk cannot keep the handler looping.
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        used = 0;
    }
    void put(const char* text, std::size_t length) {
        while (length > 0) {
            if (used == sizeof(buffer))
                flush();
            const std::size_t room = std::min(length, sizeof(buffer) - used);
            std::memcpy(buffer + used, text, room);
            used += room;
            text += room;
            length -= room;
        }
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void number(std::uint64_t value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0)
            put(&digits[--n], 1);
    }
    // Writes exactly width digits, at most 24: 7 at width 2 gives 07, and a longer value loses its
    // leading digits.
    void padded(std::uint64_t value, int width) {
        char digits[24];
        for (int i = width - 1; i >= 0; --i) {
            digits[i] = char('0' + value % 10);
            value /= 10;
        }
        put(digits, std::size_t(width));
    }
};

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millis;
};

// Days since the epoch to a civil date, without the C library's locks.
Civil civilOf(const timespec& at) {
    const std::int64_t secs = at.tv_sec;
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // Division rounds towards zero, so times before 1970 need a step back: -1 s gives day -1 and
    // 86399 s, which is 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year, and
    // splits them into eras of 400 years (146,097 days). Day 11016 becomes 730484: era 4, day
    // 146096 in it, year 399, day 365, month index 11, hence 29 February; the 1 added for January
    // and February makes the year 2000.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = std::int64_t(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60),
            unsigned(at.tv_nsec / 1'000'000)};
}

// "YYYY-MM-DD<between>HH<colon>MM<colon>SS"
void putDateTime(Out& out, const Civil& c, const char* between, const char* colon) {
    out.padded(std::uint64_t(c.year), 4);
    out.put("-");
    out.padded(c.month, 2);
    out.put("-");
    out.padded(c.day, 2);
    out.put(between);
    out.padded(c.hour, 2);
    out.put(colon);
    out.padded(c.minute, 2);
    out.put(colon);
    out.padded(c.second, 2);
}

void putTime(Out& out, const Civil& c) {
    putDateTime(out, c, " ", ":");
    out.put(".");
    out.padded(c.millis, 3);
    out.put(" +0000");
}

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
    }
}

// crashClass reads these names. SIGFPE and SIGABRT get types it does not test for; SIGABRT is then
// recognised by its signal name.
const char* exceptionType(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return "EXC_BAD_ACCESS";
    case SIGILL: return "EXC_BAD_INSTRUCTION";
    case SIGFPE: return "EXC_ARITHMETIC";
    default: return "EXC_CRASH";
    }
}

std::uintptr_t faultingPc(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!uc)
        return 0;
#if defined(__x86_64__)
    return std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return std::uintptr_t(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void writeReport(int sig, void* context) {
    // Pairs with the release store in refreshCrashWriterImages, so the table behind the index is
    // seen completely filled.
    const int tableIndex = g_current.load(std::memory_order_acquire);
    if (g_dirFd < 0 || tableIndex < 0)
        return;
    const ImageTable& table = g_tables[tableIndex];

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const Civil at = civilOf(now);

    // "<executable>-YYYY-MM-DD-HHMMSS-<pid>.ips"
    Out name(-1);
    name.put(g_executable, g_executableLength);
    name.put("-");
    putDateTime(name, at, "-", "");
    name.put("-");
    name.number(std::uint64_t(::getpid()));
    name.put(".ips");
    if (name.used >= sizeof(name.buffer))
        return;
    name.buffer[name.used] = '\0';

    // O_EXCL makes an existing file of the same name end the write instead of being overwritten.
    const int fd = ::openat(g_dirFd, name.buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;

    void* frames[kMaxFrames];
    const int depth = ::backtrace(frames, kMaxFrames);
    const std::uintptr_t pc = faultingPc(context);
    // Frames from the faulting one on; the handler's own come first.
    int first = -1;
    for (int i = 0; i < depth; ++i) {
        if (std::uintptr_t(frames[i]) == pc) {
            first = i;
            break;
        }
    }

    Out out(fd);
    out.put(g_header, g_headerLength);
    out.put("{\"captureTime\":\"");
    putTime(out, at);
    out.put("\",\"procLaunch\":\"");
    out.put(g_launch, g_launchLength);
    out.put("\",\"exception\":{\"type\":\"");
    out.put(exceptionType(sig));
    out.put("\",\"signal\":\"");
    out.put(signalName(sig));
    // Only the crashing thread is written, as the sole entry, so index 0 is right whichever thread
    // it was.
    out.put("\"},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"frames\":[");
    int written = 0;
    // Turns an address into image position and offset: 0x5010 in image 3 starting at 0x5000 gives
    // 3 and 16. An address in no image writes nothing and is not counted, so the comma depends on
    // written, not on the loop index.
    auto putFrame = [&](std::uintptr_t address) {
        for (int i = 0; i < table.count; ++i) {
            if (address >= table.start[i] && address < table.end[i]) {
                if (written > 0)
                    out.put(",");
                out.put("{\"imageIndex\":");
                out.number(std::uint64_t(i));
                out.put(",\"imageOffset\":");
                out.number(std::uint64_t(address - table.start[i]));
                out.put("}");
                ++written;
                return;
            }
        }
    };
    // If the backtrace does not contain the faulting address, that address is put first by hand,
    // and the trace follows without its first two entries.
    if (first < 0 && pc != 0)
        putFrame(pc);
    for (int i = first < 0 ? 2 : first; i < depth && written < kWrittenFrames; ++i)
        putFrame(std::uintptr_t(frames[i]));
    out.put("]}],\"usedImages\":[");
    out.put(table.json, table.jsonLength);
    out.put("]}\n");
    out.flush();
    ::close(fd);
}

void onCrash(int sig, siginfo_t*, void* context) {
    // A second crash while writing goes straight to the default action.
    if (!g_entered.exchange(true))
        writeReport(sig, context);
    // SA_RESETHAND restored the default action; the raised signal is
    // delivered once the handler returns.
    ::raise(sig);
}

}  // namespace

void refreshCrashWriterImages() {
    QMutexLocker lock(&g_refreshLock);
    // From -1 or 1 the choice is 0, from 0 it is 1: not the table a crash would read now. The lock
    // keeps two refreshes from filling the same one.
    const int next = g_current.load() == 0 ? 1 : 0;
    ImageTable& table = g_tables[next];
    table.count = 0;
    ImageScan scan{&table, {}};
    ::dl_iterate_phdr(&collectImage, &scan);
    std::memcpy(table.json, scan.json.constData(), std::size_t(scan.json.size()));
    table.jsonLength = std::size_t(scan.json.size());
    g_current.store(next, std::memory_order_release);
}

bool installCrashWriter(const QString& directory, const QString& executable, const QString& version) {
    // Set on the first attempt, failed or not: later calls return that first result and ignore
    // their arguments.
    if (g_installed)
        return g_installResult;
    g_installed = true;

    if (!QDir().mkpath(directory))
        return false;
    g_dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_dirFd < 0)
        return false;

    const QByteArray exe = executable.toUtf8();
    const QByteArray header = "{\"app_name\":" + jsonText(exe) + ",\"name\":" + jsonText(exe) +
                              ",\"app_version\":" + jsonText(version.toUtf8()) + ",\"bug_type\":\"309\"}\n";
    // The file name takes the executable's name; a name that could leave the
    // directory is not used.
    if (exe.isEmpty() || exe.contains('/') || exe == "." || exe == ".." ||
        !copyInto(g_executable, sizeof(g_executable), g_executableLength, exe) ||
        !copyInto(g_header, sizeof(g_header), g_headerLength, header) ||
        !copyInto(g_launch, sizeof(g_launch), g_launchLength, reportTime(QDateTime::currentDateTimeUtc()))) {
        ::close(g_dirFd);
        g_dirFd = -1;
        return false;
    }
    // collectImage reads this, so it has to be set before the first refresh below.
    g_mainPath = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));

    // backtrace loads its unwinder on first use; that must not happen in the handler.
    void* warm[4];
    ::backtrace(warm, 4);
    refreshCrashWriterImages();

    // Gives the handler a stack of its own, so it can run after a stack overflow. sigaltstack
    // holds for the calling thread only.
    stack_t alt{};
    alt.ss_sp = g_altStack;
    alt.ss_size = sizeof(g_altStack);
    ::sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = &onCrash;
    // Without SA_RESETHAND, the raise in onCrash would enter the handler again and again instead
    // of ending the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Comes last, when everything writeReport reads is in place.
    for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(sig, &action, nullptr);
    g_installResult = true;
    return true;
}

}  // namespace orvelle
