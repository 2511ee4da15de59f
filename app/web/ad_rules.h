#pragma once
// The delivered ad rules: selectors and class names that mark a player showing
// an ad, words that mark ad slots, and how long an ad may run. Taken whole or
// not at all; a default-constructed value is the built-in one.
//
// Every item is data for page scripts and is checked by hand-written rules,
// never turned into a pattern, so no delivered text can change what a check
// does.

#include "app/web/web_config.h"

#include <nlohmann/json.hpp>

#include <QStringList>

#include <optional>
#include <string_view>

namespace orvelle {

// A section of ad rules is at most this many bytes of compact UTF-8 JSON.
inline constexpr std::size_t kAdRulesMaxBytes = 4096;

struct AdRules {
    QStringList markers = {
        QStringLiteral("[data-ad-playing=\"true\"]"),
        QStringLiteral(".plyr--ads"),
        QStringLiteral("[data-preview]"),
        QStringLiteral(".fluid_video_wrapper:has(.vast_clickthrough_layer)"),
    };
    QStringList playerClasses = {
        QStringLiteral("vjs-ad-playing"),      QStringLiteral("vjs-ad-loading"),
        QStringLiteral("vjs-vast-ad-loading"), QStringLiteral("ad-showing"),
        QStringLiteral("jw-flag-ads"),
    };
    QStringList loadingClasses = {QStringLiteral("vjs-ad-loading"), QStringLiteral("vjs-vast-ad-loading")};
    int maxDurationSec = 180;
    int maxPlayedSec = 90;
    QStringList slotWords = {
        QStringLiteral("outstream"), QStringLiteral("preview"), QStringLiteral("thumb"),
        QStringLiteral("advert"),    QStringLiteral("sponsor"),
    };
    QStringList profileSlotWords = {
        QStringLiteral("outstream"),
        QStringLiteral("preview"),
        QStringLiteral("thumb"),
        QStringLiteral("sponsor"),
    };
    QStringList slotIgnoreClasses = {
        QStringLiteral("vjs-vtt-thumbnails"),
        QStringLiteral("vjs-sprite-thumbnails"),
        QStringLiteral("preview-track-horizontally-alinged"),
    };

    // None when anything breaks a rule: a value that is not an object or is
    // past kAdRulesMaxBytes, an unknown key, a list (null included) that is
    // not a list within its limit, a duplicate or a bad item, "softLimits"
    // that is not exactly the two limits of 10 to 3600 seconds.
    static std::optional<AdRules> parse(const nlohmann::ordered_json& value);

    bool operator==(const AdRules&) const = default;
};

// The item rules, shared with the site adaptation policy. Each looks at the
// whole text: a trailing line break fails like any other character.
//
// A CSS selector: 1 to 200 characters without a brace, "<", ";", "@", a
// backslash, a line break or the start of a comment.
bool isCssSelectorItem(std::string_view utf8);
// A class name: a letter, then up to 63 of letters, digits, "_" and "-".
bool isClassNameItem(std::string_view utf8);
// A slot word: 3 to 24 lower-case letters.
bool isSlotWordItem(std::string_view utf8);

// The current ad rules of the process, replaced whole; the built-in rules
// until the first delivery.
AdRules deliveredAdRules();
void setDeliveredAdRules(AdRules rules);

// Reads the main document's "appAdRules": absent (or null) sets the built-in
// rules, valid rules become current, invalid ones leave the current rules.
// A document that is not an object changes nothing.
SectionReading readAdRulesSection(const nlohmann::ordered_json& document);

}  // namespace orvelle
