#pragma once
// Pointer gestures of the video layer, worked out from raw pointer events so
// that the view only forwards them: tap, horizontal drag, press and hold of
// the first pointer, and the two-finger pinch tracker.

#include <QObject>
#include <QPointF>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// Follows every pointer of the layer and judges a two-finger pinch when the
// last one lifts: spread to 115 % or more zooms in, closed to 87 % or less
// zooms out. `active` stays set from the second finger until the next first
// finger, so a drag or hold that ends after a pinch does nothing.
class PinchTracker {
public:
    static constexpr double inThreshold = 1.15;
    static constexpr double outThreshold = 0.87;

    void down(int pointer, QPointF position);
    void move(int pointer, QPointF position);
    // True for zoom in, false for zoom out, nothing otherwise.
    std::optional<bool> up(int pointer);
    void reset();

    bool active() const { return _active; }
    double scale() const { return _scale; }
    std::optional<double> startDistance() const { return _startDistance; }
    int pointerCount() const { return int(_pointers.size()); }

private:
    double _distance() const;
    std::vector<std::pair<int, QPointF>>::iterator find(int pointer);

    std::vector<std::pair<int, QPointF>> _pointers;  // in order of arrival
    std::optional<double> _startDistance;
    double _scale = 1.0;
    bool _active = false;
};

struct PlayerGestureHandlers {
    std::function<void()> tap;
    std::function<void(QPointF)> horizontalStart;
    std::function<void(QPointF)> horizontalUpdate;
    std::function<void()> horizontalEnd;
    // The drag was taken away (the pointer was cancelled): no seek.
    std::function<void()> horizontalCancel;
    std::function<void()> longPressStart;
    std::function<void()> longPressEnd;
};

// Recognises the first pointer's gesture: a tap when it lifts without having
// moved or been held, a horizontal drag once it moves sideways past the slop,
// a press and hold when it stays put for the hold time. A vertical move or a
// second finger before either rules out the tap and the hold.
class PlayerGestures : public QObject {
    Q_OBJECT
public:
    static constexpr double kSlop = 18.0;
    static constexpr std::chrono::milliseconds kHoldTime{500};

    explicit PlayerGestures(PlayerGestureHandlers handlers, QObject* parent = nullptr);

    void down(int pointer, QPointF position);
    void move(int pointer, QPointF position);
    void up(int pointer, QPointF position);
    void cancel(int pointer);

    bool dragging() const { return _phase == Phase::dragging; }
    bool holding() const { return _phase == Phase::holding; }

private:
    enum class Phase { idle, possible, dragging, holding, rejected };
    void finish();

    PlayerGestureHandlers _handlers;
    QTimer _holdTimer;
    Phase _phase = Phase::idle;
    std::optional<int> _pointer;
    QPointF _start;
    int _others = 0;
};

}  // namespace orvelle
