#pragma once
// Caption presets: named pairs of caption width and font size that the user
// applies in one step. Three are built in; the service may replace them with
// a checked set from its client configuration.

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

struct CaptionPreset {
    int width = 90;     // percent of the video area's width
    int fontSize = 24;  // as the caption style's font size

    friend bool operator==(const CaptionPreset&, const CaptionPreset&) = default;
};

// Name to preset, in the order the inspector lists them.
using CaptionPresetMap = std::vector<std::pair<QString, CaptionPreset>>;

// "default" 90/24, "compact" 68/24, "large" 80/34.
const CaptionPresetMap& builtInCaptionPresets();
// The inspector's label of a built-in preset in the UI language; "" for
// another name.
QString captionPresetLabel(const QString& name);

// The service's "captionPresets" member (null when absent), all or nothing:
// an object of one to three built-in names, each exactly {"width": 40..90,
// "fontSize": 16..48} as integers. The accepted presets come in built-in
// order; names the document leaves out are missing.
std::optional<CaptionPresetMap> normalizeCaptionPresets(const nlohmann::ordered_json& value);

}  // namespace orvelle
