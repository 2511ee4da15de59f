#pragma once
// Character classes and small text helpers shared by caption breaking.
//
// Caption text is measured and cut in UTF-16 code units (QString lengths) and
// only ever cut between extended grapheme clusters. The Unicode classes are
// defined by regular expressions with property escapes; because breaking a
// long cue asks them thousands of times, each code point's answer is computed
// once through the pattern and remembered.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QHashFunctions>

#include <vector>

namespace orvelle::captions {

// Pattern texts of the classes (PCRE property escapes, matched per code point).
// Script extensions: kana count as ideographs here.
inline constexpr const char* kIdeographPattern = "[\\p{scx=Han}\\p{scx=Hiragana}\\p{scx=Katakana}]";
inline constexpr const char* kKanaPattern = "[\\p{scx=Hiragana}\\p{scx=Katakana}]";
inline constexpr const char* kHiraganaPattern = "\\p{scx=Hiragana}";
inline constexpr const char* kPunctuationOrSymbolPattern = "[\\p{P}\\p{S}]";
inline constexpr const char* kPunctuationPattern = "\\p{P}";
inline constexpr const char* kCapitalPattern = "\\p{Lu}";

// Per code point.
bool isIdeographChar(char32_t cp);
bool isPunctuationOrSymbolChar(char32_t cp);
bool isPunctuationChar(char32_t cp);
bool isKanaChar(char32_t cp);
bool isHiraganaChar(char32_t cp);
bool isCapitalChar(char32_t cp);
// The white space of regular expressions: space separators, tab, line feed,
// vertical tab, form feed, carriage return, U+2028, U+2029 and U+FEFF.
bool isCaptionSpace(char16_t c);

// Opening marks that glue to the character after them.
bool isOpeningMark(char32_t cp);

// `_ideographic`: the text holds an ideograph (Han, Hiragana or Katakana).
bool hasIdeograph(QStringView text);
// `_kana`
bool hasKana(QStringView text);
// `_hiraganaStart`
bool startsWithHiragana(QStringView text);
// `_capital`
bool startsWithCapital(QStringView text);
// `_punctuation`: not empty and only P or S characters.
bool isPunctuationOnly(QStringView text);
// `_opening`: ends with an opening mark.
bool endsWithOpening(QStringView text);
// `_clause`: ends with a clause mark followed only by closers (none included).
bool endsClause(QStringView text);
// `_quotes` characters in the text.
int countQuotes(QStringView text);

// Trimming with the caption white space.
QString captionTrim(QStringView text);
QStringView captionTrimIn(QStringView text);  // the trimmed part of `text`
QString captionTrimEnd(QStringView text);
QString captionTrimStart(QStringView text);
bool isCaptionBlank(QStringView text);

// `_word`: trimmed, with runs of P characters removed from both edges.
QString captionWord(QStringView text);
// The same, as a view into `text`.
QStringView captionWordIn(QStringView text);
// `_bare`: `_word` in lower case.
QString captionBare(QStringView text);
// `_lastWord`: the last white-space separated piece of `_bare`.
QString captionLastWord(QStringView text);

// Amount of reading: code units left after removing white space, P and S
// characters; at least 1.
int captionWeight(QStringView text);

// The end offsets of the extended grapheme clusters of `text`, ascending.
std::vector<int> graphemeEnds(const QString& text);
// The clusters themselves.
QStringList graphemeClusters(const QString& text);

// Language key: lower-cased tag cut before its first "-" or "_".
QString languageKey(QStringView tag);

// Joins texts[from, to).
QString joinUnits(const QStringList& units, qsizetype from, qsizetype to);

// Hash and equality of texts for containers keyed by QString and looked up
// by view, so that asking about part of a longer text copies nothing.
struct TextViewHash {
    using is_transparent = void;
    std::size_t operator()(QStringView text) const { return qHash(text); }
};
struct TextViewEqual {
    using is_transparent = void;
    bool operator()(QStringView a, QStringView b) const { return a == b; }
};

}  // namespace orvelle::captions
