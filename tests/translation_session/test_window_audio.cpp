// The capture span of a window (lead-in, window, tail, slack and end margin),
// the failure codes of a failed capture and the wire names of window phases.

#include "app/extraction/audio_extraction_errors.h"
#include "app/translation/translation_session.h"
#include "tests/support/test_main.h"

#include <stdexcept>
#include <variant>

using namespace orvelle;

// Calls three pure helpers directly, with no session, player or clock, so a failure here points at
// the arithmetic or a name table. The span cases come from a data table that Qt feeds row by row
// to the slot of the same name.
class TestWindowAudio : public QObject {
    Q_OBJECT

private slots:
    void captureSpan_data() {
        QTest::addColumn<qint64>("window");
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<bool>("widened");
        // Window 0 has no room for a lead-in; 30 s + 2 s tail + 0.25 s slack = 32.25.
        QTest::newRow("first window, tail and slack") << qint64(0) << 120.0 << 0.0 << 32.25 << true;
        // Starts 7 s before 90; the end stops 0.25 s short of the media's 100 s.
        QTest::newRow("last window, no tail") << qint64(3) << 100.0 << 83.0 << 99.75 << false;
        // Uncut it would end at 62.25; the margin gives 61.25, still past 60, so it stays widened.
        QTest::newRow("cut by the end margin, still past the window") << qint64(1) << 61.5 << 23.0 << 61.25 << true;
        // Subtracting 0.25 would give a negative end, so the media's own end is kept.
        QTest::newRow("too short for the margin") << qint64(0) << 0.2 << 0.0 << 0.2 << false;
    }
    void captureSpan() {
        QFETCH(qint64, window);
        QFETCH(double, duration);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(bool, widened);
        const auto span = extractSpanFor(window, RuntimePolicy(), duration);
        QCOMPARE(std::holds_alternative<WindowExtractSpan>(span), widened);
        // Both alternatives carry start and end, so one generic visitor flattens either for
        // comparison.
        const AudioSpan plain = std::visit([](const auto& v) { return AudioSpan{v.start, v.end}; }, span);
        QCOMPARE(plain.start, start);
        QCOMPARE(plain.end, end);
    }

    void failureCodes() {
        QCOMPARE(extractionFailureCode(AudioExtractionException(QStringLiteral("drain timeout")), false),
                 QStringLiteral("audio_timeout"));
        QCOMPARE(extractionFailureCode(AudioExtractionException(QStringLiteral("drain timeout")), true),
                 QStringLiteral("audio_timeout"));
        // The session's view reports this case as "audio_ended"; this code goes to the attempt
        // report.
        QCOMPARE(extractionFailureCode(AudioExtractionEnded(42), false), QStringLiteral("audio_decode_failed"));
        QCOMPARE(extractionFailureCode(AudioExtractionFatal(), true), QStringLiteral("audio_source_unavailable"));
    }

    void phaseNames() {
        QCOMPARE(windowPhaseName(WindowPhase::noSpeech), QStringLiteral("no_speech"));
        // Only a phase of two words tells the two spellings apart.
        QCOMPARE(windowPhaseEnumName(WindowPhase::noSpeech), QStringLiteral("noSpeech"));
        QCOMPARE(windowPhaseName(WindowPhase::extracting), QStringLiteral("extracting"));
        QCOMPARE(windowPhaseName(WindowPhase::failed), QStringLiteral("failed"));
    }
};

OV_TEST_MAIN(TestWindowAudio)
#include "test_window_audio.moc"
