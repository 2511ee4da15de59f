// The whole-video run registry against scripted runs, a recording host and a
// driven lifecycle: replacement under a key, pruning, detaching, results in
// the background, progress signatures, stop, expiry and resume, conflicting
// routes, removal from inside callbacks, and the run key.

#include "app/core/app_lifecycle.h"
#include "app/core/desktop_background_host.h"
#include "app/core/i18n/ui_text.h"
#include "app/translation/whole_video_runs.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>

using namespace orvelle;

namespace {

// One scripted run; the test moves it and tells the registry.
struct Script {
    // Prefixes the disposal entry in the log. The rig sets it to the run's key, while a script
    // built by hand can carry another name to stay distinguishable.
    QString name;
    // Null means disposal is not logged; the disposed flag is set either way.
    QStringList* log = nullptr;
    WholeVideoState state = WholeVideoState::running;
    // Separate from state: a script starts as running with looping false, and the pruning cases
    // depend on looping while what a view is told depends on state.
    bool looping = false;
    bool pauseRequested = false;
    double fraction = 0;
    int gaps = 0;
    std::optional<double> audioEndsAt;
    bool disposed = false;
    int pauses = 0;
    int resumes = 0;
    std::function<void()> listener;

    // Calls a copy of the listener, because the callback may remove this very run, which clears
    // the listener member. Calling the member directly would destroy the function while it is
    // still executing.
    void notify() {
        if (auto l = listener)
            l();
    }
    // Builds a fresh snapshot on each call, so a test changes the plain fields and then calls
    // notify() to have the registry read them.
    WholeVideoProgress progress() const {
        WholeVideoProgress p;
        p.state = state;
        p.fraction = fraction;
        p.gaps = gaps;
        p.pauseRequested = pauseRequested;
        p.audioUnreadableAfter = audioEndsAt;
        // Set whatever the state is. The "stopped" case of results() builds its expected text from
        // the same kind, so the two must change together.
        p.stopKind = WholeVideoStop::network;
        return p;
    }
};

// The registry owns this object through a unique_ptr, but the script behind it is shared with the
// test. That is why a test can still read disposed and the counters after the run has been
// removed.
class ScriptedWork : public WholeVideoWork {
public:
    explicit ScriptedWork(std::shared_ptr<Script> s) : _s(std::move(s)) {}
    WholeVideoState state() const override { return _s->state; }
    bool looping() const override { return _s->looping; }
    // Needs both the request and a loop that still turns. Once a test clears looping, the run no
    // longer counts as pausing, even though the request stays set.
    bool pausing() const override { return _s->pauseRequested && _s->looping; }
    double fraction() const override { return _s->fraction; }
    WholeVideoProgress progress() const override { return _s->progress(); }
    // Only records the request. State and looping stay as they are, so the test has to set them
    // and notify to play the moment when the pause takes effect.
    void pause() override {
        ++_s->pauses;
        _s->pauseRequested = true;
    }
    // Withdraws the request and sets the state back to running, but leaves looping alone and does
    // not notify, so resuming adds no progress report by itself.
    void resume() override {
        ++_s->resumes;
        _s->pauseRequested = false;
        _s->state = WholeVideoState::running;
    }
    void dispose() override {
        _s->disposed = true;
        if (_s->log)
            *_s->log << _s->name + QStringLiteral(":disposed");
    }
    // Replaces the previous listener. An empty function clears it, which is how the tests see that
    // a removed run is no longer heard.
    void listen(std::function<void()> onChanged) override { _s->listener = std::move(onChanged); }

private:
    std::shared_ptr<Script> _s;
};

// Turns each call into one line of text in a single list, so tests can check the order across
// different kinds of call as well as their content.
class RecordingHost : public DesktopBackgroundHost {
public:
    QStringList calls;
    // The reply that progress() gives. Setting it to false plays a platform that refuses to show
    // the report.
    bool answer = true;
    // The hooks are kept so that a test can call them itself, as the platform would for a pause
    // action or the end of background time.
    std::function<void()> pauseHook;
    std::function<void()> expiryHook;

    QCoro::Task<bool> progress(QString title, std::optional<QString> action, int percent, QString text,
                               QString subtitle) override {
        // Recorded before the reply, so a refused report counts as a call too. A missing action is
        // written as "-", which keeps the field visible: "progress:title|-|25|text|subtitle".
        calls << QStringLiteral("progress:%1|%2|%3|%4|%5")
                     .arg(title, action.value_or(QStringLiteral("-")), QString::number(percent), text, subtitle);
        co_return answer;
    }
    void stop() override { calls << QStringLiteral("stop"); }
    void result(QString title, QString text, QString subtitle) override {
        calls << QStringLiteral("result:%1|%2|%3").arg(title, text, subtitle);
    }
    void requestNotifications() override { calls << QStringLiteral("notifications"); }
    void foreground() override { calls << QStringLiteral("foreground"); }
    void setPauseHook(std::function<void()> hook) override { pauseHook = std::move(hook); }
    void setExpiryHook(std::function<void()> hook) override { expiryHook = std::move(hook); }

    // Filters by the start of the line and keeps the order, so "progress:" picks the reports out
    // from among stop, result and foreground entries.
    QStringList only(const QString& prefix) const {
        QStringList out;
        for (const QString& c : calls) {
            if (c.startsWith(prefix))
                out << c;
        }
        return out;
    }
};

// Members are destroyed in reverse order, so the registry goes before the host it refers to and
// the lifecycle it observes.
struct Rig {
    QStringList log;  // outlives the registry, which disposes what is left
    RecordingHost host;
    AppLifecycle lifecycle;
    WholeVideoRuns runs{host};
    // Sorted by key and not by age, and an entry stays after its run is removed. A second add
    // under the same key replaces the script kept here, so a test that needs the old one must hold
    // on to it.
    std::map<QString, std::shared_ptr<Script>> scripts;

    Rig() { runs.observe(lifecycle); }

    // Returns the script after the run is registered. Changes made to it afterwards, such as
    // looping, are therefore not yet in place while this add is being handled.
    std::shared_ptr<Script> add(const QString& key, bool web = false, const QString& group = QStringLiteral("g"),
                                const QString& material = QStringLiteral("m")) {
        auto s = std::make_shared<Script>();
        s->name = key;
        s->log = &log;
        scripts[key] = s;
        runs.add(WholeVideoRun(key, std::make_unique<ScriptedWork>(s), web, group, material, key + QStringLiteral(" title")));
        return s;
    }
    void attach(const QString& key, const void* view) {
        // Only the low byte of the pointer goes into the name, so view(1) on "k" logs as "k@1".
        // View numbers must stay below 256 to remain distinct.
        const QString name = key + QLatin1Char('@') + QString::number(quintptr(view) & 0xff);
        runs.attach(
            key, view, [this, name](bool running) { log << name + (running ? QStringLiteral(":running") : QStringLiteral(":idle")); },
            [this, name] { log << name + QStringLiteral(":removed"); });
    }
    // Follows the registry's own order, which is the order of adding: stopConflictingRoute()
    // expects "same" before "elsewhere", which sorting would reverse.
    QStringList keys() const {
        QStringList out;
        for (const auto& k : runs.keys())
            out << k;
        return out;
    }
};

// A made-up address that serves only as an identity for a screen. It points to no object and must
// not be dereferenced.
const void* view(int n) { return reinterpret_cast<const void*>(quintptr(n)); }

}  // namespace

class TestWholeVideoRuns : public QObject {
    Q_OBJECT
private slots:
    void addUnderRegisteredKeyRemovesTheOldRunFirst() {
        Rig rig;
        auto old = rig.add(QStringLiteral("k"));
        rig.attach(QStringLiteral("k"), view(1));
        // Attaching already logged "k@1:running"; clearing leaves only what the replacement
        // causes.
        rig.log.clear();
        // Built by hand and not with rig.add(), so that its name differs from the key and a
        // "k:disposed" entry can only come from the old run.
        auto fresh = std::make_shared<Script>();
        fresh->name = QStringLiteral("fresh");
        fresh->log = &rig.log;
        rig.runs.add(WholeVideoRun(QStringLiteral("k"), std::make_unique<ScriptedWork>(fresh), false, {}, {}, {}));
        // The order is the point: the view first hears that the run is idle, then that it is
        // removed, and only then is the work disposed.
        QCOMPARE(rig.log, (QStringList{"k@1:idle", "k@1:removed", "k:disposed"}));
        QVERIFY(old->disposed && !old->listener);
        QVERIFY(!fresh->disposed && fresh->listener);
        QCOMPARE(rig.keys(), QStringList{"k"});
        // Views of the old run are not carried over; a screen that wants the new run has to attach
        // again.
        QVERIFY(rig.runs[QStringLiteral("k")]->attachments.empty());
        // One request per add: the first from rig.add(), the second from the replacement.
        QCOMPARE(rig.host.only("notifications").size(), 2);
    }

    void prune_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("looping");
        QTest::addColumn<QList<int>>("attached");
        QTest::addColumn<QStringList>("removed");
        QTest::newRow("eight idle stay") << 8 << QList<int>{} << QList<int>{} << QStringList{};
        QTest::newRow("nine idle lose the oldest") << 9 << QList<int>{} << QList<int>{} << QStringList{"r0"};
        // Nine runs, but r0 is looping and does not count towards the eight, so the other eight
        // all stay.
        QTest::newRow("a looping oldest stays") << 9 << QList<int>{0} << QList<int>{} << QStringList{};
        QTest::newRow("ten with a looping oldest lose the next")
            << 10 << QList<int>{0} << QList<int>{} << QStringList{"r1"};
        // An attached run is left out of the count just like a looping one: r0 is exempt, nine
        // remain, and r1 is the oldest of those.
        QTest::newRow("an attached oldest stays") << 10 << QList<int>{} << QList<int>{0} << QStringList{"r1"};
        QTest::newRow("each add past eight drops the oldest")
            << 11 << QList<int>{} << QList<int>{} << QStringList{"r0", "r1", "r2"};
    }
    void prune() {
        QFETCH(int, count);
        QFETCH(QList<int>, looping);
        QFETCH(QList<int>, attached);
        QFETCH(QStringList, removed);
        Rig rig;
        for (int i = 0; i < count; ++i) {
            const QString key = QStringLiteral("r%1").arg(i);
            auto s = rig.add(key);
            // Set after the add, so a run counts as idle while it is being added and has its final
            // flags by the time the next add prunes.
            s->state = WholeVideoState::paused;
            s->looping = looping.contains(i);
            if (attached.contains(i))
                rig.attach(key, view(1));
        }
        QStringList gone;
        for (const auto& [key, s] : rig.scripts) {
            if (s->disposed)
                gone << key;
            // Lookup and disposal must agree for every key: a run is either registered and alive,
            // or gone and disposed.
            QCOMPARE(rig.runs[key] == nullptr, s->disposed);
        }
        QCOMPARE(gone, removed);
    }

    void prunesQueuedFromANotification() {
        Rig rig;
        // Ten runs that loop at first, so adding prunes none.
        for (int i = 0; i < 10; ++i)
            rig.add(QStringLiteral("r%1").arg(i))->looping = true;
        for (auto& [key, s] : rig.scripts)
            s->looping = false;
        // A notice from any run is enough to trigger pruning; r5 itself is not among the removed.
        rig.scripts["r5"]->notify();
        // The prune waits for the queue; the walk never sees runs vanish.
        QCOMPARE(rig.keys().size(), 10);
        // Spins the event loop until the queued prune has run. Ten idle runs go down to eight,
        // which takes the two oldest, r0 and r1.
        QTRY_COMPARE(rig.keys().size(), 8);
        QVERIFY(rig.scripts["r0"]->disposed && rig.scripts["r1"]->disposed && !rig.scripts["r2"]->disposed);
    }

    void detach_data() {
        QTest::addColumn<bool>("web");
        QTest::addColumn<int>("screens");
        QTest::addColumn<bool>("kept");
        QTest::newRow("web last screen") << true << 1 << false;
        QTest::newRow("web with another screen") << true << 2 << true;
        QTest::newRow("local last screen") << false << 1 << true;
    }
    // A web run lives only as long as some screen shows it, while a local run survives the loss of
    // its last screen.
    void detach() {
        QFETCH(bool, web);
        QFETCH(int, screens);
        QFETCH(bool, kept);
        Rig rig;
        auto s = rig.add(QStringLiteral("k"), web);
        for (int i = 1; i <= screens; ++i)
            rig.attach(QStringLiteral("k"), view(i));
        rig.log.clear();
        rig.runs.detach(QStringLiteral("k"), view(1));
        // The leaving view is told idle first, even when its run is kept and goes on.
        QCOMPARE(rig.log.value(0), QStringLiteral("k@1:idle"));
        QCOMPARE(rig.runs[QStringLiteral("k")] != nullptr, kept);
        QCOMPARE(s->disposed, !kept);
        // The removed callback is for views still attached when a run goes. This one had already
        // left, so it hears nothing, even where its departure ended the run.
        QVERIFY(!rig.log.contains(QStringLiteral("k@1:removed")));
        // Detaching again, or an unknown key, does nothing.
        rig.log.clear();
        rig.runs.detach(QStringLiteral("k"), view(1));
        rig.runs.detach(QStringLiteral("none"), view(1));
        QVERIFY(rig.log.isEmpty());
    }

    // Attaching the same view twice keeps one attachment, and each attach reports the current
    // state immediately. The script is not looping here, yet the view hears "running", because the
    // flag follows the state.
    void attachAgainReplacesAndTellsAtOnce() {
        Rig rig;
        auto s = rig.add(QStringLiteral("k"));
        rig.attach(QStringLiteral("k"), view(1));
        rig.attach(QStringLiteral("k"), view(1));
        QCOMPARE(rig.runs[QStringLiteral("k")]->attachments.size(), std::size_t(1));
        QCOMPARE(rig.log, (QStringList{"k@1:running", "k@1:running"}));
        // An unknown key is answered with false, and empty callbacks are accepted.
        QVERIFY(!rig.runs.attach(QStringLiteral("none"), view(1), {}, {}));
    }

    void results_data() {
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("expiredFirst");
        QTest::addColumn<int>("end");  // WholeVideoState
        QTest::addColumn<int>("gaps");
        QTest::addColumn<double>("audioEndsAt");  // < 0: none
        QTest::addColumn<QString>("text");        // empty: no result
        const auto done = int(WholeVideoState::done);
        QTest::newRow("done in the background") << true << false << done << 0 << -1.0 << UiText::wholeVideoDone();
        QTest::newRow("done with gaps") << true << false << done << 3 << -1.0 << UiText::wholeVideoDoneDetail(3);
        // Expected texts come from the same UiText functions, given a progress with the fields
        // that matter, so the cases do not depend on the wording or language.
        WholeVideoProgress ended;
        ended.audioUnreadableAfter = 95;
        QTest::newRow("audio ended early")
            << true << false << done << 0 << 95.0 << UiText::wholeVideoDoneText(ended);
        WholeVideoProgress stopped;
        stopped.state = WholeVideoState::stopped;
        stopped.stopKind = WholeVideoStop::network;
        QTest::newRow("stopped") << true << false << int(WholeVideoState::stopped) << 0 << -1.0
                                 << UiText::wholeVideoStopNotice(stopped);
        QTest::newRow("paused sends nothing") << true << false << int(WholeVideoState::paused) << 0 << -1.0 << QString();
        QTest::newRow("done in the foreground") << false << false << done << 0 << -1.0 << QString();
        // Ends like the "paused" case but goes through the expiry hook first, so the pause comes
        // from the registry and the run carries its mark.
        QTest::newRow("auto-paused at expiry") << true << true << int(WholeVideoState::paused) << 0 << -1.0 << QString();
    }
    void results() {
        QFETCH(bool, background);
        QFETCH(bool, expiredFirst);
        QFETCH(int, end);
        QFETCH(int, gaps);
        QFETCH(double, audioEndsAt);
        QFETCH(QString, text);
        // Guards the table: a run with no gaps may be worded through either function, so the two
        // have to agree at zero.
        QVERIFY(UiText::wholeVideoDone() == UiText::wholeVideoDoneDetail(0));
        Rig rig;
        auto s = rig.add(QStringLiteral("k"));
        // The registry must first hear of the run while it loops; the second notice then is a
        // change from working to ended, which is what can yield a result.
        s->looping = true;
        s->notify();
        if (background)
            rig.lifecycle.report(AppLifecycleState::hidden);
        if (expiredFirst) {
            // Called after the lifecycle went hidden and while the run still loops, since only a
            // run at work gets marked as auto-paused.
            rig.host.expiryHook();
            QVERIFY(rig.runs[QStringLiteral("k")]->autoPaused);
        }
        s->state = WholeVideoState(end);
        s->looping = false;
        s->gaps = gaps;
        if (audioEndsAt >= 0)
            s->audioEndsAt = audioEndsAt;
        s->notify();
        s->notify();  // once per change
        const QStringList results = rig.host.only("result:");
        if (text.isEmpty()) {
            QVERIFY2(results.isEmpty(), qPrintable(results.join('\n')));
        } else {
            QCOMPARE(results, QStringList{QStringLiteral("result:%1|%2|k title").arg(UiText::wholeVideo(), text)});
        }
    }

    void progressSignatures() {
        Rig rig;
        auto s = rig.add(QStringLiteral("k"));
        s->looping = true;
        // Reported as 25. The later 0.259 must also give 25, so the fraction is cut off and not
        // rounded, which would give 26 and a second report.
        s->fraction = 0.254;
        s->notify();
        // Nothing changed since the previous notice, so it must not lead to another report.
        s->notify();
        QTRY_COMPARE(rig.host.only("progress:").size(), 1);
        const QString notice = UiText::wholeVideoNotice(s->progress(), 0);
        QCOMPARE(rig.host.only("progress:").value(0),
                 QStringLiteral("progress:%1|%2|25|%3|k title").arg(UiText::wholeVideo(), UiText::menuPause(), notice));
        s->fraction = 0.259;  // same percent
        s->notify();
        QCOMPARE(rig.host.only("progress:").size(), 1);
        // With looping still true this makes pausing() true. The percent stays at 25, but the
        // action disappears, and that alone is enough for a new report.
        s->pauseRequested = true;  // pausing: no action
        s->notify();
        QCOMPARE(rig.host.only("progress:").size(), 2);
        QVERIFY(rig.host.only("progress:").value(1).contains(QStringLiteral("|-|25|")));
        QVERIFY(rig.runs.progressShown());
    }

    void stopOnceThenANewReport() {
        Rig rig;
        auto a = rig.add(QStringLiteral("a"));
        auto b = rig.add(QStringLiteral("b"));
        a->looping = true;
        a->notify();
        a->looping = false;
        a->state = WholeVideoState::paused;
        a->notify();
        // Nothing loops any more and the stop was already sent, so a further notice from another
        // idle run must not send a second one.
        b->notify();
        QCOMPARE(rig.host.only("stop").size(), 1);
        QVERIFY(!rig.runs.progressShown());
        b->looping = true;
        b->notify();
        // One report for "a" and one for "b": after a stop, the next looping run starts reporting
        // anew.
        QCOMPARE(rig.host.only("progress:").size(), 2);
        QVERIFY(rig.host.calls.last().endsWith(QStringLiteral("b title")));
        QCOMPARE(rig.host.only("stop").size(), 1);
    }

    void refusedFirstReportTriesAgain() {
        Rig rig;
        rig.host.answer = false;
        auto s = rig.add(QStringLiteral("k"));
        s->looping = true;
        s->notify();
        // Waits for the host's refusal to be taken in; the registry then no longer considers a
        // report shown.
        QTRY_VERIFY(!rig.runs.progressShown());
        // Moves the percent from 0 to 50, so the next notice differs from the refused report.
        s->fraction = 0.5;
        rig.host.answer = true;
        s->notify();
        QCOMPARE(rig.host.only("progress:").size(), 2);
        QVERIFY(rig.runs.progressShown());
    }

    void expiryPausesAndResumedResumesTheMarked() {
        Rig rig;
        auto running = rig.add(QStringLiteral("running"));
        running->looping = true;
        auto pausing = rig.add(QStringLiteral("pausing"));
        pausing->looping = true;
        // This run is already on its way to a pause asked for earlier. Expiry must neither pause
        // it again nor mark it, or coming back would resume something that was meant to stay
        // paused.
        pausing->pauseRequested = true;
        auto finished = rig.add(QStringLiteral("finished"));
        finished->state = WholeVideoState::done;
        running->notify();
        rig.lifecycle.report(AppLifecycleState::hidden);
        // Drops the first progress report, so the empty list checked below covers everything from
        // the expiry on.
        rig.host.calls.clear();
        rig.host.expiryHook();
        QVERIFY(rig.runs.expired() && !rig.runs.progressShown());
        QCOMPARE(running->pauses, 1);
        QCOMPARE(pausing->pauses, 0);
        QCOMPARE(finished->pauses, 0);
        // Plays the loop actually coming to rest after the pause request, followed by the notice a
        // real run would give.
        running->looping = false;
        running->state = WholeVideoState::paused;
        running->notify();
        QVERIFY(rig.host.calls.isEmpty());  // no progress, no stop, no result
        // Coming back resumes the marked run, then clears its mark and the expired flag, so a
        // later return does not resume it a second time.
        rig.lifecycle.report(AppLifecycleState::resumed);
        QCOMPARE(running->resumes, 1);
        QCOMPARE(pausing->resumes + finished->resumes, 0);
        QVERIFY(!rig.runs[QStringLiteral("running")]->autoPaused);
        QVERIFY(!rig.runs.expired() && rig.runs.foreground());
        QCOMPARE(rig.host.calls.value(0), QStringLiteral("foreground"));
    }

    void backgroundPausesNothingAndPauseHookPausesRunning() {
        Rig rig;
        auto a = rig.add(QStringLiteral("a"));
        a->looping = true;
        auto b = rig.add(QStringLiteral("b"));
        b->state = WholeVideoState::done;
        // Going through inactive to hidden only changes what the registry knows about the
        // foreground; work goes on until the expiry or pause hook is called.
        rig.lifecycle.report(AppLifecycleState::inactive);
        rig.lifecycle.report(AppLifecycleState::hidden);
        QVERIFY(!rig.runs.foreground());
        QCOMPARE(a->pauses, 0);
        rig.host.pauseHook();
        QCOMPARE(a->pauses, 1);
        QCOMPARE(b->pauses, 0);
        // A pause through this hook is not marked, which sets it apart from an expiry pause that
        // is undone on return.
        QVERIFY(!rig.runs[QStringLiteral("a")]->autoPaused);
    }

    // Within one group only runs with a different material are removed. "same" matches both and
    // stays; "elsewhere" has another material but belongs to group "h".
    void stopConflictingRoute() {
        Rig rig;
        auto same = rig.add(QStringLiteral("same"), false, QStringLiteral("g"), QStringLiteral("asr"));
        auto other = rig.add(QStringLiteral("other"), false, QStringLiteral("g"), QStringLiteral("track:3"));
        auto elsewhere = rig.add(QStringLiteral("elsewhere"), false, QStringLiteral("h"), QStringLiteral("track:3"));
        rig.runs.stopConflictingRoute(QStringLiteral("g"), QStringLiteral("asr"));
        QCOMPARE(rig.keys(), (QStringList{"same", "elsewhere"}));
        QVERIFY(other->disposed && !same->disposed && !elsewhere->disposed);
    }

    void removingFromInsideCallbacks() {
        Rig rig;
        auto a = rig.add(QStringLiteral("a"));
        auto b = rig.add(QStringLiteral("b"));
        auto c = rig.add(QStringLiteral("c"));
        auto d = rig.add(QStringLiteral("d"));
        // A screen of "a" that drops its own run and "c" when it hears the run
        // is no longer running, during the walk over every run.
        bool fired = false;
        // The callback runs at once on attaching, with true, hence the check for not running.
        // Removing "a" tells this view idle again, so without fired the callback would enter
        // itself.
        rig.runs.attach(QStringLiteral("a"), view(1), [&](bool running) {
            if (!running && !fired) {
                fired = true;
                // "c" is still ahead in the walk and "a" is the run whose callback is on the
                // stack, so the walk has to cope with losing both a later entry and the current
                // one.
                rig.runs.remove(QStringLiteral("c"));
                rig.runs.remove(QStringLiteral("a"));
            }
        }, {});
        // A removal callback of "b" that removes "d".
        rig.runs.attach(QStringLiteral("b"), view(2), {}, [&] { rig.runs.remove(QStringLiteral("d")); });
        a->state = WholeVideoState::paused;
        a->notify();
        // "b" lies between the two removed runs and "d" after them; both must survive the walk
        // untouched.
        QCOMPARE(rig.keys(), (QStringList{"b", "d"}));
        QVERIFY(a->disposed && c->disposed && !b->disposed && !d->disposed);
        // Its removed callback takes out "d" while the removal of "b" is still under way, so one
        // removal is nested inside another.
        rig.runs.remove(QStringLiteral("b"));
        QVERIFY(b->disposed && d->disposed);
        QVERIFY(rig.keys().isEmpty());
    }

    void removeEveryRunOverACopy() {
        // What the sign-in change does: every preparer is disposed and no
        // longer heard.
        Rig rig;
        std::vector<std::shared_ptr<Script>> all;
        for (int i = 0; i < 4; ++i) {
            all.push_back(rig.add(QStringLiteral("r%1").arg(i)));
            all.back()->looping = true;
        }
        // Gets a progress report shown first, so that there is something to stop.
        all[0]->notify();
        // Each pass removes an entry from the registry, so this is sound only because the list
        // being walked does not shrink with it.
        for (const QString& key : rig.runs.keys())
            rig.runs.remove(key);
        QVERIFY(rig.keys().isEmpty());
        for (const auto& s : all)
            QVERIFY(s->disposed && !s->listener);
        // Four looping runs are removed one after another, yet the host is told to stop just once.
        QCOMPARE(rig.host.only("stop").size(), 1);
    }

    void key_data() {
        QTest::addColumn<QString>("address");  // empty: none
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("source");  // empty: absent
        QTest::addColumn<QString>("key");
        QTest::newRow("local audio") << QString() << QStringLiteral("asr") << QStringLiteral("ja")
                                     << QStringLiteral("asr|m1|en|ja");
        // The absent source leaves an empty field between two bars and is not skipped, so the
        // address stays in fifth place.
        QTest::newRow("web track, no source") << QStringLiteral("https://v.example/a?b=1") << QStringLiteral("track")
                                              << QString() << QStringLiteral("track|m1|en||https://v.example/a?b=1");
    }
    void key() {
        QFETCH(QString, address);
        QFETCH(QString, route);
        QFETCH(QString, source);
        QFETCH(QString, key);
        const std::optional<QString> mediaAddress = address.isEmpty() ? std::nullopt : std::optional(address);
        const std::optional<QString> sourceLanguage = source.isEmpty() ? std::nullopt : std::optional(source);
        // The source language is passed before the target "en", but in the key the target comes
        // first: "asr|m1|en|ja".
        const QString made = wholeVideoKey(mediaAddress, route, QStringLiteral("m1"), sourceLanguage, QStringLiteral("en"));
        QCOMPARE(made, key);
        // Empty parts count in the split, so the web key has five fields even without a source. A
        // local key has four, as the address field is left off entirely.
        QCOMPARE(made.split(QLatin1Char('|')).size(), mediaAddress ? 5 : 4);
    }
};

OV_TEST_MAIN(TestWholeVideoRuns)
#include "test_whole_video_runs.moc"
