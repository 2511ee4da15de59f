#pragma once
// Long captions as timed screens of at most two rows.
//
// A cue whose text needs more than two rows is cut into two to four
// consecutive screens that each fit in two rows, and the cue's time is shared
// among them by how much text each holds. The cuts come from a small dynamic
// programme over the unit boundaries that prefers screens of even weight and
// cuts after clause punctuation or before a connective; when that finds no
// cut (or leaves a screen too short to read), the text is packed screen after
// screen greedily.

#include "ov_protocol/cue.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvelle {

// Rows a text needs when wrapped in the caption's style.
using CaptionRowCount = std::function<int(const QString&)>;

// A single grapheme cluster that does not fit in two rows: the text cannot
// be paged at all.
class CaptionGeometryError : public std::runtime_error {
public:
    CaptionGeometryError();
};

// The screens (start, end, text; no source text) showing `text` for `cue`,
// in time order; none when the text needs at most two rows, is blank, or the
// cue's times are not finite or not increasing.
std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang,
                                               const CaptionRowCount& countRows, const QString& text);

// The same, where `fitsTwoRows(page)` answers countRows(page) < 3 without
// counting every row of a page that does not fit.
std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang, const CaptionRowCount& countRows,
                                               const std::function<bool(const QString&)>& fitsTwoRows,
                                               const QString& text);

// Whether the page `page`, the trimmed text of units[from, to) of the cue's
// text, fits in two rows; the units let a caller slice rather than cut again.
// A page that holds part of a unit comes with no units (and 0, 0).
using CaptionPageFit = std::function<bool(const QStringList& units, int from, int to, const QString& page)>;

// The same, asking about each page with its units.
std::optional<std::vector<Cue>> captionScreens(const Cue& cue, const QString& lang, const CaptionRowCount& countRows,
                                               const CaptionPageFit& pageFits, const QString& text);

// The greedy page texts: each as full as `fitsTwoRows` allows; a unit that
// does not fit on a page of its own is split between grapheme clusters.
// Throws CaptionGeometryError for a cluster that fits nowhere.
QStringList captionSequentialPages(const QStringList& units, const std::function<bool(const QString&)>& fitsTwoRows);

// The pages timed over the cue in proportion to their weight; the last screen
// ends exactly at the cue's end.
std::vector<Cue> captionTimedPages(const Cue& cue, const QStringList& pages);

}  // namespace orvelle
