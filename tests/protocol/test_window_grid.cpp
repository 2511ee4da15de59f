// The 30-second window grid: counts, boundaries, position lookup and the
// audio plan (lead-in, tail) of a window.

#include "app/core/base/value_errors.h"
#include "ov_protocol/window_grid.h"
#include "tests/support/test_main.h"

#include <QSet>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace orvelle;

namespace {
// Infinity and NaN need their own rows because plain range checks can miss them: NaN < 0 and NaN >
// limit are both false. The tables feed both values in as a duration and as a position.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

namespace orvelle {
// Readable failure output for QCOMPARE.
char* toString(const AudioSpan& span) { return qstrdup(qPrintable(span.toString())); }
// QtTest finds these overloads through the namespace of the argument type and frees the returned
// text with delete[], so the text has to come from qstrdup, which allocates with new[].
char* toString(const WindowRange& range) { return qstrdup(qPrintable(range.toString())); }
}  // namespace orvelle

// QtTest moves table values around by meta type. The macro has to stand at global scope, outside
// any namespace, which is why it names the types in full.
Q_DECLARE_METATYPE(orvelle::AudioSpan)
Q_DECLARE_METATYPE(std::optional<orvelle::AudioSpan>)

class TestWindowGrid : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs a slot ending in _data before its partner and then calls the partner once per
    // row. The rows pin this rule: one window per full 30 seconds, one more when the rest is at
    // least a second, and one window for media shorter than 30 seconds. An unusable duration
    // counts 0 and does not throw.
    void windowCount_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("count");
        // The casts matter: a bare 0 would stream as int, and QtTest refuses a value whose type
        // differs from the type of its column.
        QTest::newRow("zero") << 0.0 << qint64(0);
        QTest::newRow("negative") << -5.0 << qint64(0);
        QTest::newRow("nan") << kNaN << qint64(0);
        QTest::newRow("infinity") << kInf << qint64(0);
        QTest::newRow("too long") << 2e15 << qint64(0);
        // 1e15 seconds hold 33333333333333 full windows with 10 seconds left over, and that rest
        // earns the last window.
        QTest::newRow("largest accepted") << 1e15 << qint64(33333333333334);
        QTest::newRow("0.4") << 0.4 << qint64(1);
        QTest::newRow("29.9") << 29.9 << qint64(1);
        QTest::newRow("30") << 30.0 << qint64(1);
        // The rest is 0.999 seconds here, just too short for a window of its own; at 31 it is
        // exactly 1 second and the count goes to 2.
        QTest::newRow("30.999") << 30.999 << qint64(1);
        QTest::newRow("31") << 31.0 << qint64(2);
        QTest::newRow("60") << 60.0 << qint64(2);
        QTest::newRow("60.5 rest has no window") << 60.5 << qint64(2);
        QTest::newRow("61") << 61.0 << qint64(3);
        QTest::newRow("100") << 100.0 << qint64(4);
    }
    void windowCount() {
        QFETCH(double, duration);
        QFETCH(qint64, count);
        QCOMPARE(windowCountForDuration(duration), count);
    }

    void windowRanges_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<double>("end");
        QTest::newRow("short media") << 0.4 << qint64(0) << qint64(0) << 0.4;
        // Index 2 starts at 2 * 30 = 60. A full window would end at 90, but the end is cut to the
        // duration, 61.
        QTest::newRow("61 last") << 61.0 << qint64(2) << qint64(60) << 61.0;
        QTest::newRow("45 first") << 45.0 << qint64(0) << qint64(0) << 30.0;
        QTest::newRow("45 last") << 45.0 << qint64(1) << qint64(30) << 45.0;
        // A cut end is rounded to whole milliseconds: 45.0006 gives 45.001, and 45.0004 in the
        // next row gives 45.
        QTest::newRow("ms rounding up") << 45.0006 << qint64(1) << qint64(30) << 45.001;
        QTest::newRow("ms rounding down") << 45.0004 << qint64(1) << qint64(30) << 45.0;
        QTest::newRow("100 last") << 100.0 << qint64(3) << qint64(90) << 100.0;
        // The last half second gets no window, so the last index is 1 and its end stays at 60
        // instead of stretching to 60.5.
        QTest::newRow("60.5 last is full") << 60.5 << qint64(1) << qint64(30) << 60.0;
    }
    void windowRanges() {
        QFETCH(double, duration);
        QFETCH(qint64, index);
        QFETCH(qint64, start);
        QFETCH(double, end);
        const WindowRange range = windowRange(index, duration);
        QCOMPARE(range.index, index);
        QCOMPARE(range.rangeStart, start);
        QCOMPARE(range.rangeEnd, end);
    }

    void unusableDurationFails_data() {
        QTest::addColumn<double>("duration");
        QTest::newRow("zero") << 0.0;
        QTest::newRow("negative") << -5.0;
        QTest::newRow("nan") << kNaN;
        QTest::newRow("infinity") << kInf;
        QTest::newRow("too long") << 2e15;
    }
    void unusableDurationFails() {
        QFETCH(double, duration);
        // The unary plus turns each lambda into a plain function pointer. Two lambdas have two
        // different types, and the braced list could not deduce one element type from them.
        for (auto call : {+[](double d) { windowRange(0, d); },
                          +[](double d) { planWindowAudio(0, d); }}) {
            try {
                call(duration);
                QFAIL("expected a duration error");
            } catch (const ArgumentError& e) {
                QCOMPARE(e.name(), QStringLiteral("duration"));
                QCOMPARE(e.message(), QStringLiteral("must be finite and > 0"));
                const double carried = e.value().toDouble();
                // NaN is unequal even to itself, so the value carried by the error is tested with
                // isnan here.
                if (std::isnan(duration)) QVERIFY(std::isnan(carried));
                else QCOMPARE(carried, duration);
            }
        }
        // The position lookup takes the same bad durations without throwing and answers 0,
        // although the grid then has no window 0 to ask windowRange for.
        QCOMPARE(windowIndexAt(10, duration), qint64(0));
    }

    void indexOutsideGridFails_data() {
        QTest::addColumn<qint64>("index");
        QTest::newRow("-1") << qint64(-1);
        QTest::newRow("4") << qint64(4);
        // Thirty times this index overflows a qint64, so the index has to be refused before it is
        // turned into a start second.
        QTest::newRow("huge") << std::numeric_limits<qint64>::max();
    }
    // 100 seconds make four windows, so the error must name 0 to 3 as the accepted range next to
    // the refused index. Planning the audio has to refuse the same indexes.
    void indexOutsideGridFails() {
        QFETCH(qint64, index);
        try {
            windowRange(index, 100);
            QFAIL("expected an index error");
        } catch (const IndexRangeError& e) {
            QCOMPARE(e.name(), QStringLiteral("index"));
            QCOMPARE(e.index(), index);
            QCOMPARE(e.first(), qint64(0));
            QCOMPARE(e.last(), qint64(3));
        }
        QVERIFY_THROWS_EXCEPTION(IndexRangeError, planWindowAudio(index, 100));
    }

    void windowAtPosition_data() {
        QTest::addColumn<double>("position");
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("index");
        // Windows are half-open: second 30 is outside [0, 30) and opens window 1.
        QTest::newRow("boundary belongs to next") << 30.0 << 100.0 << qint64(1);
        QTest::newRow("just before boundary") << 29.999 << 100.0 << qint64(0);
        QTest::newRow("beyond end clamps") << 500.0 << 100.0 << qint64(3);
        QTest::newRow("zero") << 0.0 << 100.0 << qint64(0);
        QTest::newRow("negative") << -3.0 << 100.0 << qint64(0);
        QTest::newRow("nan") << kNaN << 100.0 << qint64(0);
        QTest::newRow("infinity") << kInf << 100.0 << qint64(3);
        // 60.4 / 30 points at index 2, but a duration of 60.5 has only two windows, so the lookup
        // clamps to 1.
        QTest::newRow("uncovered rest") << 60.4 << 60.5 << qint64(1);
        // The quotient is far beyond the qint64 range, where converting a double is undefined, so
        // clamping has to come before the conversion.
        QTest::newRow("huge position") << 1e300 << 100.0 << qint64(3);
        QTest::newRow("no windows") << 10.0 << kNaN << qint64(0);
    }
    void windowAtPosition() {
        QFETCH(double, position);
        QFETCH(double, duration);
        QFETCH(qint64, index);
        QCOMPARE(windowIndexAt(position, duration), index);
    }

    // The lead-in is the 7 seconds before the window and the tail the 2 seconds after it. Window 0
    // has no lead-in, and the last window has no tail.
    void audioPlans_data() {
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<AudioSpan>("main");
        QTest::addColumn<std::optional<AudioSpan>>("leadIn");
        QTest::addColumn<std::optional<AudioSpan>>("tail");
        const std::optional<AudioSpan> none;
        QTest::newRow("short media") << 0.4 << qint64(0) << AudioSpan{0, 0.4} << none << none;
        QTest::newRow("45 first: tail, no lead-in")
            << 45.0 << qint64(0) << AudioSpan{0, 30} << none
            << std::optional(AudioSpan{30, 32});
        QTest::newRow("45 last partial: lead-in, no tail")
            << 45.0 << qint64(1) << AudioSpan{30, 45} << std::optional(AudioSpan{23, 30})
            << none;
        QTest::newRow("90 middle: both")
            << 90.0 << qint64(1) << AudioSpan{30, 60} << std::optional(AudioSpan{23, 30})
            << std::optional(AudioSpan{60, 62});
        QTest::newRow("90 last full: no tail")
            << 90.0 << qint64(2) << AudioSpan{60, 90} << std::optional(AudioSpan{53, 60})
            << none;
        // The tail would reach 62 but stops where the media ends, leaving one second.
        QTest::newRow("61 tail clamped to duration")
            << 61.0 << qint64(1) << AudioSpan{30, 60} << std::optional(AudioSpan{23, 30})
            << std::optional(AudioSpan{60, 61});
        // Half a second of audio follows second 60, yet there is no tail: what counts is whether
        // another window follows, not whether audio does.
        QTest::newRow("60.5 last full window: no tail")
            << 60.5 << qint64(1) << AudioSpan{30, 60} << std::optional(AudioSpan{23, 30})
            << none;
    }
    void audioPlans() {
        QFETCH(double, duration);
        QFETCH(qint64, index);
        QFETCH(AudioSpan, main);
        QFETCH(std::optional<AudioSpan>, leadIn);
        QFETCH(std::optional<AudioSpan>, tail);
        const WindowAudioPlan plan = planWindowAudio(index, duration);
        QCOMPARE(plan.range, windowRange(index, duration));
        QCOMPARE(plan.main, main);
        QCOMPARE(plan.leadIn, leadIn);
        QCOMPARE(plan.tail, tail);
    }

    void audioEnd_data() {
        QTest::addColumn<qint64>("tailSamples");
        QTest::addColumn<double>("end");
        QTest::newRow("none") << qint64(0) << 30.0;
        QTest::newRow("negative") << qint64(-5) << 30.0;
        QTest::newRow("2 s") << qint64(32000) << 32.0;
        // 16 samples make a millisecond, so the rate is 16000 per second. 8 samples are half a
        // millisecond and round up; 7 are 0.4375 ms and round down to nothing.
        QTest::newRow("one millisecond") << qint64(16) << 30.001;
        QTest::newRow("half millisecond rounds up") << qint64(8) << 30.001;
        QTest::newRow("below half millisecond") << qint64(7) << 30.0;
    }
    void audioEnd() {
        QFETCH(qint64, tailSamples);
        QFETCH(double, end);
        QCOMPARE(planWindowAudio(0, 100).audioEndFor(tailSamples), end);
    }

    void spanSamples_data() {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<qint64>("samples");
        QTest::newRow("lead-in") << 23.0 << 30.0 << qint64(112000);
        QTest::newRow("tail") << 60.0 << 62.0 << qint64(32000);
        // 0.00003125 * 16000 is exactly 0.5, which becomes 1. With start and end swapped it is
        // -0.5 and becomes -1, so a reversed span gives a negative count.
        QTest::newRow("half sample rounds away from zero") << 0.0 << 0.00003125 << qint64(1);
        QTest::newRow("negative half sample") << 0.00003125 << 0.0 << qint64(-1);
        // 15.001 seconds * 16000 = 240016.
        QTest::newRow("window with ms end") << 30.0 << 45.001 << qint64(240016);
    }
    void spanSamples() {
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(qint64, samples);
        QCOMPARE(AudioSpan({start, end}).samples(), samples);
    }

    void textFormsAndHashing() {
        const WindowRange range = windowRange(1, 45.0006);
        QCOMPARE(range.toString(), QStringLiteral("WindowRange#1[30, 45.001)"));
        // The start prints as a whole number and the end with at least one decimal, hence 0 beside
        // 30.0.
        QCOMPARE(windowRange(0, 100).toString(), QStringLiteral("WindowRange#0[0, 30.0)"));
        QCOMPARE(AudioSpan({23, 30}).toString(), QStringLiteral("AudioSpan[23.0, 30.0)"));

        QSet<WindowRange> set{windowRange(0, 100), windowRange(0, 100), windowRange(1, 100)};
        QCOMPARE(set.size(), 2);
        // Same index and start, different end (another duration): distinct windows.
        QVERIFY(windowRange(1, 45) != windowRange(1, 100));
        // A variable may be called std here: a name in front of :: is looked up only among
        // namespaces and types, so std::size_t below still finds the library.
        std::unordered_set<WindowRange> std{windowRange(1, 45), windowRange(1, 100)};
        QCOMPARE(std.size(), std::size_t(2));
    }
};

// The class with Q_OBJECT lives in this .cpp, so its moc output has to be included after it, or
// the meta-object code is missing at link time.
OV_TEST_MAIN(TestWindowGrid)
#include "test_window_grid.moc"
