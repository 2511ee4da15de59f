#pragma once
// Time for every flow that states delays, budgets or time-outs. Services take
// a Clock so that tests can run hours of waiting in milliseconds.

#include <QObject>
#include <QPointer>
#include <qcorotask.h>

#include <chrono>
#include <coroutine>
#include <functional>

namespace orvelle {

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the epoch, wall clock.
    virtual qint64 nowMs() const = 0;
    // A steady reading for measuring spans.
    virtual qint64 monotonicMs() const = 0;
    // Runs `action` once after `delay` unless `context` is gone by then.
    virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) = 0;

    // Resumes the awaiting coroutine after `delay`.
    QCoro::Task<> sleep(std::chrono::milliseconds delay);

    // The real clock over the event loop.
    static Clock& system();
};

}  // namespace orvelle
