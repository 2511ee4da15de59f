// The ahead probe on the fake clock: which windows a walk asks, what it
// remembers, when a miss lets a window be asked again, how failures end a
// walk; the service lookup behind it against the fake job service; and the
// two caption-wait hints.

#include "app/core/base/http_client.h"
#include "app/translation/ahead_probe.h"
#include "app/translation/translation_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>

#include <stdexcept>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;

using Windows = QList<std::int64_t>;
using Cues = QList<double>;  // cue starts; each cue lasts one second

// QTest keeps each row's values in QVariant, so the optional types used as columns have to be
// known to the meta-type system before addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<WindowPhase>)

namespace {

// A service that answers from sets: finished windows say yes, failing ones
// throw a network error, all others say no. Lookups are recorded.
struct Server {
    QSet<std::int64_t> finished;
    QSet<std::int64_t> failing;
    // A list, not a set, so a comparison also checks the order of the lookups and would show a
    // window asked twice.
    Windows asked;

    // The lambda holds a pointer to this Server and reads the sets at call time. A test can
    // therefore change finished between two walks and the same probe sees it, but the Server has
    // to outlive the probe and stay at its address.
    AheadProbe::ReadyOnServer lookup() {
        return [this](std::int64_t window) -> QCoro::Task<bool> {
            // Recorded before the failure check, so a window whose lookup throws still appears in
            // asked.
            asked << window;
            if (failing.contains(window))
                throw OvApiException(0, QStringLiteral("network_error"));
            // This co_return also makes the lambda a coroutine, so the throw above is kept in the
            // task and reaches the probe when it awaits, not when it calls.
            co_return finished.contains(window);
        };
    }
};

// Both ends are included: range(10, 14) holds five windows. With from above to the set is empty.
QSet<std::int64_t> range(std::int64_t from, std::int64_t to) {
    QSet<std::int64_t> out;
    for (std::int64_t i = from; i <= to; ++i)
        out.insert(i);
    return out;
}

// std::set iterates in ascending order, so the result can be compared with a literal list whatever
// order the windows were found in.
Windows sorted(const std::set<std::int64_t>& set) { return Windows(set.begin(), set.end()); }

// Builds a window in a fixed phase without any loading. The starts are absolute media seconds and
// are not checked against the window's own range; the silentNextCue rows use that to put a cue at
// 97 into window 4, which would begin at 120.
std::shared_ptr<WindowView> view(std::int64_t index, WindowPhase phase, const Cues& starts, Clock& clock) {
    auto v = std::make_shared<WindowView>(index, true, clock);
    v->phase = phase;
    for (const double start : starts) {
        Cue cue;
        cue.start = start;
        cue.end = start + 1;
        cue.text = QStringLiteral("cue");
        v->cues.push_back(cue);
    }
    return v;
}

}  // namespace

// The class has no fields: each test function builds its own clock, probe and fakes, so rows and
// tests cannot influence each other and may run in any order or alone. A function ending in _data
// supplies the rows for the function of the same name.
class TestAheadProbe : public QObject {
    Q_OBJECT

private slots:
    // Two walks, `later` ms apart: the lookups of each, what is found and
    // what is missed, and one notification per window found.
    void walks_data() {
        QTest::addColumn<std::int64_t>("from");
        QTest::addColumn<std::int64_t>("count");
        QTest::addColumn<std::int64_t>("ahead");
        QTest::addColumn<QSet<std::int64_t>>("finished");
        QTest::addColumn<QSet<std::int64_t>>("failing");
        // Windows the readyHere callback reports as already available, as opposed to finished,
        // which is what the service would answer.
        QTest::addColumn<QSet<std::int64_t>>("here");
        QTest::addColumn<Windows>("firstAsked");
        QTest::addColumn<Windows>("found");
        QTest::addColumn<Windows>("missed");
        QTest::addColumn<int>("later");
        QTest::addColumn<Windows>("secondAsked");
        const QSet<std::int64_t> none;
        // Windows 10 to 14 answer yes and 15 answers no, which ends the walk. At 19,999 ms that
        // miss is still too young, so the second walk passes the five known windows, stops at 15
        // and asks nothing.
        QTest::newRow("10-14 finished: 15 is not asked again within 20 s")
            << std::int64_t(10) << std::int64_t(100) << std::int64_t(60) << range(10, 14) << none << none
            << Windows{10, 11, 12, 13, 14, 15} << Windows{10, 11, 12, 13, 14} << Windows{15} << 19'999 << Windows{};
        // One millisecond more than the row above: at exactly 20,000 ms the miss has expired.
        // Window 15 is asked again, still answers no and ends the second walk.
        QTest::newRow("10-14 finished: 15 is asked again after 20 s")
            << std::int64_t(10) << std::int64_t(100) << std::int64_t(60) << range(10, 14) << none << none
            << Windows{10, 11, 12, 13, 14, 15} << Windows{10, 11, 12, 13, 14} << Windows{15} << 20'000
            << Windows{15};
        // Window 11 does not end the walk, it is only stepped over: 10 and 12 are asked and found,
        // 13 is the miss. Window 11 must be absent from both the lookups and the ready set.
        QTest::newRow("a window ready here is neither asked nor remembered")
            << std::int64_t(10) << std::int64_t(100) << std::int64_t(60) << QSet<std::int64_t>{10, 12} << none
            << QSet<std::int64_t>{11} << Windows{10, 12, 13} << Windows{10, 12} << Windows{13} << 0 << Windows{};
        // The service would say yes up to 200 and 60 windows from 95 would reach 154, so only the
        // count of 100 can end this walk, at index 99.
        QTest::newRow("window 95 of 100 looks at 95 to 99 only")
            << std::int64_t(95) << std::int64_t(100) << std::int64_t(60) << range(0, 200) << none << none
            << Windows{95, 96, 97, 98, 99} << Windows{95, 96, 97, 98, 99} << Windows{} << 0 << Windows{};
        QTest::newRow("at most aheadWindows, the playhead's own counted")
            << std::int64_t(4) << std::int64_t(100) << std::int64_t(3) << range(0, 200) << none << none
            << Windows{4, 5, 6} << Windows{4, 5, 6} << Windows{} << 0 << Windows{};
        // Window 12 is finished but never asked, because the error at 11 ends the walk just as a
        // plain no does. Five seconds later the miss still holds, so the second walk asks nothing.
        QTest::newRow("a network error is a miss")
            << std::int64_t(10) << std::int64_t(100) << std::int64_t(60) << QSet<std::int64_t>{10, 12}
            << QSet<std::int64_t>{11} << none << Windows{10, 11} << Windows{10} << Windows{11} << 5'000
            << Windows{};
        QTest::newRow("found windows are not asked again")
            << std::int64_t(0) << std::int64_t(3) << std::int64_t(60) << range(0, 2) << none << none
            << Windows{0, 1, 2} << Windows{0, 1, 2} << Windows{} << 0 << Windows{};
    }

    // Runs the same walk twice on one probe, with only the clock moved in between. What the second
    // walk asks therefore depends on what the first one remembered and on how old its miss has
    // become.
    void walks() {
        QFETCH(std::int64_t, from);
        QFETCH(std::int64_t, count);
        QFETCH(std::int64_t, ahead);
        QFETCH(QSet<std::int64_t>, finished);
        QFETCH(QSet<std::int64_t>, failing);
        QFETCH(QSet<std::int64_t>, here);
        QFETCH(Windows, firstAsked);
        QFETCH(Windows, found);
        QFETCH(Windows, missed);
        QFETCH(int, later);
        QFETCH(Windows, secondAsked);

        FakeClock clock;
        Server server{finished, failing, {}};
        AheadProbe probe(server.lookup(), ahead, 20s, count, clock);
        QSignalSpy changes(&probe, &AheadProbe::changed);
        const AheadProbe::ReadyHere readyHere = [here](std::int64_t w) { return here.contains(w); };

        QCoro::waitFor(probe.probe(from, readyHere));
        QCOMPARE(server.asked, firstAsked);
        QCOMPARE(sorted(probe.readyWindows()), found);
        QCOMPARE(changes.count(), int(found.size()));
        // A walk ends at its first miss, so after one walk this list holds one window at most and
        // the order of the map does not matter.
        Windows misses;
        for (const auto& [window, at] : probe.misses())
            misses << window;
        QCOMPARE(misses, missed);
        QVERIFY(!probe.busy());

        clock.advance(std::chrono::milliseconds(later));
        // Cleared so that the comparison below sees the second walk's lookups alone.
        server.asked.clear();
        QCoro::waitFor(probe.probe(from, readyHere));
        QCOMPARE(server.asked, secondAsked);
        QVERIFY(!probe.busy());
    }

    // A window found on the second look leaves the misses; one found never
    // leaves the ready set.
    void foundAfterAMiss() {
        FakeClock clock;
        Server server;
        AheadProbe probe(server.lookup(), 60, 20s, 10, clock);
        // With nothing finished, the walk ends at window 0 and leaves it as the only miss. The
        // empty callback means no window counts as ready here.
        QCoro::waitFor(probe.probe(0, {}));
        QVERIFY(probe.misses().contains(0));
        server.finished = range(0, 1);
        // The full retry time has to pass first; otherwise the miss at 0 would stop the next walk
        // before it could learn that 0 and 1 are finished.
        clock.advance(20s);
        QCoro::waitFor(probe.probe(0, {}));
        QCOMPARE(sorted(probe.readyWindows()), (Windows{0, 1}));
        QVERIFY(!probe.misses().contains(0));
        QVERIFY(probe.misses().contains(2));
        // The service now denies every window. The next walk may ask 2 again, since its miss has
        // expired, but 0 and 1 have to stay in the ready set.
        server.finished.clear();
        clock.advance(20s);
        QCoro::waitFor(probe.probe(0, {}));
        QCOMPARE(sorted(probe.readyWindows()), (Windows{0, 1}));
    }

    // One walk at a time: a probe while one runs is ignored, not queued. An
    // error that is no service failure ends the walk with that error and
    // frees the probe; dispose stops a walk without notifying.
    void busyErrorsAndDispose() {
        FakeClock clock;
        int asked = 0;
        bool released = false;
        AheadProbe probe(
            [&](std::int64_t) -> QCoro::Task<bool> {
                ++asked;
                // Time moves only through clock.advance, so the lookup stays suspended here until
                // the test sets released and then advances the clock. This holds a walk open for
                // as long as the test needs.
                while (!released)
                    co_await clock.sleep(100ms);
                co_return true;
            },
            60, 20s, 3, clock);
        QSignalSpy changes(&probe, &AheadProbe::changed);

        auto first = probe.probe(0, {});
        // Runs the event loop until the first lookup has begun, so the checks below are made in
        // the middle of a walk.
        QTRY_COMPARE(asked, 1);
        QVERIFY(probe.busy());
        // This has to return at once. If the call waited for the running walk, waitFor would hang,
        // because nothing advances the clock meanwhile.
        QCoro::waitFor(probe.probe(0, {}));
        QCOMPARE(asked, 1);
        // Set before the clock moves, so the woken lookup leaves its loop. The lookups for windows
        // 1 and 2 then find released true and answer without sleeping, which makes three lookups
        // and three notifications from a single advance.
        released = true;
        clock.advance(100ms);
        QCoro::waitFor(std::move(first));
        QCOMPARE(asked, 3);
        QCOMPARE(changes.count(), 3);

        AheadProbe failing(
            [&](std::int64_t) -> QCoro::Task<bool> {
                ++asked;
                throw std::logic_error("bug");
                // Not reached, but it makes the lambda a coroutine, so the exception is stored in
                // the task instead of leaving the call itself.
                co_return false;
            },
            60, 20s, 3, clock);
        // Caught inside a coroutine: waitFor does not return from a task
        // that fails before it ever suspends.
        const bool threw = QCoro::waitFor([](AheadProbe* p) -> QCoro::Task<bool> {
            try {
                auto walking = p->probe(0, {});
                co_await std::move(walking);
            } catch (const std::logic_error&) {
                co_return true;
            }
            co_return false;
        }(&failing));
        QVERIFY(threw);
        QVERIFY(!failing.busy());
        // Unlike a service failure, this error is not remembered as a miss, so it does not hold
        // back a later lookup of window 0.
        QVERIFY(failing.misses().empty());

        // The lambdas share these variables by reference, so both are reset before the next probe
        // starts to count.
        released = false;
        asked = 0;
        AheadProbe disposed(
            [&](std::int64_t) -> QCoro::Task<bool> {
                ++asked;
                while (!released)
                    co_await clock.sleep(100ms);
                co_return true;
            },
            60, 20s, 3, clock);
        QSignalSpy quiet(&disposed, &AheadProbe::changed);
        auto walk = disposed.probe(0, {});
        QTRY_COMPARE(asked, 1);
        // Called while the lookup of window 0 is suspended. That lookup still finishes with yes,
        // but the walk drops the answer: no notification, no ready window and no lookup of window
        // 1.
        disposed.dispose();
        released = true;
        clock.advance(100ms);
        QCoro::waitFor(std::move(walk));
        QCOMPARE(asked, 1);
        QCOMPARE(quiet.count(), 0);
        QVERIFY(disposed.readyWindows().empty());
        QVERIFY(!disposed.busy());
        // A disposed probe stays off: this call completes without a lookup, so the count remains
        // 1.
        QCoro::waitFor(disposed.probe(0, {}));
        QCOMPARE(asked, 1);
    }

    // The service lookup behind the player's probe: a done or no-speech job
    // is ready, a pending one or none is not, a subtitle track's window is
    // asked at its own endpoint, and errors reach the caller.
    void lookupReadyWindow_data() {
        QTest::addColumn<QString>("job");  // "done", "pending", "none", "track", "refused"
        QTest::addColumn<bool>("isTrack");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("throws");
        QTest::newRow("done job") << "done" << false << true << false;
        QTest::newRow("no speech") << "no_speech" << false << true << false;
        QTest::newRow("pending job") << "pending" << false << false << false;
        QTest::newRow("no job") << "none" << false << false << false;
        QTest::newRow("track window done") << "track" << true << true << false;
        // The same finished track window as in the row above, asked through the audio lookup,
        // which must not report it as ready.
        QTest::newRow("track window, audio asked") << "track" << false << false << false;
        QTest::newRow("service refuses") << "refused" << false << false << true;
    }

    void lookupReadyWindow() {
        QFETCH(QString, job);
        QFETCH(bool, isTrack);
        QFETCH(bool, ready);
        QFETCH(bool, throws);
        FakeService fake;
        FakeJobService jobs(fake);
        const QString media = QStringLiteral("private-content:probe-media");
        // The client uses the real HTTP class against the fake's address, so requests are built,
        // sent and parsed as usual and waitFor has to run the event loop for them.
        OvApiClient client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(),
                           QStringLiteral("token"));
        WindowQuery query;
        query.mediaId = media;
        // Window 1 of a medium 95 seconds long. Windows last 30 seconds, so it begins at 30, the
        // position given to addDoneWindow below.
        query.range = windowRange(1, 95);
        query.duration = 95;
        query.tgtLang = QStringLiteral("en");
        if (job == QLatin1String("done") || job == QLatin1String("track"))
            jobs.addDoneWindow(media, 30, QStringLiteral("en"), {}, job == QLatin1String("track"));
        // These two statuses are scripted as a complete lookup answer. Everything but the status
        // is the same in both, so the job's status alone decides the result.
        if (job == QLatin1String("no_speech") || job == QLatin1String("pending")) {
            Job answer;
            answer.jobKey = QStringLiteral("j1");
            answer.status = job == QLatin1String("pending") ? JobStatus::pending : JobStatus::noSpeech;
            jobs.script(JobEndpoint::lookupAudio,
                        {FakeAnswer::json(200, {{"ok", true}, {"resolvedMediaId", media.toStdString()},
                                                {"asrReady", false}, {"job", answer.toJson()}})});
        }
        if (job == QLatin1String("refused"))
            jobs.script(JobEndpoint::lookupAudio, {FakeJobService::unavailable()});
        // None when the lookup failed.
        const std::optional<bool> answer =
            QCoro::waitFor([](OvApiClient c, WindowQuery q, bool track) -> QCoro::Task<std::optional<bool>> {
                try {
                    auto asking = orvelle::lookupReadyWindow(c, q, track);
                    const bool found = co_await std::move(asking);
                    co_return found;
                } catch (const OvApiException&) {
                    co_return std::nullopt;
                }
            }(client, query, isTrack));
        QCOMPARE(!answer, throws);
        // A failed lookup has no answer and counts as not ready here; the line above has already
        // checked that the failure was expected.
        QCOMPARE(answer.value_or(false), ready);
    }

    void pausedReadyHint_data() {
        // Whole seconds to the next cue: 0 means a cue is under the playhead, empty means no cue
        // is known.
        QTest::addColumn<std::optional<int>>("gap");
        QTest::addColumn<bool>("cueShown");
        QTest::addColumn<int>("pausedMs");  // -1: playing
        QTest::addColumn<std::optional<WindowPhase>>("phase");
        QTest::addColumn<bool>("hint");
        const auto ready = std::optional<WindowPhase>(WindowPhase::ready);
        QTest::newRow("paused 2.9 s") << std::optional<int>(4) << false << 2900 << ready << false;
        // The one row that shows the hint, and the limit itself counts: 3000 ms is enough, 2900 ms
        // is not. The other rows each break one of the conditions.
        QTest::newRow("paused 3.0 s") << std::optional<int>(4) << false << 3000 << ready << true;
        QTest::newRow("playing") << std::optional<int>(4) << false << -1 << ready << false;
        QTest::newRow("a cue was shown") << std::optional<int>(4) << true << 5000 << ready << false;
        QTest::newRow("gap unknown") << std::optional<int>() << false << 5000 << ready << false;
        QTest::newRow("cue under the playhead") << std::optional<int>(0) << false << 5000 << ready << false;
        QTest::newRow("window not ready")
            << std::optional<int>(4) << false << 5000 << std::optional<WindowPhase>(WindowPhase::waiting) << false;
        QTest::newRow("no window") << std::optional<int>(4) << false << 5000 << std::optional<WindowPhase>() << false;
    }

    void pausedReadyHint() {
        QFETCH(std::optional<int>, gap);
        QFETCH(bool, cueShown);
        QFETCH(int, pausedMs);
        QFETCH(std::optional<WindowPhase>, phase);
        QFETCH(bool, hint);
        const qint64 now = 1'000'000;
        // The function takes the moment the pause began, not its length: 3000 ms becomes 997,000
        // against a now of 1,000,000. A negative value becomes an empty optional, which stands for
        // playing.
        const std::optional<qint64> since = pausedMs < 0 ? std::nullopt : std::optional<qint64>(now - pausedMs);
        QCOMPARE(playerPausedReadyHint(gap, cueShown, now, since, phase), hint);
    }

    // Window 3 is current (90..120 s), the position 95 s.
    void silentNextCue_data() {
        QTest::addColumn<WindowPhase>("phase");
        QTest::addColumn<Cues>("current");
        QTest::addColumn<Cues>("next");  // window 4; empty: no view
        QTest::addColumn<bool>("cueShown");
        // The cue start the hint already shows, if there is one. It matters once the window is
        // ready, where a hint may be kept but not newly raised.
        QTest::addColumn<std::optional<double>>("shown");
        QTest::addColumn<std::optional<double>>("answer");
        const std::optional<double> none;
        QTest::newRow("no speech, next cue 2 s away") << WindowPhase::noSpeech << Cues{} << Cues{97} << false << none
                                                      << none;
        // From 95 the cue at 98 is exactly 3 seconds away and is announced, while 97 in the row
        // above is too near.
        QTest::newRow("no speech, next cue 3 s away") << WindowPhase::noSpeech << Cues{} << Cues{98} << false << none
                                                      << std::optional<double>(98);
        // The cue at 90 is already behind the position, so the candidates are 110 and 125, and the
        // earlier one wins.
        QTest::newRow("gap, the earliest of both windows")
            << WindowPhase::gap << Cues{90, 110} << Cues{125} << false << none << std::optional<double>(110);
        QTest::newRow("shown start kept after the window turned ready")
            << WindowPhase::ready << Cues{} << Cues{98} << false << std::optional<double>(98)
            << std::optional<double>(98);
        // The ready window brought a cue at 96.5, which is now the next one. The shown 98 no
        // longer matches it, so the hint is withdrawn.
        QTest::newRow("ready with another next cue than shown")
            << WindowPhase::ready << Cues{96.5} << Cues{98} << false << std::optional<double>(98) << none;
        QTest::newRow("ready without a shown hint") << WindowPhase::ready << Cues{} << Cues{98} << false << none
                                                    << none;
        QTest::newRow("a cue was shown") << WindowPhase::noSpeech << Cues{} << Cues{98} << true << none << none;
        QTest::newRow("waiting window") << WindowPhase::waiting << Cues{} << Cues{98} << false << none << none;
        QTest::newRow("nothing ahead") << WindowPhase::noSpeech << Cues{80} << Cues{} << false << none << none;
        QTest::newRow("a cue starting at the position is not next")
            << WindowPhase::gap << Cues{95} << Cues{} << false << none << none;
    }

    void silentNextCue() {
        QFETCH(WindowPhase, phase);
        QFETCH(Cues, current);
        QFETCH(Cues, next);
        QFETCH(bool, cueShown);
        QFETCH(std::optional<double>, shown);
        QFETCH(std::optional<double>, answer);
        FakeClock clock;
        std::map<std::int64_t, std::shared_ptr<WindowView>> windows;
        windows[3] = view(3, phase, current, clock);
        // An empty list leaves window 4 out of the map altogether, so these rows cover a missing
        // neighbour and not one without cues.
        if (!next.isEmpty())
            windows[4] = view(4, WindowPhase::ready, next, clock);
        QCOMPARE(playerSilentNextCue(cueShown, 3, shown, phase, windows, 95), answer);
    }

    // Window 3 (90..120 s) and window 4; cues last 1 s.
    void cueGap_data() {
        QTest::addColumn<Cues>("current");
        QTest::addColumn<Cues>("next");
        QTest::addColumn<double>("position");
        QTest::addColumn<std::optional<int>>("gap");
        QTest::newRow("inside a cue") << Cues{95} << Cues{} << 95.5 << std::optional<int>(0);
        // Fractions round up, so a cue still ahead never gives 0, the value kept for a position
        // inside a cue.
        QTest::newRow("a cue 0.3 s later") << Cues{95.3} << Cues{} << 95.0 << std::optional<int>(1);
        QTest::newRow("rounded up") << Cues{97.5} << Cues{} << 95.0 << std::optional<int>(3);
        QTest::newRow("the next window's cue") << Cues{} << Cues{125} << 95.0 << std::optional<int>(30);
        // The cue is 305 seconds away and the result is cut to 60.
        QTest::newRow("at most 60") << Cues{} << Cues{400} << 95.0 << std::optional<int>(60);
        QTest::newRow("a cue that ended") << Cues{90} << Cues{} << 95.0 << std::optional<int>();
        QTest::newRow("no cues") << Cues{} << Cues{} << 95.0 << std::optional<int>();
    }

    void cueGap() {
        QFETCH(Cues, current);
        QFETCH(Cues, next);
        QFETCH(double, position);
        QFETCH(std::optional<int>, gap);
        FakeClock clock;
        std::map<std::int64_t, std::shared_ptr<WindowView>> windows;
        windows[3] = view(3, WindowPhase::ready, current, clock);
        windows[4] = view(4, WindowPhase::ready, next, clock);
        // This cue is 55 seconds after 95, within the limit of 60, yet the rows without a coming
        // cue in windows 3 and 4 expect no gap. It proves that the search stops after the next
        // window.
        windows[5] = view(5, WindowPhase::ready, Cues{150}, clock);
        QCOMPARE(cueGapSeconds(windows, 3, position), gap);
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the definition.
OV_TEST_MAIN(TestAheadProbe)
#include "test_ahead_probe.moc"
