#include "app/captions/caption_measure.h"

#include "app/captions/caption_text.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <vector>

namespace orvelle {

using namespace captions;

namespace {

QList<QStringView> paragraphs(const QString& text) {
    return QStringView(text).split(u'\n');
}

}  // namespace

// ---- QtCaptionMeasure

struct QtCaptionMeasure::Cache {
    struct Entry {
        CaptionTextStyle style;
        QFont font;
        QFontMetricsF metrics;
    };
    // A handful of styles per measure (the translation and the source line).
    std::vector<Entry> entries;

    const Entry& entryFor(const QtCaptionMeasure& owner, const CaptionTextStyle& style) {
        for (const Entry& e : entries) {
            if (e.style == style) {
                return e;
            }
        }
        QFont font = owner.fontFor(style);
        entries.push_back({style, font, QFontMetricsF(font)});
        return entries.back();
    }
};

QtCaptionMeasure::QtCaptionMeasure(QFont base, Qt::LayoutDirection direction, double textScale)
    : _base(std::move(base)), _direction(direction), _textScale(textScale), _cache(std::make_unique<Cache>()) {}

QtCaptionMeasure::~QtCaptionMeasure() = default;

QFont QtCaptionMeasure::fontFor(const CaptionTextStyle& style) const {
    QFont font = _base;
    font.setPixelSize(std::max(1, qRound(style.pixelSize * _textScale)));
    font.setWeight(QFont::Weight(std::clamp(style.weight, 1, 1000)));
    return font;
}

int QtCaptionMeasure::lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const {
    const Cache::Entry* it = &_cache->entryFor(*this, style);
    const QFontMetricsF& fm = it->metrics;
    int lines = 0;
    for (QStringView part : paragraphs(text)) {
        // A text no wider than the line cannot wrap; only wider ones need the
        // full layout (trailing white space, which takes no room at a line's
        // end, is left to the layout too).
        if (part.isEmpty() || fm.horizontalAdvance(part.toString()) <= maxWidth) {
            ++lines;
            continue;
        }
        QTextLayout layout(part.toString(), it->font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(_direction);
        layout.setTextOption(option);
        layout.setCacheEnabled(false);
        layout.beginLayout();
        int count = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(maxWidth);
            ++count;
        }
        layout.endLayout();
        lines += std::max(1, count);
    }
    return std::max(1, lines);
}

double QtCaptionMeasure::width(const QString& text, const CaptionTextStyle& style) const {
    const Cache::Entry* it = &_cache->entryFor(*this, style);
    double widest = 0;
    for (QStringView part : paragraphs(text)) {
        widest = std::max(widest, it->metrics.horizontalAdvance(part.toString()));
    }
    return widest;
}

double QtCaptionMeasure::advance(const QString& text, const CaptionTextStyle& style) const {
    const QFontMetricsF& fm = _cache->entryFor(*this, style).metrics;
    // One character needs no shaping: its glyph's advance is the answer.
    if (text.size() == 1 && !text.front().isMark() && !text.front().isSurrogate()) {
        return fm.horizontalAdvance(text.front());
    }
    return fm.horizontalAdvance(text);
}

// ---- FixedWidthCaptionMeasure

FixedWidthCaptionMeasure::FixedWidthCaptionMeasure(double narrowEm, double wideEm)
    : _narrowEm(narrowEm), _wideEm(wideEm) {}

namespace {

struct Cluster {
    double width;
    bool space;
};

std::vector<Cluster> clustersOf(QStringView text, double narrow, double wide) {
    std::vector<Cluster> out;
    const QString s = text.toString();
    int start = 0;
    for (int end : graphemeEnds(s)) {
        const QStringView c = QStringView(s).mid(start, end - start);
        out.push_back({hasIdeograph(c) ? wide : narrow, isCaptionBlank(c)});
        start = end;
    }
    return out;
}

}  // namespace

int FixedWidthCaptionMeasure::lineCount(const QString& text, const CaptionTextStyle& style,
                                        double maxWidth) const {
    const double narrow = _narrowEm * style.pixelSize;
    const double wide = _wideEm * style.pixelSize;
    int lines = 0;
    for (QStringView partView : paragraphs(text)) {
        const QString part = partView.toString();
        ++lines;
        if (part.isEmpty()) {
            continue;
        }
        // Pieces between line-break opportunities, each with its clusters.
        std::vector<int> breaks;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, part);
        for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
            breaks.push_back(int(pos));
        }
        double line = 0;  // width used on the current line, inner white space included
        bool empty = true;
        int from = 0;
        for (int to : breaks) {
            if (to <= from) {
                continue;
            }
            const std::vector<Cluster> clusters = clustersOf(QStringView(part).mid(from, to - from), narrow, wide);
            from = to;
            double content = 0;  // the piece without its trailing white space
            double full = 0;
            for (const Cluster& c : clusters) {
                full += c.width;
                if (!c.space) {
                    content = full;
                }
            }
            if (!empty && line + content <= maxWidth) {
                line += full;
                continue;
            }
            if (!empty) {
                ++lines;
                line = 0;
                empty = true;
            }
            if (content <= maxWidth) {
                line = full;
                empty = false;
                continue;
            }
            // Wider than a line: broken between clusters.
            for (const Cluster& c : clusters) {
                if (c.space || empty || line + c.width <= maxWidth) {
                    line += c.width;
                } else {
                    ++lines;
                    line = c.width;
                }
                empty = false;
            }
        }
    }
    return std::max(1, lines);
}

double FixedWidthCaptionMeasure::width(const QString& text, const CaptionTextStyle& style) const {
    const double narrow = _narrowEm * style.pixelSize;
    const double wide = _wideEm * style.pixelSize;
    double widest = 0;
    for (QStringView part : paragraphs(text)) {
        double full = 0;
        double content = 0;
        for (const Cluster& c : clustersOf(part, narrow, wide)) {
            full += c.width;
            if (!c.space) {
                content = full;
            }
        }
        widest = std::max(widest, content);
    }
    return widest;
}

double FixedWidthCaptionMeasure::advance(const QString& text, const CaptionTextStyle& style) const {
    double full = 0;
    for (const Cluster& c : clustersOf(text, _narrowEm * style.pixelSize, _wideEm * style.pixelSize)) {
        full += c.width;
    }
    return full;
}

}  // namespace orvelle
