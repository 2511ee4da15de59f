#pragma once
// A result that several coroutines may wait for, each with its own time
// limit, while the work behind it keeps running: the gateway waits for one
// upstream fetch for a while, then starts a second one and takes whichever
// answers first, and concurrent callers share one listener check.

#include "app/core/base/clock.h"

#include <QObject>

#include <qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

namespace detail {

struct PendingWaiter {
    std::coroutine_handle<> handle;
    bool resumed = false;
    bool timedOut = false;

    void wake(bool byTimeout) {
        if (resumed || !handle)
            return;
        resumed = true;
        timedOut = byTimeout;
        std::exchange(handle, {}).resume();
    }
};

// Trivially destructible: g++ 12 may destroy a temporary awaiter twice.
struct PendingAwaiter {
    PendingWaiter* waiter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
    void await_resume() const noexcept {}
};

}  // namespace detail

template <typename T>
class Pending {
public:
    Pending() : _state(std::make_shared<State>()) {}

    // Runs `task` at once; its result or failure completes the pending value.
    static Pending start(QCoro::Task<T> task) {
        Pending pending;
        [[maybe_unused]] auto feeding = feed(std::move(task), pending._state);
        return pending;
    }

    bool isDone() const { return _state->done; }
    // True when both name the same pending value.
    bool sameAs(const Pending& other) const { return _state == other._state; }
    bool failed() const { return _state->done && bool(_state->error); }

    void resolve(T value) {
        if (_state->done)
            return;
        _state->value.emplace(std::move(value));
        finish(_state);
    }
    void fail(std::exception_ptr error) {
        if (_state->done)
            return;
        _state->error = std::move(error);
        finish(_state);
    }

    // The value, or the failure rethrown. Only once done.
    T result() const {
        if (_state->error)
            std::rethrow_exception(_state->error);
        return *_state->value;
    }
    std::exception_ptr error() const { return _state->error; }

    // Waits until done; never throws.
    QCoro::Task<> wait() const {
        auto state = _state;
        if (state->done)
            co_return;
        auto waiter = std::make_shared<detail::PendingWaiter>();
        state->waiters.push_back(waiter);
        detail::PendingAwaiter awaiter{waiter.get()};
        co_await awaiter;
    }

    // Waits until done or until `limit` has passed on `clock`; true when done.
    QCoro::Task<bool> waitFor(Clock& clock, std::chrono::milliseconds limit) const {
        auto state = _state;
        if (state->done)
            co_return true;
        if (limit.count() <= 0)
            co_return false;
        auto waiter = std::make_shared<detail::PendingWaiter>();
        state->waiters.push_back(waiter);
        // The timer is bound to this frame, so it is gone once we return.
        auto anchor = std::make_unique<QObject>();
        clock.singleShot(limit, anchor.get(), [waiter] { waiter->wake(true); });
        detail::PendingAwaiter awaiter{waiter.get()};
        co_await awaiter;
        co_return !waiter->timedOut;
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::shared_ptr<detail::PendingWaiter>> waiters;
    };

    static void finish(const std::shared_ptr<State>& state) {
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto& waiter : waiters)
            waiter->wake(false);
    }

    static QCoro::Task<> feed(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            T value = co_await std::move(task);
            if (!state->done) {
                state->value.emplace(std::move(value));
                finish(state);
            }
        } catch (...) {
            if (!state->done) {
                state->error = std::current_exception();
                finish(state);
            }
        }
    }

    std::shared_ptr<State> _state;
};

// A signal that completes once; waiters resume when it does.
using PendingSignal = Pending<bool>;

}  // namespace orvelle
