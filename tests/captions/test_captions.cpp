// Caption breaking: units, wrapping, the two-row break and screens.

#include "tests/captions/test_captions.h"

// ---------------------------------------------------------------- units

void TestCaptions::units_data() {
    // A unit is a piece of text that wrapping keeps whole. Joined in order, the units give the
    // text back without its leading space, since spaces stay at the end of the unit before them.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("latin") << u"Hello, world!"_qs << QStringList{u"Hello, "_qs, u"world!"_qs};
    // The space already ended the first unit, so the comma cannot join it and stands alone.
    QTest::newRow("closing after space")
        << u"Hello , world"_qs << QStringList{u"Hello "_qs, u", "_qs, u"world"_qs};
    // Each ideograph is a unit, and a closing mark joins the one before it, so a row cannot start
    // with the mark.
    QTest::newRow("chinese") << u"你好，世界。"_qs << QStringList{u"你"_qs, u"好，"_qs, u"世"_qs, u"界。"_qs};
    // An opening bracket joins the character after it, so a row cannot end with it.
    QTest::newRow("brackets") << u"「你好」"_qs << QStringList{u"「你"_qs, u"好」"_qs};
    QTest::newRow("latin in chinese")
        << u"我用iPhone拍的"_qs << QStringList{u"我"_qs, u"用"_qs, u"iPhone"_qs, u"拍"_qs, u"的"_qs};
    QTest::newRow("digits") << u"2024年"_qs << QStringList{u"2024"_qs, u"年"_qs};
    // With no ideograph in the word, brackets are not looked at and only spaces divide the text.
    QTest::newRow("parens no ideograph") << u"(hello)"_qs << QStringList{u"(hello)"_qs};
    QTest::newRow("quotes no ideograph") << u"“quoted”"_qs << QStringList{u"“quoted”"_qs};
    QTest::newRow("outer space") << u"  a b "_qs << QStringList{u"a "_qs, u"b "_qs};
    QTest::newRow("empty") << QString() << QStringList{};
    // The ideographic space U+3000 counts as space like the others, and blank text gives no units.
    QTest::newRow("blank") << u" \t\u3000\n"_qs << QStringList{};
    QTest::newRow("combining mark") << u"漢\u0301"_qs << QStringList{u"漢\u0301"_qs};
    // The joined emoji is not split, and it also stays with the ideograph before it.
    QTest::newRow("zwj emoji") << u"你👨‍👩‍👧"_qs << QStringList{u"你👨‍👩‍👧"_qs};
    QTest::newRow("japanese") << u"これは、ペンです。"_qs
                              << QStringList{u"こ"_qs, u"れ"_qs, u"は、"_qs, u"ペ"_qs,
                                             u"ン"_qs, u"で"_qs, u"す。"_qs};
    // One ideograph in the word is enough for the bracket rules to apply, even to ASCII
    // parentheses.
    QTest::newRow("opening in latin word") << u"(你好)"_qs << QStringList{u"(你"_qs, u"好)"_qs};
    QTest::newRow("nested openings") << u"说：「《书》」"_qs << QStringList{u"说："_qs, u"「《书》」"_qs};
    // Each of these characters takes two UTF-16 code units, so cutting by QChar would break them.
    QTest::newRow("supplementary han") << u"𠀀𠀁"_qs << QStringList{u"𠀀"_qs, u"𠀁"_qs};
    // The space ends the unit, so the opening bracket does not reach the character after it.
    QTest::newRow("opening then space") << u"「 你"_qs << QStringList{u"「 "_qs, u"你"_qs};
}

void TestCaptions::units() {
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(captionUnits(text), expected);
}

void TestCaptions::unitsRejoinText() {
    const QStringList texts{u"  Er sagte: „Nein“, dann ging er."_qs,
                            u"東京から大阪へ（新幹線で）行きました！"_qs, u"मैंने कहा नमस्ते"_qs,
                            u"Café ñandú 🇫🇷 flag"_qs, u"a\u200db c"_qs};
    for (const QString& text : texts) {
        const QStringList units = captionUnits(text);
        QCOMPARE(units.join(QString()), captions::captionTrimStart(text));
        const std::vector<int> ends = captions::graphemeEnds(text);
        // graphemeEnds counts from the start of the untrimmed text, so the offset begins after the
        // dropped leading space. In the first text that is 2, and the unit "Er " then ends at 5.
        int offset = int(text.size() - captions::captionTrimStart(text).size());
        for (const QString& unit : units) {
            QVERIFY(!unit.isEmpty());
            QVERIFY2(!captions::isCaptionSpace(unit.front().unicode()), qPrintable(unit));
            offset += int(unit.size());
            // Each unit must end where a grapheme ends, so no flag, vowel sign or joined sequence
            // is split between units.
            QVERIFY2(std::find(ends.begin(), ends.end(), offset) != ends.end(), qPrintable(text));
        }
    }
}

void TestCaptions::unitSlices_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("everySlice");  // every range of units may be sliced
    QTest::newRow("latin") << u"Where are you going, my friend?"_qs << true;
    QTest::newRow("chinese") << u"我已经告诉过你了，今晚我不回来。"_qs << true;
    QTest::newRow("brackets") << u"说：「《书》」好（新干线）了"_qs << true;
    QTest::newRow("kana and latin words") << u"これは iPhone です。東京 Tower"_qs << true;
    // Words that hold an ideograph and Latin letters: a range may end (or
    // start) on a part with no ideograph, which cuts as one unit.
    QTest::newRow("mixed word") << u"a,b好 c,d好e,f"_qs << false;
    QTest::newRow("latin in chinese") << u"我用iPhone拍的(def)好"_qs << false;
    QTest::newRow("combining mark") << u"漢\u0301字 e\u0301a"_qs << false;
    QTest::newRow("emoji") << u"你👨‍👩‍👧好 🇫🇷 flag"_qs << false;
}

void TestCaptions::unitSlices() {
    // Where a slice is allowed it is what cutting the range's text gives,
    // trimmed or not.
    QFETCH(QString, text);
    QFETCH(bool, everySlice);
    const QStringList units = captionUnits(text);
    int sliced = 0;
    int ranges = 0;
    // Tries each range [from, to) of at least one unit. The six units of the Latin row give 21
    // ranges.
    for (qsizetype from = 0; from < units.size(); ++from) {
        for (qsizetype to = from + 1; to <= units.size(); ++to) {
            ++ranges;
            const QStringList slice = units.mid(from, to - from);
            const QString joined = slice.join(QString());
            const bool same = captionUnits(joined) == slice;
            // captionUnitsAreSlice may refuse a range that would in fact cut the same, but only in
            // rows where everySlice is false. When it accepts, cutting the joined text again must
            // give the same units.
            if (!captionUnitsAreSlice(units, from, to)) {
                QVERIFY2(!everySlice, qPrintable(joined));
                continue;
            }
            ++sliced;
            QVERIFY2(same, qPrintable(joined));
            // Trimming changes only the last unit, because no unit starts with a space.
            QStringList trimmed = slice;
            trimmed.last() = captions::captionTrimEnd(trimmed.last());
            QCOMPARE(captionUnits(captions::captionTrim(joined)), trimmed);
        }
    }
    // Without this, a check that refused each range would pass the rows where everySlice is false.
    QVERIFY(sliced > 0);
    // Those rows must also have at least one refusal, so a check that accepts everything fails.
    QVERIFY(everySlice || sliced < ranges);
}

void TestCaptions::wrap_data() {
    QTest::addColumn<QStringList>("units");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("expected");
    // Filling rows greedily gives "a b c d" and "eeeee", since all five need 13 characters. Moving
    // d down leaves no single unit on the last row. Moving c as well would fit at 9 characters,
    // but the row above keeps its three units.
    QTest::newRow("orphan repaired") << QStringList{u"a "_qs, u"b "_qs, u"c "_qs, u"d "_qs, u"eeeee"_qs} << 11
                                     << QStringList{u"a b c"_qs, u"d eeeee"_qs};
    // Moving c down would need 12 characters of the 11 allowed, so the last unit stays alone.
    QTest::newRow("row before too short") << QStringList{u"a "_qs, u"b "_qs, u"c "_qs, u"eeeeeeeeee"_qs} << 11
                                          << QStringList{u"a b c"_qs, u"eeeeeeeeee"_qs};
    // Greedy rows put six units above. Moving f and then e gives a last row of 12 characters; d
    // would make it 14, over the limit of 13.
    QTest::newRow("repaired twice") << QStringList{u"a "_qs, u"b "_qs, u"c "_qs,      u"d "_qs,
                                                   u"e "_qs, u"f "_qs, u"gggggggg"_qs}
                                    << 13 << QStringList{u"a b c d"_qs, u"e f gggggggg"_qs};
    QTest::newRow("repair does not fit")
        << QStringList{u"a "_qs, u"b "_qs, u"c "_qs, u"d "_qs, u"eeeeeeeeee"_qs} << 11
        << QStringList{u"a b c d"_qs, u"eeeeeeeeee"_qs};
    // Wrapping never divides a unit: one wider than the limit gets a row to itself and overflows.
    QTest::newRow("one long unit") << QStringList{u"abcdefghijklmnop"_qs} << 5
                                   << QStringList{u"abcdefghijklmnop"_qs};
    QTest::newRow("long unit between") << QStringList{u"a "_qs, u"bbbbbbbbbbbb "_qs, u"c"_qs} << 5
                                       << QStringList{u"a"_qs, u"bbbbbbbbbbbb"_qs, u"c"_qs};
    QTest::newRow("fits one row") << QStringList{u"a "_qs, u"b"_qs} << 10 << QStringList{u"a b"_qs};
    QTest::newRow("no units") << QStringList{} << 10 << QStringList{};
}

void TestCaptions::wrap() {
    QFETCH(QStringList, units);
    QFETCH(int, limit);
    QFETCH(QStringList, expected);
    QCOMPARE(wrapAvoidingOrphan(units, maxChars(limit)), expected);
}

void TestCaptions::wrapNeverStartsWithClosingMark() {
    const QString text = u"他说：「今天很好，我们去公园吧！」然后（笑）走了。"_qs;
    const QString closers = u"，。：！」）"_qs;
    const QString openers = u"「（"_qs;
    // At limit 2 some units, such as 吧！」, are wider than a row, so the rule is checked on
    // overflowing rows as well.
    for (int limit = 2; limit <= 8; ++limit) {
        const QStringList rows = wrapAvoidingOrphan(captionUnits(text), maxChars(limit));
        // The text has no spaces, so the rows join back to it exactly; trimming at row ends
        // removes nothing.
        QCOMPARE(rows.join(QString()), text);
        for (const QString& row : rows) {
            QVERIFY2(!closers.contains(row.front()), qPrintable(row));
            QVERIFY2(!openers.contains(row.back()), qPrintable(row));
        }
    }
}

// ---------------------------------------------------------------- two-row break

void TestCaptions::breakRank_data() {
    // The cut is the number of units in the top row. Lower ranks are better: 0 follows a clause
    // mark, 1 comes before a connective, 2 is neutral and 3 forbids the break.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("rank");
    const QString went = u"I went home, and then slept"_qs;
    // The units are "I ", "went ", "home, ", "and ", "then " and "slept". Cut 3 lies both after
    // the comma and before "and", and the comma decides.
    QTest::newRow("clause beats connective") << went << 3 << u"en"_qs << 0;
    QTest::newRow("after tail word and") << went << 4 << u"en"_qs << 3;
    QTest::newRow("after I") << went << 1 << u"en-US"_qs << 3;
    QTest::newRow("neutral") << went << 5 << u"en"_qs << 2;
    QTest::newRow("before connective") << u"I stayed home because it rained"_qs << 3 << u"en"_qs << 1;
    // The comma lies inside a quotation that is still open at the cut, so it does not earn rank 0.
    // In the next row the quotation closes before the cut.
    QTest::newRow("open quote") << u"He said “Hello, friend”"_qs << 3 << u"en"_qs << 2;
    QTest::newRow("closed quote") << u"He said “Hello,” friend"_qs << 3 << u"en"_qs << 0;
    // Two capitalised words in a row are kept together like a name. The next row shows that a
    // capital on the first unit does not count, since any sentence may begin with one.
    QTest::newRow("two capitals") << u"in New York"_qs << 2 << u"en"_qs << 3;
    QTest::newRow("capital after first unit") << u"Paris London"_qs << 1 << u"en"_qs << 2;
    QTest::newRow("zh de ends top") << u"我们的朋友"_qs << 3 << u"zh"_qs << 3;
    QTest::newRow("zh de starts bottom") << u"我们的朋友"_qs << 2 << u"zh-Hant"_qs << 3;
    QTest::newRow("zh connective") << u"我很累但是很开心"_qs << 3 << u"zh"_qs << 1;
    // The connective 但是 spans two units. Only the cut before it ranks 1; the cut inside it is
    // neutral.
    QTest::newRow("zh inside connective") << u"我很累但是很开心"_qs << 4 << u"zh"_qs << 2;
    // The tail word 一个 is also made of two units, so the text before the cut is compared, not just
    // its last unit.
    QTest::newRow("zh two-char tail") << u"我买了一个苹果"_qs << 5 << u"zh_CN"_qs << 3;
    QTest::newRow("zh clause") << u"你好，世界"_qs << 2 << u"zh"_qs << 0;
    QTest::newRow("ja before hiragana") << u"これはペンです"_qs << 2 << u"ja"_qs << 3;
    QTest::newRow("ja before katakana") << u"これはペンです"_qs << 3 << u"ja"_qs << 2;
    // The hiragana rule looks at the characters, so it applies under an English tag too.
    QTest::newRow("kana under other tag") << u"これはペンです"_qs << 2 << u"en"_qs << 3;
    // The next unit is hiragana, which alone would forbid the cut, but the clause mark is
    // considered first.
    QTest::newRow("ja clause first") << u"はい、そうです"_qs << 2 << u"ja"_qs << 0;
    QTest::newRow("tr question particle") << u"Sen de mi geldin"_qs << 2 << u"tr"_qs << 3;
    QTest::newRow("ko neutral") << u"나는 학생 입니다"_qs << 1 << u"ko"_qs << 2;
    // Without a language no word list applies, so ending the top row with "the" is merely neutral.
    QTest::newRow("no language") << u"the cat sat"_qs << 1 << QString() << 2;
    QTest::newRow("fr article tail") << u"Il mange une pomme"_qs << 3 << u"fr"_qs << 3;
    QTest::newRow("de connective") << u"Ich bleibe hier weil es regnet"_qs << 3 << u"de"_qs << 1;
    // Word lists are matched without regard to case, including letters outside ASCII such as Ü.
    QTest::newRow("de capital tail word") << u"Über den Fluss"_qs << 1 << u"de"_qs << 3;
    QTest::newRow("de connective in capitals") << u"Ich bleibe WEIL es regnet"_qs << 2 << u"de"_qs << 1;
}

void TestCaptions::breakRank() {
    QFETCH(QString, text);
    QFETCH(int, cut);
    QFETCH(QString, lang);
    QFETCH(int, rank);
    const QStringList units = captionUnits(text);
    // languageKey reduces tags such as en-US or zh_CN before the word list is looked up, while
    // captionBreakRank itself receives the tag as given.
    const QStringList words = captionConnectiveWords(captions::languageKey(lang));
    const QSet<QString> connectives(words.begin(), words.end());
    QCOMPARE(captionBreakRank(units, cut, captions::endsClause, connectives, captions::hasIdeograph, lang),
             rank);
}

void TestCaptions::chooseTwoRowBreak_data() {
    QTest::addColumn<QStringList>("units");
    QTest::addColumn<QList<int>>("ranks");  // rank of cut 1, 2, ...
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("expected");  // empty: none
    // Cut 1 gives widths 5 and 10, cut 2 gives 8 and 7. A top row narrower than the bottom one is
    // preferred even over a better rank.
    QTest::newRow("narrow rank 1 beats wide rank 0")
        << QStringList{u"aaaaa "_qs, u"bb "_qs, u"c "_qs, u"ddddd"_qs} << QList<int>{1, 0, 2} << 20
        << QStringList{u"aaaaa"_qs, u"bb c ddddd"_qs};
    // Both cuts leave the top narrower, 4 over 14 and 7 over 11, so here the better rank 0
    // decides.
    QTest::newRow("balanced narrow top")
        << QStringList{u"aaaa "_qs, u"bb "_qs, u"cc "_qs, u"dddddddd"_qs} << QList<int>{1, 0, 2} << 20
        << QStringList{u"aaaa bb"_qs, u"cc dddddddd"_qs};
    // The only cut gives 6 over 5. A wider top is accepted when there is no narrower one.
    QTest::newRow("wider top when nothing narrower")
        << QStringList{u"aaaaaa "_qs, u"bbbbb"_qs} << QList<int>{0} << 20
        << QStringList{u"aaaaaa"_qs, u"bbbbb"_qs};
    // The tops are 2, 5, 8 and 11 wide. Among equal neutral ranks the widest top still narrower
    // than its bottom wins: 5 over 8.
    QTest::newRow("neutral widest top")
        << QStringList{u"aa "_qs, u"bb "_qs, u"cc "_qs, u"dd "_qs, u"ee"_qs} << QList<int>{2, 2, 2, 2} << 20
        << QStringList{u"aa bb"_qs, u"cc dd ee"_qs};
    // Widths of 1 and 10 are far apart, but it is the only cut and it is allowed, so it is taken.
    QTest::newRow("closest widths last") << QStringList{u"a "_qs, u"bbbbbbbbbb"_qs} << QList<int>{2} << 20
                                         << QStringList{u"a"_qs, u"bbbbbbbbbb"_qs};
    // Rank 3 is never used as a last resort; the caller gets no break at all.
    QTest::newRow("forbidden everywhere")
        << QStringList{u"a "_qs, u"b "_qs, u"c"_qs} << QList<int>{3, 3} << 20 << QStringList{};
    QTest::newRow("nothing fits") << QStringList{u"aaaaa "_qs, u"bbbbb "_qs, u"ccccc"_qs} << QList<int>{2, 2}
                                  << 4 << QStringList{};
    QTest::newRow("neutral only") << QStringList{u"aaaa "_qs, u"bb "_qs, u"cc"_qs} << QList<int>{2, 2} << 20
                                  << QStringList{u"aaaa"_qs, u"bb cc"_qs};
}

void TestCaptions::chooseTwoRowBreak() {
    QFETCH(QStringList, units);
    QFETCH(QList<int>, ranks);
    QFETCH(int, limit);
    QFETCH(QStringList, expected);
    // The namespace is needed because this test has the same name as the function it calls. Cuts
    // count from 1 and the rank list from 0, and a cut without a listed rank is neutral.
    const auto result = orvelle::chooseTwoRowBreak(
        units, maxChars(limit), [](const QString& row) { return double(row.size()); },
        [&](int cut) { return ranks.value(cut - 1, 2); });
    if (expected.isEmpty()) {
        QVERIFY(!result);
    } else {
        QVERIFY(result);
        QCOMPARE((QStringList{result->first, result->second}), expected);
    }
}

void TestCaptions::balanceEnglish() {
    // Greedy rows would be "I went home, and then" / "slept": the balance
    // breaks after the clause instead.
    const QStringList units = captionUnits(u"I went home, and then slept"_qs);
    // The whole text has 27 characters and a row takes 22. The clause cut gives 12 over 14, a
    // narrower top with rank 0, while the greedy cut gives 21 over 5.
    const auto rows = balanceTwoRows(
        units, maxChars(22), [](const QString& r) { return double(r.size()); }, u"en"_qs);
    QVERIFY(rows);
    QCOMPARE(rows->first, u"I went home,"_qs);
    QCOMPARE(rows->second, u"and then slept"_qs);
}

// ---------------------------------------------------------------- screens

void TestCaptions::screenCount_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("screens");  // 0: none
    // Text that already fits in two rows needs no screens, and the result is empty rather than a
    // single screen.
    QTest::newRow("1 row") << 1 << 0;
    QTest::newRow("2 rows") << 2 << 0;
    // A screen holds two rows, so an odd count rounds up: three rows need two screens and five
    // need three.
    QTest::newRow("3 rows") << 3 << 2;
    QTest::newRow("4 rows") << 4 << 2;
    QTest::newRow("5 rows") << 5 << 3;
    QTest::newRow("6 rows") << 6 << 3;
    QTest::newRow("7 rows") << 7 << 4;
    QTest::newRow("8 rows") << 8 << 4;
    QTest::newRow("9 rows greedy") << 9 << 5;
}

void TestCaptions::screenCount() {
    QFETCH(int, rows);
    QFETCH(int, screens);
    // Two four-letter words a row of nine characters.
    const QString text = words(2 * rows);
    // Confirms the row count the table assumes; two four-letter words and a space fill the nine
    // characters.
    QCOMPARE(rowsAt(9)(text), rows);
    const auto result = captionScreens(cueOf(0, 100, text), u"en"_qs, rowsAt(9), text);
    if (screens == 0) {
        QVERIFY(!result);
        return;
    }
    QVERIFY(result);
    QCOMPARE(int(result->size()), screens);
    QStringList joined;
    for (const Cue& screen : *result) {
        QVERIFY(rowsAt(9)(screen.text) <= 2);
        QVERIFY(!screen.sourceText);
        joined.append(screen.text);
    }
    // The space at each screen break is trimmed away, so it is put back to compare with the text.
    QCOMPARE(joined.join(u' '), text);
}

void TestCaptions::screensNeedTimableCue_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    const double inf = std::numeric_limits<double>::infinity();
    // A cue must have finite times and end after it starts, or there is no length to share out
    // among the screens.
    QTest::newRow("equal") << 5.0 << 5.0;
    QTest::newRow("reversed") << 6.0 << 5.0;
    QTest::newRow("infinite end") << 0.0 << inf;
    QTest::newRow("infinite start") << -inf << 5.0;
    QTest::newRow("nan") << std::nan("") << 5.0;
}

void TestCaptions::screensNeedTimableCue() {
    QFETCH(double, start);
    QFETCH(double, end);
    // Twelve words make six rows, which screenCount divides into three screens, so only the times
    // can be the reason for an empty result here.
    const QString text = words(12);
    QVERIFY(!captionScreens(cueOf(start, end, text), u"en"_qs, rowsAt(9), text));
    // The times are valid this time, but blank text has nothing to show.
    QVERIFY(!captionScreens(cueOf(0, 10, text), u"en"_qs, rowsAt(9), u"  \n "_qs));
}

void TestCaptions::timedPages() {
    // Weights 10 and 20 share the six seconds as 2 and 4, so the boundary falls at 12. The page
    // texts are used, not the cue's own, which is empty here.
    const auto screens = captionTimedPages(cueOf(10, 16, {}), {QString(10, u'a'), QString(20, u'b')});
    QCOMPARE(int(screens.size()), 2);
    QCOMPARE(screens[0].start, 10.0);
    QCOMPARE(screens[0].end, 12.0);
    QCOMPARE(screens[1].start, 12.0);
    QCOMPARE(screens[1].end, 16.0);
    QCOMPARE(screens[1].text, QString(20, u'b'));
}

void TestCaptions::weights_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("weight");
    QTest::newRow("comma counts nothing") << u"你好，"_qs << 2;
    QTest::newRow("plain") << u"世界"_qs << 2;
    QTest::newRow("spaces and punctuation") << u"Hi, you!"_qs << 5;
    // A weight of at least 1 gives a page of punctuation alone some time on screen and keeps the
    // total from being zero.
    QTest::newRow("at least one") << u"…!?"_qs << 1;
    // Weight counts UTF-16 code units, so one character outside the basic plane weighs 2.
    QTest::newRow("surrogate pair") << u"𠀀"_qs << 2;
}

void TestCaptions::weights() {
    QFETCH(QString, text);
    QFETCH(int, weight);
    QCOMPARE(captions::captionWeight(text), weight);
}

void TestCaptions::screensPreferClauseBoundary() {
    // Both texts need three rows of 12; the ideal cut is at weight 13. With a
    // comma at weight 10 the clause cut wins over the closer cut at 14.
    const QString comma = u"aaaa bbbbbb, cccc dddd eeee ffff"_qs;
    // The total weight is 26. The clause cut is 3 away from the middle and the cut after cccc only
    // 1 away, yet the clause wins while both screens fit in two rows.
    auto result = captionScreens(cueOf(0, 10, comma), u"en"_qs, rowsAt(12), comma);
    QVERIFY(result);
    QCOMPARE(int(result->size()), 2);
    QCOMPARE(result->at(0).text, u"aaaa bbbbbb,"_qs);
    QCOMPARE(result->at(1).text, u"cccc dddd eeee ffff"_qs);

    const QString plain = u"aaaa bbbbbb cccc dddd eeee ffff"_qs;
    result = captionScreens(cueOf(0, 10, plain), u"en"_qs, rowsAt(12), plain);
    QVERIFY(result);
    QCOMPARE(result->at(0).text, u"aaaa bbbbbb cccc"_qs);
    QCOMPARE(result->at(1).text, u"dddd eeee ffff"_qs);
}

void TestCaptions::shortScreensFallBackToGreedy() {
    const QString comma = u"aaaa bbbbbb, cccc dddd eeee ffff"_qs;
    // The same text with only two seconds: the clause cut would show the first screen for 2 * 10 /
    // 26, about 0.77 seconds. The balanced cut is given up and the pages are filled in order.
    const auto result = captionScreens(cueOf(0, 2, comma), u"en"_qs, rowsAt(12), comma);
    QVERIFY(result);
    QCOMPARE(int(result->size()), 2);
    // The greedy pages, even though the second one is shorter still.
    QCOMPARE(result->at(0).text, u"aaaa bbbbbb, cccc dddd"_qs);
    QCOMPARE(result->at(1).text, u"eeee ffff"_qs);
    QCOMPARE(result->at(0).start, 0.0);
    // The first page weighs 18 of 26, about 1.38 seconds. The tolerance allows for rounding in the
    // division.
    QVERIFY(std::abs(result->at(0).end - 2.0 * 18 / 26) < 1e-9);
    QCOMPARE(result->at(1).end, 2.0);
}

void TestCaptions::fourScreensCoverTheCue() {
    // Four clauses of ten characters; each takes two rows of six, all eight.
    const QString text =
        u"今天我们一起去公园散步，然后吃了一顿很好的饭，最后回家休息了一下午，明天我们还要再去一次。"_qs;
    // Eight rows at two a screen is what makes four screens the expected count below.
    QCOMPARE(rowsAt(6)(text), 8);
    const auto result = captionScreens(cueOf(3, 19, text), u"zh"_qs, rowsAt(6), text);
    QVERIFY(result);
    QCOMPARE(int(result->size()), 4);
    double at = 3;
    double total = 0;
    // The total has to be known before the main loop, since each screen lasts 16 * weight / total
    // of the cue's 16 seconds.
    for (const Cue& screen : *result) {
        total += captions::captionWeight(screen.text);
    }
    QString joined;
    for (const Cue& screen : *result) {
        // Each screen starts exactly where the one before ended, so the cue has no gap or overlap.
        QCOMPARE(screen.start, at);
        QVERIFY(screen.end > screen.start);
        QVERIFY(std::abs((screen.end - screen.start) - 16 * captions::captionWeight(screen.text) / total) <
                1e-9);
        QVERIFY(rowsAt(6)(screen.text) <= 2);
        at = screen.end;
        joined += screen.text;
    }
    QCOMPARE(result->back().end, 19.0);
    QCOMPARE(joined, text);
    // The screens break after clause marks.
    for (size_t i = 0; i + 1 < result->size(); ++i) {
        QVERIFY2(captions::endsClause(result->at(i).text), qPrintable(result->at(i).text));
    }
}

void TestCaptions::sequentialPagesSplitLongUnit() {
    const auto fits = [](const QString& t) { return t.size() <= 4; };
    // "ab" cannot take the next unit within four characters. That unit is too long even alone, so
    // it is cut into "cdef" and "ghij", and "ghij k" would be six characters, which puts k on its
    // own page.
    const QStringList pages = captionSequentialPages({u"ab "_qs, u"cdefghij "_qs, u"k"_qs}, fits);
    QCOMPARE(pages, (QStringList{u"ab"_qs, u"cdef"_qs, u"ghij"_qs, u"k"_qs}));
}

void TestCaptions::sequentialPagesRejectHugeGrapheme() {
    const auto fits = [](const QString& t) { return t.size() <= 1; };
    // The letter and its accent are one grapheme of two code units. It cannot be divided to fit
    // one, so the function throws instead of splitting it or returning a page that does not fit.
    QVERIFY_THROWS_EXCEPTION(CaptionGeometryError, captionSequentialPages({u"e\u0301"_qs}, fits));
}

OV_TEST_GUI_MAIN(TestCaptions)
