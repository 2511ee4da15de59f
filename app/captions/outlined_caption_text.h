#pragma once
// One caption line painted so that it stays legible on any picture: the same
// text drawn up to four times on top of itself, an optional soft shadow, an
// optional dark outline, a thin dark stroke that every caption carries, and
// the coloured fill.
//
// The text's rows (separated by line feeds) are laid out exactly as the
// caption layout measured them: the same font, built by QtCaptionMeasure, and
// rows `lineHeight` x the font size apart. Strokes and shadows reach beyond
// the text's box; the item's implicit size is the text's box alone, so they
// never push the caption's layout around.

#include "app/captions/caption_measure.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

// What one caption line looks like.
struct OutlinedCaptionSpec {
    QString text;              // rows separated by line feeds
    double fontSize = 24;      // logical pixels, before the text scaling
    QColor color = Qt::white;  // the fill
    int fontWeight = 600;      // 600 for a translation line, 500 for a source line
    double lineHeight = 1.0;   // row height as a multiple of the font size
    double strength = 1.0;     // opacity (0..1) of the thin stroke
    int outline = 0;           // the style's outline, 0..100
    int outlineOpacity = 100;  // percent
    int shadow = 0;            // the style's shadow, 0..100
    int shadowOpacity = 80;    // percent
};

// The layers a line is painted with, bottom to top.
struct OutlinedCaptionLayers {
    // The shadow: two black blurs of the glyphs without offset, radii
    // `shadowBlur` and half of it; none when `shadowBlur` is 0.
    double shadowBlur = 0;
    double shadowOpacity = 0;
    // The outline: a round-joined stroke this wide; none when 0.
    double outlineWidth = 0;
    double outlineOpacity = 0;
    // The thin mitre-joined stroke every caption carries.
    double strokeWidth = 0;
    double strokeOpacity = 0;
};
OutlinedCaptionLayers outlinedCaptionLayers(const OutlinedCaptionSpec& spec);

// Where a line's rows stand.
struct CaptionTextBlock {
    QFont font;
    QStringList rows;
    QList<double> rowWidths;
    double rowHeight = 0;  // distance between rows' tops
    double baseline = 0;   // from a row's top
    double width = 0;      // the widest row
    double height = 0;     // rows x rowHeight
};
// `base`, `direction` and `textScale` are the caption layout's ambient font,
// direction and text scaling.
CaptionTextBlock captionTextBlock(const QString& text, const CaptionTextStyle& style, const QFont& base,
                                  Qt::LayoutDirection direction, double textScale);

// Paints a line. The image is `devicePixelRatio` times the logical size;
// `origin` receives where the text block's top-left lies in it (logical
// pixels): the margin that the strokes and shadow need.
QImage paintOutlinedCaption(const OutlinedCaptionSpec& spec, const CaptionTextBlock& block,
                            double devicePixelRatio, QPointF* origin);

// The line as a Qt Quick item. Its implicit size is the text block's; the
// text is centred in the item.
class OutlinedCaptionText : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY specChanged)
    Q_PROPERTY(double fontSize READ fontSize WRITE setFontSize NOTIFY specChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY specChanged)
    Q_PROPERTY(int fontWeight READ fontWeight WRITE setFontWeight NOTIFY specChanged)
    Q_PROPERTY(double lineHeight READ lineHeight WRITE setLineHeight NOTIFY specChanged)
    Q_PROPERTY(double strength READ strength WRITE setStrength NOTIFY specChanged)
    Q_PROPERTY(int outline READ outline WRITE setOutline NOTIFY specChanged)
    Q_PROPERTY(int outlineOpacity READ outlineOpacity WRITE setOutlineOpacity NOTIFY specChanged)
    Q_PROPERTY(int shadow READ shadow WRITE setShadow NOTIFY specChanged)
    Q_PROPERTY(int shadowOpacity READ shadowOpacity WRITE setShadowOpacity NOTIFY specChanged)
    // The caption layout's ambient font, direction and text scaling, so that
    // rows are painted in the font they were measured in.
    Q_PROPERTY(QFont baseFont READ baseFont WRITE setBaseFont NOTIFY specChanged)
    Q_PROPERTY(Qt::LayoutDirection textDirection READ textDirection WRITE setTextDirection NOTIFY specChanged)
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY specChanged)

public:
    explicit OutlinedCaptionText(QQuickItem* parent = nullptr);

    const OutlinedCaptionSpec& spec() const { return _spec; }
    const CaptionTextBlock& block() const { return _block; }

    QString text() const { return _spec.text; }
    void setText(const QString& value);
    double fontSize() const { return _spec.fontSize; }
    void setFontSize(double value);
    QColor color() const { return _spec.color; }
    void setColor(const QColor& value);
    int fontWeight() const { return _spec.fontWeight; }
    void setFontWeight(int value);
    double lineHeight() const { return _spec.lineHeight; }
    void setLineHeight(double value);
    double strength() const { return _spec.strength; }
    void setStrength(double value);
    int outline() const { return _spec.outline; }
    void setOutline(int value);
    int outlineOpacity() const { return _spec.outlineOpacity; }
    void setOutlineOpacity(int value);
    int shadow() const { return _spec.shadow; }
    void setShadow(int value);
    int shadowOpacity() const { return _spec.shadowOpacity; }
    void setShadowOpacity(int value);
    QFont baseFont() const { return _baseFont; }
    void setBaseFont(const QFont& value);
    Qt::LayoutDirection textDirection() const { return _direction; }
    void setTextDirection(Qt::LayoutDirection value);
    double textScale() const { return _textScale; }
    void setTextScale(double value);

signals:
    void specChanged();

protected:
    void updatePolish() override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    template <typename T>
    void assign(T& field, const T& value);
    void relayout();

    OutlinedCaptionSpec _spec;
    QFont _baseFont;
    Qt::LayoutDirection _direction = Qt::LeftToRight;
    double _textScale = 1.0;
    CaptionTextBlock _block;
    QImage _image;
    QPointF _origin;
    bool _imageDirty = false;
    quint64 _imageSerial = 0;     // pictures painted
    quint64 _uploadedSerial = 0;  // the picture the scene graph shows
};

}  // namespace orvelle
