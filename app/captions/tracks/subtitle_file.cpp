/*
 * Turns the bytes of an SRT or WebVTT file into a list of timed cues, and tidies the cue texts and
 * language tags of embedded tracks. A file read checks and decodes the bytes, then the parser
 * normalizes line ends, splits the text into blocks and walks them in order, carrying the last cue
 * along so that untimed blocks can continue it. Timing lines and cue texts go through hand-written
 * matchers that share no state, and a block that cannot be understood ends the whole parse with an
 * exception. Embedded cue texts take a separate route of successive passes, whose order decides
 * the result.
 */
#include "app/captions/tracks/subtitle_file.h"

#include "app/core/base/value_errors.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvelle {

namespace {

// The patterns of the formats are written out by hand: their white space
// and digit classes are those of the web's regular expressions, which no
// library here shares, and hand matching also copes with lone surrogates.

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }
bool isBlankChar(char16_t c) { return c == u' ' || c == u'\t'; }

// U+0085 is cut at the ends of a text only; inside a text it stays, since collapseSpace does not
// count it as white space.
bool isTrimmed(char16_t c) { return isSubtitleSpace(c) || c == 0x85; }

// U+0000-U+0008, U+000B, U+000C, U+000E-U+001F; U+007F in the file reader only.
bool isControl(char16_t c, bool withDelete) {
    // Tab, line feed and carriage return are left out because collapseSpace turns them into spaces
    // anyway.
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (withDelete && c == 0x7F);
}

// Apart from U+FEFF these are not white space, so trimming leaves them and hasVisibleText has to
// drop them itself.
bool isInvisible(char16_t c) { return (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF; }

// Every run of white space becomes one space.
QString collapseSpace(const QString& text) {
    // A run at either end also becomes one space, so callers trim the result afterwards.
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (QChar qc : text) {
        const char16_t c = qc.unicode();
        if (isSubtitleSpace(c)) {
            if (!inRun) out.append(QLatin1Char(' '));
            inRun = true;
        } else {
            out.append(qc);
            inRun = false;
        }
    }
    return out;
}

// With `caseless` only the text is folded, so `word` must be given in lower case: "&NBSP;" matches
// "&nbsp;", but a word in capitals would match nothing.
bool startsWithAt(const QString& text, qsizetype at, QLatin1StringView word, bool caseless) {
    if (at + word.size() > text.size()) return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        char16_t c = text.at(at + i).unicode();
        if (caseless) c = asciiLower(c);
        if (c != char16_t(word.at(i).unicode())) return false;
    }
    return true;
}

// ---- the file reader's patterns ---------------------------------------------

// All end positions of "(?:\d+:)?\d{1,2}:\d{2}[.,]\d{1,3}" matched at `p`.
void stampEnds(const QString& s, qsizetype p, std::vector<qsizetype>& ends) {
    const qsizetype n = s.size();
    // Collects the ends for a stamp without hours. Several are possible because the fraction may
    // have one to three digits: "0:01.234" at position 0 gives 6, 7 and 8.
    const auto withoutHours = [&](qsizetype q) {
        for (qsizetype m = 1; m <= 2; ++m) {
            if (q + m > n || !isDigit(s.at(q + m - 1).unicode())) break;
            qsizetype r = q + m;
            // The length test comes first and guards the four reads after it. A failed one-digit
            // reading goes on to the two-digit one, which "12:34.5" needs.
            if (r + 4 > n || s.at(r) != u':' || !isDigit(s.at(r + 1).unicode()) || !isDigit(s.at(r + 2).unicode()) ||
                (s.at(r + 3) != u'.' && s.at(r + 3) != u','))
                continue;
            r += 4;
            for (qsizetype d = 1; d <= 3 && r + d <= n && isDigit(s.at(r + d - 1).unicode()); ++d)
                ends.push_back(r + d);
        }
    };
    withoutHours(p);
    // Hours may have any number of digits, but a colon must follow them, so only the full run of
    // digits can fit. In "1:02:03.4" the run ends at 1 and the rest is matched from 2.
    qsizetype h = p;
    while (h < n && isDigit(s.at(h).unicode())) ++h;
    if (h > p && h < n && s.at(h) == u':') withoutHours(h + 1);
}

// `_looksTimed`: two time stamps joined by something other than digits,
// after optional white space; a line that looks like timing without being it.
bool looksTimed(const QString& line) {
    const qsizetype n = line.size();
    qsizetype p = 0;
    while (p < n && isSubtitleSpace(line.at(p).unicode())) ++p;
    std::vector<qsizetype> first;
    stampEnds(line, p, first);
    std::vector<qsizetype> second;
    // Each possible end of the first stamp is tried, but one with a digit right after it is passed
    // over, because the joining text must begin with something other than a digit.
    for (qsizetype e : first) {
        if (e >= n || isDigit(line.at(e).unicode())) continue;
        // The second stamp starts with a digit and the joining text holds none, so the next digit
        // is the only place it can begin. "00:01.000 -> 00:02.000" is caught this way although its
        // arrow is too short for readTiming.
        qsizetype q = e;
        while (q < n && !isDigit(line.at(q).unicode())) ++q;
        if (q >= n) continue;
        second.clear();
        stampEnds(line, q, second);
        if (!second.empty()) return true;
    }
    return false;
}

// `_ms`: "[h+:]mm:ss[.,]mmm" after trimming; minutes and seconds below 60.
// A value that does not fit in 64 bits is no time stamp either.
std::optional<std::int64_t> readStamp(const QString& raw) {
    // The stamp is read from its end, where the last nine units have a fixed shape, and whatever
    // stands before them must be hours and a colon. "1:02:03.004" has 11 units, so `tail` is 2 and
    // the result is 3,600,000 + 123,000 + 4 = 3,723,004.
    const QString s = trimSubtitleText(raw);
    const qsizetype n = s.size();
    if (n < 9) return std::nullopt;
    const qsizetype tail = n - 9;  // where "mm:ss.mmm" begins
    const auto digitsAt = [&](qsizetype at, qsizetype count, std::int64_t& value) {
        value = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            if (!isDigit(s.at(i).unicode())) return false;
            value = value * 10 + (s.at(i).unicode() - u'0');
        }
        return true;
    };
    std::int64_t minutes = 0, seconds = 0, millis = 0;
    if (!digitsAt(tail, 2, minutes) || s.at(tail + 2) != u':' || !digitsAt(tail + 3, 2, seconds) ||
        (s.at(tail + 5) != u'.' && s.at(tail + 5) != u',') || !digitsAt(tail + 6, 3, millis))
        return std::nullopt;
    std::int64_t hours = 0;
    if (tail > 0) {
        // At least one hour digit must stand before the colon, so ":02:03.004" is refused.
        if (tail < 2 || s.at(tail - 1) != u':') return std::nullopt;
        for (qsizetype i = 0; i < tail - 1; ++i) {
            const char16_t c = s.at(i).unicode();
            if (!isDigit(c)) return std::nullopt;
            // The number of hour digits is not limited, so each step is checked for overflow, and
            // so is the conversion to milliseconds below.
            if (__builtin_mul_overflow(hours, 10, &hours) || __builtin_add_overflow(hours, c - u'0', &hours))
                return std::nullopt;
        }
    }
    if (minutes > 59 || seconds > 59) return std::nullopt;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(hours, 3'600'000, &total) ||
        __builtin_add_overflow(total, (minutes * 60 + seconds) * 1000 + millis, &total))
        return std::nullopt;
    return total;
}

// Both times are in milliseconds. readTiming does not compare them; parseSubtitleFile decides what
// an end at or before the start means.
struct Timing {
    std::int64_t start;
    std::int64_t end;
};

// `_timing`: "start --> end[ settings]"; exactly one arrow.
std::optional<Timing> readTiming(const QString& line) {
    const qsizetype arrow = line.indexOf(QLatin1String("-->"));
    if (arrow < 0 || line.indexOf(QLatin1String("-->"), arrow + 3) >= 0) return std::nullopt;
    const auto start = readStamp(line.left(arrow));
    // Trimming must come before the cut at the first blank, or the space after the arrow would
    // leave nothing to read. "00:01.000 --> 00:02.500 align:start" gives 1000 and 2500.
    QString rest = trimSubtitleText(line.mid(arrow + 3));
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (isBlankChar(rest.at(i).unicode())) {
            rest.truncate(i);
            break;
        }
    }
    const auto end = readStamp(rest);
    if (!start || !end) return std::nullopt;
    return Timing{*start, *end};
}

// A character reference's replacement: none leaves the reference as it was.
std::optional<QString> entityText(const QString& name) {
    // An empty string differs from none here: a number that names no character removes the
    // reference, so "&#0;" disappears, while an unknown name such as "&copy;" stays as written.
    const auto character = [](std::uint32_t code) {
        // Surrogate numbers name no character: they would leave a lone
        // surrogate in the cue text, its JSON and every id made from it.
        if (code < 1 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return QString();
        const char32_t c = code;
        return QString::fromUcs4(&c, 1);
    };
    // The name must arrive in lower case, as cleanFileText passes it; "#X41" would otherwise miss
    // this branch.
    if (name.startsWith(QLatin1String("#x"))) {
        bool ok = false;
        const uint code = name.mid(2).toUInt(&ok, 16);
        return ok ? character(code) : QString();
    }
    if (name.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const uint code = name.mid(1).toUInt(&ok, 10);
        return ok ? character(code) : QString();
    }
    static const std::pair<QLatin1StringView, char16_t> named[] = {
        {QLatin1StringView("amp"), u'&'},     {QLatin1StringView("lt"), u'<'},
        {QLatin1StringView("gt"), u'>'},      {QLatin1StringView("nbsp"), u' '},
        {QLatin1StringView("lrm"), u'\u200E'}, {QLatin1StringView("rlm"), u'\u200F'},
        {QLatin1StringView("quot"), u'"'},    {QLatin1StringView("apos"), u'\''},
    };
    for (const auto& [key, c] : named)
        if (name == key) return QString(QChar(c));
    return std::nullopt;
}

// The end of "&(#x[0-9a-f]{1,6}|#\d{1,7}|[a-z]+);" (case-insensitive) at
// `p`, or -1.
qsizetype entityEnd(const QString& s, qsizetype p) {
    // The position returned is the one after the semicolon: "&amp;" at 0 gives 5.
    const qsizetype n = s.size();
    if (p >= n || s.at(p) != u'&') return -1;
    const auto run = [&](qsizetype from, auto test) {
        qsizetype q = from;
        while (q < n && test(s.at(q).unicode())) ++q;
        return q - from;
    };
    const auto closed = [&](qsizetype at) { return at < n && s.at(at) == u';' ? at + 1 : -1; };
    const auto isHex = [](char16_t c) { return isDigit(c) || (asciiLower(c) >= u'a' && asciiLower(c) <= u'f'); };
    if (p + 2 < n && s.at(p + 1) == u'#' && asciiLower(s.at(p + 2).unicode()) == u'x') {
        // The run takes in all hex digits, so a seventh one means no match instead of a shorter
        // reference. A failed hex form falls to the decimal branch, finds no digit at the "x" and
        // ends as -1.
        const qsizetype hex = run(p + 3, isHex);
        if (hex >= 1 && hex <= 6 && closed(p + 3 + hex) > 0) return p + 4 + hex;
    }
    if (p + 1 < n && s.at(p + 1) == u'#') {
        const qsizetype digits = run(p + 2, isDigit);
        if (digits >= 1 && digits <= 7 && closed(p + 2 + digits) > 0) return p + 3 + digits;
        return -1;
    }
    const qsizetype letters = run(p + 1, isAsciiLetter);
    if (letters >= 1 && closed(p + 1 + letters) > 0) return p + 2 + letters;
    return -1;
}

// `_clean`: tags (and ASS blocks in SRT) out, references decoded, control
// characters and white space runs made single spaces, trimmed.
QString cleanFileText(const QString& text, bool isWebVtt) {
    // Tags go before references are decoded, so "&lt;i&gt;" ends as the visible text "<i>" and is
    // not taken for markup. Control characters and white space come last because a decoded
    // reference can produce them.
    QString s;
    s.reserve(text.size());
    // "<[^>\n]*>" removed. Each character is looked at once: a "<" that
    // meets a line feed or the end first is kept with everything up to that
    // point, since any "<" among them would meet the same end.
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != u'<') {
            s.append(text.at(i));
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < text.size() && text.at(j) != u'>' && text.at(j) != u'\n')
            ++j;
        // A tag leaves nothing in its place, so a word with markup inside stays whole: "a<b>c</b>"
        // becomes "ac".
        if (j < text.size() && text.at(j) == u'>') {
            i = j + 1;
        } else {
            s.append(QStringView(text).mid(i, j - i));
            i = j;
        }
    }
    if (!isWebVtt) {
        // "\{\\[^}]*\}" removed; once no "}" follows, none follows later either.
        QString out;
        out.reserve(s.size());
        bool closeLeft = true;
        for (qsizetype i = 0; i < s.size();) {
            // Only a brace followed by a backslash opens a block: "{\an8}Hi" becomes "Hi", while
            // "{Hi}" is kept.
            if (closeLeft && s.at(i) == u'{' && i + 1 < s.size() && s.at(i + 1) == u'\\') {
                const qsizetype close = s.indexOf(QLatin1Char('}'), i + 2);
                if (close >= 0) {
                    i = close + 1;
                    continue;
                }
                closeLeft = false;
            }
            out.append(s.at(i));
            ++i;
        }
        s = std::move(out);
    }
    {
        // Decoding is a single pass over the text and its output is not read again, so "&amp;lt;"
        // becomes "&lt;" and not "<".
        QString out;
        out.reserve(s.size());
        for (qsizetype i = 0; i < s.size();) {
            const qsizetype end = s.at(i) == u'&' ? entityEnd(s, i) : -1;
            if (end < 0) {
                out.append(s.at(i));
                ++i;
                continue;
            }
            // `end` lies past the semicolon, so the name is two units shorter than the reference:
            // for "&amp;" at 0 it is mid(1, 3).
            const QString name = s.mid(i + 1, end - i - 2).toLower();
            if (const auto replacement = entityText(name))
                out.append(*replacement);
            else
                out.append(QStringView(s).mid(i, end - i));
            i = end;
        }
        s = std::move(out);
    }
    for (QChar& c : s)
        if (isControl(c.unicode(), true)) c = QLatin1Char(' ');
    return trimSubtitleText(collapseSpace(s));
}

// A cue of nothing but zero-width characters counts as empty here, though its text is not an empty
// string. The text itself is left unchanged.
bool hasVisibleText(const QString& text) {
    QString visible;
    visible.reserve(text.size());
    for (QChar c : text)
        if (!isInvisible(c.unicode())) visible.append(c);
    return !trimSubtitleText(visible).isEmpty();
}

// An empty line is blank too. Other white space, such as U+00A0, does not make a line a separator.
bool isBlankLine(QStringView line) {
    for (QChar c : line)
        if (!isBlankChar(c.unicode())) return false;
    return true;
}

// The text's blocks: a line feed followed by one or more lines of nothing
// but spaces and tabs, each ended by a line feed, separates two blocks.
std::vector<QStringList> splitBlocks(const QString& text) {
    // The first line is not a separator, having no line feed before it, and neither is the last,
    // having none after it. Both are stored even when blank, and every block ends up with at least
    // one line, so a block of blank text can occur and the parser passes over it.
    const QStringList lines = text.split(QLatin1Char('\n'));
    std::vector<QStringList> blocks(1);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (i > 0 && !last && isBlankLine(lines.at(i))) {
            // The first of a run of separator lines opens the next block.
            if (!(i > 1 && isBlankLine(lines.at(i - 1)) && blocks.back().isEmpty())) blocks.emplace_back();
            continue;
        }
        blocks.back().append(lines.at(i));
    }
    return blocks;
}

// Marked as not returning because callers go on to use values that the refused case lacks, such as
// `last` after its check in parseSubtitleFile.
[[noreturn]] void refuse(const char* word) { throw FormatError(QString::fromLatin1(word)); }

bool anyLineContains(const QStringList& lines, QLatin1StringView what) {
    for (const QString& line : lines)
        if (line.contains(what)) return true;
    return false;
}

// The word must fill the line or be followed by a space or tab, so "NOTES" is ordinary text. Case
// matters.
bool isCommentStart(const QString& line) {
    for (const char* word : {"NOTE", "STYLE", "REGION"}) {
        const QLatin1StringView w(word);
        if (line.startsWith(w) && (line.size() == w.size() || isBlankChar(line.at(w.size()).unicode()))) return true;
    }
    return false;
}

}  // namespace

SubtitleFileError::SubtitleFileError(const QString& path, const QString& reason)
    : std::runtime_error((QStringLiteral("subtitle file ") + path + QStringLiteral(": ") + reason).toStdString()),
      _path(path),
      _reason(reason) {}

bool isSubtitleSpace(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The text itself is returned when there is nothing to cut; a text of only white space gives an
// empty one.
QString trimSubtitleText(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isTrimmed(text.at(from).unicode())) ++from;
    while (to > from && isTrimmed(text.at(to - 1).unicode())) --to;
    return from == 0 && to == text.size() ? text : text.mid(from, to - from);
}

std::vector<TimedText> parseSubtitleFile(const QString& input) {
    // Just one leading byte order mark is removed. It has to go before the test for "WEBVTT",
    // which looks at the very start.
    QString text = input.startsWith(QChar(0xFEFF)) ? input.mid(1) : input;
    if (text.contains(QLatin1Char('\r'))) {
        // The pairs must be replaced before lone carriage returns; otherwise each "\r\n" would
        // become two line feeds and split every cue at its line ends.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    // The word must stand alone, so a text that starts with "WEBVTTX" is read as SRT.
    const bool isWebVtt = text.startsWith(QLatin1String("WEBVTT")) &&
                          (text.size() == 6 || text.at(6) == u' ' || text.at(6) == u'\t' || text.at(6) == u'\n');
    const std::vector<QStringList> blocks = splitBlocks(text);

    struct Parsed {
        std::int64_t start;
        std::int64_t end;
        QString text;
        std::optional<std::size_t> added;  // its place in `cues` once kept
    };
    std::vector<TimedText> cues;
    // The cue that an untimed block would continue, whether or not it was kept. It is reset by
    // comments, lone numbers and zero-length cues.
    std::optional<Parsed> last;
    // Set after a zero-length cue, so that its continuation blocks are dropped with it instead of
    // being refused for lack of a cue.
    bool skip = false;
    const QLatin1StringView arrow("-->");

    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const QStringList& lines = blocks[index];
        const QString block = lines.join(QLatin1Char('\n'));
        const QString trimmed = trimSubtitleText(block);
        if (trimmed.isEmpty()) continue;

        if (isWebVtt && index == 0) {
            // The header is the whole first block. An arrow inside it means a cue with no blank
            // line before it, which would be lost with the header, so the file is refused.
            for (const QString& line : lines)
                if (line.startsWith(QLatin1String("X-TIMESTAMP-MAP="))) refuse("segmented_vtt");
            if (anyLineContains(lines, arrow)) refuse("subtitle_cue_invalid");
            continue;
        }
        // This holds for both formats. The comment also ends the cue before it: untimed text after
        // the comment has nothing to continue and is refused.
        if (isCommentStart(lines.first())) {
            if (anyLineContains(lines, arrow)) refuse("subtitle_cue_invalid");
            last.reset();
            skip = false;
            continue;
        }
        qsizetype timingAt = -1;
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i).contains(arrow)) {
                timingAt = i;
                break;
            }
        if (timingAt < 0) {
            // An SRT block that is only a number is taken as a cue number without a cue and
            // dropped. In WebVTT the same block is continuation text.
            if (!isWebVtt && std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return isDigit(c.unicode()); })) {
                last.reset();
                skip = false;
                continue;
            }
            // This test comes before `skip`, so a damaged timing line is refused even after a
            // zero-length cue, rather than being dropped or added to a cue as words.
            for (const QString& line : lines)
                if (looksTimed(line)) refuse("subtitle_cue_invalid");
            if (skip) continue;
            if (!last) refuse("subtitle_cue_invalid");
            const QString more = cleanFileText(block, isWebVtt);
            if (!more.isEmpty()) {
                // A kept cue grows in place: no copy per continuation block.
                QString& grown = last->added ? cues[*last->added].text : last->text;
                grown += QLatin1Char(' ');
                grown += more;
            }
            continue;
        }
        // At most one line, the cue's number or name, may stand before the timing line.
        if (timingAt > 1) refuse("subtitle_cue_invalid");
        // SRT text may contain an arrow as long as the line does not read as full timing, so "go
        // --> there" is allowed. In WebVTT any further arrow refuses the file.
        for (qsizetype i = timingAt + 1; i < lines.size(); ++i)
            if (lines.at(i).contains(arrow) && (isWebVtt || readTiming(lines.at(i)))) refuse("subtitle_cue_invalid");
        const std::optional<Timing> timing = readTiming(lines.at(timingAt));
        // An end before the start refuses the file, while an end equal to the start only drops
        // that cue.
        if (!timing || timing->end < timing->start) refuse("subtitle_cue_invalid");
        if (timing->start == timing->end) {
            last.reset();
            skip = true;
            continue;
        }
        Parsed parsed{timing->start, timing->end, cleanFileText(lines.mid(timingAt + 1).join(QLatin1Char('\n')), isWebVtt),
                      std::nullopt};
        skip = false;
        if (hasVisibleText(parsed.text)) {
            parsed.added = cues.size();
            cues.push_back(TimedText{parsed.start, parsed.end, parsed.text});
            // The check follows the insertion, so 20,000 cues pass and the next one refuses the
            // file.
            if (cues.size() > kSubtitleMaxCues) refuse("track_budget");
        }
        last = std::move(parsed);
    }
    if (cues.empty()) refuse("track_empty");
    return cues;
}

std::vector<TimedText> readSubtitleFileNow(const QString& path, bool followLinks) {
    const QByteArray native = QFile::encodeName(path);
    // Without blocking: a FIFO or a device would otherwise hold the open (and
    // the read) until someone writes to it.
    const int fd = ::open(native.constData(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) throw SubtitleFileError(path, QString::fromLocal8Bit(std::strerror(errno)));
    // Closes the descriptor on every way out, including the exceptions thrown below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat facts {};
    // The facts come from the open descriptor and not from the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &facts) != 0) throw SubtitleFileError(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(facts.st_mode)) throw SubtitleFileError(path, QStringLiteral("not a regular file"));
    if (facts.st_size > kSubtitleFileMaxBytes) refuse("track_budget");

    // The buffer has one byte more than the limit. A file that grows after the size check then
    // shows itself by filling that byte, without being read to its end.
    QByteArray bytes(qsizetype(kSubtitleFileMaxBytes + 1), Qt::Uninitialized);
    qsizetype got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop runs
    // until the end of the file or a full buffer.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SubtitleFileError(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0) break;
        got += n;
    }
    if (got > kSubtitleFileMaxBytes) refuse("track_budget");
    bytes.truncate(got);

    // Stateless makes a character cut off at the end of the file an error, instead of state held
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The result must be a QString here: decode() returns a lazy value, and the conversion is what
    // does the work and sets the error flag tested next.
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) refuse("invalid_utf8");
    return parseSubtitleFile(text);
}

// The parameters are taken by value because the coroutine may run on after the caller's own
// strings are gone.
QCoro::Task<std::vector<TimedText>> readSubtitleFile(QString path, bool followLinks) {
    using Outcome = std::variant<std::vector<TimedText>, std::exception_ptr>;
    // An exception travels back as a value and is thrown again after the await, so callers catch
    // the same types as from readSubtitleFileNow.
    QFuture<Outcome> future = QtConcurrent::run([path, followLinks]() -> Outcome {
        try {
            return readSubtitleFileNow(path, followLinks);
        } catch (...) {
            return std::current_exception();
        }
    });
    Outcome outcome = co_await future;
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    co_return std::get<std::vector<TimedText>>(std::move(outcome));
}

QString cleanCueText(const QString& text) {
    QString s;
    s.reserve(text.size());
    // Runs one replacement over the whole text. `step` returns the position after its match,
    // having appended any replacement to `out`, or returns `i` for no match, and then the
    // character is copied. `s` changes only when the pass is over, so positions stay valid during
    // it.
    const auto pass = [&s](auto step) {
        QString out;
        out.reserve(s.size());
        for (qsizetype i = 0; i < s.size();) {
            const qsizetype next = step(out, i);
            if (next > i) {
                i = next;
            } else {
                out.append(s.at(i));
                ++i;
            }
        }
        s = std::move(out);
    };
    s = text;
    // The searches for a closing "}" or ">" each stop looking once none is
    // left: a search that found nothing would find nothing later in the text,
    // and searching again from every opening would be quadratic.
    bool closeLeft = true;
    // 1. "\{\\[^}]*\}" -> space
    pass([&s, &closeLeft](QString& out, qsizetype i) -> qsizetype {
        if (!closeLeft || s.at(i) != u'{' || i + 1 >= s.size() || s.at(i + 1) != u'\\')
            return i;
        const qsizetype close = s.indexOf(QLatin1Char('}'), i + 2);
        if (close < 0) {
            closeLeft = false;
            return i;
        }
        out.append(QLatin1Char(' '));
        return close + 1;
    });
    // 2. "\\[NnHh]" -> space
    pass([&s](QString& out, qsizetype i) -> qsizetype {
        if (s.at(i) != u'\\' || i + 1 >= s.size()) return i;
        const char16_t c = s.at(i + 1).unicode();
        if (c != u'N' && c != u'n' && c != u'H' && c != u'h') return i;
        out.append(QLatin1Char(' '));
        return i + 2;
    });
    // 3. "<\d{2}:\d{2}:\d{2}\.\d{3}>" removed
    pass([&s](QString&, qsizetype i) -> qsizetype {
        // "d" stands for any digit and the rest must match exactly. The stamp leaves no space,
        // since it can fall inside a word: "Hel<00:00:01.000>lo" becomes "Hello".
        static const char shape[] = "<dd:dd:dd.ddd>";
        const qsizetype n = qsizetype(sizeof shape - 1);
        if (i + n > s.size()) return i;
        for (qsizetype k = 0; k < n; ++k) {
            const char16_t c = s.at(i + k).unicode();
            if (shape[k] == 'd' ? !isDigit(c) : c != char16_t(shape[k])) return i;
        }
        return i + n;
    });
    // 4. "</?[a-zA-Z][^>]*>" -> space
    closeLeft = true;
    pass([&s, &closeLeft](QString& out, qsizetype i) -> qsizetype {
        if (!closeLeft || s.at(i) != u'<')
            return i;
        // A letter must follow "<" or "</", so "1 < 2" is kept. Unlike in cleanFileText, a tag may
        // run across a line feed and leaves a space behind.
        qsizetype j = i + 1;
        if (j < s.size() && s.at(j) == u'/')
            ++j;
        if (j >= s.size() || !isAsciiLetter(s.at(j).unicode()))
            return i;
        const qsizetype close = s.indexOf(QLatin1Char('>'), j + 1);
        if (close < 0) {
            closeLeft = false;
            return i;
        }
        out.append(QLatin1Char(' '));
        return close + 1;
    });
    // 5.-8. four entities, one pass each, in this order.
    const std::pair<QLatin1StringView, QLatin1StringView> entities[] = {
        {QLatin1StringView("&nbsp;"), QLatin1StringView(" ")},
        {QLatin1StringView("&amp;"), QLatin1StringView("&")},
        {QLatin1StringView("&lt;"), QLatin1StringView("<")},
        {QLatin1StringView("&gt;"), QLatin1StringView(">")},
    };
    // Each pass reads the output of the one before, so "&amp;lt;" becomes "&lt;" and then "<",
    // unlike in cleanFileText. Tags are already gone by now, so a decoded "<i>" stays as text.
    for (const auto& [entity, replacement] : entities) {
        if (!s.contains(u'&')) break;
        pass([&s, entity = entity, replacement = replacement](QString& out, qsizetype i) -> qsizetype {
            if (!startsWithAt(s, i, entity, true)) return i;
            out.append(replacement);
            return i + entity.size();
        });
    }
    // 9. control characters (not U+007F) -> space; 10. white space runs -> one space.
    for (QChar& c : s)
        if (isControl(c.unicode(), false)) c = QLatin1Char(' ');
    s = trimSubtitleText(collapseSpace(s));
    if (s.size() > kCueTextMaxLength) {
        qsizetype keep = kCueTextMaxLength;
        // Never keep half of a surrogate pair.
        if (s.at(keep - 1).isHighSurrogate() && s.at(keep).isLowSurrogate()) --keep;
        s.truncate(keep);
    }
    return s;
}

std::optional<QString> normalizeTrackLanguage(const std::optional<QString>& tag) {
    if (!tag) return std::nullopt;
    QString t = trimSubtitleText(*tag).toLower();
    t.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (t.isEmpty() || t == QLatin1String("und")) return std::nullopt;
    const QStringList parts = t.split(QLatin1Char('-'));
    const auto allOf = [](const QString& part, auto test) {
        return std::all_of(part.begin(), part.end(), [&](QChar c) { return test(c.unicode()); });
    };
    const auto lowerLetter = [](char16_t c) { return c >= u'a' && c <= u'z'; };
    const auto lowerAlnum = [&](char16_t c) { return lowerLetter(c) || isDigit(c); };
    // The first part must be two or three ASCII letters and each later part two to eight letters
    // or digits. An empty part, as in "en--us", makes the whole tag none.
    if (parts.first().size() < 2 || parts.first().size() > 3 || !allOf(parts.first(), lowerLetter))
        return std::nullopt;
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (parts.at(i).size() < 2 || parts.at(i).size() > 8 || !allOf(parts.at(i), lowerAlnum)) return std::nullopt;
    // Some languages have two three-letter codes, such as "fre" and "fra", and both are listed.
    static const std::pair<const char*, const char*> codes[] = {
        {"eng", "en"}, {"jpn", "ja"}, {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"}, {"cmn", "zh"}, {"spa", "es"},
        {"fra", "fr"}, {"ita", "it"}, {"pol", "pl"}, {"ron", "ro"}, {"fre", "fr"}, {"deu", "de"}, {"ger", "de"},
        {"por", "pt"}, {"rus", "ru"}, {"ara", "ar"}, {"hin", "hi"}, {"ind", "id"}, {"nld", "nl"}, {"tur", "tr"},
        {"hun", "hu"}, {"vie", "vi"}, {"tha", "th"}, {"ukr", "uk"}, {"heb", "he"}, {"ell", "el"}, {"ces", "cs"},
        {"dan", "da"}, {"fin", "fi"}, {"nor", "no"}, {"swe", "sv"}, {"cat", "ca"},
    };
    for (const auto& [code, to] : codes)
        if (parts.first() == QLatin1String(code)) return QString::fromLatin1(to);
    // Tags whose first part is not in the table keep all their parts: "pt_BR" gives "pt-br", while
    // "eng-US" gave just "en" above. A three-letter code outside the table stays as it is.
    return t;
}

}  // namespace orvelle
