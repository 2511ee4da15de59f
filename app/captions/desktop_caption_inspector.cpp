/*
 * Backs a panel of caption settings: it turns the stored style and the panel's inputs into slider
 * rows, option lists and texts, and the user's choices into setting writes or signals. Values from
 * the settings are not kept here; getters read them anew, and refresh tells the view to ask again
 * when the settings or an input change. A slider row holds a key and a range and reaches its value
 * through its owner. Language choices, toggling and source picking leave as signals for the owner
 * to act on. Without settings, reads give defaults and writes do nothing.
 */
#include "app/captions/desktop_caption_inspector.h"

#include "app/captions/caption_setting_values.h"
#include "app/captions/caption_style.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/theme.h"

#include <QColor>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// The label of each slider row, by key.
QString rowLabel(const QString& key) {
    // Effect rows take their keys from captionEffectRanges, so a new effect needs a label here as
    // well.
    if (key == u"size")
        return UiText::subtitleSize();
    if (key == u"width")
        return orvelle::tr(QStringLiteral("字幕宽度"));
    if (key == u"position")
        return UiText::subtitlePosition();
    if (key == u"sourceSize")
        return UiText::sourceSize();
    if (key == u"lineSpacing")
        return orvelle::tr(QStringLiteral("行间距"));
    if (key == u"background")
        return orvelle::tr(QStringLiteral("背景"));
    if (key == u"outline")
        return orvelle::tr(QStringLiteral("描边粗细"));
    if (key == u"outlineOpacity")
        return orvelle::tr(QStringLiteral("描边深浅"));
    if (key == u"shadow")
        return orvelle::tr(QStringLiteral("阴影大小"));
    if (key == u"shadowOpacity")
        return orvelle::tr(QStringLiteral("阴影深浅"));
    if (key == u"boxWidth")
        return orvelle::tr(QStringLiteral("字幕背景宽度"));
    if (key == u"boxHeight")
        return orvelle::tr(QStringLiteral("字幕背景高度"));
    // A key without a label shows as itself, so the row is never blank.
    return key;
}

// The map shape of every option list here; indexOf searches the "value" entry.
QVariantMap option(const QString& value, const QString& label) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}};
}

std::optional<QString> optionalText(const QVariant& value) {
    // An invalid or null variant is none, while an empty but non-null text is still a value.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

QVariant variantOf(const std::optional<QString>& value) {
    // The reverse of optionalText: none becomes an invalid variant, which QML sees as undefined.
    return value ? QVariant(*value) : QVariant();
}

// A choice of nothing (null or undefined) is none.
std::optional<QString> chosen(const QVariant& value) {
    return optionalText(value);
}

// Gives the first match or -1. The option lists use a negative answer to decide whether the
// current value must be added.
int indexOf(const QVariantList& options, const QString& value) {
    for (int i = 0; i < options.size(); ++i)
        if (options.at(i).toMap().value(QStringLiteral("value")).toString() == value)
            return i;
    return -1;
}

}  // namespace

// ---- CaptionSliderRow

CaptionSliderRow::CaptionSliderRow(DesktopCaptionInspectorState& owner, QString key, QString option, double min,
                                   double max, QString unit)
    : QObject(&owner)
    , _owner(owner)
    , _key(std::move(key))
    , _option(std::move(option))
    , _min(min)
    , _max(max)
    , _unit(std::move(unit)) {}

QString CaptionSliderRow::label() const {
    return rowLabel(_key);
}

double CaptionSliderRow::value() const {
    return _owner.valueFor(_key);
}

// The stored value can lie outside the slider's track, while value() shows it as it is. A position
// of 75 is allowed by writeValue, but that slider ends at 60, so the handle rests there.
double CaptionSliderRow::sliderValue() const {
    return std::clamp(value(), _min, _max);
}

QString CaptionSliderRow::readout() const {
    return _owner.readoutFor(_key, int(std::lround(value())));
}

// The source size matters only when two languages are on screen, and effect rows depend on the
// rest of the style. The answer can therefore change with any setting, which is why refresh
// signals every row.
bool CaptionSliderRow::shown() const {
    const CaptionStyle style = _owner.style();
    if (_key == u"sourceSize")
        return style.mode == SubtitleMode::bilingual;
    if (captionEffectRange(_key))
        return captionEffectVisible(style, _key);
    return true;
}

void CaptionSliderRow::write(double value) {
    // NaN would pass through std::clamp unchanged, and converting it to int in writeValue is
    // undefined, so it must stop here.
    if (!std::isfinite(value))
        return;
    _owner.writeValue(_key, value);
}

// Writes without reporting. release reports without writing, so a drag made of many moves can send
// a single control signal at its end.
void CaptionSliderRow::move(double value) {
    write(std::round(value));
}

void CaptionSliderRow::release() {
    _owner.changed(_option);
}

// A move and a release in one, for a change that is complete in itself.
void CaptionSliderRow::step(double value) {
    write(std::round(value));
    _owner.changed(_option);
}

// Passes the value on unrounded. This matters for the position alone, where 12.5 is stored as
// 0.125; writeValue rounds the others to whole numbers.
void CaptionSliderRow::commit(double value) {
    write(value);
    _owner.changed(_option);
}

// ---- DesktopCaptionInspectorState

DesktopCaptionInspectorState::DesktopCaptionInspectorState(QObject* parent)
    : QObject(parent), _presets(builtInCaptionPresets()) {
    const QString percent = QStringLiteral("%");
    // The arguments are the key, the option name sent with the control signal, the slider's range
    // and the unit. Key and option may be spelled differently, as in sourceSize and source_size.
    // The rows are children of this object, which deletes them.
    _mainRows = {new CaptionSliderRow(*this, QStringLiteral("size"), QStringLiteral("size"), 16, 48, QString()),
                 new CaptionSliderRow(*this, QStringLiteral("width"), QStringLiteral("width"), 40, 90, percent)};
    _styleRows = {
        new CaptionSliderRow(*this, QStringLiteral("position"), QStringLiteral("position"), 2, 60, percent),
        new CaptionSliderRow(*this, QStringLiteral("sourceSize"), QStringLiteral("source_size"), 55, 100, percent),
        new CaptionSliderRow(*this, QStringLiteral("lineSpacing"), QStringLiteral("line_spacing"), 85, 130, percent)};
    for (const CaptionEffectRange& effect : captionEffectRanges()) {
        // The background row is not in the effect table. It is placed directly before boxWidth, so
        // without that entry in the table there would be no background row.
        if (QLatin1String(effect.name) == QLatin1String("boxWidth"))
            _effectRows.append(new CaptionSliderRow(*this, QStringLiteral("background"), QStringLiteral("background"),
                                                    0, 100, percent));
        _effectRows.append(new CaptionSliderRow(*this, QString::fromLatin1(effect.name),
                                                QString::fromLatin1(effect.option), effect.min, effect.max, percent));
    }
}

DesktopCaptionInspectorState::~DesktopCaptionInspectorState() = default;

void DesktopCaptionInspectorState::setSettings(AppSettings* settings) {
    if (_settings == settings)
        return;
    // Cut before the pointer moves on, or the previous settings object would keep driving refresh.
    // On the first call there is no connection yet and this does nothing.
    disconnect(_settingsConnection);
    _settings = settings;
    if (settings)
        _settingsConnection = connect(settings, &AppSettings::changed, this, &DesktopCaptionInspectorState::refresh);
    // inputsChanged covers the properties set from outside, refresh the values derived from them
    // and the rows.
    emit inputsChanged();
    refresh();
}

QObject* DesktopCaptionInspectorState::settingsObject() const {
    return _settings.data();
}

void DesktopCaptionInspectorState::setSettingsObject(QObject* settings) {
    // The cast gives null for an object of another type, so such an object clears the settings
    // just as null does.
    setSettings(qobject_cast<AppSettings*>(settings));
}

void DesktopCaptionInspectorState::setPresetMap(CaptionPresetMap presets) {
    // The list is bound anew whenever the panel's state changes; the same
    // presets must not rebuild the whole view each time.
    if (presets == _presets)
        return;
    _presets = std::move(presets);
    emit inputsChanged();
    refresh();
}

// The same field names as setPresets reads, so a list taken from here can be handed back.
QVariantList DesktopCaptionInspectorState::presets() const {
    QVariantList list;
    for (const auto& [name, preset] : _presets)
        list.append(QVariantMap{{QStringLiteral("name"), name},
                                {QStringLiteral("width"), preset.width},
                                {QStringLiteral("fontSize"), preset.fontSize}});
    return list;
}

void DesktopCaptionInspectorState::setPresets(const QVariantList& presets) {
    CaptionPresetMap map;
    for (const QVariant& entry : presets) {
        const QVariantMap fields = entry.toMap();
        CaptionPreset preset;
        // The default of a new CaptionPreset stands in for a missing field. A present value that
        // is not a number becomes 0 through toInt.
        preset.width = fields.value(QStringLiteral("width"), preset.width).toInt();
        preset.fontSize = fields.value(QStringLiteral("fontSize"), preset.fontSize).toInt();
        // Appended in list order. If a name occurs twice, choosePreset applies the first.
        map.emplace_back(fields.value(QStringLiteral("name")).toString(), preset);
    }
    setPresetMap(std::move(map));
}

// Setters for inputs bound from outside. Comparing first keeps a binding that delivers the same
// value again from rebuilding the view. The refresh is needed because option lists, the width text
// and the stacked layout are derived from these inputs.
#define OV_INPUT_SETTER(setter, member, type)          \
    void DesktopCaptionInspectorState::setter(type value) { \
        if (member == value)                            \
            return;                                     \
        member = value;                                 \
        emit inputsChanged();                           \
        refresh();                                      \
    }

OV_INPUT_SETTER(setTargetLanguage, _targetLanguage, const QString&)
OV_INPUT_SETTER(setSourceLanguage, _sourceLanguage, const QString&)
OV_INPUT_SETTER(setCaptionsOn, _captionsOn, bool)
OV_INPUT_SETTER(setCanToggle, _canToggle, bool)
OV_INPUT_SETTER(setCanPickSource, _canPickSource, bool)
OV_INPUT_SETTER(setTextScale, _textScale, double)

#undef OV_INPUT_SETTER

#define OV_OPTIONAL_INPUT(getter, setter, member)                            \
    QVariant DesktopCaptionInspectorState::getter() const { return variantOf(member); } \
    void DesktopCaptionInspectorState::setter(const QVariant& value) {       \
        const std::optional<QString> next = optionalText(value);             \
        if (member == next)                                                  \
            return;                                                          \
        member = next;                                                       \
        emit inputsChanged();                                                \
        refresh();                                                           \
    }

OV_OPTIONAL_INPUT(detectedLanguage, setDetectedLanguage, _detectedLanguage)
OV_OPTIONAL_INPUT(sourceLabel, setSourceLabel, _sourceLabel)
OV_OPTIONAL_INPUT(offsetKey, setOffsetKey, _offsetKey)
OV_OPTIONAL_INPUT(message, setMessage, _message)

#undef OV_OPTIONAL_INPUT

void DesktopCaptionInspectorState::refresh() {
    // Rows are objects of their own with their own signal, so viewChanged alone would leave the
    // sliders showing old values.
    emit viewChanged();
    for (const QList<QObject*>* rows : {&_mainRows, &_styleRows, &_effectRows})
        for (QObject* row : *rows)
            emit static_cast<CaptionSliderRow*>(row)->changed();
}

// Built anew on each call, so a getter that needs several fields takes one copy and reads them all
// from it.
CaptionStyle DesktopCaptionInspectorState::style() const {
    return _settings ? CaptionStyle::fromSettings(*_settings) : CaptionStyle();
}

// Searches all three lists and gives null for an unknown key. The static_cast holds because the
// constructor puts nothing but CaptionSliderRow objects into them.
CaptionSliderRow* DesktopCaptionInspectorState::row(const QString& key) const {
    for (const QList<QObject*>* rows : {&_mainRows, &_styleRows, &_effectRows})
        for (QObject* row : *rows)
            if (static_cast<CaptionSliderRow*>(row)->key() == key)
                return static_cast<CaptionSliderRow*>(row);
    return nullptr;
}

double DesktopCaptionInspectorState::valueFor(const QString& key) const {
    const CaptionStyle s = style();
    if (key == u"size")
        return s.fontSize;
    if (key == u"width")
        return s.width;
    // The setting is a fraction, the row shows percent. Rounding to six decimals removes binary
    // noise: 0.07 * 100 comes out as 7.000000000000001 and is returned as 7, while a typed 12.5
    // survives.
    if (key == u"position")
        return std::round(s.bottom * 100 * 1e6) / 1e6;
    if (key == u"sourceSize")
        return s.sourceScale;
    if (key == u"lineSpacing")
        return s.lineSpacing;
    if (key == u"background")
        return s.background;
    // Effects are read from the settings by key and not from the style, so without settings they
    // are 0 and not a style default.
    if (captionEffectRange(key))
        return _settings ? _settings->captionEffect(key) : 0;
    return 0;
}

void DesktopCaptionInspectorState::writeValue(const QString& key, double value) {
    if (!_settings)
        return;
    // Rounds and clamps while still a double, so a huge value cannot overflow the int. For the
    // size, 52.6 becomes 53 and then 48.
    const auto whole = [value](int least, int greatest) {
        return int(std::clamp(std::round(value), double(least), double(greatest)));
    };
    // The whole-number bounds repeat the row ranges given in the constructor; change both
    // together. The position is different: it is stored as a fraction, is not rounded and may go
    // up to 0.85. Effects take their bounds from their table entry, and an unknown key writes
    // nothing.
    if (key == u"size")
        _settings->setCaptionFontSize(whole(16, 48));
    else if (key == u"width")
        _settings->setCaptionWidth(whole(40, 90));
    else if (key == u"position")
        _settings->setSubtitleBottom(std::clamp(value / 100, 0.02, 0.85));
    else if (key == u"sourceSize")
        _settings->setCaptionSourceScale(whole(55, 100));
    else if (key == u"lineSpacing")
        _settings->setCaptionLineSpacing(whole(85, 130));
    else if (key == u"background")
        _settings->setCaptionBackground(whole(0, 100));
    else if (const CaptionEffectRange* effect = captionEffectRange(key))
        _settings->setCaptionEffect(key, whole(effect->min, effect->max));
}

QString DesktopCaptionInspectorState::readoutFor(const QString& key, int value) const {
    if (!captionEffectRange(key))
        return {};
    const QString text = captionRangeText(key, value);
    // A text that is just the number with a percent sign adds nothing to the row's own value and
    // unit, so it is dropped: 40 with "40%" gives an empty readout. Any other wording is returned.
    return text == QString::number(value) + u'%' ? QString() : text;
}

// Stacks in a narrow panel or when 14 px text grows beyond 18 px. A scale of 1.25 gives 17.5 and
// stays side by side; 1.3 gives 18.2 and stacks.
bool DesktopCaptionInspectorState::stacked(double width) const {
    return width < 300 || 14 * _textScale > 18;
}

// ---- Texts and derived values

QString DesktopCaptionInspectorState::title() const { return orvelle::tr(QStringLiteral("AI 字幕")); }
QString DesktopCaptionInspectorState::closeText() const { return orvelle::tr(QStringLiteral("关闭")); }
double DesktopCaptionInspectorState::smallTextSize() const { return kBodySmallPx; }
QString DesktopCaptionInspectorState::targetLabel() const { return orvelle::tr(QStringLiteral("字幕语言")); }
QString DesktopCaptionInspectorState::sourceLanguageLabel() const { return UiText::sourceLanguage(); }
QString DesktopCaptionInspectorState::detectHint() const { return UiText::autoDetectHint(); }
QString DesktopCaptionInspectorState::sameLanguageHint() const { return UiText::sameLanguageHint(); }
QString DesktopCaptionInspectorState::translationSourceLabel() const { return UiText::translationSource(); }
QString DesktopCaptionInspectorState::modeLabel() const { return orvelle::tr(QStringLiteral("显示方式")); }
QString DesktopCaptionInspectorState::presetLabel() const { return orvelle::tr(QStringLiteral("预设")); }
QString DesktopCaptionInspectorState::singleLanguageNote() const {
    return orvelle::tr(QStringLiteral("单语时每屏最多 2 行，长句分屏"));
}
QString DesktopCaptionInspectorState::moreStylesText() const { return orvelle::tr(QStringLiteral("更多样式")); }
QString DesktopCaptionInspectorState::colourLabel() const { return orvelle::tr(QStringLiteral("文字颜色")); }
QString DesktopCaptionInspectorState::offsetLabel() const { return orvelle::tr(QStringLiteral("字幕时间")); }
// U+2212 is the minus sign proper, not a hyphen, to pair with the plus of the other button.
QString DesktopCaptionInspectorState::decreaseText() const { return QStringLiteral("\u22120.1 s"); }
QString DesktopCaptionInspectorState::increaseText() const { return QStringLiteral("+0.1 s"); }
QString DesktopCaptionInspectorState::resetText() const { return orvelle::tr(QStringLiteral("重置")); }
QString DesktopCaptionInspectorState::offsetHint() const { return orvelle::tr(QStringLiteral("正值让字幕推后")); }

QVariantList DesktopCaptionInspectorState::targetOptions() const {
    QVariantList options;
    for (const LanguageEntry& entry : targetLanguages())
        options.append(option(entry.code, entry.name));
    // A language outside the list is added at the end, so targetIndex always finds the current
    // one.
    if (indexOf(options, _targetLanguage) < 0)
        options.append(option(_targetLanguage, languageLabel(_targetLanguage)));
    return options;
}

// Searches a list built by the same function the view reads, so the index fits the order shown.
int DesktopCaptionInspectorState::targetIndex() const {
    return indexOf(targetOptions(), _targetLanguage);
}

QVariantList DesktopCaptionInspectorState::sourceOptions() const {
    // The first entry, with an empty code, stands for automatic detection.
    QVariantList options{option(QString(), orvelle::tr(QStringLiteral("自动识别")))};
    for (const LanguageEntry& entry : sourceLanguages())
        options.append(option(entry.code, entry.name));
    // As for the target: an unlisted language joins the list so that sourceIndex finds it.
    if (indexOf(options, _sourceLanguage) < 0)
        options.append(option(_sourceLanguage, orvelle::sourceLanguageLabel(_sourceLanguage)));
    return options;
}

int DesktopCaptionInspectorState::sourceIndex() const {
    return indexOf(sourceOptions(), _sourceLanguage);
}

// Compares the chosen source language, not the detected one, with the target.
bool DesktopCaptionInspectorState::sameLanguageVisible() const {
    return sameLanguagePair(_sourceLanguage, _targetLanguage);
}

QString DesktopCaptionInspectorState::sourceButtonText() const {
    // No label means the sources are still being looked up; pickSource refuses in the same state.
    if (!_sourceLabel)
        return UiText::checkingSources();
    // Keeps the part before the first separator, so "English · uploaded" becomes "English" on the
    // button. A label without one is shown whole.
    const qsizetype cut = _sourceLabel->indexOf(QStringLiteral(" · "));
    return cut < 0 ? *_sourceLabel : _sourceLabel->left(cut);
}

// The values must be names that subtitleModeFromName accepts, since chooseMode ignores any other.
QVariantList DesktopCaptionInspectorState::modes() const {
    return {option(QStringLiteral("bilingual"), orvelle::tr(QStringLiteral("双语"))),
            option(QStringLiteral("translated"), orvelle::tr(QStringLiteral("译文"))),
            option(QStringLiteral("source"), orvelle::tr(QStringLiteral("原文")))};
}

QString DesktopCaptionInspectorState::mode() const {
    return subtitleModeName(style().mode);
}

QVariantList DesktopCaptionInspectorState::presetOptions() const {
    QVariantList options;
    for (const auto& [name, preset] : _presets) {
        // A preset without a label of its own is listed under its name.
        const QString label = captionPresetLabel(name);
        options.append(option(name, label.isEmpty() ? name : label));
    }
    // The custom entry exists only while the style matches no preset, so it leaves the list once
    // one is applied.
    if (!matchingCaptionPreset(style(), _presets))
        options.append(option(QStringLiteral("custom"), orvelle::tr(QStringLiteral("自定义"))));
    return options;
}

int DesktopCaptionInspectorState::presetIndex() const {
    const std::optional<QString> match = matchingCaptionPreset(style(), _presets);
    // Uses the same match as presetOptions, so "custom" is looked up only when that list contains
    // it.
    return indexOf(presetOptions(), match.value_or(QStringLiteral("custom")));
}

// A detected language wins over the chosen one, as it tells which text is really on screen.
// widthText uses it to decide between wide and narrow characters.
std::optional<QString> DesktopCaptionInspectorState::sourceForWidth() const {
    if (_detectedLanguage)
        return _detectedLanguage;
    return _sourceLanguage;
}

QString DesktopCaptionInspectorState::widthText() const {
    const CaptionStyle s = style();
    const bool wide = captionWideFor(s.mode, sourceForWidth(), _targetLanguage);
    // The estimate depends on font size, width and character kind together, so the same percentage
    // can give different counts. The wording follows the kind: 字 for wide text, 字符 otherwise.
    const int chars = captionLineChars(s.fontSize, wide, s.width);
    return wide ? orvelle::tr(QStringLiteral("{0}% · 约 {1} 字/行"), {s.width, chars})
                : orvelle::tr(QStringLiteral("{0}% · 约 {1} 字符/行"), {s.width, chars});
}

bool DesktopCaptionInspectorState::singleLanguageNoteVisible() const {
    return style().mode != SubtitleMode::bilingual;
}

// The "value" texts are what chooseColour passes to the settings; "colour" is only the swatch.
QVariantList DesktopCaptionInspectorState::colours() const {
    return {QVariantMap{{QStringLiteral("value"), QStringLiteral("white")},
                        {QStringLiteral("label"), orvelle::tr(QStringLiteral("白色"))},
                        {QStringLiteral("colour"), QColor(Qt::white)}},
            QVariantMap{{QStringLiteral("value"), QStringLiteral("yellow")},
                        {QStringLiteral("label"), orvelle::tr(QStringLiteral("黄色"))},
                        {QStringLiteral("colour"), QColor::fromRgba(kCaptionYellowArgb)}}};
}

QString DesktopCaptionInspectorState::textColor() const {
    return style().textColor;
}

double DesktopCaptionInspectorState::offset() const {
    // The key is passed even when there is none, and the settings decide what that reads as.
    // updateOffset, in contrast, refuses to write without a key.
    return _settings ? _settings->captionTimeOffset(_offsetKey) : 0;
}

// ---- Uses

void DesktopCaptionInspectorState::changed(const QString& option) {
    // Reports which option was used, not its new value. The slider rows call this too.
    emit control(QStringLiteral("caption_setting"), option);
}

void DesktopCaptionInspectorState::toggle(bool on) {
    // Only asks for the change: _captionsOn stays as it is until setCaptionsOn is called.
    if (_canToggle)
        emit toggled(on);
}

void DesktopCaptionInspectorState::close() {
    emit closeRequested();
}

void DesktopCaptionInspectorState::chooseTarget(const QVariant& value) {
    // The choice is announced, not stored; _targetLanguage changes when the owner calls
    // setTargetLanguage.
    if (const auto language = chosen(value))
        emit targetLanguageChosen(*language);
}

void DesktopCaptionInspectorState::chooseSource(const QVariant& value) {
    if (const auto language = chosen(value))
        emit sourceLanguageChosen(*language);
}

void DesktopCaptionInspectorState::choosePreset(const QVariant& value) {
    const auto name = chosen(value);
    if (!name || !_settings)
        return;
    for (const auto& [presetName, preset] : _presets) {
        if (presetName == *name) {
            // Applied before it is reported, and the loop is left at once, so it does not go on
            // over _presets after listeners have run.
            _settings->applyCaptionPreset(preset);
            changed(QStringLiteral("preset"));
            return;
        }
    }
    // "custom" (or a name no longer listed) changes nothing.
}

void DesktopCaptionInspectorState::toggleDetectHint() {
    _showDetectHint = !_showDetectHint;
    // The hint is a state of the view alone, so viewChanged is enough and the rows need no signal.
    emit viewChanged();
}

void DesktopCaptionInspectorState::pickSource() {
    // Both are needed: a label, which shows that the lookup is over, and leave to pick.
    if (_sourceLabel && _canPickSource)
        emit pickSourceRequested();
}

void DesktopCaptionInspectorState::chooseMode(const QString& mode) {
    const std::optional<SubtitleMode> next = subtitleModeFromName(mode);
    // An unknown mode name is dropped before anything is reported.
    if (!next || !_settings)
        return;
    // Reported under its own name and before the write, unlike the other settings, which go
    // through changed afterwards.
    emit control(QStringLiteral("display_mode_change"), mode);
    // Tested again because a listener of the signal may have replaced or cleared the settings.
    if (_settings)
        _settings->setSubtitleMode(*next);
}

void DesktopCaptionInspectorState::toggleExpanded() {
    _expanded = !_expanded;
    emit viewChanged();
    // Sent after viewChanged, so the view has heard of the collapse before it is asked to scroll.
    if (!_expanded)
        emit scrollToTop();
}

void DesktopCaptionInspectorState::chooseColour(const QString& colour) {
    if (!_settings)
        return;
    // The name is handed on unchecked; the view is expected to pass a "value" from colours.
    _settings->setCaptionTextColor(colour);
    changed(QStringLiteral("text_color"));
}

void DesktopCaptionInspectorState::updateOffset(double seconds) {
    // The offset is stored under its key, so without one there is nowhere to write it, and nothing
    // is reported either.
    if (!_settings || !_offsetKey)
        return;
    _settings->setCaptionTimeOffset(*_offsetKey, seconds);
    changed(QStringLiteral("offset"));
}

}  // namespace orvelle
