#pragma once
// Background work that belongs to an owner. A service or screen starts the
// tasks it does not await through its scope; when the owner goes it cancels
// them, and the quit path awaits what is still running within a bound. A
// cancelled task stops at its next wait through the scope (a sleep, a guarded
// wait), which throws TaskCancelled; that unwinds its frames instead of
// leaving them suspended for good.

#include "app/core/base/clock.h"

#include <qcorotask.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

namespace detail {
// One suspended wait that either of two events may end, whichever comes first.
struct Wake {
    std::coroutine_handle<> waiter;
    bool fired = false;

    void fire() {
        if (fired)
            return;
        fired = true;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};
}  // namespace detail

// Thrown at a wait of a cancelled scope. Not a std::exception, so that the
// handlers of a flow's own failures let it through to the scope.
struct TaskCancelled {};

class TaskScope {
public:
    explicit TaskScope(QString owner = QString());
    // Cancels what is still running; the tasks end on their own afterwards.
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Keeps `task` until it ends. Its failure is logged and reported as an
    // uncaught error under `context`; a cancellation is not a failure.
    void start(QCoro::Task<> task, const char* context);

    // Asks every task to stop: waits through the scope end at once, from the
    // event loop, and every later one fails straight away.
    void cancel();
    bool cancelled() const;

    // The owner's name, for the log of what was still running.
    QString owner() const;
    // What is still running, by context.
    int runningCount() const;
    QStringList running() const;

    // Completes once every task has ended, or after `bound` on `clock`; true
    // when none is left.
    QCoro::Task<bool> join(std::chrono::milliseconds bound, Clock& clock = Clock::system());

    // Waits `delay` on `clock`; throws TaskCancelled when the scope is or
    // gets cancelled. Safe to use after the scope itself is gone.
    QCoro::Task<> sleep(std::chrono::milliseconds delay, Clock& clock = Clock::system());
    // Throws TaskCancelled when the scope was cancelled.
    void checkpoint() const;

    // Awaits `task`, but gives up with TaskCancelled once the scope is
    // cancelled; the task itself then goes on alone, so only a wait that ends
    // by itself (a request with a time-out) may be left this way.
    QCoro::Task<> guard(QCoro::Task<> task);
    template <typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task);

    struct State;

    // Ends a wait that the scope cannot end by itself (a request under way, a
    // peer's answer): once the scope is cancelled, `abort` runs from the event
    // loop, unless the hook is gone by then. A hook taken after the
    // cancellation runs at the next turn.
    class CancelHook {
    public:
        CancelHook() = default;
        CancelHook(CancelHook&& other) noexcept;
        CancelHook& operator=(CancelHook&& other) noexcept;
        ~CancelHook();

        struct Entry;

    private:
        friend class TaskScope;
        std::weak_ptr<State> _state;
        std::shared_ptr<Entry> _entry;
        quint64 _id = 0;
    };
    [[nodiscard]] CancelHook onCancel(std::function<void()> abort);

    // Waits until `wake` fires; throws TaskCancelled when the scope is or gets
    // cancelled first. Safe to use after the scope itself is gone.
    QCoro::Task<> wait(std::shared_ptr<detail::Wake> wake);
    // Waits for the next emission of `signal` by `sender`; throws
    // TaskCancelled when the scope is or gets cancelled first. The signal's
    // arguments are not kept: a caller that needs them stores them in a slot
    // of its own, connected before this wait.
    template <typename Sender, typename Signal>
    QCoro::Task<> until(Sender* sender, Signal signal);

private:
    static QCoro::Task<> _run(std::shared_ptr<State> state, quint64 id, QCoro::Task<> task,
                              const char* context);

    std::shared_ptr<State> _state;
};

// Cancels the scopes in the reverse of the order given (the owners' creation
// order), awaiting each in turn, all within `bound` on `clock`. Answers what
// was still running then, as "owner: context".
QCoro::Task<QStringList> disposeInReverse(std::vector<TaskScope*> scopes, std::chrono::milliseconds bound,
                                          Clock& clock = Clock::system());

template <typename Sender, typename Signal>
QCoro::Task<> TaskScope::until(Sender* sender, Signal signal) {
    auto wake = std::make_shared<detail::Wake>();
    // Bound to this frame, so an emission after the wait has ended reaches nothing.
    QObject receiver;
    // Takes none of the signal's arguments: a private signal's tag arrives as
    // a null reference, which no parameter may bind to.
    QObject::connect(sender, signal, &receiver, [wake] { wake->fire(); });
    auto waiting = wait(wake);
    co_await std::move(waiting);
}

namespace detail {
// Runs `task` to its end and keeps its result for a guarded wait.
template <typename T>
QCoro::Task<> keepResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
QCoro::Task<T> TaskScope::guard(QCoro::Task<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    auto waiting = guard(detail::keepResult<T>(std::move(task), slot));
    co_await std::move(waiting);
    co_return std::move(**slot);
}

}  // namespace orvelle
