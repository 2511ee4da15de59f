#pragma once
// The caption status line at the top of the subtitle panel: one row with the
// translation status (or nothing) and an optional compact action button.
// DesktopCaptionStatusLine.qml draws it; this is what it shows.
//
// With neither a text nor an action label the line shows nothing and takes
// no space. Otherwise the row has 8 px above and below; the text is small,
// in the error colour when it reports a failure, at most two lines cut with
// an ellipsis; the button (when there is a label) is outlined, at least 32
// high, with 12 px of padding on each side and corners of radius 4.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

// The text the status line shows: while the captions are hidden on screen,
// a status that is not an error becomes the captions-hidden notice (also
// when there is no status); an error always stays; otherwise `text` as it is.
std::optional<QString> captionStatusText(const std::optional<QString>& text, bool captionsHidden, bool isError);

class DesktopCaptionStatusLineState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Text or null/undefined for "nothing".
    Q_PROPERTY(QVariant text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QVariant actionLabel READ actionLabel WRITE setActionLabel NOTIFY changed)

    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // The text, empty for nothing.
    Q_PROPERTY(QString shownText READ shownText NOTIFY changed)
    Q_PROPERTY(bool hasAction READ hasAction NOTIFY changed)
    Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
    Q_PROPERTY(double textSize READ textSize CONSTANT)
    Q_PROPERTY(double margin READ margin CONSTANT)
    Q_PROPERTY(double buttonHeight READ buttonHeight CONSTANT)
    Q_PROPERTY(double buttonPadding READ buttonPadding CONSTANT)
    Q_PROPERTY(double buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(int maximumLines READ maximumLines CONSTANT)

public:
    explicit DesktopCaptionStatusLineState(QObject* parent = nullptr) : QObject(parent) {}

    QVariant text() const;
    void setText(const QVariant& value);
    QVariant actionLabel() const;
    void setActionLabel(const QVariant& value);

    bool shown() const { return _text.has_value() || _actionLabel.has_value(); }
    QString shownText() const { return _text.value_or(QString()); }
    bool hasAction() const { return _actionLabel.has_value(); }
    QString actionText() const { return _actionLabel.value_or(QString()); }
    static double textSize();
    static double margin() { return 8; }
    static double buttonHeight() { return 32; }
    static double buttonPadding() { return 12; }
    static double buttonRadius() { return 4; }
    static int maximumLines() { return 2; }

    // QML's "nothing" (null, undefined) as none, anything else as its text.
    static std::optional<QString> optionalText(const QVariant& value);

signals:
    void changed();

private:
    std::optional<QString> _text;
    std::optional<QString> _actionLabel;
};

}  // namespace orvelle
