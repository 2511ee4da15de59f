/*
 * Arms a one-shot timer, a child of the signal, that runs the callback and then fires, unless
 * something else has fired by then.
 */
#include "app/core/base/once_signal.h"

#include <QTimer>

namespace orvelle {

void OnceSignal::fireAfter(std::chrono::milliseconds timeout, std::function<void()> onTimeout) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, onTimeout = std::move(onTimeout)] {
        if (_done)
            return;
        if (onTimeout)
            onTimeout();
        fire();
    });
    timer->start(timeout);
}

}  // namespace orvelle
