// The gateway check after a failed capture: cause codes from a source's stop
// and open counts with their facts, the descriptor bucket, the revive against
// the real gateway (re-bound, listening, down, an address that does not
// parse) and the check on every return to the foreground.

#include "app/core/app_lifecycle.h"
#include "app/translation/gateway_resume_check.h"
#include "app/translation/gateway_revive.h"
#include "ov_gateway/media_gateway.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// The callable is taken by value, so it outlives the task it creates: a coroutine lambda's
// captures live in the callable, and waitFor runs the event loop until the task has finished.
GatewayReviveResult revived(GatewayRevive revive, const QString& address) {
    auto task = revive(address);
    return QCoro::waitFor(std::move(task));
}

// The unreachable co_return is what makes this a coroutine. Without it the throw would leave the
// call directly; with it the exception is stored in the task and surfaces where the task is
// awaited, as a failed bind would. The duration is unnamed because it only fits the signature of
// ensureListening.
QCoro::Task<bool> refuse(std::chrono::milliseconds) {
    throw std::runtime_error("cannot bind");
    co_return false;
}

// A fixed answer in place of a real count, so the expected cause does not depend on how many
// descriptors the test process holds.
QCoro::Task<QString> bucket256() {
    co_return QStringLiteral("f256");
}

// The "now" in epoch milliseconds handed to gatewayCauseFacts; the ages in the rows are written as
// offsets from it, which puts them exactly on or beside a limit.
constexpr qint64 kNow = 1'700'000'000'000;

}  // namespace

// Qt Test keeps column values as QVariant, so these types must be known to the meta-type system.
// The macro has to stand at global scope and ahead of the first addColumn or QFETCH that uses the
// type.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<OpenCounts>)

class TestGatewayRevive : public QObject {
    Q_OBJECT

private slots:
    // The rows fix an order of precedence: a stop status is judged before the open counts, and the
    // counts matter when neither status nor time is given. An empty cause column stands for "no
    // cause".
    void sourceCause_data() {
        QTest::addColumn<std::optional<int>>("status");
        QTest::addColumn<std::optional<qint64>>("after");
        QTest::addColumn<std::optional<OpenCounts>>("counts");
        QTest::addColumn<QString>("cause");
        // One bad answer among two errors is enough for "refused"; the larger error count does not
        // turn it into "failed".
        OpenCounts refused;
        refused.upstreamBad = 1;
        refused.upstreamErrors = 2;
        // A single error gives "failed" even though three opens succeeded, so successes do not
        // outweigh it.
        OpenCounts failed;
        failed.upstreamErrors = 1;
        failed.upstreamOk = 3;
        // Upstream answered both times but serving failed once, which is what separates "unusable"
        // from "failed".
        OpenCounts unusable;
        unusable.upstreamOk = 2;
        unusable.serveFailures = 1;
        OpenCounts fine;
        fine.upstreamOk = 2;
        const std::optional<int> none;
        const std::optional<qint64> unknown;
        // Minutes are rounded down to tens: 125 becomes m120. The counts passed here would give
        // "refused" on their own, so the row also shows that the stop wins over them.
        QTest::newRow("403 after 125 min") << std::optional<int>(403) << std::optional<qint64>(125 * 60000)
                                           << std::optional<OpenCounts>(refused)
                                           << "gateway_source_stopped_403_m120";
        // A status of 0 still means the source stopped, but the number is left out of the code,
        // and so are the minutes when the time is unknown.
        QTest::newRow("status 0, time unknown")
            << std::optional<int>(0) << unknown << std::optional<OpenCounts>() << "gateway_source_stopped";
        // The 600 in the expected text is the minutes, cut down from 7000. The status, also 600,
        // is dropped, unlike 403 and 429 in the neighbouring rows.
        QTest::newRow("minutes clamped to 600") << std::optional<int>(600) << std::optional<qint64>(7000LL * 60000)
                                                << std::optional<OpenCounts>() << "gateway_source_stopped_m600";
        // 9 min 59 s is still below ten minutes, so rounding down gives m0 and not m10.
        QTest::newRow("9 minutes") << std::optional<int>(429) << std::optional<qint64>(9 * 60000 + 59000)
                                   << std::optional<OpenCounts>() << "gateway_source_stopped_429_m0";
        QTest::newRow("refused") << none << unknown << std::optional<OpenCounts>(refused) << "gateway_upstream_refused";
        QTest::newRow("failed") << none << unknown << std::optional<OpenCounts>(failed) << "gateway_upstream_failed";
        QTest::newRow("unusable") << none << unknown << std::optional<OpenCounts>(unusable)
                                  << "gateway_upstream_unusable";
        QTest::newRow("nothing wrong") << none << unknown << std::optional<OpenCounts>(fine) << "";
        QTest::newRow("no counts") << none << unknown << std::optional<OpenCounts>() << "";
    }
    void sourceCause() {
        QFETCH(std::optional<int>, status);
        QFETCH(std::optional<qint64>, after);
        QFETCH(std::optional<OpenCounts>, counts);
        QFETCH(QString, cause);
        // The cause is optional; value_or turns a missing one into a plain string that can be
        // compared with the column.
        QCOMPARE(gatewaySourceCause(counts, status, after).value_or(QString()), cause);
    }

    // The facts follow the cause in a fixed order: q for a recent extractor request, f for the
    // descriptor bucket, e for the age of the last failure. The rows sit on the limits, so
    // changing a comparison from < to <= shows up here.
    void causeFacts_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<std::optional<qint64>>("extractAt");
        QTest::addColumn<std::optional<qint64>>("failureAt");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("expected");
        const std::optional<qint64> never;
        // Exactly 3000 ms still counts as recent and gives q1, while 59999 ms is the last value
        // that is tested as e1m.
        QTest::newRow("extractor asked 3 s ago, failure 59 s ago")
            << "gateway_upstream_failed" << std::optional<qint64>(kNow - 3000) << std::optional<qint64>(kNow - 59999)
            << "f64" << "gateway_upstream_failed_q1_f64_e1m";
        // One millisecond past the limit turns q1 into q0. An age of exactly 10 minutes already
        // belongs to e1h, so that upper bound is exclusive. With no bucket the f fact is left out.
        QTest::newRow("extractor asked 3.001 s ago, failure 10 min ago")
            << "gateway_upstream_failed" << std::optional<qint64>(kNow - 3001) << std::optional<qint64>(kNow - 600000)
            << "" << "gateway_upstream_failed_q0_e1h";
        // No extractor request at all reads as q0, the same as an old one. Exactly one hour is no
        // longer e1h but eold.
        QTest::newRow("old failure") << "gateway_upstream_refused" << never << std::optional<qint64>(kNow - 3600000)
                                     << "f0" << "gateway_upstream_refused_q0_f0_eold";
        QTest::newRow("failure 5 min ago") << "gateway_upstream_refused" << never
                                           << std::optional<qint64>(kNow - 300000) << "" << "gateway_upstream_refused_q0_e10m";
        // Only causes about the upstream carry facts; this one comes back unchanged although a
        // recent request and a bucket are at hand.
        QTest::newRow("not an upstream cause") << "gateway_source_stopped_403" << std::optional<qint64>(kNow) << never
                                               << "f64" << "gateway_source_stopped_403";
        // The prefix has 24 characters, so 36 more make 60. Adding "_q0" gives 63; "_f256" would
        // then reach 68 and "_e1m" 67, both over the limit of 64, so they are dropped.
        const QString sixty = QStringLiteral("gateway_upstream_failed_") + QString(36, QLatin1Char('n'));
        QTest::newRow("60 characters: no fact of 4 or more") << sixty << never << std::optional<qint64>(kNow) << "f256"
                                                             << sixty + "_q0";
        const QString sixtyOne = sixty + QLatin1Char('n');
        // 61 plus the three characters of "_q0" is exactly 64, the longest text that is still
        // allowed.
        QTest::newRow("61 characters: a 2-character fact still fits")
            << sixtyOne << never << never << "" << sixtyOne + "_q0";
    }
    void causeFacts() {
        QFETCH(QString, cause);
        QFETCH(std::optional<qint64>, extractAt);
        QFETCH(std::optional<qint64>, failureAt);
        QFETCH(QString, bucket);
        QFETCH(QString, expected);
        // The error counters stay at zero: the facts depend on the cause text and the two times,
        // not on the counts that led to the cause.
        OpenCounts counts;
        counts.lastExtractRequestAt = extractAt;
        counts.lastFailureAt = failureAt;
        const std::optional<QString> b = bucket.isEmpty() ? std::nullopt : std::optional<QString>(bucket);
        QCOMPARE(gatewayCauseFacts(cause, counts, b, kNow), expected);
        // Without counts not even the bucket is added; the cause comes back as it was.
        QCOMPARE(gatewayCauseFacts(cause, std::nullopt, b, kNow), cause);
    }

    // A fact is added if the text with its underscore stays within 64 characters, otherwise it is
    // skipped and the next one is tried. From 60, "_f256" would give 65 and is skipped, "_q1"
    // gives 63, and "_e10m" would give 68. From 57, "_q0" gives 60, "_f64" gives 64 and "_e1m" no
    // longer fits.
    void appendFacts_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<QStringList>("facts");
        QTest::addColumn<QString>("added");
        QTest::newRow("short") << 20 << QStringList{"q1", "f256"} << "_q1_f256";
        QTest::newRow("60 + 4 is 64") << 60 << QStringList{"f256", "q1", "e10m"} << "_q1";
        QTest::newRow("each fact measured on the text so far") << 57 << QStringList{"q0", "f64", "e1m"} << "_q0_f64";
    }
    void appendFacts() {
        QFETCH(int, length);
        QFETCH(QStringList, facts);
        QFETCH(QString, added);
        // A cause of one repeated letter shows that only its length counts here; the check for
        // upstream causes is made by gatewayCauseFacts, not by this function.
        const QString cause(length, QLatin1Char('c'));
        QCOMPARE(appendCauseFacts(cause, facts), cause + added);
    }

    // The failure text follows the same rule as the facts: it goes onto upstream causes, while a
    // stopped source keeps its code unchanged.
    void withFailures_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("failures");
        QTest::addColumn<QString>("expected");
        QTest::newRow("upstream cause") << "gateway_upstream_failed" << "n2_p1" << "gateway_upstream_failed_n2_p1";
        QTest::newRow("no failure text") << "gateway_upstream_failed" << "" << "gateway_upstream_failed";
        QTest::newRow("a stopped source") << "gateway_source_stopped" << "n2" << "gateway_source_stopped";
    }
    void withFailures() {
        QFETCH(QString, cause);
        QFETCH(QString, failures);
        QFETCH(QString, expected);
        const std::optional<QString> text = failures.isEmpty() ? std::nullopt : std::optional<QString>(failures);
        QCOMPARE(gatewayCauseWithFailures(cause, text), expected);
    }

    // A bucket is named after its lower bound, which belongs to it: 64 entries give f64, 300 fall
    // back to f256, and 40 lie below the first step and give f0.
    void fdBuckets_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("bucket");
        QTest::newRow("300") << 300 << "f256";
        QTest::newRow("40") << 40 << "f0";
        QTest::newRow("64") << 64 << "f64";
        QTest::newRow("1024") << 1024 << "f1024";
    }
    void fdBuckets() {
        QFETCH(int, entries);
        QFETCH(QString, bucket);
        QTemporaryDir dir;
        for (int i = 0; i < entries; ++i) {
            // Links to nowhere count like any other entry: nothing is followed.
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone-%1").arg(i)), dir.filePath(QString::number(i))));
        }
        QCOMPARE(fdBucketOf(dir.path()), bucket);
    }

    void fdBucketOfTheProcess() {
        // A directory that cannot be read gives its own mark, fx, so it is not mistaken for a low
        // count.
        QCOMPARE(fdBucketOf(QStringLiteral("/nonexistent/fd")), QStringLiteral("fx"));
        // Holding 300 descriptors lifts the real count past 256 whatever the process had open
        // before. The result stays f256 as long as those others do not carry it into the next
        // bucket.
        std::vector<int> held;
        for (int i = 0; i < 300; ++i)
            held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        auto counting = openFdBucket();
        const QString bucket = QCoro::waitFor(std::move(counting));
        // Closed before the comparison, because a failing QCOMPARE returns from the function and
        // would leave 300 descriptors open for the tests that follow.
        for (int fd : held)
            ::close(fd);
        QCOMPARE(bucket, QStringLiteral("f256"));
    }

    // The revive through the real gateway: a closed listener is re-bound and
    // the address moved onto it; a live one answers the source's cause; an
    // address that does not parse gets no cause; a gateway that cannot bind
    // is down. The secret-bearing address never enters a cause.
    void reviveAgainstTheGateway() {
        test::FakeClock clock;
        MediaGateway gateway({}, clock);
        auto starting = gateway.start();
        QCoro::waitFor(std::move(starting));
        const QUrl local = gateway.addSource(QUrl(QStringLiteral("https://cdn.example/a.mp4")), RuntimePolicy());
        GatewayReviveOps ops = GatewayReviveOps::forGateway(gateway);
        // The revive reads the same fake time as the gateway, so the ages in a cause do not depend
        // on how fast the test runs.
        ops.clock = &clock;
        const GatewayRevive revive = makeGatewayRevive(ops);

        GatewayReviveResult alive = revived(revive, local.toString());
        QCOMPARE(alive.check, GatewayCheck::listening);
        QVERIFY(!alive.cause);
        QCOMPARE(alive.path, local.toString());

        MediaGateway::Source* source = gateway.sourceOf(local);
        // The stop is written straight into the source instead of being provoked upstream. The
        // minutes run from createdAt to stoppedAt: 125 minutes give m120.
        source->stopStatus = 403;
        source->stoppedAt = source->createdAt + 125 * 60000;
        GatewayReviveResult stopped = revived(revive, local.toString());
        QCOMPARE(stopped.cause, std::optional<QString>(QStringLiteral("gateway_source_stopped_403_m120")));
        QCOMPARE(stopped.check, GatewayCheck::listening);

        // The stop has to be cleared first, since it takes precedence over the upstream error
        // recorded next. That error carries no status, so it counts as "failed" and not as
        // "refused".
        source->stopStatus.reset();
        source->stoppedAt.reset();
        source->diagnostics.upstreamErrored(std::nullopt);
        GatewayReviveOps withBucket = ops;
        withBucket.fdBucket = &bucket256;
        GatewayReviveResult upstream = revived(makeGatewayRevive(withBucket), local.toString());
        QVERIFY(upstream.cause);
        // Only both ends are checked, which leaves room for failure text between them. The tail
        // reads q0 because no extractor request was made, f256 from bucket256, and e1m because the
        // error is less than a minute old.
        QVERIFY2(upstream.cause->startsWith(QStringLiteral("gateway_upstream_failed_")), qPrintable(*upstream.cause));
        QVERIFY2(upstream.cause->endsWith(QStringLiteral("_q0_f256_e1m")), qPrintable(*upstream.cause));
        QVERIFY(upstream.cause->size() < 64);

        // The IPv6 bracket is never closed, so the address does not parse. The listener is still
        // checked and found alive; only the lookup of a source has nothing to go on.
        GatewayReviveResult garbled = revived(revive, QStringLiteral("http://[::1"));
        QCOMPARE(garbled.check, GatewayCheck::listening);
        QVERIFY(!garbled.cause);

        // This closes the socket behind the gateway's back while its sources stay registered, so
        // the old address can still be moved to the new listener.
        gateway.server()->close();
        GatewayReviveResult rebound = revived(revive, local.toString());
        QCOMPARE(rebound.check, GatewayCheck::rebound);
        QCOMPARE(rebound.cause, std::optional<QString>(QStringLiteral("gateway_not_listening")));
        QCOMPARE(rebound.path, gateway.relocate(local).toString());
        // The new port is read from the gateway, as a re-bind need not get the old one back. The
        // cast matches QUrl::port(), which returns int; QCOMPARE wants equal types.
        QCOMPARE(QUrl(rebound.path).port(), int(*gateway.port()));
        QCOMPARE(gateway.lastRebindAt(), std::optional<qint64>(clock.nowMs()));

        GatewayReviveOps failing = ops;
        // The exception from the bind must end as a "down" result and not reach the caller, and
        // the address comes back unmoved.
        failing.ensureListening = &refuse;
        GatewayReviveResult down = revived(makeGatewayRevive(failing), local.toString());
        QCOMPARE(down.check, GatewayCheck::down);
        QCOMPARE(down.cause, std::optional<QString>(QStringLiteral("gateway_not_listening")));
        QCOMPARE(down.path, local.toString());

        // The first path segment of the local address is the secret; the results gathered above
        // are all searched for it.
        const QString secret = local.path().split('/', Qt::SkipEmptyParts).value(0);
        for (const auto& r : {alive, stopped, upstream, garbled, rebound, down})
            QVERIFY(!r.cause || !r.cause->contains(secret));
    }

    void processWideRevive() {
        // The process-wide revive starts out empty, so callers have to test it before calling.
        // Setting ensureListening alone is enough for the "down" answer, and the last line empties
        // it again for whatever runs later.
        QVERIFY(!gatewayRevive());
        GatewayReviveOps down;
        down.ensureListening = &refuse;
        setGatewayRevive(makeGatewayRevive(down));
        QVERIFY(gatewayRevive());
        QCOMPARE(revived(gatewayRevive(), QStringLiteral("x")).check, GatewayCheck::down);
        setGatewayRevive({});
    }

    // Only a return to the foreground checks; with a delay the check waits
    // for it; its failure is swallowed.
    void resumeCheck_data() {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("at once") << 0;
        QTest::newRow("after 1.5 s") << 1500;
    }
    void resumeCheck() {
        QFETCH(int, delayMs);
        test::FakeClock clock;
        int calls = 0;
        // The lambda is no coroutine itself: it counts the call and passes on the failing task, so
        // its captured reference is used only during the call.
        GatewayResumeCheck check(
            [&calls]() -> QCoro::Task<bool> {
                ++calls;
                return refuse(2s);
            },
            std::chrono::milliseconds(delayMs), clock);
        AppLifecycle lifecycle;
        check.watchApplication(lifecycle);
        // The three states on the way out must not start a check. Advancing by 5 s, more than the
        // longest delay in the rows, shows that none was left waiting either.
        lifecycle.report(AppLifecycleState::inactive);
        lifecycle.report(AppLifecycleState::hidden);
        lifecycle.report(AppLifecycleState::paused);
        clock.advance(5s);
        QCOMPARE(calls, 0);
        lifecycle.report(AppLifecycleState::resumed);
        // With a delay of 1500 the check is still silent at 1499 ms, and the single millisecond
        // below brings it to the limit. With no delay that millisecond is merely slack.
        if (delayMs > 0) {
            clock.advance(std::chrono::milliseconds(delayMs - 1));
            QCOMPARE(calls, 0);
        }
        clock.advance(1ms);
        QCOMPARE(calls, 1);
        // The failed check is not repeated: one return to the foreground means one call.
        clock.advance(5s);
        QCOMPARE(calls, 1);
    }
};

// The test class with its Q_OBJECT is defined in a .cpp, so the moc output must be included after
// it for the slots to be found and linked.
OV_TEST_MAIN(TestGatewayRevive)
#include "test_gateway_revive.moc"
