#pragma once
// The caption over the video: what SubtitleOverlay.qml draws, and the caption
// box as a control.
//
// The player hands the model the cue at the playhead, the position it is
// shown at and the caption status; the view tells it the size of the area it
// covers. The model lays the cue out (layoutCaption) in the user's caption
// style, places the box at the user's height and sideways offset, and
// publishes every measure the view needs: nothing is computed in QML.
//
// The box is also a control. The user drags it up, down and sideways, pinches
// it to resize it and turns the wheel over it to change the font size; each
// change is written to AppSettings at once, reported through `adjusted` and,
// for drags, to the UI-friction tracker. CaptionGestureArea turns pointer
// events into the gesture calls below.
//
// Use from C++ (the player):
//     auto* captions = new SubtitleOverlayModel(playerView);
//     captions->setSettings(&services.settings());
//     captions->setFriction(&friction);
//     captions->setTappable(true);                // or leave false: the caption takes no input
//     connect(captions, &SubtitleOverlayModel::tapped, ...);
//     connect(captions, &SubtitleOverlayModel::adjusted, ...);   // "size" or "drag"
//     // every tick:
//     captions->setCue(session->cueAt(t - offset));
//     captions->setPosition(t - offset);
// and in QML: SubtitleOverlay { anchors.fill: videoArea; model: captions }.
//
// Timers (the wheel report, the drag report's snap-back check) run on the
// model's clock with the model as their context: they end with the model,
// which ends with the view that owns it.

#include "app/captions/caption_layout.h"
#include "app/captions/caption_status_strip.h"
#include "app/captions/caption_style.h"
#include "app/captions/outlined_caption_text.h"
#include "app/core/base/clock.h"
#include "ov_protocol/cue.h"

#include <QFont>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace orvelle {

class AppSettings;
class UiFriction;

class SubtitleOverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // ---- Inputs
    // The playback time minus the user's caption offset, in seconds: picks
    // the screen of a long cue.
    Q_PROPERTY(double position READ position WRITE setPosition NOTIFY inputsChanged)
    // Language tags; an empty source counts as unknown, an empty target means
    // the settings' target language.
    Q_PROPERTY(QString sourceLanguage READ sourceLanguage WRITE setSourceLanguage NOTIFY inputsChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY inputsChanged)
    // Shows the preview cue when there is no cue, and outlines the box.
    Q_PROPERTY(bool preview READ preview WRITE setPreview NOTIFY inputsChanged)
    // Whether the caption takes pointer input (taps, drags, pinches, the
    // wheel); when false it is only drawn and input goes to what lies below.
    Q_PROPERTY(bool tappable READ tappable WRITE setTappable NOTIFY inputsChanged)
    // The least distance (logical pixels) between the caption and the bottom
    // edge while the player's controls show; 0 when they are hidden.
    Q_PROPERTY(double liftBottom READ liftBottom WRITE setLiftBottom NOTIFY inputsChanged)
    // Height kept free at the top of the area.
    Q_PROPERTY(double topReserve READ topReserve WRITE setTopReserve NOTIFY inputsChanged)
    // The area the overlay covers; the view binds these to its size.
    Q_PROPERTY(double areaWidth READ areaWidth WRITE setAreaWidth NOTIFY inputsChanged)
    Q_PROPERTY(double areaHeight READ areaHeight WRITE setAreaHeight NOTIFY inputsChanged)
    // The ambient font, direction and text scaling the caption is laid out
    // and painted in.
    Q_PROPERTY(QFont baseFont READ baseFont WRITE setBaseFont NOTIFY inputsChanged)
    Q_PROPERTY(Qt::LayoutDirection textDirection READ textDirection WRITE setTextDirection NOTIFY inputsChanged)
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY inputsChanged)

    // ---- What the view draws
    // The area is big enough to draw in (more than 8 high, wider than 0).
    Q_PROPERTY(bool areaUsable READ areaUsable NOTIFY viewChanged)
    // A cue (or the preview) is drawn in the box.
    Q_PROPERTY(bool plateShown READ plateShown NOTIFY viewChanged)
    // A drag or pinch is in progress: the caption follows without animation.
    Q_PROPERTY(bool dragging READ dragging NOTIFY viewChanged)
    // The caption's font size in logical pixels.
    Q_PROPERTY(double fontPixels READ fontPixels NOTIFY viewChanged)
    // The column (status strip above the box) stands this far above the
    // bottom edge, `sideMargin` from both sides, moved sideways by
    // `offsetPixels`; its children are `spacing` apart.
    Q_PROPERTY(double bottomDistance READ bottomDistance NOTIFY viewChanged)
    Q_PROPERTY(double sideMargin READ sideMargin NOTIFY viewChanged)
    Q_PROPERTY(double offsetPixels READ offsetPixels NOTIFY viewChanged)
    Q_PROPERTY(double spacing READ spacing CONSTANT)
    // The box: its size, corner radius, fill opacity (black), and whether it
    // carries the white preview border. The lines are centred in it.
    Q_PROPERTY(double plateWidth READ plateWidth NOTIFY viewChanged)
    Q_PROPERTY(double plateHeight READ plateHeight NOTIFY viewChanged)
    Q_PROPERTY(double plateRadius READ plateRadius NOTIFY viewChanged)
    Q_PROPERTY(double boxOpacity READ boxOpacity NOTIFY viewChanged)
    Q_PROPERTY(bool bordered READ bordered NOTIFY viewChanged)
    // The lines at `position`, top to bottom: maps with the OutlinedCaptionText
    // properties "text", "fontSize", "color", "fontWeight", "lineHeight",
    // "strength", "outline", "outlineOpacity", "shadow", "shadowOpacity".
    Q_PROPERTY(QVariantList lines READ lines NOTIFY linesChanged)
    // The status strip above the box.
    Q_PROPERTY(CaptionStatusStrip* statusStrip READ statusStrip CONSTANT)

public:
    // Where the caption was last drawn: `bottom` as a fraction of the area's
    // height, and the area's size.
    struct Geometry {
        double bottom = 0;
        double height = 0;
        double width = 0;
        friend bool operator==(const Geometry&, const Geometry&) = default;
    };

    explicit SubtitleOverlayModel(QObject* parent = nullptr);
    ~SubtitleOverlayModel() override;

    // Read for the caption style, written by the gestures. Without settings
    // the caption shows the default style and gestures store nothing.
    void setSettings(AppSettings* settings);
    AppSettings* settings() const { return _settings; }
    // The player's UI-friction tracker; drags and snap-backs go to it.
    void setFriction(UiFriction* friction);
    // The clock of the model's delays and of its status strip's fading.
    void setClock(Clock& clock);

    // The cue to show now; none when there is nothing to show.
    void setCue(const std::optional<Cue>& cue);
    const std::optional<Cue>& cue() const { return _cue; }
    // The status above the caption; none for no strip.
    void setStatus(const std::optional<CaptionStatus>& status);

    double position() const { return _position; }
    void setPosition(double value);
    QString sourceLanguage() const { return _sourceLanguage; }
    void setSourceLanguage(const QString& value);
    QString targetLanguage() const { return _targetLanguage; }
    void setTargetLanguage(const QString& value);
    bool preview() const { return _preview; }
    void setPreview(bool value);
    bool tappable() const { return _tappable; }
    void setTappable(bool value);
    double liftBottom() const { return _liftBottom; }
    void setLiftBottom(double value);
    double topReserve() const { return _topReserve; }
    void setTopReserve(double value);
    double areaWidth() const { return _areaWidth; }
    void setAreaWidth(double value);
    double areaHeight() const { return _areaHeight; }
    void setAreaHeight(double value);
    QFont baseFont() const { return _baseFont; }
    void setBaseFont(const QFont& value);
    Qt::LayoutDirection textDirection() const { return _direction; }
    void setTextDirection(Qt::LayoutDirection value);
    double textScale() const { return _textScale; }
    void setTextScale(double value);

    bool areaUsable() const { return _areaUsable; }
    bool plateShown() const { return _plateShown; }
    bool dragging() const { return _dragBottom.has_value(); }
    double fontPixels() const { return _fontPixels; }
    double bottomDistance() const { return _bottomDistance; }
    double sideMargin() const { return _sideMargin; }
    double offsetPixels() const { return _offsetPixels; }
    double spacing() const { return 6; }
    double plateWidth() const { return _plateWidth; }
    double plateHeight() const { return _plateHeight; }
    double plateRadius() const { return 0.4 * _fontPixels; }
    double boxOpacity() const { return _boxOpacity; }
    bool bordered() const { return _bordered; }
    QVariantList lines() const;
    CaptionStatusStrip* statusStrip() const { return _strip; }

    // The box's rectangle in the area's coordinates (empty when no plate is shown).
    QRectF plateRect() const;
    // The least box width and height (0 for none) of the last build.
    double minBoxWidth() const { return _minBoxWidth; }
    double minBoxHeight() const { return _minBoxHeight; }
    // The lines drawn now, and the text block each one takes.
    const std::vector<OutlinedCaptionSpec>& lineSpecs() const { return _lineSpecs; }
    const std::vector<CaptionTextBlock>& lineBlocks() const { return _lineBlocks; }
    // The cached layout and how many times a cue was laid out so far.
    const std::optional<CaptionLayout>& layout() const { return _layout; }
    int layoutCount() const { return _layoutCount; }
    // Where the caption was last drawn; none when nothing is drawn.
    const std::optional<Geometry>& geometry() const { return _geometry; }
    // The greatest bottom distance allowed at the last build.
    double maxBottom() const { return _maxBottom; }
    // The area's size when the user dropped the caption below the lift.
    const std::optional<QSizeF>& keepLow() const { return _keepLow; }
    // The style of the last build (with the size and offset being dragged).
    const CaptionStyle& style() const { return _style; }

    // The cue shown when there is none and a preview is asked for.
    static Cue previewCue();

    // ---- Gestures (called by CaptionGestureArea; positions in the area's
    // coordinates). A scale gesture is a one-finger drag or a pinch.
    Q_INVOKABLE void scaleStart(QPointF focalPoint, int pointers);
    Q_INVOKABLE void scaleUpdate(QPointF focalPoint, double scale, int pointers);
    Q_INVOKABLE void scaleEnd(int pointers);
    // A scroll over the caption; `deltaY` < 0 scrolls up (grows the font).
    // Answers whether the scroll was taken (so nothing else handles it).
    Q_INVOKABLE bool wheel(double deltaY);
    Q_INVOKABLE void tap();

signals:
    // A tap on the caption (only while tappable).
    void tapped();
    // The user changed the caption's "size" or place ("drag").
    void adjusted(const QString& kind);
    void inputsChanged();
    void viewChanged();
    void linesChanged();

private:
    struct LayoutKey {
        Cue cue;
        SubtitleMode mode;
        int width;
        int fontSize;
        int lineSpacing;
        int sourceScale;
        double px;
        double areaWidth;
        QFont font;
        Qt::LayoutDirection direction;
        double textScale;
        QString sourceLanguage;
        QString targetLanguage;
        friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
    };

    template <typename T>
    void assign(T& field, const T& value);
    // Recomputes everything the view shows from the inputs.
    void rebuild();
    void buildPlate(const Cue& cue, double bottom);
    void clearPlate();
    CaptionStyle freshStyle() const;
    QString effectiveTargetLanguage() const;
    void reportDrag(double bottom);
    void checkSnapBack(quint64 generation, double dropped, double stored, int actions);

    QPointer<AppSettings> _settings;
    QPointer<UiFriction> _friction;
    Clock* _clock;
    CaptionStatusStrip* _strip;

    // Inputs.
    std::optional<Cue> _cue;
    double _position = 0;
    QString _sourceLanguage;
    QString _targetLanguage;
    bool _preview = false;
    bool _tappable = false;
    double _liftBottom = 0;
    double _topReserve = 0;
    double _areaWidth = 0;
    double _areaHeight = 0;
    QFont _baseFont;
    Qt::LayoutDirection _direction = Qt::LeftToRight;
    double _textScale = 1.0;

    // State.
    std::optional<Cue> _lastCue;
    std::optional<LayoutKey> _layoutKey;
    std::optional<CaptionLayout> _layout;
    int _layoutCount = 0;
    std::optional<Geometry> _geometry;
    double _maxBottom = 8;
    std::optional<QSizeF> _keepLow;
    std::optional<double> _dragBottom;
    double _dragOffsetX = 0;
    std::optional<int> _dragFontSize;
    double _startBottom = 0;
    double _startOffsetX = 0;
    int _startFontSize = 24;
    QPointF _startFocus;
    bool _moved = false;
    std::optional<Geometry> _startGeometry;
    bool _liftedStart = false;
    bool _multiTouch = false;
    quint64 _wheelGeneration = 0;
    quint64 _dragReportGeneration = 0;
    // The area of the last build, which gestures measure against.
    double _builtWidth = 0;
    double _builtHeight = 0;

    // What the view shows.
    CaptionStyle _style;
    bool _areaUsable = false;
    bool _plateShown = false;
    double _fontPixels = 0;
    double _bottomDistance = 0;
    double _sideMargin = 16;
    double _offsetPixels = 0;
    double _plateWidth = 0;
    double _plateHeight = 0;
    double _boxOpacity = 0;
    bool _bordered = false;
    double _minBoxWidth = 0;
    double _minBoxHeight = 0;
    std::vector<OutlinedCaptionSpec> _lineSpecs;
    std::vector<CaptionTextBlock> _lineBlocks;
};

// The least box width: `boxWidth` percent of the area's width, kept 16 pixels
// narrower than the area; 0 without a box or a least width.
double captionBoxWidth(const CaptionStyle& style, double areaWidth);

}  // namespace orvelle
