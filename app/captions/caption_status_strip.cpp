/*
 * Keeps the status shown above the caption and hides the fading kind after a delay. setStatus and
 * setCaptionPixels signal a change only when their input differs from what is stored, and the text
 * size and colour are worked out on each read.
 */
#include "app/captions/caption_status_strip.h"

#include <QPointer>

#include <algorithm>

namespace orvelle {

CaptionStatusStrip::CaptionStatusStrip(QObject* parent) : QObject(parent), _clock(&Clock::system()) {}

void CaptionStatusStrip::setStatus(const std::optional<CaptionStatus>& status) {
    if (status == _status)
        return;
    const bool fresh = status.has_value();
    _status = status;
    _hidden = false;
    // A newer status (or none) cancels the fading of the older one.
    const quint64 generation = ++_generation;
    if (fresh && _status->noCaptions) {
        QPointer<CaptionStatusStrip> self(this);
        _clock->singleShot(kAutoHideDelay, this, [self, generation] {
            // A pending call is left to run out: if status 1 is replaced by status 2, its callback
            // finds generation 2 and returns.
            if (!self || self->_generation != generation)
                return;
            self->_hidden = true;
            emit self->changed();
        });
    }
    emit changed();
}

void CaptionStatusStrip::setCaptionPixels(double pixels) {
    if (pixels == _captionPixels)
        return;
    _captionPixels = pixels;
    emit changed();
}

double CaptionStatusStrip::fontPixelsFor(double captionPixels) {
    return std::clamp(0.55 * captionPixels, 13.0, 18.0);
}

double CaptionStatusStrip::fontPixels() const { return fontPixelsFor(_captionPixels); }

QColor CaptionStatusStrip::textColor() const {
    return QColor::fromRgba(isError() ? 0xFFFFB1AD : 0xFFFFD98A);
}

}  // namespace orvelle
