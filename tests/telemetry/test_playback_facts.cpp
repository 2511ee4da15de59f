// The pure facts of playback problems: who paused, the video output's
// losses, the classifiers of libmpv's words, the idle reason and the fact
// maps of a stall in the middle of playback and of an early end.

#include "app/telemetry/playback_telemetry.h"
#include "tests/support/test_main.h"

#include <cmath>
#include <limits>

using namespace orvelle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// A null pointer becomes an absent value, while "" stays a present, empty text. The tests rely on
// that difference: an empty `ao` text is an answer, a missing one is not.
std::optional<QString> text(const char* t) { return t ? std::optional<QString>(QString::fromUtf8(t)) : std::nullopt; }

// `ordered_json` keeps insertion order, so comparing the dumped text checks the order of the keys
// and the absence of extra ones as well as the values.
QString dump(const Json& j) { return QString::fromStdString(j.dump()); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Feeds fixed inputs to the fact functions and to the small pause and video output logs, then
// compares what comes out. Qt Test runs a slot once per row of the `_data` slot with the same
// name, and QFETCH reads the row's columns by name and exact type. Times are passed in as plain
// numbers, so no clock is involved, and the slots share no state: each builds its own log or calls
// free functions.
class TestPlaybackFacts : public QObject {
    Q_OBJECT

private slots:
    // The request is made at 500 ms and the pause follows `pauseAfterMs` later. A request counts
    // up to and including 2 s; after that the cause depends on visibility alone, "other" when
    // visible and "background" when hidden.
    void pauseLog_data() {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("pauseAfterMs");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("cause");
        QTest::newRow("user 1 s before") << "user" << 1000 << true << "user";
        QTest::newRow("user exactly 2 s before") << "user" << 2000 << true << "user";
        QTest::newRow("user 3 s before, visible") << "user" << 3000 << true << "other";
        QTest::newRow("user 3 s before, hidden") << "user" << 3000 << false << "background";
        // Hidden as well, yet a recent request outranks "background".
        QTest::newRow("app 1 s before") << "app" << 1000 << false << "app";
        QTest::newRow("nobody asked") << "" << 0 << true << "other";
    }
    void pauseLog() {
        QFETCH(QString, asked);
        QFETCH(int, pauseAfterMs);
        QFETCH(bool, visible);
        QFETCH(QString, cause);
        PauseLog log;
        // Playback has to be noted first, since a pause without earlier playing gets no cause.
        log.playing(true, true, 0);
        if (!asked.isEmpty())
            log.asked(asked, 500);
        log.playing(false, visible, 500 + pauseAfterMs);
        // No row expects an empty cause, so a missing one fails here.
        QCOMPARE(log.cause().value_or(QString()), cause);
        // Playing again forgets the cause and who asked.
        log.playing(true, visible, 600 + pauseAfterMs);
        QVERIFY(!log.cause());
        // In the rows with a request 1 s before, this second pause comes at 1700 ms, just 1200 ms
        // after the request and still inside the 2 s limit. The cause "other" therefore shows that
        // the request was forgotten on resuming, not that it expired.
        log.playing(false, true, 700 + pauseAfterMs);
        QCOMPARE(log.cause().value_or(QString()), QStringLiteral("other"));
    }

    // The request is just 100 ms old, but with no playing state to leave, the pause is not
    // recorded as one.
    void pauseLogNeedsPlayingFirst() {
        PauseLog log;
        log.asked(QStringLiteral("user"), 0);
        log.playing(false, true, 100);
        QVERIFY(!log.cause());
    }

    // Readings arrive 1 s apart from time 0, and a loss is a "yes" followed by a "no".
    void voLog_data() {
        QTest::addColumn<QStringList>("readings");
        QTest::addColumn<int>("losses");
        QTest::addColumn<int>("sinceChangeMs");  // -1: none
        QTest::newRow("yes no yes no") << QStringList{"yes", "no", "yes", "no"} << 2 << 0;
        // The junk at 1 to 3 s leaves the "yes" standing, so the last reading still makes a loss.
        // That reading, "no ", has a trailing space and is accepted, which puts the change at the
        // last reading and the age at 0.
        QTest::newRow("junk changes nothing") << QStringList{"yes", "maybe", "", "1", "no "} << 1 << 0;
        // The first valid reading counts as a change, so at 2000 ms the age is measured from 0.
        QTest::newRow("repeats are one reading") << QStringList{"yes", "yes", "yes"} << 0 << 2000;
        QTest::newRow("no first is no loss") << QStringList{"no", "yes"} << 0 << 0;
        QTest::newRow("only junk") << QStringList{"true", "false"} << 0 << -1;
    }
    void voLog() {
        QFETCH(QStringList, readings);
        QFETCH(int, losses);
        QFETCH(int, sinceChangeMs);
        VoLog log;
        qint64 at = 0;
        for (const QString& r : readings) {
            log.note(r, at);
            at += 1000;
        }
        QCOMPARE(log.losses(), losses);
        // The loop leaves `at` one step past the last reading; stepping back asks for the age at
        // the moment of that reading.
        const qint64 last = at - 1000;
        QCOMPARE(log.sinceChange(last).value_or(-1), qint64(sinceChangeMs));
    }

    // One table serves three classifiers, and `which` picks the function. The rows also fix how
    // forgiving each one is: module names are trimmed and matched in any case, whereas a video
    // output name is trimmed but must match in case, so "GPU" is "other".
    void classifiers_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("module lavf/demux") << "module" << "lavf/demux" << "demux";
        QTest::newRow("module demux") << "module" << " Demux " << "demux";
        QTest::newRow("module ao/pulse") << "module" << "ao/pulse" << "ao";
        QTest::newRow("module ao/coreaudio") << "module" << "ao/coreaudio" << "ao";
        QTest::newRow("module file") << "module" << "file" << "stream";
        QTest::newRow("module stream/http") << "module" << "stream/http" << "stream";
        QTest::newRow("module vd") << "module" << "vd" << "vd";
        QTest::newRow("module cplayer") << "module" << "cplayer" << "cplayer";
        QTest::newRow("module ffmpeg/video") << "module" << "ffmpeg/video" << "ffmpeg";
        QTest::newRow("module empty") << "module" << "" << "other";
        QTest::newRow("module unknown") << "module" << "osd/libass" << "other";
        // The text names a decoder too, so this row fixes the precedence: "mediacodec" is tested
        // before "decoder".
        QTest::newRow("hint mediacodec first") << "hint" << "MediaCodec decoder failed" << "mediacodec";
        QTest::newRow("hint video output") << "hint" << "Failed to initialize a Video Output" << "vo_init";
        // Mentions a surface as well, but the video output match wins.
        QTest::newRow("hint video_out") << "hint" << "video_out: no surface" << "vo_init";
        QTest::newRow("hint egl") << "hint" << "EGL context lost" << "surface";
        QTest::newRow("hint gpu context") << "hint" << "could not create gpu context" << "surface";
        QTest::newRow("hint codec") << "hint" << "unsupported codec" << "decoder";
        QTest::newRow("hint decoding") << "hint" << "error while decoding frame" << "decoder";
        QTest::newRow("hint other") << "hint" << "" << "other";
        QTest::newRow("vo gpu") << "vo" << " gpu " << "gpu";
        QTest::newRow("vo libmpv") << "vo" << "libmpv" << "libmpv";
        // Blank means no output at all and gives "none", kept apart from an unknown name, which
        // gives "other".
        QTest::newRow("vo empty") << "vo" << "  " << "none";
        QTest::newRow("vo xv") << "vo" << "xv" << "other";
        QTest::newRow("vo case") << "vo" << "GPU" << "other";
    }
    void classifiers() {
        QFETCH(QString, which);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // Whatever is neither "module" nor "hint" falls through to the video output classifier, so
        // a misspelt `which` would not be reported as such.
        const QString got = which == QLatin1String("module") ? stallErrorModule(input)
                            : which == QLatin1String("hint") ? stallErrorHintOf(input)
                                                             : stallVoNameOf(input);
        QCOMPARE(got, expected);
    }

    // Several rows set more than one reason at once to fix which one wins. An open language choice
    // beats opening and login, opening beats login, and login beats `deferred`.
    void idleBy_data() {
        QTest::addColumn<bool>("autoTranslate");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("languageOpen");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("deferred");
        QTest::addColumn<QString>("idle");
        QTest::newRow("off, asked, auto on") << true << true << false << true << false << "off" << false << "other";
        QTest::newRow("language choice first") << true << true << true << false << false << "needLogin" << true
                                               << "language_choice";
        QTest::newRow("opening") << true << true << false << false << false << "needLogin" << false << "opening";
        QTest::newRow("need login") << true << true << false << true << false << "needLogin" << true
                                    << "need_login";
        QTest::newRow("unsupported") << true << true << false << true << false << "unsupported" << false
                                     << "unsupported";
        QTest::newRow("no audio") << true << true << false << true << false << "noAudio" << false << "no_audio";
        // Differs from the first row in `skipped` and `deferred`. Having been asked for, it
        // reports "inactive" although `skipped` is set too.
        QTest::newRow("inactive") << true << true << false << true << true << "off" << true << "inactive";
        QTest::newRow("running") << true << true << false << true << false << "running" << false << "other";
        QTest::newRow("skipped") << true << false << false << true << true << "off" << false << "skipped";
        // Automatic translation is off here as well, but the lack of a request is reported first.
        QTest::newRow("not requested") << false << false << false << true << false << "off" << false
                                       << "not_requested";
        QTest::newRow("auto off") << false << true << false << true << false << "off" << false << "auto_off";
    }
    void idleBy() {
        QFETCH(bool, autoTranslate);
        QFETCH(bool, asked);
        QFETCH(bool, languageOpen);
        QFETCH(bool, opened);
        QFETCH(bool, skipped);
        QFETCH(QString, status);
        QFETCH(bool, deferred);
        QFETCH(QString, idle);
        // Five bools in a row would swap without a compiler error, so the order here must follow
        // the parameters of `playbackIdleBy`.
        QCOMPARE(playbackIdleBy(autoTranslate, asked, languageOpen, opened, skipped, status, deferred), idle);
    }

    // Texts are trimmed before parsing, and one that does not parse leaves its field empty instead
    // of false: "junk" gives no `seeking`. For `ao` a name means true, and for `wid` the text "0"
    // means false.
    void stallProbe() {
        const LocalStallProbe probe = mpvStallProbe(text(" pulse "), text("3.75"), text("no"), text(" yes"),
                                                    text("junk"), text("yes"), text(" libmpv "), text("0"));
        QCOMPARE(probe.ao, std::optional<bool>(true));
        QCOMPARE(probe.audioPts, std::optional<double>(3.75));
        QCOMPARE(probe.cacheWait, std::optional<bool>(false));
        QCOMPARE(probe.coreIdle, std::optional<bool>(true));
        QCOMPARE(probe.seeking, std::optional<bool>());
        QCOMPARE(probe.vo, std::optional<bool>(true));
        QCOMPARE(probe.voName, std::optional<QString>(QStringLiteral("libmpv")));
        QCOMPARE(probe.wid, std::optional<bool>(false));
        const LocalStallProbe none = mpvStallProbe(text(""), text("n/a"), {}, {}, {}, {}, {}, text("x"));
        // An empty `ao` text is a definite no, unlike "n/a" for the audio time or "x" for `wid`,
        // which say nothing.
        QCOMPARE(none.ao, std::optional<bool>(false));
        QVERIFY(!none.audioPts && !none.voName && !none.wid && !none.vo);
    }

    // Rounds to the nearest second and clamps to one day either way. NaN needs its own case,
    // because converting it to an integer is undefined in C++.
    void signedSeconds_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("rounds up") << 2.5 << qint64(3);
        QTest::newRow("negative") << -7.4 << qint64(-7);
        QTest::newRow("above a day") << 90000.0 << qint64(86400);
        QTest::newRow("below minus a day") << -1e12 << qint64(-86400);
        QTest::newRow("not a number") << kNaN << qint64(0);
    }
    void signedSeconds() {
        QFETCH(double, seconds);
        QFETCH(qint64, expected);
        QCOMPARE(qint64(_signedSec(seconds)), expected);
    }

    void endedEarly_data() {
        QTest::addColumn<bool>("iframes");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("category");
        QTest::addColumn<double>("position");
        QTest::addColumn<QString>("facts");
        // Positions are cut down to whole seconds, not rounded: 95.9 gives 95 and 90.2 gives 90.
        // The module "lavf" is passed here too, but without an error category neither error key
        // appears.
        QTest::newRow("hls, ended at 95 of 600")
            << false << "hls" << "" << 95.9
            << R"({"endedKind":"hls","endedAtSec":95,"endedFromSec":90,"endedDurationSec":600,)"
               R"("endedVideo":true,"endedAudio":false})";
        // The i-frame flag overrides the given kind, so "progressive" is reported as
        // "hls_iframes". With a category present, "lavf" is classified and appears as "demux".
        QTest::newRow("only i-frames, with an error")
            << true << "progressive" << "network_error" << 95.0
            << R"({"endedKind":"hls_iframes","endedAtSec":95,"endedFromSec":90,"endedDurationSec":600,)"
               R"("endedVideo":true,"endedAudio":false,"endedError":"network_error","endedErrorFrom":"demux"})";
        // An unlisted kind drops its key, while an unusable position keeps its key with the value
        // 0.
        QTest::newRow("other kind, position not a number")
            << false << "dash" << "" << kNaN
            << R"({"endedAtSec":0,"endedFromSec":90,"endedDurationSec":600,"endedVideo":true,"endedAudio":false})";
    }
    void endedEarly() {
        QFETCH(bool, iframes);
        QFETCH(QString, kind);
        QFETCH(QString, category);
        QFETCH(double, position);
        QFETCH(QString, facts);
        const std::optional<QString> cat = category.isEmpty() ? std::nullopt : std::optional<QString>(category);
        QCOMPARE(dump(endedEarlyFacts(false, cat, QStringLiteral("lavf"), iframes, kind, true, 600, 90.2, position)),
                 facts);
        // Ten days at most.
        QCOMPARE(endedEarlyFacts(true, {}, {}, false, {}, false, 1e9, -5, 1)["endedDurationSec"].get<qint64>(),
                 qint64(864000));
        // A negative start is raised to 0.
        QCOMPARE(endedEarlyFacts(true, {}, {}, false, {}, false, 1e9, -5, 1)["endedFromSec"].get<qint64>(),
                 qint64(0));
    }

    void midStall() {
        ParkedReads parked;
        parked.playhead = 130.4;
        // Each read pairs a duration with an optional distance in seconds. Against the 5000 ms
        // passed below, 1500 and 4000 fall inside and 9000 does not, giving a count of 2; the
        // reported distance of -3 comes from -3.2.
        parked.reads = {{1500ms, 12.6}, {4000ms, -3.2}, {9000ms, std::nullopt}};
        // The playhead lag is 130.4 - 120.0 = 10.4, written as 10, and 12.9 s of cache becomes 12.
        // The two counters at the end are clamped: 150 pending becomes 99 and -2 waits becomes 0.
        const Json full = midStallFacts(text("37"), text("12.9"), text("yes"), text("no"), text("upstream"), parked,
                                        120.0, 5000ms, 150, -2);
        QCOMPARE(dump(full),
                 QStringLiteral(R"({"midStallCacheWait":true,"midStallCoreIdle":false,"midStallCacheSec":12,)"
                                R"("midStallBufferPct":37,"midStallGateway":"upstream","midStallWindowWaits":0,)"
                                R"("midStallUpstreamPending":99,"midStallParkedAfterSeek":2,)"
                                R"("midStallParkedAheadSec":-3,"midStallPlayheadLagSec":10})"));
        // Unreadable texts, no gateway, no seek: nothing but what parses.
        QCOMPARE(dump(midStallFacts(text("x"), text("inf"), text("maybe"), {}, {}, {}, 1, {}, {}, {})),
                 QStringLiteral("{}"));
        // Both readings parse but exceed their caps, so they are written as 100 percent and 3600 s
        // instead of being dropped.
        QCOMPARE(dump(midStallFacts(text("250"), text("7200"), {}, {}, {}, {}, 1, {}, {}, {})),
                 QStringLiteral(R"({"midStallCacheSec":3600,"midStallBufferPct":100})"));
        // No reads: no count after the seek; no playhead: no lag.
        ParkedReads empty;
        QCOMPARE(dump(midStallFacts({}, {}, {}, {}, {}, empty, 1, 1000ms, {}, {})), QStringLiteral("{}"));
    }
};

// The class has Q_OBJECT and lives in a .cpp file, so its moc output must be included after the
// class definition, under this file's base name; otherwise the meta-object code is missing at link
// time.
OV_TEST_MAIN(TestPlaybackFacts)
#include "test_playback_facts.moc"
