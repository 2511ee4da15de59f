// The player's status decisions and the timeline's marks: what the status
// strip and the translate chip say in each state, and how the ready and
// pending windows become the seek bar's marks.

#include "app/core/i18n/ui_locale.h"
#include "app/player/player_status.h"
#include "app/player/seek_marks.h"
#include "ov_protocol/window_grid.h"
#include "tests/support/test_main.h"

#include <limits>

using namespace orvelle;

using Marks = std::vector<SegmentMark>;
using Phases = std::map<std::int64_t, WindowPhase>;
// QTest carries column values as QVariants, so the column types here are registered with the
// meta-type system. The macro specialises a Qt template and has to stand at global scope, outside
// any namespace and ahead of the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::optional<CaptionStatus>)
Q_DECLARE_METATYPE(std::optional<WindowPhase>)
Q_DECLARE_METATYPE(ChipDescription)

namespace {

// An empty optional, for rows where no phase is known for the window. It has the column's exact
// type, which a bare std::nullopt would not.
constexpr std::optional<WindowPhase> noView;

// Returns the optional rather than a plain CaptionStatus because a row's << checks the value
// against the column's declared type and does not convert it.
std::optional<CaptionStatus> status(bool error, const QString& text, bool fades) {
    return CaptionStatus{error, text, fades};
}

}  // namespace

// QTest pairs each slot with the one of the same name ending in _data: the latter fills a table,
// and the former runs once per row and reads its cells by column name. A column's name and type
// must therefore match the QFETCH that reads it.
class TestPlayerStatus : public QObject {
    Q_OBJECT

private slots:
    // The texts are compared in their source language.
    void initTestCase() { setUiLocale(QStringLiteral("zh-CN"), QString()); }

    // Marks are {start, end, ready} in seconds. The first row lists the later mark first, so
    // merging has to order by start before it joins: {30, 60} and {0, 30} touch at 30 and become
    // {0, 60}.
    void merging_data() {
        QTest::addColumn<Marks>("marks");
        QTest::addColumn<Marks>("merged");
        QTest::newRow("touching ready marks join") << Marks{{30, 60, true}, {0, 30, true}} << Marks{{0, 60, true}};
        // Sharing the edge at 30 is not enough to join; the ready flags must agree too, or pending
        // time would be shown as ready.
        QTest::newRow("ready then pending stay two")
            << Marks{{0, 30, true}, {30, 60, false}} << Marks{{0, 30, true}, {30, 60, false}};
        QTest::newRow("apart stay two") << Marks{{0, 30, true}, {60, 90, true}}
                                        << Marks{{0, 30, true}, {60, 90, true}};
        // The second mark lies inside the first, so the joined end is the larger of 90 and 60.
        // Taking the end of the last mark seen would shorten the result to 60.
        QTest::newRow("overlap keeps the larger end") << Marks{{0, 90, false}, {30, 60, false}}
                                                      << Marks{{0, 90, false}};
        QTest::newRow("nothing") << Marks{} << Marks{};
    }

    void merging() {
        QFETCH(Marks, marks);
        QFETCH(Marks, merged);
        QCOMPARE(mergeSegmentMarks(marks), merged);
    }

    // Equality and hash must both take in the ready flag. Unequal values may in general share a
    // hash, so the last check asks for more than the hash contract does: it shows that the flag is
    // mixed in.
    void markValues() {
        const SegmentMark a{0, 30, true};
        QCOMPARE(a, (SegmentMark{0, 30, true}));
        QVERIFY(a != (SegmentMark{0, 30, false}));
        QCOMPARE(qHash(a), qHash(SegmentMark{0, 30, true}));
        QVERIFY(qHash(a) != qHash(SegmentMark{0, 30, false}));
    }

    // Marks are half-open: the start belongs to the mark and the end does not.
    void statusAt_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<SegmentStatus>("status");
        // Ready [0, 30), pending [30, 60), nothing after.
        QTest::newRow("a mark's start") << 0.0 << SegmentStatus::ready;
        // Both marks touch 30, and the half-open rule gives it to the pending one, so a shared
        // edge has a single answer.
        QTest::newRow("a mark's end is the next mark's") << 30.0 << SegmentStatus::pending;
        QTest::newRow("the last end is none") << 60.0 << SegmentStatus::none;
        QTest::newRow("before every mark") << -1.0 << SegmentStatus::none;
    }

    void statusAt() {
        QFETCH(double, t);
        QFETCH(SegmentStatus, status);
        QCOMPARE(segmentStatusAt(Marks{{0, 30, true}, {30, 60, false}}, t), status);
    }

    // Window i covers 30 * i to 30 * (i + 1) seconds. Ready windows come from their own set,
    // pending ones from the phase map, and valid indexes run from 0 to count - 1.
    void seekMarks_data() {
        // Counts are wrapped in qint64(...) in the rows because a plain literal is an int and
        // would fail the column's type check.
        QTest::addColumn<qint64>("count");
        QTest::addColumn<Phases>("phases");
        QTest::addColumn<QList<qint64>>("ready");
        QTest::addColumn<Marks>("marks");
        // Ready windows 0 and 4 give 0–30 and 120–150; waiting window 1 and lookup window 5 then
        // give 30–60 and 150–180. The order of the result is part of the expectation: 30–60 comes
        // after 120–150 because the ready group is emitted first, not because of its time.
        QTest::newRow("ready first, then pending; failed and gap unmarked")
            << qint64(6)
            << Phases{{1, WindowPhase::waiting}, {2, WindowPhase::failed}, {3, WindowPhase::gap},
                      {4, WindowPhase::ready}, {5, WindowPhase::lookup}}
            << QList<qint64>{0, 4} << Marks{{0, 30, true}, {120, 150, true}, {30, 60, false}, {150, 180, false}};
        // The builder receives a window count and no duration, so the last mark runs to the full
        // 60 s of window 1 and is not cut to a media length.
        QTest::newRow("the last window ends at its whole span")
            << qint64(2) << Phases{} << QList<qint64>{1} << Marks{{30, 60, true}};
        QTest::newRow("ready beyond the count is not marked")
            << qint64(1) << Phases{} << QList<qint64>{3} << Marks{};
        // Index -1 appears both as a waiting phase and as ready, and neither yields a mark; only
        // window 0 remains.
        QTest::newRow("a negative index is not marked ready")
            << qint64(2) << Phases{{-1, WindowPhase::waiting}} << QList<qint64>{-1, 0}
            << Marks{{0, 30, true}};
        // Durations a header may declare: only the known windows are walked.
        const std::int64_t patched = windowCountForDuration(4'294'967'280.0);
        // Index patched equals the count, one past the last window, so it is dropped. Window
        // patched - 1 is both ready and in lookup, and gets the ready mark alone. Window 2 gives
        // the pending 60–90.
        QTest::newRow("a declared 4,294,967,280 s")
            << qint64(patched) << Phases{{2, WindowPhase::waiting}, {patched - 1, WindowPhase::lookup}}
            << QList<qint64>{0, patched - 1, patched}
            << Marks{{0, 30, true}, {double(patched - 1) * 30, double(patched) * 30, true}, {60, 90, false}};
        // The expected marks are written in terms of the returned count, so the row holds whatever
        // number that call gives. The very last index is used to show that it is still inside the
        // range.
        const std::int64_t bound = windowCountForDuration(1e15);
        QTest::newRow("a declared 10^15 s")
            << qint64(bound) << Phases{{bound - 1, WindowPhase::waiting}} << QList<qint64>{1}
            << Marks{{30, 60, true}, {double(bound - 1) * 30, double(bound) * 30, false}};
    }

    void seekMarks() {
        QFETCH(qint64, count);
        QFETCH(Phases, phases);
        QFETCH(QList<qint64>, ready);
        QFETCH(Marks, marks);
        // Building a std::set from the list sorts the indexes and drops repeats, so the order in
        // which a row lists its ready windows has no effect.
        QCOMPARE(buildSeekMarks(count, phases, std::set<std::int64_t>(ready.begin(), ready.end())), marks);
    }

    // The target is clamped to 0 at the bottom and to the duration at the top, but the top applies
    // only when the duration is positive and finite.
    void normalize_data() {
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("result");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("-1 s") << -1.0 << 100.0 << 0.0;
        // A duration of 0 means the length is unknown. Clamping to it would turn every seek into a
        // jump to the start, so 120 passes through.
        QTest::newRow("duration 0") << 120.0 << 0.0 << 120.0;
        QTest::newRow("endless duration") << 120.0 << inf << 120.0;
        QTest::newRow("past the end") << 120.0 << 100.0 << 100.0;
        QTest::newRow("at the end") << 100.0 << 100.0 << 100.0;
        // 100.00000049 rounds to 100.000000 at six decimals, and the target is clamped to that.
        // QCOMPARE on doubles is fuzzy, but its tolerance is about one part in 10^12, so the
        // unrounded duration would still fail here.
        QTest::newRow("duration rounded to microseconds") << 200.0 << 100.00000049 << 100.0;
        // NaN compares false with everything, so an ordinary min/max clamp cannot be relied on to
        // catch it; the result must be 0.
        QTest::newRow("not a number") << std::nan("") << 100.0 << 0.0;
        // With no known duration there is no upper limit to pull infinity back to, so it falls to
        // 0 instead of passing through like the finite 120 above.
        QTest::newRow("endless target, unknown duration") << inf << 0.0 << 0.0;
    }

    void normalize() {
        QFETCH(double, target);
        QFETCH(double, duration);
        QFETCH(double, result);
        QCOMPARE(normalizeSeekTarget(target, duration), result);
    }

    // The state picks the text, while local matters for preparing and demo for needLogin. The last
    // field of the expected status tells whether the text fades.
    void preSession_data() {
        QTest::addColumn<TranslateState>("state");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<std::optional<CaptionStatus>>("expected");
        using S = TranslateState;
        const std::optional<CaptionStatus> none;
        QTest::newRow("preparing a file") << S::preparing << false << true << false
                                          << status(false, QStringLiteral("文件识别中…"), false);
        QTest::newRow("preparing a page") << S::preparing << false << false << false
                                          << status(false, QStringLiteral("正在准备…"), false);
        QTest::newRow("needLogin") << S::needLogin << false << true << false
                                   << status(false, QStringLiteral("登录后翻译"), false);
        QTest::newRow("needLogin with the demo") << S::needLogin << false << true << true
                                                 << status(false, QStringLiteral("示例字幕 · 登录后可翻译任意视频"), false);
        QTest::newRow("unsupported fades") << S::unsupported << false << true << false
                                           << status(false, QStringLiteral("这个来源暂不支持翻译"), true);
        QTest::newRow("noAudio fades") << S::noAudio << false << true << false
                                       << status(false, QStringLiteral("这个视频没有声音，无法翻译"), true);
        // Off and on give no status at this stage. For on, the text comes from the session's
        // facts, tested in session().
        QTest::newRow("off") << S::off << false << true << false << none;
        QTest::newRow("on") << S::on << false << true << false << none;
        // Same input as the first row except for the error flag, so the missing status can only
        // come from the flag.
        QTest::newRow("an error text hides it") << S::preparing << true << true << false << none;
    }

    void preSession() {
        QFETCH(TranslateState, state);
        QFETCH(bool, error);
        QFETCH(bool, local);
        QFETCH(bool, demo);
        QFETCH(std::optional<CaptionStatus>, expected);
        QCOMPARE(preSessionStatus(state, error, local, demo), expected);
    }

    // The rows fix an order of precedence: a stop reason wins over the audio end, and a next-cue
    // text wins over the phase. Plain "" literals become QStrings through QTest's own overload for
    // const char*.
    void session_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<std::optional<WindowPhase>>("phase");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("stopReason");
        QTest::addColumn<double>("audioEnd");  // < 0: none
        QTest::addColumn<QString>("nextCue");
        QTest::addColumn<bool>("pausedHint");
        QTest::addColumn<std::optional<CaptionStatus>>("expected");
        const auto p = [](WindowPhase phase) { return std::optional<WindowPhase>(phase); };
        const std::optional<CaptionStatus> none;
        QTest::newRow("maintenance, zh") << "zh-CN" << p(WindowPhase::waiting) << "" << "maintenance" << -1.0 << ""
                                         << false << status(true, QStringLiteral("服务正在维护，请稍后重试。"), false);
        QTest::newRow("maintenance, en")
            << "en" << p(WindowPhase::waiting) << "" << "maintenance" << -1.0 << "" << false
            << status(true, QStringLiteral("Maintenance in progress. Please try again later."), false);
        // The expected text is built while the table is filled, under the zh-CN locale set in
        // initTestCase, so this row must also run in zh-CN to match.
        QTest::newRow("audio ended") << "zh-CN" << p(WindowPhase::failed) << "audio_ended" << "" << 65.0 << "" << false
                                     << status(true, UiText::audioEndedAt(65), false);
        // Error code and audio end are the same as in the row above; adding a stop reason alone
        // changes the text.
        QTest::newRow("audio ended, stopped session: the reason's row")
            << "zh-CN" << p(WindowPhase::failed) << "audio_ended" << "local_file_missing" << 65.0 << "" << false
            << status(true, QStringLiteral("视频文件已被系统清理，请重新选择文件"), false);
        // The noSpeech phase alone gives a fading text, as a later row shows. With a next cue its
        // text is used instead, and it stays on screen.
        QTest::newRow("next cue before the phase") << "zh-CN" << p(WindowPhase::noSpeech) << "" << "" << -1.0
                                                   << "字幕已就绪，下一句在 1:05" << false
                                                   << status(false, QStringLiteral("字幕已就绪，下一句在 1:05"), false);
        QTest::newRow("no view yet") << "zh-CN" << noView << "" << "" << -1.0 << "" << false
                                     << status(false, QStringLiteral("正在翻译当前片段…"), false);
        QTest::newRow("no speech fades") << "zh-CN" << p(WindowPhase::noSpeech) << "" << "" << -1.0 << "" << false
                                         << status(false, QStringLiteral("这段没有检测到人声，有人说话时会出字幕"), true);
        // The code "x" has no text of its own, so the general failure message for the phase is
        // used.
        QTest::newRow("failed") << "zh-CN" << p(WindowPhase::failed) << "x" << "" << -1.0 << "" << false
                                << status(true, QStringLiteral("这段字幕生成失败，稍后会自动重试"), false);
        // Ready has something to say only while the paused hint is set; the next row has the same
        // phase without it and expects no status.
        QTest::newRow("ready, paused") << "zh-CN" << p(WindowPhase::ready) << "" << "" << -1.0 << "" << true
                                       << status(false, QStringLiteral("字幕已就绪，继续播放后显示"), false);
        QTest::newRow("ready") << "zh-CN" << p(WindowPhase::ready) << "" << "" << -1.0 << "" << false << none;
    }

    void session() {
        QFETCH(QString, locale);
        QFETCH(std::optional<WindowPhase>, phase);
        QFETCH(QString, errorCode);
        QFETCH(QString, stopReason);
        QFETCH(double, audioEnd);
        QFETCH(QString, nextCue);
        QFETCH(bool, pausedHint);
        QFETCH(std::optional<CaptionStatus>, expected);
        setUiLocale(locale, QString());
        // Table cells cannot be left out, so an empty string stands for an absent value here, as a
        // negative audioEnd does below. Passing an empty optional string through would present it
        // as a value that is set.
        const auto opt = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };
        SessionStatusFacts facts{phase, opt(errorCode), opt(stopReason),
                                 audioEnd < 0 ? std::nullopt : std::optional<double>(audioEnd)};
        const auto got = sessionCaptionStatus(facts, opt(nextCue), pausedHint);
        // The locale is process-wide state and is put back before the comparison, because QCOMPARE
        // returns from the function on failure. Restoring it afterwards would leave a failed
        // English row's locale in force for the tests that follow.
        setUiLocale(QStringLiteral("zh-CN"), QString());
        QCOMPARE(got, expected);
    }

    void nextCueText() {
        // The second argument is added to the cue time: 63.5 + 1.5 = 65 s, shown as 1:05. Without
        // it the text would say 1:03.
        QCOMPARE(silentNextCueText(63.5, 1.5, false), QStringLiteral("字幕已就绪，下一句在 1:05"));
        // From 3600 s on the time gains an hours field, with minutes padded to two digits.
        QCOMPARE(silentNextCueText(3600, 0, false), QStringLiteral("字幕已就绪，下一句在 1:00:00"));
        // When paused, the time is left out and the text equals the one a ready, paused session
        // gives.
        QCOMPARE(silentNextCueText(63.5, 1.5, true), QStringLiteral("字幕已就绪，继续播放后显示"));
    }

    // The phase matters only once the state is on; the other states are tested without one. The
    // whenHidden column is the answer of showChipWhenHidden for the same state and phase.
    void chip_data() {
        QTest::addColumn<TranslateState>("state");
        QTest::addColumn<std::optional<WindowPhase>>("phase");
        QTest::addColumn<bool>("signingIn");
        QTest::addColumn<ChipDescription>("chip");
        QTest::addColumn<bool>("whenHidden");
        using S = TranslateState;
        const auto p = [](WindowPhase phase) { return std::optional<WindowPhase>(phase); };
        const QString tr = QStringLiteral("translate");
        QTest::newRow("preparing: an hourglass, no spinner")
            << S::preparing << noView << false
            << ChipDescription{QStringLiteral("正在准备…"), QStringLiteral("hourglass"), false, ChipAction::none} << false;
        QTest::newRow("needLogin") << S::needLogin << noView << false
                                   << ChipDescription{QStringLiteral("登录后翻译"), QStringLiteral("login"), false,
                                                      ChipAction::signIn}
                                   << false;
        // Signing in changes the label and takes the action away, so the chip cannot start a
        // second sign-in while one is under way.
        QTest::newRow("needLogin while signing in")
            << S::needLogin << noView << true
            << ChipDescription{QStringLiteral("正在登录…"), QStringLiteral("login"), false, ChipAction::none} << false;
        QTest::newRow("unsupported") << S::unsupported << noView << false
                                     << ChipDescription{QStringLiteral("这个来源暂不支持翻译"), QStringLiteral("info"),
                                                        false, ChipAction::none}
                                     << false;
        QTest::newRow("noAudio") << S::noAudio << noView << false
                                 << ChipDescription{QStringLiteral("这个视频没有声音，无法翻译"),
                                                    QStringLiteral("volume_off"), false, ChipAction::none}
                                 << false;
        QTest::newRow("off") << S::off << noView << false
                             << ChipDescription{QStringLiteral("开始翻译"), tr, false, ChipAction::startTranslation}
                             << false;
        // A missing phase counts as work in progress and gives the same chip as waiting, including
        // staying visible when hidden.
        QTest::newRow("on, no view: busy") << S::on << noView << false
                                           << ChipDescription{QStringLiteral("翻译中"), tr, true,
                                                              ChipAction::subtitleSheet}
                                           << true;
        QTest::newRow("on, waiting: busy") << S::on << p(WindowPhase::waiting) << false
                                           << ChipDescription{QStringLiteral("翻译中"), tr, true,
                                                              ChipAction::subtitleSheet}
                                           << true;
        QTest::newRow("on, ready") << S::on << p(WindowPhase::ready) << false
                                   << ChipDescription{QStringLiteral("字幕"), tr, false, ChipAction::subtitleSheet}
                                   << false;
        QTest::newRow("on, no speech") << S::on << p(WindowPhase::noSpeech) << false
                                       << ChipDescription{QStringLiteral("无人声"), tr, false,
                                                          ChipAction::subtitleSheet}
                                       << false;
        // Failed is not busy and yet is shown when hidden, so visibility cannot be derived from
        // the busy flag.
        QTest::newRow("on, failed: no spinner") << S::on << p(WindowPhase::failed) << false
                                                << ChipDescription{QStringLiteral("翻译出错"), tr, false,
                                                                   ChipAction::subtitleSheet}
                                                << true;
    }

    // The chip's fields are checked one by one, so a failure points at the field that differs. The
    // visibility check takes no signingIn, as that flag affects only the description.
    void chip() {
        QFETCH(TranslateState, state);
        QFETCH(std::optional<WindowPhase>, phase);
        QFETCH(bool, signingIn);
        QFETCH(ChipDescription, chip);
        QFETCH(bool, whenHidden);
        const ChipDescription got = translateChip(state, phase, signingIn);
        QCOMPARE(got.label, chip.label);
        QCOMPARE(got.icon, chip.icon);
        QCOMPARE(got.busy, chip.busy);
        QVERIFY(got.action == chip.action);
        QCOMPARE(showChipWhenHidden(state, phase), whenHidden);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// below it; without that the meta-object code would be missing at link time.
OV_TEST_MAIN(TestPlayerStatus)
#include "test_player_status.moc"
