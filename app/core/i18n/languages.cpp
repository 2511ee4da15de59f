/*
 * Holds the fixed tables of caption languages and reduces free-form tags to their codes. Tags are
 * trimmed, lower-cased and cut to a base language, Chinese ones are further split by script, and
 * aliases map some system spellings onto table codes; the suggestion and majority functions build
 * on these steps. The lists are built once on first use and handed out by reference. Lookups
 * compare codes exactly, so a tag has to be normalized before it reaches them.
 */
#include "app/core/i18n/languages.h"

#include <QHash>
#include <QRegularExpression>

namespace orvelle {

namespace {

struct RawEntry {
    const char* code;
    const char* name;
};

// Both public lists keep this order. Codes must be lower case, because normalized tags are
// compared with them as they are.
constexpr RawEntry kTargets[] = {
    {"zh", "简体中文"},
    {"zh-hant", "繁體中文"},
    {"en", "English"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"ar", "العربية"},
    {"hi", "हिन्दी"},
    {"id", "Bahasa Indonesia"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"fi", "Suomi"},
    {"el", "Ελληνικά"},
    {"no", "Norsk"},
    {"ro", "Română"},
    {"sv", "Svenska"},
    {"hr", "Hrvatski"},
    {"sr", "Српски"},
    {"uk", "Українська"},
    {"ca", "Català"},
    {"fa", "فارسی"},
    {"he", "עברית"},
    {"tr", "Türkçe"},
    {"ur", "اردو"},
    {"bn", "বাংলা"},
    {"gu", "ગુજરાતી"},
    {"kn", "ಕನ್ನಡ"},
    {"mr", "मराठी"},
    {"ne", "नेपाली"},
    {"pa", "ਪੰਜਾਬੀ"},
    {"ta", "தமிழ்"},
    {"te", "తెలుగు"},
    {"lo", "ລາວ"},
    {"ms", "Bahasa Melayu"},
    {"tl", "Filipino"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
    {"bg", "Български"},
    {"af", "Afrikaans"},
    {"az", "Azərbaycan"},
    {"bs", "Bosanski"},
    {"cy", "Cymraeg"},
    {"et", "Eesti"},
    {"eu", "Euskara"},
    {"fo", "Føroyskt"},
    {"gl", "Galego"},
    {"hu", "Magyar"},
    {"hy", "Հայերեն"},
    {"is", "Íslenska"},
    {"jw", "Basa Jawa"},
    {"ka", "ქართული"},
    {"kk", "Қазақша"},
    {"km", "ខ្មែរ"},
    {"la", "Latina"},
    {"lb", "Lëtzebuergesch"},
    {"lt", "Lietuvių"},
    {"lv", "Latviešu"},
    {"mk", "Македонски"},
    {"ml", "മലയാളം"},
    {"nn", "Nynorsk"},
    {"oc", "Occitan"},
    {"sk", "Slovenčina"},
    {"sl", "Slovenščina"},
    {"sq", "Shqip"},
    {"su", "Basa Sunda"},
    {"tg", "Тоҷикӣ"},
    {"uz", "Oʻzbekcha"},
    {"yue", "粵語"},
};

// Target languages that people of a region often want, in order.
const QHash<QString, QStringList>& regionLanguages() {
    // Keys are upper case to match the upper-cased subtag in targetLanguageChoices(), and the
    // order within a row decides which suggestions survive its limit of three.
    static const QHash<QString, QStringList> table = {
        {"IN", {"hi", "bn", "ta"}},
        {"PK", {"ur"}},
        {"BD", {"bn"}},
        {"NP", {"ne"}},
        {"LK", {"ta"}},
        {"MA", {"ar", "fr"}},
        {"DZ", {"ar", "fr"}},
        {"TN", {"ar", "fr"}},
        {"EG", {"ar"}},
        {"SA", {"ar"}},
        {"AE", {"ar"}},
        {"IQ", {"ar"}},
        {"JO", {"ar"}},
        {"IR", {"fa"}},
        {"TR", {"tr"}},
        {"ID", {"id"}},
        {"MY", {"ms"}},
        {"PH", {"tl"}},
        {"VN", {"vi"}},
        {"TH", {"th"}},
        {"BR", {"pt"}},
        {"PT", {"pt"}},
        {"MX", {"es"}},
        {"ES", {"es"}},
        {"AR", {"es"}},
        {"CO", {"es"}},
        {"US", {"es"}},
        {"FR", {"fr"}},
        {"DE", {"de"}},
        {"IT", {"it"}},
        {"RU", {"ru"}},
        {"UA", {"uk"}},
        {"JP", {"ja"}},
        {"KR", {"ko"}},
        {"CN", {"zh"}},
        {"TW", {"zh-hant"}},
        {"HK", {"zh-hant"}},
        {"MO", {"zh-hant"}},
    };
    return table;
}

QStringList tagParts(const QString& tag) {
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    return tag.trimmed().toLower().split(separators);
}

// The pointer refers into `list`, so it is valid only while that list lives unchanged, as the two
// static lists here do.
const LanguageEntry* findEntry(const QList<LanguageEntry>& list, const QString& code) {
    for (const LanguageEntry& e : list)
        if (e.code == code)
            return &e;
    return nullptr;
}

bool isTraditionalChinese(const QString& base, const QString& tag) {
    return base == QLatin1String("zh") && chineseScriptOf(tag) == QStringLiteral("Hant");
}

}  // namespace

const QList<LanguageEntry>& targetLanguages() {
    static const QList<LanguageEntry> list = [] {
        QList<LanguageEntry> out;
        for (const RawEntry& e : kTargets)
            out.append({QString::fromUtf8(e.code), QString::fromUtf8(e.name)});
        return out;
    }();
    return list;
}

const QList<LanguageEntry>& sourceLanguages() {
    static const QList<LanguageEntry> list = [] {
        QList<LanguageEntry> out;
        // Derived from the target list, so a language added to the table appears in both lists
        // without a second edit.
        for (const LanguageEntry& e : targetLanguages()) {
            if (e.code == QLatin1String("zh-hant"))
                continue;
            out.append(e.code == QLatin1String("zh") ? LanguageEntry{e.code, QStringLiteral("中文")} : e);
        }
        return out;
    }();
    return list;
}

bool isTargetLanguage(const QString& code) {
    return findEntry(targetLanguages(), code) != nullptr;
}
bool isSourceLanguage(const QString& code) {
    return findEntry(sourceLanguages(), code) != nullptr;
}

// Expects a lower-case base as baseLanguageOf() returns it; other codes pass through unchanged,
// listed or not.
QString applyLanguageAlias(const QString& base) {
    if (base == QLatin1String("fil"))
        return QStringLiteral("tl");
    if (base == QLatin1String("jv"))
        return QStringLiteral("jw");
    if (base == QLatin1String("nb"))
        return QStringLiteral("no");
    return base;
}

std::optional<QString> baseLanguageOf(const QString& tag) {
    const QString t = tag.trimmed().toLower();
    if (t.isEmpty() || t == QLatin1String("auto"))
        return std::nullopt;
    // Without a separator the whole tag is the base: "en" stays "en", while "pt_BR" gives "pt".
    const qsizetype cut = t.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    const QString base = cut < 0 ? t : t.left(cut);
    // A tag that starts with a separator names no language.
    if (base.isEmpty())
        return std::nullopt;
    return base;
}

std::optional<QString> chineseScriptOf(const QString& tag) {
    if (baseLanguageOf(tag) != QStringLiteral("zh"))
        return std::nullopt;
    const QStringList parts = tagParts(tag);
    // An explicit Hans wins over the region: "zh-Hans-HK" is Hans, "zh-HK" is Hant, and a bare
    // "zh" falls through to Hans.
    if (parts.contains(QLatin1String("hans")))
        return QStringLiteral("Hans");
    for (const QString& p : parts)
        if (p == QLatin1String("hant") || p == QLatin1String("tw") || p == QLatin1String("hk") ||
            p == QLatin1String("mo"))
            return QStringLiteral("Hant");
    return QStringLiteral("Hans");
}

bool sameLanguagePair(const QString& a, const QString& b) {
    const auto baseA = baseLanguageOf(a);
    // Two tags without a language would otherwise compare equal, as two empty optionals do.
    if (!baseA)
        return false;
    return baseA == baseLanguageOf(b) && chineseScriptOf(a) == chineseScriptOf(b);
}

QString languageLabel(const QString& code) {
    const LanguageEntry* e = findEntry(targetLanguages(), code);
    return e ? e->name : code;
}

QString sourceLanguageLabel(const QString& code) {
    const LanguageEntry* e = findEntry(sourceLanguages(), code);
    // The source list lacks "zh-hant", so the fallback finds its name in the target list.
    return e ? e->name : languageLabel(code);
}

QString initialTargetLanguage(const QStringList& localeTags) {
    for (const QString& tag : localeTags) {
        const auto base = baseLanguageOf(tag);
        if (!base)
            continue;
        // Checked before the alias step, which sees only the base "zh" and would end in Simplified
        // Chinese.
        if (isTraditionalChinese(*base, tag))
            return QStringLiteral("zh-hant");
        const QString code = applyLanguageAlias(*base);
        // A tag that names no target language is passed over: {"xx", "nb-NO"} gives "no".
        if (isTargetLanguage(code))
            return code;
    }
    return QStringLiteral("en");
}

QStringList targetLanguageChoices(const QStringList& localeTags) {
    QStringList out;
    // Drops duplicates and codes outside the target table, so the passes below can offer
    // candidates freely.
    auto add = [&out](const QString& code) {
        if (!out.contains(code) && isTargetLanguage(code))
            out.append(code);
    };
    add(initialTargetLanguage(localeTags));
    for (const QString& tag : localeTags) {
        const auto base = baseLanguageOf(tag);
        if (!base)
            continue;
        add(isTraditionalChinese(*base, tag) ? QStringLiteral("zh-hant") : applyLanguageAlias(*base));
    }
    for (const QString& tag : localeTags) {
        const QStringList parts = tagParts(tag);
        if (parts.size() < 2)
            continue;
        // The last part of the tag is tried as a region. {"en-IN"} yields "en" from the earlier
        // steps, then "hi", "bn" and "ta", which the limit cuts to "en", "hi", "bn".
        const auto it = regionLanguages().constFind(parts.last().toUpper());
        if (it == regionLanguages().constEnd())
            continue;
        for (const QString& code : *it)
            add(code);
    }
    // Order is priority: English comes last and is cut when three others were found. The list is
    // never empty, as initialTargetLanguage() always returns a listed code.
    add(QStringLiteral("en"));
    return out.mid(0, 3);
}

std::optional<QString> majorityLanguage(const QStringList& detected) {
    QStringList order;
    QHash<QString, int> counts;
    int total = 0;
    for (const QString& value : detected) {
        const auto base = baseLanguageOf(value);
        if (!base)
            continue;
        // Aliases are merged before counting, so "nb" and "no" add up. Values without a language
        // were skipped above and do not enlarge the total.
        const QString code = applyLanguageAlias(*base);
        if (!counts.contains(code))
            order.append(code);
        ++counts[code];
        ++total;
    }
    // More than half can hold for one code at most. {"nb", "no", "en"} gives "no", as 2 * 2 > 3;
    // {"en", "ja"} gives nothing, as 1 * 2 is not above 2.
    for (const QString& code : order)
        if (counts.value(code) * 2 > total && isSourceLanguage(code))
            return code;
    return std::nullopt;
}

}  // namespace orvelle
