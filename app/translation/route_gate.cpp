/*
 * Lets one translation route at a time send work for a route group. `claim` gives out a ticket
 * carrying the group's current generation and drain, and a changed route raises the generation and
 * starts a drain that settles what is still in `pending`. `submitKeyed` awaits that drain, checks
 * the ticket again, and records each submission in `pending` before waiting for its job key. An
 * entry leaves that list through `markTerminal`, a definite refusal or a successful drain, and the
 * last `release` starts a clean-up that may drop the whole group. Callers must claim before they
 * submit and release once they are done.
 */
#include "app/translation/route_gate.h"

#include "app/core/base/task_scope.h"
#include "app/core/base/with_timeout.h"
#include "ov_protocol/request_errors.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <unordered_map>
#include <vector>

namespace orvelle {

namespace route_gate_detail {

// Stands in for a result without a value, since `Outcome` stores its result in a std::optional,
// which cannot hold void.
struct Unit {};

// A result that any number of coroutines may await, completed once.
template <typename T>
struct Outcome {
    // Once `done` is set, exactly one of `value` and `error` is filled, and neither changes again.
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void succeed(T v) {
        // The first completion wins and later ones are ignored. The drain relies on this: its
        // timer and its coroutine both try to finish it.
        if (done) return;
        value.emplace(std::move(v));
        finish();
    }
    void fail(std::exception_ptr e) {
        if (done) return;
        error = std::move(e);
        finish();
    }

private:
    void finish() {
        // Set before anyone resumes, so a resumed coroutine that awaits this result again gets it
        // at once instead of queueing in a list that is no longer walked.
        done = true;
        // Waiters may claim, submit or release as they resume: work on a copy.
        const auto resuming = std::exchange(waiters, {});
        for (auto handle : resuming) handle.resume();
    }
};

// Trivially destructible: g++ 12 may destroy a temporary awaiter twice.
template <typename T>
struct OutcomeAwaiter {
    // A bare pointer is enough because `awaitOutcome` holds the shared pointer in its own frame
    // for as long as it is suspended.
    Outcome<T>* outcome;
    bool await_ready() const noexcept { return outcome->done; }
    void await_suspend(std::coroutine_handle<> handle) { outcome->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

template <typename T>
QCoro::Task<T> awaitOutcome(std::shared_ptr<Outcome<T>> outcome) {
    if (!outcome->done) co_await OutcomeAwaiter<T>{outcome.get()};
    if (outcome->error) std::rethrow_exception(outcome->error);
    // A copy: QCoro moves from an lvalue handed to co_return, and other
    // waiters still read the stored value.
    T copy = *outcome->value;
    co_return copy;
}

// A type of its own rather than an alias, so that the header can forward-declare it. Template
// deduction does not see through the shared pointer to the base, hence the explicit
// `awaitOutcome<Unit>` at the calls.
struct Drain : Outcome<Unit> {};

}  // namespace route_gate_detail

using route_gate_detail::awaitOutcome;
using route_gate_detail::Drain;
using route_gate_detail::Outcome;
using route_gate_detail::Unit;

namespace {

// One request sent for a window, kept until its fate is known. `client`, `query` and `track` are
// what a later lookup needs if the send fails without saying whether a job exists.
struct Submission {
    std::shared_ptr<RouteClient> client;
    WindowQuery query;
    bool track = false;
    std::shared_ptr<Outcome<QString>> future;
    // The ticket's generation, so that `markTerminal` removes only entries of its own route.
    int generation = 0;
    std::optional<QString> jobKey;
    // Monotonic milliseconds at which the send was first seen to have failed; the miss grace
    // counts from here. Set once and not moved by later attempts.
    std::optional<qint64> firstMissMs;
};
using SubmissionPtr = std::shared_ptr<Submission>;

// The state of one route group, shared by the map and the coroutines working on it, so it can
// outlive its map entry.
struct RouteState {
    std::optional<QString> routeKey;
    // Held as well as compared: while this pointer keeps the identity alive, its address cannot be
    // reused by a different one and pass for equal.
    std::shared_ptr<const void> identity;
    // Raised for each new route. Tickets and drains carry the value they started with and count as
    // superseded once it differs.
    int generation = 0;
    int holders = 0;
    // Raised by every claim and by the release of the last holder, so that a clean-up can tell
    // whether anyone came back while it waited.
    int epoch = 0;
    bool drainFailed = false;
    std::shared_ptr<Drain> drain;
    // May hold submissions of several generations: a drain that fails leaves its entries here for
    // the next one.
    std::vector<SubmissionPtr> pending;
};
using StatePtr = std::shared_ptr<RouteState>;

// Gives a new group a drain to await, so that `claim` and `cleanUp` need no case for a missing
// one.
std::shared_ptr<Drain> completedDrain() {
    auto drain = std::make_shared<Drain>();
    drain->succeed(Unit{});
    return drain;
}

std::exception_ptr drainTimeout() { return std::make_exception_ptr(RouteGateTimeout(kRouteDrainTimeout)); }

// A refusal after which the service certainly created no job.
bool definitelyRejected(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OvApiException& e) {
        // Other statuses and errors that are not an `OvApiException` leave the outcome unknown: a
        // 500 or a lost connection may follow a job that was created. Those submissions stay
        // pending and are looked up. A 429 counts as a refusal only with the `gapRetryLimited`
        // action.
        switch (e.status()) {
        case 400:
        case 401:
        case 403:
        case 404:
        case 409:
        case 413:
        case 422:
            return true;
        case 429:
            return e.action() == RequestErrorAction::gapRetryLimited;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

void removeFrom(std::vector<SubmissionPtr>& pending, const std::vector<SubmissionPtr>& gone) {
    std::erase_if(pending, [&](const SubmissionPtr& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
}

}  // namespace

// Held by shared pointer in the gate and in its coroutines, so one that resumes late still finds
// the clock, the states and the scope.
struct RouteGate::Core {
    explicit Core(Clock& c) : clock(&c) {}
    Clock* clock;
    // Context of the gate's timers: they die with the gate.
    QObject anchor;
    std::unordered_map<QString, StatePtr> states;
    // The drains, sends and clean-ups the gate runs for its claimers.
    TaskScope tasks{QStringLiteral("route gate")};

    qint64 now() const { return clock->monotonicMs(); }
};

namespace {

using Core = RouteGate::Core;
using CorePtr = std::shared_ptr<Core>;

// Holds the client, whose call may refer to it, until the call ends: a
// cancelled gate stops awaiting it before that.
template <typename T>
QCoro::Task<T> holding(std::shared_ptr<RouteClient> client, QCoro::Task<T> call) {
    T value = co_await std::move(call);
    co_return value;
}

// One lookup of an unsettled submission's window through `client`, within the time left.
QCoro::Task<std::optional<QString>> lookupOnce(CorePtr core, SubmissionPtr sub, qint64 deadlineMs,
                                               std::shared_ptr<RouteClient> client) {
    // The deadline belongs to the whole drain or clean-up, so each step gets only what earlier
    // steps left of it.
    const qint64 left = deadlineMs - core->now();
    if (left <= 0) throw RouteGateTimeout(kRouteDrainTimeout);
    std::optional<QString> key;
    bool timedOut = false;
    try {
        const std::chrono::microseconds limit = std::chrono::milliseconds(left);
        auto lookup = withTimeout<std::optional<QString>>(client->lookupJobKey(sub->query, sub->track, limit),
                                                          std::chrono::milliseconds(left), *core->clock,
                                                          QStringLiteral("route lookup"));
        auto guarded = core->tasks.guard(holding(client, std::move(lookup)));
        key = co_await std::move(guarded);
    } catch (const TimeoutError&) {
        // Only a time-out is turned into the gate's own error. Another lookup failure passes
        // through and fails the settling, because it does not show that no job exists.
        timedOut = true;
    }
    if (timedOut) throw RouteGateTimeout(kRouteDrainTimeout);
    co_return key;
}

// Waits until the submission is known to have created no job, or its job is terminal.
QCoro::Task<> settle(CorePtr core, SubmissionPtr sub, qint64 deadlineMs, std::shared_ptr<RouteClient> client) {
    std::optional<QString> key;
    std::exception_ptr submitError;
    try {
        // The request may still be running, and this wait has no limit of its own. For a drain,
        // the timer set in `claim` releases the waiters meanwhile.
        auto submitted = core->tasks.guard(awaitOutcome(sub->future));
        key = co_await std::move(submitted);
    } catch (const TaskCancelled&) {
        // The gate's own cancellation must not be taken for a failed send, which would start a
        // lookup.
        throw;
    } catch (...) {
        submitError = std::current_exception();
    }
    if (submitError) {
        if (definitelyRejected(submitError)) co_return;
        if (!sub->firstMissMs) sub->firstMissMs = core->now();
        auto first = lookupOnce(core, sub, deadlineMs, client);
        key = co_await std::move(first);
        if (!key) {
            // One miss proves nothing while a job may still appear. With a failure at 10,000 ms,
            // `untilMs` is 70,000; a miss at 25,000 sleeps 45,000 ms and looks again. A miss at
            // 80,000 is already past the grace and counts as final. If the deadline falls before
            // 70,000, waiting is pointless and the time-out is raised at once.
            const qint64 untilMs = *sub->firstMissMs + std::chrono::milliseconds(RouteGate::kMissGrace).count();
            if (untilMs > core->now()) {
                if (untilMs > deadlineMs) throw RouteGateTimeout(kRouteDrainTimeout);
                auto pause =
                    core->tasks.sleep(std::chrono::milliseconds(untilMs - core->now()), *core->clock);
                co_await std::move(pause);
                auto again = lookupOnce(core, sub, deadlineMs, client);
                key = co_await std::move(again);
            }
        }
        // Missing after the grace means that no job was created, so there is nothing to wait for.
        if (!key) co_return;
    }
    const qint64 left = deadlineMs - core->now();
    if (left <= 0) throw RouteGateTimeout(kRouteDrainTimeout);
    // The wait ends by itself within `left`; the gate only stops awaiting it.
    auto wait = core->tasks.guard(holding(client, client->waitForJob(*key, std::chrono::milliseconds(left))));
    const std::optional<Job> job = co_await std::move(wait);
    // An empty result means the wait was cancelled, so the job may still be running and the old
    // route does not count as finished.
    if (!job || !isTerminal(job->status)) throw RouteGateStateError(kOldRouteNotTerminal);
}

QCoro::Task<> settleRecording(CorePtr core, SubmissionPtr sub, qint64 deadlineMs,
                              std::shared_ptr<RouteClient> client, std::shared_ptr<std::exception_ptr> first) {
    // Keeps every error in `first` instead of throwing, so `settleAll` can await all its tasks.
    // The earliest failure is kept, but a cancellation replaces it.
    try {
        auto task = settle(core, sub, deadlineMs, client);
        co_await std::move(task);
    } catch (const TaskCancelled&) {
        *first = std::current_exception();
    } catch (...) {
        if (!*first) *first = std::current_exception();
    }
}

// Settles every submission at once; fails with the first failure once all ended.
// Without `client` each submission is settled with the client that sent it.
QCoro::Task<> settleAll(CorePtr core, std::vector<SubmissionPtr> subs, qint64 deadlineMs,
                        std::shared_ptr<RouteClient> client) {
    auto first = std::make_shared<std::exception_ptr>();
    std::vector<QCoro::Task<>> running;
    running.reserve(subs.size());
    // QCoro tasks start when called, so all submissions settle side by side here and the loop
    // below only collects them. Three jobs of 20, 50 and 30 s take about 50 s, not 100.
    for (const SubmissionPtr& sub : subs)
        running.push_back(settleRecording(core, sub, deadlineMs, client ? client : sub->client, first));
    for (auto& task : running) co_await std::move(task);
    if (*first) std::rethrow_exception(*first);
}

void finishDrain(const StatePtr& state, int generation, const std::shared_ptr<Drain>& drain, std::exception_ptr error) {
    // Both the timer and `runDrain` end up here; whichever comes second does nothing.
    if (drain->done) return;
    // Marked before waiters resume, so that a claim they make starts afresh.
    if (error && state->generation == generation) state->drainFailed = true;
    if (error) drain->fail(std::move(error));
    else drain->succeed(Unit{});
}

QCoro::Task<> drainBody(CorePtr core, StatePtr state, int generation, std::shared_ptr<Drain> previous,
                        qint64 deadlineMs, std::shared_ptr<RouteClient> client) {
    try {
        // Drains of a group run one after another. With routes A, B and C claimed in turn, C's
        // drain waits for B's, which settles A's submissions; whatever B's leaves behind is still
        // in `pending` for C's.
        auto before = core->tasks.guard(awaitOutcome<Unit>(previous));
        co_await std::move(before);
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        // The previous route's failure is not this route's.
    }
    if (core->now() >= deadlineMs) throw RouteGateTimeout(kRouteDrainTimeout);
    // Taken only after the previous drain ended, so entries it settled are gone. The new route
    // cannot have added any, because its submissions wait for this very drain.
    const std::vector<SubmissionPtr> snapshot = state->pending;
    auto settling = settleAll(core, snapshot, deadlineMs, client);
    co_await std::move(settling);
    if (core->now() >= deadlineMs) throw RouteGateTimeout(kRouteDrainTimeout);
    // A newer claim came in during the settling. Its drain waits for this one and settles the
    // entries itself, so they are left in place.
    if (state->generation != generation) throw RouteGateStateError(kRouteSuperseded);
    removeFrom(state->pending, snapshot);
}

QCoro::Task<> runDrain(CorePtr core, StatePtr state, int generation, std::shared_ptr<Drain> drain,
                       std::shared_ptr<Drain> previous, qint64 deadlineMs, std::shared_ptr<RouteClient> client) {
    std::exception_ptr error;
    try {
        auto body = drainBody(core, state, generation, std::move(previous), deadlineMs, std::move(client));
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // If the timer already failed the drain, this call changes nothing.
    finishDrain(state, generation, drain, std::move(error));
}

// Holds the send, whose coroutine may refer to it, until its request ends.
QCoro::Task<QString> sending(RouteSend send) {
    auto request = send();
    QString key = co_await std::move(request);
    co_return key;
}

// Runs apart from the submitter and passes the result to `future`, where both `submitKeyed` and a
// later drain can read it. Each way out completes the future, cancellation included, so its
// waiters are not left hanging.
QCoro::Task<> feedSend(TaskScope& scope, RouteSend send, std::shared_ptr<Outcome<QString>> future) {
    try {
        // The request ends by itself with its own time-out; a cancelled gate
        // only stops awaiting it.
        auto request = scope.guard(sending(std::move(send)));
        QString key = co_await std::move(request);
        future->succeed(std::move(key));
    } catch (...) {
        future->fail(std::current_exception());
    }
}

QCoro::Task<> cleanUp(CorePtr core, QString group, StatePtr state, int epoch) {
    const qint64 deadlineMs = core->now() + std::chrono::milliseconds(RouteGate::kDrainLimit).count();
    bool settled = true;
    try {
        // The current drain may still be settling older entries. If it failed, this throws and the
        // group stays, so the next claim still finds those submissions.
        auto drained = core->tasks.guard(awaitOutcome<Unit>(state->drain));
        co_await std::move(drained);
        // Without a client given, each submission is settled through the one that sent it, as no
        // new claimer exists here.
        auto settling = settleAll(core, state->pending, deadlineMs, nullptr);
        co_await std::move(settling);
    } catch (...) {
        settled = false;
    }
    if (!settled) co_return;
    const auto it = core->states.find(group);
    // Each check covers a change during the waits: the group may have been replaced by a new
    // state, claimed again, or claimed and released again. In the last case `holders` is back at 0
    // and only `epoch` shows it; the later release has its own clean-up.
    if (it != core->states.end() && it->second == state && state->holders == 0 && state->epoch == epoch)
        core->states.erase(it);
}

}  // namespace

RouteGate::RouteGate(Clock& clock) : _core(std::make_shared<Core>(clock)) {}

RouteGate::~RouteGate() {
    _core->tasks.cancel();
    // Whoever still waits for a drain or a send of this gate learns that it
    // went instead of waiting for good; from the event loop, like the scope's
    // own cancellation, so that nobody resumes inside this destructor.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [core = _core] {
            // Results that are already complete keep their value, as `fail` ignores them. The
            // states and the pending lists are copied because resumed waiters may change both.
            const auto gone = std::make_exception_ptr(TaskCancelled{});
            const auto states = core->states;
            for (const auto& [group, state] : states) {
                state->drain->fail(gone);
                const auto pending = state->pending;
                for (const SubmissionPtr& sub : pending)
                    sub->future->fail(gone);
            }
        },
        Qt::QueuedConnection);
}

TaskScope& RouteGate::tasks() {
    return _core->tasks;
}

std::shared_ptr<RouteTicket> RouteGate::claim(const QString& group, const QString& routeKey,
                                              std::shared_ptr<RouteClient> client) {
    StatePtr& slot = _core->states[group];
    if (!slot) {
        slot = std::make_shared<RouteState>();
        slot->drain = completedDrain();
    }
    const StatePtr state = slot;
    state->holders += 1;
    // Voids a clean-up in progress: one started at epoch 2 finds 3 and leaves the group alone.
    state->epoch += 1;

    const auto identity = client ? client->admissionIdentity() : nullptr;
    auto ticket = std::make_shared<RouteTicket>();
    ticket->group = group;
    ticket->routeKey = routeKey;
    // A new group has no route key, so its first claim goes past this and becomes generation 1,
    // with nothing to settle. After a failed drain even the same route starts a new generation,
    // which supersedes the tickets of the old one.
    if (state->routeKey == routeKey && !state->drainFailed && state->identity == identity) {
        ticket->generation = state->generation;
        ticket->drain = state->drain;
        return ticket;
    }

    state->routeKey = routeKey;
    state->identity = identity;
    state->drainFailed = false;
    const int generation = ++state->generation;
    const std::shared_ptr<Drain> previous = state->drain;
    const qint64 deadlineMs = _core->now() + std::chrono::milliseconds(kDrainLimit).count();
    auto drain = std::make_shared<Drain>();
    state->drain = drain;
    // Enforces the limit from outside, since some waits inside the drain have none. The drain
    // fails for its waiters after 300 s even if its coroutine is still suspended.
    _core->clock->singleShot(kDrainLimit, &_core->anchor,
                             [state, generation, drain] { finishDrain(state, generation, drain, drainTimeout()); });
    // The new generation and drain must be stored before this: the coroutine starts running at the
    // call and compares the generation.
    _core->tasks.start(runDrain(_core, state, generation, drain, previous, deadlineMs, std::move(client)),
                       "route drain");

    ticket->generation = generation;
    ticket->drain = drain;
    return ticket;
}

QCoro::Task<QString> RouteGate::submitKeyed(std::shared_ptr<RouteTicket> ticket, std::shared_ptr<RouteClient> client,
                                            WindowQuery query, bool track, RouteSend send, RouteValidate validate) {
    const CorePtr core = _core;
    bool drainTimedOut = false;
    try {
        // Either kind of time-out becomes the one message that `isRouteDrainFailure` recognises.
        // Other drain errors, such as "old_route_not_terminal", reach the caller unchanged.
        auto drained = awaitOutcome<Unit>(ticket->drain);
        co_await std::move(drained);
    } catch (const RouteGateTimeout&) {
        drainTimedOut = true;
    } catch (const TimeoutError&) {
        drainTimedOut = true;
    }
    if (drainTimedOut) throw RouteGateTimeout(kRouteDrainTimeout);

    // Asked after the drain, not before, because the source may have changed during a wait of up
    // to 300 s.
    if (validate) {
        auto check = validate();
        const bool current = co_await std::move(check);
        if (!current) throw RouteGateStateError(kRouteSourceChanged);
    }

    // Comes after the validation, which can suspend and let another claim in. Nothing is awaited
    // from here until the submission is in `pending`, so a new route's drain cannot miss it.
    const auto it = core->states.find(ticket->group);
    if (!ticket->active || it == core->states.end() || it->second->generation != ticket->generation ||
        it->second->routeKey != ticket->routeKey)
        throw RouteGateStateError(kRouteSuperseded);
    const StatePtr state = it->second;

    auto sub = std::make_shared<Submission>();
    sub->client = std::move(client);
    sub->query = std::move(query);
    sub->track = track;
    sub->generation = ticket->generation;
    sub->future = std::make_shared<Outcome<QString>>();
    _core->tasks.start(feedSend(_core->tasks, std::move(send), sub->future), "route submission");
    state->pending.push_back(sub);

    std::optional<QString> key;
    std::exception_ptr error;
    try {
        auto sent = awaitOutcome(sub->future);
        key = co_await std::move(sent);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Starts the miss grace at the failure, so a drain that begins much later need not wait it
        // out again.
        if (!sub->firstMissMs) sub->firstMissMs = core->now();
        // A definite refusal leaves nothing to settle. After any other error the entry stays, and
        // the next drain or clean-up finds out whether a job exists.
        if (definitelyRejected(error)) std::erase(state->pending, sub);
        std::rethrow_exception(error);
    }
    // Lets `markTerminal` find the entry. A successful submission stays pending, as its job is
    // only created, not finished.
    sub->jobKey = *key;
    co_return *key;
}

void RouteGate::markTerminal(const RouteTicket& ticket, const QString& jobKey) {
    const auto it = _core->states.find(ticket.group);
    if (it == _core->states.end()) return;
    // Removes every match, since several submissions may have been given the same job. An entry
    // without a known key matches none and waits for a drain or clean-up. The ticket may already
    // be released.
    std::erase_if(it->second->pending, [&](const SubmissionPtr& s) {
        return s->generation == ticket.generation && s->jobKey == jobKey;
    });
}

void RouteGate::release(RouteTicket& ticket) {
    if (!ticket.active) return;
    // Also stops submissions of this ticket that still wait for the drain: `submitKeyed` refuses
    // them as superseded. Those already sent go on.
    ticket.active = false;
    const auto it = _core->states.find(ticket.group);
    if (it == _core->states.end()) return;
    const StatePtr state = it->second;
    state->holders -= 1;
    if (state->holders > 0) return;
    const int epoch = ++state->epoch;
    _core->tasks.start(cleanUp(_core, ticket.group, state, epoch), "route clean-up");
}

bool RouteGate::hasGroup(const QString& group) const { return _core->states.contains(group); }

int RouteGate::pendingCount(const QString& group) const {
    const auto it = _core->states.find(group);
    return it == _core->states.end() ? 0 : int(it->second->pending.size());
}

RouteGate& appRouteGate() {
    // Never destroyed: submissions may still be settling when the process ends.
    static RouteGate* gate = new RouteGate();
    return *gate;
}

QString routeMaterialKey(const QString& route, const QString& mediaId, const std::optional<QString>& sourceLanguage,
                         const QString& targetLanguage) {
    // A missing source language keeps its empty place: "track", "m1", none and "de" give
    // "track|m1||de".
    return QStringList{route, mediaId, sourceLanguage.value_or(QString()), targetLanguage}.join(u'|');
}

QString routeGroupFor(const std::optional<QString>& pageAddress, bool web, const QString& source,
                      const std::optional<QString>& audioMediaId, const std::optional<QString>& origin) {
    if (!web) return audioMediaId ? *audioMediaId : source;
    // Chosen by presence, not by content: the first value that is set wins, even if it is unusable
    // as an address.
    const QString candidate = pageAddress ? *pageAddress : origin ? *origin : source;
    const QUrl url(candidate, QUrl::StrictMode);
    // The fallback is returned unchanged, query and fragment included. An unusable origin leads to
    // the source, as no page address was set in that case.
    if (!url.isValid() || url.scheme().isEmpty()) return pageAddress ? *pageAddress : source;
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

// Superseded routes and changed sources give false: they mean that the request is out of date, not
// that an old route is in the way.
bool isRouteDrainFailure(const std::exception& error) {
    if (const auto* timeout = dynamic_cast<const RouteGateTimeout*>(&error))
        return timeout->message() == kRouteDrainTimeout;
    if (const auto* state = dynamic_cast<const RouteGateStateError*>(&error))
        return state->message().startsWith(QLatin1String("old_route_"));
    return false;
}

}  // namespace orvelle
