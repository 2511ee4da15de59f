// The libopus frame encoder and the Ogg Opus writer, checked against an
// independent page parser and the real opusfile decoder.

#include "ov_opus/libopus_frame_encoder.h"
#include "ov_opus/native_library.h"
#include "ov_protocol/ogg_opus_writer.h"
#include "app/core/base/value_errors.h"
#include "tests/opus/ogg_check.h"
#include "tests/opus/scripted_opus_library.h"
#include "tests/support/test_main.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <functional>
#include <optional>

using namespace orvelle;
using namespace orvelle::test;

namespace {

// In samples that is 40 + 64. At 48 kHz it becomes 3 * 104 = 312, the pre-skip expected throughout
// these tests.
constexpr int kLookahead = 104;  // libopus at 16 kHz: 2.5 ms plus 4 ms of delay compensation

// Each packet needs a closing value below 255, even when that value is 0: 300 gives 255, 45; 255
// gives 255, 0; an empty packet gives a single 0.
std::vector<int> expectedLacing(const std::vector<int>& packetSizes) {
    std::vector<int> out;
    for (int n : packetSizes) {
        for (int i = 0; i < n / 255; ++i)
            out.push_back(255);
        out.push_back(n % 255);
    }
    return out;
}

// Runs `f` and answers the message of the exception of type E that it
// throws, or nothing when it throws nothing or something else.
template <typename E>
std::optional<QString> thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

// Checks what every stream we write must satisfy; returns the audio packet count.
int checkStreamStructure(const std::vector<OggPage>& pages, qint64 sampleCount, int lookahead) {
    // The QtTest macros leave the enclosing function with a bare return, which a function
    // returning int cannot hold, so they sit in a lambda. A failed check ends only the lambda; the
    // failure is recorded and the packet count below still runs.
    [&] {
        QVERIFY(pages.size() >= 3);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const OggPage& p = pages[i];
            QCOMPARE(p.version, 0);
            QCOMPARE(p.serial, 0x4F760001u);
            QCOMPARE(p.sequence, quint32(i));
            QCOMPARE(p.storedCrc, p.computedCrc);
            QVERIFY(p.lacing.size() <= 255);
            QVERIFY(!p.lastPacketContinues);
            // 2 marks the beginning of the stream and 4 its end. The continuation bit, 1, must not
            // appear, because no packet may run over a page boundary.
            const int type = i == 0 ? 2 : i + 1 == pages.size() ? 4 : 0;
            QCOMPARE(p.headerType, type);
        }
        QCOMPARE(pages[0].packets.size(), std::size_t(1));
        QCOMPARE(pages[0].granule, 0);
        QCOMPARE(pages[1].packets.size(), std::size_t(1));
        QCOMPARE(pages[1].granule, 0);
    }();
    int packets = 0;
    for (std::size_t i = 2; i < pages.size(); ++i) {
        packets += int(pages[i].packets.size());
        // Granules count 48 kHz samples, 960 for each 20 ms packet. The last page instead states
        // where the real audio ends, which makes the decoder cut the padding: 16000 samples take
        // 51 packets, or 48960, but the final granule is 312 + 48000 = 48312.
        const qint64 granule =
            i + 1 == pages.size() ? 3LL * lookahead + 3 * sampleCount : qint64(packets) * 960;
        if (pages[i].granule != granule) {
            qWarning() << "page" << i << "granule" << pages[i].granule << "expected" << granule;
            // No caller expects a negative count, so the comparison there fails as well.
            return -1;
        }
    }
    return packets;
}

QByteArray encodeWithProcessOpus(const std::vector<std::int16_t>& samples) {
    LibopusFrameEncoder encoder(*NativeLibrary::process());
    QByteArray bytes = encodeOggOpus(samples, encoder);
    encoder.destroy();
    return bytes;
}

}  // namespace

// Goes from the parts to the whole: symbol lookup and the frame encoder, then checksum, headers
// and lacing, then complete streams read by the page parser, opusfile and ffmpeg. QtTest runs the
// private slots as tests, and a slot ending in _data supplies the rows for the slot it is named
// after.
class TestOpus : public QObject {
    Q_OBJECT
private slots:
    // The host loads App with local scope, which keeps App's dependencies out
    // of the global symbol scope; the process lookup must still find them.
    void processLookupReachesLocallyLoadedLibraries() {
        const auto process = NativeLibrary::process();
        QVERIFY(process->lookup("opus_encode") != nullptr);
        QCOMPARE(thrown<NativeSymbolError>([&] { process->lookup("ov_no_such_symbol"); })
                     .value_or(QString())
                     .contains(QStringLiteral("ov_no_such_symbol")),
                 true);

        // A library that nothing here links, opened the way the host opens App.
        void* handle = dlopen("libespeak-ng.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!handle)
            QSKIP("libespeak-ng is not installed");
        const char* symbol = "espeak_ng_InitializePath";
        // Shows that the symbol is absent from the global scope. Without this, the lookup below
        // could succeed by an ordinary global search and would prove nothing about locally loaded
        // libraries.
        QCOMPARE(dlsym(RTLD_DEFAULT, symbol), nullptr);
        QCOMPARE(process->lookup(symbol), dlsym(handle, symbol));
        dlclose(handle);
    }

    void frameEncoder() {
        LibopusFrameEncoder encoder(*NativeLibrary::process());
        QCOMPARE(encoder.lookaheadSamples(), kLookahead);

        // A frame is exactly 320 samples, 20 ms at 16 kHz. The sizes sit at empty, one short, one
        // over and two whole frames, so a multiple of the frame is refused too.
        for (int size : {0, 319, 321, 640}) {
            const std::vector<std::int16_t> frame(std::size_t(size), 0);
            const auto message = thrown<ArgumentError>([&] { encoder.encodeFrame(frame); });
            QVERIFY2(message && message->contains(QStringLiteral("(frame): must be 320 samples")),
                     qPrintable(QString::number(size)));
        }

        const std::vector<std::int16_t> silence(320, 0);
        const std::vector<std::int16_t> tone = chirp(16000, 0.02, 440, 880, 0.5);
        const QByteArray first = encoder.encodeFrame(tone);
        // Built from pointer and size to force a deep copy. A plain QByteArray copy would share
        // its data with `first`, and would change along with it if the second encode overwrote
        // that memory.
        const QByteArray firstCopy(first.constData(), first.size());
        const QByteArray second = encoder.encodeFrame(silence);
        QVERIFY(!first.isEmpty());
        QVERIFY(!second.isEmpty());
        QVERIFY(first.size() <= 4000);
        QCOMPARE(first, firstCopy);  // the reused packet buffer is not shared with results
        QVERIFY(first.constData() != second.constData());

        encoder.destroy();
        QVERIFY(encoder.destroyed());
        // After destroy the encoder must refuse with its own exception instead of passing a
        // released handle to libopus.
        QCOMPARE(thrown<EncoderStateError>([&] { encoder.encodeFrame(silence); }),
                 std::optional<QString>(QStringLiteral("encoder destroyed")));
        encoder.destroy();  // harmless
    }

    // Every failing construction leaves no native encoder behind.
    void constructionFailures_data() {
        QTest::addColumn<int>("createError");
        QTest::addColumn<bool>("createReturnsEncoder");
        QTest::addColumn<int>("setBitrate");
        QTest::addColumn<int>("getLookahead");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("creates");
        // The last column is the number of native encoders created, and the test expects the same
        // number destroyed.
        QTest::newRow("create fails") << -1 << false << 0 << 0 << "" << "opus_encoder_create failed: -1" << 0;
        // The one row where an error arrives together with an encoder. The constructor has to
        // release it although creation counts as failed, hence 1 and not 0.
        QTest::newRow("create errs with encoder")
            << -7 << true << 0 << 0 << "" << "opus_encoder_create failed: -7" << 1;
        QTest::newRow("bit rate refused") << 0 << false << -1 << 0 << "" << "OPUS_SET_BITRATE failed: -1" << 1;
        QTest::newRow("look-ahead refused")
            << 0 << false << 0 << -5 << "" << "OPUS_GET_LOOKAHEAD failed: -5" << 1;
        QTest::newRow("no create") << 0 << false << 0 << 0 << "opus_encoder_create"
                                   << "undefined symbol: opus_encoder_create" << 0;
        // Zero creations here and in the ctl row mean that these functions must be looked up
        // before the encoder is created. Otherwise an encoder could exist with no function at hand
        // to destroy it.
        QTest::newRow("no destroy") << 0 << false << 0 << 0 << "opus_encoder_destroy"
                                    << "undefined symbol: opus_encoder_destroy" << 0;
        QTest::newRow("no ctl") << 0 << false << 0 << 0 << "opus_encoder_ctl"
                                << "undefined symbol: opus_encoder_ctl" << 0;
    }
    void constructionFailures() {
        QFETCH(int, createError);
        QFETCH(bool, createReturnsEncoder);
        QFETCH(int, setBitrate);
        QFETCH(int, getLookahead);
        QFETCH(QString, missing);
        QFETCH(QString, message);
        QFETCH(int, creates);
        // The script is filled by position, so the order must follow the fields of OpusScript. The
        // 0 is encodeResult, since encoding is never reached here.
        ScriptedOpusLibrary library(OpusScript{createError, createReturnsEncoder, setBitrate, getLookahead, 0,
                                               missing.toStdString()});
        QString what;
        try {
            LibopusFrameEncoder encoder(library);
            QFAIL("construction succeeded");
        } catch (const EncoderStateError& e) {
            // The two kinds of failure must keep their own exception types: a refused libopus call
            // gives EncoderStateError, an absent function NativeSymbolError.
            QVERIFY(missing.isEmpty());
            what = QString::fromUtf8(e.what());
        } catch (const NativeSymbolError& e) {
            QVERIFY(!missing.isEmpty());
            what = QString::fromUtf8(e.what());
        }
        QCOMPARE(what, message);
        QCOMPARE(ScriptedOpusLibrary::creates(), creates);
        // Creations equal to destructions is the actual leak check. It runs after the try block,
        // when a partly built encoder has already been unwound.
        QCOMPARE(ScriptedOpusLibrary::destroys(), creates);
    }

    void encodeFailureAbortsTheFile() {
        ScriptedOpusLibrary library(OpusScript{0, false, 0, 0, -3, {}});
        {
            LibopusFrameEncoder encoder(library);
            const std::vector<std::int16_t> samples(16000, 100);
            // The assignment happens only if encodeOggOpus returns, so the old content shows that
            // a failed packet ends the whole file with an exception and no partial stream comes
            // back.
            QByteArray out = "untouched";
            const auto message = thrown<EncoderStateError>([&] { out = encodeOggOpus(samples, encoder); });
            QCOMPARE(message, std::optional<QString>(QStringLiteral("opus_encode failed: -3")));
            QCOMPARE(out, QByteArray("untouched"));
            // Destroyed twice by hand and once more by the destructor at the closing brace. The
            // inner scope makes the destructor run before the counters are read.
            encoder.destroy();
            encoder.destroy();
        }  // the destructor after destroy releases nothing twice
        QCOMPARE(ScriptedOpusLibrary::creates(), 1);
        QCOMPARE(ScriptedOpusLibrary::destroys(), 1);
    }

    void checksum() {
        // The customary check string pins polynomial, bit order and zero start value to a fixed
        // result, so that the two implementations cannot merely agree on the same mistake.
        QCOMPARE(oggCrc32("123456789", 9), 0x89A1897Fu);
        QCOMPARE(oggCrc32("", 0), 0u);
        QByteArray noise(4096, Qt::Uninitialized);
        // The fixed seed gives the same bytes on every run, which keeps a failure repeatable.
        QRandomGenerator rng(7);
        for (char& c : noise)
            c = char(rng.bounded(256));
        QCOMPARE(oggCrc32(noise.constData(), noise.size()), bitwiseOggCrc(noise.constData(), noise.size()));
    }

    void headerPackets() {
        const QByteArray head = opusHeadPacket(312);
        // The argument can be found in the hex as 3801, which is 0x0138 = 312 with the low byte
        // first.
        QCOMPARE(head.toHex(), QByteArray("4f7075734865616401013801803e0000000000"));
        const QByteArray tags = opusTagsPacket();
        // 16 is the 8-byte magic, a 4-byte vendor length and a 4-byte comment count; 11 is the
        // vendor text.
        QCOMPARE(tags.size(), 16 + 11);
        // The explicit length is needed because the literal holds zero bytes, at which a C string
        // would end.
        QCOMPARE(tags.left(12), QByteArray("OpusTags\x0b\0\0\0", 12));
        QCOMPARE(tags.mid(12, 11), QByteArray("orvelle-app"));
        QCOMPARE(tags.right(4), QByteArray(4, '\0'));
    }

    void lacing_data() {
        QTest::addColumn<std::vector<int>>("sizes");
        // The sizes surround the multiples of 255, where a closing 0 is needed. The last row mixes
        // them on one page: 80, 255, 3 and 4000 take 1 + 2 + 1 + 16 = 20 lacing values.
        QTest::newRow("empty packet") << std::vector<int>{0};
        QTest::newRow("254") << std::vector<int>{254};
        QTest::newRow("255") << std::vector<int>{255};
        QTest::newRow("300") << std::vector<int>{300};
        QTest::newRow("510") << std::vector<int>{510};
        QTest::newRow("several") << std::vector<int>{80, 255, 3, 4000};
    }
    void lacing() {
        QFETCH(std::vector<int>, sizes);
        std::vector<QByteArray> packets;
        for (int n : sizes)
            packets.push_back(QByteArray(n, char(n & 0x7F)));
        OggPageWriter writer;
        // The flags say not first and last, which is why the header type below is 4.
        writer.page(packets, 4242, false, true);
        const QByteArray bytes = writer.takeBytes();
        QString error;
        const auto pages = parseOggPages(bytes, &error);
        QVERIFY2(pages.size() == 1, qPrintable(error));
        QCOMPARE(pages[0].lacing, expectedLacing(sizes));
        QCOMPARE(pages[0].packets, packets);
        QCOMPARE(pages[0].granule, 4242);
        QCOMPARE(pages[0].headerType, 4);
        QCOMPARE(pages[0].storedCrc, pages[0].computedCrc);
        // The stream serial 0x4F760001, stored low byte first.
        QCOMPARE(bytes.mid(14, 4).toHex(), QByteArray("0100764f"));
        // Taking the bytes empties the writer, so a second call must not deliver the page again.
        QVERIFY(writer.takeBytes().isEmpty());
    }

    void checksumCoversEveryByte() {
        const QByteArray bytes = encodeWithProcessOpus(chirp(16000, 0.5, 300, 3000, 0.5));
        QString error;
        const auto pages = parseOggPages(bytes, &error);
        QVERIFY2(!pages.empty(), qPrintable(error));
        for (const OggPage& p : pages) {
            // Samples the first byte, the header type, the segment count, the middle and the last
            // byte, so both header and body are touched.
            for (qsizetype at : {qsizetype(0), qsizetype(5), qsizetype(26), p.size / 2, p.size - 1}) {
                // The checksum field is zeroed before the sum is taken, so a change there could
                // not be noticed. The middle of a small page can land in it: the head page has 27
                // + 1 + 19 = 47 bytes, and 47 / 2 is 23.
                if (at >= 22 && at < 26)
                    continue;
                QByteArray page = bytes.mid(p.offset, p.size);
                // Flips a single bit, which a CRC is certain to detect, so the inequality cannot
                // fail by chance.
                page[at] = char(page[at] ^ 0x10);
                page[22] = page[23] = page[24] = page[25] = 0;
                QVERIFY(oggCrc32(page.constData(), page.size()) != p.storedCrc);
            }
        }
    }

    void streamStructure_data() {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("frames");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("one sample") << 1 << 1;
        // The frames must cover the samples plus the look-ahead of 104, or the end of the audio
        // would stay inside the encoder. 216 + 104 fills exactly one frame of 320, and one sample
        // more needs a second. Likewise 16000 + 104 over 320 is 50.3, so 51.
        QTest::newRow("frame minus look-ahead") << 216 << 1;
        QTest::newRow("one past") << 217 << 2;
        QTest::newRow("one second") << 16000 << 51;
        QTest::newRow("39 s window") << 624000 << 1951;
    }
    void streamStructure() {
        QFETCH(int, samples);
        QFETCH(int, frames);
        // The chirp rounds seconds times rate, which gives back exactly `samples`, including 0.
        const QByteArray bytes = encodeWithProcessOpus(chirp(16000, samples / 16000.0, 200, 4000, 0.4));
        QString error;
        const auto pages = parseOggPages(bytes, &error);
        QVERIFY2(!pages.empty(), qPrintable(error));
        QCOMPARE(pages[0].packets[0], opusHeadPacket(3 * kLookahead));
        QCOMPARE(pages[1].packets[0], opusTagsPacket());
        QCOMPARE(checkStreamStructure(pages, samples, kLookahead), frames);
        QCOMPARE(pages.back().granule, 3 * kLookahead + 3 * qint64(samples));
        if (samples == 0)
            QCOMPARE(pages.back().granule, 312);
    }

    // Packets that take two lacing values each: 127 fit a page.
    void pagesSplitAtWholePackets() {
        const std::vector<QByteArray> packets(300, QByteArray(300, 'x'));
        // Chosen so that the end is trimmed: the last granule is 312 + 3 * 95891 = 287985, 15 less
        // than the 288000 of 300 full packets.
        const qint64 samples = 300 * 320 - kLookahead - 5;
        const QByteArray bytes = oggOpusFromPackets(packets, kLookahead, samples);
        QString error;
        const auto pages = parseOggPages(bytes, &error);
        QVERIFY2(pages.size() == 5, qPrintable(error));
        // A page holds at most 255 lacing values. 127 packets use 254, and the free one stays
        // unused because half a packet may not go there. The 300 packets thus split into 127, 127
        // and 46, after the two header pages.
        QCOMPARE(pages[2].packets.size(), std::size_t(127));
        QCOMPARE(pages[3].packets.size(), std::size_t(127));
        QCOMPARE(pages[4].packets.size(), std::size_t(46));
        QCOMPARE(checkStreamStructure(pages, samples, kLookahead), 300);
        QCOMPARE(pages[2].granule, 127 * 960);
        QCOMPARE(pages[3].granule, 254 * 960);
    }

    void preSkipMustFitItsField() {
        const std::vector<QByteArray> packets(1, QByteArray(10, 'x'));
        // The pre-skip is three times the look-ahead and has 16 bits in the head packet: 90000
        // does not fit, while 3 * 21845 = 65535 on the next line is the largest value that does.
        QVERIFY(thrown<std::out_of_range>([&] { oggOpusFromPackets(packets, 30000, 0); }));
        QVERIFY(!thrown<std::out_of_range>([&] { oggOpusFromPackets(packets, 21845, 0); }));
    }

    // opusfile reads back exactly the samples we gave, aligned to the sample.
    void realDecoderReadsItBack_data() {
        QTest::addColumn<int>("samples");
        QTest::newRow("empty") << 0;
        QTest::newRow("one sample") << 1;
        QTest::newRow("one frame") << 320;
        // Not a multiple of 320, so the last frame is padded and the padding must not reach the
        // decoded output.
        QTest::newRow("odd length") << 16001;
        QTest::newRow("37 s") << 592000;
    }
    void realDecoderReadsItBack() {
        QFETCH(int, samples);
        const double seconds = samples / 16000.0;
        const QByteArray bytes = encodeWithProcessOpus(chirp(16000, seconds, 300, 3000, 0.5));
        const DecodedOpus decoded = decodeOggOpus(bytes);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.channels, 1);
        QCOMPARE(decoded.inputRate, 16000u);
        QCOMPARE(decoded.preSkip, 3 * kLookahead);
        QCOMPARE(decoded.pcmTotal, 3 * qint64(samples));
        // Counts what was really decoded, whereas pcmTotal is derived from granule positions. Both
        // must agree with the input, down to no samples at all for empty audio.
        QCOMPARE(qint64(decoded.pcm.size()), 3 * qint64(samples));
        // Shorter rows cannot hold the comparison window of 24000 samples. For 16001 samples at 16
        // kHz, `expected` has 48003, and the window runs from 12000 to 36000, inside the vector as
        // align requires.
        if (samples >= 16000) {
            const auto expected = chirp(48000, seconds, 300, 3000, 0.5);
            const qsizetype n = qsizetype(expected.size());
            // Searches 480 samples, or 10 ms, either way, far wider than the accepted lag, so a
            // wrong pre-skip is reported with its measured shift.
            const Alignment a = align(expected, decoded.pcm, n / 4, n / 4 + 24000, 480);
            QVERIFY2(alignedToTheSample(a.lag), qPrintable(QString::number(a.lag)));
            QVERIFY2(a.correlation > 0.9, qPrintable(QString::number(a.correlation)));
        }
    }

    void realDecoderReadsSpeech() {
        const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (espeak.isEmpty() || ffmpeg.isEmpty())
            QSKIP("espeak-ng and ffmpeg are needed for speech");
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("speech.wav"));
        QCOMPARE(QProcess::execute(espeak, {QStringLiteral("-w"), wav,
                                            QStringLiteral("The window of audio is read back by a real decoder.")}),
                 0);
        // Converts the same recording to mono at the wanted rate: 16 kHz feeds the encoder and 48
        // kHz is the reference for the decoder. The bytes are copied straight into 16-bit samples,
        // which relies on a little-endian host.
        auto readPcm = [&](int rate) {
            QProcess p;
            p.start(ffmpeg, {"-v", "error", "-i", wav, "-ac", "1", "-ar", QString::number(rate), "-f", "s16le", "-"});
            p.waitForFinished(30000);
            const QByteArray raw = p.readAllStandardOutput();
            std::vector<std::int16_t> s(std::size_t(raw.size() / 2));
            std::memcpy(s.data(), raw.constData(), s.size() * 2);
            return s;
        };
        const auto speech16 = readPcm(16000);
        const auto speech48 = readPcm(48000);
        QVERIFY(speech16.size() > 16000);

        const DecodedOpus decoded = decodeOggOpus(encodeWithProcessOpus(speech16));
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(qint64(decoded.pcm.size()), 3 * qint64(speech16.size()));
        // The 48 kHz reference is resampled separately and need not be exactly three times as
        // long, so the comparison stops at the shorter of the two.
        const Alignment a = align(speech48, decoded.pcm, 0, qsizetype(std::min(speech48.size(), decoded.pcm.size())), 480);
        QVERIFY2(alignedToTheSample(a.lag), qPrintable(QString::number(a.lag)));
        QVERIFY2(a.correlation > 0.8, qPrintable(QString::number(a.correlation)));
    }

    void ffmpegReadsTheFile() {
        const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
        if (ffprobe.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffprobe and ffmpeg are not installed");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("window.ogg"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(encodeWithProcessOpus(chirp(16000, 2.5, 300, 3000, 0.5)));  // 40000 samples
        // Closing flushes buffered data to disk before another process opens the file.
        file.close();
        QProcess p;
        p.start(ffprobe, {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QJsonObject root = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        const QJsonObject stream = root.value("streams").toArray().at(0).toObject();
        QCOMPARE(stream.value("codec_name").toString(), QStringLiteral("opus"));
        QCOMPARE(stream.value("channels").toInt(), 1);
        QCOMPARE(root.value("format").toObject().value("format_name").toString(), QStringLiteral("ogg"));
        // ffprobe reports the last granule position, pre-skip included.
        QCOMPARE(stream.value("duration_ts").toInteger(), 312 + 3 * 40000);

        // ffmpeg's own decoder drops the pre-skip and the end padding too.
        QProcess decode;
        decode.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                     {"-v", "error", "-i", path, "-f", "s16le", "-ar", "48000", "-"});
        QVERIFY(decode.waitForFinished(30000));
        QCOMPARE(decode.exitCode(), 0);
        // Two bytes for each of 120000 samples. A pre-skip left in would add 312 * 2 = 624 bytes.
        QCOMPARE(decode.readAllStandardOutput().size(), 2 * 3 * 40000);
    }
};

OV_TEST_MAIN(TestOpus)
#include "test_opus.moc"
