// Background work owned by a scope on a fake clock: tasks are kept until they
// end, a cancellation unwinds the ones waiting through the scope without
// running what follows their wait, the bounded join reports what is left,
// failures reach the uncaught-error sink and cancellations do not, and a task
// outlives its scope safely.

#include "app/core/base/async.h"
#include "app/core/base/task_scope.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QCoreApplication>

#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

namespace {

// Counts the frames alive that hold one, so a test sees a frame unwind.
struct FrameMark {
    explicit FrameMark(int& alive) : _alive(alive) { ++_alive; }
    ~FrameMark() { --_alive; }
    int& _alive;
};

struct Progress {
    int alive = 0;
    int woke = 0;
    int wakes = 0;
};

QCoro::Task<> sleeper(TaskScope& scope, FakeClock& clock, std::chrono::milliseconds delay,
                      Progress& progress) {
    FrameMark mark(progress.alive);
    auto sleeping = scope.sleep(delay, clock);
    co_await std::move(sleeping);
    ++progress.woke;
}

// Wakes every `period` until cancelled, each turn doing a step of work.
QCoro::Task<> loop(TaskScope& scope, FakeClock& clock, std::chrono::milliseconds period, Progress& progress) {
    FrameMark mark(progress.alive);
    for (;;) {
        auto sleeping = scope.sleep(period, clock);
        co_await std::move(sleeping);
        ++progress.wakes;
    }
}

// A wait the scope does not reach: it ends only with the clock.
QCoro::Task<> deaf(FakeClock& clock, std::chrono::milliseconds delay, Progress& progress) {
    FrameMark mark(progress.alive);
    auto sleeping = clock.sleep(delay);
    co_await std::move(sleeping);
    ++progress.woke;
}

QCoro::Task<int> answerAfter(FakeClock& clock, std::chrono::milliseconds delay, int value) {
    auto sleeping = clock.sleep(delay);
    co_await std::move(sleeping);
    co_return value;
}

QCoro::Task<> failAfter(FakeClock& clock, std::chrono::milliseconds delay) {
    auto sleeping = clock.sleep(delay);
    co_await std::move(sleeping);
    throw std::runtime_error("peer went away");
}

class RecordingSink : public UncaughtErrorSink {
public:
    void uncaught(const QString& description) override { errors << description; }
    void uncaught(const std::exception_ptr& error) override { errors << describeError(error); }
    QStringList errors;
};

struct SinkInstall {
    explicit SinkInstall(UncaughtErrorSink* sink) { setUncaughtErrorSink(sink); }
    ~SinkInstall() { setUncaughtErrorSink(nullptr); }
};

// Runs a join to its end on the fake clock; the join's own bound is on the
// same clock.
struct JoinResult {
    bool ended = false;
    bool allDone = false;
};

QCoro::Task<> joinInto(TaskScope& scope, FakeClock& clock, std::chrono::milliseconds bound,
                       JoinResult& result) {
    auto joining = scope.join(bound, clock);
    result.allDone = co_await std::move(joining);
    result.ended = true;
}

// Emits on demand, standing in for a peer that may never answer.
class Peer : public QObject {
    Q_OBJECT
signals:
    void answered(int value);
};

}  // namespace

class TestTaskScope : public QObject {
    Q_OBJECT
private slots:
    void keepsTasksUntilTheyEnd();
    void cancelUnwindsWaitsThroughTheScope_data();
    void cancelUnwindsWaitsThroughTheScope();
    void joinReportsWhatOutlivesItsBound();
    void failuresAreReportedCancellationsAreNot();
    void guardGivesUpAtCancelAndPassesResults();
    void taskOutlivesItsScope();
    void disposeGoesNewestFirstWithinOneBound();
    void cancelHookEndsAWaitTheScopeCannotReach();
    void signalWaitEndsWithTheSignalOrTheCancel();
};

void TestTaskScope::keepsTasksUntilTheyEnd() {
    FakeClock clock;
    TaskScope scope(QStringLiteral("owner"));
    Progress progress;
    scope.start(sleeper(scope, clock, 100ms, progress), "short");
    scope.start(sleeper(scope, clock, 300ms, progress), "long");
    // A task that ends before it is started is not kept at all.
    scope.start([]() -> QCoro::Task<> { co_return; }(), "instant");
    QCOMPARE(scope.runningCount(), 2);
    QCOMPARE(scope.running(), (QStringList{QStringLiteral("short"), QStringLiteral("long")}));

    JoinResult joined;
    auto joining = joinInto(scope, clock, 1000ms, joined);
    clock.advance(100ms);
    QCOMPARE(scope.running(), QStringList{QStringLiteral("long")});
    QVERIFY(!joined.ended);
    clock.advance(200ms);
    QVERIFY(joined.ended);
    QVERIFY(joined.allDone);
    QCOMPARE(progress.woke, 2);
    QCOMPARE(progress.alive, 0);
    QCOMPARE(scope.owner(), QStringLiteral("owner"));
}

void TestTaskScope::cancelUnwindsWaitsThroughTheScope_data() {
    QTest::addColumn<int>("turnsBefore");  // periods that pass before the cancel
    QTest::newRow("at once") << 0;
    QTest::newRow("after some turns") << 3;
}

void TestTaskScope::cancelUnwindsWaitsThroughTheScope() {
    QFETCH(int, turnsBefore);
    FakeClock clock;
    TaskScope scope;
    Progress progress;
    scope.start(loop(scope, clock, 50ms, progress), "loop");
    scope.start(sleeper(scope, clock, 10min, progress), "long sleep");
    clock.advance(50ms * turnsBefore);
    QCOMPARE(progress.wakes, turnsBefore);

    scope.cancel();
    QVERIFY(scope.cancelled());
    // The waits end from the event loop, not inside the cancelling call.
    QCOMPARE(progress.alive, 2);
    QCoreApplication::processEvents();
    QCOMPARE(progress.alive, 0);
    QCOMPARE(scope.runningCount(), 0);
    // Nothing after a cancelled wait ran.
    QCOMPARE(progress.wakes, turnsBefore);
    QCOMPARE(progress.woke, 0);
    QVERIFY_THROWS_EXCEPTION(TaskCancelled, scope.checkpoint());

    // A wait begun after the cancel fails at once.
    scope.start(sleeper(scope, clock, 10ms, progress), "late");
    QCOMPARE(scope.runningCount(), 0);
    QCOMPARE(progress.alive, 0);
    clock.advance(1h);
    QCOMPARE(progress.woke, 0);
}

void TestTaskScope::joinReportsWhatOutlivesItsBound() {
    FakeClock clock;
    TaskScope scope;
    Progress progress;
    scope.start(deaf(clock, 5s, progress), "deaf wait");
    scope.start(sleeper(scope, clock, 1h, progress), "polite wait");
    scope.cancel();
    JoinResult joined;
    auto joining = joinInto(scope, clock, 2s, joined);
    QCoreApplication::processEvents();
    QVERIFY(!joined.ended);
    QCOMPARE(scope.running(), QStringList{QStringLiteral("deaf wait")});
    clock.advance(2s);
    QVERIFY(joined.ended);
    QVERIFY(!joined.allDone);
    QCOMPARE(scope.running(), QStringList{QStringLiteral("deaf wait")});
    // It still ends by itself later, and is let go then.
    clock.advance(3s);
    QCOMPARE(scope.runningCount(), 0);
    QCOMPARE(progress.woke, 1);
    QCOMPARE(progress.alive, 0);
}

void TestTaskScope::failuresAreReportedCancellationsAreNot() {
    RecordingSink sink;
    SinkInstall installed(&sink);
    FakeClock clock;
    TaskScope scope;
    Progress progress;
    scope.start(failAfter(clock, 10ms), "failing work");
    scope.start(sleeper(scope, clock, 1h, progress), "cancelled work");
    clock.advance(10ms);
    QCOMPARE(sink.errors, QStringList{QStringLiteral("peer went away")});
    scope.cancel();
    QCoreApplication::processEvents();
    QCOMPARE(scope.runningCount(), 0);
    QCOMPARE(sink.errors.size(), 1);
}

void TestTaskScope::guardGivesUpAtCancelAndPassesResults() {
    FakeClock clock;
    TaskScope scope;

    // A result and a failure pass through while the scope runs.
    std::optional<int> value;
    scope.start(
        [](TaskScope& s, FakeClock& c, std::optional<int>& out) -> QCoro::Task<> {
            auto guarded = s.guard(answerAfter(c, 20ms, 7));
            out = co_await std::move(guarded);
        }(scope, clock, value),
        "guarded answer");
    QString failure;
    scope.start(
        [](TaskScope& s, FakeClock& c, QString& out) -> QCoro::Task<> {
            try {
                auto guarded = s.guard(failAfter(c, 20ms));
                co_await std::move(guarded);
            } catch (const std::exception& e) {
                out = QString::fromUtf8(e.what());
            }
        }(scope, clock, failure),
        "guarded failure");
    clock.advance(20ms);
    QCOMPARE(value, std::optional<int>(7));
    QCOMPARE(failure, QStringLiteral("peer went away"));

    // At the cancel the guarded wait gives up; the work it waited for goes
    // on alone and ends by itself.
    bool afterWait = false;
    bool cancelledSeen = false;
    Progress inner;
    scope.start(
        [](TaskScope& s, FakeClock& c, Progress& p, bool& after, bool& seen) -> QCoro::Task<> {
            try {
                auto guarded = s.guard(deaf(c, 1s, p));
                co_await std::move(guarded);
                after = true;
            } catch (const TaskCancelled&) {
                seen = true;
                throw;
            }
        }(scope, clock, inner, afterWait, cancelledSeen),
        "guarded deaf wait");
    scope.cancel();
    QCoreApplication::processEvents();
    QVERIFY(cancelledSeen);
    QVERIFY(!afterWait);
    QCOMPARE(scope.runningCount(), 0);
    QCOMPARE(inner.alive, 1);
    clock.advance(1s);
    QCOMPARE(inner.alive, 0);
}

void TestTaskScope::taskOutlivesItsScope() {
    FakeClock clock;
    Progress progress;
    {
        TaskScope scope;
        scope.start(loop(scope, clock, 50ms, progress), "loop");
        clock.advance(100ms);
    }
    // The scope went with its owner: the task ends at its wait, from the
    // event loop, touching nothing of the scope.
    QCOMPARE(progress.alive, 1);
    QCoreApplication::processEvents();
    QCOMPARE(progress.alive, 0);
    QCOMPARE(progress.wakes, 2);
    clock.advance(1s);
    QCOMPARE(progress.wakes, 2);
}

// Each owner's task notes when it ends; the newest owner's work ends first,
// and one that ignores its cancellation is named once the bound has passed.
void TestTaskScope::disposeGoesNewestFirstWithinOneBound() {
    FakeClock clock;
    TaskScope first(QStringLiteral("first"));
    TaskScope second(QStringLiteral("second"));
    TaskScope third(QStringLiteral("third"));
    QStringList order;
    const auto noteEnd = [](TaskScope& scope, FakeClock& c, QString name,
                            QStringList& ends) -> QCoro::Task<> {
        try {
            auto sleeping = scope.sleep(1h, c);
            co_await std::move(sleeping);
        } catch (const TaskCancelled&) {
            ends << name;
            throw;
        }
    };
    first.start(noteEnd(first, clock, QStringLiteral("first"), order), "wait");
    third.start(noteEnd(third, clock, QStringLiteral("third"), order), "wait");
    Progress progress;
    second.start(deaf(clock, 10s, progress), "deaf wait");

    std::optional<QStringList> left;
    auto disposing = [](std::vector<TaskScope*> scopes, FakeClock& c,
                        std::optional<QStringList>& out) -> QCoro::Task<> {
        auto running = disposeInReverse(std::move(scopes), 2s, c);
        out = co_await std::move(running);
    }({&first, &second, &third}, clock, left);
    QCoreApplication::processEvents();
    // The third went first; the second holds the first back until the bound.
    QCOMPARE(order, QStringList{QStringLiteral("third")});
    QVERIFY(second.cancelled());
    QVERIFY(!first.cancelled());
    QVERIFY(!left);
    clock.advance(2s);
    QCoreApplication::processEvents();
    QCOMPARE(order, (QStringList{QStringLiteral("third"), QStringLiteral("first")}));
    QVERIFY(left);
    QCOMPARE(*left, QStringList{QStringLiteral("second: deaf wait")});
    // The straggler still ends by itself and is let go.
    clock.advance(8s);
    QCOMPARE(second.runningCount(), 0);
    QCOMPARE(progress.alive, 0);
}

void TestTaskScope::cancelHookEndsAWaitTheScopeCannotReach() {
    FakeClock clock;
    Progress progress;
    auto scope = std::make_unique<TaskScope>(QStringLiteral("owner"));
    int aborts = 0;
    // A read the scope cannot end itself: its hook ends it, as closing a
    // connection ends a request.
    auto read = std::make_unique<TaskScope>();
    spawn(deaf(clock, 24h, progress), "unreached");
    spawn(
        [](TaskScope& inner, FakeClock& c, Progress& p) -> QCoro::Task<> {
            FrameMark mark(p.alive);
            auto sleeping = inner.sleep(24h, c);
            co_await std::move(sleeping);
            ++p.woke;
        }(*read, clock, progress),
        "reached through a hook");
    auto hook = scope->onCancel([&aborts, &read] {
        ++aborts;
        read->cancel();
    });
    // A hook dropped before the cancel never runs.
    {
        auto dropped = scope->onCancel([&aborts] { aborts += 100; });
    }
    QCOMPARE(progress.alive, 2);

    scope.reset();
    QCOMPARE(aborts, 0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(aborts, 1);
    QCOMPARE(progress.alive, 1);
    QCOMPARE(progress.woke, 0);

    // Taken after the cancel, a hook runs at the next turn.
    TaskScope late;
    late.cancel();
    int lateAborts = 0;
    auto lateHook = late.onCancel([&lateAborts] { ++lateAborts; });
    QCoreApplication::processEvents();
    QCOMPARE(lateAborts, 1);

    clock.advance(24h);
    QCOMPARE(progress.alive, 0);
}

void TestTaskScope::signalWaitEndsWithTheSignalOrTheCancel() {
    TaskScope scope;
    Peer peer;
    int seen = -1;
    bool cancelled = false;
    const auto waiter = [](TaskScope& s, Peer& p, int& out, bool& gone) -> QCoro::Task<> {
        int value = -1;
        QObject context;
        QObject::connect(&p, &Peer::answered, &context, [&value](int v) { value = v; });
        try {
            auto answering = s.until(&p, &Peer::answered);
            co_await std::move(answering);
            out = value;
        } catch (const TaskCancelled&) {
            gone = true;
            throw;
        }
    };
    scope.start(waiter(scope, peer, seen, cancelled), "answered");
    QCOMPARE(scope.runningCount(), 1);
    emit peer.answered(5);
    QCOMPARE(seen, 5);
    QCOMPARE(scope.runningCount(), 0);

    // No answer comes: the cancel ends the wait, and a late answer reaches nothing.
    seen = -1;
    scope.start(waiter(scope, peer, seen, cancelled), "never answered");
    scope.cancel();
    QCoreApplication::processEvents();
    QVERIFY(cancelled);
    QCOMPARE(scope.runningCount(), 0);
    emit peer.answered(6);
    QCOMPARE(seen, -1);

    // Once cancelled, a new wait fails at once.
    cancelled = false;
    scope.start(waiter(scope, peer, seen, cancelled), "after the cancel");
    QVERIFY(cancelled);
    QCOMPARE(scope.runningCount(), 0);
}

OV_TEST_MAIN(TestTaskScope)
#include "test_task_scope.moc"
