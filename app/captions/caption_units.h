#pragma once
// Caption units and greedy row wrapping.
//
// A unit is the smallest piece a caption row may begin or end with. Latin
// text is cut into words with their trailing white space; text with Chinese
// or Japanese characters is cut per character, closing punctuation staying
// on the character before it and opening brackets on the character after, so
// no row starts with a closing mark or ends with an opening one. Units never
// begin with white space and every unit boundary is a grapheme boundary.

#include <QString>
#include <QStringList>

#include <functional>

namespace orvelle {

// Whether a row of text fits (on one line, in whatever sense the caller measures).
using CaptionFitTest = std::function<bool(const QString&)>;

// The units of `text`; concatenated they give the text without its leading
// white space. Empty for an empty or blank text.
QStringList captionUnits(const QString& text);

// Whether captionUnits of the text that units[from, to) of some text make
// are those units (the last one without its trailing white space, when the
// text is trimmed), so a caller can slice instead of cutting again. A false
// answer only means the cut must be made; it is given where a slice starts
// or ends inside a word whose part in the slice holds no ideograph, or where
// a character may join a grapheme cluster with its neighbours.
bool captionUnitsAreSlice(const QStringList& units, qsizetype from, qsizetype to);

// Fills units greedily into rows, then lets a last row of one or two units
// take over the final unit (twice at most) of a row of four or more, so a
// caption does not end on a lonely word. Rows are trimmed and never empty.
QStringList wrapAvoidingOrphan(const QStringList& units, const CaptionFitTest& fits);

// The second half of wrapAvoidingOrphan, for a caller that filled the rows
// (untrimmed, each the units it holds) itself: the orphan repair and the trim.
QStringList avoidOrphan(QStringList rows, const CaptionFitTest& fits);

}  // namespace orvelle
