// Local file facts: header kinds of crafted bytes and of files that ffmpeg
// writes in every container it has here, magic and extension texts, content
// kinds and name scripts of file names, the failure facts of paths (sizes, a
// missing file, a FIFO that never opens) and of content sources through a
// scripted host channel.

#include "app/extraction/local_file_facts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvelle;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Spells bytes as hex digits, so a row can hold zero bytes, at which a QByteArray built from a
// plain literal would end.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Fills up to the given total size. The max keeps the count from going negative, so bytes already
// at or above that size come back unchanged.
QByteArray padded(QByteArray bytes, qsizetype size, char fill = 'x') {
    bytes.append(QByteArray(std::max<qsizetype>(0, size - bytes.size()), fill));
    return bytes;
}

// True only if the file opened and every byte was accepted. The QFile closes on return, which
// flushes it, so a later reader sees the whole content.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The host side of "orvelle/local_media", scripted.
class ScriptedChannel : public LocalMediaChannel {
public:
    // Keeps a reference to the clock, so the clock has to outlive the channel and any call still
    // sleeping on it.
    explicit ScriptedChannel(Clock& clock) : _clock(clock) {}

    // Serves both openRead, which reports its size, and read, which cuts ranges from it.
    QByteArray data;
    QVariant grantAnswer;
    // A hanging call sleeps for an hour on the given clock. With a fake clock it stays pending
    // until the test advances the time that far.
    bool grantHangs = false;
    bool readHangs = false;
    bool implemented = true;
    // Method names in call order. A name is noted before anything can throw, so refused calls are
    // listed too.
    QStringList calls;

    // The arguments are taken by value because the coroutine may suspend, and references to the
    // caller's temporaries would dangle by then. A throw in here reaches the caller when it awaits
    // the task.
    QCoro::Task<QVariant> call(QString method, QVariantMap arguments) override {
        calls << method;
        if (!implemented)
            throw ChannelNotImplemented(QString::fromLatin1(kLocalMediaChannel), method);
        if (method == QLatin1String("grant")) {
            // Only the bare document address is accepted. A source with a "#ov-name=" fragment
            // must have lost it before the call, or the grant lookup fails here.
            if (arguments.value("uri") != QStringLiteral("content://docs/doc/42"))
                throw LocalMediaPlatformError("missing", "wrong uri");
            if (grantHangs)
                co_await _clock.sleep(1h);
            co_return grantAnswer;
        }
        if (method == QLatin1String("openRead")) {
            QVariantMap answer;
            // The number is arbitrary: read and closeRead below do not check which handle they are
            // given.
            answer.insert("handle", 7);
            answer.insert("size", qint64(data.size()));
            co_return answer;
        }
        if (method == QLatin1String("read")) {
            if (readHangs)
                co_await _clock.sleep(1h);
            const qint64 start = arguments.value("start").toLongLong();
            const qint64 end = arguments.value("end").toLongLong();
            // The range is half open, and mid() cuts it at the end of the data: with 14 bytes, a
            // range of 0 to 20 gives 14 bytes back, as a short read would.
            co_return data.mid(start, end - start);
        }
        if (method == QLatin1String("closeRead"))
            co_return QVariant();
        throw LocalMediaPlatformError("missing", method);
    }

private:
    Clock& _clock;
};

// Result slot shared between a test and the coroutine it started. Shared ownership keeps it valid
// for the coroutine even if a failed check leaves the test early.
struct Watch {
    bool done = false;
    Json facts;
};

// Awaits the task in the background so that a test can move the clock meanwhile. The facts are
// stored before done is set, so whoever sees done may read them. If the task throws, done stays
// false.
QCoro::Task<> watch(QCoro::Task<Json> task, std::shared_ptr<Watch> w) {
    w->facts = co_await std::move(task);
    w->done = true;
}

// Blocking form for tests that need no control over time while the lookup runs. Path sources do
// with the default context; content sources pass one with the scripted channel.
Json facts(const QString& source, const QString& container, LocalMediaContext context = {}) {
    return test::waitForOrThrow(localFailureFileFacts(source, container, std::move(context)));
}

}  // namespace

// Qt Test runs each slot that has a matching _data slot once per row. The tests share one
// temporary directory, whose files stay until the object is destroyed, so each file name should
// belong to one test.
class TestLocalFileFacts : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Only builds the name and creates nothing, which lets pathFacts ask for a file that does not
    // exist.
    QString path(const QString& name) const { return _dir.filePath(name); }

private slots:
    // Runs before the other tests; if it fails, Qt Test does not run them.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void headerKinds_data() {
        // Cells of this column must be QByteArray. A bare literal would be stored as a QString and
        // not match the column type.
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("kind");
        QTest::newRow("ebml") << hex("1a45dfa3") + QByteArray(20, 'x') << "ebml";
        // A size field of 32, then "ftyp" at offset 4. Only 12 bytes are given, so the kind must
        // not depend on the whole atom being present.
        QTest::newRow("isobmff") << hex("0000002066747970") + "isom" << "isobmff";
        // Two leading blanks move "ftyp" to offset 6, so blanks have to be skipped before the
        // offset is applied.
        QTest::newRow("isobmff after blanks") << QByteArray("  \t") + hex("0000002066747970") << "isobmff";
        // The three RIFF rows share the tag and the size field; the four letters at offset 8
        // decide between them.
        QTest::newRow("avi") << QByteArray("RIFF") + hex("10203040") + "AVI LIST" << "avi";
        QTest::newRow("riff wave") << QByteArray("RIFF") + hex("10203040") + "WAVEfmt " << "riff_wave";
        QTest::newRow("riff other") << QByteArray("RIFF") + hex("10203040") + "WEBPVP8 " << "riff_other";
        QTest::newRow("html after blanks") << QByteArray("   <!DOCTYPE html><html>") << "html";
        // 0xa0, the no-break space of Latin-1, counts as a blank too, and the tag matches in upper
        // case.
        QTest::newRow("html tag") << QByteArray("\xa0<HTML>") << "html";
        // The tag begins at offset 15, so only its "<" lies within the first 16 bytes and the tag
        // is not recognised.
        QTest::newRow("html past 16 bytes") << QByteArray(15, ' ') + "<html>" << "unknown";
        // Sixteen zeros are needed; the next row has one fewer and stays unknown.
        QTest::newRow("zero prefix") << QByteArray(16, '\0') << "zero_prefix";
        QTest::newRow("15 zeros") << QByteArray(15, '\0') << "unknown";
        QTest::newRow("asf") << hex("3026b2758e66cf11a6d900aa0062ce6c") << "asf";
        QTest::newRow("flv") << hex("464c5601050000000900") << "flv";
        QTest::newRow("mpeg ps") << hex("000001ba2100010001") << "mpeg_ps";
        QTest::newRow("realmedia") << hex("2e524d4600000012") << "realmedia";
        {
            // Transport stream packets are 188 bytes long and start with 0x47, so two sync bytes
            // are wanted, at 0 and 188. Cut to 188 bytes, the data ends at offset 187 and the
            // second one is gone.
            QByteArray ts(200, 'y');
            ts[0] = 0x47;
            ts[188] = 0x47;
            QTest::newRow("mpegts") << ts << "mpegts";
            QTest::newRow("mpegts of 188 bytes") << ts.left(188) << "unknown";
            // Here four extra bytes precede each packet, which makes the stride 192 and puts the
            // sync bytes at 4 and 196. Cut to 196 bytes, the second one is missing again.
            QByteArray m2ts(200, 'y');
            m2ts[4] = 0x47;
            m2ts[196] = 0x47;
            QTest::newRow("m2ts") << m2ts << "m2ts";
            QTest::newRow("m2ts of 196 bytes") << m2ts.left(196) << "unknown";
        }
        QTest::newRow("mpeg es") << hex("000001b314") + QByteArray(8, 'x') << "mpeg_es";
        QTest::newRow("ogg") << QByteArray("OggS") + QByteArray(8, '\0') << "ogg";
        QTest::newRow("mxf") << hex("060e2b34020501010d010201") << "mxf";
        QTest::newRow("dv") << hex("1f0700bff8787878") << "dv";
        QTest::newRow("id3") << QByteArray("ID3\x04") + QByteArray(6, '\0') << "id3";
        QTest::newRow("flac") << QByteArray("fLaC") + hex("00000022") << "flac";
        QTest::newRow("jpeg") << hex("ffd8ffe000104a46") << "image";
        QTest::newRow("png") << hex("89504e470d0a1a0a") << "image";
        QTest::newRow("gif") << QByteArray("GIF89a") + QByteArray(4, '\0') << "image";
        QTest::newRow("mpeg audio") << hex("fffb9000") << "mpeg_audio";
        // The shortest match: 0xff and the top three bits of 0xe0 are the eleven set bits of an
        // MPEG audio frame sync.
        QTest::newRow("mpeg audio 2 bytes") << hex("ffe0") << "mpeg_audio";
        QTest::newRow("zip") << hex("504b030414000000") << "archive";
        // The constructor stops at the zero byte, so this header is six bytes long, and six are
        // enough for the match.
        QTest::newRow("rar") << QByteArray("Rar!\x1a\x07\x00") << "archive";
        QTest::newRow("7z") << hex("377abcaf271c") << "archive";
        QTest::newRow("five bytes") << hex("0102030405") << "unknown";
        // The length is passed because the literal starts with zeros. An atom header takes eight
        // bytes, four of size and four of type, so seven cannot name one.
        QTest::newRow("seven bytes of an atom") << QByteArray("\0\0\0\x08mda", 7) << "unknown";
        // A size of 0x1000, or 4096, with only 12 bytes present: as with "ftyp", the type decides
        // and not the completeness.
        QTest::newRow("qt moov") << QByteArray("\0\0\x10\0moov\0\0\0\0", 12) << "qt_atom";
        QTest::newRow("qt wide") << QByteArray("\0\0\0\x08wide", 8) << "qt_atom";
        QTest::newRow("printable") << QByteArray("abcdefgh") << "unknown";
        QTest::newRow("empty") << QByteArray() << "unknown";
    }
    void headerKinds() {
        QFETCH(QByteArray, header);
        QFETCH(QString, kind);
        QCOMPARE(localHeaderKind(header), kind);
    }

    // The magic is the hex text of the leading bytes, and text gives away less of itself than
    // binary data: eight letters yield four bytes, ten binary bytes yield eight. Shorter input is
    // used whole.
    void magic_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("magic");
        QTest::newRow("five bytes") << hex("0102030405") << "0102030405";
        QTest::newRow("printable keeps four") << QByteArray("abcdefgh") << "61626364";
        QTest::newRow("binary keeps eight") << hex("00112233445566778899") << "0011223344556677";
        QTest::newRow("three printable") << QByteArray("abc") << "616263";
        QTest::newRow("mostly printable") << QByteArray("abc\x01") << "61626301";
    }
    void magic() {
        QFETCH(QByteArray, header);
        QFETCH(QString, magic);
        QCOMPARE(localFileMagic(header), magic);
    }

    // There are two ways to have no extension. "none" is a real answer for a name without a dot or
    // with nothing after it; no value at all means there is something after the dot that is not
    // reported.
    void rawExtensions_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");  // empty: none
        QTest::newRow("upper case") << "Movie.MKV" << "mkv";
        QTest::newRow("no dot") << "README" << "none";
        QTest::newRow("dot last") << "movie." << "none";
        QTest::newRow("hyphen") << "clip.mpeg-ts" << "";
        QTest::newRow("six letters") << "clip.abcdef" << "";
        // A pattern that ends in a plain "$" would accept this name, since "$" also matches before
        // a final line break.
        QTest::newRow("trailing line break") << "clip.mkv\n" << "";
        QTest::newRow("last of two") << "a.tar.gz" << "gz";
    }
    void rawExtensions() {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        // A missing value becomes a null string, which compares equal to the empty cell of the
        // row.
        QCOMPARE(localRawExtension(name).value_or(QString()), extension);
    }

    // Many rows come in pairs, a name that fits a kind and a near miss that must fall back to
    // plain. Literals in QString columns are read as UTF-8, so the file has to stay in that
    // encoding.
    void contentKinds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("camera") << "VID_20240101_123456.mp4" << "recording";
        QTest::newRow("gopro") << "GX010123.MP4" << "recording";
        QTest::newRow("dated") << "20240101_123456.mov" << "recording";
        QTest::newRow("screen recording") << "Screen Recording 2024.mov" << "recording";
        QTest::newRow("zoom") << "zoom_0.mp4" << "recording";
        QTest::newRow("anime") << "[Group] Show - 05 [1080p].mkv" << "anime_release";
        QTest::newRow("anime bracket number") << "[Subs] Title [12][BD].mkv" << "anime_release";
        // A leading group in brackets is not enough; the two rows above also carry an episode
        // number.
        QTest::newRow("group without evidence") << "[Group] Holiday.mkv" << "plain";
        QTest::newRow("video id") << "Talk [abcDEF12345].mp4" << "web_download";
        // Both this and the id above have 11 characters in brackets. This one is made of a
        // resolution and a codec tag, so it must not pass as an id.
        QTest::newRow("video id that is a tag") << "Talk [1080p-x264a].mp4" << "plain";
        QTest::newRow("downloader") << "y2mate.com - song.mp4" << "web_download";
        QTest::newRow("tiktok") << "tiktok_12345.mp4" << "web_download";
        QTest::newRow("episode") << "Show.S01E02.mkv" << "episode";
        QTest::newRow("x form") << "Show 1x02.mkv" << "episode";
        QTest::newRow("chinese episode") << "剧名 第12集.mp4" << "episode";
        QTest::newRow("korean episode") << "드라마 3화.mp4" << "episode";
        QTest::newRow("course") << "Lecture 3.mp4" << "course";
        QTest::newRow("chinese course") << "线性代数 第3讲.mp4" << "course";
        QTest::newRow("release code") << "ABC-123.mp4" << "release_code";
        QTest::newRow("lower code") << "abc-123.mp4" << "release_code";
        QTest::newRow("paid site") << "FC2-PPV-1234567.mp4" << "release_code";
        // The letters of a code must be all upper or all lower case. The next three rows have the
        // right shape too, but are ruled out by a resolution, a stop word and a year.
        QTest::newRow("mixed case code") << "AbC-123.mp4" << "plain";
        QTest::newRow("resolution code") << "MP-1080.mp4" << "plain";
        QTest::newRow("stop word code") << "DTS-1234.mp4" << "plain";
        QTest::newRow("year code") << "ABC-2019.mp4" << "plain";
        QTest::newRow("movie") << "Film.2019.1080p.mkv" << "movie_release";
        // The year needs support, such as the 1080p in the row above, to make a movie release.
        QTest::newRow("year alone") << "Film 2019.mkv" << "plain";
        QTest::newRow("plain") << "holiday.mp4" << "plain";
        QTest::newRow("empty") << "" << "unnamed";
        QTest::newRow("extension only") << ".mp4" << "unnamed";
        // The download suffix goes first, then the real extension, and "VID_1234" is left to be
        // judged.
        QTest::newRow("partial download") << "VID_1234.mp4.crdownload" << "recording";
        // Only the last path component counts; otherwise the folder would turn this into an
        // episode.
        QTest::newRow("in a folder") << "/Users/a/S01E02/holiday.mp4" << "plain";
    }
    void contentKinds() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QCOMPARE(localContentKind(name), kind);
    }

    void nameScripts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("script");
        // One kana beside three Han characters is enough, so kana is not decided by majority.
        QTest::newRow("kana") << "東京の夜.mp4" << "kana";
        QTest::newRow("hangul") << "서울.mp4" << "hangul";
        QTest::newRow("tags drop out") << "Film 1080p x264.mkv" << "latin";
        QTest::newRow("only tags") << "1080p.x264.mkv" << "none";
        QTest::newRow("digits") << "1234.mp4" << "none";
        // Marks and the length mark that kana share with Han by script
        // extensions are no kana: the script itself decides.
        QTest::newRow("Han with an ideographic full stop") << "电影。第一集.mp4"
                                                           << "han";
        QTest::newRow("Han with brackets, middle dot and length mark") << "「東京」・ー.mp4"
                                                                       << "han";
        // The length mark is a letter without a script of its own, which gives "other" and not the
        // "none" of names without letters.
        QTest::newRow("length marks alone") << "ーー.mp4"
                                            << "other";
        // Two against two goes to Han; in the next row one against two goes to Latin. The Latin
        // letters of the extension are not counted, or this row would not be a tie.
        QTest::newRow("han ties latin") << "中文ab.mp4" << "han";
        QTest::newRow("latin wins") << "中abc.mp4" << "latin";
        QTest::newRow("cyrillic") << "Фильм.mkv" << "cyrillic";
        QTest::newRow("arabic") << "فيلم.mp4" << "arabic";
        QTest::newRow("hebrew") << "סרט.mp4" << "hebrew";
        QTest::newRow("thai") << "หนัง.mp4" << "thai";
        QTest::newRow("devanagari") << "फ़िल्म.mp4" << "devanagari";
        QTest::newRow("greek") << "ταινία.mp4" << "other";
        QTest::newRow("empty") << "" << "none";
    }
    void nameScripts() {
        QFETCH(QString, name);
        QFETCH(QString, script);
        QCOMPARE(localNameScript(name), script);
    }

    void baseNamesAndContentFacts() {
        // Backslashes separate folders as well. ".part" and then ".mp4" are removed, while the
        // inner dot of the name stays.
        QCOMPARE(localFileBaseName("C:\\Videos\\clip.final.mp4.part"), QStringLiteral("clip.final"));
        // Blanks are trimmed at both ends after the extension is gone, so the one before ".mkv"
        // goes as well.
        QCOMPARE(localFileBaseName("  spaced name .mkv"), QStringLiteral("spaced name"));
        const QString longName = QString(200, QChar(0x4E2D)) + ".mp4";
        QCOMPARE(localFileBaseName(longName).size(), 128);
        // Code points, not UTF-16 units: a pair is never split.
        QString emoji;
        for (int i = 0; i < 130; ++i)
            emoji += QString::fromUcs4(U"\U0001F600", 1);
        // 130 emoji are cut to 128 code points of two units each, which makes 256.
        QCOMPARE(localFileBaseName(emoji).size(), 256);
        const Json expected = {{"contentKind", "episode"}, {"nameScript", "latin"}, {"contentRules", 1}};
        // Comparing the dumped text of ordered JSON makes the order of the keys part of the check,
        // as well as the number type of contentRules.
        QCOMPARE(localContentFacts("Show.S01E02.mkv").dump(), expected.dump());
        const Json unnamed = {{"contentKind", "unnamed"}, {"nameScript", "none"}, {"contentRules", 1}};
        QCOMPARE(localContentFacts(QString()).dump(), unnamed.dump());
    }

    void pathFacts() {
        QVERIFY(writeFile(path("one.bin"), "\x01"));
        QVERIFY(writeFile(path("empty.xyz"), {}));
        // One byte more than 2 MiB, to show that sizes are rounded up to 3.
        QVERIFY(writeFile(path("two-mib.mkv"), padded(hex("1a45dfa3"), 2 * 1048576 + 1)));
        QVERIFY(writeFile(path("text.weird-ext"), "abcdefghijkl"));

        Json f = facts(path("one.bin"), "other");
        // A single byte already counts as 1 MiB. The magic appears because the header kind is
        // unknown, and the extension because the container is "other".
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "unknown"},
                                 {"fileMagic", "01"}, {"fileExt", "bin"}})
                               .dump());
        f = facts(path("empty.xyz"), "other");
        // Only an empty file has size 0. There are no bytes to show, so the magic is left out
        // although the kind is unknown.
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}, {"sizeMiB", 0}, {"fileHeaderKind", "unknown"},
                                 {"fileExt", "xyz"}})
                               .dump());
        f = facts(path("two-mib.mkv"), "mkv");
        // A known header kind leaves out the magic, and a known container leaves out the
        // extension.
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}, {"sizeMiB", 3}, {"fileHeaderKind", "ebml"}}).dump());
        f = facts(path("text.weird-ext"), "other");
        // The hyphen makes the extension unreportable, so the key is missing rather than "none".
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}, {"sizeMiB", 1}, {"fileHeaderKind", "unknown"},
                                 {"fileMagic", "61626364"}})
                               .dump());
        f = facts(path("missing.mp4"), "mp4");
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}}).dump());
        f = facts(_dir.path(), "other");
        // A directory yields neither size nor header. The extension remains, since it comes from
        // the name and needs no reading.
        QCOMPARE(f.dump(), Json({{"fileOrigin", "path"}, {"fileExt", "none"}}).dump());
        // Nothing of the name or path is among the facts.
        QVERIFY(!QString::fromStdString(facts(path("one.bin"), "other").dump()).contains("one"));
    }

    // Real time and fake time are mixed here: the blocked open happens on a real thread, while the
    // limit runs on the fake clock and passes only when the test advances it.
    void fifoFactsComeBackWithinTheLimit() {
        const QString fifo = path("stalled.mkv");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        test::FakeClock clock;
        LocalMediaContext context;
        context.clock = &clock;
        auto w = std::make_shared<Watch>();
        // The task starts at once and runs to its first suspension, so the lines below execute
        // while the lookup is pending.
        QCoro::Task<> running = watch(localFailureFileFacts(fifo, "other", context), w);

        // Opening a FIFO without a writer blocks; the event loop goes on meanwhile.
        int ticks = 0;
        // Declared after the counter its handler refers to, so it is destroyed first and cannot
        // fire into a dead variable. If the open blocked this thread, the ticks would not come.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(5);
        QTRY_VERIFY(ticks >= 5);
        QVERIFY(!w->done);
        // Brackets the limit at exactly 5 s: still pending after 4999 ms, finished after one more.
        clock.advance(4999ms);
        QVERIFY(!w->done);
        clock.advance(1ms);
        QTRY_VERIFY(w->done);
        // The extension survives because it is taken from the name; size and header would have
        // needed the open.
        QCOMPARE(w->facts.dump(), Json({{"fileOrigin", "path"}, {"fileExt", "mkv"}}).dump());

        // Let the blocked open go, so its thread ends.
        int writer = -1;
        // A non-blocking open for writing fails as long as no reader has the FIFO open or is
        // opening it. The reader's thread may be late, so this retries for about a second.
        for (int i = 0; i < 100 && writer < 0; ++i) {
            writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer < 0)
                QTest::qWait(10);
        }
        if (writer >= 0)
            ::close(writer);
    }

    void contentSourceFacts() {
        test::FakeClock clock;
        auto channel = std::make_shared<ScriptedChannel>(clock);
        // Exactly 3 MiB, which must be reported as 3: rounding up adds nothing to a whole number.
        channel->data = padded(QByteArray("OggS"), 3 * 1048576);
        QVariantMap grant;
        grant.insert("grant", "held");
        grant.insert("provider", "downloads");
        channel->grantAnswer = grant;
        LocalMediaContext context{channel, &clock};
        // The fragment carries the display name in percent encoding. The extension "mov" expected
        // below can come only from there, as the address itself ends in a number.
        const QString source = QStringLiteral("content://docs/doc/42#ov-name=My%20Film.MOV");

        Json f = facts(source, "other", context);
        QCOMPARE(f.dump(), Json({{"fileOrigin", "content"}, {"fileGrant", "held"}, {"fileProvider", "downloads"},
                                 {"sizeMiB", 3}, {"fileHeaderKind", "ogg"}, {"fileExt", "mov"}})
                               .dump());
        // A single read is enough for the header, and the handle is closed after it.
        QCOMPARE(channel->calls, (QStringList{"grant", "openRead", "read", "closeRead"}));

        // Values outside the known lists are left out.
        grant.insert("grant", "forever");
        // A number where a text is expected, next to an unknown word for the grant: both keys must
        // vanish without costing the size or the header.
        grant.insert("provider", 3);
        channel->grantAnswer = grant;
        f = facts(source, "mov", context);
        QCOMPARE(f.dump(), Json({{"fileOrigin", "content"}, {"sizeMiB", 3}, {"fileHeaderKind", "ogg"}}).dump());

        // No handler on the host: only the origin.
        channel->implemented = false;
        f = facts(source, "mov", context);
        QCOMPARE(f.dump(), Json({{"fileOrigin", "content"}}).dump());
    }

    void contentLookupsAreBounded() {
        test::FakeClock clock;
        auto channel = std::make_shared<ScriptedChannel>(clock);
        channel->data = QByteArray("fLaC") + QByteArray(10, '\0');
        channel->grantHangs = true;
        channel->readHangs = true;
        auto w = std::make_shared<Watch>();
        LocalMediaContext context{channel, &clock};
        QCoro::Task<> running = watch(localFailureFileFacts("content://docs/doc/42", "mkv", context), w);
        // Gives the event loop real time to carry the lookup as far as it gets; no fake time
        // passes.
        QTest::qWait(20);
        QVERIFY(!w->done);
        clock.advance(4999ms);
        QVERIFY(!w->done);
        clock.advance(1ms);
        QTRY_VERIFY(w->done);
        // The size came before the read stalled; the grant gave up at 2 s.
        QCOMPARE(w->facts.dump(), Json({{"fileOrigin", "content"}, {"sizeMiB", 1}}).dump());
        // The host answers at last: the calls given up on end with it.
        clock.advance(1h);
        // Handles pending events, so the resumed calls can finish before the clock and channel
        // they use are destroyed.
        QTest::qWait(0);
    }

    void ffmpegHeaderKinds_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        // One second of generated sound is enough for most containers; the DV and MXF rows use a
        // 720x576 picture at 25 frames per second instead.
        const QStringList sine{"-f", "lavfi", "-i", "sine=d=1"};
        const QStringList pal{"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1"};
        QTest::newRow("mkv") << sine << "a.mkv" << "ebml";
        QTest::newRow("mp4") << sine << "a.mp4" << "isobmff";
        QTest::newRow("avi") << sine << "a.avi" << "avi";
        QTest::newRow("mpegts") << sine + QStringList{"-f", "mpegts"} << "a.ts" << "mpegts";
        QTest::newRow("m2ts") << sine + QStringList{"-f", "mpegts", "-mpegts_m2ts_mode", "1"} << "a.m2ts" << "m2ts";
        QTest::newRow("flv") << sine << "a.flv" << "flv";
        QTest::newRow("ogg") << sine << "a.ogg" << "ogg";
        QTest::newRow("wav") << sine << "a.wav" << "riff_wave";
        QTest::newRow("mp3 with id3") << sine << "a.mp3" << "id3";
        // Without the ID3v2 tag the file starts with an audio frame, which tests the frame sync
        // instead of the tag.
        QTest::newRow("mp3 without id3") << sine + QStringList{"-id3v2_version", "0"} << "b.mp3" << "mpeg_audio";
        QTest::newRow("flac") << sine << "a.flac" << "flac";
        QTest::newRow("mpeg-ps") << sine + QStringList{"-f", "mpeg"} << "a.mpg" << "mpeg_ps";
        QTest::newRow("asf") << sine << "a.asf" << "asf";
        QTest::newRow("mxf") << pal + QStringList{"-c:v", "mpeg2video", "-f", "mxf"} << "a.mxf" << "mxf";
        QTest::newRow("dv") << pal + QStringList{"-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-f", "dv"} << "a.dv"
                            << "dv";
    }
    void ffmpegHeaderKinds() {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed");
        QFETCH(QStringList, args);
        QFETCH(QString, file);
        QFETCH(QString, kind);
        QProcess p;
        // The row's options stand before the output path because ffmpeg applies options to the
        // file that follows them. "-nostdin" keeps it from waiting for input, and "-y" from asking
        // about an existing file.
        p.start("ffmpeg", QStringList{"-hide_banner", "-v", "error", "-nostdin", "-y"} + args + QStringList{path(file)});
        QVERIFY(p.waitForFinished(60'000) && p.exitCode() == 0);
        // Asked for as "other" so that the extension is among the facts in each row.
        const Json f = facts(path(file), "other");
        // The default makes a missing key fail as an ordinary mismatch with the expected kind
        // instead of an exception.
        QCOMPARE(QString::fromStdString(f.value("fileHeaderKind", "")), kind);
        QVERIFY(f.contains("sizeMiB"));
        // Takes what follows the first dot: for "a.m2ts" the dot is at 1, so the text from 2 on is
        // "m2ts".
        QCOMPARE(QString::fromStdString(f.value("fileExt", "")), file.mid(file.indexOf('.') + 1));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the definition.
OV_TEST_MAIN(TestLocalFileFacts)
#include "test_local_file_facts.moc"
