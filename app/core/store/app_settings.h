#pragma once
// The user's settings over the preferences store. The store keeps no copy:
// every getter reads the preference afresh and applies the key's default and
// bounds, so a missing or out-of-range stored value never reaches a caller.
// Every setter starts the preference write and then emits `changed` at once,
// so a listener that reads the store sees the new value.

#include "app/core/base/address_input.h"

#include <nlohmann/json.hpp>

#include <qcorotask.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

class PreferencesStore;
struct CaptionPreset;

// How captions are shown; the name is the stored form ("captionMode").
enum class SubtitleMode { translated, bilingual, source };
QString subtitleModeName(SubtitleMode mode);
std::optional<SubtitleMode> subtitleModeFromName(const QString& name);

// The search engine of the address field; the name is the stored form.
enum class SearchEngine { google, bing, duckduckgo };
QString searchEngineName(SearchEngine engine);
std::optional<SearchEngine> searchEngineFromName(const QString& name);

// Where a media's captions came from last time: the audio or a subtitle track.
enum class RememberedSource { asr, track };
QString rememberedSourceName(RememberedSource source);

// One caption effect: its name, preference key, default, range and the
// option name its control reports ("outline_opacity").
struct CaptionEffectRange {
    const char* name;
    const char* key;
    int defaultValue;
    int min;
    int max;
    const char* option;
};
// The six effects in the order outline, outline opacity, shadow, shadow
// opacity, box width, box height.
const std::array<CaptionEffectRange, 6>& captionEffectRanges();
const CaptionEffectRange* captionEffectRange(const QString& effect);
// The stored value of an effect when it is an integer within the effect's
// range, otherwise the effect's default (0 for an unknown effect).
int captionEffectValue(const QString& effect, const nlohmann::ordered_json& stored);
// The effect behind an effect option name ("outline_opacity" gives
// "outlineOpacity"); none for a name that is not an effect option.
std::optional<QString> captionEffectKey(const QString& option);

// The key under which a video's declared source language is remembered: an
// http(s) address without its fragment, any other library key as it is.
QString videoLanguageKey(const QString& libraryKey);

// Whether text typed into an address field names a site (true) or is a
// search, with the built-in top-level-domain list deciding for a dotted name
// without a port.
bool addressInputIsUrl(const QString& text);

class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool autoTranslate READ autoTranslate WRITE setAutoTranslate NOTIFY changed)
    Q_PROPERTY(QString uiLanguage READ uiLanguage WRITE setUiLanguage NOTIFY changed)
    Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY changed)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY changed)
    Q_PROPERTY(int captionFontSize READ captionFontSize WRITE setCaptionFontSize NOTIFY changed)
    Q_PROPERTY(int captionWidth READ captionWidth WRITE setCaptionWidth NOTIFY changed)
    Q_PROPERTY(int captionBackground READ captionBackground WRITE setCaptionBackground NOTIFY changed)
    Q_PROPERTY(int captionSourceScale READ captionSourceScale WRITE setCaptionSourceScale NOTIFY changed)
    Q_PROPERTY(int captionLineSpacing READ captionLineSpacing WRITE setCaptionLineSpacing NOTIFY changed)
    Q_PROPERTY(QString captionTextColor READ captionTextColor WRITE setCaptionTextColor NOTIFY changed)
    Q_PROPERTY(double subtitleBottom READ subtitleBottom WRITE setSubtitleBottom NOTIFY changed)
    Q_PROPERTY(double captionOffsetX READ captionOffsetX WRITE setCaptionOffsetX NOTIFY changed)
    Q_PROPERTY(bool adBlock READ adBlock WRITE setAdBlock NOTIFY changed)
    Q_PROPERTY(bool homeShowPresets READ homeShowPresets WRITE setHomeShowPresets NOTIFY changed)
    Q_PROPERTY(bool homeShowRecent READ homeShowRecent WRITE setHomeShowRecent NOTIFY changed)

public:
    // The system's preferred locales as language tags, in the system's order.
    using LocaleSource = std::function<QStringList()>;

    // `systemLocales` defaults to the desktop's preferred UI languages.
    explicit AppSettings(PreferencesStore& preferences, LocaleSource systemLocales = {},
                         QObject* parent = nullptr);

    // Opens the settings over an opened preferences store; drops the retired
    // "srcLang" key and waits until that removal is on disk.
    static QCoro::Task<std::unique_ptr<AppSettings>> load(PreferencesStore& preferences,
                                                          LocaleSource systemLocales = {});

    PreferencesStore& preferences() const { return _prefs; }

    // Listeners run synchronously inside every setter, after the write started.
    QMetaObject::Connection addListener(QObject* context, std::function<void()> listener);
    void removeListener(const QMetaObject::Connection& connection);

    bool autoTranslate() const;
    void setAutoTranslate(bool value);
    QString uiLanguage() const;
    void setUiLanguage(const QString& value);
    QString appearance() const;
    void setAppearance(const QString& value);

    // The stored code when it is a target language, else the one derived from
    // the system locales (nothing is stored then).
    QString targetLanguage() const;
    void setTargetLanguage(const QString& code);
    // True whenever "tgtLang" exists, whatever it holds.
    bool targetLanguageChosen() const;
    QStringList targetLanguageOptions() const;

    bool hasStartedTranslation() const;
    void markTranslationStarted();

    SubtitleMode subtitleMode() const;
    void setSubtitleMode(SubtitleMode mode);

    int captionFontSize() const;
    void setCaptionFontSize(int value);
    int captionWidth() const;
    void setCaptionWidth(int value);
    int captionBackground() const;
    void setCaptionBackground(int value);
    int captionSourceScale() const;
    void setCaptionSourceScale(int value);
    int captionLineSpacing() const;
    void setCaptionLineSpacing(int value);
    QString captionTextColor() const;
    void setCaptionTextColor(const QString& value);
    double subtitleBottom() const;
    void setSubtitleBottom(double value);
    double captionOffsetX() const;
    void setCaptionOffsetX(double value);

    int captionEffect(const QString& effect) const;
    // Throws std::invalid_argument for a name that is not a caption effect.
    void setCaptionEffect(const QString& effect, int value);

    // Stores the preset's width and font size as given (presets are checked
    // where they are made) and notifies once.
    void applyCaptionPreset(const CaptionPreset& preset);

    // The caption time offset of a media in seconds; 0 for no key or none stored.
    double captionTimeOffset(const std::optional<QString>& mediaKey) const;
    void setCaptionTimeOffset(const QString& mediaKey, double seconds);

    // The declared source language of a video, the empty text when none.
    QString sourceLanguageFor(const QString& videoKey) const;
    // A language that is not a plain lower-case tag ("", "auto") forgets the video's entry.
    void setSourceLanguageFor(const QString& videoKey, const QString& language);

    std::optional<RememberedSource> sourcePreference(const std::optional<QString>& mediaKey) const;
    // No key does nothing at all.
    void rememberSource(const std::optional<QString>& mediaKey, RememberedSource source);

    SearchEngine searchEngine() const;
    void setSearchEngine(SearchEngine engine);
    bool adBlock() const;
    void setAdBlock(bool value);
    bool homeShowPresets() const;
    void setHomeShowPresets(bool value);
    bool homeShowRecent() const;
    void setHomeShowRecent(bool value);
    QStringList pinnedSites() const;
    // Keeps the first 24 distinct texts, in order.
    void setPinnedSites(const QStringList& sites);
    // A set: distinct texts in first-seen order.
    QStringList hiddenSites() const;
    void setHiddenSites(const QStringList& sites);

signals:
    void changed();

private:
    // Starts the preference write (not awaited) and notifies at once.
    void _set(const std::function<void(PreferencesStore&)>& write);
    QStringList systemLocales() const;
    nlohmann::ordered_json readMap(const QString& key) const;
    void writeMap(const QString& key, const nlohmann::ordered_json& map);

    PreferencesStore& _prefs;
    LocaleSource _systemLocales;
};

}  // namespace orvelle
