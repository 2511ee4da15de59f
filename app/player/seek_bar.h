#pragma once
// The seek bar: the timeline with the played part, the thumb, and the
// 30-second windows whose captions are ready (bright) or being made (a gentle
// pulse). A press or drag previews its target and seeks once on release;
// hovering tells where the pointer is (the bubble is drawn in QML).

#include "app/player/seek_marks.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace orvelle {

// A mark as a part of the bar's width.
struct SeekSpan {
    double from = 0;
    double to = 0;
    bool ready = false;

    friend bool operator==(const SeekSpan&, const SeekSpan&) = default;
};

class SeekBar : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // Seconds; `duration` 0 or less is unknown (nothing marked, no bubble).
    Q_PROPERTY(double position READ position WRITE setPosition NOTIFY inputsChanged)
    Q_PROPERTY(double duration READ duration WRITE setDuration NOTIFY inputsChanged)
    // Maps with "start", "end" (seconds) and "ready"; any order, may overlap.
    Q_PROPERTY(QVariantList marks READ marks WRITE setMarks NOTIFY inputsChanged)
    Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY inputsChanged)
    // Off: pending spans stay a steady grey.
    Q_PROPERTY(bool animationsEnabled READ animationsEnabled WRITE setAnimationsEnabled NOTIFY inputsChanged)

    Q_PROPERTY(bool hovering READ hovering NOTIFY stateChanged)
    Q_PROPERTY(bool dragging READ dragging NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
    Q_PROPERTY(double trackHeight READ trackHeight NOTIFY stateChanged)
    Q_PROPERTY(bool hoverShown READ hoverShown NOTIFY stateChanged)
    Q_PROPERTY(double hoverX READ hoverXValue NOTIFY stateChanged)
    Q_PROPERTY(double hoverSeconds READ hoverSeconds NOTIFY stateChanged)
    Q_PROPERTY(bool pulsing READ pulsing NOTIFY stateChanged)

public:
    static constexpr double kHeight = 32;
    static constexpr int kPulseMs = 1600;
    // The hover bubble keeps inside the bar within this distance of its ends.
    static constexpr double kBubbleEdge = 80;

    explicit SeekBar(QQuickItem* parent = nullptr);

    double position() const { return _position; }
    void setPosition(double seconds);
    double duration() const { return _duration; }
    void setDuration(double seconds);
    QVariantList marks() const { return _marksIn; }
    void setMarks(const QVariantList& marks);
    void setMarkList(std::vector<SegmentMark> marks);
    QColor accentColor() const { return _accent; }
    void setAccentColor(const QColor& color);
    bool animationsEnabled() const { return _animations; }
    void setAnimationsEnabled(bool on);

    bool hovering() const { return _hovering; }
    bool dragging() const { return _dragFraction.has_value(); }
    // The drawn played part: the drag's while dragging, else the position's.
    double progress() const;
    // 6 while dragging, 5 while hovering, else 3.
    double trackHeight() const;
    bool hoverShown() const { return _hoverX.has_value() && !dragging() && _durationMs() > 0; }
    double hoverXValue() const { return _hoverX.value_or(0); }
    double hoverSeconds() const;
    bool pulsing() const { return _pulse.state() == QAbstractAnimation::Running; }
    const std::vector<SeekSpan>& spans() const { return _spans; }
    // The bubble's left edge for a bubble `bubbleWidth` wide: at the pointer,
    // shifted left by half its width, or by all of it near the right end.
    Q_INVOKABLE double bubbleX(double bubbleWidth) const;

    // A fraction of the bar as a time: the duration times the fraction, clamped.
    double at(double fraction) const;
    // The pointer at x of a bar `width` wide: the drag moves, previewing.
    void update(double x, double width);
    // The press or drag ends: seeks to the drag's target once.
    void end();
    // Hover tracking, in bar coordinates; none: the pointer left.
    void hoverAt(std::optional<double> x);

    void paint(QPainter* painter) override;

signals:
    void inputsChanged();
    void stateChanged();
    // While pressed or dragged; `seconds` undefined at the end.
    void previewRequested(const QVariant& seconds);
    void seekRequested(double seconds);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;

private:
    struct Drawn {
        double progress = -1;
        double track = 0;
        bool active = false;
        QColor accent;
        std::vector<SeekSpan> spans;
        bool pulse = false;
        friend bool operator==(const Drawn&, const Drawn&) = default;
    };

    qint64 _durationMs() const;
    double _fraction(double seconds) const;
    void _rebuild();
    Drawn _drawn() const;

    double _position = 0;
    double _duration = 0;
    QVariantList _marksIn;
    std::vector<SegmentMark> _marks;
    std::vector<SeekSpan> _spans;
    QColor _accent{0x4c, 0x8d, 0xff};
    bool _animations = true;
    bool _hovering = false;
    std::optional<double> _hoverX;
    std::optional<double> _dragFraction;
    QVariantAnimation _pulse;
    Drawn _last;
};

}  // namespace orvelle
