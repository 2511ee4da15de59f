/*
 * Shifts the cue times of SRT or WebVTT text, builds a file name from a title, language tag and
 * format, and picks an error code out of a response body; the three jobs are independent. For a
 * shift, the line ends are unified, the text is cut into blocks at blank lines, and the two stamps
 * of a block's arrow line are parsed to milliseconds, moved and written back between the untouched
 * parts of that line. The blocks are views into the unified text, which must stay alive and
 * unchanged until the last one is copied out.
 */
#include "app/captions/subtitle_export_text.h"

#include "app/core/base/body_text.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/code_points.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// ASCII digits only: PCRE's \d also takes other scripts' digits, which no
// subtitle writer emits and which would not read back as numbers.
const QRegularExpression& stampPattern() {
    // Compiled once and shared. readStamp depends on the group numbers: 1 hours (optional), 2
    // minutes, 3 seconds, 4 separator, 5 milliseconds.
    static const QRegularExpression re(
        QStringLiteral("(?:([0-9]{2,}):)?([0-9]{2}):([0-9]{2})([,.])([0-9]{3})"));
    return re;
}

// Skips leading white space and at most one byte order mark before looking for the signature; a
// second mark ends the skipping, so such a text counts as SRT.
bool isWebVtt(const QString& text) {
    qsizetype i = 0;
    bool bomSeen = false;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QChar(0xFEFF) && !bomSeen) {
            bomSeen = true;
        } else if (!c.isSpace()) {
            break;
        }
        ++i;
    }
    return QStringView(text).mid(i).startsWith(QLatin1String("WEBVTT"));
}

// Blocks end at a line feed that is followed, after any white space, by
// another line feed; the next block starts after the last of those.
QList<QStringView> splitBlocks(QStringView text) {
    QList<QStringView> blocks;
    qsizetype start = 0;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text.at(i) != QLatin1Char('\n')) {
            ++i;
            continue;
        }
        // Looks ahead over the white space after this feed. In "a\n \n\nb" the feed at 1 finds
        // later feeds at 3 and 4, so the block is "a" and the next one starts at 5.
        qsizetype j = i + 1;
        qsizetype lastFeed = -1;
        while (j < n && text.at(j).isSpace()) {
            if (text.at(j) == QLatin1Char('\n'))
                lastFeed = j;
            ++j;
        }
        // A single line feed stays inside the block. Jumping to j avoids scanning the same white
        // space twice.
        if (lastFeed < 0) {
            i = j;
            continue;
        }
        blocks.append(text.mid(start, i - start));
        // Starting right after the last feed, not at j, keeps the indentation of the next block's
        // first line.
        start = lastFeed + 1;
        i = start;
    }
    // The rest is appended even when empty, so the caller has to expect blank blocks.
    blocks.append(text.mid(start));
    return blocks;
}

QStringView trimEnd(QStringView text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.first(end);
}

bool blank(QStringView text) { return trimEnd(text).isEmpty(); }

bool digitsOnly(QStringView line) {
    if (line.isEmpty())
        return false;
    for (QChar c : line)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Decimal ASCII digits as a count; none when it does not fit.
std::optional<std::int64_t> digitsValue(QStringView digits) {
    std::int64_t value = 0;
    for (QChar c : digits) {
        // The built-ins return true on overflow, which ends the parse before a wrapped value can
        // be used.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, std::int64_t(c.unicode() - u'0'), &value))
            return std::nullopt;
    }
    return value;
}

// `at` and `length` locate the stamp within its timing line, so that the text around it can be
// copied unchanged.
struct Stamp {
    qsizetype at = 0;
    qsizetype length = 0;
    std::int64_t ms = 0;
    QChar separator;
};

Stamp readStamp(const QRegularExpressionMatch& m) {
    const auto fail = [] { return SubtitleExportError(QStringLiteral("format_invalid")); };
    std::int64_t hours = 0;
    if (m.hasCaptured(1)) {
        const auto h = digitsValue(m.capturedView(1));
        if (!h)
            throw fail();
        hours = *h;
    }
    // These groups hold two or three digits, so digitsValue cannot fail here and the sum is at
    // most 6,039,999. Minutes and seconds above 59 are accepted and carried over when the stamp is
    // written.
    const std::int64_t rest = *digitsValue(m.capturedView(2)) * 60'000 + *digitsValue(m.capturedView(3)) * 1'000 +
                              *digitsValue(m.capturedView(5));
    std::int64_t ms = 0;
    // The hours have no upper digit count, so both the product and the sum can leave 64 bits.
    if (__builtin_mul_overflow(hours, std::int64_t(3'600'000), &ms) || __builtin_add_overflow(ms, rest, &ms))
        throw fail();
    return Stamp{m.capturedStart(0), m.capturedLength(0), ms, m.capturedView(4).front()};
}

// Needs a value of 0 or more, which the caller ensures. Hours are written even if the source stamp
// had none: 3,725,040 with a comma gives "01:02:05,040".
QString writeStamp(std::int64_t ms, QChar separator) {
    const std::int64_t hours = ms / 3'600'000;
    const std::int64_t minutes = ms / 60'000 % 60;
    const std::int64_t seconds = ms / 1'000 % 60;
    const std::int64_t millis = ms % 1'000;
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(hours, 2, 10, zero)
        .arg(minutes, 2, 10, zero)
        .arg(seconds, 2, 10, zero)
        .arg(separator)
        .arg(millis, 3, 10, zero);
}

}  // namespace

QString shiftSubtitleTimes(const QString& text, double offsetSeconds) {
    if (offsetSeconds == 0)
        return text;
    // The limit keeps the milliseconds within 10^15, which llround can return in 64 bits. NaN
    // passes the zero test above and is caught here.
    if (!std::isfinite(offsetSeconds) || std::abs(offsetSeconds) > 1e12)
        throw std::invalid_argument("subtitle offset out of range");
    const std::int64_t shift = std::llround(offsetSeconds * 1000.0);
    const bool srt = !isWebVtt(text);

    // Every carriage return right before a line feed goes, in one pass: a
    // single replace of "\r\n" would leave "\r\r\n" as "\r\n", and replacing
    // until nothing changes is quadratic in a run of carriage returns.
    QString unified;
    unified.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\n')
            while (!unified.isEmpty() && unified.back() == u'\r')
                unified.chop(1);
        unified.append(c);
    }

    QStringList kept;
    int number = 0;
    for (const QStringView block : splitBlocks(unified)) {
        QList<QStringView> lines = block.split(QLatin1Char('\n'));
        qsizetype timing = -1;
        // The first line with an arrow is the timing line; later arrows belong to the caption
        // text.
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(QLatin1String("-->"))) {
                timing = i;
                break;
            }
        }
        // Blocks without timing, such as a WebVTT header or a note, pass through with only their
        // trailing white space removed.
        if (timing < 0) {
            if (!blank(block))
                kept.append(trimEnd(block).toString());
            continue;
        }

        const QStringView line = lines.at(timing);
        Stamp stamps[2];
        int found = 0;
        auto it = stampPattern().globalMatch(line);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            // Checked before the store, because a third stamp would be written past the array.
            if (found == 2)
                throw SubtitleExportError(QStringLiteral("format_invalid"));
            stamps[found++] = readStamp(m);
        }
        if (found != 2)
            throw SubtitleExportError(QStringLiteral("format_invalid"));

        std::int64_t end = 0;
        if (__builtin_add_overflow(stamps[1].ms, shift, &end))
            throw SubtitleExportError(QStringLiteral("format_invalid"));
        // Dropping the cue before a number is taken keeps the SRT numbering free of gaps.
        if (end <= 0)
            continue;
        std::int64_t start = 0;
        if (__builtin_add_overflow(stamps[0].ms, shift, &start))
            throw SubtitleExportError(QStringLiteral("format_invalid"));

        QString timingLine;
        timingLine.reserve(line.size() + 8);
        // Copies what surrounds the stamps: indentation, the arrow and any cue settings. With
        // stamps of 12 characters at 0 and 17, the middle piece is the 5 characters from 12. Under
        // a shift of -5 s, 2 s to 6 s becomes 0 s to 1 s.
        timingLine += line.first(stamps[0].at);
        timingLine += writeStamp(std::max<std::int64_t>(start, 0), stamps[0].separator);
        timingLine += line.mid(stamps[0].at + stamps[0].length, stamps[1].at - stamps[0].at - stamps[0].length);
        timingLine += writeStamp(end, stamps[1].separator);
        timingLine += line.mid(stamps[1].at + stamps[1].length);

        QString numberLine;
        // Only an all-digit line directly above the timing line is renumbered. In WebVTT such a
        // line is a cue identifier and stays as it is.
        if (srt && timing > 0 && digitsOnly(lines.at(timing - 1)))
            numberLine = QString::number(++number);

        QString out;
        out.reserve(block.size() + 16);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                out += QLatin1Char('\n');
            if (i == timing)
                out += timingLine;
            else if (i == timing - 1 && !numberLine.isEmpty())
                out += numberLine;
            else
                out += lines.at(i);
        }
        kept.append(trimEnd(out).toString());
    }
    // If no block is kept, the result is a single line feed.
    return kept.join(QLatin1String("\n\n")) + QLatin1Char('\n');
}

QString subtitleExportFilename(const QString& title, const QString& languageTag, const QString& format) {
    static const QString unsafe = QStringLiteral("\\/:*?\"<>|");
    QString name = title;
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || unsafe.contains(c))
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    // Repeats because trimming can uncover more dots: ". .a" becomes ".a", then "a". Each pass
    // removes at least one dot, and a name of dots alone ends up empty.
    while (name.startsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char('.'))) {
        qsizetype from = 0;
        qsizetype to = name.size();
        while (from < to && name.at(from) == QLatin1Char('.'))
            ++from;
        while (to > from && name.at(to - 1) == QLatin1Char('.'))
            --to;
        name = name.mid(from, to - from).trimmed();
    }

    QString language;
    // Going by code points turns a character outside the basic plane into one underscore instead
    // of two; "pt BR" becomes "pt_BR".
    for (const char32_t c : languageTag.toUcs4()) {
        const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
        language += keep ? QChar(char16_t(c)) : QLatin1Char('_');
    }

    QString base = QStringLiteral("Orvelle");
    if (!name.isEmpty()) {
        // Cut in place: a round trip through UCS-4 would drop a leading
        // U+FEFF as a byte order mark.
        base = leftCodePoints(name, 50);
    }
    // Matches a device name that stands alone or before the first dot: "con.fire" becomes
    // "Orvelle-con.fire", while "console" is left alone.
    static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\\.|$)"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(base).hasMatch())
        base.prepend(QStringLiteral("Orvelle-"));
    // The comparison is case-sensitive, and anything other than "vtt" gives "srt".
    const QString extension = format == QLatin1String("vtt") ? QStringLiteral("vtt") : QStringLiteral("srt");
    return base + QLatin1Char('.') + language + QLatin1Char('.') + extension;
}

QString subtitleExportErrorCode(const QByteArray& body, const QByteArray& contentType) {
    const Json json = parseOutsideJson<Json>(bodyTextByContentType(body, contentType));
    if (json.is_object()) {
        // An "error" that is absent or not a string, such as a nested object, falls through to
        // "network".
        const auto error = json.find("error");
        if (error != json.end() && error->is_string())
            return QString::fromStdString(error->get<std::string>());
    }
    return QStringLiteral("network");
}

}  // namespace orvelle
