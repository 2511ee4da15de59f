#pragma once
// The behaviour of DesktopNumberField.qml, a compact numeric text field for
// desktop panels: bounds, a step, a unit suffix, arrow-key stepping, and
// commit on Enter or when the field loses focus.
//
// The parent owns the value: the field reports committed values through
// `changed` and the parent passes the new value back in `value`. Bad input
// never reaches the parent: it is shown as invalid (error border, an error
// line with the accepted range, a range tooltip) until the user types an
// accepted value, presses Escape, or steps with an arrow key.
//
// QML:
//     DesktopNumberField {
//         label: "offset"; min: -10; max: 10; step: 0.1; unit: "s"
//         value: inspector.offset
//         onChanged: (v) => inspector.setOffset(v)
//     }
//
// The state drives the TextField given as `field`: it owns the field's text,
// watches its focus and filters its keys (Escape, Up, Down, Enter). Escape
// with nothing to undo is left alone, so it still closes an enclosing sheet.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

class DesktopNumberFieldState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(double min READ min WRITE setMin NOTIFY boundsChanged)
    Q_PROPERTY(double max READ max WRITE setMax NOTIFY boundsChanged)
    // Step of the arrow keys and grid of typed values; 1 or more makes the
    // field a whole-number field.
    Q_PROPERTY(double step READ step WRITE setStep NOTIFY boundsChanged)
    Q_PROPERTY(QString unit READ unit WRITE setUnit NOTIFY boundsChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY boundsChanged)
    // The user's text scale; widens the field.
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY boundsChanged)
    // The TextField this state drives.
    Q_PROPERTY(QQuickItem* field READ field WRITE setField NOTIFY fieldChanged)

    Q_PROPERTY(bool invalid READ invalid NOTIFY invalidChanged)
    // The accepted range for the error line: "-10.0–10.0".
    Q_PROPERTY(QString errorText READ errorText NOTIFY boundsChanged)
    // The label, or the range while the text is invalid.
    Q_PROPERTY(QString toolTipText READ toolTipText NOTIFY invalidChanged)
    Q_PROPERTY(double fieldWidth READ fieldWidth NOTIFY boundsChanged)
    // The field's key (object name): "number-" followed by the label.
    Q_PROPERTY(QString fieldKey READ fieldKey NOTIFY boundsChanged)

public:
    explicit DesktopNumberFieldState(QObject* parent = nullptr);
    ~DesktopNumberFieldState() override;

    double value() const { return _value; }
    // The parent's value. A new value becomes the committed one; the text
    // follows only while the field has no focus, so typing is never overwritten.
    void setValue(double value);
    double min() const { return _min; }
    void setMin(double value);
    double max() const { return _max; }
    void setMax(double value);
    double step() const { return _step; }
    void setStep(double value);
    QString unit() const { return _unit; }
    void setUnit(const QString& value);
    QString label() const { return _label; }
    void setLabel(const QString& value);
    double textScale() const { return _textScale; }
    void setTextScale(double value);
    QQuickItem* field() const { return _field; }
    void setField(QQuickItem* field);

    bool invalid() const { return _invalid; }
    QString errorText() const;
    QString toolTipText() const;
    double fieldWidth() const;
    QString fieldKey() const { return QStringLiteral("number-") + _label; }
    // The last value committed or received from the parent.
    double committed() const { return _committed; }

    // The text in the field.
    QString text() const;
    void setText(const QString& text);

    // One decimal for a step below 1 (0.24 is "0.2", 2 is "2.0"); otherwise
    // the nearest whole number, halves away from zero.
    Q_INVOKABLE QString format(double x) const;
    // A decimal number: optional sign, decimals and exponent, white space
    // around it ignored. None for anything else.
    static std::optional<double> parseNumber(const QString& text);

    // Commits the typed text (Enter, focus loss).
    Q_INVOKABLE void commit();
    // Puts the parent's value back in the text and clears the error.
    Q_INVOKABLE void restore();
    // A key-down while the field has focus; answers whether it was handled
    // (an unhandled key goes on to the enclosing views).
    Q_INVOKABLE bool handleKey(int key);

    void classBegin() override;
    void componentComplete() override;

signals:
    // A committed value (typed and accepted, or stepped).
    void changed(double value);
    void valueChanged();
    void boundsChanged();
    void fieldChanged();
    void invalidChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether `key` would be handled now (answers the shortcut override, so
    // that a handled Escape is not taken by an enclosing popup first).
    bool wantsKey(int key) const;
    void setInvalid(bool invalid);
    void accept(double value);
    void onFocusChanged(bool focused);

    double _value = 0;
    double _min = 0;
    double _max = 0;
    double _step = 1;
    QString _unit;
    QString _label;
    double _textScale = 1.0;
    QPointer<QQuickItem> _field;
    QMetaObject::Connection _focusConnection;
    QString _text;
    bool _invalid = false;
    double _committed = 0;
    bool _complete = true;
};

}  // namespace orvelle
