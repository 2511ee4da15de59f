/*
 * Turns a delivered JSON section into a complete set of ad rules and holds the set now in force.
 * Parsing starts from the built-in values and overwrites those the section names, while one bad
 * key or item discards the whole attempt. Because the result is built in a local value and stored
 * after it has parsed, a refused section never leaves the current rules half changed. A table maps
 * each list key to its member, size limit and item check, so all lists share one path.
 */
#include "app/web/ad_rules.h"

#include <QSet>

#include <array>
#include <cstdint>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kSelectorMaxChars = 200;
// Both bounds are in seconds and inclusive, and they apply to either soft limit.
constexpr std::int64_t kSoftLimitLow = 10;
constexpr std::int64_t kSoftLimitHigh = 3600;

enum class ItemRule { selector, className, word };

// The pointer to member lets AdRules::parse store into whichever list the key selects, without a
// branch for each key.
struct ListField {
    const char* key;
    QStringList AdRules::*field;
    std::size_t limit;
    ItemRule rule;
};

// A new list in AdRules is readable from JSON once it has a row here; a key without a row makes
// parse refuse the section. The number is the most items allowed, not a text length.
const std::array<ListField, 6> kListFields = {{
    {"markers", &AdRules::markers, 16, ItemRule::selector},
    {"playerClasses", &AdRules::playerClasses, 16, ItemRule::className},
    {"loadingClasses", &AdRules::loadingClasses, 8, ItemRule::className},
    {"slotWords", &AdRules::slotWords, 16, ItemRule::word},
    {"profileSlotWords", &AdRules::profileSlotWords, 16, ItemRule::word},
    {"slotIgnoreClasses", &AdRules::slotIgnoreClasses, 16, ItemRule::className},
}};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool passes(ItemRule rule, std::string_view text) {
    switch (rule) {
        case ItemRule::selector:
            return isCssSelectorItem(text);
        case ItemRule::className:
            return isClassNameItem(text);
        case ItemRule::word:
            return isSlotWordItem(text);
    }
    return false;
}

// A list of at most `limit` distinct texts that each pass `rule`.
std::optional<QStringList> itemList(const Json& value, std::size_t limit, ItemRule rule) {
    if (!value.is_array() || value.size() > limit)
        return std::nullopt;
    QStringList items;
    QSet<QString> seen;
    for (const Json& item : value) {
        if (!item.is_string())
            return std::nullopt;
        const std::string& text = item.get_ref<const std::string&>();
        if (!passes(rule, text))
            return std::nullopt;
        const QString entry = QString::fromStdString(text);
        // A repeated item refuses the list instead of being dropped, so ["advert", "advert"] gives
        // none.
        if (seen.contains(entry))
            return std::nullopt;
        seen.insert(entry);
        items.append(entry);
    }
    return items;
}

// The JSON library also answers true to is_number_integer for unsigned values, so the unsigned
// case is settled first and in its own type. A huge value is then compared as it is and cannot
// wrap into the range. Fractions such as 60.0 are not integers and give none.
std::optional<int> softLimit(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto x = value.get<std::uint64_t>();
        if (x >= std::uint64_t(kSoftLimitLow) && x <= std::uint64_t(kSoftLimitHigh))
            return int(x);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto x = value.get<std::int64_t>();
        if (x >= kSoftLimitLow && x <= kSoftLimitHigh)
            return int(x);
    }
    return std::nullopt;
}

AdRules& current() {
    static AdRules rules;
    return rules;
}

}  // namespace

bool isCssSelectorItem(std::string_view utf8) {
    // The limit applies to the length from utf16Length, not to the number of bytes.
    const std::size_t length = utf16Length(utf8);
    if (length < 1 || length > kSelectorMaxChars)
        return false;
    char previous = 0;
    for (const char c : utf8) {
        switch (c) {
            case '{':
            case '}':
            case '<':
            case ';':
            case '@':
            case '\\':
            case '\n':
            case '\r':
                return false;
            case '*':
                if (previous == '/')
                    return false;
                break;
            default:
                break;
        }
        previous = c;
    }
    return true;
}

bool isClassNameItem(std::string_view utf8) {
    // The empty test guards the call to front().
    if (utf8.empty() || utf8.size() > 64 || !isLetter(utf8.front()))
        return false;
    for (const char c : utf8) {
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool isSlotWordItem(std::string_view utf8) {
    if (utf8.size() < 3 || utf8.size() > 24)
        return false;
    for (const char c : utf8) {
        if (c < 'a' || c > 'z')
            return false;
    }
    return true;
}

std::optional<AdRules> AdRules::parse(const Json& value) {
    if (!value.is_object() || compactJsonSize(value) > kAdRulesMaxBytes)
        return std::nullopt;
    // Starts out as the built-in rules, so an absent key keeps its default. A present but empty
    // list does replace it: {"slotWords": []} clears the slot words and leaves the rest built in.
    AdRules rules;
    for (const auto& [key, item] : value.items()) {
        if (key == "softLimits") {
            // Exactly the two limits, nothing more and nothing less.
            if (!item.is_object() || item.size() != 2)
                return std::nullopt;
            const auto duration = item.find("maxDurationSec");
            const auto played = item.find("maxPlayedSec");
            if (duration == item.end() || played == item.end())
                return std::nullopt;
            // Both limits are read before either is stored, and one bad limit refuses the whole
            // section.
            const std::optional<int> d = softLimit(*duration);
            const std::optional<int> p = softLimit(*played);
            if (!d || !p)
                return std::nullopt;
            rules.maxDurationSec = *d;
            rules.maxPlayedSec = *p;
            continue;
        }
        const ListField* field = nullptr;
        for (const ListField& f : kListFields) {
            if (key == f.key)
                field = &f;
        }
        if (!field)
            return std::nullopt;
        std::optional<QStringList> items = itemList(item, field->limit, field->rule);
        if (!items)
            return std::nullopt;
        rules.*(field->field) = std::move(*items);
    }
    return rules;
}

AdRules deliveredAdRules() {
    return current();
}

void setDeliveredAdRules(AdRules rules) {
    current() = std::move(rules);
}

SectionReading readAdRulesSection(const Json& document) {
    if (!document.is_object())
        return SectionReading::unchanged;
    const auto section = document.find("appAdRules");
    // Absence and null count as a withdrawal and restore the defaults, unlike a section that fails
    // to parse, which keeps what is in force.
    if (section == document.end() || section->is_null()) {
        setDeliveredAdRules(AdRules());
        return SectionReading::builtIn;
    }
    std::optional<AdRules> rules = AdRules::parse(*section);
    if (!rules)
        return SectionReading::unchanged;
    setDeliveredAdRules(std::move(*rules));
    return SectionReading::adopted;
}

}  // namespace orvelle
