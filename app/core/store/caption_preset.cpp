/*
 * Holds the built-in caption presets and checks a replacement set given as JSON. The table
 * kBuiltIns feeds both the default map and the checker, which walks it to decide the order of its
 * result. Labels are looked up by name at call time, so the maps themselves carry no translated
 * text.
 */
#include "app/core/store/caption_preset.h"

#include "app/core/base/json_integer.h"
#include "app/core/i18n/ui_locale.h"

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

struct BuiltIn {
    const char* name;
    CaptionPreset preset;
};

constexpr BuiltIn kBuiltIns[] = {
    {"default", {90, 24}},
    {"compact", {68, 24}},
    {"large", {80, 34}},
};

}  // namespace

const CaptionPresetMap& builtInCaptionPresets() {
    static const CaptionPresetMap presets = [] {
        CaptionPresetMap out;
        for (const BuiltIn& b : kBuiltIns)
            out.emplace_back(QString::fromLatin1(b.name), b.preset);
        return out;
    }();
    return presets;
}

QString captionPresetLabel(const QString& name) {
    if (name == QLatin1String("default"))
        return tr(QStringLiteral("默认"));
    if (name == QLatin1String("compact"))
        return tr(QStringLiteral("紧凑"));
    if (name == QLatin1String("large"))
        return tr(QStringLiteral("大字"));
    return {};
}

std::optional<CaptionPresetMap> normalizeCaptionPresets(const Json& value) {
    if (!value.is_object() || value.empty())
        return std::nullopt;
    // Unknown names are refused here because the loop below looks up built-in names only and would
    // pass over an extra one unnoticed.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key != "default" && key != "compact" && key != "large")
            return std::nullopt;
    }
    CaptionPresetMap out;
    // Walking the table, not the document, fixes the order: a document listing "large" before
    // "default" still yields default, then large.
    for (const BuiltIn& b : kBuiltIns) {
        const auto it = value.find(b.name);
        if (it == value.end())
            continue;
        const Json& preset = *it;
        // Two members with both names present leaves no room for a third. The presence test must
        // also precede the indexing below, since operator[] on a const object requires an existing
        // key.
        if (!preset.is_object() || preset.size() != 2 || !preset.contains("width") || !preset.contains("fontSize"))
            return std::nullopt;
        const auto width = jsonIntegerIn(preset["width"], 40, 90);
        const auto fontSize = jsonIntegerIn(preset["fontSize"], 16, 48);
        if (!width || !fontSize)
            return std::nullopt;
        out.emplace_back(QString::fromLatin1(b.name), CaptionPreset{int(*width), int(*fontSize)});
    }
    return out;
}

}  // namespace orvelle
