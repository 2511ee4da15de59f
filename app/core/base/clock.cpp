#include "app/core/base/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

namespace orvelle {

namespace {

class SystemClock : public Clock {
public:
    SystemClock() { _steady.start(); }
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return _steady.elapsed(); }
    void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> action) override {
        QTimer::singleShot(delay, context, std::move(action));
    }

private:
    QElapsedTimer _steady;
};

// The awaiting coroutine is resumed from the clock's timer; the anchor, owned
// by the sleeping coroutine's frame, keeps a timer that outlives the sleep from
// touching it. The awaiter itself stays trivially destructible: g++ 12 may
// destroy a temporary awaiter twice.
struct SleepAwaiter {
    Clock& clock;
    std::chrono::milliseconds delay;
    QObject* anchor;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        clock.singleShot(delay, anchor, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay) {
    const auto anchor = std::make_unique<QObject>();
    co_await SleepAwaiter{*this, delay, anchor.get()};
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace orvelle
