#pragma once
// Text measurement for caption layout.
//
// Rows are broken by asking how a text lays out in the caption's style: how
// many lines it takes at a given width, and how wide it is on one line. The
// real measure lays text out with the same fonts the overlay paints with, so
// the rows the layout makes are the rows that appear. The fixed-width measure
// gives every grapheme cluster a fixed advance; tests use it to state widths
// exactly.

#include <QFont>
#include <QString>

#include <memory>
#include <optional>

namespace orvelle {

// The style of one caption line, before the ambient text scaling.
struct CaptionTextStyle {
    double pixelSize = 0;     // font size in logical pixels
    int weight = 600;         // CSS-style weight, 100..900
    double lineHeight = 1.0;  // line height as a multiple of the font size

    friend bool operator==(const CaptionTextStyle&, const CaptionTextStyle&) = default;
};

class CaptionMeasure {
public:
    virtual ~CaptionMeasure() = default;
    // The number of lines `text` takes laid out in `style` with lines at most
    // `maxWidth` wide. Line feeds break lines; an empty text has one line.
    virtual int lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const = 0;
    // The same for a text without line feeds that the caller knows is wider
    // than `maxWidth`: a measure may skip asking whether it fits.
    virtual int wrappedLineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const {
        return lineCount(text, style, maxWidth);
    }
    // The width of `text` laid out in `style` with no width limit (its widest
    // line when it holds line feeds).
    virtual double width(const QString& text, const CaptionTextStyle& style) const = 0;
    // width(text, style) for a text the caller took from `context` (a line
    // of the cue being laid out, which may hold line feeds). A measure may
    // lay the context out once and answer for its pieces from that, where
    // doing so gives the very same number.
    virtual double widthWithin(const QString& text, const QString& context,
                               const CaptionTextStyle& style) const {
        Q_UNUSED(context);
        return width(text, style);
    }
    // The advance of a one-line text with its white space, so that the
    // advances of consecutive pieces add up to (nearly) the advance of the
    // whole. Layout uses it to estimate before it measures.
    virtual double advance(const QString& text, const CaptionTextStyle& style) const = 0;
    // advance() when the measure already knows it without laying text out;
    // none otherwise.
    virtual std::optional<double> knownAdvance(QStringView text, const CaptionTextStyle& style) const {
        Q_UNUSED(text);
        Q_UNUSED(style);
        return std::nullopt;
    }
};

// Measures with the toolkit's text layout: `base` gives the family and the
// other font traits, `textScale` scales every font size, `direction` is the
// ambient text direction.
class QtCaptionMeasure final : public CaptionMeasure {
public:
    QtCaptionMeasure(QFont base, Qt::LayoutDirection direction = Qt::LeftToRight, double textScale = 1.0);
    ~QtCaptionMeasure() override;

    int lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const override;
    int wrappedLineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const override;
    double width(const QString& text, const CaptionTextStyle& style) const override;
    double widthWithin(const QString& text, const QString& context,
                       const CaptionTextStyle& style) const override;
    double advance(const QString& text, const CaptionTextStyle& style) const override;
    std::optional<double> knownAdvance(QStringView text, const CaptionTextStyle& style) const override;

    // The font of a caption line in `style`.
    QFont fontFor(const CaptionTextStyle& style) const;

    // Fonts, their metrics and the advances of characters and words are kept
    // across measures on a thread, and so are the widths of whole texts. This
    // drops the widths of texts, so that the next layout measures its rows as
    // a cue seen for the first time would.
    static void forgetTexts();

private:
    int pixelSizeFor(const CaptionTextStyle& style) const;
    static int weightFor(const CaptionTextStyle& style);
    // The lines the toolkit's layout breaks `text` into.
    int laidOutLines(const QString& text, const QFont& font, double maxWidth) const;

    struct Cache;
    struct ShapedParagraph;
    // The width of text[from, to) of `paragraph` read from the paragraph
    // shaped once; none where that could differ from shaping the piece alone.
    std::optional<double> widthInParagraph(const QString& paragraph, qsizetype from, qsizetype to,
                                           const CaptionTextStyle& style) const;
    QFont _base;
    Qt::LayoutDirection _direction;
    double _textScale;
    std::unique_ptr<Cache> _cache;
};

// Every grapheme cluster is `narrowEm` x the font size wide, one that holds
// an ideograph `wideEm` x. Lines break where the Unicode line-breaking rules
// allow (white space at a line's end takes no room) and, for a piece wider
// than a line, between clusters.
class FixedWidthCaptionMeasure final : public CaptionMeasure {
public:
    explicit FixedWidthCaptionMeasure(double narrowEm = 0.5, double wideEm = 1.0);

    int lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const override;
    double width(const QString& text, const CaptionTextStyle& style) const override;
    double advance(const QString& text, const CaptionTextStyle& style) const override;

private:
    double _narrowEm;
    double _wideEm;
};

}  // namespace orvelle
