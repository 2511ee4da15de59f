/*
 * Runs coroutines on behalf of an owner and ends their waits when the owner goes. A started task
 * is listed in a shared State until it finishes; sleep, wait and guard register a wake there while
 * suspended. Cancelling sets a flag and queues those wakes and the abort hooks on the event loop,
 * where a resumed wait finds the flag and throws TaskCancelled, which the task's wrapper swallows.
 * Coroutines hold the State themselves, so they may outlive the scope. Joining waits for the task
 * list to empty, and disposal does this for several scopes under one deadline.
 */
#include "app/core/base/task_scope.h"

#include "app/core/base/async.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace orvelle {

namespace {

using detail::Wake;

// Trivially destructible on purpose: g++ 12 may destroy a temporary awaiter
// twice. The awaiting frame owns the wake.
struct WakeAwaiter {
    Wake* wake;
    // A wake that fired before the await must not suspend, as nothing would be left to resume the
    // coroutine.
    bool await_ready() const noexcept { return wake->fired; }
    void await_suspend(std::coroutine_handle<> h) noexcept { wake->waiter = h; }
    void await_resume() const noexcept {}
};

// Resumes the awaiting coroutine at the event loop's next turn.
struct NextTurn {
    // Without an application there is no event loop to resume from, so the await passes straight
    // through.
    bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr; }
    void await_suspend(std::coroutine_handle<> h) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Shared by guard() and feedGuard(). Cancellation and completion fire the same wake; `done` tells
// them apart.
struct GuardRace {
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    std::exception_ptr error;
    bool done = false;
};

// Carries the task to its end even after guard() has given up on a cancellation; the shared race
// then simply takes a result nobody reads.
QCoro::Task<> feedGuard(QCoro::Task<> task, std::shared_ptr<GuardRace> race) {
    try {
        co_await std::move(task);
    } catch (...) {
        race->error = std::current_exception();
    }
    // Set before firing, since the resumed guard() decides by this flag.
    race->done = true;
    race->wake->fire();
}

}  // namespace

// Shared by the hook and the queued call, so that either may go first. `dropped` means the abort
// has run or is no longer wanted.
struct TaskScope::CancelHook::Entry {
    std::function<void()> abort;
    bool dropped = false;
};

namespace {
// From the event loop, never inside the caller: the owner cancels while it is
// being torn down, and whatever the abort resumes must not run into that.
void queueAbort(const std::shared_ptr<TaskScope::CancelHook::Entry>& entry) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [entry] {
            // The hook may have been destroyed between queueing and this turn.
            if (entry->dropped)
                return;
            entry->dropped = true;
            // Moved out before the call: the abort may destroy its own hook, which clears
            // entry->abort and would otherwise destroy the function while it runs.
            if (auto abort = std::exchange(entry->abort, {}))
                abort();
        },
        Qt::QueuedConnection);
}
}  // namespace

struct TaskScope::State {
    QString owner;
    bool cancelled = false;
    // Tasks, waits and hooks draw from one counter. It starts at 1 because a hook with id 0 is not
    // registered.
    quint64 nextId = 1;
    // Only the pointer is kept, so the context text must outlive the task, as a literal does.
    std::map<quint64, const char*> tasks;
    // Waits that a cancellation ends early.
    std::map<quint64, std::shared_ptr<Wake>> waits;
    std::vector<std::shared_ptr<Wake>> joins;
    std::map<quint64, std::shared_ptr<CancelHook::Entry>> hooks;

    quint64 addWait(std::shared_ptr<Wake> wake) {
        const quint64 id = nextId++;
        waits.emplace(id, std::move(wake));
        return id;
    }

    void ended(quint64 id) {
        tasks.erase(id);
        if (!tasks.empty())
            return;
        // Emptied before firing, because a resumed join() erases from this same list.
        const auto waiting = std::exchange(joins, {});
        for (const auto& join : waiting)
            join->fire();
    }
};

TaskScope::TaskScope(QString owner) : _state(std::make_shared<State>()) {
    _state->owner = std::move(owner);
}

TaskScope::~TaskScope() {
    cancel();
}

QString TaskScope::owner() const {
    return _state->owner;
}

void TaskScope::start(QCoro::Task<> task, const char* context) {
    const quint64 id = _state->nextId++;
    // Listed before it runs: a QCoro task starts at once and may finish inside _run, whose ended()
    // must find the entry to remove.
    _state->tasks.emplace(id, context);
    // The wrapper's frame ends with the task; the state it holds outlives the
    // owner, so a task ending after its owner went touches nothing of it.
    [[maybe_unused]] auto running = _run(_state, id, std::move(task), context);
}

// Cancellation counts as a normal end and other exceptions are reported; either way ended() is
// reached, or a join would wait out its whole bound.
QCoro::Task<> TaskScope::_run(std::shared_ptr<State> state, quint64 id, QCoro::Task<> task,
                              const char* context) {
    try {
        co_await std::move(task);
    } catch (const TaskCancelled&) {
    } catch (...) {
        reportUncaught(QString::fromLatin1(context), std::current_exception());
    }
    state->ended(id);
}

void TaskScope::cancel() {
    if (_state->cancelled)
        return;
    _state->cancelled = true;
    // Taken out whole, so the erase by id that a resumed wait does later finds nothing and is
    // harmless.
    const auto waits = std::exchange(_state->waits, {});
    for (const auto& hook : std::exchange(_state->hooks, {}))
        queueAbort(hook.second);
    // From the event loop, never inside the caller: the owner cancels while it
    // is being torn down, and a resumed task must not run into that.
    QCoreApplication* app = QCoreApplication::instance();
    for (const auto& waiting : waits) {
        const std::shared_ptr<Wake> wake = waiting.second;
        if (app)
            QMetaObject::invokeMethod(
                app, [wake] { wake->fire(); }, Qt::QueuedConnection);
    }
}

bool TaskScope::cancelled() const {
    return _state->cancelled;
}

int TaskScope::runningCount() const {
    return int(_state->tasks.size());
}

QStringList TaskScope::running() const {
    QStringList contexts;
    for (const auto& [id, context] : _state->tasks)
        contexts << QString::fromLatin1(context);
    return contexts;
}

// True when no task is left, false when the bound passed first. The timer and the last ended()
// share one wake.
QCoro::Task<bool> TaskScope::join(std::chrono::milliseconds bound, Clock& clock) {
    const std::shared_ptr<State> state = _state;
    if (state->tasks.empty())
        co_return true;
    const auto wake = std::make_shared<Wake>();
    state->joins.push_back(wake);
    const auto anchor = std::make_unique<QObject>();
    clock.singleShot(bound, anchor.get(), [wake] { wake->fire(); });
    co_await WakeAwaiter{wake.get()};
    // After a timeout the wake is still listed; after ended() it is already gone and this does
    // nothing.
    std::erase(state->joins, wake);
    co_return state->tasks.empty();
}

void TaskScope::checkpoint() const {
    if (_state->cancelled)
        throw TaskCancelled{};
}

QCoro::Task<> TaskScope::sleep(std::chrono::milliseconds delay, Clock& clock) {
    const std::shared_ptr<State> state = _state;
    // A wait registered after cancel() would not be woken by it, so the flag is checked before
    // suspending.
    if (state->cancelled)
        throw TaskCancelled{};
    const auto wake = std::make_shared<Wake>();
    const auto anchor = std::make_unique<QObject>();
    clock.singleShot(delay, anchor.get(), [wake] { wake->fire(); });
    const quint64 id = state->addWait(wake);
    co_await WakeAwaiter{wake.get()};
    state->waits.erase(id);
    // The timer and the cancellation fire the same wake; the flag decides, even if the delay had
    // run out too.
    if (state->cancelled)
        throw TaskCancelled{};
}

TaskScope::CancelHook::CancelHook(CancelHook&& other) noexcept
    : _state(std::move(other._state)), _entry(std::move(other._entry)), _id(std::exchange(other._id, 0)) {}

TaskScope::CancelHook& TaskScope::CancelHook::operator=(CancelHook&& other) noexcept {
    if (this != &other) {
        // Takes over the current hook and disarms it at the end of this block.
        CancelHook gone(std::move(*this));
        _state = std::move(other._state);
        _entry = std::move(other._entry);
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

TaskScope::CancelHook::~CancelHook() {
    if (!_entry)
        return;
    // Stops an abort that is already queued; clearing the function frees its captures now, though
    // the queued call may still hold the entry.
    _entry->dropped = true;
    _entry->abort = {};
    if (const auto state = _state.lock())
        state->hooks.erase(_id);
}

// The abort stays armed only as long as the returned hook lives, so the caller has to keep it. On
// a cancelled scope it is queued right away.
TaskScope::CancelHook TaskScope::onCancel(std::function<void()> abort) {
    CancelHook hook;
    hook._state = _state;
    hook._entry = std::make_shared<CancelHook::Entry>();
    hook._entry->abort = std::move(abort);
    if (_state->cancelled) {
        queueAbort(hook._entry);
        return hook;
    }
    hook._id = _state->nextId++;
    _state->hooks.emplace(hook._id, hook._entry);
    return hook;
}

QCoro::Task<> TaskScope::wait(std::shared_ptr<Wake> wake) {
    const std::shared_ptr<State> state = _state;
    if (!wake->fired) {
        if (state->cancelled)
            throw TaskCancelled{};
        const quint64 id = state->addWait(wake);
        co_await WakeAwaiter{wake.get()};
        state->waits.erase(id);
    }
    // Checked even when the wake had fired beforehand: here cancellation wins over the result.
    if (state->cancelled)
        throw TaskCancelled{};
}

QCoro::Task<> TaskScope::guard(QCoro::Task<> task) {
    const std::shared_ptr<State> state = _state;
    const auto race = std::make_shared<GuardRace>();
    [[maybe_unused]] auto feeding = feedGuard(std::move(task), race);
    if (!race->done) {
        if (state->cancelled)
            throw TaskCancelled{};
        const quint64 id = state->addWait(race->wake);
        co_await WakeAwaiter{race->wake.get()};
        state->waits.erase(id);
    }
    // Unlike in wait(), a finished task wins over a cancellation, and its result or error is
    // passed on.
    if (!race->done)
        throw TaskCancelled{};
    if (race->error)
        std::rethrow_exception(race->error);
}

QCoro::Task<QStringList> disposeInReverse(std::vector<TaskScope*> scopes, std::chrono::milliseconds bound,
                                          Clock& clock) {
    // One deadline for all scopes: with a bound of 1000 ms, a first join taking 700 leaves 300 for
    // the rest.
    const qint64 deadline = clock.monotonicMs() + bound.count();
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        TaskScope* scope = *it;
        scope->cancel();
        const qint64 left = deadline - clock.monotonicMs();
        // Past the bound the rest are still cancelled, just not awaited.
        if (left > 0) {
            auto joining = scope->join(std::chrono::milliseconds(left), clock);
            co_await std::move(joining);
        }
    }
    // The waits cancelled last end at the next turn.
    co_await NextTurn{};
    QStringList left;
    for (TaskScope* scope : scopes) {
        for (const QString& context : scope->running())
            left << scope->owner() + QStringLiteral(": ") + context;
    }
    co_return left;
}

}  // namespace orvelle
