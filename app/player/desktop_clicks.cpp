/*
 * Holds a first click back on a clock wait, so that a second one can replace the single action.
 */
#include "app/player/desktop_clicks.h"

namespace orvelle {

DesktopClicks::DesktopClicks(std::function<void()> single, std::function<void()> doubled,
                             std::chrono::milliseconds interval, Clock& clock, QObject* parent)
    : QObject(parent), _single(std::move(single)), _double(std::move(doubled)), _interval(interval), _clock(clock) {}

void DesktopClicks::click() {
    if (_pending) {
        dispose();
        if (_double)
            _double();
        return;
    }
    _pending = true;
    const quint64 generation = ++_generation;
    _clock.singleShot(_interval, this, [this, generation] {
        // Three quick clicks take the generation to 1, 2 and 3, so the first wait, which holds 1,
        // ends without effect.
        if (generation != _generation || !_pending)
            return;
        _pending = false;
        if (_single)
            _single();
    });
}

void DesktopClicks::dispose() {
    _pending = false;
    ++_generation;
}

}  // namespace orvelle
