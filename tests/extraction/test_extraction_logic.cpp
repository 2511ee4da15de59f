// The extractor's decisions, over a scripted capture player and a fake clock:
// options, read-back, time-outs, cancellation, the job chain, log handling and
// diagnostics; plus the progress tracker, the code functions, the registry of
// native players and the scratch directory.

#include "app/core/base/telemetry_codes.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/extract_scratch.h"
#include "app/extraction/local_media.h"
#include "app/extraction/mpv_error_category.h"
#include "app/extraction/mpv_options.h"
#include "app/extraction/native_players.h"
#include "tests/extraction/extraction_rig.h"
#include "tests/support/fake_clock.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/time.h>
#include <utime.h>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FakeSession;

namespace {

using namespace orvelle::test;

// A span of the tests' usual window.
const AudioSpan kSpan{12.0, 42.5};

// Writes 32000 bytes, which at two bytes a sample is 16000 samples or one second at 16 kHz, and
// then ends the player. That is far less than the 30.5 s of kSpan, so nothing is trimmed and tests
// that use it expect exactly 16000 samples back, counted up from 1.
void writeAndFinish(FakeSession& s) {
    s.writePcm(16000 * 2);
    s.finish();
}

// Stands in for a native player's wake-up hook in the registry test. It counts how often it was
// cleared, or throws instead, so that one failing hook can be put between two working ones.
class CountingWakeup : public NativeWakeup {
public:
    // The counter is borrowed, not owned: it has to outlive each registration, because the
    // registry keeps the hook until the key is untracked or replaced.
    explicit CountingWakeup(int* cleared, bool fail = false) : _cleared(cleared), _fail(fail) {}
    void clearWakeup() override {
        // The throw comes before the increment, so a failing hook leaves no trace in the count.
        if (_fail)
            throw std::runtime_error("gone");
        ++*_cleared;
    }

private:
    int* _cleared;
    bool _fail;
};

}  // namespace

// Each slot builds its own rig, so sessions, events, failures and scratch files start out empty. A
// script plays the player's part when the file is opened, the task is then awaited or its failure
// taken, and the rig's records are checked. Time-outs and polling follow the fake clock, which
// moves only where a test advances it; QTRY_ macros and qWait merely let the real event loop run.
// A slot ending in _data supplies the rows for the slot of the same name.
class TestExtractionLogic : public QObject {
    Q_OBJECT
private slots:
    // ---------------------------------------------------------------- options

    // The player stops exactly at its end but may begin off: after a seek
    // samples past what the span holds come off the front, from the start a
    // few missing ones come back as silence there; within bounds and only
    // when the player stopped at its end. A span that reaches into the end
    // margin of the media goes on to its end.
    void capturesAnchoredAtTheirEnd_data() {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("duration");  // 0: none reported
        QTest::addColumn<qint64>("written");
        QTest::addColumn<bool>("overrun");
        QTest::addColumn<qint64>("returned");
        QTest::addColumn<qint64>("firstSample");
        QTest::addColumn<QString>("laterEnd");
        // 30.5 s at 16000 samples a second. The scripted samples count up from 1, so the expected
        // first sample shows how many were cut off the front: 4801 means that 4800 went, and 0
        // means that silence was put there.
        const qint64 span = 488000;  // 12 to 42.5 s
        QTest::newRow("surplus after a seek") << 12.0 << 70.0 << span + 4800 << false << span << 4801LL << "";
        QTest::newRow("no duration known") << 12.0 << 0.0 << span + 16 << false << span << 17LL << "";
        QTest::newRow("exact") << 12.0 << 70.0 << span << false << span << 1LL << "";
        QTest::newRow("short: the audio may end early")
            << 12.0 << 70.0 << span - 4800 << false << span - 4800 << 1LL << "";
        // 16001 samples are one more than a second's worth at 16 kHz. With that much surplus the
        // end is no longer taken as a reliable anchor, and everything comes back uncut.
        QTest::newRow("surplus beyond the overrun margin")
            << 12.0 << 70.0 << span + 16001 << false << span + 16001 << 1LL << "";
        QTest::newRow("ran past its end") << 12.0 << 70.0 << span + 4800 << true << span + 4800 << 1LL << "";
        // From 0 to 42.5 s is 680000 samples. Without a seek there is no early start to correct,
        // which is why the next row keeps its 100 surplus samples too.
        QTest::newRow("from the start, no seek") << 0.0 << 70.0 << 680000LL << false << 680000LL << 1LL << "";
        QTest::newRow("from the start, more than asked")
            << 0.0 << 70.0 << 680100LL << false << 680100LL << 1LL << "";
        // 16 samples are 1 ms at 16 kHz, too small a gap to fill. The next row lacks 48, or 3 ms,
        // and gets them back as silence in front, so its first sample is 0.
        QTest::newRow("from the start, under a millisecond short")
            << 0.0 << 70.0 << 680000LL - 16 << false << 680000LL - 16 << 1LL << "";
        QTest::newRow("from the start, audio after 0")
            << 0.0 << 70.0 << 680000LL - 48 << false << 680000LL << 0LL << "";
        // A gap of 4800 samples, 0.3 s, is read as audio that stops early rather than audio that
        // starts late. Padding its front would shift all of it, so it is returned as it is.
        QTest::newRow("from the start, audio ending early")
            << 0.0 << 70.0 << 680000LL - 4800 << false << 680000LL - 4800 << 1LL << "";
        // The same 48 samples are missing as in the padded row, but with no duration reported
        // nothing is filled in.
        QTest::newRow("from the start, no duration known")
            << 0.0 << 0.0 << 680000LL - 48 << false << 680000LL - 48 << 1LL << "";
        // The media lasts 42.75 s, only 0.25 s beyond the requested end, so the end is moved
        // there: 42.75 * 16000 = 684000. The 48 missing samples stay missing, since here the
        // shortage may lie at the media's own end.
        QTest::newRow("from the start to the media's end, short")
            << 0.0 << 42.75 << 684000LL - 48 << false << 684000LL - 48 << 1LL << "42.750000";
        // The moved end also changes what counts as surplus. From 12 to 42.75 s is 30.75 s or
        // 492000 samples, and the 4800 beyond that come off the front.
        QTest::newRow("to the media's end")
            << 12.0 << 42.75 << 492000LL + 4800 << false << 492000LL << 4801LL << "42.750000";
        // The media ends at 42.0 s, before the requested 42.5 s. The end is not set a second time,
        // and the 30 s that exist, 480000 samples, come back whole.
        QTest::newRow("a span past the media's end")
            << 12.0 << 42.0 << 480000LL << false << 480000LL << 1LL << "";
    }
    // Plays one row through a complete extraction, then checks both the returned samples and how
    // often the player was told where to end.
    void capturesAnchoredAtTheirEnd() {
        QFETCH(double, start);
        QFETCH(double, duration);
        QFETCH(qint64, written);
        QFETCH(bool, overrun);
        QFETCH(qint64, returned);
        QFETCH(qint64, firstSample);
        QFETCH(QString, laterEnd);
        Rig rig;
        rig.script = [&](FakeSession& s) {
            // The duration goes out before any audio because the extractor decides from it whether
            // to move the end. A zero in the row stands for a player that reports none, so no
            // signal is sent at all.
            if (duration > 0)
                emit s.duration(duration);
            s.writePcm(2 * written);
            // One second past the end is the position at which a capture counts as overrun;
            // overrunCompletes checks the same limit from both sides.
            if (overrun)
                emit s.position(42.5 + 1.0);
            s.finish();
        };
        auto task = rig.extract(rig.userFile(), AudioSpan{start, 42.5});
        OV_AWAIT_VALUE(samples, task);
        QCOMPARE(qint64(samples.size()), returned);
        QCOMPARE(samples.front(), qint16(firstSample));
        QStringList ends;
        // The fake session records each property write as a pair in order, so a second write of
        // the end shows up beside the first. Looking up the property by name would not show that
        // there were two.
        for (const auto& [n, v] : rig.sessions.at(0)->properties)
            if (n == QLatin1String("end"))
                ends << v;
        QCOMPARE(ends.size(), laterEnd.isEmpty() ? 1 : 2);
        QCOMPARE(ends.first(), QString("42.500"));
        if (!laterEnd.isEmpty())
            QCOMPARE(ends.last(), laterEnd);
    }

    // Pins down the whole setup of a local file capture: which properties are written, in which
    // order and with which values, and that the file, the media and the release callback are each
    // dealt with once afterwards.
    void playerPropertiesInOrder() {
        Rig rig;
        rig.script = writeAndFinish;
        const QString file = rig.userFile();
        auto task = rig.extract(file, kSpan, {}, nullptr, QStringLiteral("2"));
        OV_AWAIT_VALUE(samples, task);
        QCOMPARE(samples.size(), std::size_t(16000));

        const auto& s = *rig.sessions.at(0);
        QStringList names;
        for (const auto& [n, v] : s.properties)
            names << n;
        // The list is compared as a whole, so adding, dropping or moving a property in the
        // extractor fails here and has to be repeated in this list. The last two, aid and demuxer,
        // depend on the request; networkAddressOptions covers a request that has neither.
        QCOMPARE(names,
                 (QStringList{"vid", "sid", "ao", "ao-pcm-file", "ao-pcm-waveheader", "audio-samplerate",
                              "audio-channels", "audio-format", "audio-pitch-correction", "cache",
                              "stream-lavf-o", "network-timeout", "hls-bitrate", "keep-open", "hr-seek",
                              "start", "end", "aid", "demuxer"}));
        // Times are written with three decimals here, while an end moved to the media's end is
        // written with six, as in 42.750000 above.
        QCOMPARE(s.property("start"), QString("12.000"));
        QCOMPARE(s.property("end"), QString("42.500"));
        QCOMPARE(s.property("aid"), QString("2"));
        QCOMPARE(s.property("demuxer"), QString("lavf"));
        QCOMPARE(s.property("network-timeout"), QString("30"));
        // The 4 at the end and the 30 of the network time-out are the policy defaults, 4000 ms and
        // 30000 ms, turned into seconds by the functions that policyTexts checks.
        QCOMPARE(
            s.property("stream-lavf-o"),
            QString(
                "reconnect=1,reconnect_streamed=1,reconnect_on_network_error=1,reconnect_on_http_error=429,"
                "reconnect_delay_max=4"));
        QCOMPARE(QFileInfo(s.property("ao-pcm-file")).absolutePath(),
                 QFileInfo(rig.scratch.path()).absoluteFilePath());
        // The raw file has a name of its own inside the scratch directory, with at least 16 digits
        // and a trailing number, so that captures sharing the directory do not write into each
        // other's file.
        QVERIFY(QRegularExpression(R"(^ov-pcm-\d{16,}-0\.raw$)")
                    .match(QFileInfo(s.property("ao-pcm-file")).fileName())
                    .hasMatch());
        QCOMPARE(s.opened, file);
        QVERIFY(!rig.sessionOptions.at(0).remote);
        // By the time the task has delivered its samples, the raw file is deleted, the release
        // callback has run with the path as requested, and the media is closed once.
        QVERIFY(rig.pcmFiles().isEmpty());
        QCOMPARE(rig.released, QStringList{file});
        QCOMPARE(rig.mediaClosed, 1);
    }

    // A loopback address: no demuxer forced, no track, and the player may not read local files.
    void networkAddressOptions() {
        // The counterpart of the local case: with the same script, only the address and the absent
        // track differ, so the three checks isolate what depends on them.
        Rig rig;
        rig.script = writeAndFinish;
        const QString url = "http://127.0.0.1:9/s/abc/media.m3u8";
        auto task = rig.extract(url, kSpan);
        OV_AWAIT_VALUE(samples, task);
        Q_UNUSED(samples);
        const auto& s = *rig.sessions.at(0);
        QVERIFY(s.property("demuxer").isEmpty());
        QVERIFY(s.property("aid").isEmpty());
        QVERIFY(rig.sessionOptions.at(0).remote);
    }

    // The player takes seconds while the policy holds milliseconds. The network time-out keeps its
    // fraction, but the reconnect delay has to be a whole number, so it is rounded and clamped.
    void policyTexts_data() {
        QTest::addColumn<double>("networkMs");
        QTest::addColumn<QString>("seconds");
        QTest::addColumn<double>("reconnectMaxMs");
        QTest::addColumn<qint64>("reconnect");
        QTest::newRow("defaults") << 30000.0 << "30" << 4000.0 << qint64(4);
        // 2500 ms stay exact as 2.5, whereas 4001 ms are rounded up to 5 whole seconds. Rounding
        // down would make the delay shorter than the policy allows.
        QTest::newRow("fractions") << 2500.0 << "2.5" << 4001.0 << qint64(5);
        // A delay of 0 still gives 1 second, and the next row shows the upper bound: 1e9 ms would
        // be 1000000 seconds and is held at 4294.
        QTest::newRow("lower clamp") << 100.0 << "0.1" << 0.0 << qint64(1);
        QTest::newRow("upper clamp") << 1000.0 << "1" << 1e9 << qint64(4294);
    }
    void policyTexts() {
        QFETCH(double, networkMs);
        QFETCH(QString, seconds);
        QFETCH(double, reconnectMaxMs);
        QFETCH(qint64, reconnect);
        QCOMPARE(nativePolicySeconds(networkMs), seconds);
        QCOMPARE(nativeReconnectSeconds(reconnectMaxMs), reconnect);
        // The value is read from runtime.app.networkMs in the parsed document. The policy must
        // also report that it came from the service, since a silently ignored document would leave
        // the default 30 in force.
        const RuntimePolicy policy(Json::parse(R"({"runtime":{"app":{"networkMs":2500}}})"));
        QVERIFY(policy.runtimeFromService());
        QCOMPARE(nativePolicySeconds(policy), QString("2.5"));
    }

    // ---------------------------------------------------------------- read-back

    void readBack_data() {
        // The skip is counted in samples and the file size in bytes, so a skip of 16000 samples
        // covers the first 32000 bytes.
        QTest::addColumn<qint64>("skip");
        QTest::addColumn<qint64>("bytes");  // -1: no file at all
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("reason");
        // Samples are two bytes wide, so three bytes hold one whole sample and the odd byte is
        // left out. A single byte, as in the next row, holds none and counts as no audio.
        QTest::newRow("odd byte dropped") << qint64(0) << qint64(3) << "samples 1"
                                          << "";
        QTest::newRow("one byte") << qint64(0) << qint64(1) << "error no pcm written"
                                  << "short_pcm";
        // No file and a file that is too short give the same message, but the reason keeps them
        // apart: missing_pcm against short_pcm.
        QTest::newRow("nothing written") << qint64(0) << qint64(-1) << "error no pcm written"
                                         << "missing_pcm";
        // 32001 bytes hold 16000 whole samples, all of them skipped, so nothing is left. The
        // reported end is 32001 / 32000 = 1.00003125 s: it counts the odd byte and is measured
        // from the start of the captured data, not from the span's 12 s.
        QTest::newRow("ends before the skip") << qint64(16000) << qint64(32001) << "ended 1.00003125"
                                              << "short_pcm";
        // One byte more makes sample 16001 complete, and it is the only one after the skip. The
        // samples count up from 1, so its value must be skip + 1.
        QTest::newRow("one sample after the skip") << qint64(16000) << qint64(32002) << "samples 1"
                                                   << "";
    }
    // Calls capture directly instead of going through extract, because the skip is an option of
    // the capture and the observation passed in can then be examined. The outcome is reduced to
    // one text so that success, an early end and an error fit the same column.
    void readBack() {
        QFETCH(qint64, skip);
        QFETCH(qint64, bytes);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        Rig rig;
        rig.script = [bytes](FakeSession& s) {
            if (bytes >= 0)
                s.writePcm(bytes);
            s.finish();
        };
        auto observation = std::make_shared<ExtractionObservation>(nullptr, rig.clock);
        ExtractCaptureOptions options;
        options.skipSamples = skip;
        auto task = rig.extractor->capture("http://127.0.0.1:9/a.mp4", kSpan, std::nullopt, {},
                                           RuntimePolicy(), observation, options);
        QString got;
        const auto settled = settle(task);
        if (settled.value) {
            // The text holds only the number of samples; the line after it checks the first value,
            // which catches a skip that is off by one even when the number is right.
            got = QStringLiteral("samples %1").arg(settled.value->size());
            QCOMPARE(settled.value->at(0), qint16(skip + 1));
        } else {
            // Rethrowing is the way to look inside a stored exception pointer. The early end is
            // reported by its time and the rest by their message.
            try {
                std::rethrow_exception(settled.error);
            } catch (const AudioExtractionEnded& e) {
                // Twelve significant digits are asked for because the usual six would print
                // 1.00003 and hide the half sample that the row is about.
                got = QStringLiteral("ended %1").arg(e.end(), 0, 'g', 12);
            } catch (const AudioExtractionException& e) {
                got = "error " + e.message();
            }
        }
        QCOMPARE(got, outcome);
        // The failing rows must leave a diagnostic for the read_pcm stage and a code for the shape
        // of the empty capture, although the player itself ended without complaint.
        if (!reason.isEmpty()) {
            QVERIFY(observation->diagnostic());
            QCOMPARE(reasonValue(observation->diagnostic()->reason), reason);
            QCOMPARE(stageValue(observation->diagnostic()->stage), QString("read_pcm"));
            QVERIFY(observation->pcmEmptyShapeCode);
        }
        if (bytes < 0)  // the player reached the end without data
            QCOMPARE(observation->diagnostic()->causeCode, QString("native_eof_no_data"));
        // The raw file goes on success and on failure alike, and also when there was none to begin
        // with.
        QVERIFY(rig.pcmFiles().isEmpty());
    }

    // The script never ends the player. The position report past the margin has to complete the
    // capture, which then succeeds with what has been written so far.
    void overrunCompletes() {
        Rig rig;
        rig.script = [](FakeSession& s) {
            s.writePcm(640);
            emit s.duration(70.0);
            // The limit is 42.5 + 1 = 43.5 s. At 43.2 the capture goes on, and at exactly 43.5 it
            // stops, which is the position that the event must name.
            emit s.position(43.2);  // not yet end + 1 s
            emit s.position(43.5);
        };
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        OV_AWAIT_VALUE(samples, task);
        // 640 bytes are 320 samples. An overrun capture is returned as written, neither trimmed
        // nor padded.
        QCOMPARE(samples.size(), std::size_t(320));
        const auto overrun = rig.event("extract_overrun");
        QVERIFY(overrun);
        QCOMPARE(overrun->dump(), std::string(R"({"start":12.0,"end":42.5,"position":43.5})"));
    }

    // ---------------------------------------------------------------- time-outs and cancellation

    void drainTimeout_data() {
        // The two rows share a time-out but differ in what the player did before it. The cause and
        // the stuck event have to tell a player that never loaded from one that moved and wrote
        // audio before it stalled.
        QTest::addColumn<bool>("moving");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("stuck");
        QTest::newRow("never loaded") << false << "drain_noload_pcm0"
                                      << R"({"start":12.0,"end":42.5})";
        QTest::newRow("stalled mid-way")
            << true << "drain_moving_pcm"
            << R"({"start":12.0,"end":42.5,"firstPosition":13.0,"lastPosition":20.0})";
    }
    void drainTimeout() {
        QFETCH(bool, moving);
        QFETCH(QString, cause);
        QFETCH(QString, stuck);
        Rig rig;
        // Without a script the player opens the file and then stays silent, which is the first
        // row. The other one reports a duration, 6400 bytes and two positions, and then nothing
        // more.
        if (moving)
            rig.script = [](FakeSession& s) {
                emit s.duration(70.0);
                s.writePcm(6400);
                emit s.position(13.0);
                emit s.position(20.0);
            };
        auto task = rig.extract(rig.userFile(), kSpan);
        // Waits until the file has been opened and then lets pending events run, so that the
        // extractor is waiting on the fake clock before it moves. Advancing sooner would not
        // measure the drain's full time-out.
        QTRY_VERIFY(!rig.sessions.empty() && !rig.sessions[0]->opened.isEmpty());
        QCoreApplication::processEvents();
        // The two steps enclose the limit: nothing may have failed after 59999 ms, and the one
        // millisecond after it makes 60000, the value that the failure event must carry.
        rig.clock.advance(59'999ms);
        QVERIFY(rig.failures.empty());
        rig.clock.advance(1ms);
        const auto failure = failureOf(task);
        QCOMPARE(messageOf(failure), QString("extract timeout"));
        QCOMPARE(rig.failures.size(), std::size_t(1));
        const ExtractDiagnostic& d = rig.failures[0];
        QCOMPARE(stageValue(d.stage), QString("drain"));
        QCOMPARE(reasonValue(d.reason), QString("timeout"));
        // The cause says how far the capture got, while the reason is a plain timeout in both
        // rows.
        QCOMPARE(d.causeCode, cause);
        QCOMPARE(d.causeMissing, QString("unlisted"));
        QCOMPARE(QString::fromStdString(rig.event("extract_stuck")->dump()), stuck);
        QCOMPARE(rig.event("extract_failure")->dump(),
                 std::string(R"({"extractStage":"drain","extractReason":"timeout","extractMs":60000})"));
        QVERIFY(rig.pcmFiles().isEmpty());
        // The player is disposed of exactly once on a time-out, and the raw file is gone by then,
        // even in the row that had written to it.
        QCOMPARE(rig.sessions[0]->disposeCalls, 1);
    }

    // The cancel check answers yes from the outset, so the request must end before a player is
    // created. A cancellation is the caller's wish, which is why it leaves neither an event nor a
    // failure.
    void cancelledBeforeStart() {
        Rig rig;
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan, [] { return true; });
        QVERIFY(is<AudioExtractionCancelled>(failureOf(task)));
        QVERIFY(rig.sessions.empty());
        QVERIFY(rig.events.empty());
        QVERIFY(rig.failures.empty());
    }

    // Shows that a running capture looks at the cancel check every 300 ms, and that a cancelled
    // one cleans up like a finished one without being reported as failed.
    void cancelledMidCapture() {
        Rig rig;
        rig.script = [](FakeSession& s) {
            emit s.duration(70.0);
            s.writePcm(6400);
            emit s.position(14.0);
        };
        bool cancel = false;
        auto task = rig.extract(rig.userFile(), kSpan, [&cancel] { return cancel; });
        QTRY_VERIFY(!rig.sessions.empty() && !rig.sessions[0]->opened.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(rig.pcmFiles().size(), 1);
        // This carries the clock past one check while the answer is still no. The flag changes
        // just after it, so it can be noticed only at the next check, 300 ms later.
        rig.clock.advance(300ms);
        cancel = true;
        // At 299 ms after the last check the player still runs; the final millisecond brings the
        // next check, and with it the cancellation and the disposal.
        rig.clock.advance(299ms);
        QVERIFY(rig.sessions[0]->disposeCalls == 0);
        rig.clock.advance(1ms);
        QVERIFY(is<AudioExtractionCancelled>(failureOf(task)));
        QVERIFY(rig.pcmFiles().isEmpty());
        QVERIFY(!rig.event("extract_failure"));
        QVERIFY(rig.failures.empty());
        // The release callback runs once for a cancelled request too, so a caller can rely on it
        // for its own clean-up.
        QCOMPARE(rig.released.size(), 1);
    }

    // A player that does not go away in time is abandoned: the attempt fails,
    // its file stays while the player may still write into it and goes once
    // the late disposal has finished, and the release callback runs once.
    void stuckDisposalIsAbandoned() {
        Rig rig;
        Rig* r = &rig;
        // The replaced factory has to put the session on the rig's list itself, because the checks
        // below find it there. The script writes a full second and ends normally, so only the
        // disposal is left hanging.
        rig.extractor->setSessionFactory([r](const NativeSessionOptions&) {
            auto s = std::make_shared<FakeSession>();
            s->onOpen = writeAndFinish;
            s->hangDispose = true;
            r->sessions.push_back(s);
            return s;
        });
        auto stuck = rig.extract(rig.userFile(), kSpan);
        QTRY_VERIFY(!rig.sessions.empty() && rig.sessions[0]->disposeCalls == 1);
        // The raw file exists at this point because the player has written it and has not yet gone
        // away.
        QCOMPARE(rig.pcmFiles().size(), 1);
        // The disposal has a time limit of its own, 30 s on the fake clock. The attempt fails
        // although all the audio was captured, and the stuck event names cleanup as the stage.
        rig.clock.advance(30s);
        const auto failure = failureOf(stuck);
        QCOMPARE(messageOf(failure), QString("extract timeout"));
        QCOMPARE(QString::fromStdString(rig.event("extract_stuck")->dump()),
                 QString(R"({"start":12.0,"end":42.5,"stage":"cleanup"})"));
        QVERIFY(rig.event("extract_abandoned"));
        QCOMPARE(rig.pcmFiles().size(), 1);
        // The two clean-ups part here: the caller gets its release at once, while the media stays
        // open, since the player may still be reading from it.
        QCOMPARE(rig.released.size(), 1);
        QCOMPARE(rig.mediaClosed, 0);
        // Real time passes with the event loop running, which would give a premature deletion its
        // chance to happen. The file must still be there afterwards.
        QTest::qWait(50);
        QCOMPARE(rig.pcmFiles().size(), 1);

        // Ends the hanging disposal by hand. Only now may the media be closed and the file
        // deleted, and the release callback must not run a second time.
        rig.sessions[0]->disposal->complete();
        QTRY_COMPARE(rig.mediaClosed, 1);
        QTRY_VERIFY(rig.pcmFiles().isEmpty());
        QCOMPARE(rig.released.size(), 1);
    }

    // The same abandonment as for a stuck disposal, but during setup: the player hangs on one
    // property, so the file is never opened and no audio exists.
    void stuckSetupIsAbandoned() {
        Rig rig;
        Rig* r = &rig;
        rig.extractor->setSessionFactory([r](const NativeSessionOptions&) {
            auto s = std::make_shared<FakeSession>();
            s->hangOn = QStringList{"hls-bitrate"};
            r->sessions.push_back(s);
            return s;
        });
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        // The hanging property is recorded before the player blocks on it, so seeing its value
        // shows that setup has arrived at the hang and that the clock may move.
        QTRY_VERIFY(!rig.sessions.empty() && rig.sessions[0]->property("hls-bitrate") == "min");
        rig.clock.advance(30s);
        QCOMPARE(messageOf(failureOf(task)), QString("extract timeout"));
        QCOMPARE(stageValue(rig.failures.at(0).stage), QString("setup"));
        QCOMPARE(QString::fromStdString(rig.event("extract_stuck")->dump()),
                 QString(R"({"start":12.0,"end":42.5,"stage":"setup"})"));
        QVERIFY(rig.event("extract_abandoned"));
        // The disposal comes after the failure has been delivered, not before it, so it has to be
        // waited for. The caller is not held up by a player that does not respond.
        QTRY_COMPARE(rig.sessions[0]->disposeCalls, 1);  // the late disposal
        QVERIFY(rig.sessions[0]->opened.isEmpty());
    }

    // ---------------------------------------------------------------- the job chain

    void requestsRunOneAfterAnother() {
        // Both requests are made at once, but the first one's player gets no script and stays
        // busy. The second must not create a player until the first has ended, even if it ends in
        // failure.
        Rig rig;
        auto first = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        auto second = rig.extract("http://127.0.0.1:9/b.mp4", kSpan);
        QTRY_VERIFY(!rig.sessions.empty() && !rig.sessions[0]->opened.isEmpty());
        // A short real wait gives the second request the chance to start too early. Checking
        // straight away would pass even if it were merely late.
        QTest::qWait(20);
        QCOMPARE(rig.sessions.size(), std::size_t(1));
        rig.sessions[0]->onOpen = nullptr;
        // Set while the second player does not exist yet, so that this script is the one it plays.
        // The first is then ended by an error line from the stream module.
        rig.script = writeAndFinish;
        say(*rig.sessions[0], "stream", "error", "Failed to open http://127.0.0.1:9/a.mp4.");
        // A failed request must not break the chain: the next one starts regardless and has a
        // session of its own.
        QVERIFY(failureOf(first));
        OV_AWAIT_VALUE(samples, second);
        QCOMPARE(samples.size(), std::size_t(16000));
        QCOMPARE(rig.sessions.size(), std::size_t(2));
        QCOMPARE(rig.sessions[1]->opened, QString("http://127.0.0.1:9/b.mp4"));
    }

    // A capture started ahead serves the one request that asks for the same
    // address, span, track and policy; any other gets a capture of its own,
    // and one from the same start (a shorter media, another track) gives the
    // early capture up.
    void captureAheadIsTakenOver_data() {
        QTest::addColumn<QString>("differs");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("kept");  // the early capture still waits afterwards
        QTest::newRow("in nothing") << "" << true << false;
        // The rows between this one and the last vary one part of the request each. With the same
        // file and start the early capture is dropped; with another window or another file it
        // stays for the request it was meant for.
        QTest::newRow("in the span's end") << "end" << false << false;
        QTest::newRow("in the track") << "track" << false << false;
        QTest::newRow("in the policy") << "policy" << false << false;
        QTest::newRow("in the window") << "start" << false << true;
        QTest::newRow("in the file") << "file" << false << true;
    }
    void captureAheadIsTakenOver() {
        QFETCH(QString, differs);
        QFETCH(bool, taken);
        QFETCH(bool, kept);
        Rig rig;
        rig.script = writeAndFinish;
        const QString file = rig.userFile();
        // The script ends this capture at once, so its result lies ready and waits. It still
        // counts as held, because a finished capture is kept until it is claimed, replaced or
        // expired.
        rig.extractor->captureAhead(file, kSpan, std::nullopt, rig.policy);
        QTRY_COMPARE(rig.sessions.size(), std::size_t(1));
        QVERIFY(rig.extractor->holdsCaptureAhead());

        QString url = file;
        AudioSpan span = kSpan;
        std::optional<QString> track;
        RuntimePolicy policy = rig.policy;
        if (differs == "end")
            span.end = 40.0;
        else if (differs == "track")
            track = QStringLiteral("2");
        else if (differs == "policy")
            policy = RuntimePolicy(Json::parse(R"({"runtime":{"app":{"networkMs":2500}}})"));
        else if (differs == "start")
            span = AudioSpan{42.0, 72.5};
        else if (differs == "file")
            url = rig.media.filePath("movie.mp4") + QStringLiteral(".other");
        // An explicit progress object is passed so that the last check can show that the request
        // is marked as claimed, whether it took over the early capture or started its own.
        auto progress = std::make_shared<ExtractProgress>(ExtractOwner::Playback, rig.clock);
        auto task = rig.extractor->extract(url, span, track, {}, nullptr, policy, progress);
        OV_AWAIT_VALUE(samples, task);
        QCOMPARE(samples.size(), std::size_t(16000));
        QCOMPARE(samples.front(), qint16(1));
        // The number of players tells the two paths apart: one means that the early capture's
        // samples were handed over, two that the request captured for itself. The samples look the
        // same either way.
        QCOMPARE(rig.sessions.size(), std::size_t(taken ? 1 : 2));
        QCOMPARE(rig.extractor->holdsCaptureAhead(), kept);
        QVERIFY(progress->claimed());
    }

    // The early capture belongs to the extractor: once the extractor is
    // disposed, the capture stops at its next check, a request that took it
    // over ends as cancelled instead of capturing afresh, and no new early
    // capture starts.
    void captureAheadEndsWithItsExtractor_data() {
        QTest::addColumn<bool>("taken");
        QTest::newRow("waiting") << false;
        QTest::newRow("taken over") << true;
    }
    void captureAheadEndsWithItsExtractor() {
        QFETCH(bool, taken);
        Rig rig;
        rig.script = [](FakeSession&) {};  // a capture that never ends by itself
        const QString file = rig.userFile();
        rig.extractor->captureAhead(file, kSpan, std::nullopt, rig.policy);
        QTRY_COMPARE(rig.sessions.size(), std::size_t(1));
        // The early capture runs as a named task of the extractor's own, so it can be waited for
        // after disposal.
        QCOMPARE(rig.extractor->tasks().running(), QStringList{QStringLiteral("capture ahead")});
        // Held in an optional because only one of the two rows makes a request, and a task has to
        // stay alive until its failure is taken further down.
        std::optional<QCoro::Task<AudioExtractor::Samples>> taker;
        if (taken) {
            taker.emplace(rig.extract(file, kSpan));
            // The early capture passes to the request during the call itself, before the event
            // loop runs, so a second request could not claim it as well.
            QVERIFY(!rig.extractor->holdsCaptureAhead());
        }
        rig.extractor->dispose();
        QVERIFY(!rig.extractor->holdsCaptureAhead());
        // Disposal only marks the capture as unwanted. It notices at its next check, so the clock
        // has to move past one, and a second is well over the 300 ms between checks.
        rig.clock.advance(1s);
        QTRY_COMPARE(rig.extractor->tasks().runningCount(), 0);
        if (taker)
            QVERIFY(is<AudioExtractionCancelled>(failureOf(*taker)));
        // Still one player: the request whose capture was taken away did not start another. The
        // attempt to capture ahead after disposal below must not create one either.
        QCOMPARE(rig.sessions.size(), std::size_t(1));
        rig.extractor->captureAhead(file, kSpan, std::nullopt, rig.policy);
        QVERIFY(!rig.extractor->holdsCaptureAhead());
        QCOMPARE(rig.sessions.size(), std::size_t(1));
    }

    // Unclaimed, the early capture is given up after its time; one that
    // failed leaves the request to capture afresh, with nothing reported.
    void captureAheadExpiresOrFallsBack() {
        {
            Rig rig;
            rig.script = writeAndFinish;
            const QString file = rig.userFile();
            // The time an unclaimed capture may wait is given here as 30 s. It is still held after
            // 29 s and gone after 31 s, and the request that follows needs a second player.
            rig.extractor->captureAhead(file, kSpan, std::nullopt, rig.policy, 30s);
            QTRY_COMPARE(rig.sessions.size(), std::size_t(1));
            rig.clock.advance(29s);
            QVERIFY(rig.extractor->holdsCaptureAhead());
            rig.clock.advance(2s);
            QVERIFY(!rig.extractor->holdsCaptureAhead());
            auto task = rig.extract(file, kSpan);
            OV_AWAIT_VALUE(samples, task);
            QCOMPARE(rig.sessions.size(), std::size_t(2));
        }
        {
            Rig rig;
            // The early capture fails as soon as it opens the file. The script is swapped only
            // once its player exists, so the failure belongs to the early capture and the good
            // script to the request's own.
            rig.script = [](FakeSession& s) { say(s, "stream", "error", "Failed to open the file."); };
            const QString file = rig.userFile();
            rig.extractor->captureAhead(file, kSpan, std::nullopt, rig.policy);
            QTRY_COMPARE(rig.sessions.size(), std::size_t(1));
            rig.script = writeAndFinish;
            auto task = rig.extract(file, kSpan);
            OV_AWAIT_VALUE(samples, task);
            QCOMPARE(samples.size(), std::size_t(16000));
            QCOMPARE(rig.sessions.size(), std::size_t(2));
            QVERIFY(rig.failures.empty());
        }
    }

    // Follows one successful and one failing request to see who is named as holder meanwhile, and
    // what the progress object has recorded at the end.
    void holderAndProgress() {
        Rig rig;
        std::optional<QString> holderDuringRun;
        // The holder is read inside the script because it is set only while the request runs. The
        // script also moves the clock by 40 ms, the only time that passes in this run.
        rig.script = [&](FakeSession& s) {
            holderDuringRun = rig.extractor->extractHolder();
            emit s.duration(70.0);
            emit s.position(30.0);
            rig.clock.advance(40ms);
            writeAndFinish(s);
        };
        auto progress = std::make_shared<ExtractProgress>(ExtractOwner::Whole, rig.clock);
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan, {}, progress);
        // The request is claimed as soon as it is made, before the event loop has run and before
        // any player exists.
        QVERIFY(progress->claimed());
        OV_AWAIT_VALUE(samples, task);
        Q_UNUSED(samples);
        QCOMPARE(holderDuringRun, std::optional<QString>("whole"));
        QVERIFY(!rig.extractor->extractHolder());
        // The step left standing at the end is cleanup, although the totals list read_pcm after
        // it. The order of the totals therefore does not tell which step was current last.
        QCOMPARE(progress->step(), QString("cleanup"));
        QStringList left;
        for (const auto& [step, ms] : progress->totals())
            left << step;
        QCOMPARE(left, (QStringList{"queued", "create", "setup", "open", "drain", "cleanup", "read_pcm"}));
        // The drain is the step that the scripted 40 ms fell into, and so the longest.
        // progressSteps shows the rule in isolation.
        QCOMPARE(progress->prevStep(), std::optional<QString>("drain"));
        QCOMPARE(progress->readStart(), std::optional<double>(12.0));
        QCOMPARE(progress->readPosition(), std::optional<double>(30.0));

        // A failed request without progress holds "other" while it runs and nothing after.
        std::optional<QString> holderDuringFailure;
        rig.script = [&](FakeSession& s) {
            holderDuringFailure = rig.extractor->extractHolder();
            say(s, "cplayer", "fatal", "No video or audio streams selected.");
        };
        auto failed = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        QVERIFY(is<AudioExtractionFatal>(failureOf(failed)));
        QCOMPARE(holderDuringFailure, std::optional<QString>("other"));
        QVERIFY(!rig.extractor->extractHolder());
    }

    // ---------------------------------------------------------------- player logs

    void playerLogs_data() {
        // The columns give a log line and what becomes of it: the message the caller sees, the
        // diagnostic's reason and its cause. The script goes on to write audio after the line, so
        // a failing row shows that the error outweighs a capture that would otherwise have worked.
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");  // empty: the capture succeeds
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("cause");
        QTest::newRow("no streams") << "cplayer"
                                    << "fatal"
                                    << "No video or audio streams selected."
                                    << "native fatal"
                                    << "no_audio"
                                    << "unknown";
        // The address runs to the next space or quote, so the full stop after it disappears with
        // it. In the next row the closing quote ends the path and is kept.
        QTest::newRow("stream error, address scrubbed")
            << "stream"
            << "error"
            << "Failed to open http://127.0.0.1:5/k3y/x.m3u8?sig=abc."
            << "Failed to open <url>"
            << "native_error"
            << "native_open_failed";
        QTest::newRow("file error, path scrubbed")
            << "file"
            << "error"
            << "Cannot open file '/home/u/Movies/x.mp4': No such file or directory"
            << "Cannot open file '<path>': No such file or directory"
            << "native_error"
            << "native_open_failed";
        QTest::newRow("network") << "ffmpeg"
                                 << "error"
                                 << "tcp: Connection refused"
                                 << "tcp: Connection refused"
                                 << "native_error"
                                 << "native_network_error";
        // An error from the audio decoder does not end the capture, as one damaged frame may leave
        // the rest usable. It is counted, and the count is reported once in an event of its own.
        QTest::newRow("decoder error only counts") << "ad"
                                                   << "error"
                                                   << "Error decoding audio."
                                                   << ""
                                                   << ""
                                                   << "";
        QTest::newRow("warning only logs") << "cplayer"
                                           << "warn"
                                           << "Something odd."
                                           << ""
                                           << ""
                                           << "";
    }
    void playerLogs() {
        QFETCH(QString, prefix);
        QFETCH(QString, level);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(QString, reason);
        QFETCH(QString, cause);
        Rig rig;
        rig.script = [&](FakeSession& s) {
            say(s, prefix, level, text);
            writeAndFinish(s);
        };
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        // The failure is taken without assuming that there is one: for the succeeding rows its
        // message has to be empty.
        const auto failure = failureOf(task);
        QCOMPARE(messageOf(failure), message);
        if (message.isEmpty()) {
            QVERIFY(rig.failures.empty());
        } else {
            QCOMPARE(rig.failures.size(), std::size_t(1));
            QCOMPARE(reasonValue(rig.failures[0].reason), reason);
            QCOMPARE(rig.failures[0].causeCode, cause);
            // The event must not carry the address either, so the text is scrubbed before it is
            // logged and not just in the message given to the caller.
            QVERIFY(!QString::fromStdString(rig.event("extract_log")->dump()).contains("127.0.0.1"));
        }
        QCOMPARE(bool(rig.event("extract_decode_errors")), prefix == "ad");
        if (prefix == "ad")
            QCOMPARE(rig.event("extract_decode_errors")->dump(),
                     std::string(R"({"start":12.0,"end":42.5,"count":1})"));
    }

    // Sends 15 lines whose fields are all unfit to be passed on. Only 12 may be logged, so a
    // talkative player cannot flood the events, and what is logged must be made of known words and
    // placeholders.
    void onlyTwelveLogEventsAndSafeFields() {
        Rig rig;
        rig.script = [](FakeSession& s) {
            // Emits the signal directly with a module name that holds a space and a punctuation
            // mark and a level outside the known set. Both become unknown, the path becomes <path>
            // and id=42 becomes <query>.
            for (int i = 0; i < 15; ++i)
                emit s.log("bad prefix!", "verbose", "see /tmp/ov-audio-x/ov-pcm-1-0.raw and id=42 now");
            writeAndFinish(s);
        };
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        OV_AWAIT_VALUE(samples, task);
        Q_UNUSED(samples);
        QCOMPARE(rig.eventNames().count("extract_log"), 12);
        QCOMPARE(
            rig.event("extract_log")->dump(),
            std::string(R"({"level":"unknown","prefix":"unknown","text":"see <path> and <query> now"})"));
    }

    // The complaint comes from the module that writes the raw file. It does not end the capture by
    // itself: the player runs to its end, and only the missing file makes the request fail, with
    // the complaint then supplying the cause.
    void pcmWriterFailure() {
        Rig rig;
        rig.script = [](FakeSession& s) {
            say(s, "ao/pcm", "error", "Failed to open /x/y.raw for writing!");
            s.finish();
        };
        auto task = rig.extract("http://127.0.0.1:9/a.mp4", kSpan);
        QCOMPARE(messageOf(failureOf(task)), QString("no pcm written"));
        // The code combines two findings made after the failure: the scratch directory itself is
        // writable, and the count of files falls in the lowest bucket, n0.
        QCOMPARE(rig.failures.at(0).causeCode, QString("pcm_output_unwritable_writable_n0"));
        QCOMPARE(rig.failures.at(0).causeMissing, QString("unlisted"));
    }

    void unavailableMediaIsAMissingFile() {
        Rig rig;
        // The unreachable co_return makes the lambda a coroutine. Without it the exception would
        // be thrown by the call itself rather than delivered through the returned task.
        rig.extractor->setMediaOpener([](QString) -> QCoro::Task<ExtractMedia> {
            throw LocalMediaUnavailable(QStringLiteral("missing"));
            co_return ExtractMedia{};
        });
        auto task = rig.extract(rig.userFile(), kSpan);
        QVERIFY(is<LocalMediaUnavailable>(failureOf(task)));
        QCOMPARE(stageValue(rig.failures.at(0).stage), QString("open"));
        QCOMPARE(reasonValue(rig.failures.at(0).reason), QString("file_missing"));
        // The player is created before the media is opened, so it exists by the time the opening
        // fails and has to be disposed of.
        QCOMPARE(rig.sessions.at(0)->disposeCalls, 1);
    }

    // ---------------------------------------------------------------- progress

    void progressSteps() {
        // Drives the tracker directly, with chosen times, to show how it picks the previous step
        // and which parts of the reading position survive a change of step.
        test::FakeClock clock;
        ExtractProgress p(ExtractOwner::Playback, clock);
        QCOMPARE(p.step(), QString("queued"));
        QVERIFY(!p.prevStep() && !p.prevStepMs() && !p.readPosition());
        clock.advance(40ms);
        p.enter("create");
        clock.advance(5ms);
        p.enter("setup");
        clock.advance(40ms);
        p.enter("open");
        // The previous step is the one that took the longest, not the one just left. Queued and
        // setup both took 40 ms and create took 5, and on a tie the earlier one is named.
        QCOMPARE(p.prevStep(), std::optional<QString>("queued"));
        QCOMPARE(p.prevStepMs(), std::optional<std::int64_t>(40));
        p.read(12.0, 12.5);
        clock.advance(10ms);
        p.enter("open");  // the same step: nothing changes
        // Entering the current step again must not restart its time, so the 10 ms that have passed
        // since it was entered still count.
        QCOMPARE(p.stepMs(), std::int64_t(10));
        p.enter("drain");
        // A new step clears the reading position, which described the old one, but keeps the start
        // of the span, which holds for the whole request.
        QVERIFY(!p.readPosition());
        QCOMPARE(p.readStart(), std::optional<double>(12.0));
        QCOMPARE(extractOwnerName(ExtractOwner::Whole), QString("whole"));
    }

    // ---------------------------------------------------------------- diagnostics

    void project_data() {
        // The input stands for a diagnostic that arrives as plain data, so each field is tested: a
        // known stage, a reason that can occur at that stage, and a whole number of milliseconds
        // within bounds.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("kept");
        // Both words are known, but a time-out is not among the reasons accepted for the create
        // stage. The pair is checked, not just each word.
        QTest::newRow("timeout at create")
            << QByteArray(R"({"extractStage":"create","extractReason":"timeout","extractMs":5})") << false;
        // 3600000 ms, one hour, is the highest accepted duration; the next row exceeds it by one
        // and is rejected.
        QTest::newRow("short pcm at read")
            << QByteArray(R"({"extractStage":"read_pcm","extractReason":"short_pcm","extractMs":3600000})")
            << true;
        QTest::newRow("too long")
            << QByteArray(R"({"extractStage":"read_pcm","extractReason":"short_pcm","extractMs":3600001})")
            << false;
        // The value is whole, but the JSON parser stores 5.0 as a floating-point number, and that
        // type is not accepted.
        QTest::newRow("not an integer")
            << QByteArray(R"({"extractStage":"drain","extractReason":"timeout","extractMs":5.0})") << false;
        // The reason exception is accepted even for create, where a time-out is not. The row also
        // puts the keys in another order and adds an unknown one, which must not come through.
        QTest::newRow("exception anywhere")
            << QByteArray(R"({"extractMs":0,"extractReason":"exception","extractStage":"create","x":1})")
            << true;
        QTest::newRow("unknown stage")
            << QByteArray(R"({"extractStage":"late","extractReason":"exception","extractMs":1})") << false;
        QTest::newRow("native at cleanup")
            << QByteArray(R"({"extractStage":"cleanup","extractReason":"native_error","extractMs":1})")
            << true;
        QTest::newRow("no audio at setup")
            << QByteArray(R"({"extractStage":"setup","extractReason":"no_audio","extractMs":1})") << false;
    }
    void project() {
        QFETCH(QByteArray, input);
        QFETCH(bool, kept);
        const Json in = Json::parse(input.toStdString());
        const Json out = ExtractDiagnostic::project(in);
        if (!kept) {
            // A rejected input gives an empty object, not a partly filled one, so a caller need
            // only test for emptiness.
            QVERIFY(out.empty());
            return;
        }
        // Exactly three keys may come out. Comparing only the values would let the extra key of
        // one row slip through.
        QCOMPARE(out.size(), std::size_t(3));
        QVERIFY(out["extractStage"] == in["extractStage"] && out["extractReason"] == in["extractReason"] &&
                out["extractMs"] == in["extractMs"]);
    }

    void acceptedCauses_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("missing");
        // The platform's code is brought into the form of the other causes, lower case with
        // underscores, so Bad-Thing becomes bad_thing. Since it is not on the list of known
        // causes, it is marked as unlisted.
        QTest::newRow("platform code") << "Bad-Thing"
                                       << "bad_thing"
                                       << "unlisted";
        // 49 characters are too many for a cause, so the code is replaced by unknown instead of
        // being cut short.
        QTest::newRow("platform code too long") << QString(49, 'a') << "unknown"
                                                << "unmapped";
        QTest::newRow("plain error") << ""
                                     << "unknown"
                                     << "platform_missing";
    }
    void acceptedCauses() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QFETCH(QString, missing);
        test::FakeClock clock;
        ExtractionObservation o(nullptr, clock);
        // The time in the diagnostic is read from the fake clock when the failure is accepted, so
        // the 25 ms advanced below are what it has to show.
        o.setStage(ExtractStage::Open);
        clock.advance(25ms);
        const auto error = kind.isEmpty() ? std::make_exception_ptr(std::runtime_error("disk"))
                                          : std::make_exception_ptr(PlatformException(kind, "refused"));
        o.accept(error);
        QCOMPARE(o.diagnostic()->causeCode, cause);
        QCOMPARE(o.diagnostic()->causeMissing, missing);
        QCOMPARE(reasonValue(o.diagnostic()->reason), QString("exception"));
        QCOMPARE(o.diagnostic()->extractMs, std::int64_t(25));
        // The first failure stands.
        o.accept(
            o.generated(std::make_exception_ptr(AudioExtractionException("later")), ExtractReason::Timeout));
        QCOMPARE(o.diagnostic()->causeCode, cause);
    }

    void cancellationLeavesNoDiagnostic() {
        ExtractionObservation o(nullptr);
        // The observation recognises a cancellation by its type and records nothing, which leaves
        // room for no diagnostic at all rather than one with a neutral reason.
        o.accept(std::make_exception_ptr(AudioExtractionCancelled()));
        QVERIFY(!o.diagnostic());
    }

    void codes() {
        // Counts are reported as powers of two, rounded down: 300 lies between 256 and 512 and
        // gives n256, while 63 lies below the first step of 64 and gives n0.
        QCOMPARE(extractCountBucket(300), QString("n256"));
        QCOMPARE(extractCountBucket(63), QString("n0"));
        QCOMPARE(extractCountBucket(5000), QString("n4096"));
        QTemporaryDir dir;
        QCOMPARE(pcmOutputCause(pcmScratchForm(dir.path(), 70), 70),
                 QString("pcm_output_unwritable_writable_n64"));
        // Probing whether the directory can be written to must leave no file behind in it.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
        // With the directory gone the same probe answers gone, and it also creates the directory
        // again. The check near the end that uses this path as an existing one depends on that.
        QDir(dir.path()).removeRecursively();
        QCOMPARE(pcmOutputCause(pcmScratchForm(dir.path(), 70), 70),
                 QString("pcm_output_unwritable_gone_n64"));
        QVERIFY(QDir(dir.path()).exists());

        const AudioSpan span{30, 60};
        // The four calls go through the parts of the shape code. The first part depends on whether
        // the media loaded and how far the position got within the span: 45 of 30 to 60 is mid, 59
        // is end. Then follow the decode error count and whether the player reached its end.
        QCOMPARE(pcmEmptyShape(span, 0, false, false, std::nullopt), QString("noload_d0_run"));
        QCOMPARE(pcmEmptyShape(span, 1, true, true, std::nullopt), QString("start_d1_eof"));
        QCOMPARE(pcmEmptyShape(span, 8, true, true, 45.0), QString("mid_d8_eof"));
        QCOMPARE(pcmEmptyShape(span, 64, false, true, 59.0), QString("end_d64_run"));

        ExtractionObservation o(nullptr);
        o.setStage(ExtractStage::ReadPcm);
        o.accept(o.generated(std::make_exception_ptr(AudioExtractionException("no pcm written")),
                             ExtractReason::MissingPcm));
        // Both parts are set by hand here to show how they are joined: the shape of the empty
        // capture first, then the outcome of the sequential attempt.
        o.pcmEmptyShapeCode = "mid_d0_eof";
        o.sequentialOutcome = "seqfail";
        o.pcmEmptyCause(true);
        QCOMPARE(o.diagnostic()->causeCode, QString("pcm_missing_mid_d0_eof_seqfail"));

        // The base code gets a suffix from the last error seen. With none it ends in unreadable;
        // with one it takes the extraction category, which is why an error from the vd module
        // appears as an audio one.
        QCOMPARE(contentDrainCause("drain_loaded_pcm0", std::nullopt),
                 QString("drain_loaded_pcm0_unreadable"));
        QCOMPARE(contentDrainCause("drain_loaded_pcm0",
                                   ExtractionObservation::LastError{"vd", "Error decoding frame"}),
                 QString("drain_loaded_pcm0_err_audio_decode_error"));

        ExtractDiagnostic native;
        native.reason = ExtractReason::NativeError;
        native.causeCode = "native_open_failed";
        // A native error for a path that no longer exists is turned into a missing file, as the
        // open error is then only a consequence. The next line uses an existing path, and the
        // reason stays.
        QCOMPARE(withVanishedCopy(native, "/no/such/dir/film.mkv").reason, ExtractReason::FileMissing);
        QCOMPARE(withVanishedCopy(native, dir.path()).reason, ExtractReason::NativeError);
        // A live source replaces the cause, while a source of the hls_vod form leaves the native
        // cause in place.
        QCOMPARE(withSourceForm(native, QString("hls_live")).causeCode, QString("source_hls_live"));
        QCOMPARE(withSourceForm(native, QString("hls_vod")).causeCode, QString("native_open_failed"));
    }

    void errorCategories_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("extract");
        // The first category is the general one and the second is the one used for extraction.
        // They differ only where the general one speaks of video: an extraction has no use for
        // that, so those rows turn into their audio counterparts.
        QTest::newRow("format") << "Failed to recognize file format."
                                << "cplayer"
                                << "unrecognized_format"
                                << "unrecognized_format";
        QTest::newRow("streams") << "No video or audio streams selected."
                                 << "cplayer"
                                 << "no_streams"
                                 << "no_streams";
        QTest::newRow("video codec") << "Could not open codec."
                                     << "vd"
                                     << "video_codec_unsupported"
                                     << "audio_codec_unsupported";
        QTest::newRow("audio codec") << "No decoder for this"
                                     << "ad"
                                     << "audio_codec_unsupported"
                                     << "audio_codec_unsupported";
        QTest::newRow("hwdec") << "hwdec init failed"
                               << "vd"
                               << "hwdec_failed"
                               << "hwdec_failed";
        QTest::newRow("audio out") << "Could not open audio device"
                                   << "ao"
                                   << "audio_output"
                                   << "audio_output";
        // Output trouble keeps its video name in both columns; of the video categories only the
        // codec and decode errors are translated.
        QTest::newRow("video out") << "Error opening (--vo)"
                                   << "vo"
                                   << "video_output"
                                   << "video_output";
        QTest::newRow("open") << "Cannot open file 'x'"
                              << "file"
                              << "open_failed"
                              << "open_failed";
        QTest::newRow("denied") << "Permission denied"
                                << "stream"
                                << "access_denied"
                                << "access_denied";
        // The module decides which kind of decode error it is: vd gives video, ad gives audio, and
        // a module that is neither gives the plain decode_error.
        QTest::newRow("video decode") << "Error while decoding frame"
                                      << "vd"
                                      << "video_decode_error"
                                      << "audio_decode_error";
        QTest::newRow("other decode") << "decoding trouble"
                                      << "lavf"
                                      << "decode_error"
                                      << "decode_error";
        QTest::newRow("codec, upper case, ad") << "COULD NOT OPEN CODEC"
                                               << "ad"
                                               << "audio_codec_unsupported"
                                               << "audio_codec_unsupported";
        QTest::newRow("decoder start, vd") << "Failed to initialize a decoder for codec 'h264'."
                                           << "vd"
                                           << "video_codec_unsupported"
                                           << "audio_codec_unsupported";
        // The text contains the word decoding, which alone would make it a decode error. The
        // hardware case therefore has to be tested before the general one.
        QTest::newRow("hardware decoding, any case") << "Hardware Decoding failed"
                                                     << "vd"
                                                     << "hwdec_failed"
                                                     << "hwdec_failed";
        QTest::newRow("audio decode, ad") << "Error decoding audio."
                                          << "ad"
                                          << "audio_decode_error"
                                          << "audio_decode_error";
        QTest::newRow("decode, no module") << "DECODING stopped"
                                           << ""
                                           << "decode_error"
                                           << "decode_error";
        QTest::newRow("audio fail") << "Audio init FAILED"
                                    << "cplayer"
                                    << "audio_output"
                                    << "audio_output";
        // From here on the text says nothing, so the module alone decides. With no known module
        // either, the result is mpv_error.
        QTest::newRow("by prefix vd") << "odd"
                                      << "vd"
                                      << "video_decode_error"
                                      << "audio_decode_error";
        QTest::newRow("by prefix stream") << "odd"
                                          << "stream"
                                          << "stream_error"
                                          << "stream_error";
        QTest::newRow("by prefix ffmpeg") << "odd"
                                          << "ffmpeg"
                                          << "network_error"
                                          << "network_error";
        QTest::newRow("anything else") << "odd"
                                       << ""
                                       << "mpv_error"
                                       << "mpv_error";
    }
    void errorCategories() {
        QFETCH(QString, text);
        QFETCH(QString, prefix);
        QFETCH(QString, category);
        QFETCH(QString, extract);
        // An empty prefix in a row stands for a log line without a module, which the functions
        // take as an absent value rather than an empty string.
        const auto p = prefix.isEmpty() ? std::nullopt : std::optional<QString>(prefix);
        QCOMPARE(mpvErrorCategory(text, p), category);
        QCOMPARE(extractErrorCategory(text, p), extract);
    }

    void safeLogText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("safe");
        QTest::newRow("address") << "Opening https://cdn.example/v/1.m3u8?token=s3cret now"
                                 << "Opening <url> now";
        QTest::newRow("quoted address") << "url \"http://127.0.0.1:4000/abc\" failed"
                                        << "url \"<url>\" failed";
        // A path ends at the first space, so the rest of a file name with spaces stays visible.
        // The query row next to it shows each pair replaced together with the & or ; in front of
        // it.
        QTest::newRow("path") << "Cannot open /Users/a/b c.mp4"
                              << "Cannot open <path> c.mp4";
        QTest::newRow("query pairs") << "bad key=abc&sig=1;x=2 end"
                                     << "bad <query><query><query> end";
        QTest::newRow("spaces") << "  a \t\n b  "
                                << "a b";
        // The text is cut at 200 characters, which keeps a long line from filling an event.
        QTest::newRow("long") << QString(250, 'z') << QString(200, 'z');
    }
    void safeLogText() {
        QFETCH(QString, text);
        QFETCH(QString, safe);
        QCOMPARE(safeNativeLogText(text), safe);
    }

    void fatalLogs_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fatal");
        QTest::addColumn<bool>("decode");
        QTest::newRow("file error") << "file"
                                    << "error"
                                    << "x" << true << false;
        QTest::newRow("vd error") << "vd"
                                  << "error"
                                  << "x" << true << false;
        QTest::newRow("cplayer warn") << "cplayer"
                                      << "warn"
                                      << "x" << false << false;
        // A fatal line from the main module is not matched by this function, although playerLogs
        // shows that it fails the request; that case is handled separately, with a message and
        // reason of its own.
        QTest::newRow("cplayer fatal") << "cplayer"
                                       << "fatal"
                                       << "x" << false << false;
        // Errors from the ffmpeg module count only when they concern the connection, as the tcp
        // line does. The http line in the next row does not end the capture.
        QTest::newRow("ffmpeg tcp") << "ffmpeg"
                                    << "error"
                                    << "tcp: refused" << true << false;
        QTest::newRow("ffmpeg other") << "ffmpeg"
                                      << "error"
                                      << "http: 404" << false << false;
        // The two answers exclude each other here: an audio decoder error is only counted, whereas
        // a fatal line ends the capture.
        QTest::newRow("audio decoder") << "ad"
                                       << "error"
                                       << "x" << false << true;
    }
    void fatalLogs() {
        QFETCH(QString, prefix);
        QFETCH(QString, level);
        QFETCH(QString, text);
        QFETCH(bool, fatal);
        QFETCH(bool, decode);
        QCOMPARE(isExtractionFatalLog(prefix, level, text), fatal);
        QCOMPARE(isAudioDecodeErrorLog(prefix, level), decode);
    }

    void localKeysAndScratch() {
        Rig rig;
        const QString file = rig.userFile();
        const auto key = AudioExtractor::localKey(file);
        QVERIFY(key);
        // The key joins the path with two numbers read from the file, so a file that is replaced
        // under the same name gets another key. The path is escaped because its dots would
        // otherwise match any character.
        QVERIFY(QRegularExpression("^" + QRegularExpression::escape(file) + R"(\|18\|\d{16,}$)")
                    .match(*key)
                    .hasMatch());
        QVERIFY(!AudioExtractor::localKey(rig.media.path()));  // a directory
        QVERIFY(!AudioExtractor::localKey("relative.mp4"));
        QVERIFY(!AudioExtractor::localKey("http://127.0.0.1/x.mp4"));
        // A content address is its own key, without the fragment that only carries a name. The
        // same document with another display name must lead to the same key.
        QCOMPARE(AudioExtractor::localKey("content://media/doc/1#ov-name=a.mp4"),
                 std::optional<QString>("content://media/doc/1"));
        QVERIFY(rig.extractor->isScratch(rig.scratch.filePath("ov-frag-1.mp4")));
        // The comparison ignores case, so an upper-case form of the path still counts as scratch.
        // The sibling directory below shares the whole name as a prefix and must not count, so the
        // separator after it has to be part of the test.
        QVERIFY(rig.extractor->isScratch(rig.scratch.path().toUpper() + "/x"));
        QVERIFY(!rig.extractor->isScratch(rig.scratch.path() + "-other/x"));
        QVERIFY(!rig.extractor->isScratch(file));
    }

    // ---------------------------------------------------------------- native players, scratch

    void nativePlayers() {
        // The registry is shared by the whole process, so players left by other tests may be in
        // it. All counts are therefore compared with the count found here.
        const int before = NativePlayers::liveCount();
        int cleared = 0;
        // Only the addresses of these three matter: they serve as the registry's keys and their
        // values are not used.
        int a = 0, b = 0, c = 0;
        NativePlayers::trackWakeup(&a, std::make_shared<CountingWakeup>(&cleared));
        NativePlayers::trackWakeup(&b, std::make_shared<CountingWakeup>(&cleared, true));
        NativePlayers::trackWakeup(&c, std::make_shared<CountingWakeup>(&cleared));
        // Registering the same key again replaces the hook and adds no entry, so four calls give
        // three players.
        NativePlayers::trackWakeup(&c, std::make_shared<CountingWakeup>(&cleared));  // replaces
        NativePlayers::track(&a, nullptr);  // no native player: ignored
        QCOMPARE(NativePlayers::liveCount(), before + 3);
        // The hook under b throws, and that must not stop the others: a and the second hook under
        // c are cleared, which makes two. The one that threw is not counted as detached.
        QCOMPARE(NativePlayers::detachAll(), before + 2);
        QCOMPARE(cleared, 2);
        // Detaching clears the hooks but leaves the entries in place; they go only when untracked,
        // and the first untracking of a key is the one that returns true.
        QCOMPARE(NativePlayers::liveCount(), before + 3);
        QVERIFY(NativePlayers::untrack(&a));
        QVERIFY(!NativePlayers::untrack(&a));
        // The entries have to go before the function returns, as their keys and the counter that
        // the hooks point to are local variables.
        NativePlayers::untrack(&b);
        NativePlayers::untrack(&c);
        QCOMPARE(NativePlayers::liveCount(), before);
    }

    // Players set only the option names that this libmpv knows.
    void knownPlayerOptions() {
        QVERIFY(mpvKnowsOption(QStringLiteral("sub-visibility")));
        QVERIFY(mpvKnowsOption(QStringLiteral("hr-seek")));
        QVERIFY(!mpvKnowsOption(QStringLiteral("ov-no-such-option")));
    }

    void scratchDirectories() {
        QTemporaryDir temp;
        QString live;
        {
            ExtractScratch scratch(temp.path());
            live = scratch.path();
            QVERIFY(QFileInfo(live).fileName().startsWith("ov-audio-"));
            // A file inside the live directory shows at the end that the directory is removed
            // together with its contents.
            QFile(QDir(live).filePath("ov-pcm-1-0.raw")).open(QIODevice::WriteOnly);

            // A run that died: its lock names a process that is gone.
            const QString dead = QDir(temp.path()).filePath("ov-audio-dead01");
            QDir().mkpath(dead);
            QFile lock(QDir(dead).filePath(".ov-audio.lock"));
            lock.open(QIODevice::WriteOnly);
            // These are the three lines that QLockFile writes: process number, application and
            // host. The number lies close to the 32-bit maximum so that no running process has it,
            // and the host must be this machine, since a process number can only be checked
            // locally.
            lock.write(QByteArray::number(std::numeric_limits<qint32>::max() - 7) + "\n" +
                       QCoreApplication::applicationName().toUtf8() + "\n" +
                       QSysInfo::machineHostName().toUtf8() + "\n");
            // Closing writes the buffered lines out to the file, which the sweep then reads by
            // name.
            lock.close();
            // Without a lock: an old one goes, a fresh one may be another run starting up.
            const QString oldDir = QDir(temp.path()).filePath("ov-audio-old002");
            const QString newDir = QDir(temp.path()).filePath("ov-audio-new003");
            QDir().mkpath(oldDir);
            QDir().mkpath(newDir);
            struct utimbuf times {
                std::time(nullptr) - 3600, std::time(nullptr) - 3600
            };
            // Sets the directory's time back by an hour, which makes it old enough to sweep. It
            // has to come after the directory is created and nothing may be added to it later, as
            // either would make it fresh again.
            utime(QFile::encodeName(oldDir).constData(), &times);
            const QString unrelated = QDir(temp.path()).filePath("other-dir");
            QDir().mkpath(unrelated);

            // Only the dead run's directory and the old one without a lock are removed. The live
            // one is protected by the lock of the scratch object above, the new one by its age,
            // and the unrelated one by its name.
            QCOMPARE(ExtractScratch::sweepStale(temp.path()), 2);
            QVERIFY(QFileInfo::exists(live));
            QVERIFY(!QFileInfo::exists(dead));
            QVERIFY(!QFileInfo::exists(oldDir));
            QVERIFY(QFileInfo::exists(newDir));
            QVERIFY(QFileInfo::exists(unrelated));
        }
        // The scratch object went out of scope with the block, and its destructor has to have
        // removed its own directory.
        QVERIFY(!QFileInfo::exists(live));
    }
};

OV_TEST_MAIN(TestExtractionLogic)
#include "test_extraction_logic.moc"
