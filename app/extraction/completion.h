#pragma once
// A one-shot outcome that coroutines await: completed with success or failed
// with an error, at most once. Waiters are resumed from the event loop, never
// inline, so whoever settles it (a libmpv event, a timer) never runs the
// waiter's code inside its own call.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace orvelle {

class Completion : public std::enable_shared_from_this<Completion> {
public:
    static std::shared_ptr<Completion> create() { return std::shared_ptr<Completion>(new Completion()); }

    bool isOpen() const { return !_settled; }
    // Answers false when it was settled before.
    bool complete() { return settle(nullptr); }
    bool fail(std::exception_ptr error) { return settle(std::move(error)); }
    // Called once with the error, at the moment it fails.
    void onError(std::function<void(const std::exception_ptr&)> handler) { _onError = std::move(handler); }

    // Trivially destructible on purpose (g++ 12 may destroy a temporary
    // awaiter twice); the caller keeps the completion alive while it waits.
    struct Awaiter {
        Completion* self;
        bool await_ready() const noexcept { return self->_settled; }
        void await_suspend(std::coroutine_handle<> waiter) { self->_waiters.push_back(waiter); }
        void await_resume() const {
            if (self->_error)
                std::rethrow_exception(self->_error);
        }
    };
    Awaiter wait() { return Awaiter{this}; }

private:
    Completion() = default;

    bool settle(std::exception_ptr error) {
        if (_settled)
            return false;
        _settled = true;
        _error = std::move(error);
        if (_error && _onError)
            _onError(_error);
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (auto waiter : waiters)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        return true;
    }

    bool _settled = false;
    std::exception_ptr _error;
    std::vector<std::coroutine_handle<>> _waiters;
    std::function<void(const std::exception_ptr&)> _onError;
};

}  // namespace orvelle
