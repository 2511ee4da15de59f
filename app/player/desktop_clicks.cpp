#include "app/player/desktop_clicks.h"

namespace orvelle {

DesktopClicks::DesktopClicks(std::function<void()> single, std::function<void()> doubled,
                             std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), _single(std::move(single)), _double(std::move(doubled)) {
    _timer.setSingleShot(true);
    _timer.setInterval(interval);
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (_single)
            _single();
    });
}

void DesktopClicks::click() {
    if (_timer.isActive()) {
        _timer.stop();
        if (_double)
            _double();
        return;
    }
    _timer.start();
}

void DesktopClicks::dispose() { _timer.stop(); }

}  // namespace orvelle
