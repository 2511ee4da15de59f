#pragma once
// The behaviour of DesktopCaptionInspector.qml, the body of the desktop
// subtitle panel: a header with the AI-subtitle switch and a close button, a
// scrolling body (status, the two language choices, the translation source,
// the appearance controls, the caption time offset, extra cards) and the
// subtitle export controls fixed at the bottom.
//
// Every appearance control writes its preference through the settings store
// at once, so the captions follow while the user drags; the state refreshes
// whenever the store notifies. Language choices, the switch, the source
// picker and closing go back to the panel through signals, and every control
// use is reported through `control` (name, option).
//
// The view only declares: it binds to the properties here and calls the
// invokables. Slider rows are stable objects (CaptionSliderRow), so a row
// being dragged is never rebuilt while its value changes.

#include "app/core/store/caption_preset.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

class AppSettings;
class CaptionStyle;
class DesktopCaptionInspectorState;

// One slider row: a slider (the value clamped into its bounds, whole steps)
// paired with a number field (the value as stored, unclamped).
class CaptionSliderRow : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString key READ key CONSTANT)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(double min READ min CONSTANT)
    Q_PROPERTY(double max READ max CONSTANT)
    Q_PROPERTY(QString unit READ unit CONSTANT)
    Q_PROPERTY(QString option READ option CONSTANT)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(double sliderValue READ sliderValue NOTIFY changed)
    // The effect's readout when it is not the plain percent form; "" otherwise.
    Q_PROPERTY(QString readout READ readout NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)

public:
    CaptionSliderRow(DesktopCaptionInspectorState& owner, QString key, QString option, double min, double max,
                     QString unit);

    QString key() const { return _key; }
    QString label() const;
    double min() const { return _min; }
    double max() const { return _max; }
    QString unit() const { return _unit; }
    QString option() const { return _option; }
    double value() const;
    double sliderValue() const;
    QString readout() const;
    bool shown() const;

    // The slider moved to `value` (while dragged, or by a key): written at
    // once, rounded to a whole number.
    Q_INVOKABLE void move(double value);
    // The drag ended: the option is reported once.
    Q_INVOKABLE void release();
    // The slider moved by a key: written and reported.
    Q_INVOKABLE void step(double value);
    // The number field committed `value`: written and reported.
    Q_INVOKABLE void commit(double value);

signals:
    void changed();

private:
    void write(double value);

    DesktopCaptionInspectorState& _owner;
    QString _key;
    QString _option;
    double _min;
    double _max;
    QString _unit;
};

class DesktopCaptionInspectorState : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // ---- Inputs
    // The settings store (an AppSettings).
    Q_PROPERTY(QObject* settings READ settingsObject WRITE setSettingsObject NOTIFY inputsChanged)
    // The caption presets: a list of {name, width, fontSize} in order; the
    // built-in presets until set.
    Q_PROPERTY(QVariantList presets READ presets WRITE setPresets NOTIFY inputsChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY inputsChanged)
    // Text or null/undefined for "nothing".
    Q_PROPERTY(QVariant detectedLanguage READ detectedLanguage WRITE setDetectedLanguage NOTIFY inputsChanged)
    Q_PROPERTY(QVariant sourceLabel READ sourceLabel WRITE setSourceLabel NOTIFY inputsChanged)
    Q_PROPERTY(QVariant offsetKey READ offsetKey WRITE setOffsetKey NOTIFY inputsChanged)
    Q_PROPERTY(QVariant message READ message WRITE setMessage NOTIFY inputsChanged)
    // "" means automatic detection.
    Q_PROPERTY(QString sourceLanguage READ sourceLanguage WRITE setSourceLanguage NOTIFY inputsChanged)
    Q_PROPERTY(bool captionsOn READ captionsOn WRITE setCaptionsOn NOTIFY inputsChanged)
    // Whether the panel takes switch changes; the switch is disabled without.
    Q_PROPERTY(bool canToggle READ canToggle WRITE setCanToggle NOTIFY inputsChanged)
    // Whether the panel has a caption-source picker.
    Q_PROPERTY(bool canPickSource READ canPickSource WRITE setCanPickSource NOTIFY inputsChanged)
    // The user's text scale (1 = none); a large one stacks the rows.
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY inputsChanged)

    // ---- State
    Q_PROPERTY(bool expanded READ expanded NOTIFY viewChanged)
    Q_PROPERTY(bool showDetectHint READ showDetectHint NOTIFY viewChanged)

    // ---- Texts and derived values
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString closeText READ closeText CONSTANT)
    Q_PROPERTY(double smallTextSize READ smallTextSize CONSTANT)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY viewChanged)
    Q_PROPERTY(QString messageText READ messageText NOTIFY viewChanged)
    Q_PROPERTY(QString targetLabel READ targetLabel CONSTANT)
    Q_PROPERTY(QVariantList targetOptions READ targetOptions NOTIFY inputsChanged)
    Q_PROPERTY(int targetIndex READ targetIndex NOTIFY inputsChanged)
    Q_PROPERTY(QString sourceLanguageLabel READ sourceLanguageLabel CONSTANT)
    Q_PROPERTY(QVariantList sourceOptions READ sourceOptions NOTIFY inputsChanged)
    Q_PROPERTY(int sourceIndex READ sourceIndex NOTIFY inputsChanged)
    Q_PROPERTY(bool showInfoButton READ showInfoButton NOTIFY viewChanged)
    Q_PROPERTY(QString detectHint READ detectHint CONSTANT)
    Q_PROPERTY(bool detectHintVisible READ detectHintVisible NOTIFY viewChanged)
    Q_PROPERTY(bool sameLanguageVisible READ sameLanguageVisible NOTIFY viewChanged)
    Q_PROPERTY(QString sameLanguageHint READ sameLanguageHint CONSTANT)
    Q_PROPERTY(QString translationSourceLabel READ translationSourceLabel CONSTANT)
    Q_PROPERTY(QString sourceButtonText READ sourceButtonText NOTIFY viewChanged)
    Q_PROPERTY(bool sourceButtonEnabled READ sourceButtonEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool hasSourceLabel READ hasSourceLabel NOTIFY viewChanged)
    Q_PROPERTY(QString sourceLabelText READ sourceLabelText NOTIFY viewChanged)

    Q_PROPERTY(QString modeLabel READ modeLabel CONSTANT)
    // {value, label} for bilingual, translated, source.
    Q_PROPERTY(QVariantList modes READ modes CONSTANT)
    Q_PROPERTY(QString mode READ mode NOTIFY viewChanged)
    Q_PROPERTY(QString presetLabel READ presetLabel CONSTANT)
    Q_PROPERTY(QVariantList presetOptions READ presetOptions NOTIFY viewChanged)
    Q_PROPERTY(int presetIndex READ presetIndex NOTIFY viewChanged)
    // Font size and width, always shown.
    Q_PROPERTY(QList<QObject*> mainRows READ mainRows CONSTANT)
    Q_PROPERTY(QString widthText READ widthText NOTIFY viewChanged)
    Q_PROPERTY(bool singleLanguageNoteVisible READ singleLanguageNoteVisible NOTIFY viewChanged)
    Q_PROPERTY(QString singleLanguageNote READ singleLanguageNote CONSTANT)
    Q_PROPERTY(QString moreStylesText READ moreStylesText CONSTANT)
    // Position, source size, line spacing (shown while expanded).
    Q_PROPERTY(QList<QObject*> styleRows READ styleRows CONSTANT)
    Q_PROPERTY(QString colourLabel READ colourLabel CONSTANT)
    // {value, label, colour} for white and yellow.
    Q_PROPERTY(QVariantList colours READ colours CONSTANT)
    Q_PROPERTY(QString textColor READ textColor NOTIFY viewChanged)
    // The effects in order, with the background before the box width.
    Q_PROPERTY(QList<QObject*> effectRows READ effectRows CONSTANT)

    Q_PROPERTY(bool offsetShown READ offsetShown NOTIFY viewChanged)
    Q_PROPERTY(double offset READ offset NOTIFY viewChanged)
    Q_PROPERTY(bool canDecreaseOffset READ canDecreaseOffset NOTIFY viewChanged)
    Q_PROPERTY(bool canIncreaseOffset READ canIncreaseOffset NOTIFY viewChanged)
    Q_PROPERTY(bool canResetOffset READ canResetOffset NOTIFY viewChanged)
    Q_PROPERTY(QString offsetLabel READ offsetLabel CONSTANT)
    Q_PROPERTY(QString decreaseText READ decreaseText CONSTANT)
    Q_PROPERTY(QString increaseText READ increaseText CONSTANT)
    Q_PROPERTY(QString resetText READ resetText CONSTANT)
    Q_PROPERTY(QString offsetHint READ offsetHint CONSTANT)

public:
    explicit DesktopCaptionInspectorState(QObject* parent = nullptr);
    ~DesktopCaptionInspectorState() override;

    // Inputs
    AppSettings* settings() const { return _settings; }
    void setSettings(AppSettings* settings);
    QObject* settingsObject() const;
    void setSettingsObject(QObject* settings);
    const CaptionPresetMap& presetMap() const { return _presets; }
    void setPresetMap(CaptionPresetMap presets);
    QVariantList presets() const;
    void setPresets(const QVariantList& presets);
    QString targetLanguage() const { return _targetLanguage; }
    void setTargetLanguage(const QString& value);
    QVariant detectedLanguage() const;
    void setDetectedLanguage(const QVariant& value);
    QVariant sourceLabel() const;
    void setSourceLabel(const QVariant& value);
    QVariant offsetKey() const;
    void setOffsetKey(const QVariant& value);
    QVariant message() const;
    void setMessage(const QVariant& value);
    QString sourceLanguage() const { return _sourceLanguage; }
    void setSourceLanguage(const QString& value);
    bool captionsOn() const { return _captionsOn; }
    void setCaptionsOn(bool value);
    bool canToggle() const { return _canToggle; }
    void setCanToggle(bool value);
    bool canPickSource() const { return _canPickSource; }
    void setCanPickSource(bool value);
    double textScale() const { return _textScale; }
    void setTextScale(double value);

    // State
    bool expanded() const { return _expanded; }
    bool showDetectHint() const { return _showDetectHint; }

    // Derived
    QString title() const;
    QString closeText() const;
    double smallTextSize() const;
    bool hasMessage() const { return _message.has_value(); }
    QString messageText() const { return _message.value_or(QString()); }
    QString targetLabel() const;
    QVariantList targetOptions() const;
    int targetIndex() const;
    QString sourceLanguageLabel() const;
    QVariantList sourceOptions() const;
    int sourceIndex() const;
    bool showInfoButton() const { return _sourceLanguage.isEmpty(); }
    QString detectHint() const;
    bool detectHintVisible() const { return _showDetectHint && _sourceLanguage.isEmpty(); }
    bool sameLanguageVisible() const;
    QString sameLanguageHint() const;
    QString translationSourceLabel() const;
    QString sourceButtonText() const;
    bool sourceButtonEnabled() const { return _sourceLabel.has_value(); }
    bool hasSourceLabel() const { return _sourceLabel.has_value(); }
    QString sourceLabelText() const { return _sourceLabel.value_or(QString()); }

    QString modeLabel() const;
    QVariantList modes() const;
    QString mode() const;
    QString presetLabel() const;
    QVariantList presetOptions() const;
    int presetIndex() const;
    QList<QObject*> mainRows() const { return _mainRows; }
    QString widthText() const;
    bool singleLanguageNoteVisible() const;
    QString singleLanguageNote() const;
    QString moreStylesText() const;
    QList<QObject*> styleRows() const { return _styleRows; }
    QString colourLabel() const;
    QVariantList colours() const;
    QString textColor() const;
    QList<QObject*> effectRows() const { return _effectRows; }

    bool offsetShown() const { return _offsetKey.has_value(); }
    double offset() const;
    bool canDecreaseOffset() const { return offset() > -10; }
    bool canIncreaseOffset() const { return offset() < 10; }
    bool canResetOffset() const { return offset() != 0; }
    QString offsetLabel() const;
    QString decreaseText() const;
    QString increaseText() const;
    QString resetText() const;
    QString offsetHint() const;

    // The row of `key` ("size", "width", "position", "sourceSize",
    // "lineSpacing", "background" or an effect name); nullptr for another.
    CaptionSliderRow* row(const QString& key) const;

    // Layout: whether a row given `width` stacks its label above the
    // control, and the label widths beside it.
    Q_INVOKABLE bool stacked(double width) const;
    Q_INVOKABLE double selectLabelWidth(double width) const { return (width - 8) / 3; }
    // Wide enough for the longest word of a slider's label ("Background")
    // at the body size, so labels wrap between words, never inside one.
    Q_INVOKABLE double sliderLabelWidth() const { return 96; }

    // ---- Uses
    Q_INVOKABLE void toggle(bool on);
    Q_INVOKABLE void close();
    // Escape with the focus inside: closes the panel.
    Q_INVOKABLE void escapePressed() { close(); }
    // Select choices; a choice of nothing (null, undefined) is ignored.
    Q_INVOKABLE void chooseTarget(const QVariant& value);
    Q_INVOKABLE void chooseSource(const QVariant& value);
    Q_INVOKABLE void choosePreset(const QVariant& value);
    Q_INVOKABLE void toggleDetectHint();
    Q_INVOKABLE void pickSource();
    Q_INVOKABLE void chooseMode(const QString& mode);
    Q_INVOKABLE void toggleExpanded();
    Q_INVOKABLE void chooseColour(const QString& colour);
    Q_INVOKABLE void decreaseOffset() { updateOffset(offset() - 0.1); }
    Q_INVOKABLE void increaseOffset() { updateOffset(offset() + 0.1); }
    Q_INVOKABLE void resetOffset() { updateOffset(0); }
    // Writes the caption time offset of the media and reports "offset".
    Q_INVOKABLE void updateOffset(double seconds);
    // Reports "caption_setting" with `option`.
    void changed(const QString& option);

    // For the rows.
    CaptionStyle style() const;
    QString readoutFor(const QString& key, int value) const;
    double valueFor(const QString& key) const;
    void writeValue(const QString& key, double value);

signals:
    void inputsChanged();
    void viewChanged();
    // Callbacks to the panel.
    void targetLanguageChosen(const QString& language);
    void sourceLanguageChosen(const QString& language);
    void control(const QString& name, const QString& option);
    void toggled(bool on);
    void closeRequested();
    void pickSourceRequested();
    // The "more styles" section closed: the body goes back to its top.
    void scrollToTop();

private:
    void refresh();
    std::optional<QString> sourceForWidth() const;

    QPointer<AppSettings> _settings;
    QMetaObject::Connection _settingsConnection;
    CaptionPresetMap _presets;
    QString _targetLanguage;
    std::optional<QString> _detectedLanguage;
    std::optional<QString> _sourceLabel;
    std::optional<QString> _offsetKey;
    std::optional<QString> _message;
    QString _sourceLanguage;
    bool _captionsOn = false;
    bool _canToggle = false;
    bool _canPickSource = false;
    double _textScale = 1;
    bool _expanded = false;
    bool _showDetectHint = false;
    QList<QObject*> _mainRows;
    QList<QObject*> _styleRows;
    QList<QObject*> _effectRows;
};

}  // namespace orvelle
