/*
 * Maps the app's settings to keys in the preferences store, with defaults for absent values and
 * ranges applied on reading as well as on writing. Getters read the store each time; setters write
 * through _set, which then emits changed, while applyCaptionPreset writes two keys before one
 * signal. The per-media maps are JSON objects kept as text: readMap parses one and drops unfit
 * entries, putOrdered changes an entry and trims the oldest, and writeMap stores the whole map
 * again. The enum names and the effect table serve both directions.
 */
#include "app/core/store/app_settings.h"
#include "app/core/base/bounded_json.h"

#include "app/core/i18n/languages.h"
#include "app/core/store/caption_preset.h"
#include "app/core/store/preferences.h"
#include "app/web/top_level_domains.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvelle {

using nlohmann::ordered_json;

namespace {

// These strings are the stored format. Changing one leaves the value saved under the old string
// unread, and the setting falls back to its default.
const QString kAutoTranslate = QStringLiteral("autoTranslate");
const QString kUiLanguage = QStringLiteral("uiLanguage");
const QString kAppearance = QStringLiteral("appearance");
const QString kTargetLanguage = QStringLiteral("tgtLang");
const QString kHasStarted = QStringLiteral("hasStartedTranslation");
// Only read here, by hasStartedTranslation; markTranslationStarted writes kHasStarted instead.
const QString kFirstTranslateMarker = QStringLiteral("ov.activation.first_translate");
const QString kCaptionMode = QStringLiteral("captionMode");
const QString kFontSize = QStringLiteral("captionFontSize");
const QString kWidth = QStringLiteral("captionWidth");
const QString kBackground = QStringLiteral("captionBackground");
const QString kSourceScale = QStringLiteral("captionSourceScale");
const QString kLineSpacing = QStringLiteral("captionLineSpacing");
const QString kDensity = QStringLiteral("captionDensity");
const QString kTextColor = QStringLiteral("captionTextColor");
const QString kBottom = QStringLiteral("subtitleBottom");
const QString kOffsetX = QStringLiteral("captionOffsetX");
const QString kOffsets = QStringLiteral("captionOffsets");
const QString kVideoSrcLang = QStringLiteral("videoSrcLang");
const QString kSourcePrefs = QStringLiteral("sourcePrefs");
const QString kSearchEngine = QStringLiteral("searchEngine");
const QString kAdBlock = QStringLiteral("adBlock");
const QString kHomeShowPresets = QStringLiteral("homeShowPresets");
const QString kHomeShowRecent = QStringLiteral("homeShowRecent");
const QString kHomePinned = QStringLiteral("homePinned");
const QString kHomeHidden = QStringLiteral("homeHidden");
const QString kRetiredSrcLang = QStringLiteral("srcLang");

// Entry limits. The maps drop their least recently written entries beyond these, while the pinned
// list keeps its first ones.
constexpr int kOffsetsCap = 200;
constexpr int kVideoLanguagesCap = 20;
constexpr int kSourcePrefsCap = 200;
constexpr int kPinnedCap = 24;

const QRegularExpression& declaredLanguagePattern() {
    // Two or three lower-case letters and at most one further part of two to eight letters or
    // digits: "yue" and "pt-br" match, "pt-BR" and "zh-hant-tw" do not.
    static const QRegularExpression re(QStringLiteral("^[a-z]{2,3}(?:-[a-z0-9]{2,8})?$"));
    return re;
}

// Integers within bounds are kept; anything else falls back to the default.
int withinOrDefault(std::optional<qint64> stored, int min, int max, int fallback) {
    if (stored && *stored >= min && *stored <= max)
        return int(*stored);
    return fallback;
}

// Unlike withinOrDefault, this pulls a number to the nearest bound: a stored background of 150
// reads as 100, while a stored font size of 60 reads as the default 24.
int clampInt(std::optional<qint64> stored, int min, int max, int fallback) {
    if (!stored)
        return fallback;
    // Clamped as a 64-bit number before the cast, so a huge stored value cannot wrap round into
    // the range.
    return int(std::clamp<qint64>(*stored, min, max));
}

double clampReal(std::optional<double> stored, double min, double max, double fallback) {
    // NaN has to be caught first: its comparisons are all false, so std::clamp would hand it back.
    // Infinities do clamp to a bound.
    if (!stored || std::isnan(*stored))
        return fallback;
    return std::clamp(*stored, min, max);
}

// A value that is not a number cannot be clamped; it stores the default instead.
double clampForWrite(double value, double min, double max, double fallback) {
    return std::isnan(value) ? fallback : std::clamp(value, min, max);
}

// Moves `key` to the end with `value` (or drops it when `value` is null), then
// forgets the least recently written keys beyond `cap`.
void putOrdered(ordered_json& map, const std::string& key, const ordered_json& value, int cap) {
    // Assigning to a key already in an ordered_json keeps its old place, so without the erase a
    // rewritten entry would still be among the first to be trimmed.
    map.erase(key);
    if (!value.is_null())
        map[key] = value;
    // The first entry is the oldest, because insertion order is kept: with a cap of 20, writing a
    // 21st key drops the one at the front.
    while (int(map.size()) > cap)
        map.erase(map.begin());
}

// Names the entry rule that goes with each of the three map keys; mapKindOf makes the link.
enum class MapKind { offsets, videoLanguages, sourcePrefs };

// Applies the per-entry rule of a per-media map; nothing for a skipped entry.
ordered_json entryValue(MapKind kind, const ordered_json& v) {
    switch (kind) {
        case MapKind::offsets:
            // Offsets are whole tenths of a second from -100 to 100; a fraction such as 1.5 is
            // skipped. An unsigned number is cut to 100 before it becomes signed, since one beyond
            // the signed range would otherwise turn negative.
            if (v.is_number_integer()) {
                const qint64 n = v.is_number_unsigned() ? qint64(std::min<quint64>(v.get<quint64>(), 100))
                                                        : v.get<qint64>();
                return std::clamp<qint64>(n, -100, 100);
            }
            return nullptr;
        case MapKind::videoLanguages:
            if (v.is_string() &&
                declaredLanguagePattern().match(QString::fromStdString(v.get<std::string>())).hasMatch())
                return v;
            return nullptr;
        case MapKind::sourcePrefs:
            // These must stay the strings that rememberedSourceName returns, or a preference just
            // written would be dropped at the next read.
            if (v.is_string() && (v.get<std::string>() == "asr" || v.get<std::string>() == "track"))
                return v;
            return nullptr;
    }
    return nullptr;
}

MapKind mapKindOf(const QString& key) {
    if (key == kOffsets)
        return MapKind::offsets;
    if (key == kVideoSrcLang)
        return MapKind::videoLanguages;
    // Any other key is treated as the source preference map, so a new map needs its own case here,
    // or its entries would be held to "asr" and "track".
    return MapKind::sourcePrefs;
}

// Keeps the first of equal strings, in the given order; a negative cap means no limit. Only kept
// strings count towards the cap, so a, a, b with a cap of 2 gives a, b.
QStringList distinct(const QStringList& list, int cap) {
    QStringList out;
    for (const QString& s : list) {
        if (cap >= 0 && out.size() >= cap)
            break;
        if (!out.contains(s))
            out.append(s);
    }
    return out;
}

}  // namespace

// The names double as the stored values of the caption mode. The return after the switch is
// reached only by a value outside the enum.
QString subtitleModeName(SubtitleMode mode) {
    switch (mode) {
        case SubtitleMode::translated:
            return QStringLiteral("translated");
        case SubtitleMode::bilingual:
            return QStringLiteral("bilingual");
        case SubtitleMode::source:
            return QStringLiteral("source");
    }
    return QStringLiteral("bilingual");
}

// Compares against subtitleModeName, so the spelling lives in one place. A new mode must join this
// list as well, or its stored name reads back as unknown.
std::optional<SubtitleMode> subtitleModeFromName(const QString& name) {
    for (SubtitleMode m : {SubtitleMode::translated, SubtitleMode::bilingual, SubtitleMode::source})
        if (subtitleModeName(m) == name)
            return m;
    return std::nullopt;
}

QString searchEngineName(SearchEngine engine) {
    switch (engine) {
        case SearchEngine::google:
            return QStringLiteral("google");
        case SearchEngine::bing:
            return QStringLiteral("bing");
        case SearchEngine::duckduckgo:
            return QStringLiteral("duckduckgo");
    }
    return QStringLiteral("google");
}

std::optional<SearchEngine> searchEngineFromName(const QString& name) {
    // As with the subtitle modes, an engine missing from this list could be stored but not read
    // back.
    for (SearchEngine e : {SearchEngine::google, SearchEngine::bing, SearchEngine::duckduckgo})
        if (searchEngineName(e) == name)
            return e;
    return std::nullopt;
}

QString rememberedSourceName(RememberedSource source) {
    return source == RememberedSource::asr ? QStringLiteral("asr") : QStringLiteral("track");
}

const std::array<CaptionEffectRange, 6>& captionEffectRanges() {
    // A row holds the effect name, the stored key, the default, the lowest and highest value and
    // the option name. Shadow opacity, for example, defaults to 80 within 10 to 100. Defaults are
    // returned unchecked, so each must lie in its own range.
    static const std::array<CaptionEffectRange, 6> table = {{
        {"outline", "captionOutline", 0, 0, 100, "outline"},
        {"outlineOpacity", "captionOutlineOpacity", 100, 10, 100, "outline_opacity"},
        {"shadow", "captionShadow", 0, 0, 100, "shadow"},
        {"shadowOpacity", "captionShadowOpacity", 80, 10, 100, "shadow_opacity"},
        {"boxWidth", "captionBoxWidth", 0, 0, 100, "box_width"},
        {"boxHeight", "captionBoxHeight", 0, 0, 30, "box_height"},
    }};
    return table;
}

// Looks up by effect name, not by option name. The result points into the static table, so callers
// may keep it; an unknown name gives nullptr.
const CaptionEffectRange* captionEffectRange(const QString& effect) {
    for (const CaptionEffectRange& r : captionEffectRanges())
        if (effect == QLatin1String(r.name))
            return &r;
    return nullptr;
}

// Turns an option name into the effect name that the other functions take: "box_width" gives
// "boxWidth".
std::optional<QString> captionEffectKey(const QString& option) {
    for (const CaptionEffectRange& r : captionEffectRanges())
        if (option == QLatin1String(r.option))
            return QString::fromLatin1(r.name);
    return std::nullopt;
}

// Out-of-range or non-integer values give the default, not the nearest bound: a stored shadow
// opacity of 5 reads as 80, whereas setCaptionEffect would have stored 10 for it. An unknown
// effect gives 0.
int captionEffectValue(const QString& effect, const ordered_json& stored) {
    const CaptionEffectRange* r = captionEffectRange(effect);
    if (!r)
        return 0;
    if (stored.is_number_integer()) {
        if (stored.is_number_unsigned()) {
            const quint64 v = stored.get<quint64>();
            // The upper bound is tested while the number is still unsigned; only then does it
            // surely fit the signed type for the lower test. This relies on no row having a
            // negative maximum.
            if (v <= quint64(r->max) && qint64(v) >= r->min)
                return int(v);
        } else {
            const qint64 v = stored.get<qint64>();
            if (v >= r->min && v <= r->max)
                return int(v);
        }
    }
    return r->defaultValue;
}

QString videoLanguageKey(const QString& libraryKey) {
    const QUrl url(libraryKey, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Web addresses lose their fragment, so one ending in "v?id=1#t=30" shares its language with
    // "v?id=1". Keys that are no valid http or https address are used as they are.
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        return url.adjusted(QUrl::RemoveFragment).toString();
    return libraryKey;
}

bool addressInputIsUrl(const QString& text) {
    // Supplies the list of known top-level domains as the test that the two-argument form takes
    // from its caller.
    return addressInputIsUrl(text, isKnownTopLevelDomain);
}

AppSettings::AppSettings(PreferencesStore& preferences, LocaleSource systemLocales, QObject* parent)
    : QObject(parent), _prefs(preferences), _systemLocales(std::move(systemLocales)) {}

QCoro::Task<std::unique_ptr<AppSettings>> AppSettings::load(PreferencesStore& preferences,
                                                            LocaleSource systemLocales) {
    // Deletes a key whose value is not read any more. This happens before the settings object
    // exists, so no changed signal goes out, and the flush is made only when there was something
    // to delete.
    if (preferences.contains(kRetiredSrcLang)) {
        preferences.remove(kRetiredSrcLang);
        preferences.flush();
    }
    co_return std::make_unique<AppSettings>(preferences, std::move(systemLocales));
}

QMetaObject::Connection AppSettings::addListener(QObject* context, std::function<void()> listener) {
    // A direct connection runs the listener inside the emit, so it has finished when the setter
    // returns. The connection also ends when context is destroyed.
    return connect(this, &AppSettings::changed, context, std::move(listener), Qt::DirectConnection);
}

void AppSettings::removeListener(const QMetaObject::Connection& connection) {
    disconnect(connection);
}

void AppSettings::_set(const std::function<void(PreferencesStore&)>& write) {
    // The write comes before the signal, so a listener that reads the setting back gets the new
    // value. The signal goes out even if the value stayed the same, and does not tell which
    // setting was written.
    write(_prefs);
    emit changed();
}

QStringList AppSettings::systemLocales() const {
    // A source passed to the constructor takes precedence over the system's list. It is asked on
    // each call, so an unset target language follows a change in the locales.
    if (_systemLocales)
        return _systemLocales();
    return QLocale::system().uiLanguages();
}

bool AppSettings::autoTranslate() const {
    return _prefs.getBool(kAutoTranslate).value_or(true);
}
void AppSettings::setAutoTranslate(bool value) {
    _set([&](PreferencesStore& p) { p.setBool(kAutoTranslate, value); });
}

QString AppSettings::uiLanguage() const {
    // An absent value and a stored empty string read alike, here and in appearance.
    return _prefs.getString(kUiLanguage).value_or(QString());
}
void AppSettings::setUiLanguage(const QString& value) {
    _set([&](PreferencesStore& p) { p.setString(kUiLanguage, value); });
}

QString AppSettings::appearance() const {
    return _prefs.getString(kAppearance).value_or(QString());
}
void AppSettings::setAppearance(const QString& value) {
    _set([&](PreferencesStore& p) { p.setString(kAppearance, value); });
}

QString AppSettings::targetLanguage() const {
    const auto stored = _prefs.getString(kTargetLanguage);
    // The setter stores any code, so the check is made here. A code that fails it stays in the
    // store, and targetLanguageChosen, which looks only for the key, still answers true.
    if (stored && isTargetLanguage(*stored))
        return *stored;
    return initialTargetLanguage(systemLocales());
}

void AppSettings::setTargetLanguage(const QString& code) {
    _set([&](PreferencesStore& p) { p.setString(kTargetLanguage, code); });
}

bool AppSettings::targetLanguageChosen() const {
    return _prefs.contains(kTargetLanguage);
}

QStringList AppSettings::targetLanguageOptions() const {
    return targetLanguageChoices(systemLocales());
}

bool AppSettings::hasStartedTranslation() const {
    // Either flag is enough to count as started.
    if (_prefs.getBool(kHasStarted).value_or(false))
        return true;
    return _prefs.getBool(kFirstTranslateMarker).value_or(false);
}

void AppSettings::markTranslationStarted() {
    // Tests its own flag and not hasStartedTranslation, so kHasStarted is written even if the
    // other marker is set. Later calls neither write nor signal.
    if (_prefs.getBool(kHasStarted).value_or(false))
        return;
    _set([](PreferencesStore& p) { p.setBool(kHasStarted, true); });
}

SubtitleMode AppSettings::subtitleMode() const {
    // An absent name and an unknown one both end as bilingual.
    return subtitleModeFromName(_prefs.getString(kCaptionMode).value_or(QString()))
        .value_or(SubtitleMode::bilingual);
}
void AppSettings::setSubtitleMode(SubtitleMode mode) {
    _set([&](PreferencesStore& p) { p.setString(kCaptionMode, subtitleModeName(mode)); });
}

int AppSettings::captionFontSize() const {
    // The setter clamps, but a stored number out of range reads as the default: passing 60 stores
    // 48, while a 60 found in the store reads as 24.
    return withinOrDefault(_prefs.getInt(kFontSize), 16, 48, 24);
}
void AppSettings::setCaptionFontSize(int value) {
    _set([&](PreferencesStore& p) { p.setInt(kFontSize, std::clamp(value, 16, 48)); });
}

int AppSettings::captionWidth() const {
    // The default equals the upper bound, so a stored 30 reads as 90 and not as the lower bound
    // 40.
    return withinOrDefault(_prefs.getInt(kWidth), 40, 90, 90);
}
void AppSettings::setCaptionWidth(int value) {
    _set([&](PreferencesStore& p) { p.setInt(kWidth, std::clamp(value, 40, 90)); });
}

int AppSettings::captionBackground() const {
    return clampInt(_prefs.getInt(kBackground), 0, 100, 65);
}
void AppSettings::setCaptionBackground(int value) {
    _set([&](PreferencesStore& p) { p.setInt(kBackground, std::clamp(value, 0, 100)); });
}

int AppSettings::captionSourceScale() const {
    return clampInt(_prefs.getInt(kSourceScale), 55, 100, 70);
}
void AppSettings::setCaptionSourceScale(int value) {
    _set([&](PreferencesStore& p) { p.setInt(kSourceScale, std::clamp(value, 55, 100)); });
}

int AppSettings::captionLineSpacing() const {
    const auto stored = _prefs.getInt(kLineSpacing);
    // A spacing within 85 to 130 wins. Without one the density decides: "compact" gives 89,
    // anything else 100. Once setCaptionLineSpacing has stored a number, the density no longer
    // matters.
    if (stored && *stored >= 85 && *stored <= 130)
        return int(*stored);
    return _prefs.getString(kDensity) == QStringLiteral("compact") ? 89 : 100;
}
void AppSettings::setCaptionLineSpacing(int value) {
    _set([&](PreferencesStore& p) { p.setInt(kLineSpacing, std::clamp(value, 85, 130)); });
}

QString AppSettings::captionTextColor() const {
    return _prefs.getString(kTextColor) == QStringLiteral("yellow") ? QStringLiteral("yellow")
                                                                    : QStringLiteral("white");
}
void AppSettings::setCaptionTextColor(const QString& value) {
    // Only two colours exist; any other string is stored as white, just as the getter reads it.
    const QString color =
        value == QLatin1String("yellow") ? QStringLiteral("yellow") : QStringLiteral("white");
    _set([&](PreferencesStore& p) { p.setString(kTextColor, color); });
}

double AppSettings::subtitleBottom() const {
    return clampReal(_prefs.getDouble(kBottom), 0.02, 0.85, 0.08);
}
void AppSettings::setSubtitleBottom(double value) {
    // Keeps NaN out of the store: it is saved as 0.08, while 1.0 is saved as 0.85.
    _set([&](PreferencesStore& p) { p.setDouble(kBottom, clampForWrite(value, 0.02, 0.85, 0.08)); });
}

double AppSettings::captionOffsetX() const {
    return clampReal(_prefs.getDouble(kOffsetX), -0.4, 0.4, 0.0);
}
void AppSettings::setCaptionOffsetX(double value) {
    _set([&](PreferencesStore& p) { p.setDouble(kOffsetX, clampForWrite(value, -0.4, 0.4, 0.0)); });
}

int AppSettings::captionEffect(const QString& effect) const {
    const CaptionEffectRange* r = captionEffectRange(effect);
    if (!r)
        return 0;
    return captionEffectValue(effect, _prefs.value(QString::fromLatin1(r->key)));
}

void AppSettings::setCaptionEffect(const QString& effect, int value) {
    const CaptionEffectRange* r = captionEffectRange(effect);
    // Reading an unknown effect gives 0, but writing one throws, since without a table row there
    // is no key to write to.
    if (!r)
        throw std::invalid_argument("unknown caption effect: " + effect.toStdString());
    const QString key = QString::fromLatin1(r->key);
    const int clamped = std::clamp(value, r->min, r->max);
    _set([&](PreferencesStore& p) { p.setInt(key, clamped); });
}

void AppSettings::applyCaptionPreset(const CaptionPreset& preset) {
    // Both values are written before the single signal, so no listener sees the new width with the
    // old font size. They are not clamped here: a width outside 40 to 90 or a size outside 16 to
    // 48 would read back as the default.
    _prefs.setInt(kWidth, preset.width);
    _prefs.setInt(kFontSize, preset.fontSize);
    emit changed();
}

ordered_json AppSettings::readMap(const QString& key) const {
    ordered_json out = ordered_json::object();
    const auto text = _prefs.getString(key);
    if (!text)
        return out;
    const std::string bytes = text->toStdString();
    const ordered_json parsed = parseOutsideJson(bytes);
    if (!parsed.is_object())
        return out;
    const MapKind kind = mapKindOf(key);
    // Entries are copied in stored order, which putOrdered needs to find the oldest. As setters
    // write back what this returns, entries dropped here also leave the store at the next write.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        ordered_json v = entryValue(kind, it.value());
        if (!v.is_null())
            out[it.key()] = std::move(v);
    }
    return out;
}

void AppSettings::writeMap(const QString& key, const ordered_json& map) {
    // Replaces the stored text as a whole, so callers start from readMap; a map built anew would
    // lose the other entries.
    const QString text = QString::fromStdString(map.dump());
    _set([&](PreferencesStore& p) { p.setString(key, text); });
}

double AppSettings::captionTimeOffset(const std::optional<QString>& mediaKey) const {
    if (!mediaKey)
        return 0.0;
    const ordered_json map = readMap(kOffsets);
    const auto it = map.find(mediaKey->toStdString());
    // The map's reader keeps integers only; anything else reads as no offset.
    if (it == map.end() || !it->is_number_integer())
        return 0.0;
    // Tenths become seconds: a stored 15 gives 1.5.
    return double(it->get<qint64>()) / 10.0;
}

void AppSettings::setCaptionTimeOffset(const QString& mediaKey, double seconds) {
    ordered_json map = readMap(kOffsets);
    qint64 tenths = 0;
    // Clamped while still a double, because converting one too large for qint64 is undefined. 1.26
    // seconds becomes 12.6, is rounded to 13 and reads back as 1.3; 30 seconds is cut to 100,
    // which is 10 seconds. NaN and infinities leave 0.
    if (std::isfinite(seconds))
        tenths = qint64(std::clamp(std::round(seconds * 10.0), -100.0, 100.0));
    // No offset and an offset of zero read the same, so zero removes the entry and does not take
    // up one of the 200 places.
    putOrdered(map, mediaKey.toStdString(), tenths != 0 ? ordered_json(tenths) : ordered_json(), kOffsetsCap);
    writeMap(kOffsets, map);
}

QString AppSettings::sourceLanguageFor(const QString& videoKey) const {
    const ordered_json map = readMap(kVideoSrcLang);
    // The key is used as given, so this and setSourceLanguageFor must be handed the same form of
    // it. An unknown key gives an empty string.
    const auto it = map.find(videoKey.toStdString());
    return it == map.end() || !it->is_string() ? QString() : QString::fromStdString(it->get<std::string>());
}

void AppSettings::setSourceLanguageFor(const QString& videoKey, const QString& language) {
    ordered_json map = readMap(kVideoSrcLang);
    // A language that does not fit the pattern, an empty one included, removes the entry, so this
    // is also the way to forget a choice.
    const bool keep = declaredLanguagePattern().match(language).hasMatch();
    putOrdered(map, videoKey.toStdString(), keep ? ordered_json(language.toStdString()) : ordered_json(),
               kVideoLanguagesCap);
    writeMap(kVideoSrcLang, map);
}

std::optional<RememberedSource> AppSettings::sourcePreference(const std::optional<QString>& mediaKey) const {
    if (!mediaKey)
        return std::nullopt;
    const ordered_json map = readMap(kSourcePrefs);
    const auto it = map.find(mediaKey->toStdString());
    if (it == map.end() || !it->is_string())
        return std::nullopt;
    // readMap has let through only "asr" and "track", so whatever is not "asr" is a track.
    return it->get<std::string>() == "asr" ? RememberedSource::asr : RememberedSource::track;
}

void AppSettings::rememberSource(const std::optional<QString>& mediaKey, RememberedSource source) {
    if (!mediaKey)
        return;
    ordered_json map = readMap(kSourcePrefs);
    // Each call moves the key to the end, even with the same source, so the 200 most recently
    // remembered media stay.
    putOrdered(map, mediaKey->toStdString(), rememberedSourceName(source).toStdString(), kSourcePrefsCap);
    writeMap(kSourcePrefs, map);
}

SearchEngine AppSettings::searchEngine() const {
    return searchEngineFromName(_prefs.getString(kSearchEngine).value_or(QString()))
        .value_or(SearchEngine::google);
}
void AppSettings::setSearchEngine(SearchEngine engine) {
    _set([&](PreferencesStore& p) { p.setString(kSearchEngine, searchEngineName(engine)); });
}

bool AppSettings::adBlock() const {
    return _prefs.getBool(kAdBlock).value_or(true);
}
void AppSettings::setAdBlock(bool value) {
    _set([&](PreferencesStore& p) { p.setBool(kAdBlock, value); });
}

bool AppSettings::homeShowPresets() const {
    return _prefs.getBool(kHomeShowPresets).value_or(true);
}
void AppSettings::setHomeShowPresets(bool value) {
    _set([&](PreferencesStore& p) { p.setBool(kHomeShowPresets, value); });
}

bool AppSettings::homeShowRecent() const {
    return _prefs.getBool(kHomeShowRecent).value_or(true);
}
void AppSettings::setHomeShowRecent(bool value) {
    _set([&](PreferencesStore& p) { p.setBool(kHomeShowRecent, value); });
}

QStringList AppSettings::pinnedSites() const {
    // Returned as stored; the limit and the removal of duplicates are applied only when writing.
    return _prefs.getStringList(kHomePinned).value_or(QStringList());
}
void AppSettings::setPinnedSites(const QStringList& sites) {
    // Sites beyond the limit are dropped from the end: of 30 different ones the first 24 stay.
    const QStringList kept = distinct(sites, kPinnedCap);
    _set([&](PreferencesStore& p) { p.setStringList(kHomePinned, kept); });
}

QStringList AppSettings::hiddenSites() const {
    // Unlike the pinned sites, these are freed of duplicates on reading too, and -1 leaves their
    // number unlimited.
    return distinct(_prefs.getStringList(kHomeHidden).value_or(QStringList()), -1);
}
void AppSettings::setHiddenSites(const QStringList& sites) {
    const QStringList kept = distinct(sites, -1);
    _set([&](PreferencesStore& p) { p.setStringList(kHomeHidden, kept); });
}

}  // namespace orvelle
