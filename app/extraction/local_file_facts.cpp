/*
 * Builds a small JSON object about one local file from its first bytes, its name and, for content
 * sources, a grant lookup over the platform channel. The failure path starts the grant lookup,
 * runs one of two header readers under a time limit, and copies whatever has reached the shared
 * HeaderState before filling in the object. The name rules form a separate path: a name is cut
 * down to its base, then put through ordered pattern tests for its kind and a letter count for its
 * script. The worker thread touches the shared state only through calls queued to the application
 * thread, so the state has no lock.
 */
#include "app/extraction/local_file_facts.h"

#include "app/core/base/code_points.h"
#include "app/core/base/with_timeout.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// ---- header kinds ------------------------------------------------------------

bool startsWith(const QByteArray& h, std::initializer_list<uchar> prefix) {
    // The length test comes first because the loop indexes the header without further checks.
    if (h.size() < qsizetype(prefix.size()))
        return false;
    qsizetype i = 0;
    for (const uchar b : prefix)
        if (uchar(h[i++]) != b)
            return false;
    return true;
}

// The leading bytes as one character per byte.
QString latinView(const QByteArray& h, qsizetype count) { return QString::fromLatin1(h.left(count)); }

// A range of characters that the view is too short to hold is the empty text.
QString charsOf(const QString& view, qsizetype from, qsizetype count) {
    return view.size() >= from + count ? view.mid(from, count) : QString();
}

// 0xA0 counts as a blank because the view is Latin-1, where that byte is the no-break space.
bool isLeadingBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == '\t' || u == '\n' || u == 0x0B || u == '\f' || u == '\r' || u == ' ' || u == 0xA0;
}

// ---- names -------------------------------------------------------------------

// The white space of the patterns as the name rules mean it, the Unicode
// spaces included (an ideographic space between words of a CJK name).
QString withUnicodeSpaces(QString pattern) {
    // This is a plain text substitution, so \s in a pattern must stand outside a bracket class.
    // Inside one, the inserted brackets would close the class early and change what the pattern
    // matches.
    return pattern.replace(QStringLiteral("\\s"),
                           QStringLiteral("[\\t\\n\\x0B\\f\\r \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}"
                                          "\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"));
}

// Patterns are read as UTF-8 because several hold CJK or accented text. Unicode properties are not
// switched on, so \d matches ASCII digits only and a rule that accepts full-width digits has to
// list them.
QRegularExpression rx(const char* pattern, bool anyCase = false) {
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (anyCase)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(withUnicodeSpaces(QString::fromUtf8(pattern)), options);
}

bool anyMatches(const QList<QRegularExpression>& patterns, const QString& text) {
    for (const QRegularExpression& p : patterns)
        if (p.match(text).hasMatch())
            return true;
    return false;
}

const QRegularExpression& partialSuffix() {
    // A function-local static compiles the expression once, on first use, and its initialisation
    // is thread-safe. The other pattern getters work the same way.
    static const auto r = rx(R"(\.(part|crdownload|download|!ut|tmp|partial)$)", true);
    return r;
}
const QRegularExpression& extensionSuffix() {
    static const auto r = rx(R"(\.[A-Za-z0-9]{1,5}$)");
    return r;
}
const QList<QRegularExpression>& recordingPatterns() {
    // The camera prefixes need at least three digits, so IMG_1234 matches and "video call" does
    // not. Most rules are anchored to the start, while the screen-recording phrases may stand
    // anywhere in the name.
    static const QList<QRegularExpression> r = {
        rx(R"(^(VID|IMG|PXL|MVI|DSC|DSCF|DJI|GOPR|MOV|video|RPReplay)[_-]?\d{3,})", true),
        rx(R"(^G[HX]\d{6})", true),
        rx(R"(^RPReplay)", true),
        rx(R"(^\d{8}[_-]\d{6})"),
        rx(R"(^\d{4}-\d{2}-\d{2}[ _]\d{2}[-.:]\d{2})"),
        rx(R"(screen ?recording|screenrecord|屏幕录制|录屏|錄屏|螢幕錄影|画面収録|화면 ?녹화|^zoom[_ ]|whatsapp video)", true),
    };
    return r;
}
const QRegularExpression& groupPattern() {
    // The leading tag must hold 2 to 40 characters without a dot. On its own it proves little, so
    // the caller also asks for one of the animeEvidence patterns.
    static const auto r = rx(R"(^\s*\[[^\].]{2,40}\])");
    return r;
}
const QList<QRegularExpression>& animeEvidence() {
    // Accepts an episode number after a spaced hyphen (" - 07"), a bracketed number ("[07v2]") or
    // a quality tag within brackets ("[BDRip 1080p]").
    static const QList<QRegularExpression> r = {
        rx(R"(\s-\s\d{2,3}(v\d)?(\s|$|[\[(]))"),
        rx(R"(\[\d{2,3}(v\d)?\])"),
        rx(R"([\[(](?:[^\])]{0,30}[^A-Za-z0-9\])])?(\d{3,4}p|BD|BDRip|BluRay|WEB|WEB-?DL|WEBRip|HEVC|1080|720)(?![A-Za-z0-9])[^\])]{0,30}[\])])",
           true),
    };
    return r;
}
const QRegularExpression& videoIdPattern() {
    // Exactly eleven characters in brackets at the very end, with white space before them. Group 1
    // is the bracket's content, which webDownloadRule checks again.
    static const auto r = rx(R"(\s\[([A-Za-z0-9_-]{11})\]\s*$)");
    return r;
}
const QList<QRegularExpression>& webDownloadPatterns() {
    static const QList<QRegularExpression> r = {
        rx(R"(y2mate|savefrom|snaptik|ssstik|ssyoutube|snapsave|savetik|musicaldown|getfvid|fdown|yt1s|ytmp4|9xbuddy|x2download)",
           true),
        rx(R"(^(tiktok|douyin)[_-])", true),
    };
    return r;
}
const QList<QRegularExpression>& episodePatterns() {
    // The guards around the numbers keep other figures out: 1x02 counts as an episode, but
    // 1920x1080 does not, since at most two digits may stand before the x and two after it.
    static const QList<QRegularExpression> r = {
        rx(R"((?:^|[^A-Za-z0-9])S\d{1,2}\s?E\d{1,3}(?![0-9]))", true),
        rx(R"((?:^|[^A-Za-z0-9])\d{1,2}x\d{2}(?![0-9A-Za-z]))", true),
        rx(R"((?:^|[^A-Za-z0-9])EP[._ -]?\d{1,3}(?![0-9]))", true),
        rx(R"((?:^|[^A-Za-z0-9])E\d{2,3}(?![0-9]))", true),
        rx(R"((?:^|[^A-Za-z])episode\s?\d{1,3}(?![0-9]))", true),
        rx(R"(第\s?[0-9０-９一二三四五六七八九十百零〇两]+\s?[集话話回期])"),
        rx(R"(\d{1,4}\s?(화|회|話))"),
        rx(R"((?:^|[^A-Za-z])(folge|cap[ií]tulo|episodio|[ée]pisode)\s?\d{1,3})", true),
        rx(R"(\d{1,3}\.\s?b[öo]l[üu]m)", true),
    };
    return r;
}
const QList<QRegularExpression>& coursePatterns() {
    // The Latin words must not touch other letters, so "Lecture3" matches and "courses" does not.
    static const QList<QRegularExpression> r = {
        rx(R"((?:^|[^A-Za-z])(lecture|lesson|course|tutorial|webinar|masterclass|workshop)(?![A-Za-z]))", true),
        rx(R"(第\s?[0-9０-９一二三四五六七八九十百]+\s?[课課讲講节節])"),
        rx(R"(课程|課程|教程|講座|讲座|网课|강의|강좌)"),
    };
    return r;
}
const QRegularExpression& paidSiteCode() {
    static const auto r = rx(R"((?:^|[^A-Za-z0-9])FC2[-_ ]?PPV[-_ ]?\d{5,8}(?![0-9]))", true);
    return r;
}
const QRegularExpression& codePattern() {
    // Group 1 is the letters and group 2 the digits; releaseCodeRule filters both before it
    // accepts a match.
    static const auto r = rx(R"((?:^|[^A-Za-z0-9])([A-Za-z]{2,6})-(\d{3,5})(?![0-9A-Za-z]))");
    return r;
}
const QRegularExpression& yearPattern() {
    // Covers 1920 to 2049, and only as a number of its own: 12020 does not match.
    static const auto r = rx(R"((?:^|[^0-9])(19[2-9][0-9]|20[0-4][0-9])(?![0-9]))");
    return r;
}
const QRegularExpression& movieTag() {
    static const auto r = rx(
        R"((?:^|[^A-Za-z0-9])(2160p|1080p|720p|480p|4k|bluray|blu-ray|bdrip|brrip|web-?dl|webrip|hdrip|dvdrip|hdtv|x264|x265|h\.?264|h\.?265|hevc|remux)(?![A-Za-z0-9]))",
        true);
    return r;
}
const QRegularExpression& releaseTag() {
    // Group 1 keeps the separator before the tag so that a replacement can put it back. The
    // separator after the tag is only looked at, not consumed, so in "a.1080p.x264" the second dot
    // can still open the match for x264.
    static const auto r = rx(
        R"((^|[^A-Za-z0-9])(2160p|1440p|1080p|1080i|720p|576p|480p|360p|4k|uhd|bluray|blu-ray|bdrip|brrip|bd|web-?dl|webrip|web|hdrip|dvdrip|hdtv|x264|x265|h\.?264|h\.?265|hevc|avc|aac|ac3|eac3|ddp?5\.1|dts(?:-hd)?|truehd|atmos|flac|opus|remux|10bit|8bit|hdr10?|dv|sdr)(?=[^A-Za-z0-9]|$))",
        true);
    return r;
}

const QSet<QString>& codeStopWords() {
    // Entries must be upper case, because the lookup upper-cases the letters first.
    static const QSet<QString> words = {
        "DTS",   "AAC",  "AC",   "DD",    "DDP",    "HDR",   "MPEG",   "WEB",   "BD",    "DVD",    "HD",
        "UHD",   "REMUX", "ATMOS", "FLAC", "OPUS",  "PCM",   "LPCM",   "TRUEHD", "EAC",  "BLURAY", "BDRIP",
        "BRRIP", "WEBRIP", "HDRIP", "DVDRIP", "HDTV", "EP",   "CH",     "VOL",   "PART",  "CD",     "DISC",
        "ISO",   "LESSON", "UNIT", "WEEK",  "DAY",   "TEST",  "LEC",    "NO",    "TAKE",  "CLIP",   "CAM",
        "REC",   "CS",   "MATH", "PHYS",  "CHEM",   "BIO",   "ECON",   "HIST",  "ENG",   "STAT",   "COMP",
        "MAT",   "ART",  "MUS",  "PSY",   "LAW",    "MED"};
    return words;
}

const QSet<QString>& resolutions() {
    static const QSet<QString> numbers = {"360", "480", "540", "576", "720", "1080", "1440", "2160", "4320"};
    return numbers;
}

bool webDownloadRule(const QString& base) {
    const auto id = videoIdPattern().match(base);
    // A release tag in the final brackets can also be eleven characters long. "[WEB-DL-1080]" fits
    // the id pattern, but the release tag found inside it keeps it from counting as a web download
    // here.
    if (id.hasMatch() && !releaseTag().match(id.captured(1)).hasMatch())
        return true;
    return anyMatches(webDownloadPatterns(), base);
}

bool releaseCodeRule(const QString& base) {
    // Tested apart from the general pattern, which stops at five digits and would miss the seven
    // in FC2-PPV-1234567.
    if (paidSiteCode().match(base).hasMatch())
        return true;
    auto it = codePattern().globalMatch(base);
    // A rejected candidate does not end the search: in "WEB-720 ABC-123" the first is skipped as a
    // stop word and the second decides.
    while (it.hasNext()) {
        const auto m = it.next();
        const QString letters = m.captured(1);
        const QString digits = m.captured(2);
        // Mixed case reads as an ordinary word: Trip-123 is skipped, while ABC-123 and abc-123 go
        // on to the next tests.
        if (letters != letters.toUpper() && letters != letters.toLower())
            continue;
        if (codeStopWords().contains(letters.toUpper()))
            continue;
        // A four-digit year after a word, as in IBIZA-2019, is no code.
        if (digits.size() == 4 && yearPattern().match(digits).hasMatch())
            continue;
        if (resolutions().contains(digits))
            continue;
        return true;
    }
    return false;
}

// ---- the header read ---------------------------------------------------------

struct HeaderState {
    // Both fields stay unset until learnt, which tells a file of size 0 or an empty header apart
    // from a read that got nowhere.
    std::optional<qint64> size;
    std::optional<QByteArray> header;
};

// Calls queued from one thread run in the order they were posted, and readPathHeader depends on
// that. Without an application object the action is dropped.
void postToApp(std::function<void()> action) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(action), Qt::QueuedConnection);
}

// Opens and reads a file on a thread of its own: opening a FIFO, or any file
// on a stalled mount, may block for as long as it likes without holding up
// the caller, which stops waiting at its limit. What was learnt reaches
// `state` on the caller's thread, the size as soon as it is known.
QCoro::Task<bool> readPathHeader(QString path, std::shared_ptr<HeaderState> state) {
    // Shared with the worker because the thread is detached and may outlive the coroutine that
    // waits for it.
    auto race = std::make_shared<detail::RaceState<bool>>();
    // Everything is captured by value for the same reason, and the path is already encoded when
    // the thread starts.
    std::thread([race, state, native = QFile::encodeName(path)] {
        const auto finish = [race](bool ok) {
            postToApp([race, ok] {
                race->value = ok;
                race->finish();
            });
        };
        const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return finish(false);
        struct stat st {};
        // A directory can be opened read-only, so it has to be turned away here.
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            ::close(fd);
            return finish(false);
        }
        const qint64 size = st.st_size;
        // Posted before the read, so that a stall in pread still leaves the size behind.
        postToApp([state, size] { state->size = size; });
        // A size of zero or less gives an empty buffer and no read at all; a larger file is capped
        // at kLocalHeaderBytes.
        QByteArray header(std::min<qint64>(std::max<qint64>(size, 0), kLocalHeaderBytes), '\0');
        qsizetype got = 0;
        while (got < header.size()) {
            // pread may return fewer bytes than asked for, so the loop continues at the offset
            // reached. An interrupted call is repeated; end of file or another error ends the loop
            // and keeps the bytes read so far.
            const ssize_t n = ::pread(fd, header.data() + got, size_t(header.size() - got), off_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        ::close(fd);
        // Drops the unread tail of the buffer, whose zero bytes could otherwise pass for file
        // content and match the zero_prefix test.
        header.truncate(got);
        postToApp([state, header] { state->header = header; });
        // Must come after the header is posted: the waiting coroutine resumes from this call, and
        // by then the state has to be filled.
        finish(true);
    }).detach();
    co_await detail::RaceAwaiter<bool>{race.get()};
    co_return *race->value;
}

// The counterpart of readPathHeader for content sources. It writes to the state directly, because
// it runs as a coroutine without a thread of its own.
QCoro::Task<bool> readContentHeader(QString source, LocalMediaContext context, std::shared_ptr<HeaderState> state) {
    std::unique_ptr<LocalByteSource> bytes = co_await openLocalBytes(source, context);
    const qint64 size = bytes->size();
    // Stored before the read, so the size survives a read that fails or times out.
    state->size = size;
    const qint64 end = std::min<qint64>(std::max<qint64>(size, 0), kLocalHeaderBytes);
    // A catch block cannot contain co_await, so the exception is held back until the source has
    // been closed and is rethrown afterwards.
    std::exception_ptr failure;
    try {
        QByteArray header = co_await bytes->read(0, end);
        state->header = header.left(kLocalHeaderBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await bytes->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

QCoro::Task<Json> grantFacts(QString source, LocalMediaContext context) {
    // Only values in these two sets are passed on. Any other answer leaves its key out, so free
    // text from the platform side does not reach the facts.
    static const QSet<QString> grants = {"held", "released", "lost", "never", "unknown"};
    static const QSet<QString> providers = {"photo_picker", "media_documents", "external_storage",
                                            "downloads",    "media_store",     "other"};
    Json out = Json::object();
    try {
        QVariantMap arguments;
        arguments.insert(QStringLiteral("uri"), contentUriOf(source));
        const QString method = QStringLiteral("grant");
        const QString operation = QStringLiteral("local media grant");
        auto channel = context.channel;
        QCoro::Task<QVariant> call = channel->call(method, arguments);
        const QVariant answer = co_await withTimeout(std::move(call), kLocalGrantLimit, *context.clock, operation);
        const QVariantMap map = answer.toMap();
        const QVariant grant = map.value(QStringLiteral("grant"));
        const QVariant provider = map.value(QStringLiteral("provider"));
        // The type is checked as well, since toString would also turn a number or a boolean into
        // text.
        if (grant.typeId() == QMetaType::QString && grants.contains(grant.toString()))
            out["fileGrant"] = grant.toString().toStdString();
        if (provider.typeId() == QMetaType::QString && providers.contains(provider.toString()))
            out["fileProvider"] = provider.toString().toStdString();
    } catch (...) {
        // No answer, a refusal or no handler: no grant facts.
    }
    co_return out;
}

}  // namespace

// The first matching test decides, so the order matters: AVI has to be ruled out before the
// general RIFF test, and the text view that skips blanks is used only for the ftyp, AVI and HTML
// checks.
QString localHeaderKind(const QByteArray& h) {
    // Sixteen bytes leave room for up to seven blanks in front of "<!doctype". The leading zero
    // bytes of a box size are not blanks, so "ftyp" stays at offset 4 in the stripped view.
    QString a = latinView(h, 16);
    qsizetype blanks = 0;
    while (blanks < a.size() && isLeadingBlank(a[blanks]))
        ++blanks;
    a = a.mid(blanks).toLower();
    const QString b = latinView(h, 12);
    static const QRegularExpression html(QStringLiteral("^<(?:!doctype|html|head|body)"));

    if (startsWith(h, {0x1A, 0x45, 0xDF, 0xA3}))
        return QStringLiteral("ebml");
    if (charsOf(a, 4, 4) == QLatin1String("ftyp"))
        return QStringLiteral("isobmff");
    if (a.startsWith(QLatin1String("riff")) && charsOf(a, 8, 4) == QLatin1String("avi "))
        return QStringLiteral("avi");
    if (html.match(a).hasMatch())
        return QStringLiteral("html");
    // Needs a full sixteen bytes; a shorter header of zeros falls through to the later tests.
    if (h.size() >= 16 && std::all_of(h.cbegin(), h.cbegin() + 16, [](char c) { return c == 0; }))
        return QStringLiteral("zero_prefix");
    if (startsWith(h, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}))
        return QStringLiteral("asf");
    if (startsWith(h, {0x46, 0x4C, 0x56, 0x01}))
        return QStringLiteral("flv");
    if (startsWith(h, {0x00, 0x00, 0x01, 0xBA}))
        return QStringLiteral("mpeg_ps");
    if (startsWith(h, {0x2E, 0x52, 0x4D, 0x46}))
        return QStringLiteral("realmedia");
    // Transport stream packets are 188 bytes long and start with 0x47, so the sync byte must show
    // up at 0 and again at 188. One 0x47 alone would be weak evidence, as it is also the letter G.
    if (h.size() > 188 && uchar(h[0]) == 0x47 && uchar(h[188]) == 0x47)
        return QStringLiteral("mpegts");
    // The same packets with four bytes in front of each make a stride of 192, which puts the sync
    // bytes at 4 and 196. The header limit must therefore stay at 197 bytes or more.
    if (h.size() > 196 && uchar(h[4]) == 0x47 && uchar(h[196]) == 0x47)
        return QStringLiteral("m2ts");
    if (startsWith(h, {0x00, 0x00, 0x01, 0xB3}))
        return QStringLiteral("mpeg_es");
    // AVI has already returned above, so what remains is WAVE or some other RIFF form.
    if (b.startsWith(QLatin1String("RIFF")))
        return charsOf(b, 8, 4) == QLatin1String("WAVE") ? QStringLiteral("riff_wave") : QStringLiteral("riff_other");
    if (b.startsWith(QLatin1String("OggS")))
        return QStringLiteral("ogg");
    if (startsWith(h, {0x06, 0x0E, 0x2B, 0x34}))
        return QStringLiteral("mxf");
    if (startsWith(h, {0x1F, 0x07, 0x00}))
        return QStringLiteral("dv");
    if (b.startsWith(QLatin1String("ID3")))
        return QStringLiteral("id3");
    if (b.startsWith(QLatin1String("fLaC")))
        return QStringLiteral("flac");
    if (startsWith(h, {0xFF, 0xD8, 0xFF}) || startsWith(h, {0x89, 0x50, 0x4E, 0x47}) ||
        b.startsWith(QLatin1String("GIF8")))
        return QStringLiteral("image");
    // An MPEG audio frame opens with eleven set bits: all of the first byte and the top three of
    // the second. FF FB passes, since FB & E0 is E0.
    if (h.size() >= 2 && uchar(h[0]) == 0xFF && (uchar(h[1]) & 0xE0) == 0xE0)
        return QStringLiteral("mpeg_audio");
    if (startsWith(h, {0x50, 0x4B, 0x03, 0x04}) || b.startsWith(QLatin1String("Rar!")) ||
        startsWith(h, {0x37, 0x7A, 0xBC, 0xAF}))
        return QStringLiteral("archive");
    // An atom type occupies bytes 4 to 7, so eight bytes are the least that can hold one.
    if (h.size() <= 7)
        return QStringLiteral("unknown");
    static const QStringList atoms = {"moov", "mdat", "wide", "free", "skip", "pnot"};
    // Catches QuickTime files that start with another atom than ftyp.
    if (atoms.contains(charsOf(b, 4, 4)))
        return QStringLiteral("qt_atom");
    return QStringLiteral("unknown");
}

QString localFileMagic(const QByteArray& header) {
    QByteArray first = header.left(8);
    // Printable bytes may be the start of readable text, so only four are kept: "ABCDEFGH" gives
    // 41424344. One byte outside the range 32 to 126 keeps all eight.
    if (first.size() >= 4 && std::all_of(first.cbegin(), first.cend(), [](char c) { return c >= 32 && c <= 126; }))
        first = first.left(4);
    return QString::fromLatin1(first.toHex());
}

std::optional<QString> localRawExtension(const QString& name) {
    // \z, not $: "$" also matches before a final line break, which would let
    // "mkv\n" through.
    static const QRegularExpression allowed(QStringLiteral("\\A(?:[a-z0-9]{1,5}|none)\\z"));
    // Only the part after the last dot counts: "a.tar.gz" gives gz, "clip." gives none, and
    // "a.backup" gives nothing because it has six letters.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (ext.isEmpty())
        ext = QStringLiteral("none");
    if (!allowed.match(ext).hasMatch())
        return std::nullopt;
    return ext;
}

QString localFileBaseName(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    // split returns at least one element even for an empty name, so last() has something to
    // return. A name ending in a separator gives an empty base.
    QString base = name.split(separators).last();
    // The partial suffix has to go first: "clip.mp4.part" becomes "clip.mp4" and then "clip". In
    // the reverse order the extension rule would take ".part" and leave ".mp4" in the base.
    base.remove(partialSuffix());
    base.remove(extensionSuffix());
    return leftCodePoints(base, 128).trimmed();
}

// The tests run from top to bottom and the first hit wins, so moving one changes the labels.
// "[Group] Show - 07 [1080p]" has to meet the anime rule before the later ones.
QString localContentKind(const QString& name) {
    const QString base = localFileBaseName(name);
    if (base.isEmpty())
        return QStringLiteral("unnamed");
    if (anyMatches(recordingPatterns(), base))
        return QStringLiteral("recording");
    if (groupPattern().match(base).hasMatch() && anyMatches(animeEvidence(), base))
        return QStringLiteral("anime_release");
    if (webDownloadRule(base))
        return QStringLiteral("web_download");
    if (anyMatches(episodePatterns(), base))
        return QStringLiteral("episode");
    if (anyMatches(coursePatterns(), base))
        return QStringLiteral("course");
    if (releaseCodeRule(base))
        return QStringLiteral("release_code");
    // Both are required: "Film.2019.1080p" is a movie release, while a year or a quality tag alone
    // leaves the name plain.
    if (yearPattern().match(base).hasMatch() && movieTag().match(base).hasMatch())
        return QStringLiteral("movie_release");
    return QStringLiteral("plain");
}

QString localNameScript(const QString& name) {
    QString base = localFileBaseName(name);
    if (base.isEmpty())
        return QStringLiteral("none");
    // Release tags are Latin letters and would outvote a short title. In "电影.1080p.BluRay" they
    // add seven Latin letters against two Han ones; once they are removed, Han wins. The captured
    // separator is put back with a space after it.
    base.replace(releaseTag(), QStringLiteral("\\1 "));
    static const QRegularExpression kana(QStringLiteral("[\\p{sc=Hiragana}\\p{sc=Katakana}]"));
    // A single kana settles it ahead of the count, because Japanese names mix kana with Han
    // characters that could outnumber them.
    if (kana.match(base).hasMatch())
        return QStringLiteral("kana");

    struct Script {
        const char* name;
        QRegularExpression pattern;
    };
    static const QRegularExpression letter(QStringLiteral("^\\p{L}$"));
    static const std::vector<Script> scripts = {
        {"han", QRegularExpression(QStringLiteral("^\\p{sc=Han}$"))},
        {"hangul", QRegularExpression(QStringLiteral("^\\p{sc=Hangul}$"))},
        {"cyrillic", QRegularExpression(QStringLiteral("^\\p{sc=Cyrillic}$"))},
        {"arabic", QRegularExpression(QStringLiteral("^\\p{sc=Arabic}$"))},
        {"hebrew", QRegularExpression(QStringLiteral("^\\p{sc=Hebrew}$"))},
        {"thai", QRegularExpression(QStringLiteral("^\\p{sc=Thai}$"))},
        {"devanagari", QRegularExpression(QStringLiteral("^\\p{sc=Devanagari}$"))},
        {"latin", QRegularExpression(QStringLiteral("^\\p{sc=Latin}$"))},
    };
    std::vector<int> counts(scripts.size() + 1, 0);  // the last one is "other"
    bool anyLetter = false;
    // Goes by code point, so a letter outside the basic plane is tested whole and not as two
    // surrogates.
    for (const char32_t point : base.toUcs4()) {
        const QString one = QString::fromUcs4(&point, 1);
        if (!letter.match(one).hasMatch())
            continue;
        anyLetter = true;
        std::size_t i = 0;
        while (i < scripts.size() && !scripts[i].pattern.match(one).hasMatch())
            ++i;
        // When no script matched, i equals scripts.size() and the letter lands in the extra last
        // slot.
        ++counts[i];
    }
    if (!anyLetter)
        return QStringLiteral("none");
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best])
            best = i;
    return best < scripts.size() ? QString::fromLatin1(scripts[best].name) : QStringLiteral("other");
}

Json localContentFacts(const QString& name) {
    Json facts = Json::object();
    facts["contentKind"] = localContentKind(name).toStdString();
    facts["nameScript"] = localNameScript(name).toStdString();
    facts["contentRules"] = 1;
    return facts;
}

QCoro::Task<Json> localFailureFileFacts(QString source, QString container, LocalMediaContext context) {
    Json facts = Json::object();
    const bool content = isContentSource(source);
    facts["fileOrigin"] = content ? "content" : "path";
    // Started at once; awaited after the header read.
    std::optional<QCoro::Task<Json>> grant;
    // The lookup has its own time limit and runs alongside the header read. It catches its own
    // exceptions, so the later await does not need a try block.
    if (content)
        grant.emplace(grantFacts(source, context));

    // Shared because the path reader's thread may still post to it after the time limit has
    // passed.
    auto state = std::make_shared<HeaderState>();
    try {
        QCoro::Task<bool> read = content ? readContentHeader(source, context, state) : readPathHeader(source, state);
        const QString operation = QStringLiteral("local file header");
        // The boolean result is not used; the state alone says how far the read got, including a
        // size learnt before a failure.
        co_await withTimeout(std::move(read), kLocalHeaderReadLimit, *context.clock, operation);
    } catch (...) {
        // A failed or stalled read leaves out what it did not learn.
    }
    // What the read learnt up to now; later news is not waited for.
    const HeaderState learnt = *state;

    if (grant) {
        const Json granted = co_await std::move(*grant);
        for (auto it = granted.begin(); it != granted.end(); ++it)
            facts[it.key()] = it.value();
    }
    // A negative size is treated as not known and left out.
    if (learnt.size && *learnt.size >= 0) {
        constexpr qint64 mib = 1'048'576;
        // Rounds up: 0 bytes give 0, 1,048,576 give 1 and 1,048,577 give 2. Adding the remainder
        // test after the division avoids the overflow that adding to a very large size first could
        // cause.
        facts["sizeMiB"] = *learnt.size / mib + (*learnt.size % mib != 0 ? 1 : 0);
    }
    if (learnt.header) {
        const QString kind = localHeaderKind(*learnt.header);
        facts["fileHeaderKind"] = kind.toStdString();
        // An empty header is also of kind unknown, but it has no bytes to show.
        if (kind == QLatin1String("unknown") && !learnt.header->isEmpty())
            facts["fileMagic"] = localFileMagic(*learnt.header).toStdString();
    }
    if (container == QLatin1String("other")) {
        if (const auto ext = localRawExtension(localFileName(source)))
            facts["fileExt"] = ext->toStdString();
    }
    co_return facts;
}

}  // namespace orvelle
