#pragma once
// The choice of where a two-row caption breaks.
//
// Every unit boundary at which both halves fit on one row is ranked by how
// good a place it is to break a sentence in the caption's language: after
// clause punctuation is best (0), before a connective is good (1), anywhere
// else is neutral (2), and inside a phrase (after an article, before a
// particle, between two capitalised words) is forbidden (3). Among the
// allowed boundaries a pair of rows of similar width is chosen, preferring a
// top row that is not wider than the bottom one.

#include "app/captions/caption_units.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace orvelle {

// The two rows of a caption, top first.
using CaptionRowPair = std::pair<QString, QString>;
using CaptionWidthOf = std::function<double(const QString&)>;
using CaptionRankOf = std::function<int(int cut)>;
using CaptionTextPredicate = bool (*)(QStringView);

struct CaptionBreakCandidate {
    double top = 0;     // width of the top row
    double bottom = 0;  // width of the bottom row
    int cut = 0;        // the top row holds the units before this index
    int level = 0;      // rank of the boundary, 0..2
    CaptionRowPair rows;
};

// The connective words of a language key (a break before one is good), as
// written in the table; empty for a language without a table.
QStringList captionConnectiveWords(const QString& languageKey);
// Words a row must not end with / begin with, lower-cased; empty when none.
const QSet<QString>& captionTailWords(const QString& languageKey);
const QSet<QString>& captionHeadWords(const QString& languageKey);

// Rank 0..3 of the boundary before units[cut]. `clause` and `ideographic`
// are the clause-end and ideograph tests, `connectives` the language's
// connective words (possibly empty), `lang` the language tag.
int captionBreakRank(const QStringList& units, int cut, CaptionTextPredicate clause,
                     const QSet<QString>& connectives, CaptionTextPredicate ideographic, const QString& lang);

// The best pair of rows over the units, or none when no boundary leaves two
// rows that each fit (the caller then keeps its greedy rows).
std::optional<CaptionRowPair> chooseTwoRowBreak(const QStringList& units, const CaptionFitTest& fits,
                                                const CaptionWidthOf& width, const CaptionRankOf& rank);

// chooseTwoRowBreak ranked by the rules of the language tag `lang`.
std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionFitTest& fits,
                                             const CaptionWidthOf& width, const QString& lang);

// A width known to lie within value ± slack.
struct CaptionWidthEstimate {
    double value = 0;
    double slack = 0;
};
using CaptionWidthEstimateOf = std::function<CaptionWidthEstimate(const QString&)>;

// The same choices, where measuring is costly: widths start as estimates and
// a row is measured exactly (`exact`) only when its estimate leaves a
// decision open. The result is the one exact widths give, provided every
// exact width lies within its estimate's slack.
std::optional<CaptionRowPair> chooseTwoRowBreak(const QStringList& units, const CaptionFitTest& fits,
                                                const CaptionWidthEstimateOf& estimate, const CaptionWidthOf& exact,
                                                const CaptionRankOf& rank);
std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionFitTest& fits,
                                             const CaptionWidthEstimateOf& estimate, const CaptionWidthOf& exact,
                                             const QString& lang);

// The same questions about the row made of units [from, to), trimmed, so
// that a caller can answer most of them without building the row's text.
struct CaptionRangeMeasure {
    std::function<bool(int from, int to)> fits;
    std::function<CaptionWidthEstimate(int from, int to)> estimate;
    std::function<double(int from, int to)> exact;
};
std::optional<CaptionRowPair> balanceTwoRows(const QStringList& units, const CaptionRangeMeasure& measure,
                                             const QString& lang);

}  // namespace orvelle
