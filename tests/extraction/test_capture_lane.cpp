// The capture player that a run keeps across its captures: which capture may
// take it over, and what it is told on the way, over scripted players.

#include "app/extraction/capture_lane.h"
#include "tests/extraction/fake_session.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <memory>
#include <vector>

using namespace orvelle;
using namespace orvelle::test;

namespace {

using Properties = std::vector<std::pair<QString, QString>>;

struct Capture {
    QString uri = QStringLiteral("/media/talk.mp4");
    QString start = QStringLiteral("83.000");
    QString demuxer = QStringLiteral("lavf");
    // "clean", "error" or "open" (the player never reached the end).
    QString ending = QStringLiteral("clean");
};

}  // namespace

Q_DECLARE_METATYPE(Capture)

class TestCaptureLane : public QObject {
    Q_OBJECT

    std::vector<std::shared_ptr<FakeSession>> _made;

    void run(CaptureLane& lane, const Capture& c) {
        NativeSessionFactory make = [this](const NativeSessionOptions&) {
            _made.push_back(std::make_shared<FakeSession>());
            return _made.back();
        };
        std::shared_ptr<NativeExtractionSession> session = lane.session(make, NativeSessionOptions{});
        for (const auto& [name, value] : Properties{{"ao", "pcm"},
                                                    {"ao-pcm-file", "/scratch/ov-pcm-" + c.start + ".raw"},
                                                    {"demuxer", c.demuxer},
                                                    {"start", c.start},
                                                    {"end", "122.000"}})
            waitForOrThrow(session->setProperty(name, value));
        bool ended = false;
        QObject::connect(session.get(), &NativeExtractionSession::completed,
                         [&ended](bool done) { ended = done; });
        waitForOrThrow(session->open(c.uri));
        FakeSession& player = *_made.back();
        if (c.ending == QLatin1String("error"))
            emit player.error(QStringLiteral("Failed to recognize file format."));
        if (c.ending != QLatin1String("open")) {
            emit player.position(c.start.toDouble() + 1);
            player.finish();
            QVERIFY(ended);
        }
        waitForOrThrow(session->dispose());
    }

private slots:
    void init() { _made.clear(); }

    void takesOverOnlyAfterACleanEnd_data() {
        QTest::addColumn<Capture>("first");
        QTest::addColumn<Capture>("second");
        QTest::addColumn<int>("players");
        QTest::addColumn<bool>("keptAfter");
        const Capture clean;
        Capture failed;
        failed.ending = QStringLiteral("error");
        Capture open;
        open.ending = QStringLiteral("open");
        Capture other;
        other.uri = QStringLiteral("/media/other.mp4");
        Capture ownDemuxer;
        ownDemuxer.demuxer = QStringLiteral("auto");
        Capture fromZero;
        fromZero.start = QStringLiteral("none");
        Capture next;
        next.start = QStringLiteral("113.000");
        QTest::newRow("next window") << clean << next << 1 << true;
        QTest::newRow("after an error") << failed << next << 2 << true;
        QTest::newRow("before its end") << open << next << 2 << true;
        QTest::newRow("another media") << clean << other << 2 << true;
        QTest::newRow("other options") << clean << ownDemuxer << 2 << true;
        QTest::newRow("from the beginning") << clean << fromZero << 2 << true;
        QTest::newRow("next fails") << clean << failed << 1 << false;
    }

    // A capture takes the kept player only after one that reached its end
    // without an error, for the same media and options and a span with a
    // start; any other gets a player of its own, and a player that is not
    // kept is disposed.
    void takesOverOnlyAfterACleanEnd() {
        QFETCH(Capture, first);
        QFETCH(Capture, second);
        QFETCH(int, players);
        QFETCH(bool, keptAfter);
        auto lane = std::make_shared<CaptureLane>();
        run(*lane, first);
        QCOMPARE(_made.front()->disposeCalls, first.ending == QLatin1String("clean") ? 0 : 1);
        run(*lane, second);
        QCOMPARE(int(_made.size()), players);
        QCOMPARE(lane->reuses(), players == 1 ? 1 : 0);
        QCOMPARE(lane->holding(), keptAfter);
        int disposed = 0;
        for (const auto& player : _made)
            disposed += player->disposeCalls;
        QCOMPARE(disposed, players - (keptAfter ? 1 : 0));
    }

    // Between captures the kept player pauses and drops its audio track (its
    // PCM file closes whole); the next capture gives it the new file and span,
    // selects the track again and loads the media anew, with no seek.
    void loadsTheMediaAgainInTheKeptPlayer() {
        auto lane = std::make_shared<CaptureLane>();
        run(*lane, Capture{});
        const std::size_t opened = _made.front()->properties.size();
        Capture next;
        next.start = QStringLiteral("113.000");
        run(*lane, next);
        QCOMPARE(_made.size(), std::size_t(1));
        const Properties& all = _made.front()->properties;
        const Properties since(all.begin() + qsizetype(opened) - 2, all.end());
        const Properties expected{
            {"pause", "yes"},     {"aid", "no"},      {"ao-pcm-file", "/scratch/ov-pcm-113.000.raw"},
            {"start", "113.000"}, {"end", "122.000"}, {"aid", "auto"},
            {"pause", "yes"},     {"aid", "no"}};
        QCOMPARE(since, expected);
        QCOMPARE(_made.front()->opens, 2);
        QCOMPARE(_made.front()->opened, QStringLiteral("/media/talk.mp4"));
    }
};

OV_TEST_MAIN(TestCaptureLane)
#include "test_capture_lane.moc"
