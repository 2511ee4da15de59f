// The text tracks of a local video: which container a file name is read as
// (and that other names are never opened), which track is preferred for a
// declared language, and the sidecar search in real temporary folders:
// matching by name, plain files only, exactly one match, the folder budget,
// and a sidecar swapped for a link after the listing.

#include "app/captions/tracks/local_text_tracks.h"
#include "app/captions/tracks/sidecar.h"
#include "app/captions/tracks/subtitle_file.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"
#include "tests/text_tracks/embedded_fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace orvelle;
using namespace orvelle::fixture;

namespace {

const QByteArray kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";

bool writeFile(const QString& path, const QByteArray& bytes = kSrt) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A memory source that notes that it was closed.
class ClosingSource : public MemorySource {
public:
    ClosingSource(QByteArray bytes, bool* closed) : MemorySource(std::move(bytes)), _closed(closed) {}
    QCoro::Task<> close() override {
        *_closed = true;
        co_return;
    }

private:
    bool* _closed;
};

struct Opened {
    int opens = 0;
    bool closed = false;
    QString error;
    std::vector<EmbeddedTextTrack> tracks;
};

Opened readWith(const QString& fileName, const QByteArray& bytes) {
    Opened out;
    LocalBytesOpener open = [&out, bytes](QString) -> QCoro::Task<std::unique_ptr<ByteRangeSource>> {
        ++out.opens;
        co_return std::make_unique<ClosingSource>(bytes, &out.closed);
    };
    try {
        out.tracks =
            test::waitForOrThrow(readLocalTextTracks(QStringLiteral("/videos/") + fileName, fileName, open));
    } catch (const FormatError& e) {
        out.error = e.message();
    }
    return out;
}

EmbeddedTextTrack track(std::int64_t id, std::optional<QString> language, bool isDefault = false) {
    EmbeddedTextTrack t;
    t.id = id;
    t.language = std::move(language);
    t.isDefault = isDefault;
    t.cues = {TimedText{0, 1000, QStringLiteral("x")}};
    return t;
}

// The sidecar's name, "none", or "!" and the failure's message.
QString sidecarOf(const QString& videoPath) {
    try {
        const std::optional<TrackMaterial> found = test::waitForOrThrow(
            discoverSidecar(videoPath, QStringLiteral("private-content:video"), std::nullopt, 60));
        return found ? found->name() : QStringLiteral("none");
    } catch (const FormatError& e) {
        return QLatin1Char('!') + e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("!") + QString::fromUtf8(e.what());
    }
}

}  // namespace

class TestLocalTextTracks : public QObject {
    Q_OBJECT

private slots:
    // Matroska and MP4 by the lower-cased name; anything else is not opened.
    void containerByName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("opens");
        QTest::addColumn<QString>("reader");
        QTest::newRow("avi") << "clip.avi" << 0 << "";
        QTest::newRow("no extension") << "clip" << 0 << "";
        QTest::newRow("mkv inside the name") << "clip.mkv.txt" << 0 << "";
        QTest::newRow("upper-case WEBM") << "clip.WEBM" << 1 << "mkv";
        QTest::newRow("mkv") << "clip.mkv" << 1 << "mkv";
        QTest::newRow("MOV") << "clip.MOV" << 1 << "mp4";
        QTest::newRow("m4v") << "clip.m4v" << 1 << "mp4";
        QTest::newRow("mp4") << "clip.mp4" << 1 << "mp4";
    }
    void containerByName() {
        QFETCH(QString, name);
        QFETCH(int, opens);
        QFETCH(QString, reader);
        // Bytes that are neither container: the reader that ran names itself in its refusal.
        const Opened read = readWith(name, QByteArray(64, 'x'));
        QCOMPARE(read.opens, opens);
        QCOMPARE(read.error.section(QLatin1Char('_'), 0, 0), reader);
        QVERIFY(read.tracks.empty());
        // Closed also when the reader failed.
        QCOMPARE(read.closed, opens == 1);
    }

    void matroskaTracksAreReadAndTheSourceClosed() {
        MkvTrack english = textTrack(3);
        english.language = "eng";
        const QByteArray file = mkv(tracksEl({english}) + cluster(0, blockGroup(3, 1000, "Hello", 1500)));
        const Opened read = readWith(QStringLiteral("Movie.MKV"), file);
        QCOMPARE(read.error, QString());
        QVERIFY(read.closed);
        QCOMPARE(read.tracks.size(), std::size_t(1));
        QCOMPARE(read.tracks.front().id, std::int64_t(3));
        QCOMPARE(read.tracks.front().cues, (std::vector<TimedText>{{1000, 2500, QStringLiteral("Hello")}}));
    }

    // Each test over the whole list before the next: exact language, base
    // language, default, first.
    void preferredTrack_data() {
        QTest::addColumn<QStringList>("languages");  // "-" for none; a trailing "*" marks the default
        QTest::addColumn<QString>("declared");       // "-" for none
        QTest::addColumn<int>("chosen");             // -1: none
        QTest::newRow("exact over an earlier base match") << QStringList{"por", "pt-br"} << "pt-BR" << 1;
        QTest::newRow("base language") << QStringList{"por"} << "pt-BR" << 0;
        QTest::newRow("base over default") << QStringList{"en*", "pt-PT"} << "pt-BR" << 1;
        QTest::newRow("three-letter code matches") << QStringList{"fre", "eng"} << "en" << 1;
        QTest::newRow("no match: the default") << QStringList{"ja", "ko*"} << "de" << 1;
        QTest::newRow("no language: the default") << QStringList{"ja", "-", "ko*"} << "-" << 2;
        QTest::newRow("unknown language never matches a base") << QStringList{"x", "und*"} << "und" << 1;
        QTest::newRow("no default: the first") << QStringList{"ja", "ko"} << "-" << 0;
        QTest::newRow("no tracks") << QStringList{} << "en" << -1;
    }
    void preferredTrack() {
        QFETCH(QStringList, languages);
        QFETCH(QString, declared);
        QFETCH(int, chosen);
        std::vector<EmbeddedTextTrack> tracks;
        for (QString language : languages) {
            const bool isDefault = language.endsWith(QLatin1Char('*'));
            if (isDefault)
                language.chop(1);
            tracks.push_back(track(
                std::int64_t(tracks.size()) + 1,
                language == QLatin1String("-") ? std::nullopt : std::optional<QString>(language), isDefault));
        }
        const std::optional<QString> wanted =
            declared == QLatin1String("-") ? std::nullopt : std::optional(declared);
        const EmbeddedTextTrack* picked = preferredEmbeddedTrack(tracks, wanted);
        QCOMPARE(picked ? int(picked - tracks.data()) : -1, chosen);
    }

    // Entries "f:" plain file, "d:" folder, "l:" link to a plain file
    // elsewhere, "p:" FIFO.
    void sidecarInAFolder_data() {
        QTest::addColumn<QString>("video");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("found");
        QTest::newRow("other case beside") << "Movie.MKV" << QStringList{"f:movie.srt"} << "movie.srt";
        QTest::newRow("vtt, cased in the folder")
            << "movie.mp4" << QStringList{"f:Movie.VTT", "f:other.srt"} << "Movie.VTT";
        QTest::newRow("srt and vtt") << "movie.mp4" << QStringList{"f:movie.srt", "f:movie.vtt"} << "none";
        QTest::newRow("two differing in case")
            << "movie.mp4" << QStringList{"f:movie.srt", "f:MOVIE.srt"} << "none";
        QTest::newRow("language in the name") << "movie.mp4" << QStringList{"f:movie.en.srt"} << "none";
        QTest::newRow("a folder") << "movie.mp4" << QStringList{"d:movie.srt"} << "none";
        QTest::newRow("a link") << "movie.mp4" << QStringList{"l:movie.srt"} << "none";
        QTest::newRow("a FIFO") << "movie.mp4" << QStringList{"p:movie.srt"} << "none";
        QTest::newRow("a link beside the real one")
            << "movie.mp4" << QStringList{"l:movie.vtt", "f:movie.srt"} << "movie.srt";
        QTest::newRow("no dot in the video's name")
            << "movie" << QStringList{"f:movie.srt", "f:.srt"} << "none";
        QTest::newRow("last dot is the extension")
            << "my.movie.mkv" << QStringList{"f:my.movie.srt"} << "my.movie.srt";
        QTest::newRow("unreadable sidecar fails")
            << "movie.mp4" << QStringList{"f:movie.srt=not subtitles"} << "!subtitle_cue_invalid";
    }
    void sidecarInAFolder() {
        QFETCH(QString, video);
        QFETCH(QStringList, entries);
        QFETCH(QString, found);
        QTemporaryDir dir, elsewhere;
        QVERIFY(writeFile(dir.filePath(video), "video"));
        const QString target = elsewhere.filePath(QStringLiteral("real.srt"));
        QVERIFY(writeFile(target));
        for (const QString& entry : entries) {
            const QString name = entry.mid(2).section(QLatin1Char('='), 0, 0);
            const QString path = dir.filePath(name);
            const QString content = entry.section(QLatin1Char('='), 1);
            switch (entry.at(0).unicode()) {
                case 'f':
                    QVERIFY(writeFile(path, content.isEmpty() ? kSrt : content.toUtf8()));
                    break;
                case 'd':
                    QVERIFY(QDir().mkdir(path));
                    break;
                case 'l':
                    QVERIFY(QFile::link(target, path));
                    break;
                case 'p':
                    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
                    break;
            }
        }
        QCOMPARE(sidecarOf(dir.filePath(video)), found);
    }

    // The material carries the cues, the name as cased in the folder and an
    // id that does not depend on that name.
    void sidecarMaterialOfTheFoundFile() {
        QTemporaryDir dir, other;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Movie.mkv")), "video"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("MOVIE.srt"))));
        QVERIFY(writeFile(other.filePath(QStringLiteral("Movie.mkv")), "video"));
        QVERIFY(writeFile(other.filePath(QStringLiteral("movie.srt"))));
        const auto material = test::waitForOrThrow(discoverSidecar(dir.filePath(QStringLiteral("Movie.mkv")),
                                                                   QStringLiteral("private-content:v"),
                                                                   QStringLiteral("EN"), 60));
        QVERIFY(material);
        QCOMPARE(material->name(), QStringLiteral("MOVIE.srt"));
        QCOMPARE(material->kind(), TrackMaterial::kLocal);
        QCOMPARE(material->language(), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(material->id().startsWith(QLatin1String("private-sidecar:sidecar-v1:sha256:")));
        QCOMPARE(material->cues().size(), std::size_t(2));
        const auto same = test::waitForOrThrow(discoverSidecar(other.filePath(QStringLiteral("Movie.mkv")),
                                                               QStringLiteral("private-content:v"),
                                                               QStringLiteral("en"), 60));
        QVERIFY(same);
        QCOMPARE(same->id(), material->id());
        QCOMPARE(same->name(), QStringLiteral("movie.srt"));
    }

    // Every entry counts, the video and the sidecar too; one more than the
    // budget refuses the search even though the sidecar would be found.
    void folderBudget_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("found");
        QTest::newRow("10,000 entries") << 10'000 << "movie.srt";
        QTest::newRow("10,001 entries") << 10'001 << "!sidecar_directory_budget";
    }
    void folderBudget() {
        QFETCH(int, entries);
        QFETCH(QString, found);
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("movie.mp4")), "video"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("movie.srt"))));
        for (int i = 2; i < entries; ++i) {
            // Folders are as cheap as empty files, and count the same.
            if (i % 2)
                QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("d%1").arg(i))));
            else
                QVERIFY(writeFile(dir.filePath(QStringLiteral("f%1").arg(i)), {}));
        }
        QCOMPARE(sidecarOf(dir.filePath(QStringLiteral("movie.mp4"))), found);
    }

    // A folder that is gone (root lists every folder it may read, so not by
    // permissions) and a content address have no sidecar.
    void noFolderNoSidecar() {
        QString video;
        {
            QTemporaryDir dir;
            video = dir.filePath(QStringLiteral("movie.mp4"));
            QVERIFY(writeFile(dir.filePath(QStringLiteral("movie.srt"))));
        }
        QCOMPARE(sidecarOf(video), QStringLiteral("none"));
        QCOMPARE(sidecarOf(QStringLiteral("content://media/42#ov-name=movie.mp4")), QStringLiteral("none"));
    }

    // Between the listing and the read the file may become a link: the read
    // refuses it rather than follow it.
    void readWithoutFollowingLinks() {
        QTemporaryDir dir;
        const QString real = dir.filePath(QStringLiteral("real.srt"));
        const QString link = dir.filePath(QStringLiteral("movie.srt"));
        QVERIFY(writeFile(real));
        QVERIFY(QFile::link(real, link));
        QCOMPARE(readSubtitleFileNow(link).size(), std::size_t(2));
        QVERIFY_THROWS_EXCEPTION(SubtitleFileError, readSubtitleFileNow(link, false));
        QCOMPARE(readSubtitleFileNow(real, false).size(), std::size_t(2));
    }
};

OV_TEST_MAIN(TestLocalTextTracks)
#include "test_local_text_tracks.moc"
