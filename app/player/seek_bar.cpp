/*
 * Turns the playback position, segment marks and pointer input into a painted timeline. Setters
 * and pointer handlers change their field and call _rebuild, which recomputes the spans, starts or
 * stops the pulse and requests a repaint only if the drawn values changed. A held drag fraction
 * overrides the position until the release or the loss of the pointer clears it. Painting only
 * reads this state, so a new value that affects the picture must also enter Drawn or request its
 * own repaint, as the pulse does.
 */
#include "app/player/seek_bar.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// The track's centre line sits 4 px below the bar's middle.
constexpr double kCentreShift = 4;

QColor white(double alpha) {
    QColor c(Qt::white);
    c.setAlphaF(float(alpha));
    return c;
}

}  // namespace

SeekBar::SeekBar(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setImplicitHeight(kHeight);
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptHoverEvents(true);
    setAntialiasing(true);
    // Forward for 1600 ms, then back.
    _pulse.setStartValue(0.0);
    _pulse.setKeyValueAt(0.5, 1.0);
    _pulse.setEndValue(0.0);
    _pulse.setDuration(2 * kPulseMs);
    _pulse.setLoopCount(-1);
    // The qualified name is needed because SeekBar's own two-argument update hides the base's
    // repaint request.
    connect(&_pulse, &QVariantAnimation::valueChanged, this, [this] { QQuickPaintedItem::update(); });
}

// Whole milliseconds, with 0 standing for unknown: NaN, infinite, zero and negative durations all
// give 0. For example, 12.3456 s becomes 12346.
qint64 SeekBar::_durationMs() const {
    return std::isfinite(_duration) && _duration > 0 ? qint64(std::llround(_duration * 1000)) : 0;
}

double SeekBar::_fraction(double seconds) const {
    const qint64 d = _durationMs();
    if (d <= 0 || !std::isfinite(seconds))
        return 0;
    // 30 s of a 120 s video is 30000 / 120000 = 0.25; a position past the end is held at 1.
    return std::clamp(double(std::llround(seconds * 1000)) / double(d), 0.0, 1.0);
}

void SeekBar::setPosition(double seconds) {
    if (_position == seconds)
        return;
    _position = seconds;
    emit inputsChanged();
    _rebuild();
}

void SeekBar::setDuration(double seconds) {
    if (_duration == seconds)
        return;
    _duration = seconds;
    emit inputsChanged();
    _rebuild();
}

void SeekBar::setMarks(const QVariantList& marks) {
    // The getter returns this list as it was given. In the parsed copy, a missing time reads as 0
    // and a missing "ready" as false.
    _marksIn = marks;
    std::vector<SegmentMark> list;
    list.reserve(marks.size());
    for (const QVariant& v : marks) {
        const QVariantMap m = v.toMap();
        list.push_back({m.value(QStringLiteral("start")).toDouble(), m.value(QStringLiteral("end")).toDouble(),
                        m.value(QStringLiteral("ready")).toBool()});
    }
    setMarkList(std::move(list));
}

void SeekBar::setMarkList(std::vector<SegmentMark> marks) {
    if (marks == _marks)
        return;
    _marks = std::move(marks);
    emit inputsChanged();
    _rebuild();
}

void SeekBar::setAccentColor(const QColor& color) {
    if (_accent == color)
        return;
    _accent = color;
    emit inputsChanged();
    _rebuild();
}

void SeekBar::setAnimationsEnabled(bool on) {
    if (_animations == on)
        return;
    _animations = on;
    emit inputsChanged();
    _rebuild();
}

double SeekBar::progress() const { return _dragFraction ? *_dragFraction : _fraction(_position); }

double SeekBar::trackHeight() const { return dragging() ? 6 : _hovering ? 5 : 3; }

double SeekBar::hoverSeconds() const {
    const double w = width();
    return _hoverX && w > 0 ? at(*_hoverX / w) : 0;
}

// With a bar 400 wide and a bubble 100 wide, the pointer at 50 gives 50, at 200 gives 150, and at
// 350, beyond 400 - 80, gives 250.
double SeekBar::bubbleX(double bubbleWidth) const {
    const double x = _hoverX.value_or(0);
    if (x < kBubbleEdge)
        return x;
    if (x > width() - kBubbleEdge)
        return x - bubbleWidth;
    return x - bubbleWidth / 2;
}

double SeekBar::at(double fraction) const {
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    return (std::isfinite(_duration) ? _duration : 0.0) * f;
}

void SeekBar::update(double x, double width) {
    // Dragging past either end holds the fraction at 0 or 1, and a bar without width gives 0
    // instead of dividing by zero. At x 50 of 200 the fraction is 0.25, which previews 30 s of a
    // 120 s video.
    _dragFraction = width > 0 && std::isfinite(x) ? std::clamp(x / width, 0.0, 1.0) : 0.0;
    _rebuild();
    emit previewRequested(at(*_dragFraction));
}

void SeekBar::end() {
    // Emitted while the drag is still held, so a handler that sets the new position at once does
    // so before the bar falls back to showing the position.
    if (_dragFraction)
        emit seekRequested(at(*_dragFraction));
    emit previewRequested(QVariant());
    _dragFraction.reset();
    _rebuild();
}

void SeekBar::hoverAt(std::optional<double> x) {
    _hovering = x.has_value();
    // The inner max keeps the upper bound from going below 0, since std::clamp requires ordered
    // bounds.
    _hoverX = x ? std::optional<double>(std::clamp(*x, 0.0, std::max(0.0, width()))) : std::nullopt;
    _rebuild();
}

void SeekBar::_rebuild() {
    _spans.clear();
    const qint64 d = _durationMs();
    // Marks are in seconds and d in milliseconds: a mark from 30 to 60 s in a 120 s video spans
    // 0.25 to 0.5. With an unknown duration no spans exist, so nothing pulses either.
    if (d > 0)
        for (const SegmentMark& m : mergeSegmentMarks(_marks))
            _spans.push_back({m.start * 1000 / double(d), m.end * 1000 / double(d), m.ready});
    const bool pending = std::any_of(_spans.begin(), _spans.end(), [](const SeekSpan& s) { return !s.ready; });
    // The running animation repaints the bar on every step, so it is stopped once no span is
    // pending.
    if (_animations && pending) {
        if (_pulse.state() != QAbstractAnimation::Running)
            _pulse.start();
    } else if (_pulse.state() == QAbstractAnimation::Running) {
        _pulse.stop();
    }
    // Emitted even when the picture stays the same, because the hover position and its time are
    // not part of Drawn and their bindings still need the signal.
    emit stateChanged();
    const Drawn now = _drawn();
    // The initial progress of -1 in Drawn can't match a real one, so the first rebuild always
    // requests a repaint.
    if (now == _last)
        return;
    _last = now;
    QQuickPaintedItem::update();
}

SeekBar::Drawn SeekBar::_drawn() const {
    return {progress(), trackHeight(), dragging(), _accent, _spans, pulsing()};
}

void SeekBar::paint(QPainter* painter) {
    const double w = width();
    const double h = height();
    const double track = trackHeight();
    const double centre = h / 2 + kCentreShift;
    auto span = [&](double a, double b) {
        const double x0 = w * std::clamp(a, 0.0, 1.0);
        const double x1 = w * std::clamp(b, 0.0, 1.0);
        return QRectF(x0, centre - track / 2, std::max(0.0, x1 - x0), track);
    };
    painter->setRenderHint(QPainter::Antialiasing);
    painter->save();
    QPainterPath clip;
    // The fills below are plain rectangles; this clip gives the track its rounded ends.
    clip.addRoundedRect(span(0, 1), track / 2, track / 2);
    painter->setClipPath(clip);
    painter->fillRect(span(0, 1), white(0.24));
    const bool pulse = pulsing();
    static const QEasingCurve easeInOut(QEasingCurve::InOutCubic);
    const double eased = pulse ? easeInOut.valueForProgress(_pulse.currentValue().toDouble()) : 0;
    for (const SeekSpan& s : _spans) {
        // Halfway through the rise the eased value is 0.5, so the alpha is 0.24 + 0.14 * 0.5 =
        // 0.31. Without the pulse, a pending span stays at 0.30.
        const double alpha = s.ready ? 0.60 : pulse ? 0.24 + (0.38 - 0.24) * eased : 0.30;
        painter->fillRect(span(s.from, s.to), white(alpha));
    }
    const double p = progress();
    painter->fillRect(span(0, p), _accent);
    // Lifts the clip before the thumb is drawn, since its circle is taller than the track and
    // would be cut off.
    painter->restore();
    const double radius = dragging() ? 9 : 6;
    painter->setPen(Qt::NoPen);
    painter->setBrush(_accent);
    painter->drawEllipse(QPointF(w * std::clamp(p, 0.0, 1.0), centre), radius, radius);
}

void SeekBar::mousePressEvent(QMouseEvent* event) {
    // Accepting the press makes this item receive the moves and the release that follow. The press
    // alone already starts a drag, so a simple click seeks on release.
    event->accept();
    update(event->position().x(), width());
}

void SeekBar::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (dragging())
        update(event->position().x(), width());
}

void SeekBar::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (dragging())
        end();
}

void SeekBar::mouseUngrabEvent() {
    // Losing the pointer is no release: nothing is sought.
    if (!dragging())
        return;
    _dragFraction.reset();
    emit previewRequested(QVariant());
    _rebuild();
}

void SeekBar::hoverEnterEvent(QHoverEvent* event) { hoverAt(event->position().x()); }

void SeekBar::hoverMoveEvent(QHoverEvent* event) { hoverAt(event->position().x()); }

void SeekBar::hoverLeaveEvent(QHoverEvent*) { hoverAt(std::nullopt); }

}  // namespace orvelle
