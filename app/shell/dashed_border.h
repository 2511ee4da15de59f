#pragma once
// A dashed outline along a rounded rectangle: the empty drop zone's border.
// Dashes of 7 start every 12 along the outline (a gap of 5), stroked 2 wide.

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class DashedBorder : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)

public:
    static constexpr double kDash = 7;
    static constexpr double kPeriod = 12;
    static constexpr double kStroke = 2;

    explicit DashedBorder(QQuickItem* parent = nullptr);

    QColor color() const { return _color; }
    void setColor(const QColor& color);
    double radius() const { return _radius; }
    void setRadius(double radius);

    // The dashes along every contour of `outline`, each as its own open path.
    static QList<QPainterPath> dashes(const QPainterPath& outline);

    void paint(QPainter* painter) override;

signals:
    void colorChanged();
    void radiusChanged();

private:
    QColor _color = Qt::gray;
    double _radius = 16;
};

}  // namespace orvelle
