// Caption style and layout.

#include "tests/captions/test_captions.h"

// ---------------------------------------------------------------- style

void TestCaptions::styleDefaultsFromSettings() {
    // Nothing is stored, so what comes back is the fallback for each setting.
    PreferencesStore prefs;
    AppSettings settings(prefs);
    const CaptionStyle style = CaptionStyle::fromSettings(settings);
    // Ties the fallbacks of the settings to the member defaults of CaptionStyle. The numbers below
    // are still needed: without them both sets could drift together unnoticed.
    QCOMPARE(style, CaptionStyle());
    QCOMPARE(style.mode, SubtitleMode::bilingual);
    QCOMPARE(style.fontSize, 24);
    QCOMPARE(style.background, 65);
    QCOMPARE(style.sourceScale, 70);
    QCOMPARE(style.width, 90);
    QCOMPARE(style.textColor, u"white"_qs);
    QCOMPARE(style.lineSpacing, 100);
    QCOMPARE(style.lineHeight(), 1.35);
    QCOMPARE(style.bottom, 0.08);
    QCOMPARE(style.offsetX, 0.0);
    QCOMPARE(style.outline, 0);
    QCOMPARE(style.outlineOpacity, 100);
    QCOMPARE(style.effectShadow, 0);
    QCOMPARE(style.shadowOpacity, 80);
    QCOMPARE(style.boxWidth, 0);
    QCOMPARE(style.boxHeight, 0);
}

void TestCaptions::styleFromStoredSettings() {
    PreferencesStore prefs;
    // Mixes valid values with ones out of range or of another type, to show that bad values are
    // not treated alike: some return to the default, others are cut to the nearest limit.
    prefs.setString(u"captionMode"_qs, u"source"_qs);
    prefs.setInt(u"captionFontSize"_qs, 49);
    prefs.setInt(u"captionBackground"_qs, 140);
    prefs.setString(u"captionTextColor"_qs, u"yellow"_qs);
    prefs.setString(u"captionDensity"_qs, u"compact"_qs);
    prefs.setInt(u"captionOutlineOpacity"_qs, 5);
    // Stored as a double although the style expects an integer here. The value 50 would be in
    // range, yet the result below is the default 80.
    prefs.setDouble(u"captionShadowOpacity"_qs, 50.0);
    prefs.setInt(u"captionShadow"_qs, 40);
    prefs.setDouble(u"subtitleBottom"_qs, 0.9);
    AppSettings settings(prefs);
    const CaptionStyle style = CaptionStyle::fromSettings(settings);
    QCOMPARE(style.mode, SubtitleMode::source);
    // 49 is too large and falls back to the default 24, not to the largest size.
    QCOMPARE(style.fontSize, 24);
    // 140 is cut to the limit of 100 instead of falling back to 65. The bottom position behaves
    // the same way further down: 0.9 becomes 0.85, not 0.08.
    QCOMPARE(style.background, 100);
    QCOMPARE(style.textColor, u"yellow"_qs);
    // "compact" is a stored word, turned into a spacing of 89 percent; the line height follows as
    // 1.35 * 0.89 = 1.2015, rounded to 1.2.
    QCOMPARE(style.lineSpacing, 89);
    QCOMPARE(style.lineHeight(), 1.2);
    // 5 is below the accepted range and gives the default 100.
    QCOMPARE(style.outlineOpacity, 100);
    QCOMPARE(style.shadowOpacity, 80);
    QCOMPARE(style.effectShadow, 40);
    QCOMPARE(style.bottom, 0.85);
}

// The heights are 1.35 * spacing / 100 rounded to two decimals: 85 gives 1.1475 and so 1.15, 130
// gives 1.755 and so 1.76.
void TestCaptions::lineHeight_data() {
    QTest::addColumn<int>("spacing");
    QTest::addColumn<double>("height");
    QTest::newRow("85") << 85 << 1.15;
    QTest::newRow("89") << 89 << 1.2;
    QTest::newRow("100") << 100 << 1.35;
    QTest::newRow("130") << 130 << 1.76;
}

void TestCaptions::lineHeight() {
    QFETCH(int, spacing);
    QFETCH(double, height);
    QCOMPARE(captionLineHeight(spacing), height);
}

// Sizes scale with the side of the picture and come out as whole pixels between 14 and 64. Size 48
// at 1080 would be about twice the 49 of the row above and is cut to 64; size 16 at 300 would be
// under 14 and is raised.
void TestCaptions::scaledPixels_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("side");
    QTest::addColumn<double>("pixels");
    QTest::newRow("24 at 720") << 24 << 720.0 << 32.0;
    QTest::newRow("24 at 1080") << 24 << 1080.0 << 49.0;
    QTest::newRow("ceiling") << 48 << 1080.0 << 64.0;
    QTest::newRow("floor") << 16 << 300.0 << 14.0;
    // A side that is zero, infinite or not a number cannot scale anything, so the size is returned
    // unchanged.
    QTest::newRow("zero side") << 24 << 0.0 << 24.0;
    QTest::newRow("infinite side") << 24 << std::numeric_limits<double>::infinity() << 24.0;
    QTest::newRow("nan side") << 24 << std::nan("") << 24.0;
}

void TestCaptions::scaledPixels() {
    QFETCH(int, size);
    QFETCH(double, side);
    QFETCH(double, pixels);
    QCOMPARE(scaledCaptionPixels(size, side), pixels);
}

// The count falls as the font grows and rises with the box width, with fractions dropped. From the
// default row, 34 * 68 / 90 = 25.7 gives 25 wide characters.
void TestCaptions::lineChars_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("wide");
    QTest::addColumn<int>("narrow");
    QTest::newRow("default") << 24 << 90 << 34 << 77;
    QTest::newRow("24/68") << 24 << 68 << 25 << 58;
    QTest::newRow("34/80") << 34 << 80 << 21 << 48;
    QTest::newRow("16/90") << 16 << 90 << 51 << 115;
    // Twice the font size and 40 / 90 of the width leave about 34 / 2 * 40 / 90 = 7.6 wide
    // characters, lifted to the minimum of 8. The narrow count, about 17, is above the minimum and
    // stays.
    QTest::newRow("raised to 8") << 48 << 40 << 8 << 17;
}

void TestCaptions::lineChars() {
    QFETCH(int, size);
    QFETCH(int, width);
    QFETCH(int, wide);
    QFETCH(int, narrow);
    QCOMPARE(captionLineChars(size, true, width), wide);
    QCOMPARE(captionLineChars(size, false, width), narrow);
}

// The part before the first hyphen decides, whatever its case. An underscore does not end that
// part, so "zh_TW" is looked up whole and is not found.
void TestCaptions::wideLanguage_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("wide");
    QTest::newRow("zh-Hant") << u"zh-Hant"_qs << true;
    QTest::newRow("ZH") << u"ZH"_qs << true;
    QTest::newRow("yue") << u"yue"_qs << true;
    QTest::newRow("ja-JP") << u"ja-JP"_qs << true;
    QTest::newRow("ko") << u"ko"_qs << true;
    QTest::newRow("en") << u"en"_qs << false;
    QTest::newRow("underscore is no cut") << u"zh_TW"_qs << false;
    QTest::newRow("empty") << QString() << false;
}

void TestCaptions::wideLanguage() {
    QFETCH(QString, lang);
    QFETCH(bool, wide);
    QCOMPARE(captionWideLanguage(lang), wide);
    // A missing language counts as narrow, the same as an empty one.
    QVERIFY(!captionWideLanguage(std::nullopt));
    // The language that matters is that of the main line: the second argument in source mode, the
    // third in bilingual mode. English stands in the other place, so reading the wrong argument
    // would fail the wide rows.
    QCOMPARE(captionWideFor(SubtitleMode::source, lang, u"en"_qs), wide);
    QCOMPARE(captionWideFor(SubtitleMode::bilingual, u"en"_qs, lang), wide);
}

// The shadow weakens as the background gets denser. The rows fit 1 - background / 75 rounded to
// two decimals, with a floor of 0.2: 50 gives 0.33, while 65 would give 0.13 and is held at 0.2.
void TestCaptions::shadowStrength_data() {
    QTest::addColumn<int>("background");
    QTest::addColumn<double>("strength");
    QTest::newRow("0") << 0 << 1.0;
    QTest::newRow("30") << 30 << 0.6;
    QTest::newRow("45") << 45 << 0.4;
    QTest::newRow("50") << 50 << 0.33;
    QTest::newRow("65") << 65 << 0.2;
    QTest::newRow("100") << 100 << 0.2;
}

void TestCaptions::shadowStrength() {
    QFETCH(int, background);
    QFETCH(double, strength);
    QCOMPARE(captionShadowStrength(background), strength);
}

// A full shadow is 0.5 em and a full outline 0.1 em, scaled by the percentage and rounded to two
// decimals. 33 gives 0.165 and so 0.17; an outline of 4 gives 0.004, which rounds away to nothing.
void TestCaptions::effectStrengths() {
    QCOMPARE(captionShadowEm(100), 0.5);
    QCOMPARE(captionShadowEm(0), 0.0);
    QCOMPARE(captionShadowEm(33), 0.17);
    QCOMPARE(captionOutlineEm(100), 0.1);
    QCOMPARE(captionOutlineEm(25), 0.03);
    QCOMPARE(captionOutlineEm(4), 0.0);
}

// Zero has three readings: an outline or shadow is off, a box dimension fits the text, and an
// opacity is a plain 0%. The name of the effect chooses between them.
void TestCaptions::rangeText_data() {
    QTest::addColumn<QString>("effect");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    // The UI locale stays "en" in tests.
    QTest::newRow("outline off") << u"outline"_qs << 0 << orvelle::tr(u"关"_qs);
    QTest::newRow("shadow off") << u"shadow"_qs << 0 << orvelle::tr(u"关"_qs);
    QTest::newRow("box fits text") << u"boxHeight"_qs << 0 << orvelle::tr(u"贴合文字"_qs);
    QTest::newRow("box width") << u"boxWidth"_qs << 40 << orvelle::tr(u"画面宽 {0}%"_qs, {40});
    QTest::newRow("box height") << u"boxHeight"_qs << 12 << orvelle::tr(u"画面高 {0}%"_qs, {12});
    QTest::newRow("opacity zero is a percent") << u"outlineOpacity"_qs << 0 << u"0%"_qs;
    QTest::newRow("plain percent") << u"shadowOpacity"_qs << 80 << u"80%"_qs;
    QTest::newRow("outline value") << u"outline"_qs << 35 << u"35%"_qs;
}

void TestCaptions::rangeText() {
    QFETCH(QString, effect);
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(captionRangeText(effect, value), text);
    // The expected text comes from tr as well, so a placeholder left unfilled on both sides would
    // compare equal. This check catches that case.
    QVERIFY(!text.contains(u"{0}"_qs));
}

// The flag in a CaptionLine marks the secondary source line, not the language of the text. In
// source mode the source text is therefore the main line and carries false.
void TestCaptions::lines() {
    using L = std::vector<CaptionLine>;
    QCOMPARE(captionLines(u"hi"_qs, u"你好"_qs, SubtitleMode::translated), (L{{false, u"hi"_qs}}));
    // Leading blanks are kept: the text is not trimmed on its way through.
    QCOMPARE(captionLines(u"hi"_qs, u" 你好"_qs, SubtitleMode::source), (L{{false, u" 你好"_qs}}));
    QCOMPARE(captionLines(u"hi"_qs, u"你好"_qs, SubtitleMode::bilingual),
             (L{{false, u"hi"_qs}, {true, u"你好"_qs}}));
    // A source made of blanks counts as missing and gets the same notice as no source at all, so a
    // bilingual caption keeps its two lines.
    QCOMPARE(captionLines(u"hi"_qs, u" \t"_qs, SubtitleMode::bilingual),
             (L{{false, u"hi"_qs}, {true, UiText::missingSource()}}));
    QCOMPARE(captionLines(u"hi"_qs, std::nullopt, SubtitleMode::source),
             (L{{false, UiText::missingSource()}}));
}

void TestCaptions::exportLayout_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("json");
    const int tra = int(SubtitleMode::translated), bi = int(SubtitleMode::bilingual),
              src = int(SubtitleMode::source);
    // A bilingual caption at the default width of 90 needs no hints, so the object is empty. Once
    // narrowed it carries both a character count and a wrap flag.
    QTest::newRow("bilingual full width") << bi << 90 << u"en"_qs << u"zh"_qs << u"{}"_qs;
    QTest::newRow("bilingual narrower")
        << bi << 80 << u"en"_qs << u"zh"_qs << u"{\"lineChars\":30,\"wrap\":1}"_qs;
    QTest::newRow("translated full width") << tra << 90 << u"en"_qs << u"zh"_qs << u"{\"lineChars\":34}"_qs;
    // Source and target differ in width class here and in the next row. Judging by the target
    // would swap the results 34 and 77.
    QTest::newRow("source judged by source") << src << 90 << u"ja"_qs << u"en"_qs << u"{\"lineChars\":34}"_qs;
    QTest::newRow("source latin") << src << 90 << u"en"_qs << u"ja"_qs << u"{\"lineChars\":77}"_qs;
}

void TestCaptions::exportLayout() {
    QFETCH(int, mode);
    QFETCH(int, width);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, json);
    CaptionStyle style;
    // The table carries the mode as an integer, turned back into the enum here.
    style.mode = SubtitleMode(mode);
    style.width = width;
    // Comparing the dumped text also pins the order of the keys and the number format, which
    // comparing parsed values would not.
    QCOMPARE(QString::fromStdString(captionExportLayout(style, source, target).dump()), json);
}

void TestCaptions::styleJsonAndCopy() {
    const CaptionStyle style;
    // Two entries are derived instead of copied: "lineHeight" is 1.35 for a spacing of 100, and
    // "shadow" is the 0.2 that captionShadowStrength gives for a background of 65. The set
    // strength of the shadow has its own key, "effectShadow".
    QCOMPARE(
        QString::fromStdString(style.toJson().dump()),
        u"{\"mode\":\"bilingual\",\"fontSize\":24,\"background\":65,\"sourceScale\":70,\"lineHeight\":1.35,"
        "\"width\":90,\"textColor\":\"white\",\"shadow\":0.2,\"bottom\":0.08,\"offsetX\":0.0,\"outline\":0,"
        "\"outlineOpacity\":100,\"effectShadow\":0,\"shadowOpacity\":80,\"boxWidth\":0,\"boxHeight\":0}"_qs);
    const CaptionStyle dragged = style.copyWith(30, 0.25);
    QCOMPARE(dragged.fontSize, 30);
    QCOMPARE(dragged.offsetX, 0.25);
    // An absent font size keeps the current one, so 30 survives from `dragged`; an offset of 0 is
    // a real value and replaces 0.25.
    QCOMPARE(dragged.copyWith(std::nullopt, 0), style.copyWith(30, 0));
    QCOMPARE(dragged.background, style.background);
}

// ---------------------------------------------------------------- layout

void TestCaptions::boxWidth_data() {
    QTest::addColumn<double>("available");
    QTest::addColumn<double>("box");
    QTest::newRow("1000") << 1000.0 << 900.0;
    QTest::newRow("300 cut by margin") << 300.0 << 268.0;
    QTest::newRow("20 gives none") << 20.0 << 0.0;
    QTest::newRow("nan gives none") << std::nan("") << 0.0;
}

void TestCaptions::boxWidth() {
    QFETCH(double, available);
    QFETCH(double, box);
    CaptionStyle style;
    // Translated mode keeps the source out of it: this cue has none, and a bilingual caption would
    // add a second line with the missing-source notice.
    style.mode = SubtitleMode::translated;
    const FixedWidthCaptionMeasure measure;
    const auto layout =
        layoutCaption(cueOf(0, 4, u"aa bb cc"_qs), style, measure, u"en"_qs, available, 20, u"en"_qs);
    QCOMPARE(layout.width, box);
    // An exact comparison is fine here, since the expected widths are literals from the table.
    if (box == 0) {
        // Rows are measured against a width of 1: each unit on a row of its own.
        QCOMPARE(layout.lines.front().text, u"aa\nbb\ncc"_qs);
    } else {
        QCOMPARE(layout.lines.front().text, u"aa bb cc"_qs);
    }
}

// Widening depends on the total rows of both lines. A word with its space takes 5 characters, so 9
// words fill a row of 47: 24 words need three rows and 16 need two. With one source row that makes
// four or three, and four triggers the widening.
void TestCaptions::bilingualWidening_data() {
    QTest::addColumn<int>("translationWords");
    QTest::addColumn<double>("box");
    // Box 500 at width 50, text room 500 - 28 = 472: 47 characters of 10 px.
    QTest::newRow("three plus one widens") << 24 << 900.0;
    QTest::newRow("two plus one keeps") << 16 << 500.0;
}

void TestCaptions::bilingualWidening() {
    QFETCH(int, translationWords);
    QFETCH(double, box);
    CaptionStyle style;
    // Narrower than the default 90 on purpose, so that there is room to widen: the box may go from
    // 500 to 900.
    style.width = 50;
    const FixedWidthCaptionMeasure measure;
    const Cue cue = cueOf(0, 5, words(translationWords), u"short source"_qs);
    const auto layout = layoutCaption(cue, style, measure, u"en"_qs, 1000, 20, u"fr"_qs);
    QCOMPARE(layout.width, box);
    QVERIFY(!layout.screens);
    QCOMPARE(int(layout.lines.size()), 2);
    QCOMPARE(layout.lines[1], (CaptionLine{true, u"short source"_qs}));
    // Without screens the time is ignored: 100 lies far past the end of the cue at 5, and both
    // lines are still returned.
    QCOMPARE(layout.at(100).size(), size_t(2));
}

// Balancing weighs more than even lengths. The greedy rows have 36 and 29 characters, the expected
// ones 28 and 37, which is less even but breaks at the comma. The second row fills the 37
// characters exactly.
void TestCaptions::translatedTwoRowsBalanced() {
    CaptionStyle style;
    style.mode = SubtitleMode::translated;
    // Text room 400 - 28 = 372 px: 37 characters of 10 px.
    const FixedWidthCaptionMeasure measure;
    // Greedy rows: "Tell me what you want to do, because" / "we have very little time left".
    const QString text = u"Tell me what you want to do, because we have very little time left"_qs;
    // Dividing by 0.9 cancels the 90 percent width, so the box is 400 wide. The margin of 32 does
    // not cut in, as 444 - 32 is still more than 400.
    const auto layout = layoutCaption(cueOf(0, 5, text), style, measure, {}, 400 / 0.9, 20, u"en"_qs);
    QVERIFY(!layout.screens);
    QCOMPARE(layout.lines.front().text,
             u"Tell me what you want to do,\nbecause we have very little time left"_qs);
}

// A text too long for two rows is split over time. The whole wrapped text stays in `lines`, while
// `screens` holds timed parts of at most two rows.
void TestCaptions::translatedLongCueScreens() {
    CaptionStyle style;
    style.mode = SubtitleMode::translated;
    const FixedWidthCaptionMeasure measure;
    // 37 characters a row.
    const QString text =
        u"It was late in the evening when we reached the old harbour, and the boats were already tied up "
        "for the night. Nobody was there to meet us, so we walked up the hill."_qs;
    const auto layout = layoutCaption(cueOf(10, 25, text), style, measure, {}, 400 / 0.9, 20, u"en"_qs);
    QVERIFY(layout.screens);
    // Five rows make three screens.
    QCOMPARE(layout.lines.front().text.count(u'\n'), 4);
    QCOMPARE(int(layout.screens->size()), 3);
    // The screens are glued back together to show that no word is lost, repeated or moved.
    QString joined;
    for (const Cue& screen : *layout.screens) {
        QVERIFY(screen.text.count(u'\n') <= 1);
        for (const QString& row : screen.text.split(u'\n')) {
            QVERIFY2(row.size() <= 37, qPrintable(row));
        }
        joined += screen.text + u' ';
    }
    // Row breaks stand where spaces were, so they are turned back into spaces; simplified()
    // removes the trailing one.
    QCOMPARE(joined.replace(u'\n', u' ').simplified(), text);
    // Together the screens span the cue: the first starts at 10 and the last ends at 25.
    QCOMPARE(layout.screens->front().start, 10.0);
    QCOMPARE(layout.screens->back().end, 25.0);
    const Cue& first = layout.screens->front();
    QCOMPARE(layout.at(0).front().text, first.text);
    // A screen owns its start but not its end, so just before the boundary the first is still
    // shown and exactly on it the second takes over.
    QCOMPARE(layout.at(first.end - 0.001).front().text, first.text);
    QCOMPARE(layout.at(first.end).front().text, layout.screens->at(1).text);
}

// Builds the layout by hand, so that `at` is tested without any wrapping or timing.
void TestCaptions::screenSelectionByTime() {
    CaptionLayout layout;
    layout.lines = {{false, u"whole"_qs}};
    // Without screens the lines are returned whole at any time, here 3.
    QCOMPARE(layout.at(3), layout.lines);
    layout.screens =
        std::vector<Cue>{cueOf(0, 2, u"one"_qs), cueOf(2, 5, u"two"_qs), cueOf(5, 6, u"three"_qs)};
    using L = std::vector<CaptionLine>;
    // Times outside the cue are held to the nearest screen: -1 gives the first and 60 the last.
    // Callers thus get text even when the clock is slightly off the cue.
    QCOMPARE(layout.at(-1), (L{{false, u"one"_qs}}));
    QCOMPARE(layout.at(1.999), (L{{false, u"one"_qs}}));
    QCOMPARE(layout.at(2), (L{{false, u"two"_qs}}));
    QCOMPARE(layout.at(5), (L{{false, u"three"_qs}}));
    QCOMPARE(layout.at(60), (L{{false, u"three"_qs}}));
}

void TestCaptions::sourceModeUsesSourceLanguageAndMainStyle() {
    CaptionStyle style;
    style.mode = SubtitleMode::source;
    RecordingMeasure measure;
    // Under Chinese rules the break after "的" is forbidden; the target
    // language (English) would not know that.
    const QString source = u"这是我昨天买的新书和一支笔"_qs;
    // Text room: 0.9 x 418 - 56 = 320 px, eight characters of 40 px.
    const auto layout = layoutCaption(cueOf(0, 4, u"This is the new book"_qs, source), style, measure,
                                      u"zh"_qs, 418, 40, u"en"_qs);
    QCOMPARE(int(layout.lines.size()), 1);
    // The source is the main line in this mode, hence no source flag.
    QVERIFY(!layout.lines.front().source);
    const QStringList rows = layout.lines.front().text.split(u'\n');
    // Chinese rows join without a space, so plain concatenation must restore the text.
    QCOMPARE(rows.join(QString()), source);
    QCOMPARE(rows.size(), 2);
    QVERIFY2(!rows.front().endsWith(u"的"_qs), qPrintable(layout.lines.front().text));
    QVERIFY(!rows.back().startsWith(u"的"_qs));
    // The secondary source style is smaller and has weight 500. Finding 40 px and 600 throughout
    // shows that the text was measured in the style it is drawn with as the main line.
    for (const CaptionTextStyle& seen : measure.seen) {
        QCOMPARE(seen.pixelSize, 40.0);
        QCOMPARE(seen.weight, 600);
    }
}

void TestCaptions::lineFeedsKept() {
    CaptionStyle style;
    style.mode = SubtitleMode::translated;
    const FixedWidthCaptionMeasure measure;
    const auto layout =
        layoutCaption(cueOf(0, 4, u"first part\nsecond part"_qs), style, measure, {}, 1000, 20, u"en"_qs);
    QCOMPARE(layout.lines.front().text, u"first part\nsecond part"_qs);
    QVERIFY(!layout.screens);
}

void TestCaptions::sourceLineSmaller() {
    CaptionStyle style;
    style.sourceScale = 55;
    RecordingMeasure measure;
    // The same text on both lines leaves the style as the only difference between their row
    // counts.
    const QString same = words(8);  // 39 characters
    // Text room: 300 - 28 = 272 px, 27 characters at 20 px, 49 at 11 px.
    const auto layout =
        layoutCaption(cueOf(0, 4, same, same), style, measure, u"en"_qs, 300 / 0.9, 20, u"en"_qs);
    // 39 characters exceed the 27 that fit at 20 px but not the 49 that fit at 55 percent of that
    // size.
    QCOMPARE(layout.lines[0].text.count(u'\n'), 1);
    QCOMPARE(layout.lines[1].text.count(u'\n'), 0);
    // The row counts alone do not show which style was used; this looks for the 11 px, weight 500
    // request itself.
    QVERIFY(std::any_of(measure.seen.begin(), measure.seen.end(),
                        [](const CaptionTextStyle& s) { return s.pixelSize == 11.0 && s.weight == 500; }));
}

// Pixel widths depend on the machine's font, so this checks rules that hold for any font instead
// of exact rows: the box stays within the margin, rows fit, and closing marks do not open a row.
void TestCaptions::realFontsRowsFit() {
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QtCaptionMeasure measure(font);
    CaptionStyle style;
    style.mode = SubtitleMode::bilingual;
    const double fontPixels = scaledCaptionPixels(style.fontSize, 720);
    const Cue cue =
        cueOf(0, 6, u"我们昨天去了北京的故宫，那里的建筑非常壮观，人也特别多。"_qs,
              u"Yesterday we went to the Forbidden City in Beijing; the buildings were magnificent."_qs);
    const auto layout =
        layoutCaption(cue, style, Qt::LeftToRight, font, 1.0, u"en"_qs, 640, fontPixels, u"zh"_qs);
    QVERIFY(layout.width > 0 && layout.width <= 640 - 32);
    // Repeats the layout's own text room: the box less 1.4 font sizes of padding, and at least 1.
    // With 32 px text the padding is 44.8. If the padding changes in the layout, it must change
    // here too.
    const double room = std::max(1.0, layout.width - 1.4 * fontPixels);
    for (const CaptionLine& line : layout.lines) {
        // The two lines differ in size and weight, so each is checked in its own style.
        const CaptionTextStyle textStyle = captionTextStyle(style, fontPixels, line.source);
        for (const QString& row : line.text.split(u'\n')) {
            QCOMPARE(measure.lineCount(row, textStyle, room), 1);
            QVERIFY2(!u"，。、！？」）"_qs.contains(row.front()), qPrintable(row));
        }
    }
}

void TestCaptions::realMeasureMatchesTextLayout() {
    // The measure's shortcut for text no wider than the line must agree with
    // a full layout.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QtCaptionMeasure measure(font);
    const CaptionTextStyle style{28, 600, 1.35};
    // Taking the font from the measure makes sure both sides lay out with the same one.
    const QFont styled = measure.fontFor(style);
    const QStringList texts{u"The quick brown fox jumps over the lazy dog"_qs,
                            u"我们昨天去了北京的故宫，那里人很多"_qs, u"これはペンです、あれは本です"_qs,
                            u"Supercalifragilisticexpialidocious"_qs, u"mixed 中文 and English 混排 text"_qs};
    for (const QString& text : texts) {
        // The range starts below the width of a long word, so breaks inside words are covered, and
        // the uneven step avoids testing only round widths.
        for (double width = 20; width < 900; width += 13.7) {
            QTextLayout layout(text, styled);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            int lines = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width must be set before the next createLine, because it decides how much
                // text this line takes and where the next one begins.
                line.setLineWidth(width);
                ++lines;
            }
            layout.endLayout();
            QCOMPARE(measure.lineCount(text, style, width), lines);
            // This is the condition for the shortcut: text that is no wider than the line must not
            // wrap in the full layout either.
            if (measure.width(text, style) <= width) {
                QCOMPARE(lines, 1);
            }
        }
    }
}

void TestCaptions::layoutAgreesWithExactMeasure() {
    // The layout answers most fit and width questions from estimates; its
    // rows, balance and screens must be the ones exact measuring gives.
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QtCaptionMeasure measure(font);
    CaptionStyle style;
    style.mode = SubtitleMode::translated;
    const double fontPixels = 30;
    const CaptionTextStyle textStyle = captionTextStyle(style, fontPixels, false);
    const QList<QPair<QString, QString>> texts{
        {u"If you had asked me ten years ago whether I would end up running this company, I would have "
         u"laughed. "
         "Today I am not so sure, and that is what keeps me awake at night."_qs,
         u"en"_qs},
        {u"如果十年前你问我会不会最后经营这家公司，我一定会笑出来，但是现在回头看，一切好像早就注定了。"_qs,
         u"zh"_qs},
        {u"十年前に、この会社を経営することになるかと聞かれていたら、きっと笑っていたと思います。でも今は違う。"_qs,
         u"ja"_qs},
        {u"我用iPhone拍的 2024年的照片，“Wavy Today” 和 AVAST 的 logo 都在里面，你看 To Yo."_qs, u"zh"_qs},
        {u"Tell me what you want to do, because we have very little time left"_qs, u"en"_qs},
    };
    for (const auto& [text, lang] : texts) {
        for (double available = 300; available <= 1400; available += 97) {
            // The same room as in layoutCaption: 300 gives min(270, 268) - 42 = 226. The clamp
            // needs an upper limit of at least zero, which holds as `available` starts at 300.
            const double room =
                std::max(1.0, std::clamp(0.9 * available, 0.0, available - 32) - 1.4 * fontPixels);
            const CaptionFitTest fits = [&](const QString& row) {
                return measure.lineCount(row, textStyle, room) <= 1;
            };
            const CaptionWidthOf width = [&](const QString& row) { return measure.width(row, textStyle); };
            // Rebuilds the layout's row breaking from exact answers: greedy rows without an orphan
            // first, then a better break if there are exactly two. When balanceTwoRows finds no
            // pair, the greedy rows stand.
            const auto wrap = [&](const QString& t, bool balance) {
                const QStringList units = captionUnits(t);
                QStringList rows = wrapAvoidingOrphan(units, fits);
                if (balance && rows.size() == 2) {
                    if (auto pair = balanceTwoRows(units, fits, width, lang)) {
                        rows = QStringList{pair->first, pair->second};
                    }
                }
                return rows.join(u'\n');
            };
            const Cue cue = cueOf(0, 30, text);
            // Rows are counted on the unbalanced wrap, since balancing moves a break but does not
            // add one. Going through lineCount instead of counting line feeds lets a unit wider
            // than the room count for every line it takes.
            const auto screens = captionScreens(
                cue, lang,
                [&](const QString& t) { return measure.lineCount(wrap(t, false), textStyle, room); }, text);
            const auto layout = layoutCaption(cue, style, measure, {}, available, fontPixels, lang);
            QCOMPARE(layout.lines.front().text, wrap(text, true));
            // Whether screens exist is compared before their contents, so the loop below does not
            // read a missing list.
            QCOMPARE(bool(layout.screens), bool(screens));
            if (screens) {
                QCOMPARE(layout.screens->size(), screens->size());
                for (size_t i = 0; i < screens->size(); ++i) {
                    // captionScreens hands back plain text, which the layout wraps and balances
                    // per screen; the expected text has to go through the same steps.
                    QCOMPARE(layout.screens->at(i).text, wrap(screens->at(i).text, true));
                    QCOMPARE(layout.screens->at(i).end, screens->at(i).end);
                }
            }
        }
    }
}

namespace {

// Measures as the toolkit answers each question afresh, keeping nothing:
// the fonts are made anew, every text is laid out or shaped on its own.
class FreshCaptionMeasure final : public CaptionMeasure {
public:
    explicit FreshCaptionMeasure(QFont base) : _fonts(std::move(base)) {}

    int lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const override {
        const QFont font = _fonts.fontFor(style);
        int lines = 0;
        // Split by hand because QTextLayout lays out one paragraph and does not start a new line
        // at a line feed. An empty part still counts as a row, so "a\n\nb" gives 3.
        for (const QString& part : text.split(u'\n')) {
            if (part.isEmpty() || QFontMetricsF(font).horizontalAdvance(part) <= maxWidth) {
                ++lines;
                continue;
            }
            QTextLayout layout(part, font);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            // Fixed to left-to-right to match the direction the corpus test passes to the other
            // layoutCaption.
            option.setTextDirection(Qt::LeftToRight);
            layout.setTextOption(option);
            layout.beginLayout();
            int partLines = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(maxWidth);
                ++partLines;
            }
            layout.endLayout();
            lines += std::max(1, partLines);
        }
        return std::max(1, lines);
    }
    double width(const QString& text, const CaptionTextStyle& style) const override {
        const QFontMetricsF metrics(_fonts.fontFor(style));
        // The width of a text with line feeds is that of its widest part, not the sum; empty text
        // gives 0.
        double widest = 0;
        for (const QString& part : text.split(u'\n')) {
            widest = std::max(widest, metrics.horizontalAdvance(part));
        }
        return widest;
    }
    double advance(const QString& text, const CaptionTextStyle& style) const override {
        const QFontMetricsF metrics(_fonts.fontFor(style));
        // A single ordinary character is measured as a QChar. A mark or half of a surrogate pair
        // is not a full character, so it goes through the string overload. Checking the size first
        // keeps front() off empty text.
        if (text.size() == 1 && !text.front().isMark() && !text.front().isSurrogate()) {
            return metrics.horizontalAdvance(text.front());
        }
        return metrics.horizontalAdvance(text);
    }

private:
    QtCaptionMeasure _fonts;  // only for fontFor, which keeps nothing
};

}  // namespace

void TestCaptions::corpusLayoutsMatchFreshMeasuring() {
    // Every cue of the benchmark's corpus, laid out the first time (no widths
    // kept from earlier cues) and again, gives what measuring afresh gives.
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const std::vector<test::CaptionCorpusSample> corpus = test::captionCorpus();
    // The wide space leaves many cues unbroken, while 500 forces more rows and screens.
    for (double available : {1280.0, 500.0}) {
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            const test::CaptionCorpusSample& s = corpus[i];
            const double fontPixels = scaledCaptionPixels(s.style.fontSize, 720);
            const FreshCaptionMeasure fresh(font);
            // Calculated once per cue through the overload that takes a measure; the passes below
            // use the one that takes a font, so the two paths are held against each other.
            const CaptionLayout expected = layoutCaption(s.cue, s.style, fresh, s.sourceLanguage, available,
                                                         fontPixels, s.targetLanguage);
            // Clears the kept widths so that the "first" pass starts empty. It must stay outside
            // the pass loop: clearing before "again" as well would leave the reuse of kept widths
            // untested.
            QtCaptionMeasure::forgetTexts();
            for (const char* pass : {"first", "again"}) {
                const CaptionLayout layout =
                    layoutCaption(s.cue, s.style, Qt::LeftToRight, font, 1.0, s.sourceLanguage, available,
                                  fontPixels, s.targetLanguage);
                // The last two values go into one arg call, so a percent sign with a digit in the
                // cue text is not taken for a placeholder.
                QVERIFY2(layout == expected, qPrintable(QStringLiteral("cue %1 at %2 (%3): %4")
                                                            .arg(i)
                                                            .arg(available)
                                                            .arg(QLatin1String(pass), s.cue.text)));
            }
        }
    }
}

void TestCaptions::piecesOfALineMeasureAsShapedAlone_data() {
    QTest::addColumn<QString>("line");
    // Kerning Latin pairs, kana that kern with each other, ideographs,
    // punctuation of no script, digits, a mark and a line feed.
    QTest::newRow("latin") << QStringLiteral("AVATAR Ty. We walked, \"Yo\" 10 yards.");
    QTest::newRow("kana") << QStringLiteral("私たちは何時間も川沿いを歩いて、それからやっと家に帰りました。");
    QTest::newRow("mixed") << QStringLiteral(
        "あの夜ニューヨークでNew York「本当に」何が起きたのか、2024年。");
    QTest::newRow("hanzi") << QStringLiteral("如果十年前你问我会不会最后经营这家公司，我一定会笑出来。");
    // The accents are separate code units after their letters, so some pieces begin with a bare
    // mark and others end just before one.
    QTest::newRow("mark") << QStringLiteral("cafe\u0301 au lait, na\u0308ive");
    QTest::newRow("line feed") << QStringLiteral("Where are you going?\nどこへ行くの？ Come on!");
}

void TestCaptions::piecesOfALineMeasureAsShapedAlone() {
    // Every piece of a line, measured as part of it, is as wide as the same
    // text shaped on its own.
    QFETCH(QString, line);
    const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The weights of the main line and of the source line. Kept widths are dropped before each, so
    // neither run depends on the other.
    for (const int weight : {600, 500}) {
        QtCaptionMeasure::forgetTexts();
        const QtCaptionMeasure measure(font);
        const CaptionTextStyle style{27, weight, 1.0};
        const QFontMetricsF metrics(measure.fontFor(style));
        // Tries each start with each end, n * (n + 1) / 2 pieces for a line of n units without a
        // line feed, including pieces that cut a kerning pair or part a letter from its mark.
        for (qsizetype from = 0; from < line.size(); ++from) {
            for (qsizetype to = from + 1; to <= line.size(); ++to) {
                const QString piece = line.mid(from, to - from);
                if (piece.contains(u'\n')) {
                    // Longer pieces from this start would contain the line feed too, so the inner
                    // loop can stop. The outer loop then goes on to starts beyond it.
                    break;
                }
                // Compared with == because QCOMPARE allows doubles a small difference, and the
                // widths are meant to match exactly.
                QVERIFY2(measure.widthWithin(piece, line, style) == metrics.horizontalAdvance(piece),
                         qPrintable(QStringLiteral("[%1] of [%2]").arg(piece, line)));
            }
        }
    }
}
