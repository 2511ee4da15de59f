#pragma once
// Awaiting a task for at most a given time. The task itself keeps running
// when the limit passes (neither a channel call nor a blocking probe can be
// taken back); its late result goes to an optional handler so that whatever it
// holds (a descriptor, a handle) can still be released.

#include "app/core/base/clock.h"

#include <QObject>
#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvelle {

// An operation that did not finish within its limit. `message` is the
// operation's name as the caller gave it.
class TimeoutError : public std::runtime_error {
public:
    TimeoutError(const QString& operation, std::chrono::milliseconds limit)
        : std::runtime_error(
              QStringLiteral("%1 (timed out after %2 ms)").arg(operation).arg(limit.count()).toStdString()),
          _operation(operation), _limit(limit) {}
    QString message() const { return _operation; }
    std::chrono::milliseconds limit() const { return _limit; }

private:
    QString _operation;
    std::chrono::milliseconds _limit;
};

namespace detail {

template <typename T>
struct RaceState {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;

    void finish() {
        done = true;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

// Trivially destructible on purpose: g++ 12 may destroy a temporary awaiter
// twice. The awaiting frame owns the state.
template <typename T>
struct RaceAwaiter {
    RaceState<T>* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

template <typename T>
QCoro::Task<> feedRace(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state, std::function<void(T)> onLate) {
    try {
        T value = co_await std::move(task);
        if (state->done) {
            if (onLate)
                onLate(std::move(value));
            co_return;
        }
        state->value.emplace(std::move(value));
    } catch (...) {
        if (state->done)
            co_return;
        state->error = std::current_exception();
    }
    state->finish();
}

}  // namespace detail

// Completes with the task's result, or throws TimeoutError once `limit` has
// passed on `clock`. A result arriving after the limit is handed to `onLate`.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, Clock& clock, QString operation,
                           std::function<void(T)> onLate) {
    auto state = std::make_shared<detail::RaceState<T>>();
    // The timer is bound to this frame, so it is gone once we return.
    auto anchor = std::make_unique<QObject>();
    [[maybe_unused]] auto feeding = detail::feedRace<T>(std::move(task), state, std::move(onLate));
    if (!state->done) {
        clock.singleShot(limit, anchor.get(), [state] {
            if (state->done)
                return;
            state->timedOut = true;
            state->finish();
        });
        co_await detail::RaceAwaiter<T>{state.get()};
    }
    if (state->timedOut)
        throw TimeoutError(operation, limit);
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

// Without a late handler. An overload rather than a default argument, so a
// caller's co_await expression holds no temporary (g++ 12 destroys those twice).
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, Clock& clock, QString operation) {
    return withTimeout<T>(std::move(task), limit, clock, std::move(operation), std::function<void(T)>());
}

}  // namespace orvelle
