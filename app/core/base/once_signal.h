#pragma once
// A signal for one coroutine wait. QCoro resumes a waiting coroutine through
// a queued call; a signal that came twice before that call ran would resume
// a wait that is already over. OnceSignal goes out once, whatever causes it.

#include <QObject>

#include <chrono>
#include <functional>

namespace orvelle {

// Fires at most once: the first of its causes wins, later ones do nothing.
// A coroutine awaits `fired` (QCoro resumes it through a queued call, so the
// signal must never come twice while one wait is pending).
class OnceSignal : public QObject {
    Q_OBJECT
public:
    explicit OnceSignal(QObject* parent = nullptr) : QObject(parent) {}
    bool done() const { return _done; }
    // True when `fired` went out now.
    bool fire() {
        if (_done)
            return false;
        _done = true;
        emit fired(true);
        return true;
    }
    // Fires after `timeout` unless something else fired first.
    void fireAfter(std::chrono::milliseconds timeout, std::function<void()> onTimeout);

signals:
    void fired(bool value);

private:
    bool _done = false;
};

}  // namespace orvelle
