/*
 * Holds two independent readers of the same kind of pointer events. The pinch tracker follows all
 * pointers and gives its verdict when the last one lifts. The gesture recogniser follows the first
 * pointer through its phases: a press starts as possible, then becomes a hold by timer, a drag by
 * sideways movement, or is rejected, and the lift or cancel calls the handler that fits the phase
 * reached.
 */
#include "app/player/player_gestures.h"

#include <QLineF>

#include <algorithm>
#include <cmath>

namespace orvelle {

std::vector<std::pair<int, QPointF>>::iterator PinchTracker::find(int pointer) {
    return std::find_if(_pointers.begin(), _pointers.end(), [pointer](const auto& p) { return p.first == pointer; });
}

double PinchTracker::_distance() const {
    if (_pointers.size() < 2)
        return 0;
    // Measured between the two pointers that arrived first among those still down.
    return QLineF(_pointers[0].second, _pointers[1].second).length();
}

void PinchTracker::down(int pointer, QPointF position) {
    if (_pointers.empty())
        _active = false;
    if (auto it = find(pointer); it != _pointers.end())
        it->second = position;
    else
        _pointers.emplace_back(pointer, position);
    // A second pointer sets a new baseline, so the scale starts again from 1.
    if (_pointers.size() == 2) {
        _active = true;
        _startDistance = _distance();
        _scale = 1.0;
    }
}

void PinchTracker::move(int pointer, QPointF position) {
    auto it = find(pointer);
    if (it == _pointers.end())
        return;
    it->second = position;
    // A third finger freezes the scale. Two fingers landing on one spot give a start distance of
    // 0, which must not divide. From 200 to 240 apart gives 1.2.
    if (_pointers.size() == 2 && _startDistance && *_startDistance > 0)
        _scale = _distance() / *_startDistance;
}

std::optional<bool> PinchTracker::up(int pointer) {
    if (auto it = find(pointer); it != _pointers.end())
        _pointers.erase(it);
    // The scale stays as the two fingers left it until the last one lifts: 1.2 then answers true,
    // 0.8 false and 1.0 nothing. The active flag is left set on purpose for that last lift.
    if (!_pointers.empty() || !_startDistance)
        return std::nullopt;
    const double scale = _scale;
    _startDistance.reset();
    _scale = 1.0;
    if (scale >= inThreshold)
        return true;
    if (scale <= outThreshold)
        return false;
    return std::nullopt;
}

void PinchTracker::reset() {
    _pointers.clear();
    _startDistance.reset();
    _scale = 1.0;
    _active = false;
}

PlayerGestures::PlayerGestures(PlayerGestureHandlers handlers, QObject* parent)
    : QObject(parent), _handlers(std::move(handlers)) {
    _holdTimer.setSingleShot(true);
    _holdTimer.setInterval(kHoldTime);
    connect(&_holdTimer, &QTimer::timeout, this, [this] {
        if (_phase != Phase::possible)
            return;
        _phase = Phase::holding;
        if (_handlers.longPressStart)
            _handlers.longPressStart();
    });
}

void PlayerGestures::down(int pointer, QPointF position) {
    if (_pointer) {
        if (*_pointer == pointer)
            return;
        ++_others;
        // Another finger spoils only an undecided press; a drag or hold already under way goes on.
        if (_phase == Phase::possible) {
            _holdTimer.stop();
            _phase = Phase::rejected;
        }
        return;
    }
    _pointer = pointer;
    _start = position;
    _others = 0;
    _phase = Phase::possible;
    _holdTimer.start();
}

void PlayerGestures::move(int pointer, QPointF position) {
    if (!_pointer || *_pointer != pointer)
        return;
    // Measured from the press, not from the last move, so slow movement adds up to the slop too.
    const QPointF delta = position - _start;
    switch (_phase) {
    case Phase::possible:
        // Sideways wins a tie: (20, 20) starts a drag, (20, 30) is rejected and (10, 5) stays
        // undecided.
        if (std::abs(delta.x()) > kSlop && std::abs(delta.x()) >= std::abs(delta.y())) {
            _holdTimer.stop();
            _phase = Phase::dragging;
            if (_handlers.horizontalStart)
                _handlers.horizontalStart(position);
            if (_handlers.horizontalUpdate)
                _handlers.horizontalUpdate(position);
        } else if (std::abs(delta.y()) > kSlop) {
            _holdTimer.stop();
            _phase = Phase::rejected;
        }
        break;
    case Phase::dragging:
        if (_handlers.horizontalUpdate)
            _handlers.horizontalUpdate(position);
        break;
    default:
        break;
    }
}

void PlayerGestures::up(int pointer, QPointF) {
    if (!_pointer) {
        return;
    }
    if (*_pointer != pointer) {
        _others = std::max(0, _others - 1);
        return;
    }
    // Kept aside because finish() returns to idle. Finishing first means a handler that asks
    // dragging() or holding() already hears false.
    const Phase phase = _phase;
    finish();
    switch (phase) {
    case Phase::possible:
        if (_handlers.tap)
            _handlers.tap();
        break;
    case Phase::dragging:
        if (_handlers.horizontalEnd)
            _handlers.horizontalEnd();
        break;
    case Phase::holding:
        if (_handlers.longPressEnd)
            _handlers.longPressEnd();
        break;
    default:
        break;
    }
}

void PlayerGestures::cancel(int pointer) {
    if (!_pointer || *_pointer != pointer)
        return;
    const Phase phase = _phase;
    finish();
    // A cancelled hold ends like a lifted one, so a started long press is closed either way; a
    // cancelled undecided press calls no handler and is no tap.
    if (phase == Phase::dragging && _handlers.horizontalCancel)
        _handlers.horizontalCancel();
    else if (phase == Phase::holding && _handlers.longPressEnd)
        _handlers.longPressEnd();
}

void PlayerGestures::finish() {
    _holdTimer.stop();
    _pointer.reset();
    _phase = Phase::idle;
    _others = 0;
}

}  // namespace orvelle
