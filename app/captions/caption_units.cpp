#include "app/captions/caption_units.h"

#include "app/captions/caption_text.h"

#include <algorithm>
#include <vector>

namespace orvelle {

using namespace captions;

namespace {

// Cuts a word that holds an ideograph: every ideograph and every P or S
// character alone, maximal runs of everything else.
void cutIdeographicWord(QStringView word, QStringList& pieces) {
    const qsizetype n = word.size();
    qsizetype runStart = -1;
    for (qsizetype i = 0; i < n;) {
        const char16_t c = word[i].unicode();
        char32_t cp = c;
        qsizetype len = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(word[i + 1].unicode())) {
            cp = QChar::surrogateToUcs4(c, word[i + 1].unicode());
            len = 2;
        }
        if (isIdeographChar(cp) || isPunctuationOrSymbolChar(cp)) {
            if (runStart >= 0) {
                pieces.append(word.mid(runStart, i - runStart).toString());
                runStart = -1;
            }
            pieces.append(word.mid(i, len).toString());
        } else if (runStart < 0) {
            runStart = i;
        }
        i += len;
    }
    if (runStart >= 0) {
        pieces.append(word.mid(runStart).toString());
    }
}

// Characters that are a grapheme cluster of their own wherever they stand
// (no combining marks, joiners, surrogates, jamo or prepended marks): most
// Latin, CJK and kana text. Carriage return is left out (CR LF is one cluster).
bool standsAlone(char16_t c) {
    return (c < 0x0300 && c != u'\r') || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) ||
           (c >= 0x3000 && c <= 0x3029) || (c >= 0x3030 && c <= 0x3098) || (c >= 0x309B && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF01 && c <= 0xFF9D);
}

}  // namespace

QStringList captionUnits(const QString& text) {
    QStringList units;
    bool glue = false;
    qsizetype dropped = 0;
    QStringList pieces;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const bool space = isCaptionSpace(text[i].unicode());
        qsizetype j = i + 1;
        while (j < n && isCaptionSpace(text[j].unicode()) == space) {
            ++j;
        }
        const QStringView run = QStringView(text).mid(i, j - i);
        i = j;
        if (space) {
            if (units.isEmpty()) {
                dropped += run.size();
            } else {
                units.last() += run;
            }
            glue = false;
            continue;
        }
        pieces.clear();
        if (hasIdeograph(run)) {
            cutIdeographicWord(run, pieces);
        } else {
            pieces.append(run.toString());
        }
        for (const QString& piece : pieces) {
            const bool opening = endsWithOpening(piece);
            if (units.isEmpty()) {
                units.append(piece);
            } else if (glue) {
                units.last() += piece;
            } else if (!isPunctuationOnly(piece) || opening) {
                units.append(piece);
            } else if (isCaptionSpace(units.last().back().unicode())) {
                units.append(piece);
            } else {
                // Closing punctuation stays on the unit before it.
                units.last() += piece;
            }
            glue = opening;
        }
    }
    if (units.isEmpty()) {
        return units;
    }

    // A piece may end inside a grapheme cluster (a combining mark or a joiner
    // cut off from its base); merge such units up to the next cluster end.
    // Text made only of characters that always stand alone needs no look.
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return standsAlone(c.unicode()); })) {
        return units;
    }
    const std::vector<int> ends = graphemeEnds(text);
    QStringList repaired;
    repaired.reserve(units.size());
    QString pending;
    qsizetype offset = dropped;
    auto e = ends.begin();
    for (const QString& unit : units) {
        pending += unit;
        offset += unit.size();
        while (e != ends.end() && *e < offset) {
            ++e;
        }
        if (e != ends.end() && *e == offset) {
            repaired.append(pending);
            pending.clear();
        }
    }
    if (!pending.isEmpty()) {
        repaired.append(pending);
    }
    return repaired;
}

bool captionUnitsAreSlice(const QStringList& units, qsizetype from, qsizetype to) {
    if (from < 0 || to > units.size() || from >= to) {
        return false;
    }
    // Only characters that stand alone: no unit is merged up to a cluster end.
    for (qsizetype k = from; k < to; ++k) {
        if (!std::all_of(units[k].begin(), units[k].end(), [](QChar c) { return standsAlone(c.unicode()); })) {
            return false;
        }
    }
    // A word is cut per character only when it holds an ideograph: a word
    // the slice cuts keeps its cut when the slice's part of it holds one.
    // Surrogates do not stand alone, so every character is a code point.
    // The part at the start runs to the first white space (`step` 1 over
    // the units, each read forwards), the one at the end back to the last.
    auto partHoldsIdeograph = [&](qsizetype k, qsizetype step, auto begin, auto end) {
        for (; k >= from && k < to; k += step) {
            const auto first = begin(units[k]);
            const auto last = end(units[k]);
            const auto space = std::find_if(first, last, [](QChar c) { return isCaptionSpace(c.unicode()); });
            if (std::any_of(first, space, [](QChar c) { return isIdeographChar(c.unicode()); })) {
                return true;
            }
            if (space != last) {
                return false;
            }
        }
        return false;
    };
    if (from > 0 && !isCaptionSpace(units[from - 1].back().unicode()) &&
        !partHoldsIdeograph(from, 1, [](const QString& u) { return u.begin(); },
                            [](const QString& u) { return u.end(); })) {
        return false;
    }
    if (to < units.size() && !isCaptionSpace(units[to - 1].back().unicode()) &&
        !partHoldsIdeograph(to - 1, -1, [](const QString& u) { return u.rbegin(); },
                            [](const QString& u) { return u.rend(); })) {
        return false;
    }
    return true;
}

QStringList wrapAvoidingOrphan(const QStringList& units, const CaptionFitTest& fits) {
    QStringList rows;
    for (const QString& unit : units) {
        if (!rows.isEmpty() && fits(captionTrim(QString(rows.last() + unit)))) {
            rows.last() += unit;
        } else {
            rows.append(unit);
        }
    }
    return avoidOrphan(std::move(rows), fits);
}

QStringList avoidOrphan(QStringList rows, const CaptionFitTest& fits) {
    while (rows.size() >= 2) {
        // The row before is only cut into units when the last row is short.
        if (captionUnits(rows.last()).size() >= 3) {
            break;
        }
        const QStringList before = captionUnits(rows[rows.size() - 2]);
        if (before.size() <= 3) {
            break;
        }
        const QString moved = before.last() + rows.last();
        if (!fits(captionTrim(moved))) {
            break;
        }
        rows[rows.size() - 2] = joinUnits(before, 0, before.size() - 1);
        rows.last() = moved;
    }

    QStringList out;
    out.reserve(rows.size());
    for (const QString& row : rows) {
        QString trimmed = captionTrim(row);
        if (!trimmed.isEmpty()) {
            out.append(std::move(trimmed));
        }
    }
    return out;
}

}  // namespace orvelle
