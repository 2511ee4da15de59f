#include "app/captions/caption_measure.h"

#include "app/captions/caption_text.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvelle {

using namespace captions;

namespace {

QList<QStringView> paragraphs(const QString& text) {
    return QStringView(text).split(u'\n');
}

}  // namespace

// ---- QtCaptionMeasure

namespace {

// What one caption font answers, kept across layouts: making the font and
// its metrics means font database lookups, the advances of single
// characters and words (the pieces layout estimates rows from) recur from
// cue to cue, and a cue laid out again (the window resized, the box dragged)
// asks the widths of the same candidate rows. Every answer is what the
// metrics give when asked afresh.
using TextAdvances = std::unordered_map<QString, double, TextViewHash, TextViewEqual>;

struct FontShelfEntry {
    QFont base;  // the measure's font before the size and weight of the style
    int pixelSize;
    int weight;
    QFont font;
    QFontMetricsF metrics;
    QHash<char16_t, double> charAdvances;
    TextAdvances advances;
    QHash<QString, double> widths;
    // Shaped advances of single code points, and whether two code points
    // shaped together advance exactly as far as shaped apart (no kerning,
    // ligature or other contextual form between them).
    QHash<char32_t, double> shapedChars;
    QHash<quint64, bool> pairsApart;
};

class FontShelf {
public:
    // The entry of `base` at `pixelSize` and `weight`; `make` gives that font.
    // Sizes and weights are compared first: comparing fonts compares their
    // families by name, and a layout asks for its fonts on every call.
    template <typename MakeFont>
    std::shared_ptr<FontShelfEntry> entryFor(const QFont& base, int pixelSize, int weight, MakeFont make) {
        watchFontDatabase();
        if (_generation != generation()) {
            _entries.clear();
            _generation = generation();
        }
        for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
            const FontShelfEntry& e = **it;
            if (e.pixelSize == pixelSize && e.weight == weight && e.base == base) {
                // The most recently used stay at the back.
                std::rotate(it.base() - 1, it.base(), _entries.end());
                return _entries.back();
            }
        }
        if (_entries.size() >= kMaxFonts) {
            _entries.erase(_entries.begin());
        }
        const QFont font = make();
        _entries.push_back(std::make_shared<FontShelfEntry>(
            FontShelfEntry{base, pixelSize, weight, font, QFontMetricsF(font), {}, {}, {}, {}, {}}));
        return _entries.back();
    }

    void forgetTexts() {
        for (const auto& e : _entries) {
            e->widths.clear();
        }
    }

private:
    // The caption's two styles at the sizes in use, with room for a user
    // trying sizes one after another; the least recently used goes first.
    static constexpr std::size_t kMaxFonts = 64;

    // Fonts added or removed change what a family resolves to: what was
    // kept is dropped.
    static std::atomic<int>& generation() {
        static std::atomic<int> value{0};
        return value;
    }
    static void watchFontDatabase() {
        static std::once_flag once;
        if (qGuiApp) {
            std::call_once(once, [] {
                QObject::connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, qGuiApp,
                                 [] { ++generation(); });
            });
        }
    }

    std::vector<std::shared_ptr<FontShelfEntry>> _entries;
    int _generation = 0;
};

// Fonts and their metrics belong to the thread that uses them.
FontShelf& fontShelf() {
    thread_local FontShelf shelf;
    return shelf;
}

// Past this many pieces (or texts) a font's advances (or widths) start over,
// so a long session of varied text does not grow them without end.
constexpr qsizetype kMaxKept = 20000;

double keptAdvance(TextAdvances& kept, const QFontMetricsF& metrics, const QString& text) {
    auto it = kept.find(QStringView(text));
    if (it != kept.end()) {
        return it->second;
    }
    if (qsizetype(kept.size()) >= kMaxKept) {
        kept.clear();
    }
    const double a = metrics.horizontalAdvance(text);
    kept.emplace(text, a);
    return a;
}

double keptAdvance(QHash<QString, double>& kept, const QFontMetricsF& metrics, const QString& text) {
    auto it = kept.constFind(text);
    if (it != kept.constEnd()) {
        return *it;
    }
    if (kept.size() >= kMaxKept) {
        kept.clear();
    }
    const double a = metrics.horizontalAdvance(text);
    kept.insert(text, a);
    return a;
}

}  // namespace

namespace {

constexpr qsizetype kMaxParagraphs = 8;

char32_t codePointAt(QStringView text, qsizetype i) {
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
        return QChar::surrogateToUcs4(c, text[i + 1].unicode());
    }
    return c;
}

char32_t codePointBefore(QStringView text, qsizetype i) {
    const char16_t c = text[i - 1].unicode();
    if (QChar::isLowSurrogate(c) && i >= 2 && QChar::isHighSurrogate(text[i - 2].unicode())) {
        return QChar::surrogateToUcs4(text[i - 2].unicode(), c);
    }
    return c;
}

// A paragraph whose pieces advance in it as they do shaped alone, given
// boundaries the pieces' checks accept: left to right throughout, without
// characters that take their width from where they stand (tabs), format or
// control characters, or embedding and isolate marks.
bool plainParagraph(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char32_t c = codePointAt(text, i);
        if (c > 0xFFFF) {
            ++i;
        }
        switch (QChar::category(c)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Other_PrivateUse:
            case QChar::Other_NotAssigned:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                return false;
            default:
                break;
        }
        switch (QChar::direction(c)) {
            case QChar::DirR:
            case QChar::DirAL:
            case QChar::DirAN:
            case QChar::DirLRE:
            case QChar::DirLRO:
            case QChar::DirRLE:
            case QChar::DirRLO:
            case QChar::DirPDF:
            case QChar::DirLRI:
            case QChar::DirRLI:
            case QChar::DirFSI:
            case QChar::DirPDI:
            case QChar::DirB:
            case QChar::DirS:
                return false;
            default:
                break;
        }
        if (c == 0xFFFC) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One paragraph laid out on a single line, so that the advance of a piece of
// it is the distance between the cursor positions at its ends: the sum of its
// glyphs' advances in fixed point, as shaping the piece alone sums them when
// nothing joins or kerns across the piece's ends.
struct QtCaptionMeasure::ShapedParagraph {
    QString text;
    const FontShelfEntry* font = nullptr;
    bool plain = false;
    std::unique_ptr<QTextLayout> layout;
    std::vector<double> xs;  // cursor positions once asked; NaN before

    double xAt(qsizetype pos) {
        double& x = xs[pos];
        if (std::isnan(x)) {
            x = layout->lineAt(0).cursorToX(int(pos));
        }
        return x;
    }
};

struct QtCaptionMeasure::Cache {
    struct Entry {
        CaptionTextStyle style;
        std::shared_ptr<FontShelfEntry> shelf;
    };
    // A handful of styles per measure (the translation and the source line).
    std::vector<Entry> entries;
    // Paragraphs of the lines being laid out, each shaped once in a font once
    // more than one of its pieces was asked; they belong to this measure (one
    // layout), never to the thread's shelf.
    std::vector<std::unique_ptr<ShapedParagraph>> paragraphs;

    FontShelfEntry& entryFor(const QtCaptionMeasure& owner, const CaptionTextStyle& style) {
        for (const Entry& e : entries) {
            if (e.style == style) {
                return *e.shelf;
            }
        }
        entries.push_back(
            {style, fontShelf().entryFor(owner._base, owner.pixelSizeFor(style), owner.weightFor(style),
                                         [&] { return owner.fontFor(style); })});
        return *entries.back().shelf;
    }
};

QtCaptionMeasure::QtCaptionMeasure(QFont base, Qt::LayoutDirection direction, double textScale)
    : _base(std::move(base))
    , _direction(direction)
    , _textScale(textScale)
    , _cache(std::make_unique<Cache>()) {}

QtCaptionMeasure::~QtCaptionMeasure() = default;

QFont QtCaptionMeasure::fontFor(const CaptionTextStyle& style) const {
    QFont font = _base;
    font.setPixelSize(pixelSizeFor(style));
    font.setWeight(QFont::Weight(weightFor(style)));
    return font;
}

int QtCaptionMeasure::pixelSizeFor(const CaptionTextStyle& style) const {
    return std::max(1, qRound(style.pixelSize * _textScale));
}

int QtCaptionMeasure::weightFor(const CaptionTextStyle& style) {
    return std::clamp(style.weight, 1, 1000);
}

int QtCaptionMeasure::lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const {
    const FontShelfEntry* it = &_cache->entryFor(*this, style);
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
        lines += laidOutLines(part.toString(), it->font, maxWidth);
    }
    return std::max(1, lines);
}

int QtCaptionMeasure::wrappedLineCount(const QString& text, const CaptionTextStyle& style,
                                       double maxWidth) const {
    return laidOutLines(text, _cache->entryFor(*this, style).font, maxWidth);
}

int QtCaptionMeasure::laidOutLines(const QString& text, const QFont& font, double maxWidth) const {
    QTextLayout layout(text, font);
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
    return std::max(1, count);
}

double QtCaptionMeasure::width(const QString& text, const CaptionTextStyle& style) const {
    FontShelfEntry& entry = _cache->entryFor(*this, style);
    if (!text.contains(u'\n')) {
        return std::max(0.0, keptAdvance(entry.widths, entry.metrics, text));
    }
    double widest = 0;
    for (QStringView part : paragraphs(text)) {
        widest = std::max(widest, keptAdvance(entry.widths, entry.metrics, part.toString()));
    }
    return widest;
}

double QtCaptionMeasure::widthWithin(const QString& text, const QString& context,
                                     const CaptionTextStyle& style) const {
    if (text.isEmpty() || text.contains(u'\n')) {
        return width(text, style);
    }
    FontShelfEntry& entry = _cache->entryFor(*this, style);
    if (auto it = entry.widths.constFind(text); it != entry.widths.constEnd()) {
        return std::max(0.0, *it);
    }
    for (QStringView part : QStringView(context).split(u'\n')) {
        const qsizetype at = part.indexOf(text);
        if (at < 0) {
            continue;
        }
        if (part.size() == text.size()) {
            break;
        }
        if (const auto w = widthInParagraph(part.toString(), at, at + text.size(), style)) {
            if (entry.widths.size() >= kMaxKept) {
                entry.widths.clear();
            }
            entry.widths.insert(text, *w);
            return std::max(0.0, *w);
        }
        break;
    }
    return width(text, style);
}

std::optional<double> QtCaptionMeasure::widthInParagraph(const QString& paragraph, qsizetype from,
                                                         qsizetype to, const CaptionTextStyle& style) const {
    FontShelfEntry& entry = _cache->entryFor(*this, style);
    auto& kept = _cache->paragraphs;
    ShapedParagraph* p = nullptr;
    for (const auto& k : kept) {
        if (k->font == &entry && k->text == paragraph) {
            p = k.get();
            break;
        }
    }
    if (!p) {
        if (qsizetype(kept.size()) >= kMaxParagraphs) {
            kept.erase(kept.begin());
        }
        kept.push_back(std::make_unique<ShapedParagraph>());
        p = kept.back().get();
        p->text = paragraph;
        p->font = &entry;
        p->plain = plainParagraph(paragraph);
    }
    // A piece of a paragraph is a row being tried: more follow, and shaping
    // the paragraph once costs about what shaping one row alone does.
    if (!p->plain) {
        return std::nullopt;
    }
    const QStringView text(p->text);
    const qsizetype n = text.size();
    // A piece that starts with a character of no script of its own would take
    // its neighbour's script in the paragraph; one that ends in white space at
    // the paragraph's end ends where the line's trailing space starts.
    const QChar::Script script = QChar::script(codePointAt(text, from));
    if (script <= QChar::Script_Common || (to == n && QChar::isSpace(codePointBefore(text, to)))) {
        return std::nullopt;
    }
    auto shaped = [&entry](char32_t c) {
        auto it = entry.shapedChars.constFind(c);
        if (it != entry.shapedChars.constEnd()) {
            return *it;
        }
        const double a = entry.metrics.horizontalAdvance(QString::fromUcs4(&c, 1));
        entry.shapedChars.insert(c, a);
        return a;
    };
    // Nothing may join or kern across a piece's end: the characters on either
    // side advance together as they do apart, and neither is a mark that
    // clusters with what stands before it.
    auto apart = [&](qsizetype at) {
        if (at == 0 || at == n) {
            return true;
        }
        if (QChar::isLowSurrogate(text[at].unicode())) {
            return false;
        }
        const char32_t before = codePointBefore(text, at);
        const char32_t after = codePointAt(text, at);
        if (QChar::isMark(after) || QChar::isMark(before)) {
            return false;
        }
        const qsizetype afterEnd = at + (after > 0xFFFF ? 2 : 1);
        if (afterEnd < n && QChar::isMark(codePointAt(text, afterEnd))) {
            return false;
        }
        const quint64 key = (quint64(before) << 32) | after;
        auto it = entry.pairsApart.constFind(key);
        if (it != entry.pairsApart.constEnd()) {
            return *it;
        }
        if (entry.pairsApart.size() >= kMaxKept) {
            entry.pairsApart.clear();
        }
        const char32_t pair[2] = {before, after};
        const bool ok =
            entry.metrics.horizontalAdvance(QString::fromUcs4(pair, 2)) == shaped(before) + shaped(after);
        entry.pairsApart.insert(key, ok);
        return ok;
    };
    if (!apart(from) || !apart(to)) {
        return std::nullopt;
    }
    if (!p->layout) {
        p->layout = std::make_unique<QTextLayout>(p->text, entry.font);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        option.setTextDirection(Qt::LeftToRight);
        option.setAlignment(Qt::AlignLeft);
        p->layout->setTextOption(option);
        p->layout->setCacheEnabled(true);
        p->layout->beginLayout();
        QTextLine line = p->layout->createLine();
        if (line.isValid()) {
            line.setNumColumns(int(n));
        }
        p->layout->endLayout();
        if (p->layout->lineCount() != 1 || p->layout->lineAt(0).textLength() != n) {
            p->plain = false;
            p->layout.reset();
            return std::nullopt;
        }
        p->xs.assign(std::size_t(n) + 1, std::numeric_limits<double>::quiet_NaN());
    }
    return p->xAt(to) - p->xAt(from);
}

double QtCaptionMeasure::advance(const QString& text, const CaptionTextStyle& style) const {
    FontShelfEntry& entry = _cache->entryFor(*this, style);
    // One character needs no shaping: its glyph's advance is the answer.
    if (text.size() == 1 && !text.front().isMark() && !text.front().isSurrogate()) {
        const char16_t c = text.front().unicode();
        auto it = entry.charAdvances.constFind(c);
        if (it != entry.charAdvances.constEnd()) {
            return *it;
        }
        const double a = entry.metrics.horizontalAdvance(text.front());
        entry.charAdvances.insert(c, a);
        return a;
    }
    return keptAdvance(entry.advances, entry.metrics, text);
}

std::optional<double> QtCaptionMeasure::knownAdvance(QStringView text, const CaptionTextStyle& style) const {
    const FontShelfEntry& entry = _cache->entryFor(*this, style);
    if (text.size() == 1) {
        auto it = entry.charAdvances.constFind(text.front().unicode());
        if (it != entry.charAdvances.constEnd()) {
            return *it;
        }
        // A mark or a lone surrogate is kept as a text.
    }
    auto it = entry.advances.find(text);
    if (it != entry.advances.end()) {
        return it->second;
    }
    return std::nullopt;
}

void QtCaptionMeasure::forgetTexts() {
    fontShelf().forgetTexts();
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
            const std::vector<Cluster> clusters =
                clustersOf(QStringView(part).mid(from, to - from), narrow, wide);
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
