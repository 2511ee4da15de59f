#pragma once
// Tells one click from two on the video surface: a first click waits for the
// interval and then runs the single action; a second click inside the
// interval cancels the wait and runs the double action at once.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace orvelle {

class DesktopClicks : public QObject {
    Q_OBJECT
public:
    DesktopClicks(std::function<void()> single, std::function<void()> doubled,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(300), QObject* parent = nullptr);

    void click();
    // Drops a pending click: no action runs afterwards.
    void dispose();
    bool pending() const { return _timer.isActive(); }

private:
    std::function<void()> _single;
    std::function<void()> _double;
    QTimer _timer;
};

}  // namespace orvelle
