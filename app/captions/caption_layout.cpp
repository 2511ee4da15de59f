#include "app/captions/caption_layout.h"

#include "app/captions/caption_breaks.h"
#include "app/captions/caption_screens.h"
#include "app/captions/caption_text.h"
#include "app/captions/caption_units.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace orvelle {

using namespace captions;

namespace {

constexpr double kWideBilingualShare = 0.9;

double boxWidth(double percent, double available) {
    if (!std::isfinite(available) || !std::isfinite(percent)) {
        return 0;
    }
    const double limit = std::max(0.0, available - kCaptionSideMargin);
    return std::clamp(percent * available / 100, 0.0, limit);
}

// How far the sum of the advances of a row's pieces may stray from the
// advance of the whole row: kerning and contextual forms across a piece
// boundary. Generous; estimates inside the band are measured exactly.
constexpr double kEstimateSlackPixels = 1.0;
constexpr double kEstimateSlackEmPerBoundary = 0.02;

// Measures for one layout call. Long cues ask the same rows and pages many
// times over (greedy wrap, orphan repair, balance, paging), so answers are
// kept for the call; nothing outlives it.
//
// Laying text out is what costs. Most fit questions are far from the edge,
// so they are answered from an estimate, the sum of the advances of the
// row's words (white space included) and ideographs, each measured once; only
// a row whose estimate is near the available width is laid out for real.
class LayoutMeasure {
    // A row's width estimated from its pieces' advances, and how far the
    // row's real width may stray from it.
    struct Estimate {
        double advance = 0;
        double slack = 0;
        int pieces = 0;

        bool surelyFits(double maxWidth) const { return advance <= maxWidth - slack; }
    };

public:
    LayoutMeasure(const CaptionMeasure& measure, const CaptionStyle& style, double fontPixels)
        : _measure(measure)
        , _fontPixels(fontPixels)
        , _styles{captionTextStyle(style, fontPixels, false), captionTextStyle(style, fontPixels, true)} {}

    void setBox(double box) {
        if (box != _box) {
            _box = box;
            for (int i = 0; i < 2; ++i) {
                _counts[i].clear();
                _fits[i].clear();
                _wrapped[i].clear();
            }
        }
    }
    double box() const { return _box; }

    // The line of the cue that the rows measured in this style come from.
    void setContext(const QString& line, bool source) { _context[source ? 1 : 0] = line; }

    double maxWidth() const { return std::max(1.0, _box - 2 * kCaptionPaddingEm * _fontPixels); }

    // The number of lines of `text` at the box's text width.
    int count(const QString& text, bool source) {
        auto& cache = _counts[source ? 1 : 0];
        auto it = cache.constFind(text);
        if (it != cache.constEnd()) {
            return *it;
        }
        int lines = 0;
        if (text.contains(u'\n')) {
            // Line feeds end lines: each part lays out on its own.
            for (const QString& part : text.split(u'\n')) {
                lines += count(part, source);
            }
        } else if (_fits[source ? 1 : 0].value(text, false) || surelyFits(text, source)) {
            // No wider than the line: it cannot wrap. A text whose estimate
            // fits with its slack to spare needs no layout (most units and
            // short rows asked on their own).
            lines = 1;
        } else if (surelyWider(text, source)) {
            // A paragraph that surely wraps is laid out, not measured first.
            lines = _measure.wrappedLineCount(text, style(source), maxWidth());
        } else if (width(text, source) <= maxWidth()) {
            lines = 1;
        } else {
            lines = _measure.lineCount(text, style(source), maxWidth());
        }
        cache.insert(text, lines);
        return lines;
    }

    // At most count(text, source), without laying the text out: a part
    // between line feeds takes a line, and at least two when it is, trimmed,
    // surely wider than the line (its content cannot share one line; it holds
    // more than one piece, so more than one grapheme cluster).
    int leastCount(const QString& text, bool source) {
        int lines = 0;
        for (QStringView part : QStringView(text).split(u'\n')) {
            const QString trimmed = captionTrim(part);
            lines += !trimmed.isEmpty() && surelyWider(trimmed, source) ? 2 : 1;
        }
        return lines;
    }

    // Whether `text` lays out on one line. A caller that has summed the
    // text's estimate from its pieces already hands it in as `known`.
    bool fitsOneLine(const QString& text, bool source, const std::optional<Estimate>& known = std::nullopt) {
        if (text.isEmpty() || text.contains(u'\n') || isCaptionSpace(text.back().unicode()) ||
            isCaptionSpace(text.front().unicode())) {
            return count(text, source) <= 1;
        }
        auto& cache = _fits[source ? 1 : 0];
        auto it = cache.constFind(text);
        if (it != cache.constEnd()) {
            return *it;
        }
        if (knowsWidth(text, source) && width(text, source) <= maxWidth()) {
            return true;
        }
        const Estimate e = known ? *known : estimate(text, source);
        bool fits;
        if (e.surelyFits(maxWidth())) {
            fits = true;
        } else if (e.advance > maxWidth() + e.slack && e.pieces > 1) {
            fits = false;
        } else if (width(text, source) <= maxWidth()) {
            fits = true;
        } else {
            // Wider than the line: the layout breaks it, unless it is a single
            // grapheme cluster, which stays on its line whatever its width.
            fits = e.pieces == 1 && graphemeEnds(text).size() == 1;
        }
        cache.insert(text, fits);
        return fits;
    }

    double width(const QString& text, bool source) {
        auto& cache = _widths[source ? 1 : 0];
        auto it = cache.constFind(text);
        if (it != cache.constEnd()) {
            return *it;
        }
        const double w = _measure.widthWithin(text, _context[source ? 1 : 0], style(source));
        cache.insert(text, w);
        return w;
    }

    QString wrap(const QString& text, bool source, bool balance, const QString& lang) {
        QStringList parts = text.split(u'\n');
        for (QString& part : parts) {
            // A part that fits on one line is one row: every greedy step would
            // fit too. Most cues are short, and one measure settles them.
            const QString whole = captionTrim(part);
            if (whole.isEmpty() || fitsWhole(whole, source)) {
                part = whole;
                continue;
            }
            // A line's text is wrapped to count its rows and again to show it.
            auto kept = _wrapped[source ? 1 : 0].constFind(part);
            if (kept == _wrapped[source ? 1 : 0].constEnd()) {
                const QStringList units = captionUnits(part);
                const UnitText t = unitText(part, units);
                kept = _wrapped[source ? 1 : 0].insert(
                    part, {units,
                           finishRows(t, units,
                                      fill(t, 0, units.size(), source, std::numeric_limits<int>::max()).first,
                                      source)});
            }
            const QStringList units = kept->first;
            QStringList rows = kept->second;
            if (balance && rows.size() == 2) {
                const UnitText t = unitText(part, units);
                if (auto pair = balanceTwoRows(units, rangeMeasure(t, source), lang)) {
                    rows = QStringList{pair->first, pair->second};
                }
            }
            part = rows.join(u'\n');
        }
        return parts.join(u'\n');
    }

    // Whether `text` wraps into at most two rows: the answer of
    // count(wrap(text)) < 3, without filling the rows of a text that needs a
    // third one.
    bool fitsTwoRows(const QString& text, bool source) {
        if (text.contains(u'\n')) {
            return count(wrap(text, source, false, QString()), source) < 3;
        }
        const QString whole = captionTrim(text);
        if (whole.isEmpty() || fitsWhole(whole, source)) {
            return count(whole, source) < 3;
        }
        const std::optional<QStringList> rows = fillRows(text, captionUnits(text), source, 2);
        return rows && rowsFitTwo(*rows, source);
    }

    // The same for the page made of units[from, to) of the cue's text
    // (trimmed: `page`). Where the page's units are a slice of them, its rows
    // are the greedy fill from its first unit cut at its end, and the fill
    // from each first unit is made once.
    bool fitsTwoRows(const QStringList& units, int from, int to, const QString& page, bool source) {
        if (units.isEmpty() || page.contains(u'\n') || !captionUnitsAreSlice(units, from, to)) {
            return fitsTwoRows(page, source);
        }
        if (page.isEmpty()) {
            return count(page, source) < 3;
        }
        PageFills& pages = _pages[source ? 1 : 0];
        if (pages.units.constData() != units.constData() || pages.units.size() != units.size()) {
            QString text = joinUnits(units, 0, units.size());
            text = captionTrimEnd(text);
            pages = PageFills{units, unitText(text, units), {}};
        }
        // Most pages are rows long: their estimate, from pieces measured once
        // for the cue, settles that they do not fit on one line.
        // Its pieces are measured by now, so the estimate is the one
        // fitsWhole would make of the page's text.
        const Estimate e = rangeEstimate(pages.text, from, to, source);
        const bool surelyWider = e.advance > maxWidth() + e.slack && e.pieces > 1;
        if (!surelyWider && (e.surelyFits(maxWidth()) || width(page, source) <= maxWidth())) {
            return count(page, source) < 3;
        }
        auto it = pages.fills.find(from);
        if (it == pages.fills.end()) {
            it = pages.fills.insert(from, fill(pages.text, from, units.size(), source, 2));
        }
        if (it->second < to) {
            return false;
        }
        std::vector<Row> rows;
        for (Row row : it->first) {
            if (row.first >= to) {
                break;
            }
            if (row.last >= to) {
                row.last = to - 1;
                row.asked = row.last > row.first;
            }
            rows.push_back(row);
        }
        return rowsFitTwo(finishRows(pages.text, units, std::move(rows), source), source);
    }

private:
    // count(rows.join(u'\n')) < 3, counting each row as that would, without
    // joining the rows into a text and keeping its count.
    bool rowsFitTwo(const QStringList& rows, bool source) {
        int lines = rows.isEmpty() ? 1 : 0;
        for (const QString& row : rows) {
            lines += count(row, source);
        }
        return lines < 3;
    }

    Estimate estimateOf(double advance, int pieces, bool source) const {
        // The average piece stands in for the font's size when the measure
        // scales text.
        const double em = pieces > 0 ? std::max(style(source).pixelSize, advance / pieces) : 0.0;
        return {advance, kEstimateSlackPixels + kEstimateSlackEmPerBoundary * em * std::max(0, pieces - 1),
                pieces};
    }

    struct Row {
        qsizetype first;  // unit index
        qsizetype last;
        bool asked;  // its trimmed text was asked last and fits
    };

    // A text with its units: where each starts and where estimate() cuts
    // pieces (a piece ends before an ideograph and after white space followed
    // by other text).
    struct UnitText {
        QString text;
        std::vector<qsizetype> offsets;  // of each unit, and the text's end
        std::vector<qsizetype> cuts;
        // The advance of the piece ending at each cut (and at the end) once
        // asked; negative before.
        mutable std::vector<double> pieces;

        QString row(const Row& row) const {
            return text.mid(offsets[row.first], offsets[row.last + 1] - offsets[row.first]);
        }
    };

    // `part` and its units, which rejoin it without its leading white space
    // (the last may keep trailing white space the part lacks).
    static UnitText unitText(const QString& part, const QStringList& units) {
        UnitText t{part, std::vector<qsizetype>(units.size() + 1), {}, {}};
        const qsizetype n = part.size();
        bool inSpace = false;
        for (qsizetype i = 0; i < n;) {
            const char16_t c = part[i].unicode();
            char32_t cp = c;
            qsizetype len = 1;
            if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(part[i + 1].unicode())) {
                cp = QChar::surrogateToUcs4(c, part[i + 1].unicode());
                len = 2;
            }
            const bool space = isCaptionSpace(c);
            if (i > 0 && ((inSpace && !space) || isIdeographChar(cp))) {
                t.cuts.push_back(i);
            }
            inSpace = space;
            i += len;
        }
        qsizetype total = 0;
        for (const QString& unit : units) {
            total += unit.size();
        }
        t.offsets[0] = std::max<qsizetype>(0, n - total);
        for (qsizetype k = 0; k < units.size(); ++k) {
            t.offsets[k + 1] = std::min(n, t.offsets[k] + units[k].size());
        }
        return t;
    }

    // The greedy fill of units [from, to) of `t` into rows, as
    // wrapAvoidingOrphan fills them with fitsOneLine. The fill asks whether a
    // row grown by one unit still fits; the row's estimate is carried along as
    // it grows rather than summed again for every unit, and only a row the
    // estimate leaves in doubt is built as text and asked. The estimate is
    // the one estimate() makes of the row's text (same pieces, added in the
    // same order), so every answer is the one fitsOneLine gives. Stops where
    // row `maxRows` + 1 would start, and gives that unit (else `to`).
    std::pair<std::vector<Row>, qsizetype> fill(const UnitText& t, qsizetype from, qsizetype to, bool source,
                                                int maxRows) {
        const QString& part = t.text;
        std::vector<Row> rows;
        double sum = 0;  // advances of the row's closed pieces, in order
        int pieces = 0;
        qsizetype pieceStart = 0;  // where the row's open piece starts
        std::size_t nextCut = 0;   // the first cut after it
        auto grows = [&](qsizetype unit) {
            const qsizetype start = t.offsets[rows.back().first];
            qsizetype end = t.offsets[unit + 1];
            while (end > start && isCaptionSpace(part[end - 1].unicode())) {
                --end;
            }
            while (nextCut < t.cuts.size() && t.cuts[nextCut] < end) {
                sum += *pieceAdvance(QStringView(part).mid(pieceStart, t.cuts[nextCut] - pieceStart), source,
                                     true);
                ++pieces;
                pieceStart = t.cuts[nextCut++];
            }
            const double advance =
                sum + *pieceAdvance(QStringView(part).mid(pieceStart, end - pieceStart), source, true);
            const Estimate e = estimateOf(advance, pieces + 1, source);
            if (e.surelyFits(maxWidth())) {
                return true;
            }
            return fitsOneLine(part.mid(start, end - start), source, e);
        };
        for (qsizetype unit = from; unit < to; ++unit) {
            if (!rows.empty() && grows(unit)) {
                rows.back().last = unit;
                rows.back().asked = true;
                continue;
            }
            if (int(rows.size()) == maxRows) {
                return {std::move(rows), unit};
            }
            rows.push_back({unit, unit, false});
            sum = 0;
            pieces = 0;
            pieceStart = t.offsets[unit];
            nextCut = std::upper_bound(t.cuts.begin(), t.cuts.end(), pieceStart) - t.cuts.begin();
        }
        return {std::move(rows), to};
    }

    // The estimate estimate() makes of the trimmed row of units [from, to)
    // of `t`, without the row's text: the pieces of the row are those of the
    // text between its ends, and whole pieces are measured once.
    Estimate rangeEstimate(const UnitText& t, qsizetype from, qsizetype to, bool source) {
        const QString& text = t.text;
        const qsizetype start = t.offsets[from];
        qsizetype end = t.offsets[to];
        while (end > start && isCaptionSpace(text[end - 1].unicode())) {
            --end;
        }
        // Piece boundaries: the text's start, its cuts and its end.
        auto boundary = [&](qsizetype at) {
            return at == 0 || at == text.size() || std::binary_search(t.cuts.begin(), t.cuts.end(), at);
        };
        auto whole = [&](std::size_t cutIndex, qsizetype pieceStart, qsizetype pieceEnd) {
            // The piece ending at cut `cutIndex` (or at the text's end).
            auto& kept = t.pieces;
            if (kept.size() <= cutIndex) {
                kept.resize(t.cuts.size() + 1, -1);
            }
            double& a = kept[cutIndex];
            if (a < 0) {
                a = *pieceAdvance(QStringView(text).mid(pieceStart, pieceEnd - pieceStart), source, true);
            }
            return a;
        };
        double advance = 0;
        int pieces = 0;
        qsizetype pieceStart = start;
        bool wholeStart = boundary(start);
        auto next = std::upper_bound(t.cuts.begin(), t.cuts.end(), start);
        while (next != t.cuts.end() && *next < end) {
            const std::size_t index = next - t.cuts.begin();
            advance += wholeStart ? whole(index, pieceStart, *next)
                                  : *pieceAdvance(QStringView(text).mid(pieceStart, *next - pieceStart),
                                                  source, true);
            ++pieces;
            pieceStart = *next++;
            wholeStart = true;
        }
        const bool wholeEnd = wholeStart && boundary(end);
        advance += wholeEnd
                       ? whole(next - t.cuts.begin(), pieceStart, end)
                       : *pieceAdvance(QStringView(text).mid(pieceStart, end - pieceStart), source, true);
        ++pieces;
        return estimateOf(advance, pieces, source);
    }

    // Questions about rows of `t` by their units, answered from estimates
    // where they settle them; fitsOneLine and width are asked otherwise.
    CaptionRangeMeasure rangeMeasure(const UnitText& t, bool source) {
        auto row = [this, &t](int from, int to) {
            return captionTrim(QStringView(t.text).mid(t.offsets[from], t.offsets[to] - t.offsets[from]));
        };
        return CaptionRangeMeasure{
            [this, &t, source, row](int from, int to) {
                const Estimate e = rangeEstimate(t, from, to, source);
                if (e.surelyFits(maxWidth())) {
                    return true;
                }
                if (e.advance > maxWidth() + e.slack && e.pieces > 1) {
                    return false;
                }
                return fitsOneLine(row(from, to), source);
            },
            [this, &t, source](int from, int to) {
                const Estimate e = rangeEstimate(t, from, to, source);
                return CaptionWidthEstimate{e.advance, e.slack};
            },
            [this, source, row](int from, int to) { return width(row(from, to), source); },
        };
    }

    // The rows wrapAvoidingOrphan(units, fitsOneLine) makes of `part` (no
    // line feeds; `units` are its units), or none when the greedy fill needs
    // more than `maxRows` rows.
    std::optional<QStringList> fillRows(const QString& part, const QStringList& units, bool source,
                                        int maxRows) {
        const UnitText t = unitText(part, units);
        auto [rows, end] = fill(t, 0, units.size(), source, maxRows);
        if (end < units.size()) {
            return std::nullopt;
        }
        return finishRows(t, units, std::move(rows), source);
    }

    // The filled rows of `t` (its units `units`) after the orphan repair, trimmed.
    QStringList finishRows(const UnitText& t, const QStringList& units, std::vector<Row> rows, bool source) {
        const QString& part = t.text;
        const auto& offsets = t.offsets;
        auto rowText = [&](const Row& row) { return t.row(row); };
        QStringList trimmed;
        for (const Row& row : rows) {
            trimmed.append(captionTrim(rowText(row)));
            if (row.asked) {
                // What fitsOneLine keeps for a text it was asked about.
                _fits[source ? 1 : 0].insert(trimmed.back(), true);
            }
        }
        const CaptionFitTest fits = [&](const QString& row) { return fitsOneLine(row, source); };
        // avoidOrphan on unit indices: the units of a row are the slice it
        // holds wherever captionUnitsAreSlice says so; elsewhere it cuts.
        QStringList out;
        bool sliced = true;
        while (rows.size() >= 2) {
            Row& last = rows.back();
            Row& before = rows[rows.size() - 2];
            if (!captionUnitsAreSlice(units, last.first, last.last + 1) ||
                !captionUnitsAreSlice(units, before.first, before.last + 1)) {
                sliced = false;
                break;
            }
            if (last.last - last.first + 1 >= 3 || before.last - before.first + 1 <= 3) {
                break;
            }
            const QString moved =
                part.mid(offsets[before.last], offsets[last.last + 1] - offsets[before.last]);
            if (!fits(captionTrim(moved))) {
                break;
            }
            --before.last;
            --last.first;
        }
        if (sliced) {
            for (const Row& row : rows) {
                out.append(captionTrim(rowText(row)));
            }
        } else {
            QStringList filled;
            for (const Row& row : rows) {
                filled.append(rowText(row));
            }
            out = avoidOrphan(std::move(filled), fits);
        }
        for (qsizetype k = 0; k < out.size() && k < trimmed.size(); ++k) {
            if (out[k] != trimmed[k]) {
                // A row the repair shortened was asked while it was filled.
                fitsOneLine(out[k], source);
            }
        }
        return out;
    }

    const CaptionTextStyle& style(bool source) const { return _styles[source ? 1 : 0]; }

    // Whether a whole line part fits on one line. Pieces already measured
    // (the pages of a long cue, the words and characters of earlier cues)
    // answer from the estimate; a text with a piece not seen yet is measured
    // whole, which for a short cue is all it takes. A
    // text with more characters than half-em ones fill a line surely wraps:
    // its pieces are measured, as its rows need them anyway.
    bool fitsWhole(const QString& text, bool source) {
        const bool longText = text.size() * 0.5 * style(source).pixelSize > maxWidth();
        if (const auto e = estimate(text, source, longText)) {
            if (e->surelyFits(maxWidth())) {
                return true;
            }
            if (e->advance > maxWidth() + e->slack && e->pieces > 1) {
                return false;
            }
        }
        return width(text, source) <= maxWidth();
    }
    bool knowsWidth(const QString& text, bool source) const { return _widths[source ? 1 : 0].contains(text); }

    // Whether `text`'s estimate fits the line whatever the slack.
    bool surelyFits(const QString& text, bool source) {
        return !knowsWidth(text, source) && estimate(text, source).surelyFits(maxWidth());
    }

    // Whether `text` is wider than the line by more than its estimate's
    // slack: a paragraph that wraps needs no measure of its whole width.
    bool surelyWider(const QString& text, bool source) {
        if (knowsWidth(text, source)) {
            return false;
        }
        const Estimate e = estimate(text, source);
        return e.advance > maxWidth() + e.slack && e.pieces > 1;
    }

    // The advance of a piece; none when it is not known yet and `measure` is
    // false. The measure keeps what it was asked, across layouts.
    std::optional<double> pieceAdvance(QStringView piece, bool source, bool measure) {
        if (std::optional<double> a = _measure.knownAdvance(piece, style(source))) {
            return a;
        }
        if (!measure) {
            return std::nullopt;
        }
        return _measure.advance(piece.toString(), style(source));
    }

    // Pieces: words with the white space after them, cut before every
    // ideograph (never between a character and the marks that follow it).
    Estimate estimate(const QString& text, bool source) {
        auto& cache = _estimates[source ? 1 : 0];
        auto it = cache.constFind(text);
        if (it != cache.constEnd()) {
            return *it;
        }
        const Estimate e = *estimate(text, source, true);
        cache.insert(text, e);
        return e;
    }

    // Without `measure`, none unless every piece is known already.
    std::optional<Estimate> estimate(const QString& text, bool source, bool measure) {
        Estimate e;
        const qsizetype n = text.size();
        qsizetype start = 0;
        bool inSpace = false;
        for (qsizetype i = 0; i < n;) {
            const char16_t c = text[i].unicode();
            char32_t cp = c;
            qsizetype len = 1;
            if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
                cp = QChar::surrogateToUcs4(c, text[i + 1].unicode());
                len = 2;
            }
            const bool space = isCaptionSpace(c);
            const bool cut = i > start && ((inSpace && !space) || isIdeographChar(cp));
            if (cut) {
                const auto a = pieceAdvance(QStringView(text).mid(start, i - start), source, measure);
                if (!a) {
                    return std::nullopt;
                }
                e.advance += *a;
                ++e.pieces;
                start = i;
            }
            inSpace = space;
            i += len;
        }
        if (n > start) {
            const auto a = pieceAdvance(QStringView(text).mid(start), source, measure);
            if (!a) {
                return std::nullopt;
            }
            e.advance += *a;
            ++e.pieces;
        }
        return estimateOf(e.advance, e.pieces, source);
    }

    // The cue's text paged into screens, with the greedy fill (two rows and
    // where a third would start) from each first unit a page was asked with.
    struct PageFills {
        QStringList units;  // kept, so that their address identifies them
        UnitText text;
        QHash<qsizetype, std::pair<std::vector<Row>, qsizetype>> fills;
    };
    PageFills _pages[2];

    const CaptionMeasure& _measure;
    double _fontPixels;
    CaptionTextStyle _styles[2];
    double _box = 0;
    QString _context[2];
    QHash<QString, int> _counts[2];
    QHash<QString, std::pair<QStringList, QStringList>> _wrapped[2];  // a part's units and greedy rows
    QHash<QString, bool> _fits[2];
    QHash<QString, double> _widths[2];
    QHash<QString, Estimate> _estimates[2];
};

}  // namespace

CaptionTextStyle captionTextStyle(const CaptionStyle& style, double fontPixels, bool source) {
    CaptionTextStyle text;
    text.pixelSize = source ? fontPixels * style.sourceScale / 100 : fontPixels;
    text.weight = source ? 500 : 600;
    text.lineHeight = captionLineHeight(style.lineSpacing);
    return text;
}

std::vector<CaptionLine> CaptionLayout::at(double time) const {
    if (!screens) {
        return lines;
    }
    if (screens->empty()) {
        return {};
    }
    for (const Cue& screen : *screens) {
        if (screen.end > time) {
            return {{false, screen.text}};
        }
    }
    return {{false, screens->back().text}};
}

CaptionLayout layoutCaption(const Cue& cue, const CaptionStyle& style, const CaptionMeasure& measure,
                            const QString& sourceLanguage, double available, double fontPixels,
                            const QString& targetLanguage) {
    std::vector<CaptionLine> lines = captionLines(cue.text, cue.sourceText, style.mode);
    LayoutMeasure m(measure, style, fontPixels);
    m.setBox(boxWidth(style.width, available));
    for (const CaptionLine& line : lines) {
        m.setContext(line.text, line.source);
    }

    const QString mainLanguage = style.mode == SubtitleMode::source ? sourceLanguage : targetLanguage;
    auto languageOf = [&](const CaptionLine& line) { return line.source ? sourceLanguage : mainLanguage; };

    CaptionLayout layout;
    if (style.mode == SubtitleMode::bilingual) {
        // Two lines that need more than three rows get a wider box. Lines that
        // surely wrap settle it without being laid out.
        int least = 0;
        for (const CaptionLine& line : lines) {
            least += m.leastCount(line.text, line.source);
        }
        int total = least;
        if (least <= 3) {
            total = 0;
            for (const CaptionLine& line : lines) {
                total += m.count(line.text, line.source);
            }
        }
        if (total > 3) {
            m.setBox(boxWidth(kWideBilingualShare * 100, available));
        }
        for (CaptionLine& line : lines) {
            line.text = m.wrap(line.text, line.source, true, languageOf(line));
        }
        layout.width = m.box();
        layout.lines = std::move(lines);
        return layout;
    }

    const CaptionRowCount countRows = [&](const QString& t) {
        return m.count(m.wrap(t, false, false, QString()), false);
    };
    const CaptionPageFit fitsTwoRows = [&](const QStringList& units, int from, int to, const QString& page) {
        return m.fitsTwoRows(units, from, to, page, false);
    };
    std::optional<std::vector<Cue>> screens;
    try {
        screens = captionScreens(cue, mainLanguage, countRows, fitsTwoRows, lines.front().text);
    } catch (const CaptionGeometryError& error) {
        // A text layout keeps every grapheme cluster on one line, so this
        // needs a measure that disagrees with itself; show the cue whole.
        qWarning() << "caption layout:" << error.what();
        screens.reset();
    }
    for (CaptionLine& line : lines) {
        line.text = m.wrap(line.text, line.source, true, languageOf(line));
    }
    if (screens) {
        for (Cue& screen : *screens) {
            screen.text = m.wrap(screen.text, false, true, mainLanguage);
        }
    }
    layout.width = m.box();
    layout.lines = std::move(lines);
    layout.screens = std::move(screens);
    return layout;
}

CaptionLayout layoutCaption(const Cue& cue, const CaptionStyle& style, Qt::LayoutDirection direction,
                            const QFont& baseFont, double textScale, const QString& sourceLanguage,
                            double available, double fontPixels, const QString& targetLanguage) {
    const QtCaptionMeasure measure(baseFont, direction, textScale);
    return layoutCaption(cue, style, measure, sourceLanguage, available, fontPixels, targetLanguage);
}

}  // namespace orvelle
