/*
 * Lays out a caption's rows, paints them into an image and shows that image as a scene graph
 * texture. A property change goes through `assign` to `relayout`, which measures at once but
 * leaves painting to `updatePolish`. There the shadow, outline, thin stroke and fill are painted
 * bottom to top, and a serial number tells `updatePaintNode` that a new texture is due. Layout is
 * in logical pixels, while the image and its blur work in device pixels.
 */
#include "app/captions/outlined_caption_text.h"

#include "app/captions/caption_style.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGImageNode>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvelle {

namespace {

// A blur radius as the standard deviation of the Gaussian it stands for.
double sigmaOfRadius(double radius) { return radius > 0 ? radius * 0.57735 + 0.5 : 0; }

// Three box blurs in a row come close to a Gaussian of `sigma`; these are
// their half-widths.
std::vector<int> boxRadii(double sigma) {
    // The width that three equal boxes would need for this sigma. Real boxes must be odd to have a
    // centre pixel, so the odd widths around it are mixed, with `m` counting the narrower ones.
    // For sigma 2 the ideal is 4.12, the widths are 3 and 5, `m` is 2 and the radii come out as 1,
    // 1, 2.
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 4 * 3 * lower - 3 * 3) /
                                (-4.0 * lower - 4));
    std::vector<int> radii;
    for (int i = 0; i < 3; ++i)
        radii.push_back(((i < m ? lower : upper) - 1) / 2);
    return radii;
}

// One running-sum box blur of an 8-bit plane along rows (`stride` 1) or
// columns.
void boxBlurPass(std::vector<float>& src, std::vector<float>& dst, int w, int h, int r, bool horizontal) {
    // A zero radius still has to fill `dst`, because the caller reads its result from there.
    if (r <= 0) {
        dst = src;
        return;
    }
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    const float scale = 1.0f / float(2 * r + 1);
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> float& {
            return horizontal ? src[size_t(line) * w + i] : src[size_t(i) * w + line];
        };
        auto out = [&](int i) -> float& {
            return horizontal ? dst[size_t(line) * w + i] : dst[size_t(i) * w + line];
        };
        float sum = 0;
        // Loads the window around pixel 0. Samples beyond the edge count as transparent while the
        // divisor stays 2r + 1, so the blur fades towards the border.
        for (int i = -r; i <= r; ++i)
            sum += (i >= 0 && i < length) ? at(i) : 0.0f;
        for (int i = 0; i < length; ++i) {
            out(i) = sum * scale;
            // Slides the window by one pixel: the sample entering on the right is added and the
            // one leaving on the left is dropped, so the cost does not grow with `r`. Since `src`
            // is read after `dst` has been written, the two must be different buffers.
            const int add = i + r + 1;
            const int drop = i - r;
            if (add < length)
                sum += at(add);
            if (drop >= 0)
                sum -= at(drop);
        }
    }
}

// Blurs a black glyph mask (premultiplied: only alpha carries anything).
void blurMask(QImage& mask, double sigma) {
    const int w = mask.width();
    const int h = mask.height();
    std::vector<float> a(size_t(w) * h);
    std::vector<float> b(a.size());
    for (int y = 0; y < h; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        for (int x = 0; x < w; ++x)
            a[size_t(y) * w + x] = float(qAlpha(line[x]));
    }
    // Rows go from `a` to `b` and columns back from `b` to `a`, so after each radius the result is
    // in `a` again, where the final loop reads it.
    for (int r : boxRadii(sigma)) {
        boxBlurPass(a, b, w, h, r, true);
        boxBlurPass(b, a, w, h, r, false);
    }
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(mask.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgba(0, 0, 0, std::clamp(int(std::lround(a[size_t(y) * w + x])), 0, 255));
    }
}

QColor black(double opacity) {
    QColor c(Qt::black);
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

}  // namespace

OutlinedCaptionLayers outlinedCaptionLayers(const OutlinedCaptionSpec& spec) {
    OutlinedCaptionLayers layers;
    layers.shadowBlur = std::max(0.0, captionShadowEm(spec.shadow) * spec.fontSize);
    layers.shadowOpacity = layers.shadowBlur > 0 ? std::clamp(spec.shadowOpacity / 100.0, 0.0, 1.0) : 0;
    // A stroke is centred on the glyph's edge, so the width is doubled to leave the wanted outline
    // outside it; the fill covers the inner half.
    layers.outlineWidth = std::max(0.0, 2 * captionOutlineEm(spec.outline) * spec.fontSize);
    layers.outlineOpacity = layers.outlineWidth > 0 ? std::clamp(spec.outlineOpacity / 100.0, 0.0, 1.0) : 0;
    // At font size 24 the stroke is 3 wide, of which 1.5 lies outside the glyph.
    layers.strokeWidth = spec.fontSize / 8;
    layers.strokeOpacity = std::clamp(spec.strength, 0.0, 1.0);
    return layers;
}

CaptionTextBlock captionTextBlock(const QString& text, const CaptionTextStyle& style, const QFont& base,
                                  Qt::LayoutDirection direction, double textScale) {
    CaptionTextBlock block;
    block.font = QtCaptionMeasure(base, direction, textScale).fontFor(style);
    const QFontMetricsF metrics(block.font);
    // Empty rows are kept, so blank lines take up height and an empty text still measures as one
    // row.
    block.rows = text.split(u'\n');
    // Uses the pixel size of the font that `fontFor` built, not `style.fontSize`, so row spacing
    // matches the glyphs drawn.
    block.rowHeight = style.lineHeight * block.font.pixelSize();
    // The row's height is shared between ascent and descent in their own
    // proportion, so a tight line height keeps the glyphs centred in the row.
    const double extent = metrics.ascent() + metrics.descent();
    // With ascent 18, descent 6 and a row height of 20, the baseline stands at 20 * 18 / 24 = 15.
    block.baseline = extent > 0 ? block.rowHeight * metrics.ascent() / extent : metrics.ascent();
    for (const QString& row : std::as_const(block.rows)) {
        const double w = metrics.horizontalAdvance(row);
        block.rowWidths.append(w);
        block.width = std::max(block.width, w);
    }
    block.height = block.rows.size() * block.rowHeight;
    return block;
}

QImage paintOutlinedCaption(const OutlinedCaptionSpec& spec, const CaptionTextBlock& block,
                            double devicePixelRatio, QPointF* origin) {
    const OutlinedCaptionLayers layers = outlinedCaptionLayers(spec);
    const double dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Three standard deviations take in nearly all of a Gaussian, so the shadow has faded out
    // before the image ends.
    const double shadowReach = 3 * sigmaOfRadius(layers.shadowBlur);
    // The layers overlap, so the widest reach decides rather than the sum. For size 24 with no
    // outline or shadow it is ceil(1.5) + 2 = 4; the extra 2 leaves room for antialiased edges.
    const double margin =
        std::ceil(std::max({layers.outlineWidth / 2, layers.strokeWidth / 2, shadowReach})) + 2;
    const QSizeF logical(block.width + 2 * margin, block.height + 2 * margin);
    // Rounded up so that a fractional scale does not cut off the last column or row, and at least
    // 1 so that the image is never null for lack of size.
    const QSize pixels(std::max(1, int(std::ceil(logical.width() * dpr))),
                       std::max(1, int(std::ceil(logical.height() * dpr))));
    if (origin)
        *origin = QPointF(margin, margin);

    QPainterPath path;
    for (int i = 0; i < block.rows.size(); ++i) {
        // Centres each row against the widest one.
        const double x = margin + (block.width - block.rowWidths[i]) / 2;
        const double y = margin + i * block.rowHeight + block.baseline;
        path.addText(QPointF(x, y), block.font, block.rows[i]);
    }

    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Must be set before the painter is created, so that the painter takes logical coordinates
    // like those in `path`.
    image.setDevicePixelRatio(dpr);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    if (layers.shadowBlur > 0 && layers.shadowOpacity > 0) {
        // The two blurs add up: where both masks are fully black, 80 percent opacity gives 1 - 0.2
        // * 0.2 = 0.96.
        for (double radius : {layers.shadowBlur, layers.shadowBlur / 2}) {
            QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
            mask.fill(Qt::transparent);
            {
                QPainter m(&mask);
                m.setRenderHint(QPainter::Antialiasing);
                // The mask still has a ratio of 1 here, so the path is scaled by hand. Its ratio
                // is set after the blur, which lets `drawImage` lay it over the image at the same
                // logical size.
                m.scale(dpr, dpr);
                m.fillPath(path, Qt::black);
            }
            // The blur counts device pixels, hence the factor `dpr`; without it shadows would look
            // tighter on dense screens.
            blurMask(mask, sigmaOfRadius(radius) * dpr);
            mask.setDevicePixelRatio(dpr);
            painter.setOpacity(layers.shadowOpacity);
            painter.drawImage(QPointF(0, 0), mask);
            painter.setOpacity(1);
        }
    }
    if (layers.outlineWidth > 0 && layers.outlineOpacity > 0) {
        QPen pen(black(layers.outlineOpacity), layers.outlineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.strokePath(path, pen);
    }
    if (layers.strokeOpacity > 0) {
        QPen pen(black(layers.strokeOpacity), layers.strokeWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        painter.strokePath(path, pen);
    }
    // Painted last, so that it covers the halves of the strokes that run inside the glyphs.
    painter.fillPath(path, spec.color);
    painter.end();
    return image;
}

// ---- OutlinedCaptionText

OutlinedCaptionText::OutlinedCaptionText(QQuickItem* parent)
    : QQuickItem(parent), _baseFont(QGuiApplication::font()) {
    // Without this flag Qt Quick does not call `updatePaintNode`.
    setFlag(ItemHasContents, true);
    relayout();
}

// Equal values stop here, which spares a repaint and keeps bindings from looping. The layout is
// redone before the signal, so handlers already see the new block and implicit size.
template <typename T>
void OutlinedCaptionText::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    relayout();
    emit specChanged();
}

void OutlinedCaptionText::setText(const QString& value) { assign(_spec.text, value); }
void OutlinedCaptionText::setFontSize(double value) { assign(_spec.fontSize, value); }
void OutlinedCaptionText::setColor(const QColor& value) { assign(_spec.color, value); }
void OutlinedCaptionText::setFontWeight(int value) { assign(_spec.fontWeight, value); }
void OutlinedCaptionText::setLineHeight(double value) { assign(_spec.lineHeight, value); }
void OutlinedCaptionText::setStrength(double value) { assign(_spec.strength, value); }
void OutlinedCaptionText::setOutline(int value) { assign(_spec.outline, value); }
void OutlinedCaptionText::setOutlineOpacity(int value) { assign(_spec.outlineOpacity, value); }
void OutlinedCaptionText::setShadow(int value) { assign(_spec.shadow, value); }
void OutlinedCaptionText::setShadowOpacity(int value) { assign(_spec.shadowOpacity, value); }
void OutlinedCaptionText::setBaseFont(const QFont& value) { assign(_baseFont, value); }
void OutlinedCaptionText::setTextDirection(Qt::LayoutDirection value) { assign(_direction, value); }
void OutlinedCaptionText::setTextScale(double value) { assign(_textScale, value); }

// Measuring right away keeps the implicit size current for the surrounding layout. Painting waits
// for the polish step, so several properties set in a row cost one picture.
void OutlinedCaptionText::relayout() {
    const CaptionTextStyle style{_spec.fontSize, _spec.fontWeight, _spec.lineHeight};
    _block = captionTextBlock(_spec.text, style, _baseFont, _direction, _textScale);
    setImplicitSize(_block.width, _block.height);
    _imageDirty = true;
    polish();
}

void OutlinedCaptionText::updatePolish() {
    if (!_imageDirty)
        return;
    _imageDirty = false;
    const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // An empty text gives a null image, which makes `updatePaintNode` remove the node.
    _image = _spec.text.isEmpty() ? QImage() : paintOutlinedCaption(_spec, _block, dpr, &_origin);
    ++_imageSerial;
    update();
}

// May run on the render thread, but the GUI thread is blocked meanwhile, so the members can be
// read without a lock. The cast holds because the nodes returned here are image nodes.
QSGNode* OutlinedCaptionText::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    if (_image.isNull() || !window()) {
        delete node;
        return nullptr;
    }
    if (!node || _uploadedSerial != _imageSerial) {
        // A new picture gets a new node, which owns (and frees) its texture.
        delete node;
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setTexture(window()->createTextureFromImage(_image));
        node->setFiltering(QSGTexture::Linear);
        _uploadedSerial = _imageSerial;
    }
    const double dpr = _image.devicePixelRatio();
    // Centres the text block, not the image, by stepping back over the margin. An item 200 wide
    // with a block of 120 and an origin of 4 puts the image at 40 - 4 = 36.
    const QPointF topLeft((width() - _block.width) / 2 - _origin.x(), (height() - _block.height) / 2 - _origin.y());
    node->setRect(QRectF(topLeft, QSizeF(_image.width() / dpr, _image.height() / dpr)));
    return node;
}

// A new size only moves the node's rectangle, so the picture is neither painted nor uploaded
// again.
void OutlinedCaptionText::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    update();
}

void OutlinedCaptionText::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // A move to another window or screen can change the pixel ratio. The block is in logical
    // pixels and stays valid, so just the image is redone.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) {
        _imageDirty = true;
        polish();
    }
}

}  // namespace orvelle
