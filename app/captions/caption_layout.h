#pragma once
// What the caption overlay draws for one cue: the width of the caption box,
// the cue's lines (translation, source or both) broken into rows, and for a
// long cue in a one-line mode the timed screens that show it two rows at a
// time. Text is measured in the styles the overlay paints with, so the rows
// made here are the rows that appear.

#include "app/captions/caption_measure.h"
#include "app/captions/caption_style.h"
#include "ov_protocol/cue.h"

#include <QFont>
#include <QString>

#include <optional>
#include <vector>

namespace orvelle {

struct CaptionLayout {
    double width = 0;                        // caption box width in logical pixels, padding included
    std::vector<CaptionLine> lines;          // rows separated by line feeds
    std::optional<std::vector<Cue>> screens; // timed screens, rows inserted; none when shown whole

    // The lines to draw at `time` (seconds): all lines without screens, else
    // the screen whose end is after the time (the last one past the end).
    std::vector<CaptionLine> at(double time) const;

    friend bool operator==(const CaptionLayout&, const CaptionLayout&) = default;
};

// The caption's horizontal padding on each side, in font sizes.
inline constexpr double kCaptionPaddingEm = 0.7;
// Least room kept between the caption box and the video area's sides, in total.
inline constexpr double kCaptionSideMargin = 32;

// Lays `cue` out for a video area `available` logical pixels wide. `fontPixels`
// is the caption's font size in logical pixels (scaledCaptionPixels); the
// languages are tags (the source language may be empty). `measure` lays text
// out in the ambient direction, default font and text scaling.
CaptionLayout layoutCaption(const Cue& cue, const CaptionStyle& style, const CaptionMeasure& measure,
                            const QString& sourceLanguage, double available, double fontPixels,
                            const QString& targetLanguage);

// The same, measuring with the toolkit's text layout in `baseFont`.
CaptionLayout layoutCaption(const Cue& cue, const CaptionStyle& style, Qt::LayoutDirection direction,
                            const QFont& baseFont, double textScale, const QString& sourceLanguage,
                            double available, double fontPixels, const QString& targetLanguage);

// The text style of a caption line: translation (or the main line) at weight
// 600, the bilingual source line at its smaller size and weight 500.
CaptionTextStyle captionTextStyle(const CaptionStyle& style, double fontPixels, bool source);

}  // namespace orvelle
