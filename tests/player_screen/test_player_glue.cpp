// The small pieces between the player screen and libmpv: the audio gate, the
// metadata readers, the start guard, what local and remote media may open,
// and the scrubbing of libmpv's texts.

#include "app/player/origin_player.h"
#include "app/extraction/playback_audio_gate.h"
#include "app/player/player_log_text.h"
#include "app/player/player_metadata.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <qcorotimer.h>

using namespace orvelle;

namespace {

// A stream driven by the test.
struct ManualStream : QObject {
    Q_OBJECT
public:
    // Raised by `listen` and lowered by the cancel function, so a finished reader must leave it at
    // 0: a forgotten cancel would leave 1, a double cancel -1.
    int listening = 0;
    bool throwOnCancel = false;
    // Set only while someone listens. Cancel empties this one but not `error` or `done`, so a
    // caller has to test it first: calling an empty std::function throws.
    std::function<void(const int&)> value;
    std::function<void(std::exception_ptr)> error;
    std::function<void()> done;

    PlayerStream<int> stream() {
        PlayerStream<int> s;
        // Both this function and the cancel function it returns keep a bare `this`, so the
        // ManualStream must outlive every reader of its stream.
        s.listen = [this](auto onValue, auto onError, auto onDone) -> PlayerStream<int>::Cancel {
            ++listening;
            value = onValue;
            error = onError;
            done = onDone;
            return [this] {
                --listening;
                value = {};
                // Thrown after the count and the callback are put right, so a row with a failing
                // cancel can still expect `listening` to be 0.
                if (throwOnCancel)
                    throw std::runtime_error("cancel failed");
            };
        };
        return s;
    }
};

// Has its result without ever suspending, which stands in for a `beforeRead` that answers at once.
QCoro::Task<bool> answer(bool value) { co_return value; }

// `action` is taken by value and so lives in the coroutine across the sleep. What it captured by
// reference does not, so the caller must wait for the task before those objects go.
QCoro::Task<> later(std::function<void()> action, int ms = 10) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    action();
}

MpvTrack track(const char* type, const char* id) {
    MpvTrack t;
    t.type = QString::fromLatin1(type);
    t.id = QString::fromLatin1(id);
    return t;
}

// Makes a 4 s picture at 25 frames a second (100 frames) with a tone. `extra` goes just before
// `path` because ffmpeg applies options to the output that follows them. An empty string means
// failure, which includes ffmpeg not starting, as QProcess::execute then returns a negative
// number.
QString makeClip(const QString& path, const QStringList& extra = {}) {
    QStringList args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120:d=4:r=25", "-f", "lavfi",
                        "-i", "sine=frequency=440:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", "-shortest"};
    args << extra << path;
    return QProcess::execute(QStringLiteral("ffmpeg"), args) == 0 ? path : QString();
}

}  // namespace

class TestPlayerGlue : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void audioGateCountsHoldsAndWaitsForIdle() {
        PlaybackAudioGate gate;
        QVERIFY(gate.idle());
        PlaybackAudioHold first = gate.hold();
        PlaybackAudioHold second = gate.hold();
        QCOMPARE(gate.holds(), 2);
        first.release();
        first.release();  // a second release of the same hold does nothing
        QCOMPARE(gate.holds(), 1);
        // One step for each hold and each release that counts: two holds and one release make 3,
        // and the repeated release adds nothing.
        QCOMPARE(gate.epoch(), 3);

        bool idle = false;
        // The gate and the flag are parameters, not captures. A coroutine lambda's captures live
        // in the closure, which here is a temporary gone at the end of this statement, while
        // parameters are kept in the coroutine that is still waiting.
        auto waiter = [](PlaybackAudioGate& g, bool& flag) -> QCoro::Task<> {
            co_await g.waitIdle();
            flag = true;
        }(gate, idle);
        // Runs the event loop with one hold left, so a waiter that woke too early would have set
        // the flag by now.
        QTest::qWait(20);
        QVERIFY(!idle);
        {
            PlaybackAudioHold moved = std::move(second);  // dropping a hold releases it
        }
        // Idle twice before the waiter runs again: it wakes once.
        gate.hold().release();
        QCOMPARE(gate.holds(), 0);
        // Dropping `moved` makes 4, the short hold 5 and its release 6. The move itself is no
        // step, and no event has been handled since the first drop.
        QCOMPARE(gate.epoch(), 6);
        QTRY_VERIFY(idle);
        QCoro::waitFor(std::move(waiter));
        // Leaves time for a stray second wake-up to show while the gate and the flag still exist.
        QTest::qWait(20);
    }

    // A script is a comma list played in order: a number is sent as a value, "end" and "err"
    // finish the stream, "pre5" sends 5 from within `beforeRead`, and "cancelthrows" only sets up
    // the row. A time-out of -1 stands for none.
    void metadataReader_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("beforeRead");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("expected");  // a value, "none", "error" or "timeout"
        QTest::newRow("first passing value") << "1,5,7" << true << -1 << "5";
        QTest::newRow("value sent during beforeRead") << "pre5" << true << -1 << "5";
        // The value 5 would pass the test, yet the answer of `beforeRead` decides, and the result
        // is empty rather than an error.
        QTest::newRow("beforeRead false wins over a value") << "pre5" << false << -1 << "none";
        QTest::newRow("stream ends") << "1,end" << true << -1 << "none";
        QTest::newRow("stream error") << "err" << true << -1 << "error";
        QTest::newRow("test throws") << "13" << true << -1 << "error";
        QTest::newRow("time-out") << "1" << true << 50 << "timeout";
        // The 5 has already passed when the cancel throws, and the failure still replaces the
        // value.
        QTest::newRow("cancel fails after a value") << "5,cancelthrows" << true << -1 << "error";
    }

    void metadataReader() {
        QFETCH(QString, script);
        QFETCH(bool, beforeRead);
        QFETCH(int, timeoutMs);
        QFETCH(QString, expected);

        ManualStream manual;
        manual.throwOnCancel = script.contains(QLatin1String("cancelthrows"));
        const QStringList steps = script.split(u',');
        // In "1,5,7" the 1 fails, the 5 passes and the 7 must not become the result. 13 is the
        // number that makes the test itself throw.
        auto test = [](const int& v) {
            if (v == 13)
                throw std::runtime_error("unlucky");
            return v >= 5;
        };
        // Needs the reader to listen before it calls this: otherwise `manual.value` is still empty
        // and the "pre5" rows fail with an exception. `mid(3)` turns "pre5" into "5".
        std::function<QCoro::Task<bool>()> pre = [&]() -> QCoro::Task<bool> {
            if (script.startsWith(QLatin1String("pre")))
                manual.value(steps.first().mid(3).toInt());
            return answer(beforeRead);
        };
        // Started before the reader but asleep for its first 10 ms, so the reader below is
        // listening by the time the first step is sent.
        auto feed = later([&] {
            for (const QString& step : steps) {
                if (step.startsWith(QLatin1String("pre")) || step == QLatin1String("cancelthrows"))
                    continue;
                // An empty callback means the reader has cancelled, so the remaining steps have
                // nobody to go to.
                if (!manual.value)
                    break;
                if (step == QLatin1String("end"))
                    manual.done();
                else if (step == QLatin1String("err"))
                    manual.error(std::make_exception_ptr(std::runtime_error("stream broke")));
                else
                    manual.value(step.toInt());
            }
        });
        auto task = readPlayerMetadata<int>(manual.stream(), test, pre,
                                            timeoutMs < 0 ? std::nullopt
                                                          : std::optional(std::chrono::milliseconds(timeoutMs)));
        auto result = settle(task);
        // The feed refers to `manual` and `steps`, so it has to finish before a failed check below
        // can leave the function.
        QCoro::waitFor(std::move(feed));
        // Holds for every row, whether the read ended with a value, nothing, an error or a
        // time-out.
        QCOMPARE(manual.listening, 0);
        if (expected == QLatin1String("none")) {
            QVERIFY(!result.error);
            // Two optionals: the outer one is the finished task, the inner one the metadata. Only
            // the inner one is empty here.
            QVERIFY(!result.value->has_value());
        } else if (expected == QLatin1String("error")) {
            QVERIFY(result.error);
        } else if (expected == QLatin1String("timeout")) {
            QVERIFY(result.error);
            // An exception_ptr does not show its type, so it is thrown again to tell a time-out
            // from other errors.
            try {
                std::rethrow_exception(result.error);
            } catch (const MetadataTimeout&) {
            } catch (...) {
                QFAIL("not a time-out");
            }
        } else {
            QVERIFY2(!result.error, qPrintable(describe(result.error)));
            QCOMPARE(result.value->value(), expected.toInt());
        }
    }

    // The ids "auto" and "no" do not count as tracks, and a subtitle track alone does not make the
    // tracks known. Audio is judged lacking only when a real video track is there without a real
    // audio one.
    void trackJudgement_data() {
        QTest::addColumn<QList<MpvTrack>>("tracks");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("lacksAudio");
        QTest::newRow("empty") << QList<MpvTrack>{} << false << false;
        QTest::newRow("pseudo tracks only")
            << QList<MpvTrack>{track("audio", "auto"), track("video", "no")} << false << false;
        QTest::newRow("video only") << QList<MpvTrack>{track("video", "1"), track("audio", "no")} << true << true;
        QTest::newRow("audio and video") << QList<MpvTrack>{track("video", "1"), track("audio", "2")} << true << false;
        QTest::newRow("subtitles only") << QList<MpvTrack>{track("sub", "1")} << false << false;
    }

    void trackJudgement() {
        QFETCH(QList<MpvTrack>, tracks);
        QFETCH(bool, known);
        QFETCH(bool, lacksAudio);
        QCOMPARE(playerTracksKnown(tracks), known);
        QCOMPARE(playerTracksLackAudio(tracks), lacksAudio);
    }

    void nativePropertyFailureIsReportedThenThrown() {
        OriginPlayer player;
        QString reported;
        auto setter = [&](const QString& n, const QString& v) { player.setPropertyText(n, v); };
        auto ok = setNativePropertyWithScene(setter, "cache-secs", "90", [&](const std::exception& e) {
            reported = QString::fromUtf8(e.what());
        });
        QVERIFY(!settleVoid(ok));
        QVERIFY(reported.isEmpty());
        auto bad = setNativePropertyWithScene(setter, "no-such-property", "1", [&](const std::exception& e) {
            reported = QString::fromUtf8(e.what());
        });
        // The handler has been told and the task fails as well, so a caller that ignores the
        // report still sees the error.
        QVERIFY(settleVoid(bad));
        QVERIFY(reported.contains(QLatin1String("no-such-property")));
    }

    void startGuardAndSeekTargets() {
        OriginPlayer player;
        // The null output plays to no device, so the test needs no sound hardware.
        player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        const QString missing = _dir.filePath(QStringLiteral("never.mp4"));

        player.open(missing, false);
        QVERIFY(player.guardStart());
        player.onPosition(-0.2);  // within the tolerance: no correction
        QVERIFY(player.guardStart());
        // Just past the tolerance: one such report is enough to end the guard.
        player.onPosition(-0.3);
        QVERIFY(!player.guardStart());

        player.open(missing, false);
        player.seek(5);  // a seek beyond 0 ends the guard
        QVERIFY(!player.guardStart());
        QCOMPARE(player.lastTarget(), 5.0);
        player.seek(-3);  // a negative target reuses the last good one
        QCOMPARE(player.lastTarget(), 5.0);

        // A network address starts without the guard, even when opened from the beginning.
        player.open(QStringLiteral("http://127.0.0.1:9/x.mp4"), false);
        QVERIFY(!player.guardStart());
        player.open(missing, false, 12.0);  // opened at an offset: no guard
        QVERIFY(!player.guardStart());
        QCOMPARE(player.lastTarget(), 12.0);

        // After this a seek is ignored: the 20 below does not replace the 12 the last open left as
        // target.
        player.dispose();
        player.seek(20);
        QCOMPARE(player.lastTarget(), 12.0);
        QVERIFY(player.disposed());
    }

    void lavfOptionsAndLocalAddresses() {
        const QStringList whitelist = MpvPlayerConfig().protocolWhitelist;
        QVERIFY(!whitelist.contains(QStringLiteral("udp")));
        QVERIFY(!whitelist.contains(QStringLiteral("rtp")));
        const QString local = lavfDemuxerOptions(whitelist, false);
        const QString remote = lavfDemuxerOptions(whitelist, true);
        QVERIFY(!local.contains(QLatin1String("allowed_extensions")));
        QVERIFY(local.contains(QLatin1String("file")));
        // Looks for "file" in the whole option text, so no other remote option may contain that
        // word either.
        QVERIFY(!remote.contains(QLatin1String("file")));
        QVERIFY(remote.startsWith(QLatin1String("seg_max_retry=5,strict=experimental,protocol_whitelist=[")));

        const QString cwd = QDir::currentPath();
        QCOMPARE(libmpvLocalAddress(QStringLiteral("lavfi://x")), cwd + QStringLiteral("/lavfi:/x"));
        QCOMPARE(libmpvLocalAddress(QStringLiteral("av://y.mp4")), cwd + QStringLiteral("/av:/y.mp4"));
        QCOMPARE(libmpvLocalAddress(QStringLiteral("/media/a.mkv")), QStringLiteral("/media/a.mkv"));
        QCOMPARE(libmpvLocalAddress(QStringLiteral("fd://7")), QStringLiteral("fd://7"));
    }

    // A playlist fetched over the network that names local files must not get
    // them; the same playlist read from disk plays.
    void remotePlaylistCannotReachLocalFiles() {
        const QString hls = _dir.filePath(QStringLiteral("hls"));
        QVERIFY(QDir().mkpath(hls));
        // Segments of about 1 s, and a list size of 0 keeps all of them in the playlist instead of
        // only the latest.
        QVERIFY(!makeClip(hls + QStringLiteral("/local.m3u8"),
                          {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod"})
                     .isEmpty());
        QFile playlist(hls + QStringLiteral("/local.m3u8"));
        QVERIFY(playlist.open(QIODevice::ReadOnly));
        // The segment names begin with the playlist's base name "local", so the replacement below
        // turns a name such as local0.ts into a file URL ending in /hls/local0.ts.
        QByteArray text = playlist.readAll();
        // Every segment by its absolute file URL.
        text.replace("local", ("file://" + hls + "/local").toUtf8());
        QFile absolute(hls + QStringLiteral("/absolute.m3u8"));
        QVERIFY(absolute.open(QIODevice::WriteOnly));
        absolute.write(text);
        // Writes out what is still buffered, so the player does not read a cut-off playlist.
        absolute.close();

        // True as soon as playback reaches 0.5 s, false after 4 s without it. Each call has a
        // player of its own, so the local run leaves nothing behind for the remote one.
        auto plays = [](const QString& address) {
            OriginPlayer player;
            player.setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
            player.open(address, true);
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 4000 && player.position() < 0.5)
                QTest::qWait(20);
            return player.position() >= 0.5;
        };
        // Shows that the playlist and its segments are good, so the remote failure below comes
        // from where the playlist was read.
        QVERIFY(plays(hls + QStringLiteral("/absolute.m3u8")));

        test::FakeMediaServer server;
        server.serveBytes(QStringLiteral("/remote.m3u8"), text, {"application/vnd.apple.mpegurl"});
        QVERIFY(!plays(server.url(QStringLiteral("/remote.m3u8")).toString()));
        // Without a request for the playlist, the failure above could just mean that the player
        // never reached the server.
        QVERIFY(server.count(QStringLiteral("/remote.m3u8")) >= 1);
    }

    void scrubbing_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("scrubbed");
        // The address is taken up to the next space, so the query and the closing full stop go
        // with it and only the scheme stays.
        QTest::newRow("url with signed query")
            << "Failed to open https://cdn.example.com/v.m3u8?sig=abc&token=xyz."
            << "Failed to open https://[address]";
        QTest::newRow("loopback with secret path") << "http: HTTP error 404 http://127.0.0.1:41234/s3cr3t/seg.ts"
                                                   << "http: HTTP error 404 http://[address]";
        // The port goes with the address, here and in the bracketed form below.
        QTest::newRow("bare ip") << "Connection to 10.1.2.3:443 failed" << "Connection to [ip] failed";
        QTest::newRow("ipv6") << "connect [2001:db8::1]:80 refused" << "connect [ip] refused";
        QTest::newRow("local path") << "Cannot open file '/home/alice/Videos/x.mkv': No such file or directory"
                                    << "Cannot open file '[path]': No such file or directory";
        QTest::newRow("key pair") << "auth_token=eyJhbGci and key: 123abc" << "auth_token=[redacted] and key: [redacted]";
        QTest::newRow("bearer") << "header Authorization Bearer abc.def-ghi" << "header Authorization Bearer [redacted]";
        // No key name stands before it, so the length and the unbroken run have to give it away.
        QTest::newRow("long opaque token")
            << "id 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 seen"
            << "id [redacted] seen";
        // The time has colons like an IPv6 address or a key pair and must not be mistaken for
        // either.
        QTest::newRow("plain text stays") << "Error decoding audio at 00:01:02." << "Error decoding audio at 00:01:02.";
    }

    void scrubbing() {
        QFETCH(QString, raw);
        QFETCH(QString, scrubbed);
        QCOMPARE(scrubPlayerLogText(raw), scrubbed);
    }

    // The limit is 120 characters: 120 stay whole, and 121 lose the last one with no mark added.
    void clipping() {
        QCOMPARE(clipForDiagnostics(QString(120, u'a')), QString(120, u'a'));
        QCOMPARE(clipForDiagnostics(QString(121, u'a')), QString(120, u'a'));
    }
};

// The classes with Q_OBJECT are defined in this source file, so the generated moc code has to be
// included after them.
OV_TEST_MAIN(TestPlayerGlue)
#include "test_player_glue.moc"
