#pragma once
// How captions look: the display mode, size, width, colour, spacing,
// position and the outline, shadow and background-box effects.
//
// A style is a snapshot built from the user's settings each time it is asked
// for; it never follows later changes. Holders take a fresh one whenever the
// settings notify. The free functions turn style values into measures the
// layout, the overlay, the inspector and the export share.

#include "app/core/store/app_settings.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

namespace orvelle {

// The colour of yellow translation lines.
inline constexpr quint32 kCaptionYellowArgb = 0xFFFFE14D;

class CaptionStyle {
public:
    // The style of a fresh installation (what the settings give with no
    // preference stored).
    CaptionStyle() = default;
    CaptionStyle(SubtitleMode mode, int fontSize, int background, int sourceScale, int width, QString textColor,
                 int lineSpacing, double bottom, double offsetX, int outline, int outlineOpacity, int effectShadow,
                 int shadowOpacity, int boxWidth, int boxHeight);

    // The current caption settings.
    static CaptionStyle fromSettings(const AppSettings& settings);

    SubtitleMode mode = SubtitleMode::bilingual;
    int fontSize = 24;        // 24 is 4.5 % of the video area's shorter side
    int background = 65;      // opacity of the box behind the caption, percent; 0 = no box
    int sourceScale = 70;     // source line size, percent of the translation's
    int width = 90;           // widest caption, percent of the video area's width
    QString textColor = QStringLiteral("white");  // "white" or "yellow"
    int lineSpacing = 100;    // percent
    double bottom = 0.08;     // distance from the bottom, fraction of the height
    double offsetX = 0;       // horizontal shift, fraction of the width
    int outline = 0;
    int outlineOpacity = 100;
    int effectShadow = 0;
    int shadowOpacity = 80;
    int boxWidth = 0;         // least box width, percent of the video width; 0 fits the text
    int boxHeight = 0;        // least box height, percent of the video height; 0 fits the text

    // Line height as a multiple of the font size.
    double lineHeight() const;

    // "mode", "fontSize", "background", "sourceScale", "lineHeight", "width",
    // "textColor", "shadow" (the glyph stroke strength from the background),
    // "bottom", "offsetX", "outline", "outlineOpacity", "effectShadow",
    // "shadowOpacity", "boxWidth", "boxHeight".
    nlohmann::ordered_json toJson() const;

    // A copy showing a size or position the user is still dragging.
    CaptionStyle copyWith(std::optional<int> fontSize, double offsetX) const;

    friend bool operator==(const CaptionStyle&, const CaptionStyle&) = default;
};

// One line a cue shows: the translation, or the source text (`source` marks
// the source line of the bilingual mode). Rows are separated by line feeds.
struct CaptionLine {
    bool source = false;
    QString text;

    friend bool operator==(const CaptionLine&, const CaptionLine&) = default;
};

// Line spacing in percent to line height (a multiple of the font size).
double captionLineHeight(int lineSpacing);
// The caption's font size in logical pixels for a video area whose shorter
// side is `shorterSide` logical pixels (the font size itself when that is not
// a positive number).
double scaledCaptionPixels(int fontSize, double shorterSide);
// The lines a cue shows in `mode`; a missing or blank source text shows a
// notice in its place.
std::vector<CaptionLine> captionLines(const QString& text, const std::optional<QString>& sourceText,
                                      SubtitleMode mode);
// Approximate characters per caption line.
int captionLineChars(int fontSize, bool wide, int width);
// Whether the language shown in `mode` is written in a wide script.
bool captionWideFor(SubtitleMode mode, const std::optional<QString>& sourceLanguage,
                    const std::optional<QString>& targetLanguage);
bool captionWideLanguage(const std::optional<QString>& language);
// Opacity (0.2..1.0) of the thin dark stroke on every glyph; weaker as the
// background box gets more opaque.
double captionShadowStrength(int background);
// Shadow blur and outline half-width as fractions of the font size.
double captionShadowEm(int value);
double captionOutlineEm(int value);
// The readout of an effect's slider.
QString captionRangeText(const QString& effect, int value);
// Layout hints for a subtitle export: "lineChars" and "wrap" (1) when set.
nlohmann::ordered_json captionExportLayout(const CaptionStyle& style, const std::optional<QString>& sourceLanguage,
                                           const QString& targetLanguage);

}  // namespace orvelle
