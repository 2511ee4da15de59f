// A window's PCM laid out at fixed offsets, and its encoding on a background
// worker, read back by the real decoder.

#include "app/extraction/opus_upload.h"
#include "ov_opus/libopus_frame_encoder.h"
#include "ov_protocol/window_grid.h"
#include "ov_protocol/window_pcm.h"
#include "tests/opus/ogg_check.h"
#include "tests/opus/scripted_opus_library.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>

using namespace orvelle;
using namespace orvelle::test;

namespace {

// A negative count is treated as zero, so a row can never ask for a huge vector through the cast
// to `std::size_t`.
std::vector<std::int16_t> filled(int count, std::int16_t value) {
    return std::vector<std::int16_t>(std::size_t(std::max(count, 0)), value);
}

// The index of the first sample in [from, to) that differs from `value`, or -1.
qsizetype firstOther(const std::vector<std::int16_t>& pcm, qsizetype from, qsizetype to, std::int16_t value) {
    // An empty range (`from >= to`) gives -1, which is how rows with no lead-in or no tail pass.
    // Indexing is unchecked, so `to` must not exceed the vector's size.
    for (qsizetype i = from; i < to; ++i)
        if (pcm[std::size_t(i)] != value)
            return i;
    return -1;
}

// The error that `task` completes with. The catch sits inside a coroutine:
// a blocking wait on a task that throws would never return.
template <typename E>
QCoro::Task<QString> errorOf(QCoro::Task<WindowUpload> task) {
    // Handlers are tried in order, so an `E` yields its bare message and any other standard
    // exception gets the "other: " prefix. A failure with the right text but the wrong type
    // therefore still fails the caller's comparison, and a task that succeeds reads "no error".
    try {
        co_await std::move(task);
    } catch (const E& e) {
        co_return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        co_return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    co_return QStringLiteral("no error");
}

// Drives the event loop until `errorOf` has turned the outcome into a string. `E` cannot be
// deduced from the task, so each caller names the exception type it expects.
template <typename E>
QString thrownBy(QCoro::Task<WindowUpload> task) {
    return QCoro::waitFor(errorOf<E>(std::move(task)));
}

}  // namespace

// Qt Test runs each private slot as a test; a slot ending in `_data` fills the rows for the slot
// it is named after. PCM here is 16 kHz mono, 320 samples to a 20-ms frame, and decoded audio is
// 48 kHz, three times as many samples.
class TestWindowUpload : public QObject {
    Q_OBJECT
private slots:
    // The rows follow from 30-s windows with 7 s of lead-in and 2 s of tail: at 16000 samples a
    // second that is 480000, 112000 and 32000. Window 1 covers 30 to 60 s, so it starts at 30 - 7
    // = 23 and ends at 60 + 2 = 62.
    void assembly_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("leadGiven");
        QTest::addColumn<int>("mainGiven");
        QTest::addColumn<int>("tailGiven");
        QTest::addColumn<int>("leadSlot");
        QTest::addColumn<int>("mainPlanned");
        QTest::addColumn<int>("tailPlaced");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        // index duration | lead main tail given | slot main tail laid out | start end
        QTest::newRow("first window") << 0 << 100.0 << 0 << 480000 << 32000 << 0 << 480000 << 32000 << 0.0 << 32.0;
        QTest::newRow("first window ignores a lead-in")
            << 0 << 100.0 << 5000 << 480000 << 32000 << 0 << 480000 << 32000 << 0.0 << 32.0;
        QTest::newRow("middle window")
            << 1 << 100.0 << 112000 << 480000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("short lead-in")
            << 1 << 100.0 << 100000 << 480000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("no lead-in captured")
            << 1 << 100.0 << 0 << 480000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("long lead-in is cut")
            << 1 << 100.0 << 130000 << 480000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("main a second short")
            << 1 << 100.0 << 112000 << 464000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("surplus main is dropped")
            << 1 << 100.0 << 112000 << 500000 << 32000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        // A short tail is not padded, unlike the lead-in and the main part: the window just ends
        // sooner. Here 10000 / 16000 = 0.625 s, so the end is 60.625.
        QTest::newRow("short tail")
            << 1 << 100.0 << 112000 << 480000 << 10000 << 112000 << 480000 << 10000 << 23.0 << 60.625;
        QTest::newRow("long tail is cut")
            << 1 << 100.0 << 112000 << 480000 << 40000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        // The media ends 1 s after the main part, so only 16000 of the 32000 tail samples given
        // are laid out.
        QTest::newRow("tail clamped to the media")
            << 1 << 61.0 << 112000 << 480000 << 32000 << 112000 << 480000 << 16000 << 23.0 << 61.0;
        // Window 3 starts its main part at 90 s and the media ends at 100, which plans 10 s or
        // 160000 samples and leaves no room for a tail, though one is given.
        QTest::newRow("last window has no tail")
            << 3 << 100.0 << 112000 << 160000 << 32000 << 112000 << 160000 << 0 << 83.0 << 100.0;
        QTest::newRow("short last window")
            << 1 << 45.0 << 112000 << 240000 << 32000 << 112000 << 240000 << 0 << 23.0 << 45.0;
        QTest::newRow("media shorter than a window")
            << 0 << 12.5 << 0 << 200000 << 16000 << 0 << 200000 << 0 << 0.0 << 12.5;
        QTest::newRow("short media, capture fell short")
            << 0 << 12.5 << 0 << 150000 << 0 << 0 << 200000 << 0 << 0.0 << 12.5;
        QTest::newRow("sub-second media") << 0 << 0.4 << 0 << 6400 << 0 << 0 << 6400 << 0 << 0.0 << 0.4;
        // Window 2 is still laid out in full, 7 s and 30 s of silence from 53 to 90 s. Only the
        // tail, whose length follows what was captured, is absent.
        QTest::newRow("nothing captured") << 2 << 100.0 << 0 << 0 << 0 << 112000 << 480000 << 0 << 53.0 << 90.0;
    }
    void assembly() {
        QFETCH(int, index);
        QFETCH(double, duration);
        QFETCH(int, leadGiven);
        QFETCH(int, mainGiven);
        QFETCH(int, tailGiven);
        QFETCH(int, leadSlot);
        QFETCH(int, mainPlanned);
        QFETCH(int, tailPlaced);
        QFETCH(double, start);
        QFETCH(double, end);
        const WindowAudioPlan plan = planWindowAudio(index, duration);
        // Lead-in, main and tail are filled with 1, 2 and 3, and silence is 0, so any sample in
        // the result tells which piece it came from.
        const auto lead = filled(leadGiven, 1);
        const auto main = filled(mainGiven, 2);
        const auto tail = filled(tailGiven, 3);
        const WindowPcm pcm = assembleWindowPcm(plan, lead, main, tail);
        const auto& s = pcm.pcm();

        // The size is compared first because a failed QCOMPARE leaves the test, and the range
        // checks further down index up to this size.
        QCOMPARE(qsizetype(s.size()), qsizetype(leadSlot + mainPlanned + tailPlaced));
        QCOMPARE(pcm.start(), start);
        QCOMPARE(pcm.end(), end);
        // Each piece sits at its planned offset; what was not captured is silent.
        const int leadLaid = std::min(leadGiven, leadSlot);
        // A piece fills its slot from the front and silence takes the rest. With 464000 main
        // samples given for 480000 planned, and a lead slot of 112000, the 2s run from 112000 to
        // 576000 and zeros from there to 592000.
        const int mainLaid = std::min(mainGiven, mainPlanned);
        QCOMPARE(firstOther(s, 0, leadLaid, 1), -1);
        QCOMPARE(firstOther(s, leadLaid, leadSlot, 0), -1);
        QCOMPARE(firstOther(s, leadSlot, leadSlot + mainLaid, 2), -1);
        QCOMPARE(firstOther(s, leadSlot + mainLaid, leadSlot + mainPlanned, 0), -1);
        QCOMPARE(firstOther(s, leadSlot + mainPlanned, qsizetype(s.size()), 3), -1);
    }

    void uploadCarriesTheAudioRange() {
        // The tail given below lasts 1 s, not the planned 2, so the upload has to end at 61 rather
        // than 62. The three pieces make 112000 + 480000 + 16000 = 608000 samples.
        const WindowAudioPlan plan = planWindowAudio(1, 100);
        const auto lead = chirp(16000, 7, 300, 600, 0.3);
        const auto main = chirp(16000, 30, 300, 3000, 0.5);
        const auto tail = chirp(16000, 1, 500, 800, 0.3);
        const WindowPcm pcm = assembleWindowPcm(plan, lead, main, tail);

        const WindowUpload upload = QCoro::waitFor(encodeOpusUpload(pcm));
        QCOMPARE(upload.contentType, QStringLiteral("audio/ogg"));
        QCOMPARE(upload.start, 23.0);
        QCOMPARE(upload.end, 61.0);
        // The decoded total has to be exactly three times the input, 1824000 samples, so encoder
        // delay and the padding of the last frame must not show up as extra audio.
        const DecodedOpus decoded = decodeOggOpus(upload.bytes);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.pcmTotal, 3 * qint64(pcm.pcm().size()));
        // The window's audio begins exactly 7 s into the decoded file.
        auto expected = std::vector<std::int16_t>(std::size_t(7 * 48000), 0);
        const auto main48 = chirp(48000, 30, 300, 3000, 0.5);
        expected.insert(expected.end(), main48.begin(), main48.end());
        // The compared stretch runs from 384000 to 408000, one second into the main part. It lies
        // wholly past the 336000 zeros in `expected`, so the lead-in, which is silent there but
        // not in the upload, has no bearing on the result.
        const Alignment a = align(expected, decoded.pcm, 7 * 48000 + 48000, 7 * 48000 + 72000, 480);
        QVERIFY2(alignedToTheSample(a.lag), qPrintable(QString::number(a.lag)));
        // Opus is lossy, so the decoded samples are held to a high correlation with the source
        // rather than to equality.
        QVERIFY(a.correlation > 0.9);

        // The same encoding done in place gives the same bytes.
        LibopusFrameEncoder encoder(*NativeLibrary::process());
        const WindowUpload direct = pcm.toOggOpus(encoder);
        encoder.destroy();
        QCOMPARE(direct.bytes, upload.bytes);
        QCOMPARE(direct.contentType, upload.contentType);
    }

    void emptyPcmGivesOneSilentFrame() {
        const WindowUpload upload = QCoro::waitFor(encodeOpusUpload(WindowPcm({}, 12.0, 12.0)));
        QString error;
        const auto pages = parseOggPages(upload.bytes, &error);
        // An Ogg Opus file opens with two header pages, so the third is the first with audio. The
        // count is checked before `pages[2]` is read.
        QVERIFY2(pages.size() == 3, qPrintable(error));
        QCOMPARE(pages[2].packets.size(), std::size_t(1));
        // Header type 4 is Ogg's end-of-stream flag alone: the only audio page is also the last.
        // Its one packet is there for the file to be well formed, yet the decoded length stays 0.
        QCOMPARE(pages[2].headerType, 4);
        const DecodedOpus decoded = decodeOggOpus(upload.bytes);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.pcmTotal, 0);
        QCOMPARE(upload.start, 12.0);
        QCOMPARE(upload.end, 12.0);
    }

    void concurrentCallsAreIndependent() {
        const WindowPcm a(chirp(16000, 3, 300, 3000, 0.5), 0, 3);
        const WindowPcm b(chirp(16000, 5, 2000, 400, 0.5), 53, 58);
        // Both tasks are created before either is waited for, so the second request is made while
        // the first may still be running. Different lengths, sweeps and start times would show up
        // any mixing of the two.
        QCoro::Task<WindowUpload> first = encodeOpusUpload(a);
        QCoro::Task<WindowUpload> second = encodeOpusUpload(b);
        const WindowUpload ua = QCoro::waitFor(std::move(first));
        const WindowUpload ub = QCoro::waitFor(std::move(second));
        QCOMPARE(ua.start, 0.0);
        QCOMPARE(ub.start, 53.0);
        QCOMPARE(ub.end, 58.0);
        QCOMPARE(decodeOggOpus(ua.bytes).pcmTotal, 3 * 48000);
        QCOMPARE(decodeOggOpus(ub.bytes).pcmTotal, 5 * 48000);
    }

    // The `encoders` column is the number of encoders successfully created, which must also be the
    // number destroyed. Only the first row gets as far as having one; the other two fail before
    // there is anything to release.
    void failuresReleaseTheEncoder_data() {
        QTest::addColumn<int>("createError");
        QTest::addColumn<int>("encodeResult");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("encoders");
        QTest::newRow("encode fails") << 0 << -3 << "" << "opus_encode failed: -3" << 1;
        QTest::newRow("create fails") << -1 << 0 << "" << "opus_encoder_create failed: -1" << 0;
        QTest::newRow("libopus missing") << 0 << 0 << "opus_encoder_create"
                                         << "undefined symbol: opus_encoder_create" << 0;
    }
    void failuresReleaseTheEncoder() {
        QFETCH(int, createError);
        QFETCH(int, encodeResult);
        QFETCH(QString, missing);
        QFETCH(QString, message);
        QFETCH(int, encoders);
        // The script's fields are filled by position: the create error comes first, the encode
        // result fifth and the name of the missing symbol last. The counters are static, so the
        // exact numbers expected below need counting to start at zero for each row.
        auto library = std::make_shared<ScriptedOpusLibrary>(
            OpusScript{createError, false, 0, 0, encodeResult, missing.toStdString()});
        const WindowPcm pcm(chirp(16000, 1, 300, 3000, 0.5), 0, 1);
        // A missing symbol has its own exception type, while create and encode errors share
        // `EncoderStateError`.
        const QString what = missing.isEmpty()
                                 ? thrownBy<EncoderStateError>(encodeOpusUpload(pcm, library))
                                 : thrownBy<NativeSymbolError>(encodeOpusUpload(pcm, library));
        QCOMPARE(what, message);
        QCOMPARE(ScriptedOpusLibrary::creates(), encoders);
        QCOMPARE(ScriptedOpusLibrary::destroys(), encoders);
    }

    // The upload made while the capture runs is the upload made afterwards,
    // byte for byte, whatever the capture's final samples turn out to be.
    void streamedUploadMatchesBatch_data() {
        QTest::addColumn<int>("captured");   // samples the capture wrote
        QTest::addColumn<int>("chunk");      // handed on this many at a time; 0: none
        QTest::addColumn<int>("front");      // final PCM: > 0 drops this many, < 0 puts silence first
        QTest::addColumn<int>("extra");      // final PCM: > 0 pads with silence, < 0 cuts the end
        QTest::addColumn<int>("restartAt");  // another capture's samples first, then a restart; -1 none
        QTest::addColumn<bool>("kept");      // the frames encoded ahead are used
        // 52800 samples are exactly 165 frames, and 52817 are 165 frames with 17 samples over.
        // Frames encoded ahead are kept only if the final PCM still begins with all the samples
        // they were made from.
        QTest::newRow("as written, small chunks") << 52800 << 1000 << 0 << 0 << -1 << true;
        QTest::newRow("as written, one chunk") << 52800 << 52800 << 0 << 0 << -1 << true;
        QTest::newRow("chunks across frames") << 52817 << 317 << 0 << 0 << -1 << true;
        QTest::newRow("padded at the end") << 52800 << 4096 << 0 << 6400 << -1 << true;
        // The cut leaves 52807 samples, still past the last whole frame's end at 52800, so no
        // streamed frame is touched.
        QTest::newRow("cut after the last whole frame") << 52817 << 4096 << 0 << -10 << -1 << true;
        // The cut leaves 52700 samples, which ends inside the frame from 52480 to 52800. That
        // frame was already encoded with sound where the final PCM needs padding.
        QTest::newRow("cut inside a streamed frame") << 52800 << 4096 << 0 << -100 << -1 << false;
        QTest::newRow("cut before streamed frames") << 52800 << 4096 << 0 << -20000 << -1 << false;
        // Dropping 160 samples moves the rest by half a frame, so no streamed frame lines up with
        // the final PCM any more.
        QTest::newRow("early audio dropped") << 52800 << 4096 << 160 << 0 << -1 << false;
        QTest::newRow("silence put first") << 52800 << 4096 << -80 << 0 << -1 << false;
        QTest::newRow("capture restarted") << 52800 << 4096 << 0 << 0 << 20000 << true;
        QTest::newRow("less than a frame") << 200 << 200 << 0 << 0 << -1 << true;
        QTest::newRow("nothing handed on") << 52800 << 0 << 0 << 0 << -1 << true;
        QTest::newRow("empty window") << 0 << 0 << 0 << 0 << -1 << true;
    }
    void streamedUploadMatchesBatch() {
        QFETCH(int, captured);
        QFETCH(int, chunk);
        QFETCH(int, front);
        QFETCH(int, extra);
        QFETCH(int, restartAt);
        QFETCH(bool, kept);
        const std::vector<std::int16_t> written = chirp(16000, captured / 16000.0, 300, 3000, 0.5);
        // The sample count went through seconds and back (52817 / 16000.0), so this makes sure
        // rounding has not lost a sample on which the frame arithmetic depends.
        QCOMPARE(int(written.size()), captured);
        std::vector<std::int16_t> final = written;
        if (front > 0)
            final.erase(final.begin(), final.begin() + front);
        else
            final.insert(final.begin(), std::size_t(-front), 0);
        // A zero in `front` or `extra` takes the else branch and changes nothing.
        if (extra > 0)
            final.insert(final.end(), std::size_t(extra), 0);
        else
            final.resize(final.size() - std::size_t(-extra));
        const WindowPcm pcm(final, 4.0, 4.0 + final.size() / 16000.0);

        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{});
        {
            OpusUploadStream stream(library);
            if (restartAt >= 0) {
                const std::vector<std::int16_t> other = chirp(16000, restartAt / 16000.0, 2000, 400, 0.5);
                stream.append(other);
                // Of the 20000 samples, 62 whole frames are encoded and 160 samples stay pending.
                // Waiting for them makes certain that the restart meets a stream which already has
                // an encoder, as the count at the end assumes.
                QTRY_COMPARE(stream.framesAhead(), std::int64_t(other.size() / 320));
            }
            // `chunk > 0` also keeps the loop from running forever on a step of 0. The restart
            // flag goes with the first chunk only; repeated later, it would discard this capture's
            // own earlier samples.
            for (int from = 0; chunk > 0 && from < captured; from += chunk)
                stream.append(std::span(written).subspan(from, std::min(chunk, captured - from)),
                              restartAt >= 0 && from == 0);
            // Every whole frame written is encoded before the capture ends.
            QTRY_COMPARE(stream.framesAhead(), std::int64_t(chunk > 0 ? captured / 320 : 0));
            const WindowUpload streamed = QCoro::waitFor(stream.finish(pcm));
            // The batch upload is made without the scripted library, so its encoder stays out of
            // the counts checked below.
            const WindowUpload batch = QCoro::waitFor(encodeOpusUpload(pcm));
            QCOMPARE(streamed.bytes, batch.bytes);
            QCOMPARE(streamed.contentType, batch.contentType);
            QCOMPARE(streamed.start, batch.start);
            QCOMPARE(streamed.end, batch.end);
        }
        // Frames made ahead and then found not to be the window's cost a
        // second encoder; every encoder is released.
        const int ahead = chunk > 0 && captured >= 320 ? 1 : 0;
        const int restarted = restartAt >= 0 ? 1 : 0;
        // Even with nothing encoded ahead, finishing needs one encoder, hence `max(ahead, 1)`. A
        // cut inside a streamed frame gives 0 + 1 + 1 = 2, and the restarted capture 1 + 1 = 2.
        QCOMPARE(ScriptedOpusLibrary::creates(), restarted + (kept ? std::max(ahead, 1) : ahead + 1));
        QCOMPARE(ScriptedOpusLibrary::destroys(), ScriptedOpusLibrary::creates());
    }

    // A capture begun before its caller asked hands its stream over midway:
    // the caller's stream then holds what was handed in and encoded so far,
    // takes the rest, and gives the batch upload byte for byte.
    void adoptedStreamGivesTheSameUpload_data() {
        // 16517 samples are 51 whole frames and 197 samples over, so that row hands over a partly
        // filled frame, which the caller's stream has to complete with the first 123 samples it is
        // given.
        QTest::addColumn<int>("handedOverAt");  // samples appended before the hand-over
        QTest::newRow("before any sample") << 0;
        QTest::newRow("inside a frame") << 16517;
        QTest::newRow("after the capture") << 52800;
    }
    void adoptedStreamGivesTheSameUpload() {
        QFETCH(int, handedOverAt);
        const std::vector<std::int16_t> written = chirp(16000, 3.3, 300, 3000, 0.5);
        const WindowPcm pcm(written, 0.0, written.size() / 16000.0);
        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{});
        {
            OpusUploadStream earlier(library);
            OpusUploadStream caller(library);
            // The flag that begins a capture goes with its very first samples, so it is set here
            // or, if nothing was appended before the hand-over, on the caller's append.
            if (handedOverAt > 0)
                earlier.append(std::span(written).first(std::size_t(handedOverAt)), true);
            QTRY_COMPARE(earlier.framesAhead(), std::int64_t(handedOverAt / 320));
            caller.adopt(earlier);
            // Compared at once, without waiting: `adopt` must leave the earlier stream empty by
            // the time it returns.
            QCOMPARE(earlier.framesAhead(), std::int64_t(0));
            if (std::size_t(handedOverAt) < written.size())
                caller.append(std::span(written).subspan(std::size_t(handedOverAt)), handedOverAt == 0);
            // The count includes the adopted frames: 51 from before the hand-over and 114 after it
            // make 165.
            QTRY_COMPARE(caller.framesAhead(), std::int64_t(written.size() / 320));
            const WindowUpload streamed = QCoro::waitFor(caller.finish(pcm));
            const WindowUpload batch = QCoro::waitFor(encodeOpusUpload(pcm));
            QCOMPARE(streamed.bytes, batch.bytes);
        }
        // The stream's one encoder went over with it and was released.
        QCOMPARE(ScriptedOpusLibrary::creates(), 1);
        QTRY_COMPARE(ScriptedOpusLibrary::destroys(), ScriptedOpusLibrary::creates());
    }

    void abandonedStreamReleasesItsEncoder() {
        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{});
        {
            OpusUploadStream stream(library);
            stream.append(chirp(16000, 2, 300, 3000, 0.5));
            // 2 s are 32000 samples, or 100 frames. Waiting for them proves that an encoder exists
            // before the stream is dropped without `finish`.
            QTRY_COMPARE(stream.framesAhead(), std::int64_t(100));
        }
        // The release may come a little after the stream's destructor returns, so it is waited
        // for.
        QTRY_COMPARE(ScriptedOpusLibrary::destroys(), 1);
        QCOMPARE(ScriptedOpusLibrary::creates(), 1);
    }

    void streamedEncoderErrorIsReportedAtTheEnd() {
        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{0, false, 0, 0, -3, {}});
        const WindowPcm pcm(chirp(16000, 1, 300, 3000, 0.5), 0, 1);
        OpusUploadStream stream(library);
        stream.append(pcm.pcm());
        // `append` reports nothing about the failed encoding. The stream holds the error until
        // `finish`, whose task throws it with the same type and text as a batch upload would.
        QCOMPARE(thrownBy<EncoderStateError>(stream.finish(pcm)), QStringLiteral("opus_encode failed: -3"));
        QTRY_COMPARE(ScriptedOpusLibrary::destroys(), ScriptedOpusLibrary::creates());
    }

    void encodesOffTheCallersThread() {
        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{});
        const WindowUpload upload = QCoro::waitFor(encodeOpusUpload(WindowPcm(filled(3200, 0), 0, 0.2), library));
        QVERIFY(!upload.bytes.isEmpty());
        // Without this check a thread that was never recorded would pass the next line, since null
        // also differs from the current thread.
        QVERIFY(ScriptedOpusLibrary::createThread() != nullptr);
        QVERIFY(ScriptedOpusLibrary::createThread() != QThread::currentThread());
        // Compared without waiting: the encoder has to be released before the upload's task
        // completes.
        QCOMPARE(ScriptedOpusLibrary::destroys(), 1);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated moc code has to be included after
// its definition.
OV_TEST_MAIN(TestWindowUpload)
#include "test_window_upload.moc"
