/*
 * Keeps one-shot timers in an unsorted vector and fires them from advance, in the caller's own
 * stack. A timer armed by an action joins the same pass if it falls due by the target time.
 */
#include "tests/support/fake_clock.h"

#include <QCoreApplication>

#include <algorithm>

namespace orvelle::test {

void FakeClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) {
    _timers.push_back({_now + std::max<qint64>(0, delay.count()), _seq++, context, context != nullptr,
                       std::move(action)});
}

int FakeClock::pending() const { return int(_timers.size()); }

void FakeClock::sleepThrough(std::chrono::milliseconds by) {
    // The time moves first, so advance(0) finds the overdue timers and runs them without turning
    // _now back to their due times.
    _now += by.count();
    advance(std::chrono::milliseconds(0));
}

void FakeClock::advance(std::chrono::milliseconds by) {
    const qint64 target = _now + by.count();
    for (;;) {
        QCoreApplication::processEvents();
        auto next = std::min_element(_timers.begin(), _timers.end(), [](const Timer& a, const Timer& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (next == _timers.end() || next->due > target)
            break;
        Timer timer = std::move(*next);
        // Removed before the action runs, because the action may arm new timers and so move the
        // vector's elements.
        _timers.erase(next);
        _now = std::max(_now, timer.due);
        // A destroyed context cancels its timer; a timer armed without a context still fires.
        if (timer.hadContext && !timer.context)
            continue;
        timer.action();
    }
    _now = target;
    QCoreApplication::processEvents();
}

}  // namespace orvelle::test
