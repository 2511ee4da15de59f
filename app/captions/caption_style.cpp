/*
 * Copies the caption settings into a plain value and derives measures from them: line height,
 * pixel size, stroke strength, slider texts and export hints. fromSettings fills a style through
 * the long constructor, and toJson writes it out with the line height and stroke strength already
 * computed. For an export, captionExportLayout lets captionWideFor judge the script of the
 * language shown and passes the answer to captionLineChars.
 */
#include "app/captions/caption_style.h"

#include "app/captions/caption_text.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

using nlohmann::ordered_json;

CaptionStyle::CaptionStyle(SubtitleMode mode, int fontSize, int background, int sourceScale, int width,
                           QString textColor, int lineSpacing, double bottom, double offsetX, int outline,
                           int outlineOpacity, int effectShadow, int shadowOpacity, int boxWidth, int boxHeight)
    : mode(mode)
    , fontSize(fontSize)
    , background(background)
    , sourceScale(sourceScale)
    , width(width)
    , textColor(std::move(textColor))
    , lineSpacing(lineSpacing)
    , bottom(bottom)
    , offsetX(offsetX)
    , outline(outline)
    , outlineOpacity(outlineOpacity)
    , effectShadow(effectShadow)
    , shadowOpacity(shadowOpacity)
    , boxWidth(boxWidth)
    , boxHeight(boxHeight) {}

CaptionStyle CaptionStyle::fromSettings(const AppSettings& settings) {
    // The arguments must follow the constructor's order. Most are integers, so a swapped pair
    // would compile and fill the wrong fields.
    return CaptionStyle(settings.subtitleMode(), settings.captionFontSize(), settings.captionBackground(),
                        settings.captionSourceScale(), settings.captionWidth(), settings.captionTextColor(),
                        settings.captionLineSpacing(), settings.subtitleBottom(), settings.captionOffsetX(),
                        settings.captionEffect(QStringLiteral("outline")),
                        settings.captionEffect(QStringLiteral("outlineOpacity")),
                        settings.captionEffect(QStringLiteral("shadow")),
                        settings.captionEffect(QStringLiteral("shadowOpacity")),
                        settings.captionEffect(QStringLiteral("boxWidth")),
                        settings.captionEffect(QStringLiteral("boxHeight")));
}

double CaptionStyle::lineHeight() const { return captionLineHeight(lineSpacing); }

ordered_json CaptionStyle::toJson() const {
    ordered_json j = ordered_json::object();
    j["mode"] = subtitleModeName(mode).toStdString();
    j["fontSize"] = fontSize;
    j["background"] = background;
    j["sourceScale"] = sourceScale;
    j["lineHeight"] = lineHeight();
    j["width"] = width;
    j["textColor"] = textColor.toStdString();
    j["shadow"] = captionShadowStrength(background);
    j["bottom"] = bottom;
    j["offsetX"] = offsetX;
    j["outline"] = outline;
    j["outlineOpacity"] = outlineOpacity;
    j["effectShadow"] = effectShadow;
    j["shadowOpacity"] = shadowOpacity;
    j["boxWidth"] = boxWidth;
    j["boxHeight"] = boxHeight;
    return j;
}

CaptionStyle CaptionStyle::copyWith(std::optional<int> newFontSize, double newOffsetX) const {
    CaptionStyle copy = *this;
    if (newFontSize) {
        copy.fontSize = *newFontSize;
    }
    // The offset is replaced on every call, whereas a missing font size keeps the old one. A
    // caller that changes only the size has to pass the current offset.
    copy.offsetX = newOffsetX;
    return copy;
}

// Rounded to hundredths: a spacing of 100 gives 1.35, and 115 gives 155.25, then 155, then 1.55.
double captionLineHeight(int lineSpacing) { return std::round(lineSpacing * 1.35) / 100.0; }

double scaledCaptionPixels(int fontSize, double shorterSide) {
    if (!std::isfinite(shorterSide) || shorterSide <= 0) {
        return fontSize;
    }
    // Size 24 on a shorter side of 1080 gives 48.6, rounded to 49. On 2160 it gives 97, held at
    // 64. The early return above skips these limits.
    return std::clamp(std::round(shorterSide * 0.045 * fontSize / 24), 14.0, 64.0);
}

std::vector<CaptionLine> captionLines(const QString& text, const std::optional<QString>& sourceText,
                                      SubtitleMode mode) {
    // Trimming only decides whether the source is blank; the text shown keeps its own spacing.
    const QString sourceLine =
        (sourceText && !captions::captionTrim(*sourceText).isEmpty()) ? *sourceText : UiText::missingSource();
    switch (mode) {
        case SubtitleMode::translated:
            return {{false, text}};
        case SubtitleMode::source:
            return {{false, sourceLine}};
        case SubtitleMode::bilingual:
            break;
    }
    return {{false, text}, {true, sourceLine}};
}

int captionLineChars(int fontSize, bool wide, int width) {
    // Width 90 at size 24 gives 34 wide characters, and size 48 gives 17. fontSize is a divisor
    // and must not be zero.
    double x = double(width * 34) / 90 * 24 / fontSize;
    if (!wide) {
        // Narrow letters count as 0.44 of a wide one, so 34 becomes 77 after rounding down.
        x /= 0.44;
    }
    return std::clamp(int(std::floor(x)), 8, 120);
}

bool captionWideFor(SubtitleMode mode, const std::optional<QString>& sourceLanguage,
                    const std::optional<QString>& targetLanguage) {
    // The bilingual mode is judged by the target language, as the translation is its main line.
    return captionWideLanguage(mode == SubtitleMode::source ? sourceLanguage : targetLanguage);
}

bool captionWideLanguage(const std::optional<QString>& language) {
    const QString lower = language.value_or(QString()).toLower();
    // Only the part before the first hyphen counts, so "zh-Hant" is wide. A missing language gives
    // an empty base and counts as narrow.
    const QString base = lower.section(u'-', 0, 0);
    return base == u"zh" || base == u"yue" || base == u"ja" || base == u"ko";
}

double captionShadowStrength(int background) {
    // Background 0 gives 1.0 and 30 gives 0.6. From 60 upwards the result stays at 0.2, so the
    // stroke never vanishes.
    return std::round(std::clamp(1.0 - background / 75.0, 0.2, 1.0) * 100) / 100;
}

// Half the value in hundredths of the font size: 50 gives 0.25. The outline below takes a tenth,
// so 50 gives 0.05.
double captionShadowEm(int value) { return std::round(value * 0.5) / 100; }

double captionOutlineEm(int value) { return std::round(value * 0.1) / 100; }

QString captionRangeText(const QString& effect, int value) {
    // Zero has to be handled before the general texts, or a box width of 0 would read as a
    // percentage. An opacity of 0 still reads "0%".
    if (value == 0 && (effect == u"outline" || effect == u"shadow")) {
        return tr(QStringLiteral("关"));
    }
    if (value == 0 && (effect == u"boxWidth" || effect == u"boxHeight")) {
        return tr(QStringLiteral("贴合文字"));
    }
    if (effect == u"boxWidth") {
        return tr(QStringLiteral("画面宽 {0}%"), {value});
    }
    if (effect == u"boxHeight") {
        return tr(QStringLiteral("画面高 {0}%"), {value});
    }
    return QString::number(value) + u'%';
}

ordered_json captionExportLayout(const CaptionStyle& style, const std::optional<QString>& sourceLanguage,
                                 const QString& targetLanguage) {
    ordered_json layout = ordered_json::object();
    const bool wrap = style.width < 90;
    // Bilingual captions at width 90 or more get an empty object. Other modes at that width get
    // "lineChars" alone, and below 90 each mode gets both hints.
    if (style.mode == SubtitleMode::bilingual && !wrap) {
        return layout;
    }
    const bool wide = captionWideFor(style.mode, sourceLanguage, targetLanguage);
    layout["lineChars"] = captionLineChars(style.fontSize, wide, style.width);
    if (wrap) {
        layout["wrap"] = 1;
    }
    return layout;
}

}  // namespace orvelle
