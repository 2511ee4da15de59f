// The player screen's readers of text tracks in remote media: what they hand
// the screen, what they mark, and that a failure never reaches the open.

#include "app/player/remote_track_readers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"
#include "tests/text_tracks/embedded_fixtures.h"

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// The screen side: its tracks, its marks and its preferred track's material.
struct Screen {
    // Its lifetime stands for the screen's: destroying the Screen destroys this object, and that
    // is how screenGone takes the screen away in the middle of a read.
    QObject owner;
    // No value means that no track list was handed over, while an empty list means that the reader
    // reported none.
    std::optional<std::vector<EmbeddedTextTrack>> tracks;
    // Counts the handovers, so that hls can tell a list left alone from one set again to equal
    // content.
    int trackSets = 0;
    QStringList marks;

    // The three callbacks hold a plain pointer to this Screen, so it must stay in place for as
    // long as they may be called. screenGone replaces the two that would write here before it
    // destroys the Screen.
    RemoteTrackScreen context() {
        RemoteTrackScreen screen;
        screen.owner = &owner;
        screen.durationSeconds = 60;
        screen.mark = [this](const QString& name, const Json& props) {
            // The keys come out in the order the reader inserted them, since Json is ordered_json,
            // so the expected strings below also fix the key order.
            marks << name + QLatin1Char(' ') + QString::fromStdString(props.dump());
        };
        screen.setTracks = [this](std::vector<EmbeddedTextTrack> read) {
            tracks = std::move(read);
            ++trackSets;
        };
        screen.preferredMaterial = [this]() -> std::optional<TrackMaterial> {
            // Guards front() on an empty list. It also makes the order of calls matter: asked
            // before setTracks has run, the screen has no material to give.
            if (!tracks || tracks->empty())
                return std::nullopt;
            return webTrackMaterial(tracks->front().cues, tracks->front().language, QString(), 60);
        };
        return screen;
    }
};

QByteArray oneTrackMp4() {
    fixture::Mp4Track track;
    track.samples = {fixture::tx3g("Hello"), fixture::tx3g("World")};
    track.durations = {1000, 1500};
    return fixture::mp4({track});
}

}  // namespace

class TestRemoteTrackReaders : public QObject {
    Q_OBJECT
private slots:
    // The division drops the remainder: 3001 ms gives 1000 ms, not 1000.33. An empty policy comes
    // to 15 s.
    void deadlineIsAThirdOfThePrepStall() {
        FakeClock clock;
        QCOMPARE(remoteTrackDeadline(RuntimePolicy(), clock), clock.nowMs() + 15000);
        const RuntimePolicy shorter(Json::parse(R"({"runtime":{"app":{"prepStallMs":3001}}})"));
        QCOMPARE(remoteTrackDeadline(shorter, clock), clock.nowMs() + 1000);
    }

    void remoteFile() {
        FakeMediaServer server;
        server.serveBytes(QStringLiteral("/v.mp4"), oneTrackMp4());
        Screen screen;
        const std::optional<TrackMaterial> material =
            waitForOrThrow(readRemoteFileTracks(server.url(QStringLiteral("/v.mp4")).toString(), screen.context()));
        QVERIFY(material);
        QCOMPARE(material->cues().size(), std::size_t(2));
        QCOMPARE(material->cues().front().text, QStringLiteral("Hello"));
        QCOMPARE(screen.tracks->size(), std::size_t(1));
        // Comparing the whole list also rules out a second mark or an error mark next to the
        // expected one.
        QCOMPARE(screen.marks, QStringList{QStringLiteral("remote_text_tracks {\"tracks\":1}")});
    }

    // Any failure empties the screen's tracks and marks the first line of its
    // text, which carries no address.
    void remoteFileFailure() {
        FakeService server;
        const QByteArray bytes = oneTrackMp4();
        // The one-byte probe gets its proper ranged answer and any other request a 404, so the
        // read gets past the probe and fails on the data behind it.
        server.route("GET", QStringLiteral("/secret/v.mp4")).call([&bytes](const HttpServerRequest& request) {
            return request.header("range") == "bytes=0-0" ? FakeAnswer::from(rangedResponse(request, bytes))
                                                           : FakeAnswer::status(404);
        });
        Screen screen;
        // Two tracks are put in beforehand, so that a size of 0 proves the failure cleared them
        // rather than that nothing was ever set.
        screen.tracks = std::vector<EmbeddedTextTrack>(2);
        const std::optional<TrackMaterial> material = waitForOrThrow(
            readRemoteFileTracks(server.url(QStringLiteral("/secret/v.mp4")).toString(), screen.context()));
        QVERIFY(!material);
        QCOMPARE(screen.tracks->size(), std::size_t(0));
        QCOMPARE(screen.marks, QStringList{QStringLiteral("remote_text_track_error {\"kind\":\"range not honoured: 404\"}")});

        // A failure whose text names the address loses it.
        server.route("GET", QStringLiteral("/secret/v.mp4")).answer(FakeAnswer::drop());
        screen.marks.clear();
        waitForOrThrow(readRemoteFileTracks(server.url(QStringLiteral("/secret/v.mp4")).toString(), screen.context()));
        QCOMPARE(screen.marks.size(), 1);
        QVERIFY2(screen.marks[0].startsWith(QLatin1String("remote_text_track_error")), qPrintable(screen.marks[0]));
        // The path segment "secret" is the tell-tale: were the address copied into the mark, the
        // word would show up here.
        QVERIFY2(!screen.marks[0].contains(QLatin1String("secret")), qPrintable(screen.marks[0]));
    }

    void hls() {
        FakeService server;
        // Both URIs are relative, so each resolves against the playlist that names it: the master
        // leads to /hls/r.m3u8 and that one to /hls/0.vtt, which holds the single cue.
        server.on("GET", QStringLiteral("/hls/master.m3u8"),
                  FakeAnswer::text(200, "#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,LANGUAGE=\"de\",URI=\"r.m3u8\"\n"));
        server.on("GET", QStringLiteral("/hls/r.m3u8"),
                  FakeAnswer::text(200, "#EXTM3U\n#EXTINF:10,\n0.vtt\n#EXT-X-ENDLIST\n"));
        server.on("GET", QStringLiteral("/hls/0.vtt"), FakeAnswer::text(200, "WEBVTT\n\n00:01.000 --> 00:02.000\nHallo\n"));
        Screen screen;
        screen.marks.clear();
        const std::optional<TrackMaterial> material =
            waitForOrThrow(readHlsTracks(server.url(QStringLiteral("/hls/master.m3u8")).toString(), screen.context()));
        QVERIFY(material);
        QCOMPARE(material->language(), std::optional(QStringLiteral("de")));
        QCOMPARE(screen.tracks->front().id, std::int64_t(0x48000));
        QCOMPARE(screen.marks,
                 QStringList{QStringLiteral("hls_text_track {\"ok\":true,\"cues\":1,\"lang\":\"de\",\"renditions\":1}")});

        // A master playlist that fails keeps the screen's tracks.
        server.on("GET", QStringLiteral("/hls/master.m3u8"), FakeAnswer::status(500));
        screen.marks.clear();
        QVERIFY(!waitForOrThrow(readHlsTracks(server.url(QStringLiteral("/hls/master.m3u8")).toString(), screen.context())));
        // Still 1 from the first read: the failed read did not call setTracks, not even with an
        // empty list, unlike a failed remote file.
        QCOMPARE(screen.trackSets, 1);
        QCOMPARE(screen.marks, QStringList{QStringLiteral("hls_track_read_error {\"kind\":\"GatewayHttpError\"}")});
    }

    // A screen gone while the read runs is told nothing.
    void screenGone() {
        FakeMediaServer server;
        server.serveBytes(QStringLiteral("/v.mp4"), oneTrackMp4());
        auto screen = std::make_unique<Screen>();
        const RemoteTrackScreen context = screen->context();
        int calls = 0;
        RemoteTrackScreen counted = context;
        // These counters write to a local that outlives the screen, so a late call would be
        // counted instead of touching the destroyed Screen.
        counted.setTracks = [&calls](std::vector<EmbeddedTextTrack>) { ++calls; };
        counted.mark = [&calls](const QString&, const Json&) { ++calls; };
        auto read = readRemoteFileTracks(server.url(QStringLiteral("/v.mp4")).toString(), counted);
        // The read has been started but not awaited, so the owner goes away while it is under way.
        // The read must still finish, with no material.
        screen.reset();
        QVERIFY(!waitForOrThrow(std::move(read)));
        QCOMPARE(calls, 0);
    }
};

OV_TEST_MAIN(TestRemoteTrackReaders)
#include "test_remote_track_readers.moc"
