/*
 * Answers character-class questions about caption text and offers the trimming, word, weight,
 * grapheme and language-tag helpers built around them. A question about a code point goes through
 * classify, which runs the class patterns the first time and keeps the answer bits in a
 * process-wide table. Functions that need a class walk the text by code point and treat a
 * surrogate pair as one. Those that look for white space or fixed marks go by single UTF-16 code
 * unit, as those characters all lie below U+10000. Helpers returning QStringView point into the
 * caller's text, which must outlive the result.
 */
#include "app/captions/caption_text.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <array>
#include <atomic>
#include <memory>

namespace orvelle::captions {
namespace {

// One bit per class, so a byte holds all answers for a code point. kKnown separates "asked, in no
// class" (1) from "not asked yet" (0). A comma is stored as 1 + 4 + 8 = 13, the hiragana あ as 1 +
// 2 + 16 + 32 = 51.
enum ClassBit : std::uint8_t {
    kKnown = 1 << 0,
    kIdeograph = 1 << 1,
    kPunctOrSymbol = 1 << 2,
    kPunct = 1 << 3,
    kKana = 1 << 4,
    kHiragana = 1 << 5,
    kCapital = 1 << 6,
};

// One past the last code point, U+10FFFF, so the table takes 1,114,112 bytes.
constexpr char32_t kCodePoints = 0x110000;

// One byte per code point, filled on first use. Relaxed atomics: every writer
// stores the same value, so a race only repeats the work.
std::atomic<std::uint8_t>* classTable() {
    // The closing () zeroes the array; zero means not asked yet, so classify depends on it.
    static const std::unique_ptr<std::atomic<std::uint8_t>[]> table(new std::atomic<std::uint8_t>[kCodePoints]());
    return table.get();
}

// The patterns are unanchored, which is exact only because classify matches them against a text of
// one code point.
struct ClassPatterns {
    QRegularExpression ideograph{QString::fromLatin1(kIdeographPattern)};
    QRegularExpression punctOrSymbol{QString::fromLatin1(kPunctuationOrSymbolPattern)};
    QRegularExpression punct{QString::fromLatin1(kPunctuationPattern)};
    QRegularExpression kana{QString::fromLatin1(kKanaPattern)};
    QRegularExpression hiragana{QString::fromLatin1(kHiraganaPattern)};
    QRegularExpression capital{QString::fromLatin1(kCapitalPattern)};
};

std::uint8_t classify(char32_t cp) {
    // Values beyond Unicode have no slot in the table; they belong to no class.
    if (cp >= kCodePoints) {
        return kKnown;
    }
    auto& slot = classTable()[cp];
    std::uint8_t bits = slot.load(std::memory_order_relaxed);
    if (bits & kKnown) {
        return bits;
    }
    static const ClassPatterns patterns;
    // Lone surrogates have no properties; QString::fromUcs4 would turn them
    // into U+FFFD, which is a symbol, so answer them directly.
    bits = kKnown;
    if (!(cp >= 0xD800 && cp <= 0xDFFF)) {
        const QString one = QString::fromUcs4(&cp, 1);
        auto test = [&](const QRegularExpression& re, std::uint8_t bit) {
            if (re.match(one).hasMatch()) {
                bits |= bit;
            }
        };
        test(patterns.ideograph, kIdeograph);
        test(patterns.punctOrSymbol, kPunctOrSymbol);
        test(patterns.punct, kPunct);
        test(patterns.kana, kKana);
        test(patterns.hiragana, kHiragana);
        test(patterns.capital, kCapital);
    }
    // Stored once, after all the tests, so another thread can never read kKnown with class bits
    // still missing.
    slot.store(bits, std::memory_order_relaxed);
    return bits;
}

// Walks code points; a lone surrogate stands for itself.
template <typename F>
bool anyCodePoint(QStringView text, F&& pred) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t cp = text[i].unicode();
        qsizetype len = 1;
        // The bounds test comes before the look at the next unit, so a high surrogate at the end
        // of the text is passed on alone. A pair such as D840 DC00 becomes U+20000 with length 2.
        if (QChar::isHighSurrogate(cp) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            cp = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
            len = 2;
        }
        if (pred(cp)) {
            return true;
        }
        i += len;
    }
    return false;
}

// Gives 0 for an empty text, the same as for a text starting with U+0000; a caller that cares must
// test for emptiness itself.
char32_t firstCodePoint(QStringView text) {
    if (text.isEmpty()) {
        return 0;
    }
    const char16_t c = text[0].unicode();
    if (QChar::isHighSurrogate(c) && text.size() > 1 && QChar::isLowSurrogate(text[1].unicode())) {
        return QChar::surrogateToUcs4(c, text[1].unicode());
    }
    return c;
}

// The code point that ends at `end` (exclusive) and its length in code units.
std::pair<char32_t, qsizetype> codePointBefore(QStringView text, qsizetype end) {
    // Needs end >= 1. The loop in stripEdgePunctuation ensures it by calling only while end >
    // start.
    const char16_t c = text[end - 1].unicode();
    if (QChar::isLowSurrogate(c) && end >= 2 && QChar::isHighSurrogate(text[end - 2].unicode())) {
        return {QChar::surrogateToUcs4(text[end - 2].unicode(), c), 2};
    }
    return {c, 1};
}

bool isClauseMark(char16_t c) {
    switch (c) {
        case u',': case u'\uFF0C': case u'\u3001': case u';': case u'\uFF1B': case u':':
        case u'\uFF1A': case u'\u2014': case u'\u2013': case u'.': case u'\u3002': case u'!':
        case u'?': case u'\uFF01': case u'\uFF1F': case u'\u2026':
            return true;
        default:
            return false;
    }
}

// Keep this set apart from isClauseMark: endsClause skips closers first and would step over a mark
// found in both.
bool isCloser(char16_t c) {
    switch (c) {
        case u'"': case u'\'': case u'\u300D': case u'\u300F': case u')': case u'\uFF09':
        case u'\u201D': case u'\u2019':
            return true;
        default:
            return false;
    }
}

// Single quotes and apostrophes are left out, so "don't" adds nothing to countQuotes.
bool isQuote(char16_t c) {
    switch (c) {
        case u'"': case u'\u201C': case u'\u201D': case u'\u00AB': case u'\u00BB': case u'\u201E':
            return true;
        default:
            return false;
    }
}

// Strips leading and trailing runs of P characters.
QStringView stripEdgePunctuation(QStringView text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end) {
        const char32_t cp = firstCodePoint(text.mid(start));
        if (!isPunctuationChar(cp)) {
            break;
        }
        // firstCodePoint read two code units exactly when the result lies above U+FFFF.
        start += cp > 0xFFFF ? 2 : 1;
    }
    // Stops at start, so a text of punctuation alone gives an empty view. For "(ok)!" start
    // becomes 1 and end goes 5, 4, 3, leaving "ok". Symbols are not P, so the dollar sign of "$5"
    // stays.
    while (end > start) {
        const auto [cp, len] = codePointBefore(text, end);
        if (!isPunctuationChar(cp)) {
            break;
        }
        end -= len;
    }
    return text.mid(start, end - start);
}

}  // namespace

// These predicates each mask one bit of the same byte, so the first question about a code point
// settles all six classes.
bool isIdeographChar(char32_t cp) { return classify(cp) & kIdeograph; }
bool isPunctuationOrSymbolChar(char32_t cp) { return classify(cp) & kPunctOrSymbol; }
bool isPunctuationChar(char32_t cp) { return classify(cp) & kPunct; }
bool isKanaChar(char32_t cp) { return classify(cp) & kKana; }
bool isHiraganaChar(char32_t cp) { return classify(cp) & kHiragana; }
bool isCapitalChar(char32_t cp) { return classify(cp) & kCapital; }

bool isCaptionSpace(char16_t c) {
    switch (c) {
        case u'\t': case u'\n': case u'\v': case u'\f': case u'\r': case u' ': case u'\u00A0':
        case u'\u1680': case u'\u2028': case u'\u2029': case u'\u202F': case u'\u205F':
        case u'\u3000': case u'\uFEFF':
            return true;
        default:
            // U+200B, the zero width space, lies just past this range and does not count as white
            // space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isOpeningMark(char32_t cp) {
    switch (cp) {
        case U'\u300C': case U'\u300E': case U'\uFF08': case U'(': case U'\u201C': case U'\u2018':
        case U'\u300A':
            return true;
        default:
            return false;
    }
}

bool hasIdeograph(QStringView text) { return anyCodePoint(text, isIdeographChar); }
bool hasKana(QStringView text) { return anyCodePoint(text, isKanaChar); }
bool startsWithHiragana(QStringView text) { return !text.isEmpty() && isHiraganaChar(firstCodePoint(text)); }
bool startsWithCapital(QStringView text) { return !text.isEmpty() && isCapitalChar(firstCodePoint(text)); }

bool isPunctuationOnly(QStringView text) {
    // Looks for one character that is neither P nor S. An empty text has none and would pass,
    // hence the separate test.
    return !text.isEmpty() && !anyCodePoint(text, [](char32_t cp) { return !isPunctuationOrSymbolChar(cp); });
}

bool endsWithOpening(QStringView text) {
    // The last code unit is enough: no opening mark needs a surrogate pair.
    return !text.isEmpty() && isOpeningMark(text.back().unicode());
}

bool endsClause(QStringView text) {
    // For 行。」 the closer is skipped and 。 is found, so the answer is true; a text of closers alone
    // runs down to 0 and gives false.
    qsizetype i = text.size();
    while (i > 0 && isCloser(text[i - 1].unicode())) {
        --i;
    }
    // No closer is a clause mark, so skipping the closers first is exact.
    return i > 0 && isClauseMark(text[i - 1].unicode());
}

// Counts marks, not pairs: one quoted phrase gives 2, and an odd count means a quotation is left
// open or closed here.
int countQuotes(QStringView text) {
    int n = 0;
    for (QChar c : text) {
        n += isQuote(c.unicode()) ? 1 : 0;
    }
    return n;
}

QString captionTrimEnd(QStringView text) {
    qsizetype end = text.size();
    while (end > 0 && isCaptionSpace(text[end - 1].unicode())) {
        --end;
    }
    return text.left(end).toString();
}

QString captionTrimStart(QStringView text) {
    qsizetype start = 0;
    while (start < text.size() && isCaptionSpace(text[start].unicode())) {
        ++start;
    }
    return text.mid(start).toString();
}

QStringView captionTrimIn(QStringView text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isCaptionSpace(text[start].unicode())) {
        ++start;
    }
    // Bounded by start, so a blank text gives an empty view and not a negative length.
    while (end > start && isCaptionSpace(text[end - 1].unicode())) {
        --end;
    }
    return text.mid(start, end - start);
}

QString captionTrim(QStringView text) { return captionTrimIn(text).toString(); }

// An empty text counts as blank.
bool isCaptionBlank(QStringView text) {
    for (QChar c : text) {
        if (!isCaptionSpace(c.unicode())) {
            return false;
        }
    }
    return true;
}

// Trimming comes first because white space is not P and would stop the strip at once. The result
// is not trimmed again, so spaces just inside quotation marks remain.
QStringView captionWordIn(QStringView text) { return stripEdgePunctuation(captionTrimIn(text)); }

QString captionWord(QStringView text) { return captionWordIn(text).toString(); }

QString captionBare(QStringView text) { return captionWord(text).toLower(); }

QString captionLastWord(QStringView text) {
    // "Hello, World!" becomes "hello, world" and then "world". Only the outer edges were stripped,
    // so "see (this" gives "(this", and a bare text that ends in white space gives an empty word.
    const QString bare = captionBare(text);
    qsizetype i = bare.size();
    while (i > 0 && !isCaptionSpace(bare[i - 1].unicode())) {
        --i;
    }
    return bare.mid(i);
}

int captionWeight(QStringView text) {
    int weight = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char16_t c = text[i].unicode();
        if (isCaptionSpace(c)) {
            ++i;
            continue;
        }
        char32_t cp = c;
        qsizetype len = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            cp = QChar::surrogateToUcs4(c, text[i + 1].unicode());
            len = 2;
        }
        if (!isPunctuationOrSymbolChar(cp)) {
            // Counts code units, so a character outside the BMP weighs 2. "Hi, 你好!" weighs 4.
            weight += int(len);
        }
        i += len;
    }
    // Empty, blank and punctuation-only texts also weigh 1, so the result is never zero.
    return weight < 1 ? 1 : weight;
}

std::vector<int> graphemeEnds(const QString& text) {
    std::vector<int> ends;
    if (text.isEmpty()) {
        return ends;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toStart();
    qsizetype pos;
    // The finder starts at offset 0 and reports the boundaries after it, so 0 is not in the list
    // and each value is an end.
    while ((pos = finder.toNextBoundary()) != -1) {
        ends.push_back(int(pos));
    }
    // Ensures the last end is the text length, so graphemeClusters loses no tail.
    if (ends.empty() || ends.back() != text.size()) {
        ends.push_back(int(text.size()));
    }
    return ends;
}

QStringList graphemeClusters(const QString& text) {
    QStringList clusters;
    int start = 0;
    for (int end : graphemeEnds(text)) {
        // Each end is the start of the next cluster, so the clusters joined give the text back.
        clusters.append(text.mid(start, end - start));
        start = end;
    }
    return clusters;
}

// "zh-Hans" gives "zh" and "pt_BR" gives "pt"; a tag without a separator is only lower-cased.
QString languageKey(QStringView tag) {
    qsizetype cut = tag.size();
    for (qsizetype i = 0; i < tag.size(); ++i) {
        if (tag[i] == u'-' || tag[i] == u'_') {
            cut = i;
            break;
        }
    }
    return tag.left(cut).toString().toLower();
}

// The range is not checked: from must be at least 0 and to at most units.size(). An empty range
// gives an empty text.
QString joinUnits(const QStringList& units, qsizetype from, qsizetype to) {
    QString out;
    for (qsizetype i = from; i < to; ++i) {
        out += units[i];
    }
    return out;
}

}  // namespace orvelle::captions
