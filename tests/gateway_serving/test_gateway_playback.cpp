// libmpv plays media through the gateway from nginx on loopback: an
// ffmpeg-made MP4 (with seeks to its middle and to its very end) and an
// ffmpeg-made HLS master with two variants and an audio rendition, to the
// end and without an error in libmpv's log.

#include "ov_gateway/media_gateway.h"
#include "tests/support/file_servers.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <mpv/client.h>

#include <clocale>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

bool runFfmpeg(const QString& dir, const QStringList& arguments) {
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(dir);
    ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + arguments);
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

struct Playback {
    bool endedAtEof = false;
    QStringList errors;
};

// Plays `url` to its end, seeking once to each of `seeks` (absolute percent) after the load.
Playback play(const QUrl& url, const QList<double>& seeks) {
    Playback result;
    mpv_handle* mpv = mpv_create();
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"vo", "null"}, {"ao", "null"}, {"ao-null-untimed", "yes"}, {"untimed", "yes"},
             {"config", "no"}, {"terminal", "no"}, {"ytdl", "no"}, {"cache", "no"},
             {"demuxer-max-bytes", "1MiB"}, {"demuxer-readahead-secs", "1"}}) {
        mpv_set_option_string(mpv, name, value);
    }
    mpv_initialize(mpv);
    mpv_request_log_messages(mpv, "error");
    const QByteArray address = url.toEncoded();
    const char* load[] = {"loadfile", address.constData(), nullptr};
    mpv_command(mpv, load);
    QList<double> pending = seeks;
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    while (!done && timer.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        mpv_event* event = mpv_wait_event(mpv, 0.005);
        switch (event->event_id) {
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* message = static_cast<mpv_event_log_message*>(event->data);
            result.errors << QString::fromUtf8(message->prefix) + QStringLiteral(": ") +
                                 QString::fromUtf8(message->text).trimmed();
            break;
        }
        case MPV_EVENT_PLAYBACK_RESTART:
            if (!pending.isEmpty()) {
                const QByteArray to = QByteArray::number(pending.takeFirst());
                const char* seek[] = {"seek", to.constData(), "absolute-percent+exact", nullptr};
                mpv_command(mpv, seek);
            }
            break;
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<mpv_event_end_file*>(event->data);
            result.endedAtEof = end->reason == MPV_END_FILE_REASON_EOF;
            done = true;
            break;
        }
        default:
            break;
        }
    }
    mpv_terminate_destroy(mpv);
    return result;
}

}  // namespace

class TestGatewayPlayback : public QObject {
    Q_OBJECT

    QTemporaryDir _root;
    std::unique_ptr<NginxServer> _nginx;

private slots:
    void initTestCase() {
        std::setlocale(LC_NUMERIC, "C");
        const QString dir = _root.path();
        QVERIFY(runFfmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "2M",
                                "-c:a", "aac", "-movflags", "+faststart", "clip.mp4"}));
        QVERIFY(runFfmpeg(dir, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", "12", "-map", "0:v", "-map", "0:v",
                                "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-b:v:0", "150k", "-s:v:0",
                                "160x120", "-b:v:1", "900k", "-f", "hls", "-hls_time", "4", "-hls_playlist_type",
                                "vod", "-master_pl_name", "master.m3u8", "-var_stream_map",
                                "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,language:en,default:yes",
                                "-hls_segment_filename", "stream_%v/seg_%03d.ts", "stream_%v/index.m3u8"}));
        QVERIFY(QFile::exists(_root.filePath("master.m3u8")));
        _nginx = std::make_unique<NginxServer>(dir);
        QVERIFY2(_nginx->ok(), qPrintable(_nginx->error()));
    }

    void mp4WithSeeks() {
        std::vector<QString> ranges;
        MediaGateway gateway([&](const QString& name, const Json& props) {
            if (name == QLatin1String("gateway_serve_start"))
                ranges.push_back(QString::fromStdString(props.value("range", "")));
        });
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(_nginx->url("/clip.mp4"), RuntimePolicy());
        const Playback playback = play(local, {50.0, 100.0});
        QVERIFY2(playback.errors.isEmpty(), qPrintable(playback.errors.join('\n')));
        QVERIFY(playback.endedAtEof);
        // The seeks went through the gateway as new ranged reads.
        QVERIFY2(ranges.size() >= 3, qPrintable(QStringList(ranges.begin(), ranges.end()).join(' ')));
    }

    void hlsMasterHighestVariantOnly() {
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(_nginx->url("/master.m3u8"), RuntimePolicy());
        const Playback playback = play(local, {});
        QVERIFY2(playback.errors.isEmpty(), qPrintable(playback.errors.join('\n')));
        QVERIFY(playback.endedAtEof);
        const QStringList log = _nginx->accessLog();
        const auto fetched = [&](const QString& part) {
            return std::any_of(log.begin(), log.end(), [&](const QString& line) { return line.contains(part); });
        };
        QVERIFY(fetched("/stream_1/seg_"));
        QVERIFY(fetched("/stream_2/"));
        QVERIFY2(!fetched("/stream_0/"), "the lower variant was fetched");
    }
};

OV_TEST_MAIN(TestGatewayPlayback)
#include "test_gateway_playback.moc"
