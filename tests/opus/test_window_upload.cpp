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

std::vector<std::int16_t> filled(int count, std::int16_t value) {
    return std::vector<std::int16_t>(std::size_t(std::max(count, 0)), value);
}

// The index of the first sample in [from, to) that differs from `value`, or -1.
qsizetype firstOther(const std::vector<std::int16_t>& pcm, qsizetype from, qsizetype to, std::int16_t value) {
    for (qsizetype i = from; i < to; ++i)
        if (pcm[std::size_t(i)] != value)
            return i;
    return -1;
}

// The error that `task` completes with. The catch sits inside a coroutine:
// a blocking wait on a task that throws would never return.
template <typename E>
QCoro::Task<QString> errorOf(QCoro::Task<WindowUpload> task) {
    try {
        co_await std::move(task);
    } catch (const E& e) {
        co_return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        co_return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    co_return QStringLiteral("no error");
}

template <typename E>
QString thrownBy(QCoro::Task<WindowUpload> task) {
    return QCoro::waitFor(errorOf<E>(std::move(task)));
}

}  // namespace

class TestWindowUpload : public QObject {
    Q_OBJECT
private slots:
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
        QTest::newRow("short tail")
            << 1 << 100.0 << 112000 << 480000 << 10000 << 112000 << 480000 << 10000 << 23.0 << 60.625;
        QTest::newRow("long tail is cut")
            << 1 << 100.0 << 112000 << 480000 << 40000 << 112000 << 480000 << 32000 << 23.0 << 62.0;
        QTest::newRow("tail clamped to the media")
            << 1 << 61.0 << 112000 << 480000 << 32000 << 112000 << 480000 << 16000 << 23.0 << 61.0;
        QTest::newRow("last window has no tail")
            << 3 << 100.0 << 112000 << 160000 << 32000 << 112000 << 160000 << 0 << 83.0 << 100.0;
        QTest::newRow("short last window")
            << 1 << 45.0 << 112000 << 240000 << 32000 << 112000 << 240000 << 0 << 23.0 << 45.0;
        QTest::newRow("media shorter than a window")
            << 0 << 12.5 << 0 << 200000 << 16000 << 0 << 200000 << 0 << 0.0 << 12.5;
        QTest::newRow("short media, capture fell short")
            << 0 << 12.5 << 0 << 150000 << 0 << 0 << 200000 << 0 << 0.0 << 12.5;
        QTest::newRow("sub-second media") << 0 << 0.4 << 0 << 6400 << 0 << 0 << 6400 << 0 << 0.0 << 0.4;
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
        const auto lead = filled(leadGiven, 1);
        const auto main = filled(mainGiven, 2);
        const auto tail = filled(tailGiven, 3);
        const WindowPcm pcm = assembleWindowPcm(plan, lead, main, tail);
        const auto& s = pcm.pcm();

        QCOMPARE(qsizetype(s.size()), qsizetype(leadSlot + mainPlanned + tailPlaced));
        QCOMPARE(pcm.start(), start);
        QCOMPARE(pcm.end(), end);
        // Each piece sits at its planned offset; what was not captured is silent.
        const int leadLaid = std::min(leadGiven, leadSlot);
        const int mainLaid = std::min(mainGiven, mainPlanned);
        QCOMPARE(firstOther(s, 0, leadLaid, 1), -1);
        QCOMPARE(firstOther(s, leadLaid, leadSlot, 0), -1);
        QCOMPARE(firstOther(s, leadSlot, leadSlot + mainLaid, 2), -1);
        QCOMPARE(firstOther(s, leadSlot + mainLaid, leadSlot + mainPlanned, 0), -1);
        QCOMPARE(firstOther(s, leadSlot + mainPlanned, qsizetype(s.size()), 3), -1);
    }

    void uploadCarriesTheAudioRange() {
        const WindowAudioPlan plan = planWindowAudio(1, 100);
        const auto lead = chirp(16000, 7, 300, 600, 0.3);
        const auto main = chirp(16000, 30, 300, 3000, 0.5);
        const auto tail = chirp(16000, 1, 500, 800, 0.3);
        const WindowPcm pcm = assembleWindowPcm(plan, lead, main, tail);

        const WindowUpload upload = QCoro::waitFor(encodeOpusUpload(pcm));
        QCOMPARE(upload.contentType, QStringLiteral("audio/ogg"));
        QCOMPARE(upload.start, 23.0);
        QCOMPARE(upload.end, 61.0);
        const DecodedOpus decoded = decodeOggOpus(upload.bytes);
        QVERIFY2(decoded.error.isEmpty(), qPrintable(decoded.error));
        QCOMPARE(decoded.pcmTotal, 3 * qint64(pcm.pcm().size()));
        // The window's audio begins exactly 7 s into the decoded file.
        auto expected = std::vector<std::int16_t>(std::size_t(7 * 48000), 0);
        const auto main48 = chirp(48000, 30, 300, 3000, 0.5);
        expected.insert(expected.end(), main48.begin(), main48.end());
        const Alignment a = align(expected, decoded.pcm, 7 * 48000 + 48000, 7 * 48000 + 72000, 480);
        QVERIFY2(alignedToTheSample(a.lag), qPrintable(QString::number(a.lag)));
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
        QVERIFY2(pages.size() == 3, qPrintable(error));
        QCOMPARE(pages[2].packets.size(), std::size_t(1));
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
        auto library = std::make_shared<ScriptedOpusLibrary>(
            OpusScript{createError, false, 0, 0, encodeResult, missing.toStdString()});
        const WindowPcm pcm(chirp(16000, 1, 300, 3000, 0.5), 0, 1);
        const QString what = missing.isEmpty()
                                 ? thrownBy<EncoderStateError>(encodeOpusUpload(pcm, library))
                                 : thrownBy<NativeSymbolError>(encodeOpusUpload(pcm, library));
        QCOMPARE(what, message);
        QCOMPARE(ScriptedOpusLibrary::creates(), encoders);
        QCOMPARE(ScriptedOpusLibrary::destroys(), encoders);
    }

    void encodesOffTheCallersThread() {
        auto library = std::make_shared<ScriptedOpusLibrary>(OpusScript{});
        const WindowUpload upload = QCoro::waitFor(encodeOpusUpload(WindowPcm(filled(3200, 0), 0, 0.2), library));
        QVERIFY(!upload.bytes.isEmpty());
        QVERIFY(ScriptedOpusLibrary::createThread() != nullptr);
        QVERIFY(ScriptedOpusLibrary::createThread() != QThread::currentThread());
        QCOMPARE(ScriptedOpusLibrary::destroys(), 1);
    }
};

OV_TEST_MAIN(TestWindowUpload)
#include "test_window_upload.moc"
