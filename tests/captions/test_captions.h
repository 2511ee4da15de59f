/*
 * Supplies helpers for the caption tests and declares the QtTest class that runs them. The helpers
 * let tests count in characters instead of pixels: maxChars serves as the fit test for
 * wrapAvoidingOrphan, and rowsAt builds on it to act as a row counter. RecordingMeasure answers
 * like a fixed-width measure while keeping the styles it was asked about. QtTest runs the private
 * slots in declaration order, and a slot ending in _data fills the table for its namesake first.
 */
#pragma once
// Caption breaking, screens, style and layout.

#include "app/captions/caption_breaks.h"
#include "app/captions/caption_layout.h"
#include "app/captions/caption_measure.h"
#include "app/captions/caption_screens.h"
#include "app/captions/caption_style.h"
#include "app/captions/caption_text.h"
#include "app/captions/caption_units.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "tests/support/caption_corpus.h"
#include "tests/support/test_main.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace orvelle;
using nlohmann::ordered_json;

namespace captions_test {

// Accepts a trimmed row of at most `n` code units.
inline CaptionFitTest maxChars(int n) {
    return [n](const QString& row) { return row.size() <= n; };
}

// Rows a text takes at `n` characters a row, a too-long unit taking as many
// rows as a text layout would give it.
inline CaptionRowCount rowsAt(int n) {
    // `n` must be above zero, since it divides below. The lambda copies it, so the returned
    // counter may outlive this call.
    return [n](const QString& text) {
        int rows = 0;
        for (const QString& row : wrapAvoidingOrphan(captionUnits(text), maxChars(n))) {
            // Rounds up: with n = 10 a row of 23 units counts 32 / 10 = 3 rows. An empty row would
            // give 0 and is raised to 1.
            rows += std::max<int>(1, int((row.size() + n - 1) / n));
        }
        // Text that wraps to no rows still occupies one.
        return std::max(1, rows);
    };
}

// Leaving `source` out gives a cue with no source text, which differs from passing an empty
// string.
inline Cue cueOf(double start, double end, const QString& text,
                 std::optional<QString> source = std::nullopt) {
    return Cue{start, end, text, std::move(source)};
}

// The length is predictable: count * letters + count - 1, so words(8) has 39 characters. Letters
// restart at 'a' after 26 words.
inline QString words(int count, int letters = 4) {
    QStringList out;
    for (int i = 0; i < count; ++i) {
        out.append(QString(letters, QChar(u'a' + i % 26)));
    }
    return out.join(u' ');
}

// Records the styles a layout measures with.
class RecordingMeasure final : public CaptionMeasure {
public:
    // The style is noted before forwarding, so the answers are the same as those of `inner` alone.
    int lineCount(const QString& text, const CaptionTextStyle& style, double maxWidth) const override {
        seen.append(style);
        return inner.lineCount(text, style, maxWidth);
    }
    double width(const QString& text, const CaptionTextStyle& style) const override {
        seen.append(style);
        return inner.width(text, style);
    }
    double advance(const QString& text, const CaptionTextStyle& style) const override {
        seen.append(style);
        return inner.advance(text, style);
    }
    FixedWidthCaptionMeasure inner;
    // Mutable because the measuring methods are const. Entries pile up in call order, repeats
    // included.
    mutable QList<CaptionTextStyle> seen;
};

}  // namespace captions_test

using namespace captions_test;

class TestCaptions : public QObject {
    Q_OBJECT

private slots:
    // ---- units and wrapping
    void units_data();
    void units();
    void unitsRejoinText();
    void unitSlices_data();
    void unitSlices();
    void wrap_data();
    void wrap();
    void wrapNeverStartsWithClosingMark();

    // ---- two-row break
    void breakRank_data();
    void breakRank();
    void chooseTwoRowBreak_data();
    void chooseTwoRowBreak();
    void balanceEnglish();

    // ---- screens
    void screenCount_data();
    void screenCount();
    void screensNeedTimableCue_data();
    void screensNeedTimableCue();
    void timedPages();
    void weights_data();
    void weights();
    void screensPreferClauseBoundary();
    void shortScreensFallBackToGreedy();
    void fourScreensCoverTheCue();
    void sequentialPagesSplitLongUnit();
    void sequentialPagesRejectHugeGrapheme();

    // ---- style
    void styleDefaultsFromSettings();
    void styleFromStoredSettings();
    void lineHeight_data();
    void lineHeight();
    void scaledPixels_data();
    void scaledPixels();
    void lineChars_data();
    void lineChars();
    void wideLanguage_data();
    void wideLanguage();
    void shadowStrength_data();
    void shadowStrength();
    void effectStrengths();
    void rangeText_data();
    void rangeText();
    void lines();
    void exportLayout_data();
    void exportLayout();
    void styleJsonAndCopy();

    // ---- layout
    void boxWidth_data();
    void boxWidth();
    void bilingualWidening_data();
    void bilingualWidening();
    void translatedTwoRowsBalanced();
    void translatedLongCueScreens();
    void screenSelectionByTime();
    void sourceModeUsesSourceLanguageAndMainStyle();
    void lineFeedsKept();
    void sourceLineSmaller();
    void realFontsRowsFit();
    void realMeasureMatchesTextLayout();
    void layoutAgreesWithExactMeasure();
    void corpusLayoutsMatchFreshMeasuring();
    void piecesOfALineMeasureAsShapedAlone_data();
    void piecesOfALineMeasureAsShapedAlone();
};
