#pragma once
// A result that is settled once and may be awaited by any number of
// coroutines: the outcome of the sign-in under way (shared by every caller of
// `login`), a step of the secure-store write queue, the loopback listener's
// callback. Waiters are resumed from the event loop, never inside the call
// that settles, so the settling code finishes first (a request handler writes
// its answer before the listener closes its server).

#include <QCoreApplication>
#include <QMetaObject>

#include <qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

template <typename T>
class OneShot {
public:
    bool done() const { return _done; }

    // The first settling wins; later ones are ignored (false).
    bool settle(T value) {
        if (_done)
            return false;
        _value.emplace(std::move(value));
        finish();
        return true;
    }
    bool fail(std::exception_ptr error) {
        if (_done)
            return false;
        _error = std::move(error);
        finish();
        return true;
    }

    // The value, or the failure rethrown. The shared pointer keeps the state
    // alive for as long as the waiter needs it.
    static QCoro::Task<T> wait(std::shared_ptr<OneShot> self) {
        if (!self->_done) {
            Awaiter awaiter{self.get()};
            co_await awaiter;
        }
        if (self->_error)
            std::rethrow_exception(self->_error);
        T copy = *self->_value;
        co_return copy;
    }

    // Completes when settled, whatever the result; never throws.
    static QCoro::Task<> settled(std::shared_ptr<OneShot> self) {
        if (!self->_done) {
            Awaiter awaiter{self.get()};
            co_await awaiter;
        }
    }

private:
    // Trivially destructible: g++ 12 may destroy an awaiter twice.
    struct Awaiter {
        OneShot* state;
        bool await_ready() const noexcept { return state->_done; }
        void await_suspend(std::coroutine_handle<> handle) { state->_waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    void finish() {
        _done = true;
        auto waiters = std::exchange(_waiters, {});
        for (auto handle : waiters)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); },
                                      Qt::QueuedConnection);
    }

    bool _done = false;
    std::optional<T> _value;
    std::exception_ptr _error;
    std::vector<std::coroutine_handle<>> _waiters;
};

}  // namespace orvelle
