#pragma once
// Caption options by the names their controls report ("size", "position",
// "outline_opacity", ...): the preset that matches a style, the current value
// of an option for telemetry, and which effect sliders the inspector shows.

#include "app/captions/caption_style.h"
#include "app/core/store/caption_preset.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvelle {

class AppSettings;

// The options reported as a settings snapshot, in their order.
const QStringList& captionSnapshotOptions();

// The name of the first preset, in the map's order, with the style's width
// and font size; none when no preset has them.
std::optional<QString> matchingCaptionPreset(const CaptionStyle& style, const CaptionPresetMap& presets);

// An option's current value: a choice, a level, or neither (never both).
struct CaptionSettingValue {
    std::optional<QString> choice;
    std::optional<int> level;

    friend bool operator==(const CaptionSettingValue&, const CaptionSettingValue&) = default;
};

// The snapshot options and "drag"; any other name gives neither.
CaptionSettingValue captionSettingValue(const AppSettings& settings, const QString& option,
                                        const CaptionPresetMap& presets);

// Whether the inspector shows the slider of `effect` for `style`: the
// opacity of an effect only while that effect is on, the box's size only
// while there is a box.
bool captionEffectVisible(const CaptionStyle& style, const QString& effect);

}  // namespace orvelle
