/*
 * Keeps the state of a caption drawn over a video and turns pointer gestures on it into stored
 * settings. Setters record an input and call rebuild, which derives style, position, line layout
 * and box size from the inputs and then signals the view. During a gesture, temporary drag values
 * override the stored ones in rebuild; ending it clears the override and writes the result to the
 * settings, whose change signal leads back to rebuild. Reports that come later run on the clock
 * and use generation counters to recognise that they are out of date.
 */
#include "app/captions/subtitle_overlay_model.h"

#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/telemetry/ui_friction.h"

#include <QColor>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// The least bottom distance, and the least room kept above the box.
constexpr double kMinBottom = 8;
// A vertical movement beyond this makes a gesture a move of the caption.
constexpr double kMoveThreshold = 4;
// One wheel step changes the font size by this much.
constexpr int kWheelStep = 2;
constexpr int kMinFontSize = 16;
constexpr int kMaxFontSize = 48;
// A fraction of the area's width: in an area 1000 wide the caption moves at most 400 to either
// side.
constexpr double kMaxOffsetX = 0.4;
// A caption standing this close to where it was dropped stayed there.
constexpr double kSnapBackTolerance = 0.05;
constexpr std::chrono::milliseconds kWheelReportDelay{600};
constexpr std::chrono::milliseconds kDragReportDelay{1000};

constexpr quint32 kSourceArgb = 0xFFC9CED6;

}  // namespace

double captionBoxWidth(const CaptionStyle& style, double areaWidth) {
    if (style.background <= 0 || style.boxWidth <= 0)
        return 0;
    // The floor of 0 keeps the clamp's bounds in order for areas narrower than 16. A width of 50
    // percent in an area of 800 gives 400, and 100 percent gives 784.
    const double limit = std::max(0.0, areaWidth - 16);
    return std::clamp(style.boxWidth * areaWidth / 100, 0.0, limit);
}

SubtitleOverlayModel::SubtitleOverlayModel(QObject* parent)
    : QObject(parent)
    , _clock(&Clock::system())
    , _strip(new CaptionStatusStrip(this))
    , _baseFont(QGuiApplication::font())
    , _direction(QGuiApplication::layoutDirection()) {
    // The area is still 0 by 0, so this build sets the style and marks the area unusable.
    rebuild();
}

SubtitleOverlayModel::~SubtitleOverlayModel() = default;

Cue SubtitleOverlayModel::previewCue() {
    return Cue{0, 0, UiText::previewCue(), QStringLiteral("Subtitle preview · drag to move, scroll to resize")};
}

void SubtitleOverlayModel::setSettings(AppSettings* settings) {
    if (_settings == settings)
        return;
    // Without this, changes of the former settings object would go on rebuilding the caption.
    if (_settings)
        disconnect(_settings, nullptr, this, nullptr);
    _settings = settings;
    // Every change of the settings is a new caption style.
    if (settings)
        connect(settings, &AppSettings::changed, this, &SubtitleOverlayModel::rebuild);
    rebuild();
}

void SubtitleOverlayModel::setFriction(UiFriction* friction) { _friction = friction; }

// Only a pointer is kept, so the clock must outlive its use here. The status strip is given the
// same clock, so both run on one time.
void SubtitleOverlayModel::setClock(Clock& clock) {
    _clock = &clock;
    _strip->setClock(clock);
}

void SubtitleOverlayModel::setCue(const std::optional<Cue>& cue) {
    // Lets the player pass the same cue on every tick at no cost.
    if (cue == _cue)
        return;
    _cue = cue;
    // Kept after the cue is gone, so that a drag begun between two cues still has text to show.
    if (cue)
        _lastCue = cue;
    rebuild();
}

void SubtitleOverlayModel::setStatus(const std::optional<CaptionStatus>& status) { _strip->setStatus(status); }

// The common path of the input setters. An equal value stops here, so rewriting an input causes no
// rebuild or signal; otherwise the rebuild comes first, and listeners of inputsChanged already
// read the new measures.
template <typename T>
void SubtitleOverlayModel::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    rebuild();
    emit inputsChanged();
}

void SubtitleOverlayModel::setPosition(double value) { assign(_position, value); }
void SubtitleOverlayModel::setSourceLanguage(const QString& value) { assign(_sourceLanguage, value); }
void SubtitleOverlayModel::setTargetLanguage(const QString& value) { assign(_targetLanguage, value); }
void SubtitleOverlayModel::setPreview(bool value) { assign(_preview, value); }
void SubtitleOverlayModel::setTappable(bool value) { assign(_tappable, value); }
void SubtitleOverlayModel::setLiftBottom(double value) { assign(_liftBottom, value); }
void SubtitleOverlayModel::setTopReserve(double value) { assign(_topReserve, value); }
void SubtitleOverlayModel::setAreaWidth(double value) { assign(_areaWidth, value); }
void SubtitleOverlayModel::setAreaHeight(double value) { assign(_areaHeight, value); }
void SubtitleOverlayModel::setBaseFont(const QFont& value) { assign(_baseFont, value); }
void SubtitleOverlayModel::setTextDirection(Qt::LayoutDirection value) { assign(_direction, value); }
void SubtitleOverlayModel::setTextScale(double value) { assign(_textScale, value); }

// Reads the stored style anew, unlike _style, which carries the dragged size and offset during a
// gesture. Gestures therefore start from this one.
CaptionStyle SubtitleOverlayModel::freshStyle() const {
    return _settings ? CaptionStyle::fromSettings(*_settings) : CaptionStyle();
}

QString SubtitleOverlayModel::effectiveTargetLanguage() const {
    if (!_targetLanguage.isEmpty() || !_settings)
        return _targetLanguage;
    return _settings->targetLanguage();
}

void SubtitleOverlayModel::rebuild() {
    // The cue to show: during a drag the caption keeps showing the last cue
    // (or the preview), so the user sees what they are moving.
    std::optional<Cue> shown;
    if (_cue)
        shown = _cue;
    else if (dragging())
        shown = _lastCue ? _lastCue : previewCue();
    else if (_preview)
        shown = previewCue();
    if (!shown) {
        // The key and the layout are set and cleared together: buildPlate uses the layout without
        // a check whenever the key matches.
        _layoutKey.reset();
        _layout.reset();
        _geometry.reset();
    }

    CaptionStyle style = freshStyle();
    // The caption follows the finger before anything is stored.
    if (dragging())
        style = style.copyWith(_dragFontSize, _dragOffsetX);
    _style = style;
    // Controls hidden: the lift applies again the next time they show.
    if (_liftBottom <= 0)
        _keepLow.reset();

    const double W = _areaWidth;
    const double H = _areaHeight;
    _builtWidth = W;
    _builtHeight = H;
    _areaUsable = H > kMinBottom && W > 0;
    // Leaving here also protects the clamps below, whose upper bound H must not be less than
    // kMinBottom.
    if (!_areaUsable) {
        _geometry.reset();
        clearPlate();
        emit viewChanged();
        return;
    }

    const double px = scaledCaptionPixels(style.fontSize, std::min(H, W));
    _fontPixels = px;
    _strip->setCaptionPixels(px);
    // Leaves room for the top reserve and three font heights: a height of 720, a reserve of 40 and
    // a font of 30 give 590.
    _maxBottom = std::clamp(H - _topReserve - 3 * px, kMinBottom, H);
    const double stored = std::clamp(style.bottom * H, kMinBottom, _maxBottom);
    // The user's choice to stay below the lift holds for one area size only; after a resize the
    // lift applies again.
    if (_keepLow && *_keepLow != QSizeF(W, H))
        _keepLow.reset();
    double bottom;
    // A drag wins over the lift, and the lift only ever raises. With a stored distance of 40 and a
    // lift of 90 the caption stands at 90, or at 40 while _keepLow is set.
    if (_dragBottom)
        bottom = *_dragBottom;
    else if (!_keepLow && _liftBottom > stored)
        bottom = _liftBottom;
    else
        bottom = stored;
    bottom = std::clamp(bottom, kMinBottom, _maxBottom);
    _bottomDistance = bottom;
    _geometry = shown ? std::optional<Geometry>(Geometry{bottom / H, H, W}) : std::nullopt;
    // A box may be up to W - 16 wide, which margins of 16 would not leave room for. At a width of
    // 400, a box of 384 exceeds 368 and gets margins of 8, which fit it exactly.
    _sideMargin = captionBoxWidth(style, W) > W - 32 ? 8 : 16;
    _offsetPixels = style.offsetX * W;

    if (shown)
        buildPlate(*shown, bottom);
    else
        clearPlate();
    emit viewChanged();
}

// Signals linesChanged only if there were lines to remove; viewChanged is left to rebuild.
void SubtitleOverlayModel::clearPlate() {
    _plateShown = false;
    _plateWidth = 0;
    _plateHeight = 0;
    _minBoxWidth = 0;
    _minBoxHeight = 0;
    _bordered = false;
    _lineBlocks.clear();
    if (!_lineSpecs.empty()) {
        _lineSpecs.clear();
        emit linesChanged();
    }
}

// Relies on rebuild having set _style and _fontPixels for this pass and having found the area
// usable.
void SubtitleOverlayModel::buildPlate(const Cue& cue, double bottom) {
    const CaptionStyle& style = _style;
    const double W = _areaWidth;
    const double H = _areaHeight;
    const double px = _fontPixels;
    // The height a box may fill above the caption's bottom edge: 720 - 72 - 40 - 8 gives 600. A
    // large top reserve can make it negative.
    const double free = H - bottom - _topReserve - kMinBottom;

    const QString target = effectiveTargetLanguage();
    // Holds the values the layout is made from. Position, colours and vertical placement are left
    // out, so ticks and vertical drags reuse the cached layout. A further style field that affects
    // layoutCaption has to be added here, or a stale layout stays in use.
    LayoutKey key{cue,           style.mode, style.width, style.fontSize, style.lineSpacing,
                  style.sourceScale, px,     W,           _baseFont,      _direction,
                  _textScale,    _sourceLanguage, target};
    if (!_layoutKey || !(*_layoutKey == key)) {
        _layout = layoutCaption(cue, style, _direction, _baseFont, _textScale, _sourceLanguage, W, px, target);
        _layoutKey = std::move(key);
        ++_layoutCount;
    }

    std::vector<OutlinedCaptionSpec> specs;
    std::vector<CaptionTextBlock> blocks;
    double contentWidth = 0;
    double contentHeight = 0;
    // One layout can hold several screens of a long cue; the position picks the lines to draw.
    for (const CaptionLine& line : _layout->at(_position)) {
        const CaptionTextStyle textStyle = captionTextStyle(style, px, line.source);
        OutlinedCaptionSpec spec;
        spec.text = line.text;
        spec.fontSize = textStyle.pixelSize;
        spec.fontWeight = textStyle.weight;
        spec.lineHeight = textStyle.lineHeight;
        if (line.source)
            spec.color = QColor::fromRgba(kSourceArgb);
        else
            spec.color = style.textColor == u"yellow" ? QColor::fromRgba(kCaptionYellowArgb) : QColor(Qt::white);
        spec.strength = captionShadowStrength(style.background);
        spec.outline = style.outline;
        spec.outlineOpacity = style.outlineOpacity;
        spec.shadow = style.effectShadow;
        spec.shadowOpacity = style.shadowOpacity;
        CaptionTextBlock block = captionTextBlock(spec.text, textStyle, _baseFont, _direction, _textScale);
        contentWidth = std::max(contentWidth, block.width);
        contentHeight += block.height;
        specs.push_back(std::move(spec));
        blocks.push_back(std::move(block));
    }

    const double boxWidth = captionBoxWidth(style, W);
    double boxHeight = 0;
    // The height is a percentage of the free room: 25 percent of 600 is 150. Negative room is
    // handled apart because it would put the clamp's bounds in the wrong order.
    if (style.background >= 1 && style.boxHeight >= 1)
        boxHeight = free < 0 ? 0 : std::clamp(free * style.boxHeight / 100, 0.0, free);
    _minBoxWidth = boxWidth;
    _minBoxHeight = boxHeight;
    // The box grows with its text but not beyond the layout width, unless the least box width is
    // larger. With a layout of 600 and a least width of 400, it stays between 400 and 600.
    _plateWidth = std::min(std::max(contentWidth + 2 * kCaptionPaddingEm * px, boxWidth),
                           std::max(_layout->width, boxWidth));
    // Adds 0.3 of the font size above and below the text, 18 in all at a font of 30.
    _plateHeight = std::max(contentHeight + 2 * 0.3 * px, boxHeight);
    _boxOpacity = std::clamp(style.background / 100.0, 0.0, 1.0);
    _bordered = dragging() || _preview;
    _plateShown = true;
    _lineBlocks = std::move(blocks);

    // The sizes are compared first because std::equal gets no end for the second range. Every
    // field that lines() publishes is compared, so a new one must be added in both places or its
    // changes will not reach the view.
    const bool same = specs.size() == _lineSpecs.size() &&
                      std::equal(specs.begin(), specs.end(), _lineSpecs.begin(), [](const auto& a, const auto& b) {
                          return a.text == b.text && a.fontSize == b.fontSize && a.color == b.color &&
                                 a.fontWeight == b.fontWeight && a.lineHeight == b.lineHeight &&
                                 a.strength == b.strength && a.outline == b.outline &&
                                 a.outlineOpacity == b.outlineOpacity && a.shadow == b.shadow &&
                                 a.shadowOpacity == b.shadowOpacity;
                      });
    // Stored before the signal, so that a handler calling lines() gets the new specs.
    _lineSpecs = std::move(specs);
    if (!same)
        emit linesChanged();
}

QVariantList SubtitleOverlayModel::lines() const {
    QVariantList out;
    for (const OutlinedCaptionSpec& spec : _lineSpecs) {
        out.append(QVariantMap{
            {QStringLiteral("text"), spec.text},
            {QStringLiteral("fontSize"), spec.fontSize},
            {QStringLiteral("color"), spec.color},
            {QStringLiteral("fontWeight"), spec.fontWeight},
            {QStringLiteral("lineHeight"), spec.lineHeight},
            {QStringLiteral("strength"), spec.strength},
            {QStringLiteral("outline"), spec.outline},
            {QStringLiteral("outlineOpacity"), spec.outlineOpacity},
            {QStringLiteral("shadow"), spec.shadow},
            {QStringLiteral("shadowOpacity"), spec.shadowOpacity},
        });
    }
    return out;
}

QRectF SubtitleOverlayModel::plateRect() const {
    if (!_plateShown)
        return {};
    // Works from the centre of the area, with y growing downwards. In an area of 800 by 720, an
    // offset of 80, a bottom distance of 72 and a box of 400 by 100 give left 280 and top 548.
    const double centre = _areaWidth / 2 + _offsetPixels;
    return QRectF(centre - _plateWidth / 2, _areaHeight - _bottomDistance - _plateHeight, _plateWidth,
                  _plateHeight);
}

// ---- Gestures

void SubtitleOverlayModel::scaleStart(QPointF focalPoint, int pointers) {
    if (!_tappable)
        return;
    const CaptionStyle style = freshStyle();
    const double H = _builtHeight;
    _startBottom = style.bottom * H;
    // Has to be read before _keepLow is cleared. A caption held up by the lift starts its drag
    // from the lift, where it is drawn; starting from the lower stored place would make it jump.
    const bool lifted = !_keepLow && _startBottom < _liftBottom;
    _keepLow.reset();
    if (lifted)
        _startBottom = _liftBottom;
    _startOffsetX = style.offsetX;
    _startFontSize = style.fontSize;
    _startFocus = focalPoint;
    _moved = false;
    // Taken before the rebuild below, so it describes the caption as it stood before the gesture.
    // It is empty if nothing was drawn.
    _startGeometry = _geometry;
    _liftedStart = lifted;
    // Only ever set here; scaleEnd clears it once no pointer is left. A pinch that goes on with
    // one finger therefore still counts as multi-touch.
    if (pointers > 1)
        _multiTouch = true;
    ++_dragReportGeneration;  // a pending snap-back check is moot now
    // Setting this value is what makes dragging() true, so the rebuild below already uses the drag
    // values.
    _dragBottom = _startBottom;
    _dragOffsetX = _startOffsetX;
    _dragFontSize = _startFontSize;
    rebuild();
}

void SubtitleOverlayModel::scaleUpdate(QPointF focalPoint, double scale, int pointers) {
    // No gesture was begun, for example because the caption takes no input.
    if (!_dragBottom)
        return;
    const QPointF d = focalPoint - _startFocus;
    if (std::abs(d.y()) > kMoveThreshold)
        _moved = true;
    if (pointers > 1)
        _multiTouch = true;
    // The focus moves in downward coordinates while the distance counts from the bottom edge,
    // hence the minus: from 90, moving up by 30 gives 120. The value stays unclamped here; rebuild
    // limits what is drawn.
    _dragBottom = _startBottom - d.y();
    const double W = _builtWidth > 0 ? _builtWidth : 1;
    // The offset is a fraction of the width: moving 80 in an area of 800 adds 0.1.
    _dragOffsetX = std::clamp(_startOffsetX + d.x() / W, -kMaxOffsetX, kMaxOffsetX);
    // The scale applies to the size at the start of the gesture, so updates do not compound: 24 at
    // a scale of 1.5 is 36.
    if (pointers > 1 && std::isfinite(scale))
        _dragFontSize = std::clamp(int(std::lround(_startFontSize * scale)), kMinFontSize, kMaxFontSize);
    rebuild();
}

void SubtitleOverlayModel::scaleEnd(int pointers) {
    // Copied first, because the reset below ends the drag and the settings writes further down can
    // cause rebuilds.
    const std::optional<double> b = _dragBottom;
    const double x = _dragOffsetX;
    const std::optional<int> f = _dragFontSize;
    const bool m = _multiTouch;
    if (pointers <= 0)
        _multiTouch = false;
    _dragBottom.reset();
    rebuild();
    if (!b)
        return;
    const double H = _builtHeight;
    const double W = _builtWidth;
    // The height is stored only after a vertical move. Otherwise a pinch or a sideways drag on a
    // lifted caption would save the lift as the user's own height.
    if (_moved && _settings && H > 0)
        _settings->setSubtitleBottom(*b / H);
    // Dropped below the lift on purpose: it stays there while the area keeps its size.
    if (_moved && !m && _liftBottom > std::clamp(*b, kMinBottom, std::max(kMinBottom, _maxBottom)))
        _keepLow = QSizeF(W, H);
    if (_settings)
        _settings->setCaptionOffsetX(x);
    if (f && _settings)
        _settings->setCaptionFontSize(*f);
    // A changed size takes precedence: a pinch that also moved the caption is reported as "size"
    // alone and not as a drag.
    if (f && *f != _startFontSize) {
        emit adjusted(QStringLiteral("size"));
        return;
    }
    // Nothing changed, as when a press is released in place. Any sideways shift counts, while a
    // vertical one must pass kMoveThreshold.
    if (!_moved && x == _startOffsetX)
        return;
    emit adjusted(QStringLiteral("drag"));
    if (!m)
        reportDrag(*b);
}

void SubtitleOverlayModel::reportDrag(double bottom) {
    if (!_startGeometry || _startGeometry->height <= 0)
        return;
    const Geometry start = *_startGeometry;
    // Uses the same limits as rebuild, so the dropped place can be compared with the drawn one.
    // The stored place below is read after scaleEnd has written it.
    const double dropped = std::clamp(bottom, kMinBottom, std::max(kMinBottom, _maxBottom)) / start.height;
    const double stored = _settings ? _settings->subtitleBottom() : _style.bottom;
    int actions = 0;
    if (_friction) {
        _friction->drag(int(std::lround(start.bottom * 100)), _liftedStart, int(std::lround(dropped * 100)));
        // Read after the drag is reported, so a different count later means that something else
        // has been recorded since.
        actions = _friction->actions();
    }
    // Makes earlier checks out of date, so only the latest drag can lead to a snap-back report.
    const quint64 generation = ++_dragReportGeneration;
    QPointer<SubtitleOverlayModel> self(this);
    _clock->singleShot(kDragReportDelay, this, [self, generation, dropped, stored, actions] {
        if (self)
            self->checkSnapBack(generation, dropped, stored, actions);
    });
}

void SubtitleOverlayModel::checkSnapBack(quint64 generation, double dropped, double stored, int actions) {
    // A newer gesture, a drag in progress or a missing tracker leaves nothing meaningful to
    // compare.
    if (generation != _dragReportGeneration || dragging() || !_friction || !_startGeometry)
        return;
    if (_friction->actions() != actions || !_geometry)
        return;
    // Another area size moves the caption legitimately, so it does not count as a snap-back.
    if (_geometry->width != _startGeometry->width || _geometry->height != _startGeometry->height)
        return;
    // The tolerance is a fraction of the height, 36 in an area of 720. Dropped at 0.10 and stored
    // as 0.30, a caption drawn at 0.12 or 0.31 is accepted, while one at 0.20 is reported.
    if (std::abs(_geometry->bottom - dropped) < kSnapBackTolerance)
        return;
    // Neither where the user dropped it nor at the stored place.
    if (std::abs(_geometry->bottom - stored) >= kSnapBackTolerance)
        _friction->snapBack();
}

bool SubtitleOverlayModel::wheel(double deltaY) {
    if (!_tappable || deltaY == 0 || !std::isfinite(deltaY))
        return false;
    const int current = freshStyle().fontSize;
    const int size = std::clamp(current + (deltaY < 0 ? kWheelStep : -kWheelStep), kMinFontSize, kMaxFontSize);
    // At the limit the scroll is still taken, so that it does not reach what lies below the
    // caption.
    if (size == current)
        return true;
    if (_settings)
        _settings->setCaptionFontSize(size);
    // A run of wheel steps makes one report.
    const quint64 generation = ++_wheelGeneration;
    QPointer<SubtitleOverlayModel> self(this);
    // Each step starts its own timer, and only the one with the latest generation reports. Steps
    // at 0, 200 and 400 ms give a single report at 1000 ms.
    _clock->singleShot(kWheelReportDelay, this, [self, generation] {
        if (self && self->_wheelGeneration == generation)
            emit self->adjusted(QStringLiteral("size"));
    });
    return true;
}

void SubtitleOverlayModel::tap() {
    if (_tappable)
        emit tapped();
}

}  // namespace orvelle
