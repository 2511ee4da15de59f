#include "app/captions/caption_layout.h"

#include "app/captions/caption_breaks.h"
#include "app/captions/caption_screens.h"
#include "app/captions/caption_text.h"
#include "app/captions/caption_units.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <cmath>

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
            }
        }
    }
    double box() const { return _box; }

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
        } else if (_fits[source ? 1 : 0].value(text, false) || width(text, source) <= maxWidth()) {
            // No wider than the line: it cannot wrap.
            lines = 1;
        } else {
            lines = _measure.lineCount(text, style(source), maxWidth());
        }
        cache.insert(text, lines);
        return lines;
    }

    // Whether `text` lays out on one line.
    bool fitsOneLine(const QString& text, bool source) {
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
        const Estimate e = estimate(text, source);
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
        const double w = _measure.width(text, style(source));
        cache.insert(text, w);
        return w;
    }

    QString wrap(const QString& text, bool source, bool balance, const QString& lang) {
        const CaptionFitTest fits = [&](const QString& row) { return fitsOneLine(row, source); };
        const CaptionWidthOf widthOf = [&](const QString& row) { return width(row, source); };
        const CaptionWidthEstimateOf estimateOf = [&](const QString& row) {
            if (knowsWidth(row, source)) {
                return CaptionWidthEstimate{width(row, source), 0};
            }
            const Estimate e = estimate(row, source);
            return CaptionWidthEstimate{e.advance, e.slack};
        };
        QStringList parts = text.split(u'\n');
        for (QString& part : parts) {
            // A part that fits on one line is one row: every greedy step would
            // fit too. Most cues are short, and one measure settles them.
            const QString whole = captionTrim(part);
            if (whole.isEmpty() || fitsWhole(whole, source)) {
                part = whole;
                continue;
            }
            const QStringList units = captionUnits(part);
            QStringList rows = wrapAvoidingOrphan(units, fits);
            if (balance && rows.size() == 2) {
                if (auto pair = balanceTwoRows(units, fits, estimateOf, widthOf, lang)) {
                    rows = QStringList{pair->first, pair->second};
                }
            }
            part = rows.join(u'\n');
        }
        return parts.join(u'\n');
    }

private:
    struct Estimate {
        double advance = 0;
        double slack = 0;
        int pieces = 0;

        bool surelyFits(double maxWidth) const { return advance <= maxWidth - slack; }
    };

    const CaptionTextStyle& style(bool source) const { return _styles[source ? 1 : 0]; }

    // Whether a whole line part fits on one line. Pieces already measured
    // (the pages of a long cue) answer from the estimate; a text seen for the
    // first time is measured whole, which for a short cue is all it takes.
    bool fitsWhole(const QString& text, bool source) {
        if (const auto e = estimate(text, source, false)) {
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

    // The advance of a piece; none when it is not known yet and `measure` is false.
    std::optional<double> pieceAdvance(QStringView piece, bool source, bool measure) {
        if (piece.size() == 1) {
            // Single characters (every ideograph) skip the text key.
            auto& chars = _charAdvances[source ? 1 : 0];
            auto it = chars.constFind(piece.front().unicode());
            if (it != chars.constEnd()) {
                return *it;
            }
            if (!measure) {
                return std::nullopt;
            }
            const double a = _measure.advance(piece.toString(), style(source));
            chars.insert(piece.front().unicode(), a);
            return a;
        }
        auto& cache = _advances[source ? 1 : 0];
        const QString key = piece.toString();
        auto it = cache.constFind(key);
        if (it != cache.constEnd()) {
            return *it;
        }
        if (!measure) {
            return std::nullopt;
        }
        const double a = _measure.advance(key, style(source));
        cache.insert(key, a);
        return a;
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
        // The average piece stands in for the font's size when the measure
        // scales text.
        const double em = e.pieces > 0 ? std::max(style(source).pixelSize, e.advance / e.pieces) : 0.0;
        e.slack = kEstimateSlackPixels + kEstimateSlackEmPerBoundary * em * std::max(0, e.pieces - 1);
        return e;
    }

    const CaptionMeasure& _measure;
    double _fontPixels;
    CaptionTextStyle _styles[2];
    double _box = 0;
    QHash<QString, int> _counts[2];
    QHash<QString, bool> _fits[2];
    QHash<QString, double> _widths[2];
    QHash<QString, double> _advances[2];
    QHash<char16_t, double> _charAdvances[2];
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

    const QString mainLanguage = style.mode == SubtitleMode::source ? sourceLanguage : targetLanguage;
    auto languageOf = [&](const CaptionLine& line) { return line.source ? sourceLanguage : mainLanguage; };

    CaptionLayout layout;
    if (style.mode == SubtitleMode::bilingual) {
        int total = 0;
        for (const CaptionLine& line : lines) {
            total += m.count(line.text, line.source);
        }
        // Two lines that need more than three rows get a wider box.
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
    std::optional<std::vector<Cue>> screens;
    try {
        screens = captionScreens(cue, mainLanguage, countRows, lines.front().text);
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
