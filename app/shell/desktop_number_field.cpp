/*
 * Runs the text, keys and validity of a numeric text field whose value belongs to its parent.
 * Typed text goes from commit() through parseNumber(), the bounds and the step's grid to accept(),
 * which emits changed; the parent's reply comes back through setValue(). Arrow keys reach accept()
 * from the parent's value without reading the text. _value is what the parent holds and _committed
 * the last value accepted or received, so the two can differ until the parent answers.
 */
#include "app/shell/desktop_number_field.h"

#include <QKeyEvent>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// The shortest decimal text that reads back as the same number, with ".0"
// on whole numbers: how the range tooltip writes its bounds.
QString shortestDecimal(double x) {
    QString text = QString::number(x, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(x) && !text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

constexpr QChar kEnDash(0x2013);

}  // namespace

DesktopNumberFieldState::DesktopNumberFieldState(QObject* parent) : QObject(parent) {
    _text = format(_value);
}

DesktopNumberFieldState::~DesktopNumberFieldState() {
    if (_field)
        _field->removeEventFilter(this);
    disconnect(_focusConnection);
}

// _complete starts true, so a state made from C++ formats at once. During QML creation it is
// false: a value of 0.5 assigned before its step of 0.1 would otherwise be written with the
// default step of 1, as "1".
void DesktopNumberFieldState::classBegin() { _complete = false; }

void DesktopNumberFieldState::componentComplete() {
    _complete = true;
    _committed = _value;
    setText(format(_value));
}

void DesktopNumberFieldState::setValue(double value) {
    if (value == _value)
        return;
    _value = value;
    _committed = value;
    // With focus only _committed moves, so the next commit() compares the typed text with the new
    // value.
    if (_complete && !(_field && _field->hasActiveFocus()))
        setText(format(value));
    emit valueChanged();
}

void DesktopNumberFieldState::setMin(double value) {
    if (value == _min)
        return;
    _min = value;
    emit boundsChanged();
}

void DesktopNumberFieldState::setMax(double value) {
    if (value == _max)
        return;
    _max = value;
    emit boundsChanged();
}

void DesktopNumberFieldState::setStep(double value) {
    if (value == _step)
        return;
    _step = value;
    emit boundsChanged();
}

void DesktopNumberFieldState::setUnit(const QString& value) {
    if (value == _unit)
        return;
    _unit = value;
    emit boundsChanged();
}

void DesktopNumberFieldState::setLabel(const QString& value) {
    if (value == _label)
        return;
    _label = value;
    emit boundsChanged();
    emit invalidChanged();  // the tooltip shows the label
}

void DesktopNumberFieldState::setTextScale(double value) {
    if (value == _textScale)
        return;
    _textScale = value;
    emit boundsChanged();
}

void DesktopNumberFieldState::setField(QQuickItem* field) {
    if (field == _field)
        return;
    if (_field)
        _field->removeEventFilter(this);
    disconnect(_focusConnection);
    _field = field;
    if (field) {
        field->installEventFilter(this);
        _focusConnection = connect(field, &QQuickItem::activeFocusChanged, this,
                                   &DesktopNumberFieldState::onFocusChanged);
        field->setProperty("text", _text);
    }
    emit fieldChanged();
}

QString DesktopNumberFieldState::text() const {
    // Typing changes only the field's own property, so _text can be behind and serves just while
    // there is no field.
    return _field ? _field->property("text").toString() : _text;
}

void DesktopNumberFieldState::setText(const QString& text) {
    _text = text;
    if (_field)
        _field->setProperty("text", text);
}

QString DesktopNumberFieldState::format(double x) const {
    if (_step < 1)
        return QString::number(x, 'f', 1);
    // std::round takes halves away from zero.
    const double whole = std::round(x);
    if (!std::isfinite(whole))
        return QString::number(whole);
    return QString::number(whole, 'f', 0);
}

std::optional<double> DesktopNumberFieldState::parseNumber(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral("^\\s*([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)\\s*$"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = match.captured(1).toDouble(&ok);
    // An exponent too large overflows: not a finite number, rejected by the caller.
    if (!ok && !std::isinf(value))
        return std::nullopt;
    return value;
}

QString DesktopNumberFieldState::errorText() const { return format(_min) + kEnDash + format(_max); }

QString DesktopNumberFieldState::toolTipText() const {
    if (!_invalid)
        return _label;
    return shortestDecimal(_min) + kEnDash + shortestDecimal(_max);
}

double DesktopNumberFieldState::fieldWidth() const {
    const double base = _step >= 1 ? 66 : 76;
    const double scale = std::isfinite(_textScale) ? _textScale : 1.0;
    // A scale of 1.5 widens 66 to 99; below 1 the width stays at the base, above 2 at twice the
    // base.
    return std::clamp(base * scale, base, 2 * base);
}

void DesktopNumberFieldState::setInvalid(bool invalid) {
    if (invalid == _invalid)
        return;
    _invalid = invalid;
    emit invalidChanged();
}

void DesktopNumberFieldState::accept(double value) {
    // Set before the signal: a handler may call setValue() at once, and writing _committed
    // afterwards would overwrite what it passed.
    _committed = value;
    emit changed(value);
    setText(format(value));
    setInvalid(false);
}

void DesktopNumberFieldState::commit() {
    const QString typed = text();
    // Untouched text commits nothing: a value of 0.24 shown as "0.2" is not cut to 0.2 by focus
    // passing through. An invalid field goes on even when its text matches again, since accept()
    // is what clears the error.
    if (!_invalid && typed == format(_committed))
        return;
    const std::optional<double> number = parseNumber(typed);
    const bool whole = _step >= 1;
    // Bounds are checked on the typed number, so 7 in 0..5 is refused and not pulled to 5. The
    // refused text stays in the field and changed is not emitted.
    if (!number || !std::isfinite(*number) || *number < _min || *number > _max ||
        (whole && *number != std::trunc(*number))) {
        setInvalid(true);
        return;
    }
    double snapped = *number;
    // The grid starts at 0, not at _min: with step 0.1, 0.24 is 2.4 steps, rounded to 2, which
    // gives 0.2. A step of 0 has no grid and would divide by zero.
    if (_step > 0 && std::isfinite(_step))
        snapped = std::round(*number / _step) * _step;
    // Rounding to the step can cross a bound that is not on the step's grid
    // (0..5 with step 2: 5 rounds to 6); the bounds hold for what is committed.
    snapped = std::clamp(snapped, _min, std::max(_min, _max));
    accept(snapped);
}

void DesktopNumberFieldState::restore() {
    setText(format(_value));
    setInvalid(false);
}

bool DesktopNumberFieldState::wantsKey(int key) const {
    switch (key) {
    case Qt::Key_Escape:
        return _invalid || text() != format(_value);
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return true;
    default:
        return false;
    }
}

bool DesktopNumberFieldState::handleKey(int key) {
    switch (key) {
    case Qt::Key_Escape:
        if (!wantsKey(key))
            return false;
        restore();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        // A value the parent holds outside the bounds is left for the parent to fix.
        if (_value < _min || _value > _max)
            return true;
        // Steps from the parent's value, not from the typed text, and does not snap: 0.25 with
        // step 0.1 goes to 0.35. Near a bound it stops there.
        const double next = _value + (key == Qt::Key_Up ? _step : -_step);
        accept(std::clamp(next, _min, std::max(_min, _max)));
        return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        commit();
        return true;
    default:
        return false;
    }
}

void DesktopNumberFieldState::onFocusChanged(bool focused) {
    if (!focused)
        commit();
}

bool DesktopNumberFieldState::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _field)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Keypad keys carry KeypadModifier and still count; with Shift, Ctrl or the like the key
        // is left to the field.
        if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
            if (wantsKey(key->key())) {
                // Accepting the override makes Qt deliver the key as a KeyPress, where handleKey()
                // acts, instead of firing a shortcut.
                key->accept();
                return true;
            }
        }
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier)
            return false;
        if (handleKey(key->key())) {
            key->accept();
            return true;
        }
        // Not ours: the field and then the enclosing views see it.
        return false;
    }
    return false;
}

}  // namespace orvelle
