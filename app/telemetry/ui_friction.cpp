#include "app/telemetry/ui_friction.h"

#include <QDebug>

#include <algorithm>
#include <exception>

namespace orvelle {

namespace {

// Two drags this close together are one struggle with the caption's place.
constexpr qint64 kDragBurstMs = 30'000;

}  // namespace

UiFriction::UiFriction(Clock& clock, QObject* parent) : QObject(parent), _clock(clock) {}

void UiFriction::tap() { ++_tapCount; }

void UiFriction::bump(const QString& name) {
    ++_counts[name];
    _changed = true;
}

void UiFriction::drag(int fromPercent, bool lifted, int toPercent) {
    if (_closed)
        return;
    // Friction is a side report: it must never break the gesture that feeds it.
    try {
        const qint64 now = _clock.monotonicMs();
        bump(QStringLiteral("drags"));
        if (_lastDragMs && now - *_lastDragMs <= kDragBurstMs)
            bump(QStringLiteral("dragBurst"));
        _lastDragMs = now;
        if (lifted)
            bump(QStringLiteral("liftedDrags"));
        if (!_dragFrom)
            _dragFrom = std::clamp(fromPercent, 0, 100);
        const int to = std::clamp(toPercent, 0, 100);
        if (_dragTo != to) {
            _dragTo = to;
            _changed = true;
        }
    } catch (const std::exception& e) {
        qWarning() << "ui friction: drag:" << e.what();
    }
}

void UiFriction::snapBack() {
    if (_closed)
        return;
    try {
        bump(QStringLiteral("snapBacks"));
    } catch (const std::exception& e) {
        qWarning() << "ui friction: snap back:" << e.what();
    }
}

}  // namespace orvelle
