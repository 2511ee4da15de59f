#pragma once
// Tells one click from two on the video surface: a first click waits for the
// interval and then runs the single action; a second click inside the
// interval cancels the wait and runs the double action at once.

#include "app/core/base/clock.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace orvelle {

class DesktopClicks : public QObject {
    Q_OBJECT
public:
    DesktopClicks(std::function<void()> single, std::function<void()> doubled,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(300),
                  Clock& clock = Clock::system(), QObject* parent = nullptr);

    void click();
    // Drops a pending click: no action runs afterwards.
    void dispose();
    bool pending() const { return _pending; }

private:
    std::function<void()> _single;
    std::function<void()> _double;
    std::chrono::milliseconds _interval;
    Clock& _clock;
    bool _pending = false;
    // The clock's timers cannot be stopped: a wait runs its action only while
    // its generation is still the current one.
    quint64 _generation = 0;
};

}  // namespace orvelle
