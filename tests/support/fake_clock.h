#pragma once
// A clock that moves only when the test says so. Timers fire in due order
// during `advance`, each at its own moment.

#include "app/core/base/clock.h"

#include <QPointer>

#include <vector>

namespace orvelle::test {

class FakeClock : public Clock {
public:
    explicit FakeClock(qint64 startMs = 1'700'000'000'000) : _now(startMs) {}

    qint64 nowMs() const override { return _now; }
    qint64 monotonicMs() const override { return _now - _start; }
    void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override;

    // Moves time forward, firing every timer that falls due on the way, and
    // lets the event loop run after each so that resumed coroutines proceed.
    void advance(std::chrono::milliseconds by);
    // The machine slept: time jumps forward at once, and the timers that fell
    // due meanwhile fire late, all at the new time.
    void sleepThrough(std::chrono::milliseconds by);
    // Timers not yet fired.
    int pending() const;

private:
    struct Timer {
        qint64 due;
        quint64 seq;
        QPointer<QObject> context;
        bool hadContext;
        std::function<void()> action;
    };

    qint64 _now;
    qint64 _start = _now;
    quint64 _seq = 0;
    std::vector<Timer> _timers;
};

}  // namespace orvelle::test
