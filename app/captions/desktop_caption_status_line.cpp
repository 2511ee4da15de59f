/*
 * Works out which status text applies while captions are hidden, and holds the text and action
 * label that the QML line shows. Both setters turn a QVariant into an optional string, store it
 * and emit the one shared `changed` signal.
 */
#include "app/captions/desktop_caption_status_line.h"

#include "app/core/i18n/ui_text.h"
#include "app/core/theme.h"

namespace orvelle {

std::optional<QString> captionStatusText(const std::optional<QString>& text, bool captionsHidden, bool isError) {
    if (captionsHidden && !isError)
        return UiText::captionsHiddenStatus();
    return text;
}

std::optional<QString> DesktopCaptionStatusLineState::optionalText(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

QVariant DesktopCaptionStatusLineState::text() const {
    return _text ? QVariant(*_text) : QVariant();
}

void DesktopCaptionStatusLineState::setText(const QVariant& value) {
    // Comparing after the conversion makes null and undefined equal, so swapping one for the other
    // emits nothing. An empty string is still a value and keeps `shown` true.
    const std::optional<QString> next = optionalText(value);
    if (next == _text)
        return;
    _text = next;
    emit changed();
}

QVariant DesktopCaptionStatusLineState::actionLabel() const {
    return _actionLabel ? QVariant(*_actionLabel) : QVariant();
}

void DesktopCaptionStatusLineState::setActionLabel(const QVariant& value) {
    const std::optional<QString> next = optionalText(value);
    if (next == _actionLabel)
        return;
    _actionLabel = next;
    emit changed();
}

double DesktopCaptionStatusLineState::textSize() { return kBodySmallPx; }

}  // namespace orvelle
