/*
 * Answers questions about caption options by name, reading the settings or a style.
 * captionSettingValue tests the names in turn and returns at the first match, with numbers as a
 * level and the colour or preset as a choice. Option names use underscores while
 * captionEffectVisible expects keys such as "outlineOpacity"; captionEffectKey leads from the one
 * to the other.
 */
#include "app/captions/caption_setting_values.h"

#include "app/core/store/app_settings.h"

#include <cmath>

namespace orvelle {

const QStringList& captionSnapshotOptions() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const QStringList options = {
        QStringLiteral("size"),           QStringLiteral("width"),          QStringLiteral("background"),
        QStringLiteral("source_size"),    QStringLiteral("line_spacing"),   QStringLiteral("outline"),
        QStringLiteral("outline_opacity"), QStringLiteral("shadow"),        QStringLiteral("shadow_opacity"),
        QStringLiteral("box_width"),      QStringLiteral("box_height"),     QStringLiteral("position"),
        QStringLiteral("text_color"),     QStringLiteral("preset"),
    };
    return options;
}

std::optional<QString> matchingCaptionPreset(const CaptionStyle& style, const CaptionPresetMap& presets) {
    for (const auto& [name, preset] : presets)
        if (preset.width == style.width && preset.fontSize == style.fontSize)
            return name;
    return std::nullopt;
}

CaptionSettingValue captionSettingValue(const AppSettings& settings, const QString& option,
                                        const CaptionPresetMap& presets) {
    const auto level = [](int value) { return CaptionSettingValue{std::nullopt, value}; };
    if (option == QLatin1String("size"))
        return level(settings.captionFontSize());
    if (option == QLatin1String("width"))
        return level(settings.captionWidth());
    if (option == QLatin1String("background"))
        return level(settings.captionBackground());
    if (option == QLatin1String("source_size"))
        return level(settings.captionSourceScale());
    if (option == QLatin1String("line_spacing"))
        return level(settings.captionLineSpacing());
    if (const auto effect = captionEffectKey(option))
        return level(settings.captionEffect(*effect));
    if (option == QLatin1String("position") || option == QLatin1String("drag"))
        return level(int(std::round(settings.subtitleBottom() * 100)));
    if (option == QLatin1String("text_color"))
        return CaptionSettingValue{settings.captionTextColor(), std::nullopt};
    if (option == QLatin1String("preset"))
        return CaptionSettingValue{matchingCaptionPreset(CaptionStyle::fromSettings(settings), presets),
                                   std::nullopt};
    return {};
}

bool captionEffectVisible(const CaptionStyle& style, const QString& effect) {
    if (effect == QLatin1String("outlineOpacity"))
        return style.outline > 0;
    if (effect == QLatin1String("shadowOpacity"))
        return style.effectShadow > 0;
    if (effect == QLatin1String("boxWidth") || effect == QLatin1String("boxHeight"))
        return style.background > 0;
    // The outline and shadow strengths end up here, so they can still be raised from 0.
    return true;
}

}  // namespace orvelle
